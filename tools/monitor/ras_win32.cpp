/* The RAS connections and the port behind a modem. The setup interface is
   loaded by name for each lookup and unloaded after it. The records are
   those of a 64-bit program: each record's size field is its own size. */
#include <windows.h>

#include <ras.h>
#include <setupapi.h>

#include "orva/win32/redirect.h"

#include <cstring>

#include "ras_win32.h"

namespace orva::monitor {
namespace {

constexpr DWORD MAX_CONNECTIONS = 32;
/* A device's friendly name or description. */
constexpr DWORD DEVICE_TEXT_SIZE = 64;
/* "AttachedTo" and "PORTNAME" hold up to 128 bytes, with or without their
   zero: read into one byte more and terminate there. */
constexpr DWORD PORT_TEXT_SIZE = 128;

struct SetupCalls {
    HMODULE module = nullptr;
    decltype(&SetupDiOpenDevRegKey) openKey = nullptr;
    decltype(&SetupDiClassGuidsFromNameA) classGuids = nullptr;
    decltype(&SetupDiGetClassDevsA) classDevices = nullptr;
    decltype(&SetupDiDestroyDeviceInfoList) destroy = nullptr;
    decltype(&SetupDiEnumDeviceInfo) enumDevice = nullptr;
    decltype(&SetupDiGetDeviceRegistryPropertyA) property = nullptr;

    template <typename F> void Bind(F& function, const char* name) {
        function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    bool Load() {
        module = LoadLibraryA("setupapi.dll");
        if (module == nullptr) {
            return false;
        }
        Bind(openKey, "SetupDiOpenDevRegKey");
        Bind(classGuids, "SetupDiClassGuidsFromNameA");
        Bind(classDevices, "SetupDiGetClassDevsA");
        Bind(destroy, "SetupDiDestroyDeviceInfoList");
        Bind(enumDevice, "SetupDiEnumDeviceInfo");
        Bind(property, "SetupDiGetDeviceRegistryPropertyA");
        if (openKey && classGuids && classDevices && destroy && enumDevice && property) {
            return true;
        }
        FreeLibrary(module);
        module = nullptr;
        return false;
    }
    ~SetupCalls() {
        if (module != nullptr) {
            FreeLibrary(module);
        }
    }
};

/* The device list of a class's first GUID for the current hardware
   profile. The GUID buffer grows to the count reported while the call
   says it is too short; any other error, or a class of no GUID, gives no
   list. */
HDEVINFO ClassDevices(SetupCalls& setup, const char* className) {
    std::vector<GUID> guids(1);
    DWORD count = 0;
    while (!setup.classGuids(className, guids.data(), static_cast<DWORD>(guids.size()), &count)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || count <= guids.size()) {
            return INVALID_HANDLE_VALUE;
        }
        guids.resize(count);
    }
    if (count == 0) {
        return INVALID_HANDLE_VALUE;
    }
    return setup.classDevices(&guids[0], nullptr, nullptr, DIGCF_PROFILE);
}

std::string DeviceText(SetupCalls& setup, HDEVINFO list, SP_DEVINFO_DATA* device) {
    char text[DEVICE_TEXT_SIZE + 1] = {};
    if (!setup.property(list, device, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE*>(text),
                        DEVICE_TEXT_SIZE, nullptr)) {
        std::memset(text, 0, sizeof text);
        setup.property(list, device, SPDRP_DEVICEDESC, nullptr, reinterpret_cast<BYTE*>(text),
                       DEVICE_TEXT_SIZE, nullptr);
    }
    text[DEVICE_TEXT_SIZE] = 0;
    return text;
}

/* A REG_SZ of up to 128 bytes from a device's key, terminated here. */
std::string PortText(HKEY key, const char* name) {
    char text[PORT_TEXT_SIZE + 1] = {};
    DWORD type = 0;
    DWORD size = PORT_TEXT_SIZE;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return "";
    }
    text[size < PORT_TEXT_SIZE ? size : PORT_TEXT_SIZE] = 0;
    return text;
}

/* "AttachedTo" of the modem whose name is the RAS device's. */
std::string AttachedPort(SetupCalls& setup, HDEVINFO modems, const std::string& deviceName) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; setup.enumDevice(modems, index, &device); ++index) {
        if (DeviceText(setup, modems, &device) != deviceName) {
            continue;
        }
        HKEY key = setup.openKey(modems, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        const std::string attached = PortText(key, "AttachedTo");
        RegCloseKey(key);
        if (!attached.empty()) {
            return attached;
        }
    }
    return "";
}

} // namespace

std::vector<RasConnection> SystemRas::Connections() {
    std::vector<RASCONNA> records(MAX_CONNECTIONS);
    records[0].dwSize = sizeof(RASCONNA);
    DWORD size = static_cast<DWORD>(records.size() * sizeof(RASCONNA));
    DWORD count = 0;
    std::vector<RasConnection> connections;
    if (RasEnumConnectionsA(records.data(), &size, &count) != 0) {
        return connections;
    }
    for (DWORD i = 0; i < count && i < MAX_CONNECTIONS; ++i) {
        const RASCONNA& r = records[i];
        RasConnection c;
        c.handle = r.hrasconn;
        c.entryName.assign(r.szEntryName, strnlen(r.szEntryName, sizeof r.szEntryName));
        c.deviceType.assign(r.szDeviceType, strnlen(r.szDeviceType, sizeof r.szDeviceType));
        c.deviceName.assign(r.szDeviceName, strnlen(r.szDeviceName, sizeof r.szDeviceName));
        connections.push_back(std::move(c));
    }
    return connections;
}

std::optional<std::uint32_t> SystemRas::State(Handle connection) {
    RASCONNSTATUSA status{};
    status.dwSize = sizeof status;
    if (RasGetConnectStatusA(static_cast<HRASCONN>(connection), &status) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(status.rasconnstate);
}

std::optional<std::string> SystemRas::PortOfModem(const std::string& deviceName) {
    SetupCalls setup;
    if (!setup.Load()) {
        return std::nullopt;
    }
    HDEVINFO modems = ClassDevices(setup, "Modem");
    if (modems == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const std::string attached = AttachedPort(setup, modems, deviceName);
    setup.destroy(modems);
    if (attached.empty()) {
        return std::nullopt;
    }
    HDEVINFO ports = ClassDevices(setup, "Ports");
    if (ports == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; !result && setup.enumDevice(ports, index, &device); ++index) {
        HKEY key = setup.openKey(ports, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        if (PortText(key, "PORTNAME") == attached) {
            result = DeviceText(setup, ports, &device);
        }
        RegCloseKey(key);
    }
    setup.destroy(ports);
    return result;
}

} // namespace orva::monitor
