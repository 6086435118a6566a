// The HFC chips: registers, the FIFO engine over the chip's FIFO space (the
// host's window or the chip's own memory), layer 1, the B channels and the
// interrupt output; and the two boards' bus glue.
#include "orva/models/chips/hfc.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace orva::models::chips::hfc {

namespace {

using A = Access;

// STATES is listed twice at one offset: reads report the layer 1 state, writes go to STATES_W as
// commands. The two interrupt status registers have an access of their own, because reading them
// clears them.
constexpr Register kCommon[] = {
    {kFifoSel, "FIFO_SEL", A::ReadWrite},  {kFifoEn, "FIFO_EN", A::ReadWrite},
    {kConnect2, "CONNECT2", A::ReadWrite}, {kSctrlE, "SCTRL_E", A::ReadWrite},
    {kChipId, "CHIP_ID", A::Read},         {kCirm, "CIRM", A::ReadWrite},
    {kCtmt, "CTMT", A::ReadWrite},         {kIntM1, "INT_M1", A::ReadWrite},
    {kIntM2, "INT_M2", A::ReadWrite},      {kIntS1, "INT_S1", A::ReadClears},
    {kIntS2, "INT_S2", A::ReadClears},     {0x2D, "B1_SSL", A::ReadWrite},
    {kMstMode, "MST_MODE", A::ReadWrite},  {0x2F, "CONNECT", A::ReadWrite},
    {kStates, "STATES", A::Read},          {kStates, "STATES_W", A::Write},
    {kSctrl, "SCTRL", A::ReadWrite},       {0x32, "SCTRL_E2", A::ReadWrite},
    {kSctrlR, "SCTRL_R", A::ReadWrite},    {0x34, "SQ_REC", A::ReadWrite},
    {0x37, "CLKDEL", A::ReadWrite},
};

// How both boards wire the chip (see hfc.h).
constexpr Wiring kWiring[] = {
    {"MST_MODE", 0xFF, 0x01}, {"B1_SSL", 0xFF, 0x00}, {"SCTRL_E2", 0xFF, 0x00},
    {"SQ_REC", 0xFF, 0x0F},   {"CLKDEL", 0xFF, 0x0D}, {"SCTRL_E", 0x0F, 0x04},
};

constexpr Register kPortFifo[] = {
    {kZ1Low, "Z1_LOW", A::Read},   {kZ1High, "Z1_HIGH", A::Read}, {kZ2Low, "Z2_LOW", A::Read},
    {kZ2High, "Z2_HIGH", A::Read}, {kIncF1, "INC_F1", A::Read},   {kFifoW, "FIFO_W", A::Write},
    {kF1, "F1", A::Read},          {kF2, "F2", A::Read},          {kIncF2, "INC_F2", A::Read},
    {kFifoR, "FIFO_R", A::Read},
};

// The tables are built once and live as long as the program, so the returned reference stays
// valid. The port chip has the common registers and its FIFO registers behind them.
const std::vector<Register>& registers_of(ChipKind kind) {
    static const std::vector<Register> pci(std::begin(kCommon), std::end(kCommon));
    static const std::vector<Register> port = [] {
        std::vector<Register> all(std::begin(kCommon), std::end(kCommon));
        all.insert(all.end(), std::begin(kPortFifo), std::end(kPortFifo));
        return all;
    }();
    return kind == ChipKind::Pci ? pci : port;
}

// Indexed by channel, then way, with transmit first. The Z range of a FIFO has as many values as
// the FIFO has octets: 512 to 8191 is 7680 positions for B, 0 to 511 is 512 for D. The last number
// of a row is twice the channel plus the way, which channel_of() and way_of() take apart again.
constexpr FifoLayout kLayouts[3][2] = {
    // B1
    {{0x0200, 0x2080, 0x2000, 7680, 512, 8191, 0, 32, 0x01, 0},
     {kReceiveHalf + 0x0200, kReceiveHalf + 0x2080, kReceiveHalf + 0x2000, 7680, 512, 8191, 0, 32,
      0x08, 1}},
    // B2
    {{0x2200, 0x2180, 0x2100, 7680, 512, 8191, 0, 32, 0x02, 2},
     {kReceiveHalf + 0x2200, kReceiveHalf + 0x2180, kReceiveHalf + 0x2100, 7680, 512, 8191, 0, 32,
      0x10, 3}},
    // D
    {{0x0000, 0x20A0, 0x20C0, 512, 0, 511, 16, 16, 0x04, 4},
     {kReceiveHalf + 0x0000, kReceiveHalf + 0x20A0, kReceiveHalf + 0x20C0, 512, 0, 511, 16, 16,
      0x20, 5}},
};

// The F fields are octet offsets from the address of F1, the Z fields are indexes of 16-bit words
// within one four-octet entry of the Z table.
constexpr int kF1Field = 0;
constexpr int kF2Field = 1;
constexpr int kZ1Field = 0;
constexpr int kZ2Field = 1;
// A transparent transmitter asks for more while fewer octets wait.
constexpr std::size_t kTransparentLow = 128;
constexpr std::int64_t kPhase = 125 * kernel::kUnitsPerMicrosecond;

Channel channel_of(const FifoLayout& fifo) {
    return static_cast<Channel>(fifo.select / 2);
}
Way way_of(const FifoLayout& fifo) {
    return static_cast<Way>(fifo.select % 2);
}
std::size_t index_of(const FifoLayout& fifo) {
    return fifo.select;
}
// Two bits for each channel, transmit below receive: D receive is 1 << (2 * 2 + 1), or 0x20.
std::uint8_t enable_bit(Channel channel, Way way) {
    return static_cast<std::uint8_t>(
        1u << (2 * static_cast<unsigned>(channel) + static_cast<unsigned>(way)));
}

Octets with_check_sequence(std::span<const std::uint8_t> octets, bool good) {
    Octets out(octets.begin(), octets.end());
    // HDLC sends the ones' complement of the running remainder, low octet first. For a bad frame
    // it is inverted once more, so all 16 bits are wrong and the check cannot match by chance.
    std::uint16_t fcs = static_cast<std::uint16_t>(~hdlc::fcs16(hdlc::kFcsInitial, octets));
    if (!good) {
        fcs = static_cast<std::uint16_t>(~fcs);
    }
    out.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
    out.push_back(static_cast<std::uint8_t>(fcs >> 8));
    return out;
}

} // namespace

const FifoLayout& fifo_layout(Channel channel, Way way) {
    return kLayouts[static_cast<std::size_t>(channel)][static_cast<std::size_t>(way)];
}

// ------------------------------------------------------------------ the chip

HfcChip::HfcChip(kernel::Kernel& kernel, hal::Hal& hal, ChipKind kind, std::string device,
                 std::optional<unsigned> irq, FaultPlan* faults, FifoSpace& space)
    : hal_(hal), kind_(kind), device_(std::move(device)), faults_(faults, device_),
      irq_(hal, irq, faults_), map_(hal, registers_of(kind), faults_), space_(space),
      clock_(kernel, [this] { tick(); }), phase_(kernel, [this] { phase(); }),
      loss_(kernel, [this] { socket_.lose_signal(loss_duration_); }), s1_(map_.id("INT_S1")),
      s2_(map_.id("INT_S2")), m1_(map_.id("INT_M1")), m2_(map_.id("INT_M2")),
      en_(map_.id("FIFO_EN")), ctmt_(map_.id("CTMT")), sctrl_e_(map_.id("SCTRL_E")),
      sctrl_(map_.id("SCTRL")), sctrl_r_(map_.id("SCTRL_R")), connect2_(map_.id("CONNECT2")),
      sel_(map_.id("FIFO_SEL")), cirm_(map_.id("CIRM")) {
    map_.wire(kWiring);
    map_.on_read("STATES", [this](std::uint32_t) -> std::uint32_t { return state(); });
    map_.on_write("STATES_W", [this](std::uint32_t value) { states_command(value); });
    // A running phase timer is left alone, so that a driver which rewrites INT_M2 with the same
    // bit does not push the next phase interrupt back.
    map_.on_write("INT_M2", [this](std::uint32_t value) {
        if ((value & kM2Phase) != 0 && !phase_.running()) {
            phase_.start(kPhase);
        } else if ((value & kM2Phase) == 0) {
            phase_.stop();
        }
    });
    // configure_b() reads the modes from the stored registers, not from the value passed here, so
    // one routine serves CTMT, SCTRL_E and the reset.
    map_.on_write("CTMT", [this](std::uint32_t) { configure_b(); });
    map_.on_write("SCTRL_E", [this](std::uint32_t value) {
        for (std::size_t c = 0; c < kBChannels; ++c) {
            // The bit asks for a 7-bit channel. It is noted and otherwise ignored, and the data
            // goes on with 8 bits.
            if ((value & (0x10u << c)) != 0) {
                hal_.note(fmt::format("chip.hfc.capacity device={} channel={} bits=7 (the model "
                                      "carries 8)",
                                      device_, c + 1));
            }
        }
        configure_b();
    });
    // Reset is a level: the chip stays in it until a write with the bit clear. in_reset_ has to be
    // cleared before space_changed(), which does nothing during a reset, and the clock is started
    // here because tick() does not start it again while the reset lasts.
    map_.on_write("CIRM", [this](std::uint32_t value) {
        const bool asserted = (value & kReset) != 0;
        if (asserted) {
            reset_chip();
        }
        const bool released = in_reset_ && !asserted;
        in_reset_ = asserted;
        if (released) {
            space_changed();
            clock_.start(kMillisecond);
        }
    });
    if (kind_ == ChipKind::Port) {
        for (const Register& reg : kPortFifo) {
            const auto number = static_cast<std::uint8_t>(reg.offset);
            // These four are left out because they move data or counters when accessed; they get
            // handlers of their own below. The rest report a counter without changing it.
            if (number != kIncF1 && number != kIncF2 && number != kFifoW && number != kFifoR) {
                map_.on_read(reg.name, [this, number](std::uint32_t) -> std::uint32_t {
                    return fifo_counter(number);
                });
            }
        }
        map_.on_write("FIFO_SEL", [this](std::uint32_t value) {
            if ((value & kFifoReset) != 0) {
                init_fifo(selected());
            }
        });
        map_.on_write("FIFO_W", [this](std::uint32_t value) {
            fifo_write(static_cast<std::uint8_t>(value));
        });
        map_.on_read("FIFO_R", [this](std::uint32_t) -> std::uint32_t { return fifo_read(); });
        // The read itself is the command that closes the frame; the value returned carries
        // nothing.
        map_.on_read("INC_F1", [this](std::uint32_t) -> std::uint32_t {
            inc_f1();
            return 0;
        });
        map_.on_read("INC_F2", [this](std::uint32_t) -> std::uint32_t {
            inc_f2();
            return 0;
        });
    }
    // The chip comes up as after a released reset, so it runs without a write to CIRM. If the FIFO
    // memory is not usable yet, the counters are set up when it becomes so.
    reset_chip();
    space_changed();
    clock_.start(kMillisecond);
}

HfcChip::~HfcChip() {
    socket_.unplug();
}

// Leaves the board silent: no clock or phase tick, no interrupt held and no line attached. read()
// calls this when an access finds the board gone.
void HfcChip::remove() {
    map_.remove_board();
    clock_.stop();
    phase_.stop();
    irq_.release();
    socket_.unplug();
}

// The register shows the ordinal of the state plus one, so the order of TerminalState's values is
// part of what the driver sees.
std::uint8_t HfcChip::state() const {
    return static_cast<std::uint8_t>(static_cast<unsigned>(line_state_) + 1);
}

std::uint32_t HfcChip::read(std::uint32_t number) {
    const std::uint32_t value = map_.bus_read(number, hal::Width::Byte);
    // The access may itself have found the board removed, so this is asked after the read, and the
    // driver gets 0xFF in place of the value.
    if (map_.board_removed()) {
        remove();
        return 0xFF;
    }
    // Reading a status register clears its causes, so the output has to be worked out again after
    // the read.
    update_irq();
    return value;
}

void HfcChip::write(std::uint32_t number, std::uint32_t value) {
    map_.bus_write(number, hal::Width::Byte, value);
    update_irq();
}

void HfcChip::reset_chip() {
    // This puts the registers back, so the chip id has to be entered again behind it.
    map_.reset();
    map_.set(map_.id("CHIP_ID"), kind_ == ChipKind::Pci ? kPciChipId : kPortChipId);
    // The counters are not set here. Clearing this flag makes the next space_changed() outside the
    // reset write them, once the memory is usable.
    fifos_ready_ = false;
    initialised_.fill(false);
    uninitialised_noted_.fill(false);
    timer_ms_ = 0;
    written_.fill(0);
    read_.fill(0);
    phase_.stop();
    for (BPath& path : b_) {
        // configure_b() keeps a channel whose mode is unchanged. Without an encoder it has to
        // build both directions anew, so no half-sent or half-received frame outlives the reset.
        path.encoder.reset();
    }
    configure_b();
    update_irq();
}

void HfcChip::space_changed() {
    // Initialises at most once for each reset. Later calls, such as those for unrelated
    // configuration writes, must not wipe FIFOs in use.
    if (!in_reset_ && !fifos_ready_ && space_.usable()) {
        init_fifos();
    }
}

void HfcChip::init_fifos() {
    for (const auto& pair : kLayouts) {
        for (const FifoLayout& fifo : pair) {
            init_fifo(fifo);
        }
    }
    fifos_ready_ = true;
}

void HfcChip::init_fifo(const FifoLayout& fifo) {
    // F1 equal to F2 means empty. Both start at the last value, 31 for B (0 + 32 - 1) as well as D
    // (16 + 16 - 1), so the first frame steps to 0 or to 16. The Z pair of that entry starts at
    // z_end.
    const auto last = static_cast<std::uint8_t>(fifo.f_base + fifo.f_modulus - 1);
    set_f(fifo, kF1Field, last);
    set_f(fifo, kF2Field, last);
    set_z(fifo, last, kZ1Field, fifo.z_end);
    set_z(fifo, last, kZ2Field, fifo.z_end);
    written_[index_of(fifo)] = 0;
    read_[index_of(fifo)] = 0;
}

// ---- counters and data in the FIFO space

std::uint8_t HfcChip::get_f(const FifoLayout& fifo, int which) {
    std::uint8_t f = 0;
    space_.read(fifo.f1 + static_cast<std::uint32_t>(which), std::span(&f, 1));
    // The counter may lie in the host's memory and hold anything. A value out of range is noted
    // and folded back, so that it can still index the Z table: 5 read for D becomes 16 + 5 = 21.
    if (f < fifo.f_base || f >= fifo.f_base + fifo.f_modulus) {
        hal_.note(fmt::format("chip.hfc.counter device={} fifo={} F{}={}", device_, fifo.select,
                              which + 1, f));
        f = static_cast<std::uint8_t>(fifo.f_base + f % fifo.f_modulus);
    }
    return f;
}

void HfcChip::set_f(const FifoLayout& fifo, int which, std::uint8_t f) {
    space_.write(fifo.f1 + static_cast<std::uint32_t>(which), std::span(&f, 1));
}

std::uint16_t HfcChip::get_z(const FifoLayout& fifo, std::uint8_t f, int which) {
    std::array<std::uint8_t, 2> bytes{};
    // Four octets for each F value, Z1 before Z2, low octet first. For D with F = 18, Z2 lies at 4
    // * 2 + 2 = 10 octets into the table. A value out of range is folded like F: 100 read for B
    // becomes 612.
    space_.read(fifo.ztable + 4u * (f - fifo.f_base) + 2u * static_cast<unsigned>(which), bytes);
    auto z = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    if (z < fifo.z_start || z > fifo.z_end) {
        hal_.note(fmt::format("chip.hfc.counter device={} fifo={} F={} Z{}={}", device_,
                              fifo.select, f, which + 1, z));
        z = static_cast<std::uint16_t>(fifo.z_start + z % fifo.size);
    }
    return z;
}

void HfcChip::set_z(const FifoLayout& fifo, std::uint8_t f, int which, std::uint16_t z) {
    const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(z & 0xFF),
                                            static_cast<std::uint8_t>(z >> 8)};
    space_.write(fifo.ztable + 4u * (f - fifo.f_base) + 2u * static_cast<unsigned>(which), bytes);
}

std::uint8_t HfcChip::next_f(const FifoLayout& fifo, std::uint8_t f) const {
    // Wraps within the FIFO's own range: 31 is followed by 0 for B and by 16 for D.
    return static_cast<std::uint8_t>(fifo.f_base + (f - fifo.f_base + 1) % fifo.f_modulus);
}

std::uint16_t HfcChip::step_z(const FifoLayout& fifo, std::uint16_t z, std::size_t n) const {
    // Wraps to z_start, not to zero: for B, 8191 plus one is 512 + 7680 % 7680 = 512.
    return static_cast<std::uint16_t>(fifo.z_start + (z - fifo.z_start + n) % fifo.size);
}

std::size_t HfcChip::distance(const FifoLayout& fifo, std::uint16_t from, std::uint16_t to) const {
    // Adding the size first keeps the unsigned difference from going negative: for B, from 8190 to
    // 514 is 514 + 7680 - 8190 = 4 octets. Equal positions give 0, so a full ring would look
    // empty; the writers therefore leave a position free.
    return (static_cast<std::size_t>(to) + fifo.size - from) % fifo.size;
}

void HfcChip::copy_out(const FifoLayout& fifo, std::uint16_t z, std::span<std::uint8_t> out) {
    if (!out.empty()) {
        check_initialised(fifo);
    }
    // Z counts from z_start but the data area from 0. A range that passes the end goes on at the
    // start of the area.
    const std::size_t at = z - fifo.z_start;
    const std::size_t first = std::min(out.size(), fifo.size - at);
    space_.read(fifo.data + static_cast<std::uint32_t>(at), out.first(first));
    if (first < out.size()) {
        space_.read(fifo.data, out.subspan(first));
    }
}

void HfcChip::copy_in(const FifoLayout& fifo, std::uint16_t z,
                      std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) {
        check_initialised(fifo);
    }
    const std::size_t at = z - fifo.z_start;
    // Ten octets at position 8187 of a B FIFO start at 7675 in the area: five fit before the end,
    // and the other five go to its start.
    const std::size_t first = std::min(bytes.size(), fifo.size - at);
    space_.write(fifo.data + static_cast<std::uint32_t>(at), bytes.first(first));
    if (first < bytes.size()) {
        space_.write(fifo.data, bytes.subspan(first));
    }
}

std::uint8_t HfcChip::f1(Channel channel, Way way) {
    return get_f(fifo_layout(channel, way), kF1Field);
}
std::uint8_t HfcChip::f2(Channel channel, Way way) {
    return get_f(fifo_layout(channel, way), kF2Field);
}
std::uint16_t HfcChip::z1(Channel channel, Way way, std::uint8_t f) {
    return get_z(fifo_layout(channel, way), f, kZ1Field);
}
std::uint16_t HfcChip::z2(Channel channel, Way way, std::uint8_t f) {
    return get_z(fifo_layout(channel, way), f, kZ2Field);
}

// ---- interrupt, clocks, layer 1

bool HfcChip::served(Channel channel, Way way) const {
    // A FIFO moves data only outside the reset, with counters set up and memory within reach. The
    // PCI chip also needs the FIFO's bit in FIFO_EN; the port chip runs without it.
    if (in_reset_ || !fifos_ready_ || !space_.usable()) {
        return false;
    }
    return kind_ == ChipKind::Port || (map_.get(en_) & enable_bit(channel, way)) != 0;
}

void HfcChip::check_initialised(const FifoLayout& fifo) {
    const std::size_t i = index_of(fifo);
    // Noted once for each FIFO until the next reset. This is a diagnostic only, and the data is
    // carried either way.
    if (kind_ == ChipKind::Pci && !initialised_[i] && !uninitialised_noted_[i]) {
        uninitialised_noted_[i] = true;
        hal_.note(fmt::format("chip.setup.fifo device={} fifo={} carries data without its "
                              "initialisation since the reset",
                              device_, i));
    }
}

void HfcChip::cause(std::uint8_t s1_bits) {
    // Only latches the cause. The caller has to run update_irq() afterwards, once its work is
    // done, to move the output.
    map_.set_bits(s1_, s1_bits);
}

void HfcChip::update_irq() {
    // The level is worked out from the registers each time, so it can be called after any change.
    // An INT_S1 cause needs its bit in INT_M1, the phase its bit in INT_M2, and both need the
    // output bit. A masked cause stays latched and raises the line when it is unmasked.
    const std::uint32_t m2 = map_.get(m2_);
    const bool s1 = (map_.get(s1_) & map_.get(m1_)) != 0;
    const bool s2 = (map_.get(s2_) & kS2Phase) != 0 && (m2 & kM2Phase) != 0;
    irq_.set(!in_reset_ && !map_.board_removed() && (m2 & kM2Output) != 0 && (s1 || s2));
}

void HfcChip::tick() {
    if (in_reset_) {
        return;
    }
    const std::uint32_t ctmt = map_.get(ctmt_);
    // Bits 2 to 4 of CTMT are a power of two in milliseconds: 3 gives an interrupt after 1 << 3 =
    // 8 ticks. The count stands still while the timer is off.
    if ((ctmt & kTimerOn) != 0 && ++timer_ms_ >= (1u << ((ctmt >> 2) & 7))) {
        timer_ms_ = 0;
        cause(kS1Timer);
    }
    d_transmit();
    // In loop mode no block from the line drives the B channels, so the clock does. What a channel
    // sends in one tick is kept and comes back as its input in the next.
    if ((map_.get(connect2_) & kLoop) != 0) {
        for (std::size_t c = 0; c < kBChannels; ++c) {
            std::array<std::uint8_t, kBOctetsPerBlock> out;
            b_block(c, b_[c].looped, out);
            b_[c].looped = out;
        }
    }
    update_irq();
    clock_.start(kMillisecond);
}

void HfcChip::phase() {
    for (const auto& pair : kLayouts) {
        for (const FifoLayout& fifo : pair) {
            // A FIFO whose enable bit is clear when a phase ends counts as initialised, which is
            // what check_initialised() looks for. This is seen only while the phase timer runs, so
            // with its bit set in INT_M2.
            if ((map_.get(en_) & enable_bit(channel_of(fifo), way_of(fifo))) == 0) {
                initialised_[index_of(fifo)] = true;
            }
        }
    }
    map_.set_bits(s2_, kS2Phase);
    update_irq();
    phase_.start(kPhase);
}

void HfcChip::on_layer1(TerminalState state) {
    const std::uint8_t before = this->state();
    // The state is followed during a reset as well, without a cause, so STATES is right as soon as
    // the reset is released.
    line_state_ = state;
    if (this->state() != before && !in_reset_) {
        cause(kS1State);
    }
    update_irq();
}

void HfcChip::states_command(std::uint32_t value) {
    // Without the action bit the write has no effect. A deactivation is noted but changes no
    // state, and an activation reaches the line only from F3 or F4.
    if ((value & kStatesAct) == 0) {
        return;
    }
    if ((value & kStatesActivate) == 0) {
        hal_.note(fmt::format("chip.hfc.deactivate device={}", device_));
        return;
    }
    if (line_state_ == TerminalState::F3 || line_state_ == TerminalState::F4) {
        socket_.activate();
    }
}

// ---- B channel paths

void HfcChip::configure_b() {
    const std::uint32_t ctmt = map_.get(ctmt_);
    const std::uint32_t sctrl_e = map_.get(sctrl_e_);
    for (std::size_t c = 0; c < kBChannels; ++c) {
        BPath& path = b_[c];
        const bool transparent = (ctmt & (1u << c)) != 0;
        const bool inverted = (sctrl_e & (0x40u << c)) != 0;
        // An unchanged channel keeps its encoder and decoder, so a write to CTMT for the timer
        // does not cut a frame in progress.
        if (path.encoder && path.transparent == transparent && path.inverted == inverted) {
            continue;
        }
        path.transparent = transparent;
        path.inverted = inverted;
        path.encoder = std::make_unique<hdlc::Encoder>();
        // The callback runs inside decoder->push(), so a complete frame lands in the receive FIFO
        // before b_receive() returns. The captured channel number picks the FIFO.
        path.decoder = std::make_unique<hdlc::Decoder>(
            hdlc::Config{}, [this, c](std::span<const std::uint8_t> octets, hdlc::FrameStatus st) {
                if (octets.empty()) {
                    return;
                }
                const bool good = st == hdlc::FrameStatus::Good;
                // Any status other than good or a bad check sequence is reported as aborted.
                const std::uint8_t status = good                              ? kStatusGood
                                            : st == hdlc::FrameStatus::BadFcs ? kStatusBadFcs
                                                                              : kStatusAborted;
                receive_frame(static_cast<Channel>(c), with_check_sequence(octets, good), status);
            });
        path.looped.fill(kBIdle);
    }
}

void HfcChip::b_block(std::size_t c, std::span<const std::uint8_t> in,
                      std::span<std::uint8_t> out) {
    // Idle fill goes in first, so a channel that is switched off or has too little to send still
    // yields a full block.
    std::fill(out.begin(), out.end(), kBIdle);
    const auto channel = static_cast<Channel>(c);
    if ((map_.get(sctrl_) & (1u << c)) != 0 && served(channel, Way::Transmit)) {
        b_transmit(c, out);
    }
    if ((map_.get(sctrl_r_) & (1u << c)) != 0 && served(channel, Way::Receive)) {
        b_receive(c, in);
    }
}

// The line's block is the transmit clock as well: the answer, of fixed length, goes out in the
// same call. In loop mode tick() does this work, so the block from the line is dropped.
void HfcChip::on_b_block(BChannel channel, std::span<const std::uint8_t> octets) {
    if (in_reset_ || (map_.get(connect2_) & kLoop) != 0) {
        return;
    }
    const auto c = static_cast<std::size_t>(channel);
    std::array<std::uint8_t, kBOctetsPerBlock> out;
    b_block(c, octets, out);
    socket_.send_b(channel, out);
    update_irq();
}

void HfcChip::b_transmit(std::size_t c, std::span<std::uint8_t> out) {
    BPath& path = b_[c];
    const FifoLayout& fifo = fifo_layout(static_cast<Channel>(c), Way::Transmit);
    if (path.transparent) {
        // In transparent mode F1 and F2 stand still and the octets between Z2 and Z1 are a plain
        // stream. On the transmit side Z1 is the position after the last octet written, so the
        // distance is the number waiting.
        const std::uint8_t f2 = get_f(fifo, kF2Field);
        const std::uint16_t from = get_z(fifo, f2, kZ2Field);
        const std::uint16_t to = get_z(fifo, get_f(fifo, kF1Field), kZ1Field);
        const std::size_t queued = distance(fifo, from, to);
        const std::size_t n = std::min(queued, out.size());
        copy_out(fifo, from, out.first(n));
        set_z(fifo, f2, kZ2Field, step_z(fifo, from, n));
        // The cause is raised again for each block while the store is low, an empty FIFO included.
        // With 130 octets waiting and 8 taken, 122 are left, which is below 128, so the host is
        // asked for more.
        if (queued - n < kTransparentLow) {
            cause(fifo.interrupt);
        }
    } else {
        // A new frame is fetched only when the encoder holds less than this block, so frames can
        // follow each other closely while the rest wait in the FIFO.
        if (path.encoder->pending() < out.size()) {
            if (std::optional<Octets> frame = take_frame(static_cast<Channel>(c))) {
                // The frame has already left the FIFO and its interrupt cause is set. Half of it
                // goes out, followed by an abort, and it is not sent again.
                if (faults_.fire(ChipFault::TxUnderrun) != nullptr) {
                    path.encoder->open();
                    path.encoder->data(std::span(*frame).first(frame->size() / 2));
                    path.encoder->abort();
                } else if (!frame->empty()) {
                    path.encoder->frame(*frame);
                }
            }
        }
        path.encoder->read(out);
    }
    // Inversion comes last and covers the whole block, so the idle fill behind a short transparent
    // block is inverted as well.
    if (path.inverted) {
        for (std::uint8_t& octet : out) {
            octet = static_cast<std::uint8_t>(~octet);
        }
    }
}

void HfcChip::b_receive(std::size_t c, std::span<const std::uint8_t> in) {
    BPath& path = b_[c];
    std::array<std::uint8_t, kBOctetsPerBlock> octets{};
    const std::size_t n = std::min(in.size(), octets.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Inversion is undone before the decoder sees the octets, since it has to find the flags.
        octets[i] = path.inverted ? static_cast<std::uint8_t>(~in[i]) : in[i];
    }
    const std::span<const std::uint8_t> block(octets.data(), n);
    if (!path.transparent) {
        path.decoder->push(block);
        return;
    }
    const FifoLayout& fifo = fifo_layout(static_cast<Channel>(c), Way::Receive);
    if (faults_.fire(ChipFault::FifoOverrun, c == 0 ? "B1.RX" : "B2.RX") != nullptr) {
        return; // the block is lost
    }
    const std::uint8_t f1 = get_f(fifo, kF1Field);
    const std::uint16_t last = get_z(fifo, f1, kZ1Field);
    const std::uint16_t host = get_z(fifo, get_f(fifo, kF2Field), kZ2Field);
    // Z1 is the last octet written: the FIFO is empty when the host's Z2
    // is the position after it; one position stays free.
    const std::size_t unread = distance(fifo, host, step_z(fifo, last, 1));
    const std::size_t room = fifo.size - 1 - unread;
    // What does not fit is dropped without a note: with 7675 octets unread in a B FIFO, 7680 - 1 -
    // 7675 = 4 of a block are kept. With no room at all the counters and the interrupt stay as
    // they are.
    const std::size_t k = std::min(room, block.size());
    if (k == 0) {
        return;
    }
    copy_in(fifo, step_z(fifo, last, 1), block.first(k));
    // Z1 moves after the data is written, so a host that polls it finds the octets in place.
    set_z(fifo, f1, kZ1Field, step_z(fifo, last, k));
    cause(fifo.interrupt);
}

// ---- HDLC frames through the FIFOs

std::optional<Octets> HfcChip::take_frame(Channel channel) {
    const FifoLayout& fifo = fifo_layout(channel, Way::Transmit);
    const std::uint8_t f1 = get_f(fifo, kF1Field);
    const std::uint8_t f2 = get_f(fifo, kF2Field);
    // F1 counts the frames the host has finished, F2 those the chip has taken; equal counters mean
    // nothing to send.
    if (f1 == f2) {
        return std::nullopt;
    }
    const std::uint8_t next = next_f(fifo, f2);
    // A transmit frame is spread over two entries: it starts at Z2 of F2 and ends before Z1 of the
    // next one. On a B FIFO from 8191 to 520 that is 520 + 7680 - 8191 = 9 octets.
    const std::uint16_t from = get_z(fifo, f2, kZ2Field);
    const std::uint16_t to = get_z(fifo, next, kZ1Field);
    Octets frame(distance(fifo, from, to));
    copy_out(fifo, from, frame);
    set_f(fifo, kF2Field, next);
    // The end of this frame becomes the start of the next, which the following call reads as Z2 of
    // the new F2. An empty frame is used up in the same way.
    set_z(fifo, next, kZ2Field, to);
    cause(fifo.interrupt);
    return frame;
}

void HfcChip::receive_frame(Channel channel, Octets frame, std::uint8_t status) {
    // The FIFO can be off while the decoder finishes or a D frame arrives; the frame is then
    // dropped with no interrupt.
    if (!served(channel, Way::Receive)) {
        return;
    }
    const FifoLayout& fifo = fifo_layout(channel, Way::Receive);
    static constexpr const char* kTargets[] = {"B1.RX", "B2.RX", "D.RX"};
    if (faults_.fire(ChipFault::FifoOverrun, kTargets[static_cast<std::size_t>(channel)]) !=
        nullptr) {
        status |= kStatusOverrun;
        // The over-run costs the last octet of the check sequence, and the status octet behind it
        // carries the over-run bit along with the original result.
        frame.pop_back();
    }
    frame.push_back(status);
    const std::uint8_t f1 = get_f(fifo, kF1Field);
    const std::uint8_t f2 = get_f(fifo, kF2Field);
    // Z2 of the entry at F1 is where the next frame begins. The previous frame, or the
    // initialisation, has put it there.
    const std::uint16_t start = get_z(fifo, f1, kZ2Field);
    // One position stays free, so that the last octet written never meets
    // the host's first unread one.
    const std::size_t room =
        f1 == f2 ? fifo.size - 1 : distance(fifo, start, get_z(fifo, f2, kZ2Field));
    // F1 must not catch up with F2, as that would read as empty; so at most 31 frames wait in a B
    // FIFO and 15 in the D FIFO. A lost frame raises no interrupt.
    if (next_f(fifo, f1) == f2 || frame.size() + 1 > room) {
        hal_.note(fmt::format("chip.hfc.lost device={} fifo={} octets={}", device_, fifo.select,
                              frame.size()));
        return;
    }
    copy_in(fifo, start, frame);
    const std::uint16_t last = step_z(fifo, start, frame.size() - 1);
    const std::uint8_t next = next_f(fifo, f1);
    const std::uint16_t after = step_z(fifo, last, 1);
    // On the receive side Z1 is the last octet itself, not the position after it. Eight octets
    // from position 0 of the D FIFO give Z1 = 7 and start the next entry at 8.
    set_z(fifo, f1, kZ1Field, last);
    set_z(fifo, next, kZ1Field, after);
    set_z(fifo, next, kZ2Field, after);
    // F1 goes last: it is what tells the host that a frame is there, so the data and both Z
    // entries must be in place by then.
    set_f(fifo, kF1Field, next);
    cause(fifo.interrupt);
}

void HfcChip::on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) {
    if (in_reset_ || map_.board_removed()) {
        return;
    }
    std::optional<IncomingFrame> in = take_d_frame(faults_, frame, check, loss_duration_);
    if (!in) {
        // The signal is dropped from a timer one unit later, not from inside the line's own
        // delivery of this frame.
        loss_.start(1);
        return;
    }
    receive_frame(Channel::D, with_check_sequence(in->octets, in->good),
                  in->good ? kStatusGood : kStatusBadFcs);
    update_irq();
}

void HfcChip::d_transmit() {
    // Until layer 1 is activated (F7) the frames stay in the FIFO, and they go out one to a tick
    // afterwards.
    if (line_state_ != TerminalState::F7 || !served(Channel::D, Way::Transmit)) {
        return;
    }
    std::optional<Octets> frame = take_frame(Channel::D);
    // take_frame() has advanced F2 and set the cause by now, so a frame hit by the under-run is
    // gone although the host sees it as sent.
    if (!frame || frame->empty() || faults_.fire(ChipFault::TxUnderrun) != nullptr) {
        return;
    }
    socket_.send_d(*frame);
}

// ---- the port chip's FIFO registers

const FifoLayout& HfcChip::selected() const {
    // The low three bits select the FIFO: 3 is row 1, column 1, B2 receive. The table has six, so
    // 6 and 7 fall on the last one, D receive.
    std::uint32_t select = map_.get(sel_) & 0x07;
    if (select > 5) {
        select = 5;
    }
    return kLayouts[select / 2][select % 2];
}

bool HfcChip::transparent(const FifoLayout& fifo) const {
    const Channel channel = channel_of(fifo);
    // The D channel has no transparent mode; its FIFO always works in frames.
    return channel != Channel::D && b_[static_cast<std::size_t>(channel)].transparent;
}

std::uint16_t HfcChip::write_position(const FifoLayout& fifo) {
    // Z1 in the table stays at the start of an open frame. written_ holds how far the host has
    // got, so the chip does not see the octets until inc_f1().
    const std::uint16_t z = get_z(fifo, get_f(fifo, kF1Field), kZ1Field);
    return step_z(fifo, z, written_[index_of(fifo)]);
}

std::uint16_t HfcChip::read_position(const FifoLayout& fifo) {
    // The same scheme for the reader: Z2 in the table stays at the start of the frame while read_
    // counts the octets taken.
    const std::uint16_t z = get_z(fifo, get_f(fifo, kF2Field), kZ2Field);
    return step_z(fifo, z, read_[index_of(fifo)]);
}

std::uint32_t HfcChip::fifo_counter(std::uint8_t number) {
    const FifoLayout& fifo = selected();
    const bool transmit = way_of(fifo) == Way::Transmit;
    std::uint16_t z = 0;
    switch (number) {
    case kF1:
        return get_f(fifo, kF1Field);
    case kF2:
        return get_f(fifo, kF2Field);
    case kZ1Low:
    case kZ1High:
        // The host's own side shows its working position, open frame included; the other side
        // shows the counter in the table. For a receive FIFO, Z1 is the last octet of the frame at
        // F2.
        z = transmit ? write_position(fifo) : get_z(fifo, get_f(fifo, kF2Field), kZ1Field);
        break;
    default:
        z = transmit ? get_z(fifo, get_f(fifo, kF2Field), kZ2Field) : read_position(fifo);
        break;
    }
    if (number == kZ1Low || number == kZ2Low) {
        return z & 0xFF;
    }
    // Bits that the counter does not have read as ones. D needs 9 bits, so 300 (0x12C) gives 0x2C
    // low and 0x01 | 0xFE = 0xFF high; B needs 13, hence 0xE0.
    return (z >> 8) | (channel_of(fifo) == Channel::D ? 0xFE : 0xE0);
}

void HfcChip::fifo_write(std::uint8_t octet) {
    const FifoLayout& fifo = selected();
    if (way_of(fifo) != Way::Transmit) {
        return;
    }
    const std::uint16_t at = write_position(fifo);
    const std::uint16_t chip = get_z(fifo, get_f(fifo, kF2Field), kZ2Field);
    // One position stays free, so that a full FIFO does not look empty: the D FIFO takes 511
    // octets. A refused octet is noted, and the position does not move.
    if (distance(fifo, chip, at) + 1 >= fifo.size) {
        hal_.note(fmt::format("chip.hfc.full device={} fifo={}", device_, fifo.select));
        return;
    }
    copy_in(fifo, at, std::span(&octet, 1));
    // A transparent octet belongs to the chip at once, so Z1 itself moves. In HDLC mode it is only
    // counted until the frame is closed.
    if (transparent(fifo)) {
        set_z(fifo, get_f(fifo, kF1Field), kZ1Field, step_z(fifo, at, 1));
    } else {
        ++written_[index_of(fifo)];
    }
}

std::uint8_t HfcChip::fifo_read() {
    const FifoLayout& fifo = selected();
    if (way_of(fifo) != Way::Receive) {
        return 0xFF;
    }
    // Nothing here stops at the end of a frame or of the data. The host has to work out from Z1
    // and Z2 how many octets to read.
    const std::uint16_t at = read_position(fifo);
    std::uint8_t octet = 0;
    copy_out(fifo, at, std::span(&octet, 1));
    if (transparent(fifo)) {
        set_z(fifo, get_f(fifo, kF2Field), kZ2Field, step_z(fifo, at, 1));
    } else {
        ++read_[index_of(fifo)];
    }
    return octet;
}

void HfcChip::inc_f1() {
    const FifoLayout& fifo = selected();
    if (way_of(fifo) != Way::Transmit) {
        return;
    }
    const std::uint8_t f1 = get_f(fifo, kF1Field);
    const std::uint8_t next = next_f(fifo, f1);
    // When the frame counters are full the frame stays open with its octets counted, so the host
    // can try again after the chip has taken a frame.
    if (next == get_f(fifo, kF2Field)) {
        hal_.note(fmt::format("chip.hfc.full device={} fifo={}", device_, fifo.select));
        return;
    }
    // The end of the frame is entered before F1 announces it, since take_frame() reads Z1 of this
    // entry.
    set_z(fifo, next, kZ1Field, write_position(fifo));
    set_f(fifo, kF1Field, next);
    written_[index_of(fifo)] = 0;
}

void HfcChip::inc_f2() {
    const FifoLayout& fifo = selected();
    if (way_of(fifo) != Way::Receive) {
        return;
    }
    const std::uint8_t f2 = get_f(fifo, kF2Field);
    // Octets of the frame not read yet are skipped, because the next entry has its own start. With
    // no frame waiting, only the read position goes back to the start of the entry.
    read_[index_of(fifo)] = 0;
    if (f2 != get_f(fifo, kF1Field)) {
        set_f(fifo, kF2Field, next_f(fifo, f2));
    }
}

// ------------------------------------------------------------------ the HFC-S PCI board

HfcPciConfig hfc_pci_config(const machine_desc::Device& device) {
    const BoardResources resources = board_resources(device);
    HfcPciConfig config;
    config.device = device.id;
    config.irq = resources.irq;
    if (const machine_desc::PciFunction* pci = device.pci()) {
        const auto space = pci->config_space();
        config.command =
            static_cast<std::uint16_t>(space[machine_desc::pci_config::kCommand] |
                                       space[machine_desc::pci_config::kCommand + 1] << 8);
    }
    for (const BusRange& range : resources.memory) {
        // The register window is recognised by its exact size, and the first match is taken.
        // Memory ranges of other sizes are passed over, and a board without a match cannot be
        // built.
        if (range.length == kPciRegisterBytes) {
            config.memory_base = range.base;
            return config;
        }
    }
    throw std::invalid_argument(
        fmt::format("an hfc-s-pci board needs a memory range of {} bytes", kPciRegisterBytes));
}

HfcPciBoard::HfcPciBoard(kernel::Kernel& kernel, hal::Hal& hal, HfcPciConfig config,
                         FaultPlan* faults)
    : hal_(hal), config_(std::move(config)), command_(config_.command) {
    chip_ = std::make_unique<HfcChip>(kernel, hal, ChipKind::Pci, config_.device, config_.irq,
                                      faults, *this);
    // Decoding starts after the chip exists, since a register access goes straight to it.
    hal_.decode(hal::Space::Memory, config_.memory_base, kPciRegisterBytes, config_.device,
                registers_);
}

HfcPciBoard::~HfcPciBoard() {
    hal_.release(registers_);
}

void HfcPciBoard::remove() {
    chip_->remove();
}

std::uint32_t HfcPciBoard::Registers::bus_read(std::uint32_t offset, hal::Width width) {
    // A register fills four octets of the window, so offset 0xB4 is register 0x2D. Offsets in
    // between are noted; they read as ones, and writes to them are dropped.
    if (offset % 4 != 0) {
        board.hal_.note(fmt::format("chip.register.unknown device={} offset={:#x}",
                                    board.config_.device, offset));
        return hal::all_ones(width);
    }
    return board.chip_->read(offset / 4) & hal::all_ones(width);
}

void HfcPciBoard::Registers::bus_write(std::uint32_t offset, hal::Width, std::uint32_t value) {
    if (offset % 4 != 0) {
        board.hal_.note(fmt::format("chip.register.unknown device={} offset={:#x}",
                                    board.config_.device, offset));
        return;
    }
    board.chip_->write(offset / 4, value & 0xFF);
}

void HfcPciBoard::on_config_write(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    // Handled octet by octet, so a write of any width or one that covers just part of a register
    // changes the right bits: the third octet of the window address goes to bits 16 to 23.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint32_t at = offset + static_cast<std::uint32_t>(i);
        if (at == machine_desc::pci_config::kCommand ||
            at == machine_desc::pci_config::kCommand + 1) {
            const unsigned shift = 8 * (at - machine_desc::pci_config::kCommand);
            command_ = static_cast<std::uint16_t>((command_ & ~(0xFFu << shift)) |
                                                  static_cast<unsigned>(bytes[i]) << shift);
        } else if (at >= kPciConfigWindow && at < kPciConfigWindow + 4) {
            const unsigned shift = 8 * (at - kPciConfigWindow);
            window_ = (window_ & ~(0xFFu << shift)) | static_cast<std::uint32_t>(bytes[i]) << shift;
        }
    }
    // Either setting can bring the FIFO memory within reach, in whichever order the driver writes
    // them; the counters are initialised when the second one arrives.
    chip_->space_changed();
}

bool HfcPciBoard::usable() const {
    // window_ has to be tested first. The chip's constructor can ask this through space_changed()
    // while chip_ is still null, and a zero window ends the test before chip_ is used.
    return window_ != 0 && bus_master() && !chip_->registers().board_removed();
}

void HfcPciBoard::read(std::uint32_t offset, std::span<std::uint8_t> out) {
    if (usable()) {
        hal_.dma_read(config_.device, window_ + offset, out);
    } else {
        // Without the window or bus mastering the chip reads ones, and its writes go nowhere.
        std::fill(out.begin(), out.end(), 0xFF);
    }
}

void HfcPciBoard::write(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    if (usable()) {
        hal_.dma_write(config_.device, window_ + offset, bytes);
    }
}

// ------------------------------------------------------------------ the PC-card board

HfcPortConfig hfc_port_config(const machine_desc::Device& device) {
    const BoardResources resources = board_resources(device);
    HfcPortConfig config;
    config.device = device.id;
    config.irq = resources.irq;
    // Two ports are needed, data and index; only the first range is used.
    if (resources.ports.empty() || resources.ports.front().length < 2) {
        throw std::invalid_argument("an hfc-port board needs a range of at least 2 ports");
    }
    config.port_base = resources.ports.front().base;
    return config;
}

HfcPortBoard::HfcPortBoard(kernel::Kernel& kernel, hal::Hal& hal, HfcPortConfig config,
                           FaultPlan* faults)
    : hal_(hal), config_(std::move(config)), memory_(kWindowBytes, 0) {
    chip_ = std::make_unique<HfcChip>(kernel, hal, ChipKind::Port, config_.device, config_.irq,
                                      faults, *this);
    hal_.decode(hal::Space::Port, config_.port_base, 2, config_.device, *this);
}

HfcPortBoard::~HfcPortBoard() {
    hal_.release(*this);
}

void HfcPortBoard::remove() {
    chip_->remove();
}

void HfcPortBoard::read(std::uint32_t offset, std::span<std::uint8_t> out) {
    std::copy_n(memory_.begin() + offset, out.size(), out.begin());
}

void HfcPortBoard::write(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), memory_.begin() + offset);
}

std::uint32_t HfcPortBoard::bus_read(std::uint32_t offset, hal::Width width) {
    if (chip_->registers().board_removed()) {
        return hal::all_ones(width);
    }
    // Port 0 is the data of the register last selected, and port 1 gives the index back.
    return (offset == 0 ? chip_->read(index_) : index_) & hal::all_ones(width);
}

void HfcPortBoard::bus_write(std::uint32_t offset, hal::Width, std::uint32_t value) {
    if (offset == 0) {
        chip_->write(index_, value & 0xFF);
    } else {
        // The index stays until it is written again, so a driver selects FIFO_W or FIFO_R once and
        // then moves a run of octets through port 0.
        index_ = static_cast<std::uint8_t>(value);
    }
}

// ------------------------------------------------------------------ the board table's entries

std::unique_ptr<Board> make_hfc_pci_board(BoardContext& context,
                                          const machine_desc::Device& device) {
    auto board = std::make_unique<HfcPciBoard>(context.kernel, context.hal, hfc_pci_config(device),
                                               context.faults);
    // A board without a line is still returned: it answers on the bus with its layer 1 left
    // unplugged.
    if (Line* line = machine_line(context, device)) {
        board->plug(*line);
    }
    return board;
}

std::unique_ptr<Board> make_hfc_port_board(BoardContext& context,
                                           const machine_desc::Device& device) {
    auto board = std::make_unique<HfcPortBoard>(context.kernel, context.hal,
                                                hfc_port_config(device), context.faults);
    if (Line* line = machine_line(context, device)) {
        board->plug(*line);
    }
    return board;
}

} // namespace orva::models::chips::hfc
