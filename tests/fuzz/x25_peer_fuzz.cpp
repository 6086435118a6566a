// The network model's X.25 peer receiving any packets and frames. The
// input is a run of records: an operation byte, a length byte and that
// many bytes. Operation 0 sends the bytes as a packet in an I frame of a
// LAPB DTE (set up at the start and again when it falls), 1 lets time run
// (the length in tenths of a second, so that the DCE timers expire), 2
// turns one of the peer's knobs, 3 puts the bytes on the line as a frame
// of their own, past the DTE's LAPB. Between records the line runs for a
// few milliseconds. Where the line carries only flags, the time up to the
// next timer is skipped.
//
// Every packet the parser accepts must survive the way back: encoded and
// parsed again it gives the same octets; and every packet the peer sends
// parses.
#include "orva/models/x25_peer.h"

#include "fuzz_input.h"
#include "idle_line.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace orva::models;

void round_trip(std::span<const std::uint8_t> octets) {
    const std::optional<x25::Packet> p = x25::parse(octets);
    if (!p) {
        return;
    }
    const x25::Octets once = x25::encode(*p);
    const std::optional<x25::Packet> again = x25::parse(once);
    if (!again || x25::encode(*again) != once) {
        std::abort();
    }
}

struct Wire {
    x25::Peer peer;
    hdlc::Encoder up;
    hdlc::Decoder down;
    lapb::Link dte;

    explicit Wire(const x25::Options& options)
        : peer(options), down({},
                              [this](std::span<const std::uint8_t> f, hdlc::FrameStatus s) {
                                  if (s == hdlc::FrameStatus::Good) {
                                      dte.receive(f);
                                  }
                              }),
          dte(
              lapb::Role::Dte, {}, [this](const x25::Octets& f) { up.frame(f); },
              [](std::span<const std::uint8_t> info) {
                  if (!x25::parse(info)) {
                      std::abort(); // the peer sent a packet it cannot read itself
                  }
              }) {}

    // The line runs in blocks of at most 8 ms, the longest a line takes.
    // Once a block carried nothing but flags either way and nothing waits
    // to go, the line skips to the block in which the next timer of the
    // peer or of the DTE runs out: the blocks before would carry flags.
    void run(std::size_t octets) {
        while (octets > 0) {
            if (quiet) {
                const std::size_t skip = std::min(octets, octets_before(next_timer()));
                if (skip > 0) {
                    peer.idle(skip);
                    dte.advance(peer.now());
                    octets -= skip;
                    continue;
                }
            }
            const std::size_t n = std::min(octets, kBlockOctets);
            std::uint8_t in[kBlockOctets];
            std::uint8_t out[kBlockOctets];
            const bool sent = up.read({in, n}) != 0;
            peer.exchange({in, n}, {out, n});
            down.push({out, n});
            dte.advance(peer.now());
            quiet =
                !sent && orva::fuzz::only_flags({out, n}) && up.pending() == 0 && !up.in_frame();
            octets -= n;
        }
    }

    std::int64_t next_timer() const {
        const std::int64_t a = peer.next_timer();
        const std::int64_t b = dte.next_timer();
        return a < 0 ? b : b < 0 ? a : std::min(a, b);
    }

    // The whole octets that pass before `at` (any number for -1).
    std::size_t octets_before(std::int64_t at) const {
        if (at < 0) {
            return SIZE_MAX;
        }
        return at > peer.now() ? static_cast<std::size_t>((at - peer.now() - 1) / kOctetUnits) : 0;
    }

    static constexpr std::size_t kBlockOctets = 64;
    static constexpr std::int64_t kOctetUnits = 1250; // 100 ns units at 8000 octets a second
    bool quiet = false;
};

void knob(x25::Peer& peer, std::span<const std::uint8_t> b) {
    if (b.empty()) {
        return;
    }
    const auto lcn = static_cast<std::uint16_t>(b.size() > 1 ? b[1] % 6 : 1);
    const std::span<const std::uint8_t> rest = b.subspan(std::min<std::size_t>(2, b.size()));
    switch (b[0] % 9) {
    case 0:
        peer.restart();
        break;
    case 1:
        peer.call("1234");
        break;
    case 2:
        peer.send(lcn, rest, (b[0] & 0x80) != 0);
        break;
    case 3:
        peer.interrupt(lcn, rest);
        break;
    case 4:
        peer.reset(lcn);
        break;
    case 5:
        peer.clear(lcn);
        break;
    case 6:
        peer.withhold_acknowledgements((b[0] & 0x80) != 0);
        break;
    case 7:
        peer.set_busy(lcn, (b[0] & 0x80) != 0);
        break;
    default:
        peer.confirm_interrupts((b[0] & 0x80) != 0);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input in(data, size);
    x25::Options options;
    options.channels = 4;
    Wire wire(options);
    wire.dte.establish();
    wire.run(200);
    int records = 0;
    while (!in.empty() && records++ < 200) {
        const std::uint8_t op = in.u8();
        const std::span<const std::uint8_t> bytes = in.bytes(in.u8());
        // A packet, a frame or a knob may give either side something to send.
        wire.quiet = op % 4 == 1 && wire.quiet;
        switch (op % 4) {
        case 0:
            round_trip(bytes);
            if (wire.dte.state() == lapb::State::Disconnected) {
                wire.dte.establish();
            }
            wire.dte.send(bytes);
            break;
        case 1:
            wire.run(static_cast<std::size_t>(bytes.size()) * 800);
            break;
        case 2:
            knob(wire.peer, bytes);
            break;
        default:
            wire.up.frame(bytes);
            break;
        }
        wire.run(64);
    }
    return 0;
}
