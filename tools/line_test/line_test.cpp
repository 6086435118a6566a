/* The line test's applications and their tables (see line_test.h). */
#include "line_test.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orva::line_test {

namespace {

// Writing byte by byte, low byte first, gives the message's little-endian order on any host and
// needs no alignment of the target. 0x1234 becomes 0x34, 0x12.
void PutU16(u8* at, u16 value) {
    at[0] = static_cast<u8>(value);
    at[1] = static_cast<u8>(value >> 8);
}
void PutU32(u8* at, u32 value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<u8>(value >> (8 * i));
    }
}
u16 U16(const u8* at) {
    return static_cast<u16>(at[0] | at[1] << 8);
}
u32 U32(const u8* at) {
    // Each byte is widened to u32 before its shift, because a plain byte would be promoted to int
    // and a top byte of 0x80 or more would be shifted into the sign bit.
    return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 | static_cast<u32>(at[2]) << 16 |
           static_cast<u32>(at[3]) << 24;
}

/* Header and zero parameters of `length` bytes. */
std::size_t Begin(u8* out, std::size_t length, Header h, u8 command, u8 subcommand) {
    // The zero fill does real work: an empty structure is a single zero length byte, so the
    // builders below leave out every empty parameter and write just the values that differ. The
    // caller's buffer must hold `length` bytes.
    std::memset(out, 0, length);
    PutU16(out + kOffsetLength, static_cast<u16>(length));
    PutU16(out + kOffsetApplId, h.applId);
    out[kOffsetCommand] = command;
    out[kOffsetSubcommand] = subcommand;
    PutU16(out + kOffsetNumber, h.number);
    PutU32(out + kOffsetAddress, h.address);
    return length;
}

/* B protocol: B1 0 (64 kbit/s HDLC), B2 1 (transparent), B3 0
   (transparent), the three configurations empty. */
std::size_t PutBProtocol(u8* at) {
    // The leading 9 counts the bytes behind it: three little-endian words (0, 1, 0) make six, and
    // three zero length bytes for the empty configurations make nine.
    const u8 protocol[] = {9, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::memcpy(at, protocol, sizeof protocol);
    return sizeof protocol;
}

/* The cause of reason 0x3400 + cause, and its text id. */
struct CauseText {
    u8 cause;
    u8 id;
};
// The search in ReasonTextId is linear and takes the first match, so a cause must appear once, but
// the order is free.
constexpr CauseText kCauseTexts[] = {
    {1, 49},  {2, 50},  {3, 51},   {6, 52},   {7, 53},   {16, 54},  {17, 55},   {18, 56}, {19, 57},
    {21, 58}, {22, 59}, {26, 60},  {27, 61},  {28, 62},  {29, 63},  {30, 64},   {31, 65}, {34, 66},
    {38, 67}, {41, 68}, {42, 69},  {43, 70},  {44, 71},  {47, 72},  {49, 73},   {50, 74}, {57, 75},
    {58, 76}, {63, 77}, {65, 78},  {66, 79},  {69, 80},  {70, 81},  {79, 82},   {81, 83}, {82, 84},
    {83, 85}, {84, 86}, {85, 87},  {86, 88},  {88, 89},  {91, 90},  {95, 91},   {96, 92}, {97, 93},
    {98, 94}, {99, 95}, {100, 96}, {101, 97}, {102, 98}, {111, 99}, {127, 100},
};

/* The physical table's column of a message. */
int PhysicalColumn(u8 command, u8 subcommand) {
    // The numbers returned here are the column values used in kPhysicalRows and in
    // PhysicalMinimum, so the three change together.
    if (command == CAPI_ALERT && subcommand == SUB_CONF)
        return 0;
    if (command == CAPI_CONNECT && subcommand == SUB_CONF)
        return 1;
    if (command == CAPI_CONNECT && subcommand == SUB_IND)
        return 2;
    if (command == CAPI_CONNECT_ACTIVE && subcommand == SUB_IND)
        return 3;
    if (command == CAPI_DISCONNECT && subcommand == SUB_CONF)
        return 4;
    if (command == CAPI_DISCONNECT && subcommand == SUB_IND)
        return 5;
    // Everything else shares this column, the B3 messages among them. Its one row, for a connected
    // call, hands the message to B3Dispatch.
    return 6;
}
constexpr int kPhysicalColumns = 7;

/* The logical table's column, -1 for a command it does not list. */
int LogicalColumn(u8 command, u8 subcommand) {
    struct Column {
        u8 command;
        u8 subcommand;
    };
    // A pair's position is its column number, which kLogicalRows and LogicalMinimum refer to:
    // DATA_B3 with SUB_IND stands at index 6. Inserting or reordering entries shifts those
    // meanings, and the count must stay equal to kLogicalColumns.
    constexpr Column columns[] = {
        {CAPI_CONNECT_B3, SUB_CONF},       {CAPI_CONNECT_B3, SUB_IND},
        {CAPI_CONNECT_B3_ACTIVE, SUB_IND}, {CAPI_DISCONNECT_B3, SUB_CONF},
        {CAPI_DISCONNECT_B3, SUB_IND},     {CAPI_DATA_B3, SUB_CONF},
        {CAPI_DATA_B3, SUB_IND},           {CAPI_RESET_B3, SUB_CONF},
        {CAPI_RESET_B3, SUB_IND},          {CAPI_CONNECT_B3_T90_ACTIVE, SUB_IND},
    };
    for (int c = 0; c < static_cast<int>(std::size(columns)); ++c) {
        if (columns[c].command == command && columns[c].subcommand == subcommand) {
            return c;
        }
    }
    return -1;
}
constexpr int kLogicalColumns = 10;

/* Bytes a message of this column must hold for its action to read it. */
std::size_t PhysicalMinimum(int column) {
    // DispatchLocked compares this with the message's own length before it calls an action, so the
    // actions read their parameters without a check of their own. A new action that reads further
    // needs a larger minimum here.
    switch (column) {
    case 1: /* CONNECT_CONF: Info */
    case 2: /* CONNECT_IND: CIP */
    case 5: /* DISCONNECT_IND: Reason */
        return kHeaderSize + 2;
    default:
        return kHeaderSize;
    }
}
std::size_t LogicalMinimum(int column) {
    // The same contract as PhysicalMinimum, enforced by B3Dispatch. For the data indication it
    // covers the fixed fields alone; DataReceived checks the data block itself.
    switch (column) {
    case 0: /* CONNECT_B3_CONF: Info */
        return kHeaderSize + 2;
    case 1: /* CONNECT_B3_IND: NCPI's length */
        return kHeaderSize + 1;
    case 6: /* DATA_B3_IND: Data, DataLength, DataHandle, Flags */
        return kDataB3ReqSize;
    default:
        return kHeaderSize;
    }
}

bool PlciMatches(u32 a, u32 b) {
    // The low 16 bits of an address hold the PLCI and the high 16 bits number a logical connection
    // on it. 0x00010101 and 0x0101 therefore match: same call, with and without a connection.
    return (a & 0xFFFF) == (b & 0xFFFF);
}

} // namespace

/* ---- message builders ------------------------------------------------ */

std::size_t BuildListenReq(u8* out, Header h, u32 cipMask) {
    // 26 bytes are the 12 of the header, three masks of 4, and one zero length byte for each of
    // the two empty numbers.
    const std::size_t length = Begin(out, 26, h, CAPI_LISTEN, SUB_REQ);
    PutU32(out + 12, 0);       /* Info mask */
    PutU32(out + 16, cipMask); /* CIP mask; CIP mask 2, the two numbers empty */
    return length;
}

std::size_t BuildConnectReq(u8* out, Header h, const std::string& number) {
    // A longer number is cut to kNumberSize digits without notice, which bounds the message
    // length.
    const std::size_t digits = number.size() < kNumberSize ? number.size() : kNumberSize;
    std::size_t at = kOffsetParameters;
    // Header, CIP word, called number, three empty structures, B protocol, four empty structures.
    // For "123" the number takes 5 bytes (length 4, the type byte, three digits), so the sum is 12
    // + 2 + 5 + 3 + 10 + 4 = 36. Begin writes this sum into the header, so it must agree with the
    // steps of `at` below.
    const std::size_t length = kHeaderSize + 2 + (digits > 0 ? digits + 2 : 1) + 3 + 10 + 4;
    Begin(out, length, h, CAPI_CONNECT, SUB_REQ);
    PutU16(out + at, kCipDigital);
    at += 2;
    if (digits > 0) {
        // The length byte counts the type byte as well as the digits, but not itself.
        out[at++] = static_cast<u8>(digits + 1);
        out[at++] = 0x80; /* type of number and numbering plan unknown */
        std::memcpy(out + at, number.data(), digits);
        at += digits;
    } else {
        // No digits: the called number is an empty structure, one zero byte instead of digits + 2.
        out[at++] = 0;
    }
    at += 3; /* calling number, called and calling subaddress */
    at += PutBProtocol(out + at);
    at += 4; /* BC, LLC, HLC, additional info */
    return at;
}

std::size_t BuildAlertReq(u8* out, Header h) {
    // The 13th byte is the zero length of the empty additional info.
    return Begin(out, 13, h, CAPI_ALERT, SUB_REQ);
}

std::size_t BuildConnectRespAccept(u8* out, Header h) {
    const std::size_t length = Begin(out, 32, h, CAPI_CONNECT, SUB_RESP);
    // Reject 0 accepts the call. The B protocol follows directly at offset 14, the same one
    // BuildConnectReq asks for, so both ends run the same protocol.
    PutU16(out + 12, 0);
    PutBProtocol(out + 14);
    return length;
}

std::size_t BuildConnectRespReject(u8* out, Header h) {
    // 12 header bytes, the Reject word, and five zero length bytes: B protocol, connected number
    // and subaddress, LLC and additional info all stay empty.
    const std::size_t length = Begin(out, 19, h, CAPI_CONNECT, SUB_RESP);
    PutU16(out + 12, 1);
    return length;
}

std::size_t BuildConnectActiveResp(u8* out, Header h) {
    return Begin(out, 12, h, CAPI_CONNECT_ACTIVE, SUB_RESP);
}

std::size_t BuildConnectB3Req(u8* out, Header h) {
    // The one parameter byte is the empty NCPI. The address in the header has to be the bare PLCI,
    // since the logical connection does not exist yet.
    return Begin(out, 13, h, CAPI_CONNECT_B3, SUB_REQ);
}

std::size_t BuildConnectB3Resp(u8* out, Header h, u16 reject) {
    // Header, Reject word and an empty NCPI. B3Offered passes 0 to accept and 2 to refuse.
    const std::size_t length = Begin(out, 15, h, CAPI_CONNECT_B3, SUB_RESP);
    PutU16(out + 12, reject);
    return length;
}

std::size_t BuildConnectB3ActiveResp(u8* out, Header h) {
    return Begin(out, 13, h, CAPI_CONNECT_B3_ACTIVE, SUB_RESP);
}

std::size_t BuildDataB3Req(u8* out, Header h, const u8 (&pattern)[kPatternSize]) {
    // The length in the header covers the message without the pattern; the value returned covers
    // both. The receiving side relies on the same layout, where the difference between the two is
    // the room for data. The buffer must hold kDataB3ReqSize + kPatternSize bytes.
    const std::size_t length = Begin(out, kDataB3ReqSize, h, CAPI_DATA_B3, SUB_REQ);
    PutU32(out + 12, 0); /* Data: the driver takes the block from behind the message */
    PutU16(out + kDataB3OffsetLength, kPatternSize);
    PutU16(out + kDataB3OffsetHandle, 1);
    PutU16(out + 20, 0); /* Flags */
    std::memcpy(out + length, pattern, kPatternSize);
    return length + kPatternSize;
}

std::size_t BuildDataB3Resp(u8* out, Header h, u16 handle) {
    // The handle must be the one from the indication, because it tells the driver which data block
    // is done with.
    const std::size_t length = Begin(out, 14, h, CAPI_DATA_B3, SUB_RESP);
    PutU16(out + 12, handle);
    return length;
}

std::size_t BuildDisconnectB3Req(u8* out, Header h) {
    return Begin(out, 13, h, CAPI_DISCONNECT_B3, SUB_REQ);
}

std::size_t BuildDisconnectB3Resp(u8* out, Header h) {
    return Begin(out, 12, h, CAPI_DISCONNECT_B3, SUB_RESP);
}

std::size_t BuildDisconnectReq(u8* out, Header h) {
    return Begin(out, 13, h, CAPI_DISCONNECT, SUB_REQ);
}

std::size_t BuildDisconnectResp(u8* out, Header h) {
    return Begin(out, 12, h, CAPI_DISCONNECT, SUB_RESP);
}

/* ---- the result -------------------------------------------------------- */

unsigned ReasonTextId(u16 reason) {
    // Four consecutive reasons map to four consecutive texts, 0x3303 for example to 44 + 2 = 46. A
    // reason found neither here nor in the cause table yields 0, which ResultText takes as "no
    // text of its own".
    if (reason >= 0x3301 && reason <= 0x3304) {
        return 44u + (reason - 0x3301u);
    }
    if ((reason & 0xFF00) == 0x3400) {
        for (const CauseText& c : kCauseTexts) {
            if (c.cause == (reason & 0xFF)) {
                return c.id;
            }
        }
    }
    return 0;
}

std::string ResultText(const Results& results, const std::function<std::string(unsigned)>& load) {
    std::string text = load(106);
    // Once the logical connection stood, the disconnect reason is left out and the data decides:
    // text 108 needs both directions good, one bad or missing direction gives 109.
    if (results.b3Connected) {
        text += load(107);
        text += load(results.answerDataGood && results.callerDataGood ? 108 : 109);
        return text;
    }
    char line[96];
    // The reason is shown as four hex digits with leading zeros, so 0x3302 gives "error 3302",
    // followed by text 45 for that reason.
    std::snprintf(line, sizeof line, "%s %.4x\n", "error", results.reason);
    text += line;
    if (const unsigned id = ReasonTextId(results.reason); id != 0) {
        text += load(id);
    } else {
        /* Text 48 is a format with the reason as its one argument. */
        const std::string format = load(48);
        char reasonText[96];
        std::snprintf(reasonText, sizeof reasonText, format.c_str(), results.reason);
        text += reasonText;
    }
    text += "\n";
    return text;
}

std::string FirstMsn(const u8* value, std::size_t length) {
    // The value is read as up to eight slots of 33 bytes, each a string of at most 32 characters
    // and its terminating zero.
    constexpr std::size_t kSlot = 33;
    for (std::size_t at = 0; at + 1 <= length && at < 8 * kSlot; at += kSlot) {
        // The last slot may be cut short: with 40 bytes the second slot starts at 33 and has room
        // for 7. The cap of kSlot - 1 keeps an unterminated slot from running into the next one.
        const std::size_t room = length - at < kSlot - 1 ? length - at : kSlot - 1;
        std::size_t n = 0;
        while (n < room && value[at + n] != 0) {
            ++n;
        }
        // Empty slots are skipped, so the first number found wins even if it is not in slot 0. A
        // length of zero never enters the loop and yields an empty string.
        if (n > 0) {
            return std::string(reinterpret_cast<const char*>(value + at), n);
        }
    }
    return {};
}

/* ---- the own number ---------------------------------------------------- */

namespace {

constexpr std::size_t kNumberValueBytes = 64;
constexpr std::size_t kDriverValueBytes = 40;
constexpr std::size_t kCompatibleIdsBytes = 128;
constexpr char kMfChild[] = "Enum\\MF\\CHILD0000";
constexpr char kRootNet[] = "Enum\\Root\\Net";
constexpr char kClass9x[] = "system\\CurrentControlSet\\Services\\Class\\";
constexpr char kServicesNt[] = "system\\CurrentControlSet\\Services\\";
constexpr char kNetworkCards[] = "SOFTWARE\\MICROSOFT\\Windows NT\\CurrentVersion\\NetworkCards";

struct NumberKeys {
    std::string adapter; /* empty: none found */
    // May be empty like the adapter's; SettingsNumber passes over an empty key.
    std::string wan;
};

/* Windows 9x: the adapter's key by its multi-function child, the WAN
   miniport's by its compatible id among the root's network devices. */
NumberKeys Keys9x(NumberRegistry& registry) {
    NumberKeys keys;
    for (const std::string& child : registry.Subkeys(kMfChild)) {
        if (child.find(kAdapterHardwareId) == std::string::npos) {
            continue;
        }
        const std::string driver =
            registry.Text(std::string(kMfChild) + "\\" + child, "Driver", kDriverValueBytes);
        // A child without a Driver value leaves the key empty, and the search still ends at the
        // first child that matches.
        if (!driver.empty()) {
            keys.adapter = kClass9x + driver + "\\Properties";
        }
        break;
    }
    for (const std::string& device : registry.Subkeys(kRootNet)) {
        const std::string key = std::string(kRootNet) + "\\" + device;
        // The whole text must be equal here, whereas the adapter above is matched by a part of the
        // key's name.
        if (registry.Text(key, "CompatibleIDs", kCompatibleIdsBytes) != "*QEVWan95") {
            continue;
        }
        const std::string driver = registry.Text(key, "Driver", kDriverValueBytes);
        if (!driver.empty()) {
            keys.wan = kClass9x + driver;
        }
        break;
    }
    return keys;
}

/* Windows NT: the adapter's service, and the WAN miniport's service named
   by its network card entry. */
NumberKeys KeysNt(NumberRegistry& registry) {
    NumberKeys keys;
    // This path is fixed and set without looking whether the key exists, so on NT the adapter's
    // key is never empty and its values are asked for first.
    keys.adapter = std::string(kServicesNt) + "QEV100\\Properties";
    for (const std::string& card : registry.Subkeys(kNetworkCards)) {
        const std::string key = std::string(kNetworkCards) + "\\" + card;
        // The entry names the service, and the number lies below that service's own key, hence the
        // two steps.
        if (registry.Text(key, "ProductName", kNumberValueBytes) != "QEVWANNT") {
            continue;
        }
        const std::string service = registry.Text(key, "ServiceName", kNumberValueBytes);
        if (!service.empty()) {
            keys.wan = kServicesNt + service + "\\Parameters";
        }
        break;
    }
    return keys;
}

} // namespace

std::string SettingsNumber(NumberRegistry& registry, SystemVersion version) {
    // Both keys stay empty on a system that is neither NT nor of major version 4, and the result
    // is then an empty string.
    NumberKeys keys;
    if (version.windowsNT) {
        keys = KeysNt(registry);
    } else if (version.major == 4) {
        keys = Keys9x(registry);
    }
    struct Source {
        // A reference into `keys`, which has to outlive the list of sources; both are locals of
        // SettingsNumber.
        const std::string& key;
        const char* name;
    };
    const char* wan0 = version.windowsNT ? "CPN1" : "Line0.Channel0.Phone";
    const char* wan1 = version.windowsNT ? "CPN2" : "Line0.Channel1.Phone";
    // The order is the priority: the adapter's two numbers before the WAN miniport's two. The
    // first value that is not empty is returned.
    const Source sources[] = {
        {keys.adapter, "DN1"},
        {keys.adapter, "DN2"},
        {keys.wan, wan0},
        {keys.wan, wan1},
    };
    for (const Source& source : sources) {
        if (source.key.empty()) {
            continue;
        }
        std::string number = registry.Text(source.key, source.name, kNumberValueBytes);
        if (!number.empty()) {
            return number;
        }
    }
    return {};
}

/* ---- the applications -------------------------------------------------- */

struct LineTester::Incoming {
    // Points into the application's receive buffer and is not a copy, so it is valid only while
    // the message is being dispatched.
    const u8* bytes;
    std::size_t length;   /* the message's own length */
    std::size_t returned; /* what the get returned: the message and its data */
    u8 command;
    u8 subcommand;
    u16 number;
    u32 address;
};

// Each row is a state, a column from PhysicalColumn, and the action. A pair without a row is
// ignored, as the confirmations of ALERT and DISCONNECT are: clearing ends with DISCONNECT_IND.
// CONNECT_ACTIVE_IND is taken in two states, one reached by the calling side and one by the
// answering side. B3 messages count only while the call is connected.
const LineTester::Row LineTester::kPhysicalRows[] = {
    {PHYS_IDLE, 2, &LineTester::IncomingCall},
    {PHYS_CONNECT_REQ, 1, &LineTester::CallConfirmed},
    {PHYS_CONFIRMED, 3, &LineTester::CallActive},
    {PHYS_CONNECT_RESP, 3, &LineTester::CallActive},
    {PHYS_CONFIRMED, 5, &LineTester::CallCleared},
    {PHYS_INCOMING, 5, &LineTester::CallCleared},
    {4, 5, &LineTester::CallCleared},
    {PHYS_CONNECT_RESP, 5, &LineTester::CallCleared},
    {PHYS_CLEARING, 5, &LineTester::CallCleared},
    {PHYS_CONNECTED, 5, &LineTester::CallCleared},
    {PHYS_CONNECTED, 6, &LineTester::B3Dispatch},
};

// The columns are those of LogicalColumn. DISCONNECT_B3_IND has a row for several states since
// either end may clear at different stages, while data is taken only when the connection is
// active.
const LineTester::Row LineTester::kLogicalRows[] = {
    {LOG_NONE, 1, &LineTester::B3Offered},
    {LOG_B3_REQ, 0, &LineTester::B3Confirmed},
    {2, 4, &LineTester::B3Cleared},
    {LOG_B3_UP, 4, &LineTester::B3Cleared},
    {4, 4, &LineTester::B3Cleared},
    {LOG_B3_CLEARING, 4, &LineTester::B3Cleared},
    {LOG_B3_ACTIVE, 4, &LineTester::B3Cleared},
    {LOG_B3_UP, 2, &LineTester::B3Active},
    {LOG_B3_ACTIVE, 6, &LineTester::DataReceived},
};

namespace {

/* A sparse table of rows made dense once; a row out of range or twice
   is a fault of this file and stops the program at its first use. */
template <typename Action, std::size_t States, std::size_t Columns, typename RowList>
std::array<std::array<Action, Columns>, States> Dense(const RowList& rows) {
    // The braces set every entry to null, which serves both as "ignore this message" and as the
    // mark that a cell is still free for a row.
    std::array<std::array<Action, Columns>, States> table{};
    for (const auto& row : rows) {
        // The range tests come first, so the table is indexed only with values known to fit.
        if (row.state < 0 || row.state >= static_cast<int>(States) || row.column < 0 ||
            row.column >= static_cast<int>(Columns) || table[row.state][row.column] != nullptr) {
            std::abort();
        }
        table[row.state][row.column] = row.action;
    }
    return table;
}

} // namespace

LineTester::LineTester(TestDevice& device, TestDialog& dialog, u8 controller)
    : device_(device), dialog_(dialog), controller_(controller) {
    for (TestApp& a : apps_) {
        // An application without a call keeps the controller number as its address; IncomingCall
        // compares the low seven bits of an offered call with it.
        a.address = controller;
    }
}

bool LineTester::RegisterBoth() {
    for (int i = 0; i < 2; ++i) {
        u16 id = 0;
        // An id of 0 counts as a failure even if the call succeeds, because 0 marks an application
        // as not registered. Release skips such an application, so releasing both is right
        // whichever of the two failed.
        if (!device_.Register(i, &id) || id == 0) {
            Release(CALLING);
            Release(ANSWERING);
            return false;
        }
        apps_[i].applId = id;
    }
    return true;
}

void LineTester::Release(int app) {
    if (apps_[app].applId != 0) {
        device_.Release(app, apps_[app].applId);
        // Clearing the id makes a second Release do nothing.
        apps_[app].applId = 0;
    }
}

Header LineTester::HeaderOf(int app, u16 number, u32 address) const {
    return Header{apps_[app].applId, number, address};
}

bool LineTester::Send(int app, const u8* request, std::size_t length) {
    return device_.Put(app, request, length);
}

bool LineTester::Listen(u32 cipMask) {
    TestApp& a = apps_[ANSWERING];
    // The lock is held until the new listen state is stored. Dispatch takes the same lock, so a
    // quick confirmation cannot be applied to the old state.
    std::lock_guard<std::mutex> hold(a.lock);
    u8 m[kBufferSize];
    const std::size_t length = BuildListenReq(m, HeaderOf(ANSWERING, 1, controller_), cipMask);
    if (!Send(ANSWERING, m, length)) {
        return false;
    }
    a.listen = cipMask != 0 ? LISTEN_REQUESTED : LISTEN_OFF_REQUESTED;
    return true;
}

bool LineTester::BothIdle() const {
    // This takes no lock, because CallCleared calls it while holding one application's lock, and
    // locking that mutex again would be undefined.
    return apps_[CALLING].physical == PHYS_IDLE && apps_[ANSWERING].physical == PHYS_IDLE;
}

bool LineTester::CanClear() const {
    const u16 p = apps_[CALLING].physical;
    const u16 l = apps_[CALLING].logical;
    // These state lists are the same as in ClearLocked and have to be changed together with them.
    return p == 2 || p == 3 || p == 4 || p == 5 || p == 8 || l == 2 || l == 3 || l == 4 || l == 7;
}

bool LineTester::Start(const std::string& number) {
    if (number.empty()) {
        return false;
    }
    TestApp& a = apps_[CALLING];
    std::lock_guard<std::mutex> hold(a.lock);
    {
        // The lock order is the application's lock first and the results' lock inside it, as in
        // the actions. The old results go before the request is sent, so nothing from an earlier
        // call can show up in the new one.
        std::lock_guard<std::mutex> r(resultsLock_);
        results_ = Results{};
    }
    u8 m[kBufferSize];
    const std::size_t length = BuildConnectReq(m, HeaderOf(CALLING, 1, controller_), number);
    if (!Send(CALLING, m, length)) {
        return false;
    }
    // The state changes only after the request was accepted; on failure the application stays as
    // it was.
    SetPhysical(CALLING, PHYS_CONNECT_REQ);
    return true;
}

void LineTester::ClearCall() {
    // ClearLocked expects this lock to be held. B3Cleared calls it directly, since it already runs
    // under the lock taken in Dispatch.
    std::lock_guard<std::mutex> hold(apps_[CALLING].lock);
    ClearLocked();
}

void LineTester::ClearLocked() {
    TestApp& a = apps_[CALLING];
    const u16 l = a.logical;
    u8 m[kBufferSize];
    // Nothing is sent in these two states, not even the physical disconnect.
    if (l == 5 || l == 6) {
        return;
    }
    // A call is cleared from the top down. With a logical connection up, only that is disconnected
    // now; when its DISCONNECT_B3_IND arrives, B3Cleared calls this method again and the physical
    // part below is sent.
    if (l == 2 || l == 3 || l == 4 || l == 7) {
        const std::size_t length = BuildDisconnectB3Req(m, HeaderOf(CALLING, 1, a.address));
        if (Send(CALLING, m, length)) {
            SetLogical(CALLING, LOG_B3_CLEARING);
        }
        return;
    }
    const u16 p = a.physical;
    if (p == 2 || p == 3 || p == 4 || p == 5 || p == 8) {
        // The physical request addresses the call, so the connection's half of the address is
        // masked off. If sending fails, the state stays and clearing can be tried again.
        const std::size_t length = BuildDisconnectReq(m, HeaderOf(CALLING, 1, a.address & 0xFFFF));
        if (Send(CALLING, m, length)) {
            SetPhysical(CALLING, PHYS_CLEARING);
        }
    }
}

bool LineTester::SendPattern(int app) {
    TestApp& a = apps_[app];
    std::lock_guard<std::mutex> hold(a.lock);
    if (a.logical != LOG_B3_ACTIVE) {
        return false;
    }
    for (std::size_t i = 0; i < kPatternSize; ++i) {
        // The two directions carry mirrored patterns, so a side cannot take its own data for the
        // other's: byte 5 is 0x05 from the calling side and 0xFA from the answering side.
        // DataReceived checks the same rule from the receiving end.
        pattern_[i] = static_cast<u8>(app == CALLING ? i : 0xFF - i);
    }
    u8 m[kBufferSize];
    const std::size_t length = BuildDataB3Req(m, HeaderOf(app, 1, a.address), pattern_);
    return Send(app, m, length);
}

Results LineTester::results() const {
    std::lock_guard<std::mutex> r(resultsLock_);
    return results_;
}

void LineTester::SetPhysical(int app, u16 state) {
    apps_[app].physical = state;
    // The dialog is told only about the calling side, and only about states up to PHYS_CONFIRMED.
    if (app == CALLING && state <= PHYS_CONFIRMED) {
        dialog_.Post(WM_LT_PHYSICAL, state);
    }
    // No logical connection outlives its call, so going idle resets that state too. For the
    // calling side this posts a second message, after the physical one.
    if (state == PHYS_IDLE) {
        SetLogical(app, LOG_NONE);
    }
}

void LineTester::SetLogical(int app, u16 state) {
    apps_[app].logical = state;
    if (app == CALLING && (state == LOG_NONE || state == LOG_B3_REQ || state == LOG_B3_UP)) {
        dialog_.Post(WM_LT_LOGICAL, state);
    }
}

bool LineTester::ReadOnce(int app) {
    TestApp& a = apps_[app];
    std::size_t returned = 0;
    // The get runs without the application's lock, so a request being sent for it does not have to
    // wait for the get to return. Each application has its own receive buffer.
    if (!device_.Get(app, a.applId, a.receive, &returned)) {
        return false;
    }
    // The count is capped at the buffer's size, since all later length checks rest on it. The
    // result is true even if the message is then ignored; false means that the get failed.
    Dispatch(app, a.receive, returned < kBufferSize ? returned : kBufferSize);
    return true;
}

void LineTester::Dispatch(int app, const u8* message, std::size_t returned) {
    // This test precedes the reading of any header field.
    if (returned < kHeaderSize) {
        return;
    }
    Incoming m{message,
               U16(message + kOffsetLength),
               returned,
               message[kOffsetCommand],
               message[kOffsetSubcommand],
               U16(message + kOffsetNumber),
               U32(message + kOffsetAddress)};
    // The message's own length may be smaller than what was returned, the rest being data, but not
    // larger. DataReceived relies on this when it subtracts the two.
    if (m.length < kHeaderSize || m.length > returned) {
        return;
    }
    // The driver sends only confirmations and indications to an application; requests and
    // responses go the other way.
    if (m.subcommand != SUB_CONF && m.subcommand != SUB_IND) {
        return;
    }
    TestApp& a = apps_[app];
    std::lock_guard<std::mutex> hold(a.lock);
    if (U16(message + kOffsetApplId) != a.applId) {
        return;
    }
    DispatchLocked(app, m);
}

void LineTester::DispatchLocked(int app, const Incoming& m) {
    // Built once, at the first message, and shared by both applications; the states that index it
    // are kept per application.
    static const auto table = Dense<Action, kPhysicalStates, kPhysicalColumns>(kPhysicalRows);
    TestApp& a = apps_[app];
    if (m.command == CAPI_FACILITY || m.command == CAPI_INFO) {
        return;
    }
    // Listening is independent of the call's state, so its confirmation is handled before the
    // table.
    if (m.command == CAPI_LISTEN && m.subcommand == SUB_CONF) {
        if (m.length < kHeaderSize + 2) {
            return;
        }
        const u16 listen = a.listen;
        // Info 0 means the request took effect; otherwise the state from before the request
        // returns. A refused LISTEN_REQUESTED becomes LISTEN_OFF, a refused switching off becomes
        // LISTEN_ON.
        if (U16(m.bytes + 12) == 0) {
            a.listen = listen == LISTEN_REQUESTED ? LISTEN_ON : LISTEN_OFF;
        } else {
            a.listen = listen == LISTEN_REQUESTED ? LISTEN_OFF : LISTEN_ON;
        }
        return;
    }
    const int column = PhysicalColumn(m.command, m.subcommand);
    const u16 state = a.physical;
    if (state >= kPhysicalStates || m.length < PhysicalMinimum(column)) {
        return;
    }
    if (const Action action = table[state][column]; action != nullptr) {
        (this->*action)(app, m);
    }
}

void LineTester::B3Dispatch(int app, const Incoming& m) {
    static const auto table = Dense<Action, kLogicalStates, kLogicalColumns>(kLogicalRows);
    TestApp& a = apps_[app];
    // Only the PLCI is compared, because a new connection's message carries a high half that the
    // stored address does not have yet. Actions on an existing connection compare the full address
    // themselves.
    if (!PlciMatches(m.address, a.address) || m.command == CAPI_SELECT_B_PROTOCOL) {
        return;
    }
    const int column = LogicalColumn(m.command, m.subcommand);
    const u16 state = a.logical;
    // The column is tested for -1 before it is used as an index.
    if (column < 0 || state >= kLogicalStates || m.length < LogicalMinimum(column)) {
        return;
    }
    if (const Action action = table[state][column]; action != nullptr) {
        (this->*action)(app, m);
    }
}

/* ---- actions ------------------------------------------------------------ */

void LineTester::IncomingCall(int app, const Incoming& m) {
    TestApp& a = apps_[app];
    // The low seven bits of a PLCI are its controller, so a call offered on another controller is
    // passed over.
    if ((m.address & 0x7F) != (a.address & 0x7F)) {
        return;
    }
    u8 out[kBufferSize];
    if (U16(m.bytes + 12) != kCipDigital) {
        /* The PLCI is kept, so that the DISCONNECT_IND that follows the
           refusal is answered and the application becomes idle again. */
        if (Send(app, out, BuildConnectRespReject(out, HeaderOf(app, m.number, m.address)))) {
            a.address = m.address;
            SetPhysical(app, PHYS_CLEARING);
        }
        return;
    }
    SetPhysical(app, PHYS_INCOMING);
    a.address = m.address;
    // The builder fills the buffer while the arguments are evaluated, and Send then gets the
    // pointer and the length. The result of the alert is not needed; only the accepting response
    // moves the state on.
    Send(app, out, BuildAlertReq(out, HeaderOf(app, 1, m.address)));
    if (Send(app, out, BuildConnectRespAccept(out, HeaderOf(app, 1, m.address)))) {
        SetPhysical(app, PHYS_CONNECT_RESP);
    }
}

void LineTester::CallConfirmed(int app, const Incoming& m) {
    // The PLCI is first learnt from this confirmation, so there is no stored one to compare with.
    // An Info other than 0 means no call came about, and the application is idle again.
    apps_[app].address = m.address;
    SetPhysical(app, U16(m.bytes + 12) == 0 ? PHYS_CONFIRMED : PHYS_IDLE);
}

void LineTester::CallActive(int app, const Incoming& m) {
    TestApp& a = apps_[app];
    if (!PlciMatches(m.address, a.address)) {
        return;
    }
    SetPhysical(app, PHYS_CONNECTED);
    u8 out[kBufferSize];
    Send(app, out, BuildConnectActiveResp(out, HeaderOf(app, m.number, m.address)));
    // Only the calling side opens the logical connection; the answering side waits for the
    // CONNECT_B3_IND that B3Offered handles.
    if (app == CALLING &&
        Send(app, out, BuildConnectB3Req(out, HeaderOf(app, 1, m.address & 0xFFFF)))) {
        SetLogical(app, LOG_B3_REQ);
    }
}

void LineTester::CallCleared(int app, const Incoming& m) {
    TestApp& a = apps_[app];
    if (!PlciMatches(m.address, a.address)) {
        return;
    }
    SetLogical(app, LOG_NONE);
    u8 out[kBufferSize];
    Send(app, out, BuildDisconnectResp(out, HeaderOf(app, m.number, m.address)));
    // Only the controller number remains, as after construction: 0x0101 becomes 0x01. The response
    // above still needed the full address from the message.
    a.address = a.address & 0x7F;
    if (app == CALLING) {
        std::lock_guard<std::mutex> r(resultsLock_);
        results_.reason = U16(m.bytes + 12);
    }
    SetPhysical(app, PHYS_IDLE);
    // An application that clears while the other is still busy posts nothing, so the result
    // appears when the last one is idle. The reason is stored before this, ready for whoever reads
    // results() on the message.
    if (BothIdle()) {
        dialog_.Post(WM_LT_RESULT, 0);
    }
}

void LineTester::B3Offered(int app, const Incoming& m) {
    TestApp& a = apps_[app];
    // The first parameter byte is the NCPI's length. An offer with a non-empty NCPI is refused
    // with 2 and waits in LOG_B3_CLEARING for its DISCONNECT_B3_IND.
    const bool ncpi = m.bytes[12] != 0;
    u8 out[kBufferSize];
    if (Send(app, out, BuildConnectB3Resp(out, HeaderOf(app, m.number, m.address), ncpi ? 2 : 0))) {
        // From here on the address includes the connection's half, which the later actions compare
        // in full.
        a.address = m.address;
        SetLogical(app, ncpi ? LOG_B3_CLEARING : LOG_B3_UP);
    }
}

void LineTester::B3Confirmed(int app, const Incoming& m) {
    if (U16(m.bytes + 12) == 0) {
        apps_[app].address = m.address;
        SetLogical(app, LOG_B3_UP);
    } else {
        // The call itself stays connected; only the logical connection failed, and the address
        // remains the bare PLCI.
        SetLogical(app, LOG_NONE);
    }
}

void LineTester::B3Active(int app, const Incoming& m) {
    TestApp& a = apps_[app];
    if (m.address != a.address) {
        return;
    }
    SetLogical(app, LOG_B3_ACTIVE);
    u8 out[kBufferSize];
    Send(app, out, BuildConnectB3ActiveResp(out, HeaderOf(app, m.number, m.address)));
    if (app == CALLING) {
        std::lock_guard<std::mutex> r(resultsLock_);
        results_.b3Connected = true;
    }
    // Each side checks after setting its own state, so the later of the two posts. The other
    // side's state is read without its lock, since two threads each holding one lock and wanting
    // the other would block for good.
    if (apps_[CALLING].logical == LOG_B3_ACTIVE && apps_[ANSWERING].logical == LOG_B3_ACTIVE) {
        dialog_.Post(WM_LT_B3_ACTIVE, 0);
    }
}

void LineTester::DataReceived(int app, const Incoming& m) {
    TestApp& a = apps_[app];
    if (m.address != a.address) {
        return;
    }
    /* The data lies behind the message in the same buffer. */
    const std::size_t dataLength = U16(m.bytes + kDataB3OffsetLength);
    // The subtraction cannot wrap, because Dispatch let only messages through whose length is at
    // most what was returned.
    if (dataLength > m.returned - m.length) {
        return;
    }
    u8 out[kBufferSize];
    // The response goes out whatever the data holds, as it concerns the block's handle and not its
    // content.
    Send(app, out,
         BuildDataB3Resp(out, HeaderOf(app, m.number, m.address),
                         U16(m.bytes + kDataB3OffsetHandle)));
    // A block of another size leaves the results as they are, but the dialog is still told that
    // data came.
    if (dataLength == kPatternSize) {
        const u8* data = m.bytes + m.length;
        bool good = true;
        for (std::size_t i = 0; i < kPatternSize && good; ++i) {
            // The mirror of SendPattern: the answering side expects 0, 1, 2 and the calling side
            // 0xFF, 0xFE, 0xFD. The loop ends at the first wrong byte.
            good = data[i] == static_cast<u8>(app == ANSWERING ? i : 0xFF - i);
        }
        std::lock_guard<std::mutex> r(resultsLock_);
        (app == ANSWERING ? results_.answerDataGood : results_.callerDataGood) = good;
    }
    dialog_.Post(app == ANSWERING ? WM_LT_ANSWER_DATA : WM_LT_REPLY_DATA, 0);
}

void LineTester::B3Cleared(int app, const Incoming& m) {
    TestApp& a = apps_[app];
    if (m.address != a.address) {
        return;
    }
    SetLogical(app, LOG_NONE);
    // The connection is gone but the call still stands, so the address shrinks to the PLCI,
    // 0x00010101 to 0x0101, which the physical disconnect and CallCleared go by.
    a.address = m.address & 0xFFFF;
    u8 out[kBufferSize];
    Send(app, out, BuildDisconnectB3Resp(out, HeaderOf(app, m.number, m.address)));
    if (app == CALLING) {
        // With the logical state reset above, this call goes on to the physical disconnect. The
        // answering side sends none and waits for its DISCONNECT_IND.
        ClearLocked();
    }
}

} // namespace orva::line_test
