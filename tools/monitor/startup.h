/* What the monitor's start-up decides without Win32: its command line, the
   log option rows from the registry's values, the table of lines from the
   driver's answers, and the current line. Portable code: the registry and
   the driver are reached through the small sources the caller gives. */
#pragma once

#include <cstdint>
#include <optional>

#include "orva/monitor.h"

namespace orva::monitor {

/* The record size asked for at log open without a number, and the bounds
   of a number. */
inline constexpr std::uint32_t RECORD_SIZE_DEFAULT = 114;
inline constexpr std::uint32_t RECORD_SIZE_MIN = 120;
inline constexpr std::uint32_t RECORD_SIZE_MAX = 2040;
inline constexpr std::uint8_t LOG_OPTION_DEFAULT = 8;
inline constexpr std::uint8_t LOG_OPTION_ROW_BITS = 0x0F;
inline constexpr int LOG_OPTION_ROWS = 8;
inline constexpr int LOG_OPTION_STORED_ROWS = 4;
inline constexpr const char* LOG_OPTION_NAMES[LOG_OPTION_STORED_ROWS] = {"Log", "Show", "Print",
                                                                         "Save"};

struct CommandLine {
    bool usage;              /* "?": show the usage text and end */
    bool fresh;              /* n: a fresh status file */
    std::uint32_t dumpWidth; /* W 1, L 2 */
    std::uint32_t recordSize;
};

/* "[f][n][W|L]", each letter optional and in this order, upper or lower
   case, then blanks and an optional decimal number. The digits saturate:
   any value above 2040 is 2040, whatever its length. */
CommandLine ParseCommandLine(const char* line);

/* The registry as the log options read it: one adapter instance's
   Properties key, and a REG_DWORD of it. */
class LogOptionSource {
  public:
    virtual ~LogOptionSource() = default;
    virtual bool Open(std::uint8_t instance) = 0;
    /* The value of the open key, or nothing when it is missing. */
    virtual std::optional<std::uint32_t> Read(const char* name) = 0;
    virtual void Close() = 0;
};

/* All 8 rows of all 16 instances 8; then rows 0 to 3 of each instance
   whose key opens from its four values, bits 0 to 3 (a missing value reads
   as 0). */
void LoadLogOptions(MonitorContext* context, LogOptionSource& source);

/* The driver's answers about its lines (the manufacturer functions). */
class LineSource {
  public:
    virtual ~LineSource() = default;
    virtual std::optional<std::uint32_t> Count() = 0;
    virtual std::optional<std::uint8_t> Instance(std::uint32_t line) = 0;
    /* At most 15 characters and the NUL. */
    virtual bool Name(std::uint32_t line, char name[16]) = 0;
    virtual std::optional<std::uint32_t> Flags(std::uint32_t line) = 0;
    virtual bool Firmware(std::uint32_t line, std::uint8_t firmware[3]) = 0;
};

/* The line count (at most the 15 lines the tables hold: later lines are not
   enumerated), and per line its instance's slot and colour, its name and
   its flags, and a terminal adapter's firmware version. */
void EnumerateLines(MonitorContext* context, LineSource& source);

/* The state of selecting a line (0 to 14, or 15 for none): the current
   line, its three panes and the polled line. Selecting the current line
   again changes nothing; the result says whether anything changed. */
bool SelectLine(MonitorContext* context, std::uint32_t line);

/* After start-up and an adapter list change: when the current line is 15 or
   no longer named, every named line is selected in ascending order, so that
   the last one is current, or line 15 when none is named. */
void ChooseCurrentLine(MonitorContext* context);

} // namespace orva::monitor
