// A libpri terminal in point-to-point mode (basic rate, terminal side,
// fixed TEI 0) on a point-to-point line of the network model: the
// independent stack brings up its data link without TEI assignment and
// calls through the exchange.
//
// libpri runs on the host clock, the model in virtual time: the loop moves
// the kernel on in 1 ms steps, hands frames across and runs libpri's
// timers when due, bounded in wall time.
extern "C" {
#include <libpri.h>
}
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>

#include "orva/models/scenario.h"

namespace orva::models {
namespace {

std::string& log_text() {
    static std::string log;
    return log;
}

struct PtpTerminal : LineTerminal {
    explicit PtpTerminal(Line& l) : line(l) {
        id = line.attach(*this);
        pri = pri_new_bri_cb(-1, 1, PRI_CPE, PRI_SWITCH_EUROISDN_E1, &PtpTerminal::read,
                             &PtpTerminal::write, this);
    }
    ~PtpTerminal() override { line.detach(id); }

    // Frames go to libpri with two octets where the check sequence would
    // be, and come from it the same way.
    static int read(struct pri* p, void* buf, int len) {
        auto* self = static_cast<PtpTerminal*>(pri_get_userdata(p));
        if (self->rx.empty()) {
            return 0;
        }
        Octets f = std::move(self->rx.front());
        self->rx.pop_front();
        f.insert(f.end(), {0, 0});
        const int n = std::min<int>(len, static_cast<int>(f.size()));
        std::memcpy(buf, f.data(), static_cast<std::size_t>(n));
        return n;
    }
    static int write(struct pri* p, void* buf, int len) {
        auto* self = static_cast<PtpTerminal*>(pri_get_userdata(p));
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
        if (e->e == PRI_EVENT_HANGUP || e->e == PRI_EVENT_HANGUP_REQ) {
            pri_hangup(pri, e->hangup.call, e->hangup.cause);
        }
    }
    bool saw(int event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    Line& line;
    TerminalId id = 0;
    struct pri* pri = nullptr;
    std::deque<Octets> rx;
    std::vector<int> events;
};

struct LibpriPointToPoint : ::testing::Test {
    kernel::Kernel kernel;
    std::unique_ptr<Network> net;
    std::unique_ptr<PtpTerminal> pri;

    void SetUp() override {
        pri_set_error([](struct pri*, char* s) { log_text() += s; });
        pri_set_message([](struct pri*, char* s) { log_text() += s; });
        net = std::make_unique<Network>(
            kernel,
            pc::RawSection{nlohmann::json::parse(R"({"lines":[{"name":"P","kind":"point-to-point"}],
              "subscribers":[{"number":"11","line":"P"},
                             {"number":"33","behaviour":"answer","after_ms":100}]})"),
                           "/network"},
            "test.json", 1);
        pri = std::make_unique<PtpTerminal>(net->line("P"));
        ASSERT_NE(pri->pri, nullptr);
    }
    void TearDown() override { pri.reset(); }

    bool pump(const std::function<bool()>& done, std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            kernel.run_for(kMillisecond);
            while (!pri->rx.empty()) {
                pri->handle(pri_check_event(pri->pri));
            }
            timeval now{};
            ::gettimeofday(&now, nullptr);
            if (const timeval* next = pri_schedule_next(pri->pri);
                next != nullptr && timercmp(next, &now, <=)) {
                pri->handle(pri_schedule_run(pri->pri));
            }
            if (done()) {
                return true;
            }
        }
        return false;
    }
    std::string transcript() const {
        std::string out;
        for (const auto& l : net->exchange().transcript()) {
            out += l + "\n";
        }
        return out + log_text();
    }
};

TEST_F(LibpriPointToPoint, FixedTeiZeroLinkAndCall) {
    q931_call* c = pri_new_call(pri->pri);
    ASSERT_NE(c, nullptr);
    pri_sr* sr = pri_sr_new();
    pri_sr_set_channel(sr, 0, 0, 0);
    pri_sr_set_bearer(sr, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
    char called[] = "33";
    pri_sr_set_called(sr, called, PRI_UNKNOWN, 1);
    char caller[] = "11";
    pri_sr_set_caller(sr, caller, nullptr, PRI_UNKNOWN, 0);
    ASSERT_EQ(pri_setup(pri->pri, c, sr), 0);
    pri_sr_free(sr);

    ASSERT_TRUE(pump([&] { return pri->saw(PRI_EVENT_ANSWER); }, std::chrono::seconds(4)))
        << transcript();
    const LapdLink* link = net->exchange().link("P", 0);
    ASSERT_NE(link, nullptr) << transcript();
    EXPECT_EQ(link->state(), LapdState::Established);
    EXPECT_EQ(net->exchange().assigned_teis("P"), (std::set<std::uint8_t>{0}));
    EXPECT_EQ(net->exchange().calls(), 1u);

    pri_hangup(pri->pri, c, PRI_CAUSE_NORMAL_CLEARING);
    ASSERT_TRUE(pump([&] { return net->exchange().calls() == 0; }, std::chrono::seconds(3)))
        << transcript();
    EXPECT_EQ(net->exchange().b_channels_in_use(), 0u);
    EXPECT_EQ(net->line("P").counters().crc_errors_at_network, 0u);
}

} // namespace
} // namespace orva::models
