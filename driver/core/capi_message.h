/* The layouts of the CAPI 2.0 messages the driver builds and reads: the
   offset of every field it touches, each under one name, and the size of
   every message it builds. Offsets count from the message's first byte; all
   fields are little-endian. The MANUFACTURER messages carry the driver's
   32-bit function code at offset 12 and their payload behind it; the
   payloads the Win32 programs share are laid out in orva/manufacturer.h.

   A message the driver builds begins with capi_put_header, which clears
   the message's bytes and writes its header and address, so that every
   struct the builder does not fill stays empty. */
#pragma once

#include "isdnorva.h"

#include "orva/manufacturer.h"
#include "orva/profile/line_config.h"

namespace isdnorva {

typedef std::uint64_t u64;

/* The header, and the address dword (controller, PLCI or NCCI) behind it. */
enum : u16 {
    CAPI_OFFSET_LENGTH = 0,
    CAPI_OFFSET_APPLID = 2,
    CAPI_OFFSET_COMMAND = 4,
    CAPI_OFFSET_SUBCOMMAND = 5,
    CAPI_OFFSET_MSGNO = 6,
    CAPI_OFFSET_ADDRESS = 8,
    CAPI_HEADER_SIZE = 8,
    CAPI_MESSAGE_MIN = 12, /* the header and the address dword */
};

/* The fields behind the address. */
enum : u16 {
    /* every confirmation whose first parameter is its info */
    CONF_OFFSET_INFO = 12,
    CONNECT_REQ_OFFSET_CIP = 12,
    CONNECT_REQ_OFFSET_CALLED = 14, /* the called party number struct */
    CONNECT_IND_OFFSET_CIP = 12,
    CONNECT_IND_OFFSET_CALLED = 14,
    CONNECT_RESP_OFFSET_REJECT = 12,
    DISCONNECT_IND_OFFSET_REASON = 12,
    LISTEN_REQ_OFFSET_INFO_MASK = 12,
    LISTEN_REQ_OFFSET_CIP_MASK = 16,
    LISTEN_REQ_MIN = 20, /* up to the CIP mask */
    INFO_IND_OFFSET_NUMBER = 12,
    /* FACILITY_REQ, FACILITY_IND and FACILITY_RESP */
    FACILITY_OFFSET_SELECTOR = 12,
    FACILITY_OFFSET_PARAMETER = 14,
    FACILITY_CONF_OFFSET_SELECTOR = 14, /* behind the info */
    CONNECT_B3_RESP_OFFSET_REJECT = 12,
    DISCONNECT_B3_IND_OFFSET_REASON = 12,
    /* DATA_B3_REQ and DATA_B3_IND */
    DATA_B3_OFFSET_DATA = 12,
    DATA_B3_OFFSET_LENGTH = 16,
    DATA_B3_OFFSET_HANDLE = 18,
    DATA_B3_OFFSET_FLAGS = 20,
    DATA_B3_OFFSET_DATA64 = 22,
    DATA_B3_SIZE_32 = 22, /* without Data64 */
    DATA_B3_SIZE_64 = 30, /* with Data64 */
    DATA_B3_CONF_OFFSET_HANDLE = 12,
    DATA_B3_CONF_OFFSET_INFO = 14,
    DATA_B3_RESP_OFFSET_HANDLE = 12,
    /* MANUFACTURER */
    MANU_OFFSET_FUNCTION = 12,
    MANU_OFFSET_PAYLOAD = 16,
    MANU_MIN = 16, /* up to the function code */
};

/* The sizes of the messages the driver builds. */
enum : u16 {
    /* the confirmations of header, address and info: CONNECT_CONF,
       DISCONNECT_CONF, LISTEN_CONF, CONNECT_B3_CONF, DISCONNECT_B3_CONF,
       and those the driver gives for a refused request */
    SIMPLE_CONF_SIZE = 14,
    CONNECT_CONF_SIZE = SIMPLE_CONF_SIZE,
    DISCONNECT_CONF_SIZE = SIMPLE_CONF_SIZE,
    LISTEN_CONF_SIZE = SIMPLE_CONF_SIZE,
    CONNECT_B3_CONF_SIZE = SIMPLE_CONF_SIZE,
    DISCONNECT_B3_CONF_SIZE = SIMPLE_CONF_SIZE,
    FACILITY_CONF_SIZE = 17, /* address, info, selector, empty parameters */
    DATA_B3_CONF_SIZE = 16,  /* NCCI, data handle, info */
    /* PLCI, Reject, and five empty structs: B protocol, connected number,
       connected subaddress, LLC, additional info */
    CONNECT_RESP_SIZE = 19,
    CONNECT_ACTIVE_RESP_SIZE = 12,    /* PLCI */
    DISCONNECT_REQ_SIZE = 13,         /* PLCI, empty additional info */
    DISCONNECT_IND_SIZE = 14,         /* PLCI, reason */
    DISCONNECT_RESP_SIZE = 12,        /* PLCI */
    FACILITY_RESP_SIZE = 17,          /* PLCI, selector, a two-byte parameter struct */
    CONNECT_B3_RESP_SIZE = 15,        /* NCCI, Reject, empty NCPI */
    CONNECT_B3_ACTIVE_RESP_SIZE = 12, /* NCCI */
    DISCONNECT_B3_REQ_SIZE = 13,      /* NCCI, empty NCPI */
    DISCONNECT_B3_IND_SIZE = 15,      /* NCCI, reason, empty NCPI */
    DISCONNECT_B3_RESP_SIZE = 12,     /* NCCI */
    DATA_B3_RESP_SIZE = 14,           /* NCCI, data handle */
    /* The driver's MANUFACTURER messages. */
    CARD_NOTICE_SIZE = orva::kManuDwordValueSize, /* to a card: a u32 */
    POTS_EVENT_SIZE = orva::kPotsEventMessageSize,
    L2_PROT_SIZE = orva::kLayer2ProtMessageSize,
    BOD_NOTICE_SIZE = orva::kManuByteValueSize, /* suspendable notice to the card: u8 on/off */
    BOD_LINK_IND_SIZE = orva::kManuPlainSize,   /* REQUEST_SUSPEND and REQUEST_RESUME to a link */
    BOD_SUSPEND_ANSWER_SIZE =
        orva::kManuWordValueSize, /* answer to function 40: u16 link ApplID or 0 */
    BOD_RESUME_ANSWER_SIZE = orva::kManuPlainSize,
    CHANGE_PROFILE_REQ_SIZE =
        MANU_OFFSET_PAYLOAD + orva::profile::kLineConfigSize, /* the line settings */
    /* The largest message built in a fixed buffer. */
    BUILT_MESSAGE_MAX = 32,
};

/* Every message built in a fixed buffer fits it. */
static_assert(CONNECT_RESP_SIZE <= BUILT_MESSAGE_MAX && FACILITY_CONF_SIZE <= BUILT_MESSAGE_MAX &&
              FACILITY_RESP_SIZE <= BUILT_MESSAGE_MAX && CARD_NOTICE_SIZE <= BUILT_MESSAGE_MAX &&
              BOD_SUSPEND_ANSWER_SIZE <= BUILT_MESSAGE_MAX);

/* Little-endian access to message fields. */
u16 capi_get_u16(const u8* at);
u32 capi_get_u32(const u8* at);
void capi_put_u16(u8* at, u16 value);
void capi_put_u32(u8* at, u32 value);
u64 capi_get_u64(const u8* at);
void capi_put_u64(u8* at, u64 value);

/* Starts a message of `length` bytes at `m`: clears them and writes the
   header and the address. The caller fills the parameters behind. */
void capi_put_header(u8* m, u16 length, u16 applid, u8 command, u8 subcommand, u16 msgno,
                     u32 address);
/* The same for a MANUFACTURER message, with its function code. */
void capi_put_manufacturer(u8* m, u16 length, u16 applid, u8 subcommand, u16 msgno, u32 controller,
                           u32 function);

} // namespace isdnorva
