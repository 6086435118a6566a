// A CAPI 2.0 application of ours under Wine, through CAPI2032 and the bridge
// to orva-pc: its tests run on the machine of two boards, "alpha" on line-a
// (number 11) and "beta" on line-b (number 21). Each step prints "ok STEP" or "FAILED STEP";
// the last line is "OK" only when every step passed, and the exit code is
// then 0.
//
//   capi_app call        two applications of this process: the library's
//                        queries, a call from alpha to beta answered by the
//                        second application, data both ways, release
//   capi_app kill        a call to a copy of this program ("victim") that is
//                        killed mid-call: the call ends here, and beta takes
//                        a new registration and a new call
//   capi_app answers     the answers and errors of CAPI 2.0: refused
//                        messages, requests to controllers that are not
//                        there confirmed with their info, profiles,
//                        registrations beyond the limits
//   capi_app flow        no message lost without a word: DATA_B3_INDs
//                        held until answered, transparent data in blocks
//                        of the receiver's size, a full queue told
//   capi_app user|admin  the administrator's manufacturer function is
//                        refused to a user and served to an administrator
//   capi_app hold ECHO OWN
//                        one call to the network's echo ECHO over HDLC,
//                        kept up until the test sets the event
//                        "OrvaTrayRelease" (the tray's test looks at the
//                        icon meanwhile), then cleared from here
//   capi_app attempt NUMBER OWN
//                        one call to NUMBER on controller 1 (a busy number
//                        refuses it; one that answers is cleared at once):
//                        the board's D channel comes up for it
//   capi_app demo ECHO BUSY CALL-BACK OWN
//                        on any machine (scripts/demo runs it on the
//                        built-in one): lists the controllers, calls the
//                        network's echo ECHO over a transparent and an HDLC
//                        B channel with data both ways, the busy number
//                        BUSY, and CALL-BACK, whose call back it accepts;
//                        OWN is its calling number. A summary line per
//                        call ("call N: ...") comes before the last line.
//
// A watchdog ends a run that hangs with "FAILED watchdog".
#include <windows.h>

#include "capi_application.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

// 64 kbit/s transparent on B1, B2 and B3: the octets go through as a stream.
const Bytes kTransparent = {1, 0, 1, 0, 0, 0, 0, 0, 0};

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>((seed * 31 + i * 7 + i / 251) & 0xFF);
    }
    return out;
}

// Registers an application on the named board, lets it listen for every
// call and starts its thread.
std::unique_ptr<App> open_app(const char* board, bool answers, DWORD blocks = 7,
                              DWORD block_length = 2048) {
    auto app = std::make_unique<App>();
    app->name = board;
    app->controller = controller_of(board);
    check(app->controller != 0, std::string(board) + ": its controller");
    if (answers) {
        app->answer_with = kHdlc;
    }
    const DWORD registered = CAPI_REGISTER(3072, 2, blocks, block_length, &app->id);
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
Bytes call_to_beta(const Bytes& protocol = kHdlc) {
    Bytes p = {2, 0}; // unrestricted digital information
    p.insert(p.end(), {3, 0x81, '2', '1'});
    p.insert(p.end(), {0, 0, 0});
    p.push_back(static_cast<std::uint8_t>(protocol.size()));
    p.insert(p.end(), protocol.begin(), protocol.end());
    p.insert(p.end(), {0, 0, 0, 0});
    return p;
}

// A call from `from` to beta's number answered by `to`, up to an active
// logical connection on both sides.
bool call(App& from, App& to, const Bytes& protocol = kHdlc) {
    const std::size_t confs = held(from, kConnect, kConf);
    const std::size_t offers = held(to, kConnect, kInd);
    const std::size_t active[2] = {held(from, kConnectActive, kInd),
                                   held(to, kConnectActive, kInd)};
    const std::size_t b3[2] = {held(from, kConnectB3Active, kInd),
                               held(to, kConnectB3Active, kInd)};
    const DWORD put = from.put(kConnect, kReq, from.controller, call_to_beta(protocol));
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
               to.data_in_block;
    }
    check(same, std::string(way) + ": every block arrives byte for byte, its data in a block "
                                   "of its own");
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

// What the library says of itself.
void library_identity() {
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
}

void library_queries() {
    library_identity();
    std::uint8_t profile[64] = {};
    DWORD status = CAPI_GET_PROFILE(profile, 0);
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

// ---- the demo: one board on the network of the built-in machine, calls
// to the network's echo and busy numbers, and the call its call-back
// subscriber places. Each call ends in a summary line ("call N: ...").

const char* b_protocols(const Bytes& protocol) {
    return protocol == kHdlc ? "HDLC/transparent/transparent"
                             : "transparent/transparent/transparent";
}

// Names of the bits of a controller's B1, B2 and B3 support masks.
const char* const kB1Names[] = {
    "64 kbit/s HDLC", "64 kbit/s transparent",   "V.110 asynchronous",   "V.110 synchronous",
    "T.30 fax",       "64 kbit/s inverted HDLC", "56 kbit/s transparent"};
const char* const kB2Names[] = {"X.75",
                                "transparent",
                                "SDLC",
                                "LAPD for X.25",
                                "T.30 fax",
                                "PPP",
                                "transparent ignoring framing errors",
                                "modem",
                                "X.75 with V.42bis",
                                "V.120 asynchronous",
                                "V.120 with V.42bis",
                                "V.120 bit-transparent",
                                "LAPD with a free SAPI"};
const char* const kB3Names[] = {"transparent", "T.90NL", "ISO 8208", "X.25 DCE", "T.30 fax"};

template <std::size_t N> std::string bit_names(std::uint32_t mask, const char* const (&names)[N]) {
    std::string out;
    for (std::size_t bit = 0; bit < 32; ++bit) {
        if ((mask >> bit & 1) != 0) {
            out += out.empty() ? "" : ", ";
            out += bit < N ? std::string(names[bit]) : "bit " + std::to_string(bit);
        }
    }
    return out.empty() ? "none" : out;
}

// Prints the controllers and their profiles.
void list_controllers() {
    library_identity();
    std::uint8_t profile[64] = {};
    DWORD status = CAPI_GET_PROFILE(profile, 0);
    const std::uint32_t controllers = status == 0 ? get16(profile) : 0;
    check(status == 0 && controllers > 0,
          "the library counts " + std::to_string(controllers) +
              (controllers == 1 ? " controller" : " controllers"),
          status);
    for (std::uint32_t controller = 1; controller <= controllers; ++controller) {
        std::memset(profile, 0, sizeof profile);
        status = CAPI_GET_PROFILE(profile, controller);
        char card[64] = {};
        CAPI_MANUFACTURER_GET_CARD_NAME(controller - 1, card, sizeof card);
        check(status == 0, "the profile of controller " + std::to_string(controller), status);
        std::printf("  controller %u \"%s\": %u B channels\n"
                    "    B1: %s\n    B2: %s\n    B3: %s\n",
                    controller, card, get16(profile + 2),
                    bit_names(get32(profile + 8), kB1Names).c_str(),
                    bit_names(get32(profile + 12), kB2Names).c_str(),
                    bit_names(get32(profile + 16), kB3Names).c_str());
        std::fflush(stdout);
    }
}

// A reason of DISCONNECT_IND as text: a network cause is 0x3400 plus its
// Q.850 value.
std::string reason_text(std::uint16_t reason) {
    struct Named {
        std::uint8_t cause;
        const char* text;
    };
    static const Named kCauses[] = {
        {1, "unallocated number"},   {16, "normal call clearing"},
        {17, "user busy"},           {18, "no user responding"},
        {19, "no answer"},           {21, "call rejected"},
        {31, "normal, unspecified"}, {34, "no circuit available"},
        {41, "temporary failure"},
    };
    char text[80];
    if (reason == 0) {
        return "reason 0 (no cause)";
    }
    if ((reason & 0xFF00) != 0x3400) {
        std::snprintf(text, sizeof text, "reason 0x%04X", reason);
        return text;
    }
    const unsigned cause = reason & 0x7F;
    const char* name = "";
    for (const Named& n : kCauses) {
        name = n.cause == cause ? n.text : name;
    }
    std::snprintf(text, sizeof text, "reason 0x%04X (cause %u%s%s)", reason, cause,
                  *name != 0 ? ", " : "", name);
    return text;
}

// One call as its summary line tells it. The messages and data blocks of
// the call are those the application got from `got_from` and `frames_from`
// on (one call at a time).
struct CallRecord {
    std::string number;
    bool incoming = false;
    Bytes protocol;
    std::size_t got_from = 0, frames_from = 0;
    int channel = 0; // 1 or 2, once the network named it
    std::size_t sent = 0, received = 0;
    ULONGLONG begun = 0, active = 0, ended = 0;
    bool connected = false, ended_known = false, cleared_here = false;
    std::uint16_t reason = 0;
};

std::vector<CallRecord> calls;

// A struct of a message at `offset`; empty when it does not fit.
Bytes struct_at(const Bytes& m, std::size_t offset) {
    if (offset >= m.size() || offset + 1 + m[offset] > m.size()) {
        return {};
    }
    return Bytes(m.begin() + static_cast<std::ptrdiff_t>(offset + 1),
                 m.begin() + static_cast<std::ptrdiff_t>(offset + 1 + m[offset]));
}

// The digits of a party number: octet 3, octet 3a unless octet 3 has its
// extension bit, then the digits.
std::string digits_of(const Bytes& number) {
    const std::size_t at = !number.empty() && (number[0] & 0x80) == 0 ? 2 : 1;
    return at < number.size()
               ? std::string(number.begin() + static_cast<std::ptrdiff_t>(at), number.end())
               : std::string();
}

// Reads the call's messages into its record: the B channel the network
// names, the connection, the end (lock held).
void follow(App& app, CallRecord& call) {
    for (std::size_t i = call.got_from; i < app.got.size(); ++i) {
        const Bytes& m = app.got[i];
        if (is(m, kInfo, kInd) && m.size() >= 14 && get16(m.data() + 12) == 0x0018) {
            const Bytes element = struct_at(m, 14);
            const int channel = element.empty() ? 0 : element[0] & 0x03;
            call.channel = channel == 1 || channel == 2 ? channel : call.channel;
        } else if (is(m, kConnectActive, kInd) && !call.connected) {
            call.connected = true;
            call.active = GetTickCount64();
        } else if (is(m, kDisconnect, kInd) && !call.ended_known) {
            call.ended_known = true;
            call.reason = m.size() >= 14 ? get16(m.data() + 12) : 0;
            call.ended = GetTickCount64();
        }
    }
    call.received = 0;
    for (std::size_t i = call.frames_from; i < app.frames.size(); ++i) {
        call.received += app.frames[i].size();
    }
}

CallRecord start_record(App& app, const std::string& number, bool incoming, const Bytes& protocol) {
    CallRecord call;
    call.number = number;
    call.incoming = incoming;
    call.protocol = protocol;
    call.begun = GetTickCount64();
    std::lock_guard guard(app.lock);
    call.got_from = app.got.size();
    call.frames_from = app.frames.size();
    return call;
}

// Waits until the call is connected or has ended.
bool await_call(App& app, CallRecord& call, bool end) {
    return app.wait_until(
        [&] {
            follow(app, call);
            return call.ended_known || (!end && call.connected);
        },
        kStepMs);
}

// The CONNECT_REQ parameters of a data call to `number` from `own`.
Bytes connect_req(const std::string& number, const std::string& own, const Bytes& protocol) {
    Bytes p = {2, 0}; // unrestricted digital information
    p.push_back(static_cast<std::uint8_t>(1 + number.size()));
    p.push_back(0x81);
    p.insert(p.end(), number.begin(), number.end());
    p.push_back(static_cast<std::uint8_t>(2 + own.size()));
    p.insert(p.end(), {0x01, 0x80});
    p.insert(p.end(), own.begin(), own.end());
    p.insert(p.end(), {0, 0}); // no subaddresses
    p.push_back(static_cast<std::uint8_t>(protocol.size()));
    p.insert(p.end(), protocol.begin(), protocol.end());
    p.insert(p.end(), {0, 0, 0, 0});
    return p;
}

// Blocks to the echo on the call's logical connection, and back: HDLC
// frames frame for frame, transparent octets somewhere in the stream.
void echo_data(App& app, CallRecord& call, const std::vector<Bytes>& blocks, std::uint16_t handle) {
    const std::size_t confs = held(app, kDataB3, kConf);
    std::size_t frames = 0;
    {
        std::lock_guard guard(app.lock);
        frames = app.frames.size();
    }
    const std::uint32_t ncci = locked(app, &App::ncci);
    bool taken = true;
    Bytes all;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::lock_guard guard(app.lock);
        taken = app.put_locked(data_b3_req(app.id, app.number++, ncci, blocks[i].data(),
                                           blocks[i].size(),
                                           static_cast<std::uint16_t>(handle + i))) == 0 &&
                taken;
        all.insert(all.end(), blocks[i].begin(), blocks[i].end());
    }
    call.sent += all.size();
    check(taken && await(app, kDataB3, kConf, confs + blocks.size()),
          call.number + ": " + std::to_string(all.size()) + " octets sent in " +
              std::to_string(blocks.size()) + (blocks.size() == 1 ? " block" : " blocks") +
              ", each confirmed");
    const bool back = app.wait_until(
        [&] {
            if (call.protocol == kHdlc) {
                return std::vector<Bytes>(app.frames.begin() + static_cast<std::ptrdiff_t>(frames),
                                          app.frames.end()) == blocks;
            }
            Bytes got;
            for (std::size_t i = frames; i < app.frames.size(); ++i) {
                got.insert(got.end(), app.frames[i].begin(), app.frames[i].end());
            }
            return std::search(got.begin(), got.end(), all.begin(), all.end()) != got.end();
        },
        kStepMs);
    check(back, call.number + ": the echo brought every octet back, byte for byte");
}

// The logical connection of the active call (this side opens it on a call
// it placed, the driver offers it on a call it accepted), then data and the
// clearing from this side.
// Set by "hold": a call stays up until the test releases it.
bool hold_until_released = false;

void talk_and_clear(App& app, CallRecord& call, const std::vector<Bytes>& blocks) {
    DWORD b3 = 0;
    if (!call.incoming) {
        b3 = app.put(kConnectB3, kReq, locked(app, &App::plci), {0});
    }
    const bool up =
        b3 == 0 && app.wait_until(
                       [&] {
                           for (std::size_t i = call.got_from; i < app.got.size(); ++i) {
                               if (is(app.got[i], kConnectB3Active, kInd)) {
                                   return true;
                               }
                           }
                           return false;
                       },
                       kStepMs);
    check(up, call.number + ": the logical connection is up", b3);
    if (up) {
        echo_data(app, call, blocks, 0x20);
    }
    if (up && hold_until_released) {
        std::printf("- holding the call\n");
        std::fflush(stdout);
        HANDLE release = CreateEventA(nullptr, FALSE, FALSE, "OrvaTrayRelease");
        check(WaitForSingleObject(release, 60000) == WAIT_OBJECT_0, "the test releases the call");
        CloseHandle(release);
    }
    call.cleared_here = true;
    const DWORD put = app.put(kDisconnect, kReq, locked(app, &App::plci), {0});
    const bool ended = put == 0 && await_call(app, call, true);
    check(ended,
          call.number + ": cleared from here; DISCONNECT_IND with " + reason_text(call.reason),
          put);
}

// A call to `number` over `protocol`: data to the echo when it connects,
// the cause when the network refuses it.
void outgoing(App& app, const std::string& number, const std::string& own, const Bytes& protocol,
              const std::vector<Bytes>& blocks) {
    CallRecord call = start_record(app, number, false, protocol);
    std::printf("- calling %s over %s\n", number.c_str(), b_protocols(protocol));
    std::fflush(stdout);
    const std::size_t confs = held(app, kConnect, kConf);
    const DWORD put = app.put(kConnect, kReq, app.controller, connect_req(number, own, protocol));
    check(put == 0 && await_next(app, kConnect, kConf, confs), number + ": CONNECT_REQ confirmed",
          put);
    const bool settled = await_call(app, call, false);
    if (settled && call.connected) {
        check(true, number + ": the call is active on B" + std::to_string(call.channel));
        talk_and_clear(app, call, blocks);
    } else {
        check(settled, number + ": the network refuses the call: " + reason_text(call.reason));
    }
    calls.push_back(call);
}

// The call that `number` places to this board, offered since the message
// `since`: accepted, data to its echo, cleared from here.
void incoming(App& app, const std::string& number, std::size_t since,
              const std::vector<Bytes>& blocks) {
    CallRecord call = start_record(app, number, true, app.answer_with);
    std::printf("- waiting for the call from %s\n", number.c_str());
    std::fflush(stdout);
    std::string calling;
    const bool offered = app.wait_until(
        [&] {
            for (std::size_t i = since; i < app.got.size(); ++i) {
                if (is(app.got[i], kConnect, kInd)) {
                    // CIP, called party number, calling party number.
                    const Bytes called = struct_at(app.got[i], 14);
                    calling = digits_of(struct_at(app.got[i], 15 + called.size()));
                    call.got_from = i;
                    return true;
                }
            }
            return false;
        },
        kStepMs);
    call.begun = GetTickCount64();
    check(offered && calling == number, "CONNECT_IND from " + calling + "; accepted");
    const bool active = offered && await_call(app, call, false) && call.connected;
    check(active, number + ": the call is active on B" + std::to_string(call.channel));
    if (active) {
        talk_and_clear(app, call, blocks);
    }
    calls.push_back(call);
}

std::string summary_line(std::size_t n, const CallRecord& c) {
    const ULONGLONG from = c.connected ? c.active : c.begun;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s",
                  c.ended_known ? static_cast<double>(c.ended - from) / 1000.0 : 0.0);
    const char* how = !c.ended_known   ? "did not end"
                      : !c.connected   ? "refused by the network"
                      : c.cleared_here ? "cleared by this application"
                                       : "cleared by the other side";
    return "call " + std::to_string(n) + ": " + (c.incoming ? "in from " : "out to ") + c.number +
           ", " + (c.channel != 0 ? "B" + std::to_string(c.channel) : "no B channel") +
           ", B1/B2/B3 " + b_protocols(c.protocol) + ", " + std::to_string(c.sent) +
           " octets sent, " + std::to_string(c.received) + " received, " + seconds +
           (c.connected ? " connected" : "") + ", " + how + ", " + reason_text(c.reason);
}

// demo ECHO BUSY CALL-BACK OWN: the board's application lists the
// controllers, calls ECHO over a transparent and an HDLC B channel, calls
// BUSY, calls CALL-BACK and accepts the call it places in return, with OWN
// as the calling number.
void demo(const std::string& echo, const std::string& busy, const std::string& call_back,
          const std::string& own) {
    std::printf("- the controllers and their profiles\n");
    list_controllers();
    std::printf("- an application registers on controller 1 and listens for every call\n");
    std::fflush(stdout);
    auto app = std::make_unique<App>();
    app->name = "demo";
    app->controller = 1;
    app->answer_with = kHdlc;
    const DWORD registered = CAPI_REGISTER(3072, 2, 7, 2048, &app->id);
    check(registered == 0 && app->id != 0, "registered", registered);
    if (registered != 0 || !app->start()) {
        return;
    }
    // Every call, with the cause and the channel identification as INFO_IND.
    Bytes listen = {0x01, 0x01, 0, 0, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0};
    const DWORD listened = app->put(kListen, kReq, app->controller, listen);
    check(listened == 0 && await(*app, kListen, kConf), "LISTEN_REQ confirmed", listened);

    outgoing(*app, echo, own, kTransparent, {pattern(2048, 1), pattern(2048, 2)});
    outgoing(*app, echo, own, kHdlc,
             {pattern(1024, 3), pattern(1024, 4), pattern(1024, 5), pattern(1024, 6)});
    outgoing(*app, busy, own, kHdlc, {});
    outgoing(*app, call_back, own, kHdlc, {});
    incoming(*app, call_back, calls.back().got_from, {pattern(1500, 7)});

    check(app->stop(), "the application's thread ends", app->failed);
    check(app->failed == 0, "every message was taken and answered", app->failed);
    const DWORD released = CAPI_RELEASE(app->id);
    check(released == 0, "released", released);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        std::printf("%s\n", summary_line(i + 1, calls[i]).c_str());
    }
    std::fflush(stdout);
}

// One call to the echo, held until released (`attempt`: one call to a
// number, cleared as soon as it is settled).
void hold(const std::string& echo, const std::string& own) {
    auto app = std::make_unique<App>();
    app->name = hold_until_released ? "hold" : "attempt";
    app->controller = 1;
    const DWORD registered = CAPI_REGISTER(3072, 2, 7, 2048, &app->id);
    check(registered == 0 && app->id != 0, "registered", registered);
    if (registered != 0 || !app->start()) {
        return;
    }
    outgoing(*app, echo, own, kHdlc,
             hold_until_released ? std::vector<Bytes>{pattern(256, 1)} : std::vector<Bytes>{});
    check(app->stop(), "the application's thread ends", app->failed);
    check(CAPI_RELEASE(app->id) == 0, "released");
}

// ---- answers and errors as CAPI 2.0 gives them

// Puts a request and waits for its confirmation: the confirmation's info,
// the put's own result with 0x10000 added when the put failed, or
// 0xFFFFFFFF when no confirmation came.
DWORD confirmed(App& app, std::uint8_t command, Bytes m, std::size_t info_offset = 12) {
    std::uint16_t number = 0;
    DWORD put = 0;
    {
        std::lock_guard guard(app.lock);
        number = app.number++;
        put16(m.data() + 6, number);
        put = app.put_locked(m);
    }
    if (put != 0) {
        return 0x10000 | put;
    }
    DWORD info = 0xFFFFFFFF;
    app.wait_until(
        [&] {
            for (const Bytes& c : app.got) {
                if (is(c, command, kConf) && get16(c.data() + 6) == number &&
                    c.size() >= info_offset + 2) {
                    info = get16(c.data() + info_offset);
                    return true;
                }
            }
            return false;
        },
        kStepMs);
    return info;
}

Bytes listen_parameters() {
    return {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0};
}

// CONNECT_REQ parameters: the CIP, the called number 21, the B protocol.
Bytes connect_parameters(std::uint16_t cip, const Bytes& b_protocol) {
    Bytes p = {static_cast<std::uint8_t>(cip), static_cast<std::uint8_t>(cip >> 8)};
    p.insert(p.end(), {3, 0x81, '2', '1', 0, 0, 0});
    p.push_back(static_cast<std::uint8_t>(b_protocol.size()));
    p.insert(p.end(), b_protocol.begin(), b_protocol.end());
    p.insert(p.end(), {0, 0, 0, 0});
    return p;
}

void answers() {
    auto app = std::make_unique<App>();
    app->name = "alpha";
    app->controller = controller_of("alpha");
    const DWORD registered = CAPI_REGISTER(3072, 2, 7, 2048, &app->id);
    check(registered == 0 && app->start(), "register and start", registered);
    if (registered != 0) {
        return;
    }
    App& a = *app;
    const std::uint32_t alpha = a.controller;

    check(a.put(0x7F, kReq, alpha, {}) == 0x1102, "an unknown command is refused with 0x1102");
    check(a.put(kListen, 0x7F, alpha, {}) == 0x1102,
          "an unknown subcommand is refused with 0x1102");
    check(a.put(kConnect, kInd, alpha, {0, 0}) == 0x1102,
          "an indication from the application is refused with 0x1102");
    check(a.put(kConnect, kConf, alpha, {0, 0}) == 0x1102,
          "a confirmation from the application is refused with 0x1102");

    struct Refused {
        const char* what;
        std::uint8_t command;
        std::uint32_t address;
        Bytes parameters;
        DWORD info;
    };
    const Refused refused[] = {
        {"LISTEN_REQ to controller 0", kListen, 0, listen_parameters(), 0x2002},
        {"LISTEN_REQ to controller 3", kListen, 3, listen_parameters(), 0x2007},
        {"LISTEN_REQ to controller 9", kListen, 9, listen_parameters(), 0x2007},
        {"CONNECT_REQ to controller 0", kConnect, 0, connect_parameters(2, kHdlc), 0x2002},
        {"CONNECT_REQ to controller 3", kConnect, 3, connect_parameters(2, kHdlc), 0x2007},
        {"CONNECT_REQ with CIP 99", kConnect, alpha, connect_parameters(99, kHdlc), 0x3009},
        {"CONNECT_REQ with B2 SDLC", kConnect, alpha,
         connect_parameters(2, {0, 0, 2, 0, 0, 0, 0, 0, 0}), 0x3002},
        {"CONNECT_REQ with B3 T.30", kConnect, alpha,
         connect_parameters(2, {0, 0, 0, 0, 4, 0, 0, 0, 0}), 0x3003},
        {"CONNECT_REQ whose called number runs past the message",
         kConnect,
         alpha,
         {2, 0, 40, 0x81, '2', '1'},
         0x2007},
    };
    for (const Refused& r : refused) {
        const DWORD info =
            confirmed(a, r.command, message(a.id, r.command, kReq, 0, r.address, r.parameters));
        check(info == r.info, std::string(r.what) + " is confirmed with its info", info);
    }
    const std::uint8_t block[10] = {};
    Bytes flagged = data_b3_req(a.id, 0, alpha | 0x10100, block, sizeof block, 7);
    put16(flagged.data() + 20, 0x0100);
    const DWORD flag_info = confirmed(a, kDataB3, flagged, 14);
    check(flag_info == 0x300A, "DATA_B3_REQ with a reserved flag is confirmed with 0x300A",
          flag_info);

    std::uint8_t profile[64] = {};
    DWORD status = CAPI_GET_PROFILE(profile, alpha);
    check(status == 0 && (get32(profile + 12) & 0x4) == 0 && (get32(profile + 16) & 0x8) != 0,
          "the profile offers X.25 DCE and no SDLC", status);
    for (const DWORD missing : {3ul, 9ul, 0x10001ul}) {
        status = CAPI_GET_PROFILE(profile, missing);
        check(status == 0x2002,
              "the profile of controller " + std::to_string(missing) + " is refused with 0x2002",
              status);
    }

    DWORD id = 0;
    status = CAPI_REGISTER(3072, 2, 7, 4096, &id);
    check(status == 0x1008 && id == 0, "a registration with maxBDataLen 4096 gets 0x1008", status);
    status = CAPI_REGISTER(3072, 2, 7, 65536, &id);
    check(status == 0x1008 && id == 0, "a registration with maxBDataLen 65536 gets 0x1008", status);
    std::vector<DWORD> ids;
    for (int i = 0; i < 25; ++i) {
        status = CAPI_REGISTER(1024, 1, 1, 128, &id);
        if (status != 0) {
            break;
        }
        ids.push_back(id);
    }
    check(status == 0x1001 && ids.size() < 20,
          "the registration beyond the machine's 20 applications gets 0x1001", status);
    bool released = true;
    for (const DWORD held_id : ids) {
        released = CAPI_RELEASE(held_id) == 0 && released;
    }
    check(released, "the extra applications are released");
    release(app);
}

// ---- no message lost without a word

// Beta's application holds two DATA_B3_INDs unanswered: each keeps its own
// data until its DATA_B3_RESP.
void held_blocks(App& from, App& to) {
    {
        std::lock_guard guard(to.lock);
        to.hold_data = true;
        to.held.clear();
    }
    const Bytes blocks[2] = {pattern(100, 7), pattern(120, 8)};
    const std::uint32_t ncci = locked(from, &App::ncci);
    for (std::size_t i = 0; i < 2; ++i) {
        std::lock_guard guard(from.lock);
        from.put_locked(data_b3_req(from.id, from.number++, ncci, blocks[i].data(),
                                    blocks[i].size(), static_cast<std::uint16_t>(0x70 + i)));
    }
    const bool both = to.wait_until([&] { return to.held.size() >= 2; }, kStepMs);
    bool apart = both;
    if (both) {
        std::lock_guard guard(to.lock);
        for (std::size_t i = 0; i < 2; ++i) {
            const App::Held& h = to.held[i];
            apart = apart && h.copy == blocks[i] && h.data != nullptr &&
                    std::equal(blocks[i].begin(), blocks[i].end(), h.data);
        }
        apart = apart && to.held[0].data != to.held[1].data;
    }
    check(apart, "two DATA_B3_INDs held at once keep their own data until answered");
    std::lock_guard guard(to.lock);
    bool answered = true;
    for (const App::Held& h : to.held) {
        const std::uint8_t handle[2] = {static_cast<std::uint8_t>(h.handle),
                                        static_cast<std::uint8_t>(h.handle >> 8)};
        answered = to.put_locked(message(to.id, kDataB3, kResp, to.number++, h.ncci,
                                         Bytes(handle, handle + 2))) == 0 &&
                   answered;
    }
    to.held.clear();
    to.hold_data = false;
    check(answered, "both are answered");
}

// 1000 octets on a transparent channel reach an application registered for
// blocks of 128 octets, in blocks of at most 128.
void transparent_blocks(App& from, App& to) {
    std::size_t frames = 0;
    {
        std::lock_guard guard(to.lock);
        frames = to.frames.size();
    }
    const Bytes all = pattern(1000, 9);
    const std::uint32_t ncci = locked(from, &App::ncci);
    const std::size_t confs = held(from, kDataB3, kConf);
    for (std::size_t at = 0; at < all.size(); at += 250) {
        std::lock_guard guard(from.lock);
        from.put_locked(data_b3_req(from.id, from.number++, ncci, all.data() + at, 250,
                                    static_cast<std::uint16_t>(0x80 + at / 250)));
    }
    check(await(from, kDataB3, kConf, confs + 4), "four blocks of 250 octets confirmed");
    std::size_t longest = 0;
    const bool arrived = to.wait_until(
        [&] {
            Bytes got;
            longest = 0;
            for (std::size_t i = frames; i < to.frames.size(); ++i) {
                got.insert(got.end(), to.frames[i].begin(), to.frames[i].end());
                longest = std::max(longest, to.frames[i].size());
            }
            return std::search(got.begin(), got.end(), all.begin(), all.end()) != got.end();
        },
        kStepMs);
    check(arrived && longest <= 128, "every octet arrives, in blocks of at most 128 (the longest " +
                                         std::to_string(longest) + ")");
}

// An application that fetches nothing: its requests are refused with
// 0x1103 once their confirmations would not fit, none confirmed request
// is lost, and an indication that finds the queue full is told with
// 0x1105 at the next get.
void full_queue(App& caller) {
    DWORD id = 0;
    const DWORD registered = CAPI_REGISTER(1024, 1, 1, 128, &id);
    check(registered == 0, "an application that fetches nothing", registered);
    if (registered != 0) {
        return;
    }
    const std::uint32_t alpha = controller_of("alpha");
    std::size_t taken = 0;
    std::size_t refused = 0;
    DWORD other = 0;
    for (std::uint16_t n = 1; n <= 400; ++n) {
        Bytes m = message(id, kListen, kReq, n, alpha, listen_parameters());
        const DWORD put = CAPI_PUT_MESSAGE(id, m.data());
        taken += put == 0 ? 1 : 0;
        refused += put == 0x1103 ? 1 : 0;
        other = put != 0 && put != 0x1103 ? put : other;
    }
    check(refused > 0 && other == 0,
          std::to_string(taken) + " LISTEN_REQs taken, " + std::to_string(refused) +
              " refused with 0x1103",
          other);
    // A call to alpha is offered to it, and finds its queue full.
    const std::size_t confs = held(caller, kConnect, kConf);
    const std::size_t ends = held(caller, kDisconnect, kInd);
    Bytes to_alpha = call_to_beta();
    to_alpha[4] = '1'; // alpha's number, 11
    to_alpha[5] = '1';
    caller.put(kConnect, kReq, caller.controller, to_alpha);
    check(await_next(caller, kConnect, kConf, confs), "beta calls alpha");
    // No application could be offered the call: alpha refuses it.
    check(await_next(caller, kDisconnect, kInd, ends), "the call to alpha is refused");
    std::size_t confirmed = 0;
    DWORD first = 0;
    DWORD status = 0;
    for (int i = 0; i < 1000; ++i) {
        void* m = nullptr;
        status = CAPI_GET_MESSAGE(id, &m);
        if (i == 0) {
            first = status;
        }
        if (status != 0) {
            if (i == 0 && status == 0x1105) {
                continue;
            }
            break;
        }
        confirmed += is(Bytes(static_cast<std::uint8_t*>(m), static_cast<std::uint8_t*>(m) + 14),
                        kListen, kConf)
                         ? 1
                         : 0;
    }
    check(first == 0x1105, "the next get tells of the lost offer with 0x1105", first);
    check(confirmed == taken && status == kQueueEmpty,
          "every LISTEN_REQ taken is confirmed (" + std::to_string(confirmed) + ")", status);
    const DWORD released = CAPI_RELEASE(id);
    check(released == 0, "the application is released", released);
}

void flow() {
    auto alpha = std::make_unique<App>();
    alpha->name = "alpha";
    alpha->controller = controller_of("alpha");
    const DWORD registered = CAPI_REGISTER(3072, 2, 7, 2048, &alpha->id);
    check(registered == 0 && alpha->start(), "alpha: register", registered);
    auto beta = open_app("beta", true, 2, 128);
    if (registered != 0 || !beta) {
        return;
    }
    if (call(*alpha, *beta)) {
        held_blocks(*alpha, *beta);
    }
    clear(*alpha, *beta);
    {
        std::lock_guard guard(beta->lock);
        beta->answer_with = kTransparent;
    }
    if (call(*alpha, *beta, kTransparent)) {
        transparent_blocks(*alpha, *beta);
    }
    clear(*alpha, *beta);
    full_queue(*beta);
    release(alpha);
    release(beta);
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
    } else if (mode == "answers") {
        answers();
    } else if (mode == "flow") {
        flow();
    } else if (mode == "user" || mode == "admin") {
        privilege(mode == "admin");
    } else if (mode == "hold" && argc == 4) {
        hold_until_released = true;
        hold(argv[2], argv[3]);
    } else if (mode == "attempt" && argc == 4) {
        hold(argv[2], argv[3]);
    } else if (mode == "demo" && argc == 6) {
        demo(argv[2], argv[3], argv[4], argv[5]);
    } else {
        std::printf("usage: capi_app call|kill|answers|flow|user|admin|hold ECHO OWN|"
                    "attempt NUMBER OWN|demo ECHO BUSY CALL-BACK OWN\n");
        return 2;
    }
    return finish();
}
