/* The self test of the internal boards and what it asks of a chip family.

   The flow is the same for every family (selftest.cpp): prepare, reset
   and register test, then the interrupt test in up to three attempts of
   up to three phases (1 D channel, 2 B1, 4 B2), each phase provoking one
   interrupt of the chip and waiting for the test interrupt routine to see
   it. A family takes part by giving a SelfTestChip entry and listing it
   in the table of selftest.cpp; it never edits the flow.

   The test interrupt routine is connected while the test runs, and on a
   shared line it is called for the other devices' interrupts too: every
   index-port access of the thread side runs inside synchronised execution
   with it (inp_dataA, outp_dataA, Sync_Run). */
#pragma once

#include "nthal.h"
#include "orva100.h"

namespace isdnorva {

/* The two self-test bytes of the context. */
enum : u8 {
    SELF_TEST_PHASE = 0,  /* 1 D channel, 2 B1, 4 B2; 0 outside the test */
    SELF_TEST_RESULT = 1, /* bit 0 D channel, bit 1 B1, bit 2 B2 */
    SELF_TEST_ALL_GOOD = 7,
};

struct SelfTestChip {
    u8 family;
    /* Before the register test (the HFC families' memory window): 0, or
       the "ACT" value of the failure, after logging it. May be null. */
    u32 (*prepare)(ORVA100_Context* context);
    /* The register test, after the board's reset: result bits, 7 all
       good. Null: the family has none, and the board fails. */
    u8 (*register_test)(ORVA100_Context* context);
    /* The phases the family provokes, and the longest wait for each. */
    u8 phases;
    u32 wait_ms;
    /* Before the attempts: the chip reset and set up (may be null). */
    void (*irq_setup)(ORVA100_Context* context);
    /* One phase: its interrupt provoked; after the wait, undone. The
       result and phase bytes are the flow's. */
    void (*irq_provoke)(ORVA100_Context* context, u8 phase);
    void (*irq_settle)(ORVA100_Context* context, u8 phase);
    /* After the attempts: every source masked again. */
    void (*irq_end)(ORVA100_Context* context);
    /* The family's part of the test interrupt routine, at device level:
       reads and acknowledges what the chip reports and sets the phase's
       result bit when it sees the provoked interrupt; FALSE when the chip
       did not interrupt. */
    BOOLEAN (*isr)(ORVA100_Context* context);
};

/* The entry of a family, or null. */
const SelfTestChip* self_test_chip(u8 family);

/* The Siemens families' entries, and their register test, which the HFC
   chips run too when they do not identify themselves. */
extern const SelfTestChip siemens_ipac_self_test;
extern const SelfTestChip siemens_isac_self_test;
extern const SelfTestChip w6692_self_test;
extern const SelfTestChip hfc_pci_self_test;
extern const SelfTestChip hfc_port_self_test;
u8 Siemens_TestChip(ORVA100_Context* context);

/* The self-test bytes as the interrupt routine leaves them. */
inline u8 self_test_byte(ORVA100_Context* context, u8 which) {
    return *static_cast<volatile u8*>(&context->self_test[which]);
}
/* Inside the interrupt routine: the phase's result bit. */
void self_test_seen(ORVA100_Context* context, u8 phase);

/* The analog port's acknowledgements of its DTMF and hook interrupts,
   and the test interrupt routine's look at the port: TRUE when the port
   had an event; the off-hook flag follows the hook state it reports. */
void POTS_Phys_Ack_DTMF(ORVA100_Context* context);
void POTS_Phys_Ack_HOOK(ORVA100_Context* context);
BOOLEAN self_test_port_event(ORVA100_Context* context);

} // namespace isdnorva
