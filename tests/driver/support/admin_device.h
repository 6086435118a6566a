// An administrator's program on the driver's Win32 device, as the status
// monitor and the multilink control are: manufacturer requests that
// complete at once, the multilink control's requests and the bundle status
// they read, and the log reader's open and close. Each call runs on a
// system thread of the machine in the driver's scope.
#pragma once

#include "orva/io/win32_client.h"
#include "orva/mlp_status.h"
#include "orva/pc/simulated_pc.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace orva::test {

class AdminDevice {
  public:
    // Opens the device; the handle is closed at the end.
    explicit AdminDevice(pc::SimulatedPc& pc);
    ~AdminDevice();
    AdminDevice(const AdminDevice&) = delete;
    AdminDevice& operator=(const AdminDevice&) = delete;

    // A manufacturer request: its status, and the bytes it returned in
    // `out` (resized to what came back).
    NTSTATUS manufacturer(const void* in, ULONG in_length,
                          std::vector<std::uint8_t>* out = nullptr);
    // MANUFACTURER_MLP_CONTROL with an operation and no settings.
    NTSTATUS mlp_control(std::uint16_t bundle, std::uint32_t operation, std::uint16_t link = 0,
                         std::vector<std::uint8_t>* out = nullptr);
    // MLP_CONTROL_GET_STATUS: the 368 bytes as they came back, in the
    // status block's layout. The status is put in `result`.
    orva::MlpStatus mlp_status(std::uint16_t bundle, NTSTATUS* result = nullptr);
    // The log reader opens the driver's log (records of `record_size`
    // bytes at most) and closes it.
    NTSTATUS open_log(std::uint32_t record_size = 1000);
    NTSTATUS close_log();

    // Runs `body` on a system thread of the machine, as the program.
    void run(const std::function<void()>& body);
    io::Win32Client& client() { return client_; }
    io::Handle handle() const { return handle_; }

  private:
    pc::SimulatedPc& pc_;
    io::Win32Client client_;
    io::Handle handle_ = io::kInvalidHandle;
};

} // namespace orva::test
