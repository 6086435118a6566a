/* Voice-call preemption of bundle links: the suspend and resume
   bookkeeping in the Card. The model is told in bod.h. */
#include "bod.h"

#include "capi_down.h"
#include "capi_path.h"
#include "capi_up.h"
#include "offer.h"
#include "orvalog.h"
#include "util.h"

#include "orva/manufacturer.h"

#include <cstdio>
#include <cstring>

namespace isdnorva {

namespace {

/* Guards bod_applid, suspend_applid, suspend_id, suspend_pending and
   suspend_resp of every card. */
KSPIN_LOCK bod_lock = 0;

enum : u8 { LOG_LEVEL_BOD = 4, LOG_NO_HOLD = 0 };
// BOD_SetSuspendable finds the other slot as 1 - i and saves exactly two old values, so both
// depend on this being 2.
enum : u8 { SLOTS = 2 };

u16 length_of(const u8* m) {
    return capi_get_u16(m + CAPI_OFFSET_LENGTH);
}

u8 controller_of(const u8* m) {
    return static_cast<u8>(capi_get_u32(m + CAPI_OFFSET_ADDRESS) & CAPI_CONTROLLER_MASK);
}

void log_text(Card* card, const char* text) {
    Log_String(card->capi, text, card->instance, LOG_LEVEL_BOD, LOG_NO_HOLD);
}

void to_card(Card* card, const u8* m) {
    Log_Capi(card, m);
    ISDNORVA_PutMsg(card, m);
}

/* A MANUFACTURER_IND of the driver for a link application, if the link
   still exists. */
void tell_link(Card* card, u16 link, u32 controller, u32 function) {
    // The reference keeps the link's context alive while the message is built and delivered, even
    // if the application is released meanwhile. A link that is already gone is passed over
    // silently.
    const ContextReference held(card->capi, link);
    if (held.context == nullptr) {
        return;
    }
    u8 m[BOD_LINK_IND_SIZE];
    capi_put_manufacturer(m, sizeof m, link, CAPI_IND, 0, controller, function);
    Log_Capi(card, m);
    // The result is not used: when the link's ring is full, capi_deliver_msg sets its lost mark
    // and the link does not get this request.
    capi_deliver_msg(card->capi, held.context, m);
}

/* The suspendable notice to the card. */
void notice_card(Card* card, u16 applid, u8 on) {
    u8 m[BOD_NOTICE_SIZE];
    capi_put_manufacturer(m, sizeof m, applid, CAPI_REQ, 1, card->controller,
                          orva::kCardSuspendableNotice);
    m[MANU_OFFSET_PAYLOAD] = on;
    to_card(card, m);
}

// An empty bod_applid slot needs no test of its own, since no application has the id 0 and its
// lookup finds none. Callers hold bod_lock here, so context_lock is taken inside it.
BOOLEAN link_exists(Card* card, u16 applid) {
    const ContextReference link(card->capi, applid);
    return link.context != nullptr ? TRUE : FALSE;
}

/* The first free suspend slot, SLOTS when both are taken. The lock is
   held. */
u32 free_suspend_slot(const Card* card) {
    for (u32 j = 0; j < SLOTS; ++j) {
        // suspend_applid alone decides whether a slot is free. A slot whose message has already
        // been sent (suspend_pending 0) stays taken until the suspension ends.
        if (card->suspend_applid[j] == 0) {
            return j;
        }
    }
    return SLOTS;
}

/* Enters a suspension in slot j for the link of bod_applid slot i, which
   gives up its declaration. The lock is held. */
void take_slot(Card* card, u32 i, u32 j, u16 requester, const u8* held, u16 held_length) {
    card->suspend_applid[j] = card->bod_applid[i];
    card->suspend_id[j] = requester;
    card->suspend_pending[j] = 1;
    // The whole buffer is cleared because empty_slot copies all CAPI_MESSAGE_MAX bytes, and a
    // shorter message would otherwise carry the tail of an earlier one. The copy below has no
    // check: held_length must not exceed CAPI_MESSAGE_MAX, which both callers ensure.
    std::memset(card->suspend_resp[j], 0, CAPI_MESSAGE_MAX);
    std::memcpy(card->suspend_resp[j], held, held_length);
    // With its declaration gone, the link cannot be picked for a second call. It must declare
    // itself suspendable again to be offered once more.
    card->bod_applid[i] = 0;
}

BOOLEAN usable_card(const Card* card) {
    return card != nullptr && card->capi != nullptr;
}

/* Empties suspend slot i; the message it still held, if any, is copied to
   `dropped` (CAPI_MESSAGE_MAX bytes). The lock is held. */
BOOLEAN empty_slot(Card* card, u32 i, u8* dropped) {
    const BOOLEAN was_held = card->suspend_pending[i] != 0;
    if (was_held) {
        std::memcpy(dropped, card->suspend_resp[i], CAPI_MESSAGE_MAX);
    }
    // The bytes in suspend_resp stay behind; suspend_pending 0 is what makes them void.
    card->suspend_applid[i] = 0;
    card->suspend_id[i] = 0;
    card->suspend_pending[i] = 0;
    return was_held;
}

/* A voice call's held CONNECT_REQ that will not go to the card after all
   is confirmed to its application, which would else wait for an answer
   that never comes. */
void refuse_held_call(Card* card, const u8* held) {
    // A slot may also hold a CONNECT_RESP or the answer to an adapter. Neither is owed a
    // confirmation, so they are dropped without one.
    if (held[CAPI_OFFSET_COMMAND] != CAPI_CONNECT || held[CAPI_OFFSET_SUBCOMMAND] != CAPI_REQ) {
        return;
    }
    const ContextReference held_by(card->capi, capi_get_u16(held + CAPI_OFFSET_APPLID));
    Context* caller = held_by.context;
    if (caller == nullptr) {
        return;
    }
    u8 conf[CONNECT_CONF_SIZE] = {};
    // Copying the request's header keeps its ApplID, message number and address, by which the
    // application matches the confirmation to its request. Only length, subcommand and Info are
    // then set anew.
    std::memcpy(conf, held, CAPI_MESSAGE_MIN);
    capi_put_u16(conf + CAPI_OFFSET_LENGTH, CONNECT_CONF_SIZE);
    conf[CAPI_OFFSET_SUBCOMMAND] = CAPI_CONF;
    capi_put_u16(conf + CONF_OFFSET_INFO, CAPI_INFO_OUT_OF_PLCI);
    Log_Capi(card, conf);
    capi_deliver_msg(card->capi, caller, conf);
}

} // namespace

void BOD_SetSuspendable(Card* card, Context* context, const u8* m) {
    if (!usable_card(card) || context == nullptr || m == nullptr ||
        length_of(m) < BOD_SUSPENDABLE_MIN) {
        return;
    }
    const u16 applid = context->applid;
    const BOOLEAN on = capi_get_u16(m + MANU_OFFSET_PAYLOAD) != 0;
    BOOLEAN changed = FALSE;
    u16 before[SLOTS];
    {
        SpinLockGuard guard(&bod_lock);
        // The old values are read under the same lock as the change, so the log line shows the
        // state this call really met.
        before[0] = card->bod_applid[0];
        before[1] = card->bod_applid[1];
        for (u32 i = 0; i < SLOTS && !changed; ++i) {
            // The test of the other slot keeps a link from being entered twice. With slots {0, 7}
            // and link 7 declaring itself again, slot 0 is free but the other one holds 7, and
            // slot 1 is not free, so nothing changes. When other links fill both slots, the
            // declaration is likewise dropped.
            if (on && card->bod_applid[i] == 0 && card->bod_applid[1 - i] != applid) {
                card->bod_applid[i] = applid;
                changed = TRUE;
            } else if (!on && card->bod_applid[i] == applid) {
                card->bod_applid[i] = 0;
                changed = TRUE;
            }
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, "Set BOD ID = %u ,%s, %u, %u", applid, on ? "on" : "off",
                  before[0], before[1]);
    log_text(card, text);
    // Repeated or refused declarations change no slot and send no notice to the card.
    if (changed) {
        notice_card(card, applid, on ? 1 : 0);
    }
}

void BOD_ClearSuspend(Card* card, Context* context) {
    if (!usable_card(card) || context == nullptr) {
        return;
    }
    u8 dropped[CAPI_MESSAGE_MAX];
    BOOLEAN was_held = FALSE;
    {
        SpinLockGuard guard(&bod_lock);
        for (u32 i = 0; i < SLOTS; ++i) {
            if (card->suspend_applid[i] == context->applid) {
                // The held message is copied out under the lock and answered after it, because
                // refuse_held_call delivers to an application and may call its signal function.
                was_held = empty_slot(card, i, dropped);
                break;
            }
        }
    }
    if (was_held) {
        refuse_held_call(card, dropped);
    }
}

BOOLEAN BOD_HoldForVoice(Card* card, Context* context, const u8* m) {
    if (!usable_card(card) || context == nullptr || m == nullptr) {
        return FALSE;
    }
    const u16 length = length_of(m);
    /* A message that does not fit the held-message buffer cannot be held;
       it goes to the card as any other. */
    if (length < CAPI_MESSAGE_MIN || length > CAPI_MESSAGE_MAX) {
        return FALSE;
    }
    if (m[CAPI_OFFSET_COMMAND] != CAPI_CONNECT) {
        return FALSE;
    }
    if (m[CAPI_OFFSET_SUBCOMMAND] == CAPI_REQ) {
        // The length test comes first so that the two CIP octets are read only when the message
        // has them.
        if (length < CONNECT_REQ_OFFSET_CIP + 2 ||
            !IsVoiceCall(capi_get_u16(m + CONNECT_REQ_OFFSET_CIP))) {
            return FALSE;
        }
    } else if (m[CAPI_OFFSET_SUBCOMMAND] == CAPI_RESP) {
        const u32 address = capi_get_u32(m + CAPI_OFFSET_ADDRESS);
        // Controller 0 wraps to 0xFFFFFFFF here and fails the range test below. For address
        // 0x0201, c is 0 and p is 2. A CONNECT_RESP carries no CIP value, so offer_voice from the
        // time of the offer tells whether the call is voice.
        const u32 c = (address & CAPI_CONTROLLER_MASK) - 1u;
        const u32 p = (address >> 8) & 0xFF;
        if (c >= CAPI_CONTROLLERS || p >= CAPI_PLCIS || !context->offer_voice[c][p]) {
            return FALSE;
        }
    } else {
        return FALSE;
    }
    // With fewer than two connections a B channel is still free and no link has to give way.
    if (card->connections != 2) {
        return FALSE;
    }
    if (m[CAPI_OFFSET_SUBCOMMAND] == CAPI_REQ) {
        log_text(card, "Voice Call and no Free Channel");
    }
    u16 link = 0;
    {
        SpinLockGuard guard(&bod_lock);
        // Without a free suspend slot j equals SLOTS, the loop does not run and link stays 0, so
        // the message is left to the caller.
        const u32 j = free_suspend_slot(card);
        for (u32 i = 0; i < SLOTS && j < SLOTS; ++i) {
            if (link_exists(card, card->bod_applid[i])) {
                link = card->bod_applid[i];
                take_slot(card, i, j, context->applid, m, length);
                break;
            }
        }
    }
    if (link == 0) {
        return FALSE;
    }
    tell_link(card, link, controller_of(m), orva::MANU_ORVA_REQUEST_SUSPEND);
    return TRUE;
}

void BOD_ForgetLink(Card* card, u16 applid) {
    if (card == nullptr || applid == 0) {
        return;
    }
    SpinLockGuard guard(&bod_lock);
    // Only the declarations are cleared; suspend_applid is not touched.
    for (u16& slot : card->bod_applid) {
        if (slot == applid) {
            slot = 0;
        }
    }
}

void SuspendOnConnectConf(Card* card, const u8* conf) {
    // An Info of 0 means the call goes on, so the suspension is kept. The length test covers the
    // Info word behind the header.
    if (!usable_card(card) || conf == nullptr || length_of(conf) < CAPI_MESSAGE_MIN + 2 ||
        capi_get_u16(conf + CAPI_MESSAGE_MIN) == 0) {
        return;
    }
    const u16 applid = capi_get_u16(conf + CAPI_OFFSET_APPLID);
    // Free slots have suspend_id 0, so an ApplID of 0 would match one of them.
    if (applid == 0) {
        return;
    }
    u16 link = 0;
    {
        SpinLockGuard guard(&bod_lock);
        for (u32 i = 0; i < SLOTS; ++i) {
            if (card->suspend_id[i] != applid) {
                continue;
            }
            link = card->suspend_applid[i];
            card->suspend_applid[i] = 0;
            card->suspend_id[i] = 0;
            card->suspend_pending[i] = 0;
            break;
        }
    }
    if (link != 0) {
        tell_link(card, link, card->controller, orva::MANU_ORVA_REQUEST_RESUME);
    }
}

const u8* SuspendOnDisconnect(Card* card, u16 applid) {
    if (!usable_card(card) || applid == 0) {
        return nullptr;
    }
    char text[64];
    std::snprintf(text, sizeof text, "DISC_RESP: Is it a Suspended ID? %u", applid);
    log_text(card, text);
    const u8* held = nullptr;
    u16 resume = 0;
    BOOLEAN ended = FALSE;
    BOOLEAN suspended = FALSE;
    u8 dropped[CAPI_MESSAGE_MAX];
    BOOLEAN was_held = FALSE;
    {
        SpinLockGuard guard(&bod_lock);
        for (u32 i = 0; i < SLOTS; ++i) {
            if (card->suspend_applid[i] == applid) {
                suspended = TRUE;
                if (card->suspend_pending[i]) {
                    // Clearing the flag hands the message out once. The slot itself stays taken
                    // until the voice call ends, which also keeps take_slot from writing over the
                    // buffer the returned pointer refers to.
                    card->suspend_pending[i] = 0;
                    held = card->suspend_resp[i];
                }
                break;
            }
            if (card->suspend_id[i] == applid) {
                ended = TRUE;
                // The link must be read before empty_slot sets the field to 0, or nobody could be
                // told to resume.
                resume = card->suspend_applid[i];
                /* The voice call is over: whatever it still held is void,
                   and a held CONNECT_REQ is confirmed below. */
                was_held = empty_slot(card, i, dropped);
                break;
            }
        }
    }
    if (suspended) {
        log_text(card, "DISC_RESP: Yes, It is a Suspended ID");
        if (held != nullptr) {
            log_text(card, "DISC_RESP: Send SUSPEND RESP To TA");
            const u16 length = length_of(held);
            const u16 count = length < BOD_HELD_LOG_BYTES ? length : u16{BOD_HELD_LOG_BYTES};
            // Three characters for each of at most 20 bytes and a terminating zero make 61.
            char dump[3 * BOD_HELD_LOG_BYTES + 1];
            shextochar(held, dump, count);
            log_text(card, dump);
        }
    } else if (ended) {
        log_text(card, "DISC_RESP: It is the user request to suspend");
        if (was_held) {
            refuse_held_call(card, dropped);
        }
        if (resume != 0) {
            log_text(card, "DISC_RESP: Tell MLP it can resume the slave");
            tell_link(card, resume, card->controller, orva::MANU_ORVA_REQUEST_RESUME);
        }
    }
    // Non-null only for a suspended link. The caller sends its DISCONNECT_RESP first and this
    // message after it, as CleanContext does, so that the channel is given up before the call asks
    // for it.
    return held;
}

void SuspendAdapterRequest(Card* card, const u8* ind) {
    if (!usable_card(card) || ind == nullptr || length_of(ind) < BOD_ADAPTER_REQUEST_MIN) {
        return;
    }
    const u32 function = capi_get_u32(ind + MANU_OFFSET_FUNCTION);
    const u16 requester = capi_get_u16(ind + CAPI_OFFSET_APPLID);
    const u16 link = capi_get_u16(ind + MANU_OFFSET_PAYLOAD);
    char text[64];
    if (function == orva::MANU_CARD_BOD_SUSPEND) {
        std::snprintf(text, sizeof text, "TA %u Request A BOD Suspend %u", requester, link);
        log_text(card, text);
        u8 answer[BOD_SUSPEND_ANSWER_SIZE];
        // The request's header and function are reused, so the answer returns with the same ApplID
        // and message number.
        std::memcpy(answer, ind, MANU_OFFSET_PAYLOAD);
        capi_put_u16(answer + CAPI_OFFSET_LENGTH, sizeof answer);
        answer[CAPI_OFFSET_SUBCOMMAND] = CAPI_RESP;
        capi_put_u16(answer + MANU_OFFSET_PAYLOAD, link);
        BOOLEAN taken = FALSE;
        {
            SpinLockGuard guard(&bod_lock);
            const u32 j = free_suspend_slot(card);
            // Link 0 is excluded because it would equal an empty bod_applid slot.
            for (u32 i = 0; i < SLOTS && j < SLOTS && link != 0; ++i) {
                if (card->bod_applid[i] == link && link_exists(card, link)) {
                    take_slot(card, i, j, requester, answer, sizeof answer);
                    taken = TRUE;
                    break;
                }
            }
        }
        // The answer now waits in the suspend slot and SuspendOnDisconnect hands it out later;
        // sending it here would report the channel free too early.
        if (taken) {
            tell_link(card, link, controller_of(ind), orva::MANU_ORVA_REQUEST_SUSPEND);
            return;
        }
        // A link number of 0 in an immediate answer tells the adapter that no link was suspended.
        capi_put_u16(answer + MANU_OFFSET_PAYLOAD, 0);
        to_card(card, answer);
        return;
    }
    if (function == orva::MANU_CARD_BOD_RESUME) {
        log_text(card, "MANU_CARD_BOD_RESUME: ");
        BOOLEAN found = FALSE;
        {
            SpinLockGuard guard(&bod_lock);
            for (u32 i = 0; i < SLOTS && link != 0; ++i) {
                // Both requester and link must match, so one adapter cannot end a suspension that
                // another application asked for.
                if (card->suspend_id[i] == requester && card->suspend_applid[i] == link) {
                    card->suspend_applid[i] = 0;
                    card->suspend_id[i] = 0;
                    card->suspend_pending[i] = 0;
                    found = TRUE;
                    break;
                }
            }
        }
        if (found) {
            log_text(card, "MANU_CARD_BOD_RESUME: Tell MLP");
            tell_link(card, link, controller_of(ind), orva::MANU_ORVA_REQUEST_RESUME);
        }
        u8 answer[BOD_RESUME_ANSWER_SIZE];
        std::memcpy(answer, ind, sizeof answer);
        capi_put_u16(answer + CAPI_OFFSET_LENGTH, sizeof answer);
        answer[CAPI_OFFSET_SUBCOMMAND] = CAPI_RESP;
        // The resume request is answered whether or not a suspension was found.
        to_card(card, answer);
    }
}

} // namespace isdnorva
