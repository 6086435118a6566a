// Counted-string calls. Strings that these calls allocate come from the pool
// with the tag 'RtlS' and are freed by RtlFreeUnicodeString/RtlFreeAnsiString.
#include "orva/kernel/kernel.h"

#include <algorithm>
#include <cstring>

namespace ok = orva::kernel;

namespace {

// Shared by the allocating calls and both free calls, because a block must be freed with the tag
// it was allocated with.
constexpr ULONG kStringTag = ok::make_tag("RtlS");
// The largest even value a USHORT holds, as a length in bytes must cover whole two-byte
// characters.
constexpr USHORT kMaxStringBytes = 0xFFFE;

std::size_t wide_length(PCWSTR text) {
    std::size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

// Characters outside Latin-1 become '?', as a code page without them would.
CHAR to_ansi(WCHAR c) {
    // Works on one 16-bit unit at a time, so a surrogate pair turns into two question marks.
    return c < 0x100 ? static_cast<CHAR>(c) : '?';
}

} // namespace

// Returns how many leading bytes match, not an ordering: 1 2 3 against 1 2 4 gives 2. The blocks
// are equal when the result is the full length.
SIZE_T RtlCompareMemory(const void* source1, const void* source2, SIZE_T length) {
    auto* a = static_cast<const UCHAR*>(source1);
    auto* b = static_cast<const UCHAR*>(source2);
    SIZE_T i = 0;
    while (i < length && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// Copies nothing: the string points at the caller's text, which must outlive it and must not go to
// RtlFreeUnicodeString. For "abc", Length is 6 and MaximumLength is 8, the terminator included.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    // Two bytes are held back so that MaximumLength, which adds the terminator, still fits in a
    // USHORT; longer text is cut to 0xFFFC bytes.
    const std::size_t bytes =
        std::min<std::size_t>(wide_length(SourceString) * 2, kMaxStringBytes - 2);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 2);
}

void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    // At this cap MaximumLength becomes 0xFFFF, the most a USHORT can hold.
    const std::size_t bytes = std::min<std::size_t>(std::strlen(SourceString), 0xFFFE);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
}

// The result is terminated whenever the destination has room for at least one byte. With
// AllocateDestinationString set, the old Buffer is replaced without being freed, and the caller
// releases the new one with RtlFreeAnsiString. If the allocation fails, the destination is left as
// it was.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    const USHORT chars = SourceString->Length / 2;
    if (AllocateDestinationString) {
        auto* buffer = static_cast<PCHAR>(
            ExAllocatePoolWithTag(PagedPool, static_cast<SIZE_T>(chars) + 1, kStringTag));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(chars + 1);
    } else if (DestinationString->MaximumLength < chars + 1) {
        // Windows fills what fits and reports the overflow.
        const USHORT fit =
            DestinationString->MaximumLength == 0 ? 0 : DestinationString->MaximumLength - 1;
        for (USHORT i = 0; i < fit; ++i) {
            DestinationString->Buffer[i] = to_ansi(SourceString->Buffer[i]);
        }
        if (DestinationString->MaximumLength > 0) {
            DestinationString->Buffer[fit] = 0;
        }
        DestinationString->Length = fit;
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < chars; ++i) {
        DestinationString->Buffer[i] = to_ansi(SourceString->Buffer[i]);
    }
    DestinationString->Buffer[chars] = 0;
    DestinationString->Length = chars;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    const std::size_t bytes = static_cast<std::size_t>(SourceString->Length) * 2;
    // Also keeps the casts to USHORT below from wrapping. The longest source accepted is 0x7FFE
    // characters, which needs 0xFFFC bytes plus the terminator.
    if (bytes + 2 > kMaxStringBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    if (AllocateDestinationString) {
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + 2, kStringTag));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(bytes + 2);
    } else if (DestinationString->MaximumLength < bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < SourceString->Length; ++i) {
        // Going through UCHAR prevents sign extension where CHAR is signed: byte 0xE9 must become
        // 0x00E9, not 0xFFE9.
        DestinationString->Buffer[i] = static_cast<UCHAR>(SourceString->Buffer[i]);
    }
    // A caller's buffer that holds just the characters is accepted but gets no terminator, so
    // readers must go by Length.
    if (DestinationString->MaximumLength >= bytes + 2) {
        DestinationString->Buffer[SourceString->Length] = 0;
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Maps ASCII and Latin-1 letters and returns other characters unchanged. The case-insensitive
// comparison and RtlUpcaseUnicodeString both rely on this one mapping.
WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    if (c >= u'a' && c <= u'z') {
        return static_cast<WCHAR>(c - 0x20);
    }
    // Latin-1 lower-case letters, except the division sign and y-diaeresis.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
        return static_cast<WCHAR>(c - 0x20);
    }
    // The capital of y-diaeresis lies outside Latin-1, so the fixed offset of 0x20 does not reach
    // it.
    if (c == 0xFF) {
        return 0x178;
    }
    return c;
}

// Orders by the numeric value of the first differing character, not by any language's rules. If
// one string is a prefix of the other, the shorter sorts first: "ab" against "abc" gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive) {
    const USHORT n1 = String1->Length / 2;
    const USHORT n2 = String2->Length / 2;
    const USHORT n = std::min(n1, n2);
    for (USHORT i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b) {
            return static_cast<LONG>(a) - static_cast<LONG>(b);
        }
    }
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive) {
    // Strings of different length can't be equal, so the characters are compared only when the
    // lengths agree.
    return String1->Length == String2->Length &&
                   RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0
               ? TRUE
               : FALSE;
}

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString) {
    const USHORT bytes = SourceString->Length;
    if (AllocateDestinationString) {
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + 2u, kStringTag));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(bytes + 2);
    } else if (DestinationString->MaximumLength < bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // Each character is read before the same index is written, so without allocation source and
    // destination may share a buffer.
    for (USHORT i = 0; i < bytes / 2; ++i) {
        DestinationString->Buffer[i] = RtlUpcaseUnicodeChar(SourceString->Buffer[i]);
    }
    DestinationString->Length = bytes;
    return STATUS_SUCCESS;
}

// Skips blanks, takes one optional sign, then reads digits up to the first character that does not
// fit. With Base 0, "-0x1F" selects base 16, yields 1 * 16 + 15 = 31 and stores 0xFFFFFFE1. Text
// without digits stores 0 and still succeeds; an unsupported base leaves Value untouched.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    const USHORT n = String->Length / 2;
    USHORT i = 0;
    while (i < n && (String->Buffer[i] == u' ' || String->Buffer[i] == u'\t')) {
        ++i;
    }
    bool negative = false;
    if (i < n && (String->Buffer[i] == u'-' || String->Buffer[i] == u'+')) {
        negative = String->Buffer[i] == u'-';
        ++i;
    }
    // Prefixes are recognised only here and only in lower case. With an explicit Base of 16,
    // "0x1F" stops at the x and gives 0.
    if (Base == 0) {
        Base = 10;
        if (i + 1 < n && String->Buffer[i] == u'0') {
            switch (String->Buffer[i + 1]) {
            case u'x':
                Base = 16;
                i += 2;
                break;
            case u'o':
                Base = 8;
                i += 2;
                break;
            case u'b':
                Base = 2;
                i += 2;
                break;
            default:
                break;
            }
        }
    } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG result = 0;
    for (; i < n; ++i) {
        const WCHAR c = String->Buffer[i];
        ULONG digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else {
            break; // conversion stops at the first character that is not a digit
        }
        // Catches digits too large for the base: "129" in base 8 stops at the 9 and gives 1 * 8 +
        // 2 = 10.
        if (digit >= Base) {
            break;
        }
        // Unsigned arithmetic wraps modulo 2^32, and no overflow is reported.
        result = result * Base + digit;
    }
    *Value = negative ? static_cast<ULONG>(-static_cast<LONGLONG>(result)) : result;
    return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) {
        Base = 10;
    }
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    // Base 2 is the longest case, with 32 digits for a 32-bit value.
    WCHAR digits[33];
    int count = 0;
    // The body runs at least once, so that zero gives "0". Digits come out lowest first: 26 in
    // base 16 stores A, then 1, and the copy loop below reverses them to "1A".
    do {
        const ULONG digit = Value % Base;
        digits[count++] = static_cast<WCHAR>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
        Value /= Base;
    } while (Value != 0);
    const USHORT bytes = static_cast<USHORT>(count * 2);
    // Checked before anything is written, so a buffer that is too small stays unchanged. "1A"
    // needs 4 bytes, and 6 to be terminated as well.
    if (String->MaximumLength < bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (int i = 0; i < count; ++i) {
        String->Buffer[i] = digits[count - 1 - i];
    }
    if (String->MaximumLength >= bytes + 2) {
        String->Buffer[count] = 0;
    }
    String->Length = bytes;
    return STATUS_SUCCESS;
}

void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    // Cuts the text to the destination's capacity without reporting it: 10 bytes into a
    // MaximumLength of 6 copy 6, with no room left for a terminator.
    const USHORT bytes = std::min(SourceString->Length, DestinationString->MaximumLength);
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    if (bytes + 2 <= DestinationString->MaximumLength) {
        DestinationString->Buffer[bytes / 2] = 0;
    }
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    // The sum is formed in size_t because two USHORT lengths can add up to more than 0xFFFF. On
    // failure nothing is appended, not even the part that would fit.
    const std::size_t total = static_cast<std::size_t>(Destination->Length) + Source->Length;
    if (total > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Length counts bytes, hence the char pointer. Destination->Length changes only after the
    // copy, so a string can be appended to itself.
    std::memmove(reinterpret_cast<char*>(Destination->Buffer) + Destination->Length, Source->Buffer,
                 Source->Length);
    Destination->Length = static_cast<USHORT>(total);
    // A total that exactly fills the buffer is accepted without a terminator: 6 plus 4 bytes fit
    // in 10, but only a MaximumLength of 12 adds the zero.
    if (total + 2 <= Destination->MaximumLength) {
        Destination->Buffer[total / 2] = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    // A temporary view of the caller's text; it owns nothing and needs no freeing.
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, Source);
    return RtlAppendUnicodeStringToString(Destination, &source);
}

// Meant for buffers that the allocating calls above returned. Clearing the fields makes a second
// call on the same structure do nothing, but copies of the structure still hold the old pointer.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != nullptr) {
        ExFreePoolWithTag(UnicodeString->Buffer, kStringTag);
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

void RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer != nullptr) {
        ExFreePoolWithTag(AnsiString->Buffer, kStringTag);
    }
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}
