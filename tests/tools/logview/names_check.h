// What the compile-time name checks share: a table's name for the value of
// a platform constant must be the constant's own name (or the given text).
#pragma once

#include <cstdint>

#include "names.h"

namespace orva::logview {

constexpr bool Same(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

} // namespace orva::logview

#define NAMED_AS(table, constant, text)                                                            \
    static_assert(orva::logview::Same(orva::logview::LookUp(orva::logview::table,                  \
                                                            static_cast<std::uint32_t>(constant)), \
                                      text),                                                       \
                  #constant)
#define NAMED(table, constant) NAMED_AS(table, constant, #constant)
