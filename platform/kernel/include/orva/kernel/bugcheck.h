// A bug check stops the machine. The kernel throws BugCheck out of the run
// call (or out of the faulting call when no machine is running), carrying the
// stop code, its parameters, the rule that was broken and the machine state,
// so that a test fails with a sentence instead of a crash.
#pragma once

#include "ntbase.h"

#include <array>
#include <stdexcept>
#include <string>

namespace orva::kernel {

// Stop codes with the numbers Windows gives them.
enum BugCheckCode : ULONG {
    IRQL_NOT_LESS_OR_EQUAL = 0x0000000A,
    MAXIMUM_WAIT_OBJECTS_EXCEEDED = 0x0000000C,
    SPIN_LOCK_ALREADY_OWNED = 0x0000000F,
    SPIN_LOCK_NOT_OWNED = 0x00000010,
    THREAD_NOT_MUTEX_OWNER = 0x00000011,
    TRAP_CAUSE_UNKNOWN = 0x00000012,
    NO_MORE_IRP_STACK_LOCATIONS = 0x00000035,
    IRQL_NOT_GREATER_OR_EQUAL = 0x00000009,
    INVALID_AFFINITY_SET = 0x00000003,
    DRIVER_IRQL_NOT_LESS_OR_EQUAL = 0x000000D1,
    BAD_POOL_CALLER = 0x000000C2,
    DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS = 0x000000CE,
    DRIVER_VERIFIER_DETECTED_VIOLATION = 0x000000C4,
    MULTIPLE_IRP_COMPLETE_REQUESTS = 0x00000044,
    INVALID_DATA_ACCESS_TRAP = 0x00000004,
    SYSTEM_THREAD_EXCEPTION_NOT_HANDLED = 0x0000007E,
    KMODE_EXCEPTION_NOT_HANDLED = 0x0000001E,
    THREAD_TERMINATE_HELD_MUTEX = 0x0000004B,
    TIMER_OR_DPC_INVALID = 0x000000C7,
    MANUALLY_INITIATED_CRASH = 0x000000E2,
    // Raised by the HAL: a driver touched device memory outside its
    // mappings, a bus master reached memory that is no live common buffer,
    // or a level-sensitive line kept interrupting.
    PAGE_FAULT_IN_NONPAGED_AREA = 0x00000050,
    DRIVER_VERIFIER_DMA_VIOLATION = 0x000000E6,
    HARDWARE_INTERRUPT_STORM = 0x000000F2,
};

const char* bug_check_name(ULONG code);

class BugCheck : public std::runtime_error {
  public:
    BugCheck(ULONG code, std::array<ULONG_PTR, 4> parameters, std::string rule, std::string state);

    ULONG code() const { return code_; }
    const std::array<ULONG_PTR, 4>& parameters() const { return parameters_; }
    // The sentence naming the broken rule.
    const std::string& rule() const { return rule_; }
    const std::string& state() const { return state_; }

  private:
    ULONG code_;
    std::array<ULONG_PTR, 4> parameters_;
    std::string rule_;
    std::string state_;
};

} // namespace orva::kernel
