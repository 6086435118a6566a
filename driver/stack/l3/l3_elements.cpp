/* The information elements of a received Q.931 message.

   l3e_parse_info_elem walks the elements once, following the codeset
   shifts, and leaves in the message's call record where each known element
   lies, which kinds occurred and passed their check, and a verdict: 96 when
   a mandatory element is missing or unusable (the message must not be
   acted on), 99 when an unrecognised element occurred, 100 when an optional
   element had invalid contents. The diagnostics area gets the causes with
   the identifiers they name, for the STATUS or RELEASE COMPLETE the call
   machine answers with. Nothing here sends a message. Every octet read lies
   inside the received data: an element whose length reaches past the end
   of the message is not stored and counts as invalid contents. */
#include "l3.h"

#include <cstring>

namespace isdnorva {

/* ---------------------------------------------------------------- lists */

/* Mandatory elements: a count, then {codeset, identifier, 1 or 2} each. */
const u8 callproc_00[] = {0};
// Where a message has both a _00 and a _01 list, the _01 list asks for one element more. The
// caller of l3e_parse_info_elem picks the list, so the walk itself does not know which message it
// is reading.
const u8 callproc_01[] = {1, 0, 0x18, 1};
const u8 disc_00[] = {1, 0, 0x08, 1};
const u8 holdrej_00[] = {1, 0, 0x08, 1};
const u8 notify_00[] = {1, 0, 0x27, 1};
const u8 progress_00[] = {1, 0, 0x1E, 1};
const u8 rel_00[] = {0};
const u8 rel_01[] = {1, 0, 0x08, 1};
const u8 relcomp_00[] = {0};
const u8 relcomp_01[] = {1, 0, 0x08, 1};
const u8 restart_00[] = {1, 0, 0x79, 1};
const u8 retrieverej_00[] = {1, 0, 0x08, 1};
const u8 setup_00[] = {1, 0, 0x04, 1};
const u8 setup_01[] = {2, 0, 0x04, 1, 0, 0x18, 1};
const u8 setupack_00[] = {0};
const u8 setupack_01[] = {1, 0, 0x18, 1};
const u8 status_00[] = {2, 0, 0x08, 1, 0, 0x14, 1};
const u8 facility_00[] = {1, 0, 0x0D, 1};
const u8 segment_00[] = {1, 0, 0x00, 1};
// Entry n starts at index 1 + 3 * n with its codeset, and its identifier follows at 1 + 3 * n + 1.
// Here entry 2 has its identifier at index 8, which is 0x70. The count in front must match the
// number of triples, as the loops trust it for their bounds.
const u8 key_setup_00[] = {3, 0, 0x04, 1, 0, 0x3B, 1, 0, 0x70, 1};
// A count of 0 demands no element, but the walk still runs in full: elements are stored, and an
// unknown identifier from 0x01 to 0x0F in codeset 0 still stops it.
const u8 alert_00[] = {0};
const u8 connect_00[] = {0};
const u8 connack_00[] = {0};
const u8 hold_00[] = {0};
const u8 holdack_00[] = {0};
const u8 info_00[] = {0};
const u8 retrieveack_00[] = {0};
const u8 statusinq_00[] = {0};
const u8 key_hold_00[] = {0};
const u8 key_rel_00[] = {0};
const u8 mgmtinfo_00[] = {0};

// Each row is a length followed by that many content octets of a bearer capability. The row number
// plus one becomes the cip value in bearer_chk, so rows cannot be moved or inserted without
// changing what the rest of the driver sees.
const u8 BC_ie_uLaw[9][6] = {
    {3, 0x80, 0x90, 0xA2},
    {2, 0x88, 0x90},
    {2, 0x89, 0x90},
    {3, 0x90, 0x90, 0xA2},
    {2, 0x91, 0x90},
    {2, 0x98, 0x90},
    {4, 0x88, 0xC0, 0xC6, 0xE6},
    {4, 0x88, 0x90, 0x21, 0x8F},
    {3, 0x91, 0x90, 0xA5},
};
// Differs from BC_ie_uLaw only in rows 0 and 3, where the layer 1 octet is 0xA3 instead of 0xA2.
// The row order must stay the same in both tables, because one row number stands for the same cip
// value in either.
const u8 BC_ie_ALaw[9][6] = {
    {3, 0x80, 0x90, 0xA3},
    {2, 0x88, 0x90},
    {2, 0x89, 0x90},
    {3, 0x90, 0x90, 0xA3},
    {2, 0x91, 0x90},
    {2, 0x98, 0x90},
    {4, 0x88, 0xC0, 0xC6, 0xE6},
    {4, 0x88, 0x90, 0x21, 0x8F},
    {3, 0x91, 0x90, 0xA5},
};
// Rows have a length in front, like the bearer tables. high_layer_comp_chk computes cip values
// from the row index, for example row 3 gives 3 + 16 = 19, so the positions are part of the
// meaning.
const u8 HLC_ie[13][4] = {
    {2, 0x91, 0x81}, {2, 0x91, 0x84},       {2, 0x91, 0xA1},       {2, 0x91, 0xA4}, {2, 0x91, 0xA8},
    {2, 0x91, 0xB1}, {2, 0x91, 0xB2},       {2, 0x91, 0xB5},       {2, 0x91, 0xB8}, {2, 0x91, 0xC1},
    {2, 0x91, 0x81}, {3, 0x91, 0x60, 0x01}, {3, 0x91, 0x60, 0x02},
};

namespace {

/* Value lists: a count, then the allowed values. */
const u8 bc3[] = {6, 0x00, 0x08, 0x09, 0x10, 0x11, 0x18};
const u8 bc4[] = {2, 0x00, 0x40};
const u8 bc4a[] = {4, 0x00, 0x10, 0x40, 0x70};
const u8 bc5[] = {9, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29};
const u8 bc5c[] = {5, 0x00, 0x02, 0x03, 0x04, 0x05};
// Unlike bc5, this list and bc7 hold whole octets with bit 0x80 set. The lookup is done without
// masking, so it also demands that the octet ends its group.
const u8 bc6[] = {2, 0xC2, 0xC6};
const u8 bc7[] = {2, 0xE2, 0xE6};
const u8 callstate[] = {13,   0x00, 0x01, 0x02, 0x03, 0x04, 0x06,
                        0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x13};
const u8 location[] = {8, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x0A};
const u8 tos_oe[] = {4, 0x80, 0x88, 0xA0, 0xA8};
const u8 hlc3[] = {4, 0x91, 0xB1, 0xD1, 0xF1};
const u8 hlc4[] = {29,   0x01, 0x04, 0x21, 0x22, 0x28, 0x31, 0x32, 0x35, 0x38,
                   0x41, 0x5E, 0x5F, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66,
                   0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x7F};
const u8 hlc4a[] = {14,   0x81, 0x84, 0xA1, 0xA2, 0xA8, 0xB1, 0xB2,
                    0xB5, 0xB8, 0xC1, 0xDE, 0xDF, 0x60, 0x7F};
const u8 llc4[] = {7, 0x10, 0x11, 0x13, 0x15, 0x17, 0x18, 0x40};
const u8 llc5[] = {10, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29};
const u8 llc5c[] = {5, 0x00, 0x02, 0x03, 0x04, 0x05};
const u8 llc6[] = {14,   0x41, 0x42, 0x46, 0x47, 0x48, 0x49, 0x4A,
                   0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51};
const u8 llc6a1[] = {2, 0x20, 0x40};
const u8 llc7[] = {9, 0x62, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x70, 0x71};
const u8 llc7a1[] = {2, 0x20, 0x40};
const u8 llc7b1[] = {9, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
const u8 notify3[] = {13,   0x80, 0x81, 0x82, 0xF5, 0xF6, 0xF7,
                      0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE};
const u8 progress4[] = {5, 0x81, 0x82, 0x83, 0x88, 0x8A};
const u8 rfr[] = {6, 0x00, 0x01, 0x02, 0x09, 0x0A, 0x0F};
const u8 ton[] = {6, 0x00, 0x01, 0x02, 0x03, 0x04, 0x06};
const u8 npi[] = {6, 0x00, 0x01, 0x03, 0x04, 0x08, 0x09};
const u8 ci32[] = {4, 0x03, 0x06, 0x08, 0x09};

/* The ranges the value lists give as "every value from .. to" or "every
   even value". */
bool in_bc5a(int v) {
    return v >= 0 && (v & 0x1F) <= 0x1F;
}
// Expects the low five bits of octet 5a, already masked; 0x11 to 0x14 are the values refused. The
// caller tests for a missing octet first, since a masked number no longer shows that it was
// negative.
bool in_llc5a(int v) {
    return (v <= 0x10) || (v >= 0x15 && v <= 0x1F);
}
bool in_llc5b(int v) {
    return (v & 0x01) == 0 && v <= 0x7E;
}
// Takes the octet unmasked. Both ranges lie at 0x80 or above, so a match also means that the octet
// ends its group, and a missing octet, being negative, is refused without a separate test.
bool in_llc5d(int v) {
    return (v >= 0x80 && v <= 0x8D) || (v >= 0xC0 && v <= 0xCD);
}

// A negative value means that the element has no such octet, and it is never a match. Callers that
// mask the octet before the lookup lose the sign and need another test for its absence, such as a
// length check or ends_group.
bool in(const u8* list, int value) {
    return value >= 0 && find(list, static_cast<u8>(value));
}
// Bit 0x80 is the Q.931 extension bit: set, it marks the last octet of a group. A missing octet
// neither ends nor continues a group, so !ends_group and continues are not the same test; the
// checks use !ends_group to refuse a missing octet and one that continues in a single step.
bool ends_group(int octet) {
    return octet >= 0 && (octet & 0x80) != 0;
}
bool continues(int octet) {
    return octet >= 0 && (octet & 0x80) == 0;
}

// Bit numbers run from the lowest bit of byte 0 upwards: bit 10 is byte 10 / 8 = 1, mask 1 << 2 =
// 0x04.
void set_bit(u8* bits, IeBit bit) {
    bits[bit / 8] |= static_cast<u8>(1u << (bit % 8));
}
void put_bit(u8* bits, IeBit bit, bool on) {
    if (on) {
        set_bit(bits, bit);
    } else {
        bits[bit / 8] &= static_cast<u8>(~(1u << (bit % 8)));
    }
}

// What the walk does after an element. ACT_STOP ends it; ACT_INVALID ends it only for a mandatory
// element and otherwise lists the identifier. Both unrecognised actions are handled alike in
// l3e_parse_info_elem; the MARK one is returned where a present bit has been set as well.
enum Action : u8 {
    ACT_NONE = 0,
    ACT_STOP = 1,
    ACT_UNRECOGNISED = 2,
    ACT_INVALID = 3,
    ACT_UNRECOGNISED_MARK = 4,
};

// Returns nonzero when the contents are acceptable. A check runs on a complete element only, and
// some checks also write to the call record: cause_chk, bearer_chk and high_layer_comp_chk leave
// results there for the call.
typedef int (*ElementCheck)(ORVA100_Context*, cst*, const u8*);

/* A known element: its key (codeset << 8 | identifier), its bit, where it
   is stored and how. */
enum Store : u8 {
    STORE_CHECKED,     /* first occurrence kept, checked */
    STORE_TWICE,       /* up to two kept, checked */
    STORE_REPLACE,     /* later occurrences replace, not checked */
    STORE_FIRST,       /* first occurrence kept, not checked */
    STORE_STANDIN,     /* kept in its kind's slot unless one is there, present only */
    STORE_MARK,        /* present and valid, not stored */
    STORE_MARK_ONLY,   /* present only */
    STORE_UNRECOGNISE, /* present, counted as unrecognised */
    STORE_PASS,        /* passed over */
};

struct ElementRule {
    u16 key;
    IeBit bit;
    Store store;
    u8* cst_elements::*slot;
    u8* (cst_elements::*pair)[2];
    u8 cst_elements::*count;
    ElementCheck check;
};

// Puts codeset and identifier into one number, so that the same identifier in two codesets stays
// apart: codeset 6 with 0x76 gives 0x0676, codeset 0 gives 0x0076.
constexpr u16 key(u8 codeset, u8 id) {
    return static_cast<u16>(codeset << 8 | id);
}

using E = cst_elements;
// Two rows may share a bit and a slot, as 0x32 does in codesets 0 and 5; the occurrence rules of
// the store kind then apply across both codesets together. The row for 0x0D also keeps that
// identifier from ending the walk, since an unlisted one from 0x01 to 0x0F in codeset 0 gives
// ACT_STOP.
const ElementRule element_rules[] = {
    {key(0, 0x00), IEB_SEGMENTED, STORE_UNRECOGNISE, nullptr, nullptr, nullptr, nullptr},
    {key(0, 0x04), IEB_BEARER, STORE_CHECKED, &E::bearer, nullptr, nullptr, bearer_chk},
    {key(0, 0x08), IEB_CAUSE, STORE_TWICE, nullptr, &E::cause, &E::cause_count, cause_chk},
    {key(0, 0x0D), IEB_0D, STORE_UNRECOGNISE, nullptr, nullptr, nullptr, nullptr},
    {key(0, 0x14), IEB_CALL_STATE, STORE_CHECKED, &E::call_state, nullptr, nullptr, callst_chk},
    {key(0, 0x18), IEB_CHANNEL_ID, STORE_CHECKED, &E::channel_id, nullptr, nullptr, chid_chk},
    {key(0, 0x1C), IEB_FACILITY, STORE_REPLACE, &E::facility, nullptr, nullptr, nullptr},
    {key(0, 0x1E), IEB_PROGRESS, STORE_TWICE, nullptr, &E::progress, &E::progress_count, prog_chk},
    {key(0, 0x27), IEB_NOTIFICATION, STORE_CHECKED, &E::notification, nullptr, nullptr,
     notification_chk},
    {key(0, 0x28), IEB_DISPLAY, STORE_REPLACE, &E::display, nullptr, nullptr, nullptr},
    {key(0, 0x29), IEB_DATE_TIME, STORE_REPLACE, &E::date_time, nullptr, nullptr, nullptr},
    {key(0, 0x2C), IEB_KEYPAD, STORE_FIRST, &E::keypad, nullptr, nullptr, nullptr},
    {key(0, 0x32), IEB_INFO_REQUEST, STORE_CHECKED, &E::info_request, nullptr, nullptr,
     info_req_chk},
    {key(5, 0x32), IEB_INFO_REQUEST, STORE_CHECKED, &E::info_request, nullptr, nullptr,
     info_req_chk},
    {key(0, 0x34), IEB_SIGNAL, STORE_REPLACE, &E::signal, nullptr, nullptr, nullptr},
    {key(0, 0x3B), IEB_ENDPOINT_ID, STORE_CHECKED, &E::endpoint_id, nullptr, nullptr,
     endpoint_id_chk},
    {key(0, 0x4A), IEB_4A, STORE_FIRST, &E::element_4a, nullptr, nullptr, nullptr},
    {key(0, 0x4C), IEB_CONNECTED_NBR, STORE_CHECKED, &E::connected_nbr, nullptr, nullptr,
     calling_party_nbr_chk},
    {key(0, 0x4D), IEB_CONNECTED_SUBADDRS, STORE_CHECKED, &E::connected_subaddrs, nullptr, nullptr,
     calling_party_subaddrs_chk},
    {key(0, 0x6C), IEB_CALLING_NBR, STORE_CHECKED, &E::calling_nbr, nullptr, nullptr,
     calling_party_nbr_chk},
    {key(0, 0x6D), IEB_CALLING_SUBADDRS, STORE_CHECKED, &E::calling_subaddrs, nullptr, nullptr,
     calling_party_subaddrs_chk},
    {key(0, 0x70), IEB_CALLED_NBR, STORE_CHECKED, &E::called_nbr, nullptr, nullptr,
     called_party_nbr_chk},
    {key(0, 0x71), IEB_CALLED_SUBADDRS, STORE_CHECKED, &E::called_subaddrs, nullptr, nullptr,
     called_party_subaddrs_chk},
    {key(0, 0x74), IEB_REDIRECTING_NBR, STORE_CHECKED, &E::redirecting_nbr, nullptr, nullptr,
     redirecting_nbr_chk},
    {key(0, 0x76), IEB_REDIRECTION_NBR, STORE_TWICE, nullptr, &E::redirection_nbr,
     &E::redirection_count, redirection_nbr_chk},
    {key(6, 0x76), IEB_REDIRECTION_NBR, STORE_TWICE, nullptr, &E::redirection_nbr,
     &E::redirection_count, redirection_nbr_chk},
    {key(0, 0x79), IEB_RESTART, STORE_CHECKED, &E::restart_ind, nullptr, nullptr, restart_ind_chk},
    {key(0, 0x7C), IEB_LLC, STORE_CHECKED, &E::low_layer_comp, nullptr, nullptr,
     low_layer_comp_chk},
    {key(0, 0x7D), IEB_HLC, STORE_CHECKED, &E::high_layer_comp, nullptr, nullptr,
     high_layer_comp_chk},
    {key(0, 0x7E), IEB_USER_USER, STORE_FIRST, &E::user_user, nullptr, nullptr, nullptr},
    {key(6, 0x75), IEB_REDIRECTING_SUBADDRS, STORE_CHECKED, &E::redirecting_subaddrs, nullptr,
     nullptr, redirecting_subaddrs_chk},
    {key(6, 0x7A), IEB_MANAGEMENT, STORE_FIRST, &E::management, nullptr, nullptr, nullptr},
    /* The AT&T switches' endpoint identifier, in codeset 6. */
    {key(6, 0x26), IEB_ENDPOINT_ID, STORE_STANDIN, &E::endpoint_id, nullptr, nullptr, nullptr},
    {key(6, 0x01), IEB_CS6_01, STORE_MARK, nullptr, nullptr, nullptr, nullptr},
    {key(6, 0x03), IEB_CS6_03, STORE_MARK, nullptr, nullptr, nullptr, nullptr},
    {key(6, 0x06), IEB_CS6_06, STORE_MARK, nullptr, nullptr, nullptr, nullptr},
    {key(5, 0x2A), IEB_CS5_2A, STORE_MARK_ONLY, nullptr, nullptr, nullptr, nullptr},
    {key(0, 0xA1), IEB_SENDING_COMPLETE, STORE_MARK, nullptr, nullptr, nullptr, nullptr},
};

// Known elements that leave no trace except in the seen table. Without an entry here they would be
// listed as unrecognised and turn the verdict into 99. The list is consulted only when rule_for
// finds nothing, so a key that has a rule gains nothing from standing here too.
const u16 passed_over[] = {
    key(0, 0x38), key(0, 0x39), key(0, 0x3A), key(0, 0x40), key(0, 0x42),
    key(0, 0x43), key(0, 0x44), key(0, 0x45), key(0, 0x46), key(0, 0x47),
    key(0, 0x78), key(5, 0x1D), key(6, 0x3C), key(6, 0x7B),
};

const ElementRule* rule_for(u16 k) {
    for (const ElementRule& rule : element_rules) {
        if (rule.key == k) {
            return &rule;
        }
    }
    return nullptr;
}

bool is_passed_over(u16 k) {
    for (u16 p : passed_over) {
        if (p == k) {
            return true;
        }
    }
    return false;
}

// Compares the identifier alone and skips the codeset in the entry, so the caller has to make sure
// that it is in codeset 0. For status_00 the indexes read are 2 and 5, giving 0x08 and 0x14.
bool in_mandatory(const u8* list, u8 id) {
    for (unsigned n = 0; n < list[0]; ++n) {
        if (list[1 + 3 * n + 1] == id) {
            return true;
        }
    }
    return false;
}

/* At most four identifiers of one kind are recorded. */
struct IdList {
    u8 count = 0;
    u8 ids[4] = {};
    // Further identifiers are dropped silently once four are held. Repeats are not filtered: an
    // unrecognised element that occurs twice takes two places.
    void add(u8 id) {
        if (count < 4) {
            ids[count++] = id;
        }
    }
    /* In the count-first form l3e_store_ie_error_cause takes. */
    void as_list(u8* out) const {
        // out needs room for count + 1 octets, five at most, which is the size of ids in
        // l3e_parse_info_elem.
        out[0] = count;
        std::memcpy(out + 1, ids, count);
    }
};

/* Stores a known variable-length element; the action it gives. */
Action store_element(ORVA100_Context* context, cst* record, const ElementRule& rule, u8* element,
                     bool complete) {
    cst_elements& e = record->l3.elements;
    switch (rule.store) {
    case STORE_PASS:
        return ACT_NONE;
    case STORE_MARK:
        // The marking kinds return before the test for completeness. They keep no pointer into the
        // message, so nobody can later read past its end through them.
        set_bit(e.present, rule.bit);
        set_bit(e.valid, rule.bit);
        return ACT_NONE;
    case STORE_MARK_ONLY:
        set_bit(e.present, rule.bit);
        return ACT_NONE;
    case STORE_UNRECOGNISE:
        set_bit(e.present, rule.bit);
        return ACT_UNRECOGNISED_MARK;
    default:
        break;
    }
    // From here on a pointer to the element would be stored, and its readers rely on the length
    // octet. An element cut off by the end of the message is therefore refused before any slot or
    // bit is touched.
    if (!complete) {
        return ACT_INVALID;
    }
    const u8 length = element[1];
    switch (rule.store) {
    case STORE_CHECKED: {
        // The first occurrence stands even when its check failed; a later good one does not repair
        // it. The repeat is ignored without an error.
        if (ie_present(record, rule.bit)) {
            return ACT_NONE;
        }
        // The slot is filled before the check and keeps the pointer when the check fails, so a
        // filled slot does not mean usable contents. The valid bit tells that. The pointer leads
        // into the receive buffer, not to a copy.
        e.*rule.slot = element;
        set_bit(e.present, rule.bit);
        const bool ok = rule.check(context, record, element) != 0;
        put_bit(e.valid, rule.bit, ok);
        return ok ? ACT_NONE : ACT_INVALID;
    }
    case STORE_TWICE: {
        u8& count = e.*rule.count;
        // count holds the accepted elements, so a third one is passed over unchecked once two good
        // ones are there. The test also keeps the index below within the pair.
        if (count >= 2) {
            return ACT_NONE;
        }
        (e.*rule.pair)[count] = element;
        const bool ok = rule.check(context, record, element) != 0;
        set_bit(e.present, rule.bit);
        // Only an accepted element moves the count on, so the next occurrence overwrites a
        // rejected one. With a bad element followed by a good one, the good one ends in place 0
        // and count is 1. Readers must go by count, as a rejected second element can still stand
        // in place 1.
        if (ok) {
            ++count;
            set_bit(e.valid, rule.bit);
        } else if (count == 0) {
            // The valid bit is cleared only while no good element is held; a bad second one must
            // not take validity from the first.
            put_bit(e.valid, rule.bit, false);
        }
        return ok ? ACT_NONE : ACT_INVALID;
    }
    case STORE_REPLACE: {
        // The last occurrence wins, and the valid bit below follows it, even when an earlier one
        // was good and the last is not.
        e.*rule.slot = element;
        set_bit(e.present, rule.bit);
        bool ok = true;
        if (rule.bit == IEB_DATE_TIME) {
            ok = length < 7;
        } else if (rule.bit == IEB_DISPLAY && length > 82) {
            // The length is cut down in the receive buffer itself, so whoever reads the stored
            // element later sees at most 82 octets. The walk is not misled, because the caller
            // worked out the size of the element before this call. The element stays stored but is
            // reported as invalid contents.
            element[1] = 82;
            ok = false;
        }
        put_bit(e.valid, rule.bit, ok);
        return ok ? ACT_NONE : ACT_INVALID;
    }
    case STORE_FIRST:
        if (ie_present(record, rule.bit)) {
            return ACT_NONE;
        }
        e.*rule.slot = element;
        set_bit(e.present, rule.bit);
        // A user-user element of 130 octets or more is stored and present but not valid. Unlike
        // the checked kinds this gives no ACT_INVALID, so neither the verdict nor the diagnostics
        // show it.
        put_bit(e.valid, rule.bit, rule.bit != IEB_USER_USER || length < 130);
        return ACT_NONE;
    case STORE_STANDIN:
        // The present bit is shared with the codeset 0 element, so whichever comes first holds the
        // slot. The valid bit is left alone: an element taken in this way is present without
        // having been checked.
        if (!ie_present(record, rule.bit)) {
            e.*rule.slot = element;
            set_bit(e.present, rule.bit);
        }
        return ACT_NONE;
    default:
        return ACT_NONE;
    }
}

} // namespace

// The octet at index 0 is the count and is not itself compared, so the loop runs from 1 up to and
// including list[0]. A count of 0 matches nothing.
int find(const u8* list, u8 value) {
    for (unsigned n = 1; n <= list[0]; ++n) {
        if (list[n] == value) {
            return 1;
        }
    }
    return 0;
}

// Appends one entry of cause, count and identifiers and returns the place for the next. Cause 100
// for 0x1E and 0x28 is written as 100, 2, 0x1E, 0x28, 0. position must point into the diagnostics
// area of this record. An entry that does not fit is left out whole and position comes back
// unchanged, so the entries already there stay intact.
u8* l3e_store_ie_error_cause(ORVA100_Context*, cst* record, u8* position, u8 cause,
                             const u8* identifiers) {
    const u8 count = identifiers[0];
    u8* end = record->l3.diagnostics + sizeof record->l3.diagnostics;
    /* The entry and the terminating 0 behind it must fit the area. */
    if (count == 0 || position + 2 + count + 1 > end) {
        return position;
    }
    *position++ = cause;
    *position++ = count;
    std::memcpy(position, identifiers + 1, count);
    position += count;
    *position = 0;
    // Points at the terminating 0, not behind it. The next entry overwrites that 0 and writes its
    // own, so the entries follow each other without a gap.
    return position;
}

// Works in three steps: the walk stores elements and collects identifiers, the mandatory list is
// compared with what was seen, and the verdict and diagnostics are written. The stored pointers
// lead into buffer->data, so they are good only as long as the buffer is. A buffer without a call
// is left untouched.
void l3e_parse_info_elem(ORVA100_Context* context, KS_buffer* buffer, const u8* list) {
    cst* record = buffer->call;
    if (record == nullptr) {
        return;
    }
    cst_elements& e = record->l3.elements;
    // Everything from the previous message is dropped, including pointers into its buffer. The
    // voice law, the received cause and the mark that a clearing cause is kept lie outside this
    // structure and last from message to message.
    std::memset(&e, 0, sizeof e);
    record->l3.element_verdict = 0;
    std::memset(record->l3.diagnostics, 0, sizeof record->l3.diagnostics);

    u8 codeset = 0;
    u8 return_codeset = 0;
    bool return_pending = false;
    /* Elements stand in ascending order within each codeset, so the last
       identifier is kept per codeset. */
    u8 last_id[8] = {};
    IdList unrecognised;
    IdList invalid;
    // Doubles as the flag that ends the walk; 0 means that no mandatory element has failed so far.
    int stop_cause = 0;
    u8 stop_id = 0;

    u8* at = buffer->data;
    u8* const end = buffer->data + buffer->length;
    while (at < end && stop_cause == 0) {
        const u8 id = *at;
        // An identifier with bit 0x80 set is a whole element in one octet, without a length or
        // contents.
        const bool single = (id & 0x80) != 0;
        unsigned size = 1;
        bool complete = true;
        if (!single) {
            // The first comparison must come first, as at[1] exists only when two octets are left.
            // With three octets left and a length of 5, 3 < 7 makes the element incomplete. Its
            // size then becomes the whole rest, so the walk ends after it rather than reading
            // contents as new elements.
            if (end - at < 2 || end - at < 2 + at[1]) {
                complete = false;
                size = static_cast<unsigned>(end - at);
            } else {
                size = 2u + at[1];
            }
        }
        const bool mandatory = codeset == 0 && in_mandatory(list, id);

        if (!single) {
            // A repeat is not out of order, as the comparison is strict. A descending identifier
            // matters only for a mandatory element: in a SETUP, 0x04 after 0x18 stops the walk
            // with 96. Other elements are accepted in any order.
            const bool out_of_order = id < last_id[codeset];
            last_id[codeset] = id;
            if (out_of_order && mandatory) {
                stop_cause = CAUSE_MANDATORY_MISSING;
                stop_id = id;
                break;
            }
        }
        // Single octet elements may carry a value in the low four bits, so 0x96 is entered under
        // 0x90. 0xA0 and 0xA1 are told apart by the whole octet and keep their own places. An
        // element is entered here even if it is later found invalid; the check for missing
        // elements asks only whether it occurred.
        e.seen[single && id != 0xA0 && id != 0xA1 ? (id & 0xF0) : id] = 1;

        Action action = ACT_NONE;
        bool was_shift = false;
        const u16 k = key(codeset, id);
        if (single && (id & 0xF0) == 0x90) {
            was_shift = true;
            // Shifts are followed from codeset 0 only. One met in another codeset is listed as
            // unrecognised and leaves the codeset as it was.
            if (codeset != 0) {
                action = ACT_UNRECOGNISED;
            } else {
                // Bit 0x08 makes the shift hold for one element. 0x96 moves to codeset 6 for the
                // elements that follow, while 0x9E moves there for the next element and then back
                // to codeset 0.
                if (id & 0x08) {
                    return_codeset = codeset;
                    return_pending = true;
                }
                codeset = id & 0x07;
                set_bit(e.present, IEB_SHIFT);
                set_bit(e.valid, IEB_SHIFT);
            }
        } else if (single && codeset == 0 && (id & 0xF0) == 0x80) {
            // Handled ahead of the rules because the low four bits vary; the table could match
            // only one of the sixteen values. The identifier recorded is the octet as received.
            set_bit(e.present, IEB_SINGLE_8X);
            action = ACT_UNRECOGNISED_MARK;
        } else if (const ElementRule* rule = rule_for(k)) {
            action = single ? (store_element(context, record, *rule, at, true))
                            : store_element(context, record, *rule, at, complete);
        } else if (is_passed_over(k)) {
            action = ACT_NONE;
        } else if (single || id > 0x0F) {
            action = ACT_UNRECOGNISED;
        } else if (id != 0 && codeset == 0) {
            // Q.931 reserves identifiers whose upper four bits are 0 for elements that the
            // receiver must understand, so an unknown one makes the message unusable. In the other
            // codesets such an element is passed over without a record.
            action = ACT_STOP;
        }

        if (action == ACT_STOP) {
            stop_cause = CAUSE_MANDATORY_MISSING;
            stop_id = id;
            break;
        }
        if (action == ACT_INVALID) {
            if (mandatory) {
                // The diagnostics name cause 100 with this identifier, but the verdict still
                // becomes 96 below, because the message must not be acted on.
                stop_cause = CAUSE_INVALID_CONTENTS;
                stop_id = id;
                break;
            }
            invalid.add(id);
        } else if (action == ACT_UNRECOGNISED || action == ACT_UNRECOGNISED_MARK) {
            unrecognised.add(id);
        }
        // The return waits for the element after the shift. Without the was_shift test the shift
        // would cancel itself at once, and the element it was meant for would be read in codeset
        // 0.
        if (return_pending && !was_shift) {
            codeset = return_codeset;
            return_pending = false;
        }
        // size was fixed before the element was stored, so a length changed by store_element has
        // no effect here. It is at least 1, which guarantees that the walk ends.
        at += size;
    }

    if (stop_cause == 0) {
        // Skipped when the walk was stopped, since the elements behind that point were not read
        // and would falsely count as missing. Only the first absent element in list order is
        // named: with setup_01 and neither element received, that is 0x04.
        for (unsigned n = 0; n < list[0]; ++n) {
            const u8 id = list[1 + 3 * n + 1];
            if (e.seen[id] == 0) {
                stop_cause = CAUSE_MANDATORY_MISSING;
                stop_id = id;
                break;
            }
        }
    }

    u8* position = record->l3.diagnostics;
    u8 ids[5];
    if (stop_cause != 0) {
        // Any stop gives 96, whatever cause goes into the diagnostics. The entry for the stop is
        // written first, so it stands at the start of the area, followed by cause 100 and then
        // cause 99.
        record->l3.element_verdict = CAUSE_MANDATORY_MISSING;
        const u8 one[2] = {1, stop_id};
        position =
            l3e_store_ie_error_cause(context, record, position, static_cast<u8>(stop_cause), one);
    }
    if (invalid.count != 0) {
        if (stop_cause == 0) {
            record->l3.element_verdict = CAUSE_INVALID_CONTENTS;
        }
        invalid.as_list(ids);
        position = l3e_store_ie_error_cause(context, record, position, CAUSE_INVALID_CONTENTS, ids);
    }
    if (unrecognised.count != 0) {
        if (stop_cause == 0) {
            // Comes after the test for invalid contents and overwrites its verdict: a message with
            // both an invalid optional element and an unrecognised one ends with 99. The
            // diagnostics keep both entries.
            record->l3.element_verdict = CAUSE_ELEMENT_UNRECOGNISED;
        }
        unrecognised.as_list(ids);
        position =
            l3e_store_ie_error_cause(context, record, position, CAUSE_ELEMENT_UNRECOGNISED, ids);
    }
}

/* ---------------------------------------------------------------- checks */

namespace {

/* The messages whose cause is the cause of the call's clearing. */
bool clearing_message(u8 type) {
    return type == MT_DISCONNECT || type == MT_RELEASE || type == MT_RELEASE_COMPLETE;
}

} // namespace

// Checks the location and finds the cause value, which is the second or third content octet. For
// 0x80 0x90 octet 3 ends its group and the value is 0x10, cause 16. For 0x00 0x80 0x90 the 0x80 is
// the recommendation and the value comes from the third octet, again 16. The result is noted in
// the call record as a side effect.
int cause_chk(ORVA100_Context* context, cst* record, const u8* element) {
    const int o3 = ie_octet(element, 0);
    const int o4 = ie_octet(element, 1);
    if (element[1] < 2 || !in(location, o3 & 0x1F) || !ends_group(o4)) {
        return 0;
    }
    /* Octet 3a (recommendation) stands between octet 3 and the cause value
       when octet 3 does not end its group. */
    const int value = (o3 & 0x80) ? o4 : ie_octet(element, 2);
    if (value < 0) {
        return 0;
    }
    /* The first clearing cause of a call stands: a network that answers
       its own DISCONNECT's RELEASE with a RELEASE COMPLETE of another cause
       has already told why the call ended. */
    if (!record->l3.clearing_cause_kept) {
        // Overwritten by each later cause until a clearing message has brought a nonzero one.
        // l3_rx_message_type must already hold the type of the message being parsed, as it decides
        // whether this cause is kept.
        record->plci_part.received_cause = static_cast<u8>(value & 0x7F);
        /* The checks also run on elements alone, without an adapter. */
        record->l3.clearing_cause_kept = (value & 0x7F) != 0 && context != nullptr &&
                                         clearing_message(context->l3_rx_message_type);
    }
    return (value & 0x7F) != 0;
}

// The octet is compared unmasked, so the two coding bits at the top must be 0: 0x0A is accepted
// and 0x8A is not.
int callst_chk(ORVA100_Context*, cst*, const u8* element) {
    return element[1] == 1 && in(callstate, ie_octet(element, 0));
}

int chid_chk(ORVA100_Context*, cst*, const u8* element) {
    const int o3 = ie_octet(element, 0);
    // Octet 3 must stand alone in its group with bit 0x10 clear: 0x89 passes, 0x99 does not.
    if (!ends_group(o3) || (o3 & 0x10) != 0) {
        return 0;
    }
    const int second = ie_octet(element, 1);
    const int third = ie_octet(element, 2);
    // The third octet is looked at only when the second has bit 0x80 clear; in the other cases
    // octet 3 alone decides. Its low four bits must then be a channel type from ci32.
    if (continues(second) && third >= 0) {
        return ends_group(third) && in(ci32, third & 0x0F);
    }
    return 1;
}

int prog_chk(ORVA100_Context*, cst*, const u8* element) {
    const int o3 = ie_octet(element, 0);
    return element[1] == 2 && ends_group(o3) && in(location, o3 & 0x1F) &&
           in(progress4, ie_octet(element, 1));
}

int notification_chk(ORVA100_Context*, cst*, const u8* element) {
    return element[1] == 1 && in(notify3, ie_octet(element, 0));
}

int endpoint_id_chk(ORVA100_Context*, cst*, const u8* element) {
    const u8 length = element[1];
    if (length != 1 && length != 2) {
        return 0;
    }
    return ends_group(ie_octet(element, 0)) && (length == 1 || ends_group(ie_octet(element, 1)));
}

int redirecting_nbr_chk(ORVA100_Context*, cst*, const u8* element) {
    if (!continues(ie_octet(element, 0))) {
        return 0;
    }
    // The reason is taken from the octet that ends the group, the second or the third. In 0x21
    // 0x00 0x82 the second continues, so the third is used, and 2 is in rfr.
    const int o3a = ie_octet(element, 1);
    if (ends_group(o3a)) {
        return in(rfr, o3a & 0x0F);
    }
    const int o3b = ie_octet(element, 2);
    return o3a >= 0 && ends_group(o3b) && in(rfr, o3b & 0x0F);
}

int redirection_nbr_chk(ORVA100_Context*, cst*, const u8* element) {
    return ends_group(ie_octet(element, 0));
}

int restart_ind_chk(ORVA100_Context*, cst*, const u8* element) {
    const int o3 = ie_octet(element, 0);
    // o3 may be negative here, but the result is used only after ends_group has confirmed that the
    // octet exists.
    const int restart_class = o3 & 0x07;
    return element[1] == 1 && ends_group(o3) &&
           (restart_class == 0 || restart_class == 6 || restart_class == 7);
}

int info_req_chk(ORVA100_Context*, cst*, const u8* element) {
    return ends_group(ie_octet(element, 0));
}

int called_party_nbr_chk(ORVA100_Context*, cst*, const u8* element) {
    const int o3 = ie_octet(element, 0);
    // Bits 0x70 give the type of number and the low four bits the numbering plan: 0x81 is type 0
    // and plan 1. The digits behind are not examined.
    return ends_group(o3) && in(ton, (o3 >> 4) & 0x07) && in(npi, o3 & 0x0F);
}

int calling_party_nbr_chk(ORVA100_Context*, cst*, const u8* element) {
    const int o3 = ie_octet(element, 0);
    if (o3 < 0 || !in(ton, (o3 >> 4) & 0x07) || !in(npi, o3 & 0x0F)) {
        return 0;
    }
    if (ends_group(o3)) {
        return 1;
    }
    const int o3a = ie_octet(element, 1);
    // Octet 3a has to end the group with the spare bits 0x1C clear. 0x21 0x83 passes: type 2, plan
    // 1, then 0x83 & 0x1C = 0.
    return ends_group(o3a) && (o3a & 0x1C) == 0;
}

int calling_party_subaddrs_chk(ORVA100_Context*, cst*, const u8* element) {
    return in(tos_oe, ie_octet(element, 0));
}

int called_party_subaddrs_chk(ORVA100_Context* context, cst* record, const u8* element) {
    return calling_party_subaddrs_chk(context, record, element);
}

int redirecting_subaddrs_chk(ORVA100_Context* context, cst* record, const u8* element) {
    return calling_party_subaddrs_chk(context, record, element);
}

// Reads the octets in Q.931 order with n as the index of the next one, and at the end demands that
// n equals the length. n moves only past octets that belong to the element, so each optional group
// must step it exactly once per octet. An accepted element also sets cip, which
// high_layer_comp_chk builds on.
int bearer_chk(ORVA100_Context*, cst* record, const u8* element) {
    const unsigned length = element[1];
    if (length < 2) {
        return 0;
    }
    const int o3 = ie_octet(element, 0);
    const int o4 = ie_octet(element, 1);
    if (!ends_group(o3) || !in(bc3, o3 & 0x1F) || !in(bc4, o4 & 0x60)) {
        return 0;
    }
    unsigned n = 2;
    if (continues(o4) && length >= 3) {
        const int o4a = ie_octet(element, n++);
        if (!in(bc4a, o4a & 0x7F)) {
            return 0;
        }
        if (continues(o4a)) {
            const int o4b = ie_octet(element, n++);
            if (o4b < 0x80 || o4b > 0x9F) {
                return 0;
            }
        }
    }
    int octet = ie_octet(element, n);
    // Bits 0x60 tell which layer an octet describes: 0x20 is layer 1, 0x40 layer 2 and 0x60 layer
    // 3. This is how an absent optional layer is recognised.
    if (octet >= 0 && (octet & 0x60) == 0x20) {
        if (!in(bc5, octet & 0x7F)) {
            return 0;
        }
        const int protocol = octet & 0x1F;
        // Layer 1 protocol 2 is mu-law and 3 is A-law, as in 0xA2 and 0xA3. Other protocols leave
        // the law of the call as it was. The value selects the comparison table further down, so
        // it has to be set before that.
        if (protocol == 2) {
            record->l3.voice_law = 1;
        } else if (protocol == 3) {
            record->l3.voice_law = 0;
        }
        ++n;
        if (continues(octet)) {
            const int o5a = ie_octet(element, n++);
            if (o5a < 0 || !in_bc5a(o5a & 0x1F)) {
                return 0;
            }
            if (continues(o5a)) {
                const int o5b = ie_octet(element, n++);
                if (o5b < 0 || (o5b & 0x01) != 0) {
                    return 0;
                }
                if (continues(o5b)) {
                    const int o5c = ie_octet(element, n++);
                    if (o5c < 0 || !in(bc5c, o5c & 0x07)) {
                        return 0;
                    }
                    if (continues(o5c) && !ends_group(ie_octet(element, n++))) {
                        return 0;
                    }
                }
            }
        }
        octet = ie_octet(element, n);
    }
    if (octet >= 0 && (octet & 0x60) == 0x40) {
        if (!in(bc6, octet)) {
            return 0;
        }
        octet = ie_octet(element, ++n);
    }
    if (octet >= 0 && (octet & 0x60) == 0x60) {
        if (!in(bc7, octet)) {
            return 0;
        }
        ++n;
    }
    // The layers are tried once each in ascending order. Octets that come out of order or are left
    // over keep n below the length, and the element is refused.
    if (n != length) {
        return 0;
    }
    record->plci_part.cip = 0;
    const auto& rows = record->l3.voice_law == 1 ? BC_ie_uLaw : BC_ie_ALaw;
    for (u8 row = 0; row < 9; ++row) {
        const u8 row_length = rows[row][0];
        // A row matches as a prefix and the loop runs on, so the last matching row wins. 0x88 0x90
        // 0x21 0x8F first matches row 1 for cip 2 and then row 7 for cip 8; leaving at the first
        // match would lose the more exact one. Without a match cip stays 0.
        if (row_length <= length && std::memcmp(element + 2, rows[row] + 1, row_length) == 0) {
            record->plci_part.cip = static_cast<u8>(row + 1);
        }
    }
    return 1;
}

// Refines the cip value that bearer_chk left, so the bearer capability has to be handled first.
// Ascending order provides this, as 0x04 comes before 0x7D.
int high_layer_comp_chk(ORVA100_Context*, cst* record, const u8* element) {
    const int o3 = ie_octet(element, 0);
    const int o4 = ie_octet(element, 1);
    if (!in(hlc3, o3) || !in(hlc4, o4 & 0x7F)) {
        return 0;
    }
    if (continues(o4)) {
        const int c = o4 & 0x7F;
        if ((c != 0x5E && c != 0x5F && c != 0x60) || !in(hlc4a, ie_octet(element, 2))) {
            return 0;
        }
    }
    int match = -1;
    for (int row = 0; row < 13 && match < 0; ++row) {
        // The length must be equal here, unlike in the bearer tables, where a row may be shorter
        // than the element.
        if (element[1] == HLC_ie[row][0] &&
            std::memcmp(element + 2, HLC_ie[row] + 1, HLC_ie[row][0]) == 0) {
            match = row;
        }
    }
    u8& cip = record->plci_part.cip;
    // The compatibility element counts only together with a fitting bearer: row 0 turns cip 1 into
    // 16, and row 1 turns cip 4 into 17. For any pair not listed, cip keeps the bearer's value and
    // the element is still accepted.
    if (match == 0 && cip == 1) {
        cip = 16;
    } else if (cip == 2 && match >= 2 && match <= 9) {
        cip = static_cast<u8>(match + 16);
    } else if (cip == 2 && match == 12) {
        cip = 28;
    } else if (cip == 4 && match == 1) {
        cip = 17;
    } else if (cip == 9 && match == 10) {
        cip = 26;
    } else if (cip == 9 && match == 11) {
        cip = 27;
    }
    return 1;
}

// Built like bearer_chk, with n as the index of the next octet and each layer optional, but it
// writes nothing to the call record and allows more protocols and octets per layer.
int low_layer_comp_chk(ORVA100_Context*, cst*, const u8* element) {
    const unsigned length = element[1];
    const int o3 = ie_octet(element, 0);
    if (o3 < 0 || !in(bc3, o3 & 0x1F)) {
        return 0;
    }
    unsigned n = 1;
    // n++ is evaluated only when octet 3 continues, so n stays at 1 when octet 3a is absent. The
    // same form is used for the closing octets further down.
    if (continues(o3) && !ends_group(ie_octet(element, n++))) {
        return 0;
    }
    if (n < length) {
        const int o4 = ie_octet(element, n++);
        if (!in(llc4, o4 & 0x7F)) {
            return 0;
        }
        if (continues(o4)) {
            const int o41 = ie_octet(element, n++);
            if (o41 < 0 || !in(bc4a, o41 & 0x7F)) {
                return 0;
            }
            if (continues(o41)) {
                if ((o4 & 0x1F) == 0x18 || ie_octet(element, n++) < 0) {
                    return 0;
                }
            }
        }
    }
    int octet = ie_octet(element, n);
    if (octet >= 0 && (octet & 0x60) == 0x20) {
        if (!in(llc5, octet & 0x7F)) {
            return 0;
        }
        const int protocol = octet & 0x1F;
        ++n;
        // These two protocols may carry up to four more octets. previous is the last octet read,
        // and each step is taken only if it continues. For 0x21 0x8F the first step reads 0x8F,
        // finds 0x0F allowed and bit 0x80 set, and the other steps are skipped.
        if (protocol == 1 || protocol == 8) {
            int previous = octet;
            if (continues(previous)) {
                previous = ie_octet(element, n++);
                if (previous < 0 || !in_llc5a(previous & 0x1F)) {
                    return 0;
                }
            }
            if (continues(previous)) {
                previous = ie_octet(element, n++);
                if (previous < 0 || !in_llc5b(previous & 0x7F)) {
                    return 0;
                }
            }
            if (continues(previous)) {
                previous = ie_octet(element, n++);
                if (previous < 0 || !in(llc5c, previous & 0x07)) {
                    return 0;
                }
            }
            if (continues(previous)) {
                previous = ie_octet(element, n++);
                if (!in_llc5d(previous)) {
                    return 0;
                }
            }
        } else if (!ends_group(octet)) {
            return 0;
        }
        octet = ie_octet(element, n);
    }
    if (octet >= 0 && (octet & 0x60) == 0x40) {
        if (!in(llc6, octet & 0x7F)) {
            return 0;
        }
        const int protocol = octet & 0x1F;
        ++n;
        // Of these protocols llc6 lets only 9 to 11 through, and they take no further octet.
        // Protocol 16 may have one more, which must end the group. The others may have an octet
        // from llc6a1 and then one closing octet.
        const bool must_end = protocol == 0 || (protocol >= 3 && protocol <= 5) ||
                              (protocol >= 9 && protocol <= 11) || protocol >= 18;
        if (must_end) {
            if (!ends_group(octet)) {
                return 0;
            }
        } else if (protocol == 16) {
            if (continues(octet) && !ends_group(ie_octet(element, n++))) {
                return 0;
            }
        } else if (continues(octet)) {
            const int o6a = ie_octet(element, n++);
            if (o6a < 0 || !in(llc6a1, o6a & 0x7F)) {
                return 0;
            }
            if (continues(o6a) && !ends_group(ie_octet(element, n++))) {
                return 0;
            }
        }
        octet = ie_octet(element, n);
    }
    if (octet >= 0 && (octet & 0x60) == 0x60) {
        if (!in(llc7, octet & 0x7F)) {
            return 0;
        }
        const int protocol = octet & 0x1F;
        ++n;
        // last follows the most recent octet of this layer, so the one ends_group test at the end
        // covers every path. An octet announced by its predecessor but missing is negative and
        // fails there too.
        int last = octet;
        if ((protocol == 6 || protocol == 7 || protocol == 8) && continues(last)) {
            last = ie_octet(element, n++);
            if (last < 0 || !in(llc7a1, last & 0x7F)) {
                return 0;
            }
            if (continues(last)) {
                last = ie_octet(element, n++);
                if (last < 0 || !in(llc7b1, last & 0x7F)) {
                    return 0;
                }
                if (continues(last)) {
                    last = ie_octet(element, n++);
                }
            }
        } else if (protocol == 16 && continues(last)) {
            last = ie_octet(element, n++);
        }
        if (!ends_group(last)) {
            return 0;
        }
    }
    // Octets left over, or a layer standing out of order, leave n short of the length and make the
    // element invalid.
    return n == length;
}

} // namespace isdnorva
