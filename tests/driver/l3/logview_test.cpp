// The log viewer's reading of real D-channel traffic: scenario runs of the
// driver's layer 3 and LAPD against every family the exchange plays (EURO
// ISDN, JAPAN, and the North-American 5ESS, NI and DMS100 lines with their
// endpoint procedures) write their frames into the driver log, as the
// adapter sends and receives them. Each channel-data record is taken off
// the log's queue, stored as the status monitor stores it, and decoded by
// the viewer's record decoder; tshark reads the same frames, once for all
// runs, and every field it reports must stand in the frame's lines.
#include "exchange_rig.h"
#include "us_rig.h"

#include "orvalog.h"

#include "logview_test_support.h"
#include "tshark_fields.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace isdnorva::testing {
namespace {

namespace lv = orva::logview;

constexpr u8 kDisplay = 0x28;

// One frame of the log as the status file holds it: the record and the
// frame behind it.
struct Stored {
    std::vector<u8> record;
    lv::testing::TsharkFrame frame;
};
std::vector<Stored> stored;

// A channel-data record of the driver log as the status monitor stores it:
// the frame from offset 14, its full length, the instance as the slot and
// bit 3 of the argument as the direction. Only D-channel records reach here.
void Store(const u8* record) {
    orva::ChannelDataRecordHead head;
    std::memcpy(&head, record, sizeof head);
    if (head.head.type != static_cast<u8>(orva::LogRecordType::LOGREC_CHANNEL_DATA) ||
        (head.head.argument & 7) != static_cast<u8>(orva::LogChannel::d) ||
        head.head.length < orva::kChannelDataHeadSize) {
        return;
    }
    lv::testing::RecordHead fields;
    fields.type = 1;
    fields.category = lv::CATEGORY_D;
    fields.slot = static_cast<u8>(head.head.argument >> 4);
    fields.direction = static_cast<u8>(head.head.argument >> 3 & 1);
    fields.secondLength = head.full_length;
    fields.time = static_cast<std::uint64_t>(head.head.time);
    const u8* frame = record + orva::kChannelDataHeadSize;
    std::vector<u8> bytes(frame, frame + (head.head.length - orva::kChannelDataHeadSize));
    stored.push_back({lv::testing::MakeRecord(fields, bytes), {bytes, fields.direction}});
}

// Gives the log's D-channel records to `Store` in the order a read would
// deliver them, and their entries back to the pool.
void TakeLog(CapiEntry* capi) {
    LogControl* log = capi->log;
    while (PLIST_ENTRY link =
               ExInterlockedRemoveHeadList(&log->queued_list->head, &log->queued_list->lock)) {
        u8* record = reinterpret_cast<u8*>(CONTAINING_RECORD(link, LogEntry, link) + 1);
        const auto* head = reinterpret_cast<const DriverStatusRecord*>(record);
        Store(record);
        InterlockedExchangeAdd(&log->queued_bytes, -static_cast<LONG>(head->length));
        FreeMsg(log, record);
    }
}

// A rig whose adapter logs its D channel; the log is read after every slice.
template <typename Rig> class Logged : public Rig {
  public:
    Logged() {
        this->in_thread([&] { ASSERT_EQ(LogInit(this->capi.get(), 248), STATUS_SUCCESS); });
        this->capi->log_options[this->card->instance] = orva::channel_option(orva::LogChannel::d);
    }
    ~Logged() override { this->close_network(); }
    void TestBody() override {}
    using Rig::build;

  protected:
    void after_slice() override {
        this->in_thread([&] { TakeLog(this->capi.get()); });
    }
};

// ---- the runs

class EuroRuns : public Logged<CallsOnTheExchange> {
  public:
    // SETUP of a speech call to 33 (which answers and echoes), a STATUS
    // ENQUIRY and the network's INFORMATION on the active call, data both
    // ways, clearing by the adapter.
    void speech_call() {
        cst* call = new_call();
        transparent(call);
        request(call, L3_REQUEST_SETUP, en_bloc("33"));
        run_ms(1000);
        ASSERT_EQ(call->l3.call_state, 10);
        enquire(call);
        ASSERT_TRUE(net_->exchange().send_on_call("A", Message::Information,
                                                  {{kDisplay, {'4', '7', '1', '1'}}}));
        run_ms(300);
        expect_data_both_ways(call, nullptr);
        request(call, L3_REQUEST_CLEARING);
        run_ms(1000);
    }
    // An unrestricted digital call to 33, cleared by the adapter.
    void data_call() {
        cst* call = new_call();
        transparent(call);
        Bytes setup = {0x04, 0x02, 0x88, 0x90, 0x18, 0x01, 0x83};
        const Bytes number = called("33");
        setup.insert(setup.end(), number.begin(), number.end());
        request(call, L3_REQUEST_SETUP, setup);
        run_ms(1000);
        ASSERT_EQ(call->l3.call_state, 10);
        request(call, L3_REQUEST_CLEARING);
        run_ms(1000);
    }
    // 21 calls the adapter, which answers; 21 clears.
    void incoming_call() {
        clear_records();
        cst* call = call_from_21();
        ASSERT_NE(call, nullptr);
        answer(call);
        ASSERT_EQ(call->l3.call_state, 10);
        t21_->disconnect(1, false, 16);
        run_ms(500);
        if (call->l3.call_state == 12) {
            request(call, L3_REQUEST_CLEARING);
        }
        run_ms(2000);
    }
    // The network restarts the interface under an active call.
    void restart() {
        cst* call = new_call();
        request(call, L3_REQUEST_SETUP, en_bloc("33"));
        run_ms(1000);
        ASSERT_EQ(call->l3.call_state, 10);
        net_->exchange().restart_line("A");
        run_ms(1000);
        request(call, L3_REQUEST_CLEARING);
        run_ms(500);
    }
};

class UsRuns : public Logged<UsRig> {
  public:
    void calls() {
        clear_records(); // the endpoint identifiers came up as information
        call_21_and_clear({L3_IND_CALL_PROC, L3_IND_ALERT, L3_IND_CONNECT, L3_IND_RELEASE});
    }
};

struct Scenario {
    const char* name;
    std::function<void()> body;
};

// The network frames the test puts on the adapter's data link (TEI 64,
// the exchange's first assignment) at times of the run: a receiver not
// ready, a reject and a receiver ready, all N(R) 1.
constexpr const char* kLinkFaults =
    R"(, "faults": [{"site": "exchange.d.octets", "line": "A", "at_ms": 1400,)"
    R"( "octets": [2, 129, 5, 2]},)"
    R"( {"site": "exchange.d.octets", "line": "A", "at_ms": 1420, "octets": [2, 129, 9, 2]},)"
    R"( {"site": "exchange.d.octets", "line": "A", "at_ms": 1440, "octets": [2, 129, 1, 2]}])";

const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> runs = {
        {"EURO ISDN: speech call, STATUS, INFORMATION, REJ and RNR",
         [] {
             EuroRuns rig;
             rig.build(6, "", "", kLinkFaults);
             rig.speech_call();
         }},
        {"EURO ISDN: data call and an incoming call",
         [] {
             EuroRuns rig;
             rig.build(6);
             rig.data_call();
             rig.incoming_call();
         }},
        {"EURO ISDN: RESTART",
         [] {
             EuroRuns rig;
             rig.build(6);
             rig.restart();
         }},
        {"JAPAN: speech call",
         [] {
             EuroRuns rig;
             rig.build(12, "JAPAN");
             rig.speech_call();
         }},
        {"5ESS multipoint: endpoints and a call",
         [] {
             UsRuns rig;
             rig.build(UsVariant{"AttMultipoint", SWITCH_ATT_MULTIPOINT, "5ESS", true, ""});
             rig.calls();
         }},
        {"NI-1: SPIDs and a call",
         [] {
             UsRuns rig;
             rig.build(UsVariant{"Ni1", SWITCH_NI1, "NI", true, ""});
             rig.calls();
         }},
        {"DMS-100: SPIDs and a call",
         [] {
             UsRuns rig;
             rig.build(UsVariant{"Dms", SWITCH_DMS, "DMS100", true, ""});
             rig.calls();
         }},
    };
    return runs;
}

// The values of one field that tshark reported over all frames.
std::set<std::string> Values(const std::vector<lv::testing::ReportedFields>& reported,
                             const std::string& field) {
    std::set<std::string> out;
    for (const auto& frame : reported) {
        if (auto it = frame.find(field); it != frame.end()) {
            out.insert(it->second.begin(), it->second.end());
        }
    }
    return out;
}

// One test, so that tshark starts once for all runs.
TEST(LogViewerOnTheExchange, ShowsEveryFieldTsharkReadsInTheFramesOfTheDriverLog) {
    ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
    for (const Scenario& run : Scenarios()) {
        SCOPED_TRACE(run.name);
        const std::size_t before = stored.size();
        run.body();
        EXPECT_GT(stored.size(), before + 10) << "the run logged too few frames";
    }
    lv::testing::UseTestMonitor();
    std::vector<lv::testing::TsharkFrame> frames;
    std::vector<std::vector<std::string>> bodies;
    for (Stored& s : stored) {
        // The call state's coding standard is bits 8-7 of its octet; tshark
        // reports bits 7-6.
        const auto& b = s.frame.bytes;
        const u8 callState[] = {q931::ie::kCallState, 0x01};
        if (std::search(b.begin(), b.end(), std::begin(callState), std::end(callState)) !=
            b.end()) {
            s.frame.skip = "q931.coding_standard";
        }
        // A message type without a name (the escape to national types) ends
        // the decoding behind the LAPD line; tshark goes on.
        const auto& f = s.frame.bytes;
        if (f.size() > 5 && (f[2] & 1) == 0 && f[4] == 0x08) {
            const std::size_t at = 6u + (f[5] & 0x0F);
            s.frame.lapdOnly = at < f.size() && lv::Q931MessageName(f[at]) == nullptr;
        }
        frames.push_back(s.frame);
        bodies.push_back(lv::testing::Body(lv::testing::DecodeRecord(s.record)));
    }
    std::string failure;
    const auto reported = lv::testing::ReadFieldsWithTshark(
        frames, std::filesystem::path(ORVA_MODELS_SCRATCH) / "logview", failure);
    ASSERT_TRUE(failure.empty()) << failure;

    // What the runs carried: every frame kind and procedure named above.
    EXPECT_EQ(Values(reported, "lapd.control.s_ftype"),
              (std::set<std::string>{"0x0000", "0x0001", "0x0002"}))
        << "RR, RNR and REJ";
    const auto commands = Values(reported, "lapd.control.u_modifier_cmd");
    const auto responses = Values(reported, "lapd.control.u_modifier_resp");
    EXPECT_TRUE(commands.count("0x1b") && responses.count("0x18")) << "SABME and UA";
    const auto tei = Values(reported, "tei.msg");
    EXPECT_TRUE(tei.count("1") && tei.count("2")) << "TEI request and assignment";
    const auto types = Values(reported, "q931.message_type");
    for (const char* type : {"0x05", "0x02", "0x01", "0x07", "0x0f", "0x45", "0x4d", "0x5a", "0x75",
                             "0x7d", "0x7b", "0x46", "0x4e"}) {
        EXPECT_TRUE(types.count(type)) << "message type " << type;
    }

    std::size_t checked = 0;
    for (const char* prefix : {"lapd.", "tei.", "q931.call_ref", "q931.message_type"}) {
        SCOPED_TRACE(prefix);
        checked += lv::testing::CheckFields(frames, bodies, reported, prefix);
    }
    for (std::size_t i = 0; i < lv::testing::ELEMENT_FIELD_PREFIX_COUNT; ++i) {
        SCOPED_TRACE(lv::testing::ELEMENT_FIELD_PREFIXES[i]);
        checked += lv::testing::CheckFields(frames, bodies, reported,
                                            lv::testing::ELEMENT_FIELD_PREFIXES[i]);
    }
    EXPECT_GT(checked, 1000u);
}

} // namespace
} // namespace isdnorva::testing
