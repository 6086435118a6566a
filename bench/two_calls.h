// Two calls between the two adapters of the call tests' machine (the call
// tests' rig, call_rig.h), one on each B channel, with a logical connection
// each, and the applications keeping DATA_B3_REQs of 2,048 octets in
// flight on both each way. Shared by the benchmarks of data through the
// whole driver.
#pragma once

#include "call_rig.h"

#include "capi20.h"
#include "orva/pc/machine.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace orva::bench {

using test::App;
using test::CallRig;
using test::Octets;

inline constexpr std::uint16_t kBlock = 2048;
inline constexpr std::uint32_t kInFlight = 3; // per logical connection

inline double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

class TwoCalls {
  public:
    // Boots `machine` (two_board_machine) in a run directory named after
    // `name` and registers the applications.
    TwoCalls(const std::string& machine, const std::string& name)
        : name_(name), run_dir_(std::filesystem::temp_directory_path() /
                                ("orva-" + name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(run_dir_);
        pc::PcOptions options;
        options.run_dir = run_dir_;
        options.fresh = true;
        pc_ =
            std::make_unique<pc::SimulatedPc>(pc::parse_machine(machine, name + ".json"), options);
        rig_ = std::make_unique<CallRig>(*pc_, alpha, beta);
        alpha.keep = beta.keep = false;
    }
    ~TwoCalls() {
        rig_.reset();
        try {
            pc_->shutdown();
        } catch (const kernel::BugCheck& error) {
            std::fprintf(stderr, "%s: the machine crashed at shutdown: %s\n", name_.c_str(),
                         error.what());
        }
        pc_.reset();
        std::filesystem::remove_all(run_dir_);
    }

    bool ready() const { return rig_->ok(); }

    // Calls (two: B1 and B2; transparent unless `protocol` says otherwise)
    // from `from` to the other application's `number`, each with its
    // logical connection.
    bool connect(App& from, const std::string& number, std::size_t calls = 2,
                 const Octets& protocol = test::b_protocol(1, 1, 0)) {
        App& to = &from == &alpha ? beta : alpha;
        to.answer_with = protocol;
        for (std::size_t call = 0; call < calls; ++call) {
            if (rig_->connect(from, number, protocol) != 0) {
                return false;
            }
            rig_->run_ms(1500, 10);
            if (from.plci == 0 || rig_->send(from, isdnorva::CAPI_CONNECT_B3, isdnorva::CAPI_REQ,
                                             from.plci, {0}) != 0) {
                return false;
            }
            rig_->run_ms(100, 10);
        }
        return alpha.nccis.size() == calls && beta.nccis.size() == calls;
    }

    // Runs a virtual second in slices of 20 ms, topping up the blocks in
    // flight after each.
    void run_second_of_data() {
        rig_->run_ms(1000, 20, [&] { refill(); });
    }

    // What the measured seconds carried.
    struct Measured {
        double seconds = 0;
        double cpu = 0;                          // the process's CPU seconds they took
        std::uint64_t to_alpha = 0, to_beta = 0; // octets taken by each application
        std::uint64_t confs_alpha = 0, confs_beta = 0;
    };
    // A second to fill the channels, then a second of data for each
    // iteration of the benchmark's `state`.
    template <typename State> Measured measure(State& state) {
        run_second_of_data();
        Measured m;
        const std::uint64_t in_alpha = alpha.octets_in, in_beta = beta.octets_in;
        const std::uint64_t confs_alpha = alpha.data_confs, confs_beta = beta.data_confs;
        for (auto _ : state) {
            const double cpu_begin = cpu_seconds();
            run_second_of_data();
            m.cpu += cpu_seconds() - cpu_begin;
            m.seconds += 1;
        }
        m.to_alpha = alpha.octets_in - in_alpha;
        m.to_beta = beta.octets_in - in_beta;
        m.confs_alpha = alpha.data_confs - confs_alpha;
        m.confs_beta = beta.data_confs - confs_beta;
        return m;
    }

    // Tops up the blocks in flight on every logical connection.
    void refill() {
        for (App* app : {&alpha, &beta}) {
            std::uint64_t& sent = app == &alpha ? sent_alpha_ : sent_beta_;
            while (sent - app->data_confs < kInFlight * app->nccis.size()) {
                const std::uint32_t ncci = app->nccis[sent % app->nccis.size()];
                if (rig_->send_data(*app, ncci, payload_, static_cast<std::uint16_t>(sent)) != 0) {
                    break;
                }
                ++sent;
            }
        }
    }

    CallRig& rig() { return *rig_; }
    pc::SimulatedPc& pc() { return *pc_; }

    App alpha, beta;

  private:
    std::string name_;
    std::filesystem::path run_dir_;
    std::unique_ptr<pc::SimulatedPc> pc_;
    std::unique_ptr<CallRig> rig_;
    Octets payload_ = test::pattern(kBlock, 1);
    std::uint64_t sent_alpha_ = 0, sent_beta_ = 0;
};

} // namespace orva::bench
