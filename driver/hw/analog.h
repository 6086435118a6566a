/* The analog telephone port of the boards that carry one: hook and DTMF
   events, ringing, the voice path and, on boards with tone support, dial
   and busy tone.

   Two register layouts. The Siemens boards (types 1 to 9) have two port
   registers beside the chip: + 3 (written only, shadow pots_int_mask: the
   port's interrupt enables and, on most types, the tone outputs) and + 5
   (shadow pots_control: voice path, codec, ringing, and on type 9 the
   tone; read, the port's status). The W6692 boards (types 12, 13, 15) use
   the chip's own registers: SQR for the hook state and the digit flag,
   PORT for the digit (read) and the ring and tone outputs (written, shadow
   pots_control), PCTL and the B channels' mode registers for the voice
   path.

   Every shadow update runs with the register write that follows it under
   the interrupt lock; the timers are set and cancelled at DISPATCH_LEVEL,
   so that their DPCs never run in the middle. */
#pragma once

#include "orva100.h"

namespace isdnorva {

/* Brings the port up at the end of layer-1 initialisation (keep: the
   initialisation keeps its buffer state, as after power-up) and down with
   the system resources. The timers are initialised at the first bring-up
   only; the exit stops them and the DPCs they queued, and switches the
   ring and tone outputs off. */
void POTS_Phys_Client_Init(ORVA100_Context* context, u8 keep);
void POTS_Phys_Client_Exit(ORVA100_Context* context);

/* Register + 3 of the Siemens boards: set or clear interrupt enables. */
void POTS_Phys_Enable_Int(ORVA100_Context* context, u8 bits);
void POTS_Phys_Disable_Int(ORVA100_Context* context, u8 bits);

/* The voice path, onto B channel 1 or 2 with the call's codec flag, and
   off: the port keeps the channel it switched, so that the path goes off
   whatever became of the call. Disconnect with channel 0 (the client's
   request) switches off the path wherever it is; with a channel, only
   when the path is on that channel. */
void POTS_Phys_Connect(ORVA100_Context* context, u8 channel, u8 codec);
void POTS_Phys_Disconnect(ORVA100_Context* context, u8 channel);

/* Ringing, 1 s on and 2 s off until switched off. */
void POTS_Phys_Ring(ORVA100_Context* context, u8 on);
void POTS_Ring(ORVA100_Context* context, u8 on);

/* The client's tone requests (dial and busy tone on and off); other codes
   do nothing. */
void TONE_routine(ORVA100_Context* context, u32 code);

/* Interrupt level (interrupt lock held): the W6692's external inputs of
   the interrupt status `status`, and the Siemens boards' port status read
   from + 5. Hook and digit events are parked in the hand-off ring for the
   layer-1 task. */
void POTS_Isr_6692(ORVA100_Context* context, u8 status, u8* flag);
void POTS_Isr_Port(ORVA100_Context* context, u8 port_status, u8* flag);

/* The type 9 board's voice path enable before its self test. */
void pci_enable_voice(ORVA100_Context* context);

} // namespace isdnorva
