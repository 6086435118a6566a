// CAPI2032.DLL under Wine against orva-pc's bridge machine (the driver
// without adapters): the program loads our DLL, finds every export by
// ordinal and by name, and calls each of them the way an application does.
// Each step prints "ok STEP"; the last line is "OK" only when every step
// passed.
//
//   capi_smoke            (ORVA_BRIDGE names the bridge file)
//   capi_smoke unload     (applications held at an unload are released)
//   capi_smoke missing    (run without ORVA_BRIDGE: the DLL must not load)
#include <windows.h>

#include "capi2032.h"

#include "steps.h"
#include <cstdint>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using orva::win32_test::check;
using orva::win32_test::failures;
using orva::win32_test::finish;

// The exports, as the program finds them by ordinal.
struct Capi {
    decltype(&CAPI_REGISTER) Register;
    decltype(&CAPI_RELEASE) Release;
    decltype(&CAPI_PUT_MESSAGE) PutMessage;
    decltype(&CAPI_GET_MESSAGE) GetMessage;
    decltype(&CAPI_WAIT_FOR_SIGNAL) WaitForSignal;
    decltype(&CAPI_GET_MANUFACTURER) GetManufacturer;
    decltype(&CAPI_GET_VERSION) GetVersion;
    decltype(&CAPI_GET_SERIAL_NUMBER) GetSerialNumber;
    decltype(&CAPI_GET_PROFILE) GetProfile;
    decltype(&CAPI_INSTALLED) Installed;
    decltype(&CAPI_MANUFACTURER_LOOPBACK) Loopback;
    decltype(&CAPI_MANUFACTURER_GET_CARD_NUM) GetCardNum;
    decltype(&CAPI_MANUFACTURER_GET_CARD_NAME) GetCardName;
};

struct Export {
    WORD ordinal;
    const char* name;
};

constexpr Export kExports[] = {
    {1, "CAPI_REGISTER"},
    {2, "CAPI_RELEASE"},
    {3, "CAPI_PUT_MESSAGE"},
    {4, "CAPI_GET_MESSAGE"},
    {5, "CAPI_WAIT_FOR_SIGNAL"},
    {6, "CAPI_GET_MANUFACTURER"},
    {7, "CAPI_GET_VERSION"},
    {8, "CAPI_GET_SERIAL_NUMBER"},
    {9, "CAPI_GET_PROFILE"},
    {10, "CAPI_INSTALLED"},
    {99, "CAPI_MANUFACTURER_LOOPBACK"},
    {100, "CAPI_MANUFACTURER_GET_CARD_NUM"},
    {101, "CAPI_MANUFACTURER_GET_CARD_NAME"},
};

template <typename F> void bind(HMODULE module, WORD ordinal, F& to) {
    to = reinterpret_cast<F>(
        reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))));
}

bool resolve(HMODULE module, Capi& capi) {
    bool all = true;
    for (const Export& e : kExports) {
        FARPROC by_ordinal = GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal));
        FARPROC by_name = GetProcAddress(module, e.name);
        if (by_ordinal == nullptr || by_ordinal != by_name) {
            std::printf("export %s is not ordinal %u\n", e.name, e.ordinal);
            all = false;
        }
    }
    bind(module, 1, capi.Register);
    bind(module, 2, capi.Release);
    bind(module, 3, capi.PutMessage);
    bind(module, 4, capi.GetMessage);
    bind(module, 5, capi.WaitForSignal);
    bind(module, 6, capi.GetManufacturer);
    bind(module, 7, capi.GetVersion);
    bind(module, 8, capi.GetSerialNumber);
    bind(module, 9, capi.GetProfile);
    bind(module, 10, capi.Installed);
    bind(module, 99, capi.Loopback);
    bind(module, 100, capi.GetCardNum);
    bind(module, 101, capi.GetCardName);
    return all;
}

void put16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

unsigned get16(const std::uint8_t* p) {
    return p[0] | p[1] << 8;
}

// MANUFACTURER_REQ on controller 0 asking for a bundle: without adapters
// the driver answers with a MANUFACTURER_CONF of 20 bytes, a message that
// a machine without adapters can produce.
struct MlpOnRequest {
    std::uint8_t bytes[20];
};

MlpOnRequest mlp_on(DWORD applid, unsigned number) {
    MlpOnRequest m{};
    put16(m.bytes, sizeof m.bytes);
    put16(m.bytes + 2, applid);
    m.bytes[4] = 0xFF;
    m.bytes[5] = 0x80;
    put16(m.bytes + 6, number);
    const std::uint32_t function = 0x80000022;
    std::memcpy(m.bytes + 12, &function, sizeof function);
    return m;
}

bool is_mlp_conf(const void* message, DWORD applid, unsigned number) {
    const auto* m = static_cast<const std::uint8_t*>(message);
    return get16(m) == 20 && get16(m + 2) == applid && m[4] == 0xFF && m[5] == 0x81 &&
           get16(m + 6) == number;
}

struct Waiter {
    const Capi* capi;
    DWORD applid;
    DWORD result;
};

DWORD WINAPI wait_entry(LPVOID parameter) {
    auto* w = static_cast<Waiter*>(parameter);
    w->result = w->capi->WaitForSignal(w->applid);
    return 0;
}

void identity_steps(const Capi& capi) {
    check(capi.Installed() == 0, "installed");
    char manufacturer[64] = {};
    DWORD info = capi.GetManufacturer(manufacturer);
    check(info == 0 && std::strcmp(manufacturer, "ISDNORVA") == 0, "manufacturer", info);
    DWORD major = 0, minor = 0, manu_major = 0, manu_minor = 0;
    info = capi.GetVersion(&major, &minor, &manu_major, &manu_minor);
    check(info == 0 && major == 2 && minor == 0 && manu_major == 3 && manu_minor == 4, "version",
          info);
    char serial[64];
    std::memset(serial, 'x', sizeof serial);
    info = capi.GetSerialNumber(serial);
    bool digits = true;
    for (int i = 0; i < 7; ++i) {
        digits = digits && serial[i] >= '0' && serial[i] <= '9';
    }
    check(info == 0 && digits && serial[7] == 0 && serial[8] == 'x', "serial number", info);
    std::uint8_t profile[64];
    std::memset(profile, 0xEE, sizeof profile);
    info = capi.GetProfile(profile, 1);
    check(info == 0x2002, "the profile of a controller without adapter is refused with 0x2002",
          info);
    check(capi.GetCardNum() == 0, "no adapters");
    char name[16] = {};
    check(capi.GetCardName(0, name, sizeof name) == 0, "no adapter name");
    check(capi.Loopback(0) == 0xFFFF, "no loopback without an adapter");
}

void application_steps(const Capi& capi) {
    DWORD first = 0xFFFF, second = 0xFFFF;
    DWORD info = capi.Register(2048, 2, 7, 2048, &first);
    check(info == 0 && first != 0 && first != 0xFFFF, "register", info);
    info = capi.Register(2048, 2, 7, 2048, &second);
    check(info == 0 && second != 0 && second != first, "register a second", info);

    void* message = nullptr;
    info = capi.GetMessage(first, &message);
    check(info == 0x1104 && message == nullptr, "empty queue", info);

    // Unknown ids are the library's own answer.
    const DWORD unknown = 0x7777;
    MlpOnRequest request = mlp_on(unknown, 1);
    check(capi.Release(unknown) == 0x1101, "release of an unknown id");
    check(capi.PutMessage(unknown, request.bytes) == 0x1101, "put of an unknown id");
    check(capi.GetMessage(unknown, &message) == 0x1101, "get of an unknown id");
    check(capi.WaitForSignal(unknown) == 0x1101, "wait of an unknown id");
    // A message naming an application the driver does not know on this
    // handle: the driver's invalid handle comes back as 0x1101.
    info = capi.PutMessage(first, request.bytes);
    check(info == 0x1101, "the driver's unknown application", info);

    // Lengths the library refuses itself.
    std::uint8_t short_message[12] = {11, 0};
    check(capi.PutMessage(first, short_message) == 0x1102, "message under 12 octets");
    static std::uint8_t data[2560];
    std::uint8_t data_b3[30] = {30, 0};
    put16(data_b3 + 2, first);
    data_b3[4] = 0x86;
    data_b3[5] = 0x80;
    data_b3[8] = 1;
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(data);
    std::memcpy(data_b3 + 22, &address, sizeof address);
    put16(data_b3 + 16, 2560 - 30 + 1);
    check(capi.PutMessage(first, data_b3) == 0x1102, "message and data over 2560 bytes");
    put16(data_b3 + 16, 2048);
    info = capi.PutMessage(first, data_b3);
    check(info != 0x1102 && info != 0x1101, "a DATA_B3_REQ of 2048 bytes goes to the driver", info);
    // This machine has no controller 1: the refusal comes in the confirmation.
    info = capi.GetMessage(first, &message);
    const auto* conf = static_cast<const std::uint8_t*>(message);
    check(info == 0 && conf != nullptr && conf[4] == 0x86 && conf[5] == 0x81 &&
              (conf[14] | conf[15] << 8) == 0x2007,
          "the DATA_B3_REQ's refusal is confirmed with 0x2007", info);

    // A message waiting: the wait returns at once, the get fetches it.
    request = mlp_on(first, 41);
    info = capi.PutMessage(first, request.bytes);
    check(info == 0, "put", info);
    info = capi.WaitForSignal(first);
    check(info == 0, "wait with a message waiting", info);
    info = capi.GetMessage(first, &message);
    check(info == 0 && message != nullptr && is_mlp_conf(message, first, 41), "get", info);
    void* kept = message;

    // Nothing waiting: the wait returns once a message is queued.
    Waiter waiter{&capi, second, 0xDEAD};
    HANDLE thread = CreateThread(nullptr, 0, wait_entry, &waiter, 0, nullptr);
    check(WaitForSingleObject(thread, 200) == WAIT_TIMEOUT, "the wait waits");
    request = mlp_on(second, 42);
    info = capi.PutMessage(second, request.bytes);
    check(info == 0 && WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0 && waiter.result == 0,
          "the wait returns when a message is queued", waiter.result);
    CloseHandle(thread);

    // Two applications fetch in turn; each message stays intact until its
    // own application fetches again.
    void* other = nullptr;
    info = capi.GetMessage(second, &other);
    check(info == 0 && other != kept && is_mlp_conf(other, second, 42) &&
              is_mlp_conf(kept, first, 41),
          "two applications' messages", info);
    info = capi.GetMessage(first, &message);
    check(info == 0x1104 && is_mlp_conf(other, second, 42), "the other's message stays", info);

    check(capi.Release(first) == 0, "release");
    check(capi.Release(first) == 0x1101, "no second release");
    check(capi.Release(second) == 0, "release the second");
}

// Registers applications until the driver refuses one (it holds 20 at the
// most); the count.
int register_all(const Capi& capi) {
    int count = 0;
    DWORD id = 0;
    while (count < 64 && capi.Register(2048, 1, 7, 2048, &id) == 0) {
        ++count;
    }
    return count;
}

// Unloading the library releases the applications it holds: after the
// unload a fresh load can register as many again.
void unload_steps(HMODULE module, const Capi& capi) {
    const int held = register_all(capi);
    check(held > 0 && held <= 20, "applications up to the driver's limit",
          static_cast<unsigned long>(held));
    check(FreeLibrary(module), "unload", GetLastError());
    module = LoadLibraryA("capi2032.dll");
    check(module != nullptr, "load again", GetLastError());
    if (module == nullptr) {
        return;
    }
    Capi again{};
    resolve(module, again);
    const int after = register_all(again);
    check(after == held, "the unload released every application",
          static_cast<unsigned long>(after));
}

bool is_our_dll(HMODULE module) {
    char path[MAX_PATH] = {};
    char self[MAX_PATH] = {};
    GetModuleFileNameA(module, path, sizeof path);
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string dll = path, exe = self;
    const auto dir = [](const std::string& p) { return p.substr(0, p.find_last_of('\\') + 1); };
    std::printf("capi2032 from %s\n", path);
    return dir(dll) == dir(exe);
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    HMODULE module = LoadLibraryA("capi2032.dll");
    if (mode == "missing") {
        const DWORD error = GetLastError();
        check(module == nullptr && error == ERROR_DLL_INIT_FAILED,
              "without the device the library does not load", error);
        return finish();
    }
    check(module != nullptr, "load", GetLastError());
    if (module == nullptr) {
        return finish();
    }
    check(is_our_dll(module), "ours, not the system's");
    Capi capi{};
    check(resolve(module, capi), "exports by ordinal");
    if (mode == "unload") {
        unload_steps(module, capi);
        return finish();
    }
    identity_steps(capi);
    application_steps(capi);
    return finish();
}
