/* A locked queue of the stack: a doubly linked list head and the spin lock
   that guards it. The pools, the task list and every queue of the protocol
   layers are KS_queues; the interlocked list calls take the lock. The pool
   lists chain their free buffers through the hidden link in front of each
   buffer; every other queue holds KS_buffers through their queue_entry. */
#pragma once

#include "kernel_services.h"

namespace isdnorva {

struct KS_queue {
    LIST_ENTRY head;
    KSPIN_LOCK lock;
};

/* An empty queue with a fresh lock. */
inline void init_queue(KS_queue* queue) {
    InitializeListHead(&queue->head);
    KeInitializeSpinLock(&queue->lock);
}

} // namespace isdnorva
