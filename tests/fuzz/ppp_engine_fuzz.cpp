// The PPP engine taking any frames, as a hostile driver could
// send them. The first byte chooses the engine: bits 0-1 the
// authentication it asks (none, PAP, CHAP), bit 2 credentials of its own,
// bit 3 compression asked, bit 4 silent to Terminate. Then a run of
// records: an operation byte, a length byte and that many bytes.
// Operation 0 hands the bytes to the engine as one frame, 1 lets time run
// (the length in tenths of a second, so that the restart timer and its
// counters run out), 2 sends a datagram of the length, an echo request, or
// closes and opens the link again.
//
// Every frame the engine sends is a whole PPP frame: FF 03 or compressed,
// a known protocol, and for a control protocol a length that matches the
// frame; a datagram is never longer than the MRU the other end asked for.
#include "orva/ppp/engine.h"

#include "fuzz_input.h"

#include <cstdlib>

namespace {

using namespace orva;

void check(std::span<const std::uint8_t> f, const ppp::Engine* e) {
    std::size_t at = 0;
    if (f.size() >= 2 && f[0] == 0xFF && f[1] == 0x03) {
        at = 2;
    }
    if (f.size() < at + 1) {
        std::abort();
    }
    std::uint16_t protocol = f[at];
    if ((f[at] & 1) == 0) {
        if (f.size() < at + 2) {
            std::abort();
        }
        protocol = static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
        ++at;
    }
    ++at;
    const auto rest = f.subspan(at);
    if (protocol == ppp::kProtocolIp) {
        if (e != nullptr && rest.size() > e->peer_mru()) {
            std::abort();
        }
        return;
    }
    if (protocol != ppp::kProtocolLcp && protocol != ppp::kProtocolIpcp &&
        protocol != ppp::kProtocolPap && protocol != ppp::kProtocolChap) {
        std::abort();
    }
    if (rest.size() < 4 || static_cast<std::size_t>(rest[2] << 8 | rest[3]) != rest.size()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input input(data, size);
    const std::uint8_t choice = input.u8();
    ppp::Config c;
    c.authenticate = static_cast<ppp::Auth>((choice & 3) % 3);
    if ((choice & 4) != 0) {
        c.user = "alice";
        c.secret = "fuzz-secret";
    }
    c.accounts = {{"alice", "fuzz-secret"}};
    c.pfc = c.acfc = (choice & 8) != 0;
    c.silent_to_terminate = (choice & 16) != 0;
    c.address = 0x0A000001;
    c.peer_address = 0x0A000002;
    c.echo = true;
    const ppp::Engine* engine_ptr = nullptr;
    ppp::Engine engine(c, [&](std::span<const std::uint8_t> f) { check(f, engine_ptr); });
    engine_ptr = &engine;
    std::int64_t now = 0;
    engine.up(now);
    int records = 0;
    while (!input.empty() && records++ < 300) {
        const std::uint8_t op = input.u8();
        const std::uint8_t length = input.u8();
        const auto bytes = input.bytes(length);
        switch (op % 3) {
        case 0:
            engine.receive(bytes, now);
            break;
        case 1:
            for (int i = 0; i < length; ++i) {
                now += ppp::kSecond / 10;
                engine.advance(now);
            }
            break;
        default:
            switch (length % 3) {
            case 0:
                engine.send_datagram(ppp::datagram(length, 24u + length * 6u, 1, 2));
                break;
            case 1:
                engine.echo_request();
                break;
            default:
                engine.close(now);
                engine.down(now);
                engine.up(now);
                break;
            }
            break;
        }
        now += ppp::kSecond / 1000;
        engine.advance(now);
    }
    return 0;
}
