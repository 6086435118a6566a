// The network model's X.25 peer receiving any packets and frames. The
// input is a run of records: an operation byte, a length byte and that
// many bytes. Operation 0 sends the bytes as a packet in an I frame of a
// LAPB DTE (set up at the start and again when it falls), 1 lets time run
// (the length in tenths of a second, so that the DCE timers expire), 2
// turns one of the peer's knobs, 3 puts the bytes on the line as a frame
// of their own, past the DTE's LAPB. Between records the line runs for a
// few milliseconds.
//
// Every packet the parser accepts must survive the way back: encoded and
// parsed again it gives the same octets; and every packet the peer sends
// parses.
#include "orva/models/x25_peer.h"

#include "fuzz_input.h"

#include <cstdlib>
#include <vector>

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

    void run(std::size_t octets) {
        std::vector<std::uint8_t> in(octets);
        std::vector<std::uint8_t> out(octets);
        up.read(in);
        peer.exchange(in, out);
        down.push(out);
        dte.advance(peer.now());
    }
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
