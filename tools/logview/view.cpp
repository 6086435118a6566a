/* The window of visible lines over the display list and the view commands
   that move it, run on the reader thread (with the lists' lock held). */
#include "viewer.h"

#include <atomic>

namespace orva::logview {

namespace {

// Keeps a page-sized window of consecutive lines over the display list and moves it by commands.
// StoreCommand leaves a command in a single slot and signals; ApplyViewCommand takes it, lets
// Execute move the window, then adjusts the result to the current list. All of this works on one
// shared window, where top, bottom and visibleCount must change together and cursor must match
// cursorRow. UpdateScrollBar derives the scroll bar from the window afterwards.
ViewWindow window{};
ScrollState scroll{};
ScrollBarUpdate scrollBarUpdate = nullptr;
CommandSignal commandSignal = nullptr;

LineNode* Head() {
    return ListHead(LIST_DISPLAY);
}
LineNode* Newest() {
    LineNode* head = Head();
    // The list is circular, so the node before the head is the newest one. Walking loops therefore
    // have to compare with Head() or Newest(); they would never meet a null.
    return head != nullptr ? head->previous[LIST_DISPLAY] : nullptr;
}
LineNode* Previous(LineNode* node) {
    return node->previous[LIST_DISPLAY];
}
LineNode* Next(LineNode* node) {
    return node->next[LIST_DISPLAY];
}

/* The lines on the display list. */
std::int32_t Lines() {
    LineNode* head = Head();
    return head != nullptr ? LineDistance(head, Newest()) : 0;
}

bool Shown() {
    // The parked value is excluded by comparing the whole field, whatever bits it has. While this
    // is false, moves slide the window at once instead of moving the cursor first.
    return (window.cursorFlags & CURSOR_SHOWN) != 0 && window.cursorFlags != CURSOR_PARKED;
}

std::uint16_t Page() {
    // Before the first layout the page is 0; treating it as 1 keeps the fill and resize loops
    // working with at least one line.
    return window.page > 0 ? window.page : 1;
}

void Empty() {
    window.top = window.bottom = window.cursor = nullptr;
    window.visibleCount = 0;
    window.cursorRow = 0;
}

/* The node `row` rows below the top. */
LineNode* AtRow(std::uint16_t row) {
    LineNode* node = window.top;
    for (std::uint16_t i = 0; i < row && node != window.bottom; ++i) {
        node = Next(node);
    }
    return node;
}

/* ---- Elementary moves -------------------------------------------------------- */

bool LineUp() {
    // A shown cursor first climbs inside the window. Only from row 0 does the window itself slide,
    // and then the cursor stays on row 0 and takes the new top line. False means the head was
    // reached and nothing moved, which ends the paging loops.
    if (Shown() && window.cursorRow > 0) {
        --window.cursorRow;
        window.cursor = Previous(window.cursor);
        return true;
    }
    if (window.top == Head()) {
        return false;
    }
    window.top = Previous(window.top);
    window.bottom = Previous(window.bottom);
    if (Shown()) {
        window.cursor = window.top;
    }
    return true;
}

bool LineDown() {
    // The mirror of LineUp: the window slides only once the cursor is on the last visible row, and
    // the cursor then follows the new bottom line.
    if (Shown() && window.cursorRow + 1 < window.visibleCount) {
        ++window.cursorRow;
        window.cursor = Next(window.cursor);
        return true;
    }
    if (window.bottom == Newest()) {
        return false;
    }
    window.top = Next(window.top);
    window.bottom = Next(window.bottom);
    if (Shown()) {
        window.cursor = window.bottom;
    }
    return true;
}

/* The window from `top` forward, up to a page of lines. */
void FillForward(LineNode* top) {
    // Needs a non-null top. The cursor is not touched, so callers must set it or its row again
    // where the window has moved.
    LineNode* newest = Newest();
    window.top = window.bottom = top;
    window.visibleCount = 1;
    while (window.visibleCount < Page() && window.bottom != newest) {
        window.bottom = Next(window.bottom);
        ++window.visibleCount;
    }
}

/* The window backward from the newest line, up to a page of lines. */
void FillBackward() {
    LineNode* head = Head();
    window.bottom = window.top = Newest();
    window.visibleCount = 1;
    while (window.visibleCount < Page() && window.top != head) {
        window.top = Previous(window.top);
        ++window.visibleCount;
    }
}

void ToStart() {
    FillForward(Head());
    if (Shown()) {
        window.cursor = window.top;
        window.cursorRow = 0;
    }
}

void ToEnd() {
    FillBackward();
    // The cursor goes along to the newest line when it is hidden, or shown with no saved flags. In
    // other states it keeps its line, which may then lie outside the window.
    if (window.cursorFlags == CURSOR_HIDDEN || (Shown() && window.savedFlags == 0)) {
        window.cursor = window.bottom;
        window.cursorRow = static_cast<std::uint16_t>(window.visibleCount - 1);
    }
}

bool GrowTop() {
    if (window.top == Head()) {
        return false;
    }
    window.top = Previous(window.top);
    ++window.visibleCount;
    // A line added above pushes the existing ones down a row, so the row rises by one for the
    // cursor to stay on its line: row 2 of 3 becomes row 3 of 4.
    if (Shown() && window.cursorRow + 1 < window.visibleCount) {
        ++window.cursorRow;
    }
    return true;
}

bool GrowBottom() {
    if (window.bottom == Newest()) {
        return false;
    }
    window.bottom = Next(window.bottom);
    ++window.visibleCount;
    return true;
}

bool ShrinkTop() {
    if (window.top == Newest() || window.visibleCount <= 1) {
        return false;
    }
    // A cursor on the line being dropped passes to the next one, which becomes the new top, so its
    // row stays 0. In the other case the line is kept and its row falls by one.
    if (window.cursor == window.top) {
        window.cursor = Next(window.top);
    } else if (Shown() && window.cursorRow > 0) {
        --window.cursorRow;
    }
    window.top = Next(window.top);
    --window.visibleCount;
    return true;
}

/* Dropping the bottom line keeps the cursor on its line; a cursor on the
   bottom line moves up with it. */
bool ShrinkBottom() {
    if (window.bottom == Head() || window.visibleCount <= 1) {
        return false;
    }
    if (window.cursor == window.bottom) {
        window.cursor = Previous(window.bottom);
        if (window.cursorRow > 0) {
            --window.cursorRow;
        }
    }
    window.bottom = Previous(window.bottom);
    --window.visibleCount;
    return true;
}

/* The line whose rectangle holds the mouse point becomes the cursor line. */
void CursorAtMouse() {
    if (window.visibleCount != window.page) {
        return;
    }
    // Neighbouring rectangles overlap by one pixel and the first match wins, so a point on the
    // shared pixel belongs to the upper row. A point outside all of them leaves the cursor where
    // it is.
    for (std::uint16_t row = 0; row < window.visibleCount && row < MAX_PAGE; ++row) {
        if (window.mouseY >= window.lineTop[row] && window.mouseY < window.lineBottom[row]) {
            window.cursorRow = row;
            window.cursor = AtRow(row);
            return;
        }
    }
}

/* The window slides so that its top is the line numbered by the scroll
   bar's position (0: the head). */
void Thumb() {
    const std::int32_t target = scroll.position;
    // The last position tells which way to walk, so previousPosition must be set before the
    // command runs. LineDistance counts both ends, hence the - 1 for a line number that starts at
    // 0. Both ends move together, which keeps the number of visible lines.
    if (scroll.position < scroll.previousPosition) {
        while (window.top != Head() && LineDistance(Head(), window.top) - 1 > target) {
            window.top = Previous(window.top);
            window.bottom = Previous(window.bottom);
        }
    } else {
        while (window.bottom != Newest() && LineDistance(Head(), window.top) - 1 < target) {
            window.top = Next(window.top);
            window.bottom = Next(window.bottom);
        }
    }
    if (window.cursor != nullptr) {
        // The cursor keeps its row, not its line, as the window slides beneath it.
        window.cursor = AtRow(window.cursorRow);
    }
}

/* The window laid out again around the known cursor line, which keeps its
   row unless fewer lines precede it. */
void AroundCursor() {
    LineNode* top = window.cursor;
    std::uint16_t row = 0;
    // With a cursor row of 5 but only two lines before the cursor, the walk stops at the head and
    // the row becomes 2.
    while (row < window.cursorRow && top != Head()) {
        top = Previous(top);
        ++row;
    }
    window.cursorRow = row;
    FillForward(top);
}

void Resize() {
    bool grewTop = true;
    // Room is filled with older lines at the top first, and with newer ones at the bottom only
    // after the head is reached. If both ends are exhausted the window stays shorter than the
    // page.
    while (window.visibleCount < Page()) {
        if (grewTop) {
            grewTop = GrowTop();
        } else if (!GrowBottom()) {
            break;
        }
    }
    bool shrankTop = true;
    // Lines are taken from the top, so the bottom line stays in view: going from 10 rows to 7
    // drops the three uppermost.
    while (window.visibleCount > Page()) {
        if (shrankTop) {
            shrankTop = ShrinkTop();
        } else if (!ShrinkBottom()) {
            break;
        }
    }
}

void Execute(std::uint32_t command) {
    const bool full = Lines() >= Page();
    // A list shorter than the page is entirely visible, so moving commands have nothing to do.
    // Only the two cursor rows, the resize and the loss of focus still count.
    if (!full && command != VIEW_CURSOR_TOP_ROW && command != VIEW_CURSOR_LAST_ROW &&
        command != VIEW_RESIZED && command != VIEW_FOCUS_LOST) {
        return;
    }
    switch (command) {
    case VIEW_CURSOR_TOP_ROW:
        window.cursorRow = 0;
        window.cursor = window.top;
        break;
    case VIEW_TO_START:
        if (window.top != Head()) {
            ToStart();
        }
        break;
    case VIEW_TO_END:
        if (window.bottom != Newest()) {
            ToEnd();
        }
        break;
    case VIEW_CURSOR_LAST_ROW:
        window.cursorRow = static_cast<std::uint16_t>(window.visibleCount - 1);
        window.cursor = window.bottom;
        break;
    case VIEW_PAGE_UP:
        if (Shown()) {
            while (window.cursorRow > 0 && LineUp()) {
            }
        }
        for (int i = 1; i < Page() && LineUp(); ++i) {
        }
        break;
    case VIEW_PAGE_DOWN:
        if (Shown()) {
            while (window.cursorRow + 1 < window.visibleCount && LineDown()) {
            }
        }
        for (int i = 1; i < Page() && LineDown(); ++i) {
        }
        break;
    case VIEW_LINE_UP:
        LineUp();
        break;
    case VIEW_LINE_DOWN:
        LineDown();
        break;
    case VIEW_RESIZED:
        Resize();
        break;
    case VIEW_CURSOR_AT_MOUSE:
        CursorAtMouse();
        break;
    case VIEW_THUMB:
        Thumb();
        break;
    case VIEW_FOCUS_GAINED:
        // The mouse position decides only if the focus came by mouse and the page is full.
        // Otherwise, without mouse or saved flags, the view goes to the end; in the remaining
        // cases a known cursor line is kept and the window laid around it.
        if ((window.cursorFlags & CURSOR_BY_MOUSE) != 0 && window.visibleCount == window.page) {
            CursorAtMouse();
        } else if ((window.cursorFlags & CURSOR_BY_MOUSE) == 0 && window.savedFlags == 0) {
            ToEnd();
        } else if (window.cursor != nullptr) {
            AroundCursor();
        }
        break;
    case VIEW_FOCUS_LOST:
        window.cursorFlags = 0;
        window.savedFlags = 0;
        break;
    default:
        break;
    }
}

} // namespace

ViewWindow& Window() {
    return window;
}

ScrollState& Scroll() {
    return scroll;
}

void SetScrollBarUpdate(ScrollBarUpdate update) {
    scrollBarUpdate = update;
}

void SetCommandSignal(CommandSignal signal) {
    commandSignal = signal;
}

void ResetView() {
    // Clears the page size and any waiting command too, so LayOutLines has to run again before a
    // page holds more than one line. The two callbacks stay set.
    window = ViewWindow{};
    scroll = ScrollState{};
}

std::int32_t LineDistance(const LineNode* a, const LineNode* b) {
    // Counts both ends: a node to itself is 1, index 3 to index 7 is 5. It relies on display
    // indexes rising by one along the list, with a not after b.
    return static_cast<std::int32_t>(b->displayIndex - a->displayIndex) + 1;
}

void LayOutLines(std::int32_t clientHeight, std::int32_t lineHeight) {
    const std::int32_t pitch = lineHeight + 2;
    // With a line height of 14 the pitch is 16, so a client height of 159 gives 160 / 16 = 10 rows
    // and 158 gives 9. Only the page size changes here; the visible lines follow when VIEW_RESIZED
    // is carried out.
    std::int32_t page = pitch > 0 ? (clientHeight + 1) / pitch : 1;
    if (page > MAX_PAGE) {
        page = MAX_PAGE;
    }
    if (page < 1) {
        page = 1;
    }
    window.page = static_cast<std::uint16_t>(page);
    for (int i = 0; i < MAX_PAGE; ++i) {
        window.lineTop[i] = i * pitch;
        window.lineBottom[i] = i * pitch + lineHeight + 3;
    }
}

namespace {

/* The dialog's thread stores a command without the lists' lock while the
   reader may be taking the one before. */
std::atomic_ref<std::uint32_t> PendingCommand() {
    return std::atomic_ref<std::uint32_t>(window.pendingCommand);
}

} // namespace

void StoreCommand(std::uint32_t command) {
    // The slot holds one command, so a newer one replaces any not yet taken. It is stored before
    // the signal so that the reader, once woken, finds it.
    PendingCommand().store(command);
    if (commandSignal != nullptr) {
        commandSignal();
    }
}

bool ViewCommandPending() {
    return PendingCommand().load() != VIEW_NONE;
}

void ApplyViewCommand() {
    /* Taken and cleared in one step: a command stored between a read and a
       clear would be lost (a key without effect), while one stored after
       the exchange waits for the reader's next run, which its signal asks. */
    const std::uint32_t command = PendingCommand().exchange(VIEW_NONE);
    if (Head() == nullptr) {
        Empty();
        return;
    }
    // First lines since the view was empty: the window must have valid ends before Execute, whose
    // moves follow top and bottom unchecked.
    if (window.top == nullptr) {
        FillBackward();
        if (window.cursor == nullptr && Shown()) {
            window.cursor = window.bottom;
            window.cursorRow = static_cast<std::uint16_t>(window.visibleCount - 1);
        }
    }
    Execute(command);
    const std::int32_t lines = Lines();
    if (lines < Page()) {
        /* Fewer lines than the page: all of them, from the top. */
        if (window.top != Head() || window.visibleCount != lines) {
            // Once the window starts at the head, the cursor's row equals its line number, so it
            // is computed from the list and not from the old window.
            const std::int32_t row =
                window.cursor != nullptr ? LineDistance(Head(), window.cursor) - 1 : 0;
            FillForward(Head());
            if (window.cursor != nullptr) {
                window.cursorRow = static_cast<std::uint16_t>(row);
            }
        }
    } else if ((command == VIEW_NONE || command == VIEW_FOCUS_LOST) &&
               window.cursorFlags == CURSOR_HIDDEN) {
        // With a hidden cursor and no other command the view follows the newest line. When the
        // cursor is shown, a full window stays in place while lines are added.
        ToEnd();
    }
}

void UpdateScrollBar() {
    const std::int32_t lines = Lines();
    if (lines > Page() && window.top != nullptr) {
        scroll.enabled = true;
        // The highest position is the top line of the last full page: 100 lines with a page of 20
        // give 80, matching the 0-based position below.
        scroll.maximum = lines - Page();
        scroll.position = LineDistance(Head(), window.top) - 1;
        if (scrollBarUpdate != nullptr) {
            scrollBarUpdate(scroll);
        }
    } else if (scroll.enabled) {
        // The callback is told once, at the change to disabled; a bar already disabled causes no
        // further calls.
        scroll.enabled = false;
        if (scrollBarUpdate != nullptr) {
            scrollBarUpdate(scroll);
        }
    }
}

bool ListExceedsPage() {
    return Lines() > Page();
}

void EndScrollBarFocus() {
    // Acts only from the parked state, so a repeated call does nothing. The flags are cleared at
    // once, and the stored command lets the reader bring the window up to date.
    if (window.cursorFlags == CURSOR_PARKED) {
        window.cursorFlags = 0;
        window.savedFlags = 0;
        StoreCommand(VIEW_FOCUS_LOST);
    }
}

} // namespace orva::logview
