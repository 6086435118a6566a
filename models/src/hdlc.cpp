#include "orva/models/hdlc.h"

#include <algorithm>
#include <array>

namespace orva::models::hdlc {

namespace {

// CRC-16/CCITT, reflected (polynomial 0x8408), one octet at a time.
constexpr std::array<std::uint16_t, 256> kFcsTable = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned octet = 0; octet < 256; ++octet) {
        std::uint16_t crc = static_cast<std::uint16_t>(octet);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408)
                            : static_cast<std::uint16_t>(crc >> 1);
        }
        table[octet] = crc;
    }
    return table;
}();

constexpr std::uint16_t fcs_step(std::uint16_t fcs, std::uint8_t octet) {
    return static_cast<std::uint16_t>((fcs >> 8) ^ kFcsTable[(fcs ^ octet) & 0xFF]);
}

constexpr std::array<std::uint8_t, 256> kReversed = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned octet = 0; octet < 256; ++octet) {
        unsigned reversed = 0;
        for (int bit = 0; bit < 8; ++bit) {
            reversed |= ((octet >> bit) & 1u) << (7 - bit);
        }
        table[octet] = static_cast<std::uint8_t>(reversed);
    }
    return table;
}();

// Zero insertion of one octet after `ones` contiguous ones (0 to 4): the
// bits to send (LSB first, at most 10: an octet of ones after four ones
// takes two inserted zeros), their count, and the run of ones after them.
struct Stuffed {
    std::uint16_t bits;
    std::uint8_t count;
    std::uint8_t ones;
};

constexpr std::array<std::array<Stuffed, 256>, 5> kStuffing = [] {
    std::array<std::array<Stuffed, 256>, 5> table{};
    for (unsigned start = 0; start < 5; ++start) {
        for (unsigned octet = 0; octet < 256; ++octet) {
            unsigned bits = 0;
            unsigned count = 0;
            unsigned ones = start;
            for (int bit = 0; bit < 8; ++bit) {
                const unsigned value = (octet >> bit) & 1u;
                bits |= value << count++;
                ones = value ? ones + 1 : 0;
                if (ones == 5) {
                    ++count; // the inserted zero
                    ones = 0;
                }
            }
            table[start][octet] =
                Stuffed{static_cast<std::uint16_t>(bits), static_cast<std::uint8_t>(count),
                        static_cast<std::uint8_t>(ones)};
        }
    }
    return table;
}();

// Zero deletion of one received octet after `ones` contiguous ones (0 to
// 5), for octets that hold no flag and no abort (no run reaches six ones):
// the data bits (LSB first), their count and the run of ones after them.
// Other octets go bit by bit.
struct Destuffed {
    std::uint8_t bits;
    std::uint8_t count;
    std::uint8_t ones;
    bool valid;
};

constexpr std::array<std::array<Destuffed, 256>, 6> kDestuffing = [] {
    std::array<std::array<Destuffed, 256>, 6> table{};
    for (unsigned start = 0; start < 6; ++start) {
        for (unsigned octet = 0; octet < 256; ++octet) {
            unsigned bits = 0;
            unsigned count = 0;
            unsigned ones = start;
            bool valid = true;
            for (int bit = 0; bit < 8 && valid; ++bit) {
                if ((octet >> bit) & 1u) {
                    valid = ++ones < 6;
                    bits |= 1u << count++;
                } else {
                    if (ones != 5) {
                        ++count; // a data zero; after five ones it was inserted
                    }
                    ones = 0;
                }
            }
            table[start][octet] =
                Destuffed{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(count),
                          static_cast<std::uint8_t>(ones), valid};
        }
    }
    return table;
}();

// Bits a flag leaves committed when it is recognised: its leading zero and
// five of its six ones. An abort leaves its first five ones.
constexpr unsigned kFlagTail = 6;
constexpr unsigned kAbortTail = 5;
// Committed bits are made octets only while more than a flag's tail
// follows them, so that no flag bit ever becomes data.
constexpr unsigned kHeldBits = 8 + kFlagTail;
constexpr std::size_t kFcsOctets = 2;

} // namespace

std::uint16_t fcs16(std::uint16_t fcs, std::span<const std::uint8_t> octets) {
    for (std::uint8_t octet : octets) {
        fcs = fcs_step(fcs, octet);
    }
    return fcs;
}

const char* frame_status_name(FrameStatus status) {
    switch (status) {
    case FrameStatus::Good:
        return "good";
    case FrameStatus::BadFcs:
        return "bad-fcs";
    case FrameStatus::Aborted:
        return "aborted";
    case FrameStatus::TooShort:
        return "too-short";
    case FrameStatus::TooLong:
        return "too-long";
    case FrameStatus::NotOctetAligned:
        return "not-octet-aligned";
    }
    return "unknown";
}

// ------------------------------------------------------------------ encoder

Encoder::Encoder(Config config) : config_(config) {}

void Encoder::reset() {
    bits_ = 0;
    count_ = 0;
    ones_ = 0;
    in_frame_ = false;
    flag_last_ = false;
    fcs_ = kFcsInitial;
    out_.clear();
    read_ = 0;
}

void Encoder::flush() {
    while (count_ >= 8) {
        const auto octet = static_cast<std::uint8_t>(bits_);
        out_.push_back(config_.order == BitOrder::MsbFirst ? kReversed[octet] : octet);
        bits_ >>= 8;
        count_ -= 8;
    }
}

void Encoder::put_raw(std::uint32_t bits, unsigned count) {
    bits_ |= static_cast<std::uint64_t>(bits) << count_;
    count_ += count;
    flush();
}

void Encoder::put_data(std::uint8_t octet) {
    const Stuffed& s = kStuffing[ones_][octet];
    bits_ |= static_cast<std::uint64_t>(s.bits) << count_;
    count_ += s.count;
    ones_ = s.ones;
    flush();
}

void Encoder::open() {
    if (in_frame_) {
        abort();
    }
    // Two frames may share the flag between them.
    if (!flag_last_) {
        put_raw(kFlag, 8);
    }
    in_frame_ = true;
    flag_last_ = false;
    ones_ = 0;
    fcs_ = kFcsInitial;
}

void Encoder::data(std::span<const std::uint8_t> octets) {
    if (!in_frame_) {
        open();
    }
    for (std::uint8_t octet : octets) {
        put_data(octet);
    }
    if (config_.fcs == Fcs::Crc16) {
        fcs_ = fcs16(fcs_, octets);
    }
}

void Encoder::close() {
    if (!in_frame_) {
        open();
    }
    if (config_.fcs == Fcs::Crc16) {
        const auto fcs = static_cast<std::uint16_t>(~fcs_);
        put_data(static_cast<std::uint8_t>(fcs & 0xFF));
        put_data(static_cast<std::uint8_t>(fcs >> 8));
    }
    put_raw(kFlag, 8);
    in_frame_ = false;
    flag_last_ = true;
}

void Encoder::frame(std::span<const std::uint8_t> octets) {
    open();
    data(octets);
    close();
}

void Encoder::abort() {
    if (!in_frame_) {
        return;
    }
    put_raw(0xFF, 8); // seven or more ones
    in_frame_ = false;
    flag_last_ = false;
}

void Encoder::idle_fill() {
    if (config_.idle == Idle::Flags) {
        put_raw(kFlag, 8);
        flag_last_ = true;
    } else {
        put_raw(0xFF, 8);
        flag_last_ = false;
    }
}

std::size_t Encoder::read(std::span<std::uint8_t> out) {
    std::size_t given = 0;
    std::size_t queued = 0;
    bool filling = false;
    while (given < out.size()) {
        if (read_ == out_.size()) {
            out_.clear();
            read_ = 0;
            filling = true;
            if (in_frame_) {
                // A frame whose data stopped coming: nothing else may go out
                // inside it, so it is aborted, as a transmitter under-run is.
                abort();
            } else {
                idle_fill();
            }
            continue;
        }
        const std::size_t n = std::min(out.size() - given, out_.size() - read_);
        std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(read_), n, out.begin() + given);
        read_ += n;
        given += n;
        if (!filling) {
            queued += n;
        }
    }
    if (read_ == out_.size()) {
        out_.clear();
        read_ = 0;
    }
    return queued;
}

Octets Encoder::take() {
    if (count_ != 0) {
        // Complete the octet with the first bits of a flag (or with ones):
        // whatever follows starts with a flag, which then reads as one.
        const unsigned missing = 8 - count_;
        const std::uint32_t fill = config_.idle == Idle::Flags ? kFlag : 0xFF;
        put_raw(fill & ((1u << missing) - 1), missing);
        flag_last_ = false;
    }
    Octets out(out_.begin() + static_cast<std::ptrdiff_t>(read_), out_.end());
    out_.clear();
    read_ = 0;
    return out;
}

// ------------------------------------------------------------------ decoder

Decoder::Decoder(Config config, FrameSink on_frame, OctetSink on_octet)
    : config_(config), on_frame_(std::move(on_frame)), on_octet_(std::move(on_octet)) {
    frame_.reserve(config_.max_frame_octets);
}

void Decoder::reset() {
    bits_ = 0;
    count_ = 0;
    ones_ = 0;
    hunting_ = true;
    too_long_ = false;
    fcs_ = kFcsInitial;
    frame_.clear();
}

void Decoder::push(std::span<const std::uint8_t> line) {
    const bool msb_first = config_.order == BitOrder::MsbFirst;
    for (std::uint8_t raw : line) {
        const std::uint8_t octet = msb_first ? kReversed[raw] : raw;
        if (!hunting_ && ones_ < 6) {
            const Destuffed& d = kDestuffing[ones_][octet];
            if (d.valid) {
                bits_ |= static_cast<std::uint64_t>(d.bits) << count_;
                count_ += d.count;
                ones_ = d.ones;
                emit();
                continue;
            }
        }
        for (unsigned i = 0; i < 8; ++i) {
            bit((octet >> i) & 1u);
        }
    }
}

void Decoder::bit(unsigned value) {
    if (value != 0) {
        if (ones_ == 7) {
            return; // idle ones
        }
        ++ones_;
        if (ones_ == 7) {
            abort();
        } else if (ones_ < 6 && !hunting_) {
            commit(1);
        }
        return;
    }
    const unsigned ones = ones_;
    ones_ = 0;
    if (ones == 6) {
        flag();
    } else if (ones == 5 || ones == 7) {
        // An inserted zero, or the end of an abort or of idle ones.
    } else if (!hunting_) {
        commit(0);
    }
}

void Decoder::commit(unsigned value) {
    bits_ |= static_cast<std::uint64_t>(value) << count_;
    ++count_;
    emit();
}

void Decoder::emit() {
    while (count_ >= kHeldBits) {
        take_octet();
    }
}

void Decoder::take_octet() {
    const auto octet = static_cast<std::uint8_t>(bits_);
    bits_ >>= 8;
    count_ -= 8;
    if (frame_.size() >= config_.max_frame_octets) {
        too_long_ = true;
        return;
    }
    frame_.push_back(octet);
    fcs_ = fcs_step(fcs_, octet);
    if (on_octet_) {
        if (config_.fcs == Fcs::None) {
            on_octet_(octet);
        } else if (frame_.size() > kFcsOctets) {
            on_octet_(frame_[frame_.size() - 1 - kFcsOctets]);
        }
    }
}

void Decoder::start_frame() {
    hunting_ = false;
    bits_ = 0;
    count_ = 0;
    too_long_ = false;
    fcs_ = kFcsInitial;
    frame_.clear();
}

void Decoder::flag() {
    if (hunting_) {
        start_frame();
        return;
    }
    // What is left beyond whole octets once the flag's own bits are gone.
    const int rest = static_cast<int>(count_) - static_cast<int>(kFlagTail);
    if (frame_.empty() && rest < 8) {
        // Flags back to back, sharing a zero, or with less than an octet
        // of fill between them: no frame.
        start_frame();
        return;
    }
    FrameStatus status = FrameStatus::Good;
    const std::size_t minimum = config_.fcs == Fcs::Crc16 ? kFcsOctets : 1;
    if (too_long_) {
        status = FrameStatus::TooLong;
    } else if (rest != 0) {
        status = FrameStatus::NotOctetAligned;
    } else if (frame_.size() < minimum) {
        status = FrameStatus::TooShort;
    } else if (config_.fcs == Fcs::Crc16 && fcs_ != kFcsGood) {
        status = FrameStatus::BadFcs;
    }
    deliver(status);
    start_frame();
}

void Decoder::abort() {
    // As between flags, less than an octet before the abort is fill.
    if (!hunting_ && (!frame_.empty() || count_ >= kAbortTail + 8)) {
        // The abort's first ones are no data; an octet before them may be.
        count_ -= kAbortTail;
        if (count_ >= 8) {
            take_octet();
        }
        deliver(FrameStatus::Aborted);
    }
    hunting_ = true;
    frame_.clear();
    bits_ = 0;
    count_ = 0;
}

void Decoder::deliver(FrameStatus status) {
    std::span<const std::uint8_t> octets(frame_);
    switch (status) {
    case FrameStatus::Good:
        ++counters_.frames;
        break;
    case FrameStatus::BadFcs:
        ++counters_.bad_fcs;
        break;
    case FrameStatus::Aborted:
        ++counters_.aborted;
        break;
    case FrameStatus::TooShort:
        ++counters_.too_short;
        break;
    case FrameStatus::TooLong:
        ++counters_.too_long;
        break;
    case FrameStatus::NotOctetAligned:
        ++counters_.not_aligned;
        break;
    }
    if ((status == FrameStatus::Good || status == FrameStatus::BadFcs) &&
        config_.fcs == Fcs::Crc16) {
        octets = octets.first(octets.size() - kFcsOctets);
    }
    if (on_frame_) {
        on_frame_(octets, status);
    }
}

std::uint8_t reverse_bits(std::uint8_t octet) {
    return kReversed[octet];
}

} // namespace orva::models::hdlc
