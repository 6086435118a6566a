/* Registers of the dual HSCX, the B-channel controllers of the Siemens
   boards (a separate chip on family 2, part of the IPAC on family 1, at
   the same numbers). Channel A serves B1 at 0x00 to 0x3F, channel B serves
   B2 at the same registers plus HSCX_CHANNEL_B; a chan_block's chip half
   offset is that addend. The driver reaches them through the index port
   and the HSCX data port.

   Easy to get wrong: ISTA, EXIR and the receive status are per channel,
   but channel B's ISTA also carries channel A's interrupt (ICA) and both
   channels' extended interrupts (EXA, EXB); reading channel B's ISTA
   clears those bits, so code that re-initialises channel A must not read
   channel B's ISTA, or B2 loses what was pending. In the HDLC modes the
   last FIFO byte of a frame is the chip's receive status byte. */
#pragma once

#include <cstdint>

namespace isdnorva::hscx {

enum : std::uint8_t {
    CHANNEL_B = 0x40, /* added to every register number for channel B */

    FIFO = 0x00, /* read: receive FIFO; write: transmit FIFO */
    ISTA = 0x20, /* read, cleared by reading: interrupt status */
    MASK = 0x20, /* write: interrupt mask, a 1 masks the source */
    STAR = 0x21, /* read: status */
    CMDR = 0x21, /* write: command */
    MODE = 0x22, /* read-write: mode */
    TIMR = 0x23, /* read-write: timer */
    EXIR = 0x24, /* read, cleared by reading: extended interrupt status */
    RBCL = 0x25, /* read: receive byte count, low bits */
    RSTA = 0x27, /* read: receive status; write: address (written 0 at set-up) */
    CCR2 = 0x2C, /* read-write: channel configuration 2 (clock, data inversion) */
    RLCR = 0x2E, /* write: receive length check */
    CCR1 = 0x2F, /* read-write: channel configuration 1 (power up, coding) */
    TSAX = 0x30, /* write: transmit time slot */
    TSAR = 0x31, /* write: receive time slot */
    XCCR = 0x32, /* write: transmit channel capacity (bits per octet - 1) */
    RCCR = 0x33, /* write: receive channel capacity (bits per octet - 1) */
};

/* ISTA */
enum : std::uint8_t {
    ISTA_RME = 0x80, /* receive message end */
    ISTA_RPF = 0x40, /* receive FIFO full */
    ISTA_XPR = 0x10, /* transmit FIFO ready */
    ISTA_ICA = 0x04, /* channel B's ISTA only: channel A interrupt */
    ISTA_EXA = 0x02, /* channel B's ISTA only: channel A extended interrupt */
    ISTA_EXB = 0x01, /* channel B's ISTA only: channel B extended interrupt */
    /* The bits of channel B's ISTA that belong to channel A. */
    ISTA_OF_CHANNEL_A = ISTA_ICA | ISTA_EXA,
};

/* EXIR */
enum : std::uint8_t {
    EXIR_XDU = 0x40, /* transmit data underrun */
    EXIR_RFO = 0x10, /* receive frame overflow */
};

/* The receive status byte (RSTA, and the last FIFO byte of a frame) */
enum : std::uint8_t {
    RSTA_VFR = 0x80, /* valid frame */
    RSTA_RDO = 0x40, /* receive data overflow */
    RSTA_CRC = 0x20, /* CRC correct */
    RSTA_RAB = 0x10, /* receive message aborted */
};

/* STAR */
enum : std::uint8_t { STAR_CEC = 0x04, STAR_XDOV = 0x80, STAR_RLI = 0x08 };

/* CMDR */
enum : std::uint8_t {
    CMDR_RMC = 0x80,
    CMDR_RHR = 0x40, /* reset the receiver (HDLC receiver reset) */
    CMDR_XTF = 0x08,
    CMDR_XME = 0x02,
    CMDR_XRES = 0x01,
    CMDR_RESET_BOTH = 0x41,
};

} // namespace isdnorva::hscx
