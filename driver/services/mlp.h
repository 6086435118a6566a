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
/* A frame from a link for the client (without multilink: unchanged). */
void ppp_in(DevMLP* bundle, MP* link, const u8* indication, const u8* data);
/* The client's frame on its way down (without multilink: on the master). */
u16 ppp_out(DevMLP* bundle, const u8* request);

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
/* A running link leaves the send ring and its PPP connection ends, after
   the confirmation of its last frame when frames are still unconfirmed. */
void MLP_DropLink(MP* link);
/* Every slave that may answer (answer side) or dial (dial side). */
void MLP_DisconnectSlaves(DevMLP* bundle, u8 clear_call, u8 stop_listen);
/* Every slave that may answer starts or stops listening. */
void MLP_ListenSlaves(DevMLP* bundle, u8 on);
/* Serves the bundle's queued work and its links' messages (thread, no lock). */
void MLP_ServeBundle(DevMLP* bundle);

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
