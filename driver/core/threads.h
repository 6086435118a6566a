/* The protocol of the three driver-wide threads (analog phone, Win32
   completions, multilink). Each keeps a run flag on its own stack and
   publishes its address in its run field of the CapiEntry, raises itself to
   priority 27 and signals thread_event once when it runs and once when it
   ends. Each pass serves one NotifyNode from its queue, or sleeps on its wake
   event while the queue is empty. A signal function wakes a thread by moving
   a node from free_nodes to the thread's queue and setting its event. */
#pragma once

#include "isdnorva.h"

namespace isdnorva {

typedef void (*ServeNode)(CapiEntry* capi, NotifyNode* node);

/* The body of a driver-wide thread; never returns. */
[[noreturn]] void DriverThreadLoop(CapiEntry* capi, volatile u32** run_field, LockedList* queue,
                                   KEVENT* wake, ServeNode serve);

/* Tells a running driver-wide thread to end and waits until it has. */
void StopDriverThread(CapiEntry* capi, volatile u32** run_field, KEVENT* wake);

/* Moves a free node to `queue` with `signal_data` and sets `wake`; FALSE
   when no node is free (the notification is dropped). */
BOOLEAN QueueNotify(CapiEntry* capi, LockedList* queue, KEVENT* wake, u32 signal_data);

/* Gives a served node back to free_nodes. */
void ReleaseNode(CapiEntry* capi, NotifyNode* node);

void InitLockedList(LockedList* list);

/* The thread bodies. */
void POTS_routine(PVOID capi);
void W32_routine(PVOID capi);
void MLP_routine(PVOID capi);

} // namespace isdnorva
