/* The B protocol of a call: read from CONNECT_REQ, CONNECT_RESP and
   SELECT_B_PROTOCOL_REQ into the call record, completed with defaults,
   and checked against the protocols this stack carries. */
#include "capi.h"

#include "v110.h"

#include <cstring>

namespace isdnorva {

namespace {

/* A CAPI struct's contents inside the bounds of an enclosing struct. */
struct Cursor {
    const u8* at;
    const u8* end;

    bool take_u16(u16* value) {
        if (end - at < 2) {
            at = end;
            return false;
        }
        *value = capi_get_u16(at);
        at += 2;
        return true;
    }
    /* The next struct: its contents and length; false (and nothing left)
       when it runs past the end. The escape form is read as well. */
    bool take_struct(const u8** contents, u16* length) {
        *contents = nullptr;
        *length = 0;
        if (at >= end) {
            return false;
        }
        u32 n = at[0];
        u32 head = 1;
        if (n == 0xFF) {
            if (end - at < 3) {
                at = end;
                return false;
            }
            n = capi_get_u16(at + 1);
            head = 3;
        }
        if (static_cast<u32>(end - at) < head + n) {
            at = end;
            return false;
        }
        *contents = at + head;
        *length = static_cast<u16>(n);
        at += head + n;
        return true;
    }
};

/* The protocols the stack serves, per layer: what a CONNECT_REQ, a
   CONNECT_RESP or a SELECT_B_PROTOCOL_REQ may ask for, and, but for the
   detection value, what the controller's profile offers. */
struct Accepted {
    u16 info;
    u16 values[8];
    u8 count;
};
const Accepted kAccepted[3] = {
    /* B1: HDLC, transparent, V.110 asynchronous and synchronous */
    {INFO_B1_UNSUPPORTED, {0, 1, 2, 3}, 4},
    /* B2: X.75, transparent, V.120 asynchronous, with V.42bis (carried
       without compression) and bit-transparent, and detection from the
       first frame of an incoming call. SDLC, the LAPD forms and X.75 with
       V.42bis find no data link above the B channel and are refused. */
    {INFO_B2_UNSUPPORTED, {0, 1, 9, 10, 11, 0xFFFF}, 6},
    /* B3: transparent, T.90, ISO 8208, X.25 DCE */
    {INFO_B3_UNSUPPORTED, {0, 1, 2, 3}, 4},
};

bool accepted(const Accepted& layer, u16 value) {
    for (u8 i = 0; i < layer.count; ++i) {
        if (layer.values[i] == value) {
            return true;
        }
    }
    return false;
}

void read_u16s(Cursor c, u16* out, u32 count) {
    for (u32 i = 0; i < count && c.take_u16(&out[i]); ++i) {
    }
}

void read_b2(cst_plci& p, const u8* contents, u16 length) {
    Cursor c{contents, contents + length};
    switch (p.b2_protocol) {
    case 0:
    case 2:
    case 3:
    case 9:
    case 11:
    case 12:
    case 8:
    case 10:
        if (length >= 4) {
            p.b2_address_a = contents[0];
            p.b2_address_b = contents[1];
            p.b2_modulo = contents[2];
            p.b2_window = contents[3];
        }
        if ((p.b2_protocol == 8 || p.b2_protocol == 10) && length >= 10) {
            p.b2_direction = capi_get_u16(contents + 4);
            p.b2_code_words = capi_get_u16(contents + 6);
            p.b2_max_string = capi_get_u16(contents + 8);
        }
        break;
    case 7:
        c.take_u16(&p.b2_options);
        break;
    default:
        break;
    }
}

void read_b3(cst_plci& p, const u8* contents, u16 length) {
    Cursor c{contents, contents + length};
    if (p.b3_protocol >= 1 && p.b3_protocol <= 3) {
        read_u16s(c, p.b3_config, B3_CONFIG_WORDS);
    } else if (p.b3_protocol == 4) {
        if (!c.take_u16(&p.b3_resolution) || !c.take_u16(&p.b3_format)) {
            return;
        }
        const u8* text = nullptr;
        u16 n = 0;
        /* Longer texts than the record holds are cut to its room. */
        if (c.take_struct(&text, &n)) {
            p.b3_station_id[0] = static_cast<u8>(std::min<u16>(n, B3_STATION_ID_MAX));
            std::memcpy(p.b3_station_id + 1, text, p.b3_station_id[0]);
        }
        if (c.take_struct(&text, &n)) {
            p.b3_head_line[0] = static_cast<u8>(std::min<u16>(n, B3_HEAD_LINE_MAX));
            std::memcpy(p.b3_head_line + 1, text, p.b3_head_line[0]);
        }
    }
}

void clear_b_protocol(cst_plci& p) {
    auto* from = reinterpret_cast<u8*>(&p.b1_protocol);
    auto* to = reinterpret_cast<u8*>(&p.plci_state);
    std::memset(from, 0, static_cast<std::size_t>(to - from));
}

} // namespace

u32 B_protocol_support(u8 layer) {
    u32 mask = 0;
    if (layer < 3) {
        const Accepted& accepted_here = kAccepted[layer];
        for (u8 i = 0; i < accepted_here.count; ++i) {
            if (accepted_here.values[i] < 32) {
                mask |= 1u << accepted_here.values[i];
            }
        }
    }
    return mask;
}

u16 check_B_protocol(u16 b1, u16 b2, u16 b3) {
    const u16 values[3] = {b1, b2, b3};
    for (int layer = 0; layer < 3; ++layer) {
        if (!accepted(kAccepted[layer], values[layer])) {
            return kAccepted[layer].info;
        }
    }
    return 0;
}

u16 check_B1_configuration(const u8* b_protocol) {
    if (b_protocol == nullptr) {
        return 0;
    }
    Cursor c{b_protocol + 1, b_protocol + 1 + b_protocol[0]};
    u16 b1 = 0, b2 = 0, b3 = 0;
    if (!c.take_u16(&b1) || !c.take_u16(&b2) || !c.take_u16(&b3) || b1 != 2) {
        return 0;
    }
    /* An empty configuration names no rate either: the channel could not
       carry a character, so the protocol is refused rather than taken. */
    u16 config[B1_CONFIG_WORDS] = {};
    const u8* contents = nullptr;
    u16 length = 0;
    if (c.take_struct(&contents, &length) && length != 0) {
        read_u16s(Cursor{contents, contents + length}, config, B1_CONFIG_WORDS);
    }
    return v110_rate_of(config[0]) == nullptr || config[2] != 0 ? u16{INFO_B1_PARAMETER} : 0;
}

u16 get_B_protocol(cst* record, const u8* b_protocol) {
    cst_plci& p = record->plci_part;
    clear_b_protocol(p);
    if (b_protocol == nullptr) {
        set_B_protocol_default_value(record);
        return 0;
    }
    Cursor c{b_protocol + 1, b_protocol + 1 + b_protocol[0]};
    u16 b1 = 0, b2 = 0, b3 = 0;
    if (!c.take_u16(&b1) || !c.take_u16(&b2) || !c.take_u16(&b3)) {
        set_B_protocol_default_value(record);
        return INFO_BAD_PARAMETER;
    }
    if (const u16 refused = check_B_protocol(b1, b2, b3)) {
        set_B_protocol_default_value(record);
        return refused;
    }
    if (const u16 refused = check_B1_configuration(b_protocol)) {
        set_B_protocol_default_value(record);
        return refused;
    }
    p.b1_protocol = b1;
    p.b2_protocol = b2;
    p.b3_protocol = b3;
    const u8* contents = nullptr;
    u16 length = 0;
    if (c.take_struct(&contents, &length) && length != 0) {
        read_u16s(Cursor{contents, contents + length}, p.b1_config, B1_CONFIG_WORDS);
    }
    if (c.take_struct(&contents, &length) && length != 0) {
        read_b2(p, contents, length);
    }
    if (c.take_struct(&contents, &length) && length != 0) {
        read_b3(p, contents, length);
    }
    set_B_protocol_default_value(record);
    return 0;
}

void set_B_protocol_default_value(cst* record) {
    cst_plci& p = record->plci_part;
    struct Default {
        u16 b2;
        u8 address_a, address_b, modulo, window;
        u16 code_words, max_string;
    };
    static const Default kDefaults[] = {
        {0, 3, 1, 8, 7, 0, 0},      {2, 0xC1, 0, 8, 7, 0, 0}, {3, 1, 0, 128, 3, 0, 0},
        {8, 3, 1, 8, 7, 2048, 250}, {9, 0, 1, 128, 7, 0, 0},  {10, 0, 1, 128, 7, 2048, 250},
        {11, 0, 1, 128, 7, 0, 0},   {12, 1, 0, 128, 1, 0, 0},
    };
    const auto fill = [](auto& field, auto value) {
        if (field == 0) {
            field = value;
        }
    };
    for (const Default& d : kDefaults) {
        if (d.b2 == p.b2_protocol) {
            fill(p.b2_address_a, d.address_a);
            fill(p.b2_address_b, d.address_b);
            fill(p.b2_modulo, d.modulo);
            fill(p.b2_window, d.window);
            fill(p.b2_code_words, d.code_words);
            fill(p.b2_max_string, d.max_string);
        }
    }
    if (p.b3_protocol == 2 || p.b3_protocol == 3) {
        fill(p.b3_config[6], u16{8});
        fill(p.b3_config[7], u16{2});
    }
}

} // namespace isdnorva
