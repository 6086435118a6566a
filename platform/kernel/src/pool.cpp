/*
 * Serves pool memory from malloc while keeping a record of every live block, so that double frees,
 * foreign pointers, wrong tags and leaks show up. allocate first lets the injected faults decide
 * whether to fail, then puts a header in front of the block and enters that header in live_. free
 * steps back from the block to its header and goes on only if live_ holds it. outstanding and
 * leak_report read the same set, so they show what has been allocated and not yet freed.
 */
#include "orva/kernel/pool.h"

#include "orva/kernel/kernel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

namespace orva::kernel {

// Lies in front of every block. Its size keeps the block 16-byte aligned.
struct Pool::Header {
    ULONG tag;
    unsigned line;
    std::size_t size;
    std::uint64_t sequence;
    // Only the pointers to file and module are stored, so both strings must outlive the block.
    const char* file;
    const char* module;
    std::uint64_t reserved;
};

// The lowest byte comes first, so 0x536C7452 reads as "RtlS"; bytes outside printable ASCII show
// as dots.
std::string tag_text(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

Pool::Pool(Kernel& kernel, std::uint64_t seed) : kernel_(kernel), random_(seed) {}

Pool::~Pool() {
    for (Header* header : live_) {
        std::free(header);
    }
}

void Pool::inject(PoolFault fault) {
    faults_.push_back(fault);
    // Runs parallel to faults_, one counter per fault, so the two vectors must grow and clear
    // together.
    fault_seen_.push_back(0);
}

void Pool::clear_faults() {
    faults_.clear();
    fault_seen_.clear();
}

bool Pool::should_fail(ULONG tag) {
    for (std::size_t i = 0; i < faults_.size(); ++i) {
        const PoolFault& fault = faults_[i];
        if (fault.tag && *fault.tag != tag) {
            continue;
        }
        // Counts only requests that match the fault's tag. With skip 2 and count 1, seen values 0
        // and 1 pass, 2 can fail and 3 passes again. An earlier fault that fires returns at once,
        // so later faults do not count that request.
        const std::uint64_t seen = fault_seen_[i]++;
        if (seen < fault.skip || seen - fault.skip >= fault.count) {
            continue;
        }
        // Certain faults make no draw and so leave the random sequence of the others unchanged.
        if (fault.rate >= 1.0) {
            return true;
        }
        // 53 random bits give a uniform double in [0, 1) on every platform.
        const double draw = static_cast<double>(random_() >> 11) * 0x1.0p-53;
        if (draw < fault.rate) {
            return true;
        }
    }
    return false;
}

void* Pool::allocate(std::size_t size, ULONG tag, const char* file, unsigned line) {
    if (should_fail(tag)) {
        ++injected_failures_;
        return nullptr;
    }
    auto* header =
        static_cast<Header*>(std::malloc(sizeof(Header) + std::max<std::size_t>(size, 1)));
    if (header == nullptr) {
        return nullptr;
    }
    *header = Header{tag, line, size, sequence_++, file, kernel_.current_module(), 0};
    // Reuses a set node kept by free, so that recording the block needs no new node.
    if (spare_entries_.empty()) {
        live_.insert(header);
    } else {
        auto entry = std::move(spare_entries_.back());
        spare_entries_.pop_back();
        entry.value() = header;
        live_.insert(std::move(entry));
    }
    bytes_in_use_ += size;
    void* block = header + 1;
    // Fresh pool is not zeroed on Windows; fill it so that code relying on
    // zeroed memory fails the same way every run.
    std::memset(block, 0xCD, size);
    return block;
}

void Pool::free(void* block, std::optional<ULONG> tag) {
    if (block == nullptr) {
        kernel_.bug_check(BAD_POOL_CALLER, "a null pointer was freed to the pool");
    }
    auto* header = static_cast<Header*>(block) - 1;
    // The lookup compares only the pointer value. The header may be read after it succeeds, not
    // before, since a stale or foreign pointer has no valid header.
    const auto found = live_.find(header);
    if (found == live_.end()) {
        kernel_.bug_check(
            BAD_POOL_CALLER,
            "a pool block was freed twice, or a block the pool never gave out was freed", 0x7,
            reinterpret_cast<ULONG_PTR>(block));
    }
    if (tag && *tag != header->tag) {
        kernel_.bug_check(BAD_POOL_CALLER,
                          fmt::format("a pool block tagged '{}' was freed with the tag '{}'",
                                      tag_text(header->tag), tag_text(*tag)),
                          0xA, reinterpret_cast<ULONG_PTR>(block), header->tag, *tag);
    }
    if (spare_entries_.size() < kSpareEntries) {
        spare_entries_.push_back(live_.extract(found));
    } else {
        live_.erase(found);
    }
    // The size lives in the header, so both uses must come before std::free.
    bytes_in_use_ -= header->size;
    std::memset(block, 0xDD, header->size);
    std::free(header);
}

std::vector<PoolBlockInfo> Pool::outstanding(const char* module) const {
    std::vector<PoolBlockInfo> blocks;
    for (const Header* header : live_) {
        // A null filter lists all blocks; with a filter, blocks that have no module are left out.
        if (module != nullptr &&
            (header->module == nullptr || std::strcmp(header->module, module) != 0)) {
            continue;
        }
        blocks.push_back(PoolBlockInfo{header->tag, header->size, header->sequence,
                                       fmt::format("{}:{}", header->file, header->line),
                                       header->module});
    }
    // The set is not kept in allocation order, so the sequence number restores it.
    std::sort(blocks.begin(), blocks.end(), [](const PoolBlockInfo& a, const PoolBlockInfo& b) {
        return a.sequence < b.sequence;
    });
    return blocks;
}

std::string Pool::leak_report(const char* module) const {
    struct Total {
        std::size_t bytes = 0;
        std::size_t blocks = 0;
        std::uint64_t first = 0;
    };
    std::map<std::pair<std::string, std::string>, Total> totals;
    for (const PoolBlockInfo& block : outstanding(module)) {
        Total& total = totals[{tag_text(block.tag), block.site}];
        // outstanding returns blocks oldest first, so the first one met in a group carries its
        // lowest sequence number.
        if (total.blocks == 0) {
            total.first = block.sequence;
        }
        total.bytes += block.size;
        ++total.blocks;
    }
    std::vector<std::pair<std::pair<std::string, std::string>, Total>> rows(totals.begin(),
                                                                            totals.end());
    // The map is ordered by tag and site; this puts the group with the oldest leak first.
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    std::string report;
    for (const auto& [key, total] : rows) {
        report += fmt::format("'{}' {} bytes in {} block{} at {}\n", key.first, total.bytes,
                              total.blocks, total.blocks == 1 ? "" : "s", key.second);
    }
    return report;
}

} // namespace orva::kernel
