// One ISDN basic-rate line between the exchange and its terminals: an S/T
// bus (point-to-multipoint or point-to-point) or a U interface.
//
// Layer 1 is kept as the network side's state (G1 deactivated, G2 pending
// activation, G3 active, G4 pending deactivation) and, for each attached
// terminal, the terminal's I.430 machine (orva/models/i430.h), which the
// line drives only through what crosses the wire: the INFO signals it
// sends and the terminal's answers. A terminal's INFO1 starts activation at
// once (G2, INFO2 on the line); the terminals recognise INFO2 after
// `info_delay` and answer with INFO3 (F6); the network recognises INFO3
// after `info_delay` (G3, INFO4 on the line) and the terminals INFO4 after
// `info_delay` more (F7). When no terminal answers INFO2, activation fails
// and the line deactivates. Deactivation (INFO0) is recognised after
// `deactivation_delay` (G1, F3). A loss of signal is lost framing (F8)
// until INFO4 comes back; an INFO1 sent onto the dead wire is answered once
// the signal is back. A terminal's T3 (`te_t3`) bounds its wait for
// activation. A chip model maps the terminal state to its own C/I codes.
//
// A U interface (2B1Q) activates in its own time: the wake-up tone and its
// answer take `u_wakeup_delay` (the terminal then stands in F6, G2),
// echo-canceller training and superframe synchronisation take
// `u_training_delay` (G3 follows), and the activation bits take
// `info_delay` (F7): the terminal's machine sees the answered tone as
// INFO2 and the activation bit as INFO4. Once active it carries the same D
// and B channels; after a short loss of signal it trains again
// (`u_training_delay`) before frames flow.
// A point-to-point bus and a U interface take one terminal.
//
// The D channel carries whole frames (address, control, information; the
// line adds and checks the check sequence) at `d_bit_rate` in virtual time,
// one frame at a time in each direction; frames from several terminals of a
// bus queue in the order they were handed over, which stands for the D-echo
// access procedure. A frame handed over while layer 1 is not active waits
// and starts activation. Every frame sent to the terminals reaches all of
// them with its check result; the terminal filters by address.
//
// The B channels carry octets at 8000 per second while the exchange has
// switched the channel through, in blocks of 8 a millisecond. Where every
// party of the line takes longer blocks on a channel (each terminal, the
// network and every observer says the longest it takes), the line carries
// blocks of up to 64 octets (8 ms) on it instead: the same octets in the
// same order, each block handed over when the 1 ms block of its last octet
// would be, fewer times. A block's length is chosen when it begins; a
// terminal answers each block with as many octets as the next one takes.
// The clock still ticks every millisecond. Downstream every terminal hears the same octets;
// upstream the bus is a wired AND of what the terminals send, a terminal
// with nothing to send sending ones (0xFF).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orva/models/d_frame.h"
#include "orva/models/faults.h"
#include "orva/models/i430.h"

namespace orva::models {

enum class LineKind : std::uint8_t { Bus, PointToPoint, U };
enum class NetworkState : std::uint8_t { G1, G2, G3, G4 };
enum class BChannel : std::uint8_t { B1 = 0, B2 = 1 };
inline constexpr std::size_t kBChannels = 2;
inline constexpr std::size_t kBOctetsPerBlock = 8;
// The longest block the line carries: 8 ms.
inline constexpr std::size_t kBMaxBlockOctets = 8 * kBOctetsPerBlock;
inline constexpr std::uint8_t kBIdle = 0xff;
// The longest frame the line carries (address, control, information): more
// than LAPD allows, so that the receiving data link judges the length.
inline constexpr std::size_t kMaxLineFrameOctets = 2 * lapd::kMaxFrameOctets;

// The octets of one B channel waiting for the line's clock: a ring that
// holds up to a second of data, its storage taken at first use. What does
// not fit is dropped.
class BQueue {
  public:
    static constexpr std::size_t kCapacity = 8000;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { head_ = size_ = 0; }
    // A block of the usual size that does not wrap is one copy of known
    // length, here; everything else takes the general path.
    void push(std::span<const std::uint8_t> octets) {
        std::size_t tail = head_ + size_;
        if (tail >= kCapacity) {
            tail -= kCapacity;
        }
        if (octets.size() == kBOctetsPerBlock && !ring_.empty() &&
            size_ + kBOctetsPerBlock <= kCapacity && tail + kBOctetsPerBlock <= kCapacity) {
            std::memcpy(ring_.data() + tail, octets.data(), kBOctetsPerBlock);
            size_ += kBOctetsPerBlock;
            return;
        }
        push_any(octets);
    }
    // Takes up to `out.size()` octets from the front; returns how many.
    std::size_t pop(std::span<std::uint8_t> out) {
        if (out.size() == kBOctetsPerBlock && size_ >= kBOctetsPerBlock &&
            head_ + kBOctetsPerBlock <= kCapacity) {
            std::memcpy(out.data(), ring_.data() + head_, kBOctetsPerBlock);
            head_ += kBOctetsPerBlock;
            if (head_ >= kCapacity) {
                head_ -= kCapacity;
            }
            size_ -= kBOctetsPerBlock;
            return kBOctetsPerBlock;
        }
        return pop_any(out);
    }

  private:
    void push_any(std::span<const std::uint8_t> octets);
    std::size_t pop_any(std::span<std::uint8_t> out);

    std::vector<std::uint8_t> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

const char* line_kind_name(LineKind kind);
const char* network_state_name(NetworkState state);

struct LineConfig {
    LineKind kind = LineKind::Bus;
    std::int64_t info_delay = 1 * kMillisecond;
    std::int64_t deactivation_delay = 2 * kMillisecond;
    // U interface only (a warm start).
    std::int64_t u_wakeup_delay = 12 * kMillisecond;
    std::int64_t u_training_delay = 300 * kMillisecond;
    // A loss of signal up to this long only costs the frames on the wire;
    // a longer one deactivates layer 1.
    std::int64_t loss_tolerance = 100 * kMillisecond;
    std::int64_t d_bit_rate = 16000;
    // The terminals' activation timer T3 (I.430: at most 30 s).
    std::int64_t te_t3 = 30'000 * kMillisecond;
};

// The terminal side of the line: a chip model or a test peer.
class LineTerminal {
  public:
    virtual ~LineTerminal() = default;
    virtual void on_layer1(TerminalState state) = 0;
    // What the terminal's layer 1 tells layer 2 and management (PH-AI,
    // MPH-EI1, ...), before on_layer1 reports the state it comes with.
    virtual void on_l1_indication(TeIndication) {}
    // A frame without its check sequence; `check` says whether it was right.
    virtual void on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) = 0;
    virtual void on_b_block(BChannel channel, std::span<const std::uint8_t> octets) = 0;
    // The longest block the terminal takes on `channel` now, a multiple of
    // 8 octets.
    virtual std::size_t b_block_octets(BChannel) const { return kBOctetsPerBlock; }
};

// The exchange side of the line.
class LineNetwork {
  public:
    virtual ~LineNetwork() = default;
    virtual void on_layer1_active(class Line& line) = 0;
    virtual void on_layer1_inactive(class Line& line) = 0;
    virtual void on_d_frame(class Line& line, std::span<const std::uint8_t> frame) = 0;
    virtual void on_b_block(class Line& line, BChannel channel,
                            std::span<const std::uint8_t> octets) = 0;
    // As LineTerminal::b_block_octets, for the line's channel.
    virtual std::size_t b_block_octets(const class Line&, BChannel) const {
        return kBOctetsPerBlock;
    }
};

// Sees every frame and every B block as it leaves the wire.
class LineObserver {
  public:
    virtual ~LineObserver() = default;
    virtual void on_d_frame(const class Line& line, Direction direction,
                            std::span<const std::uint8_t> frame, FrameCheck check) = 0;
    virtual void on_b_block(const class Line& line, BChannel channel, Direction direction,
                            std::span<const std::uint8_t> octets) = 0;
    // The longest block the observer takes: one that stamps what it sees
    // with the time keeps 8 octets, so that its stamps stay those of 1 ms.
    virtual std::size_t b_block_octets() const { return kBOctetsPerBlock; }
};

struct LineCounters {
    std::uint64_t frames_to_network = 0;
    std::uint64_t frames_to_terminals = 0;
    std::uint64_t crc_errors_at_network = 0;
    std::uint64_t crc_errors_at_terminals = 0;
    std::uint64_t frames_lost = 0;    // by a fault, a loss of signal or deactivation
    std::uint64_t frames_refused = 0; // too long or too short
};

using TerminalId = std::uint32_t;

class Line {
  public:
    Line(kernel::Kernel& kernel, std::string name, LineConfig config, FaultPlan* faults);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    const std::string& name() const { return name_; }
    const LineConfig& config() const { return config_; }

    // A point-to-point bus and a U interface take one terminal. Throws
    // std::invalid_argument when full.
    TerminalId attach(LineTerminal& terminal);
    void detach(TerminalId id);
    void set_network(LineNetwork* network) { network_ = network; }
    void add_observer(LineObserver* observer) { observers_.push_back(observer); }

    // ---- terminal side
    // PH-ACTIVATE-REQUEST: the terminal sends INFO1.
    void activate_from_terminal(TerminalId id);
    void send_from_terminal(TerminalId id, std::span<const std::uint8_t> frame);
    // Queues octets that leave in the next blocks.
    void send_b_from_terminal(TerminalId id, BChannel channel,
                              std::span<const std::uint8_t> octets);

    // ---- network side
    void activate_from_network();
    void deactivate_from_network();
    void send_from_network(std::span<const std::uint8_t> frame);
    void send_b_from_network(BChannel channel, std::span<const std::uint8_t> octets);
    void switch_b(BChannel channel, bool through);
    // The signal is lost for `duration` (a fault).
    void lose_signal(std::int64_t duration);

    NetworkState network_state() const { return g_; }
    // F3 for a terminal that is not attached.
    TerminalState terminal_state(TerminalId id) const;
    // The INFO signal the network side sends, and the one a terminal sends.
    Info network_info() const;
    Info terminal_info(TerminalId id) const;
    const LineCounters& counters() const { return counters_; }
    std::int64_t now() const { return kernel_.uptime(); }
    // The octets the channel's block in hand carries. While a block is
    // handed over, the next one's: what a terminal answers it with.
    std::size_t b_block_octets(BChannel channel) const {
        return b_block_[static_cast<std::size_t>(channel)];
    }

  private:
    // One terminal on the wire, with its layer 1.
    struct Attached final : TeLayer1::Listener {
        Attached(Line& line, TerminalId id, LineTerminal& terminal);
        void te_new_state(TerminalState from, TerminalState to) override;
        void te_sends(Info info) override;
        void te_t3(bool running) override;
        void te_indication(TeIndication indication) override;

        Line& line;
        TerminalId id;
        LineTerminal* terminal;
        TeLayer1 l1;
        HardwareTimer t3;
        std::array<BQueue, kBChannels> b_out;
    };
    struct Pending {
        TerminalId from = 0;
        Octets wire; // with check sequence
        std::int64_t not_before = 0;
    };
    struct Direction_ {
        std::deque<Pending> queue;
        std::unique_ptr<HardwareTimer> timer;
        bool busy = false;
    };

    Attached* find(TerminalId id);
    const Attached* find(TerminalId id) const;
    void set_g(NetworkState state);
    // The terminals recognise a signal from the network side.
    void to_terminals(TeEvent event);
    void signal(Attached& terminal, TeEvent event);
    void terminal_sends(Attached& terminal, Info info);
    bool any_terminal_sends(Info info) const;
    void begin_activation();
    void step_info2();
    void step_info3();
    void step_info4();
    void finish_deactivation();
    std::int64_t phase_delay(int phase) const;
    void submit(Direction direction, TerminalId from, std::span<const std::uint8_t> frame);
    void kick(Direction direction);
    void transmitted(Direction direction);
    void flush_d(bool count_lost);
    void b_tick();
    void update_b_clock();
    void start_b_block(std::size_t c);
    void carry_b(std::size_t c);
    bool active() const { return g_ == NetworkState::G3 && !signal_lost_; }

    kernel::Kernel& kernel_;
    std::string name_;
    LineConfig config_;
    FaultPlan* faults_;
    LineNetwork* network_ = nullptr;
    std::vector<LineObserver*> observers_;
    std::vector<std::unique_ptr<Attached>> terminals_;
    // Terminals that left while a signal was being handled, and how deep
    // the handling is.
    std::vector<std::unique_ptr<Attached>> retired_;
    int signalling_ = 0;
    TerminalId next_id_ = 1;
    NetworkState g_ = NetworkState::G1;
    bool signal_lost_ = false;
    bool retrained_ = false; // a U line's training after a short loss is done
    Direction_ up_;
    Direction_ down_;
    std::array<bool, kBChannels> b_through_{};
    std::array<BQueue, kBChannels> b_down_;
    std::vector<LineTerminal*> b_receivers_; // b_tick's, kept for its storage
    HardwareTimer activation_step_;
    HardwareTimer deactivation_;
    HardwareTimer signal_back_;
    HardwareTimer b_clock_;
    // Each channel's block in hand, chosen as it began, and its
    // milliseconds gone by.
    std::array<std::size_t, kBChannels> b_block_{kBOctetsPerBlock, kBOctetsPerBlock};
    std::array<std::size_t, kBChannels> b_filled_{};
    bool b_ticking_ = false;
    int activation_phase_ = 0;
    LineCounters counters_;
};

} // namespace orva::models
