// The WAN lines through TAPI: NDISWAN's dial-up client opens a line, lets
// it listen, dials the exchange's scripted subscribers and answers their
// calls; the call-state and line-device-state events, the call status, the
// line-up and line-down indications and the messages the line sends are
// checked against what the subscriber did, and the D channel against
// tshark. Every TAPI request is also tried with short buffers, bad handles
// and offsets outside its buffer (the host's guard bytes catch any write
// outside it, and under the sanitizer its buffers of the requests' own
// lengths any read).
#include "wan_machine.h"

#include "admin_device.h"
#include "capi_layout.h"
#include "capi_path.h"
#include "capi_up.h"
#include "mlp_records.h"
#include "ndistapi.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"
#include "orva/ndis/ppp_client.h"
#include "orva/ndis/tapi_client.h"
#include "ppp_tap_check.h"
#include "tshark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>

namespace orva::test {
namespace {

using ndis::TapiClient;
using wanorva::CapiLine;

constexpr std::int64_t kMs = kernel::kUnitsPerMillisecond;

// The line's stored profile: dial protocol, own number 4711, own
// subaddress 99 (stored without its format identifier).
Bytes line_profile(std::uint8_t dial_protocol, std::uint8_t answer_protocol = 0) {
    Bytes p = profile_bytes(0);
    p[88] = answer_protocol;
    p[89] = dial_protocol;
    std::memcpy(p.data() + 22, "4711", 4);
    std::memcpy(p.data() + 55, "99", 2);
    return p;
}

// A profile that asks for multilink on the dial side with one entry of
// this kind (0xAA a dial link on the card, calling 5000; 2 no link kind).
Bytes multilink_profile(std::uint8_t kind = 2) {
    Bytes profile = line_profile(0);
    profile[91] = 1;  // dial link count
    profile[133] = 1; // dial multilink
    profile[134] = 1; // one entry
    Bytes entry(24, 0);
    entry[1] = kind;
    entry[6] = 5; // the number to call, with its zero
    std::memcpy(entry.data() + 8, kCardName, std::strlen(kCardName));
    const char number[] = "5000";
    entry.insert(entry.end(), number, number + sizeof number);
    entry[0] = static_cast<std::uint8_t>(entry.size());
    profile.insert(profile.end(), entry.begin(), entry.end());
    return profile;
}

const char* kSubscribers =
    R"({ "number": "5000", "behaviour": "answer", "after_ms": 6000 },
       { "number": "5010", "behaviour": "answer", "after_ms": 6000, "x75": { "messages": 0 } },
       { "number": "5011", "behaviour": "answer", "after_ms": 6000, "x75": { "echo": true } },
       { "number": "5020", "behaviour": "answer", "after_ms": 6000, "v120": { } },
       { "number": "5001", "behaviour": "busy" },
       { "number": "5002", "behaviour": "reject", "cause": 21 },
       { "number": "5003", "behaviour": "no_answer", "after_ms": 60000 },
       { "number": "5004", "behaviour": "no_answer", "after_ms": 7000, "cause": 19 },
       { "number": "12", "behaviour": "answer", "after_ms": 100 },
       { "number": "5100", "behaviour": "answer", "after_ms": 100,
         "ppp": { "authenticate": "pap", "accounts": { "alice": "test-secret" },
                  "address": "10.0.0.1", "peer_address": "10.0.0.2" } },
       { "number": "5101", "behaviour": "answer", "after_ms": 100,
         "ppp": { "authenticate": "chap", "accounts": { "alice": "test-secret" },
                  "address": "10.0.0.1", "peer_address": "10.0.0.2",
                  "lose": 0.05, "corrupt": 0.05, "seed": 9 } },
       { "number": "5110", "behaviour": "answer", "after_ms": 100, "x75": { },
         "ppp": { "authenticate": "pap", "accounts": { "alice": "test-secret" },
                  "address": "10.0.0.1", "peer_address": "10.0.0.2" } },
       { "number": "5120", "behaviour": "answer", "after_ms": 100, "v120": { },
         "ppp": { "authenticate": "pap", "accounts": { "alice": "test-secret" },
                  "address": "10.0.0.1", "peer_address": "10.0.0.2" } },
       { "number": "5200", "behaviour": "answer", "after_ms": 100,
         "ppp": { "authenticate": "pap", "accounts": { "alice": "test-secret" },
                  "address": "10.0.0.1", "peer_address": "10.0.0.2",
                  "multilink": { "endpoint": [1, 105, 115, 112], "router": "isp" } } })";

class TapiCalls : public WanTest {
  protected:
    // Boots one line with the profile, opens it through TAPI and lets it
    // listen (the listen delay has run out afterwards).
    // On Windows 98 the adapter has two lines; the first is opened.
    void open_line(const Bytes& profile, bool listen = true, Windows windows = Windows::W2000) {
        const WanInstance instance =
            windows == Windows::W98 ? WanInstance{"wan1", kCardName, "", {}} : WanInstance{};
        boot_wan(wan_machine(windows, {instance}, R"("PROFILE1": )" + binary_json(profile),
                             kSubscribers));
        run_for_ms(3000);
        ASSERT_NE(line(), nullptr);
        ASSERT_NE(line()->applid, 0);
        tapi = std::make_unique<TapiClient>(pc->ndis(), *adapter());
        ASSERT_EQ(tapi->initialize(0), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(tapi->lines(), windows == Windows::W98 ? 2u : 1u);
        ASSERT_EQ(tapi->open(0), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(tapi->set_status_messages(0), NDIS_STATUS_SUCCESS);
        if (listen) {
            ASSERT_EQ(tapi->set_default_media_detection(0, LINEMEDIAMODE_DIGITALDATA),
                      NDIS_STATUS_SUCCESS);
            tapi->run_for_ms(2500);
            EXPECT_EQ(line()->listen_state, 2u);
        }
    }

    // The first call-state event with this state, or null.
    const ndis::TapiEvent* call_event(ULONG state) const {
        for (const ndis::TapiEvent& e : tapi->events()) {
            if (e.msg == LINE_CALLSTATE && e.param1 == state) {
                return &e;
            }
        }
        return nullptr;
    }

    // The first line-device-state event with this state, or null.
    const ndis::TapiEvent* line_event(ULONG state) const {
        for (const ndis::TapiEvent& e : tapi->events()) {
            if (e.msg == LINE_LINEDEVSTATE && e.param1 == state) {
                return &e;
            }
        }
        return nullptr;
    }

    std::size_t line_events(ULONG state) const {
        std::size_t n = 0;
        for (const ndis::TapiEvent& e : tapi->events()) {
            n += e.msg == LINE_LINEDEVSTATE && e.param1 == state;
        }
        return n;
    }

    // The messages the line put, of one command and subcommand.
    std::vector<Bytes> puts(std::uint8_t command, std::uint8_t subcommand) const {
        std::vector<Bytes> out;
        for (const TapRecord& r : tap.records) {
            if (r.code == orva::IOCTL_ORVA_NDIS_PUT_MESSAGE && r.command == command &&
                r.subcommand == subcommand) {
                out.push_back(r.message);
            }
        }
        return out;
    }

    // Where the first put of a command and subcommand stands among the puts.
    std::size_t put_index(std::uint8_t command, std::uint8_t subcommand) const {
        for (std::size_t i = 0; i < tap.records.size(); ++i) {
            const TapRecord& r = tap.records[i];
            if (r.code == orva::IOCTL_ORVA_NDIS_PUT_MESSAGE && r.command == command &&
                r.subcommand == subcommand) {
                return i;
            }
        }
        return tap.records.size();
    }

    // Whether the line logged this text.
    bool logged(const std::string& text) const {
        for (const TapRecord& r : tap.records) {
            if (r.command == 0xFF && r.function == orva::MANU_ORVA_LOG_STRING &&
                r.message.size() > 17 &&
                std::string(reinterpret_cast<const char*>(r.message.data() + 17)) == text) {
                return true;
            }
        }
        return false;
    }

    // A CONNECT_REQ's additional information as libcapi20 encodes it: with
    // an empty sending-complete struct after the facility data array, which
    // the line does not send.
    static Bytes with_sending_complete(Bytes m) {
        if (m[4] != 0x02 || m[5] != 0x80) {
            return m;
        }
        std::size_t at = 14;
        for (int i = 0; i < 8 && at < m.size(); ++i) {
            at += 1 + m[at];
        }
        if (at >= m.size() || m[at] == 0) {
            return m;
        }
        ++m[at];
        m.push_back(0);
        m[0] = static_cast<std::uint8_t>(m.size());
        return m;
    }

    // Every CAPI message the line put is what libcapi20 encodes for its
    // parameters (CONNECT_B3_ACTIVE_RESP carries one zero byte more).
    void expect_messages_match_libcapi20() const {
#ifdef ORVA_HAVE_LIBCAPI20
        for (const TapRecord& r : tap.records) {
            if (r.code != orva::IOCTL_ORVA_NDIS_PUT_MESSAGE || r.command == 0xFF ||
                r.message.size() < 8) {
                continue;
            }
            Bytes m = r.message;
            if (r.command == 0x86 && r.subcommand == 0x80) {
                continue; // 22 bytes without the 64-bit data field: checked by the data tests
            }
            if (r.command == 0x83 && r.subcommand == 0x83) {
                ASSERT_EQ(m.size(), 13u);
                EXPECT_EQ(m[12], 0);
                m.resize(12);
                m[0] = 12;
            }
            SCOPED_TRACE(::testing::Message()
                         << std::hex << int{r.command} << " " << int{r.subcommand});
            EXPECT_EQ(capi20_reencode(m), with_sending_complete(m));
        }
#endif
    }

    std::unique_ptr<TapiClient> tapi;
};

// ---------------------------------------------------------------- outgoing calls

struct DialCase {
    const char* name;
    std::uint8_t protocol;
    const char* number;
};

class OutgoingCall : public TapiCalls, public ::testing::WithParamInterface<DialCase> {};

// A subscriber that answers after 6 s: DIALING, PROCEEDING at 5 s,
// CONNECTED with the link up; the "ndis" device ID names the line-up's
// connection; a drop clears B3 and the call, close-call goes back to IDLE
// and listening, close and shutdown leave nothing open.
TEST_P(OutgoingCall, DialsConnectsAndClears) {
    const DialCase& c = GetParam();
    open_line(line_profile(c.protocol));
    if (HasFatalFailure()) {
        return;
    }
    const std::int64_t dialled = pc->kernel().uptime();
    ASSERT_EQ(tapi->make_call(0, c.number), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(8000);
    EXPECT_EQ(tapi->call_states(0),
              (std::vector<ULONG>{LINECALLSTATE_IDLE, LINECALLSTATE_DIALING,
                                  LINECALLSTATE_PROCEEDING, LINECALLSTATE_CONNECTED}));
    const ndis::TapiEvent* proceeding = call_event(LINECALLSTATE_PROCEEDING);
    ASSERT_NE(proceeding, nullptr);
    EXPECT_NEAR(static_cast<double>(proceeding->at - dialled), 5000.0 * kMs, 20.0 * kMs);
    EXPECT_EQ(line()->ncci_state, 7);
    ASSERT_EQ(adapter()->links.size(), 1u);
    const ndis::HostLink& link = adapter()->links.begin()->second;
    EXPECT_TRUE(link.up);
    const ndis::NdisDeviceId id = tapi->get_id_ndis(0);
    EXPECT_EQ(id.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(id.connection, link.link_handle);
    EXPECT_EQ(id.name, "isdn");
    EXPECT_EQ(line()->link->receive_enabled, 1);
    // The address's only call is in use: it offers no feature.
    {
        NDIS_TAPI_GET_ADDRESS_STATUS r{};
        r.hdLine = tapi->line(0).hdLine;
        r.LineAddressStatus.ulTotalSize = sizeof r.LineAddressStatus;
        r.LineAddressStatus.ulAddressFeatures = 0xFF;
        Bytes b(sizeof r);
        std::memcpy(b.data(), &r, sizeof r);
        const ndis::RequestResult in_use =
            tapi->request(ndis::RequestKind::Query, OID_TAPI_GET_ADDRESS_STATUS, b);
        ASSERT_EQ(in_use.status, NDIS_STATUS_SUCCESS);
        std::memcpy(&r, in_use.buffer.data(), sizeof r);
        EXPECT_EQ(r.LineAddressStatus.ulNumInUse, 1u);
        EXPECT_EQ(r.LineAddressStatus.ulAddressFeatures, 0u);
    }

    ASSERT_EQ(tapi->drop(0), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(500);
    EXPECT_EQ(line()->plci_state, 0);
    EXPECT_EQ(tapi->line(0).call_state, LINECALLSTATE_DISCONNECTED);
    EXPECT_FALSE(adapter()->links.begin()->second.up);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
    ASSERT_EQ(tapi->close_call(0), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(100);
    EXPECT_EQ(tapi->line(0).call_state, LINECALLSTATE_IDLE);
    EXPECT_EQ(line()->listen_state, 2u);
    ASSERT_EQ(tapi->close(0), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(100);
    EXPECT_EQ(line()->listen_state, 0u);
    EXPECT_EQ(tapi->shutdown(), NDIS_STATUS_SUCCESS);
    expect_messages_match_libcapi20();
    // The CONNECT_REQ's B protocol, its fifth struct: HDLC framing over
    // the transparent link; X.75 (addresses 3 and 1, modulo 8) with a
    // window of seven frames; V.120 at 64000 bit/s, 8 bits, modulo 128,
    // window 4. Each ends with its empty B3 and global configurations.
    static const Bytes kBProtocols[] = {
        {10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {15, 0, 0, 0, 0, 0, 0, 0, 5, 3, 1, 8, 7, 0, 0, 0},
        {23, 0, 0, 9, 0, 0, 0, 8, 0x00, 0xFA, 8, 0, 0, 0, 0, 0, 5, 0, 1, 0x80, 4, 0, 0, 0},
    };
    // Its parameters whole: CIP 2; the called number, unknown type in the
    // ISDN plan (0x81); the profile's own number as calling number, unknown
    // type and plan (0x00), presentation allowed and not screened (0x80); no
    // called subaddress; the own subaddress as NSAP (0x80) with its format
    // identifier; the B protocol; no BC, LLC, HLC or additional information.
    Bytes expected{2, 0, static_cast<std::uint8_t>(std::strlen(c.number) + 1), 0x81};
    expected.insert(expected.end(), c.number, c.number + std::strlen(c.number));
    for (const Bytes& part :
         {Bytes{6, 0x00, 0x80, '4', '7', '1', '1'}, Bytes{0}, Bytes{4, 0x80, 0x50, '9', '9'},
          kBProtocols[c.protocol], Bytes{0, 0, 0, 0}}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    const auto connects = puts(0x02, 0x80);
    ASSERT_EQ(connects.size(), 1u);
    const Bytes& connect = connects[0];
    ASSERT_GE(connect.size(), 12u);
    EXPECT_EQ(Bytes(connect.begin() + 12, connect.end()), expected);
    // The B3 connection went before the call: the response to its end,
    // then the DISCONNECT_REQ.
    ASSERT_EQ(puts(0x84, 0x83).size(), 1u);
    ASSERT_EQ(puts(0x04, 0x80).size(), 1u);
    EXPECT_LT(put_index(0x84, 0x83), put_index(0x04, 0x80));
}

INSTANTIATE_TEST_SUITE_P(Protocols, OutgoingCall,
                         ::testing::Values(DialCase{"Hdlc", 0, "5000"}, DialCase{"X75", 1, "5010"},
                                           DialCase{"V120", 2, "5020"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ClearCase {
    const char* name;
    const char* number;
    std::int64_t run_ms;
    ULONG event_mode;  // of the DISCONNECTED event
    ULONG status_mode; // of OID_TAPI_GET_CALL_STATUS
    bool proceeding;
};

class RefusedCall : public TapiCalls, public ::testing::WithParamInterface<ClearCase> {};

// The network's reason becomes the call status's mode; the event carries
// busy while the call is still DIALING, normal after.
TEST_P(RefusedCall, ReportsTheNetworksReason) {
    const ClearCase& c = GetParam();
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(tapi->make_call(0, c.number), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(c.run_ms);
    const ndis::TapiEvent* disconnected = call_event(LINECALLSTATE_DISCONNECTED);
    ASSERT_NE(disconnected, nullptr);
    EXPECT_EQ(disconnected->param2, c.event_mode);
    EXPECT_EQ(call_event(LINECALLSTATE_PROCEEDING) != nullptr, c.proceeding);
    NDIS_STATUS status = 0;
    const LINE_CALL_STATUS s = tapi->call_status(0, &status);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.ulCallState, LINECALLSTATE_DISCONNECTED);
    EXPECT_EQ(s.ulCallStateMode, c.status_mode);
    EXPECT_EQ(s.ulCallPrivilege, 4u); // owner
    EXPECT_EQ(line()->plci_state, 0);
    // The line dials again after close-call.
    ASSERT_EQ(tapi->close_call(0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tapi->make_call(0, "5001"), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(200);
    expect_messages_match_libcapi20();
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RefusedCall,
    ::testing::Values(
        ClearCase{"Busy", "5001", 500, LINEDISCONNECTMODE_BUSY, LINEDISCONNECTMODE_BUSY, false},
        ClearCase{"Reject", "5002", 500, LINEDISCONNECTMODE_BUSY, LINEDISCONNECTMODE_REJECT, false},
        ClearCase{"Unallocated", "5999", 500, LINEDISCONNECTMODE_BUSY,
                  LINEDISCONNECTMODE_BADADDRESS, false},
        ClearCase{"ClearedWhileProceeding", "5004", 8000, LINEDISCONNECTMODE_NORMAL,
                  LINEDISCONNECTMODE_NOANSWER, true},
        ClearCase{"NoAnswer", "5003", 46000, LINEDISCONNECTMODE_NOANSWER,
                  LINEDISCONNECTMODE_UNKNOWN, true}),
    [](const auto& info) { return std::string(info.param.name); });

// tshark reads the dial string's parts in the SETUP: the called number,
// the NSAP subaddress with its AFI, the user-user information, the bearer
// capability of the rate, and the profile's subaddress as calling
// subaddress with the AFI added.
TEST_F(TapiCalls, TheSetupCarriesTheDialStringsParts) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(tapi->make_call(0, "12|34^hello"), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(1000);
    ASSERT_EQ(tapi->drop(0), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(500);
    ASSERT_EQ(tapi->close_call(0), NDIS_STATUS_SUCCESS);
    ndis::MakeCallOptions at_56k;
    at_56k.max_rate = 56000;
    ASSERT_EQ(tapi->make_call(0, "12", at_56k), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(1000);
    ASSERT_EQ(tapi->drop(0), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(500);
    // Only the first 32 characters of a destination are read: here 31
    // digits and the '|' that opens the subaddress, not its digits.
    ASSERT_EQ(tapi->close_call(0), NDIS_STATUS_SUCCESS);
    const std::string digits31 = "1234567890123456789012345678901";
    ASSERT_EQ(tapi->make_call(0, digits31 + "|56"), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(500);
    ASSERT_EQ(tapi->drop(0), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(500);
    const auto connects = puts(0x02, 0x80);
    ASSERT_EQ(connects.size(), 3u);
    EXPECT_EQ(connects[0][12], 2); // CIP
    EXPECT_EQ(connects[1][12], 8);
    {
        const Bytes& m = connects[2];
        ASSERT_GE(m.size(), 14u + 1 + 32);
        EXPECT_EQ(m[14], 32); // type and 31 digits
        EXPECT_EQ(std::string(m.begin() + 16, m.begin() + 47), digits31);
        std::size_t at = 14 + 1 + m[14];
        at += 1 + m[at]; // calling party number
        ASSERT_LT(at + 2, m.size());
        EXPECT_EQ(Bytes(m.begin() + static_cast<std::ptrdiff_t>(at),
                        m.begin() + static_cast<std::ptrdiff_t>(at + 3)),
                  (Bytes{2, 0x80, 0x50})); // called party subaddress: P alone
    }
    expect_messages_match_libcapi20();
    pc->shutdown();
    if (!models::testing::have_tshark()) {
        ADD_FAILURE() << "tshark is not installed; scripts/setup installs it";
        return;
    }
    const auto out = models::testing::decode_tap(
        run_dir / "line-a-d.pcap",
        "-Y 'q931.message_type == 0x05' -T fields -E occurrence=a -E aggregator=/ "
        "-e q931.called_party_number.digits -e q931.party_subaddr -e q931.user.string "
        "-e q931.information_transfer_capability -e q931.calling_party_number.digits "
        "-e q931.uil1");
    ASSERT_TRUE(out.has_value());
    // The SETUPs the line sent, as the network side saw them first.
    std::vector<std::vector<std::string>> setups;
    for (const auto& row : out->rows) {
        if (!row.empty() && row[0] == "12") {
            setups.push_back(row);
        }
    }
    ASSERT_GE(setups.size(), 2u) << out->text;
    const auto& first = setups[0];
    ASSERT_GE(first.size(), 5u) << out->text;
    // Called subaddress 50 33 34, calling subaddress 50 39 39.
    EXPECT_NE(first[1].find("503334"), std::string::npos) << out->text;
    EXPECT_NE(first[1].find("503939"), std::string::npos) << out->text;
    EXPECT_EQ(first[2], "hello");
    // CIP 2: unrestricted digital information; CIP 8: the same with V.110
    // rate adaption in layer 1.
    EXPECT_EQ(first[3], "0x08");
    EXPECT_EQ(first[4], "4711");
    EXPECT_TRUE(first.size() < 6 || first[5].empty()) << out->text;
    ASSERT_GE(setups[1].size(), 6u) << out->text;
    EXPECT_EQ(setups[1][3], "0x08");
    EXPECT_EQ(setups[1][5], "0x01") << out->text;
}

// ---------------------------------------------------------------- incoming calls

class IncomingCall : public TapiCalls {
  protected:
    bool call_in() {
        models::Subscriber caller;
        caller.number = "6000";
        return pc->network()->exchange().place_call(caller, "4711");
    }
};

// Within 2 s of the listen confirmation a call is only noted; the caller
// hanging up first leaves TAPI without RINGING, and the line answers the
// end of the call.
TEST_F(IncomingCall, ACallWithinTheListenDelayThatEndsIsNeverRung) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(tapi->set_default_media_detection(0, LINEMEDIAMODE_DIGITALDATA), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(300);
    ASSERT_EQ(line()->listen_state, 2u);
    ASSERT_TRUE(line()->link->listen_delay_running);
    ASSERT_TRUE(call_in());
    tapi->run_for_ms(500);
    EXPECT_EQ(line()->plci_state, 3);
    EXPECT_TRUE(line()->link->call_deferred);
    ASSERT_TRUE(pc->network()->exchange().clear_call("6000"));
    tapi->run_for_ms(3000);
    EXPECT_EQ(line_events(LINEDEVSTATE_RINGING), 0u);
    EXPECT_EQ(call_event(LINECALLSTATE_OFFERING), nullptr);
    EXPECT_EQ(line()->plci_state, 0);
    EXPECT_EQ(puts(0x04, 0x83).size(), 1u); // DISCONNECT_RESP
}

// A call that comes within the 2 s after listening began waits for their
// end and rings then, not before.
TEST_F(IncomingCall, ACallWithinTheListenDelayRingsWhenItEnds) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    const std::int64_t listened = pc->kernel().uptime();
    ASSERT_EQ(tapi->set_default_media_detection(0, LINEMEDIAMODE_DIGITALDATA), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(300);
    ASSERT_TRUE(line()->link->listen_delay_running);
    ASSERT_TRUE(call_in());
    tapi->run_for_ms(1500);
    EXPECT_TRUE(line()->link->call_deferred);
    EXPECT_EQ(line_event(LINEDEVSTATE_RINGING), nullptr);
    tapi->run_for_ms(500);
    const ndis::TapiEvent* ringing = line_event(LINEDEVSTATE_RINGING);
    ASSERT_NE(ringing, nullptr);
    EXPECT_NEAR(static_cast<double>(ringing->at - listened), 2000.0 * kMs, 30.0 * kMs);
    EXPECT_NE(call_event(LINECALLSTATE_OFFERING), nullptr);
}

struct CipCase {
    const char* name;
    Bytes bearer;
    std::uint16_t cip;
    ULONG rate;
};

void PrintTo(const CipCase& c, std::ostream* os) {
    *os << c.name;
}

class IncomingCip : public IncomingCall, public ::testing::WithParamInterface<CipCase> {};

// The line listens for CIP 2 and CIP 8; a call of either is offered,
// answered and brought up at its rate: 64000 bit/s for CIP 2, 56000 for
// CIP 8 (rate adaption), the line-up's LinkSpeed in units of 100 bit/s.
TEST_P(IncomingCip, IsTakenAtItsRate) {
    const CipCase& c = GetParam();
    open_line(line_profile(0));
    if (HasFatalFailure()) {
        return;
    }
    const auto listens = puts(0x05, 0x80);
    ASSERT_FALSE(listens.empty());
    ASSERT_GE(listens[0].size(), 20u);
    EXPECT_EQ(wanorva::get_u32(listens[0].data() + 16), 0x104u); // CIP mask: 2 and 8
    tapi->answer_offers = true;
    models::Subscriber caller;
    caller.number = "6000";
    ASSERT_TRUE(pc->network()->exchange().place_call(caller, "4711", c.bearer));
    tapi->run_for_ms(2000);
    EXPECT_EQ(tapi->line(0).call_state, LINECALLSTATE_CONNECTED);
    EXPECT_EQ(line()->call_cip, c.cip);
    EXPECT_EQ(line()->link->rate, c.rate);
    const ndis::Indication* up = nullptr;
    for (const ndis::Indication& i : adapter()->indications) {
        if (i.status == NDIS_STATUS_WAN_LINE_UP) {
            up = &i;
        }
    }
    ASSERT_NE(up, nullptr);
    ASSERT_GE(up->buffer.size(), 4u);
    EXPECT_EQ(wanorva::get_u32(up->buffer.data()), c.rate / 100); // LinkSpeed
}

INSTANTIATE_TEST_SUITE_P(Cips, IncomingCip,
                         ::testing::Values(CipCase{"Unrestricted", {0x88, 0x90}, 2, 64000},
                                           CipCase{
                                               "RateAdaption", {0x88, 0x90, 0x21, 0x8F}, 8, 56000}),
                         [](const auto& info) { return std::string(info.param.name); });

// After the delay the call rings, the client answers on OFFERING, the
// call connects, and a close during it drops it and completes once the
// call has ended.
TEST_F(IncomingCall, IsAnsweredAndACloseDropsIt) {
    open_line(line_profile(0));
    if (HasFatalFailure()) {
        return;
    }
    tapi->answer_offers = true;
    const std::int64_t called = pc->kernel().uptime();
    ASSERT_TRUE(call_in());
    tapi->run_for_ms(2000);
    EXPECT_EQ(line_events(LINEDEVSTATE_RINGING), 1u);
    // Past the listen delay, the call rings as it comes.
    const ndis::TapiEvent* ringing = line_event(LINEDEVSTATE_RINGING);
    ASSERT_NE(ringing, nullptr);
    EXPECT_LT(ringing->at - called, 200 * kMs);
    EXPECT_EQ(tapi->call_states(0), (std::vector<ULONG>{LINECALLSTATE_IDLE, LINECALLSTATE_OFFERING,
                                                        LINECALLSTATE_CONNECTED}));
    EXPECT_NE(tapi->line(0).htCall, 0u);
    EXPECT_EQ(line()->link->tapi_call, tapi->line(0).htCall);
    EXPECT_EQ(line()->link->rate, 64000u);
    EXPECT_EQ(std::string(line()->remote_number), "6000");
    ASSERT_EQ(adapter()->links.size(), 1u);
    EXPECT_TRUE(adapter()->links.begin()->second.up);
    const std::uint64_t id =
        pc->ndis().submit(*adapter(), ndis::RequestKind::Set, OID_TAPI_CLOSE, [&] {
            NDIS_TAPI_CLOSE r{1, tapi->line(0).hdLine};
            Bytes b(sizeof r);
            std::memcpy(b.data(), &r, sizeof r);
            return b;
        }());
    tapi->run_for_ms(1000);
    const ndis::RequestResult closed = pc->ndis().result(id);
    EXPECT_TRUE(closed.finished);
    EXPECT_EQ(closed.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(line()->plci_state, 0);
    EXPECT_EQ(line()->link->owner, nullptr);
    EXPECT_FALSE(adapter()->links.begin()->second.up);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
    EXPECT_EQ(line()->listen_state, 0u);
    // A closed line's handle names nothing: a make-call is refused at once.
    {
        NDIS_TAPI_MAKE_CALL r{};
        r.hdLine = line()->link->link_token;
        r.ulDestAddressSize = 4;
        r.ulDestAddressOffset = sizeof r;
        r.LineCallParams.ulMediaMode = LINEMEDIAMODE_DIGITALDATA;
        Bytes b(sizeof r + 4, '5');
        std::memcpy(b.data(), &r, sizeof r);
        EXPECT_EQ(tapi->request(ndis::RequestKind::Query, OID_TAPI_MAKE_CALL, b).status,
                  NDIS_STATUS_TAPI_INVALLINEHANDLE);
    }
    // A closed line no longer listens: a call neither rings nor is taken.
    ASSERT_TRUE(call_in());
    tapi->run_for_ms(1000);
    EXPECT_EQ(line_events(LINEDEVSTATE_RINGING), 1u);
    EXPECT_EQ(line()->plci_state, 0);
    expect_messages_match_libcapi20();
}

// ---------------------------------------------------------------- closing

// A close during a call whose end does not come completes once, when the
// close timer runs out 5 s later: the line is closed and brought down.
TEST_F(TapiCalls, ACloseWhoseCallDoesNotEndCompletesAfterFiveSeconds) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(tapi->make_call(0, "5000"), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(7000);
    ASSERT_EQ(line()->ncci_state, 7);
    tap.held_back.push_back({0x84, 0, false}); // DISCONNECT_B3_REQ
    NDIS_TAPI_CLOSE r{1, tapi->line(0).hdLine};
    Bytes b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    const std::uint64_t id =
        pc->ndis().submit(*adapter(), ndis::RequestKind::Set, OID_TAPI_CLOSE, b);
    tapi->run_for_ms(4900);
    EXPECT_FALSE(pc->ndis().result(id).finished);
    EXPECT_EQ(line()->link->close_pending, 1);
    tapi->run_for_ms(200);
    const ndis::RequestResult closed = pc->ndis().result(id);
    EXPECT_TRUE(closed.finished);
    EXPECT_EQ(closed.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(line()->link->owner, nullptr);
    EXPECT_EQ(line()->link->close_pending, 0);
    EXPECT_FALSE(adapter()->links.begin()->second.up);
    EXPECT_TRUE(logged("TAPI Close Timeout"));
    tap.held_back.clear();
}

// A close while the call is still being set up waits for the CONNECT_CONF;
// one with an error completes it once: the line is closed and the close
// timer no longer completes anything.
TEST_F(TapiCalls, ACloseCompletesOnAFailedConnectConf) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    tap.held_back.push_back({0x02, 0, false}); // CONNECT_REQ: the driver never sees it
    ASSERT_EQ(tapi->make_call(0, "5000"), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(100);
    CapiLine* l = line();
    ASSERT_EQ(l->plci_state, 1);
    tap.held_back.clear();
    NDIS_TAPI_CLOSE r{1, tapi->line(0).hdLine};
    Bytes b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    const std::uint64_t id =
        pc->ndis().submit(*adapter(), ndis::RequestKind::Set, OID_TAPI_CLOSE, b);
    tapi->run_for_ms(500);
    EXPECT_FALSE(pc->ndis().result(id).finished);
    EXPECT_EQ(l->link->close_pending, 1);
    const std::uint16_t number = puts(0x02, 0x80).at(0)[6] | puts(0x02, 0x80).at(0)[7] << 8;
    Bytes conf{14,
               0,
               static_cast<std::uint8_t>(l->applid),
               static_cast<std::uint8_t>(l->applid >> 8),
               0x02,
               0x81,
               static_cast<std::uint8_t>(number),
               static_cast<std::uint8_t>(number >> 8),
               static_cast<std::uint8_t>(l->address & 0x7F),
               0,
               0,
               0,
               0x03,
               0x20}; // 0x2003: out of PLCI
    wanorva::ProcessMsg(l, conf.data(), static_cast<std::uint32_t>(conf.size()));
    tapi->run_for_ms(100);
    const ndis::RequestResult closed = pc->ndis().result(id);
    EXPECT_TRUE(closed.finished);
    EXPECT_EQ(closed.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l->plci_state, 0);
    EXPECT_EQ(l->link->owner, nullptr);
    EXPECT_EQ(l->link->close_pending, 0);
    EXPECT_EQ(l->link->line_dev_state, static_cast<std::uint32_t>(LINEDEVSTATE_CLOSE));
    // The close timer would have run out by now: nothing completes twice
    // (the host stops the machine on a second completion).
    tapi->run_for_ms(6000);
    EXPECT_FALSE(logged("TAPI Close Timeout"));
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
}

// OUTOFSERVICE ends a call in progress with mode unknown, as DISCONNECTED
// ends it with busy or normal; an idle call stays idle. Each report reaches
// TAPI.
TEST_F(TapiCalls, OutOfServiceEndsTheCallWithModeUnknown) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    struct Case {
        ULONG before;
        std::uint32_t report;
        ULONG after;
        ULONG mode; // of the call-state event; 0: none
    };
    const Case cases[] = {
        {LINECALLSTATE_DIALING, LINEDEVSTATE_OUTOFSERVICE, LINECALLSTATE_DISCONNECTED,
         LINEDISCONNECTMODE_UNKNOWN},
        {LINECALLSTATE_CONNECTED, LINEDEVSTATE_OUTOFSERVICE, LINECALLSTATE_DISCONNECTED,
         LINEDISCONNECTMODE_UNKNOWN},
        {LINECALLSTATE_PROCEEDING, LINEDEVSTATE_OUTOFSERVICE, LINECALLSTATE_DISCONNECTED,
         LINEDISCONNECTMODE_UNKNOWN},
        {LINECALLSTATE_DIALING, LINEDEVSTATE_DISCONNECTED, LINECALLSTATE_DISCONNECTED,
         LINEDISCONNECTMODE_BUSY},
        {LINECALLSTATE_CONNECTED, LINEDEVSTATE_DISCONNECTED, LINECALLSTATE_DISCONNECTED,
         LINEDISCONNECTMODE_NORMAL},
        {LINECALLSTATE_IDLE, LINEDEVSTATE_OUTOFSERVICE, LINECALLSTATE_IDLE, 0},
        {LINECALLSTATE_DISCONNECTED, LINEDEVSTATE_OUTOFSERVICE, LINECALLSTATE_DISCONNECTED, 0},
    };
    wanorva::LinkRecord* link = line()->link;
    wanorva::MiniportAdapter* a = miniport();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.before << " " << c.report);
        const std::size_t events = tapi->events().size();
        wanorva::Acquire(a);
        link->call_state = c.before;
        wanorva::TapiLineDevStateHandler(a, link, c.report);
        wanorva::Release(a);
        tapi->poll();
        EXPECT_EQ(link->call_state, c.after);
        std::vector<ndis::TapiEvent> seen(tapi->events().begin() + events, tapi->events().end());
        std::size_t reports = 0;
        std::size_t calls = 0;
        for (const ndis::TapiEvent& e : seen) {
            if (e.msg == LINE_LINEDEVSTATE) {
                EXPECT_EQ(e.param1, c.report);
                ++reports;
            }
            if (e.msg == LINE_CALLSTATE) {
                EXPECT_EQ(e.param1, c.after);
                EXPECT_EQ(e.param2, c.mode);
                ++calls;
            }
        }
        EXPECT_EQ(reports, 1u);
        EXPECT_EQ(calls, c.mode != 0 ? 1u : 0u);
    }
    link->call_state = LINECALLSTATE_IDLE;
}

// Indications that no table entry takes, or that name another call, are
// answered with their own address and message number, and change nothing.
TEST_F(TapiCalls, DroppedIndicationsAreAnswered) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    CapiLine* l = line();
    const std::uint16_t applid = l->applid;
    struct Case {
        const char* name;
        std::uint8_t command;
        Bytes parameters; // after the address
        std::size_t response_length;
    };
    const Case cases[] = {
        {"ConnectActive", 0x03, {0, 0, 0}, 12},
        {"Disconnect", 0x04, {0x11, 0x34}, 12},
        {"DisconnectB3", 0x84, {0, 0, 0}, 12},
        {"ConnectB3Active", 0x83, {0}, 13},
        {"ResetB3", 0x87, {0}, 12},
        {"DataB3", 0x86, {0, 0, 0, 0, 4, 0, 0x77, 0x66, 0, 0}, 14},
        {"ConnectB3", 0x82, {0}, 15},
        // A second call while the line has one: refused with reject 1,
        // the line keeps its own.
        {"Connect", 0x02, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 19},
    };
    const std::uint32_t address = 0x00020301 | (l->address & 0x7F);
    std::uint16_t number = 0x4321;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes m{0,
                0,
                static_cast<std::uint8_t>(applid),
                static_cast<std::uint8_t>(applid >> 8),
                c.command,
                0x82,
                static_cast<std::uint8_t>(number),
                static_cast<std::uint8_t>(number >> 8)};
        for (int i = 0; i < 4; ++i) {
            m.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
        }
        m.insert(m.end(), c.parameters.begin(), c.parameters.end());
        m[0] = static_cast<std::uint8_t>(m.size());
        const std::size_t before = puts(c.command, 0x83).size();
        const std::uint32_t line_address = l->address;
        const bool in_call = c.command == 0x02;
        l->plci_state = in_call ? 2 : 0;
        wanorva::ProcessMsg(l, m.data(), static_cast<std::uint32_t>(m.size()));
        const auto responses = puts(c.command, 0x83);
        ASSERT_EQ(responses.size(), before + 1);
        const Bytes& r = responses.back();
        ASSERT_EQ(r.size(), c.response_length);
        EXPECT_EQ(r[6] | r[7] << 8, number);
        std::uint32_t answered = 0;
        std::memcpy(&answered, r.data() + 8, 4);
        EXPECT_EQ(answered, address);
        if (c.command == 0x86) {
            EXPECT_EQ(r[12] | r[13] << 8, 0x6677); // the data handle
        }
        if (c.command == 0x02) {
            EXPECT_EQ(r[12], 1); // reject
        }
        EXPECT_EQ(l->address, line_address);
        EXPECT_EQ(l->plci_state, in_call ? 2 : 0);
        EXPECT_EQ(l->ncci_state, 0);
        l->plci_state = 0;
        ++number;
    }
    EXPECT_TRUE(logged("Ignore Message"));
    expect_messages_match_libcapi20();
}

// Every pair of state and message of both tables is either handled or
// ignored with its log line, as the tables give them.
TEST_F(TapiCalls, EveryStateAndMessageIsHandledOrIgnored) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    CapiLine* l = line();
    const std::uint32_t controller = l->address & 0x7F;
    const std::uint32_t plci = controller | 0x0100;
    const std::uint32_t ncci = plci | 0x10000;
    struct Message {
        std::uint8_t command, subcommand;
        Bytes parameters;
    };
    auto send = [&](const Message& m, std::uint32_t address) {
        Bytes b{0,
                0,
                static_cast<std::uint8_t>(l->applid),
                static_cast<std::uint8_t>(l->applid >> 8),
                m.command,
                m.subcommand,
                7,
                0};
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
        }
        b.insert(b.end(), m.parameters.begin(), m.parameters.end());
        b[0] = static_cast<std::uint8_t>(b.size());
        wanorva::ProcessMsg(l, b.data(), static_cast<std::uint32_t>(b.size()));
    };
    auto reset = [&](int plci_state, int ncci_state) {
        l->plci_state = plci_state;
        l->ncci_state = ncci_state;
        l->address = ncci_state != 0 ? ncci : plci_state != 0 ? plci : controller;
        l->connect_pending = 0;
        l->disconnect_pending = 0;
    };
    auto ignored_logs = [&](const char* text) {
        std::size_t n = 0;
        for (const TapRecord& r : tap.records) {
            n += r.command == 0xFF && r.function == orva::MANU_ORVA_LOG_STRING &&
                 r.message.size() > 17 &&
                 std::string(reinterpret_cast<const char*>(r.message.data() + 17)) == text;
        }
        return n;
    };
    // The physical columns; a handled pair is marked in its state's row.
    const Message physical[7] = {
        {0x01, 0x81, {0, 0}},
        {0x02, 0x81, {0x01, 0x20}},
        {0x02, 0x82, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x03, 0x82, {0, 0, 0}},
        {0x04, 0x81, {0, 0}},
        {0x04, 0x82, {0x10, 0x34}},
        {0x41, 0x81, {0, 0}},
    };
    const char* handled_physical[9] = {"..x....", ".x.....", "...x.x.", "x....x.", ".....x.",
                                       "...x.x.", "....xx.", ".......", ".....xx"};
    for (int state = 0; state < 9; ++state) {
        for (int column = 0; column < 7; ++column) {
            SCOPED_TRACE(::testing::Message() << "PLCI state " << state << " column " << column);
            reset(state, 0);
            const std::size_t before = ignored_logs("Ignore Message");
            send(physical[column], column == 2 ? controller | 0x0200 : plci);
            EXPECT_EQ(ignored_logs("Ignore Message") - before,
                      handled_physical[state][column] == 'x' ? 0u : 1u);
        }
    }
    const Message logical[10] = {
        {0x82, 0x81, {0x01, 0x20}},
        {0x82, 0x82, {0}},
        {0x83, 0x82, {0}},
        {0x84, 0x81, {0, 0}},
        {0x84, 0x82, {0, 0, 0}},
        {0x86, 0x81, {1, 0, 0, 0}},
        {0x86, 0x82, {0, 0, 0, 0, 0, 0, 5, 0, 0, 0}},
        {0x87, 0x81, {0, 0}},
        {0x87, 0x82, {0}},
        {0x88, 0x82, {0}},
    };
    const char* handled_logical[8] = {".x........", "x.........", "....x.....", "..x.x.....",
                                      "....x..xx.", "...xxx....", "..........", "....xxx.x."};
    for (int state = 0; state < 8; ++state) {
        for (int column = 0; column < 10; ++column) {
            SCOPED_TRACE(::testing::Message() << "NCCI state " << state << " column " << column);
            reset(8, state);
            const std::size_t before = ignored_logs("Ignore B3 Message");
            send(logical[column], ncci);
            EXPECT_EQ(ignored_logs("Ignore B3 Message") - before,
                      handled_logical[state][column] == 'x' ? 0u : 1u);
        }
    }
    reset(0, 0);
    tapi->run_for_ms(200);
    reset(0, 0);
}

// In the connected state without a B3 connection, a disconnect ends the
// call (with or without a disconnect pending).
TEST_F(TapiCalls, ADisconnectWithoutB3EndsTheCall) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    CapiLine* l = line();
    l->plci_state = 8;
    l->ncci_state = 0;
    l->address = 0x0100 | (l->address & 0x7F);
    l->disconnect_pending = 0;
    EXPECT_TRUE(wanorva::Capi_Disconnect(l));
    EXPECT_EQ(l->plci_state, 6);
    const auto requests = puts(0x04, 0x80);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].size(), 13u);
    tapi->run_for_ms(100);
    l->plci_state = 0;
    l->address &= 0x7F;
}

// An answered call whose B3 connection does not come within 6 s is ended
// as not answered, with a time-out error on the link that the answer
// brought up. The profile answers with automatic detection, which on an
// adapter without AP asks for B2 protocol 1 in the CONNECT_RESP.
TEST_F(IncomingCall, AnAnsweredCallWithoutB3TimesOut) {
    open_line(line_profile(0, 3));
    if (HasFatalFailure()) {
        return;
    }
    // The adapter's AP goes off; the driver tells the line so.
    isdnorva::CapiEntry* capi = driver_entry();
    on_thread([&] { isdnorva::ISDNOrva_EnableAP(capi->cards[0], 0); });
    tapi->run_for_ms(100);
    ASSERT_EQ(line()->ap_state, 0);
    tap.held_back.push_back({0x82, 0, false, 0x83}); // CONNECT_B3_RESP
    tapi->answer_offers = true;
    ASSERT_TRUE(call_in());
    tapi->run_for_ms(1000);
    ASSERT_EQ(adapter()->links.size(), 1u);
    EXPECT_TRUE(adapter()->links.begin()->second.up);
    EXPECT_EQ(call_event(LINECALLSTATE_DISCONNECTED), nullptr);
    // Accept; B1 0, B2 1, B3 0 and four empty configurations; no connected
    // number or subaddress, LLC or additional information.
    const auto answers = puts(0x02, 0x83);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_GE(answers[0].size(), 12u);
    EXPECT_EQ(Bytes(answers[0].begin() + 12, answers[0].end()),
              (Bytes{0, 0, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    tapi->run_for_ms(6000);
    tap.held_back.clear();
    // The client answered as it saw the offer: the answer timer runs 6 s.
    const ndis::TapiEvent* offering = call_event(LINECALLSTATE_OFFERING);
    const ndis::TapiEvent* disconnected = call_event(LINECALLSTATE_DISCONNECTED);
    ASSERT_NE(offering, nullptr);
    ASSERT_NE(disconnected, nullptr);
    EXPECT_NEAR(static_cast<double>(disconnected->at - offering->at), 6000.0 * kMs, 20.0 * kMs);
    EXPECT_EQ(disconnected->param2, LINEDISCONNECTMODE_NOANSWER);
    const ndis::HostLink& link = adapter()->links.begin()->second;
    EXPECT_EQ(link.fragments, (std::vector<ULONG>{WAN_ERROR_TIMEOUT}));
    EXPECT_FALSE(link.up);
    tapi->run_for_ms(500);
    EXPECT_EQ(line()->plci_state, 0);
}

// ---------------------------------------------------------------- multilink

// A profile that asks for multilink sends the multilink request with the
// profile; one whose link entry has no link kind fails the driver's check,
// the bundle is refused, and the line still dials.
TEST_F(TapiCalls, AMultilinkProfileIsRefusedAndTheLineStillDials) {
    open_line(multilink_profile());
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_GE(tap.count(orva::MANU_ORVA_REQUEST_MLP_ON), 1u);
    EXPECT_EQ(line()->mlp_on, 0);
    EXPECT_EQ(line()->mlp_outstanding, 0);
    ASSERT_EQ(tapi->make_call(0, "5000"), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(8000);
    EXPECT_NE(call_event(LINECALLSTATE_CONNECTED), nullptr);
    EXPECT_EQ(puts(0x02, 0x80).size(), 1u);
}

// A valid multilink profile: the driver makes the bundle and the line's
// call goes out and comes up on the bundle's master.
TEST_F(TapiCalls, AValidMultilinkProfileMakesABundleWhoseMasterCarriesTheCall) {
    open_line(multilink_profile(0xAA));
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(line()->mlp_on, 1);
    EXPECT_EQ(line()->mlp_outstanding, 0);
    isdnorva::CapiEntry* capi = driver_entry();
    isdnorva::DevMLP* bundle = isdnorva::FindDevMLP(capi, line()->applid);
    ASSERT_NE(bundle, nullptr);
    ASSERT_NE(bundle->master, nullptr);
    EXPECT_EQ(bundle->dial_links, 1);
    ASSERT_NE(bundle->master->next, nullptr);
    EXPECT_STREQ(bundle->master->next->remote_number, "5000");
    EXPECT_EQ(bundle->master->state, isdnorva::MP_IDLE);
    ASSERT_EQ(tapi->make_call(0, "5000"), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(8000);
    EXPECT_NE(call_event(LINECALLSTATE_CONNECTED), nullptr);
    EXPECT_EQ(puts(0x02, 0x80).size(), 1u);
    // The call is the master's, up to its B3 connection; the slave stays idle.
    EXPECT_EQ(bundle->master->state, isdnorva::MP_PPP);
    EXPECT_EQ(bundle->master->address, line()->address);
    EXPECT_EQ(bundle->master->next->state, isdnorva::MP_IDLE);
    ASSERT_EQ(tapi->drop(0), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(3000);
    EXPECT_EQ(bundle->master->state, isdnorva::MP_IDLE);
}

// A multilink answer that never comes is given up after 5 s, as a refusal:
// the call waiting for it goes out then.
TEST_F(TapiCalls, AMultilinkAnswerThatNeverComesIsGivenUpAfterFiveSeconds) {
    tap.held_back.push_back({0xFF, orva::MANU_ORVA_REQUEST_MLP_ON, false});
    open_line(multilink_profile(), false);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(line()->mlp_outstanding, 1);
    ASSERT_EQ(tapi->make_call(0, "5000"), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(puts(0x02, 0x80).size(), 0u);
    EXPECT_EQ(line()->connect_pending, 1);
    tapi->run_for_ms(2500);
    EXPECT_EQ(line()->mlp_outstanding, 0);
    EXPECT_EQ(line()->mlp_on, 0);
    EXPECT_TRUE(logged("NDISWAN MLP Confirmation Timeout"));
    EXPECT_EQ(puts(0x02, 0x80).size(), 1u);
}

// A multilink request the driver does not take leaves the line as it was.
TEST_F(TapiCalls, AMultilinkRequestThatCannotBeSentIsUndone) {
    tap.held_back.push_back({0xFF, orva::MANU_ORVA_REQUEST_MLP_ON, true});
    open_line(multilink_profile(), false);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(line()->mlp_outstanding, 0);
    EXPECT_EQ(line()->mlp_on, 0);
    EXPECT_EQ(line()->profile_changed, 1);
    EXPECT_TRUE(logged("NDISWAN MLP Request Fail"));
    ASSERT_EQ(tapi->make_call(0, "5000"), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(puts(0x02, 0x80).size(), 1u);
}

// ---------------------------------------------------------------- the requests

struct OidShort {
    NDIS_OID oid;
    ndis::RequestKind kind;
    ULONG minimum;
    ULONG needed;
};

// Each request at every length short of its minimum: INVALID_LENGTH with
// the needed length, nothing done; at its minimum it is taken (and refused,
// if at all, for what it holds). The host's buffers are the requests' own
// lengths under the sanitizer, so a handler that reads past a short request
// is reported.
TEST_F(TapiCalls, EveryRequestRefusesAShortBuffer) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    using K = ndis::RequestKind;
    const OidShort table[] = {
        {OID_TAPI_CONFIG_DIALOG, K::Query, 28, 28},
        {OID_TAPI_DEV_SPECIFIC, K::Query, 24, 24},
        {OID_TAPI_GET_ADDRESS_CAPS, K::Query, 192, 192},
        {OID_TAPI_GET_ADDRESS_ID, K::Query, 24, 24},
        {OID_TAPI_GET_ADDRESS_STATUS, K::Query, 76, 76},
        {OID_TAPI_GET_CALL_ADDRESS_ID, K::Query, 12, 12},
        {OID_TAPI_GET_CALL_INFO, K::Query, 304, 304},
        {OID_TAPI_GET_CALL_STATUS, K::Query, 44, 44},
        {OID_TAPI_GET_DEV_CAPS, K::Query, 248, 248},
        {OID_TAPI_GET_DEV_CONFIG, K::Query, 40, 40},
        {OID_TAPI_GET_EXTENSION_ID, K::Query, 24, 24},
        {OID_TAPI_GET_ID, K::Query, 52, 52},
        {OID_TAPI_GET_LINE_DEV_STATUS, K::Query, 84, 84},
        {OID_TAPI_MAKE_CALL, K::Query, 140, 140},
        {OID_TAPI_NEGOTIATE_EXT_VERSION, K::Query, 20, 20},
        {OID_TAPI_OPEN, K::Query, 16, 16},
        {OID_TAPI_PROVIDER_INITIALIZE, K::Query, 16, 16},
        {OID_TAPI_ACCEPT, K::Set, 16, 16},
        {OID_TAPI_ANSWER, K::Set, 12, 16},
        {OID_TAPI_CLOSE, K::Set, 8, 8},
        {OID_TAPI_CLOSE_CALL, K::Set, 8, 8},
        {OID_TAPI_CONDITIONAL_MEDIA_DETECTION, K::Set, 124, 124},
        {OID_TAPI_DIAL, K::Set, 16, 16},
        {OID_TAPI_DROP, K::Set, 12, 16},
        {OID_TAPI_PROVIDER_SHUTDOWN, K::Set, 4, 4},
        {OID_TAPI_SECURE_CALL, K::Set, 8, 8},
        {OID_TAPI_SELECT_EXT_VERSION, K::Set, 12, 12},
        {OID_TAPI_SEND_USER_USER_INFO, K::Set, 16, 16},
        {OID_TAPI_SET_APP_SPECIFIC, K::Set, 12, 12},
        {OID_TAPI_SET_CALL_PARAMS, K::Set, 40, 40},
        {OID_TAPI_SET_DEFAULT_MEDIA_DETECTION, K::Set, 12, 12},
        {OID_TAPI_SET_DEV_CONFIG, K::Set, 24, 24},
        {OID_TAPI_SET_MEDIA_MODE, K::Set, 12, 12},
        {OID_TAPI_SET_STATUS_MESSAGES, K::Set, 16, 16},
    };
    for (const OidShort& o : table) {
        for (ULONG length = 0; length <= o.minimum; ++length) {
            SCOPED_TRACE(::testing::Message() << std::hex << o.oid << std::dec << " " << length);
            if (o.oid == OID_TAPI_PROVIDER_SHUTDOWN && length == o.minimum) {
                continue; // at the end: it lets the line go
            }
            const ndis::RequestResult r = tapi->request(o.kind, o.oid, Bytes(length, 0));
            if (length == o.minimum) {
                EXPECT_NE(r.status, NDIS_STATUS_INVALID_LENGTH);
                continue;
            }
            EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
            EXPECT_EQ(r.needed, o.needed);
            EXPECT_EQ(r.done, 0u);
        }
    }
    // Unknown in the range.
    const ndis::RequestResult unknown = tapi->request(K::Query, 0x070301FF, Bytes(64, 0));
    EXPECT_EQ(unknown.status, NDIS_STATUS_INVALID_OID);
    EXPECT_EQ(unknown.needed, 0u);
    // The answer request is carried out from 12 bytes.
    NDIS_TAPI_ANSWER answer{};
    answer.hdCall = tapi->line(0).hdLine;
    Bytes twelve(12);
    std::memcpy(twelve.data(), &answer, 12);
    EXPECT_EQ(tapi->request(K::Set, OID_TAPI_ANSWER, twelve).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tapi->line(0).call_state, LINECALLSTATE_IDLE);
    // A shutdown is its request id alone: 4 bytes.
    const ndis::RequestResult shutdown =
        tapi->request(K::Set, OID_TAPI_PROVIDER_SHUTDOWN, Bytes(4, 0));
    EXPECT_EQ(shutdown.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(line()->link->owner, nullptr);
}

// Handles that name no line of the adapter, and device IDs outside it.
TEST_F(TapiCalls, BadHandlesAndDevicesAreRefused) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    using K = ndis::RequestKind;
    struct Bad {
        NDIS_OID oid;
        K kind;
        ULONG size;
        std::size_t field; // offset of the handle or device ID
        NDIS_STATUS status;
    };
    const Bad table[] = {
        {OID_TAPI_OPEN, K::Query, 16, 4, NDIS_STATUS_TAPI_NODRIVER},
        {OID_TAPI_GET_DEV_CAPS, K::Query, 248, 4, NDIS_STATUS_TAPI_NODRIVER},
        {OID_TAPI_GET_EXTENSION_ID, K::Query, 24, 4, NDIS_STATUS_TAPI_NODRIVER},
        {OID_TAPI_GET_ADDRESS_CAPS, K::Query, 192, 4, NDIS_STATUS_TAPI_NODRIVER},
        {OID_TAPI_CLOSE, K::Set, 8, 4, NDIS_STATUS_TAPI_INVALLINEHANDLE},
        {OID_TAPI_SET_STATUS_MESSAGES, K::Set, 16, 4, NDIS_STATUS_TAPI_INVALLINEHANDLE},
        {OID_TAPI_SET_DEFAULT_MEDIA_DETECTION, K::Set, 12, 4, NDIS_STATUS_TAPI_INVALLINEHANDLE},
        {OID_TAPI_CONDITIONAL_MEDIA_DETECTION, K::Set, 124, 4, NDIS_STATUS_TAPI_INVALLINEHANDLE},
        {OID_TAPI_MAKE_CALL, K::Query, 140, 4, NDIS_STATUS_TAPI_INVALLINEHANDLE},
        {OID_TAPI_SELECT_EXT_VERSION, K::Set, 12, 4, NDIS_STATUS_TAPI_INVALLINEHANDLE},
        {OID_TAPI_GET_ADDRESS_ID, K::Query, 24, 4, NDIS_STATUS_TAPI_INVALLINEHANDLE},
        {OID_TAPI_GET_ADDRESS_STATUS, K::Query, 76, 4, NDIS_STATUS_TAPI_INVALLINEHANDLE},
        {OID_TAPI_GET_LINE_DEV_STATUS, K::Query, 84, 4, NDIS_STATUS_TAPI_INVALLINEHANDLE},
        {OID_TAPI_ACCEPT, K::Set, 16, 4, NDIS_STATUS_TAPI_INVALCALLHANDLE},
        {OID_TAPI_ANSWER, K::Set, 16, 4, NDIS_STATUS_TAPI_INVALCALLHANDLE},
        {OID_TAPI_DIAL, K::Set, 16, 4, NDIS_STATUS_TAPI_INVALCALLHANDLE},
        {OID_TAPI_DROP, K::Set, 16, 4, NDIS_STATUS_TAPI_INVALCALLHANDLE},
        {OID_TAPI_CLOSE_CALL, K::Set, 8, 4, NDIS_STATUS_TAPI_INVALCALLHANDLE},
        {OID_TAPI_SECURE_CALL, K::Set, 8, 4, NDIS_STATUS_TAPI_INVALCALLHANDLE},
        {OID_TAPI_SEND_USER_USER_INFO, K::Set, 16, 4, NDIS_STATUS_TAPI_INVALCALLHANDLE},
        {OID_TAPI_SET_APP_SPECIFIC, K::Set, 12, 4, NDIS_STATUS_TAPI_INVALCALLHANDLE},
        {OID_TAPI_SET_CALL_PARAMS, K::Set, 40, 4, NDIS_STATUS_TAPI_INVALCALLHANDLE},
        {OID_TAPI_SET_MEDIA_MODE, K::Set, 12, 4, NDIS_STATUS_TAPI_INVALCALLHANDLE},
        {OID_TAPI_GET_CALL_ADDRESS_ID, K::Query, 12, 4, NDIS_STATUS_TAPI_INVALCALLHANDLE},
        {OID_TAPI_GET_CALL_INFO, K::Query, 304, 4, NDIS_STATUS_TAPI_INVALCALLHANDLE},
        {OID_TAPI_GET_CALL_STATUS, K::Query, 44, 4, NDIS_STATUS_TAPI_INVALCALLHANDLE},
    };
    // The adapter's own token is a live token, but of no link; 7 is a
    // device ID beyond the adapter's one line.
    const ULONG handles[] = {0, tapi->provider_id(), 0xFFFFFFFF, 7};
    for (const Bad& b : table) {
        for (ULONG handle : handles) {
            SCOPED_TRACE(::testing::Message() << std::hex << b.oid << " " << handle);
            Bytes buffer(b.size, 0);
            std::memcpy(buffer.data() + b.field, &handle, 4);
            if (b.status == NDIS_STATUS_TAPI_NODRIVER && handle == 0) {
                continue; // device 0 is the line
            }
            if (b.oid == OID_TAPI_GET_ADDRESS_CAPS || b.oid == OID_TAPI_GET_DEV_CAPS) {
                // A total size that would let the appended fields run
                // past the buffer if it were trusted.
                const ULONG total = 0x10000;
                std::memcpy(buffer.data() + (b.oid == OID_TAPI_GET_DEV_CAPS ? 12 : 16), &total, 4);
            }
            EXPECT_EQ(tapi->request(b.kind, b.oid, buffer).status, b.status);
        }
    }
    EXPECT_EQ(line()->link->call_state, LINECALLSTATE_IDLE);
}

// Offsets and sizes outside the buffer are refused; a total size larger
// than the buffer bounds nothing beyond it.
TEST_F(TapiCalls, OffsetsOutsideTheBufferAreRefused) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    using K = ndis::RequestKind;
    const ULONG hd = tapi->line(0).hdLine;
    // GET_ID with the class beyond the buffer, or straddling its end.
    for (const auto& [offset, size] : std::vector<std::pair<ULONG, ULONG>>{
             {52, 5}, {60, 1}, {0xFFFFFFF0, 0x20}, {50, 0xFFFFFFFF}}) {
        NDIS_TAPI_GET_ID r{};
        r.hdLine = hd;
        r.ulSelect = LINECALLSELECT_LINE;
        r.ulDeviceClassOffset = offset;
        r.ulDeviceClassSize = size;
        r.DeviceID.ulTotalSize = 0x1000;
        Bytes b(sizeof r);
        std::memcpy(b.data(), &r, sizeof r);
        EXPECT_EQ(tapi->request(K::Query, OID_TAPI_GET_ID, b).status, NDIS_STATUS_TAPI_INVALPARAM)
            << offset;
    }
    // GET_ID "tapi/line" with a 27-byte VAR_STRING: needed 28, used 24.
    {
        NDIS_TAPI_GET_ID r{};
        r.hdLine = hd;
        r.ulSelect = LINECALLSELECT_LINE;
        r.ulDeviceClassOffset = 56;
        r.ulDeviceClassSize = 10;
        r.DeviceID.ulTotalSize = 27;
        Bytes b(sizeof r + 4 + 10, 0);
        std::memcpy(b.data(), &r, sizeof r);
        std::memcpy(b.data() + 56, "TAPI/LINE", 10);
        const ndis::RequestResult res = tapi->request(K::Query, OID_TAPI_GET_ID, b);
        EXPECT_EQ(res.status, NDIS_STATUS_SUCCESS);
        NDIS_TAPI_GET_ID back{};
        std::memcpy(&back, res.buffer.data(), sizeof back);
        EXPECT_EQ(back.DeviceID.ulNeededSize, 28u);
        EXPECT_EQ(back.DeviceID.ulUsedSize, 24u);
        EXPECT_EQ(back.DeviceID.ulStringSize, 0u);
    }
    // CONFIG_DIALOG at its 28-byte minimum with room claimed for the name.
    {
        NDIS_TAPI_CONFIG_DIALOG r{};
        r.ulLibraryNameTotalSize = 13;
        Bytes b(sizeof r);
        std::memcpy(b.data(), &r, sizeof r);
        const ndis::RequestResult res = tapi->request(K::Query, OID_TAPI_CONFIG_DIALOG, b);
        EXPECT_EQ(res.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(res.buffer[20], 13); // needed
        EXPECT_EQ(res.buffer[24], 0);  // not written
        b.resize(24 + 13);
        const ndis::RequestResult fits = tapi->request(K::Query, OID_TAPI_CONFIG_DIALOG, b);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(fits.buffer.data() + 24)),
                  "TREMAVIK.DLL");
    }
    // MAKE_CALL with its destination or origination outside the buffer.
    for (int which = 0; which < 2; ++which) {
        NDIS_TAPI_MAKE_CALL r{};
        r.hdLine = hd;
        r.ulDestAddressSize = 4;
        r.ulDestAddressOffset = which == 0 ? 142 : 140;
        r.LineCallParams.ulMediaMode = LINEMEDIAMODE_DIGITALDATA;
        r.LineCallParams.ulMaxRate = 64000;
        r.LineCallParams.ulAddressMode = LINEADDRESSMODE_DIALABLEADDR;
        r.LineCallParams.ulOrigAddressSize = which == 1 ? 8 : 0;
        r.LineCallParams.ulOrigAddressOffset = 140 - 28 + 4 - 2;
        Bytes b(sizeof r + 4, '5');
        std::memcpy(b.data(), &r, sizeof r);
        EXPECT_EQ(tapi->request(K::Query, OID_TAPI_MAKE_CALL, b).status,
                  NDIS_STATUS_TAPI_INVALPARAM)
            << which;
        EXPECT_EQ(line()->plci_state, 0);
    }
    // The device class of GET_DEV_CONFIG and SET_DEV_CONFIG outside the buffer.
    for (NDIS_OID oid : {OID_TAPI_GET_DEV_CONFIG, OID_TAPI_SET_DEV_CONFIG}) {
        Bytes b(oid == OID_TAPI_GET_DEV_CONFIG ? 40 : 24, 0);
        const ULONG offset = static_cast<ULONG>(b.size()) - 2;
        const ULONG size = 5;
        std::memcpy(b.data() + 8, &size, 4);
        std::memcpy(b.data() + 12, &offset, 4);
        EXPECT_EQ(tapi->request(oid == OID_TAPI_GET_DEV_CONFIG ? K::Query : K::Set, oid, b).status,
                  NDIS_STATUS_TAPI_INVALPARAM)
            << std::hex << oid;
    }
    // GET_DEV_CAPS: 247 bytes are short; the appended fields need 248 + 15 + name.
    EXPECT_EQ(tapi->request(K::Query, OID_TAPI_GET_DEV_CAPS, Bytes(247, 0)).needed, 248u);
    {
        NDIS_TAPI_GET_DEV_CAPS r{};
        r.LineDevCaps.ulTotalSize = 0x10000;
        Bytes b(sizeof r + 15, 0);
        std::memcpy(b.data(), &r, sizeof r);
        const ndis::RequestResult res = tapi->request(K::Query, OID_TAPI_GET_DEV_CAPS, b);
        EXPECT_EQ(res.status, NDIS_STATUS_SUCCESS);
        NDIS_TAPI_GET_DEV_CAPS back{};
        std::memcpy(&back, res.buffer.data(), sizeof back);
        EXPECT_EQ(back.LineDevCaps.ulProviderInfoSize, 15u);
        EXPECT_EQ(back.LineDevCaps.ulLineNameSize, 0u);
        const std::string name = std::string(kCardName) + "-Line01";
        EXPECT_EQ(back.LineDevCaps.ulNeededSize, 236u + 15 + name.size() + 1);
        b.resize(sizeof r + 15 + name.size() + 1);
        const ndis::RequestResult all = tapi->request(K::Query, OID_TAPI_GET_DEV_CAPS, b);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.buffer.data() + 12 + 236 + 15)),
                  name);
    }
}

// The second line of a Windows 98 adapter is named after the adapter with
// "-Line02", and its device ID follows the first.
TEST_F(WanTest, TheSecondLineIsNamedLine02) {
    boot_wan(wan_machine(Windows::W98, {WanInstance{"wan1", kCardName, "", {}}}));
    run_for_ms(3000);
    TapiClient tapi(pc->ndis(), *adapter());
    ASSERT_EQ(tapi.initialize(10), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(tapi.lines(), 2u);
    NDIS_TAPI_GET_DEV_CAPS r{};
    r.ulDeviceID = 11;
    r.LineDevCaps.ulTotalSize = 236 + 15 + 32;
    Bytes b(12 + 236 + 15 + 32, 0);
    std::memcpy(b.data(), &r, sizeof r);
    const ndis::RequestResult res =
        tapi.request(ndis::RequestKind::Query, OID_TAPI_GET_DEV_CAPS, b);
    ASSERT_EQ(res.status, NDIS_STATUS_SUCCESS);
    NDIS_TAPI_GET_DEV_CAPS back{};
    std::memcpy(&back, res.buffer.data(), sizeof back);
    ASSERT_NE(back.LineDevCaps.ulLineNameSize, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(res.buffer.data() + 12 +
                                                        back.LineDevCaps.ulLineNameOffset)),
              std::string(kCardName) + "-Line02");
    EXPECT_EQ(back.LineDevCaps.ulPermanentLineID, 2u);
    r.ulDeviceID = 12;
    std::memcpy(b.data(), &r, sizeof r);
    EXPECT_EQ(tapi.request(ndis::RequestKind::Query, OID_TAPI_GET_DEV_CAPS, b).status,
              NDIS_STATUS_TAPI_NODRIVER);
}

// The address's fixed answers: its call features (answer, dial, drop), its
// address feature (make call) while idle, and the rings after which a call
// is not answered; the provider's one extension version, 0x10000, answered
// to a TAPI whose range holds it and refused to one whose range does not.
TEST_F(TapiCalls, TheProviderAndTheAddressGiveTheirFixedAnswers) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    // A query of one request structure, answered in place.
    auto query = [&](NDIS_OID oid, auto r) {
        Bytes b(sizeof r);
        std::memcpy(b.data(), &r, sizeof r);
        const ndis::RequestResult result = tapi->request(ndis::RequestKind::Query, oid, b);
        EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
        std::memcpy(&r, result.buffer.data(), sizeof r);
        return r;
    };
    NDIS_TAPI_GET_ADDRESS_CAPS caps{};
    caps.LineAddressCaps.ulTotalSize = sizeof(LINE_ADDRESS_CAPS);
    const LINE_ADDRESS_CAPS address = query(OID_TAPI_GET_ADDRESS_CAPS, caps).LineAddressCaps;
    EXPECT_EQ(address.ulCallFeatures, 0xC4u);
    EXPECT_EQ(address.ulCallStates, 0x4357u);
    NDIS_TAPI_GET_ADDRESS_STATUS status{};
    status.hdLine = tapi->line(0).hdLine;
    status.LineAddressStatus.ulTotalSize = sizeof(LINE_ADDRESS_STATUS);
    const LINE_ADDRESS_STATUS idle = query(OID_TAPI_GET_ADDRESS_STATUS, status).LineAddressStatus;
    EXPECT_EQ(idle.ulNumRingsNoAnswer, 999u);
    EXPECT_EQ(idle.ulAddressFeatures, 2u);
    struct Versions {
        ULONG low, high;
        NDIS_STATUS status;
    };
    for (const Versions& v : {Versions{0x10000, 0x10000, NDIS_STATUS_SUCCESS},
                              Versions{0, 0xFFFFFFFF, NDIS_STATUS_SUCCESS},
                              Versions{0x10001, 0x20000, NDIS_STATUS_TAPI_INCOMPATIBLEEXTVERSION},
                              Versions{0x8000, 0xFFFF, NDIS_STATUS_TAPI_INCOMPATIBLEEXTVERSION}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << v.low << "-" << v.high);
        NDIS_TAPI_NEGOTIATE_EXT_VERSION r{};
        r.ulLowVersion = v.low;
        r.ulHighVersion = v.high;
        Bytes b(sizeof r);
        std::memcpy(b.data(), &r, sizeof r);
        const ndis::RequestResult result =
            tapi->request(ndis::RequestKind::Query, OID_TAPI_NEGOTIATE_EXT_VERSION, b);
        EXPECT_EQ(result.status, v.status);
        std::memcpy(&r, result.buffer.data(), sizeof r);
        EXPECT_EQ(r.ulExtVersion, v.status == NDIS_STATUS_SUCCESS ? 0x10000u : 0u);
    }
}

// A log text longer than the write buffer is cut so that the message, the
// text and its final NUL fill the 2072 bytes exactly.
TEST_F(TapiCalls, ALongLogTextIsCutWithItsNul) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    const std::string text(3000, 'a');
    wanorva::NDIS_Log_String(line(), text.c_str());
    const TapRecord& r = tap.records.back();
    ASSERT_EQ(r.function, orva::MANU_ORVA_LOG_STRING);
    ASSERT_EQ(r.message.size(), 2072u);
    EXPECT_EQ(r.message[2071], 0);
    EXPECT_EQ(r.message[2070], 'a');
}

// ---------------------------------------------------------------- data over the B channel

// A numbered datagram: its number in the first two octets, then octets
// that follow from the number and the position.
Bytes datagram(std::uint32_t number, std::size_t size) {
    Bytes d(size);
    for (std::size_t i = 0; i < size; ++i) {
        d[i] = i == 0   ? static_cast<std::uint8_t>(number)
               : i == 1 ? static_cast<std::uint8_t>(number >> 8)
                        : static_cast<std::uint8_t>(number * 7 + i);
    }
    return d;
}

// Datagrams of mixed sizes, the smallest and the largest first.
std::vector<Bytes> datagrams(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    constexpr std::size_t largest = wanorva::MAX_DATA;
    std::uniform_int_distribution<std::size_t> size(1, largest);
    std::vector<Bytes> out;
    for (std::size_t n = 0; n < count; ++n) {
        out.push_back(datagram(static_cast<std::uint32_t>(n), n == 0   ? 1
                                                              : n == 1 ? largest
                                                                       : size(random)));
    }
    return out;
}

class WanData : public TapiCalls {
  protected:
    // Dials `number` on the line and waits for CONNECTED; asks for the
    // "ndis" device ID, which lets the line indicate what it receives.
    // Returns the call's link handle (0 when it did not connect).
    ULONG connect(unsigned index, const char* number) {
        if (tapi->make_call(index, number) != NDIS_STATUS_SUCCESS) {
            return 0;
        }
        for (int i = 0; i < 80 && tapi->line(index).call_state != LINECALLSTATE_CONNECTED; ++i) {
            tapi->run_for_ms(100);
        }
        if (tapi->line(index).call_state != LINECALLSTATE_CONNECTED) {
            return 0;
        }
        const ndis::NdisDeviceId id = tapi->get_id_ndis(index);
        return id.status == NDIS_STATUS_SUCCESS ? id.connection : 0;
    }

    // Runs until the link has fewer sends pending than its window, as
    // NDISWAN waits, at most 10 s.
    void wait_for_room(ULONG handle) {
        for (int i = 0; i < 1000; ++i) {
            const ndis::HostLink* link = pc->ndis().link_by_handle(*adapter(), handle);
            if (link == nullptr || link->pended_sends < link->send_window) {
                return;
            }
            tapi->run_for_ms(10);
        }
    }

    // Hands the datagrams to the miniport as NDISWAN does, never more than
    // the link's window pending at once.
    std::vector<std::uint64_t> send_all(ULONG handle, const std::vector<Bytes>& packets) {
        std::vector<std::uint64_t> ids;
        for (const Bytes& p : packets) {
            wait_for_room(handle);
            ids.push_back(pc->ndis().submit_send(*adapter(), handle, p));
            tapi->run_for_ms(10);
        }
        return ids;
    }

    // Runs until the link has received `count` frames, at most `limit_ms`.
    void wait_received(ULONG handle, std::size_t count, std::int64_t limit_ms) {
        for (std::int64_t t = 0; t < limit_ms; t += 100) {
            const ndis::HostLink* link = pc->ndis().link_by_handle(*adapter(), handle);
            if (link == nullptr || link->received.size() >= count) {
                return;
            }
            tapi->run_for_ms(100);
        }
    }

    // Every send was taken: at once, or pended and completed once.
    void expect_all_sent(const std::vector<std::uint64_t>& ids) {
        for (std::uint64_t id : ids) {
            const ndis::SendResult r = pc->ndis().send_result(id);
            ASSERT_TRUE(r.finished);
            if (r.status == NDIS_STATUS_PENDING) {
                EXPECT_TRUE(r.completed);
                EXPECT_EQ(r.completion, NDIS_STATUS_SUCCESS);
            } else {
                EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
            }
        }
    }

    // The DATA_B3_REQs are 22 bytes with flags 0, and their data handles
    // run 1, 2, 3, ...: a put the driver refused gives its handle back, so
    // the next put uses it again.
    void expect_handles_in_sequence(const std::vector<Bytes>& puts) {
        int last = 0;
        for (std::size_t i = 0; i < puts.size(); ++i) {
            ASSERT_EQ(puts[i].size(), 22u);
            EXPECT_EQ(puts[i][20] | puts[i][21] << 8, 0);
            const int handle = puts[i][18] | puts[i][19] << 8;
            EXPECT_TRUE(handle == last || handle == last + 1) << i << ": " << handle;
            last = handle;
        }
    }

    // Boots the Windows 98 machine whose adapter has two lines, line 0
    // dialling with HDLC and line 1 (own number 4712) with X.75, and opens
    // both through TAPI.
    void open_both_lines() {
        Bytes second = line_profile(1);
        const std::uint32_t selector = 1;
        std::memcpy(second.data() + 16, &selector, 4);
        std::memcpy(second.data() + 22, "4712", 4);
        boot_wan(wan_machine(Windows::W98, {WanInstance{"wan1", kCardName, "", {}}},
                             R"("PROFILE1": )" + binary_json(line_profile(0)) +
                                 R"(, "PROFILE2": )" + binary_json(second),
                             kSubscribers));
        run_for_ms(3000);
        ASSERT_NE(line("wan1", 1), nullptr);
        ASSERT_NE(line("wan1", 1)->applid, 0);
        tapi = std::make_unique<TapiClient>(pc->ndis(), *adapter());
        ASSERT_EQ(tapi->initialize(0), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(tapi->lines(), 2u);
        for (unsigned i = 0; i < 2; ++i) {
            ASSERT_EQ(tapi->open(i), NDIS_STATUS_SUCCESS);
            ASSERT_EQ(tapi->set_status_messages(i), NDIS_STATUS_SUCCESS);
        }
    }

    void expect_echoed(ULONG handle, const std::vector<Bytes>& sent) {
        const ndis::HostLink* link = pc->ndis().link_by_handle(*adapter(), handle);
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(link->received.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(link->received[i], sent[i]) << "datagram " << i;
        }
        EXPECT_EQ(link->receive_completes, sent.size());
    }
};

class DataOverTheBChannel : public WanData, public ::testing::WithParamInterface<DialCase> {};

// Datagrams from 1 to 1532 octets go out through the miniport, the peer
// echoes them, and they come back to NDISWAN byte for byte and in order;
// every send completes once; 0 and 1533 octets are refused at once.
TEST_P(DataOverTheBChannel, DatagramsComeBackByteForByte) {
    const DialCase& c = GetParam();
    open_line(line_profile(c.protocol), false);
    if (HasFatalFailure()) {
        return;
    }
    const ULONG handle = connect(0, c.number);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(pc->ndis().send(*adapter(), handle, Bytes{}).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(
        pc->ndis().send(*adapter(), handle, Bytes(std::size_t{wanorva::MAX_DATA} + 1, 1)).status,
        NDIS_STATUS_FAILURE);
    EXPECT_TRUE(logged("ISDNWanSend Error : Data Size"));
    const std::vector<Bytes> sent = datagrams(24, 52);
    const std::vector<std::uint64_t> ids = send_all(handle, sent);
    wait_received(handle, sent.size(), 60000);
    expect_echoed(handle, sent);
    expect_all_sent(ids);
    expect_handles_in_sequence(puts(0x86, 0x80));
    ASSERT_EQ(tapi->drop(0), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(500);
    EXPECT_EQ(pc->ndis().send(*adapter(), handle, sent[0]).status, NDIS_STATUS_FAILURE);
    EXPECT_TRUE(logged("ISDNWanSend Error : Line Disconnected"));
    expect_messages_match_libcapi20();
}

// The line-up gives NDISWAN the line's window as the link's SendWindow,
// and an upload that keeps that many sends pending has as many blocks in
// the driver at once: four over HDLC and V.120, seven over X.75, whose
// blocks are confirmed only when the peer acknowledged their frames, so
// that the link's window of seven frames is used.
TEST_P(DataOverTheBChannel, TheLineLeavesTheDriverItsWindowOfBlocks) {
    const DialCase& c = GetParam();
    static const std::uint32_t kWindows[] = {4, 7, 4}; // HDLC, X.75, V.120
    open_line(line_profile(c.protocol), false);
    if (HasFatalFailure()) {
        return;
    }
    const ULONG handle = connect(0, c.number);
    ASSERT_NE(handle, 0u);
    const ndis::HostLink* link = pc->ndis().link_by_handle(*adapter(), handle);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->send_window, kWindows[c.protocol]);
    std::vector<Bytes> sent;
    std::vector<std::uint64_t> ids;
    std::uint32_t most = 0;
    for (int t = 0; t < 100; ++t) {
        if (link->pended_sends < link->send_window) {
            sent.push_back(datagram(static_cast<std::uint32_t>(sent.size()), 600));
            ids.push_back(pc->ndis().submit_send(*adapter(), handle, sent.back()));
        }
        tapi->run_for_ms(10);
        most = std::max<std::uint32_t>(most, line()->link->unconfirmed_count);
    }
    EXPECT_EQ(most, kWindows[c.protocol]);
    wait_received(handle, sent.size(), 10000);
    expect_echoed(handle, sent);
    expect_all_sent(ids);
}

INSTANTIATE_TEST_SUITE_P(Protocols, DataOverTheBChannel,
                         ::testing::Values(DialCase{"Hdlc", 0, "5000"}, DialCase{"X75", 1, "5011"},
                                           DialCase{"V120", 2, "5020"}),
                         [](const auto& info) { return std::string(info.param.name); });

// While the driver refuses every block and none is unconfirmed, packets
// wait in the link's queue; once it takes blocks again the retry drains
// them, oldest first, and a send behind them does not overtake them.
TEST_F(WanData, PacketsTheDriverRefusedDrainOldestFirst) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    const ULONG handle = connect(0, "5000");
    ASSERT_NE(handle, 0u);
    tap.held_back.push_back({0x86, 0, true}); // DATA_B3_REQ refused
    const std::vector<Bytes> sent = datagrams(wanorva::MAX_TRANSMIT, 7);
    std::vector<std::uint64_t> ids = send_all(handle, {sent.begin(), sent.end() - 1});
    tapi->run_for_ms(300);
    for (std::uint64_t id : ids) {
        EXPECT_EQ(pc->ndis().send_result(id).status, NDIS_STATUS_PENDING);
        EXPECT_FALSE(pc->ndis().send_result(id).completed);
    }
    EXPECT_TRUE(logged("ISDNWanSend Pending : CAPI Send Fail"));
    EXPECT_TRUE(logged("ISDNWanSend Pending : out queue not empty"));
    EXPECT_TRUE(logged("ISDNTransmitFrame Pending : CAPI Send Fail"));
    const std::size_t refused = puts(0x86, 0x80).size();
    tap.held_back.clear();
    // The last one goes after the waiting ones.
    ids.push_back(pc->ndis().submit_send(*adapter(), handle, sent.back()));
    tapi->run_for_ms(200);
    wait_received(handle, sent.size(), 10000);
    expect_echoed(handle, sent);
    expect_all_sent(ids);
    const auto all = puts(0x86, 0x80);
    expect_handles_in_sequence(all);
    // The refused puts took no handle: each used the one after the last taken.
    for (std::size_t i = 0; i < refused; ++i) {
        EXPECT_EQ(all[i][18] | all[i][19] << 8, 1) << i;
    }
}

// A packet refused by the driver waits; on its own, without any further
// send or confirmation, the 100 ms retry sends it.
TEST_F(WanData, TheRetrySendsAWaitingPacketWithoutAConfirmation) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    const ULONG handle = connect(0, "5000");
    ASSERT_NE(handle, 0u);
    tap.held_back.push_back({0x86, 0, true});
    const Bytes packet = datagram(1, 300);
    const std::uint64_t id = pc->ndis().submit_send(*adapter(), handle, packet);
    tapi->run_for_ms(50);
    EXPECT_EQ(pc->ndis().send_result(id).status, NDIS_STATUS_PENDING);
    tap.held_back.clear();
    tapi->run_for_ms(150);
    EXPECT_TRUE(pc->ndis().send_result(id).completed);
    wait_received(handle, 1, 2000);
    expect_echoed(handle, {packet});
}

// The far end clears while packets wait: each completes once, the link
// goes down and TAPI sees DISCONNECTED.
TEST_F(WanData, AClearDuringATransferCompletesEveryWaitingPacket) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    const ULONG handle = connect(0, "5000");
    ASSERT_NE(handle, 0u);
    tap.held_back.push_back({0x86, 0, true});
    const std::vector<std::uint64_t> ids = send_all(handle, datagrams(wanorva::MAX_TRANSMIT, 3));
    tapi->run_for_ms(100);
    ASSERT_TRUE(pc->network()->exchange().clear_call("5000"));
    tapi->run_for_ms(500);
    tap.held_back.clear();
    expect_all_sent(ids);
    EXPECT_TRUE(logged("ReleaseFrameInQueue : SendIdleComplete"));
    EXPECT_TRUE(IsListEmpty(&line()->link->send_queue));
    EXPECT_FALSE(pc->ndis().link_by_handle(*adapter(), handle)->up);
    EXPECT_EQ(tapi->line(0).call_state, LINECALLSTATE_DISCONNECTED);
    EXPECT_GE(line_events(LINEDEVSTATE_DISCONNECTED), 1u);
}

// Each B3 connection numbers its blocks from 1 again.
TEST_F(WanData, EachCallsDataHandlesStartAtOne) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    std::vector<int> handles;
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        const ULONG handle = connect(0, "12");
        ASSERT_NE(handle, 0u);
        const std::vector<Bytes> sent = datagrams(2, 5);
        const std::size_t before = pc->ndis().link_by_handle(*adapter(), handle)->received.size();
        const std::vector<std::uint64_t> ids = send_all(handle, sent);
        wait_received(handle, before + sent.size(), 2000);
        expect_all_sent(ids);
        ASSERT_EQ(tapi->drop(0), NDIS_STATUS_SUCCESS);
        tapi->run_for_ms(500);
        ASSERT_EQ(tapi->close_call(0), NDIS_STATUS_SUCCESS);
    }
    for (const Bytes& m : puts(0x86, 0x80)) {
        handles.push_back(m[18] | m[19] << 8);
    }
    EXPECT_EQ(handles, (std::vector<int>{1, 2, 1, 2}));
}

// An upload that keeps the link's window of sends pending, as NDISWAN does: a send
// completes only once the driver confirmed its block, so the driver holds
// at most its window, and a send never runs far ahead of what left on the
// line (the echoes coming back). The backlog stays in NDISWAN: once the load stops, the last
// datagram comes back within two seconds.
TEST_F(WanData, AnUploadLeavesItsBacklogToNdiswan) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    const ULONG handle = connect(0, "5000");
    ASSERT_NE(handle, 0u);
    const ndis::HostLink* link = pc->ndis().link_by_handle(*adapter(), handle);
    ASSERT_NE(link, nullptr);
    std::vector<Bytes> sent;
    std::vector<std::uint64_t> ids;
    std::size_t ahead = 0;
    for (int t = 0; t < 300; ++t) {
        if (link->pended_sends < link->send_window) {
            sent.push_back(datagram(static_cast<std::uint32_t>(sent.size()), 1500));
            ids.push_back(pc->ndis().submit_send(*adapter(), handle, sent.back()));
        }
        tapi->run_for_ms(10);
        ASSERT_LE(line()->link->unconfirmed_count, std::uint8_t{wanorva::DATA_WINDOW});
        const auto completed =
            static_cast<std::size_t>(std::count_if(ids.begin(), ids.end(), [&](std::uint64_t id) {
                const ndis::SendResult r = pc->ndis().send_result(id);
                return r.finished && (r.status != NDIS_STATUS_PENDING || r.completed);
            }));
        ahead = std::max(ahead, completed - std::min(completed, link->received.size()));
    }
    // The block on the line, the one coming back and the one in the peer.
    EXPECT_LE(ahead, 3u);
    wait_received(handle, sent.size(), 2000);
    expect_echoed(handle, sent);
    expect_all_sent(ids);
}

// A block the driver confirms with an error was not sent: its send
// completes with a failure, is logged and counted, and the sends around
// it go on.
TEST_F(WanData, ASendTheDriverConfirmsWithAnErrorFails) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    const ULONG handle = connect(0, "5000");
    ASSERT_NE(handle, 0u);
    const std::vector<Bytes> sent = datagrams(3, 21);
    const std::uint64_t first = pc->ndis().submit_send(*adapter(), handle, sent[0]);
    tapi->run_for_ms(10);
    tap.spoil_data = 1;
    const std::uint64_t spoiled = pc->ndis().submit_send(*adapter(), handle, sent[1]);
    tapi->run_for_ms(10);
    const std::uint64_t last = pc->ndis().submit_send(*adapter(), handle, sent[2]);
    wait_received(handle, 2, 3000);
    tapi->run_for_ms(500);
    expect_echoed(handle, {sent[0], sent[2]});
    expect_all_sent({first, last});
    const ndis::SendResult r = pc->ndis().send_result(spoiled);
    EXPECT_EQ(r.status, NDIS_STATUS_PENDING);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.completion, NDIS_STATUS_FAILURE);
    EXPECT_EQ(line()->link->sends_failed, 1u);
    EXPECT_TRUE(logged("ISDNWanSend Error : DATA_B3_CONF Not Sent"));
}

// Both lines of a Windows 98 adapter call at once, with different dial
// protocols, carry their own datagrams and are dropped one after the other.
TEST_F(WanData, BothLinesOfAWindows98AdapterCallAtOnce) {
    open_both_lines();
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(tapi->make_call(0, "5000"), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(tapi->make_call(1, "5011"), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(7000);
    ULONG handles[2] = {};
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tapi->call_states(i),
                  (std::vector<ULONG>{LINECALLSTATE_IDLE, LINECALLSTATE_DIALING,
                                      LINECALLSTATE_PROCEEDING, LINECALLSTATE_CONNECTED}));
        const ndis::NdisDeviceId id = tapi->get_id_ndis(i);
        ASSERT_EQ(id.status, NDIS_STATUS_SUCCESS);
        handles[i] = id.connection;
    }
    ASSERT_NE(handles[0], handles[1]);
    EXPECT_EQ(pc->network()->exchange().b_channels_in_use(), 2u);
    EXPECT_EQ(line("wan1", 1)->call_cip, 2);
    const std::vector<Bytes> sent[2] = {datagrams(8, 11), datagrams(8, 12)};
    std::vector<std::uint64_t> ids[2];
    for (std::size_t n = 0; n < sent[0].size(); ++n) {
        for (unsigned i = 0; i < 2; ++i) {
            wait_for_room(handles[i]);
            ids[i].push_back(pc->ndis().submit_send(*adapter(), handles[i], sent[i][n]));
        }
        tapi->run_for_ms(20);
    }
    wait_received(handles[0], sent[0].size(), 20000);
    wait_received(handles[1], sent[1].size(), 20000);
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        expect_echoed(handles[i], sent[i]);
        expect_all_sent(ids[i]);
    }
    ASSERT_EQ(tapi->drop(1), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(500);
    EXPECT_EQ(tapi->line(1).call_state, LINECALLSTATE_DISCONNECTED);
    EXPECT_EQ(tapi->line(0).call_state, LINECALLSTATE_CONNECTED);
    EXPECT_EQ(pc->network()->exchange().calls(), 1u);
    ASSERT_EQ(tapi->drop(0), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(500);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
    for (unsigned i = 0; i < 2; ++i) {
        EXPECT_EQ(tapi->close_call(i), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(tapi->close(i), NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(tapi->shutdown(), NDIS_STATUS_SUCCESS);
    expect_messages_match_libcapi20();
}

// ---------------------------------------------------------------- PPP sessions

constexpr std::uint32_t kIsp = 0x0A000001;    // 10.0.0.1
constexpr std::uint32_t kClient = 0x0A000002; // 10.0.0.2

ppp::Config dial_up_client(const char* secret = "test-secret") {
    ppp::Config c;
    c.name = "client";
    c.seed = 2; // a magic number other than the server's
    c.user = "alice";
    c.secret = secret;
    return c;
}

struct PppCase {
    const char* name;
    // The server's number: called, or with `answer` the caller's.
    const char* number;
    std::size_t datagrams;
    Windows windows = Windows::W2000;
    bool answer = false;
    std::uint8_t protocol = 0; // the line's dial protocol
};

void PrintTo(const PppCase& c, std::ostream* os) {
    *os << c.name;
}

// The network's PPP server as a caller: PAP, the addresses of the
// subscribers' servers, an echo of every datagram.
models::Subscriber calling_server(const char* number) {
    models::Subscriber s;
    s.number = number;
    ppp::Config c;
    c.name = "server";
    c.authenticate = ppp::Auth::Pap;
    c.accounts = {{"alice", "test-secret"}};
    c.address = kIsp;
    c.peer_address = kClient;
    c.echo = true;
    s.behaviour.ppp = c;
    return s;
}

// Datagrams of mixed sizes, mostly small, some up to the MRU; the first
// is the largest.
std::vector<ppp::Octets> ip_datagrams(std::size_t count) {
    std::vector<ppp::Octets> sent;
    std::mt19937 random(52);
    std::uniform_int_distribution<int> small(24, 200);
    std::uniform_int_distribution<int> large(201, 1500);
    for (std::uint32_t n = 0; n < count; ++n) {
        const std::size_t size = n == 0 ? 1500 : n % 8 == 0 ? large(random) : small(random);
        sent.push_back(ppp::datagram(n, size, kClient, kIsp));
    }
    return sent;
}

// One dial-up session of the NDIS host with the network's PPP server on
// the other end of the call: on the channel's HDLC framing, or inside its
// X.75 or V.120 link.
struct PppCall {
    ULONG handle = 0;
    models::ppp::ChannelPeer* framed = nullptr;
    models::ppp::CarriedPeer* carried = nullptr;
    std::unique_ptr<ndis::PppSession> client;
    std::vector<ppp::Octets> sent;
    std::size_t next = 0;
    // Frames the server's channel lost or corrupted on purpose, once the
    // call is gone (with its server).
    std::size_t lost = 0;

    ppp::Engine& server() { return framed ? framed->engine() : carried->engine(); }
    std::size_t faults() const { return framed ? framed->lost() + framed->corrupted() : lost; }
    bool open() const { return client->engine().network_open(); }
    // Keeps the client's backlog filled; true once everything went out and
    // came back (or frames were lost, which PPP does not repeat).
    bool pump() {
        while (next < sent.size() && client->backlog() < 8) {
            EXPECT_TRUE(client->engine().send_datagram(sent[next++]));
        }
        return next == sent.size() && client->backlog() == 0 && client->outstanding() == 0 &&
               (client->engine().datagrams().size() >= sent.size() || faults() != 0);
    }
    bool all_back() const { return client->engine().datagrams().size() >= sent.size(); }
    bool closed() const { return client->engine().lcp() == ppp::State::Closed; }
};

class PppRun : public WanData {
  protected:
    // Runs the machine and the sessions together.
    void run_sessions(const std::vector<PppCall*>& calls, std::int64_t ms,
                      const std::function<bool()>& done = {}) {
        for (std::int64_t t = 0; t < ms && !(done && done()); t += 10) {
            tapi->run_for_ms(10);
            for (PppCall* c : calls) {
                c->client->poll();
            }
        }
    }
    bool all(const std::vector<PppCall*>& calls, bool (PppCall::*what)()) {
        return std::all_of(calls.begin(), calls.end(), [&](PppCall* c) { return (c->*what)(); });
    }
    bool all(const std::vector<PppCall*>& calls, bool (PppCall::*what)() const) {
        return std::all_of(calls.begin(), calls.end(), [&](PppCall* c) { return (c->*what)(); });
    }

    // The server of the call to or from `number`, the client's session on
    // `handle`, `count` datagrams to send.
    void begin(PppCall& call, ULONG handle, const char* number, std::size_t count,
               const char* secret = "test-secret") {
        call.handle = handle;
        models::Exchange& exchange = pc->network()->exchange();
        call.framed = exchange.ppp_peer(number);
        call.carried = exchange.carried_ppp_peer(number);
        ASSERT_TRUE(call.framed != nullptr || call.carried != nullptr);
        call.client = std::make_unique<ndis::PppSession>(pc->ndis(), *adapter(), handle,
                                                         dial_up_client(secret));
        call.sent = ip_datagrams(count);
        call.client->start();
    }

    // LCP, the authentication and IPCP open, the link's framing is set,
    // the datagrams go out and come back (the server echoes them) byte for
    // byte, an LCP echo is answered and Terminate closes LCP; then every
    // call is dropped. Returns what the tap must show: the control packets
    // of both ends of each call.
    std::vector<std::vector<models::testing::PppPacket>>
    carry_and_close(const std::vector<PppCall*>& calls) {
        std::vector<std::vector<models::testing::PppPacket>> expected;
        run_sessions(calls, 20000, [&] { return all(calls, &PppCall::open); });
        for (PppCall* c : calls) {
            EXPECT_TRUE(c->open());
            EXPECT_TRUE(c->server().network_open());
            EXPECT_EQ(c->client->engine().address(), kClient);
            EXPECT_EQ(c->client->link_info_sets(), 1u);
            EXPECT_EQ(c->client->link_info_result().status, NDIS_STATUS_SUCCESS);
        }
        if (!all(calls, &PppCall::open)) {
            return expected;
        }
        run_sessions(calls, 600000, [&] { return all(calls, &PppCall::pump); });
        // What the server still echoes arrives within a second.
        run_sessions(calls, 1000, [&] { return all(calls, &PppCall::all_back); });
        for (PppCall* c : calls) {
            // Lost or corrupted frames lose datagrams: PPP does not repeat them.
            if (c->faults() == 0) {
                EXPECT_EQ(c->server().datagrams(), c->sent);
                EXPECT_EQ(c->client->engine().datagrams().size(), c->sent.size());
                EXPECT_TRUE(c->client->engine().datagrams() == c->sent) << [&] {
                    // Which datagrams came back other than they went: their
                    // place, and the sizes sent and received.
                    const auto& got = c->client->engine().datagrams();
                    std::string t;
                    for (std::size_t k = 0; k < got.size() && k < c->sent.size(); ++k) {
                        if (got[k] != c->sent[k]) {
                            t += std::to_string(k) + ": " + std::to_string(c->sent[k].size()) +
                                 " -> " + std::to_string(got[k].size()) + " ";
                        }
                    }
                    return t;
                }();
            } else {
                EXPECT_GT(c->client->engine().datagrams().size(), c->sent.size() / 2);
            }
            EXPECT_EQ(c->client->refused(), 0u);
            EXPECT_TRUE(c->client->engine().echo_request());
        }
        run_sessions(calls, 200);
        for (PppCall* c : calls) {
            EXPECT_GE(c->client->engine().counters().echo_replies,
                      c->framed == nullptr || c->framed->lost() == 0 ? 1u : 0u);
            c->client->engine().close(pc->kernel().uptime());
        }
        run_sessions(calls, 7000, [&] { return all(calls, &PppCall::closed); });
        for (unsigned i = 0; i < calls.size(); ++i) {
            EXPECT_TRUE(calls[i]->closed());
            expected.push_back(models::testing::ppp_transcript_view(calls[i]->client->engine(),
                                                                    calls[i]->server()));
            calls[i]->lost = calls[i]->faults();
            calls[i]->framed = nullptr;
            calls[i]->carried = nullptr;
            EXPECT_EQ(tapi->drop(i), NDIS_STATUS_SUCCESS);
        }
        tapi->run_for_ms(500);
        for (PppCall* c : calls) {
            EXPECT_FALSE(pc->ndis().link_by_handle(*adapter(), c->handle)->up);
        }
        return expected;
    }

    // tshark reads every frame of the PPP taps of both channels without a
    // malformed packet, each call's session is on a channel of its own
    // with at least its datagrams both ways, and the channel shows the
    // same control packets as one of the calls' transcripts (exactly when
    // no frame was lost on purpose). Shuts the machine down first.
    void expect_taps(const std::vector<PppCall*>& calls,
                     const std::vector<std::vector<models::testing::PppPacket>>& expected) {
        pc->shutdown();
        if (!models::testing::have_tshark()) {
            ADD_FAILURE() << "tshark is not installed; scripts/setup installs it";
            return;
        }
        std::size_t frames = 0, sessions = 0, sent = 0, lost = 0;
        for (PppCall* c : calls) {
            sent = std::max(sent, c->sent.size());
            lost += c->faults();
        }
        for (const char* channel : {"B1", "B2"}) {
            const auto view = models::testing::ppp_tap_view(
                run_dir / (std::string("line-a-") + channel + "-ppp.pcapng"));
            ASSERT_TRUE(view.has_value()) << [&] {
                std::string t;
                for (const auto& e : std::filesystem::directory_iterator(run_dir)) {
                    t += e.path().filename().string() + " ";
                }
                return t;
            }();
            EXPECT_EQ(view->malformed, 0u) << view->text;
            if (view->frames == 0) {
                continue;
            }
            ++sessions;
            frames = std::min(frames == 0 ? view->frames : frames, view->frames);
            if (lost == 0) {
                EXPECT_TRUE(std::find(expected.begin(), expected.end(), view->packets) !=
                            expected.end())
                    << channel << ": " << view->text;
            } else {
                // The tap sees what reached the line: lost frames are missing,
                // corrupted ones fail the check sequence.
                ASSERT_EQ(expected.size(), 1u);
                EXPECT_LE(view->packets.size(), expected[0].size());
            }
        }
        EXPECT_EQ(sessions, calls.size());
        EXPECT_GE(frames, 2 * sent / (lost == 0 ? 1 : 2));
    }
};

class PppSessions : public PppRun, public ::testing::WithParamInterface<PppCase> {};
class PppLines : public PppRun {};
class PppControl : public PppRun {};

// A dial-up session to the network's PPP server (or the server's call,
// answered), on the channel's HDLC framing or inside X.75 or V.120.
TEST_P(PppSessions, OpenCarryAndClose) {
    const PppCase& c = GetParam();
    open_line(line_profile(c.protocol), c.answer, c.windows);
    if (HasFatalFailure()) {
        return;
    }
    ULONG handle = 0;
    if (c.answer) {
        tapi->answer_offers = true;
        ASSERT_TRUE(pc->network()->exchange().place_call(calling_server(c.number), "4711"));
        for (int i = 0; i < 50 && tapi->line(0).call_state != LINECALLSTATE_CONNECTED; ++i) {
            tapi->run_for_ms(100);
        }
        ASSERT_EQ(tapi->line(0).call_state, LINECALLSTATE_CONNECTED);
        const ndis::NdisDeviceId id = tapi->get_id_ndis(0);
        ASSERT_EQ(id.status, NDIS_STATUS_SUCCESS);
        handle = id.connection;
    } else {
        handle = connect(0, c.number);
    }
    ASSERT_NE(handle, 0u);
    PppCall call;
    begin(call, handle, c.number, c.datagrams);
    if (HasFatalFailure()) {
        return;
    }
    const auto expected = carry_and_close({&call});
    expect_taps({&call}, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, PppSessions,
    ::testing::Values(PppCase{"Pap", "5100", 1000}, PppCase{"ChapWithLostFrames", "5101", 100},
                      PppCase{"PapWindows98", "5100", 1000, Windows::W98},
                      PppCase{"PapAnswered", "6100", 1000, Windows::W2000, true},
                      PppCase{"PapInsideX75", "5110", 1000, Windows::W2000, false, 1},
                      PppCase{"PapInsideV120", "5120", 1000, Windows::W2000, false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Both lines of a Windows 98 adapter carry a PPP session at once, one on
// HDLC framing, the other inside X.75, each with its own server; each
// channel's tap shows its own session.
TEST_F(PppLines, BothLinesOfAWindows98AdapterCarrySessionsAtOnce) {
    open_both_lines();
    if (HasFatalFailure()) {
        return;
    }
    const char* numbers[2] = {"5100", "5110"};
    PppCall calls[2];
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const ULONG handle = connect(i, numbers[i]);
        ASSERT_NE(handle, 0u);
        begin(calls[i], handle, numbers[i], 1000);
        if (HasFatalFailure()) {
            return;
        }
    }
    ASSERT_NE(calls[0].framed, nullptr);
    ASSERT_NE(calls[1].carried, nullptr);
    EXPECT_EQ(pc->network()->exchange().b_channels_in_use(), 2u);
    const auto expected = carry_and_close({&calls[0], &calls[1]});
    ASSERT_EQ(expected.size(), 2u);
    expect_taps({&calls[0], &calls[1]}, expected);
}

// A control frame goes ahead of the data that waits in the dial-up
// client: during an upload that keeps datagrams of 1500 octets waiting,
// an LCP echo comes back within 1.5 s.
TEST_F(PppControl, AnEchoGoesAheadOfTheWaitingData) {
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    const ULONG handle = connect(0, "5100");
    ASSERT_NE(handle, 0u);
    PppCall call;
    begin(call, handle, "5100", 0);
    if (HasFatalFailure()) {
        return;
    }
    run_sessions({&call}, 20000, [&] { return call.open(); });
    ASSERT_TRUE(call.open());
    for (std::uint32_t n = 0; n < 100; ++n) {
        call.sent.push_back(ppp::datagram(n, 1500, kClient, kIsp));
    }
    run_sessions({&call}, 2000, [&] { return call.pump() && false; });
    ASSERT_GE(call.client->backlog(), 4u);
    const std::uint64_t replies = call.client->engine().counters().echo_replies;
    ASSERT_TRUE(call.client->engine().echo_request());
    const std::int64_t sent_at = pc->kernel().uptime();
    run_sessions({&call}, 5000, [&] {
        call.pump();
        return call.client->engine().counters().echo_replies > replies;
    });
    EXPECT_GT(call.client->engine().counters().echo_replies, replies);
    EXPECT_LE(pc->kernel().uptime() - sent_at, 15 * kernel::kUnitsPerSecond / 10);
}

struct EndCase {
    const char* name;
    const char* secret;
    bool cleared; // by the network, in the middle of a transfer
    ndis::SessionEnd end;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class PppEnds : public PppRun, public ::testing::WithParamInterface<EndCase> {};

// A session that ends under the dial-up client: the network clears the
// call in the middle of a transfer, or the server refuses the client's
// secret (its Authenticate-Nak, then its Terminate). Either way every NDIS
// send completes, the session closes, says why and hangs up: the call is
// idle and the network has no call left.
TEST_P(PppEnds, CloseTheSessionAndHangUp) {
    const EndCase& c = GetParam();
    open_line(line_profile(0), false);
    if (HasFatalFailure()) {
        return;
    }
    const ULONG handle = connect(0, "5100");
    ASSERT_NE(handle, 0u);
    PppCall call;
    begin(call, handle, "5100", 400, c.secret);
    if (HasFatalFailure()) {
        return;
    }
    std::vector<ndis::SessionEnd> asked;
    call.client->on_hang_up([&](ndis::SessionEnd why) {
        asked.push_back(why);
        tapi->drop(0);
        tapi->close_call(0);
    });
    if (c.cleared) {
        run_sessions({&call}, 20000, [&] { return call.open(); });
        ASSERT_TRUE(call.open());
        run_sessions({&call}, 1000, [&] { return call.pump() && false; });
        ASSERT_GT(call.client->outstanding(), 0u);
        ASSERT_TRUE(pc->network()->exchange().clear_call("5100"));
    }
    run_sessions({&call}, 15000, [&] { return !asked.empty(); });
    run_sessions({&call}, 1000);
    EXPECT_EQ(asked, std::vector<ndis::SessionEnd>{c.end});
    EXPECT_EQ(call.client->end(), c.end);
    EXPECT_FALSE(call.open());
    EXPECT_TRUE(call.client->engine().lcp() == ppp::State::Initial ||
                call.client->engine().lcp() == ppp::State::Closed)
        << ppp::state_name(call.client->engine().lcp());
    EXPECT_EQ(call.client->outstanding(), 0u);
    EXPECT_EQ(call.client->backlog(), 0u);
    EXPECT_TRUE(IsListEmpty(&line()->link->send_queue));
    EXPECT_TRUE(IsListEmpty(&line()->link->unconfirmed));
    EXPECT_EQ(tapi->line(0).call_state, LINECALLSTATE_IDLE);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, PppEnds,
                         ::testing::Values(EndCase{"ClearedByTheNetwork", "test-secret", true,
                                                   ndis::SessionEnd::LineDown},
                                           EndCase{"RefusedSecret", "wrong-secret", false,
                                                   ndis::SessionEnd::AuthenticationFailed}),
                         [](const auto& info) { return std::string(info.param.name); });

// Dial-up networking over a bundle that grows and shrinks with the load:
// the line's profile asks for multilink with bandwidth on demand (10 s
// periods); the dial-up client's PPP session comes up on the master, its
// load brings the slave in (it joins the network server's bundle), datagrams
// cross both channels once and in order both ways, and an idle spell drops
// the slave again. Each step as both sides show it: TAPI sees one call,
// dialled, connected at 64000 bit/s throughout and idle after the hang-up,
// with no event while the slave comes and goes (the line is the bundle's
// client and sees one CAPI connection); the bundle's status, as the
// multilink control reads it with the status monitor's log open, shows the
// master running, the slave dialled, running, dropped and idle, the nominal
// bandwidth of one channel, then two, then one, and the master idle at the
// end. tshark's reassembly of both channels' taps agrees with the server's
// router: each datagram once, in the bundle's order, both ways.
TEST_F(WanData, DialUpNetworkingOverABundleThatGrowsAndShrinksWithTheLoad) {
    Bytes profile = multilink_profile(0xAA);
    profile[92] = 1;  // bandwidth on demand
    profile[94] = 50; // add at 50 percent
    profile[95] = 30; // drop below 30 percent
    profile[96] = 10; // add and drop periods of 10 s
    profile[98] = 10;
    open_line(profile);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(line()->mlp_on, 1);
    isdnorva::DevMLP* bundle = isdnorva::FindDevMLP(driver_entry(), line()->applid);
    ASSERT_NE(bundle, nullptr);
    const std::uint16_t bundle_id = line()->applid;
    // The status monitor reads the driver's log: the bundle keeps its link table.
    auto admin = std::make_unique<AdminDevice>(*pc);
    ASSERT_EQ(admin->open_log(), STATUS_SUCCESS);
    auto status = [&] {
        NTSTATUS result = STATUS_PENDING;
        const orva::MlpStatus s = admin->mlp_status(bundle_id, &result);
        EXPECT_EQ(result, STATUS_SUCCESS);
        return s;
    };
    auto rate = [&] {
        NDIS_STATUS result = NDIS_STATUS_FAILURE;
        const LINE_CALL_INFO info = tapi->call_info(0, &result);
        EXPECT_EQ(result, NDIS_STATUS_SUCCESS);
        return info.ulRate;
    };

    const ULONG handle = connect(0, "5200");
    ASSERT_NE(handle, 0u);
    ndis::PppSession session(pc->ndis(), *adapter(), handle, dial_up_client());
    session.start();
    // Every change of the slave's entry in the link table, as the run goes.
    std::vector<std::uint8_t> slave_states;
    auto run = [&](std::int64_t ms, const std::function<bool()>& done) {
        for (std::int64_t t = 0; t < ms && !done(); t += 10) {
            tapi->run_for_ms(10);
            session.poll();
            const std::uint8_t now = bundle->status.links[1].status;
            if (slave_states.empty() || slave_states.back() != now) {
                slave_states.push_back(now);
            }
        }
        return done();
    };
    ASSERT_TRUE(run(20000, [&] { return session.engine().network_open(); }));

    // The master's connect.
    EXPECT_EQ(tapi->call_states(0), (std::vector<ULONG>{LINECALLSTATE_IDLE, LINECALLSTATE_DIALING,
                                                        LINECALLSTATE_CONNECTED}));
    EXPECT_EQ(line_events(LINEDEVSTATE_CONNECTED), 1u);
    EXPECT_EQ(rate(), 64000u);
    const std::size_t tapi_events = tapi->events().size();
    orva::MlpStatus s = status();
    EXPECT_EQ(s.mode, orva::MLP_MODE_DIAL_AUTOMATIC);
    ASSERT_EQ(s.link_count, 2);
    EXPECT_EQ(s.links[0].applid, bundle_id);
    EXPECT_EQ(s.links[0].status, orva::MLP_LINK_RUNNING);
    EXPECT_EQ(s.links[0].line, 1);
    EXPECT_STREQ(s.links[0].controller_name, kCardName);
    EXPECT_EQ(s.links[1].applid, bundle->master->next->applid);
    EXPECT_EQ(s.links[1].status, orva::MLP_LINK_IDLE);
    EXPECT_EQ(s.nominal_bandwidth, 8000u);
    EXPECT_EQ(s.add_threshold, 4000u);

    // Load brings the slave in.
    ppp::Router& router = pc->network()->exchange().ppp_router("isp");
    std::vector<ppp::Octets> sent;
    auto loaded = [&](const std::function<bool()>& done) {
        return [&, done] {
            while (session.backlog() < 8) {
                sent.push_back(
                    ppp::datagram(static_cast<std::uint32_t>(sent.size()), 1000, kClient, kIsp));
                EXPECT_TRUE(session.engine().send_datagram(sent.back()));
            }
            return done();
        };
    };
    auto joined = [&] { return bundle->ppp.multilink_links == 2; };
    ASSERT_TRUE(run(40000, loaded(joined))) << "load brings the slave in";
    ASSERT_EQ(router.bundles().size(), 1u);
    EXPECT_EQ(router.bundles().front()->links.size(), 2u);
    const std::uint64_t on_slave = router.bundles().front()->received[1];
    run(3000, loaded([] { return false; }));
    EXPECT_GT(router.bundles().front()->received[1], on_slave + 5) << "the slave carries";
    s = status();
    EXPECT_EQ(s.link_count, 2);
    EXPECT_EQ(s.links[0].status, orva::MLP_LINK_RUNNING);
    EXPECT_EQ(s.links[1].status, orva::MLP_LINK_RUNNING);
    EXPECT_EQ(s.nominal_bandwidth, 16000u);
    EXPECT_EQ(s.add_threshold, 8000u);
    EXPECT_EQ(tapi->line(0).call_state, LINECALLSTATE_CONNECTED);
    EXPECT_EQ(rate(), 64000u);

    // An idle spell drops it.
    ASSERT_TRUE(run(30000, [&] { return bundle->ppp.multilink_links == 1; }))
        << "an idle spell drops the slave";
    run(5000, [&] { return bundle->status.links[1].status == orva::MLP_LINK_IDLE; });
    s = status();
    EXPECT_EQ(s.links[0].status, orva::MLP_LINK_RUNNING);
    EXPECT_EQ(s.links[1].status, orva::MLP_LINK_IDLE);
    EXPECT_EQ(s.nominal_bandwidth, 8000u);
    EXPECT_EQ(slave_states,
              (std::vector<std::uint8_t>{orva::MLP_LINK_IDLE, orva::MLP_LINK_DIALLING,
                                         orva::MLP_LINK_RUNNING, orva::MLP_LINK_DROPPING,
                                         orva::MLP_LINK_IDLE}));
    EXPECT_EQ(tapi->line(0).call_state, LINECALLSTATE_CONNECTED);
    EXPECT_EQ(rate(), 64000u);
    EXPECT_EQ(tapi->events().size(), tapi_events) << "TAPI sees nothing of the slave";
    EXPECT_EQ(router.bundles().front()->links.size(), 1u);
    run(3000, [&] { return session.engine().datagrams().size() >= sent.size(); });
    const ppp::Engine& isp = *router.bundles().front()->links.front();
    EXPECT_TRUE(isp.datagrams() == sent) << "the server: each once, in order";
    EXPECT_TRUE(session.engine().datagrams() == sent) << "the client: each echo once, in order";
    EXPECT_EQ(session.refused(), 0u);
    const ppp::BundleCounters counters = router.bundles().front()->counters;

    // The hang-up.
    ASSERT_EQ(tapi->drop(0), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(3000);
    EXPECT_EQ(tapi->line(0).call_state, LINECALLSTATE_DISCONNECTED);
    ASSERT_EQ(tapi->close_call(0), NDIS_STATUS_SUCCESS);
    tapi->run_for_ms(100);
    EXPECT_EQ(
        tapi->call_states(0),
        (std::vector<ULONG>{LINECALLSTATE_IDLE, LINECALLSTATE_DIALING, LINECALLSTATE_CONNECTED,
                            LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}));
    EXPECT_EQ(bundle->master->state, isdnorva::MP_IDLE);
    s = status();
    EXPECT_EQ(s.links[0].status, orva::MLP_LINK_IDLE);
    EXPECT_EQ(s.links[1].status, orva::MLP_LINK_IDLE);
    EXPECT_EQ(s.nominal_bandwidth, 0u);
    ASSERT_EQ(admin->close_log(), STATUS_SUCCESS);
    admin.reset();
    pc->shutdown();

    // tshark's reassembly of the merged taps: the datagrams the router
    // rebuilt, each once and in the bundle's order, over both channels.
    if (!models::testing::have_tshark()) {
        ADD_FAILURE() << "tshark is not installed; scripts/setup installs it";
        return;
    }
    const auto view = models::testing::line_bundle_tap_view(run_dir);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->malformed, 0u) << view->text;
    std::vector<std::uint16_t> expected(sent.size());
    std::iota(expected.begin(), expected.end(), std::uint16_t{0});
    for (const auto direction : {models::testing::kToNetwork, models::testing::kToPc}) {
        SCOPED_TRACE(direction);
        EXPECT_EQ(view->ids_in_sequence(direction), expected);
        const auto per_channel = view->datagrams_per_channel(direction);
        ASSERT_EQ(per_channel.size(), 2u);
        EXPECT_GT(per_channel[0], 5u);
        EXPECT_GT(per_channel[1], 5u);
    }
    EXPECT_EQ(counters.fragments_lost + counters.frames_dropped + counters.stale, 0u);
    EXPECT_EQ(view->fragments[models::testing::kToNetwork][0] +
                  view->fragments[models::testing::kToNetwork][1],
              counters.fragments_in);
    EXPECT_EQ(view->fragments[models::testing::kToPc][0] +
                  view->fragments[models::testing::kToPc][1],
              counters.fragments_out);
}

} // namespace
} // namespace orva::test
