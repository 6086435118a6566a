/* Synchronous PPP on the links of a bundle.

   The client speaks PPP as if it had one B channel. On the master the
   LCP packets are edited on their way in both directions, so that the
   peer negotiates multilink (MRRU, endpoint discriminator) while the
   client never sees those options, and what the client agreed is kept:
   its Configure-Request, the request the peer acknowledged, its PAP
   credentials and its PAP acknowledgement. Each slave negotiates LCP and
   PAP itself from those, lets the client answer CHAP challenges, and
   joins the send ring when the packet that completes its authentication
   arrives with LCP open both ways.

   Packets come from the line and from applications: a packet whose
   Length is below 4 or beyond its frame is discarded, a walk through
   options stops at an option length below 2 or past the packet, and
   every edit is made in a copy the bundle owns. Stored packets are kept
   with the length they were stored with.

   The client's frames are handled on its putting thread, the line's on
   the multilink thread, the timers' work on the thread too: always under
   the bundle's lock. */
#include "mlp.h"

#include "capi20.h"
#include "capi_message.h"
#include "mlp_apps.h"

#include <cstdio>
#include <cstring>

namespace isdnorva {

namespace {

// A protocol number of two octets is kept as it stands on the wire; one of a single octet, like
// PPP_MP, fits below 0x100, and send_packet and ppp_out test that bound. The last two values are
// results of get_ppp_protocol for frames it cannot place.
enum : u16 {
    PPP_LCP = 0xC021,
    PPP_PAP = 0xC023,
    PPP_IPCP = 0x8021,
    PPP_CHAP = 0xC223,
    PPP_MP = 0x003D,
    PPP_CBCP = 0xC029,
    PPP_NONE = 0xFFFF,
    PPP_NO_ADDRESS = 255, /* FF without 03 */
};

// The same number means different things under different protocols: 2 is a Configure-Ack in LCP,
// an acknowledgement in PAP and a Response in CHAP. Test the protocol before comparing a code with
// one of these.
enum : u8 {
    CODE_CONFIGURE_REQUEST = 1,
    CODE_CONFIGURE_ACK = 2,
    CODE_CONFIGURE_NAK = 3,
    CODE_CONFIGURE_REJECT = 4,
    CODE_TERMINATE_REQUEST = 5,
    CODE_TERMINATE_ACK = 6,
    CODE_ECHO_REQUEST = 9,
    CODE_ECHO_REPLY = 10,
    PAP_REQUEST = 1,
    PAP_ACK = 2,
    PAP_NAK = 3,
    CHAP_CHALLENGE = 1,
    CHAP_RESPONSE = 2,
    CHAP_SUCCESS = 3,
    CHAP_FAILURE = 4,
    CBCP_REQUEST = 1,
    CBCP_RESPONSE = 2,
    CBCP_ACK = 3,
};

// The option types as they stand on the wire. They serve as indexes into the bundle's peer_options
// and as bit numbers in its added_options, so code using them that way first checks that the type
// is in range.
enum : u8 {
    OPTION_MRU = 1,
    OPTION_ACCM = 2,
    OPTION_AUTH = 3,
    OPTION_MAGIC = 5,
    OPTION_PFC = 7,
    OPTION_ACFC = 8,
    OPTION_MRRU = 17,
    OPTION_SHORT_SEQUENCE = 18,
    OPTION_ED = 19,
    OPTION_LD = 23,
};

/* The option marks: types 0, 1, 2, 3 and 5, then the multilink ones. */
enum : u8 {
    // These indexes into option_marks must stay contiguous from MARK_PFC to MARK_LD, because
    // multilink_marked loops over that range. Types 0 to 3 use their own number as index and type
    // 5 uses 4, which leaves 5 free for MARK_PFC.
    MARK_PFC = 5,
    MARK_ACFC = 6,
    MARK_MRRU = 7,
    MARK_SHORT_SEQUENCE = 8,
    MARK_ED = 9,
    MARK_LD = 10,
};

// PACKET_HEADER covers code, identifier and the two-octet Length. The smallest endpoint
// discriminator is type, length and class, hence 3. SEQUENCE_WRAP_LONG is one past the largest
// 24-bit number. The names ending in _MS hold milliseconds.
enum : u32 {
    PACKET_HEADER = 4,
    ED_LENGTH_MIN = 3,
    ED_LENGTH_MAX = 3 + MLP_ED_ADDRESS,
    SEQUENCE_WRAP_LONG = 0x1000000,
    PPP_TIMER_MS = 3000,
    SEND_CONFIG_MS = 1000,
    TERMINATE_MS = 3000,
    RETRIES_MAX = 10,
    LOG_LEVEL_PPP = 3,
    ACCM_ADDED = 0x000A0000,
    OWN_MRRU = 1536,
    DEFAULT_MRU = 1536,
    LIST_SIZE = MLP_PACKET_SIZE,
};

// PPP fields are big-endian, so C0 21 gives 0xC021. The fields of CAPI messages go through the
// capi_get and capi_put helpers instead; the two families must not be mixed.
u16 get16(const u8* p) {
    return static_cast<u16>(p[0] << 8 | p[1]);
}

u32 get32(const u8* p) {
    // Each octet is widened before its shift: as a plain int, a first octet of 0x80 or more
    // shifted by 24 would run into the sign bit.
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
           static_cast<u32>(p[2]) << 8 | p[3];
}

// Takes a u32 so that callers can pass sums such as PACKET_HEADER + count without a cast; only the
// low 16 bits are stored.
void put16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

void put32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

/* The frame's protocol and where its packet starts; PPP_NONE for a frame
   too short to say. */
u16 get_ppp_protocol(const u8* frame, u16 length, u16* at) {
    // Address and control (FF 03) may be absent and the protocol may be one octet. FF 03 C0 21
    // gives 0xC021 with the packet at 4; a bare 3D gives 0x3D with the packet at 1. When the frame
    // is refused here `*at` is left untouched, so callers test the result before using it.
    u16 i = 0;
    if (length >= 1 && frame[0] == 0xFF) {
        if (length < 2 || frame[1] != 0x03) {
            return PPP_NO_ADDRESS;
        }
        i = 2;
    }
    if (i >= length) {
        return PPP_NONE;
    }
    const u8 first = frame[i];
    // These first octets begin a two-octet protocol number; any other octet is taken as a
    // compressed number that is complete in itself.
    if (first == 0x00 || first == 0x02 || first == 0x80 || first == 0xC0 || first == 0xC2) {
        if (i + 2 > length) {
            return PPP_NONE;
        }
        *at = static_cast<u16>(i + 2);
        return get16(frame + i);
    }
    *at = static_cast<u16>(i + 1);
    return first;
}

/* The packet's Length when the packet is whole within the frame, else 0. */
u16 packet_length(const u8* frame, u16 length, u16 at) {
    // The header must lie within the frame before its Length can be read at offset 2.
    if (u32{at} + PACKET_HEADER > length) {
        return 0;
    }
    // The frame may be longer than the packet, but not shorter. With the packet at 4 in a frame of
    // 20, a Length of 16 just fits and 17 gives 0. Since a valid Length is at least 4, 0 is free
    // to mean a bad packet.
    const u16 packet = get16(frame + at + 2);
    if (packet < PACKET_HEADER || u32{at} + packet > length) {
        return 0;
    }
    return packet;
}

/* Walks the options of a Configure packet at `p` of Length `length`:
   each call gives the next option's offset, 0 at the end. */
struct OptionWalk {
    // Options start behind the 4-octet header, so no option has offset 0 and 0 can end the loop. A
    // caller that removes the current option must set `length` to the new Length and `at` back to
    // that option's offset, or the option that slid into its place is skipped.
    const u8* p;
    u16 length;
    u16 at = PACKET_HEADER;
    u16 next() {
        if (at + 2u > length) {
            return 0;
        }
        const u8 option = p[at + 1];
        // An option length of 0 would keep the walk on the same spot for ever, and one past the
        // packet would let callers read beyond it. Both end the walk just as the regular end does;
        // options_parse tells the difference.
        if (option < 2 || at + option > length) {
            return 0;
        }
        // The walk has already moved past the option when the caller sees it, which is why a
        // caller that edits must set `at` back.
        const u16 here = at;
        at = static_cast<u16>(at + option);
        return here;
    }
};

/* Whether the options of a Configure packet of Length `length` fill it
   exactly, each with at least its type and length octets. */
BOOLEAN options_parse(const u8* packet, u16 length) {
    // OptionWalk ends quietly at a malformed option, so a request cut short would look like one
    // with fewer options. Requests are therefore checked here before they are stored or answered.
    // A packet of Length 4, with no options, passes.
    u32 at = PACKET_HEADER;
    while (at < length) {
        if (at + 2 > length || packet[at + 1] < 2 || at + packet[at + 1] > length) {
            return FALSE;
        }
        at += packet[at + 1];
    }
    return TRUE;
}

/* RFC 1661 5.1: a Configure-Request whose options do not parse is
   silently discarded; the driver log tells of it. */
void discard_request(DevMLP* bundle, const char* from, u8 id) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "MLP discards a Configure-Request %u of %s whose options do not parse", id, from);
    MLP_Log(bundle, LOG_LEVEL_PPP, text);
}

/* A list of options being collected for a Nak or Reject. */
struct OptionList {
    // Whole options are collected, type and length octets included, since a Nak or Reject carries
    // them in that form. An option that no longer fits is left out entirely, never cut.
    u8 bytes[LIST_SIZE];
    u16 length = 0;
    void add(const u8* option, u8 count) {
        if (length + count <= sizeof bytes) {
            std::memcpy(bytes + length, option, count);
            length = static_cast<u16>(length + count);
        }
    }
};

/* Removes `count` bytes at `at` from a packet in a frame of `*frame_length`. */
void remove_bytes(u8* packet, u16* packet_length_value, u16* frame_length, u16 at, u16 count) {
    // Closes the gap and brings the caller's packet length, its frame length and the Length field
    // into step. Taking 6 octets out at 8 from a packet of 20 moves the last 6 down and leaves a
    // Length of 14. The caller must have checked that the option lies within the packet.
    std::memmove(packet + at, packet + at + count, *packet_length_value - at - count);
    *packet_length_value = static_cast<u16>(*packet_length_value - count);
    *frame_length = static_cast<u16>(*frame_length - count);
    put16(packet + 2, *packet_length_value);
}

// A length of 0 means nothing is stored. Users of a stored packet compare its length with
// PACKET_HEADER before copying it, so an oversized packet counts as absent rather than being
// replayed cut short.
void store_packet(MLPPacket* store, const u8* packet, u16 length) {
    if (length > sizeof store->bytes) {
        store->length = 0; /* too long to replay */
        return;
    }
    std::memcpy(store->bytes, packet, length);
    store->length = length;
}

/* A PAP string (length byte and characters) at `at` within the packet,
   into a field of MLP_CREDENTIAL_SIZE; the offset after it, 0 when it does
   not fit the packet. */
u16 take_pap_string(const u8* packet, u16 length, u16 at, char* out) {
    // With the length octet at 4 and three characters behind it, the result is 8, where the next
    // string begins. A valid result is at least 1, so 0 can mean failure. On failure `out` is not
    // written.
    if (at >= length || at + 1u + packet[at] > length) {
        return 0;
    }
    // The count can reach 255, so with the terminator `out` needs room for 256 characters.
    const u8 count = packet[at];
    std::memcpy(out, packet + at + 1, count);
    out[count] = '\0';
    return static_cast<u16>(at + 1 + count);
}

/* Marks the options present in the packet (and, for the peer's request on
   the master, the peer options). */
void parse_config(DevMLP* bundle, const u8* packet, u16 length, BOOLEAN peer_request) {
    // option_marks is one scratch area for the whole bundle and is cleared by each call, whichever
    // link the packet came from. Its readers, multilink_marked and peer_refused, must run before
    // another packet is parsed.
    MLPPppBundle& ppp = bundle->ppp;
    RtlZeroMemory(ppp.option_marks, sizeof ppp.option_marks);
    // Only a request of the master's peer refreshes peer_options. It outlives this packet:
    // slave_configure_request measures the requests of the slaves' peers against it.
    if (peer_request) {
        RtlZeroMemory(ppp.peer_options, sizeof ppp.peer_options);
    }
    OptionWalk walk{packet, length};
    while (const u16 at = walk.next()) {
        const u8 type = packet[at];
        if (peer_request && type < sizeof ppp.peer_options) {
            ppp.peer_options[type] = 1;
        }
        switch (type) {
        case 0:
        case OPTION_MRU:
        case OPTION_ACCM:
        case OPTION_AUTH:
            ppp.option_marks[type] = 1;
            break;
        case OPTION_MAGIC:
            // Type 5 goes to index 4, since index 5 is MARK_PFC.
            ppp.option_marks[4] = 1;
            break;
        case OPTION_PFC:
            ppp.option_marks[MARK_PFC] = 1;
            break;
        case OPTION_ACFC:
            ppp.option_marks[MARK_ACFC] = 1;
            break;
        case OPTION_MRRU:
            ppp.option_marks[MARK_MRRU] = 1;
            break;
        case OPTION_SHORT_SEQUENCE:
            ppp.option_marks[MARK_SHORT_SEQUENCE] = 1;
            break;
        case OPTION_ED:
            ppp.option_marks[MARK_ED] = 1;
            break;
        case OPTION_LD:
            ppp.option_marks[MARK_LD] = 1;
            break;
        default:
            break;
        }
    }
}

// PFC and ACFC count too, although they are not multilink options. A request with only one of
// those therefore also takes the editing branch of master_lcp, where it is rejected, but it does
// not raise multilink_state.
BOOLEAN multilink_marked(const MLPPppBundle& ppp) {
    for (u8 mark = MARK_PFC; mark <= MARK_LD; ++mark) {
        if (ppp.option_marks[mark]) {
            return TRUE;
        }
    }
    return FALSE;
}

/* ---------------------------------------------------------- own frames */

/* Puts the manager's own packet on the link: PPP header, then the packet
   (its Length already set). Handle 0 marks it as the bundle's own. */
BOOLEAN send_packet(MP* link, u16 protocol, const u8* packet, u16 length) {
    // The link's own buffer holds the CAPI message first and the PPP frame right behind it, so the
    // data pointer of the message points into the same buffer.
    u8* m = link->out;
    u8* data = m + DATA_B3_SIZE_64;
    u16 at = 0;
    // LCP keeps its address and control octets whatever was negotiated, as the peer must be able
    // to read it while the options are still open. Its number is above 0xFF, so protocol
    // compression does not touch it either.
    if (!(link->ppp.acfc && protocol != PPP_LCP)) {
        data[at++] = 0xFF;
        data[at++] = 0x03;
    }
    if (link->ppp.pfc && protocol < 0x100) {
        data[at++] = static_cast<u8>(protocol);
    } else {
        put16(data + at, protocol);
        at = static_cast<u16>(at + 2);
    }
    // The message, the PPP header and the packet must fit the buffer together; otherwise nothing
    // is copied or sent.
    if (u32{length} + DATA_B3_SIZE_64 + at > u32{MLP_ANSWER_AREA}) {
        return FALSE;
    }
    std::memmove(data + at, packet, length);
    capi_put_header(m, DATA_B3_SIZE_64, link->applid, CAPI_DATA_B3, CAPI_REQ, GetMsgCount(link),
                    link->address);
    // The data length counts the PPP header as well: a Terminate-Ack of 4 octets behind FF 03 C0
    // 21 gives 8.
    capi_put_u16(m + DATA_B3_OFFSET_LENGTH, static_cast<u16>(at + length));
    capi_put_u64(m + DATA_B3_OFFSET_DATA64, reinterpret_cast<std::uintptr_t>(data));
    if (ISDNORVA_capi_put_message(link->bundle->capi, link->applid, m, DATA_B3_SIZE_64) !=
        CAPI_INFO_OK) {
        return FALSE;
    }
    // Counted only once CAPI took the message, since a refused one brings no confirmation to count
    // it down again.
    ++link->unconfirmed;
    return TRUE;
}

/* A packet of code, identifier and data. */
BOOLEAN send_code(MP* link, u16 protocol, u8 code, u8 id, const u8* data, u16 count) {
    u8 packet[PACKET_HEADER + LIST_SIZE];
    // Keeps the copy within `packet`. A count of 0 is allowed with a null `data`, as for a
    // Terminate-Ack or a PAP refusal.
    if (count > LIST_SIZE) {
        return FALSE;
    }
    packet[0] = code;
    packet[1] = id;
    put16(packet + 2, PACKET_HEADER + count);
    if (count != 0) {
        std::memcpy(packet + PACKET_HEADER, data, count);
    }
    return send_packet(link, protocol, packet, static_cast<u16>(PACKET_HEADER + count));
}

// The identifier counters are raised after each send, so the identifier still on its way is one
// behind, modulo 256: a counter of 1 gives 0 and one of 256 gives 255.
u8 last_id(u16 counter) {
    return static_cast<u8>(counter - 1);
}

/* RFC 1661 6.4: a magic number of zero is never sent; a link without one
   of its own takes one from the virtual clock and its application id. */
u32 next_magic(u32 magic) {
    // 0xFFFFFFFF plus 1 wraps to 0, which must not be used, so it becomes 1.
    return magic + 1 != 0 ? magic + 1 : 1;
}

u32 fresh_magic(const MP* link) {
    // The multiplication binds tighter than the exclusive or: the scaled time is mixed with the
    // application id, so two links asking at the same instant with different ids get different
    // numbers. Zero is replaced by 1, because send_config_req reads 0 as no number yet.
    const u32 m = static_cast<u32>(KeQueryInterruptTime()) * 2654435761u ^ link->applid;
    return m != 0 ? m : 1;
}

/* A packet for the client from the manager (client thread: deferred). */
void answer_client(DevMLP* bundle, u16 protocol, u8 code, u8 id, const u8* data, u16 count) {
    // Builds a whole frame with address and control, as if the peer had sent it. There is no
    // length check here: `count` must not exceed LIST_SIZE, which holds for the OptionList and the
    // short constants passed in.
    u8 frame[4 + PACKET_HEADER + LIST_SIZE];
    frame[0] = 0xFF;
    frame[1] = 0x03;
    put16(frame + 2, protocol);
    frame[4] = code;
    frame[5] = id;
    put16(frame + 6, PACKET_HEADER + count);
    std::memcpy(frame + 4 + PACKET_HEADER, data, count);
    u8 m[DATA_B3_SIZE_32];
    capi_put_header(m, DATA_B3_SIZE_32, bundle->client->applid, CAPI_DATA_B3, CAPI_IND, 1,
                    bundle->master->address);
    capi_put_u16(m + DATA_B3_OFFSET_LENGTH, static_cast<u16>(4 + PACKET_HEADER + count));
    capi_put_u16(m + DATA_B3_OFFSET_HANDLE, 1);
    // The indication is queued, not delivered, because the client is still inside its own put call
    // at this point.
    MLP_QueueForClient(bundle, m, frame);
}

// Puts the link's negotiation back to its start. no_auth_owed goes to 1 because authentication is
// owed only once an authentication option was accepted, and auth_done goes to 0 so that the old
// result cannot carry over to a new negotiation.
void terminate_ppp_ack(MP* link) {
    MPPppState& ppp = link->ppp;
    ppp.lcp_id = ppp.pap_id = 0;
    ppp.lcp_retries = ppp.pap_retries = 0;
    ppp.chap_responded = 0;
    ppp.peer_checked = 0;
    DecMPLink(link->bundle);
    ppp.lcp_flags = 0;
    ppp.no_auth_owed = 1;
    ppp.auth_done = 0;
}

/* The link's negotiation failed: its call is cleared. */
void give_up(MP* link) {
    // The timer goes first so that no later expiry sends another request on a link being cleared.
    // The link leaves the send ring before its call is disconnected.
    StopPPPTimer(link);
    terminate_ppp_ack(link);
    DelSendLink(link->bundle, link);
    MLP_Disconnect(link, 1);
}

// Sends or repeats a slave's Configure-Request. The first request, the repeat on a timeout and the
// new one after a Nak or Reject all come through here, so they share one retry count and one
// identifier counter.
void send_config_req(MP* link) {
    DevMLP* bundle = link->bundle;
    MPPppState& ppp = link->ppp;
    if (link->state != MP_PPP) {
        return;
    }
    // Ten requests go out; the call after the tenth clears the link. With 3 seconds between
    // repeats, a silent peer is given up after about 30 seconds.
    if (ppp.lcp_retries >= RETRIES_MAX) {
        give_up(link);
        return;
    }
    // A slave asks for what the master's peer has already acknowledged. If nothing is stored, the
    // request is a bare header without options.
    const MLPPacket& agreed = bundle->ppp.agreed_request;
    u8 packet[MLP_PACKET_SIZE];
    u16 length = PACKET_HEADER;
    if (agreed.length >= PACKET_HEADER) {
        std::memcpy(packet, agreed.bytes, agreed.length);
        length = agreed.length;
    }
    packet[0] = CODE_CONFIGURE_REQUEST;
    packet[1] = static_cast<u8>(ppp.lcp_id);
    put16(packet + 2, length);
    // Raised after the identifier was used, as last_id expects. A repeat therefore carries a new
    // identifier, and an acknowledgement of the earlier one no longer counts.
    ++ppp.lcp_id;
    if (ppp.magic == 0) {
        ppp.magic = fresh_magic(link);
    }
    // The stored request carries the master's magic number. Each link puts in its own; otherwise a
    // slave would repeat the master's number.
    OptionWalk walk{packet, length};
    while (const u16 at = walk.next()) {
        if (packet[at] == OPTION_MAGIC && packet[at + 1] == 6) {
            put32(packet + at + 2, ppp.magic);
        }
    }
    // A new request voids an earlier acknowledgement, so the link cannot count as open until this
    // one is answered.
    ppp.lcp_flags = (ppp.lcp_flags | LCP_REQUEST_SENT) & ~LCP_REQUEST_ACKED;
    send_packet(link, PPP_LCP, packet, length);
    // Starting the timer stops the one before it, so at most one repeat is pending for a link.
    StartPPPTimer(link, PPP_TIMER_CONFIG);
    ++ppp.lcp_retries;
}

void send_authenticate_req(MP* link) {
    DevMLP* bundle = link->bundle;
    MPPppState& ppp = link->ppp;
    // Same bound as for Configure-Requests, but with a counter of its own. A nonzero pap_retries
    // also tells ppp_state_proc that this link has sent a request at all.
    if (ppp.pap_retries >= RETRIES_MAX) {
        give_up(link);
        return;
    }
    // Both strings go behind a one-octet length, hence the bound of 255. Two full strings with
    // their length octets make 512, the size of `data`.
    const u16 id_length = static_cast<u16>(strnlen(bundle->ppp.pap_peer_id, 255));
    const u16 password_length = static_cast<u16>(strnlen(bundle->ppp.pap_password, 255));
    u8 data[2 + 2 * 255];
    data[0] = static_cast<u8>(id_length);
    std::memcpy(data + 1, bundle->ppp.pap_peer_id, id_length);
    // Layout: length, name, length, password. A name of 3 puts the password's length octet at 4
    // and the password at 5.
    data[1 + id_length] = static_cast<u8>(password_length);
    std::memcpy(data + 2 + id_length, bundle->ppp.pap_password, password_length);
    send_code(link, PPP_PAP, PAP_REQUEST, static_cast<u8>(ppp.pap_id), data,
              static_cast<u16>(2 + id_length + password_length));
    ++ppp.pap_id;
    StartPPPTimer(link, PPP_TIMER_AUTHENTICATE);
    ++ppp.pap_retries;
}

void send_config(MP* link) {
    // When this runs from the timer, the request may already be out, because an answering slave
    // also sends it on its peer's first request. The flag prevents a second one.
    if (link->state == MP_PPP && !(link->ppp.lcp_flags & LCP_REQUEST_SENT)) {
        send_config_req(link);
    }
}

/* The client's PAP acknowledgement, with the request's identifier. */
void send_PAP_ack(MP* link, u8 id) {
    const MLPPacket& ack = link->bundle->ppp.client_pap_ack;
    if (link->state != MP_PPP) {
        return;
    }
    u8 packet[MLP_PACKET_SIZE];
    u16 length = PACKET_HEADER;
    if (ack.length >= PACKET_HEADER) {
        std::memcpy(packet, ack.bytes, ack.length);
        length = ack.length;
    }
    packet[0] = PAP_ACK;
    packet[1] = id;
    // The stored packet brings the client's message text along; only code, identifier and Length
    // are rewritten, since the identifier must be that of the request answered on this link.
    put16(packet + 2, length);
    send_packet(link, PPP_PAP, packet, length);
}

/* The slave starts from the master's PPP state. */
void active_second_ppp_chan(MP* master, MP* slave) {
    // timer_kind describes the timer armed for the slave itself. The master's value would misstate
    // it, so it is saved across the copy.
    const u8 kind = slave->ppp.timer_kind;
    // What the copy is for: the authentication protocol, MRU and compression settings agreed on
    // the master become the slave's starting point. The negotiation progress copied along is
    // cleared below.
    slave->ppp = master->ppp;
    slave->ppp.timer_kind = kind;
    // One above the master's number, so that master and slave differ.
    slave->ppp.magic = next_magic(slave->ppp.magic);
    slave->ppp.lcp_id = slave->ppp.pap_id = 0;
    slave->ppp.lcp_retries = slave->ppp.pap_retries = 0;
    /* Its own LCP and authentication start from the beginning whatever
       the master's are. */
    slave->ppp.lcp_flags = 0;
    slave->ppp.chap_pending = 0;
    slave->ppp.chap_responded = 0;
    slave->ppp.peer_checked = 0;
    if (!master->bundle->ppp.multilink_active) {
        SetMPLink(master->bundle, 1);
    }
}

/* The Nak and Reject rules for options this side asked for. */
void peer_refused(MP* link, u8 code) {
    // Relies on the marks that parse_config set for this very packet. The two compression settings
    // belong to the link, the others to the bundle, so a refusal met on a slave also changes what
    // the master asks for next.
    MLPPppBundle& ppp = link->bundle->ppp;
    if (ppp.option_marks[MARK_PFC]) {
        link->ppp.pfc = 0;
    }
    if (ppp.option_marks[MARK_ACFC]) {
        link->ppp.acfc = 0;
    }
    if (ppp.option_marks[MARK_MRRU]) {
        // A refused MRRU ends the wish for multilink: edit_client_request no longer adds the
        // option, and MLP_MultilinkRefused reports TRUE.
        ppp.own_mrru = 0;
    }
    /* The short sequence number format is not supported: a Nak that
       suggests it changes nothing, the long format stays in both
       directions. */
    if (ppp.option_marks[MARK_SHORT_SEQUENCE] && code == CODE_CONFIGURE_REJECT) {
        ppp.request_short_sequence = 0;
        ppp.receive_wrap = SEQUENCE_WRAP_LONG;
    }
    // A Nak leaves the endpoint discriminator in the next request; only a Reject takes it out.
    if (ppp.option_marks[MARK_ED] && code == CODE_CONFIGURE_REJECT) {
        ppp.request_ed = 0;
    }
}

/* ---------------------------------------------------------- the master */

/* The client's LCP Configure-Request at `at` in the bundle's copy of its
   frame, edited for the line: its ACCM taken out and kept, the options a
   multilink peer needs appended; 0 when it was answered here instead (for
   the client's own frame `request`: its data confirmed), 1 when it goes
   to the line. `request` is null for the bundle's own copy of the
   client's last request. */
int edit_client_request(DevMLP* bundle, const u8* request, u16* frame_length, u16 at) {
    MP* master = bundle->master;
    MLPPppBundle& ppp = bundle->ppp;
    u8* packet = bundle->edit + at;
    u16 length = get16(packet + 2);
    master->ppp.lcp_flags = (master->ppp.lcp_flags | LCP_REQUEST_SENT) & ~LCP_REQUEST_ACKED;
    // Stored before any edit. The client later has to see its own options in the acknowledgement,
    // not those that went to the line.
    store_packet(&ppp.client_request, packet, length);
    OptionList rejects;
    OptionWalk walk{packet, length};
    while (const u16 option = walk.next()) {
        const u8* o = packet + option;
        switch (o[0]) {
        case OPTION_MRU:
            if (o[1] == 4) {
                master->ppp.mru = ppp.client_mru = get16(o + 2);
            }
            break;
        // The kept map has ACCM_ADDED set on top of the client's bits, so a client asking for 0
        // leaves 0x000A0000. master_lcp later puts this map into the peer's request when that has
        // none.
        case OPTION_ACCM:
            if (o[1] == 6) {
                master->ppp.accm = get32(o + 2) | ACCM_ADDED;
                master->ppp.accm_present = 1;
                remove_bytes(packet, &length, frame_length, option, 6);
                walk.length = length;
                // The next option has slid to this offset, so the walk resumes here.
                walk.at = option;
            }
            break;
        case OPTION_AUTH:
            if (o[1] >= 4) {
                const u16 value = get16(o + 2);
                // Once the peer has shown multilink, an answering bundle insists on PAP, because
                // slave_pap_request can compare PAP credentials itself. The client's frame is
                // confirmed and a Nak suggesting PAP goes back as if from the peer.
                if (bundle->incoming && ppp.multilink_state != 0 && value != PPP_PAP) {
                    static const u8 pap[] = {OPTION_AUTH, 4, 0xC0, 0x23};
                    if (request != nullptr) {
                        MLP_DataConf(bundle, request);
                        answer_client(bundle, PPP_LCP, CODE_CONFIGURE_NAK, packet[1], pap,
                                      sizeof pap);
                    }
                    return 0;
                }
                master->ppp.auth_protocol = ppp.auth_protocol = value;
                master->ppp.no_auth_owed = 0;
            }
            break;
        case OPTION_MAGIC:
            if (o[1] == 6) {
                master->ppp.magic = get32(o + 2);
            }
            break;
        // The client may not ask for these itself. They are collected and rejected below in one
        // packet, so the client repeats its request without them.
        case OPTION_PFC:
        case OPTION_ACFC:
        case OPTION_MRRU:
        case OPTION_SHORT_SEQUENCE:
        case OPTION_ED:
            rejects.add(o, o[1]);
            break;
        default:
            break;
        }
    }
    if (rejects.length != 0) {
        // Answered here, the frame never reaches the line and no confirmation would come for it,
        // so it is confirmed at once. For the bundle's own copy there is nothing to confirm and
        // nobody to answer.
        if (request != nullptr) {
            MLP_DataConf(bundle, request);
            answer_client(bundle, PPP_LCP, CODE_CONFIGURE_REJECT, packet[1], rejects.bytes,
                          rejects.length);
        }
        return 0;
    }
    // Rebuilt for each request that goes out, so that it describes the latest one and not options
    // given up in between.
    ppp.added_options = 0;
    // A calling bundle offers multilink from its first request. An answering one adds the options
    // only after its peer has shown multilink.
    if (!bundle->incoming || ppp.multilink_state != 0) {
        // Room for all four at their largest: MRRU 4, short sequence 2, endpoint discriminator 7,
        // link discriminator 4. After ppp_init_all only the MRRU and the endpoint discriminator
        // are requested, 11 octets.
        u8 added[4 + 2 + 7 + 4];
        u16 count = 0;
        if (ppp.own_mrru != 0) {
            added[count++] = OPTION_MRRU;
            added[count++] = 4;
            put16(added + count, ppp.own_mrru);
            count = static_cast<u16>(count + 2);
        }
        if (ppp.request_short_sequence) {
            added[count++] = OPTION_SHORT_SEQUENCE;
            added[count++] = 2;
        }
        if (ppp.request_ed) {
            static const u8 ed[] = {OPTION_ED, 7, 2, 1, 2, 3, 4};
            std::memcpy(added + count, ed, sizeof ed);
            count = static_cast<u16>(count + sizeof ed);
        }
        if (ppp.request_ld) {
            master->ppp.link_discriminator = ++ppp.ld_counter;
            added[count++] = OPTION_LD;
            added[count++] = 4;
            put16(added + count, master->ppp.link_discriminator);
            count = static_cast<u16>(count + 2);
        }
        // Keeps one bit for each added type, bit 17 for the MRRU and bit 19 for the endpoint
        // discriminator. master_lcp uses the bits to take the bundle's options out of a refusal
        // before the client sees it.
        for (u16 i = 0; i < count; i = static_cast<u16>(i + added[i + 1])) {
            ppp.added_options |= 1u << added[i];
        }
        // Octets behind the packet move up before the options go in. The 64 octets that ppp_out
        // leaves free in the edit buffer cover the 17 that can be added.
        std::memmove(packet + length + count, packet + length, *frame_length - at - length);
        std::memcpy(packet + length, added, count);
        length = static_cast<u16>(length + count);
        *frame_length = static_cast<u16>(*frame_length + count);
        put16(packet + 2, length);
    }
    return 1;
}

/* The client's LCP or PAP packet at `at` in the bundle's copy of its
   frame: 0 when it was answered here, 1 when it goes to the line. */
int handle_sync_ppp_pkt(DevMLP* bundle, const u8* request, u16* frame_length, u16 protocol,
                        u16 at) {
    MP* master = bundle->master;
    MLPPppBundle& ppp = bundle->ppp;
    u8* frame = bundle->edit;
    u16 length = packet_length(frame, *frame_length, at);
    if (length == 0) {
        // The client still gets its confirmation, as for a frame that was sent.
        MLP_DataConf(bundle, request);
        return 0; /* not a whole packet: discarded */
    }
    u8* packet = frame + at;
    const u8 code = packet[0];
    if (protocol == PPP_PAP) {
        if (code == PAP_REQUEST) {
            // Kept for the slaves, which log in later with the same pair. If either string does
            // not fit the packet, both are emptied, so that no half pair is used.
            const u16 after = take_pap_string(packet, length, PACKET_HEADER, ppp.pap_peer_id);
            if (after == 0 || take_pap_string(packet, length, after, ppp.pap_password) == 0) {
                ppp.pap_peer_id[0] = ppp.pap_password[0] = '\0';
            }
        } else if (code == PAP_ACK && bundle->incoming) {
            // The client's acknowledgement means that it accepts the peer. Only now do the idle
            // slaves set to answer take over the master's state, which is complete enough to copy.
            for (MP* slave = master->next; slave != nullptr; slave = slave->next) {
                if (slave->answer && slave->state == MP_IDLE) {
                    active_second_ppp_chan(master, slave);
                }
            }
            store_packet(&ppp.client_pap_ack, packet, length);
            // 1 means the peer's credentials were read on the master, 2 that the client accepted
            // them. slave_pap_request requires 2.
            if (ppp.peer_credentials == 1) {
                ppp.peer_credentials = 2;
            }
        }
        return 1;
    }
    if (protocol != PPP_LCP) {
        return 1;
    }
    switch (code) {
    case CODE_CONFIGURE_REQUEST:
        if (!options_parse(packet, length)) {
            discard_request(bundle, "the client", packet[1]);
            MLP_DataConf(bundle, request);
            return 0;
        }
        // A new request from the client supersedes the copy the bundle may have sent, so refusals
        // are no longer matched against that copy's identifier.
        ppp.resent = 0;
        return edit_client_request(bundle, request, frame_length, at);
    case CODE_CONFIGURE_ACK:
        // The client acknowledges the request as edited for it, with the multilink options gone.
        // The peer expects its own options back unchanged, so the stored original goes out with
        // just the code changed.
        master->ppp.lcp_flags |= LCP_PEER_ACKED;
        if (ppp.peer_request.length >= PACKET_HEADER) {
            std::memcpy(packet, ppp.peer_request.bytes, ppp.peer_request.length);
            packet[0] = CODE_CONFIGURE_ACK;
            *frame_length = static_cast<u16>(at + ppp.peer_request.length);
        }
        return 1;
    case CODE_TERMINATE_REQUEST:
        // Read again in master_lcp when the Terminate-Ack arrives, to tell an ending the client
        // asked for. The slaves in PPP are terminated along with the master.
        ppp.terminate_pending = 1;
        if (ppp.multilink_links >= 2) {
            for (MP* slave = master->next; slave != nullptr; slave = slave->next) {
                if (slave->state == MP_PPP) {
                    terminate_ppp(slave);
                }
            }
        }
        return 1;
    case CODE_TERMINATE_ACK:
        clear_queue(bundle);
        ppp_init_all(bundle);
        return 1;
    default:
        return 1;
    }
}

/* The peer refused only what the bundle added to the client's request:
   the request goes to the peer again without it, under an identifier of
   the bundle's, and the client hears nothing of the refusal; the peer's
   answer to it answers the client's request. */
void resend_client_request(DevMLP* bundle) {
    MLPPppBundle& ppp = bundle->ppp;
    const MLPPacket& request = ppp.client_request;
    if (request.length < PACKET_HEADER) {
        return;
    }
    // The edit buffer holds the bare packet here, at offset 0, because send_packet puts the PPP
    // header in front.
    u8* packet = bundle->edit;
    // Counts in one octet, so 255 is followed by 0.
    const u8 id = static_cast<u8>(request.bytes[1] + 1);
    std::memcpy(packet, request.bytes, request.length);
    u16 frame_length = request.length;
    // peer_refused has already cleared what the peer rejected, so this edit appends less than the
    // first one did.
    if (edit_client_request(bundle, nullptr, &frame_length, 0) == 0) {
        return;
    }
    // Set only after the edit. edit_client_request stores the packet again as the client's
    // request, and that stored copy must keep the client's identifier for the answer.
    packet[1] = id;
    ppp.resent = 1;
    ppp.resent_id = id;
    send_packet(bundle->master, PPP_LCP, packet, frame_length);
}

/* The peer's LCP packet on the master, in the bundle's copy of the frame;
   TRUE when it goes on to the client. */
BOOLEAN master_lcp(MP* master, u16* frame_length, u16 at) {
    DevMLP* bundle = master->bundle;
    MLPPppBundle& ppp = bundle->ppp;
    u8* frame = bundle->edit;
    u16 length = packet_length(frame, *frame_length, at);
    if (length == 0) {
        return FALSE;
    }
    u8* packet = frame + at;
    const u8 code = packet[0];
    switch (code) {
    case CODE_CONFIGURE_REQUEST: {
        if (!options_parse(packet, length)) {
            discard_request(bundle, "the master's peer", packet[1]);
            return FALSE;
        }
        // A new request from the peer voids the acknowledgement of the one before.
        master->ppp.lcp_flags = (master->ppp.lcp_flags | LCP_PEER_REQUEST) & ~LCP_PEER_ACKED;
        // Stored before the options are taken out, because the client's Configure-Ack is replaced
        // with exactly this packet.
        store_packet(&ppp.peer_request, packet, length);
        parse_config(bundle, packet, length, TRUE);
        if (multilink_marked(ppp)) {
            // Values from an earlier request of the peer must not survive into this one: an option
            // now missing counts as not offered.
            master->ppp.auth_protocol = ppp.auth_protocol = 0;
            ppp.peer_mrru = 0;
            ppp.peer_short_sequence = 0;
            ppp.peer_ed_sent = 0;
            ppp.peer_ed_length = 0;
            ppp.peer_link_discriminator = 0;
            ppp.send_wrap = SEQUENCE_WRAP_LONG;
            OptionList naks;
            OptionList rejects;
            BOOLEAN seen = FALSE;
            OptionWalk walk{packet, length};
            while (const u16 option = walk.next()) {
                const u8* o = packet + option;
                const u8 type = o[0];
                const u8 count = o[1];
                BOOLEAN remove = FALSE;
                if (type == OPTION_AUTH) {
                    if (count >= 4) {
                        master->ppp.auth_protocol = ppp.auth_protocol = get16(o + 2);
                    }
                } else if (type == OPTION_PFC || type == OPTION_ACFC ||
                           (type >= 20 && type <= 22) || (type >= 24 && type <= 31) ||
                           type == OPTION_SHORT_SEQUENCE) {
                    rejects.add(o, count);
                } else if (type == OPTION_MRRU) {
                    if (count == 4) {
                        // The value is kept and the option removed: the client sees a request
                        // without it, and its acknowledgement is completed from the stored
                        // original.
                        ppp.peer_mrru = get16(o + 2);
                        remove = seen = TRUE;
                    } else {
                        rejects.add(o, count);
                    }
                } else if (type == OPTION_ED) {
                    if (count >= ED_LENGTH_MIN && count <= ED_LENGTH_MAX) {
                        ppp.peer_ed_class = o[2];
                        // An option of length 7 holds 4 octets of address; length 3 is valid and
                        // means an empty address. The upper bound keeps the copy within
                        // MLP_ED_ADDRESS octets.
                        ppp.peer_ed_length = static_cast<u8>(count - ED_LENGTH_MIN);
                        std::memcpy(ppp.peer_ed, o + 3, ppp.peer_ed_length);
                        ppp.peer_ed_sent = 1;
                        remove = seen = TRUE;
                    } else {
                        naks.add(o, count);
                    }
                } else if (type == OPTION_LD) {
                    if (count == 4) {
                        ppp.peer_link_discriminator = get16(o + 2);
                        remove = seen = TRUE;
                    } else {
                        naks.add(o, count);
                    }
                }
                if (remove) {
                    // Length and position are both handed back to the walk, since the next option
                    // now starts at this offset.
                    remove_bytes(packet, &length, frame_length, option, count);
                    walk.length = length;
                    walk.at = option;
                }
            }
            // 0 means no multilink seen, 1 that the peer has offered it; ppp_state_proc sets 2
            // when a slave joins. The test keeps a repeated request from lowering 2 to 1.
            if (seen && ppp.multilink_state == 0) {
                ppp.multilink_state = 1;
            }
            // Naks go before Rejects, and one answer is sent for each request. Options that would
            // be rejected are then dealt with when the peer repeats its request.
            if (naks.length != 0) {
                send_code(master, PPP_LCP, CODE_CONFIGURE_NAK, packet[1], naks.bytes, naks.length);
                return FALSE;
            }
            if (rejects.length != 0) {
                send_code(master, PPP_LCP, CODE_CONFIGURE_REJECT, packet[1], rejects.bytes,
                          rejects.length);
                return FALSE;
            }
        } else {
            ppp.multilink_state = 0;
        }
        /* The client sees the ACCM it asked for. */
        BOOLEAN accm = FALSE;
        OptionWalk walk{packet, length};
        while (const u16 option = walk.next()) {
            accm = accm || (packet[option] == OPTION_ACCM && packet[option + 1] == 6);
        }
        // Appends a 6-octet option, so a request of Length 14 reaches the client with 20. The
        // bound keeps the grown frame within the edit buffer; without room the client gets the
        // request as it is.
        if (!accm && master->ppp.accm != 0 && *frame_length + 6u <= MLP_EDIT_SIZE) {
            std::memmove(packet + length + 6, packet + length, *frame_length - at - length);
            packet[length] = OPTION_ACCM;
            packet[length + 1] = 6;
            put32(packet + length + 2, master->ppp.accm);
            length = static_cast<u16>(length + 6);
            *frame_length = static_cast<u16>(*frame_length + 6);
            put16(packet + 2, length);
        }
        return TRUE;
    }
    case CODE_CONFIGURE_ACK:
        master->ppp.lcp_flags |= LCP_REQUEST_ACKED;
        // Kept with the bundle's added options, as the slaves build their own Configure-Requests
        // from it.
        store_packet(&ppp.agreed_request, packet, length);
        // The client must find exactly its own options and identifier in the acknowledgement. The
        // stored request supplies both, also when the acknowledged one was the bundle's copy with
        // another identifier.
        if (ppp.client_request.length >= PACKET_HEADER) {
            std::memcpy(packet, ppp.client_request.bytes, ppp.client_request.length);
            packet[0] = CODE_CONFIGURE_ACK;
            *frame_length = static_cast<u16>(at + ppp.client_request.length);
        }
        return TRUE;
    case CODE_CONFIGURE_NAK:
    case CODE_CONFIGURE_REJECT: {
        parse_config(bundle, packet, length, FALSE);
        // Called before the added options are removed, so that the next request leaves out what
        // was refused here.
        peer_refused(master, code);
        /* The options the bundle added are its own to give up: the client
           never sent them, and sees only those of its own. */
        const BOOLEAN resent = ppp.resent && packet[1] == ppp.resent_id;
        OptionWalk walk{packet, length};
        while (const u16 option = walk.next()) {
            const u8 type = packet[option];
            // The bound of 32 keeps the shift within added_options; the types the bundle adds all
            // lie below it.
            if (type < 32 && (ppp.added_options & (1u << type)) != 0) {
                remove_bytes(packet, &length, frame_length, option, packet[option + 1]);
                walk.length = length;
                walk.at = option;
            }
        }
        // Nothing is left of the refusal once the bundle's own options are gone, so the client has
        // nothing to change and the bundle repeats the request for it. If something is left, the
        // client hears of it and sends a new request itself.
        if (length == PACKET_HEADER) {
            resend_client_request(bundle);
            return FALSE;
        }
        /* An answer to the bundle's own copy answers the client's request. */
        if (resent && ppp.client_request.length >= PACKET_HEADER) {
            packet[1] = ppp.client_request.bytes[1];
        }
        return TRUE;
    }
    case CODE_TERMINATE_ACK: {
        // Read first, because ppp_init_all zeroes it along with the rest of the bundle's PPP
        // state.
        const u8 own = ppp.terminate_pending;
        ppp_init_all(bundle);
        if (own) {
            clear_queue(bundle);
        }
        return TRUE;
    }
    default:
        return TRUE;
    }
}

/* ---------------------------------------------------------- the slaves */

/* The slave's answer to its peer's Configure-Request. */
void slave_configure_request(MP* link, const u8* packet, u16 length) {
    DevMLP* bundle = link->bundle;
    MLPPppBundle& ppp = bundle->ppp;
    MPPppState& own = link->ppp;
    // Both directions were acknowledged, so a further request means that the peer starts over.
    if ((own.lcp_flags & (LCP_REQUEST_ACKED | LCP_PEER_ACKED)) ==
        (LCP_REQUEST_ACKED | LCP_PEER_ACKED)) {
        /* A new negotiation: the link leaves the ring until it is over. */
        own.no_auth_owed = 0;
        DelSendLink(bundle, link);
        SetMPLink(bundle, 1);
        StopPPPTimer(link);
        own.lcp_flags = 0;
        // The link's own request goes out before the peer's is answered, since a new negotiation
        // needs both directions acknowledged again.
        send_config_req(link);
        own.lcp_flags = LCP_REQUEST_SENT;
    }
    link->peer_ed_sent = 0;
    OptionList naks;
    OptionList rejects;
    OptionWalk walk{packet, length};
    while (const u16 option = walk.next()) {
        const u8* o = packet + option;
        const u8 type = o[0];
        const u8 count = o[1];
        // A slave's peer should ask for what the master's peer asked for. Most options missing
        // from the master's request are rejected here, so that all links of the bundle agree.
        const BOOLEAN on_master = type < sizeof ppp.peer_options && ppp.peer_options[type];
        switch (type) {
        case OPTION_MRU:
            if (count == 4) {
                own.mru = get16(o + 2);
            } else {
                naks.add(o, count);
            }
            break;
        case OPTION_ACCM:
            break; /* accepted, as every type from 32 on */
        case OPTION_AUTH:
            if (!on_master) {
                rejects.add(o, count);
            } else if (count >= 4 && get16(o + 2) == own.auth_protocol) {
                own.no_auth_owed = 0;
            } else if (own.auth_protocol == PPP_PAP) {
                static const u8 pap[] = {OPTION_AUTH, 4, 0xC0, 0x23};
                naks.add(pap, sizeof pap);
            } else {
                static const u8 chap[] = {OPTION_AUTH, 5, 0xC2, 0x23, 0x80};
                naks.add(chap, sizeof chap);
            }
            break;
        case OPTION_MAGIC:
            if (!on_master) {
                rejects.add(o, count);
            } else if (count != 6) {
                naks.add(o, count);
            } else if (get32(o + 2) == own.magic) {
                u8 changed[6];
                std::memcpy(changed, o, 6);
                own.magic = next_magic(own.magic);
                put32(changed + 2, own.magic);
                naks.add(changed, 6);
            }
            break;
        case OPTION_PFC:
        case OPTION_ACFC:
        case OPTION_SHORT_SEQUENCE:
            rejects.add(o, count);
            break;
        case OPTION_MRRU:
            if (count != 4) {
                naks.add(o, count);
            }
            break;
        case OPTION_ED:
            if (!on_master) {
                rejects.add(o, count);
            } else if (count >= ED_LENGTH_MIN && count <= ED_LENGTH_MAX) {
                // Only recorded here. same_endpoint compares it with the master's once
                // authentication completes.
                link->peer_ed_sent = 1;
                link->peer_ed_class = o[2];
                link->peer_ed_length = static_cast<u8>(count - ED_LENGTH_MIN);
                std::memcpy(link->peer_ed, o + 3, link->peer_ed_length);
            } else {
                naks.add(o, count);
            }
            break;
        default:
            // Types below 32 not named above pass only if the master's peer sent them too; higher
            // ones are left as they are and so acknowledged.
            if (type < 32 && !on_master) {
                rejects.add(o, count);
            }
            break;
        }
    }
    // One answer per request, Nak before Reject. The acknowledgement goes out only when both lists
    // are empty, and only then is the direction marked as acknowledged.
    if (naks.length != 0) {
        send_code(link, PPP_LCP, CODE_CONFIGURE_NAK, packet[1], naks.bytes, naks.length);
    } else if (rejects.length != 0) {
        send_code(link, PPP_LCP, CODE_CONFIGURE_REJECT, packet[1], rejects.bytes, rejects.length);
    } else {
        u8 ack[MLP_PACKET_SIZE];
        // An acknowledgement must repeat the options unchanged and in order, so the whole packet
        // is copied and just its code replaced.
        std::memcpy(ack, packet, length);
        ack[0] = CODE_CONFIGURE_ACK;
        send_packet(link, PPP_LCP, ack, length);
        own.lcp_flags |= LCP_PEER_REQUEST | LCP_PEER_ACKED;
    }
    // An answering slave does not wait for its own timer once the peer has spoken, but sends its
    // request right away.
    if (bundle->incoming && !(own.lcp_flags & LCP_REQUEST_SENT)) {
        send_config_req(link);
    }
}

/* Removes from the agreed request every option whose type is in the
   peer's Nak or Reject. */
void agreed_without(DevMLP* bundle, const u8* packet, u16 length) {
    // Changes the request all slaves share, so a link that connects later does not ask again for
    // what one peer refused. A Nak removes the option too; the value it suggests is not taken
    // over.
    MLPPacket& agreed = bundle->ppp.agreed_request;
    if (agreed.length < PACKET_HEADER) {
        return;
    }
    OptionWalk walk{packet, length};
    while (const u16 option = walk.next()) {
        const u8 type = packet[option];
        OptionWalk own{agreed.bytes, agreed.length};
        while (const u16 at = own.next()) {
            if (agreed.bytes[at] == type) {
                const u8 count = agreed.bytes[at + 1];
                std::memmove(agreed.bytes + at, agreed.bytes + at + count,
                             agreed.length - at - count);
                agreed.length = static_cast<u16>(agreed.length - count);
                put16(agreed.bytes + 2, agreed.length);
                // The inner walk goes on over the shortened packet from the same offset, so a
                // second option of this type is removed as well.
                own.length = agreed.length;
                own.at = at;
            }
        }
    }
}

/* Whether the slave's peer names the same endpoint as the master's. */
BOOLEAN same_endpoint(const MP* link) {
    const MLPPppBundle& ppp = link->bundle->ppp;
    // If neither peer named an endpoint there is nothing to compare and the links belong together.
    // If only one did, they do not.
    if (!ppp.peer_ed_sent && !link->peer_ed_sent) {
        return TRUE;
    }
    return ppp.peer_ed_sent && link->peer_ed_sent && ppp.peer_ed_class == link->peer_ed_class &&
           ppp.peer_ed_length == link->peer_ed_length &&
           std::memcmp(ppp.peer_ed, link->peer_ed, ppp.peer_ed_length) == 0;
}

/* A slave's peer authenticates itself with PAP. On the answer side it
   must show the credentials the client accepted on the master. */
BOOLEAN slave_pap_request(MP* link, const u8* packet, u16 length) {
    DevMLP* bundle = link->bundle;
    MLPPppBundle& ppp = bundle->ppp;
    // The flags must equal LCP_OPEN exactly. A request that comes too early is dropped without an
    // answer, and the peer's repeat is taken later.
    if (link->ppp.lcp_flags != LCP_OPEN) {
        return FALSE;
    }
    if (bundle->incoming) {
        char peer_id[MLP_CREDENTIAL_SIZE];
        char password[MLP_CREDENTIAL_SIZE];
        const u16 after = take_pap_string(packet, length, PACKET_HEADER, peer_id);
        // The order matters: the password is read only after a name that fitted, and compared only
        // after it was itself read. peer_credentials 2 means that the client accepted this pair on
        // the master.
        const BOOLEAN match = ppp.peer_credentials == 2 && after != 0 &&
                              take_pap_string(packet, length, after, password) != 0 &&
                              std::strcmp(peer_id, ppp.peer_peer_id) == 0 &&
                              std::strcmp(password, ppp.peer_password) == 0 && same_endpoint(link);
        if (!match) {
            // The refusal is sent before give_up clears the call, while the link can still carry
            // it.
            send_code(link, PPP_PAP, PAP_NAK, packet[1], nullptr, 0);
            give_up(link);
            return FALSE;
        }
        // ppp_state_proc asks for this mark before it lets an answering slave into the ring.
        link->ppp.peer_checked = 1;
    }
    send_PAP_ack(link, packet[1]);
    link->ppp.no_auth_owed = 1;
    link->ppp.auth_done = 1;
    return TRUE;
}

/* The slave's own negotiation; TRUE when the frame goes to the client. */
BOOLEAN ppp_state_proc(MP* link, const u8* frame, u16 frame_length, u16 protocol, u16 at) {
    DevMLP* bundle = link->bundle;
    MLPPppBundle& ppp = bundle->ppp;
    MPPppState& own = link->ppp;
    const u16 length = packet_length(frame, frame_length, at);
    if (length == 0) {
        return FALSE;
    }
    const u8* packet = frame + at;
    const u8 code = packet[0];
    const u8 id = packet[1];
    // TRUE only for the packet that finishes authentication. The join below depends on it, so
    // later packets on an open link do not add the link again.
    BOOLEAN completed = FALSE;
    BOOLEAN terminate = FALSE;
    BOOLEAN to_client = FALSE;
    if (protocol == PPP_LCP) {
        // FALSE keeps the options of the master's peer, which the slave's answer is measured
        // against.
        parse_config(bundle, packet, length, FALSE);
        switch (code) {
        case CODE_CONFIGURE_REQUEST:
            if (!options_parse(packet, length)) {
                discard_request(bundle, "a slave's peer", id);
                return FALSE;
            }
            slave_configure_request(link, packet, length);
            break;
        case CODE_CONFIGURE_ACK:
            // Only the latest request can be acknowledged; an answer to one repeated since is
            // ignored and the timer keeps running.
            if (id == last_id(own.lcp_id) && (own.lcp_flags & LCP_REQUEST_SENT)) {
                StopPPPTimer(link);
                own.lcp_flags |= LCP_REQUEST_ACKED;
            }
            break;
        case CODE_CONFIGURE_NAK:
        case CODE_CONFIGURE_REJECT:
            if (id == last_id(own.lcp_id)) {
                StopPPPTimer(link);
                peer_refused(link, code);
                // Clearing the flag makes the end of this method send a new request at once, by
                // then without the refused options.
                own.lcp_flags &= ~LCP_REQUEST_SENT;
                agreed_without(bundle, packet, length);
            }
            break;
        case CODE_TERMINATE_REQUEST:
            // Keeps the end of this method from opening a new negotiation now that the flags are
            // cleared.
            terminate = TRUE;
            StopPPPTimer(link);
            send_code(link, PPP_LCP, CODE_TERMINATE_ACK, id, nullptr, 0);
            own.lcp_flags = 0;
            own.no_auth_owed = 1;
            own.auth_done = 0;
            DecMPLink(bundle);
            DelSendLink(bundle, link);
            // Bounds the wait for the connection to end; TerminateProc disconnects the link if it
            // is still in PPP by then.
            StartTerminateTimer(link);
            break;
        case CODE_TERMINATE_ACK:
            terminate = TRUE;
            if (id == last_id(own.lcp_id)) {
                terminate_ppp_ack(link);
                StartTerminateTimer(link);
                StopPPPTimer(link);
            }
            break;
        default:
            break;
        }
    } else if (protocol == PPP_PAP) {
        if (code == PAP_REQUEST) {
            completed = slave_pap_request(link, packet, length);
        } else if (code == PAP_ACK || code == PAP_NAK) {
            /* Only an answer to an Authenticate-Request of this link
               counts: an answer side sends none. */
            const BOOLEAN answer = own.pap_retries != 0 && id == last_id(own.pap_id);
            if (code == PAP_NAK && answer) {
                give_up(link);
                return FALSE;
            }
            if (code == PAP_ACK && answer && own.lcp_flags == LCP_OPEN) {
                StopPPPTimer(link);
                own.no_auth_owed = 1;
                own.auth_done = 1;
                completed = TRUE;
            }
        }
    } else if (protocol == PPP_CHAP) {
        // The client answers CHAP itself, so challenges and their outcome are passed on to it; a
        // Response coming from the peer is not.
        to_client = code != CHAP_RESPONSE;
        /* A Success or Failure answers the client's Response on this link
           (RFC 1994 4.2: of the same identifier), or nothing. */
        const BOOLEAN answer = own.chap_responded && id == own.chap_id;
        if (code == CHAP_CHALLENGE) {
            // ppp_out looks for this mark to tell on which slave the client's next CHAP packet
            // belongs.
            own.chap_pending = 1;
        } else if ((code == CHAP_SUCCESS || code == CHAP_FAILURE) && !answer) {
            to_client = FALSE;
        } else if (code == CHAP_SUCCESS) {
            StopPPPTimer(link);
            own.no_auth_owed = 1;
            own.auth_done = 1;
            own.chap_pending = 0;
            own.chap_responded = 0;
            completed = TRUE;
        } else if (code == CHAP_FAILURE) {
            own.chap_pending = 0;
            own.chap_responded = 0;
        }
    } else if (protocol == PPP_CBCP) {
        if (code == CBCP_REQUEST) {
            // A callback request is answered with the choice of no callback: type 1, length 2.
            static const u8 no_callback[] = {1, 2};
            send_code(link, PPP_CBCP, CBCP_RESPONSE, id, no_callback, sizeof no_callback);
        } else if (code == CBCP_RESPONSE) {
            send_code(link, PPP_CBCP, CBCP_ACK, id, packet + PACKET_HEADER,
                      static_cast<u16>(length - PACKET_HEADER));
        }
    }
    // The handling above may have cleared the call, for example after wrong credentials. Nothing
    // more is sent on such a link.
    if (link->state != MP_PPP) {
        return to_client;
    }
    // Reached after a Nak or Reject as well as when no request has gone out yet. Without any
    // multilink link counted, the slave does not start by itself.
    if (!(own.lcp_flags & LCP_REQUEST_SENT) && !terminate && ppp.multilink_links != 0) {
        send_config_req(link);
    } else if (own.lcp_flags == LCP_OPEN) {
        if (own.no_auth_owed && own.auth_done && ppp.multilink_links != 0) {
            /* An answer side's slave joins only once its peer has shown the
               credentials the client accepted on the master. */
            if (completed && link->ring_next == nullptr &&
                (!bundle->incoming || own.peer_checked)) {
                if (!same_endpoint(link)) {
                    give_up(link);
                    return to_client;
                }
                // Set before the link enters the ring, so that the state already says multilink
                // when the link can first be used for sending.
                ppp.multilink_state = 2;
                IncMPLink(bundle);
                AddSendLink(bundle, link);
            }
        } else if (!own.no_auth_owed && own.auth_protocol == PPP_PAP && !bundle->incoming &&
                   own.timer_kind != PPP_TIMER_AUTHENTICATE) {
            send_authenticate_req(link);
        }
    }
    return to_client;
}

/* A frame as the client sent it (or as the bundle edited it) on the
   master, under the client's handle. */
u16 master_frame(DevMLP* bundle, const u8* request, const u8* data, u16 length) {
    u8 m[DATA_B3_SIZE_64];
    // Only the short form of the client's message is copied, as it may be no longer than that. It
    // is then widened to the 64-bit form, with the 32-bit pointer zeroed so that the 64-bit one
    // counts.
    std::memcpy(m, request, DATA_B3_SIZE_32);
    capi_put_u16(m + CAPI_OFFSET_LENGTH, DATA_B3_SIZE_64);
    capi_put_u16(m + DATA_B3_OFFSET_LENGTH, length);
    capi_put_u32(m + DATA_B3_OFFSET_DATA, 0);
    capi_put_u64(m + DATA_B3_OFFSET_DATA64, reinterpret_cast<std::uintptr_t>(data));
    const u16 info = MLP_FrameDown(bundle, m, DATA_B3_SIZE_64);
    if (info == CAPI_INFO_OK) {
        ++bundle->master->unconfirmed;
    }
    return info;
}

const u8* request_data(const u8* request) {
    const u16 length = capi_get_u16(request);
    // A message of the long form may still leave the 64-bit pointer zero; the 32-bit field is used
    // then, as for the short form. The result is null if both are zero, which ppp_out tests for.
    if (length >= DATA_B3_SIZE_64) {
        if (const u64 wide = capi_get_u64(request + DATA_B3_OFFSET_DATA64)) {
            return reinterpret_cast<const u8*>(static_cast<std::uintptr_t>(wide));
        }
    }
    return reinterpret_cast<const u8*>(
        static_cast<std::uintptr_t>(capi_get_u32(request + DATA_B3_OFFSET_DATA)));
}

} // namespace

/* ---------------------------------------------------------- state */

void ppp_chan_init(MP* link) {
    // Everything not set below starts at zero, among it a magic number of 0, for which
    // send_config_req draws a fresh one. No authentication is owed until one is negotiated.
    RtlZeroMemory(&link->ppp, sizeof link->ppp);
    link->ppp.mru = DEFAULT_MRU;
    link->ppp.no_auth_owed = 1;
    link->ppp.timer_kind = PPP_TIMER_STOPPED;
    link->peer_ed_sent = 0;
}

void ppp_init_all(DevMLP* bundle) {
    // Brings the bundle back to the state before any negotiation. The stored packets, both pairs
    // of credentials and the multilink state are gone afterwards, so callers read what they still
    // need beforehand.
    clear_queue(bundle);
    RtlZeroMemory(&bundle->ppp, sizeof bundle->ppp);
    MLPPppBundle& ppp = bundle->ppp;
    ppp.receive_wrap = ppp.send_wrap = SEQUENCE_WRAP_LONG;
    ppp.own_mrru = OWN_MRRU;
    ppp.request_ed = 1;
    ppp.client_mru = DEFAULT_MRU;
    ppp.allow_multilink = 1;
    for (MP* link = bundle->master; link != nullptr; link = link->next) {
        // The link's timer is not stopped here, so its kind must survive; otherwise ProtocolProc
        // would find nothing to do when it expires.
        const u8 kind = link->ppp.timer_kind;
        ppp_chan_init(link);
        link->ppp.timer_kind = kind;
    }
}

void receive_sync_ppp(DevMLP* bundle, const u8* frame, u16 length) {
    // The client set this limit on its blocks; a longer frame is dropped, not split.
    if (length > bundle->client->block_length) {
        return;
    }
    u8 m[DATA_B3_SIZE_32];
    capi_put_header(m, DATA_B3_SIZE_32, bundle->client->applid, CAPI_DATA_B3, CAPI_IND, 1,
                    bundle->master->address);
    capi_put_u16(m + DATA_B3_OFFSET_LENGTH, length);
    capi_put_u16(m + DATA_B3_OFFSET_HANDLE, 1);
    MLP_ToClient(bundle, m, frame);
}

/* ---------------------------------------------------------- timers */

void StartPPPTimer(MP* link, u8 kind) {
    // A link has a single PPP timer, so a new kind replaces the old one. The stop must come before
    // the kind is stored, because it sets the kind to stopped.
    StopPPPTimer(link);
    link->ppp.timer_kind = kind;
    u32 ms = 0;
    switch (kind) {
    case PPP_TIMER_CONFIG:
    case PPP_TIMER_AUTHENTICATE:
    case PPP_TIMER_DIAL_SLAVES:
        ms = PPP_TIMER_MS;
        break;
    case PPP_TIMER_SEND_CONFIG:
        ms = SEND_CONFIG_MS;
        break;
    default:
        return; /* kinds 3 to 8 arm nothing */
    }
    MLPLinkTimer& t = link->bundle->ppp_timers[link->index];
    LARGE_INTEGER due;
    // A negative due time is relative and counts units of 100 nanoseconds: 3000 ms become
    // -30000000.
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeSetTimer(&t.timer, due, &t.dpc);
}

void StopPPPTimer(MP* link) {
    DevMLP* bundle = link->bundle;
    MLPLinkTimer& t = bundle->ppp_timers[link->index];
    // An expiry may be at any of three stages: timer running, DPC queued, or bit set for the
    // thread. All three are cleared, or an old expiry could be taken for one of the timer started
    // next. The link's index must stay below 16 to have a bit in the mask.
    KeCancelTimer(&t.timer);
    KeRemoveQueueDpc(&t.dpc);
    bundle->ppp_expired = static_cast<u16>(bundle->ppp_expired & ~(1u << link->index));
    link->ppp.timer_kind = PPP_TIMER_STOPPED;
}

void StartTerminateTimer(MP* link) {
    // The stop also clears disconnect_after_b3. Code that wants the flag must set it after
    // starting this timer.
    StopTerminateTimer(link);
    MLPLinkTimer& t = link->bundle->terminate_timers[link->index];
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(TERMINATE_MS) * 10000;
    KeSetTimer(&t.timer, due, &t.dpc);
}

void StopTerminateTimer(MP* link) {
    DevMLP* bundle = link->bundle;
    MLPLinkTimer& t = bundle->terminate_timers[link->index];
    KeCancelTimer(&t.timer);
    KeRemoveQueueDpc(&t.dpc);
    bundle->terminate_expired = static_cast<u16>(bundle->terminate_expired & ~(1u << link->index));
    // The flag belongs to the termination being timed and goes with it.
    link->disconnect_after_b3 = 0;
}

void ProtocolProc(MP* link) {
    DevMLP* bundle = link->bundle;
    const u8 kind = link->ppp.timer_kind;
    // Cleared before the work is done, because the work may start a timer and store a kind of its
    // own.
    link->ppp.timer_kind = PPP_TIMER_STOPPED;
    switch (kind) {
    case PPP_TIMER_CONFIG:
        send_config_req(link);
        break;
    case PPP_TIMER_AUTHENTICATE:
        send_authenticate_req(link);
        break;
    case PPP_TIMER_DIAL_SLAVES:
        // Mode and state are checked again at expiry, since the master may have left PPP during
        // the wait. Only idle slaves marked for dialling are connected.
        if (MLP_Mode(bundle) == orva::MLP_MODE_DIAL && bundle->master->state == MP_PPP) {
            for (MP* slave = bundle->master->next; slave != nullptr; slave = slave->next) {
                if (slave->dial && slave->state == MP_IDLE && MLP_Connect(slave)) {
                    SendSlaveConnect(slave);
                }
            }
        }
        break;
    case PPP_TIMER_SEND_CONFIG:
        send_config(link);
        break;
    default:
        break;
    }
}

void TerminateProc(MP* link) {
    // The connection may have ended in time, and then there is nothing to clear.
    if (link->state == MP_PPP) {
        MLP_Disconnect(link, 1); /* with disconnect-after-B3: the call goes too */
    }
}

void terminate_ppp(MP* link) {
    // The Length field is 0, 4: the bare header. The identifier comes from the LCP counter, which
    // is raised next, so last_id recognises the matching Terminate-Ack.
    u8 packet[PACKET_HEADER] = {CODE_TERMINATE_REQUEST, static_cast<u8>(link->ppp.lcp_id), 0,
                                PACKET_HEADER};
    ++link->ppp.lcp_id;
    StopPPPTimer(link);
    send_packet(link, PPP_LCP, packet, sizeof packet);
    /* A peer that never answers must not hold the link. */
    StartTerminateTimer(link);
}

void MLP_SlaveB3Up(MP* link) {
    MP* master = link->bundle->master;
    /* A slave's PPP state is reset when its B3 connection ends; one dialled
       again after the bundle took part in multilink takes the master's
       state anew, as the slaves did at the client's first network control
       packet: with a zeroed state it would refuse the peer's
       authentication and never join. */
    if (link != master && link->bundle->ppp.multilink_links != 0) {
        active_second_ppp_chan(master, link);
    }
    // Done after the copy as well, for a slave that kept a state from an earlier connection.
    link->ppp.lcp_flags = 0;
    link->ppp.lcp_id = link->ppp.pap_id = 0;
    link->ppp.lcp_retries = link->ppp.pap_retries = 0;
    link->ppp.chap_responded = 0;
    link->ppp.peer_checked = 0;
    // Gives the peer a second to speak first; send_config then sends nothing if a request has gone
    // out in the meantime.
    StartPPPTimer(link, PPP_TIMER_SEND_CONFIG);
}

BOOLEAN MLP_MultilinkRefused(const DevMLP* bundle) {
    const MLPPppBundle& ppp = bundle->ppp;
    if (bundle->master == nullptr) {
        return FALSE;
    }
    // Either the peer refused the MRRU or it sent a request without multilink options. Before its
    // first request the answer is FALSE, as nothing is decided yet.
    return ppp.own_mrru == 0 ||
           ((bundle->master->ppp.lcp_flags & LCP_PEER_REQUEST) && ppp.multilink_state == 0);
}

/* ---------------------------------------------------------- frames */

void ppp_in(DevMLP* bundle, MP* link, const u8* indication, const u8* data) {
    u16 length = capi_get_u16(indication + DATA_B3_OFFSET_LENGTH);
    // Leaves 64 octets of the edit buffer free for options that are inserted into the copy.
    if (length > MLP_EDIT_SIZE - 64) {
        return;
    }
    // Too short for a full PPP header and a control packet, so it goes to the client unread.
    if (length <= 5) {
        receive_sync_ppp(bundle, data, length);
        return;
    }
    u16 at = 0;
    const u16 protocol = get_ppp_protocol(data, length, &at);
    if (protocol == PPP_NONE || protocol == PPP_NO_ADDRESS) {
        return;
    }
    // Multilink fragments are taken from any link, the master included, before the two kinds of
    // link are told apart.
    if (protocol == PPP_MP) {
        handle_mp_pkt(link, data, length, at);
        return;
    }
    MLPPppBundle& ppp = bundle->ppp;
    if (IsMaster(link)) {
        if (protocol == PPP_LCP) {
            // The edits work on this copy, as the data belongs to the CAPI indication. The length
            // is passed by address because they change it.
            std::memcpy(bundle->edit, data, length);
            if (master_lcp(link, &length, at)) {
                receive_sync_ppp(bundle, bundle->edit, length);
            }
            return;
        }
        if (protocol == PPP_PAP && bundle->incoming) {
            // Keeps what the master's peer presents, for comparison on the slaves. A new request
            // sets the state back to 1, or to 0 if unreadable, until the client acknowledges it.
            const u16 packet = packet_length(data, length, at);
            if (packet != 0 && data[at] == PAP_REQUEST) {
                const u16 after =
                    take_pap_string(data + at, packet, PACKET_HEADER, ppp.peer_peer_id);
                ppp.peer_credentials =
                    after != 0 && take_pap_string(data + at, packet, after, ppp.peer_password) != 0
                        ? 1
                        : 0;
            }
        }
        receive_sync_ppp(bundle, data, length);
        return;
    }
    if (protocol == PPP_LCP) {
        const u16 packet = packet_length(data, length, at);
        if (packet == 0) {
            return;
        }
        // An echo on a slave is answered here, as the client knows of one link only. The reply
        // carries this link's own magic number; a request without room for one is dropped.
        if (data[at] == CODE_ECHO_REQUEST) {
            if (packet >= PACKET_HEADER + 4) {
                u8 reply[MLP_PACKET_SIZE];
                // The data is cut to the buffer, and the Length written below is the shortened
                // one, so that the reply stays a whole packet.
                const u16 count = packet <= sizeof reply ? packet : u16{sizeof reply};
                std::memcpy(reply, data + at, count);
                reply[0] = CODE_ECHO_REPLY;
                put16(reply + 2, count);
                put32(reply + PACKET_HEADER, link->ppp.magic);
                send_packet(link, PPP_LCP, reply, count);
            }
            return;
        }
    }
    // The slave's own control protocols end here unless ppp_state_proc passes them on. Everything
    // else received on a slave goes to the client as if it came from its one channel.
    if (protocol == PPP_LCP || protocol == PPP_PAP || protocol == PPP_CBCP ||
        protocol == PPP_CHAP) {
        if (!ppp_state_proc(link, data, length, protocol, at)) {
            return;
        }
    }
    receive_sync_ppp(bundle, data, length);
}

u16 ppp_out(DevMLP* bundle, const u8* request) {
    MP* master = bundle->master;
    const u8* data = request_data(request);
    u16 length = capi_get_u16(request + DATA_B3_OFFSET_LENGTH);
    if (data == nullptr || length > MLP_EDIT_SIZE - 64) {
        /* Nothing to look at: the core judges the request. */
        u8 m[DATA_B3_SIZE_64];
        const u16 size = capi_get_u16(request) < sizeof m ? capi_get_u16(request) : u16{sizeof m};
        std::memcpy(m, request, size);
        return MLP_FrameDown(bundle, m, size);
    }
    // Too short to hold a control packet, so it goes to the master unchanged.
    if (length < 6) {
        return master_frame(bundle, request, data, length);
    }
    MLPPppBundle& ppp = bundle->ppp;
    u16 at = 0;
    const u16 protocol = get_ppp_protocol(data, length, &at);
    // The client's first network control packet shows that LCP and authentication are over on the
    // master. If the peer offered multilink and no link is counted yet, the slaves take the
    // master's state and are dialled when the timer expires.
    if ((protocol & 0xFF00) == 0x8000 && protocol != PPP_NONE && ppp.multilink_links == 0 &&
        ppp.multilink_state != 0 && ppp.request_ed) {
        for (MP* slave = master->next; slave != nullptr; slave = slave->next) {
            if (slave->state != MP_PPP) {
                active_second_ppp_chan(master, slave);
            }
        }
        StartPPPTimer(master, PPP_TIMER_DIAL_SLAVES);
    }
    if (protocol == PPP_LCP || protocol == PPP_PAP || protocol == PPP_IPCP) {
        // The client's buffer is left as it is; edits go into the bundle's copy.
        std::memcpy(bundle->edit, data, length);
        // 0 means the frame was answered or discarded and already confirmed, so the client's put
        // succeeds although nothing went to the line.
        if (handle_sync_ppp_pkt(bundle, request, &length, protocol, at) == 0) {
            return CAPI_INFO_OK;
        }
        return master_frame(bundle, request, bundle->edit, length);
    }
    if (protocol == PPP_CHAP) {
        for (MP* slave = master->next; slave != nullptr; slave = slave->next) {
            // The first slave with an open challenge gets the packet, and its mark is cleared, so
            // the next CHAP packet of the client goes to the next waiting slave. With none
            // waiting, it goes on to the master below.
            if (slave->ppp.chap_pending && slave->state == MP_PPP) {
                slave->ppp.chap_pending = 0;
                u8 m[DATA_B3_SIZE_64];
                std::memcpy(m, request, DATA_B3_SIZE_32);
                capi_put_u16(m + CAPI_OFFSET_LENGTH, DATA_B3_SIZE_64);
                capi_put_u64(m + DATA_B3_OFFSET_DATA64, reinterpret_cast<std::uintptr_t>(data));
                // The client's handle is exchanged for one of the bundle's before the message goes
                // to the slave. If CAPI refuses the message, the slot must be freed, as no
                // confirmation will come to do it.
                const u16 slot = MLP_MapHandle(bundle, m);
                if (slot == 0) {
                    return CAPI_INFO_QUEUE_FULL;
                }
                capi_put_u16(m + CAPI_OFFSET_APPLID, slave->applid);
                capi_put_u32(m + CAPI_OFFSET_ADDRESS, slave->address);
                const u16 info =
                    ISDNORVA_capi_put_message(bundle->capi, slave->applid, m, DATA_B3_SIZE_64);
                if (info == CAPI_INFO_OK) {
                    ++slave->unconfirmed;
                    if (packet_length(data, length, at) != 0) {
                        // With the identifier kept here, ppp_state_proc accepts only the Success
                        // or Failure that answers this packet.
                        slave->ppp.chap_responded = 1;
                        slave->ppp.chap_id = data[at + 1];
                    }
                } else {
                    MLP_FreeHandle(bundle, slot);
                }
                return info;
            }
        }
    }
    // Numbers below 0x100 are network data, such as 0x21 for IP. Once the peer has offered
    // multilink these frames go out through send_mp; control protocols stay on the master.
    if (ppp.multilink_state != 0 && protocol < 0x100) {
        u8 m[DATA_B3_SIZE_32];
        std::memcpy(m, request, DATA_B3_SIZE_32);
        const u16 slot = MLP_MapHandle(bundle, m);
        if (slot == 0) {
            return CAPI_INFO_QUEUE_FULL;
        }
        const u16 info = send_mp(bundle, m, data, length);
        if (info != CAPI_INFO_OK) {
            MLP_FreeHandle(bundle, slot);
        }
        return info;
    }
    return master_frame(bundle, request, data, length);
}

} // namespace isdnorva
