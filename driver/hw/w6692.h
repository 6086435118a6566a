/* Registers of the W6692, the single-chip S/T controller of the PCI boards
   of family 3: the layer-1 transceiver, the D-channel HDLC controller, two
   B-channel controllers and two external inputs. Every register is one
   port of the board's 256-port range, addressed from the chip port base.
   B2's registers are B1's plus B2_OFFSET (the chan_block's half offset).

   Easy to get wrong: reading ISTA, D_EXIR and B_EXIR clears them; a D
   frame's status is in D_RSTA, and D_EXIR holds transmitter events
   (collision, underrun) that say nothing of a received frame; several
   numbers are read by one role and written by another (PORT). */
#pragma once

#include <cstdint>

namespace isdnorva::w6692 {

enum : std::uint8_t {
    D_RFIFO = 0x00, /* read: D receive FIFO */
    D_XFIFO = 0x04, /* write: D transmit FIFO */
    D_CMDR = 0x08,  /* write: D command */
    D_MODE = 0x0C,  /* read-write: D mode, bit 0 loopback */
    D_TIMR = 0x10,  /* read-write: timer, written 0 at set-up */
    ISTA = 0x14,    /* read, cleared by reading: interrupt status */
    IMASK = 0x18,   /* read-write: interrupt mask, a 1 masks the source */
    D_EXIR = 0x1C,  /* read, cleared by reading: D extended status */
    D_EXIM = 0x20,  /* read-write: D extended mask */
    D_XSTA = 0x24,  /* read: D transmit status */
    D_RSTA = 0x28,  /* read: status of the D frame just ended */
    D_RBCL = 0x48,  /* read: D receive byte count, low bits */
    CTL = 0x54,     /* read-write: control, bit 5 the chip reset */
    CIR = 0x58,     /* read: C/I indication and S/Q change */
    CIX = 0x5C,     /* write: C/I command */
    SQR = 0x60,     /* read: S/Q receive; the analog port's inputs */
    SQX = 0x64,     /* write: S/Q transmit */
    PCTL = 0x68,    /* read-write: voice path channel */
    GCR = 0x7C,     /* read-write: general control, written 0 at set-up */
    /* B1 registers */
    B_RFIFO = 0x80, /* read: B receive FIFO */
    B_XFIFO = 0x84, /* write: B transmit FIFO */
    B_CMDR = 0x88,  /* write: B command */
    B_MODE = 0x8C,  /* read-write: B mode, 0 off */
    B_EXIR = 0x90,  /* read, cleared by reading: B interrupt status */
    B_EXIM = 0x94,  /* read-write: B interrupt mask */
    B_STAR = 0x98,  /* read: B status, with the status of the frame ended */
    B_ADM1 = 0x9C,  /* read-write: written 0xFF at channel reset */
    B_ADM2 = 0xA0,  /* read-write: written 0xFF at channel reset */
    B_RBCL = 0xAC,  /* read: B receive byte count, low bits */
    PORT = 0xF4,    /* read: DTMF digit; write: analog port outputs */
    B2_OFFSET = 0x40,
};

/* ISTA and IMASK */
enum : std::uint8_t {
    ISTA_D_RMR = 0x80, /* a D receive block waits */
    ISTA_D_RME = 0x40, /* D receive message end */
    ISTA_D_XFR = 0x20, /* D transmit FIFO ready */
    ISTA_XINT1 = 0x10, /* external input 1: hook */
    ISTA_XINT0 = 0x08, /* external input 0: DTMF */
    ISTA_D_EXI = 0x04, /* D extended status, see D_EXIR */
    ISTA_B1 = 0x02,
    ISTA_B2 = 0x01,
    ISTA_D_ALL = 0xE4,
};

/* D_EXIR */
enum : std::uint8_t {
    EXIR_RDOV = 0x80, /* receive overflow */
    EXIR_XDUN = 0x40, /* transmit underrun */
    EXIR_XCOL = 0x20, /* transmit collision */
    EXIR_ISC = 0x04,  /* C/I or S/Q change */
};

/* D_XSTA */
enum : std::uint8_t { XSTA_XDOW = 0x80 /* transmitter must restart */ };

/* D_RSTA, and the frame status bits of B_STAR */
enum : std::uint8_t {
    RSTA_RDOV = 0x40, /* the frame overflowed the FIFO */
    RSTA_CRCE = 0x20, /* CRC error */
    RSTA_RMB = 0x10,  /* aborted */
    RSTA_BAD = 0x70,
};

/* D_CMDR */
enum : std::uint8_t {
    D_CMDR_RACK = 0x80,
    D_CMDR_RRST = 0x40,
    D_CMDR_XMS = 0x08,
    D_CMDR_XME = 0x02,
    D_CMDR_XRST = 0x01,
};

/* B_CMDR; bit 0x20 keeps the receiver active */
enum : std::uint8_t {
    B_CMDR_RACK = 0xA0,
    B_CMDR_RRST = 0x60,
    B_CMDR_XMS = 0x24,
    B_CMDR_XME = 0x26,
    B_CMDR_XRST = 0x21,
};

/* B_EXIR and B_EXIM */
enum : std::uint8_t {
    B_EXIR_RMR = 0x40,
    B_EXIR_RME = 0x20,
    B_EXIR_RDOV = 0x10,
    B_EXIR_XFR = 0x02,
    B_EXIR_XDUN = 0x01,
};

/* B_STAR */
enum : std::uint8_t { B_STAR_XDOW = 0x04 };

/* CIR */
enum : std::uint8_t {
    CIR_SCC = 0x80, /* S/Q change */
    CIR_ICC = 0x40, /* C/I code change */
    CIR_CODE = 0x0F,
};

/* SQR */
enum : std::uint8_t { SQR_SQ = 0x20 };

/* C/I commands (CIX) and indications (CIR) */
enum : std::uint8_t {
    CI_DEACTIVATE = 0x0, /* command; indication: deactivate request */
    CI_RSY = 0x4,        /* resynchronising */
    CI_CODE_6 = 0x6,
    CI_PU = 0x7,   /* power up */
    CI_AR8 = 0x8,  /* command: activate, priority 8; indication: AR */
    CI_AR10 = 0x9, /* command: activate, priority 10 */
    CI_AI8 = 0xC,
    CI_AI10 = 0xD,
    CI_DI = 0xF,
};

} // namespace isdnorva::w6692
