// A pseudo-terminal on the device end of a serial cable, for manual runs:
// a person opens the terminal's slave side (its path is slave_path()) with
// a terminal program and types at whatever has the port open.
//
// The terminal has no rate of its own: what is typed goes at the port's
// rate and arrives intact at any setting. Its
// RTS and DTR are up while it exists (CTS and DSR at the port). Bytes the
// port sends go to the terminal as they arrive; bytes typed are taken when
// the machine's kernel reports the terminal readable (a paced run watches
// it) or when pump() is called.
#pragma once

#include "orva/kernel/kernel.h"
#include "orva/serial/line.h"

#include <deque>
#include <string>

namespace orva::serial {

class PtyDevice final : public LineEnd {
  public:
    // Opens a new pseudo-terminal; throws std::system_error when the host has none.
    PtyDevice(kernel::Kernel& kernel, Line& line);
    ~PtyDevice() override;
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    const std::string& slave_path() const { return slave_path_; }
    // The master side, which the kernel watches for typed bytes.
    int master_fd() const { return master_; }
    // Takes what has been typed so far; the number of bytes taken.
    std::size_t pump();

    std::optional<std::uint8_t> next_to_send() override;
    bool waits_for_cts() const override { return true; }
    void on_character(std::uint8_t byte, bool framing_error) override;
    void on_signals_changed() override {}
    bool any_rate() const override { return true; }

  private:
    kernel::Kernel& kernel_;
    Line& line_;
    int master_ = -1;
    std::string slave_path_;
    std::deque<std::uint8_t> typed_;
};

} // namespace orva::serial
