// Reading the D-channel taps back with an independent decoder (tshark):
// a scratch directory for the capture files, and the decoder's field
// output split into rows of fields. Needs ORVA_MODELS_SCRATCH, the
// directory the test target was given for its files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// Runs a command with a time bound and returns its standard output;
// nullopt when it cannot run or fails.
inline std::optional<std::string> capture(const std::string& command) {
    std::FILE* p = ::popen(("timeout 20 " + command + " 2>/dev/null").c_str(), "r");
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

// Decodes a capture with tshark; `options` are the field options
// ("-T fields -e frame.number ..."). nullopt when tshark fails.
inline std::optional<Fields> decode_tap(const std::filesystem::path& pcap,
                                        const std::string& options) {
    auto text = capture("tshark -r '" + pcap.string() + "' " + options);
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

} // namespace orva::models::testing
