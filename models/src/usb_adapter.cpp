/*
 * Models a USB ISDN adapter that sits between a host's isochronous endpoints and a Line. Host
 * packets enter through out(): B octets wait in to_line_ until start_of_frame() sends them, while
 * D segments are joined into frames by DOutReader. From the line, B octets wait in to_host_ and D
 * frames are cut into packets in d_in_, from which in() serves the host. The host must select a
 * configuration and then start the B and D streams by vendor request; a stopped stream
 * acknowledges packets without carrying data. Fault rules can lose, repeat or resize packets, or
 * remove the device.
 */
#include "orva/models/usb_adapter.h"

#include <algorithm>
#include <string_view>

#include "orva/models/chips/siemens.h"

namespace orva::models::usb_adapter {
namespace {

namespace ci = chips::siemens::ci;
using orva::usb::Handshake;
using orva::usb::InResult;

constexpr std::uint8_t kIsochronous = 0x01;
constexpr std::uint8_t kBIdleOctets = 8; // per channel and frame, 64 kbit/s
constexpr std::size_t kToHostMax = 64;   // 8 ms of line octets per channel
constexpr std::size_t kToLineMax = 256;  // 32 ms of host octets per channel
// Two octets of a piece are taken by the end byte and the status.
constexpr std::size_t kFrameOctetsPerPiece = kPieceMax - 2;
// The 4 octets of overhead are the wanted size that d_in() puts in front, the message code, the
// segment number and the piece length. Later segments carry no length and gain one octet.
constexpr std::size_t kFirstSegmentData = kDPacketMax - 4;
constexpr std::size_t kLaterSegmentData = kDPacketMax - 3;
// Room left beside a full D-in queue for the message that says so.
constexpr std::size_t kDInReserve = 8;

constexpr UsbEndpoint kEndpoints[] = {
    {kBIn, kIsochronous, kBPacketMax, 1},
    {kBOut, kIsochronous, kBPacketMax, 1},
    {kDIn, kIsochronous, kDPacketMax, 1},
    {kDOut, kIsochronous, kDPacketMax, 1},
};
// Entry 0 is null because USB reserves string index 0 for the list of languages.
constexpr const char* kStrings[] = {nullptr, "ORVA", "ORVA USB ISDN adapter"};

// Pushes octets and drops the oldest beyond `cap`; returns how many went.
std::uint64_t push_capped(BQueue& queue, std::span<const std::uint8_t> octets, std::size_t cap) {
    // Pushing first and trimming afterwards favours the newest octets. With a cap of 64, 60 octets
    // queued and 8 pushed, the 4 oldest go and 4 is returned.
    queue.push(octets);
    std::uint64_t dropped = 0;
    std::array<std::uint8_t, 64> scratch;
    while (queue.size() > cap) {
        const std::size_t n = std::min(queue.size() - cap, scratch.size());
        dropped += queue.pop(std::span(scratch).first(n));
    }
    return dropped;
}

} // namespace

// ---- the host's D-out packets

DOutReader::Result DOutReader::broken() {
    receiving_ = false;
    return {Kind::Nothing, 0, true};
}

// Sorts a packet by its first octet. Commands and idle packets leave a half-received frame alone,
// so they may come between its segments; a start message abandons it and reports that through
// dropped.
DOutReader::Result DOutReader::read(std::span<const std::uint8_t> packet) {
    if (packet.empty()) {
        return {};
    }
    if (packet.size() > kDPacketMax) {
        return {Kind::Bad};
    }
    switch (packet[0]) {
    case msg::kStart:
    case msg::kStartToo: {
        const bool dropped = receiving_;
        receiving_ = false;
        return {Kind::Start, 0, dropped};
    }
    case msg::kCommand:
        if (packet.size() < 2) {
            return {};
        }
        return {Kind::Command, packet[1]};
    case msg::kFrame:
        return segment(packet);
    default:
        return {}; // idle (0xDD) and codes the device does not know
    }
}

// Joins numbered segments into frame_. Segment 0 carries the length and always starts afresh, even
// over an unfinished frame, which is then reported as dropped together with the new result.
DOutReader::Result DOutReader::segment(std::span<const std::uint8_t> packet) {
    if (packet.size() < 2) {
        return broken();
    }
    const std::uint8_t number = packet[1];
    Result result;
    std::span<const std::uint8_t> data;
    if (number == 0) {
        result.dropped = receiving_;
        if (packet.size() < 3) {
            return broken();
        }
        // One length byte: 0 stands for 256, the longest frame a host cuts to.
        expected_ = packet[2] == 0 ? 256 : packet[2];
        frame_.clear();
        segment_ = 0;
        receiving_ = true;
        data = packet.subspan(3);
    } else {
        if (!receiving_) {
            return {}; // the rest of a frame already dropped
        }
        // Numbers must rise by one, so a lost segment and a repeated one both end the frame.
        if (number != segment_ + 1) {
            return broken();
        }
        segment_ = number;
        data = packet.subspan(2);
    }
    // Octets beyond the announced length are padding and are cut off. For a length of 10 in
    // 8-octet packets, segment 0 brings 5 octets and segment 1 brings 6, of which 5 are taken.
    const std::size_t take = std::min(data.size(), expected_ - frame_.size());
    frame_.insert(frame_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    if (frame_.size() == expected_) {
        receiving_ = false;
        result.kind = Kind::Frame;
    }
    return result;
}

// ---- the device

UsbAdapter::UsbAdapter(UsbAdapterConfig config, FaultPlan* faults)
    : UsbFunction({config.vendor, config.product, config.release, 0, kEndpoints, kStrings}),
      config_(std::move(config)), faults_(faults) {}

UsbAdapter::~UsbAdapter() {
    unplug();
}

// Detaches from a previous line first, so the adapter sits on one line at most. home_ outlives
// unplug(), which lets plugged() find the line again after a loss of bus power.
void UsbAdapter::plug(Line& line) {
    unplug();
    if (gone()) {
        return;
    }
    line_ = &line;
    home_ = &line;
    id_ = line.attach(*this);
    // The line may already be in some state when the adapter joins, so that state is taken over at
    // once.
    on_layer1(line.terminal_state(id_));
}

void UsbAdapter::unplug() {
    if (line_ == nullptr) {
        return;
    }
    Line* line = line_;
    // Cleared before detach(), so that code reached from there finds the adapter already off the
    // line.
    line_ = nullptr;
    line->detach(id_);
    on_layer1(TerminalState::F3);
}

// Removal is final: plug() and plugged() refuse once the device is gone. Streams stop before the
// line is dropped, so the layer 1 change made by unplug() queues no message.
void UsbAdapter::remove() {
    mark_gone();
    stop_all();
    unplug();
}

void UsbAdapter::stop_all() {
    set_stream(Stream::B, false);
    set_stream(Stream::D, false);
}

// Concerns the USB cable, whereas unplug() concerns the line. The line is left first, then the
// state is reset; home_ is kept for plugged().
void UsbAdapter::unplugged() {
    unplug();
    power_on();
}

void UsbAdapter::plugged() {
    if (gone()) {
        return;
    }
    power_on();
    if (home_ != nullptr) {
        plug(*home_);
    }
}

// Everything the adapter loses without bus power: configuration, streams,
// LEDs, loopback, the transceiver's state and what was on its way.
void UsbAdapter::power_on() {
    leave_configuration();
    stop_all();
    loopback_ = false;
    leds_.fill(LedState::Off);
    state_ = TerminalState::F3;
    // Stands for no indication sent yet. indicate() skips an unchanged code, so this must differ
    // from the real ones.
    indication_ = 0xFF;
    command_ = kNoCommand;
    deactivated_by_network_ = false;
    ai10_ = false;
    // Cleared here as well because set_stream() returns early for a stream that is already
    // stopped.
    for (std::size_t c = 0; c < kBChannels; ++c) {
        to_host_[c].clear();
        to_line_[c].clear();
    }
    wanted_size_ = 2 * kBIdleOctets;
    last_b_in_.clear();
    reader_.reset();
    d_in_.clear();
    last_d_in_.clear();
}

// Asks the fault plan whether one packet is to be lost or doubled. Underrun is asked first, and
// when it applies the overrun rules are not consulted for this packet.
UsbAdapter::Slip UsbAdapter::slip(const char* target) {
    if (faults_ == nullptr || faults_->rules().empty()) {
        return Slip::None;
    }
    if (faults_->device_fault("usb.iso.underrun", config_.device, target) != nullptr) {
        return Slip::Skip;
    }
    if (faults_->device_fault("usb.iso.overrun", config_.device, target) != nullptr) {
        return Slip::Repeat;
    }
    return Slip::None;
}

// ---- the configuration and the vendor requests

// A new configuration, like leaving it, starts with both streams stopped.
void UsbAdapter::on_set_configuration() {
    stop_all();
}

InResult UsbAdapter::control(const orva::usb::SetupPacket& setup, std::span<std::uint8_t> data) {
    (void)data; // no request of the device has a data stage
    if (gone() || !vendor_request(setup)) {
        return {Handshake::Stall, 0};
    }
    return {Handshake::Ack, 0};
}

// Checks everything before changing anything, so a request answered with a stall leaves the device
// as it was.
bool UsbAdapter::vendor_request(const orva::usb::SetupPacket& setup) {
    if (setup.request_type != vendor::kRequestType || setup.length != 0) {
        return false;
    }
    switch (setup.request) {
    case vendor::kLed: {
        // The low octet of the index picks the LED and the high octet its state: 0x0100 means LED
        // 0, state code 1.
        const unsigned which = setup.index & 0xFF;
        const unsigned code = setup.index >> 8;
        if (setup.value != vendor::kLedValue || which >= leds_.size() ||
            code > static_cast<unsigned>(LedState::Flashing)) {
            return false;
        }
        leds_[which] = static_cast<LedState>(code);
        return true;
    }
    case vendor::kLoopback:
        if (setup.index != vendor::kLoopIndex ||
            (setup.value != vendor::kLoopOn && setup.value != vendor::kLoopOff)) {
            return false;
        }
        loopback_ = setup.value == vendor::kLoopOn;
        return true;
    case vendor::kStart:
    case vendor::kStop: {
        // Streams need a configuration. Starting one that already runs is accepted without effect
        // and keeps its queued data.
        if (!configured() || setup.index != 0 ||
            (setup.value != vendor::kBStreams && setup.value != vendor::kDStreams)) {
            return false;
        }
        set_stream(setup.value == vendor::kBStreams ? Stream::B : Stream::D,
                   setup.request == vendor::kStart);
        return true;
    }
    default:
        return false;
    }
}

void UsbAdapter::set_stream(Stream stream, bool on) {
    bool& running = streams_[static_cast<std::size_t>(stream)];
    if (running == on) {
        return;
    }
    // Set before the queues are handled, because report_layer1() below goes through
    // queue_message(), which discards messages while the D stream is stopped.
    running = on;
    if (stream == Stream::B) {
        for (std::size_t c = 0; c < kBChannels; ++c) {
            to_host_[c].clear();
            to_line_[c].clear();
        }
        last_b_in_.clear();
        wanted_size_ = 2 * kBIdleOctets;
        return;
    }
    d_in_.clear();
    last_d_in_.clear();
    reader_.reset();
    // A starting host has seen no earlier change, so it is told the present layer 1 state unasked.
    // This follows the clearing of d_in_, which would otherwise erase it.
    if (on) {
        report_layer1();
    }
}

// ---- the frame clock and the isochronous packets

void UsbAdapter::start_of_frame(std::uint32_t frame) {
    (void)frame; // the device keeps its own pace, one call a frame
    if (gone()) {
        return;
    }
    if (faults_ != nullptr && !faults_->rules().empty() &&
        faults_->device_fault("usb.removed", config_.device, "") != nullptr) {
        remove();
        return;
    }
    if (!streaming(Stream::B)) {
        wanted_size_ = 2 * kBIdleOctets;
        return;
    }
    const std::size_t waiting = std::max(to_line_[0].size(), to_line_[1].size());
    // Steers the host's rate through the size that d_in() reports, in octets for both channels.
    // With 5 octets waiting it asks for 18, 9 per channel, to fill the queue; with 48 it asks for
    // 14, to drain it; between 8 and 40 it asks for the nominal 16.
    wanted_size_ = waiting < kBIdleOctets ? 18 : waiting > 40 ? 14 : 16;
    for (std::size_t c = 0; c < kBChannels; ++c) {
        std::array<std::uint8_t, kBIdleOctets> block;
        // Octets are taken out even when loopback is on or no line is attached, so the queue keeps
        // draining at the usual pace.
        const std::size_t n = to_line_[c].pop(block);
        // In loopback the line's own octets go back to it instead.
        if (n > 0 && !loopback_ && line_ != nullptr) {
            line_->send_b_from_terminal(id_, static_cast<BChannel>(c), std::span(block).first(n));
        }
    }
}

InResult UsbAdapter::in(std::uint8_t endpoint, std::uint32_t frame,
                        std::span<std::uint8_t> buffer) {
    (void)frame;
    if (gone() || !configured() || (endpoint != kBIn && endpoint != kDIn)) {
        return {Handshake::Stall, 0};
    }
    const bool b = endpoint == kBIn;
    // A stopped stream answers with an empty packet, not a stall.
    if (!streaming(b ? Stream::B : Stream::D)) {
        return {Handshake::Ack, 0};
    }
    const Packet& last = b ? last_b_in_ : last_d_in_;
    switch (slip(b ? "B-in" : "D-in")) {
    // Neither fault takes anything from the queues: a skipped packet's data stays for the next
    // one, and a repeat sends the previous packet again.
    case Slip::Skip:
        return {Handshake::Ack, 0};
    case Slip::Repeat: {
        const std::size_t n = std::min(last.size(), buffer.size());
        std::copy_n(last.begin(), n, buffer.begin());
        return {Handshake::Ack, n};
    }
    case Slip::None:
        break;
    }
    return {Handshake::Ack, b ? b_in(buffer) : d_in(buffer)};
}

// Sends 8 octets per channel, or 9 when more than 8 wait, which works off a backlog one octet per
// frame. With 10 waiting on the first channel and 3 on the second, both get 9 places, and the
// second is filled up with 6 idle octets.
std::size_t UsbAdapter::b_in(std::span<std::uint8_t> buffer) {
    const std::size_t waiting = std::max(to_host_[0].size(), to_host_[1].size());
    std::size_t per_channel = waiting > kBIdleOctets ? kBIdleOctets + 1 : kBIdleOctets;
    per_channel = std::min(per_channel, buffer.size() / 2);
    last_b_in_.assign(2 * per_channel, kBIdle);
    for (std::size_t c = 0; c < kBChannels; ++c) {
        std::array<std::uint8_t, kBIdleOctets + 1> octets;
        const std::size_t n = to_host_[c].pop(std::span(octets).first(per_channel));
        for (std::size_t i = 0; i < n; ++i) {
            // The channels alternate octet by octet; b_out() takes them apart with the same index.
            last_b_in_[2 * i + c] = octets[i];
        }
    }
    std::copy(last_b_in_.begin(), last_b_in_.end(), buffer.begin());
    return last_b_in_.size();
}

// Every packet opens with the wanted size, followed by one queued message or the idle code, so the
// host gets its rate hint even when there is no D traffic.
std::size_t UsbAdapter::d_in(std::span<std::uint8_t> buffer) {
    last_d_in_ = {wanted_size_};
    if (d_in_.empty()) {
        last_d_in_.push_back(msg::kIdle);
    } else {
        last_d_in_.insert(last_d_in_.end(), d_in_.front().begin(), d_in_.front().end());
        d_in_.pop_front();
    }
    std::size_t length = std::min(last_d_in_.size(), buffer.size());
    std::copy_n(last_d_in_.begin(), length, buffer.begin());
    if (faults_ != nullptr && !faults_->rules().empty()) {
        if (const FaultRule* rule =
                faults_->device_fault("usb.din.length", config_.device, "D-in")) {
            // The rule's value replaces the length, bounded by the buffer. A 2-octet packet with
            // value 8 gets octets 2 to 7 zeroed and is reported as 8; with a smaller value the end
            // is cut off, and the message has already left the queue.
            const std::size_t bad = std::min<std::size_t>(rule->value, buffer.size());
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(length),
                      buffer.begin() + static_cast<std::ptrdiff_t>(std::max(bad, length)), 0);
            length = bad;
        }
    }
    return length;
}

Handshake UsbAdapter::out(std::uint8_t endpoint, std::uint32_t frame,
                          std::span<const std::uint8_t> data) {
    (void)frame;
    if (gone() || !configured() || (endpoint != kBOut && endpoint != kDOut)) {
        return Handshake::Stall;
    }
    const bool b = endpoint == kBOut;
    if (!streaming(b ? Stream::B : Stream::D)) {
        return Handshake::Ack;
    }
    const Slip s = slip(b ? "B-out" : "D-out");
    // A repeat runs the same packet through twice. On the D side, a middle segment seen again
    // breaks its frame in DOutReader.
    for (int times = s == Slip::Skip ? 0 : s == Slip::Repeat ? 2 : 1; times > 0; --times) {
        if (b) {
            b_out(data);
        } else {
            d_out(data);
        }
    }
    return Handshake::Ack;
}

void UsbAdapter::b_out(std::span<const std::uint8_t> data) {
    if (data.size() > kBPacketMax) {
        ++counters_.bad_packets;
        return;
    }
    // An odd packet is counted as bad, yet its full pairs are used: 17 octets give 8 per channel,
    // and the last one is ignored.
    if (data.size() % 2 != 0) {
        ++counters_.bad_packets;
    }
    const std::size_t pairs = data.size() / 2;
    for (std::size_t c = 0; c < kBChannels; ++c) {
        std::array<std::uint8_t, kBPacketMax / 2> octets;
        for (std::size_t i = 0; i < pairs; ++i) {
            // Host and line hold the bits of an octet in opposite order; on_b_block() reverses
            // them for the other direction.
            octets[i] = reverse_bits(data[2 * i + c]);
        }
        counters_.b_octets_dropped +=
            push_capped(to_line_[c], std::span(octets).first(pairs), kToLineMax);
    }
}

void UsbAdapter::d_out(std::span<const std::uint8_t> data) {
    const DOutReader::Result result = reader_.read(data);
    // Handled apart from the kind, because a start or a new frame can arrive in the same packet
    // that ends an unfinished one.
    if (result.dropped) {
        ++counters_.d_frames_broken;
        queue_message({msg::kTxError});
    }
    switch (result.kind) {
    case DOutReader::Kind::Nothing:
        break;
    case DOutReader::Kind::Bad:
        ++counters_.bad_packets;
        break;
    case DOutReader::Kind::Start:
        // The queue and the last command are cleared first: the report has to survive in the
        // queue, and indication_now() depends on command_.
        d_in_.clear();
        command_ = kNoCommand;
        report_layer1();
        break;
    case DOutReader::Kind::Command:
        command(result.parameter);
        break;
    case DOutReader::Kind::Frame:
        ++counters_.d_frames_to_line;
        if (line_ != nullptr) {
            line_->send_from_terminal(id_, reader_.frame());
        }
        // Confirms the frame to the host whether or not a line is attached.
        queue_message({msg::kFrame});
        break;
    }
}

// ---- layer 1

void UsbAdapter::command(std::uint8_t parameter) {
    // The code sits in bits 2 to 5, so a parameter of 0x20 gives 8. indicate() shifts its codes
    // the same way for the host.
    const std::uint8_t code = (parameter >> 2) & 0x0F;
    // A different command ends the memory of a deactivation by the network; repeating the same one
    // keeps it.
    if (code != command_) {
        deactivated_by_network_ = false;
    }
    command_ = code;
    const bool activate = code == ci::kAr8 || code == ci::kAr10;
    if (activate) {
        ai10_ = code == ci::kAr10;
        if ((state_ == TerminalState::F3 || state_ == TerminalState::F4) && line_ != nullptr) {
            line_->activate_from_terminal(id_);
        }
    }
    // In F7 an activation command changes nothing, and an unchanged code would stay silent, so the
    // answer is forced.
    indicate(indication_now(), activate && state_ == TerminalState::F7);
}

std::uint8_t UsbAdapter::indication_now() const {
    // Any command but DI since the last start powers the transceiver up.
    const bool commanded = command_ != ci::kDi && command_ != kNoCommand;
    return ci::st_indication(state_, deactivated_by_network_, commanded, ai10_);
}

void UsbAdapter::indicate(std::uint8_t code, bool again) {
    if (code == indication_ && !again) {
        return;
    }
    // Remembered even if the message is discarded because the D stream is stopped; report_layer1()
    // sends it again when the stream starts.
    indication_ = code;
    queue_message({msg::kIndication, static_cast<std::uint8_t>(code << 2)});
}

void UsbAdapter::report_layer1() {
    indicate(indication_now(), true);
    // The state goes out as its enumerator value plus one, as it does in on_layer1().
    queue_message({msg::kState, static_cast<std::uint8_t>(static_cast<unsigned>(state_) + 1)});
}

// Called by plug() and unplug() as well as for changes on the line. The state and the deactivation
// flag are both set before indication_now(), which reads them.
void UsbAdapter::on_layer1(TerminalState state) {
    const TerminalState from = state_;
    if (state == from) {
        return;
    }
    state_ = state;
    if (state == TerminalState::F3) {
        // The previous state decides: a fall from F7 to F3 counts as deactivation by the network,
        // one from F4 does not.
        deactivated_by_network_ =
            from == TerminalState::F6 || from == TerminalState::F7 || from == TerminalState::F8;
    } else {
        deactivated_by_network_ = false;
    }
    indicate(indication_now(), false);
    queue_message({msg::kState, static_cast<std::uint8_t>(static_cast<unsigned>(state_) + 1)});
}

// ---- D and B from the line

void UsbAdapter::queue_message(std::initializer_list<std::uint8_t> message) {
    // The limit lies above the one for frames, so that an overflow message still fits when frames
    // have filled the queue. Past the reserve, messages are discarded.
    if (!streaming(Stream::D) || d_in_.size() >= kDInQueuePackets + kDInReserve) {
        return;
    }
    d_in_.emplace_back(message);
}

void UsbAdapter::on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) {
    queue_frame(frame, check == FrameCheck::Good);
}

// Cuts a received frame into pieces and those into numbered packets. A frame with a bad check
// still goes to the host, marked by the status of its last piece.
void UsbAdapter::queue_frame(std::span<const std::uint8_t> frame, bool good) {
    if (gone() || !streaming(Stream::D)) {
        ++counters_.d_frames_dropped;
        return;
    }
    if (frame.size() > kRxFrameMax) {
        ++counters_.d_frames_dropped;
        queue_message({msg::kRxDiscarded});
        return;
    }
    // Pieces of end byte, status and up to 38 octets; each piece in
    // segments of 4 bytes, then 5.
    std::vector<Packet> packets;
    std::size_t at = 0;
    // The loop runs at least once, so an empty frame still yields one piece of end byte and
    // status.
    do {
        const std::size_t take = std::min(kFrameOctetsPerPiece, frame.size() - at);
        const bool last = at + take == frame.size();
        Packet piece = {last ? msg::kLastPiece : std::uint8_t{0},
                        last && good ? msg::kStatusGood : std::uint8_t{0}};
        piece.insert(piece.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                     frame.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
        std::size_t sent = 0;
        // Numbering restarts for each piece. A 40-octet frame makes a piece of 40 bytes, sent as 4
        // + 7 * 5 + 1 in 9 packets, and one of 4 bytes in a single packet: 10 in all.
        for (std::uint8_t segment = 0; sent < piece.size(); ++segment) {
            Packet p = {msg::kCommand, segment};
            std::size_t room = kLaterSegmentData;
            if (segment == 0) {
                p.push_back(static_cast<std::uint8_t>(piece.size()));
                room = kFirstSegmentData;
            }
            const std::size_t n = std::min(room, piece.size() - sent);
            p.insert(p.end(), piece.begin() + static_cast<std::ptrdiff_t>(sent),
                     piece.begin() + static_cast<std::ptrdiff_t>(sent + n));
            sent += n;
            packets.push_back(std::move(p));
        }
    } while (at < frame.size());
    // Packets are collected aside and queued all together or not at all, so the host does not get
    // the beginning of a frame whose rest found no room.
    if (d_in_.size() + packets.size() > kDInQueuePackets) {
        ++counters_.d_frames_dropped;
        queue_message({msg::kRxOverflow});
        return;
    }
    for (Packet& p : packets) {
        d_in_.push_back(std::move(p));
    }
    ++counters_.d_frames_to_host;
}

void UsbAdapter::on_b_block(BChannel channel, std::span<const std::uint8_t> octets) {
    if (gone()) {
        return;
    }
    // Loopback works on the line side: octets return in their original bit order, even while the B
    // stream is stopped, and still go on to the host when it runs.
    if (loopback_ && line_ != nullptr) {
        line_->send_b_from_terminal(id_, channel, octets);
    }
    if (!streaming(Stream::B)) {
        return;
    }
    std::array<std::uint8_t, kBOctetsPerBlock> reversed;
    // Works in chunks of the scratch array, so a block of any length can be taken; beyond
    // kToHostMax the oldest octets are dropped and counted.
    for (std::size_t at = 0; at < octets.size(); at += reversed.size()) {
        const std::size_t n = std::min(octets.size() - at, reversed.size());
        for (std::size_t i = 0; i < n; ++i) {
            reversed[i] = reverse_bits(octets[at + i]);
        }
        counters_.b_octets_dropped += push_capped(to_host_[static_cast<std::size_t>(channel)],
                                                  std::span(reversed).first(n), kToHostMax);
    }
}

} // namespace orva::models::usb_adapter
