// What the network model prints for its values: each kind by its name from
// its one list, and a value the list does not hold as "unknown" with its
// number, also in the exchange's transcript.
#include "fixture.h"

#include "orva/models/printed.h"

#include <fmt/format.h>

namespace orva::models::testing {
namespace {

using q931::Message;

TEST(PrintedValues, AreNamedFromTheirListOrShownWithTheirNumber) {
    struct Case {
        const char* kind;
        std::string printed;
        const char* expected;
    };
    const Case cases[] = {
        {"message", printed::message(0x05), "SETUP"},
        {"message", printed::message(0x7e), "unknown 0x7e"},
        {"cause", printed::cause(q931::cause::kUserBusy), "user busy"},
        {"cause", printed::cause(127), "unknown 127"},
        {"call state", printed::call_state(12), "disconnect indication"},
        {"call state", printed::call_state(5), "unknown 5"},
        {"LAPD state", printed::lapd_state(LapdState::TimerRecovery), "timer-recovery"},
        {"LAPD state", printed::lapd_state(static_cast<LapdState>(9)), "unknown 9"},
        {"MDL error", printed::mdl_error(mdl_error::kNrError), "J N(R) error"},
        {"MDL error", printed::mdl_error('M'), "unknown 77"},
        {"behaviour", printed::behaviour(BehaviourKind::NoAnswer), "no_answer"},
        {"behaviour", printed::behaviour(static_cast<BehaviourKind>(40)), "unknown 40"},
        {"fault site", printed::fault_site("line.d.corrupt"), "line.d.corrupt"},
        {"fault site", printed::fault_site("line.b.lost"), "unknown site \"line.b.lost\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.printed, c.expected) << c.kind;
    }
    // Every site the list names is one a machine file may name.
    for (std::string_view site : printed::fault_sites()) {
        EXPECT_EQ(printed::fault_site(site), site);
    }
}

// A terminal clears with a cause the list does not know: the transcript
// shows its number where it arrives and where the network passes it on.
TEST_F(NetworkFixture, TheTranscriptShowsUnknownValuesWithTheirNumbers) {
    build();
    bring_up();
    t11->call(1, "21");
    run_ms(300);
    t11->disconnect(1, false, 0x6f);
    run_ms(300);
    EXPECT_NE(transcript().find("type=DISCONNECT cause=unknown 111"), std::string::npos)
        << transcript();
    EXPECT_NE(transcript().find("offer aborted cause=unknown 111"), std::string::npos)
        << transcript();
}

} // namespace
} // namespace orva::models::testing
