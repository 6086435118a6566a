/* The ring reader and its lists: one node per decoded line, on the all list
   and on each filter's list that the line passed, in ring order. */
#include <cstdint>
#include <cstring>
#include <mutex>

#include "lines.h"
#include "viewer.h"

namespace orva::logview {

namespace {

LineNode* heads[LIST_COUNT];
std::uint32_t displayCounter = 0;
MonitorContext* context = nullptr;
std::mutex listLock;
long allocationsLeft = -1;

void* AllocateNode(std::size_t size) {
    if (allocationsLeft == 0) {
        return nullptr;
    }
    if (allocationsLeft > 0) {
        --allocationsLeft;
    }
    return AllocateNodeMemory(size);
}

constexpr std::int32_t WRAP_MARKER = monitor::kStatusWrapMarker;

} // namespace

/* ---- Lists ---------------------------------------------------------------- */

LineNode* ListHead(ListIndex list) {
    return heads[list];
}

std::uint32_t DisplayCounter() {
    return displayCounter;
}

std::size_t ListLength(ListIndex list) {
    std::size_t n = 0;
    if (LineNode* head = heads[list]) {
        const LineNode* node = head;
        do {
            ++n;
            node = node->next[list];
        } while (node != head);
    }
    return n;
}

void LimitNodeAllocations(long count) {
    allocationsLeft = count;
}

void LockLists() {
    listLock.lock();
}

void UnlockLists() {
    listLock.unlock();
}

namespace {

void Link(LineNode* node, ListIndex list) {
    LineNode*& head = heads[list];
    if (head == nullptr) {
        node->next[list] = node;
        node->previous[list] = node;
        head = node;
        return;
    }
    LineNode* newest = head->previous[list];
    node->next[list] = head;
    node->previous[list] = newest;
    newest->next[list] = node;
    head->previous[list] = node;
}

void Unlink(LineNode* node, ListIndex list) {
    if (node->next[list] == nullptr) {
        return;
    }
    LineNode*& head = heads[list];
    if (node->next[list] == node) {
        head = nullptr;
    } else {
        node->previous[list]->next[list] = node->next[list];
        node->next[list]->previous[list] = node->previous[list];
        if (head == node) {
            head = node->next[list];
        }
    }
    node->next[list] = nullptr;
    node->previous[list] = nullptr;
}

/* The filter rule for row t (1 display, 2 print, 3 save). */
bool Passes(int row, std::uint8_t slot, std::uint8_t category) {
    return RecordPassesRow(OptionRow(row), slot, category);
}

void AppendFiltered(LineNode* node) {
    const bool display = Passes(1, node->slot, node->category);
    AppendNode(node, display, Passes(3, node->slot, node->category),
               Passes(2, node->slot, node->category));
}

} // namespace

void AppendNode(LineNode* node, bool display, bool save, bool print) {
    Link(node, LIST_ALL);
    if (display) {
        node->displayIndex = displayCounter++;
        Link(node, LIST_DISPLAY);
    }
    if (print) {
        Link(node, LIST_PRINT);
    }
    if (save) {
        Link(node, LIST_SAVE);
    }
}

void RemoveNode(LineNode* node, bool free) {
    for (int list = 0; list < LIST_COUNT; ++list) {
        Unlink(node, static_cast<ListIndex>(list));
    }
    if (free) {
        FreeNodeMemory(node);
    }
}

void FreeAllNodes() {
    while (LineNode* node = heads[LIST_ALL]) {
        RemoveNode(node, true);
    }
}

/* ---- The shared block ------------------------------------------------------ */

void SetViewerContext(MonitorContext* c) {
    context = c;
    SetDecoderMonitor(c);
}

MonitorContext* ViewerContext() {
    return context;
}

std::uint8_t SlotOfController(std::uint32_t controller) {
    for (std::uint8_t slot = 0; slot < SLOT_COUNT; ++slot) {
        if (context->slotLines[slot] == controller) {
            return slot;
        }
    }
    return LAST_SLOT;
}

std::uint8_t* OptionRow(int row) {
    return context->logOptions[row];
}

namespace {
bool RowChanged(int row) {
    const std::uint32_t lines =
        context->lineCount < monitor::kMaxLines ? context->lineCount : monitor::kMaxLines;
    for (std::uint32_t line = 0; line < lines; ++line) {
        if (context->lineNamed[line] == 0) {
            continue;
        }
        const std::uint8_t slot = SlotOfController(line + 1);
        if (context->logOptions[row][slot] != context->logOptions[row + 4][slot]) {
            return true;
        }
    }
    return false;
}
} // namespace

bool CaptureFilterChanged() {
    return RowChanged(0);
}

bool FilterRowChanged(int row) {
    return row >= 1 && row <= 3 && RowChanged(row);
}

std::uint8_t LogEnabled() {
    return context->logEnable;
}

void ToggleLogEnabled() {
    context->logEnable = context->logEnable == 0 ? 1 : 0;
}

std::uint16_t StatusRunCount() {
    return static_cast<std::uint16_t>(context->statusHeader->runCount);
}

void ClearStatusHeader() {
    StatusFileHeader* h = context->statusHeader;
    h->categories = 0;
    h->runCount = 0;
    h->count = 0;
    h->tail = 0;
    h->head = 0;
    h->viewerOffset = 0;
    h->nextSequence = 1;
}

/* ---- The ring ----------------------------------------------------------------- */

namespace {

/* What lies at a ring offset. */
enum class At { record, wrap, bad };

/* Records lie back to back in the ring, at any byte offset: their headers
   are read by copying, never through a misaligned pointer. */
struct Place {
    At what;
    const StatusRecord* record; /* in the ring, for At::record */
    StatusRecord head;          /* its header, copied */
};

StatusRecord HeadAt(const StatusRecord* record) {
    StatusRecord head;
    std::memcpy(&head, record, sizeof head);
    return head;
}

/* Checks offset, header and body against the ring before anything of the
   record is read: a record lies wholly inside the RING_SIZE bytes; a wrap
   marker may also take the 4 spare bytes behind them. */
Place Look(std::uint32_t offset) {
    const std::uint8_t* ring = context->statusRing;
    if (offset > RING_SIZE) {
        return {At::bad, nullptr, {}};
    }
    std::int32_t sequence;
    std::memcpy(&sequence, ring + offset, sizeof sequence);
    if (sequence == WRAP_MARKER) {
        return {At::wrap, nullptr, {}};
    }
    if (offset + STATUS_RECORD_HEAD_SIZE > RING_SIZE) {
        return {At::bad, nullptr, {}};
    }
    const auto* record = reinterpret_cast<const StatusRecord*>(ring + offset);
    const StatusRecord head = HeadAt(record);
    if (offset + STATUS_RECORD_HEAD_SIZE + head.length > RING_SIZE) {
        return {At::bad, nullptr, {}};
    }
    return {At::record, record, head};
}

std::uint32_t End(std::uint32_t offset, const Place& p) {
    return offset + static_cast<std::uint32_t>(STATUS_RECORD_HEAD_SIZE) + p.head.length;
}

/* The record at `offset`, passing a wrap marker to the ring's start. */
Place LookPastWrap(std::uint32_t& offset) {
    Place p = Look(offset);
    if (p.what == At::wrap) {
        offset = 0;
        p = Look(0);
        if (p.what == At::wrap) {
            p.what = At::bad; /* a marker at the start leads nowhere */
        }
    }
    return p;
}

/* The record being decoded, copied to an aligned place. */
alignas(StatusRecord) std::uint8_t recordCopy[STATUS_RECORD_HEAD_SIZE + 0x10000];

/* The nodes of one record, appended under the lock (taken once for the
   record's lines: a SETUP makes dozens). */
void MakeNodes(const Place& p) {
    const StatusRecord* record = p.record;
    std::memcpy(recordCopy, record, STATUS_RECORD_HEAD_SIZE + p.head.length);
    std::uint8_t buffer[LINE_BUFFER_SIZE];
    std::uint16_t count = 0;
    DecodeStatusRecord(reinterpret_cast<const StatusRecord*>(recordCopy), buffer, &count);
    DisplayLine* line = reinterpret_cast<DisplayLine*>(buffer);
    /* Every line of a record passes the filters as the record does. */
    const bool display = Passes(1, p.head.slot, p.head.category);
    const bool save = Passes(3, p.head.slot, p.head.category);
    const bool print = Passes(2, p.head.slot, p.head.category);
    std::lock_guard<std::mutex> guard(listLock);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint32_t bytes = DisplayLineSize(line);
        auto* node = static_cast<LineNode*>(AllocateNode(sizeof(LineNode) + bytes));
        if (node != nullptr) {
            node->record = record;
            node->sequence = p.head.sequence;
            node->category = p.head.category;
            node->slot = p.head.slot;
            node->segmentCount = line->segmentCount;
            std::memcpy(node + 1, FirstSegment(line), bytes);
            AppendNode(node, display, save, print);
        }
        /* The next line follows this one's segments. */
        line =
            reinterpret_cast<DisplayLine*>(const_cast<std::uint8_t*>(FirstSegment(line)) + bytes);
    }
}

/* Drops a node that is stale; keeps the window valid. */
void DropOldest(LineNode* node) {
    ViewWindow& w = Window();
    if (node->next[LIST_DISPLAY] != nullptr) {
        const bool only = node->next[LIST_DISPLAY] == node;
        if (w.top == node) {
            if (only) {
                w.top = w.bottom = w.cursor = nullptr;
                w.visibleCount = 0;
                w.cursorRow = 0;
            } else {
                w.top = node->next[LIST_DISPLAY];
                if (w.visibleCount > 0) {
                    --w.visibleCount;
                }
                if (w.bottom != nullptr && w.bottom->next[LIST_DISPLAY] != ListHead(LIST_DISPLAY)) {
                    w.bottom = w.bottom->next[LIST_DISPLAY];
                    ++w.visibleCount;
                }
                if (w.cursorRow > 0) {
                    --w.cursorRow;
                }
            }
        }
        if (w.cursor == node) {
            w.cursor = only ? nullptr : node->next[LIST_DISPLAY];
        }
    }
    RemoveNode(node, true);
}

/* The pending command under the lock; the scroll bar after it, outside:
   its update may send a message to the dialog's thread. */
void FinishRead() {
    {
        std::lock_guard<std::mutex> guard(listLock);
        ApplyViewCommand();
    }
    UpdateScrollBar();
}

} // namespace

void LoadAllRecords() {
    StatusFileHeader* h = context->statusHeader;
    {
        std::lock_guard<std::mutex> guard(listLock);
        FreeAllNodes();
        displayCounter = 0;
    }
    bool rewriteTail = false;
    std::uint32_t at = h->head;
    Place first = h->count != 0 ? LookPastWrap(at) : Place{At::bad, nullptr, {}};
    /* Sequences run from 1 and after the largest i32 from 1 again; one
       below 1 at head leaves nothing to count from. */
    if (h->count != 0 &&
        (first.what == At::bad || first.head.sequence < monitor::kStatusFirstSequence)) {
        ClearStatusHeader();
    } else if (h->count != 0) {
        const std::uint32_t count =
            monitor::StatusSequenceDistance(first.head.sequence, h->nextSequence);
        if (h->nextSequence != 1 && h->nextSequence > 0 && count != h->count) {
            h->count = count;
            rewriteTail = true;
        }
    }
    h->viewerOffset = h->tail;
    h->viewerBusy = 1;
    if (h->count != 0) {
        const std::uint32_t tail = h->tail;
        const std::int32_t headSequence = first.head.sequence;
        std::int32_t expected = headSequence;
        std::uint64_t walked = 0;
        for (std::uint32_t i = 0; i < h->count; ++i) {
            const Place p = i == 0 ? first : LookPastWrap(at);
            const bool good = p.what == At::record && p.head.sequence == expected &&
                              walked + End(at, p) - at <= RING_SIZE;
            if (!good) {
                /* The ring ends at the last good record. */
                h->nextSequence = expected;
                h->tail = at;
                h->viewerOffset = at;
                h->count = monitor::StatusSequenceDistance(headSequence, expected);
                rewriteTail = false;
                break;
            }
            MakeNodes(p);
            walked += End(at, p) - at;
            at = End(at, p);
            expected = monitor::NextStatusSequence(expected);
            if (at == tail && !rewriteTail) {
                break; /* the tail: the walk is over whatever the count says */
            }
        }
        if (rewriteTail) {
            h->tail = at;
            h->viewerOffset = at;
        }
    }
    h->viewerBusy = 0;
    FinishRead();
}

void ReadNewRecords() {
    StatusFileHeader* h = context->statusHeader;
    {
        std::lock_guard<std::mutex> guard(listLock);
        while (LineNode* oldest = heads[LIST_ALL]) {
            if (oldest->sequence == HeadAt(oldest->record).sequence) {
                break;
            }
            DropOldest(oldest);
        }
    }
    if (h->count != 0) {
        std::uint32_t at = h->viewerOffset;
        const std::uint32_t tail = h->tail;
        std::uint64_t walked = 0;
        while (at != tail) {
            const Place p = LookPastWrap(at);
            h->viewerOffset = at; /* past a wrap marker: the ring's start */
            if (at == tail) {
                break;
            }
            if (p.what != At::record || walked + End(at, p) - at > RING_SIZE) {
                break; /* a broken ring: read no further */
            }
            MakeNodes(p);
            walked += End(at, p) - at;
            at = End(at, p);
            h->viewerOffset = at;
        }
    }
    FinishRead();
}

namespace {
void Refilter() {
    std::lock_guard<std::mutex> guard(listLock);
    LineNode* all = heads[LIST_ALL];
    for (LineNode*& head : heads) {
        head = nullptr;
    }
    ViewWindow& w = Window();
    w.top = w.bottom = w.cursor = nullptr;
    w.visibleCount = 0;
    w.cursorRow = 0;
    displayCounter = 0;
    if (all != nullptr) {
        /* Walk the old all list, taking each node out of the old lists. */
        LineNode* node = all;
        const LineNode* const end = all->previous[LIST_ALL];
        for (;;) {
            LineNode* next = node->next[LIST_ALL];
            const bool last = node == end;
            for (int list = 0; list < LIST_COUNT; ++list) {
                node->next[list] = nullptr;
                node->previous[list] = nullptr;
            }
            AppendFiltered(node);
            if (last) {
                break;
            }
            node = next;
        }
    }
}
} // namespace

void RefilterNodes() {
    Refilter();
    FinishRead();
}

void ClearLog() {
    ClearStatusHeader();
    {
        std::lock_guard<std::mutex> guard(listLock);
        FreeAllNodes();
        displayCounter = 0;
    }
    FinishRead();
    ReadNewRecords();
    LoadAllRecords();
}

} // namespace orva::logview
