/* The multilink bundle manager: its records and the operations its files
   share.

   A bundle (DevMLP) is one of the four records of an adapter instance in
   the CapiEntry's bundle_store; active bundles are chained from
   CapiEntry::bundles. Its client is the CAPI application that turned
   multilink on; its links (MP, from the non-paged pool) are internal CAPI
   applications of the driver registered on the client's controller name,
   the master first. The client sees one ordinary CAPI connection: its
   requests go down on the master's application, the master's indications
   come up under the client's ApplID.

   One guard per bundle: the bundle's spin lock `lock` is held by the
   client's requests (MLP_process_msg, on the putting thread, possibly at
   DISPATCH_LEVEL), by the multilink thread while it handles a link message
   or the bundle's queued work, and by MLPControlMessage. The deferred calls
   (the 1 s cycle, the 100 ms delivery, the 500 ms reassembly time-out) take
   it only to mark their work in `work` and queue a notification for the
   multilink thread, which does the work; each checks `alive` first, which
   FreeDevMLP clears under the lock before it cancels them. The chain of
   active bundles has a lock of its own, never taken while a bundle's lock
   is wanted after it.

   A notification for a link carries, as its signal data, the bundle's
   place in the store (plus one) in the high word and the link's ApplID in
   the low word: the thread finds the bundle record, which is never freed,
   and looks the link up in its chain under the bundle's lock, so that a
   notification for a link already gone finds nothing. */
#pragma once

#include "isdnorva.h"

namespace isdnorva {

enum : u16 { MLP_ACCM_OPTION = 6 };

/* The ranges of the bandwidth settings: percent of a link's bandwidth and
   seconds of the averaging periods (the byte counters hold 1200 s). */
enum : u16 {
    BOD_PERCENT_MIN = 10,
    BOD_PERCENT_MAX = 100,
    BOD_PERIOD_MIN = 5,
    BOD_PERIOD_MAX = MLP_COUNTER_SLOTS,
};

template <typename T> T clamp_setting(T value, u16 low, u16 high) {
    return value < low ? static_cast<T>(low) : value > high ? static_cast<T>(high) : value;
}

/* ---------------------------------------------------------- mlp_bundle.cpp */
/* The bundle's mode: answer side, dial side with or without automatic
   bandwidth. */
u8 MLP_Mode(const DevMLP* bundle);
/* The card of the master's controller, the client's adapter (null while none). */
Card* MLP_MasterCard(const DevMLP* bundle);
/* The dial side with automatic bandwidth: where the bandwidth cycle decides. */
BOOLEAN MLP_DialAutomatic(const DevMLP* bundle);
/* The nominal bytes per second of one link: 7000 for the master's CIP 8,
   else 8000. */
u32 MLP_LinkBandwidth(const DevMLP* bundle);
BOOLEAN IsMaster(const MP* link);
BOOLEAN Is_PPP_Active(const MP* link);
/* Whether the frames of the bundle go through multilink. */
BOOLEAN NeedIndirect(const DevMLP* bundle);
/* The signal data of a link's notifications. */
u32 MLP_SignalData(const DevMLP* bundle, u16 applid);
/* Queues a notification that makes the multilink thread look at the bundle. */
void MLP_Wake(DevMLP* bundle);
/* Copies a message (and the data of a DATA_B3_IND) for the client to the
   delivery queue and arms the delivery timer; the bundle lock is held. */
void MLP_QueueForClient(DevMLP* bundle, const u8* message, const u8* data);
/* A DATA_B3_CONF of a client DATA_B3_REQ that did not go down. */
void MLP_DataConf(DevMLP* bundle, const u8* request);
/* The delivery queue's messages go into the client's rings (thread, lock held). */
void AsyncProc(DevMLP* bundle);
/* Gives back the master's data area and the reassembly buffers. */
void MLP_FreeMasterStorage(DevMLP* bundle);
/* Writes a master message into the client's rings under the client's
   ApplID: FALSE when there is no room, and nothing was written. */
BOOLEAN MLP_ToClient(DevMLP* bundle, const u8* message, const u8* data);
/* A frame from a link (its DATA_B3_IND and data). */
void ppp_in(DevMLP* bundle, MP* link, const u8* indication, const u8* data);
/* The client's DATA_B3_REQ on its way down: a CAPI info value. */
u16 ppp_out(DevMLP* bundle, const u8* request);
/* A client frame's handle goes down as its slot + 1 (0: no slot free);
   the confirmation maps it back. */
u16 MLP_MapHandle(DevMLP* bundle, u8* m);
void MLP_FreeHandle(DevMLP* bundle, u16 slot);
/* A client frame down on the master under its mapped handle. */
u16 MLP_FrameDown(DevMLP* bundle, u8* m, u16 length);
/* A DATA_B3_CONF of a link for a client frame: to the client under its
   own handle and the master's NCCI. FALSE when the client's ring has no
   room; TRUE also for the bundle's own frames, which the client never sees. */
BOOLEAN MLP_ConfirmClient(DevMLP* bundle, const u8* conf);
/* Whether the client's rings have room for a frame of `data_length` bytes
   and what an edit may add to it. */
BOOLEAN MLP_ClientHasRoom(DevMLP* bundle, u16 data_length);

/* ---------------------------------------------------------- mlp_thread.cpp */
void MPCallBack(CapiEntry* capi, u16 applid, u32 signal_data);
/* The master's message on its way to the client: its state follows. */
void WatchMaster(MP* master, const u8* message);
u16 GetMsgCount(MP* link);
BOOLEAN MLP_Connect(MP* link);
BOOLEAN MLP_Accept(MP* link, u16 msgno);
BOOLEAN MLP_Reject(MP* link, u16 msgno, u16 reject);
BOOLEAN MLP_Alert(MP* link);
/* With `clear_call` a link whose B channel is still connected (state 8)
   is cleared too; without it the B channel stays. */
BOOLEAN MLP_Disconnect(MP* link, u8 clear_call);
BOOLEAN MLP_Listen(MP* link, u8 on);
BOOLEAN MLP_Bacp(MP* link, u8 on);
BOOLEAN MLP_ClearSuspend(MP* link);
/* After an automatic dial of a slave failed, also one that could not
   start: a running back-off (the dialling marker too) becomes 40 s, and a
   slave that failed 3 times lets the others be tried first. */
enum : u32 { AUTO_DIAL_BACKOFF = 40, AUTO_DIAL_RETRIES = 3 };
void MLP_AutoDialFailed(MP* link);
/* A running link leaves the send ring and its PPP connection ends, after
   the confirmation of its last frame when frames are still unconfirmed. */
void MLP_DropLink(MP* link);
/* Every slave that may answer (answer side) or dial (dial side). */
void MLP_DisconnectSlaves(DevMLP* bundle, u8 clear_call, u8 stop_listen);
/* Every slave that may answer starts or stops listening. */
void MLP_ListenSlaves(DevMLP* bundle, u8 on);
/* Serves the bundle's queued work and its links' messages (thread, no lock). */
void MLP_ServeBundle(DevMLP* bundle);

/* ---------------------------------------------------------- mlp_ppp.cpp */
/* Resets a link's PPP state. */
void ppp_chan_init(MP* link);
/* Resets the bundle's PPP and multilink negotiation and every link's. */
void ppp_init_all(DevMLP* bundle);
/* A frame for the client, as a DATA_B3_IND of the master's NCCI; a frame
   longer than the client's blocks, or without room, is dropped. */
void receive_sync_ppp(DevMLP* bundle, const u8* frame, u16 length);
/* The LCP Terminate-Request on the link; the terminate timer runs. */
void terminate_ppp(MP* link);
void StartPPPTimer(MP* link, u8 kind);
void StopPPPTimer(MP* link);
void StartTerminateTimer(MP* link);
void StopTerminateTimer(MP* link);
/* A link's timer ran out (thread, lock held). */
void ProtocolProc(MP* link);
void TerminateProc(MP* link);
/* A slave's B3 connection came up: its own Configure-Request follows. */
void MLP_SlaveB3Up(MP* link);
/* The master's peer refused multilink: it rejected the MRRU the bundle
   asked for, or its own request asked for none. The bundle then runs as
   plain PPP on the master, and no slave can join it. */
BOOLEAN MLP_MultilinkRefused(const DevMLP* bundle);

/* ---------------------------------------------------------- ml_func.cpp */
MP* GetSendTail(DevMLP* bundle);
void AddSendLink(DevMLP* bundle, MP* link);
void DelSendLink(DevMLP* bundle, MP* link);
void IncMPLink(DevMLP* bundle);
void DecMPLink(DevMLP* bundle);
void SetMPLink(DevMLP* bundle, u8 count);
/* The link of the send ring with the fewest unconfirmed frames; null when
   the cursor's link has not opened LCP. */
MP* GetNextAvailableLink(DevMLP* bundle);
void clear_queue(DevMLP* bundle);
/* The client's frame (its data) as one whole fragment on a link of the
   ring: a CAPI info value. */
u16 send_mp(DevMLP* bundle, const u8* request, const u8* frame, u16 length);
/* A multilink frame from the line; its multilink header at `at`. */
void handle_mp_pkt(MP* link, const u8* frame, u16 length, u16 at);
/* The sequence timer's work. */
void SeqProc(DevMLP* bundle);

/* ---------------------------------------------------------- mlp_control.cpp */
void CycleProc(DevMLP* bundle);
void ResetCounter(DevMLP* bundle);
/* Recomputes the per-link thresholds from the percentages and the CIP,
   and the totals from the connected links. */
void MLP_Thresholds(DevMLP* bundle);
void PackageMasterUp(DevMLP* bundle);
void SendMasterUp(DevMLP* bundle);
void SendMasterDown(DevMLP* bundle);
void SendSlaveUp(MP* link);
void SendSlaveDown(MP* link);
void SendSlaveConnect(MP* link);
void SendSlaveDisconnect(MP* link);
void SendSlaveRetry(MP* link);
void CheckSlaveRetry(MP* link);

/* The log texts of the manager. */
void MLP_Log(DevMLP* bundle, u8 level, const char* text);

} // namespace isdnorva
