/*
 * Support for the registry tests: readable failure output, compact byte literals and a scratch
 * directory on disk. A ScratchDir takes its path from the running test, so it must be created
 * inside a test body or fixture, where current_test_info() is not null.
 */
#pragma once

#include <orva/registry/status.hpp>
#include <orva/registry/value.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <ostream>

namespace orva::registry {

// GoogleTest finds this overload by argument-dependent lookup, so a failed EXPECT_EQ on a Status
// prints its text.
inline void PrintTo(Status status, std::ostream* os) {
    *os << to_string(status);
}

inline Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (const int b : list) {
        // Keeps the low eight bits, so callers can write plain int literals up to 0xFF.
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

// A directory of its own for each test, named after it, under the build
// tree; removed when the test ends.
class ScratchDir {
  public:
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        // Parameterized tests have slashes in their names, which would nest directories: "A/B.C/0"
        // becomes "A_B.C_0".
        for (auto& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        path_ = std::filesystem::path(ORVA_REGISTRY_TEST_DIR) / name;
        // Clears what an interrupted run left behind. A second ScratchDir in the same test gets
        // the same path and would wipe the first one's files here.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        // The error_code overload reports failure without throwing, as a destructor must not
        // throw; a failed removal is ignored.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    std::filesystem::path file(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

} // namespace orva::registry
