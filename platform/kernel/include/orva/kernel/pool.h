// Tagged kernel pool with accounting. Every block records its tag, size,
// allocation site and the module it is charged to; a block freed twice, freed
// with another tag, or never allocated is a bug check, and the blocks a
// module still holds at its unload are reported by tag and site. Failures can
// be injected by count, by tag or at a seeded rate so that out-of-memory
// paths can be tested.
#pragma once

#include "ntbase.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace orva::kernel {

class Kernel;

// Which allocations fail: after `skip` allocations that match, the next
// `count` matching ones fail, each with probability `rate`.
struct PoolFault {
    std::optional<ULONG> tag;
    std::uint64_t skip = 0;
    std::uint64_t count = UINT64_MAX;
    double rate = 1.0;
};

struct PoolBlockInfo {
    ULONG tag = 0;
    std::size_t size = 0;
    std::uint64_t sequence = 0;
    std::string site; // "file:line"
    const char* module = nullptr;
};

// "Wdm " as a little-endian 32-bit value, the way Windows shows tags.
constexpr ULONG make_tag(const char (&text)[5]) {
    return static_cast<ULONG>(static_cast<unsigned char>(text[0])) |
           static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24;
}
std::string tag_text(ULONG tag);

class Pool {
  public:
    explicit Pool(Kernel& kernel, std::uint64_t seed);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void* allocate(std::size_t size, ULONG tag, const char* file, unsigned line);
    // `tag` is checked when given.
    void free(void* block, std::optional<ULONG> tag);

    void inject(PoolFault fault);
    void clear_faults();
    std::uint64_t injected_failures() const { return injected_failures_; }

    std::size_t blocks_in_use() const { return live_.size(); }
    std::size_t bytes_in_use() const { return bytes_in_use_; }
    // Blocks still allocated, oldest first; all modules when null.
    std::vector<PoolBlockInfo> outstanding(const char* module = nullptr) const;
    // One line per tag and site: "'Wdm ' 400 bytes in 2 blocks at driver.cpp:12".
    std::string leak_report(const char* module) const;

  private:
    struct Header;
    bool should_fail(ULONG tag);

    Kernel& kernel_;
    std::unordered_set<Header*> live_;
    // Entries of freed blocks, kept for the next blocks: the accounting of
    // a block then allocates nothing of its own.
    static constexpr std::size_t kSpareEntries = 64;
    std::vector<std::unordered_set<Header*>::node_type> spare_entries_;
    std::size_t bytes_in_use_ = 0;
    std::uint64_t sequence_ = 0;
    std::vector<PoolFault> faults_;
    std::vector<std::uint64_t> fault_seen_;
    std::mt19937_64 random_;
    std::uint64_t injected_failures_ = 0;
};

} // namespace orva::kernel
