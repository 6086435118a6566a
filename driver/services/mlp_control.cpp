/* The bundle's status and control: the 1 s cycle, the link table of the
   status block, the bundle log records and the multilink control's
   requests.

   The cycle runs on the multilink thread under the bundle's lock, asked
   for by the cycle timer's deferred call, from the client's acceptance of
   the master's B3 connection to its end. It averages the byte counters,
   writes the status record while a log reader has the log open and moves
   to the next counter slot. The link table is rebuilt only while a log
   reader has the log open, when the bundle-on record is written. */
#include "mlp.h"

#include "capi20.h"
#include "capi_path.h"
#include "orvalog.h"
#include "util.h"
#include "w32if.h"

#include "orva/isdnorva_ioctl.h"

#include <cstring>

namespace isdnorva {

namespace {

enum : u32 {
    AVERAGE_SECONDS = 60,
    DROP_SETTLE_DONE = 60,
    CONTROL_OFFSET_BUNDLE = 0,
    CONTROL_OFFSET_LINK = 4,
    CONTROL_OFFSET_OPERATION = 8,
    CONTROL_OFFSET_ADD_PERCENT = 12,
    CONTROL_OFFSET_DROP_PERCENT = 13,
    CONTROL_OFFSET_ADD_PERIOD = 14,
    CONTROL_OFFSET_DROP_PERIOD = 16,
    BOD_CHANGE_SIZE = 22,
    BOD_OFFSET_CONTROLLER = 8,
    BOD_OFFSET_FUNCTION = 12,
    BOD_OFFSET_ADD_PERCENT = 16,
    BOD_OFFSET_DROP_PERCENT = 17,
    BOD_OFFSET_ADD_PERIOD = 18,
    BOD_OFFSET_DROP_PERIOD = 20,
    PROFILE_OFFSET_SELECTOR = 16,
    // Stands in add_backoff for a dial in progress and is not a count. decide_add tests for it
    // ahead of the branch that decrements, so it isn't worn down cycle by cycle.
    BACKOFF_DIALLING = 0xFFFFFF,
};

/* The status words' markers beside the averages. */
enum : u32 {
    // The marker sits in the top four bits and the rest carries a count where there is one: a
    // countdown at 30 reads 0x2000001E. A plain average of 16-bit counters is at most 65535, so it
    // can't be taken for a marker.
    WORD_BACKOFF = 0x10000000,
    WORD_COUNTDOWN = 0x20000000,
    WORD_NOTHING = 0x30000000,
    WORD_BUSY = 0x40000000,
    WORD_DIALLING = 0x50000000,
};

/* The average of the last `seconds` slots, counting back from the current. */
u32 average(const u16* counters, u16 index, u32 seconds) {
    // Guards the division below.
    if (seconds == 0) {
        return 0;
    }
    u32 sum = 0;
    u32 at = index;
    // Walks backwards through the ring and wraps from slot 0 to the last one: with index 1 and 3
    // seconds it adds slots 1, 0 and MLP_COUNTER_SLOTS - 1. The sum is divided by the seconds
    // asked for, so a period longer than the ring would give too low an average.
    for (u32 i = 0; i < seconds && i < MLP_COUNTER_SLOTS; ++i) {
        sum += counters[at];
        at = at == 0 ? MLP_COUNTER_SLOTS - 1 : at - 1;
    }
    return sum / seconds;
}

orva::MlpLinkStatus* entry_of(MP* link) {
    orva::MlpStatus& table = link->bundle->status;
    // The search starts at 1 because entry 0 is treated as the master's. A link that the last
    // rebuild left out has no entry, and callers must expect null.
    for (u32 i = 1; i < orva::kMlpLinkEntries; ++i) {
        if (table.links[i].applid == link->applid) {
            return &table.links[i];
        }
    }
    return nullptr;
}

void write_status_record(DevMLP* bundle) {
    if (AllowMlpControl(bundle->capi)) {
        Log_MlpStsNotify(bundle->capi, bundle->client->applid, bundle->name, MLP_Mode(bundle));
    }
}

// A link without an entry is passed over silently, so link events may come before the table has
// been built.
void set_slave(MP* link, u8 status) {
    if (orva::MlpLinkStatus* entry = entry_of(link)) {
        entry->status = status;
    }
}

MP* find_slave(DevMLP* bundle, u16 applid) {
    // Starts behind the master, so a request that names a link by applid can't reach the master
    // through here.
    for (MP* link = bundle->master->next; link != nullptr; link = link->next) {
        if (link->applid == applid) {
            return link;
        }
    }
    return nullptr;
}

/* The first slave the cycle may dial: dial-capable, idle, not lent, with
   retries left and a controller. */
MP* slave_to_add(DevMLP* bundle) {
    // List order is dial order. CheckSlaveRetry relies on this when it moves a link to the end to
    // give the others their turn.
    for (MP* link = bundle->master->next; link != nullptr; link = link->next) {
        if (link->dial && link->state == MP_IDLE && !link->lent &&
            link->dial_retries < AUTO_DIAL_RETRIES && link->controller != 0) {
            return link;
        }
    }
    return nullptr;
}

u32 connected_links(const DevMLP* bundle) {
    // Clamped at 0, since the unsigned difference would otherwise wrap to a huge link count and
    // with it huge thresholds.
    return bundle->links > bundle->idle_dial_links ? bundle->links - bundle->idle_dial_links : 0;
}

void set_words(u32* receive, u32* send, u32 word) {
    *receive = word;
    *send = word;
}

/* While the master's peer refuses multilink the idle slaves that may dial
   are shown as such, and afterwards as idle again. */
void show_refused(DevMLP* bundle) {
    const BOOLEAN refused = MLP_MultilinkRefused(bundle);
    for (MP* link = bundle->master->next; link != nullptr; link = link->next) {
        orva::MlpLinkStatus* entry = entry_of(link);
        if (entry == nullptr || !link->dial || link->state != MP_IDLE) {
            continue;
        }
        // Swaps just these two statuses, so a link shown as lent or waiting for a retry keeps what
        // it shows.
        if (refused && entry->status == orva::MLP_LINK_IDLE) {
            entry->status = orva::MLP_LINK_NO_MULTILINK;
        } else if (!refused && entry->status == orva::MLP_LINK_NO_MULTILINK) {
            entry->status = orva::MLP_LINK_IDLE;
        }
    }
}

/* The add decision of the cycle. A dial that cannot even start counts as a
   failed automatic dial, so that the back-off runs out again. */
void decide_add(DevMLP* bundle) {
    orva::MlpStatus& status = bundle->status;
    // Every idle dial link is lent, or the peer refuses: nothing could be dialled. Returning here
    // also leaves the countdown and the back-off standing until that changes.
    if (bundle->idle_dial_links <= bundle->lent_links || MLP_MultilinkRefused(bundle)) {
        set_words(&status.add_status_receive, &status.add_status_send, WORD_NOTHING);
        return;
    }
    if (bundle->add_countdown != 0) {
        --bundle->add_countdown;
    }
    // Arming waits for both the countdown and the back-off. With an add period of 30, ResetCounter
    // sets the countdown to 30 and the 30th cycle after it arms and decides at once, by which time
    // the average no longer rests on traffic from before the reset.
    if (!bundle->add_armed && bundle->add_countdown == 0 && bundle->add_backoff == 0) {
        bundle->add_armed = 1;
    } else if (bundle->add_backoff == BACKOFF_DIALLING) {
        set_words(&status.add_status_receive, &status.add_status_send, WORD_DIALLING);
    } else if (bundle->add_backoff != 0) {
        --bundle->add_backoff;
        set_words(&status.add_status_receive, &status.add_status_send,
                  WORD_BACKOFF | (bundle->add_backoff & 0xFFFF));
        // The link that would be dialled next is the one shown as waiting. This is looked up again
        // in each cycle because the list order and the links' states can change during the
        // back-off.
        if (MP* link = slave_to_add(bundle)) {
            SendSlaveRetry(link);
        }
    } else {
        set_words(&status.add_status_receive, &status.add_status_send,
                  WORD_COUNTDOWN | (bundle->add_countdown & 0xFFFFFF));
    }
    if (!bundle->add_armed) {
        return;
    }
    // Once armed, the words carry the averages and replace whatever the chain above wrote into
    // them.
    status.add_status_receive =
        average(bundle->receive_counters, bundle->counter_index, status.add_period);
    status.add_status_send =
        average(bundle->send_counters, bundle->counter_index, status.add_period);
    // One busy direction is enough to add a link, since the decision ends here only when both
    // averages are below the threshold.
    if (status.add_status_receive < status.add_threshold &&
        status.add_status_send < status.add_threshold) {
        return;
    }
    MP* link = slave_to_add(bundle);
    if (link == nullptr) {
        return;
    }
    // The back-off marker, the try and the dialling status are set before MLP_Connect, so that
    // they are in place when it fails at once. The failure branch then shows the link idle and
    // disarms before it reports the failed dial.
    bundle->add_backoff = BACKOFF_DIALLING;
    ++link->dial_retries;
    SendSlaveConnect(link);
    if (!MLP_Connect(link)) {
        set_slave(link, orva::MLP_LINK_IDLE);
        ResetCounter(bundle);
        MLP_AutoDialFailed(link);
    }
}

/* The drop decision of the cycle: the last link of the send ring goes,
   never the master. */
void decide_drop(DevMLP* bundle) {
    orva::MlpStatus& status = bundle->status;
    // With fewer than two connected links a drop would leave the bundle without any.
    if (connected_links(bundle) < 2) {
        set_words(&status.drop_status_receive, &status.drop_status_send, WORD_NOTHING);
        return;
    }
    if (bundle->drop_countdown != 0) {
        --bundle->drop_countdown;
    }
    if (!bundle->drop_armed && bundle->drop_countdown == 0) {
        bundle->drop_armed = 1;
    }
    if (!bundle->drop_armed) {
        set_words(&status.drop_status_receive, &status.drop_status_send,
                  WORD_COUNTDOWN | (bundle->drop_countdown & 0xFFFFFF));
        return;
    }
    status.drop_status_receive =
        average(bundle->receive_counters, bundle->counter_index, status.drop_period);
    status.drop_status_send =
        average(bundle->send_counters, bundle->counter_index, status.drop_period);
    // The reverse of the add rule: one direction at or above the threshold keeps the link, so both
    // must be quiet for a drop.
    if (status.drop_status_receive >= status.drop_threshold ||
        status.drop_status_send >= status.drop_threshold) {
        return;
    }
    if (bundle->send_cursor == nullptr || bundle->master->ring_next == nullptr) {
        return;
    }
    // The cursor is put back on the master before the tail is looked up, so it doesn't stay on the
    // link that is about to leave the ring.
    bundle->send_cursor = bundle->master;
    MP* link = GetSendTail(bundle);
    if (link == nullptr || IsMaster(link)) {
        return;
    }
    bundle->drop_armed = 0;
    MLP_DropLink(link);
    /* Shown as being dropped until its call has ended. */
    SendSlaveDisconnect(link);
}

/* A link dropped by hand: only a running link, not on the dial side with
   automatic bandwidth, where the cycle decides. */
void drop_link(DevMLP* bundle, u16 link_applid) {
    if (MLP_Mode(bundle) == orva::MLP_MODE_DIAL_AUTOMATIC) {
        return;
    }
    MP* link = find_slave(bundle, link_applid);
    if (link != nullptr && link->state == MP_PPP) {
        MLP_DropLink(link);
    }
}

/* The client hears of new bandwidth settings. A full ring loses the
   indication; the settings hold all the same. */
void send_bod_change(DevMLP* bundle) {
    const orva::MlpStatus& status = bundle->status;
    u8 m[BOD_CHANGE_SIZE] = {};
    capi_put_header(m, BOD_CHANGE_SIZE, bundle->client->applid, CAPI_MANUFACTURER, CAPI_IND, 1,
                    bundle->master->controller);
    // The fields follow the 8-byte CAPI header: controller and function of 4 bytes each, two
    // percentages of 1 byte, two periods of 2 bytes, which gives the 22 bytes of the message.
    capi_put_u32(m + BOD_OFFSET_CONTROLLER, bundle->master->controller);
    capi_put_u32(m + BOD_OFFSET_FUNCTION, orva::MANU_ORVA_BOD_CHANGE);
    m[BOD_OFFSET_ADD_PERCENT] = status.add_percent;
    m[BOD_OFFSET_DROP_PERCENT] = status.drop_percent;
    capi_put_u16(m + BOD_OFFSET_ADD_PERIOD, status.add_period);
    capi_put_u16(m + BOD_OFFSET_DROP_PERIOD, status.drop_period);
    if (capi_deliver_msg(bundle->capi, bundle->client, m)) {
        if (Card* card = MLP_MasterCard(bundle)) {
            Log_Capi(card, m);
        }
    }
}

/* New bandwidth settings. The percentages and periods come from an
   application: outside 10..100 percent or 5..1200 seconds (the counters
   hold 1200 seconds; a period of 0 would divide by zero) nothing changes. */
NTSTATUS set_bod(DevMLP* bundle, const u8* block) {
    const u8 add_percent = block[CONTROL_OFFSET_ADD_PERCENT];
    const u8 drop_percent = block[CONTROL_OFFSET_DROP_PERCENT];
    const u16 add_period = capi_get_u16(block + CONTROL_OFFSET_ADD_PERIOD);
    const u16 drop_period = capi_get_u16(block + CONTROL_OFFSET_DROP_PERIOD);
    const auto percent_ok = [](u8 percent) {
        return percent >= BOD_PERCENT_MIN && percent <= BOD_PERCENT_MAX;
    };
    const auto period_ok = [](u16 period) {
        return period >= BOD_PERIOD_MIN && period <= BOD_PERIOD_MAX;
    };
    // All four values are checked before the first is stored, so a request with one bad value
    // doesn't leave a mixture of old and new settings.
    if (!percent_ok(add_percent) || !percent_ok(drop_percent) || !period_ok(add_period) ||
        !period_ok(drop_period)) {
        return STATUS_INVALID_PARAMETER;
    }
    orva::MlpStatus& status = bundle->status;
    status.add_percent = add_percent;
    status.drop_percent = drop_percent;
    status.add_period = add_period;
    status.drop_period = drop_period;
    // The order matters: the thresholds are derived from the new percentages, ResetCounter loads
    // the new periods into the countdowns, and the indication reads the settings back from the
    // status block.
    MLP_Thresholds(bundle);
    ResetCounter(bundle);
    send_bod_change(bundle);
    return STATUS_SUCCESS;
}

} // namespace

// Works out the limits that the cycle compares its averages with. With 80 percent and 8000 per
// link, a link's limit is 6400, and with two connected links the bundle's is 12800. The totals use
// the link count at the time of the call, so they must be worked out again when that count
// changes.
void MLP_Thresholds(DevMLP* bundle) {
    orva::MlpStatus& status = bundle->status;
    const u32 per_link = MLP_LinkBandwidth(bundle);
    // Multiplied before it is divided, so that the percentage isn't lost to integer division. The
    // result per link is cut to 16 bits and must stay below 65536.
    status.link_add_threshold = static_cast<u16>(status.add_percent * per_link / 100);
    status.link_drop_threshold = static_cast<u16>(status.drop_percent * per_link / 100);
    const u32 connected = connected_links(bundle);
    status.add_threshold = status.link_add_threshold * connected;
    status.drop_threshold = status.link_drop_threshold * connected;
}

// Restarts the wait before the next add and the next drop. The counter slots keep their bytes; it
// is the full period of waiting that keeps older traffic out of the decision. While the bundle is
// busy or not dialling automatically, nothing is changed.
void ResetCounter(DevMLP* bundle) {
    if (bundle->busy != 0 || !MLP_DialAutomatic(bundle)) {
        return;
    }
    bundle->add_armed = 0;
    bundle->add_countdown = bundle->status.add_period;
    bundle->drop_armed = 0;
    bundle->drop_countdown = bundle->status.drop_period;
}

// One second of the bundle's life; the caller holds the lock. The averages and decisions read the
// slot that has just been filled, so the move to the next slot has to come last.
void CycleProc(DevMLP* bundle) {
    if (bundle->log_on_pending) {
        // Cleared even when the master is no longer running, so a stale request doesn't produce a
        // bundle-on record later.
        bundle->log_on_pending = 0;
        if (bundle->master->state == MP_PPP) {
            SendMasterUp(bundle);
        }
    }
    orva::MlpStatus& status = bundle->status;
    // Divided by 60 even when fewer slots hold traffic: 30 seconds at 8000 with the other slots at
    // zero show as 4000.
    status.average_receive =
        average(bundle->receive_counters, bundle->counter_index, AVERAGE_SECONDS);
    status.average_send = average(bundle->send_counters, bundle->counter_index, AVERAGE_SECONDS);
    /* The drop settle runs on every bundle, so that a link dropped by hand
       does not leave the reassembly skipping gaps early for good. */
    if (bundle->drop_settle != 0 && ++bundle->drop_settle >= DROP_SETTLE_DONE) {
        bundle->drop_settle = 0;
    }
    if (MLP_Mode(bundle) != orva::MLP_MODE_ANSWER) {
        show_refused(bundle);
    }
    if (MLP_DialAutomatic(bundle)) {
        // While the bundle is busy neither decision runs, so the countdowns and the back-off stand
        // still and go on from the same value afterwards.
        if (bundle->busy != 0) {
            set_words(&status.add_status_receive, &status.add_status_send, WORD_BUSY);
            set_words(&status.drop_status_receive, &status.drop_status_send, WORD_BUSY);
        } else {
            decide_add(bundle);
            decide_drop(bundle);
        }
    }
    // Written after the decisions, so that the status block already holds this cycle's words and
    // link changes.
    write_status_record(bundle);
    bundle->counter_index = static_cast<u16>(
        bundle->counter_index + 1 == MLP_COUNTER_SLOTS ? 0 : bundle->counter_index + 1);
    // The new slot still holds the bytes of one full turn of the ring ago. They must go before
    // traffic is added to it, or the averages would count them again.
    bundle->send_counters[bundle->counter_index] = 0;
    bundle->receive_counters[bundle->counter_index] = 0;
}

// Rebuilds the table from the link list as it stands now. Passing states such as dialling or
// dropping aren't carried over, because an entry's status is derived here from the link's state
// and its lent flag alone.
void PackageMasterUp(DevMLP* bundle) {
    orva::MlpStatus& status = bundle->status;
    const u8 mode = MLP_Mode(bundle);
    status.mode = mode;
    RtlZeroMemory(status.links, sizeof status.links);
    u32 count = 0;
    for (MP* link = bundle->master; link != nullptr && count < orva::kMlpLinkEntries;
         link = link->next) {
        // An answering bundle lists its answer links, the other modes list their dial links.
        // Skipped links don't use up an entry, so the index in the table isn't the position in the
        // list.
        if (mode == orva::MLP_MODE_ANSWER ? !link->answer : !link->dial) {
            continue;
        }
        orva::MlpLinkStatus& entry = status.links[count];
        if (IsMaster(link)) {
            entry.applid = bundle->client->applid;
            entry.line = static_cast<u8>(capi_get_u32(link->profile + PROFILE_OFFSET_SELECTOR) + 1);
        } else {
            entry.applid = link->applid;
        }
        if (link->state == MP_PPP) {
            entry.status = orva::MLP_LINK_RUNNING;
        } else if (mode != orva::MLP_MODE_ANSWER && link->lent && bundle->automatic) {
            entry.status = orva::MLP_LINK_LENT;
        }
        // One byte less than the field is copied. The last byte keeps the zero from the clearing
        // above and ends the name.
        std::memcpy(entry.controller_name, link->profile, sizeof entry.controller_name - 1);
        ++count;
    }
    status.link_count = static_cast<u8>(count);
    Log_MlpOnNotify(bundle->capi, bundle->client->applid, bundle->name, mode);
}

void SendMasterUp(DevMLP* bundle) {
    if (AllowMlpControl(bundle->capi)) {
        PackageMasterUp(bundle);
    }
}

// The entries are corrected whether or not a record may be written, since a status request copies
// the same table. A refusal belongs to the connection that has ended, so links shown as refused
// become idle again.
void SendMasterDown(DevMLP* bundle) {
    bundle->status.links[0].status = orva::MLP_LINK_IDLE;
    for (u32 i = 1; i < orva::kMlpLinkEntries; ++i) {
        if (bundle->status.links[i].status == orva::MLP_LINK_NO_MULTILINK) {
            bundle->status.links[i].status = orva::MLP_LINK_IDLE;
        }
    }
    if (AllowMlpControl(bundle->capi)) {
        Log_MlpOffNotify(bundle->capi, bundle->client->applid, MLP_Mode(bundle));
    }
}

void SendSlaveUp(MP* link) {
    set_slave(link, orva::MLP_LINK_RUNNING);
    write_status_record(link->bundle);
}

void SendSlaveDown(MP* link) {
    const DevMLP* bundle = link->bundle;
    // A lent link isn't free for the cycle to dial, so under automatic dialling it is shown as
    // lent and not as idle.
    set_slave(link,
              link->lent && MLP_DialAutomatic(bundle) ? orva::MLP_LINK_LENT : orva::MLP_LINK_IDLE);
    write_status_record(link->bundle);
}

// This and the next two change just the table. The change reaches the log with the next status
// record, which the cycle writes.
void SendSlaveConnect(MP* link) {
    set_slave(link, orva::MLP_LINK_DIALLING);
}

void SendSlaveDisconnect(MP* link) {
    set_slave(link, orva::MLP_LINK_DROPPING);
}

void SendSlaveRetry(MP* link) {
    set_slave(link, orva::MLP_LINK_RETRY);
}

// Shares the dial tries out among the slaves. If another idle slave has tries left, this link gets
// its count back but goes to the end of the list: A, B, C becomes B, C, A when A is passed in. If
// none has, all idle slaves start afresh in the same order.
void CheckSlaveRetry(MP* link) {
    DevMLP* bundle = link->bundle;
    BOOLEAN other = FALSE;
    for (MP* slave = bundle->master->next; slave != nullptr; slave = slave->next) {
        if (slave != link && slave->state == MP_IDLE && slave->dial_retries < AUTO_DIAL_RETRIES) {
            other = TRUE;
        }
    }
    if (!other) {
        for (MP* slave = bundle->master->next; slave != nullptr; slave = slave->next) {
            if (slave->state == MP_IDLE) {
                slave->dial_retries = 0;
            }
        }
        return;
    }
    link->dial_retries = 0;
    if (link->next == nullptr) {
        return;
    }
    MP** at = &bundle->master->next;
    // The link must be a slave of this bundle, as the walk has no other end. Holding the address
    // of the pointer lets the first slave be unlinked like any other.
    while (*at != link) {
        at = &(*at)->next;
    }
    *at = link->next;
    // Not null: the link had a successor, which has now taken its place.
    MP* last = *at;
    while (last->next != nullptr) {
        last = last->next;
    }
    last->next = link;
    // Until this line the link still points at its old successor, which would make the list a
    // ring.
    link->next = nullptr;
}

// Carries out one control request. The status is written just on failure, so the caller must have
// preset the value for success. The block must hold 18 bytes, up to the end of the drop period,
// and the output must have room for a whole status block.
void MLPControlMessage(CapiEntry* capi, const u8* block, u8* output, PIRP irp) {
    irp->IoStatus.Information = 0;
    DevMLP* bundle = FindDevMLP(capi, capi_get_u16(block + CONTROL_OFFSET_BUNDLE));
    if (bundle == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        return;
    }
    const u32 operation = capi_get_u32(block + CONTROL_OFFSET_OPERATION);
    if (operation < orva::kMlpControlFirst || operation > orva::kMlpControlLast) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        return;
    }
    const u16 link_applid = static_cast<u16>(capi_get_u32(block + CONTROL_OFFSET_LINK));
    SpinLockGuard guard(&bundle->lock);
    // The bundle was found before its lock was taken and may have ended in between, so its state
    // is checked again under the lock.
    if (!bundle->alive || bundle->master == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        return;
    }
    switch (operation) {
    case orva::MLP_CONTROL_ADD_LINK:
        // Links are added by hand just in this mode; with automatic dialling the cycle chooses
        // them.
        if (MLP_Mode(bundle) == orva::MLP_MODE_DIAL) {
            MP* link = find_slave(bundle, link_applid);
            if (link != nullptr && link->state == MP_IDLE && MLP_MultilinkRefused(bundle)) {
                /* Refused, and the link shows why. */
                show_refused(bundle);
                write_status_record(bundle);
            } else if (link != nullptr && link->state == MP_IDLE && MLP_Connect(link)) {
                // Shown as dialling once the dial has started, so a failed start leaves nothing to
                // take back.
                SendSlaveConnect(link);
            }
        }
        break;
    case orva::MLP_CONTROL_GET_STATUS:
        // Copied under the lock, so the caller gets one consistent state and not half of a cycle's
        // changes.
        std::memcpy(output, &bundle->status, sizeof bundle->status);
        irp->IoStatus.Information = sizeof bundle->status;
        break;
    case orva::MLP_CONTROL_DROP_LINK:
        drop_link(bundle, link_applid);
        break;
    case orva::MLP_CONTROL_SET_BOD:
        if (const NTSTATUS status = set_bod(bundle, block); status != STATUS_SUCCESS) {
            irp->IoStatus.Status = status;
        }
        break;
    default:
        break;
    }
}

// Just leaves a mark on the running bundles. CycleProc picks it up in its next run and rebuilds
// the table there, so this call doesn't touch the table itself.
void MlpOnLogOpen(CapiEntry* capi) {
    for (DevMLP* bundle = EnumDevMLP(capi, ENUM_RESTART); bundle != nullptr;
         bundle = EnumDevMLP(capi, ENUM_NEXT)) {
        if (bundle->master != nullptr && bundle->master->state == MP_PPP) {
            bundle->log_on_pending = 1;
        }
    }
}

} // namespace isdnorva
