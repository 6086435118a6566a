// The driver's log read buffer as the monitor's reader walks it: the input
// is the buffer (the u32 count and the records), in a block of exactly its
// size, and every record the dispatch stores goes into a real status ring.
// The MonitorContext comes with lines, log options that pass everything
// and a few known bundles, so that every handler runs.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "records.h"

namespace {

using namespace orva::monitor;

class Ring : public MonitorActions {
  public:
    Ring() : image_(new std::uint8_t[kStatusMappingSize]()) {
        view_ = {reinterpret_cast<StatusFileHeader*>(image_.get()),
                 image_.get() + kStatusHeaderSize};
        RenewStatusHeader(view_.header);
    }
    void Store(const StatusRecordFields& fields, const std::uint8_t* data) override {
        if (fields.length > MAX_RECORD_DATA) {
            std::abort();
        }
        StoreStatusRecord(view_, fields, data);
    }
    void ChannelStateChanged() override {}
    void Overflow() override {}
    void AdapterListChanged() override {}
    bool Post(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) override { return true; }
    StatusView view() const { return view_; }

  private:
    std::unique_ptr<std::uint8_t[]> image_;
    StatusView view_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MonitorContext context;
    std::memset(&context, 0, sizeof context);
    for (std::uint8_t i = 0; i < kSlotCount; ++i) {
        context.slotLines[i] = static_cast<std::uint8_t>(i % 16);
        for (auto& row : context.logOptions) {
            row[i] = 0xFF;
        }
    }
    AddMultilinkEntry(&context, 1, 2, "known");
    context.multilink[0].dialogWindow = reinterpret_cast<WindowHandle>(1);
    const std::vector<std::uint8_t> buffer(data, data + size);
    Ring ring;
    DispatchLogRead(buffer, &context, ring);
    if (CheckStatusRing(ring.view()).outcome != RingCheck::sound ||
        context.multilinkCount > kMultilinkEntries) {
        std::abort();
    }
    return 0;
}
