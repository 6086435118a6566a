// The terminal adapter's byte-level protocol: the response matcher in the
// text states, the frame receiver in the framed states and the framing of
// what is sent, each as a table of cases.
#include "families.h"
#include "ta_fixture.h"

#include "orva/manufacturer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace isdnorva {
namespace {

using test::TaBench;
using Bytes = std::vector<u8>;

const std::string kBanner = "\r\nISDN TA S/T-Interface Version: 1.09b\r\nPROTOCOL    : HDLC\r\n"
                            "SPEED       : 64000\r\nPACKET SIZE : 1024\r\n\r\nOK\r\n";

struct TextCase {
    const char* name;
    std::vector<std::string> blocks;
    std::vector<u8> states; // entered, in order
    u16 left;               // bytes still in the buffer
};

TEST(TaMatcher, ResponsesInTheDialogue) {
    const TextCase cases[] = {
        {"OK", {"\r\nOK\r\n"}, {PC_AP}, 0},
        {"lower case ok", {"ok"}, {PC_AP}, 0},
        {"echo then OK", {"ATE0V1\r\r\nOK\r\n"}, {PC_AP}, 0},
        {"escape echo, echo, OK", {"~+++~\rATE0V1\r\r\nOK\r\n"}, {PC_AP}, 0},
        {"split over reads", {"AT", "E0V1\r\r", "\nO", "K\r\n"}, {PC_AP}, 0},
        {"ERROR", {"\r\nERROR\r\n"}, {PC_INIT1}, 0},
        {"noise skipped", {"qwertz\r\nOK\r\n"}, {PC_AP}, 0},
        {"noise then a short answer waits", {"qwertzOK\r\n"}, {}, 10},
        {"short noise waits", {"qwe"}, {}, 3},
        {"a prefix waits", {"Erase curr"}, {}, 10},
        {"an echo still coming", {"ATE0V1"}, {}, 6},
        {"banner in one block", {kBanner}, {PC_INIT1}, 0},
        {"banner in pieces",
         {kBanner.substr(0, 20), kBanner.substr(20, 50), kBanner.substr(70)},
         {PC_INIT1},
         0},
        {"other version", {"ISDN TA S/T-Interface Version: 2.00z\r\n"}, {}, 0},
        {"info line without its end", {"ISDN TA S/T-Interface Version: 1.09b"}, {}, 36},
        {"load address varies", {"Load Addr = 99ffee \r"}, {}, 0},
        {"bad command skipped", {"\r\nBad command !\r\nOK\r\n"}, {PC_AP}, 0},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        TaBench bench;
        bench.context->state = PC_INIT2;
        for (const std::string& block : c.blocks) {
            bench.receive(block);
        }
        EXPECT_EQ(bench.states, c.states);
        EXPECT_EQ(bench.context->rx.count, c.left);
    }
}

TEST(TaMatcher, BytesWantedFollowThePartialMatch) {
    TaBench bench;
    bench.context->state = PC_INIT2;
    bench.receive("Erase curr");
    EXPECT_EQ(bench.context->rx.wanted, 27 - 10);
    bench.receive("ent driver <Y/N>:");
    EXPECT_EQ(bench.context->rx.count, 0);
    EXPECT_EQ(bench.context->rx.wanted, 12);
    EXPECT_EQ(bench.states, std::vector<u8>{PC_DOWNLOAD});
}

// The loader's answers by the state of an update: its questions move the
// update on; an erased loader ("You must upgrade again!", in both
// spellings) and its errors end the update wherever it had come, outside
// an update the erased loader's text changes nothing.
TEST(TaMatcher, LoaderAnswersByTheStateOfTheUpdate) {
    const std::string again = "The ISDN driver have been erased, You must upgrade again!";
    const std::string again2 = "The ISDN drvier have been earsed, You must upgrade again!";
    struct Case {
        u8 state;
        std::string text;
        std::vector<u8> states;
    };
    const Case cases[] = {
        {PC1, "Erase current driver <Y/N>:", {PC3}},
        {PC2, "Erase current driver <Y/N>:", {PC3}},
        {PC3, "If you want to exit upgrade procedure, press '$' to exit now.", {PC4}},
        {PC4, "Erase current driver <Y/N>:", {PC7}},
        {PC6, "Erase current driver <Y/N>:", {PC8}},
        {PC1, again, {PC_DOWNLOAD}},
        {PC4, again, {PC_DOWNLOAD}},
        {PC7, again2, {PC_DOWNLOAD}},
        {PC_INIT2, again, {}},
        {PC_ABORT, again, {}},
        {PC1, "Not S-record", {PC_DOWNLOAD}},
        {PC4, "S-rec Byte Cnt Err", {PC_DOWNLOAD}},
        {PC6, "NO HEX RECORD", {PC_DOWNLOAD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " " + c.text);
        TaBench bench;
        bench.context->state = c.state;
        bench.receive("\r\n" + c.text + "\r\n");
        EXPECT_EQ(bench.states, c.states);
    }
}

TEST(TaMatcher, ExtraCommandDialogue) {
    struct Case {
        u8 state;
        const char* extra;
        const char* text;
        std::vector<u8> states;
    };
    const Case cases[] = {
        {PC_INIT2, "AT&F", "OK\r\n", {PC_USERDATA}},
        {PC_USERDATA, "AT&F", "AT&F\r\nOK\r\n", {PC_AP}},
        {PC_USERDATA, "AT&F", "AT&F\r\nERROR\r\n", {PC_AP}},
        {PC_ONLINE1, "", "OK\r\n", {PC_ONLINE}},
        {PC_ONLINE1, "", "ERROR\r\n", {PC_STANDBY}},
    };
    for (const Case& c : cases) {
        TaBench bench;
        std::strcpy(bench.context->extra_cmd, c.extra);
        bench.context->state = c.state;
        bench.receive(c.text);
        EXPECT_EQ(bench.states, c.states) << c.text;
    }
}

// Text that outgrows the buffer without a match: the oldest bytes give way
// and the matcher starts over on what is left.
TEST(TaMatcher, TextBeyondTheBufferDropsTheOldest) {
    TaBench bench;
    bench.context->state = PC_INIT2;
    // A banner line without its line end holds a partial match.
    bench.receive("ISDN TA S/T-Interface Version: 1.09b");
    EXPECT_EQ(bench.context->rx.matched, IDX_INFO1);
    const std::string filler(2500, 'v');
    bench.receive(filler);
    bench.receive(filler);
    EXPECT_LE(bench.context->rx.count, TA_RX_BUFFER);
    bench.receive("\r\nOK\r\n");
    EXPECT_EQ(bench.states, std::vector<u8>{PC_AP});
}

// Text that overflows the buffer costs the matcher its own bytes only: what
// lies before the parse position was tried and is noise, so the matcher
// goes on where it stopped instead of trying every kept byte again (each
// byte tried is one "No matched" text).
TEST(TaMatcher, TextBeyondTheBufferIsTriedOnce) {
    TaBench bench;
    bench.context->state = PC_INIT2;
    bench.open_log();
    const auto tried = [&] {
        const std::vector<std::string> texts = bench.log_texts();
        return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
            return t.starts_with("No matched sub string");
        });
    };
    const auto log_texts = [&](u8 options) {
        bench.in_thread([&] { bench.capi->log_options[bench.card->instance] = options; });
    };
    // The log holds fewer texts than the buffer bytes: it listens only
    // once the buffer is full.
    log_texts(0);
    const std::string noise(64, '#');
    for (unsigned i = 0; i < TA_RX_BUFFER / 64; ++i) {
        bench.receive(noise);
    }
    log_texts(0xFF);
    bench.receive(noise);
    bench.receive(noise);
    EXPECT_EQ(bench.context->rx.count, TA_RX_BUFFER);
    EXPECT_EQ(tried(), 2 * 64);
}

// ---------------------------------------------------------------- frames

// A MANUFACTURER_CONF of the channel state from the adapter, `extra`
// filler bytes behind it, in the adapter's byte order.
Bytes channel_conf(u8 bits, u16 extra = 0, bool big = false) {
    Bytes m(17 + extra, 0);
    const u16 length = static_cast<u16>(m.size());
    if (big) {
        m[0] = static_cast<u8>(length >> 8);
        m[1] = static_cast<u8>(length);
        m[15] = 10;
        m[11] = 1;
    } else {
        m[0] = static_cast<u8>(length);
        m[1] = static_cast<u8>(length >> 8);
        m[12] = 10;
        m[8] = 1;
    }
    m[4] = 0xFF;
    m[5] = 0x81;
    m[16] = bits;
    return m;
}

Bytes framed(const Bytes& message) {
    Bytes out{0x7E};
    for (u8 b : message) {
        if (b == 0x7E || b == 0x7D) {
            out.push_back(0x7D);
            out.push_back(static_cast<u8>(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x7E);
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct FrameCase {
    const char* name;
    Bytes bytes;
    u8 channel_state; // after the last message taken
    u8 hunt;
    int kept = -1; // bytes in the receive buffer at the end; -1: not looked at
};

TEST(TaFrames, ReceiverTakesWhatIsAMessageAndHuntsOnTheRest) {
    const Bytes b1 = framed(channel_conf(1));
    const Bytes b2 = framed(channel_conf(2));
    const Bytes b4 = framed(channel_conf(4, 30));
    Bytes zero_length = framed(channel_conf(2));
    zero_length[1] = 0;
    zero_length[2] = 0;
    Bytes long_length = framed(channel_conf(2));
    long_length[1] = 0x17;
    long_length[2] = 0x08; // 2071
    Bytes eleven = {0x7E, 11, 0, 0, 0, 0xFF, 0x81, 0, 0, 1, 0, 0, 0x7E};
    const FrameCase cases[] = {
        {"one frame", b1, 0x01, 0},
        {"frames joined", join({b1, b2, b4}), 0x10, 0},
        {"idle flags", {0x7E, 0x7E, 0x7E}, 0, 0},
        {"11 bytes hunt", eleven, 0, 1},
        {"hunt ends at two flags", join({eleven, {0x7E}, b2}), 0x04, 0},
        {"length word 0 hunts at once", zero_length, 0, 1},
        {"length word above 2070 hunts", long_length, 0, 1},
        {"bytes between frames hunt", join({b1, {0x33}, b2}), 0x01, 1},
        {"hunting keeps at most 100 bytes", join({b1, Bytes(150, 0x33)}), 0x01, 1, 50},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        TaBench bench;
        bench.context->state = PC_ONLINE0;
        bench.receive(c.bytes);
        EXPECT_EQ(bench.card->channel_state, c.channel_state);
        EXPECT_EQ(bench.context->rx.hunt, c.hunt);
        EXPECT_LE(bench.context->rx.count, TA_MSG_MAX);
        if (c.kept >= 0) {
            EXPECT_EQ(bench.context->rx.count, c.kept);
        }
    }
}

TEST(TaFrames, SplitAtEveryByteAndEscapesAtEveryPosition) {
    // A message of 126 bytes has 0x7E as its first byte.
    for (u16 extra : {u16(0), u16(126 - 17)}) {
        for (std::size_t at = 2; at < 17u + extra; ++at) {
            if (at == 4 || at == 5 || (at >= 12 && at <= 16)) {
                continue; // command, subcommand, function, the bits
            }
            for (u8 special : {u8(0x7E), u8(0x7D)}) {
                Bytes m = channel_conf(2, extra);
                m[at] = special;
                const Bytes f = framed(m);
                TaBench bench;
                bench.context->state = PC_ONLINE0;
                for (u8 b : f) {
                    bench.receive(Bytes{b});
                }
                EXPECT_EQ(bench.card->channel_state, 0x04) << at;
            }
        }
    }
}

TEST(TaFrames, BigEndianLengthWord) {
    TaBench bench;
    bench.context->big_endian = 1;
    bench.context->state = PC_ONLINE;
    bench.receive(framed(channel_conf(4, 0, true)));
    EXPECT_EQ(bench.card->channel_state, 0x10);
}

// After a delivered message the receiver is closed in every framed state,
// PC_SUSPEND too, so that a following frame of another length is taken.
TEST(TaFrames, EveryDeliveredMessageClosesTheFrame) {
    for (u8 state : {PC_ONLINE2, PC_ONLINE0, PC_ONLINE, PC_SUSPEND}) {
        TaBench bench;
        bench.context->state = state;
        bench.receive(join({framed(channel_conf(1)), framed(channel_conf(4, 9))}));
        EXPECT_EQ(bench.card->channel_state, 0x10) << int(state);
        EXPECT_EQ(bench.context->rx.in_frame, 0);
    }
}

// ---------------------------------------------------------------- intake

// A message from the adapter (little-endian) of `length` bytes.
Bytes from_adapter(u16 length, u8 command, u8 sub, u8 plci = 0, u32 function = 0) {
    Bytes m(length, 0);
    m[0] = static_cast<u8>(length);
    m[1] = static_cast<u8>(length >> 8);
    m[4] = command;
    m[5] = sub;
    m[8] = 1;
    m[9] = plci;
    if (command == 0xFF && length >= 16) {
        for (int i = 0; i < 4; ++i) {
            m[12 + i] = static_cast<u8>(function >> (8 * i));
        }
    }
    return m;
}

void put32(Bytes& m, std::size_t at, u32 value) {
    for (int i = 0; i < 4; ++i) {
        m[at + i] = static_cast<u8>(value >> (8 * i));
    }
}

// The MANUFACTURER functions queued for the adapter, in order.
std::vector<u32> queued_functions(TaBench& bench) {
    std::vector<u32> out;
    const LIST_ENTRY* head = &bench.context->transmit.head;
    for (const LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) {
        const u8* data = reinterpret_cast<const u8*>(reinterpret_cast<const TA_Buffer*>(link) + 1);
        if (data[4] == 0xFF) {
            out.push_back(
                static_cast<u32>(data[12] | data[13] << 8 | data[14] << 16 | data[15] << 24));
        }
    }
    return out;
}

// What the intake does with messages that are its own: the channel of a
// call asked for on CONNECT_ACTIVE_IND, the adapter's log data, and
// messages that name a PLCI outside 1 to 7 or whose lengths disagree,
// which are dropped.
TEST(TaIntake, AdapterMessagesActOrAreDropped) {
    Bytes active = from_adapter(12, 0x03, 0x82, 3);
    Bytes active_bad_plci = from_adapter(12, 0x03, 0x82, 8);
    Bytes active_no_plci = from_adapter(12, 0x03, 0x82, 0);
    Bytes plci_conf = from_adapter(21, 0xFF, 0x81, 0, orva::MANU_CARD_PLCI);
    plci_conf[17] = 3; // the address's PLCI
    plci_conf[20] = 2; // B2
    Bytes plci_conf_bad = plci_conf;
    plci_conf_bad[17] = 9;
    Bytes d_frame = from_adapter(24 + 5, 0xFF, 0x82, 0, orva::MANU_CARD_LOG_DATA);
    put32(d_frame, 16, 1);
    put32(d_frame, 20, 5 | 1u << 16);
    Bytes d_frame_long = d_frame;
    put32(d_frame_long, 20, 6);
    Bytes text = from_adapter(24 + 16, 0xFF, 0x82, 0, orva::MANU_CARD_LOG_DATA);
    put32(text, 16, 2);
    std::memcpy(text.data() + 24, "L1 DEACTIVATION!", 16); // no terminator
    Bytes bits = from_adapter(24, 0xFF, 0x82, 0, orva::MANU_CARD_LOG_DATA);
    put32(bits, 16, 3);
    put32(bits, 20, 0x103);
    Bytes short_log = from_adapter(20, 0xFF, 0x82, 0, orva::MANU_CARD_LOG_DATA);
    put32(short_log, 16, 3);
    Bytes data_ind = from_adapter(22 + 4, 0x86, 0x82, 3);
    data_ind[16] = 4;
    Bytes data_ind_long = data_ind;
    data_ind_long[16] = 5;
    Bytes version_short = from_adapter(18, 0xFF, 0x81, 0, orva::MANU_CARD_VERSION);
    Bytes channel_short = from_adapter(16, 0xFF, 0x82, 0, orva::MANU_CARD_CHANNEL);
    Bytes header_short = from_adapter(14, 0xFF, 0x81);
    // Frames whose length word disagrees with the bytes between the flags.
    Bytes cut = framed(active);
    cut.erase(cut.end() - 3, cut.end() - 1);
    Bytes overlong = active;
    overlong.push_back(0x55);
    Bytes tiny = active;
    tiny[0] = 4;
    struct Case {
        const char* name;
        Bytes frame;
        std::vector<u32> sent;
        u8 channel_state;
        u8 channel_of_plci3;
        const char* logged; // the drop's log line, nullptr when nothing is dropped
    };
    const Case cases[] = {
        {"connect active asks for the channel",
         framed(active),
         {orva::MANU_CARD_PLCI},
         0,
         0,
         nullptr},
        {"PLCI 8 dropped", framed(active_bad_plci), {}, 0, 0, "Message 03 82 of PLCI 8 dropped"},
        {"PLCI 0 dropped", framed(active_no_plci), {}, 0, 0, "Message 03 82 of PLCI 0 dropped"},
        {"channel of PLCI 3", framed(plci_conf), {}, 0, 2, nullptr},
        {"channel of PLCI 9 dropped", framed(plci_conf_bad), {}, 0, 0, "Channel of PLCI 9 dropped"},
        {"D frame with D inactive asks for the channels",
         framed(d_frame),
         {orva::MANU_CARD_CHANNEL},
         0,
         0,
         nullptr},
        {"D frame longer than its message dropped",
         framed(d_frame_long),
         {},
         0,
         0,
         "Adapter D-channel frame of 6 bytes in 5 dropped"},
        {"text with DEACTIVATION asks for the channels",
         framed(text),
         {orva::MANU_CARD_CHANNEL},
         0,
         0,
         nullptr},
        {"channel bits", framed(bits), {}, 0x05, 0, nullptr},
        {"log data without its value dropped",
         framed(short_log),
         {},
         0,
         0,
         "Adapter log data of 20 bytes dropped"},
        {"data of its length", framed(data_ind), {}, 0, 0, nullptr},
        {"data longer than the message dropped",
         framed(data_ind_long),
         {},
         0,
         0,
         "DATA_B3_IND of 26 bytes with 5 data bytes dropped"},
        {"version without its revision dropped",
         framed(version_short),
         {},
         0,
         0,
         "Adapter message FF 81 00000009 of 18 bytes dropped"},
        {"channel indication without its bits dropped",
         framed(channel_short),
         {},
         0,
         0,
         "Adapter indication 0000000A of 16 bytes dropped"},
        {"confirmation without its function dropped",
         framed(header_short),
         {},
         0,
         0,
         "Adapter message FF 81 00000000 of 14 bytes dropped"},
        {"frame shorter than its length word dropped",
         cut,
         {},
         0,
         0,
         "Frame of 10 bytes with length word 12 dropped"},
        {"frame longer than its length word dropped",
         framed(overlong),
         {},
         0,
         0,
         "Frame of 13 bytes with length word 12 dropped"},
        {"length word below a message dropped",
         framed(tiny),
         {},
         0,
         0,
         "Frame of 2 bytes with length word 4 dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaBench bench;
        bench.open_log();
        bench.context->state = PC_ONLINE;
        bench.receive(c.frame);
        EXPECT_EQ(queued_functions(bench), c.sent);
        EXPECT_EQ(bench.card->channel_state, c.channel_state);
        EXPECT_EQ(bench.context->channel_map[2], c.channel_of_plci3);
        EXPECT_EQ(TA_FreeBuffers(bench.context.get()) + c.sent.size(),
                  TA_SMALL_BUFFERS + TA_LARGE_BUFFERS);
        const std::vector<std::string> texts = bench.log_texts();
        const auto dropped = std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
            return t.find("dropped") != std::string::npos;
        });
        if (c.logged == nullptr) {
            EXPECT_EQ(dropped, 0);
        } else {
            EXPECT_EQ(dropped, 1);
            EXPECT_NE(std::find(texts.begin(), texts.end(), c.logged), texts.end());
        }
        bench.in_thread([&] { TA_FlushList(bench.context.get(), &bench.context->transmit); });
    }
}

// The adapter's own applications, named in its POTS control confirmation,
// that no host application has claimed are known by the pseudo ids 0xFFF0
// to 0xFFFF; after the sixteenth the ids start again at 0xFFF0, which the
// next one gets once the first holder of that id is gone.
TEST(TaIntake, AdapterApplicationsGetPseudoIdsThatWrapAfterSixteen) {
    auto pots_conf = [](const std::vector<u16>& ids) {
        Bytes m = from_adapter(static_cast<u16>(20 + 2 * ids.size()), 0xFF, 0x81, 0,
                               orva::MANU_CARD_GET_POTS_CTL);
        m[16] = static_cast<u8>(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            m[20 + 2 * i] = static_cast<u8>(ids[i]);
            m[21 + 2 * i] = static_cast<u8>(ids[i] >> 8);
        }
        return framed(m);
    };
    auto own_id = [](TaBench& bench, u16 adapter_id) {
        u16 own = 0;
        bench.in_thread(
            [&] { EXPECT_TRUE(FindUserId(bench.card.get(), adapter_id, BY_MAPPED_APPLID, &own)); });
        return own;
    };
    TaBench bench;
    bench.context->state = PC_ONLINE;
    std::vector<u16> sixteen;
    for (u16 i = 0; i < 16; ++i) {
        sixteen.push_back(static_cast<u16>(0x100 + i));
    }
    bench.receive(pots_conf(sixteen));
    for (u16 i = 0; i < 16; ++i) {
        EXPECT_EQ(own_id(bench, static_cast<u16>(0x100 + i)), 0xFFF0 + i);
    }
    bench.in_thread([&] { DelUser(bench.card.get(), 0xFFF0); });
    bench.receive(pots_conf({0x200}));
    EXPECT_EQ(own_id(bench, 0x200), 0xFFF0);
}

// The firmware update's data confirmations: seven may be given before any
// firmware text has reached the adapter, the eighth waits until one has
// been written, and a credit comes back only for written firmware text,
// not for any buffer that returns to its pool.
TEST(TaIntake, DataConfirmationsWaitForWrittenFirmwareText) {
    TaBench bench;
    ORVATA_Context* c = bench.context.get();
    bench.in_thread([&] {
        AddUser(bench.card.get(), 1, 2, 7, 2048);
        c->download_owner = 1;
        c->credits = 7;
        Bytes m(16 + 12, 0);
        m[0] = static_cast<u8>(m.size());
        m[2] = 1;
        m[4] = 0xFF;
        m[5] = 0x80;
        m[8] = 1;
        put32(m, 12, orva::MANU_ORVA_DOWNLOAD_DATA);
        std::memcpy(m.data() + 16, "S9031000EC\r\n", 12);
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(ORVATA_PutMsg(c, m.data()), STATUS_SUCCESS);
        }
        TA_HandleEvents(c);
        EXPECT_EQ(c->credits, 0);
        EXPECT_EQ(c->fw_acks, 1);
        EXPECT_EQ(c->srec_outstanding, 8);
        // Other buffers come and go: no credit.
        ReturnPool(c, AllocData(c, 10));
        TA_HandleEvents(c);
        EXPECT_EQ(c->fw_acks, 1);
        // One block written: the eighth confirmation goes.
        InterlockedIncrement(&c->fw_written);
        TA_Post(c, TA_EV_FIRMWARE);
        TA_HandleEvents(c);
        EXPECT_EQ(c->fw_acks, 0);
        EXPECT_EQ(c->credits, 0);
        // The other seven written: seven credits, never more.
        InterlockedExchange(&c->fw_written, 9);
        TA_Post(c, TA_EV_FIRMWARE);
        TA_HandleEvents(c);
        EXPECT_EQ(c->credits, 7);
        TA_FlushList(c, &c->transmit);
        DelAllUsers(bench.card.get());
    });
}

// A buffer of up to 512 bytes comes from the small pool while it has one,
// then from the large pool; nothing is larger than 2560 bytes; every
// buffer goes back to the pool it came from.
TEST(TaPools, SmallRequestsFallBackToTheLargePool) {
    TaBench bench;
    bench.in_thread([&] {
        ORVATA_Context* c = bench.context.get();
        ASSERT_EQ(TA_FreeBuffers(c), TA_SMALL_BUFFERS + TA_LARGE_BUFFERS);
        EXPECT_EQ(AllocData(c, TA_LARGE_SIZE + 1), nullptr);
        std::vector<u8*> taken;
        for (u32 i = 0; i < TA_SMALL_BUFFERS + TA_LARGE_BUFFERS; ++i) {
            taken.push_back(AllocData(c, TA_SMALL_SIZE));
            ASSERT_NE(taken.back(), nullptr) << i;
            EXPECT_EQ(GetSize(taken.back()), i < TA_SMALL_BUFFERS ? TA_SMALL_SIZE : TA_LARGE_SIZE)
                << i;
        }
        EXPECT_EQ(AllocData(c, 1), nullptr);
        for (u8* data : taken) {
            ReturnPool(c, data);
        }
        u8* large = AllocData(c, TA_SMALL_SIZE + 1);
        EXPECT_EQ(GetSize(large), TA_LARGE_SIZE);
        ReturnPool(c, large);
        EXPECT_EQ(TA_FreeBuffers(c), TA_SMALL_BUFFERS + TA_LARGE_BUFFERS);
    });
}

// The conversion towards a big-endian adapter walks structures whose
// lengths are the application's: a message whose fields do not lie within
// it is refused before it is turned, and the turn itself stays inside.
TEST(TaTransmit, BigEndianFieldsMustLieWithinTheMessage) {
    auto message = [](u8 command, u8 sub, Bytes body) {
        Bytes m(12, 0);
        m[4] = command;
        m[5] = sub;
        m[8] = 1;
        m.insert(m.end(), body.begin(), body.end());
        m[0] = static_cast<u8>(m.size());
        m[1] = static_cast<u8>(m.size() >> 8);
        return m;
    };
    // CIP, four empty numbers and subaddresses, then the B protocol.
    auto connect = [&](Bytes b_protocol) {
        Bytes body = {0x10, 0, 0, 0, 0, 0};
        body.insert(body.end(), b_protocol.begin(), b_protocol.end());
        return message(0x02, 0x80, body);
    };
    struct Case {
        const char* name;
        Bytes message;
        u8 fits;
    };
    const Case cases[] = {
        {"facility of 12 bytes", message(0x80, 0x80, {}), 0},
        {"facility with its selector", message(0x80, 0x80, {1, 0, 0}), 1},
        {"facility parameter cut short", message(0x80, 0x80, {1, 0, 6, 1, 0, 2}), 0},
        {"connect without B protocol", connect({0}), 1},
        {"connect with empty configurations", connect({9, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 1},
        {"connect with B1 configuration",
         connect({17, 0, 0, 0, 0, 0, 0, 8, 1, 0, 2, 0, 3, 0, 4, 0, 0, 0}), 1},
        {"B1 configuration too short", connect({11, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0}), 0},
        {"B protocol past the end", connect({40, 0, 0, 0}), 0},
        {"escaped length past the end", connect({0xFF, 0xFF, 0x7F}), 0},
        {"numbers past the end", message(0x02, 0x80, {0x10, 0, 30, 1, 2}), 0},
        {"listen", message(0x05, 0x80, Bytes(14, 0)), 1},
        {"listen cut short", message(0x05, 0x80, Bytes(9, 0)), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TA_SwapOutFits(c.message.data()), c.fits);
        // Turned in a buffer with guard bytes behind it: the guard stays.
        Bytes buffer = c.message;
        buffer.resize(c.message.size() + 64, 0xA5);
        SwapCapiOut(nullptr, buffer.data());
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(c.message.size()),
                                buffer.end(), [](u8 b) { return b == 0xA5; }));
    }
}

// ---------------------------------------------------------------- sending

TEST(TaTransmit, FramingFollowsTheBufferNotTheState) {
    struct Case {
        const char* name;
        u8 state;
        Bytes payload;
        u16 length; // 0: a CAPI message
        u16 staged;
    };
    Bytes all_flags(TA_MSG_MAX, 0x7E);
    all_flags[0] = static_cast<u8>(TA_MSG_MAX & 0xFF);
    all_flags[1] = static_cast<u8>(TA_MSG_MAX >> 8);
    Bytes listen(26, 0);
    listen[0] = 26;
    listen[4] = 0x05;
    listen[5] = 0x80;
    const Bytes at = {'A', 'T', '_', 'A', 'P', '\r'};
    const Case cases[] = {
        {"text in standby", PC_STANDBY, at, 6, 6},
        {"CAPI in online", PC_ONLINE, listen, 0, 28},
        {"CAPI queued for shutdown", PC_SHUTDOWN, listen, 0, 28},
        {"every byte escaped", PC_ONLINE, all_flags, 0, 2 + TA_MSG_MAX + (TA_MSG_MAX - 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaBench bench;
        bench.in_thread([&] {
            u8* data = AllocData(bench.context.get(), static_cast<u32>(c.payload.size()));
            ASSERT_NE(data, nullptr);
            std::memcpy(data, c.payload.data(), c.payload.size());
            bench.context->state = PC_ONLINE;
            TA_Header(data)->kind = c.length == 0 ? TA_CAPI : TA_TEXT;
            SetLen(data, static_cast<u16>(c.payload.size()));
            bench.context->state = c.state;
            bench.context->tx_current = data;
            EXPECT_EQ(PrepareDataOut(bench.context.get()), c.staged);
            EXPECT_EQ(bench.context->staged, c.staged);
            if (c.length == 0) {
                EXPECT_EQ(bench.context->stage[0], 0x7E);
                EXPECT_EQ(bench.context->stage[c.staged - 1], 0x7E);
            } else {
                EXPECT_EQ(std::memcmp(bench.context->stage, c.payload.data(), c.length), 0);
            }
            bench.context->tx_current = nullptr;
            ReturnPool(bench.context.get(), data);
        });
    }
}

TEST(TaTransmit, BigEndianAdapterGetsItsFieldsTurned) {
    TaBench bench;
    bench.context->big_endian = 1;
    bench.in_thread([&] {
        u8* data = AllocData(bench.context.get(), 26);
        std::memset(data, 0, 26);
        data[0] = 26;
        data[4] = 0x05;
        data[5] = 0x80;
        data[6] = 1;
        data[8] = 1;
        data[16] = 0xFF;
        data[17] = 0xFF;
        data[18] = 0xFF;
        data[19] = 0x7F;
        TA_Header(data)->kind = TA_CAPI;
        SetLen(data, 26);
        bench.context->tx_current = data;
        ASSERT_EQ(PrepareDataOut(bench.context.get()), 28);
        const u8* s = bench.context->stage + 1;
        EXPECT_EQ(s[0], 0);
        EXPECT_EQ(s[1], 26);
        EXPECT_EQ(s[7], 1);  // message number
        EXPECT_EQ(s[11], 1); // controller
        EXPECT_EQ(s[16], 0x7F);
        EXPECT_EQ(s[19], 0xFF);
        bench.context->tx_current = nullptr;
        ReturnPool(bench.context.get(), data);
    });
}

} // namespace
} // namespace isdnorva
