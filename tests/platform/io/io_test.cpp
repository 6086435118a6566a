// The I/O manager through the sample driver: opening by link, IOCTLs
// completed at once, from a DPC or on demand, cancel, cleanup, completion
// routines on a two-device stack, in-kernel clients, and the faults it must
// catch.
#include "sample_driver.h"

#include "orva/io/win32_client.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace orva::io {
namespace {

using kernel::BugCheck;

// Shared base of the suites below. googletest builds a new fixture object for each test, so a test
// starts with its own machine and I/O manager and with no driver loaded. Kernel routines that may
// block run inside in_thread, and a broken rule arrives as a thrown BugCheck that the expect
// helpers catch.
class IoTest : public ::testing::Test {
  public:
    // sample::counters is a global that outlives a fixture, so it is reset here. A test that turns
    // on a switch in it, such as direct_io, has to do so in its own body, which runs after this
    // constructor.
    IoTest() { sample::counters = {}; }

    void load_sample() {
        // A failed ASSERT_EQ returns from this helper alone. The test that called it still runs
        // on.
        ASSERT_EQ(io.load_driver("Sample", &sample::DriverEntry), STATUS_SUCCESS);
    }

    // Runs `body` on a system thread until the machine is idle.
    void in_thread(std::function<void()> body) {
        // Bodies capture the test's locals by reference. That works because this call does not
        // return until the machine is idle, so a body that ran to its end is finished before those
        // locals go out of scope.
        kernel.create_thread("test", 8, std::move(body));
        kernel.run_until_idle();
    }

    // Opens the sample, sends it one control code without buffers, closes.
    void send_once(ULONG code) {
        // The result of the call is ignored on purpose of the design here: the callers look at
        // what the request left behind in the machine, not at what the client got back.
        in_thread([&] {
            Win32Client client(io, Privilege::User);
            Handle h = client.CreateFileA("\\\\.\\Sample");
            ULONG n = 0;
            client.DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &n, nullptr);
            client.CloseHandle(h);
        });
    }

    // A bug check is a C++ exception, so code after the faulty call inside `body` does not run.
    // Exceptions of other types pass through. If nothing is thrown, the test is marked failed and
    // a stop with code 0 is returned, which lets the caller's own checks still run.
    BugCheck expect_bug_check(std::function<void()> body) {
        try {
            body();
        } catch (const BugCheck& stop) {
            return stop;
        }
        ADD_FAILURE() << "the machine did not bug check";
        return BugCheck(0, {}, "", "");
    }

    BugCheck expect_bug_check_in_thread(std::function<void()> body) {
        // The stop raised on the system thread has to come out of in_thread on this stack, where
        // the try block is. `body` is moved on, so the inner lambda can be called just once.
        return expect_bug_check([&] { in_thread(std::move(body)); });
    }

    // Declared before `io`, which is built from it. Members are destroyed in reverse order, so the
    // I/O manager goes while its kernel still exists.
    kernel::Kernel kernel;
    IoManager io{kernel};
};

// ------------------------------------------------------------------ open and close

TEST_F(IoTest, OpensThroughTheLinkWhateverTheCaseAndClosesWithCleanupThenClose) {
    load_sample();
    in_thread([&] {
        Win32Client client(io, Privilege::User);
        // Both spellings differ in case from the name the driver is known by, yet reach the one
        // device. Each open makes a handle of its own and sends a create to the driver, which is
        // why creates is 2 below.
        Handle a = client.CreateFileA("\\\\.\\SAMPLE");
        Handle b = client.CreateFileA("\\\\.\\sample");
        ASSERT_NE(a, kInvalidHandle);
        ASSERT_NE(b, kInvalidHandle);
        EXPECT_NE(a, b);
        EXPECT_EQ(client.file_object(a)->DeviceObject, io.lookup_device("\\Device\\Sample"));
        EXPECT_EQ(sample::counters.creates, 2);
        // Nothing else refers to this file, so closing its one handle brings cleanup and close
        // before CloseHandle returns. The counts are 1 while `b` is still open.
        EXPECT_TRUE(client.CloseHandle(a));
        EXPECT_EQ(sample::counters.cleanups, 1);
        EXPECT_EQ(sample::counters.closes, 1);
        // A closed handle value is dead: the second attempt fails in the client and does not reach
        // the driver.
        EXPECT_FALSE(client.CloseHandle(a));
        EXPECT_EQ(client.last_error(), ERROR_INVALID_HANDLE);
        EXPECT_TRUE(client.CloseHandle(b));
    });
    // Two opens give two closes. A third would mean that the failed CloseHandle above had been
    // passed on.
    EXPECT_EQ(sample::counters.closes, 2);
    EXPECT_EQ(io.outstanding_irp_count(), 0u);
}

TEST_F(IoTest, BadNamesFailWithTheWin32Error) {
    load_sample();
    struct Case {
        const char* name;
        ULONG error;
    };
    const Case cases[] = {
        {"\\\\.\\NoSuchDevice", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\", ERROR_PATH_NOT_FOUND},
        {"Sample", ERROR_PATH_NOT_FOUND},
        {"\\Device\\Sample", ERROR_PATH_NOT_FOUND},
        {"\\\\.\\Sample\\extra", ERROR_PATH_NOT_FOUND},
    };
    in_thread([&] {
        Win32Client client(io, Privilege::User);
        for (const Case& c : cases) {
            EXPECT_EQ(client.CreateFileA(c.name), kInvalidHandle) << c.name;
            EXPECT_EQ(client.last_error(), c.error) << c.name;
        }
    });
    // The names are rejected before a create is sent, so the driver has seen nothing.
    EXPECT_EQ(sample::counters.creates, 0);
}

TEST_F(IoTest, NamesCollideAndLinksGoAway) {
    load_sample();
    PDRIVER_OBJECT driver = io.driver("sample");
    ASSERT_NE(driver, nullptr);
    UNICODE_STRING name;
    // Spelled in another case than the sample's device, so the collision below also shows that
    // device names compare without regard to case.
    RtlInitUnicodeString(&name, u"\\DEVICE\\sample");
    PDEVICE_OBJECT device = nullptr;
    // The calls below come straight from the test body and not from driver code, so the scope
    // names the module on whose behalf they are made.
    kernel::ModuleScope scope(kernel, "Sample");
    EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_OBJECT_NAME_COLLISION);
    // On failure the out parameter keeps the null it was given.
    EXPECT_EQ(device, nullptr);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\??\\Sample");
    EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_EQ(io.lookup_device("\\DosDevices\\Sample"), nullptr);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoTest, DevicesAreZeroedAndInitializingUntilDriverEntryReturns) {
    load_sample();
    PDEVICE_OBJECT device = io.lookup_device("\\Device\\Sample");
    ASSERT_NE(device, nullptr);
    // The flag is set by IoCreateDevice and taken off once DriverEntry has returned, for the
    // devices created there. This device was created during the load, so the flag is already
    // clear.
    EXPECT_EQ(device->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_NE(device->Flags & DO_BUFFERED_IO, 0u);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Late");
    PDEVICE_OBJECT late = nullptr;
    kernel::ModuleScope scope(kernel, "Sample");
    // Created after DriverEntry has returned, so nobody clears the initializing flag on its
    // behalf. A driver that creates a device this late must clear it itself, or opens are refused,
    // as the open_file call below shows.
    ASSERT_EQ(IoCreateDevice(io.driver("Sample"), 32, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &late),
              STATUS_SUCCESS);
    EXPECT_NE(late->Flags & DO_DEVICE_INITIALIZING, 0u);
    const auto* extension = static_cast<const UCHAR*>(late->DeviceExtension);
    // Drivers rely on a zeroed extension, as Upper further down does for its call counter.
    EXPECT_TRUE(std::all_of(extension, extension + 32, [](UCHAR b) { return b == 0; }));
    // A device that is not attached above another needs one stack location, its own. Attaching
    // raises the number, as the filter test shows with 2.
    EXPECT_EQ(late->StackSize, 1);
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(io.open_file("\\Device\\Late", Privilege::User, UserMode, &file),
              STATUS_NO_SUCH_DEVICE);
    IoDeleteDevice(late);
    EXPECT_EQ(io.lookup_device("\\Device\\Late"), nullptr);
}

// ------------------------------------------------------------------ requests

TEST_F(IoTest, BufferedIoctlReadAndWrite) {
    load_sample();
    in_thread([&] {
        Win32Client client(io, Privilege::User);
        Handle h = client.CreateFileA("\\\\.\\Sample");
        std::array<UCHAR, 4> in{1, 2, 3, 4};
        std::array<UCHAR, 8> out{};
        // Starts at a value the call cannot produce, so a count that was never written does not
        // pass for a right one.
        ULONG returned = 99;
        ASSERT_TRUE(client.DeviceIoControl(h, sample::kEcho, in.data(), 4, out.data(), 8, &returned,
                                           nullptr));
        EXPECT_EQ(returned, 4u);
        // The echo adds one to each byte, so 1, 2, 3, 4 comes back as 2, 3, 4, 5. Four bytes are
        // returned into a buffer of eight, and the other four keep their zeros.
        EXPECT_EQ(out, (std::array<UCHAR, 8>{2, 3, 4, 5, 0, 0, 0, 0}));

        // Four input bytes need four output bytes, so an output length of 2 is refused.
        EXPECT_FALSE(client.DeviceIoControl(h, sample::kEcho, in.data(), 4, out.data(), 2,
                                            &returned, nullptr));
        EXPECT_EQ(client.last_error(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_FALSE(
            client.DeviceIoControl(h, 0x12345, nullptr, 0, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(client.last_error(), ERROR_INVALID_FUNCTION);
        // A length of 4 with a null input pointer is an invalid parameter, not an empty input.
        EXPECT_FALSE(
            client.DeviceIoControl(h, sample::kEcho, nullptr, 4, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(client.last_error(), ERROR_INVALID_PARAMETER);

        const char text[] = "hello";
        ULONG written = 0;
        ASSERT_TRUE(client.WriteFile(h, text, 5, &written, nullptr));
        EXPECT_EQ(written, 5u);
        char back[16] = {};
        ULONG read = 0;
        // Three of the five stored bytes are asked for. `back` was zeroed, so the text ends after
        // "hel" without the driver writing a terminator.
        ASSERT_TRUE(client.ReadFile(h, back, 3, &read, nullptr));
        EXPECT_EQ(read, 3u);
        EXPECT_EQ(std::string(back), "hel");
        EXPECT_TRUE(client.CloseHandle(h));
    });
    // With the handle closed, the system buffers of the failed requests as well as those of the
    // good ones must have been freed.
    EXPECT_EQ(kernel.pool().blocks_in_use(), 0u);
}

// The driver writes the caller's second buffer in place through its MDL: the
// caller sees exactly those bytes, the rest of its buffer is left alone, and
// the MDL is gone with the request.
TEST_F(IoTest, DirectIoctlWritesTheCallersBufferThroughTheMdl) {
    load_sample();
    in_thread([&] {
        Win32Client client(io, Privilege::User);
        Handle h = client.CreateFileA("\\\\.\\Sample");
        for (ULONG code : {sample::kDirectIn, sample::kDirectOut}) {
            SCOPED_TRACE(code);
            const std::array<UCHAR, 3> in{1, 2, 3};
            std::array<UCHAR, 8> out;
            // The fill makes untouched bytes visible: three bytes are written and the five 0xEE
            // after them must survive. A copy of the whole buffer would overwrite them.
            out.fill(0xEE);
            ULONG returned = 99;
            ASSERT_TRUE(
                client.DeviceIoControl(h, code, in.data(), 3, out.data(), 8, &returned, nullptr));
            EXPECT_EQ(returned, 3u);
            EXPECT_EQ(out, (std::array<UCHAR, 8>{2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
            // The handle is still open here, so other blocks may be in use. The check therefore
            // looks for the MDL tag alone, and the empty pool is tested after the close.
            for (const kernel::PoolBlockInfo& block : kernel.pool().outstanding(nullptr)) {
                EXPECT_NE(block.tag, kernel::make_tag("Mdl ")) << block.site;
            }
        }
        EXPECT_TRUE(client.CloseHandle(h));
    });
    EXPECT_EQ(kernel.pool().blocks_in_use(), 0u);
}

// On a device that does direct I/O a read or a write carries the caller's
// buffer in an MDL, locked, whose system address is the buffer itself; one of
// no bytes carries none.
TEST_F(IoTest, DirectReadAndWriteCarryTheCallersBufferInAnMdl) {
    // Set ahead of load_sample, so that the switch is already on when DriverEntry runs and creates
    // the device.
    sample::counters.direct_io = true;
    load_sample();
    in_thread([&] {
        Win32Client client(io, Privilege::User);
        Handle h = client.CreateFileA("\\\\.\\Sample");
        const char text[] = "hello";
        ULONG written = 0;
        ASSERT_TRUE(client.WriteFile(h, text, 5, &written, nullptr));
        EXPECT_EQ(written, 5u);
        char back[16];
        // Zeroed because five bytes come back without a terminator, and `back` is turned into a
        // string below.
        std::memset(back, 0, sizeof(back));
        ULONG read = 0;
        ASSERT_TRUE(client.ReadFile(h, back, sizeof(back), &read, nullptr));
        EXPECT_EQ(read, 5u);
        EXPECT_EQ(std::string(back), "hello");
        for (const kernel::PoolBlockInfo& block : kernel.pool().outstanding(nullptr)) {
            EXPECT_NE(block.tag, kernel::make_tag("Mdl ")) << block.site;
        }
        // A pointer value that no MDL has. Finding null afterwards proves that the driver saw the
        // zero-byte read and recorded its missing MDL, which a field that was null from the start
        // could not show.
        sample::counters.read_mdl = reinterpret_cast<PMDL>(1);
        ASSERT_TRUE(client.ReadFile(h, back, 0, &read, nullptr));
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(sample::counters.read_mdl, nullptr);
        EXPECT_TRUE(client.CloseHandle(h));
    });
    // Good for a test against null and nothing more: the MDL was freed together with its request,
    // so the pointer must not be followed.
    EXPECT_NE(sample::counters.write_mdl, nullptr);
    EXPECT_EQ(kernel.pool().blocks_in_use(), 0u);
}

TEST_F(IoTest, SynchronousCallWaitsForTheDpcCompletion) {
    load_sample();
    std::int64_t finished_at = 0;
    in_thread([&] {
        Win32Client client(io, Privilege::User);
        Handle h = client.CreateFileA("\\\\.\\Sample");
        ULONG value = 0;
        ULONG returned = 0;
        ASSERT_TRUE(client.DeviceIoControl(h, sample::kDelayed, nullptr, 0, &value, sizeof(value),
                                           &returned, nullptr));
        // Taken right after the call returns, inside the thread, so it measures the wait of the
        // caller and not the time at which the machine became idle.
        finished_at = kernel.uptime();
        EXPECT_EQ(value, sample::kDelayedValue);
        EXPECT_EQ(returned, sizeof(ULONG));
        client.CloseHandle(h);
    });
    // An exact comparison works because the clock is simulated: it starts at 0, running code costs
    // no time, and it moves when the machine waits for a timer. The delay of 100 ms is then the
    // whole uptime.
    EXPECT_EQ(finished_at, 100 * kernel::kUnitsPerMillisecond);
}

TEST_F(IoTest, OverlappedRequestPendsAndCompletesThroughTheEvent) {
    load_sample();
    in_thread([&] {
        Win32Client client(io, Privilege::User);
        Handle h = client.CreateFileA("\\\\.\\Sample");
        KEVENT event;
        // Starts signalled. Reading 0 after the call therefore proves that issuing the request
        // reset the event; left set, it would tell a waiter that the request was done.
        KeInitializeEvent(&event, NotificationEvent, TRUE);
        Overlapped overlapped;
        overlapped.hEvent = &event;
        ULONG value = 0;
        ULONG returned = 0;
        // FALSE with ERROR_IO_PENDING means accepted, not failed. From here until the request
        // completes, `value`, `overlapped` and `event` belong to it and must stay alive.
        EXPECT_FALSE(client.DeviceIoControl(h, sample::kDelayed, nullptr, 0, &value, sizeof(value),
                                            &returned, &overlapped));
        EXPECT_EQ(client.last_error(), ERROR_IO_PENDING);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        // Asking without waiting neither blocks nor disturbs the request, which is still counted
        // on the file object below.
        EXPECT_FALSE(client.GetOverlappedResult(h, &overlapped, &returned, Wait::No));
        EXPECT_EQ(client.last_error(), ERROR_IO_INCOMPLETE);
        EXPECT_EQ(io.outstanding_irps(client.file_object(h)).size(), 1u);

        // A second one while the first is in flight is refused at once.
        ULONG other = 0;
        KEVENT second_event;
        KeInitializeEvent(&second_event, NotificationEvent, FALSE);
        Overlapped second;
        second.hEvent = &second_event;
        EXPECT_FALSE(client.DeviceIoControl(h, sample::kDelayed, nullptr, 0, &other, sizeof(other),
                                            &returned, &second));
        EXPECT_EQ(client.last_error(), ERROR_BUSY);
        // The event began unsignalled. A request that is refused at once still sets it, so a
        // caller that waits on the event without looking at the error does not hang.
        EXPECT_NE(KeReadStateEvent(&second_event), 0);

        // Waiting lets the simulated clock reach the timer. `returned` was also handed to the
        // refused call, so the count of 4 has to come from here.
        ASSERT_TRUE(client.GetOverlappedResult(h, &overlapped, &returned, Wait::Yes));
        EXPECT_EQ(returned, sizeof(ULONG));
        EXPECT_EQ(value, sample::kDelayedValue);
        EXPECT_NE(KeReadStateEvent(&event), 0);
        client.CloseHandle(h);
    });
}

TEST_F(IoTest, CancelIoCancelsThePendingRequestsOfTheHandleOnly) {
    load_sample();
    in_thread([&] {
        Win32Client client(io, Privilege::User);
        Handle a = client.CreateFileA("\\\\.\\Sample");
        Handle b = client.CreateFileA("\\\\.\\Sample");
        KEVENT ea, eb;
        KeInitializeEvent(&ea, NotificationEvent, FALSE);
        KeInitializeEvent(&eb, NotificationEvent, FALSE);
        Overlapped oa, ob;
        oa.hEvent = &ea;
        ob.hEvent = &eb;
        // kWait stays with the driver until it is cancelled or until a kRelease arrives, so one
        // request per handle is now pending.
        EXPECT_FALSE(
            client.DeviceIoControl(a, sample::kWait, nullptr, 0, nullptr, 0, nullptr, &oa));
        EXPECT_FALSE(
            client.DeviceIoControl(b, sample::kWait, nullptr, 0, nullptr, 0, nullptr, &ob));
        ASSERT_TRUE(client.CancelIo(a));
        ULONG n = 0;
        // No wait is needed: when CancelIo has returned, the cancelled request is already complete
        // with its final status.
        EXPECT_FALSE(client.GetOverlappedResult(a, &oa, &n, Wait::No));
        EXPECT_EQ(client.last_error(), ERROR_OPERATION_ABORTED);
        // The request of the other handle is untouched, although the same client issued both from
        // the same thread.
        EXPECT_FALSE(client.GetOverlappedResult(b, &ob, &n, Wait::No));
        EXPECT_EQ(client.last_error(), ERROR_IO_INCOMPLETE);

        // The driver completes the other one normally.
        EXPECT_TRUE(
            client.DeviceIoControl(a, sample::kRelease, nullptr, 0, nullptr, 0, &n, nullptr));
        // The kRelease was sent through `a` and finishes the request of `b`: the driver releases
        // waiting requests whatever handle they came through.
        EXPECT_TRUE(client.GetOverlappedResult(b, &ob, &n, Wait::Yes));
        // Cancelling and releasing work under locks that raise the IRQL. A path that failed to
        // restore it would leave this thread above PASSIVE_LEVEL.
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        client.CloseHandle(a);
        client.CloseHandle(b);
    });
    EXPECT_EQ(kernel.pool().blocks_in_use(), 0u);
}

TEST_F(IoTest, CloseWithRequestsPendingLetsCleanupCancelThem) {
    load_sample();
    in_thread([&] {
        Win32Client client(io, Privilege::User);
        Handle h = client.CreateFileA("\\\\.\\Sample");
        KEVENT e1, e2;
        KeInitializeEvent(&e1, NotificationEvent, FALSE);
        KeInitializeEvent(&e2, NotificationEvent, FALSE);
        // One request waits for a release and the other for a timer, so cleanup has to deal with
        // both kinds.
        Overlapped wait, delayed;
        wait.hEvent = &e1;
        delayed.hEvent = &e2;
        ULONG value = 0;
        EXPECT_FALSE(
            client.DeviceIoControl(h, sample::kWait, nullptr, 0, nullptr, 0, nullptr, &wait));
        EXPECT_FALSE(
            client.DeviceIoControl(h, sample::kDelayed, nullptr, 0, &value, 4, nullptr, &delayed));
        // Both requests are finished by the time this returns. They have to be: their status
        // blocks, events and output buffer are on this stack and vanish when the lambda ends.
        EXPECT_TRUE(client.CloseHandle(h));
        EXPECT_EQ(wait.Status.Status, STATUS_CANCELLED);
        EXPECT_EQ(delayed.Status.Status, STATUS_CANCELLED);
        EXPECT_NE(KeReadStateEvent(&e1), 0);
        EXPECT_NE(KeReadStateEvent(&e2), 0);
    });
    EXPECT_EQ(sample::counters.cleanups, 1);
    EXPECT_EQ(sample::counters.closes, 1);
    EXPECT_EQ(io.outstanding_irp_count(), 0u);
}

TEST_F(IoTest, PrivilegeOfTheHandleIsVisibleToTheDriver) {
    load_sample();
    in_thread([&] {
        for (Privilege privilege : {Privilege::User, Privilege::Administrator}) {
            Win32Client client(io, privilege);
            Handle h = client.CreateFileA("\\\\.\\Sample");
            // Neither 0 nor 1, so an answer that was never written fails for both privileges.
            ULONG admin = 7;
            ULONG n = 0;
            ASSERT_TRUE(
                client.DeviceIoControl(h, sample::kPrivilege, nullptr, 0, &admin, 4, &n, nullptr));
            EXPECT_EQ(admin, privilege == Privilege::Administrator ? 1u : 0u);
        }
    });
    // Handles the clients left open were closed when they went.
    EXPECT_EQ(sample::counters.closes, 2);
}

TEST_F(IoTest, InKernelClientSendsAnInternalRequest) {
    load_sample();
    // The completion hook sees each answer as the driver completes it, with
    // the driver's stack location and what it wrote.
    struct Seen {
        UCHAR major;
        ULONG code;
        ULONG_PTR information;
        ULONG value;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    // The hook is called for the completions of create, cleanup and close too, so the filter on
    // the major function keeps just the two control requests in `seen`.
    io.set_completion_hook([&](const IRP& irp, const IO_STACK_LOCATION& at) {
        if (at.MajorFunction == IRP_MJ_DEVICE_CONTROL ||
            at.MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
            // The system buffer is read only if the driver says it returned at least a ULONG. The
            // echo below has no input and returns 0 bytes, so its entry records 0 without looking
            // at the buffer.
            const bool wrote = irp.IoStatus.Information >= sizeof(ULONG);
            seen.push_back(
                {at.MajorFunction, at.Parameters.DeviceIoControl.IoControlCode,
                 irp.IoStatus.Information,
                 wrote ? *static_cast<const ULONG*>(irp.AssociatedIrp.SystemBuffer) : 0u});
        }
    });
    in_thread([&] {
        kernel::ModuleScope scope(kernel, "Client");
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\Sample");
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        // Yields a file object with a reference that the caller has to drop, and the device that
        // goes with it. The device pointer has no reference of its own to release.
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, 0, &file, &device), STATUS_SUCCESS);
        EXPECT_EQ(device, io.lookup_device("\\Device\\Sample"));
        // The handle the call opened is closed again: the file is cleaned
        // up and stays until its last reference goes.
        EXPECT_EQ(sample::counters.creates, 1);
        EXPECT_EQ(sample::counters.cleanups, 1);
        EXPECT_EQ(sample::counters.closes, 0);
        // A file opened from inside the kernel counts as opened by an administrator.
        EXPECT_TRUE(IoIsFileOpenedByAdministrator(file));
        for (BOOLEAN internal : {TRUE, FALSE}) {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb{};
            ULONG value = 0;
            // The I/O manager owns an IRP built this way and frees it on completion. After
            // IoCallDriver the test must not touch `irp` again, so it reads the outcome from
            // `iosb`, `value` and `event`.
            PIRP irp = IoBuildDeviceIoControlRequest(
                internal ? sample::kInternalQuery : sample::kEcho, device, nullptr, 0, &value,
                sizeof(value), internal, &event, &iosb);
            ASSERT_NE(irp, nullptr);
            // The builder knows the device but not the file, so the sender fills it in. It goes
            // into the next location, which is the one the target driver will see as its current
            // one.
            IoGetNextIrpStackLocation(irp)->FileObject = file;
            if (IoCallDriver(device, irp) == STATUS_PENDING) {
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            }
            EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
            // The echo has no input to send back, so `value` keeps its 0.
            EXPECT_EQ(value, internal ? sample::kInternalValue : 0u);
            EXPECT_NE(KeReadStateEvent(&event), 0);
        }
        EXPECT_EQ(sample::counters.closes, 0);
        // Drops the last reference, which brings the close that was held back until now. Cleanup
        // ran when the handle was closed and is not repeated.
        ObDereferenceObject(file);
        EXPECT_EQ(sample::counters.cleanups, 1);
        EXPECT_EQ(sample::counters.closes, 1);
    });
    EXPECT_EQ(kernel.pool().outstanding("Client").size(), 0u);
    const std::vector<Seen> expected = {{IRP_MJ_INTERNAL_DEVICE_CONTROL, sample::kInternalQuery,
                                         sizeof(ULONG), sample::kInternalValue},
                                        {IRP_MJ_DEVICE_CONTROL, sample::kEcho, 0, 0}};
    EXPECT_TRUE(seen == expected) << seen.size() << " answers seen";
}

TEST_F(IoTest, StatusToWin32ErrorTable) {
    // Several statuses may share one error, as STATUS_INVALID_DEVICE_REQUEST and
    // STATUS_ILLEGAL_FUNCTION both give 1, so the mapping cannot be turned round. The last row is
    // a bare number instead of a named status and shows what such a value gives: 317.
    const std::pair<NTSTATUS, ULONG> cases[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_PENDING, 997},
        {STATUS_CANCELLED, 995},
        {STATUS_INVALID_DEVICE_REQUEST, 1},
        {STATUS_INVALID_PARAMETER, 87},
        {STATUS_BUFFER_TOO_SMALL, 122},
        {STATUS_BUFFER_OVERFLOW, 234},
        {STATUS_ACCESS_DENIED, 5},
        {STATUS_INSUFFICIENT_RESOURCES, 1450},
        {STATUS_OBJECT_NAME_NOT_FOUND, 2},
        {STATUS_DEVICE_NOT_READY, 21},
        {STATUS_UNSUCCESSFUL, 31},
        {STATUS_NOT_SUPPORTED, 50},
        {STATUS_IO_TIMEOUT, 121},
        {STATUS_DEVICE_BUSY, 170},
        {STATUS_ILLEGAL_FUNCTION, 1},
        {STATUS_TOO_MANY_SESSIONS, 69},
        {STATUS_TOO_MANY_COMMANDS, 56},
        {STATUS_DATA_OVERRUN, 1117},
        {STATUS_NETWORK_BUSY, 54},
        {STATUS_SERVER_DISABLED, 1341},
        {STATUS_SERVER_NOT_DISABLED, 1342},
        {STATUS_DEVICE_DOES_NOT_EXIST, 55},
        {static_cast<NTSTATUS>(0xC0FF0000), 317},
    };
    for (const auto& [status, error] : cases) {
        EXPECT_EQ(nt_status_to_win32_error(status), error) << std::hex << status;
    }
}

// ------------------------------------------------------------------ completion routines

struct Completion {
    int calls = 0;
    // Starts as a non-null dummy, so a recorded null can be told from a routine that never ran.
    PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
    BOOLEAN pending = FALSE;
};

// Answers STATUS_MORE_PROCESSING_REQUIRED to end the completion walk here. The IRP stays with the
// sender, which still reads its status and frees it.
NTSTATUS record_completion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* c = static_cast<Completion*>(context);
    c->calls++;
    c->device = device;
    c->pending = irp->PendingReturned;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// What lower_dispatch answers. Tests set it just before they send a request.
NTSTATUS lower_status;
// Completes at once on the caller's thread. The return value comes from the global and not from
// the IRP, because a completion routine such as free_in_completion may have freed the IRP before
// IoCompleteRequest returns.
NTSTATUS lower_dispatch(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = lower_status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return lower_status;
}

NTSTATUS lower_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Lower");
    PDEVICE_OBJECT device = nullptr;
    // The one major function this driver serves. The tests send to the device by pointer and open
    // no handle, so it needs no create or close handler.
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &lower_dispatch;
    return IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
}

TEST_F(IoTest, CompletionRoutinesRunOnlyForTheirInvokeFlags) {
    ASSERT_EQ(io.load_driver("Lower", &lower_entry), STATUS_SUCCESS);
    struct Case {
        NTSTATUS status;
        bool cancel;
        bool on_success, on_error, on_cancel;
        int calls;
    };
    // NT_SUCCESS decides between the first two flags: STATUS_BUFFER_OVERFLOW is a warning, not a
    // success, so it counts as an error and calls the routine. The last two rows show that
    // on_cancel follows the IRP's Cancel flag and not the status: STATUS_CANCELLED with the flag
    // clear gives 0 calls.
    const Case cases[] = {
        {STATUS_SUCCESS, false, true, false, false, 1},
        {STATUS_SUCCESS, false, false, true, true, 0},
        {STATUS_BUFFER_OVERFLOW, false, false, true, false, 1},
        {STATUS_UNSUCCESSFUL, false, false, true, false, 1},
        {STATUS_UNSUCCESSFUL, false, true, false, false, 0},
        {STATUS_CANCELLED, true, false, false, true, 1},
        {STATUS_CANCELLED, false, false, false, true, 0},
    };
    PDEVICE_OBJECT lower = io.lookup_device("\\Device\\Lower");
    in_thread([&] {
        for (const Case& c : cases) {
            lower_status = c.status;
            // Just enough locations for the target and none for the sender.
            PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            // Set by hand to stand for a cancelled request; no cancel routine is involved.
            irp->Cancel = c.cancel;
            Completion completion;
            IoSetCompletionRoutine(irp, &record_completion, &completion, c.on_success, c.on_error,
                                   c.on_cancel);
            IoCallDriver(lower, irp);
            EXPECT_EQ(completion.calls, c.calls) << std::hex << c.status;
            if (c.calls > 0) {
                // The routine receives the device of the sender's own stack location. This sender
                // has none, so it gets null, and a routine used like this must not rely on the
                // parameter.
                EXPECT_EQ(completion.device, nullptr);
            }
            // Also holds for the rows where no routine ran: completion does not free an IRP from
            // IoAllocateIrp, so it can still be read and has to be freed here.
            EXPECT_EQ(irp->IoStatus.Status, c.status);
            IoFreeIrp(irp);
        }
    });
    EXPECT_EQ(kernel.pool().blocks_in_use(), 0u);
}

// The usual pattern for a driver's own request: its completion routine frees
// the IRP and answers STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS free_in_completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    *static_cast<NTSTATUS*>(context) = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A routine that completes its IRP further up itself (a nested completion),
// then answers STATUS_MORE_PROCESSING_REQUIRED; `answer_more` false makes the
// fault of completing it and then letting the walk go on.
struct Nested {
    int outer_calls = 0;
    bool answer_more = true;
};

// Ends the walk at the top, so the IRP remains with the test, which frees it.
NTSTATUS outer_completion(PDEVICE_OBJECT, PIRP, PVOID context) {
    static_cast<Nested*>(context)->outer_calls++;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS nested_completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    // The walk has already moved past this routine's location, so this call continues with the
    // layer above and runs outer_completion. The answer below is for the walk that called this
    // routine: it must stop, since the IRP has been completed by then.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return static_cast<Nested*>(context)->answer_more ? STATUS_MORE_PROCESSING_REQUIRED
                                                      : STATUS_SUCCESS;
}

TEST_F(IoTest, CompletionRoutineMayFreeItsOwnIrp) {
    ASSERT_EQ(io.load_driver("Lower", &lower_entry), STATUS_SUCCESS);
    PDEVICE_OBJECT lower = io.lookup_device("\\Device\\Lower");
    // Starts as STATUS_PENDING, so STATUS_SUCCESS below shows that the routine really ran.
    NTSTATUS seen = STATUS_PENDING;
    in_thread([&] {
        lower_status = STATUS_SUCCESS;
        PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, &free_in_completion, &seen, TRUE, TRUE, TRUE);
        // The routine has freed the IRP when this returns, so `irp` is not used again.
        IoCallDriver(lower, irp);
    });
    EXPECT_EQ(seen, STATUS_SUCCESS);
    EXPECT_EQ(kernel.pool().blocks_in_use(), 0u);
}

TEST_F(IoTest, NestedCompletionFromACompletionRoutine) {
    ASSERT_EQ(io.load_driver("Lower", &lower_entry), STATUS_SUCCESS);
    PDEVICE_OBJECT lower = io.lookup_device("\\Device\\Lower");
    // The faulty case comes last because it stops the machine, and nothing more can be run on it.
    for (bool answer_more : {true, false}) {
        SCOPED_TRACE(answer_more ? "answers more processing" : "lets the walk go on");
        Nested nested;
        nested.answer_more = answer_more;
        auto run = [&] {
            in_thread([&] {
                lower_status = STATUS_SUCCESS;
                // Two locations: the originator's routine at the top, and a
                // routine of a middle layer that completes the IRP itself.
                PIRP irp = IoAllocateIrp(static_cast<CCHAR>(lower->StackSize + 1), FALSE);
                // IoSetCompletionRoutine writes into the next location. Called before
                // IoSetNextIrpStackLocation it fills the top one; the second call, after the step
                // down, fills the one for the lower device. On the way up nested_completion
                // therefore runs first and outer_completion second.
                IoSetCompletionRoutine(irp, &outer_completion, &nested, TRUE, TRUE, TRUE);
                IoSetNextIrpStackLocation(irp);
                // The test plays the middle layer and no IoCallDriver brought the IRP to this
                // location, so its device is filled in by hand.
                IoGetCurrentIrpStackLocation(irp)->DeviceObject = lower;
                IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
                IoSetCompletionRoutine(irp, &nested_completion, &nested, TRUE, TRUE, TRUE);
                IoCallDriver(lower, irp);
                // Reached only in the good case, where outer_completion has left the IRP with the
                // test. In the other case the stop is thrown out of IoCallDriver.
                IoFreeIrp(irp);
            });
        };
        if (answer_more) {
            run();
            EXPECT_EQ(nested.outer_calls, 1);
        } else {
            EXPECT_EQ(expect_bug_check(run).code(), kernel::MULTIPLE_IRP_COMPLETE_REQUESTS);
            break;
        }
    }
}

// An upper filter that forwards every request and takes it back with
// STATUS_MORE_PROCESSING_REQUIRED, then finishes it itself.
struct Upper {
    // This struct lives in the device extension, which is zeroed memory on which no constructor
    // runs. `seen.calls` starts at 0 for that reason, and the non-null default of `seen.device`
    // does not apply. There is one event per device, so the filter handles one request at a time.
    PDEVICE_OBJECT lower;
    KEVENT back;
    Completion seen;
};

// May run from a DPC, so it only records and sets the event, leaving the rest to upper_dispatch.
// It does not mark the IRP pending: the walk stops here, and the dispatch routine returns a final
// status of its own.
NTSTATUS upper_took_back(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* upper = static_cast<Upper*>(context);
    upper->seen.calls++;
    upper->seen.device = device;
    upper->seen.pending = irp->PendingReturned;
    KeSetEvent(&upper->back, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS upper_dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* upper = static_cast<Upper*>(device->DeviceExtension);
    // Reset before the request goes down. A signal left from the previous request would end the
    // wait below too early.
    KeInitializeEvent(&upper->back, NotificationEvent, FALSE);
    // The location is copied and not skipped, because the completion routine needs a location
    // below the filter's own to be stored in.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &upper_took_back, upper, TRUE, TRUE, TRUE);
    // If the lower driver finished at once, upper_took_back has already run and there is nothing
    // to wait for. Either way the IRP is back with the filter afterwards, with the filter's
    // location current again, so it may be read and changed.
    if (IoCallDriver(upper->lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&upper->back, Executive, KernelMode, FALSE, nullptr);
    }
    // The filter adds one to what the lower device answered.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        NT_SUCCESS(irp->IoStatus.Status)) {
        *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) += 1;
    }
    // Saved first, because after IoCompleteRequest the IRP no longer belongs to the filter and may
    // be gone.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS upper_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // A filter has to pass on what it does not care about as well. Without this, create, cleanup
    // and close would not reach the sample below.
    for (auto& dispatch : driver->MajorFunction) {
        dispatch = &upper_dispatch;
    }
    PDEVICE_OBJECT device = nullptr;
    // Created without a name. Opens still use the sample's name and get here because the filter is
    // attached on top of its device.
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Upper), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* upper = static_cast<Upper*>(device->DeviceExtension);
    // Attaching returns the device to forward to, and makes the filter's StackSize one larger than
    // that of the device below, here 1 + 1 = 2.
    upper->lower =
        IoAttachDeviceToDeviceStack(device, IoManager::current().lookup_device("\\Device\\Sample"));
    // The I/O manager looks at the top device to decide how buffers are passed, so the filter has
    // to carry the same buffering flag as the device it covers.
    device->Flags |= DO_BUFFERED_IO;
    return STATUS_SUCCESS;
}

TEST_F(IoTest, FilterTakesBackAPendedRequestWithMoreProcessingRequired) {
    load_sample();
    ASSERT_EQ(io.load_driver("Upper", &upper_entry), STATUS_SUCCESS);
    PDEVICE_OBJECT sample_device = io.lookup_device("\\Device\\Sample");
    PDEVICE_OBJECT upper_device = sample_device->AttachedDevice;
    ASSERT_NE(upper_device, nullptr);
    EXPECT_EQ(upper_device->StackSize, 2);
    auto* upper = static_cast<Upper*>(upper_device->DeviceExtension);
    in_thread([&] {
        Win32Client client(io, Privilege::User);
        Handle h = client.CreateFileA("\\\\.\\Sample");
        ULONG value = 0;
        ULONG n = 0;
        ASSERT_TRUE(
            client.DeviceIoControl(h, sample::kDelayed, nullptr, 0, &value, 4, &n, nullptr));
        // The sample's value plus the one that the filter added after it took the request back.
        EXPECT_EQ(value, sample::kDelayedValue + 1);
        // The filter has a stack location of its own, so its routine is given its device, unlike
        // the sender without one in the tests above.
        EXPECT_EQ(upper->seen.device, upper_device);
        // The sample marked the IRP pending and completed it later, and the routine sees that
        // through PendingReturned.
        EXPECT_TRUE(upper->seen.pending);
        client.CloseHandle(h);
    });
    // Create, ioctl, cleanup and close all went through the filter.
    EXPECT_EQ(upper->seen.calls, 4);
    EXPECT_EQ(sample::counters.closes, 1);
    // Returns the top of the stack with a reference added, which is dropped again below.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(sample_device);
    EXPECT_EQ(top, upper_device);
    ObDereferenceObject(top);
}

// ------------------------------------------------------------------ faults

TEST_F(IoTest, WriteBeyondTheSystemBufferIsCaught) {
    load_sample();
    BugCheck stop = expect_bug_check_in_thread([&] {
        Win32Client client(io, Privilege::User);
        Handle h = client.CreateFileA("\\\\.\\Sample");
        // The output length of 8 sets the size of the system buffer, which is the size that the
        // message below names.
        std::array<UCHAR, 8> out{};
        ULONG n = 0;
        client.DeviceIoControl(h, sample::kOverrun, nullptr, 0, out.data(), 8, &n, nullptr);
    });
    EXPECT_EQ(stop.code(), kernel::DRIVER_VERIFIER_DETECTED_VIOLATION);
    EXPECT_NE(stop.rule().find("past the end of a 8-byte system buffer"), std::string::npos);
}

// One faulty request: the control code that provokes it, the stop code and a piece of the rule
// text to expect. `name` becomes part of the test's name, so googletest requires it to be unique
// and made of letters, digits and underscores.
struct RequestFault {
    const char* name;
    ULONG code;
    ULONG stop;
    const char* rule;
};

class IoFaultTest : public IoTest, public ::testing::WithParamInterface<RequestFault> {};

TEST_P(IoFaultTest, IsABugCheckWithTheBrokenRule) {
    load_sample();
    BugCheck stop = expect_bug_check_in_thread([&] {
        Win32Client client(io, Privilege::User);
        Handle h = client.CreateFileA("\\\\.\\Sample");
        ULONG value = 0;
        ULONG n = 0;
        // The fault is raised while this request is handled, so the result is not looked at.
        client.DeviceIoControl(h, GetParam().code, nullptr, 0, &value, 4, &n, nullptr);
    });
    EXPECT_EQ(stop.code(), GetParam().stop);
    // Matched as a part of the text because the full rule contains values that change, such as the
    // address of the IRP. The longer fragments in the table stop right after "(IRP 0x" for that
    // reason.
    EXPECT_NE(stop.rule().find(GetParam().rule), std::string::npos) << stop.rule();
}

const RequestFault kRequestFaults[] = {
    {"CompletedTwice", sample::kCompleteTwice, kernel::MULTIPLE_IRP_COMPLETE_REQUESTS,
     "completed twice"},
    {"CompletedWithPending", sample::kCompletePending, kernel::DRIVER_VERIFIER_DETECTED_VIOLATION,
     "completed with STATUS_PENDING"},
    {"PendingWithoutMark", sample::kPendingUnmarked, kernel::DRIVER_VERIFIER_DETECTED_VIOLATION,
     "Sample returned STATUS_PENDING from its IRP_MJ_DEVICE_CONTROL dispatch routine without "
     "IoMarkIrpPending (IRP 0x"},
    {"MarkedButAnsweredAtOnce", sample::kMarkedNotPending,
     kernel::DRIVER_VERIFIER_DETECTED_VIOLATION,
     "Sample marked an IRP pending in its IRP_MJ_DEVICE_CONTROL dispatch routine and returned "
     "0x00000000 (IRP 0x"},
};

INSTANTIATE_TEST_SUITE_P(Requests, IoFaultTest, ::testing::ValuesIn(kRequestFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IoTest, HandleClosedWithARequestTheDriverKeepsIsCaught) {
    load_sample();
    BugCheck stop = expect_bug_check_in_thread([&] {
        Win32Client client(io, Privilege::User);
        Handle h = client.CreateFileA("\\\\.\\Sample");
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        Overlapped overlapped;
        overlapped.hEvent = &event;
        // The driver keeps this request and does not complete it at cleanup. The stop is raised by
        // the CloseHandle below, after cleanup has returned with the request still pending.
        client.DeviceIoControl(h, sample::kForget, nullptr, 0, nullptr, 0, nullptr, &overlapped);
        client.CloseHandle(h);
    });
    EXPECT_EQ(stop.code(), kernel::DRIVER_VERIFIER_DETECTED_VIOLATION);
    EXPECT_NE(stop.rule().find("still pending after IRP_MJ_CLEANUP"), std::string::npos);
}

TEST_F(IoTest, CleanupMayCompleteTheFilesRequestsFromADpc) {
    load_sample();
    // Read when the cleanup arrives, so it may be set after the load.
    sample::counters.cleanup_from_dpc = true;
    // Declared outside the thread so that its status can be read once the machine is idle.
    Overlapped overlapped;
    in_thread([&] {
        Win32Client client(io, Privilege::User);
        Handle h = client.CreateFileA("\\\\.\\Sample");
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        overlapped.hEvent = &event;
        client.DeviceIoControl(h, sample::kWait, nullptr, 0, nullptr, 0, nullptr, &overlapped);
        EXPECT_TRUE(client.CloseHandle(h));
    });
    // The request was finished by the DPC and not by the cleanup routine itself, and the close
    // still followed. The check for leftover requests has to allow for that delay.
    EXPECT_EQ(overlapped.Status.Status, STATUS_CANCELLED);
    EXPECT_EQ(sample::counters.closes, 1);
    EXPECT_EQ(io.outstanding_irp_count(), 0u);
}

// The originator takes its IRP back from its completion routine, waits for
// that, and frees it. With a stack location of its own (one more than the
// target needs, set up with IoSetNextIrpStackLocation) the routine finds the
// originator's context there.
struct TakeBack {
    KEVENT back;
    PVOID own_context = nullptr;
};

NTSTATUS take_back(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* take = static_cast<TakeBack*>(context);
    // Without a location of its own the sender has nothing to read here. With StackCount 1 the
    // walk ends at CurrentLocation 2, past the last entry, and the read is skipped; with
    // StackCount 2 it ends at 2, the sender's own location.
    if (irp->CurrentLocation <= irp->StackCount) {
        take->own_context = IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1;
    }
    KeSetEvent(&take->back, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoTest, OriginatorFreesOrReusesItsIrpAfterTakingItBack) {
    load_sample();
    PDEVICE_OBJECT device = io.lookup_device("\\Device\\Sample");
    struct Case {
        const char* name;
        bool own_location;
        ULONG code;
        NTSTATUS returned;
    };
    // The first two rows differ only in the extra location, to show that taking an IRP back works
    // with and without one. The third completes inside IoCallDriver, so the routine runs before
    // the wait begins.
    const Case cases[] = {
        {"pended, no own location", false, sample::kDelayed, STATUS_PENDING},
        {"pended, own location", true, sample::kDelayed, STATUS_PENDING},
        {"completed at once, own location", true, sample::kEcho, STATUS_SUCCESS},
    };
    int marker = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG value = 0;
        NTSTATUS returned[2] = {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL};
        // Starts as STATUS_PENDING, so a round that never got its answer is noticed.
        NTSTATUS answer[2] = {STATUS_PENDING, STATUS_PENDING};
        TakeBack take;
        in_thread([&] {
            PIRP irp = IoAllocateIrp(
                static_cast<CCHAR>(device->StackSize + (c.own_location ? 1 : 0)), FALSE);
            // Sent twice: reused after the first answer, then freed.
            for (int round = 0; round < 2; ++round) {
                // A notification event stays set. Without this the wait of the second round would
                // return on the signal of the first, while the driver still holds the IRP.
                KeInitializeEvent(&take.back, NotificationEvent, FALSE);
                if (round > 0) {
                    // Allowed only because the first round waited until the IRP was taken back.
                    // Reuse clears the IRP, so the locations, the buffer and the completion
                    // routine are set up again in each round.
                    IoReuseIrp(irp, STATUS_SUCCESS);
                }
                if (c.own_location) {
                    IoSetNextIrpStackLocation(irp);
                    IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1 = &marker;
                }
                // The sender supplies the buffer that the I/O manager would otherwise allocate, so
                // the driver's answer lands in `value` without a copy. `value` has to outlive the
                // request.
                irp->AssociatedIrp.SystemBuffer = &value;
                PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
                next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
                next->Parameters.DeviceIoControl.IoControlCode = c.code;
                next->Parameters.DeviceIoControl.InputBufferLength = 0;
                next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(value);
                IoSetCompletionRoutine(irp, &take_back, &take, TRUE, TRUE, TRUE);
                returned[round] = IoCallDriver(device, irp);
                // Waits whatever IoCallDriver returned. For a request completed at once the event
                // is already set and the wait ends immediately.
                KeWaitForSingleObject(&take.back, Executive, KernelMode, FALSE, nullptr);
                // Not to be read earlier: until the event is set, the IRP may still be the
                // driver's.
                answer[round] = irp->IoStatus.Status;
            }
            IoFreeIrp(irp);
        });
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(returned[round], c.returned) << round;
            EXPECT_EQ(answer[round], STATUS_SUCCESS) << round;
        }
        if (c.code == sample::kDelayed) {
            EXPECT_EQ(value, sample::kDelayedValue);
        }
        EXPECT_EQ(take.own_context, c.own_location ? &marker : nullptr);
        EXPECT_EQ(kernel.pool().blocks_in_use(), 0u);
    }
}

// The IRP is still a driver's: freeing or reusing it then is a bug check.
struct IrpMisuse {
    // A row holds a plain function pointer, so the lambdas in the table capture nothing and get
    // the sample's device as an argument.
    const char* name;
    ULONG stop;
    const char* rule;
    // Runs in a system thread with the sample loaded.
    void (*misuse)(PDEVICE_OBJECT sample);
};

// An IRP with a stack location of its own, sent to the sample with `code`.
PIRP send_own(PDEVICE_OBJECT sample, ULONG code) {
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(sample->StackSize + 1), FALSE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    // The return value is dropped and no completion routine is set, so the caller gets the IRP
    // back without knowing whether the driver is done with it. With kWait it is not, which the
    // misuse cases need.
    IoCallDriver(sample, irp);
    return irp;
}

// The first two rows send kWait so that the sample still holds the IRP when it is freed or reused.
// The third IRP is never sent: the fault is who allocated it, which is why its stop code differs.
const IrpMisuse kIrpMisuses[] = {
    {"FreedWhileTheTargetHoldsIt", kernel::DRIVER_VERIFIER_DETECTED_VIOLATION,
     "an IRP was freed while a driver still holds it",
     [](PDEVICE_OBJECT sample) { IoFreeIrp(send_own(sample, sample::kWait)); }},
    {"ReusedWhileTheTargetHoldsIt", kernel::DRIVER_VERIFIER_DETECTED_VIOLATION,
     "IoReuseIrp was called for an IRP that is still in progress",
     [](PDEVICE_OBJECT sample) { IoReuseIrp(send_own(sample, sample::kWait), STATUS_SUCCESS); }},
    {"FreedWhenTheIoManagerBuiltIt", kernel::BAD_POOL_CALLER,
     "IoFreeIrp was called for an IRP that IoAllocateIrp did not hand to the caller",
     [](PDEVICE_OBJECT sample) {
         // An IRP from this builder belongs to the I/O manager, which frees it on completion, so
         // IoFreeIrp must not be called on it.
         IoFreeIrp(IoBuildDeviceIoControlRequest(sample::kEcho, sample, nullptr, 0, nullptr, 0,
                                                 FALSE, nullptr, nullptr));
     }},
};

class IrpMisuseTest : public IoTest, public ::testing::WithParamInterface<IrpMisuse> {};

TEST_P(IrpMisuseTest, IsABugCheckWithTheBrokenRule) {
    load_sample();
    PDEVICE_OBJECT sample = io.lookup_device("\\Device\\Sample");
    BugCheck stop = expect_bug_check_in_thread([&] { GetParam().misuse(sample); });
    EXPECT_EQ(stop.code(), GetParam().stop);
    EXPECT_NE(stop.rule().find(GetParam().rule), std::string::npos) << stop.rule();
}

INSTANTIATE_TEST_SUITE_P(Irps, IrpMisuseTest, ::testing::ValuesIn(kIrpMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ remove locks

TEST_F(IoTest, RemoveLockWaitsForItsHoldersAndThenRefusesNewOnes) {
    IO_REMOVE_LOCK lock;
    std::vector<std::string> order;
    in_thread([&] {
        IoInitializeRemoveLock(&lock, kernel::make_tag("RmLk"), 0, 0);
        EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS); // the remove handler
        // The second argument is a tag that identifies the holder. The release on the request
        // thread passes the same one.
        EXPECT_EQ(IoAcquireRemoveLock(&lock, &order), STATUS_SUCCESS);  // a request in flight
        // The request finishes later, on a thread of its own.
        kernel.create_thread("request", 8, [&] {
            LARGE_INTEGER later;
            // Negative means relative to now, in units of 100 ns: 10 times 10,000 units is 10 ms.
            // The delay makes sure that the wait below begins while the request still holds the
            // lock.
            later.QuadPart = -10 * 10'000;
            KeDelayExecutionThread(KernelMode, FALSE, &later);
            order.push_back("request released");
            IoReleaseRemoveLock(&lock, &order);
        });
        // Gives up the handler's own hold and blocks until the other one is released. The caller
        // must hold the lock itself when it calls this.
        IoReleaseRemoveLockAndWait(&lock, nullptr);
        order.push_back("remove went on");
        // The lock stays closed after the wait. A refused acquire takes no hold, so there is no
        // release to match it.
        EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
    });
    EXPECT_EQ(order, (std::vector<std::string>{"request released", "remove went on"}));

    // Without holders the wait returns at once.
    bool returned = false;
    in_thread([&] {
        // A lock that has been waited on refuses new holders for good, so it is initialised afresh
        // before it is used again.
        IoInitializeRemoveLock(&lock, 0, 0, 0);
        EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);
        IoReleaseRemoveLockAndWait(&lock, nullptr);
        returned = true;
    });
    EXPECT_TRUE(returned);
}

struct RemoveLockMisuse {
    const char* name;
    // Gets the lock by reference because the test owns it. Each case initialises it, or leaves
    // that out, by itself.
    void (*misuse)(IO_REMOVE_LOCK& lock);
    const char* rule;
};

class RemoveLockMisuseTest : public IoTest,
                             public ::testing::WithParamInterface<RemoveLockMisuse> {};

TEST_P(RemoveLockMisuseTest, IsABugCheckWithTheBrokenRule) {
    IO_REMOVE_LOCK lock;
    BugCheck stop = expect_bug_check_in_thread([&] { GetParam().misuse(lock); });
    EXPECT_EQ(stop.code(), kernel::DRIVER_VERIFIER_DETECTED_VIOLATION);
    EXPECT_NE(stop.rule().find(GetParam().rule), std::string::npos) << stop.rule();
}

const RemoveLockMisuse kRemoveLockMisuses[] = {
    {"ReleasedMoreThanAcquired",
     [](IO_REMOVE_LOCK& lock) {
         IoInitializeRemoveLock(&lock, 0, 0, 0);
         IoReleaseRemoveLock(&lock, nullptr);
     },
     "released a remove lock more often than it was acquired"},
    {"NeverInitialised",
     [](IO_REMOVE_LOCK& lock) {
         // Cleared so that the case sees known contents and does not depend on what happened to be
         // on the stack.
         std::memset(&lock, 0, sizeof lock);
         IoAcquireRemoveLock(&lock, nullptr);
     },
     "never initialised"},
    {"WaitedForTwice",
     [](IO_REMOVE_LOCK& lock) {
         IoInitializeRemoveLock(&lock, 0, 0, 0);
         IoAcquireRemoveLock(&lock, nullptr);
         // Returns at once, since the caller was the only holder. The fault is the second call.
         IoReleaseRemoveLockAndWait(&lock, nullptr);
         IoReleaseRemoveLockAndWait(&lock, nullptr);
     },
     "called twice"},
};

INSTANTIATE_TEST_SUITE_P(RemoveLocks, RemoveLockMisuseTest, ::testing::ValuesIn(kRemoveLockMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IoTest, TeardownWithARequestOutstandingIsCaught) {
    load_sample();
    // The client goes while its request is still with the driver.
    BugCheck stop = expect_bug_check_in_thread([&] {
        Win32Client client(io, Privilege::User);
        Handle h = client.CreateFileA("\\\\.\\Sample");
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        Overlapped overlapped;
        overlapped.hEvent = &event;
        // Left pending on purpose. The stop comes when `client` is destroyed at the end of this
        // lambda.
        client.DeviceIoControl(h, sample::kWait, nullptr, 0, nullptr, 0, nullptr, &overlapped);
    });
    EXPECT_NE(stop.rule().find("a Win32 client went away with 1 I/O request(s) still outstanding"),
              std::string::npos)
        << stop.rule();
    // And the machine: the request is still there.
    stop = expect_bug_check([&] { io.check_no_outstanding_irps("the machine"); });
    EXPECT_NE(stop.rule().find("the machine was torn down with 1 I/O request(s) outstanding"),
              std::string::npos);
}

TEST_F(IoTest, DevicePropertiesComeFromTheHook) {
    load_sample();
    PDEVICE_OBJECT device = io.lookup_device("\\Device\\Sample");
    ULONG length = 0;
    UCHAR buffer[64];
    // Without a hook there is no source for properties, and the request is refused.
    EXPECT_EQ(
        IoGetDeviceProperty(device, DevicePropertyDriverKeyName, sizeof(buffer), buffer, &length),
        STATUS_INVALID_DEVICE_REQUEST);
    const std::u16string key = u"{4D36E972-E325-11CE-BFC1-08002BE10318}\\0000";
    // The hook answers with either a status or the bytes of the value. The statuses are written as
    // NTSTATUS{...} so that the right alternative is chosen.
    io.set_device_property_hook(
        [&](PDEVICE_OBJECT which,
            DEVICE_REGISTRY_PROPERTY property) -> orva::io::DevicePropertyAnswer {
            if (which != device) {
                return NTSTATUS{STATUS_INVALID_DEVICE_REQUEST};
            }
            if (property != DevicePropertyDriverKeyName) {
                return NTSTATUS{STATUS_OBJECT_NAME_NOT_FOUND};
            }
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.c_str());
            // The length counts the terminating null, which the caller expects as part of a string
            // property.
            return std::vector<std::uint8_t>(bytes, bytes + (key.size() + 1) * sizeof(char16_t));
        });
    // The key has 43 characters, so with the terminator it takes 44 * 2 = 88 bytes. That is more
    // than the 64 of `buffer`, hence the separate vector below.
    const ULONG needed = static_cast<ULONG>((key.size() + 1) * sizeof(char16_t));
    // Too small a buffer fails but still reports the full size in `length`, so a caller can ask
    // once, allocate and ask again.
    EXPECT_EQ(IoGetDeviceProperty(device, DevicePropertyDriverKeyName, 4, buffer, &length),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, needed);
    std::vector<UCHAR> big(needed);
    ASSERT_EQ(IoGetDeviceProperty(device, DevicePropertyDriverKeyName, needed, big.data(), &length),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(big.data())), key);
    // A status from the hook is handed to the caller as it is.
    EXPECT_EQ(
        IoGetDeviceProperty(device, DevicePropertyHardwareID, sizeof(buffer), buffer, &length),
        STATUS_OBJECT_NAME_NOT_FOUND);
}

// Checks what a driver finds while its DriverEntry runs: its registry path, its object name, and
// itself as the current module. It then fails, so that the test below can see the driver taken
// back.
NTSTATUS failing_entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    EXPECT_EQ(orva::io::to_utf8(*path),
              "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Failing");
    EXPECT_EQ(orva::io::to_utf8(driver->DriverName), "\\Driver\\Failing");
    EXPECT_STREQ(kernel::Kernel::current().current_module(), "Failing");
    return STATUS_DEVICE_NOT_READY;
}

TEST_F(IoTest, FailedDriverEntryLeavesNoDriver) {
    EXPECT_EQ(io.load_driver("Failing", &failing_entry), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(io.driver("Failing"), nullptr);
    EXPECT_EQ(io.load_driver("", &failing_entry), STATUS_INVALID_PARAMETER);
}

TEST_F(IoTest, CallingDownWithNoStackLocationLeftIsCaught) {
    load_sample();
    PDEVICE_OBJECT device = io.lookup_device("\\Device\\Sample");
    BugCheck stop = expect_bug_check_in_thread([&] {
        // One location is enough for the sample alone, but the sender takes it for itself two
        // lines down and leaves none for IoCallDriver to move to.
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetNextIrpStackLocation(irp); // the caller used up its only location
        IoCallDriver(device, irp);
    });
    EXPECT_EQ(stop.code(), kernel::NO_MORE_IRP_STACK_LOCATIONS);
}

// ------------------------------------------------------------------ unload

TEST_F(IoTest, UnloadWithEverythingReleased) {
    load_sample();
    EXPECT_EQ(io.unload_driver("Sample"), STATUS_SUCCESS);
    EXPECT_EQ(sample::counters.unloads, 1);
    EXPECT_EQ(io.driver("Sample"), nullptr);
    EXPECT_EQ(io.lookup_device("\\Device\\Sample"), nullptr);
    EXPECT_EQ(io.lookup_device("\\DosDevices\\Sample"), nullptr);
    // The driver is gone, so a second unload finds no such name.
    EXPECT_EQ(io.unload_driver("Sample"), STATUS_OBJECT_NAME_NOT_FOUND);
    // It loads again under the same names.
    load_sample();
}

TEST_F(IoTest, UnloadIsRefusedWhileAHandleIsOpen) {
    load_sample();
    // Kept outside the thread, so the handle stays open after the first body has ended.
    std::unique_ptr<Win32Client> client;
    Handle h = kInvalidHandle;
    in_thread([&] {
        client = std::make_unique<Win32Client>(io, Privilege::User);
        h = client->CreateFileA("\\\\.\\Sample");
    });
    // Refused before the driver's unload routine is called, as the count of 0 shows, so the driver
    // goes on working and can be unloaded later.
    EXPECT_EQ(io.unload_driver("Sample"), STATUS_DEVICE_BUSY);
    EXPECT_EQ(sample::counters.unloads, 0);
    in_thread([&] { client->CloseHandle(h); });
    EXPECT_EQ(io.unload_driver("Sample"), STATUS_SUCCESS);
}

TEST_F(IoTest, UnloadWithADeviceLeftIsCaught) {
    load_sample();
    // Makes the sample's unload routine leave its device behind. The check runs after that routine
    // and names the device that is left.
    sample::counters.keep_device_at_unload = true;
    BugCheck stop = expect_bug_check([&] { io.unload_driver("Sample"); });
    EXPECT_EQ(stop.code(), kernel::DRIVER_VERIFIER_DETECTED_VIOLATION);
    EXPECT_NE(stop.rule().find("Sample unloaded with device objects left: \\Device\\Sample"),
              std::string::npos)
        << stop.rule();
}

TEST_F(IoTest, UnloadWithPoolLeftIsCaughtAndChargedToTheDriver) {
    load_sample();
    send_once(sample::kLeakPool);
    // The block outlives both the request and the handle, and it is charged to the driver that
    // allocated it. The unload can therefore tell whose leak it is.
    ASSERT_EQ(kernel.pool().outstanding("Sample").size(), 1u);
    BugCheck stop = expect_bug_check([&] { io.unload_driver("Sample"); });
    EXPECT_EQ(stop.code(), kernel::DRIVER_VERIFIER_DETECTED_VIOLATION);
    // The report gives the tag and the size of the block that was left.
    EXPECT_NE(stop.rule().find("'Samp' 40 bytes"), std::string::npos) << stop.rule();
}

TEST_F(IoTest, UnloadWithAnMdlLeftIsCaught) {
    load_sample();
    send_once(sample::kLeakMdl);
    BugCheck stop = expect_bug_check([&] { io.unload_driver("Sample"); });
    EXPECT_EQ(stop.code(), kernel::DRIVER_VERIFIER_DETECTED_VIOLATION);
    EXPECT_NE(stop.rule().find("'Mdl '"), std::string::npos) << stop.rule();
    // The report also names the source file where the MDL was allocated, which leads to the
    // leaking call.
    EXPECT_NE(stop.rule().find("sample_driver.cpp"), std::string::npos) << stop.rule();
}

} // namespace
} // namespace orva::io
