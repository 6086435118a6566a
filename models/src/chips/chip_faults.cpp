/*
 * Names the chip faults and applies the fault plan to them. The enumerators and their site strings
 * come from one macro list, so the two conversions cannot drift apart. ChipFaults::fire() asks the
 * plan about one fault on this device, and take_d_frame() uses it to alter or drop a D-channel
 * frame on its way into a chip.
 */
#include "orva/models/chips/chip_faults.h"

namespace orva::models::chips {

const char* chip_fault_site(ChipFault fault) {
    switch (fault) {
#define ORVA_CASE(name, site)                                                                      \
    case ChipFault::name:                                                                          \
        return site;
        ORVA_CHIP_FAULTS(ORVA_CASE)
#undef ORVA_CASE
    }
    return "unknown";
}

std::optional<ChipFault> chip_fault_of_site(std::string_view site) {
#define ORVA_MATCH(name, text)                                                                     \
    if (site == text) {                                                                            \
        return ChipFault::name;                                                                    \
    }
    ORVA_CHIP_FAULTS(ORVA_MATCH)
#undef ORVA_MATCH
    return std::nullopt;
}

namespace {
constexpr std::size_t kLongFrameOctets = 300;
constexpr std::int64_t kDefaultLoss = 20 * kMillisecond;
} // namespace

std::optional<IncomingFrame> take_d_frame(ChipFaults& faults, std::span<const std::uint8_t> frame,
                                          FrameCheck check, std::int64_t& loss) {
    // Loss of layer 1 comes first and takes the frame with it, so the other two faults are not
    // asked. `loss` is written only on this path.
    if (const FaultRule* rule = faults.fire(ChipFault::LayerOneLoss)) {
        loss = rule->duration > 0 ? rule->duration : kDefaultLoss;
        return std::nullopt;
    }
    IncomingFrame in{Octets(frame.begin(), frame.end()), check == FrameCheck::Good};
    if (faults.fire(ChipFault::RxCrcError) != nullptr) {
        in.good = false;
    }
    // The rule is asked before the length is compared, so it fires even for a frame that already
    // has 300 octets, which then stays as it is.
    if (faults.fire(ChipFault::RxTooLong) != nullptr && in.octets.size() < kLongFrameOctets) {
        in.octets.resize(kLongFrameOctets, 0x00);
    }
    return in;
}

const FaultRule* ChipFaults::fire(ChipFault fault, std::string_view target) {
    if (plan_ == nullptr || plan_->rules().empty()) {
        return nullptr;
    }
    return plan_->device_fault(chip_fault_site(fault), device_, target);
}

} // namespace orva::models::chips
