// The status file as the monitor opens it: the input is the file's first
// bytes (the 52-byte header, then the ring from offset 0; the rest of the
// 262,200-byte mapping is zero), which any process of the user may have
// written. The open checks and repairs it; then records of the lengths the
// last input bytes name are appended. The mapping is a block of exactly its
// size, so that the sanitizers see any access outside it, and the ring must
// be sound after the open and after every append.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_input.h"
#include "status_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva::monitor;
    const std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[kStatusMappingSize]());
    std::memcpy(image.get(), data, size < kStatusMappingSize ? size : kStatusMappingSize);
    const StatusView view{reinterpret_cast<StatusFileHeader*>(image.get()),
                          image.get() + kStatusHeaderSize};
    PrepareStatusRing(view, false);
    if (CheckStatusRing(view).outcome != RingCheck::sound) {
        std::abort();
    }
    // Appends: the lengths from the input's last 8 bytes.
    orva::fuzz::Input tail(size > 8 ? data + size - 8 : data, size > 8 ? 8 : size);
    static const std::uint8_t payload[MAX_RECORD_DATA + 100] = {};
    for (int i = 0; i < 4; ++i) {
        StatusRecordFields fields{};
        fields.type = 6;
        fields.slot = 15;
        fields.category = kCategorySystem;
        fields.length = tail.u16() % (MAX_RECORD_DATA + 100);
        StoreStatusRecord(view, fields, payload);
        if (CheckStatusRing(view).outcome != RingCheck::sound ||
            view.header->runCount > view.header->count) {
            std::abort();
        }
    }
    return 0;
}
