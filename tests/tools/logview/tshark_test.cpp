// The D-channel decoder against tshark: a generated corpus of frames (every
// LAPD frame kind both ways, TEI management, every Q.931 message type and
// call reference form, every element identifier, and the values of every
// coded field that tshark reports) goes into one pcap file that tshark
// reads once. For every field tshark reports, the frame's lines must hold
// the line that shows that value: its bit picture, and the text our table
// has for it. Elements after a locking shift, XID contents, the national
// message types and the North-American elements are not in the corpus:
// tshark reads them otherwise (and octets 5c and 5d of the bearer
// capability too), and the golden tests hold them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dchannel.h"
#include "lapd_pcap.h"
#include "logview_test_support.h"
#include "q931_tables.h"

namespace orva::logview {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

struct Frame {
    Bytes bytes;
    std::uint8_t direction; /* 1: received from the network */
    /* Only the LAPD and message header fields are compared (the frames of
       every identifier, whose contents are not meant as fields). */
    bool headerOnly = false;
    /* A field tshark reads from other bits than the element's layout. */
    const char* skip = nullptr;
};

/* ---- The corpus ------------------------------------------------------------- */

std::vector<Frame> corpus;

void Add(Bytes bytes, std::uint8_t direction) {
    corpus.push_back({std::move(bytes), direction});
}

/* A SETUP (or `type`) on SAPI 0 holding `elements`, sent or received. */
void AddMessage(const Bytes& elements, std::uint8_t type = 0x05, std::uint8_t direction = 0) {
    Add(testing::Join({0x00, 0x81, 0x03, 0x08, 0x01, 0x81, type}, elements), direction);
}
void AddElement(std::uint8_t id, const Bytes& contents) {
    AddMessage(testing::Join({id, static_cast<std::uint8_t>(contents.size())}, contents), 0x05,
               static_cast<std::uint8_t>(corpus.size() & 1));
    /* The call state's coding standard is bits 8-7 of its octet; tshark
       reports bits 7-6. */
    if (id == 0x14) {
        corpus.back().skip = "q931.coding_standard";
    }
}

void BuildCorpus() {
    // LAPD: every supervisory and unnumbered kind, each C/R both ways.
    for (std::uint8_t direction = 0; direction < 2; ++direction) {
        for (std::uint8_t cr = 0; cr < 2; ++cr) {
            const std::uint8_t a0 = static_cast<std::uint8_t>(cr << 1);
            for (std::uint8_t s : {0x01, 0x05, 0x09}) {
                Add({a0, 0x81, s, 0x0B}, direction);
                Add({a0, 0xFF, s, 0xFE}, direction);
            }
            for (std::uint8_t u : {0x03, 0x0F, 0x43, 0x63, 0x6F, 0x87}) {
                Add({a0, 0x81, u}, direction);
                Add({a0, 0x81, static_cast<std::uint8_t>(u | 0x10)}, direction);
            }
            // I frames are commands.
            if (cr == direction) {
                Add({a0, 0x81, 0x06, 0x0E}, direction);
                Add({static_cast<std::uint8_t>(a0 | 0xFC), 0x01, 0xFE, 0xFF}, direction);
            }
            Add({static_cast<std::uint8_t>(a0 | 0x40), 0x7F, 0x03, 0x01}, direction);
        }
    }
    // TEI management: every message type.
    for (std::uint8_t m = 1; m <= 7; ++m) {
        Add({0xFC, 0xFF, 0x03, 0x0F, static_cast<std::uint8_t>(m * 37),
             static_cast<std::uint8_t>(m), m, static_cast<std::uint8_t>(m * 2 + 1)},
            m & 1);
    }
    // Every Q.931 message type, with each call reference form.
    for (const CodeName& t : Q931_MESSAGE_TYPES) {
        if (t.value < 0x80) {
            AddMessage({}, static_cast<std::uint8_t>(t.value),
                       static_cast<std::uint8_t>(t.value & 1));
        }
    }
    Add({0x00, 0x81, 0x03, 0x08, 0x01, 0x01, 0x05}, 0);
    Add({0x02, 0x81, 0x00, 0x02, 0x08, 0x02, 0x80, 0x05, 0x45}, 1);
    Add({0x00, 0x81, 0x03, 0x08, 0x02, 0x7F, 0xFF, 0x4D}, 0);
    Add({0x00, 0x81, 0x03, 0x08, 0x00, 0x7B}, 1);
    // Every element identifier, with three octets of contents.
    for (int id = 0; id < 0x80; ++id) {
        AddElement(static_cast<std::uint8_t>(id), {0x80, 0x81, 0x82});
        corpus.back().headerOnly = true;
    }
    // Bearer capability: every value of each field of octets 3 and 4, the
    // layer protocols, and the V.110 octets 5a to 5d.
    for (std::uint8_t v = 0; v < 32; ++v) {
        AddElement(0x04, {static_cast<std::uint8_t>(0x80 | v), 0x90});
        if (v != 0x18) {
            AddElement(0x04, {0x88, static_cast<std::uint8_t>(0x80 | v)});
        }
        AddElement(0x04, {0x88, 0x90, static_cast<std::uint8_t>(0xA0 | v)});
        AddElement(0x04, {0x88, 0x90, static_cast<std::uint8_t>(0xC0 | v)});
        AddElement(0x04, {0x88, 0x90, static_cast<std::uint8_t>(0xE0 | v)});
        AddElement(0x04, {0x88, 0x90, 0x21, static_cast<std::uint8_t>(0x80 | v)});
    }
    for (std::uint8_t coding = 0; coding < 4; ++coding) {
        for (std::uint8_t mode : {0, 2}) {
            AddElement(0x04, {static_cast<std::uint8_t>(0x80 | coding << 5),
                              static_cast<std::uint8_t>(0x90 | mode << 5)});
        }
    }
    for (std::uint8_t v = 0; v < 4; ++v) {
        // Asynchronous V.110 with its octet 5b last: tshark reads an octet
        // 5b followed by more octets in the V.110 and then the V.120 layout,
        // so 5c and 5d are left to the golden tests.
        AddElement(0x04, {0x88, 0x90, 0x21, 0x48, static_cast<std::uint8_t>(0x80 | v << 5 | 0x1E)});
    }
    // Cause: every location and every cause value.
    for (std::uint8_t v = 0; v < 16; ++v) {
        AddElement(0x08, {static_cast<std::uint8_t>(0x80 | v), 0x90});
        AddElement(0x1E, {static_cast<std::uint8_t>(0x80 | v), 0x88});
    }
    for (std::uint8_t v = 0; v < 128; ++v) {
        AddElement(0x08, {0x82, static_cast<std::uint8_t>(0x80 | v)});
        AddElement(0x1E, {0x82, static_cast<std::uint8_t>(0x80 | v)});
        AddElement(0x7D, {0x91, static_cast<std::uint8_t>(0x80 | v)});
        AddElement(0x7D, {0x91, v, 0x81});
        AddElement(0x27, {static_cast<std::uint8_t>(0x80 | v)});
    }
    AddElement(0x08, {0x02, 0x80, 0x9F});
    AddElement(0x08, {0x02, 0x83, 0x9F});
    // Channel identification of a basic interface: every octet 3.
    for (std::uint8_t v = 0; v < 32; ++v) {
        AddElement(0x18, {static_cast<std::uint8_t>(0x80 | v)});
    }
    // Numbers and subaddresses.
    for (std::uint8_t type = 0; type < 8; ++type) {
        for (std::uint8_t plan = 0; plan < 16; ++plan) {
            AddElement(0x70, {static_cast<std::uint8_t>(0x80 | type << 4 | plan), '1', '2'});
        }
        AddElement(0x6D, {static_cast<std::uint8_t>(0x80 | type << 4), 0x50, 'x'});
        AddElement(0x71, {static_cast<std::uint8_t>(0x88 | type << 4), 'y'});
    }
    for (std::uint8_t p = 0; p < 4; ++p) {
        for (std::uint8_t s = 0; s < 4; ++s) {
            AddElement(0x6C, {0x21, static_cast<std::uint8_t>(0x80 | p << 5 | s), '0', '4', '5'});
            AddElement(0x4C, {0x41, static_cast<std::uint8_t>(0x80 | p << 5 | s), '9'});
        }
    }
    // Signal, call state, restart class, user-user protocols.
    for (int v = 0; v < 256; ++v) {
        AddElement(0x34, {static_cast<std::uint8_t>(v)});
        AddElement(0x7E, {static_cast<std::uint8_t>(v), 0x41, 0x42});
    }
    for (std::uint8_t v = 0; v < 64; ++v) {
        AddElement(0x14, {v});
    }
    for (std::uint8_t coding = 1; coding < 4; ++coding) {
        AddElement(0x14, {static_cast<std::uint8_t>(coding << 6 | 0x0A)});
    }
    for (std::uint8_t v = 0; v < 8; ++v) {
        AddElement(0x79, {static_cast<std::uint8_t>(0x80 | v)});
        AddElement(0x7D, {static_cast<std::uint8_t>(0x80 | v << 2 | (v & 3)), 0x81});
    }
    // Characters.
    AddElement(0x28, {'C', 'a', 'l', 'l', ' ', '4', '7', '1', '1'});
    AddElement(0x2C, {'1', '2', '#'});
    AddElement(0x7E, {0x04, 'h', 'e', 'l', 'l', 'o'});
    // Several elements in one message.
    AddMessage({0xA1, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x89, 0x6C, 0x02, 0x81, '7',
                0x70, 0x02, 0x81, '8',  0x7D, 0x02, 0x91, 0x81, 0x1E, 0x02, 0x81, 0x88});
}

/* ---- tshark ------------------------------------------------------------------- */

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
constexpr std::size_t FIELD_COUNT = sizeof FIELDS / sizeof FIELDS[0];

/* Per frame, per field, the values tshark reports (all occurrences). */
std::vector<std::map<std::string, std::vector<std::string>>> reported;
std::string failure;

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

class TsharkCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        BuildCorpus();
        if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
            failure = "tshark is not installed (scripts/setup installs it)";
            return;
        }
        const std::filesystem::path dir = std::filesystem::path(LOGVIEW_SCRATCH) / "tshark";
        std::filesystem::create_directories(dir);
        const auto pcap = dir / "corpus.pcap";
        if (!testing::WriteLapdPcap(pcap, corpus)) {
            failure = "cannot write " + pcap.string();
            return;
        }
        std::string command = "timeout 120 tshark -r '" + pcap.string() +
                              "' -T fields -E occurrence=a -E aggregator='|' -e frame.number";
        for (const char* field : FIELDS) {
            command += std::string(" -e ") + field;
        }
        command += " 2>/dev/null";
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
        std::string out;
        char buffer[65536];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p.get())) {
            out.append(buffer, n);
        }
        std::filesystem::remove_all(dir);
        reported.assign(corpus.size(), {});
        std::size_t rows = 0;
        for (const std::string& line : Split(out, '\n')) {
            const auto columns = Split(line, '\t');
            if (columns.size() != FIELD_COUNT + 1) {
                continue;
            }
            const std::size_t frame = std::strtoul(columns[0].c_str(), nullptr, 10);
            if (frame < 1 || frame > corpus.size()) {
                continue;
            }
            ++rows;
            for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
                if (!columns[i + 1].empty()) {
                    reported[frame - 1][FIELDS[i]] = Split(columns[i + 1], '|');
                }
            }
        }
        if (rows != corpus.size()) {
            failure = "tshark decoded " + std::to_string(rows) + " of " +
                      std::to_string(corpus.size()) + " frames";
        }
    }
    void SetUp() override {
        testing::UseTestMonitor();
        if (!failure.empty()) {
            GTEST_FAIL() << failure;
        }
    }
};

/* ---- What our lines must hold for a reported value --------------------------- */

std::uint32_t Number(const std::string& s) {
    if (s == "True") {
        return 1;
    }
    if (s == "False") {
        return 0;
    }
    return static_cast<std::uint32_t>(std::strtoul(s.c_str(), nullptr, 0));
}

std::string Format(const char* format, auto... args) {
    char out[FORMAT_OUTPUT_MAX];
    FormatText(out, format, args...);
    return out;
}

std::string Bits(std::uint32_t v, int n) {
    return BitString(v, n);
}
std::string F(const std::string& rest) {
    return "      " + rest;
}
#define TEXT(table, v) std::string(Q931_TEXT(Q931_##table, v))

struct Expectation {
    enum Where { line, firstLine, messageLine } where;
    std::vector<std::string> any; /* a line equal to one of these, or for the first and
                                     message lines a part of it */
};

/* The line of one reported value, by field; `received` is the frame's direction. */
Expectation Expected(const std::string& field, const std::string& value, bool received) {
    const std::uint32_t v = Number(value);
    using E = Expectation;
    static const std::map<std::uint32_t, const char*> unnumbered = {
        {0x00, "UI"},    {0x03, "DM"},   {0x10, "DISC"}, {0x18, "UA"},
        {0x1B, "SABME"}, {0x21, "FRMR"}, {0x2B, "XID"}};
    static const char* const teiMessages[] = {
        "Unknown",         "Identity request",       "Identity assigned",
        "Identity denied", "Identity check request", "Identity check response",
        "Identity remove", "Identity verify"};
    static const std::map<std::string, std::function<E(std::uint32_t)>> table = {
        {"lapd.sapi",
         [](std::uint32_t v) {
             return E{E::firstLine, {Format("SAPI=%-2d   TEI=", v)}};
         }},
        {"lapd.tei",
         [](std::uint32_t v) {
             return E{E::firstLine, {Format("TEI=%-3d ", v)}};
         }},
        {"lapd.control.n_s",
         [](std::uint32_t v) {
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
             return E{E::firstLine, {v == 0 ? "RR    " : v == 1 ? "RNR   " : "REJ   "}};
         }},
        {"lapd.control.u_modifier_cmd",
         [](std::uint32_t v) {
             return E{E::firstLine, {std::string(unnumbered.at(v)) + " "}};
         }},
        {"lapd.control.u_modifier_resp",
         [](std::uint32_t v) {
             return E{E::firstLine, {std::string(unnumbered.at(v)) + " "}};
         }},
        {"tei.entity",
         [](std::uint32_t v) {
             return E{E::line, {Format("Management entity ID: %-3d", v)}};
         }},
        {"tei.reference",
         [](std::uint32_t v) {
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
             return E{E::messageLine, {v ? "Dest  PD=" : "Orig  PD="}};
         }},
        {"q931.message_type",
         [](std::uint32_t v) {
             return E{E::messageLine, {Q931MessageName(static_cast<std::uint8_t>(v))}};
         }},
        {"q931.coding_standard",
         [](std::uint32_t v) {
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
             return E{E::line,
                      {F("----" + Bits(v & 0x0F, 4) +
                         "  Cause Value         : " + TEXT(CAUSE_VALUE, v))}};
         }},
        {"q931.cause.recommendation",
         [](std::uint32_t v) {
             const char* name = v == 0 ? "Q.931" : v == 3 ? "X.21" : v == 4 ? "X.25" : "Unknown";
             return E{E::line, {F("-" + Bits(v, 7) + "  Recommendation      : " + name)}};
         }},
        {"q931.channel.interface_id_present",
         [](std::uint32_t v) {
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
             return E{E::line, {" 3    " + Bits(v, 8) + "  Protocol Descrimi.  : "}};
         }},
    };
    if (field == "lapd.cr") {
        const bool command = received ? v == 1 : v == 0;
        return E{E::firstLine, {std::string(received ? "Net " : "Usr ") + (command ? "C " : "R ")}};
    }
    if (field == "q931.call_ref") {
        std::string upper = value;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        return E{E::messageLine, {"CR=0X" + upper + " "}};
    }
    if (field == "q931.calling_party_number.digits" || field == "q931.called_party_number.digits" ||
        field == "q931.connected_number.digits") {
        return E{E::line,
                 {" 4    ********  Number Digits       : " + value,
                  " 5    ********  Number Digits       : " + value}};
    }
    if (field == "q931.display_information") {
        return E{E::line, {" 3    ********  Display Information : " + value}};
    }
    if (field == "q931.keypad_facility") {
        return E{E::line, {" 3    ********  Keypad Information  : " + value}};
    }
    if (field == "q931.user.string") {
        return E{E::line, {" 4    ********  User Information    : " + value}};
    }
    return table.at(field)(v);
}

bool Holds(const Lines& body, const Expectation& e) {
    for (const std::string& want : e.any) {
        switch (e.where) {
        case Expectation::firstLine:
            if (!body.empty() && body[0].find(want) != std::string::npos) {
                return true;
            }
            break;
        case Expectation::messageLine:
            if (body.size() > 1 && body[1].find(want) != std::string::npos) {
                return true;
            }
            break;
        case Expectation::line:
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

/* Checks every reported value of the fields whose names start with `prefix`;
   returns how many it checked. */
std::size_t CheckFields(const std::string& prefix) {
    std::size_t checked = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const Lines body =
            testing::Body(testing::DecodeFrame(corpus[i].bytes, corpus[i].direction));
        for (const auto& [field, values] : reported[i]) {
            if (field.rfind(prefix, 0) != 0 ||
                (corpus[i].headerOnly && field.rfind("q931.", 0) == 0 &&
                 field != "q931.message_type" && field.rfind("q931.call_ref", 0) != 0) ||
                (corpus[i].skip != nullptr && field == corpus[i].skip)) {
                continue;
            }
            for (const std::string& value : values) {
                const Expectation e = Expected(field, value, corpus[i].direction != 0);
                ++checked;
                EXPECT_TRUE(Holds(body, e)) << "frame " << i + 1 << ": " << field << " = " << value
                                            << ", expected a line like \"" << e.any[0] << "\" in\n"
                                            << ::testing::PrintToString(body);
            }
        }
    }
    return checked;
}

// One test, so that tshark starts once: each group of fields in turn.
TEST_F(TsharkCheck, EveryReportedFieldHasTheLineOfItsValue) {
    {
        SCOPED_TRACE("LAPD address, frame kind, numbers and poll/final bit");
        EXPECT_GT(CheckFields("lapd."), 300u);
    }
    {
        SCOPED_TRACE("TEI management");
        EXPECT_GE(CheckFields("tei."), 28u);
    }
    {
        SCOPED_TRACE("Q.931 call reference and message type");
        EXPECT_GT(CheckFields("q931.call_ref"), 100u);
        EXPECT_GT(CheckFields("q931.message_type"), 300u);
    }
    SCOPED_TRACE("element fields");
    std::size_t checked = 0;
    for (const char* prefix :
         {"q931.coding",   "q931.information",  "q931.transfer",       "q931.layer",
          "q931.uil",      "q931.bearer",       "q931.cause",          "q931.channel",
          "q931.number",   "q931.presentation", "q931.screening",      "q931.call_state",
          "q931.calling",  "q931.called",       "q931.connected",      "q931.party",
          "q931.progress", "q931.notification", "q931.signal",         "q931.display",
          "q931.keypad",   "q931.restart",      "q931.interpretation", "q931.high",
          "q931.extended", "q931.user"}) {
        checked += CheckFields(prefix);
    }
    EXPECT_GT(checked, 3000u);
}

} // namespace
} // namespace orva::logview
