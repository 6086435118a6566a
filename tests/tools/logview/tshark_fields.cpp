// See tshark_fields.h.
#include "tshark_fields.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>

#include "dchannel.h"
#include "lapd_pcap.h"
#include "q931_tables.h"
#include "wsformat.h"

namespace orva::logview::testing {

// Beginnings of field names, meant for the `prefix` of CheckFields: "q931.cause" takes in the
// location, the value and the recommendation. No entry is the beginning of another, so going
// through the list checks no field twice. The call reference and the message type match none of
// them, as they belong to the message and not to an element.
const char* const ELEMENT_FIELD_PREFIXES[] = {
    "q931.coding",    "q931.information", "q931.transfer",       "q931.layer",  "q931.uil",
    "q931.bearer",    "q931.cause",       "q931.channel",        "q931.number", "q931.presentation",
    "q931.screening", "q931.call_state",  "q931.calling",        "q931.called", "q931.connected",
    "q931.party",     "q931.progress",    "q931.notification",   "q931.signal", "q931.display",
    "q931.keypad",    "q931.restart",     "q931.interpretation", "q931.high",   "q931.extended",
    "q931.user"};
// Counted here, where the array's initializer gives its size.
const std::size_t ELEMENT_FIELD_PREFIX_COUNT =
    sizeof ELEMENT_FIELD_PREFIXES / sizeof ELEMENT_FIELD_PREFIXES[0];

namespace {

using Lines = std::vector<std::string>;

/* One field name per column; the first column is the frame number. */
const char* const FIELDS[] = {
    "lapd.sapi",
    "lapd.cr",
    "lapd.tei",
    "lapd.control.n_s",
    "lapd.control.n_r",
    "lapd.control.p",
    "lapd.control.f",
    "lapd.control.s_ftype",
    "lapd.control.u_modifier_cmd",
    "lapd.control.u_modifier_resp",
    "tei.entity",
    "tei.reference",
    "tei.msg",
    "tei.action",
    "q931.call_ref_flag",
    "q931.call_ref",
    "q931.message_type",
    "q931.coding_standard",
    "q931.information_transfer_capability",
    "q931.transfer_mode",
    "q931.information_transfer_rate",
    "q931.layer_ident",
    "q931.uil1",
    "q931.uil2",
    "q931.uil3",
    "q931.bearer_capability.user_rate",
    "q931.bearer_capability.intermediate_rate",
    "q931.cause_location",
    "q931.cause_value",
    "q931.cause.recommendation",
    "q931.channel.interface_id_present",
    "q931.channel.interface_type",
    "q931.channel.exclusive",
    "q931.channel.dchan",
    "q931.channel.selection",
    "q931.number_type",
    "q931.numbering_plan",
    "q931.presentation_ind",
    "q931.screening_ind",
    "q931.calling_party_number.digits",
    "q931.called_party_number.digits",
    "q931.connected_number.digits",
    "q931.party_subaddr.type",
    "q931.party_subaddr.odd_even",
    "q931.progress_indicator.location",
    "q931.progress_indicator.description",
    "q931.notification_description",
    "q931.signal",
    "q931.display_information",
    "q931.keypad_facility",
    "q931.restart_indicator",
    "q931.call_state",
    "q931.interpretation",
    "q931.presentation_method_protocol_profile",
    "q931.high_layer_characteristics",
    "q931.extended_high_layer_characteristics",
    "q931.user.protocol_discriminator",
    "q931.user.string",
};
// A row of tshark's output has one column more than this, for the frame number in front.
constexpr std::size_t FIELD_COUNT = sizeof FIELDS / sizeof FIELDS[0];

// Empty pieces are kept, because a column's place tells its field. getline gives no piece after a
// final separator, so that one is added by hand: "7\t\t" gives "7" and two empty pieces. An empty
// text gives no pieces at all.
std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, by)) {
        out.push_back(piece);
    }
    if (!text.empty() && text.back() == by) {
        out.emplace_back();
    }
    return out;
}

} // namespace

// Writes the frames to a capture file, lets tshark print the fields of FIELDS as a table, and
// turns each row into a map from field name to values. Entry i of the result belongs to frames[i].
// On failure the result is empty and `failure` holds the reason. `dir` must be a scratch directory
// of its own, since it is removed with all its contents.
std::vector<ReportedFields> ReadFieldsWithTshark(const std::vector<TsharkFrame>& frames,
                                                 const std::filesystem::path& dir,
                                                 std::string& failure) {
    // The shell's `command -v` ends with a non-zero status when the program is not found.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        failure = "tshark is not installed (scripts/setup installs it)";
        return {};
    }
    std::filesystem::create_directories(dir);
    const auto pcap = dir / "frames.pcap";
    if (!WriteLapdPcap(pcap, frames)) {
        failure = "cannot write " + pcap.string();
        return {};
    }
    // The time limit keeps a hanging tshark from blocking the test run. A field that occurs more
    // than once in a frame is given with all its values, joined by "|". The quotes let the path
    // hold blanks, but it must not hold a single quote itself.
    std::string command = "timeout 120 tshark -r '" + pcap.string() +
                          "' -T fields -E occurrence=a -E aggregator='|' -e frame.number";
    // The columns come in the order of these options, so FIELDS[i] is found in column i + 1 below.
    for (const char* field : FIELDS) {
        command += std::string(" -e ") + field;
    }
    // Messages of tshark are dropped; a run that goes wrong shows in the number of rows instead.
    command += " 2>/dev/null";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[65536];
    // A read of 0 bytes ends the loop, at the end of the output.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p.get())) {
        out.append(buffer, n);
    }
    // Closing the pipe waits for tshark to end, so its input file is no longer in use when the
    // directory is removed.
    p.reset();
    std::filesystem::remove_all(dir);
    std::vector<ReportedFields> reported(frames.size());
    std::size_t rows = 0;
    for (const std::string& line : Split(out, '\n')) {
        const auto columns = Split(line, '\t');
        // Also passes over the empty piece that Split gives after the last line break.
        if (columns.size() != FIELD_COUNT + 1) {
            continue;
        }
        // tshark counts frames from 1. Text that is no number gives 0 and is dropped by the range
        // test, which also guards the index frame - 1.
        const std::size_t frame = std::strtoul(columns[0].c_str(), nullptr, 10);
        if (frame < 1 || frame > frames.size()) {
            continue;
        }
        ++rows;
        for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
            // An empty column means that the frame has no such field. It gets no entry, so
            // CheckFields asks nothing of our lines for it.
            if (!columns[i + 1].empty()) {
                reported[frame - 1][FIELDS[i]] = Split(columns[i + 1], '|');
            }
        }
    }
    // A frame without a row would otherwise go unchecked without notice, so a short table counts
    // as a failure of the whole run.
    if (rows != frames.size()) {
        failure = "tshark decoded " + std::to_string(rows) + " of " +
                  std::to_string(frames.size()) + " frames";
        return {};
    }
    return reported;
}

namespace {
/* ---- What our lines must hold for a reported value --------------------------- */

std::uint32_t Number(const std::string& s) {
    // Flags can come as words instead of digits.
    if (s == "True") {
        return 1;
    }
    if (s == "False") {
        return 0;
    }
    // Base 0 follows the prefix of the text: "0x1b" gives 27 and "27" gives 27 as well. Text that
    // does not start with a number gives 0.
    return static_cast<std::uint32_t>(std::strtoul(s.c_str(), nullptr, 0));
}

// The buffer is local, so the text is returned as a string of its own. The arguments must fit the
// format, as nothing here checks them.
std::string Format(const char* format, auto... args) {
    char out[FORMAT_OUTPUT_MAX];
    FormatText(out, format, args...);
    return out;
}

// Gives the `n` binary digits of a field. With the dashes around them they make up the eight
// places of an octet: "-", two digits and "-----".
std::string Bits(std::uint32_t v, int n) {
    return BitString(v, n);
}
// Puts six blanks where other lines carry the octet number, as in " 3    ", so that the bit
// patterns start in the same column.
std::string F(const std::string& rest) {
    return "      " + rest;
}
// A macro because it pastes the table's name: TEXT(SIGNAL, v) looks v up in Q931_SIGNAL. The
// std::string around it lets the result be joined with +.
#define TEXT(table, v) std::string(Q931_TEXT(Q931_##table, v))

// What Holds looks for in the lines of a frame. One entry of `any` is enough, which serves fields
// that are printed in more than one spelling.
struct Expectation {
    // The first line is body[0] and the message line body[1]; there a part is enough, because
    // several fields share the line. `line` stands for any line of the frame, which must match as
    // a whole.
    enum Where { line, firstLine, messageLine } where;
    std::vector<std::string> any; /* a line equal to one of these, or for the first and
                                     message lines a part of it */
};

/* The line of one reported value, by field; `received` is the frame's direction. */
Expectation Expected(const std::string& field, const std::string& value, bool received) {
    // Worked out for every field, but of use only to the numeric ones. Digits and texts are taken
    // from `value` itself further down.
    const std::uint32_t v = Number(value);
    using E = Expectation;
    // The keys are the control octet with the P/F bit clear, shifted right by two: SABME is 0x6F,
    // and 0x6F >> 2 is 0x1B. Static, so that the lambdas below can use it without a capture.
    static const std::map<std::uint32_t, const char*> unnumbered = {
        {0x00, "UI"},    {0x03, "DM"},   {0x10, "DISC"}, {0x18, "UA"},
        {0x1B, "SABME"}, {0x21, "FRMR"}, {0x2B, "XID"}};
    // Indexed by the message type, 0 to 7; the "tei.msg" entry tests the range before it looks
    // here.
    static const char* const teiMessages[] = {
        "Unknown",         "Identity request",       "Identity assigned",
        "Identity denied", "Identity check request", "Identity check response",
        "Identity remove", "Identity verify"};
    // Built once, at the first call. Each entry turns a number into the text our line must hold;
    // fields that need the direction or the text itself are handled after the table.
    static const std::map<std::string, std::function<E(std::uint32_t)>> table = {
        {"lapd.sapi",
         [](std::uint32_t v) {
             // The text runs on to "TEI=" so that a short value cannot match the start of a longer
             // one: 6 gives "SAPI=6 " and more blanks, which is not found in "SAPI=63".
             return E{E::firstLine, {Format("SAPI=%-2d   TEI=", v)}};
         }},
        {"lapd.tei",
         [](std::uint32_t v) {
             return E{E::firstLine, {Format("TEI=%-3d ", v)}};
         }},
        {"lapd.control.n_s",
         [](std::uint32_t v) {
             // The padding to three places is part of the search: 1 gives "NS=1  ", which does not
             // match "NS=12 ".
             return E{E::firstLine, {Format("NS=%-3d", v)}};
         }},
        {"lapd.control.n_r",
         [](std::uint32_t v) {
             return E{E::firstLine, {Format("NR=%-3d", v)}};
         }},
        {"lapd.control.p",
         [](std::uint32_t v) {
             return E{E::firstLine, {Format("P=%1d", v)}};
         }},
        {"lapd.control.f",
         [](std::uint32_t v) {
             return E{E::firstLine, {Format("F=%1d", v)}};
         }},
        {"lapd.control.s_ftype",
         [](std::uint32_t v) {
             // 0 is RR and 1 is RNR; any other value expects REJ.
             return E{E::firstLine, {v == 0 ? "RR    " : v == 1 ? "RNR   " : "REJ   "}};
         }},
        {"lapd.control.u_modifier_cmd",
         [](std::uint32_t v) {
             // A modifier that is not in the map throws, which ends the test as failed instead of
             // passing over the frame. The response field below does the same.
             return E{E::firstLine, {std::string(unnumbered.at(v)) + " "}};
         }},
        {"lapd.control.u_modifier_resp",
         [](std::uint32_t v) {
             return E{E::firstLine, {std::string(unnumbered.at(v)) + " "}};
         }},
        {"tei.entity",
         [](std::uint32_t v) {
             // This line is compared as a whole, so the blanks after a short number count: 15 must
             // be followed by one.
             return E{E::line, {Format("Management entity ID: %-3d", v)}};
         }},
        {"tei.reference",
         [](std::uint32_t v) {
             // Five places hold the largest 16-bit number, 65535; shorter ones are filled up with
             // blanks on the right.
             return E{E::line, {Format("Reference number    : %-5u", v)}};
         }},
        {"tei.msg",
         [](std::uint32_t v) {
             return E{
                 E::line,
                 {std::string("Message type        : ") + (v < 8 ? teiMessages[v] : "Unknown")}};
         }},
        {"tei.action",
         [](std::uint32_t v) {
             return E{E::line, {Format("Action indicator    : %-3d", v)}};
         }},
        {"q931.call_ref_flag",
         [](std::uint32_t v) {
             // The flag alone picks the word, and "PD=" ties it to its place in the message line.
             return E{E::messageLine, {v ? "Dest  PD=" : "Orig  PD="}};
         }},
        {"q931.message_type",
         [](std::uint32_t v) {
             return E{E::messageLine, {Q931MessageName(static_cast<std::uint8_t>(v))}};
         }},
        {"q931.coding_standard",
         [](std::uint32_t v) {
             // The same field is printed in three ways: with "Standard" or "standard" after one
             // dash, and with its two bits at the very front of octet 3. tshark's field name does
             // not tell them apart, so each is accepted.
             const std::string t = TEXT(CODING_STANDARD, v);
             return E{E::line,
                      {F("-" + Bits(v, 2) + "-----  Coding Standard     : " + t),
                       F("-" + Bits(v, 2) + "-----  Coding standard     : " + t),
                       " 3    " + Bits(v, 2) + "------  Coding Standard     : " + t}};
         }},
        {"q931.information_transfer_capability",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("---" + Bits(v, 5) +
                         "  Info. trans. cap.   : " + TEXT(INFORMATION_TRANSFER_CAPABILITY, v))}};
         }},
        {"q931.transfer_mode",
         [](std::uint32_t v) {
             return E{
                 E::line,
                 {F("-" + Bits(v, 2) + "-----  Transfer Mode       : " + TEXT(TRANSFER_MODE, v))}};
         }},
        {"q931.information_transfer_rate",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("---" + Bits(v, 5) +
                         "  Info. transfer rate : " + TEXT(INFORMATION_TRANSFER_RATE, v))}};
         }},
        {"q931.layer_ident",
         [](std::uint32_t v) {
             // Two spellings that differ in the blanks before the colon. The layer is printed
             // twice, as bits and as a number: 2 gives "-10-----" and "User Info Layer 2
             // Protocol".
             return E{E::line,
                      {F("-" + Bits(v, 2) + "-----  Layer Ident.        : User Info Layer " +
                         std::to_string(v) + " Protocol"),
                       F("-" + Bits(v, 2) + "-----  Layer Ident.      : User Info Layer " +
                         std::to_string(v) + " Protocol")}};
         }},
        {"q931.uil1",
         [](std::uint32_t v) {
             return E{
                 E::line,
                 {F("---" + Bits(v, 5) + "  L.1 Protocol Ident. : " + TEXT(LAYER_1_PROTOCOL, v))}};
         }},
        {"q931.uil2",
         [](std::uint32_t v) {
             return E{
                 E::line,
                 {F("---" + Bits(v, 5) + "  L.2 Protocol Ident. : " + TEXT(LAYER_2_PROTOCOL, v))}};
         }},
        {"q931.uil3",
         [](std::uint32_t v) {
             return E{
                 E::line,
                 {F("---" + Bits(v, 5) + "  L.3 Protocol Ident. : " + TEXT(LAYER_3_PROTOCOL, v))}};
         }},
        {"q931.bearer_capability.user_rate",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("---" + Bits(v, 5) + "  User Rate           : " + TEXT(USER_RATE, v))}};
         }},
        {"q931.bearer_capability.intermediate_rate",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("-" + Bits(v, 2) +
                         "-----  Intermediate Rate   : " + TEXT(INTERMEDIATE_RATE, v))}};
         }},
        {"q931.bearer_capability.stop_bits",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("-" + Bits(v, 2) + "-----  Number of Stop Bits : " + TEXT(STOP_BITS, v))}};
         }},
        {"q931.bearer_capability.data_bits",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("---" + Bits(v, 2) + "---  Number of Data Bits : " + TEXT(DATA_BITS, v))}};
         }},
        {"q931.bearer_capability.parity",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("-----" + Bits(v, 3) + "  Parity              : " + TEXT(PARITY, v))}};
         }},
        {"q931.bearer_capability.modem_type",
         [](std::uint32_t v) {
             // Six bits reach 63, but the table is asked for values below 32 only; from 32 on the
             // text is fixed.
             return E{
                 E::line,
                 {F("--" + Bits(v, 6) + "  Modem Type          : " +
                    (v < 32 ? TEXT(MODEM_TYPE, v) : std::string("Reserved for national use")))}};
         }},
        {"q931.bearer_capability.duplex",
         [](std::uint32_t v) {
             return E{E::line,
                      {F(v ? "-1------  Duplex Mode         : Full duplex"
                           : "-0------  Duplex Mode         : Half duplex")}};
         }},
        {"q931.cause_location",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("----" + Bits(v, 4) + "  Location            : " + TEXT(LOCATION, v))}};
         }},
        {"q931.progress_indicator.location",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("----" + Bits(v, 4) + "  Location            : " + TEXT(LOCATION, v))}};
         }},
        {"q931.cause_value",
         [](std::uint32_t v) {
             // The pattern shows just the low four bits, while the text is looked up by the whole
             // value. 16 is 0x10 and shows "0000", as 0 does, so the text is what tells the two
             // apart.
             return E{E::line,
                      {F("----" + Bits(v & 0x0F, 4) +
                         "  Cause Value         : " + TEXT(CAUSE_VALUE, v))}};
         }},
        {"q931.cause.recommendation",
         [](std::uint32_t v) {
             // The value fills seven bits, and those other than 0, 3 and 4 are expected as
             // "Unknown".
             const char* name = v == 0 ? "Q.931" : v == 3 ? "X.21" : v == 4 ? "X.25" : "Unknown";
             return E{E::line, {F("-" + Bits(v, 7) + "  Recommendation      : " + name)}};
         }},
        {"q931.channel.interface_id_present",
         [](std::uint32_t v) {
             // One bit with a fixed text for each state, so the whole pattern is written out. The
             // other channel flags below differ in the place of their bit.
             return E{E::line,
                      {F(v ? "-1------  Interface Ident.    : Explicitly identified"
                           : "-0------  Interface Ident.    : Implicitly identified")}};
         }},
        {"q931.channel.interface_type",
         [](std::uint32_t v) {
             return E{E::line,
                      {F(v ? "--1-----  Interface Type      : Other interface"
                           : "--0-----  Interface Type      : Basic interface")}};
         }},
        {"q931.channel.exclusive",
         [](std::uint32_t v) {
             return E{E::line,
                      {F(v ? "----1---  Preferred/Exclusive : Exclusive"
                           : "----0---  Preferred/Exclusive : Preferred")}};
         }},
        {"q931.channel.dchan",
         [](std::uint32_t v) {
             return E{E::line,
                      {F(v ? "-----1--  D-channel Indicator : D-channel"
                           : "-----0--  D-channel Indicator : Not D-channel")}};
         }},
        {"q931.channel.selection",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("------" + Bits(v, 2) +
                         "  Info. Channel Sel.  : " + TEXT(CHANNEL_SELECTION, v))}};
         }},
        {"q931.number_type",
         [](std::uint32_t v) {
             return E{
                 E::line,
                 {F("-" + Bits(v, 3) + "----  Type of Number      : " + TEXT(TYPE_OF_NUMBER, v))}};
         }},
        {"q931.numbering_plan",
         [](std::uint32_t v) {
             return E{
                 E::line,
                 {F("----" + Bits(v, 4) + "  Numbering Plan Id.  : " + TEXT(NUMBERING_PLAN, v))}};
         }},
        {"q931.presentation_ind",
         [](std::uint32_t v) {
             return E{
                 E::line,
                 {F("-" + Bits(v, 2) + "-----  Presentation Ind.   : " + TEXT(PRESENTATION, v))}};
         }},
        {"q931.screening_ind",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("------" + Bits(v, 2) + "  Screening Indicator : " + TEXT(SCREENING, v))}};
         }},
        {"q931.party_subaddr.type",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("-" + Bits(v, 3) +
                         "----  Type of Subaddress  : " + TEXT(TYPE_OF_SUBADDRESS, v))}};
         }},
        {"q931.party_subaddr.odd_even",
         [](std::uint32_t v) {
             return E{E::line,
                      {F(v ? "----1---  Odd/Even Indicator  : Odd number or address signals"
                           : "----0---  Odd/Even Indicator  : Even number or address signals")}};
         }},
        {"q931.progress_indicator.description",
         [](std::uint32_t v) {
             // The table is used up to and including 8; larger values are expected as "Reserved".
             return E{E::line,
                      {F("-" + Bits(v, 7) + "  Progress Descrip.   : " +
                         (v <= 8 ? TEXT(PROGRESS_DESCRIPTION, v) : std::string("Reserved")))}};
         }},
        {"q931.notification_description",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("-" + Bits(v, 7) +
                         "  Noti. Description   : " + TEXT(NOTIFICATION_DESCRIPTION, v))}};
         }},
        {"q931.signal",
         [](std::uint32_t v) {
             // The value takes all eight bits of octet 3, so there is no dash, and the line
             // carries the octet number instead of the blanks of F.
             return E{E::line,
                      {" 3    " + Bits(v, 8) + "  Signal Value        : " + TEXT(SIGNAL, v)}};
         }},
        {"q931.restart_indicator",
         [](std::uint32_t v) {
             return E{
                 E::line,
                 {F("-----" + Bits(v, 3) + "  Class               : " + TEXT(RESTART_CLASS, v))}};
         }},
        {"q931.call_state",
         [](std::uint32_t v) {
             // As with six bits elsewhere, values can reach 63, and the table is asked only below
             // 32.
             return E{E::line,
                      {F("--" + Bits(v, 6) + "  Call State Value    : " +
                         (v < 32 ? TEXT(CALL_STATE, v) : std::string("Reserved")))}};
         }},
        {"q931.interpretation",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("---" + Bits(v, 3) + "--  Interpretation      : " +
                         (v == 4 ? "First HLC Id. to be used" : "Reserved"))}};
         }},
        {"q931.presentation_method_protocol_profile",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("------" + Bits(v, 2) + "  Presentation method : " +
                         (v == 1 ? "High layer protocol profile" : "Reserved"))}};
         }},
        {"q931.high_layer_characteristics",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("-" + Bits(v, 7) +
                         "  HL characteristics  : " + TEXT(HIGH_LAYER_CHARACTERISTICS, v))}};
         }},
        {"q931.extended_high_layer_characteristics",
         [](std::uint32_t v) {
             return E{E::line,
                      {F("-" + Bits(v, 7) + "  Ext. HLC ident.     : " +
                         TEXT(EXTENDED_HIGH_LAYER_CHARACTERISTICS, v))}};
         }},
        {"q931.user.protocol_discriminator",
         [](std::uint32_t v) {
             // Stops at the blank before the discriminator's name, which is not known here. Holds
             // therefore accepts a line that starts with this text.
             return E{E::line, {" 3    " + Bits(v, 8) + "  Protocol Descrimi.  : "}};
         }},
    };
    // The meaning of the bit turns with the direction, which the table's functions do not get. A
    // received frame is a command with 1, a sent one with 0: received 1 gives "Net C ", sent 1
    // gives "Usr R ".
    if (field == "lapd.cr") {
        const bool command = received ? v == 1 : v == 0;
        return E{E::firstLine, {std::string(received ? "Net " : "Usr ") + (command ? "C " : "R ")}};
    }
    // The reference is compared as text, with its leading zeros: "0a" gives "CR=0X0A ". The blank
    // at the end keeps it from matching the start of a longer reference.
    if (field == "q931.call_ref") {
        std::string upper = value;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        return E{E::messageLine, {"CR=0X" + upper + " "}};
    }
    // The digits can stand in octet 4 or 5, and the field's value does not say which, so both are
    // accepted.
    if (field == "q931.calling_party_number.digits" || field == "q931.called_party_number.digits" ||
        field == "q931.connected_number.digits") {
        return E{E::line,
                 {" 4    ********  Number Digits       : " + value,
                  " 5    ********  Number Digits       : " + value}};
    }
    // This text and the two below must match to the last character, since the whole line is
    // compared.
    if (field == "q931.display_information") {
        return E{E::line, {" 3    ********  Display Information : " + value}};
    }
    if (field == "q931.keypad_facility") {
        return E{E::line, {" 3    ********  Keypad Information  : " + value}};
    }
    if (field == "q931.user.string") {
        return E{E::line, {" 4    ********  User Information    : " + value}};
    }
    // A field without an entry throws here, so a name added to FIELDS also needs an entry in the
    // table or a branch above.
    return table.at(field)(v);
}

// Tells whether one of the accepted texts is in the frame's lines; it returns at the first that
// fits.
bool Holds(const Lines& body, const Expectation& e) {
    for (const std::string& want : e.any) {
        switch (e.where) {
        case Expectation::firstLine:
            if (!body.empty() && body[0].find(want) != std::string::npos) {
                return true;
            }
            break;
        case Expectation::messageLine:
            // A frame with a single line has no message line, so what is expected there counts as
            // not held.
            if (body.size() > 1 && body[1].find(want) != std::string::npos) {
                return true;
            }
            break;
        case Expectation::line:
            // Other texts can end in a blank too, such as a padded "Reference number". The test
            // for the discriminator's label keeps those to an exact match.
            for (const std::string& line : body) {
                // The protocol discriminator's name is not a table's: its line starts so.
                if (line == want || (want.back() == ' ' && line.rfind(want, 0) == 0 &&
                                     want.find("Protocol Descrimi.") != std::string::npos)) {
                    return true;
                }
            }
            break;
        }
    }
    return false;
}

} // namespace

// Compares the values tshark reports with our lines, for the fields whose names start with
// `prefix`. Entry i of the three lists must belong to the same frame. The result is the number of
// values compared, by which a caller can see whether the prefix met any at all.
std::size_t CheckFields(const std::vector<TsharkFrame>& corpus,
                        const std::vector<std::vector<std::string>>& bodies,
                        const std::vector<ReportedFields>& reported, const std::string& prefix) {
    std::size_t checked = 0;
    // Ends with the shortest list, so an empty `reported` after a failed run checks nothing and
    // gives 0.
    for (std::size_t i = 0; i < corpus.size() && i < reported.size() && i < bodies.size(); ++i) {
        const std::vector<std::string>& body = bodies[i];
        for (const auto& [field, values] : reported[i]) {
            // Four reasons to pass over a field: another prefix; a frame marked headerOnly, of
            // which just the message type and the call reference with its flag are compared; the
            // one field named in `skip`; and any "q931." field of a frame marked lapdOnly.
            if (field.rfind(prefix, 0) != 0 ||
                (corpus[i].headerOnly && field.rfind("q931.", 0) == 0 &&
                 field != "q931.message_type" && field.rfind("q931.call_ref", 0) != 0) ||
                (corpus[i].skip != nullptr && field == corpus[i].skip) ||
                (corpus[i].lapdOnly && field.rfind("q931.", 0) == 0)) {
                continue;
            }
            // Each occurrence is looked up on its own. Two equal values can be met by the same
            // line, so this shows that a line is present, not how often or in what order.
            for (const std::string& value : values) {
                const Expectation e = Expected(field, value, corpus[i].direction != 0);
                // Counted before the comparison, so values that fail are in the result as well.
                ++checked;
                // A mismatch is noted and the loop goes on, so one run shows them all. The frame
                // is numbered from 1 as in tshark, and of several accepted spellings the message
                // names the first.
                EXPECT_TRUE(Holds(body, e)) << "frame " << i + 1 << ": " << field << " = " << value
                                            << ", expected a line like \"" << e.any[0] << "\" in\n"
                                            << ::testing::PrintToString(body);
            }
        }
    }
    return checked;
}

} // namespace orva::logview::testing
