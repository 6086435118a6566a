// Boots a machine file's text in a fresh run directory, removed again when
// the machine goes.
#pragma once

#include "orva/pc/simulated_pc.h"
#include "run_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace orva::pc {

// Holds one booted machine for a test. boot() first shuts down the machine before it, then makes
// the run directory and hands out a reference that dies at the next boot(), shut_down() or
// TearDown().
class BootTest : public ::testing::Test {
  protected:
    SimulatedPc& boot(const std::string& machine, const char* name) {
        shut_down();
        run_dir_ = orva::test::fresh_test_run_dir(name);
        PcOptions options;
        options.run_dir = run_dir_;
        options.fresh = true;
        pc_ = std::make_unique<SimulatedPc>(parse_machine(machine, name), options,
                                            std::span<const DriverRegistration>{});
        return *pc_;
    }
    void shut_down() {
        // The machine goes before its directory, which it was given as its run directory.
        pc_.reset();
        if (!run_dir_.empty()) {
            std::filesystem::remove_all(run_dir_);
            run_dir_.clear();
        }
    }
    void TearDown() override { shut_down(); }

  private:
    std::filesystem::path run_dir_;
    std::unique_ptr<SimulatedPc> pc_;
};

} // namespace orva::pc
