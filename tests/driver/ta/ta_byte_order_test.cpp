// The byte order of the serial adapters, between the family and the
// adapter model over a test transport: what the family stages for a
// big-endian adapter is the model's own big-endian encoding of the same
// message and reaches the model's intake as it was, and what the model
// encodes big-endian comes back from SwapCapiIn as the model had it. The
// messages are laid out as libcapi20 lays them out.
#include "ta_fixture.h"

#include "capi_layout.h"
#include "orva/manufacturer.h"
#include "orva/models/ta/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace isdnorva {
namespace {

using test::TaBench;
using Bytes = std::vector<u8>;

// A message of application 0x0102, number 0x0304, address 0x00030201
// (controller 1, PLCI 2, NCCI 3), with `body` behind the header.
Bytes message(u8 command, u8 sub, Bytes body, u32 address = 0x00030201) {
    Bytes m = {0, 0, 0x02, 0x01, command, sub, 0x04, 0x03};
    for (int i = 0; i < 4; ++i) {
        m.push_back(static_cast<u8>(address >> (8 * i)));
    }
    m.insert(m.end(), body.begin(), body.end());
    m[0] = static_cast<u8>(m.size());
    m[1] = static_cast<u8>(m.size() >> 8);
    return m;
}

Bytes manufacturer(u8 sub, u32 function, Bytes payload) {
    Bytes body;
    for (int i = 0; i < 4; ++i) {
        body.push_back(static_cast<u8>(function >> (8 * i)));
    }
    body.insert(body.end(), payload.begin(), payload.end());
    return message(0xFF, sub, body, 1);
}

Bytes counting(std::size_t n, u8 from) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<u8>(from + i);
    }
    return out;
}

// B protocol: B1 1, B2 2, B3 3 (unequal bytes), B1 configuration of four
// words, an empty B2 configuration, B3 configuration of eight words, an
// empty global configuration.
Bytes b_protocol() {
    Bytes b = {0x01, 0x02, 0x02, 0x03, 0x03, 0x04};
    b.push_back(8);
    Bytes b1 = counting(8, 0x10);
    b.insert(b.end(), b1.begin(), b1.end());
    b.push_back(0);
    b.push_back(16);
    Bytes b3 = counting(16, 0x20);
    b.insert(b.end(), b3.begin(), b3.end());
    b.push_back(0);
    Bytes out{static_cast<u8>(b.size())};
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

struct Case {
    const char* name;
    Bytes message;
};

std::vector<Case> to_adapter() {
    Bytes connect = {0x10, 0x00, 3, 0x81, '1', '1', 2, 0x01, 0x80, 0, 0};
    Bytes protocol = b_protocol();
    connect.insert(connect.end(), protocol.begin(), protocol.end());
    connect.insert(connect.end(), {0, 0, 0, 0}); // BC, LLC, HLC, additional information
    Bytes connect_resp = {0x02, 0x00};
    connect_resp.insert(connect_resp.end(), protocol.begin(), protocol.end());
    connect_resp.insert(connect_resp.end(), {0, 0, 0, 0}); // number, subaddress, LLC, more
    Bytes data = {0, 0, 0, 0, 0x05, 0x00, 0x11, 0x22, 0x01, 0x00};
    Bytes payload = counting(5, 0x70);
    data.insert(data.end(), payload.begin(), payload.end());
    Bytes configuration = counting(260, 0x30);
    return {
        {"CONNECT_REQ", message(0x02, 0x80, connect, 1)},
        {"CONNECT_RESP", message(0x02, 0x83, connect_resp)},
        {"LISTEN_REQ", message(0x05, 0x80, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0}, 1)},
        {"FACILITY_REQ", message(0x80, 0x80, {0x01, 0x00, 6, 1, 2, 3, 4, 5, 6})},
        {"DATA_B3_REQ", message(0x86, 0x80, data)},
        {"DATA_B3_RESP", message(0x86, 0x83, {0x22, 0x11})},
        {"CONNECT_B3_RESP", message(0x82, 0x83, {0x01, 0x00, 0})},
        {"FACILITY_RESP", message(0x80, 0x83, {0x01, 0x00, 0})},
        {"ALERT_REQ", message(0x01, 0x80, {0})},
        {"INFO_REQ", message(0x08, 0x80, {0, 0})},
        {"DISCONNECT_REQ", message(0x04, 0x80, {0})},
        {"CONNECT_B3_REQ", message(0x82, 0x80, {0})},
        {"DISCONNECT_B3_REQ", message(0x84, 0x80, {0})},
        {"CONNECT_ACTIVE_RESP", message(0x03, 0x83, {})},
        {"DISCONNECT_RESP", message(0x04, 0x83, {})},
        {"MANUFACTURER_REQ configuration", manufacturer(0x80, 4, configuration)},
        {"MANUFACTURER_REQ PLCI", manufacturer(0x80, 8, {0x01, 0x02, 0x00, 0x00})},
        {"MANUFACTURER_RESP suspend", manufacturer(0x83, 40, {0x01, 0x02})},
    };
}

std::vector<Case> from_adapter() {
    Bytes profile = counting(64, 0x40);
    Bytes statistics = counting(72, 0x50);
    Bytes data = {0, 0, 0, 0, 0x04, 0x00, 0x33, 0x44, 0x02, 0x00, 0xA0, 0xA1, 0xA2, 0xA3};
    Bytes log = {0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x01, 0x73};
    return {
        {"CONNECT_CONF", message(0x02, 0x81, {0x01, 0x20})},
        {"CONNECT_IND", message(0x02, 0x82,
                                {0x10, 0x00, 3, 0x81, '2', '1', 3, 0x01, 0x80, '1', 0, 0, 2, 0x88,
                                 0x90, 0, 0, 0})},
        {"ALERT_CONF", message(0x01, 0x81, {0x02, 0x30})},
        {"DISCONNECT_IND", message(0x04, 0x82, {0x90, 0x34})},
        {"INFO_IND", message(0x08, 0x82, {0x18, 0x00, 1, 0x89})},
        {"LISTEN_CONF", message(0x05, 0x81, {0x01, 0x00}, 1)},
        {"FACILITY_CONF", message(0x80, 0x81, {0x01, 0x00, 0x02, 0x00, 2, 0x03, 0x00})},
        {"FACILITY_IND", message(0x80, 0x82, {0x01, 0x00, 0})},
        {"CONNECT_B3_CONF", message(0x82, 0x81, {0x01, 0x20})},
        {"DISCONNECT_B3_IND", message(0x84, 0x82, {0x01, 0x33, 0})},
        {"DATA_B3_CONF", message(0x86, 0x81, {0x44, 0x33, 0x01, 0x00})},
        {"DATA_B3_IND", message(0x86, 0x82, data)},
        {"CONNECT_ACTIVE_IND", message(0x03, 0x82, {0, 0, 0})},
        {"CONNECT_B3_IND", message(0x82, 0x82, {0})},
        {"MANUFACTURER_CONF profile", manufacturer(0x81, 3, profile)},
        {"MANUFACTURER_CONF PLCI", manufacturer(0x81, 8, {0x01, 0x02, 0x00, 0x00, 0x02})},
        {"MANUFACTURER_CONF statistics", manufacturer(0x81, 32, statistics)},
        {"MANUFACTURER_CONF analog-port applications",
         manufacturer(0x81, 11, {0x03, 0, 0, 0, 0x11, 0x00, 0x22, 0x00, 0x33, 0x00})},
        {"MANUFACTURER_IND log data", manufacturer(0x82, 33, log)},
        {"MANUFACTURER_IND layer-2 protocol",
         manufacturer(0x82, orva::MANU_ORVA_LAYER2_PROT, {0x02, 0x01, 0x00, 0x00})},
    };
}

// libcapi20 encodes the parameters it decodes from the message into the
// same bytes. A DATA_B3 request or indication is the adapter's 22-byte form
// with its data behind it: libcapi20 adds the 64-bit data pointer, so its
// length word differs and the parameters are compared up to the flags.
void expect_capi_layout(const Bytes& m) {
#ifdef ORVA_HAVE_LIBCAPI20
    if (m[4] != 0xFF) {
        const Bytes again = orva::test::capi20_reencode(m);
        ASSERT_FALSE(again.empty());
        const bool data = m[4] == 0x86 && (m[5] == 0x80 || m[5] == 0x82);
        const std::size_t from = data ? 2 : 0;
        const std::size_t to = data ? 22 : m.size();
        ASSERT_GE(again.size(), to);
        EXPECT_EQ(
            Bytes(again.begin() + static_cast<long>(from), again.begin() + static_cast<long>(to)),
            Bytes(m.begin() + static_cast<long>(from), m.begin() + static_cast<long>(to)));
    }
#else
    (void)m;
#endif
}

// The family stages each request and response for a big-endian adapter:
// the staged frame is the model's own big-endian frame of the message, and
// the model's big-endian intake takes it back as it was.
TEST(TaByteOrder, WhatTheFamilySendsIsTheModelsBigEndianEncoding) {
    for (const Case& c : to_adapter()) {
        SCOPED_TRACE(c.name);
        expect_capi_layout(c.message);
        EXPECT_TRUE(TA_SwapOutFits(c.message.data()));
        TaBench bench;
        bench.context->big_endian = 1;
        Bytes staged;
        bench.in_thread([&] {
            u8* data = AllocData(bench.context.get(), static_cast<u32>(c.message.size()));
            ASSERT_NE(data, nullptr);
            std::memcpy(data, c.message.data(), c.message.size());
            TA_Header(data)->kind = TA_CAPI;
            SetLen(data, static_cast<u16>(c.message.size()));
            bench.context->tx_current = data;
            const u16 n = PrepareDataOut(bench.context.get());
            staged.assign(bench.context->stage, bench.context->stage + n);
            bench.context->tx_current = nullptr;
            ReturnPool(bench.context.get(), data);
        });
        orva::models::ta::Bytes big(c.message.begin(), c.message.end());
        orva::models::ta::convert(big, false, true);
        EXPECT_EQ(staged, orva::models::ta::frame(big));

        orva::models::ta::FrameReader reader(orva::models::ta::ByteOrder::Big);
        std::vector<Bytes> taken;
        for (u8 b : staged) {
            if (reader.take(b) == orva::models::ta::FrameReader::Result::Message) {
                taken.emplace_back(reader.message().begin(), reader.message().end());
            }
        }
        EXPECT_EQ(taken, std::vector<Bytes>{c.message});
    }
}

// What the model encodes big-endian, SwapCapiIn turns back into the
// model's own message; a CONNECT_IND with the CIP bytes 00 10 on the link
// carries CIP 16.
TEST(TaByteOrder, WhatTheModelSendsBigEndianComesBackAsItWas) {
    for (const Case& c : from_adapter()) {
        SCOPED_TRACE(c.name);
        expect_capi_layout(c.message);
        orva::models::ta::Bytes big(c.message.begin(), c.message.end());
        orva::models::ta::convert(big, true, true);
        Bytes turned(big.begin(), big.end());
        SwapCapiIn(turned.data());
        EXPECT_EQ(turned, c.message);
        if (c.message[4] == 0x02 && c.message[5] == 0x82) {
            EXPECT_EQ(big[12], 0x00);
            EXPECT_EQ(big[13], 0x10);
            EXPECT_EQ(turned[12] | turned[13] << 8, 16);
        }
    }
}

} // namespace
} // namespace isdnorva
