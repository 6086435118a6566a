/* Incoming call offering and arbitration. The model is told in offer.h. */
#include "offer.h"

#include "capi_path.h"
#include "capi_up.h"
#include "orva/registry_names.h"
#include "orvalog.h"

#include <cstdio>

namespace isdnorva {

namespace {

/* Guards the offer states of all applications and profile_offered. */
KSPIN_LOCK offer_lock = 0;

enum : u8 { LOG_LEVEL_NOTICE = 3, LOG_NO_HOLD = 0, SWITCH_GERMANY = 9 };

enum : u16 {
    PROFILE_OFFSET_CHECK_MSN = 20,
    PROFILE_OFFSET_CHECK_SUBADDRESS = 21,
    // The two own-number fields adjoin: 33 bytes from offset 22 end at 55, where the subaddress
    // field starts. Changing one offset or the field size moves the other.
    PROFILE_OFFSET_OWN_NUMBER = 22,
    PROFILE_OFFSET_OWN_SUBADDRESS = 55,
    PROFILE_NUMBER_FIELD = 33,
    NSAP_TYPE_BITS = 0x70,
    NSAP_AFI_IA5 = 0x50,
};

// A mismatch weighs as much as the best match, so one wrong half bars a client whatever the other
// half says: a matching number with a wrong subaddress gives 8 - 8 = 0, and the choice needs more
// than 0.
enum : int { SCORE_MATCH_NUMBER = 8, SCORE_MATCH_SUBADDRESS = 4, SCORE_MISMATCH = -8 };

/* The called number and subaddress of a CONNECT_IND, read within the
   message's length. */
struct CalledParty {
    // Both pointers point into the message itself and hold no copy, so they are valid only as long
    // as the message is. An absent part is a null pointer with count 0.
    const u8* digits;
    u32 digit_count;
    const u8* subaddress;
    u32 subaddress_count;
};

/* The struct at `offset`: its contents and where the next one starts; FALSE
   when it runs past the message. */
BOOLEAN read_struct(const u8* message, u16 length, u32* offset, const u8** contents, u32* size) {
    // The length byte itself must lie inside the message before it is read.
    if (*offset >= length) {
        *contents = nullptr;
        *size = 0;
        return FALSE;
    }
    const u32 count = message[*offset];
    // With a message length of 20 and an offset of 18, a count of 2 would end at 21, so the struct
    // is refused. The offset moves only on success.
    if (*offset + 1 + count > length) {
        *contents = nullptr;
        *size = 0;
        return FALSE;
    }
    *contents = message + *offset + 1;
    *size = count;
    *offset += 1 + count;
    return TRUE;
}

// Walks the called party, calling party and called subaddress in their message order, since each
// struct's place follows from the length of the one before. A struct that runs past the end stops
// the walk, and what was found up to then is kept: a call with a readable number and a broken
// calling party still has its digits.
CalledParty read_called_party(const u8* message) {
    CalledParty party{nullptr, 0, nullptr, 0};
    const u16 length = capi_get_u16(message);
    u32 offset = CONNECT_IND_OFFSET_CALLED;
    const u8* contents;
    u32 size;
    if (!read_struct(message, length, &offset, &contents, &size)) {
        return party;
    }
    /* The type of number, then the digits. */
    if (size > 1) {
        party.digits = contents + 1;
        party.digit_count = size - 1;
    }
    // The calling party is read only to move the offset past it.
    if (!read_struct(message, length, &offset, &contents, &size)) { /* calling party */
        return party;
    }
    // Two bytes are the least that hold a type and one character, which makes the look at
    // characters[0] below valid.
    if (!read_struct(message, length, &offset, &contents, &size) || size < 2) {
        return party;
    }
    /* The type of subaddress, then its characters; an NSAP subaddress with
       the IA5 AFI carries its characters behind the AFI. */
    const u8* characters = contents + 1;
    u32 count = size - 1;
    // Example: contents 80 50 31 32 have no type bits set and the AFI 50, so the pointer moves to
    // 31 and the count falls from 3 to 2, leaving the subaddress "12".
    if ((contents[0] & NSAP_TYPE_BITS) == 0 && characters[0] == NSAP_AFI_IA5) {
        ++characters;
        --count;
    }
    // A subaddress of nothing but the AFI comes down to count 0 and is treated as absent.
    if (count > 0) {
        party.subaddress = characters;
        party.subaddress_count = count;
    }
    return party;
}

u32 field_length(const u8* field) {
    u32 n = 0;
    // A number that fills its whole field has no closing zero, so the field size bounds the search
    // too.
    while (n < PROFILE_NUMBER_FIELD && field[n] != 0) {
        ++n;
    }
    return n;
}

BOOLEAN same_bytes(const u8* a, const u8* b, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (a[i] != b[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

/* The score of a WAN miniport client's profile head for the call. */
int profile_score(const u8* profile, const CalledParty& party, u8 switch_index) {
    // Number and subaddress are scored apart and added, from -16 to 12. A half that is not checked
    // still gives 1 or 2, so a client without any checks can take a call, but one whose number
    // matches beats it. For a call with a number and no subaddress, an unchecked profile gets 1 +
    // 2 = 3 and a matching number gets 8 + 2 = 10.
    int score = 0;
    const u8* own = profile + PROFILE_OFFSET_OWN_NUMBER;
    const u32 n = field_length(own);
    // A check that is switched on with an empty own number counts as switched off.
    if (profile[PROFILE_OFFSET_CHECK_MSN] != 0 && n > 0) {
        // A call that brings no number cannot contradict the profile, so it scores a weak 1 and
        // not a mismatch.
        if (party.digit_count == 0) {
            score += 1;
        } else if (party.digit_count < n) {
            // Besides refusing the call, this branch keeps the subtraction for the tail below from
            // going under zero.
            score += SCORE_MISMATCH;
        } else if (switch_index == SWITCH_GERMANY && party.digit_count > n) {
            // At this switch setting the lengths must be equal; at others extra leading digits are
            // allowed. Own number 1234 and called number 5551234 give a mismatch here, but a match
            // by the last four digits elsewhere.
            score += SCORE_MISMATCH;
        } else {
            const u8* tail = party.digits + party.digit_count - n;
            score += same_bytes(tail, own, n) ? SCORE_MATCH_NUMBER : SCORE_MISMATCH;
        }
    } else {
        score += party.digit_count > 0 ? 1 : 2;
    }
    const u8* own_sub = profile + PROFILE_OFFSET_OWN_SUBADDRESS;
    const u32 m = field_length(own_sub);
    if (profile[PROFILE_OFFSET_CHECK_SUBADDRESS] != 0 && m > 0) {
        if (party.subaddress_count == 0) {
            score += 1;
        } else if (party.subaddress_count != m) {
            // Unlike the number, the subaddress is compared whole and not by its tail.
            score += SCORE_MISMATCH;
        } else {
            score +=
                same_bytes(party.subaddress, own_sub, m) ? SCORE_MATCH_SUBADDRESS : SCORE_MISMATCH;
        }
    } else {
        score += party.subaddress_count > 0 ? 1 : 2;
    }
    return score;
}

/* The CIP an application's copy carries; FALSE when it does not listen for
   the call. */
BOOLEAN matched_cip(const Context* context, u32 c, u16 cip, u16* out) {
    const u32 mask = context->cip_mask[c];
    // A mask of exactly 1 takes a call of any CIP, and the copy then carries CIP 0. Any other mask
    // goes through check_CIP_match, which does not look at bit 0.
    if (mask == 1) {
        *out = 0;
        return TRUE;
    }
    *out = cip;
    return check_CIP_match(mask, out);
}

// The indexes are unsigned, so a controller number of 0, which becomes 0xFFFFFFFF after the
// subtraction of 1, fails this test as well.
BOOLEAN valid_index(u32 c, u32 p) {
    return c < CAPI_CONTROLLERS && p < CAPI_PLCIS;
}

/* Another application than `self` in one of the given states. */
BOOLEAN other_in_state(const SlotReferences& contexts, const Context* self, u32 c, u32 p, u8 a,
                       u8 b, u8 d) {
    // Reads the states directly because the callers already hold offer_lock; GetOfferState would
    // try to take the same spin lock again and hang. A caller with fewer than three states repeats
    // one.
    for (u32 slot = 0; slot < MAX_SLOTS; ++slot) {
        const Context* other = contexts[slot];
        if (other == nullptr || other == self) {
            continue;
        }
        const u8 state = other->offer[c][p];
        if (state == a || state == b || state == d) {
            return TRUE;
        }
    }
    return FALSE;
}

/* A DISCONNECT_IND built by the driver for a withdrawn or refused call,
   recorded in the application's table and stored. */
BOOLEAN tell_disconnect(CapiEntry* capi, Card* card, Context* context, u32 plci, u16 reason) {
    // The callers hold offer_lock and set the application's state to OFFER_WITHDRAWN first, so
    // that its DISCONNECT_RESP is recognised as the answer to this message. They do not use the
    // result.
    u8 m[DISCONNECT_IND_SIZE];
    capi_put_header(m, DISCONNECT_IND_SIZE, context->applid, CAPI_DISCONNECT, CAPI_IND, 0, plci);
    capi_put_u16(m + DISCONNECT_IND_OFFSET_REASON, reason);
    ChangeConnEntry(capi, context, m, RECOUNT_NO);
    Log_Capi(card, m);
    return capi_deliver_msg(capi, context, m);
}

void log_notice(CapiEntry* capi, Card* card, const char* text) {
    Log_String(capi, text, card != nullptr ? card->instance : static_cast<u8>(LOG_DRIVER_INSTANCE),
               LOG_LEVEL_NOTICE, LOG_NO_HOLD);
}

/* The CONNECT_RESP with which the driver itself answers a call. */
void reject_call(Card* card, const u8* indication, u16 reject) {
    // Message number and address are taken from the indication so that the response belongs to it;
    // ApplID 0 shows that no application gave the answer.
    u8 m[CONNECT_RESP_SIZE];
    capi_put_header(m, CONNECT_RESP_SIZE, 0, CAPI_CONNECT, CAPI_RESP,
                    capi_get_u16(indication + CAPI_OFFSET_MSGNO),
                    capi_get_u32(indication + CAPI_OFFSET_ADDRESS));
    capi_put_u16(m + CONNECT_RESP_OFFSET_REJECT, reject);
    Log_Capi(card, m);
    ISDNORVA_PutMsg(card, m);
}

/* A copy of the card's message for one application: its ApplID, and for a
   CONNECT_IND its matched CIP. */
void copy_for(u8* copy, const u8* message, u16 applid) {
    // Copies as many bytes as the message's own length field says. The callers must have checked
    // it against CAPI_MESSAGE_MAX, the size of their buffer.
    RtlCopyMemory(copy, message, capi_get_u16(message));
    capi_put_u16(copy + CAPI_OFFSET_APPLID, applid);
}

/* Where a card's message belongs: the driver's entry, the message's length,
   and the controller index and PLCI byte of its address, which the caller
   checks before it uses them. */
struct Site {
    CapiEntry* capi;
    u16 length;
    u32 c;
    u32 p;
};

// Controller number 1 gives index 0. The second address byte is the PLCI and is used as an index
// unchanged. A card without an entry of its own falls back to the global one.
Site site_of(Card* card, const u8* message) {
    return Site{card->capi != nullptr ? card->capi : pstCapiEntry, capi_get_u16(message),
                (message[CAPI_OFFSET_ADDRESS] & CAPI_CONTROLLER_MASK) - 1u,
                message[CAPI_OFFSET_ADDRESS + 1]};
}

} // namespace

BOOLEAN IsVoiceCall(u16 cip) {
    // The result matters twice in OfferConnectInd: a voice call is not offered to WAN miniport
    // clients, and when nobody takes it on a card with analog ports it gets another reject value.
    return cip == 1 || cip == 4 || cip == 5 || cip == 16 || cip == 17;
}

BOOLEAN check_CIP_match(u32 cip_mask, u16* cip) {
    if (cip == nullptr) {
        return FALSE;
    }
    // Turns the call's CIP into the set of mask bits that would accept it, its own bit and the
    // more general ones, and replaces the CIP with the highest bit the mask shares. CIP 0, 10 to
    // 15 and those above 28 have no bits; they return FALSE and stay unchanged.
    const u32 value = *cip;
    u32 bits = 0;
    if (value >= 1 && value <= 9) {
        bits = 1u << value;
    } else if (value == 16) {
        // Example: CIP 16 against a mask with bits 1 and 4 leaves both in common, and the caller
        // gets CIP 4. With bit 16 in the mask it would stay 16.
        bits = 1u << 16 | 1u << 1 | 1u << 4;
    } else if (value == 17) {
        bits = 1u << 17 | 1u << 4;
    } else if ((value >= 18 && value <= 25) || value == 28) {
        bits = 1u << value | 1u << 2;
    } else if (value == 26 || value == 27) {
        bits = 1u << value | 1u << 9;
    }
    const u32 common = bits & cip_mask;
    for (u32 bit = 28; bit >= 1; --bit) {
        if (common & (1u << bit)) {
            *cip = static_cast<u16>(bit);
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN check_if_exceed_max_connection(Context* context, u32 controller_index) {
    // An unusable context or index reports the limit as reached, so a caller passes it over.
    if (context == nullptr || controller_index >= CAPI_CONTROLLERS) {
        return TRUE;
    }
    u32 used = 0;
    for (const ConnEntry& entry : context->conn[controller_index]) {
        used += entry.address != 0 ? 1 : 0;
    }
    // The question is whether one more connection would be too many, so a table that is just full
    // already counts: with a limit of 2, two used entries give TRUE.
    return used >= context->max_connections;
}

void SetOfferState(Context* context, u32 controller_index, u32 plci, u8 state) {
    if (context == nullptr || !valid_index(controller_index, plci)) {
        return;
    }
    // Must not be called with offer_lock held, since a spin lock cannot be taken twice by the same
    // holder. Code in this file that holds it writes the state directly.
    SpinLockGuard guard(&offer_lock);
    context->offer[controller_index][plci] = state;
}

u8 GetOfferState(Context* context, u32 controller_index, u32 plci) {
    if (context == nullptr || !valid_index(controller_index, plci)) {
        return OFFER_NONE;
    }
    SpinLockGuard guard(&offer_lock);
    // The state can change as soon as the lock is released, so a decision that depends on it
    // staying put has to be made under offer_lock, as OfferArbitrate does.
    return context->offer[controller_index][plci];
}

void OfferConnectInd(Card* card, const u8* message) {
    if (card == nullptr || message == nullptr) {
        return;
    }
    // Offers the call in two passes under one hold of the lock: first to the best WAN miniport
    // client, then to every other application that listens for it. The card is answered here only
    // when no copy could be stored; otherwise the answer comes later through OfferArbitrate.
    const auto [capi, length, c, p] = site_of(card, message);
    Log_Capi(card, message);
    // The lower limit makes the CIP in front of the called party readable, and the upper one makes
    // the message fit the copy buffer.
    if (capi == nullptr || length < CONNECT_IND_OFFSET_CALLED || length > CAPI_MESSAGE_MAX ||
        !valid_index(c, p)) {
        /* A call the tables cannot hold is refused at once. */
        char text[64];
        std::snprintf(text, sizeof text, "PLCI = %u, invalid packet", static_cast<unsigned>(p));
        log_notice(capi, card, text);
        reject_call(card, message, OFFER_REJECT_INCOMPATIBLE);
        return;
    }
    const u16 cip = capi_get_u16(message + CONNECT_IND_OFFSET_CIP);
    const BOOLEAN voice = IsVoiceCall(cip);
    const CalledParty party = read_called_party(message);
    const u8 switch_index = orva::registry_names::info_switch_index(card->info);
    // Starts as a refusal; a single stored copy in either pass turns it into OFFER_REJECT_NONE.
    u16 answer = OFFER_REJECT_INCOMPATIBLE;
    u8 copy[CAPI_MESSAGE_MAX];
    {
        // Taken before the lock and therefore destroyed after it, so the references last for as
        // long as the states are being changed.
        const SlotReferences contexts(capi);
        SpinLockGuard guard(&offer_lock);
        for (u32 slot = 0; slot < MAX_SLOTS; ++slot) {
            if (Context* context = contexts[slot]) {
                // Clears what an earlier call left on this PLCI. Both passes skip an application
                // whose state is not OFFER_NONE.
                context->offer[c][p] = OFFER_NONE;
            }
        }
        /* One WAN miniport client at most, by the score of its profile. */
        Context* chosen = nullptr;
        // Kept apart from its_cip, which later candidates overwrite.
        u16 chosen_cip = 0;
        int best = 0;
        for (u32 slot = 0; slot < MAX_SLOTS && !voice; ++slot) {
            Context* context = contexts[slot];
            u16 its_cip;
            if (context == nullptr || !context->ndis_client || context->controller != c + 1 ||
                context->profile_offered || context->offer[c][p] != OFFER_NONE ||
                !matched_cip(context, c, cip, &its_cip) ||
                check_if_exceed_max_connection(context, c)) {
                continue;
            }
            const int score = profile_score(context->ndis_profile, party, switch_index);
            // Starting from 0 with a strict comparison, a score of 0 or less is not chosen, and of
            // equal scores the lower slot wins.
            if (score > best) {
                best = score;
                chosen = context;
                chosen_cip = its_cip;
            }
        }
        if (chosen != nullptr) {
            copy_for(copy, message, chosen->applid);
            capi_put_u16(copy + CONNECT_IND_OFFSET_CIP, chosen_cip);
            Log_Capi(card, copy);
            if (capi_deliver_msg(capi, chosen, copy)) {
                // Set only once the copy is stored. While the mark stands, the scan above passes
                // this client over for further calls.
                chosen->profile_offered = 1;
                ChangeConnEntry(capi, chosen, copy, RECOUNT_NO);
                chosen->offer[c][p] = OFFER_OFFERED;
                chosen->offer_voice[c][p] = 0;
                answer = OFFER_REJECT_NONE;
            }
        }
        for (u32 slot = 0; slot < MAX_SLOTS; ++slot) {
            Context* context = contexts[slot];
            u16 its_cip;
            // A named application sees the calls of its own controller only; an unnamed one is
            // offered those of any controller its CIP mask covers.
            if (context == nullptr || context->ndis_client ||
                (context->named && context->controller != c + 1) ||
                context->offer[c][p] != OFFER_NONE || !matched_cip(context, c, cip, &its_cip) ||
                check_if_exceed_max_connection(context, c)) {
                continue;
            }
            copy_for(copy, message, context->applid);
            capi_put_u16(copy + CONNECT_IND_OFFSET_CIP, its_cip);
            Log_Capi(card, copy);
            /* An application whose ring is full never sees the call, so it
               takes no part in the arbitration. */
            if (capi_deliver_msg(capi, context, copy)) {
                ChangeConnEntry(capi, context, copy, RECOUNT_NO);
                context->offer[c][p] = OFFER_OFFERED;
                context->offer_voice[c][p] = voice ? 1 : 0;
                answer = OFFER_REJECT_NONE;
            }
        }
    }
    RefTA(card);
    if (answer == OFFER_REJECT_INCOMPATIBLE &&
        orva::registry_names::info_analog_ports(card->info) != 0 && voice) {
        answer = OFFER_REJECT_NO_CHANNEL;
    }
    // The refusal is sent after offer_lock has been released.
    if (answer != OFFER_REJECT_NONE) {
        reject_call(card, message, answer);
    }
}

void OfferInfoInd(Card* card, const u8* message) {
    if (card == nullptr || message == nullptr) {
        return;
    }
    const auto [capi, length, c, p] = site_of(card, message);
    if (capi == nullptr || length < CAPI_MESSAGE_MIN || length > CAPI_MESSAGE_MAX ||
        !valid_index(c, p)) {
        return;
    }
    u8 copy[CAPI_MESSAGE_MAX];
    const SlotReferences contexts(capi);
    SpinLockGuard guard(&offer_lock);
    // Counts down with an unsigned index: the test comes before the decrement, so slot 0 is still
    // visited and the loop ends without wrapping.
    for (u32 slot = MAX_SLOTS; slot-- > 0;) {
        Context* context = contexts[slot];
        if (context == nullptr || context->offer[c][p] != OFFER_OFFERED ||
            !check_info_mask(capi, context, message)) {
            continue;
        }
        copy_for(copy, message, context->applid);
        // A copy that cannot be stored is dropped without touching the offer state; the
        // application still holds the call.
        capi_deliver_msg(capi, context, copy);
    }
}

void OfferDisconnectInd(Card* card, const u8* message) {
    if (card == nullptr || message == nullptr) {
        return;
    }
    const auto [capi, length, c, p] = site_of(card, message);
    if (capi == nullptr || length < CAPI_MESSAGE_MIN || length > CAPI_MESSAGE_MAX) {
        return;
    }
    BOOLEAN told = FALSE;
    // An address outside the tables has no offer states, so the message goes straight on to
    // null_user below.
    if (valid_index(c, p)) {
        u8 copy[CAPI_MESSAGE_MAX];
        const SlotReferences contexts(capi);
        SpinLockGuard guard(&offer_lock);
        for (u32 slot = 0; slot < MAX_SLOTS; ++slot) {
            Context* context = contexts[slot];
            if (context == nullptr) {
                continue;
            }
            u8& state = context->offer[c][p];
            // These applications know the call and have not been told that it ended. Once the copy
            // is stored they are OFFER_WITHDRAWN until their DISCONNECT_RESP arrives.
            if (state == OFFER_OFFERED || state == OFFER_DISCONNECTING) {
                copy_for(copy, message, context->applid);
                if (capi_deliver_msg(capi, context, copy)) {
                    ChangeConnEntry(capi, context, copy, RECOUNT_NO);
                    state = OFFER_WITHDRAWN;
                    told = TRUE;
                } else {
                    /* It cannot answer what it never got: it must not hold
                       back the others' answers. */
                    state = OFFER_NONE;
                }
            } else if (state == OFFER_TAKEN) {
                // This application was never offered the call, so its mark is cleared without a
                // message.
                state = OFFER_NONE;
            }
        }
    }
    RefTA(card);
    if (!told) {
        null_user(capi, message, nullptr);
    }
}

// Gives the same decision on a DISCONNECT_RESP as OfferArbitrate, with TRUE where that returns
// OFFER_PASS_ON. With A and B both withdrawn, A's answer gives FALSE because B still owes one, and
// B's answer gives TRUE.
BOOLEAN OfferAnswerDisconnect(Context* context, u32 controller_index, u32 plci) {
    if (context == nullptr || context->capi == nullptr || !valid_index(controller_index, plci)) {
        return TRUE;
    }
    const SlotReferences contexts(context->capi);
    SpinLockGuard guard(&offer_lock);
    u8& state = context->offer[controller_index][plci];
    if (state != OFFER_WITHDRAWN) {
        return TRUE;
    }
    state = OFFER_NONE;
    return other_in_state(contexts, context, controller_index, plci, OFFER_OFFERED, OFFER_ACCEPTED,
                          OFFER_WITHDRAWN)
               ? FALSE
               : TRUE;
}

// Decides for three messages, CONNECT_RESP, DISCONNECT_REQ and DISCONNECT_RESP, whether the card
// gets them or they end here because other applications still hold the call. The state is tested
// and changed under one hold of offer_lock, so answers that arrive together are handled one after
// the other.
OfferResult OfferArbitrate(CapiEntry* capi, Card* card, Context* context, const u8* message) {
    if (capi == nullptr || context == nullptr || message == nullptr) {
        return OFFER_PASS_ON;
    }
    const u16 length = capi_get_u16(message);
    const u32 address = capi_get_u32(message + CAPI_OFFSET_ADDRESS);
    const u32 c = (address & CAPI_CONTROLLER_MASK) - 1u;
    const u32 p = (address >> 8) & 0xFF;
    if (length < CAPI_MESSAGE_MIN || !valid_index(c, p)) {
        return OFFER_PASS_ON;
    }
    const u8 command = message[CAPI_OFFSET_COMMAND];
    const u8 subcommand = message[CAPI_OFFSET_SUBCOMMAND];
    const u16 plci = static_cast<u16>(address & 0xFFFF);
    /* The other applications, as they stand when the answer comes. */
    const SlotReferences contexts(capi);

    if (command == CAPI_CONNECT && subcommand == CAPI_RESP) {
        // A response too short to hold a reject value counts as a refusal, not as an accept.
        const u16 reject = length >= CONNECT_RESP_OFFSET_REJECT + 2
                               ? capi_get_u16(message + CONNECT_RESP_OFFSET_REJECT)
                               : static_cast<u16>(OFFER_REJECT_INCOMPATIBLE);
        BOOLEAN recount = FALSE;
        OfferResult result = OFFER_PASS_ON;
        {
            SpinLockGuard guard(&offer_lock);
            u8& state = context->offer[c][p];
            if (state == OFFER_ACCEPTED) {
                log_notice(capi, card, "Application accept this call more then once");
                return OFFER_HANDLED;
            }
            // This catches, among others, an application that answers after losing the call: it
            // already has its DISCONNECT_IND, and its response must not reach the card.
            if (state != OFFER_OFFERED) {
                log_notice(capi, card, "Incompatible state, Ignore");
                return OFFER_HANDLED;
            }
            if (reject == 0) {
                /* The state changes of one accept happen under the lock, so
                   of two accepts only the first finds the call free. */
                const BOOLEAN taken = other_in_state(contexts, context, c, p, OFFER_ACCEPTED,
                                                     OFFER_ACCEPTED, OFFER_ACCEPTED);
                if (!taken) {
                    state = OFFER_ACCEPTED;
                    for (u32 slot = 0; slot < MAX_SLOTS; ++slot) {
                        Context* other = contexts[slot];
                        if (other != nullptr && other->offer[c][p] == OFFER_NONE) {
                            // Marks those that were not offered the call, so that
                            // OfferDisconnectInd can tell them from free ones and reset them when
                            // the call ends.
                            other->offer[c][p] = OFFER_TAKEN;
                        }
                    }
                }
                // When another application was first, the caller's own state is still
                // OFFER_OFFERED, so this loop withdraws the caller too and sends it a
                // DISCONNECT_IND. The winner is OFFER_ACCEPTED by now and is skipped.
                for (u32 slot = 0; slot < MAX_SLOTS; ++slot) {
                    Context* other = contexts[slot];
                    if (other == nullptr || other->offer[c][p] != OFFER_OFFERED) {
                        continue;
                    }
                    other->offer[c][p] = OFFER_WITHDRAWN;
                    log_notice(capi, card, "Another Application Got This Call, Send DiscInd");
                    tell_disconnect(capi, card, other, plci, REASON_ANOTHER_APPLICATION);
                }
                recount = TRUE;
                result = taken ? OFFER_HANDLED : OFFER_PASS_ON;
            } else {
                state = OFFER_WITHDRAWN;
                // Only the last refusal reaches the card. If A, B and C were offered the call, the
                // refusals of A and B each find another holder and end here with a DISCONNECT_IND;
                // C's finds none and is passed on.
                if (other_in_state(contexts, context, c, p, OFFER_OFFERED, OFFER_ACCEPTED,
                                   OFFER_ACCEPTED)) {
                    log_notice(capi, card, "No applications accept this call");
                    tell_disconnect(capi, card, context, plci, REASON_NONE);
                    result = OFFER_HANDLED;
                }
            }
        }
        if (recount && card != nullptr) {
            // Left until here so that it runs without offer_lock.
            RefTA(card);
        }
        return result;
    }

    if (command == CAPI_DISCONNECT && subcommand == CAPI_REQ) {
        SpinLockGuard guard(&offer_lock);
        u8& state = context->offer[c][p];
        switch (state) {
        case OFFER_NONE:
        case OFFER_OFFERED:
        case OFFER_TAKEN: {
            // Set before the look at the others: if the request goes to the card, the card's
            // DISCONNECT_IND finds this state and is delivered to the application.
            state = OFFER_DISCONNECTING;
            if (!other_in_state(contexts, context, c, p, OFFER_OFFERED, OFFER_ACCEPTED,
                                OFFER_ACCEPTED)) {
                return OFFER_PASS_ON;
            }
            /* Others still hold the call: this application alone leaves it. */
            u8 m[DISCONNECT_CONF_SIZE];
            // The confirmation carries the request's message number and goes out before the
            // DISCONNECT_IND, so the application sees the order it would get from a card.
            capi_put_header(m, DISCONNECT_CONF_SIZE, context->applid, CAPI_DISCONNECT, CAPI_CONF,
                            capi_get_u16(message + CAPI_OFFSET_MSGNO), address);
            capi_put_u16(m + CONF_OFFSET_INFO, 0);
            Log_Capi(card, m);
            capi_deliver_msg(capi, context, m);
            state = OFFER_WITHDRAWN;
            tell_disconnect(capi, card, context, plci, REASON_NONE);
            return OFFER_HANDLED;
        }
        // The application that owns the call clears it for real, so the card must get the request.
        case OFFER_ACCEPTED:
            state = OFFER_DISCONNECTING;
            return OFFER_PASS_ON;
        // An application already withdrawn or disconnecting has its clearing under way; a repeated
        // request ends here.
        default:
            return OFFER_HANDLED;
        }
    }

    if (command == CAPI_DISCONNECT && subcommand == CAPI_RESP) {
        SpinLockGuard guard(&offer_lock);
        u8& state = context->offer[c][p];
        // The response does not answer a withdrawn offer, so it belongs to the card.
        if (state != OFFER_WITHDRAWN) {
            return OFFER_PASS_ON;
        }
        state = OFFER_NONE;
        // An application that still owes its own response also holds this one back, so the card
        // gets a response only from the last of them.
        return other_in_state(contexts, context, c, p, OFFER_OFFERED, OFFER_ACCEPTED,
                              OFFER_WITHDRAWN)
                   ? OFFER_HANDLED
                   : OFFER_PASS_ON;
    }
    return OFFER_PASS_ON;
}

} // namespace isdnorva
