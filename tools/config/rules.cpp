/* The dialogs' rules: see rules.h. */
#include "rules.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "orva/layout.h"

namespace orva::config {

namespace names = orva::registry_names;

// The position of a row matters as well as its content: IsdnSwitchTypeOf tests row numbers 12 and
// 23 to 27, and the dialog state stores rows. A row inserted or moved here shifts those numbers.
// The last two columns say whether the switch takes a first and a second SPID, which RowNeeds
// reads.
const SwitchTypeEntry SwitchTable[SWITCH_ROWS] = {
    {130, "AUSTRALIA", 0, 0},
    {131, "BELGIUM", 0, 0},
    {132, "CHINA", 0, 0},
    {133, "COLOMBIA", 0, 0},
    {134, "DENMARK", 0, 0},
    {135, "DUTCH", 0, 0},
    {136, "EURO ISDN", 0, 0},
    {137, "FINLAND", 0, 0},
    {138, "FRANCE", 0, 0},
    {139, "GERMANY", 0, 0},
    {140, "ISRAEL", 0, 0},
    {141, "ITALY", 0, 0},
    {142, "JAPAN", 0, 0},
    {143, "KOREA", 0, 0},
    {144, "KOREA-CountrySide", 0, 0},
    {145, "SINGAPORE", 0, 0},
    {146, "SLOVENIA", 0, 0},
    {147, "SOUTH AFRICA", 0, 0},
    {148, "SPAIN", 0, 0},
    {149, "SWEDEN", 0, 0},
    {150, "SWISS", 0, 0},
    {151, "TAIWAN", 0, 0},
    {152, "U.K.", 0, 0},
    {153, "U.S.A. (AT&T/Multi-P)", 1, 1},
    {154, "U.S.A. (AT&T/P-T-P)", 0, 0},
    {155, "U.S.A. (NI1)", 1, 1},
    {156, "U.S.A. (NI2)", 1, 1},
    {157, "U.S.A. (NTI/DMS)", 1, 1},
};

namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, so a char above 127 has to pass
        // through unsigned char first.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A row outside the table, such as the -1 of a failed lookup, needs no SPID. Any spid other than 0
// asks about the second one.
std::uint8_t RowNeeds(int row, unsigned spid) {
    if (row < 0 || row >= static_cast<int>(SWITCH_ROWS)) {
        return 0;
    }
    return spid == 0 ? SwitchTable[row].spid1 : SwitchTable[row].spid2;
}

} // namespace

int FindSwitchRow(std::string_view name) {
    for (std::size_t row = 0; row < SWITCH_ROWS; ++row) {
        if (EqualIgnoringCase(name, SwitchTable[row].registryName)) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

// An unknown or empty name is shown as the Euro ISDN row. OpenLineDialog takes this row as both
// opening and selected, so merely applying the dialog does not write that substitute name to the
// registry.
int ShownSwitchRow(std::string_view name) {
    const int row = FindSwitchRow(name);
    return row < 0 ? EURO_ISDN_ROW : row;
}

int SwitchRowOfId(std::uint32_t id) {
    for (std::size_t row = 0; row < SWITCH_ROWS; ++row) {
        if (SwitchTable[row].id == id) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

// Both spans look into one static array, so they stay valid after the return. Without NT,
// subspan(1) skips "Net" and leaves only "ISDNOrva".
std::span<const char* const> RestartClasses(bool windowsNT) {
    static constexpr const char* kClasses[] = {"Net", "ISDNOrva"};
    return windowsNT ? std::span<const char* const>(kClasses)
                     : std::span<const char* const>(kClasses).subspan(1);
}

std::uint32_t IsdnSwitchTypeOf(std::string_view name) {
    // The cases are rows of SwitchTable: "U.S.A. (NI1)" is row 25 and gives 4, "JAPAN" is row 12
    // and gives 0x10. A name not in the table comes back as -1 and takes the default, like the
    // remaining rows.
    switch (FindSwitchRow(name)) {
    case 23:
    case 24:
        return 2;
    case 25:
        return 4;
    case 26:
        return 0x800;
    case 27:
        return 8;
    case 12:
        return 0x10;
    default:
        return 0x80;
    }
}

/* ---- rename */

bool NameNumber(std::string_view name, std::uint32_t* number) {
    // Only the text after the last dash counts, so "Line-2-7" gives 7. A name ending in a dash has
    // no digits to reject and gives 0 with true.
    const std::size_t dash = name.rfind('-');
    if (dash == std::string_view::npos) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : name.substr(dash + 1)) {
        if (c < '0' || c > '9') {
            return false;
        }
        // The limit is tested after each digit, so the 64-bit value cannot wrap however long the
        // digits run. 4294967295 passes and 4294967296 is refused, with *number left untouched.
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 0xFFFFFFFFull) {
            return false;
        }
    }
    *number = static_cast<std::uint32_t>(value);
    return true;
}

RenameVerdict CheckRename(const Store& store, const AdapterRecord& record, std::string_view name) {
    // The name is clipped before any comparison, so the checks judge the text at the length limit.
    // Names that differ only past that point count as the same.
    name = name.substr(0, NAME_SIZE - 1);
    if (name.empty() || name == field_text(record.name)) {
        return RenameVerdict::unchanged;
    }
    const std::size_t dash = name.rfind('-');
    if (dash != std::string_view::npos) {
        const std::string_view tail = name.substr(dash + 1);
        // A tail with any other character is plain text, so "Office-A" passes this step, while
        // "Office-3" is accepted only for instance 3. An empty tail counts as digits with the
        // number 0.
        const bool digits = tail.find_first_not_of("0123456789") == std::string_view::npos;
        std::uint32_t number = 0;
        /* Digits that do not fit 32 bits are no instance's number. */
        if (digits && (!NameNumber(name, &number) || number != record.instance)) {
            return RenameVerdict::bad_number;
        }
    }
    for (const AdapterRecord* r = store.head(); r != nullptr; r = r->next) {
        // The record being renamed is skipped by address, not by name. The comparison is exact, so
        // names that differ only in case are both allowed.
        if (r != &record && field_text(r->name) == name) {
            return RenameVerdict::not_unique;
        }
    }
    return RenameVerdict::accepted;
}

/* ---- the line dialog's fields */

std::uint32_t ActTextId(std::uint32_t act) {
    // Without the not-running bit there is no text, whatever else is set. After it the first
    // matching bit wins: with 0x20 and 0x40 both set the result is 171. 174 stands for none of the
    // four.
    if ((act & names::kActNotRunning) == 0) {
        return 0;
    }
    if (act & 0x20) {
        return 171;
    }
    if (act & 0x40) {
        return 172;
    }
    if (act & 0x100) {
        return 173;
    }
    if (act & 0x200) {
        return 170;
    }
    return 174;
}

const char* InterfaceText(std::uint32_t info) {
    return (info & INFO_S_T) != 0 ? "S/T" : "U";
}

const char* BusText(std::uint32_t info) {
    static const char* const kBuses[] = {"ISAPNP", "PCI", "PCMCIA", "USB", "SERIAL"};
    // The bus number is unsigned, so the single upper test covers all values outside the table,
    // which give an empty string.
    const std::uint32_t bus = InfoBus(info);
    return bus < 5 ? kBuses[bus] : "";
}

std::string ResourceText(const ResourceEntry& e) {
    char text[64];
    switch (e.kind) {
    case RES_IRQ:
        std::snprintf(text, sizeof text, "IRQ: %u", e.base);
        break;
    case RES_PORT:
        // The end shown is inclusive, hence the minus one: base 0x300 with length 8 prints " IO:
        // 300-307".
        std::snprintf(text, sizeof text, " IO: %X-%X", e.base, e.base + e.length - 1);
        break;
    case RES_MEMORY:
        std::snprintf(text, sizeof text, "MEM: %X-%X", e.base, e.base + e.length - 1);
        break;
    case RES_COM:
        std::snprintf(text, sizeof text, " COM%u", e.base);
        break;
    default:
        text[0] = 0;
        break;
    }
    return text;
}

std::string FirmwareText(const std::uint8_t* v) {
    char text[48];
    // A first byte of 0xFF means that only the third byte is shown, and it moves to the front: FF
    // 01 05 prints " F/W 5.x.x", while 01 02 05 prints " F/W 1.2.5". The caller must supply three
    // readable bytes.
    if (v[0] == 0xFF) {
        std::snprintf(text, sizeof text, " F/W %d.x.x", v[2]);
    } else {
        std::snprintf(text, sizeof text, " F/W %d.%d.%d", v[0], v[1], v[2]);
    }
    return text;
}

/* ---- the driver requests */

ChangeNameCommand NewNameRequest(std::string_view oldName, std::string_view newName) {
    ChangeNameCommand c{};
    c.function = MANUFACTURER_CHANGE_NAME;
    CopyField(c.old_name, oldName);
    CopyField(c.new_name, newName);
    return c;
}

SetIsdnCommand LineSettingsRequest(const AdapterRecord& record) {
    // The request takes a copy of the block as it is now, so it has to be built after the dialog's
    // changes have reached the record.
    SetIsdnCommand c{};
    c.function = MANUFACTURER_SET_ISDN;
    c.line = record.line;
    c.block = record.block;
    return c;
}

std::size_t ProfileRequest(const AdapterRecord& record, unsigned line,
                           std::uint8_t (&out)[kSetNdisMaxSize]) {
    // Clearing the whole buffer first leaves no old bytes between the head and the profile, and an
    // all-zero buffer when there is no profile.
    std::memset(out, 0, sizeof out);
    const profile::ChannelProfile& p = record.profiles[line & 1];
    const std::uint32_t size = profile::GetProfileSize(p);
    // An empty profile returns 0, meaning there is no request to send. Otherwise the result is the
    // length to send, profile offset included.
    if (size == 0) {
        return 0;
    }
    SetNdisCommandHead head{};
    head.function = MANUFACTURER_SET_NDIS;
    CopyField(head.line_name, field_text(record.name));
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + kSetNdisProfileOffset, &p, size);
    return kSetNdisProfileOffset + size;
}

/* ---- the line dialog */

LineDialogState OpenLineDialog(const AdapterRecord& record) {
    LineDialogState s{};
    s.openingRow = ShownSwitchRow(field_text(record.block.switch_name));
    s.selectedRow = s.openingRow;
    CopyField(s.spid[0], field_text(record.block.spid1));
    CopyField(s.spid[1], field_text(record.block.spid2));
    s.pointToPoint = record.pointToPoint;
    s.circuitTei = record.circuitTei;
    s.x25 = record.x25;
    s.packetTei = record.packetTei;
    return s;
}

// Writes only what differs between the dialog state and the record. The record takes each new
// value before its registry write, and a failed write does not stop the later groups; the result
// is true only if all attempted writes succeeded.
bool ApplyLineDialog(Store& store, AdapterRecord& r, LineDialogState& s) {
    bool ok = true;
    // A single success is enough to set r.changed, while a single failure makes ok false for good.
    // The two can therefore both happen in one call.
    auto mark = [&](bool written) {
        if (written) {
            r.changed = 1;
        }
        ok = ok && written;
    };
    char* blockSpid[2] = {r.block.spid1, r.block.spid2};
    const char* spidNames[2] = {names::kSpid1.narrow, names::kSpid2.narrow};
    // With the switch unchanged, a SPID is written only if the row uses it and its text differs.
    if (s.selectedRow == s.openingRow) {
        for (unsigned n = 0; n < 2; ++n) {
            if (RowNeeds(s.selectedRow, n) &&
                field_text(s.spid[n]) != field_text(blockSpid[n], profile::kLineTextFieldSize)) {
                CopyField(blockSpid[n], profile::kLineTextFieldSize, field_text(s.spid[n]));
                mark(store.SetText(r, spidNames[n], field_text(s.spid[n])));
            }
        }
    } else if (s.selectedRow >= 0 && s.selectedRow < static_cast<int>(SWITCH_ROWS)) {
        // A new switch writes its name and then each SPID it uses, even if the text is the same.
        // SPIDs the new row does not use keep their stored values. A selected row outside the
        // table writes neither.
        const char* name = SwitchTable[s.selectedRow].registryName;
        CopyField(r.block.switch_name, name);
        mark(store.SetText(r, names::kSwitch.narrow, name));
        for (unsigned n = 0; n < 2; ++n) {
            if (RowNeeds(s.selectedRow, n)) {
                CopyField(blockSpid[n], profile::kLineTextFieldSize, field_text(s.spid[n]));
                mark(store.SetText(r, spidNames[n], field_text(s.spid[n])));
            }
        }
    }
    // A second apply of the same state then counts the switch as unchanged and compares only the
    // SPIDs.
    s.openingRow = s.selectedRow;
    /* A fixed TEI and the check that turns it on: both are written when
       the check changed, the TEI alone when only it changed. */
    auto tei = [&](std::uint8_t on, std::uint8_t value, std::uint8_t& storedOn,
                   std::uint8_t& storedValue, const char* onName, const char* valueName) {
        // Example: stored on with TEI 5, dialog on with 7, writes the TEI alone. If the check is
        // off on both sides, a different TEI in the dialog is ignored and the stored one stays.
        if (on != storedOn) {
            storedOn = on;
            storedValue = value;
            // The && skips the TEI write when the check could not be written, and the pair counts
            // as one write for mark.
            mark(store.SetByte(r, onName, on) && store.SetByte(r, valueName, value));
        } else if (on != 0 && value != storedValue) {
            storedValue = value;
            mark(store.SetByte(r, valueName, value));
        }
    };
    tei(s.pointToPoint, s.circuitTei, r.pointToPoint, r.circuitTei, names::kPtp.narrow,
        names::kTeiCircuit.narrow);
    tei(s.x25, s.packetTei, r.x25, r.packetTei, names::kX25DChannel.narrow,
        names::kTeiPacket.narrow);
    return ok;
}

/* ---- the analog-port dialogs */

bool ApplyAnalogSettings(Store& store, AdapterRecord& r, const profile::LineConfigBlock& copy,
                         bool* send) {
    *send = false;
    // The comparison covers every byte of the block, not only the three values written below. True
    // with *send false means nothing had changed.
    if (std::memcmp(&copy, &r.block, sizeof copy) == 0) {
        return true;
    }
    r.block = copy;
    // The chain stops at the first failed write, and only a full success asks the caller to send.
    // The record already holds the new block by then.
    const bool ok = store.SetDword(r, names::kCodec.narrow, copy.codec) &&
                    store.SetDword(r, names::kStandbyTime.narrow, copy.standby_time) &&
                    store.SetDword(r, names::kCallTypeVoice.narrow, copy.call_type_voice);
    *send = ok;
    return ok;
}

bool ApplyPortNumbers(Store& store, AdapterRecord& r, unsigned port,
                      const profile::LineConfigBlock& copy, bool* send) {
    *send = false;
    if (std::memcmp(&copy, &r.block, sizeof copy) == 0) {
        return true;
    }
    // The whole block is replaced, though only the four values of the chosen port go to the
    // registry. Port 0 is the first port and any other number the second.
    r.block = copy;
    const bool first = port == 0;
    const auto& b = r.block;
    const bool ok = store.SetText(r, first ? names::kMsns1.narrow : names::kMsns2.narrow,
                                  field_text(first ? b.msn1 : b.msn2)) &&
                    store.SetByte(r, first ? names::kEnableMsn1.narrow : names::kEnableMsn2.narrow,
                                  first ? b.enable_msn1[0] : b.enable_msn2[0]) &&
                    store.SetText(r, first ? names::kSads1.narrow : names::kSads2.narrow,
                                  field_text(first ? b.sad1 : b.sad2)) &&
                    store.SetByte(r, first ? names::kEnableSad1.narrow : names::kEnableSad2.narrow,
                                  first ? b.enable_sad1[0] : b.enable_sad2[0]);
    *send = ok;
    return ok;
}

bool ApplyExtraCommand(Store& store, AdapterRecord& r, std::string_view text, bool* changed) {
    *changed = false;
    // Clipping comes before the comparison, so a text that is too long but equal up to the limit
    // counts as unchanged.
    text = text.substr(0, EXTRA_COMMAND_SIZE - 1);
    if (text == field_text(r.extraCommand)) {
        return true;
    }
    CopyField(r.extraCommand, text);
    if (!store.SetText(r, names::kExtraCmd.narrow, text)) {
        return false;
    }
    r.changed = 1;
    *changed = true;
    return true;
}

NumberEdit AddSubscriber(Store& store, AdapterRecord& r, std::string_view number) {
    number = number.substr(0, SUBSCRIBER_SIZE - 1);
    const std::size_t count = SubscriberCount(r);
    // Numbers sit in slots 1 to count, leaving slot 0 out. Refusing at SUBSCRIBER_SLOTS - 1 keeps
    // the new slot, count + 1, within the array.
    if (number.empty() || count >= SUBSCRIBER_SLOTS - 1) {
        return NumberEdit::ignored;
    }
    for (std::size_t slot = 1; slot <= count; ++slot) {
        if (field_text(r.subscribers[slot]) == number) {
            return NumberEdit::ignored;
        }
    }
    CopyField(r.subscribers[count + 1], number);
    if (!store.WriteSubscribers(r)) {
        /* The list stays as the registry holds it. */
        std::memset(r.subscribers[count + 1], 0, SUBSCRIBER_SIZE);
        return NumberEdit::failed;
    }
    return NumberEdit::stored;
}

NumberEdit RemoveSubscriber(Store& store, AdapterRecord& r, std::size_t index) {
    // The index counts numbers from 0 while their slots start at 1, so index 0 clears slot 1. An
    // index equal to the count is already past the last number.
    if (index >= SubscriberCount(r)) {
        return NumberEdit::ignored;
    }
    // The whole list is saved, not just the removed number, because packing rearranges the array
    // and a failed write must restore all of it.
    char kept[SUBSCRIBER_SLOTS][SUBSCRIBER_SIZE];
    std::memcpy(kept, r.subscribers, sizeof kept);
    std::memset(r.subscribers[index + 1], 0, SUBSCRIBER_SIZE);
    PackSubscribers(r.subscribers);
    if (!store.WriteSubscribers(r)) {
        std::memcpy(r.subscribers, kept, sizeof kept);
        return NumberEdit::failed;
    }
    return NumberEdit::stored;
}

} // namespace orva::config
