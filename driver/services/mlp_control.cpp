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
    CONTROL_OFFSET_BUNDLE = 0,
    CONTROL_OFFSET_LINK = 4,
    CONTROL_OFFSET_OPERATION = 8,
    PROFILE_OFFSET_SELECTOR = 16,
};

/* The average of the last `seconds` slots, counting back from the current. */
u32 average(const u16* counters, u16 index, u32 seconds) {
    if (seconds == 0) {
        return 0;
    }
    u32 sum = 0;
    u32 at = index;
    for (u32 i = 0; i < seconds && i < MLP_COUNTER_SLOTS; ++i) {
        sum += counters[at];
        at = at == 0 ? MLP_COUNTER_SLOTS - 1 : at - 1;
    }
    return sum / seconds;
}

orva::MlpLinkStatus* entry_of(MP* link) {
    orva::MlpStatus& table = link->bundle->status;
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

void set_slave(MP* link, u8 status) {
    if (orva::MlpLinkStatus* entry = entry_of(link)) {
        entry->status = status;
    }
}

MP* find_slave(DevMLP* bundle, u16 applid) {
    for (MP* link = bundle->master->next; link != nullptr; link = link->next) {
        if (link->applid == applid) {
            return link;
        }
    }
    return nullptr;
}

} // namespace

void MLP_Thresholds(DevMLP* bundle) {
    orva::MlpStatus& status = bundle->status;
    const u32 per_link = MLP_LinkBandwidth(bundle);
    status.link_add_threshold = static_cast<u16>(status.add_percent * per_link / 100);
    status.link_drop_threshold = static_cast<u16>(status.drop_percent * per_link / 100);
    const u32 connected =
        bundle->links > bundle->idle_dial_links ? bundle->links - bundle->idle_dial_links : 0;
    status.add_threshold = status.link_add_threshold * connected;
    status.drop_threshold = status.link_drop_threshold * connected;
}

void ResetCounter(DevMLP* bundle) {
    if (bundle->busy != 0 || !MLP_DialAutomatic(bundle)) {
        return;
    }
    bundle->add_armed = 0;
    bundle->add_countdown = bundle->status.add_period;
    bundle->drop_armed = 0;
    bundle->drop_countdown = bundle->status.drop_period;
}

void CycleProc(DevMLP* bundle) {
    if (bundle->log_on_pending) {
        bundle->log_on_pending = 0;
        if (bundle->master->state == MP_PPP) {
            SendMasterUp(bundle);
        }
    }
    orva::MlpStatus& status = bundle->status;
    status.average_receive =
        average(bundle->receive_counters, bundle->counter_index, AVERAGE_SECONDS);
    status.average_send = average(bundle->send_counters, bundle->counter_index, AVERAGE_SECONDS);
    /* FIXME: adding and dropping links by the measured load (automatic
       bandwidth on the dial side). */
    write_status_record(bundle);
    bundle->counter_index = static_cast<u16>(
        bundle->counter_index + 1 == MLP_COUNTER_SLOTS ? 0 : bundle->counter_index + 1);
    bundle->send_counters[bundle->counter_index] = 0;
    bundle->receive_counters[bundle->counter_index] = 0;
}

void PackageMasterUp(DevMLP* bundle) {
    orva::MlpStatus& status = bundle->status;
    const u8 mode = MLP_Mode(bundle);
    status.mode = mode;
    RtlZeroMemory(status.links, sizeof status.links);
    u32 count = 0;
    for (MP* link = bundle->master; link != nullptr && count < orva::kMlpLinkEntries;
         link = link->next) {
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

void SendMasterDown(DevMLP* bundle) {
    bundle->status.links[0].status = orva::MLP_LINK_IDLE;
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
    set_slave(link,
              link->lent && MLP_DialAutomatic(bundle) ? orva::MLP_LINK_LENT : orva::MLP_LINK_IDLE);
    write_status_record(link->bundle);
}

void SendSlaveConnect(MP* link) {
    set_slave(link, orva::MLP_LINK_DIALLING);
}

void SendSlaveDisconnect(MP* link) {
    set_slave(link, orva::MLP_LINK_DROPPING);
}

void SendSlaveRetry(MP* link) {
    set_slave(link, orva::MLP_LINK_RETRY);
}

void CheckSlaveRetry(MP* link) {
    DevMLP* bundle = link->bundle;
    BOOLEAN other = FALSE;
    for (MP* slave = bundle->master->next; slave != nullptr; slave = slave->next) {
        if (slave != link && slave->state == MP_IDLE && slave->dial_retries < 3) {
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
    while (*at != link) {
        at = &(*at)->next;
    }
    *at = link->next;
    MP* last = *at;
    while (last->next != nullptr) {
        last = last->next;
    }
    last->next = link;
    link->next = nullptr;
}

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
    if (!bundle->alive || bundle->master == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        return;
    }
    switch (operation) {
    case orva::MLP_CONTROL_ADD_LINK:
        if (MLP_Mode(bundle) == orva::MLP_MODE_DIAL) {
            MP* link = find_slave(bundle, link_applid);
            if (link != nullptr && link->state == MP_IDLE && MLP_Connect(link)) {
                SendSlaveConnect(link);
            }
        }
        break;
    case orva::MLP_CONTROL_GET_STATUS:
        std::memcpy(output, &bundle->status, sizeof bundle->status);
        irp->IoStatus.Information = sizeof bundle->status;
        break;
    case orva::MLP_CONTROL_DROP_LINK:
    case orva::MLP_CONTROL_SET_BOD:
        /* FIXME: dropping a link by hand and new bandwidth settings. */
        break;
    default:
        break;
    }
}

void MlpOnLogOpen(CapiEntry* capi) {
    for (DevMLP* bundle = EnumDevMLP(capi, ENUM_RESTART); bundle != nullptr;
         bundle = EnumDevMLP(capi, ENUM_NEXT)) {
        if (bundle->master != nullptr && bundle->master->state == MP_PPP) {
            bundle->log_on_pending = 1;
        }
    }
}

} // namespace isdnorva
