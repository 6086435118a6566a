/* What the record decoder and the D-channel decoder share inside the
   viewer: the output of the record being decoded (its line buffer, current
   line, line count and cut state), its indentation, and a line text that is
   formatted piece by piece before it becomes a segment. */
#pragma once

#include <cstdarg>
#include <cstdint>

#include "logview.h"
#include "wsformat.h"

namespace orva::logview {

/* Room kept free behind every segment: the next line's head and the cut
   line with its own next head. */
inline constexpr std::size_t CUT_RESERVE = 128;
/* The widest indentation: "#255-" and the time stamp. */
inline constexpr int INDENT_MAX = 32;

struct RecordOutput {
    std::uint8_t* end;            /* behind the line buffer */
    DisplayLine* line;            /* the line being written */
    std::uint16_t* count;         /* complete lines */
    bool cut;                     /* the cut line is written: nothing more is */
    COLORREF body;                /* the cut line's colour */
    int indent;                   /* W: the width of the line number and the time stamp */
    char blanks[INDENT_MAX + 40]; /* W + 38 blanks; shorter runs are its tails */
};
extern RecordOutput output;

/* The monitor's shared block (white colours, no line numbers and byte
   dumps before SetDecoderMonitor). */
const MonitorContext& Monitor();

/* Starts the record's output in `buffer` (LINE_BUFFER_SIZE bytes): one
   empty line, no line counted. */
void BeginOutput(std::uint8_t* buffer, std::uint16_t* count, COLORREF body);
/* The record's indentation: W blanks (W + extra with extra up to 38). */
void SetIndent(int width);
const char* Indent(int extra = 0);

/* A segment on the current line; when it does not fit, the record ends
   with the cut line. */
void Emit(const char* text, COLORREF colour);
void EmitOf(const char* text, std::size_t length, COLORREF colour);
/* A segment of `blanks` blanks and the text from `format`, formatted in
   place in the line buffer. */
void EmitFormattedV(COLORREF colour, int blanks, const char* format, std::va_list args);
/* The current line is complete: it is counted and the next one begins. */
void EndLine();
inline void EmitLine(const char* text, COLORREF colour) {
    Emit(text, colour);
    EndLine();
}
/* Appends a segment of `length` characters (AddSegment measures them). */
bool AddSegmentOf(DisplayLine* line, const char* text, std::size_t length, COLORREF colour);
/* Ends the record with the cut line (once). */
void CutOutput();

/* The line-number segment of the record's first line, "#%.2d-" in the
   slot's colour; returns the text's length. */
int EmitLineNumber(std::uint8_t slot);
/* "%.2d:%.2d:%.2d.%.3d  " of the record's local time; returns its length. */
int TimeStampText(std::uint64_t fileTime, char* out);

/* A line text built by pieces, at most 1023 characters. */
struct LineText {
    char text[FORMAT_OUTPUT_MAX];
    std::size_t length;
};
void TextClear(LineText& t);
void TextFormat(LineText& t, const char* format, ...);
void TextFormatV(LineText& t, const char* format, std::va_list args);
/* W + extra blanks. */
void TextIndent(LineText& t, int extra);
void TextAppend(LineText& t, const char* piece, std::size_t n);

} // namespace orva::logview
