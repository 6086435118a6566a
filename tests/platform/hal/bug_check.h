// The bug check a piece of code stops the machine with, for the HAL tests.
#pragma once

#include "orva/kernel/bugcheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace orva::hal::testing {

// The bug check `body` stops with, or nothing when it returns.
inline std::optional<kernel::BugCheck> bug_check_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const kernel::BugCheck& stop) {
        return stop;
    }
    return std::nullopt;
}

// The same where a test expects one: a failure when there is none.
inline kernel::BugCheck expect_bug_check(const std::function<void()>& body) {
    if (std::optional<kernel::BugCheck> stop = bug_check_of(body)) {
        return *stop;
    }
    ADD_FAILURE() << "the machine did not bug check";
    return kernel::BugCheck(0, {}, "", "");
}

} // namespace orva::hal::testing
