// The network model's X.75 station receiving any frames. The first byte
// chooses the station: bit 0 modulo 128, bit 1 the one-octet address at
// modulo 128, bit 2 the caller, bit 3 echo. Then a run of records: an
// operation byte, a length byte and that many bytes. Operation 0 puts the
// bytes on the line as one frame, 1 lets time run (the length in tenths of
// a second, so that T1 and N2 run out), 2 turns a knob (busy, ready, a
// field of the station's own, release). Between records the line runs for
// a few milliseconds. Where the line carries only flags, the time up to
// the station's next timer is skipped.
//
// Every frame the station sends carries one of its two addresses and at
// most N1 octets of information, and every field it takes is within N1.
#include "orva/models/x75_peer.h"

#include "fuzz_input.h"
#include "idle_line.h"

#include <algorithm>
#include <cstdlib>

namespace {

using namespace orva::models;

struct Wire {
    explicit Wire(const x75::Options& o)
        : options(o), peer(o),
          down({}, [this](std::span<const std::uint8_t> f, hdlc::FrameStatus s) {
              if (s == hdlc::FrameStatus::Good) {
                  check(f);
              }
          }) {}

    void check(std::span<const std::uint8_t> f) {
        const bool two = options.modulo == 128 && options.two_octet_address;
        const std::size_t address = two ? 2 : 1;
        if (f.size() < address + 1) {
            std::abort();
        }
        const bool known = two ? (f[0] == 0x00 || f[0] == 0x02) && f[1] == 0x01
                               : f[0] == lapb::kAddressA || f[0] == lapb::kAddressB;
        if (!known || f.size() > address + 2 + options.frame_size + 5) {
            std::abort();
        }
    }

    // The line runs in blocks of a millisecond. Once a block carried
    // nothing but flags either way and nothing waits to go, the blocks
    // before the one in which the station's timer runs out are skipped:
    // they would carry flags too.
    void run_ms(int ms) {
        while (ms > 0) {
            if (quiet) {
                const std::int64_t next = peer.next_timer();
                const std::int64_t skip =
                    next < 0 ? ms
                             : std::min<std::int64_t>(ms, (next - peer.now() - 1) / kBlockUnits);
                if (skip > 0) {
                    peer.idle(static_cast<std::size_t>(skip) * kBlockOctets);
                    ms -= static_cast<int>(skip);
                    continue;
                }
            }
            std::uint8_t in[kBlockOctets];
            std::uint8_t out[kBlockOctets];
            const bool sent = up.read(in) != 0;
            peer.exchange(in, out);
            down.push(out);
            quiet = !sent && orva::fuzz::only_flags(out) && up.pending() == 0 && !up.in_frame();
            --ms;
        }
    }

    static constexpr std::size_t kBlockOctets = 8;
    static constexpr std::int64_t kBlockUnits = 10'000; // 1 ms in 100 ns units

    x75::Options options;
    x75::Peer peer;
    hdlc::Encoder up;
    hdlc::Decoder down;
    bool quiet = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input input(data, size);
    const std::uint8_t choice = input.u8();
    x75::Options o;
    o.modulo = (choice & 1) != 0 ? 128 : 8;
    o.two_octet_address = (choice & 2) == 0;
    o.caller = (choice & 4) != 0;
    o.echo = (choice & 8) != 0;
    o.window = o.modulo == 128 ? 30 : 7;
    o.frame_size = 300;
    o.messages = 2;
    Wire wire(o);
    int records = 0;
    while (!input.empty() && records++ < 200) {
        const std::uint8_t op = input.u8();
        const std::uint8_t length = input.u8();
        const auto bytes = input.bytes(length);
        // A frame or a knob may give either side something to send.
        wire.quiet = op % 3 == 1 && wire.quiet;
        switch (op % 3) {
        case 0:
            wire.up.frame(bytes);
            break;
        case 1:
            wire.run_ms(length * 100);
            break;
        default:
            switch (length % 4) {
            case 0:
                wire.peer.set_busy(true);
                break;
            case 1:
                wire.peer.set_busy(false);
                break;
            case 2:
                wire.peer.send(bytes);
                break;
            default:
                wire.peer.release();
                break;
            }
            break;
        }
        wire.run_ms(4);
    }
    for (const auto& field : wire.peer.received()) {
        if (field.size() > o.frame_size) {
            std::abort();
        }
    }
    return 0;
}
