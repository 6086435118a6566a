/* The channel profile dialogs' rules: the link entries of a profile as the
   answer and dial lists edit them (build, parse, add, remove, replace and
   the normal order), the rows the lists show, the links the picker offers,
   the bandwidth fields' texts and what OK of the profile dialog writes.
   Every edit works on a copy of the profile and ends with NormalizeProfile;
   an edit that would make the profile longer than 1024 bytes is refused and
   leaves the copy as it was. Portable code. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orva/profile/channel_profile.h"
#include "store.h"

namespace orva::config {

/* The list dialog's direction: 0 answering, 1 dialling. */
enum class ListSide : std::uint8_t { answer = 0, dial = 1 };

/* Each string of an entry holds at most 32 characters. */
inline constexpr std::size_t LINK_TEXT_CHARS = profile::kLinkStringMaxSize - 1;
/* The picker's lines. */
inline constexpr std::uint32_t PICKER_LINES = 8;

/* One link entry at its largest: the fixed part and the packed strings. */
struct LinkEntry {
    profile::LinkEntryHead head;
    char strings[profile::kLinkEntryMaxSize - profile::kLinkEntryHeadSize];
};
static_assert(sizeof(LinkEntry) == profile::kLinkEntryMaxSize);

/* The four strings of an entry; an absent one is empty. */
struct LinkTexts {
    std::string text[profile::kLinkStringCount];
    const std::string& number() const { return text[0]; }
    const std::string& subaddress() const { return text[1]; }
    const std::string& callNumber() const { return text[2]; }
    const std::string& callSubaddress() const { return text[3]; }
};

/* Length 24, then each non-empty string (cut to 32 characters) with its
   zero, its length byte set; an empty one gets length byte 0. The kind,
   the filter flags, the controller name and the link index stay. */
void BuildLinkEntry(LinkEntry& entry, std::string_view number, std::string_view subaddress,
                    std::string_view callNumber, std::string_view callSubaddress);
/* The strings found by walking the length bytes from offset 24; false when
   they do not add up to the entry's length or a string lacks its zero. */
bool ParseLinkEntry(const LinkEntry& entry, LinkTexts* out);

enum class LinkEdit : std::uint8_t {
    added,     /* appended */
    merged,    /* the other side's entry of that link now serves both */
    replaced,  /* rebuilt from the edited strings */
    removed,   /* dropped, or split back to the other side */
    not_found, /* no entry of the list's side names that link */
    too_large, /* the profile would pass 1024 bytes: nothing changed */
    bad_entry, /* the entry's strings do not add up: nothing changed */
};

LinkEdit AddLinkEntry(const Store& store, profile::ChannelProfile& list, ListSide side,
                      const LinkEntry& entry);
LinkEdit RemoveLinkEntry(const Store& store, profile::ChannelProfile& list, ListSide side,
                         const LinkEntry& entry);
LinkEdit ReplaceLinkEntry(const Store& store, profile::ChannelProfile& list, ListSide side,
                          const LinkEntry& edited);

/* Keeps the entries of running adapters known to the store, of instance
   numbers below 100 and link index 0 or 1, in the order of instance number
   and link index (the first in profile order wins a tie), recounts both
   link counts and clears an answer link's filter flag whose string is
   absent. Entries of another kind, or whose strings do not parse, go. */
void NormalizeProfile(const Store& store, profile::ChannelProfile& profile);

/* ---- the list dialogs */

struct LinkRow {
    LinkEntry entry;
    std::string columns[5];
};
/* One row per entry of the side, in profile order. */
std::vector<LinkRow> LinkRows(const profile::ChannelProfile& list, ListSide side);
/* The row of the side's entry of that link; -1 when there is none. */
int FindLinkRow(const profile::ChannelProfile& list, ListSide side, const LinkEntry& entry);

/* ---- the link picker */

struct PickerLink {
    std::uint32_t line; /* 1 to 8 */
    std::uint8_t link;  /* 0 or 1 */
    std::string text;   /* "%s-%d": adapter name, link + 1 */
    std::uint32_t data; /* link << 16 | (line - 1) */
    const AdapterRecord* adapter;
};
/* The free links of lines 1 to 8 in ascending order: both links of every
   running adapter, less the links that entries of the list's side (or of
   both) name, less the first link of the current adapter's own line. */
std::vector<PickerLink> AvailableLinks(const Store& store, const AdapterRecord& current,
                                       const profile::ChannelProfile& list, ListSide side);
/* The new entry: no strings, the side's kind, that adapter and link. */
LinkEntry PickedEntry(const PickerLink& link, ListSide side);

/* ---- the bandwidth part of the dial list */

/* "%d%%" */
std::string PercentText(unsigned value);
/* Decimal digits with at most one trailing "%", 10 to 100. */
bool ThresholdText(std::string_view text, std::uint8_t* value);
/* Decimal digits only, 5 to 1200. */
bool PeriodText(std::string_view text, std::uint16_t* value);

/* ---- OK of the profile dialog */

enum class ProfileSave : std::uint8_t { unchanged, stored, failed };
/* When the edited profile differs from the record's profile `line` (size or
   bytes), copies it into the record and writes "PROFILE1" or "PROFILE2"
   with GetProfileSize bytes; the caller then sends the record's profile to
   the driver. */
ProfileSave ApplyProfileDialog(Store& store, AdapterRecord& record, unsigned line,
                               const profile::ChannelProfile& edited);
/* Whether two profiles are the same: equal GetProfileSize and bytes. */
bool SameProfile(const profile::ChannelProfile& a, const profile::ChannelProfile& b);

} // namespace orva::config
