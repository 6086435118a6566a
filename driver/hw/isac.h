/* Registers of the ISAC (S/T interface) and of the ICC (U interface), the
   D-channel controllers of the Siemens boards. Numbers are those of a
   separate chip (family 2); the IPAC holds the same controller at these
   numbers plus IPAC_ISAC_BASE. The driver reaches them through the board's
   index port and ISAC data port, and by number only through the
   D-channel register map of the chip access block (siemens.h), so that one
   code path serves both families.

   Easy to get wrong: read and write registers share numbers (ISTA/MASK,
   STAR/CMDR, EXIR/XAD1, RBCL/XAD2, CIR0/CIX0, MOR1/MOX1, MOSR/MOCR,
   SQRR/SQXR); reading ISTA and EXIR clears them; CIR0 reports a C/I code
   only once, with bit 0x02 set, until it changes again. */
#pragma once

#include <cstdint>

namespace isdnorva::isac {

enum : std::uint8_t {
    FIFO = 0x00,  /* read: receive FIFO; write: transmit FIFO */
    ISTA = 0x20,  /* read, cleared by reading: interrupt status */
    MASK = 0x20,  /* write: interrupt mask, a 1 masks the source */
    STAR = 0x21,  /* read: status */
    CMDR = 0x21,  /* write: command */
    MODE = 0x22,  /* read-write: mode */
    TIMR = 0x23,  /* read-write: timer */
    EXIR = 0x24,  /* read, cleared by reading: extended interrupt status */
    RBCL = 0x25,  /* read: receive byte count, low bits */
    RSTA = 0x27,  /* read: receive status of the frame just ended */
    RBCH = 0x2A,  /* read: receive byte count, high bits */
    SPCR2 = 0x2B, /* write: second serial port control, written 0 at set-up */
    SPCR = 0x30,  /* read-write: serial port control (IOM-2; U activation) */
    CIR0 = 0x31,  /* read: C/I indication */
    CIX0 = 0x31,  /* write: C/I command */
    MOR1 = 0x34,  /* read: monitor channel 1 receive (the U transceiver's) */
    MOX1 = 0x34,  /* write: monitor channel 1 transmit */
    C1R = 0x35,   /* read-write: B1 channel register, unused */
    C2R = 0x36,   /* read-write: B2 channel register, unused */
    STCR = 0x37,  /* write: synchronous transfer control */
    ADF1 = 0x38,  /* write: additional feature 1 */
    ADF2 = 0x39,  /* write: additional feature 2 */
    MOSR = 0x3A,  /* read, cleared by reading: monitor status */
    MOCR = 0x3A,  /* write: monitor control */
    SQRR = 0x3B,  /* read: S/Q channel receive */
    SQXR = 0x3B,  /* write: S/Q channel transmit */
};

/* ISTA */
enum : std::uint8_t {
    ISTA_RME = 0x80,  /* receive message end */
    ISTA_RPF = 0x40,  /* receive FIFO full (a block of FIFO size waits) */
    ISTA_XPR = 0x10,  /* transmit FIFO ready */
    ISTA_CISQ = 0x04, /* C/I or S/Q change */
    ISTA_EXI = 0x01,  /* extended interrupt, see EXIR */
};

/* EXIR */
enum : std::uint8_t {
    EXIR_XMR = 0x80, /* transmit message repeat */
    EXIR_XDU = 0x40, /* transmit data underrun */
    EXIR_RFO = 0x10, /* receive frame overflow */
    EXIR_MOS = 0x04, /* monitor status, see MOSR */
};

/* RSTA, masked with RSTA_MASK */
enum : std::uint8_t {
    RSTA_MASK = 0x70,
    RSTA_RDO = 0x40, /* receive data overflow */
    RSTA_CRC = 0x20, /* CRC correct: with nothing else, a good frame */
    RSTA_RAB = 0x10, /* receive message aborted */
};

/* CMDR */
enum : std::uint8_t {
    CMDR_RMC = 0x80,  /* receive message complete: release the FIFO */
    CMDR_RRES = 0x40, /* reset the receiver */
    CMDR_XTF = 0x08,  /* transmit the FIFO block */
    CMDR_XME = 0x02,  /* with XTF: the block ends the frame */
    CMDR_XRES = 0x01, /* reset the transmitter */
};

/* CIR0 */
enum : std::uint8_t {
    CIR0_SQC = 0x80,     /* S/Q channel change */
    CIR0_CODE = 0x3C,    /* the C/I code, shifted left by two */
    CIR0_CHANGED = 0x02, /* the C/I code changed */
};

/* C/I codes as CIR0 AND CIR0_CODE reports them. S/T terminal (I.430):
   DR deactivation request, RSY resynchronising, PU power up, AR activation
   request (INFO 2), AI8/AI10 activation indication (INFO 4 with priority
   class 8 or 10), DI deactivation indication (INFO 0). The ICC reports its
   U-interface indications in the same field. */
enum : std::uint8_t {
    CI_DR = 0x00,
    CI_RSY = 0x10,
    CI_PU = 0x1C,
    CI_AR = 0x20,
    CI_AI8 = 0x30,
    CI_AI10 = 0x34,
    CI_U_MONITOR = 0x38, /* ICC: the monitor channel opens */
    CI_DI = 0x3C,
};

/* C/I commands written to CIX0: the code shifted left by two, the low two
   bits as the chip wants them. */
enum : std::uint8_t {
    CIX_TIM = 0x03,  /* code 0: timing, deactivate */
    CIX_RS = 0x07,   /* code 1: reset */
    CIX_AR8 = 0x23,  /* code 8: activation request, priority class 8 */
    CIX_AR10 = 0x24, /* code 9: activation request, priority class 10 */
    CIX_AIU = 0x33,  /* code 0xC: U interface, activation indication */
    CIX_DIU = 0x3F,  /* code 0xF: U interface, deactivation */
};

/* SQRR */
enum : std::uint8_t { SQRR_MSYN = 0x10 };
/* SQXR values written on an S/Q change */
enum : std::uint8_t { SQXR_IDLE = 0x10, SQXR_SYNC = 0x1F };

/* MOSR and MOCR (the monitor channel of the U-interface boards) */
enum : std::uint8_t {
    MOSR_MDR = 0x08, /* a byte was received */
    MOSR_MER = 0x04, /* end of message received */
    MOSR_MDA = 0x02, /* the byte sent was acknowledged */
    MOSR_MAB = 0x01, /* the far end aborted */
    MOCR_IDLE = 0x0A,
    MOCR_RECEIVING = 0x0E,
    MOCR_TRANSMIT = 0x03,
};

/* SPCR: the U-interface boards write this before an activation request. */
enum : std::uint8_t { SPCR_U_ACTIVATE = 0x80, SPCR_LOOPBACK = 0x0F };

} // namespace isdnorva::isac
