// Booting a machine: registry seeding, the driver table, the event log, and
// the state a run directory keeps between boots.
#include "orva/pc/simulated_pc.h"

#include "nteventlog.h"
#include "ntregistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include "run_dir.h"

namespace orva::pc {
namespace {

using namespace machine_desc;

// BOOTDRV is in the driver table below and ABSENT is not, which gives one loaded and one missing
// driver. The seeded key has to exist before the driver runs, since the driver opens it and does
// not create it.
constexpr const char* kMachine = R"({
  "name": "boot-test",
  "windows": "2000",
  "registry": [
    { "key": "HKLM\\Software\\Boot", "values": { "Seeded": 1 } }
  ],
  "devices": [
    { "id": "isa0", "bus": "isa", "hardware_ids": ["ISAPNP\\ORV0100"], "driver": "BOOTDRV",
      "resources": { "ports": [ { "base": "0x300", "length": 8 } ] } },
    { "id": "isa1", "bus": "isa", "hardware_ids": ["ISAPNP\\ORV0101"], "driver": "ABSENT",
      "resources": { "ports": [ { "base": "0x310", "length": 8 } ] } }
  ]
})";

// A driver that counts its boots in the registry, writes one event-log entry
// with a string, and keeps a pool block when told to leak.
bool g_leak = false;
// Keeps the address of the leaked block so that the test can free it after the bug check.
PVOID g_kept = nullptr;
// What DriverEntry got when it opened its service key. It starts as a failure, so a driver that
// did not run cannot pass for one that succeeded.
NTSTATUS g_service_key_open = STATUS_UNSUCCESSFUL;

// Reads Boots, adds one and writes it back: a new registry goes from no value to 1, the next boot
// on the same registry from 1 to 2. It returns void because the ASSERT macros leave the function
// with a plain return; DriverEntry carries on after such a failure.
void write_boot_count() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Software\\Boot");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, u"Boots");
    ULONG boots = 0;
    // Room for the 12-octet header of the partial information and the 4 octets of a DWORD, with
    // space to spare.
    UCHAR buffer[64];
    ULONG length = 0;
    // On a first boot the value does not exist, the query fails and `boots` stays 0.
    if (ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer, sizeof buffer,
                        &length) == STATUS_SUCCESS) {
        std::memcpy(&boots, reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->Data, 4);
    }
    ++boots;
    ASSERT_EQ(ZwSetValueKey(key, &value_name, 0, REG_DWORD, &boots, sizeof boots), STATUS_SUCCESS);
    ZwClose(key);
}

void log_started(PDRIVER_OBJECT driver) {
    const char16_t text[] = u"started";
    // The string follows the packet in the same allocation, so its 16 octets, terminator included,
    // are part of the size.
    const UCHAR size = sizeof(IO_ERROR_LOG_PACKET) + sizeof text;
    auto* packet = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(driver, size));
    ASSERT_NE(packet, nullptr);
    // The same code is the key in boot_messages, through which the entry gets its text.
    packet->ErrorCode = static_cast<NTSTATUS>(0x40070001);
    packet->NumberOfStrings = 1;
    // The offset counts from the start of the packet, so the copy below goes through an octet
    // pointer.
    packet->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
    std::memcpy(reinterpret_cast<UCHAR*>(packet) + packet->StringOffset, text, sizeof text);
    // This call takes over the packet; the driver must not touch or free it afterwards.
    IoWriteErrorLogEntry(packet);
}

void unload(PDRIVER_OBJECT) {}

// Runs once per boot, inside the SimulatedPc constructor. The result of opening the service key
// goes into a global because the test can look at it only after the boot.
NTSTATUS boot_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    OBJECT_ATTRIBUTES service;
    InitializeObjectAttributes(&service, registry_path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE service_key = nullptr;
    g_service_key_open = ZwOpenKey(&service_key, KEY_READ, &service);
    if (NT_SUCCESS(g_service_key_open)) {
        ZwClose(service_key);
    }
    write_boot_count();
    log_started(driver);
    if (g_leak) {
        // Size and tag appear in the text of the bug check, where the leak test looks for them.
        g_kept = ExAllocatePoolWithTag(NonPagedPool, 24, kernel::make_tag("Leak"));
    }
    // A driver without an unload routine cannot be unloaded, so even one with nothing to undo sets
    // an empty one.
    driver->DriverUnload = &unload;
    return STATUS_SUCCESS;
}

eventlog::MessageTable boot_messages() {
    // %1 becomes the source's name and %2 the packet's first string, which gives "BOOTDRV says
    // started."
    return {{0x40070001, "%1 says %2."}};
}

const DriverRegistration kDrivers[] = {{"BOOTDRV", &boot_driver_entry, &boot_messages}};

class BootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        run_dir = orva::test::fresh_test_run_dir("orva-boot-");
        machine = parse_machine(kMachine, "boot-test.json");
        // The driver's globals outlive a test when several run in one process, so each test sets
        // them back.
        g_leak = false;
        g_service_key_open = STATUS_UNSUCCESSFUL;
    }
    void TearDown() override { std::filesystem::remove_all(run_dir); }

    // `fresh` stays at its default here, so a second boot with these options finds what the first
    // one left.
    PcOptions options() {
        PcOptions o;
        o.run_dir = run_dir;
        return o;
    }

    // Gives 0 when the key or the value is missing, which differs from any count the driver has
    // written.
    static ULONG boots(SimulatedPc& pc) {
        auto key = pc.registry().open_key(u"\\Registry\\Machine\\Software\\Boot");
        if (!key.ok()) {
            return 0;
        }
        auto value = pc.registry().get_dword(*key, u"Boots");
        return value.ok() ? *value : 0;
    }

    std::filesystem::path run_dir;
    Machine machine;
};

TEST_F(BootTest, LoadsTheTableDriversAndNamesTheMissingOnes) {
    SimulatedPc pc(machine, options(), kDrivers);
    EXPECT_EQ(pc.loaded_drivers(), std::vector<std::string>{"BOOTDRV"});
    EXPECT_EQ(pc.missing_drivers(), std::vector<std::string>{"ABSENT"});
    EXPECT_NE(pc.io().driver("BOOTDRV"), nullptr);
    // DriverEntry's registry path names the service key the boot created.
    EXPECT_EQ(g_service_key_open, STATUS_SUCCESS);
    // The key is looked up by its full path as well, so the driver's success above is tied to this
    // very service key.
    EXPECT_TRUE(pc.registry()
                    .open_key(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\BOOTDRV")
                    .ok());
    pc.shutdown();
}

TEST_F(BootTest, EventLogEntriesPrintWithTheDriversMessageTable) {
    SimulatedPc pc(machine, options(), kDrivers);
    ASSERT_EQ(pc.eventlog().entries().size(), 1u);
    EXPECT_EQ(pc.eventlog().entries()[0].source, "BOOTDRV");
    EXPECT_NE(pc.eventlog().format_all().find("BOOTDRV says started."), std::string::npos);
    pc.shutdown();
}

TEST_F(BootTest, ARunDirectoryKeepsRegistryAndEventLogAcrossBoots) {
    {
        // The block ends the first machine before the second one opens the same run directory.
        SimulatedPc pc(machine, options(), kDrivers);
        EXPECT_EQ(boots(pc), 1u);
        pc.shutdown();
    }
    {
        SimulatedPc pc(machine, options(), kDrivers);
        EXPECT_EQ(boots(pc), 2u);
        // Each boot logs one entry: the first boot's was read back and the second's added.
        EXPECT_EQ(pc.eventlog().entries().size(), 2u);
        pc.shutdown();
    }
    PcOptions fresh = options();
    // With `fresh` set the directory's state is dropped, so the count is 1 again and only this
    // boot's entry is in the log.
    fresh.fresh = true;
    SimulatedPc pc(machine, fresh, kDrivers);
    EXPECT_EQ(boots(pc), 1u);
    EXPECT_EQ(pc.eventlog().entries().size(), 1u);
    pc.shutdown();
}

TEST_F(BootTest, ADriverThatLeaksStopsTheMachineAtShutdown) {
    g_leak = true;
    SimulatedPc pc(machine, options(), kDrivers);
    try {
        pc.shutdown();
        // Reached only if shutdown returned despite the block that is still allocated.
        FAIL() << "no bug check";
    } catch (const kernel::BugCheck& stop) {
        EXPECT_NE(stop.rule().find("'Leak' 24 bytes"), std::string::npos) << stop.what();
    }
    // The bug check reports the block but leaves it allocated, so the test frees it while the
    // machine still exists.
    ExFreePool(g_kept);
}

TEST_F(BootTest, ABadSeedIsABootError) {
    // Parsed with a valid key and changed afterwards, so that the boot meets the long name and not
    // the parser.
    Machine bad = parse_machine(R"({"name": "bad", "windows": "98", "registry": [
        { "key": "HKLM\\Software\\A", "values": { "V": 1 } } ]})",
                                "bad.json");
    // A key component longer than the registry allows cannot be seeded.
    bad.registry[0].path = "Software\\" + std::string(300, 'x');
    // The exception comes out of the constructor, so there is no machine to shut down.
    EXPECT_THROW(SimulatedPc(bad, options(), kDrivers), BootError);
}

} // namespace
} // namespace orva::pc
