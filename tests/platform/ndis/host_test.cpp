// The NDIS host against a small WAN miniport of the test's own: the levels
// it calls a miniport at, one request at a time, the configuration, the
// indications it records and writes back into, and the rules whose breach
// is a bug check.
#include "ndis.h"
#include "orva/ndis/host.h"
#include "orva/ndis/ppp_client.h"
#include "orva/pc/machine.h"
#include "orva/pc/simulated_pc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orva::ndis {
namespace {

// fake_query answers this with the four bytes of 64000, but only when the buffer holds at least 4;
// a shorter request falls through to NDIS_STATUS_INVALID_OID.
constexpr NDIS_OID kOidWord = 0x00010107;
constexpr NDIS_OID kOidOverrun = 0x00010199;
constexpr NDIS_OID kOidOverread = 0x0001019A;
constexpr NDIS_OID kOidWanInfo = 0x04010107;
// fake_set leaves this one pending, and its completion comes later from fake_timer, so a test can
// observe the time between.
constexpr NDIS_OID kOidPended = 0x04010108;

// What the test's miniport does and saw.
struct Fake {
    // Kept from fake_initialize so that the tests can make the miniport's own calls (indications,
    // completions) from outside a handler.
    NDIS_HANDLE handle = nullptr;
    std::vector<std::string> calls; // "init@0", "query@2", ...
    // One block of 64 bytes followed by the timer. NdisFreeMemory has to be given the same length
    // as the allocation, so the size expression in fake_halt must change together with the one in
    // fake_initialize.
    PVOID memory = nullptr;
    // Points into `memory` at offset 64 and is never freed on its own; once `memory` is freed the
    // timer is gone too.
    NDIS_MINIPORT_TIMER* timer = nullptr;
    // Stays 0 unless the registry read succeeds, so 0x2A here proves that the value came through
    // the configuration calls.
    ULONG config_value = 0;
    // Makes fake_halt keep its allocation, for the HaltLeavesMemory breach.
    bool leak_memory = false;
    // Makes fake_halt arm the timer on its way out, for the HaltLeavesATimerSet breach.
    bool leave_timer = false;
    bool complete_on_timer = true;
    // Packets taken by fake_send and not completed by any handler; a test completes them itself,
    // or leaves them to fill the send window.
    std::vector<PNDIS_WAN_PACKET> pended;
    // Reaches the host only through fake_query's answer to kOidWanInfo. With 2, the third
    // uncompleted send on a link is the first one too many.
    ULONG max_transmit = 2;
};
// The handlers are plain functions, so they find the test's state here. SetUp sets it before it
// builds the machine, because fake_initialize runs during that construction, and TearDown clears
// it only after the machine is gone.
Fake* g_fake = nullptr;

// Appends the handler's name with the IRQL it runs at: PASSIVE_LEVEL is 0 and DISPATCH_LEVEL is 2,
// so a query at dispatch level becomes "query@2".
void note(const char* what) {
    g_fake->calls.push_back(std::string(what) + "@" + std::to_string(KeGetCurrentIrql()));
}

// Finishes the set request that fake_set left pending. With complete_on_timer false the timer
// still leaves its note, but the request stays open.
void fake_timer(PVOID, PVOID, PVOID, PVOID) {
    note("timer");
    if (g_fake->complete_on_timer) {
        NdisMSetInformationComplete(g_fake->handle, NDIS_STATUS_SUCCESS);
    }
}

// Goes through what a miniport does at its start: choose the medium, read and write the
// configuration, allocate, set up the timer, register attributes and log an error. Later tests
// check the traces of these steps, so each of them is load-bearing.
NDIS_STATUS fake_initialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM media, UINT count,
                            NDIS_HANDLE handle, NDIS_HANDLE configuration_context) {
    note("init");
    Fake& f = *g_fake;
    f.handle = handle;
    // If several entries were NdisMediumWan the last would win; if there were none, *selected
    // would be left as the caller passed it.
    for (UINT i = 0; i < count; ++i) {
        if (media[i] == NdisMediumWan) {
            *selected = i;
        }
    }
    NDIS_STATUS status;
    NDIS_HANDLE configuration = nullptr;
    NdisOpenConfiguration(&status, &configuration, configuration_context);
    if (status == NDIS_STATUS_SUCCESS) {
        NDIS_STRING keyword;
        RtlInitUnicodeString(&keyword, u"Value");
        PNDIS_CONFIGURATION_PARAMETER value = nullptr;
        NdisReadConfiguration(&status, &value, configuration, &keyword, NdisParameterInteger);
        // The integer is copied out before NdisCloseConfiguration, so nothing depends on how long
        // the returned parameter lives.
        if (status == NDIS_STATUS_SUCCESS) {
            f.config_value = value->ParameterData.IntegerData;
        }
        // This result is not looked at here; the configuration test finds the string again under
        // the device's class key.
        NDIS_CONFIGURATION_PARAMETER written{};
        written.ParameterType = NdisParameterString;
        RtlInitUnicodeString(&written.ParameterData.StringData, u"written");
        RtlInitUnicodeString(&keyword, u"Written");
        NdisWriteConfiguration(&status, configuration, &keyword, &written);
        NdisCloseConfiguration(configuration);
    }
    // A highest acceptable address of -1 sets no upper limit on where the memory may lie.
    NdisAllocateMemory(&f.memory, 64 + sizeof(NDIS_MINIPORT_TIMER), 0,
                       NDIS_PHYSICAL_ADDRESS{.QuadPart = -1});
    f.timer = reinterpret_cast<NDIS_MINIPORT_TIMER*>(static_cast<char*>(f.memory) + 64);
    // Initialised once here, so that fake_set and fake_halt need only arm it.
    NdisMInitializeTimer(f.timer, handle, &fake_timer, nullptr);
    NdisMSetAttributes(handle, &f, FALSE, NdisInterfaceIsa);
    // Two values follow the count of 2. They reach the event log as little-endian ULONGs, 07 00 00
    // 00 09 00 00 00.
    NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 2, 7UL, 9UL);
    return NDIS_STATUS_SUCCESS;
}

// Undoes fake_initialize unless a breach flag tells it to leave something behind; the host looks
// for such leftovers once the halt handler has run.
void fake_halt(NDIS_HANDLE) {
    note("halt");
    Fake& f = *g_fake;
    if (f.leave_timer) {
        NdisMSetTimer(f.timer, 1000);
    }
    if (!f.leak_memory) {
        NdisFreeMemory(f.memory, 64 + sizeof(NDIS_MINIPORT_TIMER), 0);
    }
}

// Each OID picks one behaviour: a well-formed answer, a write past the buffer, a read past it, or
// a refusal for anything else.
NDIS_STATUS fake_query(NDIS_HANDLE, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                       PULONG needed) {
    note("query");
    if (oid == kOidWanInfo) {
        NDIS_WAN_INFO info{};
        info.MaxFrameSize = 1500;
        info.MaxTransmit = g_fake->max_transmit;
        info.Endpoints = 1;
        *needed = sizeof info;
        // The needed size has been stored by now, so a caller with a short buffer learns how much
        // to bring.
        if (length < sizeof info) {
            return NDIS_STATUS_INVALID_LENGTH;
        }
        std::memcpy(buffer, &info, sizeof info);
        *written = sizeof info;
        return NDIS_STATUS_SUCCESS;
    }
    if (oid == kOidOverrun) {
        // For an 8-byte request this writes 9 bytes while the reported length stays 8, so the
        // breach shows only in memory and not in the returned values.
        std::memset(buffer, 0x11, length + 1);
        *written = length;
        return NDIS_STATUS_SUCCESS;
    }
    // The volatile access and the store of the byte into *needed keep the read from being
    // optimised away.
    if (oid == kOidOverread) {
        // The byte after the buffer, as a handler that reads a field past
        // a short request does.
        *needed = static_cast<const volatile std::uint8_t*>(buffer)[length];
        *written = 0;
        return NDIS_STATUS_SUCCESS;
    }
    if (oid == kOidWord && length >= 4) {
        const ULONG value = 64000;
        std::memcpy(buffer, &value, 4);
        *written = *needed = 4;
        return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_INVALID_OID;
}

NDIS_STATUS fake_set(NDIS_HANDLE, NDIS_OID oid, PVOID, ULONG length, PULONG read, PULONG needed) {
    note("set");
    // PENDING keeps the request open until fake_timer completes it 10 ms later; every other OID is
    // accepted at once with its whole buffer counted as read.
    if (oid == kOidPended) {
        NdisMSetTimer(g_fake->timer, 10);
        return NDIS_STATUS_PENDING;
    }
    *read = *needed = length;
    return NDIS_STATUS_SUCCESS;
}

// Answering PENDING keeps the packet with the miniport until NdisMWanSendComplete, and no handler
// here calls that.
NDIS_STATUS fake_send(NDIS_HANDLE, ULONG, PNDIS_WAN_PACKET packet) {
    note("send");
    g_fake->pended.push_back(packet);
    return NDIS_STATUS_PENDING;
}

NDIS_STATUS fake_reset(PBOOLEAN, NDIS_HANDLE) {
    return NDIS_STATUS_SUCCESS;
}

// The wrapper handle must exist before the characteristics are registered with it. The NDIS status
// is mapped to an NTSTATUS because a driver entry returns the latter.
NTSTATUS fake_entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    NDIS_HANDLE wrapper = nullptr;
    NdisMInitializeWrapper(&wrapper, driver, path, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS c{};
    c.MajorNdisVersion = 3;
    // Registers as a WAN miniport, for which sends arrive through WanSendHandler as
    // NDIS_WAN_PACKETs.
    c.Reserved = NDIS_USE_WAN_WRAPPER;
    c.InitializeHandler = &fake_initialize;
    c.HaltHandler = &fake_halt;
    c.QueryInformationHandler = &fake_query;
    c.SetInformationHandler = &fake_set;
    c.WanSendHandler = &fake_send;
    c.ResetHandler = &fake_reset;
    return NdisMRegisterMiniport(wrapper, &c, sizeof c) == NDIS_STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// The Enum key's Driver value leads to the class key, and there lies the "Value" that
// fake_initialize reads as 0x2a. The driver name has to match the registration in SetUp.
const char* kMachine = R"({ "name": "ndis", "windows": "2000", "devices": [
  { "id": "fake0", "bus": "root", "hardware_ids": ["ROOT\\FAKEWAN"], "driver": "FAKEWAN",
    "registry": [
      { "key": "HKLM\\System\\CurrentControlSet\\Enum\\ROOT\\FAKEWAN\\0000",
        "values": { "Driver": "{4D36E972-E325-11CE-BFC1-08002BE10318}\\0000" } },
      { "key": "HKLM\\System\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\0000",
        "values": { "Value": { "type": "REG_DWORD", "data": "0x2a" } } } ] } ] })";

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_fake = &fake;
        // A parameterised case's name holds a slash ("IsABugCheck/0"): the
        // directory is one, directly in the temporary folder, so that
        // removing it leaves nothing behind.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        // The process id keeps test processes running side by side apart, and the test name does
        // so for the tests within one process.
        run_dir = std::filesystem::path(::testing::TempDir()) /
                  ("orva-ndis-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(run_dir);
        pc::PcOptions options;
        options.run_dir = run_dir;
        options.fresh = true;
        static const pc::DriverRegistration drivers[] = {{"FAKEWAN", &fake_entry, nullptr}};
        pc = std::make_unique<pc::SimulatedPc>(pc::parse_machine(kMachine, "ndis.json"), options,
                                               drivers);
        // Checked here because every test goes on to use the adapter; a failed ASSERT in SetUp
        // keeps the test body from running.
        adapter = pc->ndis().find("fake0");
        ASSERT_NE(adapter, nullptr);
        ASSERT_EQ(adapter->state, AdapterState::Initialized);
        // Lets the WAN info query that follows the start finish, so that the tests begin with no
        // request in progress.
        run(10);
    }
    void TearDown() override {
        pc.reset();
        std::filesystem::remove_all(run_dir);
        // Nothing of the run stays in the temporary folder.
        const std::filesystem::path tmp(::testing::TempDir());
        // Takes the first path component below the temporary folder. Had the name still held a
        // slash, remove_all would have deleted only the inner directory and this check would find
        // the outer one.
        EXPECT_FALSE(std::filesystem::exists(tmp / *run_dir.lexically_relative(tmp).begin()))
            << run_dir;
        g_fake = nullptr;
    }
    void run(std::int64_t ms) { pc->kernel().run_for(ms * kernel::kUnitsPerMillisecond); }
    // Returns the link context that the host writes into the indication's own buffer. Receives,
    // fragments and line-downs carry that context, while the host's lookups and sends take
    // link_handle.
    ULONG line_up(ULONG link_handle, USHORT send_window = 0) {
        NDIS_MAC_LINE_UP up{};
        up.LinkSpeed = 640;
        up.SendWindow = send_window;
        up.NdisLinkHandle = link_handle;
        NdisMIndicateStatus(fake.handle, NDIS_STATUS_WAN_LINE_UP, &up, sizeof up);
        return up.NdisLinkContext;
    }

    Fake fake;
    std::filesystem::path run_dir;
    std::unique_ptr<pc::SimulatedPc> pc;
    // Belongs to the host, which keeps it after the device is removed: a test still reads the
    // state Halted through it.
    Adapter* adapter = nullptr;
};

// Initialize and Halt at PASSIVE_LEVEL, requests and timers at
// DISPATCH_LEVEL; a second request waits for the first one's completion.
TEST_F(HostTest, CallsComeAtTheirLevelsAndOneRequestAtATime) {
    EXPECT_EQ(fake.calls.at(0), "init@0");
    EXPECT_EQ(fake.calls.at(1), "query@2"); // NDISWAN asks for the WAN info first
    ASSERT_TRUE(adapter->wan_info.has_value());
    EXPECT_EQ(adapter->wan_info->MaxTransmit, 2u);
    fake.calls.clear();
    // submit only queues and returns an id, whereas the set and query calls used by the breaches
    // carry the request through.
    const std::uint64_t pended =
        pc->ndis().submit(*adapter, RequestKind::Set, kOidPended, Bytes(4));
    const std::uint64_t after = pc->ndis().submit(*adapter, RequestKind::Query, kOidWord, Bytes(4));
    // One millisecond is well short of the 10 ms timer, so the set is still pending and the query
    // has to be waiting behind it.
    pc->kernel().run_until_idle_or(pc->kernel().uptime() + kernel::kUnitsPerMillisecond);
    EXPECT_EQ(fake.calls, std::vector<std::string>{"set@2"});
    EXPECT_FALSE(pc->ndis().result(after).finished);
    run(20);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"set@2", "timer@2", "query@2"}));
    EXPECT_EQ(pc->ndis().result(pended).status, NDIS_STATUS_SUCCESS);
    const RequestResult word = pc->ndis().result(after);
    EXPECT_EQ(word.status, NDIS_STATUS_SUCCESS);
    // 64000 is 0xFA00, stored low byte first.
    EXPECT_EQ(word.buffer, (Bytes{0x00, 0xFA, 0x00, 0x00}));
    ASSERT_EQ(pc->pnp().remove("fake0"), STATUS_SUCCESS);
    EXPECT_EQ(fake.calls.back(), "halt@0");
    EXPECT_EQ(adapter->state, AdapterState::Halted);
}

TEST_F(HostTest, ConfigurationAndErrorLogReachTheRegistryAndTheEventLog) {
    EXPECT_EQ(fake.config_value, 0x2Au);
    auto key =
        pc->registry().open_key(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                                u"{4D36E972-E325-11CE-BFC1-08002BE10318}\\0000");
    ASSERT_TRUE(key);
    auto written = pc->registry().get_string(*key, u"Written");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, u"written");
    const auto& entries = pc->eventlog().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "FAKEWAN");
    EXPECT_EQ(entries[0].message_id, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION);
    EXPECT_EQ(entries[0].dump_data, (Bytes{7, 0, 0, 0, 9, 0, 0, 0}));
}

TEST_F(HostTest, IndicationsAreRecordedAndWrittenBackInto) {
    const ULONG context = line_up(0x1234);
    EXPECT_NE(context, 0u);
    HostLink* link = pc->ndis().link_by_handle(*adapter, 0x1234);
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->up);
    // A line-up without a SendWindow leaves the link MaxTransmit sends;
    // one with a window, that many.
    EXPECT_EQ(link->send_window, fake.max_transmit);
    line_up(0x1235, 5);
    ASSERT_NE(pc->ndis().link_by_handle(*adapter, 0x1235), nullptr);
    EXPECT_EQ(pc->ndis().link_by_handle(*adapter, 0x1235)->send_window, 5u);
    // Looked up again because another link has been added since, so the checks below do not rely
    // on the earlier pointer still being valid.
    link = pc->ndis().link_by_handle(*adapter, 0x1234);
    std::uint8_t frame[3] = {1, 2, 3};
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisMWanIndicateReceive(&status, fake.handle, context, frame, 3);
    NdisMWanIndicateReceiveComplete(fake.handle, context);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(link->received, std::vector<Bytes>{Bytes(frame, frame + 3)});
    NDIS_MAC_FRAGMENT fragment{context, WAN_ERROR_TIMEOUT};
    NdisMIndicateStatus(fake.handle, NDIS_STATUS_WAN_FRAGMENT, &fragment, sizeof fragment);
    EXPECT_EQ(link->fragments, std::vector<ULONG>{WAN_ERROR_TIMEOUT});
    NDIS_TAPI_EVENT event{1, 0, LINE_NEWCALL, 0x55, 0, 0};
    NdisMIndicateStatus(fake.handle, NDIS_STATUS_TAPI_INDICATION, &event, sizeof event);
    EXPECT_NE(event.ulParam2, 0u); // htCall
    NDIS_MAC_LINE_DOWN down{context};
    NdisMIndicateStatus(fake.handle, NDIS_STATUS_WAN_LINE_DOWN, &down, sizeof down);
    EXPECT_FALSE(link->up);
    // Two line-ups, the fragment, the TAPI event and the line-down; the received frame is kept on
    // the link and not counted here.
    EXPECT_EQ(adapter->indications.size(), 5u);
    // A pended send completes once.
    const std::uint64_t id = pc->ndis().submit_send(*adapter, 0x1234, Bytes(10, 0xEE));
    // The submitted send reaches fake_send only when the kernel runs.
    run(1);
    ASSERT_EQ(fake.pended.size(), 1u);
    EXPECT_EQ(fake.pended[0]->CurrentLength, 10u);
    NdisMWanSendComplete(fake.handle, fake.pended[0], NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(pc->ndis().send_result(id).completed);
}

// A dial-up session leaves a link no more sends at once than the link's
// SendWindow, or MaxTransmit when its line-up gave none: here LCP's
// Configure-Requests, sent again at each restart while the miniport
// completes none of them.
TEST_F(HostTest, ASessionLeavesALinkAtMostItsSendWindow) {
    struct Case {
        ULONG link_handle;
        USHORT send_window;
        std::size_t pended;
    };
    // The first link asks for a window of 1. The second gives 0, so the adapter's MaxTransmit of 2
    // applies.
    for (const Case c : {Case{0x2001, 1, 1}, Case{0x2002, 0, 2}}) {
        SCOPED_TRACE(c.link_handle);
        fake.pended.clear();
        line_up(c.link_handle, c.send_window);
        ppp::Config config;
        config.name = "client";
        PppSession session(pc->ndis(), *adapter, c.link_handle, config);
        session.start();
        // 1000 rounds of 10 ms are ten simulated seconds, enough restarts to fill the window and
        // leave more waiting in the backlog.
        for (int t = 0; t < 1000; ++t) {
            session.poll();
            run(10);
        }
        EXPECT_EQ(fake.pended.size(), c.pended);
        EXPECT_EQ(session.outstanding(), c.pended);
        EXPECT_GT(session.backlog(), 0u);
    }
}

// Each breach of a rule stops the machine with a sentence naming it.
struct Breach {
    const char* name;
    // Takes the base fixture because HostBreach is declared only below, with Breach as its
    // parameter; as() gets back to the derived class.
    std::function<void(HostTest&)> act;
    const char* sentence; // null: only the sanitizer sees it
    // What the sanitizer reports first, where it sees the breach before the
    // host does: a request's buffer is of its own length there.
    const char* sanitizer = nullptr;
};

// Makes the protected helpers public, since the lambdas in the table are not members of the
// fixture.
class HostBreach : public HostTest, public ::testing::WithParamInterface<Breach> {
  public:
    using HostTest::line_up;
    using HostTest::run;
    Fake& f() { return fake; }
    pc::SimulatedPc& machine() { return *pc; }
    Adapter& a() { return *adapter; }
};

TEST_P(HostBreach, IsABugCheck) {
#if defined(ORVA_ASAN)
    // Here the sanitizer ends the process before the host can raise its bug check, so the act runs
    // in a death test and the exception path is skipped.
    if (GetParam().sanitizer != nullptr) {
        EXPECT_DEATH(GetParam().act(*this), GetParam().sanitizer);
        return;
    }
#endif
    if (GetParam().sentence == nullptr) {
        GTEST_SKIP() << "only the sanitizer sees this";
    }
    // The bug check arrives as a C++ exception, and its text need only contain the sentence.
    try {
        GetParam().act(*this);
        FAIL() << "no bug check";
    } catch (const kernel::BugCheck& stop) {
        EXPECT_NE(std::string(stop.what()).find(GetParam().sentence), std::string::npos)
            << stop.what();
    }
}

// The cast holds because acts run only from HostBreach's own test body, which passes *this.
HostBreach& as(HostTest& t) {
    return static_cast<HostBreach&>(t);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HostBreach,
    ::testing::Values(
        Breach{"SetCompletedTwice",
               [](HostTest& t) {
                   auto& b = as(t);
                   b.f().complete_on_timer = true;
                   b.machine().ndis().set(b.a(), kOidPended, Bytes(4));
                   NdisMSetInformationComplete(b.f().handle, NDIS_STATUS_SUCCESS);
               },
               "completed twice"},
        Breach{"PacketCompletedTwice",
               [](HostTest& t) {
                   auto& b = as(t);
                   b.machine().ndis().send(b.a(), 7, Bytes(4));
                   NdisMWanSendComplete(b.f().handle, b.f().pended.at(0), NDIS_STATUS_SUCCESS);
                   NdisMWanSendComplete(b.f().handle, b.f().pended.at(0), NDIS_STATUS_SUCCESS);
               },
               "not pended"},
        Breach{"TooManyPendedSends",
               [](HostTest& t) {
                   auto& b = as(t);
                   // MaxTransmit is 2 and nothing is completed, so the third send breaks the rule.
                   for (int i = 0; i < 3; ++i) {
                       b.machine().ndis().send(b.a(), 7, Bytes(4));
                   }
               },
               "above MaxTransmit"},
        Breach{"LineDownOfAnUnknownLink",
               [](HostTest& t) {
                   NDIS_MAC_LINE_DOWN down{0x4444};
                   NdisMIndicateStatus(as(t).f().handle, NDIS_STATUS_WAN_LINE_DOWN, &down, 4);
               },
               "unknown"},
        Breach{"ReceiveOnALinkThatIsDown",
               [](HostTest& t) {
                   auto& b = as(t);
                   const ULONG context = b.line_up(9);
                   NDIS_MAC_LINE_DOWN down{context};
                   NdisMIndicateStatus(b.f().handle, NDIS_STATUS_WAN_LINE_DOWN, &down, 4);
                   std::uint8_t byte = 0;
                   NDIS_STATUS status;
                   // The context is a known one, so this meets the rule for a link that is down
                   // and not the one for an unknown link.
                   NdisMWanIndicateReceive(&status, b.f().handle, context, &byte, 1);
               },
               "which is down"},
        Breach{"FragmentOfAnUnknownLink",
               [](HostTest& t) {
                   NDIS_MAC_FRAGMENT fragment{0x999, WAN_ERROR_CRC};
                   NdisMIndicateStatus(as(t).f().handle, NDIS_STATUS_WAN_FRAGMENT, &fragment, 8);
               },
               "fragment indication"},
        Breach{"IndicationAfterHalt",
               [](HostTest& t) {
                   auto& b = as(t);
                   // The handle in the Fake outlives the adapter's halt, which is what lets the
                   // late line-up be sent at all.
                   b.machine().pnp().remove("fake0");
                   b.line_up(3);
               },
               "after its halt"},
        Breach{"QueryWritesPastItsBuffer",
               [](HostTest& t) {
                   auto& b = as(t);
                   b.machine().ndis().query(b.a(), kOidOverrun, 8);
               },
               "outside its 8-byte buffer", "WRITE of size 9"},
        Breach{"QueryReadsPastItsBuffer",
               [](HostTest& t) {
                   auto& b = as(t);
                   b.machine().ndis().query(b.a(), kOidOverread, 8);
               },
               nullptr, "READ of size 1"},
        Breach{"HaltLeavesMemory",
               [](HostTest& t) {
                   auto& b = as(t);
                   b.f().leak_memory = true;
                   b.machine().pnp().remove("fake0");
               },
               "bytes of its memory allocated"},
        Breach{"HaltLeavesATimerSet",
               [](HostTest& t) {
                   auto& b = as(t);
                   b.f().leave_timer = true;
                   b.machine().pnp().remove("fake0");
               },
               "with a timer set"},
        Breach{"MemoryFreedWithAnotherLength",
               [](HostTest& t) { NdisFreeMemory(as(t).f().memory, 8, 0); },
               "NdisFreeMemory with length 8"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orva::ndis
