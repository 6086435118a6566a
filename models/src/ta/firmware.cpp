/*
 * Runs the adapter's side of the byte stream to the host. `from_host` hands each byte to the
 * handler of the current mode: command lines, CAPI frames or the firmware loader. Complete CAPI
 * messages go to the controller, and its replies, like indications from outside, are framed by
 * `send_message`. Everything for the host is queued in `output_` until `to_host` fetches it.
 * Command mode and the loader share one line buffer, so entering the loader clears it. Named fault
 * sites can silence, reset or disturb the device along the way.
 */
#include "orva/models/ta/firmware.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace orva::models::ta {
namespace {

// `text` indexes this array with the enumerator's value, so the rows must stand in the order of
// `Text`.
constexpr std::string_view kTexts[] = {
#define ORVA_TA_TEXT_ROW(name, text) text,
    ORVA_TA_TEXTS(ORVA_TA_TEXT_ROW)
#undef ORVA_TA_TEXT_ROW
};

constexpr std::string_view kLineEnd = "\r\n";

std::string upper(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because `toupper` is undefined for negative values other
    // than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

} // namespace

std::string_view text(Text which) {
    return kTexts[static_cast<std::size_t>(which)];
}

// The parameter is moved into `config_`, and the other members read `config_` instead. It must
// therefore be declared before them in the class, since members are initialised in declaration
// order.
Firmware::Firmware(FirmwareConfig config, FaultPlan* faults)
    : config_(std::move(config)), faults_(faults), controller_(config_.controller),
      flash_(FirmwareVersion{config_.version_text, config_.controller.version,
                             config_.controller.revision},
             config_.flash_file),
      reader_(config_.order) {}

const FaultRule* Firmware::fault_rule(std::string_view site) const {
    if (faults_ == nullptr || faults_->rules().empty()) {
        return nullptr;
    }
    return faults_->device_fault(site, config_.device, "");
}

bool Firmware::fault(std::string_view site) const {
    return fault_rule(site) != nullptr;
}

void Firmware::attach(Calls* calls) {
    controller_.attach(calls);
    if (calls != nullptr) {
        // Calls attached while the device is already running, or off, have missed the power
        // change, so they are told the present state.
        calls->power(powered_);
    }
}

// A message the controller did not produce as a reply. Outside CAPI mode it is counted and
// dropped, not kept for later.
void Firmware::indicate(Bytes message) {
    if (!powered_ || mode_ != Mode::Capi) {
        ++counters_.indications_lost;
        return;
    }
    send_message(std::move(message));
}

// Output the host has not fetched is lost with the power. Calls are told only on a real change, so
// a repeated call does not notify them again.
void Firmware::power_off() {
    if (powered_ && controller_.calls() != nullptr) {
        controller_.calls()->power(false);
    }
    powered_ = false;
    output_.clear();
    line_.clear();
    line_overlong_ = false;
    reader_.reset();
}

// Also serves as a reset of a running device, which is why it starts with `power_off`. The
// controller is cleared before the calls are powered again. With an incomplete flash image the
// device goes to the loader instead of showing its banner.
void Firmware::power_up() {
    power_off();
    powered_ = true;
    ++counters_.power_ups;
    mode_ = Mode::Command;
    echo_ = true;
    controller_.reset();
    controller_.set_version(flash_.version().version, flash_.version().revision);
    if (controller_.calls() != nullptr) {
        controller_.calls()->power(true);
    }
    if (!flash_.complete()) {
        enter_loader(Text::LoaderAgain);
        return;
    }
    std::string banner(kLineEnd);
    banner += text(config_.u_interface ? Text::InfoU : Text::InfoSt);
    banner += flash_.version().text;
    banner += kLineEnd;
    for (Text line : {Text::Protocol, Text::Speed, Text::PacketSize}) {
        banner += text(line);
        banner += kLineEnd;
    }
    send_text(banner);
    answer(Text::Ok);
}

void Firmware::note(bool to_host, std::span<const std::uint8_t> bytes) {
    // A chunk that would pass the limit is left out whole; a smaller one after it may still fit.
    if (!transcript_on_ || bytes.empty() || transcript_bytes_ + bytes.size() > kTranscriptMax) {
        return;
    }
    transcript_bytes_ += bytes.size();
    // Successive chunks in one direction share a record: 3 and then 5 bytes from the host make one
    // record of 8.
    if (transcript_.empty() || transcript_.back().to_host != to_host) {
        transcript_.push_back({to_host, {}});
    }
    Bytes& record = transcript_.back().bytes;
    record.insert(record.end(), bytes.begin(), bytes.end());
}

void Firmware::from_host(std::span<const std::uint8_t> bytes) {
    if (!powered_) {
        return;
    }
    note(false, bytes);
    // Checked after `note`, so the transcript still shows what the silent device was sent.
    if (fault("ta.silent")) {
        return;
    }
    for (std::uint8_t byte : bytes) {
        // The mode is looked up for each byte because a byte can change it. In one chunk, a frame
        // that follows the CAPI command's carriage return is already read as CAPI.
        switch (mode_) {
        case Mode::Command:
            command_byte(byte);
            break;
        case Mode::Capi:
            capi_byte(byte);
            break;
        case Mode::Loader:
            loader_byte(byte);
            break;
        }
    }
}

std::size_t Firmware::to_host(std::span<std::uint8_t> buffer) {
    const std::size_t n = std::min(buffer.size(), output_.size());
    std::copy_n(output_.begin(), n, buffer.begin());
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
    // Output enters the transcript when it is fetched, not when it is queued.
    note(true, buffer.first(n));
    return n;
}

void Firmware::send_text(std::string_view bytes) {
    for (char c : bytes) {
        // A full queue drops single bytes, so a text or frame can be cut: with 3 places free, 5
        // bytes leave 3 queued and 2 counted.
        if (output_.size() >= kOutputMax) {
            ++counters_.output_dropped;
            continue;
        }
        output_.push_back(static_cast<std::uint8_t>(c));
    }
}

void Firmware::answer(Text which) {
    std::string line(kLineEnd);
    line += text(which);
    line += kLineEnd;
    send_text(line);
}

// Collects bytes and returns true once a non-empty line is complete. Where a line feed also ends
// lines, the one after a carriage return ends an empty line and is ignored. Characters past `max`
// are dropped, and the caller learns of it through `overlong`.
bool Firmware::take_line(std::uint8_t byte, std::size_t max, bool line_feed_ends, std::string& line,
                         bool& overlong) {
    if (byte == '\n' && !line_feed_ends) {
        return false;
    }
    if (byte != '\r' && byte != '\n') {
        if (line_.size() < max) {
            line_.push_back(static_cast<char>(byte));
        } else {
            line_overlong_ = true;
        }
        return false;
    }
    line = std::move(line_);
    // A moved-from string has an unspecified value, so it is cleared explicitly.
    line_.clear();
    overlong = line_overlong_;
    line_overlong_ = false;
    return !line.empty();
}

// ---- command mode

void Firmware::command_byte(std::uint8_t byte) {
    // The echo comes before the line is acted on, so even the command that turns it off is echoed
    // in full.
    if (echo_) {
        send_text(std::string_view(reinterpret_cast<const char*>(&byte), 1));
    }
    std::string line;
    bool overlong = false;
    if (!take_line(byte, kLineMax, false, line, overlong)) {
        return;
    }
    if (fault("ta.reset")) {
        power_up();
        return;
    }
    ++counters_.commands;
    if (overlong) {
        answer(Text::Error);
        return;
    }
    command_line(line);
}

// Commands must match as a whole, in either case; there is no general AT parser.
void Firmware::command_line(const std::string& line) {
    const std::string command = upper(line);
    if (command == "~+++~") {
        return; // already in command mode
    }
    if (command == "ATE0V1") {
        echo_ = false;
        answer(Text::Ok);
        return;
    }
    if (command == "ATE0V1CAPI=1") {
        echo_ = false;
        // Under this fault the echo is already off, but the device stays in command mode.
        if (fault("ta.capi.error")) {
            answer(Text::Error);
            return;
        }
        answer(Text::Ok);
        mode_ = Mode::Capi;
        reader_.reset();
        return;
    }
    if (command == "ATE0V1UPG") {
        echo_ = false;
        enter_loader(Text::UpgradeStarts);
        return;
    }
    if (command == "AT_AP") {
        answer(config_.automatic_protocol ? Text::Ok : Text::Error);
        return;
    }
    // Configured commands come after the built-in ones and cannot replace them.
    for (const std::string& extra : config_.extra_commands) {
        if (command == upper(extra)) {
            answer(Text::Ok);
            return;
        }
    }
    // With no extra commands configured, "ATZ" gets `Error` and "HELLO" gets `BadCommand`.
    answer(command.starts_with("AT") ? Text::Error : Text::BadCommand);
}

// ---- the firmware loader

void Firmware::enter_loader(Text first) {
    mode_ = Mode::Loader;
    loading_ = false;
    // A half-received command must not become part of the reply to the erase question.
    line_.clear();
    line_overlong_ = false;
    answer(first);
    ask_erase();
}

void Firmware::ask_erase() {
    // No line end follows the question, so it does not go through `answer`.
    std::string question(kLineEnd);
    question += text(Text::AskErase);
    send_text(question);
}

void Firmware::loader_byte(std::uint8_t byte) {
    // While records are being loaded, `$` acts at once, without a line end, and discards the
    // partial line. Otherwise it is an ordinary character.
    if (byte == '$' && loading_) {
        line_.clear();
        line_overlong_ = false;
        loading_ = false;
        if (!flash_.complete()) {
            answer(Text::LoaderAgain);
        }
        ask_erase();
        return;
    }
    std::string line;
    bool overlong = false;
    if (!take_line(byte, kRecordLineMax, true, line, overlong)) {
        return;
    }
    ++counters_.commands;
    if (overlong && loading_) {
        answer(Text::LoaderByteCount);
        return;
    }
    loader_line(line);
}

// The upgrade command is tested before the records, so it can restart the dialogue in the middle
// of a load. Outside a load, "Y" erases and starts one; another line leaves the loader, provided
// the flash is complete.
void Firmware::loader_line(const std::string& line) {
    if (fault("ta.loader.error")) {
        answer(Text::LoaderError);
        return;
    }
    const std::string command = upper(line);
    if (command == "ATE0V1UPG") {
        loading_ = false;
        answer(Text::UpgradeStarts);
        ask_erase();
        return;
    }
    if (loading_) {
        loader_record(line);
        return;
    }
    if (command == "Y") {
        flash_.erase();
        answer(Text::Erasing);
        answer(Text::EraseFinished);
        answer(Text::AskFile);
        answer(Text::Waiting);
        loading_ = true;
        return;
    }
    if (!flash_.complete()) {
        answer(Text::LoaderAgain);
        ask_erase();
        return;
    }
    // The firmware starts as after a reset, without its banner.
    mode_ = Mode::Command;
    echo_ = true;
    controller_.reset();
    controller_.set_version(flash_.version().version, flash_.version().revision);
}

void Firmware::loader_record(const std::string& line) {
    const ParsedRecord parsed = parse_srecord(line);
    // An error reply leaves `loading_` set, so the host can go on sending records.
    if (!parsed.record) {
        switch (parsed.error) {
        case RecordError::NotHex:
            answer(Text::NoHexRecord);
            return;
        case RecordError::ByteCount:
            answer(Text::LoaderByteCount);
            return;
        case RecordError::NotARecord:
        case RecordError::Checksum:
            answer(Text::LoaderError);
            return;
        }
    }
    const SRecord& record = *parsed.record;
    switch (record.kind) {
    case RecordKind::Header:
        flash_.set_header(record.data);
        answer(Text::LoaderFirst);
        return;
    case RecordKind::Data: {
        if (!flash_.write(record.address, record.data)) {
            answer(Text::LoaderByteCount);
            return;
        }
        char loaded[32];
        // The mask keeps the address to six digits, so 0x01012345 prints as 012345 and the text
        // fits the buffer.
        std::snprintf(loaded, sizeof loaded, "Load Addr = %06x \r", record.address & 0xFFFFFF);
        std::string out(kLineEnd);
        out += loaded;
        out += kLineEnd;
        send_text(out);
        return;
    }
    case RecordKind::Count:
        answer(Text::LoaderLast);
        return;
    case RecordKind::Termination:
        flash_.finish(record.address);
        // The next line answers the erase question again; the new firmware does not start by
        // itself.
        loading_ = false;
        answer(Text::LoaderFinish);
        answer(Text::LoaderSuccess);
        ask_erase();
        return;
    }
}

// ---- CAPI mode

void Firmware::capi_byte(std::uint8_t byte) {
    switch (reader_.take(byte)) {
    case FrameReader::Result::Nothing:
        return;
    case FrameReader::Result::Dropped:
        ++counters_.frames_dropped_in;
        return;
    case FrameReader::Result::Escape:
        // The echo stays off after the escape, as the command that entered CAPI mode left it.
        mode_ = Mode::Command;
        reader_.reset();
        return;
    case FrameReader::Result::Message:
        message(reader_.message());
        return;
    }
}

void Firmware::message(const Bytes& message) {
    if (fault("ta.reset")) {
        power_up();
        return;
    }
    ++counters_.messages_in;
    std::vector<Bytes> replies;
    const After after = controller_.take(message, replies);
    // Replies are sent before the mode changes, so the confirmation of the switch is still framed.
    // Later indications count as lost.
    for (Bytes& reply : replies) {
        send_message(std::move(reply));
    }
    if (after == After::CommandMode) {
        mode_ = Mode::Command;
        reader_.reset();
        line_.clear();
    }
}

void Firmware::send_message(Bytes message) {
    if (fault("ta.frame.drop")) {
        ++counters_.frames_lost_out;
        return;
    }
    // The position wraps round the message length: value 10 in an 8-byte message hits byte 2. A
    // mask of 0 means 0xFF, which inverts the byte. The empty check prevents a modulo by zero.
    if (const FaultRule* rule = fault_rule("ta.frame.corrupt");
        rule != nullptr && !message.empty()) {
        const std::uint8_t mask = rule->mask == 0 ? 0xFF : static_cast<std::uint8_t>(rule->mask);
        message[rule->value % message.size()] ^= mask;
    }
    if (config_.order == ByteOrder::Big) {
        // Conversion follows the corruption, so the fault's position refers to the message before
        // conversion and framing.
        convert(message, true, true);
    }
    const Bytes bytes = frame(message);
    ++counters_.frames_out;
    send_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Replaces the firmware's calls with new ones on `line`. The caller owns the result and must keep
// it alive while the firmware uses it, since only a raw pointer is attached.
std::unique_ptr<Calls> attach_line(Firmware& firmware, kernel::Kernel& kernel, Line& line,
                                   std::string number, Calls::Indicate indicate) {
    // The TEI request's reference number: the same for the same device.
    std::uint16_t ri = 0x5A5A;
    for (char c : firmware.config().device) {
        // Wraps at 16 bits: for a device named "a", 0x5A5A * 31 + 97 is 717127, which leaves
        // 0xF147.
        ri = static_cast<std::uint16_t>(ri * 31 + static_cast<std::uint8_t>(c));
    }
    firmware.attach(nullptr);
    auto calls = std::make_unique<Calls>(kernel, line, std::move(number), ri, std::move(indicate));
    firmware.attach(calls.get());
    return calls;
}

} // namespace orva::models::ta
