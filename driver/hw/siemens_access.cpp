/* Register access of the internal chip families, the board reset and the
   layer-1 initialisation of the Siemens families.

   Every family has a direct form of register access (inp_dataS,
   outp_dataS) for code that already runs in the interrupt routine or
   under its lock, and a synchronised form (inp_dataA, outp_dataA) for
   thread code. The synchronised form carries its parameters on the
   caller's stack into the locked routine: a parameter block shared by
   every caller would be overwritten by a second caller between filling
   and the locked call. The chip set-up lists run as one locked routine
   each (Init_ wrappers), so that no interrupt comes between two steps of
   an index-port access. */
#include "hfcpci.h"
#include "siemens.h"

#include "analog.h"
#include "hscx.h"
#include "ipac.h"
#include "isac.h"

namespace isdnorva {

namespace {

// 25 steps of 40 microseconds make 1000 microseconds, so STALL_STEP_US and STALL_STEPS_PER_MS must
// change together or every wait in MyStallExecution is off by the same factor.
enum : u32 {
    STALL_STEP_US = 40,
    STALL_STEPS_PER_MS = 25,
    RESET_HOLD_MS = 20,
    D_BLOCK_SIZE = 264,
    D_MODE_HDLC = 2,
    /* W6692 registers that the shared code touches. */
    W6692_D_MASK = 0x18,
    W6692_RESET = 0x54,
    W6692_RESET_BIT = 0x20,
    /* Family 2: the reset line is the index port's top bit. */
    ISAC_HSCX_RESET = 0x80,
};


/* The family-2 numbers of the D-channel register map; family 1 adds the
   IPAC's D-part base. */
const u8 kDMap[DMAP_ENTRIES] = {
    isac::FIFO, isac::MASK, isac::CMDR, isac::MODE, isac::TIMR, isac::SPCR2, isac::SPCR, isac::CIX0,
    isac::C1R,  isac::C2R,  isac::STCR, isac::ADF1, isac::ADF2, isac::SQXR,  isac::ISTA, isac::STAR,
    isac::EXIR, isac::RBCL, isac::RSTA, isac::RBCH, isac::CIR0, 0x37,        0x38,       isac::SQRR,
};

// The parameter block of one synchronised access. value carries the byte to write on the way in,
// or the byte read on the way out. reg is wider than a register number and is cut to 8 bits inside
// the locked routines.
struct SyncAccess {
    ORVA100_Context* context;
    u32 port;
    u32 reg;
    u8 value;
};

BOOLEAN Sync_Write_Register(PVOID argument) {
    auto* access = static_cast<SyncAccess*>(argument);
    outp_dataS(access->context, access->port, static_cast<u8>(access->reg), access->value);
    return TRUE;
}

BOOLEAN Sync_Read_Register(PVOID argument) {
    auto* access = static_cast<SyncAccess*>(argument);
    access->value = inp_dataS(access->context, access->port, static_cast<u8>(access->reg));
    return TRUE;
}

// True for families 1 and 2, the ones that use the D-channel register map and the index port of
// siemens_access. The W6692 and the HFC chips need their own branches.
BOOLEAN is_siemens(const ORVA100_Context* context) {
    return context->chip_family == CHIP_FAMILY_IPAC ||
           context->chip_family == CHIP_FAMILY_ISAC_HSCX;
}

/* ---- the locked halves of the board reset */
BOOLEAN Sync_ResetCard1(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    siemens_access* chip = siemens_of(context);
    // This half only puts the chip into reset and leaves it there. The hold time is spent in
    // reset_card, outside the lock, so that interrupts are not held off for 20 ms. Sync_ResetCard2
    // must follow, or the chip stays in reset.
    switch (context->chip_family) {
    case CHIP_FAMILY_IPAC:
        outp_dataS(context, chip->isac_port, ipac::POTA2, ipac::POTA2_RESET);
        break;
    case CHIP_FAMILY_ISAC_HSCX:
        // A bare write to the index port, with no data access after it: the port's top bit is the
        // reset line itself, not part of a register number here.
        WRITE_PORT_UCHAR(port_address(chip->index_port), ISAC_HSCX_RESET);
        break;
    case CHIP_FAMILY_W6692: {
        // The register is read first so that its other bits survive: a value of 0x05 becomes 0x25
        // here, and the second half turns 0x25 back into 0x05.
        const u8 value = inp_dataS(context, context->port_base, W6692_RESET);
        outp_dataS(context, context->port_base, W6692_RESET, value | W6692_RESET_BIT);
        break;
    }
    // Both HFC chips come here, as does any family number without a case above.
    default:
        hfc_reset_hold(context, TRUE);
        break;
    }
    return TRUE;
}

BOOLEAN Sync_ResetCard2(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    siemens_access* chip = siemens_of(context);
    switch (context->chip_family) {
    case CHIP_FAMILY_IPAC:
        // The whole register is cleared, not just the reset bits; Sync_Init_IPAC later writes the
        // same 0x00 as part of its list.
        outp_dataS(context, chip->isac_port, ipac::POTA2, 0x00);
        break;
    case CHIP_FAMILY_ISAC_HSCX:
        WRITE_PORT_UCHAR(port_address(chip->index_port), 0x00);
        break;
    case CHIP_FAMILY_W6692: {
        // Read afresh instead of reusing the first half's value, since the two halves run under
        // separate locks and share no state.
        const u8 value = inp_dataS(context, context->port_base, W6692_RESET);
        outp_dataS(context, context->port_base, W6692_RESET,
                   static_cast<u8>(value & ~W6692_RESET_BIT));
        break;
    }
    default:
        hfc_reset_hold(context, FALSE);
        break;
    }
    return TRUE;
}

/* ---- the chip set-up lists */

/* One write of a D-channel set-up list: map entry and value by family. */
struct DWrite {
    u8 entry;
    u8 family2;
    u8 family1;
};

// Order matters at the head of the list: the mask goes to 0xFF first, so that no source gets
// through while the rest is programmed. The families differ in two entries only, SQXR and ADF1,
// which get 0x10 on family 2 and 0x00 on family 1.
const DWrite kIsacSetup[] = {
    {DMAP_MASK, 0xFF, 0xFF},  {DMAP_MODE, 0xC9, 0xC9}, {DMAP_ADF2, 0x80, 0x80},
    {DMAP_SQXR, 0x10, 0x00},  {DMAP_ADF1, 0x10, 0x00}, {DMAP_TIMR, 0x00, 0x00},
    {DMAP_STCR, 0x70, 0x70},  {DMAP_CMDR, 0xC1, 0xC1}, {DMAP_SPCR, 0x00, 0x00},
    {DMAP_SPCR2, 0x00, 0x00},
};

// Used instead of kIsacSetup on U-interface boards. MODE is 0xC8 rather than 0xC9, ADF1 is 0x00
// for both families, and SQXR and SPCR2 are not written at all.
const DWrite kIccSetup[] = {
    {DMAP_MASK, 0xFF, 0xFF}, {DMAP_MODE, 0xC8, 0xC8}, {DMAP_ADF2, 0x80, 0x80},
    {DMAP_ADF1, 0x00, 0x00}, {DMAP_TIMR, 0x00, 0x00}, {DMAP_STCR, 0x70, 0x70},
    {DMAP_CMDR, 0xC1, 0xC1}, {DMAP_SPCR, 0x00, 0x00},
};

// Walks a list in order, turning each map entry into the board's register number through d_map and
// picking the value column by family. For DMAP_SQXR that means 0x00 on an IPAC and 0x10 on family
// 2. The map must have been filled by siemens_fill_map, and the caller must hold the interrupt
// lock.
template <size_t N> void write_d_list(ORVA100_Context* context, const DWrite (&list)[N]) {
    siemens_access* chip = siemens_of(context);
    const BOOLEAN ipac = context->chip_family == CHIP_FAMILY_IPAC;
    for (const DWrite& step : list) {
        outp_dataS(context, chip->isac_port, chip->d_map[step.entry],
                   ipac ? step.family1 : step.family2);
    }
}

// The value is dropped on purpose: the read is done for its effect on the chip, which takes a
// status register's pending causes as seen.
void read_d(ORVA100_Context* context, DMapEntry entry) {
    siemens_access* chip = siemens_of(context);
    (void)inp_dataS(context, chip->isac_port, chip->d_map[entry]);
}

/* The W6692 D-channel set-up (family 3 shares the Init_ routines). */
BOOLEAN init_w6692_d(ORVA100_Context* context) {
    struct Write {
        u8 reg;
        u8 value;
    };
    // Register 0x18, the D mask, is closed first. Register 0x54 is the one the board reset uses,
    // so its 0x00 also leaves the reset bit clear.
    static const Write kSetup[] = {
        {0x18, 0xFF}, {0x7C, 0x00}, {0x08, 0x41}, {0x0C, 0x40}, {0x20, 0x1B},
        {0x2C, 0xFF}, {0x38, 0xFF}, {0x64, 0x1F}, {0x54, 0x00}, {0x10, 0x00},
    };
    static const u8 kClear[] = {0x14, 0x1C, 0x58, 0x60, 0x6C};
    for (const Write& step : kSetup) {
        outp_dataS(context, context->port_base, step.reg, step.value);
    }
    // These reads come after the mask is closed and the set-up written, so that causes left over
    // from before, or raised by the set-up, are not still pending when the mask is opened.
    for (u8 reg : kClear) {
        (void)inp_dataS(context, context->port_base, reg);
    }
    outp_dataS(context, context->port_base, 0x5C, 0x00);
    return TRUE;
}

// Sets up one B channel of the W6692; offset is 0 for B1 and 0x40 for B2, so register 0x94 of B1
// is 0xD4 for B2. The value 0x8C written there must match the shadow that Phys_Init records in
// int_mask for both channels.
BOOLEAN init_w6692_b(ORVA100_Context* context, u8 offset) {
    const u32 base = context->port_base;
    outp_dataS(context, base, static_cast<u8>(0x8C + offset), 0x00);
    outp_dataS(context, base, static_cast<u8>(0x94 + offset), 0x8C);
    outp_dataS(context, base, static_cast<u8>(0x9C + offset), 0xFF);
    outp_dataS(context, base, static_cast<u8>(0xA0 + offset), 0xFF);
    outp_dataS(context, base, static_cast<u8>(0x88 + offset), 0x41);
    (void)inp_dataS(context, base, static_cast<u8>(0x90 + offset));
    return TRUE;
}

/* The HSCX channel set-up, channel A at offset 0, channel B at 0x40. */
BOOLEAN init_hscx_channel(ORVA100_Context* context, u8 offset) {
    // The W6692 must leave before anything below runs: its registers are ports counted from
    // port_base, while the rest goes through hscx_port and the index port.
    if (context->chip_family == CHIP_FAMILY_W6692) {
        return init_w6692_b(context, offset);
    }
    const u32 port = siemens_of(context)->hscx_port;
    const BOOLEAN ipac = context->chip_family == CHIP_FAMILY_IPAC;
    // One value per channel, written to both TSAX and TSAR below: 0x2F for channel A, 0x03 for
    // channel B.
    const u8 time_slot = offset == 0 ? 0x2F : 0x03;
    struct Write {
        u8 reg;
        u8 value;
    };
    // The mask comes first and stays at 0xFF when the routine ends, so a channel that has been set
    // up raises no interrupt until other code opens its mask. The table is built on each call
    // because its values depend on family and channel.
    const Write setup[] = {
        {hscx::MASK, 0xFF},
        {hscx::CCR1, static_cast<u8>(ipac ? 0x82 : 0x85)},
        {hscx::MODE, 0x80},
        {hscx::TIMR, 0x7F},
        {hscx::RLCR, static_cast<u8>(ipac ? 0x3F : 0x7F)},
        {hscx::CCR2, static_cast<u8>(ipac ? 0x30 : 0x38)},
        {hscx::TSAX, time_slot},
        {hscx::XCCR, 0x07},
        {hscx::TSAR, time_slot},
        {hscx::RCCR, 0x07},
        {hscx::RSTA, 0x00},
    };
    for (const Write& step : setup) {
        outp_dataS(context, port, static_cast<u8>(step.reg + offset), step.value);
    }
    /* Each channel clears only its own pending status. Channel B's ISTA
       also carries channel A's bits, but reading it clears B2's own
       receive and transmit causes, so channel A leaves it alone: switching
       B1 off must not take B2's pending interrupt away. */
    (void)inp_dataS(context, port, static_cast<u8>(hscx::ISTA + offset));
    (void)inp_dataS(context, port, static_cast<u8>(hscx::EXIR + offset));
    (void)inp_dataS(context, port, static_cast<u8>(hscx::STAR + offset));
    outp_dataS(context, port, static_cast<u8>(hscx::CMDR + offset), hscx::CMDR_RHR);
    return TRUE;
}

// Writes the chip only and leaves the shadows (int_mask, ipac_mask) as they were. Code that
// restores masks from the shadows, as the self test's interrupt routine does, would open the
// sources again.
BOOLEAN Sync_Mask_Chip(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    siemens_access* chip = siemens_of(context);
    switch (context->chip_family) {
    case CHIP_FAMILY_IPAC:
        outp_dataS(context, chip->ipac_port, ipac::MASK, ipac::MASK_ALL);
        [[fallthrough]];
    case CHIP_FAMILY_ISAC_HSCX:
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_MASK], 0xFF);
        outp_dataS(context, chip->hscx_port, hscx::MASK, 0xFF);
        outp_dataS(context, chip->hscx_port, hscx::MASK + hscx::CHANNEL_B, 0xFF);
        // The index port is left at 0, as at the end of the self test's interrupt routines. On
        // family 2 this also keeps the reset line in its top bit low.
        WRITE_PORT_UCHAR(port_address(chip->index_port), 0);
        break;
    // One register is enough here: the D mask also gates the B channels' interrupts, in bits 1 and
    // 0, as the self test's phase masks 0xFD and 0xFE show.
    case CHIP_FAMILY_W6692:
        outp_dataS(context, context->port_base, W6692_D_MASK, 0xFF);
        break;
    // These registers work the other way round from the Siemens masks: a set bit enables a source,
    // so 0 closes them. The port argument is 0 because the HFC access forms ignore it.
    case CHIP_FAMILY_HFC_PCI:
    case CHIP_FAMILY_HFC_PORT:
        outp_dataS(context, 0, hfc::INT_M1, 0);
        outp_dataS(context, 0, hfc::INT_M2, 0);
        break;
    default:
        break;
    }
    return TRUE;
}

// Turns a locked routine into a call for thread code, with the context as both the lock's owner
// and the routine's argument. The routine is a template parameter, so each Init_ wrapper below is
// one line.
template <BOOLEAN (*Routine)(PVOID)> BOOLEAN run_locked(ORVA100_Context* context) {
    return Sync_Run(context, Routine, context);
}

} // namespace

/* ---------------------------------------------------------------- layout */

void siemens_fill_map(ORVA100_Context* context) {
    siemens_access* chip = siemens_of(context);
    // Needs chip_family to be set already. Every entry is shifted by the same base, so code that
    // uses d_map need not know which of the two families it serves.
    const u8 base = context->chip_family == CHIP_FAMILY_IPAC ? u8{ipac::ISAC_BASE} : u8{0};
    for (u32 entry = 0; entry < DMAP_ENTRIES; ++entry) {
        chip->d_map[entry] = static_cast<u8>(kDMap[entry] + base);
    }
}

void siemens_set_ports(ORVA100_Context* context, u32 base) {
    siemens_access* chip = siemens_of(context);
    // With a base of 0x300 an IPAC has its index port at 0x300 and a single data port at 0x301 for
    // all three parts. Family 2 has the ISAC data at 0x300, the HSCX data at 0x301 and the index
    // port at 0x302.
    if (context->chip_family == CHIP_FAMILY_IPAC) {
        chip->index_port = base;
        chip->hscx_port = chip->ipac_port = chip->isac_port = base + 1;
    } else {
        chip->isac_port = base;
        chip->hscx_port = base + 1;
        chip->index_port = base + 2;
        chip->ipac_port = 0;
    }
    // A second copy of the index port's address, to be kept equal to index_port if the layout
    // above changes.
    context->reg_access[1] = chip->index_port;
}

u32 isac_port(ORVA100_Context* context) {
    return siemens_of(context)->isac_port;
}

/* ---------------------------------------------------------------- access */

void outp_dataS(ORVA100_Context* context, u32 port, u8 reg, u8 value) {
    // What port means depends on the family: the data port of the addressed part on families 1 and
    // 2, the range's base on the W6692, and nothing on the HFC chips. Where an index port is used,
    // it is always written before the data port.
    switch (context->chip_family) {
    case CHIP_FAMILY_IPAC:
    case CHIP_FAMILY_ISAC_HSCX:
        WRITE_PORT_UCHAR(port_address(siemens_of(context)->index_port), reg);
        WRITE_PORT_UCHAR(port_address(port), value);
        break;
    case CHIP_FAMILY_W6692:
        // No index port here, so the access is a single step: base 0x300 and register 0x18 give
        // port 0x318.
        WRITE_PORT_UCHAR(port_address(port + reg), value);
        break;
    case CHIP_FAMILY_HFC_PCI:
        /* Register n lies at byte 4 * n of the register memory. */
        WRITE_REGISTER_UCHAR(static_cast<volatile UCHAR*>(context->mapped_registers) + 4u * reg,
                             value);
        break;
    case CHIP_FAMILY_HFC_PORT:
        // The index port lies above the data port on this chip, the reverse of the IPAC's order.
        WRITE_PORT_UCHAR(port_address(context->port_base + 1), reg);
        WRITE_PORT_UCHAR(port_address(context->port_base), value);
        break;
    default:
        break;
    }
}

u8 inp_dataS(ORVA100_Context* context, u32 port, u8 reg) {
    switch (context->chip_family) {
    case CHIP_FAMILY_IPAC:
    case CHIP_FAMILY_ISAC_HSCX:
        WRITE_PORT_UCHAR(port_address(siemens_of(context)->index_port), reg);
        return READ_PORT_UCHAR(port_address(port));
    case CHIP_FAMILY_W6692:
        return READ_PORT_UCHAR(port_address(port + reg));
    case CHIP_FAMILY_HFC_PCI:
        return READ_REGISTER_UCHAR(static_cast<volatile UCHAR*>(context->mapped_registers) +
                                   4u * reg);
    case CHIP_FAMILY_HFC_PORT:
        WRITE_PORT_UCHAR(port_address(context->port_base + 1), reg);
        return READ_PORT_UCHAR(port_address(context->port_base));
    default:
        // An unknown family reads as 0xFF, which a caller cannot tell from a register that really
        // holds 0xFF. Writes for such a family are dropped.
        return 0xFF;
    }
}

BOOLEAN outp_dataA(ORVA100_Context* context, u32 port, u8 reg, u8 value) {
    SyncAccess access{context, port, reg, value};
    return Sync_Run(context, Sync_Write_Register, &access);
}

u8 inp_dataA(ORVA100_Context* context, u32 port, u8 reg) {
    // value starts at 0xFF, so the caller gets a defined byte even if the locked routine did not
    // run.
    SyncAccess access{context, port, reg, 0xFF};
    Sync_Run(context, Sync_Read_Register, &access);
    return access.value;
}

void MyStallExecution(u32 milliseconds) {
    // 20 ms make 500 steps of 40 microseconds, and 0 returns at once. The product stays within 32
    // bits up to 171798691 ms. The processor is kept busy throughout, so long waits belong outside
    // the interrupt lock.
    for (u32 step = 0; step < milliseconds * STALL_STEPS_PER_MS; ++step) {
        KeStallExecutionProcessor(STALL_STEP_US);
    }
}

/* ---------------------------------------------------------------- reset and set-up */

void reset_card(ORVA100_Context* context) {
    // Holds the reset for 20 ms, then gives the chip another 20 ms to come out of it before the
    // caller touches its registers. Both waits lie between locked routines, so this must be called
    // from thread code, not under the lock.
    run_locked<Sync_ResetCard1>(context);
    MyStallExecution(RESET_HOLD_MS);
    run_locked<Sync_ResetCard2>(context);
    MyStallExecution(RESET_HOLD_MS);
}

BOOLEAN Sync_Init_IPAC(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    siemens_access* chip = siemens_of(context);
    struct Write {
        u8 reg;
        u8 value;
    };
    // The IPAC's own mask is closed first, which covers all its parts while they are set up;
    // Phys_Init opens it afterwards.
    static const Write kSetup[] = {
        {ipac::MASK, 0xFF},  {ipac::CONF, 0x00},  {ipac::AOE, 0x00},   {ipac::ACFG, 0xFF},
        {ipac::PITA1, 0x00}, {ipac::PITA2, 0x00}, {ipac::POTA1, 0x00}, {ipac::POTA2, 0x00},
        {ipac::PCFG, 0x10},  {ipac::SCFG, 0x00},  {ipac::TIMR2, 0x00},
    };
    for (const Write& step : kSetup) {
        outp_dataS(context, chip->ipac_port, step.reg, step.value);
    }
    /* Every part that reports an interrupt has its status read once. */
    const u8 pending = inp_dataS(context, chip->ipac_port, ipac::ISTA);
    // The D part's registers are reached through the map, since they lie at the family's base; the
    // HSCX registers below are used by their plain numbers.
    if (pending & ipac::ISTA_D) {
        read_d(context, DMAP_ISTA);
    }
    if (pending & ipac::ISTA_D_EXT) {
        read_d(context, DMAP_EXIR);
    }
    struct Source {
        u8 bit;
        u8 reg;
    };
    // Pairs each status bit with the register to read for it. A part whose bit is clear is not
    // read.
    static const Source kHscx[] = {
        {ipac::ISTA_A, hscx::ISTA},
        {ipac::ISTA_A_EXT, hscx::EXIR},
        {ipac::ISTA_B, hscx::ISTA + hscx::CHANNEL_B},
        {ipac::ISTA_B_EXT, hscx::EXIR + hscx::CHANNEL_B},
    };
    for (const Source& source : kHscx) {
        if (pending & source.bit) {
            (void)inp_dataS(context, chip->hscx_port, source.reg);
        }
    }
    return TRUE;
}

BOOLEAN Sync_Init_ISAC(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    // Family 3 shares this entry point but none of the code below, which depends on the Siemens
    // register map.
    if (context->chip_family == CHIP_FAMILY_W6692) {
        return init_w6692_d(context);
    }
    siemens_access* chip = siemens_of(context);
    write_d_list(context, kIsacSetup);
    read_d(context, DMAP_ISTA);
    read_d(context, DMAP_EXIR);
    read_d(context, DMAP_CIR0);
    read_d(context, DMAP_SQRR);
    // On the IPAC the CIX_RS command goes out before CIX_TIM; family 2 gets CIX_TIM alone.
    if (context->chip_family == CHIP_FAMILY_IPAC) {
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_CIX0], isac::CIX_RS);
    }
    outp_dataS(context, chip->isac_port, chip->d_map[DMAP_CIX0], isac::CIX_TIM);
    // Read a second time because the commands just written may have raised new causes, which would
    // otherwise be waiting when the mask opens.
    read_d(context, DMAP_ISTA);
    read_d(context, DMAP_EXIR);
    return TRUE;
}

BOOLEAN Sync_Init_ICC(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    siemens_access* chip = siemens_of(context);
    write_d_list(context, kIccSetup);
    // The map has no entry for MOCR, so its number is added to the FIFO entry, which brings the
    // family's base along.
    outp_dataS(context, chip->isac_port, static_cast<u8>(chip->d_map[DMAP_FIFO] + isac::MOCR),
               isac::MOCR_IDLE);
    read_d(context, DMAP_ISTA);
    read_d(context, DMAP_EXIR);
    read_d(context, DMAP_CIR0);
    outp_dataS(context, chip->isac_port, chip->d_map[DMAP_CIX0], isac::CIX_TIM);
    read_d(context, DMAP_ISTA);
    read_d(context, DMAP_EXIR);
    return TRUE;
}

BOOLEAN Sync_Init_HSCXA(PVOID argument) {
    return init_hscx_channel(static_cast<ORVA100_Context*>(argument), 0);
}

BOOLEAN Sync_Init_HSCXB(PVOID argument) {
    return init_hscx_channel(static_cast<ORVA100_Context*>(argument), hscx::CHANNEL_B);
}

BOOLEAN Init_IPAC(ORVA100_Context* context) {
    return run_locked<Sync_Init_IPAC>(context);
}
BOOLEAN Init_ISAC(ORVA100_Context* context) {
    return run_locked<Sync_Init_ISAC>(context);
}
BOOLEAN Init_ICC(ORVA100_Context* context) {
    return run_locked<Sync_Init_ICC>(context);
}
BOOLEAN Init_HSCXA(ORVA100_Context* context) {
    return run_locked<Sync_Init_HSCXA>(context);
}
BOOLEAN Init_HSCXB(ORVA100_Context* context) {
    return run_locked<Sync_Init_HSCXB>(context);
}

void siemens_mask_chip(ORVA100_Context* context) {
    run_locked<Sync_Mask_Chip>(context);
}

void Phys_Init(ORVA100_Context* context, u8 type, u8 keep) {
    const u8 family = context->chip_family;
    siemens_access* chip = siemens_of(context);
    // The types build on each other: 0 resets the board, 1 programs the chip and leaves the D and
    // B parts masked, 2 sets the working masks and takes the line's present state. Any other type
    // does nothing. A nonzero keep preserves the buffer indexes in step 0 and the D channel's
    // block size and mode in step 2.
    switch (type) {
    case 0:
        if (keep == 0) {
            for (u8 channel = 0; channel < CHANNELS; ++channel) {
                Init_Buffer_Index(context, channel);
            }
        }
        reset_card(context);
        break;
    case 1:
        if (family == CHIP_FAMILY_IPAC) {
            Init_IPAC(context);
            // The shadow is set before the register, so that an interrupt arriving right after the
            // write already finds the right value to restore.
            chip->ipac_mask = ipac::MASK_WORKING;
            outp_dataA(context, chip->ipac_port, ipac::MASK, ipac::MASK_WORKING);
        }
        if (is_siemens(context) || family == CHIP_FAMILY_W6692) {
            // The W6692 takes the ISAC path whatever u_interface says, because only Sync_Init_ISAC
            // has a branch for it.
            if (context->u_interface != 0 && family != CHIP_FAMILY_W6692) {
                Init_ICC(context);
            } else {
                Init_ISAC(context);
            }
            Init_HSCXA(context);
            Init_HSCXB(context);
        }
        if (family == CHIP_FAMILY_HFC_PCI || family == CHIP_FAMILY_HFC_PORT) {
            hfc_phys_init(context, 1);
        }
        break;
    case 2: {
        chan_block* blocks = context->chan_block;
        if (keep == 0) {
            blocks[0].block_size = D_BLOCK_SIZE;
            blocks[0].b_mode = D_MODE_HDLC;
        }
        if (is_siemens(context)) {
            /* Only the C/I change and, except on the IPAC's S/T boards,
               the extended interrupt come through until layer 1 is up; the
               IPAC reports the D part's extended interrupt in its own
               status instead. */
            u8 d_mask = 0xFB;
            // An IPAC on an S/T board keeps 0xFB, with bit 2 open. Every other Siemens board also
            // opens bit 0, and 0xFB & 0xFE gives 0xFA.
            if (!(family == CHIP_FAMILY_IPAC && context->u_interface == 0)) {
                d_mask &= 0xFE;
            }
            blocks[0].int_mask = d_mask;
            outp_dataA(context, chip->isac_port, chip->d_map[DMAP_MASK], d_mask);
            // Only the shadows are set: the chip still holds the 0xFF from the channel set-up, so
            // the B channels stay closed until their shadows are written out.
            blocks[1].int_mask = 0x2F;
            blocks[2].int_mask = 0x2F;
            // 0x2F & 0xF8 gives 0x28: the low three bits are opened, without which channel A's
            // interrupts would not show through channel B on this family.
            if (family == CHIP_FAMILY_ISAC_HSCX) {
                /* Channel B's ISTA also reports channel A's interrupt and
                   both extended interrupts. */
                blocks[2].int_mask &= 0xF8;
            }
        } else if (family == CHIP_FAMILY_W6692) {
            const u8 type_of = context->card_type;
            u8 d_mask = 0xF8;
            // These card types also open bits 3 and 4: 0xF8 & ~0x18 gives 0xE0.
            if (type_of == 12 || type_of == 13 || type_of == 15) {
                d_mask &= static_cast<u8>(~0x18);
            }
            blocks[0].int_mask = d_mask;
            outp_dataA(context, context->port_base, W6692_D_MASK, d_mask);
            blocks[1].int_mask = 0x8C;
            blocks[2].int_mask = 0x8C;
        }
        if (family == CHIP_FAMILY_HFC_PCI || family == CHIP_FAMILY_HFC_PORT) {
            hfc_phys_init(context, 2);
        }
        // Comes after the D mask is open, so that no change is lost: one from before is picked up
        // here, a later one raises its own interrupt. The step is skipped while context->interrupt
        // is null.
        if (is_siemens(context) && context->interrupt != nullptr) {
            run_locked<Sync_Take_CI>(context);
        }
        if (context->analog_port != 0) {
            POTS_Phys_Client_Init(context, keep);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace isdnorva
