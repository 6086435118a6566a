// The receive pools shared by the D and B channels, and the D-channel part
// (ISAC on S/T, ICC on U, the IPAC's ISAC part).
#include "orva/models/chips/siemens.h"

#include <algorithm>

namespace orva::models::chips::siemens {

namespace {
// Frames the chip holds for the host beyond its FIFO before it loses them
// whole.
constexpr std::size_t kMaxWaitingFrames = 16;
} // namespace

// ------------------------------------------------------------------ receive pools

ReceivePools::ReceivePools(std::string name, std::size_t pool, ChipFaults& faults)
    : pool_(pool), fifo_(std::move(name), 2 * pool, &faults) {}

// A refused byte marks the whole frame under way as damaged. The mark lasts until end_frame, and
// feed turns it into the frame's overflow bit.
bool ReceivePools::push(std::uint8_t byte) {
    if (!fifo_.push(byte)) {
        damaged_ = true;
        return false;
    }
    return true;
}

// statuses_ runs parallel to the frame boundaries in the FIFO, one entry for each, so release must
// drop both together.
void ReceivePools::end_frame(std::uint8_t status) {
    fifo_.end_frame(status);
    statuses_.push_back(status);
    damaged_ = false;
}

// Offers the host the next pool and returns the interrupt bit for it, or 0 when there is nothing
// to offer. With a pool of 32, a frame of 70 bytes gives rpf, rpf and then rme for the last 6,
// provided the host releases each pool in between.
std::uint8_t ReceivePools::show(std::uint8_t rme, std::uint8_t rpf) {
    if (!may_show()) {
        return 0;
    }
    const std::optional<std::size_t> to_end = fifo_.to_boundary();
    // Tested before the fill level, so a frame end within reach wins: a remainder of exactly one
    // pool is shown as the end of its frame, not as a full pool with an empty end after it.
    if (to_end && *to_end <= pool_) {
        shown_ = true;
        shown_end_ = true;
        left_ = *to_end;
        // The length of the whole frame, not of this pool: 70 bytes in pools of 32 arrive here
        // with frame_before_ at 64 and 6 left, giving 70.
        frame_bytes_ = frame_before_ + *to_end;
        status_ = statuses_.front();
        return rme;
    }
    if (fifo_.fill() >= pool_) {
        shown_ = true;
        shown_end_ = false;
        left_ = pool_;
        return rpf;
    }
    return 0;
}

std::uint8_t ReceivePools::show(std::uint8_t rme, std::uint8_t rpf, const EndRegisters& end) {
    const std::uint8_t bits = show(rme, rpf);
    if (bits == rme) {
        // The count and status are written only with a frame end; a full pool in mid-frame leaves
        // them alone. A length of 300 is 0x12C, so the low register gets 0x2C and the high one
        // 0x1. Only four high bits are kept, so the count wraps at 4096.
        end.map.set(end.count_low, frame_bytes_ & 0xFF);
        if (end.count_high) {
            end.map.set(*end.count_high, (frame_bytes_ >> 8) & 0x0F);
        }
        end.map.set(end.status, (end.map.get(end.status) & end.kept) | status_);
    }
    return bits;
}

std::uint8_t ReceivePools::read() {
    if (left_ == 0) {
        return 0x00; // past the shown pool: the chip gives nothing meaningful
    }
    --left_;
    return fifo_.pop().value_or(0x00);
}

void ReceivePools::read(std::span<std::uint8_t> out) {
    // Bounded by the shown pool, so a long string cannot eat into the next pool or frame; what
    // lies beyond is filled with zeros.
    const std::size_t take = std::min(left_, out.size());
    const std::size_t got = fifo_.pop(out.first(take));
    for (std::size_t i = got; i < take; ++i) {
        out[i] = fifo_.pop().value_or(0x00); // an under-run, as byte by byte
    }
    // Counts what was asked of the FIFO, not what it gave, so that an under-run uses up the pool
    // just as single reads do.
    left_ -= take;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(take), out.end(), 0x00);
}

// Ends the host's turn with the shown pool. Without a shown pool it does nothing, so a stray
// acknowledgement cannot drop a status or shift the running length.
void ReceivePools::release() {
    if (!shown_) {
        return;
    }
    // Bytes the host left unread are discarded, or the next pool would start in the middle of this
    // one.
    while (left_ > 0) {
        read();
    }
    if (shown_end_) {
        fifo_.boundary_reached();
        statuses_.pop_front();
        frame_before_ = 0;
    } else {
        // The frame goes on, so its finished part is remembered for the length given at its end.
        frame_before_ += pool_;
    }
    shown_ = false;
}

// Takes ownership of the frame and moves as much as fits into the FIFO at once. False means the
// waiting list was full and the frame is lost whole; the caller has to report that.
bool ReceivePools::queue(Octets frame, std::uint8_t status, std::uint8_t overflow) {
    if (waiting_.size() >= kMaxWaitingFrames) {
        return false;
    }
    waiting_.push_back(Waiting{std::move(frame), status, overflow});
    feed();
    return true;
}

// Can be left and resumed at any byte, since waiting_at_ keeps the place in the front frame. With
// a pool of 32 the FIFO holds 64: a frame of 100 octets stops at 64, and the rest follows as
// releases make room.
void ReceivePools::feed() {
    while (!waiting_.empty()) {
        Waiting& front = waiting_.front();
        while (waiting_at_ < front.octets.size() && !fifo_.full()) {
            push(front.octets[waiting_at_++]);
        }
        if (waiting_at_ < front.octets.size()) {
            return;
        }
        // The status is worked out before the call because end_frame clears damaged_ for the next
        // frame.
        end_frame(damaged_ ? static_cast<std::uint8_t>(front.status | front.overflow)
                           : front.status);
        waiting_.pop_front();
        waiting_at_ = 0;
    }
}

void ReceivePools::drop_waiting() {
    waiting_.clear();
    waiting_at_ = 0;
}

void ReceivePools::reset() {
    drop_waiting();
    fifo_.reset();
    statuses_.clear();
    damaged_ = false;
    shown_ = false;
    shown_end_ = false;
    left_ = 0;
    frame_before_ = 0;
    frame_bytes_ = 0;
    status_ = 0;
}

// Appends the block in the FIFO to the frame being built, and empties the FIFO in any case. An
// under-run throws away the earlier blocks too, and false tells the caller that there is nothing
// to send.
bool take_d_block(Fifo& fifo, Octets& frame, ChipFaults& faults) {
    while (std::optional<std::uint8_t> byte = fifo.pop()) {
        if (frame.size() <= kMaxLineFrameOctets) {
            frame.push_back(*byte);
        }
    }
    fifo.clear_flags();
    if (faults.fire(ChipFault::TxUnderrun) != nullptr) {
        frame.clear();
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ the D channel

namespace {

using A = Access;

// One offset may stand twice, once for reads and once for writes, as the chip has different
// registers there by direction. The names are the keys that DChannel looks up, so renaming one
// here means renaming it there.
constexpr Register kDRegisters[] = {
    {isac::kFifo, "D.RFIFO", A::Read},
    {isac::kFifo, "D.XFIFO", A::Write},
    {isac::kIsta, "D.ISTA", A::ReadClears, 0x00},
    {isac::kMask, "D.MASK", A::Write, 0xFF},
    {isac::kStar, "D.STAR", A::Read, isac::kStarReset},
    {isac::kCmdr, "D.CMDR", A::Write},
    {isac::kMode, "D.MODE", A::ReadWrite},
    {isac::kTimr, "D.TIMR", A::ReadWrite},
    {isac::kExir, "D.EXIR", A::ReadClears},
    {isac::kExir, "D.XAD1", A::Write},
    {isac::kRbcl, "D.RBCL", A::Read},
    {isac::kRbcl, "D.XAD2", A::Write},
    {0x26, "D.SAPR", A::Read},
    {0x26, "D.SAP1", A::Write},
    {isac::kRsta, "D.RSTA", A::Read},
    {isac::kRsta, "D.SAP2", A::Write},
    {0x28, "D.TEI1", A::Write},
    {0x29, "D.TEI2", A::Write},
    {isac::kRbch, "D.RBCH", A::Read},
    {isac::kStar2, "D.STAR2", A::ReadWrite},
    {isac::kSpcr, "D.SPCR", A::ReadWrite},
    {isac::kCir0, "D.CIR0", A::Read, ci::kDi << 2},
    {isac::kCix0, "D.CIX0", A::Write},
    {0x32, "D.MOR0", A::Read},
    {0x32, "D.MOX0", A::Write},
    {0x33, "D.CIR1", A::Read},
    {0x33, "D.CIX1", A::Write},
    {isac::kMor1, "D.MOR1", A::Read},
    {isac::kMox1, "D.MOX1", A::Write},
    {0x35, "D.C1R", A::ReadWrite},
    {0x36, "D.C2R", A::ReadWrite},
    {isac::kStcr, "D.B1CR", A::Read},
    {isac::kStcr, "D.STCR", A::Write},
    {isac::kAdf1, "D.B2CR", A::Read},
    {isac::kAdf1, "D.ADF1", A::Write},
    {isac::kAdf2, "D.ADF2", A::ReadWrite},
    {isac::kMosr, "D.MOSR", A::ReadClears},
    {isac::kMocr, "D.MOCR", A::Write},
    {isac::kSqrr, "D.SQRR", A::Read},
    {isac::kSqxr, "D.SQXR", A::Write},
};

// The C/I code sits in bits 2 to 5 of the register, the same place CIR0 uses: 0x23 gives 0x8.
std::uint8_t code_of(std::uint32_t cix) {
    return static_cast<std::uint8_t>((cix >> 2) & 0x0F);
}

} // namespace

// The register ids are looked up in map_, which must therefore be declared ahead of them in the
// class, as members are built in declaration order.
DChannel::DChannel(SiemensBoard& board, bool u_interface, std::uint8_t adf2_reset)
    : board_(board), u_(u_interface), faults_(board.faults()),
      map_(board.hal(), kDRegisters, board.faults()), rx_("D.RFIFO", isac::kFifoBytes, faults_),
      tx_("D.XFIFO", isac::kFifoBytes, nullptr), ista_(map_.id("D.ISTA")), mask_(map_.id("D.MASK")),
      star_(map_.id("D.STAR")), exir_(map_.id("D.EXIR")), rbcl_(map_.id("D.RBCL")),
      rbch_(map_.id("D.RBCH")), rsta_(map_.id("D.RSTA")), spcr_(map_.id("D.SPCR")),
      cir0_(map_.id("D.CIR0")), mor1_(map_.id("D.MOR1")), mosr_(map_.id("D.MOSR")),
      mocr_(map_.id("D.MOCR")), sqrr_(map_.id("D.SQRR")) {
    const RegisterId adf2 = map_.id("D.ADF2");
    map_.set(adf2, adf2_reset);
    adf2_reset_ = adf2_reset;
    adf2_ = adf2;
    map_.on_read("D.RFIFO", [this](std::uint32_t) -> std::uint32_t { return rx_.read(); });
    map_.on_read_string("D.RFIFO", [this](std::span<std::uint8_t> out) {
        rx_.read(out);
        return true;
    });
    map_.on_write("D.XFIFO", [this](std::uint32_t value) {
        tx_.push(static_cast<std::uint8_t>(value));
        // XFW tells the host that there is room. It goes away with the last free byte and comes
        // back in on_command, once the block is taken or the transmitter reset.
        if (tx_.full()) {
            map_.clear_bits(star_, isac::kStarXfw);
        }
    });
    // A full FIFO stays full for the rest of the string.
    map_.on_write_string("D.XFIFO", [this](std::span<const std::uint8_t> bytes) {
        tx_.push(bytes);
        if (tx_.full()) {
            map_.clear_bits(star_, isac::kStarXfw);
        }
        return true;
    });
    map_.on_write("D.CMDR", [this](std::uint32_t value) { on_command(value); });
    map_.on_write("D.CIX0", [this](std::uint32_t value) { on_ci_command(value); });
    map_.on_read("D.CIR0", [this](std::uint32_t value) {
        // The change bits are cleared only in the stored register; the value passed in still has
        // them, so the host sees them in this read and not in the next.
        map_.clear_bits(cir0_, isac::kCirSqc | isac::kCirCic);
        return value;
    });
    map_.on_write("D.SPCR", [this](std::uint32_t value) {
        // Matters on U only: powering up turns the indication in F3 from DI to PU, which the host
        // is waiting for. Setting the bit again while powered indicates nothing.
        if (u_ && (value & isac::kSpcrSpu) != 0 && !powered_) {
            powered_ = true;
            indicate(indication_for(state_));
        }
        board_.changed_loop();
    });
    map_.on_read("D.MOR1", [this](std::uint32_t) -> std::uint32_t { return on_mor(); });
    map_.on_write("D.MOX1", [this](std::uint32_t value) { on_mox(value); });
    map_.on_write("D.MOCR", [this](std::uint32_t value) { on_mocr(value); });
    map_.on_write("D.SQXR",
                  [this](std::uint32_t value) { sq_sent_ = static_cast<std::uint8_t>(value); });
    reset();
}

void DChannel::reset() {
    map_.reset();
    // The map's own reset brings back the table's value, so the one given for this chip has to be
    // put in after it.
    map_.set(adf2_, adf2_reset_);
    rx_.reset();
    tx_.reset();
    tx_frame_.clear();
    // Stands for no command yet. It cannot be mistaken for a real one, as code_of gives at most
    // 0x0F.
    command_ = 0xFF;
    indication_ = ci::kDi;
    deactivated_by_network_ = false;
    powered_ = false;
    ai10_ = false;
    monitor_in_.clear();
    monitor_out_.clear();
    mox_.reset();
}

void DChannel::watch_interrupt(bool& changed) {
    for (RegisterId id : {ista_, mask_, exir_}) {
        map_.watch(id, changed);
    }
}

void DChannel::cause(std::uint8_t ista) {
    map_.set_bits(ista_, ista);
}

// EXIR has no way of its own into ISTA's causes, so each extended cause is paired with the EXI bit
// that leads the host to it.
void DChannel::extend(std::uint8_t exir) {
    map_.set_bits(exir_, exir);
    cause(isac::kIstaExi);
}

// ---- layer 1 and the C/I channel

std::uint8_t ci::st_indication(TerminalState state, bool deactivated, bool commanded, bool ai10) {
    switch (state) {
    case TerminalState::F1:
    case TerminalState::F2:
        return kDi;
    case TerminalState::F3:
        // A deactivation by the network outranks a standing command, so the host learns of it even
        // while it still asks for activation.
        if (deactivated) {
            return kDr;
        }
        return commanded ? kPu : kDi;
    case TerminalState::F4:
        return kPu;
    case TerminalState::F5:
    case TerminalState::F8:
        return kRsy;
    case TerminalState::F6:
        return kAr;
    case TerminalState::F7:
        return ai10 ? kAi10 : kAi8;
    }
    return kDi;
}

// On U, F3 shows whether the transceiver has power. After a deactivation by the network both
// interfaces take the common path, which gives DR.
std::uint8_t DChannel::indication_for(TerminalState state) const {
    if (u_ && state == TerminalState::F3 && !deactivated_by_network_) {
        return powered_ ? ci::kPu : ci::kDi;
    }
    return ci::st_indication(state, deactivated_by_network_,
                             command_ != ci::kDi && command_ != 0xFF, ai10_);
}

// Reports a code once per change; again forces a report of the code already standing.
void DChannel::indicate(std::uint8_t code, bool again) {
    if (code == indication_ && !again) {
        return;
    }
    indication_ = code;
    // An S/Q change the host has not read yet must survive the new code, so its bit is carried
    // over.
    const std::uint32_t kept = map_.get(cir0_) & isac::kCirSqc;
    map_.set(cir0_, kept | static_cast<std::uint32_t>(code << 2) | isac::kCirCic);
    cause(isac::kIstaCisq);
}

void DChannel::layer1(TerminalState state) {
    const TerminalState from = state_;
    state_ = state;
    // Only a fall from F6, F7 or F8 counts as a deactivation by the network. An activation that
    // fails from F4 or F5 goes back to F3 without the mark.
    if (state == TerminalState::F3 &&
        (from == TerminalState::F6 || from == TerminalState::F7 || from == TerminalState::F8)) {
        deactivated_by_network_ = true;
    }
    if (state != TerminalState::F3) {
        deactivated_by_network_ = false;
        if (u_) {
            powered_ = true; // the network's wake-up powers the transceiver
        }
    }
    if (state != TerminalState::F7) {
        // Frames that have not reached the host are lost with layer 1.
        rx_.drop_waiting();
    }
    indicate(indication_for(state));
}

void DChannel::on_ci_command(std::uint32_t value) {
    const std::uint8_t code = code_of(value);
    ci_commands_.written(code);
    // A new command answers the network's deactivation and ends the DR indication; writing the
    // same command once more leaves it standing.
    const bool changed = code != command_;
    command_ = code;
    if (changed) {
        deactivated_by_network_ = false;
    }
    if (code == ci::kDi && u_) {
        powered_ = false;
    }
    const bool activate = code == ci::kAr8 || code == ci::kAr10;
    if (activate) {
        ai10_ = code == ci::kAr10;
        if (u_) {
            powered_ = true;
        }
        // The line is asked to activate only from F3 or F4. In the later states activation is
        // already under way or done.
        if (state_ == TerminalState::F3 || state_ == TerminalState::F4) {
            board_.activate_line();
        }
    }
    // An activation asked for in F7 changes no state, so the indication is repeated there;
    // otherwise the host would get no interrupt in answer.
    indicate(indication_for(state_), activate && state_ == TerminalState::F7);
}

// ---- receive and transmit

void DChannel::frame(std::span<const std::uint8_t> octets, FrameCheck check) {
    std::int64_t loss = 0;
    std::optional<IncomingFrame> in = take_d_frame(faults_, octets, check, loss);
    if (!in) {
        board_.lose_layer1(loss);
        return;
    }
    // The CRC bit means a good check here, so it is set for good frames and left at 0 for bad
    // ones. RDO goes along unused unless the frame is damaged on its way into the FIFO.
    if (!rx_.queue(std::move(in->octets), in->good ? isac::kRstaCrc : 0, isac::kRstaRdo)) {
        extend(isac::kExirRfo);
    }
    // Needed even after a refused frame's RFO, and harmless then: with nothing new to offer, show
    // adds no cause.
    show();
    board_.update_irq();
}

void DChannel::show() {
    cause(rx_.show(isac::kIstaRme, isac::kIstaRpf, {map_, rbcl_, rbch_, rsta_}));
}

// One write may carry several commands, and they take effect in this order. XRES together with XTF
// therefore transmits from an already emptied FIFO.
void DChannel::on_command(std::uint32_t value) {
    if (value & cmdr::kRres) {
        rx_.reset();
    }
    if (value & cmdr::kRmc) {
        // The order matters: release frees the room, feed fills it from the waiting frames, and
        // show can then offer the next pool.
        rx_.release();
        rx_.feed();
        show();
    }
    if (value & cmdr::kXres) {
        tx_.reset();
        tx_frame_.clear();
        map_.set_bits(star_, isac::kStarXfw);
        cause(isac::kIstaXpr);
    }
    if (value & cmdr::kXtf) {
        // Without XME the block only joins tx_frame_: a block of 32 with XTF and then one of 10
        // with XTF and XME send a single frame of 42 octets.
        const bool taken = take_d_block(tx_, tx_frame_, faults_);
        map_.set_bits(star_, isac::kStarXfw);
        if (!taken) {
            // XDU takes the place of XPR, so the host sees one outcome for the block, never both.
            extend(isac::kExirXdu);
            return;
        }
        if (value & cmdr::kXme) {
            Octets frame;
            // The swap leaves tx_frame_ empty before the board gets the frame, so the next block
            // starts a new one.
            frame.swap(tx_frame_);
            board_.send_d(frame);
        }
        cause(isac::kIstaXpr);
    }
}

// ---- the monitor channel and the S/Q bits

void DChannel::monitor_receive(std::span<const std::uint8_t> message) {
    const bool idle = monitor_in_.empty();
    monitor_in_.insert(monitor_in_.end(), message.begin(), message.end());
    if (idle) {
        next_monitor_byte();
    }
    board_.update_irq();
}

// Puts one byte into MOR1 and raises MDR, with MER added for the last byte in the queue. While the
// host has MRE off, the bytes stay queued.
void DChannel::next_monitor_byte() {
    if (monitor_in_.empty() || (map_.get(mocr_) & isac::kMocrMre) == 0) {
        return;
    }
    map_.set(mor1_, monitor_in_.front());
    monitor_in_.pop_front();
    map_.set_bits(mosr_, isac::kMosrMdr);
    if (monitor_in_.empty()) {
        map_.set_bits(mosr_, isac::kMosrMer);
    }
    extend(isac::kExirMos);
}

std::uint8_t DChannel::on_mor() {
    // The byte is taken first, as the next one overwrites MOR1.
    const auto byte = static_cast<std::uint8_t>(map_.get(mor1_));
    next_monitor_byte();
    return byte;
}

// A byte the host gave goes out once transmission is on, and is
// acknowledged.
void DChannel::send_monitor_byte() {
    // Called from the writes of both MOX and MOCR, so the host may give the byte and turn on
    // transmission in either order.
    if (!mox_ || (map_.get(mocr_) & isac::kMocrMxc) == 0) {
        return;
    }
    monitor_out_.push_back(*mox_);
    mox_.reset();
    map_.set_bits(mosr_, isac::kMosrMda);
    extend(isac::kExirMos);
}

void DChannel::on_mox(std::uint32_t value) {
    mox_ = static_cast<std::uint8_t>(value);
    send_monitor_byte();
}

// The map stores the value before it calls this handler, so the helpers already find the new bits
// in MOCR.
void DChannel::on_mocr(std::uint32_t value) {
    if (value & isac::kMocrMxc) {
        // Turning MXC off ends the message: the bytes collected so far become one entry in
        // monitor_sent_. With none collected, no empty message is recorded.
        send_monitor_byte();
    } else if (!monitor_out_.empty()) {
        monitor_sent_.push_back(std::move(monitor_out_));
        monitor_out_.clear();
    }
    if (value & isac::kMocrMre) {
        next_monitor_byte();
    }
}

void DChannel::sq_receive(std::uint8_t bits) {
    map_.set(sqrr_, bits);
    // Shares CIR0 and the CISQ cause with the C/I channel; this bit tells the host which of the
    // two changed.
    map_.set_bits(cir0_, isac::kCirSqc);
    cause(isac::kIstaCisq);
    board_.update_irq();
}

} // namespace orva::models::chips::siemens
