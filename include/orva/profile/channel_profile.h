// The channel profile of one WAN line of an adapter: a 136-byte head followed
// by length-prefixed link entries, never more than 1024 bytes in all. It is
// stored in the registry values "PROFILE1" and "PROFILE2", sent to the driver
// with MANUFACTURER_SET_NDIS, handed to the WAN miniport and passed back when
// the miniport registers and when it turns multilink on.
//
// A stored profile is outside input: the registry value may have been written
// by anyone, so every reader measures it with measure_profile() (or checks it
// with validate_profile()) before it follows an entry count or a length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orva/layout.h"

namespace orva::profile {

inline constexpr std::size_t kProfileHeadSize = 136;
inline constexpr std::size_t kProfileMaxSize = 1024;
// The part of a profile that the driver keeps per WAN miniport application:
// adapter name, line selector, the two filters, own number and subaddress.
inline constexpr std::size_t kKeptProfileSize = 88;
inline constexpr std::size_t kLinkEntryHeadSize = 24;
inline constexpr std::size_t kLinkStringCount = 4;
// Each link string holds at most 32 characters and its zero.
inline constexpr std::size_t kLinkStringMaxSize = 33;
inline constexpr std::size_t kLinkEntryMaxSize =
    kLinkEntryHeadSize + kLinkStringCount * kLinkStringMaxSize;
inline constexpr std::size_t kLinkControllerNameSize = 15;

inline constexpr std::uint8_t kDefaultThreshold = 50; // percent
inline constexpr std::uint16_t kDefaultPeriod = 60;   // seconds
inline constexpr std::uint8_t kThresholdMin = 10;
inline constexpr std::uint8_t kThresholdMax = 100;
inline constexpr std::uint16_t kPeriodMin = 5;
inline constexpr std::uint16_t kPeriodMax = 1200;

// The line selector: 0 for "PROFILE1", 1 for "PROFILE2".
enum class Line : std::uint32_t { first = 0, second = 1 };

// Answer protocol byte (offset 88); the dial protocol (offset 89) uses the
// first three values only.
enum class LineProtocol : std::uint8_t {
    hdlc = 0,
    x75_transparent = 1,
    v120 = 2,
    auto_detection = 3,
};

enum class LinkKind : std::uint8_t { answer = 0x55, dial = 0xAA, both = 0xA5 };

// The four strings of a link entry, in their stored order.
enum class LinkString : std::uint8_t {
    own_number = 0,
    own_subaddress = 1,
    call_number = 2,
    call_subaddress = 3,
};

struct ChannelProfileHead {
    char adapter_name[16];          // the adapter's "NAME"
    std::uint32_t line_selector;    // Line
    std::uint8_t own_number_filter; // 1 = compare called number with own number
    std::uint8_t own_subaddress_filter;
    char own_number[33];
    char own_subaddress[33];
    std::uint8_t answer_protocol;     // LineProtocol
    std::uint8_t dial_protocol;       // LineProtocol, no automatic detection
    std::uint8_t answer_link_count;   // entries of kind answer or both
    std::uint8_t dial_link_count;     // entries of kind dial or both
    std::uint8_t automatic_bandwidth; // 1 = bandwidth on demand for dialled bundles
    std::uint8_t reserved;
    std::uint8_t add_threshold;  // percent
    std::uint8_t drop_threshold; // percent
    std::uint16_t add_period;    // seconds
    std::uint16_t drop_period;   // seconds
    char line_device_name[32];   // the line's dial-up device, also the bundle name
    std::uint8_t answer_multilink;
    std::uint8_t dial_multilink;
    std::uint16_t entry_count;
};

static_assert(sizeof(ChannelProfileHead) == kProfileHeadSize);
static_assert(offsetof(ChannelProfileHead, adapter_name) == 0);
static_assert(offsetof(ChannelProfileHead, line_selector) == 16);
static_assert(offsetof(ChannelProfileHead, own_number_filter) == 20);
static_assert(offsetof(ChannelProfileHead, own_subaddress_filter) == 21);
static_assert(offsetof(ChannelProfileHead, own_number) == 22);
static_assert(offsetof(ChannelProfileHead, own_subaddress) == 55);
static_assert(offsetof(ChannelProfileHead, answer_protocol) == kKeptProfileSize);
static_assert(offsetof(ChannelProfileHead, dial_protocol) == 89);
static_assert(offsetof(ChannelProfileHead, answer_link_count) == 90);
static_assert(offsetof(ChannelProfileHead, dial_link_count) == 91);
static_assert(offsetof(ChannelProfileHead, automatic_bandwidth) == 92);
static_assert(offsetof(ChannelProfileHead, reserved) == 93);
static_assert(offsetof(ChannelProfileHead, add_threshold) == 94);
static_assert(offsetof(ChannelProfileHead, drop_threshold) == 95);
static_assert(offsetof(ChannelProfileHead, add_period) == 96);
static_assert(offsetof(ChannelProfileHead, drop_period) == 98);
static_assert(offsetof(ChannelProfileHead, line_device_name) == 100);
static_assert(offsetof(ChannelProfileHead, answer_multilink) == 132);
static_assert(offsetof(ChannelProfileHead, dial_multilink) == 133);
static_assert(offsetof(ChannelProfileHead, entry_count) == 134);

// The fixed part of a link entry; the present strings follow it.
struct LinkEntryHead {
    std::uint8_t length;                           // 24 plus the string bytes
    std::uint8_t kind;                             // LinkKind
    std::uint8_t number_filter;                    // for string 1; 0 when it is absent
    std::uint8_t subaddress_filter;                // for string 2; 0 when it is absent
    std::uint8_t string_lengths[kLinkStringCount]; // with the zero; 0 = absent
    char controller_name[kLinkControllerNameSize]; // zero-terminated unless 15 characters long
    std::uint8_t link_index;                       // 0 or 1 on that adapter
};

static_assert(sizeof(LinkEntryHead) == kLinkEntryHeadSize);
static_assert(offsetof(LinkEntryHead, length) == 0);
static_assert(offsetof(LinkEntryHead, kind) == 1);
static_assert(offsetof(LinkEntryHead, number_filter) == 2);
static_assert(offsetof(LinkEntryHead, subaddress_filter) == 3);
static_assert(offsetof(LinkEntryHead, string_lengths) == 4);
static_assert(offsetof(LinkEntryHead, controller_name) == 8);
static_assert(offsetof(LinkEntryHead, link_index) == 23);

// Storage for a whole profile at its largest. Bytes behind GetProfileSize()
// are not part of the profile and are never stored or sent.
struct ChannelProfile {
    ChannelProfileHead head;
    std::uint8_t entries[kProfileMaxSize - kProfileHeadSize];
};

static_assert(sizeof(ChannelProfile) == kProfileMaxSize);
static_assert(offsetof(ChannelProfile, entries) == kProfileHeadSize);

// Why a profile cannot be measured.
enum class ProfileFault : std::uint8_t {
    none,
    short_head,      // fewer than 136 bytes
    entry_past_end,  // an entry runs past the bytes given (a cut profile)
    entry_too_short, // a length byte below 24, the size of an entry's fixed part
    entry_too_long,  // a length byte above 24 + 4 x 33
    too_large,       // the entries walk past 1024 bytes
};

struct ProfileSize {
    ProfileFault fault = ProfileFault::none;
    std::uint32_t size = 0;    // the profile's size; valid when fault is none
    std::uint16_t entries = 0; // entries walked before the walk ended
};

// Walks the entries from offset 136 by their length bytes, as many as the
// entry count says, and never reads past the bytes given or past 1024 bytes.
ProfileSize measure_profile(std::span<const std::uint8_t> bytes);

// The size of a profile: 136 plus the length bytes of its entries; 0 when the
// profile cannot be measured (see measure_profile for the reason).
std::uint32_t GetProfileSize(std::span<const std::uint8_t> bytes);
std::uint32_t GetProfileSize(const ChannelProfile& profile);

// Why a measurable profile breaks the rules of a stored profile.
enum class ProfileRule : std::uint8_t {
    ok,
    size_fault, // measure_profile failed
    adapter_name_unterminated,
    bad_line_selector, // neither 0 nor 1
    bad_link_kind,
    string_too_long,       // a string length above 33
    string_sizes_mismatch, // the string lengths do not add up to length - 24
    string_unterminated,   // a present string does not end in its zero
    filter_without_string, // a filter flag set for an absent string
    link_counts_mismatch,  // answer or dial link count disagrees with the kinds
    duplicate_link,        // a (controller name, link index) pair occurs twice
};

struct ProfileCheck {
    ProfileRule rule = ProfileRule::ok;
    ProfileFault fault = ProfileFault::none; // set when rule is size_fault
    std::uint16_t entry = 0;                 // the entry that broke the rule
};

ProfileCheck validate_profile(std::span<const std::uint8_t> bytes);

// One link entry of a measured profile; views into the profile's bytes.
struct LinkEntryView {
    LinkKind kind;
    std::uint8_t number_filter;
    std::uint8_t subaddress_filter;
    std::string_view controller_name; // at most 15 characters
    std::uint8_t link_index;
    std::string_view strings[kLinkStringCount]; // empty when absent

    std::string_view string(LinkString which) const {
        return strings[static_cast<std::size_t>(which)];
    }
};

// The entries of a profile that passes validate_profile; empty otherwise.
std::vector<LinkEntryView> link_entries(std::span<const std::uint8_t> bytes);

// The profile used when "PROFILE1" or "PROFILE2" is missing: all zero but the
// adapter name (cut to 15 characters), the line selector, the thresholds (50)
// and the periods (60). The line device name is left for the caller to set.
ChannelProfile make_default_profile(std::string_view adapter_name, Line line);

inline std::span<const std::uint8_t> profile_bytes(const ChannelProfile& profile,
                                                   std::size_t size = kProfileMaxSize) {
    return {reinterpret_cast<const std::uint8_t*>(&profile),
            size < kProfileMaxSize ? size : kProfileMaxSize};
}

} // namespace orva::profile
