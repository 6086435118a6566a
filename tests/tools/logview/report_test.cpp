// The configuration report of a saved log, against texts that name their
// ids and adapters as the settings give them, with the edge cases of each
// line.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "logview_test_support.h"
#include "report.h"
#include "report_store.h"
#include "status_file.h"
#include "table_registry.h"

namespace orva::logview {
namespace {

using testing::Collect;

// Texts with a trailing line break are whole lines, some of them formats. The others, such as 17
// "active" or 171 "e20", are words put into such a line, so the expected strings below depend on
// both kinds.
const std::map<unsigned, const char*> TEXTS = {
    {17, "active"},
    {164, "yes"},
    {165, "no"},
    {166, "card"},
    {167, "external"},
    {168, "passive"},
    {170, "e200"},
    {171, "e20"},
    {172, "e40"},
    {173, "e100"},
    {174, "e?"},
    {177, "not running"},
    {183, "Windows 98\r\n"},
    {184, "Windows 2000\r\n"},
    {185, "driver %d.%d.%d\r\n"},
    {186, "line %d\r\n"},
    {187, "state %s\r\n"},
    {188, "interface %s\r\n"},
    {189, "bus %s\r\n"},
    {190, "kind %s, %s\r\n"},
    {191, "ports %d\r\n"},
    {192, "tones %s\r\n"},
    {193, "resources\r\n"},
    {194, "irq %d\r\n"},
    {195, "memory %X-%X\r\n"},
    {196, "io %X-%X\r\n"},
    {197, "switch %s\r\n"},
    {198, "spid%d %s\r\n"},
    {199, "tei %d\r\n"},
    {200, "packet tei %d\r\n"},
    {202, "port %s\r\n"},
    {203, "msn %s\r\n"},
    {204, "enabled %s\r\n"},
    {205, "subaddress %s\r\n"},
    {211, "analog\r\n"},
    {212, "codec %c\r\n"},
    {213, "calls %s\r\n"},
    {214, "com %d\r\n"},
    {218, "standby %d\r\n"},
    {219, "speech"},
    {220, "audio"},
    {236, "pmap %d %d %d %d %d %d %d\r\n"},
    {237, "firmware build %d\r\n"},
    {238, "firmware %d.%d.%d\r\n"},
};

// An unknown id gives an empty text. The length is measured again after the copy because snprintf
// returns the length before cutting, which can exceed what `out` holds.
int Load(unsigned id, char* out, int size) {
    const auto it = TEXTS.find(id);
    std::snprintf(out, static_cast<std::size_t>(size), "%s", it != TEXTS.end() ? it->second : "");
    return static_cast<int>(std::strlen(out));
}

// `store` must be the address of a vector of AdapterSettings, since the cast cannot check it. Past
// the last adapter the result is false and `out` stays as it was.
bool FromTable(void* store, std::size_t index, AdapterSettings& out) {
    const auto& table = *static_cast<std::vector<AdapterSettings>*>(store);
    if (index >= table.size()) {
        return false;
    }
    out = table[index];
    return true;
}

// Settings not named here are zero, so a test sets just what its lines depend on. EURO ISDN is the
// default switch because it brings no SPID lines.
AdapterSettings Named(const char* name) {
    AdapterSettings a{};
    std::snprintf(a.name, sizeof a.name, "%s", name);
    std::snprintf(a.switchType, sizeof a.switchType, "EURO ISDN");
    return a;
}

class ReportTest : public ::testing::Test {
  protected:
    // The last three version numbers make the "driver 3.3.7" line that report() expects at the
    // head of the output.
    ReportTest() {
        SetViewerContext(&file.context);
        file.context.windowsNT = 1;
        file.context.version = {2, 0, 3, 3, 7};
    }
    // The context is a member of this fixture, so the viewer must let go of its address before the
    // fixture is destroyed.
    ~ReportTest() override { SetViewerContext(nullptr); }
    // The report of the adapters, without the head lines and the tail.
    std::string report(const std::vector<AdapterSettings>& adapters) {
        // FromTable gets its store as a plain void pointer, so the const argument is copied into a
        // table whose address can be passed.
        std::vector<AdapterSettings> table = adapters;
        std::string out;
        EXPECT_TRUE(WriteConfigReport(Collect, &out, FromTable, &table, Load));
        const std::string head = "Windows 2000\r\ndriver 3.3.7\r\n";
        // The checks here are EXPECT and not ASSERT, because ASSERT returns without a value and
        // cannot stand in a method that returns a string.
        EXPECT_EQ(out.substr(0, head.size()), head);
        EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
        // Takes off the 28 characters of the head and the closing line break. What is left starts
        // with the blank line before the first adapter's name.
        return out.substr(head.size(), out.size() - head.size() - 2);
    }
    void run(const char* name, int line) {
        std::strcpy(file.context.lineNames[line], name);
        file.context.lineNamed[line] = 1;
    }
    testing::StatusFile file;
};

// An adapter the monitor does not list prints string 177 in its state line,
// no resources and no firmware; without analog ports, format 191 with 0.
TEST_F(ReportTest, AnAdapterNotRunningShowsItsSettingsOnly) {
    AdapterSettings a = Named("Orva ISA");
    a.act = 0x11;
    a.info = 0x8002 | 0 << 4;
    // One resource is set on purpose, so that the missing "resources" line comes from the adapter
    // not running and not from an empty list.
    a.resourceCount = 1;
    // The first and the last of the seven entries differ from zero and from each other, which
    // shows both ends of the list in their places.
    a.pmap[0] = 1;
    a.pmap[6] = 7;
    EXPECT_EQ(report({a}), "\r\nOrva ISA\r\n\r\n11\r\nstate not running\r\ninterface S/T\r\n"
                           "bus ISAPNP\r\npmap 1 0 0 0 0 0 7\r\nkind card, active\r\n"
                           "switch EURO ISDN\r\nports 0\r\n");
}

// A running internal adapter with IRQ 5 and I/O 0x300 of 8 ports: its line,
// string 193, then 194 with 5 and 196 with 0x300 and 0x307.
TEST_F(ReportTest, ARunningCardShowsItsLineAndResources) {
    run("Orva ISA", 2);
    AdapterSettings a = Named("Orva ISA");
    a.info = 0x0003 | 1 << 4;
    a.resourceCount = 2;
    a.resources[0] = {0, 1, 5};
    // The range ends at start plus count less one: 0x300 + 8 - 1 = 0x307.
    a.resources[1] = {1, 8, 0x300};
    EXPECT_EQ(report({a}), "\r\nOrva ISA\r\n\r\n0\r\nline 3\r\ninterface U\r\nbus PCI\r\n"
                           "pmap 0 0 0 0 0 0 0\r\nkind card, passive\r\nresources\r\nirq 5\r\n"
                           "io 300-307\r\nswitch EURO ISDN\r\nports 0\r\n");
}

// Each case changes a plain adapter and a fresh context, then looks for pieces of the report that
// must or must not be there. A piece of several lines also fixes their order and that nothing
// stands between them.
TEST_F(ReportTest, EachLineFollowsItsSetting) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas of the cases cannot capture; they reach the
        // test's state through the two arguments.
        void (*set)(AdapterSettings&, MonitorContext&);
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    };
    const std::vector<Case> cases = {
        {"ACT bit 28 with 0x20 and 0x40: the 0x20 text",
         [](AdapterSettings& a, MonitorContext&) { a.act = 0x10000060; },
         {"state e20\r\n"},
         {"line "}},
        {"firmware 0xFF, 0, 7: the build alone",
         [](AdapterSettings& a, MonitorContext& c) {
             // The line name and the adapter name must agree, since firmware is printed for a
             // running adapter only.
             std::strcpy(c.lineNames[0], "A");
             c.lineNamed[0] = 1;
             c.firmware[0][0] = 0xFF;
             c.firmware[0][2] = 7;
             std::strcpy(a.name, "A");
         },
         {"firmware build 7\r\n"},
         {"firmware 255"}},
        {"firmware 2, 1, 7",
         [](AdapterSettings& a, MonitorContext& c) {
             std::strcpy(c.lineNames[0], "A");
             c.lineNamed[0] = 1;
             c.firmware[0][0] = 2;
             c.firmware[0][1] = 1;
             c.firmware[0][2] = 7;
             std::strcpy(a.name, "A");
         },
         {"firmware 2.1.7\r\n"},
         {}},
        {"NI1: both SPID lines, also when empty",
         [](AdapterSettings& a, MonitorContext&) {
             std::strcpy(a.switchType, "U.S.A. (NI1)");
             // The second SPID stays empty and still gets its line, "spid2 " with nothing behind
             // it.
             std::strcpy(a.spid[0], "0155510010");
         },
         {"spid1 0155510010\r\nspid2 \r\n"},
         {}},
        {"EURO ISDN: no SPID lines", [](AdapterSettings&, MonitorContext&) {}, {}, {"spid"}},
        {"point to point and packet TEIs",
         [](AdapterSettings& a, MonitorContext&) {
             a.pointToPoint = 1;
             // Zero is a value like any other here: the line "tei 0" depends on the point to point
             // flag, not on the number.
             a.teiCircuit = 0;
             a.x25 = 1;
             a.teiPacket = 21;
         },
         {"tei 0\r\npacket tei 21\r\n"},
         {}},
        {"one analog port: port 1 only",
         [](AdapterSettings& a, MonitorContext&) {
             // The port count starts at bit 8, so 1 << 8 is one port. 0x2000 turns the tones line
             // to "yes"; the case with two ports leaves it out and gets "no".
             a.info = 1 << 8 | 0x2000;
             a.codec = 1;
             a.callTypeVoice = 1;
             a.standbyTime = 30;
             a.enableMsn[0] = 1;
             std::strcpy(a.msns[0], "4711");
             // The flag is set but the subaddress is empty, and the expected line after it is
             // "enabled no".
             a.enableSad[0] = 1;
         },
         {"ports 1\r\ntones yes\r\nanalog\r\ncodec u\r\ncalls speech\r\nstandby 30\r\n"
          "port POTS-1\r\nmsn 4711\r\nenabled yes\r\nsubaddress \r\nenabled no\r\n"},
         {"POTS-2"}},
        {"two analog ports",
         [](AdapterSettings& a, MonitorContext&) { a.info = 2 << 8; },
         {"ports 2\r\ntones no\r\nanalog\r\ncodec A\r\ncalls audio\r\nport POTS-1",
          "port POTS-2\r\n"},
         {"standby"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The assignment moves the new file's buffer in, so the context's pointers into it stay
        // right. It also clears what the constructor set, so the system and version must be set
        // again before report() checks the head lines.
        file = testing::StatusFile();
        SetViewerContext(&file.context);
        file.context.windowsNT = 1;
        file.context.version = {2, 0, 3, 3, 7};
        AdapterSettings a = Named("Orva");
        c.set(a, file.context);
        const std::string out = report({a});
        for (const std::string& h : c.holds) {
            EXPECT_NE(out.find(h), std::string::npos) << out;
        }
        for (const std::string& l : c.lacks) {
            EXPECT_EQ(out.find(l), std::string::npos) << out;
        }
    }
}

// A NAME of 512 bytes: its line is cut to 128 bytes, like every text.
TEST_F(ReportTest, LongSettingsAreCutToTheTextSize) {
    AdapterSettings a = Named("");
    std::memset(a.name, 'n', 512);
    a.name[512] = 0;
    // The last byte is left alone, as it holds the terminator from Named.
    std::memset(a.switchType, 's', sizeof a.switchType - 1);
    const std::string out = report({a});
    // The line break before the name counts too: 2 + 125 characters and the terminator make 128
    // bytes, and the line's own ending is cut off.
    EXPECT_EQ(out.substr(0, 2 + 125), "\r\n" + std::string(125, 'n'));
    EXPECT_EQ(out.find(std::string(126, 'n')), std::string::npos);
    EXPECT_NE(out.find("switch " + std::string(63, 's')), std::string::npos);
}

// The report as the viewer makes it: the adapters come from the
// configuration applet's settings store over the machine's registry. An
// instance without "NAME" is left out, a long "NAME" is cut to the 15
// characters the driver and the monitor keep (so the running line is found),
// and each value reaches its line: "RES", "PMAP", the switch and SPIDs, the
// TEIs, and the analog port's values. A value of the wrong size is ignored.
TEST_F(ReportTest, TheAdaptersComeFromTheSettingsStore) {
    const std::string root =
        "System\\CurrentControlSet\\Control\\Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";
    // Builds the key of one adapter instance; the values set below lie under its "Properties" key.
    auto props = [&](const char* instance) { return root + "\\" + instance + "\\Properties"; };
    config::test::TableRegistry registry;
    registry.SetDword(props("0000"), "INFO", 0x8002); // no NAME: left out
    registry.SetText(props("0001"), "NAME", "Office-00 of the third floor");
    registry.SetDword(props("0001"), "INFO", 0x8002 | 0x2000 | 1 << 8);
    registry.SetDword(props("0001"), "ACT", 0x1);
    // Entries of eight bytes, low byte first: kind in two, count in two, start in four. The first
    // is kind 0, count 1, start 5; the second kind 1, count 8, start 0x300. The third, with kind
    // 0xFFFF, adds no line.
    registry.SetValue(props("0001"), "RES", 3, {0, 0, 1, 0, 5,    0,    0, 0, 1, 0, 8, 0,
                                                0, 3, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0});
    // Seven numbers of four bytes, low byte first. Byte 24 begins the seventh, so the line reads 1
    // 0 0 0 0 0 4.
    std::vector<std::uint8_t> pmap(28);
    pmap[0] = 1;
    pmap[24] = 4;
    registry.SetValue(props("0001"), "PMAP", 3, pmap);
    registry.SetText(props("0001"), "SWITCH", "U.S.A. (NI1)");
    // The report shows the first 20 characters, so "XYZ" is dropped.
    registry.SetText(props("0001"), "SPID1", "01555100100123456789XYZ");
    registry.SetValue(props("0001"), "PTP", 3, {1});
    registry.SetValue(props("0001"), "TEI(CIRCUIT)", 3, {12});
    registry.SetDword(props("0001"), "CODEC", 1);
    registry.SetDword(props("0001"), "STANDBYTIME", 7);
    registry.SetDword(props("0001"), "CALLTYPE(VOICE)", 4);
    registry.SetValue(props("0001"), "ENABLEMSN1", 3, {1});
    registry.SetText(props("0001"), "MSNS1", "4721");
    registry.SetText(props("0002"), "NAME", "beta");
    registry.SetValue(props("0002"), "PMAP", 3, std::vector<std::uint8_t>(32, 9)); // too long
    // The monitor's name is the cut one; with the full name from the registry the adapter would
    // not be found as running.
    run("Office-00 of th", 1);
    config::Store store(registry);
    // The adapters must be loaded before the report is written, because StoreAdapter takes them
    // from this store.
    store.LoadAdapters({true, {}, {}});
    std::string out;
    EXPECT_TRUE(WriteConfigReport(Collect, &out, StoreAdapter, &store, Load));
    // "beta" has no "INFO", "ACT" or "SWITCH", so its lines show what zero and empty settings
    // print. Its "PMAP" is all zeros, not the first 28 bytes of the wrong value.
    EXPECT_EQ(out, "Windows 2000\r\ndriver 3.3.7\r\n"
                   "\r\nOffice-00 of th\r\n\r\n1\r\nline 2\r\ninterface S/T\r\nbus ISAPNP\r\n"
                   "pmap 1 0 0 0 0 0 4\r\nkind card, active\r\nresources\r\nirq 5\r\n"
                   "io 300-307\r\nswitch U.S.A. (NI1)\r\nspid1 01555100100123456789\r\n"
                   "spid2 \r\ntei 12\r\nports 1\r\ntones yes\r\nanalog\r\ncodec u\r\n"
                   "calls audio\r\nstandby 7\r\nport POTS-1\r\nmsn 4721\r\nenabled yes\r\n"
                   "subaddress \r\nenabled no\r\n"
                   "\r\nbeta\r\n\r\n0\r\nstate not running\r\ninterface U\r\nbus ISAPNP\r\n"
                   "pmap 0 0 0 0 0 0 0\r\nkind external, active\r\nswitch \r\nports 0\r\n"
                   "\r\n");
}

} // namespace
} // namespace orva::logview
