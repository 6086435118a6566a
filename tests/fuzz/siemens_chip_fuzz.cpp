// What a Siemens chip reports from the line, into the chip code's channel
// handlers: interrupt status, receive status, byte counts and FIFO
// contents as the chip would show them, on the D channel and both B
// channels in every B mode. Whatever the chip says must never make the
// handlers copy outside a receive buffer, deliver a frame longer than the
// channel takes, or stop the machine.
//
// The input: one byte whose low bit picks the board (IPAC, or ISAC with
// HSCX), then records of eight bytes and a FIFO run: channel (modulo 3),
// status byte, receive status, receive byte count, C/I register, B mode,
// block size (times 16), FIFO byte count, and that many FIFO bytes.
#include "driver_machine.h"
#include "fuzz_input.h"
#include "orva100.h"
#include "orva/models/chips/siemens.h"
#include "register_board.h"
#include "siemens.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <stdlib.h>

namespace {

using isdnorva::chan_block;
using isdnorva::KS_buffer;
using isdnorva::ORVA100_Context;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "siemens_chip: %s\n", what);
    std::abort();
}

std::string board(const std::string& id, const std::string& hardware_id, const std::string& port,
                  int irq, const std::string& instance) {
    return orva::test::adapter_device(id,
                                      R"("bus": "isa", "hardware_ids": ["ISAPNP\\)" + hardware_id +
                                          R"("], "resources": { "ports": [ { "base": ")" + port +
                                          R"(", "length": 8 } ], "interrupt": { "irq": )" +
                                          std::to_string(irq) + R"(, "mode": "latched" } })",
                                      "ISAPNP\\\\" + hardware_id + "\\\\0000", instance,
                                      R"("NAME": ")" + id + R"(")");
}

// The machine of the process, with one system thread of the driver's that
// runs each input: a thread per input would cost more than the input.
struct Machine {
    std::unique_ptr<orva::pc::SimulatedPc> pc;
    ORVA100_Context* contexts[2] = {};
    std::unique_ptr<orva::test::RegisterBoard> chips[2];
    KEVENT go;
    const std::function<void()>* body = nullptr;
    bool done = false;

    void run(const std::function<void()>& input) {
        body = &input;
        done = false;
        KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
        pc->kernel().run_until_idle();
        if (!done) {
            broken("the input never finished");
        }
    }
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
        const std::string json = R"({"name": "fuzz", "windows": "2000", "devices": [)" +
                                 board("ipac", "ORV0108", "0x300", 5, "0000") + "," +
                                 board("isac", "ORV0100", "0x320", 7, "0001") + "]}";
        made->pc = std::make_unique<orva::pc::SimulatedPc>(
            orva::pc::parse_machine(json, "fuzz.json"), options);
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
        // The boards' self test wants chips that answer: models of the boards
        // stand behind the ports for their start, and the scripted chips take
        // their place once the workers are idle.
        {
            using orva::models::chips::siemens::BoardKind;
            using orva::models::chips::siemens::SiemensBoard;
            using orva::models::chips::siemens::SiemensBoardConfig;
            SiemensBoardConfig ipac{"ipac", BoardKind::Ipac, 0x300, 8, std::nullopt, 0, 5};
            SiemensBoardConfig isac{"isac", BoardKind::IsacHscx, 0x320, 8, std::nullopt, 0, 7};
            SiemensBoard models[] = {{made->pc->kernel(), made->pc->hal(), ipac, nullptr},
                                     {made->pc->kernel(), made->pc->hal(), isac, nullptr}};
            for (const char* id : {"ipac", "isac"}) {
                if (made->pc->pnp().start(id) != STATUS_SUCCESS) {
                    broken("the boards did not start");
                }
            }
            made->pc->kernel().run_until_idle();
        }
        auto* capi = static_cast<isdnorva::CapiEntry*>(
            made->pc->io().lookup_device("\\Device\\ISDNORVA")->DeviceExtension);
        for (int i = 0; i < 2; ++i) {
            if (capi->cards[i] == nullptr || capi->cards[i]->family == nullptr) {
                broken("the boards did not start");
            }
            made->contexts[i] = static_cast<ORVA100_Context*>(capi->cards[i]->family);
        }
        made->pc->kernel().run_until_idle();
        made->chips[0] = std::make_unique<orva::test::RegisterBoard>(made->pc->hal(), 0x300, 8, 0);
        made->chips[1] = std::make_unique<orva::test::RegisterBoard>(made->pc->hal(), 0x320, 8, 2);
        KeInitializeEvent(&made->go, SynchronizationEvent, FALSE);
        orva::kernel::ModuleScope scope(made->pc->kernel(), "\\Driver\\ISDNORVA");
        made->pc->kernel().create_thread("fuzz", 8, [made] {
            for (;;) {
                KeWaitForSingleObject(&made->go, Executive, KernelMode, FALSE, nullptr);
                (*made->body)();
                made->done = true;
            }
        });
        made->pc->kernel().run_until_idle();
        return made;
    }();
    return *m;
}

BOOLEAN run_body(PVOID body) {
    (*static_cast<std::function<void()>*>(body))();
    return TRUE;
}

// Back to an idle adapter: nothing parked, every slot free, layer 1 down.
void forget(ORVA100_Context* context) {
    for (KS_buffer*& entry : context->isr_ring) {
        entry = nullptr;
    }
    context->isr_ring_write = context->isr_ring_read = 0;
    for (chan_block& chan : context->chan_block) {
        for (KS_buffer& slot : chan.rx_ring) {
            slot.task_event = 0;
        }
        chan.rx_pointer = nullptr;
        chan.rx_count = 0;
        chan.b_mode = chan.channel == 0 ? 2 : 0;
        chan.active = 0;
        chan.tx_busy = 0;
    }
    for (std::uint8_t& flag : isdnorva::siemens_of(context)->rx_dropping) {
        flag = 0;
    }
    context->l1_state = 3;
    context->t4_running = 0;
}

// Every received frame parked lies within its channel's limit.
void check_parked(ORVA100_Context* context) {
    for (KS_buffer* entry : context->isr_ring) {
        if (entry == nullptr || entry->task_event != 0xFFF2) {
            continue;
        }
        const chan_block& chan = context->chan_block[entry->address.channel % 3];
        const unsigned limit = chan.channel == 0 ? 264u : isdnorva::POOLB_DATA_ROOM;
        if (entry->length > limit) {
            broken("a frame longer than its channel takes was delivered");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input input(data, size);
    Machine& m = machine();
    const int which = input.u8() & 1;
    ORVA100_Context* context = m.contexts[which];
    orva::test::RegisterBoard& chip = *m.chips[which];
    const std::uint8_t d_base = which == 0 ? 0x80 : 0x00;
    std::function<void()> body = [&] {
        forget(context);
        for (int records = 0; !input.empty() && records < 12; ++records) {
            const int channel = input.u8() % 3;
            const std::uint8_t status = input.u8();
            const std::uint8_t base =
                channel == 0 ? d_base : static_cast<std::uint8_t>(channel == 2 ? 0x40 : 0x00);
            chip.regs[base + 0x27] = input.u8();
            chip.regs[base + 0x25] = input.u8();
            chip.regs[d_base + 0x31] = input.u8();
            chan_block& chan = context->chan_block[channel];
            const std::uint8_t mode = input.u8() % 6;
            if (channel != 0) {
                chan.b_mode = mode;
                chan.active = mode & 1;
            }
            chan.block_size = static_cast<std::uint16_t>(16 * input.u8());
            auto& fifo = chip.fifos[base];
            fifo.clear();
            for (std::uint8_t byte : input.bytes(input.u8())) {
                fifo.push_back(byte);
            }
            std::uint8_t flag = 0;
            if (channel == 0) {
                isdnorva::process_D_chan_interrupt(&chan, status, &flag);
            } else {
                isdnorva::process_B_chan_interrupt(&chan, status, &flag);
            }
            check_parked(context);
        }
        forget(context);
        chip.clear();
    };
    m.run([&] {
        KeSynchronizeExecution(static_cast<PKINTERRUPT>(context->interrupt), run_body, &body);
    });
    return 0;
}
