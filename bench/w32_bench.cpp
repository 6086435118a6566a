// Cost of CAPI traffic through the ISDNORVA device interface on a booted
// machine: a put of a 30-byte request by application id and the get of its
// confirmation, and a DATA_B3 with 2,048 bytes each way (DATA_B3_REQ put and
// its DATA_B3_CONF got, a DATA_B3_IND stored by the up path and got). The
// driver confirms every request, so each exchange gets every message it
// queued and the application's queue stays as short as it started. Each
// iteration does kBatch exchanges inside one run of the machine; "per_op" is
// the time of one exchange.
#include "orva/io/win32_client.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/pc/simulated_pc.h"

#include "capi20.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace orva;

constexpr int kBatch = 1'000;

std::vector<std::uint8_t> capi_message(std::uint16_t length, std::uint16_t applid,
                                       std::uint8_t command, std::uint8_t subcommand) {
    std::vector<std::uint8_t> m(length, 0);
    std::memcpy(m.data(), &length, 2);
    std::memcpy(m.data() + 2, &applid, 2);
    m[4] = command;
    m[5] = subcommand;
    m[8] = 1;
    return m;
}

void Exchange(benchmark::State& state, std::uint16_t data_length) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("orva-w32-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    machine_desc::Machine machine =
        pc::parse_machine(R"({"name": "bench", "windows": "2000", "registry": []})", "bench.json");
    pc::PcOptions options;
    options.run_dir = dir;
    pc::SimulatedPc pc(machine, options);
    auto* capi = static_cast<isdnorva::CapiEntry*>(
        pc.io().lookup_device("\\Device\\ISDNORVA")->DeviceExtension);
    pc.kernel().create_thread("bench", 8, [&] {
        io::Win32Client client(pc.io(), io::Privilege::User);
        const io::Handle h = client.CreateFileA("\\\\.\\ISDNORVA");
        CapiRegisterBlock block{};
        block.params = {4096, 2, 7, 2048};
        std::uint16_t applid = 0;
        ULONG returned = 0;
        client.DeviceIoControl(h, IOCTL_ORVA_CAPI_REGISTER_ID, &block, sizeof block, &applid, 2,
                               &returned, nullptr);
        isdnorva::Context* context = isdnorva::AcquireContext(capi, applid);
        const bool data = data_length > 0;
        std::vector<std::uint8_t> put =
            data ? capi_message(22, applid, 0x86, 0x80) : capi_message(30, applid, 0x08, 0x80);
        std::vector<std::uint8_t> ind = capi_message(22, applid, 0x86, 0x82);
        if (data) {
            std::memcpy(put.data() + 16, &data_length, 2);
            std::memcpy(ind.data() + 16, &data_length, 2);
            put.resize(22 + data_length, 0x5A);
        }
        const std::vector<std::uint8_t> payload(data_length, 0xA5);
        std::vector<std::uint8_t> out(64 + data_length);
        // The next message the application gets is this command and subcommand.
        const auto get = [&](std::uint8_t command, std::uint8_t subcommand) {
            return client.DeviceIoControl(h, IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &applid, 2, out.data(),
                                          static_cast<ULONG>(out.size()), &returned, nullptr) &&
                   out[4] == command && out[5] == subcommand;
        };
        for (auto _ : state) {
            for (int i = 0; i < kBatch; ++i) {
                if (!client.DeviceIoControl(h, IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, put.data(),
                                            static_cast<ULONG>(put.size()), nullptr, 0, &returned,
                                            nullptr)) {
                    state.SkipWithError("the put failed");
                    break;
                }
                if (!get(put[4], 0x81)) {
                    state.SkipWithError("the get of the confirmation failed");
                    break;
                }
                if (data) {
                    isdnorva::capi_deliver_data_ind(capi, context, ind.data(), payload.data());
                    if (!get(0x86, 0x82)) {
                        state.SkipWithError("the get of the DATA_B3_IND failed");
                        break;
                    }
                }
                benchmark::DoNotOptimize(out);
            }
            // Lets the completion thread take its notifications and the I/O
            // manager free the completed packets.
            LARGE_INTEGER now{};
            KeDelayExecutionThread(KernelMode, FALSE, &now);
        }
        client.CloseHandle(h);
    });
    pc.kernel().run_until_idle();
    pc.shutdown();
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["per_op"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PutGet30ByteMessage(benchmark::State& state) {
    Exchange(state, 0);
}
BENCHMARK(BM_PutGet30ByteMessage)->Unit(benchmark::kMillisecond);

void BM_DataB3With2048Bytes(benchmark::State& state) {
    Exchange(state, 2048);
}
BENCHMARK(BM_DataB3With2048Bytes)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
