/*
 * Fills a fresh registry database from a machine description. seed_registry asks is_seeded first
 * and stops there if the answer is yes. Otherwise it opens a batch, creates the common and the
 * flavour's skeleton keys, applies the machine's seeds and then each device's, and commits. The
 * first failure in any step ends the run before the commit.
 */
#include <orva/registry/seed.hpp>

#include <orva/registry/names.hpp>
#include <orva/registry/text.hpp>

#include <span>
#include <string_view>

namespace orva::registry {

namespace {

constexpr std::u16string_view kCommonSkeleton[] = {
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum",
    u"\\Registry\\Machine\\Software",
};
// Windows 98 keeps device classes under Services, Windows 2000 under Control.
constexpr std::u16string_view kWindows98Skeleton[] = {
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class",
};
constexpr std::u16string_view kWindows2000Skeleton[] = {
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class",
};

SeedError error(Status status, std::string message) {
    return SeedError{status, std::move(message) + ": " + std::string(describe(status))};
}

// Parents::Create makes missing parents on the way, so the lists need not name them. A path may
// also extend one from an earlier list: the Windows 98 Class key lies under Services, which the
// common list has already created. Stops at the first failure.
Status create_skeleton(Store& store, std::span<const std::u16string_view> paths) {
    for (const std::u16string_view path : paths) {
        auto created = store.create_key(path, CreateOptions{.parents = Parents::Create});
        if (!created) {
            return created.status();
        }
    }
    return Status::Ok;
}

// A missing \Registry\Machine comes back as an error, not as "not seeded", so the store must have
// that key before the first seeding.
Result<bool> is_seeded(const Store& store) {
    auto machine = store.open_key(u"\\Registry\\Machine");
    if (!machine) {
        return machine.status();
    }
    auto info = store.key_info(*machine);
    if (!info) {
        return info.status();
    }
    return info->subkeys > 0;
}

// The bool is true whenever there is no error, so callers only test for the error. A seed with no
// values still creates its key.
Result<bool, SeedError> apply(Store& store, const orva::machine_desc::RegistrySeed& seed) {
    const std::string where = "registry seed " + seed.pointer + " (" + seed.full_key() + ")";
    auto win32 = from_utf8(seed.full_key());
    if (!win32) {
        return error(win32.status(), where);
    }
    auto path = map_win32_path(*win32);
    if (!path) {
        return error(path.status(), where);
    }
    auto key = store.create_key(*path, CreateOptions{.parents = Parents::Create});
    if (!key) {
        return error(key.status(), where);
    }
    for (const orva::machine_desc::RegistryValue& value : seed.values) {
        auto name = from_utf8(value.name);
        if (!name) {
            return error(name.status(), where + " value \"" + value.name + "\"");
        }
        const Status status =
            store.set_value(key->id, *name, static_cast<ValueType>(value.type), value.data);
        if (status != Status::Ok) {
            return error(status, where + " value \"" + value.name + "\"");
        }
    }
    return true;
}

} // namespace

Result<SeedOutcome, SeedError> seed_registry(Store& store,
                                             const orva::machine_desc::Machine& machine) {
    auto seeded = is_seeded(store);
    if (!seeded) {
        return error(seeded.status(), "the registry database cannot be read");
    }
    if (*seeded) {
        return SeedOutcome::AlreadySeeded;
    }
    // Begun after the seeded check, so a database left as it is never enters a batch. The error
    // returns below leave without calling commit().
    auto batch = store.begin_batch();
    if (!batch) {
        return error(batch.status(), "the registry database cannot be written");
    }
    Status status = create_skeleton(store, kCommonSkeleton);
    if (status == Status::Ok) {
        // Any flavour other than Windows98 gets the Windows 2000 list.
        status = machine.windows == orva::machine_desc::WindowsVersion::Windows98
                     ? create_skeleton(store, kWindows98Skeleton)
                     : create_skeleton(store, kWindows2000Skeleton);
    }
    if (status != Status::Ok) {
        return error(status, "the registry skeleton cannot be created");
    }
    for (const orva::machine_desc::RegistrySeed& seed : machine.registry) {
        if (auto applied = apply(store, seed); !applied) {
            return applied.error();
        }
    }
    // Devices come after the machine's own seeds: if the machine sets a value to 1 and a device
    // sets the same value to 2, the database ends with 2.
    for (const orva::machine_desc::Device& device : machine.devices) {
        for (const orva::machine_desc::RegistrySeed& seed : device.registry) {
            if (auto applied = apply(store, seed); !applied) {
                return applied.error();
            }
        }
    }
    status = batch->commit();
    if (status != Status::Ok) {
        return error(status, "the registry seeds cannot be committed");
    }
    return SeedOutcome::Seeded;
}

} // namespace orva::registry
