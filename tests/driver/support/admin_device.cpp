/*
 * Drives the driver's device through the Win32 client as a user program would. The constructor
 * opens the device and the destructor closes it. The log and multilink calls build a command block
 * and pass it through manufacturer(), which issues the control request. Device access goes through
 * run(), whose callers read their results as soon as it returns.
 */
#include "admin_device.h"

#include "isdnorva.h"
#include "orva/isdnorva_ioctl.h"

#include <algorithm>
#include <cstring>

namespace orva::test {

AdminDevice::AdminDevice(pc::SimulatedPc& pc)
    : pc_(pc), client_(pc.io(), io::Privilege::Administrator) {
    run([&] { handle_ = client_.CreateFileA(orva::kWin32DevicePath); });
}

AdminDevice::~AdminDevice() {
    // The body of the destructor runs before client_ is destroyed, so the close still has a client
    // to go through.
    run([&] { client_.CloseHandle(handle_); });
}

void AdminDevice::run(const std::function<void()>& body) {
    // Callers capture locals by reference and read them right after, so this relies on
    // run_in_thread returning only once body has finished.
    pc_.pnp().run_in_thread("\\Driver\\ISDNORVA", "test", body);
}

NTSTATUS AdminDevice::manufacturer(const void* in, ULONG in_length,
                                   std::vector<std::uint8_t>* out) {
    NTSTATUS status = STATUS_PENDING;
    run([&] {
        // The event and the overlapped block live on this lambda's stack and nothing waits on
        // them, so only requests that complete at once may be sent.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        io::Overlapped ov{};
        ov.hEvent = &event;
        client_.DeviceIoControl(handle_, orva::IOCTL_ORVA_MANUFACTURER, in, in_length,
                                out != nullptr ? out->data() : nullptr,
                                out != nullptr ? static_cast<ULONG>(out->size()) : 0, nullptr, &ov);
        status = ov.Status.Status;
        if (out != nullptr && status == STATUS_SUCCESS) {
            out->resize(ov.Status.Information);
        }
    });
    return status;
}

NTSTATUS AdminDevice::mlp_control(std::uint16_t bundle, std::uint32_t operation, std::uint16_t link,
                                  std::vector<std::uint8_t>* out) {
    orva::MlpControlCommand command{};
    command.function = orva::MANUFACTURER_MLP_CONTROL;
    command.bundle_id = bundle;
    command.link_applid = link;
    command.operation = operation;
    return manufacturer(&command, sizeof command, out);
}

orva::MlpStatus AdminDevice::mlp_status(std::uint16_t bundle, NTSTATUS* result) {
    // The 0xEE filler makes bytes the driver left unwritten stand out from zeros it really
    // returned.
    std::vector<std::uint8_t> out(orva::kMlpStatusSize, 0xEE);
    const NTSTATUS status = mlp_control(bundle, orva::MLP_CONTROL_GET_STATUS, 0, &out);
    if (result != nullptr) {
        *result = status == STATUS_SUCCESS && out.size() != orva::kMlpStatusSize
                      ? STATUS_INFO_LENGTH_MISMATCH
                      : status;
    }
    orva::MlpStatus block{};
    if (status == STATUS_SUCCESS) {
        // The smaller size bounds the copy, and after a short answer the rest of the block stays
        // zero.
        std::memcpy(&block, out.data(), std::min(out.size(), sizeof block));
    }
    return block;
}

NTSTATUS AdminDevice::open_log(std::uint32_t record_size) {
    orva::LogOpenCommand open{};
    open.function = orva::MANUFACTURER_LOG_OPEN;
    open.record_size = record_size;
    return manufacturer(&open, sizeof open);
}

NTSTATUS AdminDevice::close_log() {
    const std::uint32_t close = orva::MANUFACTURER_LOG_CLOSE;
    return manufacturer(&close, sizeof close);
}

} // namespace orva::test
