// Printing of entries. One line per entry:
//
//   <sequence> <time> <source> <severity> 0x<message id>: <text>[ dump: <words>][ [note: ...]]
//
// The text comes from the source's message table with its insertions made,
// followed by the entry's strings that the text does not insert (so that
// entries of one message still say what set them apart); an id the table
// does not hold prints the raw strings instead. The dump is
// printed as little-endian 32-bit words, with a trailing part word as bytes.
#include "orva/eventlog/eventlog.h"

#include <fmt/format.h>

#include <chrono>

namespace orva::eventlog {
namespace {

// Line breaks become spaces and other control characters escapes, so that
// an entry stays on one line whatever the driver put in its strings.
std::string one_line(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            out += ' ';
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02X}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

std::string dump_words(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        const std::uint32_t word = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                                   static_cast<std::uint32_t>(bytes[i + 3]) << 24;
        out += fmt::format("{}{:08X}", out.empty() ? "" : " ", word);
    }
    if (i < bytes.size()) {
        out += out.empty() ? "" : " ";
        for (; i < bytes.size(); ++i) {
            out += fmt::format("{:02X}", bytes[i]);
        }
    }
    return out;
}

// `"a", "b"` between `before` and `after`; nothing for no strings.
std::string quoted_strings(const std::vector<std::string>& strings, const char* before,
                           const char* after) {
    if (strings.empty()) {
        return {};
    }
    std::string out = before;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", strings[i]);
    }
    return out + after;
}

} // namespace

std::string expand_message(const std::string& text, const std::vector<std::string>& insertions,
                           std::vector<bool>* used) {
    if (used != nullptr) {
        used->assign(insertions.size(), false);
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        if (text[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        std::size_t number = 0;
        while (end < text.size() && end < i + 3 && text[end] >= '0' && text[end] <= '9') {
            number = number * 10 + static_cast<std::size_t>(text[end] - '0');
            ++end;
        }
        if (end == i + 1 || number == 0 || number > insertions.size()) {
            out.append(text, i, end - i);
        } else {
            out += insertions[number - 1];
            if (used != nullptr) {
                (*used)[number - 1] = true;
            }
        }
        i = end - 1;
    }
    return out;
}

const char* severity_name(std::uint32_t message_id) {
    static const char* const kNames[] = {"Success", "Informational", "Warning", "Error"};
    return kNames[message_id >> 30];
}

std::string format_system_time(std::int64_t system_time) {
    using namespace std::chrono;
    // Windows system time has no negative values (FileTimeToSystemTime
    // refuses them), but an entry's time stamp may come from a hostile
    // packet's machine or a stored file; it is shown, not computed with.
    if (system_time < 0) {
        return fmt::format("time out of range (0x{:016X})",
                           static_cast<std::uint64_t>(system_time));
    }
    // Windows system time counts 100 ns units from 1601-01-01; the Unix epoch
    // lies 11644473600 seconds later.
    constexpr std::int64_t kUnixEpoch = 116'444'736'000'000'000;
    const auto units = duration<std::int64_t, std::ratio<1, 10'000'000>>(system_time - kUnixEpoch);
    const auto time = sys_time<milliseconds>(floor<milliseconds>(units));
    const auto day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} UTC", int(date.year()),
                       unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

std::string EventLog::format(const Entry& entry) const {
    std::string text;
    const MessageTable* table = nullptr;
    if (auto it = tables_.find(entry.source); it != tables_.end()) {
        table = &it->second;
    }
    const std::string* message = table != nullptr ? table->find(entry.message_id) : nullptr;
    if (message != nullptr) {
        std::vector<std::string> insertions{entry.source};
        insertions.insert(insertions.end(), entry.strings.begin(), entry.strings.end());
        std::vector<bool> used;
        text = one_line(expand_message(*message, insertions, &used));
        std::vector<std::string> rest;
        for (std::size_t i = 0; i < entry.strings.size(); ++i) {
            if (!used[i + 1]) {
                rest.push_back(entry.strings[i]);
            }
        }
        text += quoted_strings(rest, " (strings: ", ")");
    } else {
        text = "no message text" + quoted_strings(entry.strings, "; strings: ", "");
    }
    std::string line = fmt::format("{} {} {} {} 0x{:08X}: {}", entry.sequence,
                                   format_system_time(entry.system_time), entry.source,
                                   severity_name(entry.message_id), entry.message_id, text);
    if (!entry.dump_data.empty()) {
        line += " dump: " + dump_words(entry.dump_data);
    }
    if (!entry.note.empty()) {
        line += " [note: " + entry.note + "]";
    }
    return one_line(line);
}

} // namespace orva::eventlog
