// Cost of one device I/O round trip through the in-machine Win32 client: a
// 64-byte buffered IOCTL that the driver completes at once. Each benchmark
// iteration does kBatch round trips inside one run of the machine, so the
// "per_op" counter is the time of one round trip.
#include "orva/io/win32_client.h"

#include <benchmark/benchmark.h>

#include <array>

namespace {

using namespace orva;

constexpr int kBatch = 10'000;
constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

NTSTATUS complete(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = stack->MajorFunction == IRP_MJ_DEVICE_CONTROL
                                    ? stack->Parameters.DeviceIoControl.OutputBufferLength
                                    : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS echo_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\Echo");
    RtlInitUnicodeString(&link, u"\\DosDevices\\Echo");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    device->Flags |= DO_BUFFERED_IO;
    for (auto& dispatch : driver->MajorFunction) {
        dispatch = &complete;
    }
    return IoCreateSymbolicLink(&link, &name);
}

void BM_IoctlRoundTrip(benchmark::State& state) {
    kernel::Kernel kernel;
    io::IoManager io(kernel);
    io.load_driver("Echo", &echo_entry);
    kernel.create_thread("bench", 8, [&] {
        io::Win32Client client(io, io::Privilege::User);
        io::Handle handle = client.CreateFileA("\\\\.\\Echo");
        std::array<UCHAR, 64> in{};
        std::array<UCHAR, 64> out{};
        for (auto _ : state) {
            for (int i = 0; i < kBatch; ++i) {
                ULONG returned = 0;
                in[0] = static_cast<UCHAR>(i);
                if (!client.DeviceIoControl(handle, kEcho, in.data(), 64, out.data(), 64, &returned,
                                            nullptr)) {
                    state.SkipWithError("the IOCTL failed");
                    break;
                }
                benchmark::DoNotOptimize(out);
            }
            // Lets the I/O manager free the completed packets.
            LARGE_INTEGER now{};
            KeDelayExecutionThread(KernelMode, FALSE, &now);
        }
        client.CloseHandle(handle);
    });
    kernel.run_until_idle();
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["per_op"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IoctlRoundTrip)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
