// A serial terminal adapter on COM2 of a booted Windows 98 machine, against
// the adapter model on the port's cable: the dialogue at 230400 baud and
// its fall-backs to 115200, the modem signals, the port's queues, the
// refusals of a serial model without a port, and the shutdown.
#include "driver_machine.h"
#include "families.h"
#include "firmware_files.h"
#include "orvata.h"

#include "capi_message.h"
#include "orva/eventlog_messages.h"
#include "orva/manufacturer.h"
#include "orva/models/ta/flash.h"
#include "orva/models/ta/serial_ta.h"
#include "orva/pc/serial_devices.h"
#include "orva/pc/simulated_pc.h"
#include "orva/registry_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace isdnorva {
namespace {

using orva::models::ta::SerialTa;

nlohmann::json example() {
    std::ifstream file(std::filesystem::path(ORVA_EXAMPLES_DIR) / "isdnorva-serial-ta.json");
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(text.str());
}

class SerialTaTest : public orva::test::DriverMachineTest {
  protected:
    SerialTaTest() : DriverMachineTest("orva-ta-serial-") {}

    // The example machine; `model` and `port` settings go into the
    // device's model and serial sections, `properties` among the values
    // of the adapter's "Properties" key; `hardware_id` (ORV0200 to ORV0207
    // for the types 128 to 135) names the serial enumerator's device.
    void boot_example(const nlohmann::json& model_settings = nlohmann::json::object(),
                      const nlohmann::json& port_settings = nlohmann::json::object(),
                      const nlohmann::json& properties = nlohmann::json::object(),
                      const std::string& hardware_id = "ORV0200") {
        nlohmann::json machine = example();
        for (const auto& [name, value] : model_settings.items()) {
            machine["devices"][0]["model"][name] = value;
        }
        for (const auto& [name, value] : port_settings.items()) {
            machine["devices"][0]["serial"][name] = value;
        }
        for (auto& entry : machine["devices"][0]["registry"]) {
            if (entry["key"].get<std::string>().ends_with("\\Properties")) {
                entry["values"].update(properties);
            }
        }
        std::string text = machine.dump();
        for (std::size_t at = text.find("ORV0200"); at != std::string::npos;
             at = text.find("ORV0200", at + 1)) {
            text.replace(at, 7, hardware_id);
        }
        boot(text, "isdnorva-serial-ta.json");
        ASSERT_NE(capi(), nullptr);
        ASSERT_NE(pc->serial(), nullptr);
        model = pc->serial()->adapter("com2-ta");
        ASSERT_NE(model, nullptr);
        log_everything();
    }

    CapiEntry* capi() { return driver_entry(); }
    Card* card() { return capi()->cards[0]; }
    ORVATA_Context* context() { return static_cast<ORVATA_Context*>(card()->family); }
    orva::serial::ComPort& com2() { return *pc->serial()->services().port("COM2"); }
    orva::serial::Line& cable() { return *pc->serial()->line("com2-ta"); }
    void run_ms(std::int64_t ms) { pc->kernel().run_for(ms * orva::kernel::kUnitsPerMillisecond); }

    // Runs until the adapter is in `state`, at most `ms` of virtual time.
    bool run_until_state(u8 state, std::int64_t ms) {
        for (std::int64_t waited = 0; waited < ms; waited += 50) {
            if (card() != nullptr && context()->state == state) {
                return true;
            }
            run_ms(50);
        }
        return card() != nullptr && context()->state == state;
    }

    orva::registry::KeyId properties() {
        return *pc->registry().open_key(
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class\\ISDNOrva\\0000"
            u"\\Properties");
    }
    std::optional<std::uint32_t> dword(const std::u16string& name) {
        auto value = pc->registry().get_dword(properties(), name);
        return value.ok() ? std::optional<std::uint32_t>(*value) : std::nullopt;
    }

    void put(const std::vector<u8>& message) {
        on_thread([&] { EXPECT_EQ(ORVATA_PutMsg(context(), message.data()), STATUS_SUCCESS); });
    }
    void open_adapter() { put({16, 0, 0, 0, 0xFF, 0x80, 0, 0, 1, 0, 0, 0, 0x25, 0, 0, 0x80}); }

    static std::string banner(std::uint32_t baud) {
        return "#         Communicate with ISDN TA at BAUD rate " + std::to_string(baud) +
               "        #";
    }

    SerialTa* model = nullptr;
};

// The port item, the port name and the model's "INFO"; the dialogue at
// 230400 reaches standby, with the banner of the rate once, and the
// adapter goes online when opened.
TEST_F(SerialTaTest, TheDialogueReachesStandbyAt230400AndGoesOnlineWhenOpened) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    ASSERT_TRUE(run_until_state(PC_STANDBY, 12000));
    EXPECT_EQ(dword(u"ACT"), 0u);
    EXPECT_EQ(dword(u"INFO"), 0x0006E044u);
    auto res = pc->registry().get_binary(properties(), u"RES");
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(*res, (std::vector<std::uint8_t>{3, 0, 0, 0, 2, 0, 0, 0}));
    auto attached = pc->registry().get_string(properties(), u"Attached");
    ASSERT_TRUE(attached.ok());
    EXPECT_EQ(*attached, u"COM2");
    EXPECT_EQ(context()->big_endian, 1);
    EXPECT_EQ(context()->pots_count, 2);
    EXPECT_EQ(context()->firmware_version, 0x0109);
    EXPECT_EQ(com2().settings().BaudRate, 230400u);
    EXPECT_EQ(com2().settings().BitMask, 0x5009u);
    EXPECT_EQ(com2().rx_capacity(), 32000u);
    EXPECT_EQ(com2().tx_capacity(), 32000u);
    EXPECT_EQ(log_count(banner(230400)), 1u);
    EXPECT_EQ(log_count("###############################################################"), 2u);
    EXPECT_EQ(log_count(banner(115200)), 0u);
    EXPECT_EQ(model->firmware().controller().line_settings().size(), 260u);

    open_adapter();
    ASSERT_TRUE(run_until_state(PC_ONLINE, 1000));
    EXPECT_EQ(com2().settings().EvtChar1, 0x7E);
    EXPECT_EQ(model->firmware().controller().cip_mask(), 0xFFFFFFFFu);
    EXPECT_EQ(model->firmware().counters().frames_dropped_in, 0u);
    EXPECT_EQ(log_count("ISDNORVA got control of ISDN TA"), 2u);
}

// Each further serial model is its type (ORV0201 to ORV0207 are 129 to
// 135; the example's ORV0200, 128, is the case above): its "INFO" (bit 9
// with the analog ports it announces, the switch index above), and on
// every one two analog ports and the big-endian byte order.
TEST_F(SerialTaTest, EachSerialTypeHasItsInfo) {
    struct Case {
        const char* hardware_id;
        std::uint32_t info;
    };
    for (const Case& c :
         {Case{"ORV0201", 0x0006E244}, Case{"ORV0202", 0x0006E244}, Case{"ORV0203", 0x0006E044},
          Case{"ORV0204", 0x0006E244}, Case{"ORV0205", 0x0006E244}, Case{"ORV0206", 0x0006E044},
          Case{"ORV0207", 0x0006E244}}) {
        SCOPED_TRACE(c.hardware_id);
        ASSERT_NO_FATAL_FAILURE(boot_example(nlohmann::json::object(), nlohmann::json::object(),
                                             nlohmann::json::object(), c.hardware_id));
        ASSERT_NE(card(), nullptr);
        EXPECT_EQ(dword(u"INFO"), c.info);
        EXPECT_EQ(card()->info, c.info);
        EXPECT_EQ(context()->pots_count, 2);
        EXPECT_EQ(context()->big_endian, 1);
    }
}

// An adapter at 115200: the first dialogue at 230400 hears garbage with
// framing errors (logged and cleared), the port is opened again at 115200,
// and that rate stays through the close in standby and the next open.
TEST_F(SerialTaTest, AnAdapterAt115200IsReachedAfterAGarbledFirstDialogue) {
    ASSERT_NO_FATAL_FAILURE(boot_example({{"baud", 115200}}));
    ASSERT_TRUE(run_until_state(PC_STANDBY, 20000));
    EXPECT_GE(log_count("!!!!!Receive Framing error!!!!!"), 1u);
    EXPECT_EQ(log_count(banner(115200)), 1u);
    EXPECT_EQ(log_count(banner(230400)), 0u);
    EXPECT_EQ(com2().settings().BaudRate, 115200u);
    EXPECT_EQ(context()->ser.dcb.BaudRate, 115200u);
    open_adapter();
    ASSERT_TRUE(run_until_state(PC_ONLINE, 1000));
    EXPECT_EQ(com2().settings().BaudRate, 115200u);
}

// The longest extra command the configuration applet stores, 127
// characters, is read whole and sent whole in the dialogue, ended by a
// carriage return; a longer value (the registry is anyone's) is cut to
// those 127. The adapter does not know the command and answers ERROR,
// which the dialogue logs and passes by.
TEST_F(SerialTaTest, AnExtraCommandOf127CharactersIsSentWhole) {
    const std::string command = "ATZ" + std::string(124, '7');
    for (const std::string& stored : {command, command + "890123456789"}) {
        SCOPED_TRACE(std::to_string(stored.size()) + " characters stored");
        ASSERT_NO_FATAL_FAILURE(boot_example({}, {}, {{"ExtraCmd", stored}}));
        /* The standby after the dialogue lasts until the first time online;
           the one after that comes within 20 s. */
        ASSERT_TRUE(run_until_state(PC_STANDBY, 20000));
        EXPECT_EQ(std::string(context()->extra_cmd), command);
        std::string sent;
        for (const auto& record : model->firmware().transcript()) {
            if (!record.to_host) {
                sent.append(record.bytes.begin(), record.bytes.end());
            }
        }
        EXPECT_NE(sent.find("ATE0V1\r" + command + "\r"), std::string::npos) << sent;
        EXPECT_EQ(log_count("SEND EXTRA CMD - " + command), 1u);
        EXPECT_EQ(log_count("EXTRA CMD - " + command + " - FAIL"), 1u);
    }
}

// A port whose UART cannot do 230400 refuses the rate; the next open, 5 s
// later, runs at 115200.
TEST_F(SerialTaTest, APortThatRefuses230400FallsBackTo115200) {
    ASSERT_NO_FATAL_FAILURE(boot_example({{"baud", 115200}}, {{"max_baud", 115200}}));
    ASSERT_TRUE(run_until_state(PC_STANDBY, 20000));
    EXPECT_EQ(log_count(banner(115200)), 1u);
    EXPECT_EQ(log_count("Comm Purge Rx Que"), 1u); // the refused settings close the port
    EXPECT_EQ(log_count("Change Driver State From PC_INIT2 to PC_INIT2"), 1u);
    EXPECT_EQ(com2().settings().BaudRate, 115200u);
}

// Power lost while online: the loss banner once, PC_INIT1 without a timer;
// one signal that flickers changes nothing; power back restarts the
// dialogue at PC_INIT2, and the adapter is reached again.
TEST_F(SerialTaTest, PowerLossWhileOnlineWaitsForTheSignalsAndRestarts) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    ASSERT_TRUE(run_until_state(PC_STANDBY, 12000));
    open_adapter();
    ASSERT_TRUE(run_until_state(PC_ONLINE, 1000));
    model->set_power(false);
    run_ms(100);
    EXPECT_EQ(context()->state, PC_INIT1);
    EXPECT_EQ(context()->timer_period_ms, 0);
    EXPECT_EQ(context()->ser.signal_lost, 1);
    run_ms(10000);
    EXPECT_EQ(context()->state, PC_INIT1);
    EXPECT_EQ(log_count("Loss signal from ISDN TA, check the power and cable"), 1u);
    const std::size_t restarts = log_count("Change Driver State From PC_INIT1 to PC_INIT2");
    model->set_power(true);
    run_ms(50);
    EXPECT_EQ(log_count("Got signal from ISDN TA"), 1u);
    EXPECT_EQ(log_count("Change Driver State From PC_INIT1 to PC_INIT2"), restarts + 1);
    ASSERT_TRUE(run_until_state(PC_ONLINE, 20000));

    // DSR alone drops and returns: nothing happens.
    cable().set_dtr(orva::serial::End::Device, false);
    run_ms(50);
    EXPECT_EQ(context()->state, PC_ONLINE);
    cable().set_dtr(orva::serial::End::Device, true);
    run_ms(50);
    EXPECT_EQ(context()->state, PC_ONLINE);
    EXPECT_EQ(log_count("Loss signal from ISDN TA"), 1u);
}

// A write larger than the room left in the port's transmit queue waits for
// the write callback; every byte reaches the adapter once, in order.
TEST_F(SerialTaTest, AFullTransmitQueueWaitsForTheWriteCallback) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    ASSERT_TRUE(run_until_state(PC_STANDBY, 12000));
    open_adapter();
    ASSERT_TRUE(run_until_state(PC_ONLINE, 1000));
    run_ms(100);
    // Eight adapter requests of 2070 bytes whose payload is all flags: each
    // stages 4126 bytes. Seven fit the 32000 bytes of the port's queue,
    // the eighth waits until the queue has drained below its length.
    std::vector<u8> request(TA_MSG_MAX, 0x7E);
    const std::vector<u8> header = {
        TA_MSG_MAX & 0xFF, TA_MSG_MAX >> 8, 0, 0, 0xFF, 0x80, 1, 0, 1, 0, 0, 0, 43, 0, 0, 0};
    std::copy(header.begin(), header.end(), request.begin());
    const std::uint64_t before = model->counters().bytes_in;
    const std::uint64_t messages = model->firmware().counters().messages_in;
    on_thread([&] {
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(ORVATA_PutMsg(context(), request.data()), STATUS_SUCCESS);
        }
    });
    run_ms(1);
    EXPECT_GT(com2().tx_queued(), 32000u - 4126);
    EXPECT_LE(com2().tx_queued(), 7u * 4126);
    EXPECT_NE(context()->tx_current, nullptr);
    run_ms(2000);
    EXPECT_EQ(model->counters().bytes_in - before, 8u * 4126);
    EXPECT_EQ(model->firmware().counters().messages_in - messages, 8u);
    EXPECT_EQ(model->firmware().counters().frames_dropped_in, 0u);
    EXPECT_EQ(context()->tx_current, nullptr);
    EXPECT_EQ(TA_FreeBuffers(context()), TA_SMALL_BUFFERS + TA_LARGE_BUFFERS);
}

// The port refuses the event character of CAPI mode as the adapter goes
// online: the port is closed, the adapter leaves the online state for
// PC_INIT1 and nothing is staged or written while the port is closed; once
// the port takes settings again, the dialogue brings the adapter, still
// opened by its application, online.
TEST_F(SerialTaTest, APortThatRefusesCapiModeEndsTheOnlineState) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    ASSERT_TRUE(run_until_state(PC_STANDBY, 12000));
    const std::uint64_t commands = model->firmware().counters().commands;
    open_adapter();
    // The port opens; once the adapter has taken "ATE0V1CAPI=1" its answer
    // is on the way, and the port refuses what comes next.
    for (int step = 0; step < 100000 && model->firmware().counters().commands == commands; ++step) {
        pc->kernel().run_for(500); // 50 us, a character is 43
    }
    ASSERT_EQ(context()->state, PC_ONLINE1);
    ASSERT_TRUE(com2().is_open());
    com2().refuse_settings(true);
    run_ms(100);
    EXPECT_EQ(log_count("Change Driver State From PC_ONLINE to PC_INIT1"), 1u);
    EXPECT_EQ(context()->state, PC_INIT1);
    EXPECT_EQ(context()->ser.port, 0u);
    EXPECT_FALSE(com2().is_open());
    EXPECT_EQ(log_count("Comm Purge Rx Que"), 1u);
    EXPECT_EQ(context()->tx_current, nullptr);
    EXPECT_TRUE(IsListEmpty(&context()->transmit.head));
    const std::uint64_t heard = model->counters().bytes_in;
    run_ms(2000);
    EXPECT_EQ(model->counters().bytes_in, heard);
    com2().refuse_settings(false);
    ASSERT_TRUE(run_until_state(PC_ONLINE, 20000));
    EXPECT_EQ(com2().settings().EvtChar1, 0x7E);
    EXPECT_GT(model->counters().bytes_in, heard);
}

// A serial model finds no port: off Windows 98, or with every enumerated
// port taken. Event 0xC0070005, "ACT" 0x10000100, no context.
TEST_F(SerialTaTest, ASerialModelWithoutAFreePortIsRefused) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    ASSERT_TRUE(run_until_state(PC_STANDBY, 12000));
    for (const bool win98 : {true, false}) {
        SCOPED_TRACE(win98 ? "every port taken" : "not Windows 98");
        Card other{};
        other.capi = capi();
        other.device = card()->device;
        other.instance = card()->instance;
        const std::size_t before = events(orva::kMsgCardNotSupported);
        const u8 was = capi()->win98;
        capi()->win98 = win98 ? 1 : 0;
        NTSTATUS status = STATUS_SUCCESS;
        on_thread(
            [&] { status = ORVATA_CreateDeviceObject(&other, capi()->driver_keys[0], 128, 0, 0); });
        capi()->win98 = was;
        EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(other.family, nullptr);
        EXPECT_EQ(events(orva::kMsgCardNotSupported), before + 1);
        EXPECT_EQ(dword(u"ACT"), orva::registry_names::kActNotSupported);
    }
}

// The adapter's removal closes the port and frees the enumerated port it
// took; started again, the adapter takes the same port and is reached on it.
TEST_F(SerialTaTest, ARemovedAdapterFreesItsPortForTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    ASSERT_TRUE(run_until_state(PC_STANDBY, 12000));
    SerenumPort* port = context()->ser.record;
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->taken, 1);
    ASSERT_EQ(pc->pnp().remove("com2-ta"), STATUS_SUCCESS);
    EXPECT_EQ(capi()->cards[0], nullptr);
    EXPECT_EQ(port->taken, 0);
    EXPECT_FALSE(com2().is_open());
    ASSERT_EQ(pc->pnp().start("com2-ta"), STATUS_SUCCESS);
    ASSERT_NE(card(), nullptr);
    EXPECT_EQ(context()->ser.record, port);
    EXPECT_EQ(port->taken, 1);
    ASSERT_TRUE(run_until_state(PC_STANDBY, 12000));
    EXPECT_EQ(dword(u"ACT"), 0u);
}

// The port is taken by another program when the driver opens it: an
// update asked for in standby returns to standby without its entry action
// and its owner hears that it failed; the adapter opened by an application
// goes back to standby and retries every 5 s, and gets there once the port
// is free.
TEST_F(SerialTaTest, AnOpenThatFailsLeavesTheStateAsTheStateSays) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    ASSERT_TRUE(run_until_state(PC_STANDBY, 12000));
    run_ms(8000); // the idle cycle: CAPI mode and back, the port closed
    ASSERT_EQ(context()->state, PC_STANDBY);
    ASSERT_FALSE(com2().is_open());
    HPORT mine = 0;
    on_thread([&] { mine = VCOMM_OpenComm("COM2", Get_Sys_VM_Handle()); });
    ASSERT_TRUE(com2().is_open());

    const std::uint16_t applid = register_app();
    orva::test::Bytes request = orva::test::capi_message(16, applid, 0xFF, 0x80, 7, 1);
    capi_put_u32(request.data() + 12, orva::MANU_ORVA_DOWNLOAD_REQ);
    put(request);
    run_ms(100);
    EXPECT_EQ(context()->state, PC_STANDBY);
    EXPECT_EQ(context()->download_owner, 0);
    EXPECT_EQ(log_count("Change Driver State From PC_STANDBY to PC1"), 1u);
    EXPECT_EQ(log_count("Change Driver State From PC1 to"), 0u);
    const std::vector<orva::test::Bytes> got = answers(applid);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 17u);
    EXPECT_EQ(got[0][5], 0x81);
    EXPECT_EQ(got[0][16], 1); // failed

    open_adapter();
    run_ms(100);
    EXPECT_EQ(context()->state, PC_STANDBY);
    EXPECT_EQ(log_count("Change Driver State From PC_ONLINE1 to PC_STANDBY"), 1u);
    on_thread([&] { EXPECT_TRUE(VCOMM_CloseComm(mine)); });
    ASSERT_TRUE(run_until_state(PC_ONLINE, 6000));
}

// A whole firmware update over the serial port: the records in blocks,
// each sent once the one before is confirmed, the last with the finish;
// the adapter starts its new firmware, the dialogue reaches standby with
// the new version, and srec_cmp finds the adapter's flash equal to the
// file.
TEST_F(SerialTaTest, AWholeUpdateOverThePortLeavesTheFileInTheFlash) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    ASSERT_TRUE(run_until_state(PC_STANDBY, 12000));
    const auto file = test::firmware_file(run_dir, 3, "1.50g", 6000);
    const std::vector<std::string> blocks = test::blocks_of(file);
    ASSERT_GT(blocks.size(), 2u);
    const std::uint16_t applid = register_app();
    std::uint16_t msgno = 0;
    put(test::download_request(applid, ++msgno, orva::MANU_ORVA_DOWNLOAD_REQ));
    ASSERT_TRUE(run_until_state(PC4, 5000));
    std::vector<orva::test::Bytes> got = answers(applid);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][16], 0); // the loader takes records
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        put(test::download_request(applid, ++msgno, orva::MANU_ORVA_DOWNLOAD_DATA, blocks[i]));
        if (i + 1 == blocks.size()) {
            put(test::download_request(applid, ++msgno, orva::MANU_ORVA_DOWNLOAD_FINISH));
        }
        for (int waited = 0; waited < 1000 && got.size() < 2 + i; waited += 10) {
            run_ms(10);
            for (orva::test::Bytes& m : answers(applid)) {
                got.push_back(std::move(m));
            }
        }
        ASSERT_EQ(got.size(), 2 + i) << "the confirmation of block " << i;
        EXPECT_EQ(capi_get_u32(got.back().data() + 12), orva::MANU_ORVA_DOWNLOAD_DATA);
    }
    ASSERT_TRUE(run_until_state(PC_STANDBY, 60000));
    got = answers(applid);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(capi_get_u32(got[0].data() + 12), orva::MANU_ORVA_DOWNLOAD_SUCCESS);
    EXPECT_EQ(context()->firmware_version, 0x0150);
    EXPECT_EQ(context()->firmware_revision, 'g');
    EXPECT_TRUE(test::flash_equals(run_dir / orva::models::ta::flash_file_name("com2-ta"), file));
}

// The adapter loses power while its firmware update takes records: the
// update has failed (the owner gets the abort), and nothing is written to
// the loader; power back finds the loader erased.
TEST_F(SerialTaTest, SignalsLostInAnUpdateReportItFailed) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    ASSERT_TRUE(run_until_state(PC_STANDBY, 12000));
    run_ms(8000);
    ASSERT_EQ(context()->state, PC_STANDBY);
    const std::uint16_t applid = register_app();
    orva::test::Bytes request = orva::test::capi_message(16, applid, 0xFF, 0x80, 7, 1);
    capi_put_u32(request.data() + 12, orva::MANU_ORVA_DOWNLOAD_REQ);
    put(request);
    ASSERT_TRUE(run_until_state(PC4, 5000));
    std::vector<orva::test::Bytes> got = answers(applid);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][16], 0); // the loader takes records
    const std::size_t writes = log_count("Write: n\\r");
    model->set_power(false);
    run_ms(100);
    EXPECT_EQ(context()->state, PC_INIT1);
    got = answers(applid);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][5], 0x82);
    EXPECT_EQ(capi_get_u32(got[0].data() + 12), orva::MANU_ORVA_DOWNLOAD_ABORT);
    EXPECT_EQ(context()->download_owner, 0);
    model->set_power(true);
    ASSERT_TRUE(run_until_state(PC_DOWNLOAD, 10000));
    EXPECT_EQ(log_count("Write: n\\r"), writes);
}

// The adapter loses power before its loader takes records, just after the
// update entered the loader (PC1) or confirmed the erase (PC3): the
// request has failed (its confirmation with 1), and nothing more is
// written to the loader.
TEST_F(SerialTaTest, SignalsLostBeforeTheLoaderTakesRecordsFailTheRequest) {
    for (const u8 lost_in : {PC1, PC3}) {
        SCOPED_TRACE(int{lost_in});
        ASSERT_NO_FATAL_FAILURE(boot_example());
        ASSERT_TRUE(run_until_state(PC_STANDBY, 12000));
        run_ms(8000);
        ASSERT_EQ(context()->state, PC_STANDBY);
        const std::uint16_t applid = register_app();
        orva::test::Bytes request = orva::test::capi_message(16, applid, 0xFF, 0x80, 7, 1);
        capi_put_u32(request.data() + 12, orva::MANU_ORVA_DOWNLOAD_REQ);
        put(request);
        // The loader's answers take milliseconds at the adapter's rate.
        for (int waited = 0; waited < 2000 && context()->state != lost_in; ++waited) {
            run_ms(1);
        }
        ASSERT_EQ(context()->state, lost_in);
        const std::size_t writes = log_count("Write: ");
        model->set_power(false);
        run_ms(100);
        EXPECT_EQ(context()->state, PC_INIT1);
        const std::vector<orva::test::Bytes> got = answers(applid);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), 17u);
        EXPECT_EQ(got[0][5], 0x81);
        EXPECT_EQ(got[0][16], 1); // failed
        EXPECT_EQ(context()->download_owner, 0);
        EXPECT_EQ(log_count("Write: "), writes);
    }
}

// Shutdown while online: MANU_CARD_ATCMD_MODE leaves the port before it
// closes, within a bounded time, and every buffer is back.
TEST_F(SerialTaTest, AShutdownWhileOnlineReturnsTheAdapterToCommandMode) {
    ASSERT_NO_FATAL_FAILURE(boot_example());
    ASSERT_TRUE(run_until_state(PC_STANDBY, 12000));
    open_adapter();
    ASSERT_TRUE(run_until_state(PC_ONLINE, 1000));
    const std::int64_t before = pc->kernel().uptime();
    on_thread([&] { ORVATA_ShutDown(context()); });
    EXPECT_LT(pc->kernel().uptime() - before, 1000 * orva::kernel::kUnitsPerMillisecond);
    EXPECT_EQ(context()->state, PC_SHUTDOWN);
    EXPECT_FALSE(com2().is_open());
    EXPECT_EQ(model->firmware().controller().manufacturer_requests().back(),
              orva::MANU_CARD_ATCMD_MODE);
    EXPECT_EQ(model->firmware().mode(), orva::models::ta::Mode::Command);
    EXPECT_EQ(TA_FreeBuffers(context()), TA_SMALL_BUFFERS + TA_LARGE_BUFFERS);
    EXPECT_NO_THROW(pc->shutdown());
}

// The adapter restarts while the driver shuts down, its return to command
// mode still waiting in the port (the adapter holds the host off, before
// and after): neither its lost signals nor its banner start the dialogue
// again, and the port is closed once the wait for the queue is over.
TEST_F(SerialTaTest, AnAdapterRestartingDuringTheShutdownLeavesThePortClosed) {
    struct Case {
        const char* name;
        std::int64_t dark_ms; // 0: off and on at once, its signals never seen lost
    };
    for (const Case& c : {Case{"a power cycle at once", 0}, Case{"off for 50 ms", 50}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(boot_example());
        ASSERT_TRUE(run_until_state(PC_STANDBY, 12000));
        open_adapter();
        ASSERT_TRUE(run_until_state(PC_ONLINE, 1000));
        model->hold_host(true);
        pc->kernel().create_thread("adapter", 8, [&] {
            LARGE_INTEGER due;
            due.QuadPart = -10 * orva::kernel::kUnitsPerMillisecond;
            KeDelayExecutionThread(KernelMode, FALSE, &due);
            model->set_power(false);
            due.QuadPart = -c.dark_ms * orva::kernel::kUnitsPerMillisecond;
            if (c.dark_ms != 0) {
                KeDelayExecutionThread(KernelMode, FALSE, &due);
            }
            model->set_power(true);
            model->hold_host(true);
        });
        on_thread([&] { ORVATA_ShutDown(context()); });
        run_ms(1000);
        EXPECT_EQ(context()->state, PC_SHUTDOWN);
        EXPECT_FALSE(com2().is_open());
        EXPECT_NO_THROW(pc->shutdown());
    }
}

} // namespace
} // namespace isdnorva
