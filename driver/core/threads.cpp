/*
 * Passes notifications to worker threads through nodes lent from one shared free list. QueueNotify
 * fills a node and queues it, DriverThreadLoop hands it to the serve callback, and ReleaseNode
 * puts it back. StopDriverThread uses the same wake event to end the loop and takes thread_event
 * as the answer.
 */
#include "threads.h"

namespace isdnorva {

void InitLockedList(LockedList* list) {
    InitializeListHead(&list->head);
    KeInitializeSpinLock(&list->lock);
}

void DriverThreadLoop(CapiEntry* capi, volatile u32** run_field, LockedList* queue, KEVENT* wake,
                      ServeNode serve) {
    volatile u32 run = 1;
    *run_field = &run;
    KeSetPriorityThread(KeGetCurrentThread(), 27);
    KeSetEvent(&capi->thread_event, 0, FALSE);
    // The flag is tested before each node, so nodes still queued when a stop arrives are not
    // served.
    while (run) {
        PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&queue->head, &queue->lock);
        if (entry != nullptr) {
            serve(capi, CONTAINING_RECORD(entry, NotifyNode, link));
            continue;
        }
        KeWaitForSingleObject(wake, Executive, KernelMode, FALSE, nullptr);
    }
    /* The run flag lives on this stack: nobody may reach it once we are gone. */
    *run_field = nullptr;
    KeSetEvent(&capi->thread_event, 0, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void StopDriverThread(CapiEntry* capi, volatile u32** run_field, KEVENT* wake) {
    volatile u32* run = *run_field;
    if (run == nullptr) {
        return;
    }
    *run = 0;
    // The flag must be zero before the wake, or the thread could find it still set and sleep
    // again.
    KeSetEvent(wake, 0, FALSE);
    KeWaitForSingleObject(&capi->thread_event, Executive, KernelMode, FALSE, nullptr);
}

BOOLEAN QueueNotify(CapiEntry* capi, LockedList* queue, KEVENT* wake, u32 signal_data) {
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&capi->free_nodes.head, &capi->free_nodes.lock);
    if (entry == nullptr) {
        return FALSE;
    }
    NotifyNode* node = CONTAINING_RECORD(entry, NotifyNode, link);
    node->signal_data = signal_data;
    ExInterlockedInsertTailList(&queue->head, &node->link, &queue->lock);
    // Set after the insert, so the woken thread finds the node.
    KeSetEvent(wake, 0, FALSE);
    return TRUE;
}

void ReleaseNode(CapiEntry* capi, NotifyNode* node) {
    ExInterlockedInsertTailList(&capi->free_nodes.head, &node->link, &capi->free_nodes.lock);
}

} // namespace isdnorva
