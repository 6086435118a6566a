/* Inside the D-channel decoder: the frame's state while one frame is
   decoded, the shared line formatters of the element lines, and the
   element decoders' table. Column layout of an element line: the octet
   number (W blanks and "%2d", or W+1 blanks and one digit), four blanks,
   an 8-character bit picture, two blanks, a 20-character label, ": " and
   the value. */
#pragma once

#include <cstdint>
#include <iterator>

#include "lines.h"
#include "names.h"

namespace orva::logview {

struct FrameState {
    COLORREF body;
    COLORREF title;
    int remaining; /* octets of the frame not yet consumed */
};
extern FrameState frame;

/* The stored contents of one element: the identifier, its length octet as
   it stands, and how many contents octets are really there. */
struct Element {
    const std::uint8_t* ie;
    int length; /* the length octet */
    int stored; /* contents octets within the frame, at most length */
};

/* The low n bits of `value` as '0'/'1', most significant first (n 1 to 8);
   the text lives until the fourth call after. */
const char* BitString(std::uint32_t value, int n);

void IeNameLine(std::uint8_t identifier, const char* name);
void IeLengthLine(std::uint8_t length);
/* Returns bit 8 of the octet: 1 when it is the last of its group. */
int ExtensionBitLine(std::uint8_t octet, int octetNumber);
/* W+6 blanks and the rest of the line from `format`, in the body colour. */
void CodedLine(const char* format, ...);
/* A line of W + extra blanks and the text from `format`, in the body colour. */
void IndentedLine(int extra, const char* format, ...);
/* A table's text for `value`; "Reversed" for a value without a name. */
const char* TableText(const CodeName* table, std::size_t rows, std::uint32_t size,
                      std::uint32_t value);
#define Q931_TEXT(table, value) TableText(std::data(table), std::size(table), table##_SIZE, value)

/* Starts a line text with `label` (formatted with the indentation) and
   appends the octets: HexContentLines in hex, ten a line, CharContentLine
   as characters (octets below 0x20 and 0x7F as '.'). */
void HexContentLines(LineText& text, const std::uint8_t* octets, int count);
void CharContentLine(LineText& text, const std::uint8_t* octets, int count);

void DecodeUnknownElement(const Element& e);
/* The decoder of a variable-length element's identifier; unknown ones go to
   DecodeUnknownElement. */
void DecodeElement(const Element& e);

} // namespace orva::logview
