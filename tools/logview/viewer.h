/* The log viewer's model, portable like the decoders: the nodes of decoded
   lines on their four lists, the ring reader that makes them from the
   status file and drops those of overwritten records, the accessors into
   the monitor's shared block, and the window of visible lines with the
   view commands that move it.

   Threads. The lists and the window state belong to the reader thread,
   which alone changes them; the list window's painting and the print and
   save walks read them on other threads. One lock guards them: the reader
   holds it while it changes a list or the window, a walk while it reads
   one (LockLists/UnlockLists). It is never held while a message goes to
   another thread. The ring and its header are read and written only under
   the status file's mutex, which the caller of LoadAllRecords,
   ReadNewRecords and ClearLog holds.

   Outside input. The status file is another program's: every offset,
   record header and body is checked against the ring before it is read.
   A walk stops at the tail or after one pass over the ring, sequences
   must rise by one, and a ring that breaks these rules is cut at its last
   good record, or cleared when its first record is bad. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "logview.h"

namespace orva::logview {

using monitor::StatusFileHeader;

/* ---- Nodes and lists ------------------------------------------------------ */

enum ListIndex { LIST_ALL = 0, LIST_DISPLAY = 1, LIST_PRINT = 2, LIST_SAVE = 3, LIST_COUNT = 4 };

struct LineNode {
    LineNode* next[LIST_COUNT];
    LineNode* previous[LIST_COUNT];
    const StatusRecord* record;
    std::int32_t sequence;
    std::uint32_t displayIndex;
    std::uint8_t category;
    std::uint8_t slot;
    std::uint8_t segmentCount;
    /* the line's segments follow, as the decoder wrote them */
};

inline const std::uint8_t* NodeSegments(const LineNode* node) {
    return reinterpret_cast<const std::uint8_t*>(node + 1);
}

/* The oldest node of a list, null when it is empty; its previous node is
   the newest. */
LineNode* ListHead(ListIndex list);
/* The display index the next node entering the display list gets. */
std::uint32_t DisplayCounter();
std::size_t ListLength(ListIndex list);

void LockLists();
void UnlockLists();

void AppendNode(LineNode* node, bool display, bool save, bool print);
void RemoveNode(LineNode* node, bool free);
void FreeAllNodes();

/* The node heap (the platform's seam): a heap of the reader thread's own
   in the DLL, the C library natively. Zero-filled blocks; null when none
   is left. */
void* AllocateNodeMemory(std::size_t size);
void FreeNodeMemory(void* block);
/* A test's limit on the node allocations that succeed (-1: none). */
void LimitNodeAllocations(long count);

/* ---- The shared block ------------------------------------------------------ */

/* The viewer's monitor block; also what the decoders read (SetDecoderMonitor). */
void SetViewerContext(MonitorContext* context);
MonitorContext* ViewerContext();

std::uint8_t SlotOfController(std::uint32_t controller);
std::uint8_t* OptionRow(int row);
bool CaptureFilterChanged();
bool FilterRowChanged(int row);
std::uint8_t LogEnabled();
void ToggleLogEnabled();
std::uint16_t StatusRunCount();
void ClearStatusHeader();

/* ---- The ring reader --------------------------------------------------------- */

/* The ring of the mapping: RING_SIZE bytes and the 4 spare bytes behind them
   that only a wrap marker takes. */
inline constexpr std::uint32_t RING_SIZE = static_cast<std::uint32_t>(STATUS_RING_SIZE);

void LoadAllRecords();
void ReadNewRecords();
void RefilterNodes();
/* The Clear button's work once the dialog has asked: the file, the lists and
   the window empty, then the (empty) ring loaded anew. */
void ClearLog();

/* ---- The window of visible lines ------------------------------------------------ */

inline constexpr int MAX_PAGE = 51; /* the list window shows at most 51 lines */

enum ViewCommand : std::uint32_t {
    VIEW_NONE = 0,
    VIEW_CURSOR_TOP_ROW = 1,
    VIEW_TO_START = 2,
    VIEW_TO_END = 3,
    VIEW_CURSOR_LAST_ROW = 4,
    VIEW_PAGE_UP = 5,
    VIEW_PAGE_DOWN = 6,
    VIEW_LINE_UP = 7,
    VIEW_LINE_DOWN = 8,
    VIEW_RESIZED = 9,
    VIEW_CURSOR_AT_MOUSE = 10,
    VIEW_THUMB = 11,
    VIEW_FOCUS_GAINED = 12,
    VIEW_FOCUS_LOST = 13,
};

enum CursorFlags : std::uint16_t {
    CURSOR_HIDDEN = 0,
    CURSOR_SHOWN = 1,
    CURSOR_BY_MOUSE = 2,
    CURSOR_PARKED = 4,
};

struct ViewWindow {
    LineNode* top;
    LineNode* bottom;
    std::uint16_t visibleCount;
    std::uint16_t page;
    LineNode* cursor;
    std::uint16_t cursorRow;
    std::uint16_t cursorFlags;
    std::uint16_t savedFlags;
    std::uint32_t pendingCommand;
    /* the list window's line rectangles (their tops and bottoms) and the
       last mouse point */
    std::int32_t lineTop[MAX_PAGE];
    std::int32_t lineBottom[MAX_PAGE];
    std::int32_t mouseX;
    std::int32_t mouseY;
};

struct ScrollState {
    bool enabled;
    std::int32_t position;
    std::int32_t previousPosition;
    std::int32_t savedMinimum; /* the range the scroll bar had when the dialog opened */
    std::int32_t savedMaximum;
    std::int32_t maximum; /* the range set while enabled: 0 .. maximum */
};

/* What the scroll bar does when its state changed (the list window's seam:
   the Win32 scroll bar in the DLL, nothing natively). */
using ScrollBarUpdate = void (*)(const ScrollState& state);
/* What sets the reader's command event. */
using CommandSignal = void (*)();

ViewWindow& Window();
ScrollState& Scroll();
void SetScrollBarUpdate(ScrollBarUpdate update);
void SetCommandSignal(CommandSignal signal);
/* ViewLog's start: the window and the scroll state zeroed. */
void ResetView();

/* The page of a list window whose client area is `clientHeight` pixels high
   with lines of `lineHeight` pixels (text height and external leading), and
   its line rectangles; the page is clamped to MAX_PAGE. */
void LayOutLines(std::int32_t clientHeight, std::int32_t lineHeight);

/* Stores a command for the reader and sets its command event. */
void StoreCommand(std::uint32_t command);
/* Whether a stored command still waits for the reader. */
bool ViewCommandPending();
void ApplyViewCommand();
void UpdateScrollBar();
bool ListExceedsPage();
void EndScrollBarFocus();

/* The line distance from a to b, both on the display list (b's display index
   minus a's plus 1). */
std::int32_t LineDistance(const LineNode* a, const LineNode* b);

} // namespace orva::logview

namespace orva::logview {

/* ---- Panes and filters (the dialogs' logic that needs no window) ------------ */

std::uint8_t PaneLine(int pane);
std::uint8_t PaneChannel(int pane);
void SetPaneSelection(int pane, std::uint8_t line, std::uint8_t channel);
std::uint8_t PaneIconState();
/* The pane map's derived tables anew: the lines and channels of the panes,
   the distinct lines to poll and the icon state. */
void RebuildPaneTables();
/* The text id of pane p's state field, 0 for "N/A" (no line named). */
unsigned PaneStateText(int pane);
/* "%s-%s" of a line's name and "D", "B1" or "B2". */
void PaneLabel(int pane, char* out, std::size_t size);

/* The filter dialog's working copy: rows 0 to 3 of every slot, copied to
   rows 4 to 7 of the block as the dialog opens. */
void OpenFilterCopy();
std::uint8_t* FilterCopyRow(int row);
/* Check box id 1047 + row + 4 * bit: toggles that bit of the working row at
   `slot`; false for an id that is not a filter box. */
bool ToggleFilterBox(int id, std::uint8_t slot);
bool FilterBoxChecked(int id, std::uint8_t slot);
/* OK: the working copy into rows 0 to 3. */
void ConfirmFilterCopy();

/* ---- Save and print -------------------------------------------------------------- */

/* Writes the text of every save-list line and "\r\n" through `write`; false
   as soon as a write fails. */
using WriteText = bool (*)(void* sink, const char* text, std::size_t length);
bool WriteSaveLines(WriteText write, void* sink);

/* The printed page: line pitch and lines per page of a printer whose font
   has `textHeight` and `externalLeading` and whose page is `verticalResolution`
   pixels high. */
struct PrintPitch {
    int gap;
    int pitch;
    int linesPerPage;
};
PrintPitch PrintPitchOf(int textHeight, int externalLeading, int verticalResolution);
/* How a segment of `colour` prints: the colour it prints in and whether in
   the italic, underlined font. */
struct PrintedSegment {
    COLORREF colour;
    bool emphasised;
};
PrintedSegment PrintedSegmentOf(COLORREF colour);

} // namespace orva::logview
