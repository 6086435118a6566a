// The panes' selection and states, the filter dialog's working copy, the
// save list's text and the print layout's figures.
#include <gtest/gtest.h>

#include <string>

#include "logview_test_support.h"
#include "status_file.h"
#include "viewer.h"

namespace orva::logview {
namespace {

using testing::Collect;
using testing::StatusFile;

class Panes : public ::testing::Test {
  protected:
    Panes() {
        testing::UseTestMonitor();
        SetViewerContext(&file.context);
        std::strcpy(file.context.lineNames[0], "ISA");
        std::strcpy(file.context.lineNames[1], "USB");
        file.context.namedLineCount = 2;
    }
    ~Panes() override {
        FreeAllNodes();
        SetViewerContext(nullptr);
    }
    StatusFile file;
};

// Choosing B2 of the second named line for pane 0 sets byte 0 of the pane
// map to 0x21, and the derived tables follow.
TEST_F(Panes, ASelectionChangesItsByteOfThePaneMapAndTheTablesFollow) {
    MonitorContext& c = file.context;
    c.paneMap = 0x00201000;
    SetPaneSelection(0, 1, 2);
    EXPECT_EQ(c.paneMap, 0x00201021u);
    EXPECT_EQ(PaneLine(0), 1);
    EXPECT_EQ(PaneChannel(0), 2);
    // Line n's state byte is at n + 1; position 0 is no line's.
    c.lineStates[2] = 0x30; // B2 of line 1 in state 3
    c.lineStates[1] = 0x05; // D and B1 of line 0 in state 1
    c.lineStates[0] = 0xFF;
    c.lineFlags[1] = 0x40;  // family 4 keeps the states 0 to 3
    RebuildPaneTables();
    EXPECT_EQ(c.pollCount, 2);
    EXPECT_EQ(c.pollLines[0], 1);
    EXPECT_EQ(c.pollLines[1], 0);
    EXPECT_EQ(c.pollLines[2], 255);
    EXPECT_EQ(c.paneChannels[0], 2);
    EXPECT_EQ(c.iconState, 3 << 4 | 1 << 2 | 0);
    c.lineFlags[1] = 0x10; // another family: 0 or 1 only
    EXPECT_EQ(PaneIconState(), 1 << 4 | 1 << 2);
    char label[32];
    PaneLabel(0, label, sizeof label);
    EXPECT_STREQ(label, "USB-B2");
}

TEST_F(Panes, StatesFollowTheIconBitsAndTheLinesFlags) {
    MonitorContext& c = file.context;
    c.paneMap = 0x00201000; // D, B1 and B2 of line 0
    struct Case {
        std::uint8_t icon;
        std::uint32_t flags;
        unsigned d, b1, b2;
    };
    const Case cases[] = {
        {0x00, 0, 18, 126, 126},  {0x15, 0, 17, 38, 38}, {0x2A, 0, 19, 19, 19},
        {0x3F, 0, 127, 127, 127}, {0x2A, 2, 17, 38, 38}, {0x00, 2, 18, 126, 126},
    };
    for (const Case& k : cases) {
        c.iconState = k.icon;
        c.lineFlags[0] = k.flags;
        EXPECT_EQ(PaneStateText(0), k.d) << int(k.icon);
        EXPECT_EQ(PaneStateText(1), k.b1) << int(k.icon);
        EXPECT_EQ(PaneStateText(2), k.b2) << int(k.icon);
    }
    c.namedLineCount = 0;
    EXPECT_EQ(PaneStateText(0), 0u) << "N/A";
}

// The dialog edits a copy; OK writes it back, without OK nothing changes,
// and rows 4 to 7 hold the rows as they were when it opened.
TEST_F(Panes, TheFilterDialogEditsACopyOfTheRows) {
    MonitorContext& c = file.context;
    for (int row = 0; row < 4; ++row) {
        std::fill(std::begin(c.logOptions[row]), std::end(c.logOptions[row]), 0x0F);
    }
    OpenFilterCopy();
    EXPECT_EQ(c.logOptions[5][3], 0x0F);
    // Row 1 (show), bit 0 (D): box 1047 + 1 + 0.
    EXPECT_TRUE(FilterBoxChecked(1048, 3));
    EXPECT_TRUE(ToggleFilterBox(1048, 3));
    EXPECT_FALSE(FilterBoxChecked(1048, 3));
    EXPECT_TRUE(ToggleFilterBox(1047 + 2 + 4 * 3, 40)); // print, CAPI, slot above 15
    EXPECT_FALSE(ToggleFilterBox(1063, 3));
    EXPECT_EQ(c.logOptions[1][3], 0x0F) << "nothing changes before OK";
    ConfirmFilterCopy();
    EXPECT_EQ(c.logOptions[1][3], 0x0E);
    EXPECT_EQ(c.logOptions[2][15], 0x07);
    EXPECT_EQ(c.logOptions[5][3], 0x0F);
    EXPECT_TRUE(FilterRowChanged(1) || c.lineCount == 0);
}

bool FailSecond(void* sink, const char*, std::size_t) {
    return ++*static_cast<int*>(sink) < 2;
}

TEST_F(Panes, TheSaveListIsWrittenLineByLineWithCrLf) {
    for (auto& row : file.context.logOptions) {
        std::fill(std::begin(row), std::end(row), 0x3F);
    }
    file.text("one");
    file.text("two");
    file.text("not saved", CATEGORY_D, 2);
    file.context.logOptions[3][2] = 0;
    LoadAllRecords();
    std::string saved;
    EXPECT_TRUE(WriteSaveLines(Collect, &saved));
    // Line 0 (no line named in this block) and the records' time in UTC.
    EXPECT_EQ(saved, "#00-03:35:24.620  one\r\n#00-03:35:24.620  two\r\n");
    int writes = 0;
    EXPECT_FALSE(WriteSaveLines(FailSecond, &writes));
    EXPECT_EQ(writes, 2) << "the save stops at the failed write";
}

// Lines per page = vertical resolution / pitch - 3: a 10-point font on a
// screen-referenced metafile (VERTRES 768, 96 pixels per inch) gives 42.
TEST(Print, PitchAndColoursOfThePrintedPage) {
    const PrintPitch p = PrintPitchOf(15, 1, 768);
    EXPECT_EQ(p.gap, 1);
    EXPECT_EQ(p.pitch, 18);
    EXPECT_EQ(p.linesPerPage, 39);
    EXPECT_EQ(PrintPitchOf(15, 0, 768).linesPerPage, 42);
    EXPECT_EQ(PrintedSegmentOf(0xFFFFFF).colour, 0u);
    EXPECT_FALSE(PrintedSegmentOf(0xFFFFFF).emphasised);
    EXPECT_TRUE(PrintedSegmentOf(0x00FF00).emphasised);
    EXPECT_EQ(PrintedSegmentOf(0x00FF00).colour, 0x00FF00u);
    EXPECT_FALSE(PrintedSegmentOf(0x808080).emphasised);
}

} // namespace
} // namespace orva::logview
