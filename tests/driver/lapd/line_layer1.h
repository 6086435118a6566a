// A test-only layer 1 for the driver's stack: it stands where the layer-1
// task and the chip are and carries the D channel between the driver's
// layer-1 task entry and a terminal port of the line model. PH-DATA
// requests go onto the wire as frames (the line adds the check sequence and
// takes its time at the bit rate), frames from the wire with a good check
// sequence come up as PH-DATA-IND, the activation request sends INFO1, and
// the terminal's I.430 state F7 and its loss come up as PH-ACTIVATE-IND and
// PH-DEACTIVATE-IND to LAPD and TEI management, as the layer-1 task tells
// them. One at a time: it plugs itself in while it lives.
#pragma once

#include "orva/models/line.h"

#include "orva100.h"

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
    static void routine(ORVA100_Context* context, KS_buffer* buffer);
    static BOOLEAN activate(ORVA100_Context* context);

    ORVA100_Context* context_;
    orva::models::Line& line_;
    orva::models::TerminalId id_;
    bool active_ = false;
    std::uint64_t frames_sent_ = 0;
    std::uint64_t frames_received_ = 0;
};

} // namespace isdnorva::testing
