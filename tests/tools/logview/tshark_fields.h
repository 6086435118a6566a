// The D-channel decoder's lines against tshark's reading of the same
// frames: tshark reads a pcap of the frames once and reports, per frame,
// every LAPD, TEI-management and Q.931 field it decodes; for each reported
// value the frame's lines must hold the line that shows it (its number or
// bit picture, and the text our table has for it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orva::logview::testing {

struct TsharkFrame {
    std::vector<std::uint8_t> bytes;
    std::uint8_t direction; /* 1: received from the network */
    /* Only the LAPD and message header fields are compared (frames whose
       element contents are not meant as fields). */
    bool headerOnly = false;
    /* Only the LAPD and TEI-management fields are compared (a frame whose
       message our decoder does not read further). */
    bool lapdOnly = false;
    /* A field tshark reads from other bits than the element's layout. */
    const char* skip = nullptr;
};

/* Per field name, the values tshark reports for one frame (all occurrences). */
using ReportedFields = std::map<std::string, std::vector<std::string>>;

/* Writes the frames into a pcap in `dir` and runs tshark over it once; the
   fields of every frame, or an empty vector and `failure` set. */
std::vector<ReportedFields> ReadFieldsWithTshark(const std::vector<TsharkFrame>& frames,
                                                 const std::filesystem::path& dir,
                                                 std::string& failure);

/* Checks every reported value of the fields whose names start with
   `prefix` against `bodies`, the lines of each frame behind the first
   line's head; returns how many values it checked. */
std::size_t CheckFields(const std::vector<TsharkFrame>& frames,
                        const std::vector<std::vector<std::string>>& bodies,
                        const std::vector<ReportedFields>& reported, const std::string& prefix);

/* The prefixes of the element fields, one group each. */
extern const char* const ELEMENT_FIELD_PREFIXES[];
extern const std::size_t ELEMENT_FIELD_PREFIX_COUNT;

} // namespace orva::logview::testing
