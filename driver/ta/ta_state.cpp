/* The AT dialogue's response actions, state names and the state timer.

   The matcher (ta_wire.cpp) hands every recognised response to
   TA_ResponseAction, on the worker thread; the action depends on the
   state at that moment and enters new states through the transport's
   ChangeDevState. The state timer is a one-shot kernel timer whose
   deferred call is the transport's DevState_Timeout. */
#include "orvata.h"

#include "capi_up.h"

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
}

} // namespace isdnorva
