/* The protocol context of a passive adapter (internal boards and the
   passive USB adapter).

   One ORVA100_Context per adapter, allocated cleared when the adapter's
   device is created and initialised once by preinit and sys_init. It holds
   the adapter's hardware state, the worker thread's task list and
   semaphore, the three buffer pools and the data of every protocol layer:
   eight call records (cst, record 0 never given to a call), the channel
   table, five LAPD data links (cct), three layer-3 link entries
   (tei_state), five TEI management slots, the TEI configuration and the
   three layer-1 channel blocks. The layers find their tables through iit
   and through one Task_data copy of it per task. */
#pragma once

#include "ks_buffer.h"

namespace isdnorva {

struct L1_chip_ops;

enum {
    CST_RECORDS = 8, /* record 0 and the calls 1..7 */
    CST_FIRST = 1,
    CST_LAST = 7,
    CHAN_TAB_ENTRIES = 4,
    CCT_RECORDS = 5,
    TEI_STATES = 3,
    L2M_SLOTS = 5,
    TEI_CONFIGS = 5,
    TASK_DATA_ENTRIES = 8,
    ISR_RING_SLOTS = 50,
    L1_NOTES = 16,
    KEY_EVENTS = 20,
    X25_LINKS = 3,
    CHANNELS = 3,
    TX_RING_SLOTS = 10,
    PENDING_EVENTS = 32,
    L3_TIMER_SLOTS = 9,
    SPID_TEXT_SIZE = 33, /* "SPID1", "SPID2" as read */
    SPID_ENDPOINT_CHARS = 20,
    SWITCH_TYPES = 28,
    /* Every timer handle of the context: T200, T203 and the busy recheck
       of each data link, T202 of each TEI management slot, the SPID timer
       of each TEI state, the call timers of each call record with its
       V.120 retry and X.25 call timer, T20 of each packet link, and layer
       1's two detection timers, T3, T4 and the idle-link timer. The
       timers' pool holds two buffers a handle: one armed, one stopped
       after its expiry was posted and still on its way to its routine. */
    TIMER_HANDLES = CCT_RECORDS * 3 + L2M_SLOTS + TEI_STATES + CST_RECORDS * (L3_TIMER_SLOTS + 2) +
                    X25_LINKS + 5,
    TIMER_BUFFERS = 2 * TIMER_HANDLES,
    POOL_BLOCKS_MAX = TIMER_BUFFERS > int{POOL0_BUFFERS} ? TIMER_BUFFERS : int{POOL0_BUFFERS},
    /* The largest chip access block is the USB adapter context (c541.h). */
    CHIP_ACCESS_BYTES = 3072,
};

/* Task_data entries by task. */
enum TaskDataIndex : u8 {
    TASK_DATA_L1 = 0,
    TASK_DATA_LAPD = 1,
    TASK_DATA_TEI = 2,
    TASK_DATA_L3 = 3,
    TASK_DATA_CAPI = 6,
};

/* ---- LAPD data link */
struct cct {
    KS_queue ack_queue;
    KS_queue transmit_queue;
    KS_queue pending_queue;
    u8 sapi;
    u8 tei; /* 0xFF = free; 127 = not yet assigned */
    u8 channel;
    u8 spare;
    KS_buffer* t200_timer;
    KS_buffer* t203_timer;
    KS_buffer* busy_timer;
    u32 t200_ms;
    u32 t203_ms;
    u16 retry_limit;
    u16 info_limit;
    u8 vs, vr, va;
    u8 last_ns;
    u8 k;
    u8 address_form;
    u8 reject_exception;
    u8 peer_busy;
    u8 rc;
    u8 l3_initiated;
    u8 modulus;
    u8 state;
    u8 release_pending;
    u8 own_busy;
    u8 cr_cmd_tx, cr_rsp_tx;
    u8 cr_cmd_rx, cr_rsp_rx;
    /* Layer 1 went down under the established link: it is established
       again, before anything is sent, once the line is back. */
    u8 line_lost;
    /* I frames of the link that layer 1 holds and has not yet sent. */
    u8 in_layer1;
};

/* ---- TEI management */
struct l2m_slot {
    u8 slot_state;
    u8 slot_tei;
    u8 sapi_count;
    u8 sapi_list[3];
    u16 ri;
    KS_buffer* t202_timer;
    u8 retries;
    u8 spare[3];
};

/* The layer-3 view of a data link: entries 0 and 1 the SAPI-0 endpoints,
   entry 2 the broadcast link. */
struct tei_state {
    KS_queue out_queue;
    KS_queue in_queue;
    u8 link_tei;
    u8 link_state;
    u8 link_event;
    u8 endpoint_state;
    u8 endpoint_event;
    char spid[SPID_ENDPOINT_CHARS + 1];
    u8 endpoint_ready;
    u8 usid;
    u8 tid;
    u8 spare[3];
    KS_buffer* spid_timer;
};

enum TeiKind : u8 { TEI_KIND_NONE = 0, TEI_FIXED = 1, TEI_AUTOMATIC = 2 };
enum TeiService : u8 {
    TEI_SERVICE_NONE = 0,
    TEI_SERVICE_SAPI0_FIRST = 1,
    TEI_SERVICE_SAPI0_SECOND = 2,
    TEI_SERVICE_SAPI16 = 3,
};
enum : u8 { TEI_AUTO = 0xFF, TEI_FREE = 0xFF, TEI_BROADCAST = 127 };

struct tei_config {
    u8 tei; /* TEI_AUTO: assigned by TEI management */
    u8 state;
    u8 kind;
    u8 service;
};
static_assert(sizeof(tei_config) == 4);

/* ---- call record */

/* The received elements of the last parsed message: where each element
   lies in that message (its identifier octet), how many of the repeatable
   kinds were kept, which kinds occurred (present) and passed their check
   (valid), and which identifiers occurred at all. Valid only while that
   message is handled. */
enum : u32 { IE_BIT_OCTETS = 7, IE_SEEN_OCTETS = 255 };
struct cst_elements {
    u8* bearer;
    u8* cause[2];
    u8 cause_count;
    u8* call_state;
    u8* channel_id;
    u8* facility;
    u8* progress[2];
    u8 progress_count;
    u8* notification;
    u8* display;
    u8* date_time;
    u8* keypad;
    u8* info_request;
    u8* signal;
    u8* element_4a;
    u8* endpoint_id;
    u8* connected_nbr;
    u8* connected_subaddrs;
    u8* calling_nbr;
    u8* calling_subaddrs;
    u8* called_nbr;
    u8* called_subaddrs;
    u8* redirecting_nbr;
    u8* redirection_nbr[2];
    u8 redirection_count;
    u8* restart_ind;
    u8* low_layer_comp;
    u8* high_layer_comp;
    u8* user_user;
    u8* redirecting_subaddrs;
    u8* management;
    u8 present[IE_BIT_OCTETS];
    u8 valid[IE_BIT_OCTETS];
    u8 seen[IE_SEEN_OCTETS];
};

/* The layer-3 part of a call record. */
struct cst_l3 {
    u8 call_state;
    u8 previous_state;
    u8 pending_event;
    u8 voice_law;
    u8 b_channel; /* 0 none, 1 B1, 2 B2, 3 any */
    KS_address dl_address;
    u16 call_reference; /* 0 = record free */
    u8 diagnostics[20];
    u8 retransmit;
    u8 channel_changed;
    KS_buffer* saved_setup;
    KS_buffer* timers[L3_TIMER_SLOTS];
    u8 element_verdict;
    cst_elements elements;
    /* The reason a timer expiry or a lost link gave the clearing in
       progress; the indication that ends it keeps it. */
    u16 clearing_reason;
    /* A clearing message (DISCONNECT, RELEASE, RELEASE COMPLETE) gave the
       call its cause: a later cause does not replace it. */
    u8 clearing_cause_kept;
    /* The call was offered in a SETUP on this terminal's own data link (an
       I frame), not by broadcast. */
    u8 offered_on_link;
};

/* The PLCI part of a call record. plci_state stays the last field, because
   deallocate_cst clears the record up to it. */
enum : u32 {
    B1_CONFIG_WORDS = 4,
    B3_CONFIG_WORDS = 8,
    B3_STATION_ID_MAX = 20,
    B3_HEAD_LINE_MAX = 40,
};
struct cst_plci {
    u8 cip;
    u16 info_word;       /* CAPI Info or Reason of the next event */
    u16 msg_counter;     /* message number of the call's next indication */
    u8 alert_sent;       /* the first ALERT_REQ of an offered call was taken */
    u8 clearing_cause;   /* Q.931 cause of the DISCONNECT or RELEASE COMPLETE asked for */
    u8 received_cause;   /* last received cause value, masked with 0x7F */
    u8 keypad_dialling;  /* the called number goes out as keypad facility */
    u8 early_b3;
    /* The structs of the message in hand (length octet first), null when
       empty; valid only while that message is handled. */
    const u8* bc;
    const u8* called_nbr;
    const u8* called_subaddr;
    const u8* calling_nbr;
    const u8* calling_subaddr;
    const u8* connected_nbr;
    const u8* connected_subaddr;
    const u8* facility;
    const u8* hlc;
    const u8* keypad;
    const u8* llc;
    const u8* user_user;
    /* The B protocol: zeros are B1 0 HDLC, B2 0 X.75 SLP, B3 0 transparent. */
    u16 b1_protocol;
    u16 b2_protocol;
    u16 b3_protocol;
    u16 b1_config[B1_CONFIG_WORDS]; /* rate, bits per character, parity, stop bits */
    u16 b2_options;                 /* B2 7 */
    u8 b2_address_a;
    u8 b2_address_b;
    u8 b2_modulo;
    u8 b2_window;
    u16 b2_direction; /* B2 8 and 10 */
    u16 b2_code_words;
    u16 b2_max_string;
    u16 b3_config[B3_CONFIG_WORDS]; /* B3 1..3: LIC, HIC, LTC, HTC, LOC, HOC, modulo, window */
    u16 b3_resolution;              /* B3 4 */
    u16 b3_format;
    u8 b3_station_id[B3_STATION_ID_MAX + 1]; /* length octet first */
    u8 b3_head_line[B3_HEAD_LINE_MAX + 1];
    u8 plci_state; /* 0 = idle */
};

/* The logical connection of a call record. queue[0] is the send queue of
   the B3 protocols, queue[1] the received data held until the connection
   is active and the application's window has room; everything from
   `state` on is cleared with the connection. */
enum : u32 { NCPI_MAX = 154 };
/* The V.120 task's part of a connection (driver/stack/v120). */
struct v120_ncci {
    u8 own_header;
    u8 peer_header;
    u8 own_cs;
    u8 peer_cs; /* 0 when the last frame had no control-state octet */
    KS_buffer* reassembly;
    KS_buffer* retry_timer;
    /* Pieces handed to the link and not yet back from it, and whether the
       message at the head of the send queue has sent its first piece. */
    u8 pieces_out;
    u8 cutting;
};
/* A message to the application, or an event for the B3 task, that found
   pool 0 empty: it waits in its connection's order, with what it
   carries, and is built when a buffer is free. */
enum : u32 { NCCI_WAITING_MAX = 8 };
enum : u8 { NCCI_PART_INFO = 1, NCCI_PART_HANDLE = 2, NCCI_PART_NCPI = 4 };
struct ncci_message {
    TaskRoutine task; /* an event for this B3 task, not a message */
    u16 word;
    u16 msgno;
    u16 applid;
    u8 plci;
    u8 ncci;
    u8 parts;
    u16 info;
    u16 handle;
    u16 ncpi_length;
    u8 ncpi[NCPI_MAX];
};
struct NCCI_data {
    KS_queue queue[2];
    /* DATA_B3_RESPs given and not yet counted in data_ind_unanswered: the
       put-message entry adds them on the caller's thread, the worker thread
       takes them. While received data waits, `reserve` is the pool-0 buffer
       the worker thread set aside to be woken with; `wake` holds it while
       it is free to be posted, and whoever exchanges it out posts it. */
    volatile LONG answers;
    KS_buffer* volatile wake;
    KS_buffer* reserve;
    u8 state;
    u8 local_disconnect;
    v120_ncci v120;
    u16 ncpi_length;
    u8 ncpi[NCPI_MAX];
    u16 info_word;
    u16 data_ind_counter;
    /* DATA_B3_INDs the application has not answered yet; received data
       waits in queue[1] while they fill the application's window. */
    u16 data_ind_unanswered;
    /* FIXME: the V.120 and X.25 tasks give their fields. */
    u8 b3_task_area[64];
    /* The messages waiting for a buffer, oldest at `waiting_first`; while
       any waits, received data waits behind them, and `build_timer`
       looks for a buffer again. */
    u8 waiting_first;
    u8 waiting_count;
    KS_buffer* build_timer;
    ncci_message waiting[NCCI_WAITING_MAX];
};

struct cst {
    KS_queue pending_queue;
    u16 appl_id;
    u8 plci; /* 1..7, written by allocate_cst */
    u8 direction;
    cst_l3 l3;
    cst_plci plci_part;
    NCCI_data ncci;
};

/* ---- channel table: [0] D, [1] B1, [2] B2, [3] any channel */
enum ChanState : u8 { CHAN_FREE = 0, CHAN_RESERVED = 1, CHAN_SWITCHED = 2 };
struct chan_tab {
    cst* call;
    u8 state;
    u8 spare[3];
};

/* ---- layer-1 channel block */

/* V.110 rate adaptation of a B channel in B mode 5 (driver/stack/v110):
   characters of the transmit ring go out in 80-bit frames, received frames
   come back as characters in the receive slots. */
enum : u32 {
    V110_FRAME_BITS = 80,
    V110_BLOCK_MAX = 128,
};
struct v110_block;
/* Where characters are taken from or put to: what is left, and the next. */
struct v110_buffer {
    u16 count;
    u8* pointer;
};
typedef void (*v110_buffer_routine)(ORVA100_Context* context, v110_block* block,
                                    v110_buffer* buffer, u8* flag);
typedef void (*v110_event_routine)(ORVA100_Context* context, v110_block* block, u8* flag);
/* Where a block takes its characters from and puts them to, and whom it
   tells of synchronisation. */
struct v110_routines {
    v110_buffer_routine release_downstream;
    v110_buffer_routine get_downstream;
    v110_buffer_routine get_upstream;
    v110_buffer_routine put_upstream;
    v110_event_routine synchronized;
    v110_event_routine signal_lost;
};

struct v110_block {
    /* receiving */
    u16 rx_bit_count;  /* data bits of the character being received */
    u16 rx_mark_count; /* marks in a row while expecting a start bit */
    u16 samples_per_bit;
    u8 rx_char;
    u8 rx_template[V110_FRAME_BITS + 1];
    u16 s_on_seen;
    u16 hunt_count;
    u16 bits_per_octet;
    u16 rx_position; /* 1..80 */
    u16 bad_frames;
    u16 frame_error;
    u16 sync_state; /* 0 hunting, 1 synchronised, 2 hunting again */
    u16 s_off_count;
    u16 s_off_frame_start; /* the S-off count when the frame began */
    u16 data_count;
    /* transmitting */
    u16 tx_bits_per_octet;
    u16 tx_position;  /* 1..80 */
    u16 tx_bit_count; /* within the character being sent; above char_length: none */
    u16 char_length;
    u8 idle_mask;
    u8 tx_template[V110_FRAME_BITS + 1];
    u16 to_produce;
    u16 disconnect;
    u8* output;
    u16 tx_enabled;
    u16 buffers_available;
    u8 e_bits[3];
    /* sampling of received characters: the rate's template and where the
       character ends in it */
    u8 sampling_template[36];
    u16 sampling_end;
    /* the line octets of an idle frame, by S (bit 0) and X (bit 1), and
       of a disconnect frame, one per group of bits_per_octet positions */
    u8 idle_octets[4][V110_FRAME_BITS];
    u8 disconnect_octets[V110_FRAME_BITS];
    u32 rehunt_budget; /* receive blocks in 3 seconds */
    u32 hunt_budget;   /* receive blocks left before the channel is given up */
    u16 user_rate;     /* 0 while no supported rate is configured */
    u16 stop_bits;
    u16 char_bits;
    u16 data_positions; /* per frame at the rate */
    u16 upstream_capacity;
    v110_buffer upstream;
    v110_buffer downstream;
    v110_routines routines;
    u16 sampling_position; /* index into sampling_template */
    u16 tx_shift;
    u8 tx_block[V110_BLOCK_MAX];
    u8 rx_block_size;
    u8 tx_block_size;
    u8 channel;
    /* characters received while no receive buffer was there to take them */
    u32 lost_chars;
};

struct chan_block {
    ORVA100_Context* context;
    u8* rx_pointer;
    u8* tx_pointer;
    KS_buffer* frame_to_send;
    KS_buffer* tx_ring[TX_RING_SLOTS];
    KS_queue tx_queue;
    /* A slot's `data` field holds its data buffer (a KS_buffer of the
       channel's pool), or null. */
    KS_buffer rx_ring[RX_SLOTS];
    v110_block v110;
    u16 block_size;
    u16 rx_count;
    u16 rx_current;
    u16 rx_next;
    u16 tx_remaining;
    u16 tx_read;
    u16 tx_write;
    u16 chip_half_offset;
    u8 active;
    u8 tx_busy;
    u8 int_mask;
    u8 bits_per_octet;
    u8 b_mode;
    u8 channel;
    u8 fifo_size;
    u8 idle_fill[128];
    u8 v110_rx[128];
    /* Primitives that found no free receive slot to travel in, oldest
       first; posted as soon as a slot is given back. */
    u16 pending_event[PENDING_EVENTS];
    u8 pending_first;
    u8 pending_count;
    /* FIXME: the HFC-S PCI FIFO descriptors and the USB stream state. */
    u8 chip_channel[128];
};

/* The data buffer that a receive slot holds. */
inline KS_buffer* slot_buffer(const KS_buffer* slot) {
    return reinterpret_cast<KS_buffer*>(slot->data);
}
inline void set_slot_buffer(KS_buffer* slot, KS_buffer* buffer) {
    slot->data = reinterpret_cast<u8*>(buffer);
}

/* ---- tables through which the layers find their data */
struct iit {
    cst* cst_array;
    cct* cct_array;
    chan_tab* chan[CHAN_TAB_ENTRIES];
    tei_state* tei_states;
    tei_config* tei_configs;
};
static_assert(sizeof(iit) == 8 * sizeof(void*));

struct Task_data {
    iit table;               /* words 0-7 */
    void* working;           /* word 8 */
    tei_state* tei_states;   /* word 9 */
    void* working2;          /* word 10 */
    tei_config* tei_configs; /* word 11 */
};
static_assert(sizeof(Task_data) == 12 * sizeof(void*));

/* The packet link of a channel (driver/stack/x25): the requests held
   while it is not ready, its state, and the restart procedure's retry
   counter and T20. */
struct x25_link {
    KS_queue queue;
    u8 state;
    u8 retry;
    KS_buffer* restart_timer;
};

/* The analog port's ring and tone timers and what the port keeps beside
   its shadows (analog.cpp). */
struct pots_port {
    KTIMER ring_timer;
    KDPC ring_dpc;
    KTIMER tone_timer;
    KDPC tone_dpc;
    u8 timers_ready;  /* the timers and their DPCs are initialised, once */
    u8 up;            /* between the port's initialisation and its exit */
    u8 voice_channel; /* the B channel of the voice path, 0 while off */
    u8 hook_reported; /* the hook state last posted: 1 off hook */
};

/* ---- the context */
/* A change of layer 1's state (`from` to `to`), or an indication `code`
   that state `from` left alone (`unhandled` set). */
struct L1_note {
    u8 from;
    u8 to;
    u8 code;
    u8 unhandled;
};

struct ORVA100_Context {
    Card* card;
    void* interrupt;   /* the connected interrupt object, null while none */
    u32 l1_events_isr; /* set by interrupt code, under the interrupt lock */
    u32 l1_events;
    u32 listen_info_mask;
    u32 cst_cursor;
    u32 raw_port;
    u32 raw_interrupt;
    u32 raw_memory;
    u32 reg_access[2];
    u32 second_port;
    u32 port_base;
    void* mapped_registers;
    KS_buffer* detect_timer[2];
    KS_buffer* isr_ring[ISR_RING_SLOTS];
    KS_buffer* isr_taken;
    /* Entries parked while the hand-off ring was full, in order; guarded by
       the interrupt lock like the ring. */
    LIST_ENTRY isr_overflow;
    /* The chip family's layer-1 operations, and the deferred procedure
       call of the interrupt hand-off. */
    const L1_chip_ops* l1_ops;
    KDPC isr_dpc;
    KS_buffer* idle_release_timer;
    KS_buffer* t3_timer;
    KS_buffer* t4_timer;
    ::isdnorva::iit* iit_pointer;
    void* x25_work[5];
    KSEMAPHORE task_semaphore;
    KS_queue task_list;
    ::isdnorva::iit iit;
    ::isdnorva::cst cst[CST_RECORDS];
    ::isdnorva::chan_tab chan_tab[CHAN_TAB_ENTRIES];
    ::isdnorva::cct cct[CCT_RECORDS];
    ::isdnorva::tei_state tei_state[TEI_STATES];
    ::isdnorva::l2m_slot l2m_slot[L2M_SLOTS];
    ::isdnorva::Task_data Task_data[TASK_DATA_ENTRIES];
    u8 x25_flags[3];
    u8 v120_bytes[2];
    x25_link x25_links[X25_LINKS];
    KS_buffer key_events[KEY_EVENTS];
    ::isdnorva::pots_port pots;
    KS_queue pools[POOL_COUNT];
    ::isdnorva::chan_block chan_block[CHANNELS];
    u16 pool_free[POOL_COUNT];
    u16 pool_low_water[POOL_COUNT];
    u16 pots_appl_id;
    u16 voice_cip;
    u16 x25_word;
    u16 l3_event;
    u16 l2_rx_event;
    u16 l2_rx_control;
    u16 isr_ring_read;
    u16 isr_ring_write;
    std::int16_t l2m_slot_index;
    u16 l2m_ri_sequence; /* TEI management's reference-number sequence */
    u8 pool_low[POOL_COUNT];
    ::isdnorva::tei_config tei_config[TEI_CONFIGS];
    char spid1[SPID_TEXT_SIZE];
    char spid2[SPID_TEXT_SIZE];
    volatile u8 thread_run;
    u8 dpc_running;
    u8 dpc_queued;
    u8 t4_running;
    u8 analog_port;
    u8 tones;
    u8 u_interface;
    u8 pots_state[3];
    u8 off_hook; /* the analog port's handset: 0 on-hook */
    u8 isr_flags[3];
    u8 t3_expired;
    u8 ptp;
    u8 x25_dch;
    u8 key_event_index;
    u8 switch_index;
    u8 codec;
    u8 tei_circuit;
    u8 tei_packet;
    u8 lapd_parse[8];
    u8 l3_cause;
    u8 pots_int_mask;
    u8 pots_control;
    u8 l1_state;
    u8 activation_progress;
    u8 activation_request;
    u8 chip_family;
    u8 card_type;
    u8 self_test[2];
    u8 requested_d_state;
    u8 reg_access_bytes[2];
    /* Layer 3, for the message or request in hand: the received call
       reference (0xFFFF dummy) and message type, and the link entry. */
    u16 l3_rx_call_reference;
    u8 l3_rx_message_type;
    ::isdnorva::tei_state* l3_link;
    /* Signalled by the worker thread as it ends; Stop_Thread waits on it. */
    KEVENT worker_exit;
    /* Layer 1's state changes and the C/I indications its state left
       alone, noted under the interrupt lock for the worker thread to
       write to the driver log (l1core.h); oldest first. */
    L1_note l1_notes[L1_NOTES];
    u8 l1_note_read;
    u8 l1_note_write;
    /* Blocks that format_buffer built, per pool, wherever their buffers are. */
    u16 pool_built[POOL_COUNT];
    KS_buffer* pool_blocks[POOL_COUNT][POOL_BLOCKS_MAX];
    /* Per chip family the register map and shadows, or the USB adapter
       context for adapter type 64. */
    u8 chip_access[CHIP_ACCESS_BYTES];
};

enum : u8 {
    CHIP_FAMILY_IPAC = 1,
    CARD_TYPE_PASSIVE_USB = 64,
    /* layer-1 states, after the I.430 terminal states */
    L1_STATE_F3 = 3,
    L1_STATE_F4 = 4,
    L1_STATE_F5 = 5,
    L1_STATE_F6 = 6,
    L1_STATE_F7 = 7,
    L1_STATE_F8 = 8,
};
enum : u32 {
    /* The IPAC's interrupt-mask shadow in the chip access block, behind
       its five port words (siemens.h). */
    CHIP_ACCESS_IPAC_MASK = 20,
};

/* The number of blocks a pool is built with. */
u16 pool_size(u16 pool);

/* ---- stack system initialisation */
enum SysInitResult : u16 { SYS_INIT_READY = 0, SYS_INIT_NO_POOLS = 1 };
/* The status for the caller of sys_init to fail the adapter with. */
NTSTATUS sys_init_status(u16 result);

void preinit(ORVA100_Context* context);
u16 sys_init(ORVA100_Context* context);
void init_vb(ORVA100_Context* context);
void init_all_queue(ORVA100_Context* context);
void init_from_registry(ORVA100_Context* context);
void sys_config_init(ORVA100_Context* context);
void sip_build_iit(ORVA100_Context* context);
void sip_build_cst(ORVA100_Context* context);
void sip_build_chan_tabs(ORVA100_Context* context);
void sip_build_cct(ORVA100_Context* context);
void sip_build_tei_state(ORVA100_Context* context);
void sip_build_config(ORVA100_Context* context);
void Task_data_init(Task_data* task_data, const iit* table);

} // namespace isdnorva
