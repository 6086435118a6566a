/* Adapter identification. The hardware id of an adapter device (its
   enumeration key, see GetHardwareKey) decides its CardType: the passive
   boards on ISA plug-and-play, PCI and PC card, the passive USB adapter, and
   the terminal adapters behind a serial port or on USB. Each kind keeps its
   ids in one table below; the position in the table gives the type. PCI
   boards built by partners carry the family's chips under their own vendor
   id and are found by their subsystem ids instead. The switch variant
   (SwitchIndex) comes from the adapter's "SWITCH" setting. */
#pragma once

#include "isdnorva.h"

namespace isdnorva {

enum : u8 {
    CARD_TYPE_NONE = 0xFF,
    CARD_TYPE_PCI_FIRST = 9,
    CARD_TYPE_PC_CARD = 16,
    CARD_TYPE_USB = 64,
    CARD_TYPE_SERIAL_TA = 128,
    CARD_TYPE_USB_TA = 192,
    CARD_TYPE_VARIANT_BOARD = 6, /* the ISA board whose instance names its variant */
    CARD_TYPE_TA_FAMILY = 0x80,  /* bit 7: the terminal adapter family */
};

enum {
    ISA_IDS = 9,
    PCI_IDS = 7,
    USB_IDS = 2,
    SERIAL_TA_IDS = 8,
    USB_TA_IDS = 4,
    SWITCH_COUNT = 28,
    DEFAULT_SWITCH = 6, /* "EURO ISDN" */
};

/* The hardware-id tables, in the order of their CardType. */
extern const WCHAR* const staIsaIds[ISA_IDS];
extern const WCHAR* const staPciIds[PCI_IDS];
extern const WCHAR* const staPcCardId;
extern const WCHAR* const staUsbIds[USB_IDS];
extern const WCHAR* const staSerialIds[SERIAL_TA_IDS];
extern const WCHAR* const staUsbTaIds[USB_TA_IDS];

/* The PCI vendors: the family's own, and the two partners whose boards are
   re-keyed by subsystem ids; the first partner's subsystem id
   PCI_PARTNER1_SUBSYSTEM stands for the board of type 11. */
enum : u16 {
    PCI_OWN_VENDOR = 0x1A2B,
    PCI_PARTNER1_VENDOR = 0x1B3C,
    PCI_PARTNER2_VENDOR = 0x1C4D,
    PCI_PARTNER1_SUBSYSTEM = 0x2000,
    PCI_TYPE11_DEVICE = 0x0120,
};

/* Offset of the subsystem vendor and subsystem id dword. */
enum : u32 { PCI_SUBSYSTEM_OFFSET = 0x2C };

/* Identifies the adapter of `driver_key`. `*card_type` is 0xFF unless the
   result is STATUS_SUCCESS; `*variant` and `*u_flag` are set for the board
   of type 6 only (0 otherwise). STATUS_INTERNAL_ERROR when there is no
   hardware key, the PCI configuration cannot be read or no id matches. */
NTSTATUS GetCardType(Card* card, const WCHAR* driver_key, u8* card_type, u8* variant, u8* u_flag);

/* The switch names by SwitchIndex. */
struct SwitchEntry {
    const char* name;
    u8 index;
};
extern const SwitchEntry staSwitchTable[SWITCH_COUNT];

/* The index of a switch name (ignoring case); 6 when it is none. */
u8 SwitchIndexOf(const WCHAR* name);
/* The adapter's "SWITCH" as a SwitchIndex; 6 when missing or unknown. */
u8 GetSwitchIndex(Card* card);

} // namespace isdnorva
