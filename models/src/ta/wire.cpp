/*
 * Converts messages between the model's little-endian order and a big-endian link, and packs them
 * into flag-delimited frames. convert turns the common header, then hands over to a routine for
 * the message's direction, which picks the further fields by command and subcommand. The onto_link
 * argument tells which order the message is in on entry; it matters where a value inside the
 * message decides what else to turn. FrameReader is the receiving side: it undoes the escapes,
 * checks the length and passes big-endian messages through convert, so its finished messages are
 * in the model's order.
 */
#include "orva/models/ta/wire.h"

#include <algorithm>
#include <array>

namespace orva::models::ta {
namespace {

constexpr AdapterCode kCodes[] = {
#define ORVA_TA_CODE_ROW(name, value, text) {value, text},
    ORVA_TA_ADAPTER_CODES(ORVA_TA_CODE_ROW)
#undef ORVA_TA_CODE_ROW
};

// One field to reverse: its offset from the message start and its width.
struct Field {
    std::uint8_t at;
    std::uint8_t width;
};

// The fields of one message beyond the header, by command and subcommand.
struct MessageFields {
    std::uint8_t command;
    std::uint8_t subcommand;
    // Only the first count entries are used; the rest of the four are filler.
    std::array<Field, 4> fields;
    std::uint8_t count;
};

// Messages from the adapter whose only further field is the u16 at 12
// (info, reason, CIP value).
constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 14> kWordAt12ToHost = {{
    {capi::kAlert, capi::kConf},
    {capi::kConnect, capi::kConf},
    {capi::kDisconnect, capi::kConf},
    {capi::kListen, capi::kConf},
    {capi::kInfo, capi::kConf},
    {capi::kSelectBProtocol, capi::kConf},
    {capi::kConnectB3, capi::kConf},
    {capi::kDisconnectB3, capi::kConf},
    {capi::kResetB3, capi::kConf},
    {capi::kConnect, capi::kInd},
    {capi::kDisconnect, capi::kInd},
    {capi::kInfo, capi::kInd},
    {capi::kFacility, capi::kInd},
    {capi::kDisconnectB3, capi::kInd},
}};

// Fixed field lists, both directions.
constexpr MessageFields kFixedToHost[] = {
    {capi::kDataB3, capi::kConf, {{{12, 2}, {14, 2}}}, 2},
    {capi::kDataB3, capi::kInd, {{{12, 4}, {16, 2}, {18, 2}, {20, 2}}}, 4},
};
constexpr MessageFields kFixedFromHost[] = {
    {capi::kListen, capi::kReq, {{{12, 4}, {16, 4}, {20, 4}}}, 3},
    {capi::kDataB3, capi::kReq, {{{12, 4}, {16, 2}, {18, 2}, {20, 2}}}, 4},
    {capi::kFacility, capi::kResp, {{{12, 2}}}, 1},
    {capi::kConnectB3, capi::kResp, {{{12, 2}}}, 1},
    {capi::kDataB3, capi::kResp, {{{12, 2}}}, 1},
};

void reverse(Bytes& message, std::size_t at, std::size_t width) {
    // A field that doesn't fit is left as it is, so the callers can name fixed offsets without
    // checking the size of a short message.
    if (at + width <= message.size()) {
        std::reverse(message.begin() + static_cast<std::ptrdiff_t>(at),
                     message.begin() + static_cast<std::ptrdiff_t>(at + width));
    }
}

void reverse_words(Bytes& message, std::size_t at, std::size_t count, std::size_t width) {
    for (std::size_t i = 0; i < count; ++i) {
        reverse(message, at + i * width, width);
    }
}

// The CAPI struct at `at`: its length byte (0xFF: a u16 follows) and the
// offset after it; nullopt when it runs past the message.
std::optional<std::size_t> skip_struct(const Bytes& message, std::size_t at,
                                       std::size_t* content = nullptr,
                                       std::size_t* length = nullptr) {
    if (at >= message.size()) {
        return std::nullopt;
    }
    // For the bytes 03 aa bb cc at 14, the content starts at 15, the length is 3 and the result is
    // 18. The out parameters are written only on success.
    std::size_t n = message[at];
    std::size_t start = at + 1;
    if (n == 0xFF) {
        if (at + 3 > message.size()) {
            return std::nullopt;
        }
        n = get16(message, at + 1);
        start = at + 3;
    }
    if (start + n > message.size()) {
        return std::nullopt;
    }
    if (content != nullptr) {
        *content = start;
    }
    if (length != nullptr) {
        *length = n;
    }
    return start + n;
}

// The B protocol struct at `at`: the three protocols, the B1 configuration's
// four words, the B2 configuration left alone, the B3 configuration's eight
// words.
void convert_b_protocol(Bytes& message, std::size_t at) {
    std::size_t content = 0;
    std::size_t length = 0;
    if (!skip_struct(message, at, &content, &length) || length == 0) {
        return;
    }
    reverse_words(message, content, 3, 2);
    // The three protocol words take six bytes, so the B1 configuration's length byte follows
    // directly. With the struct at 14 and a one-byte length, the words start at 15 and this is 21.
    std::size_t next = content + 6;
    std::size_t inner = 0;
    std::size_t inner_length = 0;
    auto after = skip_struct(message, next, &inner, &inner_length); // B1 configuration
    if (!after) {
        return;
    }
    if (inner_length != 0) {
        // Only whole words that are present get turned: a configuration of five bytes gives 5 / 2
        // = 2 words, and a longer one stops at four.
        reverse_words(message, inner, std::min<std::size_t>(4, inner_length / 2), 2);
    }
    after = skip_struct(message, *after); // B2 configuration
    if (!after) {
        return;
    }
    if (skip_struct(message, *after, &inner, &inner_length) && inner_length != 0) {
        reverse_words(message, inner, std::min<std::size_t>(8, inner_length / 2), 2);
    }
}

// Turns the MANUFACTURER function and returns it in the model's order.
std::uint32_t function_of(Bytes& message, bool onto_link) {
    // Going onto the link, the value is readable only before the reversal; coming off it, only
    // after. The field is turned exactly once either way, so callers must not reverse offset 12
    // again.
    const std::uint32_t before = get32(message, 12);
    reverse(message, 12, 4);
    return onto_link ? before : get32(message, 12);
}

void convert_fields(Bytes& message, std::span<const MessageFields> table, std::uint8_t command,
                    std::uint8_t subcommand) {
    for (const MessageFields& entry : table) {
        if (entry.command == command && entry.subcommand == subcommand) {
            for (std::size_t i = 0; i < entry.count; ++i) {
                reverse(message, entry.fields[i].at, entry.fields[i].width);
            }
        }
    }
}

void convert_to_host(Bytes& message, std::uint8_t command, std::uint8_t subcommand,
                     bool onto_link) {
    for (const auto& [c, s] : kWordAt12ToHost) {
        if (c == command && s == subcommand) {
            reverse(message, 12, 2);
            return;
        }
    }
    convert_fields(message, kFixedToHost, command, subcommand);
    if (command == capi::kFacility && subcommand == capi::kConf) {
        // The byte at 16 is the length of the parameter struct. An empty struct has no word at 17
        // to turn, and whatever stood there would be something else.
        const bool parameter = message.size() > 16 && message[16] != 0;
        reverse_words(message, 12, 2, 2);
        if (parameter) {
            reverse(message, 17, 2);
        }
        return;
    }
    if (command != capi::kManufacturer || message.size() < capi::kManufacturerHeader) {
        return;
    }
    // The function decides: read in the model's order, before it turns onto
    // the link or after it has turned off it.
    const std::uint32_t function = function_of(message, onto_link);
    if (subcommand == capi::kConf) {
        switch (function) {
        case code::kProfile:
            // Two words at 16 and 18, then four u32 values from 20 to 35.
            reverse_words(message, 16, 2, 2);
            reverse_words(message, 20, 4, 4);
            break;
        case code::kPlci:
            reverse(message, 16, 4);
            break;
        case code::kGetPotsCtl: {
            // The count is the low byte of the u32: first on the model's side.
            if (!onto_link) {
                reverse(message, 16, 4);
            }
            // A count of two is 02 00 00 00 in the model's order and 00 00 00 02 on the link, so
            // byte 16 holds it only on the model's side. The u32 values at 20 and 24 are then
            // turned; entries beyond the end of the message are skipped by reverse.
            const std::size_t count = message.size() > 16 ? message[16] : 0;
            if (onto_link) {
                reverse(message, 16, 4);
            }
            reverse_words(message, 20, count, 4);
            break;
        }
        case code::kStatistics:
            // Twelve u32 values fill 16 to 63, which is why the twelve words start at 64.
            reverse_words(message, 16, 12, 4);
            reverse_words(message, 64, 12, 2);
            break;
        default:
            break;
        }
    } else if (subcommand == capi::kInd) {
        if (function == code::kLogData) {
            reverse_words(message, 16, 2, 4);
        } else if (function == code::kLayer2Protocol) {
            reverse(message, 16, 4);
        }
    }
}

void convert_from_host(Bytes& message, std::uint8_t command, std::uint8_t subcommand,
                       bool onto_link) {
    convert_fields(message, kFixedFromHost, command, subcommand);
    if (command == capi::kConnect && subcommand == capi::kReq) {
        reverse(message, 12, 2);
        // The B protocol has no fixed offset, since four structs of varying length precede it. If
        // all four are empty, they take one byte each and it starts at 18. When one runs past the
        // message, the walk stops and the B protocol is left unturned.
        std::optional<std::size_t> at = 14;
        for (int i = 0; i < 4 && at; ++i) { // called, calling number and subaddresses
            at = skip_struct(message, *at);
        }
        if (at) {
            convert_b_protocol(message, *at);
        }
    } else if (command == capi::kConnect && subcommand == capi::kResp) {
        reverse(message, 12, 2);
        convert_b_protocol(message, 14);
    } else if (command == capi::kSelectBProtocol && subcommand == capi::kReq) {
        convert_b_protocol(message, 12);
    } else if (command == capi::kFacility && subcommand == capi::kReq) {
        // The parameter's length byte is at 14, so its content, three words, starts at the odd
        // offset 15.
        const bool parameter = message.size() > 14 && message[14] != 0;
        reverse(message, 12, 2);
        if (parameter) {
            reverse_words(message, 15, 3, 2);
        }
    } else if (command == capi::kManufacturer &&
               (subcommand == capi::kReq || subcommand == capi::kResp) &&
               message.size() >= capi::kManufacturerHeader) {
        const std::uint32_t function = function_of(message, onto_link);
        if (subcommand == capi::kReq && function == code::kConfiguration) {
            reverse_words(message, 16, 3, 4);
        } else if (subcommand == capi::kReq && function == code::kPlci) {
            reverse(message, 16, 4);
        }
    }
}

} // namespace

std::span<const AdapterCode> adapter_codes() {
    return kCodes;
}

std::string_view adapter_code_name(std::uint32_t value) {
    for (const AdapterCode& c : kCodes) {
        // A row with an empty name is passed over, so its value also comes out as "unknown".
        if (c.value == value && !c.name.empty()) {
            return c.name;
        }
    }
    return "unknown";
}

std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Reading past the end gives 0, which a caller can't tell from a stored zero. Where that
    // matters, the size has to be tested first, as skip_struct does.
    if (at + 2 > bytes.size()) {
        return 0;
    }
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t at) {
    if (at + 4 > bytes.size()) {
        return 0;
    }
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    // A write that doesn't fit is dropped whole; the buffer is never extended. The append
    // functions are the ones that grow it.
    if (at + 2 <= bytes.size()) {
        bytes[at] = static_cast<std::uint8_t>(value);
        bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
    }
}

void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    if (at + 4 <= bytes.size()) {
        for (std::size_t i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
}

Bytes manufacturer_ind(std::uint16_t applid, std::uint32_t controller, std::uint32_t function) {
    Bytes m;
    // The length covers the header alone. A caller that appends data must store the new size at
    // offset 0, as FrameReader compares it with the bytes received.
    append16(m, capi::kManufacturerHeader);
    append16(m, applid);
    m.push_back(capi::kManufacturer);
    m.push_back(capi::kInd);
    append16(m, 0);
    append32(m, controller);
    append32(m, function);
    return m;
}

void append16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append32(Bytes& bytes, std::uint32_t value) {
    // Low half first, each half low byte first: 0x00010002 becomes 02 00 01 00.
    append16(bytes, static_cast<std::uint16_t>(value));
    append16(bytes, static_cast<std::uint16_t>(value >> 16));
}

void convert(Bytes& message, bool to_host, bool onto_link) {
    if (message.size() < capi::kHeader) {
        return;
    }
    // Command and subcommand are single bytes, so they read the same in both orders and can be
    // taken before anything is turned.
    const std::uint8_t command = message[4];
    const std::uint8_t subcommand = message[5];
    reverse(message, 0, 2);
    reverse(message, 2, 2);
    reverse(message, 6, 2);
    reverse(message, 8, 4);
    if (to_host) {
        convert_to_host(message, command, subcommand, onto_link);
    } else {
        convert_from_host(message, command, subcommand, onto_link);
    }
}

Bytes frame(std::span<const std::uint8_t> message) {
    Bytes out;
    // Room for the two flags only; each escaped byte adds one more, up to twice the message size.
    out.reserve(message.size() + 2);
    out.push_back(kFlag);
    for (std::uint8_t b : message) {
        // The escape byte needs escaping as well as the flag, or the reader would take it for the
        // start of a pair.
        if (b == kFlag || b == kEscape) {
            out.push_back(kEscape);
            out.push_back(static_cast<std::uint8_t>(b ^ kEscapeXor));
        } else {
            out.push_back(b);
        }
    }
    out.push_back(kFlag);
    return out;
}

void FrameReader::reset() {
    run_.clear();
    open_ = false;
    escaped_ = false;
    overlong_ = false;
}

FrameReader::Result FrameReader::take(std::uint8_t byte) {
    if (byte != kFlag) {
        if (!open_) {
            return Result::Nothing; // noise between frames: wait for a flag
        }
        if (byte == kEscape) {
            escaped_ = true;
            return Result::Nothing;
        }
        // Past the limit, bytes are discarded but the run is remembered as overlong, so the
        // closing flag reports it as dropped and not as a shorter message.
        if (run_.size() >= kMessageMax) {
            overlong_ = true;
            return Result::Nothing;
        }
        run_.push_back(escaped_ ? static_cast<std::uint8_t>(byte ^ kEscapeXor) : byte);
        escaped_ = false;
        return Result::Nothing;
    }
    // A flag ends what came before it and opens the next run.
    const bool was_open = open_;
    // The run and its state are saved before reset clears them for the next one. The flag that
    // closes a bad frame also opens the next, so reading picks up again at once.
    Bytes run = std::move(run_);
    const bool overlong = overlong_;
    reset();
    open_ = true;
    // Two flags in a row, as between frames that each bring their own, enclose nothing and don't
    // count as a dropped frame.
    if (!was_open || (run.empty() && !overlong)) {
        return Result::Nothing;
    }
    static constexpr std::uint8_t kEscapeRun[] = {'+', '+', '+'};
    // This must precede the length tests: read as a length, "++" is 0x2B2B, which would never
    // match three bytes.
    if (!overlong &&
        std::equal(run.begin(), run.end(), std::begin(kEscapeRun), std::end(kEscapeRun))) {
        return Result::Escape;
    }
    if (overlong || run.size() < kMessageMin) {
        ++dropped_;
        return Result::Dropped;
    }
    // The length is still in the link's order here, because convert runs only after it has proved
    // right. 00 10 means 16 on a big-endian link.
    const std::size_t length = order_ == ByteOrder::Big
                                   ? static_cast<std::size_t>(run[0] << 8 | run[1])
                                   : static_cast<std::size_t>(run[0] | run[1] << 8);
    if (length != run.size()) {
        ++dropped_;
        return Result::Dropped;
    }
    if (order_ == ByteOrder::Big) {
        convert(run, false, false);
    }
    message_ = std::move(run);
    return Result::Message;
}

} // namespace orva::models::ta
