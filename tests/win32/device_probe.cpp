// The machine's device installer, dial-up devices and flavour as our tools
// see them: setupapi bound by name at run time lists the devices of a
// class with their names and driver keys, and a property change removes a
// board and starts it again, which reads its settings anew; GetVersionExA
// reports the machine's version of Windows.
//
//   device_probe version MAJOR MINOR
//   device_probe devices CLASS COUNT      (each device: description, NAME)
//   device_probe restart NAME             (administrator: empties "SWITCH",
//                                          restarts, reads "EURO ISDN")
//   device_probe restart-refused NAME     (a user)
//   device_probe ras                      (the dial-up table of
//                                          tests/win32/bridge_machine.json)
//   device_probe modem-port MODEM PORT    (the port a modem is attached to)
#include <windows.h>

#include <ras.h>
#include <raserror.h>
#include <setupapi.h>

#include "orva/win32/redirect.h"

#include "steps.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using orva::win32_test::check;
using orva::win32_test::finish;

// The functions as the tools bind them.
struct SetupApi {
    // load() fills the module and every pointer below. The pointers lead into that module, so each
    // step frees it last, after the list and keys are closed through them.
    HMODULE module = nullptr;
    decltype(&SetupDiClassGuidsFromNameA) class_guids = nullptr;
    decltype(&SetupDiGetClassDevsA) class_devices = nullptr;
    decltype(&SetupDiEnumDeviceInfo) enum_device = nullptr;
    decltype(&SetupDiOpenDevRegKey) open_key = nullptr;
    decltype(&SetupDiGetDeviceRegistryPropertyA) property = nullptr;
    decltype(&SetupDiSetClassInstallParamsA) set_params = nullptr;
    decltype(&SetupDiCallClassInstaller) call_installer = nullptr;
    decltype(&SetupDiDestroyDeviceInfoList) destroy = nullptr;

    // F is deduced from the field, so the pointer takes that function's exact type. The cast
    // passes through void* because FARPROC has another signature. A name that is not exported
    // leaves the field null, which load() tests at its end.
    template <typename F> void bind(F& function, const char* name) {
        function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    bool load() {
        module = LoadLibraryA("setupapi.dll");
        if (module == nullptr) {
            return false;
        }
        bind(class_guids, "SetupDiClassGuidsFromNameA");
        bind(class_devices, "SetupDiGetClassDevsA");
        bind(enum_device, "SetupDiEnumDeviceInfo");
        bind(open_key, "SetupDiOpenDevRegKey");
        bind(property, "SetupDiGetDeviceRegistryPropertyA");
        bind(set_params, "SetupDiSetClassInstallParamsA");
        bind(call_installer, "SetupDiCallClassInstaller");
        bind(destroy, "SetupDiDestroyDeviceInfoList");
        return class_guids && class_devices && enum_device && open_key && property && set_params &&
               call_installer && destroy;
    }
};

// A REG_SZ of a machine key, terminated here (the machine adds no zero).
std::string text_value(HKEY key, const char* name) {
    // The buffer holds one byte more than the query may fill: at most 129 bytes arrive, so the
    // terminator written at text[length] lands at index 129 at the latest, the last element.
    char text[130] = {};
    DWORD length = sizeof text - 1;
    DWORD type = 0;
    // An absent value and one longer than 129 bytes both come back as an empty string, so callers
    // cannot tell them apart. The type is fetched but not compared.
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &length) !=
        ERROR_SUCCESS) {
        return "";
    }
    text[length] = 0;
    return text;
}

// The device list of a class's first GUID, growing the GUID buffer to the
// count reported, as the tools do.
HDEVINFO class_list(SetupApi& api, const char* name) {
    // count goes in as the buffer's capacity and comes out as the number of GUIDs the class name
    // has. With three GUIDs the first call fails and sets count to 3, and the second call fits.
    DWORD count = 1;
    GUID* guids = new GUID[count];
    while (!api.class_guids(name, guids, count, &count) &&
           GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        delete[] guids;
        guids = new GUID[count];
    }
    // A class name without a GUID gives the same INVALID_HANDLE_VALUE as a failed
    // SetupDiGetClassDevsA, so callers test one value. DIGCF_PROFILE limits the list to devices of
    // the current hardware profile.
    HDEVINFO list = count == 0 ? INVALID_HANDLE_VALUE
                               : api.class_devices(guids, nullptr, nullptr, DIGCF_PROFILE);
    delete[] guids;
    return list;
}

// The adapter name in the device's driver key ("Properties", "NAME").
std::string adapter_name(SetupApi& api, HDEVINFO list, SP_DEVINFO_DATA& device) {
    // SetupDiOpenDevRegKey reports failure as INVALID_HANDLE_VALUE, not as null. An empty result
    // here means that the driver key, its "Properties" subkey or the NAME value could not be read.
    HKEY driver = api.open_key(list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_ALL_ACCESS);
    if (driver == INVALID_HANDLE_VALUE) {
        return "";
    }
    HKEY properties = nullptr;
    std::string name;
    if (RegOpenKeyExA(driver, "Properties", 0, KEY_ALL_ACCESS, &properties) == ERROR_SUCCESS) {
        name = text_value(properties, "NAME");
        RegCloseKey(properties);
    }
    RegCloseKey(driver);
    return name;
}

// Walks the class's list by index until the enumeration fails. A device lacking a description or
// an adapter name is still printed but not counted, so the comparison with the expected number
// fails.
void devices_steps(const char* name, unsigned expected) {
    SetupApi api;
    check(api.load(), "setupapi bound by name", GetLastError());
    HDEVINFO list = class_list(api, name);
    check(list != INVALID_HANDLE_VALUE, "the class's device list", GetLastError());
    if (list == INVALID_HANDLE_VALUE) {
        return;
    }
    unsigned found = 0;
    SP_DEVINFO_DATA device{};
    // SetupDiEnumDeviceInfo recognises the record by its size, so cbSize must be set before the
    // first call. One record serves the whole loop.
    device.cbSize = sizeof device;
    // 4 bytes of cbSize, 16 of GUID, 4 of device instance and 8 of a pointer-sized reserved field
    // make 32. With 4-byte pointers it would be 28.
    check(sizeof device == 32, "the device record of a 64-bit program");
    for (DWORD index = 0; api.enum_device(list, index, &device); ++index) {
        char description[64] = {};
        DWORD type = 0;
        // The friendly name is optional, so the device description stands in when it cannot be
        // read. The buffer starts zeroed and its last byte is withheld from the call, which keeps
        // the text terminated.
        if (!api.property(list, &device, SPDRP_FRIENDLYNAME, &type,
                          reinterpret_cast<BYTE*>(description), sizeof description - 1, nullptr)) {
            api.property(list, &device, SPDRP_DEVICEDESC, &type,
                         reinterpret_cast<BYTE*>(description), sizeof description - 1, nullptr);
        }
        const std::string adapter = adapter_name(api, list, device);
        std::printf("device %lu: \"%s\", NAME \"%s\"\n", index, description, adapter.c_str());
        found += description[0] != 0 && !adapter.empty() ? 1 : 0;
    }
    // The loop ends on any failure of the enumeration, and only this error code shows that it
    // reached the end. It has to be read before another API call replaces it.
    check(GetLastError() == ERROR_NO_MORE_ITEMS, "the list ends", GetLastError());
    check(found == expected, "every device with its description and name", found);
    check(api.destroy(list), "list destroyed");
    // The second destroy is deliberate: it expects the handle to be dead already. The list cannot
    // be used from here on.
    check(!api.destroy(list) && GetLastError() == ERROR_INVALID_HANDLE, "destroyed once");
    FreeLibrary(api.module);
}

// Finds the board by its NAME, attaches a property change to that device and asks the class
// installer to carry it out. The administrator flag decides whether success or an access error is
// expected, and whether SWITCH is written at all.
void restart_steps(const char* name, bool administrator) {
    SetupApi api;
    check(api.load(), "setupapi bound by name", GetLastError());
    HDEVINFO list = class_list(api, "ISDNOrva");
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    bool matched = false;
    // matched is tested before the next enumeration, so device still holds the matching board
    // after the loop. Swapping the two conditions would overwrite it with the following device.
    for (DWORD index = 0; !matched && api.enum_device(list, index, &device); ++index) {
        matched = adapter_name(api, list, device) == name;
    }
    check(matched, "the adapter by its name");
    if (!matched) {
        return;
    }
    // Both keys stay open across the restart, because SWITCH is read back through the same
    // properties handle afterwards.
    HKEY driver = api.open_key(list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_ALL_ACCESS);
    HKEY properties = nullptr;
    RegOpenKeyExA(driver, "Properties", 0, KEY_ALL_ACCESS, &properties);
    if (administrator) {
        // SWITCH is overwritten before the restart so that an "EURO ISDN" left from earlier cannot
        // satisfy the check after it.
        check(RegSetValueExA(properties, "SWITCH", 0, REG_SZ, reinterpret_cast<const BYTE*>(""),
                             1) == ERROR_SUCCESS,
              "SWITCH emptied");
    }
    SP_PROPCHANGE_PARAMS change{};
    // cbSize is the size of the header alone. The size of the whole record goes separately to
    // SetupDiSetClassInstallParamsA.
    change.ClassInstallHeader.cbSize = sizeof change.ClassInstallHeader;
    change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    change.StateChange = DICS_PROPCHANGE;
    change.Scope = DICS_FLAG_GLOBAL;
    change.HwProfile = 0;
    // The header's two 4-byte fields and the three DWORDs after it give 8 + 12 = 20 bytes.
    check(sizeof change == 20, "the property change record");
    // The parameters are stored with this device in the list. The installer call below receives
    // only the function code and finds the requested change there, so this must come first.
    check(api.set_params(list, &device, &change.ClassInstallHeader, sizeof change),
          "class-install parameters", GetLastError());
    const BOOL restarted = api.call_installer(DIF_PROPERTYCHANGE, list, &device);
    // Saved at once, before a later call can replace it. Both branches report it.
    const DWORD error = GetLastError();
    if (administrator) {
        check(restarted, "the board removed and started again", error);
        check(text_value(properties, "SWITCH") == "EURO ISDN", "the driver read its settings anew");
    } else {
        check(!restarted && error == ERROR_ACCESS_DENIED, "a user may not restart a board", error);
    }
    RegCloseKey(properties);
    RegCloseKey(driver);
    api.destroy(list);
    FreeLibrary(api.module);
}

// A device's friendly name, or its description when it has none.
std::string device_text(SetupApi& api, HDEVINFO list, SP_DEVINFO_DATA& device) {
    char text[65] = {};
    // A friendly name that does not fit into 64 bytes fails this call as well, so the description
    // is used then too. If neither can be read, the result is empty.
    if (!api.property(list, &device, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE*>(text),
                      sizeof text - 1, nullptr)) {
        api.property(list, &device, SPDRP_DEVICEDESC, nullptr, reinterpret_cast<BYTE*>(text),
                     sizeof text - 1, nullptr);
    }
    return text;
}

// The port behind a modem, as the monitor finds it: the modem's driver key
// names it ("AttachedTo"), the port's device key has it ("PORTNAME").
void modem_port_steps(const char* modem, const char* expected) {
    // Two searches joined by one string: the first finds the modem by its displayed text and takes
    // its AttachedTo value, the second looks for the port whose PORTNAME equals it.
    SetupApi api;
    check(api.load(), "setupapi bound by name", GetLastError());
    HDEVINFO modems = class_list(api, "Modem");
    std::string attached;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // The search stops once a port name is found, not at the first matching modem: one whose key
    // does not open or lacks AttachedTo lets it go on.
    for (DWORD i = 0; attached.empty() && api.enum_device(modems, i, &device); ++i) {
        if (device_text(api, modems, device) != modem) {
            continue;
        }
        HKEY key = api.open_key(modems, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
        if (key != INVALID_HANDLE_VALUE) {
            attached = text_value(key, "AttachedTo");
            RegCloseKey(key);
        }
    }
    // This name is fixed here, while the modem and the port's displayed text come from the command
    // line.
    check(attached == "COM3", "the modem's port from its driver key");
    HDEVINFO ports = class_list(api, "Ports");
    std::string port;
    for (DWORD i = 0; port.empty() && api.enum_device(ports, i, &device); ++i) {
        // DIREG_DEV opens the device's own hardware key, where PORTNAME is kept. The modem loop
        // above uses DIREG_DRV, the driver key.
        HKEY key = api.open_key(ports, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key != INVALID_HANDLE_VALUE) {
            if (text_value(key, "PORTNAME") == attached) {
                port = device_text(api, ports, device);
            }
            RegCloseKey(key);
        }
    }
    std::printf("port: \"%s\"\n", port.c_str());
    // Compares the port's displayed text from device_text, not the PORTNAME value itself.
    check(port == expected, "the port's name from its device key");
    api.destroy(modems);
    api.destroy(ports);
    FreeLibrary(api.module);
}

// The machine's dial-up devices and connections, as the monitor reads them.
void ras_steps() {
    DWORD size = 0;
    // A nonzero start shows that the sizing call really writes count: it has to come back as 0.
    DWORD count = 7;
    const DWORD sizing = RasEnumDevicesA(nullptr, &size, &count);
    std::printf("sizing: %lu, size %lu, count %lu\n", sizing, size, count);
    // Three records of 152 bytes are expected, 456 in all.
    check(sizing == ERROR_BUFFER_TOO_SMALL && size == 3 * sizeof(RASDEVINFOA) && count == 0,
          "the devices' size", size);
    RASDEVINFOA devices[4] = {};
    // RAS tells the record layout from dwSize of the first element. Four bytes less, 148, must be
    // refused before the right size is accepted.
    devices[0].dwSize = sizeof devices[0] - 4;
    size = sizeof devices;
    check(RasEnumDevicesA(devices, &size, &count) == ERROR_INVALID_SIZE, "a record size not ours");
    devices[0].dwSize = sizeof devices[0];
    check(RasEnumDevicesA(devices, &size, &count) == 0 && count == 3, "the devices", count);
    // 4 bytes of dwSize, 17 of device type and 129 of device name make 150, padded to 152. The
    // comparisons by index also fix the order in which the devices are listed.
    check(sizeof devices[0] == 152 && std::strcmp(devices[0].szDeviceType, "isdn") == 0 &&
              std::strcmp(devices[0].szDeviceName, "ORVA ISDN Line 1") == 0 &&
              std::strcmp(devices[1].szDeviceName, "ORVA ISDN Line 2") == 0 &&
              std::strcmp(devices[2].szDeviceType, "modem") == 0,
          "the seeded ISDN devices and the modem");

    RASCONNA connections[32] = {};
    connections[0].dwSize = sizeof connections[0];
    // size is both input and output and still belongs to the device calls, so it is set to the new
    // buffer's capacity.
    size = sizeof connections;
    check(RasEnumConnectionsA(connections, &size, &count) == 0 && count == 2, "the connections",
          count);
    check(sizeof connections[0] == 708 && std::strcmp(connections[0].szEntryName, "Office") == 0 &&
              std::strcmp(connections[0].szDeviceName, "ORVA ISDN Line 1") == 0 &&
              std::strcmp(connections[1].szDeviceType, "modem") == 0,
          "the connections' entries and devices");
    RASCONNSTATUSA status{};
    status.dwSize = sizeof status;
    // The status is asked for with the handle that the enumeration returned, so this step depends
    // on the one above having filled connections.
    check(sizeof status == 288 && RasGetConnectStatusA(connections[0].hrasconn, &status) == 0 &&
              status.rasconnstate == RASCS_Connected &&
              std::strcmp(status.szDeviceName, "ORVA ISDN Line 1") == 0,
          "a connected connection");
    status.dwSize = sizeof status;
    check(RasGetConnectStatusA(connections[1].hrasconn, &status) == 0 &&
              status.rasconnstate == RASCS_Disconnected,
          "a disconnected connection");
    status.dwSize = sizeof status;
    // Moves a real handle on by 4 to get a value that should match no connection. The detour
    // through uintptr_t is needed because the handle is an opaque pointer type.
    check(RasGetConnectStatusA(reinterpret_cast<HRASCONN>(
                                   reinterpret_cast<std::uintptr_t>(connections[1].hrasconn) + 4),
                               &status) == ERROR_INVALID_HANDLE,
          "a handle of no connection");
}

} // namespace

// A mode with too few arguments matches no branch and falls through to the usage text and exit
// code 2. Otherwise the exit code comes from finish().
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "version" && argc > 3) {
        OSVERSIONINFOA version{};
        // GetVersionExA needs the size set beforehand to know which version of the structure it is
        // given.
        version.dwOSVersionInfoSize = sizeof version;
        check(GetVersionExA(&version), "version");
        std::printf("version %lu.%lu platform %lu\n", version.dwMajorVersion,
                    version.dwMinorVersion, version.dwPlatformId);
        check(version.dwMajorVersion == std::strtoul(argv[2], nullptr, 10) &&
                  version.dwMinorVersion == std::strtoul(argv[3], nullptr, 10),
              "the machine's version of Windows");
        return finish();
    }
    if (mode == "devices" && argc > 3) {
        devices_steps(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
        return finish();
    }
    if (mode == "modem-port" && argc > 3) {
        modem_port_steps(argv[2], argv[3]);
        return finish();
    }
    if (mode == "ras") {
        ras_steps();
        return finish();
    }
    // Both modes run the same steps. Only "restart" passes true, so "restart-refused" writes no
    // setting and expects the access error.
    if ((mode == "restart" || mode == "restart-refused") && argc > 2) {
        restart_steps(argv[2], mode == "restart");
        return finish();
    }
    std::printf("usage: device_probe version M N | devices CLASS COUNT | restart[-refused] NAME\n");
    return 2;
}
