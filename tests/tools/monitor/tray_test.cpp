// The tray dialog's decisions as table rows: the icon state and the icon
// ids for channel states of passive lines and terminal adapters, the tip,
// the line menu and the main menu for the tools' states, the panes'
// statistics, and the multilink table from the bundle records of the
// dispatch to the RAS connection matched and the entry freed.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orva/resource_ids.h"
#include "records.h"
#include "tray.h"

namespace orva::monitor {
namespace {

constexpr std::uint32_t kPassiveIsa = 0x01;        // bus 0, passive family
constexpr std::uint32_t kSerialAdapter = 0x40 | 4; // bus 4, active family
constexpr std::uint32_t kUsbAdapter = 0x30;        // bus 3, active family
// Differs from kUsbAdapter in the lowest bit alone, so the two together show that the family, not
// the bus, decides whether states 2 and 3 are displayed.
constexpr std::uint32_t kUsbPassive = 0x31;        // bus 3, passive family
constexpr std::uint32_t kDownload = 1u << 14;

MonitorContext Lines(std::initializer_list<const char*> names) {
    MonitorContext c{};
    c.lineCount = static_cast<std::uint32_t>(names.size());
    std::uint32_t line = 0;
    for (const char* name : names) {
        // At most 15 characters are copied, so the byte behind them keeps the zero of the fresh
        // context and ends the name.
        std::strncpy(c.lineNames[line], name, 15);
        c.lineNamed[line] = name[0] != 0 ? 1 : 0;
        c.namedLineCount = static_cast<std::uint8_t>(c.namedLineCount + c.lineNamed[line]);
        c.lineFlags[line] = kPassiveIsa;
        ++line;
    }
    // No line is current until a test sets one itself.
    c.currentLine = kNoLine;
    // Pane p starts on channel p, so D, B1 and B2 are each shown once.
    for (std::uint32_t p = 0; p < kPaneCount; ++p) {
        c.paneChannels[p] = static_cast<std::uint8_t>(p);
    }
    return c;
}

TEST(TrayIcon, StateAndIdsFollowTheChannelsOfThePanes) {
    struct Case {
        const char* what;
        std::uint32_t flags;
        std::uint8_t states; // line 0's byte: bits 0-1 D, 2-3 B1, 4-5 B2
        std::uint8_t paneLine[3];
        std::uint8_t paneChannel[3];
        // Pane 0 fills bits 4-5, pane 1 bits 2-3 and pane 2 bits 0-1, the reverse of the channel
        // order in the state byte.
        std::uint8_t expected;
    };
    // Serial adapter with 0x39: D is 1, B1 is 2 and B2 is 3, which gives 0x10 + 0x08 + 0x03 =
    // 0x1B. On a passive line any state but 0 shows as 1, so 0x3F gives 0x15. A pane whose line or
    // channel does not exist adds 0 and leaves the other panes alone.
    const Case cases[] = {
        {"all idle", kPassiveIsa, 0x00, {0, 0, 0}, {0, 1, 2}, 0x00},
        {"D up", kPassiveIsa, 0x01, {0, 0, 0}, {0, 1, 2}, 0x10},
        {"D up, B1 in a call", kPassiveIsa, 0x05, {0, 0, 0}, {0, 1, 2}, 0x14},
        {"a passive line's state 2 shows as 1", kPassiveIsa, 0x08, {0, 0, 0}, {0, 1, 2}, 0x04},
        {"a passive line's state 3 shows as 1", kPassiveIsa, 0x3F, {0, 0, 0}, {0, 1, 2}, 0x15},
        {"a serial adapter shows 1 to 3", kSerialAdapter, 0x39, {0, 0, 0}, {0, 1, 2}, 0x1B},
        {"a USB adapter shows 1 to 3", kUsbAdapter, 0x2E, {0, 0, 0}, {0, 1, 2}, 0x2E},
        {"a passive USB line shows 1", kUsbPassive, 0x2E, {0, 0, 0}, {0, 1, 2}, 0x15},
        {"panes on other channels", kPassiveIsa, 0x10, {0, 0, 0}, {2, 2, 0}, 0x14},
        {"a pane on a line of no byte", kPassiveIsa, 0x3F, {0, 40, 0}, {0, 1, 2}, 0x11},
        {"a pane on a channel of none", kPassiveIsa, 0x3F, {0, 0, 0}, {7, 1, 2}, 0x05},
    };
    for (const Case& c : cases) {
        MonitorContext context = Lines({"Orva ISA"});
        context.lineFlags[0] = c.flags;
        context.lineStates[1] = c.states;
        context.lineStates[0] = 0xFF; // position 0 is no line's
        std::memcpy(context.paneLines, c.paneLine, 3);
        std::memcpy(context.paneChannels, c.paneChannel, 3);
        // Stored before the ids are asked for, which are 400 and 300 plus this state: 0x1B is 27
        // and gives 427 and 327.
        context.iconState = ComputeIconState(&context);
        EXPECT_EQ(context.iconState, c.expected) << c.what;
        EXPECT_EQ(IdleIconId(&context), 400u + c.expected) << c.what;
        EXPECT_EQ(ActivityIconId(&context), 300u + c.expected) << c.what;
    }
    // A line's states show for that line only: the panes follow line 1.
    MonitorContext two = Lines({"A", "B"});
    two.lineStates[1] = 0x15;
    two.lineStates[2] = 0x01;
    std::memset(two.paneLines, 1, 3);
    EXPECT_EQ(ComputeIconState(&two), 0x10);
    // No named line: 463 and 363, whatever the state.
    MonitorContext none = Lines({""});
    // With a named line this state would give 421 and 321.
    none.iconState = 0x15;
    EXPECT_EQ(IdleIconId(&none), 463u);
    EXPECT_EQ(ActivityIconId(&none), 363u);
    // A context with no lines at all gives the same icon as one whose lines have no names.
    MonitorContext empty{};
    EXPECT_EQ(IdleIconId(&empty), 463u);
}

TEST(TrayTip, VersionLineNameOrNoLineCutTo63) {
    char tip[TIP_SIZE];
    ComposeTip("ORVA ISDN 3.03 rev. 7", "Orva ISA", tip);
    EXPECT_STREQ(tip, "ORVA ISDN 3.03 rev. 7 - Orva ISA");
    ComposeTip("ORVA ISDN 3.03 rev. 7", "no adapter", tip);
    EXPECT_STREQ(tip, "ORVA ISDN 3.03 rev. 7 - no adapter");
    // 61 characters and the first two of the separator's three make 63, so the cut falls inside
    // the separator and nothing of the name is left.
    const std::string head(61, 'h');
    ComposeTip(head.c_str(), "Orva ISA", tip);
    EXPECT_EQ(std::string(tip), head + " -");
    EXPECT_EQ(std::strlen(tip), 63u);

    // The third name is exactly 15 characters long, the most that Lines copies.
    MonitorContext c = Lines({"A", "", "Third line name"});
    c.currentLine = 2;
    EXPECT_STREQ(CurrentLineName(&c), "Third line name");
    c.currentLine = 1; // not named
    EXPECT_EQ(CurrentLineName(&c), nullptr);
    c.currentLine = kNoLine;
    EXPECT_EQ(CurrentLineName(&c), nullptr);
    c.currentLine = 2;
    c.lineCount = 2; // the line is gone
    EXPECT_EQ(CurrentLineName(&c), nullptr);
}

// Writes a menu as one string so that a whole menu can be compared at once. An entry reads
// command/textId=text with a star when checked, and parts that are 0 or empty are left out, as in
// "40018/115" or "40041=#2#-B*".
std::string Describe(const std::vector<MenuEntry>& menu) {
    std::string out;
    for (const MenuEntry& e : menu) {
        if (!out.empty()) {
            out += " ";
        }
        // Command 0 marks a submenu, which is written in brackets as its title's text id and then
        // its own entries.
        if (e.command == 0) {
            out += "[" + std::to_string(e.textId) + ":" + Describe(e.submenu) + "]";
            continue;
        }
        out += std::to_string(e.command);
        if (e.textId != 0) {
            out += "/" + std::to_string(e.textId);
        }
        if (!e.text.empty()) {
            out += "=" + e.text;
        }
        if (e.checked) {
            out += "*";
        }
    }
    return out;
}

TEST(TrayMenus, LineMenuListsTheNamedLinesWithTheCurrentMarked) {
    struct Case {
        std::vector<const char*> names;
        std::uint32_t current;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{"Orva ISA"}, 0, ""},
        {{"Orva ISA", ""}, 0, ""},
        {{"A", "B"}, 1, "40040=#1#-A 40041=#2#-B*"},
        {{"Orva ISA", "", "Orva USB"}, 2, "40040=#1#-Orva ISA 40042=#3#-Orva USB*"},
        {{"A", "B", "C"}, kNoLine, "40040=#1#-A 40041=#2#-B 40042=#3#-C"},
        {{"", ""}, kNoLine, ""},
    };
    for (const Case& c : cases) {
        // namedLineCount stays 0 here, so the expected menus come out only if the named lines are
        // found through lineNamed.
        MonitorContext context{};
        context.lineCount = static_cast<std::uint32_t>(c.names.size());
        for (std::size_t line = 0; line < c.names.size(); ++line) {
            std::strncpy(context.lineNames[line], c.names[line], 15);
            context.lineNamed[line] = c.names[line][0] != 0 ? 1 : 0;
        }
        context.currentLine = c.current;
        EXPECT_EQ(Describe(BuildLineMenu(&context)), c.expected) << c.names.size();
    }
    // The longest name on the highest line number of a full table must come through uncut.
    EXPECT_EQ(LineMenuText(14, "fifteen chars.."), "#15#-fifteen chars..");
}

TEST(TrayMenus, MainMenuOffersWhatTheToolsStatesAllow) {
    struct Case {
        const char* what;
        bool named;
        std::uint32_t flags;
        ToolsState tools;
        std::vector<std::pair<std::uint32_t, const char*>> bundles; // entry number, RAS entry
        const char* expected;
    };
    // The default state has all tools free and no viewer loaded; the states below each change it
    // in one or two places.
    const ToolsState free{};
    ToolsState viewer = free;
    viewer.viewerLoaded = true;
    ToolsState lineTest = free;
    lineTest.lineTestFree = false;
    ToolsState lineTestAndViewer = lineTest;
    lineTestAndViewer.viewerLoaded = true;
    ToolsState applet = free;
    applet.appletFree = false;
    ToolsState multilink = free;
    multilink.multilinkFree = false;
    // A loaded viewer removes 40021. With a named line, a running line test, applet or multilink
    // dialog leaves only 40021. Without one, 40019, 40020 and the bundle submenu are gone, but
    // 40018 stays while the line test runs. The submenu title is 224 for one bundle and 225 for
    // several, and its commands are 40024 plus the entry number, so entry 8 gives 40032.
    const std::vector<Case> cases = {
        {"a line, all free", true, kPassiveIsa, free, {}, "40018/115 40020/113 40021/39 40022/26"},
        {"the viewer loaded", true, kPassiveIsa, viewer, {}, "40018/115 40020/113 40022/26"},
        {"the line test runs", true, kPassiveIsa, lineTest, {}, "40021/39"},
        {"the line test runs beside the viewer", true, kPassiveIsa, lineTestAndViewer, {}, ""},
        {"the applet runs", true, kPassiveIsa, applet, {{1, "Office"}}, "40021/39"},
        {"a multilink dialog runs", true, kPassiveIsa, multilink, {{1, "Office"}}, "40021/39"},
        {"download offered by INFO bit 14",
         true,
         kPassiveIsa | kDownload,
         free,
         {},
         "40018/115 40019/114 40020/113 40021/39 40022/26"},
        {"one bundle",
         true,
         kPassiveIsa,
         free,
         {{1, "Office"}},
         "40018/115 [224:40025=Office] 40020/113 40021/39 40022/26"},
        {"bundles, the highest entry first",
         true,
         kPassiveIsa,
         free,
         {{1, "Office"}, {3, "Home"}, {8, "Backup"}},
         "40018/115 [225:40032=Backup 40027=Home 40025=Office] 40020/113 40021/39 40022/26"},
        {"no named line",
         false,
         kPassiveIsa | kDownload,
         free,
         {{1, "Office"}},
         "40018/115 40021/39 40022/26"},
        {"no named line, the line test runs",
         false,
         kPassiveIsa,
         lineTest,
         {},
         "40018/115 40021/39"},
        {"no named line, the applet runs", false, kPassiveIsa, applet, {}, "40021/39"},
    };
    for (const Case& c : cases) {
        MonitorContext context = Lines({c.named ? "Orva ISA" : ""});
        context.lineFlags[0] = c.flags;
        context.currentLine = c.named ? 0 : kNoLine;
        for (const auto& [entry, name] : c.bundles) {
            // A bundle id other than 0 is what marks an entry as used. Entry 3 gets 0x43 and
            // leaves the entries before it free, so the menu has to skip gaps.
            context.multilink[entry - 1].bundleId = static_cast<std::uint16_t>(0x40 + entry);
            std::strcpy(context.multilink[entry - 1].rasEntryName, name);
        }
        EXPECT_EQ(Describe(BuildMainMenu(&context, c.tools)), c.expected) << c.what;
    }
}

TEST(TrayStatistics, EachPaneTakesItsChannelOfItsLine) {
    // Each value tells its kind and channel, so a counter copied from the wrong place is noticed:
    // 302 can only be the frames sent on channel 2.
    ChannelStatistics s{};
    for (std::uint32_t ch = 0; ch < 3; ++ch) {
        s.frames_in[ch] = 100 + ch;
        s.bytes_in[ch] = 200 + ch;
        s.frames_out[ch] = 300 + ch;
        s.bytes_out[ch] = 400 + ch;
        for (int kind = 0; kind < 4; ++kind) {
            s.error_counts[kind][ch] = static_cast<std::uint16_t>(10 * kind + ch);
        }
    }
    MonitorContext c = Lines({"A", "B"});
    c.paneLines[0] = 1;
    c.paneChannels[0] = 2;
    c.paneLines[1] = 0; // another line: unchanged
    c.paneLines[2] = 1;
    c.paneChannels[2] = 9; // no such channel: unchanged
    c.paneStatistics.counters[0][1] = 77;
    CopyPaneStatistics(&c, 1, s);
    const PaneStatistics& p = c.paneStatistics;
    // The first index is the kind, in the order frames in, bytes in, frames out, bytes out; the
    // second is the pane, not the channel. Pane 0 is on channel 2 and therefore gets the values
    // ending in 2.
    EXPECT_EQ(p.counters[0][0], 102u);
    EXPECT_EQ(p.counters[1][0], 202u);
    EXPECT_EQ(p.counters[2][0], 302u);
    EXPECT_EQ(p.counters[3][0], 402u);
    for (int kind = 0; kind < 4; ++kind) {
        EXPECT_EQ(p.errors[kind][0], 10 * kind + 2);
        EXPECT_EQ(p.errors[kind][2], 0);
    }
    EXPECT_EQ(p.counters[0][1], 77u);
    EXPECT_EQ(p.counters[0][2], 0u);
}

// The dial-up services as a table: connections by handle, their states, the
// port behind each modem device.
class Ras : public RasSource {
  public:
    std::vector<RasConnection> connections;
    std::map<Handle, std::uint32_t> states; // a handle not here: unreadable
    std::map<std::string, std::string> ports;
    // Records each lookup, so a test can show that a refused entry did not lead to one.
    std::vector<std::string> ports_asked;

    std::vector<RasConnection> Connections() override { return connections; }
    // An absent handle gives no value, which is different from a state that says disconnected.
    std::optional<std::uint32_t> State(Handle connection) override {
        const auto s = states.find(connection);
        return s == states.end() ? std::nullopt : std::optional(s->second);
    }
    std::optional<std::string> PortOfModem(const std::string& device) override {
        ports_asked.push_back(device);
        const auto p = ports.find(device);
        return p == ports.end() ? std::nullopt : std::optional(p->second);
    }
};

// Turns a plain number into a handle. The tests only compare such handles and never read through
// them.
Handle H(std::uintptr_t n) {
    return reinterpret_cast<Handle>(n);
}

constexpr std::uint32_t kConnected = 0x2000;

// Two connections can be matched by device name and one through its modem's port. The other three
// must each fail for one reason of its own: disconnected, state unreadable, or a device type that
// is neither isdn nor modem.
Ras SeededRas() {
    Ras ras;
    ras.connections = {
        {H(0x10), "Office", "isdn", "ORVA ISDN Line 1"},
        {H(0x14), "Home", "ISDN", "ORVA ISDN Line 2"},
        {H(0x18), "Dial-in", "modem", "Standard Modem"},
        {H(0x1C), "Gone", "isdn", "ORVA ISDN Line 3"},
        {H(0x20), "Unreadable", "isdn", "ORVA ISDN Line 4"},
        {H(0x24), "Other", "vpn", "ORVA ISDN Line 5"},
    };
    // 0x20 is left out on purpose, which makes the state of "Unreadable" unreadable.
    ras.states = {{H(0x10), kConnected},
                  {H(0x14), kConnected},
                  {H(0x18), kConnected},
                  {H(0x1C), RASCS_DISCONNECTED},
                  {H(0x24), kConnected}};
    ras.ports = {{"Standard Modem", "Communications Port (COM3)"}};
    return ras;
}

TEST(TrayMultilink, BundlesAreMatchedToTheirRasConnections) {
    struct Case {
        const char* what;
        const char* bundle;
        std::uintptr_t held; // a handle another entry holds already, or 0
        bool matched;
        std::uintptr_t handle;
        const char* type;
        const char* device;
        const char* entry;
        std::uint8_t isdn;
    };
    // The device type is compared without regard to case and stored as "isdn" even when the
    // service says "ISDN", while device and port names must agree exactly. When nothing matches,
    // the handle and all three texts stay empty.
    const Case cases[] = {
        {"an isdn device of the bundle's name", "ORVA ISDN Line 1", 0, true, 0x10, "isdn",
         "ORVA ISDN Line 1", "Office", 1},
        {"the device type in capitals", "ORVA ISDN Line 2", 0, true, 0x14, "isdn",
         "ORVA ISDN Line 2", "Home", 1},
        {"a modem through its port's name", "Communications Port (COM3)", 0, true, 0x18, "modem",
         "Standard Modem", "Dial-in", 0},
        {"names compare exactly", "orva isdn line 1", 0, false, 0, "", "", "", 0},
        {"the modem's own name is not its port's", "Standard Modem", 0, false, 0, "", "", "", 0},
        {"a connection held by another entry", "ORVA ISDN Line 1", 0x10, false, 0, "", "", "", 0},
        {"a disconnected connection", "ORVA ISDN Line 3", 0, false, 0, "", "", "", 0},
        {"a connection of unreadable state", "ORVA ISDN Line 4", 0, false, 0, "", "", "", 0},
        {"a device of another type", "ORVA ISDN Line 5", 0, false, 0, "", "", "", 0},
    };
    for (const Case& c : cases) {
        Ras ras = SeededRas();
        MonitorContext context{};
        // Another entry is made the holder of the connection before the new one is added. The
        // count is set by hand because AddMultilinkEntry is bypassed here.
        if (c.held != 0) {
            context.multilink[0].bundleId = 0x99;
            context.multilink[0].rasConnection = H(c.held);
            context.multilinkCount = 1;
        }
        const std::uint32_t entry = AddMultilinkEntry(&context, 0x41, 2, c.bundle);
        // 0 would mean that no entry was given, and the index entry - 1 below would then lie
        // outside the table.
        ASSERT_NE(entry, 0u);
        EXPECT_EQ(MatchBundleToConnection(&context, entry, ras), c.matched) << c.what;
        const MultilinkEntry& e = context.multilink[entry - 1];
        EXPECT_EQ(e.rasConnection, H(c.handle)) << c.what;
        EXPECT_STREQ(e.rasDeviceType, c.type) << c.what;
        EXPECT_STREQ(e.rasDeviceName, c.device) << c.what;
        EXPECT_STREQ(e.rasEntryName, c.entry) << c.what;
        EXPECT_EQ(e.matchedIsdn, c.isdn) << c.what;
        // The failed match must not take the connection away from entry 1.
        if (c.held != 0) {
            EXPECT_EQ(FindMultilinkConnection(&context, H(c.held)), 1u);
        }
    }
    // Nothing to read, or an entry of no bundle: unmatched.
    MonitorContext context{};
    // Has no connections, so even a valid new entry stays unmatched.
    Ras none;
    EXPECT_FALSE(MatchBundleToConnection(&context, AddMultilinkEntry(&context, 5, 1, "x"), none));
    Ras seeded = SeededRas();
    EXPECT_FALSE(MatchBundleToConnection(&context, 0, seeded));
    EXPECT_FALSE(MatchBundleToConnection(&context, 9, seeded));
    EXPECT_FALSE(MatchBundleToConnection(&context, 2, seeded)); // free
    // The seeded services include a connected modem, so a search would have asked for its port;
    // the entry number is turned down before that.
    EXPECT_TRUE(seeded.ports_asked.empty());
}

// A RAS entry name as long as the field: cut to it.
TEST(TrayMultilink, LongRasTextsAreCutToTheirFields) {
    Ras ras;
    // 400 characters go into a field that keeps 256 and a terminating zero.
    ras.connections = {{H(4), std::string(400, 'e'), "isdn", "Line"}};
    ras.states = {{H(4), kConnected}};
    MonitorContext context{};
    const std::uint32_t entry = AddMultilinkEntry(&context, 1, 1, "Line");
    ASSERT_TRUE(MatchBundleToConnection(&context, entry, ras));
    EXPECT_EQ(std::string(context.multilink[0].rasEntryName), std::string(256, 'e'));
}

// The bundle records of the dispatch as table rows, into the tray's
// handling: bundle on adds and matches, bundle off frees the entry, or
// tells its open dialog and keeps it until the multilink control goes.
class Posts : public MonitorActions {
  public:
    void Store(const StatusRecordFields&, const std::uint8_t*) override {}
    void ChannelStateChanged() override {}
    void Overflow() override {}
    void AdapterListChanged() override {}
    // Keeps the window, the message and lParam, which carries the entry number, and drops wParam.
    // It reports success, as if the message had been queued.
    bool Post(WindowHandle window, std::uint32_t message, std::uintptr_t,
              std::intptr_t lParam) override {
        posted.push_back({window, message, lParam});
        return true;
    }
    struct Message {
        WindowHandle window;
        std::uint32_t message;
        std::intptr_t lParam;
    };
    std::vector<Message> posted;
};

// Builds a driver record with type and mode at bytes 10 and 11, the bundle id at 12 and 13 with
// the low byte first, and then the name with its zero, if there is one.
std::vector<std::uint8_t> BundleRecord(std::uint8_t type, std::uint8_t mode, std::uint16_t id,
                                       const char* name) {
    std::vector<std::uint8_t> r(12, 0);
    r[10] = type;
    r[11] = mode;
    r.push_back(static_cast<std::uint8_t>(id));
    r.push_back(static_cast<std::uint8_t>(id >> 8));
    if (name != nullptr) {
        r.insert(r.end(), name, name + std::strlen(name) + 1);
    }
    r[8] = static_cast<std::uint8_t>(r.size());
    return r;
}

TEST(TrayMultilink, BundleRecordsThroughTheTray) {
    struct Case {
        const char* what;
        std::uint8_t type;
        std::uint16_t id;
        const char* name;
        bool dialogOpen;
        std::uint32_t message; // posted to the monitor, 0 none
        std::uint16_t entryBundle;
        const char* rasEntry;
        WindowHandle toldDialog;
        std::uint8_t count;
    };
    WindowHandle dialog = H(0x777);
    // Types 9, 10 and 11 are bundle on, off and status. A status for an unknown bundle is treated
    // like bundle on. An entry is kept when no connection is found for it, and a freed entry has
    // bundle id 0 but still holds its old RAS name.
    const Case cases[] = {
        {"bundle on, an isdn line", 9, 0x41, "ORVA ISDN Line 1", false, WM_MON_MLP_ADDED, 0x41,
         "Office", nullptr, 1},
        {"bundle on, through a modem", 9, 0x42, "Communications Port (COM3)", false,
         WM_MON_MLP_ADDED, 0x42, "Dial-in", nullptr, 1},
        {"bundle status of a bundle not known", 11, 0x43, "ORVA ISDN Line 2", false,
         WM_MON_MLP_ADDED, 0x43, "Home", nullptr, 1},
        {"bundle on, no connection", 9, 0x44, "Nowhere", false, WM_MON_MLP_ADDED, 0x44, "", nullptr,
         1},
        {"bundle off", 10, 0x41, nullptr, false, WM_MLP_REMOVED, 0, "Office", nullptr, 0},
        {"bundle off with its dialog open", 10, 0x41, nullptr, true, WM_MLP_REMOVED, 0x41, "Office",
         dialog, 1},
        {"bundle off of no known bundle", 10, 0x55, nullptr, false, 0, 0x41, "Office", nullptr, 1},
    };
    for (const Case& c : cases) {
        MonitorContext context{};
        Ras ras = SeededRas();
        // Bundle off needs a bundle to end; the other types start from an empty table.
        if (c.type == 10) {
            // A known bundle, matched, its dialog open or not.
            const std::uint32_t known = AddMultilinkEntry(&context, 0x41, 2, "ORVA ISDN Line 1");
            ASSERT_TRUE(MatchBundleToConnection(&context, known, ras));
            context.multilink[0].dialogWindow = c.dialogOpen ? dialog : nullptr;
        }
        Posts posts;
        const std::vector<std::uint8_t> r = BundleRecord(c.type, 2, c.id, c.name);
        DispatchDriverRecord(LogRecordView{r.data(), static_cast<std::uint16_t>(r.size())},
                             &context, posts);
        WindowHandle told = nullptr;
        // An off record for an unknown bundle must post nothing and leave the known entry as it
        // was.
        if (c.message == 0) {
            EXPECT_TRUE(posts.posted.empty()) << c.what;
        } else {
            ASSERT_EQ(posts.posted.size(), 1u) << c.what;
            EXPECT_EQ(posts.posted[0].message, c.message) << c.what;
            EXPECT_EQ(posts.posted[0].lParam, 1) << c.what;
            // Dispatching only posts a message; here the test does what its receiver would do. The
            // result of the match is not checked, since the bundle "Nowhere" has no connection;
            // the RAS name below tells whether one was found.
            if (c.message == WM_MON_MLP_ADDED) {
                MatchBundleToConnection(&context, 1, ras);
            } else {
                told = BundleEnded(&context, 1);
            }
        }
        EXPECT_EQ(context.multilink[0].bundleId, c.entryBundle) << c.what;
        EXPECT_STREQ(context.multilink[0].rasEntryName, c.rasEntry) << c.what;
        // The dialog's window comes back only when it is open. The entry then keeps its id and its
        // place in the count and is marked as pending instead of being freed.
        EXPECT_EQ(told, c.toldDialog) << c.what;
        EXPECT_EQ(context.multilink[0].removalPending, c.dialogOpen ? 1 : 0) << c.what;
        EXPECT_EQ(context.multilinkCount, c.count) << c.what;
    }
}

// An entry used again holds nothing of the bundle before it: until the new
// bundle is matched its menu entry names no connection.
TEST(TrayMultilink, AnEntryUsedAgainForgetsTheConnectionBefore) {
    MonitorContext context{};
    Ras ras = SeededRas();
    ASSERT_TRUE(MatchBundleToConnection(
        &context, AddMultilinkEntry(&context, 0x41, 2, "ORVA ISDN Line 1"), ras));
    // Set by hand so that the check below shows the mark being cleared for the next bundle.
    context.multilink[0].changePosted = 1;
    // Takes the bundle id, not the entry number.
    RemoveMultilinkEntry(&context, 0x41);
    // The freed entry 1 is handed out again, so whatever the old bundle left in it would now show
    // under the new one.
    ASSERT_EQ(AddMultilinkEntry(&context, 0x42, 3, "Nowhere"), 1u);
    EXPECT_FALSE(MatchBundleToConnection(&context, 1, ras));
    const MultilinkEntry& e = context.multilink[0];
    EXPECT_STREQ(e.rasEntryName, "");
    EXPECT_STREQ(e.rasDeviceName, "");
    EXPECT_STREQ(e.rasDeviceType, "");
    EXPECT_EQ(e.matchedIsdn, 0);
    EXPECT_EQ(e.changePosted, 0);
    ToolsState tools;
    // The bundle submenu is offered only when a line is named, so a copy gets a named and current
    // line.
    MonitorContext named = context;
    named.lineCount = 1;
    named.lineNamed[0] = 1;
    named.currentLine = 0;
    const std::vector<MenuEntry> menu = BuildMainMenu(&named, tools);
    // Stops the test before menu[1], the bundle submenu behind the first entry, is read from a
    // menu that is too short.
    ASSERT_GE(menu.size(), 2u);
    ASSERT_EQ(menu[1].submenu.size(), 1u);
    // Unmatched, the entry goes by the bundle's name.
    EXPECT_EQ(menu[1].submenu[0].text, "Nowhere");
}

TEST(TrayMultilink, RemovingAndEndingEntries) {
    MonitorContext c{};
    EXPECT_EQ(AddMultilinkEntry(&c, 0x41, 1, "a"), 1u);
    EXPECT_EQ(AddMultilinkEntry(&c, 0x42, 3, "b"), 2u);
    c.multilink[1].rasConnection = H(8);
    c.multilink[1].dialogWindow = H(9);
    // Removing by id frees the entry at once, even with a dialog window set, unlike BundleEnded,
    // which keeps such an entry.
    RemoveMultilinkEntry(&c, 0x42);
    EXPECT_EQ(c.multilink[1].bundleId, 0);
    EXPECT_EQ(c.multilink[1].mode, 0);
    EXPECT_EQ(c.multilink[1].rasConnection, nullptr);
    EXPECT_EQ(c.multilink[1].dialogWindow, nullptr);
    EXPECT_EQ(c.multilinkCount, 1);
    // The handle went with the entry, so the connection is free for another bundle.
    EXPECT_EQ(FindMultilinkConnection(&c, H(8)), 0u);
    RemoveMultilinkEntry(&c, 0x77); // no such bundle
    EXPECT_EQ(c.multilinkCount, 1);
    // Entry numbers from a message: outside 1 to 8, or free, nothing happens.
    EXPECT_EQ(BundleEnded(&c, 0), nullptr);
    EXPECT_EQ(BundleEnded(&c, 9), nullptr);
    // Entry 2 was freed above, so a late message for it must not lower the count a second time.
    EXPECT_EQ(BundleEnded(&c, 2), nullptr);
    EXPECT_EQ(c.multilinkCount, 1);
    // A null result means only that there is no dialog to tell. It is the same as for the refused
    // numbers above, so the count and the bundle id have to show that the entry was really freed.
    EXPECT_EQ(BundleEnded(&c, 1), nullptr);
    EXPECT_EQ(c.multilinkCount, 0);
    EXPECT_EQ(c.multilink[0].bundleId, 0);
}

} // namespace
} // namespace orva::monitor
