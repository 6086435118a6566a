/*
 * Models an analog telephone on a jack: it makes the A-law audio of keys and tones, and judges
 * received audio for call-progress tones. A repeating look reads the jack, records ringing edges
 * and, while off hook, tells the listener whether a tone was present. The listener joins these
 * reports into timed runs, and its verdict compares their lengths with known cadences. Dialled
 * keys wait in a queue emptied by a timer; lifting starts a fresh listener, and hanging up drops
 * the queue.
 */
#include "orva/models/phone.h"

#include "orva/models/g711.h"

#include <algorithm>
#include <cmath>

namespace orva::models {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kRate = 8000.0;
constexpr std::size_t kMaxRuns = 8;
// Call-progress tones lie between 350 and 450 Hz.
constexpr double kToneBins[] = {350.0, 400.0, 425.0, 450.0};
// Quieter than this (mean square of the linear samples) is no tone.
constexpr double kQuiet = 100.0 * 100.0;
constexpr std::size_t kKeyOctets = 400; // 50 ms of DTMF, then the key's pause

struct Key {
    char key;
    std::uint8_t code;
    double low;
    double high;
};
// 'D' has code 0, so callers must test whether a code is present, not whether it is non-zero.
constexpr Key kKeys[] = {
    {'1', 1, 697, 1209},  {'2', 2, 697, 1336},  {'3', 3, 697, 1477},  {'A', 13, 697, 1633},
    {'4', 4, 770, 1209},  {'5', 5, 770, 1336},  {'6', 6, 770, 1477},  {'B', 14, 770, 1633},
    {'7', 7, 852, 1209},  {'8', 8, 852, 1336},  {'9', 9, 852, 1477},  {'C', 15, 852, 1633},
    {'*', 11, 941, 1209}, {'0', 10, 941, 1336}, {'#', 12, 941, 1477}, {'D', 0, 941, 1633},
};

const Key* find_key(char key) {
    for (const Key& k : kKeys) {
        if (k.key == key) {
            return &k;
        }
    }
    return nullptr;
}

// Goertzel filter: the squared magnitude of the samples at one frequency, found with a two-term
// recurrence instead of a full transform.
double goertzel(std::span<const double> samples, double hz) {
    const double w = 2.0 * std::cos(2.0 * kPi * hz / kRate);
    double s1 = 0.0;
    double s2 = 0.0;
    for (double x : samples) {
        const double s = x + w * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - w * s1 * s2;
}

bool near(std::int64_t ms, std::int64_t target, std::int64_t slack) {
    return ms >= target - slack && ms <= target + slack;
}

} // namespace

std::optional<std::uint8_t> dtmf_code(char key) {
    if (const Key* k = find_key(key)) {
        return k->code;
    }
    return std::nullopt;
}

// A key not in the table leaves count octets of silence. Each sine peaks at 4000, so their sum
// stays within 8000 either way.
Octets dtmf_octets(char key, std::size_t count) {
    Octets out(count, g711::a_law(0));
    if (const Key* k = find_key(key)) {
        for (std::size_t n = 0; n < count; ++n) {
            const double t = static_cast<double>(n) / kRate;
            out[n] = g711::a_law(static_cast<int>(4000.0 * std::sin(2 * kPi * k->low * t) +
                                                  4000.0 * std::sin(2 * kPi * k->high * t)));
        }
    }
    return out;
}

// first is the position of the block in the whole tone, which keeps the phase unbroken: after 160
// octets from 0, the next call passes 160. A frequency of 0 or below gives silence.
Octets tone_octets(double hz, std::size_t count, std::uint64_t first) {
    Octets out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(first + i) / kRate;
        out[i] = g711::a_law(hz > 0 ? static_cast<int>(8000.0 * std::sin(2 * kPi * hz * t)) : 0);
    }
    return out;
}

const char* heard_name(Heard heard) {
    switch (heard) {
    case Heard::Undecided:
        return "undecided";
    case Heard::Silence:
        return "silence";
    case Heard::DialTone:
        return "dial tone";
    case Heard::BusyTone:
        return "busy tone";
    case Heard::RingBack:
        return "ring-back";
    }
    return "unknown";
}

// ------------------------------------------------------------------ the listener

bool ToneListener::tone_in(std::span<const std::uint8_t> octets) {
    // 40 octets are 5 ms. Returning here also keeps an empty block from dividing by zero below.
    if (octets.size() < 40) {
        return false;
    }
    std::vector<double> samples(octets.size());
    double energy = 0.0;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        samples[i] = g711::a_law_linear(octets[i]);
        energy += samples[i] * samples[i];
    }
    const auto n = static_cast<double>(samples.size());
    if (energy / n < kQuiet) {
        return false;
    }
    // Half the pure-tone value is enough. A matching sine of amplitude 8000 over 160 samples gives
    // about 4.1e11, against a limit of about 2.05e11.
    double best = 0.0;
    for (double hz : kToneBins) {
        best = std::max(best, goertzel(samples, hz));
    }
    // A pure tone in the bin gives about energy * n / 2.
    return best >= 0.5 * energy * n / 2.0;
}

// Merging equal neighbours makes runs_ alternate between on and off, which verdict relies on when
// it pairs a run with the one before.
void ToneListener::observe(bool present, std::int64_t ms) {
    if (!runs_.empty() && runs_.back().on == present) {
        runs_.back().ms += ms;
        return;
    }
    runs_.push_back(Run{present, ms});
    if (runs_.size() > kMaxRuns) {
        runs_.pop_front();
    }
}

Heard ToneListener::verdict() const {
    if (runs_.empty()) {
        return Heard::Undecided;
    }
    const Run& last = runs_.back();
    if (last.on && last.ms >= 1500) {
        return Heard::DialTone;
    }
    // Silence after a tone needs 5000 ms, so the pause between ring-back bursts is not taken for
    // it; with no tone so far, 2000 ms will do.
    if (!last.on && (last.ms >= 5000 || (runs_.size() == 1 && last.ms >= 2000))) {
        return Heard::Silence;
    }
    // The latest on time with the off time after it; an off time still
    // running counts once it is long enough. The first run may have begun
    // before the listener did.
    for (std::size_t i = runs_.size() - 1; i >= 2; --i) {
        // i stops at 2, so run 0 is not used as an on time. With runs off 300, on 500, off 500, on
        // 200, the last is skipped, and runs 1 and 2 give busy.
        const Run& off = runs_[i];
        const Run& on = runs_[i - 1];
        if (off.on) {
            continue;
        }
        // A running off time can prove ring-back from 1800 ms, but not busy, since 500 ms so far
        // may still grow. If it proves nothing, the loop goes back to the last finished pair and
        // stops there.
        const bool running = i == runs_.size() - 1;
        if (!running && near(on.ms, 500, 150) && near(off.ms, 500, 150)) {
            return Heard::BusyTone;
        }
        if (near(on.ms, 1000, 200) && off.ms >= 1800) {
            return Heard::RingBack;
        }
        if (!running) {
            break;
        }
    }
    return Heard::Undecided;
}

// ------------------------------------------------------------------ the telephone

Telephone::Telephone(kernel::Kernel& kernel, AnalogJack& jack)
    : kernel_(kernel), jack_(jack), looker_(kernel, [this] { look(); }),
      keys_(kernel, [this] { next_key(); }), flash_(kernel, [this] {
          if (off_hook_) {
              jack_.set_off_hook(true);
          }
      }) {
    // look starts this timer again at its end, so polling goes on both on and off hook.
    looker_.start(kLook);
}

void Telephone::lift() {
    if (off_hook_) {
        return;
    }
    off_hook_ = true;
    listener_ = ToneListener{};
    // The octets returned are dropped, so they do not reach the new listener.
    jack_.take_heard();
    jack_.set_off_hook(true);
}

void Telephone::hang_up() {
    off_hook_ = false;
    pending_keys_.clear();
    // dial sends at once only when this timer is idle; left running, it would delay the first key
    // of the next call.
    keys_.stop();
    flash_.stop();
    jack_.set_off_hook(false);
}

void Telephone::flash() {
    if (!off_hook_) {
        return;
    }
    // off_hook_ stays true during the break, so look goes on listening and queued keys go on being
    // sent.
    jack_.set_off_hook(false);
    flash_.start(kFlash);
}

void Telephone::dial(std::string_view keys) {
    pending_keys_.insert(pending_keys_.end(), keys.begin(), keys.end());
    // With the timer idle the first key goes out inside this call; otherwise the new keys wait
    // behind those queued. On hook, next_key throws them away.
    if (!keys_.running()) {
        next_key();
    }
}

void Telephone::next_key() {
    if (pending_keys_.empty() || !off_hook_) {
        pending_keys_.clear();
        return;
    }
    const char key = pending_keys_.front();
    pending_keys_.pop_front();
    // A character without a code is skipped, but still takes up a kKey interval when more follow.
    if (std::optional<std::uint8_t> code = dtmf_code(key)) {
        jack_.speak(dtmf_octets(key, kKeyOctets));
        jack_.press_digit(*code);
    }
    if (!pending_keys_.empty()) {
        keys_.start(kKey);
    }
}

void Telephone::look() {
    const std::int64_t now = kernel_.uptime();
    const bool ring = jack_.ringing();
    if (ring != ring_on_) {
        // The first edge has no earlier one to measure from. Ringing at 1 s, quiet at 2 s and
        // ringing at 6 s gives 1000, 4000.
        if (rings_ > 0) {
            ring_cadence_.push_back((now - ring_since_) / kMillisecond);
        }
        if (ring) {
            ++rings_;
        }
        ring_on_ = ring;
        ring_since_ = now;
    }
    const Octets heard = jack_.take_heard();
    if (off_hook_) {
        // A look counts as kLook of tone or no tone, however many octets came.
        listener_.observe(jack_.playing_tone() || ToneListener::tone_in(heard),
                          kLook / kMillisecond);
    }
    looker_.start(kLook);
}

} // namespace orva::models
