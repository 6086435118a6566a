// The WAN miniport on the NDIS host: its lines attach to the driver and
// register, learn their stored profile and the adapter's AP state, answer
// the general and WAN object identifiers, read their configuration, and
// leave nothing behind at halt.
#include "wan_machine.h"

#include "frame.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"
#include "orva/ndis/tapi_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include "capi20.h"
#include "capi_path.h"
#include "orva/io/win32_client.h"
#include "w32if.h"

namespace orva::test {
namespace {

using ndis::TapiClient;
using wanorva::CapiLine;

// Milliseconds, the unit run_for_ms takes, so 3 * kSecond is three seconds of the machine's time.
constexpr std::int64_t kSecond = 1000;

// Flattens what one application put into a list that tests compare by position. Commands and
// MANUFACTURER functions share the list: a LISTEN_REQ appears as 0x05, while a message with
// command 0xFF appears as its function number. The subcommand is not looked at, so responses are
// listed too. Since a line that registers again may get another ApplID, pass the one it holds now.
std::vector<std::uint32_t> functions(const Tap& tap, std::uint16_t applid) {
    std::vector<std::uint32_t> out;
    for (const TapRecord& r : tap.records) {
        if (r.code == orva::IOCTL_ORVA_NDIS_PUT_MESSAGE && r.applid == applid) {
            out.push_back(r.command == 0xFF ? r.function : r.command);
        }
    }
    return out;
}

// ---------------------------------------------------------------- registration

struct RegistrationCase {
    const char* name;
    Windows windows;
    std::vector<WanInstance> instances;
    // The sum over the instances: two adapters with one line each on Windows 2000, or one adapter
    // with two on Windows 98, both make 2.
    int lines; // in all
};

class Registration : public WanTest, public ::testing::WithParamInterface<RegistrationCase> {};

// Every line registers, takes its stored profile and its AP state.
TEST_P(Registration, EveryLineRegistersAndLearnsItsProfile) {
    const RegistrationCase& c = GetParam();
    Bytes first = profile_bytes(0);
    // The second profile is longer than 488 bytes: twenty entries of 24.
    Bytes second = profile_bytes(1, 136 + 20 * 24);
    // Byte 134 is read back below as head.entry_count. The entries follow the 136-byte head, entry
    // e at 136 + e * 24, so the last one starts at 592 and ends with byte 615, the end of the
    // 616-byte buffer. Each entry starts with 24, the same as the stride.
    second[134] = 20;
    for (int e = 0; e < 20; ++e) {
        second[136 + e * 24] = 24;
        second[136 + e * 24 + 1] = 0x55;
    }
    // Offset 22 is where own_number begins in the head. One differing digit is enough to show
    // which stored profile a line took.
    first[22] = '1'; // own numbers tell the two apart
    second[22] = '2';
    // The profiles have to be in the machine file before the boot, as the lines ask for them while
    // they register. PROFILE1 belongs to line selector 0 and PROFILE2 to selector 1, which the
    // checks below rely on.
    boot_wan(wan_machine(c.windows, c.instances,
                         R"("PROFILE1": )" + binary_json(first) + R"(, "PROFILE2": )" +
                             binary_json(second)));
    run_for_ms(3 * kSecond);
    const std::vector<std::uint16_t> applids = ndis_applids();
    // One ApplID per line, not per adapter: the single Windows 98 adapter must account for two.
    ASSERT_EQ(applids.size(), static_cast<std::size_t>(c.lines));
    int seen = 0;
    for (const WanInstance& w : c.instances) {
        ndis::Adapter* a = adapter(w.id.c_str());
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->state, ndis::AdapterState::Initialized);
        ASSERT_TRUE(a->wan_info.has_value());
        // Endpoints is the adapter's own line count, so it bounds the index here, while seen runs
        // on across the adapters and is compared with the expected total at the end.
        for (std::uint32_t i = 0; i < a->wan_info->Endpoints; ++i, ++seen) {
            CapiLine* l = line(w.id.c_str(), static_cast<int>(i));
            ASSERT_NE(l, nullptr);
            EXPECT_NE(std::find(applids.begin(), applids.end(), l->applid), applids.end());
            // The expected profile follows from the selector the line ended up with, not from the
            // loop index: on Windows 2000 both lines have index 0 in their adapters, and the
            // description's "Line02" is what gives the second one selector 1.
            const std::uint32_t selector = l->profile.head.line_selector;
            EXPECT_EQ(l->profile.head.own_number[0], selector == 0 ? '1' : '2') << w.id;
            EXPECT_EQ(l->profile.head.entry_count, selector == 0 ? 0 : 20) << w.id;
            EXPECT_STREQ(l->profile.head.adapter_name, kCardName);
            // The AP question, then the profile check.
            const auto sent = functions(tap, l->applid);
            // More messages may follow, so only a lower bound is set. It is an ASSERT because the
            // next two checks index the vector.
            ASSERT_GE(sent.size(), 2u);
            EXPECT_EQ(sent[0], orva::MANU_ORVA_AP);
            EXPECT_EQ(sent[1], orva::MANU_ORVA_CHK_NDIS_PROFILE);
        }
    }
    // Without this total, an adapter reporting too few endpoints would pass, because the loop
    // above would simply check fewer lines.
    EXPECT_EQ(seen, c.lines);
}

// The Windows 98 instance has no description to take a line number from; its two lines get
// selectors 0 and 1 by their position in the adapter.
INSTANTIATE_TEST_SUITE_P(
    Machines, Registration,
    ::testing::Values(RegistrationCase{"Windows2000",
                                       Windows::W2000,
                                       {WanInstance{"wan1", kCardName, "ORVA ISDN WAN Line01", {}},
                                        WanInstance{"wan2", kCardName, "ORVA ISDN WAN Line02", {}}},
                                       2},
                      RegistrationCase{
                          "Windows98", Windows::W98, {WanInstance{"wan1", kCardName, "", {}}}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a late driver

class LateDriver : public WanTest, public ::testing::WithParamInterface<bool> {};

// The lines attach within a second of the driver appearing. A listen that
// TAPI asked for meanwhile is remembered and goes first, unless a
// LISTEN_REQ with CIP mask 0 came after it (the parameter).
TEST_P(LateDriver, LinesAttachWithinASecond) {
    const bool cleared = GetParam();
    boot_wan(wan_machine(Windows::W2000, {WanInstance{}}), Drivers::MiniportFirst);
    // Longer than the one second in which a line must notice the driver, so the line has had time
    // to look for it in vain and must still be waiting afterwards. An ApplID of 0 means not
    // registered.
    run_for_ms(2500);
    CapiLine* l = line();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->applid, 0);
    TapiClient tapi(pc->ndis(), *adapter());
    ASSERT_EQ(tapi.initialize(0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(tapi.open(0), NDIS_STATUS_SUCCESS);
    // TAPI is told that the request succeeded although there is no driver to listen with. The
    // listen state stays 0 because the request is only remembered until the line has registered.
    ASSERT_EQ(tapi.set_default_media_detection(0, LINEMEDIAMODE_DIGITALDATA), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l->listen_state, 0u);
    if (cleared) {
        // A complete CAPI message: 8 bytes of header, four 32-bit fields and two empty structures
        // make 26, which is also the length in its first byte. Command and subcommand sit at
        // offsets 4 and 5; the CIP mask is among the bytes left at zero.
        Bytes off(26, 0);
        off[0] = 26;
        off[4] = 0x05; // LISTEN_REQ, CIP mask 0
        off[5] = 0x80;
        // The put itself fails, as the line has no registration yet, but it still has an effect:
        // it cancels the remembered listen. The message list after the attach shows this by
        // starting without a LISTEN_REQ.
        EXPECT_FALSE(wanorva::PutMessage(l->user, off.data()));
    }
    start_isdn();
    // A fatal assertion inside a helper ends only that helper, so the test has to ask for it and
    // stop here itself.
    if (HasFatalFailure()) {
        return;
    }
    isdnorva::CapiEntry* capi = driver_entry();
    ASSERT_NE(capi, nullptr);
    ASSERT_NE(capi->cards[0], nullptr);
    // Set before any more time runs, so that the line's first AP question already finds the new
    // state. The last check of the test expects this 1 in the line.
    capi->cards[0]->ap_state = 1;
    run_for_ms(1000);
    ASSERT_NE(l->applid, 0);
    std::vector<std::uint32_t> sent = functions(tap, l->applid);
    // Taking the listen off the front leaves the same sequence in both variants, so the checks
    // after it can use the same positions. In the cleared variant a LISTEN_REQ at the front would
    // fail them, since position 0 must hold the AP question.
    if (!cleared) {
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], 0x05u); // LISTEN_REQ
        sent.erase(sent.begin());
    }
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], orva::MANU_ORVA_AP);
    EXPECT_EQ(sent[1], orva::MANU_ORVA_CHK_NDIS_PROFILE);
    EXPECT_EQ(l->ap_state, 1);
}

INSTANTIATE_TEST_SUITE_P(Listen, LateDriver, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cleared" : "Remembered"; });

// ---------------------------------------------------------------- object identifiers

struct OidCase {
    const char* name;
    NDIS_OID oid;
    // The buffer length offered. Of the results, written is what the request reports as done, and
    // needed is the full size of the value: a buffer that is too short gets 0 and the full size,
    // an unknown identifier gets 0 for both.
    ULONG length;
    NDIS_STATUS status;
    ULONG written;
    ULONG needed;
    Bytes answer; // the first bytes of the answer, when given
};

// Least significant byte first, as the miniport's 32-bit answers lie in memory: 64000, which is
// 0xFA00, becomes 00 FA 00 00.
Bytes u32_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Copies by count and not up to the terminator, so a size of one more than the text's length
// includes the final zero: "ORV" with 4 gives three letters and a zero. Sizes beyond that would
// read past the literal.
Bytes text_bytes(const char* text, std::size_t size) {
    return Bytes(text, text + size);
}

// Two adapters, since several tests need a neighbour: a link that belongs to the other adapter,
// and an address that must differ from the first one's.
class Oids : public WanTest {
  protected:
    void SetUp() override {
        boot_wan(wan_machine(Windows::W2000,
                             {WanInstance{"wan1", kCardName, "ORVA ISDN WAN Line01", {}},
                              WanInstance{"wan2", kCardName, "ORVA ISDN WAN Line02", {}}}));
        run_for_ms(1500);
    }
};

TEST_F(Oids, EveryGeneralAndWanOidAnswersExactAndShortBuffers) {
    // Builds the expected answer from the structure itself and compares it as raw bytes. Value
    // initialisation matters: the fields not set here, such as the header and tail padding, are
    // thereby expected to be zero.
    const Bytes wan_info = [] {
        NDIS_WAN_INFO info{};
        info.MaxFrameSize = 1500;
        info.MaxTransmit = 7; // an X.75 line's window of 7 blocks, the largest
        info.Endpoints = 1;
        // All bits set: the miniport puts no limit on the physical address of its buffers.
        info.HighestAcceptableAddress.QuadPart = -1;
        info.FramingBits = 0x80000713;
        Bytes b(sizeof info);
        std::memcpy(b.data(), &info, sizeof info);
        return b;
    }();
    // The numbers in a row are the length offered, the status, the bytes written and the bytes
    // needed. Texts count their terminator, so the 32 characters of the description need 33 bytes.
    // The MAC options row offers 8 bytes for a 4-byte value and shows that a larger buffer is
    // accepted with just 4 written.
    const std::vector<OidCase> cases = {
        {"hardware status", 0x00010102, 4, 0, 4, 4, u32_bytes(0)},
        {"media supported", 0x00010103, 4, 0, 4, 4, u32_bytes(3)},
        {"media in use", 0x00010104, 4, 0, 4, 4, u32_bytes(3)},
        {"maximum lookahead", 0x00010105, 4, 0, 4, 4, u32_bytes(1532)},
        {"maximum frame size", 0x00010106, 4, 0, 4, 4, u32_bytes(1500)},
        {"link speed", 0x00010107, 4, 0, 4, 4, u32_bytes(64000)},
        {"transmit buffer space", 0x00010108, 4, 0, 4, 4, u32_bytes(1532)},
        {"receive buffer space", 0x00010109, 4, 0, 4, 4, u32_bytes(1532)},
        {"transmit block size", 0x0001010A, 4, 0, 4, 4, u32_bytes(1532)},
        {"receive block size", 0x0001010B, 4, 0, 4, 4, u32_bytes(1532)},
        {"vendor id", 0x0001010C, 4, 0, 4, 4, text_bytes("ORV", 4)},
        {"vendor id short", 0x0001010C, 3, NDIS_STATUS_INVALID_LENGTH, 0, 4, {}},
        {"vendor description", 0x0001010D, 64, 0, 33, 33,
         text_bytes("ISDN Virtual Wan Miniport Driver", 33)},
        {"vendor description short", 0x0001010D, 32, NDIS_STATUS_INVALID_LENGTH, 0, 33, {}},
        {"current lookahead", 0x0001010F, 4, 0, 4, 4, u32_bytes(1532)},
        {"driver version", 0x00010110, 2, 0, 2, 2, Bytes{0x00, 0x03}},
        {"driver version short", 0x00010110, 1, NDIS_STATUS_INVALID_LENGTH, 0, 2, {}},
        {"maximum total size", 0x00010111, 4, 0, 4, 4, u32_bytes(1532)},
        {"mac options", 0x00010113, 8, 0, 4, 4, u32_bytes(14)},
        {"u32 short", 0x00010107, 3, NDIS_STATUS_INVALID_LENGTH, 0, 4, {}},
        {"permanent address", 0x04010101, 6, 0, 6, 6, text_bytes("QVWAN1", 6)},
        {"current address", 0x04010102, 6, 0, 6, 6, text_bytes("QVWAN1", 6)},
        {"address short", 0x04010102, 5, NDIS_STATUS_INVALID_LENGTH, 0, 6, {}},
        {"medium subtype", 0x04010105, 4, 0, 4, 4, u32_bytes(2)},
        {"wan info", 0x04010107, 40, 0, 40, 40, wan_info},
        {"wan info short", 0x04010107, 39, NDIS_STATUS_INVALID_LENGTH, 0, 40, {}},
        {"link info short", 0x04010109, 3, NDIS_STATUS_INVALID_LENGTH, 0, 44, {}},
        {"unknown", 0x00010101, 4, NDIS_STATUS_INVALID_OID, 0, 0, {}},
        {"wan unknown", 0x04010103, 4, NDIS_STATUS_INVALID_OID, 0, 0, {}},
        {"tapi range without its provider", 0x07030101, 64, NDIS_STATUS_INVALID_OID, 0, 0, {}},
    };
    // A short row is refused alike at every length up to its own.
    ndis::Adapter& a = *adapter("wan1");
    for (const OidCase& c : cases) {
        // A row that expects INVALID_LENGTH is run for each length from 0 up to its own: "vendor
        // description short" makes 33 requests, with 0 to 32 bytes, and all of them must name 33
        // as needed. Other rows run once.
        const ULONG from = c.status == NDIS_STATUS_INVALID_LENGTH ? 0 : c.length;
        for (ULONG length = from; length <= c.length; ++length) {
            SCOPED_TRACE(testing::Message() << c.name << " " << length);
            const ndis::RequestResult r = pc->ndis().query(a, c.oid, length);
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.done, c.written);
            EXPECT_EQ(r.needed, c.needed);
            // Rows without an answer check status and counts alone. The size is asserted first
            // because the comparison builds its range from the start of the returned buffer and
            // would otherwise run past its end.
            if (!c.answer.empty()) {
                ASSERT_GE(r.buffer.size(), c.answer.size());
                EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + c.answer.size()), c.answer);
            }
        }
    }
    // The second adapter has its own address.
    const ndis::RequestResult second = pc->ndis().query(*adapter("wan2"), 0x04010102, 6);
    EXPECT_EQ(second.buffer, text_bytes("QVWAN2", 6));
}

TEST_F(Oids, LinkInfoNamesOnlyTheAdaptersOwnLinks) {
    ndis::Adapter& a = *adapter("wan1");
    // A link token is what NDIS passes as the link handle. The second adapter's token is valid and
    // names a real link, so looking it up is not enough: the miniport must also compare the link's
    // owner.
    const std::uint32_t own = miniport("wan1")->links[0]->link_token;
    const std::uint32_t foreign = miniport("wan2")->links[0]->link_token;
    // A token that resolves, but to an int on this test's stack and not to a link. It has to be
    // released before the test ends, as it refers to a local variable.
    int other = 0;
    const std::uint32_t unrelated = pc->kernel().tokens().issue(&other);
    struct Case {
        const char* name;
        std::uint32_t handle;
        NDIS_STATUS status;
    };
    for (const Case& c :
         {Case{"own", own, NDIS_STATUS_SUCCESS}, Case{"null", 0, NDIS_STATUS_INVALID_DATA},
          Case{"other adapter's", foreign, NDIS_STATUS_INVALID_DATA},
          Case{"no link's", unrelated, NDIS_STATUS_INVALID_DATA}}) {
        SCOPED_TRACE(c.name);
        // The handle is the first field of the 44-byte structure, and the resize fills the rest
        // with zeros. The buffer is input as well as output: the miniport finds the link through
        // these four bytes.
        Bytes get = u32_bytes(c.handle);
        get.resize(44);
        // Submitted and collected in two steps, with some machine time between, so that the answer
        // may also come after the call has returned.
        const std::uint64_t id = pc->ndis().submit(a, ndis::RequestKind::Query, 0x04010109, get);
        run_for_ms(10);
        const ndis::RequestResult r = pc->ndis().result(id);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.done, c.status == 0 ? 44u : 0u);
        // A set with the same handle.
        Bytes set = get;
        // The copy was taken from the request, so it still carries the handle under test. Offset 4
        // follows the handle, and its low byte alone makes the value 0x33.
        set[4] = 0x33; // MaxSendFrameSize
        const ndis::RequestResult s = pc->ndis().set(a, 0x04010108, set);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.done, c.status == 0 ? 44u : 0u);
    }
    pc->kernel().tokens().release(unrelated);
    // The accepted set must really have changed the link, not just reported 44 bytes read.
    EXPECT_EQ(miniport("wan1")->links[0]->link_info.MaxSendFrameSize, 0x33u);
    // Sets of the wrong length, the lookahead, and the unknown: each takes
    // only a buffer that holds its value, and says what length it needs.
    struct SetCase {
        const char* name;
        NDIS_OID oid;
        Bytes buffer;
        NDIS_STATUS status;
        ULONG read, needed;
    };
    // The two numbers after the status are the bytes read and the bytes needed. A set that is
    // refused has read nothing, even when part of the value was there.
    const SetCase sets[] = {
        {"link info short", 0x04010108, Bytes(43, 0), NDIS_STATUS_INVALID_LENGTH, 0, 44},
        {"lookahead", 0x0001010F, u32_bytes(100), NDIS_STATUS_SUCCESS, 4, 4},
        {"lookahead of 3", 0x0001010F, Bytes(3, 0), NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {"lookahead of 1", 0x0001010F, Bytes(1, 0), NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {"lookahead of 0", 0x0001010F, Bytes{}, NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {"unknown", 0x00010102, u32_bytes(0), NDIS_STATUS_INVALID_OID, 0, 0},
    };
    for (const SetCase& c : sets) {
        // A short row is refused alike at every length up to its own.
        const std::size_t from = c.status == NDIS_STATUS_INVALID_LENGTH ? 0 : c.buffer.size();
        for (std::size_t length = from; length <= c.buffer.size(); ++length) {
            SCOPED_TRACE(testing::Message() << c.name << " " << length);
            const Bytes buffer(c.buffer.begin(),
                               c.buffer.begin() + static_cast<std::ptrdiff_t>(length));
            const ndis::RequestResult r = pc->ndis().set(a, c.oid, buffer);
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.done, c.read);
            EXPECT_EQ(r.needed, c.needed);
        }
    }
}

// An adapter that halts gives its instance back; the next one takes the
// lowest free instance, so that two live adapters never share an address.
TEST_F(Oids, AnAdapterAddedAgainTakesTheLowestFreeInstance) {
    // Only the first adapter halts, while the second keeps its instance. A counter that just went
    // up would now give the restarted one "QVWAN3"; taking the lowest free number gives it
    // "QVWAN1" again.
    ASSERT_EQ(pc->pnp().remove("wan1"), STATUS_SUCCESS);
    ASSERT_EQ(pc->pnp().start("wan1"), STATUS_SUCCESS);
    run_for_ms(100);
    const Bytes first = pc->ndis().query(*adapter("wan1"), 0x04010102, 6).buffer;
    const Bytes second = pc->ndis().query(*adapter("wan2"), 0x04010102, 6).buffer;
    EXPECT_EQ(first, text_bytes("QVWAN1", 6));
    EXPECT_EQ(second, text_bytes("QVWAN2", 6));
}

// ---------------------------------------------------------------- configuration

struct ConfigCase {
    const char* name;
    std::string adapter_name;  // "" leaves "NAME" out
    std::string description;   // "" leaves "DriverDesc" out
    // Empty when the name is refused: the adapter then has no name at all, and does not fall back
    // to the default that a missing value gets.
    std::string expected_name; // the adapter name taken
    std::uint32_t selector;
    bool registers;
    bool name_refused;
};

class Configuration : public WanTest, public ::testing::WithParamInterface<ConfigCase> {};

// Gives nullopt for a missing key as well as for a missing value; the caller can't tell which it
// was.
std::optional<std::u16string> read_sz(registry::Store& store, const std::u16string& key,
                                      const std::u16string& name) {
    auto k = store.open_key(key);
    if (!k) {
        return std::nullopt;
    }
    auto v = store.get_string(*k, name);
    if (!v) {
        return std::nullopt;
    }
    return *v;
}

// A bad name does not stop the adapter: the miniport and its line exist in all of these cases.
// What depends on the name is whether the driver lets the line register, which takes the name of
// the installed card.
TEST_P(Configuration, NameAndDescriptionRules) {
    const ConfigCase& c = GetParam();
    boot_wan(wan_machine(Windows::W2000, {WanInstance{"wan1", c.adapter_name, c.description, {}}}));
    run_for_ms(1500);
    wanorva::MiniportAdapter* m = miniport();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->adapter_name, c.expected_name.c_str());
    EXPECT_STREQ(m->lines[0]->profile.head.adapter_name, c.expected_name.c_str());
    EXPECT_EQ(m->lines[0]->profile.head.line_selector, c.selector);
    // A line the driver has refused keeps ApplID 0.
    EXPECT_EQ(m->lines[0]->applid != 0, c.registers);
    const std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                               u"{4D36E972-E325-11CE-BFC1-08002BE10318}\\0000";
    const auto stored = read_sz(pc->registry(), key, u"NAME");
    if (c.adapter_name.empty()) {
        // The default is written back.
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, u"WanOrva");
    } else {
        ASSERT_TRUE(stored.has_value());
        // UNICODE_STRING counts bytes, hence twice the number of characters: 15 characters are 30.
        // A refused name must still stand in the registry unchanged, so this compares with the
        // configured value and not with the name taken.
        EXPECT_EQ(io::to_utf8(UNICODE_STRING{static_cast<USHORT>(stored->size() * 2),
                                             static_cast<USHORT>(stored->size() * 2),
                                             const_cast<char16_t*>(stored->data())}),
                  c.adapter_name);
    }
    // A refused name is logged; a line the driver refuses too.
    const auto refusals = wan_events(NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION);
    // Both refusals use the same message id and therefore add up: the 16-character name gives 2
    // entries, one for the name and one for the line; the missing name gives 1, as its default is
    // not the card's name; the card's own name gives none.
    EXPECT_EQ(refusals.size(), (c.name_refused ? 1u : 0u) + (c.registers ? 0u : 1u));
}

// The length limit lies between 15 characters, which are taken, and 16, which are refused. In the
// last row the description has 45 characters and ends in "Line02", yet the selector stays 0: a
// description that is too long is treated like a missing one, not searched for its ending.
INSTANTIATE_TEST_SUITE_P(
    Values, Configuration,
    ::testing::Values(
        ConfigCase{"NameMissing", "", "ORVA ISDN WAN Line01", "WanOrva", 0, false, false},
        ConfigCase{"NameOfTheCard", kCardName, "ORVA ISDN WAN Line01", kCardName, 0, true, false},
        ConfigCase{"Name15", "Orva-Fifteen-15", "", "Orva-Fifteen-15", 0, false, false},
        ConfigCase{"Name16", "Orva-Sixteen-016", "", "", 0, false, true},
        ConfigCase{"Name38", std::string(38, 'n'), "", "", 0, false, true},
        ConfigCase{"Name39", std::string(39, 'n'), "", "", 0, false, true},
        ConfigCase{"Line02", kCardName, "ORVA ISDN WAN Line02", kCardName, 1, true, false},
        ConfigCase{"DescriptionMissing", kCardName, "", kCardName, 0, true, false},
        ConfigCase{"DescriptionTooLong", kCardName, std::string(39, 'd') + "Line02", kCardName, 0,
                   true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WanTest, AnAddressListShorterThanTheLinesLeavesTheLastEmpty) {
    // One address for two lines. The second link must get an empty name, neither the first one's
    // address again nor a failed start.
    boot_wan(wan_machine(Windows::W98, {WanInstance{"wan1", kCardName, "", {"ISDN Line 1"}}}));
    run_for_ms(100);
    wanorva::MiniportAdapter* m = miniport();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->line_count, 2u);
    EXPECT_STREQ(m->links[0]->address_name, "ISDN Line 1");
    EXPECT_STREQ(m->links[1]->address_name, "");
    EXPECT_EQ(m->lines[0]->profile.head.line_selector, 0u);
    EXPECT_EQ(m->lines[1]->profile.head.line_selector, 1u);
}

// ---------------------------------------------------------------- halt and failures

std::size_t live_threads(kernel::Kernel& k, const char* module) {
    // Terminated threads can still be in the kernel's list, so the state is checked as well as the
    // module, and the module pointer may be null. Each thread adds the truth of the whole
    // condition, 1 or 0.
    std::size_t n = 0;
    for (PKTHREAD t : k.threads()) {
        n += t->module != nullptr && std::strcmp(t->module, module) == 0 &&
             t->State != kernel::ThreadState::Terminated;
    }
    return n;
}

TEST_F(WanTest, HaltWithAReadPendingLeavesNothingBehind) {
    boot_wan(wan_machine(Windows::W98, {WanInstance{"wan1", kCardName, "", {}}}));
    run_for_ms(1500);
    ASSERT_EQ(ndis_applids().size(), 2u);
    // One thread per line, checked before the halt so that the zero below means they ended and not
    // that they were never there.
    ASSERT_EQ(live_threads(pc->kernel(), "WANORVA"), 2u);
    // The host checks memory, timers, link tokens and threads at halt.
    ASSERT_EQ(pc->pnp().remove("wan1"), STATUS_SUCCESS);
    EXPECT_EQ(adapter()->state, ndis::AdapterState::Halted);
    EXPECT_EQ(live_threads(pc->kernel(), "WANORVA"), 0u);
    EXPECT_TRUE(pc->kernel().pool().outstanding("WANORVA").empty())
        << pc->kernel().pool().leak_report("WANORVA");
    // The driver must have lost the registrations as well: a halted line that kept its ApplID
    // would still be listed here.
    EXPECT_TRUE(ndis_applids().empty());
}

// Every allocation of the initialisation fails once in turn, the
// miniport's memory and then its I/O requests: each failure is logged and
// leaves nothing behind, and the adapter starts once they stop.
TEST_F(WanTest, PoolFailureAtEveryAllocationOfInitialisationFailsCleanly) {
    // A first start without faults brings up the rest of the machine. After the removal, each
    // round below repeats just the adapter's start.
    boot_wan(wan_machine(Windows::W98, {WanInstance{"wan1", kCardName, "", {}}}));
    run_for_ms(100);
    ASSERT_EQ(pc->pnp().remove("wan1"), STATUS_SUCCESS);
    int failures = 0;
    for (const ULONG tag : {kernel::make_tag("NdiM"), kernel::make_tag("Irp ")}) {
        // skip is the number of matching allocations let through before one fails: 0 hits the
        // first, 3 the fourth. The 40 is only a ceiling; the loop normally ends at the first start
        // that makes too few allocations to reach the fault.
        for (std::uint64_t skip = 0; skip < 40; ++skip) {
            SCOPED_TRACE(testing::Message() << kernel::tag_text(tag) << " " << skip);
            const std::uint64_t before = pc->kernel().pool().injected_failures();
            const std::size_t logged = wan_events(NDIS_ERROR_CODE_OUT_OF_RESOURCES).size();
            pc->kernel().pool().inject(kernel::PoolFault{.tag = tag, .skip = skip, .count = 1});
            const NTSTATUS status = pc->pnp().start("wan1");
            // Cleared straight after the start, so that a fault not yet reached can't strike in
            // the removal or in the time that follows.
            pc->kernel().pool().clear_faults();
            const bool hit = pc->kernel().pool().injected_failures() != before;
            // A start can succeed although the fault was hit, when the failed allocation was not
            // essential; such a round goes on to the next skip. Success without a hit means that
            // all allocations with this tag have had their turn.
            if (NT_SUCCESS(status)) {
                run_for_ms(100);
                ASSERT_EQ(pc->pnp().remove("wan1"), STATUS_SUCCESS);
                if (!hit) {
                    break;
                }
                continue;
            }
            // No start may fail except through the injected fault; this catches leftovers of an
            // earlier round that would keep the adapter from starting.
            EXPECT_TRUE(hit);
            EXPECT_EQ(live_threads(pc->kernel(), "WANORVA"), 0u);
            EXPECT_TRUE(pc->kernel().pool().outstanding("WANORVA").empty())
                << pc->kernel().pool().leak_report("WANORVA");
            // Only a failure that left the adapter in the Failed state is counted and expected in
            // the log, with exactly one new entry.
            if (adapter() != nullptr && adapter()->state == ndis::AdapterState::Failed) {
                ++failures;
                EXPECT_EQ(wan_events(NDIS_ERROR_CODE_OUT_OF_RESOURCES).size(), logged + 1);
                // The I/O requests are a line's application's: without
                // them the driver has none of the miniport's, which NDIS
                // hears as the CAPI initialisation's own failure.
                if (tag == kernel::make_tag("Irp ")) {
                    EXPECT_EQ(adapter()->init_status, static_cast<NDIS_STATUS>(0x80010004));
                }
            }
        }
    }
    // Guards against a loop that passes without testing anything, for example because a tag no
    // longer matches.
    EXPECT_GE(failures, 8);
    ASSERT_EQ(pc->pnp().start("wan1"), STATUS_SUCCESS);
    run_for_ms(1500);
    EXPECT_EQ(ndis_applids().size(), 2u);
}

// ---------------------------------------------------------------- the read loop

// A get the driver refuses at once with an unknown handle: the line logs it
// once, pauses, attaches anew and registers again; the machine's clock
// runs on.
TEST_F(WanTest, AnImmediateInvalidHandleMakesTheLineAttachAgain) {
    boot_wan(wan_machine(Windows::W2000, {WanInstance{}}));
    run_for_ms(1500);
    CapiLine* l = line();
    ASSERT_NE(l->applid, 0);
    const std::uint16_t first = l->applid;
    // Two failures in a row, so the second one meets the line right after its first recovery. It
    // must be set before the message below: the get now pending has already passed the tap and is
    // not affected.
    tap.fail_gets = 2;
    // Something for the line ends its pending get.
    isdnorva::CapiEntry* capi = driver_entry();
    // A message to the current ApplID completes the pending get. The line then sends its next get,
    // and that is the first one to fail; without the message the line would just go on waiting.
    on_thread(
        [&] { isdnorva::SendAP(capi->cards[0], isdnorva::AcquireContext(capi, first), 1, 0); });
    const std::int64_t start = pc->kernel().uptime();
    run_for_ms(5000);
    // Time must have advanced by the full five seconds. A line that retried without a pause would
    // keep the machine busy and hold its clock still.
    EXPECT_GE(pc->kernel().uptime() - start, 5000 * kernel::kUnitsPerMillisecond);
    std::size_t registers = 0;
    std::size_t gets = 0;
    for (const TapRecord& r : tap.records) {
        registers += r.code == orva::IOCTL_ORVA_NDIS_REGISTER;
        gets += r.code == orva::IOCTL_ORVA_NDIS_GET_MESSAGE;
    }
    // One registration at boot and one after each of the two failed gets.
    EXPECT_EQ(registers, 3u);
    // An upper bound that a line spinning on the refused handle would soon exceed.
    EXPECT_LE(gets, 8u);
    EXPECT_NE(l->applid, 0);
    // The earlier registrations must be gone, with just the newest left. The log below has one
    // entry although two gets failed.
    EXPECT_EQ(ndis_applids().size(), 1u);
    EXPECT_EQ(wan_events(NDIS_ERROR_CODE_DRIVER_FAILURE).size(), 1u);
}

// ---------------------------------------------------------------- a profile from the applet

TEST_F(WanTest, AProfileSentByManufacturerSetNdisReachesTheLine) {
    boot_wan(wan_machine(Windows::W2000, {WanInstance{}}));
    run_for_ms(1500);
    ASSERT_NE(line()->applid, 0);
    // The command is the function number at 0, the card's name at 4 and the profile from
    // kSetNdisProfileOffset on. Filling with zeros first also terminates the name, which is copied
    // without its final zero.
    Bytes command(orva::kSetNdisProfileOffset, 0);
    const std::uint32_t function = orva::MANUFACTURER_SET_NDIS;
    std::memcpy(command.data(), &function, 4);
    std::memcpy(command.data() + 4, kCardName, std::strlen(kCardName));
    Bytes profile = profile_bytes(0);
    std::memcpy(profile.data() + 22, "0815", 4);
    command.insert(command.end(), profile.begin(), profile.end());
    // Goes the applet's way, through the Win32 device path with administrator rights. There is no
    // output buffer, but the returned count must have an address because no OVERLAPPED is passed.
    pc->pnp().run_in_thread("test", "set ndis", [&] {
        io::Win32Client client(pc->io(), io::Privilege::Administrator);
        const io::Handle h = client.CreateFileA(orva::kWin32DevicePath);
        ULONG returned = 0;
        EXPECT_TRUE(client.DeviceIoControl(h, orva::IOCTL_ORVA_MANUFACTURER, command.data(),
                                           static_cast<ULONG>(command.size()), nullptr, 0,
                                           &returned, nullptr));
        client.CloseHandle(h);
    });
    // The profile travels on to the line as a message, so the line needs some machine time to read
    // it. No profile was seeded at boot, so "0815" can only come from this command.
    run_for_ms(100);
    EXPECT_STREQ(line()->profile.head.own_number, "0815");
}

// ---------------------------------------------------------------- string helpers

TEST(WanStrings, HelpersTakeNullAndEmptyStrings) {
    // Unlike the C library's strcpy, copying an empty or null string leaves the target as it was
    // and does not empty it. The checks build on one another: "keep" survives two copies, then
    // becomes "ab" and "abcd".
    char buffer[40] = "keep";
    EXPECT_EQ(wanorva::wan_strlen(nullptr), 0u);
    EXPECT_EQ(wanorva::wan_strlen("abc"), 3u);
    EXPECT_STREQ(wanorva::wan_strcpy(buffer, ""), "keep");
    EXPECT_STREQ(wanorva::wan_strcpy(buffer, nullptr), "keep");
    EXPECT_STREQ(wanorva::wan_strcpy(buffer, "ab"), "ab");
    EXPECT_STREQ(wanorva::wan_strcat(buffer, "cd"), "abcd");
    EXPECT_STREQ(wanorva::wan_strcat(buffer, ""), "abcd");
    struct Compare {
        const char* a;
        const char* b;
        std::uint32_t n;
        int whole;
        int prefix;
    };
    // Case is ignored, and n limits only the second function: "abc" and "abd" differ as a whole
    // but are equal over 2 characters. With n = 5, "ab" against "abc" stops at the terminator. A
    // null on either side gives -1, so that result says the strings differ, not which one sorts
    // first.
    for (const Compare& c : {Compare{"abc", "ABC", 3, 0, 0}, Compare{"abc", "abd", 2, -1, 0},
                             Compare{"abd", "abc", 3, 1, 1}, Compare{"ab", "abc", 5, -1, -1},
                             Compare{nullptr, "a", 1, -1, -1}, Compare{"a", nullptr, 1, -1, -1}}) {
        EXPECT_EQ(wanorva::wan_strcmpi(c.a, c.b), c.whole) << (c.a ? c.a : "null");
        EXPECT_EQ(wanorva::wan_strnicmp(c.a, c.b, c.n), c.prefix) << (c.a ? c.a : "null");
    }
    EXPECT_EQ(wanorva::wan_strcmpi(buffer, buffer), 0);
    // An array and not a pointer to a literal, because the function changes the text in place.
    char upper[] = "Services\\WANORVA";
    wanorva::wan_strlwr(upper);
    EXPECT_STREQ(upper, "services\\wanorva");
    struct Number {
        int value;
        std::uint32_t size;
        const char* text;
    };
    // Positive numbers get one leading zero: 2 becomes "02" and 12 becomes "012", while 0 stays
    // "0". The size has to cover the terminator, so "012" fits in 4 bytes but not in 3. A number
    // that does not fit, or a negative one, gives length 0 and an empty text.
    for (const Number& n : {Number{2, 40, "02"}, Number{12, 40, "012"}, Number{0, 40, "0"},
                            Number{12, 4, "012"}, Number{12, 3, ""}, Number{-1, 40, ""}}) {
        char out[40] = "";
        EXPECT_EQ(wanorva::wan_itoa(n.value, out, n.size), std::strlen(n.text)) << n.value;
        EXPECT_STREQ(out, n.text) << n.value;
    }
    // The result points into the first string, at the match. Unlike the comparisons above, the
    // search respects case, and an empty pattern matches at the start.
    EXPECT_STREQ(wanorva::My_strstr("abcabc", "ca"), "cabc");
    EXPECT_STREQ(wanorva::My_strstr("abc", ""), "abc");
    EXPECT_EQ(wanorva::My_strstr("ab", "abc"), nullptr);
    EXPECT_EQ(wanorva::My_strstr("abc", "B"), nullptr);
    EXPECT_EQ(wanorva::My_strstr(nullptr, "a"), nullptr);
}

// ---------------------------------------------------------------- run directories

// A fixture made and dropped here, without the test framework's SetUp and
// TearDown.
struct BareWanTest : WanTest {
    // The framework's base class leaves TestBody pure virtual, so it has to be defined before the
    // fixture can be created directly. Such an object runs only its constructor and destructor.
    void TestBody() override {}
    using WanTest::run_dir;
};

// A test's run directory goes whatever its outcome: with the fixture when
// TearDown did not remove it (a failure or an exception in it), and at the
// next fixture when the test process ended before any clean-up; a running
// process's directory stays.
TEST(WanRunDirectory, GoesWhateverTheTestsOutcome) {
    // Kept outside the block because the path is checked after the fixture that owned it is gone.
    std::filesystem::path dir;
    {
        BareWanTest test;
        dir = test.run_dir;
        // A subdirectory makes the run directory non-empty, so the clean-up has to remove it
        // recursively.
        std::filesystem::create_directories(dir / "taps");
    }
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;

    // No process has a number above the system's largest.
    long pid_max = 0;
    std::FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%ld", &pid_max), 1);
    std::fclose(f);
    const std::filesystem::path temp(::testing::TempDir());
    // The names end in this process's number: the same case runs in other
    // processes beside this one (exploration shards), each making its own.
    const std::string own = std::to_string(::getpid());
    // The number after the prefix names the process that made the directory. This one belongs to
    // no process, so the next fixture may remove it.
    const auto ended =
        temp / ("orva-wan-" + std::to_string(pid_max + 1) + "-ACallThatWasKilled" + own);
    // The parent process stands for another test process that is still running; its directory must
    // be left alone.
    const auto running =
        temp / ("orva-wan-" + std::to_string(::getppid()) + "-ACallStillRunning" + own);
    // A running test's directory of a longer prefix that ends in a number.
    const auto longer = temp / ("orva-wan-" + std::to_string(pid_max + 1) + "-" +
                                std::to_string(::getppid()) + "-AnotherPrefixsTest" + own);
    std::filesystem::create_directories(ended / "taps");
    std::filesystem::create_directories(running);
    std::filesystem::create_directories(longer);
    { BareWanTest test; }
    // Creating and dropping the bare fixture was enough for the clean-up, without SetUp or
    // TearDown.
    EXPECT_FALSE(std::filesystem::exists(ended));
    EXPECT_TRUE(std::filesystem::exists(running));
    EXPECT_TRUE(std::filesystem::exists(longer));
    // The two directories that had to survive are removed by hand, as their process number still
    // counts as running. The third is there in case its check failed; removing a path that does
    // not exist is no error.
    std::filesystem::remove_all(running);
    std::filesystem::remove_all(longer);
    std::filesystem::remove_all(ended);
}

} // namespace
} // namespace orva::test
