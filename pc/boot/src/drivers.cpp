#include "orva/pc/drivers.h"

namespace orva::pc {

std::span<const DriverRegistration> builtin_drivers() {
    // The product drivers enter this table as they are built.
    return {};
}

} // namespace orva::pc
