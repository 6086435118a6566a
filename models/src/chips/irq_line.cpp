/*
 * Drives one chip's interrupt request as a level, with fault rules able to lose, misroute or add
 * interrupts, and acts only on changes of asserted_, so repeated calls neither touch a pin nor
 * consult the rules again.
 */
#include "orva/models/chips/irq_line.h"

namespace orva::models::chips {

IrqLine::IrqLine(hal::Hal& hal, std::optional<unsigned> irq, ChipFaults& faults)
    : hal_(hal), faults_(faults), irq_(irq) {
    if (irq_) {
        pin_ = std::make_unique<hal::InterruptPin>(hal, *irq_, faults_.device());
    }
}

void IrqLine::raise() {
    if (asserted_) {
        return;
    }
    // Set even when the interrupt is then lost, so further raises do nothing until release.
    asserted_ = true;
    if (pin_ == nullptr || faults_.fire(ChipFault::LostInterrupt) != nullptr) {
        return;
    }
    if (const FaultRule* rule = faults_.fire(ChipFault::WrongLine)) {
        stray_ = std::make_unique<hal::InterruptPin>(hal_, rule->value, faults_.device());
        stray_->raise();
        return;
    }
    pin_->raise();
}

void IrqLine::release() {
    if (!asserted_) {
        return;
    }
    asserted_ = false;
    if (stray_ != nullptr) {
        stray_->release();
        stray_.reset();
        return;
    }
    if (pin_ == nullptr) {
        return;
    }
    pin_->release();
    if (faults_.fire(ChipFault::SpuriousInterrupt) != nullptr) {
        pin_->pulse();
    }
}

} // namespace orva::models::chips
