/*
 * Maps bug check codes to their names and builds the exception that describes a stopped machine.
 * The constructor looks the name up while it formats the message, so a code without an entry in
 * the switch still gives a complete message. The code, the parameters, the rule and the state are
 * also kept as members beside that text.
 */
#include "orva/kernel/bugcheck.h"

#include <fmt/format.h>

namespace orva::kernel {

const char* bug_check_name(ULONG code) {
    switch (code) {
// The # operator turns the argument into text as it is spelled, so a name cannot drift from its
// constant.
#define ORVA_NAME(name)                                                                            \
    case name:                                                                                     \
        return #name;
        ORVA_NAME(IRQL_NOT_LESS_OR_EQUAL)
        ORVA_NAME(MAXIMUM_WAIT_OBJECTS_EXCEEDED)
        ORVA_NAME(SPIN_LOCK_ALREADY_OWNED)
        ORVA_NAME(SPIN_LOCK_NOT_OWNED)
        ORVA_NAME(THREAD_NOT_MUTEX_OWNER)
        ORVA_NAME(TRAP_CAUSE_UNKNOWN)
        ORVA_NAME(NO_MORE_IRP_STACK_LOCATIONS)
        ORVA_NAME(IRQL_NOT_GREATER_OR_EQUAL)
        ORVA_NAME(INVALID_AFFINITY_SET)
        ORVA_NAME(DRIVER_IRQL_NOT_LESS_OR_EQUAL)
        ORVA_NAME(BAD_POOL_CALLER)
        ORVA_NAME(DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS)
        ORVA_NAME(DRIVER_VERIFIER_DETECTED_VIOLATION)
        ORVA_NAME(MULTIPLE_IRP_COMPLETE_REQUESTS)
        ORVA_NAME(INVALID_DATA_ACCESS_TRAP)
        ORVA_NAME(SYSTEM_THREAD_EXCEPTION_NOT_HANDLED)
        ORVA_NAME(KMODE_EXCEPTION_NOT_HANDLED)
        ORVA_NAME(THREAD_TERMINATE_HELD_MUTEX)
        ORVA_NAME(TIMER_OR_DPC_INVALID)
        ORVA_NAME(MANUALLY_INITIATED_CRASH)
        ORVA_NAME(PAGE_FAULT_IN_NONPAGED_AREA)
        ORVA_NAME(DRIVER_VERIFIER_DMA_VIOLATION)
        ORVA_NAME(HARDWARE_INTERRUPT_STORM)
#undef ORVA_NAME
    default:
        return "UNKNOWN_BUG_CHECK";
    }
}

// The base class is initialised before the members, so `rule` and `state` are formatted into the
// message before they are moved from. Code 0xA prints as 0x0000000A, a parameter of 2 as 0x2.
BugCheck::BugCheck(ULONG code, std::array<ULONG_PTR, 4> parameters, std::string rule,
                   std::string state)
    : std::runtime_error(fmt::format("*** STOP 0x{:08X} ({:#x}, {:#x}, {:#x}, {:#x}) {}: {}\n{}",
                                     code, parameters[0], parameters[1], parameters[2],
                                     parameters[3], bug_check_name(code), rule, state)),
      code_(code), parameters_(parameters), rule_(std::move(rule)), state_(std::move(state)) {}

} // namespace orva::kernel
