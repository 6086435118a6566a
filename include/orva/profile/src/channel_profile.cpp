/*
 * Measures, checks, reads and creates channel profiles held as raw bytes. The length walk in
 * measure_profile comes first: validate_profile runs it before looking at any content, and
 * link_entries runs validate_profile before it builds views. The later walks can therefore step
 * from entry to entry by the length byte alone, without bounds tests of their own. No state is
 * kept between calls; the views returned by link_entries point into the caller's bytes, which must
 * outlive them.
 */
#include "orva/profile/channel_profile.h"

#include <cstring>

namespace orva::profile {

namespace {

constexpr std::size_t kEntryCountOffset = offsetof(ChannelProfileHead, entry_count);
constexpr std::size_t kLineSelectorOffset = offsetof(ChannelProfileHead, line_selector);

bool is_link_kind(std::uint8_t kind) {
    return kind == static_cast<std::uint8_t>(LinkKind::answer) ||
           kind == static_cast<std::uint8_t>(LinkKind::dial) ||
           kind == static_cast<std::uint8_t>(LinkKind::both);
}

// Copies the 24 fixed bytes without a bounds test, so the offset must be the start of an entry
// that measure_profile has already walked.
LinkEntryHead entry_head_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    LinkEntryHead head;
    std::memcpy(&head, bytes.data() + offset, sizeof head);
    return head;
}

} // namespace

ProfileSize measure_profile(std::span<const std::uint8_t> bytes) {
    ProfileSize result;
    if (bytes.size() < kProfileHeadSize) {
        result.fault = ProfileFault::short_head;
        return result;
    }
    // The count is taken from the input as it stands; with 0 the loop is skipped and the size is
    // the bare head, 136.
    const std::uint16_t count = load_le16(bytes.data() + kEntryCountOffset);
    std::size_t offset = kProfileHeadSize;
    for (std::uint16_t i = 0; i < count; ++i) {
        // Every test below keeps offset at or below 1024, so a hostile count
        // ends the walk after at most (1024 - 136) / 24 entries.
        if (offset >= kProfileMaxSize) {
            result.fault = ProfileFault::too_large;
            return result;
        }
        if (offset >= bytes.size()) {
            result.fault = ProfileFault::entry_past_end;
            return result;
        }
        const std::size_t length = bytes[offset];
        // A length of 0 would keep the walk on the same entry. The minimum of 24 also means that
        // an entry which fits has its whole fixed part inside the span, as entry_head_at needs.
        if (length < kLinkEntryHeadSize) {
            result.fault = ProfileFault::entry_too_short;
            return result;
        }
        if (length > kLinkEntryMaxSize) {
            result.fault = ProfileFault::entry_too_long;
            return result;
        }
        // Tested before the span's own end, so an entry of 30 bytes at offset 1000 is reported as
        // too_large even when only 1024 bytes were given.
        if (offset + length > kProfileMaxSize) {
            result.fault = ProfileFault::too_large;
            return result;
        }
        if (offset + length > bytes.size()) {
            result.fault = ProfileFault::entry_past_end;
            return result;
        }
        offset += length;
        result.entries = static_cast<std::uint16_t>(i + 1);
    }
    result.size = static_cast<std::uint32_t>(offset);
    return result;
}

std::uint32_t GetProfileSize(std::span<const std::uint8_t> bytes) {
    const ProfileSize measured = measure_profile(bytes);
    return measured.fault == ProfileFault::none ? measured.size : 0;
}

// Hands over all 1024 bytes of storage, so the result depends on the entry count and length bytes,
// not on how much of the storage was filled.
std::uint32_t GetProfileSize(const ChannelProfile& profile) {
    return GetProfileSize(profile_bytes(profile));
}

ProfileCheck validate_profile(std::span<const std::uint8_t> bytes) {
    ProfileCheck check;
    const ProfileSize measured = measure_profile(bytes);
    if (measured.fault != ProfileFault::none) {
        check.rule = ProfileRule::size_fault;
        check.fault = measured.fault;
        // The number of entries walked is also the index of the entry that stopped the walk; it is
        // 0 for a short head.
        check.entry = measured.entries;
        return check;
    }
    if (std::memchr(bytes.data(), 0, sizeof ChannelProfileHead::adapter_name) == nullptr) {
        check.rule = ProfileRule::adapter_name_unterminated;
        return check;
    }
    const std::uint32_t selector = load_le32(bytes.data() + kLineSelectorOffset);
    if (selector != static_cast<std::uint32_t>(Line::first) &&
        selector != static_cast<std::uint32_t>(Line::second)) {
        check.rule = ProfileRule::bad_line_selector;
        return check;
    }

    unsigned answer_links = 0;
    unsigned dial_links = 0;
    std::size_t offset = kProfileHeadSize;
    for (std::uint16_t i = 0; i < measured.entries; ++i) {
        const LinkEntryHead head = entry_head_at(bytes, offset);
        check.entry = i;
        if (!is_link_kind(head.kind)) {
            check.rule = ProfileRule::bad_link_kind;
            return check;
        }
        std::size_t string_bytes = 0;
        for (std::uint8_t n : head.string_lengths) {
            if (n > kLinkStringMaxSize) {
                check.rule = ProfileRule::string_too_long;
                return check;
            }
            string_bytes += n;
        }
        // Lengths 8, 0, 6 and 0 require a length byte of 38. This equality keeps the string walk
        // below inside the entry.
        if (kLinkEntryHeadSize + string_bytes != head.length) {
            check.rule = ProfileRule::string_sizes_mismatch;
            return check;
        }
        std::size_t at = offset + kLinkEntryHeadSize;
        for (std::uint8_t n : head.string_lengths) {
            // Only the last byte is tested: an earlier zero passes, and so does a present string
            // of length 1 that is just its zero.
            if (n != 0 && bytes[at + n - 1] != 0) {
                check.rule = ProfileRule::string_unterminated;
                return check;
            }
            at += n;
        }
        if ((head.number_filter != 0 && head.string_lengths[0] == 0) ||
            (head.subaddress_filter != 0 && head.string_lengths[1] == 0)) {
            check.rule = ProfileRule::filter_without_string;
            return check;
        }
        const auto kind = static_cast<LinkKind>(head.kind);
        // An entry of kind both counts on each side: one answer entry and one of kind both give 2
        // answer links and 1 dial link.
        answer_links += kind != LinkKind::dial ? 1 : 0;
        dial_links += kind != LinkKind::answer ? 1 : 0;

        const std::string_view name = field_text(head.controller_name);
        std::size_t other_offset = kProfileHeadSize;
        // Compares with earlier entries only, which have already passed the checks above. At most
        // 37 entries fit, so this stays below 700 comparisons.
        for (std::uint16_t j = 0; j < i; ++j) {
            const LinkEntryHead other = entry_head_at(bytes, other_offset);
            if (other.link_index == head.link_index && field_text(other.controller_name) == name) {
                check.rule = ProfileRule::duplicate_link;
                return check;
            }
            other_offset += other.length;
        }
        offset += head.length;
    }
    // The link counts concern the whole profile, so the index left by the loop is cleared before
    // they are compared.
    check.entry = 0;
    if (answer_links != bytes[offsetof(ChannelProfileHead, answer_link_count)] ||
        dial_links != bytes[offsetof(ChannelProfileHead, dial_link_count)]) {
        check.rule = ProfileRule::link_counts_mismatch;
    }
    return check;
}

std::vector<LinkEntryView> link_entries(std::span<const std::uint8_t> bytes) {
    std::vector<LinkEntryView> views;
    // An empty result can mean a rejected profile or one without entries; a caller that must tell
    // them apart has to call validate_profile itself.
    if (validate_profile(bytes).rule != ProfileRule::ok) {
        return views;
    }
    const std::uint16_t count = load_le16(bytes.data() + kEntryCountOffset);
    std::size_t offset = kProfileHeadSize;
    for (std::uint16_t i = 0; i < count; ++i) {
        const LinkEntryHead head = entry_head_at(bytes, offset);
        const auto* entry = reinterpret_cast<const char*>(bytes.data() + offset);
        LinkEntryView view{};
        view.kind = static_cast<LinkKind>(head.kind);
        view.number_filter = head.number_filter;
        view.subaddress_filter = head.subaddress_filter;
        // Taken from the caller's bytes rather than from head, a local copy that ends with each
        // pass and would leave the view dangling.
        view.controller_name =
            field_text(entry + offsetof(LinkEntryHead, controller_name), kLinkControllerNameSize);
        view.link_index = head.link_index;
        std::size_t at = kLinkEntryHeadSize;
        for (std::size_t s = 0; s < kLinkStringCount; ++s) {
            const std::uint8_t n = head.string_lengths[s];
            // Absent strings take up no bytes: with lengths 8, 0, 6 and 0, the first string starts
            // at 24 and the third at 32.
            view.strings[s] = n == 0 ? std::string_view{} : field_text(entry + at, n);
            at += n;
        }
        views.push_back(view);
        offset += head.length;
    }
    return views;
}

ChannelProfile make_default_profile(std::string_view adapter_name, Line line) {
    ChannelProfile profile;
    // Clears the entry area too and leaves the entry count 0, so the new profile measures 136
    // bytes.
    std::memset(&profile, 0, sizeof profile);
    set_field_text(profile.head.adapter_name, adapter_name);
    profile.head.line_selector = static_cast<std::uint32_t>(line);
    profile.head.add_threshold = kDefaultThreshold;
    profile.head.drop_threshold = kDefaultThreshold;
    profile.head.add_period = kDefaultPeriod;
    profile.head.drop_period = kDefaultPeriod;
    return profile;
}

} // namespace orva::profile
