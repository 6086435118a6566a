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
#include "logview_test_support.h"
#include "q931_tables.h"
#include "tshark_fields.h"

namespace orva::logview {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

using Frame = testing::TsharkFrame;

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

std::vector<testing::ReportedFields> reported;
std::vector<std::vector<std::string>> bodies;
std::string failure;

class TsharkCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        BuildCorpus();
        testing::UseTestMonitor();
        reported = testing::ReadFieldsWithTshark(
            corpus, std::filesystem::path(LOGVIEW_SCRATCH) / "tshark", failure);
        for (const Frame& frame : corpus) {
            bodies.push_back(testing::Body(testing::DecodeFrame(frame.bytes, frame.direction)));
        }
    }
    void SetUp() override {
        testing::UseTestMonitor();
        if (!failure.empty()) {
            GTEST_FAIL() << failure;
        }
    }
};

std::size_t CheckFields(const std::string& prefix) {
    return testing::CheckFields(corpus, bodies, reported, prefix);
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
    for (std::size_t i = 0; i < testing::ELEMENT_FIELD_PREFIX_COUNT; ++i) {
        checked += CheckFields(testing::ELEMENT_FIELD_PREFIXES[i]);
    }
    EXPECT_GT(checked, 3000u);
}

} // namespace
} // namespace orva::logview
