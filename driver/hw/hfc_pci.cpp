/* The HFC-S PCI (family 4): its memory window, chip set-up, FIFO reads and
   writes in the window, and its interrupt routine.

   The window is 32 KB of a 64 KB common buffer, aligned to 32 KB, whose
   physical address goes to PCI configuration offset 0x80; the chip reads
   and writes it by bus-master access. The driver writes frame data before
   it moves Z1 and F1 (transmit) and reads data before it moves Z2 and F2
   (receive), so the chip never sees a counter ahead of the data.

   The counters in the window are the chip's word and outside input: each
   is folded into its FIFO's range as it is read (hfc::bound_f, bound_z),
   so that no copy ever leaves the FIFO's data area. A transmit FIFO keeps
   one octet free: full and empty would look alike otherwise. In the
   transparent modes F does not move, and a receive FIFO whose Z1 is just
   behind Z2 is empty, not full.

   Power-off resets the function: back in D0 the window's address and bus
   mastering are set again before the chip is set up.

   Stop and removal give back what start took: bus mastering goes off and
   the window's address is cleared before the common buffer is freed, so
   the chip has nothing left to reach. */
#include "hfcpci.h"

#include "pnp.h"
#include "selftest.h"
#include "siemens.h"

namespace isdnorva {

using namespace hfc;

namespace {

enum : u32 {
    RESET_HOLD_MS = 50,
    PCM_SETTLE_MS = 5,
    PHASE_POLLS = 10,
    PHASE_POLL_US = 100,
    TRAILER_STATUS = 1, /* the status octet is the frame's last */
};

u8* half_of(ORVA100_Context* context, BOOLEAN transmit) {
    hfcp_access* chip = hfcp_of(context);
    return transmit ? chip->tx_half : chip->rx_half;
}

/* A FIFO of the window and its counters. */
struct Window {
    u8* half;
    const Fifo& fifo;

    u8 f(int which) const { return bound_f(fifo, half[fifo.f + which]); }
    void set_f(int which, u8 value) const { half[fifo.f + which] = value; }
    u8* entry(u8 f_value) const {
        return half + fifo.ztable + 4u * static_cast<u32>(bound_f(fifo, f_value) - fifo.f_base);
    }
    u16 z(u8 f_value, int which) const {
        const u8* at = entry(f_value) + 2 * which;
        return bound_z(fifo, static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8);
    }
    void set_z(u8 f_value, int which, u16 value) const {
        u8* at = entry(f_value) + 2 * which;
        at[0] = static_cast<u8>(value);
        at[1] = static_cast<u8>(value >> 8);
    }
    u8* data(u16 z_value) const { return half + fifo.data + (z_value - fifo.z_start); }
    /* Copies between the FIFO from z on and a buffer, split at the end of
       the data area. */
    void copy_out(u16 z_value, u8* to, u16 n) const {
        const u16 first_room = static_cast<u16>(fifo.z_end - z_value + 1);
        const u16 first = n < first_room ? n : first_room;
        RtlCopyMemory(to, data(z_value), first);
        RtlCopyMemory(to + first, half + fifo.data, n - first);
    }
    void copy_in(u16 z_value, const u8* from, u16 n) const {
        const u16 first_room = static_cast<u16>(fifo.z_end - z_value + 1);
        const u16 first = n < first_room ? n : first_room;
        RtlCopyMemory(data(z_value), from, first);
        RtlCopyMemory(half + fifo.data, from + first, n - first);
    }
};

enum : int { F1 = 0, F2 = 1, Z1 = 0, Z2 = 1 };

Window window_of(chan_block* chan, BOOLEAN transmit) {
    return Window{half_of(chan->context, transmit), fifo_of(chan->channel, transmit)};
}

BOOLEAN hdlc_of(const chan_block* chan) {
    return chan->channel == 0 || !transparent_mode(chan->b_mode);
}

BOOLEAN config_read(ORVA100_Context* context, u32 offset, u32* value) {
    u8 bytes[4] = {};
    if (!GetBusData(context->card, offset, bytes)) {
        return FALSE;
    }
    *value = static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 |
             static_cast<u32>(bytes[2]) << 16 | static_cast<u32>(bytes[3]) << 24;
    return TRUE;
}

BOOLEAN config_write(ORVA100_Context* context, u32 offset, u32 value) {
    u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8),
                   static_cast<u8>(value >> 16), static_cast<u8>(value >> 24)};
    return SetBusData(context->card, offset, bytes);
}

void free_common_buffer(hfcp_access* chip) {
    if (chip->common_buffer == nullptr || chip->adapter == nullptr) {
        return;
    }
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = static_cast<LONGLONG>(chip->common_physical);
    chip->adapter->DmaOperations->FreeCommonBuffer(chip->adapter, HFCP_COMMON_BUFFER_BYTES,
                                                   physical, chip->common_buffer, FALSE);
    chip->common_buffer = nullptr;
    chip->common_physical = 0;
    chip->tx_half = nullptr;
    chip->rx_half = nullptr;
}

} // namespace

/* ---------------------------------------------------------------- the window */

u32 HFCP_AllocMWBA(ORVA100_Context* context) {
    hfcp_access* chip = hfcp_of(context);
    chip->context = context;
    if (chip->adapter == nullptr) {
        return HFCP_NO_COMMON_BUFFER;
    }
    /* A start after a failed one finds the old buffer still held. */
    free_common_buffer(chip);
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = 0;
    auto* buffer = static_cast<u8*>(chip->adapter->DmaOperations->AllocateCommonBuffer(
        chip->adapter, HFCP_COMMON_BUFFER_BYTES, &physical, FALSE));
    if (buffer == nullptr) {
        return HFCP_NO_COMMON_BUFFER;
    }
    chip->common_buffer = buffer;
    chip->common_physical = static_cast<std::uint64_t>(physical.QuadPart);
    RtlZeroMemory(buffer, HFCP_COMMON_BUFFER_BYTES);

    /* The window starts at the first 32 KB boundary inside the buffer. */
    const u32 low = static_cast<u32>(chip->common_physical & 0xFFFF);
    u32 skip = 0;
    if (low != 0 && low != HFCP_WINDOW_BYTES) {
        skip = (low < HFCP_WINDOW_BYTES ? HFCP_WINDOW_BYTES : HFCP_COMMON_BUFFER_BYTES) - low;
    }
    chip->tx_half = buffer + skip;
    chip->rx_half = chip->tx_half + HFCP_HALF_BYTES;

    HFCP_EnablePCIMaster(context, FALSE);
    HFCP_ResetAll(context);
    HFCP_Init(context);
    HFCP_AssignMWBA(context, static_cast<u32>(chip->common_physical + skip));
    HFCP_EnablePCIMaster(context, TRUE);
    HFCP_EnablePCMMaster(context, TRUE);
    MyStallExecution(PCM_SETTLE_MS);
    return HFCP_CheckMWBA(context) ? 0 : u32{HFCP_WINDOW_FAILED};
}

BOOLEAN HFCP_RestoreMWBA(ORVA100_Context* context) {
    hfcp_access* chip = hfcp_of(context);
    if (chip->common_buffer == nullptr || chip->tx_half == nullptr) {
        return FALSE;
    }
    const std::uint64_t window =
        chip->common_physical + static_cast<std::uint64_t>(chip->tx_half - chip->common_buffer);
    return HFCP_AssignMWBA(context, static_cast<u32>(window)) && HFCP_EnablePCIMaster(context, TRUE)
               ? TRUE
               : FALSE;
}

BOOLEAN HFCP_CheckMWBA(ORVA100_Context* context) {
    if (hfcp_of(context)->tx_half == nullptr) {
        return FALSE;
    }
    for (u8 channel = 0; channel < CHANNELS; ++channel) {
        const Window w{half_of(context, TRUE), fifo_of(channel, TRUE)};
        const u8* f = w.half + w.fifo.f;
        /* Read raw: a counter out of range fails the check. */
        if (f[F1] != w.fifo.f_max || f[F2] != w.fifo.f_max) {
            return FALSE;
        }
        const u8* entry = w.entry(w.fifo.f_max);
        const u32 z1 = static_cast<u32>(entry[0]) | static_cast<u32>(entry[1]) << 8;
        const u32 z2 = static_cast<u32>(entry[2]) | static_cast<u32>(entry[3]) << 8;
        if (z1 != w.fifo.z_end || z2 != w.fifo.z_end) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOLEAN HFCP_EnablePCIMaster(ORVA100_Context* context, BOOLEAN on) {
    u32 command = 0;
    if (!config_read(context, PCI_CONFIG_COMMAND, &command)) {
        return FALSE;
    }
    command = on ? command | PCI_COMMAND_MASTER : command & ~u32{PCI_COMMAND_MASTER};
    return config_write(context, PCI_CONFIG_COMMAND, command);
}

BOOLEAN HFCP_AssignMWBA(ORVA100_Context* context, u32 physical) {
    return config_write(context, PCI_CONFIG_WINDOW, physical);
}

void HFCP_EnablePCMMaster(ORVA100_Context* context, BOOLEAN on) {
    u8* shadow = hfcp_of(context)->shadow;
    shadow[MST_MODE] =
        on ? static_cast<u8>(shadow[MST_MODE] | 0x01) : static_cast<u8>(shadow[MST_MODE] & ~0x01);
    write_shadow(context, MST_MODE);
}

void HFCP_Release(ORVA100_Context* context) {
    hfcp_access* chip = hfcp_of(context);
    if (chip->common_buffer != nullptr) {
        /* The chip lets go of the window before it goes. */
        if (context->mapped_registers != nullptr) {
            outp_dataS(context, 0, INT_M1, 0);
            outp_dataS(context, 0, INT_M2, 0);
            outp_dataS(context, 0, CIRM, CIRM_RESET);
        }
        HFCP_EnablePCIMaster(context, FALSE);
        HFCP_AssignMWBA(context, 0);
        free_common_buffer(chip);
    }
    if (chip->adapter != nullptr) {
        chip->adapter->DmaOperations->PutDmaAdapter(chip->adapter);
        chip->adapter = nullptr;
    }
    if (context->mapped_registers != nullptr) {
        MmUnmapIoSpace(context->mapped_registers, chip->mapped_length);
        context->mapped_registers = nullptr;
        chip->mapped_registers = nullptr;
    }
}

/* ---------------------------------------------------------------- chip set-up */

void HFCP_ResetAll(ORVA100_Context* context) {
    u8* shadow = hfcp_of(context)->shadow;
    outp_dataS(context, 0, CIRM, static_cast<u8>(shadow[CIRM] | CIRM_RESET));
    MyStallExecution(RESET_HOLD_MS);
    outp_dataS(context, 0, CIRM, shadow[CIRM]);
    MyStallExecution(RESET_HOLD_MS);
}

void HFCP_Init(ORVA100_Context* context) {
    u8* shadow = hfcp_of(context)->shadow;
    RtlZeroMemory(shadow, REGISTERS);
    shadow[CIRM] = CIRM_SHADOW;
    shadow[FIFO_EN] = FIFO_EN_D;
    shadow[SQ_REC] = 0x0F;
    shadow[CLKDEL] = 0x0D;
    shadow[MST_MODE] = 0x01;
    shadow[SCTRL_E] = 0x04;
    static const u8 kFirst[] = {SCTRL,  SCTRL_E2, SCTRL_R, SQ_REC,  CLKDEL, MST_MODE,
                                B1_SSL, CONNECT,  CIRM,    FIFO_EN, SCTRL_E};
    for (u8 reg : kFirst) {
        write_shadow(context, reg);
    }
    HFCP_ClearAllFIFO(context);
    static const u8 kThen[] = {CTMT, SCTRL_E, INT_M1, INT_M2};
    for (u8 reg : kThen) {
        write_shadow(context, reg);
    }
    (void)inp_dataS(context, 0, INT_S1);
    (void)inp_dataS(context, 0, INT_S2);
    const u8 state = static_cast<u8>(inp_dataS(context, 0, STATES) & STATES_STATE);
    shadow[STATES] = state;
    L1_New_State(context, state, nullptr);
}

void HFCP_ClearAllFIFO(ORVA100_Context* context) {
    const u8 shadow = hfcp_of(context)->shadow[FIFO_EN];
    for (u8 bit = 0x01; bit <= 0x20; bit = static_cast<u8>(bit << 1)) {
        outp_dataS(context, 0, FIFO_EN, static_cast<u8>(shadow & ~bit));
        HFCP_WaitInitPhaseA(context);
    }
    write_shadow(context, FIFO_EN);
}

void HFCP_WaitInitPhaseA(ORVA100_Context* context) {
    hfcp_access* chip = hfcp_of(context);
    outp_dataS(context, 0, INT_M2, static_cast<u8>(chip->shadow[INT_M2] | M2_PHASE));
    for (u32 poll = 0; poll < PHASE_POLLS && chip->phase_flag == 0; ++poll) {
        KeStallExecutionProcessor(PHASE_POLL_US);
    }
    write_shadow(context, INT_M2);
    chip->phase_flag = 0;
}

/* ---------------------------------------------------------------- FIFOs */

void HFCP_ConnFIFO(chan_block* chan) {
    u8* shadow = hfcp_of(chan->context)->shadow;
    shadow[FIFO_EN] |=
        static_cast<u8>(fifo_of(chan->channel, TRUE).enable | fifo_of(chan->channel, FALSE).enable);
    write_shadow(chan->context, FIFO_EN);
}

void HFCP_DiscFIFO(chan_block* chan) {
    ORVA100_Context* context = chan->context;
    u8* shadow = hfcp_of(context)->shadow;
    shadow[FIFO_EN] &= static_cast<u8>(
        ~(fifo_of(chan->channel, TRUE).enable | fifo_of(chan->channel, FALSE).enable));
    write_shadow(context, FIFO_EN);
    HFCP_WaitInitPhaseA(context);
    if (hfcp_of(context)->tx_half == nullptr) {
        return;
    }
    /* Both FIFOs emptied: queued frames dropped, unread frames skipped.
       The transmit Z1 goes back to the chip's Z2 too: octets a transparent
       channel left queued would otherwise open the next HDLC frame. */
    const Window tx = window_of(chan, TRUE);
    const u8 tx_f2 = tx.f(F2);
    tx.set_f(F1, tx_f2);
    tx.set_z(tx_f2, Z1, tx.z(tx_f2, Z2));
    const Window rx = window_of(chan, FALSE);
    u8 f2 = rx.f(F2);
    rx.set_z(f2, Z2, rx.z(f2, Z1));
    const u8 f1 = rx.f(F1);
    for (u32 step = 0; step < rx.fifo.f_modulus && f2 != f1; ++step) {
        f2 = next_f(rx.fifo, f2);
        rx.set_z(f2, Z2, rx.z(f2, Z1));
        rx.set_f(F2, f2);
    }
}

u16 HFCP_WriteS(chan_block* chan, const u8* from, u16 count) {
    if (count == 0 || hfcp_of(chan->context)->tx_half == nullptr) {
        return 0;
    }
    const Window w = window_of(chan, TRUE);
    const BOOLEAN hdlc = hdlc_of(chan);
    const u8 f1 = w.f(F1);
    u8 slot = f1;
    if (hdlc) {
        slot = next_f(w.fifo, f1);
        if (slot == w.f(F2)) {
            return 0; /* every frame slot in use */
        }
    }
    const u16 z1 = w.z(f1, Z1);
    const u16 z2 = w.z(w.f(F2), Z2);
    /* One octet stays free, or a full FIFO would read as empty. */
    const u16 queued = z_distance(w.fifo, z2, z1);
    const u16 free_octets = static_cast<u16>(w.fifo.size - 1 - queued);
    if (count > free_octets) {
        return 0;
    }
    w.copy_in(z1, from, count);
    w.set_z(slot, Z1, step_z(w.fifo, z1, count));
    if (hdlc) {
        w.set_f(F1, slot);
    }
    return count;
}

u16 HFCP_Read(chan_block* chan, u8* to, u16 room, u8* bad) {
    *bad = 0;
    if (hfcp_of(chan->context)->tx_half == nullptr) {
        return 0;
    }
    const Window w = window_of(chan, FALSE);
    const BOOLEAN hdlc = hdlc_of(chan);
    const u8 f2 = w.f(F2);
    if (hdlc && w.f(F1) == f2) {
        return 0; /* no complete frame */
    }
    const u16 z1 = w.z(f2, Z1);
    const u16 z2 = w.z(f2, Z2);
    const u16 limit = Rx_Limit(chan) < room ? Rx_Limit(chan) : room;
    if (!hdlc) {
        /* Z1 is the last octet written: Z2 just behind it is an empty
           FIFO. The block waits until it is whole. */
        const u16 waiting = z_distance(w.fifo, z2, step_z(w.fifo, z1, 1));
        if (limit == 0 || waiting < limit) {
            return 0;
        }
        w.copy_out(z2, to, limit);
        w.set_z(f2, Z2, step_z(w.fifo, z2, limit));
        return limit;
    }
    const u8 next = next_f(w.fifo, f2);
    u16 n = 0;
    if (z1 != z2) {
        const u16 length = static_cast<u16>(z_distance(w.fifo, z2, z1) + TRAILER_STATUS);
        const u16 status_at = step_z(w.fifo, z2, length - 1u);
        if (length <= RX_TRAILER || length - RX_TRAILER > limit || *w.data(status_at) != 0) {
            *bad = 1;
        } else {
            n = static_cast<u16>(length - RX_TRAILER);
            w.copy_out(z2, to, n);
        }
    }
    /* The frame (good or bad) is consumed; the next begins behind it. */
    w.set_z(f2, Z2, z1);
    w.set_z(next, Z2, step_z(w.fifo, z1, 1));
    w.set_f(F2, next);
    return n;
}

/* ---------------------------------------------------------------- interrupt */

BOOLEAN ISR_HFCP(PKINTERRUPT, PVOID service_context) {
    static const FifoOps kOps = {HFCP_Read, HFCP_WriteS};
    return hfc_isr(static_cast<ORVA100_Context*>(service_context), kOps);
}

} // namespace isdnorva
