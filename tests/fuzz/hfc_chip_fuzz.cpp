// What the HFC chips leave in their FIFO counters, into the chip code's
// FIFO reads and writes: F and Z values of every kind in the HFC-S PCI's
// window in host memory and in the port chip's FIFO memory, on the D
// channel and both B channels in every B mode. Whatever the counters say
// must never make the code copy outside the FIFO or the caller's buffer,
// or deliver more than the channel takes.
//
// The input: one byte whose low bit picks the board (HFC-S PCI, or the
// port HFC), then records: channel (modulo 3), transmit or receive (low
// bit), B mode (modulo 6), block size (times 16), F1, F2, eight bytes of
// the Z table entries of F1 and F2, a count (times 4) of octets to write,
// a data byte count and that many data bytes put at the FIFO's Z2.
#include "driver_machine.h"
#include "fuzz_input.h"
#include "hfcpci.h"
#include "hfcport.h"
#include "line_boards.h"
#include "orva/models/chips/hfc.h"
#include "orva100.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <stdlib.h>

namespace {

using isdnorva::chan_block;
using isdnorva::ORVA100_Context;
namespace hfc = orva::models::chips::hfc;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "hfc_chip: %s\n", what);
    std::abort();
}

struct Machine {
    std::unique_ptr<orva::pc::SimulatedPc> pc;
    ORVA100_Context* contexts[2] = {};
    hfc::HfcPortBoard* port = nullptr;
    KEVENT go;
    const std::function<void()>* body = nullptr;
    bool done = false;

    // The chip models' clocks never let the machine go idle: it runs in
    // steps of virtual time until the input is done.
    void run(const std::function<void()>& input) {
        body = &input;
        done = false;
        KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
        for (int step = 0; !done && step < kSteps; ++step) {
            pc->kernel().run_for(orva::kernel::kUnitsPerMillisecond);
        }
        if (!done) {
            broken("the input never finished");
        }
    }
    static constexpr int kSteps = 1000;
};

Machine& machine() {
    static Machine* m = [] {
        auto* made = new Machine;
        char pattern[] = "/tmp/orva-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            broken("cannot make a run directory");
        }
        orva::pc::PcOptions options;
        options.run_dir = pattern;
        options.fresh = true;
        options.clock = orva::kernel::ClockMode::Fast;
        const std::string json =
            R"({"name": "fuzz", "windows": "2000", "devices": [)" +
            orva::test::hfc_pci_board({.id = "pci", .line = "", .settings = R"("NAME": "pci")"}) +
            "," +
            orva::test::hfc_port_board({.id = "port",
                                        .line = "",
                                        .instance = "0001",
                                        .settings = R"("NAME": "port")",
                                        .irq = 9}) +
            "]}";
        made->pc = std::make_unique<orva::pc::SimulatedPc>(
            orva::pc::parse_machine(json, "fuzz.json"), options);
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
        made->pc->kernel().run_for(2000 * orva::kernel::kUnitsPerMillisecond);
        auto* capi = static_cast<isdnorva::CapiEntry*>(
            made->pc->io().lookup_device("\\Device\\ISDNORVA")->DeviceExtension);
        for (int i = 0; i < 2; ++i) {
            if (capi->cards[i] == nullptr || capi->cards[i]->family == nullptr) {
                broken("the boards did not start");
            }
            made->contexts[i] = static_cast<ORVA100_Context*>(capi->cards[i]->family);
        }
        made->port = dynamic_cast<hfc::HfcPortBoard*>(made->pc->board("port"));
        if (made->port == nullptr || made->contexts[0]->chip_family != 4) {
            broken("the boards are not what the target expects");
        }
        KeInitializeEvent(&made->go, SynchronizationEvent, FALSE);
        orva::kernel::ModuleScope scope(made->pc->kernel(), "\\Driver\\ISDNORVA");
        made->pc->kernel().create_thread("fuzz", 8, [made] {
            for (;;) {
                KeWaitForSingleObject(&made->go, Executive, KernelMode, FALSE, nullptr);
                (*made->body)();
                made->done = true;
            }
        });
        made->pc->kernel().run_for(orva::kernel::kUnitsPerMillisecond);
        return made;
    }();
    return *m;
}

BOOLEAN run_body(PVOID body) {
    (*static_cast<std::function<void()>*>(body))();
    return TRUE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input input(data, size);
    Machine& m = machine();
    const int which = input.u8() & 1;
    ORVA100_Context* context = m.contexts[which];
    const bool pci = which == 0;
    // The FIFO memory, laid out alike on both chips.
    auto put = [&](std::uint32_t offset, const std::uint8_t* bytes, std::size_t n) {
        if (pci) {
            std::memcpy(isdnorva::hfcp_of(context)->tx_half + offset, bytes, n);
        } else {
            m.port->write(offset, std::span(bytes, n));
        }
    };
    std::vector<std::uint8_t> buffer(4096);
    std::function<void()> body = [&] {
        for (int records = 0; !input.empty() && records < 8; ++records) {
            const int channel = input.u8() % 3;
            const bool transmit = (input.u8() & 1) != 0;
            chan_block& chan = context->chan_block[channel];
            const std::uint8_t mode = static_cast<std::uint8_t>(input.u8() % 6);
            chan.b_mode = channel == 0 ? std::uint8_t{2} : mode;
            chan.block_size = static_cast<std::uint16_t>(16 * input.u8());
            const hfc::FifoLayout& l =
                hfc::fifo_layout(channel == 0   ? hfc::Channel::D
                                 : channel == 1 ? hfc::Channel::B1
                                                : hfc::Channel::B2,
                                 transmit ? hfc::Way::Transmit : hfc::Way::Receive);
            const std::uint8_t f[2] = {input.u8(), input.u8()};
            put(l.f1, f, 2);
            for (std::uint8_t which_f : f) {
                const std::uint8_t bounded =
                    static_cast<std::uint8_t>(l.f_base + which_f % l.f_modulus);
                const std::span<const std::uint8_t> z = input.bytes(4);
                if (z.size() == 4) {
                    put(l.ztable + 4u * static_cast<std::uint32_t>(bounded - l.f_base), z.data(),
                        4);
                }
            }
            const std::size_t count = 4u * input.u8();
            const std::span<const std::uint8_t> octets = input.bytes(input.u8());
            put(l.data, octets.data(), octets.size() < l.size ? octets.size() : l.size);
            std::uint16_t n = 0;
            std::uint8_t bad = 0;
            const std::uint16_t room = static_cast<std::uint16_t>(1 + input.u8() * 8);
            if (transmit) {
                n = pci ? isdnorva::HFCP_WriteS(&chan, buffer.data(),
                                                static_cast<std::uint16_t>(count))
                        : isdnorva::HFCM_WriteS(&chan, buffer.data(),
                                                static_cast<std::uint16_t>(count));
                if (n != 0 && n != count) {
                    broken("a frame was written in part");
                }
            } else {
                n = pci ? isdnorva::HFCP_Read(&chan, buffer.data(), room, &bad)
                        : isdnorva::HFCM_Read(&chan, buffer.data(), room, &bad);
                if (n > room || n > isdnorva::Rx_Limit(&chan)) {
                    broken("more was delivered than the channel or the buffer takes");
                }
            }
        }
        for (chan_block& chan : context->chan_block) {
            chan.b_mode = chan.channel == 0 ? 2 : 0;
        }
    };
    m.run([&] {
        KeSynchronizeExecution(static_cast<PKINTERRUPT>(context->interrupt), run_body, &body);
    });
    return 0;
}
