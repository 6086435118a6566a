// The log viewer's ring reader on any status-file image: header fields as
// the file may hold them (head, tail, viewer offset, count and next
// sequence at random, a head at or past the ring's end included) and a
// ring of records laid out from the input, with torn records, wrap markers
// anywhere and slots above 15. The mapping is a block of exactly its size,
// so that the sanitizers see any read outside it; the reader must neither
// hang nor keep a node whose record lies outside the ring. Then the input
// overwrites part of the ring as the monitor might and the reader reads on.
// Input: u32 head, tail, viewer offset, count, next sequence, u32 offset of
// the first record, then records: u8 kind (bit 0-1: 0 record, 1 wrap
// marker, 2 raw run), and for a record u8 slot, u8 category, u8 type, i8
// sequence step, u8 length and its bytes; for a raw run u8 length and its
// bytes. A kind byte with bit 7 ends the ring; what follows is the
// overwrite: u32 offset, u8 length, bytes.
#include <cstring>
#include <memory>

#include "fuzz_input.h"
#include "viewer.h"

namespace {

using namespace orva::logview;

void CheckNodes(const std::uint8_t* ring) {
    LineNode* head = ListHead(LIST_ALL);
    if (head == nullptr) {
        return;
    }
    const LineNode* node = head;
    std::size_t n = 0;
    do {
        const auto* at = reinterpret_cast<const std::uint8_t*>(node->record);
        if (at < ring || at + STATUS_RECORD_HEAD_SIZE > ring + RING_SIZE) {
            __builtin_trap();
        }
        StatusRecord head;
        std::memcpy(&head, at, sizeof head); // records lie at any byte offset
        if (at + STATUS_RECORD_HEAD_SIZE + head.length > ring + RING_SIZE) {
            __builtin_trap();
        }
        node = node->next[LIST_ALL];
        if (++n > 10000000) {
            __builtin_trap();
        }
    } while (node != head);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input input(data, size);
    const std::unique_ptr<std::uint8_t[]> mapping(
        new std::uint8_t[orva::monitor::kStatusMappingSize]());
    auto* header = reinterpret_cast<StatusFileHeader*>(mapping.get());
    std::uint8_t* ring = mapping.get() + orva::monitor::kStatusHeaderSize;
    header->magic = orva::monitor::kStatusMagic;
    header->head = input.u32();
    header->tail = input.u32();
    header->viewerOffset = input.u32();
    header->count = input.u32();
    header->nextSequence = static_cast<std::int32_t>(input.u32());

    std::uint32_t at = input.u32() % (RING_SIZE + 4);
    std::int32_t sequence = 1;
    while (!input.empty()) {
        const std::uint8_t kind = input.u8();
        if (kind & 0x80) {
            break;
        }
        if ((kind & 3) == 1) {
            const std::int32_t marker = -1;
            const std::uint32_t n = at + 4 <= RING_SIZE + 4 ? 4 : 0;
            std::memcpy(ring + at, &marker, n);
            at = 0;
            continue;
        }
        StatusRecord r{};
        std::size_t head = 0;
        if ((kind & 3) == 0) {
            r.slot = input.u8();
            r.category = input.u8();
            r.type = input.u8();
            sequence += static_cast<std::int8_t>(input.u8());
            r.sequence = sequence;
            r.timeStamp = {0x12345678, 0x01D9ABCD};
            head = sizeof r;
        }
        const auto bytes = input.bytes(input.u8());
        r.length = static_cast<std::uint16_t>(bytes.size());
        if (at + head + bytes.size() > RING_SIZE) {
            break;
        }
        std::memcpy(ring + at, &r, head);
        std::memcpy(ring + at + head, bytes.data(), bytes.size());
        at += static_cast<std::uint32_t>(head + bytes.size());
    }

    static MonitorContext context{};
    for (auto& row : context.logOptions) {
        for (std::uint8_t& b : row) {
            b = 0x3F;
        }
    }
    context.logOptions[1][3] = 0x01;
    context.statusHeader = header;
    context.statusRing = ring;
    SetViewerContext(&context);
    InitDecoderColours();
    ResetView();
    Window().page = 20;
    Window().cursorFlags = CURSOR_SHOWN;
    LoadAllRecords();
    CheckNodes(ring);

    const std::uint32_t offset = input.u32() % RING_SIZE;
    const auto overwrite = input.bytes(input.u8());
    const std::size_t n = offset + overwrite.size() <= RING_SIZE ? overwrite.size() : 0;
    std::memcpy(ring + offset, overwrite.data(), n);
    header->tail = input.u32();
    StoreCommand(input.u8() % 14);
    ReadNewRecords();
    CheckNodes(ring);
    RefilterNodes();
    CheckNodes(ring);
    FreeAllNodes();
    SetViewerContext(nullptr);
    return 0;
}
