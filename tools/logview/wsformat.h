/* The formatter of the log viewer's texts: the subset of Win32's wsprintfA
   that the decoders use, written without windows.h so that the decoded
   lines are the same natively and in ORVALOG.DLL.

   Where it differs from C's printf it follows wsprintfA as Wine runs it:
   - flags are read in the order '-', '#', '0' and each at most once; a
     flag out of that order (and '+', ' ', '*') is taken as the type and
     printed as a plain character;
   - '#' puts "0x" or "0X" before every hexadecimal value, 0 included, and
     the prefix does not count towards the width or the precision:
     "%#08X" of 20 gives "0X00000014";
   - a precision counts the sign ("%.2d" of -5 is "-5") and does not turn
     the '0' flag off ("%08.3d" of 5 is "00000005"); "%.0d" of 0 is "0";
   - "%c" of 0 stores a NUL and goes on: the text ends there for every
     reader of the string, while the count goes on;
   - a null "%s" prints "(null)";
   - an unknown type prints itself ("%q" gives "q");
   - the output holds at most 1023 characters and its NUL.
   Every number is a 32-bit value: "%d", "%u", "%x" and their 'l' and 'h'
   forms all take an int or an unsigned int, as they do on Win32. */
#pragma once

#include <cstdarg>
#include <cstddef>

namespace orva::logview {

/* The output of one call: 1023 characters and the NUL. */
inline constexpr std::size_t FORMAT_OUTPUT_MAX = 1024;

/* Formats into `out` (FORMAT_OUTPUT_MAX bytes are enough) and returns the
   characters stored before the final NUL. */
int FormatText(char* out, const char* format, ...);
int FormatTextV(char* out, const char* format, std::va_list args);
/* The same into `room` bytes (at least 1): at most room - 1 characters;
   `textLength`, when given, receives the length of the string, which ends
   early where a "%c" stored a NUL. */
int FormatTextInto(char* out, std::size_t room, const char* format, std::va_list args,
                   std::size_t* textLength = nullptr);

/* The same for a format that is a string literal or an entry of a static
   table: it is read once and kept by its address, and formatting it again
   costs only the copying and the conversions. The store of read formats is
   the decoders' module state: one thread only (the viewer's reader). A
   format in a buffer that changes must go through FormatTextInto. */
int FormatStaticInto(char* out, std::size_t room, const char* format, std::va_list args,
                     std::size_t* textLength = nullptr);
int FormatStatic(char* out, const char* format, ...);

} // namespace orva::logview
