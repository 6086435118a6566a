// The channel profile dialogs' link operations on any list copy: each
// input names a few adapters (instance, name, running or not), gives the
// 1024 bytes of a profile, and then runs edits of the answer and dial
// lists on it. After every edit the profile must measure within 1024
// bytes, hold only entries of the three kinds whose strings parse, in the
// order of instance and link index, with link counts that agree with the
// kinds and zeros behind its size, and the edited entry's row must be one
// of the side's rows. At the end every row of both lists must be found
// again by its entry, and the picker and the OK of the profile dialog
// must run on the list.
// Input: u8 adapter count (at most 6), per adapter u8 instance, u8 line,
// u8 name length and the name; 1024 profile bytes; then per edit u8 verb
// (low 3 bits: 0 add, 1 remove, 2 replace, 3 normalize, 4 pick and add;
// bit 3 the dial side; bit 4 a raw entry), u8 adapter index, u8 link
// index, then a raw 156-byte entry or four u8-length strings.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "links.h"
#include "rules.h"
#include "store.h"
#include "table_registry.h"

namespace {

using namespace orva::config;
using orva::profile::ChannelProfile;

const std::string kNt =
    "System\\CurrentControlSet\\Control\\Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";

void Require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void CheckProfile(const Store& store, const ChannelProfile& p) {
    const std::uint32_t size = orva::profile::GetProfileSize(p);
    Require(size >= orva::profile::kProfileHeadSize && size <= orva::profile::kProfileMaxSize);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&p);
    std::size_t at = orva::profile::kProfileHeadSize;
    unsigned answers = 0;
    unsigned dials = 0;
    std::uint32_t last = 0;
    for (std::uint16_t i = 0; i < p.head.entry_count; ++i) {
        LinkEntry e{};
        std::memcpy(&e, bytes + at, bytes[at]);
        Require(ParseLinkEntry(e, nullptr));
        Require(e.head.kind == 0x55 || e.head.kind == 0xAA || e.head.kind == 0xA5);
        Require(e.head.link_index <= 1);
        const AdapterRecord* r = store.FindAdapter(
            orva::field_text(e.head.controller_name, sizeof e.head.controller_name));
        Require(r != nullptr && r->line != 0 && r->instance < 100);
        const std::uint32_t order = r->instance * 2 + e.head.link_index;
        Require(order >= last);
        last = order;
        answers += e.head.kind != 0xAA;
        dials += e.head.kind != 0x55;
        at += bytes[at];
    }
    Require(at == size);
    Require(p.head.answer_link_count == answers && p.head.dial_link_count == dials);
    for (std::size_t i = size; i < sizeof p; ++i) {
        Require(bytes[i] == 0);
    }
}

std::string Text(orva::fuzz::Input& in) {
    const auto b = in.bytes(in.u8() % 48);
    return std::string(b.begin(), b.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input in(data, size);
    test::TableRegistry registry;
    const unsigned count = in.u8() % 7;
    std::vector<std::string> names;
    names.reserve(6); /* the lines point into them */
    std::vector<MonitorLine> lines(8, MonitorLine{"", false});
    for (unsigned i = 0; i < count; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "%04u", in.u8());
        names.push_back(Text(in));
        const unsigned line = in.u8() % 9;
        registry.SetText(kNt + "\\" + key + "\\Properties", "NAME", names.back());
        if (line != 0) {
            lines[line - 1] = {names.back().c_str(), true};
        }
    }
    Store store(registry);
    store.LoadAdapters({true, lines, {}});
    AdapterRecord* current = store.head();
    if (current == nullptr) {
        return 0;
    }
    ChannelProfile list{};
    const std::vector<std::uint8_t> raw = in.block(sizeof list);
    std::memcpy(&list, raw.data(), sizeof list);
    NormalizeProfile(store, list);
    CheckProfile(store, list);
    while (!in.empty()) {
        const std::uint8_t verb = in.u8();
        const ListSide side = (verb & 8) ? ListSide::dial : ListSide::answer;
        const std::string& name = names.empty() ? std::string() : names[in.u8() % names.size()];
        LinkEntry entry{};
        if (verb & 16) {
            const std::vector<std::uint8_t> bytes = in.block(sizeof entry);
            std::memcpy(&entry, bytes.data(), sizeof entry);
        } else {
            entry.head.kind = side == ListSide::dial ? 0xAA : 0x55;
            entry.head.number_filter = in.u8() & 1;
            entry.head.subaddress_filter = in.u8() & 1;
            std::memcpy(entry.head.controller_name, name.data(),
                        std::min(name.size(), sizeof entry.head.controller_name));
            entry.head.link_index = in.u8() % 3;
            const std::string t[4] = {Text(in), Text(in), Text(in), Text(in)};
            BuildLinkEntry(entry, t[0], t[1], t[2], t[3]);
        }
        const ChannelProfile before = list;
        LinkEdit edit = LinkEdit::not_found;
        switch (verb & 7) {
        case 0:
            edit = AddLinkEntry(store, list, side, entry);
            break;
        case 1:
            edit = RemoveLinkEntry(store, list, side, entry);
            break;
        case 2:
            edit = ReplaceLinkEntry(store, list, side, entry);
            break;
        case 3:
            NormalizeProfile(store, list);
            break;
        default: {
            const std::vector<PickerLink> free = AvailableLinks(store, *current, list, side);
            if (!free.empty()) {
                const LinkEntry picked =
                    PickedEntry(free[entry.head.link_index % free.size()], side);
                edit = AddLinkEntry(store, list, side, picked);
                Require(edit == LinkEdit::added || edit == LinkEdit::merged ||
                        edit == LinkEdit::too_large);
            }
            break;
        }
        }
        if (edit == LinkEdit::too_large || edit == LinkEdit::bad_entry ||
            edit == LinkEdit::not_found) {
            Require(std::memcmp(&before, &list, sizeof list) == 0);
        }
        CheckProfile(store, list);
        // The dialog selects the edited entry's row where it now is: one of
        // the side's rows, which are all its entries once they parse.
        const int selected = FindLinkRow(list, side, entry);
        Require(selected < (side == ListSide::answer ? list.head.answer_link_count
                                                     : list.head.dial_link_count));
    }
    // Every row the dialogs show is found again by its entry. Each lookup
    // builds the rows anew, so the rows are checked once, on the list the
    // edits left.
    for (const ListSide side : {ListSide::answer, ListSide::dial}) {
        for (const LinkRow& row : LinkRows(list, side)) {
            Require(FindLinkRow(list, side, row.entry) >= 0);
        }
    }
    ApplyProfileDialog(store, *current, 0, list);
    std::uint8_t request[orva::kSetNdisMaxSize];
    Require(ProfileRequest(*current, 0, request) == 20 + orva::profile::GetProfileSize(list));
    return 0;
}
