/*
 * Computes and checks the two-octet HDLC check sequence, counts the bits a frame takes on the
 * wire, and turns a kernel clock entry's expiry into a callback.
 */
#include "orva/models/d_frame.h"

#include "orva/models/hdlc.h"

namespace orva::models {

std::uint16_t frame_check_sequence(std::span<const std::uint8_t> octets) {
    return static_cast<std::uint16_t>(~hdlc::fcs16(hdlc::kFcsInitial, octets));
}

void append_fcs(Octets& frame) {
    const std::uint16_t fcs = frame_check_sequence(frame);
    // Low octet first, the order fcs_ok compares: 0x1234 is appended as 34 12.
    frame.push_back(static_cast<std::uint8_t>(fcs & 0xff));
    frame.push_back(static_cast<std::uint8_t>(fcs >> 8));
}

bool fcs_ok(std::span<const std::uint8_t> frame) {
    // size() - 2 below is unsigned and would wrap around on a shorter frame.
    if (frame.size() < 2) {
        return false;
    }
    const std::uint16_t fcs = frame_check_sequence(frame.first(frame.size() - 2));
    return frame[frame.size() - 2] == (fcs & 0xff) && frame[frame.size() - 1] == (fcs >> 8);
}

std::int64_t hdlc_bits(std::span<const std::uint8_t> frame) {
    std::int64_t bits = 16; // the two flags
    int ones = 0;
    for (std::uint8_t octet : frame) {
        for (int bit = 0; bit < 8; ++bit) {
            ++bits;
            if ((octet >> bit) & 1) {
                // The run of ones carries over between octets; a lone 0xff gives 16 + 8 + 1 = 25
                // bits.
                if (++ones == 5) {
                    ++bits; // an inserted zero
                    ones = 0;
                }
            } else {
                ones = 0;
            }
        }
    }
    return bits;
}

const char* direction_name(Direction direction) {
    return direction == Direction::ToNetwork ? "up" : "down";
}

HardwareTimer::HardwareTimer(kernel::Kernel& kernel, std::function<void()> expired)
    : kernel_(kernel), expired_(std::move(expired)) {
    entry_.kind = kernel::ClockKind::Hardware;
    entry_.fire = &HardwareTimer::fire;
    // fire() finds the timer through this pointer, so the object must stay at one address while it
    // can expire.
    entry_.owner = this;
}

HardwareTimer::~HardwareTimer() { stop(); }

void HardwareTimer::fire(kernel::ClockEntry* entry) {
    auto* owner = static_cast<Entry*>(entry)->owner;
    owner->expired_();
}

} // namespace orva::models
