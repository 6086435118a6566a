// A test chip family under the driver's layer-1 core, wired to a terminal
// port of the line model. It stands where a layer-1 controller chip is:
// frames the core starts (Sync_Write_D) go onto the wire (the line adds the
// check sequence and takes its time at the bit rate) and come back to the
// layer-1 task as transmitted; frames from the wire with a good check
// sequence are stored into the receive slots and, with the terminal's I.430
// state changes (F7 reached: PH-ACTIVATE-IND; F7 lost: T4 started; back to
// F7: T4 stopped; F3 from an active line: PH-DEACTIVATE-IND), parked in the
// hand-off ring by an interrupt routine, on the simulated PC's interrupt
// line and deferred procedure call. The activation request sends INFO1.
// One at a time: it plugs itself into the context while it lives, and at
// its end it leaves like a removed chip (interrupt disconnected, rings
// emptied, layer-1 timers stopped).
#pragma once

#include "orva/hal/hal.h"
#include "orva/models/line.h"

#include "orva100.h"

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace isdnorva::testing {

class LineLayer1 final : public orva::models::LineTerminal {
  public:
    LineLayer1(ORVA100_Context* context, orva::models::Line& line);
    ~LineLayer1() override;

    orva::models::TerminalId id() const { return id_; }
    std::uint64_t frames_sent() const { return frames_sent_; }
    std::uint64_t frames_received() const { return frames_received_; }

    void on_layer1(orva::models::TerminalState state) override;
    void on_d_frame(std::span<const std::uint8_t> frame, orva::models::FrameCheck check) override;
    void on_b_block(orva::models::BChannel, std::span<const std::uint8_t>) override {}

  private:
    // What the chip saw on the wire, in order, for its interrupt routine.
    struct WireEvent {
        std::optional<orva::models::TerminalState> state;
        std::vector<std::uint8_t> frame;
    };

    static BOOLEAN interrupt_routine(PKINTERRUPT interrupt, PVOID self);
    static void start_tx(ORVA100_Context* context, chan_block* block);
    static void change_d_state(ORVA100_Context* context);
    void new_state(orva::models::TerminalState state, u8* flag);
    void received(const std::vector<std::uint8_t>& frame, u8* flag);
    void raise(WireEvent event);

    ORVA100_Context* context_;
    orva::models::Line& line_;
    orva::models::TerminalId id_;
    std::unique_ptr<orva::hal::Hal> own_hal_;
    std::unique_ptr<orva::hal::InterruptPin> pin_;
    PKINTERRUPT interrupt_ = nullptr;
    std::deque<WireEvent> wire_;
    std::uint64_t frames_sent_ = 0;
    std::uint64_t frames_received_ = 0;
};

} // namespace isdnorva::testing
