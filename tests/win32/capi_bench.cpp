// What CAPI traffic costs a Win32 program under Wine through CAPI2032 and
// the bridge to orva-pc (paced, in real time). Not a test: it prints its
// numbers and "OK".
//
// - Round trip: CAPI_PUT_MESSAGE of a LISTEN_REQ and CAPI_GET_MESSAGE of its
//   LISTEN_CONF, timed pair by pair (with a CAPI_WAIT_FOR_SIGNAL between
//   them when the confirmation is not yet queued); median and 99th
//   percentile.
// - DATA_B3: DATA_B3_REQ of 2048 bytes, each put with its data and its
//   DATA_B3_CONF got, from an application registered for blocks of at most
//   1024 bytes on alpha's controller. The driver's request path confirms
//   such a request at once with its refusal ("data length not supported")
//   instead of sending it on a B channel, whose 8000 bytes a second would
//   bound the count: the number measures the library, the bridge and the
//   driver's request path, each request's 2048 bytes crossing the bridge.
//   Up to a window of requests are put before their confirmations are got;
//   `threads` applications do this at once, each on a thread of its own.
//
// - What one request to Wine's server costs (SetEvent of an event of the
//   program's own): each call through the bridge makes one of them, the
//   overlapped record's event (its frames go through FIFOs, which cost Wine's
//   server nothing; on the socket, with ORVA_BRIDGE_FIFOS=0, the send and the
//   receive add two each), so that this bounds the numbers above on a given
//   machine.
//
//   capi_bench [PAIRS] [REQUESTS] [THREADS]   (ORVA_BRIDGE names the bridge file)
#include <windows.h>

#include "capi_application.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace capi_app;

constexpr std::size_t kDataLength = 2048;
constexpr DWORD kRegisteredLength = 1024;
constexpr int kWindow = 64;

double now_us() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1e6 / frequency;
}

// Gets one message, waiting for it when none is queued; false on failure.
bool get_one(DWORD id, std::uint8_t command, std::uint8_t subcommand, bool* waited = nullptr) {
    for (;;) {
        void* m = nullptr;
        const DWORD status = CAPI_GET_MESSAGE(id, &m);
        if (status == 0) {
            const auto* bytes = static_cast<const std::uint8_t*>(m);
            if (bytes[4] == command && bytes[5] == subcommand) {
                return true;
            }
            continue; // anything else the driver sent meanwhile
        }
        if (status != kQueueEmpty || CAPI_WAIT_FOR_SIGNAL(id) != 0) {
            return false;
        }
        if (waited != nullptr) {
            *waited = true;
        }
    }
}

bool round_trips(DWORD id, std::uint32_t controller, int pairs) {
    Bytes listen = message(id, kListen, kReq, 1, controller,
                           {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0});
    std::vector<double> micros;
    int waits = 0;
    for (int i = 0; i < pairs; ++i) {
        put16(listen.data() + 6, static_cast<std::uint32_t>(i));
        bool waited = false;
        const double begin = now_us();
        if (CAPI_PUT_MESSAGE(id, listen.data()) != 0 || !get_one(id, kListen, kConf, &waited)) {
            std::printf("FAILED round trip %d\n", i);
            return false;
        }
        micros.push_back(now_us() - begin);
        waits += waited ? 1 : 0;
    }
    std::sort(micros.begin(), micros.end());
    std::printf("CAPI_PUT_MESSAGE + CAPI_GET_MESSAGE round trip: median %.0f us, p99 %.0f us "
                "(%d pairs, %d with a wait)\n",
                micros[micros.size() / 2], micros[micros.size() * 99 / 100], pairs, waits);
    return true;
}

struct DataRun {
    DWORD id = 0;
    std::uint32_t controller = 0;
    int requests = 0;
    bool ok = false;
};

DWORD WINAPI data_requests(LPVOID argument) {
    auto& run = *static_cast<DataRun*>(argument);
    const Bytes data(kDataLength, 0x5A);
    // Controller, PLCI 1, NCCI 1.
    const std::uint32_t ncci = run.controller | 0x0100u | 0x10000u;
    Bytes request = data_b3_req(run.id, 0, ncci, data.data(), data.size(), 0);
    for (int done = 0; done < run.requests;) {
        const int batch = std::min(kWindow, run.requests - done);
        for (int i = 0; i < batch; ++i) {
            put16(request.data() + 6, static_cast<std::uint32_t>(done + i));
            put16(request.data() + kHandleOffset, static_cast<std::uint32_t>(done + i));
            if (CAPI_PUT_MESSAGE(run.id, request.data()) != 0) {
                return 1;
            }
        }
        for (int i = 0; i < batch; ++i) {
            if (!get_one(run.id, kDataB3, kConf)) {
                return 1;
            }
        }
        done += batch;
    }
    run.ok = true;
    return 0;
}

bool data_throughput(std::uint32_t controller, int requests, int threads) {
    std::vector<DataRun> runs(static_cast<std::size_t>(threads));
    for (DataRun& run : runs) {
        run.controller = controller;
        run.requests = requests / threads;
        // Room for a window of confirmations; blocks shorter than the requests'.
        if (CAPI_REGISTER(4096, 2, 7, kRegisteredLength, &run.id) != 0) {
            std::printf("FAILED register\n");
            return false;
        }
    }
    std::vector<HANDLE> handles;
    const double begin = now_us();
    for (DataRun& run : runs) {
        handles.push_back(CreateThread(nullptr, 0, data_requests, &run, 0, nullptr));
    }
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
    const double seconds = (now_us() - begin) / 1e6;
    int total = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        CloseHandle(handles[i]);
        if (!runs[i].ok) {
            std::printf("FAILED data on thread %zu\n", i);
            return false;
        }
        total += runs[i].requests;
        CAPI_RELEASE(runs[i].id);
    }
    std::printf("DATA_B3_REQ of %zu bytes with its DATA_B3_CONF: %.0f per second (%d requests, "
                "%d thread(s), window %d; %.1f MB/s of data)\n",
                kDataLength, total / seconds, total, threads, kWindow,
                total * static_cast<double>(kDataLength) / seconds / 1e6);
    return true;
}

void server_requests(int count) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        const double begin = now_us();
        SetEvent(event);
        micros.push_back(now_us() - begin);
    }
    CloseHandle(event);
    std::sort(micros.begin(), micros.end());
    std::printf("one request to Wine's server (SetEvent): median %.0f us, p99 %.0f us (%d calls)\n",
                micros[micros.size() / 2], micros[micros.size() * 99 / 100], count);
}

} // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
    const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    // Alpha is the first card: controller 1.
    DWORD id = 0;
    if (CAPI_REGISTER(3072, 2, 7, kDataLength, &id) != 0) {
        std::printf("FAILED register\n");
        return 1;
    }
    const bool ok = round_trips(id, 1, pairs);
    CAPI_RELEASE(id);
    if (!ok || !data_throughput(1, requests, 1) ||
        (threads > 1 && !data_throughput(1, requests, threads))) {
        return 1;
    }
    server_requests(pairs);
    std::printf("OK\n");
    return 0;
}
