// One machine for a whole fuzzing process: the driver with two adapters,
// the passive "alpha" (instance 0, controller 1) and the terminal adapter
// "beta" (instance 1, controller 2), both served by the recording adapter
// family, which answers the requests a CAPI controller answers. It boots
// once, in fast mode, in a run directory of its own; each input then runs
// on it and leaves it as it found it.
#pragma once

#include "capi20.h"
#include "fake_family.h"
#include "isdnorva.h"
#include "orva/pc/simulated_pc.h"

#include <functional>
#include <string>
#include <vector>

namespace orva::fuzz {

[[noreturn]] void broken(const char* target, const std::string& what);

// An application's DATA_B3_REQ carries its data in the 64-bit form: Data 0
// and Data64 the address of the target's own octets, as many as any data
// length asks for (the addresses in the input point nowhere). Other
// messages stay as they are.
void give_request_data(std::vector<std::uint8_t>& message);

class DriverFixture {
  public:
    // The machine of this process, booted on first use.
    static DriverFixture& get();

    pc::SimulatedPc& pc() { return *pc_; }
    kernel::Kernel& kernel() { return pc_->kernel(); }
    isdnorva::CapiEntry* capi() { return capi_; }
    isdnorva::Card* card(int instance) { return capi_->cards[instance]; }
    test::FakeAdapterFamily& adapters() { return fake_; }

    // Runs `body` on a system thread of the driver's and the machine until
    // it is idle; a body that never ends is a finding of `target`.
    void on_driver_thread(const char* target, const std::function<void()>& body);
    // The same on an application's thread, outside the driver.
    void on_application_thread(const char* target, const std::function<void()>& body);
    // The adapters deliver what they hold for the driver, in the driver's
    // scope, as their worker threads would.
    void deliver_answers();
    // Forgets what the adapters were sent.
    void forget_adapter_traffic();
    // A finding of `target` when an application or a handle context is left.
    void check_released(const char* target);

  private:
    // A system thread kept for the whole run that runs one body each time
    // its event is set: making a thread for every input would cost more
    // than most inputs do.
    struct Worker {
        KEVENT go;
        const std::function<void()>* body = nullptr;
        bool done = false;
    };
    DriverFixture();
    void start(Worker& worker, const char* module);
    void run(const char* target, Worker& worker, const std::function<void()>& body);

    test::FakeAdapterFamily fake_;
    test::FakeFamilyInstall install_{fake_};
    std::string run_dir_;
    std::unique_ptr<pc::SimulatedPc> pc_;
    isdnorva::CapiEntry* capi_ = nullptr;
    Worker driver_worker_;
    Worker application_worker_;
};

} // namespace orva::fuzz
