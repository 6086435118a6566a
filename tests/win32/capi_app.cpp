// A CAPI 2.0 application of ours under Wine, through CAPI2032 and the bridge
// to orva-pc's machine of two boards: "alpha" on line-a (number 11) and
// "beta" on line-b (number 21). Each step prints "ok STEP" or "FAILED STEP";
// the last line is "OK" only when every step passed, and the exit code is
// then 0.
//
//   capi_app call        two applications of this process: the library's
//                        queries, a call from alpha to beta answered by the
//                        second application, data both ways, release
//   capi_app kill        a call to a copy of this program ("victim") that is
//                        killed mid-call: the call ends here, and beta takes
//                        a new registration and a new call
//   capi_app user|admin  the administrator's manufacturer function is
//                        refused to a user and served to an administrator
//
// A watchdog ends a run that hangs with "FAILED watchdog".
#include <windows.h>

#include "capi_application.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace capi_app;

int failures = 0;

void check(bool ok, const std::string& step, unsigned long detail = 0) {
    if (ok) {
        std::printf("ok %s\n", step.c_str());
    } else {
        std::printf("FAILED %s (0x%lx)\n", step.c_str(), detail);
        ++failures;
    }
    std::fflush(stdout);
}

int finish() {
    std::printf(failures == 0 ? "OK\n" : "FAILED\n");
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}

DWORD WINAPI watchdog(LPVOID) {
    Sleep(90000);
    std::printf("FAILED watchdog\n");
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

// How long a step may take: the machine runs in real time, and a call takes
// about a second to come up.
constexpr int kStepMs = 15000;

// 64 kbit/s HDLC, transparent layers 2 and 3: every block arrives whole as
// one DATA_B3_IND.
const Bytes kHdlc = {0, 0, 1, 0, 0, 0, 0, 0, 0};

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>((seed * 31 + i * 7 + i / 251) & 0xFF);
    }
    return out;
}

// The controller of the board with that name (its card index plus 1); 0
// when none has it.
std::uint32_t controller_of(const char* name) {
    const DWORD cards = CAPI_MANUFACTURER_GET_CARD_NUM();
    for (DWORD i = 0; i < cards; ++i) {
        char card[64] = {};
        if (CAPI_MANUFACTURER_GET_CARD_NAME(i, card, sizeof card) == 1 &&
            std::strcmp(card, name) == 0) {
            return i + 1;
        }
    }
    return 0;
}

// Registers an application on the named board, lets it listen for every
// call and starts its thread.
std::unique_ptr<App> open_app(const char* board, bool answers) {
    auto app = std::make_unique<App>();
    app->name = board;
    app->controller = controller_of(board);
    check(app->controller != 0, std::string(board) + ": its controller");
    if (answers) {
        app->answer_with = kHdlc;
    }
    const DWORD registered = CAPI_REGISTER(3072, 2, 7, 2048, &app->id);
    check(registered == 0 && app->id != 0, std::string(board) + ": register", registered);
    if (registered != 0) {
        return nullptr;
    }
    void* m = nullptr;
    const DWORD empty = CAPI_GET_MESSAGE(app->id, &m);
    check(empty == kQueueEmpty, std::string(board) + ": nothing waits yet", empty);
    check(app->start(), std::string(board) + ": its thread", GetLastError());
    const DWORD listened = app->listen();
    const bool confirmed = app->wait_until(
        [&] {
            for (const Bytes& c : app->got) {
                if (is(c, kListen, kConf) && c.size() >= 14 && get16(c.data() + 12) == 0) {
                    return true;
                }
            }
            return false;
        },
        kStepMs);
    check(listened == 0 && confirmed, std::string(board) + ": listen", listened);
    return app;
}

// Waits until the application holds `count` messages of the kind.
bool await(App& app, std::uint8_t command, std::uint8_t subcommand, std::size_t count = 1) {
    return app.wait_until([&] { return app.count(command, subcommand) >= count; }, kStepMs);
}

std::uint32_t locked(App& app, std::uint32_t App::*field) {
    std::lock_guard guard(app.lock);
    return app.*field;
}

// How many messages of the kind the application holds.
std::size_t held(App& app, std::uint8_t command, std::uint8_t subcommand) {
    std::lock_guard guard(app.lock);
    return app.count(command, subcommand);
}

// Waits for one more message of the kind than `before`.
bool await_next(App& app, std::uint8_t command, std::uint8_t subcommand, std::size_t before) {
    return await(app, command, subcommand, before + 1);
}

// The CONNECT_REQ parameters of a call to beta's number.
Bytes call_to_beta() {
    Bytes p = {2, 0}; // unrestricted digital information
    p.insert(p.end(), {3, 0x81, '2', '1'});
    p.insert(p.end(), {0, 0, 0});
    p.push_back(static_cast<std::uint8_t>(kHdlc.size()));
    p.insert(p.end(), kHdlc.begin(), kHdlc.end());
    p.insert(p.end(), {0, 0, 0, 0});
    return p;
}

// A call from `from` to beta's number answered by `to`, up to an active
// logical connection on both sides.
bool call(App& from, App& to) {
    const std::size_t confs = held(from, kConnect, kConf);
    const std::size_t offers = held(to, kConnect, kInd);
    const std::size_t active[2] = {held(from, kConnectActive, kInd),
                                   held(to, kConnectActive, kInd)};
    const std::size_t b3[2] = {held(from, kConnectB3Active, kInd),
                               held(to, kConnectB3Active, kInd)};
    const DWORD put = from.put(kConnect, kReq, from.controller, call_to_beta());
    check(put == 0 && await_next(from, kConnect, kConf, confs) && locked(from, &App::plci) != 0,
          "CONNECT_REQ confirmed with a PLCI", put);
    check(await_next(to, kConnect, kInd, offers), "the second application is offered the call");
    const bool up = await_next(from, kConnectActive, kInd, active[0]) &&
                    await_next(to, kConnectActive, kInd, active[1]);
    check(up, "the call is active on both sides");
    if (!up) {
        return false;
    }
    const DWORD put_b3 = from.put(kConnectB3, kReq, locked(from, &App::plci), {0});
    const bool connected = put_b3 == 0 && await_next(from, kConnectB3Active, kInd, b3[0]) &&
                           await_next(to, kConnectB3Active, kInd, b3[1]) &&
                           locked(from, &App::ncci) != 0 && locked(to, &App::ncci) != 0;
    check(connected, "the logical connection is active on both sides", put_b3);
    return connected;
}

// Blocks from one application to the other: each confirmed with info 0,
// each received whole and byte for byte.
void data_one_way(App& from, App& to, const std::vector<Bytes>& blocks, std::uint16_t handle,
                  const char* way) {
    std::size_t confs = 0;
    std::size_t frames = 0;
    {
        std::lock_guard guard(from.lock);
        confs = from.count(kDataB3, kConf);
    }
    {
        std::lock_guard guard(to.lock);
        frames = to.frames.size();
    }
    const std::uint32_t ncci = locked(from, &App::ncci);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::lock_guard guard(from.lock);
        const DWORD put =
            from.put_locked(data_b3_req(from.id, from.number++, ncci, blocks[i].data(),
                                        blocks[i].size(), static_cast<std::uint16_t>(handle + i)));
        check(put == 0,
              std::string(way) + ": DATA_B3_REQ of " + std::to_string(blocks[i].size()) +
                  " bytes taken",
              put);
    }
    const bool confirmed = await(from, kDataB3, kConf, confs + blocks.size());
    bool infos = confirmed;
    if (confirmed) {
        std::lock_guard guard(from.lock);
        std::size_t seen = 0;
        for (const Bytes& m : from.got) {
            if (is(m, kDataB3, kConf) && seen++ >= confs) {
                const std::size_t i = seen - confs - 1;
                infos = infos && m.size() >= 16 && get16(m.data() + 12) == handle + i &&
                        get16(m.data() + 14) == 0;
            }
        }
    }
    check(infos, std::string(way) + ": each block confirmed with its handle and info 0");
    const bool arrived =
        to.wait_until([&] { return to.frames.size() >= frames + blocks.size(); }, kStepMs);
    bool same = arrived;
    if (arrived) {
        std::lock_guard guard(to.lock);
        same = std::vector<Bytes>(to.frames.begin() + static_cast<std::ptrdiff_t>(frames),
                                  to.frames.end()) == blocks &&
               to.data_behind;
    }
    check(same, std::string(way) + ": every block arrives byte for byte, its data behind "
                                   "the message");
}

// Clears the call from `from`'s side; both sides are told.
void clear(App& from, App& to) {
    const std::size_t ends[2] = {held(from, kDisconnect, kInd), held(to, kDisconnect, kInd)};
    const DWORD put = from.put(kDisconnect, kReq, locked(from, &App::plci), {0});
    check(put == 0 && await_next(from, kDisconnect, kInd, ends[0]) &&
              await_next(to, kDisconnect, kInd, ends[1]),
          "the call is cleared; both sides get DISCONNECT_IND", put);
}

void release(std::unique_ptr<App>& app) {
    const std::string name = app->name;
    check(app->stop(), name + ": its thread ends", app->failed);
    check(app->failed == 0, name + ": every message was taken and answered", app->failed);
    const DWORD released = CAPI_RELEASE(app->id);
    check(released == 0, name + ": release", released);
    const DWORD again = CAPI_RELEASE(app->id);
    check(again == kIllegalApplication, name + ": a second release is refused", again);
    void* m = nullptr;
    const DWORD get = CAPI_GET_MESSAGE(app->id, &m);
    check(get == kIllegalApplication, name + ": a get after the release is refused", get);
    app.reset();
}

void library_queries() {
    check(CAPI_INSTALLED() == 0, "installed");
    char manufacturer[64] = {};
    DWORD status = CAPI_GET_MANUFACTURER(manufacturer);
    check(status == 0 && std::strcmp(manufacturer, "ISDNORVA") == 0, "manufacturer", status);
    DWORD capi_major = 0, capi_minor = 0, major = 0, minor = 0;
    status = CAPI_GET_VERSION(&capi_major, &capi_minor, &major, &minor);
    check(status == 0 && capi_major == 2 && capi_minor == 0 && major == 3 && minor == 4, "version",
          status);
    char serial[64] = {};
    status = CAPI_GET_SERIAL_NUMBER(serial);
    check(status == 0 && std::strlen(serial) == 7, "serial number", status);
    std::uint8_t profile[64] = {};
    status = CAPI_GET_PROFILE(profile, 0);
    check(status == 0 && get16(profile) == 2, "profile: two controllers", status);
    for (std::uint32_t controller = 1; controller <= 2; ++controller) {
        std::memset(profile, 0, sizeof profile);
        status = CAPI_GET_PROFILE(profile, controller);
        check(status == 0 && get16(profile + 2) == 2,
              "profile of controller " + std::to_string(controller) + ": two B channels", status);
    }
    check(CAPI_MANUFACTURER_GET_CARD_NUM() == 2, "two cards");
}

void two_applications() {
    library_queries();
    auto alpha = open_app("alpha", false);
    auto beta = open_app("beta", true);
    if (!alpha || !beta) {
        return;
    }
    if (call(*alpha, *beta)) {
        data_one_way(*alpha, *beta, {pattern(2048, 1), pattern(300, 2), pattern(40, 3)}, 0x40,
                     "alpha to beta");
        data_one_way(*beta, *alpha, {pattern(1000, 4), pattern(90, 5)}, 0x60, "beta to alpha");
    }
    clear(*alpha, *beta);
    release(alpha);
    release(beta);
}

constexpr char kReadyEvent[] = "orva-capi-app-victim-ready";

// The copy of this program that answers on beta until it is killed.
void victim() {
    auto beta = open_app("beta", true);
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, kReadyEvent);
    if (beta && ready != nullptr) {
        SetEvent(ready);
    }
    Sleep(INFINITE);
}

HANDLE start_victim() {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string command = std::string("\"") + self + "\" victim";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return nullptr;
    }
    CloseHandle(process.hThread);
    return process.hProcess;
}

void killed_mid_call() {
    auto alpha = open_app("alpha", false);
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kReadyEvent);
    HANDLE child = start_victim();
    check(child != nullptr, "the victim starts", GetLastError());
    const bool answering = child != nullptr && WaitForSingleObject(ready, kStepMs) == WAIT_OBJECT_0;
    check(answering, "the victim answers on beta");
    if (!alpha || !answering) {
        if (child != nullptr) {
            TerminateProcess(child, 9);
        }
        return;
    }
    // The victim's application lives in the other process: the call is
    // followed from alpha's side.
    {
        const DWORD put = alpha->put(kConnect, kReq, alpha->controller, call_to_beta());
        check(put == 0 && await(*alpha, kConnectActive, kInd), "the call to the victim is active",
              put);
        const DWORD b3 = alpha->put(kConnectB3, kReq, locked(*alpha, &App::plci), {0});
        check(b3 == 0 && await(*alpha, kConnectB3Active, kInd), "its logical connection is active",
              b3);
    }
    // Killed once its side has gone quiet: Wine may keep the socket of a
    // process killed in the middle of one of its own server requests.
    Sleep(500);
    check(TerminateProcess(child, 9) != 0, "the victim is killed", GetLastError());
    WaitForSingleObject(child, kStepMs);
    CloseHandle(child);
    check(await(*alpha, kDisconnect, kInd), "the machine clears the call: DISCONNECT_IND");
    // Beta is free again: a new application there takes a new call.
    auto beta = open_app("beta", true);
    if (beta && call(*alpha, *beta)) {
        data_one_way(*alpha, *beta, {pattern(500, 10)}, 0x10, "alpha to the new application");
        clear(*alpha, *beta);
    }
    release(alpha);
    if (beta) {
        release(beta);
    }
    CloseHandle(ready);
}

void privilege(bool administrator) {
    check(CAPI_MANUFACTURER_GET_CARD_NUM() == 2, "anyone counts the cards");
    char name[16] = {};
    check(CAPI_MANUFACTURER_GET_CARD_NAME(0, name, sizeof name) == 1 &&
              std::strcmp(name, "alpha") == 0,
          "anyone reads a card's name");
    const DWORD loopback = CAPI_MANUFACTURER_LOOPBACK(0);
    if (administrator) {
        check(loopback == 0, "the administrator switches a card's loopback", loopback);
    } else {
        check(loopback == 0xFFFF, "a user may not switch a card's loopback", loopback);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    HANDLE dog = CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr);
    if (dog != nullptr) {
        CloseHandle(dog);
    }
    if (mode == "call") {
        two_applications();
    } else if (mode == "kill") {
        killed_mid_call();
    } else if (mode == "victim") {
        victim();
    } else if (mode == "user" || mode == "admin") {
        privilege(mode == "admin");
    } else {
        std::printf("usage: capi_app call|kill|user|admin\n");
        return 2;
    }
    return finish();
}
