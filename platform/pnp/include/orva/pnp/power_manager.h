// The machine's power manager: system sleep and wake sent as system power
// IRPs to every started stack, device power IRPs requested by the drivers
// (PoRequestPowerIrp), and the power states the drivers record.
//
// sleep(S) sends IRP_MN_QUERY_POWER for S to each started stack in file
// order. If one refuses, the stacks that agreed get IRP_MN_SET_POWER S0 (as
// Windows cancels a query), the system stays working, and the outcome names
// the device that refused. Otherwise each stack gets IRP_MN_SET_POWER S.
// wake() sends IRP_MN_SET_POWER S0 to each started stack. Each IRP is sent
// from a system thread and waited for, so that the drivers' device power
// IRPs (requested while they handle the system IRP) complete first.
#pragma once

#include "ntpnp.h"

#include "orva/pnp/pnp_manager.h"

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orva::pnp {

enum class PowerRequests { Succeed, FailInsufficientResources };

struct SleepOutcome {
    NTSTATUS status = STATUS_SUCCESS;
    std::string refused_by; // the device id, when a stack refused
};

class PowerManager {
  public:
    PowerManager(kernel::Kernel& kernel, io::IoManager& io, PnpManager& pnp);
    ~PowerManager();
    PowerManager(const PowerManager&) = delete;
    PowerManager& operator=(const PowerManager&) = delete;

    static PowerManager* current_or_null();

    SleepOutcome sleep(SYSTEM_POWER_STATE state);
    NTSTATUS wake();
    SYSTEM_POWER_STATE system_state() const { return system_state_; }

    // For tests: PoRequestPowerIrp fails with STATUS_INSUFFICIENT_RESOURCES.
    void set_power_requests(PowerRequests requests) { requests_ = requests; }
    PowerRequests power_requests() const { return requests_; }

    // What PoSetPowerState recorded for a device object.
    std::optional<DEVICE_POWER_STATE> device_state(PDEVICE_OBJECT device) const;
    std::optional<SYSTEM_POWER_STATE> recorded_system_state(PDEVICE_OBJECT device) const;
    // Every device state PoSetPowerState recorded for a device object, oldest
    // first, so that a test can tell the order in which a stack went through
    // its states.
    std::vector<DEVICE_POWER_STATE> device_state_history(PDEVICE_OBJECT device) const;
    // How often PoStartNextPowerIrp was called.
    std::uint64_t start_next_count() const { return start_next_count_; }

    // Power IRPs that wait for a PoStartNextPowerIrp that never came, one
    // line each naming the device and the IRP; "" when none waits.
    std::string describe_waiting() const;
    // Bug checks when a power IRP still waits: called when the machine is
    // torn down.
    void check_no_waiting_irps();

    // ---- internals for the driver-facing calls
    POWER_STATE record_state(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);
    void forget_device(PDEVICE_OBJECT device);
    // PoCallDriver: a SET_POWER or QUERY_POWER IRP reaches a device only when
    // the device has no other IRP of the same kind (system or device) that
    // its driver has not yet released with PoStartNextPowerIrp; until then
    // it waits and the caller gets STATUS_PENDING.
    NTSTATUS call_driver(PDEVICE_OBJECT device, PIRP irp);
    void start_next(PIRP irp);

  private:
    struct Gate {
        PIRP active = nullptr;
        std::deque<PIRP> waiting;
    };
    using GateKey = std::pair<PDEVICE_OBJECT, POWER_STATE_TYPE>;

    NTSTATUS send_system(const std::string& id, UCHAR minor, SYSTEM_POWER_STATE state);

    kernel::Kernel& kernel_;
    io::IoManager& io_;
    PnpManager& pnp_;
    SYSTEM_POWER_STATE system_state_ = PowerSystemWorking;
    PowerRequests requests_ = PowerRequests::Succeed;
    std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> device_states_;
    std::map<PDEVICE_OBJECT, std::vector<DEVICE_POWER_STATE>> device_history_;
    std::map<PDEVICE_OBJECT, SYSTEM_POWER_STATE> system_states_;
    std::uint64_t start_next_count_ = 0;
    std::map<GateKey, Gate> gates_;
};

} // namespace orva::pnp
