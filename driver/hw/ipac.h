/* Registers of the IPAC's own block (family 1). The IPAC combines an
   ISAC-type D-channel controller at IPAC_ISAC_BASE (0x80 to 0xBF, see
   isac.h) and a dual HSCX at 0x00 to 0x7F (hscx.h) with this block at 0xC0
   to 0xCC. On the boards one index port selects a register and a single
   data port reads and writes it.

   Easy to get wrong: ISTA (0xC1) reports which part interrupted and reading
   it clears nothing; the part's own status must be read. The driver keeps
   the value last written to MASK as a shadow in the chip access block,
   because MASK shares its number with ISTA and cannot be read back. */
#pragma once

#include <cstdint>

namespace isdnorva::ipac {

enum : std::uint8_t {
    ISAC_BASE = 0x80, /* the D-channel controller's registers start here */
    CONF = 0xC0,      /* write: configuration */
    ISTA = 0xC1,      /* read: interrupt status of the parts */
    MASK = 0xC1,      /* write: interrupt mask of the parts */
    ID = 0xC2,        /* read: version */
    ACFG = 0xC3,      /* write: auxiliary configuration */
    AOE = 0xC4,       /* write: auxiliary output enable */
    ARX = 0xC5,       /* read: auxiliary input */
    ATX = 0xC5,       /* write: auxiliary output */
    PITA1 = 0xC6,     /* write: programmable interface, terminal A1 */
    PITA2 = 0xC7,     /* write: programmable interface, terminal A2 */
    POTA1 = 0xC8,     /* write: programmable output, terminal A1 */
    POTA2 = 0xC9,     /* write: programmable output A2; bit 0x20 holds the board in reset */
    PCFG = 0xCA,      /* write: pin configuration */
    SCFG = 0xCB,      /* write: S/T configuration */
    TIMR2 = 0xCC,     /* write: timer 2 */
};

/* ISTA */
enum : std::uint8_t {
    ISTA_D = 0x20,     /* D-channel interrupt */
    ISTA_D_EXT = 0x10, /* D-channel extended interrupt */
    ISTA_A = 0x08,     /* HSCX channel A interrupt */
    ISTA_A_EXT = 0x04, /* HSCX channel A extended interrupt */
    ISTA_B = 0x02,     /* HSCX channel B interrupt */
    ISTA_B_EXT = 0x01, /* HSCX channel B extended interrupt */
};

enum : std::uint8_t {
    MASK_ALL = 0xFF,
    MASK_WORKING = 0xC0, /* every part's interrupt let through */
    POTA2_RESET = 0x20,
};

} // namespace isdnorva::ipac
