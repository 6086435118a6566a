// The simulated machine's kernel: one processor, one host thread, one clock.
//
// System threads are fibers. At every scheduling point the scheduler fires
// the clock entries that are due, then serves the highest pending interrupt,
// then the oldest queued DPC, then switches to the highest-priority ready
// thread (ties in FIFO order, or drawn from the seeded generator when
// schedule exploration is on). When nothing is runnable, fast mode jumps the
// clock to the next due entry; paced mode lets the clock follow the wall
// clock and sleeps until the next entry is due or outside input arrives.
//
// As on a uniprocessor Windows, what a kernel call makes due happens as the
// call returns (Kernel::call_point): pending interrupts above the IRQL are
// served, queued DPCs run while the IRQL is below DISPATCH_LEVEL, and a
// system thread below DISPATCH_LEVEL gives the processor to a ready thread
// of higher priority at once. With schedule exploration on, every such call
// is also a seeded preemption point: the clock may move on to the next entry
// due within a tick (the code took that long) and the thread may give way to
// another of its priority (its quantum ended). Without exploration nothing
// is drawn, and a run is the same every time. Host code that drives the
// machine from outside (a test body, the boot) is no system thread: what
// its calls make due waits for the next scheduling point.
//
// The driver-facing calls (ntkern.h) find the kernel through
// Kernel::current(); one kernel exists per host thread at a time.
#pragma once

#include "ntkern.h"
#include "orva/kernel/bugcheck.h"
#include "orva/kernel/clock_entry.h"
#include "orva/kernel/clock_heap.h"
#include "orva/kernel/pool.h"
#include "orva/kernel/token_table.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace orva::kernel {

// Uptime and system time are in 100 ns units.
inline constexpr std::int64_t kUnitsPerMicrosecond = 10;
inline constexpr std::int64_t kUnitsPerMillisecond = 10'000;
inline constexpr std::int64_t kUnitsPerSecond = 10'000'000;
// 2000-01-01T00:00:00Z as Windows system time (100 ns units since 1601).
inline constexpr std::int64_t kDefaultBootTime = 125'911'584'000'000'000;
// The clock interrupt period that KeQueryTimeIncrement reports: 15.625 ms.
inline constexpr ULONG kTimeIncrement = 156'250;

enum class ClockMode { Fast, Paced };
enum class Schedule { Fifo, Explore };

struct Config {
    std::uint64_t seed = 1;
    Schedule schedule = Schedule::Fifo;
    // With exploration on, the odds (one in so many) that a kernel call
    // becomes a preemption point.
    std::uint32_t preemption_odds = 8;
    ClockMode clock = ClockMode::Fast;
    std::int64_t boot_time = kDefaultBootTime;
    std::size_t stack_size = 256 * 1024;
};

enum class RunResult {
    Idle,      // nothing runnable and nothing on the clock
    TimeLimit, // the clock reached the requested time
    Stopped,   // stop() was called
};

class Fiber;
class Kernel;

// A source of interrupts at one IRQL. The HAL binds an ISR to it; a device
// model asserts it. The kernel runs service() at the next scheduling point.
struct InterruptSource {
    KIRQL irql = 3;
    std::function<void()> service;
    bool pending = false;
    std::uint64_t sequence = 0;
};

// Marks the module (driver) that code runs for, so that pool allocations,
// threads and DPCs can be charged to it and its leaks reported at unload.
class ModuleScope {
  public:
    ModuleScope(Kernel& kernel, const char* module);
    ~ModuleScope();
    ModuleScope(const ModuleScope&) = delete;
    ModuleScope& operator=(const ModuleScope&) = delete;

  private:
    Kernel& kernel_;
    const char* previous_;
};

// The per-fiber state of a system thread. The dispatcher header comes first
// so that a thread object can be waited on; it is signalled when the thread
// ends.
enum class ThreadState { Initialized, Ready, Running, Waiting, Terminated };

// Links of a thread into the ready queues and the clock; each points back to
// its thread, since KTHREAD itself is no standard-layout record.
struct ReadyLink {
    LIST_ENTRY entry;
    KTHREAD* thread;
};
struct WaitTimeout : ClockEntry {
    KTHREAD* thread = nullptr;
};

} // namespace orva::kernel

struct KTHREAD {
    static constexpr int kMaxHeldLocks = 16;

    DISPATCHER_HEADER Header;
    orva::kernel::ReadyLink ReadyListEntry;
    KWAIT_BLOCK WaitBlocks[THREAD_WAIT_OBJECTS];
    PKWAIT_BLOCK WaitBlockList = nullptr;
    ULONG WaitCount = 0;
    WAIT_TYPE WaitType = WaitAny;
    NTSTATUS WaitStatus = STATUS_SUCCESS;
    orva::kernel::WaitTimeout WaitTimer;
    BOOLEAN Alertable = FALSE;
    BOOLEAN Alerted = FALSE;
    KPRIORITY Priority = 8;
    KPRIORITY BasePriority = 8;
    KIRQL SavedIrql = PASSIVE_LEVEL;
    NTSTATUS ExitStatus = STATUS_SUCCESS;
    orva::kernel::ThreadState State = orva::kernel::ThreadState::Initialized;

    std::uint64_t id = 0;
    std::string name;
    const char* module = nullptr;
    std::function<void()> body;
    std::unique_ptr<orva::kernel::Fiber> fiber;
    bool unwind_requested = false;
    PKSPIN_LOCK held_locks[kMaxHeldLocks] = {};
    KIRQL held_lock_irql[kMaxHeldLocks] = {}; // the IRQL each lock needs
    int held_lock_count = 0;
    std::vector<PRKMUTEX> owned_mutexes;
};

namespace orva::kernel {

class Kernel {
  public:
    explicit Kernel(Config config = {});
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // The kernel of this host thread; a bug check (with no machine) if none.
    // Inline: every kernel call starts here.
    static Kernel& current() {
        Kernel* kernel = current_kernel;
        if (kernel == nullptr) [[unlikely]] {
            no_machine();
        }
        return *kernel;
    }
    static Kernel* current_or_null() { return current_kernel; }

    const Config& config() const { return config_; }

    // ---- running
    // Runs until nothing is runnable and nothing is on the clock.
    RunResult run_until_idle();
    // Runs until the clock reaches `uptime`; in fast mode an idle machine
    // jumps straight there.
    RunResult run_until(std::int64_t uptime);
    RunResult run_for(std::int64_t duration);
    // Runs until idle, but not past `uptime`: Idle when nothing is runnable
    // and nothing is on the clock before it, TimeLimit when the clock
    // reached it first.
    RunResult run_until_idle_or(std::int64_t uptime);
    // Asks a running run_*() to return at the next scheduling point.
    void stop() { stop_requested_ = true; }
    ClockMode clock_mode() const { return config_.clock; }
    void set_clock_mode(ClockMode mode);

    // ---- clock
    std::int64_t uptime() const { return now_; }
    std::int64_t system_time() const { return config_.boot_time + now_; }
    // Arms an entry at an uptime; re-arming an armed entry moves it.
    void arm(ClockEntry& entry, std::int64_t due);
    // True when the entry was armed and is now removed.
    bool disarm(ClockEntry& entry);
    bool armed(const ClockEntry& entry) const {
        return (entry.kind == ClockKind::Hardware ? hardware_clock_ : kernel_clock_)
            .contains(entry);
    }
    // Advances the clock by a busy wait: the clock entries due on the way
    // fire (devices run on), and the interrupts they raise above the IRQL,
    // and below DISPATCH_LEVEL the DPCs those queue, are served meanwhile.
    void stall(std::int64_t duration);

    // Paced mode follows this clock (nanoseconds) instead of the host's
    // steady clock; a test gives one of its own, to be late at will. Set
    // it before paced mode begins.
    void set_wall_clock(std::function<std::int64_t()> clock) { wall_clock_ = std::move(clock); }

    // ---- outside input in paced mode
    // Wakes a paced-mode idle sleep from any host thread.
    void wake_from_outside();
    // Calls `ready` on the kernel's thread when the descriptor is readable.
    void watch_fd(int fd, std::function<void()> ready);
    void unwatch_fd(int fd);

    // ---- threads
    // Creates a system thread that runs `body`; it becomes ready at once.
    PKTHREAD create_thread(std::string name, KPRIORITY priority, std::function<void()> body);
    PKTHREAD current_thread() const { return current_; }
    bool in_thread() const { return current_ != idle_.get(); }
    std::vector<PKTHREAD> threads() const;

    // ---- object references
    // Registers an object with one reference; `destroy` runs when the last
    // reference goes. Objects that are not registered cannot be referenced.
    void register_object(void* object, const char* type, std::function<void(void*)> destroy);
    void reference_object(void* object);
    void dereference_object(void* object);
    // The registered type name, or null.
    const char* object_type(const void* object) const;
    int object_references(const void* object) const;

    // ---- handles (thread handles here; other object kinds register their own)
    struct HandleEntry {
        void* object = nullptr;
        std::function<void(void*)> close;
        const char* type = "";
    };
    HANDLE open_handle(HandleEntry entry);
    const HandleEntry* lookup_handle(HANDLE handle) const;
    NTSTATUS close_handle(HANDLE handle);

    // ---- kernel calls
    // Called as a driver-facing kernel call returns: serves what is now due
    // at the current IRQL, switches to a ready thread of higher priority,
    // and, with exploration on, may be a preemption point.
    // Inline, so that the common case, nothing to do, costs a few tests.
    void call_point() {
        if (!call_point_idle()) {
            call_point_work();
        }
    }
    // Whether call_point() would do nothing now: no seeded draw, nothing it
    // may serve at the current IRQL, no thread to give way to. Accesses of
    // a device that change none of this may share one call point.
    bool call_point_idle() const;
    // Serves pending interrupts above the IRQL and, below DISPATCH_LEVEL,
    // queued DPCs, until none is left.
    void serve_pending();
    bool exploring() const { return config_.schedule == Schedule::Explore; }

    // ---- interrupts and DPCs
    void request_interrupt(InterruptSource& source);
    // Drops a pending request of the source, so that a source about to go
    // away (its last interrupt routine disconnected) is never served.
    void withdraw_interrupt(InterruptSource& source);
    bool dpc_queued(const KDPC* dpc) const;
    // Queues the platform's own bookkeeping (freeing what a completed
    // request left) to run as a DPC at the next scheduling point, never
    // within the code that queued it; false when it is queued already.
    bool queue_bookkeeping(PKDPC dpc);

    // ---- IRQL and spin locks
    KIRQL irql() const { return irql_; }
    void set_irql(KIRQL irql) { irql_ = irql; }
    // `need` is the IRQL the lock must be held at: DISPATCH_LEVEL for an
    // ordinary spin lock, the synchronize IRQL for an interrupt's lock.
    void note_lock_acquired(PKSPIN_LOCK lock, KIRQL need = DISPATCH_LEVEL) {
        KTHREAD& thread = *current_;
        if (thread.held_lock_count == KTHREAD::kMaxHeldLocks) [[unlikely]] {
            too_many_locks();
        }
        thread.held_lock_irql[thread.held_lock_count] = need;
        thread.held_locks[thread.held_lock_count++] = lock;
    }
    // Locks may be released in any order; see lowest_irql_for_held_locks.
    void note_lock_released(PKSPIN_LOCK lock) {
        KTHREAD& thread = *current_;
        // Most locks go back in the order they were taken: the last one.
        if (thread.held_lock_count > 0 && thread.held_locks[thread.held_lock_count - 1] == lock)
            [[likely]] {
            --thread.held_lock_count;
            return;
        }
        release_lock_out_of_order(lock);
    }
    int held_lock_count() const { return current_->held_lock_count; }
    // The IRQL the locks still held need (PASSIVE_LEVEL when none is held).
    KIRQL lowest_irql_for_held_locks() const;
    // A mutex the running thread acquired or gave up, for the check that
    // no thread ends owning one.
    void note_mutex_owned(PRKMUTEX mutex, PKTHREAD owner);
    void note_mutex_released(PRKMUTEX mutex, PKTHREAD owner);

    // ---- pool, tokens, modules
    Pool& pool() { return pool_; }
    TokenTable& tokens() { return tokens_; }
    const char* current_module() const { return module_; }
    void set_current_module(const char* module) { module_ = module; }
    // Bug check when pool charged to the module is still allocated.
    void check_module_unload(const char* module);

    // ---- bug checks
    [[noreturn]] void bug_check(ULONG code, const std::string& rule, ULONG_PTR p1 = 0,
                                ULONG_PTR p2 = 0, ULONG_PTR p3 = 0, ULONG_PTR p4 = 0);
    // Records a bug check without throwing, for code that cannot throw (a
    // destructor): the machine stops at its next run.
    void record_bug_check(ULONG code, const std::string& rule, ULONG_PTR p1 = 0, ULONG_PTR p2 = 0);
    // The machine state printed with a bug check.
    std::string describe_state() const;
    bool crashed() const { return crash_ != nullptr; }

    // ---- seeded randomness for schedule exploration and fault injection
    std::mt19937_64& random() { return random_; }

    // ---- dispatcher internals used by the object implementations
    NTSTATUS wait(ULONG count, PVOID objects[], WAIT_TYPE type, BOOLEAN alertable,
                  const LARGE_INTEGER* timeout, PKWAIT_BLOCK blocks);
    // Satisfies the waits the object's new state allows, oldest first.
    // Inline: most objects are signalled with no thread waiting.
    void signal(DISPATCHER_HEADER* object, KPRIORITY increment) {
        if (!IsListEmpty(&object->WaitListHead)) {
            signal_waiters(object, increment);
        }
    }
    void alert(PKTHREAD thread);
    void yield();
    [[noreturn]] void terminate_current(NTSTATUS status);
    void queue_dpc(PKDPC dpc, bool at_head);
    bool remove_dpc(PKDPC dpc);
    void set_thread_priority(PKTHREAD thread, KPRIORITY priority);

    static constexpr std::int64_t kForever = INT64_MAX;

  private:
    // What call_point() does when it is not idle.
    void call_point_work();
    void signal_waiters(DISPATCHER_HEADER* object, KPRIORITY increment);
    [[noreturn]] static void no_machine();
    [[noreturn]] void too_many_locks();
    void release_lock_out_of_order(PKSPIN_LOCK lock);
    // The kernel of this host thread (constinit: read without a TLS wrapper).
    static constinit thread_local Kernel* current_kernel;
    // Why a call point may have work besides DPCs and ready threads, a bit
    // per reason, so that the common case tests one word: pending
    // interrupts, schedule exploration.
    enum Attention : std::uint32_t { kAttendInterrupts = 1, kAttendExplore = 2 };
    std::uint32_t attention_ = 0;
    void note_interrupts_changed() {
        attention_ = (attention_ & ~std::uint32_t{kAttendInterrupts}) |
                     (interrupts_.empty() ? 0u : std::uint32_t{kAttendInterrupts});
    }
    friend class ModuleScope;
    static void thread_entry(void* arg);
    static void fire_wait_timeout(ClockEntry* entry);

    enum class IdleEnds : bool { No, Yes };
    RunResult run_loop(std::int64_t limit, IdleEnds idle_ends);
    bool step();
    void fire_due(std::int64_t upto);
    // Inline: every switch that a thread makes itself asks it.
    std::int64_t next_due() const {
        std::int64_t due = kForever;
        if (!kernel_clock_.empty()) {
            due = kernel_clock_.top()->due;
        }
        if (!hardware_clock_.empty()) {
            due = std::min(due, hardware_clock_.top()->due);
        }
        return due;
    }
    void run_dpc(PKDPC dpc);
    // The pending interrupt served next, or null.
    InterruptSource* highest_interrupt() const;
    void dispatch_interrupt(InterruptSource* source);
    bool explore_draw();
    // A system thread below DISPATCH_LEVEL gives the processor to a ready
    // thread of higher priority, or (when its quantum may end) by a seeded
    // draw to one of its own.
    void give_way(bool may_end_quantum);
    // Out of line, so that a preemption saves no registers for the draw.
    [[gnu::noinline]] void end_quantum_by_draw();
    // Makes `thread` the running one, as a switch to it does.
    void enter(PKTHREAD thread);
    void switch_to(PKTHREAD thread);
    // The running thread stops running (it waits, or it is ready again).
    void suspend_current();
    // The ready thread the scheduler's next round would switch to, taken
    // from its queue, when that round would do nothing else first: nothing
    // due on the clock, no interrupt, DPC or bookkeeping waiting, no stop
    // or crash to report, inside a run. Null otherwise.
    PKTHREAD pick_ready_at_once();
    // Whether a wait that times out at `due` would end by that time-out
    // before anything else runs: a fast clock, inside a run whose limit
    // `due` does not pass, no other thread ready, no interrupt, DPC or
    // bookkeeping waiting, no stop or crash to report, and nothing on the
    // clock due until after it.
    bool times_out_undisturbed(std::int64_t due) const;
    void make_ready(PKTHREAD thread, bool to_front = false);
    PKTHREAD pick_ready();
    // Takes `chosen` from the ready queue of `priority`.
    PKTHREAD take_ready(int priority, LIST_ENTRY* chosen);
    // The seeded pick among the ready threads of the highest priority.
    [[gnu::noinline]] PKTHREAD pick_ready_explored();
    void unwait(PKTHREAD thread, NTSTATUS status, KPRIORITY increment);
    bool object_signalled(DISPATCHER_HEADER* object, PKTHREAD thread) const;
    void satisfy(DISPATCHER_HEADER* object, PKTHREAD thread);
    [[gnu::noinline]] void satisfy_mutant(KMUTANT* mutant, PKTHREAD thread);
    void idle_wait(std::int64_t limit);
    void poll_outside(int timeout_ms);
    std::int64_t wall_ns() const;
    std::int64_t paced_uptime() const;
    void catch_up_paced_clock(std::int64_t limit);
    void ensure_epoll();
    void rethrow_crash();
    BugCheck make_bug_check(ULONG code, const std::string& rule, ULONG_PTR p1 = 0,
                            ULONG_PTR p2 = 0);
    ClockHeap& heap_for(const ClockEntry& entry) {
        return entry.kind == ClockKind::Hardware ? hardware_clock_ : kernel_clock_;
    }

    Config config_;
    std::int64_t now_ = 0;
    // The latest uptime a preemption point may move the clock to: the limit
    // of the running run_*() call, and none outside one.
    std::int64_t run_limit_ = INT64_MIN;
    std::uint64_t clock_sequence_ = 0;
    ClockHeap kernel_clock_;
    ClockHeap hardware_clock_;

    KIRQL irql_ = PASSIVE_LEVEL;
    std::unique_ptr<KTHREAD> idle_;
    PKTHREAD current_ = nullptr;
    // Thread records, in creation order. A deque keeps them where they are
    // as it grows and packs them together, away from the heap's churn.
    std::deque<KTHREAD> all_threads_;
    LIST_ENTRY ready_[MAXIMUM_PRIORITY];
    std::uint32_t ready_mask_ = 0;
    std::uint64_t next_thread_id_ = 1;

    LIST_ENTRY dpc_queue_;
    LIST_ENTRY bookkeeping_queue_;
    std::vector<InterruptSource*> interrupts_;
    std::uint64_t interrupt_sequence_ = 0;

    std::vector<HandleEntry> handles_;
    struct ObjectRecord {
        int references = 0;
        bool deleting = false; // the destroy callback runs
        const char* type = "";
        std::function<void(void*)> destroy;
    };
    std::unordered_map<const void*, ObjectRecord> objects_;

    Pool pool_;
    TokenTable tokens_;
    const char* module_ = nullptr;
    std::mt19937_64 random_;

    std::exception_ptr crash_;
    bool stop_requested_ = false;

    // paced mode
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::int64_t pace_anchor_uptime_ = 0;
    std::int64_t pace_anchor_wall_ns_ = 0;
    // The uptime at which outside input was last looked at while the clock
    // caught up with the wall clock.
    std::int64_t last_outside_poll_ = 0;
    std::function<std::int64_t()> wall_clock_;
    std::unordered_map<int, std::function<void()>> watched_;
};

// Inline: every dispatch and completion routine runs in one.
inline ModuleScope::ModuleScope(Kernel& kernel, const char* module)
    : kernel_(kernel), previous_(kernel.module_) {
    kernel_.module_ = module;
}

inline ModuleScope::~ModuleScope() {
    kernel_.module_ = previous_;
}

inline bool Kernel::call_point_idle() const {
    // Nothing pending anywhere, no thread ready and no exploration: the
    // everyday case, in one test of two words and the DPC queue.
    if ((attention_ | ready_mask_) == 0 && IsListEmpty(&dpc_queue_)) [[likely]] {
        return true;
    }
    if (attention_ == 0) {
        // No interrupt to serve and no exploration: at DISPATCH_LEVEL and
        // above nothing else happens; below it, queued DPCs run (except in
        // host code) and a ready thread of higher priority takes over.
        if (irql_ >= DISPATCH_LEVEL) {
            return true;
        }
        if (!in_thread()) {
            return irql_ == PASSIVE_LEVEL || IsListEmpty(&dpc_queue_);
        }
        return IsListEmpty(&dpc_queue_) &&
               (static_cast<std::uint64_t>(ready_mask_) >> (current_->Priority + 1)) == 0;
    }
    // Host code that drives the machine from outside (a test, the boot)
    // runs in the scheduler's context at PASSIVE_LEVEL: no system thread
    // is there to interrupt, so what it made due waits for the next
    // scheduling point.
    if (crash_ || (!in_thread() && irql_ == PASSIVE_LEVEL)) {
        return true;
    }
    if (exploring()) {
        return false;
    }
    // What serve_pending() would serve, and a thread give_way() would
    // switch to.
    for (const InterruptSource* source : interrupts_) {
        if (source->irql > irql_) {
            return false;
        }
    }
    if (irql_ < DISPATCH_LEVEL && !IsListEmpty(&dpc_queue_)) {
        return false;
    }
    return !in_thread() || irql_ >= DISPATCH_LEVEL ||
           (static_cast<std::uint64_t>(ready_mask_) >> (current_->Priority + 1)) == 0;
}

} // namespace orva::kernel
