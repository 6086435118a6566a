/* The self test of the internal boards, run by start between the
   connection of the test interrupt routine and that of the family's own.

   SelfTest prepares the chip (the HFC families' memory window), checks
   that its registers answer (TestChip) and that its interrupts reach the
   driver (TestIrq). A failure disconnects the test interrupt, writes
   "ACT" and an event-log entry, and fails the start with
   STATUS_ADAPTER_HARDWARE_ERROR.

   The interrupt test waits on the card's synchronisation event, which
   the test's deferred call sets and which the driver frame also uses for
   its lower-driver completions. A signal on it therefore proves nothing
   by itself: a phase waits until its own result bit is set or its time
   is up, whatever else wakes it. While the test runs, the adapter's
   deferred call is bound to DpcForISRAtInit; the test binds it back to
   the hand-off routine of layer 1 before it returns. */
#include "selftest.h"
#include "bringup.h"

#include "l1core.h"
#include "orva/eventlog_messages.h"
#include "orva/registry_names.h"
#include "regutil.h"
#include "siemens.h"
#include "util.h"

#include <cstdio>

namespace isdnorva {

namespace names = orva::registry_names;

namespace {

enum : u32 {
    ATTEMPTS = 3,
    UNITS_PER_MS = 10000, /* system time counts 100 ns */
    POTS_STATUS = 5,
    POTS_HOOK_PENDING = 0x80, /* clear: a hook change waits */
    POTS_DTMF_PENDING = 0x40, /* clear: a digit waits */
    POTS_ON_HOOK = 0x20,
    POTS_ACK_DTMF = 0x20,
    POTS_ACK_HOOK = 0x40,
};

/* The families with a self test. */
const SelfTestChip* const kSelfTestChips[] = {
    &siemens_ipac_self_test, &siemens_isac_self_test, &w6692_self_test,
    &hfc_pci_self_test,      &hfc_port_self_test,
};


struct PhaseChange {
    ORVA100_Context* context;
    u8 phase;
};

BOOLEAN Sync_SetPhase(PVOID argument) {
    auto* change = static_cast<PhaseChange*>(argument);
    change->context->self_test[SELF_TEST_PHASE] = change->phase;
    return TRUE;
}

BOOLEAN Sync_ClearTest(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    context->self_test[SELF_TEST_PHASE] = 0;
    context->self_test[SELF_TEST_RESULT] = 0;
    return TRUE;
}

void set_phase(ORVA100_Context* context, u8 phase) {
    PhaseChange change{context, phase};
    Sync_Run(context, Sync_SetPhase, &change);
}

void test_dpc_thunk(PKDPC dpc, PVOID context, PVOID, PVOID) {
    auto* adapter = static_cast<ORVA100_Context*>(context);
    DpcForISRAtInit(dpc, adapter->card->device, nullptr, context);
}

LONGLONG system_time() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

/* Waits until the phase's interrupt was seen or the time is up; other
   signals of the event only make it look again. */
void wait_for_phase(ORVA100_Context* context, u8 phase, u32 milliseconds) {
    const LONGLONG deadline = system_time() + static_cast<LONGLONG>(milliseconds) * UNITS_PER_MS;
    while ((self_test_byte(context, SELF_TEST_RESULT) & phase) == 0) {
        const LONGLONG left = deadline - system_time();
        if (left <= 0) {
            return;
        }
        LARGE_INTEGER timeout;
        timeout.QuadPart = -left;
        KeWaitForSingleObject(&context->card->sync_event, Executive, KernelMode, FALSE, &timeout);
    }
}

void disconnect_test_interrupt(ORVA100_Context* context) {
    if (context->interrupt != nullptr) {
        IoDisconnectInterrupt(static_cast<PKINTERRUPT>(context->interrupt));
        context->interrupt = nullptr;
    }
}

void write_act(ORVA100_Context* context, u32 act) {
    Card* card = context->card;
    UpdateRegistry(card->capi->driver_keys[card->instance], names::kAct.wide, REG_DWORD, &act,
                   sizeof act);
}

NTSTATUS fail(ORVA100_Context* context, u32 message, u32 number, u32 act) {
    disconnect_test_interrupt(context);
    char ansi[16];
    WCHAR text[16];
    std::snprintf(ansi, sizeof ansi, "%X", static_cast<unsigned>(number));
    wcs_from_ansi(text, 16, ansi);
    ErrorLogW(context->card->device, message, STATUS_ADAPTER_HARDWARE_ERROR, text, nullptr, 0);
    write_act(context, act);
    return STATUS_ADAPTER_HARDWARE_ERROR;
}

u8 TestChip(ORVA100_Context* context, const SelfTestChip* chip) {
    reset_card(context);
    if (chip == nullptr || chip->register_test == nullptr) {
        return 0;
    }
    return chip->register_test(context);
}

u8 TestIrq(ORVA100_Context* context, const SelfTestChip* chip) {
    Sync_Run(context, Sync_ClearTest, context);
    if (chip == nullptr || chip->irq_provoke == nullptr) {
        return 0;
    }
    if (chip->irq_setup != nullptr) {
        chip->irq_setup(context);
    }
    for (u32 attempt = 0; attempt < ATTEMPTS; ++attempt) {
        for (u8 phase = 1; phase <= 4; phase = static_cast<u8>(phase << 1)) {
            if ((chip->phases & phase) == 0) {
                continue;
            }
            set_phase(context, phase);
            KeClearEvent(&context->card->sync_event);
            chip->irq_provoke(context, phase);
            wait_for_phase(context, phase, chip->wait_ms);
            if (chip->irq_settle != nullptr) {
                chip->irq_settle(context, phase);
            }
        }
        if ((self_test_byte(context, SELF_TEST_RESULT) & chip->phases) == chip->phases) {
            break;
        }
    }
    set_phase(context, 0);
    if (chip->irq_end != nullptr) {
        chip->irq_end(context);
    }
    const u8 result = self_test_byte(context, SELF_TEST_RESULT);
    return (result & chip->phases) == chip->phases ? u8{SELF_TEST_ALL_GOOD} : result;
}

NTSTATUS run_self_test(ORVA100_Context* context, const SelfTestChip* chip) {
    if (chip != nullptr && chip->prepare != nullptr) {
        if (const u32 act = chip->prepare(context); act != 0) {
            disconnect_test_interrupt(context);
            write_act(context, act);
            return STATUS_ADAPTER_HARDWARE_ERROR;
        }
    }
    if ((TestChip(context, chip) & SELF_TEST_ALL_GOOD) != SELF_TEST_ALL_GOOD) {
        return fail(context, orva::kMsgIoSelfTestFailed, context->raw_port,
                    names::kActRegisterTestFailed |
                        static_cast<u32>(context->self_test[SELF_TEST_RESULT]) << 24);
    }
    if ((TestIrq(context, chip) & SELF_TEST_ALL_GOOD) != SELF_TEST_ALL_GOOD) {
        return fail(context, orva::kMsgIrqSelfTestFailed, context->raw_interrupt,
                    names::kActInterruptTestFailed |
                        static_cast<u32>(context->self_test[SELF_TEST_RESULT]) << 24);
    }
    return STATUS_SUCCESS;
}

} // namespace

const SelfTestChip* self_test_chip(u8 family) {
    for (const SelfTestChip* chip : kSelfTestChips) {
        if (chip->family == family) {
            return chip;
        }
    }
    return nullptr;
}

void self_test_seen(ORVA100_Context* context, u8 phase) {
    if (context->self_test[SELF_TEST_PHASE] == phase) {
        context->self_test[SELF_TEST_RESULT] |= phase;
    }
}

NTSTATUS SelfTest(ORVA100_Context* context) {
    /* Nothing of the test interrupt's is queued yet: its routine queues the
       deferred call only for a phase, and the phase is 0 until TestIrq. */
    KeRemoveQueueDpc(&context->isr_dpc);
    KeInitializeDpc(&context->isr_dpc, test_dpc_thunk, context);
    const NTSTATUS status = run_self_test(context, self_test_chip(context->chip_family));
    KeRemoveQueueDpc(&context->isr_dpc);
    L1_BindDpc(context);
    return status;
}

BOOLEAN ISRAtInit(PKINTERRUPT, PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    const SelfTestChip* chip = self_test_chip(context->chip_family);
    if (chip == nullptr || chip->isr == nullptr || !chip->isr(context)) {
        return FALSE;
    }
    if ((context->self_test[SELF_TEST_RESULT] & context->self_test[SELF_TEST_PHASE]) != 0) {
        KeInsertQueueDpc(&context->isr_dpc, nullptr, nullptr);
    }
    return TRUE;
}

void DpcForISRAtInit(PKDPC, PVOID, PVOID, PVOID context) {
    KeSetEvent(&static_cast<ORVA100_Context*>(context)->card->sync_event, IO_NO_INCREMENT, FALSE);
}

/* ---------------------------------------------------------------- the analog port */

void POTS_Phys_Ack_DTMF(ORVA100_Context* context) {
    const u32 port = context->port_base + POTS_STATUS;
    WRITE_PORT_UCHAR(port_address(port), static_cast<u8>(context->pots_control & ~POTS_ACK_DTMF));
    WRITE_PORT_UCHAR(port_address(port), context->pots_control);
}

void POTS_Phys_Ack_HOOK(ORVA100_Context* context) {
    const u32 port = context->port_base + POTS_STATUS;
    WRITE_PORT_UCHAR(port_address(port), static_cast<u8>(context->pots_control & ~POTS_ACK_HOOK));
    WRITE_PORT_UCHAR(port_address(port), context->pots_control);
}

BOOLEAN self_test_port_event(ORVA100_Context* context) {
    const u8 status = READ_PORT_UCHAR(port_address(context->port_base + POTS_STATUS));
    BOOLEAN event = FALSE;
    if ((status & POTS_DTMF_PENDING) == 0) {
        POTS_Phys_Ack_DTMF(context);
        event = TRUE;
    }
    if ((status & POTS_HOOK_PENDING) == 0) {
        POTS_Phys_Ack_HOOK(context);
        /* The flag follows the state the port reports: a second interrupt
           with the same state changes nothing. */
        context->off_hook = (status & POTS_ON_HOOK) != 0 ? 0 : 1;
        event = TRUE;
    }
    return event;
}

} // namespace isdnorva
