/*
 * Builds the JSON tree from the parser's events, so that a value's JSON pointer is at hand when
 * something is wrong with it. DomBuilder keeps a stack of the open containers; a key event stores
 * a name, and the next value or container is placed under it in the top container. Errors leave as
 * MachineError from inside the callbacks, with a pointer for duplicate keys and deep nesting and a
 * line and column for syntax errors.
 */
#include "json_document.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "orva/machine_desc/machine_error.h"

namespace orva::pc::detail {

using machine_desc::MachineError;

// The escapes keep a slash inside a name apart from a separator: key a/b~c below /x gives
// /x/a~1b~0c.
std::string pointer_member(std::string_view base, std::string_view key) {
    std::string pointer(base);
    pointer += '/';
    for (char c : key) {
        if (c == '~') {
            pointer += "~0";
        } else if (c == '/') {
            pointer += "~1";
        } else {
            pointer += c;
        }
    }
    return pointer;
}

std::string pointer_element(std::string_view base, std::size_t index) {
    std::string pointer(base);
    pointer += '/';
    pointer += std::to_string(index);
    return pointer;
}

std::string quote(std::string_view text) {
    constexpr std::size_t kMaxShown = 80;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string quoted = "\"";
    // Counts characters, not bytes, as UTF-8 continuation bytes do not add to it. The 81st
    // character brings the dots, so a text of exactly 80 is shown whole.
    std::size_t shown = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Cut at a character boundary, not inside a UTF-8 sequence.
        if ((byte & 0xc0) != 0x80 && shown++ == kMaxShown) {
            quoted += "...";
            break;
        }
        if (byte == '"') {
            quoted += "\\\"";
        } else if (byte < 0x20 || byte == 0x7f) {
            quoted += "\\u00";
            quoted += kHex[byte >> 4];
            quoted += kHex[byte & 0xf];
        } else {
            quoted += static_cast<char>(byte);
        }
    }
    quoted += '"';
    return quoted;
}

namespace {

struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};

// nlohmann reports how many bytes it had read when it stopped, the
// offending one included; find that byte's line and its column counted in
// UTF-8 characters. At the end of the text the column is one past the end.
TextPosition position_of(std::string_view text, std::size_t bytes_read) {
    const std::size_t offset = std::min(bytes_read == 0 ? 0 : bytes_read - 1, text.size());
    TextPosition position;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++position.line;
            line_start = i + 1;
        }
    }
    for (std::size_t i = line_start; i < offset; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xc0) != 0x80) {
            ++position.column;
        }
    }
    return position;
}

// nlohmann's message starts with its exception id and its own idea of the
// position; keep what follows.
std::string parser_message(const std::string& what) {
    const std::size_t at = what.find("parse error");
    if (at != std::string::npos) {
        const std::size_t colon = what.find(": ", at);
        if (colon != std::string::npos) {
            return what.substr(colon + 2);
        }
    }
    return what;
}

// Keeps a view of the text and a reference to the file name, so both must outlive it.
class DomBuilder final : public nlohmann::json_sax<Json> {
  public:
    DomBuilder(std::string_view text, const std::string& file) : text_(text), file_(file) {}

    Json take() { return std::move(root_); }

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool value) override { return add(Json(value)); }
    bool number_integer(number_integer_t value) override { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
    bool string(string_t& value) override { return add(Json(std::move(value))); }
    bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        Open& top = open_.back();
        // Each open object has its own set, so the same name in another object is no duplicate.
        // The set takes a copy, which leaves name free to be moved below.
        if (!top.keys.insert(name).second) {
            throw MachineError(file_, pointer_member(top.pointer, name),
                               "field " + quote(name) + " is given twice");
        }
        pending_key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t bytes_read, const std::string&,
                     const nlohmann::detail::exception& error) override {
        const TextPosition at = position_of(text_, bytes_read);
        throw MachineError(file_, at.line, at.column, parser_message(error.what()));
    }

  private:
    struct Open {
        Json* container;
        std::string pointer;
        std::set<std::string> keys;
    };

    std::string child_pointer() const {
        if (open_.empty()) {
            return {};
        }
        const Open& top = open_.back();
        if (top.container->is_array()) {
            // The size before insertion is the index the child will get: with two elements in
            // /devices the next is /devices/2.
            return pointer_element(top.pointer, top.container->size());
        }
        return pointer_member(top.pointer, pending_key_);
    }

    // Places a value in the innermost open container. The containers that
    // are still open are never moved: a parent only grows after its open
    // child has been closed.
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json* container = open_.back().container;
        if (container->is_array()) {
            container->push_back(std::move(value));
            return &container->back();
        }
        return &container->emplace(pending_key_, std::move(value)).first.value();
    }

    bool add(Json value) {
        place(std::move(value));
        return true;
    }

    bool open(Json value) {
        // Taken before place(), which would grow an array and shift the index by one.
        std::string pointer = child_pointer();
        // The outermost container sees size 0, so 64 levels pass and the 65th is refused before it
        // is placed.
        if (open_.size() >= kMaxNesting) {
            throw MachineError(file_, std::move(pointer),
                               "nesting is deeper than " + std::to_string(kMaxNesting) + " levels");
        }
        Json* container = place(std::move(value));
        open_.push_back(Open{container, std::move(pointer), {}});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    std::string_view text_;
    const std::string& file_;
    Json root_;
    std::vector<Open> open_;
    std::string pending_key_;
};

} // namespace

Json parse_json_document(std::string_view text, const std::string& file) {
    // No editor shows a byte-order mark; leave it out of positions and messages.
    if (text.substr(0, 3) == "\xef\xbb\xbf") {
        text.remove_prefix(3);
    }
    DomBuilder builder(text, file);
    // The result can be ignored: the callbacks return true or throw, so getting past this call
    // means the whole text was parsed.
    Json::sax_parse(text.begin(), text.end(), &builder);
    return builder.take();
}

} // namespace orva::pc::detail
