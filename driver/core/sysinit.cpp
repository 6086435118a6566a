/* Stack system initialisation of a passive adapter.

   sys_init runs once when the adapter's device is created, after preinit
   and the card information: start values, every queue of the context, the
   buffer pools with the receive rings, the settings read from the
   adapter's "Properties" key, the tables through which the layers find
   their data, and the start values of the layers. Settings are read only
   here, so a changed setting takes effect when the device is created
   again. */
#include "l1core.h"
#include "orva100.h"

#include "orva/registry_names.h"
#include "regutil.h"
#include "stack_entry.h"

#include <cstring>

namespace isdnorva {

namespace names = orva::registry_names;

namespace {

enum : LONG { TASK_SEMAPHORE_LIMIT = 0x7FFFFFFF };

enum : u8 {
    SWITCH_US_MULTIPOINT = 23,
    SWITCH_US_POINT_TO_POINT = 24,
    SWITCH_US_NI1 = 25,
    SWITCH_US_NI2 = 26,
    SWITCH_US_DMS = 27,
    VOICE_CIP_SPEECH = 1,
    VOICE_CIP_AUDIO = 4,
};

/* The adapter's driver key, through which its settings are found; null
   when the context has no adapter with settings. */
const WCHAR* driver_key_of(ORVA100_Context* context) {
    Card* card = context->card;
    if (card == nullptr || card->capi == nullptr || card->instance >= MAX_INSTANCES) {
        return nullptr;
    }
    return card->capi->driver_keys[card->instance];
}

/* A binary setting; zero when it cannot be read. */
void read_binary(const WCHAR* driver_key, const names::RegistryName& name, u8* value, u32 length) {
    RtlZeroMemory(value, length);
    if (driver_key != nullptr) {
        ReadRegistry(driver_key, name.wide, REG_BINARY, value, length, TRUE);
    }
}

/* A text setting as ANSI, terminated; empty when it cannot be read. */
void read_text(const WCHAR* driver_key, const names::RegistryName& name, char* text, u32 size) {
    RtlZeroMemory(text, size);
    if (driver_key != nullptr) {
        ReadRegistry(driver_key, name.wide, REG_SZ, text, size, FALSE);
    }
    text[size - 1] = 0;
}

tei_config config_entry(u8 tei, TeiKind kind, TeiService service) {
    return tei_config{tei, 0, kind, service};
}

} // namespace

NTSTATUS sys_init_status(u16 result) {
    return result == SYS_INIT_READY ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void preinit(ORVA100_Context* context) {
    for (u8 channel = 0; channel < CHANNELS; ++channel) {
        chan_block& block = context->chan_block[channel];
        block.context = context;
        block.channel = channel;
        block.int_mask = 0xFF;
    }
    L1_InitDpc(context);
}

u16 sys_init(ORVA100_Context* context) {
    for (KS_buffer& header : context->key_events) {
        header.context = context;
        header.task_event = 0;
    }
    init_vb(context);
    init_all_queue(context);
    if (!format_buffer(context)) {
        return SYS_INIT_NO_POOLS;
    }
    init_from_registry(context);
    sys_config_init(context);
    for (Task_data& task_data : context->Task_data) {
        Task_data_init(&task_data, &context->iit);
    }
    l2p_init(context);
    l2m_init(context);
    l3e_init(context);
    x25_init(context);
    return SYS_INIT_READY;
}

void init_vb(ORVA100_Context* context) {
    if (context->chip_family == CHIP_FAMILY_IPAC) {
        context->chip_access[CHIP_ACCESS_IPAC_MASK] = 0xFF;
    }
    context->cst_cursor = CST_FIRST;
    context->key_event_index = 0;
    context->pots_int_mask = 0x42;
    context->pots_control = 0xE0;
    context->l1_state = L1_STATE_F3;
    context->activation_progress = 0;
    context->activation_request = 0;
    std::memset(context->x25_flags, 0, sizeof context->x25_flags);
    for (u16& mark : context->pool_low_water) {
        mark = POOL_LOW_WATER;
    }
}

void init_all_queue(ORVA100_Context* context) {
    for (KS_queue& pool : context->pools) {
        init_queue(&pool);
    }
    for (chan_block& block : context->chan_block) {
        init_queue(&block.tx_queue);
    }
    for (cst& record : context->cst) {
        init_queue(&record.pending_queue);
        init_queue(&record.ncci.queue[0]);
        init_queue(&record.ncci.queue[1]);
    }
    for (cct& link : context->cct) {
        init_queue(&link.ack_queue);
        init_queue(&link.transmit_queue);
        init_queue(&link.pending_queue);
    }
    for (x25_link& link : context->x25_links) {
        init_queue(&link.queue);
    }
    for (tei_state& link : context->tei_state) {
        init_queue(&link.out_queue);
        init_queue(&link.in_queue);
    }
    init_queue(&context->task_list);
    KeInitializeSemaphore(&context->task_semaphore, 0, TASK_SEMAPHORE_LIMIT);
    KeInitializeEvent(&context->worker_exit, NotificationEvent, FALSE);
}

void init_from_registry(ORVA100_Context* context) {
    const WCHAR* key = driver_key_of(context);
    u8 value[4];
    read_binary(key, names::kCodec, value, 4);
    context->codec = value[0];
    read_binary(key, names::kCallTypeVoice, value, 4);
    context->voice_cip = value[0] == VOICE_CIP_SPEECH || value[0] == VOICE_CIP_AUDIO
                             ? value[0]
                             : u8{VOICE_CIP_SPEECH};
    read_text(key, names::kSpid1, context->spid1, SPID_TEXT_SIZE);
    read_text(key, names::kSpid2, context->spid2, SPID_TEXT_SIZE);
    read_binary(key, names::kPtp, &context->ptp, 1);
    read_binary(key, names::kTeiCircuit, &context->tei_circuit, 1);
    read_binary(key, names::kX25DChannel, &context->x25_dch, 1);
    read_binary(key, names::kTeiPacket, &context->tei_packet, 1);
}

void sys_config_init(ORVA100_Context* context) {
    sip_build_iit(context);
    sip_build_cst(context);
    sip_build_chan_tabs(context);
    sip_build_cct(context);
    sip_build_tei_state(context);
    sip_build_config(context);
}

void sip_build_iit(ORVA100_Context* context) {
    context->iit_pointer = &context->iit;
}

void sip_build_cst(ORVA100_Context* context) {
    context->iit.cst_array = context->cst;
}

void sip_build_chan_tabs(ORVA100_Context* context) {
    for (int entry = 0; entry < CHAN_TAB_ENTRIES; ++entry) {
        context->iit.chan[entry] = &context->chan_tab[entry];
    }
}

void sip_build_cct(ORVA100_Context* context) {
    context->iit.cct_array = context->cct;
}

void sip_build_tei_state(ORVA100_Context* context) {
    context->iit.tei_states = context->tei_state;
}

/* The U.S. multipoint switches run two SAPI-0 endpoints with automatic
   TEIs, the U.S. point-to-point switch one, and only the other switches
   honour "PTP" and "TEI(CIRCUIT)"; "X25(DCH)" adds a fixed packet TEI
   behind the call entries. */
void sip_build_config(ORVA100_Context* context) {
    context->iit.tei_configs = context->tei_config;
    tei_config* entry = context->tei_config;
    std::memset(entry, 0, sizeof context->tei_config);
    int calls = 0;
    switch (context->switch_index) {
    case SWITCH_US_MULTIPOINT:
    case SWITCH_US_NI1:
    case SWITCH_US_NI2:
    case SWITCH_US_DMS:
        context->ptp = 0;
        entry[calls++] = config_entry(TEI_AUTO, TEI_AUTOMATIC, TEI_SERVICE_SAPI0_FIRST);
        entry[calls++] = config_entry(TEI_AUTO, TEI_AUTOMATIC, TEI_SERVICE_SAPI0_SECOND);
        break;
    case SWITCH_US_POINT_TO_POINT:
        context->ptp = 0;
        entry[calls++] = config_entry(TEI_AUTO, TEI_AUTOMATIC, TEI_SERVICE_SAPI0_FIRST);
        break;
    default:
        entry[calls++] =
            context->ptp != 0
                ? config_entry(context->tei_circuit, TEI_FIXED, TEI_SERVICE_SAPI0_FIRST)
                : config_entry(TEI_AUTO, TEI_AUTOMATIC, TEI_SERVICE_SAPI0_FIRST);
        break;
    }
    if (context->x25_dch != 0) {
        entry[calls] = config_entry(context->tei_packet, TEI_FIXED, TEI_SERVICE_SAPI16);
    }
}

void Task_data_init(Task_data* task_data, const iit* table) {
    task_data->table = *table;
    task_data->tei_states = table->tei_states;
    task_data->tei_configs = table->tei_configs;
}

} // namespace isdnorva
