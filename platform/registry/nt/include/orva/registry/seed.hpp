#pragma once

// Seeding a machine's registry from its machine file.
//
// The first seeding of a database creates the skeleton of keys that the
// machine's Windows flavour has and the drivers rely on, then applies the
// machine's registry seeds and each device's, in file order, creating the
// keys on the way. A value seeded twice keeps the later data.
//
// A database is seeded once: a database already seeded (one whose
// \Registry\Machine has subkeys, which the skeleton always gives it) is left
// as it is, so that a restarted machine keeps what its drivers and programs
// wrote, including changes to seeded values. Editing the machine file's
// seeds therefore takes effect on a new database.
//
// HKEY_CURRENT_USER seeds go to \Registry\User\.DEFAULT, the profile of a
// machine on which no user has logged on.

#include <orva/machine_desc/machine.h>
#include <orva/registry/store.hpp>

#include <string>

namespace orva::registry {

enum class SeedOutcome { Seeded, AlreadySeeded };

struct SeedError {
    Status status;
    std::string message; // names the seed (its JSON pointer) and the key
};

// All of it in one batch: on an error nothing has been written.
Result<SeedOutcome, SeedError> seed_registry(Store& store,
                                             const orva::machine_desc::Machine& machine);

} // namespace orva::registry
