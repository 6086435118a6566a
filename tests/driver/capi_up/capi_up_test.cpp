// The CAPI up path on a whole machine: two passive adapters, served by a
// recording fake family, hand their indications to CAPI_routine. Covered:
// the controller and length checks, DATA_B3_IND and its answer when it is
// dropped, the INFO_IND mask, an incoming call offered to three listeners
// and won by the first accept, an application released in mid-call, an
// adapter removed in mid-call, the connection count, and the messages the
// driver builds for applications whose card is gone.
#include "orva/pc/simulated_pc.h"

#include "capi20.h"
#include "capi_path.h"
#include "capi_up.h"
#include "driver_machine.h"
#include "families.h"
#include "isdnorva.h"
#include "offer.h"
#include "orva/manufacturer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orva::pc {
namespace {

using namespace isdnorva;

// ---------------------------------------------------------------- the fake family

struct ToCard {
    int instance;
    std::vector<u8> message;
};
std::vector<ToCard>* g_sent = nullptr;

struct FakeContext {
    Card* card;
};

NTSTATUS fake_create(Card* card, const WCHAR* driver_key, u8 card_type, u8, u8) {
    card->family = new FakeContext{card};
    orva::test::record_adapter_info(card, driver_key, card_type, orva::test::AdapterKind::Passive);
    return STATUS_SUCCESS;
}
NTSTATUS fake_ok(void*) {
    return STATUS_SUCCESS;
}
NTSTATUS fake_start(void*, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
    return STATUS_SUCCESS;
}
NTSTATUS fake_remove(void* context) {
    delete static_cast<FakeContext*>(context);
    return STATUS_SUCCESS;
}
NTSTATUS fake_put(void* context, const u8* message) {
    if (g_sent != nullptr) {
        const u16 length = capi_get_u16(message);
        g_sent->push_back({static_cast<FakeContext*>(context)->card->instance,
                           std::vector<u8>(message, message + length)});
    }
    return STATUS_SUCCESS;
}

AdapterFamily passive_family() {
    AdapterFamily family{};
    family.create = &fake_create;
    family.start = &fake_start;
    family.stop = &fake_ok;
    family.remove = &fake_remove;
    family.shutdown = &fake_remove;
    family.put_msg = &fake_put;
    return family;
}
const AdapterFamily kPassive = passive_family();

// ---------------------------------------------------------------- the machine

std::string isa(const std::string& id, const std::string& instance, const std::string& name,
                const std::string& port) {
    return test::adapter_device(id, test::isa_body("ORV0100", port),
                                "ISAPNP\\\\ORV0100\\\\" + instance, instance,
                                R"("NAME": ")" + name + R"(")");
}

// Instance 0 ("Line A") starts first and is controller 1; instance 1
// ("Line B") is controller 2.
std::string two_adapters() {
    return R"({"name": "capi-up", "windows": "2000", "devices": [)" +
           isa("isa0", "0000", "Line A", "0x300") + "," + isa("isa1", "0001", "Line B", "0x310") +
           "]}";
}

// ---------------------------------------------------------------- messages

constexpr auto& msg = test::capi_message;

// PLCI address of controller `controller`, PLCI byte `plci`.
u32 plci_address(u8 controller, u8 plci) {
    return static_cast<u32>(plci) << 8 | controller;
}
u32 ncci_address(u8 controller, u8 plci) {
    return 0x10000u | plci_address(controller, plci);
}

// A CONNECT_IND naming no application: CIP, called number, and the empty
// structs behind.
std::vector<u8> connect_ind(u8 controller, u8 plci, u16 cip, const std::string& called = "") {
    std::vector<u8> m = msg(12, 0, CAPI_CONNECT, CAPI_IND, 5, plci_address(controller, plci));
    m.push_back(static_cast<u8>(cip));
    m.push_back(static_cast<u8>(cip >> 8));
    if (called.empty()) {
        m.push_back(0);
    } else {
        m.push_back(static_cast<u8>(called.size() + 1));
        m.push_back(0x81);
        m.insert(m.end(), called.begin(), called.end());
    }
    for (int i = 0; i < 7; ++i) { // calling, subaddresses, BC, LLC, HLC, additional info
        m.push_back(0);
    }
    capi_put_u16(m.data(), static_cast<u16>(m.size()));
    return m;
}

std::vector<u8> data_b3_ind(u16 applid, u8 controller, u16 data_length, u16 handle) {
    std::vector<u8> m =
        msg(DATA_B3_SIZE_32, applid, CAPI_DATA_B3, CAPI_IND, 9, ncci_address(controller, 1));
    capi_put_u16(m.data() + DATA_B3_OFFSET_LENGTH, data_length);
    capi_put_u16(m.data() + DATA_B3_OFFSET_HANDLE, handle);
    for (u16 i = 0; i < data_length; ++i) {
        m.push_back(static_cast<u8>(i * 7 + 1));
    }
    return m;
}

std::vector<u8> info_ind(u16 applid, u8 controller, u16 number) {
    std::vector<u8> m = msg(15, applid, CAPI_INFO, CAPI_IND, 3, plci_address(controller, 1));
    capi_put_u16(m.data() + 12, number);
    return m;
}

// A MANUFACTURER message of a card with a u32 payload, on controller 1.
std::vector<u8> manufacturer(u16 applid, u8 subcommand, u32 function) {
    std::vector<u8> m = msg(20, applid, CAPI_MANUFACTURER, subcommand, 7, 1);
    capi_put_u32(m.data() + 12, function);
    return m;
}

u16 u16_at(const std::vector<u8>& m, std::size_t at) {
    return capi_get_u16(m.data() + at);
}
u32 u32_at(const std::vector<u8>& m, std::size_t at) {
    return capi_get_u32(m.data() + at);
}
u16 command_of(const std::vector<u8>& m) {
    return static_cast<u16>(m[4] << 8 | m[5]);
}
constexpr u16 cmd(u8 command, u8 subcommand) {
    return static_cast<u16>(command << 8 | subcommand);
}

// ---------------------------------------------------------------- fixture

class CapiUpTest : public test::DriverMachineTest {
  protected:
    CapiUpTest() : DriverMachineTest("orva-capi-up-") {}
    void SetUp() override {
        g_sent = &sent;
        SetPassiveFamily(&kPassive);
        boot_both();
    }
    // Boots the two-adapter machine (anew).
    void boot_both() {
        boot(two_adapters(), "capi-up.json");
        capi = driver_entry();
        ASSERT_NE(capi, nullptr);
        ASSERT_NE(capi->cards[0], nullptr);
        ASSERT_NE(capi->cards[1], nullptr);
        ASSERT_EQ(capi->cards[0]->controller, 1);
        ASSERT_EQ(capi->cards[1]->controller, 2);
    }
    void TearDown() override {
        DriverMachineTest::TearDown();
        SetPassiveFamily(nullptr);
        g_sent = nullptr;
    }

    Card* card(int instance) { return capi->cards[instance]; }

    // An application for every card (or for the card `name`) that listens
    // on controllers 1 and 2 with the given masks.
    Context* listener(u32 cip_mask, u32 info_mask = 0, const char* name = nullptr,
                      u16 block_length = 128) {
        Context* context = nullptr;
        u16 applid = 0;
        EXPECT_EQ(ISDNORVA_capi_register(capi, 4096, 2, 4, block_length, &context, &applid,
                                         name != nullptr ? NAMED : NOT_NAMED, name,
                                         SLOTS_DESCENDING),
                  CAPI_INFO_OK);
        for (int c = 0; c < 2; ++c) {
            context->cip_mask[c] = cip_mask;
            context->info_mask[c] = info_mask;
        }
        return context;
    }

    // Every message waiting for the application, taken.
    std::vector<std::vector<u8>> take(Context* context) {
        std::vector<std::vector<u8>> out;
        const u8* m = nullptr;
        while (ISDNORVA_capi_get_message(capi, context->applid, &m) == CAPI_INFO_OK) {
            out.emplace_back(m, m + capi_get_u16(m));
        }
        return out;
    }

    void up(int instance, std::vector<u8> m) {
        CAPI_routine(card(instance), m.data(), static_cast<u32>(m.size()));
    }

    // The CAPI messages sent to a card since `from`, without the driver's
    // own MANUFACTURER requests.
    std::vector<std::vector<u8>> to_card(int instance, std::size_t from = 0) {
        std::vector<std::vector<u8>> out;
        for (std::size_t i = from; i < sent.size(); ++i) {
            if (sent[i].instance == instance && sent[i].message[4] != CAPI_MANUFACTURER) {
                out.push_back(sent[i].message);
            }
        }
        return out;
    }
    std::vector<u16> commands_to_card(int instance, std::size_t from = 0) {
        std::vector<u16> out;
        for (const auto& m : to_card(instance, from)) {
            out.push_back(command_of(m));
        }
        return out;
    }

    // An accepted and connected incoming call of `context` on controller 1.
    void connect_call(Context* context, u8 plci) {
        up(0, connect_ind(1, plci, 1));
        std::vector<u8> resp =
            msg(19, context->applid, CAPI_CONNECT, CAPI_RESP, 5, plci_address(1, plci));
        EXPECT_EQ(ISDNORVA_capi_put_message(capi, context->applid, resp.data(), 19), CAPI_INFO_OK);
        up(0, msg(12, context->applid, CAPI_CONNECT_ACTIVE, CAPI_IND, 6, plci_address(1, plci)));
    }

    std::vector<ToCard> sent;
    CapiEntry* capi = nullptr;
};

// ---------------------------------------------------------------- the up path table

TEST_F(CapiUpTest, UpPathChecksDeliversAndAnswersWhatItDrops) {
    struct Case {
        const char* name;
        int instance;                 // the card that sends
        std::vector<u8> message;      // its message; ApplID 0xFFFF stands for the listener
        u32 given_less;               // bytes the family holds fewer than the message has
        std::size_t delivered;        // messages the application gets
        std::vector<u16> answered;    // commands the card gets back
        const char* logged = nullptr; // the driver-log line of a drop
    };
    log_everything();
    on_thread([&] {
        Context* app = listener(0x2, 0x044, nullptr, 64);
        const u16 id = app->applid;
        std::vector<u8> wrong_controller =
            msg(12, id, CAPI_CONNECT_ACTIVE, CAPI_IND, 1, plci_address(2, 1));
        std::vector<u8> controller_zero = msg(12, id, CAPI_CONNECT_ACTIVE, CAPI_IND, 1, 0);
        std::vector<u8> controller_big = msg(12, id, CAPI_CONNECT_ACTIVE, CAPI_IND, 1, 0x10);
        std::vector<u8> too_short = msg(12, id, CAPI_CONNECT_ACTIVE, CAPI_IND, 1, 1);
        capi_put_u16(too_short.data(), 8);
        std::vector<u8> too_long = msg(12, id, CAPI_CONNECT_ACTIVE, CAPI_IND, 1, 1);
        capi_put_u16(too_long.data(), 265);
        std::vector<u8> unknown_app =
            msg(12, 0x4242, CAPI_CONNECT_ACTIVE, CAPI_IND, 1, plci_address(1, 1));
        const std::vector<Case> cases = {
            {"right controller",
             0,
             msg(12, id, CAPI_CONNECT_ACTIVE, CAPI_IND, 1, plci_address(1, 1)),
             0,
             1,
             {}},
            {"controller of the other card",
             0,
             wrong_controller,
             0,
             0,
             {},
             "Controller ID = 1, Card index = 0, invalid packet"},
            {"controller 0", 0, controller_zero, 0, 0, {}, "Controller ID = -1, invalid packet"},
            {"controller 16", 0, controller_big, 0, 0, {}, "Controller ID = 15, invalid packet"},
            {"length below the header",
             0,
             too_short,
             0,
             0,
             {},
             "Message length = 8, invalid packet"},
            {"length above the limit",
             0,
             too_long,
             0,
             0,
             {},
             "Message length = 265, invalid packet"},
            {"length beyond what the family holds",
             0,
             msg(12, id, CAPI_CONNECT_ACTIVE, CAPI_IND, 1, plci_address(1, 1)),
             2,
             0,
             {}},
            {"application gone",
             0,
             unknown_app,
             0,
             0,
             {cmd(CAPI_CONNECT_ACTIVE, CAPI_RESP), cmd(CAPI_DISCONNECT, CAPI_REQ)}},
            {"DATA_B3_IND within the block length", 0, data_b3_ind(id, 1, 64, 0x77), 0, 1, {}},
            {"DATA_B3_IND over the block length",
             0,
             data_b3_ind(id, 1, 65, 0x77),
             0,
             0,
             {cmd(CAPI_DATA_B3, CAPI_RESP)}},
            {"DATA_B3_IND data beyond what the family holds",
             0,
             data_b3_ind(id, 1, 32, 0x77),
             1,
             0,
             {cmd(CAPI_DATA_B3, CAPI_RESP)}},
            {"DATA_B3_IND of the other card's controller",
             1,
             data_b3_ind(id, 1, 8, 0x77),
             0,
             0,
             {}},
            {"INFO_IND display, mask bit 0x004", 0, info_ind(id, 1, 0x28), 0, 1, {}},
            {"INFO_IND date, mask without 0x002", 0, info_ind(id, 1, 0x29), 0, 0, {}},
            {"INFO_IND charging, mask bit 0x040", 0, info_ind(id, 1, 0x4A), 0, 1, {}},
            {"INFO_IND ALERTING, mask without 0x010", 0, info_ind(id, 1, 0x8001), 0, 0, {}},
            {"INFO_IND unknown element", 0, info_ind(id, 1, 0x55), 0, 0, {}},
            {"MANUFACTURER_IND of another function",
             0,
             manufacturer(id, CAPI_IND, orva::MANU_ORVA_LAYER2_PROT),
             0,
             1,
             {}},
            {"MANUFACTURER_IND for no application",
             0,
             manufacturer(0x4242, CAPI_IND, orva::MANU_ORVA_LAYER2_PROT),
             0,
             0,
             {}},
            {"MANUFACTURER_IND release",
             0,
             manufacturer(id, CAPI_IND, orva::MANU_ORVA_RELEASE),
             0,
             0,
             {}},
            {"MANUFACTURER_CONF of another function",
             0,
             manufacturer(id, CAPI_CONF, orva::MANU_ORVA_DOWNLOAD_SUCCESS),
             0,
             1,
             {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::size_t mark = sent.size();
            std::vector<u8> m = c.message;
            CAPI_routine(card(c.instance), m.data(), static_cast<u32>(m.size()) - c.given_less);
            const auto got = take(app);
            EXPECT_EQ(got.size(), c.delivered);
            EXPECT_EQ(commands_to_card(c.instance, mark), c.answered);
            if (c.logged != nullptr) {
                EXPECT_TRUE(logged(c.logged));
            }
            for (const auto& answer : to_card(c.instance, mark)) {
                // The answer goes back under the message's own address.
                EXPECT_EQ(u32_at(answer, 8) & 0xFFFF, u32_at(c.message, 8) & 0xFFFF);
                if (command_of(answer) == cmd(CAPI_DATA_B3, CAPI_RESP)) {
                    EXPECT_EQ(answer.size(), 14u);
                    EXPECT_EQ(u16_at(answer, 12), 0x77);
                }
            }
        }
    });
}

// An INFO_IND naming a message type goes by its own info-mask bit: the
// network's DISCONNECT by 0x200 (early B3), ALERTING, CALL PROCEEDING,
// PROGRESS and SETUP ACKNOWLEDGE by 0x010, so one bit never admits the
// other's.
TEST_F(CapiUpTest, MessageTypeInfoIndsGoByTheirOwnInfoMaskBit) {
    struct Case {
        u16 number;
        bool to_early_b3; // the application with info mask 0x200
        bool to_progress; // the application with info mask 0x010
    };
    const Case cases[] = {
        {0x8045, true, false}, {0x8001, false, true}, {0x8002, false, true},
        {0x8003, false, true}, {0x800D, false, true}, {0x805A, false, false},
    };
    on_thread([&] {
        Context* early_b3 = listener(0x2, 0x200);
        Context* progress = listener(0x2, 0x010);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.number);
            up(0, info_ind(early_b3->applid, 1, c.number));
            up(0, info_ind(progress->applid, 1, c.number));
            EXPECT_EQ(take(early_b3).size(), c.to_early_b3 ? 1u : 0u);
            EXPECT_EQ(take(progress).size(), c.to_progress ? 1u : 0u);
        }
    });
}

TEST_F(CapiUpTest, DataB3IndReachesTheDataRingOrIsAnsweredWhenThereIsNoRoom) {
    on_thread([&] {
        Context* app = listener(0x2, 0, nullptr, 64);
        up(0, data_b3_ind(app->applid, 1, 40, 1));
        auto got = take(app);
        ASSERT_EQ(got.size(), 1u);
        const u64 address = static_cast<u64>(u32_at(got[0], DATA_B3_OFFSET_DATA64)) |
                            static_cast<u64>(u32_at(got[0], DATA_B3_OFFSET_DATA64 + 4)) << 32;
        const u8* block = reinterpret_cast<const u8*>(static_cast<std::uintptr_t>(address));
        ASSERT_GE(block, app->data_start);
        ASSERT_LE(block + 40, app->data_end);
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(block[i], static_cast<u8>(i * 7 + 1));
        }
        // The data ring holds 2 x 4 blocks of 64 bytes: the ninth block finds
        // no room, and the card still gets its DATA_B3_RESP for it.
        const std::size_t mark = sent.size();
        for (u16 handle = 1; handle <= 9; ++handle) {
            up(0, data_b3_ind(app->applid, 1, 64, handle));
        }
        EXPECT_EQ(take(app).size(), 8u);
        const auto answers = to_card(0, mark);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(command_of(answers[0]), cmd(CAPI_DATA_B3, CAPI_RESP));
        EXPECT_EQ(u16_at(answers[0], 12), 9);
    });
}

// ---------------------------------------------------------------- offering

TEST_F(CapiUpTest, ThreeListenersTheFirstAcceptWinsTheOthersAreWithdrawn) {
    on_thread([&] {
        Context* a = listener(0x2);
        Context* b = listener(0x2);
        Context* c = listener(0x2);
        Context* fax_only = listener(1u << 17);
        up(0, connect_ind(1, 1, 1, "5551234"));
        for (Context* app : {a, b, c}) {
            const auto got = take(app);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(command_of(got[0]), cmd(CAPI_CONNECT, CAPI_IND));
            EXPECT_EQ(u16_at(got[0], 2), app->applid);
            EXPECT_EQ(u16_at(got[0], 12), 1);
            EXPECT_EQ(GetOfferState(app, 0, 1), OFFER_OFFERED);
        }
        EXPECT_TRUE(take(fax_only).empty());
        EXPECT_TRUE(to_card(0).empty());

        // B and A accept at the same moment, each on a thread of its own.
        const std::size_t mark = sent.size();
        std::vector<u16> results;
        for (Context* app : {b, a}) {
            pc->kernel().create_thread("accept", 8, [&, app] {
                std::vector<u8> resp =
                    msg(19, app->applid, CAPI_CONNECT, CAPI_RESP, 5, plci_address(1, 1));
                results.push_back(ISDNORVA_capi_put_message(capi, app->applid, resp.data(), 19));
            });
        }
        // Which of the two runs first is the scheduler's choice (under
        // schedule exploration either may); both return.
        LARGE_INTEGER delay;
        delay.QuadPart = -1 * 10000;
        for (int waited = 0; waited < 100 && results.size() < 2; ++waited) {
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
        EXPECT_EQ(results, (std::vector<u16>{0, 0}));

        // One accept reaches the card: the first one.
        const auto answers = to_card(0, mark);
        ASSERT_EQ(commands_to_card(0, mark), std::vector<u16>{cmd(CAPI_CONNECT, CAPI_RESP)});
        const auto& answer = answers.back();
        ASSERT_TRUE(u16_at(answer, 2) == a->applid || u16_at(answer, 2) == b->applid);
        Context* winner = u16_at(answer, 2) == b->applid ? b : a;
        Context* loser = winner == b ? a : b;
        EXPECT_EQ(u16_at(answer, 12), 0);
        EXPECT_EQ(GetOfferState(winner, 0, 1), OFFER_ACCEPTED);
        EXPECT_TRUE(take(winner).empty());
        // The other two are told the call is gone.
        for (Context* app : {loser, c}) {
            const auto got = take(app);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(command_of(got[0]), cmd(CAPI_DISCONNECT, CAPI_IND));
            EXPECT_EQ(got[0].size(), 14u);
            EXPECT_EQ(u32_at(got[0], 8), plci_address(1, 1));
            EXPECT_EQ(u16_at(got[0], 12), 0x3304);
            EXPECT_EQ(GetOfferState(app, 0, 1), OFFER_WITHDRAWN);
            // Their answers stay with the driver while the winner holds the call.
            std::vector<u8> disc_resp =
                msg(12, app->applid, CAPI_DISCONNECT, CAPI_RESP, 0, plci_address(1, 1));
            const std::size_t before = sent.size();
            EXPECT_EQ(ISDNORVA_capi_put_message(capi, app->applid, disc_resp.data(), 12), 0);
            EXPECT_TRUE(to_card(0, before).empty());
            EXPECT_EQ(GetOfferState(app, 0, 1), OFFER_NONE);
            EXPECT_EQ(app->conn[0][1].state, CONN_FREE);
        }
        EXPECT_EQ(GetOfferState(fax_only, 0, 1), OFFER_TAKEN);
    });
}

TEST_F(CapiUpTest, CallsNobodyTakesAreRejectedAndTelephonyIsMatchedPerApplication) {
    on_thread([&] {
        // Nobody listens: Reject 7, with the indication's number and PLCI.
        up(0, connect_ind(1, 2, 1));
        auto answers = to_card(0);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(command_of(answers[0]), cmd(CAPI_CONNECT, CAPI_RESP));
        EXPECT_EQ(answers[0].size(), 19u);
        EXPECT_EQ(u16_at(answers[0], 2), 0);
        EXPECT_EQ(u16_at(answers[0], 6), 5);
        EXPECT_EQ(u32_at(answers[0], 8), plci_address(1, 2));
        EXPECT_EQ(u16_at(answers[0], 12), OFFER_REJECT_INCOMPATIBLE);

        // A PLCI byte the tables cannot hold is refused, not used.
        const std::size_t mark = sent.size();
        up(0, connect_ind(1, 9, 1));
        answers = to_card(0, mark);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(u16_at(answers[0], 12), OFFER_REJECT_INCOMPATIBLE);

        // Telephony (CIP 16) for four listeners, in both slot orders.
        struct Listener {
            u32 mask;
            int expected_cip; // -1: not offered
        };
        const std::vector<Listener> listeners = {
            {1u << 16, 16}, {1u << 1, 1}, {1u, 0}, {1u << 2, -1}};
        for (int order = 0; order < 2; ++order) {
            SCOPED_TRACE(order);
            std::vector<Context*> apps(listeners.size());
            for (std::size_t i = 0; i < listeners.size(); ++i) {
                const std::size_t at = order == 0 ? i : listeners.size() - 1 - i;
                apps[at] = listener(listeners[at].mask);
            }
            const std::size_t before = sent.size();
            up(0, connect_ind(1, 3, 16));
            EXPECT_TRUE(to_card(0, before).empty());
            for (std::size_t i = 0; i < listeners.size(); ++i) {
                const auto got = take(apps[i]);
                if (listeners[i].expected_cip < 0) {
                    EXPECT_TRUE(got.empty());
                } else {
                    ASSERT_EQ(got.size(), 1u);
                    EXPECT_EQ(u16_at(got[0], 12), listeners[i].expected_cip);
                }
                ISDNORVA_capi_release(capi, apps[i]->applid);
            }
        }
    });
}

// The bits a call's CIP stands for, and the CIP an application whose mask
// shares them is offered: the highest bit in common.
TEST(CipMatch, EachCipStandsForItsBitsAndTheHighestCommonBitIsOffered) {
    struct Case {
        u16 cip;
        u32 mask;
        int offered; // -1: no match
    };
    const Case cases[] = {
        {1, 1u << 1, 1},      {9, 1u << 9, 9},       {16, 1u << 16 | 1u << 1, 16},
        {16, 1u << 4, 4},     {17, 1u << 17, 17},    {17, 1u << 4, 4},
        {17, 1u << 1, -1},    {18, 1u << 2, 2},      {25, 1u << 25 | 1u << 2, 25},
        {28, 1u << 2, 2},     {26, 1u << 9, 9},      {27, 1u << 27, 27},
        {0, 0xFFFFFFFFu, -1}, {12, 0xFFFFFFFFu, -1}, {29, 0xFFFFFFFFu, -1},
        {2, 1u << 3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "CIP " << c.cip << " mask 0x" << std::hex << c.mask);
        u16 cip = c.cip;
        EXPECT_EQ(check_CIP_match(c.mask, &cip), c.offered >= 0 ? TRUE : FALSE);
        if (c.offered >= 0) {
            EXPECT_EQ(cip, c.offered);
        }
    }
}

TEST_F(CapiUpTest, WanClientsAreScoredAndNeverGetVoiceCalls) {
    on_thread([&] {
        auto wan = [&](const char* own_number) {
            Context* context = listener(1u << 2, 0, "Line A");
            context->ndis_client = 1;
            context->profile = context->ndis_profile;
            context->ndis_profile[20] = 1; // check the MSN
            std::memcpy(context->ndis_profile + 22, own_number, std::strlen(own_number) + 1);
            return context;
        };
        Context* first = wan("999");
        first->cip_mask[0] |= 1u << 1; // it listens for speech too
        Context* second = wan("234");
        Context* plain = listener(1u << 7);
        // Unrestricted digital information: the client whose number ends the
        // called number wins; the ordinary application is offered it too.
        up(0, connect_ind(1, 1, 2, "5551234"));
        EXPECT_TRUE(take(first).empty());
        EXPECT_EQ(take(second).size(), 1u);
        EXPECT_EQ(second->profile_offered, 1);
        EXPECT_EQ(take(plain).size(), 0u); // its mask has no bit 2
        // A voice call goes to no WAN client.
        const std::size_t mark = sent.size();
        up(0, connect_ind(1, 2, 1, "5551999"));
        EXPECT_TRUE(take(first).empty());
        EXPECT_TRUE(take(second).empty());
        EXPECT_EQ(commands_to_card(0, mark), std::vector<u16>{cmd(CAPI_CONNECT, CAPI_RESP)});
    });
}

TEST_F(CapiUpTest, AWanClientWithdrawnFromACallIsOfferedTheNextOne) {
    on_thread([&] {
        Context* wan = listener(1u << 2, 0, "Line A");
        wan->ndis_client = 1;
        wan->profile = wan->ndis_profile;
        Context* plain = listener(1u << 2);
        up(0, connect_ind(1, 1, 2, "5551234"));
        ASSERT_EQ(take(wan).size(), 1u);
        ASSERT_EQ(take(plain).size(), 1u);
        // The ordinary application takes the call; the client is withdrawn
        // and answers its DISCONNECT_IND, which the driver keeps.
        std::vector<u8> accept =
            msg(19, plain->applid, CAPI_CONNECT, CAPI_RESP, 5, plci_address(1, 1));
        EXPECT_EQ(ISDNORVA_capi_put_message(capi, plain->applid, accept.data(), 19), 0);
        const auto told = take(wan);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(command_of(told[0]), cmd(CAPI_DISCONNECT, CAPI_IND));
        std::vector<u8> disc_resp =
            msg(12, wan->applid, CAPI_DISCONNECT, CAPI_RESP, 0, plci_address(1, 1));
        const std::size_t mark = sent.size();
        EXPECT_EQ(ISDNORVA_capi_put_message(capi, wan->applid, disc_resp.data(), 12), 0);
        EXPECT_TRUE(to_card(0, mark).empty());
        EXPECT_EQ(wan->profile_offered, 0);
        // The next data call on the line reaches the client again.
        up(0, connect_ind(1, 2, 2, "5551234"));
        const auto next = take(wan);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(command_of(next[0]), cmd(CAPI_CONNECT, CAPI_IND));
        EXPECT_EQ(u32_at(next[0], 8), plci_address(1, 2));
    });
}

// What the offering does besides the first accept: an INFO_IND for the
// offered call reaches only the applications it was offered to whose mask
// admits it; the network's clearing withdraws it from them; nobody left to
// tell makes the driver answer; an application at its connection limit is
// skipped; a voice call nobody takes on a card with analog ports is
// rejected with 3.
TEST_F(CapiUpTest, OfferedCallsTakeInformationClearingsAndLimits) {
    on_thread([&] {
        Context* shown = listener(0x2, 0x004); // display information
        Context* blind = listener(0x2);
        Context* full = listener(0x2);
        full->max_connections = 1;
        full->conn[0][5] = {plci_address(1, 5), CONN_CONNECTED, 1};
        up(0, connect_ind(1, 1, 1, "5551234"));
        EXPECT_EQ(take(shown).size(), 1u);
        EXPECT_EQ(take(blind).size(), 1u);
        EXPECT_TRUE(take(full).empty());
        EXPECT_EQ(GetOfferState(full, 0, 1), OFFER_NONE);

        std::vector<u8> display = info_ind(0, 1, 0x28);
        up(0, display);
        const auto info = take(shown);
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(u16_at(info[0], 2), shown->applid);
        EXPECT_TRUE(take(blind).empty());
        EXPECT_TRUE(take(full).empty());

        const std::size_t mark = sent.size();
        up(0, msg(14, 0, CAPI_DISCONNECT, CAPI_IND, 4, plci_address(1, 1)));
        for (Context* app : {shown, blind}) {
            const auto got = take(app);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(command_of(got[0]), cmd(CAPI_DISCONNECT, CAPI_IND));
            EXPECT_EQ(u16_at(got[0], 2), app->applid);
            EXPECT_EQ(GetOfferState(app, 0, 1), OFFER_WITHDRAWN);
        }
        EXPECT_TRUE(take(full).empty());
        EXPECT_TRUE(to_card(0, mark).empty());
        // A clearing of a call nobody holds is answered by the driver.
        up(0, msg(14, 0, CAPI_DISCONNECT, CAPI_IND, 6, plci_address(1, 2)));
        EXPECT_EQ(commands_to_card(0, mark), std::vector<u16>{cmd(CAPI_DISCONNECT, CAPI_RESP)});

        for (Context* app : {shown, blind, full}) {
            ISDNORVA_capi_release(capi, app->applid);
        }
        // Analog ports: a voice call nobody takes is refused with 3, a data
        // call with 7.
        card(0)->info |= 1u << 8;
        const std::size_t before = sent.size();
        up(0, connect_ind(1, 3, 1));
        up(0, connect_ind(1, 4, 2));
        const auto rejects = to_card(0, before);
        ASSERT_EQ(rejects.size(), 2u);
        EXPECT_EQ(u16_at(rejects[0], 12), OFFER_REJECT_NO_CHANNEL);
        EXPECT_EQ(u16_at(rejects[1], 12), OFFER_REJECT_INCOMPATIBLE);
        card(0)->info &= ~(1u << 8);
    });
}

// The scoring rules that decide between WAN clients: on GERMANY a called
// number longer than the own number never matches; equal scores go to the
// lower slot.
TEST_F(CapiUpTest, WanClientScoresFollowTheSwitchAndTieToTheLowerSlot) {
    on_thread([&] {
        auto wan = [&](const char* own_number) {
            Context* context = listener(1u << 2, 0, "Line A");
            context->ndis_client = 1;
            context->profile = context->ndis_profile;
            context->ndis_profile[20] = 1;
            std::memcpy(context->ndis_profile + 22, own_number, std::strlen(own_number) + 1);
            return context;
        };
        Context* upper = wan("234"); // slot 19
        Context* lower = wan("234"); // slot 18
        up(0, connect_ind(1, 1, 2, "5551234"));
        EXPECT_TRUE(take(upper).empty());
        EXPECT_EQ(take(lower).size(), 1u);
        lower->profile_offered = 0;

        card(0)->info |= 9u << 16; // GERMANY
        const std::size_t mark = sent.size();
        up(0, connect_ind(1, 2, 2, "5551234"));
        EXPECT_TRUE(take(upper).empty());
        EXPECT_TRUE(take(lower).empty());
        EXPECT_EQ(commands_to_card(0, mark), std::vector<u16>{cmd(CAPI_CONNECT, CAPI_RESP)});
        // One digit longer is longer too.
        up(0, connect_ind(1, 3, 2, "1234"));
        EXPECT_TRUE(take(upper).empty());
        EXPECT_TRUE(take(lower).empty());
        // The number exactly: a match.
        up(0, connect_ind(1, 4, 2, "234"));
        EXPECT_EQ(take(lower).size(), 1u);
        card(0)->info &= ~(0xFFu << 16);
    });
}

// The called subaddress against a WAN client's own: a match scores above a
// client that does not check it, a mismatch of characters or length below
// it, a call without subaddress for the client that does not check; an NSAP
// subaddress is read behind its IA5 AFI.
TEST_F(CapiUpTest, WanClientsAreScoredByTheCalledSubaddress) {
    struct Case {
        const char* name;
        std::vector<u8> subaddress; // the struct's contents: type, then characters
        bool to_checking;           // the checking client wins, else the other
    };
    const std::vector<Case> cases = {
        {"none", {}, false},
        {"user-specified, the same", {0xA0, '1', '2'}, true},
        {"user-specified, another", {0xA0, '1', '3'}, false},
        {"user-specified, longer", {0xA0, '1', '2', '3'}, false},
        {"NSAP behind the IA5 AFI, the same", {0x80, 0x50, '1', '2'}, true},
        {"NSAP behind the IA5 AFI, another", {0x80, 0x50, '1', '3'}, false},
    };
    on_thread([&] {
        auto wan = [&](bool check_subaddress) {
            Context* context = listener(1u << 2, 0, "Line A");
            context->ndis_client = 1;
            context->profile = context->ndis_profile;
            context->ndis_profile[21] = check_subaddress ? 1 : 0;
            std::memcpy(context->ndis_profile + 55, "12", 3);
            return context;
        };
        Context* plain = wan(false);   // slot 19
        Context* checking = wan(true); // slot 18
        u8 plci = 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<u8> m = connect_ind(1, plci++, 2, "5551234");
            const std::size_t subaddress_at = m.size() - 6; // behind the calling number
            m[subaddress_at] = static_cast<u8>(c.subaddress.size());
            m.insert(m.begin() + static_cast<std::ptrdiff_t>(subaddress_at) + 1,
                     c.subaddress.begin(), c.subaddress.end());
            capi_put_u16(m.data(), static_cast<u16>(m.size()));
            up(0, m);
            EXPECT_EQ(take(checking).size(), c.to_checking ? 1u : 0u);
            EXPECT_EQ(take(plain).size(), c.to_checking ? 0u : 1u);
            // Neither holds the call any more: the next one finds both free.
            for (Context* context : {checking, plain}) {
                context->profile_offered = 0;
                context->conn[0][plci - 1] = isdnorva::ConnEntry{};
            }
        }
    });
}

// ---------------------------------------------------------------- released and removed

TEST_F(CapiUpTest, AnApplicationReleasedInMidCallIsAnsweredByTheDriver) {
    on_thread([&] {
        Context* app = listener(0x2);
        const u16 id = app->applid;
        connect_call(app, 1);
        take(app);
        // A message waits when the application goes.
        up(0, msg(14, id, CAPI_FACILITY, CAPI_IND, 8, plci_address(1, 1)));
        std::size_t mark = sent.size();
        ASSERT_EQ(ISDNORVA_capi_release(capi, id), CAPI_INFO_OK);
        auto answers = to_card(0, mark);
        const std::vector<u16> commands = commands_to_card(0, mark);
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.front(), cmd(CAPI_FACILITY, CAPI_RESP));
        EXPECT_EQ(answers.front().size(), 17u);
        EXPECT_EQ(commands.back(), cmd(CAPI_DISCONNECT, CAPI_REQ));

        // What the card still sends for the call is answered in full.
        struct Case {
            std::vector<u8> message;
            std::vector<u16> answered;
            std::vector<std::size_t> lengths;
            std::vector<u32> addresses;
        };
        const std::vector<Case> cases = {
            {msg(12, id, CAPI_CONNECT_ACTIVE, CAPI_IND, 9, plci_address(1, 1)),
             {cmd(CAPI_CONNECT_ACTIVE, CAPI_RESP), cmd(CAPI_DISCONNECT, CAPI_REQ)},
             {12, 13},
             {plci_address(1, 1), plci_address(1, 1)}},
            {msg(15, id, CAPI_DISCONNECT_B3, CAPI_IND, 9, ncci_address(1, 1)),
             {cmd(CAPI_DISCONNECT_B3, CAPI_RESP), cmd(CAPI_DISCONNECT, CAPI_REQ)},
             {12, 13},
             {ncci_address(1, 1), plci_address(1, 1)}},
            {msg(14, id, CAPI_CONNECT_B3, CAPI_CONF, 9, ncci_address(1, 1)),
             {cmd(CAPI_DISCONNECT, CAPI_REQ)},
             {13},
             {plci_address(1, 1)}},
            {msg(14, id, CAPI_DISCONNECT, CAPI_IND, 9, plci_address(1, 1)),
             {cmd(CAPI_DISCONNECT, CAPI_RESP)},
             {12},
             {plci_address(1, 1)}},
            {info_ind(id, 1, 0x28), {}, {}, {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(command_of(c.message));
            mark = sent.size();
            up(0, c.message);
            answers = to_card(0, mark);
            ASSERT_EQ(answers.size(), c.answered.size());
            for (std::size_t i = 0; i < answers.size(); ++i) {
                EXPECT_EQ(command_of(answers[i]), c.answered[i]);
                EXPECT_EQ(answers[i].size(), c.lengths[i]);
                EXPECT_EQ(u16_at(answers[i], 0), c.lengths[i]);
                EXPECT_EQ(u32_at(answers[i], 8), c.addresses[i]);
                EXPECT_EQ(u16_at(answers[i], 2), id);
            }
        }
    });
}

// The card's messages for an application and its release on another thread,
// under seeded schedule exploration: a release in the middle of the up path
// leaves the context allocated until the message is through, and every
// message the card sent is answered once, by the driver or the release.
TEST_F(CapiUpTest, AReleaseDuringTheUpPathLeavesTheContextUntilTheMessageIsThrough) {
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(seed);
        explore_with(seed);
        sent.clear();
        boot_both();
        on_thread([&] {
            Context* app = listener(0x2);
            const u16 id = app->applid;
            connect_call(app, 1);
            take(app);
            const std::size_t mark = sent.size();
            Release release;
            release_on_thread(release, capi, id);
            constexpr u16 kSent = 6;
            for (u16 n = 0; n < kSent; ++n) {
                up(0, msg(14, id, CAPI_FACILITY, CAPI_IND, static_cast<u16>(0x40 + n),
                          plci_address(1, 1)));
            }
            ASSERT_TRUE(wait_released(release));
            std::set<u16> answered;
            for (const auto& m : to_card(0, mark)) {
                if (command_of(m) == cmd(CAPI_FACILITY, CAPI_RESP)) {
                    EXPECT_TRUE(answered.insert(u16_at(m, 6)).second);
                }
            }
            EXPECT_EQ(answered.size(), kSent);
        });
    }
}

// An application's own requests and its release on another thread, under
// seeded schedule exploration: a request that found the application keeps
// its context until the request is through, a request after the release
// finds none, and the context is freed once, when both are done.
TEST_F(CapiUpTest, ARequestDuringAReleaseKeepsTheContextUntilItIsThrough) {
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        SCOPED_TRACE(seed);
        explore_with(seed);
        boot_both();
        std::size_t blocks = 0;
        on_thread([&] {
            blocks = pc->kernel().pool().blocks_in_use();
            Context* app = listener(0x2);
            const u16 id = app->applid;
            Release release;
            release_on_thread(release, capi, id);
            std::vector<u8> listen = msg(26, id, CAPI_LISTEN, CAPI_REQ, 1, 1);
            capi_put_u32(listen.data() + 16, 0x2);
            bool gone = false;
            for (u16 n = 0; n < 8; ++n) {
                capi_put_u16(listen.data() + 6, static_cast<u16>(n + 1));
                const u16 info = ISDNORVA_capi_put_message(capi, id, listen.data(),
                                                           static_cast<u32>(listen.size()));
                EXPECT_TRUE(info == CAPI_INFO_OK || info == CAPI_INFO_ILLEGAL_APPLID) << info;
                EXPECT_FALSE(gone && info == CAPI_INFO_OK) << "a request after the release";
                gone = gone || info == CAPI_INFO_ILLEGAL_APPLID;
            }
            ASSERT_TRUE(wait_released(release));
        });
        pc->kernel().run_until_idle();
        EXPECT_EQ(pc->kernel().pool().blocks_in_use(), blocks);
    }
}

TEST_F(CapiUpTest, AnAdapterRemovedInMidCallClosesItsCallsAndKeepsTheOthersMessages) {
    Context* named = nullptr;
    Context* other = nullptr;
    on_thread([&] {
        named = listener(0x2, 0, "Line A");
        other = listener(0x2);
        EXPECT_EQ(named->controller, 1);
        connect_call(named, 1);
        up(0, connect_ind(1, 2, 1));
        take(named);
        take(other);
        // Messages of both adapters wait for the application of every card.
        up(1, msg(12, other->applid, CAPI_CONNECT_ACTIVE, CAPI_IND, 4, plci_address(2, 3)));
        up(1, data_b3_ind(other->applid, 2, 16, 0x31));
        up(0, msg(12, other->applid, CAPI_CONNECT_ACTIVE, CAPI_IND, 4, plci_address(1, 4)));
        up(1, msg(12, other->applid, CAPI_CONNECT_B3_ACTIVE, CAPI_IND, 5, ncci_address(2, 3)));
        EXPECT_EQ(other->msg_count, 4);
    });
    ASSERT_EQ(pc->pnp().remove("isa0"), STATUS_SUCCESS);
    on_thread([&] {
        // The named application: one DISCONNECT_IND 0x3301 per call, for its
        // PLCI, and its card is gone.
        EXPECT_EQ(named->controller, 0);
        EXPECT_EQ(named->card, nullptr);
        auto got = take(named);
        std::vector<u32> disconnected;
        for (const auto& m : got) {
            if (command_of(m) == cmd(CAPI_DISCONNECT, CAPI_IND)) {
                EXPECT_EQ(m.size(), 14u);
                EXPECT_EQ(u16_at(m, 12), REASON_NO_CARD);
                disconnected.push_back(u32_at(m, 8));
            }
        }
        EXPECT_EQ(disconnected, (std::vector<u32>{plci_address(1, 1), plci_address(1, 2)}));
        // Its answers come back from the driver; with the last call closed
        // it is told its controller assignment, 0.
        for (u32 address : disconnected) {
            std::vector<u8> resp = msg(12, named->applid, CAPI_DISCONNECT, CAPI_RESP, 1, address);
            EXPECT_EQ(ISDNORVA_capi_put_message(capi, named->applid, resp.data(), 12),
                      CAPI_INFO_OK);
        }
        got = take(named);
        ASSERT_FALSE(got.empty());
        const auto& assign = got.back();
        EXPECT_EQ(command_of(assign), cmd(CAPI_MANUFACTURER, CAPI_IND));
        EXPECT_EQ(u32_at(assign, 12), orva::MANU_ORVA_ASSIGN_CONTROLLER);
        EXPECT_EQ(u32_at(assign, 16), 0u);
        EXPECT_EQ(named->controller_assigned, 0);

        // The application of every card keeps what the other adapter sent,
        // in order and with its data, and loses the removed adapter's.
        got = take(other);
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(command_of(got[0]), cmd(CAPI_CONNECT_ACTIVE, CAPI_IND));
        EXPECT_EQ(u32_at(got[0], 8), plci_address(2, 3));
        EXPECT_EQ(command_of(got[1]), cmd(CAPI_DATA_B3, CAPI_IND));
        const u64 address = static_cast<u64>(u32_at(got[1], DATA_B3_OFFSET_DATA64)) |
                            static_cast<u64>(u32_at(got[1], DATA_B3_OFFSET_DATA64 + 4)) << 32;
        const u8* block = reinterpret_cast<const u8*>(static_cast<std::uintptr_t>(address));
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(block[i], static_cast<u8>(i * 7 + 1));
        }
        EXPECT_EQ(command_of(got[2]), cmd(CAPI_CONNECT_B3_ACTIVE, CAPI_IND));
        // Its own calls on the removed adapter are closed as well: the one
        // offered to it and the one it had.
        EXPECT_EQ(command_of(got[3]), cmd(CAPI_DISCONNECT, CAPI_IND));
        EXPECT_EQ(u32_at(got[3], 8), plci_address(1, 2));
        EXPECT_EQ(command_of(got[4]), cmd(CAPI_DISCONNECT, CAPI_IND));
        EXPECT_EQ(u32_at(got[4], 8), plci_address(1, 4));
    });
}

// A CONNECT_CONF with info 0 tells the card the PLCI of the application's
// call (adapter function 42) when the application asked for early B3 (info
// mask bit 0x200) on that controller; the application gets the
// confirmation whatever its mask.
TEST_F(CapiUpTest, TheCardHearsOfAConfirmedCallOnlyForEarlyB3) {
    struct Case {
        const char* name;
        u32 mask_own; // the info mask for the call's controller
        u32 mask_other;
        u16 info;
        bool notice;
    };
    const Case cases[] = {
        {"early B3", 0x200, 0, 0, true},
        {"every other bit", ~0x200u, 0x200, 0, false},
        {"early B3 on the other controller", 0, 0x200, 0, false},
        {"early B3, call refused", 0x200, 0, 0x3301, false},
    };
    on_thread([&] {
        Context* app = listener(0x2);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            app->info_mask[0] = c.mask_own;
            app->info_mask[1] = c.mask_other;
            std::vector<u8> conf =
                msg(14, app->applid, CAPI_CONNECT, CAPI_CONF, 0x1234, plci_address(1, 3));
            capi_put_u16(conf.data() + 12, c.info);
            const std::size_t mark = sent.size();
            up(0, conf);
            std::vector<std::vector<u8>> notices;
            for (std::size_t i = mark; i < sent.size(); ++i) {
                if (sent[i].message[4] == CAPI_MANUFACTURER) {
                    EXPECT_EQ(sent[i].instance, 0);
                    notices.push_back(sent[i].message);
                }
            }
            std::vector<std::vector<u8>> expected;
            if (c.notice) {
                std::vector<u8> notice =
                    msg(20, app->applid, CAPI_MANUFACTURER, CAPI_REQ, 0x1234, 1);
                capi_put_u32(notice.data() + 12, 42);
                capi_put_u32(notice.data() + 16, plci_address(1, 3));
                expected.push_back(notice);
            }
            EXPECT_EQ(notices, expected);
            EXPECT_EQ(take(app), std::vector<std::vector<u8>>{conf});
        }
    });
}

// Applications are bound to an adapter that starts from the highest slot
// down, and let go of an adapter that goes from the lowest slot up.
TEST_F(CapiUpTest, AdaptersAreReboundInSlotOrder) {
    std::vector<u16> ascending; // the applications by slot, lowest first
    on_thread([&] {
        const SlotOrder orders[] = {SLOTS_ASCENDING, SLOTS_DESCENDING, SLOTS_ASCENDING};
        const std::ptrdiff_t slots[] = {0, MAX_SLOTS - 1, 1};
        std::vector<u16> ids;
        for (std::size_t i = 0; i < 3; ++i) {
            Context* context = nullptr;
            u16 id = 0;
            ASSERT_EQ(ISDNORVA_capi_register(capi, 4096, 2, 4, 128, &context, &id, NOT_NAMED,
                                             nullptr, orders[i]),
                      CAPI_INFO_OK);
            ASSERT_EQ(context->slot - capi->slots, slots[i]);
            ids.push_back(id);
        }
        ascending = {ids[0], ids[2], ids[1]};
    });
    auto told = [&](std::size_t from, u32 function) {
        std::vector<u16> ids;
        for (std::size_t i = from; i < sent.size(); ++i) {
            const std::vector<u8>& m = sent[i].message;
            if (sent[i].instance == 1 && m[4] == CAPI_MANUFACTURER && u32_at(m, 12) == function) {
                ids.push_back(u16_at(m, 16));
            }
        }
        return ids;
    };
    std::size_t mark = sent.size();
    ASSERT_EQ(pc->pnp().remove("isa1"), STATUS_SUCCESS);
    EXPECT_EQ(told(mark, orva::MANU_ORVA_DEL_USER), ascending);
    mark = sent.size();
    ASSERT_EQ(pc->pnp().start("isa1"), STATUS_SUCCESS);
    EXPECT_EQ(told(mark, orva::MANU_ORVA_ADD_USER),
              (std::vector<u16>{ascending[2], ascending[1], ascending[0]}));
}

// ---------------------------------------------------------------- counts and answers

TEST_F(CapiUpTest, TheConnectionCountNeverGoesBelowZero) {
    on_thread([&] {
        Context* app = listener(0x2);
        const u16 id = app->applid;
        Card* line = card(0);
        EXPECT_EQ(line->connections, 0);
        // A B3 connection that never became active counts nothing.
        up(0, msg(15, id, CAPI_DISCONNECT_B3, CAPI_IND, 1, ncci_address(1, 1)));
        EXPECT_EQ(line->connections, 0);
        up(0, msg(12, id, CAPI_CONNECT_B3_ACTIVE, CAPI_IND, 1, ncci_address(1, 2)));
        up(0, msg(12, id, CAPI_CONNECT_B3_ACTIVE, CAPI_IND, 1, ncci_address(1, 2)));
        EXPECT_EQ(line->connections, 1);
        up(0, msg(15, id, CAPI_DISCONNECT_B3, CAPI_IND, 1, ncci_address(1, 2)));
        up(0, msg(15, id, CAPI_DISCONNECT_B3, CAPI_IND, 1, ncci_address(1, 2)));
        EXPECT_EQ(line->connections, 0);
        // Entries outside the table change nothing.
        std::vector<u8> outside =
            msg(12, id, CAPI_CONNECT_B3_ACTIVE, CAPI_IND, 1, ncci_address(1, 8));
        ChangeConnEntry(capi, app, outside.data(), RECOUNT_NO);
        capi_put_u32(outside.data() + 8, 0x10100);
        ChangeConnEntry(capi, app, outside.data(), RECOUNT_NO);
        EXPECT_EQ(line->connections, 0);
    });
}

TEST_F(CapiUpTest, NullDeviceAnswersWithWholeMessagesForThePlci) {
    struct Case {
        std::vector<u8> request;
        u16 result;
        std::vector<u16> answered;
        std::vector<std::size_t> lengths;
        std::vector<u32> addresses;
    };
    on_thread([&] {
        Context* app = listener(0x2);
        const u16 id = app->applid;
        std::vector<u8> data_req = msg(22, id, CAPI_DATA_B3, CAPI_REQ, 4, ncci_address(3, 1));
        capi_put_u16(data_req.data() + DATA_B3_OFFSET_HANDLE, 0x55);
        const std::vector<Case> cases = {
            {msg(12, id, CAPI_CONNECT, CAPI_REQ, 4, 3), CAPI_INFO_ILLEGAL_PARAMETER, {}, {}, {}},
            {msg(13, id, CAPI_CONNECT_B3, CAPI_REQ, 4, plci_address(3, 1)),
             0,
             {cmd(CAPI_CONNECT_B3, CAPI_CONF), cmd(CAPI_DISCONNECT, CAPI_IND)},
             {14, 14},
             {plci_address(3, 1), plci_address(3, 1)}},
            {data_req, 0, {cmd(CAPI_DATA_B3, CAPI_CONF)}, {16}, {ncci_address(3, 1)}},
            {msg(12, id, CAPI_CONNECT_B3, CAPI_RESP, 4, ncci_address(3, 1)),
             0,
             {cmd(CAPI_DISCONNECT_B3, CAPI_IND)},
             {15},
             {ncci_address(3, 1)}},
            {msg(12, id, CAPI_DISCONNECT_B3, CAPI_RESP, 4, ncci_address(3, 1)),
             0,
             {cmd(CAPI_DISCONNECT, CAPI_IND)},
             {14},
             {plci_address(3, 1)}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(command_of(c.request));
            EXPECT_EQ(null_device(capi, app, c.request.data()), c.result);
            const auto got = take(app);
            ASSERT_EQ(got.size(), c.answered.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(command_of(got[i]), c.answered[i]);
                EXPECT_EQ(got[i].size(), c.lengths[i]);
                EXPECT_EQ(u32_at(got[i], 8), c.addresses[i]);
            }
            if (command_of(c.request) == cmd(CAPI_DATA_B3, CAPI_REQ)) {
                EXPECT_EQ(u16_at(got[0], 12), 0x55);
            }
        }
    });
}

} // namespace
} // namespace orva::pc

namespace orva::pc {
namespace {

std::vector<std::string>* g_callbacks = nullptr;
void record_callback(const char* name, u32 code, u32 value) {
    g_callbacks->push_back(std::string(name) + " " + std::to_string(code) + " " +
                           std::to_string(value));
}

TEST_F(CapiUpTest, TheApStateAndTheRemovalReachTheApplicationsOfTheCardAndTheCallback) {
    std::vector<std::string> callbacks;
    g_callbacks = &callbacks;
    capi->callback = &record_callback;
    Context* a = nullptr;
    Context* b = nullptr;
    on_thread([&] {
        a = listener(0x2, 0, "Line A");
        b = listener(0x2, 0, "Line B");
        ISDNOrva_EnableAP(card(0), 0);
        EXPECT_EQ(card(0)->ap_state, 0);
        const auto got = take(a);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(command_of(got[0]), cmd(CAPI_MANUFACTURER, CAPI_IND));
        EXPECT_EQ(u32_at(got[0], 12), orva::MANU_ORVA_AP);
        EXPECT_EQ(got[0].size(), 17u);
        EXPECT_EQ(got[0][16], 0);
        EXPECT_TRUE(take(b).empty());
    });
    ASSERT_EQ(pc->pnp().remove("isa1"), STATUS_SUCCESS);
    on_thread([&] {
        // Without a call it is told its controller at once.
        const auto got = take(b);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(u32_at(got[0], 12), orva::MANU_ORVA_ASSIGN_CONTROLLER);
        EXPECT_EQ(u32_at(got[0], 16), 0u);
        EXPECT_TRUE(take(a).empty());
        EXPECT_EQ(a->controller, 1);
    });
    EXPECT_EQ(callbacks, (std::vector<std::string>{"Line A 2 0", "Line B 0 0"}));
    capi->callback = nullptr;
    g_callbacks = nullptr;
}

} // namespace
} // namespace orva::pc
