/*
 * Keeps one store pointer per host thread, set by the MachineRegistry constructor, cleared by its
 * destructor and read by the static accessors. open() builds the store with machine_time as its
 * clock and hands it to that constructor.
 */
#include <orva/registry/machine_registry.hpp>

#include "orva/kernel/kernel.h"

#include <stdexcept>

namespace orva::registry {

namespace {

thread_local Store* g_store = nullptr;

} // namespace

std::uint64_t machine_time() {
    const kernel::Kernel* kernel = kernel::Kernel::current_or_null();
    const std::int64_t time = kernel != nullptr ? kernel->system_time() : kernel::kDefaultBootTime;
    return static_cast<std::uint64_t>(time);
}

Result<std::unique_ptr<MachineRegistry>, OpenError>
MachineRegistry::open(const std::filesystem::path& path, Durability durability) {
    // Checked before Store::open, so a second open on this thread fails without touching the
    // database at the path.
    if (g_store != nullptr) {
        throw std::logic_error("a machine registry is already installed on this host thread");
    }
    OpenOptions options;
    options.durability = durability;
    options.clock = machine_time;
    auto store = Store::open(path, std::move(options));
    if (!store) {
        return store.error();
    }
    return std::make_unique<MachineRegistry>(std::move(store).value());
}

MachineRegistry::MachineRegistry(Store store) : store_(std::move(store)) {
    // Throwing here skips the destructor, so the registry already installed keeps its pointer.
    if (g_store != nullptr) {
        throw std::logic_error("a machine registry is already installed on this host thread");
    }
    store_.set_clock(machine_time);
    g_store = &store_;
}

MachineRegistry::~MachineRegistry() {
    g_store = nullptr;
}

Store* MachineRegistry::current_or_null() {
    return g_store;
}

Store& MachineRegistry::current() {
    if (g_store == nullptr) {
        // Must not return, as the next statement dereferences g_store.
        kernel::Kernel::current().bug_check(
            kRegistryErrorBugCheck, "a registry call was made on a machine with no registry");
    }
    return *g_store;
}

} // namespace orva::registry
