// The driver's log in a text file: each record type as its line, and a
// machine whose log goes to its run directory from boot to shutdown.
#include "orva/pc/driver_log_writer.h"
#include "orva/pc/simulated_pc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>
#include "run_dir.h"

namespace orva::pc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 2000-01-01 plus 1.5 s, in 100 ns units since 1601.
constexpr std::int64_t kTime = 125'911'584'000'000'000 + 15'000'000;

// A record of `type` with the head's argument byte and `payload`.
Bytes record(LogRecordType type, std::uint8_t argument, const Bytes& payload,
             std::int64_t time = kTime) {
    // Zero-filled to its full size first, so the fixed offsets below and the copy at the end write
    // inside the vector. The head holds the time in bytes 0 to 7, the length in 8 and 9, the type
    // in 10 and the argument in 11.
    Bytes r(kLogRecordHeadSize + payload.size());
    std::memcpy(r.data(), &time, sizeof time);
    const auto length = static_cast<std::uint16_t>(kLogRecordHeadSize + payload.size());
    // The length counts the head as well as the payload and goes in low byte first.
    r[8] = static_cast<std::uint8_t>(length);
    r[9] = static_cast<std::uint8_t>(length >> 8);
    r[10] = static_cast<std::uint8_t>(type);
    r[11] = argument;
    std::copy(payload.begin(), payload.end(), r.begin() + kLogRecordHeadSize);
    return r;
}

TEST(DriverLogFormat, EachRecordAsOneLine) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* line;
    };
    // A CAPI message with its words low byte first: length 0x000e, which is the 14 octets given
    // here, application 1, command 0x02 with subcommand 0x80, message number 7, then the
    // parameters.
    const Bytes connect_req = {0x0e, 0, 1, 0, 0x02, 0x80, 7, 0, 1, 0, 0, 0, 2, 0};
    Bytes overflow = record(LogRecordType::LOGREC_OVERFLOW, 0, {});
    // The vector takes the short record's size and the length byte must follow it, or the head and
    // the view built below would disagree.
    overflow.resize(kLogShortRecordSize);
    overflow[8] = kLogShortRecordSize;
    // Channel data starts with a word for the frame's own length, so {5, 0} before three octets
    // gives "3 of 5 octets". Text ends at a zero or at the end of the record, and a control
    // character shows as a dot. A CAPI message of two bytes is too short for its header and is
    // printed as plain octets.
    const Case cases[] = {
        {"text",
         record(LogRecordType::LOGREC_STRING, text_argument(2, 3), {'L', '3', ' ', 'u', 'p', 0}),
         "00:00:01.500 text instance 2 level 3: L3 up"},
        {"text with control characters and no zero",
         record(LogRecordType::LOGREC_SYSTEM, text_argument(15, 0), {'a', '\t', 'b'}),
         "00:00:01.500 system text instance 15 level 0: a.b"},
        {"D channel, cut to the record size",
         record(LogRecordType::LOGREC_CHANNEL_DATA,
                channel_data_argument(0, LogDirection::received, LogChannel::d),
                {5, 0, 0x02, 0x01, 0x7f}),
         "00:00:01.500 channel data instance 0 D received: 3 of 5 octets: 02 01 7f"},
        {"B2 sent",
         record(LogRecordType::LOGREC_CHANNEL_DATA,
                channel_data_argument(1, LogDirection::sent, LogChannel::b2), {1, 0, 0xaa}),
         "00:00:01.500 channel data instance 1 B2 sent: 1 of 1 octets: aa"},
        {"CAPI message", record(LogRecordType::LOGREC_CAPI, 0, connect_req),
         "00:00:01.500 CAPI instance 0: CONNECT_REQ appl 1 #7, 14 octets: "
         "0e 00 01 00 02 80 07 00 01 00 00 00 02 00"},
        {"CAPI message of unknown names",
         record(LogRecordType::LOGREC_CAPI, 1, {8, 0, 2, 0, 0x99, 0x7f, 0, 0}),
         "00:00:01.500 CAPI instance 1: 0x99_0x7F appl 2 #0, 8 octets: 08 00 02 00 99 7f 00 00"},
        {"CAPI message shorter than its header", record(LogRecordType::LOGREC_CAPI, 0, {1, 2}),
         "00:00:01.500 CAPI instance 0: 2 octets: 01 02"},
        {"channel state", record(LogRecordType::LOGREC_CHANNEL_STATE, 0, {3}),
         "00:00:01.500 channel state instance 0: 03"},
        {"version", record(LogRecordType::LOGREC_VERSION, 0, {3, 4, 7, 0}),
         "00:00:01.500 version instance 0: 3.4.7"},
        {"overflow", overflow, "00:00:01.500 overflow: records were dropped"},
        {"bundle off", record(LogRecordType::LOGREC_MLP_OFF, 2, {5, 0}),
         "00:00:01.500 bundle off argument 2: 05 00"},
        {"time out of range", record(LogRecordType::LOGREC_STRING, 0, {'x', 0}, -1),
         "--:--:--.--- text instance 0 level 0: x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The view points into the case's own bytes, which live as long as the table.
        const LogRecordView view{c.bytes.data(), static_cast<std::uint16_t>(c.bytes.size())};
        EXPECT_EQ(format_log_record(view), c.line);
    }
}

// In the raw string a double backslash is the JSON escape for one. The device's Driver value ends
// in the same class key and 0000 under which Properties is seeded.
constexpr const char* kMachine = R"({
  "name": "driver-log",
  "windows": "2000",
  "devices": [
    { "id": "isa0", "bus": "isa", "hardware_ids": ["ISAPNP\\ORV0100"], "driver": "ISDNORVA",
      "model": { "type": "isac-hscx" },
      "resources": { "ports": [ { "base": "0x300", "length": "0x20" } ],
                     "interrupt": { "irq": 5, "mode": "latched" } },
      "registry": [
        { "key": "HKLM\\System\\CurrentControlSet\\Enum\\ISAPNP\\ORV0100\\0000",
          "values": { "Driver": "{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\0000" } },
        { "key": "HKLM\\System\\CurrentControlSet\\Control\\Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\0000\\Properties",
          "values": { "NAME": "board" } }
      ] }
  ]
})";

// The log is the machine's from boot: the driver's texts of the board's
// start are in the file, and once stopped the reader has let it go.
TEST(DriverLogWriter, KeepsTheMachinesLogInItsFile) {
    const auto run_dir = orva::test::fresh_test_run_dir("orva-driver-log-");
    PcOptions options;
    options.run_dir = run_dir;
    options.fresh = true;
    SimulatedPc pc(parse_machine(kMachine, "driver-log.json"), options);
    // Attached before the kernel runs, so that what the driver logs during the run below reaches
    // the file.
    DriverLogWriter writer(pc.kernel(), pc.io(), run_dir / "driver.log");
    EXPECT_EQ(pc.kernel().run_until_idle(), kernel::RunResult::Idle);
    // The writer was given the machine's kernel and io, so it stops while both are still up; the
    // file is read after that.
    writer.stop();
    pc.shutdown();
    std::ifstream in(writer.file());
    std::stringstream text;
    text << in.rdbuf();
    // With a start position of 0, rfind can match at the very beginning or not at all, so this
    // checks the first line.
    EXPECT_EQ(text.str().rfind("the driver's log, one record a line\n", 0), 0u) << text.str();
    // The text searched for begins after the time, so the check does not depend on when the line
    // was logged.
    EXPECT_NE(text.str().find(" system text instance 0 level 0: Start card - board\n"),
              std::string::npos)
        << text.str();
    std::filesystem::remove_all(run_dir);
}

} // namespace
} // namespace orva::pc
