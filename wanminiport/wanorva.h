/* WANORVA, the NDIS WAN miniport of the ISDN adapters.

   One allocation per adapter holds the MiniportAdapter, then per line its
   CapiLine and LinkRecord. Each line is one CAPI application of the driver
   ISDNORVA: its DriverUser owns the line thread, which attaches to the
   driver's control device, registers, and reads CAPI messages; everything
   the line sends goes to the driver as an internal put-message request that
   the driver completes before it returns. The miniport links against nothing
   of the driver: the two meet only through those requests. */
#pragma once

#include "ndis.h"
#include "orva/profile/channel_profile.h"

#include <cstdint>

namespace wanorva {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using i32 = std::int32_t;

struct MiniportAdapter;
struct CapiLine;
struct LinkRecord;
struct DriverUser;

enum : u32 {
    MAX_LINES = 2,
    ADAPTER_NAME_SIZE = 40,
    ADAPTER_NAME_MAX = 38,
    PROFILE_NAME_SIZE = 16, /* the profile's adapter-name field */
    PROFILE_SIZE = 1024,
    PROFILE_HEAD = 136,
    PROFILE_KEPT = 88,
    PROFILE_PREVIOUS = 100,
    PROFILE_OFFSET_SELECTOR = 16,
    PROFILE_OFFSET_ANSWER_PROTOCOL = 88,
    PROFILE_OFFSET_DIAL_PROTOCOL = 89,
    PROFILE_OFFSET_THRESHOLDS = 94,
    PROFILE_OFFSET_DEVICE_NAME = 100,
    PROFILE_DEVICE_NAME_SIZE = 32,
    PROFILE_OFFSET_ANSWER_MLP = 132,
    PROFILE_OFFSET_DIAL_MLP = 133,
    PROFILE_OFFSET_ENTRY_COUNT = 134,
    NUMBER_FIELD = 33,
    ADDRESS_NAME_SIZE = 64,
    PROVIDER_INFO_SIZE = 15,
    MAX_FRAME_SIZE = 1500,
    /* The DATA_B3_REQs a line leaves in the driver until their
       DATA_B3_CONF, as many as the driver's 4 registered blocks. Over
       X.75 a block is confirmed only when the peer acknowledged its
       frame, so there a line leaves the driver the link's window of
       seven: against a station that acknowledges with its next I frame,
       a frame time after ours came, four short frames would be sent long
       before the acknowledgement of the first. */
    DATA_WINDOW = 4,
    X75_DATA_WINDOW = 7,
    /* The sends NDISWAN may leave with a link at once: no more than the
       line's window, which each line-up gives as the link's SendWindow,
       so that the link's queue holds only what the driver refused. The
       rest waits in NDISWAN, which puts its control frames first. */
    MAX_TRANSMIT = X75_DATA_WINDOW,
    MAX_DATA = 1532,
    SEND_RETRY_MS = 100,
    FRAMING_BITS = 0x80000713,
    /* What each TAPI line offers: the call states, the line-device states
       and the media mode (digital data) a link supports. */
    SUPPORTED_CALL_STATES = 0x4357,
    SUPPORTED_LINE_STATES = 0x6CE,
    SUPPORTED_MEDIA_MODES = 0x100,
};

/* The adapter's nesting lock: only the thread that holds it nests. */
struct NestingLock {
    NDIS_SPIN_LOCK spin;
    PKTHREAD owner;
    u8 count;
    u8 held;
};

struct MiniportAdapter {
    LinkRecord* links[MAX_LINES];
    CapiLine* lines[MAX_LINES];
    NDIS_WAN_INFO wan_info;
    NDIS_HANDLE miniport_handle;
    NestingLock lock;
    u32 line_count;
    u32 device_id_base;
    u32 provider_info_size;
    u8 instance; /* 1..: the lowest instance no live adapter holds */
    u8 lock_allocated;
    u32 adapter_token; /* ulProviderID: this record's token */
    char adapter_name[ADAPTER_NAME_SIZE];
    u8 provider_info[PROVIDER_INFO_SIZE];
    u32 allocation_size;
};

struct LinkRecord {
    MiniportAdapter* owner;
    CapiLine* line;
    LIST_ENTRY send_queue;  /* packets not yet taken by the driver, oldest first */
    LIST_ENTRY unconfirmed; /* packets the driver took, until their DATA_B3_CONF */
    NDIS_WAN_GET_LINK_INFO link_info;
    u32 link_token; /* NdisLinkHandle: this record's token */
    u32 ndis_link_context;
    u32 tapi_line;
    u32 tapi_call;
    NDIS_MINIPORT_TIMER call_timer;
    NDIS_MINIPORT_TIMER delay_timer;
    NDIS_MINIPORT_TIMER close_timer; /* bounds a close that waits for its call */
    NDIS_MINIPORT_TIMER send_timer;  /* retries the drain of the send queue */
    u32 line_dev_state;
    u32 line_dev_states_supported;
    u32 line_dev_states_enabled;
    u32 address_states_supported;
    u32 address_states_enabled;
    u32 call_state;
    u32 call_states_supported;
    u32 call_states_enabled;
    u32 media_mode;
    u32 media_modes_supported;
    u32 listen_wish;
    u32 rate;
    u32 quality;
    u16 line_number;
    u16 line_index;
    u16 ring_count;
    char address_name[ADDRESS_NAME_SIZE];
    u8 close_pending;
    u8 listen_delay_running;
    u8 call_deferred;
    u8 receive_enabled;
    u8 timers_initialized;
    u8 send_retry_set;
    u8 unconfirmed_count;
    u8 data_window;   /* DATA_WINDOW or X75_DATA_WINDOW, by the call's protocol */
    u32 sends_failed; /* sends the driver confirmed with an error */
};

struct CapiLine {
    MiniportAdapter* adapter;
    LinkRecord* link;
    DriverUser* user;
    u32 listen_state;
    i32 plci_state;
    i32 ncci_state;
    u32 address;
    u8 previous_profile[PROFILE_PREVIOUS];
    orva::profile::ChannelProfile profile;
    u16 call_cip;
    u16 disconnect_reason;
    u16 applid;
    u16 message_counter;
    u16 data_handle;
    u8 previous_answer_mlp;
    u8 previous_dial_mlp;
    u8 listen_replay;
    u8 listen_replay_value;
    u8 connect_pending;
    u8 disconnect_pending;
    u8 profile_changed;
    u8 mlp_on;
    u8 mlp_outstanding;
    u8 ap_state;
    char remote_number[NUMBER_FIELD];
    char remote_subaddress[NUMBER_FIELD];
    char local_number[NUMBER_FIELD];
    char local_subaddress[NUMBER_FIELD];
    char connected_number[NUMBER_FIELD];
    char connected_subaddress[NUMBER_FIELD];
    char user_user_data[NUMBER_FIELD];
    u32 profile_token; /* the profile's token for the register request */
    u8 index;
};

/* ---------------------------------------------------------- miniport core */

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

BOOLEAN ISDNCheckForHang(NDIS_HANDLE context);
void ISDNHalt(NDIS_HANDLE context);
NDIS_STATUS ISDNInitialize(PNDIS_STATUS open_error, PUINT selected, PNDIS_MEDIUM media,
                           UINT media_count, NDIS_HANDLE miniport_handle,
                           NDIS_HANDLE configuration_context);
NDIS_STATUS ISDNQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                                 PULONG written, PULONG needed);
NDIS_STATUS ISDNReset(PBOOLEAN addressing_reset, NDIS_HANDLE context);
NDIS_STATUS ISDNSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                               PULONG read, PULONG needed);
NDIS_STATUS ISDNWanSend(NDIS_HANDLE binding, ULONG link_handle, PNDIS_WAN_PACKET packet);

extern NDIS_HANDLE NdisWrapperHandle;
extern u8 bOS98;

void Acquire(MiniportAdapter* adapter);
void Release(MiniportAdapter* adapter);
/* Suspend gives the spin lock up and hands back the owner's count, which
   Resume restores. */
u8 Suspend(MiniportAdapter* adapter);
void Resume(MiniportAdapter* adapter, u8 count);

/* The link that a token names, when it is one of this adapter's. */
LinkRecord* LinkFromHandle(MiniportAdapter* adapter, u32 handle);

/* ---------------------------------------------------------- CAPI client */

NDIS_STATUS CapiInitialize(MiniportAdapter* adapter);
void CapiLineTerminate(CapiLine* line);
void SetCapiID(CapiLine* line, u16 applid, u32 controller);
u8* GetCapiWanPtr(CapiLine* line);
void ProcessMsg(CapiLine* line, const u8* m, u32 length);
void NDIS_Log_String(CapiLine* line, const char* text);
void AskAP(CapiLine* line);
void TriggerMLPCheck(CapiLine* line);
void mlp(CapiLine* line, u8 on);
u8 MlpWanted(const CapiLine* line);

/* The places where a changed profile is looked at again. */
enum MlpPlace : u8 {
    MLP_AT_CHANGE_PROFILE = 0,
    MLP_AT_LISTEN_CONF = 1,
    MLP_AT_CONNECT_CONF = 2,
    MLP_AT_DISCONNECT_IND = 3,
};

/* A multilink confirmation that did not come within 5 s counts as a
   failed one (the line thread calls it). */
void MlpConfirmationLost(CapiLine* line);

/* The requests of a line; TRUE when the message went to the driver. */
BOOLEAN Capi_Listen(CapiLine* line, u8 on);
BOOLEAN Capi_Connect(CapiLine* line);
BOOLEAN Capi_Accept(CapiLine* line);
BOOLEAN Capi_Disconnect(CapiLine* line);
BOOLEAN Capi_SendData(CapiLine* line, const u8* data, u32 length, u32 line_index);
BOOLEAN alert_req(CapiLine* line);
u32 Capi2TapiDisconnectMode(u16 reason);
void MlpDecide(CapiLine* line, MlpPlace place);
/* A changed profile looked at again after a call ended or failed. */
void ProfileAfterCall(CapiLine* line, MlpPlace place);
/* The physical and logical state tables, for every message the intake does
   not take itself. */
void CapiPhysical(CapiLine* line, const u8* m, u32 length);

/* ---------------------------------------------------------- TAPI provider */

/* The OIDs of the OID_TAPI_ range, and the provider's shutdown at halt. */
NDIS_STATUS TapiQueryInformation(MiniportAdapter* adapter, NDIS_OID oid, PVOID buffer, ULONG length,
                                 PULONG written, PULONG needed);
NDIS_STATUS TapiSetInformation(MiniportAdapter* adapter, NDIS_OID oid, PVOID buffer, ULONG length,
                               PULONG read, PULONG needed);
void TapiShutdown(MiniportAdapter* adapter);
void TapiCallStateHandler(MiniportAdapter* adapter, LinkRecord* link, u32 state, u32 mode);
void TapiLineDevStateHandler(MiniportAdapter* adapter, LinkRecord* link, u32 state);
/* A close that waited for its call: CLOSE, the link released, the request
   completed; once. */
void TapiCloseComplete(MiniportAdapter* adapter, LinkRecord* link);
void TapiListenDelayStart(LinkRecord* link);
void TapiCallTimerHandler(PVOID, PVOID context, PVOID, PVOID);
void TapiDelayTimerHandler(PVOID, PVOID context, PVOID, PVOID);
void TapiCloseTimerHandler(PVOID, PVOID context, PVOID, PVOID);
/* A dial string into a number, a subaddress (with its 0x50 in front) and
   user-user data; a null uui sends what follows '^' nowhere. At most `size`
   characters are read; each field keeps at most 32. */
void ParseDialString(const u8* text, u32 size, char* number, char* subaddress, char* uui);

/* ---------------------------------------------------------- links */

LinkRecord* LinkAllocate(MiniportAdapter* adapter, u32 htLine, u32 index);
void LinkRelease(LinkRecord* link);
void LinkLineUp(LinkRecord* link);
void LinkLineDown(LinkRecord* link);
void LinkLineError(LinkRecord* link, u32 errors);
void ISDNTransmitFrame(LinkRecord* link);
/* Hands waiting packets to the driver while its window has room; logs
   `refused` when the driver refuses one. */
void SendWaiting(LinkRecord* link, const char* refused);
/* A DATA_B3_CONF: the send it names is complete, failed when its info
   says the block was not sent. */
void ISDNSendConfirmed(LinkRecord* link, u16 data_handle, u16 info);
/* Every send the link holds, waiting or unconfirmed, completed. */
void ReleaseFrameInQueue(LinkRecord* link);
void ArmSendRetry(LinkRecord* link);
void SendRetryTimerHandler(PVOID, PVOID context, PVOID, PVOID);

/* ---------------------------------------------------------- channel to the driver */

BOOLEAN AddUser(CapiLine* line, DriverUser** out);
void DelUser(DriverUser* user);
BOOLEAN RegisterCapi(DriverUser* user);
void ReleaseCapi(DriverUser* user);
BOOLEAN PutMessage(DriverUser* user, const u8* m);
BOOLEAN PutMessageEx(DriverUser* user, const u8* m, const u8* extra, u32 extra_length, u8 is_text);
BOOLEAN RespMessage(DriverUser* user, const u8* m);
/* The line thread's own request for what the driver serves only at
   PASSIVE_LEVEL: the profile check, the AP question, multilink on and off. */
BOOLEAN ManuMessage(DriverUser* user, const u8* m);
BOOLEAN UserAttached(const DriverUser* user);
/* Whether a message the driver handed up, `information` bytes as its get
   request returned them, may be used: its length, and a DATA_B3_IND's data
   behind it, lie within them. */
BOOLEAN MessageFits(const u8* m, ULONG_PTR information);
/* The 5 s watch over a multilink request's confirmation. */
void StartMlpWatch(DriverUser* user);
void StopMlpWatch(DriverUser* user);

/* ---------------------------------------------------------- string helpers */

u32 wan_strlen(const char* s);
char* wan_strcpy(char* dst, const char* src);
char* wan_strcat(char* dst, const char* src);
int wan_strcmpi(const char* a, const char* b);
int wan_strnicmp(const char* a, const char* b, u32 n);
int wan_strlwr(char* s);
u32 wan_itoa(int value, char* buffer, u32 size);
const char* My_strstr(const char* s1, const char* s2);

inline u8* Profile(CapiLine* line) {
    return reinterpret_cast<u8*>(&line->profile);
}

/* Little-endian fields of CAPI messages. */
inline u16 get_u16(const u8* p) {
    return static_cast<u16>(p[0] | p[1] << 8);
}
inline u32 get_u32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}
inline void put_u16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
inline void put_u32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

} // namespace wanorva
