// Two libpri terminals (basic rate, point-to-multipoint, terminal side)
// on one bus of the network model: an independent stack gets its TEIs,
// calls, answers and clears through the exchange.
//
// The model runs in virtual time and libpri on the host clock, so one loop
// drives both: it moves the kernel clock on in small steps, hands the
// frames each side sent to the other and runs libpri's timers when they
// are due. The loop is bounded in wall time.
// The library's header declares C functions without saying so.
extern "C" {
#include <libpri.h>
}
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>

#include "fixture.h"

// libpri keeps its controller until the process ends; it has no call to free it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpri\n";
}

namespace orva::models::testing {
namespace {

using q931::Message;

std::string& libpri_log() {
    static std::string log;
    return log;
}

struct PriTerminal : LineTerminal {
    PriTerminal(Line& l, std::string n) : line(l), number(std::move(n)) {
        id = line.attach(*this);
        pri = pri_new_bri_cb(-1, 0, PRI_CPE, PRI_SWITCH_EUROISDN_E1, &PriTerminal::read,
                             &PriTerminal::write, this);
    }
    ~PriTerminal() override { line.detach(id); }

    // libpri asks for one frame and gets it with two octets where the
    // check sequence would be; it sends frames with the same two octets.
    static int read(struct pri* p, void* buf, int len) {
        auto* self = static_cast<PriTerminal*>(pri_get_userdata(p));
        if (self->rx.empty()) {
            return 0;
        }
        Octets f = std::move(self->rx.front());
        self->rx.pop_front();
        f.push_back(0);
        f.push_back(0);
        const int n = std::min<int>(len, static_cast<int>(f.size()));
        std::memcpy(buf, f.data(), static_cast<std::size_t>(n));
        return n;
    }
    static int write(struct pri* p, void* buf, int len) {
        auto* self = static_cast<PriTerminal*>(pri_get_userdata(p));
        if (len > 2) {
            const auto* o = static_cast<const std::uint8_t*>(buf);
            self->line.send_from_terminal(self->id,
                                          std::span(o, static_cast<std::size_t>(len - 2)));
        }
        return len;
    }

    void on_layer1(TerminalState) override {}
    void on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) override {
        if (check == FrameCheck::Good) {
            rx.emplace_back(frame.begin(), frame.end());
        }
    }
    void on_b_block(BChannel, std::span<const std::uint8_t>) override {}

    void handle(pri_event* e) {
        if (e == nullptr) {
            return;
        }
        events.push_back(e->e);
        switch (e->e) {
        case PRI_EVENT_RING:
            if (number == e->ring.callednum) {
                call = e->ring.call;
                const pri_party_subaddress& sa = e->ring.called_subaddress;
                if (sa.valid) {
                    called_subaddress.assign(reinterpret_cast<const char*>(sa.data),
                                             static_cast<std::size_t>(sa.length));
                }
                pri_acknowledge(pri, call, e->ring.channel, 1);
                pri_answer(pri, call, e->ring.channel, 1);
            }
            break;
        case PRI_EVENT_HANGUP_REQ:
            cause = e->hangup.cause;
            pri_hangup(pri, e->hangup.call, e->hangup.cause);
            break;
        case PRI_EVENT_HANGUP:
            // The application acknowledges the end of the call; libpri then
            // completes the release and forgets the call.
            cause = e->hangup.cause;
            pri_hangup(pri, e->hangup.call, e->hangup.cause);
            break;
        default:
            break;
        }
    }
    bool saw(int event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    Line& line;
    std::string number;
    TerminalId id = 0;
    struct pri* pri = nullptr;
    std::deque<Octets> rx;
    std::vector<int> events;
    q931_call* call = nullptr;
    int cause = -1;
    std::string called_subaddress;
};

struct LibpriTest : NetworkFixture {
    std::unique_ptr<PriTerminal> p11, p12;

    void SetUp() override {
        pri_set_error([](struct pri*, char* s) { libpri_log() += s; });
        pri_set_message([](struct pri*, char* s) { libpri_log() += s; });
        build();
        // The scripted terminals of the fixture stay off line A.
        t11.reset();
        t12.reset();
        p11 = std::make_unique<PriTerminal>(net->line("A"), "11");
        p12 = std::make_unique<PriTerminal>(net->line("A"), "12");
        ASSERT_NE(p11->pri, nullptr);
        ASSERT_NE(p12->pri, nullptr);
    }
    void TearDown() override {
        p11.reset();
        p12.reset();
    }

    // Runs both sides until `done` or the wall-clock bound.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            run_ms(1);
            for (PriTerminal* p : {p11.get(), p12.get()}) {
                while (!p->rx.empty()) {
                    p->handle(pri_check_event(p->pri));
                }
                timeval now{};
                ::gettimeofday(&now, nullptr);
                if (const timeval* next = pri_schedule_next(p->pri);
                    next != nullptr && timercmp(next, &now, <=)) {
                    p->handle(pri_schedule_run(p->pri));
                }
            }
            if (done()) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(LibpriTest, CallBetweenTwoLibpriTerminals) {
    // libpri asks for its TEI when it first has something to send; a call
    // is what makes it start.
    q931_call* c = pri_new_call(p11->pri);
    ASSERT_NE(c, nullptr);
    pri_sr* sr = pri_sr_new();
    pri_sr_set_channel(sr, 0, 0, 0);
    pri_sr_set_bearer(sr, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
    char called[] = "12";
    pri_sr_set_called(sr, called, PRI_UNKNOWN, 1);
    char caller[] = "11";
    pri_sr_set_caller(sr, caller, nullptr, PRI_UNKNOWN, 0);
    ASSERT_EQ(pri_setup(p11->pri, c, sr), 0);
    pri_sr_free(sr);

    // p12 needs its own TEI before it can answer: libpri asks when the
    // offer arrives.
    const bool answered = pump([&] { return p11->saw(PRI_EVENT_ANSWER); }, std::chrono::seconds(4));
    ASSERT_TRUE(answered) << transcript() << libpri_log();
    EXPECT_EQ(exchange().assigned_teis("A").size(), 2u) << transcript();
    EXPECT_EQ(exchange().calls(), 1u);
    EXPECT_EQ(exchange().b_channels_in_use(), 2u);
    EXPECT_TRUE(p11->saw(PRI_EVENT_PROCEEDING) || p11->saw(PRI_EVENT_RINGING));

    pri_hangup(p11->pri, c, PRI_CAUSE_NORMAL_CLEARING);
    // 12 hears the DISCONNECT (HANGUP_REQ), releases, and has its release
    // acknowledged; the exchange frees the call once both legs are gone.
    const auto ended = [](const PriTerminal& p) {
        return p.saw(PRI_EVENT_HANGUP) || p.saw(PRI_EVENT_HANGUP_ACK);
    };
    const bool cleared = pump([&] { return exchange().calls() == 0 && ended(*p11) && ended(*p12); },
                              std::chrono::seconds(3));
    ASSERT_TRUE(cleared) << transcript() << libpri_log();
    EXPECT_TRUE(p12->saw(PRI_EVENT_HANGUP_REQ));
    EXPECT_EQ(p12->cause, PRI_CAUSE_NORMAL_CLEARING);
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
    // Every layer-3 message from libpri was one the exchange understood.
    for (const auto& r : exchange().records()) {
        if (r.direction == Direction::ToTerminal) {
            EXPECT_NE(r.type, static_cast<std::uint8_t>(Message::Status)) << transcript();
            if (r.cause) {
                EXPECT_NE(*r.cause, q931::cause::kInvalidCallReference) << transcript();
            }
        }
    }
}

TEST_F(LibpriTest, OverlapDiallingWithACalledSubaddress) {
    // 11 dials "1", gets SETUP ACKNOWLEDGE, sends "2" in INFORMATION; the
    // subaddress travels to 12.
    pri_set_overlapdial(p11->pri, 1); // no sending complete in the SETUP
    q931_call* c = pri_new_call(p11->pri);
    ASSERT_NE(c, nullptr);
    pri_sr* sr = pri_sr_new();
    pri_sr_set_channel(sr, 0, 0, 0);
    pri_sr_set_bearer(sr, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
    char called[] = "1";
    pri_sr_set_called(sr, called, PRI_UNKNOWN, 0);
    pri_party_subaddress sub{};
    sub.valid = 1;
    sub.type = 0;
    sub.length = 2;
    sub.data[0] = '4';
    sub.data[1] = '2';
    pri_sr_set_called_subaddress(sr, &sub);
    ASSERT_EQ(pri_setup(p11->pri, c, sr), 0);
    pri_sr_free(sr);
    ASSERT_TRUE(pump([&] { return p11->saw(PRI_EVENT_SETUP_ACK); }, std::chrono::seconds(3)))
        << transcript() << libpri_log();
    ASSERT_EQ(pri_information(p11->pri, c, '2'), 0);
    ASSERT_TRUE(pump([&] { return p11->saw(PRI_EVENT_ANSWER); }, std::chrono::seconds(3)))
        << transcript() << libpri_log();
    EXPECT_EQ(p12->called_subaddress, "42") << transcript();
    pri_hangup(p11->pri, c, PRI_CAUSE_NORMAL_CLEARING);
    ASSERT_TRUE(pump([&] { return exchange().calls() == 0; }, std::chrono::seconds(3)))
        << transcript() << libpri_log();
    for (const auto& r : exchange().records()) {
        if (r.direction == Direction::ToTerminal) {
            EXPECT_NE(r.type, static_cast<std::uint8_t>(Message::Status)) << transcript();
        }
    }
}

} // namespace
} // namespace orva::models::testing
