/* The report's adapters from the configuration applet's settings store:
   the records of a loaded store, in enumeration order, as the report
   prints them. Portable code. */
#pragma once

#include "report.h"

namespace orva::logview {

/* An AdapterSource over an orva::config::Store that has loaded its adapters. */
bool StoreAdapter(void* store, std::size_t index, AdapterSettings& out);

} // namespace orva::logview
