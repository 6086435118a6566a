// The status monitor's end-to-end benchmark: while orvamon logs D, B1 and
// B2 of the board, two applications call the network's echo at once, one
// per B channel, over HDLC, and each keeps its window of 7 DATA_B3_REQs
// full with COUNT frames of SIZE octets; the echo sends every frame back.
// Afterwards the status file must hold every frame of both channels both
// ways as a type-1 record (none lost), and the records a second that the
// monitor stored come from their time stamps. Not a test: it prints its
// figures and "OK".
//
//   monitor_bench ECHO OWN COUNT SIZE   (ORVA_BRIDGE names the bridge file)
#include <windows.h>

#include "capi_application.h"

#include "status_file_copy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace capi_app;
using namespace orva::monitor;
using orva::win32_test::read_status_file;
using orva::win32_test::walk;

constexpr int kStepMs = 30000;
constexpr std::uint64_t kWindow = 7;
const Bytes kHdlc = {0, 0, 1, 0, 0, 0, 0, 0, 0};

int failures = 0;

void check(bool ok, const std::string& step) {
    std::printf("%s %s\n", ok ? "ok" : "FAILED", step.c_str());
    std::fflush(stdout);
    failures += ok ? 0 : 1;
}

bool has(App& app, std::uint8_t command, std::uint8_t subcommand) {
    return app.count(command, subcommand) > 0;
}

struct Caller {
    std::string echo, own;
    std::uint32_t count = 0, size = 0;
    std::unique_ptr<App> app;
    bool ok = false;
};

// One call: up, COUNT frames there and back, cleared.
DWORD WINAPI call(LPVOID parameter) {
    Caller& c = *static_cast<Caller*>(parameter);
    App& app = *c.app;
    Bytes p = {2, 0};
    p.push_back(static_cast<std::uint8_t>(1 + c.echo.size()));
    p.push_back(0x81);
    p.insert(p.end(), c.echo.begin(), c.echo.end());
    p.push_back(static_cast<std::uint8_t>(2 + c.own.size()));
    p.insert(p.end(), {0x01, 0x80});
    p.insert(p.end(), c.own.begin(), c.own.end());
    p.insert(p.end(), {0, 0});
    p.push_back(static_cast<std::uint8_t>(kHdlc.size()));
    p.insert(p.end(), kHdlc.begin(), kHdlc.end());
    p.insert(p.end(), {0, 0, 0, 0});
    if (app.put(kConnect, kReq, 1, p) != 0 ||
        !app.wait_until([&] { return has(app, kConnectActive, kInd); }, kStepMs) ||
        app.put(kConnectB3, kReq, app.plci, {0}) != 0 ||
        !app.wait_until([&] { return has(app, kConnectB3Active, kInd); }, kStepMs)) {
        return 0;
    }
    std::vector<std::uint8_t> block(c.size, 0x55);
    for (std::uint32_t i = 0; i < c.count; ++i) {
        if (!app.wait_until([&] { return app.data_confs + kWindow > i; }, kStepMs)) {
            return 0;
        }
        std::lock_guard guard(app.lock);
        block[0] = static_cast<std::uint8_t>(i);
        if (app.put_locked(data_b3_req(app.id, app.number++, app.ncci, block.data(), block.size(),
                                       static_cast<std::uint16_t>(i))) != 0) {
            return 0;
        }
    }
    c.ok = app.wait_until([&] { return app.frames.size() >= c.count && app.data_confs >= c.count; },
                          kStepMs);
    app.put(kDisconnect, kReq, app.plci, {0});
    app.wait_until([&] { return has(app, kDisconnect, kInd); }, kStepMs);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::printf("usage: monitor_bench ECHO OWN COUNT SIZE\n");
        return 2;
    }
    const std::uint32_t count = std::strtoul(argv[3], nullptr, 10);
    const std::uint32_t size = std::strtoul(argv[4], nullptr, 10);
    Caller callers[2];
    HANDLE threads[2] = {};
    const ULONGLONG began = GetTickCount64();
    for (int i = 0; i < 2; ++i) {
        Caller& c = callers[i];
        c.echo = argv[1];
        c.own = argv[2];
        c.count = count;
        c.size = size;
        c.app = std::make_unique<App>();
        c.app->name = "bench" + std::to_string(i);
        c.app->controller = 1;
        c.app->keep_frames = true;
        const DWORD registered = CAPI_REGISTER(3072, 1, 7, 2048, &c.app->id);
        check(registered == 0 && c.app->start(), "application " + std::to_string(i + 1));
        threads[i] = CreateThread(nullptr, 0, call, &c, 0, nullptr);
    }
    WaitForMultipleObjects(2, threads, TRUE, 4 * kStepMs);
    const double seconds = static_cast<double>(GetTickCount64() - began) / 1000.0;
    for (Caller& c : callers) {
        check(c.ok, c.app->name + ": " + std::to_string(count) + " frames there and back");
        c.app->stop();
        CAPI_RELEASE(c.app->id);
    }
    // The monitor reads every half second: wait for its last batch.
    Sleep(1500);
    std::vector<std::uint8_t> image;
    check(read_status_file(image), "the status file reads");
    const StatusView view{reinterpret_cast<StatusFileHeader*>(image.data()),
                          image.data() + kStatusHeaderSize};
    check(CheckStatusRing(view).outcome == RingCheck::sound, "its ring is sound");
    // Frames of SIZE octets on B1 and B2, each way.
    std::uint32_t frames[2][2] = {};
    std::uint32_t records = 0;
    std::uint64_t first = 0, last = 0;
    walk(image, [&](const StatusRecord& r, const std::uint8_t*) {
        const std::uint64_t time =
            static_cast<std::uint64_t>(r.timeStamp.high) << 32 | r.timeStamp.low;
        if (r.type == 1 && (r.category == kCategoryB1 || r.category == kCategoryB2) &&
            r.length == size && r.secondLength == size) {
            ++frames[r.category == kCategoryB1 ? 0 : 1][r.direction];
            first = first == 0 ? time : first;
            last = time;
        }
        if (first != 0) {
            ++records;
        }
    });
    std::printf("B1 %u sent, %u received; B2 %u sent, %u received (of %u each)\n", frames[0][0],
                frames[0][1], frames[1][0], frames[1][1], count);
    check(frames[0][0] == count && frames[0][1] == count && frames[1][0] == count &&
              frames[1][1] == count,
          "every frame of both B channels both ways is a record of the status file");
    const double span = static_cast<double>(last - first) / 1e7;
    std::printf("%u records in %.2f s of the driver's time: %.0f records/s end to end; the calls "
                "took %.2f s\n",
                records, span, span > 0 ? records / span : 0.0, seconds);
    std::printf(failures == 0 ? "OK\n" : "FAILED\n");
    return failures == 0 ? 0 : 1;
}
