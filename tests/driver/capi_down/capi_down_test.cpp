// The down path on a whole machine: a passive adapter and a USB terminal
// adapter, both served by a recording fake family, and applications that
// put messages through the exported put-message call. Covers the checks in
// their order, the driver's own answers, the MANUFACTURER functions an
// application may and may not send, a family's refusal, the terminal
// adapter's use count, and the three exported setting calls.
#include "orva/pc/simulated_pc.h"

#include "capi20.h"
#include "capi_down.h"
#include "capi_layout.h"
#include "capi_path.h"
#include "driver_machine.h"
#include "fake_family.h"
#include "orvalog.h"
#include "regutil.h"
#include "w32if.h"

#include "orva/manufacturer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orva::pc {
namespace {

using isdnorva::CapiEntry;
using isdnorva::Card;
using isdnorva::Context;
using isdnorva::u16;
using isdnorva::u32;
using isdnorva::u8;
using Bytes = std::vector<u8>;

// A CAPI message of `length` bytes: header, address, zero filler.
Bytes message(u16 length, u16 applid, u8 command, u8 subcommand, u32 address, u16 msgno = 5) {
    // The helper takes the message number before the address, the reverse of this function's own
    // parameter order. With msgno left out, each message carries 5, the number the answer checks
    // look for at offset 6.
    return test::capi_message(length, applid, command, subcommand, msgno, address);
}

// Builds a DATA_B3_REQ whose fields sit where CAPI 2.0 puts them: data pointer at 12, data length
// at 16, handle at 18, flags at 20. Pointer and flags stay zero. The writes are unconditional, so
// length must be at least 20. A message of 22 ends right behind the flags; one of 30 also has room
// for the 64-bit data pointer.
Bytes data_b3_req(u16 length, u16 applid, u32 ncci, u16 data_length) {
    Bytes m = message(length, applid, isdnorva::CAPI_DATA_B3, isdnorva::CAPI_REQ, ncci);
    isdnorva::capi_put_u16(m.data() + 16, data_length);
    isdnorva::capi_put_u16(m.data() + 18, 0x4242); // data handle
    return m;
}

// The function number fills octets 12 to 15, so length must be at least 16; parameters follow from
// offset 16. A MANUFACTURER message without a complete function has to be built with message()
// instead.
Bytes manufacturer(u16 length, u16 applid, u8 subcommand, u32 controller, u32 function) {
    Bytes m = message(length, applid, isdnorva::CAPI_MANUFACTURER, subcommand, controller);
    isdnorva::capi_put_u32(m.data() + 12, function);
    return m;
}

// Instance 0: the passive adapter "alpha"; instance 1: the terminal adapter
// "beta".
class DownPathTest : public test::DriverMachineTest {
  protected:
    DownPathTest() : DriverMachineTest("orva-down-") {}
    // Registration needs the booted machine, and both steps may already hand messages to the fake
    // family. The received list is therefore emptied last, because the tests count what reaches a
    // card from zero. The boot runs under ASSERT_NO_FATAL_FAILURE so that a failed boot doesn't go
    // on with null card pointers.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(boot_two_adapters("down", capi, passive, ta));
        log_everything();
        applid = register_app(&context);
        fake.received.clear();
    }

    // A `from` of 0 stands for the test's own application, so ApplID 0 can't be tried through this
    // helper. The sender given here is separate from the ApplID inside the message; a test with
    // another sender has to set both.
    u16 put(const Bytes& m, u16 from = 0) { return put_message(from != 0 ? from : applid, m); }

    using DriverMachineTest::answers;
    // Every message waiting for the test's first application, oldest first.
    std::vector<Bytes> answers() { return answers(applid); }

    // Controller numbers count from 1, so the per-controller arrays of a context are indexed with
    // ctrl(card) - 1.
    u32 ctrl(const Card* card) const { return card->controller; }

    test::FakeAdapterFamily fake;
    // Built from `fake`, so it has to stay declared behind it: members are constructed in
    // declaration order and destroyed in reverse, which ends the installation while the fake still
    // exists.
    test::FakeFamilyInstall install{fake};
    CapiEntry* capi = nullptr;
    Card* passive = nullptr;
    Card* ta = nullptr;
    Context* context = nullptr;
    u16 applid = 0;
};

// One row: a message to put and everything that must follow from it. `result` is what the put call
// returns and says nothing about a confirmation: a refused request often returns 0 and carries its
// error in the answer. The three answer fields go together, and the last two are ignored when
// answer_command is 0.
struct DownCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything. ApplID and
    // controller are only known once the machine has booted and come in as arguments.
    Bytes (*build)(u16 applid, u32 controller);
    u16 result;
    bool reaches_card;
    u8 answer_command; // 0: no answer
    // The Info word sits at 12 in most confirmations, right behind the address. In a DATA_B3_CONF
    // the data handle comes first, which moves Info to 14.
    u16 answer_info_offset;
    u16 answer_info;
};

// Addresses are built on the controller number: c alone is the controller, c | 0x100 adds PLCI 1,
// and c | 0x10100 adds NCCI 1 on that PLCI. The rows show a pattern: a malformed CONNECT_REQ,
// LISTEN_REQ or DATA_B3_REQ returns 0 and is refused in its confirmation, while a malformed
// response, which has no confirmation, gets the error as the return value. All rows run against
// the same application and card, so a row must not leave state behind that a later one would
// notice.
const DownCase kDownCases[] = {
    {"265-byte CONNECT_REQ",
     [](u16 a, u32 c) { return message(265, a, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ, c); }, 0,
     false, isdnorva::CAPI_CONNECT, 12, 0x2007},
    {"265-byte CONNECT_RESP",
     [](u16 a, u32 c) {
         // The same length as the request above, but a response can't be confirmed, so 0x2007
         // comes back from the put call itself.
         return message(265, a, isdnorva::CAPI_CONNECT, isdnorva::CAPI_RESP, c | 0x100);
     },
     0x2007, false, 0, 0, 0},
    {"265-byte FACILITY_REQ",
     [](u16 a, u32 c) {
         // 265 bytes are not too long for every command: this row and the CONNECT_B3_REQ below
         // reach the card, while CONNECT and DATA_B3 of that size are refused.
         return message(265, a, isdnorva::CAPI_FACILITY, isdnorva::CAPI_REQ, c | 0x100);
     },
     0, true, 0, 0, 0},
    {"265-byte CONNECT_B3_REQ",
     [](u16 a, u32 c) {
         return message(265, a, isdnorva::CAPI_CONNECT_B3, isdnorva::CAPI_REQ, c | 0x100);
     },
     0, true, 0, 0, 0},
    {"265-byte DATA_B3_REQ", [](u16 a, u32 c) { return data_b3_req(265, a, c | 0x10100, 10); }, 0,
     false, isdnorva::CAPI_DATA_B3, 14, 0x2007},
    {"DATA_B3_REQ of data length 0",
     [](u16 a, u32 c) { return data_b3_req(30, a, c | 0x10100, 0); }, 0, false,
     isdnorva::CAPI_DATA_B3, 14, 0x300C},
    {"DATA_B3_REQ of 30 bytes", [](u16 a, u32 c) { return data_b3_req(30, a, c | 0x10100, 10); }, 0,
     true, 0, 0, 0},
    {"DATA_B3_REQ of 22 bytes", [](u16 a, u32 c) { return data_b3_req(22, a, c | 0x10100, 10); }, 0,
     true, 0, 0, 0},
    {"SELECT_B_PROTOCOL_REQ",
     [](u16 a, u32 c) {
         // Refused by command, not by content: the put call returns 0x1102 and no confirmation
         // follows, although this is a request.
         return message(13, a, isdnorva::CAPI_SELECT_B_PROTOCOL, isdnorva::CAPI_REQ, c | 0x100);
     },
     0x1102, false, 0, 0, 0},
    {"FACILITY_RESP",
     [](u16 a, u32 c) {
         return message(15, a, isdnorva::CAPI_FACILITY, isdnorva::CAPI_RESP, c | 0x100);
     },
     0x1102, false, 0, 0, 0},
    {"LISTEN_REQ on controller 0",
     [](u16 a, u32) { return message(26, a, isdnorva::CAPI_LISTEN, isdnorva::CAPI_REQ, 0); }, 0,
     false, isdnorva::CAPI_LISTEN, 12, 0x2002},
    {"LISTEN_REQ to a controller without card",
     [](u16 a, u32) { return message(26, a, isdnorva::CAPI_LISTEN, isdnorva::CAPI_REQ, 3); }, 0,
     false, isdnorva::CAPI_LISTEN, 12, 0x2007},
    {"DATA_B3_REQ on controller 0", [](u16 a, u32) { return data_b3_req(30, a, 0x10100, 10); }, 0,
     false, isdnorva::CAPI_DATA_B3, 14, 0x2002},
    {"DATA_B3_REQ with a reserved flag",
     [](u16 a, u32 c) {
         Bytes m = data_b3_req(30, a, c | 0x10100, 10);
         // Bit 8 lies outside 0x001F, the five flags that the next row shows to be accepted
         // together.
         isdnorva::capi_put_u16(m.data() + 20, 0x0100);
         return m;
     },
     0, false, isdnorva::CAPI_DATA_B3, 14, 0x300A},
    {"DATA_B3_REQ with every request flag",
     [](u16 a, u32 c) {
         Bytes m = data_b3_req(30, a, c | 0x10100, 10);
         isdnorva::capi_put_u16(m.data() + 20, 0x001F);
         return m;
     },
     0, true, 0, 0, 0},
    {"CONNECT_REQ whose called number runs past its end",
     [](u16 a, u32 c) {
         Bytes m = message(40, a, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ, c);
         m[12] = 1;    // CIP speech
         // The number's first octet is at 15, so 48 octets would end at 63, beyond the 40 the
         // message has.
         m[14] = 0x30; // 48 octets in a message of 40
         return m;
     },
     0, false, isdnorva::CAPI_CONNECT, 12, 0x2007},
    {"CONNECT_REQ whose escaped struct runs past its end",
     [](u16 a, u32 c) {
         Bytes m = message(40, a, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ, c);
         m[12] = 1;
         m[14] = 0xFF; // the escape form: 0x0100 octets
         // The escape is followed by a little-endian length word at 15 and 16. The low byte stays
         // zero, so this high byte makes 0x0100, 256 octets starting at 17, which would end at
         // 273.
         m[16] = 0x01;
         return m;
     },
     0, false, isdnorva::CAPI_CONNECT, 12, 0x2007},
    {"CONNECT_REQ whose B1 configuration runs past its B protocol",
     [](u16 a, u32 c) {
         Bytes m = message(40, a, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ, c);
         m[12] = 1;
         // The four empty structs at 14 to 17 put the B protocol's length byte at 18. Its three
         // protocol words take octets 19 to 24, so the B1 configuration starts at 25.
         m[18] = 10; // the B protocol, octets 19 to 28
         // Octet 34 is still inside the message of 40 but past octet 28, where the B protocol
         // ends. The row fails if a check measures an inner struct against the message alone and
         // not against the struct around it.
         m[25] = 9;  // its B1 configuration, to octet 34
         return m;
     },
     0, false, isdnorva::CAPI_CONNECT, 12, 0x2007},
    {"CONNECT_REQ ending before its last structs",
     [](u16 a, u32 c) {
         // The message stops exactly at the end of the called number: 14 + 1 + 3 = 18. Structs
         // missing altogether are accepted and the message goes on unchanged, unlike a struct that
         // is present but runs over the end.
         Bytes m = message(18, a, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ, c);
         m[12] = 1;
         m[14] = 3; // the called party number, octets 15 to 17
         m[15] = 0x80;
         m[16] = '3';
         m[17] = '3';
         return m;
     },
     0, true, 0, 0, 0},
    {"CONNECT_RESP whose B protocol runs past its end",
     [](u16 a, u32 c) {
         Bytes m = message(20, a, isdnorva::CAPI_CONNECT, isdnorva::CAPI_RESP, c | 0x100);
         // The reject word is at 12 and the B protocol starts at 14, so nine octets from 15 would
         // end at 24 in a message of 20.
         m[14] = 9;
         return m;
     },
     0x2007, false, 0, 0, 0},
    {"LISTEN_REQ",
     [](u16 a, u32 c) { return message(26, a, isdnorva::CAPI_LISTEN, isdnorva::CAPI_REQ, c); }, 0,
     false, isdnorva::CAPI_LISTEN, 12, 0},
    {"CONNECT_REQ to a controller without card",
     [](u16 a, u32) { return message(40, a, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ, 9); }, 0,
     false, isdnorva::CAPI_CONNECT, 12, 0x2007},
    {"ALERT_REQ",
     [](u16 a, u32 c) {
         return message(13, a, isdnorva::CAPI_ALERT, isdnorva::CAPI_REQ, c | 0x100);
     },
     0, true, 0, 0, 0},
    {"CONNECT_ACTIVE_RESP",
     [](u16 a, u32 c) {
         return message(12, a, isdnorva::CAPI_CONNECT_ACTIVE, isdnorva::CAPI_RESP, c | 0x100);
     },
     0, true, 0, 0, 0},
    {"MANUFACTURER_REQ without function",
     [](u16 a, u32 c) {
         // Fourteen bytes end in the middle of the function number at 12 to 15. The error is the
         // return value, and no confirmation follows even though this is a request.
         return message(14, a, isdnorva::CAPI_MANUFACTURER, isdnorva::CAPI_REQ, c);
     },
     0x2007, false, 0, 0, 0},
    {"an indication from an application",
     [](u16 a, u32 c) { return message(14, a, isdnorva::CAPI_CONNECT, isdnorva::CAPI_IND, c); },
     0x1102, false, 0, 0, 0},
};

// Puts each row of the table and checks three outlets: the return value, what the fake family
// received, and the application's queue. The log checks at the end refer back to rows of the
// table, so removing a row can break one of them.
TEST_F(DownPathTest, ChecksAnswersAndPassesMessagesInOrder) {
    for (const DownCase& c : kDownCases) {
        SCOPED_TRACE(c.name);
        fake.received.clear();
        const Bytes m = c.build(applid, ctrl(passive));
        EXPECT_EQ(put(m), c.result);
        // An ASSERT, because the next check indexes received[0] and the list may be empty on
        // failure.
        ASSERT_EQ(fake.received.size(), c.reaches_card ? 1u : 0u);
        if (c.reaches_card) {
            // The card gets the message byte for byte as the application put it, the ApplID
            // included.
            EXPECT_EQ(fake.received[0].bytes, m);
        }
        // Reading the answers also empties the queue, so this has to run for rows that expect none
        // as well; a stray answer would otherwise be counted against the next row.
        const auto got = answers();
        if (c.answer_command == 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][4], c.answer_command);
        EXPECT_EQ(got[0][5], isdnorva::CAPI_CONF);
        // The confirmation carries the message number of its request, the 5 that message() fills
        // in.
        EXPECT_EQ(isdnorva::capi_get_u16(got[0].data() + 6), 5);
        EXPECT_EQ(isdnorva::capi_get_u16(got[0].data() + c.answer_info_offset), c.answer_info);
        if (c.answer_command == isdnorva::CAPI_DATA_B3) {
            EXPECT_EQ(got[0].size(), 16u);
            // The handle written by data_b3_req() comes back, which is how an application tells
            // which data block was refused.
            EXPECT_EQ(isdnorva::capi_get_u16(got[0].data() + 12), 0x4242);
        } else {
            EXPECT_EQ(got[0].size(), 14u);
        }
    }
    // A message of an application that is not registered: refused, with its
    // own ApplID in the log line.
    const u16 unknown = static_cast<u16>(applid + 40);
    fake.received.clear();
    EXPECT_EQ(put(message(12, unknown, isdnorva::CAPI_CONNECT_ACTIVE, isdnorva::CAPI_RESP,
                          ctrl(passive) | 0x100),
                  unknown),
              0x1101);
    EXPECT_TRUE(fake.received.empty());
    EXPECT_TRUE(logged("ID = " + std::to_string(unknown) + " can't find context"));
    EXPECT_TRUE(logged("Controller ID = 0, invalid packet"));
    // The bytes from offset 4 on: command 05, subcommand 80 for a request, message number 5 as 05
    // 00, and four zero bytes of address. Only the row on controller 0 has that address.
    EXPECT_TRUE(logged("05 80 05 00 00 00 00 00")); // the hex dump of the LISTEN_REQ
    EXPECT_TRUE(logged("DATA_B3_REQ with wrong msg length"));
    EXPECT_TRUE(logged("DATA_B3_REQ with wrong data length"));
    // The LISTEN_REQ rows have only zero filler for masks, so even the accepted one leaves the CIP
    // mask at 0.
    EXPECT_EQ(context->cip_mask[ctrl(passive) - 1], 0u);
}

// A LISTEN_REQ is served by the driver: it stores the masks in the application's context and
// confirms, and no card is handed the message.
TEST_F(DownPathTest, ListenSetsTheMasksOfItsController) {
    Bytes listen = message(26, applid, isdnorva::CAPI_LISTEN, isdnorva::CAPI_REQ, ctrl(passive));
    // The info mask is at 12 and the CIP mask at 16. With a second CIP mask at 20 and two empty
    // structs at 24 and 25 that makes the 26 bytes of the message.
    isdnorva::capi_put_u32(listen.data() + 12, 0x3FF);
    isdnorva::capi_put_u32(listen.data() + 16, 0x10012);
    EXPECT_EQ(put(listen), 0);
    EXPECT_EQ(context->info_mask[ctrl(passive) - 1], 0x3FFu);
    EXPECT_EQ(context->cip_mask[ctrl(passive) - 1], 0x10012u);
    // Masks are kept per controller, so listening on one adapter must not make the application a
    // listener on the other.
    EXPECT_EQ(context->cip_mask[ctrl(ta) - 1], 0u);
    // A LISTEN_REQ too short for its CIP mask changes nothing.
    EXPECT_EQ(put(message(18, applid, isdnorva::CAPI_LISTEN, isdnorva::CAPI_REQ, ctrl(passive))),
              0);
    // Eighteen bytes end in the middle of the CIP mask at 16 to 19. The put call still returned 0;
    // the refusal is the 0x2007 in the second confirmation below, and the earlier mask stays in
    // force.
    EXPECT_EQ(context->cip_mask[ctrl(passive) - 1], 0x10012u);
    const auto got = answers();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(isdnorva::capi_get_u16(got[0].data() + 12), 0);
    EXPECT_EQ(isdnorva::capi_get_u16(got[1].data() + 12), 0x2007);
    EXPECT_TRUE(fake.received.empty());
}

// While `started` is 0, CONNECT_REQ and DATA_B3_REQ are refused by return value, not by a
// confirmation as a malformed request would be. A MANUFACTURER request still gets through to the
// family.
TEST_F(DownPathTest, ACardNotStartedTakesOnlyManufacturerMessages) {
    passive->started = 0;
    EXPECT_EQ(put(message(40, applid, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ, ctrl(passive))),
              0x1107);
    EXPECT_EQ(put(data_b3_req(30, applid, ctrl(passive) | 0x10100, 10)), 0x1107);
    EXPECT_EQ(put(manufacturer(16, applid, isdnorva::CAPI_REQ, ctrl(passive),
                               orva::MANU_ORVA_POTS_RING_ON)),
              0);
    EXPECT_EQ(fake.received.size(), 1u);
    // Set back so that the teardown of the machine finds the card in the state it booted into.
    passive->started = 1;
}

// Tries each refused function on both adapters, since the rule depends on the sender and not on
// the kind of card. Nothing may reach a card and no confirmation may appear; the sender learns of
// the refusal from the return value 0x1102 alone.
TEST_F(DownPathTest, ManufacturerFunctionsOfTheDriverAndTheCardAreRefusedFromApplications) {
    const u32 refused[] = {
        orva::MANU_ORVA_LOG_CAPI,       orva::MANU_ORVA_STATISTICS,
        orva::MANU_ORVA_CHANNEL,        orva::MANU_ORVA_LOOP_ON,
        orva::MANU_ORVA_LOOP_OFF,       orva::MANU_ORVA_LOG_ENABLE,
        orva::MANU_ORVA_LOG_DISABLE,    orva::MANU_ORVA_LOG_OPTION,
        orva::MANU_ORVA_POTS_EVENT,     orva::MANU_ORVA_RELEASE,
        orva::MANU_ORVA_SET_INDEX,      orva::MANU_ORVA_CHANGE_PROFILE,
        orva::MANU_ORVA_LAYER2_PROT,    orva::MANU_ORVA_OPEN_TA,
        orva::MANU_ORVA_CLOSE_TA,       orva::MANU_ORVA_REQUEST_SUSPEND,
        orva::MANU_ORVA_REQUEST_RESUME, orva::MANU_ORVA_ASSIGN_CONTROLLER,
        orva::MANU_ORVA_TA_VERSION,     orva::MANU_ORVA_CHANGE_NAME,
        orva::MANU_ORVA_BOD_CHANGE,     orva::MANU_CARD_LOOP_ON,
        orva::MANU_CARD_CONFIGURATION,  orva::MANU_CARD_LOG_OPTION,
        orva::MANU_CARD_DOWNLOAD_REQ,   orva::MANU_CARD_DOWNLOAD_DATA,
        orva::MANU_CARD_BOD_SUSPEND,    orva::kCardPerCallRequest,
        orva::kCardSuspendableNotice,   0,
    };
    for (const Card* card : {passive, ta}) {
        for (const u32 function : refused) {
            SCOPED_TRACE(function);
            Bytes m = manufacturer(20, applid, isdnorva::CAPI_REQ, ctrl(card), function);
            EXPECT_EQ(put(m), 0x1102);
            // The same message once more as a response: changing the subcommand must not be a way
            // around the refusal. This is checked for functions below 0x80000000 only.
            m[5] = isdnorva::CAPI_RESP;
            if (function < 0x80000000u) {
                EXPECT_EQ(put(m), 0x1102);
            }
        }
    }
    // The user registration of another application.
    Bytes add_user =
        manufacturer(24, applid, isdnorva::CAPI_REQ, ctrl(ta), orva::MANU_ORVA_ADD_USER);
    // The ApplID to register is the word at offset 16. Here it names an application other than the
    // sender, and that mismatch is what gets the request refused.
    isdnorva::capi_put_u16(add_user.data() + 16, static_cast<u16>(applid + 1));
    EXPECT_EQ(put(add_user), 0x1102);
    Bytes del_user =
        manufacturer(18, applid, isdnorva::CAPI_REQ, ctrl(ta), orva::MANU_ORVA_DEL_USER);
    // The word at offset 16 is still zero filler, which is not the sender's ApplID, so this is
    // refused for the same reason as the request above.
    EXPECT_EQ(put(del_user), 0x1102);
    EXPECT_TRUE(fake.received.empty());
    EXPECT_TRUE(answers().empty());

    // What applications and the in-driver clients do send still goes.
    isdnorva::capi_put_u16(add_user.data() + 16, applid);
    EXPECT_EQ(put(add_user), 0);
    for (const u32 function : {orva::MANU_ORVA_DOWNLOAD_REQ, orva::MANU_ORVA_POTS_RING_ON,
                               orva::MANU_ORVA_BUSY_TONE_OFF, 0x80000050u}) {
        EXPECT_EQ(put(manufacturer(20, applid, isdnorva::CAPI_REQ, ctrl(passive), function)), 0);
    }
    // One ADD_USER and the four functions of the loop.
    EXPECT_EQ(fake.received.size(), 5u);
}

// Who may send each named MANUFACTURER function, row by row, as the
// programs of the system use them: what an application may send passes,
// what only the driver or an adapter sends is refused without reaching a
// card, and the firmware update passes the down path (the device interface
// checks the handle it came through).
TEST_F(DownPathTest, EachManufacturerFunctionIsTakenOnlyFromItsSenders) {
    // The test's own three classes. Any covers two of the driver's, Application and OwnApplid: the
    // second is open to every application too, but only for its own ApplID.
    enum class Who { Any, Administrator, Driver };
    struct Row {
        u32 function;
        Who who;
    };
    // A function added to the driver needs a row here: nothing checks that the table is complete,
    // only that the listed rows hold.
    const Row rows[] = {
        {orva::MANU_ORVA_DOWNLOAD_REQ, Who::Administrator},
        {orva::MANU_ORVA_DOWNLOAD_DATA, Who::Administrator},
        {orva::MANU_ORVA_DOWNLOAD_FINISH, Who::Administrator},
        {orva::MANU_ORVA_DOWNLOAD_SUCCESS, Who::Driver},
        {orva::MANU_ORVA_DOWNLOAD_ABORT, Who::Administrator},
        {orva::MANU_ORVA_LOG_CHANDATA, Who::Driver},
        {orva::MANU_ORVA_LOG_CHANSTS, Who::Driver},
        {orva::MANU_ORVA_LOG_STRING, Who::Any},
        {orva::MANU_ORVA_LOG_CAPI, Who::Driver},
        {orva::MANU_ORVA_STATISTICS, Who::Driver},
        {orva::MANU_ORVA_CHANNEL, Who::Driver},
        {orva::MANU_ORVA_LOOP_ON, Who::Driver},
        {orva::MANU_ORVA_LOOP_OFF, Who::Driver},
        {orva::MANU_ORVA_LOG_ENABLE, Who::Driver},
        {orva::MANU_ORVA_LOG_DISABLE, Who::Driver},
        {orva::MANU_ORVA_LOG_OPTION, Who::Driver},
        {orva::MANU_ORVA_ONLINE, Who::Driver},
        {orva::MANU_ORVA_POTS_EVENT, Who::Driver},
        {orva::MANU_ORVA_ADD_USER, Who::Any},
        {orva::MANU_ORVA_DEL_USER, Who::Any},
        {orva::MANU_ORVA_POTS_DISC, Who::Any},
        {orva::MANU_ORVA_POTS_RING_ON, Who::Any},
        {orva::MANU_ORVA_POTS_RING_OFF, Who::Any},
        {orva::MANU_ORVA_DIAL_TONE_ON, Who::Any},
        {orva::MANU_ORVA_DIAL_TONE_OFF, Who::Any},
        {orva::MANU_ORVA_BUSY_TONE_ON, Who::Any},
        {orva::MANU_ORVA_BUSY_TONE_OFF, Who::Any},
        {orva::MANU_ORVA_RELEASE, Who::Driver},
        {orva::MANU_ORVA_SET_INDEX, Who::Driver},
        {orva::MANU_ORVA_POTS_ID, Who::Any},
        {orva::MANU_ORVA_CHANGE_PROFILE, Who::Driver},
        {orva::MANU_ORVA_REMOVE_NDIS, Who::Driver},
        {orva::MANU_ORVA_REQUEST_MLP_ON, Who::Any},
        {orva::MANU_ORVA_REQUEST_MLP_OFF, Who::Any},
        {orva::MANU_ORVA_LAYER2_PROT, Who::Driver},
        {orva::MANU_ORVA_OPEN_TA, Who::Driver},
        {orva::MANU_ORVA_CLOSE_TA, Who::Driver},
        {orva::MANU_ORVA_SUSPENDABLE, Who::Any},
        {orva::MANU_ORVA_REQUEST_SUSPEND, Who::Driver},
        {orva::MANU_ORVA_REQUEST_RESUME, Who::Driver},
        {orva::MANU_ORVA_REQUEST_MLP_REL, Who::Driver},
        {orva::MANU_ORVA_CHK_NDIS_PROFILE, Who::Any},
        {orva::MANU_ORVA_ASSIGN_CONTROLLER, Who::Driver},
        {orva::MANU_ORVA_TA_VERSION, Who::Driver},
        {orva::MANU_ORVA_AP, Who::Any},
        {orva::MANU_ORVA_CHANGE_NAME, Who::Driver},
        {orva::MANU_ORVA_CLEAR_SUSPEND, Who::Any},
        {orva::MANU_ORVA_LOG_NDIS, Who::Any},
        {orva::MANU_ORVA_BOD_CHANGE, Who::Driver},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        // The list is not emptied between rows, so each row is measured against the count before
        // it.
        const std::size_t before = fake.received.size();
        Bytes m = manufacturer(20, applid, isdnorva::CAPI_REQ, ctrl(passive), row.function);
        // Functions of the OwnApplid class compare this word with the sender; without it those
        // rows would be refused as if the function were not allowed.
        isdnorva::capi_put_u16(m.data() + 16, applid);
        const u16 info = put(m);
        // The classification is asked directly as well, so the test fails when the sender table
        // and what the down path really does drift apart.
        const isdnorva::ManuSender sender = isdnorva::ManuFunctionSender(row.function);
        switch (row.who) {
        case Who::Driver:
            EXPECT_EQ(info, 0x1102);
            EXPECT_EQ(fake.received.size(), before);
            EXPECT_EQ(sender, isdnorva::ManuSender::DriverOrCard);
            break;
        case Who::Administrator:
            EXPECT_EQ(info, 0);
            EXPECT_EQ(fake.received.size(), before + 1);
            EXPECT_EQ(sender, isdnorva::ManuSender::Administrator);
            break;
        case Who::Any:
            // Only the refusal by sender is excluded. These 20-byte messages don't suit each
            // function, so another error is acceptable: a MANU_ORVA_LOG_NDIS record this short,
            // for one, is answered with 0x2007.
            EXPECT_NE(info, 0x1102);
            EXPECT_TRUE(sender == isdnorva::ManuSender::Application ||
                        sender == isdnorva::ManuSender::OwnApplid);
            break;
        }
        // Throws away confirmations such as the one for MANU_ORVA_AP, so that they don't pile up
        // in the application's queue.
        answers();
    }
}

// Covers functions the driver handles itself: log text, trace record, AP state, multilink and a
// suspend answer. Only the AP request is also handed to the card, which the count near the end
// relies on.
TEST_F(DownPathTest, ManufacturerRequestsServedByTheDriver) {
    // A log text without a terminator, in a message of exactly its size.
    const std::string text = "no terminator here";
    // The level byte is at 16 and the text starts at 17, so the 18 characters make a message of 35
    // bytes with no zero behind them. The driver has to take the text's end from the message
    // length.
    Bytes log_string = manufacturer(static_cast<u16>(17 + text.size()), applid, isdnorva::CAPI_REQ,
                                    ctrl(passive), orva::MANU_ORVA_LOG_STRING);
    log_string[16] = 2;
    std::memcpy(log_string.data() + 17, text.data(), text.size());
    EXPECT_EQ(put(log_string), 0);
    EXPECT_TRUE(logged(text));
    log_string[16] = 9; // no such level
    EXPECT_EQ(put(log_string), 0x2007);

    // A trace record shorter than its four words is refused; a full one is
    // taken.
    EXPECT_EQ(
        put(manufacturer(24, applid, isdnorva::CAPI_REQ, ctrl(passive), orva::MANU_ORVA_LOG_NDIS)),
        0x2007);
    // Here 24 bytes follow the function number, against 8 in the message refused above.
    EXPECT_EQ(
        put(manufacturer(40, applid, isdnorva::CAPI_REQ, ctrl(passive), orva::MANU_ORVA_LOG_NDIS)),
        0);

    // AP: confirmed by the driver and passed on.
    passive->ap_state = 3;
    EXPECT_EQ(put(manufacturer(16, applid, isdnorva::CAPI_REQ, ctrl(passive), orva::MANU_ORVA_AP)),
              0);
    auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 17u);
    EXPECT_EQ(got[0][5], isdnorva::CAPI_CONF);
    EXPECT_EQ(got[0][16], 3);

    // Multilink on without a bundle manager: the failure confirmation, and
    // the application is back in its slot.
    Bytes mlp_on(16 + 136, 0);
    // manufacturer() builds a message of the full 152 bytes so that the header holds that length;
    // only its first 16 bytes are copied, and the request body stays zero. Controller 0 is
    // accepted here, unlike in a LISTEN_REQ or DATA_B3_REQ.
    const Bytes head = manufacturer(static_cast<u16>(mlp_on.size()), applid, isdnorva::CAPI_REQ, 0,
                                    orva::MANU_ORVA_REQUEST_MLP_ON);
    std::memcpy(mlp_on.data(), head.data(), 16);
    EXPECT_EQ(put(mlp_on), 0);
    got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 20u);
    EXPECT_EQ(got[0][5], isdnorva::CAPI_CONF);
    EXPECT_EQ(isdnorva::capi_get_u32(got[0].data() + 12), orva::MANU_ORVA_REQUEST_MLP_ON);
    EXPECT_TRUE(logged("MLP Initialize Fail!!"));
    // A request that fails must not stay pending in the context, or the application would still be
    // tied to it after its confirmation.
    EXPECT_EQ(context->mlp_request, nullptr);

    // Only the suspend answer and the AP request went to the card.
    EXPECT_EQ(fake.received.size(), 1u);
    EXPECT_EQ(put(manufacturer(16, applid, isdnorva::CAPI_RESP, ctrl(passive),
                               orva::MANU_ORVA_REQUEST_SUSPEND)),
              0);
    // The suspend answer is accepted with 0 but not handed to the family: the count is still the
    // one AP request.
    EXPECT_EQ(fake.received.size(), 1u);
}

// The check returns 0 whether or not a profile is found, so the queue is the only place to see the
// outcome. Each step supplies one more precondition: first no profile in the context, then a
// profile but a name index without a driver key, then both.
TEST_F(DownPathTest, TheStoredProfileIsSentOnlyWhenThereIsOne) {
    const Bytes check =
        manufacturer(16, applid, isdnorva::CAPI_REQ, 0, orva::MANU_ORVA_CHK_NDIS_PROFILE);
    // No profile head: nothing read, nothing sent.
    EXPECT_EQ(put(check), 0);
    EXPECT_TRUE(answers().empty());

    // A profile of line selector 2 in "PROFILE3" of instance 0.
    Bytes stored(136 + 24 + 30, 0);
    std::memcpy(stored.data(), "alpha", 5);
    stored[134] = 2; // two link entries
    stored[136] = 24;
    stored[160] = 30;
    on_thread([&] {
        isdnorva::UpdateRegistry(capi->driver_keys[0], u"PROFILE3", REG_BINARY, stored.data(),
                                 static_cast<u32>(stored.size()));
    });
    // The profile pointer leads into the context itself, so nothing is allocated here. The word at
    // offset 16 is the line selector; selector 2 belongs to the value "PROFILE3", one higher.
    context->profile = context->ndis_profile;
    isdnorva::capi_put_u32(context->ndis_profile + 16, 2);
    // With an index past the driver keys the stored profile can't be looked up. That must end
    // quietly, with neither an error nor an indication.
    context->name_index = 99; // a driver key out of range
    EXPECT_EQ(put(check), 0);
    EXPECT_TRUE(answers().empty());

    context->name_index = 0;
    EXPECT_EQ(put(check), 0);
    const auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    // The indication is the 16-byte MANUFACTURER head and the 190 stored bytes, 206 in all. The
    // driver sends it as an indication, although an application may not send this function itself.
    EXPECT_EQ(got[0].size(), 16 + stored.size());
    EXPECT_EQ(got[0][5], isdnorva::CAPI_IND);
    EXPECT_EQ(isdnorva::capi_get_u32(got[0].data() + 12), orva::MANU_ORVA_CHANGE_PROFILE);
    EXPECT_EQ(Bytes(got[0].begin() + 16, got[0].end()), stored);
    // Undoes the assignment above, so that the context is torn down without a profile.
    context->profile = nullptr;
    EXPECT_TRUE(fake.received.empty());
}

// How a family's status reaches the application depends on status and message. Busy becomes
// 0x1107: in the confirmation for CONNECT_REQ and DATA_B3_REQ, but as the return value for a
// MANUFACTURER request and for a response.
TEST_F(DownPathTest, AFamilysRefusalReachesTheApplication) {
    fake.answer = STATUS_DEVICE_BUSY;
    EXPECT_EQ(put(message(40, applid, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ, ctrl(passive))),
              0);
    EXPECT_EQ(put(data_b3_req(30, applid, ctrl(passive) | 0x10100, 10)), 0);
    EXPECT_EQ(put(manufacturer(16, applid, isdnorva::CAPI_REQ, ctrl(passive),
                               orva::MANU_ORVA_POTS_RING_ON)),
              0x1107);
    EXPECT_EQ(put(message(12, applid, isdnorva::CAPI_CONNECT_ACTIVE, isdnorva::CAPI_RESP,
                          ctrl(passive) | 0x100)),
              0x1107);
    const auto got = answers();
    // Four messages were refused but only two have a confirmation; the other two were reported by
    // the put call.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][4], isdnorva::CAPI_CONNECT);
    EXPECT_EQ(isdnorva::capi_get_u16(got[0].data() + 12), 0x1107);
    EXPECT_EQ(got[1][4], isdnorva::CAPI_DATA_B3);
    EXPECT_EQ(isdnorva::capi_get_u16(got[1].data() + 14), 0x1107);

    fake.answer = STATUS_NO_MEMORY;
    // Lack of memory is returned directly even for a DATA_B3_REQ. The single answer found further
    // down, the one for the ALERT_REQ, shows that no confirmation was queued as well.
    EXPECT_EQ(put(data_b3_req(30, applid, ctrl(passive) | 0x10100, 10)), 0x1103);
    fake.answer = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(put(message(13, applid, isdnorva::CAPI_ALERT, isdnorva::CAPI_REQ, ctrl(ta) | 0x100)),
              0);
    const auto alert = answers();
    ASSERT_EQ(alert.size(), 1u);
    EXPECT_EQ(isdnorva::capi_get_u16(alert[0].data() + 12), 0x2002);
}

// The terminal adapter is opened by the first listener and closed when the last one leaves. Users
// are counted per application, not per LISTEN_REQ.
TEST_F(DownPathTest, ATerminalAdapterIsOpenedWhileSomeoneListens) {
    // Taken as a baseline, so that an open from before this point doesn't disturb the comparison.
    const std::size_t opened = fake.manufacturer_count(orva::MANU_ORVA_OPEN_TA);
    // A marker in the statistics: closing the adapter has to reset it to 0, which is checked after
    // the mask is cleared.
    ta->statistics.frames_in[1] = 7;
    Bytes listen = message(26, applid, isdnorva::CAPI_LISTEN, isdnorva::CAPI_REQ, ctrl(ta));
    isdnorva::capi_put_u32(listen.data() + 16, 2);
    EXPECT_EQ(put(listen), 0);
    // Repeats the listen on purpose. The application already counts as a user, so there is no
    // second open and ta_users stays 1; otherwise one clearing would not bring the count back to
    // 0.
    EXPECT_EQ(put(listen), 0);
    EXPECT_EQ(fake.manufacturer_count(orva::MANU_ORVA_OPEN_TA), opened + 1);
    EXPECT_EQ(ta->ta_users, 1);
    // An empty CIP mask means the application stops listening, and as the only user it takes the
    // adapter down with it.
    isdnorva::capi_put_u32(listen.data() + 16, 0);
    EXPECT_EQ(put(listen), 0);
    EXPECT_EQ(fake.manufacturer_count(orva::MANU_ORVA_CLOSE_TA), 1u);
    EXPECT_EQ(ta->ta_users, 0);
    EXPECT_EQ(ta->statistics.frames_in[1], 0u);
    // A passive card is not counted.
    isdnorva::capi_put_u32(listen.data() + 8, ctrl(passive));
    isdnorva::capi_put_u32(listen.data() + 16, 2);
    EXPECT_EQ(put(listen), 0);
    EXPECT_EQ(fake.manufacturer_count(orva::MANU_ORVA_OPEN_TA), opened + 1);
}

// The system shuts down with a call up on each adapter: each is told of
// the application's leaving while it still takes messages, and the
// terminal adapter is handed nothing once its transport has stopped.
TEST_F(DownPathTest, AShutdownWithACallUpDeregistersTheApplicationFirst) {
    // The fake keeps its answers until flush(), so both connect requests are put before either is
    // answered.
    fake.answering = test::Answering::Queued;
    for (Card* card : {passive, ta}) {
        EXPECT_EQ(put(message(40, applid, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ, ctrl(card))),
                  0);
    }
    fake.flush();
    const std::size_t deregistered = fake.manufacturer_count(orva::MANU_ORVA_DEL_USER);
    pc->shutdown();
    // One DEL_USER for each adapter the application had a call on.
    EXPECT_EQ(fake.manufacturer_count(orva::MANU_ORVA_DEL_USER), deregistered + 2);
    EXPECT_EQ(fake.after_shutdown, 0);
    EXPECT_EQ(fake.live_contexts, 0);
}

// Each function has its own parameter width, which decides the message size: four words for the
// user registration (24), a byte for the log option (17), a word for the POTS ID (18), a double
// word for DEL_USER (20) and nothing for the loop (16).
TEST_F(DownPathTest, TheDriversOwnRequestsHaveTheirSizes) {
    on_thread([&] {
        isdnorva::F_AddUser(ta, 9, 2, 7, 2048);
        isdnorva::F_Manufacturer(ta, orva::MANU_ORVA_LOG_OPTION, 0x39);
        isdnorva::F_Manufacturer(ta, orva::MANU_ORVA_POTS_ID, 9);
        isdnorva::F_Manufacturer(ta, orva::MANU_ORVA_DEL_USER, 9);
        isdnorva::F_Manufacturer(ta, orva::MANU_ORVA_LOOP_ON, 0);
        // This call sends nothing: six requests are made and five arrive. The profile block
        // travels through ISDNORVA_ISDN instead.
        isdnorva::F_Manufacturer(ta, orva::MANU_ORVA_CHANGE_PROFILE, 0x1234);
    });
    ASSERT_EQ(fake.received.size(), 5u);
    const std::size_t sizes[] = {24, 17, 18, 20, 16};
    for (std::size_t i = 0; i < 5; ++i) {
        const Bytes& m = fake.received[i].bytes;
        EXPECT_EQ(m.size(), sizes[i]);
        // ApplID 0 marks the messages as the driver's own, not those of a registered application.
        EXPECT_EQ(isdnorva::capi_get_u16(m.data() + 2), 0);
        EXPECT_EQ(m[4], isdnorva::CAPI_MANUFACTURER);
        EXPECT_EQ(m[5], isdnorva::CAPI_REQ);
        EXPECT_EQ(isdnorva::capi_get_u32(m.data() + 8), ctrl(ta));
    }
    // The last argument of F_AddUser fills the last word, at 22 of 24. The other checks pin the
    // parameter at 16: a byte for the log option and a double word for DEL_USER.
    EXPECT_EQ(isdnorva::capi_get_u16(fake.received[0].bytes.data() + 22), 2048);
    EXPECT_EQ(fake.received[1].bytes[16], 0x39);
    EXPECT_EQ(isdnorva::capi_get_u32(fake.received[3].bytes.data() + 16), 9u);
}

TEST_F(DownPathTest, LineSettingsTravelInsideTheRequest) {
    Bytes block(259, 0);
    for (std::size_t i = 0; i < block.size(); ++i) {
        // The pattern wraps after 255, so the last three bytes are 0, 1 and 2. A shifted or
        // truncated copy would show up in the comparison.
        block[i] = static_cast<u8>(i);
    }
    // Starts at 1 so that the 0 checked below can only come from the call.
    u32 result = 1;
    on_thread([&] { result = isdnorva::ISDNORVA_ISDN(capi, ctrl(ta), block.data()); });
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(fake.received.size(), 1u);
    const Bytes& m = fake.received[0].bytes;
    ASSERT_EQ(m.size(), 16u + 259u);
    EXPECT_EQ(isdnorva::capi_get_u32(m.data() + 12), orva::MANU_ORVA_CHANGE_PROFILE);
    EXPECT_EQ(Bytes(m.begin() + 16, m.end()), block);
    // No card for the line: nothing.
    on_thread([&] {
        // A line without a card returns 0 just as a successful call does, so the caller can't tell
        // them apart; only the count of received messages shows that nothing was sent.
        EXPECT_EQ(isdnorva::ISDNORVA_ISDN(capi, 0, block.data()), 0u);
        EXPECT_EQ(isdnorva::ISDNORVA_ISDN(capi, 9, block.data()), 0u);
        EXPECT_EQ(isdnorva::ISDNORVA_ISDN(capi, 200, block.data()), 0u);
    });
    EXPECT_EQ(fake.received.size(), 1u);
}

TEST_F(DownPathTest, ChangeNameRenamesTheCardAndItsApplications) {
    Context* named = nullptr;
    // Registered under the card's name, which is what ties this application to the rename. The
    // fixture's own application has no such tie and serves as the counterexample.
    const u16 named_id = register_app(&named, "alpha");
    ASSERT_NE(named, nullptr);
    answers(named_id);
    // Each rename writes the names-changed record, an empty one.
    auto names_changed = [&] {
        std::size_t n = 0;
        for (const Bytes& record : log_records()) {
            if (record[10] == isdnorva::LogType(LogRecordType::LOGREC_NAMES_CHANGED)) {
                EXPECT_EQ(record.size(), 11u);
                ++n;
            }
        }
        return n;
    };
    const std::size_t announced = names_changed();
    on_thread([&] {
        // Unknown, empty and too long names change nothing.
        EXPECT_EQ(isdnorva::ISDNORVA_Change_Name(capi, "nobody", "gamma"), 0u);
        EXPECT_EQ(isdnorva::ISDNORVA_Change_Name(capi, "", "gamma"), 0u);
        EXPECT_EQ(isdnorva::ISDNORVA_Change_Name(capi, "alpha", ""), 0u);
        // Sixteen characters are one of the refused cases. As with the other three, the return
        // value is 0, so the names, the queue and the log have to show that nothing changed.
        EXPECT_EQ(isdnorva::ISDNORVA_Change_Name(capi, "alpha", "sixteen-chars-xx"), 0u);
    });
    EXPECT_STREQ(passive->name, "alpha");
    EXPECT_STREQ(capi->card_names[0], "alpha");
    EXPECT_TRUE(answers(named_id).empty());
    EXPECT_EQ(names_changed(), announced);

    // A rename that works also returns 0. It has to reach three copies of the name: the card's,
    // the entry in card_names and the one in the application's context.
    on_thread([&] { EXPECT_EQ(isdnorva::ISDNORVA_Change_Name(capi, "alpha", "gamma"), 0u); });
    EXPECT_EQ(names_changed(), announced + 1);
    EXPECT_STREQ(passive->name, "gamma");
    EXPECT_STREQ(capi->card_names[0], "gamma");
    EXPECT_STREQ(named->name, "gamma");
    const auto got = answers(named_id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(isdnorva::capi_get_u32(got[0].data() + 12), orva::MANU_ORVA_CHANGE_NAME);
    // It carries the new name, which its application goes by from now on.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].data() + 16)), "gamma");
    // Five letters and the terminating zero behind the 16-byte head.
    EXPECT_EQ(got[0].size(), 16u + 6u);
    EXPECT_TRUE(answers().empty()); // the application not named is not told
}

// The profile is sent to an application that goes by the card's name, has a profile and holds the
// same line selector. Each of the later steps breaks one condition, and the return value 1 means
// nobody was served.
TEST_F(DownPathTest, NdisProfileGoesToTheApplicationOfItsLine) {
    // One link entry of 24 bytes; the bytes behind it are not the profile's.
    Bytes profile(136 + 24 + 8, 0);
    std::memcpy(profile.data(), "alpha", 5);
    isdnorva::capi_put_u32(profile.data() + 16, 1);
    profile[20] = 1;
    profile[134] = 1;
    profile[136] = 24;
    // This looks like the size of a second entry, but the count at 134 is 1. A walk that ignored
    // the count would send 168 bytes instead of 160.
    profile[160] = 8;
    u32 result = 0;
    on_thread([&] {
        result = isdnorva::ISDNORVA_Ndis(capi, "alpha", profile.data(),
                                         static_cast<u32>(profile.size()));
    });
    EXPECT_EQ(result, 1u); // no application has a profile

    Context* named = nullptr;
    const u16 named_id = register_app(&named, "alpha");
    answers(named_id);
    // Having a profile is what makes the application eligible; the selector at offset 16 must
    // match the one in the profile being sent.
    named->profile = named->ndis_profile;
    isdnorva::capi_put_u32(named->ndis_profile + 16, 1);
    on_thread([&] {
        result = isdnorva::ISDNORVA_Ndis(capi, "alpha", profile.data(),
                                         static_cast<u32>(profile.size()));
    });
    EXPECT_EQ(result, 0u);
    // Byte 20 was set to 1 in the source only, so finding it here shows that the profile was
    // copied into the application's context before it was announced.
    EXPECT_EQ(named->ndis_profile[20], 1);
    auto got = answers(named_id);
    ASSERT_EQ(got.size(), 1u);
    // The profile measures 136 + 24 = 160 bytes, although 168 were passed in.
    EXPECT_EQ(got[0].size(), 16u + 160u);
    // Without a length the entry count alone measures the profile; a line
    // of another selector is not this application's.
    on_thread([&] { result = isdnorva::ISDNORVA_Ndis(capi, "alpha", profile.data()); });
    EXPECT_EQ(result, 0u);
    got = answers(named_id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 16u + 160u);
    // Entries that run past the bytes held: nothing is sent.
    on_thread([&] { result = isdnorva::ISDNORVA_Ndis(capi, "alpha", profile.data(), 150); });
    // Head and entry need 160 bytes but only 150 are declared, so the profile is rejected as a
    // whole and not sent cut short.
    EXPECT_EQ(result, 1u);
    EXPECT_TRUE(answers(named_id).empty());
    // The application still holds selector 1, so a profile for selector 4 finds nobody even though
    // the card's name matches.
    isdnorva::capi_put_u32(profile.data() + 16, 4);
    on_thread([&] {
        result = isdnorva::ISDNORVA_Ndis(capi, "alpha", profile.data(),
                                         static_cast<u32>(profile.size()));
    });
    EXPECT_EQ(result, 1u);
    named->profile = nullptr;
}

// A new profile and a new name walk the applications of a line while they
// are released on other threads, under seeded schedule exploration: the
// walk keeps the context it writes into until it is through with it, and
// the context is freed once, after both. On each seed a walk that took no
// reference would have a release free a context in its hands: the pool's
// poisoning of freed blocks then fails the run, and ASan names the use
// after free.
TEST_F(DownPathTest, ProfileAndNameWalksKeepTheContextsARaceReleases) {
    Bytes profile(136 + 24, 0);
    std::memcpy(profile.data(), "alpha", 5);
    isdnorva::capi_put_u32(profile.data() + 16, 1);
    profile[136] = 24;
    enum class Walk { Profile, Name };
    struct Race {
        Walk walk;
        std::uint64_t seed;
    };
    // Each seed fixes one schedule, so a failing run can be repeated from the seed in its trace.
    const Race races[] = {{Walk::Profile, 2},
                          {Walk::Profile, 5},
                          {Walk::Profile, 12},
                          {Walk::Name, 3},
                          {Walk::Name, 7}};
    for (const Race& race : races) {
        SCOPED_TRACE(::testing::Message()
                     << (race.walk == Walk::Profile ? "profile" : "name") << " seed " << race.seed);
        // The seed is set before the machine is booted again, so the whole run takes place under
        // it. The boot also replaces capi, passive and ta, and anything kept from the previous
        // round is stale.
        explore_with(race.seed);
        ASSERT_NO_FATAL_FAILURE(boot_two_adapters("down", capi, passive, ta));
        std::size_t blocks = 0;
        // Counted after the boot and before the registrations, so that at the end the 18 contexts
        // and all they held must be gone for the numbers to match.
        on_thread([&] { blocks = pc->kernel().pool().blocks_in_use(); });
        std::vector<u16> ids;
        for (int n = 0; n < 18; ++n) {
            Context* named = nullptr;
            ids.push_back(register_app(&named, "alpha"));
            // Without a profile and a matching selector the profile walk would pass the contexts
            // by and never write into the ones being released.
            named->profile = named->ndis_profile;
            isdnorva::capi_put_u32(named->ndis_profile + 16, 1);
        }
        on_thread([&] {
            // Sized once and not grown afterwards: the releasing threads work on elements of this
            // vector, and a reallocation would move them away underneath.
            std::vector<Release> releases(ids.size());
            for (std::size_t n = 0; n < ids.size(); ++n) {
                release_on_thread(releases[n], capi, ids[n]);
            }
            for (int round = 0; round < 8; ++round) {
                if (race.walk == Walk::Profile) {
                    isdnorva::ISDNORVA_Ndis(capi, "alpha", profile.data(),
                                            static_cast<u32>(profile.size()));
                } else {
                    // Even rounds rename alpha to gamma and odd rounds rename it back, so each
                    // call finds the name the previous one left and the card is renamed eight
                    // times.
                    isdnorva::ISDNORVA_Change_Name(capi, round % 2 ? "gamma" : "alpha",
                                                   round % 2 ? "alpha" : "gamma");
                }
            }
            // The releases must be finished before this block ends, because the vector they refer
            // to is destroyed with it.
            for (Release& release : releases) {
                EXPECT_TRUE(wait_released(release));
            }
        });
        // Work still queued in the kernel may hold blocks, so the machine is run until idle before
        // the pool is compared with the baseline.
        pc->kernel().run_until_idle();
        EXPECT_EQ(pc->kernel().pool().blocks_in_use(), blocks);
    }
}

// The limit applies to one number on one line: three attempts pass, and the driver answers the
// fourth itself.
TEST_F(DownPathTest, AJapanLineRefusesTheFourthAttemptToOneNumber) {
    passive->info |= 12u << 16; // the switch variant JAPAN
    // CONNECT_REQ: CIP 1, called party number "0123", empty structs after it.
    Bytes connect = message(30, applid, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ, ctrl(passive));
    isdnorva::capi_put_u16(connect.data() + 12, 1);
    // Length 5 covers the type octet 0x81 and four digits. The struct fills octets 14 to 19; the
    // zeros from 20 on read as empty structs.
    const u8 called[] = {5, 0x81, '0', '1', '2', '3'};
    std::memcpy(connect.data() + 14, called, sizeof called);
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(put(connect), 0);
    }
    EXPECT_EQ(fake.of(isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ).size(), 3u);
    // The fake doesn't answer here, so any message in the queue would have come from the driver.
    EXPECT_TRUE(answers().empty());
    // The put call returns 0 as for the first three; the refusal is only in the confirmation, and
    // the count of requests at the family stays at 3.
    EXPECT_EQ(put(connect), 0);
    EXPECT_EQ(fake.of(isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ).size(), 3u);
    const auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 14u);
    EXPECT_EQ(got[0][5], isdnorva::CAPI_CONF);
    EXPECT_EQ(isdnorva::capi_get_u16(got[0].data() + 12), 0x3411);
    EXPECT_TRUE(logged("The destination is busy. Redial later, please"));
    // Another line is not limited.
    isdnorva::capi_put_u32(connect.data() + 8, ctrl(ta));
    EXPECT_EQ(put(connect), 0);
    EXPECT_EQ(fake.of(isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ).size(), 4u);
}

#ifdef ORVA_HAVE_LIBCAPI20
// Collects six confirmations the driver writes itself and checks that each one survives a round
// trip through libcapi20 unchanged, so their layout is the library's and not just what the other
// tests assume.
TEST_F(DownPathTest, TheDriversAnswersHaveLibcapi20sLayout) {
    const u32 c = ctrl(passive);
    put(message(265, applid, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ, c));
    put(data_b3_req(30, applid, c | 0x10100, 0));
    put(message(26, applid, isdnorva::CAPI_LISTEN, isdnorva::CAPI_REQ, c));
    // The first three requests are answered by the driver's own checks. From here on the family
    // refuses, which makes the driver write confirmations for three more commands.
    fake.answer = STATUS_DEVICE_BUSY;
    Bytes facility = message(16, applid, isdnorva::CAPI_FACILITY, isdnorva::CAPI_REQ, c);
    // The selector is a word at 12 and the parameter struct starts at 14, so its single byte at 15
    // completes the 16.
    facility[12] = 3; // the selector
    facility[14] = 1; // a parameter struct of one byte
    put(facility);
    put(message(13, applid, isdnorva::CAPI_ALERT, isdnorva::CAPI_REQ, c | 0x100));
    put(message(14, applid, isdnorva::CAPI_DISCONNECT_B3, isdnorva::CAPI_REQ, c | 0x10100));
    const auto got = answers();
    ASSERT_EQ(got.size(), 6u);
    for (const Bytes& m : got) {
        SCOPED_TRACE(static_cast<int>(m[4]));
        EXPECT_EQ(test::capi20_reencode(m), m);
    }
    // Info at 12, the selector at 14 and an empty parameter struct at 16 make 17 bytes. The
    // selector is copied from the request, which is why it was given a value other than zero.
    EXPECT_EQ(got[3].size(), 17u);
    EXPECT_EQ(got[3][14], 3); // the request's selector
}
#endif

} // namespace
} // namespace orva::pc
