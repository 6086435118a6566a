// An analog telephone on a board's analog port: a hook switch, a keypad
// that sends DTMF, a ringer that counts rings and their cadence, and a
// listener that tells dial tone, busy tone, ring-back and silence apart.
//
// The telephone reaches the board only through its jack (AnalogJack): the
// hook state and the digits go in, the ring output, the port's own tone
// outputs and the voice path's octets come out. Every 10 ms of virtual
// time the telephone looks at the ring output and at what it hears: a
// tone the port plays, or a call-progress tone in the voice path's A-law
// octets (a tone between 350 and 450 Hz, found with the Goertzel filter).
//
// The listener judges the on and off times of the tone it hears: on for a
// second and more without a break is dial tone; on about 0.5 s and off
// about 0.5 s is busy tone; on about 1 s and off 2 s or more is ring-back;
// nothing for 2 s is silence; anything else stays undecided.
#pragma once

#include "orva/models/d_frame.h"
#include "orva/models/faults.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orva::models {

// What a board's analog port offers a telephone.
class AnalogJack {
  public:
    virtual ~AnalogJack() = default;
    virtual void set_off_hook(bool off_hook) = 0;
    // The DTMF receiver's code of a key (0 'D', 1 to 9, 10 '0', 11 '*', 12
    // '#', 13 to 15 'A' to 'C').
    virtual void press_digit(std::uint8_t code) = 0;
    virtual bool ringing() const = 0;
    // A tone the port plays itself.
    virtual bool playing_tone() const = 0;
    // The voice path: octets toward the line, and what came from it since
    // the last call.
    virtual void speak(std::span<const std::uint8_t> octets) = 0;
    virtual Octets take_heard() = 0;
};

// The key's DTMF receiver code; nullopt for a character that is no key.
std::optional<std::uint8_t> dtmf_code(char key);
// 'count' A-law octets of the key's two DTMF frequencies.
Octets dtmf_octets(char key, std::size_t count);
// A-law octets of a tone at `hz` (0 for silence), from sample `first` on.
Octets tone_octets(double hz, std::size_t count, std::uint64_t first = 0);

enum class Heard : std::uint8_t { Undecided, Silence, DialTone, BusyTone, RingBack };
const char* heard_name(Heard heard);

// The on and off times of a tone, judged.
class ToneListener {
  public:
    // Whether the tone was present for the last `ms` milliseconds.
    void observe(bool present, std::int64_t ms);
    // A-law octets: true when a call-progress tone dominates them.
    static bool tone_in(std::span<const std::uint8_t> octets);
    Heard verdict() const;

  private:
    struct Run {
        bool on;
        std::int64_t ms;
    };
    std::deque<Run> runs_; // the latest last
};

class Telephone {
  public:
    static constexpr std::int64_t kLook = 10 * kMillisecond;
    static constexpr std::int64_t kKey = 100 * kMillisecond;
    static constexpr std::int64_t kFlash = 100 * kMillisecond;

    Telephone(kernel::Kernel& kernel, AnalogJack& jack);

    void lift();
    void hang_up();
    // On hook for 100 ms, then off hook again.
    void flash();
    // Presses the keys one by one, 100 ms each, while off hook.
    void dial(std::string_view keys);
    bool off_hook() const { return off_hook_; }

    // Rings heard since the telephone was made, and the on and off times
    // of the ring output in milliseconds, in order.
    unsigned rings() const { return rings_; }
    const std::vector<std::int64_t>& ring_cadence() const { return ring_cadence_; }
    Heard hears() const { return listener_.verdict(); }

  private:
    void look();
    void next_key();

    kernel::Kernel& kernel_;
    AnalogJack& jack_;
    HardwareTimer looker_;
    HardwareTimer keys_;
    HardwareTimer flash_;
    bool off_hook_ = false;
    std::deque<char> pending_keys_;
    bool ring_on_ = false;
    std::int64_t ring_since_ = 0;
    unsigned rings_ = 0;
    std::vector<std::int64_t> ring_cadence_;
    ToneListener listener_;
    std::uint64_t key_sample_ = 0;
};

} // namespace orva::models
