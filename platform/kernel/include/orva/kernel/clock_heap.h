// An intrusive binary min-heap of clock entries, ordered by due time and then
// by arming order. Each entry knows its index, so removal is O(log n) and no
// allocation happens while timers are set and fire.
#pragma once

#include "orva/kernel/clock_entry.h"

#include <cstdint>
#include <vector>

namespace orva::kernel {

// Sifts pointers up or down until no entry is earlier than its parent, which keeps the earliest at
// the front. The heap does not own its entries: each must stay at its address, with due and
// sequence unchanged, while it is in here.
class ClockHeap {
  public:
    // The pointer is compared too because heap_index starts at 0, a valid slot, in an entry never
    // pushed.
    bool contains(const ClockEntry& entry) const {
        return entry.heap_index < heap_.size() && heap_[entry.heap_index] == &entry;
    }
    bool empty() const { return heap_.empty(); }
    ClockEntry* top() const { return heap_.empty() ? nullptr : heap_.front(); }

    void push(ClockEntry& entry) {
        entry.heap_index = static_cast<std::uint32_t>(heap_.size());
        heap_.push_back(&entry);
        up(entry.heap_index);
    }

    // The entry must be in the heap, since its index is used unchecked.
    void remove(ClockEntry& entry) {
        const std::uint32_t index = entry.heap_index;
        ClockEntry* last = heap_.back();
        heap_.pop_back();
        entry.heap_index = UINT32_MAX;
        // The vector has already shrunk, so index would now be past its end.
        if (last == &entry) {
            return;
        }
        heap_[index] = last;
        last->heap_index = index;
        up(index);
        // The moved entry may come from another subtree and belong higher or lower; its index is
        // reread because up() may have changed it.
        down(last->heap_index);
    }

    static bool earlier(const ClockEntry* a, const ClockEntry* b) {
        return a->due != b->due ? a->due < b->due : a->sequence < b->sequence;
    }

  private:
    void up(std::uint32_t index) {
        ClockEntry* entry = heap_[index];
        while (index > 0) {
            const std::uint32_t parent = (index - 1) / 2;
            if (!earlier(entry, heap_[parent])) {
                break;
            }
            place(index, heap_[parent]);
            index = parent;
        }
        place(index, entry);
    }

    void down(std::uint32_t index) {
        const auto size = static_cast<std::uint32_t>(heap_.size());
        ClockEntry* entry = heap_[index];
        for (;;) {
            std::uint32_t child = 2 * index + 1;
            if (child >= size) {
                break;
            }
            // The earlier child moves up, so it may stand above its sibling. With size 4, index 1
            // has child 3 but no child 4.
            if (child + 1 < size && earlier(heap_[child + 1], heap_[child])) {
                ++child;
            }
            if (!earlier(heap_[child], entry)) {
                break;
            }
            place(index, heap_[child]);
            index = child;
        }
        place(index, entry);
    }

    void place(std::uint32_t index, ClockEntry* entry) {
        heap_[index] = entry;
        entry->heap_index = index;
    }

    std::vector<ClockEntry*> heap_;
};

} // namespace orva::kernel
