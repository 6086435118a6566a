// The byte layouts of the interface records, field by field, against the
// offsets and sizes the formats are defined with, and a byte image of some
// records written through their fields.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "orva/channel_statistics.h"
#include "orva/driver_log.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"
#include "orva/profile/channel_profile.h"
#include "orva/profile/line_config.h"
#include "orva/registry_names.h"

namespace {

using namespace orva;
using orva::profile::ChannelProfileHead;
using orva::profile::LineConfigBlock;
using orva::profile::LinkEntryHead;

// Compares where the compiler really puts the members of the interface structs with offsets and
// sizes written out by hand. The FIELD macro turns one member into a Field holding both the
// measured and the expected numbers, and expect_fields checks a list of them. The RecordLayout
// tests add the struct sizes, which catch padding at the end that no member offset would show. The
// RecordImage tests then fill records, copy them out with image() and look at single bytes, so
// byte order is covered as well. The last test checks the helpers for fixed-size text fields.
struct Field {
    std::string name;
    std::size_t offset;
    std::size_t size;
    std::size_t expected_offset;
    std::size_t expected_size;
};

// The member's name has to pass through a macro, since offsetof and the # operator need the token
// itself. Struct and member are joined into the text that a failure prints.
#define FIELD(T, m, off, sz)                                                                       \
    Field {                                                                                        \
#T "::" #m, offsetof(T, m), sizeof(T::m), off, sz                                          \
    }

// Uses EXPECT, not ASSERT, so one shifted member does not hide the ones behind it. A single wrong
// size usually shows up as a run of wrong offsets after it.
void expect_fields(const std::vector<Field>& fields) {
    for (const Field& f : fields) {
        EXPECT_EQ(f.offset, f.expected_offset) << f.name;
        EXPECT_EQ(f.size, f.expected_size) << f.name;
    }
}

// The members cover the head without a gap: the two 33-byte fields run from 22 to 55 and from 55
// to 88, and entry_count ends at 134 + 2 = 136. The profile tests write offsets 16, 90, 91 and 134
// as bare numbers, so a change here has to be carried over there.
TEST(RecordLayout, ChannelProfileHead) {
    EXPECT_EQ(sizeof(ChannelProfileHead), 136u);
    expect_fields({
        FIELD(ChannelProfileHead, adapter_name, 0, 16),
        FIELD(ChannelProfileHead, line_selector, 16, 4),
        FIELD(ChannelProfileHead, own_number_filter, 20, 1),
        FIELD(ChannelProfileHead, own_subaddress_filter, 21, 1),
        FIELD(ChannelProfileHead, own_number, 22, 33),
        FIELD(ChannelProfileHead, own_subaddress, 55, 33),
        FIELD(ChannelProfileHead, answer_protocol, 88, 1),
        FIELD(ChannelProfileHead, dial_protocol, 89, 1),
        FIELD(ChannelProfileHead, answer_link_count, 90, 1),
        FIELD(ChannelProfileHead, dial_link_count, 91, 1),
        FIELD(ChannelProfileHead, automatic_bandwidth, 92, 1),
        FIELD(ChannelProfileHead, reserved, 93, 1),
        FIELD(ChannelProfileHead, add_threshold, 94, 1),
        FIELD(ChannelProfileHead, drop_threshold, 95, 1),
        FIELD(ChannelProfileHead, add_period, 96, 2),
        FIELD(ChannelProfileHead, drop_period, 98, 2),
        FIELD(ChannelProfileHead, line_device_name, 100, 32),
        FIELD(ChannelProfileHead, answer_multilink, 132, 1),
        FIELD(ChannelProfileHead, dial_multilink, 133, 1),
        FIELD(ChannelProfileHead, entry_count, 134, 2),
    });
}

// The controller name has 15 bytes, not 16, which lets link_index take byte 23 and close the head
// at 24. A name of 15 characters therefore has no room for a zero and must be read by the field's
// length.
TEST(RecordLayout, LinkEntryHead) {
    EXPECT_EQ(sizeof(LinkEntryHead), 24u);
    expect_fields({
        FIELD(LinkEntryHead, length, 0, 1),
        FIELD(LinkEntryHead, kind, 1, 1),
        FIELD(LinkEntryHead, number_filter, 2, 1),
        FIELD(LinkEntryHead, subaddress_filter, 3, 1),
        FIELD(LinkEntryHead, string_lengths, 4, 4),
        FIELD(LinkEntryHead, controller_name, 8, 15),
        FIELD(LinkEntryHead, link_index, 23, 1),
    });
}

// The 33-byte texts push later members to odd offsets, such as enable_msn1 at 111. Padding in
// front of any of them would move all that follow; without it the last text ends at 226 + 33 =
// 259.
TEST(RecordLayout, LineConfigBlock) {
    EXPECT_EQ(sizeof(LineConfigBlock), 259u);
    expect_fields({
        FIELD(LineConfigBlock, codec, 0, 4),
        FIELD(LineConfigBlock, standby_time, 4, 4),
        FIELD(LineConfigBlock, call_type_voice, 8, 4),
        FIELD(LineConfigBlock, switch_name, 12, 33),
        FIELD(LineConfigBlock, msn1, 45, 33),
        FIELD(LineConfigBlock, msn2, 78, 33),
        FIELD(LineConfigBlock, enable_msn1, 111, 4),
        FIELD(LineConfigBlock, enable_msn2, 115, 4),
        FIELD(LineConfigBlock, sad1, 119, 33),
        FIELD(LineConfigBlock, sad2, 152, 33),
        FIELD(LineConfigBlock, enable_sad1, 185, 4),
        FIELD(LineConfigBlock, enable_sad2, 189, 4),
        FIELD(LineConfigBlock, spid1, 193, 33),
        FIELD(LineConfigBlock, spid2, 226, 33),
    });
}

// NdisRegisterAnswer is the telling case: its four-byte controller sits at offset 2, where natural
// alignment would put it at 4 and make the struct 8 bytes instead of 6. CapiMessagePointers holds
// two four-byte values, so its size stays 8 even in a build with 64-bit pointers.
TEST(RecordLayout, RequestBlocks) {
    EXPECT_EQ(sizeof(CapiRegisterBlock), 32u);
    EXPECT_EQ(sizeof(CapiVersionBlock), 8u);
    EXPECT_EQ(sizeof(CapiProfile), 64u);
    EXPECT_EQ(sizeof(NdisRegisterAnswer), 6u);
    EXPECT_EQ(sizeof(CapiMessagePointers), 8u);
    expect_fields({
        FIELD(CapiRegisterBlock, params, 0, 8),
        FIELD(CapiRegisterBlock, reserved, 8, 4),
        FIELD(CapiRegisterBlock, named, 12, 4),
        FIELD(CapiRegisterBlock, card_name, 16, 16),
        FIELD(CapiRegisterParams, message_buffer_size, 0, 2),
        FIELD(CapiRegisterParams, max_logical_connections, 2, 2),
        FIELD(CapiRegisterParams, max_b3_blocks, 4, 2),
        FIELD(CapiRegisterParams, max_b3_block_length, 6, 2),
        FIELD(CapiVersionBlock, capi_major, 0, 2),
        FIELD(CapiVersionBlock, capi_minor, 2, 2),
        FIELD(CapiVersionBlock, manufacturer_major, 4, 2),
        FIELD(CapiVersionBlock, manufacturer_minor, 6, 1),
        FIELD(CapiVersionBlock, revision, 7, 1),
        FIELD(NdisRegisterAnswer, applid, 0, 2),
        FIELD(NdisRegisterAnswer, controller, 2, 4),
        FIELD(CapiMessagePointers, message, 0, 4),
        FIELD(CapiMessagePointers, data, 4, 4),
        FIELD(ApplIdArgument, applid, 0, 2),
        FIELD(ControllerArgument, controller, 0, 2),
    });
}

// Eight of the commands share one size of 36 bytes, which ChangeNameCommand fills completely: 4
// for the function and twice 16 for the names. The shorter ones must be filled up to 36, so adding
// a member means taking filler away.
TEST(RecordLayout, ManufacturerCommands) {
    for (std::size_t size :
         {sizeof(ManufacturerCommand), sizeof(CardIndexCommand), sizeof(LogOpenCommand),
          sizeof(LogEnableCommand), sizeof(LogOptionCommand), sizeof(GetControllerCommand),
          sizeof(ChangeNameCommand), sizeof(MlpControlCommand)}) {
        EXPECT_EQ(size, 36u);
    }
    // The block starts at 8, and 8 + 259 = 267. Rounding up to a multiple of four would give 268,
    // so this size holds only without padding at the end.
    EXPECT_EQ(sizeof(SetIsdnCommand), 267u);
    EXPECT_EQ(sizeof(SetNdisCommandHead), 20u);
    // The 20-byte head is the function and the line name; up to 1024 bytes of data follow it.
    EXPECT_EQ(kSetNdisMaxSize, 20u + 1024u);
    expect_fields({
        FIELD(ManufacturerCommand, function, 0, 4),
        FIELD(CardIndexCommand, card_index, 4, 1),
        FIELD(CardIndexCommand, value, 8, 4),
        FIELD(LogOpenCommand, record_size, 4, 4),
        FIELD(LogEnableCommand, on, 4, 1),
        FIELD(LogOptionCommand, options, 4, 16),
        FIELD(GetControllerCommand, card_name, 4, 16),
        FIELD(ChangeNameCommand, old_name, 4, 16),
        FIELD(ChangeNameCommand, new_name, 20, 16),
        FIELD(SetIsdnCommand, line, 4, 4),
        FIELD(SetIsdnCommand, block, 8, 259),
        FIELD(SetNdisCommandHead, line_name, 4, 16),
        FIELD(MlpControlCommand, bundle_id, 4, 2),
        FIELD(MlpControlCommand, link_applid, 8, 4),
        FIELD(MlpControlCommand, operation, 12, 4),
        FIELD(MlpControlCommand, add_percent, 16, 1),
        FIELD(MlpControlCommand, drop_percent, 17, 1),
        FIELD(MlpControlCommand, add_period, 18, 2),
        FIELD(MlpControlCommand, drop_period, 20, 2),
    });
}

// Four groups of 12 bytes reach offset 48, and the 24 bytes of error_counts end the struct at 72.
TEST(RecordLayout, ChannelStatistics) {
    EXPECT_EQ(sizeof(ChannelStatistics), 72u);
    expect_fields({
        FIELD(ChannelStatistics, frames_in, 0, 12),
        FIELD(ChannelStatistics, bytes_in, 12, 12),
        FIELD(ChannelStatistics, frames_out, 24, 12),
        FIELD(ChannelStatistics, bytes_out, 36, 12),
        FIELD(ChannelStatistics, error_counts, 48, 24),
    });
}

// The payload and answer offsets count from the start of their own struct, not from the start of
// the message. In a bandwidth message the payload follows the 16-byte header, so add_period is at
// 16 + 2 = 18.
TEST(RecordLayout, ManufacturerMessages) {
    EXPECT_EQ(sizeof(ManufacturerMessageHeader), 16u);
    expect_fields({
        FIELD(ManufacturerMessageHeader, length, 0, 2),
        FIELD(ManufacturerMessageHeader, applid, 2, 2),
        FIELD(ManufacturerMessageHeader, command, 4, 1),
        FIELD(ManufacturerMessageHeader, subcommand, 5, 1),
        FIELD(ManufacturerMessageHeader, message_number, 6, 2),
        FIELD(ManufacturerMessageHeader, controller, 8, 4),
        FIELD(ManufacturerMessageHeader, function, 12, 4),
        FIELD(BodChangePayload, add_percent, 0, 1),
        FIELD(BodChangePayload, drop_percent, 1, 1),
        FIELD(BodChangePayload, add_period, 2, 2),
        FIELD(BodChangePayload, drop_period, 4, 2),
        FIELD(CardPlciAnswer, address, 0, 4),
        FIELD(CardPlciAnswer, b_channel, 4, 1),
        FIELD(CardVersionAnswer, major, 0, 2),
        FIELD(CardVersionAnswer, minor, 2, 1),
    });
    // Message sizes as the driver builds them.
    EXPECT_EQ(kAddUserMessageSize, 24u);
    // The 16-byte header and the 6 bytes up to the end of drop_period make 22.
    EXPECT_EQ(kBodChangeMessageSize, 22u);
    EXPECT_EQ(kAssignControllerMessageSize, 20u);
    EXPECT_EQ(kApMessageSize, 17u);
    EXPECT_EQ(kLogNdisDataOffset, 32u);
}

// The common head ends at 12, and the members special to a type start there. The sizes must not be
// rounded up for the eight-byte time: alignment to 8 would turn the 13 bytes of ChannelStateRecord
// into 16, and the log walk takes the fixed-size types only at their exact length.
TEST(RecordLayout, DriverLogRecords) {
    expect_fields({
        FIELD(DriverStatusRecord, time, 0, 8),
        FIELD(DriverStatusRecord, length, 8, 2),
        FIELD(DriverStatusRecord, type, 10, 1),
        FIELD(DriverStatusRecord, argument, 11, 1),
        FIELD(ChannelStateRecord, channel_state, 12, 1),
        FIELD(ChannelDataRecordHead, full_length, 12, 2),
        FIELD(NdisRecordHead, trace_length, 12, 2),
        FIELD(NdisRecordHead, sub_type, 14, 4),
        FIELD(NdisRecordHead, value1, 18, 4),
        FIELD(NdisRecordHead, value2, 22, 4),
        FIELD(NdisRecordHead, value3, 26, 4),
        FIELD(VersionRecord, version, 12, 3),
        FIELD(VersionRecord, zero, 15, 1),
        FIELD(MlpOnRecord, applid, 12, 2),
        FIELD(MlpOnRecord, bundle_name, 14, 32),
        FIELD(MlpOffRecord, applid, 12, 2),
    });
    // Record lengths of the fixed-size types.
    EXPECT_EQ(sizeof(ChannelStateRecord), 13u);
    EXPECT_EQ(sizeof(VersionRecord), 16u);
    EXPECT_EQ(sizeof(MlpOnRecord), 46u);
    EXPECT_EQ(sizeof(MlpOffRecord), 14u);
    // The last value ends at 26 + 4 = 30, the same number the byte image test puts into the length
    // field.
    EXPECT_EQ(sizeof(NdisRecordHead), 30u);
}

// The three members follow each other up to byte 8. Only their places are checked here, not the
// size of the whole struct.
TEST(RecordLayout, RegistryValues) {
    expect_fields({
        FIELD(registry_names::ResourceItem, kind, 0, 2),
        FIELD(registry_names::ResourceItem, length, 2, 2),
        FIELD(registry_names::ResourceItem, base, 4, 4),
    });
}

// Copies the record as it lies in memory, any padding included, so T must be trivially copyable.
// Callers start from a record set up with {}, which makes untouched members read as zero.
template <class T> std::vector<std::uint8_t> image(const T& record) {
    std::vector<std::uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// Multi-byte fields land little-endian at their offsets, with nothing
// between the packed fields.
TEST(RecordImage, SetIsdnCommandBytes) {
    SetIsdnCommand command{};
    command.function = MANUFACTURER_SET_ISDN;
    // Four different byte values, so that a swapped order cannot pass: in memory they must read 1,
    // 2, 3, 4.
    command.line = 0x04030201;
    command.block.standby_time = 0x0A;
    command.block.enable_sad2[0] = 1;
    // The text has 25 characters, so its last one, '4', lands at index 24 of the field.
    set_field_text(command.block.spid2, "0123456789012345678901234");
    const auto bytes = image(command);
    // Has to hold before the lines below, which index up to the last byte, 8 + 258 = 266.
    ASSERT_EQ(bytes.size(), 267u);
    EXPECT_EQ(load_le32(&bytes[0]), 121u);
    EXPECT_EQ((std::array{bytes[4], bytes[5], bytes[6], bytes[7]}),
              (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(bytes[8 + 4], 0x0A);
    // Block offsets are shifted by the 8 bytes of function and line, which puts enable_sad2 at
    // byte 197.
    EXPECT_EQ(bytes[8 + 189], 1);
    EXPECT_EQ(bytes[8 + 226], '0');
    EXPECT_EQ(bytes[8 + 226 + 24], '4');
    EXPECT_EQ(bytes[8 + 258], 0);
}

TEST(RecordImage, NdisRecordBytes) {
    NdisRecordHead record{};
    // With the lowest byte first, 0x08 must come at offset 0 and 0x01 at offset 7.
    record.head.time = 0x0102030405060708;
    record.head.length = 30;
    record.head.type = static_cast<std::uint8_t>(LogRecordType::LOGREC_NDIS);
    record.head.argument = 3;
    record.trace_length = 0x1234;
    record.sub_type = 0xA1A2A3A4;
    record.value3 = 0xB1B2B3B4;
    const auto bytes = image(record);
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bytes[7], 0x01);
    EXPECT_EQ(load_le16(&bytes[8]), 30u);
    EXPECT_EQ(bytes[10], 5);
    EXPECT_EQ(bytes[11], 3);
    EXPECT_EQ(load_le16(&bytes[12]), 0x1234u);
    EXPECT_EQ(load_le32(&bytes[14]), 0xA1A2A3A4u);
    EXPECT_EQ(load_le32(&bytes[26]), 0xB1B2B3B4u);
}

// The values are picked so that a packed little-endian image simply counts from 1 to 6. Comparing
// whole vectors checks the size too, and padding behind applid would break the row.
TEST(RecordImage, NdisRegisterAnswerBytes) {
    NdisRegisterAnswer answer{};
    answer.applid = 0x0201;
    answer.controller = 0x06050403;
    EXPECT_EQ(image(answer), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(FieldText, BoundsUnterminatedFields) {
    char name[15];
    // Copied with memcpy because C++ refuses to initialize a 15-byte array with a literal whose
    // closing zero would be a sixteenth byte.
    std::memcpy(name, "ABCDEFGHIJKLMNO", 15); // 15 characters, no zero
    EXPECT_EQ(field_text(name), "ABCDEFGHIJKLMNO");
    char short_name[16] = "ISDN";
    EXPECT_EQ(field_text(short_name), "ISDN");
    set_field_text(short_name, "a name longer than the field");
    // A 16-byte field keeps 15 characters, and the last byte stays zero.
    EXPECT_EQ(field_text(short_name), "a name longer t");
    EXPECT_EQ(short_name[15], 0);
}

} // namespace
