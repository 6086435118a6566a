/* The messages layer 3 sends, the indications it posts to the PLCI task
   and the B channels it takes and gives back.

   A message is built back to front in one pool-0 buffer: the elements
   first, then the header, so that LAPD can prepend its own header in the
   same buffer. A message may not grow past 260 octets nor past the room
   in front of its data; a builder that finds its message would not fit
   sends nothing and frees the buffer. Indications carry a copy of the
   received elements that passed their checks, as far as they fit. */
#include "l3.h"
#include "orvalog.h"

#include <cstring>

namespace isdnorva {

namespace {

// Grows the message at its front: buffer_adjust moves the start of the data back by n octets and
// the bytes are copied there. The limit is tested first and is inclusive: with 250 octets in the
// buffer and a limit of 260, ten more fit and eleven are refused. On false nothing has been
// copied, and the buffer still belongs to the caller.
bool prepend(KS_buffer* buffer, const u8* bytes, unsigned n, unsigned limit) {
    if (buffer->length + n > limit) {
        return false;
    }
    u8* at = buffer_adjust(buffer, static_cast<int>(n));
    if (at == nullptr) {
        return false;
    }
    std::memcpy(at, bytes, n);
    return true;
}

// For what goes out on the line. Indications call prepend directly with the larger limit of the
// buffer itself, since they never reach LAPD.
bool prepend_message(KS_buffer* buffer, const u8* bytes, unsigned n) {
    return prepend(buffer, bytes, n, L3_MESSAGE_MAX);
}

/* A fresh pool-0 buffer for a message of the record. */
KS_buffer* new_message(ORVA100_Context* context, cst* record) {
    // The record must not be null: its data-link address is read here, and the send path later
    // takes the call reference from buffer->call. The length starts at 0 because the first prepend
    // counts from it.
    KS_buffer* buffer = allocate_buffer(context, POOL_D);
    if (buffer != nullptr) {
        buffer->length = 0;
        buffer->call = record;
        buffer->task_origin = ORIGIN_L3;
        buffer->address = record->l3.dl_address;
    }
    return buffer;
}

/* Sends the message when everything fitted, else drops it. */
void finish(ORVA100_Context* context, KS_buffer* buffer, bool fits, u8 type) {
    // Takes the buffer over in both cases, so a builder must not touch it after this call.
    if (!fits) {
        deallocate_buffer(context, buffer);
        return;
    }
    l3e_build_layer3_and_send(context, buffer, type);
}

// Missing or empty contents count as success, because a message without optional elements is still
// a complete message.
bool copy_contents(KS_buffer* buffer, const KS_buffer* contents) {
    return contents == nullptr || contents->length == 0 ||
           prepend_message(buffer, contents->data, contents->length);
}

// The contents are copied, not handed on. The request buffer they came from stays with the caller,
// and l3e_l3crn_state_event frees it after the handler returns.
void send_with_contents(ORVA100_Context* context, cst* record, const KS_buffer* contents, u8 type) {
    KS_buffer* buffer = new_message(context, record);
    if (buffer == nullptr) {
        return;
    }
    finish(context, buffer, copy_contents(buffer, contents), type);
}

void send_cause_message(ORVA100_Context* context, cst* record, const KS_buffer* contents, u8 cause,
                        u8 type) {
    KS_buffer* buffer = new_message(context, record);
    if (buffer == nullptr) {
        return;
    }
    bool fits = copy_contents(buffer, contents);
    // Cause 0 means that no cause element is sent. Since the cause is added after the contents, it
    // stands in front of them in the finished message.
    if (fits && cause != 0) {
        fits = l3e_build_cause(context, buffer, cause);
    }
    finish(context, buffer, fits, type);
}

// Asks layer 1 to switch one B channel. The message has no data: the event and the channel number
// in the address say it all.
void post_l1(ORVA100_Context* context, u8 channel, u16 event) {
    KS_buffer* buffer = allocate_buffer(context, POOL_D);
    if (buffer == nullptr) {
        return;
    }
    buffer->length = 0;
    buffer->task_origin = ORIGIN_L3;
    buffer->address = KS_address{0, 0, channel, 0};
    buffer->task_event = event;
    PutTask(L1_routine, buffer);
}

} // namespace

/* ---------------------------------------------------------------- to LAPD */

void l3e_build_qbuf_hdr(ORVA100_Context*, KS_buffer* buffer) {
    // Marks the buffer as data for LAPD. The address is read again from the record at sending
    // time; a buffer without a record keeps the address it already has.
    buffer->task_event = L2_EVENT_DATA;
    if (buffer->call != nullptr) {
        buffer->address = buffer->call->l3.dl_address;
    }
}

// The origin is set here as well as in new_message because buffers from l3e_generate_L2_primitive
// arrive without one.
void l3e_queue_to_layer2(ORVA100_Context* context, KS_buffer* buffer) {
    buffer->task_origin = ORIGIN_L3;
    buffer->context = context;
    PutTask(L2_routine, buffer);
}

// Must count exactly what l3e_build_layer3_and_send writes, as setup_request relies on it to
// refuse an oversized SETUP. The fixed 3 are the protocol discriminator, the reference length and
// the message type. Reference 0x8005 has the value 5 once the flag bit is masked off, so it takes
// one octet and a SETUP header is 4 octets long.
unsigned l3e_header_length(const cst* record, u8 type) {
    const u16 reference = record->l3.call_reference;
    const unsigned reference_octets = reference == CALL_REFERENCE_DUMMY ? 0
                                      : (reference & 0x7FFF) < 128      ? 1
                                                                        : 2;
    return 3 + reference_octets + ((type & 0x80) ? 1 : 0);
}

void l3e_build_layer3_and_send(ORVA100_Context* context, KS_buffer* buffer, u8 type) {
    const cst* record = buffer->call;
    // Six octets are the longest case: discriminator, reference length, two reference octets, the
    // escape and the type.
    u8 header[6];
    unsigned n = 0;
    header[n++] = Q931_PD;
    const u16 reference = record->l3.call_reference;
    if (reference == CALL_REFERENCE_DUMMY) {
        header[n++] = 0;
    } else if ((reference & 0x7FFF) < 128) {
        header[n++] = 1;
        // Bit 15 of the reference is the flag that tells which side chose it. In the short form it
        // moves to bit 7 of the single octet: 0x8005 becomes 0x80 | 0x05 = 0x85.
        header[n++] = static_cast<u8>((reference >> 8 & 0x80) | (reference & 0x7F));
    } else {
        header[n++] = 2;
        // In the long form the flag is already the top bit of the high octet: 0x8123 goes out as
        // 0x81 0x23.
        header[n++] = static_cast<u8>(reference >> 8);
        header[n++] = static_cast<u8>(reference);
    }
    if (type & 0x80) {
        header[n++] = MT_ESCAPE;
    }
    header[n++] = type;
    // The header can still overflow a message whose elements all fitted: 258 octets of elements
    // and a header of 4 make 262, so the message is dropped here.
    if (!prepend_message(buffer, header, n)) {
        deallocate_buffer(context, buffer);
        return;
    }
    l3e_build_qbuf_hdr(context, buffer);
    l3e_queue_to_layer2(context, buffer);
}

// Sends LAPD a bare primitive for a link, with no call behind it. It skips l3e_build_qbuf_hdr,
// which would replace the code by L2_EVENT_DATA.
void l3e_generate_L2_primitive(ORVA100_Context* context, KS_address address, u16 code) {
    KS_buffer* buffer = allocate_buffer(context, POOL_D);
    if (buffer == nullptr) {
        return;
    }
    buffer->length = 0;
    buffer->address = address;
    buffer->task_event = code;
    l3e_queue_to_layer2(context, buffer);
}

/* ---------------------------------------------------------------- elements */

bool l3e_build_cause(ORVA100_Context* context, KS_buffer* buffer, u8 cause) {
    const cst* record = buffer->call;
    // Bit 8 is the extension bit that marks the last octet of its group, so cause 102 (0x66) is
    // sent as 0xE6.
    const u8 value = static_cast<u8>(0x80 | cause);
    if (cause == CAUSE_MESSAGE_TYPE_UNKNOWN || cause == CAUSE_WRONG_STATE) {
        // These two causes carry the type of the offending message as diagnostic, which makes the
        // element one octet longer than the plain form below. The type comes from the context, so
        // it is that of the message received last.
        const u8 element[5] = {0x08, 3, 0x80, value, context->l3_rx_message_type};
        return prepend_message(buffer, element, sizeof element);
    }
    if ((cause == CAUSE_MANDATORY_MISSING || cause == CAUSE_ELEMENT_UNRECOGNISED ||
         cause == CAUSE_INVALID_CONTENTS) &&
        record != nullptr && record->l3.diagnostics[0] != 0) {
        // The area holds entries of a cause, a length and that many diagnostic octets, ended by a
        // cause of 0 or by the end of the area. Each entry becomes a cause element of its own,
        // with the cause from the entry and not the argument. An entry {96, 1, 0x04} gives 08 03
        // 80 E0 04.
        const u8* area = record->l3.diagnostics;
        const u8* const end = area + sizeof record->l3.diagnostics;
        // The length octet is read only when both leading octets lie inside the area, and an entry
        // that would run past the end stops the walk.
        for (const u8* at = area; at + 2 <= end && at[0] != 0 && at + 2 + at[1] <= end;
             at += 2 + at[1]) {
            // The loop condition keeps at[1] below the size of the area, so the four leading
            // octets and the diagnostics fit this array.
            u8 element[4 + sizeof record->l3.diagnostics];
            element[0] = 0x08;
            element[1] = static_cast<u8>(2 + at[1]);
            element[2] = 0x80;
            element[3] = static_cast<u8>(0x80 | at[0]);
            std::memcpy(element + 4, at + 2, at[1]);
            if (!prepend_message(buffer, element, 4u + at[1])) {
                return false;
            }
        }
        return true;
    }
    const u8 element[4] = {0x08, 2, 0x80, value};
    return prepend_message(buffer, element, sizeof element);
}

bool l3e_build_call_state(ORVA100_Context*, KS_buffer* buffer) {
    // The state takes the low six bits and the two above them stay 0 for the standard coding:
    // state 10 is sent as 14 01 0A.
    const u8 element[3] = {0x14, 1, static_cast<u8>(buffer->call->l3.call_state & 0x3F)};
    return prepend_message(buffer, element, sizeof element);
}

bool l3e_build_channel_id(ORVA100_Context*, KS_buffer* buffer, u8 exclusive, u8 channel) {
    // 0 stands for no channel and anything above 2 for any channel. Channel 1 exclusive gives 0x80
    // | 0x08 | 1 = 0x89, channel 2 as a mere preference 0x82.
    const u8 selection = channel == 0 ? 0 : channel == 1 ? 1 : channel == 2 ? 2 : 3;
    const u8 element[3] = {0x18, 1, static_cast<u8>(0x80 | (exclusive ? 0x08 : 0) | selection)};
    if (buffer->call != nullptr) {
        // Naming the channel settles a change noted by l3e_channel_ok, so the next message of the
        // call does not name it again for that reason.
        buffer->call->l3.channel_changed = 0;
    }
    return prepend_message(buffer, element, sizeof element);
}

bool l3e_build_codeset_shift(ORVA100_Context*, KS_buffer* buffer, u8 codeset, u8 non_locking) {
    // A shift is a single octet without a length. Codeset 6 gives 0x96 when locking and 0x9E when
    // it holds for the next element only.
    const u8 shift = static_cast<u8>(0x90 | (non_locking ? 0x08 : 0) | (codeset & 0x07));
    return prepend_message(buffer, &shift, 1);
}

/* ---------------------------------------------------------------- messages */

void l3e_build_setup(ORVA100_Context* context, cst* record, const KS_buffer* contents) {
    send_with_contents(context, record, contents, MT_SETUP);
}

void l3e_build_info(ORVA100_Context* context, cst* record, const KS_buffer* contents) {
    send_with_contents(context, record, contents, MT_INFORMATION);
}

void l3e_build_alerting(ORVA100_Context* context, cst* record) {
    KS_buffer* buffer = new_message(context, record);
    if (buffer == nullptr) {
        return;
    }
    bool fits = true;
    const u8 sw = context->switch_index;
    // The channel is named here for the two NI types, and for others only when the call took a
    // different channel from the one offered.
    if (sw == SWITCH_NI1 || sw == SWITCH_NI2 || record->l3.channel_changed) {
        // Channel 3 in a record means that the call has no B channel, which this message expresses
        // as selection 0, no channel, instead of 3, any channel.
        const u8 channel = record->l3.b_channel == 3 ? 0 : record->l3.b_channel;
        fits = l3e_build_channel_id(context, buffer, 1, channel);
    }
    finish(context, buffer, fits, MT_ALERTING);
}

void l3e_build_connect(ORVA100_Context* context, cst* record, const KS_buffer* contents) {
    KS_buffer* buffer = new_message(context, record);
    if (buffer == nullptr) {
        return;
    }
    bool fits = copy_contents(buffer, contents);
    const u8 sw = context->switch_index;
    // On the NI types, state 6 means that no ALERTING has gone out, and that message would have
    // named the channel. In state 7 it is not repeated unless it has changed.
    if (fits && (((sw == SWITCH_NI1 || sw == SWITCH_NI2) && record->l3.call_state == 6) ||
                 record->l3.channel_changed)) {
        fits = l3e_build_channel_id(context, buffer, 1, record->l3.b_channel);
    } else if (fits && record->l3.b_channel == 3) {
        // A call that was offered without a channel proposes the first free one, not exclusively.
        // Nothing is reserved here: connect_ack takes the channel the network then names. With
        // both channels taken the CONNECT goes out without the element.
        for (u8 channel = 1; channel <= 2; ++channel) {
            if (context->chan_tab[channel].state == CHAN_FREE) {
                fits = l3e_build_channel_id(context, buffer, 0, channel);
                break;
            }
        }
    }
    finish(context, buffer, fits, MT_CONNECT);
}

void l3e_build_connect_ack(ORVA100_Context* context, cst* record) {
    send_with_contents(context, record, nullptr, MT_CONNECT_ACK);
}

void l3e_build_disconnect(ORVA100_Context* context, cst* record, const KS_buffer* contents,
                          u8 cause) {
    send_cause_message(context, record, contents, cause, MT_DISCONNECT);
}

void l3e_build_release(ORVA100_Context* context, cst* record, u8 cause) {
    send_cause_message(context, record, nullptr, cause, MT_RELEASE);
}

void l3e_build_release_complete(ORVA100_Context* context, cst* record, const KS_buffer* contents,
                                u8 cause) {
    send_cause_message(context, record, contents, cause, MT_RELEASE_COMPLETE);
}

void l3e_build_status(ORVA100_Context* context, cst* record, u8 cause) {
    // segment passes its verdict on unchecked and relies on this test to send nothing when the
    // elements were in order.
    if (cause == 0) {
        return;
    }
    KS_buffer* buffer = new_message(context, record);
    if (buffer == nullptr) {
        return;
    }
    // The cause is built second and therefore stands before the call state in the message. The
    // state reported is the one the record holds now, so a caller that wants the new state
    // reported changes it first.
    const bool fits =
        l3e_build_call_state(context, buffer) && l3e_build_cause(context, buffer, cause);
    finish(context, buffer, fits, MT_STATUS);
}

void l3e_build_restart_ack(ORVA100_Context* context, cst* record, const u8* channel,
                           const u8* indicator) {
    KS_buffer* buffer = new_message(context, record);
    if (buffer == nullptr) {
        return;
    }
    // Both arguments point at whole elements, identifier and length included, which is why 2 is
    // added to the length octet. The indicator is required; the channel may be null and is then
    // left out.
    bool fits = prepend_message(buffer, indicator, 2u + indicator[1]);
    if (channel != nullptr) {
        fits = fits && prepend_message(buffer, channel, 2u + channel[1]);
    }
    finish(context, buffer, fits, MT_RESTART_ACK);
}

u8 l3e_build_spid(ORVA100_Context* context) {
    tei_state* link = context->l3_link;
    if (link == nullptr || link->spid[0] == 0) {
        return 0;
    }
    /* Record 0 may have served a message of the global call reference in
       the meantime, which left it free: it is taken again for the dummy
       call reference of the link's TEI. */
    cst* record = l3e_find_or_allocate_cst(context, CALL_REFERENCE_DUMMY, link->link_tei);
    KS_buffer* buffer = new_message(context, record);
    if (buffer == nullptr) {
        return 0;
    }
    // The SPID may fill its field without a terminating zero, so the length is bounded by the
    // field and not searched for beyond it.
    const unsigned n = static_cast<unsigned>(strnlen(link->spid, SPID_ENDPOINT_CHARS));
    u8 element[2 + SPID_ENDPOINT_CHARS];
    element[0] = 0x3A;
    element[1] = static_cast<u8>(n);
    std::memcpy(element + 2, link->spid, n);
    finish(context, buffer, prepend_message(buffer, element, 2 + n), MT_INFORMATION);
    // The timer is started after each attempt, including one whose message was dropped.
    l3e_start_spid_timer(context, link, record);
    return 0;
}

void l3e_start_spid_timer(ORVA100_Context* context, tei_state* link, cst* record) {
    stop_timer(context, link->spid_timer);
    // The slot is emptied before a new timer is asked for, so a failed allocation cannot leave it
    // pointing at the stopped one.
    link->spid_timer = nullptr;
    KS_buffer* timer = allocate_timer(context);
    if (timer == nullptr) {
        return;
    }
    timer->call = record;
    timer->address = record->l3.dl_address;
    link->spid_timer = set_timer(context, timer, SPID_TIMER_MS, L3_routine, L3_EVENT_SPID_TIMER);
    // When set_timer returns null the buffer has not been taken over and is freed here.
    if (link->spid_timer == nullptr) {
        deallocate_buffer(context, timer);
    }
}

/* ---------------------------------------------------------------- indications */

void l3e_build_cm_l3_data(ORVA100_Context*, KS_buffer* buffer) {
    const cst* record = buffer->call;
    const cst_elements& e = record->l3.elements;
    struct Copy {
        IeBit bit;
        const u8* element;
    };
    const Copy order[] = {
        {IEB_USER_USER, e.user_user},
        {IEB_HLC, e.high_layer_comp},
        {IEB_LLC, e.low_layer_comp},
        {IEB_REDIRECTION_NBR, e.redirection_count > 0 ? e.redirection_nbr[0] : nullptr},
        {IEB_REDIRECTION_NBR, e.redirection_count > 1 ? e.redirection_nbr[1] : nullptr},
        {IEB_REDIRECTING_NBR, e.redirecting_nbr},
        {IEB_CALLED_SUBADDRS, e.called_subaddrs},
        {IEB_CALLED_NBR, e.called_nbr},
        {IEB_CALLING_SUBADDRS, e.calling_subaddrs},
        {IEB_CALLING_NBR, e.calling_nbr},
        {IEB_CONNECTED_SUBADDRS, e.connected_subaddrs},
        {IEB_CONNECTED_NBR, e.connected_nbr},
        {IEB_4A, e.element_4a},
        {IEB_KEYPAD, e.keypad},
        {IEB_DATE_TIME, e.date_time},
        {IEB_DISPLAY, e.display},
        {IEB_NOTIFICATION, e.notification},
        {IEB_FACILITY, e.facility},
        {IEB_PROGRESS, e.progress_count > 0 ? e.progress[0] : nullptr},
        {IEB_PROGRESS, e.progress_count > 1 ? e.progress[1] : nullptr},
        {IEB_CHANNEL_ID, e.channel_id},
        {IEB_CAUSE, e.cause_count > 0 ? e.cause[0] : nullptr},
        {IEB_CAUSE, e.cause_count > 1 ? e.cause[1] : nullptr},
        {IEB_BEARER, e.bearer},
    };
    /* Each copy goes in front of those before it: the data starts with the
       bearer capability, and where a kind occurs twice the later element
       stands first. */
    for (const Copy& copy : order) {
        // An element is copied only if it is there and passed its check. One that is too long does
        // not end the loop, so a shorter one after it may still go in.
        if (copy.element != nullptr && ie_valid(record, copy.bit)) {
            /* What does not fit the buffer's room is left out. */
            prepend(buffer, copy.element, 2u + copy.element[1], POOL0_ROOM);
        }
    }
}

void l3e_build_cm_event_and_send(ORVA100_Context* context, cst* record, u16 code, u16 reason) {
    /* A clearing that a timer or a lost link began keeps its reason when
       the network's answer then ends it. */
    if (reason == REASON_NONE && record->l3.clearing_reason != REASON_NONE &&
        (code == L3_IND_RELEASE || code == L3_IND_RELEASE_CONF)) {
        // A reason given by the caller wins over the kept one. Entering state 0 resets
        // clearing_reason, so the last indication of a call has to be posted before that change of
        // state.
        reason = record->l3.clearing_reason;
    }
    // The reason travels in the record and not in the buffer. Each indication overwrites it, so
    // REASON_NONE also wipes out an earlier failure.
    record->plci_part.info_word = reason;
    KS_buffer* buffer = allocate_buffer(context, POOL_D);
    if (buffer == nullptr) {
        return;
    }
    buffer->length = 0;
    buffer->task_event = code;
    buffer->task_origin = ORIGIN_L3;
    buffer->call = record;
    buffer->address = record->l3.dl_address;
    l3e_build_cm_l3_data(context, buffer);
    PutTask(PLCI_routine, buffer);
}

/* ---------------------------------------------------------------- B channels */

bool l3e_channel_ok(ORVA100_Context* context, cst* record) {
    if (!ie_valid(record, IEB_CHANNEL_ID)) {
        return false;
    }
    // Bits 1 and 2 select the channel and 0x08 makes the choice exclusive: 0x89 asks for channel 1
    // and no other.
    const int octet3 = ie_octet(record->l3.elements.channel_id, 0);
    const u8 selection = static_cast<u8>(octet3 & 0x03);
    // Neither no channel nor any channel names one to take, so both are refused and the caller
    // decides what that means for the call.
    if (selection == 0 || selection == 3) {
        return false;
    }
    const int result = l3e_B_channel_in_allocate(context, record, selection, (octet3 & 0x08) != 0);
    if (result == -1) {
        return false;
    }
    // -2 says that the other channel was taken instead. The next ALERTING or CONNECT then has to
    // tell the network, and l3e_build_channel_id clears the mark.
    record->l3.channel_changed = result == -2 ? 1 : 0;
    return true;
}

// Only picks a channel and writes it to the record; the caller must reserve or switch it
// afterwards. Returns 0 for the channel asked for, -2 for the other one and -1 for none, which
// leaves the record as it was. With channel 1 taken, 2 free and no exclusive wish, the record gets
// 2 and the result is -2.
int l3e_B_channel_in_allocate(ORVA100_Context* context, cst* record, u8 offered, bool exclusive) {
    // A reserved channel counts as taken, even when it is this very call that reserved it.
    const auto is_free = [&](u8 channel) { return context->chan_tab[channel].state == CHAN_FREE; };
    if (offered == 1 || offered == 2) {
        const u8 other = offered == 1 ? 2 : 1;
        if (is_free(offered)) {
            record->l3.b_channel = offered;
            return 0;
        }
        if (!exclusive && is_free(other)) {
            record->l3.b_channel = other;
            return -2;
        }
        return -1;
    }
    if (offered == 3) {
        for (u8 channel = 1; channel <= 2; ++channel) {
            if (is_free(channel)) {
                record->l3.b_channel = channel;
                return 0;
            }
        }
    }
    return -1;
}

// Entry 3 is marked too; it stands for a call without a B channel. The owner noted here is what
// l3e_disconnect_channel later compares.
void l3e_B_channel_state(ORVA100_Context* context, cst* record, u8 busy) {
    const u8 channel = record->l3.b_channel;
    if (channel >= 1 && channel <= 3) {
        context->chan_tab[channel].state = busy;
        context->chan_tab[channel].call = record;
    }
}

void l3e_connect_channel(ORVA100_Context* context, cst* record) {
    const u8 channel = record->l3.b_channel;
    // A call without a real channel, or one already switched through, is left alone, so handlers
    // may call this at each step without switching twice.
    if ((channel != 1 && channel != 2) || context->chan_tab[channel].state == CHAN_SWITCHED) {
        return;
    }
    context->chan_tab[channel].call = record;
    post_l1(context, channel, is_pots_call(context, record) ? L1_EVENT_SPEECH_ON : L1_EVENT_B_ON);
    // Direction 1 is set by setup for incoming calls; the others take the codec setting of the
    // context.
    if (record->direction != 1) {
        record->l3.voice_law = context->codec;
    }
    context->chan_tab[channel].state = CHAN_SWITCHED;
    if (context->card != nullptr) {
        // Channel 1 owns bit 0x04 of the card's state and channel 2 bit 0x10.
        // l3e_disconnect_channel clears the same bits.
        context->card->channel_state |= channel == 1 ? 0x04 : 0x10;
        ChannelLog(context->card);
    }
}

void l3e_disconnect_channel(ORVA100_Context* context, cst* record) {
    const u8 channel = record->l3.b_channel;
    if (channel == 0 || channel > 3) {
        return;
    }
    // Entry 3 has no layer 1 channel behind it, so it is simply emptied.
    if (channel == 3) {
        context->chan_tab[3].state = CHAN_FREE;
        context->chan_tab[3].call = nullptr;
        return;
    }
    chan_tab& entry = context->chan_tab[channel];
    /* Only the call that holds the channel gives it back. */
    if (entry.call != nullptr && entry.call != record) {
        return;
    }
    // The old state must be read before the entry is cleared, because only a channel that was
    // switched through needs an off event. The record keeps its b_channel, and a second call finds
    // the entry free and posts nothing.
    const u8 was = entry.state;
    entry.call = nullptr;
    entry.state = CHAN_FREE;
    if (was == CHAN_SWITCHED) {
        post_l1(context, channel,
                is_pots_call(context, record) ? L1_EVENT_SPEECH_OFF : L1_EVENT_B_OFF);
        if (context->card != nullptr) {
            context->card->channel_state &= static_cast<u8>(~(channel == 1 ? 0x04 : 0x10));
            ChannelLog(context->card);
        }
    }
}

} // namespace isdnorva
