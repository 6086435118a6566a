// What a W6692 shows in its registers, into the chip's interrupt routine:
// every register the routine reads (interrupt status, extended and channel
// status, frame status, byte counts, FIFO octets, C/I code) answers the
// next bytes of the input, whatever the chip would really hold. Whatever
// it reads must never make the routine copy outside a receive buffer or
// its FIFO block, deliver a frame longer than the channel takes, or stop
// the machine.
//
// The input: records of a set-up and a register run. The set-up is six
// bytes: the layer-1 state (3 to 8), B1 and B2 modes (modulo 6, bit 3
// switches the channel on), the D and B interrupt mask shadows' low bits,
// the block size (times 16) and the chips' FIFO size the adapter believes;
// then a byte n and n bytes that the interrupt routine's reads take in
// order (reads past them give 0). A frame waits in each transmit ring.
#include "bringup.h"
#include "chip_machine.h"
#include "driver_machine.h"
#include "fuzz_input.h"
#include "l1core.h"
#include "line_boards.h"
#include "orva/models/chips/w6692.h"
#include "orva100.h"
#include "siemens.h"

#include <functional>
#include <memory>

namespace {

using isdnorva::chan_block;
using isdnorva::KS_buffer;
using isdnorva::ORVA100_Context;

constexpr std::uint32_t kBase = 0xD000;

// The chip's port range: each read answers the next scripted byte.
class ScriptedChip : public orva::hal::BusTarget {
  public:
    explicit ScriptedChip(orva::hal::Hal& hal) : hal_(hal) {
        hal_.decode(orva::hal::Space::Port, kBase, orva::models::chips::w6692::kPortBytes,
                    "scripted", *this);
    }
    ~ScriptedChip() override { hal_.release(*this); }
    std::uint32_t bus_read(std::uint32_t, orva::hal::Width) override {
        return at_ < script_.size() ? script_[at_++] : 0;
    }
    void bus_write(std::uint32_t, orva::hal::Width, std::uint32_t) override {}
    void load(std::span<const std::uint8_t> script) {
        script_ = script;
        at_ = 0;
    }

  private:
    orva::hal::Hal& hal_;
    std::span<const std::uint8_t> script_;
    std::size_t at_ = 0;
};

// The machine of the process: the board's context and the scripted chip
// behind its ports once it started; a frame for each transmit ring, never
// given back to a pool.
struct Machine {
    orva::fuzz::ChipMachine chip_pc{"w6692_chip",
                                    R"({"name": "fuzz", "windows": "2000", "devices": [)" +
                                        orva::test::pci_board("0120", "256", "") + "]}"};
    ORVA100_Context* context = nullptr;
    std::unique_ptr<ScriptedChip> chip;
    KS_buffer frames[isdnorva::CHANNELS] = {};
    std::uint8_t frame_data[isdnorva::CHANNELS][300] = {};
};

Machine& machine() {
    static Machine* m = [] {
        auto* made = new Machine;
        orva::pc::SimulatedPc& pc = made->chip_pc.pc();
        // The self test wants a chip that answers: a model of the board
        // stands behind the ports for the start, and the scripted chip
        // takes its place once the worker is idle.
        {
            orva::models::chips::w6692::W6692Board model(pc.kernel(), pc.hal(),
                                                         {"board", kBase, 11}, nullptr);
            if (pc.pnp().start("board") != STATUS_SUCCESS) {
                made->chip_pc.broken("the board did not start");
            }
            pc.kernel().run_until_idle();
        }
        auto* capi = static_cast<isdnorva::CapiEntry*>(
            pc.io().lookup_device("\\Device\\ISDNORVA")->DeviceExtension);
        if (capi->cards[0] == nullptr || capi->cards[0]->family == nullptr) {
            made->chip_pc.broken("the board did not start");
        }
        made->context = static_cast<ORVA100_Context*>(capi->cards[0]->family);
        pc.kernel().run_until_idle();
        made->chip = std::make_unique<ScriptedChip>(pc.hal());
        made->chip_pc.start_worker();
        return made;
    }();
    return *m;
}

BOOLEAN run_body(PVOID body) {
    (*static_cast<std::function<void()>*>(body))();
    return TRUE;
}

// Back to an idle adapter: nothing parked or waiting, every slot free,
// the transmit rings empty, layer 1 down. The deferred procedure call
// counts as queued, so that the interrupt routine never queues it.
void forget(Machine& m) {
    ORVA100_Context* context = m.context;
    for (KS_buffer*& entry : context->isr_ring) {
        entry = nullptr;
    }
    context->isr_ring_write = context->isr_ring_read = 0;
    InitializeListHead(&context->isr_overflow);
    for (chan_block& chan : context->chan_block) {
        for (KS_buffer& slot : chan.rx_ring) {
            slot.task_event = 0;
        }
        for (KS_buffer*& frame : chan.tx_ring) {
            frame = nullptr;
        }
        chan.rx_pointer = nullptr;
        chan.rx_count = 0;
        chan.tx_read = chan.tx_write = 0;
        chan.tx_pointer = nullptr;
        chan.tx_remaining = 0;
        chan.tx_busy = 0;
        chan.pending_count = 0;
        chan.pending_first = 0;
        chan.b_mode = chan.channel == 0 ? 2 : 0;
        chan.active = 0;
        chan.fifo_size = 64;
    }
    for (std::uint8_t& flag : isdnorva::w6692_of(context)->rx_dropping) {
        flag = 0;
    }
    for (KS_buffer& frame : m.frames) {
        frame = {};
    }
    context->l1_state = 3;
    context->t4_running = 0;
    context->dpc_queued = 1;
}

// A frame of `length` octets at the channel's transmit read index, once
// an input: a frame handed back may still wait in the hand-off ring.
void queue_frame(Machine& m, chan_block& chan, std::uint16_t length) {
    KS_buffer& frame = m.frames[chan.channel];
    if (frame.task_event != 0) {
        return;
    }
    frame.data = m.frame_data[chan.channel];
    frame.length = length;
    frame.task_event = isdnorva::L1_TX_IN_RING;
    chan.tx_ring[chan.tx_read % isdnorva::TX_RING_SLOTS] = &frame;
    chan.tx_busy = 1;
}

// Every received frame parked lies within its channel's limit, and no
// channel counts more than its buffer holds.
void check(ORVA100_Context* context) {
    for (KS_buffer* entry : context->isr_ring) {
        if (entry == nullptr || entry->task_event != isdnorva::L1_RX_FRAME) {
            continue;
        }
        const unsigned limit = entry->address.channel == 0 ? 264u : isdnorva::POOLB_DATA_ROOM;
        if (entry->length > limit) {
            machine().chip_pc.broken("a frame longer than its channel takes was delivered");
        }
    }
    for (const chan_block& chan : context->chan_block) {
        if (chan.rx_count > isdnorva::Rx_Room(&chan)) {
            machine().chip_pc.broken("a receive count beyond the buffer");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input input(data, size);
    Machine& m = machine();
    ORVA100_Context* context = m.context;
    std::function<void()> body = [&] {
        forget(m);
        for (int records = 0; !input.empty() && records < 16; ++records) {
            context->l1_state = static_cast<std::uint8_t>(3 + input.u8() % 6);
            for (int c = 1; c <= 2; ++c) {
                const std::uint8_t mode = input.u8();
                context->chan_block[c].b_mode = mode % 6;
                context->chan_block[c].active = (mode >> 3) & 1;
            }
            const std::uint8_t masks = input.u8();
            context->chan_block[0].int_mask = static_cast<std::uint8_t>(masks & 0x1F);
            context->chan_block[1].int_mask = static_cast<std::uint8_t>(masks & 0x0F);
            context->chan_block[2].int_mask = static_cast<std::uint8_t>(masks >> 4);
            const std::uint16_t block_size = static_cast<std::uint16_t>(16 * input.u8());
            const std::uint8_t fifo = input.u8();
            for (chan_block& chan : context->chan_block) {
                if (chan.channel != 0) {
                    chan.block_size = block_size;
                }
                chan.fifo_size = fifo;
                if (chan.tx_ring[chan.tx_read % isdnorva::TX_RING_SLOTS] == nullptr) {
                    queue_frame(m, chan, static_cast<std::uint16_t>(block_size % 300));
                }
            }
            m.chip->load(input.bytes(input.u8()));
            isdnorva::ISR_6692(static_cast<PKINTERRUPT>(context->interrupt), context);
            check(context);
        }
        forget(m);
        context->dpc_queued = 0;
    };
    m.chip_pc.run([&] {
        KeSynchronizeExecution(static_cast<PKINTERRUPT>(context->interrupt), run_body, &body);
    });
    return 0;
}
