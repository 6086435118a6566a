// The bundle's status and records through the Win32 interface: the
// multilink control's GET_STATUS and ADD_LINK, and the bundle-on, bundle-off
// and status records that a log reader gets through LOG_READ.
#include "bundle_machine.h"

#include "admin_device.h"
#include "orva/driver_log.h"

namespace orva::pc::link_test {
namespace {

using io::Overlapped;

struct Record {
    u8 type;
    u8 argument;
    Bytes bytes; // from the time field on
};

class Status : public BundleTest {
  protected:
    void SetUp() override {
        BundleTest::SetUp();
        admin = std::make_unique<test::AdminDevice>(*pc);
    }
    void TearDown() override {
        admin.reset();
        BundleTest::TearDown();
    }

    NTSTATUS control(u16 bundle, u32 operation, u16 link = 0, Bytes* out = nullptr) {
        return admin->mlp_control(bundle, operation, link, out);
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
        return admin->manufacturer(&command, sizeof command);
    }

    orva::MlpStatus status_of(u16 bundle) {
        NTSTATUS result = STATUS_PENDING;
        const orva::MlpStatus status = admin->mlp_status(bundle, &result);
        EXPECT_EQ(result, STATUS_SUCCESS);
        return status;
    }

    void open_log() { ASSERT_EQ(admin->open_log(), STATUS_SUCCESS); }
    void close_log() { ASSERT_EQ(admin->close_log(), STATUS_SUCCESS); }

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
                admin->client().DeviceIoControl(admin->handle(), orva::IOCTL_ORVA_MANUFACTURER,
                                                &read, sizeof read, buffer.data(),
                                                static_cast<ULONG>(buffer.size()), nullptr, &ov);
            });
            if (ov.Status.Status == STATUS_PENDING) {
                settle(600);
            }
            if (ov.Status.Status != STATUS_SUCCESS) {
                on_thread([&] { admin->client().CancelIo(admin->handle()); });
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

    std::unique_ptr<test::AdminDevice> admin;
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
    // Without automatic bandwidth the profile's settings (50 and 30
    // percent, 60 and 90 s) give way to 0 percent and 60 s.
    EXPECT_EQ(status.add_percent, 0);
    EXPECT_EQ(status.drop_percent, 0);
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

namespace orva::pc::link_test {
namespace {

// Bandwidth on demand on a dial-side bundle with two dial slaves: the
// cycle's add and drop decisions, driven by the byte counters the test
// fills slot by slot, one cycle per virtual second.
class Bod : public Status {
  protected:
    static ProfileSpec automatic_spec() {
        ProfileSpec spec = two_dial_links();
        spec.automatic = 1;
        spec.add_percent = 50;
        spec.drop_percent = 20;
        spec.add_period = 60;
        spec.drop_period = 60;
        return spec;
    }

    void start(const ProfileSpec& spec, u16 cip = 2) {
        ASSERT_NO_FATAL_FAILURE(open_log());
        client = dialled_bundle(spec, &ncci, cip);
        bundle = bundle_of(client);
        ASSERT_NE(bundle, nullptr);
        ASSERT_EQ(bundle->status.mode, orva::MLP_MODE_DIAL_AUTOMATIC);
    }

    // `n` cycles with `send` bytes from the client and `receive` bytes to
    // it in each second.
    void cycles(u32 n, u16 send, u16 receive = 0) {
        for (u32 i = 0; i < n; ++i) {
            bundle->send_counters[bundle->counter_index] = send;
            bundle->receive_counters[bundle->counter_index] = receive;
            settle(1000);
        }
    }

    std::size_t dials(const MP* link, std::size_t from) const {
        return sent(link->applid, isdnorva::CAPI_CONNECT, CAPI_REQ, from).size();
    }

    u8 entry_status(const MP* link) const {
        for (const auto& entry : bundle->status.links) {
            if (entry.applid == link->applid) {
                return entry.status;
            }
        }
        return 0xFF;
    }

    // The slave's dial answered and its B3 connection up; it joins the
    // send ring as its PPP would once authenticated.
    void slave_runs(MP* link) {
        flush();
        up(message(12, link->applid, isdnorva::CAPI_CONNECT_ACTIVE, CAPI_IND, link->address));
        flush();
        up(message(13, link->applid, isdnorva::CAPI_CONNECT_B3_ACTIVE, CAPI_IND, link->address));
        ASSERT_EQ(link->state, isdnorva::MP_PPP);
        // The peer's side of the slave's PPP is not played here.
        isdnorva::StopPPPTimer(link);
        isdnorva::IncMPLink(bundle);
        isdnorva::AddSendLink(bundle, link);
        ASSERT_NE(link->ring_next, nullptr);
    }

    // The network clears the slave's call: the number is busy.
    void slave_busy(MP* link) {
        flush();
        ASSERT_EQ(link->state, isdnorva::MP_CALL_SETUP);
        Bytes ind = message(14, link->applid, isdnorva::CAPI_DISCONNECT, CAPI_IND, link->address);
        capi_put_u16(ind.data() + 12, 0x3491);
        up(ind);
        ASSERT_EQ(link->state, isdnorva::MP_IDLE);
    }

    u16 client = 0;
    u32 ncci = 0;
    DevMLP* bundle = nullptr;
};

struct ThresholdCase {
    const char* name;
    u16 cip;
    u16 per_link;  // bytes per second at 50 percent
    u32 two_links; // total add threshold with the slave connected
};

class BodThresholds : public Bod, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(BodThresholds, SustainedLoadAddsTheSlaveInTheSixtiethCycleAndLightLoadDropsIt) {
    const ThresholdCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(automatic_spec(), c.cip));
    MP* first = slave(client, 1);
    MP* second = slave(client, 2);
    EXPECT_EQ(bundle->status.link_add_threshold, c.per_link);
    EXPECT_EQ(bundle->status.add_threshold, c.per_link);
    const u16 heavy = static_cast<u16>(c.per_link + 500);
    std::size_t mark = fake.received.size();
    cycles(59, heavy);
    EXPECT_EQ(dials(first, mark), 0u);
    EXPECT_EQ(bundle->status.add_status_send, 0x20000001u) << "one second of the countdown left";
    EXPECT_EQ(bundle->status.drop_status_send, 0x30000000u) << "the master alone";
    // The cycle that brings the countdown to 0 arms and decides.
    cycles(1, heavy);
    const auto dialled = sent(first->applid, isdnorva::CAPI_CONNECT, CAPI_REQ, mark);
    ASSERT_EQ(dialled.size(), 1u);
    EXPECT_EQ(capi_get_u16(dialled[0].data() + 12), c.cip) << "the master's CIP";
    EXPECT_EQ(dials(second, mark), 0u);
    EXPECT_EQ(bundle->status.add_status_send, heavy);
    EXPECT_EQ(bundle->status.add_status_receive, 0u);
    EXPECT_EQ(entry_status(first), orva::MLP_LINK_DIALLING);
    EXPECT_EQ(bundle->add_backoff, 0xFFFFFFu);
    cycles(1, heavy);
    EXPECT_EQ(bundle->status.add_status_send, 0x40000000u) << "a link is being connected";
    EXPECT_EQ(bundle->status.drop_status_receive, 0x40000000u);

    ASSERT_NO_FATAL_FAILURE(slave_runs(first));
    EXPECT_EQ(bundle->status.add_threshold, c.two_links);
    EXPECT_EQ(bundle->status.nominal_bandwidth, 2u * c.per_link * 2);
    EXPECT_EQ(entry_status(first), orva::MLP_LINK_RUNNING);
    EXPECT_EQ(bundle->busy, 0);
    EXPECT_EQ(bundle->add_backoff, 0u);
    // Light load, below the drop threshold of two links (20 percent) and
    // the add threshold: the drop countdown restarted when the slave joined.
    mark = fake.received.size();
    const u16 light = static_cast<u16>(c.per_link * 2 / 5 * 2 - 100);
    cycles(59, light);
    EXPECT_EQ(bundle->status.drop_status_send, 0x20000001u);
    EXPECT_NE(first->ring_next, nullptr);
    const std::size_t data_mark = fake.data.size();
    cycles(1, light);
    EXPECT_EQ(dials(second, mark), 0u);
    EXPECT_EQ(bundle->status.add_status_send, light);
    EXPECT_EQ(bundle->status.drop_status_send, light);
    EXPECT_EQ(first->ring_next, nullptr);
    EXPECT_EQ(first->drop_requested, 1);
    EXPECT_EQ(entry_status(first), orva::MLP_LINK_DROPPING);
    const auto out = frames(first, data_mark);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 5), (Bytes{0xFF, 3, 0xC0, 0x21, 5}));
    EXPECT_NE(bundle->master->ring_next, nullptr) << "the master stays";
}

INSTANTIATE_TEST_SUITE_P(Cip, BodThresholds,
                         ::testing::Values(ThresholdCase{"Speech", 2, 4000, 8000},
                                           ThresholdCase{"Telephony", 8, 3500, 7000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The drop decision takes both directions: a bundle that only downloads,
// then only uploads, each above the drop threshold of two links (3200)
// and below the add threshold (8000), keeps its slave, even as the one
// average falls while the other rises; once both are light the slave goes.
// Halfway through the turn the status's two throughput figures, averages
// of the last 60 s, have met at half the rate.
TEST_F(Bod, OneWayTrafficKeepsTheSlave) {
    ASSERT_NO_FATAL_FAILURE(start(automatic_spec()));
    MP* first = slave(client, 1);
    const std::size_t mark = fake.received.size();
    cycles(60, 4500);
    ASSERT_EQ(dials(first, mark), 1u);
    ASSERT_NO_FATAL_FAILURE(slave_runs(first));
    cycles(60, 0, 7000);
    EXPECT_EQ(bundle->status.average_receive, 7000u);
    EXPECT_EQ(bundle->status.average_send, 0u);
    cycles(30, 7000, 0);
    EXPECT_EQ(bundle->status.average_receive, 3500u);
    EXPECT_EQ(bundle->status.average_send, 3500u);
    cycles(30, 7000, 0);
    EXPECT_NE(first->ring_next, nullptr);
    EXPECT_EQ(first->drop_requested, 0);
    cycles(60, 0, 0);
    EXPECT_EQ(first->drop_requested, 1);
}

TEST_F(Bod, FailedDialsBackOffAndFallThroughToTheNextSlave) {
    ASSERT_NO_FATAL_FAILURE(start(automatic_spec()));
    MP* first = slave(client, 1);
    MP* second = slave(client, 2);
    std::size_t mark = fake.received.size();
    cycles(60, 5000);
    ASSERT_EQ(dials(first, mark), 1u);
    for (u32 attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_NO_FATAL_FAILURE(slave_busy(first));
        EXPECT_EQ(bundle->add_backoff, 40u);
        EXPECT_EQ(bundle->busy, 0);
        mark = fake.received.size();
        for (u32 left = 39; left + 1 > 0; --left) {
            cycles(1, 5000);
            ASSERT_EQ(bundle->status.add_status_send, 0x10000000u | left);
            ASSERT_EQ(bundle->status.add_status_receive, 0x10000000u | left);
        }
        if (attempt < 3) {
            EXPECT_EQ(entry_status(first), orva::MLP_LINK_RETRY);
        }
        // The restarted add countdown runs 60 s from the failure.
        cycles(19, 5000);
        EXPECT_EQ(bundle->status.add_status_send, 0x20000001u);
        EXPECT_EQ(dials(first, mark) + dials(second, mark), 0u);
        cycles(1, 5000);
        EXPECT_EQ(dials(first, mark), attempt < 3 ? 1u : 0u);
        EXPECT_EQ(dials(second, mark), attempt < 3 ? 0u : 1u);
    }
    // The first slave gave way: its retries start again behind the second.
    EXPECT_EQ(first->dial_retries, 0);
    EXPECT_EQ(second->dial_retries, 1);
    EXPECT_EQ(second->next, first);
}

// A bundle's only slave fails three automatic dials: no other slave is
// idle with retries left, so every idle slave, the failed one too, gets its
// three attempts again, and the next add dials it once more.
TEST_F(Bod, WithNoOtherSlaveLeftTheFailedOneGetsItsAttemptsAgain) {
    ProfileSpec spec = automatic_spec();
    spec.links.resize(1);
    ASSERT_NO_FATAL_FAILURE(start(spec));
    MP* only = slave(client, 1);
    ASSERT_EQ(only->next, nullptr);
    std::size_t mark = fake.received.size();
    cycles(60, 5000);
    ASSERT_EQ(dials(only, mark), 1u);
    for (u32 attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_NO_FATAL_FAILURE(slave_busy(only));
        EXPECT_EQ(only->dial_retries, attempt < 3 ? attempt : 0u);
        mark = fake.received.size();
        cycles(60, 5000);
        EXPECT_EQ(dials(only, mark), 1u);
    }
    EXPECT_EQ(only->dial_retries, 1);
}

TEST_F(Bod, ADialThatCannotStartBacksOffLikeAFailedOne) {
    ASSERT_NO_FATAL_FAILURE(start(automatic_spec()));
    MP* first = slave(client, 1);
    MP* second = slave(client, 2);
    // Both of the adapter's data areas are taken: no slave can dial.
    const u8 used[2] = {alpha->mlp_data_used[0], alpha->mlp_data_used[1]};
    alpha->mlp_data_used[0] = alpha->mlp_data_used[1] = 1;
    const std::size_t mark = fake.received.size();
    cycles(60, 5000);
    EXPECT_EQ(dials(first, mark), 0u);
    EXPECT_EQ(first->state, isdnorva::MP_IDLE);
    EXPECT_EQ(first->dial_retries, 1);
    EXPECT_EQ(bundle->add_backoff, 40u);
    EXPECT_EQ(bundle->busy, 0);
    cycles(1, 5000);
    EXPECT_EQ(bundle->status.add_status_send, 0x10000000u | 39);
    // Two more adds a minute apart cannot start either: after the third
    // the first slave gives way to the second.
    cycles(59, 5000);
    EXPECT_EQ(first->dial_retries, 2);
    cycles(60, 5000);
    EXPECT_EQ(first->dial_retries, 0);
    EXPECT_EQ(second->next, first);
    EXPECT_EQ(bundle->add_backoff, 40u);
    alpha->mlp_data_used[0] = used[0];
    alpha->mlp_data_used[1] = used[1];
    cycles(60, 5000);
    EXPECT_EQ(dials(first, mark), 0u);
    EXPECT_EQ(dials(second, mark), 1u) << "the next add after the back-off and the countdown";
}

// A stored profile's settings outside the ranges are taken at the nearest
// bound; nothing divides by zero in the cycle.
TEST_F(Bod, AStoredProfileOutOfRangeIsClamped) {
    ProfileSpec spec = automatic_spec();
    spec.add_percent = 255;
    spec.drop_percent = 0;
    spec.add_period = 0;
    spec.drop_period = 5000;
    ASSERT_NO_FATAL_FAILURE(start(spec));
    const orva::MlpStatus status = status_of(client);
    EXPECT_EQ(status.add_percent, 100);
    EXPECT_EQ(status.drop_percent, 10);
    EXPECT_EQ(status.add_period, 5);
    EXPECT_EQ(status.drop_period, 1200);
    MP* first = slave(client, 1);
    const std::size_t mark = fake.received.size();
    cycles(4, 9000);
    EXPECT_EQ(dials(first, mark), 0u);
    cycles(1, 9000);
    EXPECT_EQ(dials(first, mark), 1u) << "the fifth cycle";
}

} // namespace
} // namespace orva::pc::link_test

namespace orva::pc::link_test {
namespace {

// A voice call takes the channel of an automatically added slave; after
// the hang-up the bundle adds the slave again by its load.
TEST_F(Bod, AVoiceCallPreemptsAnAddedSlaveWhichTheBundleAddsAgainAfterTheHangUp) {
    ProfileSpec spec = automatic_spec();
    spec.links.pop_back();
    ASSERT_NO_FATAL_FAILURE(start(spec));
    MP* link = slave(client, 1);
    std::size_t mark = fake.received.size();
    // On this bundle the cycle adds: the user's ADD_LINK does nothing.
    EXPECT_EQ(control(client, orva::MLP_CONTROL_ADD_LINK, link->applid), STATUS_SUCCESS);
    EXPECT_EQ(dials(link, mark), 0u);
    cycles(60, 5000);
    ASSERT_EQ(dials(link, mark), 1u);
    // The added link declared itself suspendable on its card.
    EXPECT_TRUE(alpha->bod_applid[0] == link->applid || alpha->bod_applid[1] == link->applid);
    ASSERT_NO_FATAL_FAILURE(slave_runs(link));
    EXPECT_EQ(alpha->connections, 2);
    // Nor does the user's DROP_LINK.
    EXPECT_EQ(control(client, orva::MLP_CONTROL_DROP_LINK, link->applid), STATUS_SUCCESS);
    EXPECT_NE(link->ring_next, nullptr);
    EXPECT_EQ(link->drop_requested, 0);

    const u16 voice = register_app();
    Bytes voice_req = message(30, voice, isdnorva::CAPI_CONNECT, CAPI_REQ, alpha->controller, 21);
    capi_put_u16(voice_req.data() + 12, 1);
    mark = fake.received.size();
    ASSERT_EQ(put(voice, voice_req), 0);
    settle();
    EXPECT_EQ(link->lent, 1);
    EXPECT_EQ(bundle->lent_links, 1);
    EXPECT_TRUE(sent(voice, isdnorva::CAPI_CONNECT, CAPI_REQ, mark).empty()) << "held";
    // The peer never answers the slave's Terminate-Request: its call is
    // cleared 3 s later and the voice call goes out.
    flush();
    cycles(3, 5000);
    flush();
    EXPECT_EQ(link->state, isdnorva::MP_IDLE);
    EXPECT_EQ(sent(voice, isdnorva::CAPI_CONNECT, CAPI_REQ, mark).size(), 1u);
    EXPECT_EQ(entry_status(link), orva::MLP_LINK_LENT);
    // While lent, no idle slave may be added, whatever the load.
    cycles(70, 5000);
    EXPECT_EQ(bundle->status.add_status_send, 0x30000000u);
    EXPECT_EQ(dials(link, mark), 0u);

    // The hang-up gives the slave back; the next add takes it again.
    const u32 voice_plci = alpha->controller | 0x300;
    up(message(14, voice, isdnorva::CAPI_DISCONNECT, CAPI_IND, voice_plci));
    answers(voice);
    ASSERT_EQ(put(voice, message(12, voice, isdnorva::CAPI_DISCONNECT, CAPI_RESP, voice_plci)), 0);
    settle();
    EXPECT_EQ(link->lent, 0);
    EXPECT_EQ(bundle->lent_links, 0);
    // The add countdown, restarted when the slave's call ended, runs only
    // while a slave may be added.
    cycles(59, 5000);
    EXPECT_EQ(bundle->status.add_status_send, 0x20000001u);
    EXPECT_EQ(dials(link, mark), 0u);
    cycles(1, 5000);
    EXPECT_EQ(dials(link, mark), 1u);
    EXPECT_EQ(link->state, isdnorva::MP_DIALLING);
    ASSERT_NO_FATAL_FAILURE(slave_runs(link));
    EXPECT_EQ(entry_status(link), orva::MLP_LINK_RUNNING);
}

} // namespace
} // namespace orva::pc::link_test
