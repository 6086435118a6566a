// A serial cable between the PC's port and a device, with the UART timing.
//
// Each end has a transmitter that sends one character at a time: a
// character takes 10 bit times (start bit, 8 data bits, stop bit) at the
// sender's baud rate and reaches the other end when its stop bit is over.
// A receiver set to another rate than the sender samples nonsense: it gets
// a byte from the line's seeded generator, mostly with a framing error. A
// sender whose end waits for CTS starts no character while the other end's
// RTS is down (a character on its way completes).
//
// An end that has no rate of its own (any_rate()) never garbles.
//
// The modem signals: an end's CTS is the other end's RTS and its DSR the
// other end's DTR, both only while the cable is plugged in and the far
// device has power. Faults: noise (the next character towards an end
// arrives corrupted, with a framing error), a dropped character, power loss
// of the device (its RTS and DTR drop, nothing leaves or reaches it) and
// unplugging the cable (the same, for both ends).
#pragma once

#include "orva/kernel/clock_entry.h"
#include "orva/kernel/kernel.h"

#include <array>
#include <cstdint>
#include <optional>
#include <random>

namespace orva::serial {

inline constexpr int kBitsPerCharacter = 10;

// The time a character takes at `baud`, in 100 ns units.
std::int64_t character_time(std::uint32_t baud);

enum class End : std::uint8_t { Port = 0, Device = 1 };
constexpr End other(End end) {
    return end == End::Port ? End::Device : End::Port;
}

enum class Fault : std::uint8_t { Noise, Drop };

// What each end of the cable is: a UART with a transmit source.
class LineEnd {
  public:
    virtual ~LineEnd() = default;
    // The next character to send, taken off the end's transmit queue.
    virtual std::optional<std::uint8_t> next_to_send() = 0;
    // Whether the end's transmitter holds off while its CTS is down.
    virtual bool waits_for_cts() const = 0;
    virtual void on_character(std::uint8_t byte, bool framing_error) = 0;
    // CTS or DSR of this end changed.
    virtual void on_signals_changed() = 0;
    // The end's transmitter finished a character and found nothing more to send.
    virtual void on_transmitter_idle() {}
    // An end without a rate of its own (a pseudo-terminal) understands and
    // is understood at any rate.
    virtual bool any_rate() const { return false; }
};

class Line {
  public:
    Line(kernel::Kernel& kernel, std::uint64_t seed);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    kernel::Kernel& kernel() const { return kernel_; }
    void connect(End end, LineEnd* peer);
    void set_baud(End end, std::uint32_t baud);
    std::uint32_t baud(End end) const { return side(end).baud; }

    // The end's outputs.
    void set_rts(End end, bool on);
    void set_dtr(End end, bool on);
    // The end's inputs as the cable and the far device give them.
    bool cts(End end) const;
    bool dsr(End end) const;

    // The end has something to send: its transmitter starts when free.
    void kick(End end);
    bool transmitting(End end) const;

    void set_device_power(bool on);
    bool device_power() const { return power_; }
    void set_plugged(bool on);
    bool plugged() const { return plugged_; }
    // The next character towards `to` suffers the fault.
    void inject(End to, Fault fault);

    // Characters delivered to the end (counting garbage), and lost on the way to it.
    std::uint64_t delivered(End to) const { return side(to).delivered; }
    std::uint64_t lost(End to) const { return side(to).lost; }

  private:
    struct Side {
        struct Entry : kernel::ClockEntry {
            Line* line = nullptr;
            End end = End::Port;
        } entry;
        LineEnd* peer = nullptr;
        std::uint32_t baud = 9600;
        bool rts = false;
        bool dtr = false;
        std::optional<std::uint8_t> in_flight; // sent by this end
        std::optional<Fault> pending_fault;    // towards this end
        std::uint64_t delivered = 0;
        std::uint64_t lost = 0;
    };
    Side& side(End end) { return sides_[static_cast<int>(end)]; }
    const Side& side(End end) const { return sides_[static_cast<int>(end)]; }
    bool carries() const { return power_ && plugged_; }
    static void fire(kernel::ClockEntry* entry);
    void finish(End sender);
    void start(End sender);
    // Runs the change, then tells each end whose CTS or DSR it moved.
    template <typename Change> void change_signals(Change change);

    kernel::Kernel& kernel_;
    std::mt19937_64 random_;
    std::array<Side, 2> sides_;
    bool power_ = true;
    bool plugged_ = true;
};

} // namespace orva::serial
