/* The uninstaller's list and .inf readers (see clean.h). */
#include "clean.h"

#include <cctype>

namespace orva::uninstall {

namespace {

// The cast to unsigned char matters because isalnum is undefined for a negative char, which bytes
// from 0x80 up become where char is signed. Lower does the same for tolower.
bool IsAlnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}
char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}
// Strips only blanks and tabs; a string of nothing else ends empty, and the view still points into
// the caller's bytes.
std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace

/* ---- the line reader -------------------------------------------------- */

void LineReader::Feed(const char* bytes, std::size_t length) {
    // The unfinished line lives in line_ between calls, so a line may span chunks, and so may its
    // CR and LF. Once ended_ is set, further calls do nothing.
    for (std::size_t i = 0; i < length && !ended_; ++i) {
        const char c = bytes[i];
        if (c == kEndMark) {
            // The text before the end mark still counts as a line. Setting ended_ here keeps a
            // later Finish from emitting again.
            ended_ = true;
            Emit();
            return;
        }
        if (c == '\n') {
            // Only a CR directly before the LF is dropped; one inside the line stays part of it.
            if (!line_.empty() && line_.back() == '\r') {
                line_.pop_back();
            }
            Emit();
            continue;
        }
        // Lets line_ reach 1025 bytes, one above kMaxLine, so that a line of 1024 characters still
        // fits with its CR. Bytes after that are dropped, which bounds the memory a line without
        // an end can take.
        if (line_.size() > kMaxLine) {
            tooLong_ = true;
            continue;
        }
        line_ += c;
    }
}

void LineReader::Finish() {
    if (!ended_) {
        Emit();
        ended_ = true;
    }
}

// Empty lines are not passed on, so a sink may call front() on what it gets. The view points into
// line_, which is cleared right after the call: a sink must copy what it keeps.
void LineReader::Emit() {
    if (tooLong_ || line_.size() > kMaxLine) {
        sink_.LongLine();
    } else if (!line_.empty()) {
        sink_.Line(line_);
    }
    line_.clear();
    tooLong_ = false;
}

/* ---- names and ids ----------------------------------------------------- */

bool IsPlainName(std::string_view name) {
    // Two dots are refused anywhere, so "a..b" fails as well as "..\a".
    if (name.empty() || name.size() >= kMaxPath || name == "." || name == ".." ||
        name.find("..") != std::string_view::npos) {
        return false;
    }
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return false;
        }
        switch (c) {
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            return false;
        default:
            break;
        }
    }
    /* A blank at either end is not part of a name Windows keeps. */
    return name.front() != ' ' && name.back() != ' ' && name.back() != '.';
}

bool IsHardwareId(std::string_view id) {
    if (id.size() < kMinIdLength || id.size() > kMaxIdLength) {
        return false;
    }
    bool alnum = false;
    for (const char c : id) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '#' || c == ',' || c == '"') {
            return false;
        }
        // One letter or digit is required, so seven punctuation characters are no id.
        alnum = alnum || IsAlnum(c);
    }
    return alnum;
}

bool TokenHasId(std::string_view token, std::string_view id) {
    if (id.empty() || id.size() > token.size()) {
        return false;
    }
    // A hit with a letter or digit beside it does not end the search, as a later one may stand
    // alone. ORV0100 is found in "*orv0100,x" but not in "ORV01001".
    for (std::size_t at = 0; at + id.size() <= token.size(); ++at) {
        if (!SameIgnoringCase(token.substr(at, id.size()), id)) {
            continue;
        }
        const bool before = at > 0 && IsAlnum(token[at - 1]);
        const std::size_t end = at + id.size();
        const bool after = end < token.size() && IsAlnum(token[end]);
        if (!before && !after) {
            return true;
        }
    }
    return false;
}

bool IsInfName(std::string_view name) {
    // The length test comes first because size() - 4 would wrap for shorter names; ".inf" alone
    // does not count.
    return name.size() > 4 && SameIgnoringCase(name.substr(name.size() - 4), ".inf");
}

/* ---- the list file ----------------------------------------------------- */

void ListParser::LongLine() {
    ++number_;
    Refuse("line too long");
}

void ListParser::Line(std::string_view line) {
    ++number_;
    if (line.front() == '[') {
        if (line.size() < 2 || line.back() != ']') {
            Refuse("section without its closing bracket");
            return;
        }
        const std::string_view name = line.substr(1, line.size() - 2);
        if (name.empty()) {
            // "[]" selects the Windows directory itself, and "[system]" its system subdirectory.
            // The trailing backslash lets a file name be appended directly.
            section_ = windows_ + "\\";
            return;
        }
        if (name.size() > kMaxSectionName || !IsPlainName(name)) {
            // Without this, the files under a refused section would be placed in the directory of
            // the section before it.
            section_.clear();
            Refuse("section is not one plain name of at most 19 characters");
            return;
        }
        section_ = windows_ + "\\" + std::string(name) + "\\";
        return;
    }
    if (line.front() == '#') {
        // A lone "#" is both first and last character, so only the length test catches it. The
        // first accepted id fills firstId, a later one secondId.
        if (line.size() < 2 || line.back() != '#') {
            Refuse("id without its closing #");
            return;
        }
        const std::string_view id = line.substr(1, line.size() - 2);
        if (!IsHardwareId(id)) {
            Refuse("id is not a hardware id of 7 to 39 characters");
            return;
        }
        (plan_.firstId.empty() ? plan_.firstId : plan_.secondId) = std::string(id);
        return;
    }
    if (section_.empty()) {
        Refuse("file before any section");
        return;
    }
    if (!IsPlainName(line)) {
        Refuse("not a plain file name");
        return;
    }
    std::string path = section_ + std::string(line);
    // The limit includes the terminating zero, so the longest path accepted has 259 characters.
    if (path.size() >= kMaxPath) {
        Refuse("path too long");
        return;
    }
    plan_.files.push_back(std::move(path));
}

Plan ParseList(const std::string& windows, std::string_view bytes) {
    ListParser parser(windows);
    LineReader reader(parser);
    for (std::size_t at = 0; at < bytes.size(); at += kChunkSize) {
        const std::size_t n = bytes.size() - at < kChunkSize ? bytes.size() - at : kChunkSize;
        reader.Feed(bytes.data() + at, n);
    }
    reader.Finish();
    return std::move(parser.plan());
}

Plan BuiltInPlan(const std::string& windows) {
    struct Entry {
        const char* directory;
        const char* file;
    };
    constexpr Entry kEntries[] = {
        {"", "vendril.dll"},        {"", "capi20.dll"},          {"", "capi2032.dll"},
        {"", "tracor.exe"},         {"", "pruvex.exe"},          {"system\\", "qev100.vxd"},
        {"system\\", "marbex.vxd"}, {"system\\", "qevprop.dll"}, {"system\\", "tellvo.cpl"},
        {"inf\\", "pelmora.inf"},   {"inf\\", "quintar.inf"},    {"inf\\", "dulmarc.inf"},
    };
    Plan plan;
    for (const Entry& e : kEntries) {
        // The directory is empty or already ends in a backslash, giving windows\system\qev100.vxd
        // or windows\capi20.dll.
        plan.files.push_back(windows + "\\" + e.directory + e.file);
    }
    /* The ISA plug-and-play ids of the ISAC/HSCX and the IPAC boards. */
    plan.firstId = "ORV0100";
    plan.secondId = "ORV0108";
    return plan;
}

/* ---- setup information files ----------------------------------------- */

void InfScan::Line(std::string_view line) {
    if (found_) {
        return;
    }
    const std::string_view token = Trimmed(line);
    // An id may lie anywhere in the line, but the driver's file name must be the whole trimmed
    // line. An empty id is left out of the search.
    found_ = (!firstId_.empty() && TokenHasId(token, firstId_)) ||
             (!secondId_.empty() && TokenHasId(token, secondId_)) ||
             SameIgnoringCase(token, kDriverFile);
}

bool InfNamesAdapter(std::string_view bytes, const std::string& firstId,
                     const std::string& secondId) {
    InfScan scan(firstId, secondId);
    LineReader reader(scan);
    // Reading stops after the chunk that holds a match. Finish then tests a last line without a
    // line end, and changes nothing if a match was already found.
    for (std::size_t at = 0; at < bytes.size() && !scan.Found(); at += kChunkSize) {
        const std::size_t n = bytes.size() - at < kChunkSize ? bytes.size() - at : kChunkSize;
        reader.Feed(bytes.data() + at, n);
    }
    reader.Finish();
    return scan.Found();
}

} // namespace orva::uninstall
