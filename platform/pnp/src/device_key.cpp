// IoOpenDeviceRegistryKey over the Zw registry calls.
#include "device_node.h"

#include "ntpnp.h"
#include "ntregistry.h"

#include <orva/registry/machine_registry.hpp>

#include <string>

namespace {

using orva::pnp::DeviceNode;
using orva::pnp::PnpManager;

// With create set, an existing key is opened and an absent one is made, so callers need not know
// which case they are in.
NTSTATUS open_by_name(const std::u16string& path, ACCESS_MASK access, bool create, PHANDLE handle) {
    // UNICODE_STRING wants a writable buffer, hence the local copy, which has to live until the Zw
    // call returns.
    std::u16string text = path;
    // Lengths count bytes and leave out the terminating NUL.
    UNICODE_STRING name{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(text.size() * sizeof(WCHAR)), text.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    if (create) {
        return ZwCreateKey(handle, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           nullptr);
    }
    return ZwOpenKey(handle, access, &attributes);
}

// The class instance the "Driver" value names, e.g. "{GUID}\0000".
NTSTATUS driver_value(const DeviceNode& node, std::u16string* out) {
    // Reads the store directly, so the caller's access mask plays no part in finding the instance.
    orva::registry::Store* store = orva::registry::MachineRegistry::current_or_null();
    if (store == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto key = store->open_key(orva::io::to_utf16(node.enum_key));
    if (!key) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto value = store->get_string(*key, u"Driver");
    // An empty value counts as a missing one, or the caller would open the Class key itself.
    if (!value || value->empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *out = *value;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey) {
    if (DevInstRegKey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *DevInstRegKey = nullptr;
    PnpManager* pnp = PnpManager::current_or_null();
    // Just PDOs are found here; a function or filter device ends in STATUS_INVALID_DEVICE_REQUEST.
    DeviceNode* node = pnp == nullptr ? nullptr : pnp->node_of_pdo(DeviceObject);
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The hardware profile flag is dropped, so a request with it opens the same key as one
    // without.
    const ULONG kind = DevInstKeyType & ~PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
    if (kind == PLUGPLAY_REGKEY_DEVICE) {
        return open_by_name(orva::io::to_utf16(node->enum_key) + u"\\Device Parameters",
                            DesiredAccess, true, DevInstRegKey);
    }
    if (kind == PLUGPLAY_REGKEY_DRIVER) {
        std::u16string instance;
        const NTSTATUS status = driver_value(*node, &instance);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The class keys lie under Services on Windows 98 and under Control otherwise; the
        // instance from the registry is appended as it is.
        const bool windows98 =
            pnp->machine().windows == orva::machine_desc::WindowsVersion::Windows98;
        const std::u16string classes =
            windows98 ? u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class\\"
                      : u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
        return open_by_name(classes + instance, DesiredAccess, true, DevInstRegKey);
    }
    return STATUS_INVALID_PARAMETER;
}
