/* The self test's part for the Siemens families: family 1, the IPAC, and
   family 2, an ISAC (S/T) or ICC (U interface) with a dual HSCX.

   The register test checks the reset values of the D-channel controller
   and of both HSCX channels and walks every value through a read-write
   register of each. The interrupt test provokes a transmitter reset in
   the D channel (on the U-interface boards the transceiver's power-up
   indication instead), then in HSCX A and HSCX B, with every source let
   through; the test interrupt routine masks what it finds, records the
   phase's interrupt and restores the masks from their shadows.

   Thread-side accesses run under the interrupt lock: a register walk or a
   phase's writes form one locked routine, so that the test interrupt
   routine, called for another device on a shared line, never comes
   between the index port and the data port. */
#include "selftest.h"

#include "hscx.h"
#include "ipac.h"
#include "isac.h"
#include "siemens.h"

namespace isdnorva {

namespace {

enum : u8 {
    STAR_RESET = 0x48,
    STAR_RESET_ALT = 0x4A,
    ADF2_IPAC_RESET = 0x80,
    CI_CODE_DR = 0x00,
    CI_CODE_PU = 0x1C,
    CI_CODE_AR = 0x20,
    MASK_NONE = 0x00,
    MASK_ALL = 0xFF,
};

enum : u32 { PHASE_PAUSE_MS = 100, PHASE_WAIT_MS = 4000 };


BOOLEAN is_ipac(const ORVA100_Context* context) {
    return context->chip_family == CHIP_FAMILY_IPAC;
}

/* ---------------------------------------------------------------- register test */

struct Walk {
    ORVA100_Context* context;
    u32 port;
    u8 reg;
    BOOLEAN good;
};

BOOLEAN Sync_Walk_Register(PVOID argument) {
    auto* walk = static_cast<Walk*>(argument);
    walk->good = TRUE;
    for (u32 value = 0; value <= 0xFF; ++value) {
        outp_dataS(walk->context, walk->port, walk->reg, static_cast<u8>(value));
        if (inp_dataS(walk->context, walk->port, walk->reg) != value) {
            walk->good = FALSE;
            break;
        }
    }
    return TRUE;
}

/* Every value 0 to 255 written to the register reads back. */
BOOLEAN walk_register(ORVA100_Context* context, u32 port, u8 reg) {
    Walk walk{context, port, reg, FALSE};
    Sync_Run(context, Sync_Walk_Register, &walk);
    return walk.good;
}

/* An HSCX channel answers with its reset values (status, mode, channel
   configuration 1). */
BOOLEAN hscx_answers(ORVA100_Context* context, u8 offset) {
    const u32 port = siemens_of(context)->hscx_port;
    return inp_dataA(context, port, static_cast<u8>(hscx::STAR + offset)) == STAR_RESET &&
           inp_dataA(context, port, static_cast<u8>(hscx::MODE + offset)) == 0 &&
           inp_dataA(context, port, static_cast<u8>(hscx::CCR1 + offset)) == 0;
}

/* ---------------------------------------------------------------- interrupt test */

void restore_masks(ORVA100_Context* context) {
    siemens_access* chip = siemens_of(context);
    const chan_block* blocks = context->chan_block;
    if (is_ipac(context)) {
        outp_dataS(context, chip->ipac_port, ipac::MASK, chip->ipac_mask);
    }
    outp_dataS(context, chip->isac_port, chip->d_map[DMAP_MASK], blocks[0].int_mask);
    outp_dataS(context, chip->hscx_port, hscx::MASK, blocks[1].int_mask);
    outp_dataS(context, chip->hscx_port, hscx::MASK + hscx::CHANNEL_B, blocks[2].int_mask);
}

void set_masks(ORVA100_Context* context, u8 mask) {
    for (chan_block& block : context->chan_block) {
        block.int_mask = mask;
    }
    if (is_ipac(context)) {
        siemens_of(context)->ipac_mask = mask;
    }
    restore_masks(context);
}

BOOLEAN Sync_Provoke(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    siemens_access* chip = siemens_of(context);
    switch (context->self_test[SELF_TEST_PHASE]) {
    case 1:
        set_masks(context, MASK_NONE);
        if (context->u_interface != 0) {
            outp_dataS(context, chip->isac_port, chip->d_map[DMAP_SPCR], isac::SPCR_U_ACTIVATE);
            outp_dataS(context, chip->isac_port, chip->d_map[DMAP_CIX0], isac::CIX_TIM);
        }
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_CMDR], isac::CMDR_XRES);
        break;
    case 2:
        outp_dataS(context, chip->hscx_port, hscx::CMDR, hscx::CMDR_XRES);
        break;
    case 4:
        outp_dataS(context, chip->hscx_port, hscx::CMDR + hscx::CHANNEL_B, hscx::CMDR_XRES);
        break;
    default:
        break;
    }
    return TRUE;
}

BOOLEAN Sync_Mask_All(PVOID argument) {
    set_masks(static_cast<ORVA100_Context*>(argument), MASK_ALL);
    return TRUE;
}

void siemens_irq_setup(ORVA100_Context* context) {
    reset_card(context);
    if (is_ipac(context)) {
        Init_IPAC(context);
    }
    if (context->u_interface != 0) {
        Init_ICC(context);
    } else {
        Init_ISAC(context);
    }
    Init_HSCXA(context);
    Init_HSCXB(context);
}

void siemens_irq_provoke(ORVA100_Context* context, u8) {
    Sync_Run(context, Sync_Provoke, context);
    MyStallExecution(PHASE_PAUSE_MS);
}

void siemens_irq_settle(ORVA100_Context*, u8) {
    MyStallExecution(PHASE_PAUSE_MS);
}

void siemens_irq_end(ORVA100_Context* context) {
    Sync_Run(context, Sync_Mask_All, context);
}

/* A C/I change: the code read and answered. */
u8 ci_change(ORVA100_Context* context) {
    siemens_access* chip = siemens_of(context);
    const u8 code = inp_dataS(context, chip->isac_port, chip->d_map[DMAP_CIR0]) & isac::CIR0_CODE;
    switch (code) {
    case CI_CODE_DR:
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_CIX0], isac::CIX_DIU);
        break;
    case CI_CODE_PU:
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_SPCR], 0);
        break;
    case CI_CODE_AR:
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_CIX0], isac::CIX_AIU);
        break;
    default:
        break;
    }
    return code;
}

/* Reads and masks a part's status. */
u8 take_status(ORVA100_Context* context, u32 port, u8 status, u8 mask) {
    const u8 value = inp_dataS(context, port, status);
    outp_dataS(context, port, mask, MASK_ALL);
    return value;
}

void end_isr(ORVA100_Context* context) {
    restore_masks(context);
    WRITE_PORT_UCHAR(port_address(siemens_of(context)->index_port), 0);
}

BOOLEAN ipac_isr(ORVA100_Context* context) {
    siemens_access* chip = siemens_of(context);
    const u8 pending = inp_dataS(context, chip->ipac_port, ipac::ISTA);
    if (pending != 0) {
        outp_dataS(context, chip->ipac_port, ipac::MASK, MASK_ALL);
    }
    const BOOLEAN port_event = context->analog_port != 0 && self_test_port_event(context);
    if (pending == 0 && !port_event) {
        return FALSE;
    }
    u8 d = 0, a = 0, b = 0;
    if (pending & (ipac::ISTA_D | ipac::ISTA_D_EXT)) {
        d = take_status(context, chip->isac_port, chip->d_map[DMAP_ISTA], chip->d_map[DMAP_MASK]);
    }
    if (pending & (ipac::ISTA_A | ipac::ISTA_A_EXT)) {
        a = take_status(context, chip->hscx_port, hscx::ISTA, hscx::MASK);
    }
    if (pending & (ipac::ISTA_B | ipac::ISTA_B_EXT)) {
        b = take_status(context, chip->hscx_port, hscx::ISTA + hscx::CHANNEL_B,
                        hscx::MASK + hscx::CHANNEL_B);
    }
    if (d & isac::ISTA_XPR) {
        self_test_seen(context, 1);
    }
    if (a & hscx::ISTA_XPR) {
        self_test_seen(context, 2);
    }
    if (b & hscx::ISTA_XPR) {
        self_test_seen(context, 4);
    }
    if (d & isac::ISTA_CISQ) {
        ci_change(context);
    }
    end_isr(context);
    return TRUE;
}

BOOLEAN isac_hscx_isr(ORVA100_Context* context) {
    siemens_access* chip = siemens_of(context);
    const u8 d = inp_dataS(context, chip->isac_port, chip->d_map[DMAP_ISTA]);
    if (d != 0) {
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_MASK], MASK_ALL);
    }
    const u8 b = take_status(context, chip->hscx_port, hscx::ISTA + hscx::CHANNEL_B,
                             hscx::MASK + hscx::CHANNEL_B);
    const BOOLEAN port_event = context->analog_port != 0 && self_test_port_event(context);
    if (d == 0 && b == 0 && !port_event) {
        outp_dataS(context, chip->hscx_port, hscx::MASK + hscx::CHANNEL_B,
                   context->chan_block[2].int_mask);
        WRITE_PORT_UCHAR(port_address(chip->index_port), 0);
        return FALSE;
    }
    u8 a = 0;
    if (b & hscx::ISTA_OF_CHANNEL_A) {
        a = take_status(context, chip->hscx_port, hscx::ISTA, hscx::MASK);
    }
    if (d & isac::ISTA_CISQ) {
        /* The U transceiver's power-up indication is a D-channel test
           interrupt on the U-interface boards. */
        if (ci_change(context) == CI_CODE_PU && context->u_interface != 0 &&
            context->self_test[SELF_TEST_PHASE] == 1) {
            self_test_seen(context, 1);
            context->chan_block[0].int_mask = MASK_ALL;
        }
    }
    /* So is the transmitter's request for data after its reset, on every
       board: a U transceiver that the network keeps active (a restart
       during a call) never powers up again, and gives no power-up
       indication. */
    if (d & isac::ISTA_XPR) {
        self_test_seen(context, 1);
    }
    if (a & hscx::ISTA_XPR) {
        self_test_seen(context, 2);
    }
    if (b & hscx::ISTA_XPR) {
        self_test_seen(context, 4);
    }
    end_isr(context);
    return TRUE;
}

} // namespace

u8 Siemens_TestChip(ORVA100_Context* context) {
    siemens_access* chip = siemens_of(context);
    const u32 isac = chip->isac_port;
    u8 result = 0;
    const u8 star = inp_dataA(context, isac, chip->d_map[DMAP_STAR]);
    const u8 adf2_reset = is_ipac(context) ? u8{ADF2_IPAC_RESET} : u8{0};
    if ((star == STAR_RESET || star == STAR_RESET_ALT) &&
        inp_dataA(context, isac, chip->d_map[DMAP_SPCR]) == 0 &&
        inp_dataA(context, isac, chip->d_map[DMAP_ADF2]) == adf2_reset) {
        result |= 1;
        if (!walk_register(context, isac, chip->d_map[DMAP_TIMR])) {
            result &= static_cast<u8>(~1);
        }
    }
    if (hscx_answers(context, 0)) {
        result |= 2;
        if (!is_ipac(context) && !walk_register(context, chip->hscx_port, hscx::TIMR)) {
            result &= static_cast<u8>(~2);
        }
    }
    if (!hscx_answers(context, hscx::CHANNEL_B)) {
        return result;
    }
    result |= 4;
    if (!is_ipac(context) &&
        !walk_register(context, chip->hscx_port, hscx::TIMR + hscx::CHANNEL_B)) {
        result &= static_cast<u8>(~4);
    }
    return result;
}

/* ---------------------------------------------------------------- the W6692

   The W6692 shares the set-up routines and their reset; its registers are
   ports of its own range. The test writes every value to register 0x38,
   and provokes each phase's interrupt with a command to its channel under
   a mask that lets only that interrupt through. */

namespace {

enum : u8 {
    W6692_TEST_REG = 0x38,
    W6692_ISTA = 0x14,
    W6692_IMASK = 0x18,
    W6692_D_CMDR = 0x08,
    W6692_B1_EXIR = 0x90,
    W6692_B1_EXIM = 0x94,
    W6692_B1_CMDR = 0x88,
    W6692_B2_OFFSET = 0x40,
    W6692_ISTA_D_XFR = 0x20,
    W6692_EXIR_XFR = 0x02,
    W6692_EXIM_ONLY_XFR = 0xFD,
};

u8 W6692_TestChip(ORVA100_Context* context) {
    return walk_register(context, context->port_base, W6692_TEST_REG) ? u8{7} : u8{0};
}

struct W6692Phase {
    ORVA100_Context* context;
    u8 phase;
};

/* The D mask shadow of each phase: phase 1 lets the D transmit interrupt
   through, phases 2 and 4 the B1 and B2 interrupts. */
u8 w6692_phase_mask(u8 phase) {
    switch (phase) {
    case 1:
        return 0xDF;
    case 2:
        return 0xFD;
    case 4:
        return 0xFE;
    default:
        return MASK_ALL;
    }
}

BOOLEAN Sync_W6692_Provoke(PVOID argument) {
    auto* step = static_cast<W6692Phase*>(argument);
    ORVA100_Context* context = step->context;
    const u32 base = context->port_base;
    context->chan_block[0].int_mask = w6692_phase_mask(step->phase);
    outp_dataS(context, base, W6692_IMASK, context->chan_block[0].int_mask);
    if (step->phase == 1) {
        outp_dataS(context, base, W6692_D_CMDR, 1);
    } else {
        const u8 offset = step->phase == 2 ? u8{0} : u8{W6692_B2_OFFSET};
        outp_dataS(context, base, static_cast<u8>(W6692_B1_EXIM + offset), W6692_EXIM_ONLY_XFR);
        outp_dataS(context, base, static_cast<u8>(W6692_B1_CMDR + offset), 1);
    }
    return TRUE;
}

BOOLEAN Sync_W6692_Settle(PVOID argument) {
    auto* step = static_cast<W6692Phase*>(argument);
    if (step->phase != 1) {
        const u8 offset = step->phase == 2 ? u8{0} : u8{W6692_B2_OFFSET};
        outp_dataS(step->context, step->context->port_base, static_cast<u8>(W6692_B1_EXIM + offset),
                   MASK_ALL);
    }
    return TRUE;
}

BOOLEAN Sync_W6692_Mask_All(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    context->chan_block[0].int_mask = MASK_ALL;
    outp_dataS(context, context->port_base, W6692_IMASK, MASK_ALL);
    return TRUE;
}

void w6692_irq_provoke(ORVA100_Context* context, u8 phase) {
    W6692Phase step{context, phase};
    Sync_Run(context, Sync_W6692_Provoke, &step);
}

void w6692_irq_settle(ORVA100_Context* context, u8 phase) {
    W6692Phase step{context, phase};
    Sync_Run(context, Sync_W6692_Settle, &step);
}

void w6692_irq_end(ORVA100_Context* context) {
    Sync_Run(context, Sync_W6692_Mask_All, context);
}

/* Reads what the chip reports under the D mask shadow; the mask goes back
   when the phase is settled. */
BOOLEAN w6692_isr(ORVA100_Context* context) {
    const u32 base = context->port_base;
    const u8 status =
        static_cast<u8>(inp_dataS(context, base, W6692_ISTA) & ~context->chan_block[0].int_mask);
    if (status == 0) {
        return FALSE;
    }
    outp_dataS(context, base, W6692_IMASK, MASK_ALL);
    const u8 phase = context->self_test[SELF_TEST_PHASE];
    if (phase == 1 && (status & W6692_ISTA_D_XFR)) {
        self_test_seen(context, 1);
    } else if (phase == 2 && (inp_dataS(context, base, W6692_B1_EXIR) & W6692_EXIR_XFR)) {
        self_test_seen(context, 2);
    } else if (phase == 4 &&
               (inp_dataS(context, base, static_cast<u8>(W6692_B1_EXIR + W6692_B2_OFFSET)) &
                W6692_EXIR_XFR)) {
        self_test_seen(context, 4);
    }
    return TRUE;
}

} // namespace

const SelfTestChip siemens_ipac_self_test = {
    CHIP_FAMILY_IPAC, nullptr,           Siemens_TestChip,    7,
    PHASE_WAIT_MS,    siemens_irq_setup, siemens_irq_provoke, siemens_irq_settle,
    siemens_irq_end,  ipac_isr,
};

const SelfTestChip siemens_isac_self_test = {
    CHIP_FAMILY_ISAC_HSCX, nullptr,           Siemens_TestChip,    7,
    PHASE_WAIT_MS,         siemens_irq_setup, siemens_irq_provoke, siemens_irq_settle,
    siemens_irq_end,       isac_hscx_isr,
};

const SelfTestChip w6692_self_test = {
    CHIP_FAMILY_W6692, nullptr,           W6692_TestChip,    7,
    PHASE_WAIT_MS,     siemens_irq_setup, w6692_irq_provoke, w6692_irq_settle,
    w6692_irq_end,     w6692_isr,
};

} // namespace isdnorva
