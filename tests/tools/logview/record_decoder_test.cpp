// The record decoder: the title and dump of B-channel data, the CAPI line,
// the texts' expansion and wrap, the WAN traces and their names, each as
// the viewer prints it (trailing blanks included); and the records it must
// survive: fields the stored bytes do not hold, slots above 15, and
// records whose lines do not fit the line buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logview_test_support.h"

namespace orva::logview {
namespace {

using testing::Bytes;
using testing::DecodeRecord;
using testing::Line;
using testing::MakeRecord;
using testing::RecordHead;
using testing::Segment;
using testing::Texts;

// Eighteen blanks are the width of the four-character slot label and the 14-character time stamp,
// so continuation and dump lines start in the column where the first line's text starts.
const std::string W(18, ' ');
// The label shows the slot counted from 1, so records that leave the slot unset are expected under
// "#01-", while slot 2 gives "#03-" and slot 15 gives "#16-".
const std::string HEAD = std::string("#01-") + testing::TEST_TIME_TEXT;

// Each byte's value is its own offset, so a dump line shows directly which part of the data it was
// taken from. The cast would start again at 0 after 255; the callers here stay at 40 or below.
std::vector<std::uint8_t> Counting(int n) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(static_cast<std::uint8_t>(i));
    }
    return out;
}

// Writes the least significant byte first whatever the host's byte order is, as the decoder reads
// its fields: 0x8000002C becomes 2C 00 00 80.
std::vector<std::uint8_t> Le32(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        }
    }
    return out;
}

// Some tests switch the monitor to another dump width. Setting it up again before each test puts
// back the byte dump, so no result depends on the order in which the tests run.
class RecordDecoder : public ::testing::Test {
  protected:
    void SetUp() override { testing::UseTestMonitor(); }
};

// The dump puts 32 data bytes on a line in each of the three widths, so 40 bytes give a full line
// and one of 8. Wider words are printed as little-endian values: bytes 20 21 appear as 2120, and
// bytes 00 01 02 03 as 03020100. A last word that is only partly stored is filled up with zeros on
// its high side.
TEST_F(RecordDecoder, BChannelDataIsATitleAndADumpByTheDumpWidth) {
    // The title takes its byte count from secondLength and not from the payload, so the two have
    // to be set to agree here. Direction 1 is shown as RX and 0 as TX.
    RecordHead b1{.type = 1, .category = CATEGORY_B1, .direction = 1, .secondLength = 40};
    const auto lines = DecodeRecord(MakeRecord(b1, Counting(40)));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (Line{{0x1000, "#01-"},
                              {0x808080, testing::TEST_TIME_TEXT},
                              {0xFFFFFF, "[B1] RX:  40 BYTES "}}));
    EXPECT_EQ(lines[1],
              (Line{{0x808080, W + "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 "
                                   "13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F "}}));
    EXPECT_EQ(Texts(lines)[2], W + "20 21 22 23 24 25 26 27 ");

    // From here the dump is in 16-bit words. The second dump line still begins at byte 32, so its
    // first word is made of bytes 20 and 21.
    testing::UseTestMonitor(1);
    RecordHead b2{.type = 1, .category = CATEGORY_B2, .direction = 0, .secondLength = 40};
    auto words = DecodeRecord(MakeRecord(b2, Counting(40)));
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(Texts(words)[0], HEAD + "[B2] TX:  40 BYTES ");
    EXPECT_EQ(Texts(words)[2], W + "2120 2322 2524 2726 ");

    // 32-bit words; three bytes left make one more word.
    testing::UseTestMonitor(2);
    // 35 bytes leave 20 21 22 for the second line, and the missing fourth byte reads as 0, hence
    // 00222120.
    words = DecodeRecord(MakeRecord(b2, Counting(35)));
    ASSERT_EQ(words.size(), 3u);
    // Skips the 18 blanks of indent and compares two words, each of eight digits and a blank.
    EXPECT_EQ(Texts(words)[1].substr(18, 18), "03020100 07060504 ");
    EXPECT_EQ(Texts(words)[2], W + "00222120 ");
    // An odd byte in 16-bit words.
    testing::UseTestMonitor(1);
    // Byte 32 is alone on the second line, and its missing high byte is printed as 00.
    EXPECT_EQ(Texts(DecodeRecord(MakeRecord(b2, Counting(33))))[2], W + "0020 ");
}

// A record may hold fewer bytes than the transfer it reports. The title must keep the reported
// 300, while the dump must stop after the 4 stored bytes instead of running on to the reported
// length.
TEST_F(RecordDecoder, BChannelTitleShowsTheFullLengthAndTheDumpTheStoredBytes) {
    RecordHead head{.type = 1, .category = CATEGORY_B1, .direction = 1, .secondLength = 300};
    const auto lines = Texts(DecodeRecord(MakeRecord(head, Counting(4))));
    EXPECT_EQ(lines, (std::vector<std::string>{HEAD + "[B1] RX:  300 BYTES ", W + "00 01 02 03 "}));
    // Nothing stored: the title alone.
    EXPECT_EQ(Texts(DecodeRecord(MakeRecord(head, {}))),
              (std::vector<std::string>{HEAD + "[B1] RX:  300 BYTES "}));
}

// Builds a message with a 12-byte header: total length at 0, the constant 1 at 2, command at 4,
// sub-command at 5, number at 6 and cid at 8, with multi-byte fields stored low byte first. The
// tail follows at offset 12, which is where the manufacturer cases put their function code.
std::vector<std::uint8_t> CapiMessage(std::uint8_t command, std::uint8_t sub, std::uint32_t cid,
                                      std::uint16_t number, std::vector<std::uint8_t> tail = {}) {
    std::vector<std::uint8_t> m{0,
                                0,
                                1,
                                0,
                                command,
                                sub,
                                static_cast<std::uint8_t>(number),
                                static_cast<std::uint8_t>(number >> 8)};
    for (int i = 0; i < 4; ++i) {
        m.push_back(static_cast<std::uint8_t>(cid >> (8 * i)));
    }
    m = testing::Join(m, tail);
    // The length can be filled in only after the tail is joined, because it counts the whole
    // message: a tail of 6 bytes gives 18, stored as 12 00.
    m[0] = static_cast<std::uint8_t>(m.size());
    m[1] = static_cast<std::uint8_t>(m.size() >> 8);
    return m;
}

// The command and the sub-command are named separately, so an unknown command still gets its
// suffix: 0x06 with 0x81 gives "UNKNOWN CAPI COMMAND_CONF". Sub-command 0x84 adds no suffix, as
// CAPI_ALERT shows. The reference prints the cid as eight hex digits and the number in decimal.
TEST_F(RecordDecoder, CapiMessagesShowCommandReferenceAndManufacturerFunction) {
    const RecordHead capi{.type = 2, .category = CATEGORY_CAPI};
    // The manufacturer cases carry a second category bit beside the CAPI one. The expected colours
    // are the same for both heads, so the CAPI bit has to win over the WAN bit.
    const RecordHead manu{.type = 2, .category = CATEGORY_CAPI | CATEGORY_WAN_HIGH};
    struct Case {
        RecordHead head;
        std::vector<std::uint8_t> message;
        std::string title;
        std::string reference;
    };
    // A known manufacturer function follows the bracket directly, while the unknown text begins
    // with a blank of its own. Codes 39 and 40 lie on either side of the end of one run of names,
    // and the codes with the top bit set are looked up as well, with 0x80000009 having no name
    // there.
    const Case cases[] = {
        {capi, CapiMessage(0x02, 0x80, 0x101, 42), "CAPI_CONNECT_REQ", "--00000101  [42]"},
        {capi, CapiMessage(0x86, 0x83, 0x10101, 7), "CAPI_DATA_B3_RESP", "--00010101  [7]"},
        {capi, CapiMessage(0x06, 0x81, 1, 0), "UNKNOWN CAPI COMMAND_CONF", "--00000001  [0]"},
        {capi, CapiMessage(0x01, 0x84, 1, 0), "CAPI_ALERT", "--00000001  [0]"},
        {manu, CapiMessage(0xFF, 0x80, 1, 3, Le32({0x80000009})), "CAPI_MANUFACTURER_REQ",
         "--00000001  [3] UNKNOWN MANU ID - 0X80000009"},
        {manu, CapiMessage(0xFF, 0x82, 1, 3, Le32({39})), "CAPI_MANUFACTURER_IND",
         "--00000001  [3]MANU_CARD_ATCMD_MODE"},
        {manu, CapiMessage(0xFF, 0x82, 1, 3, Le32({40})), "CAPI_MANUFACTURER_IND",
         "--00000001  [3] UNKNOWN MANU ID - 0X00000028"},
        {manu, CapiMessage(0xFF, 0x81, 1, 3, Le32({0x8000002C})), "CAPI_MANUFACTURER_CONF",
         "--00000001  [3]MANU_ORVA_ASSIGN_CONTROLLER"},
        // The code is not stored: it reads as 0.
        {manu, CapiMessage(0xFF, 0x80, 1, 3), "CAPI_MANUFACTURER_REQ",
         "--00000001  [3] UNKNOWN MANU ID - 0X00000000"},
    };
    for (const Case& c : cases) {
        const auto lines = DecodeRecord(MakeRecord(c.head, c.message));
        // Leaves the test when the title or the dump is missing, before lines[0] is read from a
        // list that may be empty.
        ASSERT_GE(lines.size(), 2u) << c.title;
        EXPECT_EQ(lines[0], (Line{{0x1000, "#01-"},
                                  {0x808000, testing::TEST_TIME_TEXT},
                                  {0xFFFF00, c.title},
                                  {0x808000, c.reference}}))
            << c.title;
        // One title line plus the dump at 16 bytes a line, rounded up: a message of 12 or of 16
        // bytes gives 2 lines, and one of 18 gives 3.
        EXPECT_EQ(lines.size(), 1 + (c.message.size() + 15) / 16) << c.title;
    }
    // Checks the byte order in the dump, which shows the message as stored: number 42 is 2A 00 and
    // cid 0x101 is 01 01 00 00. The 18 bytes leave two for the second line.
    const auto dump =
        Texts(DecodeRecord(MakeRecord(capi, CapiMessage(0x02, 0x80, 0x101, 42, Counting(6)))));
    EXPECT_EQ(dump[1], W + "12 00 01 00 02 80 2A 00 01 01 00 00 00 01 02 03 ");
    EXPECT_EQ(dump[2], W + "04 05 ");
}

// A field counts as stored only when all of its bytes are. The second message ends after 7 bytes,
// in the middle of the number, so the number is shown as 0 and not as the 5 of its one stored
// byte. With no sub-command stored, the title has no suffix either.
TEST_F(RecordDecoder, CapiRecordShorterThanItsHeaderReadsTheMissingFieldsAsZero) {
    const RecordHead capi{.type = 2, .category = CATEGORY_CAPI};
    EXPECT_EQ(Texts(DecodeRecord(MakeRecord(capi, {}))),
              (std::vector<std::string>{HEAD + "UNKNOWN CAPI COMMAND--00000000  [0]"}));
    // Command and sub-command stored, the rest not.
    EXPECT_EQ(Texts(DecodeRecord(MakeRecord(capi, {0x0C, 0, 1, 0, 0x02, 0x82, 5})))[0],
              HEAD + "CAPI_CONNECT_IND--00000000  [0]");
}

TEST_F(RecordDecoder, TextsExpandTabsAndWrapUnderTheirTimeStamp) {
    const RecordHead text{.type = 3, .category = CATEGORY_D, .slot = 2};
    const std::string head = std::string("#03-") + testing::TEST_TIME_TEXT;
    // Adds the NUL that ends a stored text, so that these cases test tabs and wrapping alone; the
    // test after this one leaves it out.
    auto decode = [&](const std::string& t, RecordHead fields) {
        auto data = Bytes(t);
        data.push_back(0);
        return DecodeRecord(MakeRecord(fields, data));
    };
    // A tab is five blanks.
    auto lines = decode("a\tb", text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (Line{{0x1002, "#03-"},
                              {0x008080, std::string(testing::TEST_TIME_TEXT) + "a     b"}}));
    // Near column 96 a tab fills to 96 only: 14 + 80 characters, then 2
    // blanks, of which the first line of 95 characters takes one; past 96
    // a tab adds nothing.
    const std::string eighty(80, 'x');
    // The columns are counted from the time stamp and leave out the slot label. The first line
    // therefore has room for 95 - 14 = 81 characters of text: the 80 letters and one of the tab's
    // two blanks.
    EXPECT_EQ(Texts(decode(eighty + "\tb", text)),
              (std::vector<std::string>{head + eighty + " ", W + " b"}));
    // The time stamp, the 80 letters and "yy" already make 96 characters, so both tabs vanish. The
    // second y is the 96th character and moves to the next line.
    EXPECT_EQ(Texts(decode(eighty + "yy\t\tb", text)),
              (std::vector<std::string>{head + eighty + "y", W + "yb"}));
    // 200 characters: 95 on the first line with the time stamp, then 77 a line.
    std::string twoHundred;
    // A running alphabet instead of one repeated letter makes a character lost or doubled at a
    // wrap visible in the comparison.
    for (int i = 0; i < 200; ++i) {
        twoHundred += static_cast<char>('a' + i % 26);
    }
    lines = decode(twoHundred, text);
    // 200 characters split into 81, 77 and 42. A continuation line has 77 because its 18 blanks
    // count towards the 95.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Texts(lines)[0], head + twoHundred.substr(0, 81));
    EXPECT_EQ(Texts(lines)[1], W + twoHundred.substr(81, 77));
    EXPECT_EQ(Texts(lines)[2], W + twoHundred.substr(158));
    // An empty text line ends the output; a newline starts a line.
    EXPECT_EQ(Texts(decode("first\n\nthird", text)), (std::vector<std::string>{head + "first"}));
    // The newline at the end leaves only an empty line behind it, which ends the output, so no
    // blank third line appears.
    EXPECT_EQ(Texts(decode("one\ntwo\n", text)),
              (std::vector<std::string>{head + "one", W + "two"}));
    // A monitor text is drawn in the slot's colour; carriage returns stay.
    const RecordHead system{.type = 6, .category = CATEGORY_SYSTEM, .slot = 15};
    lines = decode("r\rs", system);
    EXPECT_EQ(lines[0],
              (Line{{0x100F, "#16-"}, {0x100F, std::string(testing::TEST_TIME_TEXT) + "r\rs"}}));
}

// The stored length is the second limit of a text beside its NUL: without a NUL the decoder must
// stop after "abc" and not read on into whatever follows the record.
TEST_F(RecordDecoder, TextWithoutItsNulEndsAtTheRecordsEnd) {
    const RecordHead text{.type = 3, .category = CATEGORY_CAPI};
    EXPECT_EQ(Texts(DecodeRecord(MakeRecord(text, Bytes("abc")))),
              (std::vector<std::string>{HEAD + "abc"}));
}

// A trace begins with four 32-bit words, and the data starts at offset 16. A caller may pass fewer
// words when the trace's kind does not need them all, as the call-state cases with three words do;
// such a payload must have no data, since the data would then land in the place of the missing
// words.
std::vector<std::uint8_t> Wan(std::initializer_list<std::uint32_t> head,
                              std::vector<std::uint8_t> data = {}) {
    auto out = Le32(head);
    return testing::Join(out, data);
}

// The first word selects the layout, and the others change their meaning with it. Where a status
// line is printed, it names the third word and shows the fourth word and the data length in
// brackets. That length is the stored size less 16 and is printed signed, so the 7-byte trace
// shows -9 and the empty one -16. The 7-byte trace also holds just three bytes of its second word,
// which is therefore read as 0 as a whole.
TEST_F(RecordDecoder, WanTracesShowTheirTitleStatusAndDump) {
    const RecordHead low{.type = 5, .category = CATEGORY_WAN_LOW};
    const RecordHead high{.type = 5, .category = CATEGORY_WAN_HIGH};
    struct Case {
        RecordHead head;
        std::vector<std::uint8_t> payload;
        std::vector<std::string> lines;
    };
    // Kinds 1 and 2 name their second word as an NDIS identifier, 3 and 4 as a TAPI one. Kind 10
    // takes its message code from the third data word, and that code decides how the later words
    // are read: 0x40 is BUSY after code 2 but INSERVICE after code 8, and the unknown code 3
    // leaves the title alone. Kind 11 prints its link again as a status, because both are the
    // third word. Kinds 13 and 99 have no title, so 18 blanks and the status share the first line.
    const Case cases[] = {
        {low,
         Wan({1, 0x00010107, 0, 0}, {1, 2}),
         {HEAD + "NdisQueryInfo : OID_GEN_LINK_SPEED", W + "NDIS_STATUS_SUCCESS - [0][2]",
          W + "01 02 "}},
        {low,
         Wan({1, 0x00012345, 0xC0010014, 7}),
         {HEAD + "NdisQueryInfo : OID_UNKNOWN - 12345", W + "NDIS_STATUS_NOT_INDICATING - [7][0]"}},
        {low,
         Wan({2, 0x04010108, 0xC0010027, 0}),
         {HEAD + "NdisSetInfo   : OID_WAN_SET_LINK_INFO",
          W + "NDIS_STATUS_INCOMPATABLE_QOS - [0][0]"}},
        {low,
         Wan({3, 0x0703019B, 0x12345678, 0}),
         {HEAD + "TapiQueryInfo : OID_TAPI_PHONE_CLOSE", W + "UNKNOWN_STATUS-12345678 - [0][0]"}},
        {low,
         Wan({4, 0x0703019C, 0, 0}),
         {HEAD + "TapiSetInfo   : OID_TAPI_UNKNOWN - 703019C", W + "NDIS_STATUS_SUCCESS - [0][0]"}},
        {high,
         Wan({5, 0x8000, 0x3}),
         {HEAD + "TapiCallState : Cur - UNKNOWN(8000); New - UNKNOWN(3)"}},
        {high, Wan({7, 0x1, 0x4000}), {HEAD + "TapiCallState : Cur - IDLE; New - DISCONNECTED"}},
        {high,
         Wan({6, 0x80000, 0x100000}),
         {HEAD + "TapiDevState : Cur - LOCK; New - UNKNOWN(100000)"}},
        {high, Wan({8, 0, 0, 0}), {HEAD + "TapiResetHandler"}},
        {high, Wan({9, 0x100, 0, 0}), {HEAD + "TapiCallTimerHandler : CONNECTED"}},
        {high,
         Wan({10, 0xABC, 0, 0}, Le32({1, 2, 3, 4, 5, 6})),
         {HEAD + "IndicateTapiStatus : MiniportAdapterHandle = ABC"}},
        {high,
         Wan({10, 0xABC, 0, 0}, Le32({0x11, 0x22, 2, 0x40, 0, 0})),
         {HEAD + "IndicateTapiStatus : MiniportAdapterHandle = ABC",
          W + "Message             : LINE_CALLSTATE", W + "TAPI Line Handle    : 11",
          W + "TAPI Call Handle    : 22", W + "TAPI Call State     : BUSY"}},
        {high,
         Wan({10, 0xABC, 0, 0}, Le32({0x11, 0x22, 8, 0x40, 0, 0})),
         {HEAD + "IndicateTapiStatus : MiniportAdapterHandle = ABC",
          W + "Message             : LINE_LINEDEVSTATE", W + "TAPI Line Handle    : 11",
          W + "TAPI Call Handle    : 22", W + "TAPI Dev State      : INSERVICE"}},
        // The parameters past the stored data read as 0.
        {high,
         Wan({10, 0xABC, 0, 0}, Le32({0x11, 0x22, 500, 0x33})),
         {HEAD + "IndicateTapiStatus : MiniportAdapterHandle = ABC",
          W + "Message             : LINE_NEWCALL", W + "TAPI Line Handle    : 11",
          W + "Link Handle         : 33", W + "TAPI Call Handle    : 0"}},
        {high,
         Wan({11, 0x1F, 0x2E, 0}),
         {HEAD + "Link Allocate : TAPI Line Handle = 1F; Link = 2E",
          W + "UNKNOWN_STATUS-0000002e - [0][0]"}},
        {high,
         Wan({12, 0x1F, 0x2E, 0}),
         {HEAD + "Link Release : TAPI Line Handle = 1F; Link = 2E"}},
        {high,
         Wan({13, 0, 0x103, 9}, {0xAA}),
         {HEAD + W + "NDIS_STATUS_PENDING - [9][1]", W + "AA "}},
        {high,
         Wan({99, 0, 0xC0012029, 0}),
         {HEAD + W + "NDIS_STATUS_TAPI_DISCONNECTMODE_CONGESTION - [0][0]"}},
        {high,
         Wan({14, 0x77, 0x40010009, 0}, Le32({0x55})),
         {HEAD + "IndicateNdisStatus : Link = 77", W + "Message             : WAN LINE DOWN",
          W + "NdisLinkContext     : 55", W + "NDIS_STATUS_WAN_LINE_DOWN - [0][4]",
          W + "55 00 00 00 "}},
        {high,
         Wan({14, 0x77, 0x4001000A, 0}, Le32({0x55, 3})),
         {HEAD + "IndicateNdisStatus : Link = 77", W + "Message             : WAN FRAGMENT",
          W + "NdisLinkContext     : 55", W + "Errors              : 3",
          W + "NDIS_STATUS_WAN_FRAGMENT - [0][8]", W + "55 00 00 00 03 00 00 00 "}},
    };
    for (const Case& c : cases) {
        // Compares whole lists, so an extra line fails as well as a missing one; the first
        // expected line tells which case it was.
        EXPECT_EQ(Texts(DecodeRecord(MakeRecord(c.head, c.payload))), c.lines) << c.lines[0];
    }
    // The line-up block: speed, quality, send window, two bytes of padding,
    // wrapper id, link handle, link context; the dump in lines of 20 bytes.
    const auto up = testing::Join(testing::Join(Le32({64000, 2}), {7, 0, 0xEE, 0xEE}),
                                  Le32({0xC1, 0xC2, 0xC3}));
    // The block is 8 + 4 + 12 = 24 bytes, which the status line repeats as [24], and its dump
    // splits into 20 and 4. The two padding bytes hold EE to show that the send window is read as
    // 16 bits: a 32-bit read would not give 7. The speed of 64000 is printed in hex as FA00.
    const auto lines = Texts(DecodeRecord(MakeRecord(high, Wan({14, 0x77, 0x40010008, 1}, up))));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         HEAD + "IndicateNdisStatus : Link = 77",
                         W + "Message             : WAN LINE UP", W + "Link Speed          : FA00",
                         W + "Quality             : 2", W + "SendWindow          : 7",
                         W + "ConnectionWrapperID : C1", W + "NdisLinkHandle      : C2",
                         W + "NdisLinkContext     : C3", W + "NDIS_STATUS_WAN_LINE_UP - [1][24]",
                         W + "00 FA 00 00 02 00 00 00 07 00 EE EE C1 00 00 00 C2 00 00 00 ",
                         W + "C3 00 00 00 "}));
    // A trace cut short: the values it does not hold read as 0.
    EXPECT_EQ(Texts(DecodeRecord(MakeRecord(low, {1, 0, 0, 0, 0x07, 0x01, 0x01}))),
              (std::vector<std::string>{HEAD + "NdisQueryInfo : OID_UNKNOWN - 0",
                                        W + "NDIS_STATUS_SUCCESS - [0][-9]"}));
    EXPECT_EQ(Texts(DecodeRecord(MakeRecord(low, {}))),
              (std::vector<std::string>{HEAD + W + "NDIS_STATUS_SUCCESS - [0][-16]"}));
}

// The names the platform's headers cannot check: the NDIS TAPI identifiers
// from 0x07030123 on (the headers name 0x07030123 and 0x07030124 otherwise),
// the phone identifiers, and the status 0xC001201F that the headers lack.
TEST_F(RecordDecoder, TapiIdentifiersPastTheHeadersHaveTheirOwnNames) {
    // The position in the array is the offset from 0x07030123, so the order matters and an entry
    // left out would shift all names behind it. The 29 entries end at 0x0703013F.
    const char* const line[] = {"ADD_TO_CONFERENCE",
                                "BLIND_TRANSFER",
                                "COMPLETE_CALL",
                                "COMPLETE_TRANSFER",
                                "DEV_SPECIFIC_FEATURE",
                                "FORWARD",
                                "GATHER_DIGITS",
                                "GENERATE_DIGITS",
                                "GENERATE_TONE",
                                "HOLD",
                                "MONITOR_DIGITS",
                                "MONITOR_MEDIA",
                                "MONITOR_TONES",
                                "PARK",
                                "PICKUP",
                                "PREPARE_ADD_TO_CONFERENCE",
                                "REDIRECT",
                                "REMOVE_FROM_CONFERENCE",
                                "SET_MEDIA_CONTROL",
                                "SET_TERMINAL",
                                "SETUP_CONFERENCE",
                                "SETUP_TRANSFER",
                                "SWAP_HOLD",
                                "UNCOMPLETE_CALL",
                                "UNHOLD",
                                "UNPARK",
                                "RELEASE_USER_USER_INFO",
                                "PROVIDER_ENUM_DEVICES",
                                "LINE_NEGOTIATE_TSPI_VERSION"};
    // These 27 names run from 0x07030181 to 0x0703019B, so PHONE_CLOSE is the last identifier with
    // a name.
    const char* const phone[] = {"PHONE_DEV_SPECIFIC",
                                 "PHONE_GET_BUTTON_INFO",
                                 "PHONE_GET_DATA",
                                 "PHONE_GET_DEV_CAPS",
                                 "PHONE_GET_DISPLAY",
                                 "PHONE_GET_EXTENSION_ID",
                                 "PHONE_GET_GAIN",
                                 "PHONE_GET_HOOK_SWITCH",
                                 "PHONE_GET_ID",
                                 "PHONE_GET_LAMP",
                                 "PHONE_GET_RING",
                                 "PHONE_GET_STATUS",
                                 "PHONE_GET_VOLUME",
                                 "PHONE_NEGOTIATE_EXT_VERSION",
                                 "PHONE_NEGOTIATE_TSPI_VERSION",
                                 "PHONE_OPEN",
                                 "PHONE_SELECT_EXT_VERSION",
                                 "PHONE_SET_BUTTON_INFO",
                                 "PHONE_SET_DATA",
                                 "PHONE_SET_DISPLAY",
                                 "PHONE_SET_GAIN",
                                 "PHONE_SET_HOOK_SWITCH",
                                 "PHONE_SET_LAMP",
                                 "PHONE_SET_RING",
                                 "PHONE_SET_STATUS_MESSAGES",
                                 "PHONE_SET_VOLUME",
                                 "PHONE_CLOSE"};
    for (std::uint32_t i = 0; i < sizeof line / sizeof line[0]; ++i) {
        EXPECT_EQ(std::string(TapiOidName(0x07030123 + i)), std::string("OID_TAPI_") + line[i]);
    }
    for (std::uint32_t i = 0; i < sizeof phone / sizeof phone[0]; ++i) {
        EXPECT_EQ(std::string(TapiOidName(0x07030181 + i)), std::string("OID_TAPI_") + phone[i]);
    }
    // The gap between the two runs is tested at both ends: 0x07030140 directly follows the last
    // line name, and 0x07030180 directly precedes the first phone name.
    EXPECT_STREQ(TapiOidName(0x07030140), "OID_TAPI_UNKNOWN - 7030140");
    EXPECT_STREQ(TapiOidName(0x07030180), "OID_TAPI_UNKNOWN - 7030180");
    EXPECT_STREQ(NdisStatusName(0xC001201F), "NDIS_STATUS_TAPI_INVALRINGMODE");
    // The name just before this one, 0xC0012029, is known, so this checks the end of that run.
    // Unknown statuses are printed in lower-case hex, unknown identifiers in upper case.
    EXPECT_STREQ(NdisStatusName(0xC001202A), "UNKNOWN_STATUS-c001202a");
    EXPECT_STREQ(NdisOidName(0x0001010E), "OID_UNKNOWN - 1010E");
    // The next lower bit, 0x4000, is DISCONNECTED. A value without a name is shown in hex and not
    // left empty, and so is 0, which has no bit set at all.
    EXPECT_STREQ(LineCallStateName(0x8000), "UNKNOWN(8000)");
    EXPECT_STREQ(LineDevStateName(0), "UNKNOWN(0)");
}

// Body is the colour of the time stamp and title that of the segment behind it. COLORREF keeps red
// in its lowest byte, so 0xFFFF00 is cyan and 0x008080 a dark yellow.
TEST_F(RecordDecoder, ColoursFollowTheCategory) {
    struct Case {
        std::uint8_t category;
        std::uint8_t type;
        COLORREF body;
        COLORREF title;
    };
    const Case cases[] = {
        {CATEGORY_B1, 1, 0x808080, 0xFFFFFF},
        {CATEGORY_B2, 1, 0x808080, 0xFFFFFF},
        {CATEGORY_CAPI | CATEGORY_WAN_HIGH, 2, 0x808000, 0xFFFF00},
        {CATEGORY_WAN_HIGH, 5, 0x808080, 0x808080},
        {CATEGORY_WAN_LOW, 5, 0x800080, 0xFF00FF},
    };
    for (const Case& c : cases) {
        // Kind 8 is a trace with a title alone, which is enough for the two colours. For the
        // B-channel records the CAPI message merely serves as data to dump.
        const auto payload = c.type == 5 ? Wan({8, 0, 0, 0}) : CapiMessage(1, 0x80, 0, 0);
        const auto lines =
            DecodeRecord(MakeRecord({.type = c.type, .category = c.category}, payload));
        ASSERT_GE(lines.size(), 1u);
        // Both the time stamp and the title segment have to exist before they are indexed below.
        ASSERT_GE(lines[0].size(), 3u);
        EXPECT_EQ(lines[0][1].colour, c.body) << int(c.category);
        EXPECT_EQ(lines[0][2].colour, c.title) << int(c.category);
    }
    // A text record without a channel category: the fixed grey.
    auto lines = DecodeRecord(MakeRecord({.type = 3, .category = 0x40}, Bytes("t")));
    EXPECT_EQ(lines[0][1].colour, 0x808080u);
    // D-channel texts by direction (texts are always "sent").
    lines = DecodeRecord(MakeRecord({.type = 3, .category = CATEGORY_D}, Bytes("t")));
    EXPECT_EQ(lines[0][1].colour, 0x008080u);
}

// An unknown type must give an empty result, without even a slot label or time stamp, though its
// category and data may look usable.
TEST_F(RecordDecoder, OtherRecordTypesGiveNoLine) {
    for (std::uint8_t type : {0, 4, 7, 8, 11, 255}) {
        EXPECT_TRUE(DecodeRecord(MakeRecord({.type = type}, Bytes("data"))).empty()) << int(type);
    }
}

TEST_F(RecordDecoder, SlotAbove15IsShownAndFilteredAsSlot15) {
    const auto lines =
        DecodeRecord(MakeRecord({.type = 3, .category = CATEGORY_CAPI, .slot = 200}, Bytes("t")));
    EXPECT_EQ(lines[0][0], (Segment{0x100F, "#16-"}));
    // Only entry 15 gets a bit, so slot 200 can pass only if it is brought down to 15 before the
    // row is indexed; used as it stands, it would read far behind the array.
    std::uint8_t row[SLOT_COUNT] = {};
    row[15] = CATEGORY_CAPI;
    EXPECT_TRUE(RecordPassesRow(row, 200, CATEGORY_CAPI));
    EXPECT_FALSE(RecordPassesRow(row, 200, CATEGORY_D));
    EXPECT_FALSE(RecordPassesRow(row, 3, CATEGORY_CAPI));
    // The row's entry for slot 3 is 0, and the record passes all the same: monitor texts are not
    // subject to the filter.
    EXPECT_TRUE(RecordPassesRow(row, 3, CATEGORY_SYSTEM));
}

// The records whose lines would pass the line buffer end with the cut line,
// and every line before it is complete.
void ExpectCut(const std::vector<Line>& lines, std::size_t minimum) {
    // Leaves this helper before lines.back() is called on an empty list. The minimum also shows
    // that the decoder filled much of the buffer before it cut, and did not give up early.
    ASSERT_GT(lines.size(), minimum);
    EXPECT_EQ(testing::Text(lines.back()), W + CUT_LINE_TEXT);
    std::size_t bytes = 0;
    for (const Line& l : lines) {
        // Rebuilds the space the lines take in the buffer: a head for each line, and for each
        // segment a head, its text and the closing NUL. The cut line is part of the sum, so the
        // decoder has to keep room for it while it adds the lines before it.
        bytes += DISPLAY_LINE_HEAD_SIZE;
        for (const Segment& s : l) {
            bytes += SEGMENT_HEAD_SIZE + s.text.size() + 1;
        }
    }
    EXPECT_LE(bytes, LINE_BUFFER_SIZE);
}

TEST_F(RecordDecoder, RecordsTooLongForTheLineBufferEndWithTheCutLine) {
    // A CAPI record of 2028 bytes: 127 dump lines of about 70 bytes each.
    auto message = CapiMessage(0x86, 0x82, 0x10101, 1, std::vector<std::uint8_t>(2016, 0x55));
    const auto capi = DecodeRecord(MakeRecord({.type = 2, .category = CATEGORY_CAPI}, message));
    ExpectCut(capi, 100);
    // The first dump line is still complete after the cut: 2028 is 0x07EC, stored as EC 07, and
    // the 0x55 bytes begin behind the 12-byte header.
    EXPECT_EQ(testing::Text(capi[1]), W + "EC 07 01 00 86 82 01 00 01 01 01 00 55 55 55 55 ");
    // 2000 tabs, each on its own text line: 10,000 blanks would pass the
    // work buffer, and its 4,095 characters would still pass the line buffer.
    std::vector<std::uint8_t> tabs(4001, 0);
    // Fills pairs of a tab and a newline and leaves the last of the 4001 bytes at 0 as the text's
    // end. Lines made of blanks do not count as empty, so they do not end the output as two
    // newlines in a row would.
    for (int i = 0; i < 2000; ++i) {
        tabs[2 * i] = '\t';
        tabs[2 * i + 1] = '\n';
    }
    const auto text = DecodeRecord(MakeRecord({.type = 3, .category = CATEGORY_CAPI}, tabs));
    ExpectCut(text, 200);
    EXPECT_EQ(testing::Text(text[1]), W + "     ");
}

} // namespace
} // namespace orva::logview
