// The status monitor's side of the log: "Append" stores records of a
// D-channel frame's size (60 data bytes) into a status ring that has long
// wrapped, so that every append drops the oldest record, as a busy line's
// log does; "DispatchRead" walks a full 4,096-byte log read of such frames
// and stores every one. The records per second are the figures to watch.
// Run it on a quiet core (taskset -c 0).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "records.h"
#include "status_file.h"

namespace {

using namespace orva::monitor;

struct Image {
    Image() : bytes(new std::uint8_t[kStatusMappingSize]()) {
        view = {reinterpret_cast<StatusFileHeader*>(bytes.get()), bytes.get() + kStatusHeaderSize};
        RenewStatusHeader(view.header);
    }
    std::unique_ptr<std::uint8_t[]> bytes;
    StatusView view;
};

void Append(benchmark::State& state) {
    Image image;
    const std::uint8_t frame[60] = {0x00, 0x81, 0x01, 0x05, 0x08, 0x01, 0x01, 0x05};
    StatusRecordFields fields{};
    fields.type = 1;
    fields.slot = 0;
    fields.category = kCategoryD;
    fields.length = sizeof frame;
    fields.secondLength = sizeof frame;
    for (int i = 0; i < 10000; ++i) {
        StoreStatusRecord(image.view, fields, frame);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(StoreStatusRecord(image.view, fields, frame));
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(Append);

class Storing : public MonitorActions {
  public:
    explicit Storing(StatusView view) : view_(view) {}
    void Store(const StatusRecordFields& fields, const std::uint8_t* data) override {
        StoreStatusRecord(view_, fields, data);
    }
    void ChannelStateChanged() override {}
    void Overflow() override {}
    void AdapterListChanged() override {}
    bool Post(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) override { return true; }

  private:
    StatusView view_;
};

void DispatchRead(benchmark::State& state) {
    Image image;
    Storing storing(image.view);
    MonitorContext context{};
    context.logOptions[0][0] = 0x0F;
    // As many 74-byte D-channel records (60-byte frames) as fill a read.
    std::vector<std::uint8_t> buffer(4, 0);
    std::uint32_t count = 0;
    while (buffer.size() + 74 <= 4096) {
        std::uint8_t record[74] = {};
        orva::store_le16(record + 8, sizeof record);
        record[10] = 1;
        record[11] = 0x08;
        orva::store_le16(record + 12, 60);
        buffer.insert(buffer.end(), record, record + sizeof record);
        ++count;
    }
    orva::store_le32(buffer.data(), count);
    std::int64_t records = 0;
    for (auto _ : state) {
        records += DispatchLogRead(buffer, &context, storing);
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(DispatchRead);

} // namespace

BENCHMARK_MAIN();
