// A USB terminal adapter on a booted machine, against the adapter model:
// the dialogue from power-up to standby, opening by an application, the
// idle cycle back to standby, and the bytes both ways against a golden
// transcript.
#include "driver_machine.h"
#include "families.h"
#include "firmware_files.h"
#include "log_records.h"
#include "orvata.h"

#include "orva/driver_log.h"
#include "orva/eventlog_messages.h"
#include "orva/io/win32_client.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"
#include "orva/models/phone.h"
#include "orva/models/ta/flash.h"
#include "orva/models/ta/usb_ta.h"
#include "orva/pc/machine.h"
#include "orva/pc/simulated_pc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace isdnorva {
namespace {

using orva::models::ta::UsbTa;
using test::blocks_of;

std::string printable(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (b == '\r') {
            out += "\\r";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\\') {
            out += "\\\\";
        } else if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        }
    }
    return out;
}

std::string example_text() {
    std::ifstream file(std::filesystem::path(ORVA_EXAMPLES_DIR) / "isdnorva-usb-ta.json");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class TaMachineTest : public orva::test::DriverMachineTest {
  protected:
    TaMachineTest() : DriverMachineTest("orva-ta-boot-") {}

    // `product` 0x00C1 makes the adapter a type 193, with two analog ports.
    void boot_example(const nlohmann::json& model_settings = nlohmann::json::object(),
                      const std::string& product = "00C0") {
        std::string text = example_text();
        for (const std::string from : {"00C0", "00c0"}) {
            for (std::size_t at = text.find(from); at != std::string::npos;
                 at = text.find(from, at + 1)) {
                text.replace(at, from.size(), product);
            }
        }
        nlohmann::json machine = nlohmann::json::parse(text);
        for (const auto& [name, value] : model_settings.items()) {
            machine["devices"][0]["model"][name] = value;
        }
        boot(machine.dump(), "isdnorva-usb-ta.json");
        ASSERT_NE(capi(), nullptr);
        model = dynamic_cast<UsbTa*>(pc->usb_device("usb0"));
        ASSERT_NE(model, nullptr);
    }

    CapiEntry* capi() { return driver_entry(); }
    Card* card() { return capi()->cards[0]; }
    ORVATA_Context* context() { return static_cast<ORVATA_Context*>(card()->family); }
    void run_ms(std::int64_t ms) { pc->kernel().run_for(ms * orva::kernel::kUnitsPerMillisecond); }

    std::optional<std::uint32_t> dword(const std::u16string& name) {
        auto key = pc->registry().open_key(
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
            u"{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\0000\\Properties");
        if (!key.ok()) {
            return std::nullopt;
        }
        auto value = pc->registry().get_dword(*key, name);
        return value.ok() ? std::optional<std::uint32_t>(*value) : std::nullopt;
    }

    std::string transcript() {
        std::string out;
        for (const auto& record : model->firmware().transcript()) {
            out += record.to_host ? "TA  " : "PC  ";
            out += printable(record.bytes);
            out += "\n";
        }
        return out;
    }

    void put(const std::vector<u8>& message) {
        on_thread([&] { EXPECT_EQ(ORVATA_PutMsg(context(), message.data()), STATUS_SUCCESS); });
    }
    static std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
        std::vector<std::uint8_t> out;
        for (std::uint32_t v : values) {
            for (int i = 0; i < 4; ++i) {
                out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
            }
        }
        return out;
    }
    // A control request on a handle of `client`, answered at once.
    NTSTATUS control(orva::io::Win32Client& client, orva::io::Handle h, ULONG code,
                     const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
        ULONG returned = 0;
        const bool ok =
            client.DeviceIoControl(h, code, in.data(), static_cast<ULONG>(in.size()), out.data(),
                                   static_cast<ULONG>(out.size()), &returned, nullptr);
        out.resize(returned);
        return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    // An application on the adapter's controller that listens for every
    // service; its id.
    std::uint16_t listening_app() {
        const std::uint16_t applid = register_app();
        orva::test::Bytes listen = orva::test::capi_message(26, applid, 0x05, 0x80, 1, 1);
        listen[16] = listen[17] = listen[18] = listen[19] = 0xFF; // CIP mask
        EXPECT_EQ(put_message(applid, listen), 0);
        return applid;
    }
    // The adapter's fault `site` fires the next time the adapter reaches it
    // ("ta.silent": it hears nothing of the next block the driver writes).
    void fault_once(const char* site) {
        orva::models::FaultRule rule;
        rule.site = site;
        rule.line = "usb0";
        rule.occurrences = {1};
        pc->network()->faults().add(rule);
    }
    void open_adapter() { put({16, 0, 0, 0, 0xFF, 0x80, 0, 0, 1, 0, 0, 0, 0x25, 0, 0, 0x80}); }
    void close_adapter() { put({16, 0, 0, 0, 0xFF, 0x80, 0, 0, 1, 0, 0, 0, 0x26, 0, 0, 0x80}); }

    UsbTa* model = nullptr;
};

class TaBootTest : public TaMachineTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(boot_example());
        ASSERT_NE(card(), nullptr);
    }
};

TEST_F(TaBootTest, TheDialogueReachesStandbyAsTheGoldenTranscriptSays) {
    // Power-up banner, 3 s, the dialogue, CAPI mode with the configuration,
    // version and profile; nobody has the adapter open, so 5 s later it is
    // asked back to command mode.
    run_ms(9000);
    ASSERT_NE(context(), nullptr);
    EXPECT_EQ(context()->state, PC_STANDBY);
    EXPECT_EQ(card()->channel_state, 0x2A);
    EXPECT_EQ(dword(u"ACT"), 0u);
    EXPECT_EQ(dword(u"INFO"), 0x0006E030u);
    EXPECT_EQ(context()->firmware_version, 0x0109);
    EXPECT_EQ(card()->profile[0] | card()->profile[1] << 8, 1);
    EXPECT_EQ(model->firmware().controller().line_settings().size(), 260u);

    const std::string golden_path = std::string(ORVA_TA_GOLDEN_DIR) + "/usb_ta_boot.golden";
    const std::string got = transcript();
    if (std::getenv("ORVA_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(golden_path) << got;
    }
    std::ifstream file(golden_path);
    std::stringstream golden;
    golden << file.rdbuf();
    EXPECT_EQ(got, golden.str());
}

TEST_F(TaBootTest, AnOpenAdapterGoesOnlineAndBackWhenClosed) {
    run_ms(9000);
    ASSERT_EQ(context()->state, PC_STANDBY);
    u8 firmware[3] = {};
    on_thread([&] { EXPECT_EQ(ORVATA_GetFirmware(context(), firmware), 3u); });
    EXPECT_EQ(firmware[0] | firmware[1] << 8, 0x0109);
    EXPECT_EQ(firmware[2], 'b');
    log_everything();
    open_adapter();
    run_ms(100);
    EXPECT_EQ(context()->state, PC_ONLINE);
    EXPECT_EQ(model->firmware().controller().last_listen().size(), 26u);
    EXPECT_EQ(model->firmware().controller().cip_mask(), 0xFFFFFFFFu);
    close_adapter();
    run_ms(100);
    EXPECT_EQ(context()->state, PC_ONLINE0);
    EXPECT_EQ(model->firmware().controller().cip_mask(), 0u);
    run_ms(5100);
    EXPECT_EQ(context()->state, PC_STANDBY);
    // Every change of state is told to the driver log: once in the boot's
    // dialogue (standby, CAPI mode, idle, back) and once here.
    for (const char* change :
         {"PC_STANDBY to PC_ONLINE1", "PC_ONLINE1 to PC_ONLINE", "PC_ONLINE to PC_ONLINE0",
          "PC_ONLINE0 to PC_ONLINE2", "PC_ONLINE2 to PC_STANDBY"}) {
        EXPECT_EQ(log_count(std::string("Change Driver State From ") + change), 2u) << change;
    }
}

// Closed, the adapter stays in CAPI mode for 5 s, where a DISCONNECT_RESP
// still reaches it; then it is asked back to command mode. A request that
// goes unanswered (the adapter missed it) leaves it idle in CAPI mode
// (PC_ONLINE0), to be asked again 5 s later.
TEST_F(TaBootTest, AnUnansweredReturnToCommandModeIsAskedAgain) {
    run_ms(9000);
    open_adapter();
    run_ms(100);
    close_adapter();
    run_ms(100);
    ASSERT_EQ(context()->state, PC_ONLINE0);
    const orva::models::ta::ControllerCounters& counters =
        model->firmware().controller().counters();
    const std::uint64_t taken = counters.call_messages + counters.not_handled;
    put({14, 0, 0, 0, 0x04, 0x83, 1, 0, 1, 1, 0, 0, 0, 0});
    run_ms(50);
    EXPECT_EQ(counters.call_messages + counters.not_handled, taken + 1);
    fault_once("ta.silent");
    log_everything();
    run_ms(5000);
    ASSERT_EQ(context()->state, PC_ONLINE2);
    run_ms(5000);
    EXPECT_EQ(context()->state, PC_ONLINE0);
    EXPECT_EQ(log_count("Change Driver State From PC_ONLINE2 to PC_ONLINE0"), 1u);
    run_ms(5100);
    EXPECT_EQ(context()->state, PC_STANDBY);
}

// Opened in standby, the adapter is asked into CAPI mode; when it does not
// answer it is given 10 s, then falls back to standby, which asks it again
// 5 s later while it is still open.
TEST_F(TaBootTest, AnUnansweredSwitchToCapiModeFallsBackToStandbyAfter10s) {
    run_ms(9000);
    ASSERT_EQ(context()->state, PC_STANDBY);
    fault_once("ta.silent");
    open_adapter();
    run_ms(100);
    ASSERT_EQ(context()->state, PC_ONLINE1);
    run_ms(9800);
    EXPECT_EQ(context()->state, PC_ONLINE1);
    run_ms(200);
    EXPECT_EQ(context()->state, PC_STANDBY);
    run_ms(5100);
    EXPECT_EQ(context()->state, PC_ONLINE);
}

// Opens and closes posted together, before the worker runs (from a caller
// of a higher priority), are taken in the order they came: the last one
// decides whether the adapter listens.
TEST_F(TaBootTest, OpensAndClosesPostedTogetherTakeEffectInTheirOrder) {
    run_ms(9000);
    open_adapter();
    run_ms(100);
    ASSERT_EQ(context()->state, PC_ONLINE);
    const std::vector<u8> open = {16, 0, 0, 0, 0xFF, 0x80, 0, 0, 1, 0, 0, 0, 0x25, 0, 0, 0x80};
    const std::vector<u8> close = {16, 0, 0, 0, 0xFF, 0x80, 0, 0, 1, 0, 0, 0, 0x26, 0, 0, 0x80};
    struct Case {
        const char* name;
        std::vector<const std::vector<u8>*> posted;
        u8 state;
        std::uint32_t cip_mask;
    };
    // Each row starts where the one before it left the adapter.
    const Case cases[] = {
        {"online: close, open", {&close, &open}, PC_ONLINE, 0xFFFFFFFF},
        {"online: close, open, close", {&close, &open, &close}, PC_ONLINE0, 0},
        {"idle: close, open", {&close, &open}, PC_ONLINE, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_thread([&] {
            /* Above the worker's 27: the worker runs once this thread waits. */
            KeSetPriorityThread(KeGetCurrentThread(), 28);
            for (const std::vector<u8>* message : c.posted) {
                EXPECT_EQ(ORVATA_PutMsg(context(), message->data()), STATUS_SUCCESS);
            }
        });
        run_ms(100);
        EXPECT_EQ(context()->state, c.state);
        EXPECT_EQ(model->firmware().controller().cip_mask(), c.cip_mask);
    }
}

// What the put-message path answers in PC_STANDBY, and the held queue's
// bound; the held requests reach the adapter once it is online.
TEST_F(TaBootTest, PutMessageAnswersByStateAndHoldsAtMost32) {
    run_ms(9000);
    ASSERT_EQ(context()->state, PC_STANDBY);
    auto message = [](u8 command, u8 sub, u16 applid, u8 controller, u16 length = 14) {
        std::vector<u8> m(length, 0);
        m[0] = static_cast<u8>(length);
        m[2] = static_cast<u8>(applid);
        m[4] = command;
        m[5] = sub;
        m[8] = controller;
        return m;
    };
    std::vector<u8> short_profile = message(0xFF, 0x80, 0, 1, 20);
    short_profile[12] = 0x20;
    short_profile[15] = 0x80;
    struct Case {
        const char* name;
        std::vector<u8> message;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"another controller", message(0x02, 0x80, 0, 2), STATUS_INVALID_PARAMETER},
        {"alert outside online", message(0x01, 0x80, 0, 1), STATUS_DEVICE_NOT_READY},
        {"data outside online", message(0x86, 0x80, 0, 1, 30), STATUS_DEVICE_NOT_READY},
        {"an application without a user", message(0x02, 0x80, 5, 1), STATUS_DEVICE_NOT_READY},
        {"listen is the core's", message(0x05, 0x80, 0, 1, 26), STATUS_SUCCESS},
        {"profile without its block", short_profile, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        on_thread(
            [&] { EXPECT_EQ(ORVATA_PutMsg(context(), c.message.data()), c.status) << c.name; });
    }
    const std::uint64_t before = model->firmware().controller().counters().call_messages;
    const std::vector<u8> connect = message(0x02, 0x80, 0, 1);
    on_thread([&] {
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(ORVATA_PutMsg(context(), connect.data()), STATUS_SUCCESS) << i;
        }
        EXPECT_EQ(ORVATA_PutMsg(context(), connect.data()), STATUS_NO_MEMORY);
    });
    open_adapter();
    run_ms(200);
    ASSERT_EQ(context()->state, PC_ONLINE);
    EXPECT_EQ(model->firmware().controller().counters().call_messages - before, 32u);
}

// A call the adapter refuses is confirmed to the controller alone (no PLCI
// was given): the confirmation reaches the application with the adapter's
// reason, and the driver core forgets the request.
TEST_F(TaBootTest, ARefusedCallIsConfirmedToTheApplication) {
    run_ms(9000);
    Context* context = nullptr;
    const std::uint16_t applid = register_app(&context);
    ASSERT_NE(context, nullptr);
    open_adapter();
    run_ms(200);
    ASSERT_EQ(this->context()->state, PC_ONLINE);
    struct Case {
        const char* name;
        std::uint16_t b1;
        std::uint16_t b3;
        std::uint16_t info;
    };
    const Case cases[] = {
        {"B1 not supported", 2, 0, 0x3001},
        {"B3 not supported", 0, 2, 0x3003},
    };
    std::uint16_t msgno = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orva::test::Bytes connect = orva::test::capi_message(12, applid, 0x02, 0x80, ++msgno, 1);
        // CIP 2, the called party number "42", empty calling number and
        // subaddresses; the B protocol (B2 transparent, empty
        // configurations); empty BC, LLC, HLC and additional information.
        orva::test::Bytes body = {2, 0, 3, 0x80, '4', '2', 0, 0, 0, 9, 0, 0,
                                  1, 0, 0, 0,    0,   0,   0, 0, 0, 0, 0};
        body[10] = static_cast<u8>(c.b1);
        body[14] = static_cast<u8>(c.b3);
        connect.insert(connect.end(), body.begin(), body.end());
        connect[0] = static_cast<u8>(connect.size());
        ASSERT_EQ(put_message(applid, connect), 0);
        run_ms(200);
        const std::vector<orva::test::Bytes> got = answers(applid);
        ASSERT_EQ(got.size(), 1u);
        const orva::test::Bytes& conf = got.front();
        ASSERT_GE(conf.size(), 14u);
        EXPECT_EQ(conf[4], 0x02);
        EXPECT_EQ(conf[5], 0x81);
        EXPECT_EQ(conf[6] | conf[7] << 8, msgno);
        EXPECT_EQ(conf[8] | conf[9] << 8, 1) << "the controller alone";
        EXPECT_EQ(conf[12] | conf[13] << 8, c.info);
        EXPECT_EQ(context->conn[0][0].state, CONN_FREE);
    }
}

// The largest message with an escape for all but its ten header bytes
// stages 4132 bytes: a piece of 4096 and one of 36, and the adapter takes
// it whole; one byte more is refused.
TEST_F(TaBootTest, TheLargestMessageGoesOutInPiecesOfAtMost4096) {
    run_ms(9000);
    open_adapter();
    run_ms(200);
    ASSERT_EQ(context()->state, PC_ONLINE);
    std::vector<u8> big(TA_MSG_MAX, 0x7E);
    big[0] = static_cast<u8>(TA_MSG_MAX & 0xFF);
    big[1] = static_cast<u8>(TA_MSG_MAX >> 8);
    big[2] = big[3] = 0;
    big[4] = 0x02;
    big[5] = 0x80;
    big[8] = 1;
    big[9] = big[10] = big[11] = 0;
    std::vector<u8> too_big = big;
    too_big.push_back(0);
    too_big[0] = static_cast<u8>((TA_MSG_MAX + 1) & 0xFF);
    const auto taken = model->firmware().counters().messages_in;
    const auto bytes = model->counters().bytes_in;
    on_thread([&] {
        EXPECT_EQ(ORVATA_PutMsg(context(), too_big.data()), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ORVATA_PutMsg(context(), big.data()), STATUS_SUCCESS);
    });
    run_ms(200);
    EXPECT_EQ(model->firmware().counters().messages_in, taken + 1);
    EXPECT_EQ(model->counters().bytes_in - bytes, 4132u);
    EXPECT_EQ(model->firmware().counters().frames_dropped_in, 0u);
}

// The adapter codes that the state or the payload refuse: a download
// outside standby is answered at once with failure, firmware text that
// is empty or larger than a pool buffer is refused, and loopback while a B
// channel is in a call is busy.
TEST_F(TaBootTest, FirmwareAndLoopbackRequestsRefusedByStateAndSize) {
    run_ms(9000);
    open_adapter();
    run_ms(200);
    ASSERT_EQ(context()->state, PC_ONLINE);
    const std::uint16_t applid = register_app();
    auto manufacturer = [&](std::uint32_t function, std::size_t payload) {
        orva::test::Bytes m = orva::test::capi_message(static_cast<std::uint16_t>(16 + payload),
                                                       applid, 0xFF, 0x80, 7, 1);
        for (int i = 0; i < 4; ++i) {
            m[12 + i] = static_cast<std::uint8_t>(function >> (8 * i));
        }
        return m;
    };
    struct Case {
        const char* name;
        orva::test::Bytes message;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"download outside standby", manufacturer(orva::MANU_ORVA_DOWNLOAD_REQ, 0), STATUS_SUCCESS},
        {"empty firmware text", manufacturer(orva::MANU_ORVA_DOWNLOAD_DATA, 0),
         STATUS_INVALID_PARAMETER},
        {"firmware text above a pool buffer", manufacturer(orva::MANU_ORVA_DOWNLOAD_DATA, 2561),
         STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        on_thread(
            [&] { EXPECT_EQ(ORVATA_PutMsg(context(), c.message.data()), c.status) << c.name; });
    }
    const std::vector<orva::test::Bytes> got = answers(applid);
    ASSERT_EQ(got.size(), 1u);
    const orva::test::Bytes conf = {17,
                                    0,
                                    static_cast<std::uint8_t>(applid),
                                    static_cast<std::uint8_t>(applid >> 8),
                                    0xFF,
                                    0x81,
                                    7,
                                    0,
                                    1,
                                    0,
                                    0,
                                    0,
                                    0x01,
                                    0,
                                    0,
                                    0x80,
                                    1};
    EXPECT_EQ(got[0], conf);
    EXPECT_EQ(context()->state, PC_ONLINE);

    // B2 in a call, as the adapter tells its channels.
    const std::uint64_t before = model->firmware().counters().messages_in;
    on_thread([&] { UpdateChannel(context(), 0x05); });
    on_thread([&] {
        EXPECT_EQ(ORVATA_PutMsg(context(), manufacturer(orva::MANU_ORVA_LOOP_ON, 0).data()),
                  STATUS_DEVICE_BUSY);
    });
    run_ms(100);
    EXPECT_EQ(model->firmware().counters().messages_in, before);
}

TEST_F(TaMachineTest, ADeviceWithoutInterface0IsRefused) {
    ASSERT_NO_FATAL_FAILURE(boot_example({{"without_interface_0", true}}));
    // The failed start's removal marks the adapter idle as well.
    EXPECT_EQ(dword(u"ACT").value_or(0) & ~0x200u, 0x10004000u);
    EXPECT_EQ(events(orva::kMsgAttachedDeviceFail), 1u);
    EXPECT_NE(pc->pnp().state("usb0"), orva::pnp::NodeState::Started);
}

// Each USB product is its type (192 to 195): its "INFO" (bit 15 set for
// 192 and 193 only, bit 9 with the analog ports; the switch index above)
// and its analog ports.
TEST_F(TaMachineTest, EachUsbTypeHasItsInfoAndAnalogPorts) {
    struct Case {
        const char* product;
        std::uint32_t info;
        u8 pots;
    };
    for (const Case& c : {Case{"00C0", 0x0006E030, 0}, Case{"00C1", 0x0006E230, 2},
                          Case{"00C2", 0x00066030, 0}, Case{"00C3", 0x00066230, 2}}) {
        SCOPED_TRACE(c.product);
        ASSERT_NO_FATAL_FAILURE(boot_example(nlohmann::json::object(), c.product));
        ASSERT_NE(card(), nullptr);
        EXPECT_EQ(dword(u"INFO"), c.info);
        EXPECT_EQ(card()->info, c.info);
        EXPECT_EQ(context()->pots_count, c.pots);
    }
}

// A silent adapter: the dialogue's first step is tried again every 3 s.
TEST_F(TaMachineTest, ASilentAdapterIsTriedAgainEvery3s) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    orva::models::FaultRule rule;
    rule.site = "ta.silent";
    rule.line = "usb0";
    rule.probability = 1.0;
    pc->network()->faults().add(rule);
    log_everything();
    run_ms(3000 + 3 * 3000 + 100);
    EXPECT_EQ(context()->state, PC_INIT2);
    EXPECT_EQ(log_count("Change Driver State From PC_INIT2 to PC_INIT2"), 3u);
    EXPECT_EQ(model->firmware().counters().commands, 0u);
}

// An adapter that answers "AT_AP" with "ERROR" has no automatic protocol
// detection: the driver turns AP off for it, tells the applications named
// after it, and answers their MANU_ORVA_AP requests with 0 from then on.
TEST_F(TaMachineTest, AnAdapterThatRefusesApHasItOff) {
    ASSERT_NO_FATAL_FAILURE(boot_example({{"automatic_protocol", false}}));
    ASSERT_EQ(card()->ap_state, 1);
    const std::uint16_t applid = register_app(nullptr, card()->name);
    auto ap_messages = [&](u8 subcommand) {
        std::vector<orva::test::Bytes> out;
        for (const orva::test::Bytes& m : answers(applid)) {
            if (m.size() >= 17 && m[4] == 0xFF && m[5] == subcommand &&
                capi_get_u32(m.data() + 12) == orva::MANU_ORVA_AP) {
                out.push_back(m);
            }
        }
        return out;
    };
    run_ms(9000);
    ASSERT_EQ(context()->state, PC_STANDBY);
    EXPECT_EQ(card()->ap_state, 0);
    const auto indications = ap_messages(0x82);
    ASSERT_EQ(indications.size(), 1u);
    EXPECT_EQ(indications[0][16], 0);
    orva::test::Bytes request = orva::test::capi_message(16, applid, 0xFF, 0x80, 7, 1);
    capi_put_u32(request.data() + 12, orva::MANU_ORVA_AP);
    EXPECT_EQ(put_message(applid, request), 0);
    const auto confirmations = ap_messages(0x81);
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0][16], 0);
}

// Reads that fail (the adapter stalls its bulk-in endpoint) end in a reset
// of pipe 3, after which the dialogue goes on.
TEST_F(TaMachineTest, BulkInErrorsResetPipe3) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    orva::models::FaultRule rule;
    rule.site = "usb.bulk.error";
    rule.line = "usb0";
    rule.target = "in";
    rule.occurrences = {1, 2};
    pc->network()->faults().add(rule);
    log_everything();
    run_ms(9000);
    EXPECT_GE(log_count("DEVUSB ResetPipe - R"), 1u);
    EXPECT_EQ(context()->state, PC_STANDBY);
}

// A write the adapter refuses is counted once, pipe 2 is reset once, and
// the dialogue carries on with the next write.
TEST_F(TaMachineTest, ARefusedWriteResetsPipe2Once) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    orva::models::FaultRule rule;
    rule.site = "usb.bulk.error";
    rule.line = "usb0";
    rule.target = "out";
    rule.occurrences = {1};
    pc->network()->faults().add(rule);
    log_everything();
    run_ms(3000 + 3000 + 9000);
    EXPECT_EQ(log_count("DEVUSB ResetPipe - W"), 1u);
    EXPECT_EQ(context()->state, PC_STANDBY);
}

// What an application reads of the adapter through the device: the profile
// the adapter sent, headed by the number of started controllers, and the
// firmware version; a log reader that holds the log meanwhile gets the
// version record when the adapter tells its version.
TEST_F(TaMachineTest, TheApplicationReadsProfileAndFirmwareAndTheLogGetsTheVersion) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    using orva::io::Privilege;
    using orva::io::Win32Client;
    std::vector<std::uint8_t> profile(64, 0xEE);
    std::vector<std::uint8_t> firmware(3, 0xEE);
    std::vector<std::uint8_t> none;
    std::vector<std::vector<std::uint8_t>> version_records;
    on_thread([&] {
        Win32Client reader(pc->io(), Privilege::Administrator);
        const orva::io::Handle h = reader.CreateFileA("\\\\.\\ISDNORVA");
        ASSERT_NE(h, orva::io::kInvalidHandle);
        EXPECT_EQ(control(reader, h, orva::IOCTL_ORVA_MANUFACTURER,
                          words({orva::MANUFACTURER_LOG_OPEN, 256}), none),
                  STATUS_SUCCESS);
        // The dialogue runs while the reader holds the log.
        LARGE_INTEGER delay;
        delay.QuadPart = -9000LL * orva::kernel::kUnitsPerMillisecond;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        EXPECT_EQ(control(reader, h, orva::IOCTL_ORVA_CAPI_GET_PROFILE, {1, 0, 0, 0}, profile),
                  STATUS_SUCCESS);
        std::vector<std::uint8_t> firmware_request = words({orva::MANUFACTURER_GET_FIRMWARE});
        firmware_request.push_back(0); // the adapter's index
        EXPECT_EQ(control(reader, h, orva::IOCTL_ORVA_MANUFACTURER, firmware_request, firmware),
                  STATUS_SUCCESS);
        for (const auto& record : orva::test::queued_log_records(capi()->log)) {
            if (record.size() == sizeof(orva::VersionRecord) &&
                record[10] == static_cast<std::uint8_t>(orva::LogRecordType::LOGREC_VERSION)) {
                version_records.emplace_back(record.begin() + 12, record.begin() + 15);
            }
        }
        reader.CloseHandle(h);
    });
    ASSERT_EQ(context()->state, PC_STANDBY);
    const auto& model_profile = orva::models::ta::ControllerConfig::default_profile();
    ASSERT_EQ(profile.size(), 64u);
    EXPECT_EQ(profile[0] | profile[1] << 8, 1); // one started controller
    EXPECT_TRUE(std::equal(profile.begin() + 2, profile.end(), model_profile.begin() + 2));
    EXPECT_EQ(firmware, (std::vector<std::uint8_t>{0x09, 0x01, 'b'}));
    EXPECT_EQ(version_records, (std::vector<std::vector<std::uint8_t>>{{0x09, 0x01, 'b'}}));
}

// An adapter unplugged while online is gone within 2 s; plugged in again
// it comes back to standby, and online when an application still listens
// (its listen opened the adapter and reaches the adapter again).
TEST_F(TaMachineTest, UnplugWhileOnlineAndReplug) {
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "an application listens" : "opened by request");
        ASSERT_NO_FATAL_FAILURE(boot_example());
        run_ms(9000);
        ASSERT_EQ(context()->state, PC_STANDBY);
        if (listening) {
            listening_app();
        } else {
            open_adapter();
        }
        run_ms(200);
        ASSERT_EQ(context()->state, PC_ONLINE);
        ASSERT_EQ(pc->usb().unplug("usb0"), STATUS_SUCCESS);
        run_ms(2000);
        EXPECT_EQ(capi()->cards[0], nullptr);
        ASSERT_EQ(pc->usb().replug("usb0"), STATUS_SUCCESS);
        run_ms(9000);
        ASSERT_NE(card(), nullptr);
        EXPECT_EQ(context()->state, listening ? PC_ONLINE : PC_STANDBY);
        if (listening) {
            EXPECT_EQ(model->firmware().controller().cip_mask(), 0xFFFFFFFFu);
            EXPECT_EQ(model->firmware().controller().last_listen().size(), 26u);
        }
    }
}

// A type-193 adapter's analog port: an application that named itself the
// port's with MANU_ORVA_POTS_ID is mapped to the adapter's own port
// application once the adapter has answered MANU_CARD_GET_POTS_CTL, and a
// telephone lifted and put down on the port reaches it as
// MANU_ORVA_POTS_EVENT indications; its dial-tone request reaches the port.
TEST_F(TaMachineTest, ALiftedTelephoneReachesThePortsApplication) {
    ASSERT_NO_FATAL_FAILURE(boot_example(nlohmann::json::object(), "00C1"));
    run_ms(9000);
    ASSERT_EQ(context()->state, PC_STANDBY);
    EXPECT_EQ(context()->pots_count, 2);
    const std::uint16_t applid = register_app();
    orva::test::Bytes pots_id = orva::test::capi_message(18, applid, 0xFF, 0x80, 2, 1);
    pots_id[12] = static_cast<std::uint8_t>(orva::MANU_ORVA_POTS_ID);
    pots_id[15] = 0x80;
    pots_id[16] = static_cast<std::uint8_t>(applid);
    pots_id[17] = static_cast<std::uint8_t>(applid >> 8);
    EXPECT_EQ(put_message(applid, pots_id), 0);
    orva::test::Bytes listen = orva::test::capi_message(26, applid, 0x05, 0x80, 3, 1);
    listen[16] = 0x02; // speech
    EXPECT_EQ(put_message(applid, listen), 0);
    run_ms(200);
    ASSERT_EQ(context()->state, PC_ONLINE);
    answers(applid); // the listen's confirmation

    orva::models::ta::AnalogPort* jack = model->port(0);
    ASSERT_NE(jack, nullptr);
    EXPECT_EQ(model->port(2), nullptr);
    orva::models::Telephone phone(pc->kernel(), *jack);
    phone.lift();
    run_ms(100);
    phone.hang_up();
    run_ms(100);
    std::vector<std::uint8_t> events;
    for (const orva::test::Bytes& m : answers(applid)) {
        if (m.size() == 17 && m[4] == 0xFF && m[5] == 0x82 &&
            (m[12] | m[13] << 8 | m[14] << 16 | static_cast<std::uint32_t>(m[15]) << 24) ==
                orva::MANU_ORVA_POTS_EVENT) {
            events.push_back(m[16]);
        }
    }
    EXPECT_EQ(events, (std::vector<std::uint8_t>{0x80, 0x81}));

    orva::test::Bytes tone = orva::test::capi_message(16, applid, 0xFF, 0x80, 4, 1);
    const std::uint32_t dial_tone = orva::MANU_ORVA_DIAL_TONE_ON;
    for (int i = 0; i < 4; ++i) {
        tone[12 + i] = static_cast<std::uint8_t>(dial_tone >> (8 * i));
    }
    on_thread([&] { EXPECT_EQ(ORVATA_PutMsg(context(), tone.data()), STATUS_SUCCESS); });
    run_ms(100);
    EXPECT_TRUE(jack->playing_tone());
}

// A shutdown while online sends MANU_CARD_ATCMD_MODE before the write
// request is cancelled, so the adapter is in command mode afterwards,
// takes a bounded time and gives every buffer back.
TEST_F(TaMachineTest, AShutdownWhileOnlineReturnsTheAdapterAndEveryBuffer) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    run_ms(9000);
    open_adapter();
    run_ms(100);
    ASSERT_EQ(context()->state, PC_ONLINE);
    // The transport stops; the frame's shutdown does so again and removes.
    const std::int64_t before = pc->kernel().uptime();
    on_thread([&] { ORVATA_ShutDown(context()); });
    EXPECT_LT(pc->kernel().uptime() - before, 1000 * orva::kernel::kUnitsPerMillisecond);
    EXPECT_EQ(context()->state, PC_SHUTDOWN);
    EXPECT_EQ(model->firmware().controller().manufacturer_requests().back(),
              orva::MANU_CARD_ATCMD_MODE);
    EXPECT_EQ(model->firmware().mode(), orva::models::ta::Mode::Command);
    EXPECT_EQ(TA_FreeBuffers(context()), TA_SMALL_BUFFERS + TA_LARGE_BUFFERS);
    EXPECT_NO_THROW(pc->shutdown());
}

// ---------------------------------------------------------------- firmware update

// An updating application on the adapter's controller, as the upgrade
// library is: registered, not listening (the adapter stays in standby).
class TaUpdateTest : public TaMachineTest {
  public:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(boot_example());
        run_ms(9000);
        ASSERT_EQ(context()->state, PC_STANDBY);
        app = register_app();
    }

    std::filesystem::path firmware_file(int address_length, const std::string& version,
                                        std::size_t size = 12000) {
        return test::firmware_file(run_dir, address_length, version, size);
    }
    bool flash_equals(const std::filesystem::path& file) {
        return test::flash_equals(run_dir / orva::models::ta::flash_file_name("usb0"), file);
    }
    orva::test::Bytes request(std::uint32_t function, const std::string& payload = "") {
        return test::download_request(app, ++msgno, function, payload);
    }
    void send(std::uint32_t function, const std::string& payload = "") {
        EXPECT_EQ(put_message(app, request(function, payload)), 0);
    }

    // What the application heard of the update, in order: "conf N" for the
    // request's confirmation with its byte, "data" for a data
    // confirmation, "success" and "abort" for the indications.
    std::vector<std::string> heard() {
        std::vector<std::string> out;
        for (const orva::test::Bytes& m : answers(app)) {
            if (m.size() < 16 || m[4] != 0xFF) {
                continue;
            }
            const std::uint32_t f =
                m[12] | m[13] << 8 | m[14] << 16 | static_cast<std::uint32_t>(m[15]) << 24;
            if (f == orva::MANU_ORVA_DOWNLOAD_REQ && m[5] == 0x81 && m.size() == 17) {
                out.push_back("conf " + std::to_string(m[16]));
            } else if (f == orva::MANU_ORVA_DOWNLOAD_DATA && m[5] == 0x81) {
                out.push_back("data");
            } else if (f == orva::MANU_ORVA_DOWNLOAD_SUCCESS && m[5] == 0x82) {
                out.push_back("success");
            } else if (f == orva::MANU_ORVA_DOWNLOAD_ABORT && m[5] == 0x82) {
                out.push_back("abort");
            }
        }
        return out;
    }
    static std::size_t count(const std::vector<std::string>& list, const std::string& what) {
        return static_cast<std::size_t>(std::count(list.begin(), list.end(), what));
    }

    // The adapter without power: it says nothing.
    void silence() { model->firmware().power_off(); }
    // The next line the adapter's loader takes is answered as no record.
    void loader_error() { fault_once("ta.loader.error"); }

    // Asks for the update (PC1 from standby, PC2 from the loader) and waits
    // for the loader to take records.
    void start() {
        send(orva::MANU_ORVA_DOWNLOAD_REQ);
        run_ms(500);
        ASSERT_EQ(context()->state, PC4);
        EXPECT_EQ(heard(), (std::vector<std::string>{"conf 0"}));
    }

    // Sends the blocks as an updater does, each after the confirmation of
    // the one before, the last one with the finish, and waits 200 ms: what
    // else the application heard.
    std::vector<std::string> send_blocks(const std::vector<std::string>& blocks) {
        std::vector<std::string> others;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            send(orva::MANU_ORVA_DOWNLOAD_DATA, blocks[i]);
            if (i + 1 == blocks.size()) {
                send(orva::MANU_ORVA_DOWNLOAD_FINISH);
            }
            run_ms(30);
            const std::vector<std::string> now = heard();
            EXPECT_EQ(count(now, "data"), 1u) << "block " << i;
            std::copy_if(now.begin(), now.end(), std::back_inserter(others),
                         [](const std::string& h) { return h != "data"; });
        }
        run_ms(200);
        const std::vector<std::string> now = heard();
        others.insert(others.end(), now.begin(), now.end());
        return others;
    }

    // A log reader holds the driver log (the version record is written for
    // one), until `release_log`.
    void hold_log() {
        on_thread([&] {
            reader = std::make_unique<orva::io::Win32Client>(pc->io(),
                                                             orva::io::Privilege::Administrator);
            reader_handle = reader->CreateFileA("\\\\.\\ISDNORVA");
            std::vector<std::uint8_t> none;
            EXPECT_EQ(control(*reader, reader_handle, orva::IOCTL_ORVA_MANUFACTURER,
                              words({orva::MANUFACTURER_LOG_OPEN, 256}), none),
                      STATUS_SUCCESS);
        });
    }
    void release_log() {
        on_thread([&] {
            reader->CloseHandle(reader_handle);
            reader.reset();
        });
    }
    std::unique_ptr<orva::io::Win32Client> reader;
    orva::io::Handle reader_handle{};

    std::uint16_t app = 0;
    std::uint16_t msgno = 0;
};

// From standby the update runs through: the loader's erase and file
// questions, PC4 with the request confirmed 0, the records confirmed with
// at most 7 blocks ahead of the adapter, the finish (PC6), the second
// question (PC8, success), PC_INIT1 after 40 s; then the new version in
// the driver log and MANUFACTURER_GET_FIRMWARE, and srec_cmp finds the
// adapter's flash equal to the file. Each of srecord's forms, one after
// the other.
TEST_F(TaUpdateTest, AnUpdateFromStandbyRunsThroughEachFileForm) {
    int n = 0;
    for (int address_length : {2, 3, 4}) {
        SCOPED_TRACE(address_length);
        const std::string version = "1.1" + std::to_string(n++) + "c";
        const auto file = firmware_file(address_length, version);
        const std::vector<std::string> blocks = blocks_of(file);
        ASSERT_GT(blocks.size(), 9u);
        ASSERT_NO_FATAL_FAILURE(start());
        // Eight blocks at once, as a fast updater sends them: each is
        // confirmed (at most seven ahead of what the adapter has, which
        // the intake's own test counts).
        on_thread([&] {
            for (std::size_t i = 0; i < 8; ++i) {
                ASSERT_EQ(ORVATA_PutMsg(context(),
                                        request(orva::MANU_ORVA_DOWNLOAD_DATA, blocks[i]).data()),
                          STATUS_SUCCESS);
            }
        });
        run_ms(100);
        EXPECT_EQ(count(heard(), "data"), 8u);
        EXPECT_EQ(send_blocks({blocks.begin() + 8, blocks.end()}),
                  (std::vector<std::string>{"success"}));
        EXPECT_EQ(context()->srec_outstanding, 0);
        EXPECT_TRUE(flash_equals(file));
        hold_log();
        // The finish came before the loader's second question (PC6, PC8,
        // PC_INIT1 40 s later), or after it (PC7, at once PC_INIT1).
        if (context()->state == PC8) {
            run_ms(40000);
            EXPECT_EQ(context()->state, PC_INIT1);
            EXPECT_EQ(context()->previous_state, PC8);
        } else {
            EXPECT_EQ(context()->state, PC_INIT1);
            EXPECT_EQ(context()->previous_state, PC7);
        }
        run_ms(9000);
        ASSERT_EQ(context()->state, PC_STANDBY);
        const u16 expected = static_cast<u16>(0x0110 + n - 1);
        EXPECT_EQ(context()->firmware_version, expected);
        EXPECT_EQ(context()->firmware_revision, 'c');
        u8 answer[3] = {};
        on_thread([&] { EXPECT_EQ(ORVATA_GetFirmware(context(), answer), 3u); });
        EXPECT_EQ(answer[0] | answer[1] << 8, expected);
        EXPECT_EQ(answer[2], 'c');
        bool logged_version = false;
        for (const auto& record : log_records()) {
            logged_version |= record.size() == sizeof(orva::VersionRecord) &&
                              record[10] == static_cast<u8>(orva::LogRecordType::LOGREC_VERSION) &&
                              (record[12] | record[13] << 8) == expected && record[14] == 'c';
        }
        EXPECT_TRUE(logged_version);
        release_log();
        EXPECT_EQ(heard(), std::vector<std::string>{});
        EXPECT_EQ(context()->download_owner, 0);
    }
}

// The finish may come after the loader's second question: the question,
// asked in PC4, is answered "n" (the adapter starts its new firmware) and
// the update waits in PC7, which the finish ends at once (PC_INIT1, the
// success). The driver log counts the records every 1000.
TEST_F(TaUpdateTest, AFinishAfterTheLoadersSecondQuestionEndsTheUpdateAtOnce) {
    const auto file = firmware_file(3, "1.40f", 40000); // 1250 data records
    const std::vector<std::string> blocks = blocks_of(file);
    log_everything();
    // The texts of level 0 alone, so that the messages leave them room.
    on_thread([&] { capi()->log_options[card()->instance] = orva::text_level_option(0); });
    ASSERT_NO_FATAL_FAILURE(start());
    for (const std::string& block : blocks) {
        send(orva::MANU_ORVA_DOWNLOAD_DATA, block);
        run_ms(30);
    }
    run_ms(200);
    EXPECT_EQ(count(heard(), "data"), blocks.size());
    ASSERT_EQ(context()->state, PC7);
    EXPECT_EQ(context()->previous_state, PC4);
    // The "n" went out with the question: the new firmware runs already.
    EXPECT_EQ(model->firmware().mode(), orva::models::ta::Mode::Command);
    send(orva::MANU_ORVA_DOWNLOAD_FINISH);
    run_ms(30);
    EXPECT_EQ(context()->state, PC_INIT1);
    EXPECT_EQ(context()->previous_state, PC7);
    EXPECT_EQ(heard(), (std::vector<std::string>{"success"}));
    EXPECT_TRUE(flash_equals(file));
    EXPECT_EQ(log_count("1000 S records was processed"), 1u);
    EXPECT_EQ(log_count("2000 S records was processed"), 0u);
    run_ms(9000);
    EXPECT_EQ(context()->state, PC_STANDBY);
    EXPECT_EQ(context()->firmware_version, 0x0140);
}

// How an update ends is told to its owner: an abort or a loader error
// before the loader took records (PC1, PC2, PC3) is the failed
// confirmation, after it the abort indication (the loader left with "$");
// a loader error among the records is the abort too. Each leaves the adapter in its loader, from
// which the next update then runs through.
TEST_F(TaUpdateTest, AbortsAndLoaderErrorsTellTheOwner) {
    const auto file = firmware_file(3, "1.20d", 3000);
    const std::vector<std::string> blocks = blocks_of(file);
    struct Case {
        const char* name;
        u8 from_standby;
        void (*cut)(TaUpdateTest& t);
        std::vector<std::string> heard;
        std::int64_t ended_ms = 11000; // in PC_DOWNLOAD by then
    };
    const Case cases[] = {
        // The adapter stays silent, so the abort finds PC1 whatever the
        // schedule; powered again it restarts, and standby is reached anew.
        {"abort in PC1",
         1,
         [](TaUpdateTest& t) {
             t.silence();
             t.send(orva::MANU_ORVA_DOWNLOAD_REQ);
             t.send(orva::MANU_ORVA_DOWNLOAD_ABORT);
         },
         {"conf 1"}},
        {"loader error in PC3",
         1,
         [](TaUpdateTest& t) {
             t.loader_error();
             t.send(orva::MANU_ORVA_DOWNLOAD_REQ);
         },
         {"conf 1"}},
        {"loader error in PC2",
         0,
         [](TaUpdateTest& t) {
             t.loader_error();
             t.send(orva::MANU_ORVA_DOWNLOAD_REQ);
         },
         {"conf 1"}},
        {"abort in PC4",
         0,
         [](TaUpdateTest& t) {
             ASSERT_NO_FATAL_FAILURE(t.start());
             t.send(orva::MANU_ORVA_DOWNLOAD_ABORT);
         },
         {"abort"},
         // The "$" takes the loader back to its question at once.
         500},
        {"loader error in PC4",
         0,
         [](TaUpdateTest& t) {
             ASSERT_NO_FATAL_FAILURE(t.start());
             t.send(orva::MANU_ORVA_DOWNLOAD_DATA, "S0 is no record\n");
         },
         {"data", "abort"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(context()->state, c.from_standby ? PC_STANDBY : PC_DOWNLOAD);
        c.cut(*this);
        run_ms(c.ended_ms);
        EXPECT_EQ(context()->state, PC_DOWNLOAD);
        run_ms(11000 - c.ended_ms);
        EXPECT_EQ(heard(), c.heard);
        EXPECT_EQ(context()->download_owner, 0);
        if (!model->firmware().powered()) {
            model->firmware().power_up();
            run_ms(9000);
        }
    }
    // From the loader: PC2, and through.
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(send_blocks(blocks), (std::vector<std::string>{"success"}));
    EXPECT_TRUE(flash_equals(file));
    run_ms(50000);
    EXPECT_EQ(context()->state, PC_STANDBY);
    EXPECT_EQ(context()->firmware_version, 0x0120);
}

// Power lost in the middle of an update (the adapter unplugged): the
// adapter, erased, comes back in its loader ("You must
// upgrade again!") and stays so across boots; an update from PC_DOWNLOAD
// then mends it.
TEST_F(TaUpdateTest, PowerLostInAnUpdateLeavesTheAdapterToUpgradeAgain) {
    const auto file = firmware_file(4, "1.30e", 4000);
    const std::vector<std::string> blocks = blocks_of(file);
    ASSERT_NO_FATAL_FAILURE(start());
    send(orva::MANU_ORVA_DOWNLOAD_DATA, blocks[0]);
    run_ms(100);
    EXPECT_EQ(heard(), (std::vector<std::string>{"data"}));
    ASSERT_EQ(pc->usb().unplug("usb0"), STATUS_SUCCESS);
    run_ms(2000);
    ASSERT_EQ(pc->usb().replug("usb0"), STATUS_SUCCESS);
    run_ms(9000);
    ASSERT_NE(card(), nullptr);
    EXPECT_EQ(context()->state, PC_DOWNLOAD) << transcript();
    EXPECT_NE(transcript().find("You must upgrade again!"), std::string::npos);
    // The next boot finds the adapter as erased as it was.
    const orva::machine_desc::Machine machine = pc->machine();
    boot(machine, orva::test::Fresh::No);
    model = dynamic_cast<UsbTa*>(pc->usb_device("usb0"));
    ASSERT_NE(model, nullptr);
    run_ms(9000);
    ASSERT_NE(card(), nullptr);
    ASSERT_EQ(context()->state, PC_DOWNLOAD);
    EXPECT_FALSE(model->firmware().flash().complete());
    app = register_app();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(send_blocks(blocks), (std::vector<std::string>{"success"}));
    run_ms(50000);
    EXPECT_EQ(context()->state, PC_STANDBY);
    EXPECT_EQ(context()->firmware_version, 0x0130);
    EXPECT_TRUE(flash_equals(file));
}

// The download functions change the adapter: a handle without
// administrator rights is refused and the adapter stays in standby; an
// administrator's handle starts the update.
TEST_F(TaUpdateTest, OnlyAnAdministratorsHandleStartsAnUpdate) {
    using orva::io::Privilege;
    for (const Privilege privilege : {Privilege::User, Privilege::Administrator}) {
        const bool admin = privilege == Privilege::Administrator;
        SCOPED_TRACE(admin ? "administrator" : "user");
        on_thread([&] {
            orva::io::Win32Client client(pc->io(), privilege);
            const orva::io::Handle h = client.CreateFileA("\\\\.\\ISDNORVA");
            orva::CapiRegisterBlock block{};
            block.params = {2048, 2, 7, 2048};
            std::uint16_t id = 0;
            ASSERT_TRUE(client.DeviceIoControl(h, orva::IOCTL_ORVA_CAPI_REGISTER_ID, &block,
                                               sizeof block, &id, sizeof id, nullptr, nullptr));
            app = id;
            orva::test::Bytes m = request(orva::MANU_ORVA_DOWNLOAD_REQ);
            const bool put =
                client.DeviceIoControl(h, orva::IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, m.data(),
                                       static_cast<ULONG>(m.size()), nullptr, 0, nullptr, nullptr);
            EXPECT_EQ(put, admin);
            if (!admin) {
                EXPECT_EQ(client.last_error(),
                          orva::io::nt_status_to_win32_error(STATUS_ACCESS_DENIED));
            }
        });
        run_ms(50);
        // The administrator's update is on its way through the loader.
        EXPECT_EQ(context()->state != PC_STANDBY, admin) << int{context()->state};
    }
}

// ---------------------------------------------------------------- power

// Sleep from every framed state sends MANU_CARD_ATCMD_MODE, framed, so the
// adapter is back in command mode; resume from PC_ONLINE asks it into
// CAPI mode again and is online with its first frame (the listen) taken
// intact, resume from the others is standby, from which the adapter opens
// again.
TEST_F(TaMachineTest, SleepSendsTheAdapterToCommandModeAndResumeReturns) {
    struct Case {
        const char* name;
        u8 asleep_in;
        u8 resumed_to;
    };
    const Case cases[] = {
        {"online", PC_ONLINE, PC_ONLINE},
        {"online without applications", PC_ONLINE0, PC_STANDBY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(boot_example());
        run_ms(9000);
        open_adapter();
        run_ms(200);
        if (c.asleep_in == PC_ONLINE0) {
            close_adapter();
            run_ms(100);
        }
        ASSERT_EQ(context()->state, c.asleep_in);
        const std::size_t listens = model->firmware().controller().counters().listens;
        on_thread([&] { ORVATA_PowerStopDevice(context()); });
        EXPECT_EQ(context()->state, PC_SUSPEND);
        run_ms(100);
        EXPECT_EQ(model->firmware().controller().manufacturer_requests().back(),
                  orva::MANU_CARD_ATCMD_MODE);
        EXPECT_EQ(model->firmware().mode(), orva::models::ta::Mode::Command);
        EXPECT_EQ(context()->state, PC_SUSPEND);
        on_thread([&] { ORVATA_PowerIrpComplete(context()); });
        run_ms(300);
        EXPECT_EQ(context()->state, c.resumed_to);
        if (c.resumed_to == PC_ONLINE) {
            EXPECT_EQ(context()->previous_state, PC_RESUME);
            EXPECT_EQ(model->firmware().controller().counters().listens, listens + 1);
            EXPECT_EQ(model->firmware().controller().last_listen().size(), 26u);
        } else {
            open_adapter();
            run_ms(300);
            EXPECT_EQ(context()->state, PC_ONLINE);
        }
        EXPECT_EQ(model->firmware().counters().frames_dropped_in, 0u);
        EXPECT_NO_THROW(pc->shutdown());
    }
}

// An adapter that stays silent after the resume is started again from
// PC_INIT2 after 3 s, as a silent adapter is at power-up.
TEST_F(TaMachineTest, ASilentAdapterAfterResumeIsStartedAgain) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    run_ms(9000);
    open_adapter();
    run_ms(200);
    ASSERT_EQ(context()->state, PC_ONLINE);
    on_thread([&] { ORVATA_PowerStopDevice(context()); });
    model->firmware().power_off();
    on_thread([&] { ORVATA_PowerIrpComplete(context()); });
    run_ms(2900);
    EXPECT_EQ(context()->state, PC_RESUME);
    run_ms(200);
    EXPECT_EQ(context()->state, PC_INIT2);
    EXPECT_EQ(context()->previous_state, PC_RESUME);
}

} // namespace
} // namespace isdnorva
