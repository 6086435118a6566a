// The scheduler, the clock and the dispatcher: waits, signalling, thread life.
#include "orva/kernel/kernel.h"

#include "fiber.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orva::kernel {

namespace {

// How often, in machine time, a paced machine catching up with the wall
// clock looks at outside input: 1 ms.
constexpr std::int64_t kOutsidePollInterval = 10'000;

// Thrown into a fiber to unwind its stack when the machine is torn down or
// the thread terminates itself; caught at the fiber's entry.
struct FiberUnwind {};

const char* state_name(ThreadState state) {
    switch (state) {
    case ThreadState::Initialized:
        return "initialized";
    case ThreadState::Ready:
        return "ready";
    case ThreadState::Running:
        return "running";
    case ThreadState::Waiting:
        return "waiting";
    case ThreadState::Terminated:
        return "terminated";
    }
    return "unknown";
}

// Mutexes need this test because their SignalState alone does not decide a wait: the owner may
// take one again while it is not signalled.
bool is_mutant(const DISPATCHER_HEADER* object) {
    return object->Type == MutantObject;
}

} // namespace

// ------------------------------------------------------------------ life

Kernel::Kernel(Config config)
    : config_(config), pool_(*this, config.seed ^ 0x9E3779B97F4A7C15ull), random_(config.seed) {
    // current_kernel is thread-local, and static callbacks such as thread_entry and
    // fire_wait_timeout find their machine through it, so a second machine on the same host thread
    // would take over the callbacks of the first.
    if (current_kernel != nullptr) {
        throw std::logic_error("a kernel already runs on this host thread");
    }
    current_kernel = this;
    for (auto& head : ready_) {
        InitializeListHead(&head);
    }
    InitializeListHead(&dpc_queue_);
    InitializeListHead(&bookkeeping_queue_);
    // The idle record gives current_ something to point at while the scheduler, a DPC or boot code
    // runs. It gets no fiber and is not put on a ready queue here.
    idle_ = std::make_unique<KTHREAD>();
    idle_->Header.Type = ThreadObject;
    InitializeListHead(&idle_->Header.WaitListHead);
    idle_->name = "idle";
    idle_->Priority = idle_->BasePriority = 0;
    idle_->State = ThreadState::Running;
    current_ = idle_.get();
    if (exploring()) {
        attention_ |= kAttendExplore;
    }
    if (config_.clock == ClockMode::Paced) {
        // Going through set_clock_mode, although config_ already holds the mode, creates the epoll
        // set and takes the anchors that paced_uptime() counts from.
        set_clock_mode(ClockMode::Paced);
    }
}

Kernel::~Kernel() {
    // Unwind every fiber that has not ended, so that what its stack owns is
    // released, then free the threads.
    for (KTHREAD& thread : all_threads_) {
        // A suspended fiber wakes in suspend_current, sees unwind_requested and throws
        // FiberUnwind; one that has not started yet skips its body in thread_entry. Both end in
        // finish(), which brings control back here. current_ and the IRQL are set first because
        // the destructors on that stack may call the kernel.
        if (thread.fiber && !thread.fiber->finished()) {
            thread.unwind_requested = true;
            current_ = &thread;
            irql_ = PASSIVE_LEVEL;
            thread.fiber->resume();
            current_ = idle_.get();
        }
    }
    // Close what is still open, newest first, so that the objects behind the
    // handles (registry keys, files) are released with the machine.
    for (std::size_t i = handles_.size(); i-- > 0;) {
        if (handles_[i].object != nullptr && handles_[i].close) {
            // The entry is moved out and its slot emptied before the callback runs, so a callback
            // that looks at the handle table finds this handle closed already.
            HandleEntry entry = std::move(handles_[i]);
            handles_[i] = HandleEntry{};
            entry.close(entry.object);
        }
    }
    all_threads_.clear();
    if (epoll_fd_ >= 0) {
        close(epoll_fd_);
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
    }
    // Cleared last, since the unwinding stacks and the close callbacks above may still reach the
    // machine through it.
    current_kernel = nullptr;
}

constinit thread_local Kernel* Kernel::current_kernel = nullptr;

void Kernel::no_machine() {
    // The state text is empty because there is no machine to describe.
    throw BugCheck(TRAP_CAUSE_UNKNOWN, {}, "a kernel service was called with no machine running",
                   "");
}

// ------------------------------------------------------------------ bug checks

void Kernel::bug_check(ULONG code, const std::string& rule, ULONG_PTR p1, ULONG_PTR p2,
                       ULONG_PTR p3, ULONG_PTR p4) {
    BugCheck error(code, {p1, p2, p3, p4}, rule, describe_state());
    // The first failure wins. If unwinding from it leads to a second one, the second is thrown but
    // crash_ keeps the first, and rethrow_crash() reports that one even when code in between
    // swallowed the exception.
    if (!crash_) {
        crash_ = std::make_exception_ptr(error);
    }
    throw error;
}

// Unlike bug_check this does not throw. thread_entry uses it at the bottom of a fiber's stack,
// where nothing is left to catch an exception; step() throws the recorded crash once the scheduler
// has control again.
void Kernel::record_bug_check(ULONG code, const std::string& rule, ULONG_PTR p1, ULONG_PTR p2) {
    if (!crash_) {
        crash_ = std::make_exception_ptr(make_bug_check(code, rule, p1, p2));
    }
}

BugCheck Kernel::make_bug_check(ULONG code, const std::string& rule, ULONG_PTR p1, ULONG_PTR p2) {
    return BugCheck(code, {p1, p2, 0, 0}, rule, describe_state());
}

std::string Kernel::describe_state() const {
    // The clock counts units of 100 ns, so the remainder is printed with seven digits: 12,500,000
    // units read as 1.2500000 s.
    std::string out =
        fmt::format("  uptime {}.{:07d} s, IRQL {}, in {} \"{}\"", now_ / kUnitsPerSecond,
                    now_ % kUnitsPerSecond, irql_,
                    current_ == idle_.get() ? "scheduler context" : "thread", current_->name);
    if (module_ != nullptr) {
        out += fmt::format(", module {}", module_);
    }
    out += '\n';
    for (const KTHREAD& thread : all_threads_) {
        out += fmt::format("  thread {} \"{}\" priority {} {}{}\n", thread.id, thread.name,
                           thread.Priority, state_name(thread.State),
                           thread.held_lock_count > 0 ? " holding spin locks" : "");
    }
    out +=
        fmt::format("  pool: {} blocks, {} bytes\n", pool_.blocks_in_use(), pool_.bytes_in_use());
    return out;
}

void Kernel::rethrow_crash() {
    // crash_ is not cleared here, so each later attempt to run the machine throws the same failure
    // again.
    if (crash_) {
        std::rethrow_exception(crash_);
    }
}

// ------------------------------------------------------------------ clock

void Kernel::arm(ClockEntry& entry, std::int64_t due) {
    ClockHeap& heap = heap_for(entry);
    // An entry that is still armed is taken out first, because its due time is its key in the heap
    // and must not change while it is in there. The new sequence number puts it behind entries
    // already armed for the same time.
    if (heap.contains(entry)) {
        heap.remove(entry);
    }
    entry.due = due;
    entry.sequence = clock_sequence_++;
    heap.push(entry);
}

// Returns whether the entry was still armed. After it has fired the answer is false, because
// fire_due takes an entry out before calling it.
bool Kernel::disarm(ClockEntry& entry) {
    ClockHeap& heap = heap_for(entry);
    if (!heap.contains(entry)) {
        return false;
    }
    heap.remove(entry);
    return true;
}

void Kernel::fire_due(std::int64_t upto) {
    // Entries may arm new entries while they fire; those due by `upto` fire
    // too, all in (due, arming) order across both queues.
    for (;;) {
        ClockEntry* kernel = kernel_clock_.top();
        ClockEntry* hardware = hardware_clock_.top();
        ClockEntry* entry = kernel;
        // Takes the earlier of the two heap tops. With an empty kernel heap the hardware top is
        // used, which may be null as well and then ends the loop.
        if (entry == nullptr || (hardware != nullptr && ClockHeap::earlier(hardware, entry))) {
            entry = hardware;
        }
        if (entry == nullptr || entry->due > upto) {
            return;
        }
        // Removed before it fires, so that the callback can arm the same entry again. With `upto`
        // at 500, an entry due at 300 that rearms itself for 450 fires twice in this call.
        heap_for(*entry).remove(*entry);
        entry->fire(entry);
    }
}

void Kernel::stall(std::int64_t duration) {
    if (duration <= 0) {
        return;
    }
    const std::int64_t until = now_ + duration;
    // The processor spins while the devices and the clock run on; what
    // they raise is served as it comes, as far as the IRQL lets it, and a
    // thread readied meanwhile above the spinning one takes the processor.
    for (;;) {
        // Serving comes before the exit test, so what the last due entry raised is still handled
        // within the stall. Stalling 100 units from 1000 with an entry due at 1040 moves the clock
        // to 1040, fires, serves again, and then goes to 1100.
        serve_pending();
        give_way(false);
        const std::int64_t due = next_due();
        if (due > until || crash_) {
            break;
        }
        now_ = std::max(now_, due);
        fire_due(now_);
    }
    // Another thread may have run in give_way and moved the clock past `until`; the maximum keeps
    // the clock from going back.
    now_ = std::max(now_, until);
}

// ------------------------------------------------------------------ kernel calls

namespace {

// How far a preemption point may move the clock: one clock tick.
constexpr std::int64_t kPreemptionHorizon = kTimeIncrement;

} // namespace

bool Kernel::explore_draw() {
    // True about once in preemption_odds calls. Odds of 0 switch it off without drawing a number.
    // The generator is seeded from the configuration, so an added or dropped draw anywhere shifts
    // the choices that follow for a given seed.
    return config_.preemption_odds != 0 && random_() % config_.preemption_odds == 0;
}

void Kernel::serve_pending() {
    for (;;) {
        // Nothing pending at all: the common case, two tests.
        if (interrupts_.empty() && (irql_ >= DISPATCH_LEVEL || IsListEmpty(&dpc_queue_))) {
            return;
        }
        if (crash_) {
            return;
        }
        // One item is served per round and the choice is made afresh, since a routine may raise an
        // interrupt or queue a DPC. Interrupts above the current IRQL go before DPCs, and DPCs run
        // only from below DISPATCH_LEVEL.
        InterruptSource* source = highest_interrupt();
        if (source != nullptr && source->irql > irql_) {
            dispatch_interrupt(source);
            continue;
        }
        if (irql_ < DISPATCH_LEVEL && !IsListEmpty(&dpc_queue_)) {
            PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&dpc_queue_), KDPC, DpcListEntry);
            // Marks the DPC as no longer queued before its routine runs, so that the routine can
            // queue it again.
            dpc->DpcData = nullptr;
            run_dpc(dpc);
            continue;
        }
        return;
    }
}

void Kernel::call_point_work() {
    // Only the fast clock is moved here, since a paced clock has to follow the wall clock. The
    // draw comes last in the condition, so no random number is used up when the other tests
    // already fail.
    if (exploring() && config_.clock == ClockMode::Fast && irql_ <= DISPATCH_LEVEL &&
        explore_draw()) {
        // The running code took long enough for the next clock entry to
        // come due.
        const std::int64_t due = next_due();
        // The clock moves by one tick at most and not past the limit of the current run. Outside a
        // run run_limit_ is INT64_MIN, which no due time from now on can meet, so the clock then
        // stays put.
        if (due != kForever && due <= now_ + kPreemptionHorizon && due <= run_limit_) {
            now_ = std::max(now_, due);
            fire_due(now_);
        }
    }
    serve_pending();
    give_way(exploring());
}

void Kernel::give_way(bool may_end_quantum) {
    // The test for an empty mask also protects the next step: __builtin_clz is undefined for zero.
    if (!in_thread() || irql_ >= DISPATCH_LEVEL || crash_ || ready_mask_ == 0) {
        return;
    }
    // The number of the highest set bit is the best ready priority. A mask of 0x101 has 23 leading
    // zeros, which gives priority 8.
    const int best = 31 - __builtin_clz(ready_mask_);
    if (best > current_->Priority) {
        // Preempted: it goes first among the threads of its priority.
        make_ready(current_, true);
        suspend_current();
    } else if (may_end_quantum && best == current_->Priority) {
        end_quantum_by_draw();
    }
}

void Kernel::end_quantum_by_draw() {
    if (explore_draw()) {
        // Its quantum ended: it goes after the threads of its priority.
        make_ready(current_, false);
        suspend_current();
    }
}

// ------------------------------------------------------------------ paced mode

void Kernel::ensure_epoll() {
    // Both set_clock_mode and watch_fd call this, so it must do nothing once the descriptors
    // exist.
    if (epoll_fd_ >= 0) {
        return;
    }
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0) {
        throw std::runtime_error(
            fmt::format("cannot set up the paced clock: {}", std::strerror(errno)));
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
}

void Kernel::set_clock_mode(ClockMode mode) {
    config_.clock = mode;
    if (mode == ClockMode::Paced) {
        ensure_epoll();
        // Uptime and wall time are noted together, so paced time goes on from the present uptime
        // without a jump, also when the mode is set again later.
        pace_anchor_uptime_ = now_;
        pace_anchor_wall_ns_ = wall_ns();
        last_outside_poll_ = now_;
    }
}

std::int64_t Kernel::wall_ns() const {
    if (wall_clock_) {
        return wall_clock_();
    }
    // The steady clock does not jump when the host's time of day is set, so the machine's pace
    // does not either.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The uptime the wall clock has reached since paced mode began.
std::int64_t Kernel::paced_uptime() const {
    // Nanoseconds divided by 100 give clock units: 2,500,000 ns after the anchor the uptime has
    // grown by 25,000 units, or 2.5 ms.
    return pace_anchor_uptime_ + (wall_ns() - pace_anchor_wall_ns_) / 100;
}

// Called when nothing is runnable. The clock follows the wall clock, never
// past `limit`, but it stops at every due entry on the way: when the host
// wakes late, the entries run one after another at their own times, and
// what they start (an interrupt, a DPC, a thread) runs at that time too,
// before the clock moves on. A B channel's device model so sees its FIFO
// served as in fast mode.
void Kernel::catch_up_paced_clock(std::int64_t limit) {
    // A limit that already lies behind the clock is raised to now_, so the target cannot pull the
    // clock back.
    const std::int64_t target = std::min(paced_uptime(), std::max(limit, now_));
    const std::int64_t due = next_due();
    // An entry that is due already leaves the clock where it is; the next step() fires it.
    if (target <= now_ || due <= now_) {
        return;
    }
    // With the clock at 1000, the wall at 5000 and an entry due at 3000, the clock goes to 3000
    // only. run_loop serves that entry and what it starts, then comes back for the rest.
    now_ = std::min(target, due);
    // While it catches up the machine is never idle; outside input is
    // still looked at every millisecond of its time, also when the clock
    // goes straight to the limit of the run (a host slower than the
    // machine's pace runs it a limit at a time).
    if (now_ - last_outside_poll_ >= kOutsidePollInterval) {
        last_outside_poll_ = now_;
        // A time-out of zero looks at the descriptors without blocking, so polling does not hold
        // up the catching up.
        poll_outside(0);
    }
}

void Kernel::wake_from_outside() {
    // Adding to the eventfd makes epoll_wait return. Its counter stays above zero until it is
    // read, so a wake written just before the wait begins is not lost. Without the paced set-up
    // there is nothing to wake and the call does nothing.
    if (wake_fd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    }
}

void Kernel::watch_fd(int fd, std::function<void()> ready) {
    ensure_epoll();
    epoll_event event{};
    // EPOLLIN without edge triggering reports the descriptor again for as long as input is left,
    // so the callback has to consume it or the idle wait keeps returning at once. Watching a
    // descriptor again replaces its callback.
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
    watched_[fd] = std::move(ready);
}

void Kernel::unwatch_fd(int fd) {
    if (epoll_fd_ >= 0) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    }
    watched_.erase(fd);
}

void Kernel::idle_wait(std::int64_t limit) {
    const std::int64_t target = limit;
    int timeout_ms = -1;
    if (target != kForever) {
        // No limit means -1, which blocks until a descriptor is ready. Otherwise the time is
        // rounded up to whole milliseconds: 25,000 units wait 3 ms, and a single unit waits 1 ms
        // instead of 0, which would turn the idle wait into a busy loop.
        const std::int64_t remaining = target - paced_uptime();
        timeout_ms = remaining <= 0 ? 0 : static_cast<int>((remaining + 9'999) / 10'000);
    }
    last_outside_poll_ = now_;
    poll_outside(timeout_ms);
}

void Kernel::poll_outside(int timeout_ms) {
    epoll_event events[16];
    // When the wait fails, for instance because a signal interrupted it, the count is -1, the loop
    // below does nothing and run_loop comes round again.
    int count = epoll_wait(epoll_fd_, events, 16, timeout_ms);
    for (int i = 0; i < count; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_fd_) {
            std::uint64_t value;
            // Reading sets the eventfd back to zero; otherwise it would stay ready and each later
            // wait would return at once.
            [[maybe_unused]] auto got = ::read(wake_fd_, &value, sizeof value);
            continue;
        }
        // Looked up for each event, because an earlier callback of the same batch may have
        // unwatched this descriptor.
        auto found = watched_.find(fd);
        if (found != watched_.end()) {
            // A copy is called, so a callback that unwatches its own descriptor does not destroy
            // the function it is running in.
            auto callback = found->second;
            callback();
        }
    }
}

// ------------------------------------------------------------------ running

RunResult Kernel::run_until_idle() {
    return run_loop(kForever, IdleEnds::Yes);
}

RunResult Kernel::run_until(std::int64_t uptime) {
    return run_loop(uptime, IdleEnds::No);
}

RunResult Kernel::run_for(std::int64_t duration) {
    return run_loop(now_ + duration, IdleEnds::No);
}

RunResult Kernel::run_until_idle_or(std::int64_t uptime) {
    return run_loop(uptime, IdleEnds::Yes);
}

RunResult Kernel::run_loop(std::int64_t limit, IdleEnds idle_ends) {
    rethrow_crash();
    // A call from a thread, a DPC or an interrupt routine would start a second scheduler loop
    // inside the first. A thread shows up through in_thread(), the other two through the raised
    // IRQL.
    if (in_thread() || irql_ != PASSIVE_LEVEL) {
        bug_check(TRAP_CAUSE_UNKNOWN, "the machine was run from inside itself");
    }
    // Puts the limit back to INT64_MIN on return as well as on an exception. That value means no
    // run is active, and it turns off the shortcuts in pick_ready_at_once and
    // times_out_undisturbed, for instance while the destructor unwinds the fibers.
    struct LimitScope {
        std::int64_t& limit;
        ~LimitScope() { limit = INT64_MIN; }
    } scope{run_limit_};
    run_limit_ = limit;
    // A stop request left over from before this run is dropped.
    stop_requested_ = false;
    for (;;) {
        if (stop_requested_) {
            stop_requested_ = false;
            return RunResult::Stopped;
        }
        if (step()) {
            continue;
        }
        // Nothing is runnable: move the clock on.
        const std::int64_t due = next_due();
        if (config_.clock == ClockMode::Fast) {
            // With no clock entry left nothing can happen in fast mode. A run that ends when idle
            // returns here; otherwise the clock still goes to the limit, so that run_for moves the
            // uptime by the full duration.
            if (due == kForever) {
                if (idle_ends == IdleEnds::Yes) {
                    return RunResult::Idle;
                }
                now_ = std::max(now_, limit);
                return RunResult::TimeLimit;
            }
            if (due > limit) {
                now_ = std::max(now_, limit);
                return RunResult::TimeLimit;
            }
            // This only sets the time; the next step() fires the entries that have come due.
            now_ = std::max(now_, due);
            continue;
        }
        const std::int64_t before = now_;
        catch_up_paced_clock(limit);
        if (now_ != before) {
            continue;
        }
        // Watched descriptors can still bring work from outside, so a paced machine that has any
        // does not count as idle.
        if (due == kForever && idle_ends == IdleEnds::Yes && watched_.empty()) {
            return RunResult::Idle;
        }
        if (now_ >= limit) {
            return RunResult::TimeLimit;
        }
        idle_wait(std::min(limit, due));
    }
}

bool Kernel::step() {
    // Does one piece of work and returns true, or returns false when nothing is runnable. The
    // order is due clock entries, the highest interrupt, one DPC and then one thread, and the
    // caller starts from the top each time, so a thread is picked only when nothing more urgent is
    // left.
    fire_due(now_);
    if (InterruptSource* source = highest_interrupt()) {
        dispatch_interrupt(source);
        return true;
    }
    // Bookkeeping entries run through the same code as DPCs, but only while the DPC queue is
    // empty.
    LIST_ENTRY* queue = !IsListEmpty(&dpc_queue_)           ? &dpc_queue_
                        : !IsListEmpty(&bookkeeping_queue_) ? &bookkeeping_queue_
                                                            : nullptr;
    if (queue != nullptr) {
        PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(queue), KDPC, DpcListEntry);
        dpc->DpcData = nullptr;
        run_dpc(dpc);
        return true;
    }
    PKTHREAD next = pick_ready();
    if (next != nullptr) {
        switch_to(next);
        // An exception inside a thread is stopped at the fiber's entry and kept in crash_; here,
        // back on the scheduler's stack, it is thrown to whoever runs the machine.
        rethrow_crash();
        return true;
    }
    return false;
}

InterruptSource* Kernel::highest_interrupt() const {
    InterruptSource* best = nullptr;
    for (InterruptSource* source : interrupts_) {
        // The highest IRQL wins and, among equals, the oldest request.
        if (best == nullptr || source->irql > best->irql ||
            (source->irql == best->irql && source->sequence < best->sequence)) {
            best = source;
        }
    }
    return best;
}

void Kernel::dispatch_interrupt(InterruptSource* source) {
    // Taken off the list and marked as not pending before the routine runs, so that a request made
    // meanwhile is queued anew and not swallowed by request_interrupt.
    std::erase(interrupts_, source);
    note_interrupts_changed();
    source->pending = false;
    const KIRQL before = irql_;
    // The interrupted code may hold spin locks of its own (a stall under a
    // lock); the routine must give back only what it took.
    const int held = held_lock_count();
    irql_ = source->irql;
    if (source->service) {
        source->service();
    }
    if (held_lock_count() != held) {
        bug_check(SPIN_LOCK_ALREADY_OWNED, "an interrupt routine returned holding a spin lock");
    }
    if (irql_ != source->irql) {
        bug_check(IRQL_NOT_LESS_OR_EQUAL,
                  "an interrupt routine returned at another IRQL than it was called at", irql_,
                  source->irql);
    }
    irql_ = before;
}

void Kernel::request_interrupt(InterruptSource& source) {
    // Requests for a source that is pending already merge into one and keep their place. The list
    // holds the source's address, so a source must stay alive until it is served or withdrawn.
    if (source.pending) {
        return;
    }
    source.pending = true;
    source.sequence = interrupt_sequence_++;
    interrupts_.push_back(&source);
    note_interrupts_changed();
}

void Kernel::withdraw_interrupt(InterruptSource& source) {
    if (!source.pending) {
        return;
    }
    std::erase(interrupts_, &source);
    note_interrupts_changed();
    source.pending = false;
}

void Kernel::run_dpc(PKDPC dpc) {
    const char* previous = module_;
    const KIRQL before = irql_;
    // While the routine runs, the machine works on behalf of the module that owns the DPC; the
    // previous module returns with the IRQL at the end.
    module_ = dpc->OwnerModule;
    irql_ = DISPATCH_LEVEL;
    dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
    // The count is compared with zero, not with an earlier value as for interrupts, because DPCs
    // are started only from below DISPATCH_LEVEL.
    if (held_lock_count() != 0) {
        bug_check(SPIN_LOCK_ALREADY_OWNED, "a DPC routine returned holding a spin lock");
    }
    if (irql_ != DISPATCH_LEVEL) {
        bug_check(IRQL_NOT_GREATER_OR_EQUAL, "a DPC routine returned at another IRQL", irql_);
    }
    irql_ = before;
    module_ = previous;
}

bool Kernel::dpc_queued(const KDPC* dpc) const {
    // Walks the queue comparing addresses, so the DPC asked about is not read itself.
    for (const LIST_ENTRY* entry = dpc_queue_.Flink; entry != &dpc_queue_; entry = entry->Flink) {
        if (CONTAINING_RECORD(const_cast<LIST_ENTRY*>(entry), KDPC, DpcListEntry) == dpc) {
            return true;
        }
    }
    return false;
}

void Kernel::queue_dpc(PKDPC dpc, bool at_head) {
    // DpcData names the queue the DPC is on. There is no test for a DPC that is queued already,
    // and linking one twice would break the list, so the caller has to check first.
    dpc->DpcData = &dpc_queue_;
    if (at_head) {
        InsertHeadList(&dpc_queue_, &dpc->DpcListEntry);
    } else {
        InsertTailList(&dpc_queue_, &dpc->DpcListEntry);
    }
}

bool Kernel::queue_bookkeeping(PKDPC dpc) {
    if (dpc->DpcData != nullptr) {
        return false;
    }
    dpc->DpcData = &bookkeeping_queue_;
    InsertTailList(&bookkeeping_queue_, &dpc->DpcListEntry);
    return true;
}

bool Kernel::remove_dpc(PKDPC dpc) {
    if (dpc->DpcData == &bookkeeping_queue_) {
        RemoveEntryList(&dpc->DpcListEntry);
        dpc->DpcData = nullptr;
        return true;
    }
    // A DpcData that is set is not enough: the DPC must really be found in the queue, because
    // unlinking one that is not there would write through stale links.
    if (dpc->DpcData == nullptr || !dpc_queued(dpc)) {
        return false;
    }
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->DpcData = nullptr;
    return true;
}

// ------------------------------------------------------------------ threads

PKTHREAD Kernel::create_thread(std::string name, KPRIORITY priority, std::function<void()> body) {
    // The address is returned and linked into queues and wait blocks, so all_threads_ must not
    // move its elements.
    KTHREAD* thread = &all_threads_.emplace_back();
    thread->Header.Type = ThreadObject;
    thread->Header.SignalState = 0;
    InitializeListHead(&thread->Header.WaitListHead);
    thread->Priority = thread->BasePriority = priority;
    thread->id = next_thread_id_++;
    thread->name = std::move(name);
    thread->module = module_;
    thread->body = std::move(body);
    thread->WaitTimer.fire = &Kernel::fire_wait_timeout;
    thread->WaitTimer.heap_index = UINT32_MAX;
    thread->WaitTimer.thread = thread;
    thread->ReadyListEntry.thread = thread;
    thread->fiber = std::make_unique<Fiber>(config_.stack_size, &Kernel::thread_entry, thread);
    // The running thread holds one reference, dropped when it ends. Thread
    // records stay with the kernel until it goes, so a late look stays safe.
    register_object(thread, "Thread", nullptr);
    // The new thread only becomes ready; its body starts when it is first picked. The priority
    // indexes ready_ and selects a bit of a 32-bit mask, so it must lie between 0 and 31.
    make_ready(thread);
    return thread;
}

std::vector<PKTHREAD> Kernel::threads() const {
    std::vector<PKTHREAD> out;
    for (const KTHREAD& thread : all_threads_) {
        // The records are the kernel's; the callers look at them as threads.
        out.push_back(const_cast<PKTHREAD>(&thread));
    }
    return out;
}

void Kernel::thread_entry(void* arg) {
    auto* thread = static_cast<PKTHREAD>(arg);
    Kernel& kernel = *current_kernel;
    // A thread torn down before its first turn does not start its body at all.
    if (!thread->unwind_requested) {
        try {
            thread->body();
        } catch (const FiberUnwind&) {
        } catch (...) {
            // No exception may leave the fiber's entry, so the first one is kept and step() throws
            // it on the scheduler's side.
            if (!kernel.crash_) {
                kernel.crash_ = std::current_exception();
            }
        }
    }
    // These checks apply to a thread that ended by itself, also through terminate_current. One
    // that is torn down may have been stopped in the middle of anything, so holding a lock or a
    // mutex is no error there.
    if (!thread->unwind_requested) {
        if (thread->held_lock_count != 0) {
            kernel.record_bug_check(SPIN_LOCK_ALREADY_OWNED,
                                    "a system thread ended holding a spin lock");
        } else if (!thread->owned_mutexes.empty()) {
            kernel.record_bug_check(
                THREAD_TERMINATE_HELD_MUTEX,
                fmt::format("the system thread \"{}\" ended owning a mutex", thread->name),
                reinterpret_cast<ULONG_PTR>(thread),
                reinterpret_cast<ULONG_PTR>(thread->owned_mutexes.front()));
        } else if (kernel.irql_ != PASSIVE_LEVEL) {
            kernel.record_bug_check(IRQL_NOT_LESS_OR_EQUAL,
                                    "a system thread ended above PASSIVE_LEVEL", kernel.irql_);
        }
    }
    // What the body captured is destroyed here, while the thread's own stack still runs.
    thread->body = nullptr;
    thread->State = ThreadState::Terminated;
    // The signal state is set before the waiters are looked at, because signal_waiters releases
    // nobody while it is zero. satisfy() leaves a thread object signalled, so every waiter and
    // every later wait succeeds.
    thread->Header.SignalState = 1;
    kernel.irql_ = PASSIVE_LEVEL;
    if (!thread->unwind_requested) {
        kernel.signal(&thread->Header, 0);
        kernel.dereference_object(thread);
    }
    // Control does not come back from here. The stack cannot free itself, so switch_to releases
    // the fiber from the scheduler's side.
    thread->fiber->finish();
}

void Kernel::terminate_current(NTSTATUS status) {
    if (!in_thread()) {
        bug_check(TRAP_CAUSE_UNKNOWN, "PsTerminateSystemThread was called outside a system thread");
    }
    current_->ExitStatus = status;
    // Unwinds to thread_entry, so destructors on the stack run. unwind_requested stays false, and
    // the thread therefore still gets the end checks, signals its waiters and drops its reference.
    throw FiberUnwind{};
}

void Kernel::register_object(void* object, const char* type, std::function<void(void*)> destroy) {
    // The record starts with one reference, which belongs to the registering side. An empty
    // destroy function is allowed and means that nothing but the record goes away.
    objects_[object] = ObjectRecord{1, false, type, std::move(destroy)};
}

void Kernel::reference_object(void* object) {
    auto found = objects_.find(object);
    if (found == objects_.end()) {
        bug_check(INVALID_DATA_ACCESS_TRAP, "an object that does not exist was referenced",
                  reinterpret_cast<ULONG_PTR>(object));
    }
    ++found->second.references;
}

void Kernel::dereference_object(void* object) {
    auto found = objects_.find(object);
    if (found == objects_.end()) {
        bug_check(INVALID_DATA_ACCESS_TRAP,
                  "an object was dereferenced that does not exist (or was dereferenced once too "
                  "often)",
                  reinterpret_cast<ULONG_PTR>(object));
    }
    // References taken and dropped inside the destroy callback can bring the count from 0 to 1 and
    // back to 0; the deleting flag keeps that from destroying the object a second time.
    if (--found->second.references == 0 && !found->second.deleting) {
        // The record stays while the object is destroyed, so the destroy
        // callback (a driver serving the close it sends) may still take and
        // drop references.
        found->second.deleting = true;
        auto destroy = std::move(found->second.destroy);
        if (destroy) {
            destroy(object);
        }
        // Erased by key, not through `found`, because the callback may have changed the table in
        // the meantime.
        objects_.erase(object);
    }
}

const char* Kernel::object_type(const void* object) const {
    auto found = objects_.find(object);
    return found == objects_.end() ? nullptr : found->second.type;
}

int Kernel::object_references(const void* object) const {
    auto found = objects_.find(object);
    return found == objects_.end() ? 0 : found->second.references;
}

void Kernel::make_ready(PKTHREAD thread, bool to_front) {
    thread->State = ThreadState::Ready;
    if (to_front) {
        InsertHeadList(&ready_[thread->Priority], &thread->ReadyListEntry.entry);
    } else {
        InsertTailList(&ready_[thread->Priority], &thread->ReadyListEntry.entry);
    }
    // A bit in the mask is set exactly while the queue of that priority holds a thread. The thread
    // must not be on a ready queue already, since it has one link for them.
    ready_mask_ |= 1u << thread->Priority;
}

PKTHREAD Kernel::take_ready(int priority, LIST_ENTRY* chosen) {
    RemoveEntryList(chosen);
    if (IsListEmpty(&ready_[priority])) {
        ready_mask_ &= ~(1u << priority);
    }
    return CONTAINING_RECORD(chosen, ReadyLink, entry)->thread;
}

PKTHREAD Kernel::pick_ready_explored() {
    const int priority = 31 - __builtin_clz(ready_mask_);
    LIST_ENTRY* head = &ready_[priority];
    std::size_t count = 0;
    for (LIST_ENTRY* entry = head->Flink; entry != head; entry = entry->Flink) {
        ++count;
    }
    // The choice is made only among threads of the highest priority, so exploring varies the order
    // of equals without breaking the priority rule. A lone candidate uses up no random number.
    std::size_t pick = count > 1 ? random_() % count : 0;
    LIST_ENTRY* chosen = head->Flink;
    while (pick-- > 0) {
        chosen = chosen->Flink;
    }
    return take_ready(priority, chosen);
}

PKTHREAD Kernel::pick_ready() {
    if (ready_mask_ == 0) {
        return nullptr;
    }
    if (exploring()) {
        return pick_ready_explored();
    }
    // The first of the highest priority's queue, without a call that would
    // make this path save registers.
    const int priority = 31 - __builtin_clz(ready_mask_);
    return take_ready(priority, ready_[priority].Flink);
}

void Kernel::enter(PKTHREAD thread) {
    current_ = thread;
    thread->State = ThreadState::Running;
    // The thread goes on at the IRQL it had when it gave up the processor, and its own module
    // becomes current again.
    irql_ = thread->SavedIrql;
    module_ = thread->module;
}

void Kernel::switch_to(PKTHREAD thread) {
    const char* previous = module_;
    enter(thread);
    thread->fiber->resume();
    // The thread that comes back may be another one: threads hand the
    // processor on among themselves (suspend_current).
    PKTHREAD back = current_;
    module_ = previous;
    current_ = idle_.get();
    irql_ = PASSIVE_LEVEL;
    // The record stays with the kernel; the stack of an ended thread goes
    // back for the next one.
    if (back->fiber->finished()) {
        back->fiber.reset();
    }
}

PKTHREAD Kernel::pick_ready_at_once() {
    // Each test stands for something run_loop would do before it picks a thread: end the run,
    // stop, report a crash, or serve a due entry, an interrupt or a DPC. If any applies, control
    // has to go back to the scheduler.
    if (ready_mask_ == 0 || run_limit_ == INT64_MIN || stop_requested_ || crash_ ||
        !interrupts_.empty() || !IsListEmpty(&dpc_queue_) || !IsListEmpty(&bookkeeping_queue_) ||
        next_due() <= now_) {
        return nullptr;
    }
    return pick_ready();
}

bool Kernel::times_out_undisturbed(std::int64_t due) const {
    // The next entry must be due strictly later. One due at the same time was armed earlier, would
    // fire first and might signal what the thread waits on.
    return config_.clock == ClockMode::Fast && ready_mask_ == 0 && run_limit_ != INT64_MIN &&
           due <= run_limit_ && !stop_requested_ && !crash_ && interrupts_.empty() &&
           IsListEmpty(&dpc_queue_) && IsListEmpty(&bookkeeping_queue_) && next_due() > due;
}

void Kernel::suspend_current() {
    PKTHREAD thread = current_;
    // The caller has already put the thread on a ready queue or marked it as waiting; otherwise
    // nothing would bring it back.
    thread->SavedIrql = irql_;
    // Where the scheduler would do nothing but switch to the next ready
    // thread, the thread hands the processor over itself: one switch
    // instead of two and no round of the scheduler's loop.
    if (PKTHREAD next = pick_ready_at_once()) {
        enter(next);
        // After make_ready the thread may pick itself, as in a yield with no equal waiting. It
        // then simply runs on without a switch.
        if (next != thread) {
            thread->fiber->switch_to(*next->fiber);
        }
    } else {
        thread->fiber->suspend();
    }
    // Reached when the thread gets the processor back. During teardown that is the destructor
    // resuming it, and the exception unwinds its stack.
    if (thread->unwind_requested) {
        throw FiberUnwind{};
    }
}

void Kernel::yield() {
    if (!in_thread()) {
        return;
    }
    // It goes to the end of its own priority's queue, so only threads of at least that priority
    // get a turn before it.
    make_ready(current_);
    suspend_current();
}

void Kernel::set_thread_priority(PKTHREAD thread, KPRIORITY priority) {
    if (thread->State == ThreadState::Ready) {
        // A ready thread has to leave the queue of its old priority before the field changes,
        // because the field says which queue and which mask bit are meant. It joins the new queue
        // at the end. Setting the base as well drops any boost.
        RemoveEntryList(&thread->ReadyListEntry.entry);
        if (IsListEmpty(&ready_[thread->Priority])) {
            ready_mask_ &= ~(1u << thread->Priority);
        }
        thread->Priority = thread->BasePriority = priority;
        make_ready(thread);
    } else {
        thread->Priority = thread->BasePriority = priority;
    }
}

// ------------------------------------------------------------------ handles

HANDLE Kernel::open_handle(HandleEntry entry) {
    for (std::size_t i = 0; i < handles_.size(); ++i) {
        if (handles_[i].object == nullptr) {
            handles_[i] = std::move(entry);
            // Handles are multiples of four counted from slot one: slot 0 gives 4 and slot 2 gives
            // 12, so 0 is no valid handle. The lowest free slot is reused, and a null object marks
            // a slot as free.
            return reinterpret_cast<HANDLE>((i + 1) * 4);
        }
    }
    handles_.push_back(std::move(entry));
    return reinterpret_cast<HANDLE>(handles_.size() * 4);
}

const Kernel::HandleEntry* Kernel::lookup_handle(HANDLE handle) const {
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    // Handle 12 means slot 2; 6 is refused because it is not a multiple of four. The returned
    // pointer leads into the table and holds only until the table changes.
    if (value == 0 || value % 4 != 0 || value / 4 > handles_.size()) {
        return nullptr;
    }
    const HandleEntry& entry = handles_[value / 4 - 1];
    return entry.object != nullptr ? &entry : nullptr;
}

NTSTATUS Kernel::close_handle(HANDLE handle) {
    if (lookup_handle(handle) == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    auto index = reinterpret_cast<std::uintptr_t>(handle) / 4 - 1;
    // The slot is free before the callback runs, so closing the same handle again from inside it
    // does not call it twice.
    HandleEntry entry = std::move(handles_[index]);
    handles_[index] = HandleEntry{};
    if (entry.close) {
        entry.close(entry.object);
    }
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------------ spin lock tracking

void Kernel::too_many_locks() {
    bug_check(SPIN_LOCK_ALREADY_OWNED, "too many spin locks held at once");
}

void Kernel::release_lock_out_of_order(PKSPIN_LOCK lock) {
    const int count = current_->held_lock_count;
    // Searches from the newest lock and closes the gap in both arrays, which must stay in step.
    // Releasing B from A, B, C leaves A, C and a count of 2.
    for (int i = count; i-- > 0;) {
        if (current_->held_locks[i] == lock) {
            std::copy(current_->held_locks + i + 1, current_->held_locks + count,
                      current_->held_locks + i);
            std::copy(current_->held_lock_irql + i + 1, current_->held_lock_irql + count,
                      current_->held_lock_irql + i);
            current_->held_lock_count = count - 1;
            return;
        }
    }
    bug_check(SPIN_LOCK_NOT_OWNED, "a spin lock was released that this context does not hold",
              reinterpret_cast<ULONG_PTR>(lock));
}

KIRQL Kernel::lowest_irql_for_held_locks() const {
    KIRQL need = PASSIVE_LEVEL;
    // The result is the highest IRQL recorded for a held lock, or PASSIVE_LEVEL when none is held.
    for (int i = 0; i < current_->held_lock_count; ++i) {
        need = std::max(need, current_->held_lock_irql[i]);
    }
    return need;
}

void Kernel::note_mutex_owned(PRKMUTEX mutex, PKTHREAD owner) {
    owner->owned_mutexes.push_back(mutex);
}

void Kernel::note_mutex_released(PRKMUTEX mutex, PKTHREAD owner) {
    std::erase(owner->owned_mutexes, mutex);
}

// ------------------------------------------------------------------ dispatcher

bool Kernel::object_signalled(DISPATCHER_HEADER* object, PKTHREAD thread) const {
    if (is_mutant(object)) {
        auto* mutant = reinterpret_cast<KMUTANT*>(object);
        // The owner may take its mutex again although others see it as not signalled.
        return object->SignalState > 0 || mutant->OwnerThread == thread;
    }
    return object->SignalState > 0;
}

// Out of line, so that satisfy() stays small enough to inline into the
// waits: only mutexes keep a record of their owner.
void Kernel::satisfy_mutant(KMUTANT* mutant, PKTHREAD thread) {
    // Only the first acquisition is recorded, so a mutex taken repeatedly stands once in
    // owned_mutexes. SignalState counts down from 1 when free to 0 when owned once and -1 when
    // owned twice.
    if (mutant->OwnerThread != thread) {
        note_mutex_owned(mutant, thread);
    }
    --mutant->Header.SignalState;
    mutant->OwnerThread = thread;
}

void Kernel::satisfy(DISPATCHER_HEADER* object, PKTHREAD thread) {
    // The object must have passed object_signalled first, as nothing is tested here. Types without
    // a case, such as threads, stay signalled after a wait.
    switch (object->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        object->SignalState = 0;
        break;
    case SemaphoreObject:
        --object->SignalState;
        break;
    case MutantObject:
        satisfy_mutant(reinterpret_cast<KMUTANT*>(object), thread);
        break;
    default:
        break;
    }
}

void Kernel::unwait(PKTHREAD thread, NTSTATUS status, KPRIORITY increment) {
    // The thread leaves the queues of all the objects it waited on, not just of the one that woke
    // it, before its blocks can be used again.
    for (ULONG i = 0; i < thread->WaitCount; ++i) {
        RemoveEntryList(&thread->WaitBlockList[i].WaitListEntry);
    }
    thread->WaitCount = 0;
    disarm(thread->WaitTimer);
    thread->WaitStatus = status;
    // Only threads below the real-time range take a boost, and never above 15.
    if (increment > 0 && thread->BasePriority < LOW_REALTIME_PRIORITY) {
        // Base 8 with increment 2 runs at 10, and base 14 with increment 6 is held at 15. The
        // maximum keeps a priority that is higher already.
        KPRIORITY boosted = std::min<KPRIORITY>(thread->BasePriority + increment, 15);
        thread->Priority = std::max(thread->Priority, boosted);
    }
    make_ready(thread);
}

void Kernel::fire_wait_timeout(ClockEntry* entry) {
    PKTHREAD thread = static_cast<WaitTimeout*>(entry)->thread;
    current_kernel->unwait(thread, STATUS_TIMEOUT, 0);
}

void Kernel::signal_waiters(DISPATCHER_HEADER* object, KPRIORITY increment) {
    bool progress = true;
    // Goes on while passes release somebody. A semaphore at 2 with three simple waiters releases
    // two and stops at zero; an object that stays signalled releases until the list is empty. A
    // pass that meets only unfinished WaitAll waiters ends it.
    while (progress && object->SignalState > 0 && !IsListEmpty(&object->WaitListHead)) {
        progress = false;
        for (LIST_ENTRY* entry = object->WaitListHead.Flink; entry != &object->WaitListHead;
             entry = entry->Flink) {
            auto* block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
            PKTHREAD thread = block->Thread;
            if (block->WaitType == WaitAny) {
                if (!object_signalled(object, thread)) {
                    continue;
                }
                satisfy(object, thread);
                unwait(thread, STATUS_WAIT_0 + block->WaitKey, increment);
            } else {
                // A WaitAll waiter takes nothing until all its objects can be taken together, so
                // it does not hold some of them while waiting for the rest.
                bool all = true;
                for (ULONG i = 0; i < thread->WaitCount && all; ++i) {
                    all = object_signalled(
                        static_cast<DISPATCHER_HEADER*>(thread->WaitBlockList[i].Object), thread);
                }
                if (!all) {
                    continue;
                }
                for (ULONG i = 0; i < thread->WaitCount; ++i) {
                    satisfy(static_cast<DISPATCHER_HEADER*>(thread->WaitBlockList[i].Object),
                            thread);
                }
                unwait(thread, STATUS_SUCCESS, increment);
            }
            progress = true;
            break; // the list changed; look again from the start
        }
    }
}

void Kernel::alert(PKTHREAD thread) {
    // A thread that is not in an alertable wait keeps the alert in its flag, and its next
    // alertable wait that would otherwise block consumes it.
    if (thread->State == ThreadState::Waiting && thread->Alertable) {
        unwait(thread, STATUS_ALERTED, 0);
    } else {
        thread->Alerted = TRUE;
    }
}

NTSTATUS Kernel::wait(ULONG count, PVOID objects[], WAIT_TYPE type, BOOLEAN alertable,
                      const LARGE_INTEGER* timeout, PKWAIT_BLOCK blocks) {
    // A zero time-out only tests the objects and does not block, which is why it is allowed at
    // DISPATCH_LEVEL and with spin locks held.
    const bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (irql_ > DISPATCH_LEVEL || (irql_ == DISPATCH_LEVEL && !poll)) {
        if (held_lock_count() != 0) {
            bug_check(IRQL_NOT_LESS_OR_EQUAL, "a wait was made while holding a spin lock", irql_);
        }
        bug_check(IRQL_NOT_LESS_OR_EQUAL,
                  "a blocking wait was made at DISPATCH_LEVEL or above (only a zero time-out may "
                  "be used there)",
                  irql_);
    }
    if (!poll && held_lock_count() != 0) {
        bug_check(IRQL_NOT_LESS_OR_EQUAL, "a wait was made while holding a spin lock", irql_);
    }
    // Without blocks from the caller the thread's own WaitBlocks are used, which limits the wait
    // to THREAD_WAIT_OBJECTS.
    if (count > MAXIMUM_WAIT_OBJECTS || (count > THREAD_WAIT_OBJECTS && blocks == nullptr)) {
        bug_check(MAXIMUM_WAIT_OBJECTS_EXCEEDED,
                  "more objects were waited on than the wait blocks can hold", count);
    }
    PKTHREAD thread = current_;
    // Satisfied at once?
    if (type == WaitAny) {
        // The first signalled object in array order wins; the others are left untouched, and the
        // status carries its index.
        for (ULONG i = 0; i < count; ++i) {
            auto* object = static_cast<DISPATCHER_HEADER*>(objects[i]);
            if (object_signalled(object, thread)) {
                satisfy(object, thread);
                return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            }
        }
    } else if (count > 0) {
        bool all = true;
        for (ULONG i = 0; i < count && all; ++i) {
            all = object_signalled(static_cast<DISPATCHER_HEADER*>(objects[i]), thread);
        }
        if (all) {
            for (ULONG i = 0; i < count; ++i) {
                satisfy(static_cast<DISPATCHER_HEADER*>(objects[i]), thread);
            }
            return STATUS_SUCCESS;
        }
    }
    if (alertable && thread->Alerted) {
        thread->Alerted = FALSE;
        return STATUS_ALERTED;
    }
    std::int64_t due = kForever;
    if (timeout != nullptr) {
        // A negative value is relative: -50,000 at uptime 200,000 is due at 250,000. A positive
        // one is an absolute system time and becomes uptime by taking off the boot time. If that
        // has passed, the wait times out without blocking.
        due = timeout->QuadPart < 0 ? now_ - timeout->QuadPart
                                    : timeout->QuadPart - config_.boot_time;
        if (due <= now_) {
            return STATUS_TIMEOUT;
        }
    }
    // Tested this late because everything above returns without blocking, so a DPC or boot code
    // may still make a wait that ends at once.
    if (!in_thread()) {
        bug_check(IRQL_NOT_LESS_OR_EQUAL,
                  "a blocking wait was made outside a system thread (in a DPC, an interrupt "
                  "routine or boot code)");
    }
    // When nothing can run before the time-out, nothing can signal what the
    // thread waits on either: the clock goes straight to the time-out and
    // the wait ends there, as the scheduler would end it, without the two
    // switches and the rounds of its loop. A driver that polls on a short
    // time-out while its device is quiet so costs little more than a call.
    if (due != kForever && times_out_undisturbed(due)) {
        now_ = due;
        thread->Priority = thread->BasePriority;
        thread->WaitStatus = STATUS_TIMEOUT;
        return STATUS_TIMEOUT;
    }
    if (blocks == nullptr) {
        blocks = thread->WaitBlocks;
    }
    // Blocks passed in by the caller are linked into the objects' lists, so they must stay alive
    // until the wait returns; unwait takes them out again.
    thread->WaitBlockList = blocks;
    thread->WaitCount = count;
    thread->WaitType = type;
    thread->Alertable = alertable;
    for (ULONG i = 0; i < count; ++i) {
        blocks[i].Thread = thread;
        blocks[i].Object = objects[i];
        // The key is the object's position in the array, from which signal_waiters forms the
        // status of a WaitAny.
        blocks[i].WaitKey = static_cast<USHORT>(i);
        blocks[i].WaitType = static_cast<UCHAR>(type);
        InsertTailList(&static_cast<DISPATCHER_HEADER*>(objects[i])->WaitListHead,
                       &blocks[i].WaitListEntry);
    }
    if (due != kForever) {
        arm(thread->WaitTimer, due);
    }
    // A boost lasts until the thread waits again.
    thread->Priority = thread->BasePriority;
    // The state must be set before suspending, because alert() ends a wait only for a thread
    // marked as waiting.
    thread->State = ThreadState::Waiting;
    suspend_current();
    thread->Alertable = FALSE;
    // Whoever ended the wait stored this through unwait: a signal, the time-out or an alert.
    return thread->WaitStatus;
}

} // namespace orva::kernel

namespace orva::kernel {

void Kernel::check_module_unload(const char* module) {
    const std::string report = pool_.leak_report(module);
    // An empty report means the module has no pool blocks left. Otherwise the bug check carries
    // the report as its text and the number of outstanding entries as its second parameter.
    if (!report.empty()) {
        // 0x62: a driver unloaded without freeing its pool allocations.
        bug_check(DRIVER_VERIFIER_DETECTED_VIOLATION,
                  fmt::format("{} unloaded with pool still allocated:\n{}", module, report), 0x62,
                  pool_.outstanding(module).size());
    }
}

} // namespace orva::kernel
