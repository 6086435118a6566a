// The information-element decoders and their decode tables: each element
// in a SETUP sent on SAPI 0, its lines as the viewer prints them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logview_test_support.h"

namespace orva::logview {
namespace {

using Lines = std::vector<std::string>;

// The element's lines: the frame's lines behind the LAPD and message lines.
Lines ElementLines(const std::vector<std::uint8_t>& element) {
    // The seven octets are a complete frame head: address 0x00 0x81 (SAPI 0, TEI 64), control
    // 0x03, protocol discriminator 0x08, call reference of one octet 0x81, message type 0x05 for
    // SETUP. The element follows directly and the frame ends with it, so a length octet that
    // promises more than the test gives yields a cut element.
    const auto frame = testing::Join({0x00, 0x81, 0x03, 0x08, 0x01, 0x81, 0x05}, element);
    const Lines body = testing::Body(testing::DecodeFrame(frame, 0));
    // Body has already taken the 18 head characters off each line. Drops the LAPD and the message
    // line; a decode of two lines or fewer gives an empty vector, so the tests that call back() or
    // index the result rely on the element having produced lines.
    return body.size() > 2 ? Lines(body.begin() + 2, body.end()) : Lines{};
}

// Columns: " 3    " for an octet number, "      " under the picture of its octet.
const char* EXT_NOT = "1-------  Extension Bit       : Not Continued";
// Bit 8 clear means that the octet group goes on in the next octet, as 4 does into 4a. The viewer
// has no letters for these: it counts on, and 4a appears as 5.
const char* EXT_CONT = "0-------  Extension Bit       : Continued";
// Two digits and four blanks make six columns, the same width as the blanks of F, so the bit
// pictures stand under each other. O(3, "") equals the literal " 3    " that some tests write out.
std::string O(int n, const std::string& rest) {
    char number[8];
    std::snprintf(number, sizeof number, "%2d    ", n);
    return number + rest;
}
std::string F(const std::string& rest) {
    return "      " + rest;
}
// The bit picture is passed in as text and not computed from the identifier, so a wrong picture in
// the decoder can't be repeated by the helper.
std::string Name(const std::string& bits, const std::string& name) {
    return " 1    " + bits + "  INFORMATION ELEMENT : " + name;
}
// The number is left-justified in four columns: 3 gives "3", three blanks of padding and the blank
// of the format before "Octets". It is the coded length, which may be larger than the number of
// octets stored. The longest text used here has 49 characters and fits the buffer.
std::string Length(const std::string& bits, int n) {
    char text[64];
    std::snprintf(text, sizeof text, " 2    %s  IE Length           : %-4d Octets", bits.c_str(),
                  n);
    return text;
}

// gtest builds a fresh fixture for each test and calls SetUp before the body, so a test finds the
// monitor installed whether it runs alone or after others.
class Elements : public ::testing::Test {
  protected:
    void SetUp() override { testing::UseTestMonitor(); }
};

TEST_F(Elements, BearerCapabilityOfSpeech) {
    // 0x80 is 1 00 00000 (last octet of its group, CCITT, speech), 0x90 is 1 00 10000 (circuit
    // mode, 64 kbit/s) and 0xA3 is 1 01 00011 (layer 1, protocol 3). The extension line carries
    // the octet number; the fields of the same octet follow under it without one.
    EXPECT_EQ(ElementLines({0x04, 0x03, 0x80, 0x90, 0xA3}),
              (Lines{Name("00000100", "Bearer capability"), Length("00000011", 3), O(3, EXT_NOT),
                     F("-00-----  Coding Standard     : CCITT"),
                     F("---00000  Info. trans. cap.   : Speech"), O(4, EXT_NOT),
                     F("-00-----  Transfer Mode       : Circuit mode"),
                     F("---10000  Info. transfer rate : 64 kbit/s"), O(5, EXT_NOT),
                     F("-01-----  Layer Ident.        : User Info Layer 1 Protocol"),
                     F("---00011  L.1 Protocol Ident. : Rec. G711 A-law")}));
}

TEST_F(Elements, BearerCapabilityOptionalOctetsAndLayers) {
    // Octet 4 continued: 4a shown as octet 5, then 4b; V.120 with 5a, 5b
    // (0x48), 5c and 5d; layer 2 and 3; two octets left over.
    const Lines lines =
        ElementLines({0x04, 0x0C, 0x88, 0x10, 0x11, 0x80 | 0x15, 0x28, 0x40 | 0x08, 0x48,
                      0x80 | 0x20 | 0x18 | 0x02, 0x42, 0x80 | 0x60 | 0x06, 0x01, 0x02});
    // The value 0x48 stands here twice and is read differently by position: as 5a it is
    // asynchronous with user rate 8, as 5b under V.120 it is a header flag, mode bits and
    // negotiation bits. Octet 0x42 has its extension bit clear, yet the next octet, 0xE6, is read
    // as layer 3: in this element the layer 2 octet has no continuation. The two octets left over
    // share one line under the number of the first.
    const Lines expected{Name("00000100", "Bearer capability"),
                         Length("00001100", 12),
                         O(3, EXT_NOT),
                         F("-00-----  Coding Standard     : CCITT"),
                         F("---01000  Info. trans. cap.   : Unrestricted digital information"),
                         O(4, EXT_CONT),
                         F("-00-----  Transfer Mode       : Circuit mode"),
                         F("---10000  Info. transfer rate : 64 kbit/s"),
                         O(5, EXT_CONT),
                         F("-001----  Structure           : 8 kHz integrity"),
                         F("----00--  Configuration       : Point-to-point"),
                         F("------01  Establishment       : Reversed"),
                         O(6, EXT_NOT),
                         F("-00-----  Symmetry            : Bi-directional symmetric"),
                         F("---10101  Info. transfer rate : 1526 kbit/s"),
                         O(7, EXT_CONT),
                         F("-01-----  Layer Ident.        : User Info Layer 1 Protocol"),
                         F("---01000  L.1 Protocol Ident. : Rate adaption V.120"),
                         O(8, EXT_CONT),
                         F("-1------  Synch/Asynch        : Asynchronous"),
                         F("--0-----  Negotiation         : In-band negotiation not possible"),
                         F("---01000  User Rate           : 9.6 kbit/s"),
                         O(9, EXT_CONT),
                         F("-1------  Header/No Header    : Header included"),
                         F("--0-----  Multi-frame support : Multiple frame not support"),
                         F("---0----  Mode of Operation   : Bit transparent mode"),
                         F("----1---  LLI negotiation     : Full protocol negotiation"),
                         F("-----0--  Assignor/Assignee   : Message orig. is Default assignee"),
                         F("------0-  In-/Out-Band Negot. : Neg. is done w/ USER INFO msg."),
                         F("-------0  Spare               :"),
                         O(10, EXT_NOT),
                         F("-01-----  Number of Stop Bits : 1 bit"),
                         F("---11---  Number of Data Bits : 8 bits"),
                         F("-----010  Parity              : Even"),
                         O(11, EXT_CONT),
                         F("-10-----  Layer Ident.        : User Info Layer 2 Protocol"),
                         F("---00010  L.2 Protocol Ident. : CCITT Rec. Q.921"),
                         O(12, EXT_NOT),
                         F("-11-----  Layer Ident.      : User Info Layer 3 Protocol"),
                         F("---00110  L.3 Protocol Ident. : CCITT Rec. X.25 PLP"),
                         O(13, "********  Content Error       : 01 02 ")};
    // The whole vector is compared, so a missing, additional or reordered line fails as well as a
    // wrong text.
    EXPECT_EQ(lines, expected);
    // 5c continued into 5d; the modem types past 31 are national.
    const Lines v110 =
        ElementLines({0x04, 0x07, 0x88, 0x90, 0x21, 0x00, 0x10, 0x38, 0x80 | 0x40 | 0x0B});
    // The eleven lines skipped are the name, the length and three lines each for octets 3, 4 and
    // 5. Octet 0x21 selects V.110, under which 5b (0x10, shown as octet 7) holds the intermediate
    // rate, the NIC and the flow control bits instead of the V.120 fields above. The last octet,
    // 0xCB, is 1 1 001011: full duplex, modem type 11.
    EXPECT_EQ(Lines(v110.begin() + 11, v110.end()),
              (Lines{O(6, EXT_CONT), F("-0------  Synch/Asynch        : Synchronous"),
                     F("--0-----  Negotiation         : In-band negotiation not possible"),
                     F("---00000  User Rate           : Rate is indicated by E-bits"),
                     O(7, EXT_CONT), F("-00-----  Intermediate Rate   : Not used"),
                     F("---1----  NIC on Transmission : Required to send data w/ NIC"),
                     F("----0---  NIC on Reception    : Can not accept data w/ NIC"),
                     F("-----0--  Flow Control on Tx  : Not req. to send data w/ flow ctrl."),
                     F("------0-  Flow Control on Rx  : Can not accept data w/ flow control"),
                     F("-------0  Spare               :"), O(8, EXT_CONT),
                     F("-01-----  Number of Stop Bits : 1 bit"),
                     F("---11---  Number of Data Bits : 8 bits"),
                     F("-----000  Parity              : Odd"), O(9, EXT_NOT),
                     F("-1------  Duplex Mode         : Full duplex"),
                     F("--001011  Modem Type          : V.29")}));
    // 0xBF is 1 0 111111, modem type 63 and thus in the national range. With layer 1 protocol 2
    // there are two octets between the protocol octet and the modem type, against three for V.110
    // above, and the last one still has to be read as the modem type.
    EXPECT_EQ(ElementLines({0x04, 0x06, 0x88, 0x90, 0x22, 0x08, 0x38, 0x80 | 0x3F}).back(),
              F("--111111  Modem Type          : Reserved for national use"));
}

TEST_F(Elements, LowLayerCompatibilityDiffersFromTheBearerCapability) {
    // Octet 3 is 0x08 with its extension bit clear, which brings in a negotiation octet (0xC0)
    // before the transfer mode. In the bearer capability tests octet 3 has the bit set and the
    // transfer mode follows at once.
    const Lines lines = ElementLines({0x7C, 0x09, 0x08, 0x80 | 0x40, 0x90, 0x21, 0x08, 0x80 | 0x48,
                                      0x42, 0x80 | 0x05, 0x80 | 0x66});
    // The layer 2 octet is the same 0x42 as in the bearer capability test, but here its clear
    // extension bit is followed: 0x85 is taken as optional layer 2 information (0000101), and only
    // then does 0xE6 give layer 3. A decoder shared by both elements has to keep this difference.
    const Lines expected{Name("01111100", "Low layer compatibility"),
                         Length("00001001", 9),
                         O(3, EXT_CONT),
                         F("-00-----  Coding Standard     : CCITT"),
                         F("---01000  Info. trans. cap.   : Unrestricted digital information"),
                         O(4, EXT_NOT),
                         F("-1------  Negotiation Ind.   : Out-band neg. possible"),
                         F("--000000  Spare               :"),
                         O(5, EXT_NOT),
                         F("-00-----  Transfer Mode       : Circuit mode"),
                         F("---10000  Info. transfer rate : 64 kbit/s"),
                         O(6, EXT_CONT),
                         F("-01-----  Layer Ident.        : User Info Layer 1 Protocol"),
                         F("---00001  L.1 Protocol Ident. : Rate adaption V.110/X.30"),
                         O(7, EXT_CONT),
                         F("-0------  Synch/Asynch        : Synchronous"),
                         F("--0-----  Negotiation         : In-band negotiation not possible"),
                         F("---01000  User Rate           : 9.6 kbit/s"),
                         O(8, EXT_NOT),
                         F("-10-----  Intermediate Rate   : 16 kbit/s"),
                         F("---0----  NIC on Transmission : Not required to send data w/ NIC"),
                         F("----1---  NIC on Reception   : Can accept data w/ NIC"),
                         F("-----0--  Flow Control on Tx  : Not req. to send data w/ flow ctrl."),
                         F("------0-  Flow Control on Rx  : Can not accept data w/ flow control"),
                         F("-------0  Spare               :"),
                         O(9, EXT_CONT),
                         F("-10-----  Layer Ident.        : User Info Layer 2 Protocol"),
                         F("---00010  L.2 Protocol Ident. : CCITT Rec. Q.921"),
                         O(10, EXT_NOT),
                         F("-0000101  Op. L.2 Prot. Info. : User specified"),
                         O(11, EXT_NOT),
                         F("-11-----  Layer Ident.        : User Info Layer 3 Protocol"),
                         F("---00110  L.3 Protocol Ident. : CCITT Rec. X.25 PLP")};
    EXPECT_EQ(lines, expected);
}

TEST_F(Elements, CauseProgressAndCallState) {
    // The cause octet is split into a class (bits 7 to 5) and a value (bits 4 to 1), but the name
    // belongs to both together: 0x90 is class 1, value 0, that is cause 16.
    EXPECT_EQ(
        ElementLines({0x08, 0x02, 0x80, 0x90}),
        (Lines{Name("00001000", "Cause"), Length("00000010", 2), O(3, EXT_NOT),
               F("-00-----  Coding Standard     : CCITT"), F("---0----  Spare               :"),
               F("----0000  Location            : User"), O(4, EXT_NOT),
               F("-001----  Cause Class         : Normal Event Class 1"),
               F("----0000  Cause Value         : Normal call clearing")}));
    // With octet 3a, and a diagnostic; cause 0x05 has no name.
    EXPECT_EQ(
        ElementLines({0x08, 0x05, 0x02, 0x83, 0x85, 0x31, 0x32}),
        (Lines{Name("00001000", "Cause"), Length("00000101", 5), O(3, EXT_CONT),
               F("-00-----  Coding Standard     : CCITT"), F("---0----  Spare               :"),
               F("----0010  Location            : Local public network"), O(4, EXT_NOT),
               F("-0000011  Recommendation      : X.21"), O(5, EXT_NOT),
               F("-000----  Cause Class         : Normal Event Class 0"),
               F("----0101  Cause Value         : Reversed"),
               O(6, "********  Diagnostic          : 31 32 ")}));
    // 0x88 less its extension bit is description 8. Unlike the cause, the seven bits are shown as
    // one field.
    EXPECT_EQ(
        ElementLines({0x1E, 0x02, 0x81, 0x88}),
        (Lines{Name("00011110", "Progress indicator"), Length("00000010", 2), O(3, EXT_NOT),
               F("-00-----  Coding Standard     : CCITT"), F("---0----  Spare               :"),
               F("----0001  Location            : Local private network"), O(4, EXT_NOT),
               F("-0001000  Progress Descrip.   : In-band info now available")}));
    EXPECT_EQ(ElementLines({0x1E, 0x02, 0x81, 0x86}).back(),
              F("-0000110  Progress Descrip.   : Reservec"));
    // Cause 0x33's text is printed as it stands, misspelt.
    EXPECT_EQ(ElementLines({0x08, 0x02, 0x80, 0xB3}).back(),
              F("----0011  Cause Value         : Bearer capability incompatiable"));
    // Description 9 lies just above the in-band description 8 tested before and has no text of its
    // own.
    EXPECT_EQ(ElementLines({0x1E, 0x02, 0x81, 0x89}).back(),
              F("-0001001  Progress Descrip.   : Reserved"));
    // This element has no extension bit: 0x0A is split as 00 001010, two bits of coding standard
    // and six of state, here 10. It takes a single octet of content, so the second one, 0xEE, is
    // reported as an error and still printed.
    EXPECT_EQ(ElementLines({0x14, 0x02, 0x0A, 0xEE}),
              (Lines{Name("00010100", "Call state"), Length("00000010", 2),
                     " 3    00------  Coding Standard     : CCITT",
                     F("--001010  Call State Value    : Active State"),
                     " 4    ********  Content Error       : EE "}));
    // 0xE2 is 11 100010. The coding standard bits are not part of the state, which is 34 and not
    // 0xE2; back() looks at the state line alone.
    EXPECT_EQ(ElementLines({0x14, 0x01, 0xE2}).back(),
              F("--100010  Call State Value    : Reserved"));
}

TEST_F(Elements, ChannelIdentification) {
    // 0x89 is 1 0 0 0 1 0 01, one line for each field. The meaning of the last two bits hangs on
    // the interface type: 01 is the B1 channel for the basic interface used here.
    EXPECT_EQ(
        ElementLines({0x18, 0x01, 0x89}),
        (Lines{Name("00011000", "Channel identification"), Length("00000001", 1), O(3, EXT_NOT),
               F("-0------  Interface Ident.    : Implicitly identified"),
               F("--0-----  Interface Type      : Basic interface"),
               F("---0----  Spare               :"), F("----1---  Preferred/Exclusive : Exclusive"),
               F("-----0--  D-channel Indicator : Not D-channel"),
               F("------01  Info. Channel Sel.  : B1 channel")}));
    // Explicit interface of the other type: the channel numbers, two
    // octet numbers each.
    const Lines numbers = ElementLines({0x18, 0x05, 0xE1, 0x05, 0x83, 0x01, 0x97});
    // Nine lines are skipped: name, length and the seven of octet 3. 0xE1 sets the explicit and
    // the interface type bits, so an interface octet and a channel type octet follow. In 0x83 bit
    // 5 is clear, which means numbers: 0x01 is channel 1 with more to come, and 0x97 without its
    // top bit is 23, the last one. As each channel octet uses up two numbers, the display reaches
    // 9 for an element of seven octets. The interface number is padded to three columns, hence the
    // trailing blanks.
    EXPECT_EQ(Lines(numbers.begin() + 9, numbers.end()),
              (Lines{O(4, EXT_CONT), F("-0000101  Interface Ident.    : 5  "), O(5, EXT_NOT),
                     F("-00-----  Coding Standard     : CCITT"),
                     F("---0----  Number/Map          : Channel is indicated by the number"),
                     F("----0011  Channel/Map Type    : B-channel units"), O(6, EXT_CONT),
                     O(7, "********  Channel Number      : 1"), O(8, EXT_NOT),
                     O(9, "********  Channel Number      : 23")}));
    const Lines map = ElementLines({0x18, 0x04, 0xE1, 0x05, 0x93, 0xFF});
    // 0x93 differs from 0x83 above in bit 5, which selects the slot map. A map octet is printed
    // with all its eight bits, 0xFF as 255, whereas a channel number gives up its top bit to the
    // extension.
    EXPECT_EQ(map.back(), O(6, "********  Slot Map            : 255"));
}

TEST_F(Elements, NumbersAndSubaddresses) {
    // 0x01 has its extension bit clear, so 0x80 is read as the presentation and screening octet
    // and the digits start at octet 5. Were the bit ignored, 0x80 would be printed as the first
    // digit.
    EXPECT_EQ(ElementLines({0x6C, 0x06, 0x01, 0x80, '1', '2', '3', '4'}),
              (Lines{Name("01101100", "Calling party number"), Length("00000110", 6),
                     O(3, EXT_CONT), F("-000----  Type of Number      : Unknown"),
                     F("----0001  Numbering Plan Id.  : ISDN/Telephony numbering plan"),
                     O(4, EXT_NOT), F("-00-----  Presentation Ind.   : Presentation allowed"),
                     F("---000--  Spare               :"),
                     F("------00  Screening Indicator : User-provided, not screened"),
                     O(5, "********  Number Digits       : 1234")}));
    // 0x21 is 0 010 0001, a national number with octet 3a following; 0xA3 is 1 01 000 11,
    // restricted and provided by the network.
    EXPECT_EQ(ElementLines({0x4C, 0x03, 0x21, 0xA3, '9'}),
              (Lines{Name("01001100", "Connected number"), Length("00000011", 3), O(3, EXT_CONT),
                     F("-010----  Type of Number      : National number"),
                     F("----0001  Numbering Plan Id.  : ISDN/Telephony numbering plan"),
                     O(4, EXT_NOT), F("-01-----  Presentation Ind.   : Presentation restricted"),
                     F("---000--  Spare            :"),
                     F("------11  Screening Indicator : Network provided"),
                     O(5, "********  Number Digits       : 9")}));
    // 0xC1 has the extension bit set, so there is no presentation octet and the digits begin at
    // octet 4. They are run together on one numbered line.
    EXPECT_EQ(ElementLines({0x70, 0x04, 0xC1, '5', '6', '7'}),
              (Lines{Name("01110000", "Called party number"), Length("00000100", 4), O(3, EXT_NOT),
                     F("-100----  Type of Number      : Subscriber number"),
                     F("----0001  Numbering Plan Id.  : ISDN/Telephony numbering plan"),
                     " 4    ********  Number Digits       : 567"}));
    // Type 000 (NSAP) makes the first octet behind octet 3 an AFI, printed in hexadecimal as 50H,
    // and the characters start one octet later.
    EXPECT_EQ(
        ElementLines({0x6D, 0x04, 0x80, 0x50, 'A', 'B'}),
        (Lines{Name("01101101", "Calling party subaddress"), Length("00000100", 4), O(3, EXT_NOT),
               F("-000----  Type of Subaddress  : NSAP (X.213/ISO 8348 AD2)"),
               F("----0---  Odd/Even Indicator  : Even number or address signals"),
               F("-----000  Spare               :"), O(4, "********  AFI Code            : 50H"),
               O(5, "********  Subaddress Info.    : AB")}));
    // 0xA8 is 1 010 1 000: with a user-specified type no AFI is split off, so 0x05 belongs to the
    // information and appears as a dot in front of the C.
    EXPECT_EQ(
        ElementLines({0x71, 0x03, 0xA8, 0x05, 'C'}),
        (Lines{Name("01110001", "Called party subaddress"), Length("00000011", 3), O(3, EXT_NOT),
               F("-010----  Type of Subaddress  : User specified"),
               F("----1---  Odd/Even Indicator  : Odd number or address signals"),
               F("-----000  Spare            :"), O(4, "********  Subaddress Info.    : .C")}));
    // A single hexadecimal digit is padded with a blank and not with a zero. The AFI is also the
    // last line: with nothing behind it no empty information line is printed.
    EXPECT_EQ(ElementLines({0x6D, 0x02, 0x80, 0x05}).back(),
              O(4, "********  AFI Code            :  5H"));
    // The connected subaddress has no AFI octet.
    EXPECT_EQ(ElementLines({0x4D, 0x02, 0x80, 'Z'}).back(),
              O(4, "********  Subaddress Info.    : Z"));
}

// These elements have neither extension bits nor fields: the content is one run of characters
// under the number of octet 3. Every octet keeps one column, so the seven octets of the display
// text below give seven characters, and 0xE9, above the ASCII range, passes through unchanged.
TEST_F(Elements, CharacterElementsPrintControlOctetsAsDots) {
    EXPECT_EQ(ElementLines({0x2C, 0x03, '1', '2', '#'}),
              (Lines{Name("00101100", "Keypad"), Length("00000011", 3),
                     " 3    ********  Keypad Information  : 12#"}));
    // A CR LF, a NUL and DEL would forge or cut lines in a saved log.
    EXPECT_EQ(ElementLines({0x28, 0x07, 'a', '\r', '\n', 'b', 0x00, 0x7F, 0xE9}).back(),
              " 3    ********  Display Information : a..b..\xE9");
    EXPECT_EQ(ElementLines({0x10, 0x02, 'i', 'd'}).back(),
              " 3    ********  Call Identity       : id");
    EXPECT_EQ(ElementLines({0x3A, 0x03, '0', '1', '2'}),
              (Lines{Name("00111010", "Service profile identification"), Length("00000011", 3),
                     " 3    ********  SPID                : 012"}));
}

TEST_F(Elements, ContentElementsAreDumpedTenOctetsALine) {
    std::vector<std::uint8_t> facility{0x1C, 12};
    // Twelve octets are two more than a line takes. Counting up from 0xA0 gives each octet its own
    // value, so a lost or repeated one at the line break shows.
    for (int i = 0; i < 12; ++i) {
        facility.push_back(static_cast<std::uint8_t>(0xA0 + i));
    }
    // The 38 blanks are the six number columns, the eight asterisks with two blanks, and the 22
    // characters of the label with its colon, which puts AA right under A0. Each octet is printed
    // with a blank behind it, also the last, so the expected lines end in one.
    EXPECT_EQ(ElementLines(facility),
              (Lines{Name("00011100", "Facility"), Length("00001100", 12),
                     O(3, "********  Content             : A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 "),
                     std::string(38, ' ') + "AA AB "}));
    EXPECT_EQ(ElementLines({0x32, 0x01, 0x07}).back(), O(3, "********  Content     : 07 "));
    // Exactly ten octets: one line.
    EXPECT_EQ(ElementLines({0x20, 10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}).size(), 3u);
    // Unknown identifiers, 0x0C and 0x50 among them; an empty element.
    EXPECT_EQ(ElementLines({0x0C, 0x02, 0x12, 0x34}),
              (Lines{Name("00001100", "Unknown"), Length("00000010", 2),
                     " 3    ********  Content             : 12 34 "}));
    // An element without content ends with its length line; no empty content line is added.
    EXPECT_EQ(ElementLines({0x50, 0x00}),
              (Lines{Name("01010000", "Unknown"), Length("00000000", 0)}));
    // After a length of zero the next octet starts a new element. 0xA1 has its top bit set and is
    // an element of a single octet: it gets a name line but no length line, and nothing after it
    // is taken for a length.
    EXPECT_EQ(ElementLines({0x1C, 0x00, 0xA1}),
              (Lines{Name("00011100", "Facility"), Length("00000000", 0),
                     Name("10100001", "Sending complete")}));
}

TEST_F(Elements, SignalSwitchhookAndOtherFields) {
    // The signal value is the whole octet, without an extension bit, so all eight bits appear in
    // the picture.
    EXPECT_EQ(ElementLines({0x34, 0x01, 0x3F}),
              (Lines{Name("00110100", "Signal"), Length("00000001", 1),
                     " 3    00111111  Signal Value        : Tones off"}));
    EXPECT_EQ(ElementLines({0x34, 0x01, 0x10}).back(),
              " 3    00010000  Signal Value        : Reversed");
    // 0x43 is pattern 3 counted from 0x40.
    EXPECT_EQ(ElementLines({0x34, 0x01, 0x43}).back(),
              " 3    01000011  Signal Value        : Alerting on - pattern 3");
    // Only bit 1 carries the value. The top bit, set in 0x81, is shown as part of the spare field
    // and not as an extension bit.
    EXPECT_EQ(ElementLines({0x36, 0x01, 0x81}),
              (Lines{Name("00110110", "Switchhook"), Length("00000001", 1),
                     O(3, "1000000-  Spare               :"),
                     F("-------1  Switchhook Value    : Off-hook")}));
    // 0xA9 is 1 01 01001, giving 1 and terminal 9; these fields are printed as decimal numbers
    // instead of names. The element is complete after octet 4, so 0x77 is a content error.
    EXPECT_EQ(ElementLines({0x3B, 0x03, 0x05, 0xA9, 0x77}),
              (Lines{Name("00111011", "Endpoint identifier"), Length("00000011", 3), O(3, EXT_CONT),
                     F("-0000101  User Service Ident. : 5"), O(4, EXT_NOT),
                     F("-01-----  Interprefer         : 1"), F("---01001  Terminal Ident.     : 9"),
                     O(5, "********  Content Error       : 77 ")}));
    // The octet beyond the class is dumped as plain content here, whereas the endpoint identifier
    // above calls its surplus octet an error. 0x87 is 1 0000 111, class 7.
    EXPECT_EQ(ElementLines({0x79, 0x02, 0x87, 0x01}),
              (Lines{Name("01111001", "Restart indicator"), Length("00000010", 2), O(3, EXT_NOT),
                     F("-0000---  Spare               :"),
                     F("-----111  Class               : All interface"),
                     O(4, "********  Content             : 01 ")}));
    // Octets 4 and 5 carry the same seven bits, 1011110, but get different names: the
    // characteristics and their extension are looked up separately. Octet 5 is read as the
    // extension because 0x5E has its top bit clear.
    EXPECT_EQ(
        ElementLines({0x7D, 0x03, 0x91, 0x5E, 0xDE}),
        (Lines{Name("01111101", "High layer compatibility"), Length("00000011", 3), O(3, EXT_NOT),
               F("-00-----  Coding standard     : CCITT"),
               F("---100--  Interpretation      : First HLC Id. to be used"),
               F("------01  Presentation method : High layer protocol profile"), O(4, EXT_CONT),
               F("-1011110  HL characteristics  : Reserved for Maintenance"), O(5, EXT_NOT),
               F("-1011110  Ext. HLC ident.     : Not available for assignment")}));
    // The octets are plain binary, not BCD, and are printed in decimal with at least two digits:
    // 99 stays 99 and 1 becomes 01. Each has its own octet number.
    EXPECT_EQ(ElementLines({0x29, 0x06, 99, 1, 2, 3, 4, 5}),
              (Lines{Name("00101001", "Date/Time"), Length("00000110", 6),
                     " 3    ********  Year                : 99",
                     " 4    ********  Month               : 01",
                     " 5    ********  Day                 : 02",
                     " 6    ********  Hour                : 03",
                     " 7    ********  Minute              : 04"}));
    // Behind the type octet the text is dumped in hexadecimal, 0x41 as 41 and not as the letter A,
    // unlike the Display element, which prints characters.
    EXPECT_EQ(ElementLines({0x2A, 0x02, 0x80, 0x41}),
              (Lines{Name("00101010", "Display text"), Length("00000010", 2), O(3, EXT_NOT),
                     F("-0000000  Display Type        : Normal"),
                     O(4, "********  Content             : 41 ")}));
    // 0xF9 without its extension bit is 1111001, description 121.
    EXPECT_EQ(ElementLines({0x27, 0x01, 0xF9}),
              (Lines{Name("00100111", "Notification"), Length("00000001", 1), O(3, EXT_NOT),
                     F("-1111001  Noti. Description   : Remote hold")}));
    // The low four bits of 0x82 are the type, 2; the rest of the element is the charge as
    // characters, starting at octet 4.
    EXPECT_EQ(ElementLines({0x01, 0x03, 0x82, '1', '0'}),
              (Lines{Name("00000001", "Advice of charge"), Length("00000011", 3), O(3, EXT_NOT),
                     F("-000----  Spare               :"),
                     F("----0010  Information Type    : Total of charge"),
                     O(4, "********  Charge Expression   : 10")}));
    // Three octets with three layouts: a type in the low four bits, an identification in seven
    // bits, and a third octet without an extension bit, whose eight bits are all in the picture.
    EXPECT_EQ(ElementLines({0x06, 0x03, 0x81, 0x85, 0x07}),
              (Lines{Name("00000110", "General notification"), Length("00000011", 3), O(3, EXT_NOT),
                     F("-000----  Spare               :"),
                     F("----0001  Notification Type   : Failure report"), O(4, EXT_NOT),
                     F("-0000101  Notification Ident. : Reversed"),
                     O(5, "00000111  Extra Noti. Info.   : Reserved")}));
    // The identification is 5 as above, but under notification type 5 instead of 1. The expected
    // text is another one, so the type takes part in choosing it.
    EXPECT_EQ(ElementLines({0x06, 0x02, 0x85, 0x85}).back(),
              F("-0000101  Notification Ident. : Reserved"));
}

TEST_F(Elements, UserUserInformationByItsDiscriminator) {
    // Discriminator 0x04 announces IA5 characters, so the user octets are printed as text.
    EXPECT_EQ(ElementLines({0x7E, 0x03, 0x04, 'h', 'i'}),
              (Lines{Name("01111110", "User-user information"), Length("00000011", 3),
                     O(3, "00000100  Protocol Descrimi.  : IA5 characters"),
                     O(4, "********  User Information    : hi")}));
    // The same two octets under discriminator 0x08 come out as hexadecimal, 68 69: the
    // discriminator decides the form as well as the name.
    EXPECT_EQ(ElementLines({0x7E, 0x03, 0x08, 'h', 'i'}).back(),
              O(4, "********  User Information    : 68 69 "));
    // Single values and members of the ranges around them. Neighbours such as 0xFE and 0xFF have
    // different names, which pins the upper end of a range.
    const struct {
        std::uint8_t pd;
        const char* name;
    } names[] = {{0x00, "User-specific protocol"},
                 {0x05, "Reserved"},
                 {0x07, "CCITT V.120 rate adaption"},
                 {0x10, "Reserved for other network layer"},
                 {0x45, "National use"},
                 {0x4F, "Reserved for ETSI use"},
                 {0xFE, "Reserved for other network layer"},
                 {0xFF, "Reserved"}};
    for (const auto& n : names) {
        // Each element has the discriminator as its only content, so its line is the third, behind
        // name and length. The first 16 characters, six number columns, eight bits and two blanks,
        // are left out of the comparison.
        EXPECT_EQ(ElementLines({0x7E, 0x01, n.pd})[2].substr(16),
                  std::string("Protocol Descrimi.  : ") + n.name);
    }
}

TEST_F(Elements, ElementPastTheStoredOctetsIsShownAsFarAsItGoesAndMarked) {
    // The length octet says 9 but three octets are stored. The length line keeps the coded 9, the
    // fields and the two digits present are decoded as usual, and the mark comes last with both
    // counts.
    EXPECT_EQ(ElementLines({0x6C, 0x09, 0x81, '1', '2'}),
              (Lines{Name("01101100", "Calling party number"), Length("00001001", 9), O(3, EXT_NOT),
                     F("-000----  Type of Number      : Unknown"),
                     F("----0001  Numbering Plan Id.  : ISDN/Telephony numbering plan"),
                     O(4, "********  Number Digits       : 12"),
                     F("********  Element cut       : 3 of 9 octets stored")}));
    // With the identifier alone the name is Unknown, although 0x6C has one as soon as a length
    // octet follows, as in the case above. There is no length line.
    EXPECT_EQ(ElementLines({0x6C}),
              (Lines{Name("01101100", "Unknown"),
                     F("********  Element cut       : the length octet is not stored")}));
    // The length octet is the last one stored: the name is known again and the coded length is
    // shown, but there is no octet 3 to decode, only the mark.
    EXPECT_EQ(ElementLines({0x04, 0x05}),
              (Lines{Name("00000100", "Bearer capability"), Length("00000101", 5),
                     F("********  Element cut       : 0 of 5 octets stored")}));
}

} // namespace
} // namespace orva::logview
