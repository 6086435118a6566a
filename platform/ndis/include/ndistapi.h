// The NDIS TAPI interface between NDISWAN and a WAN miniport's line
// provider: the requests of the OID_TAPI_ range, the TAPI records they
// carry and the status codes, in their 32-bit layouts. Handles (hdLine,
// hdCall, htLine, htCall, ulProviderID, hLine) are 32-bit tokens of the
// machine's pointer-token table, as the WAN records' handles are. A record
// that ends in a variable part names its first byte; the request's length
// says how much follows.
#pragma once

#include "ndis.h"

// ---------------------------------------------------------------- object identifiers
inline constexpr NDIS_OID OID_TAPI_ACCEPT = 0x07030101;
// The identifiers run without a gap up to 0x07030122, 34 requests in all, and the request records
// at the end of the header stand in the same order, each named with NDIS_TAPI_ in place of
// OID_TAPI_. The last byte counts in hexadecimal, so 0x07030109 is followed by 0x0703010A.
inline constexpr NDIS_OID OID_TAPI_ANSWER = 0x07030102;
inline constexpr NDIS_OID OID_TAPI_CLOSE = 0x07030103;
inline constexpr NDIS_OID OID_TAPI_CLOSE_CALL = 0x07030104;
inline constexpr NDIS_OID OID_TAPI_CONDITIONAL_MEDIA_DETECTION = 0x07030105;
inline constexpr NDIS_OID OID_TAPI_CONFIG_DIALOG = 0x07030106;
inline constexpr NDIS_OID OID_TAPI_DEV_SPECIFIC = 0x07030107;
inline constexpr NDIS_OID OID_TAPI_DIAL = 0x07030108;
inline constexpr NDIS_OID OID_TAPI_DROP = 0x07030109;
inline constexpr NDIS_OID OID_TAPI_GET_ADDRESS_CAPS = 0x0703010A;
inline constexpr NDIS_OID OID_TAPI_GET_ADDRESS_ID = 0x0703010B;
inline constexpr NDIS_OID OID_TAPI_GET_ADDRESS_STATUS = 0x0703010C;
inline constexpr NDIS_OID OID_TAPI_GET_CALL_ADDRESS_ID = 0x0703010D;
inline constexpr NDIS_OID OID_TAPI_GET_CALL_INFO = 0x0703010E;
inline constexpr NDIS_OID OID_TAPI_GET_CALL_STATUS = 0x0703010F;
inline constexpr NDIS_OID OID_TAPI_GET_DEV_CAPS = 0x07030110;
inline constexpr NDIS_OID OID_TAPI_GET_DEV_CONFIG = 0x07030111;
inline constexpr NDIS_OID OID_TAPI_GET_EXTENSION_ID = 0x07030112;
inline constexpr NDIS_OID OID_TAPI_GET_ID = 0x07030113;
inline constexpr NDIS_OID OID_TAPI_GET_LINE_DEV_STATUS = 0x07030114;
inline constexpr NDIS_OID OID_TAPI_MAKE_CALL = 0x07030115;
inline constexpr NDIS_OID OID_TAPI_NEGOTIATE_EXT_VERSION = 0x07030116;
inline constexpr NDIS_OID OID_TAPI_OPEN = 0x07030117;
inline constexpr NDIS_OID OID_TAPI_PROVIDER_INITIALIZE = 0x07030118;
inline constexpr NDIS_OID OID_TAPI_PROVIDER_SHUTDOWN = 0x07030119;
inline constexpr NDIS_OID OID_TAPI_SECURE_CALL = 0x0703011A;
inline constexpr NDIS_OID OID_TAPI_SELECT_EXT_VERSION = 0x0703011B;
inline constexpr NDIS_OID OID_TAPI_SEND_USER_USER_INFO = 0x0703011C;
inline constexpr NDIS_OID OID_TAPI_SET_APP_SPECIFIC = 0x0703011D;
inline constexpr NDIS_OID OID_TAPI_SET_CALL_PARAMS = 0x0703011E;
inline constexpr NDIS_OID OID_TAPI_SET_DEFAULT_MEDIA_DETECTION = 0x0703011F;
inline constexpr NDIS_OID OID_TAPI_SET_DEV_CONFIG = 0x07030120;
inline constexpr NDIS_OID OID_TAPI_SET_MEDIA_MODE = 0x07030121;
inline constexpr NDIS_OID OID_TAPI_SET_STATUS_MESSAGES = 0x07030122;

// ---------------------------------------------------------------- status codes
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_INCOMPATIBLEEXTVERSION =
    static_cast<NDIS_STATUS>(0xC0012007);
// The literal has its top bit set and is therefore unsigned, while NDIS_STATUS is a LONG. The cast
// keeps the 32 bits and gives a negative value, which is what an NT-style "below zero is failure"
// test depends on.
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_INUSE = static_cast<NDIS_STATUS>(0xC0012008);
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_INVALADDRESS = static_cast<NDIS_STATUS>(0xC0012009);
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_INVALADDRESSID = static_cast<NDIS_STATUS>(0xC001200A);
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_INVALCALLHANDLE =
    static_cast<NDIS_STATUS>(0xC001200D);
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_INVALDEVICECLASS =
    static_cast<NDIS_STATUS>(0xC0012010);
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_INVALLINEHANDLE =
    static_cast<NDIS_STATUS>(0xC0012011);
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_INVALMEDIAMODE = static_cast<NDIS_STATUS>(0xC0012013);
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_NODRIVER = static_cast<NDIS_STATUS>(0xC0012015);
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_OPERATIONUNAVAIL =
    static_cast<NDIS_STATUS>(0xC0012016);
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_RESOURCEUNAVAIL =
    static_cast<NDIS_STATUS>(0xC0012018);
// The codes have gaps (0xC0012018 is followed by 0xC001201B here), so test for them by name and
// not by a range or by counting up from a base.
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_ALLOCATED = static_cast<NDIS_STATUS>(0xC001201B);
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_INVALADDRESSSTATE =
    static_cast<NDIS_STATUS>(0xC001201C);
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_INVALPARAM = static_cast<NDIS_STATUS>(0xC001201D);

// ---------------------------------------------------------------- TAPI constants
inline constexpr ULONG LINE_CALLSTATE = 2;
// A message number for ulMsg of NDIS_TAPI_EVENT, in the same number space as LINE_NEWCALL (500).
// These are compared for equality and not combined, although 2 and 8 look like flag bits.
inline constexpr ULONG LINE_LINEDEVSTATE = 8;

// Each call state is a bit of its own. A call is in one state at a time, but a field such as
// ulCallStates in LINE_ADDRESS_CAPS holds a set of them: IDLE, OFFERING and CONNECTED together are
// 0x1 | 0x2 | 0x100 = 0x103.
inline constexpr ULONG LINECALLSTATE_IDLE = 0x00000001;
inline constexpr ULONG LINECALLSTATE_OFFERING = 0x00000002;
inline constexpr ULONG LINECALLSTATE_ACCEPTED = 0x00000004;
inline constexpr ULONG LINECALLSTATE_DIALTONE = 0x00000008;
inline constexpr ULONG LINECALLSTATE_DIALING = 0x00000010;
inline constexpr ULONG LINECALLSTATE_RINGBACK = 0x00000020;
inline constexpr ULONG LINECALLSTATE_BUSY = 0x00000040;
inline constexpr ULONG LINECALLSTATE_SPECIALINFO = 0x00000080;
inline constexpr ULONG LINECALLSTATE_CONNECTED = 0x00000100;
inline constexpr ULONG LINECALLSTATE_PROCEEDING = 0x00000200;
inline constexpr ULONG LINECALLSTATE_ONHOLD = 0x00000400;
inline constexpr ULONG LINECALLSTATE_CONFERENCED = 0x00000800;
inline constexpr ULONG LINECALLSTATE_ONHOLDPENDCONF = 0x00001000;
inline constexpr ULONG LINECALLSTATE_ONHOLDPENDTRANSFER = 0x00002000;
// Disconnected is not the end of a call in TAPI: the far end is gone, but the call still exists
// until it becomes LINECALLSTATE_IDLE. Code that treats the two as one state would report the end
// of the call too early.
inline constexpr ULONG LINECALLSTATE_DISCONNECTED = 0x00004000;
inline constexpr ULONG LINECALLSTATE_UNKNOWN = 0x00008000;

// The line device states are bits too, and they overlap in value with the call states: 0x4 is
// CONNECTED here but ACCEPTED there. Only the message number or the field that carries the value
// tells which set applies.
inline constexpr ULONG LINEDEVSTATE_OTHER = 0x00000001;
inline constexpr ULONG LINEDEVSTATE_RINGING = 0x00000002;
inline constexpr ULONG LINEDEVSTATE_CONNECTED = 0x00000004;
inline constexpr ULONG LINEDEVSTATE_DISCONNECTED = 0x00000008;
inline constexpr ULONG LINEDEVSTATE_MSGWAITON = 0x00000010;
inline constexpr ULONG LINEDEVSTATE_MSGWAITOFF = 0x00000020;
inline constexpr ULONG LINEDEVSTATE_INSERVICE = 0x00000040;
inline constexpr ULONG LINEDEVSTATE_OUTOFSERVICE = 0x00000080;
inline constexpr ULONG LINEDEVSTATE_MAINTENANCE = 0x00000100;
inline constexpr ULONG LINEDEVSTATE_OPEN = 0x00000200;
inline constexpr ULONG LINEDEVSTATE_CLOSE = 0x00000400;

// These give the reason for a disconnection and go with LINECALLSTATE_DISCONNECTED.
// LINE_ADDRESS_CAPS uses the same bits in ulDisconnectModes as the set of reasons that may be
// reported.
inline constexpr ULONG LINEDISCONNECTMODE_NORMAL = 0x00000001;
inline constexpr ULONG LINEDISCONNECTMODE_UNKNOWN = 0x00000002;
inline constexpr ULONG LINEDISCONNECTMODE_REJECT = 0x00000004;
// The value jumps from 0x4 to 0x20, so the bits cannot be derived from the position in this list.
inline constexpr ULONG LINEDISCONNECTMODE_BUSY = 0x00000020;
inline constexpr ULONG LINEDISCONNECTMODE_NOANSWER = 0x00000040;
inline constexpr ULONG LINEDISCONNECTMODE_BADADDRESS = 0x00000080;
inline constexpr ULONG LINEDISCONNECTMODE_UNREACHABLE = 0x00000100;
inline constexpr ULONG LINEDISCONNECTMODE_CONGESTION = 0x00000200;
inline constexpr ULONG LINEDISCONNECTMODE_INCOMPATIBLE = 0x00000400;
inline constexpr ULONG LINEDISCONNECTMODE_UNAVAIL = 0x00000800;

// Media modes are bits that can be combined in the fields that hold a set: a line that offers
// voice and digital data has 0x4 | 0x100 = 0x104 in ulMediaModes.
inline constexpr ULONG LINEMEDIAMODE_INTERACTIVEVOICE = 0x00000004;
inline constexpr ULONG LINEMEDIAMODE_DATAMODEM = 0x00000010;
inline constexpr ULONG LINEMEDIAMODE_DIGITALDATA = 0x00000100;

// Selects how an address is named: by its number on the line, or by its dialable string. A request
// carries one of the two in ulAddressMode, while ulAddressModes in LINE_DEV_CAPS can hold both, 1
// | 2 = 3.
inline constexpr ULONG LINEADDRESSMODE_ADDRESSID = 1;
inline constexpr ULONG LINEADDRESSMODE_DIALABLEADDR = 2;

// Values for ulSelect of NDIS_TAPI_GET_ID. The value decides which of that request's hdLine,
// ulAddressID and hdCall identifies the object asked about.
inline constexpr ULONG LINECALLSELECT_LINE = 1;
inline constexpr ULONG LINECALLSELECT_ADDRESS = 2;
inline constexpr ULONG LINECALLSELECT_CALL = 4;

// Encodings for ulStringFormat. They are plain numbers to compare for equality and not bits.
// STRINGFORMAT_BINARY marks data that is not text, so its length has to come from the size field
// and never from a terminating NUL.
inline constexpr ULONG STRINGFORMAT_ASCII = 1;
inline constexpr ULONG STRINGFORMAT_BINARY = 4;

// ---------------------------------------------------------------- TAPI records
struct LINE_DIAL_PARAMS {
    // TAPI gives the dialling times in milliseconds. The record is embedded by value in larger
    // ones, three times in LINE_DEV_CAPS alone, so a change of its 16 bytes shifts every field
    // behind it there.
    ULONG ulDialPause;
    ULONG ulDialSpeed;
    ULONG ulDigitDuration;
    ULONG ulWaitForDialtone;
};
static_assert(sizeof(LINE_DIAL_PARAMS) == 16);

// A variable-length result with its own size accounting. The caller sets ulTotalSize to the room
// it offers; the provider fills in the other fields. The offset counts from the start of this
// record. A 4-byte value placed right behind the header has ulStringOffset 24 and ulStringSize 4,
// with ulUsedSize and ulNeededSize both 28; if ulTotalSize is only 24, the value does not fit and
// ulNeededSize still tells the caller to come back with 28.
struct VAR_STRING {
    ULONG ulTotalSize;
    ULONG ulNeededSize;
    ULONG ulUsedSize;
    ULONG ulStringFormat;
    ULONG ulStringSize;
    ULONG ulStringOffset;
};
// The asserts pin the size of each record but not the order of its fields: two ULONGs that change
// places still pass, and the two sides would then read each other's values wrongly.
static_assert(sizeof(VAR_STRING) == 24);

// Parameters handed to the provider with a call. As pure input the record has ulTotalSize but no
// needed or used size. The variable parts lie behind the 112 fixed bytes, and each size and offset
// pair locates one of them from the start of this record; a size of 0 means that the part is
// absent.
struct LINE_CALL_PARAMS {
    ULONG ulTotalSize;
    ULONG ulBearerMode;
    ULONG ulMinRate;
    ULONG ulMaxRate;
    ULONG ulMediaMode;
    ULONG ulCallParamFlags;
    // With LINEADDRESSMODE_ADDRESSID the originating address is ulAddressID; with
    // LINEADDRESSMODE_DIALABLEADDR it is the string located by the ulOrigAddress pair. Check this
    // field before reading either.
    ULONG ulAddressMode;
    ULONG ulAddressID;
    LINE_DIAL_PARAMS DialParams;
    ULONG ulOrigAddressSize;
    ULONG ulOrigAddressOffset;
    ULONG ulDisplayableAddressSize;
    ULONG ulDisplayableAddressOffset;
    ULONG ulCalledPartySize;
    ULONG ulCalledPartyOffset;
    ULONG ulCommentSize;
    ULONG ulCommentOffset;
    ULONG ulUserUserInfoSize;
    ULONG ulUserUserInfoOffset;
    ULONG ulHighLevelCompSize;
    ULONG ulHighLevelCompOffset;
    ULONG ulLowLevelCompSize;
    ULONG ulLowLevelCompOffset;
    ULONG ulDevSpecificSize;
    ULONG ulDevSpecificOffset;
};
static_assert(sizeof(LINE_CALL_PARAMS) == 112);

// The three sizes at the front work as in VAR_STRING, here with 36 fixed bytes ahead of any
// device-specific data.
struct LINE_CALL_STATUS {
    ULONG ulTotalSize;
    ULONG ulNeededSize;
    ULONG ulUsedSize;
    ULONG ulCallState;
    // The meaning depends on ulCallState. For LINECALLSTATE_DISCONNECTED it is a
    // LINEDISCONNECTMODE_ value, so a call that met a busy party reads 0x4000 in ulCallState and
    // 0x20 here.
    ULONG ulCallStateMode;
    ULONG ulCallPrivilege;
    ULONG ulCallFeatures;
    ULONG ulDevSpecificSize;
    ULONG ulDevSpecificOffset;
};
static_assert(sizeof(LINE_CALL_STATUS) == 36);

// The state of one address on a line, in contrast to LINE_DEV_STATUS, which counts over the whole
// line. The call counters keep active, held and pending-hold calls apart, so a call that goes on
// hold moves from one counter to another.
struct LINE_ADDRESS_STATUS {
    ULONG ulTotalSize;
    ULONG ulNeededSize;
    ULONG ulUsedSize;
    ULONG ulNumInUse;
    ULONG ulNumActiveCalls;
    ULONG ulNumOnHoldCalls;
    ULONG ulNumOnHoldPendCalls;
    ULONG ulAddressFeatures;
    ULONG ulNumRingsNoAnswer;
    ULONG ulForwardNumEntries;
    ULONG ulForwardSize;
    ULONG ulForwardOffset;
    ULONG ulTerminalModesSize;
    ULONG ulTerminalModesOffset;
    ULONG ulDevSpecificSize;
    ULONG ulDevSpecificOffset;
};
static_assert(sizeof(LINE_ADDRESS_STATUS) == 64);

// The state of an open line as a whole. ulNumOpens and ulOpenMediaModes describe who has the line
// open and for what, and the call counters below are independent of them: a line can be open with
// no call on it.
struct LINE_DEV_STATUS {
    ULONG ulTotalSize;
    ULONG ulNeededSize;
    ULONG ulUsedSize;
    ULONG ulNumOpens;
    ULONG ulOpenMediaModes;
    ULONG ulNumActiveCalls;
    ULONG ulNumOnHoldCalls;
    ULONG ulNumOnHoldPendCalls;
    ULONG ulLineFeatures;
    ULONG ulNumCallCompletions;
    ULONG ulRingMode;
    ULONG ulSignalLevel;
    ULONG ulBatteryLevel;
    ULONG ulRoamMode;
    ULONG ulDevStatusFlags;
    ULONG ulTerminalModesSize;
    ULONG ulTerminalModesOffset;
    ULONG ulDevSpecificSize;
    ULONG ulDevSpecificOffset;
};
static_assert(sizeof(LINE_DEV_STATUS) == 76);

// What a line device can do, as opposed to its present state in LINE_DEV_STATUS. The 236 fixed
// bytes are 47 ULONGs (188 bytes) and three LINE_DIAL_PARAMS (48 bytes). The names and texts
// follow behind them and are reached through the size and offset pairs.
struct LINE_DEV_CAPS {
    ULONG ulTotalSize;
    ULONG ulNeededSize;
    ULONG ulUsedSize;
    ULONG ulProviderInfoSize;
    ULONG ulProviderInfoOffset;
    ULONG ulSwitchInfoSize;
    ULONG ulSwitchInfoOffset;
    ULONG ulPermanentLineID;
    ULONG ulLineNameSize;
    ULONG ulLineNameOffset;
    // Gives the encoding of the strings that this record locates, so a reader needs it before
    // using the line name, for example.
    ULONG ulStringFormat;
    ULONG ulAddressModes;
    ULONG ulNumAddresses;
    ULONG ulBearerModes;
    ULONG ulMaxRate;
    ULONG ulMediaModes;
    ULONG ulGenerateToneModes;
    ULONG ulGenerateToneMaxNumFreq;
    ULONG ulGenerateDigitModes;
    ULONG ulMonitorToneMaxNumFreq;
    ULONG ulMonitorToneMaxNumEntries;
    ULONG ulMonitorDigitModes;
    ULONG ulGatherDigitsMinTimeout;
    ULONG ulGatherDigitsMaxTimeout;
    ULONG ulMedCtlDigitMaxListSize;
    ULONG ulMedCtlMediaMaxListSize;
    ULONG ulMedCtlToneMaxListSize;
    ULONG ulMedCtlCallStateMaxListSize;
    ULONG ulDevCapFlags;
    ULONG ulMaxNumActiveCalls;
    ULONG ulAnswerMode;
    ULONG ulRingModes;
    // A set of LINEDEVSTATE_ bits: the changes this line can report. NDIS_TAPI_SET_STATUS_MESSAGES
    // later picks from the same bits.
    ULONG ulLineStates;
    ULONG ulUUIAcceptSize;
    ULONG ulUUIAnswerSize;
    ULONG ulUUIMakeCallSize;
    ULONG ulUUIDropSize;
    ULONG ulUUISendUserUserInfoSize;
    ULONG ulUUICallInfoSize;
    // The lower and upper bounds for each dialling time and the values used when a call names
    // none. A default should lie between the other two, field by field.
    LINE_DIAL_PARAMS MinDialParams;
    LINE_DIAL_PARAMS MaxDialParams;
    LINE_DIAL_PARAMS DefaultDialParams;
    ULONG ulNumTerminals;
    ULONG ulTerminalCapsSize;
    ULONG ulTerminalCapsOffset;
    ULONG ulTerminalTextEntrySize;
    ULONG ulTerminalTextSize;
    ULONG ulTerminalTextOffset;
    ULONG ulDevSpecificSize;
    ULONG ulDevSpecificOffset;
};
static_assert(sizeof(LINE_DEV_CAPS) == 236);

// What one address of a line can do. It is separate from LINE_DEV_CAPS because a line may have
// several addresses (ulNumAddresses there), each with its own call limits and features.
struct LINE_ADDRESS_CAPS {
    ULONG ulTotalSize;
    ULONG ulNeededSize;
    ULONG ulUsedSize;
    ULONG ulLineDeviceID;
    ULONG ulAddressSize;
    ULONG ulAddressOffset;
    ULONG ulDevSpecificSize;
    ULONG ulDevSpecificOffset;
    ULONG ulAddressSharing;
    ULONG ulAddressStates;
    ULONG ulCallInfoStates;
    ULONG ulCallerIDFlags;
    ULONG ulCalledIDFlags;
    ULONG ulConnectedIDFlags;
    ULONG ulRedirectionIDFlags;
    ULONG ulRedirectingIDFlags;
    // A set of LINECALLSTATE_ bits that calls on this address can go through. ulDisconnectModes
    // below is likewise a set: NORMAL, BUSY and NOANSWER together are 0x1 | 0x20 | 0x40 = 0x61.
    ULONG ulCallStates;
    ULONG ulDialToneModes;
    ULONG ulBusyModes;
    ULONG ulSpecialInfo;
    ULONG ulDisconnectModes;
    ULONG ulMaxNumActiveCalls;
    ULONG ulMaxNumOnHoldCalls;
    ULONG ulMaxNumOnHoldPendingCalls;
    ULONG ulMaxNumConference;
    ULONG ulMaxNumTransConf;
    ULONG ulAddrCapFlags;
    ULONG ulCallFeatures;
    ULONG ulRemoveFromConfCaps;
    ULONG ulRemoveFromConfState;
    ULONG ulTransferModes;
    ULONG ulParkModes;
    ULONG ulForwardModes;
    ULONG ulMaxForwardEntries;
    ULONG ulMaxSpecificEntries;
    ULONG ulMinFwdNumRings;
    ULONG ulMaxFwdNumRings;
    ULONG ulMaxCallCompletions;
    ULONG ulCallCompletionConds;
    ULONG ulCallCompletionModes;
    ULONG ulNumCompletionMessages;
    ULONG ulCompletionMsgTextEntrySize;
    ULONG ulCompletionMsgTextSize;
    ULONG ulCompletionMsgTextOffset;
};
static_assert(sizeof(LINE_ADDRESS_CAPS) == 176);

// Facts about a call that stay largely fixed while it lives; its changing state is in
// LINE_CALL_STATUS. The 296 fixed bytes are 70 ULONGs (280 bytes) and one LINE_DIAL_PARAMS (16
// bytes).
struct LINE_CALL_INFO {
    ULONG ulTotalSize;
    ULONG ulNeededSize;
    ULONG ulUsedSize;
    ULONG hLine;
    ULONG ulLineDeviceID;
    ULONG ulAddressID;
    ULONG ulBearerMode;
    ULONG ulRate;
    ULONG ulMediaMode;
    ULONG ulAppSpecific;
    ULONG ulCallID;
    ULONG ulRelatedCallID;
    ULONG ulCallParamFlags;
    ULONG ulCallStates;
    ULONG ulMonitorDigitModes;
    ULONG ulMonitorMediaModes;
    LINE_DIAL_PARAMS DialParams;
    ULONG ulOrigin;
    ULONG ulReason;
    ULONG ulCompletionID;
    ULONG ulNumOwners;
    ULONG ulNumMonitors;
    ULONG ulCountryCode;
    ULONG ulTrunk;
    // The first of five groups with the same shape: caller, called, connected, redirection and
    // redirecting party. In each group the flags tell whether the number and name are known at
    // all, so they come before the two size and offset pairs.
    ULONG ulCallerIDFlags;
    ULONG ulCallerIDSize;
    ULONG ulCallerIDOffset;
    ULONG ulCallerIDNameSize;
    ULONG ulCallerIDNameOffset;
    ULONG ulCalledIDFlags;
    ULONG ulCalledIDSize;
    ULONG ulCalledIDOffset;
    ULONG ulCalledIDNameSize;
    ULONG ulCalledIDNameOffset;
    ULONG ulConnectedIDFlags;
    ULONG ulConnectedIDSize;
    ULONG ulConnectedIDOffset;
    ULONG ulConnectedIDNameSize;
    ULONG ulConnectedIDNameOffset;
    ULONG ulRedirectionIDFlags;
    ULONG ulRedirectionIDSize;
    ULONG ulRedirectionIDOffset;
    ULONG ulRedirectionIDNameSize;
    ULONG ulRedirectionIDNameOffset;
    ULONG ulRedirectingIDFlags;
    ULONG ulRedirectingIDSize;
    ULONG ulRedirectingIDOffset;
    ULONG ulRedirectingIDNameSize;
    ULONG ulRedirectingIDNameOffset;
    ULONG ulAppNameSize;
    ULONG ulAppNameOffset;
    ULONG ulDisplayableAddressSize;
    ULONG ulDisplayableAddressOffset;
    ULONG ulCalledPartySize;
    ULONG ulCalledPartyOffset;
    ULONG ulCommentSize;
    ULONG ulCommentOffset;
    ULONG ulDisplaySize;
    ULONG ulDisplayOffset;
    ULONG ulUserUserInfoSize;
    ULONG ulUserUserInfoOffset;
    ULONG ulHighLevelCompSize;
    ULONG ulHighLevelCompOffset;
    ULONG ulLowLevelCompSize;
    ULONG ulLowLevelCompOffset;
    ULONG ulChargingInfoSize;
    ULONG ulChargingInfoOffset;
    ULONG ulTerminalModesSize;
    ULONG ulTerminalModesOffset;
    ULONG ulDevSpecificSize;
    ULONG ulDevSpecificOffset;
};
static_assert(sizeof(LINE_CALL_INFO) == 296);

struct LINE_EXTENSION_ID {
    ULONG ulExtensionID0;
    ULONG ulExtensionID1;
    ULONG ulExtensionID2;
    ULONG ulExtensionID3;
};
static_assert(sizeof(LINE_EXTENSION_ID) == 16);

// ---------------------------------------------------------------- the requests
struct NDIS_TAPI_ACCEPT {
    // Every request record begins with this field, so code can read it before it knows which
    // request it has.
    ULONG ulRequestID;
    ULONG hdCall;
    ULONG ulUserUserInfoSize;
    // The data starts at byte 12, but padding brings sizeof to 16. The length of a request is
    // therefore 12 + ulUserUserInfoSize: 5 bytes of data need 17, and adding them to sizeof would
    // give 21.
    UCHAR UserUserInfo[1];
};
static_assert(sizeof(NDIS_TAPI_ACCEPT) == 16);

// The layout equals that of NDIS_TAPI_ACCEPT, NDIS_TAPI_DROP and NDIS_TAPI_SEND_USER_USER_INFO.
// Nothing in the bytes tells these apart; only the OID does.
struct NDIS_TAPI_ANSWER {
    ULONG ulRequestID;
    ULONG hdCall;
    ULONG ulUserUserInfoSize;
    UCHAR UserUserInfo[1];
};
static_assert(sizeof(NDIS_TAPI_ANSWER) == 16);

struct NDIS_TAPI_CLOSE {
    ULONG ulRequestID;
    ULONG hdLine;
};
static_assert(sizeof(NDIS_TAPI_CLOSE) == 8);

// Ends the use of hdCall, whereas NDIS_TAPI_DROP only disconnects the call. After a drop the
// handle is still needed, for instance to ask for the final call status.
struct NDIS_TAPI_CLOSE_CALL {
    ULONG ulRequestID;
    ULONG hdCall;
};
static_assert(sizeof(NDIS_TAPI_CLOSE_CALL) == 8);

struct NDIS_TAPI_CONDITIONAL_MEDIA_DETECTION {
    ULONG ulRequestID;
    ULONG hdLine;
    ULONG ulMediaModes;
    LINE_CALL_PARAMS LineCallParams;
};
static_assert(sizeof(NDIS_TAPI_CONDITIONAL_MEDIA_DETECTION) == 124);

struct NDIS_TAPI_CONFIG_DIALOG {
    ULONG ulRequestID;
    ULONG ulDeviceID;
    ULONG ulDeviceClassSize;
    ULONG ulDeviceClassOffset;
    ULONG ulLibraryNameTotalSize;
    ULONG ulLibraryNameNeededSize;
    // The name starts at byte 24, behind six ULONGs, while sizeof is 28. The total size field
    // gives the room for the name, and the needed size lets the provider ask for more.
    CHAR szLibraryName[1];
};
static_assert(sizeof(NDIS_TAPI_CONFIG_DIALOG) == 28);

struct NDIS_TAPI_DEV_SPECIFIC {
    ULONG ulRequestID;
    ULONG ulAddressID;
    ULONG hdLine;
    ULONG hdCall;
    ULONG ulParamsSize;
    // Begins at byte 20, and ulParamsSize counts the bytes from here. Their content is a private
    // matter between an application and the provider.
    UCHAR Params[1];
};
static_assert(sizeof(NDIS_TAPI_DEV_SPECIFIC) == 24);

struct NDIS_TAPI_DIAL {
    ULONG ulRequestID;
    ULONG hdCall;
    ULONG ulDestAddressSize;
    CHAR szDestAddress[1];
};
static_assert(sizeof(NDIS_TAPI_DIAL) == 16);

struct NDIS_TAPI_DROP {
    ULONG ulRequestID;
    ULONG hdCall;
    ULONG ulUserUserInfoSize;
    UCHAR UserUserInfo[1];
};
static_assert(sizeof(NDIS_TAPI_DROP) == 16);

// ulTotalSize in the embedded record counts from the start of that record and leaves out the four
// ULONGs in front. With ulTotalSize 176 the whole request takes 16 + 176 = 192 bytes, so a check
// against the buffer length must add the 16.
struct NDIS_TAPI_GET_ADDRESS_CAPS {
    ULONG ulRequestID;
    ULONG ulDeviceID;
    ULONG ulAddressID;
    ULONG ulExtVersion;
    LINE_ADDRESS_CAPS LineAddressCaps;
};
static_assert(sizeof(NDIS_TAPI_GET_ADDRESS_CAPS) == 192);

// Translates an address string, which starts at byte 20, into its number: szAddress is input and
// ulAddressID is the answer.
struct NDIS_TAPI_GET_ADDRESS_ID {
    ULONG ulRequestID;
    ULONG hdLine;
    ULONG ulAddressID;
    ULONG ulAddressMode;
    ULONG ulAddressSize;
    CHAR szAddress[1];
};
static_assert(sizeof(NDIS_TAPI_GET_ADDRESS_ID) == 24);

struct NDIS_TAPI_GET_ADDRESS_STATUS {
    ULONG ulRequestID;
    ULONG hdLine;
    ULONG ulAddressID;
    LINE_ADDRESS_STATUS LineAddressStatus;
};
static_assert(sizeof(NDIS_TAPI_GET_ADDRESS_STATUS) == 76);

// hdCall goes in and ulAddressID comes back.
struct NDIS_TAPI_GET_CALL_ADDRESS_ID {
    ULONG ulRequestID;
    ULONG hdCall;
    ULONG ulAddressID;
};
static_assert(sizeof(NDIS_TAPI_GET_CALL_ADDRESS_ID) == 12);

struct NDIS_TAPI_GET_CALL_INFO {
    ULONG ulRequestID;
    ULONG hdCall;
    LINE_CALL_INFO LineCallInfo;
};
static_assert(sizeof(NDIS_TAPI_GET_CALL_INFO) == 304);

struct NDIS_TAPI_GET_CALL_STATUS {
    ULONG ulRequestID;
    ULONG hdCall;
    LINE_CALL_STATUS LineCallStatus;
};
static_assert(sizeof(NDIS_TAPI_GET_CALL_STATUS) == 44);

struct NDIS_TAPI_GET_DEV_CAPS {
    ULONG ulRequestID;
    ULONG ulDeviceID;
    ULONG ulExtVersion;
    LINE_DEV_CAPS LineDevCaps;
};
static_assert(sizeof(NDIS_TAPI_GET_DEV_CAPS) == 248);

// The device class is input, located by its size and offset; the answer goes into DeviceConfig.
// Its ulStringOffset counts from the start of DeviceConfig, which is byte 16 of the request.
struct NDIS_TAPI_GET_DEV_CONFIG {
    ULONG ulRequestID;
    ULONG ulDeviceID;
    ULONG ulDeviceClassSize;
    ULONG ulDeviceClassOffset;
    VAR_STRING DeviceConfig;
};
static_assert(sizeof(NDIS_TAPI_GET_DEV_CONFIG) == 40);

struct NDIS_TAPI_GET_EXTENSION_ID {
    ULONG ulRequestID;
    ULONG ulDeviceID;
    LINE_EXTENSION_ID LineExtensionID;
};
static_assert(sizeof(NDIS_TAPI_GET_EXTENSION_ID) == 24);

// All three ways of naming the object are present in each request, and ulSelect decides which one
// counts. The identifier goes back in DeviceID, which starts at byte 28.
struct NDIS_TAPI_GET_ID {
    ULONG ulRequestID;
    ULONG hdLine;
    ULONG ulAddressID;
    ULONG hdCall;
    ULONG ulSelect;
    ULONG ulDeviceClassSize;
    ULONG ulDeviceClassOffset;
    VAR_STRING DeviceID;
};
static_assert(sizeof(NDIS_TAPI_GET_ID) == 52);

struct NDIS_TAPI_GET_LINE_DEV_STATUS {
    ULONG ulRequestID;
    ULONG hdLine;
    LINE_DEV_STATUS LineDevStatus;
};
static_assert(sizeof(NDIS_TAPI_GET_LINE_DEV_STATUS) == 84);

// The two call handles go in opposite directions: htCall is the caller's name for the call, and
// the miniport returns its own in hdCall. For an incoming call LINE_NEWCALL makes the same
// exchange the other way round.
struct NDIS_TAPI_MAKE_CALL {
    ULONG ulRequestID;
    ULONG hdLine;
    ULONG htCall;
    ULONG hdCall;
    ULONG ulDestAddressSize;
    ULONG ulDestAddressOffset;
    // When nonzero, LineCallParams is not to be used and the provider's defaults for the line
    // apply.
    ULONG bUseDefaultLineCallParams;
    LINE_CALL_PARAMS LineCallParams;
};
static_assert(sizeof(NDIS_TAPI_MAKE_CALL) == 140);

// The caller offers the range from ulLowVersion to ulHighVersion, and the provider answers in
// ulExtVersion with one version inside it. If there is none,
// NDIS_STATUS_TAPI_INCOMPATIBLEEXTVERSION is the matching status.
struct NDIS_TAPI_NEGOTIATE_EXT_VERSION {
    ULONG ulRequestID;
    ULONG ulDeviceID;
    ULONG ulLowVersion;
    ULONG ulHighVersion;
    ULONG ulExtVersion;
};
static_assert(sizeof(NDIS_TAPI_NEGOTIATE_EXT_VERSION) == 20);

// Exchanges line handles: htLine comes in and is used in later events for this line, and the
// miniport returns hdLine, which later requests carry. The device is named by ulDeviceID only
// until then.
struct NDIS_TAPI_OPEN {
    ULONG ulRequestID;
    ULONG ulDeviceID;
    ULONG htLine;
    ULONG hdLine;
};
static_assert(sizeof(NDIS_TAPI_OPEN) == 16);

struct NDIS_TAPI_PROVIDER_INITIALIZE {
    ULONG ulRequestID;
    // The first device ID assigned to this provider. ulNumLineDevs and ulProviderID are the
    // provider's answer. With base 4 and three lines, the lines appear in later requests as
    // ulDeviceID 4, 5 and 6, so the provider subtracts the base to find its own line.
    ULONG ulDeviceIDBase;
    ULONG ulNumLineDevs;
    ULONG ulProviderID;
};
static_assert(sizeof(NDIS_TAPI_PROVIDER_INITIALIZE) == 16);

struct NDIS_TAPI_PROVIDER_SHUTDOWN {
    ULONG ulRequestID;
};
static_assert(sizeof(NDIS_TAPI_PROVIDER_SHUTDOWN) == 4);

struct NDIS_TAPI_SECURE_CALL {
    ULONG ulRequestID;
    ULONG hdCall;
};
static_assert(sizeof(NDIS_TAPI_SECURE_CALL) == 8);

struct NDIS_TAPI_SELECT_EXT_VERSION {
    ULONG ulRequestID;
    ULONG hdLine;
    ULONG ulExtVersion;
};
static_assert(sizeof(NDIS_TAPI_SELECT_EXT_VERSION) == 12);

struct NDIS_TAPI_SEND_USER_USER_INFO {
    ULONG ulRequestID;
    ULONG hdCall;
    ULONG ulUserUserInfoSize;
    UCHAR UserUserInfo[1];
};
static_assert(sizeof(NDIS_TAPI_SEND_USER_USER_INFO) == 16);

struct NDIS_TAPI_SET_APP_SPECIFIC {
    ULONG ulRequestID;
    ULONG hdCall;
    ULONG ulAppSpecific;
};
static_assert(sizeof(NDIS_TAPI_SET_APP_SPECIFIC) == 12);

struct NDIS_TAPI_SET_CALL_PARAMS {
    ULONG ulRequestID;
    ULONG hdCall;
    ULONG ulBearerMode;
    ULONG ulMinRate;
    ULONG ulMaxRate;
    // LineDialParams counts only when this is nonzero; otherwise the dialling times of the call
    // stay as they are.
    ULONG bSetLineDialParams;
    LINE_DIAL_PARAMS LineDialParams;
};
static_assert(sizeof(NDIS_TAPI_SET_CALL_PARAMS) == 40);

struct NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION {
    ULONG ulRequestID;
    ULONG hdLine;
    ULONG ulMediaModes;
};
static_assert(sizeof(NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION) == 12);

struct NDIS_TAPI_SET_DEV_CONFIG {
    ULONG ulRequestID;
    ULONG ulDeviceID;
    ULONG ulDeviceClassSize;
    ULONG ulDeviceClassOffset;
    ULONG ulDeviceConfigSize;
    // Starts at byte 20. This is the configuration that NDIS_TAPI_GET_DEV_CONFIG returns, but here
    // it is raw bytes with a plain size and not a VAR_STRING.
    UCHAR DeviceConfig[1];
};
static_assert(sizeof(NDIS_TAPI_SET_DEV_CONFIG) == 24);

struct NDIS_TAPI_SET_MEDIA_MODE {
    ULONG ulRequestID;
    ULONG hdCall;
    ULONG ulMediaMode;
};
static_assert(sizeof(NDIS_TAPI_SET_MEDIA_MODE) == 12);

struct NDIS_TAPI_SET_STATUS_MESSAGES {
    ULONG ulRequestID;
    ULONG hdLine;
    // A set of LINEDEVSTATE_ bits for which events are wanted: INSERVICE and OUTOFSERVICE together
    // are 0x40 | 0x80 = 0xC0. The value describes the whole wanted set, so a bit left out turns
    // that event off.
    ULONG ulLineStates;
    ULONG ulAddressStates;
};
static_assert(sizeof(NDIS_TAPI_SET_STATUS_MESSAGES) == 16);
