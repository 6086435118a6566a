// A fiber: a stack of its own and a saved context. The scheduler resumes a
// fiber; the fiber suspends back to the scheduler, or hands the processor
// straight to another fiber, which then suspends back to the same
// scheduler. Every switch is told to AddressSanitizer so that it tracks the
// right stack.
#pragma once

#include <cstddef>

namespace orva::kernel {

class Fiber {
  public:
    using Entry = void (*)(void* arg);

    Fiber(std::size_t stack_size, Entry entry, void* arg);
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // From the scheduler into the fiber; returns when a fiber (this one,
    // or one it handed the processor to) suspends or finishes.
    void resume();
    // From inside the fiber back to the scheduler.
    void suspend();
    // From inside the fiber straight into `next`, which suspends back to
    // this fiber's scheduler; returns when this fiber runs again.
    void switch_to(Fiber& next);
    // Called by the entry function as its last act: the fiber never runs again.
    [[noreturn]] void finish();
    bool finished() const { return finished_; }

    // What a jump hands to the side it lands on.
    struct Arrival;
    // Runs the entry on the fiber's first resume; not for other callers.
    static void trampoline_hook(const Arrival& arrival, void* from);

  private:
    // Where the context of the side that jumped is kept, and the sanitizer
    // told of the stack left, once a jump has landed in this fiber.
    void landed(const Arrival& arrival, void* from);

    void* stack_ = nullptr;
    std::size_t stack_size_ = 0;
    std::size_t mapped_size_ = 0;
    void* context_ = nullptr; // the fiber's saved context
    void* caller_ = nullptr;  // the scheduler's saved context
    Entry entry_;
    void* arg_;
    bool finished_ = false;
    // AddressSanitizer bookkeeping: this fiber's fake stack while it is
    // away, and the scheduler's stack.
    void* fake_stack_ = nullptr;
    const void* caller_bottom_ = nullptr;
    std::size_t caller_size_ = 0;
};

} // namespace orva::kernel
