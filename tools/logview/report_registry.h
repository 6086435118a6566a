/* The report's adapter source in ORVALOG.DLL: the machine's registry. */
#pragma once

#include "report.h"

namespace orva::logview {

bool RegistryAdapter(void* store, std::size_t index, AdapterSettings& out);

} // namespace orva::logview
