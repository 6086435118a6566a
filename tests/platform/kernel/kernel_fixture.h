// A fresh machine per test, and small helpers to write threads as lambdas.
#pragma once

#include "orva/kernel/kernel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orva::kernel::testing {

inline LARGE_INTEGER relative_ms(std::int64_t ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * kUnitsPerMillisecond;
    return t;
}

inline std::int64_t ms(std::int64_t n) {
    return n * kUnitsPerMillisecond;
}

class KernelTest : public ::testing::Test {
  public:
    explicit KernelTest(Config config = {}) : kernel(config) {}

    PKTHREAD spawn(std::string name, KPRIORITY priority, std::function<void()> body) {
        return kernel.create_thread(std::move(name), priority, std::move(body));
    }

    // Runs the machine and returns the bug check it stops with.
    BugCheck expect_bug_check() {
        try {
            kernel.run_until_idle();
        } catch (const BugCheck& stop) {
            return stop;
        }
        ADD_FAILURE() << "the machine did not bug check";
        return BugCheck(0, {}, "", "");
    }

    Kernel kernel;
    std::vector<std::string> trace;
};

} // namespace orva::kernel::testing
