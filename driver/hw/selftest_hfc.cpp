/* The self test's part for the HFC families.

   The HFC-S PCI first gets its memory window: a common buffer, the window
   address given to the chip and bus mastering on, after which the chip
   must have set up its transmit FIFOs in the window. The port chip is set
   up instead. The register test reads the chip's identification; a chip
   that does not identify itself runs the Siemens test (and fails it). The
   interrupt test runs the chip's timer with only its interrupt enabled and
   waits for it once per attempt.

   Every register access of the thread side runs under the interrupt lock:
   on the port chip an access is two steps, and the test interrupt routine
   may run for another device on the same line. */
#include "bringup.h"
#include "hfcport.h"
#include "selftest.h"
#include "siemens.h"

#include "orva/registry_names.h"
#include "util.h"

namespace isdnorva {

using namespace hfc;

namespace {

enum : u8 {
    TIMER_4MS = 0x88, /* CTMT: the timer on, a period of 4 ms */
};

enum : u32 { TIMER_SETTLE_MS = 100, TIMER_WAIT_MS = 5000 };

u32 hfcp_prepare(ORVA100_Context* context) {
    const u32 result = HFCP_AllocMWBA(context);
    if (result == 0) {
        return 0;
    }
    const BOOLEAN no_buffer = result == HFCP_NO_COMMON_BUFFER;
    ErrorLogW(context->card->device, no_buffer ? orva::kMsgNoCommonBuffer : orva::kMsgDmaTestFail,
              STATUS_ADAPTER_HARDWARE_ERROR, nullptr, nullptr, 0);
    return no_buffer ? orva::registry_names::kActNoCommonBuffer
                     : orva::registry_names::kActMemoryWindowFailed;
}

u32 hfcm_prepare(ORVA100_Context* context) {
    HFCM_AllocMWBA(context);
    return 0;
}

struct Identify {
    ORVA100_Context* context;
    u8 id;
};

BOOLEAN Sync_Read_Id(PVOID argument) {
    auto* step = static_cast<Identify*>(argument);
    step->id = static_cast<u8>(inp_dataS(step->context, 0, CHIP_ID) & CHIP_ID_MASK);
    return TRUE;
}

/* Both chips identify as the port chip; the HFC-S PCI also as itself. */
u8 hfc_test_chip(ORVA100_Context* context) {
    Identify step{context, 0};
    Sync_Run(context, Sync_Read_Id, &step);
    const bool identified =
        step.id == CHIP_ID_PORT ||
        (context->chip_family == CHIP_FAMILY_HFC_PCI && step.id == CHIP_ID_PCI);
    return identified ? u8{SELF_TEST_ALL_GOOD} : Siemens_TestChip(context);
}

BOOLEAN Sync_Timer_Start(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    (void)inp_dataS(context, 0, INT_S1);
    (void)inp_dataS(context, 0, INT_S2);
    outp_dataS(context, 0, INT_M2, 0);
    outp_dataS(context, 0, INT_M1, S1_TIMER);
    outp_dataS(context, 0, CTMT, TIMER_4MS);
    return TRUE;
}

BOOLEAN Sync_Timer_Enable(PVOID argument) {
    outp_dataS(static_cast<ORVA100_Context*>(argument), 0, INT_M2, M2_OUTPUT);
    return TRUE;
}

BOOLEAN Sync_Timer_Stop(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    outp_dataS(context, 0, CTMT, 0);
    outp_dataS(context, 0, INT_M1, 0);
    outp_dataS(context, 0, INT_M2, 0);
    return TRUE;
}

void hfc_irq_provoke(ORVA100_Context* context, u8) {
    Sync_Run(context, Sync_Timer_Start, context);
    MyStallExecution(TIMER_SETTLE_MS);
    Sync_Run(context, Sync_Timer_Enable, context);
}

void hfc_irq_settle(ORVA100_Context* context, u8) {
    Sync_Run(context, Sync_Timer_Stop, context);
}

/* Reads and so acknowledges both status registers; the timer sets the
   phase's result, the phase interrupt the window set-up's flag. */
BOOLEAN hfc_test_isr(ORVA100_Context* context) {
    const u8 s2 = inp_dataS(context, 0, INT_S2);
    const u8 s1 = inp_dataS(context, 0, INT_S1);
    if (s1 == 0 && s2 == 0) {
        return FALSE;
    }
    if (s1 & S1_TIMER) {
        self_test_seen(context, 1);
    }
    if ((s2 & S2_PHASE) && context->chip_family == CHIP_FAMILY_HFC_PCI) {
        hfcp_of(context)->phase_flag = 1;
    }
    return TRUE;
}

} // namespace

const SelfTestChip hfc_pci_self_test = {
    CHIP_FAMILY_HFC_PCI, hfcp_prepare, hfc_test_chip, 1, TIMER_WAIT_MS, nullptr, hfc_irq_provoke,
    hfc_irq_settle,      nullptr,      hfc_test_isr,
};

const SelfTestChip hfc_port_self_test = {
    CHIP_FAMILY_HFC_PORT, hfcm_prepare, hfc_test_chip, 1, TIMER_WAIT_MS, nullptr, hfc_irq_provoke,
    hfc_irq_settle,       nullptr,      hfc_test_isr,
};

} // namespace isdnorva
