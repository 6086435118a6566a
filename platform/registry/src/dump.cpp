/*
 * Renders a key and its subtree from a Store as readable text: a line with the key's path, then
 * its values indented below it, then its subkeys. The overload taking a path turns it into a KeyId
 * and hands over to the other, which walks the tree with its own stack and returns the first
 * failing status instead of partial text. Value data goes through data_text, which gives text
 * where decoding loses nothing, and otherwise through hex_bytes. Names and strings pass through
 * escape, so control characters and unpaired surrogates stay visible.
 */
#include <orva/registry/dump.hpp>
#include <orva/registry/names.hpp>
#include <orva/registry/text.hpp>

#include <fmt/format.h>

#include <vector>

namespace orva::registry {

namespace {

enum class Quotes { Add, Omit };

bool is_high_surrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Key paths keep '\' as their separator; quoted text escapes it.
std::string escape(std::u16string_view text, Quotes quotes) {
    std::string out;
    if (quotes == Quotes::Add) {
        out += '"';
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (quotes == Quotes::Add && (unit == u'\\' || unit == u'"')) {
            out += '\\';
            out += static_cast<char>(unit);
        } else if (unit == 0) {
            out += "\\0";
        } else if (unit < 0x20 || unit == 0x7F) {
            out += fmt::format("\\u{{{:04X}}}", static_cast<unsigned>(unit));
        } else if (is_high_surrogate(unit) && i + 1 < text.size() &&
                   is_low_surrogate(text[i + 1])) {
            // A surrogate pair is converted as one slice of two units, since neither half is a
            // character by itself; the extra increment then skips the low half. D83D DE00 leaves
            // as a single four-byte UTF-8 sequence.
            out += to_utf8(text.substr(i, 2));
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            out += fmt::format("\\u{{{:04X}}}", static_cast<unsigned>(unit));
        } else {
            out += to_utf8(text.substr(i, 1));
        }
    }
    if (quotes == Quotes::Add) {
        out += '"';
    }
    return out;
}

std::string hex_bytes(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return "(no data)";
    }
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i != 0) {
            out += ' ';
        }
        out += fmt::format("{:02X}", data[i]);
    }
    return out;
}

std::string type_text(ValueType type) {
    if (const auto name = type_name(type)) {
        return std::string(*name);
    }
    // A type without a name keeps its number, so the dump still tells it from other types.
    return fmt::format("type(0x{:08X})", static_cast<std::uint32_t>(type));
}

// The data as text when the text gives back exactly these bytes.
std::optional<std::string> data_text(ValueType type, std::span<const std::uint8_t> data) {
    switch (type) {
    case ValueType::Sz:
    case ValueType::ExpandSz: {
        auto text = decode_string(data);
        // Encoding the decoded text again exposes whatever decoding dropped or changed; on a
        // difference the caller prints hex.
        if (text && encode_string(*text) == Bytes(data.begin(), data.end())) {
            return quote(*text);
        }
        return std::nullopt;
    }
    case ValueType::Link: {
        // Link targets are written without a terminating NUL.
        auto text = decode_string(data);
        // Two bytes per unit must account for the whole blob: 5 units need exactly 10 bytes, so an
        // odd length or a dropped unit falls back to hex.
        if (text && text->size() * 2 == data.size()) {
            return quote(*text);
        }
        return std::nullopt;
    }
    case ValueType::MultiSz: {
        auto strings = decode_multi_string(data);
        if (!strings) {
            return std::nullopt;
        }
        auto encoded = encode_multi_string(*strings);
        if (!encoded || *encoded != Bytes(data.begin(), data.end())) {
            return std::nullopt;
        }
        if (strings->empty()) {
            return "(empty list)";
        }
        std::string out;
        for (const auto& s : *strings) {
            // quote returns at least its two quote marks, so out is nonempty from the second
            // string on, even when the first string is empty.
            if (!out.empty()) {
                out += ' ';
            }
            out += quote(s);
        }
        return out;
    }
    case ValueType::Dword:
        if (auto v = decode_dword(data)) {
            return fmt::format("0x{:08X}", *v);
        }
        return std::nullopt;
    case ValueType::DwordBigEndian:
        if (auto v = decode_dword_big_endian(data)) {
            return fmt::format("0x{:08X}", *v);
        }
        return std::nullopt;
    case ValueType::Qword:
        if (auto v = decode_qword(data)) {
            return fmt::format("0x{:016X}", *v);
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

} // namespace

std::string quote(std::u16string_view text) {
    return escape(text, Quotes::Add);
}

std::string format_value_data(ValueType type, std::span<const std::uint8_t> data) {
    const auto text = data_text(type, data);
    return type_text(type) + ' ' + (text ? *text : hex_bytes(data));
}

Result<std::string> dump(const Store& store, KeyId key) {
    auto top = store.key_path(key);
    if (!top) {
        return top.status();
    }
    struct Pending {
        KeyId id;
        std::u16string path;
    };
    // Depth first without recursion, so that a deep tree cannot exhaust the
    // stack: each key's subkeys go on the stack in reverse order.
    std::vector<Pending> stack{{key, std::move(*top)}};
    std::string out;
    while (!stack.empty()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        auto info = store.key_info(current.id);
        if (!info) {
            return info.status();
        }
        out += escape(current.path, Quotes::Omit);
        if (!info->class_name.empty()) {
            out += "  class " + quote(info->class_name);
        }
        if (info->volatility == Volatility::Volatile) {
            out += "  (volatile)";
        }
        out += '\n';
        for (std::uint32_t i = 0;; ++i) {
            auto value = store.enum_value(current.id, i);
            // The end of the list also arrives as a status, so it must be recognised before the
            // general failure test below.
            if (value.status() == Status::NoMoreEntries) {
                break;
            }
            if (!value) {
                return value.status();
            }
            out += "  ";
            // The value with the empty name is shown as a bare @, while a value really named @
            // appears in quotes.
            out += value->name.empty() ? std::string("@") : quote(value->name);
            out += " = ";
            out += format_value_data(value->type, value->data);
            out += '\n';
        }
        // Children are gathered in enumeration order and then pushed back to front. With subkeys A
        // and B the stack receives B, then A, so A and its whole subtree are printed before B.
        std::vector<Pending> children;
        for (std::uint32_t i = 0;; ++i) {
            auto child = store.enum_subkey(current.id, i);
            if (child.status() == Status::NoMoreEntries) {
                break;
            }
            if (!child) {
                return child.status();
            }
            std::u16string path = current.path;
            // The root's path is already a lone separator; adding another would double it in front
            // of the child's name.
            if (path != u"\\") {
                path += u'\\';
            }
            path += child->name;
            children.push_back({child->id, std::move(path)});
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            stack.push_back(std::move(*it));
        }
    }
    return out;
}

Result<std::string> dump(const Store& store, std::u16string_view path) {
    auto mapped = map_win32_path(path);
    if (!mapped) {
        return mapped.status();
    }
    auto key = store.open_key(*mapped);
    if (!key) {
        return key.status();
    }
    return dump(store, *key);
}

} // namespace orva::registry
