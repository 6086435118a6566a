/* The settings store: loading every adapter instance, and the writer. See
   store.h for the model. */
#include "store.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "orva/layout.h"
#include "rules.h"

namespace orva::config {

namespace names = orva::registry_names;

namespace {

// Paths are opened with base 0, so they start below HKEY_LOCAL_MACHINE. The NT and 98 forms are
// alternatives chosen by windowsNT_, never tried one after the other.
constexpr char kInstancesNt[] =
    "System\\CurrentControlSet\\Control\\Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";
constexpr char kInstances98[] = "system\\CurrentControlSet\\Services\\Class\\ISDNOrva";
constexpr char kNetNt[] =
    "system\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr char kNet98[] = "system\\CurrentControlSet\\Services\\Class\\Net";
constexpr char kPorts98[] = "system\\CurrentControlSet\\Services\\Class\\Ports";
/* Subkey names of the Net and Ports classes are read with 8 bytes. */
constexpr std::size_t kClassSubkeySize = 8;

bool Equal(std::string_view a, std::string_view b) {
    return a == b;
}

// Used for the dial-up device type alone; adapter names go through Equal, where case counts.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: tolower is undefined for a negative char, which a character
               // above 127 can be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

/* A REG_SZ value read with `readSize` bytes into a field of `fieldSize`:
   the field is zeroed first and always ends in a zero. False when the value
   is missing or longer than `readSize`. */
bool ReadText(Registry& registry, RegKey key, const char* name, char* field, std::size_t fieldSize,
              std::size_t readSize) {
    std::memset(field, 0, fieldSize);
    char temp[1024];
    // The clamp keeps Read from writing past temp, whatever limit the caller passes.
    readSize = std::min(readSize, sizeof temp);
    std::uint32_t type = 0;
    std::uint32_t size = static_cast<std::uint32_t>(readSize);
    if (registry.Read(key, name, &type, temp, &size) != ReadStatus::ok) {
        return false;
    }
    // temp is not initialised, so the view is bounded by the bytes Read reported. Text that fits
    // readSize but not the field is cut by CopyField and still counts as read.
    CopyField(field, fieldSize, field_text(temp, std::min<std::size_t>(size, readSize)));
    return true;
}

template <std::size_t N>
bool ReadText(Registry& registry, RegKey key, const char* name, char (&field)[N],
              std::size_t readSize) {
    return ReadText(registry, key, name, field, N, readSize);
}

/* A fixed-size value; a shorter one fills the front, a longer one is
   missing. */
bool ReadBytes(Registry& registry, RegKey key, const char* name, void* out, std::uint32_t size) {
    std::uint8_t temp[1024] = {};
    std::uint32_t type = 0;
    std::uint32_t got = size;
    // The size test comes first because Read may fill as many bytes as `got` allows, which must
    // not exceed temp.
    if (size > sizeof temp || registry.Read(key, name, &type, temp, &got) != ReadStatus::ok) {
        return false;
    }
    // When fewer bytes arrive, the rest of `out` keeps what the caller had there, so callers zero
    // it beforehand. On failure `out` is not touched at all.
    std::memcpy(out, temp, std::min(got, size));
    return true;
}

// A missing value and a stored 0 both come back as 0; a caller that has to tell them apart must
// use ReadBytes.
std::uint8_t ReadByte(Registry& registry, RegKey key, const char* name) {
    std::uint8_t value = 0;
    ReadBytes(registry, key, name, &value, 1);
    return value;
}

// A shorter value fills the low bytes on little-endian Windows: the single byte 05 reads as 5. A
// value longer than 4 bytes reads as 0.
std::uint32_t ReadDword(Registry& registry, RegKey key, const char* name) {
    std::uint32_t value = 0;
    ReadBytes(registry, key, name, &value, 4);
    return value;
}

// Returns an owned string. Callers pass c_str() of the temporary straight into Open or Create,
// where it lives until the call is over; the pointer must not be kept longer.
std::string Join(std::string_view a, std::string_view b) {
    std::string out(a);
    out += '\\';
    out += b;
    return out;
}

} // namespace

/* ---- helpers shared with the rules */

void CopyField(char* field, std::size_t size, std::string_view text) {
    // Without this test size - 1 would wrap around to a huge length.
    if (size == 0) {
        return;
    }
    const std::size_t n = std::min(text.size(), size - 1);
    // The field is cleared before the copy, so `text` must not point into the same field. The
    // clearing also supplies the final zero, since n is at most size - 1.
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), n);
}

bool NamesLineOf(std::string_view device, std::string_view adapter) {
    // An empty name is found at every position, so it would claim each device that has "-Line" in
    // its name.
    if (adapter.empty()) {
        return false;
    }
    // The search resumes one character after each hit, so an early hit cannot hide a later one.
    // With adapter "A" and device "AA-Line01", the hit at 0 is followed by "A-Line01" and fails,
    // and the hit at 1 is followed by "-Line01" and matches.
    for (std::size_t at = device.find(adapter); at != std::string_view::npos;
         at = device.find(adapter, at + 1)) {
        if (device.substr(at + adapter.size()).starts_with("-Line")) {
            return true;
        }
    }
    return false;
}

// Keeps the order of the numbers. `to` never passes `from`, so no unread slot is overwritten. With
// slots 1, 3 and 4 used, slot 3 moves to 2 and slot 4 to 3, and slot 4 ends up empty.
void PackSubscribers(char (&slots)[SUBSCRIBER_SLOTS][SUBSCRIBER_SIZE]) {
    std::size_t to = 1;
    for (std::size_t from = 1; from < SUBSCRIBER_SLOTS; ++from) {
        if (slots[from][0] == 0) {
            continue;
        }
        if (from != to) {
            std::memcpy(slots[to], slots[from], SUBSCRIBER_SIZE);
            std::memset(slots[from], 0, SUBSCRIBER_SIZE);
        }
        ++to;
    }
    std::memset(slots[0], 0, SUBSCRIBER_SIZE);
}

// Counts up to the first empty slot, so the result is right only for packed slots. The bound
// limits it to 8.
std::size_t SubscriberCount(const AdapterRecord& record) {
    std::size_t n = 0;
    while (n + 1 < SUBSCRIBER_SLOTS && record.subscribers[n + 1][0] != 0) {
        ++n;
    }
    return n;
}

std::size_t ParseResources(std::span<const std::uint8_t> bytes,
                           ResourceEntry (&out)[RESOURCE_ITEMS]) {
    std::size_t count = 0;
    // A trailing piece shorter than 8 bytes is ignored, and the count test keeps writes inside
    // `out`.
    for (std::size_t at = 0; at + 8 <= bytes.size() && count < RESOURCE_ITEMS; at += 8) {
        ResourceEntry entry;
        // Copied rather than cast, because the bytes need not be aligned for the struct. On a
        // little-endian machine 01 00 08 00 F8 03 00 00 becomes kind 1, length 8, base 0x3F8.
        std::memcpy(&entry, bytes.data() + at, 8);
        if (entry.kind == RES_END) {
            break;
        }
        // Kind 0 is also RES_IRQ, so the kind alone cannot mark an empty slot; length and base
        // must be zero too.
        if (entry.kind == 0 && entry.length == 0 && entry.base == 0) {
            continue; /* a zeroed slot behind the items */
        }
        if (entry.kind > RES_COM) {
            continue;
        }
        out[count++] = entry;
    }
    return count;
}

// Needs packed slots, as it ends at the first empty one. "12" and "345" give 3 + 4 + 1 = 8 bytes;
// no numbers at all give a single zero byte.
std::size_t BuildMultiSz(const AdapterRecord& record, char* out, std::size_t size) {
    std::size_t at = 0;
    for (std::size_t slot = 1; slot < SUBSCRIBER_SLOTS && record.subscribers[slot][0] != 0;
         ++slot) {
        const std::string_view number = field_text(record.subscribers[slot]);
        // The 2 covers this number's own zero and the one that closes the list. A number that does
        // not fit is left out whole, never cut.
        if (at + number.size() + 2 > size) {
            break;
        }
        std::memcpy(out + at, number.data(), number.size());
        at += number.size();
        out[at++] = 0;
    }
    if (at < size) {
        out[at++] = 0;
    }
    return at;
}

/* ---- the list */

const char* Store::ClassKey() const {
    // Depends on windowsNT_, which LoadAdapters sets before its first use of the key. Every later
    // read or write of an instance builds its path from here.
    return windowsNT_ ? kInstancesNt : kInstances98;
}

// The list takes ownership: FreeAdapters deletes the record, so it must come from `new`. It must
// not be in the list already, because resetting `next` would drop the records behind it.
void Store::AppendAdapter(AdapterRecord* record) {
    record->next = nullptr;
    AdapterRecord** at = &head_;
    while (*at != nullptr) {
        at = &(*at)->next;
    }
    *at = record;
}

// Only unlinks; the caller has to delete the record or append it again. `current` is cleared when
// it points at the record, so it cannot dangle after a delete.
void Store::RemoveAdapter(AdapterRecord* record) {
    for (AdapterRecord** at = &head_; *at != nullptr; at = &(*at)->next) {
        if (*at == record) {
            *at = record->next;
            record->next = nullptr;
            // The loop has to end here: after the last record is unlinked *at is null, and the
            // loop step would follow it.
            break;
        }
    }
    if (current == record) {
        current = nullptr;
    }
}

// Returns the first record in list order whose name matches exactly, case included, or null.
// Stored names hold at most 15 characters, so a longer argument finds nothing.
AdapterRecord* Store::FindAdapter(std::string_view name) const {
    for (AdapterRecord* r = head_; r != nullptr; r = r->next) {
        if (Equal(field_text(r->name), name)) {
            return r;
        }
    }
    return nullptr;
}

void Store::FreeAdapters() {
    while (head_ != nullptr) {
        AdapterRecord* record = head_;
        // Unlinking first moves head_ on before the record is deleted, which is also what ends the
        // loop.
        RemoveAdapter(record);
        delete record;
    }
    current = nullptr;
}

/* ---- loading */

void Store::LoadAdapters(const StoreSetup& setup) {
    // Pointers to records from an earlier load are invalid from here on. windowsNT_ has to be set
    // next, before ClassKey is asked for the path. When the class key cannot be opened, the list
    // stays empty.
    FreeAdapters();
    windowsNT_ = setup.windowsNT;
    KeyRef instances(registry_, registry_.Open(0, ClassKey(), false));
    if (!instances) {
        return;
    }
    for (std::uint32_t index = 0;; ++index) {
        char sub[64];
        if (!registry_.Subkey(instances.get(), index, sub, sizeof sub)) {
            break;
        }
        // A subkey without a "Properties" key that opens gives no record, and the enumeration goes
        // on.
        KeyRef properties(
            registry_, registry_.Open(0, Join(Join(ClassKey(), sub), "Properties").c_str(), false));
        if (!properties) {
            continue;
        }
        /* "NAME" is read whole and cut to the 15 characters the driver
           keeps of a name. */
        char name[NAME_READ_SIZE];
        if (!ReadText(registry_, properties.get(), names::kName.narrow, name, NAME_READ_SIZE) ||
            name[0] == 0) {
            continue;
        }
        // The braces zero the whole record. FillRecord relies on that: values that are missing
        // simply stay 0 or empty.
        auto* record = new AdapterRecord{};
        // The digits are read as decimal, so "0003" gives 3. Paths are built from instanceKey,
        // which keeps the leading zeros.
        record->instance = static_cast<std::uint32_t>(std::strtoul(sub, nullptr, 10));
        // The instance key and the name must be in place before FillRecord, which reopens the key
        // by instanceKey and uses the name for the boot name and default profiles.
        CopyField(record->instanceKey, sub);
        CopyField(record->name, field_text(name));
        FillRecord(*record, properties.get());

        for (std::size_t line = 0; line < setup.lines.size(); ++line) {
            const MonitorLine& l = setup.lines[line];
            if (l.name != nullptr &&
                Equal(field_text(l.name, NAME_SIZE), field_text(record->name))) {
                record->line = l.named ? static_cast<std::uint32_t>(line + 1) : 0;
                record->running = l.named ? 1 : 0;
                break;
            }
        }
        if (!windowsNT_) {
            // Runs after FillRecord, because it builds on the port labels read there.
            FindPorts(*record);
        }
        MatchDialUp(*record, setup);
        if (record->line == 0) {
            record->running = 0;
        }
        AppendAdapter(record);
    }
}

void Store::FillRecord(AdapterRecord& r, RegKey key) {
    Registry& g = registry_;
    // A missing, overlong or empty boot name falls back to the adapter name, so MatchDialUp has a
    // usable name for its second comparison.
    if (!ReadText(g, key, names::kBootNdis.narrow, r.bootName, NAME_SIZE) || r.bootName[0] == 0) {
        std::memcpy(r.bootName, r.name, NAME_SIZE);
    }
    ReadText(g, key, names::kModel.narrow, r.model, MODEL_SIZE);
    const char* profileNames[2] = {names::kProfile1.narrow, names::kProfile2.narrow};
    for (unsigned line = 0; line < 2; ++line) {
        std::uint8_t bytes[profile::kProfileMaxSize] = {};
        std::uint32_t type = 0;
        std::uint32_t size = sizeof bytes;
        /* A stored profile that cannot be measured is as good as missing. */
        if (g.Read(key, profileNames[line], &type, bytes, &size) == ReadStatus::ok &&
            profile::GetProfileSize(std::span<const std::uint8_t>(bytes, size)) != 0) {
            // The whole buffer is copied; since it was zeroed, a shorter stored profile leaves
            // zeros behind its end. The name is then terminated by force, as the stored bytes may
            // lack a zero.
            std::memcpy(&r.profiles[line], bytes, sizeof bytes);
            r.profiles[line].head.adapter_name[NAME_SIZE - 1] = 0;
        } else {
            r.profiles[line] =
                profile::make_default_profile(field_text(r.name), static_cast<profile::Line>(line));
        }
    }
    r.info = ReadDword(g, key, names::kInfo.narrow);
    // Needs `info` read just above. If either bit is set, the command is not read and stays empty.
    if ((r.info & (INFO_PASSIVE | INFO_BUS_CARD)) == 0) {
        ReadText(g, key, names::kExtraCmd.narrow, r.extraCommand, EXTRA_COMMAND_SIZE);
    }
    std::uint8_t res[RES_READ_SIZE] = {};
    std::uint32_t type = 0;
    std::uint32_t size = sizeof res;
    // Room for exactly 6 items of 8 bytes. A longer value is too_long, which leaves the resource
    // count at 0.
    if (g.Read(key, names::kRes.narrow, &type, res, &size) == ReadStatus::ok) {
        r.resourceCount = static_cast<std::uint8_t>(ParseResources(
            std::span<const std::uint8_t>(res, std::min<std::size_t>(size, sizeof res)),
            r.resources));
    }
    r.act = ReadDword(g, key, names::kAct.narrow);
    // Only 8 bytes are accepted although the field holds 32: the stored label is short, and
    // FindPorts needs the rest of the field for the description it puts in front.
    ReadText(g, key, names::kPort1.narrow, r.portLabels[0], 8);
    ReadText(g, key, names::kPort2.narrow, r.portLabels[1], 8);
    ReadText(g, key, names::kSwitch.narrow, r.block.switch_name, profile::kLineTextFieldSize);
    ReadText(g, key, names::kSpid1.narrow, r.block.spid1, profile::kLineTextFieldSize);
    // The field is larger than a SPID may be, so the text is cut again at the SPID limit.
    r.block.spid1[profile::kSpidMaxChars] = 0;
    ReadText(g, key, names::kSpid2.narrow, r.block.spid2, profile::kLineTextFieldSize);
    r.block.spid2[profile::kSpidMaxChars] = 0;
    LoadSubscriberNumbers(r);
    r.pointToPoint = ReadByte(g, key, names::kPtp.narrow);
    r.circuitTei = ReadByte(g, key, names::kTeiCircuit.narrow);
    r.x25 = ReadByte(g, key, names::kX25DChannel.narrow);
    r.packetTei = ReadByte(g, key, names::kTeiPacket.narrow);
    ReadBytes(g, key, names::kPmap.narrow, r.pmap, sizeof r.pmap);
    r.block.codec = ReadDword(g, key, names::kCodec.narrow);
    r.block.standby_time = ReadDword(g, key, names::kStandbyTime.narrow);
    r.block.call_type_voice = ReadDword(g, key, names::kCallTypeVoice.narrow);
    // Bits 8 and 9 of `info`: 0x100 gives 1 and loads the first group only, 0x200 gives 2 and
    // loads both. With 0 the fields of both groups keep their zeros.
    const std::uint32_t ports = InfoPorts(r.info);
    if (ports != 0) {
        r.block.enable_msn1[0] = ReadByte(g, key, names::kEnableMsn1.narrow);
        ReadText(g, key, names::kMsns1.narrow, r.block.msn1, profile::kLineTextFieldSize);
        r.block.enable_sad1[0] = ReadByte(g, key, names::kEnableSad1.narrow);
        ReadText(g, key, names::kSads1.narrow, r.block.sad1, profile::kLineTextFieldSize);
    }
    if (ports == 2) {
        r.block.enable_msn2[0] = ReadByte(g, key, names::kEnableMsn2.narrow);
        ReadText(g, key, names::kMsns2.narrow, r.block.msn2, profile::kLineTextFieldSize);
        r.block.enable_sad2[0] = ReadByte(g, key, names::kEnableSad2.narrow);
        ReadText(g, key, names::kSads2.narrow, r.block.sad2, profile::kLineTextFieldSize);
    }
}

// Opens the key itself, so it can also refresh a record that is already loaded. The slots are
// cleared first, so a failed read leaves an empty list, not the old one.
void Store::LoadSubscriberNumbers(AdapterRecord& r) {
    std::memset(r.subscribers, 0, sizeof r.subscribers);
    KeyRef key(
        registry_,
        registry_.Open(0, Join(Join(ClassKey(), r.instanceKey), "Properties").c_str(), false));
    char list[names::kMsnListSize] = {};
    if (!key || !ReadBytes(registry_, key.get(), names::kMsnList.narrow, list, sizeof list)) {
        return;
    }
    for (std::size_t slot = 0; slot < names::kMsnListSlots; ++slot) {
        // Stored slots count from 0 and the record's from 1. A stored slot with no zero in its 33
        // bytes is cut to 32 characters.
        CopyField(r.subscribers[slot + 1],
                  field_text(list + slot * names::kMsnListSlotSize, names::kMsnListSlotSize));
    }
    // Closes gaps in the stored list; SubscriberCount and BuildMultiSz both stop at the first
    // empty slot.
    PackSubscribers(r.subscribers);
}

void Store::FindPorts(AdapterRecord& r) {
    KeyRef ports(registry_, registry_.Open(0, kPorts98, false));
    char values[2][LABEL_SIZE];
    // The labels are overwritten below, so their loaded values are kept here for the part in
    // parentheses.
    std::memcpy(values, r.portLabels, sizeof values);
    std::size_t found = 0;
    for (std::uint32_t index = 0; ports && found < 2; ++index) {
        char sub[kClassSubkeySize];
        if (!registry_.Subkey(ports.get(), index, sub, sizeof sub)) {
            break;
        }
        KeyRef port(registry_, registry_.Open(0, Join(kPorts98, sub).c_str(), false));
        char name[NAME_SIZE];
        if (!port || !ReadText(registry_, port.get(), names::kName.narrow, name, NAME_SIZE) ||
            !Equal(field_text(name), field_text(r.name))) {
            continue;
        }
        char description[LABEL_SIZE];
        ReadText(registry_, port.get(), names::kDriverDesc.narrow, description, LABEL_SIZE);
        std::string label(field_text(description));
        // The first matching port takes the first stored label, the second the other. Description
        // "ISDN Port" with stored "COM3" becomes "ISDN Port (COM3)", cut to 31 characters. Labels
        // without a matching port keep their stored text.
        if (values[found][0] != 0) {
            label += " (";
            label += field_text(values[found]);
            label += ")";
        }
        CopyField(r.portLabels[found], label);
        ++found;
    }
}

void Store::MatchDialUp(AdapterRecord& r, const StoreSetup& setup) {
    const char* netKey = windowsNT_ ? kNetNt : kNet98;
    KeyRef net(registry_, registry_.Open(0, netKey, false));
    bool found = false;
    // Looks for a network-class instance with the adapter's name. The loop ends at the first
    // match, when the subkeys run out, or at once if the class key did not open.
    for (std::uint32_t index = 0; net && !found; ++index) {
        char sub[kClassSubkeySize];
        if (!registry_.Subkey(net.get(), index, sub, sizeof sub)) {
            break;
        }
        KeyRef instance(registry_, registry_.Open(0, Join(netKey, sub).c_str(), false));
        char name[NAME_SIZE];
        found = instance &&
                ReadText(registry_, instance.get(), names::kName.narrow, name, NAME_SIZE) &&
                Equal(field_text(name), field_text(r.name));
    }
    unsigned matched = 0;
    for (const DialUpDevice& device : setup.devices) {
        if (!found || matched == 2) {
            break;
        }
        if (device.type == nullptr || device.name == nullptr ||
            !EqualIgnoringCase(device.type, "isdn")) {
            continue;
        }
        const std::string_view deviceName(device.name);
        const bool byName = NamesLineOf(deviceName, field_text(r.name));
        // A device may still carry the boot name when the adapter's name differs from it, so that
        // name is tried second.
        if (!byName && !NamesLineOf(deviceName, field_text(r.bootName))) {
            continue;
        }
        unsigned line = matched;
        if (windowsNT_) {
            line = deviceName.find("Line01") != std::string_view::npos ? 0 : 1;
        }
        /* Both are 32-byte fields: the name is cut to 31 characters. */
        CopyField(r.channelLabels[line], deviceName);
        CopyField(r.profiles[line].head.line_device_name, deviceName);
        // A match by the current name shows that name is in use, so it becomes the boot name, in
        // the record and in the registry. Loading can therefore write, and a failure here shows
        // only in failedWrites.
        if (byName) {
            std::memcpy(r.bootName, r.name, NAME_SIZE);
            SetText(r, names::kBootNdis.narrow, field_text(r.name));
        }
        ++matched;
    }
    // One match is enough: a line that found no device keeps its label and device name.
    if (matched != 0) {
        return;
    }
    /* Without a network-adapter instance the labels and the profiles'
       line device names keep what they had. */
    if (!found) {
        return;
    }
    // The network instance exists but no device matched. Only the record changes here; the stored
    // profiles are not written.
    for (unsigned line = 0; line < 2; ++line) {
        CopyField(r.channelLabels[line], NOT_STARTED);
        std::memset(r.profiles[line].head.line_device_name, 0,
                    sizeof r.profiles[line].head.line_device_name);
    }
}

/* ---- the writer */

bool Store::SetAdapterValue(AdapterRecord& r, const char* name, std::uint32_t type,
                            const void* data, std::uint32_t size) {
    // The inner block closes the "Properties" key before the system values are written. Those
    // follow only a successful write, so false can also mean that the value itself was stored but
    // its system copy was not. A failed call counts once, however many writes it tried.
    bool written = false;
    {
        KeyRef key(
            registry_,
            registry_.Open(0, Join(Join(ClassKey(), r.instanceKey), "Properties").c_str(), true));
        written = key && registry_.Write(key.get(), name, type, data, size);
    }
    if (written && windowsNT_) {
        written = WriteSystemValues(r, name, data, size);
    }
    if (!written) {
        ++failedWrites;
    }
    return written;
}

// The value name selects the system copy to update; a name that has none returns true with nothing
// written. The comparisons are of characters, not pointers.
bool Store::WriteSystemValues(AdapterRecord& r, const char* name, const void* data,
                              std::uint32_t size) {
    const std::string instance = Join(ClassKey(), r.instanceKey);
    const std::string_view value(name);
    if (value == names::kSwitch.narrow) {
        const std::uint32_t wanted =
            IsdnSwitchTypeOf(field_text(static_cast<const char*>(data), size));
        // Opened, never made: without the instance key the call fails.
        KeyRef key(registry_, registry_.Open(0, instance.c_str(), true));
        if (!key) {
            return false;
        }
        std::uint32_t stored = 0;
        std::uint32_t type = 0;
        std::uint32_t got = 4;
        // Skips the write when the system already has this type. The size is checked because a
        // shorter value would fill only part of `stored`.
        if (registry_.Read(key.get(), names::kIsdnSwitchType.narrow, &type, &stored, &got) ==
                ReadStatus::ok &&
            got == 4 && stored == wanted) {
            return true;
        }
        return registry_.Write(key.get(), names::kIsdnSwitchType.narrow, REG_DWORD_TYPE, &wanted,
                               4);
    }
    const bool spid1 = value == names::kSpid1.narrow;
    if (spid1 || value == names::kSpid2.narrow) {
        /* Made when missing: the driver sets "SPID1" and "SPID2" from the
           lines' "IsdnSpid" at every start of the adapter, empty where the
           key is missing, which would wipe the SPIDs stored here. */
        KeyRef line(registry_,
                    registry_.Create(0, Join(instance, spid1 ? "0\\0" : "0\\1").c_str()));
        if (!line) {
            return false;
        }
        char stored[128] = {};
        std::uint32_t type = 0;
        // One byte less than the buffer, so the last one stays zero. A stored value that is too
        // long fails the read and is simply replaced.
        std::uint32_t got = sizeof stored - 1;
        const std::string_view wanted = field_text(static_cast<const char*>(data), size);
        // Only the characters are compared, so a difference in the terminating zero alone causes
        // no write.
        if (registry_.Read(line.get(), names::kIsdnSpid.narrow, &type, stored, &got) ==
                ReadStatus::ok &&
            field_text(stored, got) == wanted) {
            return true;
        }
        return registry_.Write(line.get(), names::kIsdnSpid.narrow, REG_SZ_TYPE, data, size);
    }
    if (value == names::kMsnList.narrow) {
        /* "0\1" holds the list where the system's own dialogs look; the
           driver imports it from "0" at every start of the adapter, where
           a stale list would take the place of this one. Both are opened,
           never made: without them the driver has nothing to import. */
        char multi[names::kMsnListSize + 2];
        // The list is built from the record, not from `data`, so the record's slots must be
        // updated and packed before the value is written.
        const std::size_t bytes = BuildMultiSz(r, multi, sizeof multi);
        bool ok = true;
        for (const char* sub : {"0\\1", "0"}) {
            KeyRef key(registry_, registry_.Open(0, Join(instance, sub).c_str(), true));
            if (key) {
                // The write stands before `&& ok` so that it is still tried for "0" after "0\1"
                // has failed. A key that does not open is not counted as a failure.
                ok = registry_.Write(key.get(), names::kIsdnMultiSubscriberNumbers.narrow,
                                     REG_MULTI_SZ_TYPE, multi, static_cast<std::uint32_t>(bytes)) &&
                     ok;
            }
        }
        return ok;
    }
    return true;
}

bool Store::SetText(AdapterRecord& r, const char* name, std::string_view text) {
    // The copy guarantees a zero behind the text, which a string_view does not. The size then
    // decides whether it is stored: a 4-character SPID is written as 5 bytes, a 4-character switch
    // name as 4.
    std::string value(text);
    /* The switch and boot names are stored as their characters alone; the
       driver and the store end what they read themselves. */
    const std::string_view which(name);
    const bool zero = which != names::kSwitch.narrow && which != names::kBootNdis.narrow;
    return SetAdapterValue(r, name, REG_SZ_TYPE, value.c_str(),
                           static_cast<std::uint32_t>(value.size() + (zero ? 1 : 0)));
}

bool Store::SetDword(AdapterRecord& r, const char* name, std::uint32_t value) {
    return SetAdapterValue(r, name, REG_DWORD_TYPE, &value, 4);
}

// Stored as one byte of REG_BINARY, the size ReadByte asks for; a DWORD would be too long for it
// and read back as 0.
bool Store::SetByte(AdapterRecord& r, const char* name, std::uint8_t value) {
    return SetAdapterValue(r, name, REG_BINARY_TYPE, &value, 1);
}

// The reverse of LoadSubscriberNumbers: slot 1 goes to offset 0, slot 2 to offset 33, and so on.
// Unused slots are written too, which clears numbers stored earlier. It does not pack, so call
// PackSubscribers first; otherwise the system's copy ends at the first gap.
bool Store::WriteSubscribers(AdapterRecord& r) {
    char list[names::kMsnListSize] = {};
    for (std::size_t slot = 1; slot < SUBSCRIBER_SLOTS; ++slot) {
        std::memcpy(list + (slot - 1) * names::kMsnListSlotSize, r.subscribers[slot],
                    names::kMsnListSlotSize);
    }
    return SetAdapterValue(r, names::kMsnList.narrow, REG_BINARY_TYPE, list, sizeof list);
}

} // namespace orva::config
