/*
 * Edits the links kept in a channel profile and turns them into rows, picker choices and checked
 * dialog values. Each edit unpacks the variable-length entries into a vector, changes that copy
 * and hands it to Finish, which packs it back and normalizes it against the store's adapters; an
 * edit refused on the way leaves the profile as it was. A link used for both answering and
 * dialling is one entry with the kind `both`, so adding may merge and removing may only narrow the
 * kind. The edits touch just the profile they are given; ApplyProfileDialog is the step that puts
 * it into the adapter record and writes it through the store.
 */
#include "links.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orva/layout.h"
#include "orva/registry_names.h"

namespace orva::config {

namespace {

using profile::ChannelProfile;
using profile::kLinkEntryHeadSize;
using profile::kLinkEntryMaxSize;
using profile::kLinkStringCount;
using profile::kProfileHeadSize;
using profile::kProfileMaxSize;
using profile::LinkKind;

// Kept as raw bytes because an entry's kind byte is compared as it was read and may hold none of
// the three values.
constexpr std::uint8_t ANSWER_KIND = static_cast<std::uint8_t>(LinkKind::answer);
constexpr std::uint8_t DIAL_KIND = static_cast<std::uint8_t>(LinkKind::dial);
constexpr std::uint8_t BOTH_KIND = static_cast<std::uint8_t>(LinkKind::both);
/* Instance numbers from here on and link indexes above 1 are no link. */
constexpr std::uint32_t INSTANCE_LIMIT = 100;

std::uint8_t OwnKind(ListSide side) {
    return side == ListSide::answer ? ANSWER_KIND : DIAL_KIND;
}

std::uint8_t OtherKind(ListSide side) {
    return side == ListSide::answer ? DIAL_KIND : ANSWER_KIND;
}

bool OnSide(std::uint8_t kind, ListSide side) {
    return kind == BOTH_KIND || kind == OwnKind(side);
}

std::string_view ControllerName(const LinkEntry& entry) {
    return field_text(entry.head.controller_name, sizeof entry.head.controller_name);
}

// Controller name and link index alone identify a link; kind, filters and texts may differ between
// two entries that count as the same.
bool SameLink(const LinkEntry& a, const LinkEntry& b) {
    return ControllerName(a) == ControllerName(b) && a.head.link_index == b.head.link_index;
}

/* The entries of a profile as far as their length bytes walk within the
   entry count and 1024 bytes. */
std::vector<LinkEntry> Entries(const ChannelProfile& profile) {
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&profile);
    std::vector<LinkEntry> out;
    std::size_t at = kProfileHeadSize;
    for (std::uint16_t i = 0; i < profile.head.entry_count; ++i) {
        if (at >= kProfileMaxSize) {
            break;
        }
        const std::size_t length = bytes[at];
        // A length below the head size could not hold an entry and, at 0, would not move the walk
        // on; one above the maximum would overrun the copy below. The walk stops here instead of
        // skipping, since the next entry's place is known only from this length.
        if (length < kLinkEntryHeadSize || length > kLinkEntryMaxSize ||
            at + length > kProfileMaxSize) {
            break;
        }
        // Starts zeroed, so the bytes behind a short entry's own length are defined.
        LinkEntry entry{};
        std::memcpy(&entry, bytes + at, length);
        out.push_back(entry);
        at += length;
    }
    return out;
}

// The size includes the profile's header, so it compares directly with kProfileMaxSize.
std::size_t EntriesSize(const std::vector<LinkEntry>& entries) {
    std::size_t size = kProfileHeadSize;
    for (const LinkEntry& e : entries) {
        size += e.head.length;
    }
    return size;
}

/* Writes the entries behind the header; false (and nothing written) when
   they do not fit. */
bool PutEntries(ChannelProfile& profile, const std::vector<LinkEntry>& entries) {
    if (EntriesSize(entries) > kProfileMaxSize) {
        return false;
    }
    // Clears the whole area first, so that nothing of a longer earlier list stays behind the new
    // last entry.
    std::memset(profile.entries, 0, sizeof profile.entries);
    std::size_t at = 0;
    for (const LinkEntry& e : entries) {
        std::memcpy(profile.entries + at, &e, e.head.length);
        at += e.head.length;
    }
    profile.head.entry_count = static_cast<std::uint16_t>(entries.size());
    return true;
}

/* The list's entry of that link on the side; entries.size() when none. */
std::size_t FindOnSide(const std::vector<LinkEntry>& entries, ListSide side,
                       const LinkEntry& entry) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (OnSide(entries[i].head.kind, side) && SameLink(entries[i], entry)) {
            return i;
        }
    }
    return entries.size();
}

// Shared end of the edits. `done` tells which edit was made, not that the entry survived:
// normalizing may still drop or reorder entries, so row numbers taken before the call no longer
// hold.
LinkEdit Finish(const Store& store, ChannelProfile& list, const std::vector<LinkEntry>& entries,
                LinkEdit done) {
    if (!PutEntries(list, entries)) {
        return LinkEdit::too_large;
    }
    NormalizeProfile(store, list);
    return done;
}

} // namespace

// Packs the non-empty texts one behind the other, each with its NUL, and sets the string lengths
// and the entry's total length to match. An empty text takes no bytes and has length 0. For
// example "123", "", "45", "" gives the lengths 4, 0, 3, 0 and a total of the head size plus 7.
// Kind, link index, name and filters stay untouched.
void BuildLinkEntry(LinkEntry& entry, std::string_view number, std::string_view subaddress,
                    std::string_view callNumber, std::string_view callSubaddress) {
    /* The texts may lie in the entry itself. */
    const std::string texts[kLinkStringCount] = {
        std::string(number.substr(0, LINK_TEXT_CHARS)),
        std::string(subaddress.substr(0, LINK_TEXT_CHARS)),
        std::string(callNumber.substr(0, LINK_TEXT_CHARS)),
        std::string(callSubaddress.substr(0, LINK_TEXT_CHARS))};
    // Has to come after the copies above are made. It also supplies the terminators, as the loop
    // copies only the characters and steps one byte further.
    std::memset(entry.strings, 0, sizeof entry.strings);
    std::size_t at = 0;
    for (std::size_t i = 0; i < kLinkStringCount; ++i) {
        const std::string& t = texts[i];
        if (t.empty()) {
            entry.head.string_lengths[i] = 0;
            continue;
        }
        std::memcpy(entry.strings + at, t.data(), t.size());
        at += t.size() + 1;
        entry.head.string_lengths[i] = static_cast<std::uint8_t>(t.size() + 1);
    }
    entry.head.length = static_cast<std::uint8_t>(kLinkEntryHeadSize + at);
}

// Accepts exactly the layout BuildLinkEntry makes room for: the strings must lie back to back and
// fill the entry to its length. `out` may be null for a mere check and is written only on success.
bool ParseLinkEntry(const LinkEntry& entry, LinkTexts* out) {
    const std::size_t length = entry.head.length;
    if (length < kLinkEntryHeadSize || length > kLinkEntryMaxSize) {
        return false;
    }
    const std::size_t room = length - kLinkEntryHeadSize;
    std::size_t at = 0;
    LinkTexts texts;
    for (std::size_t i = 0; i < kLinkStringCount; ++i) {
        const std::size_t size = entry.head.string_lengths[i];
        if (size == 0) {
            continue;
        }
        // The stored size counts the NUL, so the last byte must be 0 and no earlier one may be.
        // The range test stands first because the two tests after it read the string's bytes.
        if (size > profile::kLinkStringMaxSize || at + size > room ||
            entry.strings[at + size - 1] != 0 ||
            std::memchr(entry.strings + at, 0, size - 1) != nullptr) {
            return false;
        }
        texts.text[i].assign(entry.strings + at, size - 1);
        at += size;
    }
    // Bytes left over behind the last string make the entry invalid: with room for 7 bytes, string
    // lengths of 4 and 2 are refused.
    if (at != room) {
        return false;
    }
    if (out != nullptr) {
        *out = texts;
    }
    return true;
}

// When the other side already has the link, that entry becomes `both` and keeps its own texts and
// filters; those of the new entry are not taken over. An entry already on this side is not looked
// for here: AvailableLinks is what leaves such links out of the choice.
LinkEdit AddLinkEntry(const Store& store, ChannelProfile& list, ListSide side,
                      const LinkEntry& entry) {
    if (!ParseLinkEntry(entry, nullptr)) {
        return LinkEdit::bad_entry;
    }
    std::vector<LinkEntry> entries = Entries(list);
    for (LinkEntry& e : entries) {
        if (e.head.kind == OtherKind(side) && SameLink(e, entry)) {
            e.head.kind = BOTH_KIND;
            return Finish(store, list, entries, LinkEdit::merged);
        }
    }
    entries.push_back(entry);
    return Finish(store, list, entries, LinkEdit::added);
}

// Takes the link off one side only. An entry of kind `both` stays for the other side, without the
// data that only the removed side used; an entry of one side, or one whose strings do not parse,
// goes entirely.
LinkEdit RemoveLinkEntry(const Store& store, ChannelProfile& list, ListSide side,
                         const LinkEntry& entry) {
    std::vector<LinkEntry> entries = Entries(list);
    const std::size_t at = FindOnSide(entries, side, entry);
    if (at == entries.size()) {
        return LinkEdit::not_found;
    }
    LinkEntry& e = entries[at];
    LinkTexts texts;
    if (e.head.kind != BOTH_KIND || !ParseLinkEntry(e, &texts)) {
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (side == ListSide::dial) {
        e.head.kind = ANSWER_KIND;
        // The call texts belong to the dial side. Rebuilding without them also shortens the entry,
        // which a change of kind alone would not do.
        BuildLinkEntry(e, texts.number(), texts.subaddress(), {}, {});
    } else {
        e.head.kind = DIAL_KIND;
        e.head.number_filter = 0;
        e.head.subaddress_filter = 0;
        BuildLinkEntry(e, texts.number(), texts.subaddress(), texts.callNumber(),
                       texts.callSubaddress());
    }
    return Finish(store, list, entries, LinkEdit::removed);
}

// Puts the edited texts into the entry of the same link and keeps that entry's kind. Number and
// subaddress are shared by both sides, so changing them on one side changes a `both` entry's row
// on the other as well. A dial edit leaves the filters alone; an answer edit takes them from
// `edited`.
LinkEdit ReplaceLinkEntry(const Store& store, ChannelProfile& list, ListSide side,
                          const LinkEntry& edited) {
    std::vector<LinkEntry> entries = Entries(list);
    const std::size_t at = FindOnSide(entries, side, edited);
    LinkTexts now;
    LinkTexts old;
    if (!ParseLinkEntry(edited, &now)) {
        return LinkEdit::bad_entry;
    }
    if (at == entries.size()) {
        return LinkEdit::not_found;
    }
    LinkEntry& e = entries[at];
    const bool oldParses = ParseLinkEntry(e, &old);
    if (side == ListSide::dial) {
        BuildLinkEntry(e, now.number(), now.subaddress(), now.callNumber(), now.callSubaddress());
    } else {
        e.head.number_filter = edited.head.number_filter;
        e.head.subaddress_filter = edited.head.subaddress_filter;
        // An answer edit must not lose the call texts the dial side of a `both` entry needs; they
        // come from `old`, parsed before the entry is rebuilt.
        const bool keepCalls = e.head.kind == BOTH_KIND && oldParses;
        BuildLinkEntry(e, now.number(), now.subaddress(), keepCalls ? old.callNumber() : "",
                       keepCalls ? old.callSubaddress() : "");
    }
    return Finish(store, list, entries, LinkEdit::replaced);
}

// Rebuilds the profile from the entries that are still usable: known kind, an adapter in the store
// with an instance below the limit, link index 0 or 1, and strings that parse. The survivors are
// sorted by adapter and link, and both link counts are made anew, so callers need not keep them up
// to date.
void NormalizeProfile(const Store& store, ChannelProfile& profile) {
    struct Candidate {
        LinkEntry entry;
        const AdapterRecord* adapter;
    };
    std::vector<Candidate> candidates;
    for (const LinkEntry& e : Entries(profile)) {
        const std::uint8_t kind = e.head.kind;
        if (kind != ANSWER_KIND && kind != DIAL_KIND && kind != BOTH_KIND) {
            continue;
        }
        const AdapterRecord* adapter = store.FindAdapter(ControllerName(e));
        if (adapter == nullptr || adapter->instance >= INSTANCE_LIMIT || e.head.link_index > 1 ||
            !ParseLinkEntry(e, nullptr)) {
            continue;
        }
        candidates.push_back({e, adapter});
    }
    /* Taking the smallest instance, then link index, the first in profile
       order on a tie, again and again is a stable sort. */
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         if (a.adapter->instance != b.adapter->instance) {
                             return a.adapter->instance < b.adapter->instance;
                         }
                         return a.entry.head.link_index < b.entry.head.link_index;
                     });
    std::vector<LinkEntry> kept;
    std::uint8_t answers = 0;
    std::uint8_t dials = 0;
    for (Candidate& c : candidates) {
        if (c.adapter->line == 0) {
            continue;
        }
        LinkEntry& e = c.entry;
        // An entry of kind `both` passes this test and the one for dialling, and so counts twice:
        // one answer, one dial and one `both` entry give 2 answer links, 2 dial links and 3
        // entries.
        if (e.head.kind != DIAL_KIND) {
            ++answers;
            // A filter without a text to compare with is switched off.
            if (e.head.string_lengths[0] == 0) {
                e.head.number_filter = 0;
            }
            if (e.head.string_lengths[1] == 0) {
                e.head.subaddress_filter = 0;
            }
        }
        if (e.head.kind != ANSWER_KIND) {
            ++dials;
        }
        kept.push_back(e);
    }
    // Only the header fields in front of the entry count are carried over; the counts are set
    // below and the rest starts at zero.
    ChannelProfile scratch{};
    std::memcpy(&scratch, &profile, offsetof(profile::ChannelProfileHead, entry_count));
    scratch.head.answer_link_count = answers;
    scratch.head.dial_link_count = dials;
    /* The kept entries were walked within 1024 bytes, so they fit. */
    PutEntries(scratch, kept);
    profile = scratch;
}

namespace {

/* An entry is a row of its side's list when its strings parse; `texts`,
   when given, gets them. */
bool IsRow(const LinkEntry& e, ListSide side, LinkTexts* texts) {
    return OnSide(e.head.kind, side) && ParseLinkEntry(e, texts);
}

} // namespace

// Makes one row per entry of the side, in profile order, each with a copy of its entry. The
// columns differ by side: the answer list shows the filters, the dial list the call texts first.
std::vector<LinkRow> LinkRows(const ChannelProfile& list, ListSide side) {
    std::vector<LinkRow> rows;
    for (const LinkEntry& e : Entries(list)) {
        LinkTexts t;
        if (!IsRow(e, side, &t)) {
            continue;
        }
        LinkRow row{e, {}};
        char link[32];
        // The name is printed with its size because a view need not end in a NUL. Link index 0 is
        // shown as "-1" and index 1 as "-2".
        std::snprintf(link, sizeof link, "%.*s-%d", static_cast<int>(ControllerName(e).size()),
                      ControllerName(e).data(), e.head.link_index + 1);
        row.columns[0] = link;
        if (side == ListSide::answer) {
            row.columns[1] = t.number();
            row.columns[2] = e.head.number_filter && !t.number().empty() ? "On" : "Off";
            row.columns[3] = t.subaddress();
            row.columns[4] = e.head.subaddress_filter ? "On" : "Off";
        } else {
            static const char kSame[] = "same as 1st link";
            row.columns[1] = t.callNumber().empty() ? kSame : t.callNumber();
            row.columns[2] = t.callSubaddress().empty() ? kSame : t.callSubaddress();
            row.columns[3] = t.number();
            row.columns[4] = t.subaddress();
        }
        rows.push_back(row);
    }
    return rows;
}

// Uses the same row test as LinkRows, so the result is an index into its vector; -1 when the link
// has no row. After an edit the row has to be looked up again, as normalizing sorts the entries.
int FindLinkRow(const ChannelProfile& list, ListSide side, const LinkEntry& entry) {
    /* Counting the rows finds the row without making the rows' texts. */
    int row = 0;
    for (const LinkEntry& e : Entries(list)) {
        if (!IsRow(e, side, nullptr)) {
            continue;
        }
        if (SameLink(e, entry)) {
            return row;
        }
        ++row;
    }
    return -1;
}

// Offers both links of each running adapter, less those this side already uses and the first link
// of the current adapter's own line. The result is ordered by line, then link.
std::vector<PickerLink> AvailableLinks(const Store& store, const AdapterRecord& current,
                                       const ChannelProfile& list, ListSide side) {
    const AdapterRecord* lines[PICKER_LINES] = {};
    bool free[PICKER_LINES][2] = {};
    for (const AdapterRecord* r = store.head(); r != nullptr; r = r->next) {
        if (r->running && r->line >= 1 && r->line <= PICKER_LINES) {
            lines[r->line - 1] = r;
            free[r->line - 1][0] = free[r->line - 1][1] = true;
        }
    }
    for (const LinkEntry& e : Entries(list)) {
        // An entry of the other side alone does not block its link, since AddLinkEntry can merge
        // the two. The index test also keeps the access to `free` within its two columns.
        if (e.head.kind == OtherKind(side) || e.head.link_index > 1) {
            continue;
        }
        for (std::uint32_t l = 0; l < PICKER_LINES; ++l) {
            if (lines[l] != nullptr && field_text(lines[l]->name) == ControllerName(e)) {
                free[l][e.head.link_index] = false;
            }
        }
    }
    if (current.line >= 1 && current.line <= PICKER_LINES) {
        free[current.line - 1][0] = false;
    }
    std::vector<PickerLink> out;
    for (std::uint32_t l = 0; l < PICKER_LINES; ++l) {
        for (std::uint8_t link = 0; link < 2; ++link) {
            if (lines[l] == nullptr || !free[l][link]) {
                continue;
            }
            char text[32];
            std::snprintf(text, sizeof text, "%s-%d", lines[l]->name, link + 1);
            out.push_back(
                {l + 1, link, text, static_cast<std::uint32_t>(link) << 16 | l, lines[l]});
        }
    }
    return out;
}

// Makes an entry with a head and no strings. Its length is just the head size, which
// ParseLinkEntry accepts, so it can be added before any text is entered.
LinkEntry PickedEntry(const PickerLink& link, ListSide side) {
    LinkEntry entry{};
    entry.head.length = kLinkEntryHeadSize;
    entry.head.kind = OwnKind(side);
    const std::string_view name = field_text(link.adapter->name);
    std::memcpy(entry.head.controller_name, name.data(),
                std::min(name.size(), sizeof entry.head.controller_name));
    entry.head.link_index = link.link;
    return entry;
}

std::string PercentText(unsigned value) {
    return std::to_string(value) + "%";
}

namespace {

/* Decimal digits only, at most five of them. */
bool SmallNumber(std::string_view text, unsigned* value) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
        return false;
    }
    // Five digits reach at most 99999, so the sum cannot overflow.
    unsigned n = 0;
    for (char c : text) {
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    *value = n;
    return true;
}

} // namespace

// Reads what PercentText writes, and the bare number too: "50%" and "50" both give 50 for the
// range check, while "50%%" and "50 %" are refused. `value` stays unchanged on failure.
bool ThresholdText(std::string_view text, std::uint8_t* value) {
    if (!text.empty() && text.back() == '%') {
        text.remove_suffix(1);
    }
    unsigned n = 0;
    if (!SmallNumber(text, &n) || n < profile::kThresholdMin || n > profile::kThresholdMax) {
        return false;
    }
    *value = static_cast<std::uint8_t>(n);
    return true;
}

// Takes no unit behind the number. The range is checked before the value is narrowed to 16 bits,
// and `value` stays unchanged on failure.
bool PeriodText(std::string_view text, std::uint16_t* value) {
    unsigned n = 0;
    if (!SmallNumber(text, &n) || n < profile::kPeriodMin || n > profile::kPeriodMax) {
        return false;
    }
    *value = static_cast<std::uint16_t>(n);
    return true;
}

// Compares only the bytes in use; what lies behind the profile's size makes no difference.
bool SameProfile(const ChannelProfile& a, const ChannelProfile& b) {
    const std::uint32_t size = profile::GetProfileSize(a);
    return size == profile::GetProfileSize(b) && std::memcmp(&a, &b, size) == 0;
}

// The lowest bit of `line` picks the profile and its registry name. An unchanged profile causes no
// write. A changed one goes into the record first and stays there even when the write fails.
ProfileSave ApplyProfileDialog(Store& store, AdapterRecord& record, unsigned line,
                               const ChannelProfile& edited) {
    ChannelProfile& stored = record.profiles[line & 1];
    if (SameProfile(edited, stored)) {
        return ProfileSave::unchanged;
    }
    stored = edited;
    const std::uint32_t size = profile::GetProfileSize(stored);
    const char* name =
        (line & 1) == 0 ? registry_names::kProfile1.narrow : registry_names::kProfile2.narrow;
    // Only the used bytes are written, not the whole structure; a size of 0 is reported as failed
    // without a write.
    return size != 0 && store.SetAdapterValue(record, name, REG_BINARY_TYPE, &stored, size)
               ? ProfileSave::stored
               : ProfileSave::failed;
}

} // namespace orva::config
