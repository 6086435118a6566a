/*
 * Boots one simulated machine on first use and keeps two threads parked on events, one created in
 * the driver's module scope and one with no module. For each input a caller hands over a body; the
 * matching thread is woken and the kernel runs until idle, so control returns once the body has
 * ended, or the process aborts. Answers of the recording adapters are queued and reach the driver
 * through a separate delivery step. State left in the driver or the adapters carries over to the
 * next input, hence the calls that clear the traffic and check for leftovers.
 */
#include "driver_fixture.h"

#include "driver_machine.h"

#include "capi_message.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdlib.h>

namespace orva::fuzz {

namespace {

constexpr const char* kDriverModule = "\\Driver\\ISDNORVA";

} // namespace

void broken(const char* target, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", target, what.c_str());
    std::abort();
}

DriverFixture& DriverFixture::get() {
    // Never destroyed: the process ends with the machine still running, as
    // a fuzzing run ends at any input.
    static DriverFixture* fixture = new DriverFixture();
    return *fixture;
}

DriverFixture::DriverFixture() {
    char pattern[] = "/tmp/orva-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        broken("fixture", "cannot make a run directory");
    }
    run_dir_ = pattern;
    fake_.answering = test::Answering::Queued;
    pc::PcOptions options;
    options.run_dir = run_dir_;
    options.fresh = true;
    options.clock = kernel::ClockMode::Fast;
    pc_ = std::make_unique<pc::SimulatedPc>(
        pc::parse_machine(test::passive_and_terminal_machine("fuzz"), "fuzz.json"), options);
    // The run directory is only needed while the files are opened.
    std::error_code ignored;
    std::filesystem::remove_all(run_dir_, ignored);
    PDEVICE_OBJECT device = pc_->io().lookup_device("\\Device\\ISDNORVA");
    capi_ =
        device != nullptr ? static_cast<isdnorva::CapiEntry*>(device->DeviceExtension) : nullptr;
    // The null test of capi_ comes first because card() reads through it.
    if (capi_ == nullptr || card(0) == nullptr || card(1) == nullptr || !card(0)->started ||
        !card(1)->started) {
        broken("fixture", "the machine did not start both adapters");
    }
    // Drops what the boot itself sent, so that the first input starts with empty records.
    forget_adapter_traffic();
    start(driver_worker_, kDriverModule);
    start(application_worker_, nullptr);
}

void DriverFixture::start(Worker& worker, const char* module) {
    KeInitializeEvent(&worker.go, SynchronizationEvent, FALSE);
    kernel::ModuleScope scope(kernel(), module);
    kernel().create_thread("fuzz", 8, [&worker] {
        for (;;) {
            KeWaitForSingleObject(&worker.go, Executive, KernelMode, FALSE, nullptr);
            (*worker.body)();
            worker.done = true;
        }
    });
    // Takes the new thread as far as its wait while the module scope is still in force.
    kernel().run_until_idle();
}

void DriverFixture::run(const char* target, Worker& worker, const std::function<void()>& body) {
    worker.body = &body;
    // Cleared before the event is set; otherwise the previous input's true would hide a body that
    // hangs.
    worker.done = false;
    KeSetEvent(&worker.go, IO_NO_INCREMENT, FALSE);
    kernel().run_until_idle();
    // Idle without done means the body is blocked. Going on would leave the worker with a pointer
    // to a body whose caller has returned.
    if (!worker.done) {
        broken(target, "the input never finished: it waits for something that never comes");
    }
}

void DriverFixture::on_driver_thread(const char* target, const std::function<void()>& body) {
    run(target, driver_worker_, body);
}

void DriverFixture::on_application_thread(const char* target, const std::function<void()>& body) {
    run(target, application_worker_, body);
}

void DriverFixture::deliver_answers() {
    kernel::ModuleScope scope(kernel(), kDriverModule);
    fake_.flush();
}

void give_request_data(std::vector<std::uint8_t>& message) {
    using namespace isdnorva;
    // 0x10000 octets cover the largest 16-bit length, 65535. The buffer is static because its
    // address stays in the message after the return.
    static const std::vector<u8> octets(0x10000, 0xA5);
    // The size is tested first, so a short message is left alone before its command bytes are
    // read.
    if (message.size() < DATA_B3_SIZE_32 || message[CAPI_OFFSET_COMMAND] != CAPI_DATA_B3 ||
        message[CAPI_OFFSET_SUBCOMMAND] != CAPI_REQ) {
        return;
    }
    capi_put_u32(message.data() + DATA_B3_OFFSET_DATA, 0);
    if (message.size() >= DATA_B3_SIZE_64) {
        capi_put_u64(message.data() + DATA_B3_OFFSET_DATA64,
                     reinterpret_cast<std::uintptr_t>(octets.data()));
    }
}

void DriverFixture::forget_adapter_traffic() {
    fake_.received.clear();
    fake_.data.clear();
}

void DriverFixture::check_released(const char* target) {
    if (capi_->w32_contexts != nullptr) {
        broken(target, "a handle context outlived its handle");
    }
    for (const isdnorva::ContextSlot& slot : capi_->slots) {
        if (slot.context != nullptr) {
            broken(target, "an application outlived its release");
        }
    }
}

} // namespace orva::fuzz
