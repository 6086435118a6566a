// The element parser and checks of layer 3: verdicts and diagnostics over
// messages and elements, what is stored, and the CIP of an incoming call.
#include "l3.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace isdnorva::testing {
namespace {

using Bytes = std::vector<u8>;

// A call record and the elements of one received message.
struct Parsed {
    // make_unique value-initialises the record, as `cst record{}` does in the tests that build one
    // directly. It sits on the heap, and buffer.call holds its address.
    std::unique_ptr<cst> record = std::make_unique<cst>();
    // Owns the octets that buffer.data points to. The element pointers in the record point into
    // this storage too, so it must outlive them and must not be resized between the parse and the
    // checks.
    Bytes message;
    KS_buffer buffer{};

    // Parses during construction, so a test can read the results at once. `elements` starts at the
    // first information element, without a message header, and is taken by value because the
    // parser may write into the message; `list` names the elements expected for one message type
    // and state.
    Parsed(Bytes elements, const u8* list) : message(std::move(elements)) {
        buffer.data = message.data();
        buffer.length = static_cast<u16>(message.size());
        // The parser is handed no record of its own; it reaches the one to fill through the
        // buffer.
        buffer.call = record.get();
        l3e_parse_info_elem(nullptr, &buffer, list);
    }
    u8 verdict() const { return record->l3.element_verdict; }
    // The diagnostics area up to its terminating 0.
    Bytes diagnostics() const {
        Bytes out;
        const u8* at = record->l3.diagnostics;
        // An entry is a cause, a count and that many element identifiers. For 96, 1, 0x18, 100, 1,
        // 0x14, 0 the walk advances three octets twice and stops at the 0, which stands where the
        // next cause would be.
        while (at < record->l3.diagnostics + sizeof record->l3.diagnostics && *at != 0) {
            const u8 count = at[1];
            out.insert(out.end(), at, at + 2 + count);
            at += 2 + count;
        }
        return out;
    }
};

// Bearer capability of three octets: speech, circuit mode at 64 kbit/s, and A-law (0xA3) as the
// layer 1 protocol.
const Bytes kBearerSpeech = {0x04, 0x03, 0x80, 0x90, 0xA3};
// Channel identification of one octet: basic interface, channel B1, no other channel acceptable.
const Bytes kChannelB1 = {0x18, 0x01, 0x89};

// Joins whole elements in the order given. The order matters, since a mandatory element that comes
// too late is reported as missing.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// One message and what the parser must make of it. Verdict 0 means no objection, 96 a mandatory
// element missing or unusable, 99 an unrecognised element, and 100 invalid contents of an optional
// one.
struct VerdictCase {
    std::string name;
    // Decides what is mandatory: the same empty CALL PROCEEDING gets 96 with callproc_01 and 0
    // with callproc_00.
    const u8* list;
    Bytes elements;
    u8 verdict;
    // The expected entries without the terminating 0. Identifiers with the same cause share an
    // entry: two unknown 0x7B elements give 99, 2, 0x7B, 0x7B.
    Bytes diagnostics;
};

class ElementVerdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(ElementVerdicts, GiveTheVerdictAndTheDiagnostics) {
    const VerdictCase& c = GetParam();
    Parsed parsed(c.elements, c.list);
    // Verdict and diagnostics are compared separately because they can differ. An invalid
    // mandatory cause in DISCONNECT gives verdict 96, while its diagnostics entry carries 100.
    EXPECT_EQ(parsed.verdict(), c.verdict);
    EXPECT_EQ(parsed.diagnostics(), c.diagnostics);
}

// An element of `length` octets of contents.
Bytes element(u8 identifier, u8 length) {
    Bytes e = {identifier, length};
    // `length` counts the contents only, so element(0x28, 82) is 84 octets long. The sum is
    // unsigned int and does not wrap at 255.
    e.resize(2u + length, 'x');
    return e;
}

// Eight octets over the 82 that a display may hold. Parsed works on a copy, so the shortening done
// by the parser does not reach this constant.
const Bytes kDisplay90 = element(0x28, 90);

// Only the first missing mandatory element is named: an empty SETUP lacks both 0x04 and 0x18 but
// reports 0x04 alone. In the rows with shifts, 0x96 locks codeset 6 for what follows, while 0x9E
// applies to the next element only. The row's name becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Messages, ElementVerdicts,
    ::testing::Values(
        VerdictCase{"SetupComplete", setup_01, cat({kBearerSpeech, kChannelB1}), 0, {}},
        VerdictCase{"SetupWithoutChannel", setup_01, kBearerSpeech, 96, {96, 1, 0x18}},
        VerdictCase{"SetupWithoutAnything", setup_01, {}, 96, {96, 1, 0x04}},
        // CALL PROCEEDING must name the channel in state 1 only.
        VerdictCase{"CallProceedingInStateOneWithoutChannel", callproc_01, {}, 96, {96, 1, 0x18}},
        VerdictCase{"CallProceedingLaterWithoutChannel", callproc_00, {}, 0, {}},
        VerdictCase{
            "UnknownComprehensionRequired", alert_00, {0x05, 0x01, 0x00}, 96, {96, 1, 0x05}},
        VerdictCase{"UnknownAfterShiftPassedOver", alert_00, {0x96, 0x05, 0x01, 0x00}, 0, {}},
        VerdictCase{"UnrecognisedTwiceAndLongDisplay",
                    alert_00,
                    cat({kDisplay90, {0x7B, 0x00, 0x7B, 0x01, 0x00}}),
                    99,
                    {100, 1, 0x28, 99, 2, 0x7B, 0x7B}},
        VerdictCase{"InvalidOptionalCallState", info_00, {0x14, 0x01, 0x05}, 100, {100, 1, 0x14}},
        VerdictCase{"InvalidMandatoryCause", disc_00, {0x08, 0x02, 0x80, 0x00}, 96, {100, 1, 0x08}},
        VerdictCase{"MandatoryCauseOfLengthZero", disc_00, {0x08, 0x00}, 96, {100, 1, 0x08}},
        VerdictCase{"MandatoryCauseOfLengthOne", disc_00, {0x08, 0x01, 0x80}, 96, {100, 1, 0x08}},
        VerdictCase{"OptionalChannelOfLengthZero", alert_00, {0x18, 0x00}, 100, {100, 1, 0x18}},
        VerdictCase{"CalledNumberOfLengthZero", info_00, {0x70, 0x00}, 100, {100, 1, 0x70}},
        VerdictCase{"EndpointIdOfLengthOne", info_00, {0x3B, 0x01, 0x81}, 0, {}},
        VerdictCase{"EndpointIdOfLengthThree",
                    info_00,
                    {0x3B, 0x03, 0x81, 0x81, 0x81},
                    100,
                    {100, 1, 0x3B}},
        VerdictCase{"StatusComplete", status_00, {0x08, 0x02, 0x80, 0x9E, 0x14, 0x01, 0x0A}, 0, {}},
        VerdictCase{
            "StatusWithoutCallState", status_00, {0x08, 0x02, 0x80, 0x9E}, 96, {96, 1, 0x14}},
        VerdictCase{"MandatoryOutOfOrder",
                    status_00,
                    {0x14, 0x01, 0x0A, 0x08, 0x02, 0x80, 0x9E},
                    96,
                    {96, 1, 0x08}},
        VerdictCase{"OptionalOutOfOrderStillStored",
                    alert_00,
                    {0x1E, 0x02, 0x82, 0x88, 0x18, 0x01, 0x89},
                    0,
                    {}},
        // Each codeset has its own ascending order: codeset 6's 0x01 after
        // codeset 0's 0x18 is in order, and so is 0x08 after going back.
        VerdictCase{"OrderKeptPerCodeset",
                    status_00,
                    {0x08, 0x02, 0x80, 0x9E, 0x9E, 0x01, 0x00, 0x14, 0x01, 0x0A},
                    0,
                    {}},
        VerdictCase{"ShiftInsideOtherCodeset", alert_00, {0x96, 0x9E}, 99, {99, 1, 0x9E}},
        VerdictCase{
            "SegmentedAndReserved", alert_00, {0x00, 0x01, 0x81, 0x85}, 99, {99, 2, 0x00, 0x85}},
        VerdictCase{"ElementPastTheEnd", alert_00, {0x1E, 0x05, 0x82}, 100, {100, 1, 0x1E}},
        VerdictCase{"LengthOctetMissing", alert_00, {0x1E}, 100, {100, 1, 0x1E}},
        VerdictCase{
            "IdentifierAsLastOctet", alert_00, {0x1E, 0x02, 0x82, 0x88, 0x04}, 100, {100, 1, 0x04}},
        VerdictCase{"MandatoryPastTheEnd", setupack_01, {0x18, 0x03, 0x89}, 96, {100, 1, 0x18}},
        VerdictCase{"AtMostFourUnrecognisedRecorded",
                    alert_00,
                    {0x50, 0x00, 0x51, 0x00, 0x52, 0x00, 0x53, 0x00, 0x54, 0x00},
                    99,
                    {99, 4, 0x50, 0x51, 0x52, 0x53}},
        VerdictCase{"PassedOver", alert_00, {0x3A, 0x01, 0x30, 0x78, 0x00}, 0, {}},
        VerdictCase{
            "DateTimeTooLong", alert_00, {0x29, 0x07, 1, 2, 3, 4, 5, 6, 7}, 100, {100, 1, 0x29}},
        VerdictCase{"DisplayOf82", alert_00, element(0x28, 82), 0, {}},
        VerdictCase{"DisplayOf83", alert_00, element(0x28, 83), 100, {100, 1, 0x28}},
        // The last value of a list and one beside it.
        VerdictCase{"ProgressDescription8A", progress_00, {0x1E, 0x02, 0x8A, 0x8A}, 0, {}},
        VerdictCase{
            "ProgressDescription89", progress_00, {0x1E, 0x02, 0x82, 0x89}, 96, {100, 1, 0x1E}},
        VerdictCase{"ProgressLocation06", alert_00, {0x1E, 0x02, 0x86, 0x88}, 100, {100, 1, 0x1E}},
        VerdictCase{"NotificationFE", notify_00, {0x27, 0x01, 0xFE}, 0, {}},
        VerdictCase{"NotificationFF", notify_00, {0x27, 0x01, 0xFF}, 96, {100, 1, 0x27}},
        VerdictCase{"CallStateReleaseRequest", info_00, {0x14, 0x01, 0x13}, 0, {}},
        VerdictCase{"CalledNumberNetworkSpecificIsdn", info_00, {0x70, 0x02, 0xE1, '1'}, 0, {}},
        VerdictCase{"CalledNumberTypeFive", info_00, {0x70, 0x02, 0xD1, '1'}, 100, {100, 1, 0x70}},
        VerdictCase{"CalledNumberPlanTwo", info_00, {0x70, 0x02, 0x82, '1'}, 100, {100, 1, 0x70}},
        VerdictCase{"ChannelTypeB", alert_00, {0x18, 0x03, 0xA1, 0x03, 0x83}, 0, {}},
        VerdictCase{
            "ChannelTypeFour", alert_00, {0x18, 0x03, 0xA1, 0x03, 0x84}, 100, {100, 1, 0x18}},
        VerdictCase{"SubaddressUserSpecifiedOdd", info_00, {0x71, 0x02, 0xA8, 0x50}, 0, {}},
        VerdictCase{"SubaddressType4", info_00, {0x71, 0x02, 0xC0, 0x50}, 100, {100, 1, 0x71}},
        VerdictCase{"BearerLayer1Rate29", info_00, {0x04, 0x03, 0x88, 0x90, 0xA9}, 0, {}},
        VerdictCase{
            "BearerLayer1Rate2A", info_00, {0x04, 0x03, 0x88, 0x90, 0xAA}, 100, {100, 1, 0x04}},
        // The AT&T switches' endpoint identifier in codeset 6 is known.
        VerdictCase{"Codeset6EndpointIdentifier", info_00, {0x96, 0x26, 0x02, 0x85, 0x83}, 0, {}},
        VerdictCase{"InvalidAndUnrecognisedBehindMissingMandatory",
                    setupack_01,
                    {0x14, 0x01, 0x05, 0x50, 0x00},
                    96,
                    {96, 1, 0x18, 100, 1, 0x14, 99, 1, 0x50}}),
    [](const auto& info) { return info.param.name; });

// The first cause (0x90, value 16) is valid and the second (0x80, value 0) is not. The second is
// reported and lowers the verdict to 100, but it neither takes a slot nor clears the valid mark of
// the first.
TEST(Elements, RepeatableCausesKeepTheValidFirst) {
    Parsed parsed({0x08, 0x02, 0x80, 0x90, 0x08, 0x02, 0x80, 0x80}, alert_00);
    const cst_elements& e = parsed.record->l3.elements;
    EXPECT_EQ(e.cause_count, 1);
    EXPECT_TRUE(ie_valid(parsed.record.get(), IEB_CAUSE));
    EXPECT_EQ(parsed.verdict(), 100);
    EXPECT_EQ(parsed.diagnostics(), (Bytes{100, 1, 0x08}));
    // Storing the cause in the elements does not by itself pass it on to the PLCI part.
    EXPECT_EQ(parsed.record->plci_part.received_cause, 0);
    ASSERT_NE(e.cause[0], nullptr);
    // Stored pointers start at the identifier octet, so index 3 is the second octet of contents,
    // here the cause value.
    EXPECT_EQ(e.cause[0][3], 0x90);
}

// 0x9E moves only 0x7A into codeset 6, where it is the management element. The 0x70 behind it is
// read in codeset 0 again and found as the called number; under a locking shift it would still
// belong to codeset 6.
TEST(Elements, NonLockingShiftReturnsAfterOneElement) {
    Parsed parsed({0x9E, 0x7A, 0x02, 0x03, 0x80, 0x70, 0x02, 0x81, '5'}, alert_00);
    const cst_elements& e = parsed.record->l3.elements;
    EXPECT_EQ(parsed.verdict(), 0);
    ASSERT_NE(e.management, nullptr);
    // Offset 1 skips the shift octet; the pointer is to the element's own identifier.
    EXPECT_EQ(e.management, parsed.message.data() + 1);
    ASSERT_NE(e.called_nbr, nullptr);
    EXPECT_TRUE(ie_valid(parsed.record.get(), IEB_CALLED_NBR));
}

TEST(Elements, LongDisplayIsCutTo82) {
    Parsed parsed(kDisplay90, alert_00);
    // The parser writes the limit into the message itself, so a later reader of the element sees
    // 82 octets instead of 90. The element stays present, though it failed its check.
    EXPECT_EQ(parsed.message[1], 82);
    EXPECT_TRUE(ie_present(parsed.record.get(), IEB_DISPLAY));
    EXPECT_FALSE(ie_valid(parsed.record.get(), IEB_DISPLAY));
}

// A user-user element is kept as valid up to 129 octets; a longer one is
// present but not valid, with no verdict of its own.
TEST(Elements, UserUserIsValidUpTo129Octets) {
    for (const u8 length : {129, 130}) {
        // Converted to int so that a failure shows the number and not a character.
        SCOPED_TRACE(int{length});
        Parsed parsed(element(0x7E, length), alert_00);
        EXPECT_EQ(parsed.verdict(), 0);
        EXPECT_TRUE(ie_present(parsed.record.get(), IEB_USER_USER));
        EXPECT_EQ(ie_valid(parsed.record.get(), IEB_USER_USER), length == 129);
    }
}

// Parses a second message into the same record. The SETUP leaves a bearer, a channel and a
// diagnostics entry for 0x50; none of them may survive, since the old pointers would refer to
// octets that have been replaced.
TEST(Elements, ParseClearsWhatTheLastMessageLeft) {
    Parsed parsed(cat({kBearerSpeech, kChannelB1, {0x50, 0x00}}), setup_01);
    parsed.message = {0x1E, 0x02, 0x82, 0x88};
    // The assignment may have moved the vector's storage, and the constructor's setup does not run
    // again, so pointer and length are set by hand. buffer.call still names the same record.
    parsed.buffer.data = parsed.message.data();
    parsed.buffer.length = 4;
    l3e_parse_info_elem(nullptr, &parsed.buffer, progress_00);
    const cst_elements& e = parsed.record->l3.elements;
    EXPECT_EQ(parsed.verdict(), 0);
    EXPECT_EQ(e.bearer, nullptr);
    EXPECT_EQ(e.channel_id, nullptr);
    EXPECT_EQ(e.progress_count, 1);
    // `seen` is indexed by the identifier; 0x04 is the bearer of the first message.
    EXPECT_EQ(e.seen[0x04], 0);
    EXPECT_EQ(parsed.diagnostics(), Bytes{});
}

// The codeset-6 endpoint identifier is kept as the endpoint identifier
// when the message has none of its own; it counts as present, not as
// checked.
TEST(Elements, Codeset6EndpointIdentifierStandsInForTheEndpointIdentifier) {
    Parsed alone({0x96, 0x26, 0x02, 0x85, 0x83}, info_00);
    // Offset 1 is the 0x26 element behind the locking shift 0x96.
    EXPECT_EQ(alone.record->l3.elements.endpoint_id, alone.message.data() + 1);
    EXPECT_TRUE(ie_present(alone.record.get(), IEB_ENDPOINT_ID));
    EXPECT_FALSE(ie_valid(alone.record.get(), IEB_ENDPOINT_ID));
    Parsed both({0x3B, 0x02, 0x81, 0x81, 0x96, 0x26, 0x02, 0x85, 0x83}, info_00);
    // Offset 0 is the message's own 0x3B element, which the later 0x26 must not displace.
    EXPECT_EQ(both.record->l3.elements.endpoint_id, both.message.data());
    EXPECT_TRUE(ie_valid(both.record.get(), IEB_ENDPOINT_ID));
}

struct CipCase {
    std::string name;
    Bytes elements;
    u8 cip;
    // 0 for A-law (0xA3) and 1 for µ-law (0xA2); rows whose bearer names neither also expect 0.
    u8 voice_law;
};

class CipOfIncomingCall : public ::testing::TestWithParam<CipCase> {};

TEST_P(CipOfIncomingCall, ComesFromBearerAndHighLayer) {
    const CipCase& c = GetParam();
    // In this list bearer and high layer compatibility are both optional, so rows with and without
    // 0x7D parse with verdict 0.
    Parsed parsed(c.elements, alert_00);
    EXPECT_EQ(parsed.verdict(), 0);
    EXPECT_EQ(parsed.record->plci_part.cip, c.cip);
    EXPECT_EQ(parsed.record->l3.voice_law, c.voice_law);
}

// The bearer gives the basic value and a known high layer refines it: speech is 1 and becomes 16
// with telephony (0x81), unrestricted data is 2 and becomes 18 with fax group 4 (0xA1). 0xB1
// matches no refinement, so speech stays at 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, CipOfIncomingCall,
    ::testing::Values(
        CipCase{"SpeechALaw", kBearerSpeech, 1, 0},
        CipCase{"SpeechULaw", {0x04, 0x03, 0x80, 0x90, 0xA2}, 1, 1},
        CipCase{"SpeechTelephony", cat({kBearerSpeech, {0x7D, 0x02, 0x91, 0x81}}), 16, 0},
        CipCase{"Unrestricted", {0x04, 0x02, 0x88, 0x90}, 2, 0},
        CipCase{"UnrestrictedFaxG4", {0x04, 0x02, 0x88, 0x90, 0x7D, 0x02, 0x91, 0xA1}, 18, 0},
        CipCase{"AudioFaxG3", {0x04, 0x03, 0x90, 0x90, 0xA3, 0x7D, 0x02, 0x91, 0x84}, 17, 0},
        CipCase{"Rate56k", {0x04, 0x04, 0x88, 0x90, 0x21, 0x8F}, 8, 0},
        CipCase{"UnknownHighLayerKeepsCip", cat({kBearerSpeech, {0x7D, 0x02, 0x91, 0xB1}}), 1, 0}),
    [](const auto& info) { return info.param.name; });

struct CheckCase {
    std::string name;
    Bytes element;
    bool valid;
};

class LowLayerCheck : public ::testing::TestWithParam<CheckCase> {};

// The check receives no size beside the pointer, so the length octet in element[1] has to agree
// with the octets that follow it.
TEST_P(LowLayerCheck, AcceptsWholeGroupsOnly) {
    cst record{};
    const CheckCase& c = GetParam();
    EXPECT_EQ(low_layer_comp_chk(nullptr, &record, c.element.data()) != 0, c.valid);
}

// Bit 8 set marks the last octet of a group. In V110, 0x21 has it clear and 0x8F closes the group;
// CutGroup ends on 0x21 with the group still open, and TrailingOctet ends on 0x00, which is open
// as well.
INSTANTIATE_TEST_SUITE_P(
    Elements, LowLayerCheck,
    ::testing::Values(CheckCase{"Unrestricted", {0x7C, 0x02, 0x88, 0x90}, true},
                      CheckCase{"V110", {0x7C, 0x04, 0x88, 0x90, 0x21, 0x8F}, true},
                      CheckCase{"X25", {0x7C, 0x04, 0x88, 0x90, 0xC6, 0xE6}, true},
                      CheckCase{"Empty", {0x7C, 0x00}, false},
                      CheckCase{"CutGroup", {0x7C, 0x03, 0x88, 0x90, 0x21}, false},
                      CheckCase{"TrailingOctet", {0x7C, 0x03, 0x88, 0x90, 0x00}, false}),
    [](const auto& info) { return info.param.name; });

TEST(Elements, ErrorCauseStaysInsideTheArea) {
    cst record{};
    // A list of identifiers led by its count. Stored with its cause it takes six octets: 99, 4, 1,
    // 2, 3, 4.
    const u8 four[5] = {4, 1, 2, 3, 4};
    u8* at = record.l3.diagnostics;
    for (int n = 0; n < 5; ++n) {
        // Each call returns where the next entry goes, so calls must be chained. When an entry
        // does not fit, the position comes back unchanged, as in the last two rounds.
        at = l3e_store_ie_error_cause(nullptr, &record, at, 99, four);
    }
    // Three entries of six fit with the terminating 0; the rest are left out.
    EXPECT_EQ(at, record.l3.diagnostics + 18);
    // The terminator must remain, because readers of the area, such as Parsed::diagnostics, stop
    // at it.
    EXPECT_EQ(record.l3.diagnostics[18], 0);
    const u8 empty[1] = {0};
    // A list with count 0 adds no entry and does not move the position.
    EXPECT_EQ(l3e_store_ie_error_cause(nullptr, &record, at, 99, empty), at);
}

} // namespace
} // namespace isdnorva::testing
