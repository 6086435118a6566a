// The machine's event log: the store of the error-log packets that drivers
// write, their decoding and their printing with message tables.
//
// One event log exists per machine. Like the kernel, it is found through a
// per-host-thread current pointer: constructing an EventLog makes it the
// current one of its thread, destroying it restores the one before. Given a database
// path, every entry is also written to the table `eventlog` of that SQLite
// file, and the entries already there are loaded when it opens, so that a
// restarted machine keeps its history.
#pragma once

#include "ntbase.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orva::eventlog {

// One stored entry. The numeric fields are those of the packet; `sequence`
// and `system_time` are the log's own.
struct Entry {
    std::uint64_t sequence = 0;
    std::int64_t system_time = 0; // 100 ns units since 1601, virtual time
    std::string source;
    std::uint32_t message_id = 0; // ErrorCode
    std::uint8_t major_function = 0;
    std::uint8_t retry_count = 0;
    std::uint16_t event_category = 0;
    std::uint32_t unique_error_value = 0;
    std::int32_t final_status = 0;
    std::uint32_t packet_sequence = 0; // SequenceNumber
    std::uint32_t io_control_code = 0;
    std::int64_t device_offset = 0;
    std::vector<std::string> strings; // UTF-8
    std::vector<std::uint8_t> dump_data;
    // Empty for a well-formed packet; otherwise what was wrong with it, one
    // sentence per fault joined by "; ".
    std::string note;

    bool operator==(const Entry&) const = default;
};

// Decodes a packet of `size` bytes without reading past its end. The fields
// that the packet does not hold stay zero, and every fault is named in the
// note; the log fields (sequence, time, source) are left for the caller.
Entry decode_packet(const void* packet, std::size_t size);

// The text of a driver's messages by message id. A text may hold %1 to %99:
// %1 is the source name and %2 onward the packet's strings; %% is a percent
// sign.
class MessageTable {
  public:
    MessageTable() = default;
    MessageTable(std::initializer_list<std::pair<const std::uint32_t, std::string>> messages)
        : messages_(messages) {}

    void add(std::uint32_t id, std::string text) { messages_[id] = std::move(text); }
    const std::string* find(std::uint32_t id) const;

  private:
    std::map<std::uint32_t, std::string> messages_;
};

// Replaces the insertions in `text`; an insertion without a string stays as
// it is written. Insertion strings are not expanded again. When `used` is
// given it is sized to the insertions and marks each one the text took.
std::string expand_message(const std::string& text, const std::vector<std::string>& insertions,
                           std::vector<bool>* used = nullptr);

// "Success", "Informational", "Warning" or "Error" from the top two bits.
const char* severity_name(std::uint32_t message_id);

// "2000-01-01 00:00:00.000 UTC". A negative time, which no Windows clock
// gives, is "time out of range (0x8000000000000000)", its bits in hex.
std::string format_system_time(std::int64_t system_time);

// Names the source of an entry from the device or driver object it was
// allocated for. The I/O manager installs it; without one the source is
// "unknown". The resolver is shared by all machines of the process.
using SourceResolver = std::function<std::string(void* io_object)>;
void set_source_resolver(SourceResolver resolver);
std::string resolve_source(void* io_object);

class EventLogError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class EventLog {
  public:
    // In memory only.
    EventLog();
    // Also kept in the SQLite database at `database`, created when missing;
    // each entry survives the end of the process at any instant, and with
    // `synced` false the file is never synced to the disk (a scratch file).
    // Throws EventLogError when the file cannot be opened or holds a table
    // `eventlog` of another shape.
    explicit EventLog(const std::filesystem::path& database, bool synced = true);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // The event log of this host thread; a bug check of the current machine
    // (or, with no machine, a BugCheck thrown directly) when there is none.
    static EventLog& current();
    static EventLog* current_or_null();

    // Stores an entry, giving it the next sequence number, and returns that.
    // The entry stays in memory when writing it to the database fails; the
    // failure is thrown as EventLogError.
    std::uint64_t add(Entry entry);
    const std::vector<Entry>& entries() const { return entries_; }

    // Message tables by source name; registering again replaces the table.
    void register_message_table(const std::string& source, MessageTable table);

    // One line per entry (see format.cpp for the layout).
    std::string format(const Entry& entry) const;
    std::string format_all() const;

    // ---- packets given out by IoAllocateErrorLogEntry and not yet written
    struct Pending {
        std::size_t size = 0;
        std::string source;
    };
    void note_allocated(void* packet, Pending pending);
    // Forgets a packet; nullopt when it was never given out or already gone.
    std::optional<Pending> take_allocated(void* packet);
    std::size_t pending_packets() const { return pending_.size(); }

  private:
    class Database;

    std::vector<Entry> entries_;
    std::uint64_t next_sequence_ = 1;
    std::map<std::string, MessageTable> tables_;
    std::map<void*, Pending> pending_;
    std::unique_ptr<Database> database_;
    EventLog* previous_ = nullptr;
};

} // namespace orva::eventlog
