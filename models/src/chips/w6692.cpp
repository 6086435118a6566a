// The W6692 board: the chip's port registers, its D channel with the S/T
// transceiver, its two B channels, the analog port's inputs and outputs,
// the interrupt output and the line connection.
#include "orva/models/chips/w6692.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace orva::models::chips::w6692 {

namespace {

using A = Access;

// One B channel's rows, with o added to each register offset. P is a string literal that the
// compiler joins to each name, giving names such as "B1.B_CMDR", the form prefixed() builds for
// the lookups. The expansion ends in a comma, so the next row follows it directly.
#define ORVA_W6692_B(P, o)                                                                         \
    {kBRfifo + (o), P "B_RFIFO", A::Read}, {kBXfifo + (o), P "B_XFIFO", A::Write},                 \
        {kBCmdr + (o), P "B_CMDR", A::Write}, {kBMode + (o), P "B_MODE", A::ReadWrite},            \
        {kBExir + (o), P "B_EXIR", A::ReadClears}, {kBExim + (o), P "B_EXIM", A::ReadWrite, 0xFF}, \
        {kBStar + (o), P "B_STAR", A::Read}, {0x9C + (o), P "B_ADM1", A::ReadWrite},               \
        {0xA0 + (o), P "B_ADM2", A::ReadWrite}, {0xA4 + (o), P "B_ADR1", A::ReadWrite},            \
        {0xA8 + (o), P "B_ADR2", A::ReadWrite}, {kBRbcl + (o), P "B_RBCL", A::Read},               \
        {kBRbch + (o), P "B_RBCH", A::Read},

// kPort stands for two registers, PORT_DIGIT when read and PORT_CTL when written. Rows for which
// the constructor attaches no handler are served by the map alone.
constexpr Register kRegisters[] = {
    {kDRfifo, "D_RFIFO", A::Read},
    {kDXfifo, "D_XFIFO", A::Write},
    {kDCmdr, "D_CMDR", A::Write},
    {kDMode, "D_MODE", A::ReadWrite},
    {0x10, "D_TIMR", A::ReadWrite},
    {kIsta, "ISTA", A::ReadClears},
    {kImask, "IMASK", A::ReadWrite, 0xFF},
    {kDExir, "D_EXIR", A::ReadClears},
    {kDExim, "D_EXIM", A::ReadWrite, 0xFF},
    {kDXsta, "D_XSTA", A::Read},
    {kDRsta, "D_RSTA", A::Read},
    {0x2C, "D_SAM", A::ReadWrite},
    {0x30, "D_SAP1", A::ReadWrite},
    {0x34, "D_SAP2", A::ReadWrite},
    {0x38, "D_TAM", A::ReadWrite},
    {kDRbch, "D_RBCH", A::Read},
    {0x40, "D_TEI1", A::ReadWrite},
    {0x44, "D_TEI2", A::ReadWrite},
    {kDRbcl, "D_RBCL", A::Read},
    {0x4C, "TIMR2", A::ReadWrite},
    {kCtl, "CTL", A::ReadWrite},
    {kCir, "CIR", A::Read, ci::kDi},
    {kCix, "CIX", A::Write},
    {kSqr, "SQR", A::Read, kSqrOnHook},
    {kSqx, "SQX", A::Write},
    {kPctl, "PCTL", A::ReadWrite},
    {0x6C, "MOR", A::Read},
    {0x70, "MOX", A::Write},
    {0x74, "MOSR", A::ReadClears},
    {0x78, "MOCR", A::ReadWrite},
    {0x7C, "GCR", A::ReadWrite},
    ORVA_W6692_B("B1.", 0) ORVA_W6692_B("B2.", kB2){kPort, "PORT_DIGIT", A::Read},
    {kPort, "PORT_CTL", A::Write},
    {0xF8, "PORT_AUX", A::ReadWrite},
};
#undef ORVA_W6692_B

// Bounds the octets that wait for the line in transparent mode; b_command drops what goes beyond.
constexpr std::size_t kMaxTransparentQueue = 4096;
// Bounds the speech that waits in mouthpiece_; speak drops what goes beyond.
constexpr std::size_t kMaxVoiceQueue = 4096;

// Has to give the same names as the table's macro, or the lookups in the constructor fail to find
// their registers.
std::string prefixed(BChannel channel, const char* name) {
    return std::string(channel == BChannel::B1 ? "B1." : "B2.") + name;
}

} // namespace

// Takes the first port range of exactly kPortBytes and skips ranges of other lengths. Without one
// it throws std::invalid_argument, before any board exists.
W6692Config w6692_config(const machine_desc::Device& device) {
    const BoardResources resources = board_resources(device);
    W6692Config config;
    config.device = device.id;
    config.irq = resources.irq;
    for (const BusRange& range : resources.ports) {
        if (range.length == kPortBytes) {
            config.port_base = range.base;
            return config;
        }
    }
    throw std::invalid_argument(
        fmt::format("a w6692 board needs a port range of {} bytes", kPortBytes));
}

// The receive FIFO takes part in the fault plan and the transmit FIFO does not. The names come
// back in the note check_block_room writes.
W6692Board::BPart::BPart(BChannel c, ChipFaults& faults)
    : channel(c), rx(prefixed(c, "RFIFO"), kFifoBytes, faults),
      tx(prefixed(c, "XFIFO"), kFifoBytes, nullptr) {}

// Looks the registers up once and keeps their handles, then attaches the handlers through which
// host accesses reach the channels. Members are initialised in the order of their declaration, so
// config_ and map_ have to be declared before those that use them.
W6692Board::W6692Board(kernel::Kernel& kernel, hal::Hal& hal, W6692Config config, FaultPlan* faults)
    : hal_(hal), config_(std::move(config)), faults_(faults, config_.device),
      irq_(hal, config_.irq, faults_), map_(hal, kRegisters, faults_),
      d_rx_("D.RFIFO", kFifoBytes, faults_), d_tx_("D.XFIFO", kFifoBytes, nullptr),
      loop_clock_(kernel, [this] { loop_tick(); }),
      loss_(kernel, [this] { socket_.lose_signal(loss_duration_); }), ista_(map_.id("ISTA")),
      imask_(map_.id("IMASK")), d_exir_(map_.id("D_EXIR")), d_exim_(map_.id("D_EXIM")),
      d_xsta_(map_.id("D_XSTA")), d_rsta_(map_.id("D_RSTA")), d_rbcl_(map_.id("D_RBCL")),
      d_rbch_(map_.id("D_RBCH")), ctl_(map_.id("CTL")), cir_(map_.id("CIR")), sqr_(map_.id("SQR")),
      pctl_(map_.id("PCTL")), d_mode_(map_.id("D_MODE")) {
    for (BChannel c : {BChannel::B1, BChannel::B2}) {
        // Each part lives on the heap, so the reference the handlers capture stays good when the
        // pointer is moved into b_ at the end of the loop.
        auto part = std::make_unique<BPart>(c, faults_);
        BPart& p = *part;
        p.exir = map_.id(prefixed(c, "B_EXIR"));
        p.exim = map_.id(prefixed(c, "B_EXIM"));
        p.star = map_.id(prefixed(c, "B_STAR"));
        p.rbcl = map_.id(prefixed(c, "B_RBCL"));
        p.rbch = map_.id(prefixed(c, "B_RBCH"));
        p.mode = map_.id(prefixed(c, "B_MODE"));
        map_.on_read(prefixed(c, "B_RFIFO"),
                     [&p](std::uint32_t) -> std::uint32_t { return p.rx.read(); });
        map_.on_write(prefixed(c, "B_XFIFO"), [this, &p](std::uint32_t value) {
            // An octet that finds the FIFO full is lost, and kBStarXdow stays set until the host
            // resets the transmitter or the chip.
            if (!p.tx.push(static_cast<std::uint8_t>(value))) {
                map_.set_bits(p.star, kBStarXdow);
            } else {
                check_block_room(p.tx, p.tx_room_noted);
            }
        });
        map_.on_write(prefixed(c, "B_CMDR"),
                      [this, &p](std::uint32_t value) { b_command(p, value); });
        map_.on_write(prefixed(c, "B_MODE"), [this, &p](std::uint32_t value) {
            // Seven-bit operation with HDLC is noted but not refused: the channel goes on with
            // eight bits an octet.
            if ((value & kBMode56k) != 0 && (value & kBModeHdlc) != 0) {
                hal_.note(fmt::format("chip.w6692.capacity device={} channel={} bits=7 (the "
                                      "model carries 8)",
                                      device(), p.channel == BChannel::B1 ? 1 : 2));
            }
            // A write of the mode builds the coder and decoder anew, even if the value is
            // unchanged, so a frame under way in either direction is lost.
            b_configure(p);
            changed_loop();
        });
        b_[static_cast<std::size_t>(c)] = std::move(part);
    }
    // The stored causes are cleared by the read, but the bits from summary() are added live and
    // stay until the host reads or masks the extended register behind them.
    map_.on_read("ISTA",
                 [this](std::uint32_t value) -> std::uint32_t { return value | summary(); });
    map_.on_read("D_RFIFO", [this](std::uint32_t) -> std::uint32_t { return d_rx_.read(); });
    map_.on_write("D_XFIFO", [this](std::uint32_t value) {
        if (!d_tx_.push(static_cast<std::uint8_t>(value))) {
            map_.set_bits(d_xsta_, kXstaXdow);
        } else {
            check_block_room(d_tx_, d_tx_room_noted_);
        }
    });
    map_.on_write("D_CMDR", [this](std::uint32_t value) { d_command(value); });
    // Bit 0 of this register is the loop for both B channels, so a write may have to start or stop
    // the clock.
    map_.on_write("D_MODE", [this](std::uint32_t) { changed_loop(); });
    map_.on_write("CIX", [this](std::uint32_t value) { ci_command(value); });
    // The host gets the change bits once: they are cleared in the register, while the value from
    // before the clearing is returned. The code itself stays readable.
    map_.on_read("CIR", [this](std::uint32_t value) {
        map_.clear_bits(cir_, kCirScc | kCirIcc);
        return value;
    });
    // Put together at each read from the last S/Q bits, the hook and the digit flag, so the
    // register's stored value does not matter. Of the S/Q bits the lowest one shows.
    map_.on_read("SQR", [this](std::uint32_t) -> std::uint32_t {
        std::uint32_t value = (sq_ & 1) != 0 ? kSqrSq : 0;
        value |= analog_.off_hook ? 0 : kSqrOnHook;
        value |= analog_.digit_ready ? kSqrDigit : 0;
        return value;
    });
    map_.on_read("PORT_DIGIT", [this](std::uint32_t) -> std::uint32_t {
        // Reading the digit takes it: kSqrDigit falls in SQR, while the code can be read again
        // until the next press.
        analog_.digit_ready = false;
        return analog_.digit;
    });
    map_.on_write("PORT_CTL", [this](std::uint32_t value) {
        analog_.control = static_cast<std::uint8_t>(value);
    });
    map_.on_write("CTL", [this](std::uint32_t value) {
        const bool asserted = (value & kCtlSrst) != 0;
        // The chip is reset when the bit is set and again when it is cleared, so what was written
        // during the reset does not survive it. A write with the bit clear outside a reset changes
        // nothing here.
        if (asserted || in_reset_) {
            reset_chip();
        }
        in_reset_ = asserted;
    });
    // Has to come before the decoding: it builds the HDLC coders through b_configure and sets the
    // D channel's starting state, which the first bus access may need. It also needs both B parts,
    // so it cannot move above the loop.
    reset_chip();
    hal_.decode(hal::Space::Port, config_.port_base, kPortBytes, config_.device, *this);
    // Tells the destructor that there is a decoding to release.
    attached_ = true;
}

W6692Board::~W6692Board() {
    unplug();
    if (attached_) {
        hal_.release(*this);
    }
}

// Marks the registers as gone, stops the loop clock, lets go of the interrupt and leaves the line.
// The decoding stays until the destructor, so later reads still arrive and give all ones.
void W6692Board::remove() {
    map_.remove_board();
    loop_clock_.stop();
    irq_.release();
    unplug();
}

// ------------------------------------------------------------------ bus and interrupt

std::uint32_t W6692Board::bus_read(std::uint32_t offset, hal::Width width) {
    const std::uint32_t value = map_.bus_read(offset, width);
    // A fault rule can take the board away during the read itself; the rest of the board then
    // follows its map.
    if (map_.board_removed()) {
        remove();
        return hal::all_ones(width);
    }
    update_irq();
    return value;
}

void W6692Board::bus_write(std::uint32_t offset, hal::Width width, std::uint32_t value) {
    map_.bus_write(offset, width, value);
    update_irq();
}

// Folds the extended registers into one bit for the D channel and one for each B channel. A set
// mask bit closes its cause: with D_EXIM at 0xFF, as the table starts it, D_EXIR adds nothing.
// Nothing is stored, so the result falls as soon as the cause is cleared or masked.
std::uint8_t W6692Board::summary() const {
    std::uint8_t bits = 0;
    if ((map_.get(d_exir_) & ~map_.get(d_exim_) & 0xFF) != 0) {
        bits |= kIstaDExi;
    }
    for (const auto& p : b_) {
        if ((map_.get(p->exir) & ~map_.get(p->exim) & 0xFF) != 0) {
            bits |= p->channel == BChannel::B1 ? kIstaB1 : kIstaB2;
        }
    }
    return bits;
}

// Needed after each change of a cause or a mask. Host accesses get it from bus_read and bus_write,
// so the register handlers leave it out; events from the line, the analog port and the loop clock
// call it themselves.
void W6692Board::update_irq() {
    const std::uint32_t ista = map_.get(ista_) | summary();
    irq_.set(!in_reset_ && !map_.board_removed() && (ista & ~map_.get(imask_) & 0xFF) != 0);
}

void W6692Board::reset_chip() {
    // CTL holds the reset bit, so its value is carried over the map's reset; otherwise the host
    // would read the bit as clear during the reset it asked for.
    const std::uint32_t ctl = map_.get(ctl_);
    map_.reset();
    map_.set(ctl_, ctl);
    reset_d();
    for (auto& p : b_) {
        reset_b(*p);
    }
    // The loop bit and the modes are back at their starting values, so a clock that ran for them
    // stops.
    changed_loop();
}

void W6692Board::reset_d() {
    d_rx_.reset();
    d_tx_.reset();
    d_tx_room_noted_ = false;
    d_frame_.clear();
    // Stands for no command since the reset. ci_command keeps four bits of what is written, so no
    // real command can equal it. The layer 1 state is not touched, as it belongs to the line and
    // outlives a chip reset.
    command_ = 0xFF;
    indication_ = ci::kDi;
    deactivated_by_network_ = false;
    ai10_ = false;
}

void W6692Board::reset_b(BPart& p) {
    p.rx.reset();
    p.tx.reset();
    p.tx_room_noted = false;
    // No block has been handed over, so no ready report is owed until the next command.
    p.xfr_due = false;
    p.xfr_after_frame = false;
    b_configure(p);
}

// A block fills at most kTxBlockOctets of the transmit FIFO: an octet
// beyond them breaks the part's rule even where the FIFO still takes it.
// Noted once for each FIFO after a reset, so that a host that does it for
// every block leaves one line.
void W6692Board::check_block_room(const Fifo& fifo, bool& noted) {
    if (fifo.fill() > kTxBlockOctets && !noted) {
        noted = true;
        hal_.note(fmt::format("chip.setup.fifo device={} fifo={} block over {} octets", device(),
                              fifo.name(), kTxBlockOctets));
    }
}

// ------------------------------------------------------------------ layer 1 and C/I

// The W6692's C/I codes are those of the Siemens transceivers; there is
// no DI command, so the first command after reset powers it up.
std::uint8_t W6692Board::indication_for(TerminalState state) const {
    return siemens::ci::st_indication(state, deactivated_by_network_, command_ != 0xFF, ai10_);
}

// A code equal to the last one raises nothing unless again is set, so the host gets one interrupt
// for each change and not for each event.
void W6692Board::indicate(std::uint8_t code, bool again) {
    if (code == indication_ && !again) {
        return;
    }
    indication_ = code;
    // An S/Q change the host has not read yet is kept; writing the code alone would lose it.
    const std::uint32_t kept = map_.get(cir_) & kCirScc;
    map_.set(cir_, kept | kCirIcc | code);
    map_.set_bits(d_exir_, kExirIsc);
}

void W6692Board::on_layer1(TerminalState state) {
    if (in_reset_) {
        // In reset the state is remembered without an indication; the first command afterwards
        // answers from it.
        state_ = state;
        return;
    }
    const TerminalState from = state_;
    state_ = state;
    // A fall to F3 from F6, F7 or F8 counts as a deactivation by the network; one from F4 does
    // not. indication_for uses the flag to choose the code, and it lasts until the state leaves
    // F3, the host gives a different command or the chip is reset.
    if (state == TerminalState::F3 &&
        (from == TerminalState::F6 || from == TerminalState::F7 || from == TerminalState::F8)) {
        deactivated_by_network_ = true;
    }
    if (state != TerminalState::F3) {
        deactivated_by_network_ = false;
    }
    if (state != TerminalState::F7) {
        // Outside F7 the line carries no frames, so received ones still waiting behind the FIFO
        // are dropped.
        d_rx_.drop_waiting();
    }
    indicate(indication_for(state));
    update_irq();
}

void W6692Board::ci_command(std::uint32_t value) {
    const std::uint8_t code = value & 0x0F;
    ci_commands_.written(code);
    // Repeating the last command does not acknowledge a deactivation by the network; a different
    // one does.
    if (code != command_) {
        deactivated_by_network_ = false;
    }
    command_ = code;
    const bool activate = code == ci::kAr8 || code == ci::kAr10;
    if (activate) {
        // The class asked for is remembered and later shapes the activation indication.
        ai10_ = code == ci::kAr10;
        // From the other states there is nothing to start: the line is already on its way up, or
        // up.
        if (state_ == TerminalState::F3 || state_ == TerminalState::F4) {
            socket_.activate();
        }
    }
    // On a line already in F7 the code does not change, so the indication is repeated on purpose;
    // otherwise a host that waits for the answer to its activation would get no interrupt.
    indicate(indication_for(state_), activate && state_ == TerminalState::F7);
}

void W6692Board::sq_receive(std::uint8_t bits) {
    sq_ = bits;
    // S/Q changes share kExirIsc with C/I changes. The host tells them apart by kCirScc and
    // kCirIcc in CIR.
    map_.set_bits(cir_, kCirScc);
    map_.set_bits(d_exir_, kExirIsc);
    update_irq();
}

// ------------------------------------------------------------------ D channel

void W6692Board::on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) {
    if (in_reset_ || map_.board_removed()) {
        return;
    }
    std::optional<IncomingFrame> in = take_d_frame(faults_, frame, check, loss_duration_);
    if (!in) {
        // No frame came back, so layer 1 is to drop instead. The timer does it after this call
        // from the line has returned, with the duration held in loss_duration_.
        loss_.start(1);
        return;
    }
    // A frame with a bad check is queued too and carries kRstaCrce in its status, so judging it is
    // left to the host.
    if (!d_rx_.queue(std::move(in->octets), in->good ? 0 : kRstaCrce, kRstaRdov)) {
        map_.set_bits(d_exir_, kExirRdov);
    }
    d_show();
    update_irq();
}

void W6692Board::d_show() {
    // The FIFO picks between the two causes given here, one for a frame's last block and one for a
    // block in its middle, and gets the handles of the registers that describe the block.
    map_.set_bits(ista_, d_rx_.show(kIstaRme, kIstaRmr, {map_, d_rbcl_, d_rbch_, d_rsta_}));
}

// The bits are taken in a fixed order: both resets come before the work of their direction, so a
// reset and a new block can be given in one write.
void W6692Board::d_command(std::uint32_t value) {
    if (value & cmdr::kRrst) {
        d_rx_.reset();
    }
    if (value & cmdr::kRack) {
        // The block the host has read is let go first, which makes room to feed and show the next
        // one.
        d_rx_.release();
        d_rx_.feed();
        d_show();
    }
    if (value & cmdr::kXrst) {
        d_tx_.reset();
        d_frame_.clear();
        map_.clear_bits(d_xsta_, kXstaXdow);
        // The reset transmitter is reported ready at once, as nothing waits in it.
        map_.set_bits(ista_, kIstaXfr);
    }
    if (value & cmdr::kXms) {
        if (!siemens::take_d_block(d_tx_, d_frame_, faults_)) {
            // The frame is aborted: the transmitter stops until it is reset.
            map_.set_bits(d_exir_, kExirXdun);
            map_.set_bits(d_xsta_, kXstaXdow);
            return;
        }
        // Without kXme the block stays in d_frame_, and the next one is added to it. The frame
        // goes to the line in one piece with its last block, so readiness is reported at once
        // after either.
        if (value & cmdr::kXme) {
            Octets frame;
            // d_frame_ is empty before the frame is sent, so the next frame starts from nothing.
            frame.swap(d_frame_);
            socket_.send_d(frame);
        }
        map_.set_bits(ista_, kIstaXfr);
    }
}

// ------------------------------------------------------------------ B channels

std::uint8_t W6692Board::b_mode(const BPart& p) const {
    return static_cast<std::uint8_t>(map_.get(p.mode));
}

bool W6692Board::b_transparent(const BPart& p) const {
    return (b_mode(p) & kBModeTransparent) != 0;
}

// Either transfer mode counts as running; with neither set the channel sends idle octets and
// ignores what it hears.
bool W6692Board::b_running(const BPart& p) const {
    return (b_mode(p) & (kBModeTransparent | kBModeHdlc)) != 0;
}

bool W6692Board::b_voice(const BPart& p) const {
    // kBModeVoice is compared whole, so all of its bits have to be set.
    return (b_mode(p) & kBModeVoice) == kBModeVoice;
}

// Builds a new coder and decoder and forgets the open frame and the transparent queue. The FIFOs
// and a ready report still owed are left alone; reset_b deals with those.
void W6692Board::b_configure(BPart& p) {
    hdlc::Config config;
    config.order = hdlc::BitOrder::MsbFirst;
    config.idle = hdlc::Idle::Flags;
    p.encoder = std::make_unique<hdlc::Encoder>(config);
    p.decoder = std::make_unique<hdlc::Decoder>(
        config,
        [this, &p](std::span<const std::uint8_t>, hdlc::FrameStatus status) {
            b_frame_end(p, status);
        },
        [this, &p](std::uint8_t octet) {
            p.frame_octets = true;
            // An octet that finds the FIFO full is lost. The cause is raised at once, and
            // b_frame_end adds kRstaRdov to the frame's status if the FIFO counts as damaged.
            if (!p.rx.push(octet)) {
                map_.set_bits(p.exir, kBExirRdov);
            }
        });
    p.transparent_out.clear();
    p.frame_open = false;
    p.frame_octets = false;
}

void W6692Board::b_frame_end(BPart& p, hdlc::FrameStatus status) {
    // An end without a single octet before it makes no entry, so the host is not interrupted for
    // an empty frame.
    if (!p.frame_octets) {
        return;
    }
    p.frame_octets = false;
    std::uint8_t star = 0;
    if (status == hdlc::FrameStatus::BadFcs) {
        star = kRstaCrce;
    } else if (status != hdlc::FrameStatus::Good) {
        // An end that is neither good nor a bad check sum is reported as a broken-off frame.
        star = kRstaRmb;
    }
    if (p.rx.damaged()) {
        star |= kRstaRdov;
    }
    p.rx.end_frame(star);
    b_show(p);
}

void W6692Board::b_show(BPart& p) {
    // B_STAR serves both directions, so the transmitter's kBStarXdow is handed over together with
    // the register for the receive status.
    map_.set_bits(p.exir,
                  p.rx.show(kBExirRme, kBExirRmr, {map_, p.rbcl, p.rbch, p.star, kBStarXdow}));
}

void W6692Board::b_command(BPart& p, std::uint32_t value) {
    if (value & cmdr::kRrst) {
        p.rx.reset();
        p.decoder->reset();
        p.frame_octets = false;
    }
    if (value & cmdr::kRack) {
        p.rx.release();
        b_show(p);
    }
    if (value & cmdr::kXrst) {
        p.tx.reset();
        p.encoder->reset();
        p.transparent_out.clear();
        p.frame_open = false;
        map_.clear_bits(p.star, kBStarXdow);
        // With the queue empty, the check at the end of this method reports the transmitter ready
        // straight away.
        p.xfr_due = true;
        p.xfr_after_frame = false;
    }
    if (value & cmdr::kBXms) {
        // The FIFO is emptied in each case, also when the frame is then aborted, so the host can
        // fill the next block.
        Octets block(p.tx.fill());
        p.tx.pop(block);
        p.tx.clear_flags();
        if (b_transparent(p)) {
            // The queue does not grow past its limit, so the subtraction cannot wrap. With 4090
            // octets waiting, 6 of the new block are taken and the rest is dropped.
            const std::size_t room = kMaxTransparentQueue - p.transparent_out.size();
            p.transparent_out.insert(p.transparent_out.end(), block.begin(),
                                     block.begin() + std::min(room, block.size()));
        } else if (faults_.fire(ChipFault::TxUnderrun) != nullptr) {
            // The frame is broken off on the line and frame_open falls, so the next block opens a
            // new frame. The return skips the ready report for this block.
            p.encoder->abort();
            p.frame_open = false;
            map_.set_bits(p.exir, kBExirXdun);
            return;
        } else {
            // The first block opens the frame; later ones continue it until one comes with kXme.
            if (!p.frame_open) {
                p.encoder->open();
                p.frame_open = true;
            }
            p.encoder->data(block);
            if (value & cmdr::kXme) {
                p.encoder->close();
                p.frame_open = false;
                p.xfr_after_frame = true;
            }
        }
        p.xfr_due = true;
    }
    b_ready_check(p);
}

// After a block the FIFO is ready while less than a FIFO's worth waits for
// the line; after a frame's last block, once the line has taken all of it,
// as the chip reports a frame sent.
void W6692Board::b_ready_check(BPart& p) {
    // The limit is strict: exactly kFifoBytes waiting is not ready yet. b_tick asks again after
    // the line has taken octets, which is how a report held back here comes through.
    const std::size_t queued = b_transparent(p) ? p.transparent_out.size() : p.encoder->pending();
    const bool ready = p.xfr_after_frame ? queued == 0 : queued < kFifoBytes;
    if (p.xfr_due && ready) {
        // Cleared with the report, so each handed-over block gives at most one.
        p.xfr_due = false;
        p.xfr_after_frame = false;
        map_.set_bits(p.exir, kBExirXfr);
    }
}

// One block's exchange with the line or the loop. The output is filled with idle octets first, so
// a queue that runs short in transparent mode leaves idle ones at the end.
void W6692Board::b_tick(BPart& p, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), kBIdle);
    if (!b_running(p)) {
        return;
    }
    if (b_transparent(p)) {
        for (std::uint8_t& octet : out) {
            if (!p.transparent_out.empty()) {
                octet = p.transparent_out.front();
                p.transparent_out.pop_front();
            }
        }
        for (std::uint8_t octet : in) {
            if (!p.rx.push(octet)) {
                map_.set_bits(p.exir, kBExirRdov);
            }
        }
        b_show(p);
    } else {
        // A frame that was open before the read and is not after it ran out of data before the
        // host gave the next block. That is reported as an underrun, and the next block starts a
        // new frame.
        const bool was_open = p.encoder->in_frame();
        p.encoder->read(out);
        if (was_open && !p.encoder->in_frame()) {
            p.frame_open = false;
            map_.set_bits(p.exir, kBExirXdun);
        }
        p.decoder->push(in);
        b_show(p);
    }
    b_ready_check(p);
}

void W6692Board::on_b_block(BChannel channel, std::span<const std::uint8_t> octets) {
    BPart& p = b(channel);
    // In loopback both channels are fed by loop_tick, and nothing is sent to the line from here.
    if (in_reset_ || looped()) {
        return;
    }
    std::array<std::uint8_t, kBOctetsPerBlock> out;
    // Voice goes past the FIFOs and the HDLC coders: what the line brings is added to heard_, and
    // the answer comes from mouthpiece_, with idle octets where no speech waits.
    if (b_voice(p)) {
        // The channel belongs to the analog port's codec.
        heard_.insert(heard_.end(), octets.begin(), octets.end());
        for (std::uint8_t& octet : out) {
            octet = kBIdle;
            if (!mouthpiece_.empty()) {
                octet = mouthpiece_.front();
                mouthpiece_.pop_front();
            }
        }
    } else {
        b_tick(p, octets, out);
    }
    // An answer goes out in each block, also from a channel that is not running; it then consists
    // of idle octets.
    socket_.send_b(channel, out);
    update_irq();
}

// ---- loopback: both channels run on the board's own clock and hear what
// they send, a block later

bool W6692Board::looped() const {
    return (map_.get(d_mode_) & 0x01) != 0;
}

void W6692Board::changed_loop() {
    const bool any = looped() && (b_running(*b_[0]) || b_running(*b_[1]));
    // A clock that runs already is not started again, as that would push back the tick that is
    // due.
    if (any && !loop_clock_.running()) {
        loop_clock_.start(kMillisecond);
    } else if (!any) {
        loop_clock_.stop();
    }
}

void W6692Board::loop_tick() {
    for (std::size_t c = 0; c < kBChannels; ++c) {
        if (b_running(*b_[c])) {
            // The new output is kept apart until the tick is done, because looped_ is the input
            // the channel is reading from.
            std::array<std::uint8_t, kBOctetsPerBlock> out;
            b_tick(*b_[c], looped_[c], out);
            looped_[c] = out;
        }
    }
    update_irq();
    changed_loop();
}

// ------------------------------------------------------------------ analog port

void W6692Board::port_event(std::uint8_t ista_bit) {
    // In reset no cause is stored, but the callers have updated analog_ already, so SQR shows the
    // new state afterwards.
    if (in_reset_ || map_.board_removed()) {
        return;
    }
    map_.set_bits(ista_, ista_bit);
    update_irq();
}

void W6692Board::set_off_hook(bool off_hook) {
    // A call that repeats the current state raises no interrupt.
    if (analog_.off_hook == off_hook) {
        return;
    }
    analog_.off_hook = off_hook;
    port_event(kIstaXint1);
}

// Each press raises the cause, also with the same code as before. A digit that was not read yet is
// replaced.
void W6692Board::press_digit(std::uint8_t code) {
    analog_.digit = code & 0x0F;
    analog_.digit_ready = true;
    port_event(kIstaXint0);
}

std::optional<BChannel> W6692Board::voice_channel() const {
    // Bit 0 of PCTL picks the channel. If the chosen one is not in voice mode the result is empty,
    // and the other is not tried.
    const BChannel chosen = (map_.get(pctl_) & 0x01) != 0 ? BChannel::B2 : BChannel::B1;
    const auto& p = *b_[static_cast<std::size_t>(chosen)];
    if (b_voice(p)) {
        return chosen;
    }
    return std::nullopt;
}

void W6692Board::speak(std::span<const std::uint8_t> octets) {
    // The inner minimum keeps the unsigned subtraction from wrapping. Octets beyond the room are
    // dropped, so the oldest speech is the part that is kept.
    const std::size_t room = kMaxVoiceQueue - std::min(kMaxVoiceQueue, mouthpiece_.size());
    mouthpiece_.insert(mouthpiece_.end(), octets.begin(),
                       octets.begin() + std::min(room, octets.size()));
}

// ------------------------------------------------------------------ the board table's entry

std::unique_ptr<Board> make_w6692_board(BoardContext& context, const machine_desc::Device& device) {
    // A device without a port range that fits throws from w6692_config before the board is built;
    // one without a line gives an unplugged board.
    auto board = std::make_unique<W6692Board>(context.kernel, context.hal, w6692_config(device),
                                              context.faults);
    if (Line* line = machine_line(context, device)) {
        board->plug(*line);
    }
    return board;
}

} // namespace orva::models::chips::w6692
