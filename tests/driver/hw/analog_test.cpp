// The analog telephone port against the telephone model on the port of a
// W6692 board: hook and key events reaching the analog-phone client as
// MANUFACTURER indications, ringing and tones in virtual time as the
// telephone hears them, the voice path, and what stop and removal leave.
#include "driver_machine.h"

#include "capi20.h"
#include "l1core.h"
#include "orva/kernel/kernel.h"
#include "orva/manufacturer.h"
#include "orva/models/chips/siemens.h"
#include "orva/models/chips/w6692.h"
#include "orva/models/phone.h"
#include "orva100.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using isdnorva::ORVA100_Context;
using models::Heard;

constexpr std::uint8_t kController = 1;

// A PCI board with the given ids, model and I/O windows on line-a.
std::string pci_port_board(const std::string& device, const std::string& subsystem,
                           const std::string& model, const std::string& bars) {
    return adapter_device("board",
                          R"("bus": "pci", "hardware_ids": ["PCI\\VEN_1A2B&DEV_)" + device +
                              "&SUBSYS_" + subsystem + R"("], "model": { "type": ")" + model +
                              R"(" }, "line": "line-a",
            "pci": { "bus": 0, "slot": 7, "function": 0, "vendor_id": "0x1a2b",
            "device_id": "0x)" +
                              device + R"(", "subsystem_vendor_id": "0x)" + subsystem.substr(4) +
                              R"(", "subsystem_id": "0x)" + subsystem.substr(0, 4) +
                              R"(", "class_code": "0x020400", "bars": [)" + bars +
                              R"(], "interrupt_line": 10, "interrupt_pin": 1 })",
                          "PCI\\\\VEN_1A2B&DEV_" + device + "&SUBSYS_" + subsystem + "\\\\0&38",
                          "0000", R"("NAME": "phone")");
}

std::string port_machine(const std::string& board) {
    return R"({"name": "analog", "windows": "2000", "devices": [)" + board +
           R"(], "network": { "seed": 5, "lines": [ { "name": "line-a", "kind": "bus" } ],
           "subscribers": [ { "number": "4711", "line": "line-a" } ] } })";
}

const char* kW6692Bars = R"({ "kind": "io", "size": 256, "base": "0xd400" })";

struct PortCase {
    const char* name;
    std::string board;
};

// An ISA board of the Siemens family with the port and tones (type 2),
// whose tones the port's control register switches.
std::string isa_port_board() {
    return adapter_device("board",
                          R"("bus": "isa", "hardware_ids": ["ISAPNP\\ORV0102"],
        "model": { "type": "isac-hscx" }, "line": "line-a",
        "resources": { "ports": [ { "base": "0x300", "length": 8 } ],
                       "interrupt": { "irq": 5, "mode": "latched" } })",
                          "ISAPNP\\\\ORV0102\\\\0000", "0000", R"("NAME": "phone")");
}

// The boards with the port and tones: the W6692 board of type 12, the PCI
// IPAC board (type 9, with its bridge's second range) and an ISA board.
const PortCase kPorts[] = {
    {"W6692", pci_port_board("0130", "00000000", "w6692", kW6692Bars)},
    {"IpacPci", pci_port_board("0100", "01001A2B", "ipac-pci",
                               R"({ "kind": "io", "size": 8, "base": "0xd400" },
                                  { "kind": "io", "size": 128, "base": "0xd800" })")},
    {"IsacHscx", isa_port_board()},
};

class AnalogTest : public DriverMachineTest {
  protected:
    AnalogTest() : DriverMachineTest("orva-analog-") {}

    void TearDown() override {
        phone.reset();
        DriverMachineTest::TearDown();
    }

    // Boots the board, attaches the telephone, and registers the client
    // that names itself the port's application.
    void boot_port(const std::string& board_device) {
        phone.reset();
        msgno = 1;
        boot(port_machine(board_device), "analog.json");
        board = dynamic_cast<models::AnalogJack*>(pc->board("board"));
        ASSERT_NE(board, nullptr);
        context = static_cast<ORVA100_Context*>(driver_entry()->cards[0]->family);
        ASSERT_NE(context, nullptr);
        phone = std::make_unique<models::Telephone>(pc->kernel(), *board);
        log_everything();
        client = register_app();
        ASSERT_NE(client, 0);
        Bytes id = manufacturer(orva::MANU_ORVA_POTS_ID);
        id.resize(18);
        id[0] = 18;
        id[16] = static_cast<std::uint8_t>(client);
        id[17] = static_cast<std::uint8_t>(client >> 8);
        ASSERT_EQ(put_message(client, id), 0);
        run_ms(20);
        ASSERT_EQ(context->pots_appl_id, client);
    }

    Bytes manufacturer(std::uint32_t function) {
        Bytes m = capi_message(16, client, isdnorva::CAPI_MANUFACTURER, isdnorva::CAPI_REQ, msgno++,
                               kController);
        for (int i = 0; i < 4; ++i) {
            m[12 + i] = static_cast<std::uint8_t>(function >> (8 * i));
        }
        return m;
    }
    // A port request of the client, through the CAPI entry.
    void request(std::uint32_t function) {
        ASSERT_EQ(put_message(client, manufacturer(function)), 0);
    }

    // The port's events the client got since the last call.
    std::vector<std::uint8_t> events() {
        std::vector<std::uint8_t> out;
        for (const Bytes& m : answers(client)) {
            if (m.size() >= 17 && m[4] == isdnorva::CAPI_MANUFACTURER &&
                m[5] == isdnorva::CAPI_IND &&
                (m[12] | m[13] << 8 | m[14] << 16 | static_cast<std::uint32_t>(m[15]) << 24) ==
                    orva::MANU_ORVA_POTS_EVENT) {
                out.push_back(m[16]);
            }
        }
        return out;
    }

    void run_ms(std::int64_t ms) { pc->kernel().run_for(ms * kernel::kUnitsPerMillisecond); }

    // Whether the port's timers are set or their DPCs queued.
    bool timers_left() {
        kernel::Kernel& k = pc->kernel();
        return k.armed(context->pots.ring_timer.Entry) || k.armed(context->pots.tone_timer.Entry) ||
               k.dpc_queued(&context->pots.ring_dpc) || k.dpc_queued(&context->pots.tone_dpc);
    }

    // The B channel the board's voice path is on (0 B1, 1 B2), -1 for none.
    int voice() {
        std::optional<models::BChannel> on;
        if (auto* w = dynamic_cast<models::chips::w6692::W6692Board*>(board)) {
            on = w->voice_channel();
        } else if (auto* s = dynamic_cast<models::chips::siemens::SiemensBoard*>(board)) {
            on = s->voice_channel();
        }
        return on ? static_cast<int>(*on) : -1;
    }

    models::AnalogJack* board = nullptr;
    ORVA100_Context* context = nullptr;
    std::unique_ptr<models::Telephone> phone;
    std::uint16_t client = 0;
    std::uint16_t msgno = 1;
};

TEST_F(AnalogTest, HookAndKeysReachTheClientOnce) {
    for (const PortCase& p : kPorts) {
        SCOPED_TRACE(p.name);
        boot_port(p.board);
        phone->lift();
        run_ms(200);
        // The hook switch bounces and comes to rest as it was: the Siemens
        // boards signal each movement, the interrupt finds the same state.
        board->set_off_hook(true);
        run_ms(200);
        phone->dial("159*#0DA");
        run_ms(1500);
        phone->flash();
        run_ms(500);
        phone->hang_up();
        run_ms(200);
        board->set_off_hook(false);
        run_ms(200);
        // Off hook, the digit codes (0 'D', 10 '0', 11 '*', 12 '#', 13
        // 'A'), the flash as on hook and off hook again, on hook; the
        // bounces report nothing.
        EXPECT_EQ(events(),
                  (std::vector<std::uint8_t>{0x80, 1, 5, 9, 11, 12, 10, 0, 13, 0x81, 0x80, 0x81}));
        EXPECT_EQ(context->off_hook, 0);
    }
}

// On the Siemens boards a digit is reported only while bit 2 of the port's
// interrupt shadow says so; the port's interrupt is served all the same.
TEST_F(AnalogTest, ADigitIsReportedOnlyWhileDtmfReportingIsOn) {
    for (const PortCase& p : {kPorts[1], kPorts[2]}) {
        SCOPED_TRACE(p.name);
        boot_port(p.board);
        phone->lift();
        run_ms(200);
        for (bool reporting : {false, true}) {
            struct Shadow {
                ORVA100_Context* context;
                bool on;
            } shadow{context, reporting};
            on_thread([&] {
                KeSynchronizeExecution(
                    static_cast<PKINTERRUPT>(context->interrupt),
                    [](PVOID argument) -> BOOLEAN {
                        auto* s = static_cast<Shadow*>(argument);
                        s->context->pots_int_mask = static_cast<std::uint8_t>(
                            s->on ? s->context->pots_int_mask | 0x04
                                  : s->context->pots_int_mask & ~0x04);
                        return TRUE;
                    },
                    &shadow);
            });
            phone->dial("7");
            run_ms(500);
        }
        EXPECT_EQ(events(), (std::vector<std::uint8_t>{0x80, 7}));
    }
}

TEST_F(AnalogTest, RingingFollowsItsCadenceUntilSwitchedOff) {
    for (const PortCase& p : kPorts) {
        SCOPED_TRACE(p.name);
        boot_port(p.board);
        request(orva::MANU_ORVA_POTS_RING_ON);
        run_ms(9500);
        request(orva::MANU_ORVA_POTS_RING_OFF);
        run_ms(6000);
        EXPECT_EQ(phone->rings(), 4u);
        EXPECT_FALSE(board->ringing());
        const std::vector<std::int64_t>& cadence = phone->ring_cadence();
        ASSERT_GE(cadence.size(), 6u);
        for (std::size_t i = 0; i + 1 < cadence.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(cadence[i], i % 2 == 0 ? 1000 : 2000, 40);
        }
        EXPECT_EQ(log_count("POTS: RING"), 4u);
        EXPECT_FALSE(timers_left());
    }
}

TEST_F(AnalogTest, RingingAskedForAgainStartsItsCadenceAnew) {
    boot_port(kPorts[0].board);
    request(orva::MANU_ORVA_POTS_RING_ON);
    run_ms(1500); // in the first pause
    request(orva::MANU_ORVA_POTS_RING_ON);
    run_ms(500);
    EXPECT_TRUE(board->ringing());
    run_ms(1000);
    EXPECT_FALSE(board->ringing());
    EXPECT_EQ(phone->rings(), 2u);
}

struct ToneCase {
    const char* name;
    std::uint32_t on;
    std::uint32_t off;
    Heard heard;
    std::size_t timeouts; // tone timer expiries in 3.75 s
};

const ToneCase kTones[] = {
    {"DialTone", orva::MANU_ORVA_DIAL_TONE_ON, orva::MANU_ORVA_DIAL_TONE_OFF, Heard::DialTone, 0},
    {"BusyTone", orva::MANU_ORVA_BUSY_TONE_ON, orva::MANU_ORVA_BUSY_TONE_OFF, Heard::BusyTone, 7},
};

TEST_F(AnalogTest, TonesAreHeardWithTheirCadenceAndStopWhenSwitchedOff) {
    for (const PortCase& p : kPorts) {
        for (const ToneCase& c : kTones) {
            SCOPED_TRACE(std::string(p.name) + " " + c.name);
            boot_port(p.board);
            phone->lift();
            run_ms(100);
            request(c.on);
            run_ms(3750);
            EXPECT_EQ(phone->hears(), c.heard);
            EXPECT_EQ(log_count("ORVA100 TONE TIMEOUT PROCESSING"), c.timeouts);
            request(c.off);
            run_ms(6000);
            EXPECT_EQ(phone->hears(), Heard::Silence);
            EXPECT_FALSE(board->playing_tone());
            EXPECT_FALSE(timers_left());
        }
    }
}

TEST_F(AnalogTest, ABoardWithoutThePortIgnoresTheRequests) {
    // Type 11: the W6692 board without the port.
    boot_port(pci_port_board("0120", "00000000", "w6692", kW6692Bars));
    request(orva::MANU_ORVA_POTS_RING_ON);
    request(orva::MANU_ORVA_BUSY_TONE_ON);
    run_ms(3000);
    EXPECT_EQ(phone->rings(), 0u);
    EXPECT_FALSE(board->playing_tone());
    EXPECT_FALSE(timers_left());
}

// The voice path goes onto the call's B channel and off again, also when
// the client asks for it after the call's record is gone: the port keeps
// the channel it switched.
TEST_F(AnalogTest, TheVoicePathFollowsTheCallAndTheClient) {
    for (const PortCase& p : kPorts) {
        SCOPED_TRACE(p.name);
        boot_port(p.board);
        for (const std::uint8_t channel : {1, 2}) {
            SCOPED_TRACE(channel);
            on_thread([&] { isdnorva::Phys_Speech(context, channel, 1, 0); });
            EXPECT_EQ(voice(), channel - 1);
            on_thread([&] { isdnorva::Phys_Speech(context, channel, 0, 0); });
            EXPECT_EQ(voice(), -1);
        }
        on_thread([&] { isdnorva::Phys_Speech(context, 2, 1, 0); });
        // Switching off another channel leaves the path.
        on_thread([&] { isdnorva::Phys_Speech(context, 1, 0, 0); });
        EXPECT_EQ(voice(), 1);
        request(orva::MANU_ORVA_POTS_DISC);
        EXPECT_EQ(voice(), -1);
    }
}

enum class Leave { Stop, Remove, SurpriseRemove };

struct LeaveCase {
    const char* name;
    std::uint32_t request;
    Leave leave;
};

const LeaveCase kLeaves[] = {
    {"StopWhileRinging", orva::MANU_ORVA_POTS_RING_ON, Leave::Stop},
    {"StopWhileBusyTone", orva::MANU_ORVA_BUSY_TONE_ON, Leave::Stop},
    {"RemoveWhileRinging", orva::MANU_ORVA_POTS_RING_ON, Leave::Remove},
    {"RemoveWhileBusyTone", orva::MANU_ORVA_BUSY_TONE_ON, Leave::Remove},
    {"SurpriseRemoveWhileRinging", orva::MANU_ORVA_POTS_RING_ON, Leave::SurpriseRemove},
};

// The timers stop with the port; after a removal a timer left set would
// fire into the freed context (the address sanitizer run sees it).
TEST_F(AnalogTest, StopAndRemovalLeaveNoTimerRunning) {
    for (const PortCase& p : kPorts) {
        for (const LeaveCase& c : kLeaves) {
            SCOPED_TRACE(std::string(p.name) + " " + c.name);
            boot_port(p.board);
            phone->lift();
            request(c.request);
            run_ms(1700);
            switch (c.leave) {
            case Leave::Stop:
                ASSERT_EQ(pc->pnp().stop("board"), STATUS_SUCCESS);
                EXPECT_FALSE(timers_left());
                EXPECT_FALSE(board->ringing());
                EXPECT_FALSE(board->playing_tone());
                // Requests to a stopped port change nothing.
                request(c.request);
                EXPECT_FALSE(timers_left());
                break;
            case Leave::Remove:
                ASSERT_EQ(pc->pnp().remove("board"), STATUS_SUCCESS);
                break;
            case Leave::SurpriseRemove:
                ASSERT_EQ(pc->pnp().surprise_removal("board"), STATUS_SUCCESS);
                break;
            }
            const unsigned rings = phone->rings();
            run_ms(8000);
            EXPECT_EQ(phone->rings(), rings);
            EXPECT_FALSE(pc->kernel().crashed());
            if (c.leave == Leave::Stop) {
                // Started again, the port rings or plays with the timers it
                // has: they are not set up anew while one might be set.
                ASSERT_EQ(pc->pnp().restart("board"), STATUS_SUCCESS);
                run_ms(100); // the worker thread brings the port up
                request(c.request);
                run_ms(250);
                EXPECT_TRUE(board->ringing() || board->playing_tone());
            }
        }
    }
}

// The handset lifted and put down while the adapter is stopped (the self
// test of the next start takes the port's interrupt): the client learns of
// it after the start.
TEST_F(AnalogTest, AHookChangeBeforeTheStartIsReportedAfterIt) {
    for (const PortCase& p : kPorts) {
        SCOPED_TRACE(p.name);
        boot_port(p.board);
        ASSERT_EQ(pc->pnp().stop("board"), STATUS_SUCCESS);
        phone->lift();
        run_ms(100);
        ASSERT_EQ(pc->pnp().restart("board"), STATUS_SUCCESS);
        run_ms(300);
        EXPECT_EQ(events(), std::vector<std::uint8_t>{0x80});
        ASSERT_EQ(pc->pnp().stop("board"), STATUS_SUCCESS);
        phone->hang_up();
        ASSERT_EQ(pc->pnp().restart("board"), STATUS_SUCCESS);
        run_ms(300);
        EXPECT_EQ(events(), std::vector<std::uint8_t>{0x81});
        // Ringing works after the restart: the timers were not set up anew.
        request(orva::MANU_ORVA_POTS_RING_ON);
        run_ms(3500);
        EXPECT_EQ(phone->rings(), 2u);
    }
}

} // namespace
} // namespace orva::test
