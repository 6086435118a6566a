/* ORVALOG.DLL: the log viewer's window. `ViewLog` starts the viewer thread,
   which runs dialog 721 with the list window "LOGLIST"; the reader thread
   turns the status file's records into the model's lists (viewer.h) and
   asks the window to repaint.

   No thread here ever waits on another while that one may be sending it a
   message: the reader only invalidates the list window (whose paint also
   brings the scroll bar up to date) and posts the title, and the dialog
   waits for the reader's end with MsgWaitForMultipleObjects, handling what
   is sent to it meanwhile. The lists' lock is held only around the lists
   themselves. */
#include <windows.h>

#include <commdlg.h>
#include <dlgs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../selftest_io.h"
#include "orva/monitor.h"
#include "orva/resource_ids.h"
#include "orvarc.h"
#include "registry_win32.h"
#include "report_store.h"
#include "viewer.h"
#include "wsformat.h"

using namespace orva::logview;
using orva::monitor::MonitorContext;

namespace {

/* Messages of the viewer's own, posted by the reader to the dialog. */
enum : UINT {
    // Posted by PostTitle when the reader sees that the monitor's current line has changed. The
    // dialog's thread answers with SetTitle, so the window text is set on the thread that owns the
    // window.
    WM_VIEWER_TITLE = WM_APP + 1,
    // Posted once, after the reader's first load. Outside the self-test it has no effect; in the
    // self-test it starts the checks or the person's thread, which need lines in the lists to look
    // at.
    WM_VIEWER_LOADED = WM_APP + 3,
};

// The distance between the control ids of neighbouring panes. Within a pane the label has offset
// 0, the state text 1 and the seven values 2 to 8, so field 3 of pane 1 is the first id + 1 + 3 +
// 9, that is + 13.
constexpr int PANE_FIELDS = 9;
constexpr UINT_PTR STATISTICS_TIMER = 1;
constexpr UINT_PTR SCROLL_UP_TIMER = 100;
constexpr UINT_PTR SCROLL_DOWN_TIMER = 200;
// The room of the layout table: six buttons, eight column heads, 27 pane controls, and the list
// with its scroll bar, 43 in all. Record drops a control that comes after the table is full, so a
// new control that has to move needs its place counted here.
constexpr int LAYOUT_CONTROLS = 6 + 8 + 27 + 2;

// Non-null from the start of ViewerThread to its very last step. ViewLog takes a non-null value as
// a viewer that is still running and refuses a second one; QuitView polls it to learn that
// everything has been taken down.
MonitorContext* viewerContext = nullptr;
// ViewLog returns this event to its caller. Whoever has appended records to the ring sets it, and
// the reader then takes the ring's mutex and reads on.
HANDLE newRecordsEvent = nullptr;
// Has two jobs. While the reader runs it asks for a clear or a refilter, told apart by clearFlag;
// during the shutdown the reader sets it as its answer that the nodes are freed. The closing side
// therefore resets it before it sets stopEvent.
HANDLE resetEvent = nullptr;
HANDLE commandEvent = nullptr;
// Also tells whether a reader still has to be stopped: each side that has finished with it closes
// the handle and stores null, and the shutdown code skips its wait when it finds null here.
HANDLE stopEvent = nullptr;
// The meaning of the next resetEvent: 1 empties the status file and the lists, 0 filters the
// existing nodes again. It has to be written before the event is set, since the reader looks at it
// as soon as it wakes.
volatile LONG clearFlag = 0;
HANDLE readerThread = nullptr;
HMODULE module = nullptr;

char titleBase[128];
char title[192];
// The line whose name the title shows. The reader compares it with the monitor's currentLine at
// each wake-up for commands or records and posts a title message only on a difference.
std::uint32_t rememberedLine = 0;
// The values last written into the pane controls. The statistics timer compares against them so
// that an unchanged number is not set again, which would redraw its control each second.
orva::monitor::PaneStatistics shownStatistics;
/* What the panes showed as the dialog opened (the self-test tells it). */
orva::monitor::PaneStatistics openedStatistics;
// The pane map the labels were last drawn for. 0xFFFFFFFF stands for no map drawn yet; the code
// stores it to have the labels written again at the next DrawPaneLabels.
std::uint32_t shownPaneMap = 0xFFFFFFFF;
// Pane 0, 1 or 2, worked out from the id of the clicked label just before the channel dialog
// opens. That dialog reads it to know which pane it changes.
int clickedPane = 0;
HWND clickedLabel = nullptr;

/* The list window. */
HWND listWindow = nullptr;
// Selected into the list window's own device context and left there for the window's life.
// PaintList and ListGeometry count on that and never select a font themselves, which works only
// because the window class has CS_OWNDC.
HFONT listFont = nullptr;
HGDIOBJ previousFont = nullptr;
// 199 spaces and a NUL, filled in by DllMain. PaintList draws them opaquely behind a line's text
// to wipe what the row showed before.
char blanks[200];
bool dragging = false;
bool controlDown = false;
WPARAM lastKey = 0;
// Counts repeats of Up or Down while the cursor already stands at the edge of the page. Once it
// passes the page size KeyDown moves by pages instead of lines; a key release sets it back to 0.
int keyRepeat = 0;
// The delay of the auto-scroll timer in milliseconds. 0 means that no auto-scroll is wanted, and a
// timer message that was already queued when the scrolling stopped then does nothing.
UINT scrollInterval = 0;
bool outside = false;
// The mouse's height at the previous drag message. MouseMoved needs it to notice the one move that
// crosses the list's edge, so that further moves outside do not start the timer anew.
LONG previousMouseY = 0;

/* The layout table: each moved control, its rectangle at start. */
struct Moved {
    // One entry of the layout table. The rectangle is in the dialog's client coordinates and is
    // not changed by a resize, since each new layout is worked out from it afresh.
    HWND window;
    RECT start;
    int column; /* pane or head column 1 to 8, 0 for the label column */
    int kind;   /* 0 list, 1 scroll bar, 2 button, 3 pane control, 4 head */
};
Moved layout[LAYOUT_CONTROLS];
int layoutCount = 0;
// The client size that belongs to the start rectangles of the layout table. Growth is measured
// against it, not against the size before the last resize.
SIZE startClient{};
SIZE startWindow{};
// The client size last laid out; a WM_SIZE that repeats it is ignored and causes no redraw.
SIZE lastClient{};
int desktopHeight = 0;

/* The self-test (ORVA_TOOL_SCRIPT): its file, and whether it asked for the
   "shown" line once the first records are on screen. */
char scriptPath[MAX_PATH];
bool selfTest = false;
bool fillRing = false;
LARGE_INTEGER readerStarted{};
ULONGLONG loadCpu = 0; /* the reader's processor time for the first load */
/* "drive": a person's clicks instead of the checks; "follow": the viewer
   watches for a call's records; "call": the viewer shows a call made
   before it opened (see the person's thread). */
bool driveMode = false;
bool followMode = false;
bool callMode = false;
/* "save": the person saves the list through the file dialog, twice to the
   same name (the second time over a file that is there already). */
bool saveMode = false;
HANDLE personThread = nullptr;
/* The person's print stops after its first page until Cancel is pressed. */
volatile LONG printHold = 0;
// Set by the print thread when it waits after its first page, so that the person's thread knows
// the abort dialog can be pressed now.
volatile LONG printHeld = 0;
// Back to 0 as the print thread's last act. A canceled print is over for the self-test only then,
// because the metafile is closed before that.
volatile LONG printRunning = 0;
constexpr DWORD PERSON_PATIENCE_MS = 30000;

MonitorContext* Shared() {
    return viewerContext;
}

/* ---- The reader thread --------------------------------------------------------- */

void Repaint() {
    if (listWindow != nullptr) {
        // No erasing: PaintList draws each row with an opaque background and clears the rest of it
        // with blanks, so an erased background would only flicker. Several calls before the next
        // paint merge into one.
        InvalidateRect(listWindow, nullptr, FALSE);
    }
}

// Runs on the reader thread. CloseViewer clears viewerWindow when the dialog ends, and the title
// is then left alone.
void PostTitle() {
    MonitorContext* c = Shared();
    HWND dialog = static_cast<HWND>(c->viewerWindow);
    if (dialog != nullptr) {
        PostMessageA(dialog, WM_VIEWER_TITLE, 0, 0);
    }
}

/* The scroll bar follows the scroll state at the list's next paint, which
   the reader asks for after every read. A message of its own would be
   posted at every read: while records pour in the reader posts again
   before the dialog has handled the last one, and posted messages come
   before input, so that a click or a key (Close, Escape) would wait for as
   long as the flood lasts. A paint comes after input. */
volatile LONG scrollChanged = 0;

// The model calls this through SetScrollBarUpdate. The state passed in is not used, since
// ApplyScrollBar reads the newest one from Scroll() at paint time; any number of changes in
// between therefore costs one update of the bar.
void ScrollChanged(const ScrollState&) {
    InterlockedExchange(&scrollChanged, 1);
}

// Given to the model by SetCommandSignal. The handle is null outside a viewer's life, and the call
// then does nothing.
void SignalCommand() {
    if (commandEvent != nullptr) {
        SetEvent(commandEvent);
    }
}

/* This thread's processor time so far, in 100 ns units. */
ULONGLONG ThreadCpu() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) {
        return 0;
    }
    // Kernel and user time each come as two 32-bit halves; they are joined to 64 bits first, so
    // that the sum carries correctly past the low half. A failed query counts as 0.
    return (static_cast<ULONGLONG>(kernel.dwHighDateTime) << 32 | kernel.dwLowDateTime) +
           (static_cast<ULONGLONG>(user.dwHighDateTime) << 32 | user.dwLowDateTime);
}

// The reader loads the whole ring once and then serves four events until it is told to stop. It
// holds the mutex ISDNORVA_LOG, shared by name, while it reads or clears the ring, and gives it
// back before asking for a repaint. Freeing the nodes is its last work on the lists, because the
// node heap is unserialised and belongs to this thread.
DWORD WINAPI LogReaderThread(LPVOID) {
    HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "ISDNORVA_LOG");
    if (mutex == nullptr) {
        // Without the mutex the ring cannot be read, so the thread ends at once. Closing and
        // clearing stopEvent tells the shutdown that there is no reader to wait for; otherwise it
        // would wait for an answer on resetEvent that nobody gives.
        CloseHandle(stopEvent);
        stopEvent = nullptr;
        return 0;
    }
    Window().pendingCommand = VIEW_NONE;
    WaitForSingleObject(mutex, INFINITE);
    // Taken after the wait for the mutex and read again before its release, so that the figure
    // covers the load alone.
    const ULONGLONG cpuBefore = ThreadCpu();
    LoadAllRecords();
    loadCpu = ThreadCpu() - cpuBefore;
    ReleaseMutex(mutex);
    Repaint();
    if (HWND dialog = static_cast<HWND>(Shared()->viewerWindow)) {
        PostMessageA(dialog, WM_VIEWER_LOADED, 0, 0);
    }
    // The order is the priority: when several events are set, the wait returns the lowest index,
    // so commands come before new records, and both before a stop or a reset. The events reset
    // themselves, and a wait consumes just the one it returns; the others stay set for the next
    // round.
    const HANDLE events[] = {commandEvent, newRecordsEvent, stopEvent, resetEvent};
    for (bool running = true; running;) {
        // The 100 ms limit only turns the loop over; a timeout lands in the default branch and
        // reads nothing.
        const DWORD which = WaitForMultipleObjects(4, events, FALSE, 100);
        switch (which) {
        case WAIT_OBJECT_0:
        case WAIT_OBJECT_0 + 1:
            // Commands and new records share this branch, since ReadNewRecords is the reader's one
            // way to bring the view up to date. The line is remembered before the title is posted,
            // because SetTitle takes the name from rememberedLine.
            if (Shared()->currentLine != rememberedLine) {
                rememberedLine = Shared()->currentLine;
                PostTitle();
            }
            WaitForSingleObject(mutex, INFINITE);
            ReadNewRecords();
            ReleaseMutex(mutex);
            Repaint();
            ResetEvent(commandEvent);
            break;
        case WAIT_OBJECT_0 + 2:
            // The lock keeps a paint, a print or a save from walking nodes while they are freed.
            // The reader does the freeing itself because the node heap does no locking of its own.
            LockLists();
            FreeAllNodes();
            UnlockLists();
            ResetEvent(resetEvent);
            running = false;
            break;
        case WAIT_OBJECT_0 + 3:
            // Reads the flag and clears it in one step, so that one press of Clear empties the
            // file once and the next reset event is a plain refilter unless the flag is set again.
            if (InterlockedExchange(&clearFlag, 0) != 0) {
                WaitForSingleObject(mutex, INFINITE);
                ClearLog();
                ReleaseMutex(mutex);
            } else {
                // The refilter is run before the mutex is taken, so the writers of the ring are
                // not held up by it. The read that follows picks up what was appended meanwhile.
                RefilterNodes();
                WaitForSingleObject(mutex, INFINITE);
                ReadNewRecords();
                ReleaseMutex(mutex);
            }
            Repaint();
            ResetEvent(resetEvent);
            break;
        default:
            break;
        }
    }
    // The answer CloseViewer or ViewerThread waits for. The lists are already empty and the mutex
    // is no longer needed; the thread itself may still be running for a moment, which is why
    // ViewerThread also waits on its handle.
    SetEvent(resetEvent);
    CloseHandle(mutex);
    return 0;
}

/* ---- Texts ----------------------------------------------------------------------- */

void LoadText(UINT id, char* out, int size) {
    RcLoadString(id, out, size);
}

void SetTitle(HWND dialog) {
    MonitorContext* c = Shared();
    char text[FORMAT_OUTPUT_MAX];
    // A line number outside the name table, or a monitor without named lines, gives the text for
    // no line instead of reading past the table.
    if (c->namedLineCount != 0 && rememberedLine < orva::monitor::kMaxLines) {
        char name[17] = {};
        // A name fills up to 16 bytes and need not end in a NUL; the 17th byte of the zeroed
        // buffer ends it.
        std::memcpy(name, c->lineNames[rememberedLine], 16);
        FormatText(text, "%s - %s", titleBase, name);
    } else {
        char none[38];
        LoadText(IDS_NO_LINE, none, sizeof none);
        FormatText(text, "%s - %s", titleBase, none);
    }
    // Cuts a longer title at 191 characters before the fixed-size copy. The copy always takes
    // sizeof title bytes, so FORMAT_OUTPUT_MAX must not become smaller than that.
    text[sizeof title - 1] = 0;
    std::memcpy(title, text, sizeof title);
    SetWindowTextA(dialog, title);
}

// The button shows the state logging has now, so this has to run after ToggleLogEnabled and not
// before it.
void LabelLogButton(HWND dialog) {
    char text[64];
    LoadText(LogEnabled() != 0 ? IDS_LOG_ON : IDS_LOG_OFF, text, sizeof text);
    SetDlgItemTextA(dialog, IDC_VIEWER_LOG, text);
}

/* ---- Statistics and panes ---------------------------------------------------------- */

/* The value of pane p's field f (1 to 7) and whether it is a u32. */
std::uint32_t PaneValue(const orva::monitor::PaneStatistics& s, int p, int f) {
    // The order on screen is not the order in memory: fields 1 and 2 come from counter rows 2 and
    // 3, fields 3 and 4 from rows 0 and 1. The error fields 5, 6 and 7 take rows 0, 2 and 3, so
    // error row 1 is not shown.
    switch (f) {
    case 1:
        return s.counters[2][p];
    case 2:
        return s.counters[3][p];
    case 3:
        return s.counters[0][p];
    case 4:
        return s.counters[1][p];
    case 5:
        return s.errors[0][p];
    case 6:
        return s.errors[2][p];
    default:
        return s.errors[3][p];
    }
}

// With `all` every value is written, which the first display needs because the controls hold
// nothing of ours yet. The one-second timer passes false and touches only the values that differ
// from shownStatistics.
void ShowStatistics(HWND dialog, bool all) {
    const orva::monitor::PaneStatistics& now = Shared()->paneStatistics;
    for (int p = 0; p < 3; ++p) {
        for (int f = 1; f <= 7; ++f) {
            const std::uint32_t value = PaneValue(now, p, f);
            if (!all && value == PaneValue(shownStatistics, p, f)) {
                continue;
            }
            char text[16];
            FormatText(text, f <= 4 ? "%lu" : "%u", value);
            // For pane 2, field 7 the id is the first + 1 + 7 + 18 = first + 26, the last of the
            // 27 pane controls.
            SetDlgItemTextA(dialog, IDC_VIEWER_PANE_FIRST + 1 + f + PANE_FIELDS * p, text);
        }
    }
    shownStatistics = now;
}

// Needs viewerWindow to be set already, which is why InitViewer stores it before anything else.
// The state texts are written at every call, the labels only for a new pane map.
void DrawPaneLabels(HWND dialog) {
    if (dialog == nullptr || Shared()->viewerWindow == nullptr) {
        return;
    }
    MonitorContext* c = Shared();
    static const char* const CHANNELS[] = {"D", "B1", "B2"};
    for (int p = 0; p < 3; ++p) {
        const int label = IDC_VIEWER_PANE_FIRST + PANE_FIELDS * p;
        // A monitor without named lines has no pane assignment to show: the labels fall back to
        // the bare channel names, the states to N/A, and the values are rewritten in full below.
        if (c->namedLineCount == 0) {
            SetDlgItemTextA(dialog, label, CHANNELS[p]);
            SetDlgItemTextA(dialog, label + 1, "N/A");
            continue;
        }
        if (c->paneMap != shownPaneMap) {
            char text[40];
            PaneLabel(p, text, sizeof text);
            SetDlgItemTextA(dialog, label, text);
        }
        char state[64];
        LoadText(PaneStateText(p), state, sizeof state);
        SetDlgItemTextA(dialog, label + 1, state);
    }
    if (c->namedLineCount == 0) {
        ShowStatistics(dialog, true);
    }
    shownPaneMap = c->paneMap;
}

/* ---- Layout ------------------------------------------------------------------------- */

RECT DialogRect(HWND dialog, HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    // A RECT is two POINTs in a row, so converting two points turns both corners from screen to
    // dialog coordinates in one call.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// A control the dialog does not have is passed over, so the table may hold fewer entries than its
// room. Relayout goes by layoutCount for that reason.
void Record(HWND dialog, HWND control, int kind, int column) {
    if (control != nullptr && layoutCount < LAYOUT_CONTROLS) {
        layout[layoutCount++] = {control, DialogRect(dialog, control), column, kind};
    }
}

// Has to run after the list window is made and while the dialog still has its starting size. The
// start rectangles and startClient belong together; taken at different sizes, each later layout
// would be off by the difference.
void RecordLayout(HWND dialog) {
    layoutCount = 0;
    Record(dialog, listWindow, 0, 0);
    Record(dialog, GetDlgItem(dialog, IDC_VIEWER_SCROLL), 1, 0);
    for (int b = 0; b < 6; ++b) {
        Record(dialog, GetDlgItem(dialog, IDC_VIEWER_LOG + b), 2, b);
    }
    // The heads stand above columns 1 to 8 with ids 1011 to 1018; column 0, the labels, has none.
    // The column number lets a head move with the pane controls below it.
    for (int c = 1; c <= 8; ++c) {
        Record(dialog, GetDlgItem(dialog, 1010 + c), 4, c);
    }
    for (int i = 0; i < 27; ++i) {
        // The remainder is the column within the pane: control 13 belongs to pane 1, column 13 - 9
        // = 4. Controls of the same column in all three panes move alike.
        Record(dialog, GetDlgItem(dialog, IDC_VIEWER_PANE_FIRST + i), 3, i % PANE_FIELDS);
    }
    RECT client;
    GetClientRect(dialog, &client);
    startClient = {client.right, client.bottom};
    lastClient = startClient;
}

/* The widening of share `index` of `n` shares of `grow`, and the widening of
   the shares before it. */
void Share(int grow, int n, int index, int& widen, int& before) {
    // The remainder goes to the first shares, one pixel each, so that the shares add up to the
    // whole growth. 160 pixels over 6 buttons give 26 each with 4 left: buttons 0 to 3 widen by
    // 27, buttons 4 and 5 by 26. Button 4 moves right by 26 * 4 + 4 = 108, the widening of the
    // four before it.
    const int each = grow / n;
    const int extra = grow % n;
    widen = each + (index < extra ? 1 : 0);
    before = each * index + (index < extra ? index : extra);
}

// Computes each rectangle from its start position plus the total growth, never from the present
// one. Rounding in the shares therefore cannot add up over many resizes, and returning to the
// starting size restores the starting layout exactly.
void Relayout(HWND dialog, int width, int height) {
    if (width == lastClient.cx && height == lastClient.cy) {
        return;
    }
    lastClient = {width, height};
    const int w = width - startClient.cx;
    const int h = height - startClient.cy;
    // The moves are collected and carried out together, which avoids a screen of half-moved
    // controls. If the system runs out of room for them it gives null, and the remaining moves of
    // this layout are skipped.
    HDWP defer = BeginDeferWindowPos(layoutCount);
    for (int i = 0; i < layoutCount; ++i) {
        const Moved& m = layout[i];
        RECT r = m.start;
        int widen = 0;
        int before = 0;
        switch (m.kind) {
        case 0:
            r.right += w;
            r.bottom += h;
            break;
        case 1:
            OffsetRect(&r, w, 0);
            r.bottom += h;
            break;
        case 2:
            // The buttons lie above the list and share the width alone; they do not move down. The
            // default case below also takes the height, for the panes and heads under the list.
            Share(w, 6, m.column, widen, before);
            OffsetRect(&r, before, 0);
            r.right += widen;
            break;
        default:
            Share(w, 9, m.column, widen, before);
            OffsetRect(&r, before, h);
            r.right += widen;
            break;
        }
        if (defer != nullptr) {
            defer = DeferWindowPos(defer, m.window, nullptr, r.left, r.top, r.right - r.left,
                                   r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    if (defer != nullptr) {
        EndDeferWindowPos(defer);
    }
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

/* ---- The list window ------------------------------------------------------------------ */

void ListGeometry(HWND window) {
    // Measures with the font selected in the window's own device context. CreateListWindow calls
    // this once more after selecting Courier New, because the page worked out from the default
    // font would have another number of rows.
    HDC dc = GetDC(window);
    TEXTMETRICA metrics;
    GetTextMetricsA(dc, &metrics);
    ReleaseDC(window, dc);
    RECT client;
    GetClientRect(window, &client);
    LayOutLines(client.bottom, metrics.tmHeight + metrics.tmExternalLeading);
}

// Draws the rows from the model's top node onward while holding the lists' lock, so that the
// reader cannot free or relink a node in mid-walk. The whole page is drawn at every paint: lines
// first, then empty rows down to the page's end.
void PaintList(HWND window) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    LockLists();
    const ViewWindow& w = Window();
    // The cursor line is highlighted only when the cursor is switched on, is not parked, and the
    // lines fill the page. A list shorter than the page shows no cursor.
    const bool cursorShown =
        w.cursorFlags != 0 && w.cursorFlags != CURSOR_PARKED && w.visibleCount >= w.page;
    const LineNode* node = w.top;
    int left = w.visibleCount;
    for (int row = 0; row < w.page && row < MAX_PAGE; ++row) {
        const int y = w.lineTop[row] + 1;
        int x = 0;
        COLORREF last = 0;
        // The display list is circular, so `next` never signals the end. The count of visible
        // lines stops the walk; without it a short list would start again from its oldest line.
        if (node != nullptr && left > 0) {
            const bool isCursor = cursorShown && node == w.cursor;
            const std::uint8_t* segment = NodeSegments(node);
            for (int i = 0; i < node->segmentCount; ++i) {
                const char* text = SegmentText(segment);
                const int length = static_cast<int>(std::strlen(text));
                // On the cursor line the segments lose their own colours and become black on
                // white. The last colour is kept for the blanks behind the text.
                last = isCursor ? 0x000000 : SegmentColour(segment);
                SetTextColor(dc, last);
                SetBkColor(dc, isCursor ? 0xFFFFFF : 0x000000);
                TextOutA(dc, x, y, text, length);
                SIZE extent;
                GetTextExtentPoint32A(dc, text, length, &extent);
                x += extent.cx;
                segment = NextSegment(segment);
            }
            SetTextColor(dc, last);
            SetBkColor(dc, isCursor ? 0xFFFFFF : 0x000000);
            TextOutA(dc, x, y, blanks, sizeof blanks - 1);
            node = node->next[LIST_DISPLAY];
            --left;
        } else {
            // Rows without a line are overdrawn black on black, so that lines shown there before a
            // clear or a refilter disappear.
            SetTextColor(dc, 0x000000);
            SetBkColor(dc, 0x000000);
            TextOutA(dc, 0, y, blanks, sizeof blanks - 1);
        }
    }
    UnlockLists();
    EndPaint(window, &paint);
}

// Tells whether an upward move has nowhere left to go: the oldest line is on top and the cursor on
// it. The keys and the auto-scroll ask this before they store a command.
bool AtHeadAndTopRow() {
    const ViewWindow& w = Window();
    return w.top == ListHead(LIST_DISPLAY) && w.cursorRow == 0;
}

bool AtNewestAndLastRow() {
    const ViewWindow& w = Window();
    LineNode* head = ListHead(LIST_DISPLAY);
    // The head's `previous` is the newest line because the list is circular. An empty list gives
    // false here, and a list with fewer lines than the page counts its last visible row as the
    // end.
    return head != nullptr && w.bottom == head->previous[LIST_DISPLAY] &&
           w.cursorRow + 1 >= w.visibleCount;
}

/* A key pressed in the list window; false for a key it has no use for,
   which goes to the default window procedure. */
bool KeyDown(WPARAM key) {
    // Turns a key into a command for the reader and moves nothing itself. The first switch sorts
    // out the keys the list uses, so that others reach the default procedure even during a drag;
    // the second then acts on the rest.
    ViewWindow& w = Window();
    switch (key) {
    case VK_CONTROL:
        controlDown = true;
        return true;
    case VK_UP:
    case VK_DOWN:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_HOME:
    case VK_END:
        break;
    default:
        return false;
    }
    // During a drag the mouse moves the cursor, so the keys are swallowed instead of competing
    // with it.
    if (dragging) {
        return true;
    }
    switch (key) {
    case VK_UP:
        if (AtHeadAndTopRow()) {
            break;
        }
        // The first press never counts, because lastKey is still 0. With a page of 20 and Up held
        // at the top row, the 21st counted repeat is the first to exceed the page, and from there
        // each repeat moves a page.
        if (lastKey == VK_UP && w.cursorRow == 0) {
            ++keyRepeat;
        }
        lastKey = key;
        StoreCommand(keyRepeat > w.page ? VIEW_PAGE_UP : VIEW_LINE_UP);
        break;
    case VK_DOWN:
        if (AtNewestAndLastRow()) {
            break;
        }
        if (lastKey == VK_DOWN && w.cursorRow + 1 >= w.visibleCount) {
            ++keyRepeat;
        }
        lastKey = key;
        StoreCommand(keyRepeat > w.page ? VIEW_PAGE_DOWN : VIEW_LINE_DOWN);
        break;
    case VK_PRIOR:
        if (!AtHeadAndTopRow()) {
            StoreCommand(VIEW_PAGE_UP);
        }
        break;
    case VK_NEXT:
        if (!AtNewestAndLastRow()) {
            StoreCommand(VIEW_PAGE_DOWN);
        }
        break;
    case VK_HOME:
        // A list that fits its page has nowhere to jump to, so Home and End are ignored. The same
        // test also makes sure that the list has a head before End looks at its `previous`.
        if (!ListExceedsPage()) {
            break;
        }
        // With Ctrl the view goes to the oldest line. Without Ctrl, or when that line is on top
        // already, only the cursor moves, to the top row of the present page.
        if (controlDown && w.top != ListHead(LIST_DISPLAY)) {
            StoreCommand(VIEW_TO_START);
        } else if (w.cursorRow != 0) {
            StoreCommand(VIEW_CURSOR_TOP_ROW);
        }
        break;
    case VK_END:
        if (!ListExceedsPage()) {
            break;
        }
        if (controlDown && !AtNewestAndLastRow() &&
            w.bottom != ListHead(LIST_DISPLAY)->previous[LIST_DISPLAY]) {
            StoreCommand(VIEW_TO_END);
        } else if (w.cursorRow + 1 < w.visibleCount) {
            StoreCommand(VIEW_CURSOR_LAST_ROW);
        }
        break;
    default:
        break;
    }
    return true;
}

// The first step is stored at once, so the list reacts as soon as the mouse leaves it; the timer
// brings the following steps.
void StartAutoScroll(HWND window, UINT_PTR timer, std::uint32_t command) {
    scrollInterval = 100;
    SetTimer(window, timer, scrollInterval, nullptr);
    StoreCommand(command);
}

// Both timers are stopped without asking which one ran, and the interval of 0 makes AutoScrollTick
// ignore a tick that is already on its way.
void StopAutoScroll(HWND window) {
    scrollInterval = 0;
    KillTimer(window, SCROLL_UP_TIMER);
    KillTimer(window, SCROLL_DOWN_TIMER);
}

void MouseMoved(HWND window, LPARAM position) {
    if (!dragging || !ListExceedsPage()) {
        return;
    }
    RECT client;
    GetClientRect(window, &client);
    // The coordinates are signed: while the window has the mouse captured, a position above the
    // list is negative. Read as unsigned, -3 would become 65533 and look like a position far below
    // it.
    const LONG y = static_cast<short>(HIWORD(position));
    LONG x = static_cast<short>(LOWORD(position));
    bool crossed = false;
    // True for the crossing move alone. With a client height of 300, going from 290 to 305 starts
    // the scrolling; the next move to 306 finds the previous height outside already and leaves the
    // timer and its speed as they are.
    if (y >= client.bottom && previousMouseY < client.bottom) {
        crossed = true;
        outside = true;
        SetCursor(LoadCursorA(static_cast<HINSTANCE>(Shared()->instance), MAKEINTRESOURCEA(107)));
        if (!AtNewestAndLastRow()) {
            StartAutoScroll(window, SCROLL_DOWN_TIMER, VIEW_LINE_DOWN);
        }
    } else if (y < 0 && previousMouseY >= 0) {
        crossed = true;
        outside = true;
        SetCursor(LoadCursorA(static_cast<HINSTANCE>(Shared()->instance), MAKEINTRESOURCEA(108)));
        if (!AtHeadAndTopRow()) {
            StartAutoScroll(window, SCROLL_UP_TIMER, VIEW_LINE_UP);
        }
    } else if (y >= 0 && y < client.bottom) {
        // Back inside the list the scrolling ends at once, and the normal mouse pointer is
        // restored the first time only.
        StopAutoScroll(window);
        if (outside) {
            outside = false;
            SetCursor(
                LoadCursorA(static_cast<HINSTANCE>(Shared()->instance), MAKEINTRESOURCEA(104)));
        }
    }
    previousMouseY = y;
    // Keeps the position one pixel inside the left and right edges, so a drag that strays sideways
    // still points at a line.
    x = x < 1 ? 1 : (x >= client.right - 1 ? client.right - 2 : x);
    Window().mouseX = x;
    Window().mouseY = y;
    if (!crossed && y >= 0 && y < client.bottom) {
        const ViewWindow& w = Window();
        // The row is used as an index into the tables of MAX_PAGE entries, so a value beyond them
        // is replaced by row 0.
        const int row = w.cursorRow < MAX_PAGE ? w.cursorRow : 0;
        // A command is stored only when the mouse has left the cursor's own row; moving along one
        // line would otherwise wake the reader for every pixel.
        if (y < w.lineTop[row] || y >= w.lineBottom[row]) {
            StoreCommand(VIEW_CURSOR_AT_MOUSE);
        }
    }
}

// Each tick ends its timer and sets a new one with a shorter delay, which speeds the scrolling up
// the longer the mouse stays outside. At the end of the list no new timer is set, and the
// scrolling stops by itself.
void AutoScrollTick(HWND window, UINT_PTR timer) {
    KillTimer(window, timer);
    if (timer != SCROLL_UP_TIMER && timer != SCROLL_DOWN_TIMER) {
        return;
    }
    const bool up = timer == SCROLL_UP_TIMER;
    if (!ListExceedsPage() || (up ? AtHeadAndTopRow() : AtNewestAndLastRow()) ||
        scrollInterval == 0) {
        return;
    }
    if (scrollInterval > 100) {
        scrollInterval = 100;
    } else if (scrollInterval > 20) {
        // From 100 ms the delay falls by 5 a tick and reaches 20 on the 16th tick, after about a
        // second in all. From that tick on the list moves by pages and the delay stays at 20.
        scrollInterval -= 5;
    }
    if (scrollInterval <= 20) {
        StoreCommand(up ? VIEW_PAGE_UP : VIEW_PAGE_DOWN);
    } else {
        StoreCommand(up ? VIEW_LINE_UP : VIEW_LINE_DOWN);
    }
    SetTimer(window, timer, scrollInterval, nullptr);
}

/* The scroll bar as the reader's scroll state says. */
void ApplyScrollBar(HWND dialog) {
    // Runs on the dialog's thread, called from the list's paint. The range is set without drawing
    // and the position with it, so the bar is drawn once for both.
    HWND bar = GetDlgItem(dialog, IDC_VIEWER_SCROLL);
    const ScrollState& s = Scroll();
    if (s.enabled) {
        EnableWindow(bar, TRUE);
        SetScrollRange(bar, SB_CTL, 0, s.maximum, FALSE);
        SetScrollPos(bar, SB_CTL, s.position, TRUE);
    } else {
        // Without a scrollable list the bar gets back the range it had when the dialog opened,
        // which InitViewer saved, and is greyed.
        SetScrollRange(bar, SB_CTL, s.savedMinimum, s.savedMaximum, TRUE);
        EnableWindow(bar, FALSE);
    }
}

// The list window never changes the view directly: it updates the cursor flags or the mouse
// position and stores a command, which the reader carries out and answers with a repaint. Painting
// is the one thing done here from the lists.
LRESULT CALLBACK LogListProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    ViewWindow& w = Window();
    switch (message) {
    case WM_PAINT:
        PaintList(window);
        // The flag is taken after the list is drawn. A change that comes later sets it again, and
        // the reader's next repaint request brings it here.
        if (InterlockedExchange(&scrollChanged, 0) != 0) {
            ApplyScrollBar(GetParent(window));
        }
        return 0;
    case WM_SIZE:
        // The new page size must be in place before the command is stored, since the reader fills
        // the page when it runs VIEW_RESIZED.
        ListGeometry(window);
        StoreCommand(VIEW_RESIZED);
        return 0;
    case WM_GETDLGCODE:
        // Claims the arrow keys, which the dialog would otherwise use to move the focus. During a
        // drag Tab is claimed too, so that the focus cannot leave the list while the mouse is
        // captured.
        return DLGC_WANTARROWS | (dragging ? DLGC_WANTTAB : 0);
    case WM_KEYDOWN:
        return KeyDown(wparam) ? 0 : DefWindowProcA(window, message, wparam, lparam);
    case WM_KEYUP:
        // The release of any key ends the repeat count, so the fast movement by pages has to be
        // earned again by holding the key.
        lastKey = 0;
        keyRepeat = 0;
        if (wparam == VK_CONTROL) {
            controlDown = false;
        }
        return 0;
    case WM_SETFOCUS:
        // A cursor that is shown already is left as it is. This matters for a mouse click, which
        // switches the cursor on before it sets the focus: this handler then stores no second
        // command.
        if ((w.cursorFlags & CURSOR_SHOWN) == 0 || w.cursorFlags == CURSOR_PARKED) {
            w.savedFlags = w.cursorFlags;
            w.cursorFlags =
                static_cast<std::uint16_t>((w.cursorFlags & ~CURSOR_PARKED) | CURSOR_SHOWN);
            StoreCommand(VIEW_FOCUS_GAINED);
        }
        return 0;
    case WM_KILLFOCUS: {
        HWND to = reinterpret_cast<HWND>(wparam);
        HWND dialog = GetParent(window);
        // Focus passing to the scroll bar parks the cursor, so that the view can be moved without
        // it; focus passing to another control of the dialog switches it off. When the focus
        // leaves the dialog altogether nothing changes, and the cursor is still there on return.
        if (to != nullptr && to == GetDlgItem(dialog, IDC_VIEWER_SCROLL)) {
            w.savedFlags = w.cursorFlags;
            w.cursorFlags = CURSOR_PARKED;
            StoreCommand(VIEW_NONE);
        } else if (to != nullptr && GetParent(to) == dialog) {
            w.cursorFlags = 0;
            w.savedFlags = 0;
            StoreCommand(VIEW_FOCUS_LOST);
        }
        return 0;
    }
    case WM_LBUTTONDOWN: {
        if (GetCapture() != nullptr) {
            return 0;
        }
        dragging = true;
        SetCapture(window);
        RECT confine;
        // ClipCursor wants screen coordinates. The seven extra pixels on each side let the mouse
        // get just outside the list, which is what starts the auto-scroll; confined to the list
        // itself a drag could never cross its edge.
        GetClientRect(window, &confine);
        MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&confine), 2);
        InflateRect(&confine, 7, 7);
        ClipCursor(&confine);
        w.mouseX = static_cast<short>(LOWORD(lparam));
        w.mouseY = static_cast<short>(HIWORD(lparam));
        previousMouseY = w.mouseY;
        if ((w.cursorFlags & CURSOR_SHOWN) != 0 && w.cursorFlags != CURSOR_PARKED) {
            const int row = w.cursorRow < MAX_PAGE ? w.cursorRow : 0;
            if (w.mouseY < w.lineTop[row] || w.mouseY >= w.lineBottom[row]) {
                StoreCommand(VIEW_CURSOR_AT_MOUSE);
            }
        } else {
            // The flags are set before SetFocus because WM_SETFOCUS is handled inside that call.
            // Done the other way round, the focus handler would switch the cursor on first and the
            // mark that the mouse did it would come too late.
            w.savedFlags = w.cursorFlags;
            w.cursorFlags = CURSOR_SHOWN | CURSOR_BY_MOUSE;
            StoreCommand(VIEW_FOCUS_GAINED);
            SetFocus(window);
        }
        return 0;
    }
    case WM_MOUSEMOVE:
        MouseMoved(window, lparam);
        return 0;
    case WM_TIMER:
        AutoScrollTick(window, wparam);
        return 0;
    case WM_LBUTTONUP:
        StopAutoScroll(window);
        if (dragging) {
            // The confinement of the pointer and the capture last from press to release and are
            // given back together. A release without a drag touches neither, as they may then
            // belong to another window.
            ClipCursor(nullptr);
            dragging = false;
            ReleaseCapture();
        }
        return 0;
    case WM_RBUTTONDOWN:
        if (!dragging) {
            SetFocus(GetDlgItem(GetParent(window), IDC_VIEWER_LOG));
        }
        return 0;
    case WM_DESTROY:
        StopAutoScroll(window);
        return 0;
    default:
        return DefWindowProcA(window, message, wparam, lparam);
    }
}

// Makes the list in the place between two controls of the dialog template: its left edge is the
// Log button's, its height the scroll bar's, and it ends two pixels left of the bar. On failure
// the class is unregistered again, so that the next opening can register it.
bool CreateListWindow(HWND dialog) {
    WNDCLASSA c{};
    // CS_OWNDC is needed, not a matter of taste: the font selected below has to survive ReleaseDC
    // and be there in each later paint.
    c.style = CS_OWNDC | CS_SAVEBITS | CS_BYTEALIGNWINDOW;
    c.lpfnWndProc = LogListProc;
    c.hInstance = module;
    c.hIcon = RcLoadIcon(IDI_LOG_LIST);
    c.hCursor = LoadCursorA(static_cast<HINSTANCE>(Shared()->instance), MAKEINTRESOURCEA(104));
    c.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    c.lpszClassName = "LOGLIST";
    if (RegisterClassA(&c) == 0) {
        return false;
    }
    const RECT log = DialogRect(dialog, GetDlgItem(dialog, IDC_VIEWER_LOG));
    const RECT bar = DialogRect(dialog, GetDlgItem(dialog, IDC_VIEWER_SCROLL));
    listWindow =
        CreateWindowExA(0, "LOGLIST", "LOG_LIST", WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP,
                        log.left, bar.top, bar.left - 2 - log.left, bar.bottom - bar.top, dialog,
                        reinterpret_cast<HMENU>(IDC_VIEWER_LIST), module, nullptr);
    if (listWindow == nullptr) {
        UnregisterClassA("LOGLIST", module);
        return false;
    }
    HDC dc = GetDC(listWindow);
    // A negative height asks for the size of the characters without their internal leading. Eight
    // points at 96 dots per inch give 8 * 96 / 72, rounded to 11 pixels.
    listFont = CreateFontA(-MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, FALSE,
                           FALSE, FALSE, ANSI_CHARSET, OUT_TT_ONLY_PRECIS, CLIP_DEFAULT_PRECIS,
                           DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, "Courier New");
    previousFont = SelectObject(dc, listFont);
    ReleaseDC(listWindow, dc);
    ListGeometry(listWindow);
    return true;
}

// May be called when the window is gone already: both CloseViewer and ViewerThread do so. The old
// font goes back into the device context before ours is deleted, as a selected font cannot be
// deleted, and the class is unregistered only after its window is destroyed.
void DestroyListWindow() {
    if (listWindow == nullptr) {
        return;
    }
    HDC dc = GetDC(listWindow);
    SelectObject(dc, previousFont);
    ReleaseDC(listWindow, dc);
    DeleteObject(listFont);
    listFont = nullptr;
    DestroyWindow(listWindow);
    listWindow = nullptr;
    UnregisterClassA("LOGLIST", module);
}

/* ---- Save ------------------------------------------------------------------------------ */

int LoadReportText(unsigned id, char* out, int size) {
    return RcLoadString(id, out, size);
}

// The writer passed to the report and to the list lines; `sink` is the open file. A write that
// took fewer bytes than asked, as on a full disk, counts as a failure.
bool WriteFileText(void* sink, const char* text, std::size_t length) {
    DWORD written = 0;
    return WriteFile(static_cast<HANDLE>(sink), text, static_cast<DWORD>(length), &written,
                     nullptr) &&
           written == length;
}

void SaveFailed(HWND dialog, const char* path) {
    char format[128];
    char text[FORMAT_OUTPUT_MAX];
    LoadText(IDS_SAVE_FAILED, format, sizeof format);
    FormatText(text, format, path);
    MessageBoxA(dialog, text, nullptr, MB_OK | MB_ICONERROR);
}

/* Saves the save list into `path`; false (after the message) when the file
   cannot be made or written. */
bool SaveTo(HWND dialog, const char* path, bool quiet) {
    // Creates the file anew, so a longer old file leaves no rest behind the log. Nobody else may
    // open it until the save is done.
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (!quiet) {
            SaveFailed(dialog, path);
        }
        return false;
    }
    /* The adapters' settings of the moment, as the configuration applet
       reads them. */
    orva::config::Store store(orva::config::MachineRegistry());
    const MonitorContext* c = Shared();
    orva::config::MonitorLine lines[orva::monitor::kMaxLines];
    // The shared count is capped at the size of the local table before it is used as the loop's
    // end.
    const std::uint32_t lineCount =
        c->lineCount < orva::monitor::kMaxLines ? c->lineCount : orva::monitor::kMaxLines;
    for (std::uint32_t i = 0; i < lineCount; ++i) {
        lines[i] = {c->lineNames[i], c->lineNamed[i] != 0};
    }
    store.LoadAdapters({c->windowsNT != 0, {lines, lineCount}, {}});
    // The report comes first and the save list's lines after it. A failed report skips the lines,
    // but the file is still closed below.
    const bool ok = WriteConfigReport(WriteFileText, file, StoreAdapter, &store, LoadReportText) &&
                    WriteSaveLines(WriteFileText, file);
    // Closing counts as part of the save, and the file handle is given back whether or not the
    // writes succeeded.
    const bool closed = CloseHandle(file) != 0;
    if ((!ok || !closed) && !quiet) {
        SaveFailed(dialog, path);
    }
    return ok && closed;
}

// An empty save list opens no dialog. The file dialog has asked about overwriting by the time
// SaveTo creates the file.
void SaveLog(HWND dialog) {
    if (ListHead(LIST_SAVE) == nullptr) {
        return;
    }
    char filter[] = "Log File (*.txt)|*.txt|";
    // The dialog wants its filter as NUL-separated strings with an empty one at the end. Each bar
    // becomes a NUL, and the last of them together with the literal's own NUL makes the double NUL
    // that ends the list.
    for (char& c : filter) {
        if (c == '|') {
            c = 0;
        }
    }
    char name[257] = {};
    char fileTitle[257] = {};
    OPENFILENAMEA o{};
    o.lStructSize = sizeof o;
    o.hwndOwner = dialog;
    o.lpstrFilter = filter;
    o.lpstrFile = name;
    o.nMaxFile = 256;
    o.lpstrFileTitle = fileTitle;
    o.nMaxFileTitle = 256;
    o.lpstrDefExt = "txt";
    o.Flags = OFN_OVERWRITEPROMPT | OFN_SHOWHELP;
    if (!GetSaveFileNameA(&o)) {
        return;
    }
    SaveTo(dialog, name, false);
}

/* ---- The filter dialog ----------------------------------------------------------------- */

std::uint8_t filterSlot = 0;

// The sixteen boxes are four bits of four rows: id 1047 + row + 4 * bit, so 1048 is row 1, bit 0.
// They are set from the filter copy for the chosen slot and are not themselves the store of the
// choice.
void ShowFilterChecks(HWND dialog) {
    for (int id = 1047; id < 1047 + 16; ++id) {
        CheckDlgButton(dialog, id, FilterBoxChecked(id, filterSlot) ? BST_CHECKED : BST_UNCHECKED);
    }
}

// Edits a copy of the filter, taken when the dialog opens; OK makes the copy count, and Cancel
// just leaves it. The result 1 is the caller's sign that the filter may have changed.
INT_PTR CALLBACK FilterDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    MonitorContext* c = Shared();
    switch (message) {
    case WM_INITDIALOG: {
        OpenFilterCopy();
        HWND combo = GetDlgItem(dialog, 1075);
        SendMessageA(combo, CB_SETEXTENDEDUI, TRUE, 0);
        for (std::uint32_t line = 0; line < orva::monitor::kMaxLines; ++line) {
            if (c->lineNamed[line] == 0) {
                continue;
            }
            char name[17] = {};
            std::memcpy(name, c->lineNames[line], 16);
            const LRESULT at = SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
            // The item data is the line number plus one, stored at the index the combo box
            // returned, since the box may order its items in its own way. Zero is thereby free for
            // the case that there is no item.
            SendMessageA(combo, CB_SETITEMDATA, at, line + 1);
        }
        SendMessageA(combo, CB_SETCURSEL, 0, 0);
        const LRESULT controller = SendMessageA(combo, CB_GETITEMDATA, 0, 0);
        // CB_ERR, which the box gives when it has no item, is turned into controller 0 before
        // SlotOfController sees it.
        filterSlot =
            SlotOfController(controller == CB_ERR ? 0 : static_cast<std::uint32_t>(controller));
        ShowFilterChecks(dialog);
        HWND ok = GetDlgItem(dialog, 1072);
        HWND marker = GetDlgItem(dialog, 1073);
        if (ok != nullptr && marker != nullptr) {
            // Both positions are read before the marker is destroyed. Their distance is the height
            // of the strip that goes away: with OK at 200 and the marker at 150, the two buttons
            // move up by 50 and the dialog becomes 50 lower.
            const RECT okRect = DialogRect(dialog, ok);
            const RECT markRect = DialogRect(dialog, marker);
            const int up = okRect.top - markRect.top;
            for (int id : {1063, 1064, 1065, 1066, 1067, 1068, 1069, 1070, 1073, 1074}) {
                if (HWND control = GetDlgItem(dialog, id)) {
                    DestroyWindow(control);
                }
            }
            if (up > 0) {
                for (int id : {1071, 1072}) {
                    HWND button = GetDlgItem(dialog, id);
                    const RECT r = DialogRect(dialog, button);
                    SetWindowPos(button, nullptr, r.left, r.top - up, 0, 0,
                                 SWP_NOSIZE | SWP_NOZORDER);
                }
                RECT w;
                GetWindowRect(dialog, &w);
                SetWindowPos(dialog, nullptr, 0, 0, w.right - w.left, w.bottom - w.top - up,
                             SWP_NOMOVE | SWP_NOZORDER);
            }
        }
        if (c->namedLineCount == 1) {
            // With one named line there is nothing to choose. The box is only hidden, so the slot
            // taken from it above stays valid.
            ShowWindow(combo, SW_HIDE);
        }
        return TRUE;
    }
    case WM_COMMAND: {
        const int id = LOWORD(wparam);
        if (id == 1075 && HIWORD(wparam) == CBN_SELCHANGE) {
            HWND combo = GetDlgItem(dialog, 1075);
            const LRESULT at = SendMessageA(combo, CB_GETCURSEL, 0, 0);
            const LRESULT controller = SendMessageA(combo, CB_GETITEMDATA, at, 0);
            filterSlot =
                SlotOfController(controller == CB_ERR ? 0 : static_cast<std::uint32_t>(controller));
            ShowFilterChecks(dialog);
        } else if (ToggleFilterBox(id, filterSlot)) {
            ShowFilterChecks(dialog);
        } else if (id == 1072) {
            ConfirmFilterCopy();
            EndDialog(dialog, 1);
        } else if (id == 1071 || id == IDCANCEL) {
            EndDialog(dialog, 0);
        }
        return TRUE;
    }
    default:
        return FALSE;
    }
}

/* ---- The channel dialog ------------------------------------------------------------------- */

std::uint32_t chosenChannel = 0;

INT_PTR CALLBACK ChannelDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    MonitorContext* c = Shared();
    static const char* const CHANNELS[] = {"D", "B1", "B2"};
    switch (message) {
    case WM_INITDIALOG: {
        HWND list = GetDlgItem(dialog, 1167);
        chosenChannel =
            static_cast<std::uint32_t>(PaneChannel(clickedPane)) << 16 | PaneLine(clickedPane);
        for (std::uint32_t line = 0; line < orva::monitor::kMaxLines; ++line) {
            if (c->lineNamed[line] == 0) {
                continue;
            }
            for (std::uint32_t channel = 0; channel < 3; ++channel) {
                char name[17] = {};
                // The shared name may fill all 16 bytes without a NUL; the zeroed 17th byte ends
                // the copy.
                std::memcpy(name, c->lineNames[line], 16);
                char text[40];
                FormatText(text, "%s-%s", name, CHANNELS[channel]);
                const LRESULT at =
                    SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
                const std::uint32_t data = channel << 16 | line;
                SendMessageA(list, LB_SETITEMDATA, at, data);
                if (data == chosenChannel) {
                    SendMessageA(list, LB_SETCURSEL, at, 0);
                }
            }
        }
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wparam) == 1167 && HIWORD(wparam) == LBN_SELCHANGE) {
            HWND list = GetDlgItem(dialog, 1167);
            chosenChannel = static_cast<std::uint32_t>(
                SendMessageA(list, LB_GETITEMDATA, SendMessageA(list, LB_GETCURSEL, 0, 0), 0));
        } else if (LOWORD(wparam) == IDOK) {
            const std::uint8_t line = static_cast<std::uint8_t>(chosenChannel & 0xFF);
            const std::uint8_t channel = static_cast<std::uint8_t>(chosenChannel >> 16 & 0xFF);
            // OK on the choice the pane already has changes nothing and sends the monitor no
            // message.
            if (line != PaneLine(clickedPane) || channel != PaneChannel(clickedPane)) {
                // The selection has to be stored before the tables are rebuilt from it, and the
                // remembered map is dropped before the labels are drawn, so that the new label is
                // written. Then the monitor is asked to reload its icons.
                SetPaneSelection(clickedPane, line, channel);
                RebuildPaneTables();
                shownPaneMap = 0xFFFFFFFF;
                DrawPaneLabels(static_cast<HWND>(c->viewerWindow));
                PostMessageA(static_cast<HWND>(c->monitorWindow),
                             orva::monitor::WM_MON_RELOAD_ICONS, 0, 1);
            }
            EndDialog(dialog, IDOK);
        } else if (LOWORD(wparam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
        }
        return TRUE;
    default:
        return FALSE;
    }
}

/* ---- Print --------------------------------------------------------------------------------- */

/* What a print draws on: a printer's device context, page by page, or an
   enhanced metafile (the self-test's: a fresh prefix has no printer), whose
   pages are marked by a comment. */
struct PrintTarget {
    HDC dc;
    // Decides how pages are marked and how the context is ended: a metafile is closed with
    // CloseEnhMetaFile, a printer's context is deleted.
    bool metafile;
};

// Compared with its ending NUL when the metafile is read back, so writer and reader must both use
// sizeof.
constexpr char PAGE_COMMENT[] = "ORVA page";

// Set by the Cancel button. AbortProc turns it into the answer that makes the system give up the
// job, and the line loop stops at it as well.
volatile LONG printAborted = 0;
HWND abortDialog = nullptr;
HWND printViewer = nullptr;
// Kept outside PrintLines because the abort dialog's procedure needs the device context to abort
// the document.
PrintTarget printTarget{};
// A name in here sends the print to that metafile and skips the page-setup dialog. The self-test
// empties it after its print, so that later prints go to a printer again.
char printMetafile[MAX_PATH + 16];

/* The print list's lines, copied under the lists' lock so that the print
   draws (and sends messages to the viewer) without holding it. */
struct PrintLine {
    int segments;
    std::size_t at; /* in printText: per segment a COLORREF and a NUL-ended text */
};

// The print thread has no message loop of its own, and the abort dialog lives on that thread; its
// Cancel button works only because this is called again and again while printing. The system calls
// it for a printer, the code itself for a metafile. FALSE ends the job.
BOOL CALLBACK AbortProc(HDC, int) {
    MSG m;
    while (printAborted == 0 && PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (abortDialog == nullptr || !IsDialogMessageA(abortDialog, &m)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
    }
    return printAborted == 0;
}

INT_PTR CALLBACK AbortDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        abortDialog = dialog;
        EnableMenuItem(GetSystemMenu(dialog, FALSE), SC_CLOSE, MF_GRAYED);
        // The focus is put on Cancel by hand, so FALSE is returned to keep the dialog manager from
        // choosing another control.
        SetFocus(GetDlgItem(dialog, IDCANCEL));
        char text[101];
        LoadText(IDS_PRINT_DOCUMENT, text, sizeof text);
        SetDlgItemTextA(dialog, IDC_PRINT_TEXT, text);
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(wparam) == IDCANCEL) {
            // The flag goes first, so that the line loop stops drawing. The viewer is enabled
            // before this dialog disappears, because the system would otherwise pass the
            // activation to some other window, the viewer still being disabled.
            InterlockedExchange(&printAborted, 1);
            if (!printTarget.metafile) {
                AbortDoc(printTarget.dc);
            }
            EnableWindow(printViewer, TRUE);
            DestroyWindow(dialog);
            abortDialog = nullptr;
        }
        return TRUE;
    default:
        return FALSE;
    }
}

// A metafile has no pages, so a comment record marks where one begins. ReadPrinted counts those
// records; the end of a page needs no mark.
void StartTargetPage(const PrintTarget& t) {
    if (t.metafile) {
        GdiComment(t.dc, sizeof PAGE_COMMENT, reinterpret_cast<const BYTE*>(PAGE_COMMENT));
    } else {
        StartPage(t.dc);
    }
}

void EndTargetPage(const PrintTarget& t) {
    if (!t.metafile) {
        EndPage(t.dc);
    }
}

/* The printer of the page-setup dialog, or the self-test's metafile; false
   when the user cancels the dialog or no printer or metafile can be opened:
   the print then ends without a page. */
bool OpenPrintTarget(HWND viewer, PrintTarget& t) {
    if (printMetafile[0] != 0) {
        HDC screen = GetDC(nullptr);
        // The screen serves as the reference device, so the metafile's resolution and page height
        // are the screen's. SelfTestPrint works out its expected page from the same device.
        t.dc = CreateEnhMetaFileA(screen, printMetafile, nullptr, "ORVA log\0\0");
        ReleaseDC(nullptr, screen);
        t.metafile = true;
        return t.dc != nullptr;
    }
    PAGESETUPDLGA setup{};
    setup.lStructSize = sizeof setup;
    setup.hwndOwner = viewer;
    const BOOL chosen = PageSetupDlgA(&setup);
    // Cancel and a machine without a printer both end here. Either handle may have been filled in
    // all the same, so each is freed on its own.
    if (!chosen || setup.hDevMode == nullptr || setup.hDevNames == nullptr) {
        if (setup.hDevMode != nullptr) {
            GlobalFree(setup.hDevMode);
        }
        if (setup.hDevNames != nullptr) {
            GlobalFree(setup.hDevNames);
        }
        return false;
    }
    // The driver, device and output names lie inside the DEVNAMES block at offsets counted from
    // its start. Both blocks stay locked until the context is made, since the names and the
    // settings are read from them.
    auto* names = static_cast<DEVNAMES*>(GlobalLock(setup.hDevNames));
    auto* mode = static_cast<DEVMODEA*>(GlobalLock(setup.hDevMode));
    const char* base = reinterpret_cast<const char*>(names);
    t.dc = CreateDCA(base + names->wDriverOffset, base + names->wDeviceOffset,
                     base + names->wOutputOffset, mode);
    GlobalUnlock(setup.hDevMode);
    GlobalUnlock(setup.hDevNames);
    GlobalFree(setup.hDevMode);
    GlobalFree(setup.hDevNames);
    t.metafile = false;
    if (t.dc == nullptr) {
        char text[128];
        LoadText(IDS_PRINTER_FAILED, text, sizeof text);
        MessageBoxA(viewer, text, nullptr, MB_OK | MB_ICONERROR);
        return false;
    }
    return true;
}

/* The self-test's person presses Cancel while the print waits after its
   first page; the abort dialog's messages are handled meanwhile. */
void HoldPrint() {
    // Each round waits for a message or 20 ms and then handles what has come, so a press of Cancel
    // is seen at once. The limit counts rounds, not time, and messages can use it up sooner than
    // 30 seconds.
    InterlockedExchange(&printHeld, 1);
    for (DWORD waited = 0; printAborted == 0 && waited < PERSON_PATIENCE_MS; waited += 20) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        AbortProc(nullptr, 0);
    }
}

void PrintLines(HWND viewer);

// The flags frame the whole print, including its early returns, so a watcher does not wait for a
// print that found nothing to do.
DWORD WINAPI PrintThread(LPVOID argument) {
    InterlockedExchange(&printRunning, 1);
    PrintLines(static_cast<HWND>(argument));
    InterlockedExchange(&printHeld, 0);
    InterlockedExchange(&printRunning, 0);
    return 0;
}

// Copies the lines under the lock, opens the target, and draws with the lock released. While it
// prints the viewer is disabled and the abort dialog shown, which makes the print modal for the
// user although it runs on its own thread.
void PrintLines(HWND viewer) {
    /* The lines to print, copied. */
    static char* printText = nullptr;
    std::size_t size = 0;
    std::size_t lines = 0;
    LockLists();
    if (LineNode* head = ListHead(LIST_PRINT)) {
        const LineNode* node = head;
        do {
            const std::uint8_t* segment = NodeSegments(node);
            for (int i = 0; i < node->segmentCount; ++i) {
                // A stored segment takes 4 bytes of colour, its text and a NUL, and each line has
                // one byte more for its segment count. A line with the single segment ABC needs 4
                // + 3 + 1 + 1 = 9 bytes.
                size += SEGMENT_HEAD_SIZE + std::strlen(SegmentText(segment)) + 1;
                segment = NextSegment(segment);
            }
            ++size;
            ++lines;
            node = node->next[LIST_PRINT];
        } while (node != head);
        printText = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size));
        // The lock is held from the measuring pass through this copying pass. Were it released in
        // between, lines added by the reader would overrun the block.
        if (printText != nullptr) {
            std::size_t at = 0;
            node = head;
            do {
                printText[at++] = static_cast<char>(node->segmentCount);
                const std::uint8_t* segment = NodeSegments(node);
                for (int i = 0; i < node->segmentCount; ++i) {
                    const std::size_t n = SEGMENT_HEAD_SIZE + std::strlen(SegmentText(segment)) + 1;
                    std::memcpy(printText + at, segment, n);
                    at += n;
                    segment = NextSegment(segment);
                }
                node = node->next[LIST_PRINT];
            } while (node != head);
        }
    }
    UnlockLists();
    // An empty list and a failed allocation end the print silently, before a dialog is opened or
    // the viewer is disabled.
    if (lines == 0 || printText == nullptr) {
        return;
    }
    PrintTarget& t = printTarget;
    if (!OpenPrintTarget(viewer, t)) {
        HeapFree(GetProcessHeap(), 0, printText);
        return;
    }
    // Ten points in the target's own resolution: 13 pixels at 96 dots per inch, 83 on a printer
    // with 600.
    const int height = -MulDiv(10, GetDeviceCaps(t.dc, LOGPIXELSY), 72);
    HFONT normal = CreateFontA(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET,
                               OUT_TT_ONLY_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                               FIXED_PITCH | FF_MODERN, "Courier New");
    // The same font in italics and underlined. Colours that stand out on the black screen are told
    // apart on paper by this font as well.
    HFONT emphasis =
        CreateFontA(height, 0, 0, 0, FW_NORMAL, TRUE, TRUE, FALSE, ANSI_CHARSET, OUT_TT_ONLY_PRECIS,
                    CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, "Courier New");
    HGDIOBJ before = SelectObject(t.dc, normal);
    TEXTMETRICA metrics;
    GetTextMetricsA(t.dc, &metrics);
    const PrintPitch pitch =
        PrintPitchOf(metrics.tmHeight, metrics.tmExternalLeading, GetDeviceCaps(t.dc, VERTRES));
    // Cleared before the abort dialog exists, so that a Cancel of the previous print does not end
    // this one, and a Cancel of this one is not lost.
    InterlockedExchange(&printAborted, 0);
    printViewer = viewer;
    RcCreateDialog(IDD_PRINT_ABORT, viewer, AbortDialogProc);
    EnableWindow(viewer, FALSE);
    bool started = true;
    if (!t.metafile) {
        SetAbortProc(t.dc, AbortProc);
        char name[40];
        LoadText(IDS_PRINT_DOCUMENT, name, sizeof name);
        DOCINFOA doc{};
        doc.cbSize = sizeof doc;
        doc.lpszDocName = name;
        // A document that cannot be started skips all drawing but still passes the clean-up below,
        // which enables the viewer again.
        started = StartDocA(t.dc, &doc) > 0;
    }
    if (started) {
        if (abortDialog != nullptr) {
            ShowWindow(abortDialog, SW_SHOW);
        }
        int counter = 1;
        bool pageOpen = false;
        std::size_t printed = 0;
        std::size_t at = 0;
        for (std::size_t line = 0; line < lines && printAborted == 0; ++line) {
            // `counter` is the row on the page, from 1. A page is begun by its first line and not
            // ahead of time, so a list that ends exactly with a page adds no empty one.
            if (counter == 1) {
                StartTargetPage(t);
                pageOpen = true;
            }
            int x = 200;
            // The first line stands two pitches down: with a pitch of 16 and a gap of 2 it is at 2
            // * 16 + 2 = 34, the next at 50.
            const int y = (counter + 1) * pitch.pitch + pitch.gap;
            // Read as unsigned, since plain char may be signed and a count above 127 would come
            // out negative.
            const int segments = static_cast<unsigned char>(printText[at++]);
            for (int i = 0; i < segments; ++i) {
                const auto* segment = reinterpret_cast<const std::uint8_t*>(printText + at);
                const char* text = SegmentText(segment);
                const int length = static_cast<int>(std::strlen(text));
                // The screen's colours assume a black background. PrintedSegmentOf gives the
                // colour for white paper and says whether the segment needs the second font.
                const PrintedSegment how = PrintedSegmentOf(SegmentColour(segment));
                SelectObject(t.dc, how.emphasised ? emphasis : normal);
                SetTextColor(t.dc, how.colour);
                TextOutA(t.dc, x, y, text, length);
                SIZE extent;
                GetTextExtentPoint32A(t.dc, text, length, &extent);
                x += extent.cx;
                // The step must match the layout the copying pass wrote: colour, text and NUL. The
                // next byte is then the next segment, or the count of the next line.
                at += SEGMENT_HEAD_SIZE + length + 1;
            }
            ++printed;
            if (++counter > pitch.linesPerPage) {
                EndTargetPage(t);
                pageOpen = false;
                counter = 1;
                // The hold is taken and cleared in one step, so it applies to one page end only.
                if (InterlockedExchange(&printHold, 0) != 0) {
                    HoldPrint();
                }
            }
            if (t.metafile) {
                // The system does not call the abort procedure for a metafile, so it is called
                // after each line to keep Cancel working there.
                AbortProc(t.dc, 0);
            }
        }
        if (printed == 0) {
            SelectObject(t.dc, normal);
            const char* none = "No messages to print out";
            TextOutA(t.dc, 0, counter * pitch.pitch, none, static_cast<int>(std::strlen(none)));
        }
        // Closes a last page that is not full. A page that was filled has been closed in the loop
        // already.
        if (pageOpen) {
            EndTargetPage(t);
        }
        if (!t.metafile) {
            EndDoc(t.dc);
        }
    }
    // The context's original font goes back in before the two fonts are deleted, as neither can be
    // deleted while it is selected.
    SelectObject(t.dc, before);
    DeleteObject(normal);
    DeleteObject(emphasis);
    if (t.metafile) {
        // Closing the metafile completes its file. DeleteEnhMetaFile here gives back only the
        // handle; the file stays for the self-test to read.
        DeleteEnhMetaFile(CloseEnhMetaFile(t.dc));
    } else {
        DeleteDC(t.dc);
    }
    // After a Cancel the dialog's own procedure has already enabled the viewer and removed the
    // dialog. Here the viewer is likewise enabled before the dialog goes.
    if (printAborted == 0) {
        EnableWindow(viewer, TRUE);
        if (abortDialog != nullptr) {
            DestroyWindow(abortDialog);
            abortDialog = nullptr;
        }
    }
    HeapFree(GetProcessHeap(), 0, printText);
    printText = nullptr;
}

// The caller owns the returned handle and may close it at once, which does not end the thread.
// Null is returned after the message has been shown.
HANDLE StartPrint(HWND viewer) {
    HANDLE thread = CreateThread(nullptr, 0, PrintThread, viewer, 0, nullptr);
    if (thread == nullptr) {
        char text[128];
        LoadText(IDS_PRINT_THREAD_FAILED, text, sizeof text);
        MessageBoxA(viewer, text, nullptr, MB_OK | MB_ICONERROR);
    }
    return thread;
}

/* ---- The self-test -------------------------------------------------------------------------- */

void SelfTestLine(const char* text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    WriteFile(out, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    WriteFile(out, "\r\n", 2, &written, nullptr);
}

// The file is opened, extended and closed for each line, so results written before a crash or a
// hang are kept, and lines from the person's thread and the dialog's thread go to the same end.
void SelfTestResult(const char* line) {
    char path[MAX_PATH + 8];
    FormatText(path, "%s.result", scriptPath);
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
        WriteFile(file, "\r\n", 2, &written, nullptr);
        CloseHandle(file);
    }
}

/* The time stamp of the self-test's records: the time of writing, or the
   FILETIME a "stamp HEX" line of the script named (so that a saved log
   can be compared byte for byte). */
ULONGLONG selfTestStamp = 0;

/* The self-test's records, appended to the status file as the monitor
   appends them to a ring with room behind its tail (the self-test's few
   records always have it): "d SENT-1-OR-RECEIVED-0 HEX", "capi HEX",
   "text TEXT" lines of the script. */
void SelfTestAppend(std::uint8_t type, std::uint8_t category, std::uint8_t direction,
                    const std::uint8_t* data, std::uint16_t length) {
    MonitorContext* c = Shared();
    StatusFileHeader* h = c->statusHeader;
    // The caller holds the ring's mutex. A record is appended only behind the tail: a ring that
    // has wrapped, or has no room left before its end, is left unchanged and the record is dropped
    // without a word.
    const std::uint32_t size = static_cast<std::uint32_t>(STATUS_RECORD_HEAD_SIZE) + length;
    // The tail is checked against the ring's size first, because the subtraction is unsigned and a
    // larger tail would give a huge room.
    if (h == nullptr || h->tail > RING_SIZE || size > RING_SIZE - h->tail ||
        (h->count != 0 && h->tail <= h->head)) {
        return;
    }
    StatusRecord r{};
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    if (selfTestStamp != 0) {
        now = {static_cast<DWORD>(selfTestStamp), static_cast<DWORD>(selfTestStamp >> 32)};
    }
    r.sequence = h->nextSequence;
    h->nextSequence = orva::monitor::NextStatusSequence(h->nextSequence);
    r.timeStamp = {now.dwLowDateTime, now.dwHighDateTime};
    r.length = length;
    // For type 2 the second length is the message's own, its first two bytes with the low one
    // first: 0A 00 gives 10. It may differ from the number of bytes stored. Shorter data and the
    // other types use the stored length.
    r.secondLength =
        type == 2 && length >= 2 ? static_cast<std::uint16_t>(data[0] | data[1] << 8) : length;
    r.direction = direction;
    r.slot = 0;
    r.category = category;
    r.type = type;
    std::memcpy(c->statusRing + h->tail, &r, sizeof r);
    std::memcpy(c->statusRing + h->tail + sizeof r, data, length);
    // The record is complete in the ring before the tail and the counts take it in.
    h->tail += size;
    ++h->count;
    ++h->runCount;
    h->categories |= category;
}

// Stops at the first pair that is not two hex digits, or when `room` is used up. "D0 0f" gives D0
// and 0F; a single digit at the end is dropped, because its partner is the NUL.
std::uint16_t Hex(const char* text, std::uint8_t* out, std::uint16_t room) {
    std::uint16_t n = 0;
    for (const char* p = text; *p != 0 && n < room;) {
        while (*p == ' ') {
            ++p;
        }
        auto digit = [](char ch) {
            return ch >= '0' && ch <= '9'   ? ch - '0'
                   : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                   : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                            : -1;
        };
        if (digit(p[0]) < 0 || digit(p[1]) < 0) {
            break;
        }
        out[n++] = static_cast<std::uint8_t>(digit(p[0]) << 4 | digit(p[1]));
        p += 2;
    }
    return n;
}

// Runs on the dialog's thread before the reader is created, so the records are in the ring when
// the first load begins and the mode flags are set before the loaded message is handled. A script
// is read up to 16383 bytes.
void SelfTestRecords() {
    HANDLE file = CreateFileA(scriptPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    static char script[16384];
    DWORD read = 0;
    ReadFile(file, script, sizeof script - 1, &read, nullptr);
    CloseHandle(file);
    script[read] = 0;
    HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "ISDNORVA_LOG");
    if (mutex == nullptr) {
        return;
    }
    WaitForSingleObject(mutex, INFINITE);
    for (char* line = script; *line != 0;) {
        char* end = line;
        while (*end != 0 && *end != '\n' && *end != '\r') {
            ++end;
        }
        // The line end is overwritten so that the line can be used as a string; the old character
        // tells later whether more text follows. CR LF leaves an empty line in between, which
        // matches no command.
        const char kept = *end;
        *end = 0;
        std::uint8_t data[1024];
        if (std::strncmp(line, "d ", 2) == 0 && line[2] != 0) {
            // The digit is the direction byte: 1 for '1', 0 for anything else. The hex bytes may
            // follow after spaces.
            const std::uint8_t received = line[2] == '1' ? 1 : 0;
            const std::uint16_t n = Hex(line + 3, data, sizeof data);
            SelfTestAppend(1, CATEGORY_D, received, data, n);
        } else if (std::strncmp(line, "capi ", 5) == 0) {
            const std::uint16_t n = Hex(line + 5, data, sizeof data);
            SelfTestAppend(2, CATEGORY_CAPI, 0, data, n);
        } else if (std::strcmp(line, "drive") == 0) {
            driveMode = true;
        } else if (std::strcmp(line, "follow") == 0) {
            followMode = true;
        } else if (std::strcmp(line, "call") == 0) {
            callMode = true;
        } else if (std::strcmp(line, "save") == 0) {
            saveMode = true;
        } else if (std::strncmp(line, "stamp ", 6) == 0) {
            selfTestStamp = std::strtoull(line + 6, nullptr, 16);
        } else if (std::strcmp(line, "fill") == 0) {
            /* The ring filled with copies of the record before. */
            fillRing = true;
        } else if (std::strncmp(line, "text ", 5) == 0) {
            // The length includes the NUL, so the record's text is terminated within its own data.
            const std::uint16_t n = static_cast<std::uint16_t>(std::strlen(line + 5) + 1);
            SelfTestAppend(6, CATEGORY_SYSTEM, 0, reinterpret_cast<const std::uint8_t*>(line + 5),
                           n);
        }
        line = kept != 0 ? end + 1 : end;
    }
    if (fillRing && Shared()->statusHeader->count != 0) {
        StatusFileHeader* h = Shared()->statusHeader;
        std::uint32_t last = 0;
        // Walks from the ring's start over count - 1 records, each a header and its data long, to
        // the start of the last one. This relies on the oldest record lying at offset 0. The last
        // record is then appended again and again until another would not fit.
        for (std::uint32_t at = 0, k = 0; k + 1 < h->count; ++k) {
            at += static_cast<std::uint32_t>(STATUS_RECORD_HEAD_SIZE) +
                  reinterpret_cast<const StatusRecord*>(Shared()->statusRing + at)->length;
            last = at;
        }
        const auto* model = reinterpret_cast<const StatusRecord*>(Shared()->statusRing + last);
        std::uint8_t copy[1024];
        const std::uint16_t n = model->length < sizeof copy ? model->length : sizeof copy;
        // The model is copied out of the ring first, cut at 1024 bytes, so that the appends do not
        // read from the block they write to.
        std::memcpy(copy, RecordData(model), n);
        const std::uint8_t type = model->type;
        const std::uint8_t category = model->category;
        const std::uint8_t direction = model->direction;
        while (h->tail + STATUS_RECORD_HEAD_SIZE + n <= RING_SIZE) {
            SelfTestAppend(type, category, direction, copy, n);
        }
    }
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

/* What the printed metafile holds: its pages, the lines of each (texts at
   one height), and every text's colour and font. */
struct Printed {
    int pages = 0;
    // Lines are counted for the first eight pages only; later pages add to the page count alone.
    int linesOnPage[8] = {};
    // The height of the last text seen; -1 when the page has none yet.
    int lastY = -1;
    int whiteTexts = 0;
    int brightTexts = 0;
    int brightPlain = 0;
    int fonts = 0;
    // By handle index within the metafile: whether that font is both italic and underlined.
    // `current` holds the answer for the selected font.
    bool italic[16] = {};
    bool current = false;
    COLORREF colour = 0;
    int textsAtX200 = 0;
};

// Called for each record in drawing order, so it replays the state a text depends on: the page,
// the selected font and the colour. Returning 1 goes on to the next record.
int CALLBACK ReadPrinted(HDC, HANDLETABLE*, const ENHMETARECORD* record, int, LPARAM data) {
    Printed& p = *reinterpret_cast<Printed*>(data);
    switch (record->iType) {
    case EMR_GDICOMMENT: {
        const auto* c = reinterpret_cast<const EMRGDICOMMENT*>(record);
        if (c->cbData == sizeof PAGE_COMMENT &&
            std::memcmp(c->Data, PAGE_COMMENT, sizeof PAGE_COMMENT) == 0) {
            ++p.pages;
            // The first line of each page has the same height as on the page before. Without this
            // reset a page that follows a one-line page would lose its first line.
            p.lastY = -1;
        }
        break;
    }
    case EMR_EXTCREATEFONTINDIRECTW: {
        const auto* f = reinterpret_cast<const EMREXTCREATEFONTINDIRECTW*>(record);
        if (f->ihFont < 16) {
            p.italic[f->ihFont] = f->elfw.elfLogFont.lfItalic && f->elfw.elfLogFont.lfUnderline;
        }
        break;
    }
    case EMR_SELECTOBJECT: {
        const auto* o = reinterpret_cast<const EMRSELECTOBJECT*>(record);
        // Indexes beyond the table are ignored; stock objects are among them, as their numbers
        // have the top bit set.
        if (o->ihObject < 16) {
            p.current = p.italic[o->ihObject];
        }
        break;
    }
    case EMR_SETTEXTCOLOR:
        p.colour = reinterpret_cast<const EMRSETTEXTCOLOR*>(record)->crColor;
        break;
    case EMR_EXTTEXTOUTA:
    case EMR_EXTTEXTOUTW: {
        // The ANSI and the Unicode text record have the same layout, so one type reads both.
        const auto* t = reinterpret_cast<const EMREXTTEXTOUTA*>(record);
        const int y = t->emrtext.ptlReference.y;
        // The segments of one line are drawn at one height, so only a change of height is a new
        // line.
        if (p.pages > 0 && p.pages <= 8 && y != p.lastY) {
            ++p.linesOnPage[p.pages - 1];
            p.lastY = y;
        }
        p.textsAtX200 += t->emrtext.ptlReference.x == 200;
        p.whiteTexts += p.colour == 0xFFFFFF;
        // The rule is applied to the colour as it was printed, not as it was on screen. A text it
        // still calls emphasised must have been drawn with the italic, underlined font, else it
        // counts as plain.
        const PrintedSegment how = PrintedSegmentOf(p.colour);
        p.brightTexts += how.emphasised;
        p.brightPlain += how.emphasised && !p.current;
        break;
    }
    default:
        break;
    }
    return 1;
}

/* Prints the print list into a metafile on a screen reference and reads it
   back: lines per page from the reference's vertical resolution and the
   font's pitch, the next line on a new page, white printed black, bright
   segments italic and underlined. */
void SelfTestPrint(HWND dialog, std::size_t lines) {
    FormatText(printMetafile, "%s.emf", scriptPath);
    HANDLE thread = StartPrint(dialog);
    char line[256];
    if (thread == nullptr) {
        SelfTestResult("FAILED the print thread");
        return;
    }
    /* The print thread enables and disables this window: keep its messages flowing. */
    while (MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT) ==
           WAIT_OBJECT_0 + 1) {
        // The loop runs once for each batch of messages and ends when the thread's handle is
        // signalled. A plain wait would hang: EnableWindow on this thread's window, called from
        // the print thread, needs this thread to answer.
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
    }
    CloseHandle(thread);
    printMetafile[0] = 0;
    char path[MAX_PATH + 16];
    FormatText(path, "%s.emf", scriptPath);
    HENHMETAFILE emf = GetEnhMetaFileA(path);
    Printed p;
    if (emf != nullptr) {
        EnumEnhMetaFile(nullptr, emf, ReadPrinted, &p, nullptr);
        DeleteEnhMetaFile(emf);
    }
    HDC screen = GetDC(nullptr);
    // Repeats the font and pitch calculation of PrintLines on the screen. The two have to stay
    // alike, or the expected page length is wrong although the print is right.
    HFONT font =
        CreateFontA(-MulDiv(10, GetDeviceCaps(screen, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, FALSE,
                    FALSE, FALSE, ANSI_CHARSET, OUT_TT_ONLY_PRECIS, CLIP_DEFAULT_PRECIS,
                    DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, "Courier New");
    HGDIOBJ old = SelectObject(screen, font);
    TEXTMETRICA metrics;
    GetTextMetricsA(screen, &metrics);
    const PrintPitch pitch =
        PrintPitchOf(metrics.tmHeight, metrics.tmExternalLeading, GetDeviceCaps(screen, VERTRES));
    FormatText(line, "print: VERTRES %d, LOGPIXELSY %d, pitch %d, %d lines a page",
               GetDeviceCaps(screen, VERTRES), GetDeviceCaps(screen, LOGPIXELSY), pitch.pitch,
               pitch.linesPerPage);
    SelfTestResult(line);
    SelectObject(screen, old);
    DeleteObject(font);
    ReleaseDC(nullptr, screen);
    // Rounded up: 130 lines at 60 a page give (130 + 59) / 60 = 3 pages, of which the first two
    // must hold 60 each.
    const int pagesWanted = static_cast<int>((lines + pitch.linesPerPage - 1) / pitch.linesPerPage);
    const int all = static_cast<int>(lines);
    const int first = all < pitch.linesPerPage ? all : pitch.linesPerPage;
    const int second = all - first < pitch.linesPerPage ? all - first : pitch.linesPerPage;
    const bool paged = p.pages == pagesWanted && p.linesOnPage[0] == first &&
                       (pagesWanted < 2 || p.linesOnPage[1] == second);
    FormatText(line, "%s %d pages of %d and %d lines for %d lines", paged ? "ok" : "FAILED",
               p.pages, p.linesOnPage[0], p.linesOnPage[1], static_cast<int>(lines));
    SelfTestResult(line);
    FormatText(line, "%s no text printed white, %d bright texts italic and underlined",
               p.whiteTexts == 0 && p.brightTexts > 0 && p.brightPlain == 0 ? "ok" : "FAILED",
               p.brightTexts);
    SelfTestResult(line);
}

/* The full ring's figures: the time from the reader's start to the lines on
   screen, and the memory of the nodes. */
void SelfTestRingFigures() {
    LARGE_INTEGER now;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    const double ms = 1000.0 * static_cast<double>(now.QuadPart - readerStarted.QuadPart) /
                      static_cast<double>(frequency.QuadPart);
    std::size_t bytes = 0;
    std::size_t nodes = 0;
    LockLists();
    if (LineNode* head = ListHead(LIST_ALL)) {
        const LineNode* node = head;
        do {
            const std::uint8_t* segment = NodeSegments(node);
            for (int i = 0; i < node->segmentCount; ++i) {
                segment = NextSegment(segment);
            }
            // After the inner loop `segment` points behind the last text, so the difference is the
            // size of the node's text part. What the heap adds for each block is not counted.
            bytes += sizeof(LineNode) + static_cast<std::size_t>(segment - NodeSegments(node));
            ++nodes;
            node = node->next[LIST_ALL];
        } while (node != head);
    }
    UnlockLists();
    char line[256];
    // The processor time comes in units of 100 ns; adding 5000 before dividing by 10000 rounds to
    // the nearest millisecond, so 1234567 units are shown as 123.
    FormatText(line,
               "bench: %u records, %u lines loaded and shown in %u ms (the load took %u ms of "
               "processor time), nodes %u KB",
               Shared()->statusHeader->count, static_cast<unsigned>(nodes),
               static_cast<unsigned>(ms + 0.5), static_cast<unsigned>((loadCpu + 5000) / 10000),
               static_cast<unsigned>(bytes / 1024));
    SelfTestResult(line);
}

/* Waits (at most a minute: on a loaded machine the reader thread may wait
   seconds for a core) until the reader has run the command stored last,
   then for its lock, which it holds while the command runs. */
bool CommandRun() {
    // The difference of two tick counts is unsigned and stays right when the counter wraps around.
    // The result tells whether the command was taken up within the minute.
    const DWORD begun = GetTickCount();
    bool run = !ViewCommandPending();
    while (!run && GetTickCount() - begun < 60000) {
        Sleep(1);
        run = !ViewCommandPending();
    }
    LockLists();
    UnlockLists();
    return run;
}

// Sent straight to the window procedure, so the command is stored on return. The release keeps
// separate presses from adding up to a repeat.
void KeyTo(HWND window, WPARAM key) {
    SendMessageA(window, WM_KEYDOWN, key, 0);
    SendMessageA(window, WM_KEYUP, key, 0);
}

/* A driven run of the list window: the focus, Ctrl+Home, Page Down, a
   taller dialog, the scroll bar's thumb at 0, and the focus back. */
void SelfTestKeys(HWND dialog) {
    char line[256];
    HWND list = listWindow;
    SetFocus(list);
    CommandRun();
    const LineNode* head = ListHead(LIST_DISPLAY);
    const ViewWindow& w = Window();
    // The reader has run the focus command by now, so the model can be compared directly; the
    // cursor belongs on the last visible row.
    bool ok = w.cursor == w.bottom && w.cursorRow + 1 == w.visibleCount;
    FormatText(line, "%s the focus puts the cursor on the newest line", ok ? "ok" : "FAILED");
    SelfTestResult(line);
    SendMessageA(list, WM_KEYDOWN, VK_CONTROL, 0);
    KeyTo(list, VK_HOME);
    SendMessageA(list, WM_KEYUP, VK_CONTROL, 0);
    ok = CommandRun() && w.top == head && w.cursor == head && w.cursorRow == 0;
    FormatText(line, "%s Ctrl+Home shows the oldest line with the cursor on it",
               ok ? "ok" : "FAILED");
    SelfTestResult(line);
    KeyTo(list, VK_NEXT);
    ok = CommandRun() && LineDistance(head, w.top) - 1 == w.page - 1 &&
         w.cursorRow + 1 == w.visibleCount;
    FormatText(line, "%s Page Down: the cursor to the last row, then %d lines on",
               ok ? "ok" : "FAILED", w.page - 1);
    SelfTestResult(line);
    const int before = w.page;
    RECT r;
    GetWindowRect(dialog, &r);
    SetWindowPos(dialog, nullptr, 0, 0, r.right - r.left, r.bottom - r.top + 120,
                 SWP_NOMOVE | SWP_NOZORDER);
    ok = CommandRun() && w.page > before && w.visibleCount == w.page;
    FormatText(line, "%s a taller window shows %d lines instead of %d", ok ? "ok" : "FAILED",
               w.page, before);
    SelfTestResult(line);
    SendMessageA(dialog, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 0),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDC_VIEWER_SCROLL)));
    // The scroll bar's message parks the cursor and stores the thumb's position, and the reader
    // then brings the view there. Position 0 is the oldest line.
    ok = CommandRun() && w.top == head && w.cursorFlags == CURSOR_PARKED;
    FormatText(line, "%s the thumb at 0 shows the oldest line, the cursor parked",
               ok ? "ok" : "FAILED");
    SelfTestResult(line);
    SetFocus(GetDlgItem(dialog, IDC_VIEWER_SCROLL));
    const std::uint16_t parked = w.cursorFlags;
    SetFocus(list);
    const bool run = CommandRun();
    ok = run && w.cursor != nullptr && (w.cursorFlags & CURSOR_SHOWN) != 0;
    FormatText(line, "%s the focus back shows the cursor again (run %d, flags 0x%x, then 0x%x)",
               ok ? "ok" : "FAILED", run ? 1 : 0, parked, w.cursorFlags);
    SelfTestResult(line);
}

/* The checks of the self-test once the first records are shown: the
   display list holds lines, a save writes them, a save to a place that
   cannot be written fails. */
void RunSelfTest(HWND dialog) {
    // Runs on the dialog's own thread, so it can send the window messages directly but has to keep
    // them flowing while the print thread works. The print comes before the key checks, and the
    // full redraw precedes the word "shown", at which the test may look at the screen.
    char line[256];
    const std::size_t lines = ListLength(LIST_DISPLAY);
    FormatText(line, "window: top %s, %d visible, page %d",
               Window().top != nullptr ? "set" : "none", Window().visibleCount, Window().page);
    SelfTestResult(line);
    FormatText(line, "%s %u display lines", lines > 0 ? "ok" : "FAILED",
               static_cast<unsigned>(lines));
    SelfTestResult(line);
    char path[MAX_PATH + 8];
    FormatText(path, "%s.saved", scriptPath);
    const bool saved = SaveTo(dialog, path, true);
    FormatText(line, "%s the save list saved", saved ? "ok" : "FAILED");
    SelfTestResult(line);
    /* The file begins with the report (the system's line, the driver's)
       and ends with the save list's lines, each ended by CR LF. */
    char head[256] = {};
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD got = 0;
    if (file != INVALID_HANDLE_VALUE) {
        ReadFile(file, head, sizeof head - 1, &got, nullptr);
    }
    char system[REPORT_TEXT_SIZE];
    LoadText(Shared()->windowsNT != 0 ? IDS_REPORT_WINDOWS2000 : IDS_REPORT_WINDOWS98, system,
             sizeof system);
    // Only the beginning of the file is read, up to 255 bytes, and compared with the system's line
    // as the resources give it.
    bool report = got > 0 && std::strncmp(head, system, std::strlen(system)) == 0;
    if (Shared()->lineNamed[0] != 0) {
        /* The first line's adapter has its block in the report. */
        char name[24];
        FormatText(name, "\r\n%.15s\r\n", Shared()->lineNames[0]);
        report = report && std::strstr(head, name) != nullptr;
    }
    FormatText(line, "%s the saved log begins with the report", report ? "ok" : "FAILED");
    SelfTestResult(line);
    /* The save list's lines, read back from where they begin: as many bytes
       before the file's end as their texts and line ends take. */
    const auto eachText = [](auto visit) {
        if (const LineNode* first = ListHead(LIST_SAVE)) {
            const LineNode* node = first;
            do {
                const std::uint8_t* segment = NodeSegments(node);
                for (int i = 0; i < node->segmentCount; ++i) {
                    visit(SegmentText(segment));
                    segment = NextSegment(segment);
                }
                visit("\r\n");
                node = node->next[LIST_SAVE];
            } while (node != first);
        }
    };
    // Compares at the file's present position in pieces of at most 256 bytes and moves on by what
    // it read. The texts must therefore be passed in file order, after the position has been set
    // once.
    const auto fileHolds = [file](const char* text) {
        char read[256];
        for (std::size_t left = std::strlen(text); left > 0;) {
            const DWORD n = left < sizeof read ? static_cast<DWORD>(left) : sizeof read;
            DWORD in = 0;
            if (!ReadFile(file, read, n, &in, nullptr) || in != n ||
                std::memcmp(read, text, n) != 0) {
                return false;
            }
            text += n;
            left -= n;
        }
        return true;
    };
    LockLists();
    // The list is walked twice under one lock, first for its length and then for its bytes. With a
    // file of 5000 bytes and 1200 bytes of lines, the comparison starts at 3800. The length must
    // be smaller than the file, as the report lies in front.
    DWORD length = 0;
    eachText([&](const char* text) { length += static_cast<DWORD>(std::strlen(text)); });
    const DWORD size = file != INVALID_HANDLE_VALUE ? GetFileSize(file, nullptr) : 0;
    bool ended = length > 0 && length < size &&
                 SetFilePointer(file, static_cast<LONG>(size - length), nullptr, FILE_BEGIN) ==
                     size - length;
    // After the first difference nothing more is read, since the file position would no longer fit
    // the texts.
    eachText([&](const char* text) { ended = ended && fileHolds(text); });
    const std::size_t saveLines = ListLength(LIST_SAVE);
    UnlockLists();
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    FormatText(line, "%s then the save list's %u lines, each ended by CR LF",
               ended ? "ok" : "FAILED", static_cast<unsigned>(saveLines));
    SelfTestResult(line);
    const bool refused = !SaveTo(dialog, "Z:\\no such folder\\log.txt", true);
    FormatText(line, "%s a save to a folder that does not exist fails", refused ? "ok" : "FAILED");
    SelfTestResult(line);
    SelfTestPrint(dialog, lines);
    SelfTestKeys(dialog);
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    SelfTestLine("shown");
}

/* ---- The self-test's person -------------------------------------------------------------

   With "drive" in the script the viewer is used as a person uses it: a
   thread beside the dialog says where the mouse goes, in screen
   coordinates, on the standard output ("click X Y", "press X Y", "move X
   Y", "release", and "shot NAME" for a screenshot); the test moves the
   mouse so with xdotool and answers with a line on the standard input. The
   thread then waits (bounded) until the viewer has done what the click
   asks and writes what it found to the result file. With "follow" (the
   viewer opened by the monitor) it waits until records that came after
   the load, a call's SETUP and CAPI messages, are in the display list. */

using orva::selftest::AwaitAnswer;

// Blocks until the test has moved the mouse and answered. What the click causes in the viewer may
// still be under way, so callers wait for its effect separately.
void Mouse(const char* verb, POINT at) {
    char line[64];
    FormatText(line, "%s %d %d", verb, static_cast<int>(at.x), static_cast<int>(at.y));
    SelfTestLine(line);
    AwaitAnswer();
}

void Say(const char* line) {
    SelfTestLine(line);
    AwaitAnswer();
}

void PersonResult(bool ok, const char* what) {
    char line[256];
    FormatText(line, "%s %s", ok ? "ok" : "FAILED", what);
    SelfTestResult(line);
}

// Polls every 20 ms and asks once more at the end, so a condition that comes true during the last
// sleep still counts. Time spent in the test itself is not part of the patience.
template <typename Test> bool WaitUntil(Test test, DWORD patience = PERSON_PATIENCE_MS) {
    for (DWORD waited = 0; waited < patience; waited += 20) {
        if (test()) {
            return true;
        }
        Sleep(20);
    }
    return test();
}

POINT CentreOf(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

/* A visible window that `owner` owns and that has the control `child`. */
struct OwnedSearch {
    HWND owner;
    int child;
    HWND found;
};

// FALSE ends the search at the first match. Asking for a known control tells the dialogs of one
// owner apart.
BOOL CALLBACK FindOwned(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<OwnedSearch*>(parameter);
    if (IsWindowVisible(window) && GetWindow(window, GW_OWNER) == search->owner &&
        GetDlgItem(window, search->child) != nullptr) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND OwnedWindow(HWND owner, int child) {
    OwnedSearch search{owner, child, nullptr};
    EnumWindows(FindOwned, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

/* The window is painted and its thread idle before the person looks at it. */
void Drawn(HWND window) {
    // The null message is answered only when the window's thread handles messages again, so on
    // return the work it had in hand is over. The wait is bounded, and a hanging thread does not
    // hang the person.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    DWORD_PTR result = 0;
    SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_BLOCK, PERSON_PATIENCE_MS, &result);
}

/* Waits for that window, then for its painting. */
HWND AwaitOwned(HWND owner, int child) {
    HWND found = nullptr;
    if (WaitUntil([&] { return (found = OwnedWindow(owner, child)) != nullptr; })) {
        Drawn(found);
    }
    return found;
}

// For reading the model from beside the reader. The value is copied out before the lock is
// released; a node pointer taken this way may be freed soon afterwards, so callers only compare it
// or return numbers.
template <typename Read> auto Locked(Read read) {
    LockLists();
    const auto value = read();
    UnlockLists();
    return value;
}

/* Whether a segment of the node's line holds `text`. */
bool NodeHolds(const LineNode* node, const char* text) {
    const std::uint8_t* segment = NodeSegments(node);
    for (int i = 0; i < node->segmentCount; ++i) {
        if (std::strstr(SegmentText(segment), text) != nullptr) {
            return true;
        }
        segment = NextSegment(segment);
    }
    return false;
}

/* Whether any node of the display list (from the newest back to sequence
   `after`) is of `category`, and, with `text`, holds that text. */
bool DisplayHolds(std::uint8_t category, const char* text, std::int32_t after = -1) {
    // The caller holds the lists' lock. The walk goes backwards from the newest line and stops at
    // the first sequence not above `after`, which works because the lines lie in the order of
    // their sequence.
    LineNode* head = ListHead(LIST_DISPLAY);
    if (head == nullptr) {
        return false;
    }
    const LineNode* node = head->previous[LIST_DISPLAY];
    for (;;) {
        if (node->sequence <= after) {
            return false;
        }
        if (node->category == category && (text == nullptr || NodeHolds(node, text))) {
            return true;
        }
        if (node == head) {
            return false;
        }
        node = node->previous[LIST_DISPLAY];
    }
}

bool AtOldest() {
    return Locked([] { return Window().top == ListHead(LIST_DISPLAY); });
}

bool AtNewest() {
    return Locked([] {
        LineNode* head = ListHead(LIST_DISPLAY);
        return head != nullptr && Window().bottom == head->previous[LIST_DISPLAY];
    });
}

/* A drag from the list's middle to just beyond its edge: the list scrolls
   by itself (the auto-scroll) until the oldest or the newest line shows. */
bool DragBeyond(bool up) {
    RECT list{};
    GetWindowRect(listWindow, &list);
    const POINT middle{(list.left + list.right) / 2, (list.top + list.bottom) / 2};
    Mouse("press", middle);
    // The three pixels above and two below lie within the seven by which the pointer's confinement
    // exceeds the list, so the mouse can really get there.
    Mouse("move", {middle.x, up ? list.top - 3 : list.bottom + 2});
    const bool reached = WaitUntil(up ? AtOldest : AtNewest);
    Say("release");
    /* The next press only once the list has seen this release. */
    const bool released = WaitUntil([] { return !*static_cast<volatile bool*>(&dragging); });
    return reached && released;
}

void DriveDrags() {
    const bool longer = Locked([] { return ListExceedsPage(); });
    // Without more lines than a page there is no auto-scroll, and the two drags below would not
    // prove anything.
    PersonResult(longer, "the list holds more lines than its page");
    /* From where the view is, first away from its end. */
    const bool upFirst = !AtOldest();
    // Going first towards the end the view is not at makes both drags real ones, each over the
    // whole length of the list or the way that is left.
    for (bool up : {upFirst, !upFirst}) {
        const bool reached = DragBeyond(up);
        PersonResult(reached,
                     up ? "a drag above the list scrolls it on its own to the oldest line"
                        : "a drag below the list scrolls it on its own to the newest line");
    }
    Say("shot log-viewer-dragged");
}

/* A control's rectangle in the dialog's client coordinates. */
RECT ControlRect(HWND dialog, int id) {
    return DialogRect(dialog, GetDlgItem(dialog, id));
}

/* Whether `after` is `before` moved by (dx, dy) and widened by `widen`
   and made taller by `taller`. */
bool MovedBy(const RECT& before, const RECT& after, int dx, int dy, int widen, int taller) {
    return after.left == before.left + dx && after.top == before.top + dy &&
           after.right == before.right + dx + widen && after.bottom == before.bottom + dy + taller;
}

/* One resize by the mouse: the dialog's bottom-right corner dragged down
   and to the right (a drag of the top-left corner, which moves the window
   while Wine's size loop follows the mouse, overshot to the screen's edge
   now and then). The client area grows by W and H over its starting size:
   the list grows by both, the scroll bar moves right by W and grows by H,
   the six buttons share W (each W / 6 wider, the first W mod 6 one more,
   each moved by the widening before it), the nine pane columns and their
   heads share it the same way and move down by H, and the page holds as
   many lines as the list's new height takes. */
void DriveResize(HWND dialog) {
    RECT client{};
    GetClientRect(dialog, &client);
    // The rectangles taken here are compared with shares of the growth over the starting size, so
    // the viewer must still have that size; the check below reports if it has not.
    const SIZE start = startClient;
    RECT buttons[6];
    RECT panes[27];
    RECT heads[8];
    for (int b = 0; b < 6; ++b) {
        buttons[b] = ControlRect(dialog, IDC_VIEWER_LOG + b);
    }
    for (int i = 0; i < 27; ++i) {
        panes[i] = ControlRect(dialog, IDC_VIEWER_PANE_FIRST + i);
    }
    for (int c = 0; c < 8; ++c) {
        heads[c] = ControlRect(dialog, IDC_VIEWER_HEAD_FIRST + c);
    }
    const RECT list = DialogRect(dialog, listWindow);
    const RECT bar = ControlRect(dialog, IDC_VIEWER_SCROLL);
    const int pageBefore = Locked([] { return static_cast<int>(Window().page); });
    PersonResult(client.right == start.cx && client.bottom == start.cy,
                 "the viewer has its starting size before the resize");
    Say("shot log-viewer-before-resize");
    RECT frame{};
    GetWindowRect(dialog, &frame);
    const POINT corner{frame.right - 3, frame.bottom - 3};
    constexpr int DRAG_X = 160;
    constexpr int DRAG_Y = 120;
    Mouse("press", corner);
    // Two moves instead of one, so that the size loop sees the mouse on its way and not only at
    // the end.
    Mouse("move", {corner.x + DRAG_X / 2, corner.y + DRAG_Y / 2});
    Mouse("move", {corner.x + DRAG_X, corner.y + DRAG_Y});
    Say("release");
    /* The frame follows the mouse; the dialog comes to its new size a
       little after the release. */
    RECT grown{};
    const bool resized = WaitUntil([&] {
        GetClientRect(dialog, &grown);
        return grown.right - start.cx == DRAG_X && grown.bottom - start.cy == DRAG_Y;
    });
    /* The dialog's thread has laid the controls out, the reader the page. */
    Drawn(dialog);
    // The new page is the reader's work, started by VIEW_RESIZED; the model is read only after
    // that command has run.
    CommandRun();
    const int w = grown.right - start.cx;
    const int h = grown.bottom - start.cy;
    char line[200];
    FormatText(line, "a drag of the frame's corner makes the client area %d by %d pixels larger", w,
               h);
    PersonResult(resized, line);
    bool shared = true;
    for (int b = 0, before = 0; b < 6; ++b) {
        // Works the shares out independently of Share. The 160 pixels give four buttons 27 and two
        // 26; over the nine columns below they give seven columns 18 and two 17.
        const int widen = w / 6 + (b < w % 6 ? 1 : 0);
        shared = shared &&
                 MovedBy(buttons[b], ControlRect(dialog, IDC_VIEWER_LOG + b), before, 0, widen, 0);
        before += widen;
    }
    PersonResult(shared, "the six buttons share the growth in width, W / 6 each");
    bool columns = true;
    for (int c = 0, before = 0; c < 9; ++c) {
        const int widen = w / 9 + (c < w % 9 ? 1 : 0);
        for (int row = 0; row < 3; ++row) {
            const int id = IDC_VIEWER_PANE_FIRST + 9 * row + c;
            columns = columns &&
                      MovedBy(panes[9 * row + c], ControlRect(dialog, id), before, h, widen, 0);
        }
        if (c > 0) {
            columns =
                columns && MovedBy(heads[c - 1], ControlRect(dialog, IDC_VIEWER_HEAD_FIRST + c - 1),
                                   before, h, widen, 0);
        }
        before += widen;
    }
    PersonResult(columns, "the nine pane columns and their heads share it, W / 9 each, "
                          "and move down by H");
    const bool edges = MovedBy(list, DialogRect(dialog, listWindow), 0, 0, w, h) &&
                       MovedBy(bar, ControlRect(dialog, IDC_VIEWER_SCROLL), w, 0, 0, h);
    PersonResult(edges,
                 "the list grows by W and H, the scroll bar moves right by W and grows by H");
    /* The page the list's new height holds in lines of its font. */
    RECT listClient{};
    GetClientRect(listWindow, &listClient);
    HDC dc = GetDC(listWindow);
    TEXTMETRICA metrics{};
    GetTextMetricsA(dc, &metrics);
    ReleaseDC(listWindow, dc);
    // The same rule as the list's geometry, which gives each row two pixels beyond its text: a
    // client height of 299 with lines of 14 holds 300 / 16 = 18 rows, capped at MAX_PAGE. A change
    // of the row spacing has to be made in both places.
    int wanted = (listClient.bottom + 1) / (metrics.tmHeight + metrics.tmExternalLeading + 2);
    wanted = wanted > MAX_PAGE ? MAX_PAGE : wanted;
    const int page = Locked([] { return static_cast<int>(Window().page); });
    const int visible = Locked([] { return static_cast<int>(Window().visibleCount); });
    FormatText(line,
               "the page holds %d lines instead of %d (%d shown), as the list's height of %d "
               "pixels takes",
               page, pageBefore, visible, static_cast<int>(listClient.bottom));
    PersonResult(page == wanted && page > pageBefore && visible == page, line);
    Drawn(dialog);
    Say("shot log-viewer-resized");
}

void DriveChannelDialog(HWND dialog) {
    HWND label = GetDlgItem(dialog, IDC_VIEWER_PANE_FIRST);
    char before[40] = {};
    GetWindowTextA(label, before, sizeof before);
    Mouse("click", CentreOf(label));
    HWND channels = AwaitOwned(dialog, 1167);
    PersonResult(channels != nullptr, "a click on the first pane's label opens the channel dialog");
    if (channels == nullptr) {
        return;
    }
    Say("shot log-viewer-channel");
    HWND list = GetDlgItem(channels, 1167);
    // Built like the dialog's own item data: channel 1, B1, in the upper half and the line of pane
    // 0 in the lower. The item is looked up by it and not by its text.
    const LRESULT wanted = static_cast<LRESULT>(1u << 16 | PaneLine(0));
    LRESULT item = -1;
    const LRESULT count = SendMessageA(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count && item < 0; ++i) {
        item = SendMessageA(list, LB_GETITEMDATA, i, 0) == wanted ? i : -1;
    }
    RECT r{};
    SendMessageA(list, LB_GETITEMRECT, item, reinterpret_cast<LPARAM>(&r));
    MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&r), 2);
    Mouse("click", {(r.left + r.right) / 2, (r.top + r.bottom) / 2});
    const bool chosen =
        item >= 0 && WaitUntil([&] { return SendMessageA(list, LB_GETCURSEL, 0, 0) == item; });
    Mouse("click", CentreOf(GetDlgItem(channels, IDOK)));
    const bool closed = WaitUntil([&] { return !IsWindow(channels); });
    char after[40] = {};
    GetWindowTextA(label, after, sizeof after);
    char line[160];
    FormatText(line, "the line's B1 chosen and OK: the pane shows \"%s\" instead of \"%s\"", after,
               before);
    // Both ends are checked: the dialog is gone and the selection changed, and the label on screen
    // reads differently.
    PersonResult(chosen && closed && PaneChannel(0) == 1 && std::strcmp(before, after) != 0, line);
}

void DriveFilterDialog(HWND dialog) {
    Mouse("click", CentreOf(GetDlgItem(dialog, IDC_VIEWER_FILTER)));
    HWND filter = AwaitOwned(dialog, 1075);
    PersonResult(filter != nullptr, "Filter opens the filter dialog");
    if (filter == nullptr) {
        return;
    }
    /* Box 1047 + row + 4 * bit: the display row's D channel. */
    constexpr int DISPLAY_D = 1047 + 1;
    const bool ticked = IsDlgButtonChecked(filter, DISPLAY_D) == BST_CHECKED;
    Say("shot log-viewer-filter");
    Mouse("click", CentreOf(GetDlgItem(filter, DISPLAY_D)));
    const bool unticked =
        WaitUntil([&] { return IsDlgButtonChecked(filter, DISPLAY_D) == BST_UNCHECKED; });
    PersonResult(ticked && unticked, "a click on the shown D channel's box unticks it");
    Mouse("click", CentreOf(GetDlgItem(filter, 1072)));
    const bool closed = WaitUntil([&] { return !IsWindow(filter); });
    // OK only wakes the reader, which filters the list in its own time, so the result is awaited.
    // The monitor's texts must remain, which tells a refiltered list from an emptied one.
    const bool refiltered = WaitUntil([] {
        return Locked([] {
            return !DisplayHolds(CATEGORY_D, nullptr) && DisplayHolds(CATEGORY_SYSTEM, nullptr);
        });
    });
    PersonResult(closed && refiltered,
                 "OK refilters the list: no D-channel line is shown, the monitor's texts stay");
    Say("shot log-viewer-filtered");
}

void DrivePrintCancel(HWND dialog) {
    // The target's name, the removal of an old file and the hold all have to be in place before
    // the click that starts the print thread.
    FormatText(printMetafile, "%s.emf", scriptPath);
    DeleteFileA(printMetafile);
    InterlockedExchange(&printHold, 1);
    Mouse("click", CentreOf(GetDlgItem(dialog, IDC_VIEWER_PRINT)));
    HWND abort = AwaitOwned(dialog, IDC_PRINT_TEXT);
    const bool held = abort != nullptr && WaitUntil([] { return printHeld != 0; });
    PersonResult(held, "Print shows the abort dialog while it prints");
    if (abort != nullptr) {
        Say("shot log-viewer-print");
        Mouse("click", CentreOf(GetDlgItem(abort, IDCANCEL)));
    }
    const bool ended = WaitUntil([] { return printRunning == 0; });
    char path[MAX_PATH + 16];
    FormatText(path, "%s.emf", scriptPath);
    // Emptied only after the wait for the print's end, since the print thread reads the name when
    // it opens its target.
    printMetafile[0] = 0;
    InterlockedExchange(&printHold, 0);
    Printed p;
    if (HENHMETAFILE emf = GetEnhMetaFileA(path)) {
        EnumEnhMetaFile(nullptr, emf, ReadPrinted, &p, nullptr);
        DeleteEnhMetaFile(emf);
    }
    char line[160];
    FormatText(line, "Cancel ends the print after %d page(s) of %u lines and gives the viewer back",
               p.pages, static_cast<unsigned>(Locked([] { return ListLength(LIST_PRINT); })));
    // The hold comes after the first full page, so a canceled print must contain that page and no
    // other. The viewer must be usable again and the abort dialog gone.
    PersonResult(ended && p.pages == 1 && IsWindowEnabled(dialog) &&
                     OwnedWindow(dialog, IDC_PRINT_TEXT) == nullptr,
                 line);
}

/* The file dialog's box for the file name: the combo box of the
   Explorer-style dialog or the edit box of the old style. */
HWND FileNameBox(HWND files) {
    // Null goes in and out: a dialog that did not open has no box either, and the caller reports
    // both as the same failure.
    HWND name = files != nullptr ? GetDlgItem(files, cmb13) : nullptr;
    return name != nullptr || files == nullptr ? name : GetDlgItem(files, edt1);
}

/* Save with a file in a folder that takes no files (Linux's /proc, as
   Wine's Z: drive shows it): the file dialog gives the name back, the file
   cannot be made, and a message box says so. */
void DriveSaveRefused(HWND dialog) {
    Mouse("click", CentreOf(GetDlgItem(dialog, IDC_VIEWER_SAVE)));
    HWND files = AwaitOwned(dialog, IDOK);
    HWND name = FileNameBox(files);
    PersonResult(name != nullptr, "Save opens the file dialog");
    if (name == nullptr) {
        return;
    }
    static const char path[] = "Z:\\proc\\orva-log.txt";
    SetWindowTextA(name, path);
    Say("shot log-viewer-save");
    Mouse("click", CentreOf(GetDlgItem(files, IDOK)));
    HWND box = nullptr;
    // 0xFFFF is the id of a message box's text. The file dialog may have such a text too and the
    // same owner, so it is ruled out by its handle.
    const bool asked = WaitUntil([&] {
        box = OwnedWindow(dialog, 0xFFFF);
        return box != nullptr && box != files;
    });
    char text[256] = {};
    char wanted[FORMAT_OUTPUT_MAX];
    char format[128];
    if (asked) {
        Drawn(box);
        GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
    }
    LoadText(IDS_SAVE_FAILED, format, sizeof format);
    FormatText(wanted, format, path);
    char line[320];
    FormatText(line, "a save that cannot make its file says so: \"%s\"", text);
    PersonResult(asked && std::strcmp(text, wanted) == 0, line);
    if (asked) {
        Say("shot log-viewer-save-refused");
        Mouse("click", CentreOf(GetDlgItem(box, IDOK)));
        PersonResult(WaitUntil([&] { return !IsWindow(box); }), "its OK closes the message box");
    }
}

/* The size of a file, or -1 when it is not there. */
long long FileSize(const char* path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
        return -1;
    }
    return static_cast<long long>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

/* Save as a person makes it: a name typed without its extension is saved
   with ".txt"; a second save to that name, where a longer file of other
   bytes now lies, asks first, and Yes replaces it. The saved bytes are
   compared with a file made by hand (scripts/win32-test). */
void DriveSave(HWND dialog) {
    /* "viewer-saved" in the script's folder: a name without a dot, which
       the dialog gives its default extension. */
    char base[MAX_PATH + 16];
    FormatText(base, "%s", scriptPath);
    char* name = base;
    for (char* p = base; *p != 0; ++p) {
        *p = *p == '/' ? '\\' : *p;
        // Leaves `name` behind the last separator, so the script's own name is replaced and its
        // folder kept. A path without a separator leaves it at the start.
        name = *p == '\\' ? p + 1 : name;
    }
    // The longest folder part takes 259 characters and the new name 13 with its NUL, which the 16
    // spare bytes of the buffer cover.
    std::strcpy(name, "viewer-saved");
    char path[MAX_PATH + 24];
    FormatText(path, "%s.txt", base);
    DeleteFileA(path);
    long long saved = -1;
    for (int round = 0; round < 2; ++round) {
        Mouse("click", CentreOf(GetDlgItem(dialog, IDC_VIEWER_SAVE)));
        HWND files = AwaitOwned(dialog, IDOK);
        HWND box = FileNameBox(files);
        if (box == nullptr) {
            PersonResult(false, "Save opens the file dialog");
            return;
        }
        SetWindowTextA(box, base);
        if (round == 0) {
            Say("shot log-viewer-save-name");
        }
        Mouse("click", CentreOf(GetDlgItem(files, IDOK)));
        if (round == 1) {
            // The question belongs to the file dialog, not to the viewer, so it is searched among
            // the windows that one owns.
            HWND ask = AwaitOwned(files, IDYES);
            PersonResult(ask != nullptr, "a save over a file that is there asks first");
            if (ask == nullptr) {
                return;
            }
            Say("shot log-viewer-save-replace");
            Mouse("click", CentreOf(GetDlgItem(ask, IDYES)));
        }
        const bool closed = WaitUntil([&] { return !IsWindow(files); });
        Drawn(dialog); /* the save is done once the dialog's thread is idle */
        const long long size = FileSize(path);
        char line[MAX_PATH + 96];
        if (round == 0) {
            saved = size;
            FormatText(line, "the list saved as %s (%d bytes)", path, static_cast<int>(size));
            PersonResult(closed && size > 0, line);
            /* Another file there before the second save, longer than the log. */
            HANDLE other = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
            static char filler[16384];
            // The filler is meant to be longer than the log. If the save overwrote the file
            // without shortening it, the size compared below would remain 16384.
            std::memset(filler, 'x', sizeof filler);
            DWORD written = 0;
            WriteFile(other, filler, sizeof filler, &written, nullptr);
            CloseHandle(other);
        } else {
            FormatText(line, "Yes replaces the file with the log's %d bytes",
                       static_cast<int>(size));
            PersonResult(closed && size == saved, line);
        }
    }
}

/* The clear's question: a click on its button `answer`. */
bool AnswerClear(HWND dialog, int answer, bool first) {
    // The answer's button id also serves to find the box, since a message box has a control of
    // that id. True needs the right question and a box that has closed; what Clear then does is
    // for the caller to check.
    Mouse("click", CentreOf(GetDlgItem(dialog, IDC_VIEWER_CLEAR)));
    HWND box = AwaitOwned(dialog, answer);
    if (box == nullptr) {
        return false;
    }
    char text[256] = {};
    char question[256];
    GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
    LoadText(IDS_CLEAR_QUESTION, question, sizeof question);
    if (first) {
        Say("shot log-viewer-clear");
    }
    Mouse("click", CentreOf(GetDlgItem(box, answer)));
    return std::strcmp(text, question) == 0 && WaitUntil([&] { return !IsWindow(box); });
}

void DriveClear(HWND dialog) {
    StatusFileHeader* h = Shared()->statusHeader;
    const std::size_t lines = Locked([] { return ListLength(LIST_ALL); });
    const std::uint32_t records = h->count;
    const bool asked = AnswerClear(dialog, IDNO, true);
    // No must leave three things alone: the record count, a ring that is not empty, and the number
    // of lines in the list.
    PersonResult(asked && h->count == records && records != 0 &&
                     Locked([] { return ListLength(LIST_ALL); }) == lines,
                 "Clear asks first; No keeps the file and the list");
    const bool again = AnswerClear(dialog, IDYES, false);
    // The clear is done by the reader after the click, first in the file and then visible in the
    // list, so both are awaited together.
    const bool emptied =
        again && WaitUntil([&] {
            return h->count == 0 && Locked([] { return ListHead(LIST_ALL); }) == nullptr;
        });
    PersonResult(emptied, "Yes empties the file and the list");
    /* The monitor's next record. */
    if (HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "ISDNORVA_LOG")) {
        WaitForSingleObject(mutex, INFINITE);
        static const char text[] = "The first record after the clear";
        SelfTestAppend(6, CATEGORY_SYSTEM, 0, reinterpret_cast<const std::uint8_t*>(text),
                       sizeof text);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    // Set after the mutex is released, so that the reader does not wake only to wait for it.
    SetEvent(newRecordsEvent);
    const bool first = WaitUntil([] {
        return Locked([] {
            LineNode* head = ListHead(LIST_ALL);
            // A cleared file starts its numbering again; any other number would mean that the old
            // header or an old node had survived.
            return head != nullptr && head->sequence == 1;
        });
    });
    PersonResult(first, "the next record is shown with sequence 1");
    Say("shot log-viewer-cleared");
}

/* The viewer opened by the monitor: its D pane counts the line's frames
   from the moment it opens, and a call placed after the load shows. */
void Follow() {
    char opened[160];
    FormatText(opened, "the D pane showed %lu frames out and %lu in as the viewer opened",
               static_cast<unsigned long>(PaneValue(openedStatistics, 0, 1)),
               static_cast<unsigned long>(PaneValue(openedStatistics, 0, 3)));
    PersonResult(PaneValue(openedStatistics, 0, 1) > 0 && PaneValue(openedStatistics, 0, 3) > 0,
                 opened);
    // The newest sequence at the time of the load. Searches pass it on so that a SETUP already in
    // the file does not pass for a new one.
    const std::int32_t loaded = Locked([] {
        LineNode* head = ListHead(LIST_ALL);
        return head != nullptr ? head->previous[LIST_ALL]->sequence : 0;
    });
    bool setup = false;
    bool capi = false;
    /* Until both came, or the viewer closes. */
    WaitUntil(
        [&] {
            LockLists();
            // Each find is kept, as the two records need not be in the list at the same moment.
            // The walk over the list is made under the lock.
            setup = setup || DisplayHolds(CATEGORY_D, "SETUP", loaded);
            capi = capi || DisplayHolds(CATEGORY_CAPI, nullptr, loaded);
            UnlockLists();
            return (setup && capi) || Shared()->viewerWindow == nullptr;
        },
        2 * PERSON_PATIENCE_MS);
    const bool followed = setup && capi;
    char line[160];
    FormatText(line, "the viewer follows new records: a SETUP and CAPI messages after sequence %d",
               static_cast<int>(loaded));
    PersonResult(followed, line);
}

/* The viewer opened by the monitor after a call: the person maximises the
   window and drags the scroll bar's thumb to the call's CONNECT_REQ (or,
   without one, to its first SETUP), so that the page shows the call's CAPI
   messages, the line's activation and the SETUP's LAPD, Q.931 and element
   lines. */
void ShowCall(HWND dialog) {
    // The page size before maximising; the wait below needs it to see that the reader has laid out
    // the larger page and not merely that the window has grown.
    const int page = Locked([] { return static_cast<int>(Window().page); });
    PostMessageA(dialog, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    WaitUntil([&] { return IsZoomed(dialog) && Locked([] { return Window().page; }) > page; });
    Drawn(dialog);
    CommandRun();
    // Gives the 0-based line to scroll to, or -1 without a SETUP in the list. The last CONNECT_REQ
    // before the first SETUP is preferred.
    const std::int32_t position = Locked([] {
        LineNode* head = ListHead(LIST_DISPLAY);
        if (head == nullptr) {
            return -1;
        }
        const LineNode* request = nullptr;
        const LineNode* node = head;
        do {
            if (node->category == CATEGORY_CAPI && NodeHolds(node, "CONNECT_REQ")) {
                request = node;
            } else if (node->category == CATEGORY_D && NodeHolds(node, "SETUP")) {
                const LineNode* first = node;
                // The lines decoded from one record share its sequence. Going back over them leads
                // from the line with the word SETUP to the first line of its frame.
                while (first != head && first->previous[LIST_DISPLAY]->sequence == node->sequence) {
                    first = first->previous[LIST_DISPLAY];
                }
                return LineDistance(head, request != nullptr ? request : first) - 1;
            }
            node = node->next[LIST_DISPLAY];
        } while (node != head);
        return -1;
    });
    if (position >= 0 && Locked([] { return ListExceedsPage(); })) {
        SendMessageA(dialog, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, position),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDC_VIEWER_SCROLL)));
    }
    CommandRun();
    /* What the page shows. */
    int capi = 0;
    int dChannel = 0;
    bool setup = false;
    LockLists();
    const LineNode* node = Window().top;
    for (int row = 0; node != nullptr && row < Window().visibleCount; ++row) {
        capi += node->category == CATEGORY_CAPI;
        dChannel += node->category == CATEGORY_D;
        setup = setup || (node->category == CATEGORY_D && NodeHolds(node, "SETUP"));
        node = node->next[LIST_DISPLAY];
    }
    UnlockLists();
    Drawn(dialog);
    char line[160];
    FormatText(line, "call: the page from line %d shows %d CAPI lines and %d D-channel lines",
               static_cast<int>(position), capi, dChannel);
    SelfTestResult(line);
    PersonResult(position >= 0 && capi > 0 && setup && dChannel > 1,
                 "the call's CAPI messages and SETUP are shown");
}

// One mode is run, in the order follow, call, save; without any of them the whole drive is. The
// order of the drive matters: the resize needs the starting size, and the clear comes last because
// it empties the lists the other steps use.
DWORD WINAPI PersonThread(LPVOID argument) {
    HWND dialog = static_cast<HWND>(argument);
    if (followMode) {
        Follow();
        return 0;
    }
    if (callMode) {
        ShowCall(dialog);
        return 0;
    }
    if (saveMode) {
        DriveSave(dialog);
        Mouse("click", CentreOf(GetDlgItem(dialog, IDC_VIEWER_CLOSE)));
        return 0;
    }
    DriveDrags();
    DriveResize(dialog);
    DriveChannelDialog(dialog);
    DriveFilterDialog(dialog);
    DrivePrintCancel(dialog);
    DriveSaveRefused(dialog);
    DriveClear(dialog);
    Mouse("click", CentreOf(GetDlgItem(dialog, IDC_VIEWER_CLOSE)));
    return 0;
}

/* ---- Dialog 721 --------------------------------------------------------------------------- */

void CloseViewer(HWND dialog) {
    KillTimer(dialog, STATISTICS_TIMER);
    // Null means that the reader has ended already, so nobody would answer. This also makes a
    // second call harmless, for the events as for the list window.
    if (stopEvent != nullptr) {
        // Removes a clear or refilter request that is still set. Left in place it would satisfy
        // the wait below at once, and the events would be closed under a running reader.
        ResetEvent(resetEvent);
        SetEvent(stopEvent);
        /* Wait for the reader, handling what is sent to this thread meanwhile. */
        for (;;) {
            const DWORD r =
                MsgWaitForMultipleObjects(1, &resetEvent, FALSE, INFINITE, QS_SENDMESSAGE);
            if (r != WAIT_OBJECT_0 + 1) {
                break;
            }
            MSG m;
            // The call is made for its side effect: it lets the window procedures handle messages
            // sent from other threads. Nothing is removed from the queue, so posted messages stay
            // where they are.
            PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        }
        CloseHandle(stopEvent);
        stopEvent = nullptr;
    }
    // Only after the reader has ended, because the reader invalidates this window through the same
    // handle.
    DestroyListWindow();
    EndDialog(dialog, 0);
    Shared()->viewerWindow = nullptr;
}

// The order is fixed by what the steps need: viewerWindow before the labels, the list window
// before the layout is recorded, and titleBase before the title. The layout and the window size
// are taken before anyone can resize the dialog.
void InitViewer(HWND dialog) {
    MonitorContext* c = Shared();
    c->viewerWindow = dialog;
    HWND scroll = GetDlgItem(dialog, IDC_VIEWER_SCROLL);
    int minimum = 0;
    int maximum = 0;
    GetScrollRange(scroll, SB_CTL, &minimum, &maximum);
    Scroll().savedMinimum = minimum;
    Scroll().savedMaximum = maximum;
    EnableWindow(scroll, FALSE);
    RECT r;
    GetWindowRect(dialog, &r);
    // Becomes the smallest size the user can give the window, which keeps the growth Relayout
    // works with from going below 0 in a resize by hand.
    startWindow = {r.right - r.left, r.bottom - r.top};
    RECT desktop;
    GetWindowRect(GetDesktopWindow(), &desktop);
    desktopHeight = desktop.bottom - desktop.top;
    ShowStatistics(dialog, true);
    openedStatistics = shownStatistics;
    PostMessageA(static_cast<HWND>(c->monitorWindow), orva::monitor::WM_MON_VIEWER_OPEN, 0, 0);
    CreateListWindow(dialog);
    RecordLayout(dialog);
    char caption[80];
    GetWindowTextA(dialog, caption, sizeof caption);
    FormatText(titleBase, "%s   V%d.%d.%d", caption, c->version.manufacturer_major,
               c->version.manufacturer_minor, c->version.revision);
    SetTitle(dialog);
    LabelLogButton(dialog);
    shownPaneMap = 0xFFFFFFFF;
    DrawPaneLabels(dialog);
    SetForegroundWindow(dialog);
}

void ScrollBarMoved(HWND dialog, WPARAM wparam) {
    ViewWindow& w = Window();
    // Using the bar takes the cursor out of play, even when the list is too short to scroll; its
    // former flags are saved for its return.
    if (w.cursorFlags != CURSOR_PARKED) {
        w.savedFlags = w.cursorFlags;
        w.cursorFlags = CURSOR_PARKED;
    }
    if (!ListExceedsPage()) {
        return;
    }
    std::uint32_t command = VIEW_NONE;
    switch (LOWORD(wparam)) {
    case SB_LINEUP:
        command = VIEW_LINE_UP;
        break;
    case SB_LINEDOWN:
        command = VIEW_LINE_DOWN;
        break;
    case SB_PAGEUP:
        command = VIEW_PAGE_UP;
        break;
    case SB_PAGEDOWN:
        command = VIEW_PAGE_DOWN;
        break;
    case SB_TOP:
        command = VIEW_TO_START;
        break;
    case SB_BOTTOM:
        command = VIEW_TO_END;
        break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION:
        // The thumb's place is stored in the scroll state for the reader, and the bar is set to it
        // at once, since it would otherwise jump back when the thumb is released. The position is
        // a signed 16-bit value of the message.
        Scroll().previousPosition = Scroll().position;
        Scroll().position = static_cast<short>(HIWORD(wparam));
        SetScrollPos(GetDlgItem(dialog, IDC_VIEWER_SCROLL), SB_CTL, Scroll().position, TRUE);
        command = VIEW_THUMB;
        break;
    default:
        // Other codes, such as the end of a scroll, need no command.
        return;
    }
    StoreCommand(command);
}

// Handles the dialog's messages and passes list work on to the reader by events. The monitor is
// told of changes with posted messages, so the dialog does not wait for it.
INT_PTR CALLBACK ViewerDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    MonitorContext* c = Shared();
    switch (message) {
    case WM_INITDIALOG:
        InitViewer(dialog);
        if (SetTimer(dialog, STATISTICS_TIMER, 1000, nullptr) == 0) {
            DestroyListWindow();
            EndDialog(dialog, 0);
            return TRUE;
        }
        ShowWindow(dialog, SW_SHOW);
        if (selfTest) {
            // Before the reader thread exists, so that its first load already finds the script's
            // records.
            SelfTestRecords();
        }
        QueryPerformanceCounter(&readerStarted);
        readerThread = CreateThread(nullptr, 0, LogReaderThread, nullptr, 0, nullptr);
        if (readerThread == nullptr) {
            DestroyListWindow();
            EndDialog(dialog, 0);
        }
        return TRUE;
    case WM_COMMAND:
        if (HIWORD(wparam) == BN_SETFOCUS || HIWORD(wparam) == EN_SETFOCUS) {
            EndScrollBarFocus();
            return TRUE;
        }
        if (HIWORD(wparam) != BN_CLICKED) {
            return FALSE;
        }
        switch (LOWORD(wparam)) {
        case IDC_VIEWER_LOG:
            // First the state, then the label and the message that both report it; the message
            // carries the new state to the monitor.
            ToggleLogEnabled();
            LabelLogButton(dialog);
            PostMessageA(static_cast<HWND>(c->monitorWindow), orva::monitor::WM_MON_LOG_ENABLE,
                         LogEnabled(), 0);
            return TRUE;
        case IDC_VIEWER_SAVE:
            SaveLog(dialog);
            return TRUE;
        case IDC_VIEWER_CLEAR: {
            bool clear = true;
            // A run without records has nothing worth asking about, and Clear then acts at once.
            if (StatusRunCount() != 0) {
                char caption[64];
                char question[256];
                LoadText(IDS_CLEAR_CAPTION, caption, sizeof caption);
                LoadText(IDS_CLEAR_QUESTION, question, sizeof question);
                clear = MessageBoxA(dialog, question, caption, MB_YESNO | MB_ICONQUESTION) == IDYES;
            }
            if (clear) {
                // The flag comes before the event; in the other order the reader could wake in
                // between and refilter instead of clearing.
                InterlockedExchange(&clearFlag, 1);
                SetEvent(resetEvent);
            }
            return TRUE;
        }
        case IDC_VIEWER_PRINT:
            if (HANDLE thread = StartPrint(dialog)) {
                // The handle is not needed, and closing it lets the print run on by itself.
                CloseHandle(thread);
            }
            return TRUE;
        case IDC_VIEWER_FILTER:
            if (RcDialogBox(IDD_FILTER, dialog, FilterDialogProc) == 1) {
                PostMessageA(static_cast<HWND>(c->monitorWindow),
                             orva::monitor::WM_MON_SAVE_OPTIONS, 0, 0);
                // The two kinds of change go separate ways: a changed capture filter concerns the
                // monitor, which writes the records, while changed rows 1 to 3 concern the lists
                // and make the reader filter its nodes again.
                if (CaptureFilterChanged()) {
                    PostMessageA(static_cast<HWND>(c->monitorWindow),
                                 orva::monitor::WM_MON_LOG_OPTION, 0, 0);
                }
                if (FilterRowChanged(1) || FilterRowChanged(3) || FilterRowChanged(2)) {
                    InterlockedExchange(&clearFlag, 0);
                    SetEvent(resetEvent);
                }
            }
            return TRUE;
        case IDC_VIEWER_CLOSE:
        case IDCANCEL:
            CloseViewer(dialog);
            return TRUE;
        case IDC_VIEWER_PANE_FIRST:
        case IDC_VIEWER_PANE_FIRST + PANE_FIELDS:
        case IDC_VIEWER_PANE_FIRST + 2 * PANE_FIELDS:
            // The labels' ids are nine apart, so the third one gives 18 / 9 = pane 2.
            clickedPane = (LOWORD(wparam) - IDC_VIEWER_PANE_FIRST) / PANE_FIELDS;
            clickedLabel = reinterpret_cast<HWND>(lparam);
            RcDialogBox(IDD_CHANNEL, dialog, ChannelDialogProc);
            return TRUE;
        default:
            return FALSE;
        }
    case WM_TIMER:
        if (wparam == STATISTICS_TIMER) {
            ShowStatistics(dialog, false);
        }
        return TRUE;
    case orva::monitor::WM_VIEWER_REFRESH:
        DrawPaneLabels(dialog);
        return TRUE;
    case WM_VIEWER_TITLE:
        SetTitle(dialog);
        return TRUE;
    case WM_VIEWER_LOADED:
        if (selfTest) {
            /* The dialog and its lines on screen before the test looks at them. */
            RedrawWindow(dialog, nullptr, nullptr,
                         RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
            if (fillRing) {
                SelfTestRingFigures();
            }
            if (driveMode || followMode || callMode || saveMode) {
                // The person waits for the effects of its clicks, which this thread has to
                // produce, so it gets a thread of its own. The plain checks run right here.
                personThread = CreateThread(nullptr, 0, PersonThread, dialog, 0, nullptr);
            } else {
                RunSelfTest(dialog);
            }
        }
        return TRUE;
    case WM_VSCROLL:
        ScrollBarMoved(dialog, wparam);
        return TRUE;
    case WM_SIZE:
        Relayout(dialog, LOWORD(lparam), HIWORD(lparam));
        return TRUE;
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        // This message comes before the dialog is initialised as well, when no size has been
        // measured yet; the system's limits are then left alone.
        if (startWindow.cx != 0) {
            info->ptMinTrackSize = {startWindow.cx, startWindow.cy};
            info->ptMaxPosition = {0, 0};
            info->ptMaxSize.y = desktopHeight;
            info->ptMaxTrackSize.y = desktopHeight;
        }
        return TRUE;
    }
    case WM_CLOSE:
    case orva::monitor::WM_VIEWER_CLOSE:
        CloseViewer(dialog);
        return TRUE;
    case WM_DESTROY:
        KillTimer(dialog, STATISTICS_TIMER);
        return FALSE;
    default:
        return FALSE;
    }
}

/* ---- The viewer thread ------------------------------------------------------------------ */

DWORD WINAPI ViewerThread(LPVOID argument) {
    // Runs the dialog and then clears up after it, however it ended. After Close the dialog has
    // stopped the reader itself; after a quit message from QuitView it has not, and the same steps
    // are done here. Each of them first checks whether it is still needed.
    MonitorContext* c = static_cast<MonitorContext*>(argument);
    viewerContext = c;
    SetViewerContext(c);
    layoutCount = 0;
    rememberedLine = c->currentLine;
    shownPaneMap = 0xFFFFFFFF;
    selfTest = GetEnvironmentVariableA("ORVA_TOOL_SCRIPT", scriptPath, sizeof scriptPath) > 0;
    fillRing = driveMode = followMode = callMode = saveMode = false;
    selfTestStamp = 0;
    /* The dialog's message loop also ends on a quit message posted to it. */
    RcDialogBox(IDD_VIEWER, nullptr, ViewerDialogProc);
    DestroyListWindow();
    c->viewerWindow = nullptr;
    PostMessageA(static_cast<HWND>(c->monitorWindow), orva::monitor::WM_MON_VIEWER_CLOSING, 0, 0);
    if (stopEvent != nullptr) {
        ResetEvent(resetEvent);
        SetEvent(stopEvent);
        WaitForSingleObject(resetEvent, INFINITE);
        CloseHandle(stopEvent);
        stopEvent = nullptr;
    }
    if (readerThread != nullptr) {
        // The reader signals resetEvent shortly before it returns. Only the end of the thread
        // guarantees that it no longer uses the events closed below.
        WaitForSingleObject(readerThread, INFINITE);
        CloseHandle(readerThread);
        readerThread = nullptr;
    }
    if (personThread != nullptr) {
        // Bounded, as the person may be waiting for an answer from the test that does not come any
        // more.
        WaitForSingleObject(personThread, PERSON_PATIENCE_MS);
        CloseHandle(personThread);
        personThread = nullptr;
    }
    // newRecordsEvent is not closed here, since ViewLog has handed it to its caller.
    CloseHandle(commandEvent);
    CloseHandle(resetEvent);
    commandEvent = resetEvent = nullptr;
    PostMessageA(static_cast<HWND>(c->monitorWindow), orva::monitor::WM_VIEWER_CLOSE, 0, 0);
    SetViewerContext(nullptr);
    // Has to come last: from this moment ViewLog may start a new viewer with the same module-level
    // variables, and QuitView returns to its caller.
    viewerContext = nullptr;
    return 0;
}

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        module = instance;
        // The last byte is kept for the NUL, and PaintList draws the 199 spaces before it.
        std::memset(blanks, ' ', sizeof blanks - 1);
        blanks[sizeof blanks - 1] = 0;
    }
    return TRUE;
}

// Returns the event to set after new records, or null when a viewer is running, the context is
// null or something cannot be created. The model is reset and its callbacks are set before the
// thread starts, so the first command already finds them.
__declspec(dllexport) HANDLE WINAPI ViewLog(MonitorContext* context, HANDLE* thread) {
    if (context == nullptr || viewerContext != nullptr) {
        return nullptr;
    }
    InitDecoderColours();
    ResetView();
    scrollChanged = 0;
    SetScrollBarUpdate(ScrollChanged);
    SetCommandSignal(SignalCommand);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Created as auto-reset and unset, so one signal wakes one wait.
    HANDLE* events[] = {&newRecordsEvent, &resetEvent, &commandEvent, &stopEvent};
    for (HANDLE* e : events) {
        *e = CreateEventA(&inherit, FALSE, FALSE, nullptr);
    }
    HANDLE started = nullptr;
    if (newRecordsEvent != nullptr && resetEvent != nullptr && commandEvent != nullptr &&
        stopEvent != nullptr) {
        started = CreateThread(nullptr, 0, ViewerThread, context, 0, nullptr);
    }
    if (started == nullptr) {
        // Undoes whatever was created, in full, so that a later call starts from null handles.
        // `thread` is written only on success.
        for (HANDLE* e : events) {
            if (*e != nullptr) {
                CloseHandle(*e);
                *e = nullptr;
            }
        }
        return nullptr;
    }
    if (thread != nullptr) {
        *thread = started;
    }
    return newRecordsEvent;
}

// Must be called from another thread than the viewer's, since it waits for that thread to finish.
// The quit message ends the dialog's loop without its Close handling, which ViewerThread makes up
// for. The viewer only posts to the monitor, so a monitor thread waiting here does not block it.
__declspec(dllexport) void WINAPI QuitView() {
    MonitorContext* c = viewerContext;
    if (c == nullptr) {
        return;
    }
    if (c->viewerWindow != nullptr) {
        PostMessageA(static_cast<HWND>(c->viewerWindow), WM_QUIT, 0, 0);
    }
    // Polled twice a second, so the return may come up to half a second after the viewer's end.
    // When it comes, the lists are freed and the reader has ended.
    while (viewerContext != nullptr) {
        Sleep(500);
    }
}
}
