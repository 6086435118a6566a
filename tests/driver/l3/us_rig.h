// The rig of the U.S. switch variants: the driver's layer 3 on its LAPD
// and the test layer 1, alone on bus A of the variant's North-American
// family, with its endpoints' SPIDs and directory numbers, and terminal
// 21 on the EURO ISDN bus B.
#pragma once

#include "exchange_rig.h"

#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace isdnorva::testing {

namespace q931 = orva::models::q931;
using orva::models::Direction;
using Message = q931::Message;

inline constexpr const char* kSpid1 = "0155510010";
inline constexpr const char* kSpid2 = "0155510020";

struct UsVariant {
    const char* name;
    u8 index;
    const char* family;
    bool endpoints;     // two SPIDs and their directory numbers
    const char* fields; // more fields of line A
};

inline std::ostream& operator<<(std::ostream& os, const UsVariant& v) {
    return os << v.name;
}

// A message the adapter sent, as the exchange logged it.
struct Sent {
    u8 type;
    int cause; // -1: none
    bool operator==(const Sent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Sent& s) {
    os << q931::message_name(s.type);
    if (s.cause >= 0) {
        os << " cause " << s.cause;
    }
    return os;
}

inline Sent sent(Message type, int cause = -1) {
    return {static_cast<u8>(type), cause};
}

inline Bytes keypad(const std::string& digits) {
    Bytes e(2 + digits.size());
    e[0] = 0x2C;
    e[1] = static_cast<u8>(digits.size());
    std::copy(digits.begin(), digits.end(), e.begin() + 2);
    return e;
}

class UsRig : public OnTheExchange {
  protected:
    UsRig() : OnTheExchange("driver-l3-us-") {}
    // The adapter of the variant on line A, its layer 1 activated by the
    // terminal side; `fields` go into line A beside the variant's own.
    void build(const UsVariant& v, const std::string& fields = "") {
        ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
        variant_ = v;
        boot(v.index);
        lapd_below = true;
        if (v.endpoints) {
            std::strncpy(context->tei_state[0].spid, kSpid1, SPID_ENDPOINT_CHARS);
            std::strncpy(context->tei_state[1].spid, kSpid2, SPID_ENDPOINT_CHARS);
        }
        std::string line_a =
            std::string(R"({"name": "A", "switch": ")") + v.family + "\"" + v.fields + fields;
        if (v.endpoints) {
            line_a += std::string(R"(, "endpoints": [{"spid": ")") + kSpid1 +
                      R"(", "number": "5551001"}, {"spid": ")" + kSpid2 +
                      R"(", "number": "5551002"}])";
        }
        line_a += "}";
        const std::string text = R"({"seed": 7, "lines": [)" + line_a + R"(, {"name": "B"}],
                "subscribers": [{"number": "21", "line": "B"},)" +
                                 (v.endpoints ? "" : R"({"number": "5551002", "line": "A"},)") +
                                 R"({"number": "30", "behaviour": "busy"}], "taps": ")" +
                                 scratch_.dir.string() + "\"}";
        net_ = std::make_unique<orva::models::Network>(
            kernel, orva::machine_desc::RawSection{nlohmann::json::parse(text), "/network"},
            "test.json", 1);
        layer1_ = std::make_unique<LineLayer1>(context.get(), net_->line("A"));
        t21_ = std::make_unique<ScriptTerminal>(kernel, net_->line("B"), "21", 0x2121);
        t21_->request_tei();
        run_ms(100);
        ASSERT_TRUE(t21_->tei().has_value());
        t21_->establish();
        run_ms(100);
        net_->line("A").activate_from_terminal(layer1_->id());
        run_ms(2000);
    }

    // An outgoing call dialled by keypad, as the PLCI layer sends the U.S.
    // variants' numbers, a second on.
    cst* dial(const std::string& number) {
        cst* call = new_call();
        transparent(call);
        Bytes setup = kBearerAndChannel;
        const Bytes digits = keypad(number);
        setup.insert(setup.end(), digits.begin(), digits.end());
        request(call, L3_REQUEST_SETUP, setup);
        run_ms(1000);
        return call;
    }

    bool multipoint() const { return variant_.index != SWITCH_ATT_PTP; }

    // The adapter's TEIs in endpoint order.
    std::vector<u8> teis() const {
        std::vector<u8> out;
        for (int n = 0; n < (multipoint() ? 2 : 1); ++n) {
            out.push_back(context->tei_config[n].tei);
        }
        return out;
    }

    // What the adapter sent on line A from record `from` of the exchange on.
    std::vector<Sent> sent_since(std::size_t from) const {
        std::vector<Sent> out;
        const auto& records = net_->exchange().records();
        for (std::size_t i = from; i < records.size(); ++i) {
            const auto& r = records[i];
            if (r.line == "A" && r.direction == Direction::ToNetwork) {
                out.push_back({r.type, r.cause ? *r.cause : -1});
            }
        }
        return out;
    }
    std::size_t mark() const { return net_->exchange().records().size(); }

    // A network message to the adapter's first endpoint, outside call control.
    void network_sends(Message type, u16 reference, bool from_destination,
                       std::vector<q931::Element> elements = {}) {
        q931::Msg m;
        m.call_reference = reference;
        m.from_destination = from_destination;
        m.type = static_cast<u8>(type);
        m.elements = std::move(elements);
        net_->exchange().us().send("A", teis()[0], m);
        run_ms(500);
    }

    // Every frame of line A's tap decodes without malformation or error.
    void expect_clean_tap() {
        close_network();
        const auto out = decode_tap(scratch_.dir / "A-d.pcap",
                                    "-T fields -E occurrence=f -e frame.number -e _ws.malformed"
                                    " -e _ws.expert.severity");
        ASSERT_TRUE(out.has_value());
        ASSERT_FALSE(out->rows.empty());
        for (std::vector<std::string> f : out->rows) {
            f.resize(3);
            EXPECT_TRUE(f[1].empty()) << "malformed frame " << f[0] << "\n" << out->text;
            EXPECT_NE(f[2], "8388608") << "expert error on frame " << f[0] << "\n" << out->text;
        }
    }

    // 21 answers the adapter's call dialled by keypad; the call carries
    // data both ways and the adapter clears it. The PLCI layer is told
    // `indications`.
    void call_21_and_clear(const std::vector<u16>& indications) {
        t21_->on_setup = OnSetup::Answer;
        const std::size_t from = mark();
        cst* out = dial("21");
        ASSERT_EQ(out->l3.call_state, 10) << variant_.name;
        expect_data_both_ways(out, t21_.get());
        request(out, L3_REQUEST_CLEARING);
        run_ms(1000);
        EXPECT_EQ(
            sent_since(from),
            (std::vector<Sent>{sent(Message::Setup), sent(Message::ConnectAcknowledge),
                               sent(Message::Disconnect, 16), sent(Message::ReleaseComplete)}));
        EXPECT_EQ(codes(), indications);
    }

    UsVariant variant_{};
};

} // namespace isdnorva::testing
