/*
 * Joins the device end of a serial line to a pseudo-terminal. Terminal input is read by pump()
 * when the kernel's watch on the master descriptor fires, waits in typed_, and leaves a byte at a
 * time through next_to_send(). Characters from the port come in through on_character() and are
 * written to the same master.
 */
#include "orva/serial/pty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace orva::serial {

PtyDevice::PtyDevice(kernel::Kernel& kernel, Line& line) : kernel_(kernel), line_(line) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        // close() can overwrite errno, so the cause is saved first for the exception.
        const int error = errno;
        if (master_ >= 0) {
            ::close(master_);
        }
        throw std::system_error(error, std::generic_category(), "no pseudo-terminal");
    }
    slave_path_ = ::ptsname(master_);
    // Raw bytes both ways: the port's side does its own line handling.
    termios raw{};
    if (::tcgetattr(master_, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(master_, TCSANOW, &raw);
    }
    line_.connect(End::Device, this);
    line_.set_rts(End::Device, true);
    line_.set_dtr(End::Device, true);
    kernel_.watch_fd(master_, [this] { pump(); });
}

PtyDevice::~PtyDevice() {
    // The watch goes first because its callback captures this and reads master_, which is closed
    // last.
    kernel_.unwatch_fd(master_);
    line_.set_rts(End::Device, false);
    line_.set_dtr(End::Device, false);
    line_.connect(End::Device, nullptr);
    ::close(master_);
}

std::size_t PtyDevice::pump() {
    std::size_t taken = 0;
    std::uint8_t bytes[256];
    for (;;) {
        // The master is non-blocking, so the read that finds nothing returns -1 and ends the loop
        // instead of stalling the kernel.
        const ssize_t got = ::read(master_, bytes, sizeof bytes);
        if (got <= 0) {
            break;
        }
        typed_.insert(typed_.end(), bytes, bytes + got);
        taken += static_cast<std::size_t>(got);
    }
    if (taken > 0) {
        line_.kick(End::Device);
    }
    return taken;
}

std::optional<std::uint8_t> PtyDevice::next_to_send() {
    if (typed_.empty()) {
        return std::nullopt;
    }
    // Typed bytes go out at the port's current rate, looked up again for each byte.
    line_.set_baud(End::Device, line_.baud(End::Port));
    const std::uint8_t byte = typed_.front();
    typed_.pop_front();
    return byte;
}

void PtyDevice::on_character(std::uint8_t byte, bool framing_error) {
    if (!framing_error) {
        // A terminal that does not read loses what its buffer cannot hold.
        [[maybe_unused]] const ssize_t written = ::write(master_, &byte, 1);
    }
}

} // namespace orva::serial
