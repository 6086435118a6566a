// The driver-facing kernel calls. Each checks its contract first (a broken
// rule is a bug check naming the rule) and then asks the kernel.
#include "orva/kernel/kernel.h"

#include <fmt/format.h>

#include <algorithm>

using orva::kernel::Kernel;
namespace ok = orva::kernel;

namespace {

inline Kernel& K() {
    return Kernel::current();
}

// Shared by events, semaphores, mutexes and timers, which differ only in type and starting state.
// The wait list is reset to empty, so no thread may be waiting on the object when it is
// initialised again.
void init_header(DISPATCHER_HEADER* header, UCHAR type, LONG state) {
    header->Type = type;
    header->Absolute = 0;
    header->Size = 0;
    header->Inserted = 0;
    header->SignalState = state;
    InitializeListHead(&header->WaitListHead);
}

// Kept out of line so that the message string is built only once the rule is already broken. The
// parameters are the current IRQL and then the highest one allowed.
[[noreturn, gnu::cold, gnu::noinline]] void called_above(Kernel& kernel, KIRQL limit,
                                                         const char* call) {
    kernel.bug_check(ok::IRQL_NOT_LESS_OR_EQUAL,
                     std::string(call) + " was called above the IRQL it allows", kernel.irql(),
                     limit);
}

// Inline, with the bug check out of the way: most calls check this first.
inline void require_irql_at_most(Kernel& kernel, KIRQL limit, const char* call) {
    if (kernel.irql() > limit) [[unlikely]] {
        called_above(kernel, limit, call);
    }
}

inline void require_irql_at_most(KIRQL limit, const char* call) {
    require_irql_at_most(K(), limit, call);
}

void timer_fired(ok::ClockEntry* entry);
// Declared early because timer_fired queues its DPC before insert_dpc is defined.
BOOLEAN insert_dpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);

// What the call made due happens as it returns.
template <typename T> T returning(T value) {
    K().call_point();
    return value;
}
// The value is a copy taken before the call point, so a thread or DPC that runs there and changes
// the object does not change what the caller is told. Results must therefore be computed before
// they are passed in.
template <typename T> T returning(Kernel& kernel, T value) {
    kernel.call_point();
    return value;
}

} // namespace

// ------------------------------------------------------------------ IRQL

KIRQL KeGetCurrentIrql() {
    return K().irql();
}

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    Kernel& kernel = K();
    if (NewIrql < kernel.irql()) {
        kernel.bug_check(ok::IRQL_NOT_GREATER_OR_EQUAL, "KeRaiseIrql was asked to lower the IRQL",
                         kernel.irql(), NewIrql);
    }
    // The call point comes before the raise, while the old IRQL still lets due work run; after it,
    // that work could be held off until the level drops again.
    kernel.call_point();
    *OldIrql = kernel.irql();
    kernel.set_irql(NewIrql);
}

void KeLowerIrql(KIRQL NewIrql) {
    Kernel& kernel = K();
    if (NewIrql > kernel.irql()) {
        kernel.bug_check(ok::IRQL_NOT_LESS_OR_EQUAL, "KeLowerIrql was asked to raise the IRQL",
                         kernel.irql(), NewIrql);
    }
    // The reverse order of KeRaiseIrql: the level drops first, so that work it was holding off can
    // run at the call point, before the caller goes on.
    kernel.set_irql(NewIrql);
    kernel.call_point();
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    // From above DISPATCH_LEVEL this would be a lowering, which KeRaiseIrql answers with a bug
    // check.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ------------------------------------------------------------------ events

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    init_header(&Event->Header,
                Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
                State ? 1 : 0);
}

// With Wait = TRUE the caller goes on to a wait at once, so a thread it
// readies runs at that wait; otherwise at once, when it has the higher
// priority.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    Kernel& kernel = K();
    require_irql_at_most(kernel, DISPATCH_LEVEL, "KeSetEvent");
    LONG previous = Event->Header.SignalState;
    // The state is set before signal(), which is given only the header and must find the new state
    // there. The old state was read first, so a nonzero result means the event was already set.
    Event->Header.SignalState = 1;
    kernel.signal(&Event->Header, Increment);
    return Wait ? previous : returning(kernel, previous);
}

void KeClearEvent(PRKEVENT Event) {
    // Clearing cannot satisfy a wait, so there is nothing to signal and no call point.
    // KeResetEvent does the same but also checks the IRQL and returns the old state.
    Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event) {
    require_irql_at_most(DISPATCH_LEVEL, "KeResetEvent");
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) {
    return Event->Header.SignalState;
}

// ------------------------------------------------------------------ semaphores

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    init_header(&Semaphore->Header, SemaphoreObject, Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                        BOOLEAN Wait) {
    Kernel& kernel = K();
    require_irql_at_most(kernel, DISPATCH_LEVEL, "KeReleaseSemaphore");
    const LONG previous = Semaphore->Header.SignalState;
    // The limit is compared by subtraction because previous + Adjustment could overflow. With a
    // limit of 10 and a count of 8, releasing 3 fails, since 8 is above 7; releasing 2 passes,
    // since 8 is not above 8, and fills the semaphore.
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
        // Windows raises an exception here; nothing in the machine handles
        // it, so it stops the machine as an unhandled one does.
        kernel.bug_check(
            kernel.in_thread() && kernel.irql() < DISPATCH_LEVEL
                ? ok::SYSTEM_THREAD_EXCEPTION_NOT_HANDLED
                : ok::KMODE_EXCEPTION_NOT_HANDLED,
            fmt::format("KeReleaseSemaphore raised STATUS_SEMAPHORE_LIMIT_EXCEEDED: the semaphore "
                        "(count {}, limit {}) was released by {}",
                        previous, Semaphore->Limit, Adjustment),
            static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_SEMAPHORE_LIMIT_EXCEEDED)),
            reinterpret_cast<ULONG_PTR>(Semaphore));
    }
    Semaphore->Header.SignalState = previous + Adjustment;
    kernel.signal(&Semaphore->Header, Increment);
    return Wait ? previous : returning(kernel, previous);
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    return Semaphore->Header.SignalState;
}

// ------------------------------------------------------------------ mutexes

void KeInitializeMutex(PRKMUTEX Mutex, ULONG /*Level*/) {
    // A state of 1 means free. Each nested acquisition by the owner takes it lower, and
    // KeReleaseMutex counts it back up.
    init_header(&Mutex->Header, MutantObject, 1);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    Kernel& kernel = K();
    // A free mutex has a null owner, which would match a null current thread; the test of the
    // state catches a release of a free mutex in that case too.
    if (Mutex->OwnerThread != kernel.current_thread() || Mutex->Header.SignalState > 0) {
        kernel.bug_check(ok::THREAD_NOT_MUTEX_OWNER,
                         "a mutex was released by a thread that does not own it",
                         reinterpret_cast<ULONG_PTR>(Mutex));
    }
    const LONG previous = Mutex->Header.SignalState;
    // Only the release that brings the state back to 1 gives the mutex up. From -1, held twice,
    // the first release gives 0 and the thread stays the owner; the second gives 1, and the mutex
    // passes on.
    if (++Mutex->Header.SignalState == 1) {
        // Noted while OwnerThread still names the thread. The owner is cleared before signal(), so
        // that a waiter who gets the mutex there does not have its ownership wiped afterwards.
        kernel.note_mutex_released(Mutex, Mutex->OwnerThread);
        Mutex->OwnerThread = nullptr;
        kernel.signal(&Mutex->Header, 1);
    }
    return Wait ? previous : returning(kernel, previous);
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    return Mutex->Header.SignalState;
}

// ------------------------------------------------------------------ waits

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
    Kernel& kernel = K();
    PVOID objects[1] = {Object};
    // A single wait is a WaitAny over an array of one, so both wait calls share one path in the
    // kernel. The call point follows once the wait has ended.
    return returning(kernel, kernel.wait(1, objects, WaitAny, Alertable, Timeout, nullptr));
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    return returning(K().wait(Count, Object, WaitType, Alertable, Timeout, WaitBlockArray));
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    Kernel& kernel = K();
    if (Interval == nullptr) {
        kernel.bug_check(ok::INVALID_DATA_ACCESS_TRAP,
                         "KeDelayExecutionThread was given no interval");
    }
    if (Interval->QuadPart == 0) {
        // A zero delay gives the processor to other ready threads.
        require_irql_at_most(APC_LEVEL, "KeDelayExecutionThread");
        kernel.yield();
        return STATUS_SUCCESS;
    }
    // With no objects to wait for, the timeout is the normal end of the wait.
    NTSTATUS status = kernel.wait(0, nullptr, WaitAny, Alertable, Interval, nullptr);
    // Running out of time is what the caller asked for, so it is reported as success. Any other
    // status, such as one from an alertable wait cut short, is passed on.
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

void KeStallExecutionProcessor(ULONG MicroSeconds) {
    // Widened to 64 bits before the multiplication, so a large count of microseconds does not
    // wrap.
    K().stall(static_cast<std::int64_t>(MicroSeconds) * ok::kUnitsPerMicrosecond);
    K().call_point();
}

// ------------------------------------------------------------------ threads

POBJECT_TYPE PsThreadType = reinterpret_cast<POBJECT_TYPE>(&PsThreadType);

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    Kernel& kernel = K();
    require_irql_at_most(PASSIVE_LEVEL, "PsCreateSystemThread");
    if (StartRoutine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PKTHREAD thread = kernel.create_thread(
        "system thread", 8, [StartRoutine, StartContext] { StartRoutine(StartContext); });
    // The handle holds a reference of its own, taken before the handle exists; the callback stored
    // with it gives that reference back. A caller that passes no ThreadHandle gets neither. The
    // text "Thread" is what ObReferenceObjectByHandle compares with.
    if (ThreadHandle != nullptr) {
        kernel.reference_object(thread);
        *ThreadHandle = kernel.open_handle(
            {thread, [&kernel](void* object) { kernel.dereference_object(object); }, "Thread"});
    }
    if (ClientId != nullptr) {
        // Identifiers are multiples of 4, as on Windows, where process 4 is the System process. A
        // thread with id 3 is reported as 12.
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(thread->id * 4);
    }
    // The new thread may run at this call point, before the creator goes on, so the handle and the
    // identifiers are written first.
    return returning(STATUS_SUCCESS);
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    // Control does not come back from here, so there is no status to return.
    K().terminate_current(ExitStatus);
}

PKTHREAD KeGetCurrentThread() {
    return K().current_thread();
}

PETHREAD PsGetCurrentThread() {
    return K().current_thread();
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    Kernel& kernel = K();
    if (Priority < 0 || Priority >= MAXIMUM_PRIORITY) {
        kernel.bug_check(ok::INVALID_AFFINITY_SET, "a thread priority outside 0 to 31 was set",
                         static_cast<ULONG_PTR>(Priority));
    }
    // Read before the change, since the caller is given the old priority, often to restore it
    // later. The call point after the change lets a thread that now ranks higher take the
    // processor.
    KPRIORITY previous = Thread->Priority;
    kernel.set_thread_priority(Thread, Priority);
    return returning(previous);
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
    return Thread->Priority;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE, PVOID* Object, PVOID) {
    Kernel& kernel = K();
    const Kernel::HandleEntry* entry = kernel.lookup_handle(Handle);
    if (entry == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // PsThreadType holds its own address: a unique value to compare with, not a structure to read.
    // Only this type is checked; with another ObjectType, null included, a handle of any type
    // passes.
    if (ObjectType == PsThreadType && std::string_view(entry->type) != "Thread") {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // A handle can be in the table while the kernel knows no type for its object; it is then
    // refused before a reference is taken.
    if (kernel.object_type(entry->object) == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // The caller owns this reference and must give it back with ObDereferenceObject; closing the
    // handle does not do that.
    kernel.reference_object(entry->object);
    *Object = entry->object;
    return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID Object) {
    K().reference_object(Object);
}

void ObDereferenceObject(PVOID Object) {
    K().dereference_object(Object);
}

NTSTATUS ZwClose(HANDLE Handle) {
    return K().close_handle(Handle);
}

// ------------------------------------------------------------------ timers

namespace {

void timer_fired(ok::ClockEntry* entry) {
    // The clock knows only the entry embedded in the timer, so the timer is found by stepping back
    // from the entry's address.
    KTIMER* timer = CONTAINING_RECORD(entry, KTIMER, Entry);
    Kernel& kernel = K();
    timer->Header.Inserted = FALSE;
    timer->Header.SignalState = 1;
    kernel.signal(&timer->Header, 0);
    if (timer->Period > 0) {
        // The next expiry counts from the due time and not from the present, so a late firing does
        // not shift the ones after it. A 10 ms timer due at 1000 ms is next due at 1010 ms, even
        // if it fired at 1003 ms.
        const std::int64_t next =
            entry->due + static_cast<std::int64_t>(timer->Period) * ok::kUnitsPerMillisecond;
        timer->DueTime.QuadPart = static_cast<ULONGLONG>(next);
        timer->Header.Inserted = TRUE;
        kernel.arm(*entry, next);
    }
    // The DPC gets the system time in two halves, low part first. If it is still queued from an
    // earlier expiry, insert_dpc refuses it and the result is ignored, so several expiries can end
    // in one run of the DPC.
    if (timer->Dpc != nullptr) {
        LARGE_INTEGER now;
        now.QuadPart = kernel.system_time();
        // Queued by the clock interrupt: it runs when that ends.
        insert_dpc(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now.u.LowPart)),
                   reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now.u.HighPart)));
    }
}

} // namespace

void KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    Kernel& kernel = K();
    // The entry is overwritten below, so a timer the clock still holds has to be caught before
    // that.
    if (kernel.armed(Timer->Entry)) {
        kernel.bug_check(ok::TIMER_OR_DPC_INVALID, "a timer was initialised while it was set",
                         reinterpret_cast<ULONG_PTR>(Timer));
    }
    init_header(&Timer->Header,
                Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject,
                0);
    Timer->DueTime.QuadPart = 0;
    Timer->Entry = ok::ClockEntry{};
    Timer->Entry.heap_index = UINT32_MAX;
    // This pointer doubles as the mark of an initialised timer: KeSetTimerEx refuses an entry
    // without it.
    Timer->Entry.fire = &timer_fired;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    Kernel& kernel = K();
    require_irql_at_most(DISPATCH_LEVEL, "KeSetTimerEx");
    if (Timer->Entry.fire != &timer_fired) {
        kernel.bug_check(ok::TIMER_OR_DPC_INVALID, "a timer was set before it was initialised",
                         reinterpret_cast<ULONG_PTR>(Timer));
    }
    if (Period < 0) {
        kernel.bug_check(ok::TIMER_OR_DPC_INVALID, "a timer was set with a negative period",
                         static_cast<ULONG_PTR>(Period));
    }
    // Setting a timer that is already set replaces its old due time, and the caller is told that
    // it was still pending.
    const BOOLEAN was_set = kernel.disarm(Timer->Entry) ? TRUE : FALSE;
    // A negative DueTime is relative and a positive one is an absolute system time; both become
    // uptime. At uptime 5000, a DueTime of -300 gives 5300. With a boot time of 100000, a DueTime
    // of 104000 gives 4000.
    std::int64_t due = DueTime.QuadPart < 0 ? kernel.uptime() - DueTime.QuadPart
                                            : DueTime.QuadPart - kernel.config().boot_time;
    // A time already past becomes now: the 4000 above is raised to 5000.
    due = std::max(due, kernel.uptime());
    Timer->Header.SignalState = 0;
    Timer->Header.Inserted = TRUE;
    Timer->Header.Absolute = DueTime.QuadPart >= 0;
    Timer->Dpc = Dpc;
    // Zero makes the timer fire once; timer_fired arms it again only for a period above zero.
    Timer->Period = Period;
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    kernel.arm(Timer->Entry, due);
    return returning(was_set);
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    Kernel& kernel = K();
    require_irql_at_most(DISPATCH_LEVEL, "KeCancelTimer");
    Timer->Header.Inserted = FALSE;
    // Cancelling stops later periods too, as only a firing arms the next one. The signal state is
    // left alone, and a DPC the timer has already queued stays queued; KeRemoveQueueDpc takes that
    // one out.
    return returning<BOOLEAN>(kernel.disarm(Timer->Entry) ? TRUE : FALSE);
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}

// ------------------------------------------------------------------ DPCs

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Kernel& kernel = K();
    // The kernel is asked instead of the object's own fields, which in fresh memory could hold
    // anything.
    if (kernel.dpc_queued(Dpc)) {
        kernel.bug_check(ok::TIMER_OR_DPC_INVALID,
                         "a DPC object was initialised while it was queued",
                         reinterpret_cast<ULONG_PTR>(Dpc));
    }
    // insert_dpc takes this value, together with a routine that is not null, as proof that the DPC
    // was initialised.
    Dpc->Type = 0x13;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
    Dpc->OwnerModule = kernel.current_module();
}

namespace {

// Queues without a call point, so timer_fired can use it inside the clock interrupt;
// KeInsertQueueDpc adds the call point for drivers.
BOOLEAN insert_dpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    Kernel& kernel = K();
    if (Dpc->Type != 0x13 || Dpc->DeferredRoutine == nullptr) {
        kernel.bug_check(ok::TIMER_OR_DPC_INVALID, "a DPC was queued before it was initialised",
                         reinterpret_cast<ULONG_PTR>(Dpc));
    }
    // A DPC that is already queued is left as it is: the arguments of the first call stand, and
    // those of this one are dropped.
    if (Dpc->DpcData != nullptr) {
        return FALSE;
    }
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    // Importance is read as the DPC is queued, and every value other than HighImportance is
    // treated alike here.
    kernel.queue_dpc(Dpc, Dpc->Importance == HighImportance);
    return TRUE;
}

} // namespace

// Below DISPATCH_LEVEL the DPC runs before the call returns.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    return returning(insert_dpc(Dpc, SystemArgument1, SystemArgument2));
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    return K().remove_dpc(Dpc) ? TRUE : FALSE;
}

void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
    Dpc->Importance = static_cast<UCHAR>(Importance);
}

// ------------------------------------------------------------------ spin locks

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
}

namespace {

void acquire_at_dpc_level(Kernel& kernel, PKSPIN_LOCK SpinLock) {
    if (kernel.irql() < DISPATCH_LEVEL) {
        kernel.bug_check(ok::IRQL_NOT_GREATER_OR_EQUAL,
                         "KeAcquireSpinLockAtDpcLevel was called below DISPATCH_LEVEL",
                         kernel.irql());
    }
    if (*SpinLock != 0) {
        // One processor: a held lock can never be released while we spin.
        kernel.bug_check(ok::SPIN_LOCK_ALREADY_OWNED,
                         "a spin lock was acquired that is already held",
                         reinterpret_cast<ULONG_PTR>(SpinLock));
    }
    *SpinLock = 1;
    // Keeps the kernel's record of held locks, which KeReleaseSpinLock consults before it lowers
    // the IRQL.
    kernel.note_lock_acquired(SpinLock);
}

void release_from_dpc_level(Kernel& kernel, PKSPIN_LOCK SpinLock) {
    if (*SpinLock == 0) {
        kernel.bug_check(ok::SPIN_LOCK_NOT_OWNED, "a spin lock was released that is not held",
                         reinterpret_cast<ULONG_PTR>(SpinLock));
    }
    kernel.note_lock_released(SpinLock);
    *SpinLock = 0;
}

} // namespace

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    acquire_at_dpc_level(K(), SpinLock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    release_from_dpc_level(K(), SpinLock);
}

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    Kernel& kernel = K();
    if (kernel.irql() > DISPATCH_LEVEL) {
        kernel.bug_check(ok::IRQL_NOT_LESS_OR_EQUAL,
                         "KeAcquireSpinLock was called above DISPATCH_LEVEL", kernel.irql());
    }
    // Due work runs here, while the lock is still free and the IRQL not yet raised. The old IRQL
    // is read afterwards, just before the raise.
    kernel.call_point();
    *OldIrql = kernel.irql();
    // The raise has to come first, because acquire_at_dpc_level bug checks below DISPATCH_LEVEL.
    kernel.set_irql(DISPATCH_LEVEL);
    acquire_at_dpc_level(kernel, SpinLock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    KIRQL old;
    KeAcquireSpinLock(SpinLock, &old);
    return old;
}

// Locks may be released in another order than they were taken, as long as
// each release restores an IRQL that the locks still held allow.
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    Kernel& kernel = K();
    // Released before the checks below, so that the count of held locks covers only the others.
    release_from_dpc_level(kernel, SpinLock);
    if (NewIrql > DISPATCH_LEVEL) {
        kernel.bug_check(ok::IRQL_NOT_LESS_OR_EQUAL,
                         "KeReleaseSpinLock was given an IRQL above DISPATCH_LEVEL", NewIrql);
    }
    // Take lock A at PASSIVE_LEVEL, then B at DISPATCH_LEVEL. Releasing A first with its own old
    // IRQL would drop to PASSIVE_LEVEL under B. Releasing A with DISPATCH_LEVEL and then B with
    // PASSIVE_LEVEL is in order.
    if (kernel.held_lock_count() != 0 && NewIrql < kernel.lowest_irql_for_held_locks()) {
        kernel.bug_check(ok::IRQL_NOT_GREATER_OR_EQUAL,
                         "a spin lock was released to an IRQL below what the spin locks still "
                         "held need (released out of order with the other lock's old IRQL)",
                         NewIrql, kernel.lowest_irql_for_held_locks(),
                         reinterpret_cast<ULONG_PTR>(SpinLock));
    }
    kernel.set_irql(NewIrql);
    kernel.call_point();
}

// ------------------------------------------------------------------ interlocked lists
// Callable at any IRQL: the lock is taken without raising the IRQL, as the
// real calls do with interrupts disabled.

namespace {

// Holds a list's lock for one scope. It is not noted as a held lock, so it plays no part in the
// IRQL check of KeReleaseSpinLock. A lock found held is a bug check, since spinning on one
// processor would never end.
class ListLock {
  public:
    explicit ListLock(PKSPIN_LOCK lock) : lock_(lock) {
        if (*lock_ != 0) {
            K().bug_check(ok::SPIN_LOCK_ALREADY_OWNED,
                          "an interlocked list call found its spin lock held",
                          reinterpret_cast<ULONG_PTR>(lock_));
        }
        *lock_ = 1;
    }
    ~ListLock() { *lock_ = 0; }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

  private:
    PKSPIN_LOCK lock_;
};

} // namespace

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
    PLIST_ENTRY first;
    {
        // The inner scope frees the lock before the call point. Otherwise code that runs there and
        // uses the same list would find the lock held and stop the machine.
        ListLock guard(Lock);
        // Read before the insertion, which would make the list non-empty: null tells the caller
        // that the list was empty.
        first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
        InsertHeadList(ListHead, ListEntry);
    }
    return returning(first);
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
    PLIST_ENTRY last;
    {
        ListLock guard(Lock);
        // Blink of the head is the old tail, so the caller gets the entry that came before its
        // own, or null for the first.
        last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
        InsertTailList(ListHead, ListEntry);
    }
    return returning(last);
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    PLIST_ENTRY entry;
    {
        ListLock guard(Lock);
        // The emptiness test is needed because removing from an empty circular list would hand
        // back the head itself as an entry.
        entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    }
    return returning(entry);
}

PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead,
                                              PSINGLE_LIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    ListLock guard(Lock);
    // The old first entry, null when the list was empty. Push and pop have no call point, so the
    // lock can stay held until they return.
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    PushEntryList(ListHead, ListEntry);
    return first;
}

PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    ListLock guard(Lock);
    // An empty list gives null, which ExAllocateFromNPagedLookasideList counts as a miss.
    return PopEntryList(ListHead);
}

// ------------------------------------------------------------------ time

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    Kernel& kernel = K();
    // The clock is read after the call point, so time that passes there is part of the answer.
    kernel.call_point();
    CurrentTime->QuadPart = kernel.system_time();
}

void KeQueryTickCount(PLARGE_INTEGER TickCount) {
    Kernel& kernel = K();
    kernel.call_point();
    // Integer division drops a tick that has only begun: an uptime of two and a half increments
    // reads as 2.
    TickCount->QuadPart = kernel.uptime() / ok::kTimeIncrement;
}

ULONG KeQueryTimeIncrement() {
    return ok::kTimeIncrement;
}

ULONGLONG KeQueryInterruptTime() {
    // Counts from the start of the machine, so the configured boot time plays no part, unlike in
    // an absolute timer DueTime.
    return static_cast<ULONGLONG>(K().uptime());
}

// ------------------------------------------------------------------ pointer tokens

ULONG KeIssuePointerToken(PVOID Pointer) { return K().tokens().issue(Pointer); }

PVOID KeLookupPointerToken(ULONG Token) { return K().tokens().lookup(Token); }

BOOLEAN KeReleasePointerToken(ULONG Token) { return K().tokens().release(Token) ? TRUE : FALSE; }

// ------------------------------------------------------------------ bug checks

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR Parameter1, ULONG_PTR Parameter2,
                  ULONG_PTR Parameter3, ULONG_PTR Parameter4) {
    // The rule text sets a stop the driver asked for apart from one raised by a broken rule; the
    // code and parameters go through unchanged.
    K().bug_check(BugCheckCode, "the driver called KeBugCheckEx", Parameter1, Parameter2,
                  Parameter3, Parameter4);
}

void KeBugCheck(ULONG BugCheckCode) {
    KeBugCheckEx(BugCheckCode, 0, 0, 0, 0);
}
