// The stack system initialisation of a passive adapter: the TEI
// configuration of every switch, the settings read from the registry, the
// tables of the layers and a short buffer pool.
#include "stack_fixture.h"

#include "cardtype.h"

#include "orva/kernel/pool.h"

#include <cstring>
#include <string>

namespace isdnorva::testing {
namespace {

// Groups the cases that run sys_init against settings put in the in-memory registry. The switch
// has to be chosen before `start()`, because `start()` itself does not set `switch_index`. A test
// that starts more than once calls `restart()` in between. That renews the context only, so
// registry values written for one round still hold in the next.
class SysInitTest : public StackFixture {
  protected:
    // The adapter's switch as the card information sets it: from "SWITCH".
    void set_switch(u8 index) {
        const std::string name = staSwitchTable[index].name;
        set_string(u"SWITCH", std::u16string(name.begin(), name.end()));
        // The index comes back through the registry text, so the check below also proves that the
        // name written maps to this table entry and no other.
        in_thread([&] { context->switch_index = GetSwitchIndex(card.get()); });
        ASSERT_EQ(context->switch_index, index);
    }
    // A fresh context for one more sys_init of the same adapter.
    void restart() {
        // The pools go first: the memset below wipes the queues that lead to their buffers, and
        // these would then show up as leaks when the test ends.
        in_thread([&] { release_buffer_pools(context.get()); });
        const u8 switch_index = context->switch_index;
        std::memset(static_cast<void*>(context.get()), 0, sizeof(ORVA100_Context));
        // The card pointer comes from the fixture's constructor and the switch index from
        // `set_switch()`. `start()` sets neither, so both are put back after the wipe.
        context->card = card.get();
        context->switch_index = switch_index;
    }
};

// The four fields of a tei_config that the tests compare; the operators below leave out anything
// else the structure may hold.
struct Entry {
    u8 tei, state, kind, service;
};
bool operator==(const tei_config& a, const Entry& b) {
    return a.tei == b.tei && a.state == b.state && a.kind == b.kind && a.service == b.service;
}
[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const tei_config& entry) {
    // Without the casts the byte fields would be printed as characters, not numbers.
    return out << "{" << int(entry.tei) << ", " << int(entry.state) << ", " << int(entry.kind)
               << ", " << int(entry.service) << "}";
}

// Automatic entries carry 0xFF as TEI and kind 2, fixed ones a real TEI and kind 1; the two here
// differ only in service.
constexpr Entry kAuto1{0xFF, 0, 2, 1};
constexpr Entry kAuto2{0xFF, 0, 2, 2};
constexpr Entry kNone{0, 0, 0, 0};

TEST_F(SysInitTest, TeiConfigurationOfEverySwitch) {
    // The two TEIs differ, so an entry that took the wrong setting is noticed.
    constexpr u8 kTeiCircuit = 33;
    constexpr u8 kTeiPacket = 20;
    set_byte(u"TEI(CIRCUIT)", kTeiCircuit);
    set_byte(u"TEI(PACKET)", kTeiPacket);
    bool first = true;
    for (u8 index = 0; index < SWITCH_TYPES; ++index) {
        set_switch(index);
        // Index 23 and those from 25 up expect two automatic entries and index 24 expects one,
        // whatever PTP says. Only the remaining switches follow the PTP setting.
        const bool multipoint = index == 23 || index >= 25;
        const bool point_to_point_us = index == 24;
        for (u8 ptp : {0, 1}) {
            for (u8 x25 : {0, 1}) {
                SCOPED_TRACE("switch " + std::to_string(index) + " PTP " + std::to_string(ptp) +
                             " X25(DCH) " + std::to_string(x25));
                set_byte(u"PTP", ptp);
                set_byte(u"X25(DCH)", x25);
                if (!first) {
                    // `set_switch()` has already stored the new index in the old context;
                    // `restart()` carries it over.
                    restart();
                }
                first = false;
                ASSERT_EQ(start(), SYS_INIT_READY);
                const Entry packet{kTeiPacket, 0, 1, 3};
                Entry expected[TEI_CONFIGS] = {kNone, kNone, kNone, kNone, kNone};
                // Counts the call entries, so that the packet entry lands right behind them: at
                // index 2 for a multipoint switch, otherwise at 1. Switch 6 with PTP 1 and X25 1
                // gives {33, 0, 1, 1}, {20, 0, 1, 3} and three empty entries.
                int calls = 0;
                if (multipoint) {
                    expected[calls++] = kAuto1;
                    expected[calls++] = kAuto2;
                } else if (point_to_point_us) {
                    expected[calls++] = kAuto1;
                } else {
                    expected[calls++] = ptp ? Entry{kTeiCircuit, 0, 1, 1} : kAuto1;
                }
                if (x25) {
                    expected[calls] = packet;
                }
                for (int entry = 0; entry < TEI_CONFIGS; ++entry) {
                    EXPECT_EQ(context->tei_config[entry], expected[entry]) << "entry " << entry;
                }
                // For the switches with a fixed layout the context must hold 0 even while the
                // registry value is 1.
                EXPECT_EQ(context->ptp, multipoint || point_to_point_us ? 0 : ptp);
                EXPECT_EQ(context->iit.tei_configs, context->tei_config);
            }
        }
    }
}

TEST_F(SysInitTest, EuroIsdnPointToPointWithTeiZeroIsOneFixedEntry) {
    set_switch(6);
    set_byte(u"PTP", 1);
    set_byte(u"TEI(CIRCUIT)", 0);
    ASSERT_EQ(start(), SYS_INIT_READY);
    // TEI 0 is a valid fixed value here: kind 1 and service 1 tell the entry from an unused one,
    // which is all zeros.
    EXPECT_EQ(context->tei_config[0], (Entry{0, 0, 1, 1}));
    EXPECT_EQ(context->tei_config[1], kNone);
}

TEST_F(SysInitTest, VoiceCallTypeIsOneOrFour) {
    struct Case {
        const char* name;
        int value; // -1: missing
        u16 expected;
    };
    // "missing" has to come first, since a value once written stays in the registry for later
    // rounds. 0x400 has a low byte of 0 and a 4 in the next one, so it must not pass for 4.
    const Case cases[] = {
        {"missing", -1, 1}, {"speech", 1, 1}, {"audio", 4, 4},
        {"two", 2, 1},      {"zero", 0, 1},   {"high byte only", 0x400, 1},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value >= 0) {
            set_dword(u"CALLTYPE(VOICE)", static_cast<std::uint32_t>(c.value));
        }
        if (!first) {
            restart();
        }
        first = false;
        ASSERT_EQ(start(), SYS_INIT_READY);
        EXPECT_EQ(context->voice_cip, c.expected);
    }
}

TEST_F(SysInitTest, SettingsReachTheContextAndTheLayers) {
    const std::string spid1 = "0123456789ABCDEFGHIJKLMNO"; // 25 characters
    const std::string spid2 = std::string(40, '7');
    set_string(u"SPID1", std::u16string(spid1.begin(), spid1.end()));
    set_string(u"SPID2", std::u16string(spid2.begin(), spid2.end()));
    const std::uint8_t codec[4] = {1, 0, 0, 0};
    set_binary(u"CODEC", codec);
    set_switch(25);
    ASSERT_EQ(start(), SYS_INIT_READY);

    EXPECT_STREQ(context->spid1, spid1.c_str());
    // The layer's copy holds the first 20 characters, here up to "J", while the context keeps all
    // 25. Building a string from the field also relies on its terminating zero.
    EXPECT_EQ(std::string(context->tei_state[0].spid), spid1.substr(0, 20));
    // A text longer than the field is cut, never written past it.
    EXPECT_EQ(std::string(context->spid2), spid2.substr(0, SPID_TEXT_SIZE - 1));
    EXPECT_EQ(std::string(context->tei_state[1].spid), spid2.substr(0, 20));
    EXPECT_EQ(context->codec, 1);

    // Start values of the layers.
    EXPECT_EQ(context->tei_state[0].link_tei, 0xFF);
    EXPECT_EQ(context->tei_state[1].link_tei, 0xFF);
    EXPECT_EQ(context->tei_state[2].link_tei, 127);
    for (const cct& link : context->cct) {
        EXPECT_EQ(link.tei, 0xFF);
    }
    for (const l2m_slot& slot : context->l2m_slot) {
        EXPECT_EQ(slot.slot_tei, 0xFF);
        EXPECT_EQ(slot.slot_state, 0);
    }
    EXPECT_EQ(context->cst_cursor, 1u);
    EXPECT_EQ(context->l1_state, 3);
    EXPECT_EQ(context->pots_int_mask, 0x42);
    EXPECT_EQ(context->pots_control, 0xE0);
    for (const chan_block& block : context->chan_block) {
        EXPECT_EQ(block.context, context.get());
        EXPECT_EQ(block.int_mask, 0xFF);
    }
    EXPECT_EQ(context->chan_block[2].channel, 2);
    for (const KS_buffer& header : context->key_events) {
        EXPECT_EQ(header.context, context.get());
    }

    // The tables through which the layers find their data.
    EXPECT_EQ(context->iit_pointer, &context->iit);
    EXPECT_EQ(context->iit.cst_array, context->cst);
    EXPECT_EQ(context->iit.cct_array, context->cct);
    EXPECT_EQ(context->iit.chan[3], &context->chan_tab[3]);
    EXPECT_EQ(context->iit.tei_states, context->tei_state);
    for (const Task_data& task : context->Task_data) {
        // Each task has its own copy of the table, not a pointer to it, so a pointer changed in
        // `iit` after the copy would make the two differ.
        EXPECT_EQ(std::memcmp(&task.table, &context->iit, sizeof(iit)), 0);
        EXPECT_EQ(task.tei_states, context->tei_state);
        EXPECT_EQ(task.tei_configs, context->tei_config);
    }
}

TEST_F(SysInitTest, SettingsOfAnAdapterWithoutAKeyAreTheDefaults) {
    // The constructor fills only `driver_keys[0]`, so instance 15 has no key from which settings
    // could be read.
    card->instance = 15;
    ASSERT_EQ(start(), SYS_INIT_READY);
    EXPECT_EQ(context->voice_cip, 1);
    EXPECT_EQ(context->codec, 0);
    EXPECT_EQ(context->spid1[0], 0);
    EXPECT_EQ(context->tei_config[0], kAuto1);
}

TEST_F(SysInitTest, AShortPoolIsReportedAndNothingIsKept) {
    struct Case {
        const char* name;
        std::uint64_t skip; // pool allocations before the failing one
    };
    // Pool 1 starts after 120 allocations and pool 2 after 150. Skipping 149 therefore fails the
    // last buffer of pool 1, and skipping 153 the fourth of pool 2.
    const Case cases[] = {
        {"pool 0", 50},
        {"pool 1", 120 + 29},
        {"pool 2", 150 + 3},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            restart();
        }
        first = false;
        orva::kernel::PoolFault fault;
        fault.tag = BUFFER_POOL_TAG;
        fault.skip = c.skip;
        fault.count = 1;
        kernel.pool().inject(fault);
        // `start()` marks the fixture as started even when sys_init fails, so `restart()` and the
        // destructor still release these pools, which must work on empty ones.
        const u16 result = start();
        kernel.pool().clear_faults();
        EXPECT_EQ(result, SYS_INIT_NO_POOLS);
        EXPECT_EQ(sys_init_status(result), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(kernel.pool().outstanding().empty()) << kernel.pool().leak_report(nullptr);
        for (u16 pool = 0; pool < POOL_COUNT; ++pool) {
            EXPECT_EQ(context->pool_free[pool], 0);
            EXPECT_EQ(context->pool_built[pool], 0);
        }
    }
    EXPECT_EQ(sys_init_status(SYS_INIT_READY), STATUS_SUCCESS);
}

TEST_F(SysInitTest, AReceiveRingOfAnEmptiedPoolIsReported) {
    ASSERT_EQ(start(), SYS_INIT_READY);
    in_thread([&] {
        // The buffer is kept aside because clearing the slot drops the ring's reference to it; it
        // has to return to the pool before the test ends.
        KS_buffer* slot_data = slot_buffer(&context->chan_block[1].rx_ring[4]);
        set_slot_buffer(&context->chan_block[1].rx_ring[4], nullptr);
        std::vector<KS_buffer*> taken;
        // Takes the free buffers only; those lent to the other ring slots stay there. Slot 4 then
        // finds nothing to refill it.
        while (KS_buffer* buffer = allocate_buffer(context.get(), 1)) {
            taken.push_back(buffer);
        }
        EXPECT_FALSE(initial_chan_buffer(context.get(), 1));
        EXPECT_FALSE(initial_chan_buffer(context.get(), 3));
        for (KS_buffer* buffer : taken) {
            deallocate_buffer(context.get(), buffer);
        }
        // Refilled, only the empty slot takes a buffer.
        deallocate_buffer(context.get(), slot_data);
        EXPECT_TRUE(initial_chan_buffer(context.get(), 1));
        // With everything returned the pool has kBFree + 1 free buffers, and slot 4 takes one. A
        // lower count would mean that occupied slots were filled again.
        EXPECT_EQ(context->pool_free[1], kBFree);
    });
}

} // namespace
} // namespace isdnorva::testing
