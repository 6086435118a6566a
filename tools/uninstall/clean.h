/* The uninstaller's portable part: the line reader shared by the list
   file and the setup information files, the list file's parser, which
   turns its lines into the files to delete and the hardware ids to look
   for, and the test that decides whether an .inf file names the adapter.
   No Win32 call: the program (orvclean.cpp) reads the files, deletes and
   prints.

   The list file lies in the current directory, where anyone may put one,
   so every line is outside input: a file line must be a plain name (no
   path separator, drive, ".." or wildcard), a section one plain name or
   empty for the Windows directory itself, every path shorter than
   MAX_PATH, and an id of hardware-id shape. A line that is none of these
   is skipped and reported. The reader carries a line cut by a chunk
   boundary into the next chunk, takes CR LF and LF line ends, and stops
   the whole file at the end mark 0x1A. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orva::uninstall {

inline constexpr std::size_t kChunkSize = 1024;
inline constexpr std::size_t kMaxPath = 260; /* MAX_PATH, the zero included */
inline constexpr std::size_t kMaxLine = 1024;
inline constexpr std::size_t kMaxSectionName = 19;
inline constexpr std::size_t kMinIdLength = 7;
inline constexpr std::size_t kMaxIdLength = 39;
inline constexpr char kEndMark = 0x1A;

inline constexpr const char* kBanner = "Uninstall ISDN device drivers...........................\n";
inline constexpr const char* kListFileName = "\\orvlist";
inline constexpr const char* kClassKey = "system\\CurrentControlSet\\Services\\Class\\ISDNOrva";
inline constexpr const char* kDriverFile = "isdnorva.sys";

/* Splits bytes fed in any chunks into lines. */
class LineReader {
  public:
    class Sink {
      public:
        virtual ~Sink() = default;
        /* A whole line, without its line end. */
        virtual void Line(std::string_view line) = 0;
        /* A line longer than kMaxLine, which is skipped. */
        virtual void LongLine() = 0;
    };

    explicit LineReader(Sink& sink) : sink_(sink) {}
    /* Bytes after the end mark are not read. */
    void Feed(const char* bytes, std::size_t length);
    /* The last line when the file ends without a line end. */
    void Finish();
    bool Ended() const { return ended_; }

  private:
    void Emit();

    Sink& sink_;
    std::string line_;
    bool tooLong_ = false;
    bool ended_ = false;
};

/* A name a section or file line may carry. */
bool IsPlainName(std::string_view name);
/* An id of hardware-id shape. */
bool IsHardwareId(std::string_view id);
/* `id` inside `token`, ignoring case, with no letter or digit beside it. */
bool TokenHasId(std::string_view token, std::string_view id);
/* A long file name of a setup information file. */
bool IsInfName(std::string_view name);

struct Refused {
    std::size_t line; /* counted from 1 */
    std::string why;
};

struct Plan {
    std::vector<std::string> files; /* full paths, in the list's order */
    std::string firstId;
    std::string secondId;
    std::vector<Refused> refused;
};

/* The list file's lines (a LineReader's sink) for the Windows directory
   `windows`. */
class ListParser : public LineReader::Sink {
  public:
    explicit ListParser(std::string windows) : windows_(std::move(windows)) {}
    void Line(std::string_view line) override;
    void LongLine() override;
    Plan& plan() { return plan_; }

  private:
    void Refuse(const char* why) { plan_.refused.push_back({number_, why}); }

    std::string windows_;
    std::string section_; /* W + "\" + name + "\", empty before a section */
    std::size_t number_ = 0;
    Plan plan_;
};

/* Parses a whole list file's bytes. */
Plan ParseList(const std::string& windows, std::string_view bytes);

/* The built-in list, used without a list file. */
Plan BuiltInPlan(const std::string& windows);

/* An .inf file's lines (a LineReader's sink): found once a line holds
   one of the ids or is the driver's file name. */
class InfScan : public LineReader::Sink {
  public:
    InfScan(std::string firstId, std::string secondId)
        : firstId_(std::move(firstId)), secondId_(std::move(secondId)) {}
    void Line(std::string_view line) override;
    void LongLine() override {}
    bool Found() const { return found_; }

  private:
    std::string firstId_;
    std::string secondId_;
    bool found_ = false;
};

/* Scans a whole .inf file's bytes. */
bool InfNamesAdapter(std::string_view bytes, const std::string& firstId,
                     const std::string& secondId);

} // namespace orva::uninstall
