// The terminal adapter model's intake from the host: any bytes, in any
// blocks, in command mode and in CAPI mode of either byte order. The first
// byte picks the byte order (bit 0) and whether the adapter starts in CAPI
// mode (bit 1); then records of a length byte and that many bytes, each a
// block from the host, after which the host reads what the adapter has to
// say in pieces of up to 64 bytes. The adapter must neither crash nor keep
// more than its output limit.
#include "orva/models/ta/firmware.h"

#include "fuzz_input.h"

#include <cstdlib>
#include <string_view>

namespace {

using namespace orva::models::ta;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input in(data, size);
    const std::uint8_t mode = in.u8();
    FirmwareConfig config;
    config.order = (mode & 1) != 0 ? ByteOrder::Big : ByteOrder::Little;
    config.extra_commands = {"AT&F"};
    Firmware firmware(config, nullptr);
    firmware.power_up();
    if ((mode & 2) != 0) {
        constexpr std::string_view kToCapi = "ATE0V1CAPI=1\r";
        firmware.from_host({reinterpret_cast<const std::uint8_t*>(kToCapi.data()), kToCapi.size()});
    }
    int steps = 0;
    while (!in.empty() && ++steps < 4096) {
        firmware.from_host(in.bytes(in.u8()));
        check(firmware.waiting() <= Firmware::kOutputMax);
        std::uint8_t packet[64];
        while (firmware.waiting() != 0) {
            check(firmware.to_host(packet) <= sizeof packet);
        }
    }
    return 0;
}
