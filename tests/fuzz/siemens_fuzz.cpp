// A Siemens board under any mix of what reaches it from outside: the
// driver's port accesses (index, data, the analog port), D frames and B
// octets from the line, and time. The first byte chooses the board; then
// records of one opcode byte each:
//   0  write: port offset, value          1  read: port offset
//   2  D frame from the network: length, octets (bad check when bit 7 of
//      the length byte is set)
//   3  B octets: channel bit 0, length, octets
//   4  run: milliseconds (1 to 64)        5  switch the B channels through
//   6  activate from the network          7  lose the signal for 0 to 255 ms
// The model must neither crash nor hold more than its FIFOs and queues
// allow, and a read of its ports always answers a byte.
#include "orva/models/chips/siemens.h"

#include "fuzz_input.h"

#include <cstdlib>

namespace {

using namespace orva;
using namespace orva::models;
using namespace orva::models::chips::siemens;

constexpr std::uint64_t kBase = 0x300;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    kernel::Kernel kernel;
    hal::Hal hal(kernel);
    LineConfig line_config;
    const auto kind = static_cast<BoardKind>(in.u8() % 4);
    line_config.kind = kind == BoardKind::IccHscx ? LineKind::U : LineKind::PointToPoint;
    line_config.u_training_delay = 10 * kMillisecond;
    Line line(kernel, "L", line_config, nullptr);
    SiemensBoardConfig config;
    config.device = "board";
    config.kind = kind;
    config.port_base = kBase;
    config.port_length = 8;
    config.irq = 5;
    SiemensBoard board(kernel, hal, config, nullptr);
    board.plug(line);
    int steps = 0;
    while (!in.empty() && ++steps < 4096) {
        switch (in.u8() % 8) {
        case 0: {
            const std::uint8_t offset = in.u8() % 8;
            hal.port_write(kBase + offset, hal::Width::Byte, in.u8());
            break;
        }
        case 1:
            if (hal.port_read(kBase + in.u8() % 8, hal::Width::Byte) > 0xFF) {
                std::abort();
            }
            break;
        case 2: {
            const std::uint8_t head = in.u8();
            const auto frame = in.bytes(static_cast<std::size_t>(head & 0x7F) * 3);
            if (frame.size() >= 3) {
                line.send_from_network(frame);
            }
            break;
        }
        case 3: {
            const auto channel = static_cast<BChannel>(in.u8() & 1);
            line.send_b_from_network(channel, in.bytes(in.u8()));
            break;
        }
        case 4:
            kernel.run_for((in.u8() % 64 + 1) * kMillisecond);
            break;
        case 5:
            line.switch_b(BChannel::B1, true);
            line.switch_b(BChannel::B2, true);
            break;
        case 6:
            line.activate_from_network();
            break;
        default:
            line.lose_signal(in.u8() * kMillisecond);
            break;
        }
    }
    board.unplug();
    return 0;
}
