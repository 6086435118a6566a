/* The AT dialogue's response actions, state names and the state timer.

   The matcher (ta_wire.cpp) hands every recognised response to
   TA_ResponseAction, on the worker thread; the action depends on the
   state at that moment and enters new states through the transport's
   ChangeDevState. The state timer is a one-shot kernel timer whose
   deferred call is the transport's DevState_Timeout. */
#include "orvata.h"

#include "capi_up.h"
#include "orvalog.h"

#include "orva/manufacturer.h"

#include <cstring>

namespace isdnorva {

namespace {

const char* const kStateNames[TA_STATES] = {
#define TA_STATE_NAME(name) #name,
    TA_STATE_LIST(TA_STATE_NAME)
#undef TA_STATE_NAME
};

const char kStarLine[] = "***************************************************************";

enum : i32 {
    LOADER_ANSWER_MS = 40000,
    SREC_LOG_EVERY = 1000,
};

void enter(ORVATA_Context* context, u8 state) {
    context->ops.ChangeDevState(context, state);
}

void loader_error(ORVATA_Context* context) {
    switch (context->state) {
    case PC_INIT2:
    case PC1:
    case PC2:
    case PC4:
    case PC_USERDATA:
    case PC_AP:
        TA_Log(context, 0, "%s", kStarLine);
        TA_Log(context, 0, "*Upgrade procedure abort, Reset the ISDN TA and upgrade again!*");
        TA_Log(context, 0, "%s", kStarLine);
        break;
    default:
        break;
    }
    enter(context, PC_DOWNLOAD);
}

void ask_erase(ORVATA_Context* context) {
    switch (context->state) {
    case PC_INIT1:
    case PC_INIT2:
    case PC_ABORT:
        enter(context, PC_DOWNLOAD);
        return;
    case PC1:
    case PC2:
        enter(context, PC3);
        return;
    case PC3:
        SetStateTimer(context, LOADER_ANSWER_MS);
        AT_Write(context, "y\r", 2);
        return;
    case PC4:
        AT_Write(context, "n\r", 2);
        enter(context, PC7);
        return;
    case PC6:
        enter(context, PC8);
        return;
    default:
        AT_Write(context, "n\r", 2);
        return;
    }
}

void ok(ORVATA_Context* context) {
    switch (context->state) {
    case PC_INIT2:
        if (context->extra_cmd[0] != 0) {
            enter(context, PC_USERDATA);
        } else {
            TA_Log(context, 0, "NO EXTRA CMD TO SEND");
            enter(context, PC_AP);
        }
        return;
    case PC_ONLINE1:
        TA_Log(context, 0, "%s", kStarLine);
        TA_Log(context, 0, "*               ISDNORVA got control of ISDN TA               *");
        enter(context, PC_ONLINE);
        return;
    case PC_ONLINE2:
        enter(context, PC_STANDBY);
        return;
    case PC_USERDATA:
        TA_Log(context, 0, "EXTRA CMD - %s - SUCCESS", context->extra_cmd);
        enter(context, PC_AP);
        return;
    case PC_AP:
        ISDNOrva_EnableAP(context->card, 1);
        enter(context, PC_STANDBY);
        return;
    case PC_RESUME:
        TA_Log(context, 0, "%s", kStarLine);
        TA_Log(context, 0, "*              ISDNORVA resume control of ISDN TA             *");
        enter(context, PC_ONLINE);
        return;
    default:
        return;
    }
}

void error(ORVATA_Context* context) {
    switch (context->state) {
    case PC_INIT2:
        enter(context, PC_INIT1);
        return;
    case PC_ONLINE1:
        enter(context, PC_STANDBY);
        return;
    case PC_USERDATA:
        TA_Log(context, 0, "EXTRA CMD - %s - FAIL", context->extra_cmd);
        enter(context, PC_AP);
        return;
    case PC_AP:
        ISDNOrva_EnableAP(context->card, 0);
        enter(context, PC_STANDBY);
        return;
    default:
        return;
    }
}

} // namespace

void GetTAStateString(u8 state, char* output) {
    std::strcpy(output, state < TA_STATES ? kStateNames[state] : "UNKNOWN STATE");
}

void TA_ResponseAction(ORVATA_Context* context, u8 index) {
    switch (index) {
    case IDX_LDR_ERR:
    case IDX_LDR_ERR2:
    case IDX_LDR_ERR3:
        loader_error(context);
        return;
    case IDX_ASK_ERASE:
        ask_erase(context);
        return;
    case IDX_ASK_FILE:
        if (context->state == PC3) {
            enter(context, PC4);
        }
        return;
    case IDX_LDR_FIRST:
        TA_Log(context, 0, "First S record was processed");
        context->srec_processed++;
        context->srec_outstanding--;
        return;
    case IDX_LDR_MIDDLE:
        context->srec_processed++;
        if (context->srec_processed % SREC_LOG_EVERY == 0) {
            TA_Log(context, 0, "%d S records was processed", context->srec_processed);
        }
        context->srec_outstanding--;
        return;
    case IDX_LDR_LAST:
        TA_Log(context, 0, "Last S record was processed");
        context->srec_processed++;
        context->srec_outstanding = 0;
        return;
    case IDX_INFO5:
        enter(context, PC_INIT1);
        return;
    case IDX_LDR_AGAIN:
    case IDX_LDR_AGAIN2:
        /* The loader found its flash erased: whatever the update had
           reached, it has to start again. */
        if (context->state >= PC1 && context->state <= PC7) {
            enter(context, PC_DOWNLOAD);
        }
        return;
    case IDX_OK:
        ok(context);
        return;
    case IDX_ERROR:
        error(context);
        return;
    case IDX_ERASING:
        TA_Log(context, 0, "Erasing Flash Memory.......");
        return;
    case IDX_ERASE_ERR:
        TA_Log(context, 0, "Erase Flash Memory Failed!!!");
        return;
    default:
        return; /* echoes, line ends and the other texts have no action */
    }
}

void ReSetStateTimer(ORVATA_Context* context) {
    KeCancelTimer(&context->state_timer);
    /* A time-out already posted for an earlier start is stale now. */
    context->timer_armed++;
    if (context->timer_period_ms != 0) {
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(context->timer_period_ms) * 10000;
        KeSetTimer(&context->state_timer, due, &context->state_dpc);
    }
}

void SetStateTimer(ORVATA_Context* context, i32 ms) {
    context->timer_period_ms = ms;
    ReSetStateTimer(context);
}

void ClrStateTimer(ORVATA_Context* context) {
    context->timer_period_ms = 0;
    KeCancelTimer(&context->state_timer);
    context->timer_armed++;
}

void TA_Post(ORVATA_Context* context, LONG events) {
    if ((events & TA_EV_TIMER) != 0) {
        context->timer_fired = context->timer_armed;
    }
    {
        SpinLockGuard guard(&context->event_lock);
        for (u8 bit = 0; bit < TA_EVENT_KINDS; bit++) {
            if ((events & (1 << bit)) == 0) {
                continue;
            }
            u8 kept = 0;
            for (u8 i = 0; i < context->event_count; i++) {
                if (context->event_order[i] != bit) {
                    context->event_order[kept++] = context->event_order[i];
                }
            }
            context->event_order[kept++] = bit;
            context->event_count = kept;
        }
        InterlockedExchange(&context->events, context->events | events);
    }
    KeSetEvent(&context->event[0], IO_NO_INCREMENT, FALSE);
}

/* ---------------------------------------------------------------- state changes */

namespace {

enum : i32 {
    INIT_MS = 3000,
    STANDBY_RETRY_MS = 5000,
    ONLINE1_MS = 10000,
    ONLINE0_MS = 5000,
    ABORT_MS = 10000,
    LOADER_MS = 40000,
    WORKER_WAIT_MS = 1000,
};

void send_code(ORVATA_Context* context, u32 code) {
    u8* data = Manufacturer_Packet(context, code, 0x80, nullptr);
    if (data != nullptr) {
        WriteDevice(context, data, 0);
    }
}

/* MANU_CARD_LOG_ENABLE or _DISABLE by the driver log, then the option byte:
   bit 0 from bit 0 and bit 1 from bit 4 of the adapter's log options. */
void send_log_settings(ORVATA_Context* context) {
    Card* card = context->card;
    const LogControl* log = card->capi->log;
    send_code(context, log != nullptr && log->enabled ? orva::MANU_CARD_LOG_ENABLE
                                                      : orva::MANU_CARD_LOG_DISABLE);
    u8* payload = nullptr;
    u8* data = Manufacturer_Packet(context, orva::MANU_CARD_LOG_OPTION, 0x80, &payload);
    if (data == nullptr) {
        return;
    }
    const u8 options = card->instance < MAX_CARDS ? card->capi->log_options[card->instance] : 0;
    payload[0] = static_cast<u8>((options & 1) | ((options >> 4) & 1) << 1);
    data[0] = 17;
    WriteDevice(context, data, 0);
}

void set_channel_state(ORVATA_Context* context, u8 state) {
    context->card->channel_state = state;
    ChannelLog(context->card);
}

/* The return to command mode, queued although the state is no longer an
   online one. */
void send_atcmd_mode(ORVATA_Context* context) {
    u8* data = Manufacturer_Packet(context, orva::MANU_CARD_ATCMD_MODE, 0x80, nullptr);
    if (data != nullptr) {
        TA_QueueTransmit(context, data);
    }
}

void flush_queues(ORVATA_Context* context) {
    SpinLockGuard guard(&context->queue_lock);
    TA_FlushList(context, &context->transmit);
    TA_FlushList(context, &context->held);
    context->held_count = 0;
}

/* Coming from PC_AP: the configuration, the version and the profile
   requests, held until the adapter is online. */
void queue_configuration(ORVATA_Context* context) {
    {
        SpinLockGuard guard(&context->queue_lock);
        TA_FlushList(context, &context->held);
        context->held_count = 0;
    }
    u8* payload = nullptr;
    u8* data = Manufacturer_Packet(context, orva::MANU_CARD_CONFIGURATION, 0x80, &payload);
    if (data == nullptr) {
        SetStateTimer(context, INIT_MS);
        return;
    }
    std::memcpy(payload, context->line_config, TA_LINE_CONFIG);
    data[0] = static_cast<u8>((16 + TA_LINE_CONFIG) & 0xFF);
    data[1] = static_cast<u8>((16 + TA_LINE_CONFIG) >> 8);
    WriteDevice(context, data, 0);
    context->config_sent = 1;
    data = Manufacturer_Packet(context, orva::MANU_CARD_VERSION, 0x80, &payload);
    if (data != nullptr) {
        payload[0] = payload[1] = payload[2] = 0xFF;
        data[0] = 19;
        WriteDevice(context, data, 0);
    }
    send_code(context, orva::MANU_CARD_PROFILE);
    enter(context, PC_ONLINE1);
}

void write_extra(ORVATA_Context* context) {
    TA_Log(context, 0, "SEND EXTRA CMD - %s", context->extra_cmd);
    char text[TA_EXTRA_CMD + 2];
    const u16 length = static_cast<u16>(strnlen(context->extra_cmd, TA_EXTRA_CMD - 1));
    std::memcpy(text, context->extra_cmd, length);
    text[length] = '\r';
    AT_Write(context, text, static_cast<u16>(length + 1));
}

/* How an update ended, told to its owner when a state ends it: the failed
   confirmation before the loader took records, the abort once it did. */
void report_failed(ORVATA_Context* context, u8 reached) {
    if (reached >= PC1 && reached <= PC3) {
        SendUpdateConf(context, 0);
    } else if (reached >= PC4 && reached <= PC7) {
        SendUpdateAbort(context);
    }
}

void entry(ORVATA_Context* context, u8 state, u8 previous) {
    const u8 serial = context->serial;
    /* The serial port back to command-mode reception first. */
    if (serial &&
        (state == PC_INIT1 || state == PC_INIT2 || state == PC_DOWNLOAD || state == PC_SHUTDOWN)) {
        CommOffline(context);
    }
    switch (state) {
    case PC_INIT1:
        /* The reports go to the owner, so they go before it is cleared. An
           update that lost the adapter's signals has failed, whatever it
           had reached, and nothing is written to the loader. */
        if (serial && context->ser.signal_lost && previous >= PC1 && previous <= PC7) {
            report_failed(context, previous);
        } else if (previous >= PC1 && previous <= PC3) {
            SendUpdateConf(context, 0);
        } else if (previous == PC4) {
            SendUpdateSuccess(context);
        } else if (previous == PC6) {
            SendUpdateAbort(context);
        } else if (previous == PC7) {
            SendUpdateSuccess(context);
        }
        TA_ClearDownload(context);
        set_channel_state(context, 0x3F);
        ResetUserState(context->card);
        /* Nothing queued before the reset goes out afterwards: the
           applications have been told their requests failed. */
        if (serial) {
            CloseComm(context, 0);
        } else {
            flush_queues(context);
            if (context->tx_current != nullptr && !context->usb.write_busy) {
                ReturnPool(context, context->tx_current);
                context->tx_current = nullptr;
                context->staged = 0;
            }
        }
        /* The adapter restarted while the records went out (its banner):
           a question its loader may still ask is declined. */
        if (previous == PC4 && !(serial && context->ser.signal_lost)) {
            AT_Write(context, "n\r", 2);
        }
        /* Without the adapter's signals their return restarts the dialogue. */
        if (!(serial && context->ser.signal_lost)) {
            SetStateTimer(context, INIT_MS);
        }
        return;
    case PC_INIT2:
        context->config_sent = 0;
        /* An adapter that never entered its loader: the update failed. */
        if (previous == PC1) {
            SendUpdateConf(context, 0);
        }
        TA_ClearDownload(context);
        if (serial) {
            OpenComm(context); /* its completion starts the dialogue */
            return;
        }
        SetStateTimer(context, INIT_MS);
        AT_Write(context, "~+++~\r", 6);
        AT_Write(context, "ATE0V1\r", 7);
        return;
    case PC_STANDBY:
        TA_ClearDownload(context);
        set_channel_state(context, 0x2A);
        if (previous == PC_AP) {
            queue_configuration(context);
        } else if (previous == PC_ONLINE1 && context->open) {
            SetStateTimer(context, STANDBY_RETRY_MS);
        } else if (previous == PC_ONLINE2) {
            if (context->open) {
                enter(context, PC_ONLINE1);
            } else if (serial) {
                CommOffline(context);
                flush_queues(context);
                CloseComm(context, 1);
            } else {
                flush_queues(context);
            }
        }
        return;
    case PC_DOWNLOAD:
        report_failed(context, previous == PC_ABORT ? context->abort_from : previous);
        TA_ClearDownload(context);
        if (serial && (previous == PC_INIT2 || previous == PC_ABORT || previous == PC2 ||
                       previous == PC3 || previous == PC4 || previous == PC6 || previous == PC7)) {
            CloseComm(context, 1);
        }
        return;
    case PC_ABORT:
        /* Remembered, so that PC_DOWNLOAD tells the owner how far the
           update had come; every abort ends there. */
        context->abort_from = previous;
        SetStateTimer(context, ABORT_MS);
        if (previous == PC4) {
            AT_Write(context, "$", 1);
        }
        return;
    case PC_ONLINE1:
        if (serial) {
            OpenComm(context);
            return;
        }
        SetStateTimer(context, ONLINE1_MS);
        AT_Write(context, "ATE0V1CAPI=1\r", 13);
        return;
    case PC_ONLINE2:
    case PC_ONLINE0:
        SetStateTimer(context, ONLINE0_MS);
        return;
    case PC_ONLINE:
        if (previous == PC_ONLINE0) {
            return;
        }
        if (previous == PC_ONLINE1 && !context->open && !context->config_sent) {
            enter(context, PC_ONLINE0);
            return;
        }
        if (previous == PC_RESUME) {
            Listen(context, 1);
            send_code(context, orva::MANU_CARD_CHANNEL);
            send_log_settings(context);
            return;
        }
        /* The receiver and the queues were set in the state change. */
        set_channel_state(context, 0);
        /* A port that cannot switch to CAPI mode has been closed: nothing
           is staged for it, the dialogue starts again. */
        if (serial && !CommOnline(context)) {
            enter(context, PC_INIT1);
            return;
        }
        Listen(context, 1);
        if (context->pots_count != 0) {
            send_code(context, orva::MANU_CARD_GET_POTS_CTL);
        }
        send_code(context, orva::MANU_CARD_CHANNEL);
        send_log_settings(context);
        return;
    case PC1:
    case PC2:
        if (serial) {
            OpenComm(context);
            return;
        }
        [[fallthrough]];
    case PC3:
        SetStateTimer(context, LOADER_MS);
        AT_Write(context, state == PC3 ? "y\r" : "ATE0V1UPG\r", state == PC3 ? 2 : 10);
        return;
    case PC4:
        if (previous == PC3) {
            SendUpdateConf(context, 1);
        }
        return;
    case PC6:
    case PC7:
        SetStateTimer(context, ABORT_MS);
        return;
    case PC8:
        SendUpdateSuccess(context);
        SetStateTimer(context, LOADER_MS);
        AT_Write(context, "n\r", 2);
        return;
    case PC_SHUTDOWN:
        TA_ClearDownload(context);
        set_channel_state(context, 0x3F);
        if (previous == PC_ONLINE) {
            send_atcmd_mode(context);
        }
        /* The port closes once that has left it (the worker, bounded). */
        if (serial) {
            TA_CloseWhenSent(context);
        }
        ClrStateTimer(context);
        return;
    case PC_USERDATA:
        SetStateTimer(context, INIT_MS);
        write_extra(context);
        return;
    case PC_AP:
        SetStateTimer(context, INIT_MS);
        AT_Write(context, "AT_AP\r", 6);
        return;
    case PC_SUSPEND:
        /* Every framed state leaves the adapter in CAPI mode, and the
           resume expects it in command mode. */
        if (TA_OnlineState(previous)) {
            send_atcmd_mode(context);
        }
        return;
    case PC_RESUME:
        /* A silent adapter is started again, as from PC_INIT2. */
        SetStateTimer(context, INIT_MS);
        AT_Write(context, "ATE0V1CAPI=1\r", 13);
        return;
    default:
        return;
    }
}

void timeout(ORVATA_Context* context) {
    switch (context->state) {
    case PC_INIT2:
        /* Before communication, a port at the first rate is closed, so
           that the next open tries the fall-back rate. */
        if (context->serial && !context->ser.established && context->ser.port != 0 &&
            context->ser.dcb.BaudRate != SERIAL_FALLBACK_BAUD) {
            CloseComm(context, 1);
        }
        enter(context, PC_INIT2);
        return;
    case PC_INIT1:
    case PC_RESUME:
    case PC1:
        enter(context, PC_INIT2);
        return;
    case PC_STANDBY:
        enter(context, PC_ONLINE1);
        return;
    case PC_ABORT:
    case PC2:
    case PC3:
    case PC4:
    case PC6:
        enter(context, PC_DOWNLOAD);
        return;
    case PC_ONLINE1:
        enter(context, PC_STANDBY);
        return;
    case PC_ONLINE2:
        enter(context, PC_ONLINE0);
        return;
    case PC_ONLINE0:
        enter(context, PC_ONLINE2);
        send_code(context, orva::MANU_CARD_ATCMD_MODE);
        return;
    case PC7:
    case PC8:
        enter(context, PC_INIT1);
        return;
    case PC_USERDATA:
        write_extra(context);
        return;
    case PC_AP:
        AT_Write(context, "AT_AP\r", 6);
        return;
    default:
        return;
    }
}

void open_adapter(ORVATA_Context* context) {
    if (context->state == PC_STANDBY) {
        send_log_settings(context);
        enter(context, PC_ONLINE1);
    } else if (context->state == PC_ONLINE0) {
        Listen(context, 1);
        enter(context, PC_ONLINE);
    }
}

/* The update asked for while the adapter was in standby or in its loader;
   a state that moved on since refuses it. */
void start_download(ORVATA_Context* context) {
    if (context->state == PC_STANDBY) {
        enter(context, PC1);
    } else if (context->state == PC_DOWNLOAD) {
        enter(context, PC2);
    } else if (context->state < PC1 || context->state > PC8) {
        SendUpdateConf(context, 0);
        context->download_owner = 0;
    }
}

void close_adapter(ORVATA_Context* context) {
    if (context->state == PC_ONLINE) {
        Listen(context, 0);
        enter(context, PC_ONLINE0);
    }
    ChannelLog(context->card);
}

/* One posted event, in the state the events before it left. */
void handle_event(ORVATA_Context* context, LONG event) {
    switch (event) {
    case TA_EV_PORT:
        TA_PortDue(context);
        return;
    case TA_EV_START:
        enter(context, PC_INIT1);
        return;
    case TA_EV_PROFILE:
        if (context->state == PC_STANDBY) {
            enter(context, PC_INIT1);
        }
        return;
    case TA_EV_OPEN:
        open_adapter(context);
        return;
    case TA_EV_CLOSE:
        close_adapter(context);
        return;
    case TA_EV_DOWNLOAD:
        start_download(context);
        return;
    case TA_EV_FINISH:
        if (context->state == PC4) {
            enter(context, PC6);
        } else if (context->state == PC7) {
            enter(context, PC_INIT1);
        }
        return;
    case TA_EV_ABORT:
        if (context->state >= PC1 && context->state <= PC4) {
            enter(context, PC_ABORT);
        }
        return;
    case TA_EV_SUSPEND:
        if (context->state != PC_SUSPEND) {
            context->suspended_from = context->state;
            enter(context, PC_SUSPEND);
        }
        return;
    case TA_EV_RESUME:
        if (context->state == PC_SUSPEND) {
            enter(context, context->suspended_from == PC_ONLINE ? PC_RESUME : PC_STANDBY);
        }
        return;
    case TA_EV_TIMER:
        if (context->timer_fired == context->timer_armed) {
            timeout(context);
        }
        return;
    default:
        return; /* TA_EV_FIRMWARE: the credits below */
    }
}

} // namespace

namespace {

void change_state(ORVATA_Context* context, u8 state) {
    /* A stopped transport stays in PC_SHUTDOWN until it is started again,
       whatever the adapter says meanwhile: its port is closing. */
    if (context->cleaned && context->state == PC_SHUTDOWN) {
        return;
    }
    char from[16];
    char to[16];
    GetTAStateString(context->state, from);
    GetTAStateString(state, to);
    TA_Log(context, 4, "Change Driver State From %s to %s", from, to);
    ClrStateTimer(context);
    if (state == context->state && state != PC_INIT1 && state != PC_INIT2) {
        return;
    }
    const u8 previous = context->state;
    /* Entering PC_ONLINE from the dialogue: the held requests go out first,
       before anything queued once the state reads online. */
    const u8 release_held = state == PC_ONLINE && previous != PC_ONLINE0 && previous != PC_RESUME &&
                            !(previous == PC_ONLINE1 && !context->open && !context->config_sent);
    {
        SpinLockGuard guard(&context->queue_lock);
        context->previous_state = previous;
        context->state = state;
        if (release_held) {
            TA_FlushList(context, &context->transmit);
            for (u8* data = GetPool(context, &context->held, 1); data != nullptr;
                 data = GetPool(context, &context->held, 1)) {
                PutPool(context, &context->transmit, data, 0);
            }
            context->held_count = 0;
        }
    }
    /* A framed state entered from a text state starts with a clean
       receiver; a change between two framed states leaves it alone. */
    if (TA_FramedState(state) && !TA_FramedState(previous)) {
        TA_ResetReceiver(context);
    }
    entry(context, state, previous);
}

} // namespace

void ChangeDevState_USB(ORVATA_Context* context, u8 state) {
    change_state(context, state);
}

void ChangeDevState_98(ORVATA_Context* context, u8 state) {
    change_state(context, state);
}

void TA_StateTimeout(PKDPC, PVOID argument, PVOID, PVOID) {
    TA_Post(static_cast<ORVATA_Context*>(argument), TA_EV_TIMER);
}

void TA_WaitWorker(ORVATA_Context* context, LONG events) {
    LARGE_INTEGER step;
    step.QuadPart = -10000; /* 1 ms */
    for (u32 waited = 0; waited < WORKER_WAIT_MS && (context->events & events) != 0; waited++) {
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
}

void TA_WorkerStart(ORVATA_Context* context, volatile u32* run) {
    enum : KPRIORITY { WORKER_PRIORITY = 27 };
    context->run_flag = run;
    context->rx.matched = TA_NO_MATCH;
    KeSetPriorityThread(KeGetCurrentThread(), WORKER_PRIORITY);
    KeSetEvent(&context->event[1], IO_NO_INCREMENT, FALSE);
}

void TA_WorkerEnd(ORVATA_Context* context) {
    KeSetEvent(&context->event[1], IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void TA_StopWorker(ORVATA_Context* context) {
    if (context->run_flag != nullptr) {
        *context->run_flag = 0;
        KeSetEvent(&context->event[0], IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&context->event[1], Executive, KernelMode, FALSE, nullptr);
    }
    ClrStateTimer(context);
    KeRemoveQueueDpc(&context->state_dpc);
}

void TA_HandleEvents(ORVATA_Context* context) {
    u8 order[TA_EVENT_KINDS];
    u8 count = 0;
    LONG events = 0;
    {
        SpinLockGuard guard(&context->event_lock);
        events = InterlockedExchange(&context->events, 0);
        count = context->event_count;
        std::memcpy(order, context->event_order, count);
        context->event_count = 0;
    }
    if (events == 0) {
        return;
    }
    /* A stopping transport takes nothing else. */
    if ((events & TA_EV_SHUTDOWN) != 0) {
        enter(context, PC_SHUTDOWN);
        return;
    }
    for (u8 i = 0; i < count; i++) {
        handle_event(context, 1 << order[i]);
    }
    TA_FirmwareCredits(context);
}

} // namespace isdnorva
