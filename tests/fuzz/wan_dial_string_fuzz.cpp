// The TAPI provider's dial-string parser on any bytes: the destination
// rules (number, '|' subaddress, '^' user-user data) and the origination
// rules (no user-user data). Each field is a 33-byte array between guard
// bytes; the parser must keep every field within 32 characters and a zero,
// write nothing around it, and start a subaddress with its format
// identifier 0x50.
#include "wanorva.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Field {
    unsigned char before[8];
    char text[wanorva::NUMBER_FIELD];
    unsigned char after[8];
};

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "wan dial string: %s\n", what);
    std::abort();
}

void check(const Field& f, bool subaddress) {
    for (int i = 0; i < 8; ++i) {
        if (f.before[i] != 0xA5 || f.after[i] != 0xA5) {
            broken("a write outside a field");
        }
    }
    if (std::memchr(f.text, 0, sizeof f.text) == nullptr) {
        broken("a field without its zero");
    }
    if (subaddress && f.text[0] != '\0' && static_cast<unsigned char>(f.text[0]) != 0x50) {
        broken("a subaddress without its format identifier");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (bool with_uui : {true, false}) {
        Field fields[3];
        std::memset(fields, 0xA5, sizeof fields);
        for (Field& f : fields) {
            f.text[0] = '\0';
        }
        wanorva::ParseDialString(data, static_cast<wanorva::u32>(size), fields[0].text,
                                 fields[1].text, with_uui ? fields[2].text : nullptr);
        check(fields[0], false);
        check(fields[1], true);
        check(fields[2], false);
        if (!with_uui && fields[2].text[0] != '\0') {
            broken("user-user data from an origination address");
        }
    }
    return 0;
}
