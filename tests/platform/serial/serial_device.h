// A device at the far end of a serial cable that sends what it is given
// and records what it hears, for the serial tests and the fuzz targets.
#pragma once

#include "orva/kernel/kernel.h"
#include "orva/serial/line.h"

#include <deque>
#include <vector>

namespace orva::serial::testing {

struct Heard {
    std::uint8_t byte;
    bool framing_error;
    std::int64_t at;
};

class TestDevice : public LineEnd {
  public:
    TestDevice(kernel::Kernel& kernel, Line& line) : kernel_(kernel), line_(line) {
        line_.connect(End::Device, this);
    }
    ~TestDevice() override { line_.connect(End::Device, nullptr); }

    void power_up() {
        line_.set_rts(End::Device, true);
        line_.set_dtr(End::Device, true);
    }
    void send(std::vector<std::uint8_t> bytes) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        line_.kick(End::Device);
    }

    std::optional<std::uint8_t> next_to_send() override {
        if (out.empty()) {
            return std::nullopt;
        }
        const std::uint8_t byte = out.front();
        out.pop_front();
        return byte;
    }
    bool waits_for_cts() const override { return true; }
    void on_character(std::uint8_t byte, bool framing_error) override {
        heard.push_back({byte, framing_error, kernel_.uptime()});
    }
    void on_signals_changed() override { ++signal_changes; }

    std::deque<std::uint8_t> out;
    std::vector<Heard> heard;
    int signal_changes = 0;

  private:
    kernel::Kernel& kernel_;
    Line& line_;
};

} // namespace orva::serial::testing
