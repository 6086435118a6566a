/* The terminal adapter family's entry points, its context's creation from
   the adapter type and the registry settings, and the put-message path.

   The driver frame calls these with the family context of the Card. While a
   test has installed a family table (families.h), every entry point calls
   through it instead, so that the frame's own tests keep recording what it
   asks of a family. A serial model needs a serial port of Windows 98 that
   no other adapter has taken; without one it is refused, and the frame
   refuses its device. */
#include "orvata.h"

#include "capi_message.h"
#include "capi_up.h"
#include "cardtype.h"
#include "families.h"
#include "orvalog.h"
#include "regutil.h"

#include "orva/manufacturer.h"
#include "orva/profile/line_config.h"
#include "orva/registry_names.h"

#include <cstring>

namespace isdnorva {

namespace names = orva::registry_names;

namespace {

/* An entry point of the installed test table, when there is one. */
#define TA_SEAM(entry, absent, ...)                                                                \
    do {                                                                                           \
        if (const AdapterFamily* seam = TerminalAdapterFamily()) {                                 \
            if (seam->entry == nullptr) {                                                          \
                return absent;                                                                     \
            }                                                                                      \
            return seam->entry(__VA_ARGS__);                                                       \
        }                                                                                          \
    } while (0)

struct Model {
    u8 type;
    u16 info;
    u8 pots;
};

/* The models: "INFO" bits 0-15 and the analog ports. */
const Model kModels[] = {
    {128, 0xE044, 2}, {129, 0xE244, 2}, {130, 0xE244, 2}, {131, 0xE044, 2},
    {132, 0xE244, 2}, {133, 0xE244, 2}, {134, 0xE044, 2}, {135, 0xE244, 2},
    {192, 0xE030, 0}, {193, 0xE230, 2}, {194, 0x6030, 0}, {195, 0x6230, 2},
};

enum : u8 { FIRST_USB_TYPE = 192 };

using orva::profile::LineConfigBlock;

void read_u32(const WCHAR* key, const WCHAR* name, u8* field) {
    ReadRegistry(key, name, REG_DWORD, field, 4, FALSE);
}

void read_text(const WCHAR* key, const WCHAR* name, char* field) {
    ReadRegistry(key, name, REG_SZ, field, 32, FALSE);
    field[32] = 0;
}

void read_settings(ORVATA_Context* context, const WCHAR* key) {
    auto* line = reinterpret_cast<LineConfigBlock*>(context->line_config);
    read_u32(key, names::kCodec.wide, reinterpret_cast<u8*>(&line->codec));
    read_u32(key, names::kCallTypeVoice.wide, reinterpret_cast<u8*>(&line->call_type_voice));
    read_u32(key, names::kStandbyTime.wide, reinterpret_cast<u8*>(&line->standby_time));
    read_text(key, names::kSpid1.wide, line->spid1);
    read_text(key, names::kSpid2.wide, line->spid2);
    read_text(key, names::kSwitch.wide, line->switch_name);
    /* The whole field: the text's conversion keeps its last byte for the
       zero, so the 127 characters the applet stores all arrive. */
    std::memset(context->extra_cmd, 0, TA_EXTRA_CMD);
    ReadRegistry(key, names::kExtraCmd.wide, REG_SZ, context->extra_cmd, TA_EXTRA_CMD, FALSE);
    context->extra_cmd[TA_EXTRA_CMD - 1] = 0;
    if (context->pots_count != 0) {
        read_u32(key, names::kEnableMsn1.wide, line->enable_msn1);
        read_text(key, names::kMsns1.wide, line->msn1);
        read_u32(key, names::kEnableSad1.wide, line->enable_sad1);
        read_text(key, names::kSads1.wide, line->sad1);
    }
    if (context->pots_count == 2) {
        read_u32(key, names::kEnableMsn2.wide, line->enable_msn2);
        read_text(key, names::kMsns2.wide, line->msn2);
        read_u32(key, names::kEnableSad2.wide, line->enable_sad2);
        read_text(key, names::kSads2.wide, line->sad2);
    }
}

} // namespace

BOOLEAN ORVATA_SetCardInfo(ORVATA_Context* context, const WCHAR* driver_key, u8 type) {
    const Model* model = nullptr;
    for (const Model& m : kModels) {
        if (m.type == type) {
            model = &m;
        }
    }
    if (model == nullptr) {
        return FALSE;
    }
    if (type >= FIRST_USB_TYPE) {
        InitFunc_USB(context);
    } else if (!TA_TakePort(context, driver_key)) {
        return FALSE;
    }
    context->pots_count = model->pots;
    context->big_endian = type < FIRST_USB_TYPE;
    Card* card = context->card;
    const u32 info = model->info | static_cast<u32>(GetSwitchIndex(card)) << 16;
    card->info = info;
    UpdateRegistry(driver_key, names::kInfo.wide, REG_DWORD, &info, sizeof info);
    return TRUE;
}

NTSTATUS ORVATA_CreateDeviceObject(Card* card, const WCHAR* driver_key, u8 card_type, u8 variant,
                                   u8 u_flag) {
    TA_SEAM(create, STATUS_NO_SUCH_DEVICE, card, driver_key, card_type, variant, u_flag);
    auto* context = static_cast<ORVATA_Context*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ORVATA_Context), TA_CONTEXT_TAG));
    card->family = context;
    if (context == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    RtlZeroMemory(context, sizeof *context);
    context->card = card;
    if (!ORVATA_SetCardInfo(context, driver_key, card_type)) {
        ExFreePoolWithTag(context, TA_CONTEXT_TAG);
        card->family = nullptr;
        return STATUS_NO_SUCH_DEVICE;
    }
    read_settings(context, driver_key);
    TA_InitContext(context, card);
    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr,
                                         context->ops.ParseRoutine, context))) {
        if (context->ser.record != nullptr) {
            context->ser.record->taken = 0;
        }
        ExFreePoolWithTag(context, TA_CONTEXT_TAG);
        card->family = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeWaitForSingleObject(&context->event[1], Executive, KernelMode, FALSE, nullptr);
    ZwClose(thread);
    return STATUS_SUCCESS;
}

NTSTATUS ORVATA_StartDevice(ORVATA_Context* context, PCM_RESOURCE_LIST translated,
                            PCM_RESOURCE_LIST raw) {
    TA_SEAM(start, STATUS_NO_SUCH_DEVICE, context, translated, raw);
    if (context == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    return context->ops.StartDevice(context, translated, raw);
}

NTSTATUS ORVATA_StopDevice(ORVATA_Context* context) {
    TA_SEAM(stop, STATUS_SUCCESS, context);
    return STATUS_SUCCESS;
}

BOOLEAN ORVATA_QueryStopDevice(ORVATA_Context* context) {
    TA_SEAM(query_stop, TRUE, context);
    return TRUE;
}

void ORVATA_CancelStopDevice(ORVATA_Context* context, NTSTATUS status) {
    TA_SEAM(cancel_stop, , context, status);
}

BOOLEAN ORVATA_Call_Present(ORVATA_Context* context) {
    TA_SEAM(call_present, FALSE, context);
    if (context == nullptr) {
        return FALSE;
    }
    return GetChanSts(context, 1) == 1 || GetChanSts(context, 2) == 1;
}

BOOLEAN ORVATA_QueryRemoveDevice(ORVATA_Context* context) {
    TA_SEAM(query_remove, TRUE, context);
    return !ORVATA_Call_Present(context);
}

void ORVATA_CancelRemoveDevice(ORVATA_Context* context) {
    TA_SEAM(cancel_remove, , context);
}

void ORVATA_QueryDeviceRelation(ORVATA_Context* context) {
    TA_SEAM(query_relations, , context);
}

NTSTATUS ORVATA_RemoveDevice(ORVATA_Context* context) {
    TA_SEAM(remove, STATUS_SUCCESS, context);
    if (context == nullptr) {
        return STATUS_SUCCESS;
    }
    return context->ops.RemoveDevice(context);
}

void ORVATA_Cleanup(ORVATA_Context* context) {
    TA_SEAM(cleanup, , context);
    if (context != nullptr) {
        context->ops.Cleanup(context);
    }
}

NTSTATUS ORVATA_ShutDown(ORVATA_Context* context) {
    TA_SEAM(shutdown, STATUS_SUCCESS, context);
    if (context == nullptr) {
        return STATUS_SUCCESS;
    }
    return context->ops.ShutDown(context);
}

u32 ORVATA_GetFirmware(ORVATA_Context* context, u8* answer) {
    TA_SEAM(get_firmware, 3, context, answer);
    if (context == nullptr) {
        answer[0] = answer[1] = answer[2] = 0;
        return 3;
    }
    capi_put_u16(answer, context->firmware_version);
    answer[2] = context->firmware_revision;
    return 3;
}

void ORVATA_PowerIrpComplete(ORVATA_Context* context) {
    TA_SEAM(power_up, , context);
    if (context != nullptr) {
        context->ops.Resume(context);
    }
}

void ORVATA_PowerStopDevice(ORVATA_Context* context) {
    TA_SEAM(power_stop, , context);
    if (context != nullptr) {
        context->ops.Suspend(context);
    }
}

/* ---------------------------------------------------------------- put message */

namespace {

enum : i32 {
    DOWNLOAD_DATA_MS = 3000, /* the adapter's answers to a block of firmware text */
};

enum : u16 {
    MANU_HEADER = 16,
    DATA_B3_REQ_WIRE = 22, /* the adapter's DATA_B3_REQ: no 64-bit data pointer */
    DATA_B3_REQ_64 = 30,
};

u8 state_in(u8 state, std::initializer_list<u8> states) {
    for (u8 s : states) {
        if (s == state) {
            return 1;
        }
    }
    return 0;
}

/* A copy of the application's message in a pool buffer, queued. */
NTSTATUS relay(ORVATA_Context* context, const u8* message, u16 length) {
    if (length > TA_MSG_MAX) {
        return STATUS_INVALID_PARAMETER;
    }
    /* The conversion of a big-endian adapter walks the message's own
       structures: a message whose fields run past its end is refused. */
    if (context->big_endian && !TA_SwapOutFits(message)) {
        return STATUS_INVALID_PARAMETER;
    }
    u8* data = AllocData(context, length);
    if (data == nullptr) {
        return STATUS_NO_MEMORY;
    }
    std::memcpy(data, message, length);
    return WriteDevice(context, data, 0);
}

NTSTATUS relay_data(ORVATA_Context* context, const u8* message, u16 length) {
    if (length < DATA_B3_REQ_64) {
        return STATUS_INVALID_PARAMETER;
    }
    const u16 data_length = capi_get_u16(message + 16);
    u64 address = 0;
    std::memcpy(&address, message + 22, sizeof address);
    const u32 total = DATA_B3_REQ_WIRE + static_cast<u32>(data_length);
    if (total > TA_MSG_MAX || (data_length != 0 && address == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    u8* data = AllocData(context, total);
    if (data == nullptr) {
        return STATUS_NO_MEMORY;
    }
    std::memcpy(data, message, DATA_B3_REQ_WIRE);
    if (data_length != 0) {
        std::memcpy(data + DATA_B3_REQ_WIRE, reinterpret_cast<const u8*>(address), data_length);
    }
    capi_put_u32(data + 12, 0);
    capi_put_u16(data, static_cast<u16>(total));
    return WriteDevice(context, data, 0);
}

NTSTATUS send_code(ORVATA_Context* context, u32 code, const u8* payload = nullptr,
                   u16 payload_length = 0, u16 applid = 0) {
    u8* body = nullptr;
    u8* data = Manufacturer_Packet(context, code, 0x80, &body);
    if (data == nullptr) {
        return STATUS_NO_MEMORY;
    }
    capi_put_u16(data + 2, applid);
    if (payload_length != 0) {
        std::memcpy(body, payload, payload_length);
        capi_put_u16(data, static_cast<u16>(MANU_HEADER + payload_length));
    }
    return WriteDevice(context, data, 0);
}

/* A download that the state does not allow is answered at once: its
   confirmation with one byte, 1 (failed). */
void refuse_download(ORVATA_Context* context, const u8* message) {
    u8 conf[MANU_HEADER + 1];
    std::memcpy(conf, message, MANU_HEADER);
    capi_put_u16(conf, sizeof conf);
    conf[5] = 0x81;
    capi_put_u32(conf + 12, orva::MANU_ORVA_DOWNLOAD_REQ);
    conf[MANU_HEADER] = 1;
    CAPI_routine(context->card, conf, sizeof conf);
}

NTSTATUS manufacturer_req(ORVATA_Context* context, const u8* message, u16 length) {
    if (length < MANU_HEADER) {
        return STATUS_INVALID_PARAMETER;
    }
    Card* card = context->card;
    const u32 function = capi_get_u32(message + 12);
    const u8* payload = message + MANU_HEADER;
    const u16 payload_length = static_cast<u16>(length - MANU_HEADER);
    const u8 state = context->state;
    switch (function) {
    case 42:
        if (payload_length < 4) {
            return STATUS_INVALID_PARAMETER;
        }
        return send_code(context, 42, payload, 4);
    case 43: {
        u8* data = AllocData(context, length);
        if (data == nullptr) {
            return STATUS_NO_MEMORY;
        }
        std::memcpy(data, message, length);
        capi_put_u32(data + 12, 43);
        return WriteDevice(context, data, 0);
    }
    case orva::MANU_ORVA_STATISTICS:
        if (state == PC_ONLINE && context->open) {
            return send_code(context, orva::MANU_CARD_STATISTICS);
        }
        return STATUS_SUCCESS;
    case orva::MANU_ORVA_CHANNEL:
        ChannelLog(card);
        return send_code(context, orva::MANU_CARD_CHANNEL);
    case orva::MANU_ORVA_LOOP_ON:
        if (ORVATA_Call_Present(context)) {
            return STATUS_DEVICE_BUSY;
        }
        return send_code(context, orva::MANU_CARD_LOOP_ON);
    case orva::MANU_ORVA_LOG_ENABLE:
    case orva::MANU_ORVA_LOG_DISABLE:
        if (!context->open) {
            return STATUS_SUCCESS;
        }
        return send_code(context, function == orva::MANU_ORVA_LOG_ENABLE
                                      ? orva::MANU_CARD_LOG_ENABLE
                                      : orva::MANU_CARD_LOG_DISABLE);
    case orva::MANU_ORVA_LOG_OPTION:
        if (!context->open || payload_length < 1) {
            return STATUS_SUCCESS;
        }
        return send_code(context, orva::MANU_CARD_LOG_OPTION, payload, payload_length >= 4 ? 4 : 1);
    case orva::MANU_ORVA_ADD_USER:
        if (payload_length < 8) {
            return STATUS_INVALID_PARAMETER;
        }
        AddUser(card, capi_get_u16(payload), static_cast<u8>(capi_get_u16(payload + 2)),
                static_cast<u8>(capi_get_u16(payload + 4)), capi_get_u16(payload + 6));
        return STATUS_SUCCESS;
    case orva::MANU_ORVA_DEL_USER:
        if (payload_length < 2) {
            return STATUS_INVALID_PARAMETER;
        }
        DelUser(card, capi_get_u16(payload));
        return STATUS_SUCCESS;
    case orva::MANU_ORVA_POTS_ID:
        if (payload_length < 2) {
            return STATUS_INVALID_PARAMETER;
        }
        SetUserMark(card, capi_get_u16(payload), 1);
        return STATUS_SUCCESS;
    case orva::MANU_ORVA_CHANGE_PROFILE:
        /* The line settings travel inline: a pointer cannot cross. */
        if (payload_length < orva::profile::kLineConfigSize) {
            return STATUS_INVALID_PARAMETER;
        }
        std::memcpy(context->line_config, payload, orva::profile::kLineConfigSize);
        TA_Post(context, TA_EV_PROFILE);
        return STATUS_SUCCESS;
    case orva::MANU_ORVA_OPEN_TA:
        context->open = 1;
        TA_Post(context, TA_EV_OPEN);
        return STATUS_SUCCESS;
    case orva::MANU_ORVA_CLOSE_TA:
        context->open = 0;
        TA_Post(context, TA_EV_CLOSE);
        return STATUS_SUCCESS;
    case orva::MANU_ORVA_LOOP_OFF:
        return send_code(context, orva::MANU_CARD_LOOP_OFF);
    /* A port's signals go under the requesting application's id, which
       the queue maps to the adapter's application of that port: on a
       two-port adapter id 0 would name no port. */
    case orva::MANU_ORVA_POTS_DISC:
        return send_code(context, orva::MANU_CARD_POTS_DISC, nullptr, 0, capi_get_u16(message + 2));
    case orva::MANU_ORVA_POTS_RING_ON:
    case orva::MANU_ORVA_POTS_RING_OFF:
    case orva::MANU_ORVA_DIAL_TONE_ON:
    case orva::MANU_ORVA_DIAL_TONE_OFF:
    case orva::MANU_ORVA_BUSY_TONE_ON:
    case orva::MANU_ORVA_BUSY_TONE_OFF:
        return send_code(context,
                         orva::MANU_CARD_POTS_RING_ON + (function - orva::MANU_ORVA_POTS_RING_ON),
                         nullptr, 0, capi_get_u16(message + 2));
    case orva::MANU_ORVA_DOWNLOAD_REQ:
        context->srec_outstanding = 0;
        context->srec_processed = 0;
        /* One update at a time: a second application that asked while the
           first one's start was on its way would take the update over, and
           the first would never hear how it ended. */
        if (!state_in(state, {PC_STANDBY, PC_DOWNLOAD}) || context->download_owner != 0) {
            refuse_download(context, message);
            return STATUS_SUCCESS;
        }
        context->download_owner = capi_get_u16(message + 2);
        /* The worker starts it: PC1 from standby, PC2 from the loader. */
        TA_Post(context, TA_EV_DOWNLOAD);
        return STATUS_SUCCESS;
    case orva::MANU_ORVA_DOWNLOAD_DATA: {
        /* The firmware text goes into one pool buffer. */
        if (payload_length == 0 || payload_length > TA_LARGE_SIZE) {
            return STATUS_INVALID_PARAMETER;
        }
        u8* data = AllocData(context, payload_length);
        if (data == nullptr) {
            return STATUS_NO_MEMORY;
        }
        std::memcpy(data, payload, payload_length);
        for (u16 i = 0; i < payload_length; i++) {
            if (payload[i] == '\n') {
                context->srec_outstanding++;
            }
        }
        /* Confirmed from the worker, once a credit is there for it; owed
           before the text can reach the adapter, so that the confirmation
           comes before anything the adapter answers to it. */
        InterlockedIncrement(&context->fw_acks);
        TA_Post(context, TA_EV_FIRMWARE);
        SetStateTimer(context, DOWNLOAD_DATA_MS);
        TA_WriteFirmware(context, data, payload_length);
        return STATUS_SUCCESS;
    }
    case orva::MANU_ORVA_DOWNLOAD_FINISH:
        TA_Post(context, TA_EV_FINISH);
        return STATUS_SUCCESS;
    case orva::MANU_ORVA_DOWNLOAD_ABORT:
        TA_Post(context, TA_EV_ABORT);
        return STATUS_SUCCESS;
    default:
        return STATUS_SUCCESS;
    }
}

} // namespace

NTSTATUS ORVATA_PutMsg(ORVATA_Context* context, const u8* message) {
    TA_SEAM(put_msg, STATUS_DEVICE_BUSY, context, message);
    if (context == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    Card* card = context->card;
    const u16 length = capi_get_u16(message);
    const u8 command = message[4];
    const u8 sub = message[5];
    if (length < 12) {
        return STATUS_INVALID_PARAMETER;
    }
    if (command == 0xFF && sub == 0x80 && length >= MANU_HEADER &&
        capi_get_u32(message + 12) == orva::MANU_ORVA_SET_INDEX) {
        return STATUS_SUCCESS;
    }
    if ((capi_get_u32(message + 8) & 0x7F) != card->controller) {
        return STATUS_INVALID_PARAMETER;
    }
    /* A request of an application the adapter does not know would go out
       under another application's id. */
    const u16 applid = capi_get_u16(message + 2);
    u16 mapped = 0;
    if (applid != 0 && !FindUserId(card, applid, BY_APPLID, &mapped)) {
        TA_Log(context, 4, "Message of unknown application %d refused", applid);
        return STATUS_DEVICE_NOT_READY;
    }
    const u8 state = context->state;
    if (command == 0xFF && sub == 0x80) {
        return manufacturer_req(context, message, length);
    }
    if (command == 0xFF && sub == 0x83) {
        if (length >= MANU_HEADER && capi_get_u32(message + 12) == orva::MANU_CARD_BOD_SUSPEND) {
            return relay(context, message, length);
        }
        return STATUS_SUCCESS;
    }
    if ((command == 0x02 || command == 0x04) && sub == 0x80) {
        return state_in(state, {PC_STANDBY, PC_ONLINE1, PC_ONLINE0, PC_ONLINE})
                   ? relay(context, message, length)
                   : STATUS_DEVICE_NOT_READY;
    }
    if (command == 0x04 && sub == 0x83) {
        return state_in(state, {PC_ONLINE0, PC_ONLINE}) ? relay(context, message, length)
                                                        : STATUS_DEVICE_NOT_READY;
    }
    if (command == 0x02 && sub == 0x83) {
        if (state == PC_ONLINE) {
            return relay(context, message, length);
        }
        /* The call ends for the application that answered it: under
           application id 0 the driver would offer it to the listeners,
           and the one that took the call would never hear of it. */
        u8 ind[14] = {};
        capi_put_u16(ind, sizeof ind);
        capi_put_u16(ind + 2, applid);
        ind[4] = 0x04;
        ind[5] = 0x82;
        capi_put_u16(ind + 6, 1);
        std::memcpy(ind + 8, message + 8, 4);
        capi_put_u16(ind + 12, REASON_NO_CARD);
        CAPI_routine(card, ind, sizeof ind);
        return STATUS_SUCCESS;
    }
    if (command == 0x86 && sub == 0x80) {
        return state == PC_ONLINE ? relay_data(context, message, length) : STATUS_DEVICE_NOT_READY;
    }
    const u8 online_only[][2] = {
        {0x01, 0x80}, {0x08, 0x80}, {0x80, 0x80}, {0x82, 0x80}, {0x84, 0x80},
        {0x87, 0x80}, {0x03, 0x83}, {0x08, 0x83}, {0x82, 0x83}, {0x83, 0x83},
        {0x84, 0x83}, {0x87, 0x83}, {0x88, 0x83},
    };
    for (const auto& entry : online_only) {
        if (entry[0] == command && entry[1] == sub) {
            return state == PC_ONLINE ? relay(context, message, length) : STATUS_DEVICE_NOT_READY;
        }
    }
    return STATUS_SUCCESS; /* LISTEN_REQ, DATA_B3_RESP and the rest are dropped */
}

#undef TA_SEAM

} // namespace isdnorva
