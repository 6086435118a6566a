// The network side of one LAPD link, driven frame by frame from the user's
// side in virtual time: what it sends back, when, and what it reports.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "orva/models/lapd.h"

namespace orva::models {
namespace {

constexpr std::uint8_t kTei = 64;
constexpr std::int64_t kT200 = 1000 * kMillisecond;
// The user sends commands with C/R 0 and responses with C/R 1.
enum class Kind : std::uint8_t { Command, Response };

struct Sent {
    std::int64_t at;
    Octets frame;
};

struct LapdTest : ::testing::Test {
    kernel::Kernel kernel;
    std::vector<Sent> sent;
    std::string errors;
    std::vector<Octets> delivered;
    int established = 0;
    int released = 0;
    std::vector<std::string> states;
    std::unique_ptr<LapdLink> link;

    LapdTest() {
        LapdEvents ev;
        ev.send = [this](const Octets& f) { sent.push_back({kernel.uptime(), f}); };
        ev.established = [this] { ++established; };
        ev.released = [this] { ++released; };
        ev.data = [this](std::span<const std::uint8_t> m) {
            delivered.emplace_back(m.begin(), m.end());
        };
        ev.error = [this](char letter) { errors += letter; };
        ev.state_changed = [this](LapdState from, LapdState to) {
            states.push_back(std::to_string(static_cast<int>(from)) + ">" +
                             std::to_string(static_cast<int>(to)));
        };
        link = std::make_unique<LapdLink>(kernel, lapd::kSapiCallControl, kTei, LapdTimers{},
                                          std::move(ev));
    }

    void run_ms(std::int64_t ms) { kernel.run_for(ms * kMillisecond); }

    static Octets address(Kind kind) {
        return lapd::address_octets(lapd::kSapiCallControl, kind == Kind::Response, kTei);
    }
    void up_u(std::uint8_t control, Kind kind, bool pf, Octets info = {}) {
        Octets f = address(kind);
        f.push_back(static_cast<std::uint8_t>(control | (pf ? lapd::kPfBitU : 0)));
        f.insert(f.end(), info.begin(), info.end());
        link->receive(f);
    }
    void up_s(std::uint8_t type, Kind kind, std::uint8_t nr, bool pf) {
        Octets f = address(kind);
        f.push_back(type);
        f.push_back(static_cast<std::uint8_t>(nr << 1 | (pf ? 1 : 0)));
        link->receive(f);
    }
    void up_i(std::uint8_t ns, std::uint8_t nr, std::size_t length = 3, bool poll = false) {
        Octets f = address(Kind::Command);
        f.push_back(static_cast<std::uint8_t>(ns << 1));
        f.push_back(static_cast<std::uint8_t>(nr << 1 | (poll ? 1 : 0)));
        f.resize(f.size() + length, 0x5a);
        link->receive(f);
    }
    // The terminal's SABME, and nothing sent since.
    void establish() {
        up_u(lapd::kSabme, Kind::Command, true);
        ASSERT_EQ(link->state(), LapdState::Established);
        sent.clear();
    }
    void data(std::uint8_t tag) { link->send_data(Octets{0x08, 0x01, tag}); }
};

// What a sent frame is, written the way Q.921 names it.
std::string describe(const Octets& f) {
    if (f.size() < 3) {
        return "short";
    }
    const bool command = (f[0] & 2) != 0; // the network's commands carry C/R 1
    const std::uint8_t c = f[2];
    if ((c & 1) == 0) {
        return "I" + std::to_string(c >> 1) + "/" + std::to_string(f[3] >> 1) +
               ((f[3] & 1) ? "P" : "") + "#" + std::to_string(f.back());
    }
    if ((c & 3) == 1) {
        const char* name = c == lapd::kRr ? "RR" : c == lapd::kRnr ? "RNR" : "REJ";
        return std::string(name) + (command ? "c" : "r") + std::to_string(f[3] >> 1) +
               ((f[3] & 1) ? (command ? "P" : "F") : "");
    }
    const std::uint8_t type = c & static_cast<std::uint8_t>(~lapd::kPfBitU);
    const bool pf = (c & lapd::kPfBitU) != 0;
    std::string name = type == lapd::kSabme  ? "SABME"
                       : type == lapd::kUa   ? "UA"
                       : type == lapd::kDm   ? "DM"
                       : type == lapd::kDisc ? "DISC"
                       : type == lapd::kXid  ? "XID"
                                             : "U?";
    name += command ? "c" : "r";
    if (pf) {
        name += command ? "P" : "F";
    }
    if (f.size() > 3) {
        name += "+" + std::to_string(f.size() - 3);
    }
    return name;
}

std::vector<std::string> frames(const std::vector<Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) {
        out.push_back(describe(s.frame));
    }
    return out;
}

using Names = std::vector<std::string>;

// Every way into the established state starts T203 and every way out
// stops it: an idle link enquires T203 after it came up, and after its
// last enquiry was answered; each change of state is reported once.
TEST_F(LapdTest, EveryWayIntoEstablishedRunsT203) {
    constexpr std::int64_t kT203 = 10000 * kMillisecond;
    struct Case {
        const char* name;
        std::function<void(LapdTest&)> up;
        Names states;
    };
    const Case cases[] = {
        {"TerminalSabme",
         [](LapdTest& t) { t.up_u(lapd::kSabme, Kind::Command, true); },
         {"4>7", "7>8"}},
        {"NetworkSabmeAnswered",
         [](LapdTest& t) {
             t.link->establish();
             t.up_u(lapd::kUa, Kind::Response, true);
         },
         {"4>5", "5>7", "7>8"}},
        {"EnquiryAnswered",
         [](LapdTest& t) {
             t.up_u(lapd::kSabme, Kind::Command, true);
             t.run_ms(10000); // T203: the enquiry
             t.up_s(lapd::kRr, Kind::Response, 0, true);
         },
         {"4>7", "7>8", "8>7", "7>8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->reset();
        states.clear();
        c.up(*this);
        sent.clear();
        const std::int64_t from = kernel.uptime();
        run_ms(10000);
        ASSERT_EQ(frames(sent), Names{"RRc0P"});
        EXPECT_EQ(sent[0].at - from, kT203);
        EXPECT_EQ(link->state(), LapdState::TimerRecovery);
        EXPECT_EQ(states, c.states);
    }
}

// RNR stops I frames until RR; the busy peer is polled every T200, and an
// RNR answer to the poll makes the network wait, not retransmit.
TEST_F(LapdTest, BusyPeerGetsNothingUntilRrAndIsPolled) {
    establish();
    data(1);
    up_s(lapd::kRnr, Kind::Response, 1, false); // I0 taken, now busy
    data(2);
    data(3);
    EXPECT_EQ(frames(sent), (Names{"I0/0#1"}));
    run_ms(1000);
    EXPECT_EQ(frames(sent), (Names{"I0/0#1", "RRc0P"}));
    EXPECT_EQ(sent.back().at, kT200);
    EXPECT_EQ(link->state(), LapdState::TimerRecovery);
    up_s(lapd::kRnr, Kind::Response, 1, true);
    EXPECT_EQ(link->state(), LapdState::Established);
    run_ms(999);
    EXPECT_EQ(sent.size(), 2u) << "nothing may be sent to a busy peer";
    run_ms(1);
    EXPECT_EQ(frames(sent).back(), "RRc0P");
    up_s(lapd::kRr, Kind::Response, 1, true);
    EXPECT_EQ(frames(sent), (Names{"I0/0#1", "RRc0P", "RRc0P", "I1/0#2", "I2/0#3"}));
    up_s(lapd::kRr, Kind::Response, 3, false);
    EXPECT_EQ(link->unacknowledged(), 0u);
    EXPECT_EQ(link->retransmissions(), 0u);
    EXPECT_EQ(errors, "");
}

// Frames sent before the peer got busy are sent again from its N(R) once it
// is ready: V(S) goes back to N(R) and new frames follow in order.
TEST_F(LapdTest, FramesOutstandingAtRnrGoAgainAfterRr) {
    establish();
    data(1);
    data(2);
    up_s(lapd::kRnr, Kind::Response, 1, false);
    run_ms(1000);
    up_s(lapd::kRnr, Kind::Response, 1, true);
    data(3);
    EXPECT_EQ(sent.size(), 3u) << "nothing may be sent to a busy peer";
    up_s(lapd::kRr, Kind::Command, 1, false);
    EXPECT_EQ(frames(sent), (Names{"I0/0#1", "I1/0#2", "RRc0P", "I1/0#2", "I2/0#3"}));
    EXPECT_EQ(link->retransmissions(), 1u);
    up_s(lapd::kRr, Kind::Response, 3, false);
    EXPECT_EQ(link->unacknowledged(), 0u);
    EXPECT_EQ(errors, "");
}

// A busy terminal that has acknowledged everything is still polled: the
// network has something to send and must learn when it may.
TEST_F(LapdTest, BusyPeerWithNothingOutstandingIsPolledAfterT200) {
    establish();
    up_s(lapd::kRnr, Kind::Command, 0, false);
    data(1);
    run_ms(1000);
    EXPECT_EQ(frames(sent), (Names{"RRc0P"}));
    up_s(lapd::kRr, Kind::Response, 0, true);
    EXPECT_EQ(frames(sent), (Names{"RRc0P", "I0/0#1"}));
}

// An I frame that arrives while no I frame can carry V(R) (the peer busy)
// is acknowledged by RR at once.
TEST_F(LapdTest, IFrameIsAcknowledgedWhenNoIFrameCanCarryIt) {
    establish();
    up_s(lapd::kRnr, Kind::Command, 0, false);
    data(1);
    up_i(0, 0);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(frames(sent), (Names{"RRr1"}));
    // Not busy any more: the waiting I frame carries the next acknowledgement.
    up_s(lapd::kRr, Kind::Command, 0, false);
    up_i(1, 0);
    EXPECT_EQ(frames(sent), (Names{"RRr1", "I0/1#1", "RRr2"}));
}

// A window that is full cannot carry V(R) either.
TEST_F(LapdTest, IFrameIsAcknowledgedWhenTheWindowIsFull) {
    establish();
    for (std::uint8_t i = 1; i <= 8; ++i) {
        data(i);
    }
    ASSERT_EQ(sent.size(), 7u);
    up_i(0, 0);
    EXPECT_EQ(frames(sent).back(), "RRr1");
}

// REJ from the terminal: everything from its N(R) goes again with the same
// N(S), and the frames after it follow on.
TEST_F(LapdTest, RejectRetransmitsFromNr) {
    establish();
    data(1);
    data(2);
    data(3);
    up_s(lapd::kRej, Kind::Response, 1, false);
    data(4);
    EXPECT_EQ(frames(sent), (Names{"I0/0#1", "I1/0#2", "I2/0#3", "I1/0#2", "I2/0#3", "I3/0#4"}));
    EXPECT_EQ(link->retransmissions(), 2u);
    EXPECT_EQ(link->unacknowledged(), 3u);
    up_s(lapd::kRr, Kind::Response, 4, false);
    EXPECT_EQ(link->unacknowledged(), 0u);
    EXPECT_EQ(errors, "");
}

// T200 expiry: timer recovery polls N200 times, each T200 apart; an answer
// sends again from its N(R) with the N(S) each frame had; silence
// re-establishes.
TEST_F(LapdTest, TimerRecoveryRetransmitsFromNrOrGivesUpAfterN200) {
    establish();
    data(1);
    data(2);
    run_ms(1000);
    up_s(lapd::kRr, Kind::Response, 1, true);
    EXPECT_EQ(link->state(), LapdState::Established);
    data(3);
    EXPECT_EQ(frames(sent), (Names{"I0/0#1", "I1/0#2", "RRc0P", "I1/0#2", "I2/0#3"}));
    up_s(lapd::kRr, Kind::Response, 3, false);
    EXPECT_EQ(link->unacknowledged(), 0u);

    sent.clear();
    data(4);
    run_ms(3000);
    EXPECT_EQ(frames(sent), (Names{"I3/0#4", "RRc0P", "RRc0P", "RRc0P"}));
    EXPECT_EQ(sent[3].at - sent[1].at, 2 * kT200);
    EXPECT_EQ(link->state(), LapdState::TimerRecovery);
    run_ms(1000);
    EXPECT_EQ(frames(sent).back(), "SABMEcP");
    EXPECT_EQ(link->state(), LapdState::AwaitingEstablishment);
    EXPECT_EQ(errors, "I");
}

// A terminal that keeps sending I frames with an old N(R) does not put off
// the enquiry: only an acknowledgement of something new restarts T200.
TEST_F(LapdTest, OldNrDoesNotRestartT200) {
    establish();
    data(1);
    run_ms(400);
    up_i(0, 0);
    run_ms(400);
    up_i(1, 0);
    run_ms(200);
    EXPECT_EQ(frames(sent), (Names{"I0/0#1", "RRr1", "RRr2", "RRc2P"}));
    EXPECT_EQ(sent.back().at, kT200);
}

// The poll bit: a command with P 1 is answered at once with F 1; a response
// with F 1 outside timer recovery is reported (A) and its N(R) still counts.
TEST_F(LapdTest, PollAndFinalBits) {
    establish();
    data(1);
    up_s(lapd::kRr, Kind::Command, 0, true);
    up_s(lapd::kRnr, Kind::Command, 0, true);
    up_i(0, 0, 3, true);
    EXPECT_EQ(frames(sent), (Names{"I0/0#1", "RRr0F", "RRr0F", "RRr1F"}));
    up_s(lapd::kRr, Kind::Response, 1, true);
    EXPECT_EQ(errors, "A");
    EXPECT_EQ(link->unacknowledged(), 0u);
}

// Frames that end the multiple-frame operation: each is reported with its
// MDL-ERROR letter and answered by SABME; nothing is lost from the queue.
struct Rejection {
    const char* name;
    Octets frame; // after the address, sent as a command unless `response`
    bool response;
    const char* error;
};

void PrintTo(const Rejection& r, std::ostream* os) {
    *os << r.name;
}

struct RejectionTest : LapdTest, ::testing::WithParamInterface<Rejection> {};

TEST_P(RejectionTest, ReportsAndReestablishes) {
    const Rejection& r = GetParam();
    establish();
    data(1);
    Octets f = address(r.response ? Kind::Response : Kind::Command);
    f.insert(f.end(), r.frame.begin(), r.frame.end());
    link->receive(f);
    EXPECT_EQ(errors, r.error);
    EXPECT_EQ(link->state(), LapdState::AwaitingEstablishment);
    EXPECT_EQ(frames(sent), (Names{"I0/0#1", "SABMEcP"})) << "no FRMR is sent";
    EXPECT_TRUE(delivered.empty());
    up_u(lapd::kUa, Kind::Response, true);
    EXPECT_EQ(link->state(), LapdState::Established);
    data(2);
    EXPECT_EQ(frames(sent).back(), "I0/0#2");
}

Octets i_frame(std::size_t information) {
    Octets f{0x00, 0x00};
    f.resize(2 + information, 0x11);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, RejectionTest,
    ::testing::Values(Rejection{"Frmr", {lapd::kFrmr, 0x00, 0x00, 0x00, 0x02, 0x01}, true, "K"},
                      Rejection{"NrBeyondVs", {lapd::kRr, 5 << 1}, true, "J"},
                      Rejection{"NrInIFrameBeyondVs", {0x00, 2 << 1, 0x08}, false, "J"},
                      Rejection{"InformationOverN201", i_frame(lapd::kN201Octets + 1), false, "O"},
                      Rejection{"SupervisoryTooLong", {lapd::kRr, 0x00, 0x00}, true, "N"},
                      Rejection{"SupervisoryTooShort", {lapd::kRr}, true, "N"},
                      Rejection{"SabmeWithInformation", {lapd::kSabme, 0x01}, false, "N"},
                      Rejection{"UndefinedUnnumbered", {0xe3}, false, "L"},
                      Rejection{"UndefinedSupervisory", {0x0d, 0x00}, false, "L"},
                      Rejection{"UnsolicitedDmF0", {lapd::kDm}, true, "E"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LapdTest, LongestInformationFieldIsTaken) {
    establish();
    up_i(0, 0, lapd::kN201Octets);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].size(), lapd::kN201Octets);
    EXPECT_EQ(frames(sent), (Names{"RRr1"}));
}

TEST_F(LapdTest, UnsolicitedDmWithFinalIsOnlyReported) {
    establish();
    up_u(lapd::kDm, Kind::Response, true);
    EXPECT_EQ(errors, "B");
    EXPECT_EQ(link->state(), LapdState::Established);
    EXPECT_TRUE(sent.empty());
}

// XID: a command is answered with an empty XID response carrying its P bit
// as F; a response is ignored; the link carries on either way.
TEST_F(LapdTest, XidCommandIsAnsweredEmptyAndResponseIgnored) {
    struct Case {
        Kind kind;
        bool pf;
        Octets info;
        Names want;
    };
    const Case cases[] = {
        {Kind::Command, true, {}, {"XIDrF"}},
        {Kind::Command, false, {0x82, 0x80, 0x00}, {"XIDr"}},
        {Kind::Response, true, {}, {}},
    };
    establish();
    for (const auto& c : cases) {
        sent.clear();
        up_u(lapd::kXid, c.kind, c.pf, c.info);
        EXPECT_EQ(frames(sent), c.want);
        EXPECT_EQ(link->state(), LapdState::Established);
    }
    // In TEI-assigned state too, without establishing anything.
    link->reset();
    sent.clear();
    up_u(lapd::kXid, Kind::Command, true);
    EXPECT_EQ(frames(sent), (Names{"XIDrF"}));
    EXPECT_EQ(link->state(), LapdState::TeiAssigned);
    EXPECT_EQ(errors, "");
}

// DISC and DM: release from the established state, and the collisions of
// SABME with DISC, which Q.921 answers with DM and leaves the procedure
// that was started running.
TEST_F(LapdTest, DiscReleasesAndCollisionsAnswerDm) {
    establish();
    data(1);
    up_u(lapd::kDisc, Kind::Command, true);
    EXPECT_EQ(frames(sent), (Names{"I0/0#1", "UArF"}));
    EXPECT_EQ(link->state(), LapdState::TeiAssigned);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(link->unacknowledged(), 0u);

    sent.clear();
    up_u(lapd::kDisc, Kind::Command, true);
    EXPECT_EQ(frames(sent), (Names{"DMrF"}));

    sent.clear();
    link->establish();
    up_u(lapd::kDisc, Kind::Command, true);
    EXPECT_EQ(frames(sent), (Names{"SABMEcP", "DMrF"}));
    EXPECT_EQ(link->state(), LapdState::AwaitingEstablishment);
    EXPECT_EQ(released, 1);
    up_u(lapd::kUa, Kind::Response, true);
    EXPECT_EQ(link->state(), LapdState::Established);

    sent.clear();
    link->release();
    up_u(lapd::kSabme, Kind::Command, true);
    EXPECT_EQ(frames(sent), (Names{"DISCcP", "DMrF"}));
    EXPECT_EQ(link->state(), LapdState::AwaitingRelease);
    up_u(lapd::kDm, Kind::Response, true);
    EXPECT_EQ(link->state(), LapdState::TeiAssigned);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(errors, "");
}

} // namespace
} // namespace orva::models
