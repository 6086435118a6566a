/* The wsprintfA subset of wsformat.h. One pass over the format: literal
   characters are copied, each conversion is turned into its digits or its
   text and then laid out as prefix, zeros, digits and blanks. Every store
   goes through Put, which stops at the 1023rd character. */
#include "wsformat.h"

#include <cstdint>
#include <cstring>

namespace orva::logview {

namespace {

constexpr std::size_t OUTPUT_CHARACTERS = FORMAT_OUTPUT_MAX - 1;

struct Output {
    char* out;
    std::size_t count;
    std::size_t limit; /* characters it may hold */
};

void Put(Output& o, char c) {
    if (o.count < o.limit) {
        o.out[o.count++] = c;
    }
}

/* n characters of `text`, as far as the room goes. */
void PutRun(Output& o, const char* text, std::size_t n) {
    const std::size_t room = o.limit - o.count;
    if (n > room) {
        n = room;
    }
    std::memcpy(o.out + o.count, text, n);
    o.count += n;
}

void PutRepeated(Output& o, char c, int n) {
    if (n <= 0) {
        return;
    }
    std::size_t count = static_cast<std::size_t>(n);
    const std::size_t room = o.limit - o.count;
    if (count > room) {
        count = room;
    }
    std::memset(o.out + o.count, c, count);
    o.count += count;
}

struct Conversion {
    bool left = false;
    bool prefix = false;
    bool zero = false;
    int width = 0;
    int precision = -1;
};

/* The digits of `value` in base 10 or 16, most significant first, into
   `digits` (11 bytes hold every 32-bit value); returns their count. The
   bases are constants, so that no division is left to run. */
int Digits(std::uint32_t value, unsigned base, bool upper, char* digits) {
    char reversed[16];
    int n = 0;
    if (base == 16) {
        const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
            reversed[n++] = set[value & 0xF];
            value >>= 4;
        } while (value != 0);
    } else {
        do {
            reversed[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
    }
    for (int i = 0; i < n; ++i) {
        digits[i] = reversed[n - 1 - i];
    }
    return n;
}

/* Lays out a number: `sign` ("-" or none), the hex prefix, the digits. The
   sign counts towards the precision and the width; the prefix towards
   neither. */
void PutNumber(Output& o, const Conversion& s, const char* sign, const char* hexPrefix,
               const char* digits, int length) {
    const int signLength = sign[0] != 0 ? 1 : 0;
    int body = length + signLength;
    int zeros = 0;
    if (s.precision > body) {
        zeros = s.precision - body;
        body = s.precision;
    }
    int blanks = 0;
    if (s.width > body) {
        if (s.zero && !s.left) {
            zeros += s.width - body;
        } else {
            blanks = s.width - body;
        }
    }
    if (!s.left) {
        PutRepeated(o, ' ', blanks);
    }
    for (const char* p = hexPrefix; *p != 0; ++p) {
        Put(o, *p);
    }
    if (signLength != 0) {
        Put(o, sign[0]);
    }
    PutRepeated(o, '0', zeros);
    PutRun(o, digits, static_cast<std::size_t>(length));
    if (s.left) {
        PutRepeated(o, ' ', blanks);
    }
}

/* Lays out a text: at most `precision` characters, blanks to the width
   (the '0' flag pads texts with blanks too). */
void PutText(Output& o, const Conversion& s, const char* text, int length) {
    if (s.precision >= 0 && length > s.precision) {
        length = s.precision;
    }
    const int blanks = s.width > length ? s.width - length : 0;
    if (!s.left) {
        PutRepeated(o, ' ', blanks);
    }
    PutRun(o, text, static_cast<std::size_t>(length));
    if (s.left) {
        PutRepeated(o, ' ', blanks);
    }
}

/* The characters before the next '%' or the end of the format. The runs
   of the decoders' formats are short: a plain loop beats a library call. */
std::size_t PlainRun(const char* f) {
    const char* p = f;
    while (*p != 0 && *p != '%') {
        ++p;
    }
    return static_cast<std::size_t>(p - f);
}

int Length(const char* text, int limit) {
    if (limit < 0) {
        return static_cast<int>(std::strlen(text));
    }
    const void* end = std::memchr(text, 0, static_cast<std::size_t>(limit));
    return end == nullptr ? limit : static_cast<int>(static_cast<const char*>(end) - text);
}

} // namespace

int FormatTextV(char* out, const char* format, std::va_list args) {
    return FormatTextInto(out, FORMAT_OUTPUT_MAX, format, args);
}

namespace {

/* Reads the conversion whose '%' is just before `f` into `s` and `type`
   (0: the format ended); returns where the format goes on. */
const char* ParseConversion(const char* f, Conversion& s, char& type) {
    if (*f == '-') {
        s.left = true;
        ++f;
    }
    if (*f == '#') {
        s.prefix = true;
        ++f;
    }
    if (*f == '0') {
        s.zero = true;
        ++f;
    }
    while (*f >= '0' && *f <= '9') {
        s.width = s.width * 10 + (*f++ - '0');
    }
    if (*f == '.') {
        ++f;
        s.precision = 0;
        while (*f >= '0' && *f <= '9') {
            s.precision = s.precision * 10 + (*f++ - '0');
        }
    }
    if (*f == 'l' || *f == 'h') {
        ++f; /* every number is 32 bits, as on Win32 */
    }
    type = *f;
    return type == 0 ? f : f + 1;
}

constexpr std::size_t NO_NUL = static_cast<std::size_t>(-1);

/* Lays out one conversion with its argument taken from `args`. */
void PutConversion(Output& o, const Conversion& s, char type, std::va_list* args,
                   std::size_t& firstNul) {
    char digits[16];
    switch (type) {
    case 'c': {
        const char c = static_cast<char>(va_arg(*args, int));
        PutText(o, Conversion{s.left, false, false, s.width, -1}, &c, 1);
        if (c == 0 && firstNul == NO_NUL && o.count > 0 && o.out[o.count - 1] == 0) {
            firstNul = o.count - 1;
        }
        break;
    }
    case 's': {
        const char* text = va_arg(*args, const char*);
        if (text == nullptr) {
            text = "(null)";
        }
        PutText(o, s, text, Length(text, s.precision));
        break;
    }
    case 'd':
    case 'i': {
        const int value = va_arg(*args, int);
        const std::uint32_t magnitude =
            value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
        const int n = Digits(magnitude, 10, false, digits);
        PutNumber(o, s, value < 0 ? "-" : "", "", digits, n);
        break;
    }
    case 'u': {
        const int n = Digits(va_arg(*args, unsigned), 10, false, digits);
        PutNumber(o, s, "", "", digits, n);
        break;
    }
    case 'x':
    case 'X': {
        const bool upper = type == 'X';
        const int n = Digits(va_arg(*args, unsigned), 16, upper, digits);
        PutNumber(o, s, "", s.prefix ? (upper ? "0X" : "0x") : "", digits, n);
        break;
    }
    default:
        Put(o, type);
        break;
    }
}

int Finish(Output& o, std::size_t firstNul, std::size_t* textLength) {
    o.out[o.count] = 0;
    if (textLength != nullptr) {
        *textLength = firstNul < o.count ? firstNul : o.count;
    }
    return static_cast<int>(o.count);
}

Output OutputOf(char* out, std::size_t room) {
    return Output{out, 0, room - 1 < OUTPUT_CHARACTERS ? room - 1 : OUTPUT_CHARACTERS};
}

/* ---- Formats read once ----------------------------------------------------

   A format of the decoders is a string literal or an entry of a static
   table, formatted over and over: its literal runs and conversions are
   read once and kept by its address, so that formatting it again copies
   runs of known length and lays out the conversions, without reading the
   format character by character. */

constexpr int MAX_PIECES = 10;
constexpr std::size_t CACHE_ENTRIES = 1024;

struct Piece {
    std::uint16_t literal; /* offset of the run before the conversion */
    std::uint16_t literalLength;
    char type; /* 0: the run ends the format */
    Conversion spec;
};

struct ReadFormat {
    const char* format; /* the key; null: a free entry */
    std::uint8_t pieceCount;
    Piece pieces[MAX_PIECES];
};

ReadFormat cache[CACHE_ENTRIES];

/* Reads `format` into `entry`; false when it has more conversions than an
   entry holds (it is then formatted the ordinary way). */
bool ReadPieces(const char* format, ReadFormat& entry) {
    int n = 0;
    const char* f = format;
    for (;;) {
        if (n == MAX_PIECES) {
            return false;
        }
        Piece& p = entry.pieces[n++];
        const std::size_t run = PlainRun(f);
        if (static_cast<std::size_t>(f - format) + run > 0xFFFF) {
            return false;
        }
        p.literal = static_cast<std::uint16_t>(f - format);
        p.literalLength = static_cast<std::uint16_t>(run);
        p.spec = Conversion{};
        p.type = 0;
        f += run;
        if (*f == 0) {
            break;
        }
        f = ParseConversion(f + 1, p.spec, p.type);
        if (p.type == 0) {
            break; /* a '%' at the end prints nothing */
        }
    }
    entry.pieceCount = static_cast<std::uint8_t>(n);
    entry.format = format;
    return true;
}

std::size_t cached = 0;

/* The format's entry: found by its address (open addressing, probing the
   next entries), or read now into a free one. Null when it cannot be kept:
   it is then formatted the ordinary way. */
const ReadFormat* CachedFormat(const char* format) {
    const auto key = reinterpret_cast<std::uintptr_t>(format);
    std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 54) % CACHE_ENTRIES;
    for (;;) {
        ReadFormat& entry = cache[at];
        if (entry.format == format) {
            return &entry;
        }
        if (entry.format == nullptr) {
            /* A quarter stays free, so that every search ends soon. */
            if (cached >= CACHE_ENTRIES / 4 * 3 || !ReadPieces(format, entry)) {
                entry.format = nullptr;
                return nullptr;
            }
            ++cached;
            return &entry;
        }
        at = (at + 1) % CACHE_ENTRIES;
    }
}

} // namespace

int FormatTextInto(char* out, std::size_t room, const char* format, std::va_list args,
                   std::size_t* textLength) {
    Output o = OutputOf(out, room);
    std::size_t firstNul = NO_NUL;
    std::va_list ap;
    va_copy(ap, args);
    const char* f = format;
    while (*f != 0) {
        if (*f != '%') {
            const std::size_t n = PlainRun(f);
            PutRun(o, f, n);
            f += n;
            continue;
        }
        Conversion s;
        char type = 0;
        f = ParseConversion(f + 1, s, type);
        if (type == 0) {
            break; /* a '%' at the end prints nothing */
        }
        PutConversion(o, s, type, &ap, firstNul);
    }
    va_end(ap);
    return Finish(o, firstNul, textLength);
}

int FormatStaticInto(char* out, std::size_t room, const char* format, std::va_list args,
                     std::size_t* textLength) {
    const ReadFormat* read = CachedFormat(format);
    if (read == nullptr) {
        return FormatTextInto(out, room, format, args, textLength);
    }
    Output o = OutputOf(out, room);
    std::size_t firstNul = NO_NUL;
    std::va_list ap;
    va_copy(ap, args);
    for (int i = 0; i < read->pieceCount; ++i) {
        const Piece& p = read->pieces[i];
        PutRun(o, format + p.literal, p.literalLength);
        if (p.type != 0) {
            PutConversion(o, p.spec, p.type, &ap, firstNul);
        }
    }
    va_end(ap);
    return Finish(o, firstNul, textLength);
}

int FormatStatic(char* out, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int n = FormatStaticInto(out, FORMAT_OUTPUT_MAX, format, args);
    va_end(args);
    return n;
}

int FormatText(char* out, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int n = FormatTextV(out, format, args);
    va_end(args);
    return n;
}

} // namespace orva::logview
