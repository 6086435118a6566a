#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace orva::test {

// A run directory of the current test, emptied: the process id keeps the runs
// of one test from several build trees, run at the same time, apart.
inline std::filesystem::path fresh_test_run_dir(const std::string& prefix) {
    std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) /
        (prefix + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    return dir;
}

} // namespace orva::test
