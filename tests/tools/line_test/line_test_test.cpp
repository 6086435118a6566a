// The line test's applications against a scripted driver: the bytes of
// every message they send, a whole test from the call to the clearing,
// the failures and refusals, and the messages from the driver that must
// be ignored.
#include "line_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace orva::line_test {
namespace {

using Bytes = std::vector<u8>;

// The low byte of a PLCI or NCCI is the controller, so the addresses below all end in 0x01. That
// is why the tester takes them as its own and leaves an address such as 0x0202 alone.
constexpr u8 kController = 1;
constexpr u16 kCallerId = 5;
constexpr u16 kAnswerId = 6;
constexpr u32 kPlciOut = 0x0101; // the calling side's PLCI
constexpr u32 kPlciIn = 0x0201;  // the answering side's
// An NCCI carries its PLCI in the low 16 bits: 0x10101 is connection 1 on PLCI 0x0101, and 0x10201
// is connection 1 on PLCI 0x0201. Change the PLCI constants and these together.
constexpr u32 kNcciOut = 0x10101;
constexpr u32 kNcciIn = 0x10201;

// Turns a spaced hex dump into bytes. Spaces may stand between bytes but not inside one, and the
// digits must come in whole pairs, because the pointer moves on by two after each byte: "1A00 05"
// gives 1A, 00, 05.
Bytes Hex(const char* text) {
    Bytes out;
    for (const char* p = text; *p != 0;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<u8>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Stands in for the driver in both directions: what the tester puts is recorded in puts, and what
// a test queues in waiting is handed back by Get. The two queues are indexed by application,
// CALLING or ANSWERING, while puts is one list for both so that the order across the sides can be
// checked.
class FakeDevice : public TestDevice {
  public:
    bool Register(int app, u16* applId) override {
        // The default of -1 matches neither application, so both registrations succeed unless a
        // test names the one to refuse. A refusal leaves applId unwritten.
        if (refuseRegister == app) {
            return false;
        }
        *applId = app == CALLING ? kCallerId : kAnswerId;
        registered[app] = true;
        return true;
    }
    bool Release(int app, u16) override {
        registered[app] = false;
        return true;
    }
    bool Put(int app, const u8* request, std::size_t length) override {
        // A refused put is not recorded, so puts holds only the messages the driver accepted and
        // its size can be compared before and after an action.
        if (refusePuts) {
            return false;
        }
        // The request is copied because the bytes are looked at long after the call, when the
        // sender's buffer may hold something else.
        puts.push_back({app, Bytes(request, request + length)});
        return true;
    }
    bool Get(int app, u16, u8 (&buffer)[kBufferSize], std::size_t* returned) override {
        auto& queue = waiting[app];
        // False means nothing is waiting. This is what ends the read loop in deliver().
        if (queue.empty()) {
            return false;
        }
        // Taken as a copy before the pop, which destroys the queued element. The message must fit
        // kBufferSize; the longest one queued here is a DATA_B3_IND of 30 bytes with 256 bytes of
        // data behind it.
        const Bytes m = queue.front();
        queue.pop_front();
        std::memcpy(buffer, m.data(), m.size());
        *returned = m.size();
        return true;
    }

    struct Put_ {
        int app;
        Bytes bytes;
        // Command in the high byte and subcommand in the low one, the same form as Cmd() gives, so
        // the two compare directly: bytes 02 80 of a CONNECT_REQ read as 0x0280. Needs at least
        // six bytes.
        u16 command() const { return static_cast<u16>(bytes[4] << 8 | bytes[5]); }
    };
    std::vector<Put_> puts;
    std::deque<Bytes> waiting[2];
    bool registered[2] = {false, false};
    int refuseRegister = -1;
    bool refusePuts = false;
};

// Keeps the posts in the order they came instead of acting on them. Tests use posted.back() where
// an event must be the last one and has() where it only must have happened.
class FakeDialog : public TestDialog {
  public:
    void Post(unsigned message, unsigned wparam) override { posted.push_back({message, wparam}); }
    struct Posted {
        unsigned message;
        unsigned wparam;
        // Needed by EXPECT_EQ on posted.back(), which compares message and wparam together.
        bool operator==(const Posted&) const = default;
    };
    std::vector<Posted> posted;
    // Searches the whole history, which is not cleared between steps: a post from an earlier step
    // still counts, so a check for a later one needs a message and wparam that have not come
    // before.
    bool has(unsigned message, unsigned wparam) const {
        for (const Posted& p : posted) {
            if (p.message == message && p.wparam == wparam) {
                return true;
            }
        }
        return false;
    }
};

constexpr u16 Cmd(u8 command, u8 sub) {
    return static_cast<u16>(command << 8 | sub);
}

// A message from the driver: header and parameters.
Bytes Msg(u16 applId, u8 command, u8 sub, u16 number, u32 address, const Bytes& parameters = {}) {
    // The header is zero filled at its 12 bytes first, then written field by field with the low
    // byte first, whatever the byte order of the machine. With Word(0) as parameters the length is
    // 14 and the first two bytes are 0E 00.
    Bytes m(kHeaderSize);
    const std::size_t length = kHeaderSize + parameters.size();
    m[0] = static_cast<u8>(length);
    m[1] = static_cast<u8>(length >> 8);
    m[2] = static_cast<u8>(applId);
    m[3] = static_cast<u8>(applId >> 8);
    // Command and subcommand are two single bytes and not a little-endian word, so the command
    // comes first.
    m[4] = command;
    m[5] = sub;
    m[6] = static_cast<u8>(number);
    m[7] = static_cast<u8>(number >> 8);
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 0x10201 becomes 01 02 01 00 in bytes 8 to 11.
        m[8 + i] = static_cast<u8>(address >> (8 * i));
    }
    m.insert(m.end(), parameters.begin(), parameters.end());
    return m;
}

// A 16-bit parameter with the low byte first: 0x3490 becomes 90 34. It serves as the Info of a
// confirmation, the Reason of a DISCONNECT_IND and the CIP value that opens a CONNECT_IND.
Bytes Word(u16 v) {
    return {static_cast<u8>(v), static_cast<u8>(v >> 8)};
}

// A DATA_B3_IND as the driver hands it: the 30-byte form (Data 0, Data64
// not read) and the data behind it.
Bytes DataInd(u16 applId, u32 ncci, const Bytes& data, u16 handle, std::size_t claimed) {
    // The 18 parameter bytes make 30 with the header. DataLength lies at offset 4 and the handle
    // at 6, which is 16 and 18 in the whole message; the rest stays zero.
    Bytes p(18, 0);
    // The claimed length is given apart from the data so that a test can announce more than it
    // supplies, as with 0xFFFF for ten bytes.
    p[4] = static_cast<u8>(claimed);
    p[5] = static_cast<u8>(claimed >> 8);
    p[6] = static_cast<u8>(handle);
    p[7] = static_cast<u8>(handle >> 8);
    Bytes m = Msg(applId, CAPI_DATA_B3, SUB_IND, 9, ncci, p);
    // Appended after Msg() has written the length, so the header still says 30 and the data is not
    // counted in it.
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// The two test patterns: rising 0, 1, ... 255 is what the calling side sends, falling 255, 254,
// ... 0 is what the answering side sends back. Since they differ, a side that merely got the
// other's block can be told from one that got the right block.
Bytes Ramp(bool up) {
    Bytes b(kPatternSize);
    for (std::size_t i = 0; i < kPatternSize; ++i) {
        b[i] = static_cast<u8>(up ? i : 0xFF - i);
    }
    return b;
}

// Replaces the string resources by their ids in angle brackets, so the expected texts show which
// strings were chosen and in what order. Id 48 has to be a real format, because the reason code is
// printed through it: 0x3405 comes out as "Reason 3405".
std::string Text(unsigned id) {
    if (id == 48) {
        return "Reason %04x";
    }
    return "<" + std::to_string(id) + ">";
}

// Brings a tester to the point where both applications are registered and the answering side
// listens, then plays the driver's part message by message. The helpers only queue messages and
// let the tester read them, so its states change through the same path as with a real driver.
class LineTesterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tester.RegisterBoth());
        ASSERT_TRUE(tester.Listen(kListenCipMask));
        // The listen counts only once it is confirmed with Info 0; without this the answering side
        // would still be in its requested state.
        deliver(ANSWERING, Msg(kAnswerId, CAPI_LISTEN, SUB_CONF, 1, kController, Word(0)));
        // Drops the LISTEN_REQ, so that puts[0] is the first message of the test itself. The
        // checks by index rely on it.
        device.puts.clear();
    }
    // Queues one message and lets the application read until nothing is left. The answers it
    // caused are in device.puts and dialog.posted on return, so tests can check them right away.
    void deliver(int app, const Bytes& m) {
        device.waiting[app].push_back(m);
        while (tester.ReadOnce(app)) {
        }
    }
    // Picks one side's commands out of the common list, keeping their order. The two sides can
    // then be checked separately, without fixing how their messages interleave.
    std::vector<u16> sent(int app) const {
        std::vector<u16> out;
        for (const auto& p : device.puts) {
            if (p.app == app) {
                out.push_back(p.command());
            }
        }
        return out;
    }
    // Up to both B3 connections active.
    void connect() {
        // A fatal assertion here leaves only this helper, not the test that called it, so a failed
        // start also shows up in the checks that follow.
        ASSERT_TRUE(tester.Start("11"));
        deliver(CALLING, Msg(kCallerId, CAPI_CONNECT, SUB_CONF, 1, kPlciOut, Word(0)));
        Bytes ind = Word(kCipDigital);
        // The called party number as a structure: length 3, the type byte 0x80, then the digits
        // "11". The zeros after it are empty structures, one length byte apiece.
        ind.insert(ind.end(), {3, 0x80, '1', '1', 0, 0, 0, 0, 0, 0, 0, 0});
        deliver(ANSWERING, Msg(kAnswerId, CAPI_CONNECT, SUB_IND, 7, kPlciIn, ind));
        // The active indication on the calling side makes it send CONNECT_B3_REQ, so it must come
        // before the CONNECT_B3_CONF below, which gives the NCCI for that request.
        deliver(CALLING, Msg(kCallerId, CAPI_CONNECT_ACTIVE, SUB_IND, 8, kPlciOut, {0, 0, 0}));
        deliver(ANSWERING, Msg(kAnswerId, CAPI_CONNECT_ACTIVE, SUB_IND, 9, kPlciIn, {0, 0, 0}));
        deliver(CALLING, Msg(kCallerId, CAPI_CONNECT_B3, SUB_CONF, 1, kNcciOut, Word(0)));
        deliver(ANSWERING, Msg(kAnswerId, CAPI_CONNECT_B3, SUB_IND, 10, kNcciIn, {0}));
        deliver(CALLING, Msg(kCallerId, CAPI_CONNECT_B3_ACTIVE, SUB_IND, 11, kNcciOut, {0}));
        deliver(ANSWERING, Msg(kAnswerId, CAPI_CONNECT_B3_ACTIVE, SUB_IND, 12, kNcciIn, {0}));
    }
    // The driver's side of a clearing, with the B3 connections ended before the physical ones they
    // run on. The reason is given for the calling side only; the answering side gets 0x3490 in any
    // case.
    void clear_both(u16 reason) {
        deliver(CALLING, Msg(kCallerId, CAPI_DISCONNECT_B3, SUB_IND, 20, kNcciOut, {0, 0, 0}));
        deliver(ANSWERING, Msg(kAnswerId, CAPI_DISCONNECT_B3, SUB_IND, 21, kNcciIn, {0, 0, 0}));
        deliver(CALLING, Msg(kCallerId, CAPI_DISCONNECT, SUB_IND, 22, kPlciOut, Word(reason)));
        deliver(ANSWERING, Msg(kAnswerId, CAPI_DISCONNECT, SUB_IND, 23, kPlciIn, Word(0x3490)));
    }

    FakeDevice device;
    FakeDialog dialog;
    // Declared after the device and the dialog because it is built on them and goes on using them:
    // members are made in this order and destroyed in reverse.
    LineTester tester{device, dialog, kController};
};

TEST(LineTestMessages, EachRequestAndResponseHasItsLayout) {
    // Three different values, so that fields put in each other's place show up: application id
    // 0500, number 0100 and address 01010000 in the expected bytes.
    const Header h{0x0005, 0x0001, 0x00000101};
    u8 pattern[kPatternSize];
    for (std::size_t i = 0; i < kPatternSize; ++i) {
        pattern[i] = static_cast<u8>(i);
    }
    struct Case {
        const char* name;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing. It lets builders with different extra arguments share one table.
        std::size_t (*build)(u8*, Header, const u8 (&)[kPatternSize]);
        const char* bytes;
    };
    // The expected bytes are grouped as length, application id, command and subcommand, number,
    // address, then parameters. An empty structure is a single 00, so leaving out the digits of
    // "4711" shortens CONNECT_REQ from 37 bytes to 32: the six bytes 05 80 34373131 become one.
    const Case cases[] = {
        {"LISTEN_REQ",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildListenReq(o, h, 0x104); },
         "1A00 0500 0580 0100 01010000 00000000 04010000 00000000 00 00"},
        {"CONNECT_REQ",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildConnectReq(o, h, "4711"); },
         "2500 0500 0280 0100 01010000 0200 05 80 34373131 00 00 00 09 0000 0100 0000 00 00 00 "
         "00 00 00 00"},
        {"CONNECT_REQ without digits",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildConnectReq(o, h, ""); },
         "2000 0500 0280 0100 01010000 0200 00 00 00 00 09 0000 0100 0000 00 00 00 00 00 00 00"},
        {"ALERT_REQ",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildAlertReq(o, h); },
         "0D00 0500 0180 0100 01010000 00"},
        {"CONNECT_RESP accept",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildConnectRespAccept(o, h); },
         "2000 0500 0283 0100 01010000 0000 09 0000 0100 0000 00 00 00 00 00 00 00 00 00 00 00"},
        {"CONNECT_RESP reject",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildConnectRespReject(o, h); },
         "1300 0500 0283 0100 01010000 0100 00 00 00 00 00"},
        {"CONNECT_ACTIVE_RESP",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildConnectActiveResp(o, h); },
         "0C00 0500 0383 0100 01010000"},
        {"CONNECT_B3_REQ",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildConnectB3Req(o, h); },
         "0D00 0500 8280 0100 01010000 00"},
        {"CONNECT_B3_RESP reject 2",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildConnectB3Resp(o, h, 2); },
         "0F00 0500 8283 0100 01010000 0200 00"},
        {"CONNECT_B3_ACTIVE_RESP",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildConnectB3ActiveResp(o, h); },
         "0D00 0500 8383 0100 01010000 00"},
        {"DATA_B3_RESP",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildDataB3Resp(o, h, 0x1234); },
         "0E00 0500 8683 0100 01010000 3412"},
        {"DISCONNECT_B3_REQ",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildDisconnectB3Req(o, h); },
         "0D00 0500 8480 0100 01010000 00"},
        {"DISCONNECT_B3_RESP",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildDisconnectB3Resp(o, h); },
         "0C00 0500 8483 0100 01010000"},
        {"DISCONNECT_REQ",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildDisconnectReq(o, h); },
         "0D00 0500 0480 0100 01010000 00"},
        {"DISCONNECT_RESP",
         [](u8* o, Header h, const u8(&)[kPatternSize]) { return BuildDisconnectResp(o, h); },
         "0C00 0500 0483 0100 01010000"},
    };
    for (const Case& c : cases) {
        u8 out[kBufferSize];
        // Filled with a value other than zero so that a byte the builder counts but does not write
        // stands out as EE instead of passing for an empty field.
        std::memset(out, 0xEE, sizeof out);
        const std::size_t length = c.build(out, h, pattern);
        EXPECT_EQ(Bytes(out, out + length), Hex(c.bytes)) << c.name;
        // The length in the header must match the length returned. This does not hold for
        // DATA_B3_REQ, which is why that one is checked outside the table.
        EXPECT_EQ(out[0] | out[1] << 8, static_cast<int>(length)) << c.name;
    }
    // DATA_B3_REQ: 22 bytes with Data 0, DataLength 256, handle 1, and the
    // block behind it.
    u8 out[kBufferSize];
    const std::size_t length = BuildDataB3Req(out, h, pattern);
    // Fatal, because the two slices below take the length for granted. The returned length
    // includes the block, while the header says only 0x16, or 22.
    ASSERT_EQ(length, kDataB3ReqSize + kPatternSize);
    EXPECT_EQ(Bytes(out, out + kDataB3ReqSize),
              Hex("1600 0500 8680 0100 01010000 00000000 0001 0100 0000"));
    EXPECT_EQ(Bytes(out + kDataB3ReqSize, out + length), Bytes(pattern, pattern + kPatternSize));
    // The longest number the dialog takes: 64 digits, length 65.
    const std::string digits(80, '7');
    // 80 digits are cut to 64. The sum is 12 for the header, 2 for the CIP value, 66 for the
    // number (length byte, type byte, 64 digits), 3 empty structures, 10 for the B protocol and 4
    // more empty structures: 97 bytes.
    EXPECT_EQ(BuildConnectReq(out, h, digits), kHeaderSize + 2 + 66 + 3 + 10 + 4);
    // Offset 14 is the length byte of the called party number, right after the 12-byte header and
    // the CIP value. It counts the type byte and the digits, but not itself.
    EXPECT_EQ(out[14], 65);
}

TEST_F(LineTesterTest, ATestCallsAnswersExchangesBothPatternsAndClears) {
    connect();
    // The calling side's CONNECT_B3_REQ follows its response to the active indication, and the two
    // confirmations draw no message.
    EXPECT_EQ(
        sent(CALLING),
        (std::vector<u16>{Cmd(CAPI_CONNECT, SUB_REQ), Cmd(CAPI_CONNECT_ACTIVE, SUB_RESP),
                          Cmd(CAPI_CONNECT_B3, SUB_REQ), Cmd(CAPI_CONNECT_B3_ACTIVE, SUB_RESP)}));
    EXPECT_EQ(sent(ANSWERING),
              (std::vector<u16>{Cmd(CAPI_ALERT, SUB_REQ), Cmd(CAPI_CONNECT, SUB_RESP),
                                Cmd(CAPI_CONNECT_ACTIVE, SUB_RESP), Cmd(CAPI_CONNECT_B3, SUB_RESP),
                                Cmd(CAPI_CONNECT_B3_ACTIVE, SUB_RESP)}));
    // The accepting CONNECT_RESP carries number 1, the others their
    // indication's; the B3 response answers the NCCI.
    EXPECT_EQ(device.puts[2].bytes[6], 1);
    EXPECT_EQ(device.puts[6].command(), Cmd(CAPI_CONNECT_B3, SUB_RESP));
    EXPECT_EQ(device.puts[6].bytes[6], 10);
    // 0x10201 is sent as 01 02 01 00. Byte 10 is the part above the PLCI, so it being set shows
    // that the response went to the NCCI and not to the PLCI alone.
    EXPECT_EQ(device.puts[6].bytes[8], 0x01);
    EXPECT_EQ(device.puts[6].bytes[10], 0x01);
    EXPECT_TRUE(dialog.has(WM_LT_PHYSICAL, 1));
    EXPECT_TRUE(dialog.has(WM_LT_PHYSICAL, 2));
    EXPECT_TRUE(dialog.has(WM_LT_LOGICAL, 1));
    EXPECT_TRUE(dialog.has(WM_LT_LOGICAL, 3));
    ASSERT_TRUE(dialog.has(WM_LT_B3_ACTIVE, 0));
    EXPECT_TRUE(tester.results().b3Connected);

    ASSERT_TRUE(tester.SendPattern(CALLING));
    // A reference into the recorded list, to be used only before the next message is put, as a
    // growing vector may move its elements.
    const Bytes& out = device.puts.back().bytes;
    ASSERT_EQ(out.size(), kDataB3ReqSize + kPatternSize);
    EXPECT_EQ(Bytes(out.begin() + kDataB3ReqSize, out.end()), Ramp(true));
    // The block is handed on by hand, as the fake driver does not connect the two sides. The
    // handle 0x77 has to come back in the DATA_B3_RESP, where it is the first parameter at byte
    // 12.
    deliver(ANSWERING, DataInd(kAnswerId, kNcciIn, Ramp(true), 0x77, kPatternSize));
    ASSERT_TRUE(dialog.has(WM_LT_ANSWER_DATA, 0));
    EXPECT_EQ(device.puts.back().command(), Cmd(CAPI_DATA_B3, SUB_RESP));
    EXPECT_EQ(device.puts.back().bytes[12], 0x77);
    ASSERT_TRUE(tester.SendPattern(ANSWERING));
    EXPECT_EQ(
        Bytes(device.puts.back().bytes.begin() + kDataB3ReqSize, device.puts.back().bytes.end()),
        Ramp(false));
    deliver(CALLING, DataInd(kCallerId, kNcciOut, Ramp(false), 0x78, kPatternSize));
    ASSERT_TRUE(dialog.has(WM_LT_REPLY_DATA, 0));

    tester.ClearCall();
    EXPECT_EQ(device.puts.back().command(), Cmd(CAPI_DISCONNECT_B3, SUB_REQ));
    // Pressed again while the B3 clearing is out, nothing more is sent.
    tester.ClearCall();
    EXPECT_EQ(device.puts.back().command(), Cmd(CAPI_DISCONNECT_B3, SUB_REQ));
    EXPECT_EQ(tester.app(CALLING).logical, LOG_B3_CLEARING);
    clear_both(0x3490);
    // The calling side's B3 clearing is followed by its DISCONNECT_REQ.
    const auto calling = sent(CALLING);
    // Only the end of the list is looked at. The DISCONNECT_REQ has to stand between the two
    // responses: it is sent when the B3 connection is gone and before the physical one is reported
    // cleared.
    EXPECT_EQ(calling[calling.size() - 3], Cmd(CAPI_DISCONNECT_B3, SUB_RESP));
    EXPECT_EQ(calling[calling.size() - 2], Cmd(CAPI_DISCONNECT, SUB_REQ));
    EXPECT_EQ(calling.back(), Cmd(CAPI_DISCONNECT, SUB_RESP));
    EXPECT_EQ(dialog.posted.back(), (FakeDialog::Posted{WM_LT_RESULT, 0}));
    EXPECT_TRUE(tester.BothIdle());
    // After the clearing the address is the controller again and no longer a PLCI or NCCI, so the
    // next call is addressed as the first one was.
    EXPECT_EQ(tester.app(CALLING).address, kController);
    EXPECT_EQ(tester.app(ANSWERING).address, kController);

    const Results r = tester.results();
    EXPECT_TRUE(r.answerDataGood);
    EXPECT_TRUE(r.callerDataGood);
    EXPECT_EQ(r.reason, 0x3490);
    EXPECT_EQ(ResultText(r, Text), "<106><107><108>");
}

TEST_F(LineTesterTest, DataOfAnotherLengthOrPatternCountsAsWrongButTheSequenceGoesOn) {
    connect();
    // 255 bytes with a matching DataLength of 255: the message itself is well formed, so it is
    // taken and judged as wrong data, not ignored like a length that does not fit.
    deliver(ANSWERING, DataInd(kAnswerId, kNcciIn, Bytes(255, 0), 1, 255));
    EXPECT_TRUE(dialog.has(WM_LT_ANSWER_DATA, 0));
    // The calling side gets the rising pattern, which is its own. It waits for the falling one, so
    // the right length alone is not enough.
    deliver(CALLING, DataInd(kCallerId, kNcciOut, Ramp(true), 2, kPatternSize));
    EXPECT_TRUE(dialog.has(WM_LT_REPLY_DATA, 0));
    const Results r = tester.results();
    EXPECT_FALSE(r.answerDataGood);
    EXPECT_FALSE(r.callerDataGood);
    // Compared with a good test, only the last string changes, from 108 to 109.
    EXPECT_EQ(ResultText(r, Text), "<106><107><109>");
}

TEST_F(LineTesterTest, ACallRefusedInItsConfirmationEndsWithoutAResult) {
    ASSERT_TRUE(tester.Start("11"));
    // The Info is not 0, so there is no connection, and the address in the confirmation is still
    // the controller's.
    deliver(CALLING, Msg(kCallerId, CAPI_CONNECT, SUB_CONF, 1, kController, Word(0x2002)));
    // The logical state is the last post: with no DISCONNECT_IND to come, no result is posted and
    // the return to idle is all the dialog learns.
    EXPECT_EQ(dialog.posted.back(), (FakeDialog::Posted{WM_LT_LOGICAL, 0}));
    EXPECT_TRUE(dialog.has(WM_LT_PHYSICAL, 0));
    EXPECT_FALSE(dialog.has(WM_LT_RESULT, 0));
    EXPECT_TRUE(tester.BothIdle());
    // A new start sends a fresh CONNECT_REQ.
    ASSERT_TRUE(tester.Start("11"));
    EXPECT_EQ(device.puts.back().command(), Cmd(CAPI_CONNECT, SUB_REQ));
}

TEST_F(LineTesterTest, AFailedCallShowsItsReason) {
    struct Case {
        u16 reason;
        const char* text;
    };
    // A reason 0x34xx gives the text of the cause in its low byte: 0x3411 is cause 17 and so id
    // 55, 0x347F is cause 127 and so id 100. Cause 5 is not listed, nor is 0x2001, so these two
    // show the number through string 48.
    const Case cases[] = {
        {0x3411, "<106>error 3411\n<55>\n"},        {0x3401, "<106>error 3401\n<49>\n"},
        {0x3412, "<106>error 3412\n<56>\n"},        {0x3301, "<106>error 3301\n<44>\n"},
        {0x3302, "<106>error 3302\n<45>\n"},        {0x3304, "<106>error 3304\n<47>\n"},
        {0x3466, "<106>error 3466\n<98>\n"},        {0x347F, "<106>error 347f\n<100>\n"},
        {0x3405, "<106>error 3405\nReason 3405\n"}, {0x2001, "<106>error 2001\nReason 2001\n"},
    };
    for (const Case& c : cases) {
        // The rounds share one tester, so this also shows that a failed call leaves it able to
        // start again and that the reason of the round before does not stay.
        ASSERT_TRUE(tester.Start("11"));
        deliver(CALLING, Msg(kCallerId, CAPI_CONNECT, SUB_CONF, 1, kPlciOut, Word(0)));
        deliver(CALLING, Msg(kCallerId, CAPI_DISCONNECT, SUB_IND, 3, kPlciOut, Word(c.reason)));
        EXPECT_EQ(dialog.posted.back(), (FakeDialog::Posted{WM_LT_RESULT, 0})) << c.reason;
        EXPECT_EQ(device.puts.back().command(), Cmd(CAPI_DISCONNECT, SUB_RESP));
        EXPECT_EQ(ResultText(tester.results(), Text), c.text) << c.reason;
    }
    // Without any DISCONNECT_IND the reason stays the initial one.
    EXPECT_EQ(Results{}.reason, 0x0010);
    EXPECT_EQ(ResultText(Results{}, Text), "<106>error 0010\nReason 0010\n");
}

TEST_F(LineTesterTest, ClearingDependsOnTheCallingSidesStates) {
    // Start alone: a CONNECT_REQ is out, nothing to clear yet.
    ASSERT_TRUE(tester.Start("11"));
    EXPECT_FALSE(tester.CanClear());
    // The count is compared and not the last command, since the message to rule out is one that
    // must not be sent at all.
    const std::size_t before = device.puts.size();
    tester.ClearCall();
    EXPECT_EQ(device.puts.size(), before);
    // Confirmed: DISCONNECT_REQ on the PLCI, state 6; again nothing more.
    deliver(CALLING, Msg(kCallerId, CAPI_CONNECT, SUB_CONF, 1, kPlciOut, Word(0)));
    ASSERT_TRUE(tester.CanClear());
    tester.ClearCall();
    EXPECT_EQ(device.puts.back().command(), Cmd(CAPI_DISCONNECT, SUB_REQ));
    // Bytes 8 and 9 hold the PLCI 0x0101. With the controller as address, byte 9 would be 0.
    EXPECT_EQ(device.puts.back().bytes[8], 0x01);
    EXPECT_EQ(device.puts.back().bytes[9], 0x01);
    EXPECT_EQ(tester.app(CALLING).physical, PHYS_CLEARING);
    // A put that fails leaves the state as it was.
    deliver(CALLING, Msg(kCallerId, CAPI_DISCONNECT, SUB_IND, 3, kPlciOut, Word(0)));
    ASSERT_TRUE(tester.Start("11"));
    deliver(CALLING, Msg(kCallerId, CAPI_CONNECT, SUB_CONF, 1, kPlciOut, Word(0)));
    device.refusePuts = true;
    tester.ClearCall();
    // The state moves to clearing only when the driver has taken the request. Moved earlier, it
    // would wait for a DISCONNECT_IND that nothing had asked for.
    EXPECT_EQ(tester.app(CALLING).physical, PHYS_CONFIRMED);
    EXPECT_FALSE(tester.Start("11"));
    device.refusePuts = false;
    // An empty number starts nothing.
    const std::size_t now = device.puts.size();
    EXPECT_FALSE(tester.Start(""));
    EXPECT_EQ(device.puts.size(), now);
}

TEST_F(LineTesterTest, OffersAreRefusedForAnotherServiceAndB3WithAnNcpi) {
    // A speech call (CIP 1): CONNECT_RESP reject 1; its clearing is answered.
    Bytes ind = Word(1);
    ind.insert(ind.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    deliver(ANSWERING, Msg(kAnswerId, CAPI_CONNECT, SUB_IND, 7, kPlciIn, ind));
    ASSERT_EQ(device.puts.back().command(), Cmd(CAPI_CONNECT, SUB_RESP));
    // 19 bytes is the short reject form with its empty structures; an accepting CONNECT_RESP has
    // 32.
    EXPECT_EQ(device.puts.back().bytes.size(), 19u);
    EXPECT_EQ(device.puts.back().bytes[12], 1);
    // A refused call is not idle at once: the driver still sends its DISCONNECT_IND, which has to
    // be answered on the same PLCI before the side is free.
    EXPECT_EQ(tester.app(ANSWERING).physical, PHYS_CLEARING);
    deliver(ANSWERING, Msg(kAnswerId, CAPI_DISCONNECT, SUB_IND, 8, kPlciIn, Word(0x3490)));
    EXPECT_EQ(device.puts.back().command(), Cmd(CAPI_DISCONNECT, SUB_RESP));
    EXPECT_EQ(tester.app(ANSWERING).physical, PHYS_IDLE);
    // A call on another controller is not taken.
    ind = Word(kCipDigital);
    ind.insert(ind.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const std::size_t before = device.puts.size();
    // The low byte of 0x0202 names controller 2, while the tester was made for controller 1. The
    // service is the right one here, so the address alone decides, and not even a reject is sent.
    deliver(ANSWERING, Msg(kAnswerId, CAPI_CONNECT, SUB_IND, 9, 0x0202, ind));
    EXPECT_EQ(device.puts.size(), before);
    // A B3 offer with an NCPI is answered with reject 2.
    deliver(ANSWERING, Msg(kAnswerId, CAPI_CONNECT, SUB_IND, 10, kPlciIn, ind));
    deliver(ANSWERING, Msg(kAnswerId, CAPI_CONNECT_ACTIVE, SUB_IND, 11, kPlciIn, {0, 0, 0}));
    // The NCPI is a structure of length 2 with the bytes 1 and 2; in connect() it is a single 0,
    // which is accepted.
    deliver(ANSWERING, Msg(kAnswerId, CAPI_CONNECT_B3, SUB_IND, 12, kNcciIn, {2, 1, 2}));
    EXPECT_EQ(device.puts.back().command(), Cmd(CAPI_CONNECT_B3, SUB_RESP));
    EXPECT_EQ(device.puts.back().bytes[12], 2);
    EXPECT_EQ(tester.app(ANSWERING).logical, LOG_B3_CLEARING);
}

TEST_F(LineTesterTest, MessagesThatAreShortWronglyAddressedOrOversizedAreIgnored) {
    // Both sides are connected first, so that a message wrongly let through would have a state to
    // change and an answer to send.
    connect();
    const std::size_t puts = device.puts.size();
    const std::size_t posts = dialog.posted.size();
    Bytes longer = DataInd(kAnswerId, kNcciIn, Ramp(true), 1, kPatternSize);
    longer[0] = static_cast<u8>(longer.size() + 1); // the length beyond the bytes got
    Bytes tiny = Msg(kCallerId, CAPI_DISCONNECT, SUB_IND, 3, kPlciOut, Word(0x3490));
    // A length of 8 is less than the 12-byte header, though all 14 bytes are there.
    tiny[0] = 8;
    // Apart from what is wrong with them, most of these fit the connection: the first claims 257
    // bytes with 256 behind it, and kNcciIn + 0x10000 is 0x20201, another connection on the same
    // PLCI. The DATA_B3_IND cut short ends after its DataLength, so its handle is missing.
    const Bytes cases[] = {
        // DataLength larger than the bytes behind the message.
        DataInd(kAnswerId, kNcciIn, Ramp(true), 1, kPatternSize + 1),
        DataInd(kAnswerId, kNcciIn, Bytes(10, 0), 1, 0xFFFF),
        longer,
        // Another application's id, another NCCI, another PLCI.
        DataInd(kCallerId, kNcciIn, Ramp(true), 1, kPatternSize),
        DataInd(kAnswerId, kNcciIn + 0x10000, Ramp(true), 1, kPatternSize),
        Msg(kAnswerId, CAPI_DISCONNECT, SUB_IND, 3, 0x0301, Word(0x3490)),
        // A DISCONNECT_IND without its reason, a DATA_B3_IND cut short.
        Msg(kAnswerId, CAPI_DISCONNECT, SUB_IND, 3, kPlciIn),
        Msg(kAnswerId, CAPI_DATA_B3, SUB_IND, 3, kNcciIn, {0, 0, 0, 0, 0, 1}),
        tiny,
        // A request and a response are not for an application.
        Msg(kAnswerId, CAPI_DISCONNECT, SUB_REQ, 3, kPlciIn, Word(0)),
        Msg(kAnswerId, CAPI_DISCONNECT, SUB_RESP, 3, kPlciIn, Word(0)),
        Bytes{4, 0, 6, 0},
    };
    for (const Bytes& m : cases) {
        deliver(ANSWERING, m);
    }
    // Once more to the side whose id it carries. In the loop the foreign id would have been reason
    // enough to ignore it; here only the length is.
    deliver(CALLING, tiny);
    // Ignored means without a response and without a post, so both lists must keep the size they
    // had after connecting.
    EXPECT_EQ(device.puts.size(), puts);
    EXPECT_EQ(dialog.posted.size(), posts);
    EXPECT_EQ(tester.app(ANSWERING).logical, LOG_B3_ACTIVE);
    EXPECT_EQ(tester.app(CALLING).physical, PHYS_CONNECTED);
    // Facility and info messages are ignored in any state.
    deliver(CALLING, Msg(kCallerId, CAPI_FACILITY, SUB_IND, 4, kPlciOut, {0, 0, 0}));
    deliver(CALLING, Msg(kCallerId, CAPI_INFO, SUB_IND, 4, kPlciOut, {0, 0, 0}));
    EXPECT_EQ(device.puts.size(), puts);
}

TEST_F(LineTesterTest, ListenAndRegistrationFollowTheirConfirmations) {
    EXPECT_EQ(tester.app(ANSWERING).listen, LISTEN_ON);
    // A mask of 0 ends the listening. It is a request like the other and holds only from its
    // confirmation on.
    ASSERT_TRUE(tester.Listen(0));
    EXPECT_EQ(tester.app(ANSWERING).listen, LISTEN_OFF_REQUESTED);
    deliver(ANSWERING, Msg(kAnswerId, CAPI_LISTEN, SUB_CONF, 1, kController, Word(0)));
    EXPECT_EQ(tester.app(ANSWERING).listen, LISTEN_OFF);
    ASSERT_TRUE(tester.Listen(kListenCipMask));
    // A confirmation with an Info other than 0 leaves the listening off, although it had been
    // requested.
    deliver(ANSWERING, Msg(kAnswerId, CAPI_LISTEN, SUB_CONF, 1, kController, Word(0x2002)));
    EXPECT_EQ(tester.app(ANSWERING).listen, LISTEN_OFF);

    // A device and a tester of their own, since the fixture's are already registered.
    FakeDevice refusing;
    refusing.refuseRegister = ANSWERING;
    FakeDialog d;
    LineTester t(refusing, d, kController);
    EXPECT_FALSE(t.RegisterBoth());
    // With one application refused neither may stay registered: the calling side is not registered
    // at the driver, and its id reads 0.
    EXPECT_FALSE(refusing.registered[CALLING]);
    EXPECT_EQ(t.app(CALLING).applId, 0);
}

// Every cause of reason 0x3400 + cause: the listed ones give their text
// ids, 49 to 100 in the order of the causes, every other none.
TEST(LineTestResult, EachCauseHasItsText) {
    const std::pair<unsigned, unsigned> listed[] = {
        {1, 49},   {2, 50},   {3, 51},   {6, 52},    {7, 53},  {16, 54}, {17, 55}, {18, 56},
        {19, 57},  {21, 58},  {22, 59},  {26, 60},   {27, 61}, {28, 62}, {29, 63}, {30, 64},
        {31, 65},  {34, 66},  {38, 67},  {41, 68},   {42, 69}, {43, 70}, {44, 71}, {47, 72},
        {49, 73},  {50, 74},  {57, 75},  {58, 76},   {63, 77}, {65, 78}, {66, 79}, {69, 80},
        {70, 81},  {79, 82},  {81, 83},  {82, 84},   {83, 85}, {84, 86}, {85, 87}, {86, 88},
        {88, 89},  {91, 90},  {95, 91},  {96, 92},   {97, 93}, {98, 94}, {99, 95}, {100, 96},
        {101, 97}, {102, 98}, {111, 99}, {127, 100},
    };
    // Runs through the whole low byte, so causes missing from the list are checked as well; for
    // those want stays 0, which stands for no text.
    for (unsigned cause = 0; cause < 256; ++cause) {
        unsigned want = 0;
        for (const auto& [c, id] : listed) {
            want = c == cause ? id : want;
        }
        EXPECT_EQ(ReasonTextId(static_cast<u16>(0x3400 + cause)), want) << cause;
    }
    EXPECT_EQ(ReasonTextId(0x3410), 54u); // normal call clearing
}

// The own number from the settings of the adapter and of the WAN miniport
// (a registry of paths, compared ignoring case as the system's are).
class TableNumberRegistry : public NumberRegistry {
  public:
    void Set(const std::string& key, const std::string& name, const std::string& text) {
        values_[Lower(key)][name] = text;
        std::string at = key;
        // Walks up the path and enters each part below its parent. "Enum\Root\Net\0000" puts 0000
        // under Enum\Root\Net, Net under Enum\Root and Root under Enum, then stops, as "Enum" has
        // no separator left.
        for (std::size_t cut = at.rfind('\\'); cut != std::string::npos; cut = at.rfind('\\')) {
            auto& children = children_[Lower(at.substr(0, cut))];
            const std::string child = at.substr(cut + 1);
            // Several values under one key would otherwise list it more than once. Subkeys keep
            // the order in which they were first set and the spelling they were set with.
            if (std::find(children.begin(), children.end(), child) == children.end()) {
                children.push_back(child);
            }
            at = at.substr(0, cut);
        }
    }
    std::vector<std::string> Subkeys(const std::string& key) override {
        const auto found = children_.find(Lower(key));
        return found == children_.end() ? std::vector<std::string>{} : found->second;
    }
    std::string Text(const std::string& key, const std::string& name, std::size_t limit) override {
        const auto k = values_.find(Lower(key));
        // A missing key, a missing name and a text of limit bytes or more all give an empty
        // string, so the caller cannot tell them from an empty value. The text must be shorter
        // than the limit, which leaves room for a closing zero. Value names, unlike keys, are
        // compared with their case.
        if (k == values_.end() || !k->second.contains(name) || k->second[name].size() >= limit) {
            return {};
        }
        return k->second[name];
    }

  private:
    static std::string Lower(std::string s) {
        for (char& c : s) {
            // The cast keeps bytes above 0x7F from reaching tolower as negative numbers, for which
            // it is not defined.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    }
    std::map<std::string, std::map<std::string, std::string>> values_;
    std::map<std::string, std::vector<std::string>> children_;
};

TEST(LineTestNumber, TheSettingsGiveTheNumberInTheirOrder) {
    const std::string mf = "Enum\\MF\\CHILD0000";
    const std::string class9x = "System\\CurrentControlSet\\Services\\Class\\";
    const std::string cards = "Software\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
    const std::string servicesNt = "System\\CurrentControlSet\\Services\\";
    // A Windows 98 machine: the adapter's child among others, the WAN
    // miniport among the root's network devices.
    auto windows98 = [&](TableNumberRegistry& r) {
        r.Set(mf + "\\ROOT&PNP0C02&0000", "Driver", "System\\0003");
        // The Driver value is the rest of a path below the class key: "ISDNOrva\0000" leads to the
        // key adapter98 names further down, and "Net\0001" of the miniport to wan98. The other
        // devices must be passed over.
        r.Set(mf + "\\ISAPNP&ORV0100&0000", "Driver", "ISDNOrva\\0000");
        r.Set("Enum\\Root\\Net\\0000", "CompatibleIDs", "*PNP8387");
        r.Set("Enum\\Root\\Net\\0000", "Driver", "Net\\0000");
        r.Set("Enum\\Root\\Net\\0001", "CompatibleIDs", "*QEVWan95");
        r.Set("Enum\\Root\\Net\\0001", "Driver", "Net\\0001");
    };
    // A Windows 2000 machine: the WAN miniport's card among others.
    auto windows2000 = [&](TableNumberRegistry& r) {
        r.Set(cards + "\\1", "ProductName", "NdisWan");
        r.Set(cards + "\\1", "ServiceName", "NdisWan");
        r.Set(cards + "\\4", "ProductName", "QEVWANNT");
        // The service name differs from the product name, so wanNt is reached only by finding the
        // card by its product and then following its service.
        r.Set(cards + "\\4", "ServiceName", "QEVWANNT4");
    };
    struct Value {
        std::string key;
        std::string name;
        std::string text;
    };
    struct Case {
        const char* what;
        SystemVersion version;
        std::vector<Value> values;
        std::string number;
    };
    const std::string adapter98 = class9x + "ISDNOrva\\0000\\Properties";
    const std::string wan98 = class9x + "Net\\0001";
    const std::string adapterNt = servicesNt + "QEV100\\Properties";
    const std::string wanNt = servicesNt + "QEVWANNT4\\Parameters";
    const std::string longNumber(64, '7');
    // Most cases also store a value of lower rank, which shows the order and not just that a value
    // is found. On 98 it is DN1, DN2, then the phones of channel 0 and channel 1; on 2000 it is
    // DN1, DN2, CPN1, CPN2. An empty or overlong value counts as not there, and the next one is
    // tried.
    const Case cases[] = {
        {"98: DN1 first",
         {false, 4},
         {{adapter98, "DN1", "4711"},
          {adapter98, "DN2", "4712"},
          {wan98, "Line0.Channel0.Phone", "4713"}},
         "4711"},
        {"98: DN2 without DN1",
         {false, 4},
         {{adapter98, "DN1", ""},
          {adapter98, "DN2", "4712"},
          {wan98, "Line0.Channel0.Phone", "4713"}},
         "4712"},
        {"98: the first line's phone",
         {false, 4},
         {{wan98, "Line0.Channel0.Phone", "4713"}, {wan98, "Line0.Channel1.Phone", "4714"}},
         "4713"},
        {"98: the second line's phone",
         {false, 4},
         {{wan98, "Line0.Channel1.Phone", "4714"}, {wan98, "CPN1", "4715"}},
         "4714"},
        {"98 of another version finds no key", {false, 5}, {{adapter98, "DN1", "4711"}}, ""},
        {"98: a number of 64 bytes is refused",
         {false, 4},
         {{adapter98, "DN1", longNumber}, {adapter98, "DN2", "4712"}},
         "4712"},
        {"2000: DN1 first",
         {true, 5},
         {{adapterNt, "DN1", "5711"}, {wanNt, "CPN1", "5713"}},
         "5711"},
        {"2000: DN2", {true, 5}, {{adapterNt, "DN2", "5712"}, {wanNt, "CPN1", "5713"}}, "5712"},
        {"2000: CPN1", {true, 5}, {{wanNt, "CPN1", "5713"}, {wanNt, "CPN2", "5714"}}, "5713"},
        {"2000: CPN2",
         {true, 5},
         {{wanNt, "CPN2", "5714"}, {wanNt, "Line0.Channel0.Phone", "1"}},
         "5714"},
        {"2000 reads no Windows 98 key", {true, 5}, {{adapter98, "DN1", "4711"}}, ""},
        {"nothing stored", {true, 5}, {}, ""},
    };
    for (const Case& c : cases) {
        // A new registry for each case, as values left from the one before would change the
        // result. Both machines' devices are in it, so only the version passed in decides which
        // keys are read.
        TableNumberRegistry registry;
        windows98(registry);
        windows2000(registry);
        for (const Value& v : c.values) {
            registry.Set(v.key, v.name, v.text);
        }
        EXPECT_EQ(SettingsNumber(registry, c.version), c.number) << c.what;
    }
}

TEST(LineTestNumber, TheFirstSubscriberNumberOfTheList) {
    // 264 bytes are eight slots of 33, a number of up to 32 characters and its zero.
    u8 list[264] = {};
    EXPECT_EQ(FirstMsn(list, sizeof list), "");
    // Offset 33 is the second slot. The first is empty and is skipped, not taken as the end of the
    // list; once it is filled below, it comes first.
    std::memcpy(list + 33, "4712", 4);
    EXPECT_EQ(FirstMsn(list, sizeof list), "4712");
    std::memcpy(list, "4711", 4);
    EXPECT_EQ(FirstMsn(list, sizeof list), "4711");
    // A slot without its zero is cut at 32; a value cut short is read as far as it goes.
    std::memset(list, '9', 33);
    EXPECT_EQ(FirstMsn(list, sizeof list), std::string(32, '9'));
    // The size given bounds the reading: only three of the nines may be looked at, although more
    // follow in the array.
    EXPECT_EQ(FirstMsn(list, 3), "999");
}

} // namespace
} // namespace orva::line_test
