#include "fiber.h"

#include <boost/context/detail/fcontext.hpp>

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#if defined(ORVA_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define ORVA_START_SWITCH(save, bottom, size) __sanitizer_start_switch_fiber(save, bottom, size)
#define ORVA_FINISH_SWITCH(save, bottom, size) __sanitizer_finish_switch_fiber(save, bottom, size)
#else
#define ORVA_START_SWITCH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#define ORVA_FINISH_SWITCH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#endif

namespace ctx = boost::context::detail;

namespace orva::kernel {

// Every jump hands the side it lands on the fiber that jumped (null: the
// scheduler) and the fiber it lands in (null: the scheduler). The landing
// side keeps the context of the side that jumped where that side is resumed
// from: in that fiber, or, for the scheduler, in the fiber it resumed.
struct Fiber::Arrival {
    Fiber* from;
    Fiber* to;
};

namespace {

void entry_point(ctx::transfer_t transfer) {
    // The first switch into a fiber lands here instead of after a jump.
    Fiber::trampoline_hook(*static_cast<const Fiber::Arrival*>(transfer.data), transfer.fctx);
}

thread_local bool pool_gone = false;

// Stacks of ended fibers, kept for the next fibers of this host thread: a
// machine starts short-lived system threads all the time, and a fresh
// mapping costs a system call and a page fault for every page it touches.
class StackPool {
  public:
    ~StackPool() {
        for (const Stack& stack : free_) {
            munmap(stack.mapping, stack.mapped_size);
        }
        pool_gone = true;
    }
    void* take(std::size_t mapped_size) {
        for (std::size_t i = free_.size(); i-- > 0;) {
            if (free_[i].mapped_size == mapped_size) {
                void* mapping = free_[i].mapping;
                free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
                return mapping;
            }
        }
        return nullptr;
    }
    void give(void* mapping, std::size_t mapped_size) {
        if (free_.size() >= kKept) {
            munmap(mapping, mapped_size);
            return;
        }
        free_.push_back(Stack{mapping, mapped_size});
    }

  private:
    struct Stack {
        void* mapping;
        std::size_t mapped_size;
    };
    static constexpr std::size_t kKept = 32;
    std::vector<Stack> free_;
};

thread_local StackPool pool;

// A machine that outlives the host thread's pool (a static one) maps and
// unmaps its stacks itself.
void* take_stack(std::size_t mapped_size) {
    return pool_gone ? nullptr : pool.take(mapped_size);
}

void give_stack(void* mapping, std::size_t mapped_size) {
    if (pool_gone) {
        munmap(mapping, mapped_size);
    } else {
        pool.give(mapping, mapped_size);
    }
}

} // namespace

Fiber::Fiber(std::size_t stack_size, Entry entry, void* arg) : entry_(entry), arg_(arg) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    stack_size_ = (stack_size + page - 1) / page * page;
    mapped_size_ = stack_size_ + page;
    void* mapping = take_stack(mapped_size_);
    if (mapping == nullptr) {
        mapping =
            mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) {
            std::fputs("orva: cannot map a fiber stack\n", stderr);
            std::abort();
        }
        // The lowest page is a guard, so an overflow faults instead of
        // corrupting.
        mprotect(mapping, page, PROT_NONE);
    }
    stack_ = static_cast<char*>(mapping) + page;
#if defined(ORVA_ASAN)
    // A reused stack may still carry the poisoned red zones of the frames
    // its last fiber never returned from.
    ASAN_UNPOISON_MEMORY_REGION(stack_, stack_size_);
#endif
    context_ =
        ctx::make_fcontext(static_cast<char*>(stack_) + stack_size_, stack_size_, &entry_point);
}

Fiber::~Fiber() {
    give_stack(static_cast<char*>(stack_) - (mapped_size_ - stack_size_), mapped_size_);
}

void Fiber::resume() {
    void* fake = nullptr;
    ORVA_START_SWITCH(&fake, stack_, stack_size_);
    Arrival arrival{nullptr, this};
    const ctx::transfer_t back = ctx::jump_fcontext(context_, &arrival);
    ORVA_FINISH_SWITCH(fake, nullptr, nullptr);
    static_cast<const Arrival*>(back.data)->from->context_ = back.fctx;
}

void Fiber::suspend() {
    ORVA_START_SWITCH(&fake_stack_, caller_bottom_, caller_size_);
    Arrival arrival{this, nullptr};
    const ctx::transfer_t back = ctx::jump_fcontext(caller_, &arrival);
    landed(*static_cast<const Arrival*>(back.data), back.fctx);
}

void Fiber::switch_to(Fiber& next) {
    next.caller_ = caller_;
    next.caller_bottom_ = caller_bottom_;
    next.caller_size_ = caller_size_;
    ORVA_START_SWITCH(&fake_stack_, next.stack_, next.stack_size_);
    Arrival arrival{this, &next};
    const ctx::transfer_t back = ctx::jump_fcontext(next.context_, &arrival);
    landed(*static_cast<const Arrival*>(back.data), back.fctx);
}

void Fiber::landed(const Arrival& arrival, void* from) {
    if (arrival.from == nullptr) {
        // From the scheduler: where this fiber suspends to.
        caller_ = from;
        ORVA_FINISH_SWITCH(fake_stack_, &caller_bottom_, &caller_size_);
    } else {
        // From a fiber that handed over: the scheduler stays the one it
        // passed on.
        arrival.from->context_ = from;
        ORVA_FINISH_SWITCH(fake_stack_, nullptr, nullptr);
    }
}

void Fiber::finish() {
    finished_ = true;
    // A null save slot tells the sanitizer this stack is gone for good, and
    // with it the frames it keeps aside for this stack's locals: the note
    // for the side it lands on lives off the stack.
    static thread_local Arrival parting;
    parting = Arrival{this, nullptr};
    ORVA_START_SWITCH(nullptr, caller_bottom_, caller_size_);
    ctx::jump_fcontext(caller_, &parting);
    std::abort();
}

void Fiber::trampoline_hook(const Arrival& arrival, void* from) {
    Fiber* fiber = arrival.to;
    fiber->landed(arrival, from);
    fiber->entry_(fiber->arg_);
    fiber->finish();
}

} // namespace orva::kernel
