// The ring reader on status files written as the monitor writes them, and
// on broken ones: the lists it keeps, the header it repairs, the stale
// nodes it drops, the refilter and the clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "logview_test_support.h"
#include "status_file.h"
#include "viewer.h"

namespace orva::logview {
namespace {

using testing::StatusFile;

// The texts of a list's lines behind their heads, oldest first.
std::vector<std::string> Texts(ListIndex list) {
    std::vector<std::string> out;
    if (LineNode* head = ListHead(list)) {
        const LineNode* node = head;
        do {
            std::string text;
            const std::uint8_t* segment = NodeSegments(node);
            for (int i = 0; i < node->segmentCount; ++i) {
                text += SegmentText(segment);
                segment = NextSegment(segment);
            }
            out.push_back(text.substr(text.find("  ") + 2));
            node = node->next[list];
        } while (node != head);
    }
    return out;
}

std::vector<std::uint32_t> DisplayIndices() {
    std::vector<std::uint32_t> out;
    if (LineNode* head = ListHead(LIST_DISPLAY)) {
        const LineNode* node = head;
        do {
            out.push_back(node->displayIndex);
            node = node->next[LIST_DISPLAY];
        } while (node != head);
    }
    return out;
}

class Reader : public ::testing::Test {
  protected:
    Reader() {
        testing::UseTestMonitor();
        for (auto& row : file.context.logOptions) {
            std::fill(std::begin(row), std::end(row), 0x3F);
        }
        for (std::uint8_t i = 0; i < SLOT_COUNT; ++i) {
            file.context.slotLines[i] = static_cast<std::uint8_t>(i + 1);
        }
        SetViewerContext(&file.context);
        InitDecoderColours();
        ResetView();
        Window().page = 4;
    }
    ~Reader() override {
        FreeAllNodes();
        LimitNodeAllocations(-1);
        SetViewerContext(nullptr);
    }
    void texts(int n, int from = 1) {
        for (int i = from; i < from + n; ++i) {
            file.text("text " + std::to_string(i));
        }
    }
    StatusFile file;
};

TEST_F(Reader, LoadsEveryRecordInRingOrderAndKeepsReadingBehindIt) {
    texts(3);
    LoadAllRecords();
    EXPECT_EQ(Texts(LIST_ALL), (std::vector<std::string>{"text 1", "text 2", "text 3"}));
    EXPECT_EQ(Texts(LIST_PRINT), Texts(LIST_ALL));
    EXPECT_EQ(Texts(LIST_SAVE), Texts(LIST_ALL));
    EXPECT_EQ(DisplayIndices(), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(file.header().viewerOffset, file.header().tail);
    EXPECT_EQ(file.header().viewerBusy, 0u);
    texts(2, 4);
    ReadNewRecords();
    EXPECT_EQ(Texts(LIST_ALL).back(), "text 5");
    EXPECT_EQ(ListLength(LIST_DISPLAY), 5u);
    EXPECT_EQ(file.header().viewerOffset, file.header().tail);
    ReadNewRecords(); // nothing new
    EXPECT_EQ(ListLength(LIST_ALL), 5u);
}

// Records that wrap past the ring's end are read across the marker; nodes
// of records the monitor overwrote go at the next read, and a top line
// among them moves the window down without changing its size.
TEST_F(Reader, FollowsTheRingAcrossItsEndAndDropsOverwrittenLines) {
    const std::string big(1000, 'x');
    int n = 0;
    while (file.header().tail + 2000 < RING_SIZE) {
        file.text("big " + std::to_string(++n) + " " + big);
    }
    LoadAllRecords();
    const std::size_t before = ListLength(LIST_ALL);
    ASSERT_GT(before, 100u);
    Window().cursorFlags = CURSOR_SHOWN;
    StoreCommand(VIEW_TO_START);
    ApplyViewCommand();
    ASSERT_EQ(Window().top, ListHead(LIST_DISPLAY));
    ASSERT_EQ(Window().visibleCount, 4);
    for (int i = 0; i < 5; ++i) {
        file.text("after wrap " + std::to_string(i) + " " + big);
    }
    EXPECT_LT(file.header().tail, 10000u) << "the ring wrapped";
    ReadNewRecords();
    const auto all = Texts(LIST_ALL);
    EXPECT_NE(std::find_if(all.begin(), all.end(),
                           [](const std::string& t) { return t.rfind("after wrap 4", 0) == 0; }),
              all.end());
    EXPECT_EQ(ListHead(LIST_ALL)->sequence, file.at(file.header().head).sequence);
    EXPECT_EQ(Window().top, ListHead(LIST_DISPLAY)) << "the top moved to the oldest line left";
    EXPECT_EQ(Window().visibleCount, 4);
    std::uint32_t expected = ListHead(LIST_DISPLAY)->displayIndex;
    for (std::uint32_t index : DisplayIndices()) {
        EXPECT_EQ(index, expected++);
    }
}

// A header that claims more records than the sequences allow loads with the
// corrected count; a torn last record is cut off, and the next record the
// monitor appends takes the sequence behind the last good one.
TEST_F(Reader, RepairsTheCountAndCutsATornRecord) {
    texts(4);
    file.header().count = 40;
    LoadAllRecords();
    EXPECT_EQ(file.header().count, 4u);
    EXPECT_EQ(ListLength(LIST_ALL), 4u);

    // A last record near the ring's end whose length runs past it.
    int n = 4;
    while (file.header().tail < RING_SIZE - 1200) {
        file.text("record " + std::to_string(++n) + std::string(900, '-'));
    }
    while (file.header().tail < RING_SIZE - 60) {
        file.text(std::to_string(++n));
    }
    const std::uint32_t torn = file.text("torn");
    StatusRecord tornHead = file.at(torn);
    const std::int32_t tornSequence = tornHead.sequence;
    tornHead.length = 200;
    file.put(torn, tornHead);
    LoadAllRecords();
    EXPECT_EQ(file.header().nextSequence, tornSequence);
    EXPECT_EQ(file.header().tail, torn);
    EXPECT_EQ(file.header().viewerOffset, torn);
    EXPECT_EQ(file.header().count, static_cast<std::uint32_t>(tornSequence - 1));
    EXPECT_EQ(ListHead(LIST_ALL)->previous[LIST_ALL]->sequence, tornSequence - 1);
    file.text("next");
    ReadNewRecords();
    EXPECT_EQ(ListHead(LIST_ALL)->previous[LIST_ALL]->sequence, tornSequence);
    EXPECT_EQ(Texts(LIST_ALL).back(), "next");
}

// After the largest i32 the sequences go on at 1: the load keeps every
// record across the wrap, counts them across it and reads on behind them.
TEST_F(Reader, LoadsAndFollowsARingWhoseSequencesWrap) {
    file.header().nextSequence = monitor::kStatusLastSequence - 1;
    texts(4);
    ASSERT_EQ(file.header().nextSequence, 3);
    file.header().count = 40;
    LoadAllRecords();
    EXPECT_EQ(file.header().count, 4u);
    EXPECT_EQ(file.header().nextSequence, 3);
    EXPECT_EQ(Texts(LIST_ALL), (std::vector<std::string>{"text 1", "text 2", "text 3", "text 4"}));
    file.text("next");
    ReadNewRecords();
    EXPECT_EQ(ListLength(LIST_ALL), 5u);
    EXPECT_EQ(ListHead(LIST_ALL)->previous[LIST_ALL]->sequence, 3);
}

// Broken headers: every offset is checked before it is read, and no walk
// runs more than once round the ring.
TEST_F(Reader, LoadsBrokenHeadersWithoutReadingOutsideTheRing) {
    struct Case {
        const char* name;
        void (*spoil)(StatusFile&);
        std::size_t lines;
    };
    const Case cases[] = {
        {"head at the ring's end", [](StatusFile& f) { f.header().head = RING_SIZE; }, 0},
        {"head far beyond it", [](StatusFile& f) { f.header().head = 0xFFFFFFF0; }, 0},
        {"wrap marker at offset 0",
         [](StatusFile& f) {
             const std::int32_t marker = -1;
             std::memcpy(f.ring(), &marker, 4);
         },
         0},
        {"count inflated, next sequence 1",
         [](StatusFile& f) {
             f.header().count = 0xFFFFFFFF;
             f.header().nextSequence = 1;
         },
         3},
        {"tail never met",
         [](StatusFile& f) {
             f.header().tail = 7;
             f.header().count = 1000000;
             f.header().nextSequence = 1;
         },
         3},
        {"a sequence below 1 at head",
         [](StatusFile& f) {
             StatusRecord first = f.at(f.header().head);
             first.sequence = 0;
             f.put(f.header().head, first);
         },
         0},
        {"sequences that do not rise",
         [](StatusFile& f) {
             StatusRecord first = f.at(f.header().head);
             first.sequence = 2;
             f.put(f.header().head, first);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreeAllNodes();
        file = StatusFile();
        SetViewerContext(&file.context);
        for (auto& row : file.context.logOptions) {
            std::fill(std::begin(row), std::end(row), 0x3F);
        }
        texts(3);
        c.spoil(file);
        LoadAllRecords();
        EXPECT_EQ(ListLength(LIST_ALL), c.lines);
        ReadNewRecords();
        EXPECT_LE(ListLength(LIST_ALL), 3u);
    }
}

TEST_F(Reader, ALineWhoseNodeCannotBeAllocatedIsLostAlone) {
    texts(3);
    LimitNodeAllocations(1);
    LoadAllRecords();
    EXPECT_EQ(Texts(LIST_ALL), (std::vector<std::string>{"text 1"}));
    LimitNodeAllocations(-1);
    texts(1, 4);
    ReadNewRecords();
    EXPECT_EQ(Texts(LIST_ALL), (std::vector<std::string>{"text 1", "text 4"}));
}

// Unticking the D channel of the display row renumbers the display list
// from 0; the print and save lists follow their own rows, and monitor
// texts stay on all three.
TEST_F(Reader, RefiltersByTheChangedRows) {
    file.text("d text", CATEGORY_D, 0);
    file.text("monitor");
    file.text("b1 text", CATEGORY_B1, 0);
    file.text("d again", CATEGORY_D, 0);
    LoadAllRecords();
    ASSERT_EQ(ListLength(LIST_DISPLAY), 4u);
    OptionRow(1)[0] &= static_cast<std::uint8_t>(~CATEGORY_D);
    OptionRow(2)[0] &= static_cast<std::uint8_t>(~CATEGORY_B1);
    RefilterNodes();
    EXPECT_EQ(Texts(LIST_DISPLAY), (std::vector<std::string>{"monitor", "b1 text"}));
    EXPECT_EQ(DisplayIndices(), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(Texts(LIST_PRINT), (std::vector<std::string>{"d text", "monitor", "d again"}));
    EXPECT_EQ(ListLength(LIST_SAVE), 4u);
    EXPECT_EQ(ListLength(LIST_ALL), 4u);
}

TEST_F(Reader, ClearEmptiesTheFileAndTheListsAndTheNextRecordIsTheFirst) {
    texts(5);
    LoadAllRecords();
    Window().cursorFlags = CURSOR_SHOWN;
    ApplyViewCommand();
    ClearLog();
    EXPECT_EQ(ListHead(LIST_ALL), nullptr);
    EXPECT_EQ(Window().top, nullptr);
    EXPECT_EQ(file.header().count, 0u);
    EXPECT_EQ(file.header().runCount, 0u);
    EXPECT_EQ(file.header().nextSequence, 1);
    file.text("first");
    ReadNewRecords();
    ASSERT_NE(ListHead(LIST_ALL), nullptr);
    EXPECT_EQ(ListHead(LIST_ALL)->sequence, 1);
    EXPECT_EQ(Texts(LIST_ALL), (std::vector<std::string>{"first"}));
}

TEST_F(Reader, AccessorsReadAndChangeTheSharedBlock) {
    MonitorContext& c = file.context;
    std::fill(std::begin(c.slotLines), std::end(c.slotLines), 0);
    c.slotLines[3] = 1;
    c.slotLines[5] = 2;
    EXPECT_EQ(SlotOfController(2), 5);
    EXPECT_EQ(SlotOfController(9), 15);
    c.lineCount = 2;
    c.lineNamed[0] = 1;
    for (int row = 0; row < 8; ++row) {
        std::fill(std::begin(c.logOptions[row]), std::end(c.logOptions[row]), 0x0F);
    }
    EXPECT_FALSE(CaptureFilterChanged());
    c.lineCount = 0xFFFFFFFF; // more lines than the tables hold: the walk ends with them
    EXPECT_FALSE(CaptureFilterChanged());
    EXPECT_FALSE(FilterRowChanged(1));
    c.lineCount = 2;
    c.logOptions[0][5] = 0; // line 2 is not named
    EXPECT_FALSE(CaptureFilterChanged());
    c.logOptions[0][3] = 0;
    EXPECT_TRUE(CaptureFilterChanged());
    EXPECT_FALSE(FilterRowChanged(2));
    c.logOptions[2][3] = 1;
    EXPECT_TRUE(FilterRowChanged(2));
    c.logEnable = 0;
    ToggleLogEnabled();
    EXPECT_EQ(LogEnabled(), 1);
    c.logEnable = 7;
    ToggleLogEnabled();
    EXPECT_EQ(LogEnabled(), 0);
    file.header().runCount = 0x10005;
    EXPECT_EQ(StatusRunCount(), 5);
}

} // namespace
} // namespace orva::logview
