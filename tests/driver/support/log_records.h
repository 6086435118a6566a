// The records waiting in the driver log's queue, read in place as a reader
// would receive them: oldest first, each from its time stamp on.
#pragma once

#include "capi_message.h"
#include "orvalog.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orva::test {

inline std::vector<std::vector<std::uint8_t>> queued_log_records(const isdnorva::LogControl* log) {
    std::vector<std::vector<std::uint8_t>> out;
    if (log == nullptr || log->queued_list == nullptr) {
        return out;
    }
    const LIST_ENTRY* head = &log->queued_list->head;
    for (const LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) {
        const auto* record = reinterpret_cast<const std::uint8_t*>(
            reinterpret_cast<const isdnorva::LogEntry*>(link) + 1);
        out.emplace_back(record, record + isdnorva::capi_get_u16(record + 8));
    }
    return out;
}

// The text of a text record (types 3 and 6), without its terminating zero.
inline std::string log_text(const std::vector<std::uint8_t>& record) {
    if (record.size() <= 12) {
        return {};
    }
    const char* text = reinterpret_cast<const char*>(record.data() + 12);
    return std::string(text, strnlen(text, record.size() - 12));
}

// The texts of the queued text records that begin with `prefix`, oldest
// first.
inline std::vector<std::string> queued_texts(const isdnorva::LogControl* log,
                                             const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& record : queued_log_records(log)) {
        std::string text = log_text(record);
        if (text.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(std::move(text));
        }
    }
    return out;
}

} // namespace orva::test
