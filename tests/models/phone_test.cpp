// The telephone: its listener judges cadences of heard tones, and on a
// W6692 board's analog port its hook switch, keypad and ringer reach the
// host through the chip's registers, while it hears the port's own tones
// and call-progress tones in the voice path.
#include "orva/models/phone.h"

#include "orva/models/chips/w6692.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace orva::models {
namespace {

namespace w = chips::w6692;

// One test signal as a frequency and its on/off pattern. A zero marks a part that does not occur,
// so {425, 1, 0} sounds without a break and {425, 0, 1} is pure silence.
struct Cadence {
    double hz;
    std::int64_t on_ms;  // 0: never on
    std::int64_t off_ms; // 0: never off
};

// Octets for `ms` milliseconds of a cadenced tone, from `at` ms on.
Octets cadenced(const Cadence& c, std::int64_t at, std::int64_t ms) {
    // The pattern counts from time 0, not from `at`, so calls with successive `at` values join
    // into one cadence. With 500 on and 500 off, t = 1200 gives 200 and sounds, t = 1700 gives 700
    // and is a pause.
    Octets out;
    for (std::int64_t t = at; t < at + ms; ++t) {
        const std::int64_t period = c.on_ms + c.off_ms;
        // The modulo is reached only when both parts are non-zero, so a zero period never divides.
        const bool on = c.on_ms > 0 && (c.off_ms == 0 || t % period < c.on_ms);
        // A pause is made as a tone of 0 Hz rather than left out, so the octets keep pace with
        // time: 8 for each millisecond.
        const Octets piece = tone_octets(on ? c.hz : 0.0, 8, static_cast<std::uint64_t>(t) * 8);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

// Each case gets a fresh listener and 12 s of signal in 10 ms blocks. That is long enough for the
// slowest cadence, 1 s on and 4 s off, to repeat twice. It then ends 1 s into its third pause, so
// a pause inside a cadence must not be taken for silence.
TEST(ToneListenerTest, TellsTheCallProgressTonesApartByTheirCadence) {
    struct Case {
        const char* name;
        Cadence cadence;
        Heard heard;
    };
    const Case cases[] = {
        {"dial tone", {425, 1, 0}, Heard::DialTone},
        {"busy tone", {425, 500, 500}, Heard::BusyTone},
        {"the exchange's busy tone", {400, 500, 500}, Heard::BusyTone},
        {"ring-back 1 s on 4 s off", {425, 1000, 4000}, Heard::RingBack},
        {"the exchange's ring-back", {400, 1000, 2000}, Heard::RingBack},
        {"silence", {425, 0, 1}, Heard::Silence},
        {"a tone outside the band", {1000, 1, 0}, Heard::Silence},
        {"a fast cadence", {425, 200, 200}, Heard::Undecided},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToneListener listener;
        for (std::int64_t t = 0; t < 12000; t += 10) {
            listener.observe(ToneListener::tone_in(cadenced(c.cadence, t, 10)), 10);
        }
        // Names are compared instead of enum values, so a failure prints words.
        EXPECT_EQ(heard_name(listener.verdict()), std::string(heard_name(c.heard)));
    }
    // A keypad tone pair must not pass for a call-progress tone. The 80 octets are 10 ms, the
    // block length used above.
    EXPECT_FALSE(ToneListener::tone_in(dtmf_octets('5', 80)));
}

// A W6692 board with a telephone on its analog port, read by the host
// through the chip's ports only.
struct PhoneOnW6692 : ::testing::Test {
    static constexpr std::uint64_t kBase = 0xD000;
    // Members are built in this order and destroyed in reverse: the board needs the kernel and the
    // hal, and the telephone needs the board.
    kernel::Kernel kernel;
    hal::Hal hal{kernel};
    Line line{kernel, "L", LineConfig{}, nullptr};
    w::W6692Board board{kernel, hal, w::W6692Config{"pci0", kBase, std::nullopt}, nullptr};
    Telephone phone{kernel, board};

    // The port functions take a pointer type, so the port number, base plus register, is cast to
    // one; the test itself never dereferences it.
    static std::uint8_t rd(std::uint8_t reg) {
        return READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<std::uintptr_t>(kBase + reg)));
    }
    static void wr(std::uint8_t reg, std::uint8_t value) {
        WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<std::uintptr_t>(kBase + reg)), value);
    }
    void run_ms(std::int64_t ms) { kernel.run_for(ms * kMillisecond); }
};

// The hook bit in SQR is set while on hook and clear while off hook; each change is read through
// the ports right after the action.
TEST_F(PhoneOnW6692, HookSwitchFlashAndKeypadReachTheHost) {
    phone.lift();
    EXPECT_EQ(rd(w::kIsta) & w::kIstaXint1, w::kIstaXint1);
    EXPECT_EQ(rd(w::kSqr) & w::kSqrOnHook, 0);
    phone.dial("12#0");
    std::vector<std::uint8_t> codes;
    // The first key is there as soon as dial() returns and the next ones follow 100 ms apart, so
    // each pass reads one key and then waits for the next.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rd(w::kIsta) & w::kIstaXint0, w::kIstaXint0);
        codes.push_back(rd(w::kPort) & 0x0F);
        run_ms(100);
    }
    // Digits 1 and 2 keep their value, while # arrives as 12 and 0 as 10.
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{1, 2, 12, 10}));
    phone.flash();
    EXPECT_EQ(rd(w::kSqr) & w::kSqrOnHook, w::kSqrOnHook);
    // The flash goes back off hook by itself after 100 ms; 150 ms is safely past that.
    run_ms(150);
    EXPECT_EQ(rd(w::kSqr) & w::kSqrOnHook, 0);
    phone.hang_up();
    EXPECT_EQ(rd(w::kSqr) & w::kSqrOnHook, w::kSqrOnHook);
}

TEST_F(PhoneOnW6692, TheRingerCountsRingsAndTheirCadence) {
    for (int ring = 0; ring < 3; ++ring) {
        wr(w::kPort, w::kPortRing);
        run_ms(1000);
        wr(w::kPort, 0);
        run_ms(2000);
    }
    EXPECT_EQ(phone.rings(), 3u);
    // On and off times alternate, beginning with a ring. Three rings give five entries because no
    // further ring ends the last pause of 2000 ms.
    EXPECT_EQ(phone.ring_cadence(), (std::vector<std::int64_t>{1000, 2000, 1000, 2000, 1000}));
}

TEST_F(PhoneOnW6692, ItHearsThePortsTonesOnlyOffHook) {
    wr(w::kPort, w::kPortDialTone);
    run_ms(2000);
    // Two seconds of dial tone would be enough for a verdict, as the same wait after lifting
    // shows, so Undecided here means that nothing was heard on hook.
    EXPECT_EQ(phone.hears(), Heard::Undecided) << "on hook";
    phone.lift();
    run_ms(2000);
    EXPECT_EQ(phone.hears(), Heard::DialTone);
    // The busy cadence comes from these writes, 500 ms on and 500 ms off, and replaces the dial
    // tone verdict without hanging up in between.
    for (int i = 0; i < 4; ++i) {
        wr(w::kPort, w::kPortBusyTone);
        run_ms(500);
        wr(w::kPort, 0);
        run_ms(500);
    }
    EXPECT_EQ(phone.hears(), Heard::BusyTone);
    // Five seconds outlast even the 4 s pause of the slow ring-back, so the quiet now counts as
    // silence.
    run_ms(5000);
    EXPECT_EQ(phone.hears(), Heard::Silence);
}

// Ring-back from the network in the voice path on B1; what the telephone
// says goes up the same channel.
TEST_F(PhoneOnW6692, ItHearsRingBackInTheVoicePath) {
    // The network end of the line: it keeps the B channel octets sent up to it, in order, and
    // ignores the rest.
    struct Peer : LineNetwork {
        Octets up;
        void on_layer1_active(Line&) override {}
        void on_layer1_inactive(Line&) override {}
        void on_d_frame(Line&, std::span<const std::uint8_t>) override {}
        void on_b_block(Line&, BChannel, std::span<const std::uint8_t> octets) override {
            up.insert(up.end(), octets.begin(), octets.end());
        }
    } peer;
    // The network end is set before the board is plugged in and the line activated, and the 50 ms
    // let the activation finish before B1 is switched through.
    line.set_network(&peer);
    board.plug(line);
    line.activate_from_network();
    run_ms(50);
    line.switch_b(BChannel::B1, true);
    wr(w::kBMode, w::kBModeVoice);
    phone.lift();
    const Cadence ring_back{400, 1000, 2000};
    // Each pass sends 800 octets and lets the 100 ms they last go by. Eight seconds hold three
    // bursts and end 1 s into the third pause.
    for (std::int64_t t = 0; t < 8000; t += 100) {
        line.send_b_from_network(BChannel::B1, cadenced(ring_back, t, 100));
        run_ms(100);
    }
    EXPECT_EQ(phone.hears(), Heard::RingBack);
    phone.dial("5");
    run_ms(100);
    // 400 octets are 50 ms of the key's tone. They are searched for, octet for octet, because the
    // place in the stream where the key starts is not fixed.
    const Octets key = dtmf_octets('5', 400);
    EXPECT_NE(std::search(peer.up.begin(), peer.up.end(), key.begin(), key.end()), peer.up.end());
    // The board leaves the line while `peer`, a local of this test, still exists; the line belongs
    // to the fixture and outlives it.
    board.unplug();
}

} // namespace
} // namespace orva::models
