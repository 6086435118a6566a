#pragma once

// The registry of the machine that runs on this host thread. The machine
// opens its database through a MachineRegistry, which makes the store the
// one the Zw registry calls of this host thread use until it is destroyed.
//
// The store's clock is the kernel's system time, so last-write times follow
// the machine's virtual clock. Writes made while no kernel runs on the
// thread (seeding before the kernel starts) are stamped with
// kernel::kDefaultBootTime.

#include <orva/registry/store.hpp>

#include <filesystem>
#include <memory>

namespace orva::registry {

// The stop code Windows gives a registry that cannot be used.
inline constexpr unsigned long kRegistryErrorBugCheck = 0x00000051;

// The clock a machine's store reads.
std::uint64_t machine_time();

class MachineRegistry {
  public:
    // Opens (or creates) the machine's database and installs it.
    static Result<std::unique_ptr<MachineRegistry>, OpenError>
    open(const std::filesystem::path& path, Durability durability = Durability::PowerLoss);

    // Installs an open store, setting its clock to machine_time(). Throws
    // std::logic_error when this host thread already has a machine registry.
    explicit MachineRegistry(Store store);
    ~MachineRegistry();
    MachineRegistry(const MachineRegistry&) = delete;
    MachineRegistry& operator=(const MachineRegistry&) = delete;

    Store& store() { return store_; }

    // The store of this host thread's machine, or null.
    static Store* current_or_null();
    // The same, and a bug check (kRegistryErrorBugCheck) when there is none.
    static Store& current();

  private:
    Store store_;
};

} // namespace orva::registry
