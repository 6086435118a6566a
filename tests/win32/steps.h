// The Win32 test programs' steps: each prints "ok STEP" or "FAILED STEP"
// with a detail (an error or info value); the last line, from finish(), is
// "OK" only when every step passed, and the exit code says the same.
#pragma once

#include <cstdio>

namespace orva::win32_test {

inline int failures = 0;

inline void check(bool ok, const char* step, unsigned long detail = 0) {
    if (ok) {
        std::printf("ok %s\n", step);
    } else {
        std::printf("FAILED %s (%lu, 0x%lx)\n", step, detail, detail);
        ++failures;
    }
}

inline int finish() {
    std::printf(failures == 0 ? "OK\n" : "FAILED\n");
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}

} // namespace orva::win32_test
