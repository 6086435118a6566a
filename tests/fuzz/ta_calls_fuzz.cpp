// The terminal adapter model's intake of CAPI messages from the host with
// its line side attached: the adapter (41 on its own line) in CAPI mode,
// listening for every call, against the exchange, whose subscriber 33
// answers and whose subscriber 34 calls the adapter after a while. The
// input is records: a kind byte (bit 0: the bytes go to the adapter as
// they are, else they are one message, framed; bit 1: a framed message
// keeps its own length word, else it gets its true length), a 16-bit
// length and that many bytes, and a byte of virtual time to run (4 ms a
// unit) before the adapter's answers are read. The adapter must neither
// crash nor keep more than its output limit.
#include "orva/models/scenario.h"
#include "orva/models/ta/calls.h"
#include "orva/models/ta/firmware.h"

#include "fuzz_input.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

using namespace orva::models;
using namespace orva::models::ta;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

constexpr const char* kNetwork = R"({
  "seed": 7,
  "lines": [{"name": "C"}],
  "subscribers": [
    {"number": "41", "line": "C"},
    {"number": "33", "behaviour": "answer", "after_ms": 100},
    {"number": "34", "behaviour": "answer", "calls_back_after_ms": 300}
  ]
})";

void drain(Firmware& firmware) {
    std::uint8_t packet[64];
    while (firmware.waiting() != 0) {
        check(firmware.to_host(packet) <= sizeof packet);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input in(data, size);
    orva::kernel::Kernel kernel;
    Network net(kernel, orva::machine_desc::RawSection{nlohmann::json::parse(kNetwork), "/network"},
                "fuzz.json", 1);
    Firmware firmware(FirmwareConfig{}, nullptr);
    Calls calls(kernel, net.line("C"), "41", 0x4141,
                [&firmware](Bytes m) { firmware.indicate(std::move(m)); });
    firmware.attach(&calls);
    firmware.power_up();
    calls.power(true);
    constexpr std::string_view kToCapi = "ATE0V1CAPI=1\r";
    firmware.from_host({reinterpret_cast<const std::uint8_t*>(kToCapi.data()), kToCapi.size()});
    calls.listen(0xFFFFFFFF, 1);
    kernel.run_for(200 * kMillisecond);
    drain(firmware);

    int steps = 0;
    std::int64_t ran_ms = 0;
    while (!in.empty() && ++steps < 256) {
        const std::uint8_t kind = in.u8();
        const std::uint16_t length = static_cast<std::uint16_t>(in.u16() % 2200);
        Bytes bytes = in.block(length);
        if ((kind & 1) != 0) {
            firmware.from_host(bytes);
        } else {
            if ((kind & 2) == 0 && bytes.size() >= 2) {
                put16(bytes, 0, static_cast<std::uint16_t>(bytes.size()));
            }
            firmware.from_host(frame(bytes));
        }
        const std::int64_t ms = std::min<std::int64_t>(in.u8() * 4, 5000 - ran_ms);
        if (ms > 0) {
            kernel.run_for(ms * kMillisecond);
            ran_ms += ms;
        }
        check(firmware.waiting() <= Firmware::kOutputMax);
        drain(firmware);
    }
    return 0;
}
