// The WAN miniport's change-profile indication on any payload: the bytes
// behind a 16-byte MANUFACTURER_IND header, taken twice (the second time
// compares against the first). A payload that does not measure is ignored;
// one that does is taken over whole, and the bytes of the line's profile
// behind it are zero.
#include "orva/manufacturer.h"
#include "wan_fuzz_line.h"
#include "wanorva.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::wan_kernel();
    if (size > 2048) {
        return 0;
    }
    orva::fuzz::WanLine wan;
    wanorva::CapiLine* line = wan.line.get();
    std::vector<std::uint8_t> m(16 + size);
    wanorva::put_u16(m.data(), static_cast<std::uint16_t>(m.size()));
    m[4] = 0xFF;
    m[5] = 0x82;
    wanorva::put_u32(m.data() + 12, orva::MANU_ORVA_CHANGE_PROFILE);
    std::memcpy(m.data() + 16, data, size);
    const auto measured = orva::profile::measure_profile(
        std::span<const std::uint8_t>(data, std::min<std::size_t>(size, 1024)));
    for (int round = 0; round < 2; ++round) {
        wanorva::ProcessMsg(line, m.data(), static_cast<std::uint32_t>(m.size()));
        const auto* profile = reinterpret_cast<const std::uint8_t*>(&line->profile);
        if (measured.fault != orva::profile::ProfileFault::none) {
            for (std::size_t i = 0; i < sizeof line->profile; ++i) {
                if (profile[i] != 0) {
                    orva::fuzz::wan_broken("wan change profile",
                                           "a payload that does not measure changed the profile");
                }
            }
            continue;
        }
        if (std::memcmp(profile + 136, data + 136, measured.size - 136) != 0) {
            orva::fuzz::wan_broken("wan change profile", "the entries were not taken over");
        }
        for (std::size_t i = measured.size; i < sizeof line->profile; ++i) {
            if (profile[i] != 0) {
                orva::fuzz::wan_broken("wan change profile",
                                       "bytes behind the taken profile are left");
            }
        }
    }
    return 0;
}
