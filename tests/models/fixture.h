// A network of two buses with scripted terminals, shared by the model tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "orva/models/scenario.h"
#include "script_terminal.h"

namespace orva::models::testing {

// Line A carries 11 and 12, line B carries 21; 30 to 33 are played by the
// exchange itself.
inline constexpr const char* kTwoBuses = R"({
  "seed": 7,
  "lines": [{"name": "A"}, {"name": "B"}],
  "subscribers": [
    {"number": "11", "line": "A"}, {"number": "12", "line": "A"}, {"number": "21", "line": "B"},
    {"number": "30", "behaviour": "busy"},
    {"number": "31", "behaviour": "no_answer", "after_ms": 5000},
    {"number": "32", "behaviour": "reject", "cause": 21},
    {"number": "33", "behaviour": "answer", "after_ms": 100}
  ]EXTRA
})";

struct NetworkFixture : ::testing::Test {
    kernel::Kernel kernel;
    std::unique_ptr<Network> net;
    std::unique_ptr<ScriptTerminal> t11, t12, t21;

    // `extra` is appended inside the network object (",\"faults\": [...]").
    void build(const std::string& extra = "") {
        std::string text = kTwoBuses;
        text.replace(text.find("EXTRA"), 5, extra);
        build_from(text);
    }
    // The network of `text`, with 11 and 12 on its line A and 21 on its line B.
    void build_from(const std::string& text) {
        net = std::make_unique<Network>(
            kernel, machine_desc::RawSection{nlohmann::json::parse(text), "/network"}, "test.json",
            1);
        t11 = std::make_unique<ScriptTerminal>(kernel, net->line("A"), "11", 0x1111);
        t12 = std::make_unique<ScriptTerminal>(kernel, net->line("A"), "12", 0x1212);
        t21 = std::make_unique<ScriptTerminal>(kernel, net->line("B"), "21", 0x2121);
    }
    void run_ms(std::int64_t ms) { kernel.run_for(ms * kMillisecond); }
    // TEI assignment and the multiple-frame link for every terminal.
    void bring_up() { bring_up({t11.get(), t12.get(), t21.get()}); }
    void bring_up(std::initializer_list<ScriptTerminal*> terminals) {
        for (auto* t : terminals) {
            t->request_tei();
            run_ms(50);
            ASSERT_TRUE(t->tei().has_value());
            t->establish();
            run_ms(50);
            ASSERT_TRUE(t->established());
        }
    }
    Exchange& exchange() { return net->exchange(); }
    std::string why() const { return net->faults().describe(); }
    std::string transcript() const {
        std::string out;
        for (const auto& line : net->exchange().transcript()) {
            out += line + "\n";
        }
        return out;
    }
};

// Message types as the octets that lists of received messages hold.
inline constexpr auto T = [](q931::Message m) { return static_cast<std::uint8_t>(m); };
using Types = std::vector<std::uint8_t>;

// The messages a terminal received on its own TEI, in order.
inline std::vector<std::uint8_t> on_link(const ScriptTerminal& t) {
    std::vector<std::uint8_t> out;
    for (const auto& r : t.inbox) {
        if (r.tei != lapd::kTeiBroadcast) {
            out.push_back(r.msg.type);
        }
    }
    return out;
}

inline std::optional<std::uint8_t> cause_in(const ScriptTerminal& t, q931::Message type) {
    const Received* r = t.find(type);
    return r ? q931::cause_of(r->msg) : std::nullopt;
}

} // namespace orva::models::testing
