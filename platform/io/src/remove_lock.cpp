// Remove locks: a count of the operations running on a device, which the
// driver's IRP_MN_REMOVE_DEVICE handler lets drain before it deletes the
// device.
//
// The count starts at one, a bias that IoReleaseRemoveLockAndWait takes
// away, so it only reaches zero once the device is being removed and the last
// holder has let go; then the lock's event wakes the waiting remove handler.
// Releasing a lock that is not held, acquiring one that was never
// initialised, or waiting at raised IRQL is a bug check.
#include "orva/io/io_manager.h"

#include <fmt/format.h>

namespace ok = orva::kernel;

namespace {

constexpr ULONG kInitialisedMark = 0x4B4C4D52; // "RMLK"

ok::Kernel& Ke() {
    return orva::io::IoManager::current().kernel();
}

void require_initialised(PIO_REMOVE_LOCK Lock, const char* service) {
    if (Lock == nullptr || Lock->Signature != kInitialisedMark) {
        Ke().bug_check(
            ok::DRIVER_VERIFIER_DETECTED_VIOLATION,
            fmt::format("{} was called for a remove lock that was never initialised", service),
            reinterpret_cast<ULONG_PTR>(Lock));
    }
}

void release(PIO_REMOVE_LOCK Lock, const char* service) {
    const LONG count = InterlockedDecrement(&Lock->IoCount);
    if (count < 0 || (count == 0 && !Lock->Removed)) {
        Ke().bug_check(
            ok::DRIVER_VERIFIER_DETECTED_VIOLATION,
            fmt::format("{} released a remove lock more often than it was acquired", service),
            reinterpret_cast<ULONG_PTR>(Lock), static_cast<ULONG_PTR>(count));
    }
    if (count == 0) {
        KeSetEvent(&Lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

} // namespace

void IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                            ULONG HighWatermark) {
    Lock->Signature = kInitialisedMark;
    Lock->Removed = FALSE;
    Lock->IoCount = 1;
    Lock->Tag = AllocateTag;
    Lock->MaxLockedMinutes = MaxLockedMinutes;
    Lock->HighWatermark = HighWatermark;
    KeInitializeEvent(&Lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID) {
    require_initialised(RemoveLock, "IoAcquireRemoveLock");
    const LONG count = InterlockedIncrement(&RemoveLock->IoCount);
    if (RemoveLock->HighWatermark != 0 &&
        static_cast<ULONG>(count) > RemoveLock->HighWatermark + 1) {
        Ke().bug_check(ok::DRIVER_VERIFIER_DETECTED_VIOLATION,
                       fmt::format("a remove lock is held {} times, more than its high watermark "
                                   "of {}",
                                   count - 1, RemoveLock->HighWatermark),
                       reinterpret_cast<ULONG_PTR>(RemoveLock));
    }
    if (RemoveLock->Removed) {
        release(RemoveLock, "IoAcquireRemoveLock");
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

void IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID) {
    require_initialised(RemoveLock, "IoReleaseRemoveLock");
    release(RemoveLock, "IoReleaseRemoveLock");
}

void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID) {
    require_initialised(RemoveLock, "IoReleaseRemoveLockAndWait");
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Ke().bug_check(ok::IRQL_NOT_LESS_OR_EQUAL,
                       "IoReleaseRemoveLockAndWait was called above PASSIVE_LEVEL",
                       KeGetCurrentIrql());
    }
    if (RemoveLock->Removed) {
        Ke().bug_check(ok::DRIVER_VERIFIER_DETECTED_VIOLATION,
                       "IoReleaseRemoveLockAndWait was called twice for one remove lock",
                       reinterpret_cast<ULONG_PTR>(RemoveLock));
    }
    RemoveLock->Removed = TRUE;
    // The caller's own acquisition, then the bias.
    release(RemoveLock, "IoReleaseRemoveLockAndWait");
    if (InterlockedDecrement(&RemoveLock->IoCount) > 0) {
        KeWaitForSingleObject(&RemoveLock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
    }
}
