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
//
// The B channels: a channel the core sets up carries the frames of its
// transmit ring as the chip would, HDLC framed in the HDLC modes and as
// they are in the transparent mode (taken from the ring on the channel's
// own interrupts), 8 octets per 1 ms block of the line; a frame comes back
// as transmitted once its last octet left. Received octets are stored into
// the channel's receive slots: HDLC frames with a good check sequence one
// by one, transparent data in blocks of kTransparentBlock octets.
#pragma once

#include "orva/hal/hal.h"
#include "orva/models/hdlc.h"
#include "orva/models/line.h"

#include "orva100.h"

#include <array>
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
    void on_b_block(orva::models::BChannel channel, std::span<const std::uint8_t> octets) override;

    static constexpr std::size_t kTransparentBlock = 64;

  private:
    // What the chip saw on the wire, in order, for its interrupt routine.
    struct WireEvent {
        std::optional<orva::models::TerminalState> state;
        std::vector<std::uint8_t> frame;
        u8 b_channel = 0; // a B block heard on B1 or B2, in `block`
        std::array<std::uint8_t, orva::models::kBOctetsPerBlock> block{};
    };
    // A B channel as the chip carries it.
    struct BCarry {
        bool on = false;
        bool hdlc = false;
        orva::models::hdlc::Octets out; // line octets, sent up to `out_at`
        std::size_t out_at = 0;
        std::size_t sent = 0, queued = 0; // octets sent and queued since set up
        std::size_t frame_end = 0;        // where the frame being sent ends
        std::unique_ptr<orva::models::hdlc::Encoder> encoder;
        std::unique_ptr<orva::models::hdlc::Decoder> decoder;
        orva::models::hdlc::Octets rx;
    };

    static BOOLEAN interrupt_routine(PKINTERRUPT interrupt, PVOID self);
    static void start_tx(ORVA100_Context* context, chan_block* block);
    static void change_d_state(ORVA100_Context* context);
    static void b_setup(ORVA100_Context* context, chan_block* block);
    static void b_shutdown(ORVA100_Context* context, chan_block* block);
    void load_frame(chan_block* block);
    void b_block(u8 channel, std::span<const std::uint8_t> octets, u8* flag);
    void b_store(u8 channel, std::span<const std::uint8_t> data, u8* flag);
    void new_state(orva::models::TerminalState state, u8* flag);
    void received(chan_block* block, std::span<const std::uint8_t> frame, u8* flag);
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
    std::array<BCarry, 3> b_{};
    u8* isr_flag_ = nullptr; // the interrupt routine's flag while it runs
};

} // namespace isdnorva::testing
