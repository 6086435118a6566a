// The log viewer's record decoder on any status-file record: its header
// fields and its stored bytes as the file may hold them, the record in a
// block of exactly its size and the line buffer of exactly 8192 bytes, so
// that the sanitizers see any read past the record or write past the
// buffer. Input: u8 type, u8 category, u8 slot, u8 direction, u16 second
// length, u8 dump width, then the record's data.
#include <memory>

#include "fuzz_input.h"
#include "logview_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva::logview;
    orva::fuzz::Input input(data, size);
    StatusRecord head{};
    head.sequence = 1;
    head.type = input.u8();
    head.category = input.u8();
    head.slot = input.u8();
    head.direction = input.u8();
    head.secondLength = input.u16();
    static MonitorContext monitor{};
    monitor.dumpWidth = input.u8() % 4;
    for (std::size_t i = 0; i < SLOT_COUNT; ++i) {
        monitor.slotLines[i] = static_cast<std::uint8_t>(i * 17);
    }
    SetDecoderMonitor(&monitor);
    InitDecoderColours();
    head.timeStamp = {0x12345678, 0x01D9ABCD};
    const auto rest = input.bytes(0xFFFF);
    head.length = static_cast<std::uint16_t>(rest.size());

    const std::size_t record_size = sizeof head + rest.size();
    const std::unique_ptr<std::uint8_t[]> record(new std::uint8_t[record_size]);
    std::memcpy(record.get(), &head, sizeof head);
    std::copy(rest.begin(), rest.end(), record.get() + sizeof head);

    const std::unique_ptr<std::uint8_t[]> lines(new std::uint8_t[LINE_BUFFER_SIZE]);
    std::uint16_t count = 0;
    DecodeStatusRecord(reinterpret_cast<const StatusRecord*>(record.get()), lines.get(), &count);
    orva::fuzz::check_lines(lines.get(), count);
    return 0;
}
