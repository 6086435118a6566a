// The serial transport's reader: the port's read and event callbacks, the
// read timer and the worker thread, fed by a device at the far end of COM2's
// cable that sends whatever the input says. After the first byte (bit 0: a
// device at 115200 instead of 230400) the input is a list of operations:
// - 0: the device sends a block (a length byte and that many bytes);
// - 1: the next character towards the port is noise; 2: it is dropped;
// - 3: the device's power toggles; 4: the cable is unplugged or plugged;
// - 5: virtual time passes (a byte: that many times 10 ms);
// - 6: an application opens the adapter; 7: the last one closes it;
// - 15 (7 with bit 3): the device drops its RTS, holding the port's
//   transmitter off, or raises it again.
// The state machine runs as it does on a machine: responses, time-outs,
// the port's opens and closes. At the end the adapter shuts down and is
// removed.
//
// Every state entered is one of the 23, the receive record never holds
// more than its 2563 bytes, the port's transmit queue never more than the
// 32000 bytes set up, and after the shutdown every pool buffer is back.
#include "orvata.h"

#include "fuzz_input.h"
#include "orva/kernel/kernel.h"
#include "orva/serial/line.h"
#include "orva/serial/ports.h"
#include "serial_device.h"
#include "serial_ta.h"

#include <cstdlib>
#include <memory>

namespace {

using namespace isdnorva;
using orva::serial::End;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The CapiEntry each input's machine borrows, kept mapped between them.
std::unique_ptr<CapiEntry> spare_entry;

constexpr std::int64_t kCharacter = 434; // 100 ns units at 230400
constexpr std::int64_t kTenMs = 100000;

void sleep_units(std::int64_t units) {
    LARGE_INTEGER due;
    due.QuadPart = -units;
    KeDelayExecutionThread(KernelMode, FALSE, &due);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input in(data, size);
    const std::uint8_t mode = in.u8();
    isdnorva::test::SerialTaMachine m((mode & 1) != 0 ? 115200 : 230400, &spare_entry);
    Card* card = m.card.get();
    orva::serial::Line& line = m.line;
    orva::serial::testing::TestDevice& device = m.device;
    orva::serial::ComPort* port = m.port();
    m.kernel.create_thread("driver", 8, [&] {
        ORVATA_Context* c = isdnorva::test::StartSerialTa(card);
        check(c != nullptr);
        TA_Post(c, TA_EV_START);
        bool power = true;
        bool plugged = true;
        bool held = false;
        int steps = 0;
        while (!in.empty() && ++steps < 512) {
            const std::uint8_t op = in.u8();
            switch (op & 7) {
            case 0: {
                const auto block = in.bytes(in.u8());
                device.send({block.begin(), block.end()});
                break;
            }
            case 1:
                line.inject(End::Port, orva::serial::Fault::Noise);
                break;
            case 2:
                line.inject(End::Port, orva::serial::Fault::Drop);
                break;
            case 3:
                power = !power;
                line.set_device_power(power);
                break;
            case 4:
                plugged = !plugged;
                line.set_plugged(plugged);
                break;
            case 5:
                sleep_units(kTenMs * (1 + in.u8()));
                break;
            case 6:
                c->open = 1;
                TA_Post(c, TA_EV_OPEN);
                break;
            default:
                if ((op & 8) != 0) {
                    held = !held;
                    line.set_rts(End::Device, !held);
                    break;
                }
                c->open = 0;
                TA_Post(c, TA_EV_CLOSE);
                break;
            }
            sleep_units(kCharacter);
            check(c->state < TA_STATES);
            check(c->rx.count <= TA_RX_BUFFER);
            check(port->tx_queued() <= 32000);
        }
        c->ops.ShutDown(c);
        check(!port->is_open());
        check(c->tx_current == nullptr);
        TA_FlushList(c, &c->rx.queue);
        check(TA_FreeBuffers(c) == TA_SMALL_BUFFERS + TA_LARGE_BUFFERS);
        c->ops.RemoveDevice(c);
        card->family = nullptr;
        DelAllUsers(card);
    });
    m.kernel.run_until_idle();
    return 0;
}
