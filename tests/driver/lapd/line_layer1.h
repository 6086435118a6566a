// A test-only layer 1 for the driver's stack: it stands where the layer-1
// task and the chip are and carries the D channel between the driver's
// layer-1 task entry and a terminal port of the line model. PH-DATA
// requests go onto the wire as frames (the line adds the check sequence and
// takes its time at the bit rate), frames from the wire with a good check
// sequence come up as PH-DATA-IND, the activation request sends INFO1, and
// the terminal's I.430 state F7 and its loss come up as PH-ACTIVATE-IND and
// PH-DEACTIVATE-IND to LAPD and TEI management, as the layer-1 task tells
// them. One at a time: it plugs itself in while it lives.
//
// The B channels: a channel switched on (layer-1 event 2) carries the
// frames sent on it (event 1) as the chip would, transparent for a call of
// B1 1 and HDLC framed otherwise, 8 octets per 1 ms block of the line; a
// frame goes back to its owner (freed) once its last octet left. Received
// octets come up as B-pool buffers posted to NCCI_routine (event 15):
// transparent data in blocks of kTransparentBlock octets, HDLC frames with
// a good check sequence one by one.
#pragma once

#include "orva/models/hdlc.h"
#include "orva/models/line.h"

#include "orva100.h"

#include <array>
#include <deque>
#include <memory>
#include <utility>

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
    void on_b_block(orva::models::BChannel channel, std::span<const std::uint8_t> octets) override;

    static constexpr std::size_t kTransparentBlock = 64;

  private:
    struct BCarry {
        bool on = false;
        bool hdlc = false;
        orva::models::hdlc::Octets out;   // line octets still to send
        std::size_t sent = 0, queued = 0; // octets sent and queued since switched on
        std::deque<std::pair<KS_buffer*, std::size_t>> in_flight; // frame, its last octet
        std::unique_ptr<orva::models::hdlc::Encoder> encoder;
        std::unique_ptr<orva::models::hdlc::Decoder> decoder;
        orva::models::hdlc::Octets rx;
    };
    void b_switch(u8 channel, bool on);
    void b_send(KS_buffer* buffer);
    void b_deliver(u8 channel, std::span<const std::uint8_t> data);

    static void routine(ORVA100_Context* context, KS_buffer* buffer);
    static BOOLEAN activate(ORVA100_Context* context);

    ORVA100_Context* context_;
    orva::models::Line& line_;
    orva::models::TerminalId id_;
    bool active_ = false;
    std::uint64_t frames_sent_ = 0;
    std::uint64_t frames_received_ = 0;
    std::array<BCarry, 3> b_{};
};

} // namespace isdnorva::testing
