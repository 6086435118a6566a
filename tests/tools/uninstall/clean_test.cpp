// The uninstaller's readers: the list file's lines become the files to
// delete and the ids to look for, hostile lines are refused and reported,
// and an .inf file is taken only for an id or the driver's own file name.
#include "clean.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orva::uninstall {
namespace {

const std::string kW = "C:\\WINDOWS";

std::vector<std::size_t> RefusedLines(const Plan& plan) {
    std::vector<std::size_t> out;
    for (const Refused& r : plan.refused) {
        out.push_back(r.line);
    }
    return out;
}

TEST(UninstallList, SectionsFilesAndIdsBecomeThePlan) {
    const Plan plan = ParseList(kW, "early.dll\r\n[system]\r\nqev100.vxd\r\nqevprop.dll\r\n"
                                    "#ISAPNP\\ORV0100#\r\n[]\r\ncapi2032.dll\r\n"
                                    "#ORV0108#\r\n#PCI\\VEN_1A2B#\r\n[inf]\r\nlast.inf");
    EXPECT_EQ(plan.files, (std::vector<std::string>{
                              "C:\\WINDOWS\\system\\qev100.vxd", "C:\\WINDOWS\\system\\qevprop.dll",
                              "C:\\WINDOWS\\capi2032.dll", "C:\\WINDOWS\\inf\\last.inf"}));
    // The first id line sets the first id, every later one the second.
    EXPECT_EQ(plan.firstId, "ISAPNP\\ORV0100");
    EXPECT_EQ(plan.secondId, "PCI\\VEN_1A2B");
    // A file before any section deletes nothing.
    EXPECT_EQ(RefusedLines(plan), (std::vector<std::size_t>{1}));
}

TEST(UninstallList, HostileLinesAreRefusedAndTouchNothingOutside) {
    // A refused section also refuses the file lines up to the next one.
    struct Case {
        const char* line;
        std::vector<std::size_t> refused;
    };
    const std::vector<std::size_t> line{2}, section{2, 3};
    const Case cases[] = {
        {"[..\\..]", section},
        {"[a\\b]", section},
        {"[C:]", section},
        {"[..]", section},
        {"[abcdefghijklmnopqrst]", section},
        {"[system", line},
        {"[", line},
        {"#", line},
        {"#ORV01#", line},
        {"#ORV0100", line},
        {"#P#", line},
        {"..\\x", line},
        {"C:\\AUTOEXEC.BAT", line},
        {"\\x.dll", line},
        {"/etc/passwd", line},
        {"a/b", line},
        {"*.dll", line},
        {"x?.dll", line},
        {"..", line},
        {"a..b", line},
        {"name.", line},
    };
    for (const Case& c : cases) {
        const Plan plan = ParseList(kW, std::string("[system]\r\n") + c.line + "\r\nok.dll\r\n");
        EXPECT_EQ(RefusedLines(plan), c.refused) << c.line;
        for (const std::string& f : plan.files) {
            EXPECT_EQ(f.rfind(kW + "\\", 0), 0u) << c.line;
            EXPECT_EQ(f.find(".."), std::string::npos) << c.line;
        }
        EXPECT_TRUE(plan.firstId.empty()) << c.line;
    }
    // An over-long name, and a name that would take the path past MAX_PATH.
    const Plan longName = ParseList(kW, "[system]\r\n" + std::string(300, 'a') + "\r\n");
    EXPECT_TRUE(longName.files.empty());
    EXPECT_EQ(RefusedLines(longName), (std::vector<std::size_t>{2}));
    const Plan longPath = ParseList(kW, "[system]\r\n" + std::string(250, 'a') + "\r\n");
    EXPECT_TRUE(longPath.files.empty());
    EXPECT_EQ(RefusedLines(longPath), (std::vector<std::size_t>{2}));
    // A line longer than the reader keeps is refused as one line.
    const Plan huge = ParseList(kW, "[system]\r\n" + std::string(5000, 'b') + "\r\nok.dll\r\n");
    EXPECT_EQ(huge.files, (std::vector<std::string>{"C:\\WINDOWS\\system\\ok.dll"}));
    EXPECT_EQ(RefusedLines(huge), (std::vector<std::size_t>{2}));
}

TEST(UninstallList, LinesAreReadWholeWhateverTheChunksAndLineEnds) {
    // A line across the 1024-byte chunk boundary is one name.
    std::string bytes = "[system]\r\n";
    while (bytes.size() < 1020) {
        bytes += "#ORV0100#\r\n";
    }
    bytes += "boundary.dll\r\nafter.dll\r\n";
    ASSERT_LT(bytes.find("boundary.dll"), kChunkSize);
    ASSERT_GT(bytes.find("boundary.dll") + 12, kChunkSize);
    Plan plan = ParseList(kW, bytes);
    EXPECT_EQ(plan.files, (std::vector<std::string>{"C:\\WINDOWS\\system\\boundary.dll",
                                                    "C:\\WINDOWS\\system\\after.dll"}));
    EXPECT_TRUE(plan.refused.empty());
    // LF-only line ends, and a last line without any.
    plan = ParseList(kW, "[system]\na.dll\nb.dll");
    EXPECT_EQ(plan.files, (std::vector<std::string>{"C:\\WINDOWS\\system\\a.dll",
                                                    "C:\\WINDOWS\\system\\b.dll"}));
    // 0x1A in the middle ends the whole file, in every chunk after it too.
    std::string marked = "[system]\r\na.dll\r\nb";
    marked += kEndMark;
    marked += ".dll\r\nc.dll\r\n" + std::string(2000, 'x') + "\r\nd.dll\r\n";
    plan = ParseList(kW, marked);
    EXPECT_EQ(plan.files,
              (std::vector<std::string>{"C:\\WINDOWS\\system\\a.dll", "C:\\WINDOWS\\system\\b"}));
    // The same bytes fed a byte at a time give the same plan.
    ListParser parser(kW);
    LineReader reader(parser);
    for (const char c : bytes) {
        reader.Feed(&c, 1);
    }
    reader.Finish();
    EXPECT_EQ(parser.plan().files.size(), 2u);
}

TEST(UninstallList, TheBuiltInList) {
    const Plan plan = BuiltInPlan(kW);
    EXPECT_EQ(plan.files, (std::vector<std::string>{
                              "C:\\WINDOWS\\vendril.dll", "C:\\WINDOWS\\capi20.dll",
                              "C:\\WINDOWS\\capi2032.dll", "C:\\WINDOWS\\tracor.exe",
                              "C:\\WINDOWS\\pruvex.exe", "C:\\WINDOWS\\system\\qev100.vxd",
                              "C:\\WINDOWS\\system\\marbex.vxd", "C:\\WINDOWS\\system\\qevprop.dll",
                              "C:\\WINDOWS\\system\\tellvo.cpl", "C:\\WINDOWS\\inf\\pelmora.inf",
                              "C:\\WINDOWS\\inf\\quintar.inf", "C:\\WINDOWS\\inf\\dulmarc.inf"}));
    EXPECT_EQ(plan.firstId, "ORV0100");
    EXPECT_EQ(plan.secondId, "ORV0108");
}

TEST(UninstallInf, AFileIsTakenForAnIdOrTheDriversFileName) {
    struct Case {
        const char* name;
        const char* text;
        bool taken;
    };
    const Case cases[] = {
        {"id in a device line", "[Devices]\r\n%Orva% = Orva, ISAPNP\\ORV0100\r\n", true},
        {"id in lower case", "x=isapnp\\orv0108\r\n", true},
        {"id followed by a digit", "x=ISAPNP\\ORV01000\r\n", false},
        {"id after a letter", "x=XORV0100\r\n", false},
        {"driver file alone", "[Files]\r\n  ISDNORVA.SYS  \r\n", true},
        {"driver file with a comma", "[Files]\r\nisdnorva.sys,,,2\r\n", false},
        {"driver file as text", "; copies isdnorva.sys into the system\r\n", false},
        {"id after the end mark", "a\r\n\x1A ORV0100\r\n", false},
        {"LF only", "a\nORV0100\n", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InfNamesAdapter(c.text, "ORV0100", "ORV0108"), c.taken) << c.name;
    }
    // An id across the chunk boundary.
    std::string inf(1020, ';');
    inf += "\r\nx=ORV0108\r\n";
    EXPECT_TRUE(InfNamesAdapter(inf, "ORV0100", "ORV0108"));
    // No ids: only the driver's file name takes a file.
    EXPECT_FALSE(InfNamesAdapter("x=ORV0100\r\n", "", ""));
}

TEST(UninstallInf, NamesAndIds) {
    EXPECT_TRUE(IsInfName("OEM3.INF"));
    EXPECT_TRUE(IsInfName("orva.inf"));
    EXPECT_FALSE(IsInfName("a.info"));
    EXPECT_FALSE(IsInfName(".inf"));
    EXPECT_TRUE(IsHardwareId("ORV0100"));
    EXPECT_TRUE(IsHardwareId("PCI\\VEN_1A2B&DEV_0120"));
    EXPECT_FALSE(IsHardwareId("ORV010"));
    EXPECT_FALSE(IsHardwareId(std::string(40, 'A')));
    EXPECT_FALSE(IsHardwareId("ORV 0100"));
    EXPECT_TRUE(TokenHasId("x,*ORV0100", "orv0100"));
    EXPECT_FALSE(TokenHasId("ORV010", "ORV0100"));
}

} // namespace
} // namespace orva::uninstall
