/*
 * Simulates the far end of a V.110 rate adaption over a B channel, turning asynchronous characters
 * into 80-bit frames and back. exchange() feeds received bits through alignment, frame and
 * character recovery, then draws outgoing bits from frames built on demand. The receiving side
 * steers the sending side: alignment and the remote's X bit decide whether queued characters may
 * start. Both directions share one frame map, cell().
 */
#include "orva/models/v110_peer.h"

#include <algorithm>
#include <stdexcept>

namespace orva::models::v110 {

namespace {

constexpr int kFrameBits = 80;
constexpr int kBadFramesToLose = 3;

// The user rates with their intermediate rate and E1-E3.
constexpr Rate kRates[] = {
    {1200, 1, 4, {0, 1, 0}},  {2400, 1, 2, {1, 1, 0}},  {4800, 1, 1, {0, 1, 1}},
    {9600, 2, 1, {0, 1, 1}},  {14400, 4, 1, {1, 0, 1}}, {19200, 4, 1, {0, 1, 1}},
    {38400, 8, 1, {0, 1, 1}},
};

// What a bit of the frame carries, by octet (row) and bit (column).
enum class Role : std::uint8_t { Zero, Alignment, Data, Fill, SA, SB, X, ERate, EOne };

struct Cell {
    Role role;
    int index; // data: D1..D48; E rate bits: 0..2
};

// These twelve positions carry no data at 14400 bit/s. That leaves 36 of 48 data bits, and 32000 *
// 36 / 80 = 14400.
bool fill_bit(int d) {
    switch (d) {
    case 11:
    case 12:
    case 15:
    case 16:
    case 19:
    case 20:
    case 35:
    case 36:
    case 39:
    case 40:
    case 43:
    case 44:
        return true;
    default:
        return false;
    }
}

// Expects bit 0 to 79, taken as ten rows of eight. Rows 1-4 and 6-9 hold six data bits each: bit
// 17 is row 2, column 1 and gives D7; bit 49 is row 6, column 1 and gives D25; bit 78 gives D48.
Cell cell(int bit, bool fill) {
    const int row = bit / 8;
    const int col = bit % 8;
    if (row == 0) {
        return {Role::Zero, 0};
    }
    if (col == 0) {
        return {Role::Alignment, 0};
    }
    if (row == 5) {
        return col <= 3 ? Cell{Role::ERate, col - 1} : Cell{Role::EOne, 0};
    }
    if (col == 7) {
        switch (row) {
        case 2:
        case 7:
            return {Role::X, 0};
        case 4:
        case 9:
            return {Role::SB, 0};
        default:
            return {Role::SA, 0};
        }
    }
    const int d = (row < 5 ? (row - 1) * 6 : 24 + (row - 6) * 6) + col;
    return {fill && fill_bit(d) ? Role::Fill : Role::Data, d};
}

// The pattern is eight zeros followed by a one at the start of each of the nine other octets, 17
// bits in all.
bool alignment_holds(const std::uint8_t* frame) {
    for (int bit = 0; bit < kFrameBits; ++bit) {
        if (bit < 8 && frame[bit] != 0) {
            return false;
        }
        if (bit >= 8 && bit % 8 == 0 && frame[bit] != 1) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<Rate> rate(int user_rate) {
    for (const Rate& r : kRates) {
        if (r.user_rate == user_rate) {
            return r;
        }
    }
    return std::nullopt;
}

Peer::Peer(const Options& options) : options_(options) {
    const std::optional<Rate> r = rate(options.user_rate);
    if (!r) {
        throw std::invalid_argument("a V.110 peer runs at 1200 to 38400 bit/s");
    }
    if (options.data_bits < 5 || options.data_bits > 8 || options.stop_bits < 1 ||
        options.stop_bits > 2) {
        throw std::invalid_argument("a V.110 character has 5 to 8 bits and 1 or 2 stop bits");
    }
    rate_ = *r;
}

// Only queues the characters; they go out as frames are built, once the remote allows it.
void Peer::send(std::span<const std::uint8_t> characters) {
    pending_.insert(pending_.end(), characters.begin(), characters.end());
}

// ---- sending

std::uint8_t Peer::next_data_bit() {
    // The conditions are checked only between characters, so one already begun is finished even if
    // the remote signals stop. Each bit is repeated to fill the intermediate rate: at 1200 bit/s,
    // 8 data bits and 1 stop bit take 10 * 4 = 40 positions.
    if (bits_.empty() && !pending_.empty() && remote_x_on_ && aligned_) {
        const int c = pending_.front();
        pending_.pop_front();
        auto put = [&](std::uint8_t bit) { bits_.insert(bits_.end(), rate_.repeat, bit); };
        put(0);
        for (int i = 0; i < options_.data_bits; ++i) {
            put(static_cast<std::uint8_t>(c >> i & 1));
        }
        for (int i = 0; i < options_.stop_bits; ++i) {
            put(1);
        }
    }
    if (bits_.empty()) {
        return 1; // the line idles in the stop polarity
    }
    const std::uint8_t bit = bits_.front();
    bits_.pop_front();
    return bit;
}

void Peer::build_frame() {
    const bool fill = rate_.user_rate == 14400;
    // Circuits on (0) once this side sees the remote's frames.
    const std::uint8_t on = aligned_ && ready_ ? 0 : 1;
    const std::uint8_t flow = aligned_ ? 0 : 1;
    for (int bit = 0; bit < kFrameBits; ++bit) {
        const Cell c = cell(bit, fill);
        std::uint8_t v = 1;
        switch (c.role) {
        case Role::Zero:
            v = 0;
            break;
        case Role::Data:
            v = next_data_bit();
            break;
        case Role::SA:
        case Role::SB:
            v = on;
            break;
        case Role::X:
            v = flow;
            break;
        case Role::ERate:
            v = rate_.e[static_cast<std::size_t>(c.index)];
            break;
        case Role::Alignment:
        case Role::Fill:
        case Role::EOne:
            v = 1;
            break;
        }
        out_frame_[static_cast<std::size_t>(bit)] = v;
    }
    // Clearing the first alignment one makes the remote's check fail for this frame, while the
    // data bits already taken from the queue are lost with it.
    if (corrupt_ > 0) {
        --corrupt_;
        out_frame_[8] = 0;
    }
    out_at_ = 0;
}

std::uint8_t Peer::frame_bit() {
    // A frame is built when its first bit is needed, so its status bits show the state at that
    // moment and stay fixed for all 80 bits.
    if (out_at_ >= out_frame_.size()) {
        build_frame();
    }
    return out_frame_[out_at_++];
}

// ---- receiving

void Peer::take_user_sample(std::uint8_t bit) {
    const int r = rate_.repeat;
    if (sample_ < 0) {
        if (bit == 0) {
            sample_ = 0;
            char_value_ = 0;
        }
        return;
    }
    ++sample_;
    // Bits are read near the middle of their repeats. With four repeats the start bit is checked
    // at sample 2 and the first data bit read at sample 6. Without repeats sample 0 has served as
    // the start bit, and reading begins with the first data bit.
    if (sample_ % r != r / 2) {
        return;
    }
    const int k = sample_ / r; // 0 start bit, then the data bits, then the stop bit
    if (k == 0) {
        if (bit != 0) {
            sample_ = -1; // not a start bit after all
        }
        return;
    }
    if (k <= options_.data_bits) {
        char_value_ |= bit << (k - 1);
        return;
    }
    // The character ends in its first stop bit. What remains of the stop polarity is 1 and starts
    // nothing, so a second stop bit is not checked.
    sample_ = -1;
    if (bit != 1) {
        ++counters_.framing_errors;
        return;
    }
    const auto c = static_cast<std::uint8_t>(char_value_);
    received_.push_back(c);
    if (options_.echo) {
        pending_.push_back(c);
    }
}

void Peer::take_frame() {
    if (!alignment_holds(in_frame_.data())) {
        ++counters_.bad_frames;
        // A bad frame is skipped whole, but alignment holds until three come in a row; a good one
        // resets the count. On loss the remote counts as off, which keeps new characters from
        // starting, and the search begins with an empty window.
        if (++bad_in_row_ >= kBadFramesToLose) {
            aligned_ = false;
            ++counters_.losses;
            window_fill_ = 0;
            remote_s_on_ = false;
            remote_x_on_ = false;
            sample_ = -1;
        }
        return;
    }
    bad_in_row_ = 0;
    ++counters_.frames;
    const bool fill = rate_.user_rate == 14400;
    bool rate_ok = true;
    for (int bit = 0; bit < kFrameBits; ++bit) {
        const Cell c = cell(bit, fill);
        const std::uint8_t v = in_frame_[static_cast<std::size_t>(bit)];
        switch (c.role) {
        case Role::Data:
            take_user_sample(v);
            break;
        case Role::ERate:
            rate_ok = rate_ok && v == rate_.e[static_cast<std::size_t>(c.index)];
            break;
        case Role::SA:
            // The status bits occur several times per frame; only the first SA and the first X are
            // evaluated. 0 means on, and a stop is counted only when X goes from on to off.
            if (bit == 15) {
                remote_s_on_ = v == 0;
            }
            break;
        case Role::X:
            if (bit == 23) {
                if (remote_x_on_ && v != 0) {
                    ++counters_.remote_stops;
                }
                remote_x_on_ = v == 0;
            }
            break;
        default:
            break;
        }
    }
    // A rate mismatch is only counted; the data of the frame has been taken by then.
    if (!rate_ok) {
        ++counters_.wrong_rate_frames;
    }
}

void Peer::take_bit(std::uint8_t bit) {
    if (aligned_) {
        in_frame_[in_at_++] = bit;
        if (in_at_ == in_frame_.size()) {
            in_at_ = 0;
            take_frame();
        }
        return;
    }
    // Hunting: the last 80 bits, oldest first, until they form a frame.
    if (window_fill_ == window_.size()) {
        std::copy(window_.begin() + 1, window_.end(), window_.begin());
        window_.back() = bit;
    } else {
        window_[window_fill_++] = bit;
    }
    // The frame that establishes alignment is not evaluated itself. Data and status are read from
    // the next one on.
    if (window_fill_ == window_.size() && alignment_holds(window_.data())) {
        aligned_ = true;
        ++counters_.alignments;
        bad_in_row_ = 0;
        in_at_ = 0;
        sample_ = -1;
    }
}

void Peer::exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    const int per = rate_.bits_per_octet;
    // Input is handled before output, so frames built in this call already reflect it. Bits travel
    // lowest first, and only the lowest bits_per_octet count.
    for (const std::uint8_t octet : in) {
        for (int bit = 0; bit < per; ++bit) {
            take_bit(static_cast<std::uint8_t>(octet >> bit & 1));
        }
    }
    auto make_octet = [&] {
        // Unused upper bits are sent as ones: with two bits per octet the start value is 0xFC.
        std::uint8_t octet = static_cast<std::uint8_t>(0xFFu << per);
        for (int bit = 0; bit < per; ++bit) {
            octet = static_cast<std::uint8_t>(octet | frame_bit() << bit);
        }
        return octet;
    };
    for (std::uint8_t& o : out) {
        // A negative slip_ removes that many octets from the stream and a positive one repeats the
        // last octet, so the remote sees its bit positions shift.
        while (slip_ < 0) {
            make_octet(); // dropped
            ++slip_;
        }
        if (slip_ > 0) {
            --slip_;
            o = last_octet_; // repeated
            continue;
        }
        o = make_octet();
        last_octet_ = o;
    }
}

} // namespace orva::models::v110
