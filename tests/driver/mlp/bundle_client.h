// A dial-up client of a bundle through the whole driver: a kernel client
// registered for the board "alpha" of a booted machine (the call tests'
// two-board machine) that turns multilink on with a dial profile of one
// slave, calls a number with HDLC framing, answers every indication as a
// well-behaved application does and, once started, runs a PPP end over
// the master's B3 connection (the driver does the multilink below it).
// Shared by the bundle call tests and the multilink benchmark.
#pragma once

#include "orva/pc/simulated_pc.h"
#include "orva/ppp/engine.h"

#include "isdnorva.h"
#include "mlp.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {

using Bytes = std::vector<std::uint8_t>;

// Bandwidth on demand of a profile: the add and drop thresholds in percent
// and their periods in seconds.
struct Demand {
    std::uint8_t add_percent = 50;
    std::uint8_t drop_percent = 30;
    std::uint16_t add_period = 60;
    std::uint16_t drop_period = 60;
};

// The bundle's dial profile: one dial slave on alpha, added by hand, or by
// the bundle with `demand`.
Bytes one_slave_profile(std::optional<Demand> demand = std::nullopt);

// The network's PPP server on "41": its router joins the links of the
// calls to its number into a bundle; PAP for "alice", CBCP after
// authentication, CCP after IPCP, an echo of every datagram when `echo`.
std::string ppp_bundle_machine(bool echo = true);
// That server's subscriber entry, followed by ", ".
std::string ppp_server_subscriber(bool echo = true);

class BundleClient {
  public:
    explicit BundleClient(pc::SimulatedPc& pc);

    // Registers and turns multilink on; the bundle, nullptr when none was
    // made.
    isdnorva::DevMLP* multilink_on(const Bytes& profile = one_slave_profile());
    // Calls `number` with HDLC framing; the CONNECT_REQ's info.
    std::uint16_t call(const std::string& number);
    std::uint16_t put(const Bytes& message);
    // A bundle control operation on a link of the bundle.
    void control(std::uint32_t operation, std::uint32_t applid);

    // Takes the client's messages, answers them, feeds the PPP end and
    // puts its frames, at most a window's worth unconfirmed.
    void serve();
    // Runs the machine, serving every 20 ms.
    void run_ms(std::int64_t ms);
    // Runs until `done` holds, at most `ms`; whether it holds.
    template <typename Done> bool run_until(std::int64_t ms, Done done) {
        for (std::int64_t t = 0; t < ms && !done(); t += 20) {
            run_ms(20);
        }
        return done();
    }

    // The PPP end over the master's B3 connection.
    ppp::Engine& start_ppp(const ppp::Config& config);
    // Calls `number` and brings a PPP end with alice's credentials up over
    // the master; the end, nullptr when it did not open.
    ppp::Engine* dial_up(const std::string& number = "41");
    // Runs `ms` with datagrams of `size` octets always waiting.
    void run_loaded_ms(std::int64_t ms, std::size_t size = 1500);
    // The number of the next datagram run_loaded_ms sends.
    std::uint32_t next_datagram = 0;
    ppp::Engine* engine() { return engine_.get(); }
    void stop_ppp() { engine_.reset(); }

    // The messages of a command and subcommand kept so far.
    std::size_t count(std::uint8_t command, std::uint8_t subcommand) const;

    isdnorva::CapiEntry* capi = nullptr;
    isdnorva::Card* alpha = nullptr;
    std::uint16_t client = 0;
    std::uint32_t ncci = 0;
    // Runs the machine for a slice of milliseconds (the kernel alone when
    // not set; a test with applications of its own serves them here too).
    std::function<void(std::int64_t)> runner;
    // Keep every message and every DATA_B3_IND's data (off for a benchmark).
    bool keep = true;
    std::vector<Bytes> got_messages;
    std::vector<Bytes> frames;
    std::deque<Bytes> outgoing; // the PPP end's frames waiting for the window
    std::uint32_t data_reqs = 0;
    std::uint32_t data_confs = 0;
    std::uint32_t refused = 0;

  private:
    template <typename Body> void on_thread(Body body) {
        pc_.pnp().run_in_thread("\\Driver\\ISDNORVA", "test", body);
    }

    pc::SimulatedPc& pc_;
    std::unique_ptr<ppp::Engine> engine_;
    std::map<std::uint16_t, Bytes> held_; // the data of DATA_B3_REQs until confirmed
};

} // namespace orva::test
