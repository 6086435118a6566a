// The channel-profile reader on any bytes, as a "PROFILE1" value or a
// MANUFACTURER_SET_NDIS block brings them: the size walk, the rules and
// the entry views. A view must lie inside the bytes, the walk must never
// pass 1024 bytes, and a profile that passes the rules must yield as many
// entries as its count says.
#include "orva/profile/channel_profile.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace orva::profile;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "channel profile: %s\n", what);
    std::abort();
}

bool inside(std::string_view view, std::span<const std::uint8_t> bytes) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    return view.empty() ||
           (view.data() >= begin && view.data() + view.size() <= begin + bytes.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A buffer of exactly the input's size, so that a read past it is seen.
    const std::vector<std::uint8_t> copy(data, data + size);
    const std::span<const std::uint8_t> bytes(copy);

    const ProfileSize measured = measure_profile(bytes);
    const std::uint32_t total = GetProfileSize(bytes);
    if (measured.fault == ProfileFault::none) {
        if (total != measured.size || total > kProfileMaxSize || total > size) {
            broken("the measured size lies outside the profile");
        }
    } else if (total != 0) {
        broken("a profile that cannot be measured has a size");
    }

    const ProfileCheck check = validate_profile(bytes);
    const std::vector<LinkEntryView> entries = link_entries(bytes);
    if (check.rule != ProfileRule::ok) {
        if (!entries.empty()) {
            broken("a profile that breaks a rule has entries");
        }
        return 0;
    }
    if (entries.size() !=
        orva::load_le16(copy.data() + offsetof(ChannelProfileHead, entry_count))) {
        broken("the entries do not match the entry count");
    }
    for (const LinkEntryView& entry : entries) {
        if (!inside(entry.controller_name, bytes)) {
            broken("a controller name lies outside the profile");
        }
        for (std::string_view text : entry.strings) {
            if (!inside(text, bytes)) {
                broken("a link string lies outside the profile");
            }
        }
    }
    return 0;
}
