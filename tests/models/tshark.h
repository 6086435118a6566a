// Reading the D-channel taps back with an independent decoder (tshark):
// a scratch directory for the capture files, and the decoder's field
// output split into rows of fields. Needs ORVA_MODELS_SCRATCH, the
// directory the test target was given for its files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace orva::models::testing {

// A directory of its own under the scratch directory, empty at the start
// and removed at the end.
struct Scratch {
    std::filesystem::path dir;
    explicit Scratch(const std::string& name)
        : dir(std::filesystem::path(ORVA_MODELS_SCRATCH) / name) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

inline bool have_tshark() {
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

// Runs a command and returns its standard output; nullopt when it cannot
// run or fails. A command that spins ends after a minute of processor time:
// a bound that the machine's load does not stretch, as it stretches wall
// time (a tshark start alone, 2 s of processor time, takes half a minute of
// wall time on a core shared with a dozen others).
inline std::optional<std::string> capture(const std::string& command) {
    std::FILE* p = ::popen(("ulimit -t 60; " + command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) {
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) {
        out.append(buffer, n);
    }
    if (::pclose(p) != 0) {
        return std::nullopt;
    }
    return out;
}

// The text split at `by`; empty fields are kept.
inline std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = text.find(by, at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) {
            return out;
        }
        at = end + 1;
    }
}

// tshark's output of `-T fields`: the text as printed, and one row per
// line with its tab-separated fields.
struct Fields {
    std::string text;
    std::vector<std::vector<std::string>> rows;
};

inline std::optional<std::string> read_whole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes a file whole under a name of its own, then renames it into place:
// a reader sees all of it or nothing.
inline bool write_whole(const std::filesystem::path& file, const std::string& bytes) {
    const std::filesystem::path part = file.string() + "." + std::to_string(::getpid()) + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) {
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(part, file, error);
    return !error;
}

// tshark's text for a capture. Each tshark start costs about half a second
// of CPU, mostly its dissectors' registration. When ORVA_TSHARK_CACHE names
// a directory (scripts/test makes one for its run), each decode is kept
// there with its key, the options and the capture's bytes: a later decode of
// the very same bytes with the same options (the next preset's run of the
// same test) reads the kept text. Keys are compared whole, so a hash
// collision only costs a tshark start. tshark reads the snapshot of the bytes
// the key holds, not the capture, which a running machine may still extend.
inline std::optional<std::string> tshark_text(const std::filesystem::path& pcap,
                                              const std::string& options) {
    const char* dir = std::getenv("ORVA_TSHARK_CACHE");
    const auto bytes = dir != nullptr && *dir != '\0' ? read_whole(pcap) : std::nullopt;
    if (!bytes) {
        return capture("tshark -r '" + pcap.string() + "' " + options);
    }
    const std::string key = options + '\n' + *bytes;
    std::uint64_t hash = 14695981039346656037ULL; // FNV-1a
    for (const unsigned char c : key) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    const std::filesystem::path base = std::filesystem::path(dir) / name;
    const std::filesystem::path key_file = base.string() + ".key";
    const std::filesystem::path text_file = base.string() + ".text";
    const auto kept_key = read_whole(key_file);
    if (kept_key && *kept_key == key) {
        if (auto kept = read_whole(text_file)) {
            return kept;
        }
    }
    const std::filesystem::path snapshot =
        base.string() + "." + std::to_string(::getpid()) + ".pcap";
    if (!write_whole(snapshot, *bytes)) {
        return capture("tshark -r '" + pcap.string() + "' " + options);
    }
    auto text = capture("tshark -r '" + snapshot.string() + "' " + options);
    std::error_code ignored;
    std::filesystem::remove(snapshot, ignored);
    // The text goes in before its key: a key in place has its text.
    if (text && !kept_key && write_whole(text_file, *text)) {
        write_whole(key_file, key);
    }
    return text;
}

// Decodes a capture with tshark; `options` are the field options
// ("-T fields -e frame.number ..."). nullopt when tshark fails.
inline std::optional<Fields> decode_tap(const std::filesystem::path& pcap,
                                        const std::string& options) {
    auto text = tshark_text(pcap, options);
    if (!text) {
        return std::nullopt;
    }
    Fields out{std::move(*text), {}};
    std::istringstream lines(out.text);
    std::string line;
    while (std::getline(lines, line)) {
        out.rows.push_back(split(line, '\t'));
    }
    return out;
}

// Decodes several captures of one link type (as the taps write them:
// little-endian pcap) in one tshark run: the records are joined behind the
// first capture's file header into `joined`, and the rows are handed back
// per capture, in order. The first field of `options` must be
// frame.number. nullopt when a capture cannot be read or tshark fails.
inline std::optional<std::vector<Fields>>
decode_taps(const std::vector<std::filesystem::path>& pcaps, const std::filesystem::path& joined,
            const std::string& options) {
    constexpr std::size_t kFileHeader = 24, kRecordHeader = 16;
    std::string all;
    std::vector<std::size_t> first_frame; // 1-based, per capture
    std::size_t frames = 0;
    for (const auto& pcap : pcaps) {
        std::ifstream in(pcap, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        if (bytes.size() < kFileHeader ||
            (!all.empty() && bytes.compare(0, kFileHeader, all, 0, kFileHeader) != 0)) {
            return std::nullopt;
        }
        first_frame.push_back(frames + 1);
        std::size_t at = kFileHeader;
        while (at + kRecordHeader <= bytes.size()) {
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at + 8);
            const std::size_t length = p[0] | p[1] << 8 | p[2] << 16 | std::size_t{p[3]} << 24;
            if (length > bytes.size() - at - kRecordHeader) {
                return std::nullopt;
            }
            at += kRecordHeader + length;
            ++frames;
        }
        if (at != bytes.size()) {
            return std::nullopt;
        }
        all.append(bytes, all.empty() ? 0 : kFileHeader, std::string::npos);
    }
    if (pcaps.empty()) {
        return std::vector<Fields>{};
    }
    {
        std::ofstream out(joined, std::ios::binary | std::ios::trunc);
        out << all;
        if (!out) {
            return std::nullopt;
        }
    }
    const auto decoded = decode_tap(joined, options);
    if (!decoded) {
        return std::nullopt;
    }
    std::vector<Fields> out(pcaps.size());
    for (const auto& row : decoded->rows) {
        const std::size_t frame = row.empty() ? 0 : std::stoul(row[0]);
        if (frame == 0 || frame > frames) {
            return std::nullopt;
        }
        const std::size_t capture =
            static_cast<std::size_t>(
                std::upper_bound(first_frame.begin(), first_frame.end(), frame) -
                first_frame.begin()) -
            1;
        std::vector<std::string> own = row;
        own[0] = std::to_string(frame - first_frame[capture] + 1);
        std::string line;
        for (std::size_t i = 0; i < own.size(); ++i) {
            line += (i == 0 ? "" : "\t") + own[i];
        }
        out[capture].text += line + "\n";
        out[capture].rows.push_back(std::move(own));
    }
    return out;
}

} // namespace orva::models::testing
