// Whole CAPI call flows on a booted machine: applications register, put and
// get their messages as a Win32 program does through the device interface
// or as a kernel client does through the exported CAPI calls, and the
// adapters are a recording fake family that answers requests the way a CAPI
// controller does. Covered: outgoing calls with data both ways and clearing
// from either side, an incoming call offered to three listeners, an
// application released and an adapter removed in mid-call, a rename, and
// the byte layout of every message the driver builds itself.
#include "orva/io/win32_client.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/pc/simulated_pc.h"

#include "capi20.h"
#include "capi_down.h"
#include "capi_layout.h"
#include "capi_path.h"
#include "capi_up.h"
#include "driver_machine.h"
#include "fake_family.h"
#include "offer.h"
#include "regutil.h"
#include "w32if.h"

#include "orva/manufacturer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orva::pc {
namespace {

using io::Handle;
using io::Overlapped;
using io::Privilege;
using io::Win32Client;
using isdnorva::CapiEntry;
using isdnorva::Card;
using isdnorva::Context;
using isdnorva::u16;
using isdnorva::u32;
using isdnorva::u64;
using isdnorva::u8;
using Bytes = std::vector<u8>;

// ---------------------------------------------------------------- the machine

// Instance 0: the passive adapter "alpha", controller 1; instance 1: the
// terminal adapter "beta", controller 2.

// ---------------------------------------------------------------- messages

u16 u16_at(const Bytes& m, std::size_t at) {
    return isdnorva::capi_get_u16(m.data() + at);
}
u32 u32_at(const Bytes& m, std::size_t at) {
    return isdnorva::capi_get_u32(m.data() + at);
}
// Packs both bytes into one value so that whole message sequences can be compared as lists:
// CONNECT (0x02) and REQ (0x80) give 0x0280. The layout test takes it apart again with a shift by
// 8.
constexpr u16 cmd(u8 command, u8 subcommand) {
    return static_cast<u16>(command << 8 | subcommand);
}
u16 command_of(const Bytes& m) {
    return cmd(m[4], m[5]);
}

constexpr auto& msg = test::capi_message;

// The controller is the low byte and the PLCI number the byte above it: plci_of(1, 2) is 0x201.
// The same number indexes the driver's connection table, conn[controller - 1][plci].
u32 plci_of(u32 controller, u32 plci) {
    return plci << 8 | controller;
}
// Puts NCCI number 1 in the upper 16 bits and keeps the PLCI below, so ncci_of(1, 2) is 0x10201
// and masking with 0xFFFF gives the PLCI back.
u32 ncci_of(u32 controller, u32 plci) {
    return 0x10000u | plci_of(controller, plci);
}

// CONNECT_REQ for unrestricted digital information to "5551234", the other
// structs empty.
Bytes connect_req(u16 applid, u32 controller) {
    Bytes m = msg(12, applid, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ, 1, controller);
    // CIP value 2, then the called number as a struct of 8 bytes (0x81 and seven digits), then
    // eight empty structs of one zero byte each: 19 bytes, which makes a message of 31.
    const u8 rest[] = {2, 0, 8, 0x81, '5', '5', '5', '1', '2', '3', '4', 0, 0, 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), std::begin(rest), std::end(rest));
    // The header was built for 12 bytes. The length word has to be written again after the insert,
    // or the receiver would not see the parameters.
    isdnorva::capi_put_u16(m.data(), static_cast<u16>(m.size()));
    return m;
}

// A CONNECT_IND naming no application: CIP, called number, empty structs.
Bytes connect_ind(u32 controller, u32 plci, u16 cip) {
    // ApplID 0, because the adapter does not know who will take the call; the driver fills in each
    // listener's own. With the CIP word and the 13 bytes below the message comes to 27.
    Bytes m = msg(12, 0, isdnorva::CAPI_CONNECT, isdnorva::CAPI_IND, 7, plci_of(controller, plci));
    m.push_back(static_cast<u8>(cip));
    m.push_back(static_cast<u8>(cip >> 8));
    const u8 rest[] = {5, 0x81, '1', '2', '3', '4', 0, 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), std::begin(rest), std::end(rest));
    isdnorva::capi_put_u16(m.data(), static_cast<u16>(m.size()));
    return m;
}

// The info mask is at offset 12 and the CIP mask at 16. Bit n of the CIP mask admits calls with
// CIP value n, so the tests pass 1u << 1 to hear the calls that connect_ind makes with CIP 1. A
// mask of 0 takes the listening back.
Bytes listen_req(u16 applid, u32 controller, u32 cip_mask, u32 info_mask = 0) {
    Bytes m = msg(26, applid, isdnorva::CAPI_LISTEN, isdnorva::CAPI_REQ, 2, controller);
    isdnorva::capi_put_u32(m.data() + 12, info_mask);
    isdnorva::capi_put_u32(m.data() + 16, cip_mask);
    return m;
}

// 12 bytes of header and PLCI, the reject word at offset 12 and five empty structs make the 19
// bytes. Reject 0 accepts the call; the tests use a nonzero value to turn it down.
Bytes connect_resp(u16 applid, u32 plci, u16 reject) {
    Bytes m = msg(19, applid, isdnorva::CAPI_CONNECT, isdnorva::CAPI_RESP, 7, plci);
    isdnorva::capi_put_u16(m.data() + 12, reject);
    return m;
}

// A DATA_B3_IND of the adapter with its payload directly behind.
Bytes data_b3_ind(u16 applid, u32 ncci, u16 handle, const Bytes& payload) {
    // The length word stays 22: the payload behind the message is not part of it and is described
    // only by the data length field. The same split is used when a Win32 program puts a
    // DATA_B3_REQ.
    Bytes m = msg(22, applid, isdnorva::CAPI_DATA_B3, isdnorva::CAPI_IND, 9, ncci);
    isdnorva::capi_put_u16(m.data() + isdnorva::DATA_B3_OFFSET_LENGTH,
                           static_cast<u16>(payload.size()));
    isdnorva::capi_put_u16(m.data() + isdnorva::DATA_B3_OFFSET_HANDLE, handle);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// Byte i is seed + 13 * i modulo 256, so pattern(3, 1) is 1, 14, 27. As 13 is odd, the values
// repeat only after 256 bytes, which makes a dropped or shifted byte show up in a comparison, and
// different seeds tell two payloads apart.
Bytes pattern(std::size_t size, u8 seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = static_cast<u8>(seed + i * 13);
    }
    return b;
}

// ---------------------------------------------------------------- applications

enum class Via { Kernel, Win32 };

// One message as the application received it, with copies of its bytes, so it stays valid after
// the driver's buffers move on.
struct Got {
    Bytes message;
    Bytes data; // a DATA_B3_IND's payload
};

// client and handle are used only on the Win32 way; for a kernel client, client stays null, and
// that is how TearDown tells the two apart. applid is 0 until the registration has filled it in.
struct App {
    Via via;
    u16 applid = 0;
    std::unique_ptr<Win32Client> client;
    Handle handle{};
};

// The signal callback is a plain function without a pointer to the fixture, so it finds the
// running test's counters here. SetUp sets it and TearDown clears it.
std::map<u16, int>* g_signals = nullptr;

void count_signal(CapiEntry*, u16 applid, u32) {
    // A signal that comes when no test is running its counters is dropped.
    if (g_signals != nullptr) {
        ++(*g_signals)[applid];
    }
}

// ---------------------------------------------------------------- fixture

class CapiFlowTest : public test::DriverMachineTest {
  protected:
    CapiFlowTest() : DriverMachineTest("orva-flow-") {}
    void SetUp() override {
        // Set before the machine boots, so that no signal can arrive without a place to be
        // counted.
        g_signals = &signals;
        // A failed ASSERT inside the helper returns only from the helper. The wrapper stops SetUp
        // as well, before the card pointers below are used.
        ASSERT_NO_FATAL_FAILURE(boot_two_adapters("flow", capi, passive, ta));
        ASSERT_EQ(passive->controller, 1);
        ASSERT_EQ(ta->controller, 2);
        // With queued answers a request's confirmation waits until flush(), which lets a test look
        // at the driver's state between the two. The tests that need silence switch to Off for a
        // while and back.
        fake.answering = test::Answering::Queued;
        // Drops what the driver sent to its adapters while booting, so that indices into received
        // start with the test's own messages.
        fake.received.clear();
    }
    void TearDown() override {
        for (auto& app : apps) {
            // Null for a kernel client, and also for a program that has closed its handle in the
            // test and reset its client; closing a second time would act on a dead handle.
            if (app->client != nullptr) {
                process([&] { app->client->CloseHandle(app->handle); });
            }
        }
        // The clients were built on the machine's I/O system, so they have to go before the base
        // class takes the machine down.
        apps.clear();
        DriverMachineTest::TearDown();
        // Cleared last, so signals raised while the machine goes down still find the counters,
        // which are a member of this fixture.
        g_signals = nullptr;
    }

    // Driver-side work: the kernel clients' calls and the adapters' sending.
    void kernel(const std::function<void()>& body) { on_thread(body); }
    // A Win32 program's thread, outside the driver.
    void process(const std::function<void()>& body) {
        // Stays false if the body never comes to its end, for instance because the thread waits
        // for something nobody delivers. The assertion after the run then reports that, where the
        // test would otherwise go on with half a result.
        bool done = false;
        pc->kernel().create_thread("app", 8, [&] {
            body();
            done = true;
            pc->kernel().stop();
        });
        // Runs the simulated kernel on the caller's own thread, so when process() returns the body
        // is over and the locals it captured by reference may go away.
        pc->kernel().run_until_idle();
        ASSERT_TRUE(done);
    }

    // Sends one I/O control from the program's thread and returns the final status of the request,
    // not what DeviceIoControl itself returned. Without an output buffer, null and length 0 are
    // passed; the count of bytes written back is stored only if the caller asks for it.
    NTSTATUS control(App& app, ULONG code, const void* in, ULONG in_length, Bytes* out,
                     ULONG* bytes = nullptr) {
        // What the caller gets to see if the thread does not reach the point of copying the
        // result, so such a case can't pass for success.
        NTSTATUS status = STATUS_PENDING;
        process([&] {
            // A real kernel event on the program's stack: the overlapped request points to it, so
            // event and ov have to live in the same body as the call.
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            Overlapped ov{};
            ov.hEvent = &event;
            app.client->DeviceIoControl(
                app.handle, code, in, in_length, out != nullptr ? out->data() : nullptr,
                out != nullptr ? static_cast<ULONG>(out->size()) : 0, nullptr, &ov);
            status = ov.Status.Status;
            if (bytes != nullptr) {
                *bytes = static_cast<ULONG>(ov.Status.Information);
            }
        });
        return status;
    }

    // Registers an application with the same limits on both ways; the last three, 2, 7 and 2048,
    // appear again in the ADD_USER layout case. With a name the application is bound to the
    // adapter of that name, without one it may use both.
    App& add(Via via, const char* name = nullptr) {
        auto app = std::make_unique<App>();
        app->via = via;
        if (via == Via::Kernel) {
            kernel([&] {
                Context* context = nullptr;
                // Slots are handed out in descending order here, as for the other kernel
                // registrations in these tests. The ApplID comes back through the pointer, so it
                // is known before the signal is set for it.
                EXPECT_EQ(isdnorva::ISDNORVA_capi_register(
                              capi, 3072, 2, 7, 2048, &context, &app->applid,
                              name != nullptr ? isdnorva::NAMED : isdnorva::NOT_NAMED, name,
                              isdnorva::SLOTS_DESCENDING),
                          0);
                // Only kernel clients get the counting callback, which is why the signal count is
                // checked for them alone.
                EXPECT_EQ(isdnorva::ISDNORVA_capi_set_signal(capi, app->applid, &count_signal, 0),
                          0);
            });
        } else {
            app->client = std::make_unique<Win32Client>(pc->io(), Privilege::User);
            // Opened inside the simulated program's thread, and the handle is kept because the
            // later controls and the closing need it.
            process([&] { app->handle = app->client->CreateFileA(orva::kWin32DevicePath); });
            orva::CapiRegisterBlock block{};
            block.params = {3072, 2, 7, 2048};
            if (name != nullptr) {
                block.named = 1;
                // Copies at most one byte less than the field holds; the block was zeroed above,
                // so even a name that fills it stays terminated.
                std::strncpy(block.card_name, name, sizeof block.card_name - 1);
            }
            // The register control gives back nothing but the ApplID, two bytes with the low one
            // first.
            Bytes out(2, 0);
            EXPECT_EQ(control(*app, orva::IOCTL_ORVA_CAPI_REGISTER_ID, &block, sizeof block, &out),
                      STATUS_SUCCESS);
            app->applid = u16_at(out, 0);
        }
        EXPECT_NE(app->applid, 0);
        // The vector owns the App through a pointer, so the reference returned here stays good
        // when later calls of add() make the vector grow. Several tests hold three or four such
        // references at once.
        apps.push_back(std::move(app));
        return *apps.back();
    }

    // Null once the application has been released. Looked up anew at each use, so a test does not
    // hold a context across the release.
    Context* context_of(const App& app) { return isdnorva::AcquireContext(capi, app.applid); }

    // Puts a message as the application does; a DATA_B3_REQ carries `data`.
    u16 put(App& app, Bytes m, const Bytes& data = {}) {
        // Writes the application's own ApplID over the header's, on a copy of the message.
        // Builders such as data_b3_req can therefore leave it at 0, and a test comparing its
        // request with what the adapter got must build it with the right ApplID from the start.
        isdnorva::capi_put_u16(m.data() + 2, app.applid);
        const bool data_b3 = command_of(m) == cmd(isdnorva::CAPI_DATA_B3, isdnorva::CAPI_REQ);
        if (app.via == Via::Kernel) {
            if (data_b3) {
                // The 64-bit form: Data 0, Data64 the address.
                m.resize(isdnorva::DATA_B3_SIZE_64, 0);
                // The message grew from 22 to 30 bytes for the 64-bit address, and the length word
                // has to say so, since it is what tells the two forms apart.
                isdnorva::capi_put_u16(m.data(), isdnorva::DATA_B3_SIZE_64);
                isdnorva::capi_put_u16(m.data() + isdnorva::DATA_B3_OFFSET_LENGTH,
                                       static_cast<u16>(data.size()));
                // Only the address travels, so the caller's vector has to live until the put has
                // returned. Temporaries passed as data do, as they last to the end of the calling
                // expression.
                const u64 address = reinterpret_cast<std::uintptr_t>(data.data());
                std::memcpy(m.data() + isdnorva::DATA_B3_OFFSET_DATA64, &address, 8);
            }
            // A preset that is not success: if the body did not run, the result can't be mistaken
            // for 0.
            u16 info = 0xFFFF;
            kernel([&] {
                info = isdnorva::ISDNORVA_capi_put_message(capi, app.applid, m.data(),
                                                           static_cast<u32>(m.size()));
            });
            return info;
        }
        if (data_b3) {
            // On the Win32 way no pointer is passed: the data goes directly behind the 22 bytes,
            // and the message's own length word keeps counting only those. For 700 bytes of data
            // the control's input is 722 bytes long.
            isdnorva::capi_put_u16(m.data() + isdnorva::DATA_B3_OFFSET_LENGTH,
                                   static_cast<u16>(data.size()));
            m.insert(m.end(), data.begin(), data.end());
        }
        const NTSTATUS status = control(app, orva::IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, m.data(),
                                        static_cast<ULONG>(m.size()), nullptr);
        // The device interface reports a status and not a CAPI info value, so success becomes 0
        // and the rest 0xFFFF. Tests can then expect 0 on both ways.
        return status == STATUS_SUCCESS ? 0 : 0xFFFF;
    }

    // Every message waiting for the application, oldest first.
    std::vector<Got> get(App& app) {
        std::vector<Got> out;
        if (app.via == Via::Kernel) {
            kernel([&] {
                const u8* m = nullptr;
                while (isdnorva::ISDNORVA_capi_get_message(capi, app.applid, &m) == 0) {
                    Got got;
                    // Copied by the length in the message itself, because m points into the
                    // driver's memory and is set anew by the next turn of the loop.
                    got.message.assign(m, m + isdnorva::capi_get_u16(m));
                    if (command_of(got.message) ==
                        cmd(isdnorva::CAPI_DATA_B3, isdnorva::CAPI_IND)) {
                        u64 address = 0;
                        // The driver stored the payload elsewhere and put its address into the
                        // 64-bit field; the number of bytes is the word at offset 16. The copy is
                        // taken before the next message is asked for.
                        std::memcpy(&address, m + isdnorva::DATA_B3_OFFSET_DATA64, 8);
                        const u8* data = reinterpret_cast<const u8*>(address);
                        got.data.assign(data, data + u16_at(got.message, 16));
                    }
                    out.push_back(std::move(got));
                }
            });
            return out;
        }
        for (;;) {
            // A fresh buffer for each message, large enough for the longest one in these tests: 30
            // bytes of DATA_B3_IND with 1500 bytes of data.
            Bytes buffer(4096, 0);
            ULONG bytes = 0;
            const NTSTATUS status =
                control(app, orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &app.applid, 2, &buffer, &bytes);
            if (status != STATUS_SUCCESS) {
                // The queue being empty is the one expected way out. Another error is recorded as
                // a failure and ends the loop too, so a broken driver can't keep the test here
                // forever.
                EXPECT_EQ(status, isdnorva::STATUS_NO_MESSAGE_WAITING);
                return out;
            }
            Got got;
            // The control returns message and payload in one piece; the length word marks the
            // border. With 1530 bytes returned and a length of 30, the message is bytes 0 to 29
            // and the data the 1500 behind it. For other messages both lengths agree and data is
            // empty.
            const u16 length = u16_at(buffer, 0);
            got.message.assign(buffer.begin(), buffer.begin() + length);
            got.data.assign(buffer.begin() + length, buffer.begin() + bytes);
            out.push_back(std::move(got));
        }
    }

    std::vector<u16> commands(const std::vector<Got>& got) {
        std::vector<u16> out;
        for (const Got& g : got) {
            out.push_back(command_of(g.message));
        }
        return out;
    }

    // Ends the registration but leaves the App in apps. A Win32 program's handle therefore stays
    // open and is closed by TearDown, while closing the handle without a release is a case of its
    // own in ReleaseTest.
    void release(App& app) {
        if (app.via == Via::Kernel) {
            kernel([&] { EXPECT_EQ(isdnorva::ISDNORVA_capi_release(capi, app.applid), 0); });
        } else {
            EXPECT_EQ(control(app, orva::IOCTL_ORVA_CAPI_RELEASE_ID, &app.applid, 2, nullptr),
                      STATUS_SUCCESS);
        }
    }

    // Sends on a driver thread, and when it returns the driver has dealt with the message,
    // including the answers it gives on its own. Tests can look at the state directly afterwards.
    void up(Card* card, Bytes m) {
        kernel([&] { fake.indicate(card, std::move(m)); });
    }
    void flush() {
        // Lets the fake send the answers it has queued. What the driver sends in reply can lead to
        // further answers, which are worked off in the same call: the release tests see a whole
        // clearing run through in one flush.
        kernel([&] { fake.flush(); });
    }

    // The CAPI messages one adapter got since `from`, the driver's own
    // MANUFACTURER requests left out.
    std::vector<Bytes> to_card(const Card* card, std::size_t from) {
        // from is the size of fake.received taken before the action under test. The filter on the
        // instance lets one mark serve for both adapters, and leaving out MANUFACTURER keeps user
        // and terminal adapter notices from disturbing the exact counts.
        std::vector<Bytes> out;
        for (std::size_t i = from; i < fake.received.size(); ++i) {
            const auto& m = fake.received[i];
            if (m.instance == card->instance && m.bytes[4] != isdnorva::CAPI_MANUFACTURER) {
                out.push_back(m.bytes);
            }
        }
        return out;
    }

    // An outgoing call of `app` on `card` up to its active B3 connection;
    // its NCCI.
    u32 outgoing_call(App& app, Card* card) {
        // Needs the fake to queue its answers and the application's queue to be empty, since the
        // confirmations are found by their place in it. The first call on controller 1 gets PLCI
        // 0x101 and NCCI 0x10101; the tests rely on this first number where they write ncci_of(1,
        // 1).
        const u32 c = card->controller;
        EXPECT_EQ(put(app, connect_req(app.applid, c)), 0);
        flush();
        auto got = get(app);
        EXPECT_EQ(got.size(), 1u);
        // Without a confirmation the address becomes 0, so a failure shows up as failed
        // expectations and not as a read from an empty vector.
        const u32 plci = got.empty() ? 0 : u32_at(got[0].message, 8);
        up(card, msg(12, app.applid, isdnorva::CAPI_CONNECT_ACTIVE, isdnorva::CAPI_IND, 3, plci));
        get(app);
        EXPECT_EQ(put(app, msg(12, app.applid, isdnorva::CAPI_CONNECT_ACTIVE, isdnorva::CAPI_RESP,
                               3, plci)),
                  0);
        EXPECT_EQ(
            put(app, msg(13, app.applid, isdnorva::CAPI_CONNECT_B3, isdnorva::CAPI_REQ, 4, plci)),
            0);
        flush();
        got = get(app);
        // Takes the last message, the CONNECT_B3_CONF. It names the new NCCI at the same offset at
        // which the CONNECT_CONF named the PLCI.
        const u32 ncci = got.empty() ? 0 : u32_at(got.back().message, 8);
        // The indication alone makes the connection active and counted; the application's
        // CONNECT_B3_ACTIVE_RESP is not needed for that and is not sent here.
        up(card,
           msg(13, app.applid, isdnorva::CAPI_CONNECT_B3_ACTIVE, isdnorva::CAPI_IND, 5, ncci));
        get(app);
        return ncci;
    }

    // Declared before install, which keeps a reference to it, so that it is built first and
    // destroyed last. Both exist before SetUp boots the machine, and the driver finds the fake
    // adapters when it starts its cards.
    test::FakeAdapterFamily fake;
    test::FakeFamilyInstall install{fake};
    std::map<u16, int> signals;
    CapiEntry* capi = nullptr;
    // Both card pointers are filled in by the boot and checked against controllers 1 and 2. A test
    // that removes an adapter must stop using its pointer from then on.
    Card* passive = nullptr;
    Card* ta = nullptr;
    std::vector<std::unique_ptr<App>> apps;
};

using isdnorva::CAPI_CONF;
using isdnorva::CAPI_IND;
using isdnorva::CAPI_REQ;
using isdnorva::CAPI_RESP;
constexpr u8 kConnect = isdnorva::CAPI_CONNECT;
constexpr u8 kConnectActive = isdnorva::CAPI_CONNECT_ACTIVE;
constexpr u8 kDisconnect = isdnorva::CAPI_DISCONNECT;
constexpr u8 kListen = isdnorva::CAPI_LISTEN;
constexpr u8 kFacility = isdnorva::CAPI_FACILITY;
constexpr u8 kConnectB3 = isdnorva::CAPI_CONNECT_B3;
constexpr u8 kConnectB3Active = isdnorva::CAPI_CONNECT_B3_ACTIVE;
constexpr u8 kDisconnectB3 = isdnorva::CAPI_DISCONNECT_B3;
constexpr u8 kDataB3 = isdnorva::CAPI_DATA_B3;
constexpr u8 kManufacturer = isdnorva::CAPI_MANUFACTURER;

// ApplID and NCCI are left 0: put() fills in the first and the data length, and the caller writes
// the NCCI at offset 8.
Bytes data_b3_req(u16 handle) {
    Bytes m = msg(22, 0, kDataB3, CAPI_REQ, 6, 0);
    isdnorva::capi_put_u16(m.data() + isdnorva::DATA_B3_OFFSET_HANDLE, handle);
    return m;
}

// ---------------------------------------------------------------- outgoing calls

enum class Clearing { ByApplication, ByAdapter };

// One way through the common test body. Via decides how messages travel, instance which adapter
// carries the call, and clearing which side ends it.
struct OutgoingCase {
    const char* name;
    Via via;
    int instance; // the adapter the call goes out on
    Clearing clearing;
};

// Both kinds of client run on both adapters. The clearing goes with the adapter: calls on instance
// 0 are ended by the application, calls on instance 1 by the line.
const OutgoingCase kOutgoingCases[] = {
    {"KernelClientOnPassiveClearsItself", Via::Kernel, 0, Clearing::ByApplication},
    {"Win32OnTerminalAdapterClearedByTheLine", Via::Win32, 1, Clearing::ByAdapter},
    {"Win32OnPassiveClearsItself", Via::Win32, 0, Clearing::ByApplication},
    {"KernelClientOnTerminalAdapterClearedByTheLine", Via::Kernel, 1, Clearing::ByAdapter},
};

class OutgoingCallTest : public CapiFlowTest, public ::testing::WithParamInterface<OutgoingCase> {};

// Follows one call from the request to the last answer and checks the driver's table entry after
// each step, while a second application's call on the same adapter must come through unharmed.
// Each step has its put, the state before the confirmation, the flush, and the state after it.
TEST_P(OutgoingCallTest, SetsUpCarriesDataBothWaysAndClears) {
    const OutgoingCase& c = GetParam();
    // cards is indexed by instance and the connection table by controller - 1. In this setup the
    // two are equal, as instance 0 has controller 1 and instance 1 has controller 2.
    Card* card = capi->cards[c.instance];
    const u32 ctrl = card->controller;
    // Another application's call on the same adapter keeps one B3
    // connection counted throughout.
    App& other = add(Via::Kernel);
    outgoing_call(other, card);
    ASSERT_EQ(card->connections, 1);

    App& app = add(c.via);
    std::size_t received = 0;
    // Takes everything that waits for the application and demands exactly the expected sequence,
    // so a surplus message fails at the step that caused it. The running total is compared with
    // the number of signals at the end.
    auto next = [&](std::vector<u16> expected) {
        std::vector<Got> got = get(app);
        received += got.size();
        EXPECT_EQ(commands(got), expected);
        return got;
    };
    // Entry p of the table row of this controller. Entry 0 is for a call that has no PLCI yet;
    // after the confirmation the call moves to the entry with its PLCI's number.
    auto state = [&](u32 p) { return context_of(app)->conn[ctrl - 1][p].state; };

    // CONNECT_REQ reaches the adapter unchanged; its confirmation brings the PLCI.
    std::size_t mark = fake.received.size();
    const Bytes request = connect_req(app.applid, ctrl);
    ASSERT_EQ(put(app, request), 0);
    ASSERT_EQ(to_card(card, mark), std::vector<Bytes>{request});
    // Checked before the flush: the request is with the adapter, and as no PLCI is known the call
    // is held in entry 0.
    EXPECT_EQ(state(0), isdnorva::CONN_CONNECT_REQ);
    flush();
    auto got = next({cmd(kConnect, CAPI_CONF)});
    ASSERT_EQ(got.size(), 1u);
    const u32 plci = u32_at(got[0].message, 8);
    // The shift is done before the mask, so 0x202 gives entry 2. The controller is checked
    // separately in the low 7 bits.
    const u32 p = plci >> 8 & 0xFF;
    EXPECT_EQ(plci & 0x7F, ctrl);
    EXPECT_EQ(u16_at(got[0].message, 2), app.applid);
    EXPECT_EQ(u16_at(got[0].message, 6), 1);
    EXPECT_EQ(u16_at(got[0].message, 12), 0);
    // Entry 0 must be free again, or the next CONNECT_REQ of this application would meet a call
    // that has already moved on.
    EXPECT_EQ(state(0), isdnorva::CONN_FREE);
    EXPECT_EQ(state(p), isdnorva::CONN_OUTGOING_PLCI);

    // The called party answers.
    up(card, msg(12, app.applid, kConnectActive, CAPI_IND, 3, plci));
    next({cmd(kConnectActive, CAPI_IND)});
    mark = fake.received.size();
    ASSERT_EQ(put(app, msg(12, app.applid, kConnectActive, CAPI_RESP, 3, plci)), 0);
    // Exactly one message: the answer is passed on, and the driver adds nothing of its own.
    EXPECT_EQ(to_card(card, mark).size(), 1u);
    EXPECT_EQ(state(p), isdnorva::CONN_CONNECTED);

    // The B3 connection.
    ASSERT_EQ(put(app, msg(13, app.applid, kConnectB3, CAPI_REQ, 4, plci)), 0);
    EXPECT_EQ(state(p), isdnorva::CONN_CONNECT_B3_REQ);
    flush();
    got = next({cmd(kConnectB3, CAPI_CONF)});
    ASSERT_EQ(got.size(), 1u);
    const u32 ncci = u32_at(got[0].message, 8);
    // The B3 connection belongs to the call just set up: the low word of the NCCI is the PLCI, and
    // the high word, the connection's own number, must not be 0.
    EXPECT_EQ(ncci & 0xFFFF, plci);
    EXPECT_NE(ncci >> 16, 0u);
    // Confirmed but not yet usable. The count of active connections is raised only with the
    // CONNECT_B3_ACTIVE_IND that follows.
    EXPECT_EQ(state(p), isdnorva::CONN_B3_SETUP);
    up(card, msg(13, app.applid, kConnectB3Active, CAPI_IND, 5, ncci));
    next({cmd(kConnectB3Active, CAPI_IND)});
    ASSERT_EQ(put(app, msg(12, app.applid, kConnectB3Active, CAPI_RESP, 5, ncci)), 0);
    EXPECT_EQ(state(p), isdnorva::CONN_B3_ACTIVE);
    // One for this call and one for the other application's.
    EXPECT_EQ(card->connections, 2);

    // Data to the line: the adapter takes the application's bytes.
    const Bytes out = pattern(700, 3);
    Bytes data_req = data_b3_req(0x1234);
    isdnorva::capi_put_u32(data_req.data() + 8, ncci);
    const std::size_t data_mark = fake.data.size();
    ASSERT_EQ(put(app, data_req, out), 0);
    // The adapter has the data as soon as the put returns, before the flush. Only the confirmation
    // is still on its way, and it must name the same handle, 0x1234.
    ASSERT_EQ(fake.data.size(), data_mark + 1);
    EXPECT_EQ(fake.data.back().instance, c.instance);
    EXPECT_EQ(fake.data.back().ncci, ncci);
    EXPECT_EQ(fake.data.back().handle, 0x1234);
    EXPECT_EQ(fake.data.back().bytes, out);
    flush();
    got = next({cmd(kDataB3, CAPI_CONF)});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(u16_at(got[0].message, 12), 0x1234);
    EXPECT_EQ(u16_at(got[0].message, 14), 0);

    // Data from the line lands in the application's data ring and comes
    // with its DATA_B3_IND.
    const Bytes in = pattern(1500, 9);
    up(card, data_b3_ind(app.applid, ncci, 0x77, in));
    got = next({cmd(kDataB3, CAPI_IND)});
    ASSERT_EQ(got.size(), 1u);
    // The adapter sent the 22-byte form and the application gets 30 bytes: the 32-bit data field
    // at offset 12 is 0 and the address is in the 64-bit field at the end. Length and handle keep
    // their places at 16 and 18.
    EXPECT_EQ(got[0].message.size(), isdnorva::DATA_B3_SIZE_64);
    EXPECT_EQ(u32_at(got[0].message, 12), 0u);
    EXPECT_EQ(u16_at(got[0].message, 16), in.size());
    EXPECT_EQ(u16_at(got[0].message, 18), 0x77);
    EXPECT_EQ(got[0].data, in);
    // 12 bytes and the handle at offset 12, which must be the one of the indication, as it tells
    // the adapter which block of data is done with.
    Bytes data_resp = msg(14, app.applid, kDataB3, CAPI_RESP, 9, ncci);
    isdnorva::capi_put_u16(data_resp.data() + 12, 0x77);
    mark = fake.received.size();
    ASSERT_EQ(put(app, data_resp), 0);
    ASSERT_EQ(to_card(card, mark), std::vector<Bytes>{data_resp});

    // Clearing, B3 first.
    if (c.clearing == Clearing::ByApplication) {
        ASSERT_EQ(put(app, msg(13, app.applid, kDisconnectB3, CAPI_REQ, 8, ncci)), 0);
        EXPECT_EQ(state(p), isdnorva::CONN_DISCONNECT_B3_REQ);
        flush();
        // One flush brings both: the adapter confirms the request and then reports the connection
        // as gone.
        next({cmd(kDisconnectB3, CAPI_CONF), cmd(kDisconnectB3, CAPI_IND)});
    } else {
        // The line repeats itself; the second indication counts nothing.
        Bytes ind = msg(15, app.applid, kDisconnectB3, CAPI_IND, 8, ncci);
        isdnorva::capi_put_u16(ind.data() + 12, 0x3301);
        up(card, ind);
        up(card, ind);
        next({cmd(kDisconnectB3, CAPI_IND), cmd(kDisconnectB3, CAPI_IND)});
    }
    EXPECT_EQ(state(p), isdnorva::CONN_DISCONNECT_B3_IND);
    // Back to the other application's one, though on the adapter's side of the test the end was
    // reported twice. Counting each indication would give 0 here.
    EXPECT_EQ(card->connections, 1);
    mark = fake.received.size();
    ASSERT_EQ(put(app, msg(12, app.applid, kDisconnectB3, CAPI_RESP, 8, ncci)), 0);
    EXPECT_EQ(command_of(to_card(card, mark).back()), cmd(kDisconnectB3, CAPI_RESP));
    // Only the B3 connection is over. The entry returns to the connected state, and its address
    // goes back from the NCCI to the PLCI, so that the call itself can still be cleared by it.
    EXPECT_EQ(state(p), isdnorva::CONN_CONNECTED);
    EXPECT_EQ(context_of(app)->conn[ctrl - 1][p].address, plci);

    // Then the call.
    if (c.clearing == Clearing::ByApplication) {
        ASSERT_EQ(put(app, msg(13, app.applid, kDisconnect, CAPI_REQ, 10, plci)), 0);
        flush();
        next({cmd(kDisconnect, CAPI_CONF), cmd(kDisconnect, CAPI_IND)});
    } else {
        Bytes ind = msg(14, app.applid, kDisconnect, CAPI_IND, 10, plci);
        isdnorva::capi_put_u16(ind.data() + 12, test::kFakeClearingReason);
        up(card, ind);
        next({cmd(kDisconnect, CAPI_IND)});
    }
    // The entry stays taken until the application has answered; the PLCI may not be used for
    // something new before its DISCONNECT_RESP has gone to the adapter.
    EXPECT_EQ(state(p), isdnorva::CONN_DISCONNECT_IND);
    mark = fake.received.size();
    const Bytes disc_resp = msg(12, app.applid, kDisconnect, CAPI_RESP, 10, plci);
    ASSERT_EQ(put(app, disc_resp), 0);
    EXPECT_EQ(to_card(card, mark), std::vector<Bytes>{disc_resp});
    // Looks through the whole row and not just entry p, so an entry left over in slot 0 or
    // elsewhere is found as well.
    for (const isdnorva::ConnEntry& entry : context_of(app)->conn[ctrl - 1]) {
        EXPECT_EQ(entry.state, isdnorva::CONN_FREE);
        EXPECT_EQ(entry.address, 0u);
    }
    EXPECT_EQ(card->connections, 1);
    EXPECT_EQ(fake.queued(), 0u);
    if (c.via == Via::Kernel) {
        // One signal for each message queued, no more and no fewer. The total covers all steps,
        // because this application's queue was read only through next().
        EXPECT_EQ(signals[app.applid], static_cast<int>(received));
    }

    // The other call is untouched and still carries data.
    EXPECT_EQ(context_of(other)->conn[ctrl - 1][1].state, isdnorva::CONN_B3_ACTIVE);
    // The other application was the first to call on this adapter, so it has PLCI 1 and NCCI 1.
    // Its table entry was not touched, and data must still find its way by that address.
    up(card, data_b3_ind(other.applid, ncci_of(ctrl, 1), 1, pattern(10, 1)));
    got = get(other);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, pattern(10, 1));
}

INSTANTIATE_TEST_SUITE_P(Flows, OutgoingCallTest, ::testing::ValuesIn(kOutgoingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- incoming calls

TEST_F(CapiFlowTest, AnIncomingCallGoesToTheFirstOfThreeListenersToAccept) {
    App& a = add(Via::Kernel);
    App& b = add(Via::Win32);
    App& c = add(Via::Kernel);
    App* listeners[] = {&a, &b, &c};
    for (App* app : listeners) {
        ASSERT_EQ(put(*app, listen_req(app->applid, 1, 1u << 1)), 0);
        const auto got = get(*app);
        // No flush was needed: the driver answers LISTEN_REQ itself, at once, with info 0.
        ASSERT_EQ(commands(got), std::vector<u16>{cmd(kListen, CAPI_CONF)});
        EXPECT_EQ(u16_at(got[0].message, 12), 0);
    }
    // PLCI 2 on controller 1, 0x201. Its entry is conn[0][2] in the table of each listener, and
    // the offer state is looked up by the same pair, 0 and 2.
    const u32 plci = plci_of(1, 2);
    std::size_t mark = fake.received.size();
    up(passive, connect_ind(1, 2, 1));
    // While the call is being offered the adapter gets no answer, since one application's answer
    // must not decide for the rest before it is known who takes the call.
    EXPECT_TRUE(to_card(passive, mark).empty());
    for (App* app : listeners) {
        const auto got = get(*app);
        ASSERT_EQ(commands(got), std::vector<u16>{cmd(kConnect, CAPI_IND)});
        // The adapter's indication had ApplID 0; each listener gets a copy with its own number,
        // the same PLCI and the same CIP value.
        EXPECT_EQ(u16_at(got[0].message, 2), app->applid);
        EXPECT_EQ(u32_at(got[0].message, 8), plci);
        EXPECT_EQ(u16_at(got[0].message, 12), 1);
    }

    // B and A accept before either has read anything: B was first.
    mark = fake.received.size();
    ASSERT_EQ(put(b, connect_resp(b.applid, plci, 0)), 0);
    ASSERT_EQ(put(a, connect_resp(a.applid, plci, 0)), 0);
    auto sent = to_card(passive, mark);
    // Both puts succeed, but only B's answer goes to the adapter. A's acceptance came second and
    // is kept by the driver, which would otherwise answer one CONNECT_IND twice.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(command_of(sent[0]), cmd(kConnect, CAPI_RESP));
    EXPECT_EQ(u16_at(sent[0], 2), b.applid);
    EXPECT_EQ(u16_at(sent[0], 12), 0);
    // A, the second, and C are told the call is gone; their answers stay
    // with the driver.
    for (App* app : {&a, &c}) {
        const auto got = get(*app);
        ASSERT_EQ(commands(got), std::vector<u16>{cmd(kDisconnect, CAPI_IND)});
        EXPECT_EQ(got[0].message.size(), 14u);
        EXPECT_EQ(u32_at(got[0].message, 8), plci);
        EXPECT_EQ(u16_at(got[0].message, 12), 0x3304);
        mark = fake.received.size();
        ASSERT_EQ(put(*app, msg(12, app->applid, kDisconnect, CAPI_RESP, 0, plci)), 0);
        // The adapter knows nothing of these disconnects, as the driver made them up. Passing the
        // answer on would name a PLCI on which B's call is running.
        EXPECT_TRUE(to_card(passive, mark).empty());
        EXPECT_EQ(isdnorva::GetOfferState(context_of(*app), 0, 2), isdnorva::OFFER_NONE);
        EXPECT_EQ(context_of(*app)->conn[0][2].state, isdnorva::CONN_FREE);
    }
    EXPECT_TRUE(get(b).empty());
    // The winner keeps its offer state for the length of the call, while for A and C it was reset
    // by their answers.
    EXPECT_EQ(isdnorva::GetOfferState(context_of(b), 0, 2), isdnorva::OFFER_ACCEPTED);

    // The call goes on for B alone: connected, an incoming B3 connection,
    // data, and the line clears.
    up(passive, msg(12, b.applid, kConnectActive, CAPI_IND, 3, plci));
    // B answers without having read the indication. The messages pile up in its queue until the
    // list further down is compared, which also checks their order.
    ASSERT_EQ(put(b, msg(12, b.applid, kConnectActive, CAPI_RESP, 3, plci)), 0);
    const u32 ncci = ncci_of(1, 2);
    up(passive, msg(13, b.applid, kConnectB3, CAPI_IND, 4, ncci));
    Bytes b3_resp = msg(15, b.applid, kConnectB3, CAPI_RESP, 4, ncci);
    // 15 bytes: the reject word at offset 12 left at 0 to accept, and an empty struct.
    ASSERT_EQ(put(b, b3_resp), 0);
    up(passive, msg(13, b.applid, kConnectB3Active, CAPI_IND, 5, ncci));
    ASSERT_EQ(put(b, msg(12, b.applid, kConnectB3Active, CAPI_RESP, 5, ncci)), 0);
    // Here the B3 connection came in from the line, and it is counted like an outgoing one.
    EXPECT_EQ(passive->connections, 1);
    up(passive, data_b3_ind(b.applid, ncci, 0x21, pattern(300, 5)));
    auto got = get(b);
    ASSERT_EQ(commands(got),
              (std::vector<u16>{cmd(kConnectActive, CAPI_IND), cmd(kConnectB3, CAPI_IND),
                                cmd(kConnectB3Active, CAPI_IND), cmd(kDataB3, CAPI_IND)}));
    EXPECT_EQ(got[3].data, pattern(300, 5));
    up(passive, msg(15, b.applid, kDisconnectB3, CAPI_IND, 6, ncci));
    up(passive, msg(14, b.applid, kDisconnect, CAPI_IND, 7, plci));
    EXPECT_EQ(passive->connections, 0);
    // The offer state ends with the adapter's DISCONNECT_IND, before B has answered it. Connection
    // state and offer state are kept apart, and the entry itself still waits for the answer.
    EXPECT_EQ(isdnorva::GetOfferState(context_of(b), 0, 2), isdnorva::OFFER_NONE);
    mark = fake.received.size();
    ASSERT_EQ(put(b, msg(12, b.applid, kDisconnectB3, CAPI_RESP, 6, ncci)), 0);
    ASSERT_EQ(put(b, msg(12, b.applid, kDisconnect, CAPI_RESP, 7, plci)), 0);
    sent = to_card(passive, mark);
    // Both answers are passed on, the B3 one first, because this time the adapter itself sent the
    // indications and waits for them.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(command_of(sent[1]), cmd(kDisconnect, CAPI_RESP));
    EXPECT_EQ(commands(get(b)),
              (std::vector<u16>{cmd(kDisconnectB3, CAPI_IND), cmd(kDisconnect, CAPI_IND)}));
    EXPECT_TRUE(get(a).empty());
    EXPECT_TRUE(get(c).empty());

    // The PLCI's next call starts afresh for everyone; nobody listening on
    // the terminal adapter means its call is rejected.
    mark = fake.received.size();
    // The same PLCI again. If an accepted or withdrawn state from the last call had been left
    // behind, one of the three would not be offered this one.
    up(passive, connect_ind(1, 2, 1));
    for (App* app : listeners) {
        EXPECT_EQ(commands(get(*app)), std::vector<u16>{cmd(kConnect, CAPI_IND)});
        EXPECT_EQ(isdnorva::GetOfferState(context_of(*app), 0, 2), isdnorva::OFFER_OFFERED);
    }
    // The three listen on controller 1 only, so the driver finds nobody for controller 2 and
    // rejects the call itself. The mark from above still serves, since to_card looks at one
    // adapter's messages.
    up(ta, connect_ind(2, 1, 1));
    sent = to_card(ta, mark);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(u16_at(sent[0], 12), isdnorva::OFFER_REJECT_INCOMPATIBLE);
}

// Applications that go while a call is offered to them leave it to the
// others; only the last one's going rejects it.
TEST_F(CapiFlowTest, AListenerThatGoesLeavesTheCallToTheOthers) {
    App& a = add(Via::Kernel);
    App& b = add(Via::Win32);
    App& c = add(Via::Kernel);
    for (App* app : {&a, &b, &c}) {
        ASSERT_EQ(put(*app, listen_req(app->applid, 1, 1u << 1)), 0);
        get(*app);
    }
    const u32 plci = plci_of(1, 4);
    up(passive, connect_ind(1, 4, 1));
    // B goes before anyone answers: the call stays offered to A and C.
    std::size_t mark = fake.received.size();
    release(b);
    // B's release sends the adapter a notice that the user is gone, which to_card leaves out, but
    // no answer for the call: two others can still take it.
    EXPECT_TRUE(to_card(passive, mark).empty());
    ASSERT_EQ(put(a, connect_resp(a.applid, plci, 0)), 0);
    auto sent = to_card(passive, mark);
    // A's acceptance goes through as the only answer, with reject 0, just as if B had never been
    // among the listeners.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(u16_at(sent[0], 2), a.applid);
    EXPECT_EQ(u16_at(sent[0], 12), 0);
    // C, told the call is gone, goes without answering: the call is A's.
    EXPECT_EQ(isdnorva::GetOfferState(context_of(c), 0, 4), isdnorva::OFFER_WITHDRAWN);
    EXPECT_EQ(commands(get(c)),
              (std::vector<u16>{cmd(kConnect, CAPI_IND), cmd(kDisconnect, CAPI_IND)}));
    mark = fake.received.size();
    release(c);
    // C's offer was already withdrawn, so its end must not reject or clear anything: the adapter
    // would take that for the call A is in.
    EXPECT_TRUE(to_card(passive, mark).empty());
    up(passive, msg(12, a.applid, kConnectActive, CAPI_IND, 3, plci));
    up(passive, msg(14, a.applid, kDisconnect, CAPI_IND, 4, plci));
    ASSERT_EQ(put(a, msg(12, a.applid, kDisconnect, CAPI_RESP, 4, plci)), 0);
    sent = to_card(passive, mark);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(command_of(sent[0]), cmd(kDisconnect, CAPI_RESP));
    EXPECT_EQ(u16_at(sent[0], 2), a.applid);

    // The only listener goes while the next call is offered: it is rejected.
    up(passive, connect_ind(1, 5, 1));
    get(a);
    mark = fake.received.size();
    release(a);
    sent = to_card(passive, mark);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(command_of(sent[0]), cmd(kConnect, CAPI_RESP));
    EXPECT_EQ(u32_at(sent[0], 8), plci_of(1, 5));
    // Nobody is left to answer, so the driver has to do it: a CONNECT_RESP for PLCI 5 with a
    // nonzero reject value, without which the line would go on ringing at the adapter.
    EXPECT_NE(u16_at(sent[0], 12), 0);
}

// An application that goes while its CONNECT_REQ waits: the call the
// adapter sets up for it is cleared and its PLCI released.
TEST_F(CapiFlowTest, ACallAskedForByAnApplicationThatWentIsCleared) {
    App& app = add(Via::Kernel);
    const u16 id = app.applid;
    ASSERT_EQ(put(app, connect_req(id, 1)), 0);
    // Released before the flush, while the adapter still holds the request and no PLCI exists that
    // could be cleared. The driver can act only when the confirmation arrives.
    release(app);
    const std::size_t mark = fake.received.size();
    // The chain runs in one go: the confirmation meets no application, the driver sends
    // DISCONNECT_REQ, the adapter clears the call, and the driver answers its DISCONNECT_IND.
    flush();
    const auto sent = to_card(passive, mark);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(command_of(sent[0]), cmd(kDisconnect, CAPI_REQ));
    EXPECT_EQ(sent[0].size(), 13u);
    EXPECT_EQ(command_of(sent[1]), cmd(kDisconnect, CAPI_RESP));
    EXPECT_EQ(sent[1].size(), 12u);
    for (const Bytes& m : sent) {
        EXPECT_EQ(u16_at(m, 2), id);
        EXPECT_EQ(u32_at(m, 8) & 0xFF, 1u);
        // The address must be the PLCI from the confirmation and not just the controller, as the
        // application's request had it; otherwise the adapter's call would stay.
        EXPECT_NE(u32_at(m, 8) >> 8, 0u);
    }
    EXPECT_EQ(fake.queued(), 0u);
}

// ---------------------------------------------------------------- released in mid-call

struct ReleaseCase {
    // Two ways to go for a program and one for a kernel client. The checks are the same for all,
    // since the driver has to clean up in the same way however the application ends.
    const char* name;
    Via via;
    bool close_handle; // the program closes its handle instead of releasing
};

const ReleaseCase kReleaseCases[] = {
    {"KernelClientReleases", Via::Kernel, false},
    {"Win32Releases", Via::Win32, false},
    {"Win32ClosesItsHandle", Via::Win32, true},
};

class ReleaseTest : public CapiFlowTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseTest, TheAdaptersLaterMessagesAreAnsweredAndThePlciReleased) {
    const ReleaseCase& c = GetParam();
    App& app = add(c.via);
    const u16 id = app.applid;
    // The call has an active B3 connection, so the end has two stages to go through: first B3,
    // then the call. The PLCI is the low word of the NCCI.
    const u32 ncci = outgoing_call(app, passive);
    const u32 plci = ncci & 0xFFFF;
    ASSERT_EQ(passive->connections, 1);
    // Data waits in the application's ring when it goes.
    up(passive, data_b3_ind(id, ncci, 0x55, pattern(64, 2)));

    std::size_t mark = fake.received.size();
    if (c.close_handle) {
        process([&] { app.client->CloseHandle(app.handle); });
        // The handle is closed already. Without a client TearDown skips this program and does not
        // close it a second time.
        app.client.reset();
    } else {
        release(app);
    }
    EXPECT_EQ(isdnorva::AcquireContext(capi, id), nullptr);
    struct Expected {
        u16 command;
        std::size_t length;
        u32 address;
    };
    // Compares number, order, command, length and address of the driver's messages. The length is
    // checked twice, as the bytes sent and as the length word in the header, and each message must
    // still carry the ApplID of the application that is gone.
    auto check = [&](const std::vector<Bytes>& sent, const std::vector<Expected>& expected) {
        ASSERT_EQ(sent.size(), expected.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(command_of(sent[i]), expected[i].command);
            EXPECT_EQ(sent[i].size(), expected[i].length);
            EXPECT_EQ(u16_at(sent[i], 0), expected[i].length);
            EXPECT_EQ(u16_at(sent[i], 2), id);
            EXPECT_EQ(u32_at(sent[i], 8), expected[i].address);
        }
    };
    // The waiting data is answered, the B3 connection is cleared.
    auto sent = to_card(passive, mark);
    check(sent, {{cmd(kDataB3, CAPI_RESP), 14, ncci}, {cmd(kDisconnectB3, CAPI_REQ), 13, ncci}});
    // The answer names the handle of the block that was waiting, 0x55, so the adapter gets its
    // data block back although nobody read it.
    EXPECT_EQ(u16_at(sent[0], 12), 0x55);
    EXPECT_EQ(fake.of(0, kManufacturer, CAPI_REQ, mark).size(), 1u); // the user goes
    // Counted off when the driver sends the DISCONNECT_B3_REQ, before the adapter has reacted to
    // it.
    EXPECT_EQ(passive->connections, 0);

    // The adapter clears the B3 connection; the driver answers and clears
    // the call; the adapter clears it and the driver releases the PLCI.
    mark = fake.received.size();
    flush();
    check(to_card(passive, mark), {{cmd(kDisconnectB3, CAPI_RESP), 12, ncci},
                                   {cmd(kDisconnect, CAPI_REQ), 13, plci},
                                   {cmd(kDisconnect, CAPI_RESP), 12, plci}});
    EXPECT_EQ(fake.queued(), 0u);
    // The adapter's DISCONNECT_B3_IND has come in the meantime and must not count the connection
    // off again; the count would fall below 0.
    EXPECT_EQ(passive->connections, 0);

    // A late message of the call is answered in full too.
    mark = fake.received.size();
    // The PLCI was released above, yet the adapter reports a B3 connection on it as active. The
    // driver answers by the address in the message alone, as there is no table entry to go by.
    up(passive, msg(12, id, kConnectB3Active, CAPI_IND, 4, ncci));
    check(to_card(passive, mark),
          {{cmd(kConnectB3Active, CAPI_RESP), 12, ncci}, {cmd(kDisconnectB3, CAPI_REQ), 13, ncci}});
    // An active connection without an application is cleared and not counted.
    EXPECT_EQ(passive->connections, 0);
}

INSTANTIATE_TEST_SUITE_P(Flows, ReleaseTest, ::testing::ValuesIn(kReleaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the connection count

// B3 connections that end without having been active count nothing, while
// another application's active connection on the same adapter stays
// counted throughout.
TEST_F(CapiFlowTest, OnlyActiveB3ConnectionsAreCounted) {
    App& other = add(Via::Kernel);
    outgoing_call(other, passive);
    App& app = add(Via::Win32);
    ASSERT_EQ(put(app, connect_req(app.applid, 1)), 0);
    flush();
    const auto conf = get(app);
    ASSERT_EQ(conf.size(), 1u);
    const u32 plci = u32_at(conf[0].message, 8);
    // The adapter gives the first B3 connection of a call number 1, so the NCCI can be written
    // down before a connection exists. All the cases below use it.
    const u32 ncci = plci | 0x10000;
    up(passive, msg(12, app.applid, kConnectActive, CAPI_IND, 3, plci));
    ASSERT_EQ(put(app, msg(12, app.applid, kConnectActive, CAPI_RESP, 3, plci)), 0);
    get(app);
    // The other application's connection. It keeps the count at 1, so a wrong step down shows up
    // as 0, where with a count of 0 a lower limit might hide it.
    ASSERT_EQ(passive->connections, 1);

    struct Case {
        const char* name;
        std::function<void()> run;
    };
    // The cases run one after another on the same call. Each one therefore has to leave the PLCI
    // connected and without a B3 connection, which the loop checks before the next begins.
    const std::vector<Case> cases = {
        {"incoming B3 connection rejected",
         [&] {
             up(passive, msg(13, app.applid, kConnectB3, CAPI_IND, 4, ncci));
             Bytes reject = msg(15, app.applid, kConnectB3, CAPI_RESP, 4, ncci);
             // A nonzero reject word, so the application turns the connection down and it never
             // becomes active. The adapter's DISCONNECT_B3_IND then ends it.
             isdnorva::capi_put_u16(reject.data() + 12, 2);
             ASSERT_EQ(put(app, reject), 0);
             up(passive, msg(15, app.applid, kDisconnectB3, CAPI_IND, 5, ncci));
         }},
        {"cleared while being set up",
         [&] {
             ASSERT_EQ(put(app, msg(13, app.applid, kConnectB3, CAPI_REQ, 4, plci)), 0);
             flush();
             // Sent after the confirmation and before the connection is reported active. The
             // second flush brings the adapter's confirmation and its DISCONNECT_B3_IND.
             ASSERT_EQ(put(app, msg(13, app.applid, kDisconnectB3, CAPI_REQ, 5, ncci)), 0);
             flush();
         }},
        {"refused by the adapter",
         [&] {
             // Keeps the fake from confirming the request with success, so the test can send a
             // confirmation with a nonzero info word itself. Queued answers are turned on again
             // for the steps that follow.
             fake.answering = test::Answering::Off;
             ASSERT_EQ(put(app, msg(13, app.applid, kConnectB3, CAPI_REQ, 4, plci)), 0);
             Bytes refused = msg(14, app.applid, kConnectB3, CAPI_CONF, 4, ncci);
             isdnorva::capi_put_u16(refused.data() + 12, 0x2001);
             up(passive, refused);
             fake.answering = test::Answering::Queued;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        EXPECT_EQ(passive->connections, 1);
        for (const Got& got : get(app)) {
            // The first two cases end with a DISCONNECT_B3_IND that needs an answer before the
            // entry returns to connected. In the third the failed confirmation is enough, and
            // there is nothing to answer.
            if (command_of(got.message) == cmd(kDisconnectB3, CAPI_IND)) {
                ASSERT_EQ(put(app, msg(12, app.applid, kDisconnectB3, CAPI_RESP, 5, ncci)), 0);
            }
        }
        EXPECT_EQ(context_of(app)->conn[0][plci >> 8].state, isdnorva::CONN_CONNECTED);
        EXPECT_EQ(passive->connections, 1);
    }
    // The active one ends: nothing is left counted, and nothing below 0.
    up(passive, msg(15, other.applid, kDisconnectB3, CAPI_IND, 6, ncci_of(1, 1)));
    up(passive, msg(15, other.applid, kDisconnectB3, CAPI_IND, 6, ncci_of(1, 1)));
    EXPECT_EQ(passive->connections, 0);
}

// Clearing requests the adapter refuses change nothing: the application is
// told, the connection stays active and counted, and a later clearing
// counts it off once.
TEST_F(CapiFlowTest, AClearingTheAdapterRefusesLeavesTheConnectionCounted) {
    App& app = add(Via::Win32);
    const u32 ncci = outgoing_call(app, passive);
    // The PLCI's number, used as the table index: NCCI 0x10101 gives 1.
    const u32 p = (ncci >> 8) & 0xFF;
    ASSERT_EQ(passive->connections, 1);

    // Set for this one put only. The driver has to cope with an adapter that turns down the
    // clearing itself, after which the connection is still there.
    fake.answer = STATUS_DEVICE_BUSY;
    // The put succeeds all the same: the refusal reaches the application as a nonzero info word in
    // the DISCONNECT_B3_CONF, as it would if it came from the adapter.
    ASSERT_EQ(put(app, msg(13, app.applid, kDisconnectB3, CAPI_REQ, 6, ncci)), 0);
    fake.answer = STATUS_SUCCESS;
    const auto conf = get(app);
    ASSERT_EQ(conf.size(), 1u);
    EXPECT_EQ(command_of(conf[0].message), cmd(kDisconnectB3, CAPI_CONF));
    EXPECT_NE(u16_at(conf[0].message, 12), 0);
    // The state has to go back to active. Left at a clearing that was never accepted, the
    // connection could neither carry data nor be cleared again.
    EXPECT_EQ(context_of(app)->conn[0][p].state, isdnorva::CONN_B3_ACTIVE);
    EXPECT_EQ(passive->connections, 1);

    ASSERT_EQ(put(app, msg(13, app.applid, kDisconnectB3, CAPI_REQ, 7, ncci)), 0);
    flush();
    EXPECT_EQ(passive->connections, 0);
}

// ---------------------------------------------------------------- removed in mid-call

TEST_F(CapiFlowTest, AnAdapterRemovedInMidCallClosesItsCallsAndKeepsTheOtherAdaptersMessages) {
    // The application of "alpha": a call with B3 connection, and a call
    // offered and not yet answered.
    App& named = add(Via::Kernel, "alpha");
    // Listens on controller 1 so that the second call, the one on PLCI 5, is offered to it as
    // well.
    ASSERT_EQ(put(named, listen_req(named.applid, 1, 1u << 1)), 0);
    get(named);
    const u32 named_ncci = outgoing_call(named, passive);
    up(passive, connect_ind(1, 5, 1));
    get(named);
    // The application of every adapter: a connected call on "alpha", a B3
    // connection on "beta", and messages of both adapters waiting.
    App& every = add(Via::Win32);
    const u32 beta_ncci = outgoing_call(every, ta);
    // A call on "alpha" that stops short of a B3 connection, so the removal has to close one at
    // the call level only, next to the B3 connection and the unanswered offer of the other
    // application.
    EXPECT_EQ(put(every, connect_req(every.applid, 1)), 0);
    flush();
    const auto conf = get(every);
    ASSERT_EQ(conf.size(), 1u);
    const u32 every_plci = u32_at(conf[0].message, 8);
    up(passive, msg(12, every.applid, kConnectActive, CAPI_IND, 3, every_plci));
    // Messages of the two adapters are queued in turn, so taking out those of "alpha" leaves gaps
    // between those of "beta". Payloads of different length and seed show whether each remaining
    // message still leads to its own data.
    up(ta, data_b3_ind(every.applid, beta_ncci, 1, pattern(40, 1)));
    up(passive, msg(14, every.applid, kFacility, CAPI_IND, 4, every_plci));
    up(ta, data_b3_ind(every.applid, beta_ncci, 2, pattern(50, 2)));

    // Removes the passive adapter while all this is open. The loss shows at once in the table of
    // cards; the applications learn of it through their messages.
    ASSERT_EQ(pc->pnp().remove("isa0"), STATUS_SUCCESS);
    ASSERT_EQ(capi->cards[0], nullptr);

    // "alpha"'s application: its B3 connection and its offered call are
    // closed with reason 0x3301; its answers come back from the driver, and
    // with the last call closed it learns its controller, 0.
    Context* context = context_of(named);
    EXPECT_EQ(context->controller, 0);
    EXPECT_EQ(context->card, nullptr);
    auto got = get(named);
    // One indication for each call: the one with a B3 connection starts with that, the offered one
    // is ended directly. The CONNECT_IND of the offer had been read before the removal.
    ASSERT_EQ(commands(got),
              (std::vector<u16>{cmd(kDisconnectB3, CAPI_IND), cmd(kDisconnect, CAPI_IND)}));
    EXPECT_EQ(u32_at(got[0].message, 8), named_ncci);
    EXPECT_EQ(u16_at(got[0].message, 12), isdnorva::REASON_NO_CARD);
    EXPECT_EQ(u32_at(got[1].message, 8), plci_of(1, 5));
    EXPECT_EQ(u16_at(got[1].message, 12), isdnorva::REASON_NO_CARD);
    std::size_t mark = fake.received.size();
    ASSERT_EQ(put(named, msg(12, named.applid, kDisconnectB3, CAPI_RESP, 1, named_ncci)), 0);
    got = get(named);
    // As on a live adapter, the call itself is ended only after its B3 connection has been
    // answered. The address is now the PLCI, the low word of the NCCI.
    ASSERT_EQ(commands(got), std::vector<u16>{cmd(kDisconnect, CAPI_IND)});
    EXPECT_EQ(u32_at(got[0].message, 8), named_ncci & 0xFFFF);
    EXPECT_EQ(u16_at(got[0].message, 12), isdnorva::REASON_NO_CARD);
    ASSERT_EQ(put(named, msg(12, named.applid, kDisconnect, CAPI_RESP, 1, plci_of(1, 5))), 0);
    // Nothing yet: the first call is still waiting for its own answer, and the news about the
    // controller is held back until no call is left.
    EXPECT_TRUE(get(named).empty());
    ASSERT_EQ(put(named, msg(12, named.applid, kDisconnect, CAPI_RESP, 1, named_ncci & 0xFFFF)), 0);
    got = get(named);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(command_of(got[0].message), cmd(kManufacturer, CAPI_IND));
    // The function code is at offset 12 and the new controller number behind it at 16; 0 means
    // that the application has none.
    EXPECT_EQ(u32_at(got[0].message, 12), orva::MANU_ORVA_ASSIGN_CONTROLLER);
    EXPECT_EQ(u32_at(got[0].message, 16), 0u);
    EXPECT_EQ(context->controller_assigned, 0);
    // Now it may not address the controller that went: the refusal comes
    // in the confirmation.
    EXPECT_EQ(put(named, connect_req(named.applid, 1)), 0);
    got = get(named);
    ASSERT_EQ(commands(got), std::vector<u16>{cmd(kConnect, CAPI_CONF)});
    EXPECT_NE(u16_at(got[0].message, 12), 0);
    // None of the answers and requests since the mark reached an adapter, neither the removed one
    // nor "beta", which has nothing to do with these calls.
    EXPECT_EQ(fake.received.size(), mark);

    // The other application keeps "beta"'s messages, in order and with
    // their data, loses "alpha"'s, and its call there is closed.
    got = get(every);
    // The CONNECT_ACTIVE_IND and FACILITY_IND of "alpha" are gone from the queue, and the closing
    // indication was added behind what was waiting.
    ASSERT_EQ(commands(got), (std::vector<u16>{cmd(kDataB3, CAPI_IND), cmd(kDataB3, CAPI_IND),
                                               cmd(kDisconnect, CAPI_IND)}));
    EXPECT_EQ(got[0].data, pattern(40, 1));
    EXPECT_EQ(got[1].data, pattern(50, 2));
    EXPECT_EQ(u32_at(got[2].message, 8), every_plci);
    EXPECT_EQ(u16_at(got[2].message, 12), isdnorva::REASON_NO_CARD);
    ASSERT_EQ(put(every, msg(12, every.applid, kDisconnect, CAPI_RESP, 1, every_plci)), 0);
    EXPECT_TRUE(get(every).empty());
    // Its call on "beta" goes on.
    mark = fake.data.size();
    Bytes data_req = data_b3_req(9);
    // Proof that the path to "beta" still works after the other card has left: the same NCCI, a
    // new block, and the count of active connections still at 1.
    isdnorva::capi_put_u32(data_req.data() + 8, beta_ncci);
    ASSERT_EQ(put(every, data_req, pattern(20, 4)), 0);
    ASSERT_EQ(fake.data.size(), mark + 1);
    EXPECT_EQ(fake.data.back().bytes, pattern(20, 4));
    EXPECT_EQ(fake.data.back().instance, 1);
    EXPECT_EQ(ta->connections, 1);
}

// ---------------------------------------------------------------- rename

std::vector<std::string>* g_callbacks = nullptr;

// Joins the arguments into one string, so a call with "alpha", 1 and 0 is kept as "alpha 1 0". It
// writes through g_callbacks without a check, so that must be set before the driver gets the
// callback and cleared after it is taken back.
void record_callback(const char* name, u32 code, u32 value) {
    g_callbacks->push_back(std::string(name) + " " + std::to_string(code) + " " +
                           std::to_string(value));
}

// Two applications bound to "alpha" over different ways, one bound to "beta" and one bound to
// none: only the first two may hear of the rename.
TEST_F(CapiFlowTest, ARenameReachesTheApplicationsOfTheAdapterAndTheRegistry) {
    App& kernel_named = add(Via::Kernel, "alpha");
    App& win32_named = add(Via::Win32, "alpha");
    App& beta_named = add(Via::Kernel, "beta");
    App& every = add(Via::Kernel);
    std::vector<std::string> callbacks;
    g_callbacks = &callbacks;
    capi->callback = &record_callback;

    // Not made by add(): a program that only administers does not register, and it needs the
    // higher privilege. As it isn't in apps either, the test closes its handle itself.
    App admin;
    admin.via = Via::Win32;
    admin.client = std::make_unique<Win32Client>(pc->io(), Privilege::Administrator);
    process([&] { admin.handle = admin.client->CreateFileA(orva::kWin32DevicePath); });
    orva::ChangeNameCommand command{};
    command.function = orva::MANUFACTURER_CHANGE_NAME;
    // The command was zeroed when it was declared, so what lies behind the two short names is
    // defined.
    std::strcpy(command.old_name, "alpha");
    std::strcpy(command.new_name, "gamma");
    EXPECT_EQ(control(admin, orva::IOCTL_ORVA_MANUFACTURER, &command, sizeof command, nullptr),
              STATUS_SUCCESS);
    process([&] { admin.client->CloseHandle(admin.handle); });
    capi->callback = nullptr;
    g_callbacks = nullptr;

    for (App* app : {&kernel_named, &win32_named}) {
        const auto got = get(*app);
        ASSERT_EQ(got.size(), 1u);
        const Bytes& m = got[0].message;
        EXPECT_EQ(command_of(m), cmd(kManufacturer, CAPI_IND));
        EXPECT_EQ(u16_at(m, 2), app->applid);
        EXPECT_EQ(u32_at(m, 8), 1u);
        EXPECT_EQ(u32_at(m, 12), orva::MANU_ORVA_CHANGE_NAME);
        // 16 bytes of header with the function code, and "gamma" with its terminating zero.
        EXPECT_EQ(m.size(), 16u + 6u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data() + 16)), "gamma");
        EXPECT_STREQ(context_of(*app)->name, "gamma");
        // Still bound to its adapter under the new name.
        ASSERT_EQ(put(*app, listen_req(app->applid, 1, 2)), 0);
        EXPECT_EQ(commands(get(*app)), std::vector<u16>{cmd(kListen, CAPI_CONF)});
    }
    EXPECT_TRUE(get(beta_named).empty());
    EXPECT_TRUE(get(every).empty());
    EXPECT_STREQ(passive->name, "gamma");
    EXPECT_STREQ(capi->card_names[0], "gamma");
    EXPECT_STREQ(ta->name, "beta");
    // One call with the old name, although two applications were told: the callback goes with the
    // rename and not with the application.
    EXPECT_EQ(callbacks, std::vector<std::string>{"alpha 1 0"});
    // The registry and the exported calls belong on a driver thread. The stored name is read back
    // in wide characters, as the driver keeps it there.
    kernel([&] {
        WCHAR name[16] = {};
        ASSERT_EQ(
            isdnorva::ReadRegistry(capi->driver_keys[0], u"NAME", REG_SZ, name, sizeof name, TRUE),
            STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(name), u"gamma");
        // The new name binds, the old one is gone.
        u16 id = 0;
        Context* context = nullptr;
        EXPECT_EQ(isdnorva::ISDNORVA_capi_register(capi, 3072, 2, 7, 2048, &context, &id,
                                                   isdnorva::NAMED, "gamma",
                                                   isdnorva::SLOTS_DESCENDING),
                  0);
        // An application registering by the new name gets the controller the old one stood for.
        EXPECT_EQ(context->controller, 1);
        EXPECT_EQ(isdnorva::ISDNORVA_capi_release(capi, id), 0);
        EXPECT_EQ(isdnorva::ISDNORVA_capi_register(capi, 3072, 2, 7, 2048, &context, &id,
                                                   isdnorva::NAMED, "alpha",
                                                   isdnorva::SLOTS_DESCENDING),
                  isdnorva::CAPI_INFO_BLOCK_SIZE_TOO_SMALL);
    });
}

// ---------------------------------------------------------------- layouts

// A MANUFACTURER message in its documented layout: the 16-byte header with
// the function code at offset 12, then the payload raw.
Bytes manufacturer(u16 applid, u8 subcommand, u16 msgno, u32 controller, u32 function,
                   const Bytes& payload = {}) {
    // The length word covers header and payload together. Built by hand from the fields in the
    // arguments, so the expected bytes do not depend on the driver code that made the message.
    Bytes m = msg(static_cast<u16>(16 + payload.size()), applid, kManufacturer, subcommand, msgno,
                  controller);
    isdnorva::capi_put_u32(m.data() + 12, function);
    std::copy(payload.begin(), payload.end(), m.begin() + 16);
    return m;
}

// Written out with the low byte first, for payloads of the expected messages: le16(0x1234) is
// 0x34, 0x12.
Bytes le16(u16 v) {
    return {static_cast<u8>(v), static_cast<u8>(v >> 8)};
}
Bytes le32(u32 v) {
    return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16),
            static_cast<u8>(v >> 24)};
}
// Lets expected payloads be written as a row of fields in their order on the wire.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A channel profile of the line `name` with one link entry of 24 bytes.
Bytes profile_of(const char* name) {
    // 136 bytes of head and one entry of 24 make 160, the length handed to ISDNORVA_Ndis. The fill
    // is a pattern, so a part that is not copied is noticed.
    Bytes profile = pattern(136, 1) + pattern(24, 9);
    std::memcpy(profile.data(), name, std::strlen(name) + 1);
    // The number of entries sits in the last two bytes of the head, at 134, and each entry begins
    // with its own length; both have to agree with the 160 bytes.
    isdnorva::capi_put_u16(profile.data() + 134, 1);
    profile[136] = 24;
    return profile;
}

// Every kind of message the driver builds itself, to a card or to an
// application, produced by what makes the driver build it. Standard CAPI
// messages are taken apart and built again by libcapi20; MANUFACTURER
// messages, whose function-code layout libcapi20 does not know, are
// compared with their documented layout byte for byte.
TEST_F(CapiFlowTest, EveryMessageTheDriverBuildsHasItsLayout) {
    // The sizes below are the check's own, not the driver's constants.
    constexpr u16 kLineSettingsSize = 259;
    constexpr u16 kGone = 0x4242; // an application that is no more
    const u32 plci = plci_of(1, 3);
    const u32 ncci = ncci_of(1, 3);
    // Filled in by a case's build step and read by its documented step, so build has to run first.
    // notice_plci works the same way.
    u16 applid = 0; // the application of the case, for the documented layouts
    u32 notice_plci = 0;

    // The first message with `command` that reached the card since `mark`.
    auto to_card_first = [&](Card* card, std::size_t mark, u16 command) {
        // Starts at mark, so the answer to an earlier case with the same command isn't taken for
        // this one. An empty result, here and in the helpers below, makes the length check in the
        // loop fail.
        for (const Bytes& m : fake.of(card->instance, static_cast<u8>(command >> 8),
                                      static_cast<u8>(command), mark)) {
            return m;
        }
        return Bytes{};
    };
    auto manu_to_card = [&](Card* card, std::size_t mark, u32 function) {
        for (const Bytes& m : fake.of(card->instance, kManufacturer, CAPI_REQ, mark)) {
            if (m.size() >= 16 && u32_at(m, 12) == function) {
                return m;
            }
        }
        return Bytes{};
    };
    auto got_first = [&](App& app, u16 command) {
        // Reads the whole queue and keeps the first match; the others are lost. This is why two
        // answers to the same request are two cases, each of which sends the request again.
        for (Got& g : get(app)) {
            if (command_of(g.message) == command) {
                return g.message;
            }
        }
        return Bytes{};
    };
    // The card's answer to a message of an application that is gone.
    auto null_user_answer = [&](Bytes from_card, u16 answer, int nth = 0) {
        const std::size_t mark = fake.received.size();
        // The card's message names an ApplID nobody has, so the driver itself has to answer. The
        // nth answer is picked if there are several with the same command.
        up(passive, std::move(from_card));
        const auto sent = fake.of(0, static_cast<u8>(answer >> 8), static_cast<u8>(answer), mark);
        return static_cast<std::size_t>(nth) < sent.size() ? sent[nth] : Bytes{};
    };
    // What the driver answers an application whose card is gone.
    auto null_device_answer = [&](Bytes request, u16 answer) {
        App& app = add(Via::Kernel);
        // Set by hand, as the application registered without a card name. The requests passed in
        // address controller 9, for which this machine has no card.
        context_of(app)->controller_assigned = 1;
        put(app, std::move(request));
        const Bytes m = got_first(app, answer);
        release(app);
        return m;
    };
    // What CleanContext sends for one table entry when its application goes.
    auto released_with = [&](u16 state, u32 address, u16 answer) {
        App& app = add(Via::Kernel);
        // The table entry is written directly, which brings each state about without playing a
        // call up to it. Entry 3 of row 0 fits the addresses plci_of(1, 3) and ncci_of(1, 3) that
        // the cases pass in.
        context_of(app)->conn[0][3] = isdnorva::ConnEntry{address, state, 4};
        const std::size_t mark = fake.received.size();
        release(app);
        return to_card_first(passive, mark, answer);
    };
    // What the application is told for one table entry when its card goes.
    auto card_gone_with = [&](u16 state, u32 p, u32 address, u16 answer) {
        App& app = add(Via::Kernel);
        Context* context = context_of(app);
        context->conn[0][p] = isdnorva::ConnEntry{address, state, 4};
        // Calls the driver's function for a lost card directly while the card stays in place, so
        // that the cases after this can still use controller 1.
        kernel([&] { isdnorva::ResponseUserState(capi, context, 0, isdnorva::REASSIGN_YES); });
        const Bytes m = got_first(app, answer);
        release(app);
        return m;
    };
    // Two listeners on controller 1 and a call on PLCI `p`; `act` is what
    // the first does, the answer is what the driver gives `which`.
    auto offered = [&](u32 p, const std::function<void(App&, App&)>& act, int which, u16 answer) {
        // Both listeners read their CONNECT_IND before act runs, so the queue then holds only what
        // act caused. Each case has a PLCI of its own, 4 to 7, and the two go at the end to leave
        // the next call to new listeners.
        App& first = add(Via::Kernel);
        App& second = add(Via::Kernel);
        for (App* app : {&first, &second}) {
            put(*app, listen_req(app->applid, 1, 1u << 1));
            get(*app);
        }
        up(passive, connect_ind(1, p, 1));
        get(first);
        get(second);
        act(first, second);
        const Bytes m = got_first(which == 0 ? first : second, answer);
        release(first);
        release(second);
        return m;
    };
    // 12 bytes of header and address, 2 of selector, and a struct with its length byte and 2 bytes
    // of content: 17. The answer is expected to have the same length.
    Bytes facility_ind = msg(17, kGone, kFacility, CAPI_IND, 2, plci);
    facility_ind[12] = 1; // selector
    facility_ind[14] = 2; // a parameter struct of two bytes
    facility_ind[15] = 5;

    // One message and the way to make the driver build it. With documented set the bytes are
    // compared with the layout written out there; without it the message goes through libcapi20.
    struct LayoutCase {
        const char* name;
        u16 command;
        std::size_t length;
        std::function<Bytes()> build;
        std::function<Bytes()> documented = {}; // MANUFACTURER only
    };
    // The cases share one machine and run in this order, and some depend on it: OPEN_TA needs the
    // terminal adapter without listeners, CLOSE_TA needs the one OPEN_TA leaves, and the rename
    // and the removal come after the cases that still need the old name or the card.
    const std::vector<LayoutCase> cases = {
        // null_user: the answers to a card for an application that is gone.
        {"null_user DISCONNECT_REQ for CONNECT_CONF", cmd(kDisconnect, CAPI_REQ), 13,
         [&] {
             return null_user_answer(msg(14, kGone, kConnect, CAPI_CONF, 2, plci),
                                     cmd(kDisconnect, CAPI_REQ));
         }},
        {"null_user CONNECT_ACTIVE_RESP", cmd(kConnectActive, CAPI_RESP), 12,
         [&] {
             return null_user_answer(msg(12, kGone, kConnectActive, CAPI_IND, 2, plci),
                                     cmd(kConnectActive, CAPI_RESP));
         }},
        {"null_user DISCONNECT_REQ for CONNECT_ACTIVE_IND", cmd(kDisconnect, CAPI_REQ), 13,
         [&] {
             // The same CONNECT_ACTIVE_IND as in the case before. It gets two answers, the
             // response and then the request to clear, and each is looked at in its own case.
             return null_user_answer(msg(12, kGone, kConnectActive, CAPI_IND, 2, plci),
                                     cmd(kDisconnect, CAPI_REQ));
         }},
        {"null_user DISCONNECT_RESP", cmd(kDisconnect, CAPI_RESP), 12,
         [&] {
             return null_user_answer(msg(14, kGone, kDisconnect, CAPI_IND, 2, plci),
                                     cmd(kDisconnect, CAPI_RESP));
         }},
        {"null_user FACILITY_RESP", cmd(kFacility, CAPI_RESP), 17,
         [&] { return null_user_answer(facility_ind, cmd(kFacility, CAPI_RESP)); }},
        {"null_user DISCONNECT_REQ for CONNECT_B3_CONF", cmd(kDisconnect, CAPI_REQ), 13,
         [&] {
             return null_user_answer(msg(14, kGone, kConnectB3, CAPI_CONF, 2, ncci),
                                     cmd(kDisconnect, CAPI_REQ));
         }},
        {"null_user CONNECT_B3_RESP", cmd(kConnectB3, CAPI_RESP), 15,
         [&] {
             return null_user_answer(msg(13, kGone, kConnectB3, CAPI_IND, 2, ncci),
                                     cmd(kConnectB3, CAPI_RESP));
         }},
        {"null_user CONNECT_B3_ACTIVE_RESP", cmd(kConnectB3Active, CAPI_RESP), 12,
         [&] {
             return null_user_answer(msg(13, kGone, kConnectB3Active, CAPI_IND, 2, ncci),
                                     cmd(kConnectB3Active, CAPI_RESP));
         }},
        {"null_user DISCONNECT_B3_REQ", cmd(kDisconnectB3, CAPI_REQ), 13,
         [&] {
             return null_user_answer(msg(13, kGone, kConnectB3Active, CAPI_IND, 2, ncci),
                                     cmd(kDisconnectB3, CAPI_REQ));
         }},
        {"null_user DISCONNECT_B3_RESP", cmd(kDisconnectB3, CAPI_RESP), 12,
         [&] {
             return null_user_answer(msg(15, kGone, kDisconnectB3, CAPI_IND, 2, ncci),
                                     cmd(kDisconnectB3, CAPI_RESP));
         }},
        {"null_user DISCONNECT_REQ for DISCONNECT_B3_IND", cmd(kDisconnect, CAPI_REQ), 13,
         [&] {
             return null_user_answer(msg(15, kGone, kDisconnectB3, CAPI_IND, 2, ncci),
                                     cmd(kDisconnect, CAPI_REQ));
         }},
        {"null_user DATA_B3_RESP", cmd(kDataB3, CAPI_RESP), 14,
         [&] {
             return null_user_answer(data_b3_ind(kGone, ncci, 0x66, pattern(8, 1)),
                                     cmd(kDataB3, CAPI_RESP));
         }},
        // null_device: the answers to an application whose card is gone.
        {"null_device CONNECT_B3_CONF", cmd(kConnectB3, CAPI_CONF), 14,
         [&] {
             // PLCI 1 on controller 9, 0x109. The driver gives two messages for this request, the
             // confirmation here and the DISCONNECT_IND in the next case.
             return null_device_answer(msg(13, 0, kConnectB3, CAPI_REQ, 2, plci_of(9, 1)),
                                       cmd(kConnectB3, CAPI_CONF));
         }},
        {"null_device DISCONNECT_IND", cmd(kDisconnect, CAPI_IND), 14,
         [&] {
             return null_device_answer(msg(13, 0, kConnectB3, CAPI_REQ, 2, plci_of(9, 1)),
                                       cmd(kDisconnect, CAPI_IND));
         }},
        {"null_device DATA_B3_CONF", cmd(kDataB3, CAPI_CONF), 16,
         [&] {
             Bytes req = data_b3_req(0x31);
             isdnorva::capi_put_u32(req.data() + 8, ncci_of(9, 1));
             return null_device_answer(req, cmd(kDataB3, CAPI_CONF));
         }},
        {"null_device DISCONNECT_B3_IND", cmd(kDisconnectB3, CAPI_IND), 15,
         [&] {
             return null_device_answer(msg(13, 0, kConnectB3, CAPI_RESP, 2, ncci_of(9, 1)),
                                       cmd(kDisconnectB3, CAPI_IND));
         }},
        // CleanContext: what a released application's calls get.
        {"release DISCONNECT_REQ", cmd(kDisconnect, CAPI_REQ), 13,
         [&] { return released_with(isdnorva::CONN_CONNECTED, plci, cmd(kDisconnect, CAPI_REQ)); }},
        {"release CONNECT_RESP", cmd(kConnect, CAPI_RESP), 19,
         [&] { return released_with(isdnorva::CONN_CONNECT_IND, plci, cmd(kConnect, CAPI_RESP)); }},
        {"release DISCONNECT_RESP", cmd(kDisconnect, CAPI_RESP), 12,
         [&] {
             return released_with(isdnorva::CONN_DISCONNECT_IND, plci, cmd(kDisconnect, CAPI_RESP));
         }},
        {"release CONNECT_B3_RESP", cmd(kConnectB3, CAPI_RESP), 15,
         [&] {
             return released_with(isdnorva::CONN_CONNECT_B3_IND, ncci, cmd(kConnectB3, CAPI_RESP));
         }},
        {"release DISCONNECT_B3_REQ", cmd(kDisconnectB3, CAPI_REQ), 13,
         [&] {
             return released_with(isdnorva::CONN_B3_ACTIVE, ncci, cmd(kDisconnectB3, CAPI_REQ));
         }},
        {"release DISCONNECT_B3_RESP", cmd(kDisconnectB3, CAPI_RESP), 12,
         [&] {
             return released_with(isdnorva::CONN_DISCONNECT_B3_IND, ncci,
                                  cmd(kDisconnectB3, CAPI_RESP));
         }},
        {"release DISCONNECT_REQ after DISCONNECT_B3_IND", cmd(kDisconnect, CAPI_REQ), 13,
         [&] {
             return released_with(isdnorva::CONN_DISCONNECT_B3_IND, ncci,
                                  cmd(kDisconnect, CAPI_REQ));
         }},
        // The card goes: what each table entry's application is told.
        {"card gone CONNECT_CONF", cmd(kConnect, CAPI_CONF), 14,
         [&] {
             // Entry 0 with just the controller number as address: a call that was asked for but
             // has no PLCI yet.
             return card_gone_with(isdnorva::CONN_CONNECT_REQ, 0, 1, cmd(kConnect, CAPI_CONF));
         }},
        {"card gone DISCONNECT_IND", cmd(kDisconnect, CAPI_IND), 14,
         [&] {
             return card_gone_with(isdnorva::CONN_CONNECTED, 3, plci, cmd(kDisconnect, CAPI_IND));
         }},
        {"card gone DISCONNECT_CONF", cmd(kDisconnect, CAPI_CONF), 14,
         [&] {
             return card_gone_with(isdnorva::CONN_REJECTED_OR_DISC_REQ, 3, plci,
                                   cmd(kDisconnect, CAPI_CONF));
         }},
        {"card gone CONNECT_B3_CONF", cmd(kConnectB3, CAPI_CONF), 14,
         [&] {
             return card_gone_with(isdnorva::CONN_CONNECT_B3_REQ, 3, plci,
                                   cmd(kConnectB3, CAPI_CONF));
         }},
        {"card gone DISCONNECT_B3_IND", cmd(kDisconnectB3, CAPI_IND), 15,
         [&] {
             return card_gone_with(isdnorva::CONN_B3_ACTIVE, 3, ncci, cmd(kDisconnectB3, CAPI_IND));
         }},
        {"card gone DISCONNECT_B3_CONF", cmd(kDisconnectB3, CAPI_CONF), 14,
         [&] {
             return card_gone_with(isdnorva::CONN_DISCONNECT_B3_REQ, 3, ncci,
                                   cmd(kDisconnectB3, CAPI_CONF));
         }},
        // The offering.
        {"offer withdrawn DISCONNECT_IND", cmd(kDisconnect, CAPI_IND), 14,
         [&] {
             // The first listener accepts and the answer is read from the second, index 1, which
             // is told that the call is gone.
             return offered(
                 4, [&](App& a, App&) { put(a, connect_resp(a.applid, plci_of(1, 4), 0)); }, 1,
                 cmd(kDisconnect, CAPI_IND));
         }},
        {"offer refused DISCONNECT_IND", cmd(kDisconnect, CAPI_IND), 14,
         [&] {
             // Here the first listener rejects with value 1 and is itself the one that gets the
             // DISCONNECT_IND, index 0.
             return offered(
                 5, [&](App& a, App&) { put(a, connect_resp(a.applid, plci_of(1, 5), 1)); }, 0,
                 cmd(kDisconnect, CAPI_IND));
         }},
        {"offer left DISCONNECT_CONF", cmd(kDisconnect, CAPI_CONF), 14,
         [&] {
             return offered(
                 6,
                 [&](App& a, App&) {
                     // A listener may also leave an offered call with a DISCONNECT_REQ in place of
                     // an answer. It then gets a confirmation and, in the next case, an
                     // indication, both from the driver.
                     put(a, msg(13, a.applid, kDisconnect, CAPI_REQ, 8, plci_of(1, 6)));
                 },
                 0, cmd(kDisconnect, CAPI_CONF));
         }},
        {"offer left DISCONNECT_IND", cmd(kDisconnect, CAPI_IND), 14,
         [&] {
             return offered(
                 7,
                 [&](App& a, App&) {
                     put(a, msg(13, a.applid, kDisconnect, CAPI_REQ, 8, plci_of(1, 7)));
                 },
                 0, cmd(kDisconnect, CAPI_IND));
         }},
        {"call nobody takes CONNECT_RESP", cmd(kConnect, CAPI_RESP), 19,
         [&] {
             const std::size_t mark = fake.received.size();
             // No application listens on controller 2 at this point, so the driver rejects the
             // call on its own.
             up(ta, connect_ind(2, 1, 2));
             return to_card_first(ta, mark, cmd(kConnect, CAPI_RESP));
         }},
        // The down path's own confirmations.
        {"refused request CONNECT_CONF", cmd(kConnect, CAPI_CONF), 14,
         [&] {
             App& app = add(Via::Kernel);
             put(app, msg(265, app.applid, kConnect, CAPI_REQ, 2, 1));
             return got_first(app, cmd(kConnect, CAPI_CONF));
         }},
        {"refused DATA_B3_CONF", cmd(kDataB3, CAPI_CONF), 16,
         [&] {
             App& app = add(Via::Kernel);
             Bytes req = data_b3_req(0x31);
             // A new application without a connection names this NCCI, so the request can't be
             // carried out. The confirmation still has to bring back the handle field, which makes
             // it 16 bytes and not 14.
             isdnorva::capi_put_u32(req.data() + 8, ncci);
             put(app, req, {});
             return got_first(app, cmd(kDataB3, CAPI_CONF));
         }},
        {"LISTEN_CONF", cmd(kListen, CAPI_CONF), 14,
         [&] {
             App& app = add(Via::Kernel);
             put(app, listen_req(app.applid, 1, 0));
             return got_first(app, cmd(kListen, CAPI_CONF));
         }},
        {"refused FACILITY_CONF", cmd(kFacility, CAPI_CONF), 17,
         [&] {
             App& app = add(Via::Kernel);
             Bytes req = msg(16, app.applid, kFacility, CAPI_REQ, 2, 1);
             // Selector 3 and a parameter struct of one byte: 12 + 2 + 1 + 1 is the 16 bytes of
             // the request. The adapter's refusal is switched on for this put alone.
             req[12] = 3;
             req[14] = 1;
             fake.answer = STATUS_DEVICE_BUSY;
             put(app, req);
             fake.answer = STATUS_SUCCESS;
             return got_first(app, cmd(kFacility, CAPI_CONF));
         }},
        // The up path's DATA_B3_IND, stored in its 64-bit form.
        {"stored DATA_B3_IND", cmd(kDataB3, CAPI_IND), 30,
         [&] {
             App& app = add(Via::Kernel);
             // Sent with 22 bytes of message and expected with 30, the form with the 64-bit
             // address. The next case checks that the device interface hands out the same form.
             up(passive, data_b3_ind(app.applid, ncci, 0x12, pattern(20, 3)));
             return got_first(app, cmd(kDataB3, CAPI_IND));
         }},
        {"DATA_B3_IND of the device interface", cmd(kDataB3, CAPI_IND), 30,
         [&] {
             App& app = add(Via::Win32);
             up(passive, data_b3_ind(app.applid, ncci, 0x13, pattern(20, 3)));
             return got_first(app, cmd(kDataB3, CAPI_IND));
         }},
        // MANUFACTURER messages.
        {"ADD_USER", cmd(kManufacturer, CAPI_REQ), 24,
         [&] {
             // Taken before the registration, because the notice goes to the card while add()
             // runs.
             const std::size_t mark = fake.received.size();
             applid = add(Via::Kernel).applid;
             return manu_to_card(passive, mark, orva::MANU_ORVA_ADD_USER);
         },
         [&] {
             // ApplID and the three limits of the registration, 2 bytes each: 8 bytes behind the
             // 16. The ApplID in the header is 0, as the message comes from the driver itself.
             return manufacturer(0, CAPI_REQ, 0, 1, orva::MANU_ORVA_ADD_USER,
                                 le16(applid) + le16(2) + le16(7) + le16(2048));
         }},
        {"DEL_USER", cmd(kManufacturer, CAPI_REQ), 20,
         [&] {
             App& app = add(Via::Kernel);
             applid = app.applid;
             const std::size_t mark = fake.received.size();
             release(app);
             return manu_to_card(passive, mark, orva::MANU_ORVA_DEL_USER);
         },
         [&] { return manufacturer(0, CAPI_REQ, 0, 1, orva::MANU_ORVA_DEL_USER, le32(applid)); }},
        {"OPEN_TA", cmd(kManufacturer, CAPI_REQ), 16,
         [&] {
             App& app = add(Via::Kernel);
             const std::size_t mark = fake.received.size();
             // The first listener on controller 2 makes the driver open the terminal adapter. The
             // application stays registered and listening, and the next case counts on that.
             put(app, listen_req(app.applid, 2, 1u << 1));
             return manu_to_card(ta, mark, orva::MANU_ORVA_OPEN_TA);
         },
         [&] { return manufacturer(0, CAPI_REQ, 0, 2, orva::MANU_ORVA_OPEN_TA); }},
        {"CLOSE_TA", cmd(kManufacturer, CAPI_REQ), 16,
         [&] {
             const std::size_t mark = fake.received.size();
             for (auto& app : apps) {
                 // Applications released by earlier cases are still in apps but have no context.
                 // The others take their listening back, and when the last has done so the driver
                 // closes the terminal adapter.
                 if (context_of(*app) != nullptr) {
                     put(*app, listen_req(app->applid, 2, 0));
                 }
             }
             return manu_to_card(ta, mark, orva::MANU_ORVA_CLOSE_TA);
         },
         [&] { return manufacturer(0, CAPI_REQ, 0, 2, orva::MANU_ORVA_CLOSE_TA); }},
        {"LOG_OPTION", cmd(kManufacturer, CAPI_REQ), 17,
         [&] {
             const std::size_t mark = fake.received.size();
             // The value travels as a single byte here, 17 in all, while POTS_ID below sends its
             // value as two with the low byte first.
             kernel([&] { isdnorva::F_Manufacturer(ta, orva::MANU_ORVA_LOG_OPTION, 0x39); });
             return manu_to_card(ta, mark, orva::MANU_ORVA_LOG_OPTION);
         },
         [&] { return manufacturer(0, CAPI_REQ, 0, 2, orva::MANU_ORVA_LOG_OPTION, {0x39}); }},
        {"POTS_ID", cmd(kManufacturer, CAPI_REQ), 18,
         [&] {
             const std::size_t mark = fake.received.size();
             kernel([&] { isdnorva::F_Manufacturer(passive, orva::MANU_ORVA_POTS_ID, 0x1234); });
             return manu_to_card(passive, mark, orva::MANU_ORVA_POTS_ID);
         },
         [&] { return manufacturer(0, CAPI_REQ, 0, 1, orva::MANU_ORVA_POTS_ID, le16(0x1234)); }},
        {"line settings CHANGE_PROFILE", cmd(kManufacturer, CAPI_REQ), 16 + kLineSettingsSize,
         [&] {
             const std::size_t mark = fake.received.size();
             const Bytes block = pattern(kLineSettingsSize, 7);
             // The block goes out raw behind the header, 16 + 259 = 275 bytes, to the card of
             // controller 2.
             kernel([&] { isdnorva::ISDNORVA_ISDN(capi, 2, block.data()); });
             return manu_to_card(ta, mark, orva::MANU_ORVA_CHANGE_PROFILE);
         },
         [&] {
             return manufacturer(0, CAPI_REQ, 0, 2, orva::MANU_ORVA_CHANGE_PROFILE,
                                 pattern(kLineSettingsSize, 7));
         }},
        {"outgoing call notice", cmd(kManufacturer, CAPI_REQ), 20,
         [&] {
             App& app = add(Via::Kernel);
             applid = app.applid;
             // The info mask bit is what makes the driver send the card this notice once an
             // outgoing call of the application is confirmed.
             put(app, listen_req(app.applid, 1, 0, isdnorva::INFO_MASK_EARLY_B3));
             get(app);
             const std::size_t mark = fake.received.size();
             put(app, connect_req(app.applid, 1));
             flush();
             const Bytes conf = got_first(app, cmd(kConnect, CAPI_CONF));
             // The PLCI is known only from the confirmation, so it is kept for the expected
             // message. If none came it is 0, and the comparison fails.
             notice_plci = conf.size() >= 12 ? u32_at(conf, 8) : 0;
             return manu_to_card(passive, mark, isdnorva::MANU_CARD_DISC_NOTICE);
         },
         [&] {
             // The confirmation's ApplID, message number and PLCI.
             return manufacturer(applid, CAPI_REQ, 1, 1, isdnorva::MANU_CARD_DISC_NOTICE,
                                 le32(notice_plci));
         }},
        {"AP CONF", cmd(kManufacturer, CAPI_CONF), 17,
         [&] {
             App& app = add(Via::Kernel);
             applid = app.applid;
             // Written into the card directly; the driver answers the request from it, with this
             // value as the one byte of payload. The confirmation repeats the message number 0x21.
             passive->ap_state = 1;
             put(app, manufacturer(app.applid, CAPI_REQ, 0x21, 1, orva::MANU_ORVA_AP));
             return got_first(app, cmd(kManufacturer, CAPI_CONF));
         },
         [&] { return manufacturer(applid, CAPI_CONF, 0x21, 0, orva::MANU_ORVA_AP, {1}); }},
        {"AP IND", cmd(kManufacturer, CAPI_IND), 17,
         [&] {
             App& app = add(Via::Kernel, "beta");
             applid = app.applid;
             kernel([&] { isdnorva::ISDNOrva_EnableAP(ta, 3); });
             return got_first(app, cmd(kManufacturer, CAPI_IND));
         },
         [&] { return manufacturer(applid, CAPI_IND, 1, 2, orva::MANU_ORVA_AP, {3}); }},
        {"CHANGE_NAME IND", cmd(kManufacturer, CAPI_IND), 22,
         [&] {
             App& app = add(Via::Kernel, "alpha");
             applid = app.applid;
             // From here on no adapter is called "alpha", so the cases that follow register by
             // "beta" or without a name.
             kernel([&] { isdnorva::ISDNORVA_Change_Name(capi, "alpha", "gamma"); });
             return got_first(app, cmd(kManufacturer, CAPI_IND));
         },
         [&] {
             // The new name: the application goes by it from now on.
             return manufacturer(applid, CAPI_IND, 1, 1, orva::MANU_ORVA_CHANGE_NAME,
                                 {'g', 'a', 'm', 'm', 'a', 0});
         }},
        {"CHANGE_PROFILE IND", cmd(kManufacturer, CAPI_IND), 16 + 160,
         [&] {
             App& app = add(Via::Kernel, "beta");
             applid = app.applid;
             Context* context = context_of(app);
             context->profile = context->ndis_profile;
             Bytes profile = profile_of("beta");
             // Zeroes the four bytes at offset 16. The expected message has to do the same to its
             // own copy of the profile.
             isdnorva::capi_put_u32(profile.data() + 16, 0);
             // Gives the context a stored profile whose first 88 bytes agree with those of the
             // profile passed in below.
             std::memcpy(context->ndis_profile, profile.data(), 88);
             kernel([&] {
                 EXPECT_EQ(isdnorva::ISDNORVA_Ndis(capi, "beta", profile.data(), 160), 0u);
             });
             // Taken back so that the later cases and the release find the context without the
             // profile set up by hand.
             context->profile = nullptr;
             return got_first(app, cmd(kManufacturer, CAPI_IND));
         },
         [&] {
             Bytes profile = profile_of("beta");
             isdnorva::capi_put_u32(profile.data() + 16, 0);
             return manufacturer(applid, CAPI_IND, 1, 2, orva::MANU_ORVA_CHANGE_PROFILE, profile);
         }},
        {"multilink refused CONF", cmd(kManufacturer, CAPI_CONF), 20,
         [&] {
             App& app = add(Via::Kernel);
             applid = app.applid;
             // A request of 16 + 136 bytes, zero behind the header. The refusal repeats the
             // message number 0x22 and has four zero bytes as its payload.
             put(app, manufacturer(app.applid, CAPI_REQ, 0x22, 0, orva::MANU_ORVA_REQUEST_MLP_ON,
                                   Bytes(136, 0)));
             return got_first(app, cmd(kManufacturer, CAPI_CONF));
         },
         [&] {
             return manufacturer(applid, CAPI_CONF, 0x22, 0, orva::MANU_ORVA_REQUEST_MLP_ON,
                                 le32(0));
         }},
        // Last: the terminal adapter goes; its named application learns
        // its controller, 0.
        {"ASSIGN_CONTROLLER IND", cmd(kManufacturer, CAPI_IND), 20,
         [&] {
             App& app = add(Via::Kernel, "beta");
             applid = app.applid;
             get(app);
             // The queue was emptied just before, so the message found is the one the removal
             // causes. The pointer to this adapter is of no use afterwards, which is why this case
             // has to stay the last.
             EXPECT_EQ(pc->pnp().remove("usbta"), STATUS_SUCCESS);
             return got_first(app, cmd(kManufacturer, CAPI_IND));
         },
         [&] {
             return manufacturer(applid, CAPI_IND, 1, 0, orva::MANU_ORVA_ASSIGN_CONTROLLER,
                                 le32(0));
         }},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes m = c.build();
        // Ends the test if the driver did not build the message, because the header is read next.
        // The lengths are then compared with the table and with the message's own length word.
        ASSERT_GE(m.size(), 12u);
        EXPECT_EQ(command_of(m), c.command);
        EXPECT_EQ(m.size(), c.length);
        EXPECT_EQ(u16_at(m, 0), m.size());
        if (c.documented) {
            // documented() is called only now, after build() has set the ApplID and PLCI it uses.
            EXPECT_EQ(m, c.documented());
            continue;
        }
#ifdef ORVA_HAVE_LIBCAPI20
        // Decoding and encoding again must give the same bytes, so a missing parameter or a wrong
        // struct length shows up. Done only where the library is there to build against.
        EXPECT_EQ(test::capi20_reencode(m), m);
#endif
    }
}

} // namespace
} // namespace orva::pc
