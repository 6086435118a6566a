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

/* The digits of `value` in `base`, most significant first, into `digits`
   (11 bytes hold every 32-bit value); returns their count. */
int Digits(std::uint32_t value, unsigned base, bool upper, char* digits) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[16];
    int n = 0;
    do {
        reversed[n++] = set[value % base];
        value /= base;
    } while (value != 0);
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

int FormatTextInto(char* out, std::size_t room, const char* format, std::va_list args,
                   std::size_t* textLength) {
    Output o{out, 0, room - 1 < OUTPUT_CHARACTERS ? room - 1 : OUTPUT_CHARACTERS};
    std::size_t firstNul = static_cast<std::size_t>(-1);
    const char* f = format;
    while (*f != 0) {
        if (*f != '%') {
            const std::size_t n = PlainRun(f);
            PutRun(o, f, n);
            f += n;
            continue;
        }
        ++f;
        Conversion s;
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
        const char type = *f;
        if (type == 0) {
            break; /* a '%' at the end prints nothing */
        }
        ++f;
        char digits[16];
        switch (type) {
        case 'c': {
            const char c = static_cast<char>(va_arg(args, int));
            PutText(o, Conversion{s.left, false, false, s.width, -1}, &c, 1);
            if (c == 0 && firstNul == static_cast<std::size_t>(-1) && o.count > 0 &&
                o.out[o.count - 1] == 0) {
                firstNul = o.count - 1;
            }
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            if (text == nullptr) {
                text = "(null)";
            }
            PutText(o, s, text, Length(text, s.precision));
            break;
        }
        case 'd':
        case 'i': {
            const int value = va_arg(args, int);
            const std::uint32_t magnitude = value < 0 ? 0u - static_cast<std::uint32_t>(value)
                                                      : static_cast<std::uint32_t>(value);
            const int n = Digits(magnitude, 10, false, digits);
            PutNumber(o, s, value < 0 ? "-" : "", "", digits, n);
            break;
        }
        case 'u': {
            const int n = Digits(va_arg(args, unsigned), 10, false, digits);
            PutNumber(o, s, "", "", digits, n);
            break;
        }
        case 'x':
        case 'X': {
            const bool upper = type == 'X';
            const int n = Digits(va_arg(args, unsigned), 16, upper, digits);
            PutNumber(o, s, "", s.prefix ? (upper ? "0X" : "0x") : "", digits, n);
            break;
        }
        default:
            Put(o, type);
            break;
        }
    }
    out[o.count] = 0;
    if (textLength != nullptr) {
        *textLength = firstNul < o.count ? firstNul : o.count;
    }
    return static_cast<int>(o.count);
}

int FormatText(char* out, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int n = FormatTextV(out, format, args);
    va_end(args);
    return n;
}

} // namespace orva::logview
