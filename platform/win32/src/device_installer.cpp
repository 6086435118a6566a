// The device installer of the machine: the setupapi functions that our
// tools bind by name at run time, served from the machine's registry
// through the bridge, since Wine's own setupapi knows none of the
// machine's devices. A program of ours that loads "setupapi.dll" gets this
// library instead (orva_LoadLibraryA) and its functions by their names
// (orva_GetProcAddress); every other library stays the system's.
//
// Classes: on Windows 2000 the subkeys of Control\Class, each named by its
// GUID and named by its "Class" value; on Windows 98 the subkeys of
// Services\Class, named by the class itself, whose GUID is their
// "ClassGUID" value or, without one, a GUID this process makes up for the
// name. Devices: the instance keys of the machine's enumeration tree
// (three levels below Enum) whose "Driver" value names an instance of the
// class ("{GUID}\0000", or "Name\0000" on Windows 98). A property change
// (DIF_PROPERTYCHANGE with DICS_PROPCHANGE) asks the machine to remove the
// device and start it again, which an administrator alone may.
#define ORVA_BRIDGE_BUILD
#include <windows.h>

#include <setupapi.h>

#include "bridge_calls.h"
#include "orva/bridge/protocol.h"
#include "orva/win32/bridge_client.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orva::win32 {
namespace {

// These four paths are relative to HKEY_LOCAL_MACHINE. The Nt and 98 variants are never mixed:
// windows98() picks the pair wherever a path is built.
constexpr char kClassesNt[] = "SYSTEM\\CurrentControlSet\\Control\\Class";
constexpr char kClasses98[] = "System\\CurrentControlSet\\Services\\Class";
constexpr char kEnumNt[] = "SYSTEM\\CurrentControlSet\\Enum";
constexpr char kEnum98[] = "Enum";

// The flavour the program sees (Wine's version setting follows the machine).
bool windows98() {
    OSVERSIONINFOA version{};
    // GetVersionExA needs the structure's size filled in beforehand. If the call fails the answer
    // is false, so the Windows 2000 layout is the fallback.
    version.dwOSVersionInfoSize = sizeof version;
    return GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
}

// Compares without regard to case and independently of the user's locale. Explicit lengths are
// passed, so neither text needs a terminating NUL, and texts of different size are unequal before
// the comparison runs.
bool same_text(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                          b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

// A machine key, closed when it goes.
class Key {
  public:
    // A key that can't be opened leaves the object empty instead of raising an error. subkeys()
    // then gives an empty list and text() gives nothing, so callers can chain lookups without
    // testing each key.
    Key(HKEY base, const std::string& path) {
        if (orva_RegOpenKeyExA(base, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) {
            key_ = nullptr;
        }
    }
    ~Key() {
        if (key_ != nullptr) {
            orva_RegCloseKey(key_);
        }
    }
    // A copy would close the same handle a second time in its destructor.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    explicit operator bool() const { return key_ != nullptr; }

    // Enumerates by rising index until the call reports anything but success, which is also how
    // the normal end of the list shows itself.
    std::vector<std::string> subkeys() const {
        std::vector<std::string> names;
        for (DWORD index = 0; key_ != nullptr; ++index) {
            char name[260];
            // The call overwrites the length with that of the name it returned, so the full buffer
            // size has to be set again for each index.
            DWORD length = sizeof name;
            if (orva_RegEnumKeyExA(key_, index, name, &length, nullptr, nullptr, nullptr,
                                   nullptr) != ERROR_SUCCESS) {
                break;
            }
            names.emplace_back(name, length);
        }
        return names;
    }
    // A REG_SZ value up to its first NUL (the machine adds none).
    std::optional<std::string> text(const char* name) const {
        // A value longer than this buffer makes the query fail and is reported as absent, just
        // like a missing value or one that is not text.
        char data[512];
        DWORD type = 0;
        DWORD length = sizeof data;
        if (key_ == nullptr ||
            orva_RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                  &length) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ)) {
            return std::nullopt;
        }
        // The search is bounded by the returned length, so data without a NUL is taken whole and
        // an empty value gives an empty string.
        const std::size_t end = std::find(data, data + length, 0) - data;
        return std::string(data, end);
    }

  private:
    HKEY key_ = nullptr;
};

// Accepts the registry's braced form only: 32 hex digits, 4 hyphens and 2 braces make the 38
// characters. All eleven fields must convert, otherwise there is no result.
std::optional<GUID> parse_guid(const std::string& text) {
    GUID guid{};
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    if (text.size() != 38 ||
        std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0],
                    &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
        return std::nullopt;
    }
    // The fields are scanned into plain unsigned integers and narrowed afterwards, since %x writes
    // a whole unsigned int. The last two groups arrive byte by byte, so a final group of
    // 08002BE10318 fills Data4[2] to Data4[7] with 08, 00, 2B, E1, 03 and 18.
    guid.Data1 = d1;
    guid.Data2 = static_cast<WORD>(d2);
    guid.Data3 = static_cast<WORD>(d3);
    for (int i = 0; i < 8; ++i) {
        guid.Data4[i] = static_cast<BYTE>(b[i]);
    }
    return guid;
}

// A bytewise comparison is enough because a GUID's members (4 + 2 + 2 + 8 bytes) leave no padding
// between them.
bool same_guid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A Windows 98 class without a "ClassGUID": a GUID made from its name
// (FNV-1a), the same for the same name in every call of the process.
GUID made_up_guid(const std::string& name) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (char c : name) {
        // ASCII letters are hashed in upper case, so "Net" and "NET" give the same GUID, in
        // keeping with the case-blind registry. The multiplication below relies on 64-bit
        // wraparound.
        hash ^= static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        hash *= 0x100000001B3ull;
    }
    GUID guid{};
    // The hash is spread over the first three fields: bits 0 to 31, bits 32 to 47, and bits 48 to
    // 59 under a fixed top digit 4. That digit and the 0x80 below give the value the version and
    // variant marks of an ordinary random GUID.
    guid.Data1 = static_cast<DWORD>(hash);
    guid.Data2 = static_cast<WORD>(hash >> 32);
    guid.Data3 = 0x4000 | static_cast<WORD>((hash >> 48) & 0x0FFF);
    guid.Data4[0] = 0x80;
    for (int i = 1; i < 8; ++i) {
        // These bytes depend on the name's length alone, reduced modulo 256. For "Net", 3 * 31 =
        // 93, so they run from 94 to 100.
        guid.Data4[i] = static_cast<BYTE>(name.size() * 31u + i);
    }
    return guid;
}

// Ties the GUID that programs use to the registry key that holds the class, and so translates in
// both directions.
struct MachineClass {
    GUID guid;
    std::string key; // the class key's name below the classes' root
};

// Reads the registry afresh on each call. A GUID handed out by one call is looked up in a newly
// built list by the next, which works for made-up GUIDs only because made_up_guid is
// deterministic.
std::vector<MachineClass> machine_classes() {
    std::vector<MachineClass> classes;
    const bool w98 = windows98();
    Key root(HKEY_LOCAL_MACHINE, w98 ? kClasses98 : kClassesNt);
    for (const std::string& name : root.subkeys()) {
        if (!w98) {
            // Subkeys whose names are not GUIDs are skipped here, while on Windows 98 every subkey
            // counts as a class.
            if (auto guid = parse_guid(name)) {
                classes.push_back({*guid, name});
            }
            continue;
        }
        Key key(HKEY_LOCAL_MACHINE, std::string(kClasses98) + "\\" + name);
        auto written = key.text("ClassGUID");
        // A "ClassGUID" that is present but malformed is treated like a missing one and replaced
        // by the made-up GUID.
        auto guid = written ? parse_guid(*written) : std::nullopt;
        classes.push_back({guid ? *guid : made_up_guid(name), name});
    }
    return classes;
}

// The class's name: its "Class" value on Windows 2000, its key's name on 98.
std::string class_name(const MachineClass& c) {
    if (windows98()) {
        return c.key;
    }
    Key key(HKEY_LOCAL_MACHINE, std::string(kClassesNt) + "\\" + c.key);
    // A class key without a "Class" value yields an empty name.
    return key.text("Class").value_or("");
}

// A snapshot taken when the set is built; later changes in the registry do not alter it.
struct Device {
    std::string instance; // below Enum: "ISAPNP\ORV0100\0000"
    std::string driver;   // the "Driver" value: the class instance
};

// What an HDEVINFO points to. The device list is filled before the handle is given out and does
// not change afterwards, so the positions stored in callers' records stay valid for the life of
// the set.
struct DeviceSet {
    GUID guid{};
    std::vector<Device> devices;
    // Class-install parameters by device index; -1 for the set's own.
    std::map<long, SP_PROPCHANGE_PARAMS> parameters;
};

std::mutex sets_lock;
// The live handles. A set is entered here when created and taken out when destroyed, both under
// sets_lock.
std::set<DeviceSet*> sets;

DeviceSet* device_set(HDEVINFO handle) {
    std::lock_guard lock(sets_lock);
    auto* set = static_cast<DeviceSet*>(handle);
    // The pointer is only compared with the table, never followed, so INVALID_HANDLE_VALUE or a
    // null handle gives null.
    return sets.contains(set) ? set : nullptr;
}

// The device a caller's record names (its Reserved field holds index + 1).
const Device* device_of(DeviceSet* set, PSP_DEVINFO_DATA data, long* index = nullptr) {
    if (set == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) ||
        data->Reserved == 0 || data->Reserved > set->devices.size()) {
        return nullptr;
    }
    if (index != nullptr) {
        *index = static_cast<long>(data->Reserved - 1);
    }
    return &set->devices[data->Reserved - 1];
}

std::string enum_path(const Device& device) {
    return std::string(windows98() ? kEnum98 : kEnumNt) + "\\" + device.instance;
}

} // namespace
} // namespace orva::win32

using namespace orva::win32;

extern "C" {

// Supports the usual two calls: one with a null list and size 0 to learn the count, one with room
// for it. With two matches and a size of 1, *required becomes 2, nothing is written to the list
// and the call fails. No match at all succeeds with a count of 0.
ORVA_BRIDGE_API BOOL WINAPI orva_SetupDiClassGuidsFromNameA(PCSTR name, LPGUID list, DWORD size,
                                                            PDWORD required) {
    if (name == nullptr || required == nullptr || (list == nullptr && size > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<GUID> found;
    for (const MachineClass& c : machine_classes()) {
        if (same_text(class_name(c), name)) {
            found.push_back(c.guid);
        }
    }
    *required = static_cast<DWORD>(found.size());
    if (size < found.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        list[i] = found[i];
    }
    return TRUE;
}

// The enumerator and window arguments are ignored, and DIGCF_ALLCLASSES is the only flag examined.
// A GUID that matches no class still yields a valid handle, to an empty set, which the caller must
// destroy like any other.
ORVA_BRIDGE_API HDEVINFO WINAPI orva_SetupDiGetClassDevsA(const GUID* guid, PCSTR, HWND,
                                                          DWORD flags) {
    if (guid == nullptr || (flags & DIGCF_ALLCLASSES) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The class instance prefix the devices' "Driver" values start with.
    std::string prefix;
    for (const MachineClass& c : machine_classes()) {
        if (same_guid(c.guid, *guid)) {
            // The trailing backslash keeps "Net" from also matching "NetTrans\0000". If several
            // classes share the GUID, the last one listed decides.
            prefix = c.key + "\\";
        }
    }
    auto set = std::make_unique<DeviceSet>();
    set->guid = *guid;
    // Without this test an unknown GUID would leave an empty prefix, which every non-empty
    // "Driver" value would match.
    if (!prefix.empty()) {
        const std::string root = windows98() ? kEnum98 : kEnumNt;
        Key enumerators(HKEY_LOCAL_MACHINE, root);
        // Walks the three levels below Enum, so "ISAPNP", "ORV0100" and "0000" combine to the path
        // "ISAPNP\ORV0100\0000". Each Key closes as its loop body ends.
        for (const std::string& bus : enumerators.subkeys()) {
            Key ids(HKEY_LOCAL_MACHINE, root + "\\" + bus);
            for (const std::string& id : ids.subkeys()) {
                Key instances(HKEY_LOCAL_MACHINE, root + "\\" + bus + "\\" + id);
                for (const std::string& instance : instances.subkeys()) {
                    const std::string path = bus + "\\" + id + "\\" + instance;
                    Key key(HKEY_LOCAL_MACHINE, root + "\\" + path);
                    const std::string driver = key.text("Driver").value_or("");
                    // The value must be strictly longer than the prefix, so something has to
                    // follow the backslash. A device without a "Driver" value has an empty text
                    // here and drops out.
                    if (driver.size() > prefix.size() &&
                        same_text(driver.substr(0, prefix.size()), prefix)) {
                        set->devices.push_back({path, driver});
                    }
                }
            }
        }
    }
    // The lock is taken only after the registry walk, so other threads can use their handles
    // meanwhile. From release() on, the handle owns the set until
    // orva_SetupDiDestroyDeviceInfoList deletes it.
    std::lock_guard lock(sets_lock);
    DeviceSet* handle = set.release();
    sets.insert(handle);
    return handle;
}

// Callers count the index up from 0 until ERROR_NO_MORE_ITEMS. The record must have its cbSize set
// beforehand; the filled record is what the other functions take to identify the device.
ORVA_BRIDGE_API BOOL WINAPI orva_SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index,
                                                       PSP_DEVINFO_DATA data) {
    DeviceSet* set = device_set(handle);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (index >= set->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->ClassGuid = set->guid;
    // Both numbers are positions within this set, counted from 1. device_of reads Reserved back,
    // so the two must change together.
    data->DevInst = index + 1;
    data->Reserved = index + 1;
    return TRUE;
}

// The scope and hardware profile arguments are ignored. On success the caller owns the key and has
// to close it; failure is INVALID_HANDLE_VALUE, not null.
ORVA_BRIDGE_API HKEY WINAPI orva_SetupDiOpenDevRegKey(HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD,
                                                      DWORD, DWORD key_type, REGSAM access) {
    const Device* device = device_of(device_set(handle), data);
    if (device == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    std::string path;
    if (key_type == DIREG_DRV) {
        // The "Driver" value is already a path below the classes' root, so "Net\0000" on Windows
        // 98 leads to System\CurrentControlSet\Services\Class\Net\0000.
        path = std::string(windows98() ? kClasses98 : kClassesNt) + "\\" + device->driver;
    } else if (key_type == DIREG_DEV) {
        // Windows 98 keeps a device's own values in its enumeration key.
        path = enum_path(*device) + (windows98() ? "" : "\\Device Parameters");
    } else {
        SetLastError(ERROR_INVALID_FLAGS);
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    HKEY key = nullptr;
    const LONG status = orva_RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
    if (status != ERROR_SUCCESS) {
        // Registry functions return their error instead of setting it, so it is passed on to the
        // last error, where setupapi callers look for it.
        SetLastError(static_cast<DWORD>(status));
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    return key;
}

ORVA_BRIDGE_API BOOL WINAPI orva_SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle,
                                                                   PSP_DEVINFO_DATA data,
                                                                   DWORD property, PDWORD type,
                                                                   PBYTE buffer, DWORD size,
                                                                   PDWORD required) {
    const Device* device = device_of(device_set(handle), data);
    if (device == nullptr || (buffer == nullptr && size > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Two properties are served, each from a value in the device's enumeration key. Any other
    // leaves name null and ends in ERROR_INVALID_DATA, the same answer as for a value that is
    // absent.
    const char* name = property == SPDRP_FRIENDLYNAME ? "FriendlyName"
                       : property == SPDRP_DEVICEDESC ? "DeviceDesc"
                                                      : nullptr;
    HKEY key = nullptr;
    // A null name is tested first so that no key is opened on that path, and none needs closing
    // before the return.
    if (name == nullptr || orva_RegOpenKeyExA(HKEY_LOCAL_MACHINE, enum_path(*device).c_str(), 0,
                                              KEY_READ, &key) != ERROR_SUCCESS) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    DWORD value_type = 0;
    // Goes in as the buffer's capacity and comes back as the size of the data, which is what
    // *required reports.
    DWORD length = size;
    const LONG status = orva_RegQueryValueExA(key, name, nullptr, &value_type, buffer, &length);
    // Closed before the status is examined, so none of the returns below has to do it.
    orva_RegCloseKey(key);
    if (required != nullptr) {
        *required = length;
    }
    if (type != nullptr) {
        *type = value_type;
    }
    // A registry query without a buffer succeeds and gives only the size, whereas setupapi callers
    // expect ERROR_INSUFFICIENT_BUFFER when they ask for it. *required is already set by then.
    if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && buffer == nullptr)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (status != ERROR_SUCCESS) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return TRUE;
}

// Stores parameters for a later orva_SetupDiCallClassInstaller; nothing reaches the device here. A
// null data addresses the whole set, and a null header removes what was stored for that device or
// set.
ORVA_BRIDGE_API BOOL WINAPI orva_SetupDiSetClassInstallParamsA(HDEVINFO handle,
                                                               PSP_DEVINFO_DATA data,
                                                               PSP_CLASSINSTALL_HEADER header,
                                                               DWORD size) {
    DeviceSet* set = device_set(handle);
    long index = -1;
    // device_of both validates the record and fills index. With a null data it is not called, and
    // index keeps the -1 that stands for the set itself.
    if (set == nullptr || (data != nullptr && device_of(set, data, &index) == nullptr) ||
        (header != nullptr && (header->cbSize != sizeof(SP_CLASSINSTALL_HEADER) ||
                               size < sizeof(SP_CLASSINSTALL_HEADER)))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (header == nullptr) {
        set->parameters.erase(index);
        return TRUE;
    }
    SP_PROPCHANGE_PARAMS parameters{};
    // Copies no more than the caller supplied and no more than the structure holds. Fields beyond
    // a short buffer stay zero, and the caller may free its buffer afterwards.
    std::memcpy(&parameters, header, std::min<std::size_t>(size, sizeof parameters));
    set->parameters[index] = parameters;
    return TRUE;
}

// Needs parameters stored earlier through orva_SetupDiSetClassInstallParamsA on the same set. A
// null or unknown handle is caught by the device check, since device_of returns null for a null
// set.
ORVA_BRIDGE_API BOOL WINAPI orva_SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO handle,
                                                           PSP_DEVINFO_DATA data) {
    DeviceSet* set = device_set(handle);
    long index = -1;
    const Device* device = device_of(set, data, &index);
    if (device == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (function != DIF_PROPERTYCHANGE) {
        // Tells the caller that no class installer took care of the request and the default action
        // is left to it.
        SetLastError(ERROR_DI_DO_DEFAULT);
        return FALSE;
    }
    // The device's own parameters come first and the set's serve as fallback. An entry of its own
    // wins even if it asks for something else, in which case the call fails without trying the
    // set's.
    auto found = set->parameters.find(index);
    if (found == set->parameters.end()) {
        found = set->parameters.find(-1);
    }
    if (found == set->parameters.end() ||
        found->second.ClassInstallHeader.InstallFunction != DIF_PROPERTYCHANGE ||
        found->second.StateChange != DICS_PROPCHANGE) {
        SetLastError(ERROR_NO_CLASSINSTALL_PARAMS);
        return FALSE;
    }
    // The device is named by its instance path below Enum, not by its number, which means
    // something within this set only. A nonzero error in the answer becomes the caller's last
    // error.
    const orva::bridge::Done done = call_now(orva::bridge::DeviceRestart{0, device->instance});
    if (done.error != 0) {
        SetLastError(done.error);
        return FALSE;
    }
    return TRUE;
}

// Declared ahead of its definition because the export table below takes its address.
ORVA_BRIDGE_API BOOL WINAPI orva_SetupDiDestroyDeviceInfoList(HDEVINFO handle);

} // extern "C"

namespace {

// The linker places this symbol at the start of the module. A module handle is its load address,
// so the symbol's address is this library's own handle.
extern "C" IMAGE_DOS_HEADER __ImageBase;
HMODULE self() {
    return reinterpret_cast<HMODULE>(&__ImageBase);
}

struct Export {
    const char* name;
    FARPROC function;
};

// Brings functions of different signatures to the one pointer type the table holds. Callers must
// cast back to the true signature before calling.
template <typename F> FARPROC as_proc(F* function) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function));
}

// Maps the names programs ask for to the functions here. A new function can be found through
// orva_GetProcAddress only once it is listed.
const Export kSetupExports[] = {
    {"SetupDiClassGuidsFromNameA", as_proc(orva_SetupDiClassGuidsFromNameA)},
    {"SetupDiGetClassDevsA", as_proc(orva_SetupDiGetClassDevsA)},
    {"SetupDiEnumDeviceInfo", as_proc(orva_SetupDiEnumDeviceInfo)},
    {"SetupDiOpenDevRegKey", as_proc(orva_SetupDiOpenDevRegKey)},
    {"SetupDiGetDeviceRegistryPropertyA", as_proc(orva_SetupDiGetDeviceRegistryPropertyA)},
    {"SetupDiSetClassInstallParamsA", as_proc(orva_SetupDiSetClassInstallParamsA)},
    {"SetupDiCallClassInstaller", as_proc(orva_SetupDiCallClassInstaller)},
    {"SetupDiDestroyDeviceInfoList", as_proc(orva_SetupDiDestroyDeviceInfoList)},
};

} // namespace

extern "C" {

// "setupapi.dll" is this library, which never unloads with it.
ORVA_BRIDGE_API HMODULE WINAPI orva_LoadLibraryA(LPCSTR name) {
    // The null test must come first, as same_text builds a std::string from the name. The match
    // ignores case, but a name with a directory in front goes to the system.
    if (name != nullptr && (same_text(name, "setupapi.dll") || same_text(name, "setupapi"))) {
        return self();
    }
    return ::LoadLibraryA(name);
}

ORVA_BRIDGE_API FARPROC WINAPI orva_GetProcAddress(HMODULE module, LPCSTR name) {
    if (module != self()) {
        return ::GetProcAddress(module, name);
    }
    // Names only: an ordinal's "name" is a small number, not a text.
    if (reinterpret_cast<std::uintptr_t>(name) > 0xFFFF) {
        for (const Export& e : kSetupExports) {
            // The match is exact, case included, as with the system's own lookup. Unknown names
            // and ordinals both end in ERROR_PROC_NOT_FOUND below.
            if (std::strcmp(e.name, name) == 0) {
                return e.function;
            }
        }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

ORVA_BRIDGE_API BOOL WINAPI orva_FreeLibrary(HMODULE module) {
    // orva_LoadLibraryA takes no reference when it hands out this library, so there is none to
    // give back; passing the call on would release one that belongs to somebody else.
    return module == self() ? TRUE : ::FreeLibrary(module);
}

BOOL WINAPI orva_SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    std::lock_guard lock(sets_lock);
    auto* set = static_cast<DeviceSet*>(handle);
    // Removal from the table decides whether the handle is valid, before anything is deleted.
    // Destroying the same handle twice in a row therefore fails with ERROR_INVALID_HANDLE instead
    // of freeing it again.
    if (sets.erase(set) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete set;
    return TRUE;
}

} // extern "C"
