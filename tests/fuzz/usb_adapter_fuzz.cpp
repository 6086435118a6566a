// The passive USB adapter's device side under any run of D-out packets
// from the host, mixed with the frame clock and what the line brings. The
// device is configured with both streams running; then records of one
// opcode byte each:
//   0-3  a D-out packet: length (0 to 15), bytes
//   4    a frame: start of frame, a B-in and a D-in packet (their
//        buffer sizes from the next byte), and 1 ms of line time
//   5    a B-out packet: length (0 to 31), bytes
//   6    a D frame from the network: length, octets
//   7    a vendor request: request, value, index
// The device must neither crash nor answer more than the host's buffer,
// and its D-in packets always start with a size the host can use.
#include "orva/models/usb_adapter.h"

#include "fuzz_input.h"

#include <cstdlib>

namespace {

using namespace orva;
using namespace orva::models;
using namespace orva::models::usb_adapter;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    kernel::Kernel kernel;
    LineConfig line_config;
    line_config.kind = LineKind::PointToPoint;
    Line line(kernel, "L", line_config, nullptr);
    UsbAdapter adapter({}, nullptr);
    adapter.plug(line);
    check(adapter.set_configuration(1));
    for (std::uint16_t value : {vendor::kDStreams, vendor::kBStreams}) {
        const orva::usb::SetupPacket start{vendor::kRequestType, vendor::kStart, value, 0, 0};
        check(adapter.control(start, {}).handshake == orva::usb::Handshake::Ack);
    }
    std::uint32_t frame = 0;
    int steps = 0;
    while (!in.empty() && ++steps < 4096) {
        const std::uint8_t op = in.u8() % 8;
        switch (op) {
        case 0:
        case 1:
        case 2:
        case 3: {
            const auto packet = in.block(in.u8() % 16);
            adapter.out(kDOut, frame, packet);
            break;
        }
        case 4: {
            adapter.start_of_frame(++frame);
            std::vector<std::uint8_t> b(in.u8() % (kBPacketMax + 1));
            check(adapter.in(kBIn, frame, b).length <= b.size());
            std::vector<std::uint8_t> d(in.u8() % (kDPacketMax + 1));
            const auto got = adapter.in(kDIn, frame, d);
            check(got.length <= d.size());
            if (got.length > 0) {
                check(d[0] == 14 || d[0] == 16 || d[0] == 18);
            }
            kernel.run_for(kMillisecond);
            break;
        }
        case 5: {
            const auto packet = in.block(in.u8() % 32);
            adapter.out(kBOut, frame, packet);
            break;
        }
        case 6: {
            const auto octets = in.block(in.u8());
            line.send_from_network(octets);
            break;
        }
        case 7: {
            const std::uint8_t request = in.u8();
            const std::uint16_t value = in.u16();
            const orva::usb::SetupPacket setup{vendor::kRequestType, request, value, in.u16(), 0};
            adapter.control(setup, {});
            break;
        }
        }
    }
    return 0;
}
