/*
 * Keeps one machine's entries in sequence order, with the message tables and the packets still in
 * drivers' hands. An added entry gets its number, goes into memory and then to the database if
 * there is one. A packet enters a map when it is given out and leaves it once, so a second write
 * or free finds nothing. The current log is a pointer per thread, while the source resolver is a
 * single slot for the process, guarded by a mutex.
 */
#include "orva/eventlog/eventlog.h"

#include "database.h"
#include "orva/kernel/kernel.h"

#include <mutex>

namespace orva::eventlog {
namespace {

thread_local EventLog* g_current = nullptr;

struct ResolverSlot {
    std::mutex mutex;
    std::shared_ptr<const SourceResolver> resolver;
};

ResolverSlot& resolver_slot() {
    static ResolverSlot slot;
    return slot;
}

} // namespace

void set_source_resolver(SourceResolver resolver) {
    auto shared = resolver ? std::make_shared<const SourceResolver>(std::move(resolver)) : nullptr;
    ResolverSlot& slot = resolver_slot();
    std::lock_guard lock(slot.mutex);
    slot.resolver = std::move(shared);
}

std::string resolve_source(void* io_object) {
    std::shared_ptr<const SourceResolver> resolver;
    {
        ResolverSlot& slot = resolver_slot();
        std::lock_guard lock(slot.mutex);
        // The shared pointer is copied so that the resolver runs with the mutex released: it may
        // install another resolver without deadlock, and a replaced one lives until this call is
        // done with it.
        resolver = slot.resolver;
    }
    if (!resolver) {
        return "unknown";
    }
    std::string name = (*resolver)(io_object);
    return name.empty() ? "unknown" : name;
}

const std::string* MessageTable::find(std::uint32_t id) const {
    auto it = messages_.find(id);
    return it == messages_.end() ? nullptr : &it->second;
}

EventLog::EventLog() : previous_(g_current) {
    g_current = this;
}

EventLog::EventLog(const std::filesystem::path& database, bool synced)
    : database_(std::make_unique<Database>(database, synced)) {
    entries_ = database_->load();
    if (!entries_.empty()) {
        // Numbering goes on after the stored entries: if the last one loaded is 41, the next one
        // added gets 42.
        next_sequence_ = entries_.back().sequence + 1;
    }
    // Becoming current comes last, so a database that fails to open or load throws with the
    // thread's pointer unchanged.
    previous_ = g_current;
    g_current = this;
}

EventLog::~EventLog() {
    if (g_current == this) {
        g_current = previous_;
    }
}

EventLog& EventLog::current() {
    if (g_current == nullptr) {
        const std::string rule = "an event-log service was called on a machine with no event log";
        if (kernel::Kernel* kernel = kernel::Kernel::current_or_null()) {
            kernel->bug_check(kernel::TRAP_CAUSE_UNKNOWN, rule);
        }
        throw kernel::BugCheck(kernel::TRAP_CAUSE_UNKNOWN, {}, rule, "");
    }
    return *g_current;
}

EventLog* EventLog::current_or_null() {
    return g_current;
}

std::uint64_t EventLog::add(Entry entry) {
    entry.sequence = next_sequence_++;
    entries_.push_back(std::move(entry));
    if (database_) {
        database_->insert(entries_.back());
    }
    return entries_.back().sequence;
}

void EventLog::register_message_table(const std::string& source, MessageTable table) {
    tables_[source] = std::move(table);
}

std::string EventLog::format_all() const {
    std::string out;
    for (const Entry& entry : entries_) {
        out += format(entry);
        out += '\n';
    }
    return out;
}

void EventLog::note_allocated(void* packet, Pending pending) {
    pending_[packet] = std::move(pending);
}

std::optional<EventLog::Pending> EventLog::take_allocated(void* packet) {
    auto it = pending_.find(packet);
    if (it == pending_.end()) {
        return std::nullopt;
    }
    Pending pending = std::move(it->second);
    pending_.erase(it);
    return pending;
}

} // namespace orva::eventlog
