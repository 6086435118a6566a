// The CAPI application manager on a test machine: registration and its
// refusals, ApplIDs, the message and data rings, signals and the driver-wide
// queues, release and its clean-up messages, and the exported calls, all
// made by an in-driver client on a system thread.
#include "capi20.h"
#include "capi_path.h"
#include "families.h"
#include "threads.h"

#include "orva/kernel/kernel.h"
#include "orva/manufacturer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace isdnorva {

// What the manager handed to the paths around it; the test's definitions
// take the place of the paths' own.
struct Sent {
    // Not owned: the card lives in the fixture's `cards`, so the pointer is good for the length of
    // one test.
    Card* card;
    std::vector<u8> message;
};
// One global record for all tests. The fixture's constructor empties it, and tests that loop over
// cases clear the parts they check between cases, because registrations and puts of the earlier
// case also leave entries here.
struct PathTrace {
    std::vector<Sent> to_card;
    std::vector<std::pair<Card*, u16>> add_user;
    // The release carries the ApplID as a 32-bit value and the registration as a 16-bit one, which
    // is why the two vectors differ in their pair type.
    std::vector<std::pair<Card*, u32>> del_user;
    std::vector<Card*> ref_ta;
};
PathTrace trace;

namespace {
// Takes the size from the length field in the first two bytes, so the message must really be that
// long. Working on a copy keeps the result usable after the sender's buffer or the ring space is
// reused.
std::vector<u8> copy_message(const u8* message) {
    return std::vector<u8>(message, message + capi_get_u16(message));
}
} // namespace

// The cards' side: a recording family behind the terminal adapter fork.
// The driver's own requests are sorted out of the messages for the card:
// user registration and release by their ApplID, and the closing of a
// terminal adapter whose users were recounted to none.
namespace {
// Plays the card at the end of the down path. The context is the `family` pointer that add_card()
// set to the card itself, which is how one function can record for several cards.
NTSTATUS record_put_msg(void* context, const u8* message) {
    Card* card = static_cast<Card*>(context);
    // The length is tested first so that the function code at bytes 12 to 15 lies inside the
    // message. ApplID 0 is what separates the driver's requests from a manufacturer request that
    // an application sent under its own ApplID.
    const bool own = capi_get_u16(message) >= 16 &&
                     message[CAPI_OFFSET_COMMAND] == CAPI_MANUFACTURER &&
                     message[CAPI_OFFSET_SUBCOMMAND] == CAPI_REQ &&
                     capi_get_u16(message + CAPI_OFFSET_APPLID) == 0;
    const u32 function = own ? capi_get_u32(message + 12) : 0;
    if (own && function == orva::MANU_ORVA_ADD_USER) {
        trace.add_user.emplace_back(card, capi_get_u16(message + 16));
    } else if (own && function == orva::MANU_ORVA_DEL_USER) {
        trace.del_user.emplace_back(card, capi_get_u32(message + 16));
    } else if (own && function == orva::MANU_ORVA_CLOSE_TA) {
        trace.ref_ta.push_back(card);
    } else if (!own) {
        // An own request with some other function code matches no branch and leaves no trace. That
        // keeps `to_card` to the messages sent under an application's ApplID, so tests can compare
        // its size exactly.
        trace.to_card.push_back({card, copy_message(message)});
    }
    return STATUS_SUCCESS;
}
// Value initialisation leaves the other members of the family zero; message sending is the one
// operation the recording card offers.
AdapterFamily recording_family() {
    AdapterFamily family{};
    family.put_msg = &record_put_msg;
    return family;
}
// Has static storage because SetTerminalAdapterFamily() is given its address, which must stay good
// until the fixture's destructor sets the family back to null.
const AdapterFamily kRecordingFamily = recording_family();
} // namespace

namespace {

using orva::kernel::Kernel;

// A CAPI message of `length` bytes: header, address, and a filler byte.
std::vector<u8> message(u16 length, u16 applid, u8 command, u8 subcommand, u16 msgno = 1,
                        u32 address = 1, u8 fill = 0) {
    // `length` becomes both the vector's size and the length field, so tests that want the two to
    // disagree overwrite the field afterwards. It must be at least 12, since the header and the
    // address are written without a check; the filler shows from byte 12 on.
    std::vector<u8> m(length, fill);
    capi_put_u16(m.data(), length);
    capi_put_u16(m.data() + 2, applid);
    m[4] = command;
    m[5] = subcommand;
    capi_put_u16(m.data() + 6, msgno);
    capi_put_u32(m.data() + 8, address);
    return m;
}

// Builds the form without a Data64 field; the rings store it enlarged to DATA_B3_SIZE_64. The
// address 0x10101 is controller 1, PLCI 1 and NCCI 1. The data length is only a field here, the
// payload itself is handed over separately.
std::vector<u8> data_b3(u8 subcommand, u16 applid, u16 data_length, u16 handle = 7) {
    std::vector<u8> m = message(DATA_B3_SIZE_32, applid, CAPI_DATA_B3, subcommand, 1, 0x10101);
    capi_put_u16(m.data() + DATA_B3_OFFSET_LENGTH, data_length);
    capi_put_u16(m.data() + DATA_B3_OFFSET_HANDLE, handle);
    return m;
}

// The low half comes first. The upper half is widened to 64 bits before the shift, as shifting a
// 32-bit value by 32 is undefined.
u64 data64_of(const u8* m) {
    return static_cast<u64>(capi_get_u32(m + DATA_B3_OFFSET_DATA64)) |
           static_cast<u64>(capi_get_u32(m + DATA_B3_OFFSET_DATA64 + 4)) << 32;
}

std::vector<u32> signalled_data; // signal data of every signal, in order
// Has the signature of a CapiSignal and keeps just the signal data, so a test can count the
// signals and see which registration value came with each.
void record_signal(CapiEntry*, u16, u32 signal_data) {
    signalled_data.push_back(signal_data);
}

// Builds the manager's state by hand on a simulated kernel instead of starting a driver. Tests run
// their calls through in_thread(), look at the state directly, and may leave applications
// registered in slots, as the destructor releases those.
class CapiTest : public ::testing::Test {
  protected:
    // The kernel, the entry and the nodes are members and so exist before this body runs; the body
    // needs all three. The trace and the signal record are globals that outlive a test and are
    // emptied first.
    CapiTest() : capi(std::make_unique<CapiEntry>()) {
        trace = {};
        signalled_data.clear();
        in_thread([&] {
            capi->signature = CAPI_ENTRY_SIGNATURE;
            capi->next_applid = 1;
            capi->next_controller = 1;
            // The list heads must be initialised before the loop below links the nodes into the
            // free list; an uninitialised head has no valid links to insert at.
            InitLockedList(&capi->free_nodes);
            InitLockedList(&capi->pots_queue);
            InitLockedList(&capi->w32_queue);
            InitLockedList(&capi->mlp_queue);
            // Synchronization events reset themselves when a wait is satisfied, and they start
            // unsignalled. With no thread waiting, a set event stays set, which the signal tests
            // read back with KeReadStateEvent().
            KeInitializeEvent(&capi->thread_event, SynchronizationEvent, FALSE);
            KeInitializeEvent(&capi->pots_event, SynchronizationEvent, FALSE);
            KeInitializeEvent(&capi->w32_event, SynchronizationEvent, FALSE);
            KeInitializeEvent(&capi->mlp_event, SynchronizationEvent, FALSE);
            // The nodes belong to the fixture and not to the pool, so they do not show up among
            // the outstanding allocations. Tests compare the length of this list with NOTIFY_NODES
            // to find a node that was not given back.
            for (NotifyNode& node : nodes) {
                ExInterlockedInsertTailList(&capi->free_nodes.head, &node.link,
                                            &capi->free_nodes.lock);
            }
        });
        pstCapiEntry = capi.get();
        SetTerminalAdapterFamily(&kRecordingFamily);
    }

    // The order matters: the releases come first because they send clean-up messages through the
    // recording family and free the contexts, then the pool is checked, and only then are the
    // family and the global entry withdrawn.
    ~CapiTest() override {
        // This walk finds applications by their slot. A suspended bundle client has no slot, so a
        // test that leaves one suspended must release it itself or the pool check below reports
        // its context.
        in_thread([&] {
            for (ContextSlot& slot : capi->slots) {
                if (slot.context != nullptr) {
                    ISDNORVA_capi_release(capi.get(), slot.context->applid);
                }
            }
        });
        EXPECT_TRUE(kernel.pool().outstanding().empty()) << kernel.pool().leak_report(nullptr);
        SetTerminalAdapterFamily(nullptr);
        pstCapiEntry = nullptr;
    }

    // Runs the body on a system thread and returns once the kernel has nothing left to run, so the
    // body may capture locals of the caller by reference. A failed ASSERT inside the body leaves
    // the body only; the test goes on after this call.
    void in_thread(std::function<void()> body) {
        kernel.create_thread("capi client", 8, std::move(body));
        kernel.run_until_idle();
    }

    // A started card of `controller` at `instance`, known by name.
    Card* add_card(u8 instance, u8 controller, const char* name) {
        // The instance is a table index from 0 and the controller is the number CAPI addresses
        // use, from 1. Tests choose pairs such as instance 2 with controller 3 to show which of
        // the two a call returns.
        auto card = std::make_unique<Card>();
        card->signature = CARD_SIGNATURE;
        card->capi = capi.get();
        card->controller = controller;
        card->instance = instance;
        card->started = 1;
        card->family = card.get(); /* the recording family's context is the card */
        // At most CARD_NAME_SIZE - 1 characters are copied, here and into the manager's table, so
        // the last byte stays zero and a long name is still terminated.
        std::strncpy(card->name, name, CARD_NAME_SIZE - 1);
        std::strncpy(capi->card_names[instance], name, CARD_NAME_SIZE - 1);
        capi->cards[instance] = card.get();
        capi->controller_of[instance] = controller;
        // Keeps the next number above every controller added so far and never lowers it: adding
        // controller 3 raises it from 1 to 4, and adding controller 2 afterwards leaves it at 4.
        if (capi->next_controller <= controller) {
            capi->next_controller = static_cast<u8>(controller + 1);
        }
        // The vector holds pointers, so the Card addresses stored in the manager's table and
        // returned to the test do not move when more cards are added.
        cards.push_back(std::move(card));
        return cards.back().get();
    }

    // Registers an unnamed application into the highest free slot. The defaults ask for 2 x 7 x
    // 2048 = 28672 bytes of data ring. Call it from within in_thread(), as the tests do; an
    // application in a slot is released by the fixture at the end.
    u16 register_app(u16 buffer = 4096, u16 connections = 2, u16 blocks = 7, u16 length = 2048,
                     Context** context = nullptr) {
        u16 applid = 0;
        EXPECT_EQ(ISDNORVA_capi_register(capi.get(), buffer, connections, blocks, length, context,
                                         &applid, NOT_NAMED, nullptr, SLOTS_DESCENDING),
                  CAPI_INFO_OK);
        return applid;
    }

    // Counts by walking the links without taking the list's lock, so it may be used only while no
    // other thread changes the list.
    size_t free_nodes() const {
        size_t n = 0;
        for (PLIST_ENTRY e = capi->free_nodes.head.Flink; e != &capi->free_nodes.head;
             e = e->Flink) {
            ++n;
        }
        return n;
    }
    // Reads the queue from front to back without removing anything. The link sits inside the node,
    // and CONTAINING_RECORD steps back from it to the node's start.
    static std::vector<u32> queued(const LockedList& queue) {
        std::vector<u32> data;
        for (PLIST_ENTRY e = queue.head.Flink; e != &queue.head; e = e->Flink) {
            data.push_back(CONTAINING_RECORD(e, NotifyNode, link)->signal_data);
        }
        return data;
    }

    // Declared first, so it is constructed before the members that are used on its threads and
    // destroyed after them.
    Kernel kernel;
    std::unique_ptr<CapiEntry> capi;
    std::array<NotifyNode, NOTIFY_NODES> nodes{};
    std::vector<std::unique_ptr<Card>> cards;
};

// ------------------------------------------------------------------ registration

struct RegisterCase {
    u16 buffer, connections, blocks, length;
    u16 info;
    u16 buffer_kept; // the registered message buffer size on success
};

// Each case registers, compares the layout with the request and releases again, so the pool is
// empty at the start of the next one and a single outstanding allocation can be taken as the
// context.
TEST_F(CapiTest, RegistrationKeepsOrRaisesTheBufferAndRefusesWhatCannotBeBuilt) {
    // The raised buffer sizes follow 1024 bytes plus 1024 for each connection: 2 connections give
    // 3072, 1 gives 2048, 62 give 64512. With 63 the sum would be 65536, beyond a 16-bit size, and
    // 63 is refused. For the data ring, 62 x 7 x 2048 = 888832 bytes are accepted and 62 x 9 x
    // 2048 = 1142784 are not. The last row asks for 32 x 65535 x 2048 = 4294901760 bytes, only
    // 65536 short of what 32 bits can hold.
    const RegisterCase cases[] = {
        {1000, 2, 7, 2048, CAPI_INFO_OK, 3072},
        {4000, 2, 7, 2048, CAPI_INFO_OK, 4000},
        {0, 1, 0, 128, CAPI_INFO_OK, 2048},
        {4096, 62, 7, 2048, CAPI_INFO_OK, 64512},
        {4096, 2, 7, 2049, CAPI_INFO_BLOCK_SIZE_TOO_LARGE, 0},
        {4096, 0, 7, 0, CAPI_INFO_BLOCK_SIZE_TOO_SMALL, 0}, // block size checked first
        {4096, 0, 7, 128, CAPI_INFO_CONNECTIONS_NOT_SUPPORTED, 0},
        {4096, 63, 1, 128, CAPI_INFO_CONNECTIONS_NOT_SUPPORTED, 0},
        {0xFFFF, 0xFFFF, 0xFFFF, 2048, CAPI_INFO_CONNECTIONS_NOT_SUPPORTED, 0},
        {4096, 62, 9, 2048, CAPI_INFO_BUFFER_TOO_LARGE, 0},
        {4096, 32, 0xFFFF, 2048, CAPI_INFO_BUFFER_TOO_LARGE, 0},
    };
    for (const RegisterCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.buffer << " " << c.connections << " " << c.blocks << " " << c.length);
        in_thread([&] {
            Context* context = nullptr;
            // A value no refusal may leave standing: the check for 0 below proves that the call
            // wrote the ApplID. The context starts as null, so its check proves only that no
            // pointer was handed out.
            u16 applid = 0xAAAA;
            EXPECT_EQ(ISDNORVA_capi_register(capi.get(), c.buffer, c.connections, c.blocks,
                                             c.length, &context, &applid, NOT_NAMED, nullptr,
                                             SLOTS_DESCENDING),
                      c.info);
            if (c.info != CAPI_INFO_OK) {
                EXPECT_EQ(applid, 0);
                EXPECT_EQ(context, nullptr);
                EXPECT_TRUE(kernel.pool().outstanding().empty());
                return;
            }
            ASSERT_NE(context, nullptr);
            EXPECT_EQ(context->applid, applid);
            EXPECT_EQ(context->msg_buffer_size, c.buffer_kept);
            // The message ring ends two bytes before the data ring begins. Those two bytes are
            // kept for the marker word that sends the reader back to the start, so a message may
            // fill everything up to msg_end.
            EXPECT_EQ(context->msg_end, context->msg_start + c.buffer_kept - 2);
            EXPECT_EQ(context->data_start, context->msg_start + c.buffer_kept);
            EXPECT_EQ(static_cast<size_t>(context->data_end - context->data_start),
                      size_t{c.connections} * c.blocks * c.length);
            // Context, message ring and data ring share one allocation. For the first row that is
            // sizeof(Context) + 3072 + 28672 bytes, so one release gives back everything.
            ASSERT_EQ(kernel.pool().outstanding().size(), 1u);
            EXPECT_EQ(kernel.pool().outstanding()[0].size,
                      sizeof(Context) + c.buffer_kept +
                          size_t{c.connections} * c.blocks * c.length);
            EXPECT_EQ(ISDNORVA_capi_release(capi.get(), applid), CAPI_INFO_OK);
            EXPECT_TRUE(kernel.pool().outstanding().empty());
        });
    }
}

TEST_F(CapiTest, TwentyApplicationsFitAndTheNextOrAFailedAllocationIsRefused) {
    in_thread([&] {
        std::vector<Context*> contexts;
        for (int i = 0; i < MAX_SLOTS; ++i) {
            Context* context = nullptr;
            // The contexts are kept in the order of registration, so contexts[i] sits in slot 19 -
            // i.
            register_app(4096, 2, 7, 2048, &context);
            contexts.push_back(context);
        }
        // Registrations take the slots from 19 down.
        EXPECT_EQ(contexts[0]->slot, &capi->slots[19]);
        EXPECT_EQ(contexts[19]->slot, &capi->slots[0]);
        u16 applid = 0xAAAA;
        EXPECT_EQ(ISDNORVA_capi_register(capi.get(), 4096, 2, 7, 2048, nullptr, &applid, NOT_NAMED,
                                         nullptr, SLOTS_DESCENDING),
                  CAPI_INFO_TOO_MANY_APPLICATIONS);
        EXPECT_EQ(applid, 0);
        // Still one allocation for each of the twenty: the refused registration left nothing
        // behind.
        EXPECT_EQ(kernel.pool().outstanding().size(), 20u);
        // Frees slot 14, so that the refusal below can come only from the failed allocation and
        // not from a full table; both return the same info value.
        ISDNORVA_capi_release(capi.get(), contexts[5]->applid);

        // Makes allocations with the context's tag fail until clear_faults() is called.
        kernel.pool().inject({.tag = CONTEXT_TAG});
        EXPECT_EQ(ISDNORVA_capi_register(capi.get(), 4096, 2, 7, 2048, nullptr, &applid, NOT_NAMED,
                                         nullptr, SLOTS_DESCENDING),
                  CAPI_INFO_TOO_MANY_APPLICATIONS);
        kernel.pool().clear_faults();
        // Twenty less the one released. The registration that failed for want of memory must not
        // have added anything.
        EXPECT_EQ(kernel.pool().outstanding().size(), 19u);
    });
}

// A named registration has three outcomes: refused if the name is not in the manager's table,
// bound if a card of that name is started, or accepted without a card if the name is known but its
// card is not.
TEST_F(CapiTest, NamedRegistrationBindsToItsCardOrWaitsForIt) {
    Card* first = add_card(0, 1, "Line A");
    Card* second = add_card(1, 2, "Line B");
    std::strcpy(capi->card_names[4], "Line C"); // known, not started
    in_thread([&] {
        struct Case {
            const char* name;
            u16 info;
            u8 controller;
            Card* card;
            u8 name_index;
        };
        // A missing, empty or unknown name is answered with the block size error although the
        // length of 2048 is valid, so callers cannot tell the two apart by the value. The name
        // index is the card's instance: 1 for "Line B", and 4 for "Line C", which has no
        // controller yet and therefore 0.
        const Case cases[] = {
            {nullptr, CAPI_INFO_BLOCK_SIZE_TOO_SMALL, 0, nullptr, 0},
            {"", CAPI_INFO_BLOCK_SIZE_TOO_SMALL, 0, nullptr, 0},
            {"Line X", CAPI_INFO_BLOCK_SIZE_TOO_SMALL, 0, nullptr, 0},
            {"Line B", CAPI_INFO_OK, 2, second, 1},
            {"Line C", CAPI_INFO_OK, 0, nullptr, 4},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name == nullptr ? "null" : c.name);
            // Cleared for each case, so that the comparison below sees just this registration's
            // request.
            trace.add_user.clear();
            Context* context = nullptr;
            u16 applid = 0xAAAA;
            ASSERT_EQ(ISDNORVA_capi_register(capi.get(), 4096, 2, 7, 2048, &context, &applid, NAMED,
                                             c.name, SLOTS_DESCENDING),
                      c.info);
            if (c.info != CAPI_INFO_OK) {
                EXPECT_EQ(applid, 0);
                continue;
            }
            EXPECT_EQ(context->named, 1);
            EXPECT_STREQ(context->name, c.name);
            EXPECT_EQ(context->controller, c.controller);
            EXPECT_EQ(context->card, c.card);
            EXPECT_EQ(context->name_index, c.name_index);
            // The card learns of its new user at registration. Where no card is bound yet there is
            // nobody to tell, and the registration must succeed without a request.
            if (c.card != nullptr) {
                EXPECT_EQ(trace.add_user, (std::vector<std::pair<Card*, u16>>{{c.card, applid}}));
            } else {
                EXPECT_TRUE(trace.add_user.empty());
            }
        }
        trace.add_user.clear();
        // Without a name the application may use every card, so both are told of it, in the order
        // of their instances. The named application registered above must not matter here.
        const u16 applid = register_app();
        EXPECT_EQ(trace.add_user,
                  (std::vector<std::pair<Card*, u16>>{{first, applid}, {second, applid}}));
    });
}

// ------------------------------------------------------------------ ApplIDs

TEST_F(CapiTest, ApplIdsCountUpWrapToOneAndSkipIdsStillRegistered) {
    in_thread([&] {
        const u16 one = register_app();
        EXPECT_EQ(one, 1);
        EXPECT_EQ(register_app(), 2);

        // A descending allocation wraps after 0xFFFF; 1 and 2 are taken.
        capi->next_applid = 0xFFFF;
        // 0xFFFF itself is still handed out. The search then goes on at 1 and passes the two
        // ApplIDs in use, which gives 3.
        EXPECT_EQ(register_app(), 0xFFFF);
        EXPECT_EQ(register_app(), 3);

        // An ascending allocation wraps after 0xFFEF.
        capi->next_applid = 0xFFEF;
        u16 applid = 0;
        ASSERT_EQ(ISDNORVA_capi_register(capi.get(), 4096, 2, 7, 2048, nullptr, &applid, NOT_NAMED,
                                         nullptr, SLOTS_ASCENDING),
                  CAPI_INFO_OK);
        EXPECT_EQ(applid, 0xFFEF);
        EXPECT_EQ(capi->next_applid, 1);
        // The counter stands at 1, and 1, 2 and 3 are still registered, so the search ends at 4.
        EXPECT_EQ(register_app(), 4);

        // A counter at 0 never hands out 0.
        ISDNORVA_capi_release(capi.get(), one);
        capi->next_applid = 0;
        // Zero is skipped and 1 is free again because its application was released just above.
        EXPECT_EQ(register_app(), 1);

        // A suspended bundle client keeps its ApplID.
        Context* client = nullptr;
        const u16 suspended = register_app(4096, 2, 7, 2048, &client);
        SuspendContext(capi.get(), client);
        // A suspended client has left its slot, so the bundle's entry is what still ties the
        // ApplID to a context. Both fields are set by hand here, as no bundle is really built.
        capi->bundle_store[0][0].in_use = 1;
        capi->bundle_store[0][0].client = client;
        // Points the counter straight at the suspended client's ApplID, so the next registration
        // would take it if only the slots were searched.
        capi->next_applid = suspended;
        EXPECT_NE(register_app(), suspended);
        // The release finds the client through the bundle, frees its context and marks the bundle
        // unused. It has to happen here, since the fixture's destructor looks at slots alone.
        EXPECT_EQ(ISDNORVA_capi_release(capi.get(), suspended), CAPI_INFO_OK);
        EXPECT_EQ(capi->bundle_store[0][0].in_use, 0);
    });
}

// ------------------------------------------------------------------ message ring

class RingTest : public CapiTest {
  protected:
    // One connection: a message ring of 2048 bytes, 2046 before msg_end.
    void SetUp() override {
        // A buffer of 0 is raised to the smallest size for one connection, 2048 bytes. The data
        // ring has 1 x 2 x 100 = 200 bytes, and 100 is also the longest data block accepted.
        in_thread([&] { applid = register_app(0, 1, 2, 100, &context); });
    }
    // Stores straight into the ring, without a signal, and returns the place of the message, or
    // null when the ring refused it. Tests give each message its own filler so that take() can
    // recognise it.
    u8* put(u16 length, u8 fill) {
        const std::vector<u8> m = message(length, applid, CAPI_INFO, CAPI_IND, 1, 1, fill);
        return capi_write_msg(context, m.data(), RING_COMMIT);
    }
    // Takes the next message and checks its length and filler.
    void take(u16 length, u8 fill) {
        // Besides returning the next message, this gives back the space of the one fetched before
        // it. The tests count on that: after take() exactly one message is held, and the writer
        // may use what lies before or behind it. Checking the last byte catches a message
        // overwritten or cut at its end.
        const u8* m = capi_read_msg_data(context);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(capi_get_u16(m), length);
        EXPECT_EQ(m[length - 1], fill);
    }
    u16 applid = 0;
    Context* context = nullptr;
};

TEST_F(RingTest, AMessageEndingAtTheEndLeavesTheMarkerThereAndTheNextStartsAtTheStart) {
    in_thread([&] {
        EXPECT_EQ(put(1000, 0x11), context->msg_start);
        // 1000 + 1046 = 2046, the offset of msg_end, so the second message leaves room for nothing
        // but the marker word.
        EXPECT_EQ(put(1046, 0x22), context->msg_start + 1000);
        EXPECT_EQ(capi_get_u16(context->msg_end), CAPI_RING_MARKER);
        take(1000, 0x11);
        take(1046, 0x22);
        // The message fetched last still occupies bytes 1000 to 2045, so the new one fits in the
        // 1000 bytes in front of it.
        EXPECT_EQ(put(500, 0x33), context->msg_start);
        take(500, 0x33);
        EXPECT_EQ(capi_read_msg_data(context), nullptr);
    });
}

TEST_F(RingTest, AMessageThatDoesNotFitBeforeTheEndWrapsBehindAMarker) {
    in_thread([&] {
        // 500 + 700 + 600 = 1800 bytes are used. After the first two are fetched, the message at
        // 500 to 1199 is the held one and bytes 0 to 499 are free, enough for the 400 that do not
        // fit in the 246 at the end.
        put(500, 0x10);
        put(700, 0x11);
        put(600, 0x22);
        take(500, 0x10);
        take(700, 0x11);
        // 246 bytes are left before msg_end: the next one goes to the start,
        // in front of the message fetched last.
        u8* at = put(400, 0x33);
        EXPECT_EQ(at, context->msg_start);
        EXPECT_EQ(capi_get_u16(context->msg_start + 1800), CAPI_RING_MARKER);
        // The oldest unread message begins at 500 + 700 = 1200; the wrapped one is newer although
        // its address is lower. Peeking does not consume, so the take() that follows gets this
        // same message.
        EXPECT_EQ(capi_peek_msg(capi.get(), applid), context->msg_start + 1200);
        take(600, 0x22);
        // The reader has met the marker at 1800 and gone back to the start.
        EXPECT_EQ(capi_peek_msg(capi.get(), applid), context->msg_start);
        take(400, 0x33);
    });
}

TEST_F(RingTest, AFullRingRefusesEveryMessageAndTheLostOneIsNotSignalled) {
    in_thread([&] {
        ISDNORVA_capi_set_signal(capi.get(), applid, &record_signal, 5);
        // Two messages of 1023 bytes fill the 2046 bytes exactly. The odd length also shows that
        // messages follow each other without padding.
        std::vector<u8> m = message(1023, applid, CAPI_INFO, CAPI_IND);
        EXPECT_TRUE(capi_deliver_msg(capi.get(), context, m.data()));
        EXPECT_TRUE(capi_deliver_msg(capi.get(), context, m.data()));
        EXPECT_EQ(context->msg_count, 2);
        std::vector<u8> small = message(12, applid, CAPI_INFO, CAPI_IND);
        // RING_TEST asks whether the message would fit without storing it, so a caller can find
        // out beforehand.
        EXPECT_EQ(capi_write_msg(context, small.data(), RING_TEST), nullptr);
        EXPECT_FALSE(capi_deliver_msg(capi.get(), context, small.data()));
        // Two signals for the two stored messages. A signal for the refused one would wake the
        // application for nothing.
        EXPECT_EQ(signalled_data, (std::vector<u32>{5, 5}));
        EXPECT_EQ(context->msg_count, 2);
    });
}

TEST_F(RingTest, AFullRingWhosePositionsMeetAtTheEndStaysFull) {
    in_thread([&] {
        put(1000, 0x11);
        put(1046, 0x22);
        take(1000, 0x11);
        take(1046, 0x22); // the reader now stands on the marker at msg_end
        // The message at 1000 to 2045 is held and the new one takes 0 to 999, so no byte is left
        // even though the held message no longer counts as unread.
        put(1000, 0x33);  // fills the start up to the message fetched last
        EXPECT_EQ(put(12, 0x55), nullptr);
        take(1000, 0x33);
        put(1046, 0x44); // fills up to msg_end: full
        // One unread message and one held message fill the ring between them. The count covers
        // only the unread one, so it cannot serve as a measure of free space.
        EXPECT_EQ(context->msg_count, 1);
        EXPECT_EQ(put(12, 0x55), nullptr);
        take(1046, 0x44);
    });
}

TEST_F(RingTest, AnEmptyRingTakesAnyMessageThatFitsIt) {
    in_thread([&] {
        put(1500, 0x11);
        take(1500, 0x11);
        // Neither the 546 bytes behind nor the 1500 before the old position
        // would hold it; the ring is empty once the application's next get
        // has given the message back.
        EXPECT_EQ(put(1600, 0x22), nullptr);
        // The ring is empty, so this get returns null, but it still ends the hold on the 1500
        // bytes. That is why the same store that failed a line earlier now succeeds, and at the
        // start of the ring.
        EXPECT_EQ(capi_read_msg_data(context), nullptr);
        EXPECT_EQ(put(1600, 0x22), context->msg_start);
        take(1600, 0x22);
        EXPECT_EQ(capi_read_msg_data(context), nullptr);
        // 2046 bytes is the largest message the ring can take: the full 2048 less the marker word.
        EXPECT_EQ(put(2046, 0x33), context->msg_start);
        take(2046, 0x33);
        // Larger than the ring, or no whole message at all.
        EXPECT_EQ(put(2047, 0x44), nullptr);
        std::vector<u8> broken = message(12, applid, CAPI_INFO, CAPI_IND);
        // Only the length field is wrong, the buffer still has its 12 bytes. A stored length below
        // the header would leave the reader unable to step to the next message properly.
        capi_put_u16(broken.data(), 4);
        EXPECT_EQ(capi_write_msg(context, broken.data(), RING_COMMIT), nullptr);
        EXPECT_EQ(context->msg_count, 0);
    });
}

// CAPI 2.0: a message got, and the data its DATA_B3_IND points at, stay
// valid until the application's next get. The writers stop in front of them
// even when the ring is otherwise empty or has come round to them.
TEST_F(RingTest, AFetchedMessageAndItsDataStayIntactUntilTheNextGet) {
    in_thread([&] {
        // A message alone in the ring, fetched: the next store goes behind it.
        ASSERT_NE(put(100, 0x11), nullptr);
        const u8* first = capi_read_msg_data(context);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(put(100, 0x22), nullptr);
        // The second message went to bytes 100 to 199. Had the writer restarted at the start of
        // the now empty ring, this byte would read 0x22.
        EXPECT_EQ(first[99], 0x11);
        // The ring comes round: it is full in front of the fetched message.
        take(100, 0x22);
        const u8* held = context->msg_start + 100;
        // 200 + 1846 = 2046, so the store ends exactly at msg_end and the next one has to start
        // over at 0.
        EXPECT_NE(put(1846, 0x33), nullptr); // up to msg_end
        EXPECT_EQ(put(101, 0x44), nullptr);  // 100 bytes lie in front of the held one
        EXPECT_EQ(held[99], 0x22);
        take(1846, 0x33);
        // Fetching the long message released the held one, so the writer now has the 200 bytes in
        // front of offset 200.
        EXPECT_EQ(put(101, 0x44), context->msg_start);

        // A data block fetched with its indication, the data ring otherwise
        // empty: the next block leaves it alone.
        while (capi_read_msg_data(context) != nullptr) {
        }
        // The two payloads differ in every byte, so a second block written over the first would
        // show in the comparison below.
        std::vector<u8> payload(80, 0xA1);
        std::vector<u8> ind = data_b3(CAPI_IND, applid, 80, 1);
        ASSERT_TRUE(capi_deliver_data_ind(capi.get(), context, ind.data(), payload.data()));
        const u8* got = capi_read_msg_data(context);
        ASSERT_NE(got, nullptr);
        // The indication's Data64 field holds the address of the block inside the data ring.
        // Reading through it, as an application would, tests the memory the application was
        // promised.
        const auto* block =
            reinterpret_cast<const u8*>(static_cast<std::uintptr_t>(data64_of(got)));
        std::vector<u8> other(80, 0xB2);
        std::vector<u8> next = data_b3(CAPI_IND, applid, 80, 2);
        ASSERT_TRUE(capi_deliver_data_ind(capi.get(), context, next.data(), other.data()));
        EXPECT_EQ(std::vector<u8>(block, block + 80), payload);
        // The indication itself must also have survived in the message ring, not just the block it
        // points at.
        EXPECT_EQ(capi_get_u16(got + DATA_B3_OFFSET_HANDLE), 1);
    });
}

// ------------------------------------------------------------------ data ring

TEST_F(RingTest, DataIndicationsCarryData64IntoTheDataRingWhichRestartsAtItsStart) {
    in_thread([&] {
        // The data ring holds 1 x 2 x 100 bytes.
        ASSERT_EQ(context->data_end - context->data_start, 200);
        // The payload byte depends on the handle, for instance 0xA1 for handle 1, so fetch() can
        // tell that an indication points at its own block. Handle 9 marks the deliveries that are
        // expected to fail.
        const auto deliver = [&](u16 length, u16 handle) {
            std::vector<u8> payload(length, static_cast<u8>(0xA0 + handle));
            std::vector<u8> ind = data_b3(CAPI_IND, applid, length, handle);
            return capi_deliver_data_ind(capi.get(), context, ind.data(), payload.data());
        };
        // Gets through the exported call and returns the block's address so the caller can check
        // its place in the ring. The cast on the null return is needed because both returns of the
        // lambda must have the same type.
        const auto fetch = [&](u16 handle) {
            const u8* got = nullptr;
            EXPECT_EQ(ISDNORVA_capi_get_message(capi.get(), applid, &got), CAPI_INFO_OK);
            if (got == nullptr) {
                return static_cast<u8*>(nullptr);
            }
            // The indication went in without Data64 and comes out in the longer form; its 32-bit
            // Data field is 0, which tells the application to use the 64-bit address.
            EXPECT_EQ(capi_get_u16(got), DATA_B3_SIZE_64);
            EXPECT_EQ(capi_get_u32(got + DATA_B3_OFFSET_DATA), 0u);
            EXPECT_EQ(capi_get_u16(got + DATA_B3_OFFSET_HANDLE), handle);
            auto* block = reinterpret_cast<u8*>(static_cast<std::uintptr_t>(data64_of(got)));
            EXPECT_EQ(block[0], 0xA0 + handle);
            return block;
        };
        // 60 + 100 = 160 of the 200 bytes. A block is kept in one piece and not split around the
        // end, so 40 free bytes are no use for a block of 50.
        ASSERT_TRUE(deliver(60, 0));
        ASSERT_TRUE(deliver(100, 1));
        // 40 bytes are left before the end and the start is still taken.
        EXPECT_FALSE(deliver(50, 9));
        EXPECT_EQ(context->data_count, 2);
        EXPECT_EQ(fetch(0), context->data_start);
        // The block fetched last is still the application's.
        EXPECT_FALSE(deliver(50, 9));
        // Fetching block 1 gives back bytes 0 to 59 of block 0 and holds 60 to 159.
        EXPECT_EQ(fetch(1), context->data_start + 60);
        // The first block is free: the next one restarts at the start.
        ASSERT_TRUE(deliver(50, 2));
        EXPECT_FALSE(deliver(20, 9)); // 10 bytes between writer and the held block
        EXPECT_EQ(fetch(2), context->data_start);
        // Counts unread blocks: block 2 is still the application's to read but is no longer
        // counted.
        EXPECT_EQ(context->data_count, 0);
        EXPECT_EQ(context->msg_count, 0);
    });
}

TEST_F(RingTest, ADataIndicationIsDroppedWholeWhenEitherRingRefusesIt) {
    in_thread([&] {
        std::vector<u8> payload(200, 0x5A);
        // Longer than the registered block length, or shorter than its
        // fields: dropped without touching the rings.
        std::vector<u8> too_long = data_b3(CAPI_IND, applid, 101);
        EXPECT_FALSE(capi_deliver_data_ind(capi.get(), context, too_long.data(), payload.data()));
        EXPECT_EQ(capi_write_data(context, payload.data(), 101, RING_COMMIT), nullptr);
        std::vector<u8> short_ind = message(20, applid, CAPI_DATA_B3, CAPI_IND);
        EXPECT_FALSE(capi_deliver_data_ind(capi.get(), context, short_ind.data(), payload.data()));
        EXPECT_EQ(context->data_count, 0);

        // A full message ring takes the data block back.
        std::vector<u8> filler = message(2030, applid, CAPI_INFO, CAPI_IND);
        // 2046 - 2030 = 16 bytes remain, too few for a DATA_B3_IND, while the data ring is still
        // empty and has room for the 40 bytes.
        ASSERT_NE(capi_write_msg(context, filler.data(), RING_COMMIT), nullptr);
        std::vector<u8> ind = data_b3(CAPI_IND, applid, 40);
        EXPECT_FALSE(capi_deliver_data_ind(capi.get(), context, ind.data(), payload.data()));
        EXPECT_EQ(context->data_count, 0);
        // The block is stored before its indication, because the indication has to carry its
        // address. When the indication is then refused, writer and count must both go back, or the
        // block would stay in the ring with nothing to announce it.
        EXPECT_EQ(context->data_write, context->data_start);
        EXPECT_EQ(context->msg_count, 1);
    });
}

// ------------------------------------------------------------------ signals

std::vector<std::vector<u8>> served;
// Expects the ApplID as signal data, which the test arranges with set_signal. It fetches until the
// ring is empty, so one notice may serve several messages and a later notice may find none. Each
// message is copied at once because the next get gives up its space, and the node goes back to the
// free list at the end.
void serve_by_applid(CapiEntry* capi, NotifyNode* node) {
    const u8* m = nullptr;
    while (ISDNORVA_capi_get_message(capi, static_cast<u16>(node->signal_data), &m) ==
           CAPI_INFO_OK) {
        served.push_back(copy_message(m));
    }
    ReleaseNode(capi, node);
}

TEST_F(CapiTest, StoringAMessageWakesTheDriverWideThreadThatFetchesIt) {
    // A global that the fixture does not reset.
    served.clear();
    // The loop does not return until it is stopped, so it gets a thread of its own. Running the
    // kernel until idle lets it start and settle in its wait before the first message is stored.
    kernel.create_thread("analog phone", 8, [&] {
        DriverThreadLoop(capi.get(), &capi->pots_run, &capi->pots_queue, &capi->pots_event,
                         &serve_by_applid);
    });
    kernel.run_until_idle();
    ASSERT_NE(capi->pots_run, nullptr);
    u16 applid = 0;
    in_thread([&] {
        Context* context = nullptr;
        applid = register_app(4096, 2, 7, 2048, &context);
        // The ApplID doubles as the signal data here; serve_by_applid() has no other way to learn
        // whose ring to read.
        ASSERT_EQ(ISDNORVA_capi_set_signal(capi.get(), applid, &SignalPotsThread, applid),
                  CAPI_INFO_OK);
        for (u16 n = 1; n <= 2; ++n) {
            std::vector<u8> m = message(20, applid, CAPI_INFO, CAPI_IND, n);
            ASSERT_TRUE(capi_deliver_msg(capi.get(), context, m.data()));
        }
    });
    // The thread has fetched both messages and given every node back.
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(capi_get_u16(served[1].data() + CAPI_OFFSET_MSGNO), 2);
    EXPECT_EQ(free_nodes(), size_t{NOTIFY_NODES});
    // The thread has to end before the fixture goes, since its loop works on the entry's queue and
    // event. The run pointer turning null is the sign that it has ended.
    in_thread([&] { StopDriverThread(capi.get(), &capi->pots_run, &capi->pots_event); });
    EXPECT_EQ(capi->pots_run, nullptr);
}

TEST_F(CapiTest, EachSignalFunctionQueuesForItsThreadAndANoticeWithoutNodeIsDropped) {
    in_thread([&] {
        struct Case {
            CapiSignal signal;
            LockedList* queue;
            KEVENT* event;
        };
        const Case cases[] = {
            {&SignalPotsThread, &capi->pots_queue, &capi->pots_event},
            {&SignalW32Thread, &capi->w32_queue, &capi->w32_event},
            {&SignalMlpThread, &capi->mlp_queue, &capi->mlp_event},
        };
        Context* context = nullptr;
        const u16 applid = register_app(4096, 2, 7, 2048, &context);
        std::vector<u8> m = message(20, applid, CAPI_INFO, CAPI_IND);
        // Raised before each use, so the three queues receive 101, 102 and 103 and a notice in the
        // wrong queue would be noticed.
        u32 data = 100;
        for (const Case& c : cases) {
            ISDNORVA_capi_set_signal(capi.get(), applid, c.signal, ++data);
            EXPECT_EQ(KeReadStateEvent(c.event), 0);
            ASSERT_TRUE(capi_deliver_msg(capi.get(), context, m.data()));
            EXPECT_EQ(queued(*c.queue), (std::vector<u32>{data}));
            // No thread waits on these events, so the set state remains to be read.
            EXPECT_EQ(KeReadStateEvent(c.event), 1);
        }
        EXPECT_EQ(free_nodes(), size_t{NOTIFY_NODES} - 3);

        // With the free list empty the message is still stored.
        std::vector<PLIST_ENTRY> taken;
        // Empties the free list but keeps the links, so the nodes can be put back afterwards. The
        // condition ends the loop when the list returns null.
        while (PLIST_ENTRY e =
                   ExInterlockedRemoveHeadList(&capi->free_nodes.head, &capi->free_nodes.lock)) {
            taken.push_back(e);
        }
        EXPECT_TRUE(capi_deliver_msg(capi.get(), context, m.data()));
        // Just the notice from the loop above. The message is in the ring and reaches the
        // application with its next get, only the wake-up is lost.
        EXPECT_EQ(queued(capi->mlp_queue).size(), 1u);
        EXPECT_EQ(context->msg_count, 4);
        // The nodes go back before the next step; with an empty free list, the count at the end
        // could not show whether a node was taken with signalling off.
        for (PLIST_ENTRY e : taken) {
            ExInterlockedInsertTailList(&capi->free_nodes.head, e, &capi->free_nodes.lock);
        }

        // Signalling off.
        ISDNORVA_capi_set_signal(capi.get(), applid, nullptr, 0);
        EXPECT_TRUE(capi_deliver_msg(capi.get(), context, m.data()));
        EXPECT_EQ(free_nodes(), size_t{NOTIFY_NODES} - 3);
    });
}

// Notices of several applications share one driver-wide queue, so a release must pick out its own.
// Two applications using the same signal data are the hard case.
TEST_F(CapiTest, ReleaseTakesBackTheNodesQueuedForTheApplicationOnly) {
    in_thread([&] {
        Context* a = nullptr;
        Context* b = nullptr;
        Context* c = nullptr;
        const u16 id_a = register_app(4096, 2, 7, 2048, &a);
        const u16 id_b = register_app(4096, 2, 7, 2048, &b);
        const u16 id_c = register_app(4096, 2, 7, 2048, &c);
        ISDNORVA_capi_set_signal(capi.get(), id_a, &SignalW32Thread, 0xA);
        ISDNORVA_capi_set_signal(capi.get(), id_b, &SignalW32Thread, 0xB);
        ISDNORVA_capi_set_signal(capi.get(), id_c, &SignalW32Thread, 0xB); // same handle
        // Queues two notices for the first application around one for the second, so a release
        // that removed just the first match would be caught.
        for (Context* context : {a, b, a}) {
            std::vector<u8> m = message(20, context->applid, CAPI_INFO, CAPI_IND);
            capi_deliver_msg(capi.get(), context, m.data());
        }
        EXPECT_EQ(queued(capi->w32_queue), (std::vector<u32>{0xA, 0xB, 0xA}));
        ISDNORVA_capi_release(capi.get(), id_a);
        EXPECT_EQ(queued(capi->w32_queue), (std::vector<u32>{0xB}));
        // The notice may be meant for the other application of the handle.
        ISDNORVA_capi_release(capi.get(), id_b);
        EXPECT_EQ(queued(capi->w32_queue), (std::vector<u32>{0xB}));
        // With the last user of signal data 0xB gone, nobody is left to whom the notice could
        // belong, and its node returns to the free list.
        ISDNORVA_capi_release(capi.get(), id_c);
        EXPECT_TRUE(queued(capi->w32_queue).empty());
        EXPECT_EQ(free_nodes(), size_t{NOTIFY_NODES});
        // The waiting messages went with their applications; null_user
        // answers none of them, as no card of their controller is present.
        EXPECT_TRUE(trace.to_card.empty());
    });
}

// ------------------------------------------------------------------ release clean-up

struct Expected {
    // One message the release is expected to send. The length covers the whole message, header
    // included.
    u16 length;
    u8 command, subcommand;
    u16 msgno;
    u32 address;
};

// Each case places one connection in a given state by hand and releases the application. The card
// must then receive exactly the messages that close the connection from that state, in the listed
// order.
TEST_F(CapiTest, ReleaseClosesEveryOpenConnectionWithWholeCapiMessages) {
    Card* card = add_card(0, 1, "Line A");
    struct Case {
        u16 state;
        u32 address;
        u16 msgno;
        std::vector<Expected> sent;
    };
    // A response repeats the message number of the indication it answers, while a lone request
    // carries number 1 and not the stored one. States with a request still unanswered send
    // nothing. A pending DISCONNECT_B3_IND needs two messages: the response on 0x10301, then a
    // DISCONNECT_REQ for the whole connection on 0x0301, the address without its upper 16 bits.
    const Case cases[] = {
        {CONN_FREE, 0, 0, {}},
        {CONN_CONNECT_REQ, 0x0101, 3, {}},
        {CONN_OUTGOING_PLCI, 0x0101, 3, {{13, CAPI_DISCONNECT, CAPI_REQ, 1, 0x0101}}},
        {CONN_CONNECT_IND, 0x0201, 33, {{19, CAPI_CONNECT, CAPI_RESP, 33, 0x0201}}},
        {CONN_ACCEPTED, 0x0101, 3, {{13, CAPI_DISCONNECT, CAPI_REQ, 1, 0x0101}}},
        {CONN_REJECTED_OR_DISC_REQ, 0x0101, 3, {}},
        {CONN_DISCONNECT_IND, 0x0101, 9, {{12, CAPI_DISCONNECT, CAPI_RESP, 9, 0x0101}}},
        {CONN_CONNECTED, 0x0101, 3, {{13, CAPI_DISCONNECT, CAPI_REQ, 1, 0x0101}}},
        {CONN_CONNECT_B3_REQ, 0x0101, 3, {}},
        {CONN_CONNECT_B3_IND, 0x10101, 4, {{15, CAPI_CONNECT_B3, CAPI_RESP, 4, 0x10101}}},
        {CONN_B3_SETUP, 0x10101, 4, {{13, CAPI_DISCONNECT_B3, CAPI_REQ, 1, 0x10101}}},
        {CONN_DISCONNECT_B3_REQ, 0x10101, 4, {}},
        {CONN_DISCONNECT_B3_IND,
         0x10301,
         6,
         {{12, CAPI_DISCONNECT_B3, CAPI_RESP, 6, 0x10301},
          {13, CAPI_DISCONNECT, CAPI_REQ, 6, 0x0301}}},
        {CONN_B3_ACTIVE, 0x10101, 4, {{13, CAPI_DISCONNECT_B3, CAPI_REQ, 1, 0x10101}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        trace = {};
        in_thread([&] {
            Context* context = nullptr;
            const u16 applid = register_app(4096, 2, 7, 2048, &context);
            // The first index is the controller less one and the second comes from the PLCI:
            // address 0x10301 shifted by 8 is 0x103, and the low three bits give entry 3.
            ConnEntry& entry = context->conn[0][(c.address >> 8) & 7];
            entry = {c.address, c.state, c.msgno};
            // Connected, but on controller 2, for which there is no card. No message may go out
            // for it, least of all to the card of controller 1.
            context->conn[1][1] = {0x0102, CONN_CONNECTED, 1}; // another controller
            card->ta_users = 1;                                // recounted to none at the release
            ASSERT_EQ(ISDNORVA_capi_release(capi.get(), applid), CAPI_INFO_OK);
            // Must stop the body on a mismatch, as the loop below indexes both lists by the same
            // counter.
            ASSERT_EQ(trace.to_card.size(), c.sent.size());
            for (size_t i = 0; i < c.sent.size(); ++i) {
                const std::vector<u8>& m = trace.to_card[i].message;
                const Expected& e = c.sent[i];
                EXPECT_EQ(trace.to_card[i].card, card);
                ASSERT_EQ(m.size(), e.length);
                EXPECT_EQ(capi_get_u16(m.data() + CAPI_OFFSET_APPLID), applid);
                EXPECT_EQ(m[CAPI_OFFSET_COMMAND], e.command);
                EXPECT_EQ(m[CAPI_OFFSET_SUBCOMMAND], e.subcommand);
                EXPECT_EQ(capi_get_u16(m.data() + CAPI_OFFSET_MSGNO), e.msgno);
                EXPECT_EQ(capi_get_u32(m.data() + CAPI_OFFSET_ADDRESS), e.address);
                // Just CONNECT_RESP and CONNECT_B3_RESP carry a reject value. A CONNECT_RESP of 19
                // bytes thus has 2 at byte 12 and zeros from 13 to 18, a DISCONNECT_REQ of 13
                // bytes has a single zero, and a response of 12 bytes has nothing to check.
                const bool reject = e.subcommand == CAPI_RESP &&
                                    (e.command == CAPI_CONNECT || e.command == CAPI_CONNECT_B3);
                // Reject 2 (ignore), then empty structs to the end.
                for (size_t at = 12; at < m.size(); ++at) {
                    EXPECT_EQ(m[at], reject && at == 12 ? 2 : 0) << at;
                }
            }
            EXPECT_EQ(trace.del_user, (std::vector<std::pair<Card*, u32>>{{card, applid}}));
            // The user count was set to 1 by hand with no other application registered, so the
            // recount at the release comes to none and the closing request follows once.
            EXPECT_EQ(trace.ref_ta, std::vector<Card*>{card});
        });
    }
}

TEST_F(CapiTest, ANamedApplicationIsCleanedOnItsOwnCardOnly) {
    add_card(0, 1, "Line A");
    Card* second = add_card(1, 2, "Line B");
    in_thread([&] {
        Context* context = nullptr;
        u16 applid = 0;
        ASSERT_EQ(ISDNORVA_capi_register(capi.get(), 4096, 2, 7, 2048, &context, &applid, NAMED,
                                         "Line B", SLOTS_DESCENDING),
                  CAPI_INFO_OK);
        // The connection on controller 1 is one an unnamed application would have had closed,
        // since that card is present. Here it must be passed over, and only "Line B" hears of the
        // release.
        context->conn[0][1] = {0x0101, CONN_CONNECTED, 1};
        context->conn[1][1] = {0x0102, CONN_CONNECTED, 1};
        ISDNORVA_capi_release(capi.get(), applid);
        ASSERT_EQ(trace.to_card.size(), 1u);
        EXPECT_EQ(trace.to_card[0].card, second);
        EXPECT_EQ(trace.del_user, (std::vector<std::pair<Card*, u32>>{{second, applid}}));
        // A second release of the same ApplID must find nothing, and not free the context twice.
        EXPECT_EQ(ISDNORVA_capi_release(capi.get(), applid), CAPI_INFO_ILLEGAL_APPLID);
    });
}

// ------------------------------------------------------------------ put, get, set signal

TEST_F(CapiTest, PutChecksEveryLengthAgainstWhatWasGiven) {
    add_card(0, 1, "Line A");
    in_thread([&] {
        const u16 applid = register_app(4096, 2, 7, 2048);
        struct Case {
            const char* what;
            std::vector<u8> m;
            u32 given; // 0: the message's own length
            u16 info;
            // Needed beside the info value, because a refusal can also be returned as CAPI_INFO_OK
            // and be told in a confirmation instead.
            bool reaches_down_path;
        };
        // The field says 8 although 12 bytes are given, so it is the claim in the message that
        // gets refused and not the size of the buffer.
        std::vector<u8> short_field = message(12, applid, CAPI_INFO, CAPI_REQ);
        capi_put_u16(short_field.data(), 8);
        std::vector<u8> short_data = message(20, applid, CAPI_DATA_B3, CAPI_REQ);
        const Case cases[] = {
            {"fewer than 12 bytes given", message(12, applid, CAPI_INFO, CAPI_REQ), 11,
             CAPI_INFO_ILLEGAL_COMMAND, false},
            {"length field above what was given", message(40, applid, CAPI_INFO, CAPI_REQ), 39,
             CAPI_INFO_ILLEGAL_COMMAND, false},
            {"length field below 12", short_field, 12, CAPI_INFO_ILLEGAL_COMMAND, false},
            {"unknown ApplID", message(12, applid + 1, CAPI_INFO, CAPI_REQ), 0,
             CAPI_INFO_ILLEGAL_APPLID, false},
            {"DATA_B3_REQ without its fields", short_data, 0, CAPI_INFO_ILLEGAL_PARAMETER, false},
            {"DATA_B3_REQ above the block length", data_b3(CAPI_REQ, applid, 2049), 0, CAPI_INFO_OK,
             false},
            {"DATA_B3_REQ of the block length", data_b3(CAPI_REQ, applid, 2048), 0, CAPI_INFO_OK,
             true},
            {"INFO_REQ", message(12, applid, CAPI_INFO, CAPI_REQ), 0, CAPI_INFO_OK, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            trace.to_card.clear();
            const u32 given = c.given != 0 ? c.given : static_cast<u32>(c.m.size());
            // The ApplID is passed beside the message. For the unknown one both must name the
            // application that does not exist, otherwise the call would find the registered one.
            const u16 target = c.info == CAPI_INFO_ILLEGAL_APPLID ? applid + 1 : applid;
            EXPECT_EQ(ISDNORVA_capi_put_message(capi.get(), target, c.m.data(), given), c.info);
            EXPECT_EQ(trace.to_card.size(), c.reaches_down_path ? 1u : 0u);
        }
        EXPECT_EQ(ISDNORVA_capi_put_message(capi.get(), applid, nullptr, 100),
                  CAPI_INFO_ILLEGAL_COMMAND);
        // The data length above the block is told the application in its
        // confirmation, as every refused DATA_B3_REQ; it never reaches the
        // card. The controller is checked before it.
        const u8* got = nullptr;
        // Removes the confirmation left by the table's refused row, so that the next get returns
        // the answer to the put below.
        while (ISDNORVA_capi_get_message(capi.get(), applid, &got) == CAPI_INFO_OK) {
        }
        trace.to_card.clear();
        EXPECT_EQ(ISDNORVA_capi_put_message(capi.get(), applid,
                                            data_b3(CAPI_REQ, applid, 2049).data(), 22),
                  CAPI_INFO_OK);
        ASSERT_EQ(ISDNORVA_capi_get_message(capi.get(), applid, &got), CAPI_INFO_OK);
        EXPECT_EQ(got[CAPI_OFFSET_COMMAND], CAPI_DATA_B3);
        EXPECT_EQ(got[CAPI_OFFSET_SUBCOMMAND], CAPI_CONF);
        // In a DATA_B3_CONF the info value follows the data handle at byte 12 and so stands at 14,
        // whereas in the INFO_CONF of the next test it stands at 12.
        EXPECT_EQ(capi_get_u16(got + 14), CAPI_INFO_DATA_LENGTH_NOT_SUPPORTED);
        std::vector<u8> on_zero = data_b3(CAPI_REQ, applid, 2049);
        // The low byte of the address is the controller, now 0. The length of 2049 is left wrong
        // on purpose: the confirmation names the controller, which shows which check comes first.
        capi_put_u32(on_zero.data() + CAPI_OFFSET_ADDRESS, 0x10100);
        // Refused on controller 0: the refusal travels in its confirmation.
        EXPECT_EQ(ISDNORVA_capi_put_message(capi.get(), applid, on_zero.data(), 22), CAPI_INFO_OK);
        ASSERT_EQ(ISDNORVA_capi_get_message(capi.get(), applid, &got), CAPI_INFO_OK);
        EXPECT_EQ(got[CAPI_OFFSET_COMMAND], CAPI_DATA_B3);
        EXPECT_EQ(got[CAPI_OFFSET_SUBCOMMAND], CAPI_CONF);
        EXPECT_EQ(capi_get_u16(got + 14), CAPI_INFO_ILLEGAL_CONTROLLER);
        EXPECT_TRUE(trace.to_card.empty());
    });
}

TEST_F(CapiTest, ANamedApplicationAddressesItsOwnControllerUnlessAssignedAnother) {
    add_card(0, 1, "Line A");
    add_card(1, 2, "Line B");
    in_thread([&] {
        Context* context = nullptr;
        u16 applid = 0;
        ASSERT_EQ(ISDNORVA_capi_register(capi.get(), 4096, 2, 7, 2048, &context, &applid, NAMED,
                                         "Line A", SLOTS_DESCENDING),
                  CAPI_INFO_OK);
        // The controller is in the low seven bits of the address, so 0x81 means controller 1 and
        // 0x82 controller 2. Bit 7 must not take part in the comparison with the application's own
        // controller.
        std::vector<u8> own = message(12, applid, CAPI_INFO, CAPI_REQ, 1, 0x81);
        std::vector<u8> other = message(12, applid, CAPI_INFO, CAPI_REQ, 1, 0x82);
        EXPECT_EQ(ISDNORVA_capi_put_message(capi.get(), applid, own.data(), 12), CAPI_INFO_OK);
        // The refusal reaches the application in the confirmation.
        const u8* got = nullptr;
        while (ISDNORVA_capi_get_message(capi.get(), applid, &got) == CAPI_INFO_OK) {
        }
        EXPECT_EQ(ISDNORVA_capi_put_message(capi.get(), applid, other.data(), 12), CAPI_INFO_OK);
        ASSERT_EQ(ISDNORVA_capi_get_message(capi.get(), applid, &got), CAPI_INFO_OK);
        EXPECT_EQ(got[CAPI_OFFSET_COMMAND], CAPI_INFO);
        EXPECT_EQ(got[CAPI_OFFSET_SUBCOMMAND], CAPI_CONF);
        EXPECT_EQ(capi_get_u16(got + 12), CAPI_INFO_ILLEGAL_CONTROLLER);
        // Lifts the restriction: the same message that was just refused now goes through.
        context->controller_assigned = 1;
        EXPECT_EQ(ISDNORVA_capi_put_message(capi.get(), applid, other.data(), 12), CAPI_INFO_OK);
        // The own request and the one after the assignment. The refused one in between must not
        // have reached a card.
        EXPECT_EQ(trace.to_card.size(), 2u);
    });
}

TEST_F(CapiTest, UnknownApplicationsAndAnEmptyRingAreToldApart) {
    in_thread([&] {
        const u16 applid = register_app();
        // Points the variable at itself just to have a non-null start value; the check below then
        // proves that an empty ring sets it to null.
        const u8* m = reinterpret_cast<const u8*>(&m);
        EXPECT_EQ(ISDNORVA_capi_get_message(capi.get(), applid, &m), CAPI_INFO_QUEUE_EMPTY);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(capi_peek_msg(capi.get(), applid), nullptr);
        // Not the same answer as for an empty ring: an application polling for messages may go on
        // after the one and must stop after the other.
        EXPECT_EQ(ISDNORVA_capi_get_message(capi.get(), applid + 1, &m), CAPI_INFO_ILLEGAL_APPLID);
        EXPECT_EQ(ISDNORVA_capi_get_message(capi.get(), 0, &m), CAPI_INFO_ILLEGAL_APPLID);
        EXPECT_EQ(ISDNORVA_capi_set_signal(capi.get(), applid + 1, &record_signal, 0),
                  CAPI_INFO_ILLEGAL_APPLID);
        EXPECT_EQ(ISDNORVA_capi_release(capi.get(), applid + 1), CAPI_INFO_ILLEGAL_APPLID);
    });
}

TEST_F(CapiTest, ASuspendedBundleClientIsReachedThroughItsBundle) {
    in_thread([&] {
        Context* client = nullptr;
        const u16 applid = register_app(4096, 2, 7, 2048, &client);
        SuspendContext(capi.get(), client);
        EXPECT_EQ(client->slot, nullptr);
        EXPECT_EQ(AcquireContext(capi.get(), applid), nullptr);
        // Neither index is 0, so the lookup has to go through the store and cannot succeed by
        // looking at its first entry alone. Until this entry is filled in, the client cannot be
        // found by its ApplID.
        DevMLP& bundle = capi->bundle_store[2][1];
        bundle.in_use = 1;
        bundle.client = client;

        ASSERT_EQ(ISDNORVA_capi_set_signal(capi.get(), applid, &record_signal, 77), CAPI_INFO_OK);
        std::vector<u8> ind = message(20, applid, CAPI_INFO, CAPI_IND);
        ASSERT_TRUE(capi_deliver_msg(capi.get(), client, ind.data()));
        EXPECT_EQ(signalled_data, std::vector<u32>{77});
        EXPECT_NE(capi_peek_msg(capi.get(), applid), nullptr);
        const u8* m = nullptr;
        EXPECT_EQ(ISDNORVA_capi_get_message(capi.get(), applid, &m), CAPI_INFO_OK);
        // Requests go to the bundle, not to the down path.
        std::vector<u8> req = message(12, applid, CAPI_INFO, CAPI_REQ);
        // The return value is left unchecked, as the bundle is only a filled-in entry. What counts
        // is that no card gets the request.
        ISDNORVA_capi_put_message(capi.get(), applid, req.data(), 12);
        EXPECT_TRUE(trace.to_card.empty());

        // Releasing through the bundle also ends the bundle's use, and the second release shows
        // that the ApplID is gone with it.
        EXPECT_EQ(ISDNORVA_capi_release(capi.get(), applid), CAPI_INFO_OK);
        EXPECT_EQ(bundle.in_use, 0);
        EXPECT_EQ(ISDNORVA_capi_release(capi.get(), applid), CAPI_INFO_ILLEGAL_APPLID);
    });
}

TEST_F(CapiTest, EnumerationVisitsTheOccupiedSlotsInEitherOrder) {
    in_thread([&] {
        const u16 a = register_app(); // slot 19
        const u16 b = register_app(); // slot 18
        Context* taken = nullptr;
        const u16 c = register_app(4096, 2, 7, 2048, &taken); // slot 17
        // Suspending empties slot 17. With 19 and 18 taken it is the highest free one, so resuming
        // puts the context back into the same slot.
        SuspendContext(capi.get(), taken);
        ResumeContext(capi.get(), taken); // back into the highest free slot
        EXPECT_EQ(taken->slot, &capi->slots[17]);
        // ENUM_RESTART begins a new walk and ENUM_NEXT continues it until null. The calls carry no
        // position, so the manager remembers it between them, and one walk has to finish before
        // another is started.
        const auto walk = [&](u8 ascending) {
            std::vector<u16> ids;
            for (Context* x = AcquireEachContext(capi.get(), ENUM_RESTART, ascending); x != nullptr;
                 x = AcquireEachContext(capi.get(), ENUM_NEXT, ascending)) {
                ids.push_back(x->applid);
            }
            return ids;
        };
        EXPECT_EQ(walk(SLOTS_DESCENDING), (std::vector<u16>{a, b, c}));
        EXPECT_EQ(walk(SLOTS_ASCENDING), (std::vector<u16>{c, b, a}));
    });
}

// ------------------------------------------------------------------ profile, controller, version

TEST_F(CapiTest, ProfileOfControllerZeroWritesOnlyTheNumberOfStartedCards) {
    Card* card = add_card(0, 1, "Line A");
    // Fills the profile with 1 to 64, so that a byte's value tells where in the profile it came
    // from.
    for (u8 i = 0; i < CAPI_PROFILE_SIZE; ++i) {
        card->profile[i] = static_cast<u8>(i + 1);
    }
    // Set by hand to differ from the single card added, which shows that the number is read from
    // this field and not counted from the table.
    capi->started_cards = 3;
    in_thread([&] {
        std::array<u8, CAPI_PROFILE_SIZE> buffer;
        buffer.fill(0xEE);
        ISDNORVA_GetProfile(capi.get(), buffer.data(), 0);
        EXPECT_EQ(capi_get_u16(buffer.data()), 3);
        EXPECT_EQ(buffer[2], 0xEE);

        ISDNORVA_GetProfile(capi.get(), buffer.data(), 1);
        EXPECT_EQ(capi_get_u16(buffer.data()), 3);
        // The bytes from 2 on are the card's own, so byte 2 holds 3 and byte 63 holds 64. The
        // first two hold the number of cards instead of the card's 1 and 2.
        EXPECT_EQ(buffer[2], 3);
        EXPECT_EQ(buffer[63], 64);

        // 2 is a possible number without a card, 16 and 200 lie beyond the table. In each case the
        // rest of the buffer is cleared, unlike for controller 0, so no earlier content can pass
        // for a profile.
        for (u16 controller : {2, 16, 200}) {
            buffer.fill(0xEE);
            ISDNORVA_GetProfile(capi.get(), buffer.data(), controller);
            EXPECT_EQ(capi_get_u16(buffer.data()), 3);
            EXPECT_TRUE(std::all_of(buffer.begin() + 2, buffer.end(), [](u8 b) { return b == 0; }));
        }
    });
}

// Never called; the test needs only an address to register and to compare.
void outside_callback(const char*, u32, u32) {}

TEST_F(CapiTest, GetControllerAnswersByTableByCardForPortAndTakesTheCallBack) {
    add_card(0, 1, "Line A");
    add_card(2, 3, "Line B");
    in_thread([&] {
        // The two modes count differently and also fail differently: by table the answer is an
        // index, here 2, with 16 for an unknown name; by card it is the controller number, here 3,
        // with 0 for an unknown name.
        EXPECT_EQ(ISDNORVA_GetController(capi.get(), "Line B", BY_TABLE), 2);
        EXPECT_EQ(ISDNORVA_GetController(capi.get(), "Line X", BY_TABLE), 16);
        EXPECT_EQ(ISDNORVA_GetController(capi.get(), "Line B", BY_CARD), 3);
        EXPECT_EQ(ISDNORVA_GetController(capi.get(), "Line X", BY_CARD), 0);
        EXPECT_EQ(ISDNORVA_GetController(capi.get(), "Port", BY_CARD), 16);
        std::strcpy(capi->card_names[5], "Port");
        // "Port" gives 16 only as long as the name table does not hold it. Once entered it is
        // treated like any other name, and with no started card behind it the answer is 0.
        EXPECT_EQ(ISDNORVA_GetController(capi.get(), "Port", BY_CARD), 0);

        char request[16] = "CallBack";
        // The request has room for 32 bits, too few for a 64-bit function address. A token issued
        // by the kernel stands for the address, and the manager turns it back into the pointer.
        const u32 token =
            Kernel::current().tokens().issue(reinterpret_cast<void*>(&outside_callback));
        // The token follows the name and its terminating zero, at bytes 9 to 12. That offset is
        // not aligned for a u32, so it is copied and not assigned.
        std::memcpy(request + 9, &token, sizeof(token));
        EXPECT_EQ(ISDNORVA_GetController(capi.get(), request, BY_CARD), 0);
        ASSERT_EQ(capi->callback, &outside_callback);
        const u32 none = 0;
        // A token of 0 withdraws the callback. This is done before the token is released, so the
        // manager does not keep a pointer whose token is gone.
        std::memcpy(request + 9, &none, sizeof(none));
        ISDNORVA_GetController(capi.get(), request, BY_CARD);
        EXPECT_EQ(capi->callback, nullptr);
        Kernel::current().tokens().release(token);
    });
}

TEST_F(CapiTest, VersionAndPointers) {
    Card* card = add_card(0, 1, "Line A");
    in_thread([&] {
        std::array<u8, CAPI_VERSION_SIZE> version{};
        ISDNORVA_GetVersion(version.data());
        EXPECT_EQ(version, (std::array<u8, CAPI_VERSION_SIZE>{2, 0, 0, 0, 3, 0, 4, 7}));
        EXPECT_EQ(ISDNORVA_GetCapiPointer(), capi.get());
        // The argument is the controller number, not the instance: controller 1 is the card at
        // instance 0. Numbers without a card and 16, which is past the table, give null.
        EXPECT_EQ(ISDNORVA_GetCardPointer(1), card);
        EXPECT_EQ(ISDNORVA_GetCardPointer(0), nullptr);
        EXPECT_EQ(ISDNORVA_GetCardPointer(2), nullptr);
        EXPECT_EQ(ISDNORVA_GetCardPointer(16), nullptr);
    });
}

} // namespace
} // namespace isdnorva
