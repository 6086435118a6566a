// Interrupt objects and lines: connection rules, the routine's IRQL and
// lock, latched and level-sensitive lines, sharing, storms, claims without
// a cause, and synchronised execution.
#include "bug_check.h"

#include "orva/hal/hal.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// What a test routine works with.
struct IsrContext {
    // Set by the connect helpers. Both routines write through it without a null check, so a
    // context must go through a helper before its interrupt can be served.
    std::vector<std::string>* trace = nullptr;
    orva::hal::InterruptPin* pin = nullptr; // released by a claiming routine
    // The routine only reads this lock to see whether it is held; taking it is left to the HAL,
    // which gets the same pointer at connection.
    PKSPIN_LOCK lock = nullptr;             // the lock it should run under
    PKDPC dpc = nullptr;
    std::function<void(PKINTERRUPT)> extra; // more work in the routine
    // Counted on entry, so a call that ends in a bug check is included.
    int calls = 0;
};

} // namespace

// Routines with external linkage, so that the HAL can name them.
BOOLEAN HalTestClaimingIsr(PKINTERRUPT interrupt, PVOID context) {
    auto& c = *static_cast<IsrContext*>(context);
    ++c.calls;
    std::string line = fmt::format("claiming irql={}", KeGetCurrentIrql());
    if (c.lock != nullptr) {
        // A spin lock that is held has a nonzero value, so reading it is enough to report its
        // state without trying to take it.
        line += *c.lock != 0 ? " lock=held" : " lock=free";
    }
    c.trace->push_back(line);
    // Dropping the line stands for clearing the device's cause. Without a pin a level-sensitive
    // line stays up and the routine is called again, which the storm tests rely on.
    if (c.pin != nullptr) {
        c.pin->release();
    }
    // The DPC is only queued here; it cannot run before the IRQL has fallen below that of the
    // routine.
    if (c.dpc != nullptr) {
        KeInsertQueueDpc(c.dpc, nullptr, nullptr);
    }
    // Comes last, after the line has been released, so that misbehaviour added here meets a cause
    // already cleared and is not mistaken for a storm.
    if (c.extra) {
        c.extra(interrupt);
    }
    // Claims regardless of whether any pin was up, which is what lets a test provoke a claim
    // without a cause.
    return TRUE;
}

// Stands for the driver of another device on the line: it notes the call and declines, so the next
// routine gets its turn. It never touches a pin.
BOOLEAN HalTestQuietIsr(PKINTERRUPT, PVOID context) {
    auto& c = *static_cast<IsrContext*>(context);
    ++c.calls;
    c.trace->push_back("quiet");
    return FALSE;
}

namespace orva::hal::testing {
namespace {

using kernel::BugCheck;

// The constants here follow vector = 0x30 + IRQ and IRQL = 27 - IRQ: IRQ 5 gives 0x35 and 22, IRQ
// 11 gives 0x3B and 16. The IRQL has to match the vector or the connection is refused.
constexpr ULONG kVector5 = 0x35; // IRQ 5
constexpr KIRQL kIrql5 = 22;
constexpr ULONG kVector11 = 0x3B; // IRQ 11
constexpr KIRQL kIrql11 = 16;

// The defaults describe a connection that is accepted, so a test names only what it changes.
// Designated initialisers must follow the order of these fields. A test that moves to IRQ 11 has
// to set vector and irql together, and synchronize too if the routine is to run at 16.
struct Connection {
    ULONG vector = kVector5;
    KIRQL irql = kIrql5;
    KIRQL synchronize = kIrql5;
    KINTERRUPT_MODE mode = LevelSensitive;
    bool share = false;
    // A bit mask of processors; bit 0 is the one processor of this machine.
    KAFFINITY affinity = 1;
    PKSERVICE_ROUTINE routine = &HalTestClaimingIsr;
    PKSPIN_LOCK lock = nullptr;
};

class InterruptTest : public ::testing::Test {
  protected:
    // The HAL is given the address of the context, not a copy, so the context must outlive the
    // connection or at least any interrupt served through it. Returns the status unjudged for
    // tests that expect a refusal.
    NTSTATUS connect(PKINTERRUPT* object, IsrContext& context, const Connection& c) {
        context.trace = &trace;
        return IoConnectInterrupt(object, c.routine, &context, c.lock, c.vector, c.irql,
                                  c.synchronize, c.mode, c.share ? TRUE : FALSE, c.affinity, FALSE);
    }
    // For tests that need the connection to succeed. A failure is reported but does not end the
    // test, since a function that returns a value cannot use ASSERT; the caller then holds a null
    // object.
    PKINTERRUPT connected(IsrContext& context, const Connection& c = Connection{}) {
        PKINTERRUPT object = nullptr;
        EXPECT_EQ(connect(&object, context, c), STATUS_SUCCESS);
        return object;
    }
    BugCheck run_to_bug_check() {
        return expect_bug_check([this] { kernel.run_until_idle(); });
    }

    // The kernel must precede the HAL, which is built on it.
    kernel::Kernel kernel;
    Hal hal{kernel};
    std::vector<std::string> trace;
};

TEST_F(InterruptTest, ConnectionChecksItsParameters) {
    struct Case {
        const char* name;
        Connection connection;
        NTSTATUS status;
        const char* reason;
    };
    // 0x2F and 0x40 are the nearest values outside 0x30-0x3F, the sixteen vectors that 0x30 + IRQ
    // can give.
    Connection below{.vector = 0x2F};
    Connection above{.vector = 0x40};
    // The synchronize IRQL is raised as well. Left at 22 it would be below the IRQL of 23, and the
    // case would break two rules at once instead of the one it names.
    Connection irql{.irql = kIrql5 + 1, .synchronize = kIrql5 + 1};
    // 21 against an IRQL of 22: a routine may run above its interrupt's IRQL but not below it.
    Connection synchronize{.synchronize = kIrql5 - 1};
    // The mask 2 selects only processor 1, which leaves out processor 0.
    Connection affinity{.affinity = 2};
    Connection routine{.routine = nullptr};
    Connection good{};
    const Case cases[] = {
        {"vector below the devices'", below, STATUS_INVALID_PARAMETER, "not a device vector"},
        {"vector above the devices'", above, STATUS_INVALID_PARAMETER, "not a device vector"},
        {"IRQL of another vector", irql, STATUS_INVALID_PARAMETER, "the IRQL is not the vector's"},
        {"synchronize IRQL too low", synchronize, STATUS_INVALID_PARAMETER,
         "the synchronize IRQL is below the IRQL"},
        {"no processor", affinity, STATUS_INVALID_PARAMETER,
         "the affinity leaves out the processor"},
        {"no routine", routine, STATUS_INVALID_PARAMETER, "no object pointer or no routine"},
        {"good", good, STATUS_SUCCESS, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsrContext context;
        // Starts as a junk value that is not null, so the check below proves that a refused
        // connection writes a null pointer and does not merely leave the variable alone.
        PKINTERRUPT object = reinterpret_cast<PKINTERRUPT>(1);
        EXPECT_EQ(connect(&object, context, c.connection), c.status);
        if (c.reason != nullptr) {
            EXPECT_EQ(object, nullptr);
            // The status is the same for every refusal, so the reason in the last transcript entry
            // is what shows which rule was applied.
            EXPECT_NE(hal.transcript().back().find(fmt::format("reason=\"{}\"", c.reason)),
                      std::string::npos)
                << hal.transcript().back();
        } else {
            // A count of exactly one also shows that none of the refused cases before left a
            // connection on IRQ 5.
            EXPECT_EQ(hal.connected_interrupts(5), 1u);
            IoDisconnectInterrupt(object);
            EXPECT_EQ(hal.connected_interrupts(5), 0u);
        }
    }
}

TEST_F(InterruptTest, ASecondConnectionSharesOnlyWhenBothShareInTheSameMode) {
    struct Case {
        bool first_shares;
        KINTERRUPT_MODE first_mode;
        bool second_shares;
        KINTERRUPT_MODE second_mode;
        NTSTATUS status;
    };
    // The refusals cover a first connection that does not share, a second that does not share, and
    // two that share but differ in mode. Either mode is fine as long as both sides agree.
    const Case cases[] = {
        {false, LevelSensitive, true, LevelSensitive, STATUS_INVALID_PARAMETER},
        {true, LevelSensitive, false, LevelSensitive, STATUS_INVALID_PARAMETER},
        {true, LevelSensitive, true, Latched, STATUS_INVALID_PARAMETER},
        {true, Latched, true, Latched, STATUS_SUCCESS},
        {true, LevelSensitive, true, LevelSensitive, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} then {} {}", c.first_shares, int(c.first_mode),
                                 c.second_shares, int(c.second_mode)));
        IsrContext a, b;
        PKINTERRUPT first = connected(a, {.mode = c.first_mode, .share = c.first_shares});
        // Null to begin with, because the cleanup below uses it to tell whether there is a second
        // connection to undo.
        PKINTERRUPT second = nullptr;
        EXPECT_EQ(connect(&second, b, {.mode = c.second_mode, .share = c.second_shares}), c.status);
        // A refused newcomer must not disturb the connection already there, so the count stays at
        // 1 rather than falling to 0.
        EXPECT_EQ(hal.connected_interrupts(5), c.status == STATUS_SUCCESS ? 2u : 1u);
        if (second != nullptr) {
            IoDisconnectInterrupt(second);
        }
        // The line has to be empty before the next case, or the first connection of that case
        // would itself be judged as a second one.
        IoDisconnectInterrupt(first);
    }
}

TEST_F(InterruptTest, TheRoutineRunsAtItsIrqlWithItsLockHeldAndItsDpcRunsAfter) {
    // Runs once with the synchronize IRQL equal to the interrupt's, 22, and once above it at 24,
    // to show which of the two the routine is called at.
    for (KIRQL synchronize : {kIrql5, KIRQL{kIrql5 + 2}}) {
        SCOPED_TRACE(int(synchronize));
        // The fixture's trace is shared by both passes.
        trace.clear();
        InterruptPin pin(hal, 5, "dev");
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KDPC dpc;
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID context, PVOID, PVOID) {
                static_cast<std::vector<std::string>*>(context)->push_back(
                    fmt::format("dpc irql={}", KeGetCurrentIrql()));
            },
            &trace);
        IsrContext context;
        context.pin = &pin;
        context.lock = &lock;
        context.dpc = &dpc;
        PKINTERRUPT object = connected(context, {.synchronize = synchronize, .lock = &lock});
        // Raising the line from the test body only makes the interrupt pending; the routine is
        // called once the kernel runs.
        pin.raise();
        kernel.run_until_idle();
        // The routine reports the synchronize IRQL, 22 and then 24, and the HAL has taken the
        // caller's lock around it. The DPC follows at DISPATCH_LEVEL, 2, although it was queued
        // from inside the routine.
        EXPECT_EQ(trace,
                  (std::vector<std::string>{fmt::format("claiming irql={} lock=held", synchronize),
                                            "dpc irql=2"}));
        EXPECT_EQ(lock, 0u);
        // Must happen within the pass, since the context, the lock and the pin that the connection
        // uses go out of scope here.
        IoDisconnectInterrupt(object);
    }
}

// A device that serves strings of bytes whole; the trace shows each
// string and each single access.
struct StringDevice : BusTarget, ByteStringTarget {
    std::vector<std::string>* trace = nullptr;
    // One counter feeds both single reads and strings, so the bytes a caller receives show whether
    // the two paths keep their order without loss or repetition.
    std::uint8_t next = 1;
    // Offset and width are ignored: like a FIFO, each read takes the next number.
    std::uint32_t bus_read(std::uint32_t, Width) override {
        trace->push_back("byte");
        return next++;
    }
    void bus_write(std::uint32_t, Width, std::uint32_t) override { trace->push_back("byte"); }
    // Fills the whole span in one call and answers true for served. The trace entry gives the
    // length, which shows how many bytes the HAL left for the string path.
    bool bus_read_string(std::uint32_t, std::span<std::uint8_t> out) override {
        trace->push_back(fmt::format("string of {}", out.size()));
        for (std::uint8_t& byte : out) {
            byte = next++;
        }
        return true;
    }
    bool bus_write_string(std::uint32_t, std::span<const std::uint8_t> bytes) override {
        trace->push_back(fmt::format("string of {}", bytes.size()));
        return true;
    }
};

// String I/O from a thread while an interrupt waits for the next call
// point: the first byte is an access of its own, the interrupt is served as
// it returns, and the rest goes whole.
TEST_F(InterruptTest, StringIoServesWhatIsDueBetweenBytesAndThenGoesWhole) {
    InterruptPin pin(hal, 5, "dev");
    IsrContext context;
    context.pin = &pin;
    PKINTERRUPT object = connected(context);
    StringDevice device;
    device.trace = &trace;
    // A single port is enough, as buffer calls repeat the same address.
    hal.decode(Space::Port, 0x300, 1, "fifo", device);
    auto* port = reinterpret_cast<PUCHAR>(static_cast<std::uintptr_t>(0x300));
    UCHAR in[4] = {};
    UCHAR out[3] = {7, 8, 9};
    // The work runs in a kernel thread so that its port accesses are points at which a pending
    // interrupt can be served.
    kernel.create_thread("driver", 8, [&] {
        // Raised before the read begins, yet the routine does not run inside this call: the trace
        // shows the first byte ahead of it.
        pin.raise();
        READ_PORT_BUFFER_UCHAR(port, in, 4);
        WRITE_PORT_BUFFER_UCHAR(port, out, 3);
    });
    kernel.run_until_idle();
    // The read of 4 splits into one byte, the interrupt, then a string of 3. The write of 3 finds
    // nothing pending and goes as one string from its first byte.
    EXPECT_EQ(trace,
              (std::vector<std::string>{"byte", "claiming irql=22", "string of 3", "string of 3"}));
    // Byte 1 came from the single access and 2 to 4 from the string, so the join falls at the
    // right place in the buffer.
    EXPECT_EQ(std::vector<UCHAR>(in, in + 4), (std::vector<UCHAR>{1, 2, 3, 4}));
    IoDisconnectInterrupt(object);
}

TEST_F(InterruptTest, ALatchedLineInterruptsOncePerRisingEdge) {
    InterruptPin pin(hal, 5, "dev");
    IsrContext context; // does not touch the pin: a latched line needs no clearing
    PKINTERRUPT object = connected(context, {.mode = Latched});
    pin.raise();
    kernel.run_until_idle();
    EXPECT_EQ(context.calls, 1);
    // The first raise was never released, so this one does not change the level.
    pin.raise(); // still up: no edge
    kernel.run_until_idle();
    EXPECT_EQ(context.calls, 1);
    // The line has to fall before it can rise again; only the rise counts.
    pin.release();
    pin.raise();
    kernel.run_until_idle();
    EXPECT_EQ(context.calls, 2);
    // Edges that come before the routine runs make one interrupt.
    pin.release();
    // Two rising edges now come before the kernel runs. A latch only remembers that there was an
    // edge, so the count goes from 2 to 3 and not to 4.
    pin.raise();
    pin.release();
    pin.raise();
    kernel.run_until_idle();
    EXPECT_EQ(context.calls, 3);
    IoDisconnectInterrupt(object);
}

TEST_F(InterruptTest, ALevelSensitiveLineInterruptsWhileItIsAsserted) {
    InterruptPin pin(hal, 5, "dev");
    // With nothing connected there is nobody to call, but the level persists, unlike an edge, and
    // is found when the connection is made.
    pin.raise(); // before anything is connected
    IsrContext context;
    // The routine must drop the line itself, otherwise the first run would never become idle and
    // would end as a storm.
    context.pin = &pin;
    PKINTERRUPT object = connected(context);
    kernel.run_until_idle();
    EXPECT_EQ(context.calls, 1) << "a level already up interrupts once connected";
    // A level that drops before the routine runs leaves nothing to serve.
    pin.raise();
    // The level is looked at when the interrupt would be served, not when it was raised, so the
    // count stays at 1. A latched line would have kept the edge.
    pin.release();
    kernel.run_until_idle();
    EXPECT_EQ(context.calls, 1);
    IoDisconnectInterrupt(object);
}

// A machine of its own for each case that ends in a bug check.
struct Machine {
    // A bug check may leave the kernel at a raised IRQL or with locks held, so a machine is not
    // used again after one. The kernel comes first because the HAL is built on it.
    kernel::Kernel kernel;
    Hal hal{kernel};
    std::vector<std::string> trace;

    // Uses the interrupt's IRQL as the synchronize IRQL and passes no lock, so the HAL has to use
    // a spin lock of the interrupt object itself. The context is held by address, as in the
    // fixture.
    PKINTERRUPT connect(IsrContext& context, PKSERVICE_ROUTINE routine, ULONG vector, KIRQL irql,
                        KINTERRUPT_MODE mode, bool share) {
        context.trace = &trace;
        PKINTERRUPT object = nullptr;
        EXPECT_EQ(IoConnectInterrupt(&object, routine, &context, nullptr, vector, irql, irql, mode,
                                     share ? TRUE : FALSE, 1, FALSE),
                  STATUS_SUCCESS);
        return object;
    }
    // Empty when the kernel went idle without a bug check, so the caller can report that with an
    // assertion before it looks at the stop.
    std::optional<BugCheck> run() {
        return bug_check_of([this] { kernel.run_until_idle(); });
    }
};

TEST(InterruptStorm, ARoutineThatDoesNotClearItsCauseIsStoppedAndNamed) {
    struct Case {
        PKSERVICE_ROUTINE routine;
        const char* rule;
    };
    // The line stays up in both cases; the message tells a driver that claims but does not clear
    // its device from a line that nobody owns, because the two are tracked down differently.
    const Case cases[] = {
        {&HalTestClaimingIsr,
         "interrupt storm: the level-sensitive IRQ 11 (vector 0x3b) stayed asserted by card "
         "through 50 calls in a row of HalTestClaimingIsr, which claims the interrupt without "
         "clearing its device's cause"},
        {&HalTestQuietIsr,
         "interrupt storm: the level-sensitive IRQ 11 (vector 0x3b) stayed asserted by card "
         "through 50 calls in a row of HalTestQuietIsr, none of which claims it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        Machine m;
        // Keeps the run short and fixes the number that the message, the fourth parameter and the
        // call count must all agree on.
        m.hal.set_storm_bound(50);
        InterruptPin pin(m.hal, 11, "card");
        IsrContext context; // never releases the pin
        // The context has no pin, so even the claiming routine leaves the line asserted and is
        // called again as soon as it returns.
        m.connect(context, c.routine, kVector11, kIrql11, LevelSensitive, true);
        pin.raise();
        const std::optional<BugCheck> stop = m.run();
        ASSERT_TRUE(stop.has_value());
        EXPECT_EQ(stop->code(), kernel::HARDWARE_INTERRUPT_STORM);
        EXPECT_EQ(stop->rule(), c.rule);
        // The last bug check parameter carries the number of calls in a row.
        EXPECT_EQ(stop->parameters()[3], 50u);
        // The stop comes after the fiftieth call and before a fifty-first.
        EXPECT_EQ(context.calls, 50);
    }
}

TEST_F(InterruptTest, AStormOfAnUnclaimedLineNamesEveryRoutine) {
    // The bound counts rounds on the line, not single calls: with two routines each reaches 10,
    // which is 20 calls in all.
    hal.set_storm_bound(10);
    InterruptPin pin(hal, 11, "card");
    IsrContext a, b;
    connected(a, {.vector = kVector11,
                  .irql = kIrql11,
                  .synchronize = kIrql11,
                  .share = true,
                  .routine = &HalTestQuietIsr});
    // The same routine is connected a second time with its own context. The HAL treats this as a
    // second connection, which is why its name appears twice in the message.
    connected(b, {.vector = kVector11,
                  .irql = kIrql11,
                  .synchronize = kIrql11,
                  .share = true,
                  .routine = &HalTestQuietIsr});
    pin.raise();
    const BugCheck stop = run_to_bug_check();
    EXPECT_NE(stop.rule().find("of HalTestQuietIsr, HalTestQuietIsr, none of which claims it"),
              std::string::npos)
        << stop.rule();
    EXPECT_EQ(a.calls, 10);
    EXPECT_EQ(b.calls, 10);
    // The note would otherwise be repeated for each of the ten rounds and bury the rest of the
    // transcript.
    EXPECT_EQ(hal.count("interrupt.unclaimed"), 1u) << "noted once for the whole run";
}

TEST_F(InterruptTest, OnASharedLineEachRoutineIsCalledUntilOneClaims) {
    InterruptPin a(hal, 11, "a");
    InterruptPin b(hal, 11, "b");
    IsrContext quiet, claiming;
    // The claiming routine clears only pin b. Pin a shares the IRQ but is never raised, so
    // releasing b is enough to bring the line down.
    claiming.pin = &b;
    const Connection shared{
        .vector = kVector11, .irql = kIrql11, .synchronize = kIrql11, .share = true};
    // Differs from the shared settings only in its routine; vector, mode and sharing must match or
    // the second connection is refused.
    Connection first = shared;
    first.routine = &HalTestQuietIsr;
    // Routines are called in the order they were connected, so the quiet one is asked first here.
    PKINTERRUPT q = connected(quiet, first);
    PKINTERRUPT c = connected(claiming, shared);
    b.raise();
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"quiet", "claiming irql=16"}));
    // The first to claim ends the round: the routine after it is not called.
    IoDisconnectInterrupt(q);
    PKINTERRUPT q2 = connected(quiet, first);
    trace.clear();
    b.raise();
    kernel.run_until_idle();
    EXPECT_EQ(trace, (std::vector<std::string>{"claiming irql=16"}));
    IoDisconnectInterrupt(c);
    IoDisconnectInterrupt(q2);
}

TEST_F(InterruptTest, GlitchesAreNotedAsUnclaimedOrAsAClaimWithoutACause) {
    InterruptPin pin(hal, 5, "dev");
    IsrContext quiet, claiming;
    // Latched, because such a line keeps the edge of a pulse even though the level is gone when
    // the routine runs.
    PKINTERRUPT q = connected(quiet, {.mode = Latched, .routine = &HalTestQuietIsr});
    // A pulse interrupts without leaving a pin asserted, so there is no device behind the call.
    // The quiet routine declines and the interrupt is noted as unclaimed.
    pin.pulse();
    kernel.run_until_idle();
    EXPECT_EQ(quiet.calls, 1);
    EXPECT_EQ(hal.count("interrupt.unclaimed irq=5 vector=0x35"), 1u);
    IoDisconnectInterrupt(q);
    // The same glitch with a routine that always claims. The HAL notes it because no device gave a
    // cause, and names the routine; the module is a dash, as it was connected outside any module
    // scope.
    PKINTERRUPT c = connected(claiming, {.mode = Latched});
    pin.pulse();
    kernel.run_until_idle();
    EXPECT_EQ(claiming.calls, 1);
    EXPECT_EQ(hal.count("interrupt.claim_without_cause irq=5 routine=HalTestClaimingIsr "
                        "module=-"),
              1u);
    // A real edge is a cause.
    pin.raise();
    kernel.run_until_idle();
    EXPECT_EQ(claiming.calls, 2);
    EXPECT_EQ(hal.count("interrupt.claim_without_cause"), 1u);
    IoDisconnectInterrupt(c);
}

TEST_F(InterruptTest, ARoutineWithoutAnExportedNameIsNamedByItsModule) {
    IsrContext context;
    PKINTERRUPT object = nullptr;
    {
        // The module is taken from the scope in force at the connection. The scope can end before
        // the interrupt is disconnected.
        kernel::ModuleScope scope(kernel, "TestMod");
        // A lambda without captures converts to a plain routine pointer but has no exported name
        // to look up, so the HAL has to fall back on the module.
        ASSERT_EQ(connect(&object, context,
                          {.routine = [](PKINTERRUPT, PVOID) -> BOOLEAN { return FALSE; }}),
                  STATUS_SUCCESS);
    }
    EXPECT_NE(hal.transcript().back().find("routine=an interrupt routine of TestMod "
                                           "module=TestMod"),
              std::string::npos)
        << hal.transcript().back();
    IoDisconnectInterrupt(object);
}

TEST_F(InterruptTest, DisconnectingWithdrawsAPendingInterrupt) {
    InterruptPin pin(hal, 5, "dev");
    IsrContext context;
    PKINTERRUPT object = connected(context);
    // The interrupt is now pending but not served, since the kernel has not run yet.
    pin.raise();
    // Must withdraw what is pending: serving it later would call a routine through an object that
    // no longer exists and a context its owner may have freed.
    IoDisconnectInterrupt(object);
    kernel.run_until_idle();
    EXPECT_EQ(context.calls, 0);
    EXPECT_EQ(hal.count("interrupt.disconnect irq=5 routine=HalTestClaimingIsr"), 1u);
}

TEST(InterruptRules, ARoutineReturnsAtItsIrqlWithoutLocksAndDoesNotSynchroniseWithItself) {
    // Static, so that the lambda below can use it without a capture.
    static KSPIN_LOCK other;
    struct Case {
        const char* name;
        std::function<void(PKINTERRUPT)> misbehave;
        ULONG code;
        const char* rule;
    };
    const Case cases[] = {
        {"lowers the IRQL", [](PKINTERRUPT) { KeLowerIrql(DISPATCH_LEVEL); },
         kernel::IRQL_NOT_LESS_OR_EQUAL,
         "the interrupt routine HalTestClaimingIsr returned at another IRQL than it was called "
         "at"},
        {"keeps a lock",
         [](PKINTERRUPT) {
             // Set up inside the routine and then left held on purpose, so the HAL must notice a
             // lock other than the interrupt's own.
             KeInitializeSpinLock(&other);
             KeAcquireSpinLockAtDpcLevel(&other);
         },
         kernel::SPIN_LOCK_ALREADY_OWNED,
         "the interrupt routine HalTestClaimingIsr returned holding a spin lock"},
        {"synchronises with itself",
         [](PKINTERRUPT self) {
             // The HAL already holds the interrupt's spin lock while the routine runs, so taking
             // it again would wait for itself forever on real hardware. It is reported instead.
             KeSynchronizeExecution(
                 self, [](PVOID) -> BOOLEAN { return TRUE; }, nullptr);
         },
         kernel::SPIN_LOCK_ALREADY_OWNED,
         "KeSynchronizeExecution was called with the spin lock of HalTestClaimingIsr already "
         "held (from that interrupt routine or from a synchronised routine of the same "
         "interrupt)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        InterruptPin pin(m.hal, 5, "dev");
        IsrContext context;
        // Clears the cause before the misbehaviour, so the only rule broken is the one that the
        // case names.
        context.pin = &pin;
        context.extra = c.misbehave;
        m.connect(context, &HalTestClaimingIsr, kVector5, kIrql5, LevelSensitive, false);
        pin.raise();
        const std::optional<BugCheck> stop = m.run();
        ASSERT_TRUE(stop.has_value());
        EXPECT_EQ(stop->code(), c.code);
        EXPECT_EQ(stop->rule(), c.rule);
    }
}

// ------------------------------------------------------------------ synchronised execution

struct SyncProbe {
    KIRQL irql = 0;
    // Must be set by the caller, as the routine below reads through it without a null check.
    KSPIN_LOCK* lock = nullptr;
    bool lock_held = false;
    // What the routine is to return, so a test can see that the answer is passed through.
    BOOLEAN result = TRUE;
};

// Records the IRQL and the state of the lock from inside the synchronised call, the only place
// where they can be observed, since both are restored before the caller regains control.
BOOLEAN probe_routine(PVOID context) {
    auto& probe = *static_cast<SyncProbe*>(context);
    probe.irql = KeGetCurrentIrql();
    probe.lock_held = *probe.lock != 0;
    return probe.result;
}

TEST_F(InterruptTest, SynchronisedExecutionRunsAtTheInterruptsIrqlUnderItsLock) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    IsrContext context;
    // The synchronize IRQL is 23 while the interrupt's is 22, so the probe can tell which one is
    // used.
    PKINTERRUPT object = connected(context, {.synchronize = kIrql5 + 1, .lock = &lock});
    // Both answers are tried, so a fixed return value would fail one pass.
    for (BOOLEAN result : {TRUE, FALSE}) {
        SyncProbe probe{0, &lock, false, result};
        KIRQL old;
        // Calling from DISPATCH_LEVEL shows that the caller's own IRQL is restored, not simply
        // PASSIVE_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(KeSynchronizeExecution(object, &probe_routine, &probe), result);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        KeLowerIrql(old);
        EXPECT_EQ(probe.irql, kIrql5 + 1);
        EXPECT_TRUE(probe.lock_held);
        // Free again after each pass; a lock left held would make the next pass stop with a bug
        // check.
        EXPECT_EQ(lock, 0u);
    }
    IoDisconnectInterrupt(object);
}

TEST(InterruptRules, SynchronisedExecutionChecksItsCaller) {
    struct Case {
        const char* name;
        std::function<void(PKINTERRUPT)> call;
        ULONG code;
        const char* rule;
    };
    const Case cases[] = {
        {"above the interrupt's IRQL",
         [](PKINTERRUPT object) {
             KIRQL old;
             // HIGH_LEVEL lies above the interrupt's 22. Synchronising only ever raises the IRQL,
             // so such a caller cannot be served.
             KeRaiseIrql(HIGH_LEVEL, &old);
             KeSynchronizeExecution(
                 object, [](PVOID) -> BOOLEAN { return TRUE; }, nullptr);
         },
         kernel::IRQL_NOT_GREATER_OR_EQUAL,
         "KeSynchronizeExecution was called above its interrupt's IRQL"},
        {"from its own routine",
         [](PKINTERRUPT object) {
             // The object travels as the context, because the inner routine has to be a plain
             // function pointer and cannot capture it. The outer call takes the interrupt's lock,
             // and the nested one finds it held.
             KeSynchronizeExecution(
                 object,
                 [](PVOID self) -> BOOLEAN {
                     return KeSynchronizeExecution(
                         static_cast<PKINTERRUPT>(self), [](PVOID) -> BOOLEAN { return TRUE; },
                         nullptr);
                 },
                 object);
         },
         kernel::SPIN_LOCK_ALREADY_OWNED,
         "KeSynchronizeExecution was called with the spin lock of HalTestClaimingIsr already "
         "held (from that interrupt routine or from a synchronised routine of the same "
         "interrupt)"},
        {"with an object that is not connected",
         [](PKINTERRUPT object) {
             // The pointer is kept after the disconnect; the HAL must recognise it as no longer
             // connected instead of using it.
             IoDisconnectInterrupt(object);
             KeSynchronizeExecution(
                 object, [](PVOID) -> BOOLEAN { return TRUE; }, nullptr);
         },
         kernel::INVALID_DATA_ACCESS_TRAP,
         "KeSynchronizeExecution was given an interrupt object that is not connected"},
        {"a routine that keeps a lock",
         [](PKINTERRUPT object) {
             // Static for the same reason as a context pointer elsewhere: the routine cannot
             // capture. It is initialised on each call and left held, which the HAL must notice
             // when the routine returns.
             static KSPIN_LOCK kept;
             KeInitializeSpinLock(&kept);
             KeSynchronizeExecution(
                 object,
                 [](PVOID) -> BOOLEAN {
                     KeAcquireSpinLockAtDpcLevel(&kept);
                     return TRUE;
                 },
                 nullptr);
         },
         kernel::SPIN_LOCK_ALREADY_OWNED, "a synchronised routine returned holding a spin lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case stops its own machine, so a raised IRQL or a kept lock does not carry over.
        Machine m;
        IsrContext context;
        PKINTERRUPT object =
            m.connect(context, &HalTestClaimingIsr, kVector5, kIrql5, LevelSensitive, false);
        // Runs the call directly from the test body. No line is raised, so the routine of the
        // connection never runs, and the stop comes from KeSynchronizeExecution alone.
        const BugCheck stop = expect_bug_check([&] { c.call(object); });
        EXPECT_EQ(stop.code(), c.code);
        EXPECT_EQ(stop.rule(), c.rule);
    }
}

TEST(InterruptRules, ConnectingAndDisconnectingArePassiveLevelCalls) {
    Machine m;
    IsrContext context;
    PKINTERRUPT object =
        m.connect(context, &HalTestClaimingIsr, kVector5, kIrql5, LevelSensitive, false);
    KIRQL old;
    // The connection was made at PASSIVE_LEVEL, so raising the IRQL only now makes the disconnect
    // the one call that breaks the rule.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(expect_bug_check([&] { IoDisconnectInterrupt(object); }).rule(),
              "IoDisconnectInterrupt was called above PASSIVE_LEVEL");
}

} // namespace
} // namespace orva::hal::testing
