// The WAN miniport's intake of CAPI messages from the driver (ProcessMsg)
// on any bytes: the input is a sequence of messages, each a u16 length
// that the get request returned and that many bytes. A line that is not
// attached sends nothing, so every path runs on the line's own state; it
// must never read past what the driver returned, and its profile must stay
// one that measures.
#include "fuzz_input.h"
#include "wan_fuzz_line.h"
#include "wanorva.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::wan_kernel();
    orva::fuzz::WanLine wan;
    wanorva::CapiLine* line = wan.line.get();
    orva::fuzz::Input input(data, size);
    while (!input.empty()) {
        const std::uint16_t returned = input.u16();
        const auto bytes = input.bytes(returned);
        // Exactly what the driver returned, so that a read past it is seen.
        const std::vector<std::uint8_t> message(bytes.begin(), bytes.end());
        wanorva::ProcessMsg(line, message.empty() ? nullptr : message.data(),
                            static_cast<std::uint32_t>(message.size()));
        const auto measured = orva::profile::measure_profile(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(&line->profile), sizeof line->profile));
        if (measured.fault != orva::profile::ProfileFault::none) {
            orva::fuzz::wan_broken("wan ProcessMsg", "the line's profile no longer measures");
        }
        if (wan.adapter->lock.held) {
            orva::fuzz::wan_broken("wan ProcessMsg", "the adapter lock is left held");
        }
    }
    return 0;
}
