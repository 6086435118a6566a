/* The entry points of the protocol layers that the task services and the
   stack initialisation call. The layers own them; until a layer is in
   place its entry here does the least that keeps the adapter sound (a task
   routine frees the buffer it is given). */
#pragma once

#include "orva100.h"

namespace isdnorva {

/* Layer 1: one step of the chip start (0 reset, 1 chip initialisation,
   2 FIFO parameters, interrupt masks and analog port). */
void Phys_Init(ORVA100_Context* context, u8 step, u8 keep_indexes);
/* TEI management: the configured fixed TEIs are assigned. */
void l2m_tei_fixed_init(ORVA100_Context* context);
/* The task routines of the layers. */
void L3_routine(ORVA100_Context* context, KS_buffer* buffer);
void L2_routine(ORVA100_Context* context, KS_buffer* buffer);
void PLCI_routine(ORVA100_Context* context, KS_buffer* buffer);
void L1_routine(ORVA100_Context* context, KS_buffer* buffer);
/* Layer 3's lookup tables, filled by l3e_init. */
void l3e_build_tables();

/* Start values of the layers, called by sys_init. */
void l2p_init(ORVA100_Context* context);
void l2m_init(ORVA100_Context* context);
void l3e_init(ORVA100_Context* context);
void x25_init(ORVA100_Context* context);

/* Layer 1's activation request (TRUE when layer 1 is already synchronised
   or active). */
BOOLEAN Phys_Activate(ORVA100_Context* context);
/* Tells LAPD and TEI management that layer 1 became active or inactive,
   each in a pool-0 buffer of its own. */
void L1_send_act_deact_ind(ORVA100_Context* context, u8 active);
/* The task routines of X.25 and V.120. */
void X25_routine(ORVA100_Context* context, KS_buffer* buffer);
void V120_routine(ORVA100_Context* context, KS_buffer* buffer);

/* Delay in ms after which layer 3 releases an idle data link, by
   SwitchIndex; 0 = never released. */
extern const u32 l2_disc_timer[SWITCH_TYPES];

} // namespace isdnorva
