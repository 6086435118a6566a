// The Siemens boards: their port glue (index and data ports), the IPAC's
// own registers, the interrupt output and the line connection.
#include "orva/models/chips/siemens.h"

#include "orva/models/scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace orva::models::chips::siemens {

namespace {

using A = Access;

// The constructor finds these registers by name to attach its handlers and to look up INDEX, so a
// name changed here has to change there as well.
constexpr Register kIpacGlue[] = {
    {glue::kIpacIndex, "INDEX", A::ReadWrite},
    {glue::kIpacData, "DATA", A::ReadWrite},
    {glue::kAnalogControl, "ANALOG.CONTROL", A::Write},
    {glue::kAnalog, "ANALOG", A::ReadWrite, 0xFF},
};

// Two data ports share one index here: ISAC reaches the D channel part and HSCX the B channel
// parts, with data_index turning the port and the stored index into one register number.
constexpr Register kIsacHscxGlue[] = {
    {glue::kIsacData, "ISAC", A::ReadWrite},
    {glue::kHscxData, "HSCX", A::ReadWrite},
    {glue::kIndex, "INDEX", A::ReadWrite},
    {glue::kAnalogControl, "ANALOG.CONTROL", A::Write},
    {glue::kAnalog, "ANALOG", A::ReadWrite, 0xFF},
};

// The constructor attaches no handlers to these two registers. The map that serves them is built
// when the machine description gave the board a second range.
constexpr Register kBridge[] = {
    {glue::kBridgeControl, "BRIDGE.CONTROL", A::ReadWrite, 0x0100, hal::Width::Word},
    {glue::kBridgeVoice, "BRIDGE.VOICE", A::ReadWrite, 0x4000, hal::Width::Word},
};

// The numbers are the chip's full register numbers, since part_of hands them to this map without
// rebasing. One number can stand for two registers: kArx is IPAC.ARX when read and IPAC.ATX when
// written.
constexpr Register kIpacRegisters[] = {
    {ipac::kConf, "IPAC.CONF", A::ReadWrite},   {ipac::kIsta, "IPAC.ISTA", A::Read},
    {ipac::kMask, "IPAC.MASK", A::Write, 0xFF}, {ipac::kId, "IPAC.ID", A::Read, 0x01},
    {ipac::kAcfg, "IPAC.ACFG", A::ReadWrite},   {ipac::kAoe, "IPAC.AOE", A::ReadWrite},
    {ipac::kArx, "IPAC.ARX", A::Read},          {ipac::kArx, "IPAC.ATX", A::Write},
    {ipac::kPita1, "IPAC.PITA1", A::ReadWrite}, {ipac::kPita2, "IPAC.PITA2", A::ReadWrite},
    {ipac::kPota1, "IPAC.POTA1", A::ReadWrite}, {ipac::kPota2, "IPAC.POTA2", A::ReadWrite},
    {ipac::kPcfg, "IPAC.PCFG", A::ReadWrite},   {ipac::kScfg, "IPAC.SCFG", A::ReadWrite},
    {ipac::kTimr2, "IPAC.TIMR2", A::ReadWrite},
};

// The IPAC's configuration as the boards wire the chip: its interface
// mode, the auxiliary and programmable pins, the pin and S/T configuration
// and timer 2 each have one value that suits the board. POTA2 also holds
// the reset bit, the host's to set and clear.
constexpr Wiring kIpacWiring[] = {
    {"IPAC.CONF", 0xFF, 0x00},
    {"IPAC.ACFG", 0xFF, 0xFF},
    {"IPAC.AOE", 0xFF, 0x00},
    {"IPAC.PITA1", 0xFF, 0x00},
    {"IPAC.PITA2", 0xFF, 0x00},
    {"IPAC.POTA1", 0xFF, 0x00},
    {"IPAC.POTA2", 0xFF & ~ipac::kPota2Sres, 0x00},
    {"IPAC.PCFG", 0xFF, 0x10},
    {"IPAC.SCFG", 0xFF, 0x00},
    {"IPAC.TIMR2", 0xFF, 0x00},
};

namespace port {
// Lets a waiting hook event through to port_pending. While it is clear the event still waits and
// still shows in the status.
constexpr std::uint8_t kHookInterrupt = 0x01;
// A control value written with this bit clear is not taken over into port_.control.
constexpr std::uint8_t kStrobe = 0x02;
// Has to be set in the control value for the status to show kValid beside a waiting digit.
constexpr std::uint8_t kDigitValid = 0x04;
// Lets a waiting digit through to port_pending, as kHookInterrupt does for the hook.
constexpr std::uint8_t kDigitInterrupt = 0x08;
// This or kBusyTone alone makes playing_tone true, whatever the written status says.
constexpr std::uint8_t kDialTone = 0x10;
constexpr std::uint8_t kBusyTone = 0x20;
// status, read
constexpr std::uint8_t kHookIdle = 0x80;
// Set while no digit waits, so a waiting digit reads as 0. kHookIdle works the same way round for
// the hook.
constexpr std::uint8_t kDigitIdle = 0x40;
constexpr std::uint8_t kOnHook = 0x20;
// Shown while a digit waits and the control value has kDigitValid set; otherwise the low four bits
// may be those of an older digit.
constexpr std::uint8_t kValid = 0x10;
// status, written
constexpr std::uint8_t kTone = 0x01;
// Without this bit voice_channel reports no channel, even if kVoiceB2 is set.
constexpr std::uint8_t kVoice = 0x02;
constexpr std::uint8_t kVoiceB2 = 0x04;
constexpr std::uint8_t kRing = 0x10;
// Acknowledges when written as 0. A host that writes the port for another reason has to keep this
// bit set, or a waiting digit is dropped.
constexpr std::uint8_t kAckDigit = 0x20;
// Acknowledges the hook event when written as 0, like kAckDigit for the digit.
constexpr std::uint8_t kAckHook = 0x40;
} // namespace port

// The most a chip port range of a PCI IPAC board is long; longer ranges
// are its bridge's.
constexpr std::uint64_t kMaxChipPorts = 8;

// An index port and a data port are enough for the IPAC boards; the others need a second data
// port. The analog ports are not counted, so a range without room for them is still accepted.
std::uint64_t ports_needed(BoardKind kind) {
    return kind == BoardKind::Ipac || kind == BoardKind::IpacPci ? 2 : 3;
}

} // namespace

// The name serves the error texts below. The switch has no default label, so a compiler can warn
// when a new kind is left out; a value outside the enumeration gives "unknown".
const char* board_kind_name(BoardKind kind) {
    switch (kind) {
    case BoardKind::Ipac:
        return "ipac";
    case BoardKind::IpacPci:
        return "ipac-pci";
    case BoardKind::IsacHscx:
        return "isac-hscx";
    case BoardKind::IccHscx:
        return "icc-hscx";
    }
    return "unknown";
}

// Sorts the device's port ranges into the chip's and the bridge's and checks that the chip's is
// long enough. It throws std::invalid_argument when no chip range is found or the range is too
// short, before any board exists.
SiemensBoardConfig siemens_board_config(const machine_desc::Device& device, BoardKind kind) {
    const BoardResources resources = board_resources(device);
    SiemensBoardConfig config;
    config.device = device.id;
    config.kind = kind;
    config.irq = resources.irq;
    std::optional<BusRange> chip;
    for (const BusRange& range : resources.ports) {
        // With ranges of 128 and 8 ports on an ipac-pci, the first becomes the bridge's and the
        // second the chip's, in whichever order they are listed. On the other kinds every range
        // counts as a chip range, and the last one listed wins.
        if (kind == BoardKind::IpacPci && range.length > kMaxChipPorts) {
            config.second_base = range.base;
            config.second_length = range.length;
        } else {
            chip = range;
        }
    }
    // An ipac-pci whose sole range is longer than kMaxChipPorts ends here too, as that range was
    // taken for the bridge's.
    if (!chip) {
        throw std::invalid_argument(
            fmt::format("a {} board needs a chip port range", board_kind_name(kind)));
    }
    // For an isac-hscx a range of 2 ports fails, as it needs 3; the same range is enough for an
    // ipac.
    if (chip->length < ports_needed(kind)) {
        throw std::invalid_argument(fmt::format("a {} board needs {} chip ports, {} has {}",
                                                board_kind_name(kind), ports_needed(kind),
                                                device.id, chip->length));
    }
    config.port_base = chip->base;
    config.port_length = chip->length;
    return config;
}

// Members are initialised in the order the class declares them, not the order written here, so
// config_ has to be declared before those that read config_.device or config_.irq. The glue gets a
// fault holder with a null plan, which the shortcuts in bus_read and bus_write count on.
SiemensBoard::SiemensBoard(kernel::Kernel& kernel, hal::Hal& hal, SiemensBoardConfig config,
                           FaultPlan* faults)
    : kernel_(kernel), hal_(hal), config_(std::move(config)), faults_(faults, config_.device),
      glue_faults_(nullptr, config_.device), irq_(hal, config_.irq, faults_),
      loop_clock_(kernel, [this] { loop_tick(); }), loss_(kernel, [this] {
          // The timer fires after lose_layer1 has returned, and the board may have been unplugged
          // in between.
          if (line_ != nullptr) {
              line_->lose_signal(loss_duration_);
          }
      }) {
    const bool ipac_chip = is_ipac();
    d_ = std::make_unique<DChannel>(*this, u_interface(), ipac_chip ? 0x80 : 0x00);
    const std::size_t b_fifo = ipac_chip ? hscx::kIpacFifoBytes : hscx::kFifoBytes;
    b_[0] = std::make_unique<BChannelPart>(*this, BChannel::B1, b_fifo, false);
    b_[1] = std::make_unique<BChannelPart>(*this, BChannel::B2, b_fifo, !ipac_chip);
    // The three parts, the IPAC's mask and the board itself share this one flag. follow_irq_inputs
    // clears it and works the interrupt level out anew, so whatever changes an input of that
    // calculation has to raise it.
    d_->watch_interrupt(irq_inputs_changed_);
    b_[0]->watch_interrupt(irq_inputs_changed_);
    b_[1]->watch_interrupt(irq_inputs_changed_);
    if (ipac_chip) {
        glue_ = std::make_unique<RegisterMap>(hal_, kIpacGlue, glue_faults_);
        ipac_ = std::make_unique<RegisterMap>(hal_, kIpacRegisters, faults_);
        ipac_mask_ = ipac_->id("IPAC.MASK");
        pota2_ = ipac_->id("IPAC.POTA2");
        // A write to the mask changes which sources count, so it has to raise the same flag as a
        // new cause does.
        ipac_->watch(ipac_mask_, irq_inputs_changed_);
        ipac_->wire(kIpacWiring);
        // The stored value is ignored: the status is gathered from the parts at the moment of the
        // read, so there is no copy to keep in step.
        ipac_->on_read("IPAC.ISTA",
                       [this](std::uint32_t) -> std::uint32_t { return ipac_status(); });
        // On the IPAC boards the chip's reset is this register bit; on the others it is a bit of
        // INDEX, see write_index.
        ipac_->on_write("IPAC.POTA2",
                        [this](std::uint32_t value) { set_reset(value & ipac::kPota2Sres); });
    } else {
        glue_ = std::make_unique<RegisterMap>(hal_, kIsacHscxGlue, glue_faults_);
    }
    // The handle and the port number are kept for bus_write, which serves INDEX without a lookup
    // by name or offset.
    glue_index_ = glue_->id("INDEX");
    index_port_ = ipac_chip ? glue::kIpacIndex : glue::kIndex;
    glue_->on_write("INDEX", [this](std::uint32_t value) { write_index(value); });
    // The data ports' handlers, for the accesses the board does not serve
    // itself (see bus_read).
    const auto data_port = [this](const char* name, std::uint32_t port) {
        // The index is taken without a check, so data_index has to give a value for each port that
        // is registered through this lambda.
        glue_->on_read(name, [this, port](std::uint32_t) { return read_part(*data_index(port)); });
        glue_->on_write(
            name, [this, port](std::uint32_t value) { write_part(*data_index(port), value); });
        glue_->on_read_string(name, [this, port](std::span<std::uint8_t> out) {
            return read_part_string(*data_index(port), out);
        });
        glue_->on_write_string(name, [this, port](std::span<const std::uint8_t> bytes) {
            return write_part_string(*data_index(port), bytes);
        });
    };
    if (ipac_chip) {
        data_port("DATA", glue::kIpacData);
    } else {
        data_port("ISAC", glue::kIsacData);
        data_port("HSCX", glue::kHscxData);
    }
    glue_->on_read("ANALOG", [this](std::uint32_t) -> std::uint32_t { return port_status(); });
    glue_->on_write("ANALOG",
                    [this](std::uint32_t value) { port_write(static_cast<std::uint8_t>(value)); });
    glue_->on_write("ANALOG.CONTROL", [this](std::uint32_t value) {
        // The value counts once the strobe is up again.
        if ((value & port::kStrobe) != 0) {
            // A value with the strobe down leaves port_.control as it was: writing 0x01 and then
            // 0x03 enables the hook interrupt at the second write, which has the strobe set.
            port_.control = static_cast<std::uint8_t>(value);
            irq_inputs_changed_ = true;
            update_irq();
        }
    });
    // Decoding starts once the handlers are in place, as accesses can arrive from here on. The
    // board registers itself and not the glue's map, so that its own shortcuts come first.
    hal_.decode(hal::Space::Port, config_.port_base, config_.port_length, config_.device, *this);
    if (config_.second_base) {
        // The bridge's map goes on the bus by itself, and its accesses do not pass through the
        // board's bus_read and bus_write. Unlike the glue it takes part in the fault plan.
        second_ = std::make_unique<RegisterMap>(hal_, kBridge, faults_);
        second_->attach(hal::Space::Port, *config_.second_base, config_.second_length);
    }
}

// Takes the board off the bus and off the line, so that neither calls into an object that is gone.
// After remove() the unplug finds no line and does nothing.
SiemensBoard::~SiemensBoard() {
    hal_.release(*this);
    unplug();
}

// On the IPAC boards the whole byte is the index. On the others kIndexReset is cut out of the
// index and drives the reset, so each write that selects a register also states the reset level; a
// host that leaves the bit clear ends a reset with its next index write.
void SiemensBoard::write_index(std::uint32_t value) {
    if (ipac_) {
        index_ = static_cast<std::uint8_t>(value);
        return;
    }
    index_ = static_cast<std::uint8_t>(value & ~glue::kIndexReset);
    set_reset((value & glue::kIndexReset) != 0);
}

// What the glue's map does for a byte access of a board in place, without
// looking the register up: the glue has no fault sites, so nothing sticks
// or fires, and no one reads back what a data port stored.
std::uint32_t SiemensBoard::bus_read(std::uint32_t offset, hal::Width width) {
    if (width == hal::Width::Byte && !glue_->board_removed()) [[likely]] {
        // Gives no value for ports other than the data ports; those go on to the glue's map below.
        if (const std::optional<std::uint32_t> index = data_index(offset)) {
            return read_part(*index) & 0xFF;
        }
    }
    return glue_->bus_read(offset, width);
}

// Serves the index and data ports directly and leaves the rest to the glue's map: the analog
// ports, wider accesses and a board that is gone.
void SiemensBoard::bus_write(std::uint32_t offset, hal::Width width, std::uint32_t value) {
    if (width == hal::Width::Byte && !glue_->board_removed()) [[likely]] {
        if (offset == index_port_) {
            // The value is stored as well as acted on, so that INDEX reads back through the map
            // what the host wrote, including the reset bit.
            glue_->set(glue_index_, value);
            write_index(value);
            return;
        }
        if (const std::optional<std::uint32_t> index = data_index(offset)) {
            write_part(*index, value);
            return;
        }
    }
    glue_->bus_write(offset, width, value);
}

// A string at a data port goes to its part as the glue's string handler
// would take it there.
bool SiemensBoard::bus_read_string(std::uint32_t offset, std::span<std::uint8_t> out) {
    // A removed board is left to the glue's map, which knows what an absent board gives.
    if (!glue_->board_removed()) [[likely]] {
        if (const std::optional<std::uint32_t> index = data_index(offset)) {
            return read_part_string(*index, out);
        }
    }
    return glue_->bus_read_string(offset, out);
}

bool SiemensBoard::bus_write_string(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    // An empty string does not reach a part; the glue's map decides what to answer.
    if (!glue_->board_removed() && !bytes.empty()) [[likely]] {
        if (const std::optional<std::uint32_t> index = data_index(offset)) {
            return write_part_string(*index, bytes);
        }
    }
    return glue_->bus_write_string(offset, bytes);
}

// Leaves the old line first, so a board is a terminal of one line at a time. The number from
// attach identifies the board in the later calls to the line, detach included.
void SiemensBoard::plug(Line& line) {
    unplug();
    line_ = &line;
    terminal_ = line.attach(*this);
}

void SiemensBoard::unplug() {
    if (line_ != nullptr) {
        Line* line = line_;
        // Cleared before the detach, so that a call back into the board during it finds no line,
        // and a second unplug has nothing to do.
        line_ = nullptr;
        line->detach(terminal_);
    }
}

// Marks each register map as gone, then stops what could still act: the loop clock, the interrupt
// output and the line connection. The bus decoding stays until the destructor, so accesses still
// arrive and are answered by the removed glue map.
void SiemensBoard::remove() {
    for (RegisterMap* map : {glue_.get(), second_.get(), ipac_.get(), &d_->registers(),
                             &b_[0]->registers(), &b_[1]->registers()}) {
        // The second map exists on boards with a bridge range, and the IPAC map on the IPAC
        // boards.
        if (map != nullptr) {
            map->remove_board();
        }
    }
    loop_clock_.stop();
    irq_.release();
    // The next calculation finds the glue removed and gives an inactive line.
    irq_inputs_changed_ = true;
    unplug();
}

// Asks the chip's parts and not the glue, which has no fault plan and is marked gone by remove()
// itself. read_part uses the answer to turn the loss of one part into the loss of the board.
bool SiemensBoard::any_removed() const {
    for (const RegisterMap* map :
         {ipac_.get(), &d_->registers(), &b_[0]->registers(), &b_[1]->registers()}) {
        if (map != nullptr && map->board_removed()) {
            return true;
        }
    }
    return false;
}

// Register numbers as the IPAC has them; the ISAC of the other boards is
// reached at the IPAC's ISAC numbers.
RegisterMap* SiemensBoard::part_of(std::uint32_t& index) {
    // The ranges are tested in rising order, and index is rebased in place to the part's own
    // numbering: hscx::kChannelB becomes register 0 of B2, and ipac::kIsacBase register 0 of the D
    // channel. Callers have to use the changed index afterwards.
    if (index < hscx::kChannelB) {
        return &b_[0]->registers();
    }
    if (index < ipac::kIsacBase) {
        index -= hscx::kChannelB;
        return &b_[1]->registers();
    }
    if (index < ipac::kConf) {
        index -= ipac::kIsacBase;
        return &d_->registers();
    }
    // The IPAC's own registers keep their full number. The other boards have nothing here, and the
    // callers note the null as an unknown register.
    return ipac_ ? ipac_.get() : nullptr;
}

// Reads one byte from the part that owns the index; a number that belongs to no part gives 0xFF
// and a note. The interrupt line is brought up to date after the read, since reading can change a
// part's causes.
std::uint32_t SiemensBoard::read_part(std::uint32_t index) {
    RegisterMap* part = part_of(index);
    std::uint32_t value = 0xFF;
    if (part == nullptr) {
        hal_.note(fmt::format("chip.register.unknown device={} index={:#x}", device(), index));
    } else {
        value = part->bus_read(index, hal::Width::Byte);
    }
    // A part's map finds its board gone only by a fault rule; a board
    // removed as a whole no longer reaches its parts.
    if (faults_.armed() && any_removed()) {
        // The read that met the loss gives 0xFF as well. armed() is tested before the parts are
        // walked, so a board without an armed plan does not pay for the walk on each access.
        remove();
        return 0xFF;
    }
    update_irq();
    return value;
}

// An unknown register number is noted and the value dropped; the line is brought up to date either
// way.
void SiemensBoard::write_part(std::uint32_t index, std::uint32_t value) {
    if (RegisterMap* part = part_of(index)) {
        part->bus_write(index, hal::Width::Byte, value);
    } else {
        hal_.note(fmt::format("chip.register.unknown device={} index={:#x}", device(), index));
    }
    update_irq();
}

// A string through the data port reaches one register of a part: served
// whole when the part serves it (its FIFO registers, which change no
// interrupt cause), with the interrupt line brought up to date once.
bool SiemensBoard::read_part_string(std::uint32_t index, std::span<std::uint8_t> out) {
    // The loss of a part is tested before the string is tried, so a lost part moves no data here;
    // read_part is where the loss leads to remove(). False means the string was not served.
    RegisterMap* part = part_of(index);
    if (part == nullptr || (faults_.armed() && any_removed()) ||
        !part->bus_read_string(index, out)) {
        return false;
    }
    update_irq();
    return true;
}

bool SiemensBoard::write_part_string(std::uint32_t index, std::span<const std::uint8_t> bytes) {
    RegisterMap* part = part_of(index);
    if (part == nullptr || !part->bus_write_string(index, bytes)) {
        return false;
    }
    update_irq();
    return true;
}

// The parts are reset when the reset is asserted and again when it is released, so nothing written
// to them while it was held survives. Levels of on, off, off reset them twice: the third call
// finds in_reset_ false already.
void SiemensBoard::set_reset(bool asserted) {
    if (asserted || in_reset_) {
        reset_parts();
    }
    in_reset_ = asserted;
    // in_reset_ is an input of follow_irq_inputs, which keeps the line inactive while the reset is
    // held.
    irq_inputs_changed_ = true;
    update_irq();
}

void SiemensBoard::reset_parts() {
    d_->reset();
    b_[0]->reset();
    b_[1]->reset();
    if (ipac_) {
        // POTA2 holds the reset bit itself, so its value is carried over the map's reset. Without
        // that the host would read its own reset bit as cleared while in_reset_ is still true.
        const std::uint32_t pota2 = ipac_->get(pota2_);
        ipac_->reset();
        ipac_->set(pota2_, pota2);
    }
    // A reset can end a channel's loop, and the clock has to stop with it.
    changed_loop();
}

// Builds the summary from the parts: for the D channel and each B channel one bit for its own
// causes and one for its extended ones. Nothing is latched, so a bit falls as soon as its part has
// no such cause left.
std::uint8_t SiemensBoard::ipac_status() const {
    std::uint8_t status = 0;
    // kIstaExi is left out because the extended causes have their own bit, kIstaExd; otherwise one
    // extended cause would show as two sources.
    if ((d_->pending() & ~isac::kIstaExi) != 0) {
        status |= ipac::kIstaIcd;
    }
    if (d_->extended() != 0) {
        status |= ipac::kIstaExd;
    }
    if (b_[0]->own_pending() != 0) {
        status |= ipac::kIstaIca;
    }
    if (b_[0]->extended() != 0) {
        status |= ipac::kIstaExa;
    }
    if (b_[1]->own_pending() != 0) {
        status |= ipac::kIstaIcb;
    }
    if (b_[1]->extended() != 0) {
        status |= ipac::kIstaExb;
    }
    return status;
}

// ---- the analog port

std::uint8_t SiemensBoard::port_status() const {
    // The idle and hook bits are set in the resting state. With digit 5 waiting, kDigitValid set,
    // the handset on hook and no hook event, the result is 0x05 + 0x80 + 0x20 + 0x10 = 0xB5.
    std::uint8_t status = port_.digit & 0x0F;
    status |= port_.hook_waits ? 0 : port::kHookIdle;
    status |= port_.digit_waits ? 0 : port::kDigitIdle;
    status |= port_.off_hook ? 0 : port::kOnHook;
    if (port_.digit_waits && (port_.control & port::kDigitValid) != 0) {
        status |= port::kValid;
    }
    return status;
}

// Both acknowledge bits count in each write. 0x60 acknowledges nothing, while 0x40 acknowledges
// the digit and leaves a hook event waiting. The whole value is kept for ringing, playing_tone and
// voice_channel.
void SiemensBoard::port_write(std::uint8_t value) {
    if ((value & port::kAckDigit) == 0) {
        port_.digit_waits = false;
    }
    if ((value & port::kAckHook) == 0) {
        port_.hook_waits = false;
    }
    port_.status = value;
    irq_inputs_changed_ = true;
    update_irq();
}

// An event that came while its enable bit was clear becomes pending once the bit is set, as the
// event itself waits until it is acknowledged.
bool SiemensBoard::port_pending() const {
    return (port_.hook_waits && (port_.control & port::kHookInterrupt) != 0) ||
           (port_.digit_waits && (port_.control & port::kDigitInterrupt) != 0);
}

// Every movement of the hook switch signals, a bounce that ends in the
// state before as well.
void SiemensBoard::set_off_hook(bool off_hook) {
    port_.off_hook = off_hook;
    port_.hook_waits = true;
    irq_inputs_changed_ = true;
    update_irq();
}

// Keeps the low four bits of the code. A digit pressed before the last one was acknowledged
// replaces it, and the host sees one event.
void SiemensBoard::press_digit(std::uint8_t code) {
    port_.digit = code & 0x0F;
    port_.digit_waits = true;
    irq_inputs_changed_ = true;
    update_irq();
}

bool SiemensBoard::ringing() const {
    return (port_.status & port::kRing) != 0;
}

bool SiemensBoard::playing_tone() const {
    return (port_.status & port::kTone) != 0 ||
           (port_.control & (port::kDialTone | port::kBusyTone)) != 0;
}

// A written status of 0x02 gives B1 and 0x06 gives B2; 0x04 alone gives no channel.
std::optional<BChannel> SiemensBoard::voice_channel() const {
    if ((port_.status & port::kVoice) == 0) {
        return std::nullopt;
    }
    return (port_.status & port::kVoiceB2) != 0 ? BChannel::B2 : BChannel::B1;
}

// Works out the interrupt level from scratch, so the line follows the causes and nothing is
// latched here. A board in reset or removed holds it inactive, whatever its parts report.
void SiemensBoard::follow_irq_inputs() {
    irq_inputs_changed_ = false;
    bool asserted = false;
    if (!in_reset_ && !glue_->board_removed()) {
        if (ipac_) {
            // The interrupt routine masks every source while it works: no
            // source open, no status to gather.
            const std::uint32_t open = ~ipac_->get(ipac_mask_) & 0x3F;
            // With a mask of 0xFF no source is open and the parts are not asked. With 0xC0 all six
            // low bits are open, so one set status bit raises the line.
            asserted = open != 0 && (ipac_status() & open) != 0;
        } else {
            // The B1 part is not asked here, so its causes count as far as the B2 part's pending()
            // includes them.
            asserted = (d_->pending() | b_[1]->pending()) != 0;
        }
        // The analog port's causes do not pass the IPAC's mask; its control value alone enables
        // them.
        asserted = asserted || port_pending();
    }
    irq_.set(asserted);
}

// ---- the line

void SiemensBoard::send_d(std::span<const std::uint8_t> frame) {
    // Without a line the frame is dropped, and the D channel part is not told.
    if (line_ != nullptr) {
        line_->send_from_terminal(terminal_, frame);
    }
}

void SiemensBoard::activate_line() {
    if (line_ != nullptr) {
        line_->activate_from_terminal(terminal_);
    }
}

void SiemensBoard::lose_layer1(std::int64_t duration) {
    // Kept in a member because the timer's callback takes no argument. The delay puts the loss
    // after the current call, so the line is not changed from within it; a second request before
    // the timer fires replaces the duration.
    loss_duration_ = duration;
    loss_.start(1);
}

// Unlike frames and B channel blocks, a change of layer 1 is passed on during a reset too, so the
// D channel part does not miss the state the line is in when the reset ends.
void SiemensBoard::on_layer1(TerminalState state) {
    d_->layer1(state);
    update_irq();
}

void SiemensBoard::on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) {
    if (in_reset_ || glue_->board_removed()) {
        return;
    }
    d_->frame(frame, check);
    update_irq();
}

void SiemensBoard::on_b_block(BChannel channel, std::span<const std::uint8_t> octets) {
    BChannelPart& part = b(channel);
    // A looped channel is fed by loop_tick. Taking the line's octets as well would run it at twice
    // the rate and mix two streams.
    if (in_reset_ || part.looped()) {
        return;
    }
    // The answer is as long as the line's next block.
    std::array<std::uint8_t, kBMaxBlockOctets> block;
    // Without a line the answer is as long as the block received. Either length is cut to
    // kBMaxBlockOctets, the size of the buffer.
    const std::size_t n = line_ != nullptr ? line_->b_block_octets(channel) : octets.size();
    const std::span<std::uint8_t> out(block.data(), std::min(n, block.size()));
    part.tick(octets, out);
    if (line_ != nullptr) {
        line_->send_b_from_terminal(terminal_, channel, out);
    }
    update_irq();
}

// The part's own block length does not count while the board is in reset; the line gets the
// standard one.
std::size_t SiemensBoard::b_block_octets(BChannel channel) const {
    return in_reset_ ? kBOctetsPerBlock : b_[static_cast<std::size_t>(channel)]->block_octets();
}

// ---- loopback: a looped channel runs on the board's own clock and hears
// what it sends, a block later

void SiemensBoard::changed_loop() {
    // The null tests cover a call made while the constructor is still building the B channel
    // parts. A channel needs the clock when it is both looped and running.
    const bool any = (b_[0] && b_[0]->looped() && b_[0]->running()) ||
                     (b_[1] && b_[1]->looped() && b_[1]->running());
    // A running clock is left alone, as starting it again would push back the tick that is due.
    if (any && !loop_clock_.running()) {
        loop_clock_.start(kMillisecond);
    } else if (!any) {
        loop_clock_.stop();
    }
}

// Each tick gives a channel its last output as input. The new output goes to a separate buffer
// first, so that the input is not overwritten while the part reads it. The closing changed_loop
// decides whether the clock goes on.
void SiemensBoard::loop_tick() {
    for (std::size_t c = 0; c < kBChannels; ++c) {
        if (b_[c]->looped() && b_[c]->running()) {
            std::array<std::uint8_t, kBOctetsPerBlock> out;
            b_[c]->tick(looped_[c], out);
            looped_[c] = out;
        }
    }
    update_irq();
    changed_loop();
}

// ---- the board table's entry

std::unique_ptr<Board> make_siemens_board(BoardContext& context, const machine_desc::Device& device,
                                          BoardKind kind) {
    // An unfit description throws from siemens_board_config before the board is built. A device
    // without a line in the machine gives a board that works unplugged.
    auto board = std::make_unique<SiemensBoard>(context.kernel, context.hal,
                                                siemens_board_config(device, kind), context.faults);
    if (Line* line = machine_line(context, device)) {
        board->plug(*line);
    }
    return board;
}

} // namespace orva::models::chips::siemens
