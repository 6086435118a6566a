/* The panes' lines and channels, their states, and the filter dialog's
   working copy of the option rows. */
#include <cstring>

#include "viewer.h"
#include "wsformat.h"

namespace orva::logview {

namespace {

constexpr unsigned TEXT_ACTIVE = 17;
constexpr unsigned TEXT_D_IDLE = 18;
constexpr unsigned TEXT_NO_STATE = 19;
constexpr unsigned TEXT_B_ACTIVE = 38;
constexpr unsigned TEXT_B_IDLE = 126;
constexpr unsigned TEXT_B_OTHER = 127;
constexpr int FIRST_FILTER_BOX = 1047;

std::uint8_t filterCopy[4][SLOT_COUNT];

MonitorContext& Shared() {
    return *ViewerContext();
}

} // namespace

std::uint8_t PaneLine(int pane) {
    return static_cast<std::uint8_t>(Shared().paneMap >> (8 * pane) & 0x0F);
}

std::uint8_t PaneChannel(int pane) {
    return static_cast<std::uint8_t>(Shared().paneMap >> (8 * pane + 4) & 0x0F);
}

void SetPaneSelection(int pane, std::uint8_t line, std::uint8_t channel) {
    const std::uint32_t shift = static_cast<std::uint32_t>(8 * pane);
    std::uint32_t& map = Shared().paneMap;
    map = (map & ~(0xFFu << shift)) |
          static_cast<std::uint32_t>((channel << 4 | (line & 0x0F)) & 0xFF) << shift;
}

std::uint8_t PaneIconState() {
    MonitorContext& c = Shared();
    std::uint8_t state = 0;
    for (int pane = 0; pane < 3; ++pane) {
        const std::uint8_t line = PaneLine(pane);
        const std::uint8_t channel = PaneChannel(pane) > 2 ? 2 : PaneChannel(pane);
        /* Line n's state byte is at n + 1; 15 is no line. */
        const std::uint8_t states = line < monitor::kMaxLines ? c.lineStates[line + 1] : 0;
        std::uint8_t s = static_cast<std::uint8_t>(states >> (2 * channel) & 3);
        // Only family 4 keeps states 1, 2 and 3 apart. For another family the next step folds each
        // nonzero state into 1.
        const std::uint32_t family = line < monitor::kMaxLines ? c.lineFlags[line] >> 4 & 0x0F : 0;
        if (family != 4) {
            s = s != 0 ? 1 : 0;
        }
        // Pane 0 lands in bits 5-4 and pane 2 in bits 1-0, so states 1, 2, 0 pack to 0x18.
        // PaneStateText unpacks with the same shift.
        state = static_cast<std::uint8_t>(state | s << (4 - 2 * pane));
    }
    return state;
}

void RebuildPaneTables() {
    MonitorContext& c = Shared();
    c.pollCount = 0;
    for (std::uint8_t& line : c.pollLines) {
        line = monitor::kNoPollLine;
    }
    for (int pane = 0; pane < 3; ++pane) {
        const std::uint8_t line = PaneLine(pane);
        c.paneLines[pane] = line;
        c.paneChannels[pane] = PaneChannel(pane);
        bool known = false;
        for (int i = 0; i < c.pollCount; ++i) {
            known = known || c.pollLines[i] == line;
        }
        if (!known) {
            c.pollLines[c.pollCount++] = line;
        }
    }
    c.iconState = PaneIconState();
}

unsigned PaneStateText(int pane) {
    MonitorContext& c = Shared();
    if (c.namedLineCount == 0) {
        return 0;
    }
    const unsigned s = c.iconState >> (4 - 2 * pane) & 3;
    const bool d = PaneChannel(pane) == 0;
    const std::uint8_t line = PaneLine(pane);
    // Lines with this flag have only two texts per kind of channel, so states 2 and 3 read as
    // active here, unlike in the switch below.
    if (line < monitor::kMaxLines && (c.lineFlags[line] & 2) != 0) {
        return d ? (s != 0 ? TEXT_ACTIVE : TEXT_D_IDLE) : (s != 0 ? TEXT_B_ACTIVE : TEXT_B_IDLE);
    }
    switch (s) {
    case 0:
        return d ? TEXT_D_IDLE : TEXT_B_IDLE;
    case 1:
        return d ? TEXT_ACTIVE : TEXT_B_ACTIVE;
    case 2:
        return TEXT_NO_STATE;
    default:
        return TEXT_B_OTHER;
    }
}

void PaneLabel(int pane, char* out, std::size_t size) {
    static const char* const CHANNELS[] = {"D", "B1", "B2"};
    const std::uint8_t line = PaneLine(pane);
    const std::uint8_t channel = PaneChannel(pane) > 2 ? 2 : PaneChannel(pane);
    char name[17] = {};
    if (line < monitor::kMaxLines) {
        std::memcpy(name, Shared().lineNames[line], 16);
    }
    char text[FORMAT_OUTPUT_MAX];
    FormatText(text, "%s-%s", name, CHANNELS[channel]);
    // strncpy adds no terminator when the text fills the buffer, hence the explicit zero after it.
    // The size must be at least 1, or size - 1 wraps.
    std::strncpy(out, text, size - 1);
    out[size - 1] = 0;
}

// Must run before the boxes are shown or toggled. Toggles change only filterCopy, so leaving
// without ConfirmFilterCopy keeps rows 0-3 as they were, and the next opening overwrites the
// edits.
void OpenFilterCopy() {
    MonitorContext& c = Shared();
    for (int row = 0; row < 4; ++row) {
        std::memcpy(c.logOptions[row + 4], c.logOptions[row], SLOT_COUNT);
        std::memcpy(filterCopy[row], c.logOptions[row], SLOT_COUNT);
    }
}

std::uint8_t* FilterCopyRow(int row) {
    return filterCopy[row];
}

namespace {
// Ids run through the four rows first, then move to the next bit: 1053 is n = 6, so row 2 and bit
// 0x02. On false, row and bit are left untouched.
bool BoxOf(int id, int& row, std::uint8_t& bit) {
    const int n = id - FIRST_FILTER_BOX;
    if (n < 0 || n >= 16) {
        return false;
    }
    row = n % 4;
    bit = static_cast<std::uint8_t>(1u << (n / 4));
    return true;
}
} // namespace

bool ToggleFilterBox(int id, std::uint8_t slot) {
    int row = 0;
    std::uint8_t bit = 0;
    if (!BoxOf(id, row, bit)) {
        return false;
    }
    filterCopy[row][TableSlot(slot)] ^= bit;
    return true;
}

bool FilterBoxChecked(int id, std::uint8_t slot) {
    int row = 0;
    std::uint8_t bit = 0;
    return BoxOf(id, row, bit) && (filterCopy[row][TableSlot(slot)] & bit) != 0;
}

void ConfirmFilterCopy() {
    for (int row = 0; row < 4; ++row) {
        std::memcpy(Shared().logOptions[row], filterCopy[row], SLOT_COUNT);
    }
}

/* ---- Save and print -------------------------------------------------------------- */

bool WriteSaveLines(WriteText write, void* sink) {
    LockLists();
    bool ok = true;
    if (LineNode* head = ListHead(LIST_SAVE)) {
        const LineNode* node = head;
        // The list is a ring, so the walk ends on coming back to the head, not at a null. The lock
        // is held throughout, including during the write callbacks.
        do {
            const std::uint8_t* segment = NodeSegments(node);
            for (int i = 0; i < node->segmentCount && ok; ++i) {
                const char* text = SegmentText(segment);
                ok = write(sink, text, std::strlen(text));
                segment = NextSegment(segment);
            }
            ok = ok && write(sink, "\r\n", 2);
            node = node->next[LIST_SAVE];
        } while (ok && node != head);
    }
    UnlockLists();
    return ok;
}

// A height of 50 with leading 10 gives h = 60, gap 5 and pitch 70; a resolution of 3300 then holds
// 47 lines, less 3, so 44 per page.
PrintPitch PrintPitchOf(int textHeight, int externalLeading, int verticalResolution) {
    const int h = textHeight + externalLeading;
    PrintPitch p{};
    p.gap = h / 12;
    p.pitch = h + 2 * p.gap;
    p.linesPerPage = p.pitch > 0 ? verticalResolution / p.pitch - 3 : 1;
    if (p.linesPerPage < 1) {
        p.linesPerPage = 1;
    }
    return p;
}

PrintedSegment PrintedSegmentOf(COLORREF colour) {
    // White becomes black and is not marked bright. Without this early return its 0xFF components
    // would pass the test below.
    if (colour == 0xFFFFFF) {
        return {0x000000, false};
    }
    const bool bright =
        (colour & 0xFF) == 0xFF || (colour >> 8 & 0xFF) == 0xFF || (colour >> 16 & 0xFF) == 0xFF;
    return {colour, bright};
}

} // namespace orva::logview
