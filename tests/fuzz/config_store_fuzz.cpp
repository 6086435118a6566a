// The configuration applet's settings store on any registry values: each
// input sets values of two adapter instances (and of the Net and Ports
// classes the store searches) to bytes of any length and type, names a few
// dial-up devices, and loads the store on both systems; every text field of
// every record must then end inside its field, the resources and the
// subscriber slots must be within their counts, and the writer and the
// dialog rules must run on what was loaded.
// Input: u8 flags (bit 0 Windows 2000), u8 value count, then per value: u8
// key (0-1 instances, 2 Net, 3 Ports), u8 name index, u8 type, u16 length,
// bytes; then u8 device count and per device u8 length and a name; the
// rest is a new adapter name for the rename rules.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "rules.h"
#include "store.h"
#include "table_registry.h"

namespace {

using namespace orva::config;

const char* const kNames[] = {
    "NAME",        "BOOTNDIS",        "MODEL",      "PROFILE1",    "PROFILE2",
    "INFO",        "ExtraCmd",        "RES",        "ACT",         "PORT1",
    "PORT2",       "SWITCH",          "SPID1",      "SPID2",       "MSNLIST",
    "PTP",         "TEI(CIRCUIT)",    "X25(DCH)",   "TEI(PACKET)", "CODEC",
    "STANDBYTIME", "CALLTYPE(VOICE)", "ENABLEMSN1", "MSNS1",       "ENABLESAD1",
    "SADS1",       "ENABLEMSN2",      "MSNS2",      "ENABLESAD2",  "SADS2",
    "DriverDesc",
};

void Terminated(const char* field, std::size_t size) {
    if (std::memchr(field, 0, size) == nullptr) {
        __builtin_trap();
    }
}
template <std::size_t N> void Terminated(const char (&field)[N]) {
    Terminated(field, N);
}

void Check(const AdapterRecord& r) {
    Terminated(r.name);
    Terminated(r.bootName);
    Terminated(r.model);
    Terminated(r.extraCommand);
    Terminated(r.instanceKey);
    for (int i = 0; i < 2; ++i) {
        Terminated(r.portLabels[i]);
        Terminated(r.channelLabels[i]);
        Terminated(r.profiles[i].head.adapter_name);
    }
    for (const auto& slot : r.subscribers) {
        Terminated(slot);
    }
    Terminated(r.block.switch_name);
    Terminated(r.block.spid1);
    Terminated(r.block.spid2);
    Terminated(r.block.msn1);
    Terminated(r.block.msn2);
    Terminated(r.block.sad1);
    Terminated(r.block.sad2);
    if (r.block.spid1[20] != 0 || r.block.spid2[20] != 0 || r.resourceCount > RESOURCE_ITEMS ||
        SubscriberCount(r) > 8 || orva::profile::GetProfileSize(r.profiles[0]) == 0 ||
        orva::profile::GetProfileSize(r.profiles[1]) == 0) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input in(data, size);
    const std::uint8_t flags = in.u8();
    const bool nt = (flags & 1) != 0;
    const std::string root =
        nt ? "System\\CurrentControlSet\\Control\\Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}"
           : "system\\CurrentControlSet\\Services\\Class\\ISDNOrva";
    const std::string keys[] = {
        root + "\\0000\\Properties",
        root + "\\0001\\Properties",
        nt ? "system\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}"
             "\\0000"
           : "system\\CurrentControlSet\\Services\\Class\\Net\\0000",
        "system\\CurrentControlSet\\Services\\Class\\Ports\\0000",
    };
    orva::config::test::TableRegistry registry;
    const std::uint8_t count = in.u8();
    for (std::uint8_t i = 0; i < count && !in.empty(); ++i) {
        const std::string& key = keys[in.u8() & 3];
        const char* name = kNames[in.u8() % std::size(kNames)];
        const std::uint8_t type = in.u8();
        const auto bytes = in.bytes(in.u16() & 0x7FF);
        registry.SetValue(key, name, type, {bytes.begin(), bytes.end()});
    }
    std::vector<std::string> names;
    const std::uint8_t devices = in.u8() & 7;
    for (std::uint8_t i = 0; i < devices; ++i) {
        const auto bytes = in.bytes(in.u8());
        names.emplace_back(bytes.begin(), bytes.end());
        names.back().resize(std::strlen(names.back().c_str()));
    }
    std::vector<DialUpDevice> list;
    for (const std::string& n : names) {
        list.push_back({"isdn", n.c_str()});
    }
    const auto rest = in.rest();
    const std::string newName(rest.begin(), rest.end());

    Store store(registry);
    char lineName[16] = {};
    std::memcpy(lineName, newName.data(), std::min<std::size_t>(newName.size(), 15));
    const MonitorLine lines[] = {{lineName, true}};
    store.LoadAdapters({nt, lines, list});
    for (AdapterRecord* r = store.head(); r != nullptr; r = r->next) {
        Check(*r);
        (void)CheckRename(store, *r, newName);
        LineDialogState s = OpenLineDialog(*r);
        s.selectedRow = (s.openingRow + 19) % SWITCH_ROWS;
        ApplyLineDialog(store, *r, s);
        AddSubscriber(store, *r, newName);
        RemoveSubscriber(store, *r, 0);
        bool changed = false;
        ApplyExtraCommand(store, *r, newName, &changed);
        std::uint8_t request[orva::kSetNdisMaxSize];
        ProfileRequest(*r, 0, request);
        (void)LineSettingsRequest(*r);
        Check(*r);
    }
    if (registry.openKeys() != 0) {
        __builtin_trap();
    }
    return 0;
}
