// What a CAPI application under Wine gets out of the B channels of a paced
// machine (orva-pc --paced, in real time). Not a test: it prints a table
// and "OK".
//
// On the machine of two boards (alpha on line-a, number 11; beta on
// line-b, number 21) two calls go from alpha to beta, one per B channel,
// each with an application of its own on both sides. On both calls at
// once, both ways at once, each sender keeps its window of 7 DATA_B3_REQs
// full with blocks of one size, and each receiver counts the octets that
// reach it for SECONDS seconds after one second of warming up. Per B
// protocol (transparent, HDLC, X.75) and block size (32, 256, 2048; X.75
// carries at most 260) the table gives the octets a second per channel and
// way, the lowest of the four, and that as a ratio to what the channel
// carries: 8000 octets a second, less the framing for HDLC (a flag and two
// octets of CRC a frame) and X.75 (a flag, address, control and CRC).
//
//   capi_line_rate [SECONDS]   (ORVA_BRIDGE names the bridge file)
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

constexpr int kStepMs = 15000;
constexpr std::uint64_t kWindow = 7;
constexpr double kLineOctetsPerSecond = 8000;

struct Protocol {
    const char* name;
    Bytes b_protocol;
    unsigned frame_overhead; // octets a frame adds on the line
    std::size_t largest_block;
};

const Protocol kProtocols[] = {
    {"transparent", {1, 0, 1, 0, 0, 0, 0, 0, 0}, 0, 2048},
    {"HDLC", {0, 0, 1, 0, 0, 0, 0, 0, 0}, 3, 2048},
    {"X.75", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 5, 260},
};
const std::size_t kBlockSizes[] = {32, 256, 2048};

// The senders' octets are 1 to 100; a transparent receiver also gets the
// idle fill of a channel that has nothing to send, which this leaves out.
bool is_payload(std::uint8_t octet) {
    return octet >= 1 && octet <= 100;
}

double frequency() {
    static const double f = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<double>(value.QuadPart);
    }();
    return f;
}

double now_s() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / frequency();
}

// A receiver's count and the time of the DATA_B3_IND that made it: a rate
// between two of them is exact to the block.
struct Mark {
    std::uint64_t octets;
    std::int64_t ticks;
};

Mark mark_of(App& app) {
    std::lock_guard guard(app.lock);
    return {app.payload_octets, app.last_data_ticks};
}

std::unique_ptr<App> open_app(const char* board, bool listens) {
    auto app = std::make_unique<App>();
    app->name = board;
    app->controller = controller_of(board);
    app->payload = is_payload;
    app->keep_frames = false;
    if (app->controller == 0 || CAPI_REGISTER(3072, 2, 7, 2048, &app->id) != 0 || !app->start()) {
        return nullptr;
    }
    if (listens && app->listen() != 0) {
        return nullptr;
    }
    return app;
}

template <typename T> T locked(App& app, T App::*field) {
    std::lock_guard guard(app.lock);
    return app.*field;
}

// A call from `from` to beta answered by `to` with `protocol`, up to an
// active logical connection on both sides.
bool call(App& from, App& to, const Bytes& protocol) {
    {
        std::lock_guard guard(to.lock);
        to.answer_with = protocol;
        to.ncci = 0;
    }
    Bytes p = {2, 0, 3, 0x81, '2', '1', 0, 0, 0};
    p.push_back(static_cast<std::uint8_t>(protocol.size()));
    p.insert(p.end(), protocol.begin(), protocol.end());
    p.insert(p.end(), {0, 0, 0, 0});
    if (from.put(kConnect, kReq, from.controller, p) != 0 ||
        !from.wait_until([&] { return from.plci != 0; }, kStepMs) ||
        !to.wait_until([&] { return to.count(kConnectActive, kInd) > 0 || to.plci != 0; },
                       kStepMs)) {
        return false;
    }
    // The answering side takes no further call.
    {
        std::lock_guard guard(to.lock);
        to.answer_with.clear();
    }
    if (!from.wait_until([&] { return from.count(kConnectActive, kInd) > 0; }, kStepMs)) {
        return false;
    }
    return from.put(kConnectB3, kReq, locked(from, &App::plci), {0}) == 0 &&
           from.wait_until([&] { return from.ncci != 0 && from.count(kConnectB3Active, kInd); },
                           kStepMs) &&
           to.wait_until([&] { return to.ncci != 0; }, kStepMs);
}

void clear(App& from, App& to) {
    const std::uint32_t plci = locked(from, &App::plci);
    if (plci != 0) {
        from.put(kDisconnect, kReq, plci, {0});
    }
    from.wait_until([&] { return from.plci == 0; }, kStepMs);
    to.wait_until([&] { return to.plci == 0; }, kStepMs);
    for (App* app : {&from, &to}) {
        std::lock_guard guard(app->lock);
        app->got.clear();
    }
}

// One way of one call: the sender's blocks in flight (it also receives the
// other way's octets).
struct Sender {
    App* from;
    std::uint64_t sent = 0;
    std::uint64_t confs_before = 0;
};

// Tops every sender's window up to 7 blocks; false when a put fails.
bool top_up(std::vector<Sender>& senders, const Bytes& block) {
    for (Sender& s : senders) {
        std::lock_guard guard(s.from->lock);
        while (s.sent - (s.from->data_confs - s.confs_before) < kWindow) {
            if (s.from->put_locked(data_b3_req(s.from->id, s.from->number++, s.from->ncci,
                                               block.data(), block.size(),
                                               static_cast<std::uint16_t>(s.sent))) != 0) {
                return false;
            }
            ++s.sent;
        }
    }
    return true;
}

// Octets a second per way and channel for one protocol and block size;
// empty when a step failed.
std::vector<double> measure(App* (&apps)[2][2], std::size_t block_size, double seconds) {
    Bytes block(block_size);
    for (std::size_t i = 0; i < block_size; ++i) {
        block[i] = static_cast<std::uint8_t>(1 + i % 100);
    }
    std::vector<Sender> senders;
    for (auto& pair : apps) {
        for (App* app : pair) {
            senders.push_back({app, 0, locked(*app, &App::data_confs)});
        }
    }
    const double start = now_s();
    std::vector<Mark> at_start(4);
    bool counting = false;
    for (;;) {
        if (!top_up(senders, block)) {
            return {};
        }
        const double t = now_s() - start;
        if (!counting && t >= 1.0) {
            counting = true;
            for (std::size_t i = 0; i < 4; ++i) {
                at_start[i] = mark_of(*senders[i].from);
            }
        }
        if (t >= 1.0 + seconds) {
            break;
        }
        // Wake on the next confirmation of the first sender, or soon.
        Sender& first = senders[0];
        const std::uint64_t confs = locked(*first.from, &App::data_confs);
        first.from->wait_until([&] { return first.from->data_confs != confs; }, 5);
    }
    std::vector<double> rates;
    for (std::size_t i = 0; i < 4; ++i) {
        const Mark end = mark_of(*senders[i].from);
        const double elapsed = static_cast<double>(end.ticks - at_start[i].ticks) / frequency();
        rates.push_back(elapsed > 0 ? static_cast<double>(end.octets - at_start[i].octets) / elapsed
                                    : 0.0);
    }
    // Let the windows drain before the calls are cleared.
    for (Sender& s : senders) {
        s.from->wait_until([&] { return s.from->data_confs - s.confs_before >= s.sent; }, kStepMs);
    }
    return rates;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    // apps[channel][0] on alpha, apps[channel][1] on beta.
    std::unique_ptr<App> owned[2][2];
    App* apps[2][2] = {};
    for (int channel = 0; channel < 2; ++channel) {
        owned[channel][0] = open_app("alpha", false);
        owned[channel][1] = open_app("beta", true);
        if (!owned[channel][0] || !owned[channel][1]) {
            std::printf("FAILED registering the applications\n");
            return 1;
        }
        apps[channel][0] = owned[channel][0].get();
        apps[channel][1] = owned[channel][1].get();
    }
    std::printf("B-channel payload under Wine against a paced machine, %.0f s per row, both\n"
                "channels and both ways at once, windows of %d blocks:\n",
                seconds, static_cast<int>(kWindow));
    std::printf("%-12s %6s %10s %10s %10s %10s %8s %8s\n", "protocol", "block", "to alpha 1",
                "to beta 1", "to alpha 2", "to beta 2", "lowest", "ratio");
    std::fflush(stdout);
    bool ok = true;
    for (const Protocol& protocol : kProtocols) {
        for (const std::size_t block_size : kBlockSizes) {
            if (block_size > protocol.largest_block) {
                std::printf("%-12s %6zu %10s %10s %10s %10s %8s %8s\n", protocol.name, block_size,
                            "-", "-", "-", "-", "-", "-");
                continue;
            }
            const bool up = call(*apps[0][0], *apps[0][1], protocol.b_protocol) &&
                            call(*apps[1][0], *apps[1][1], protocol.b_protocol);
            const std::vector<double> rates =
                up ? measure(apps, block_size, seconds) : std::vector<double>{};
            for (auto& pair : apps) {
                clear(*pair[0], *pair[1]);
            }
            if (rates.size() != 4) {
                std::printf("FAILED %s with blocks of %zu\n", protocol.name, block_size);
                ok = false;
                continue;
            }
            const double lowest = *std::min_element(rates.begin(), rates.end());
            const double line = kLineOctetsPerSecond * static_cast<double>(block_size) /
                                static_cast<double>(block_size + protocol.frame_overhead);
            std::printf("%-12s %6zu %10.0f %10.0f %10.0f %10.0f %8.0f %7.1f%%\n", protocol.name,
                        block_size, rates[0], rates[1], rates[2], rates[3], lowest,
                        100.0 * lowest / line);
            std::fflush(stdout);
        }
    }
    for (auto& pair : owned) {
        for (auto& app : pair) {
            app->stop();
            CAPI_RELEASE(app->id);
        }
    }
    std::printf(ok ? "OK\n" : "FAILED\n");
    return ok ? 0 : 1;
}
