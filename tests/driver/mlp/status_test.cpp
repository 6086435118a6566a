// The bundle's status and records through the Win32 interface: the
// multilink control's GET_STATUS and ADD_LINK, and the bundle-on, bundle-off
// and status records that a log reader gets through LOG_READ.
#include "bundle_machine.h"

#include "orva/driver_log.h"
#include "orva/io/win32_client.h"

namespace orva::pc::link_test {
namespace {

using io::Handle;
using io::Overlapped;
using io::Privilege;
using io::Win32Client;

struct Record {
    u8 type;
    u8 argument;
    Bytes bytes; // from the time field on
};

class Status : public BundleTest {
  protected:
    void SetUp() override {
        BundleTest::SetUp();
        admin = std::make_unique<Win32Client>(pc->io(), Privilege::Administrator);
        on_thread([&] { handle = admin->CreateFileA(orva::kWin32DevicePath); });
    }
    void TearDown() override {
        on_thread([&] { admin->CloseHandle(handle); });
        admin.reset();
        BundleTest::TearDown();
    }

    // A manufacturer request that completes at once: its status, and the
    // bytes it returned in `out`.
    NTSTATUS manufacturer_request(const void* in, ULONG in_length, Bytes* out = nullptr) {
        NTSTATUS status = STATUS_PENDING;
        on_thread([&] {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            Overlapped ov{};
            ov.hEvent = &event;
            admin->DeviceIoControl(handle, orva::IOCTL_ORVA_MANUFACTURER, in, in_length,
                                   out != nullptr ? out->data() : nullptr,
                                   out != nullptr ? static_cast<ULONG>(out->size()) : 0, nullptr,
                                   &ov);
            status = ov.Status.Status;
            if (out != nullptr && status == STATUS_SUCCESS) {
                out->resize(ov.Status.Information);
            }
        });
        return status;
    }

    NTSTATUS control(u16 bundle, u32 operation, u16 link = 0, Bytes* out = nullptr) {
        orva::MlpControlCommand command{};
        command.function = orva::MANUFACTURER_MLP_CONTROL;
        command.bundle_id = bundle;
        command.link_applid = link;
        command.operation = operation;
        return manufacturer_request(&command, sizeof command, out);
    }

    struct Bod {
        u8 add_percent;
        u8 drop_percent;
        u16 add_period;
        u16 drop_period;
    };
    NTSTATUS set_bod(u16 bundle, const Bod& bod) {
        orva::MlpControlCommand command{};
        command.function = orva::MANUFACTURER_MLP_CONTROL;
        command.bundle_id = bundle;
        command.operation = orva::MLP_CONTROL_SET_BOD;
        command.add_percent = bod.add_percent;
        command.drop_percent = bod.drop_percent;
        command.add_period = bod.add_period;
        command.drop_period = bod.drop_period;
        return manufacturer_request(&command, sizeof command);
    }

    orva::MlpStatus status_of(u16 bundle) {
        Bytes out(orva::kMlpStatusSize, 0xEE);
        EXPECT_EQ(control(bundle, orva::MLP_CONTROL_GET_STATUS, 0, &out), STATUS_SUCCESS);
        EXPECT_EQ(out.size(), orva::kMlpStatusSize);
        orva::MlpStatus status{};
        std::memcpy(&status, out.data(), std::min(out.size(), sizeof status));
        return status;
    }

    void open_log() {
        orva::LogOpenCommand open{};
        open.function = orva::MANUFACTURER_LOG_OPEN;
        open.record_size = 1000;
        ASSERT_EQ(manufacturer_request(&open, sizeof open), STATUS_SUCCESS);
    }
    void close_log() {
        const u32 close = orva::MANUFACTURER_LOG_CLOSE;
        ASSERT_EQ(manufacturer_request(&close, sizeof close), STATUS_SUCCESS);
    }

    // Every bundle record the log reader gets, in order, by LOG_READ.
    std::vector<Record> read_bundle_records() {
        std::vector<Record> out;
        for (int round = 0; round < 64; ++round) {
            KEVENT event;
            Overlapped ov{};
            Bytes buffer(16384, 0);
            const u32 read = orva::MANUFACTURER_LOG_READ;
            on_thread([&] {
                KeInitializeEvent(&event, NotificationEvent, FALSE);
                ov.hEvent = &event;
                admin->DeviceIoControl(handle, orva::IOCTL_ORVA_MANUFACTURER, &read, sizeof read,
                                       buffer.data(), static_cast<ULONG>(buffer.size()), nullptr,
                                       &ov);
            });
            if (ov.Status.Status == STATUS_PENDING) {
                settle(600);
            }
            if (ov.Status.Status != STATUS_SUCCESS) {
                on_thread([&] { admin->CancelIo(handle); });
                settle();
                break;
            }
            const u32 count = capi_get_u32(buffer.data());
            std::size_t at = 4;
            for (u32 i = 0; i < count && at + orva::kLogRecordHeadSize <= buffer.size(); ++i) {
                const u16 length = capi_get_u16(buffer.data() + at + 8);
                const u8 type = buffer[at + 10];
                if (type >= 9 && type <= 11) {
                    out.push_back(
                        {type, buffer[at + 11],
                         Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                               buffer.begin() + static_cast<std::ptrdiff_t>(at + length))});
                }
                at += length;
            }
            if (count == 0) {
                break;
            }
        }
        return out;
    }

    std::unique_ptr<Win32Client> admin;
    Handle handle{};
};

ProfileSpec two_dial_links() {
    ProfileSpec spec;
    spec.dial_multilink = 1;
    spec.links = {{.kind = kDial, .controller = "c0", .call_number = "31"},
                  {.kind = kDial, .controller = "c1", .call_number = "32"}};
    return spec;
}

TEST_F(Status, GetStatusAndAddLinkWorkThroughTheWin32Interface) {
    ASSERT_NO_FATAL_FAILURE(open_log());
    u32 ncci = 0;
    const u16 client = dialled_bundle(two_dial_links(), &ncci);
    DevMLP* bundle = bundle_of(client);
    ASSERT_NE(bundle, nullptr);
    MP* first = slave(client, 1);
    MP* second = slave(client, 2);

    orva::MlpStatus status = status_of(client);
    EXPECT_EQ(status.mode, orva::MLP_MODE_DIAL);
    EXPECT_EQ(status.link_count, 3);
    EXPECT_EQ(status.links[0].applid, client);
    EXPECT_EQ(status.links[0].line, 1);
    EXPECT_EQ(status.links[0].status, orva::MLP_LINK_RUNNING);
    EXPECT_STREQ(status.links[0].controller_name, "alpha");
    EXPECT_EQ(status.links[1].applid, first->applid);
    EXPECT_STREQ(status.links[1].controller_name, "c0");
    EXPECT_EQ(status.links[2].applid, second->applid);
    EXPECT_EQ(status.links[2].status, orva::MLP_LINK_IDLE);
    EXPECT_EQ(status.add_period, 60);
    EXPECT_EQ(status.drop_period, 60);
    EXPECT_EQ(status.nominal_bandwidth, 8000u);

    // The user adds the second slave: it dials the client's number.
    const std::size_t mark = fake.received.size();
    EXPECT_EQ(control(client, orva::MLP_CONTROL_ADD_LINK, second->applid), STATUS_SUCCESS);
    const auto reqs = sent(second->applid, isdnorva::CAPI_CONNECT, CAPI_REQ, mark);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(capi_get_u16(reqs[0].data() + 12), 2) << "the master's CIP";
    EXPECT_EQ(Bytes(reqs[0].begin() + 14, reqs[0].begin() + 18), (Bytes{3, 0x80, '2', '1'}));
#ifdef ORVA_HAVE_LIBCAPI20
    EXPECT_EQ(test::capi20_reencode(reqs[0]), reqs[0]);
#endif
    EXPECT_EQ(second->state, isdnorva::MP_DIALLING);
    EXPECT_EQ(bundle->busy, 1);
    EXPECT_EQ(status_of(client).links[2].status, orva::MLP_LINK_DIALLING);
    // A link already dialling, or an unknown one, is not dialled again.
    EXPECT_EQ(control(client, orva::MLP_CONTROL_ADD_LINK, second->applid), STATUS_SUCCESS);
    EXPECT_EQ(control(client, orva::MLP_CONTROL_ADD_LINK, 0x7777), STATUS_SUCCESS);
    EXPECT_EQ(sent(second->applid, isdnorva::CAPI_CONNECT, CAPI_REQ, mark).size(), 1u);
    // The adapter's second data area is the slave's now.
    EXPECT_EQ(alpha->mlp_data_used[0] + alpha->mlp_data_used[1], 2);

    // Requests the control refuses.
    Bytes out(orva::kMlpStatusSize);
    EXPECT_EQ(control(0x7777, orva::MLP_CONTROL_GET_STATUS, 0, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(control(client, 140), STATUS_NOT_SUPPORTED);
    Bytes small(orva::kMlpStatusSize - 1);
    EXPECT_EQ(control(client, orva::MLP_CONTROL_GET_STATUS, 0, &small), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(Status, SetBodStoresTheSettingsAndTellsTheClient) {
    u32 ncci = 0;
    const u16 client = dialled_bundle(two_dial_links(), &ncci);
    ASSERT_NE(bundle_of(client), nullptr);
    client_got(client); // what the call brought
    ASSERT_EQ(set_bod(client, {50, 20, 30, 40}), STATUS_SUCCESS);
    orva::MlpStatus status = status_of(client);
    EXPECT_EQ(status.add_percent, 50);
    EXPECT_EQ(status.drop_percent, 20);
    EXPECT_EQ(status.add_period, 30);
    EXPECT_EQ(status.drop_period, 40);
    EXPECT_EQ(status.link_add_threshold, 4000);
    EXPECT_EQ(status.link_drop_threshold, 1600);
    // One connected link, the master.
    EXPECT_EQ(status.add_threshold, 4000u);
    EXPECT_EQ(status.drop_threshold, 1600u);
    const auto got = client_got(client);
    ASSERT_EQ(got.size(), 1u);
    const Bytes expected = {22,
                            0,
                            static_cast<u8>(client),
                            static_cast<u8>(client >> 8),
                            0xFF,
                            0x82,
                            1,
                            0,
                            alpha->controller,
                            0,
                            0,
                            0,
                            0x42,
                            0,
                            0,
                            0x80,
                            50,
                            20,
                            30,
                            0,
                            40,
                            0};
    EXPECT_EQ(got[0], expected);

    // Settings out of range change nothing and tell the client nothing.
    const Bod refused[] = {{50, 20, 0, 40},    {50, 20, 30, 0},   {50, 20, 5000, 40},
                           {50, 20, 30, 1201}, {255, 20, 30, 40}, {50, 9, 30, 40},
                           {101, 20, 30, 40}};
    for (const Bod& bod : refused) {
        EXPECT_EQ(set_bod(client, bod), STATUS_INVALID_PARAMETER)
            << int(bod.add_percent) << " " << int(bod.drop_percent) << " " << bod.add_period << " "
            << bod.drop_period;
    }
    status = status_of(client);
    EXPECT_EQ(status.add_percent, 50);
    EXPECT_EQ(status.add_period, 30);
    EXPECT_EQ(status.drop_period, 40);
    EXPECT_TRUE(client_got(client).empty());
    // The bounds themselves are taken.
    EXPECT_EQ(set_bod(client, {10, 100, 5, 1200}), STATUS_SUCCESS);
    EXPECT_EQ(status_of(client).drop_period, 1200);
    EXPECT_EQ(set_bod(0x7777, {50, 20, 30, 40}), STATUS_INVALID_PARAMETER);
}

TEST_F(Status, DropLinkEndsARunningSlaveOnly) {
    u32 slave_plci = 0;
    const u16 client = bundle_with_slave_call(answer_spec(2), &slave_plci);
    DevMLP* bundle = bundle_of(client);
    ASSERT_NE(bundle, nullptr);
    MP* running = slave(client, 1);
    MP* idle = slave(client, 2);
    std::size_t mark = fake.received.size();
    // Not yet running: nothing.
    EXPECT_EQ(control(client, orva::MLP_CONTROL_DROP_LINK, running->applid), STATUS_SUCCESS);
    EXPECT_EQ(fake.received.size(), mark);
    ASSERT_NO_FATAL_FAILURE(connect_slave(running));
    mark = fake.received.size();
    EXPECT_EQ(control(client, orva::MLP_CONTROL_DROP_LINK, idle->applid), STATUS_SUCCESS);
    EXPECT_EQ(control(client, orva::MLP_CONTROL_DROP_LINK, 0x7777), STATUS_SUCCESS);
    EXPECT_EQ(fake.received.size(), mark);
    EXPECT_EQ(bundle->drop_settle, 0u);

    EXPECT_EQ(control(client, orva::MLP_CONTROL_DROP_LINK, running->applid), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(bundle->drop_settle, 1u);
    EXPECT_EQ(running->drop_requested, 1);
    EXPECT_EQ(running->ring_next, nullptr);
    // LCP Terminate-Request; a peer that never answers loses the call after 3 s.
    const Bytes terminate = last_frame(running);
    ASSERT_GE(terminate.size(), 8u);
    EXPECT_EQ(Bytes(terminate.begin(), terminate.begin() + 5), (Bytes{0xFF, 3, 0xC0, 0x21, 5}));
    settle(2900);
    EXPECT_TRUE(sent(running->applid, isdnorva::CAPI_DISCONNECT_B3, CAPI_REQ, mark).empty());
    settle(200);
    EXPECT_EQ(sent(running->applid, isdnorva::CAPI_DISCONNECT_B3, CAPI_REQ, mark).size(), 1u);
    EXPECT_EQ(idle->state, isdnorva::MP_IDLE);
}

TEST_F(Status, ALogReaderGetsTheBundleOnStatusAndOffRecords) {
    ASSERT_NO_FATAL_FAILURE(open_log());
    u32 ncci = 0;
    const u16 client = dialled_bundle(two_dial_links(), &ncci);
    DevMLP* bundle = bundle_of(client);
    ASSERT_NE(bundle, nullptr);
    settle(1000); // one cycle
    const u32 plci = ncci & 0xFFFF;
    const u16 master = bundle->master->applid;
    up(message(15, master, isdnorva::CAPI_DISCONNECT_B3, CAPI_IND, ncci));
    up(message(14, master, isdnorva::CAPI_DISCONNECT, CAPI_IND, plci));
    ASSERT_EQ(put(client, message(12, client, isdnorva::CAPI_DISCONNECT_B3, CAPI_RESP, ncci)), 0);
    ASSERT_EQ(put(client, message(12, client, isdnorva::CAPI_DISCONNECT, CAPI_RESP, plci)), 0);
    settle();

    const std::vector<Record> records = read_bundle_records();
    std::vector<u8> types;
    for (const Record& r : records) {
        types.push_back(r.type);
        EXPECT_EQ(r.argument, orva::MLP_MODE_DIAL);
        EXPECT_EQ(capi_get_u16(r.bytes.data() + 12), client);
        if (r.type == 10) {
            EXPECT_EQ(r.bytes.size(), 14u);
        } else {
            ASSERT_EQ(r.bytes.size(), 46u);
            EXPECT_STREQ(reinterpret_cast<const char*>(r.bytes.data() + 14), "Bundle One");
        }
    }
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), 9) << "bundle on, when the client accepted the B3 connection";
    EXPECT_EQ(types.back(), 10) << "bundle off, when the client answered the DISCONNECT_IND";
    EXPECT_NE(std::find(types.begin(), types.end(), 11), types.end()) << "the cycle's status";
}

TEST_F(Status, ABundleUpWhenTheLogIsOpenedWritesItsBundleOnRecordAgain) {
    u32 ncci = 0;
    const u16 client = dialled_bundle(two_dial_links(), &ncci);
    // No reader: no records.
    settle(1000);
    ASSERT_NO_FATAL_FAILURE(open_log());
    settle(1000);
    std::vector<Record> records = read_bundle_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().type, 9);
    EXPECT_EQ(capi_get_u16(records.front().bytes.data() + 12), client);
    ASSERT_NO_FATAL_FAILURE(close_log());
    (void)ncci;
}

TEST_F(Status, AnAddedLinkDialsWithNumbersOfThirtyTwoCharacters) {
    const std::string digits(32, '8');
    ProfileSpec spec = two_dial_links();
    spec.links[0].own_number = digits;
    spec.links[0].own_subaddress = digits;
    spec.links[0].call_subaddress = digits;
    u32 ncci = 0;
    const u16 client = dialled_bundle(spec, &ncci);
    MP* link = slave(client, 1);
    ASSERT_NE(link, nullptr);
    const std::size_t mark = fake.received.size();
    ASSERT_EQ(control(client, orva::MLP_CONTROL_ADD_LINK, link->applid), STATUS_SUCCESS);
    const auto reqs = sent(link->applid, isdnorva::CAPI_CONNECT, CAPI_REQ, mark);
    ASSERT_EQ(reqs.size(), 1u);
    // Header, CIP, called "21", calling, both subaddresses with their AFI,
    // the HDLC B protocol and four empty structures.
    EXPECT_EQ(reqs[0].size(), 14u + 4u + 35u + 35u + 35u + 11u + 4u);
#ifdef ORVA_HAVE_LIBCAPI20
    EXPECT_EQ(test::capi20_reencode(reqs[0]), reqs[0]);
#endif
}

struct DialProtocolCase {
    const char* name;
    u8 protocol;
    Bytes b_protocol; // the structure of the slave's CONNECT_REQ
};

class DialProtocol : public Status, public ::testing::WithParamInterface<DialProtocolCase> {};

TEST_P(DialProtocol, AnAddedLinkDialsWithTheProfilesBProtocol) {
    ProfileSpec spec = two_dial_links();
    spec.dial_protocol = GetParam().protocol;
    u32 ncci = 0;
    const u16 client = dialled_bundle(spec, &ncci);
    MP* link = slave(client, 1);
    ASSERT_NE(link, nullptr);
    const std::size_t mark = fake.received.size();
    ASSERT_EQ(control(client, orva::MLP_CONTROL_ADD_LINK, link->applid), STATUS_SUCCESS);
    const auto reqs = sent(link->applid, isdnorva::CAPI_CONNECT, CAPI_REQ, mark);
    ASSERT_EQ(reqs.size(), 1u);
    const Bytes& m = reqs[0];
    // CIP, called number, calling (empty: no own number), the subaddresses.
    std::size_t at = 14;
    for (int i = 0; i < 4; ++i) {
        ASSERT_LT(at, m.size());
        at += 1u + m[at];
    }
    const Bytes& expected = GetParam().b_protocol;
    ASSERT_LE(at + expected.size(), m.size());
    EXPECT_EQ(Bytes(m.begin() + static_cast<std::ptrdiff_t>(at),
                    m.begin() + static_cast<std::ptrdiff_t>(at + expected.size())),
              expected);
#ifdef ORVA_HAVE_LIBCAPI20
    EXPECT_EQ(test::capi20_reencode(m), m);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Profile, DialProtocol,
    ::testing::Values(DialProtocolCase{"Hdlc", 0, {10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
                      DialProtocolCase{"X75", 1, {15, 0, 0, 0, 0, 0, 0, 0, 5, 3, 1, 8, 2, 0, 0, 0}},
                      DialProtocolCase{"V120", 2, {23, 0, 0, 9, 0, 0, 0, 8,   0x00, 0xFA, 8, 0,
                                                   0,  0, 0, 0, 5, 0, 1, 128, 7,    0,    0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orva::pc::link_test

namespace orva::pc::link_test {
namespace {

// A clearing asked for while an added link's request is outstanding is
// carried out when the answer comes, also when the answer is an error.
struct PendingCase {
    const char* name;
    bool b3;  // the CONNECT_B3_REQ is outstanding, else the CONNECT_REQ
    u16 info; // of its confirmation
};

class PendingDisconnect : public Status, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingDisconnect, IsCarriedOutWhenTheConfirmationArrives) {
    const PendingCase& c = GetParam();
    u32 ncci = 0;
    const u16 client = dialled_bundle(two_dial_links(), &ncci);
    MP* link = slave(client, 1);
    ASSERT_EQ(control(client, orva::MLP_CONTROL_ADD_LINK, link->applid), STATUS_SUCCESS);
    if (c.b3) {
        flush();
        ASSERT_EQ(link->state, isdnorva::MP_CALL_SETUP);
        fake.answering = test::Answering::Off;
        up(message(12, link->applid, isdnorva::CAPI_CONNECT_ACTIVE, CAPI_IND, link->address));
        ASSERT_EQ(link->state, isdnorva::MP_B3_REQUESTED);
    } else {
        fake.answering = test::Answering::Off;
    }
    // The client closes its connection: every dial slave is to go.
    ASSERT_EQ(put(client, message(13, client, isdnorva::CAPI_DISCONNECT_B3, CAPI_REQ, ncci)), 0);
    EXPECT_EQ(link->disconnect_pending, 1);
    const std::size_t mark = fake.received.size();
    const u32 plci = c.b3 ? link->address : alpha->controller | 0x500u;
    Bytes conf =
        message(14, link->applid, c.b3 ? isdnorva::CAPI_CONNECT_B3 : isdnorva::CAPI_CONNECT,
                CAPI_CONF, c.b3 && c.info == 0 ? plci | 0x10000 : plci);
    capi_put_u16(conf.data() + 12, c.info);
    up(conf);
    const bool clears_call = !c.b3 || c.info != 0;
    EXPECT_EQ(sent(link->applid, isdnorva::CAPI_DISCONNECT, CAPI_REQ, mark).size(),
              clears_call ? 1u : 0u);
    EXPECT_EQ(sent(link->applid, isdnorva::CAPI_DISCONNECT_B3, CAPI_REQ, mark).size(),
              clears_call ? 0u : 1u);
    EXPECT_EQ(link->state, clears_call ? isdnorva::MP_CLEARING : isdnorva::MP_B3_CLEARING);
    EXPECT_EQ(link->disconnect_pending, 0);
}

INSTANTIATE_TEST_SUITE_P(Link, PendingDisconnect,
                         ::testing::Values(PendingCase{"WhileDialling", false, 0},
                                           PendingCase{"WhileB3IsRequested", true, 0},
                                           PendingCase{"WhenB3Fails", true, 0x3301}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orva::pc::link_test
