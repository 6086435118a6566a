// The bytes of one fuzz input, taken from the front as the records of a
// target's input format ask for them. Past the end every read gives zeros
// and every byte run comes out short, so a cut input is still an input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orva::fuzz {

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

    bool empty() const { return at_ >= bytes_.size(); }
    std::size_t remaining() const { return bytes_.size() - at_; }

    std::uint8_t u8() { return empty() ? 0 : bytes_[at_++]; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16() | std::uint32_t{u16()} << 16); }
    std::uint64_t u64() { return u32() | std::uint64_t{u32()} << 32; }

    // Up to `count` bytes, fewer at the end of the input.
    std::span<const std::uint8_t> bytes(std::size_t count) {
        const std::size_t n = std::min(count, remaining());
        const auto out = bytes_.subspan(at_, n);
        at_ += n;
        return out;
    }
    std::span<const std::uint8_t> rest() { return bytes(remaining()); }

    // `count` bytes in a buffer of their own, zero-filled past the end of
    // the input, so that a sanitizer sees a read past the request's end.
    std::vector<std::uint8_t> block(std::size_t count) {
        const auto taken = bytes(count);
        std::vector<std::uint8_t> out(taken.begin(), taken.end());
        out.resize(count, 0);
        return out;
    }

    // `length` bytes: a run of bytes (a length byte and that many) repeated,
    // zeros when the run is empty.
    std::vector<std::uint8_t> tiled(std::size_t length) {
        const auto run = bytes(u8());
        std::vector<std::uint8_t> out(length, 0);
        for (std::size_t i = 0; i < length && !run.empty(); ++i) {
            out[i] = run[i % run.size()];
        }
        return out;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

} // namespace orva::fuzz
