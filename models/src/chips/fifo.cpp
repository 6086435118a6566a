/*
 * A byte ring with frame boundaries kept beside the data. head_ and fill_ place the octets in the
 * ring, while pushed_ and popped_ are running totals that do not wrap with it. end_frame() records
 * a boundary as a value of pushed_, and the reader has reached it when popped_ equals that value.
 * Refused octets mark the open frame as damaged until end_frame() stores the mark.
 */
#include "orva/models/chips/fifo.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orva::models::chips {

Fifo::Fifo(std::string name, std::size_t capacity, ChipFaults* faults)
    : name_(std::move(name)), faults_(faults), ring_(capacity) {
    if (capacity == 0) {
        throw std::invalid_argument("FIFO " + name_ + " has no room");
    }
}

bool Fifo::push(std::uint8_t byte) {
    // A full ring is tested first, so a planned over-run is not used up on an octet that would be
    // refused anyway.
    if (full() || (faults_ != nullptr && faults_->fire(ChipFault::FifoOverrun, name_))) {
        overrun_ = true;
        ++overruns_;
        frame_damaged_ = true;
        return false;
    }
    ring_[(head_ + fill_) % ring_.size()] = byte;
    ++fill_;
    ++pushed_;
    return true;
}

std::size_t Fifo::push_any(std::span<const std::uint8_t> bytes) {
    // With faults armed the octets go in singly, so that the plan is asked for each one that finds
    // room and may refuse one in the middle.
    if (faults_ != nullptr && faults_->armed()) {
        std::size_t taken = 0;
        for (std::uint8_t byte : bytes) {
            taken += push(byte) ? 1 : 0;
        }
        return taken;
    }
    // What fits goes in at once, in at most two runs of the ring; each byte
    // past it is an over-run of its own.
    const std::size_t taken = std::min(bytes.size(), room());
    // head_ is below the ring size and fill_ at most equal to it, so one subtraction wraps the
    // tail. With size 8, head 6 and fill 1, three octets go to position 7 and then to 0 and 1.
    std::size_t tail = head_ + fill_;
    if (tail >= ring_.size()) {
        tail -= ring_.size();
    }
    const std::size_t first = std::min(taken, ring_.size() - tail);
    if (first > 0) {
        std::memcpy(ring_.data() + tail, bytes.data(), first);
    }
    if (first < taken) {
        std::memcpy(ring_.data(), bytes.data() + first, taken - first);
    }
    fill_ += taken;
    pushed_ += taken;
    if (taken < bytes.size()) {
        overrun_ = true;
        overruns_ += bytes.size() - taken;
        frame_damaged_ = true;
    }
    return taken;
}

void Fifo::end_frame(std::uint32_t status) {
    // The length counts octets that got in, not those refused.
    marks_.push_back(
        Boundary{pushed_, FrameMark{status, frame_damaged_,
                                    static_cast<std::size_t>(pushed_ - frame_start_)}});
    frame_start_ = pushed_;
    frame_damaged_ = false;
}

std::optional<std::uint8_t> Fifo::pop() {
    if (empty()) {
        underrun_ = true;
        ++underruns_;
        return std::nullopt;
    }
    const std::uint8_t byte = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --fill_;
    ++popped_;
    return byte;
}

// Unlike the single-octet pop(), a short read here sets no under-run. It also runs across
// boundaries: a reader that wants them keeps within to_boundary(), since boundary_reached()
// matches only the exact position.
std::size_t Fifo::pop(std::span<std::uint8_t> out) {
    const std::size_t given = std::min(out.size(), fill_);
    const std::size_t first = std::min(given, ring_.size() - head_);
    if (first > 0) {
        std::memcpy(out.data(), ring_.data() + head_, first);
    }
    if (first < given) {
        std::memcpy(out.data() + first, ring_.data(), given - first);
    }
    head_ += given;
    if (head_ >= ring_.size()) {
        head_ -= ring_.size();
    }
    fill_ -= given;
    popped_ += given;
    return given;
}

std::optional<std::uint8_t> Fifo::peek() const {
    if (empty()) {
        return std::nullopt;
    }
    return ring_[head_];
}

std::optional<std::size_t> Fifo::to_boundary() const {
    if (marks_.empty()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(marks_.front().at - popped_);
}

std::optional<FrameMark> Fifo::boundary_reached() {
    if (marks_.empty() || marks_.front().at != popped_) {
        return std::nullopt;
    }
    const FrameMark mark = marks_.front().mark;
    marks_.pop_front();
    return mark;
}

void Fifo::clear_flags() {
    overrun_ = false;
    underrun_ = false;
}

void Fifo::reset() {
    head_ = 0;
    fill_ = 0;
    // The totals are made equal rather than zeroed, so they never run backwards. The over-run and
    // under-run counts survive the reset too.
    popped_ = pushed_;
    frame_start_ = pushed_;
    frame_damaged_ = false;
    marks_.clear();
    clear_flags();
}

} // namespace orva::models::chips
