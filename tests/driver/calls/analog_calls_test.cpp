// Calls of the analog telephone port through the whole driver and the
// exchange: the W6692 board with the port ("alpha", line A, number 11) and
// a telephone on it, whose client the test plays; an IPAC board ("beta",
// line B, number 21 and "*21#") as the far end. The voice path carries the
// far end's B channel to the telephone and the telephone's to the far end
// while the call is up; the network's clearing of a call the telephone is
// still off hook for is the client's to finish, except on SINGAPORE lines;
// on a JAPAN line the telephone hears the exchange's ring-back and busy
// tone in the voice path, and numbers with '*' and '#' go as the called
// number.
#include "call_machine.h"

#include "capi20.h"
#include "capi_message.h"
#include "orva/manufacturer.h"
#include "orva/models/chips/w6692.h"
#include "orva/models/exchange.h"
#include "orva/models/phone.h"
#include "tshark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using namespace isdnorva;
using models::Heard;
namespace q931 = models::q931;

const Bytes kVoice = b_protocol(1, 1, 0);
constexpr std::uint16_t kSpeech = 1;

std::string phone_machine(const std::string& switch_name, const std::string& family) {
    const std::string alpha =
        adapter_device("alpha",
                       R"("bus": "pci", "hardware_ids": ["PCI\\VEN_1A2B&DEV_0130&SUBSYS_00000000"],
        "model": { "type": "w6692" }, "line": "line-a",
        "pci": { "bus": 0, "slot": 9, "function": 0, "vendor_id": "0x1a2b", "device_id": "0x0130",
        "class_code": "0x020400", "bars": [ { "kind": "io", "size": 256, "base": "0xd000" } ],
        "interrupt_line": 11, "interrupt_pin": 1 })",
                       "PCI\\\\VEN_1A2B&DEV_0130&SUBSYS_00000000\\\\0&48", "0000",
                       R"("NAME": "alpha", "SWITCH": ")" + switch_name + "\"");
    const std::string beta = adapter_device(
        "beta", R"("bus": "isa", "hardware_ids": ["ISAPNP\\ORV0108"], "model": { "type": "ipac" },
        "line": "line-b", "resources": { "ports": [ { "base": "0x320", "length": 8 } ],
        "interrupt": { "irq": 7, "mode": "latched" } })",
        "ISAPNP\\\\ORV0108\\\\0000", "0001", R"("NAME": "beta", "SWITCH": "EURO ISDN")");
    return R"({"name": "phone-calls", "windows": "2000", "devices": [)" + alpha + "," + beta +
           R"(], "network": { "seed": 3, "taps": true, "lines": [
           { "name": "line-a", "kind": "bus", "switch": ")" +
           family + R"(" }, { "name": "line-b", "kind": "bus" } ],
           "subscribers": [ { "number": "11", "line": "line-a" },
           { "number": "21", "line": "line-b" }, { "number": "*21#", "line": "line-b" } ] } })";
}

class AnalogCalls : public CallMachine {
  protected:
    void TearDown() override {
        phone.reset();
        CallMachine::TearDown();
    }

    // Boots the two boards with alpha on the switch type, line A played as
    // `family`, and puts a telephone on alpha's port.
    void boot_boards(const std::string& switch_name, const std::string& family) {
        rig.reset();
        boot(phone_machine(switch_name, family), "phone-calls.json");
        alpha = App{};
        beta = App{};
        rig = std::make_unique<CallRig>(*pc, alpha, beta);
        ASSERT_TRUE(rig->ok()) << rig->failure();
        jack = dynamic_cast<models::chips::w6692::W6692Board*>(pc->board("alpha"));
        ASSERT_NE(jack, nullptr);
        phone = std::make_unique<models::Telephone>(pc->kernel(), *jack);
    }
    // The same, alpha's application then naming itself the port's client.
    void boot_phone(const std::string& switch_name, const std::string& family) {
        boot_boards(switch_name, family);
        port_request(orva::MANU_ORVA_POTS_ID, {static_cast<std::uint8_t>(alpha.id),
                                               static_cast<std::uint8_t>(alpha.id >> 8)});
        run_ms(20);
        ASSERT_EQ(context(0)->pots_appl_id, alpha.id);
    }

    // A MANUFACTURER_REQ of the client to the port.
    void port_request(std::uint32_t function, const Bytes& more = {}) {
        Bytes p(4);
        capi_put_u32(p.data(), function);
        p.insert(p.end(), more.begin(), more.end());
        ASSERT_EQ(send(alpha, CAPI_MANUFACTURER, CAPI_REQ, alpha.controller, p), 0);
    }

    // The port's hook and key events the client was given, in order.
    std::vector<std::uint8_t> events() const {
        std::vector<std::uint8_t> out;
        for (const Bytes& m : alpha.of(CAPI_MANUFACTURER, CAPI_IND)) {
            if (m.size() >= 17 && capi_get_u32(m.data() + 12) == orva::MANU_ORVA_POTS_EVENT) {
                out.push_back(m[16]);
            }
        }
        return out;
    }

    // The handset lifted, the client dials `number` for speech; true once
    // the far end has the offer, which it has not answered.
    bool lift_and_dial(const std::string& number) {
        phone->lift();
        run_ms(300);
        EXPECT_EQ(events(), std::vector<std::uint8_t>{0x80});
        EXPECT_EQ(rig->connect(alpha, number, kVoice, kSpeech), 0);
        run_ms(500);
        return alpha.plci != 0 && beta.count(CAPI_CONNECT, CAPI_IND) == 1;
    }
    std::uint32_t offered_plci() const {
        return capi_get_u32(beta.of(CAPI_CONNECT, CAPI_IND).at(0).data() + CAPI_OFFSET_ADDRESS);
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
    std::unique_ptr<models::Telephone> phone;
};

// Dial tone from the port before the call; the far end's busy-tone
// cadence heard in the voice path once the call is up, the telephone's
// key at the far end; after the far end hangs up, the path is off and the
// telephone hears nothing.
TEST_F(AnalogCalls, TheVoicePathCarriesTheCallBothWaysAndEndsWithIt) {
    // The listener judges cadences, which the far end's data keeps only
    // while its thread runs on time (not under schedule exploration).
    if (exploring()) {
        GTEST_SKIP() << "cadences are judged without schedule exploration";
    }
    boot_phone("EURO ISDN", "EURO ISDN");
    phone->lift();
    run_ms(100);
    port_request(orva::MANU_ORVA_DIAL_TONE_ON);
    run_ms(2500);
    EXPECT_EQ(heard_name(phone->hears()), std::string(heard_name(Heard::DialTone)));
    EXPECT_EQ(voice(), 0);
    port_request(orva::MANU_ORVA_DIAL_TONE_OFF);

    ASSERT_TRUE(call(alpha, beta, kVoice, kSpeech)) << "the call did not come up";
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

    clear(beta);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(voice(), 0);
    run_ms(4500);
    EXPECT_EQ(heard_name(phone->hears()), std::string(heard_name(Heard::Silence)));
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
}

// The port's requests come on the client's thread while the port's own
// timers (the ring and tone cadences), its interrupt (hook and keys) and
// the worker (the call's voice path) run: each request leaves the port as
// asked, whatever ran between. Meant for schedule exploration, which moves
// the threads, the DPCs and the interrupt against each other; no cadence
// is judged. Each round stops the ring and the tone at another point of
// their cadences.
TEST_F(AnalogCalls, PortRequestsHoldAgainstTheTimersTheInterruptAndTheWorker) {
    boot_phone("EURO ISDN", "EURO ISDN");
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
        // The client ends the call (the worker takes the path back) while
        // the ring starts again and the handset goes down.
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
    // Every hook change reached the client, once and in order.
    EXPECT_EQ(events(), expected);
}

struct ClearCase {
    const char* name;
    const char* switch_name;
    const char* family;
    bool cleared_at_once; // while the handset is off hook
    bool voice_kept;      // the voice path stays on the call's channel meanwhile
    Heard before_answer;  // in the voice path while the far end alerts
    Heard after_clear;    // while the handset stays off hook
};

std::ostream& operator<<(std::ostream& os, const ClearCase& c) {
    return os << c.name;
}

class NetworkClearing : public AnalogCalls, public ::testing::WithParamInterface<ClearCase> {};

// The telephone calls 21, which alerts and then refuses as busy: the
// network clears towards the telephone before answer. On SINGAPORE lines
// the driver ends the call at once, the handset still off hook; elsewhere
// the call waits for the client, which clears it when the handset goes on
// hook (the JAPAN network's busy tone plays in the voice path until then;
// elsewhere the DISCONNECT takes the channel back).
TEST_P(NetworkClearing, EndsTheCallAtOnceOnlyOnSingaporeLines) {
    const ClearCase& c = GetParam();
    // Under schedule exploration the machine's time runs on while the
    // applications' thread waits its turn, past the network's T305, whose
    // RELEASE then ends a call left to the client.
    if (exploring()) {
        GTEST_SKIP() << "the waits are timed against the network's T305";
    }
    boot_phone(c.switch_name, c.family);
    ASSERT_TRUE(lift_and_dial("21"));
    const std::uint32_t offer = offered_plci();
    EXPECT_EQ(send(beta, CAPI_ALERT, CAPI_REQ, offer, {0}), 0);
    run_ms(7000);
    EXPECT_EQ(heard_name(phone->hears()), std::string(heard_name(c.before_answer)));
    // Switched through before the answer: the port's call, or (JAPAN) the
    // network's in-band progress.
    ASSERT_NE(call_channel(), 0);
    EXPECT_EQ(voice(), call_channel());
    // Reject 3 (user busy), the other structures empty.
    const Bytes busy = {3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(send(beta, CAPI_CONNECT, CAPI_RESP, offer, busy), 0);
    run_ms(4000);
    ASSERT_TRUE(phone->off_hook());
    EXPECT_EQ(heard_name(phone->hears()), std::string(heard_name(c.after_clear)));
    if (c.cleared_at_once) {
        EXPECT_EQ(sent_by_alpha(q931::Message::Release), 1u);
        EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 1u);
        EXPECT_EQ(voice(), 0);
        EXPECT_EQ(call_channel(), 0);
    } else {
        EXPECT_EQ(sent_by_alpha(q931::Message::Release), 0u);
        EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 0u);
        EXPECT_NE(call_channel(), 0);
        EXPECT_EQ(voice(), c.voice_kept ? call_channel() : 0);
    }
    phone->hang_up();
    run_ms(300);
    EXPECT_EQ(events(), (std::vector<std::uint8_t>{0x80, 0x81}));
    if (!c.cleared_at_once) {
        EXPECT_EQ(send(alpha, CAPI_DISCONNECT, CAPI_REQ, alpha.plci, {0}), 0);
        run_ms(1000);
    }
    EXPECT_EQ(sent_by_alpha(q931::Message::Release), 1u);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(voice(), 0);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Switch, NetworkClearing,
                         ::testing::Values(ClearCase{"Singapore", "SINGAPORE", "EURO ISDN", true,
                                                     false, Heard::Silence, Heard::Silence},
                                           ClearCase{"EuroIsdn", "EURO ISDN", "EURO ISDN", false,
                                                     false, Heard::Silence, Heard::Silence},
                                           ClearCase{"Japan", "JAPAN", "JAPAN", false, true,
                                                     Heard::RingBack, Heard::BusyTone}),
                         [](const auto& info) { return std::string(info.param.name); });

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

} // namespace
} // namespace orva::test
