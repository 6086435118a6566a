/* Adapter identification from the hardware key, and the switch variant.

   The hardware key is outside input (it comes from the system's enumeration
   of whatever the user plugged in): every id is found by a bounded substring
   search, the ISA instance is read as hexadecimal only as far as it is
   hexadecimal, and the PCI re-keying writes into a buffer sized for it. */
#include "cardtype.h"

#include "orva/registry_names.h"
#include "pnp.h"
#include "regutil.h"

namespace isdnorva {

const WCHAR* const staIsaIds[ISA_IDS] = {
    u"ORV0100", u"ORV0101", u"ORV0102", u"ORV0103", u"ORV0104",
    u"ORV0105", u"ORV0106", u"ORV0107", u"ORV0108",
};

/* Type 9 is the family's own board that partners also build; type 11 is
   the board the first partner sells under its subsystem id 0x2000. */
const WCHAR* const staPciIds[PCI_IDS] = {
    u"VEN_1A2B&DEV_0100", u"VEN_1A2B&DEV_0110", u"VEN_1A2B&DEV_0120", u"VEN_1A2B&DEV_0130",
    u"VEN_1A2B&DEV_0140", u"VEN_1A2B&DEV_0150", u"VEN_1A2B&DEV_0160",
};

const WCHAR* const staPcCardId = u"ORVA-ISDN_PC_CARD-3C5D";

const WCHAR* const staUsbIds[USB_IDS] = {u"VID_1A2B&PID_0040", u"VID_1A2B&PID_0041"};

const WCHAR* const staSerialIds[SERIAL_TA_IDS] = {
    u"ORV0200", u"ORV0201", u"ORV0202", u"ORV0203", u"ORV0204", u"ORV0205", u"ORV0206", u"ORV0207",
};

const WCHAR* const staUsbTaIds[USB_TA_IDS] = {
    u"VID_1A2B&PID_00C0",
    u"VID_1A2B&PID_00C1",
    u"VID_1A2B&PID_00C2",
    u"VID_1A2B&PID_00C3",
};

namespace {

namespace names = orva::registry_names;

/* The PCI keys whose boards are told apart by their subsystem ids: the
   family's own board, the W6692 chip and the HFC-S PCI chip. */
const WCHAR* const kRekeyedPciIds[3] = {u"VEN_1A2B&DEV_0100", u"VEN_1050&DEV_6692",
                                        u"VEN_1397&DEV_2BD0"};

BOOLEAN contains(const WCHAR* text, const WCHAR* part) {
    const u32 n = wcs_length(text);
    const u32 m = wcs_length(part);
    for (u32 i = 0; i + m <= n; ++i) {
        u32 k = 0;
        while (k < m && text[i + k] == part[k]) {
            ++k;
        }
        if (k == m) {
            return TRUE;
        }
    }
    return FALSE;
}

/* Position of the first table id found in `text`, or `count`. */
u32 find_id(const WCHAR* text, const WCHAR* const* table, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (contains(text, table[i])) {
            return i;
        }
    }
    return count;
}

void upcase_in_place(WCHAR* text) {
    for (u32 i = 0; text[i] != 0; ++i) {
        text[i] = RtlUpcaseUnicodeChar(text[i]);
    }
}

/* The hexadecimal number after the last ampersand, as far as it reads. */
u32 hex_after_last_ampersand(const WCHAR* key) {
    const WCHAR* tail = key;
    for (const WCHAR* p = key; *p != 0; ++p) {
        if (*p == u'&') {
            tail = p + 1;
        }
    }
    u32 value = 0;
    for (; *tail != 0; ++tail) {
        const WCHAR c = *tail;
        u32 digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else {
            break;
        }
        value = (value << 4) | digit;
    }
    return value;
}

void hex4(WCHAR* to, u16 value) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 4; ++i) {
        to[i] = static_cast<WCHAR>(digits[(value >> (12 - 4 * i)) & 0xF]);
    }
}

/* "VEN_%.4X&DEV_%.4X" of a subsystem vendor and subsystem id. */
void subsystem_key(WCHAR* to, u16 vendor, u16 device) {
    wcs_copy(to, 18, u"VEN_xxxx&DEV_xxxx");
    hex4(to + 4, vendor);
    hex4(to + 13, device);
}

BOOLEAN read_subsystem(Card* card, u16* vendor, u16* device) {
    u8 dword[4] = {};
    if (!GetBusData(card, PCI_SUBSYSTEM_OFFSET, dword)) {
        return FALSE;
    }
    *vendor = static_cast<u16>(dword[0] | dword[1] << 8);
    *device = static_cast<u16>(dword[2] | dword[3] << 8);
    return TRUE;
}

/* The terminal adapter id of a USB key: the part between its first and
   third ampersand, cut to `size` characters. */
void usb_device_id(WCHAR* to, u32 size, const WCHAR* key) {
    u32 at = 0;
    while (key[at] != 0 && key[at] != u'&') {
        ++at;
    }
    if (key[at] == 0) {
        to[0] = 0;
        return;
    }
    ++at;
    u32 n = 0;
    u32 ampersands = 1;
    for (; key[at] != 0 && n + 1 < size; ++at) {
        if (key[at] == u'&' && ++ampersands == 3) {
            break;
        }
        to[n++] = key[at];
    }
    to[n] = 0;
}

NTSTATUS identify(Card* card, WCHAR* key, u8* card_type, u8* variant, u8* u_flag) {
    u8 isa_variant = 0;
    u8 isa_u = 0;
    if (contains(key, u"ISAPNP")) {
        const u32 instance = hex_after_last_ampersand(key);
        isa_variant = static_cast<u8>(instance);
        isa_u = ((instance >> 8) & 0xFF) == 0x55 ? 1 : 0;
    }
    /* A re-keyed PCI key replaces the hardware key for the table search. */
    WCHAR rekeyed[18];
    const WCHAR* search = key;
    if (contains(key, u"PCI")) {
        u16 vendor = 0;
        u16 device = 0;
        if (!read_subsystem(card, &vendor, &device)) {
            return STATUS_INTERNAL_ERROR;
        }
        if (find_id(key, kRekeyedPciIds, 3) < 3) {
            if (!read_subsystem(card, &vendor, &device)) {
                return STATUS_INTERNAL_ERROR;
            }
            if (vendor == PCI_PARTNER1_VENDOR) {
                vendor = PCI_OWN_VENDOR;
                if (device == PCI_PARTNER1_SUBSYSTEM) {
                    device = PCI_TYPE11_DEVICE;
                }
            } else if (vendor == PCI_PARTNER2_VENDOR) {
                vendor = PCI_OWN_VENDOR;
            }
            subsystem_key(rekeyed, vendor, device);
            search = rekeyed;
        }
    }
    u32 found = find_id(search, staIsaIds, ISA_IDS);
    if (found < ISA_IDS) {
        *card_type = static_cast<u8>(found);
        if (found == CARD_TYPE_VARIANT_BOARD) {
            *variant = isa_variant;
            *u_flag = isa_u;
        }
        return STATUS_SUCCESS;
    }
    found = find_id(search, staPciIds, PCI_IDS);
    if (found < PCI_IDS) {
        *card_type = static_cast<u8>(CARD_TYPE_PCI_FIRST + found);
        return STATUS_SUCCESS;
    }
    if (contains(search, staPcCardId)) {
        *card_type = CARD_TYPE_PC_CARD;
        return STATUS_SUCCESS;
    }
    /* The USB ids are matched on the upper-cased key; the terminal adapter
       search below starts again from the key as it was. */
    const u32 length = wcs_length(search);
    auto* upper = static_cast<WCHAR*>(ExAllocatePool(NonPagedPool, (length + 1) * sizeof(WCHAR)));
    if (upper == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    wcs_copy(upper, length + 1, search);
    upcase_in_place(upper);
    found = find_id(upper, staUsbIds, USB_IDS);
    ExFreePool(upper);
    if (found < USB_IDS) {
        *card_type = CARD_TYPE_USB;
        return STATUS_SUCCESS;
    }

    WCHAR id[64];
    if (contains(search, u"USB")) {
        usb_device_id(id, 64, search);
    } else if (bOS98 && card != nullptr && card->capi != nullptr) {
        SerenumPort* port = GetSerenum(card->capi, FALSE);
        if (port == nullptr) {
            return STATUS_INTERNAL_ERROR;
        }
        wcs_copy(id, 64, port->id);
    } else {
        return STATUS_INTERNAL_ERROR;
    }
    found = find_id(id, staSerialIds, SERIAL_TA_IDS);
    if (found < SERIAL_TA_IDS) {
        *card_type = static_cast<u8>(CARD_TYPE_SERIAL_TA + found);
        return STATUS_SUCCESS;
    }
    upcase_in_place(id);
    found = find_id(id, staUsbTaIds, USB_TA_IDS);
    if (found < USB_TA_IDS) {
        *card_type = static_cast<u8>(CARD_TYPE_USB_TA + found);
        return STATUS_SUCCESS;
    }
    return STATUS_INTERNAL_ERROR;
}

constexpr SwitchEntry switch_entry(u8 index) {
    return SwitchEntry{names::kSwitchNames[index], index};
}

/* Compares a registry text with a switch name, ignoring case. */
BOOLEAN same_switch_name(const WCHAR* text, const char* name) {
    u32 i = 0;
    for (; name[i] != 0; ++i) {
        if (RtlUpcaseUnicodeChar(text[i]) !=
            RtlUpcaseUnicodeChar(static_cast<WCHAR>(static_cast<unsigned char>(name[i])))) {
            return FALSE;
        }
    }
    return text[i] == 0;
}

} // namespace

static_assert(SWITCH_COUNT == names::kSwitchCount);
static_assert(DEFAULT_SWITCH == names::kDefaultSwitchIndex);

const SwitchEntry staSwitchTable[SWITCH_COUNT] = {
    switch_entry(0),  switch_entry(1),  switch_entry(2),  switch_entry(3),  switch_entry(4),
    switch_entry(5),  switch_entry(6),  switch_entry(7),  switch_entry(8),  switch_entry(9),
    switch_entry(10), switch_entry(11), switch_entry(12), switch_entry(13), switch_entry(14),
    switch_entry(15), switch_entry(16), switch_entry(17), switch_entry(18), switch_entry(19),
    switch_entry(20), switch_entry(21), switch_entry(22), switch_entry(23), switch_entry(24),
    switch_entry(25), switch_entry(26), switch_entry(27),
};

NTSTATUS GetCardType(Card* card, const WCHAR* driver_key, u8* card_type, u8* variant, u8* u_flag) {
    *card_type = CARD_TYPE_NONE;
    *variant = 0;
    *u_flag = 0;
    WCHAR* key = nullptr;
    if (driver_key == nullptr || !GetHardwareKey(driver_key, &key)) {
        return STATUS_INTERNAL_ERROR;
    }
    const NTSTATUS status = identify(card, key, card_type, variant, u_flag);
    ExFreePool(key);
    if (!NT_SUCCESS(status)) {
        *card_type = CARD_TYPE_NONE;
        *variant = 0;
        *u_flag = 0;
    }
    return status;
}

u8 SwitchIndexOf(const WCHAR* name) {
    for (const SwitchEntry& entry : staSwitchTable) {
        if (same_switch_name(name, entry.name)) {
            return entry.index;
        }
    }
    return DEFAULT_SWITCH;
}

u8 GetSwitchIndex(Card* card) {
    /* An instance beyond the driver key table has no settings to read. */
    if (card == nullptr || card->capi == nullptr || card->instance >= MAX_INSTANCES) {
        return DEFAULT_SWITCH;
    }
    WCHAR name[SWITCH_VALUE_BYTES / 2 + 1] = {};
    if (!NT_SUCCESS(ReadRegistry(card->capi->driver_keys[card->instance], names::kSwitch.wide,
                                 REG_SZ, name, SWITCH_VALUE_BYTES, TRUE))) {
        return DEFAULT_SWITCH;
    }
    return SwitchIndexOf(name);
}

} // namespace isdnorva
