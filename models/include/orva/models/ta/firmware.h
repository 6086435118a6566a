// The firmware of a terminal adapter as its host sees it: bytes in, bytes
// out, whatever carries them (a USB bulk pair, a serial line). The adapter
// runs its own ISDN stack; towards the host it has two modes.
//
// Command mode (after power-up and after MANU_CARD_ATCMD_MODE or the
// escape): the adapter takes lines ended by carriage return (line feeds
// are ignored, a line is cut at 256 characters) and answers in verbose
// form, "\r\n" text "\r\n". After power-up it echoes every byte it takes;
// "ATE0V1" turns the echo off. Commands, without regard to case:
//   "ATE0V1"        OK
//   "ATE0V1CAPI=1"  OK, then CAPI mode (the fault ta.capi.error: ERROR)
//   "ATE0V1UPG"     the firmware loader (below)
//   "AT_AP"         OK when automatic protocol detection is on, else ERROR
//   "~+++~"         the escape: nothing to do in command mode, no answer
//   an extra command of the configuration   OK
//   any other line beginning with "AT"      ERROR
//   any other line                          "Bad command !"
// Power-up (and a reset) sends the banner: the interface and version line
// (the flash's version), the protocol, speed and packet-size lines and a
// closing OK.
//
// The firmware loader takes lines ended by carriage return or line feed
// (empty lines are skipped), without echo. It starts with "ISDN TA upgrade
// procedure starts:" and asks "Erase current driver <Y/N>:".
//   "y" to the question: the flash is erased ("Erasing ISDN driver...",
//       "Finish erase procedure"), then "If you want to exit upgrade
//       procedure, press '$' ..." and "Waiting for new firmware ...": the
//       loader takes S-records (flash.h):
//       S0            "Compare S0-record OK", the firmware's name kept
//       S1, S2, S3    written to the flash, "Load Addr = aaaaaa \r" (the low
//                     24 bits of the address in hex)
//       S5, S6        "Compare S5-record OK"
//       S7, S8, S9    the firmware is complete: "Finish upgrade procedure",
//                     "Press 'N' to exit this program and go into AT command
//                     mode." and the question again
//       a line that is no record "Not S-record", a bad checksum too; a
//       character that is no hex digit "NO HEX RECORD"; a count that
//       disagrees, or no room in the flash, "S-rec Byte Cnt Err"
//       "$" (a byte of its own) leaves the records: the question again
//   "n" to the question: with complete firmware the adapter starts it, in
//       command mode with echo on and without banner; without, "The ISDN
//       driver have been erased, You must upgrade again!" and the question
//   "ATE0V1UPG", to the question or among the records, starts again; any
//   other line to the question is answered as "n".
// An adapter whose flash holds no complete firmware starts in its loader at
// power-up: "... You must upgrade again!" and the question, no banner.
//
// CAPI mode: one message per frame (wire.h), in the adapter's byte order,
// answered by the adapter's CAPI controller (controller.h). The escape
// "~+++~" between flags, or the confirmation of MANU_CARD_ATCMD_MODE, sends
// the adapter back to command mode; the echo stays as it was.
//
// Fault sites (orva/models/faults.h, device rules naming the adapter):
//   ta.silent         checked for every block of bytes from the host: the
//                     adapter takes it without a word (no echo either)
//   ta.reset          checked for every command line and message: the
//                     adapter resets instead (banner, command mode, echo on)
//   ta.capi.error     checked for every "ATE0V1CAPI=1": ERROR, command mode
//   ta.loader.error   checked for every line the loader takes: "Not S-record"
//                     instead of its answer, nothing else done
//   ta.frame.drop     checked for every frame to the host: it is lost
//   ta.frame.corrupt  checked for every frame to the host: the byte at
//                     `value` (modulo the length) is XORed with `mask`
//                     (0xFF when 0) before framing
//
// The transcript keeps both directions' bytes in the order they crossed,
// consecutive bytes of one direction in one record, up to kTranscriptMax
// bytes from power-on (a boot's dialogue; a long run stops recording).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orva/models/faults.h"
#include "orva/models/ta/calls.h"
#include "orva/models/ta/controller.h"
#include "orva/models/ta/flash.h"
#include "orva/models/ta/wire.h"

namespace orva::models::ta {

// The texts the adapter sends, exactly as it spells them.
#define ORVA_TA_TEXTS(X)                                                                           \
    X(LoaderError, "Not S-record")                                                                 \
    X(AskErase, "Erase current driver <Y/N>:")                                                     \
    X(AskFile, "If you want to exit upgrade procedure, press '$' to exit now.")                    \
    X(LoaderFirst, "Compare S0-record OK")                                                         \
    X(LoaderMiddle, "Load Addr = 13a27c \r")                                                       \
    X(LoaderLast, "Compare S5-record OK")                                                          \
    X(LoaderSuccess, "Press 'N' to exit this program and go into AT command mode.")                \
    X(InfoSt, "ISDN TA S/T-Interface Version: ")                                                   \
    X(InfoU, "ISDN TA U-Interface Version: ")                                                      \
    X(Protocol, "PROTOCOL    : HDLC")                                                              \
    X(Speed, "SPEED       : 64000")                                                                \
    X(PacketSize, "PACKET SIZE : 1024")                                                            \
    X(Ok, "OK")                                                                                    \
    X(Error, "ERROR")                                                                              \
    X(LoaderAgain, "The ISDN driver have been erased, You must upgrade again!")                    \
    X(LoaderByteCount, "S-rec Byte Cnt Err")                                                       \
    X(BadCommand, "Bad command !")                                                                 \
    X(Erasing, "Erasing ISDN driver..... (Wait about 5 seconds)")                                  \
    X(EraseFinished, "Finish erase procedure")                                                     \
    X(WaitingMistyped, "Waiting for new firmwave through ASCII mode transmission")                 \
    X(Waiting, "Waiting for new firmware through ASCII mode transmission")                         \
    X(EraseError, "Flash memory Erasing Error!")                                                   \
    X(UpgradeStarts, "ISDN TA upgrade procedure starts:")                                          \
    X(LoaderFinish, "Finish upgrade procedure")                                                    \
    X(NoHexRecord, "NO HEX RECORD")                                                                \
    X(LoaderAgainMistyped, "The ISDN drvier have been earsed, You must upgrade again!")

enum class Text : std::uint8_t {
#define ORVA_TA_TEXT_ENUM(name, text) name,
    ORVA_TA_TEXTS(ORVA_TA_TEXT_ENUM)
#undef ORVA_TA_TEXT_ENUM
};
std::string_view text(Text which);

enum class Mode : std::uint8_t { Command, Capi, Loader };

struct FirmwareConfig {
    std::string device = "ta0"; // the name fault rules use
    ByteOrder order = ByteOrder::Little;
    bool u_interface = false; // the banner's interface line
    std::string version_text = "1.09b";
    bool automatic_protocol = true; // "AT_AP" answered OK
    std::vector<std::string> extra_commands;
    ControllerConfig controller;
    // Where the flash persists (flash.h); empty: it lives as long as the
    // model.
    std::filesystem::path flash_file;
};

struct FirmwareCounters {
    std::uint64_t power_ups = 0;
    std::uint64_t commands = 0;
    std::uint64_t messages_in = 0;
    std::uint64_t frames_out = 0;
    std::uint64_t frames_dropped_in = 0; // runs between flags that were no message
    std::uint64_t frames_lost_out = 0;   // ta.frame.drop
    std::uint64_t output_dropped = 0;    // bytes beyond the output limit
    std::uint64_t indications_lost = 0;  // not in CAPI mode
};

class Firmware {
  public:
    static constexpr std::size_t kLineMax = 256;
    static constexpr std::size_t kRecordLineMax = 2 + 2 * 256; // the longest S-record
    static constexpr std::size_t kOutputMax = 64 * 1024;
    static constexpr std::size_t kTranscriptMax = 64 * 1024;

    Firmware(FirmwareConfig config, FaultPlan* faults);

    // Power comes on (or the adapter resets): the banner, command mode,
    // echo on, the controller in its initial state.
    void power_up();
    // Power goes off: everything on its way is forgotten.
    void power_off();
    bool powered() const { return powered_; }

    // The adapter's line side: its calls answer the call messages, and
    // what they indicate reaches the host in CAPI mode.
    void attach(Calls* calls);
    // Where the analog-port requests go (ports.h).
    void on_port_request(std::function<void(std::uint16_t applid, std::uint32_t function)> to) {
        controller_.on_port_request(std::move(to));
    }
    // An analog port needs a B channel for a voice call, or is done with
    // it: a bundle member may be asked to give its channel up (controller.h).
    void voice_channel(bool need) {
        if (auto ind = controller_.voice_channel(need)) {
            indicate(std::move(*ind));
        }
    }
    // A message the adapter sends of its own accord (an indication); lost
    // unless the adapter is powered and in CAPI mode.
    void indicate(Bytes message);

    // Bytes from the host.
    void from_host(std::span<const std::uint8_t> bytes);
    // Bytes for the host: takes up to buffer.size() of them.
    std::size_t to_host(std::span<std::uint8_t> buffer);
    std::size_t waiting() const { return output_.size(); }

    Mode mode() const { return mode_; }
    bool echo() const { return echo_; }
    const Controller& controller() const { return controller_; }
    const Flash& flash() const { return flash_; }
    const FirmwareCounters& counters() const { return counters_; }
    const FirmwareConfig& config() const { return config_; }

    struct Record {
        bool to_host = false;
        Bytes bytes;
    };
    void keep_transcript(bool on) { transcript_on_ = on; }
    const std::vector<Record>& transcript() const { return transcript_; }
    void clear_transcript() {
        transcript_.clear();
        transcript_bytes_ = 0;
    }

  private:
    bool fault(std::string_view site) const;
    const FaultRule* fault_rule(std::string_view site) const;
    // Collects a line of at most `max` bytes, ended by carriage return (and
    // line feed when `line_feed_ends`, else line feeds are skipped): true
    // once a line that is not empty has ended.
    bool take_line(std::uint8_t byte, std::size_t max, bool line_feed_ends, std::string& line,
                   bool& overlong);
    void command_byte(std::uint8_t byte);
    void command_line(const std::string& line);
    void enter_loader(Text first);
    void ask_erase();
    void loader_byte(std::uint8_t byte);
    void loader_line(const std::string& line);
    void loader_record(const std::string& line);
    void capi_byte(std::uint8_t byte);
    void message(const Bytes& message);
    void answer(Text which);
    void send_text(std::string_view text);
    void send_message(Bytes message);
    void note(bool to_host, std::span<const std::uint8_t> bytes);

    FirmwareConfig config_;
    FaultPlan* faults_;
    Controller controller_;
    Flash flash_;
    FrameReader reader_;
    bool loading_ = false; // the loader takes S-records (else it asks)
    bool powered_ = false;
    Mode mode_ = Mode::Command;
    bool echo_ = true;
    std::string line_;
    bool line_overlong_ = false;
    std::deque<std::uint8_t> output_;
    FirmwareCounters counters_;
    bool transcript_on_ = true;
    std::size_t transcript_bytes_ = 0;
    std::vector<Record> transcript_;
};

// The adapter's line side, for either face: a terminal on `line` with the
// adapter's own number there (the SETUPs for it are offered; every SETUP
// when it is empty), attached to the firmware; what the calls indicate
// goes to `indicate`, which hands it to the firmware and moves it on.
std::unique_ptr<Calls> attach_line(Firmware& firmware, kernel::Kernel& kernel, Line& line,
                                   std::string number, Calls::Indicate indicate);

} // namespace orva::models::ta
