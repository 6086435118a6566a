// A chip's interrupt output. The model says when its interrupt condition
// holds (set, raise, release); the line passes that on to the HAL's pin of
// the IRQ the board is wired to, unless a fault gets in the way
// (chip.irq.lost, chip.irq.spurious, chip.irq.wrong). A board wired to no IRQ keeps the
// condition to itself.
#pragma once

#include "orva/hal/hal.h"
#include "orva/models/chips/chip_faults.h"

#include <memory>
#include <optional>
#include <string>

namespace orva::models::chips {

class IrqLine {
  public:
    IrqLine(hal::Hal& hal, std::optional<unsigned> irq, ChipFaults& faults);

    void raise();
    void release();
    // Inline: most calls find the condition as it was.
    void set(bool asserted) {
        if (asserted != asserted_) {
            asserted ? raise() : release();
        }
    }
    // The condition as the chip holds it, and the level on the wire.
    bool asserted() const { return asserted_; }
    bool on_wire() const { return pin_ != nullptr && pin_->asserted(); }
    std::optional<unsigned> irq() const { return irq_; }

  private:
    hal::Hal& hal_;
    ChipFaults& faults_;
    std::optional<unsigned> irq_;
    std::unique_ptr<hal::InterruptPin> pin_;
    // The line a chip.irq.wrong interrupt went to, while it is raised there.
    std::unique_ptr<hal::InterruptPin> stray_;
    bool asserted_ = false;
};

} // namespace orva::models::chips
