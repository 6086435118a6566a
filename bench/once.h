// Among the tests (ctest's label `bench`, which sets ORVA_BENCH_ONCE=1)
// each benchmark only shows that it still runs: one iteration, and a
// benchmark of a costly outside program runs it on less. scripts/bench
// measures with the iterations each benchmark names.
#pragma once

#include <cstdlib>

namespace orva::bench {

inline bool once() {
    const char* value = std::getenv("ORVA_BENCH_ONCE");
    return value != nullptr && *value != '\0' && *value != '0';
}

// The iterations of a benchmark that fixes them.
inline int iterations(int measured) {
    return once() ? 1 : measured;
}

} // namespace orva::bench
