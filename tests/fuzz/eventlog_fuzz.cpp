// The event log's packet decoder on any bytes, as a driver may fill an
// error-log packet, and the printing of the entry it makes with the
// driver's message table. The input is the entry's time stamp (8 bytes,
// little-endian Windows system time) followed by the packet; the packet's
// size is what the driver allocated.
#include "orva/eventlog/eventlog.h"
#include "orva/eventlog_messages.h"

#include "fuzz_input.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "event log: %s\n", what);
    std::abort();
}

// One log for the run, with the driver's message table; an entry is
// printed, not stored, so nothing of one input stays for the next.
orva::eventlog::EventLog& event_log() {
    static orva::eventlog::EventLog* log = [] {
        auto* made = new orva::eventlog::EventLog();
        orva::eventlog::MessageTable table;
        for (const orva::EventMessage& message : orva::kEventMessages) {
            table.add(message.id, message.text);
        }
        made->register_message_table("ISDNORVA", std::move(table));
        return made;
    }();
    return *log;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input input(data, size);
    const auto time = static_cast<std::int64_t>(input.u64());
    const auto rest = input.rest();
    // The packet in a block of exactly its size, as the pool gave it (never
    // a null pointer, even for no bytes).
    const std::unique_ptr<std::uint8_t[]> packet(new std::uint8_t[rest.size()]);
    std::copy(rest.begin(), rest.end(), packet.get());

    orva::eventlog::Entry entry = orva::eventlog::decode_packet(packet.get(), rest.size());
    std::size_t string_bytes = 0;
    for (const std::string& text : entry.strings) {
        string_bytes += text.size();
    }
    // UTF-8 takes at most 3 bytes for each 2-byte UTF-16 unit.
    if (entry.dump_data.size() > rest.size() || string_bytes > rest.size() * 3 / 2) {
        broken("the entry holds more than the packet");
    }
    entry.sequence = 1;
    entry.source = "ISDNORVA";
    entry.system_time = time;
    const std::string line = event_log().format(entry);
    if (line.empty() || line.find_first_of("\r\n") != std::string::npos) {
        broken("an entry does not print as one line");
    }
    return 0;
}
