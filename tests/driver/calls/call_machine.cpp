/*
 * Boots a simulated PC with two boards, drives CAPI calls between their applications and checks
 * what comes back. boot_pair() goes through boot_apps(), which makes the CallRig that registers
 * both applications; call() then brings a connection up, the data checks use it, and clear() takes
 * it down. Messages reach an App's lists only while the rig runs, so each check puts its requests,
 * runs virtual time and then reads the lists. Those lists grow over an App's whole life, which is
 * why checks either note a starting count or expect a fresh App. The tap readers work on capture
 * files in the run directory.
 */
#include "call_machine.h"

#include "capi_message.h"
#include "orva/models/chips/hfc.h"
#include "orva/models/chips/w6692.h"
#include "orva/models/hdlc.h"
#include "orva100.h"
#include "tshark.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace orva::test {

using namespace isdnorva;

void CallMachine::TearDown() {
    // The driver leaves nothing behind at the machine's shutdown: its
    // unload bug-checks on a pool block, timer or DPC still held.
    if (pc) {
        // An EXPECT rather than an ASSERT, so the base class still tears down when the shutdown
        // throws.
        EXPECT_NO_THROW(pc->shutdown());
    }
    DriverMachineTest::TearDown();
}

void CallMachine::boot_apps(const std::string& json, const std::string& file_name) {
    // The rig refers to the machine and both applications, so it goes before they are set anew.
    rig.reset();
    boot(json, file_name);
    // Assigned in place: the rig and call() tell the applications apart by the addresses of these
    // two members.
    alpha = App{};
    beta = App{};
    rig = std::make_unique<CallRig>(*pc, alpha, beta);
    ASSERT_TRUE(rig->ok()) << rig->failure();
}

void CallMachine::boot_pair(const BoardKind& a, const BoardKind& b, const std::string& line_kind,
                            const std::string& extra_network) {
    boot_apps(two_board_machine(a, b, line_kind, extra_network), "calls.json");
    // A failed ASSERT leaves only boot_apps(), so its outcome has to be asked for here before the
    // applications are looked at.
    if (HasFatalFailure()) {
        return;
    }
    for (App* app : {&alpha, &beta}) {
        ASSERT_EQ(app->count(CAPI_LISTEN, CAPI_CONF), 1u);
    }
}

// Notes how many confirmations, frames and octets each side already has, puts all blocks of both
// ways, and only then runs the machine. Earlier traffic on the same applications therefore does
// not disturb the comparison. Handles count up from 0x40 one way and 0x60 the other, so
// confirmations can be matched to blocks in order.
void CallMachine::expect_data_both_ways(App& a, App& b, bool hdlc, std::uint8_t seed) {
    struct Way {
        App& from;
        App& to;
        std::vector<Bytes> blocks;
        std::uint16_t handle;
        std::size_t confs, frames, data;
    };
    Way ways[2] = {
        {a, b, {pattern(200, seed), pattern(160, seed + 1), pattern(120, seed + 2)}, 0x40, 0, 0, 0},
        {b, a, {pattern(250, seed + 3), pattern(90, seed + 4)}, 0x60, 0, 0, 0},
    };
    for (Way& w : ways) {
        w.confs = w.from.count(CAPI_DATA_B3, CAPI_CONF);
        w.frames = w.to.frames.size();
        w.data = w.to.data.size();
        for (std::size_t i = 0; i < w.blocks.size(); ++i) {
            // The message carries only the address of the block; `ways` keeps the octets alive
            // through the run below.
            EXPECT_EQ(send_data(w.from, w.blocks[i], static_cast<u16>(w.handle + i)), 0);
        }
    }
    run_ms(600);
    for (Way& w : ways) {
        const auto confs = w.from.of(CAPI_DATA_B3, CAPI_CONF);
        // Fatal, because the loop below indexes the confirmations by block.
        ASSERT_EQ(confs.size(), w.confs + w.blocks.size());
        for (std::size_t i = 0; i < w.blocks.size(); ++i) {
            const Bytes& conf = confs[w.confs + i];
            EXPECT_EQ(capi_get_u16(conf.data() + DATA_B3_CONF_OFFSET_HANDLE), w.handle + i);
            EXPECT_EQ(capi_get_u16(conf.data() + DATA_B3_CONF_OFFSET_INFO), 0);
        }
        if (hdlc) {
            EXPECT_EQ(std::vector<Bytes>(w.to.frames.begin() + static_cast<long>(w.frames),
                                         w.to.frames.end()),
                      w.blocks);
        } else {
            Bytes all;
            for (const Bytes& block : w.blocks) {
                all.insert(all.end(), block.begin(), block.end());
            }
            // Without HDLC the block borders are lost, so the joined blocks are searched for as
            // one unbroken run; other octets may stand before or after it.
            EXPECT_NE(std::search(w.to.data.begin() + static_cast<long>(w.data), w.to.data.end(),
                                  all.begin(), all.end()),
                      w.to.data.end());
        }
    }
}

// The content depends only on the seed and the place, and the first three octets name both: seed
// 3, place 258 starts with 3, 2, 1.
Bytes EchoLoad::block(std::uint32_t place) const {
    Bytes out(kBlock);
    std::mt19937 random(seed_ * 0x10000u + place);
    for (std::uint8_t& octet : out) {
        octet = static_cast<std::uint8_t>(random());
    }
    out[0] = seed_;
    out[1] = static_cast<std::uint8_t>(place);
    out[2] = static_cast<std::uint8_t>(place >> 8);
    return out;
}

// Reads on in `got` from where the last look ended, then tops the window up. The application must
// have `keep` set, or its DATA_B3_CONFs never enter `got`, and must hold none from before the
// load, as handles are expected to count from 1. They wrap at 16 bits on both sides alike.
void EchoLoad::refill(CallRig& rig, bool sending) {
    for (; seen_ < app_.got.size(); ++seen_) {
        const Bytes& m = app_.got[seen_];
        if (m[CAPI_OFFSET_COMMAND] != CAPI_DATA_B3 || m[CAPI_OFFSET_SUBCOMMAND] != CAPI_CONF) {
            continue;
        }
        EXPECT_EQ(capi_get_u16(m.data() + DATA_B3_CONF_OFFSET_HANDLE),
                  static_cast<u16>(confirmed_ + 1));
        EXPECT_EQ(capi_get_u16(m.data() + DATA_B3_CONF_OFFSET_INFO), 0);
        ++confirmed_;
    }
    while (sending && sent_ - confirmed_ < window_) {
        // A refused block stays as the last of blocks_, one past sent_, and the next look puts the
        // same one again instead of making another.
        if (blocks_.size() == sent_) {
            blocks_.push_back(block(sent_));
        }
        // A put the driver refuses (its queue full) is tried again later.
        if (rig.send_data(app_, app_.ncci, blocks_[sent_], static_cast<u16>(sent_ + 1)) != 0) {
            break;
        }
        ++sent_;
    }
}

// Runs the ramp, the measured part and the quiet part in turn. `load_ms` must be greater than
// kRampMs, as the rates divide by the difference. With 10000 ms the measured part is 8000 ms, and
// 31 blocks confirmed in it give 31 * 2048 * 1000 / 8000 = 7936 octets per second.
void EchoLoad::run(CallRig& rig, std::int64_t load_ms, std::int64_t quiet_ms) {
    const auto stream = [&](std::int64_t ms, bool sending) {
        rig.run_ms(ms, 20, [&] {
            refill(rig, sending);
            if (sending) {
                // Looked at just after the refill, when the new blocks have been put.
                least_pool0_free_ =
                    std::min<unsigned>(least_pool0_free_, rig.context(0)->pool_free[POOL_D]);
            }
        });
    };
    pool0_free_before_ = rig.context(0)->pool_free[POOL_D];
    least_pool0_free_ = pool0_free_before_;
    stream(kRampMs, true);
    const std::uint64_t up = std::uint64_t{confirmed_} * kBlock;
    const std::uint64_t down = app_.octets_in;
    stream(load_ms - kRampMs, true);
    const std::int64_t measured = load_ms - kRampMs;
    up_per_second_ = (std::uint64_t{confirmed_} * kBlock - up) * 1000 / measured;
    down_per_second_ = (app_.octets_in - down) * 1000 / measured;
    // Gives the blocks still in flight time to be confirmed and echoed, which expect_all_back()
    // counts on.
    stream(quiet_ms, false);
}

// Compares all data the application holds, so it must have received none before the load. The
// sizes are compared apart, and the contents through EXPECT_TRUE, so a mismatch prints numbers and
// not every octet.
void EchoLoad::expect_all_back() const {
    EXPECT_GT(sent_, 0u);
    EXPECT_EQ(confirmed_, sent_) << "DATA_B3_REQs left unconfirmed";
    Bytes all;
    for (std::uint32_t i = 0; i < sent_; ++i) {
        all.insert(all.end(), blocks_[i].begin(), blocks_[i].end());
    }
    EXPECT_EQ(app_.data.size(), all.size()) << "octets echoed of those sent";
    EXPECT_TRUE(app_.data == all) << "the echo differs from what was sent";
}

int CallMachine::busy_b_links(int board) const {
    int n = 0;
    for (const cct& link : context(board)->cct) {
        n += link.tei != TEI_FREE && link.channel != 0 && link.own_busy != 0 ? 1 : 0;
    }
    return n;
}

// `answer_with` is set before the call goes out because the rig answers CONNECT_IND while the
// machine runs. The caller then asks for the logical connection, with an empty NCPI, and the rig
// fills in `ncci` on both sides from the indications.
bool CallMachine::call(App& from, App& to, const Bytes& protocol, std::uint16_t cip) {
    to.answer_with = protocol;
    EXPECT_EQ(rig->connect(from, &to == &beta ? "21" : "11", protocol, cip), 0);
    run_ms(1500);
    if (from.plci == 0 || to.plci == 0 || from.count(CAPI_CONNECT_ACTIVE, CAPI_IND) == 0 ||
        to.count(CAPI_CONNECT_ACTIVE, CAPI_IND) == 0) {
        return false;
    }
    EXPECT_EQ(send(from, CAPI_CONNECT_B3, CAPI_REQ, from.plci, {0}), 0);
    run_ms(100);
    return from.ncci != 0 && to.ncci != 0;
}

void CallMachine::clear(App& app) {
    EXPECT_EQ(send(app, CAPI_DISCONNECT, CAPI_REQ, app.plci, {0}), 0);
    run_ms(1000);
}

// Expects exactly one of each indication in all an application has got, so it suits the first call
// cleared on a fresh App.
void CallMachine::expect_cleared(App& clearing, App& other) {
    clear(clearing);
    for (App* app : {&clearing, &other}) {
        EXPECT_EQ(app->count(CAPI_DISCONNECT_B3, CAPI_IND), 1u);
        EXPECT_EQ(app->count(CAPI_DISCONNECT, CAPI_IND), 1u);
        EXPECT_EQ(app->plci, 0u);
    }
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
}

models::chips::Board* CallMachine::board(int board) const {
    return pc->board(board == 0 ? "alpha" : "beta");
}

// Tries one board family after another. A null board passes through the casts, since dynamic_cast
// of null gives null, and reaches the USB case.
models::Line* CallMachine::line(int board) const {
    namespace chips = models::chips;
    chips::Board* b = this->board(board);
    if (auto* siemens = dynamic_cast<chips::siemens::SiemensBoard*>(b)) {
        return siemens->line();
    }
    if (auto* w6692 = dynamic_cast<chips::w6692::W6692Board*>(b)) {
        return w6692->line();
    }
    if (auto* pci = dynamic_cast<chips::hfc::HfcPciBoard*>(b)) {
        return pci->chip().socket().line();
    }
    if (auto* port = dynamic_cast<chips::hfc::HfcPortBoard*>(b)) {
        return port->chip().socket().line();
    }
    if (usb_adapter(board) != nullptr) {
        // The adapter is on its board's line of two_board_machine.
        return &pc->network()->line(board == 0 ? "line-a" : "line-b");
    }
    return nullptr;
}

// Frames come out file by file (B1 up, B1 down, B2 up, B2 down), not in order of time. Each file
// gets its own decoder, and one that cannot be opened adds nothing.
std::vector<Bytes> CallMachine::b_tap_frames(const std::string& line_name) const {
    std::vector<Bytes> frames;
    for (int ch = 1; ch <= 2; ++ch) {
        for (const char* d : {"-up.raw", "-down.raw"}) {
            std::ifstream in(run_dir / (line_name + "-B" + std::to_string(ch) + d),
                             std::ios::binary);
            const Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            models::hdlc::Decoder decoder(
                models::hdlc::Config{},
                [&](std::span<const std::uint8_t> f, models::hdlc::FrameStatus s) {
                    if (s == models::hdlc::FrameStatus::Good) {
                        frames.emplace_back(f.begin(), f.end());
                    }
                });
            decoder.push(raw);
        }
    }
    return frames;
}

models::usb_adapter::UsbAdapter* CallMachine::usb_adapter(int board) const {
    return dynamic_cast<models::usb_adapter::UsbAdapter*>(
        pc->usb_device(board == 0 ? "alpha" : "beta"));
}

std::vector<CallMachine::DecodedTap>
CallMachine::decoded_d_taps(const std::vector<std::filesystem::path>& pcaps) {
    // Sized at once, so the early returns also give one, empty, entry per capture and callers may
    // index it.
    std::vector<DecodedTap> taps(pcaps.size());
    if (exploring()) {
        return taps;
    }
    if (!models::testing::have_tshark()) {
        ADD_FAILURE() << "tshark is not installed; scripts/setup installs it";
        return taps;
    }
    const auto out = models::testing::decode_taps(
        pcaps, run_dir / "joined-d.pcap",
        "-T fields -E occurrence=f -e frame.number -e _ws.malformed -e _ws.expert.severity"
        " -e lapd.sapi -e q931.message_type -e q931.called_party_number.digits"
        " -e q931.cause_value");
    EXPECT_TRUE(out.has_value());
    if (!out) {
        return taps;
    }
    for (std::size_t i = 0; i < pcaps.size(); ++i) {
        const models::testing::Fields& tap = (*out)[i];
        for (std::vector<std::string> f : tap.rows) {
            // Pads a short row, so columns 0 to 6, in the order of the -e options above, can be
            // indexed.
            f.resize(7);
            EXPECT_TRUE(f[1].empty()) << pcaps[i] << ": malformed frame " << f[0] << "\n"
                                      << tap.text;
            EXPECT_NE(f[2], "8388608") << pcaps[i] << ": expert error on frame " << f[0] << "\n"
                                       << tap.text;
            taps[i].push_back(std::move(f));
        }
    }
    return taps;
}

CallMachine::DecodedTap CallMachine::decoded_d_tap(const std::string& line_name) {
    return decoded_d_taps({run_dir / (line_name + "-d.pcap")})[0];
}

void CallMachine::expect_call_in(const DecodedTap& rows) {
    std::vector<int> types;
    for (const auto& row : rows) {
        if (!row[4].empty()) {
            // Base 0 takes the type in hex with 0x as well as in decimal.
            types.push_back(std::stoi(row[4], nullptr, 0));
        }
    }
    // Only the presence of each type is checked, not its order or how often it occurs.
    for (int type : {0x05, 0x07, 0x45, 0x4D, 0x5A}) {
        EXPECT_TRUE(exploring() || std::find(types.begin(), types.end(), type) != types.end())
            << type;
    }
}

void CallMachine::expect_calls_on_d_taps() {
    const auto taps = decoded_d_taps({run_dir / "line-a-d.pcap", run_dir / "line-b-d.pcap"});
    for (std::size_t i = 0; i < taps.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "line-a" : "line-b");
        expect_call_in(taps[i]);
    }
}

} // namespace orva::test
