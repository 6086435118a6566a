// Calls of the analog telephone port through the whole driver, its
// analog-phone client and the exchange: the W6692 board with the port and
// tone generator ("alpha", line A, number 11) and a telephone on it; an
// IPAC board ("beta", line B, number 21 and "*21#") as the far end. The
// client turns the telephone's hook and keys into calls; the test only
// lifts, dials and hangs up, and watches the telephone, the far end, the
// network and what the client sent (the driver log's CAPI records).
#include "bundle_client.h"
#include "call_machine.h"

#include "capi20.h"
#include "capi_down.h"
#include "capi_message.h"
#include "capi_path.h"
#include "log_records.h"
#include "mlp.h"
#include "orva/driver_log.h"
#include "orva/io/win32_client.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"
#include "orva/models/chips/w6692.h"
#include "orva/models/exchange.h"
#include "orva/models/phone.h"
#include "pots.h"
#include "tshark.h"
#include "w32if.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using namespace isdnorva;
using models::Heard;
namespace q931 = models::q931;

const Bytes kVoice = b_protocol(1, 1, 0);
constexpr std::uint16_t kSpeech = 1;

// The machine of the two boards, the telephone "desk" on alpha's jack
// playing `script`.
std::string phone_machine(const std::string& switch_name, const std::string& family,
                          const std::string& settings, const std::string& subscribers,
                          const std::string& script) {
    const std::string alpha =
        adapter_device("alpha",
                       R"("bus": "pci", "hardware_ids": ["PCI\\VEN_1A2B&DEV_0130&SUBSYS_00000000"],
        "model": { "type": "w6692" }, "line": "line-a",
        "pci": { "bus": 0, "slot": 9, "function": 0, "vendor_id": "0x1a2b", "device_id": "0x0130",
        "class_code": "0x020400", "bars": [ { "kind": "io", "size": 256, "base": "0xd000" } ],
        "interrupt_line": 11, "interrupt_pin": 1 })",
                       "PCI\\\\VEN_1A2B&DEV_0130&SUBSYS_00000000\\\\0&48", "0000",
                       R"("NAME": "alpha", "SWITCH": ")" + switch_name + "\"" + settings);
    const std::string beta = adapter_device(
        "beta", R"("bus": "isa", "hardware_ids": ["ISAPNP\\ORV0108"], "model": { "type": "ipac" },
        "line": "line-b", "resources": { "ports": [ { "base": "0x320", "length": 8 } ],
        "interrupt": { "irq": 7, "mode": "latched" } })",
        "ISAPNP\\\\ORV0108\\\\0000", "0001", R"("NAME": "beta", "SWITCH": "EURO ISDN")");
    return R"({"name": "phone-calls", "windows": "2000", "devices": [)" + alpha + "," + beta +
           R"(], "network": { "seed": 3, "taps": true, "lines": [
           { "name": "line-a", "kind": "bus", "switch": ")" +
           family + R"(" }, { "name": "line-b", "kind": "bus" } ],
           "subscribers": [ )" +
           subscribers + R"({ "number": "11", "line": "line-a" },
           { "number": "21", "line": "line-b" }, { "number": "*21#", "line": "line-b" } ] },
           "phones": { "desk": { "jack": "alpha", "script": )" +
           script + "} } }";
}

// ---- independent decoders of the B channels' raw taps (A-law, 8000/s)

bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// sox's reading of an A-law tap as 16-bit linear samples.
std::vector<std::int16_t> linear_samples(const std::filesystem::path& tap,
                                         const std::filesystem::path& scratch) {
    const std::filesystem::path out = scratch / (tap.filename().string() + ".s16");
    const auto done =
        models::testing::capture("sox -t raw -r 8000 -e a-law -b 8 -c 1 '" + tap.string() +
                                 "' -t raw -e signed -b 16 -c 1 '" + out.string() + "'");
    EXPECT_TRUE(done.has_value()) << "sox could not read " << tap;
    std::ifstream in(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The DTMF keys multimon-ng hears on an A-law tap, in order (sox turns the
// tap into the 22050/s signed samples multimon-ng reads).
std::string dtmf_keys(const std::filesystem::path& tap, const std::filesystem::path& scratch) {
    const std::filesystem::path out = scratch / (tap.filename().string() + ".22k");
    EXPECT_TRUE(models::testing::capture("sox -t raw -r 8000 -e a-law -b 8 -c 1 '" + tap.string() +
                                         "' -t raw -r 22050 -e signed -b 16 -c 1 '" + out.string() +
                                         "'")
                    .has_value());
    const auto text =
        models::testing::capture("multimon-ng -q -a DTMF -t raw '" + out.string() + "'");
    EXPECT_TRUE(text.has_value()) << "multimon-ng could not read " << out;
    std::string keys;
    std::istringstream lines(text.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("DTMF: ", 0) == 0 && line.size() > 6) {
            keys += line[6];
        }
    }
    return keys;
}

// The frequency of the strongest line of sox's power spectrum of `ms`
// milliseconds of a tap from `from_ms` on.
double peak_frequency(const std::filesystem::path& tap, std::int64_t from_ms, std::int64_t ms) {
    const auto text =
        models::testing::capture("sh -c \"sox -t raw -r 8000 -e a-law -b 8 -c 1 '" + tap.string() +
                                 "' -n trim " + std::to_string(from_ms / 1000.0) + " " +
                                 std::to_string(ms / 1000.0) + " stat -freq 2>&1\"");
    EXPECT_TRUE(text.has_value());
    double best_hz = 0;
    double best_power = -1;
    std::istringstream lines(text.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        double hz = 0;
        double power = 0;
        if (std::sscanf(line.c_str(), "%lf %lf", &hz, &power) == 2 && power > best_power) {
            best_hz = hz;
            best_power = power;
        }
    }
    return best_hz;
}

// The runs of tone and of quiet in a tap's linear samples, by 10 ms
// windows, while a call holds the channel: windows mostly of the idle
// octet (the one the tap holds most of) belong to no run. A window is loud
// when its RMS is above a third of the loudest call window's.
struct Loudness {
    bool loud;
    std::int64_t from_ms; // from the start of the tap
    std::int64_t ms;
};
std::vector<Loudness> loudness_runs(const std::filesystem::path& tap,
                                    const std::filesystem::path& scratch) {
    constexpr std::size_t kWindow = 80;
    const std::vector<std::int16_t> samples = linear_samples(tap, scratch);
    std::ifstream in(tap, std::ios::binary);
    const Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::array<std::size_t, 256> counts{};
    for (const std::uint8_t o : raw) {
        ++counts[o];
    }
    const auto idle =
        static_cast<std::uint8_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    const std::size_t size = std::min(raw.size(), samples.size());
    std::vector<double> rms; // negative: an idle window
    for (std::size_t at = 0; at + kWindow <= size; at += kWindow) {
        double sum = 0;
        std::size_t idle_octets = 0;
        for (std::size_t i = at; i < at + kWindow; ++i) {
            sum += static_cast<double>(samples[i]) * samples[i];
            idle_octets += raw[i] == idle;
        }
        rms.push_back(idle_octets > kWindow / 2 ? -1.0 : std::sqrt(sum / kWindow));
    }
    const double loudest = rms.empty() ? 0 : *std::max_element(rms.begin(), rms.end());
    std::vector<Loudness> runs;
    bool in_run = false;
    for (std::size_t w = 0; w < rms.size(); ++w) {
        if (rms[w] < 0) {
            in_run = false;
            continue;
        }
        const bool loud = rms[w] > loudest / 3;
        if (!in_run || runs.back().loud != loud) {
            runs.push_back({loud, static_cast<std::int64_t>(w) * 10, 0});
            in_run = true;
        }
        runs.back().ms += 10;
    }
    return runs;
}

class AnalogCalls : public CallMachine {
  protected:
    void TearDown() override {
        phone = nullptr;
        CallMachine::TearDown();
    }

    // Boots the two boards with alpha on the switch type, line A played as
    // `family`, a telephone on alpha's port. Alpha's application
    // stays registered but listens for nothing: the port's client alone
    // takes alpha's calls.
    void boot_boards(const std::string& switch_name, const std::string& family,
                     const std::string& settings = "", const std::string& subscribers = "") {
        rig.reset();
        boot(phone_machine(switch_name, family, settings, subscribers, script), "phone-calls.json");
        alpha = App{};
        beta = App{};
        rig = std::make_unique<CallRig>(*pc, alpha, beta);
        ASSERT_TRUE(rig->ok()) << rig->failure();
        jack = dynamic_cast<models::chips::w6692::W6692Board*>(pc->board("alpha"));
        ASSERT_NE(jack, nullptr);
        ASSERT_NE(pc->phones(), nullptr);
        phone = pc->phones()->phone("desk");
        ASSERT_NE(phone, nullptr);
        // The CAPI messages and the texts of level 0 only: the log's pool
        // holds them for a whole test.
        CapiEntry* capi = driver_entry();
        on_thread([&] {
            SetLogEnable(capi, 1);
            for (u8& option : capi->log_options) {
                option = orva::kLogOptionCapi | orva::text_level_option(0);
            }
        });
    }
    void boot_phone(const std::string& switch_name, const std::string& family,
                    const std::string& settings = "", const std::string& subscribers = "") {
        boot_boards(switch_name, family, settings, subscribers);
        deafen(alpha);
        run_ms(100);
        ASSERT_NE(client(), nullptr);
        ASSERT_NE(client()->applid, 0);
        EXPECT_EQ(context(0)->pots_appl_id, client()->applid);
        EXPECT_EQ(client()->listen_state, POTS_LISTEN_ON);
    }
    void deafen(App& app) {
        Bytes off(12, 0);
        off.insert(off.end(), {0, 0});
        ASSERT_EQ(send(app, CAPI_LISTEN, CAPI_REQ, app.controller, off), 0);
    }

    POTS_Client* client() const { return context(0)->card->pots[0]; }

    // The CAPI messages of a command and subcommand the driver log holds
    // for the port's client, oldest first.
    std::vector<Bytes> sent(std::uint8_t command, std::uint8_t subcommand) {
        std::vector<Bytes> out;
        const std::uint16_t id = client()->applid;
        for (const Bytes& r : log_records()) {
            if (r.size() < orva::kLogRecordHeadSize + CAPI_MESSAGE_MIN ||
                r[10] != static_cast<std::uint8_t>(orva::LogRecordType::LOGREC_CAPI)) {
                continue;
            }
            const Bytes m(r.begin() + orva::kLogRecordHeadSize, r.end());
            if (capi_get_u16(m.data() + CAPI_OFFSET_APPLID) == id && m[4] == command &&
                m[5] == subcommand) {
                out.push_back(m);
            }
        }
        return out;
    }
    // The network ends beta's call once no terminal on line A took it: a
    // refusal as busy ends it at once, one as incompatible only when the
    // network's T303 has run out twice for the SETUP sent to the whole bus.
    void expect_caller_told() {
        run_ms(10000);
        EXPECT_EQ(beta.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    }
    // Every offer the client answered was refused with `reject`; the
    // network may offer the call again when its T303 runs out.
    void expect_refused(std::uint16_t reject) {
        const auto answers = sent(CAPI_CONNECT, CAPI_RESP);
        EXPECT_FALSE(answers.empty());
        for (const Bytes& m : answers) {
            EXPECT_EQ(m.size(), 28u);
            EXPECT_EQ(capi_get_u16(m.data() + CONNECT_RESP_OFFSET_REJECT), reject);
        }
    }
    // Runs past the network's last timer of a cleared call and checks that
    // it holds none.
    void expect_no_call() {
        run_ms(6000);
        EXPECT_EQ(pc->network()->exchange().calls(), 0u);
    }
    // The digits of a CONNECT_REQ's called party number.
    static std::string called_of(const Bytes& m) {
        const std::uint8_t n = m.at(CONNECT_REQ_OFFSET_CALLED);
        if (n == 0) {
            return {};
        }
        EXPECT_EQ(m.at(CONNECT_REQ_OFFSET_CALLED + 1), 0x80);
        return std::string(m.begin() + CONNECT_REQ_OFFSET_CALLED + 2,
                           m.begin() + CONNECT_REQ_OFFSET_CALLED + 1 + n);
    }
    std::size_t logged_lines(const std::string& text) { return log_count("OPOTS: " + text); }

    // A MANUFACTURER_REQ of alpha's application to the port.
    void port_request(std::uint32_t function, const Bytes& more = {}) {
        Bytes p(4);
        capi_put_u32(p.data(), function);
        p.insert(p.end(), more.begin(), more.end());
        ASSERT_EQ(send(alpha, CAPI_MANUFACTURER, CAPI_REQ, alpha.controller, p), 0);
    }
    // The port's hook and key events alpha's application was given, in
    // order.
    std::vector<std::uint8_t> events() const {
        std::vector<std::uint8_t> out;
        for (const Bytes& m : alpha.of(CAPI_MANUFACTURER, CAPI_IND)) {
            if (m.size() >= 17 && capi_get_u32(m.data() + 12) == orva::MANU_ORVA_POTS_EVENT) {
                out.push_back(m[16]);
            }
        }
        return out;
    }

    // The B channel the port's voice path is on (1 or 2), 0 for none.
    int voice() const {
        const auto on = jack->voice_channel();
        return on ? static_cast<int>(*on) + 1 : 0;
    }
    // The channel of alpha's call, 0 while it has none.
    int call_channel() const {
        for (const cst& record : context(0)->cst) {
            if (record.l3.call_state != 0) {
                return record.l3.b_channel;
            }
        }
        return 0;
    }
    // The layer-3 messages of a type alpha sent to the network so far.
    std::size_t sent_by_alpha(q931::Message type) const {
        std::size_t n = 0;
        for (const models::Q931Record& r : pc->network()->exchange().records()) {
            n += r.line == "line-a" && r.direction == models::Direction::ToNetwork &&
                 r.type == static_cast<std::uint8_t>(type);
        }
        return n;
    }

    // Beta calls the telephone for speech.
    void beta_calls() { ASSERT_EQ(rig->connect(beta, "11", kVoice, kSpeech), 0); }
    // Beta calls, the telephone answers, and beta sets up the B3
    // connection.
    void answered_call() {
        beta_calls();
        run_ms(1000);
        phone->lift();
        run_ms(1000);
        ASSERT_EQ(send(beta, CAPI_CONNECT_B3, CAPI_REQ, beta.plci, {0}), 0);
        run_ms(200);
        ASSERT_NE(beta.ncci, 0u);
    }

    // Beta sends `audio` on its B channel as 50 ms blocks, one block ahead
    // of the line.
    void far_end_sends(const Bytes& audio) {
        constexpr std::size_t kBlock = 400;
        std::uint16_t handle = 0x200;
        for (std::size_t at = 0; at < audio.size(); at += kBlock) {
            const Bytes b(audio.begin() + static_cast<long>(at),
                          audio.begin() + static_cast<long>(std::min(audio.size(), at + kBlock)));
            EXPECT_EQ(send_data(beta, b, handle++), 0);
            if (at != 0) {
                run_ms(50);
            }
        }
        run_ms(100);
    }

    // Beta plays `ms` of a tone cadence (on and off times in ms) on its
    // B channel as 50 ms blocks, one block ahead of the line.
    void far_end_plays(std::int64_t on_ms, std::int64_t off_ms, std::int64_t ms) {
        constexpr std::size_t kBlock = 400;
        std::uint16_t handle = 0x100;
        std::uint64_t sample = 0;
        const auto block = [&] {
            const std::int64_t at = static_cast<std::int64_t>(sample / 8);
            const bool on = at % (on_ms + off_ms) < on_ms;
            const Bytes b = models::tone_octets(on ? 425.0 : 0.0, kBlock, sample);
            sample += kBlock;
            EXPECT_EQ(send_data(beta, b, handle++), 0);
        };
        block();
        for (std::int64_t t = 0; t < ms; t += 50) {
            block();
            run_ms(50);
        }
    }

    models::chips::w6692::W6692Board* jack = nullptr;
    models::Telephone* phone = nullptr;
    // The telephone's script in the machine file.
    std::string script = "[]";
};

// EURO ISDN: the lifted handset dials at once with no number; keys before
// CONNECT_CONF are dropped, later ones go to the network one INFO_REQ each,
// and the network routes the call by them.
TEST_F(AnalogCalls, LiftingDialsAtOnceAndKeysFollowAsInfo) {
    boot_phone("EURO ISDN", "EURO ISDN", R"(, "MSNS1": "11", "SADS1": "42")");
    const std::uint16_t id = client()->applid;
    const std::uint8_t ctrl = context(0)->card->controller;
    const auto head = [&](std::uint16_t length, std::uint8_t command) {
        return Bytes{static_cast<std::uint8_t>(length),
                     0,
                     static_cast<std::uint8_t>(id),
                     static_cast<std::uint8_t>(id >> 8),
                     command,
                     CAPI_REQ,
                     1,
                     0,
                     ctrl,
                     0,
                     0,
                     0};
    };
    // Listening: Info mask 0, speech, 3.1 kHz audio, telephony and fax
    // group 2/3, CIP mask 2 0, no calling number or subaddress.
    Bytes listen = head(26, CAPI_LISTEN);
    listen.insert(listen.end(), {0, 0, 0, 0, 0x12, 0, 3, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_FALSE(sent(CAPI_LISTEN, CAPI_REQ).empty());
    EXPECT_EQ(sent(CAPI_LISTEN, CAPI_REQ).back(), listen);

    phone->lift();
    phone->dial("9"); // pressed before the debounce has passed
    run_ms(600);
    const auto connects = sent(CAPI_CONNECT, CAPI_REQ);
    ASSERT_EQ(connects.size(), 1u);
    // CIP 1, no called number, the MSN as calling number, the subaddress
    // as NSAP calling subaddress, the voice path's B protocol.
    Bytes connect = head(40, CAPI_CONNECT);
    connect.insert(connect.end(), {1, 0, 0, 4, 0x00, 0x80, '1', '1', 0, 4, 0x80, 0x50, '4', '2',
                                   9, 1, 0, 1, 0,    0,    0,   0,   0, 0, 0,    0,    0,   0});
    EXPECT_EQ(connects[0], connect);
    EXPECT_EQ(called_of(connects[0]), "");
    EXPECT_EQ(client()->physical_state, POTS_PHYS_OUTGOING);
    EXPECT_EQ(logged_lines("OFF HOOK"), 1u);
    EXPECT_EQ(logged_lines("DTMF '9'"), 1u);
    EXPECT_TRUE(sent(CAPI_INFO, CAPI_REQ).empty());

    phone->dial("21");
    run_ms(1500);
    const auto infos = sent(CAPI_INFO, CAPI_REQ);
    ASSERT_EQ(infos.size(), 2u);
    std::string keys;
    for (const Bytes& m : infos) {
        EXPECT_EQ(m.size(), 16u);
        EXPECT_EQ(capi_get_u32(m.data() + CAPI_OFFSET_ADDRESS), client()->address);
        EXPECT_EQ(m[12], 2);
        EXPECT_EQ(m[13], 0x80);
        keys += static_cast<char>(m[14]);
    }
    EXPECT_EQ(keys, "21");
    EXPECT_EQ(beta.count(CAPI_CONNECT, CAPI_IND), 1u);

    phone->hang_up();
    run_ms(1500);
    EXPECT_EQ(sent(CAPI_DISCONNECT, CAPI_REQ).size(), 1u);
    EXPECT_EQ(client()->physical_state, POTS_PHYS_IDLE);
    EXPECT_EQ(client()->listen_state, POTS_LISTEN_ON);
    expect_no_call();
}

// The machine file's telephone plays its script: lifted, it dials the far
// end, which answers; it flashes, and hangs up.
TEST_F(AnalogCalls, TheMachineFilesTelephonePlaysItsScript) {
    // Under schedule exploration the machine's time runs on while the
    // applications' thread waits its turn: the script's times pass unseen.
    if (exploring()) {
        GTEST_SKIP() << "the script is watched at its times";
    }
    script = R"([ { "at_ms": 10000, "action": "lift" },
                  { "at_ms": 10600, "action": "dial", "keys": "21" },
                  { "at_ms": 14000, "action": "flash" },
                  { "at_ms": 16000, "action": "hang_up" } ])";
    boot_phone("EURO ISDN", "EURO ISDN");
    beta.answer_with = kVoice;
    const auto run_until_ms = [&](std::int64_t ms) {
        const std::int64_t now = pc->kernel().uptime() / kernel::kUnitsPerMillisecond;
        ASSERT_LT(now, ms);
        run_ms(ms - now);
    };
    run_until_ms(9900);
    EXPECT_FALSE(phone->off_hook());
    run_until_ms(13000);
    EXPECT_EQ(beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
    EXPECT_EQ(client()->physical_state, POTS_PHYS_CONNECTED);
    run_until_ms(15000);
    EXPECT_EQ(logged_lines("OFF HOOK"), 2u);
    EXPECT_EQ(client()->physical_state, POTS_PHYS_CONNECTED);
    run_until_ms(17500);
    EXPECT_FALSE(phone->off_hook());
    EXPECT_EQ(logged_lines("ON HOOK"), 1u);
    EXPECT_EQ(beta.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    expect_no_call();
}

struct LocalCase {
    const char* name;
    const char* keys;
    std::int64_t dial_within_ms; // after the last key; 0: only after the standby time
    const char* called;
};

std::ostream& operator<<(std::ostream& os, const LocalCase& c) {
    return os << c.name;
}

class LocalDialling : public AnalogCalls, public ::testing::WithParamInterface<LocalCase> {};

// JAPAN with the tone board: dial tone on lifting and no call; the first
// digit ends the dial tone; the digits go in one CONNECT_REQ after the
// standby time, at the second '#', or at once at a 21st key; '*' is
// dropped. A number the network does not know gives the busy tone.
TEST_P(LocalDialling, CollectsTheDigitsUnderADialTone) {
    const LocalCase& c = GetParam();
    boot_phone("JAPAN", "JAPAN");
    phone->lift();
    run_ms(2500);
    EXPECT_TRUE(sent(CAPI_CONNECT, CAPI_REQ).empty());
    EXPECT_EQ(heard_name(phone->hears()), std::string(heard_name(Heard::DialTone)));
    EXPECT_TRUE(jack->playing_tone());
    // Under schedule exploration the machine's time runs on while the
    // applications' thread waits its turn: the times are judged without.
    const bool timed = !exploring();
    phone->dial(c.keys);
    run_ms(150);
    EXPECT_TRUE(!timed || !jack->playing_tone()) << "the first key ends the dial tone";
    run_ms(static_cast<std::int64_t>(std::strlen(c.keys)) * 100 - 100);
    if (c.dial_within_ms != 0) {
        run_ms(c.dial_within_ms);
    } else {
        run_ms(2500);
        EXPECT_TRUE(!timed || sent(CAPI_CONNECT, CAPI_REQ).empty())
            << "dialled before the standby time";
        run_ms(700);
    }
    const auto connects = sent(CAPI_CONNECT, CAPI_REQ);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(called_of(connects[0]), c.called);
    run_ms(3000);
    const bool known = std::string(c.called) == "21";
    EXPECT_EQ(beta.count(CAPI_CONNECT, CAPI_IND), known ? 1u : 0u);
    if (!known) {
        // The failed call: the voice path off and the port's busy tone,
        // 500 ms on and 500 ms off, at the jack.
        EXPECT_EQ(voice(), 0);
        run_ms(2500);
        EXPECT_EQ(heard_name(phone->hears()), std::string(heard_name(Heard::BusyTone)));
    }
    phone->hang_up();
    run_ms(1500);
    EXPECT_FALSE(jack->playing_tone());
    EXPECT_EQ(client()->physical_state, POTS_PHYS_IDLE);
    EXPECT_EQ(client()->listen_state, POTS_LISTEN_ON);
    expect_no_call();
}

INSTANTIATE_TEST_SUITE_P(Japan, LocalDialling,
                         ::testing::Values(LocalCase{"AfterTheStandbyTime", "21", 0, "21"},
                                           LocalCase{"StarIgnored", "2*1", 0, "21"},
                                           LocalCase{"AtTheSecondHash", "21##", 150, "21"},
                                           LocalCase{"AtThe21stKey", "123456789012345678901", 150,
                                                     "12345678901234567890"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An offered call rings 1 s on and 2 s off until the caller gives up; the
// client then listens again, and the next call rings too.
TEST_F(AnalogCalls, RingsUntilTheCallerGivesUpAndListensAgain) {
    boot_phone("EURO ISDN", "EURO ISDN");
    beta_calls();
    run_ms(6500);
    EXPECT_EQ(sent(CAPI_ALERT, CAPI_REQ).size(), 1u);
    EXPECT_EQ(sent(CAPI_ALERT, CAPI_REQ).at(0).size(), 13u);
    EXPECT_EQ(client()->physical_state, POTS_PHYS_RINGING);
    const auto& cadence = phone->ring_cadence();
    ASSERT_GE(cadence.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(cadence[i], i % 2 == 0 ? 1000 : 2000, 40) << i;
    }
    EXPECT_EQ(sent(CAPI_CONNECT, CAPI_RESP).size(), 0u);
    clear(beta);
    run_ms(3500);
    EXPECT_FALSE(jack->ringing());
    const unsigned rings = phone->rings();
    EXPECT_EQ(client()->physical_state, POTS_PHYS_IDLE);
    EXPECT_EQ(client()->listen_state, POTS_LISTEN_ON);
    EXPECT_EQ(sent(CAPI_DISCONNECT, CAPI_RESP).size(), 1u);
    expect_no_call();

    beta_calls();
    run_ms(2000);
    EXPECT_GT(phone->rings(), rings);
    clear(beta);
    run_ms(500);
    EXPECT_FALSE(jack->ringing());
}

// The telephone answers: the far end's busy-tone cadence is heard in the
// voice path, the telephone's key at the far end; the far end hangs up,
// and the client finishes the call when the handset goes down.
TEST_F(AnalogCalls, AnsweredCallCarriesSpeechBothWays) {
    if (exploring()) {
        GTEST_SKIP() << "cadences are judged without schedule exploration";
    }
    boot_phone("EURO ISDN", "EURO ISDN");
    beta_calls();
    run_ms(1500);
    ASSERT_TRUE(jack->ringing() || phone->rings() > 0);
    phone->lift();
    run_ms(1000);
    EXPECT_FALSE(jack->ringing());
    const auto answers = sent(CAPI_CONNECT, CAPI_RESP);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].size(), 28u);
    EXPECT_EQ(capi_get_u16(answers[0].data() + CONNECT_RESP_OFFSET_REJECT), 0);
    ASSERT_EQ(beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
    EXPECT_EQ(client()->physical_state, POTS_PHYS_CONNECTED);
    ASSERT_EQ(send(beta, CAPI_CONNECT_B3, CAPI_REQ, beta.plci, {0}), 0);
    run_ms(200);
    ASSERT_NE(beta.ncci, 0u);
    EXPECT_EQ(client()->logical_state, POTS_B3_ACTIVE);
    const auto b3 = sent(CAPI_CONNECT_B3_ACTIVE, CAPI_RESP);
    ASSERT_EQ(b3.size(), 1u);
    EXPECT_EQ(b3[0].size(), 13u);
    ASSERT_NE(call_channel(), 0);
    EXPECT_EQ(voice(), call_channel());

    far_end_plays(500, 500, 4000);
    EXPECT_EQ(heard_name(phone->hears()), std::string(heard_name(Heard::BusyTone)));
    const std::size_t heard_before = beta.data.size();
    phone->dial("5");
    run_ms(300);
    const Bytes key = models::dtmf_octets('5', 400);
    EXPECT_NE(std::search(beta.data.begin() + static_cast<long>(heard_before), beta.data.end(),
                          key.begin(), key.end()),
              beta.data.end())
        << "the far end did not hear the key";
    EXPECT_EQ(sent(CAPI_INFO, CAPI_REQ).size(), 1u);

    clear(beta);
    EXPECT_EQ(client()->logical_state, POTS_B3_DISC_IND);
    EXPECT_TRUE(sent(CAPI_DISCONNECT, CAPI_RESP).empty()) << "answered before the hang-up";
    phone->hang_up();
    run_ms(1000);
    EXPECT_EQ(sent(CAPI_DISCONNECT, CAPI_RESP).size(), 1u);
    EXPECT_EQ(voice(), 0);
    EXPECT_EQ(client()->physical_state, POTS_PHYS_IDLE);
    expect_no_call();
}

// The speech both ways, read back from the raw B-channel taps by
// independent decoders: the far end's keys and its 425 Hz busy cadence as
// line A carries them to the board (multimon-ng, and sox's frequency and
// samples), the telephone's keys as line B carries them to the far end
// (multimon-ng).
TEST_F(AnalogCalls, TheSpeechReadsBackWithIndependentDecoders) {
    if (exploring()) {
        GTEST_SKIP() << "cadences are judged without schedule exploration";
    }
    ASSERT_TRUE(have_tool("sox") && have_tool("multimon-ng"))
        << "sox and multimon-ng decode the taps: scripts/setup installs them";
    boot_phone("EURO ISDN", "EURO ISDN");
    answered_call();
    const int channel = call_channel();
    ASSERT_NE(channel, 0);

    // The far end: "42" (80 ms each, 80 ms apart), then 3 s of busy tone.
    Bytes audio;
    for (const char key : {'4', '2'}) {
        const Bytes tone = models::dtmf_octets(key, 640);
        audio.insert(audio.end(), tone.begin(), tone.end());
        audio.insert(audio.end(), 640, 0xD5);
    }
    std::uint64_t sample = 0;
    for (int half = 0; half < 6; ++half) {
        const Bytes b = models::tone_octets(half % 2 == 0 ? 425.0 : 0.0, 4000, sample);
        sample += 4000;
        audio.insert(audio.end(), b.begin(), b.end());
    }
    far_end_sends(audio);
    // The telephone's keys.
    phone->dial("159#");
    run_ms(800);
    clear(beta);
    phone->hang_up();
    run_ms(500);

    // The taps are complete once the network has gone with the machine.
    const std::filesystem::path taps = run_dir;
    ASSERT_NO_THROW(pc->shutdown());
    rig.reset();
    phone = nullptr;
    jack = nullptr;
    pc.reset();
    const auto tap = [&](const char* line, int b) {
        return taps / (std::string(line) + "-B" + std::to_string(b) + "-down.raw");
    };
    EXPECT_EQ(dtmf_keys(tap("line-a", channel), taps), "42");
    EXPECT_EQ(dtmf_keys(tap("line-b", 1), taps) + dtmf_keys(tap("line-b", 2), taps), "159#");

    // The busy cadence: after the keys, tone runs of 500 ms with 500 ms of
    // quiet between, at 425 Hz.
    const auto runs = loudness_runs(tap("line-a", channel), taps);
    std::vector<Loudness> tones;
    for (const Loudness& r : runs) {
        if (r.loud && r.ms >= 300) {
            tones.push_back(r);
        }
    }
    ASSERT_EQ(tones.size(), 3u);
    for (std::size_t i = 0; i < tones.size(); ++i) {
        EXPECT_NEAR(tones[i].ms, 500, 20) << i;
        if (i > 0) {
            EXPECT_NEAR(tones[i].from_ms - tones[i - 1].from_ms, 1000, 20) << i;
        }
        EXPECT_NEAR(peak_frequency(tap("line-a", channel), tones[i].from_ms + 50, 400), 425.0, 4.0)
            << i;
    }
}

// The port's requests come on the client's thread while the port's own
// timers (the ring and tone cadences), its interrupt (hook and keys) and
// the worker (the call's voice path) run: each request leaves the port as
// asked, whatever ran between. Meant for schedule exploration, which moves
// the threads, the DPCs and the interrupt against each other; no cadence
// is judged. Each round stops the ring and the tone at another point of
// their cadences. Here alpha's application names itself the port's
// application, as the client does, and sends the port's requests at
// times of its own choosing; the client then gets no events of the port.
TEST_F(AnalogCalls, PortRequestsHoldAgainstTheTimersTheInterruptAndTheWorker) {
    boot_boards("EURO ISDN", "EURO ISDN");
    port_request(orva::MANU_ORVA_POTS_ID,
                 {static_cast<std::uint8_t>(alpha.id), static_cast<std::uint8_t>(alpha.id >> 8)});
    run_ms(20);
    ASSERT_EQ(context(0)->pots_appl_id, alpha.id);
    beta.answer_with = kVoice;
    std::vector<std::uint8_t> expected;
    for (int round = 0; round < 3; ++round) {
        port_request(orva::MANU_ORVA_POTS_RING_ON);
        run_ms(700 + round * 450); // across the ring timer's turns
        port_request(orva::MANU_ORVA_POTS_RING_OFF);
        phone->lift();
        expected.push_back(0x80);
        port_request(orva::MANU_ORVA_BUSY_TONE_ON);
        // The call comes up (the worker switches the voice path) while the
        // tone plays and its timer turns.
        ASSERT_EQ(rig->connect(alpha, "21", kVoice, kSpeech), 0);
        run_ms(300 + round * 170);
        port_request(orva::MANU_ORVA_BUSY_TONE_OFF);
        port_request(orva::MANU_ORVA_DIAL_TONE_ON);
        run_ms(1200);
        ASSERT_EQ(alpha.count(CAPI_CONNECT_ACTIVE, CAPI_IND), static_cast<std::size_t>(round + 1));
        port_request(orva::MANU_ORVA_DIAL_TONE_OFF);
        run_ms(1500); // past both cadences: nothing comes back on
        EXPECT_FALSE(jack->ringing()) << "round " << round;
        EXPECT_FALSE(jack->playing_tone()) << "round " << round;
        ASSERT_NE(call_channel(), 0);
        EXPECT_EQ(voice(), call_channel()) << "round " << round;
        // The application ends the call (the worker takes the path back)
        // while the ring starts again and the handset goes down.
        port_request(orva::MANU_ORVA_POTS_RING_ON);
        phone->hang_up();
        EXPECT_EQ(send(alpha, CAPI_DISCONNECT, CAPI_REQ, alpha.plci, {0}), 0);
        expected.push_back(0x81);
        run_ms(400 + round * 300);
        port_request(orva::MANU_ORVA_POTS_RING_OFF);
        run_ms(2500);
        EXPECT_FALSE(jack->ringing()) << "round " << round;
        EXPECT_FALSE(jack->playing_tone()) << "round " << round;
        EXPECT_EQ(voice(), 0) << "round " << round;
        EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), static_cast<std::size_t>(round + 1));
        EXPECT_EQ(pc->network()->exchange().calls(), 0u);
    }
    // Every hook change reached the application, once and in order.
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(logged_lines("OFF HOOK"), 0u);
}

// JAPAN: the digits dialled locally, the telephone hears the network's
// ring-back in the voice path while the far end alerts; the far end
// refuses as busy, and the telephone hears busy tone until it hangs up.
TEST_F(AnalogCalls, JapanHearsTheRingBackAndThenTheBusyTone) {
    if (exploring()) {
        GTEST_SKIP() << "cadences are judged without schedule exploration";
    }
    boot_phone("JAPAN", "JAPAN");
    phone->lift();
    run_ms(500);
    phone->dial("21##");
    run_ms(1000);
    ASSERT_EQ(beta.count(CAPI_CONNECT, CAPI_IND), 1u);
    const std::uint32_t offer =
        capi_get_u32(beta.of(CAPI_CONNECT, CAPI_IND).at(0).data() + CAPI_OFFSET_ADDRESS);
    EXPECT_EQ(send(beta, CAPI_ALERT, CAPI_REQ, offer, {0}), 0);
    run_ms(7000);
    EXPECT_EQ(heard_name(phone->hears()), std::string(heard_name(Heard::RingBack)));
    ASSERT_NE(call_channel(), 0);
    EXPECT_EQ(voice(), call_channel());
    const Bytes busy = {3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(send(beta, CAPI_CONNECT, CAPI_RESP, offer, busy), 0);
    run_ms(4000);
    ASSERT_TRUE(phone->off_hook());
    EXPECT_EQ(heard_name(phone->hears()), std::string(heard_name(Heard::BusyTone)));
    phone->hang_up();
    run_ms(1500);
    EXPECT_EQ(voice(), 0);
    EXPECT_FALSE(jack->playing_tone());
    EXPECT_EQ(client()->physical_state, POTS_PHYS_IDLE);
    expect_no_call();
}

// A call offered the moment the handset is lifted (the client stops
// listening only once the lift has been debounced) finds the telephone
// busy at once.
TEST_F(AnalogCalls, ACallOfferedWhileDiallingIsRefusedBusy) {
    if (exploring()) {
        GTEST_SKIP() << "the offer is timed into the debounce of the lift";
    }
    boot_phone("EURO ISDN", "EURO ISDN");
    phone->lift();
    run_ms(100);
    beta_calls();
    run_ms(1000);
    const auto refusals = sent(CAPI_CONNECT, CAPI_RESP);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(capi_get_u16(refusals[0].data() + CONNECT_RESP_OFFSET_REJECT), 3);
    expect_caller_told();
    EXPECT_EQ(client()->physical_state, POTS_PHYS_OUTGOING);
    EXPECT_FALSE(jack->ringing());
    phone->hang_up();
    run_ms(1500);
    expect_no_call();
}

// A 100 ms flash during a call is logged as the handset lifted and does
// nothing else.
TEST_F(AnalogCalls, AFlashDoesNothing) {
    boot_phone("EURO ISDN", "EURO ISDN");
    beta_calls();
    run_ms(1000);
    phone->lift();
    run_ms(1000);
    ASSERT_EQ(client()->physical_state, POTS_PHYS_CONNECTED);
    const std::size_t requests = sent(CAPI_DISCONNECT, CAPI_REQ).size();
    phone->flash();
    run_ms(1000);
    EXPECT_EQ(logged_lines("OFF HOOK"), 2u);
    EXPECT_EQ(logged_lines("ON HOOK"), 0u);
    EXPECT_EQ(sent(CAPI_DISCONNECT, CAPI_REQ).size(), requests);
    EXPECT_EQ(client()->physical_state, POTS_PHYS_CONNECTED);
    EXPECT_EQ(pc->network()->exchange().calls(), 1u);
    phone->hang_up();
    run_ms(1500);
    expect_no_call();
}

struct MsnCase {
    const char* name;
    const char* switch_name;
    const char* msn;
    int check;
    const char* called; // the number beta dials, a subscriber on line A
    bool rings;
};

std::ostream& operator<<(std::ostream& os, const MsnCase& c) {
    return os << c.name;
}

class MsnCheck : public AnalogCalls, public ::testing::WithParamInterface<MsnCase> {};

// The port takes a call whose called number ends in its MSN (GERMANY: is
// it); others are refused with reject 7 and the caller is told at once.
TEST_P(MsnCheck, TakesOnlyTheCallsOfItsNumber) {
    const MsnCase& c = GetParam();
    const std::string settings =
        std::string(R"(, "MSNS1": ")") + c.msn + R"(", "ENABLEMSN1": )" + std::to_string(c.check);
    boot_phone(c.switch_name, "EURO ISDN", settings,
               R"({ "number": "511", "line": "line-a" }, { "number": "12", "line": "line-a" }, )");
    ASSERT_EQ(rig->connect(beta, c.called, kVoice, kSpeech), 0);
    run_ms(1500);
    EXPECT_EQ(jack->ringing() || phone->rings() > 0, c.rings);
    if (c.rings) {
        EXPECT_EQ(client()->physical_state, POTS_PHYS_RINGING);
        clear(beta);
    } else {
        expect_caller_told();
        expect_refused(7);
    }
    run_ms(1000);
    EXPECT_EQ(client()->physical_state, POTS_PHYS_IDLE);
    EXPECT_EQ(client()->listen_state, POTS_LISTEN_ON);
    expect_no_call();
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, MsnCheck,
    ::testing::Values(MsnCase{"Equal", "EURO ISDN", "11", 1, "11", true},
                      MsnCase{"EndsInTheMsn", "EURO ISDN", "11", 1, "511", true},
                      MsnCase{"OtherNumber", "EURO ISDN", "11", 1, "12", false},
                      MsnCase{"CheckOff", "EURO ISDN", "11", 0, "12", true},
                      MsnCase{"GermanyEqual", "GERMANY", "11", 1, "11", true},
                      MsnCase{"GermanyLonger", "GERMANY", "11", 1, "511", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct SettingsCase {
    const char* name;
    const char* settings; // values of alpha's "Properties" key
    std::uint32_t standby_s;
    std::uint16_t cip;
    const char* msn;
    std::uint8_t msn_check;
};

std::ostream& operator<<(std::ostream& os, const SettingsCase& c) {
    return os << c.name;
}

class PortSettings : public AnalogCalls, public ::testing::WithParamInterface<SettingsCase> {};

// The port's settings as the client reads them at its creation: a missing
// standby time or call type, and one of 0, give 3 s and CIP 1; an MSN
// longer than its field is cut to 32 characters.
TEST_P(PortSettings, AreReadWhenTheClientIsMade) {
    const SettingsCase& c = GetParam();
    boot_phone("EURO ISDN", "EURO ISDN", c.settings);
    EXPECT_EQ(client()->standby_time, c.standby_s);
    EXPECT_EQ(client()->voice_cip, c.cip);
    EXPECT_EQ(std::string(client()->msn), c.msn);
    EXPECT_EQ(client()->msn_check, c.msn_check);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, PortSettings,
    ::testing::Values(
        SettingsCase{"Missing", "", 3, 1, "", 0},
        SettingsCase{"Zero", R"x(, "STANDBYTIME": 0, "CALLTYPE(VOICE)": 0)x", 3, 1, "", 0},
        SettingsCase{"Given", R"x(, "STANDBYTIME": 7, "CALLTYPE(VOICE)": 4, "MSNS1": "4711",
                                  "ENABLEMSN1": 1)x",
                     7, 4, "4711", 1},
        SettingsCase{"LongMsn", R"x(, "MSNS1": "1234567890123456789012345678901234567890")x", 3, 1,
                     "12345678901234567890123456789012", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClearCase {
    const char* name;
    const char* switch_name;
    bool cleared_at_once; // while the handset is off hook
};

std::ostream& operator<<(std::ostream& os, const ClearCase& c) {
    return os << c.name;
}

class NetworkClearing : public AnalogCalls, public ::testing::WithParamInterface<ClearCase> {};

// The telephone answers a call, which the far end then ends. On SINGAPORE
// the client answers the B3 clearing at once, and so the call's clearing
// too, with the handset still off hook. Elsewhere it answers the B3
// clearing only with the call's, which the driver gives only after that
// answer: the call waits for the handset to go down.
TEST_P(NetworkClearing, EndsTheCallAtOnceOnlyOnSingaporeLines) {
    const ClearCase& c = GetParam();
    boot_phone(c.switch_name, "EURO ISDN");
    answered_call();
    ASSERT_EQ(client()->logical_state, POTS_B3_ACTIVE);
    clear(beta);
    ASSERT_TRUE(phone->off_hook());
    const std::size_t at_once = c.cleared_at_once ? 1u : 0u;
    EXPECT_EQ(sent(CAPI_DISCONNECT_B3, CAPI_RESP).size(), at_once);
    EXPECT_EQ(sent(CAPI_DISCONNECT, CAPI_RESP).size(), at_once);
    EXPECT_EQ(client()->physical_state, c.cleared_at_once ? POTS_PHYS_IDLE : POTS_PHYS_CONNECTED);
    EXPECT_EQ(client()->logical_state, c.cleared_at_once ? POTS_B3_NONE : POTS_B3_DISC_IND);
    EXPECT_EQ(voice(), 0);
    phone->hang_up();
    run_ms(1000);
    EXPECT_EQ(sent(CAPI_DISCONNECT_B3, CAPI_RESP).size(), 1u);
    EXPECT_EQ(sent(CAPI_DISCONNECT, CAPI_RESP).size(), 1u);
    EXPECT_TRUE(sent(CAPI_DISCONNECT, CAPI_REQ).empty());
    EXPECT_EQ(client()->physical_state, POTS_PHYS_IDLE);
    EXPECT_EQ(client()->listen_state, POTS_LISTEN_ON);
    expect_no_call();
}

INSTANTIATE_TEST_SUITE_P(Switch, NetworkClearing,
                         ::testing::Values(ClearCase{"Singapore", "SINGAPORE", true},
                                           ClearCase{"EuroIsdn", "EURO ISDN", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stopped and started board: the client answers and places calls again.
TEST_F(AnalogCalls, AnswersAndCallsAgainAfterAStopAndStart) {
    boot_phone("EURO ISDN", "EURO ISDN");
    ASSERT_EQ(pc->pnp().stop("alpha"), STATUS_SUCCESS);
    run_ms(200);
    ASSERT_EQ(pc->pnp().restart("alpha"), STATUS_SUCCESS);
    run_ms(2000);
    ASSERT_TRUE(rig->rejoin(alpha));
    deafen(alpha);
    run_ms(500);
    EXPECT_EQ(client()->listen_state, POTS_LISTEN_ON);
    EXPECT_EQ(context(0)->pots_appl_id, client()->applid);

    beta_calls();
    run_ms(1500);
    EXPECT_TRUE(jack->ringing() || phone->rings() > 0);
    phone->lift();
    run_ms(1000);
    EXPECT_EQ(beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
    phone->hang_up();
    run_ms(1500);
    expect_no_call();

    phone->lift();
    run_ms(600);
    phone->dial("21");
    run_ms(1500);
    EXPECT_EQ(beta.count(CAPI_CONNECT, CAPI_IND), 1u);
    phone->hang_up();
    run_ms(1500);
    expect_no_call();
}

// Bytes the port never sends: event bytes that are neither a key nor a
// hook change, and a POTS_EVENT too short to hold its event byte (the
// next message in the ring begins with 0x80, which read as the event
// would be the handset lifted).
TEST_F(AnalogCalls, EventsOutsideTheTableAreIgnored) {
    boot_phone("EURO ISDN", "EURO ISDN");
    const std::uint16_t id = client()->applid;
    const std::uint8_t controller = context(0)->card->controller;
    const auto event = [&](std::uint16_t length, std::uint8_t value) {
        Bytes m(length, 0);
        capi_put_manufacturer(m.data(), length, id, CAPI_IND, 1, controller,
                              orva::MANU_ORVA_POTS_EVENT);
        if (length > MANU_OFFSET_PAYLOAD) {
            m[MANU_OFFSET_PAYLOAD] = value;
        }
        return m;
    };
    std::vector<Bytes> batch;
    for (const int value : {16, 0x40, 0x7F, 0x82, 0x90, 0xFF}) {
        batch.push_back(event(17, static_cast<std::uint8_t>(value)));
    }
    batch.push_back(event(16, 0));
    Bytes follower = event(0x80, 0x10);
    batch.push_back(follower);
    on_thread([&] {
        const ContextReference held(driver_entry(), id);
        ASSERT_NE(held.context, nullptr);
        for (const Bytes& m : batch) {
            EXPECT_TRUE(capi_deliver_msg(driver_entry(), held.context, m.data()));
        }
    });
    run_ms(1000);
    EXPECT_EQ(logged_lines("OFF HOOK"), 0u);
    EXPECT_EQ(logged_lines("DTMF"), 0u);
    EXPECT_EQ(client()->hook, 0);
    EXPECT_TRUE(sent(CAPI_CONNECT, CAPI_REQ).empty());
    EXPECT_EQ(client()->physical_state, POTS_PHYS_IDLE);
}

// The settings update writes into the running client: MSN and subaddress
// cut to 32 characters however long the field, a standby time and call
// type of 0 read as missing.
TEST_F(AnalogCalls, SettingsUpdateReachesTheRunningClient) {
    boot_phone("EURO ISDN", "EURO ISDN");
    u8 block[orva::profile::kLineConfigSize] = {};
    std::memset(block + LINE_OFFSET_MSN1, '7', 40);                // runs into the next field
    std::memset(block + LINE_OFFSET_SAD1, '3', LINE_NUMBER_FIELD); // no terminating zero
    block[LINE_OFFSET_MSN_CHECK1] = 1;
    capi_put_u32(block + LINE_OFFSET_STANDBY, 0);
    capi_put_u16(block + LINE_OFFSET_CALLTYPE, 0);
    on_thread([&] { ISDNORVA_ISDN(driver_entry(), context(0)->card->controller, block); });
    run_ms(100);
    EXPECT_EQ(std::string(client()->msn), std::string(32, '7'));
    EXPECT_EQ(std::string(client()->subaddress), std::string(32, '3'));
    EXPECT_EQ(client()->msn_check, 1);
    EXPECT_EQ(client()->standby_time, 3u);
    EXPECT_EQ(client()->voice_cip, 1);
    capi_put_u32(block + LINE_OFFSET_STANDBY, 5);
    capi_put_u16(block + LINE_OFFSET_CALLTYPE, 4);
    on_thread([&] { ISDNORVA_ISDN(driver_entry(), context(0)->card->controller, block); });
    EXPECT_EQ(client()->standby_time, 5u);
    EXPECT_EQ(client()->voice_cip, 4);
    // The MSN is now checked: the far end's call to 11 is refused.
    beta_calls();
    run_ms(1500);
    EXPECT_FALSE(jack->ringing());
    expect_caller_told();
    expect_refused(7);
}

// A notification dropped for want of a free node leaves its message in the
// client's ring; the next notification has the client take every message
// waiting, so that it is not one message behind from then on.
TEST_F(AnalogCalls, ADroppedNotificationLeavesTheClientNoMessageBehind) {
    boot_phone("EURO ISDN", "EURO ISDN");
    CapiEntry* capi = driver_entry();
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    on_thread([&] {
        while (PLIST_ENTRY e =
                   ExInterlockedRemoveHeadList(&capi->free_nodes.head, &capi->free_nodes.lock)) {
            InsertTailList(&taken, e);
        }
    });
    phone->lift();
    run_ms(100);
    EXPECT_EQ(logged_lines("OFF HOOK"), 0u);
    on_thread([&] {
        while (!IsListEmpty(&taken)) {
            ExInterlockedInsertTailList(&capi->free_nodes.head, RemoveHeadList(&taken),
                                        &capi->free_nodes.lock);
        }
    });
    phone->dial("5");
    run_ms(600);
    EXPECT_EQ(logged_lines("DTMF '5'"), 1u);
    EXPECT_EQ(logged_lines("OFF HOOK"), 1u);
    EXPECT_EQ(sent(CAPI_CONNECT, CAPI_REQ).size(), 1u);
    phone->hang_up();
    expect_no_call();
}

// The board is removed while the client's timers run and a notification
// waits for it: nothing of the client is left, and nothing runs on it
// afterwards.
TEST_F(AnalogCalls, RemovalWhileDiallingLeavesNothingBehind) {
    boot_phone("JAPAN", "JAPAN");
    phone->lift();
    run_ms(300);
    phone->dial("2");
    run_ms(150);
    ASSERT_EQ(client()->standby_running, 1);
    phone->hang_up(); // the debounce timer runs too
    run_ms(20);
    const auto pots_blocks = [&] {
        std::size_t n = 0;
        for (const kernel::PoolBlockInfo& b : pc->kernel().pool().outstanding()) {
            n += b.tag == kernel::make_tag("POTS");
        }
        return n;
    };
    EXPECT_EQ(pots_blocks(), 1u);
    ASSERT_EQ(pc->pnp().remove("alpha"), STATUS_SUCCESS);
    EXPECT_EQ(pots_blocks(), 0u);
    rig->run_ms(5000, 50);
    EXPECT_EQ(pots_blocks(), 0u);
}

// Once the client serves the port, a Win32 application sends the port's
// functions only through an administrator's handle: no other may take the
// port's events (naming its own ApplID), ring, play tones or cut the voice
// path. Its other functions go from any handle.
TEST_F(AnalogCalls, PortFunctionsFromWin32NeedAnAdministratorsHandle) {
    using io::Privilege;
    boot_phone("EURO ISDN", "EURO ISDN");
    struct Case {
        std::uint32_t function;
        Privilege privilege;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {orva::MANU_ORVA_POTS_ID, Privilege::User, STATUS_ACCESS_DENIED},
        {orva::MANU_ORVA_POTS_RING_ON, Privilege::User, STATUS_ACCESS_DENIED},
        {orva::MANU_ORVA_DIAL_TONE_ON, Privilege::User, STATUS_ACCESS_DENIED},
        {orva::MANU_ORVA_BUSY_TONE_ON, Privilege::User, STATUS_ACCESS_DENIED},
        {orva::MANU_ORVA_POTS_DISC, Privilege::User, STATUS_ACCESS_DENIED},
        {orva::MANU_ORVA_LOG_STRING, Privilege::User, STATUS_SUCCESS},
        {orva::MANU_ORVA_POTS_RING_OFF, Privilege::Administrator, STATUS_SUCCESS},
    };
    const std::uint8_t controller = context(0)->card->controller;
    on_thread([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.function);
            io::Win32Client app(pc->io(), c.privilege);
            const io::Handle h = app.CreateFileA("\\\\.\\ISDNORVA");
            orva::CapiRegisterBlock block{};
            block.params = {2048, 2, 7, 2048};
            std::uint16_t id = 0;
            ASSERT_TRUE(app.DeviceIoControl(h, orva::IOCTL_ORVA_CAPI_REGISTER_ID, &block,
                                            sizeof block, &id, sizeof id, nullptr, nullptr));
            Bytes m(24, 0);
            capi_put_manufacturer(m.data(), 24, id, CAPI_REQ, 1, controller, c.function);
            capi_put_u16(m.data() + MANU_OFFSET_PAYLOAD, id);
            if (c.function == orva::MANU_ORVA_LOG_STRING) {
                m[MANU_OFFSET_PAYLOAD] = 3;
            }
            const bool put = app.DeviceIoControl(h, orva::IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, m.data(),
                                                 24, nullptr, 0, nullptr, nullptr);
            EXPECT_EQ(put, c.expected == STATUS_SUCCESS);
            if (c.expected != STATUS_SUCCESS) {
                EXPECT_EQ(app.last_error(), io::nt_status_to_win32_error(c.expected));
            }
            app.CloseHandle(h);
        }
    });
    run_ms(500);
    EXPECT_EQ(context(0)->pots_appl_id, client()->applid);
    EXPECT_FALSE(jack->ringing());
    EXPECT_FALSE(jack->playing_tone());
}

struct StarCase {
    const char* name;
    const char* switch_name;
    const char* family;
    const char* called; // the SETUP's called party number digits
    const char* keypad; // its keypad facility
};

class ServiceCodes : public AnalogCalls, public ::testing::WithParamInterface<StarCase> {};

// A data call to "*21#" reaches 21 through the exchange; a JAPAN adapter
// sends the number as dialled, another turns it into keypad facility.
TEST_P(ServiceCodes, AreDialledAsTheVariantSendsThem) {
    const StarCase& c = GetParam();
    boot_boards(c.switch_name, c.family);
    const Bytes data = b_protocol(1, 1, 0);
    beta.answer_with = data;
    ASSERT_EQ(rig->connect(alpha, "*21#", data), 0);
    run_ms(1500);
    EXPECT_EQ(alpha.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
    ASSERT_EQ(beta.count(CAPI_CONNECT, CAPI_IND), 1u);
    clear(alpha);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
    if (exploring()) {
        return;
    }
    const auto out = models::testing::decode_tap(
        run_dir / "line-a-d.pcap",
        "-Y q931.message_type==5 -T fields -e q931.called_party_number.digits"
        " -e q931.keypad_facility");
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->rows.size(), 1u) << out->text;
    std::vector<std::string> f = out->rows[0];
    f.resize(2);
    EXPECT_EQ(f[0], c.called);
    EXPECT_EQ(f[1], c.keypad);
}

INSTANTIATE_TEST_SUITE_P(Switch, ServiceCodes,
                         ::testing::Values(StarCase{"Japan", "JAPAN", "JAPAN", "*21#", ""},
                                           StarCase{"EuroIsdn", "EURO ISDN", "EURO ISDN", "",
                                                    "*21#"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The telephone preempts a slave the bundle added for load: a dial-up
// client's bundle on alpha (10 s periods) has both B channels when the
// telephone is lifted; the slave is lent, leaves the network's bundle and
// its call ends, and the telephone's call goes out on its channel; the
// master carries the load on. After the hang-up the slave is given back
// and the bundle adds it again. Every datagram reaches the network once
// and in order.
TEST_F(AnalogCalls, TheTelephonePreemptsAnAddedSlaveWhichTheBundleAddsAgain) {
    boot_phone("EURO ISDN", "EURO ISDN", R"(, "MSNS1": "11")", ppp_server_subscriber());
    BundleClient bundle_client(*pc);
    bundle_client.runner = [&](std::int64_t ms) { rig->run_ms(ms, ms); };
    DevMLP* bundle = bundle_client.multilink_on(one_slave_profile(
        Demand{.add_percent = 50, .drop_percent = 30, .add_period = 10, .drop_period = 10}));
    ASSERT_NE(bundle, nullptr);
    ppp::Engine* pc_end = bundle_client.dial_up();
    ASSERT_NE(pc_end, nullptr);
    auto joined = [&] { return bundle->ppp.multilink_links == 2; };
    auto load_until = [&](std::int64_t ms, const auto& done) {
        for (std::int64_t t = 0; t < ms && !done(); t += 500) {
            bundle_client.run_loaded_ms(500);
        }
        return done();
    };
    ASSERT_TRUE(load_until(30000, joined)) << "load adds the slave";
    MP* slave = bundle->master->next;
    ASSERT_NE(slave, nullptr);

    phone->lift();
    ASSERT_TRUE(load_until(10000, [&] { return bundle->lent_links == 1; })) << "the slave is lent";
    EXPECT_TRUE(load_until(10000, [&] { return client()->physical_state == POTS_PHYS_OUTGOING; }));
    EXPECT_EQ(slave->state, MP_IDLE);
    EXPECT_EQ(bundle->ppp.multilink_links, 1);
    phone->dial("21");
    EXPECT_TRUE(load_until(5000, [&] { return beta.count(CAPI_CONNECT, CAPI_IND) == 1; }))
        << "the telephone's call reaches the far end";
    const std::size_t before =
        pc->network()->exchange().ppp_peer("41")->engine().datagrams().size();
    bundle_client.run_loaded_ms(3000);
    EXPECT_GT(pc->network()->exchange().ppp_peer("41")->engine().datagrams().size(), before)
        << "the master carries on";
    EXPECT_FALSE(joined()) << "no add while the slave is lent";

    phone->hang_up();
    ASSERT_TRUE(load_until(30000, joined)) << "the bundle adds the slave again";
    EXPECT_EQ(bundle->lent_links, 0);
    EXPECT_EQ(client()->physical_state, POTS_PHYS_IDLE);
    const auto& got = pc->network()->exchange().ppp_peer("41")->engine().datagrams();
    std::uint32_t expected = 0;
    for (const ppp::Octets& d : got) {
        EXPECT_EQ(ppp::datagram_number(d), expected++) << "once and in order";
    }
    EXPECT_GT(expected, 10u);
    bundle_client.stop_ppp();
}

} // namespace
} // namespace orva::test
