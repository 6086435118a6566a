// A chip's byte FIFO: a ring of `capacity` bytes, with frame boundaries, a
// fill threshold, and over-run and under-run as a chip reports them.
//
// A push into a full FIFO (or one the chip.fifo.overrun fault site turns
// away) loses the byte, sets the over-run flag and marks the frame in
// progress as damaged; its boundary then carries `overrun`. A pop from an
// empty FIFO returns nothing and sets the under-run flag. Boundaries are
// kept by position: the chip marks the end of a frame after the last byte
// pushed, and learns the end of the frame it is popping when it reaches it.
#pragma once

#include "orva/models/chips/chip_faults.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orva::models::chips {

struct FrameMark {
    std::uint32_t status = 0; // what the chip reports with the frame
    bool overrun = false;     // bytes of the frame were lost
    std::size_t length = 0;   // bytes of the frame that made it in
};

class Fifo {
  public:
    Fifo(std::string name, std::size_t capacity, ChipFaults* faults = nullptr);

    const std::string& name() const { return name_; }
    std::size_t capacity() const { return ring_.size(); }
    std::size_t fill() const { return fill_; }
    std::size_t room() const { return capacity() - fill_; }
    bool empty() const { return fill_ == 0; }
    bool full() const { return fill_ == capacity(); }

    // False when the byte was lost to an over-run.
    bool push(std::uint8_t byte);
    // How many of the bytes made it in. A B channel pushes a block every
    // millisecond: one that fits before the ring wraps, with no fault rule
    // armed, is copied here in one move.
    std::size_t push(std::span<const std::uint8_t> bytes) {
        if (!bytes.empty() && head_ + fill_ + bytes.size() <= ring_.size() &&
            (faults_ == nullptr || !faults_->armed())) {
            std::memcpy(ring_.data() + head_ + fill_, bytes.data(), bytes.size());
            fill_ += bytes.size();
            pushed_ += bytes.size();
            return bytes.size();
        }
        return push_any(bytes);
    }
    void end_frame(std::uint32_t status = 0);
    std::optional<std::uint8_t> pop();
    // How many bytes were popped into `out`.
    std::size_t pop(std::span<std::uint8_t> out);
    std::optional<std::uint8_t> peek() const;

    // Complete frames not yet popped to their end.
    std::size_t frames() const { return marks_.size(); }
    // Bytes left before the next boundary, when a complete frame waits.
    std::optional<std::size_t> to_boundary() const;
    // The mark of the frame whose last byte was just popped, once.
    std::optional<FrameMark> boundary_reached();

    void set_threshold(std::size_t bytes) { threshold_ = bytes; }
    std::size_t threshold() const { return threshold_; }
    bool at_threshold() const { return fill_ >= threshold_; }

    bool overrun() const { return overrun_; }
    bool underrun() const { return underrun_; }
    std::uint64_t overruns() const { return overruns_; }
    std::uint64_t underruns() const { return underruns_; }
    void clear_flags();
    // Empty, no boundaries, no flags.
    void reset();

  private:
    std::size_t push_any(std::span<const std::uint8_t> bytes);

    struct Boundary {
        std::uint64_t at; // value of `pushed_` at the frame's end
        FrameMark mark;
    };

    std::string name_;
    ChipFaults* faults_;
    std::vector<std::uint8_t> ring_;
    std::size_t head_ = 0;
    std::size_t fill_ = 0;
    std::uint64_t pushed_ = 0;
    std::uint64_t popped_ = 0;
    std::uint64_t frame_start_ = 0;
    bool frame_damaged_ = false;
    std::deque<Boundary> marks_;
    std::size_t threshold_ = 1;
    bool overrun_ = false;
    bool underrun_ = false;
    std::uint64_t overruns_ = 0;
    std::uint64_t underruns_ = 0;
};

} // namespace orva::models::chips
