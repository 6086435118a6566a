// 32-bit tokens for pointers that cross a boundary in a 32-bit field (a log
// record, a request block, a CAPI message). A token is never 0; once released
// it looks up as null, even after its slot is reused, because every token
// carries the generation of its slot.
#pragma once

#include <cstdint>
#include <vector>

namespace orva::kernel {

class TokenTable {
  public:
    // Gives the pointer a new token; 0 only when the table is full.
    std::uint32_t issue(void* pointer);
    // The pointer, or null for 0, a released or an unknown token.
    void* lookup(std::uint32_t token) const;
    // Releases the token; false when it was not live.
    bool release(std::uint32_t token);
    std::size_t live() const { return live_; }

    static constexpr std::uint32_t kMaxSlots = 0xFFFF;

  private:
    struct Slot {
        void* pointer = nullptr;
        std::uint16_t generation = 1;
        bool used = false;
    };
    const Slot* slot_of(std::uint32_t token) const;

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::size_t live_ = 0;
};

} // namespace orva::kernel
