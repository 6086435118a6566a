/* The kernel services the driver is written against: the dispatcher and
   memory calls, the I/O manager, the registry, the event log and
   plug-and-play. */
#pragma once

#include "nteventlog.h"
#include "ntio.h"
#include "ntkern.h"
#include "ntregistry.h"

namespace isdnorva {

/* Holds a spin lock from its construction to the end of the enclosing
   block, so that every return gives it back at the IRQL it was taken from.
   Work that must run without the lock (completing a request, a bug check)
   goes after the block. */
class SpinLockGuard {
  public:
    explicit SpinLockGuard(PKSPIN_LOCK lock) : lock_(lock) { KeAcquireSpinLock(lock_, &old_irql_); }
    ~SpinLockGuard() { KeReleaseSpinLock(lock_, old_irql_); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

  private:
    PKSPIN_LOCK lock_;
    KIRQL old_irql_;
};

} // namespace isdnorva
