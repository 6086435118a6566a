// The D-channel decoder's frame levels: the LAPD line of every frame kind,
// XID, TEI management, the Q.931 message line and the element loop, each
// line as the viewer prints it, colours included where they carry meaning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logview_test_support.h"

namespace orva::logview {
namespace {

using testing::Body;
using testing::DecodeFrame;
using testing::Line;
using testing::Segment;
using Lines = std::vector<std::string>;

// W + extra blanks and the text.
std::string I(int extra, const std::string& text) {
    // The parentheses pick the constructor that takes a count and a character. The count has to
    // stay zero or above, because a negative int would turn into a huge size and the constructor
    // would throw.
    return std::string(extra, ' ') + text;
}

// COLORREF holds red in its lowest byte, then green, then blue. 0x008000 is therefore dark green
// and 0x00FF00 bright green for the network side, while 0x008080 and 0x00FFFF mix red and green
// into dark and bright yellow for the user side.
constexpr COLORREF NET_BODY = 0x008000;
constexpr COLORREF NET_TITLE = 0x00FF00;
constexpr COLORREF USR_BODY = 0x008080;
constexpr COLORREF USR_TITLE = 0x00FFFF;
// Held as a std::string so that TIME + "..." in the expected lines joins text.
const std::string TIME = testing::TEST_TIME_TEXT;

class DChannel : public ::testing::Test {
  protected:
    void SetUp() override { testing::UseTestMonitor(); }
};

// The direction argument selects both the side and the meaning of C/R: 1 prints "Net" and reads a
// set bit as a command, 0 prints "Usr" and reads a set bit as a response. The P or F in front of
// the poll/final bit follows from that result.
TEST_F(DChannel, SupervisoryFramesShowCommandOrResponseAndTheirNumbers) {
    // RR command received (C/R 1), P 1, N(R) 5, SAPI 0, TEI 64: one body text.
    auto lines = DecodeFrame({0x02, 0x81, 0x01, 0x0B}, 1);
    ASSERT_EQ(lines.size(), 1u);
    // RR stays inside the single body segment, whereas RNR and REJ below get a title segment of
    // their own. Comparing whole Line values checks this split and the colours as well as the
    // text.
    EXPECT_EQ(lines[0], (Line{{0x1000, "#01-"},
                              {NET_BODY, TIME + "Net C SAPI=0    TEI=64  RR    P=1 NR=5  "}}));
    // The same frame sent is a response.
    lines = DecodeFrame({0x02, 0x81, 0x01, 0x0B}, 0);
    EXPECT_EQ(lines[0], (Line{{0x1000, "#01-"},
                              {USR_BODY, TIME + "Usr R SAPI=0    TEI=64  RR    F=1 NR=5  "}}));
    // 0x00 from the network has C/R 0, hence a response. The last octet carries N(R) above the P/F
    // bit: 0xFE is 127 with F 0, and 127 fills the three columns that shorter numbers pad with
    // blanks.
    lines = DecodeFrame({0x00, 0x81, 0x05, 0xFE}, 1);
    EXPECT_EQ(lines[0], (Line{{0x1000, "#01-"},
                              {NET_BODY, TIME + "Net R SAPI=0    TEI=64  "},
                              {NET_TITLE, "RNR"},
                              {NET_BODY, "   F=0 NR=127"}}));
    // C/R 0 from the user side is a command, so the bit is shown as P. 0x03 splits into N(R) 1 and
    // P 1.
    lines = DecodeFrame({0x00, 0x81, 0x09, 0x03}, 0);
    EXPECT_EQ(lines[0], (Line{{0x1000, "#01-"},
                              {USR_BODY, TIME + "Usr C SAPI=0    TEI=64  "},
                              {USR_TITLE, "REJ"},
                              {USR_BODY, "   P=1 NR=1  "}}));
    // Another supervisory octet: the header text alone.
    EXPECT_EQ(Body(DecodeFrame({0x00, 0x81, 0x0D, 0x03}, 0)), (Lines{"Usr C SAPI=0    TEI=64  "}));
}

TEST_F(DChannel, UnnumberedFramesShowTheirNameInTheTitleColour) {
    // The blanks that fill the name up to six columns belong to the segment behind it, so pf
    // begins with them: "DM" is followed by four, "SABME" by one.
    struct Case {
        std::vector<std::uint8_t> frame;
        std::uint8_t direction;
        std::string name;
        std::string pf;
    };
    // Bit 0x10 of the control octet is P/F, so 0x7F is SABME (0x6F) with P 1 and 0xBF is XID
    // (0xAF) with F 1. Address octet 0x02 gives a command for DISC from the network but a response
    // for UA from the user.
    const Case cases[] = {
        {{0x00, 0x81, 0x7F}, 0, "SABME", " P=1"}, {{0x00, 0x81, 0x1F}, 1, "DM", "    F=1"},
        {{0x02, 0x81, 0x53}, 1, "DISC", "  P=1"}, {{0x02, 0x81, 0x73}, 0, "UA", "    F=1"},
        {{0x02, 0x81, 0x87}, 0, "FRMR", "  F=0"}, {{0x00, 0x81, 0x03}, 0, "UI", "    P=0"},
        {{0x00, 0x81, 0xBF}, 1, "XID", "   F=1"},
    };
    for (const Case& c : cases) {
        const auto lines = DecodeFrame(c.frame, c.direction);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        // Segments 0 and 1 are the "#01-" mark and the time with the address text. The size has to
        // be asserted before segments 2 and 3 are indexed.
        ASSERT_EQ(lines[0].size(), 4u) << c.name;
        EXPECT_EQ(lines[0][2], (Segment{c.direction ? NET_TITLE : USR_TITLE, c.name}));
        EXPECT_EQ(lines[0][3], (Segment{c.direction ? NET_BODY : USR_BODY, c.pf}));
    }
    // An unknown control octet prints "Unknown" and ends the frame.
    const auto lines = DecodeFrame({0x00, 0x81, 0x2F, 0x08, 0x01}, 0);
    // The octets 0x08 0x01 behind the control octet would begin a Q.931 message, yet no second
    // line may come from them.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][2], (Segment{USR_TITLE, "Unknown"}));
}

TEST_F(DChannel, InformationFrameShowsItsNumbersThenTheQ931Message) {
    const auto lines = DecodeFrame({0x02, 0x81, 0x06, 0x0E, 0x08, 0x01, 0x81, 0x05}, 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Line{{0x1000, "#01-"},
                              {NET_BODY, TIME + "Net C SAPI=0    TEI=64  "},
                              {NET_TITLE, "INFO"},
                              {NET_BODY, "  P=0 NR=7   NS=3  "}}));
    // "Dest" comes from the top bit of call reference 0x81, and the remaining seven bits give
    // 0X01.
    EXPECT_EQ(lines[1], (Line{{NET_BODY, I(18, "Dest  PD=")},
                              {NET_TITLE, "Q.931"},
                              {NET_BODY, "  CR=0X01               "},
                              {NET_TITLE, "SETUP               "}}));
}

TEST_F(DChannel, TeiManagementShowsEntityReferenceMessageAndAction) {
    // 0xFC is SAPI 63 with C/R 0, and 0xFF is TEI 127 above its extension bit. The reference
    // number is big-endian, 0x12 0x34 = 4660, and the final 0xFF loses its lowest bit to become
    // 127.
    auto lines = DecodeFrame({0xFC, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x01, 0xFF}, 0);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(Body(lines),
              (Lines{"Usr C SAPI=63   TEI=127 UI    P=0", "Management entity ID: 15 ",
                     "Reference number    : 4660 ", "Message type        : Identity request",
                     "Action indicator    : 127"}));
    EXPECT_EQ(lines[3][1], (Segment{USR_TITLE, "Identity request"}));
    // The action indicator's value is a segment of its own but keeps the body colour, unlike the
    // message type above it.
    EXPECT_EQ(lines[4], (Line{{USR_BODY, I(18, "Action indicator    : ")}, {USR_BODY, "127"}}));
    // Another entity: "Unknown" and no more.
    EXPECT_EQ(Body(DecodeFrame({0xFE, 0xFF, 0x03, 0x0E, 0x12, 0x34, 0x01, 0xFF}, 1)),
              (Lines{"Net C SAPI=63   TEI=127 UI    P=0", "Management entity ID: Unknown"}));
    // Message types 0 and 8 and above are unknown; a cut frame stops early.
    EXPECT_EQ(Body(DecodeFrame({0xFC, 0xFF, 0x03, 0x0F, 0x00, 0x01, 0x09}, 0))[3],
              "Message type        : Unknown");
    // Only one of the two reference octets is present, so the output ends after the entity line.
    EXPECT_EQ(Body(DecodeFrame({0xFC, 0xFF, 0x03, 0x0F, 0x00}, 0)).size(), 2u);
    // SAPI 63 to a TEI other than 127: the LAPD line only.
    EXPECT_EQ(DecodeFrame({0xFC, 0x81, 0x03, 0x0F, 0x12, 0x34, 0x01, 0xFF}, 0).size(), 1u);
}

// Apart from SAPI 16 the first frame is a well-formed SETUP, so the SAPI alone must keep the
// message line away. The other frames likewise break one condition each.
TEST_F(DChannel, OtherLayer3ContentsShowOnlyTheLapdLine) {
    // SAPI 16, and a protocol discriminator other than 8.
    EXPECT_EQ(DecodeFrame({0x40, 0x81, 0x03, 0x08, 0x01, 0x81, 0x05}, 0).size(), 1u);
    EXPECT_EQ(DecodeFrame({0x00, 0x81, 0x03, 0x41, 0x01, 0x81, 0x05}, 0).size(), 1u);
    // A call reference of three octets, and a message type without a name.
    EXPECT_EQ(DecodeFrame({0x00, 0x81, 0x03, 0x08, 0x03, 0x81, 0x00, 0x01, 0x05}, 0).size(), 1u);
    // Type 0x50 suppresses the whole message line, not just the name.
    EXPECT_EQ(DecodeFrame({0x00, 0x81, 0x03, 0x08, 0x01, 0x81, 0x50}, 0).size(), 1u);
}

TEST_F(DChannel, MessageLineShowsSideOfTheCallReferenceAndTheName) {
    struct Case {
        std::vector<std::uint8_t> q931;
        std::string line;
    };
    // The top bit of the first call reference octet picks the side and is masked off the value:
    // 0x80 0x05 is "Dest" with 0X0005, 0x7F 0xFF is "Orig" with 0X7FFF. An empty reference prints
    // "Dummy" and counts as "Dest". Type 0x79 keeps its message line with 29 blanks in the name's
    // place, unlike 0x50 in the test above.
    const Case cases[] = {
        {{0x08, 0x01, 0x81, 0x05}, "Dest  PD=Q.931  CR=0X01               SETUP               "},
        {{0x08, 0x01, 0x01, 0x05}, "Orig  PD=Q.931  CR=0X01               SETUP               "},
        {{0x08, 0x02, 0x80, 0x05, 0x5A},
         "Dest  PD=Q.931  CR=0X0005             RELease COMPlete    "},
        {{0x08, 0x02, 0x7F, 0xFF, 0x4D},
         "Orig  PD=Q.931  CR=0X7FFF             RELease             "},
        {{0x08, 0x00, 0x7B}, "Dest  PD=Q.931  CR=Dummy              INFOrmation         "},
        {{0x08, 0x01, 0x81, 0x79}, "Dest  PD=Q.931  CR=0X01               " + std::string(29, ' ')},
        {{0x08, 0x01, 0x81, 0x91}, "Dest  PD=Q.931  CR=0X01               CONFerence ACKnowledge"},
        {{0x08, 0x01, 0x81, 0xFE}, "Dest  PD=Q.931  CR=0X01               KEY SETUP ACKnowledge"},
        {{0x08, 0x01, 0x81, 0x33}, "Dest  PD=Q.931  CR=0X01               RETRieve ACKnowledge"},
    };
    for (const Case& c : cases) {
        // A UI header has a single control octet, so q931 starts directly behind 0x03. The
        // direction is 0 for all cases, which shows that "Dest" and "Orig" depend on the call
        // reference flag and not on who sent the frame.
        const auto frame = testing::Join({0x00, 0x81, 0x03}, c.q931);
        const auto body = Body(DecodeFrame(frame, 0));
        ASSERT_EQ(body.size(), 2u) << c.line;
        EXPECT_EQ(body[1], c.line);
    }
}

// The national message types of the North-American switches, which tshark
// names otherwise: each as the message line prints it.
TEST_F(DChannel, NationalMessageTypesShowTheirNames) {
    // Names are padded to 20 columns, and longer ones such as "CONFerence ACKnowledge" are printed
    // in full.
    const struct {
        std::uint8_t type;
        const char* name;
    } types[] = {
        {0x90, "CONFerence          "},   {0x91, "CONFerence ACKnowledge"},
        {0x92, "CONFerence REJect   "},   {0x93, "TRANsfer            "},
        {0x94, "TRANsfer ACKnowledge"},   {0x95, "TRANsfer REJect     "},
        {0x96, "ASSociate           "},   {0x97, "ASSociate ACKnowledge"},
        {0x98, "DROP                "},   {0x99, "DROP ACKnowledge    "},
        {0x9A, "DROP REJect         "},   {0x9B, "HOLD                "},
        {0x9C, "HOLD ACKnowledge    "},   {0x9D, "HOLD REJect         "},
        {0x9E, "RECONNect           "},   {0x9F, "RECONNect ACKnowledge"},
        {0xB0, "RECONNect REJect    "},   {0xB1, "REDIRection         "},
        {0xF7, "MANAGEment INFOrmation"}, {0xFB, "KEY HOLD            "},
        {0xFC, "KEY RELease         "},   {0xFD, "KEY SETUP           "},
        {0xFE, "KEY SETUP ACKnowledge"},
    };
    for (const auto& t : types) {
        const auto body = Body(DecodeFrame({0x00, 0x81, 0x03, 0x08, 0x01, 0x81, t.type}, 0));
        // The cast makes a failure print the type as a number; a std::uint8_t would be streamed as
        // a character.
        ASSERT_EQ(body.size(), 2u) << int(t.type);
        EXPECT_EQ(body[1], std::string("Dest  PD=Q.931  CR=0X01               ") + t.name);
    }
    // Between and after them, types without a name show no message line.
    for (std::uint8_t type : {0xA0, 0xB2, 0xF6, 0xF8, 0xFF}) {
        // The values sit at the edges of the named ranges: 0xA0 follows 0x9F, 0xB2 follows 0xB1,
        // 0xF6 and 0xF8 enclose 0xF7, and 0xFF follows 0xFE.
        EXPECT_EQ(DecodeFrame({0x00, 0x81, 0x03, 0x08, 0x01, 0x81, type}, 0).size(), 1u)
            << int(type);
    }
}

TEST_F(DChannel, SingleOctetElementsShowTheirNameOrNothing) {
    // 0xA1 sending complete, 0xA5 nothing, 0x95 a locking shift to codeset
    // 5 and the element behind it decoded by the codeset-0 table.
    const auto body = Body(DecodeFrame({0x00, 0x81, 0x03, 0x08, 0x01, 0x81, 0x05, 0xA1, 0xA5, 0x95,
                                        0x2C, 0x01, 0x31, 0x9A, 0x83, 0xB2, 0xD1, 0xC3, 0xA0},
                                       0));
    // Bit 0x08 of a shift octet tells the two kinds apart and the low three bits give the codeset:
    // 0x95 is locking to 5, 0x9A non-locking to 2. The full list also proves that 0xA5 adds no
    // line between "Sending complete" and the first shift.
    const Lines expected{
        "Usr C SAPI=0    TEI=64  UI    P=0",
        "Dest  PD=Q.931  CR=0X01               SETUP               ",
        " 1    10100001  INFORMATION ELEMENT : Sending complete",
        " 1    1001----  INFORMATION ELEMENT : Shift",
        "      ----0---  Lock/Unlock Shift   : Locking shift",
        "      -----101  New Codeset ID.     : Codeset 5",
        " 1    00101100  INFORMATION ELEMENT : Keypad",
        " 2    00000001  IE Length           : 1    Octets",
        " 3    ********  Keypad Information  : 1",
        " 1    1001----  INFORMATION ELEMENT : Shift",
        "      ----1---  Lock/Unlock Shift   : Non-locking shift",
        "      -----010  Temp. Codeset ID    : Codeset 2",
        " 1    10000011  INFORMATION ELEMENT : Reserved",
        " 1    10110010  INFORMATION ELEMENT : Congestion level",
        " 1    11010001  INFORMATION ELEMENT : Repeat indicator",
        " 1    11000011  INFORMATION ELEMENT : Unknown",
        " 1    10100000  INFORMATION ELEMENT : More data",
    };
    EXPECT_EQ(body, expected);
    const auto lines = DecodeFrame({0x00, 0x81, 0x03, 0x08, 0x01, 0x81, 0x05, 0xA1}, 0);
    // The raw line has 19 blanks where the Body text above shows one, so the element lines carry
    // the same 18-column margin as the message line.
    EXPECT_EQ(lines[2], (Line{{USR_BODY, I(19, "1    10100001  INFORMATION ELEMENT : ")},
                              {USR_TITLE, "Sending complete"}}));
}

TEST_F(DChannel, XidShowsItsParametersAsFarAsTheFrameGoes) {
    // The group length says 16 but only 14 octets follow it, so the parameter output has to end
    // with the frame. Two-octet values are big-endian: 0x01 0x04 is 260.
    const std::vector<std::uint8_t> xid{0x00, 0x81, 0xAF, 0x82, 0x80, 0x00, 0x10,
                                        0x05, 0x02, 0x01, 0x04, 0x06, 0x02, 0x01,
                                        0x04, 0x07, 0x01, 0x07, 0x09, 0x01, 0x0A};
    // The strings are laid out in two columns but read from left to right, row by row.
    const Lines all{"Usr C SAPI=0    TEI=64  XID   P=0", "Format Identifier   : 130",
                    "Group identifier    : 128",         "Group length        : 16 ",
                    "Frame size (Tx)     : 5  ",         "Param. length       : 2  ",
                    "N201 value          : 260",         "Frame size (Rx)     : 6  ",
                    "Param. length       : 2  ",         "N201 value          : 260",
                    "Window size (Tx)    : 7  ",         "Param. length       : 1  ",
                    "K value             : 7  ",         "Retrans. timer      : 9  ",
                    "Param. length       : 1  ",         "T200 value          : 10 "};
    EXPECT_EQ(Body(DecodeFrame(xid, 0)), all);
    // Cut after the group length's first octet; another group identifier.
    EXPECT_EQ(Body(DecodeFrame({0x00, 0x81, 0xAF, 0x82, 0x80, 0x00}, 0)),
              (Lines(all.begin(), all.begin() + 3)));
    // Group identifier 0x81 instead of 0x80 ends the output before its own line, leaving the LAPD
    // line and the format identifier.
    EXPECT_EQ(Body(DecodeFrame({0x00, 0x81, 0xAF, 0x82, 0x81, 0x00, 0x10}, 0)),
              (Lines(all.begin(), all.begin() + 2)));
}

TEST_F(DChannel, FrameCutShortKeepsWhatItShowed) {
    // The side comes from the direction argument, so "Net " appears even without a single octet.
    EXPECT_EQ(Body(DecodeFrame({}, 1)), (Lines{"Net "}));
    // One address octet is not enough for the address text; SAPI and TEI appear together once both
    // octets are there.
    EXPECT_EQ(Body(DecodeFrame({0x02}, 1)), (Lines{"Net "}));
    EXPECT_EQ(Body(DecodeFrame({0x02, 0x81}, 1)), (Lines{"Net C SAPI=0    TEI=64  "}));
    EXPECT_EQ(Body(DecodeFrame({0x02, 0x81, 0x00}, 1)), (Lines{"Net C SAPI=0    TEI=64  "}));
    EXPECT_EQ(Body(DecodeFrame({0x02, 0x81, 0x01}, 1)), (Lines{"Net C SAPI=0    TEI=64  "}));
    // The call reference length promises one octet here and two in the next frame, but the frame
    // ends first, so no message line is printed.
    EXPECT_EQ(DecodeFrame({0x00, 0x81, 0x03, 0x08, 0x01}, 0).size(), 1u);
    EXPECT_EQ(DecodeFrame({0x00, 0x81, 0x03, 0x08, 0x02, 0x80}, 0).size(), 1u);
}

TEST_F(DChannel, ShiftOctetsBeyondTheLineBufferEndWithTheCutLine) {
    // 234 shift octets give 702 lines, far more than 8192 bytes hold.
    const auto frame = testing::Join({0x02, 0x81, 0x00, 0x00, 0x08, 0x01, 0x81, 0x05},
                                     std::vector<std::uint8_t>(234, 0x96));
    const auto lines = DecodeFrame(frame, 1);
    // The lower bound makes sure that a good part of the output survives, the upper one that the
    // limit was reached at all.
    ASSERT_GT(lines.size(), 50u);
    EXPECT_LT(lines.size(), 702u);
    // The cut text takes a line of its own, with the usual 18-column margin and in the body
    // colour.
    EXPECT_EQ(testing::Text(lines.back()), I(18, CUT_LINE_TEXT));
    EXPECT_EQ(lines.back()[0].colour, NET_BODY);
    // Index 2 is the first shift line, behind the LAPD and message lines: running out of room
    // costs the end of the output and leaves its beginning intact.
    EXPECT_EQ(Body(lines)[2], " 1    1001----  INFORMATION ELEMENT : Shift");
}

} // namespace
} // namespace orva::logview
