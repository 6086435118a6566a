// The machine of a chip target's fuzzing process: booted once from its
// machine file, in fast mode, in a run directory of its own, with one
// system thread of the driver's that runs each input (making a thread for
// every input would cost more than the input). The boards are started by
// the target between the boot and start_worker(), with models of their
// chips behind the ports for the self test.
#pragma once

#include "orva/pc/simulated_pc.h"

#include "ntkern.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <stdlib.h>

namespace orva::fuzz {

class ChipMachine {
  public:
    ChipMachine(const char* target, const std::string& json) : target_(target) {
        char pattern[] = "/tmp/orva-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            broken("cannot make a run directory");
        }
        pc::PcOptions options;
        options.run_dir = pattern;
        options.fresh = true;
        options.clock = kernel::ClockMode::Fast;
        pc_ = std::make_unique<pc::SimulatedPc>(pc::parse_machine(json, "fuzz.json"), options);
        // The run directory is only needed while the files are opened.
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
    }

    pc::SimulatedPc& pc() { return *pc_; }

    [[noreturn]] void broken(const char* what) const {
        std::fprintf(stderr, "%s: %s\n", target_, what);
        std::abort();
    }

    void start_worker() {
        KeInitializeEvent(&go_, SynchronizationEvent, FALSE);
        kernel::ModuleScope scope(pc_->kernel(), "\\Driver\\ISDNORVA");
        pc_->kernel().create_thread("fuzz", 8, [this] {
            for (;;) {
                KeWaitForSingleObject(&go_, Executive, KernelMode, FALSE, nullptr);
                (*body_)();
                done_ = true;
            }
        });
        pc_->kernel().run_until_idle();
    }

    // Runs `input` on the worker and the machine until it is idle.
    void run(const std::function<void()>& input) {
        body_ = &input;
        done_ = false;
        KeSetEvent(&go_, IO_NO_INCREMENT, FALSE);
        pc_->kernel().run_until_idle();
        if (!done_) {
            broken("the input never finished");
        }
    }

  private:
    const char* target_;
    std::unique_ptr<pc::SimulatedPc> pc_;
    KEVENT go_;
    const std::function<void()>* body_ = nullptr;
    bool done_ = false;
};

} // namespace orva::fuzz
