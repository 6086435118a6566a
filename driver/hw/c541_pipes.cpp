/* The passive USB adapter's device configuration, its four isochronous
   pipes with two rolling transfers each, the per-pipe watchdogs, the USB
   thread, the vendor requests and the B-channel byte streams.

   Stop order: a pipe stops taking submissions (state stopped, under
   pipe_lock), its transfers in flight are cancelled and waited for (the
   idle event, set only when no transfer is in flight and no canceller
   is inside IoCancelIrp), then the USB thread ends, then the timers are
   cancelled, and only then is anything freed. A completion routine
   settles its slot and the pipe state under pipe_lock before it lowers
   the counts, so whoever sees the pipe idle sees its final state. */
#include "c541.h"

#include "l1core.h"
#include "orvalog.h"
#include "pnp.h"
#include "usb_request.h"
#include "util.h"
#include "v110.h"

#include <cstdio>
#include <cstring>

namespace isdnorva {

namespace {

// Pool blocks freed with ExFreePoolWithTag have to carry the tag they were allocated with.
// USB_ReadDescriptor and USB_AllocateUrb are therefore handed this tag, because their blocks are
// freed here.
constexpr ULONG kTag = BUFFER_POOL_TAG;
constexpr LONGLONG kMs = 10000; /* 100 ns units */
constexpr u32 kCallTimeoutMs = 2000;
// Every submission and resubmission sets the pipe's one-shot timer again, so a pipe whose
// transfers keep turning round within this time keeps pushing its watchdog ahead of itself.
constexpr u32 kWatchdogMs = 100;
constexpr u32 kStartDelayMs = 10;
constexpr KPRIORITY kWakeBoost = 16;
constexpr KPRIORITY kStopBoost = 31;
constexpr KPRIORITY kThreadPriority = 16;
constexpr u32 kConfigFirstRead = 265;
// Upper limit for the second descriptor read. A configuration that claims more is not read again,
// and C541_SelectInterfaces then refuses it because its total length exceeds the bytes at hand.
constexpr u32 kConfigMax = 4096;
// Bytes in one B-out packet when no correction is queued: 8 for each of the two interleaved B
// channels. The corrected sizes 14 and 18 give 7 or 9 bytes per channel.
constexpr u8 kFrameSizeDefault = 16;
constexpr LONG kSemaphoreLimit = 0x7FFFFFFF;

/* What each pipe is: direction, packet size, its buffer, the vendor value
   of its stream pair and its partner in that pair. */
struct PipeKind {
    u8 in;
    u8 packet;
    u16 buffer;
    // Both pipes of a pair carry the same value, 6 for B and 1 for D, so one start request serves
    // both directions and serve_starts leaves it out when the partner already runs.
    u16 vendor_value;
    u8 partner;
    PIO_COMPLETION_ROUTINE complete;
    PKDEFERRED_ROUTINE watchdog;
};

// Indexed by pipe number, so the rows have to stay in the order of the pipe constants: B in, B
// out, D in, D out. C541_Init takes the watchdog routine from here and prepare_irp the completion
// routine.
const PipeKind kPipes[C541_PIPES] = {
    {1, C541_B_IN_PACKET, C541_B_IN_BUFFER, 6, C541_PIPE_B_OUT, C541_ISO_complete_Bin,
     C541_StartIsoBinDpc},
    {0, C541_B_IN_PACKET, C541_B_OUT_BUFFER, 6, C541_PIPE_B_IN, C541_ISO_complete_Bout,
     C541_StartIsoBoutDpc},
    {1, C541_D_PACKET, C541_D_BUFFER, 1, C541_PIPE_D_OUT, C541_ISO_complete_Din,
     C541_StartIsoDinDpc},
    {0, C541_D_PACKET, C541_D_BUFFER, 1, C541_PIPE_D_IN, C541_ISO_complete_Dout,
     C541_StartIsoDoutDpc},
};

/* The pipe and the chan_block of each stream channel. */
const u8 kChannelPipe[C541_STREAM_CHANNELS] = {C541_PIPE_B_IN,  C541_PIPE_B_OUT, C541_PIPE_D_IN,
                                               C541_PIPE_D_OUT, C541_PIPE_B_IN,  C541_PIPE_B_OUT};
// Zero is the D channel, 1 and 2 are the B channels. C541_CopyMsgDataToUsb also stamps this number
// into a sent KS_buffer, where hand_back_sent uses it to pick the statistics entry.
const u8 kChannelBlock[C541_STREAM_CHANNELS] = {1, 1, 0, 0, 2, 2};

// Gates the wake-ups of the USB thread: without a card, or before it is marked started, semaphores
// and events are left alone.
bool started(const C541_Context* c) {
    return c->io_block != nullptr && c->io_block->started != 0;
}

PDEVICE_OBJECT lower_device(const C541_Context* c) {
    return c->io_block != nullptr ? c->io_block->pdoStack : nullptr;
}

// pipe_lock guards the pipe and stream states, slots, counts, pipe handles and request flags.
// queue_lock and the sent-list locks are taken inside it while a transfer is built or its data
// taken in, so pipe_lock must not be acquired by anyone who holds one of those.
KIRQL lock(C541_Context* c) {
    KIRQL irql;
    KeAcquireSpinLock(&c->pipe_lock, &irql);
    return irql;
}

void unlock(C541_Context* c, KIRQL irql) {
    KeReleaseSpinLock(&c->pipe_lock, irql);
}

// This is the inner lock: completions reach it with pipe_lock already held. It covers the queue
// links and the message fields that tell a reader whether the data may be used.
KIRQL lock_queues(C541_Context* c) {
    KIRQL irql;
    KeAcquireSpinLock(&c->queue_lock, &irql);
    return irql;
}

void unlock_queues(C541_Context* c, KIRQL irql) {
    KeReleaseSpinLock(&c->queue_lock, irql);
}

// A negative due time is relative to now: 100 ms becomes -100 * 10000 = -1000000 units. Setting a
// timer that is still running replaces its old due time, so a pipe has one pending expiry at most.
void arm(C541_Pipe* pipe, u32 ms) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * kMs;
    KeSetTimer(&pipe->watchdog, due, &pipe->watchdog_dpc);
}

void log_text(C541_Context* c, const char* text) {
    Card* card = c->io_block;
    if (card != nullptr && card->capi != nullptr) {
        Log_String(card->capi, text, card->instance, 4, 1);
    }
}

/* The pipe has nothing in flight and no canceller inside IoCancelIrp: the
   idle event is set and a restart waiting for this moment goes ahead.
   pipe_lock held. */
void settle_idle(C541_Context* c, C541_Pipe* pipe) {
    // Both end_slot and cancel_transfers finish through here, and whichever comes last finds both
    // counts at zero. Testing in_flight alone would let a waiter free a request that IoCancelIrp
    // is still working on.
    if (pipe->in_flight != 0 || pipe->cancel_holds != 0) {
        return;
    }
    KeSetEvent(&pipe->idle, IO_NO_INCREMENT, FALSE);
    if (pipe->restart == 0) {
        return;
    }
    // The restart wish is used up even when it is not followed: a pipe that was stopped after it
    // failed has to stay stopped.
    pipe->restart = 0;
    if (pipe->state != C541_PIPE_FAILED) {
        return;
    }
    pipe->state = C541_PIPE_START_PENDING;
    // The reset is requested along with the start. The USB thread serves resets before starts in
    // every round, so the pipe is reset before its new transfers go down.
    if (c->interface_info != nullptr) {
        pipe->reset_request = 1;
        C541_SetEvent(c, &c->reset_event);
    }
    C541_ReleaseSemaphore(c, &c->start_semaphore, 1);
}

/* Cancels the pipe's busy transfers without holding the lock across
   IoCancelIrp; the holds keep the requests from being freed meanwhile. */
void cancel_transfers(C541_Context* c, C541_Pipe* pipe) {
    // The busy requests are noted under the lock and cancelled after it is released, because
    // IoCancelIrp may run the completion routine on the spot and that routine takes pipe_lock
    // itself.
    PIRP irps[C541_SLOTS] = {};
    KIRQL irql = lock(c);
    for (u8 s = 0; s < C541_SLOTS; ++s) {
        if (pipe->busy[s] != 0) {
            irps[s] = pipe->slot[s];
            // One hold per noted request, counted rather than flagged, so that two cancellers may
            // overlap. While a hold is left, a completion that brings in_flight to zero does not
            // yet set the idle event.
            ++pipe->cancel_holds;
            KeClearEvent(&pipe->idle);
        }
    }
    unlock(c, irql);
    for (PIRP irp : irps) {
        if (irp != nullptr) {
            IoCancelIrp(irp);
        }
    }
    irql = lock(c);
    for (PIRP irp : irps) {
        if (irp != nullptr) {
            --pipe->cancel_holds;
        }
    }
    // Called even when no transfer was busy. That is how a failed pipe with nothing in flight
    // still gets its pending restart from C541_RestartPipe.
    settle_idle(c, pipe);
    unlock(c, irql);
}

// Blocks without a time limit, so the caller must be below dispatch level and hold no spin lock.
// It must first have moved the pipe out of the running state and cancelled its transfers, or new
// submissions would keep clearing the event.
void wait_idle(C541_Pipe* pipe) {
    KeWaitForSingleObject(&pipe->idle, Executive, KernelMode, FALSE, nullptr);
}

/* Frees the requests of an idle pipe. Below dispatch level. */
void free_slots(C541_Context* c, C541_Pipe* pipe) {
    PIRP irps[C541_SLOTS] = {};
    u8* blocks[C541_SLOTS] = {};
    KIRQL irql = lock(c);
    // If the pipe is not idle, the local arrays stay null and nothing is freed. Otherwise the
    // pointers are detached under the lock and released after it, so nobody can pick up a slot
    // that is being freed.
    if (pipe->in_flight == 0 && pipe->cancel_holds == 0) {
        for (u8 s = 0; s < C541_SLOTS; ++s) {
            irps[s] = pipe->slot[s];
            blocks[s] = pipe->block[s];
            pipe->slot[s] = nullptr;
            pipe->block[s] = nullptr;
        }
    }
    unlock(c, irql);
    for (u8 s = 0; s < C541_SLOTS; ++s) {
        if (irps[s] != nullptr) {
            IoFreeIrp(irps[s]);
        }
        if (blocks[s] != nullptr) {
            ExFreePoolWithTag(blocks[s], kTag);
        }
    }
}

PURB slot_urb(const C541_Pipe* pipe, u8 s) {
    return reinterpret_cast<PURB>(pipe->block[s]);
}

// A slot's block is one allocation: the transfer request comes first, and the data starts
// C541_ISO_URB_SIZE bytes in.
u8* slot_buffer(const C541_Pipe* pipe, u8 s) {
    return pipe->block[s] + C541_ISO_URB_SIZE;
}

PUSBD_ISO_PACKET_DESCRIPTOR packets_of(PURB urb) {
    return urb->UrbIsochronousTransfer.IsoPacket;
}

/* Hands back the KS_buffers whose data went out in a slot's transfer. */
void hand_back_sent(C541_Context* c, C541_Pipe* pipe, u8 s) {
    // Empties the list for every outcome of the transfer, cancelled or failed ones too, so layer 1
    // gets its buffers back in any case. The buffers are counted as sent all the same.
    for (;;) {
        PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&pipe->sent[s], &pipe->sent_lock[s]);
        if (entry == nullptr) {
            return;
        }
        KS_buffer* buffer = CONTAINING_RECORD(entry, KS_buffer, queue_entry);
        // The number was stamped when the buffer joined the list, 0 for D and 1 or 2 for B.
        // Anything higher is counted under 0 so that the statistics arrays are not overrun.
        const u8 channel = buffer->address.channel < 3 ? buffer->address.channel : 0;
        if (Card* card = c->io_block) {
            ++card->statistics.frames_out[channel];
            card->statistics.bytes_out[channel] += buffer->length;
        }
        c->context->l1_events_isr |= L1_BIT_COUNTED;
        PutTaskH(buffer->dpc_routine, buffer, L1_TASK_BOOST, 1);
    }
}

/* Fills a slot's transfer block and buffer for the next transfer of its
   pipe. pipe_lock held. */
void build_transfer(C541_Context* c, C541_Pipe* pipe, u8 s) {
    const PipeKind& kind = kPipes[pipe->index];
    PURB urb = slot_urb(pipe, s);
    u8* buffer = slot_buffer(pipe, s);
    // Clears the request, its packet descriptors and the data together, so no status, length or
    // byte of the slot's previous trip carries over.
    std::memset(pipe->block[s], 0, C541_TRANSFER_BLOCK);
    u32 offsets[C541_PACKETS];
    u32 length = 0;
    switch (pipe->index) {
    case C541_PIPE_B_IN:
    case C541_PIPE_D_IN:
        // In packets lie at a fixed distance, whatever length arrives: packet i starts at i *
        // kind.packet. take_in_data and C541_CopyUsbDataToQueue find the packets by the same rule.
        for (u32 i = 0; i < C541_PACKETS; ++i) {
            offsets[i] = i * kind.packet;
        }
        length = C541_PACKETS * kind.packet;
        break;
    case C541_PIPE_B_OUT:
        for (u32 i = 0; i < C541_PACKETS; ++i) {
            // Out packets follow each other without gaps. Sizes 16, 18 and 16 give offsets 0, 16
            // and 34. Each B channel supplies half of a packet, B1 on the even bytes and B2 on the
            // odd ones.
            const u32 size = C541_GetIsoFrameSize(c);
            offsets[i] = length;
            C541_CopyMsgDataToUsb(c, C541_CH_B1_OUT, size / 2, 0, buffer + length, &pipe->sent[s],
                                  &pipe->sent_lock[s]);
            C541_CopyMsgDataToUsb(c, C541_CH_B2_OUT, size / 2, 1, buffer + length, &pipe->sent[s],
                                  &pipe->sent_lock[s]);
            length += size;
        }
        break;
    default:
        for (u32 i = 0; i < C541_PACKETS; ++i) {
            u8 packet[C541_D_PACKET];
            u32 size = 0;
            KS_buffer* sent = nullptr;
            C541_DecodeDOUTMsg(c, C541_CH_D_OUT, packet, &size, &sent);
            // The size comes from the D encoder and is capped to the local packet before the copy.
            // A size of 0 is allowed: the packet then shares its offset with the one after it.
            if (size > C541_D_PACKET) {
                size = C541_D_PACKET;
            }
            offsets[i] = length;
            std::memcpy(buffer + length, packet, size);
            length += size;
            // A buffer reported here waits in the slot's list until this transfer completes.
            // Channel 0 makes hand_back_sent count it as D traffic.
            if (sent != nullptr) {
                sent->address.channel = 0;
                ExInterlockedInsertTailList(&pipe->sent[s], &sent->queue_entry,
                                            &pipe->sent_lock[s]);
            }
        }
        /* One frame ends per out transfer at most. */
        c->d_frame_in_flight = 0;
        break;
    }
    // ASAP leaves the choice of the starting frame to the bus driver. In transfers must also
    // accept short packets, since a packet may hold less than its full size.
    const ULONG flags = USBD_START_ISO_TRANSFER_ASAP |
                        (kind.in != 0 ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK
                                      : USBD_TRANSFER_DIRECTION_OUT);
    UsbBuildIsochronousRequest(urb, c->pipe_handle[pipe->index], buffer, nullptr, length, flags,
                               C541_PACKETS);
    // No lengths are set. For out transfers the bus driver takes a packet's size from the distance
    // to the next offset, and for the last one from the total length: offsets 0, 16 and 34 make
    // packets of 16 and 18 bytes first.
    for (u32 i = 0; i < C541_PACKETS; ++i) {
        packets_of(urb)[i].Offset = offsets[i];
    }
}

/* Points the slot's request at the lower device for its transfer block. */
void prepare_irp(C541_Pipe* pipe, u8 s) {
    PIRP irp = pipe->slot[s];
    // IoReuseIrp puts the request back into its initial state, which also wipes the cancel flag
    // and the stack locations. The target and completion routine must therefore be set up again
    // for every trip, and the caller has to check the pipe state under the lock first.
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = slot_urb(pipe, s);
    // The three TRUE values ask for the routine on success, error and cancellation alike. The
    // counts are lowered on the completion path, so an outcome that skipped it would leave the
    // pipe busy for good.
    IoSetCompletionRoutine(irp, kPipes[pipe->index].complete, pipe, TRUE, TRUE, TRUE);
}

/* One transfer into a free slot of a running pipe. */
NTSTATUS submit_transfer(C541_Context* c, u8 index) {
    if (index >= C541_PIPES) {
        return STATUS_INVALID_PARAMETER;
    }
    C541_Pipe* pipe = &c->pipe[index];
    PDEVICE_OBJECT lower = lower_device(c);
    KIRQL irql = lock(c);
    // The state test and the raising of the counts below happen under one hold of the lock. A stop
    // therefore either prevents this transfer or finds its slot busy and cancels it.
    if (pipe->state != C541_PIPE_RUNNING || c->pipe_handle[index] == nullptr || lower == nullptr) {
        unlock(c, irql);
        return STATUS_UNSUCCESSFUL;
    }
    u8 s = 0;
    while (s < C541_SLOTS && pipe->busy[s] != 0) {
        ++s;
    }
    if (s == C541_SLOTS) {
        unlock(c, irql);
        return STATUS_UNSUCCESSFUL;
    }
    // A slot gets its request and block at first use and keeps them for later starts until
    // free_slots. Allocating under a spin lock is possible because both come from nonpaged memory.
    if (pipe->slot[s] == nullptr) {
        PIRP irp = IoAllocateIrp(static_cast<CCHAR>(lower->StackSize + 1), FALSE);
        auto* block =
            static_cast<u8*>(ExAllocatePoolWithTag(NonPagedPool, C541_TRANSFER_BLOCK, kTag));
        // Both or neither: a slot that has a request also has its block, and slot_urb and
        // slot_buffer rely on that.
        if (irp == nullptr || block == nullptr) {
            unlock(c, irql);
            if (irp != nullptr) {
                IoFreeIrp(irp);
            }
            if (block != nullptr) {
                ExFreePoolWithTag(block, kTag);
            }
            return STATUS_NO_MEMORY;
        }
        pipe->slot[s] = irp;
        pipe->block[s] = block;
    }
    build_transfer(c, pipe, s);
    prepare_irp(pipe, s);
    // Everything is counted before the request goes down, since it may complete before
    // IoCallDriver returns. If it fails at once, the completion routine undoes the counts, so
    // nothing is rolled back here.
    pipe->busy[s] = 1;
    InterlockedIncrement(&pipe->in_flight);
    KeClearEvent(&pipe->idle);
    ISDNORVA_IncrementIoCount(c->io_block);
    arm(pipe, kWatchdogMs);
    PIRP irp = pipe->slot[s];
    unlock(c, irql);
    // The result says how the request was taken up, not how the transfer ended. iso_complete
    // judges the latter.
    return IoCallDriver(lower, irp);
}

/* The received data of a finished in transfer. pipe_lock held. */
void take_in_data(C541_Context* c, C541_Pipe* pipe, u8 s) {
    PURB urb = slot_urb(pipe, s);
    const u8* buffer = slot_buffer(pipe, s);
    // The count is read back from the request and capped, because the loops below index
    // descriptors and data by it.
    u32 packets = urb->UrbIsochronousTransfer.NumberOfPackets;
    if (packets > C541_PACKETS) {
        packets = C541_PACKETS;
    }
    const USBD_ISO_PACKET_DESCRIPTOR* descriptors = packets_of(urb);
    if (pipe->index == C541_PIPE_B_IN) {
        // B data is just copied into the raw queue here. The slower sorting and HDLC work is left
        // to the USB thread, woken through data_semaphore.
        C541_CopyUsbDataToQueue(c, buffer, packets, descriptors);
        /* One wake-up per transfer: each one sorts every complete raw
           message, and more would only pile up in the semaphore. */
        C541_ReleaseSemaphore(c, &c->data_semaphore, 1);
        return;
    }
    // The D-in packets also tell how large the coming B-out packets should be, so they are
    // searched for that before the D decoding starts.
    C541_FeedbackSyncInfo(c, buffer, packets, descriptors);
    for (u32 i = 0; i < packets; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& packet = descriptors[i];
        // A bad packet is skipped by itself; the good packets of the same transfer still count.
        if (!USBD_SUCCESS(packet.Status)) {
            continue;
        }
        const u32 length = packet.Length < C541_D_PACKET ? packet.Length : C541_D_PACKET;
        C541_DecodeDINMsg(c, C541_CH_D_IN, buffer + i * C541_D_PACKET, length, packet.Status);
        C541_CopyMsgDataToL1(c, C541_CH_D_IN);
    }
}

/* A slot's transfer has ended for good: the slot is free and the counts
   go down, after the state is settled. pipe_lock held; released here. */
void end_slot(C541_Context* c, C541_Pipe* pipe, u8 s, bool failed, KIRQL irql) {
    // Read before the lock is released: from then on a waiter on the idle event may tear the pipe
    // down, so neither c nor pipe is touched afterwards. The I/O count of the card goes down last.
    Card* card = c->io_block;
    pipe->busy[s] = 0;
    // A transfer that ends after a stop or power-down finds another state and leaves it alone. On
    // a running pipe the first failure moves it to failed, and a second slot failing behind it is
    // not counted again. The timer armed at the last submission then leads to the restart.
    if (failed && pipe->state == C541_PIPE_RUNNING) {
        ++pipe->error_count;
        pipe->state = C541_PIPE_FAILED;
    }
    InterlockedDecrement(&pipe->in_flight);
    settle_idle(c, pipe);
    unlock(c, irql);
    ISDNORVA_DecrementIoCount(card);
}

/* Sends refilled requests down again, outside their completion routines;
   a pipe stopped or failed meanwhile ends the slot instead, so that a
   cancel that found the request between its transfers is not lost. */
void resubmit_dpc(PKDPC, PVOID argument, PVOID, PVOID) {
    auto* c = static_cast<C541_Context*>(argument);
    for (;;) {
        KIRQL irql = lock(c);
        // Works until no bit is left, because a DPC that is already queued is not queued a second
        // time: several completions may share one run.
        const u8 pending = c->resubmit_pending;
        if (pending == 0) {
            unlock(c, irql);
            return;
        }
        u8 bit = 0;
        // The lowest set bit is taken. Bits are numbered pipe * C541_SLOTS + slot, so with two
        // slots bit 5 means pipe index 2, slot 1: 5 / 2 = 2 and 5 % 2 = 1.
        while ((pending & (1u << bit)) == 0) {
            ++bit;
        }
        c->resubmit_pending = static_cast<u8>(pending & ~(1u << bit));
        C541_Pipe* pipe = &c->pipe[bit / C541_SLOTS];
        const u8 s = bit % C541_SLOTS;
        if (pipe->state != C541_PIPE_RUNNING || c->pipe_handle[pipe->index] == nullptr) {
            end_slot(c, pipe, s, false, irql);
            continue;
        }
        // The slot has stayed busy and counted since its last completion, so no count is raised
        // here; doing so would keep the pipe from ever becoming idle.
        prepare_irp(pipe, s);
        arm(pipe, kWatchdogMs);
        PIRP irp = pipe->slot[s];
        unlock(c, irql);
        IoCallDriver(lower_device(c), irp);
    }
}

// Common end of every isochronous transfer. It returns STATUS_MORE_PROCESSING_REQUIRED on both
// paths because the request belongs to the slot, which reuses it or frees it later; the I/O
// manager must not go on with it.
NTSTATUS iso_complete(PIRP irp, PVOID argument) {
    auto* pipe = static_cast<C541_Pipe*>(argument);
    C541_Context* c = pipe->owner;
    const u8 s = pipe->slot[0] == irp ? 0 : 1;
    // Both levels must report success: the request itself and the USB status in the transfer
    // block.
    const bool ok =
        NT_SUCCESS(irp->IoStatus.Status) && USBD_SUCCESS(slot_urb(pipe, s)->UrbHeader.Status);
    if (!kPipes[pipe->index].in) {
        // Must come before build_transfer, which puts the buffers of the next transfer into the
        // same list. Later, those would be handed back before they were sent.
        hand_back_sent(c, pipe, s);
    }
    KIRQL irql = lock(c);
    if (ok && pipe->state == C541_PIPE_RUNNING && c->pipe_handle[pipe->index] != nullptr) {
        if (kPipes[pipe->index].in) {
            take_in_data(c, pipe, s);
        }
        build_transfer(c, pipe, s);
        // The slot is refilled at once, but sending is left to resubmit_dpc. in_flight is not
        // lowered in between, so a stop still waits for this slot.
        c->resubmit_pending =
            static_cast<u8>(c->resubmit_pending | 1u << (pipe->index * C541_SLOTS + s));
        KeInsertQueueDpc(&c->resubmit_dpc, nullptr, nullptr);
        unlock(c, irql);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // A good transfer that merely finds its pipe no longer running ends without being counted as
    // an error.
    end_slot(c, pipe, s, !ok, irql);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Acts on two states. For a pipe waiting to start it wakes the USB thread, and for a failed one it
// begins the restart. On a running or stopped pipe it does nothing and does not set the timer
// again.
void watchdog(PVOID argument) {
    auto* pipe = static_cast<C541_Pipe*>(argument);
    C541_Context* c = pipe->owner;
    KIRQL irql = lock(c);
    const u8 state = pipe->state;
    bool restart = false;
    // The restart flag keeps a second expiry from beginning a restart that is already waiting for
    // the last transfer to end.
    if (state == C541_PIPE_FAILED && pipe->restart == 0) {
        pipe->restart = 1;
        restart = true;
    }
    unlock(c, irql);
    if (state == C541_PIPE_START_PENDING) {
        C541_ReleaseSemaphore(c, &c->start_semaphore, 1);
    } else if (restart) {
        C541_RestartPipe(c, pipe->index);
    }
}

/* Runs the requests the channel switches left for the B-in channels. */
void serve_b_in_requests(C541_Context* c) {
    // The requests are fetched and cleared in one step under the lock and then carried out without
    // it. A request raised meanwhile stays for the next call. All callers run on the USB thread,
    // which owns the receivers and the B-in queues.
    KIRQL irql = lock(c);
    const LONG requests = c->b_in_requests;
    c->b_in_requests = 0;
    unlock(c, irql);
    if ((requests & C541_B1_IN_CLEAR) != 0) {
        C541_Clear_Channel(c, C541_CH_B1_IN);
    }
    if ((requests & C541_B2_IN_CLEAR) != 0) {
        C541_Clear_Channel(c, C541_CH_B2_IN);
    }
    if ((requests & C541_B1_IN_RESET) != 0 && c->stream[C541_CH_B1_IN].hdlc != nullptr) {
        HDLC_Rx_Reset(c->stream[C541_CH_B1_IN].hdlc);
    }
    if ((requests & C541_B2_IN_RESET) != 0 && c->stream[C541_CH_B2_IN].hdlc != nullptr) {
        HDLC_Rx_Reset(c->stream[C541_CH_B2_IN].hdlc);
    }
}

/* The complete raw messages, sorted into the running B channels. */
void sort_raw_data(C541_Context* c) {
    for (;;) {
        KIRQL irql = lock_queues(c);
        // The raw message is read after the lock is dropped, so it has to stay in the queue until
        // both channels have taken their bytes; it is dequeued at the very end of the round.
        C541_MSG* raw = c->queue[C541_CH_RAW].head;
        const bool complete = raw != nullptr && raw->state == C541_MSG_COMPLETE;
        unlock_queues(c, irql);
        if (!complete) {
            return;
        }
        // Repeated for every message, so that a channel switched meanwhile is cleared and its
        // receiver reset before it sees more data.
        serve_b_in_requests(c);
        for (u8 channel : {C541_CH_B1_IN, C541_CH_B2_IN}) {
            if (c->stream[channel].state != C541_CHANNEL_RUNNING) {
                continue;
            }
            C541_CopyQueueDataToMsg(c, channel, raw);
            const chan_block* block = c->stream[channel].block;
            // HDLC alone leaves finished frames in the channel's queue for layer 1. V.110 and
            // transparent data have already been passed on inside C541_CopyQueueDataToMsg.
            if (block != nullptr && block->b_mode == B_MODE_HDLC) {
                C541_CopyMsgDataToL1(c, channel);
            }
        }
        C541_DequeueMSG(c, C541_CH_RAW);
    }
}

void serve_resets(C541_Context* c) {
    // Cleared before the flags are read. A request that arrives later sets the event again and
    // brings another round; clearing it afterwards could lose that request.
    KeClearEvent(&c->reset_event);
    KIRQL led_irql = lock(c);
    const u8 led = c->power_led;
    c->power_led = 0;
    unlock(c, led_irql);
    if (led != 0) {
        C541_LedControl(c, C541_LED_D, C541_LED_FLASH);
    }
    for (u8 index = 0; index < C541_PIPES; ++index) {
        KIRQL irql = lock(c);
        // The flag is taken under the lock and the reset made outside it, because
        // C541_CallResetPipe waits for the bus.
        const u8 requested = c->pipe[index].reset_request;
        c->pipe[index].reset_request = 0;
        unlock(c, irql);
        if (requested != 0) {
            C541_CallResetPipe(c, index);
        }
    }
}

NTSTATUS vendor_start(C541_Context* c, u8 index) {
    const u16 value = kPipes[index].vendor_value;
    // For the B pipes the start request goes out twice, and the status of the second one is what
    // the caller gets.
    if (index == C541_PIPE_B_IN || index == C541_PIPE_B_OUT) {
        C541_DoVendorOut(c, C541_VENDOR_START, value, 0);
    }
    return C541_DoVendorOut(c, C541_VENDOR_START, value, 0);
}

void serve_starts(C541_Context* c) {
    for (u8 index = 0; index < C541_PIPES; ++index) {
        C541_Pipe* pipe = &c->pipe[index];
        KIRQL irql = lock(c);
        // A powered-down card keeps its pipes start pending without starting them. C541_PowerUp
        // lifts the flag and wakes the thread again.
        const bool pending = pipe->state == C541_PIPE_START_PENDING && c->powered_down == 0;
        const bool partner = c->pipe[kPipes[index].partner].state == C541_PIPE_RUNNING;
        unlock(c, irql);
        if (!pending) {
            continue;
        }
        if (!partner && !NT_SUCCESS(vendor_start(c, index))) {
            /* Retried by the watchdog while the pipe stays start pending. */
            irql = lock(c);
            if (pipe->state == C541_PIPE_START_PENDING) {
                arm(pipe, kWatchdogMs);
            }
            unlock(c, irql);
            continue;
        }
        // The vendor request ran without the lock, so the state is checked once more: a channel
        // stop or power-down in the meantime must not be overwritten with running.
        irql = lock(c);
        const bool go = pipe->state == C541_PIPE_START_PENDING;
        if (go) {
            pipe->error_count = 0;
            pipe->state = C541_PIPE_RUNNING;
        }
        unlock(c, irql);
        if (go) {
            // Two calls fill both slots, so that one transfer is queued at the bus while the other
            // is being completed and refilled.
            submit_transfer(c, index);
            submit_transfer(c, index);
        }
    }
}

PURB allocate_urb(u32 size) {
    return USB_AllocateUrb(size, kTag);
}

void free_urb(PURB urb) {
    ExFreePoolWithTag(urb, kTag);
}

/* The pipes of the interface by role: the isochronous in and out pipes
   with the lower endpoint number carry B, the higher D, and each needs
   room for its packets. False for any other interface. */
bool assign_pipes(const USBD_INTERFACE_INFORMATION* info, USBD_PIPE_HANDLE handles[C541_PIPES]) {
    if (info->NumberOfPipes != C541_PIPES) {
        return false;
    }
    const USBD_PIPE_INFORMATION* in[2] = {};
    const USBD_PIPE_INFORMATION* out[2] = {};
    u32 ins = 0;
    u32 outs = 0;
    for (u32 p = 0; p < C541_PIPES; ++p) {
        const USBD_PIPE_INFORMATION& pipe = info->Pipes[p];
        if (pipe.PipeType != UsbdPipeTypeIsochronous) {
            return false;
        }
        if (USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress)) {
            if (ins == 2) {
                return false;
            }
            in[ins++] = &pipe;
        } else {
            if (outs == 2) {
                return false;
            }
            out[outs++] = &pipe;
        }
    }
    if (ins != 2 || outs != 2) {
        return false;
    }
    // The low four bits of an endpoint address are its number. In endpoints 0x83 and 0x81 compare
    // as 3 > 1 and are swapped, so 0x81 becomes the B pipe and 0x83 the D pipe.
    for (const USBD_PIPE_INFORMATION** pair : {in, out}) {
        if ((pair[0]->EndpointAddress & 0x0F) > (pair[1]->EndpointAddress & 0x0F)) {
            const USBD_PIPE_INFORMATION* first = pair[1];
            pair[1] = pair[0];
            pair[0] = first;
        }
        if (pair[0]->MaximumPacketSize < C541_B_IN_PACKET ||
            pair[1]->MaximumPacketSize < C541_D_PACKET) {
            return false;
        }
    }
    // Written after every check has passed, so a refused interface leaves the caller's handles as
    // they were.
    handles[C541_PIPE_B_IN] = in[0]->PipeHandle;
    handles[C541_PIPE_D_IN] = in[1]->PipeHandle;
    handles[C541_PIPE_B_OUT] = out[0]->PipeHandle;
    handles[C541_PIPE_D_OUT] = out[1]->PipeHandle;
    return true;
}

void refuse_device(C541_Context* c) {
    Card* card = c->io_block;
    ErrorLogW(card != nullptr ? card->device : nullptr, orva::kMsgCardNotSupported,
              STATUS_NOT_SUPPORTED, u"USB pipes", nullptr, 0);
}

NTSTATUS unconfigure(C541_Context* c) {
    PURB urb = allocate_urb(sizeof(_URB_SELECT_CONFIGURATION));
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A select-configuration request without a descriptor puts the device into its unconfigured
    // state.
    UsbBuildSelectConfigurationRequest(urb, sizeof(_URB_SELECT_CONFIGURATION), nullptr);
    const NTSTATUS status = C541_CallUSBD(c, urb, 1);
    free_urb(urb);
    return status;
}

/* Forgets the configuration; the interface information and the device
   descriptor go back to the pool. Handles copied out before stay usable
   as stale handles, which the bus driver refuses. */
void forget_configuration(C541_Context* c) {
    KIRQL irql = lock(c);
    PUSBD_INTERFACE_INFORMATION info = c->interface_info;
    PUSB_DEVICE_DESCRIPTOR descriptor = c->device_descriptor;
    // A null interface_info is the mark for an unconfigured adapter: pipe resets are no longer
    // requested, and the null handles make submit_transfer refuse. All of it changes under one
    // hold of the lock, and the memory is freed after it.
    c->interface_info = nullptr;
    c->device_descriptor = nullptr;
    c->configuration = nullptr;
    for (u8 index = 0; index < C541_PIPES; ++index) {
        c->pipe_handle[index] = nullptr;
        c->pipe[index].reset_request = 0;
    }
    unlock(c, irql);
    if (info != nullptr) {
        ExFreePoolWithTag(info, kTag);
    }
    if (descriptor != nullptr) {
        ExFreePoolWithTag(descriptor, kTag);
    }
}

/* One byte request whose answer is not used. */
void read_back(C541_Context* c, USHORT function, USHORT interface) {
    PURB urb = allocate_urb(sizeof(URB));
    if (urb == nullptr) {
        return;
    }
    UCHAR answer = 0xFF;
    urb->UrbHeader.Function = function;
    // The two functions use different request structures, and the header length has to match the
    // one in use.
    if (function == URB_FUNCTION_GET_CONFIGURATION) {
        urb->UrbHeader.Length = sizeof(_URB_CONTROL_GET_CONFIGURATION_REQUEST);
        urb->UrbControlGetConfigurationRequest.TransferBufferLength = 1;
        urb->UrbControlGetConfigurationRequest.TransferBuffer = &answer;
    } else {
        urb->UrbHeader.Length = sizeof(_URB_CONTROL_GET_INTERFACE_REQUEST);
        urb->UrbControlGetInterfaceRequest.TransferBufferLength = 1;
        urb->UrbControlGetInterfaceRequest.TransferBuffer = &answer;
        urb->UrbControlGetInterfaceRequest.Interface = interface;
    }
    C541_CallUSBD(c, urb, 1);
    free_urb(urb);
}

/* The adapter's B packets carry every line octet bit-mirrored, so that a
   transparent or V.110 byte passed through B_Data_Map is the line octet
   itself, as every board of the system carries it. HDLC runs on the line
   most significant bit first, and the framer works least significant bit
   first: its bytes are the packet's bytes as they are, so an HDLC
   channel's bytes skip the map both ways. */
bool hdlc_packet_order(const chan_block* block) {
    return block != nullptr && block->b_mode == B_MODE_HDLC;
}

// The eight bytes that a run of HDLC flags can show at any bit offset: 7E, FC, F9, F3, E7, CF, 9F
// and 3F. Repeating one of them continues the flags without a break in the bit stream.
bool is_flag_rotation(u8 byte) {
    for (u8 shift = 0; shift < 8; ++shift) {
        const u8 rotated = static_cast<u8>((0x7E << shift) | (0x7E >> (8 - shift)));
        if (byte == rotated) {
            return true;
        }
    }
    return false;
}

/* The message at the queue's tail that a C541_BuildMSG call added, or
   none when it added nothing. */
C541_MSG* build_tail(C541_Context* c, u8 channel, u32 length) {
    KIRQL irql = lock_queues(c);
    // The new message is recognised by the changed tail. This holds as long as nobody else appends
    // to the same queue during the call, so each queue needs a single producer at a time.
    C541_MSG* before = c->queue[channel].tail;
    unlock_queues(c, irql);
    C541_BuildMSG(c, channel, length);
    irql = lock_queues(c);
    C541_MSG* after = c->queue[channel].tail;
    unlock_queues(c, irql);
    return after != before ? after : nullptr;
}

void mark_complete(C541_Context* c, C541_MSG* message, u32 stored) {
    // The data was written before this without the lock, which works because readers pass over a
    // message until it is marked complete. Length and state change together, so a reader that sees
    // it complete also sees its final length.
    KIRQL irql = lock_queues(c);
    message->write = message->data + stored;
    message->length = static_cast<u16>(stored);
    message->count = static_cast<u16>(stored);
    message->state = C541_MSG_COMPLETE;
    unlock_queues(c, irql);
}

/* Every frame the receiver holds: good ones into messages of their own,
   the others dropped. */
void take_hdlc_frames(C541_Context* c, u8 channel, HDLC_Channel* hdlc) {
    u16 length = 0;
    u8 status = 0;
    while (HDLC_Get_Rx_Info(hdlc, &length, &status)) {
        C541_MSG* message = nullptr;
        // The status must be exactly these two bits; any further bit marks the frame as unusable.
        // Empty frames and those longer than a queue entry are dropped as well.
        if (status == (HDLC_RX_RECEIVING | HDLC_RX_CLOSED) && length != 0 &&
            length <= C541_B_IN_ENTRY) {
            message = build_tail(c, channel, length);
        }
        if (message == nullptr) {
            u16 room = 0;
            // A frame that is not wanted, or found no message, is still taken from the receiver,
            // with no buffer and no room, before the next one is asked for.
            HDLC_Get_Rx_Frame(hdlc, nullptr, &room);
            continue;
        }
        u16 room = length;
        // room goes in as the space available, and its value after the call is used as the stored
        // length.
        HDLC_Get_Rx_Frame(hdlc, message->data, &room);
        message->status = status;
        mark_complete(c, message, room);
    }
}

/* Fills the receive slots under the layer-1 lock; the filled ones reach
   layer 1 through the deferred procedure call, as every received frame
   does. */
void transparent_in(C541_Context* c, chan_block* block, const u8* data, u32 count) {
    u8 flag = 0;
    KIRQL irql;
    KeAcquireSpinLock(&c->l1_lock, &irql);
    while (count != 0) {
        Check_Rx_Buffer(block, &flag);
        // Without a receive buffer the rest of the data is dropped; there is no place to keep it
        // for a later call.
        if (block->rx_pointer == nullptr) {
            break;
        }
        // A frame ends at the block size, or at the buffer's room when the block size is 0 or does
        // not fit.
        u32 size = block->block_size;
        if (size == 0 || size > Rx_Room(block)) {
            size = Rx_Room(block);
        }
        // Data may span several frames. With size 128 and 120 bytes stored, 20 new bytes are
        // split: 8 complete this frame, and the remaining 12 go to the next pass.
        const u32 room = size > block->rx_count ? size - block->rx_count : 0;
        const u32 take = count < room ? count : room;
        Rx_Store(block, data, static_cast<u16>(take));
        data += take;
        count -= take;
        if (block->rx_count >= size) {
            Rx_Frame_End(block, &flag);
        }
    }
    // The flag gathers what the whole loop produced, so layer 1 is asked to run once per call and
    // not once per frame.
    Request_Dpc(c->context, flag);
    KeReleaseSpinLock(&c->l1_lock, irql);
}

} // namespace

/* ---------------------------------------------------------------- tables */

namespace {
// Mirrors the bits of a byte: 0x01 becomes 0x80 and 0x13 becomes 0xC8. Applying it twice gives the
// byte back, which C541_CopyQueueDataToMsg uses to undo the mapping for HDLC.
constexpr u8 reverse(u8 value) {
    u8 result = 0;
    for (u8 bit = 0; bit < 8; ++bit) {
        if ((value & (1u << bit)) != 0) {
            result = static_cast<u8>(result | (0x80u >> bit));
        }
    }
    return result;
}

struct ReverseTable {
    u8 bytes[256];
    constexpr ReverseTable() : bytes{} {
        for (u32 i = 0; i < 256; ++i) {
            bytes[i] = reverse(static_cast<u8>(i));
        }
    }
};
// Computed at compile time, so B_Data_Map below is constant data and needs no initialisation when
// the driver loads.
constexpr ReverseTable kReverse{};
} // namespace

// Each C541_ROW gives 8 entries and each C541_ROWS 64, so the four starting points 0, 64, 128 and
// 192 cover all 256 bytes.
const u8 B_Data_Map[256] = {
#define C541_ROW(n)                                                                                \
    kReverse.bytes[n + 0], kReverse.bytes[n + 1], kReverse.bytes[n + 2], kReverse.bytes[n + 3],    \
        kReverse.bytes[n + 4], kReverse.bytes[n + 5], kReverse.bytes[n + 6], kReverse.bytes[n + 7]
#define C541_ROWS(n)                                                                               \
    C541_ROW(n), C541_ROW(n + 8), C541_ROW(n + 16), C541_ROW(n + 24), C541_ROW(n + 32),            \
        C541_ROW(n + 40), C541_ROW(n + 48), C541_ROW(n + 56)
    C541_ROWS(0), C541_ROWS(64), C541_ROWS(128), C541_ROWS(192)
#undef C541_ROWS
#undef C541_ROW
};

/* ---------------------------------------------------------------- wake-ups */

void C541_ReleaseSemaphore(C541_Context* pstC541, PKSEMAPHORE semaphore, LONG adjustment) {
    // On a card that is not started the wake-up is dropped. The pending state or request flag
    // remains and is served when the USB thread is next woken.
    if (started(pstC541)) {
        KeReleaseSemaphore(semaphore, kWakeBoost, adjustment, FALSE);
    }
}

void C541_SetEvent(C541_Context* pstC541, PKEVENT event) {
    if (started(pstC541)) {
        KeSetEvent(event, kWakeBoost, FALSE);
    }
}

void C541_ClearEvent(C541_Context* pstC541, PKEVENT event) {
    if (started(pstC541)) {
        KeClearEvent(event);
    }
}

/* ---------------------------------------------------------------- creation and removal */

NTSTATUS C541_Init(C541_Context* pstC541) {
    // Sets up every lock, event, timer and DPC before the USB thread is started at the end, since
    // the thread waits on these objects at once.
    C541_Context* c = pstC541;
    if (c->io_block == nullptr && c->context != nullptr) {
        c->io_block = c->context->card;
    }
    KeInitializeSpinLock(&c->pipe_lock);
    KeInitializeSemaphore(&c->data_semaphore, 0, kSemaphoreLimit);
    KeInitializeSemaphore(&c->start_semaphore, 0, kSemaphoreLimit);
    KeInitializeEvent(&c->reset_event, NotificationEvent, FALSE);
    // This event resets itself when a wait is satisfied. C541_Thread_Start uses up the first
    // signal, so C541_Thread_Stop can wait on the same event for the thread's end.
    KeInitializeEvent(&c->thread_event, SynchronizationEvent, FALSE);
    KeInitializeDpc(&c->resubmit_dpc, resubmit_dpc, c);
    for (u8 index = 0; index < C541_PIPES; ++index) {
        C541_Pipe* pipe = &c->pipe[index];
        pipe->owner = c;
        pipe->index = index;
        pipe->state = C541_PIPE_STOPPED;
        pipe->channels[0] = C541_NO_CHANNEL;
        pipe->channels[1] = C541_NO_CHANNEL;
        for (u8 s = 0; s < C541_SLOTS; ++s) {
            InitializeListHead(&pipe->sent[s]);
            KeInitializeSpinLock(&pipe->sent_lock[s]);
        }
        // Idle from the start, so that stopping a pipe that has never run does not block.
        KeInitializeEvent(&pipe->idle, NotificationEvent, TRUE);
        KeInitializeTimer(&pipe->watchdog);
        KeInitializeDpc(&pipe->watchdog_dpc, kPipes[index].watchdog, pipe);
    }
    for (u8 channel = 0; channel < C541_STREAM_CHANNELS; ++channel) {
        C541_Stream* stream = &c->stream[channel];
        stream->pipe = kChannelPipe[channel];
        stream->state = C541_CHANNEL_STOPPED;
        stream->block =
            c->context != nullptr ? &c->context->chan_block[kChannelBlock[channel]] : nullptr;
        C541_Pipe* pipe = &c->pipe[stream->pipe];
        // The first channel of a pipe takes entry 0 and the second entry 1. The B pipes get B1 and
        // B2, while a D pipe keeps C541_NO_CHANNEL in its second entry.
        pipe->channels[pipe->channels[0] == C541_NO_CHANNEL ? 0 : 1] = channel;
    }
    HDLC_Init();
    const char* names[2] = {"B1", "B2"};
    for (u8 b = 0; b < 2; ++b) {
        // One HDLC instance serves both directions of a B channel. If a later step fails, the
        // instances already opened stay in their streams, where C541_RemoveDevice finds them.
        HDLC_Channel* hdlc = nullptr;
        if (HDLC_Open(&hdlc, nullptr) != HDLC_OK || hdlc == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        hdlc->owner = c->context;
        std::memcpy(hdlc->name, names[b], 3);
        c->stream[b == 0 ? C541_CH_B1_IN : C541_CH_B2_IN].hdlc = hdlc;
        c->stream[b == 0 ? C541_CH_B1_OUT : C541_CH_B2_OUT].hdlc = hdlc;
    }
    NTSTATUS status = C541_InitQueues(c);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return C541_Thread_Start(c);
}

NTSTATUS C541_StartDevice(C541_Context* pstC541) {
    C541_Context* c = pstC541;
    NTSTATUS status;
    u32 received;
    auto* descriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(USB_ReadDescriptor(
        lower_device(c), USB_DEVICE_DESCRIPTOR_TYPE, sizeof(USB_DEVICE_DESCRIPTOR), kTag,
        kCallTimeoutMs, &status, &received));
    if (descriptor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A descriptor block may come back together with a failure status, so it has to be freed on
    // this path too.
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(descriptor, kTag);
        return status;
    }
    KIRQL irql = lock(c);
    // The pointers are exchanged under the lock and the old descriptor is freed afterwards, so a
    // repeated start does not leak it.
    PUSB_DEVICE_DESCRIPTOR old = c->device_descriptor;
    c->device_descriptor = descriptor;
    unlock(c, irql);
    if (old != nullptr) {
        ExFreePoolWithTag(old, kTag);
    }
    return C541_ConfigureDevice(c);
}

NTSTATUS C541_ConfigureDevice(C541_Context* pstC541) {
    // The first read uses a fixed size. If the descriptor reports more, say 300 bytes, it is read
    // a second time with exactly 300; a shorter one is used straight away.
    u32 size = kConfigFirstRead;
    for (int round = 0; round < 2; ++round) {
        NTSTATUS status;
        u32 received;
        auto* configuration = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
            USB_ReadDescriptor(lower_device(pstC541), USB_CONFIGURATION_DESCRIPTOR_TYPE, size, kTag,
                               kCallTimeoutMs, &status, &received));
        if (configuration == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        const u32 total = configuration->wTotalLength;
        if (NT_SUCCESS(status) && total > size && round == 0 && total <= kConfigMax) {
            ExFreePoolWithTag(configuration, kTag);
            size = total;
            continue;
        }
        if (NT_SUCCESS(status)) {
            /* The descriptor is walked only within the bytes received. */
            status =
                C541_SelectInterfaces(pstC541, configuration, received < size ? received : size);
        }
        ExFreePoolWithTag(configuration, kTag);
        return status;
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS C541_SelectInterfaces(C541_Context* pstC541, PUSB_CONFIGURATION_DESCRIPTOR configuration,
                               u32 length) {
    C541_Context* c = pstC541;
    // The whole descriptor must be present before the parser walks it, as the parser goes by
    // wTotalLength.
    if (length < sizeof(USB_CONFIGURATION_DESCRIPTOR) || configuration->wTotalLength > length) {
        refuse_device(c);
        return STATUS_NOT_SUPPORTED;
    }
    // The second entry stays zero and ends the list for USBD_CreateConfigurationRequestEx.
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    // The -1 arguments match any value, so this picks the first interface in the configuration,
    // whatever its number or class.
    list[0].InterfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, -1, -1, -1);
    if (list[0].InterfaceDescriptor == nullptr) {
        refuse_device(c);
        return STATUS_NOT_SUPPORTED;
    }
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Points into the request itself, so whatever is needed later has to be copied before the
    // request is freed.
    PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
    // The transfer limit has to be set before the configuration is selected, because the bus
    // driver reads it when it opens the pipes.
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
        info->Pipes[p].MaximumTransferSize = C541_MAX_TRANSFER;
    }
    NTSTATUS status = C541_CallUSBD(c, urb, 1);
    USBD_PIPE_HANDLE handles[C541_PIPES] = {};
    // The device has accepted the configuration by now, so an unsuitable pipe layout is undone by
    // unconfiguring it again.
    if (NT_SUCCESS(status) && !assign_pipes(info, handles)) {
        refuse_device(c);
        unconfigure(c);
        status = STATUS_NOT_SUPPORTED;
    }
    PUSBD_INTERFACE_INFORMATION copy = nullptr;
    if (NT_SUCCESS(status)) {
        copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, info->Length, kTag));
        if (copy == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            std::memcpy(copy, info, info->Length);
        }
    }
    if (NT_SUCCESS(status)) {
        // Interface, configuration and the four handles appear together under the lock, so a
        // submission sees either none of them or the complete set.
        KIRQL irql = lock(c);
        PUSBD_INTERFACE_INFORMATION old = c->interface_info;
        c->interface_info = copy;
        c->configuration = urb->UrbSelectConfiguration.ConfigurationHandle;
        for (u8 index = 0; index < C541_PIPES; ++index) {
            c->pipe_handle[index] = handles[index];
        }
        unlock(c, irql);
        if (old != nullptr) {
            ExFreePoolWithTag(old, kTag);
        }
    }
    const UCHAR number = info->InterfaceNumber;
    // The USB library allocated this request, not this code with its own tag, hence the plain
    // ExFreePool.
    ExFreePool(urb);
    if (NT_SUCCESS(status)) {
        read_back(c, URB_FUNCTION_GET_CONFIGURATION, 0);
        read_back(c, URB_FUNCTION_GET_INTERFACE, number);
    }
    return status;
}

NTSTATUS C541_StopDevice(C541_Context* pstC541) {
    // The local configuration is forgotten whatever the device answers, since it may already be
    // gone. Of the failures, lack of memory for the request is the one reported.
    const NTSTATUS status = unconfigure(pstC541);
    forget_configuration(pstC541);
    return status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_SUCCESS;
}

void C541_Cleanup(C541_Context* pstC541) {
    C541_Context* c = pstC541;
    /* No more submissions, starts or restarts. */
    KIRQL irql = lock(c);
    // Streams and pipes change under one hold of the lock. From here submit_transfer refuses,
    // completions end their slots, and the thread's second state check keeps a start under way
    // from going through.
    for (C541_Stream& stream : c->stream) {
        stream.state = C541_CHANNEL_STOPPED;
    }
    for (C541_Pipe& pipe : c->pipe) {
        pipe.state = C541_PIPE_STOPPED;
        pipe.restart = 0;
        pipe.reset_request = 0;
    }
    unlock(c, irql);
    /* Every transfer ended. */
    for (C541_Pipe& pipe : c->pipe) {
        cancel_transfers(c, &pipe);
        wait_idle(&pipe);
    }
    C541_Thread_Stop(c);
    for (C541_Pipe& pipe : c->pipe) {
        // Done after the thread has ended, since the thread can arm these timers. A watchdog DPC
        // that is queued but has not begun is removed as well.
        KeCancelTimer(&pipe.watchdog);
        KeRemoveQueueDpc(&pipe.watchdog_dpc);
    }
}

// Expects C541_Cleanup to have run: free_slots skips a pipe that is not idle, and the queues and
// receivers must no longer be in use by the USB thread.
NTSTATUS C541_RemoveDevice(C541_Context* pstC541) {
    C541_Context* c = pstC541;
    forget_configuration(c);
    for (C541_Pipe& pipe : c->pipe) {
        free_slots(c, &pipe);
    }
    C541_FreeQueues(c);
    // In and out streams share an instance, so it is collected from the in side alone and closed
    // once. All stream pointers are cleared before that.
    HDLC_Channel* closed[2] = {c->stream[C541_CH_B1_IN].hdlc, c->stream[C541_CH_B2_IN].hdlc};
    for (C541_Stream& stream : c->stream) {
        stream.hdlc = nullptr;
    }
    for (HDLC_Channel* hdlc : closed) {
        if (hdlc != nullptr) {
            HDLC_Close(hdlc);
        }
    }
    return STATUS_SUCCESS;
}

/* ---------------------------------------------------------------- channels and pipes */

NTSTATUS C541_Start_Channel(C541_Context* pstC541, u8 channel) {
    C541_Context* c = pstC541;
    // A channel number out of range is ignored and reported as success, as is a channel that
    // already runs.
    if (channel >= C541_STREAM_CHANNELS) {
        return STATUS_SUCCESS;
    }
    C541_Stream* stream = &c->stream[channel];
    C541_Pipe* pipe = &c->pipe[stream->pipe];
    bool reset = false;
    KIRQL irql = lock(c);
    if (stream->state == C541_CHANNEL_RUNNING) {
        unlock(c, irql);
        return STATUS_SUCCESS;
    }
    const bool hdlc =
        stream->block != nullptr && stream->block->b_mode == B_MODE_HDLC && stream->hdlc != nullptr;
    if (channel == C541_CH_B1_IN || channel == C541_CH_B2_IN) {
        /* The USB thread owns the receiver and the queue. */
        const LONG bits = channel == C541_CH_B1_IN ? C541_B1_IN_CLEAR | C541_B1_IN_RESET
                                                   : C541_B2_IN_CLEAR | C541_B2_IN_RESET;
        // Without HDLC the mask removes the receiver resets and leaves the request to clear the
        // queue. The USB thread carries them out before it sorts the next raw message.
        c->b_in_requests |= hdlc ? bits : bits & ~(C541_B1_IN_RESET | C541_B2_IN_RESET);
    } else if (hdlc) {
        // The transmitter can be reset right here, because out transfers are built under the same
        // pipe_lock.
        HDLC_Tx_Reset(stream->hdlc);
    }
    stream->state = C541_CHANNEL_RUNNING;
    // The first channel on a stopped pipe sets it going; a second B channel just joins the running
    // transfers.
    if (pipe->state == C541_PIPE_STOPPED) {
        if (c->interface_info != nullptr) {
            pipe->reset_request = 1;
            reset = true;
        }
        pipe->error_count = 0;
        pipe->state = C541_PIPE_START_PENDING;
        // When the timer expires, the watchdog wakes the thread for the start. If the reset event
        // wakes it earlier, that same round resets the pipe and then starts it.
        arm(pipe, kStartDelayMs);
    }
    unlock(c, irql);
    if (reset) {
        C541_SetEvent(c, &c->reset_event);
    }
    return STATUS_SUCCESS;
}

NTSTATUS C541_Stop_Channel(C541_Context* pstC541, u8 channel, u8 reset_pipe) {
    C541_Context* c = pstC541;
    if (channel >= C541_STREAM_CHANNELS) {
        return STATUS_SUCCESS;
    }
    C541_Stream* stream = &c->stream[channel];
    C541_Pipe* pipe = &c->pipe[stream->pipe];
    const bool b_in = channel == C541_CH_B1_IN || channel == C541_CH_B2_IN;
    bool wake = false;
    bool reset = false;
    KIRQL irql = lock(c);
    if (stream->state != C541_CHANNEL_STOPPED) {
        stream->state = C541_CHANNEL_STOPPED;
        if (b_in) {
            // The thread may be reading this queue at the moment, so clearing it is left to the
            // thread, which is woken below.
            c->b_in_requests |= channel == C541_CH_B1_IN ? C541_B1_IN_CLEAR : C541_B2_IN_CLEAR;
            wake = true;
        } else {
            /* The completions copy from these queues under the same lock. */
            C541_Clear_Channel(c, channel);
        }
    }
    // B1 and B2 share a pipe. Stopping one of them leaves the transfers running as long as the
    // other is still running.
    bool other_runs = false;
    for (u8 other : pipe->channels) {
        if (other != C541_NO_CHANNEL && c->stream[other].state == C541_CHANNEL_RUNNING) {
            other_runs = true;
        }
    }
    const bool stop_pipe = !other_runs && pipe->state != C541_PIPE_STOPPED;
    if (stop_pipe) {
        pipe->state = C541_PIPE_STOPPED;
        pipe->restart = 0;
        KeCancelTimer(&pipe->watchdog);
        if (reset_pipe != 0 && c->interface_info != nullptr) {
            pipe->reset_request = 1;
            reset = true;
        }
    }
    unlock(c, irql);
    if (wake) {
        C541_ReleaseSemaphore(c, &c->data_semaphore, 1);
    }
    // Cancelling and waiting happen without the lock, as the completions need it. After the wait
    // no transfer of this pipe is in flight. The caller must be below dispatch level.
    if (stop_pipe) {
        cancel_transfers(c, pipe);
        if (reset) {
            C541_SetEvent(c, &c->reset_event);
        }
        wait_idle(pipe);
    }
    return STATUS_SUCCESS;
}

void C541_PowerStop(C541_Context* pstC541) {
    // The streams keep their running state, and the active pipes become start pending instead of
    // stopped. That is how C541_PowerUp knows which ones to bring back.
    C541_Context* c = pstC541;
    bool stopping[C541_PIPES] = {};
    KIRQL irql = lock(c);
    c->powered_down = 1;
    for (C541_Pipe& pipe : c->pipe) {
        if (pipe.state == C541_PIPE_STOPPED) {
            continue;
        }
        stopping[pipe.index] = true;
        KeCancelTimer(&pipe.watchdog);
        pipe.restart = 0;
        pipe.state = C541_PIPE_START_PENDING;
        if (c->interface_info != nullptr) {
            pipe.reset_request = 1;
        }
    }
    unlock(c, irql);
    // Every pipe is cancelled before the first wait, so the transfers run out side by side and not
    // one pipe after another.
    for (C541_Pipe& pipe : c->pipe) {
        if (stopping[pipe.index]) {
            cancel_transfers(c, &pipe);
        }
    }
    C541_SetEvent(c, &c->reset_event);
    for (C541_Pipe& pipe : c->pipe) {
        if (stopping[pipe.index]) {
            wait_idle(&pipe);
            /* A watchdog that fired meanwhile starts nothing: the thread
               holds the pipe until power is back. */
            KeCancelTimer(&pipe.watchdog);
        }
    }
}

void C541_PowerUp(C541_Context* pstC541) {
    C541_Context* c = pstC541;
    KIRQL irql = lock(c);
    c->powered_down = 0;
    // The LED request waits for the bus, so it is just noted here and sent by the USB thread.
    c->power_led = 1;
    for (C541_Pipe& pipe : c->pipe) {
        // Pipes that were stopped before the power-down stay stopped; the others start afresh with
        // a reset and a cleared error count.
        if (pipe.state == C541_PIPE_STOPPED) {
            continue;
        }
        if (c->interface_info != nullptr) {
            pipe.reset_request = 1;
        }
        pipe.error_count = 0;
        pipe.state = C541_PIPE_START_PENDING;
        arm(&pipe, kStartDelayMs);
    }
    unlock(c, irql);
    C541_SetEvent(c, &c->reset_event);
}

// Merely notes the reset and wakes the USB thread, so success does not mean that the pipe has been
// reset yet. C541_CallResetPipe does the actual work.
NTSTATUS C541_ResetPipe(C541_Context* pstC541, u8 pipe) {
    if (pipe >= C541_PIPES) {
        return STATUS_SUCCESS;
    }
    KIRQL irql = lock(pstC541);
    const bool configured = pstC541->interface_info != nullptr;
    if (configured) {
        pstC541->pipe[pipe].reset_request = 1;
    }
    unlock(pstC541, irql);
    if (configured) {
        C541_SetEvent(pstC541, &pstC541->reset_event);
    }
    return STATUS_SUCCESS;
}

void C541_RestartPipe(C541_Context* pstC541, u8 pipe) {
    if (pipe >= C541_PIPES) {
        return;
    }
    C541_Pipe* record = &pstC541->pipe[pipe];
    KIRQL irql = lock(pstC541);
    // A pipe that was stopped or is already start pending is not marked. The watchdog calls this
    // at dispatch level, so nothing here may wait; settle_idle completes the restart.
    if (record->state == C541_PIPE_FAILED) {
        record->restart = 1;
    }
    unlock(pstC541, irql);
    /* The last transfer to end (or this call, when none is in flight)
       makes the pipe start pending. */
    cancel_transfers(pstC541, record);
}

NTSTATUS C541_CallResetPipe(C541_Context* pstC541, u8 pipe) {
    if (pipe >= C541_PIPES) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql = lock(pstC541);
    const USBD_PIPE_HANDLE handle = pstC541->pipe_handle[pipe];
    const bool stopped = pstC541->pipe[pipe].state == C541_PIPE_STOPPED;
    unlock(pstC541, irql);
    if (handle == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A reset of a stopped pipe first tells the adapter to stop the stream, 6 for a B pipe and 1
    // for a D pipe. The result is not used, and the reset follows in any case.
    if (stopped) {
        C541_DoVendorOut(pstC541, C541_VENDOR_STOP, kPipes[pipe].vendor_value, 0);
    }
    PURB urb = allocate_urb(sizeof(_URB_PIPE_REQUEST));
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildPipeRequest(urb, URB_FUNCTION_RESET_PIPE, handle);
    const NTSTATUS status = C541_CallUSBD(pstC541, urb, 1);
    free_urb(urb);
    return status;
}

// The pipe argument selects the pipe, not the function's name; all four of these variants do the
// same.
NTSTATUS C541_AllocateDriverIsoIrpBin(C541_Context* pstC541, u8 pipe) {
    return submit_transfer(pstC541, pipe);
}

NTSTATUS C541_AllocateDriverIsoIrpBout(C541_Context* pstC541, u8 pipe) {
    return submit_transfer(pstC541, pipe);
}

NTSTATUS C541_AllocateDriverIsoIrpDin(C541_Context* pstC541, u8 pipe) {
    return submit_transfer(pstC541, pipe);
}

NTSTATUS C541_AllocateDriverIsoIrpDout(C541_Context* pstC541, u8 pipe) {
    return submit_transfer(pstC541, pipe);
}

NTSTATUS C541_ISO_complete_Bin(PDEVICE_OBJECT, PIRP irp, PVOID pipe) {
    return iso_complete(irp, pipe);
}

NTSTATUS C541_ISO_complete_Bout(PDEVICE_OBJECT, PIRP irp, PVOID pipe) {
    return iso_complete(irp, pipe);
}

NTSTATUS C541_ISO_complete_Din(PDEVICE_OBJECT, PIRP irp, PVOID pipe) {
    return iso_complete(irp, pipe);
}

NTSTATUS C541_ISO_complete_Dout(PDEVICE_OBJECT, PIRP irp, PVOID pipe) {
    return iso_complete(irp, pipe);
}

void C541_StartIsoBinDpc(PKDPC, PVOID pipe, PVOID, PVOID) {
    watchdog(pipe);
}

void C541_StartIsoBoutDpc(PKDPC, PVOID pipe, PVOID, PVOID) {
    watchdog(pipe);
}

void C541_StartIsoDinDpc(PKDPC, PVOID pipe, PVOID, PVOID) {
    watchdog(pipe);
}

void C541_StartIsoDoutDpc(PKDPC, PVOID pipe, PVOID, PVOID) {
    watchdog(pipe);
}

/* ---------------------------------------------------------------- requests */

NTSTATUS C541_LedControl(C541_Context* pstC541, u8 led, u16 code) {
    static const char* const kLeds[] = {"D_CHANNEL", "B1_CHANNEL", "B2_CHANNEL"};
    char led_text[16];
    char code_text[16];
    if (led < 3) {
        std::snprintf(led_text, sizeof led_text, "%s", kLeds[led]);
    } else {
        std::snprintf(led_text, sizeof led_text, "Channel %d", led);
    }
    switch (code) {
    case C541_LED_ON:
        std::snprintf(code_text, sizeof code_text, "ON");
        break;
    case C541_LED_OFF:
        std::snprintf(code_text, sizeof code_text, "OFF");
        break;
    case C541_LED_FLASH:
        std::snprintf(code_text, sizeof code_text, "FLASH");
        break;
    default:
        std::snprintf(code_text, sizeof code_text, "%d", code);
        break;
    }
    char text[64];
    std::snprintf(text, sizeof text, "TURN %s LED %s", led_text, code_text);
    log_text(pstC541, text);
    // The index word carries the high byte of the code and the LED number in the low byte: code
    // 0x0200 for LED 1 would give 0x0201. The low byte of the code is dropped.
    return C541_DoVendorOut(pstC541, C541_VENDOR_LED, 1, static_cast<u16>((code & 0xFF00) | led));
}

NTSTATUS C541_Loopback(C541_Context* pstC541, u8 on) {
    return C541_DoVendorOut(pstC541, C541_VENDOR_LOOPBACK, on != 0 ? 0x0F : 0x0A, 0x30);
}

// Sends a request without a data stage, so all it says lies in value and index. It waits for the
// bus and must not be called with a spin lock held.
NTSTATUS C541_DoVendorOut(C541_Context* pstC541, u8 request, u16 value, u16 index) {
    PURB urb = allocate_urb(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    if (urb == nullptr) {
        return STATUS_NO_MEMORY;
    }
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_TRANSFER_DIRECTION_OUT,
                          0, request, value, index, nullptr, nullptr, 0, nullptr);
    const NTSTATUS status = C541_CallUSBD(pstC541, urb, 1);
    free_urb(urb);
    return status;
}

// A zero wait does not mean returning at once: it passes USB_WAIT_FOREVER, while any other value
// limits the call to kCallTimeoutMs.
NTSTATUS C541_CallUSBD(C541_Context* pstC541, PURB urb, u8 wait) {
    return USB_CallUSBD(lower_device(pstC541), urb, wait != 0 ? kCallTimeoutMs : USB_WAIT_FOREVER);
}

/* ---------------------------------------------------------------- the USB thread */

void C541_Thread_Main(PVOID argument) {
    auto* c = static_cast<C541_Context*>(argument);
    KeSetPriorityThread(KeGetCurrentThread(), kThreadPriority);
    // Scratch space for separating the B channels. It belongs to this thread, which allocates it
    // and frees it, so using it needs no lock.
    c->work_buffer =
        static_cast<u8*>(ExAllocatePoolWithTag(NonPagedPool, C541_WORK_BUFFER_SIZE, kTag));
    if (c->work_buffer == nullptr) {
        c->thread_status = STATUS_INSUFFICIENT_RESOURCES;
        c->thread_run = 0;
        // C541_Thread_Start waits for this signal on failure as well and then returns
        // thread_status. With thread_run back at 0, a later C541_Thread_Stop does not wait for a
        // thread that has gone.
        KeSetEvent(&c->thread_event, IO_NO_INCREMENT, FALSE);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    c->thread_status = STATUS_SUCCESS;
    KeSetEvent(&c->thread_event, IO_NO_INCREMENT, FALSE);
    PVOID objects[3] = {&c->data_semaphore, &c->reset_event, &c->start_semaphore};
    KWAIT_BLOCK blocks[3];
    while (c->thread_run == 1) {
        // It does not matter which object ended the wait. Every round looks at all kinds of work,
        // and each step checks its own flags or states, so an extra wake-up finds nothing to do.
        KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                 blocks);
        if (c->thread_run != 1) {
            break;
        }
        serve_b_in_requests(c);
        sort_raw_data(c);
        // Resets have to come before starts: a pipe marked for both would otherwise have its new
        // transfers hit by the reset.
        serve_resets(c);
        serve_starts(c);
    }
    // Late channel requests are served and the queues this thread reads are emptied before it
    // ends, as nobody reads them afterwards.
    serve_b_in_requests(c);
    C541_Clear_Channel(c, C541_CH_RAW);
    C541_Clear_Channel(c, C541_CH_B1_IN);
    C541_Clear_Channel(c, C541_CH_B2_IN);
    ExFreePoolWithTag(c->work_buffer, kTag);
    c->work_buffer = nullptr;
    // The last use of the context by this thread; once C541_Thread_Stop sees it, the context may
    // be torn down.
    KeSetEvent(&c->thread_event, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS C541_Thread_Start(C541_Context* pstC541) {
    if (pstC541->thread_run != 0) {
        return STATUS_SUCCESS;
    }
    // Set before the thread exists, because its loop ends as soon as it finds another value.
    pstC541->thread_run = 1;
    pstC541->thread_status = STATUS_UNSUCCESSFUL;
    HANDLE thread = nullptr;
    const NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr,
                                                 nullptr, C541_Thread_Main, pstC541);
    if (!NT_SUCCESS(status)) {
        pstC541->thread_run = 0;
        return status;
    }
    pstC541->thread = thread;
    // The thread runs on without its handle. Its end is awaited through thread_event, so the value
    // kept in the context must not be used as a handle.
    ZwClose(thread);
    KeWaitForSingleObject(&pstC541->thread_event, Executive, KernelMode, FALSE, nullptr);
    return pstC541->thread_status;
}

void C541_Thread_Stop(C541_Context* pstC541) {
    if (pstC541->thread_run == 0) {
        return;
    }
    pstC541->thread_run = 0;
    // Released directly and not through C541_ReleaseSemaphore, which does nothing on a card that
    // is not started; the thread has to wake in that case too. thread_run is cleared first so that
    // the woken thread sees it.
    KeReleaseSemaphore(&pstC541->data_semaphore, kStopBoost, 2, FALSE);
    KeWaitForSingleObject(&pstC541->thread_event, Executive, KernelMode, FALSE, nullptr);
    pstC541->thread = nullptr;
}

/* ---------------------------------------------------------------- B-channel streams */

void C541_FeedbackSyncInfo(C541_Context* pstC541, const u8* buffer, u32 packets,
                           const USBD_ISO_PACKET_DESCRIPTOR* descriptors) {
    // While B out does not run, nobody takes sizes from the ring, and stale corrections would be
    // applied at the next start.
    if (pstC541->pipe[C541_PIPE_B_OUT].state != C541_PIPE_RUNNING) {
        return;
    }
    for (u32 i = 0; i < packets && i < C541_PACKETS; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& packet = descriptors[i];
        if (!USBD_SUCCESS(packet.Status) || packet.Length == 0 || packet.Offset >= C541_D_BUFFER) {
            continue;
        }
        // The first byte of a D-in packet names the size of a B-out packet. The usual 16 is not
        // stored, since an empty ring means 16 anyway, and a full ring drops further values.
        const u8 size = buffer[packet.Offset];
        if (size == kFrameSizeDefault || pstC541->sync_count >= C541_SYNC_RING) {
            continue;
        }
        pstC541->sync_ring[pstC541->sync_write] = size;
        pstC541->sync_write = static_cast<u8>((pstC541->sync_write + 1) % C541_SYNC_RING);
        ++pstC541->sync_count;
    }
}

u32 C541_GetIsoFrameSize(C541_Context* pstC541) {
    if (pstC541->sync_count == 0) {
        return kFrameSizeDefault;
    }
    // Each stored correction applies to one B-out packet. Values other than 14 and 18 fall back to
    // 16, which also keeps a packet from outgrowing its share of the buffer.
    const u32 size = pstC541->sync_ring[pstC541->sync_read % C541_SYNC_RING];
    pstC541->sync_read = static_cast<u8>((pstC541->sync_read + 1) % C541_SYNC_RING);
    --pstC541->sync_count;
    return size == 14 || size == 18 ? size : kFrameSizeDefault;
}

void C541_CopyUsbDataToQueue(C541_Context* pstC541, const u8* buffer, u32 packets,
                             const USBD_ISO_PACKET_DESCRIPTOR* descriptors) {
    // The first pass adds up the good packets to size the message, the second copies them. Lengths
    // 16, bad and 18 make 34 bytes, with the third packet still read from 2 * 18 = 36 in the
    // transfer buffer.
    u32 total = 0;
    for (u32 i = 0; i < packets && i < C541_PACKETS; ++i) {
        if (USBD_SUCCESS(descriptors[i].Status)) {
            total +=
                descriptors[i].Length < C541_B_IN_PACKET ? descriptors[i].Length : C541_B_IN_PACKET;
        }
    }
    if (total == 0) {
        return;
    }
    C541_MSG* message = build_tail(pstC541, C541_CH_RAW, total);
    // When no message was added, the data of this transfer is dropped.
    if (message == nullptr) {
        return;
    }
    u32 stored = 0;
    for (u32 i = 0; i < packets && i < C541_PACKETS; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& packet = descriptors[i];
        if (!USBD_SUCCESS(packet.Status)) {
            continue;
        }
        /* Each packet has its own 18 bytes of the buffer. */
        u32 length = packet.Length < C541_B_IN_PACKET ? packet.Length : C541_B_IN_PACKET;
        if (stored + length > total) {
            length = total - stored;
        }
        const u8* from = buffer + i * C541_B_IN_PACKET;
        for (u32 k = 0; k < length; ++k) {
            message->data[stored++] = B_Data_Map[from[k]];
        }
    }
    mark_complete(pstC541, message, stored);
}

void C541_CopyQueueDataToMsg(C541_Context* pstC541, u8 channel, const C541_MSG* raw) {
    C541_Stream* stream = &pstC541->stream[channel];
    chan_block* block = stream->block;
    u8* work = pstC541->work_buffer;
    if (block == nullptr || work == nullptr || raw->data == nullptr) {
        return;
    }
    const u32 stored = raw->length < C541_RAW_ENTRY ? u32{raw->length} : u32{C541_RAW_ENTRY};
    /* The raw bytes went through B_Data_Map; an HDLC channel's go back
       to the packet's bit order (hdlc_packet_order). */
    const bool hdlc = hdlc_packet_order(block);
    u32 count = 0;
    // B1 has the even bytes and B2 the odd ones. Of 16 raw bytes, B1 gets 0, 2, up to 14, which
    // makes 8. This relies on every raw message beginning with a B1 byte.
    for (u32 i = channel == C541_CH_B1_IN ? 0 : 1; i < stored && count < C541_WORK_BUFFER_SIZE;
         i += 2) {
        work[count++] = hdlc ? B_Data_Map[raw->data[i]] : raw->data[i];
    }
    switch (block->b_mode) {
    case B_MODE_HDLC:
        if (stream->hdlc != nullptr) {
            u16 taken = static_cast<u16>(count);
            HDLC_Put_Rx_Bytes(stream->hdlc, work, &taken);
            take_hdlc_frames(pstC541, channel, stream->hdlc);
        }
        break;
    case B_MODE_V110:
        C541_v110ReceiveEntry(pstC541->context, &block->v110, work, count);
        break;
    default:
        transparent_in(pstC541, block, work, count);
        break;
    }
}

void C541_CopyMsgDataToUsb(C541_Context* pstC541, u8 channel, u32 count, u8 position, u8* buffer,
                           PLIST_ENTRY sent, PKSPIN_LOCK sent_lock) {
    C541_Stream* stream = &pstC541->stream[channel];
    chan_block* block = stream->block;
    const bool running = stream->state == C541_CHANNEL_RUNNING;
    u32 done = 0;
    // V.110 data is produced on the spot for as many bytes as are needed, so it bypasses the
    // message queue.
    if (running && block != nullptr && block->b_mode == B_MODE_V110) {
        const u32 n = count < sizeof stream->v110_tx ? count : sizeof stream->v110_tx;
        C541_v110TransmitEntry(pstC541->context, &block->v110, stream->v110_tx, n);
        for (; done < n; ++done) {
            buffer[position + 2 * done] = B_Data_Map[stream->v110_tx[done]];
        }
        if (n != 0) {
            stream->last_sent = buffer[position + 2 * (n - 1)];
        }
    } else if (running) {
        // One packet may draw on several messages. For 8 bytes with 3 left in the first message, 5
        // come from the next, which stays at the head with its read position moved on.
        while (done < count) {
            KIRQL irql = lock_queues(pstC541);
            C541_MSG* message = pstC541->queue[channel].head;
            if (message == nullptr || message->state != C541_MSG_COMPLETE ||
                message->data == nullptr) {
                unlock_queues(pstC541, irql);
                break;
            }
            // A message not yet begun, or one whose position lies outside its data, is read from
            // the start.
            if (message->read == nullptr || message->read < message->data ||
                message->read > message->data + message->length) {
                message->read = message->data;
            }
            const u32 left = static_cast<u32>(message->data + message->length - message->read);
            const u32 take = left < count - done ? left : count - done;
            const u8* map = hdlc_packet_order(block) ? nullptr : B_Data_Map;
            for (u32 k = 0; k < take; ++k, ++done) {
                const u8 byte = *message->read++;
                buffer[position + 2 * done] = map != nullptr ? map[byte] : byte;
            }
            C541_Queue* queue = &pstC541->queue[channel];
            queue->byte_total = queue->byte_total > take ? queue->byte_total - take : 0;
            if (take != 0) {
                stream->last_sent = buffer[position + 2 * (done - 1)];
            }
            const bool used_up = message->read >= message->data + message->length;
            KS_buffer* carried = nullptr;
            if (used_up) {
                // The buffer is detached before the message is dequeued, because its owner gets it
                // back when the transfer has completed, through the slot's sent list and
                // hand_back_sent.
                carried = message->buffer;
                message->buffer = nullptr;
            }
            unlock_queues(pstC541, irql);
            if (!used_up) {
                break;
            }
            if (carried != nullptr) {
                carried->address.channel = kChannelBlock[channel];
                ExInterlockedInsertTailList(sent, &carried->queue_entry, sent_lock);
            }
            C541_DequeueMSG(pstC541, channel);
        }
    }
    // Bytes without data are filled with ones, for a channel that is not running as well as for
    // idle V.110 and transparent channels.
    u8 fill = 0xFF;
    if (running && block != nullptr && block->b_mode == B_MODE_HDLC) {
        // An HDLC channel fills with flags in the phase the last byte left off: after 0xFC it
        // repeats 0xFC, while after a byte such as 0x41 it begins with 0x7E. last_sent keeps the
        // phase from packet to packet.
        if (!is_flag_rotation(stream->last_sent)) {
            stream->last_sent = 0x7E;
        }
        fill = stream->last_sent;
    }
    for (; done < count; ++done) {
        buffer[position + 2 * done] = fill;
    }
}

} // namespace isdnorva
