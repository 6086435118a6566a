// A USB terminal adapter on a booted machine, against the adapter model:
// the dialogue from power-up to standby, opening by an application, the
// idle cycle back to standby, and the bytes both ways against a golden
// transcript.
#include "driver_machine.h"
#include "families.h"
#include "orvata.h"

#include "orva/eventlog_messages.h"
#include "orva/models/ta/usb_ta.h"
#include "orva/pc/machine.h"
#include "orva/pc/simulated_pc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace isdnorva {
namespace {

using orva::models::ta::UsbTa;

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

    void boot_example(const nlohmann::json& model_settings = nlohmann::json::object()) {
        nlohmann::json machine = nlohmann::json::parse(example_text());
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

    std::size_t events(std::uint32_t message_id) {
        std::size_t n = 0;
        for (const auto& entry : pc->eventlog().entries()) {
            n += entry.message_id == message_id ? 1 : 0;
        }
        return n;
    }

    void put(const std::vector<u8>& message) {
        on_thread([&] { EXPECT_EQ(ORVATA_PutMsg(context(), message.data()), STATUS_SUCCESS); });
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
    const std::uint64_t before = model->firmware().controller().counters().not_handled;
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
    EXPECT_EQ(model->firmware().controller().counters().not_handled - before, 32u);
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

TEST_F(TaMachineTest, ADeviceWithoutInterface0IsRefused) {
    ASSERT_NO_FATAL_FAILURE(boot_example({{"without_interface_0", true}}));
    // The failed start's removal marks the adapter idle as well.
    EXPECT_EQ(dword(u"ACT").value_or(0) & ~0x200u, 0x10004000u);
    EXPECT_EQ(events(orva::kMsgAttachedDeviceFail), 1u);
    EXPECT_NE(pc->pnp().state("usb0"), orva::pnp::NodeState::Started);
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

TEST_F(TaMachineTest, UnplugWhileOnlineAndReplug) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    run_ms(9000);
    open_adapter();
    run_ms(100);
    ASSERT_EQ(context()->state, PC_ONLINE);
    ASSERT_EQ(pc->usb().unplug("usb0"), STATUS_SUCCESS);
    run_ms(2000);
    EXPECT_EQ(capi()->cards[0], nullptr);
    ASSERT_EQ(pc->usb().replug("usb0"), STATUS_SUCCESS);
    run_ms(9000);
    ASSERT_NE(card(), nullptr);
    EXPECT_EQ(context()->state, PC_STANDBY);
}

TEST_F(TaMachineTest, AShutdownWhileOnlineGivesEveryBufferBack) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    run_ms(9000);
    open_adapter();
    run_ms(100);
    ASSERT_EQ(context()->state, PC_ONLINE);
    // The transport stops; the frame's shutdown does so again and removes.
    on_thread([&] { ORVATA_ShutDown(context()); });
    EXPECT_EQ(context()->state, PC_SHUTDOWN);
    EXPECT_EQ(TA_FreeBuffers(context()), TA_SMALL_BUFFERS + TA_LARGE_BUFFERS);
    EXPECT_NO_THROW(pc->shutdown());
}

} // namespace
} // namespace isdnorva
