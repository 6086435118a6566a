/* The settings store's registry over the Win32 registry calls (see
   registry_win32.h). A key of ours is the HKEY itself. */
#include <windows.h>

#include "orva/win32/redirect.h"

#include "registry_win32.h"

namespace orva::config {

namespace {

HKEY Base(RegKey base) {
    return base != 0 ? reinterpret_cast<HKEY>(base) : HKEY_LOCAL_MACHINE;
}

// Each method forwards one call to the Win32 registry and folds the result into the store's terms:
// a key or 0, a bool, or a ReadStatus. The object holds no state, so a key stays open until the
// caller hands it to Close.
class Win32Registry : public Registry {
  public:
    // Any failure gives 0, whether the key is absent or access is denied. Base reads 0 as
    // HKEY_LOCAL_MACHINE, so a caller must test the result before using it as the base of another
    // call.
    RegKey Open(RegKey base, const char* path, bool write) override {
        HKEY key = nullptr;
        if (RegOpenKeyExA(Base(base), path, 0, write ? KEY_READ | KEY_WRITE : KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return 0;
        }
        return reinterpret_cast<RegKey>(key);
    }
    RegKey Create(RegKey base, const char* path) override {
        HKEY key = nullptr;
        DWORD disposition = 0;
        // RegCreateKeyExA opens the key if it already exists. The disposition that tells the two
        // cases apart is dropped, so callers see only a key or 0.
        if (RegCreateKeyExA(Base(base), path, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                            &disposition) != ERROR_SUCCESS) {
            return 0;
        }
        return reinterpret_cast<RegKey>(key);
    }
    void Close(RegKey key) override { RegCloseKey(reinterpret_cast<HKEY>(key)); }
    bool Subkey(RegKey key, std::uint32_t index, char* name, std::size_t size) override {
        // A key name has at most 255 characters, so 256 bytes hold it with its terminator. On
        // return the length leaves the terminator out, which is what the string_view needs.
        char found[256];
        DWORD length = sizeof found;
        if (RegEnumKeyExA(reinterpret_cast<HKEY>(key), index, found, &length, nullptr, nullptr,
                          nullptr, nullptr) != ERROR_SUCCESS) {
            return false;
        }
        CopyField(name, size, std::string_view(found, length));
        return true;
    }
    ReadStatus Read(RegKey key, const char* name, std::uint32_t* type, void* data,
                    std::uint32_t* size) override {
        DWORD t = 0;
        // On entry *size is the room in data, on success the bytes stored there. On too_long and
        // missing, *type and *size keep the caller's values.
        DWORD length = *size;
        const LONG status = RegQueryValueExA(reinterpret_cast<HKEY>(key), name, nullptr, &t,
                                             static_cast<BYTE*>(data), &length);
        if (status == ERROR_MORE_DATA) {
            return ReadStatus::too_long;
        }
        if (status != ERROR_SUCCESS) {
            return ReadStatus::missing;
        }
        *type = t;
        *size = length;
        return ReadStatus::ok;
    }
    bool Write(RegKey key, const char* name, std::uint32_t type, const void* data,
               std::uint32_t size) override {
        return RegSetValueExA(reinterpret_cast<HKEY>(key), name, 0, type,
                              static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    }
};

} // namespace

Registry& MachineRegistry() {
    static Win32Registry registry;
    return registry;
}

} // namespace orva::config
