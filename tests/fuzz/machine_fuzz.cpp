// Machine files as orva-pc takes them: the text is parsed and checked, the
// registry seeded from it (in a store in memory), its ISDN network built on
// a kernel of its own and its telephones read. Every fault of the file must
// come out as a MachineError (or the seed's error) naming the place; anything else
// thrown, and any crash, is a finding. The network's taps are left out, so
// that no input writes files.
#include "orva/models/phones.h"
#include "orva/models/scenario.h"
#include "orva/pc/machine.h"
#include "orva/registry/seed.hpp"
#include "orva/registry/store.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "machine file: %s\n", what.c_str());
    std::abort();
}

constexpr const char* kFile = "fuzz.json";

void check_error(const orva::machine_desc::MachineError& error) {
    const std::string text = error.what();
    if (error.file() != kFile || text.rfind(std::string(kFile) + ": ", 0) != 0) {
        broken("an error does not name the file: " + text);
    }
}

void seed(const orva::machine_desc::Machine& machine) {
    auto opened = orva::registry::Store::open_in_memory();
    if (!opened.ok()) {
        broken("cannot open a store in memory");
    }
    const auto seeded = orva::registry::seed_registry(*opened, machine);
    if (!seeded.ok() && seeded.error().message.empty()) {
        broken("a seed error names nothing");
    }
}

void build_network(const orva::machine_desc::Machine& machine) {
    orva::machine_desc::RawSection section = *machine.network;
    if (section.value.is_object()) {
        section.value.erase("taps");
    }
    orva::kernel::Kernel kernel;
    try {
        orva::models::Network network(kernel, section, machine.file, machine.seed);
    } catch (const orva::machine_desc::MachineError& error) {
        check_error(error);
    }
}

// The telephones' section is read as the machine reads it; the boards
// their jacks are on are not built here.
void read_phones(const orva::machine_desc::Machine& machine) {
    try {
        orva::models::read_phones(*machine.phones, machine.file);
    } catch (const orva::machine_desc::MachineError& error) {
        check_error(error);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > orva::pc::kMaxMachineFileSize) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    orva::machine_desc::Machine machine;
    try {
        machine = orva::pc::parse_machine(text, kFile);
    } catch (const orva::machine_desc::MachineError& error) {
        check_error(error);
        return 0;
    }
    seed(machine);
    if (machine.network) {
        build_network(machine);
    }
    if (machine.phones) {
        read_phones(machine);
    }
    return 0;
}
