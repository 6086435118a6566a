#include "orva/kernel/token_table.h"

namespace orva::kernel {

// A token is (generation << 16) | (slot index + 1): never 0, and a released
// slot's next generation makes every older token miss.
std::uint32_t TokenTable::issue(void* pointer) {
    std::uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        if (slots_.size() >= kMaxSlots) {
            return 0;
        }
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot& slot = slots_[index];
    slot.pointer = pointer;
    slot.used = true;
    ++live_;
    return static_cast<std::uint32_t>(slot.generation) << 16 | (index + 1);
}

const TokenTable::Slot* TokenTable::slot_of(std::uint32_t token) const {
    const std::uint32_t index = (token & 0xFFFF);
    if (index == 0 || index > slots_.size()) {
        return nullptr;
    }
    const Slot& slot = slots_[index - 1];
    if (!slot.used || slot.generation != (token >> 16)) {
        return nullptr;
    }
    return &slot;
}

void* TokenTable::lookup(std::uint32_t token) const {
    const Slot* slot = slot_of(token);
    return slot != nullptr ? slot->pointer : nullptr;
}

bool TokenTable::release(std::uint32_t token) {
    if (slot_of(token) == nullptr) {
        return false;
    }
    const std::uint32_t index = (token & 0xFFFF) - 1;
    Slot& slot = slots_[index];
    slot.used = false;
    slot.pointer = nullptr;
    // Generation 0 is skipped so that the high half of a token is never 0.
    slot.generation =
        static_cast<std::uint16_t>(slot.generation == 0xFFFF ? 1 : slot.generation + 1);
    free_.push_back(index);
    --live_;
    return true;
}

} // namespace orva::kernel
