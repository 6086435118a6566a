// One channel of the HSCX (or of the IPAC's HSCX part): HDLC framing with
// the independent bit framer, or extended transparent octets, between the
// host's FIFOs and a B channel.
#include "orva/models/chips/siemens.h"

#include <fmt/format.h>

namespace orva::models::chips::siemens {

namespace {

using A = Access;

#define ORVA_HSCX_REGISTERS(P)                                                                     \
    {hscx::kFifo, P "RFIFO", A::Read}, {hscx::kFifo, P "XFIFO", A::Write},                         \
        {hscx::kIsta, P "ISTA", A::ReadClears}, {hscx::kMask, P "MASK", A::Write, 0xFF},           \
        {hscx::kStar, P "STAR", A::Read, 0x48}, {hscx::kCmdr, P "CMDR", A::Write},                 \
        {hscx::kMode, P "MODE", A::ReadWrite}, {hscx::kTimr, P "TIMR", A::ReadWrite},              \
        {hscx::kExir, P "EXIR", A::ReadClears}, {hscx::kExir, P "XAD1", A::Write},                 \
        {hscx::kRbcl, P "RBCL", A::Read}, {hscx::kRbcl, P "XAD2", A::Write},                       \
        {0x26, P "RAH1", A::Write}, {hscx::kRsta, P "RSTA", A::Read},                              \
        {hscx::kRsta, P "RAH2", A::Write}, {0x28, P "RAL1", A::Write}, {0x29, P "RHCR", A::Read},  \
        {0x29, P "RAL2", A::Write}, {0x2A, P "XBCL", A::Write}, {0x2B, P "BGR", A::Write},         \
        {hscx::kCcr2, P "CCR2", A::ReadWrite}, {0x2D, P "RBCH", A::Read},                          \
        {0x2D, P "XBCH", A::Write}, {hscx::kRlcr, P "RLCR", A::ReadWrite},                         \
        {hscx::kCcr1, P "CCR1", A::ReadWrite}, {hscx::kTsax, P "TSAX", A::ReadWrite},              \
        {hscx::kTsar, P "TSAR", A::ReadWrite}, {hscx::kXccr, P "XCCR", A::ReadWrite},              \
        {hscx::kRccr, P "RCCR", A::ReadWrite},

constexpr Register kChannelA[] = {ORVA_HSCX_REGISTERS("A.")};
constexpr Register kChannelB[] = {ORVA_HSCX_REGISTERS("B.")};
#undef ORVA_HSCX_REGISTERS

constexpr std::uint32_t kBitsPerOctet = 8;

// An octet's time on a B channel of 8000 octets a second.
constexpr std::int64_t kOctetTime = kMillisecond / static_cast<std::int64_t>(kBOctetsPerBlock);

// The most the transparent transmitter holds for the line.
constexpr std::size_t kMaxTransparentQueue = 4096;

std::string prefixed(BChannel channel, const char* name) {
    return std::string(channel == BChannel::B1 ? "A." : "B.") + name;
}

} // namespace

BChannelPart::BChannelPart(SiemensBoard& board, BChannel channel, std::size_t fifo_bytes,
                           bool reports_channel_a)
    : board_(board), channel_(channel), fifo_bytes_(fifo_bytes), reports_a_(reports_channel_a),
      map_(board.hal(),
           channel == BChannel::B1 ? std::span<const Register>(kChannelA)
                                   : std::span<const Register>(kChannelB),
           board.faults()),
      rx_(prefixed(channel, "RFIFO"), fifo_bytes, board.faults()),
      tx_(prefixed(channel, "XFIFO"), fifo_bytes, nullptr),
      frame_end_watch_(board.kernel(), [this] { frame_left(); }),
      ista_(map_.id(prefixed(channel, "ISTA"))), mask_(map_.id(prefixed(channel, "MASK"))),
      star_(map_.id(prefixed(channel, "STAR"))), mode_(map_.id(prefixed(channel, "MODE"))),
      exir_(map_.id(prefixed(channel, "EXIR"))), rbcl_(map_.id(prefixed(channel, "RBCL"))),
      rsta_(map_.id(prefixed(channel, "RSTA"))), ccr1_(map_.id(prefixed(channel, "CCR1"))),
      ccr2_(map_.id(prefixed(channel, "CCR2"))) {
    map_.on_read(prefixed(channel, "RFIFO"),
                 [this](std::uint32_t) -> std::uint32_t { return rx_.read(); });
    map_.on_write(prefixed(channel, "XFIFO"),
                  [this](std::uint32_t value) { tx_.push(static_cast<std::uint8_t>(value)); });
    map_.on_read_string(prefixed(channel, "RFIFO"), [this](std::span<std::uint8_t> out) {
        rx_.read(out);
        return true;
    });
    map_.on_write_string(prefixed(channel, "XFIFO"), [this](std::span<const std::uint8_t> bytes) {
        tx_.push(bytes);
        return true;
    });
    map_.on_write(prefixed(channel, "CMDR"), [this](std::uint32_t value) { on_command(value); });
    map_.on_read(prefixed(channel, "ISTA"),
                 [this](std::uint32_t value) -> std::uint32_t { return value | reported(); });
    map_.on_write(prefixed(channel, "MODE"), [this](std::uint32_t) {
        on_mode();
        board_.changed_loop();
    });
    map_.on_write(prefixed(channel, "CCR1"), [this](std::uint32_t) { on_mode(); });
    for (const char* name : {"XCCR", "RCCR"}) {
        map_.on_write(prefixed(channel, name), [this, name](std::uint32_t value) {
            if (value != kBitsPerOctet - 1) {
                board_.hal().note(fmt::format("chip.hscx.capacity device={} register={}{} "
                                              "bits={} (the model carries 8)",
                                              board_.device(), prefixed(channel_, ""), name,
                                              value + 1));
            }
        });
    }
    reset();
}

void BChannelPart::reset() {
    map_.reset();
    rx_.reset();
    tx_.reset();
    transparent_out_.clear();
    xpr_due_ = false;
    xpr_after_frame_ = false;
    frame_open_ = false;
    frame_octets_ = false;
    on_mode();
}

bool BChannelPart::looped() const {
    if (map_.get(mode_) & hscx::kModeTlp) {
        return true;
    }
    const std::uint8_t spcr = board_.d().spcr();
    return channel_ == BChannel::B1 ? (spcr & 0x0C) == 0x0C : (spcr & 0x03) == 0x03;
}

void BChannelPart::watch_interrupt(bool& changed) {
    for (RegisterId id : {ista_, mask_, exir_}) {
        map_.watch(id, changed);
    }
}

// Channel B of the dual HSCX shows, as long as they last, channel A's
// unmasked causes and both channels' extended causes.
std::uint8_t BChannelPart::reported() const {
    if (!reports_a_) {
        return 0;
    }
    const BChannelPart& a = board_.b(BChannel::B1);
    std::uint8_t bits = 0;
    if (a.own_pending() != 0) {
        bits |= hscx::kIstaIca;
    }
    if (a.extended() != 0) {
        bits |= hscx::kIstaExa;
    }
    if (extended() != 0) {
        bits |= hscx::kIstaExb;
    }
    return bits;
}

std::uint8_t BChannelPart::pending() const {
    return static_cast<std::uint8_t>((map_.get(ista_) | reported()) & ~map_.get(mask_));
}

void BChannelPart::cause(std::uint8_t ista) {
    map_.set_bits(ista_, ista);
}

void BChannelPart::extend(std::uint8_t exir) {
    map_.set_bits(exir_, exir);
}

void BChannelPart::on_mode() {
    // The line inactive bit: the model's B channels carry flags or data
    // whenever the receiver runs, so it is clear exactly while it runs.
    if (running()) {
        map_.clear_bits(star_, hscx::kStarRli);
    } else {
        map_.set_bits(star_, hscx::kStarRli);
    }
    hdlc::Config config;
    config.order = hdlc::BitOrder::MsbFirst;
    config.idle = (map_.get(ccr1_) & hscx::kCcr1Itf) != 0 ? hdlc::Idle::Flags : hdlc::Idle::Ones;
    encoder_ = std::make_unique<hdlc::Encoder>(config);
    decoder_ = std::make_unique<hdlc::Decoder>(
        config,
        [this](std::span<const std::uint8_t>, hdlc::FrameStatus status) { frame_end(status); },
        [this](std::uint8_t octet) {
            frame_octets_ = true;
            rx_.push(octet);
        });
    transparent_out_.clear();
    frame_open_ = false;
    frame_octets_ = false;
    shifted_count_ = 0;
    frame_end_watch_.stop();
}

void BChannelPart::frame_end(hdlc::FrameStatus status) {
    if (!frame_octets_) {
        return; // nothing of it reached the FIFO
    }
    frame_octets_ = false;
    std::uint8_t rsta = 0;
    switch (status) {
    case hdlc::FrameStatus::Good:
        rsta = hscx::kRstaVfr | hscx::kRstaCrc;
        break;
    case hdlc::FrameStatus::BadFcs:
        rsta = hscx::kRstaVfr;
        break;
    case hdlc::FrameStatus::Aborted:
        rsta = hscx::kRstaRab;
        break;
    default:
        break;
    }
    if (rx_.damaged()) {
        rsta |= hscx::kRstaRdo;
    }
    rx_.push(rsta);
    rx_.end_frame(rsta);
    show();
}

void BChannelPart::show() {
    // Most blocks leave nothing to show: that is found without a call.
    if (rx_.may_show()) {
        cause(rx_.show(hscx::kIstaRme, hscx::kIstaRpf, {map_, rbcl_, std::nullopt, rsta_}));
    }
}

void BChannelPart::receive(std::uint8_t octet) {
    if (!rx_.push(octet)) {
        extend(hscx::kExirRfo);
    }
}

void BChannelPart::tick(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), kBIdle);
    if (!running()) {
        return;
    }
    const bool invert = (map_.get(ccr2_) & hscx::kCcr2Div) != 0;
    if (transparent()) {
        // What is queued goes out first, idle fills the rest.
        transparent_out_.pop(out);
        if (rx_.fifo().room() >= in.size() && !board_.faults().armed()) {
            rx_.fifo().push(in); // all of it fits: nothing is lost
        } else {
            for (std::uint8_t octet : in) {
                receive(octet);
            }
        }
        show();
    } else {
        // The block shifted out since the last tick, completed.
        const std::size_t n = std::min(out.size(), shifted_.size());
        if (shifted_count_ < n) {
            send_frames(std::span(shifted_).subspan(shifted_count_, n - shifted_count_));
        }
        std::copy_n(shifted_.begin(), n, out.begin());
        if (out.size() > n) {
            send_frames(out.subspan(n));
        }
        shifted_count_ = 0;
        block_start_ = board_.kernel().uptime();
        if (invert) {
            std::uint8_t inverted[kBMaxBlockOctets];
            const std::size_t n = std::min(in.size(), sizeof inverted);
            for (std::size_t i = 0; i < n; ++i) {
                inverted[i] = static_cast<std::uint8_t>(~in[i]);
            }
            decoder_->push(std::span<const std::uint8_t>(inverted, n));
        } else {
            decoder_->push(in);
        }
        show();
    }
    if (invert) {
        for (std::uint8_t& octet : out) {
            octet = static_cast<std::uint8_t>(~octet);
        }
    }
    transmit_ready_check();
    // A transparent channel has no frame end to watch: setting the mode
    // stopped the watch.
    if (!transparent()) {
        watch_frame_end();
    }
}

// HDLC octets from the transmitter; a frame whose data stops coming is
// aborted (an under-run).
void BChannelPart::send_frames(std::span<std::uint8_t> out) {
    const bool was_open = encoder_->in_frame();
    encoder_->read(out);
    if (was_open && !encoder_->in_frame()) {
        frame_open_ = false;
        extend(hscx::kExirXdu);
    }
}

// Shifts out the octets of the block in hand that are due by now. A block
// whose tick is more than a block ago is not being clocked: the line takes
// nothing, and what is queued waits for its next tick.
void BChannelPart::shift() {
    if (!running() || transparent()) {
        return;
    }
    const std::int64_t elapsed = board_.kernel().uptime() - block_start_;
    if (elapsed < 0 || elapsed > kMillisecond) {
        return;
    }
    const auto due = std::min(shifted_.size(), static_cast<std::size_t>(elapsed / kOctetTime));
    if (due > shifted_count_) {
        send_frames(std::span(shifted_).subspan(shifted_count_, due - shifted_count_));
        shifted_count_ = due;
    }
}

// After a frame's last block, when the frame leaves within the block in
// hand: the pool is reported ready at the octet time the closing flag has
// left by (a later block's end the next tick looks at again).
void BChannelPart::watch_frame_end() {
    frame_end_watch_.stop();
    if (!xpr_due_ || !xpr_after_frame_ || transparent() || !running()) {
        return;
    }
    const std::int64_t now = board_.kernel().uptime();
    const std::int64_t elapsed = now - block_start_;
    if (elapsed < 0 || elapsed > kMillisecond) {
        return;
    }
    const std::size_t end = shifted_count_ + encoder_->pending();
    if (end > shifted_.size()) {
        return;
    }
    const std::int64_t at = block_start_ + static_cast<std::int64_t>(end) * kOctetTime;
    frame_end_watch_.start(std::max<std::int64_t>(at - now, 0));
}

void BChannelPart::frame_left() {
    shift();
    transmit_ready_check();
    board_.update_irq();
}

void BChannelPart::transmit_ready_check() {
    if (!xpr_due_) {
        return;
    }
    const std::size_t queued = transparent() ? transparent_out_.size() : encoder_->pending();
    // A new frame's start resets the transmitter, which would cut off what
    // of the last frame is still being shifted out: after the frame's last
    // block the pool is reported ready when the line has taken all of it.
    const bool ready = xpr_after_frame_ ? queued == 0 : queued < fifo_bytes_;
    if (ready) {
        xpr_due_ = false;
        xpr_after_frame_ = false;
        cause(hscx::kIstaXpr);
    }
}

void BChannelPart::on_command(std::uint32_t value) {
    // What was due before the command has left already.
    shift();
    if (value & cmdr::kRres) {
        rx_.reset();
        decoder_->reset();
        frame_octets_ = false;
    }
    if (value & cmdr::kRmc) {
        rx_.release();
        show();
    }
    if (value & cmdr::kXres) {
        tx_.reset();
        encoder_->reset();
        transparent_out_.clear();
        frame_open_ = false;
        xpr_due_ = true;
        xpr_after_frame_ = false;
    }
    if (value & cmdr::kXtf) {
        std::array<std::uint8_t, hscx::kIpacFifoBytes> taken;
        const std::span<const std::uint8_t> block(taken.data(), tx_.pop(taken));
        tx_.clear_flags();
        if (transparent()) {
            const std::size_t room = kMaxTransparentQueue - transparent_out_.size();
            transparent_out_.push(block.first(std::min(room, block.size())));
        } else if (board_.faults().fire(ChipFault::TxUnderrun) != nullptr) {
            encoder_->abort();
            frame_open_ = false;
            extend(hscx::kExirXdu);
            return;
        } else {
            if (!frame_open_) {
                encoder_->open();
                frame_open_ = true;
            }
            encoder_->data(block);
            if (value & cmdr::kXme) {
                encoder_->close();
                frame_open_ = false;
                xpr_after_frame_ = true;
            }
        }
        xpr_due_ = true;
    }
    transmit_ready_check();
    watch_frame_end();
}

} // namespace orva::models::chips::siemens
