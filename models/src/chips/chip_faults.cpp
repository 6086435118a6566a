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

const FaultRule* ChipFaults::fire(ChipFault fault, std::string_view target) {
    if (plan_ == nullptr || plan_->rules().empty()) {
        return nullptr;
    }
    return plan_->device_fault(chip_fault_site(fault), device_, target);
}

} // namespace orva::models::chips
