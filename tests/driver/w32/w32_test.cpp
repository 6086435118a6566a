// The Win32 device interface on a booted machine: request lengths, the
// administrator's functions, applications registered through the device,
// messages put and got, waits completed by the completion thread, cancel
// and close against completion, and a clean unload afterwards.
#include "orva/io/win32_client.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"
#include "orva/pc/simulated_pc.h"

#include "capi20.h"
#include "capi_pack.h"
#include "driver_machine.h"
#include "fake_family.h"
#include "isdnorva.h"
#include "orvalog.h"
#include "w32if.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

namespace orva::pc {
namespace {

using io::Handle;
using io::Overlapped;
using io::Privilege;
using io::Win32Client;
using isdnorva::CapiEntry;

struct Result {
    NTSTATUS status;
    ULONG bytes;
};

class W32Test : public test::DriverMachineTest {
  protected:
    W32Test() : DriverMachineTest("orva-w32-") {}
    void SetUp() override {
        machine =
            parse_machine(R"({"name": "w32", "windows": "2000", "registry": []})", "w32.json");
        boot(machine, test::Fresh::No);
        capi = driver_entry();
    }

    // Runs `body` on a system thread of the machine until the machine is idle.
    void run(const std::function<void()>& body, KPRIORITY priority = 8) {
        pc->kernel().create_thread("app", priority, body);
        pc->kernel().run_until_idle();
    }
    // An application thread above the driver's threads: they run only when
    // it waits or ends.
    static constexpr KPRIORITY kAboveDriver = 28;

    // A started overlapped request; `finished` tells whether it completed.
    struct Pending {
        KEVENT event;
        Overlapped ov;
        std::vector<std::uint8_t> out;
        NTSTATUS status() const { return ov.Status.Status; }
        ULONG bytes() const { return static_cast<ULONG>(ov.Status.Information); }
        bool finished() const { return ov.Status.Status != STATUS_PENDING; }
    };

    void start(Win32Client& client, Handle h, ULONG code, const void* in, ULONG in_length,
               ULONG out_length, Pending& p) {
        KeInitializeEvent(&p.event, NotificationEvent, FALSE);
        p.ov = Overlapped{};
        p.ov.hEvent = &p.event;
        p.out.assign(out_length, 0xEE);
        client.DeviceIoControl(h, code, in, in_length, out_length ? p.out.data() : nullptr,
                               out_length, nullptr, &p.ov);
    }

    Result call(Win32Client& client, Handle h, ULONG code, const void* in, ULONG in_length,
                void* out, ULONG out_length) {
        Pending p;
        start(client, h, code, in, in_length, out_length, p);
        EXPECT_TRUE(p.finished()) << std::hex << code;
        if (out != nullptr && out_length > 0) {
            std::memcpy(out, p.out.data(), out_length);
        }
        return {p.status(), p.bytes()};
    }

    std::uint16_t register_id(Win32Client& client, Handle h) {
        orva::CapiRegisterBlock block{};
        block.params = {2048, 2, 7, 2048};
        std::uint16_t applid = 0;
        const Result r = call(client, h, orva::IOCTL_ORVA_CAPI_REGISTER_ID, &block, sizeof block,
                              &applid, sizeof applid);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, 2u);
        return applid;
    }

    // Stores a message for the application as an adapter's up path would.
    void deliver(std::uint16_t applid, const std::vector<std::uint8_t>& message,
                 const std::vector<std::uint8_t>& data = {}) {
        isdnorva::Context* context = isdnorva::AcquireContext(capi, applid);
        ASSERT_NE(context, nullptr);
        if (data.empty()) {
            EXPECT_TRUE(isdnorva::capi_deliver_msg(capi, context, message.data()));
        } else {
            EXPECT_TRUE(
                isdnorva::capi_deliver_data_ind(capi, context, message.data(), data.data()));
        }
    }

    static std::vector<std::uint8_t> message(std::uint16_t length, std::uint16_t applid,
                                             std::uint8_t command, std::uint8_t subcommand) {
        std::vector<std::uint8_t> m(length, 0);
        m[0] = static_cast<std::uint8_t>(length);
        m[1] = static_cast<std::uint8_t>(length >> 8);
        m[2] = static_cast<std::uint8_t>(applid);
        m[3] = static_cast<std::uint8_t>(applid >> 8);
        m[4] = command;
        m[5] = subcommand;
        m[8] = 1; // controller 1
        return m;
    }

    static std::vector<std::uint8_t> data_b3_ind(std::uint16_t applid, std::uint16_t length) {
        auto m = message(22, applid, 0x86, 0x82);
        m[16] = static_cast<std::uint8_t>(length);
        m[17] = static_cast<std::uint8_t>(length >> 8);
        return m;
    }

    machine_desc::Machine machine;
    CapiEntry* capi = nullptr;
};

// Every control code with an input or output shorter than what it reads or
// writes is refused, and the caller's buffer is left as it was.
TEST_F(W32Test, ShortBuffersAreRefusedForEveryCode) {
    struct Case {
        const char* what;
        ULONG code;
        std::vector<std::uint8_t> in;
        ULONG out;
        NTSTATUS expected;
    };
    auto manu = [](std::uint32_t function, std::size_t length) {
        std::vector<std::uint8_t> b(length, 0);
        std::memcpy(b.data(), &function, std::min<std::size_t>(4, length));
        return b;
    };
    const std::vector<Case> cases = {
        {"register", orva::IOCTL_ORVA_CAPI_REGISTER, {1, 2, 3}, 0, STATUS_INVALID_PARAMETER},
        {"manufacturer 63",
         orva::IOCTL_ORVA_CAPI_GET_MANUFACTURER,
         {},
         63,
         STATUS_BUFFER_TOO_SMALL},
        {"version", orva::IOCTL_ORVA_CAPI_GET_VERSION, {}, 7, STATUS_BUFFER_TOO_SMALL},
        {"serial", orva::IOCTL_ORVA_CAPI_GET_SERIAL_NUMBER, {}, 7, STATUS_BUFFER_TOO_SMALL},
        {"profile in", orva::IOCTL_ORVA_CAPI_GET_PROFILE, {1}, 64, STATUS_INVALID_PARAMETER},
        {"profile out", orva::IOCTL_ORVA_CAPI_GET_PROFILE, {1, 0}, 63, STATUS_BUFFER_TOO_SMALL},
        {"register id in", orva::IOCTL_ORVA_CAPI_REGISTER_ID, std::vector<std::uint8_t>(31, 1), 2,
         STATUS_INVALID_PARAMETER},
        {"register id out", orva::IOCTL_ORVA_CAPI_REGISTER_ID, std::vector<std::uint8_t>(32, 0), 1,
         STATUS_BUFFER_TOO_SMALL},
        {"release id", orva::IOCTL_ORVA_CAPI_RELEASE_ID, {1}, 0, STATUS_INVALID_PARAMETER},
        {"put id", orva::IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, {12, 0, 1}, 0, STATUS_INVALID_PARAMETER},
        {"get id", orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, {1}, 64, STATUS_INVALID_PARAMETER},
        {"wait in", orva::IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL, {1}, 2, STATUS_INVALID_PARAMETER},
        {"wait out", orva::IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL, {1, 0}, 1, STATUS_BUFFER_TOO_SMALL},
        {"manufacturer head", orva::IOCTL_ORVA_MANUFACTURER, {101, 0}, 0, STATUS_INVALID_PARAMETER},
        {"loopback", orva::IOCTL_ORVA_MANUFACTURER, manu(101, 11), 0, STATUS_INVALID_PARAMETER},
        {"statistics in", orva::IOCTL_ORVA_MANUFACTURER, manu(104, 4), 72,
         STATUS_INVALID_PARAMETER},
        {"statistics out", orva::IOCTL_ORVA_MANUFACTURER, manu(104, 8), 71,
         STATUS_BUFFER_TOO_SMALL},
        {"log open", orva::IOCTL_ORVA_MANUFACTURER, manu(105, 7), 0, STATUS_INVALID_PARAMETER},
        {"log enable", orva::IOCTL_ORVA_MANUFACTURER, manu(107, 4), 0, STATUS_INVALID_PARAMETER},
        {"log option", orva::IOCTL_ORVA_MANUFACTURER, manu(108, 19), 0, STATUS_INVALID_PARAMETER},
        {"card num", orva::IOCTL_ORVA_MANUFACTURER, manu(117, 4), 3, STATUS_BUFFER_TOO_SMALL},
        {"card name", orva::IOCTL_ORVA_MANUFACTURER, manu(118, 4), 16, STATUS_INVALID_PARAMETER},
        {"card name out", orva::IOCTL_ORVA_MANUFACTURER, manu(118, 8), 0, STATUS_BUFFER_TOO_SMALL},
        {"card info", orva::IOCTL_ORVA_MANUFACTURER, manu(119, 8), 3, STATUS_BUFFER_TOO_SMALL},
        {"card instance", orva::IOCTL_ORVA_MANUFACTURER, manu(120, 4), 1, STATUS_INVALID_PARAMETER},
        {"set isdn", orva::IOCTL_ORVA_MANUFACTURER, manu(121, 266), 0, STATUS_INVALID_PARAMETER},
        {"set ndis", orva::IOCTL_ORVA_MANUFACTURER, manu(122, 155), 0, STATUS_INVALID_PARAMETER},
        {"get controller", orva::IOCTL_ORVA_MANUFACTURER, manu(123, 19), 4,
         STATUS_INVALID_PARAMETER},
        {"get controller out", orva::IOCTL_ORVA_MANUFACTURER, manu(123, 20), 3,
         STATUS_BUFFER_TOO_SMALL},
        {"change name", orva::IOCTL_ORVA_MANUFACTURER, manu(124, 35), 0, STATUS_INVALID_PARAMETER},
        {"firmware", orva::IOCTL_ORVA_MANUFACTURER, manu(125, 8), 2, STATUS_BUFFER_TOO_SMALL},
        {"mlp control", orva::IOCTL_ORVA_MANUFACTURER, manu(126, 21), 0, STATUS_INVALID_PARAMETER},
    };
    run([&] {
        Win32Client client(pc->io(), Privilege::Administrator);
        const Handle h = client.CreateFileA("\\\\.\\ISDNORVA");
        ASSERT_NE(h, io::kInvalidHandle);
        for (const Case& c : cases) {
            std::vector<std::uint8_t> out(c.out, 0xEE);
            const Result r = call(client, h, c.code, c.in.empty() ? nullptr : c.in.data(),
                                  static_cast<ULONG>(c.in.size()), out.data(), c.out);
            EXPECT_EQ(r.status, c.expected) << c.what;
            EXPECT_EQ(r.bytes, 0u) << c.what;
        }
        // Long enough, the same requests answer.
        std::array<std::uint8_t, 64> out{};
        Result r =
            call(client, h, orva::IOCTL_ORVA_CAPI_GET_MANUFACTURER, nullptr, 0, out.data(), 64);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, 9u);
        EXPECT_STREQ(reinterpret_cast<const char*>(out.data()), "ISDNORVA");
        r = call(client, h, orva::IOCTL_ORVA_CAPI_GET_SERIAL_NUMBER, nullptr, 0, out.data(), 8);
        EXPECT_EQ(r.bytes, 8u);
        EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(out.data())), 7u);
        const auto stats = manu(104, 8);
        std::array<std::uint8_t, 72> zeros{};
        r = call(client, h, orva::IOCTL_ORVA_MANUFACTURER, stats.data(), 8, zeros.data(), 72);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, 72u);
        EXPECT_EQ(zeros, (std::array<std::uint8_t, 72>{}));
        EXPECT_TRUE(client.CloseHandle(h));
    });
    pc->shutdown();
}

// The functions that change configuration or adapters, and those that reach
// the log, refuse a handle without administrator rights; an administrator's
// handle gets past the check.
TEST_F(W32Test, ProtectedFunctionsRefuseAnOrdinaryCaller) {
    const std::vector<std::uint32_t> functions = {101, 105, 107, 108, 116, 121, 122, 124, 126};
    run([&] {
        Win32Client user(pc->io(), Privilege::User);
        Win32Client admin(pc->io(), Privilege::Administrator);
        const Handle u = user.CreateFileA("\\\\.\\ISDNORVA");
        const Handle a = admin.CreateFileA("\\\\.\\ISDNORVA");
        for (std::uint32_t function : functions) {
            std::vector<std::uint8_t> in(300, 0);
            std::memcpy(in.data(), &function, 4);
            std::vector<std::uint8_t> out(400, 0);
            Result r =
                call(user, u, orva::IOCTL_ORVA_MANUFACTURER, in.data(), 300, out.data(), 400);
            EXPECT_EQ(r.status, STATUS_ACCESS_DENIED) << function;
            if (function == 105 || function == 116) {
                continue; // the log is opened below
            }
            r = call(admin, a, orva::IOCTL_ORVA_MANUFACTURER, in.data(), 300, out.data(), 400);
            EXPECT_NE(r.status, STATUS_ACCESS_DENIED) << function;
        }
        // Ordinary CAPI use and the queries stay open to every caller.
        EXPECT_NE(register_id(user, u), 0);
        std::uint32_t count = 0xFFFF;
        const std::uint32_t card_num = 117;
        EXPECT_EQ(call(user, u, orva::IOCTL_ORVA_MANUFACTURER, &card_num, 4, &count, 4).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(count, 0u);
        // The firmware version is only read: no adapter, but no refusal.
        const std::uint32_t firmware[2] = {125, 0};
        std::array<std::uint8_t, 4> version{};
        EXPECT_EQ(
            call(user, u, orva::IOCTL_ORVA_MANUFACTURER, firmware, 8, version.data(), 4).status,
            STATUS_DEVICE_DOES_NOT_EXIST);
        // The administrator opens the log; only that handle closes it.
        std::uint32_t open[2] = {105, 248};
        EXPECT_EQ(call(admin, a, orva::IOCTL_ORVA_MANUFACTURER, open, 8, nullptr, 0).status,
                  STATUS_SUCCESS);
        const std::uint32_t close = 106;
        EXPECT_EQ(call(user, u, orva::IOCTL_ORVA_MANUFACTURER, &close, 4, nullptr, 0).status,
                  STATUS_ACCESS_DENIED);
        EXPECT_EQ(capi->log->owner, admin.file_object(a));
        EXPECT_EQ(call(admin, a, orva::IOCTL_ORVA_MANUFACTURER, &close, 4, nullptr, 0).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(capi->log->owner, nullptr);
        user.CloseHandle(u);
        admin.CloseHandle(a);
    });
    pc->shutdown();
}

TEST_F(W32Test, InternalCodesAreRefusedAsOrdinaryDeviceControl) {
    run([&] {
        Win32Client client(pc->io(), Privilege::Administrator);
        const Handle h = client.CreateFileA("\\\\.\\ISDNORVA");
        for (ULONG code : {orva::IOCTL_ORVA_CAPI_PUT_MESSAGE, orva::IOCTL_ORVA_CAPI_GET_MESSAGE,
                           orva::IOCTL_ORVA_NDIS_REGISTER, orva::IOCTL_ORVA_NDIS_RELEASE,
                           orva::IOCTL_ORVA_NDIS_PUT_MESSAGE, orva::IOCTL_ORVA_NDIS_GET_MESSAGE}) {
            std::array<std::uint8_t, 64> buffer{};
            EXPECT_EQ(call(client, h, code, buffer.data(), 64, buffer.data(), 64).status,
                      STATUS_ILLEGAL_FUNCTION)
                << std::hex << code;
        }
        const std::uint32_t unknown = 0x80012FF0;
        EXPECT_EQ(call(client, h, unknown, nullptr, 0, nullptr, 0).status, STATUS_NOT_SUPPORTED);
        // Right after the open the handle has its context: a per-handle
        // register is refused until it is released.
        const std::uint16_t params[4] = {2048, 1, 7, 2048};
        EXPECT_EQ(call(client, h, orva::IOCTL_ORVA_CAPI_REGISTER, params, 8, nullptr, 0).status,
                  STATUS_TOO_MANY_SESSIONS);
        EXPECT_EQ(call(client, h, orva::IOCTL_ORVA_CAPI_RELEASE, nullptr, 0, nullptr, 0).status,
                  STATUS_INVALID_HANDLE);
        EXPECT_EQ(call(client, h, orva::IOCTL_ORVA_CAPI_REGISTER, params, 8, nullptr, 0).status,
                  STATUS_SUCCESS);
        client.CloseHandle(h);
    });
    EXPECT_EQ(capi->w32_contexts, nullptr);
    pc->shutdown();
}

// Register by id, put, get, and a wait that the completion thread answers
// when a message arrives.
TEST_F(W32Test, RegisterPutGetAndWaitForSignal) {
    Win32Client* client = nullptr;
    Handle h{};
    std::uint16_t applid = 0;
    Pending wait;
    run([&] {
        client = new Win32Client(pc->io(), Privilege::User);
        h = client->CreateFileA("\\\\.\\ISDNORVA");
        applid = register_id(*client, h);
        ASSERT_NE(applid, 0);
        // A LISTEN_REQ goes down; refusals travel only in confirmations:
        // this machine has no controller 1.
        auto listen = message(26, applid, 0x05, 0x80);
        EXPECT_EQ(
            call(*client, h, orva::IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, listen.data(), 26, nullptr, 0)
                .status,
            STATUS_SUCCESS);
        std::array<std::uint8_t, 14> conf{};
        EXPECT_EQ(
            call(*client, h, orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &applid, 2, conf.data(), 14)
                .status,
            STATUS_SUCCESS);
        EXPECT_EQ(conf[4], 0x05);
        EXPECT_EQ(conf[5], 0x81);
        EXPECT_EQ(isdnorva::capi_get_u16(conf.data() + 12), 0x2007);
        // A message whose length claims more than was given, and a
        // DATA_B3_REQ whose data is not all there, are refused.
        auto liar = message(26, applid, 0x05, 0x80);
        EXPECT_EQ(
            call(*client, h, orva::IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, liar.data(), 20, nullptr, 0)
                .status,
            STATUS_INVALID_PARAMETER);
        auto data_req = message(22, applid, 0x86, 0x80);
        data_req[16] = 100;
        data_req.resize(22 + 99);
        EXPECT_EQ(call(*client, h, orva::IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, data_req.data(),
                       static_cast<ULONG>(data_req.size()), nullptr, 0)
                      .status,
                  STATUS_INVALID_PARAMETER);
        // Another application's id is not this handle's.
        auto other = message(26, static_cast<std::uint16_t>(applid + 1), 0x05, 0x80);
        EXPECT_EQ(
            call(*client, h, orva::IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, other.data(), 26, nullptr, 0)
                .status,
            STATUS_INVALID_HANDLE);
        std::array<std::uint8_t, 256> out{};
        EXPECT_EQ(
            call(*client, h, orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &applid, 2, out.data(), 256)
                .status,
            isdnorva::STATUS_NO_MESSAGE_WAITING);
        start(*client, h, orva::IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL, &applid, 2, 2, wait);
    });
    EXPECT_FALSE(wait.finished());
    run([&] { deliver(applid, message(14, applid, 0x05, 0x81)); });
    EXPECT_EQ(wait.status(), STATUS_SUCCESS);
    EXPECT_EQ(wait.bytes(), 0u);
    run([&] {
        // With the message waiting, a wait answers at once with its length.
        std::uint16_t length = 0;
        Result r = call(*client, h, orva::IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL, &applid, 2, &length, 2);
        EXPECT_EQ(r.bytes, 2u);
        EXPECT_EQ(length, 14);
        std::array<std::uint8_t, 14> small{};
        r = call(*client, h, orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &applid, 2, small.data(), 13);
        EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
        r = call(*client, h, orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &applid, 2, small.data(), 14);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, 14u);
        EXPECT_EQ(small[5], 0x81);
        // A DATA_B3_IND comes with its data behind it and Data64 pointing there.
        std::vector<std::uint8_t> data(100);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(i * 7);
        }
        deliver(applid, data_b3_ind(applid, 100), data);
        Pending p;
        start(*client, h, orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &applid, 2, 200, p);
        EXPECT_EQ(p.status(), STATUS_SUCCESS);
        ASSERT_EQ(p.bytes(), 130u);
        const std::vector<std::uint8_t>& got = p.out;
        EXPECT_EQ(got[0], 30);
        std::uint64_t data64 = 0;
        std::memcpy(&data64, got.data() + 22, 8);
        EXPECT_EQ(data64, reinterpret_cast<std::uintptr_t>(got.data() + 30));
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 30, got.begin() + 130), data);
        std::uint32_t data32 = 1;
        std::memcpy(&data32, got.data() + 12, 4);
        EXPECT_EQ(data32, 0u);
        EXPECT_EQ(call(*client, h, orva::IOCTL_ORVA_CAPI_RELEASE_ID, &applid, 2, nullptr, 0).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(isdnorva::AcquireContext(capi, applid), nullptr);
        EXPECT_EQ(call(*client, h, orva::IOCTL_ORVA_CAPI_RELEASE_ID, &applid, 2, nullptr, 0).status,
                  STATUS_INVALID_HANDLE);
        client->CloseHandle(h);
        delete client;
    });
    pc->shutdown();
}

// An application that fetches nothing: a request whose confirmation would
// not fit in its queue is refused with 0x1103 (queue full) and leaves
// nothing behind; a message that finds the queue full is lost, and the
// next get says so once (0x1105, queue overflow) before the messages that
// did fit.
TEST_F(W32Test, AFullQueueRefusesRequestsAndTellsOfALostMessage) {
    Win32Client* client = nullptr;
    Handle h{};
    std::uint16_t applid = 0;
    run([&] {
        client = new Win32Client(pc->io(), Privilege::User);
        h = client->CreateFileA("\\\\.\\ISDNORVA");
        orva::CapiRegisterBlock block{};
        block.params = {1024, 1, 1, 128};
        ASSERT_EQ(call(*client, h, orva::IOCTL_ORVA_CAPI_REGISTER_ID, &block, sizeof block, &applid,
                       sizeof applid)
                      .status,
                  STATUS_SUCCESS);
        isdnorva::Context* context = isdnorva::AcquireContext(capi, applid);
        ASSERT_NE(context, nullptr);
        std::size_t stored = 0;
        const auto ind = message(14, applid, 0x08, 0x82);
        while (isdnorva::capi_deliver_msg(capi, context, ind.data())) {
            ++stored;
        }
        ASSERT_GT(stored, 0u);
        auto listen = message(26, applid, 0x05, 0x80);
        EXPECT_EQ(
            call(*client, h, orva::IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, listen.data(), 26, nullptr, 0)
                .status,
            STATUS_TOO_MANY_COMMANDS);
        std::array<std::uint8_t, 64> out{};
        EXPECT_EQ(call(*client, h, orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &applid, 2, out.data(), 64)
                      .status,
                  STATUS_DATA_OVERRUN);
        std::size_t got = 0;
        for (;;) {
            const Result r =
                call(*client, h, orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &applid, 2, out.data(), 64);
            if (r.status != STATUS_SUCCESS) {
                EXPECT_EQ(r.status, isdnorva::STATUS_NO_MESSAGE_WAITING);
                break;
            }
            EXPECT_EQ(out[4], 0x08);
            ++got;
        }
        EXPECT_EQ(got, stored);
        client->CloseHandle(h);
        delete client;
    });
    pc->shutdown();
}

// ReadFile and WriteFile use the handle's default application, registered
// on first use; a read waits until a message comes.
TEST_F(W32Test, ReadAndWriteThroughTheDefaultApplication) {
    Win32Client* client = nullptr;
    Handle h{};
    KEVENT event;
    Overlapped ov;
    std::array<std::uint8_t, 64> buffer{};
    run([&] {
        client = new Win32Client(pc->io(), Privilege::User);
        h = client->CreateFileA("\\\\.\\ISDNORVA");
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        ov.hEvent = &event;
        EXPECT_FALSE(client->ReadFile(h, buffer.data(), 64, nullptr, &ov));
        EXPECT_EQ(client->last_error(), io::ERROR_IO_PENDING);
    });
    ASSERT_EQ(ov.Status.Status, STATUS_PENDING);
    isdnorva::Context* context = capi->slots[isdnorva::MAX_SLOTS - 1].context;
    ASSERT_NE(context, nullptr);
    // The default application: 2048 bytes of messages, one connection,
    // seven blocks of 2048 bytes.
    EXPECT_EQ(context->msg_buffer_size, 2048);
    EXPECT_EQ(context->max_connections, 1);
    EXPECT_EQ(context->max_blocks, 7);
    EXPECT_EQ(context->block_length, 2048);
    EXPECT_EQ(context->named, 0);
    const std::uint16_t applid = context->applid;
    run([&] { deliver(applid, message(16, applid, 0xFF, 0x82)); });
    EXPECT_EQ(ov.Status.Status, STATUS_SUCCESS);
    EXPECT_EQ(ov.Status.Information, 16u);
    EXPECT_EQ(buffer[4], 0xFF);
    // A DATA_B3_IND read: its data directly behind it, Data64 their address
    // in the reader's buffer.
    run([&] {
        const std::vector<std::uint8_t> payload = {9, 8, 7, 6, 5};
        deliver(applid, data_b3_ind(applid, 5), payload);
        ULONG read = 0;
        EXPECT_TRUE(client->ReadFile(h, buffer.data(), 64, &read, nullptr));
        EXPECT_EQ(read, 35u);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 30, buffer.begin() + 35), payload);
        std::uint64_t data64 = 0;
        std::memcpy(&data64, buffer.data() + 22, 8);
        EXPECT_EQ(data64, reinterpret_cast<std::uintptr_t>(buffer.data() + 30));
    });
    run([&] {
        // The write takes the handle's application whatever id it carries.
        auto listen = message(26, 999, 0x05, 0x80);
        ULONG written = 7;
        EXPECT_TRUE(client->WriteFile(h, listen.data(), 26, &written, nullptr));
        EXPECT_EQ(written, 0u);
        EXPECT_FALSE(client->WriteFile(h, listen.data(), 11, nullptr, nullptr));
        EXPECT_EQ(client->last_error(), io::ERROR_INVALID_PARAMETER);
        client->CloseHandle(h);
        delete client;
    });
    EXPECT_EQ(isdnorva::AcquireContext(capi, applid), nullptr);
    pc->shutdown();
}

// A cancel and a completion meet in either order; the request completes once.
TEST_F(W32Test, CancelAgainstCompletionInBothOrders) {
    Win32Client* client = nullptr;
    Handle h{};
    std::uint16_t applid = 0;
    Pending first, second;
    run([&] {
        client = new Win32Client(pc->io(), Privilege::User);
        h = client->CreateFileA("\\\\.\\ISDNORVA");
        applid = register_id(*client, h);
        start(*client, h, orva::IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL, &applid, 2, 2, first);
    });
    ASSERT_FALSE(first.finished());
    // The message arrives and the cancel follows before the completion
    // thread has run: the cancel wins and the notification finds nothing.
    run(
        [&] {
            deliver(applid, message(14, applid, 0x05, 0x81));
            client->CancelIo(h);
        },
        kAboveDriver);
    EXPECT_EQ(first.status(), STATUS_CANCELLED);
    // The completion thread answers first; the cancel then finds nothing.
    run([&] {
        std::array<std::uint8_t, 16> out{};
        EXPECT_EQ(call(*client, h, orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &applid, 2, out.data(), 16)
                      .status,
                  STATUS_SUCCESS);
        start(*client, h, orva::IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL, &applid, 2, 2, second);
    });
    ASSERT_FALSE(second.finished());
    run([&] { deliver(applid, message(14, applid, 0x05, 0x81)); });
    EXPECT_EQ(second.status(), STATUS_SUCCESS);
    run([&] {
        client->CancelIo(h);
        client->CloseHandle(h);
        delete client;
    });
    EXPECT_EQ(second.status(), STATUS_SUCCESS);
    pc->shutdown();
}

// Closing a handle with two applications and waiting requests cancels the
// requests and releases both applications.
TEST_F(W32Test, CloseWithRequestsPendingReleasesEverything) {
    Win32Client* client = nullptr;
    Handle h{};
    std::uint16_t one = 0, two = 0;
    Pending wait;
    KEVENT event;
    Overlapped ov;
    std::array<std::uint8_t, 64> buffer{};
    run([&] {
        client = new Win32Client(pc->io(), Privilege::User);
        h = client->CreateFileA("\\\\.\\ISDNORVA");
        one = register_id(*client, h);
        two = register_id(*client, h);
        start(*client, h, orva::IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL, &two, 2, 2, wait);
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        ov.hEvent = &event;
        client->ReadFile(h, buffer.data(), 64, nullptr, &ov);
    });
    ASSERT_NE(one, two);
    ASSERT_FALSE(wait.finished());
    ASSERT_EQ(ov.Status.Status, STATUS_PENDING);
    run(
        [&] {
            // A message queued for the completion thread must not outlive
            // the context it names.
            deliver(two, message(14, two, 0x05, 0x81));
            client->CloseHandle(h);
            delete client;
        },
        kAboveDriver);
    EXPECT_EQ(wait.status(), STATUS_CANCELLED);
    EXPECT_EQ(ov.Status.Status, STATUS_CANCELLED);
    EXPECT_EQ(isdnorva::AcquireContext(capi, one), nullptr);
    EXPECT_EQ(isdnorva::AcquireContext(capi, two), nullptr);
    EXPECT_EQ(capi->w32_contexts, nullptr);
    EXPECT_TRUE(IsListEmpty(&capi->w32_queue.head));
    pc->shutdown();
}

// MANUFACTURER_SET_NDIS hands the whole channel profile, its link entries
// included, to the application of the line, as far as its entry count goes.
TEST_F(W32Test, SetNdisPassesTheWholeProfile) {
    std::strcpy(capi->card_names[0], "LINE1");
    std::vector<std::uint8_t> command(20 + 160 + 8, 0);
    command[0] = 122;
    std::strcpy(reinterpret_cast<char*>(command.data() + 4), "LINE1");
    std::uint8_t* profile = command.data() + 20;
    std::strcpy(reinterpret_cast<char*>(profile), "LINE1");
    profile[16] = 1;     // the line selector
    profile[134] = 1;    // one link entry
    profile[136] = 24;   // of 24 bytes
    profile[137] = 0x55; // an answer link
    profile[160] = 24;   // bytes behind the last entry are not the profile's
    run([&] {
        isdnorva::Context* context = nullptr;
        std::uint16_t applid = 0;
        ASSERT_EQ(isdnorva::ISDNORVA_capi_register(capi, 2048, 1, 4, 1532, &context, &applid,
                                                   isdnorva::NAMED, "LINE1",
                                                   isdnorva::SLOTS_DESCENDING),
                  0);
        context->profile = context->ndis_profile;
        context->ndis_profile[16] = 1;
        Win32Client admin(pc->io(), Privilege::Administrator);
        const Handle h = admin.CreateFileA("\\\\.\\ISDNORVA");
        EXPECT_EQ(call(admin, h, orva::IOCTL_ORVA_MANUFACTURER, command.data(),
                       static_cast<ULONG>(command.size()), nullptr, 0)
                      .status,
                  STATUS_SUCCESS);
        const isdnorva::u8* m = nullptr;
        ASSERT_EQ(isdnorva::ISDNORVA_capi_get_message(capi, applid, &m), 0);
        ASSERT_EQ(isdnorva::capi_get_u16(m), 16 + 160);
        EXPECT_EQ(isdnorva::capi_get_u32(m + 12), orva::MANU_ORVA_CHANGE_PROFILE);
        EXPECT_EQ(std::vector<std::uint8_t>(m + 16, m + 16 + 160),
                  std::vector<std::uint8_t>(profile, profile + 160));
        // A profile whose entries run past the bytes sent is not passed on.
        command.resize(20 + 150);
        EXPECT_EQ(call(admin, h, orva::IOCTL_ORVA_MANUFACTURER, command.data(),
                       static_cast<ULONG>(command.size()), nullptr, 0)
                      .status,
                  STATUS_SUCCESS);
        EXPECT_EQ(isdnorva::ISDNORVA_capi_get_message(capi, applid, &m), 0x1104);
        admin.CloseHandle(h);
        isdnorva::ISDNORVA_capi_release(capi, applid);
    });
    pc->shutdown();
}

// A firmware update request reaches the down path only from a handle an
// administrator opened; the requests every application sends go from any.
TEST_F(W32Test, FirmwareUpdateRequestsNeedAnAdministratorsHandle) {
    struct Case {
        std::uint32_t function;
        Privilege privilege;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {orva::MANU_ORVA_DOWNLOAD_REQ, Privilege::User, STATUS_ACCESS_DENIED},
        {orva::MANU_ORVA_DOWNLOAD_DATA, Privilege::User, STATUS_ACCESS_DENIED},
        {orva::MANU_ORVA_DOWNLOAD_REQ, Privilege::Administrator, STATUS_SUCCESS},
        {orva::MANU_ORVA_LOG_STRING, Privilege::User, STATUS_SUCCESS},
    };
    run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.function);
            Win32Client client(pc->io(), c.privilege);
            const Handle h = client.CreateFileA("\\\\.\\ISDNORVA");
            const std::uint16_t applid = register_id(client, h);
            auto m = message(24, applid, 0xFF, 0x80);
            std::memcpy(m.data() + 12, &c.function, 4);
            m[16] = 3;
            EXPECT_EQ(
                call(client, h, orva::IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, m.data(), 24, nullptr, 0)
                    .status,
                c.expected);
            client.CloseHandle(h);
        }
    });
    pc->shutdown();
}

// Without the adapter a function names (an index past the number of
// controllers given, a line 0, an unknown name), each answers as its own.
TEST_F(W32Test, ManufacturerFunctionsAnswerForAnAdapterThatIsNotThere) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> words; // the command, from its function code
        ULONG out;
        NTSTATUS expected;
        ULONG bytes;
    };
    const Case cases[] = {
        {"loopback", {101, 0, 1}, 0, STATUS_DEVICE_DOES_NOT_EXIST, 0},
        {"statistics", {104, 0}, 72, STATUS_SUCCESS, 72},
        {"card name past the count", {118, 0}, 16, STATUS_DEVICE_DOES_NOT_EXIST, 0},
        {"card info", {119, 0}, 4, STATUS_DEVICE_DOES_NOT_EXIST, 0},
        {"card instance", {120, 0}, 4, STATUS_DEVICE_DOES_NOT_EXIST, 0},
        {"set isdn line 0", std::vector<std::uint32_t>(67, 0), 0, STATUS_DEVICE_DOES_NOT_EXIST, 0},
        {"get controller of no name",
         {123, 0x454E4F4E, 0, 0, 0},
         4,
         STATUS_DEVICE_DOES_NOT_EXIST,
         0},
        {"change name from nothing", std::vector<std::uint32_t>(9, 0), 0,
         STATUS_DEVICE_DOES_NOT_EXIST, 0},
        {"firmware", {125, 0}, 4, STATUS_DEVICE_DOES_NOT_EXIST, 0},
    };
    run([&] {
        Win32Client admin(pc->io(), Privilege::Administrator);
        const Handle h = admin.CreateFileA("\\\\.\\ISDNORVA");
        for (Case c : cases) {
            SCOPED_TRACE(c.what);
            if (c.words[0] == 0) {
                c.words[0] = c.words.size() == 67 ? 121 : 124;
            }
            std::vector<std::uint8_t> out(c.out, 0xEE);
            const Result r = call(admin, h, orva::IOCTL_ORVA_MANUFACTURER, c.words.data(),
                                  static_cast<ULONG>(4 * c.words.size()), out.data(), c.out);
            EXPECT_EQ(r.status, c.expected);
            EXPECT_EQ(r.bytes, c.bytes);
        }
        admin.CloseHandle(h);
    });
    pc->shutdown();
}

// The interface on a machine with two adapters behind the recording family.
class W32AdapterTest : public test::DriverMachineTest {
  protected:
    W32AdapterTest() : DriverMachineTest("orva-w32-adapters-") {}
    // The machine registers the driver for CAPI under the alias device name.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(boot_two_adapters("w32a", capi, passive, ta, R"({
            "key": "HKLM\\Software\\CAPI20\\Orva",
            "values": { "Manufacturer": "ISDNOrva", "DeviceName": "ORVACAPI" } })"));
        log_everything();
    }

    void run(const std::function<void()>& body) {
        pc->kernel().create_thread("app", 8, body);
        pc->kernel().run_until_idle();
    }
    // A device control request on `device` from a system thread, for the
    // handle whose file object is `file` (none: the kernel's own); its
    // status and the bytes it returned.
    // What it wrote goes to `answer` when one is given.
    Result control(PDEVICE_OBJECT device, PFILE_OBJECT file, std::vector<std::uint32_t> words,
                   ULONG out_length, std::vector<std::uint8_t>* answer = nullptr,
                   ULONG code = orva::IOCTL_ORVA_MANUFACTURER) {
        std::vector<std::uint8_t> out(out_length, 0xEE);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        io::IoManager::Request request;
        request.major = IRP_MJ_DEVICE_CONTROL;
        request.control_code = code;
        request.input = words.data();
        request.input_length = static_cast<ULONG>(4 * words.size());
        request.output = out_length != 0 ? out.data() : nullptr;
        request.output_length = out_length;
        request.event = &done;
        request.iosb = &iosb;
        request.mode = UserMode;
        PIRP irp = pc->io().build_request(device, file, request);
        if (irp == nullptr) {
            ADD_FAILURE() << "no IRP";
            return {STATUS_INSUFFICIENT_RESOURCES, 0};
        }
        if (IoCallDriver(device, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        if (answer != nullptr) {
            *answer = out;
        }
        return {iosb.Status, static_cast<ULONG>(iosb.Information)};
    }
    PDEVICE_OBJECT control_device() { return pc->io().lookup_device("\\Device\\ISDNORVA"); }
    // A manufacturer command: the function code, then `name` at offset 4 in
    // a field of `field` bytes.
    static std::vector<std::uint32_t> named_command(std::uint32_t function, const char* name,
                                                    std::size_t field = 16) {
        std::vector<std::uint32_t> words(1 + field / 4, 0);
        words[0] = function;
        std::memcpy(words.data() + 1, name, std::strlen(name));
        return words;
    }

    test::FakeAdapterFamily fake;
    test::FakeFamilyInstall install{fake};
    CapiEntry* capi = nullptr;
    isdnorva::Card* passive = nullptr;
    isdnorva::Card* ta = nullptr;
};

// A request on an adapter's device is no request of the interface: it ends
// at once, successful and empty, with its log line; the same request on the
// control device is served.
TEST_F(W32AdapterTest, ARequestOnAnAdapterDeviceEndsEmptyWithItsLogLine) {
    run([&] {
        Win32Client user(pc->io(), Privilege::User);
        const Handle h = user.CreateFileA("\\\\.\\ISDNORVA");
        const Result wrong = control(passive->device, user.file_object(h), {119, 0}, 4);
        EXPECT_EQ(wrong.status, STATUS_SUCCESS);
        EXPECT_EQ(wrong.bytes, 0u);
        const Result right = control(control_device(), user.file_object(h), {119, 0}, 4);
        EXPECT_EQ(right.status, STATUS_SUCCESS);
        EXPECT_EQ(right.bytes, 4u);
        user.CloseHandle(h);
    });
    EXPECT_TRUE(logged("W32 IO CONTROL - WRONG DEVICE"));
}

// A loopback is refused while a B channel is in use, and otherwise goes to
// the adapter on or off.
TEST_F(W32AdapterTest, LoopbackIsRefusedWhileABChannelIsInUse) {
    struct Case {
        const char* what;
        std::uint8_t channel_state;
        std::uint32_t on;
        NTSTATUS expected;
        std::size_t loop_on;
        std::size_t loop_off;
    };
    const Case cases[] = {
        {"B channel in use", orva::kChannelStateBInUse, 1, STATUS_DEVICE_BUSY, 0, 0},
        {"idle, on", 0, 1, STATUS_SUCCESS, 1, 0},
        {"idle, off", 0, 0, STATUS_SUCCESS, 1, 1},
    };
    run([&] {
        Win32Client admin(pc->io(), Privilege::Administrator);
        const Handle h = admin.CreateFileA("\\\\.\\ISDNORVA");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            passive->channel_state = c.channel_state;
            EXPECT_EQ(control(control_device(), admin.file_object(h), {101, 0, c.on}, 0).status,
                      c.expected);
            EXPECT_EQ(fake.manufacturer_count(orva::MANU_ORVA_LOOP_ON), c.loop_on);
            EXPECT_EQ(fake.manufacturer_count(orva::MANU_ORVA_LOOP_OFF), c.loop_off);
        }
        passive->channel_state = 0;
        admin.CloseHandle(h);
    });
}

// Get-controller walks the controller numbers in order: the number of the
// adapter of that name; 0 when a removed adapter's number comes first; no
// such device when no adapter has the name.
TEST_F(W32AdapterTest, GetControllerAnswersInControllerOrder) {
    struct Case {
        const char* name;
        bool alpha_removed; // controller 1
        NTSTATUS expected;
        std::vector<std::uint8_t> controller;
    };
    const Case cases[] = {
        {"alpha", false, STATUS_SUCCESS, {1, 0, 0, 0}},
        {"beta", false, STATUS_SUCCESS, {2, 0, 0, 0}},
        {"gamma", false, STATUS_DEVICE_DOES_NOT_EXIST, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"beta", true, STATUS_SUCCESS, {0, 0, 0, 0}},
        {"gamma", true, STATUS_SUCCESS, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.alpha_removed && capi->cards[0] != nullptr) {
            ASSERT_EQ(pc->pnp().remove("isa0"), STATUS_SUCCESS);
        }
        run([&] {
            Win32Client user(pc->io(), Privilege::User);
            const Handle h = user.CreateFileA("\\\\.\\ISDNORVA");
            std::vector<std::uint8_t> answer;
            const Result r =
                control(control_device(), user.file_object(h),
                        named_command(orva::MANUFACTURER_GET_CONTROLLER, c.name), 4, &answer);
            EXPECT_EQ(r.status, c.expected);
            EXPECT_EQ(r.bytes, c.expected == STATUS_SUCCESS ? 4u : 0u);
            EXPECT_EQ(answer, c.controller);
            user.CloseHandle(h);
        });
    }
}

// Set-ISDN through the device hands the settings block to the adapter of
// the line it names, inside the request; a line without adapter takes it
// quietly.
TEST_F(W32AdapterTest, SetIsdnReachesTheAdapterOfItsLine) {
    struct Case {
        std::uint32_t line;
        int instance; // -1: none
    };
    const Case cases[] = {{1, 0}, {2, 1}, {3, -1}};
    std::vector<std::uint8_t> block(259);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 3 + 1);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::uint32_t> command(2 + (block.size() + 3) / 4, 0);
        command[0] = orva::MANUFACTURER_SET_ISDN;
        command[1] = c.line;
        std::memcpy(command.data() + 2, block.data(), block.size());
        const std::size_t mark = fake.received.size();
        run([&] {
            Win32Client admin(pc->io(), Privilege::Administrator);
            const Handle h = admin.CreateFileA("\\\\.\\ISDNORVA");
            const Result r = control(control_device(), admin.file_object(h), command, 0);
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.bytes, 0u);
            admin.CloseHandle(h);
        });
        ASSERT_EQ(fake.received.size(), mark + (c.instance < 0 ? 0 : 1));
        if (c.instance >= 0) {
            const std::vector<std::uint8_t>& m = fake.received[mark].bytes;
            EXPECT_EQ(fake.received[mark].instance, c.instance);
            ASSERT_EQ(m.size(), 16u + block.size());
            EXPECT_EQ(m[4], 0xFF);
            EXPECT_EQ(m[5], 0x80);
            EXPECT_EQ(isdnorva::capi_get_u32(m.data() + 8), c.line);
            EXPECT_EQ(isdnorva::capi_get_u32(m.data() + 12), orva::MANU_ORVA_CHANGE_PROFILE);
            EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 16, m.end()), block);
        }
    }
}

// The profile of a controller that is there, and the count of controller
// 0, are answered; a controller number without an adapter fails the
// request, which CAPI2032 turns into 0x2002.
TEST_F(W32AdapterTest, TheProfileOfAControllerThatIsNotThereFails) {
    struct Case {
        std::uint32_t controller;
        NTSTATUS status;
    };
    const Case cases[] = {
        {0, STATUS_SUCCESS},
        {1, STATUS_SUCCESS},
        {2, STATUS_SUCCESS},
        {3, STATUS_DEVICE_DOES_NOT_EXIST},
        {9, STATUS_DEVICE_DOES_NOT_EXIST},
        {15, STATUS_DEVICE_DOES_NOT_EXIST},
        {0x10001, STATUS_DEVICE_DOES_NOT_EXIST},
        {200, STATUS_DEVICE_DOES_NOT_EXIST},
    };
    run([&] {
        Win32Client user(pc->io(), Privilege::User);
        const Handle h = user.CreateFileA("\\\\.\\ISDNORVA");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.controller);
            std::vector<std::uint8_t> profile;
            const Result r = control(control_device(), user.file_object(h), {c.controller}, 64,
                                     &profile, orva::IOCTL_ORVA_CAPI_GET_PROFILE);
            EXPECT_EQ(r.status, c.status);
            if (c.status == STATUS_SUCCESS) {
                EXPECT_EQ(r.bytes, 64u);
                EXPECT_EQ(isdnorva::capi_get_u16(profile.data()), 2);
            }
        }
        user.CloseHandle(h);
    });
}

// The CAPI alias device answers every request as the control device does,
// for a handle opened on it.
TEST_F(W32AdapterTest, TheAliasDeviceAnswersAsTheControlDevice) {
    struct Case {
        const char* what;
        ULONG code;
        std::vector<std::uint32_t> words;
        ULONG out;
    };
    const Case cases[] = {
        {"card count", orva::IOCTL_ORVA_MANUFACTURER, {orva::MANUFACTURER_GET_CARD_NUM}, 4},
        {"card name", orva::IOCTL_ORVA_MANUFACTURER, {orva::MANUFACTURER_GET_CARD_NAME, 1}, 16},
        {"card info", orva::IOCTL_ORVA_MANUFACTURER, {orva::MANUFACTURER_GET_CARD_INFO, 1}, 4},
        {"controller by name", orva::IOCTL_ORVA_MANUFACTURER,
         named_command(orva::MANUFACTURER_GET_CONTROLLER, "beta"), 4},
        {"profile", orva::IOCTL_ORVA_CAPI_GET_PROFILE, {2}, 64},
        {"manufacturer", orva::IOCTL_ORVA_CAPI_GET_MANUFACTURER, {}, 64},
    };
    PDEVICE_OBJECT alias = pc->io().lookup_device("\\Device\\ORVACAPI");
    ASSERT_NE(alias, nullptr);
    run([&] {
        Win32Client user(pc->io(), Privilege::User);
        const Handle control_handle = user.CreateFileA("\\\\.\\ISDNORVA");
        const Handle alias_handle = user.CreateFileA("\\\\.\\ORVACAPI");
        ASSERT_NE(alias_handle, io::kInvalidHandle);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<std::uint8_t> expected;
            std::vector<std::uint8_t> got;
            const Result direct = control(control_device(), user.file_object(control_handle),
                                          c.words, c.out, &expected, c.code);
            const Result aliased =
                control(alias, user.file_object(alias_handle), c.words, c.out, &got, c.code);
            EXPECT_EQ(direct.status, STATUS_SUCCESS);
            EXPECT_NE(direct.bytes, 0u);
            EXPECT_EQ(aliased.status, direct.status);
            EXPECT_EQ(aliased.bytes, direct.bytes);
            EXPECT_EQ(got, expected);
        }
        // An application registered through the alias is the driver's.
        orva::CapiRegisterBlock block{};
        block.params = {2048, 2, 7, 2048};
        std::vector<std::uint32_t> words(sizeof block / 4);
        std::memcpy(words.data(), &block, sizeof block);
        std::vector<std::uint8_t> applid;
        EXPECT_EQ(control(alias, user.file_object(alias_handle), words, 2, &applid,
                          orva::IOCTL_ORVA_CAPI_REGISTER_ID)
                      .status,
                  STATUS_SUCCESS);
        const isdnorva::u16 id = isdnorva::capi_get_u16(applid.data());
        EXPECT_NE(isdnorva::AcquireContext(capi, id), nullptr);
        user.CloseHandle(alias_handle);
        EXPECT_EQ(isdnorva::AcquireContext(capi, id), nullptr);
        user.CloseHandle(control_handle);
    });
}

// A kernel caller opens the device and sends internal requests.
struct KernelCaller {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;

    struct Sent {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        bool finished() const { return iosb.Status != STATUS_PENDING; }
    };

    void send(io::IoManager& io, ULONG code, const void* in, ULONG in_length, void* out,
              ULONG out_length, Sent& sent) {
        KeInitializeEvent(&sent.event, NotificationEvent, FALSE);
        sent.iosb.Status = STATUS_PENDING;
        io::IoManager::Request request;
        request.major = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        request.control_code = code;
        request.input = in;
        request.input_length = in_length;
        request.output = out;
        request.output_length = out_length;
        request.event = &sent.event;
        request.iosb = &sent.iosb;
        request.mode = KernelMode;
        PIRP irp = io.build_request(device, file, request);
        ASSERT_NE(irp, nullptr);
        if (IoCallDriver(device, irp) != STATUS_PENDING) {
            EXPECT_TRUE(sent.finished());
        }
    }
};

// The WAN miniport's register, put, get and release, and the per-handle put
// and get whose buffers come by token.
TEST_F(W32Test, InternalRequestsOfKernelCallers) {
    std::strcpy(capi->card_names[0], "LINE1");
    KernelCaller k;
    std::vector<std::uint8_t> profile(1024, 0);
    std::strcpy(reinterpret_cast<char*>(profile.data()), "LINE1");
    profile[16] = 1;
    const std::uint32_t token = pc->kernel().tokens().issue(profile.data());
    std::array<std::uint8_t, 6> answer{};
    std::uint16_t applid = 0;
    KernelCaller::Sent get;
    std::array<std::uint8_t, 64> got{};
    run([&] {
        ASSERT_EQ(
            pc->io().open_file("\\Device\\ISDNORVA", Privilege::Administrator, KernelMode, &k.file),
            STATUS_SUCCESS);
        k.device = IoGetRelatedDeviceObject(k.file);
        KernelCaller::Sent sent;
        // Without room for the answer, and with an unknown profile token.
        k.send(pc->io(), orva::IOCTL_ORVA_NDIS_REGISTER, answer.data(), 5, nullptr, token, sent);
        EXPECT_EQ(sent.iosb.Status, STATUS_BUFFER_TOO_SMALL);
        k.send(pc->io(), orva::IOCTL_ORVA_NDIS_REGISTER, answer.data(), 6, answer.data(), 0x7777,
               sent);
        EXPECT_EQ(sent.iosb.Status, STATUS_INVALID_PARAMETER);
        k.send(pc->io(), orva::IOCTL_ORVA_NDIS_REGISTER, answer.data(), 6, answer.data(), token,
               sent);
        ASSERT_EQ(sent.iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(sent.iosb.Information, 6u);
        std::memcpy(&applid, answer.data(), 2);
        isdnorva::Context* context = isdnorva::AcquireContext(capi, applid);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->ndis_client, 1);
        EXPECT_EQ(context->block_length, 1532);
        EXPECT_EQ(context->profile, context->ndis_profile);
        EXPECT_EQ(context->ndis_profile[16], 1);
        // A second register on the same handle would lose the first.
        k.send(pc->io(), orva::IOCTL_ORVA_NDIS_REGISTER, answer.data(), 6, answer.data(), token,
               sent);
        EXPECT_EQ(sent.iosb.Status, STATUS_TOO_MANY_SESSIONS);
        // The line's client is bound to a controller this machine does
        // not have: the LISTEN_REQ is confirmed with its refusal.
        auto listen = message(26, applid, 0x05, 0x80);
        k.send(pc->io(), orva::IOCTL_ORVA_NDIS_PUT_MESSAGE, listen.data(), 26, nullptr, 0, sent);
        EXPECT_EQ(sent.iosb.Status, STATUS_SUCCESS);
        KernelCaller::Sent refusal;
        k.send(pc->io(), orva::IOCTL_ORVA_NDIS_GET_MESSAGE, nullptr, 0, got.data(), 64, refusal);
        ASSERT_TRUE(refusal.finished());
        EXPECT_EQ(refusal.iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(got[5], 0x81);
        EXPECT_EQ(isdnorva::capi_get_u16(got.data() + 12), 0x2002);
        got.fill(0);
        k.send(pc->io(), orva::IOCTL_ORVA_NDIS_GET_MESSAGE, nullptr, 0, got.data(), 64, get);
    });
    ASSERT_FALSE(get.finished());
    run([&] { deliver(applid, message(14, applid, 0x05, 0x81)); });
    EXPECT_EQ(get.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(get.iosb.Information, 14u);
    EXPECT_EQ(got[5], 0x81);
    run([&] {
        KernelCaller::Sent sent;
        k.send(pc->io(), orva::IOCTL_ORVA_NDIS_RELEASE, nullptr, 0, nullptr, 0, sent);
        EXPECT_EQ(sent.iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(isdnorva::AcquireContext(capi, applid), nullptr);
        // The per-handle get with its two buffers by token registers the
        // handle's default application and takes a DATA_B3_IND apart.
        std::array<std::uint8_t, 64> msg{};
        std::array<std::uint8_t, 64> data{};
        const std::uint32_t pointers[2] = {pc->kernel().tokens().issue(msg.data()),
                                           pc->kernel().tokens().issue(data.data())};
        KernelCaller::Sent pend;
        k.send(pc->io(), orva::IOCTL_ORVA_CAPI_GET_MESSAGE, pointers, 8, nullptr, 0, pend);
        EXPECT_FALSE(pend.finished());
        isdnorva::Context* fresh = capi->slots[isdnorva::MAX_SLOTS - 1].context;
        ASSERT_NE(fresh, nullptr);
        const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};
        deliver(fresh->applid, data_b3_ind(fresh->applid, 5), payload);
        KeWaitForSingleObject(&pend.event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(pend.iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(pend.iosb.Information, 30u + 5u); // the message and its data
        EXPECT_EQ(msg[0], 30);
        EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 5), payload);
        std::uint64_t data64 = 0;
        std::memcpy(&data64, msg.data() + 22, 8);
        EXPECT_EQ(data64, reinterpret_cast<std::uintptr_t>(data.data()));
        // The per-handle put takes the data from its own token.
        auto req = message(22, 0, 0x86, 0x80);
        req[16] = 5;
        std::memcpy(msg.data(), req.data(), 22);
        k.send(pc->io(), orva::IOCTL_ORVA_CAPI_PUT_MESSAGE, pointers, 8, nullptr, 0, sent);
        EXPECT_EQ(sent.iosb.Status, STATUS_SUCCESS);
        std::memcpy(msg.data() + 2, "\0\0", 2);
        k.send(pc->io(), orva::IOCTL_ORVA_CAPI_PUT_MESSAGE, pointers, 7, nullptr, 0, sent);
        EXPECT_EQ(sent.iosb.Status, STATUS_INVALID_PARAMETER);
        pc->kernel().tokens().release(pointers[0]);
        pc->kernel().tokens().release(pointers[1]);
        pc->io().cleanup_file(k.file);
        ObDereferenceObject(k.file);
    });
    pc->kernel().run_until_idle();
    pc->kernel().tokens().release(token);
    EXPECT_EQ(capi->w32_contexts, nullptr);
    pc->shutdown();
}

// The completion thread's 100 nodes run out: further notifications are
// dropped, the message stays and the next request finds it at once.
TEST_F(W32Test, NotificationsBeyondTheNodePoolAreDroppedHarmlessly) {
    Win32Client* client = nullptr;
    Handle h{};
    std::uint16_t applid = 0;
    run(
        [&] {
            client = new Win32Client(pc->io(), Privilege::User);
            h = client->CreateFileA("\\\\.\\ISDNORVA");
            applid = register_id(*client, h);
            // Deliver 101 messages before the completion thread runs.
            for (int i = 0; i < 101; ++i) {
                deliver(applid, message(12, applid, 0x05, 0x81));
            }
            EXPECT_TRUE(IsListEmpty(&capi->free_nodes.head));
        },
        kAboveDriver);
    run([&] {
        std::array<std::uint8_t, 16> out{};
        for (int i = 0; i < 101; ++i) {
            ASSERT_EQ(
                call(*client, h, orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &applid, 2, out.data(), 16)
                    .status,
                STATUS_SUCCESS)
                << i;
        }
        EXPECT_EQ(call(*client, h, orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &applid, 2, out.data(), 16)
                      .status,
                  isdnorva::STATUS_NO_MESSAGE_WAITING);
        client->CloseHandle(h);
        delete client;
    });
    std::size_t free_nodes = 0;
    for (PLIST_ENTRY e = capi->free_nodes.head.Flink; e != &capi->free_nodes.head; e = e->Flink) {
        ++free_nodes;
    }
    EXPECT_EQ(free_nodes, 100u);
    pc->shutdown();
}

// The log holder's pending read and its waiting requests are cancelled when
// it closes its handle; the log is let go.
TEST_F(W32Test, ClosingTheLogHolderCancelsItsReadAndReleasesTheLog) {
    Win32Client* admin = nullptr;
    Handle h{};
    Pending read;
    run([&] {
        admin = new Win32Client(pc->io(), Privilege::Administrator);
        h = admin->CreateFileA("\\\\.\\ISDNORVA");
        const std::uint32_t open[2] = {105, 248};
        ASSERT_EQ(call(*admin, h, orva::IOCTL_ORVA_MANUFACTURER, open, 8, nullptr, 0).status,
                  STATUS_SUCCESS);
        // The log holder has no default application.
        EXPECT_EQ(capi->w32_contexts, nullptr);
        const std::uint32_t log_read = 116;
        start(*admin, h, orva::IOCTL_ORVA_MANUFACTURER, &log_read, 4, 4096, read);
    });
    ASSERT_FALSE(read.finished());
    run([&] {
        admin->CloseHandle(h);
        delete admin;
    });
    EXPECT_EQ(read.status(), STATUS_CANCELLED);
    EXPECT_EQ(capi->log->owner, nullptr);
    pc->shutdown();
}

// Closing the log cancels the holder's pending read, so the records that
// follow reach no handle that gave the log up, and the next reader is served.
TEST_F(W32Test, ClosingTheLogCancelsThePendingReadAndLetsTheNextReaderIn) {
    Win32Client* admin = nullptr;
    Handle h{};
    Pending first, second;
    const std::uint32_t open[2] = {105, 248};
    const std::uint32_t close = 106;
    const std::uint32_t log_read = 116;
    run([&] {
        admin = new Win32Client(pc->io(), Privilege::Administrator);
        h = admin->CreateFileA("\\\\.\\ISDNORVA");
        ASSERT_EQ(call(*admin, h, orva::IOCTL_ORVA_MANUFACTURER, open, 8, nullptr, 0).status,
                  STATUS_SUCCESS);
        start(*admin, h, orva::IOCTL_ORVA_MANUFACTURER, &log_read, 4, 4096, first);
    });
    ASSERT_FALSE(first.finished());
    run([&] {
        EXPECT_EQ(call(*admin, h, orva::IOCTL_ORVA_MANUFACTURER, &close, 4, nullptr, 0).status,
                  STATUS_SUCCESS);
    });
    EXPECT_EQ(first.status(), STATUS_CANCELLED);
    run([&] {
        ASSERT_EQ(call(*admin, h, orva::IOCTL_ORVA_MANUFACTURER, open, 8, nullptr, 0).status,
                  STATUS_SUCCESS);
        start(*admin, h, orva::IOCTL_ORVA_MANUFACTURER, &log_read, 4, 4096, second);
    });
    EXPECT_FALSE(second.finished());
    run([&] {
        admin->CloseHandle(h);
        delete admin;
    });
    EXPECT_EQ(second.status(), STATUS_CANCELLED);
    pc->shutdown();
}

TEST(Info2W32Err, MapsCapiInfoToStatus) {
    const std::vector<std::pair<std::uint32_t, NTSTATUS>> cases = {
        {0x0000, STATUS_SUCCESS},
        {0x1001, STATUS_TOO_MANY_SESSIONS},
        {0x1002, STATUS_INVALID_PARAMETER},
        {0x1004, STATUS_BUFFER_TOO_SMALL},
        {0x1101, STATUS_INVALID_HANDLE},
        {0x1102, STATUS_ILLEGAL_FUNCTION},
        {0x1104, STATUS_SUCCESS},
        {0x1107, STATUS_DEVICE_BUSY},
        {0x1108, STATUS_INSUFFICIENT_RESOURCES},
        {0x2002, STATUS_SUCCESS},
        {0x3301, STATUS_SUCCESS},
        {0xABCD1101, STATUS_INVALID_HANDLE},
    };
    for (const auto& [info, status] : cases) {
        EXPECT_EQ(isdnorva::info2w32err(info), status) << std::hex << info;
    }
}

// Every info value the driver turns into a failed request reaches an
// application of CAPI2032 as the same value: through the driver's table,
// the Win32 error the system gives the status, and the library's table.
// The driver's table merges four values of the message exchange into their
// registration kin; those come back as that kin.
TEST(Info2W32Err, ReachesTheApplicationAsTheInfoTheDriverMeant) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> merged = {
        {0x1106, 0x1002},
        {0x1108, 0x1008},
        {0x110A, 0x100A},
        {0x110B, 0x100B},
    };
    unsigned failing = 0;
    for (std::uint32_t info = 0x1000; info <= 0x1FFF; ++info) {
        const NTSTATUS status = isdnorva::info2w32err(info);
        if (NT_SUCCESS(status)) {
            continue;
        }
        ++failing;
        std::uint32_t meant = info;
        for (const auto& [from, to] : merged) {
            if (from == info) {
                meant = to;
            }
        }
        EXPECT_EQ(orva::capidll::ErrorWin32ToCAPI(io::nt_status_to_win32_error(status)), meant)
            << std::hex << info;
    }
    EXPECT_GT(failing, 0u);
}

} // namespace
} // namespace orva::pc
