// The window of visible lines and the view commands, over display lists
// the ring reader made from monitor texts.
#include <gtest/gtest.h>

#include <string>

#include "logview_test_support.h"
#include "status_file.h"
#include "viewer.h"

namespace orva::logview {
namespace {

using testing::StatusFile;

int signals = 0;
ScrollState shown{};

class View : public ::testing::Test {
  protected:
    View() {
        testing::UseTestMonitor();
        for (auto& row : file.context.logOptions) {
            std::fill(std::begin(row), std::end(row), 0x3F);
        }
        SetViewerContext(&file.context);
        ResetView();
        signals = 0;
        SetCommandSignal([] { ++signals; });
        SetScrollBarUpdate([](const ScrollState& s) { shown = s; });
    }
    ~View() override {
        FreeAllNodes();
        SetCommandSignal(nullptr);
        SetScrollBarUpdate(nullptr);
        SetViewerContext(nullptr);
    }
    // `lines` one-line records, read, with a page of `page` lines.
    void lines(int count, std::uint16_t page) {
        Window().page = page;
        for (int i = 0; i < count; ++i) {
            file.text("line " + std::to_string(i));
        }
        LoadAllRecords();
    }
    void command(std::uint32_t c) {
        StoreCommand(c);
        ApplyViewCommand();
        UpdateScrollBar();
    }
    // The display index of the top line, of the cursor line.
    static std::uint32_t top() { return Window().top->displayIndex; }
    static std::uint32_t cursor() { return Window().cursor->displayIndex; }
    StatusFile file;
};

TEST_F(View, WithFewerLinesThanThePageAllShowFromTheTopAndNothingMoves) {
    lines(3, 4);
    EXPECT_EQ(top(), 0u);
    EXPECT_EQ(Window().visibleCount, 3);
    Window().cursorFlags = CURSOR_SHOWN;
    for (std::uint32_t c : {VIEW_LINE_UP, VIEW_LINE_DOWN, VIEW_PAGE_UP, VIEW_PAGE_DOWN,
                            VIEW_TO_START, VIEW_TO_END, VIEW_THUMB}) {
        command(c);
        EXPECT_EQ(top(), 0u) << c;
        EXPECT_EQ(Window().visibleCount, 3) << c;
    }
    EXPECT_FALSE(Scroll().enabled);
    EXPECT_FALSE(ListExceedsPage());
}

// With exactly a page of lines the scroll bar stays disabled while the keys
// move the cursor.
TEST_F(View, WithExactlyAPageTheKeysMoveOnlyTheCursor) {
    lines(4, 4);
    Window().cursorFlags = CURSOR_SHOWN;
    command(VIEW_CURSOR_TOP_ROW);
    EXPECT_EQ(Window().cursorRow, 0);
    command(VIEW_LINE_DOWN);
    command(VIEW_LINE_DOWN);
    EXPECT_EQ(Window().cursorRow, 2);
    EXPECT_EQ(cursor(), 2u);
    command(VIEW_PAGE_DOWN);
    EXPECT_EQ(Window().cursorRow, 3);
    EXPECT_EQ(top(), 0u);
    EXPECT_FALSE(Scroll().enabled);
}

// Page Down with the cursor in row 3 of a 20-line page first moves the
// cursor to row 19, then scrolls 19 lines, the cursor staying on the
// bottom row; Page Up goes back the same way.
TEST_F(View, PageKeysMoveTheCursorToTheEdgeAndThenAPage) {
    lines(60, 20);
    Window().cursorFlags = CURSOR_SHOWN;
    Window().savedFlags = CURSOR_SHOWN;
    command(VIEW_TO_START);
    for (int i = 0; i < 3; ++i) {
        command(VIEW_LINE_DOWN);
    }
    ASSERT_EQ(Window().cursorRow, 3);
    command(VIEW_PAGE_DOWN);
    EXPECT_EQ(top(), 19u);
    EXPECT_EQ(Window().cursorRow, 19);
    EXPECT_EQ(cursor(), 38u);
    EXPECT_EQ(Scroll().position, 19);
    EXPECT_EQ(Scroll().maximum, 40);
    command(VIEW_PAGE_UP);
    EXPECT_EQ(top(), 0u);
    EXPECT_EQ(Window().cursorRow, 0);
}

TEST_F(View, TheThumbSlidesTheWindowToItsLine) {
    lines(30, 5);
    EXPECT_EQ(top(), 25u) << "without a cursor the window follows the newest lines";
    Scroll().previousPosition = Scroll().position;
    Scroll().position = 0;
    Window().cursorFlags = CURSOR_PARKED;
    command(VIEW_THUMB);
    EXPECT_EQ(Window().top, ListHead(LIST_DISPLAY));
    Scroll().previousPosition = 0;
    Scroll().position = 12;
    command(VIEW_THUMB);
    EXPECT_EQ(top(), 12u);
    EXPECT_EQ(Window().visibleCount, 5);
    EXPECT_TRUE(shown.enabled);
    EXPECT_EQ(shown.position, 12);
}

// A new record while the cursor is shown leaves the window where it is;
// once the focus goes to a dialog control the window jumps to the newest.
TEST_F(View, TheWindowFollowsNewLinesOnlyWithoutACursor) {
    lines(10, 4);
    Window().cursorFlags = CURSOR_SHOWN;
    Window().savedFlags = CURSOR_SHOWN;
    command(VIEW_TO_START);
    file.text("new");
    ReadNewRecords();
    EXPECT_EQ(top(), 0u);
    command(VIEW_FOCUS_LOST);
    EXPECT_EQ(Window().cursorFlags, 0);
    EXPECT_EQ(Window().bottom->displayIndex, 10u);
    file.text("newer");
    ReadNewRecords();
    EXPECT_EQ(Window().bottom->displayIndex, 11u);
}

TEST_F(View, AResizeGrowsAtTheTopFirstAndShrinksFromIt) {
    lines(10, 4);
    EXPECT_EQ(top(), 6u);
    Window().page = 6;
    command(VIEW_RESIZED);
    EXPECT_EQ(top(), 4u);
    EXPECT_EQ(Window().bottom->displayIndex, 9u);
    Window().page = 2;
    command(VIEW_RESIZED);
    EXPECT_EQ(Window().visibleCount, 2);
    EXPECT_EQ(Window().bottom->displayIndex, 9u);
    LayOutLines(14 * 60, 12);
    EXPECT_EQ(Window().page, MAX_PAGE) << "the page is clamped to the line rectangles";
    LayOutLines(4 * 14 - 1, 12);
    EXPECT_EQ(Window().page, 4);
    EXPECT_EQ(Window().lineTop[1], 14);
    EXPECT_EQ(Window().lineBottom[1], 29);
}

TEST_F(View, TheMouseAndTheFocusPlaceTheCursor) {
    lines(10, 4);
    LayOutLines(4 * 14 - 1, 12);
    Window().cursorFlags = CURSOR_SHOWN | CURSOR_BY_MOUSE;
    Window().mouseY = 2 * 14 + 5;
    command(VIEW_FOCUS_GAINED);
    EXPECT_EQ(Window().cursorRow, 2);
    EXPECT_EQ(cursor(), top() + 2);
    Window().mouseY = 3 * 14 + 1;
    command(VIEW_CURSOR_AT_MOUSE);
    EXPECT_EQ(Window().cursorRow, 3);
    // The scroll bar takes the focus and parks the cursor; a button's focus
    // hides it and asks the reader to follow the newest lines.
    Window().cursorFlags = CURSOR_PARKED;
    EndScrollBarFocus();
    EXPECT_EQ(signals, 3);
    EXPECT_EQ(Window().pendingCommand, VIEW_FOCUS_LOST);
    EXPECT_EQ(Window().cursorFlags, 0);
    // The keyboard gives the focus back with no cursor before: to the end.
    Window().savedFlags = 0;
    Window().cursorFlags = CURSOR_SHOWN;
    command(VIEW_FOCUS_GAINED);
    EXPECT_EQ(Window().cursor, Window().bottom);
    EXPECT_EQ(Window().cursorRow, 3);
}

TEST_F(View, AnEmptyListEmptiesTheWindowAndTheScrollBarGoesOff) {
    lines(10, 4);
    EXPECT_TRUE(Scroll().enabled);
    OptionRow(1)[15] = 0;
    file.context.logOptions[1][15] = 0;
    RefilterNodes();
    // Monitor texts always pass: the list stays.
    EXPECT_EQ(ListLength(LIST_DISPLAY), 10u);
    ClearLog();
    EXPECT_EQ(Window().top, nullptr);
    EXPECT_EQ(Window().visibleCount, 0);
    EXPECT_FALSE(Scroll().enabled);
    EXPECT_FALSE(shown.enabled);
}

} // namespace
} // namespace orva::logview
