// Two CAPI applications on the two passive boards of a simulated PC, one
// on "alpha" on line-a (number 11), one on "beta" on line-b (number 21):
// the machine they run in, and what they do with the driver's CAPI entry.
// The applications answer what a well-behaved application answers (every
// indication gets its response) and keep every message and every byte of
// data they were given. Shared by the call tests and the chip benchmark.
#pragma once

#include "orva/pc/simulated_pc.h"

#include "isdnorva.h"
#include "orva100.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {

using Octets = std::vector<std::uint8_t>;

struct BoardKind {
    const char* name;
    const char* hardware_id;
    const char* model;
    // A PCI board's device id of the family's vendor id; 0: an ISA board.
    const char* pci_device = nullptr;
    // The board's device entry when it is neither of those: the board's
    // name, line, instance key and registry settings; "alpha" and "beta"
    // each get their own slot, window, ports and interrupt.
    std::string (*device)(const std::string& id, const std::string& line,
                          const std::string& instance, const std::string& settings) = nullptr;
};

// The HFC-S PCI board and the PC card with the port HFC.
std::string hfc_pci_device(const std::string& id, const std::string& line,
                           const std::string& instance, const std::string& settings);
std::string hfc_port_device(const std::string& id, const std::string& line,
                            const std::string& instance, const std::string& settings);
// The passive USB adapter on the machine's USB bus (alpha on root-hub port
// 1, beta on port 2); its line coupling is the model's terminal side.
std::string usb_adapter_device(const std::string& id, const std::string& line,
                               const std::string& instance, const std::string& settings);

// The USB terminal adapter (CardType 192) on the machine's USB bus, alpha
// on root-hub port 1, beta on port 2; its line side is the model's own.
std::string usb_ta_device(const std::string& id, const std::string& line,
                          const std::string& instance, const std::string& settings);

inline constexpr BoardKind kIpac{"Ipac", "ORV0108", "ipac"};
inline constexpr BoardKind kIsacHscx{"IsacHscx", "ORV0100", "isac-hscx"};
inline constexpr BoardKind kIccHscx{"IccHscx", "ORV0103", "icc-hscx"};
inline constexpr BoardKind kW6692{"W6692", "PCI\\\\VEN_1A2B&DEV_0120&SUBSYS_00000000", "w6692",
                                  "0120"};
inline constexpr BoardKind kHfcPci{"HfcPci", "", "hfc-s-pci", nullptr, hfc_pci_device};
inline constexpr BoardKind kPortHfc{"PortHfc", "", "hfc-port", nullptr, hfc_port_device};
inline constexpr BoardKind kUsbAdapter{"UsbAdapter", "", "c541", nullptr, usb_adapter_device};
inline constexpr BoardKind kUsbTa{"UsbTa", "", "usb-ta", nullptr, usb_ta_device};

// The machine of the two boards; `line_kind` is both lines' kind ("bus",
// "u"), `extra_network` is appended inside the network section.
std::string two_board_machine(const BoardKind& alpha, const BoardKind& beta,
                              const std::string& line_kind, const std::string& extra_network = "");

// A Windows 98 machine with two serial terminal adapters of `model` (the
// device's "model" object): alpha on COM1 (number 11 on line-a) and beta on
// COM2 (number 21 on line-b).
std::string serial_pair_machine(const std::string& model);

// The machine with `entries` (subscriber objects, each followed by ", ")
// put first in its network's subscriber list.
std::string with_subscribers(std::string machine, const std::string& entries);

// The B protocol element: B1, B2 and B3 without configurations.
Octets b_protocol(std::uint16_t b1, std::uint16_t b2, std::uint16_t b3);

// A pattern of `n` octets that never holds the idle octet 0xFF.
Octets pattern(std::size_t n, std::uint8_t seed);

// One CAPI application on one board.
struct App {
    std::uint16_t id = 0;
    std::uint8_t controller = 0;
    // Incoming calls are answered with this B protocol; none: left offered.
    std::optional<Octets> answer_with;
    // Keep every message (the benchmark keeps only the data's length).
    bool keep = true;
    std::vector<Octets> got;    // every message, in order
    std::vector<Octets> frames; // each DATA_B3_IND's data
    Octets data;                // the data of every DATA_B3_IND, in order
    std::uint64_t octets_in = 0;
    std::uint32_t data_confs = 0;
    // The calls' PLCI and NCCI, the latest first; 0 while none.
    std::uint32_t plci = 0;
    std::uint32_t ncci = 0;
    std::vector<std::uint32_t> nccis; // every active logical connection
    std::uint16_t msgno = 1;

    // The messages of a command and subcommand.
    std::vector<Octets> of(std::uint8_t command, std::uint8_t subcommand) const;
    std::size_t count(std::uint8_t command, std::uint8_t subcommand) const {
        return of(command, subcommand).size();
    }
};

class CallRig {
  public:
    // Finds the boards of the booted machine, registers an application on
    // each and lets it listen for every call; ok() tells whether that worked.
    CallRig(pc::SimulatedPc& pc, App& alpha, App& beta);
    bool ok() const { return ok_; }

    // Runs the machine, the applications taking their messages every
    // `slice_ms`; `after_take`, when given, runs on the same thread right
    // after each take (one thread per slice instead of two).
    void run_ms(std::int64_t ms, std::int64_t slice_ms = 2,
                const std::function<void()>& after_take = {});

    // Puts a message of the application; its info.
    std::uint16_t send(App& app, std::uint8_t command, std::uint8_t subcommand,
                       std::uint32_t address, const Octets& parameters);
    // A CONNECT_REQ to `number`; CIP 2 is unrestricted digital information.
    std::uint16_t connect(App& from, const std::string& number, const Octets& protocol,
                          std::uint16_t cip = 2);
    std::uint16_t send_data(App& app, std::uint32_t ncci, const Octets& data, std::uint16_t handle);

    // Runs `body` on a thread of the driver's; the puts and gets inside it
    // share that thread (a thread per message costs more than the driver).
    // A body that has not ended after a few seconds of virtual time ends
    // the test with a bug check naming what the machine was doing: a
    // machine whose streams never go idle would run on for ever.
    template <typename Body> void batch(Body body) {
        if (inside_) {
            body();
            return;
        }
        run_bounded([&] {
            inside_ = true;
            body();
            inside_ = false;
        });
    }

    // After the application's board came back (replugged, restarted): the
    // named application is bound to it again by the driver; this takes the
    // board's new context and listens on it again.
    bool rejoin(App& app);

    isdnorva::ORVA100_Context* context(int board) const {
        return contexts_.at(static_cast<std::size_t>(board));
    }
    const std::string& failure() const { return failure_; }

  private:
    void run_bounded(const std::function<void()>& body);
    isdnorva::Card* started_card(const char* name);
    bool listen(App& app, const char* name);
    std::uint16_t put(std::uint16_t applid, const Octets& message);
    void take(App& app);
    void answer(App& app, const std::vector<Octets>& fresh);

    pc::SimulatedPc& pc_;
    App& alpha_;
    App& beta_;
    std::vector<isdnorva::ORVA100_Context*> contexts_;
    isdnorva::CapiEntry* capi_ = nullptr;
    bool inside_ = false;
    bool ok_ = false;
    std::string failure_;
};

} // namespace orva::test
