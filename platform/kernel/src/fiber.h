// A fiber: a stack of its own and a saved context. The scheduler resumes a
// fiber; the fiber suspends back to whoever resumed it. Every switch is told
// to AddressSanitizer so that it tracks the right stack.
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

    // Switches into the fiber; returns when it suspends or finishes.
    void resume();
    // Switches from inside the fiber back to the resumer.
    void suspend();
    // Called by the entry function as its last act: the fiber never runs again.
    [[noreturn]] void finish();
    bool finished() const { return finished_; }

  private:
  public:
    // Runs the entry on the fiber's first resume; not for other callers.
    static void trampoline_hook(Fiber* fiber, void* caller);

  private:
    void* stack_ = nullptr;
    std::size_t stack_size_ = 0;
    std::size_t mapped_size_ = 0;
    void* context_ = nullptr; // the fiber's saved context
    void* caller_ = nullptr;  // the resumer's saved context
    Entry entry_;
    void* arg_;
    bool finished_ = false;
    // AddressSanitizer bookkeeping.
    void* fake_stack_ = nullptr;
    const void* caller_bottom_ = nullptr;
    std::size_t caller_size_ = 0;
};

} // namespace orva::kernel
