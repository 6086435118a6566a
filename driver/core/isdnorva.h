/* The records of the driver frame.

   One CapiEntry per driver, the extension of the control device
   "\Device\ISDNORVA"; one Card per adapter, the extension of the adapter's
   device object; one CapiAlias on the CAPI alias device. Each begins with a
   32-bit signature by which code that walks the driver's device objects tells
   them apart. The CapiEntry owns the application slots, the notification
   nodes and their four locked lists, the three driver-wide threads' run
   pointers and events, and the tables indexed by adapter instance (0 to 14,
   the decimal name of the instance's class key). */
#pragma once

#include "kernel_services.h"

#include <cstdint>

/* Marks a stand-in: a definition that holds the place of a routine of a
   part not built yet. It is weak, so that the part's own definition replaces
   it without a clash once both are linked into one image. */
#define ORVA_STAND_IN __attribute__((weak))

namespace isdnorva {

typedef std::uint8_t u8;
typedef std::uint16_t u16;
typedef std::uint32_t u32;
typedef std::int32_t i32;

struct Context;
struct W32Context;
struct LogControl;
struct SerenumPort;
struct RedialEntry;
struct User;
struct POTS_Client;

enum : u32 {
    CAPI_ENTRY_SIGNATURE = 0xAAAAAAAA,
    CARD_SIGNATURE = 0x55555555,
    CAPI_ALIAS_SIGNATURE = 0xAAAA5555,
};

enum {
    MAX_INSTANCES = 15, /* instance keys 0000 to 0014 fit the name tables */
    MAX_CARDS = 16,     /* cards, log_options and controller_of have 16 entries */
    MAX_SLOTS = 20,     /* application slots */
    NOTIFY_NODES = 100,
    BUNDLES_PER_INSTANCE = 4,
    CARD_NAME_SIZE = 16, /* 15 characters and a zero */
    DRIVER_KEY_CHARS = 64,
    INFO_MASK_ENTRIES = 11,
    MLP_WINDOW = 32,
    MLP_DATA_SIZE = 6128,
    MLPQ_BUFFERS = 32,
    MLPQ_DATA_SIZE = 1535,
    CAPI_MESSAGE_MAX = 264,
    CAPI_PROFILE_SIZE = 64,
};

/* A list head with its own spin lock, used with the interlocked list calls. */
struct LockedList {
    LIST_ENTRY head;
    KSPIN_LOCK lock;
};

/* A notification queued for one of the driver-wide threads. */
struct NotifyNode {
    LIST_ENTRY link;
    u32 signal_data;
};

struct ContextSlot {
    Context* context; /* null while the slot is free */
};

} // namespace isdnorva

/* The bundle and link records of the multilink manager. */
#include "mlp_records.h"

namespace isdnorva {

struct MLPData {
    u8 data[MLP_DATA_SIZE];
};

struct MLPQ {
    u8 in_use;
    u8 data[MLPQ_DATA_SIZE];
};

/* Channel index 0 = D, 1 = B1, 2 = B2. */
struct ChannelStatistics {
    u32 frames_in[3];
    u32 bytes_in[3];
    u32 frames_out[3];
    u32 bytes_out[3];
    u16 error_counts[4][3];
};
static_assert(sizeof(ChannelStatistics) == 72);

struct InfoMaskEntry {
    u32 element;       /* Q.931 information element id */
    u32 info_mask_bit; /* CAPI info-mask bit */
};

typedef void (*OutsideCallback)(const char* card_name, u32 code, u32 value);

struct CapiEntry {
    u32 signature;
    PDEVICE_OBJECT device;
    struct Card* cards[MAX_CARDS];
    OutsideCallback callback;
    NotifyNode* node_pool;
    volatile u32* pots_run;
    volatile u32* w32_run;
    volatile u32* mlp_run;
    KEVENT thread_event;
    KEVENT pots_event;
    KEVENT w32_event;
    KEVENT mlp_event;
    DevMLP* bundles;
    W32Context* w32_contexts;
    LogControl* log;
    SerenumPort* serial_ports;
    DevMLP bundle_store[MAX_INSTANCES][BUNDLES_PER_INSTANCE];
    i32 enum_cursor;
    InfoMaskEntry info_mask_table[INFO_MASK_ENTRIES];
    LockedList free_nodes;
    LockedList pots_queue;
    LockedList mlp_queue;
    LockedList w32_queue;
    ContextSlot slots[MAX_SLOTS];
    u16 next_applid;
    WCHAR driver_keys[MAX_INSTANCES][DRIVER_KEY_CHARS];
    char card_names[MAX_INSTANCES][CARD_NAME_SIZE];
    u8 log_options[MAX_CARDS];
    u8 controller_of[MAX_CARDS];
    u8 next_controller;
    u8 started_cards;
    u8 dos_link;
    u8 win98;
};

struct CapiAlias {
    u32 signature;
    CapiEntry* capi;
    WCHAR name[16];
};

struct Card {
    u32 signature;
    PDEVICE_OBJECT device;
    PDEVICE_OBJECT pdoStack;
    PDEVICE_OBJECT pdo;
    u32 info;
    CapiEntry* capi;
    RedialEntry* redials;
    void* family;
    User* users;
    KEVENT sync_event;
    PIRP system_power_irp;
    DEVICE_CAPABILITIES capabilities;
    u32 device_power;
    volatile LONG io_count;
    KEVENT idle_event;
    KEVENT drain_event;
    u8 resources_held;
    u8 started;
    u8 removed;
    u8 remove_pending;
    u8 stop_pending;
    u8 sleep_state;
    u8 profile[CAPI_PROFILE_SIZE];
    ChannelStatistics statistics;
    POTS_Client* pots[2];
    u16 bod_applid[2];
    u16 suspend_applid[2];
    u16 suspend_id[2];
    char name[CARD_NAME_SIZE];
    u8 suspend_resp[2][CAPI_MESSAGE_MAX];
    MLPData mlp_data[2];
    MLPQ mlpq[MLPQ_BUFFERS];
    u8 suspend_pending[2];
    u8 mlp_data_used[2];
    u8 ap_state;
    u8 controller;
    u8 instance;
    u8 redial_limit;
    u8 channel_state;
    u8 connections;
    u8 ta_users;
};

/* 1 on Windows 98, 0 on Windows 2000: chooses the registry roots. */
extern u8 bOS98;
extern CapiEntry* pstCapiEntry;

} // namespace isdnorva
