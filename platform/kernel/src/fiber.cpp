#include "fiber.h"

#include <boost/context/detail/fcontext.hpp>

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#if defined(ORVA_ASAN)
#include <sanitizer/common_interface_defs.h>
#define ORVA_START_SWITCH(save, bottom, size) __sanitizer_start_switch_fiber(save, bottom, size)
#define ORVA_FINISH_SWITCH(save, bottom, size) __sanitizer_finish_switch_fiber(save, bottom, size)
#else
#define ORVA_START_SWITCH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#define ORVA_FINISH_SWITCH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#endif

namespace ctx = boost::context::detail;

namespace orva::kernel {

namespace {

void entry_point(ctx::transfer_t transfer) {
    auto* fiber = static_cast<Fiber*>(transfer.data);
    // The first switch into a fiber lands here instead of after a jump.
    Fiber::trampoline_hook(fiber, transfer.fctx);
}

} // namespace

Fiber::Fiber(std::size_t stack_size, Entry entry, void* arg) : entry_(entry), arg_(arg) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    stack_size_ = (stack_size + page - 1) / page * page;
    mapped_size_ = stack_size_ + page;
    void* mapping =
        mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        std::fputs("orva: cannot map a fiber stack\n", stderr);
        std::abort();
    }
    // The lowest page is a guard, so an overflow faults instead of corrupting.
    mprotect(mapping, page, PROT_NONE);
    stack_ = static_cast<char*>(mapping) + page;
    context_ =
        ctx::make_fcontext(static_cast<char*>(stack_) + stack_size_, stack_size_, &entry_point);
}

Fiber::~Fiber() {
    munmap(static_cast<char*>(stack_) - (mapped_size_ - stack_size_), mapped_size_);
}

void Fiber::resume() {
    void* fake = nullptr;
    ORVA_START_SWITCH(&fake, stack_, stack_size_);
    ctx::transfer_t back = ctx::jump_fcontext(context_, this);
    ORVA_FINISH_SWITCH(fake, nullptr, nullptr);
    context_ = back.fctx;
}

void Fiber::suspend() {
    ORVA_START_SWITCH(&fake_stack_, caller_bottom_, caller_size_);
    ctx::transfer_t back = ctx::jump_fcontext(caller_, nullptr);
    ORVA_FINISH_SWITCH(fake_stack_, &caller_bottom_, &caller_size_);
    caller_ = back.fctx;
}

void Fiber::finish() {
    finished_ = true;
    // A null save slot tells the sanitizer this stack is gone for good.
    ORVA_START_SWITCH(nullptr, caller_bottom_, caller_size_);
    ctx::jump_fcontext(caller_, nullptr);
    std::abort();
}

void Fiber::trampoline_hook(Fiber* fiber, void* caller) {
    fiber->caller_ = caller;
    ORVA_FINISH_SWITCH(nullptr, &fiber->caller_bottom_, &fiber->caller_size_);
    fiber->entry_(fiber->arg_);
    fiber->finish();
}

} // namespace orva::kernel
