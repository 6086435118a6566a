// The exchange receiving any D-channel frames from terminals, through the
// line as a chip model hands them over: LAPD frames of every kind, TEI
// management and Q.931 on the data links the input sets up itself. Line A
// is a point-to-multipoint bus with two terminals, line B a point-to-point
// line with one, line C a National ISDN bus and line D a 5ESS bus with two
// endpoints each (SPIDs in INFORMATION, management messages) and one
// terminal; the terminals are silent, the input speaks for them.
//
// The input is a list of records, each starting with one byte:
//   bits 0-1 = 0 or 3: a frame, bits 2-7 the terminal (modulo 5), then a
//                      length byte and the frame (address, control,
//                      information; the line adds the check sequence);
//   bits 0-1 = 1:      the clock runs (next byte modulo 50, + 1) x 10 ms;
//   bits 0-1 = 2:      the terminal (bits 2-7) activates layer 1.
// Each input gets a fresh kernel and network, so inputs are independent;
// building them costs far less than the frames do.
#include "orva/models/scenario.h"

#include "fuzz_input.h"

#include <array>
#include <memory>

namespace {

using namespace orva;

constexpr const char* kNetwork = R"({
  "seed": 7,
  "lines": [{"name": "A"}, {"name": "B", "kind": "point-to-point"},
            {"name": "C", "switch": "NI", "alerting_first": true, "spid_answer": "ask_again",
             "endpoints": [{"spid": "0155510010", "number": "5551001"},
                           {"spid": "0155510020", "number": "5551002"}]},
            {"name": "D", "switch": "5ESS", "offer_on_link": true,
             "endpoints": [{"spid": "0155520010", "number": "5552001"},
                           {"spid": "0155520020", "number": "5552002"}]}],
  "subscribers": [
    {"number": "11", "line": "A"}, {"number": "12", "line": "A"}, {"number": "21", "line": "B"},
    {"number": "30", "behaviour": "busy"},
    {"number": "31", "behaviour": "no_answer", "after_ms": 500},
    {"number": "32", "behaviour": "reject", "cause": 21},
    {"number": "33", "behaviour": "answer", "after_ms": 100},
    {"number": "34", "behaviour": "clear", "after_ms": 200},
    {"number": "35", "behaviour": "silence"}
  ]
})";

// Frames down to the terminals go nowhere: the input plays the terminals.
class SilentTerminal : public models::LineTerminal {
  public:
    void on_layer1(models::TerminalState) override {}
    void on_d_frame(std::span<const std::uint8_t>, models::FrameCheck) override {}
    void on_b_block(models::BChannel, std::span<const std::uint8_t>) override {}
};

const nlohmann::json& network_section() {
    static const nlohmann::json section = nlohmann::json::parse(kNetwork);
    return section;
}

constexpr std::int64_t kFrameTime = 20 * models::kMillisecond;
// What is left running after the last record: long enough for a data
// link's first T200 expiry and for the scripted callees to answer or clear.
constexpr std::int64_t kSettleTime = 1100 * models::kMillisecond;
// A clock record runs at most 500 ms: while a call is through, every
// millisecond carries B-channel blocks, which cost far more than frames.
constexpr int kLongestRun = 50;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    kernel::Kernel kernel;
    std::array<SilentTerminal, 5> terminals;
    models::Network network(kernel, machine_desc::RawSection{network_section(), "/network"},
                            "fuzz.json", 1);
    struct Attached {
        models::Line* line;
        models::TerminalId id;
    };
    const std::array<Attached, 5> attached = {
        Attached{&network.line("A"), network.line("A").attach(terminals[0])},
        Attached{&network.line("A"), network.line("A").attach(terminals[1])},
        Attached{&network.line("B"), network.line("B").attach(terminals[2])},
        Attached{&network.line("C"), network.line("C").attach(terminals[3])},
        Attached{&network.line("D"), network.line("D").attach(terminals[4])},
    };

    while (!input.empty()) {
        const std::uint8_t head = input.u8();
        const Attached& terminal = attached[(head >> 2) % attached.size()];
        switch (head & 3) {
        case 1:
            kernel.run_for((input.u8() % kLongestRun + 1) * 10 * models::kMillisecond);
            break;
        case 2:
            terminal.line->activate_from_terminal(terminal.id);
            break;
        default: {
            const auto frame = input.bytes(input.u8());
            terminal.line->send_from_terminal(terminal.id, frame);
            kernel.run_for(kFrameTime);
            break;
        }
        }
    }
    kernel.run_for(kSettleTime);
    return 0;
}
