// A CapiEntry for a fixture that a fuzz target builds for every input: the
// entry is 1.4 MB, and a new one is mapped and cleared each time. The
// target keeps one `spare` and lends it to each fixture, made afresh in
// place as a new one would be; the fixture gives it back at its end.
#pragma once

#include "isdnorva.h"

#include <memory>

namespace isdnorva::testing {

// The spare, made afresh, or a new entry when there is none.
inline std::unique_ptr<CapiEntry> lend_capi_entry(std::unique_ptr<CapiEntry>* spare) {
    if (spare == nullptr || *spare == nullptr) {
        return std::make_unique<CapiEntry>();
    }
    std::destroy_at(spare->get());
    std::construct_at(spare->get());
    return std::move(*spare);
}

} // namespace isdnorva::testing
