// The plug-and-play manager through the test driver: start with resources,
// stop and restart, removal, unplug and replug, the PDOs' own answers (PCI
// configuration space, capabilities, relations), device properties and the
// device registry keys.
#include "pnp_fixture.h"

#include "ntregistry.h"

#include <orva/registry/text.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace orva::pnp::test {
namespace {

using Strings = std::vector<std::string>;

// Windows 2000 filters the requirements before the start and asks the
// device's state after it.
const Strings kStartEvents = {
    "AddDevice",          "FILTER_RESOURCE_REQUIREMENTS", "START",
    "QUERY_CAPABILITIES", "QUERY_PNP_DEVICE_STATE",       "QUERY_RELATIONS Bus"};

// One row serves all resource types; the two number fields change meaning with the type, and
// fields a type does not use are left 0.
struct Expected {
    UCHAR type;
    UCHAR share;
    USHORT flags;
    ULONGLONG start; // port or memory start, interrupt level, DMA channel
    ULONG length;    // port or memory length, interrupt vector
};

// Compares position by position, so the order of the descriptors is part of what is checked.
void expect_descriptors(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& got,
                        const std::vector<Expected>& want) {
    // An ASSERT, because the loop indexes `want` by the size of `got`.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = got[i];
        EXPECT_EQ(d.Type, want[i].type);
        EXPECT_EQ(d.ShareDisposition, want[i].share);
        EXPECT_EQ(d.Flags, want[i].flags);
        switch (d.Type) {
        case CmResourceTypePort:
            EXPECT_EQ(static_cast<ULONGLONG>(d.u.Port.Start.QuadPart), want[i].start);
            EXPECT_EQ(d.u.Port.Length, want[i].length);
            break;
        case CmResourceTypeMemory:
            EXPECT_EQ(static_cast<ULONGLONG>(d.u.Memory.Start.QuadPart), want[i].start);
            EXPECT_EQ(d.u.Memory.Length, want[i].length);
            break;
        case CmResourceTypeInterrupt:
            // For an interrupt, `start` is the level and `length` the vector: 5 and 5 for the raw
            // IRQ 5, 22 and 0x35 for the translated one.
            EXPECT_EQ(d.u.Interrupt.Level, want[i].start);
            EXPECT_EQ(d.u.Interrupt.Vector, want[i].length);
            EXPECT_EQ(d.u.Interrupt.Affinity, 1u);
            break;
        case CmResourceTypeDma:
            // A DMA descriptor has no length here, so the row's last number is not compared.
            EXPECT_EQ(d.u.Dma.Channel, want[i].start);
            break;
        default:
            ADD_FAILURE() << "unexpected type " << int(d.Type);
        }
    }
}

constexpr USHORT kIo = CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE;
constexpr UCHAR kExclusive = CmResourceShareDeviceExclusive;
constexpr UCHAR kShared = CmResourceShareShared;

// ------------------------------------------------------------------ start

TEST_F(PnpTest, StartsEachDriverDeviceWithRawAndTranslatedResources) {
    boot();
    for (const char* id : {"isa0", "pci0", "usb0"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(pnp->state(id), NodeState::Started);
        EXPECT_EQ(events(id), kStartEvents);
        EXPECT_NE(testdrv::fdo_of(pnp->pdo(id)), nullptr);
        // nullopt means that the query went unanswered, which differs from an answer listing zero
        // children.
        EXPECT_EQ(pnp->bus_relation_count(id), std::nullopt); // nobody answered BusRelations
    }
    const testdrv::Seen& isa = testdrv::state.seen[pnp->pdo("isa0")];
    // Raw interrupt descriptors repeat the bus's IRQ number as both level and vector.
    expect_descriptors(isa.raw,
                       {{CmResourceTypePort, kExclusive, kIo, 0x300, 0x20},
                        {CmResourceTypeMemory, kExclusive, 0, 0xd0000, 0x4000},
                        {CmResourceTypeInterrupt, kExclusive, CM_RESOURCE_INTERRUPT_LATCHED, 5, 5},
                        {CmResourceTypeDma, kExclusive, 0, 3, 0}});
    // Translation leaves ports, memory and DMA alone and changes only the interrupt: IRQ 5 becomes
    // IRQL 27 - 5 = 22 and vector 0x30 + 5 = 0x35.
    expect_descriptors(isa.translated, {{CmResourceTypePort, kExclusive, kIo, 0x300, 0x20},
                                        {CmResourceTypeMemory, kExclusive, 0, 0xd0000, 0x4000},
                                        {CmResourceTypeInterrupt, kExclusive,
                                         CM_RESOURCE_INTERRUPT_LATCHED, 27 - 5, 0x35},
                                        {CmResourceTypeDma, kExclusive, 0, 3, 0}});
    EXPECT_EQ(pnp->raw_resources("isa0")->get()->List[0].InterfaceType, Isa);

    const testdrv::Seen& pci = testdrv::state.seen[pnp->pdo("pci0")];
    expect_descriptors(pci.raw, {{CmResourceTypePort, kExclusive, kIo, 0xd000, 8},
                                 {CmResourceTypeMemory, kExclusive, 0, 0xe0000000, 256},
                                 {CmResourceTypeInterrupt, kShared,
                                  CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE, 11, 11}});
    // IRQ 11 follows the same rule: IRQL 27 - 11 = 16 and vector 0x30 + 11 = 0x3b.
    expect_descriptors(pci.translated, {{CmResourceTypePort, kExclusive, kIo, 0xd000, 8},
                                        {CmResourceTypeMemory, kExclusive, 0, 0xe0000000, 256},
                                        {CmResourceTypeInterrupt, kShared,
                                         CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE, 16, 0x3b}});
    EXPECT_EQ(pnp->raw_resources("pci0")->get()->List[0].InterfaceType, PCIBus);

    const testdrv::Seen& usb = testdrv::state.seen[pnp->pdo("usb0")];
    // A device without resources is started with null pointers in place of empty lists.
    EXPECT_TRUE(usb.raw_null);
    EXPECT_TRUE(usb.translated_null);
}

// The requirements are the assigned resources, each a range that admits only
// its value; a device without resources gets no list.
TEST_F(PnpTest, RequirementsToFilterAreTheAssignedResources) {
    boot();
    const testdrv::Seen& isa = testdrv::state.seen[pnp->pdo("isa0")];
    ASSERT_FALSE(isa.requirements_null);
    EXPECT_EQ(isa.requirements_header.InterfaceType, Isa);
    EXPECT_EQ(isa.requirements_header.AlternativeLists, 1u);
    // The list structure already contains one descriptor, so four of them add only three more to
    // its size.
    EXPECT_EQ(isa.requirements_header.ListSize,
              sizeof(IO_RESOURCE_REQUIREMENTS_LIST) + 3 * sizeof(IO_RESOURCE_DESCRIPTOR));
    ASSERT_EQ(isa.requirements.size(), 4u);
    struct Want {
        UCHAR type;
        USHORT flags;
        // Inclusive bounds: the ports end at 0x300 + 0x20 - 1 = 0x31f and the memory at 0xd0000 +
        // 0x4000 - 1 = 0xd3fff.
        ULONGLONG minimum, maximum; // addresses, vectors or channels
        ULONG length;
    };
    const Want want[] = {
        {CmResourceTypePort, kIo, 0x300, 0x31f, 0x20},
        {CmResourceTypeMemory, 0, 0xd0000, 0xd3fff, 0x4000},
        {CmResourceTypeInterrupt, CM_RESOURCE_INTERRUPT_LATCHED, 5, 5, 0},
        {CmResourceTypeDma, 0, 3, 3, 0},
    };
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        const IO_RESOURCE_DESCRIPTOR& d = isa.requirements[i];
        EXPECT_EQ(d.Type, want[i].type);
        EXPECT_EQ(d.Flags, want[i].flags);
        EXPECT_EQ(d.ShareDisposition, kExclusive);
        switch (d.Type) {
        // Port and Memory have the same layout in this union, so both are read through u.Port.
        case CmResourceTypePort:
        case CmResourceTypeMemory:
            EXPECT_EQ(static_cast<ULONGLONG>(d.u.Port.MinimumAddress.QuadPart), want[i].minimum);
            EXPECT_EQ(static_cast<ULONGLONG>(d.u.Port.MaximumAddress.QuadPart), want[i].maximum);
            EXPECT_EQ(d.u.Port.Length, want[i].length);
            EXPECT_EQ(d.u.Port.Alignment, 1u);
            break;
        case CmResourceTypeInterrupt:
            EXPECT_EQ(d.u.Interrupt.MinimumVector, want[i].minimum);
            EXPECT_EQ(d.u.Interrupt.MaximumVector, want[i].maximum);
            break;
        // Only the DMA row gets here, as the type has already been compared with the table's.
        default:
            EXPECT_EQ(d.u.Dma.MinimumChannel, want[i].minimum);
            EXPECT_EQ(d.u.Dma.MaximumChannel, want[i].maximum);
        }
    }
    EXPECT_EQ(testdrv::state.seen[pnp->pdo("pci0")].requirements_header.InterfaceType, PCIBus);
    EXPECT_TRUE(testdrv::state.seen[pnp->pdo("usb0")].requirements_null);
    for (const char* id : {"isa0", "pci0", "usb0"}) {
        EXPECT_EQ(pnp->pnp_device_state(id), std::nullopt) << id; // nobody answered
    }
}

// What the stack answers: a list handed back in place of the one given (the
// manager frees it), a refusal (the stack is removed unstarted), and the
// device state bits.
TEST_F(PnpTest, TheStacksAnswersToFilterAndDeviceState) {
    struct Case {
        const char* name;
        bool replace;
        // Doubles as the status that start() must return; STATUS_SUCCESS means that the driver
        // does not refuse.
        NTSTATUS refuse;
        PNP_DEVICE_STATE device_state;
        NodeState after;
        const char* problem;
    };
    const Case cases[] = {
        {"replaced", true, STATUS_SUCCESS, PNP_DEVICE_DONT_DISPLAY_IN_UI, NodeState::Started, ""},
        {"refused", false, STATUS_INSUFFICIENT_RESOURCES, 0, NodeState::Removed,
         "FILTER_RESOURCE_REQUIREMENTS failed with 0xc000009a"},
    };
    boot();
    // The refused case has to come last: it leaves isa0 removed, and the remove at the top of
    // another round would then fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pnp->remove("isa0"), STATUS_SUCCESS);
        // Every switch is assigned in each round, so nothing carries over from the case before.
        testdrv::state.switches.replace_requirements = c.replace;
        testdrv::state.switches.refuse_requirements = c.refuse;
        testdrv::state.switches.device_state = c.device_state;
        testdrv::state.events.clear();
        // A removed device can be started again, and that runs AddDevice and the filter query
        // afresh.
        EXPECT_EQ(pnp->start("isa0"), c.refuse);
        EXPECT_EQ(pnp->state("isa0"), c.after);
        EXPECT_EQ(pnp->problem("isa0"), c.problem);
        if (c.after == NodeState::Started) {
            EXPECT_EQ(events("isa0"), kStartEvents);
            EXPECT_EQ(pnp->pnp_device_state("isa0"), c.device_state);
            // The replacement list still leads to the four assigned resources.
            EXPECT_EQ(testdrv::state.seen[pnp->pdo("isa0")].raw.size(), 4u);
        } else {
            EXPECT_EQ(events("isa0"),
                      (Strings{"AddDevice", "FILTER_RESOURCE_REQUIREMENTS", "REMOVE"}));
        }
        // Every list, the manager's and the driver's copy, is freed.
        EXPECT_TRUE(kernel.pool().outstanding(testdrv::kName).empty());
        // Asks for blocks of every owner, since the manager's lists are not the driver's. Other
        // live blocks are to be expected, so only the manager's tag for these lists is ruled out.
        for (const kernel::PoolBlockInfo& block : kernel.pool().outstanding(nullptr)) {
            EXPECT_NE(block.tag, kernel::make_tag("PnpR")) << block.site;
        }
    }
}

TEST_F(PnpTest, CapabilitiesFollowTheBus) {
    boot();
    // Taken from what the driver saw in its own query, while the two below come from the manager's
    // stored copy.
    const DEVICE_CAPABILITIES usb = testdrv::state.seen[pnp->pdo("usb0")].capabilities;
    EXPECT_EQ(usb.Removable, 1u);
    EXPECT_EQ(usb.SurpriseRemovalOK, 1u);
    EXPECT_EQ(usb.DeviceD2, 1u);
    EXPECT_EQ(usb.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
    EXPECT_EQ(usb.Address, 1u);
    const DEVICE_CAPABILITIES pci = *pnp->capabilities("pci0");
    EXPECT_EQ(pci.Removable, 0u);
    // On PCI the address holds the device number in the high word and the function in the low
    // word: slot 9, function 0 gives 0x00090000.
    EXPECT_EQ(pci.Address, (9u << 16) | 0u);
    EXPECT_EQ(pci.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(pci.DeviceState[PowerSystemSleeping1], PowerDeviceD3);
    const DEVICE_CAPABILITIES isa = *pnp->capabilities("isa0");
    // All ones means that the bus has no address to report for the device.
    EXPECT_EQ(isa.Address, 0xFFFFFFFFu);
    EXPECT_EQ(isa.SurpriseRemovalOK, 0u);

    // The bus checks the structure it is given as Windows does.
    struct Case {
        USHORT size;
        USHORT version;
        NTSTATUS status;
    };
    const Case cases[] = {
        {sizeof(DEVICE_CAPABILITIES), 1, STATUS_SUCCESS},
        {sizeof(DEVICE_CAPABILITIES) - 4, 1, STATUS_UNSUCCESSFUL},
        {sizeof(DEVICE_CAPABILITIES), 2, STATUS_UNSUCCESSFUL},
        {sizeof(DEVICE_CAPABILITIES), 0, STATUS_UNSUCCESSFUL},
    };
    // The caller fills in Size and Version before sending the query. A structure 4 bytes short is
    // refused, and so is any version other than 1.
    for (const Case& c : cases) {
        DEVICE_CAPABILITIES caps{};
        caps.Size = c.size;
        caps.Version = c.version;
        NTSTATUS status = 0;
        as_driver([&] {
            status = testdrv::send_pnp(pnp->pdo("isa0"), IRP_MN_QUERY_CAPABILITIES, &caps, nullptr);
        });
        EXPECT_EQ(status, c.status) << c.size << " " << c.version;
    }
}

TEST_F(PnpTest, TargetRelationReturnsThePdoReferenced) {
    boot();
    PDEVICE_OBJECT pdo = pnp->pdo("pci0");
    // Taken before the query, so that the check below measures just the reference added by the
    // answer.
    const int before = kernel.object_references(pdo);
    ULONG_PTR information = 0;
    NTSTATUS status = 0;
    as_driver([&] {
        // This query has no buffer: the relation type travels in the pointer argument, and the
        // answer comes back as a pointer in the information value.
        status = testdrv::send_pnp(
            pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(TargetDeviceRelation)), &information);
    });
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
    ASSERT_NE(relations, nullptr);
    EXPECT_EQ(relations->Count, 1u);
    EXPECT_EQ(relations->Objects[0], pdo);
    EXPECT_EQ(kernel.object_references(pdo), before + 1);
    // The caller owns both parts of the answer, the reference on the PDO and the pool block with
    // the list, and has to release each.
    ObDereferenceObject(pdo);
    ExFreePool(relations);
}

TEST_F(PnpTest, ListsEveryDeviceWithItsStateAndWhyItIsNotStarted) {
    boot();
    EXPECT_EQ(pnp->state("com2-ta"), NodeState::Enumerated);
    EXPECT_EQ(pnp->state("orphan"), NodeState::Enumerated);
    EXPECT_EQ(pnp->problem("orphan"), "driver Missing not loaded");
    // Ranges are printed with inclusive ends, as 8 ports at 0xd000 give 0xd000-0xd007, and a
    // device that is not started shows its reason in brackets.
    EXPECT_EQ(pnp->describe(),
              "isa0 isa ISAPNP\\ORV0100 driver=OrvaTest state=started "
              "resources=io:0x300-0x31f,mem:0xd0000-0xd3fff,irq:5/latched,dma:3\n"
              "pci0 pci PCI\\VEN_1397&DEV_2BD0&SUBSYS_00011397&REV_02 driver=OrvaTest "
              "state=started resources=io:0xd000-0xd007,mem:0xe0000000-0xe00000ff,"
              "irq:11/level/shared\n"
              "usb0 usb USB\\VID_1A2B&PID_0001&REV_0100 driver=OrvaTest state=started "
              "resources=none\n"
              "com2-ta serial SERENUM\\ORV0200 driver=- state=enumerated (no driver) "
              "resources=none\n"
              "orphan root ROOT\\ORVAMISSING driver=Missing state=enumerated (driver Missing "
              "not loaded) resources=none\n");
    // Three different refusals: the driver is not loaded, no device has this id, and the device is
    // already started.
    EXPECT_EQ(pnp->start("orphan"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pnp->start("nothing"), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(pnp->start("ISA0"), STATUS_INVALID_DEVICE_STATE); // ids ignore case
}

TEST_F(PnpTest, FailedStartRemovesTheStack) {
    testdrv::reset();
    // Built without starting, so that fail_start is set before the driver sees its first START.
    boot(kMachine, false);
    testdrv::state.switches.fail_start = true;
    EXPECT_EQ(pnp->start("isa0"), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(pnp->state("isa0"), NodeState::Removed);
    EXPECT_EQ(events("isa0"),
              (Strings{"AddDevice", "FILTER_RESOURCE_REQUIREMENTS", "START", "REMOVE"}));
    // The REMOVE made the driver delete its FDO, although the device had never been started.
    EXPECT_EQ(testdrv::fdo_of(pnp->pdo("isa0")), nullptr);
    testdrv::state.switches.fail_start = false;
    // A failed start is not final: with the switch off, the same node starts from Removed.
    EXPECT_EQ(pnp->start("isa0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("isa0"), NodeState::Started);
}

// ------------------------------------------------------------------ stop, remove

TEST_F(PnpTest, QueryStopCancelStopAndRestartWithTheSameResources) {
    boot();
    testdrv::state.events.clear();
    EXPECT_EQ(pnp->query_stop("pci0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("pci0"), NodeState::StopPending);
    EXPECT_EQ(pnp->cancel_stop("pci0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("pci0"), NodeState::Started);
    // stop() sends its own QUERY_STOP, which is why the query appears twice in the events below.
    EXPECT_EQ(pnp->stop("pci0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("pci0"), NodeState::Stopped);
    // Already stopped, so the call is turned down and no event is added.
    EXPECT_EQ(pnp->stop("pci0"), STATUS_INVALID_DEVICE_STATE);
    // A copy, because the START of the restart records its resources in the same place.
    const auto first = testdrv::state.seen[pnp->pdo("pci0")].raw;
    EXPECT_EQ(pnp->restart("pci0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("pci0"), NodeState::Started);
    // A restart goes straight to START: the FDO is still there, so no AddDevice, and the
    // requirements are not filtered again.
    EXPECT_EQ(events("pci0"),
              (Strings{"QUERY_STOP", "CANCEL_STOP", "QUERY_STOP", "STOP", "START",
                       "QUERY_CAPABILITIES", "QUERY_PNP_DEVICE_STATE", "QUERY_RELATIONS Bus"}));
    const testdrv::Seen& seen = testdrv::state.seen[pnp->pdo("pci0")];
    // One START from boot and one from the restart.
    EXPECT_EQ(seen.starts, 2);
    ASSERT_EQ(seen.raw.size(), first.size());
    EXPECT_EQ(std::memcmp(seen.raw.data(), first.data(), first.size() * sizeof(first[0])), 0);
}

// A bus whose device needs other resources answers QUERY_STOP so: the
// stack is asked what it needs now, the bus's answer is filtered before the
// stop, and nothing is filtered between the stop and the new start. A stack
// that fails the query or refuses the requirements gets CANCEL_STOP and
// stays started, and so does one whose bus has no pool for its answer. On
// every path each list is freed once.
TEST_F(PnpTest, ChangedRequirementsAreQueriedAndFilteredBeforeTheStop) {
    struct Case {
        NTSTATUS refuse_query;
        NTSTATUS refuse_filter;
        // Lets the failure come from the bus's own allocation and not from the driver, which lets
        // the query through in this case.
        bool bus_out_of_pool;
        Strings seen;
    };
    const Case cases[] = {
        {STATUS_SUCCESS,
         STATUS_SUCCESS,
         false,
         {"QUERY_STOP", "QUERY_RESOURCE_REQUIREMENTS", "FILTER_RESOURCE_REQUIREMENTS", "STOP",
          "START", "QUERY_CAPABILITIES", "QUERY_PNP_DEVICE_STATE", "QUERY_RELATIONS Bus"}},
        {STATUS_SUCCESS,
         STATUS_INSUFFICIENT_RESOURCES,
         false,
         {"QUERY_STOP", "QUERY_RESOURCE_REQUIREMENTS", "FILTER_RESOURCE_REQUIREMENTS",
          "CANCEL_STOP"}},
        {STATUS_DEVICE_NOT_READY,
         STATUS_SUCCESS,
         false,
         {"QUERY_STOP", "QUERY_RESOURCE_REQUIREMENTS", "CANCEL_STOP"}},
        {STATUS_INSUFFICIENT_RESOURCES,
         STATUS_SUCCESS,
         true,
         {"QUERY_STOP", "QUERY_RESOURCE_REQUIREMENTS", "CANCEL_STOP"}},
    };
    boot();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.refuse_query << " " << c.refuse_filter << " " << c.bus_out_of_pool);
        testdrv::state.events.clear();
        // Without pool the driver must not refuse, or the query would never get as far as the bus.
        // refuse_query then holds only the expected status.
        testdrv::state.switches.refuse_requirements_query =
            c.bus_out_of_pool ? STATUS_SUCCESS : c.refuse_query;
        testdrv::state.switches.refuse_requirements = c.refuse_filter;
        testdrv::Seen& seen = testdrv::state.seen[pnp->pdo("pci0")];
        // Cleared so that a pointer left by an earlier case cannot satisfy the comparison further
        // down.
        seen.filtered_list = nullptr;
        // Set again in each round, because the bus reports the change for one stop only.
        pnp->set_requirements_changed("pci0");
        if (c.bus_out_of_pool) {
            kernel.pool().inject({kernel::make_tag("PnpR"), 0, 1, 1.0});
        }
        // A refusal of the query comes first, since the filter is not reached after it.
        const NTSTATUS refused = NT_SUCCESS(c.refuse_query) ? c.refuse_filter : c.refuse_query;
        EXPECT_EQ(pnp->stop("pci0"), refused);
        // Cleared at once, so that the fault affects this stop alone.
        kernel.pool().clear_faults();
        // Checked as soon as stop() returns and before any restart, so a list still held at that
        // point would be found.
        for (const kernel::PoolBlockInfo& block : kernel.pool().outstanding(nullptr)) {
            EXPECT_NE(block.tag, kernel::make_tag("PnpR")) << block.site;
        }
        if (NT_SUCCESS(refused)) {
            EXPECT_EQ(pnp->state("pci0"), NodeState::Stopped);
            // The filter carried the bus's own answer: the device's
            // resources.
            EXPECT_NE(seen.bus_requirements, nullptr);
            // The same pointer, so the filter was handed the very list the bus returned and not a
            // copy.
            EXPECT_EQ(seen.filtered_list, seen.bus_requirements);
            EXPECT_EQ(seen.requirements.size(), pnp->raw_resources("pci0")->count());
            // Only the accepted case is stopped; bringing it back means that every round ends, and
            // the next begins, with the device started.
            EXPECT_EQ(pnp->restart("pci0"), STATUS_SUCCESS);
        }
        EXPECT_EQ(pnp->state("pci0"), NodeState::Started);
        EXPECT_EQ(events("pci0"), c.seen);
    }
    testdrv::state.switches.refuse_requirements_query = STATUS_SUCCESS;
    testdrv::state.switches.refuse_requirements = STATUS_SUCCESS;
    // The bus says it once: the next stop goes without a filter.
    testdrv::state.events.clear();
    EXPECT_EQ(pnp->stop("pci0"), STATUS_SUCCESS);
    EXPECT_EQ(events("pci0"), (Strings{"QUERY_STOP", "STOP"}));
}

TEST_F(PnpTest, OperationsRunFromASystemThreadToo) {
    boot();
    NTSTATUS stopped = 0;
    NTSTATUS restarted = 0;
    // The other tests call these operations from outside any system thread. Here they run inside
    // one that belongs to no driver module, and have to finish there just the same.
    pnp->run_in_thread(nullptr, "console", [&] {
        stopped = pnp->stop("isa0");
        restarted = pnp->restart("isa0");
    });
    EXPECT_EQ(stopped, STATUS_SUCCESS);
    EXPECT_EQ(restarted, STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("isa0"), NodeState::Started);
    EXPECT_EQ(testdrv::state.seen[pnp->pdo("isa0")].starts, 2);
}

TEST_F(PnpTest, RefusedQueriesAreCancelled) {
    boot();
    testdrv::state.events.clear();
    // Each refused query must be followed by its matching cancel, and the device must stay usable
    // as if nothing had been asked.
    testdrv::state.switches.refuse_query_stop = true;
    testdrv::state.switches.refuse_query_remove = true;
    EXPECT_EQ(pnp->stop("isa0"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pnp->state("isa0"), NodeState::Started);
    EXPECT_EQ(pnp->remove("isa0"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pnp->state("isa0"), NodeState::Started);
    EXPECT_EQ(events("isa0"),
              (Strings{"QUERY_STOP", "CANCEL_STOP", "QUERY_REMOVE", "CANCEL_REMOVE"}));
}

TEST_F(PnpTest, RemoveDeletesTheFdoAndStartAddsItAgain) {
    boot();
    testdrv::state.events.clear();
    EXPECT_EQ(pnp->query_remove("usb0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("usb0"), NodeState::RemovePending);
    EXPECT_EQ(pnp->cancel_remove("usb0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("usb0"), NodeState::Started);
    EXPECT_EQ(pnp->remove("usb0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("usb0"), NodeState::Removed);
    EXPECT_EQ(testdrv::fdo_of(pnp->pdo("usb0")), nullptr);
    // A removed node has no stack left to remove.
    EXPECT_EQ(pnp->remove("usb0"), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(pnp->start("usb0"), STATUS_SUCCESS);
    Strings want = {"QUERY_REMOVE", "CANCEL_REMOVE", "QUERY_REMOVE", "REMOVE"};
    // Starting after a removal is a full start from AddDevice onwards, unlike the restart after a
    // stop.
    want.insert(want.end(), kStartEvents.begin(), kStartEvents.end());
    EXPECT_EQ(events("usb0"), want);
}

TEST_F(PnpTest, SurpriseRemovalThenRemove) {
    boot();
    testdrv::state.events.clear();
    EXPECT_EQ(pnp->surprise_removal("pci0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("pci0"), NodeState::Removed);
    EXPECT_EQ(events("pci0"), (Strings{"SURPRISE_REMOVAL", "REMOVE"}));
    // Surprise removal needs a started stack: the first node has just lost its own, and the serial
    // device never had one.
    EXPECT_EQ(pnp->surprise_removal("pci0"), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(pnp->surprise_removal("com2-ta"), STATUS_INVALID_DEVICE_STATE);
}

// Opens the stack through the PDO's name, as a client of the device would:
// the handle is closed again, the file object stays referenced.
PFILE_OBJECT open_stack(PnpManager& pnp, std::string_view id) {
    PFILE_OBJECT file = nullptr;
    // Runs in the driver's module, since these are kernel calls that a driver makes. A failed
    // ASSERT leaves only the lambda, and the null file tells the caller.
    pnp.run_in_thread(testdrv::kName, "open", [&] {
        WCHAR name[64] = {};
        ULONG length = 0;
        // Asks for the PDO's generated name, so the open takes the same route through the object
        // namespace as any other client.
        ASSERT_EQ(IoGetDeviceProperty(pnp.pdo(id), DevicePropertyPhysicalDeviceObjectName,
                                      sizeof(name), name, &length),
                  STATUS_SUCCESS);
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        PDEVICE_OBJECT device = nullptr;
        // Returns a referenced file object. Whoever called open_stack must dereference it, and
        // that last release sends the CLOSE.
        ASSERT_EQ(IoGetDeviceObjectPointer(&text, 0, &file, &device), STATUS_SUCCESS);
    });
    return file;
}

TEST_F(PnpTest, SurpriseRemovalWaitsForTheLastHandleOnWindows2000) {
    struct Case {
        const char* name;
        // Both operations share one signature, so a single loop can check that they wait in the
        // same way and differ only in the final state.
        NTSTATUS (PnpManager::*operation)(std::string_view);
        NodeState after;
    };
    const Case cases[] = {{"surprise removal", &PnpManager::surprise_removal, NodeState::Removed},
                          {"unplug", &PnpManager::unplug, NodeState::Unplugged}};
    boot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // After the first case the PDO is still present but its stack is gone, so the device needs
        // a start before it can be opened again.
        if (pnp->state("usb0") == NodeState::Removed) {
            ASSERT_EQ(pnp->start("usb0"), STATUS_SUCCESS);
        }
        // Kept because an unplug ends with pdo("usb0") null, while the events remain filed under
        // the old pointer.
        PDEVICE_OBJECT pdo = pnp->pdo("usb0");
        PFILE_OBJECT file = open_stack(*pnp, "usb0");
        ASSERT_NE(file, nullptr);
        // Drops what the open itself recorded, so that only the removal is compared.
        testdrv::state.events.clear();
        EXPECT_EQ(((*pnp).*c.operation)("usb0"), STATUS_SUCCESS);
        // The REMOVE is held back while the file object lives. Even for an unplug the PDO stays
        // until then.
        EXPECT_EQ(pnp->state("usb0"), NodeState::SurpriseRemoved);
        EXPECT_EQ(pnp->pdo("usb0"), pdo);
        EXPECT_EQ(testdrv::events_of(pdo), (Strings{"SURPRISE_REMOVAL"}));
        as_driver([&] { ObDereferenceObject(file); });
        // The CLOSE and the REMOVE it releases are checked only after the kernel has worked off
        // everything outstanding.
        kernel.run_until_idle();
        // The open's handle was closed at once (its CLEANUP went then): the
        // last reference to the file sends the CLOSE.
        EXPECT_EQ(testdrv::events_of(pdo), (Strings{"SURPRISE_REMOVAL", "CLOSE", "REMOVE"}));
        EXPECT_EQ(pnp->state("usb0"), c.after);
    }
    EXPECT_EQ(pnp->pdo("usb0"), nullptr);
}

TEST_F(PnpTest, WithoutHandlesSurpriseRemovalRemovesAtOnce) {
    boot();
    PDEVICE_OBJECT pdo = pnp->pdo("usb0");
    // A handle on another stack does not hold this one.
    PFILE_OBJECT other = open_stack(*pnp, "pci0");
    testdrv::state.events.clear();
    EXPECT_EQ(pnp->unplug("usb0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("usb0"), NodeState::Unplugged);
    EXPECT_EQ(testdrv::events_of(pdo), (Strings{"SURPRISE_REMOVAL", "REMOVE"}));
    // Nothing else releases the reference taken by open_stack.
    as_driver([&] { ObDereferenceObject(other); });
}

TEST_F(PnpTest, UnplugTakesThePdoAndReplugAddsTheDriverAgain) {
    boot();
    // Saved while the device is present, as the manager forgets the PDO at the unplug.
    PDEVICE_OBJECT old_pdo = pnp->pdo("usb0");
    testdrv::state.events.clear();
    EXPECT_EQ(pnp->unplug("usb0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("usb0"), NodeState::Unplugged);
    EXPECT_EQ(pnp->pdo("usb0"), nullptr);
    EXPECT_EQ(testdrv::events_of(old_pdo), (Strings{"SURPRISE_REMOVAL", "REMOVE"}));
    // An unplugged device can be neither unplugged again nor started; replug is the only way back.
    EXPECT_EQ(pnp->unplug("usb0"), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(pnp->start("usb0"), STATUS_INVALID_DEVICE_STATE);

    // The new PDO may reuse the old one's memory.
    testdrv::state.events.clear();
    // replug both creates the new PDO and starts the device, so no separate start() is needed.
    EXPECT_EQ(pnp->replug("usb0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("usb0"), NodeState::Started);
    ASSERT_NE(pnp->pdo("usb0"), nullptr);
    EXPECT_EQ(events("usb0"), kStartEvents);
    // Only an unplugged device can be plugged in again.
    EXPECT_EQ(pnp->replug("usb0"), STATUS_INVALID_DEVICE_STATE);

    // A device with no driver leaves and comes back without a stack.
    EXPECT_EQ(pnp->unplug("com2-ta"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->pdo("com2-ta"), nullptr);
    EXPECT_EQ(pnp->replug("com2-ta"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("com2-ta"), NodeState::Enumerated);
}

TEST_F(PnpTest, DriverUnloadsWithNothingLeftAfterEveryStackIsRemoved) {
    boot();
    // Leaves the three stacks in different states, stopped, unplugged and started, so that
    // remove_all has to cope with each.
    EXPECT_EQ(pnp->stop("isa0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->unplug("pci0"), STATUS_SUCCESS);
    pnp->remove_all();
    for (const char* id : {"isa0", "usb0"}) {
        EXPECT_EQ(pnp->state(id), NodeState::Removed) << id;
    }
    // Lets any deferred work finish before the IRP count and the unload are checked.
    kernel.run_until_idle();
    EXPECT_EQ(io.outstanding_irp_count(), 0u);
    // The unload comes last, after every device object of the driver has been removed.
    EXPECT_EQ(io.unload_driver(testdrv::kName), STATUS_SUCCESS);
    EXPECT_EQ(testdrv::state.unloads, 1);
}

// A stack whose driver refuses the query (a call is up) goes at the
// machine's teardown all the same, as a pulled device, and its driver
// unloads with nothing left.
TEST_F(PnpTest, TeardownRemovesAStackThatRefusesTheQuery) {
    boot();
    testdrv::state.events.clear();
    testdrv::state.switches.refuse_query_remove = true;
    // An ordinary remove() would stop at the refusal. remove_all goes on with a surprise removal,
    // which a driver cannot refuse.
    pnp->remove_all();
    for (const char* id : {"isa0", "pci0", "usb0"}) {
        EXPECT_EQ(pnp->state(id), NodeState::Removed) << id;
    }
    // The refused query is still cancelled before the surprise removal is sent.
    EXPECT_EQ(events("isa0"),
              (Strings{"QUERY_REMOVE", "CANCEL_REMOVE", "SURPRISE_REMOVAL", "REMOVE"}));
    kernel.run_until_idle();
    EXPECT_EQ(io.unload_driver(testdrv::kName), STATUS_SUCCESS);
}

// ------------------------------------------------------------------ pending answers

TEST_F(PnpTest, PdoAnswersPendedFromADpcReachTheDriver) {
    // Not started yet, because the PDO's way of answering must be set before the START reaches it.
    boot(kMachine, false);
    pnp->set_pdo_answers("pci0", PdoAnswers::Pended);
    EXPECT_EQ(pnp->start("pci0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("pci0"), NodeState::Started);
    // START and QUERY_CAPABILITIES waited for the PDO.
    EXPECT_EQ(testdrv::state.seen[pnp->pdo("pci0")].pended_below, 2);
    // The capabilities have to arrive intact even though the PDO completed them later.
    EXPECT_EQ(pnp->capabilities("pci0")->Address, 9u << 16);
    std::uint8_t id[2] = {};
    testdrv::ConfigResult result{};
    as_driver([&] {
        result =
            testdrv::config(pnp->pdo("pci0"), IRP_MN_READ_CONFIG, PCI_WHICHSPACE_CONFIG, 0, id, 2);
    });
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    // The vendor id is stored low byte first: 0x97, then 0x13.
    EXPECT_EQ(id[0] | id[1] << 8, 0x1397);
    // Stop and unplug run with the PDO still pending its answers, so the way down is covered as
    // well.
    EXPECT_EQ(pnp->stop("pci0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->unplug("pci0"), STATUS_SUCCESS);
}

// ------------------------------------------------------------------ PCI configuration space

class ConfigTest : public PnpTest {
  protected:
    void SetUp() override {
        boot();
        // Records each write that reaches the device's configuration space, so that a test can
        // also show that a refused one never arrived.
        ASSERT_TRUE(pnp->set_config_write_hook(
            "pci0", [this](std::uint32_t offset, std::span<const std::uint8_t> bytes) {
                // Copies the bytes, because the span is only a view of memory belonging to the
                // caller.
                writes.push_back({offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
            }));
    }

    // Sends one configuration IRP from the driver's thread. The defaults address pci0's
    // configuration space; the refusal test overrides them.
    testdrv::ConfigResult access(UCHAR minor, ULONG offset, void* buffer, ULONG length,
                                 ULONG which = PCI_WHICHSPACE_CONFIG, const char* id = "pci0") {
        testdrv::ConfigResult result{};
        as_driver(
            [&] { result = testdrv::config(pnp->pdo(id), minor, which, offset, buffer, length); });
        return result;
    }

    // Reads an aligned register as a little-endian dword, so the byte at `offset` ends up in the
    // low 8 bits.
    ULONG read32(ULONG offset) {
        ULONG value = 0;
        EXPECT_EQ(access(IRP_MN_READ_CONFIG, offset, &value, 4).status, STATUS_SUCCESS);
        return value;
    }

    NTSTATUS write32(ULONG offset, ULONG value) {
        return access(IRP_MN_WRITE_CONFIG, offset, &value, 4).status;
    }

    struct Write {
        std::uint32_t offset;
        std::vector<std::uint8_t> bytes;
    };
    // In order of arrival, one entry for each write request whatever its length.
    std::vector<Write> writes;
};

TEST_F(ConfigTest, ReadOnlyRegistersKeepTheirValues) {
    struct Case {
        ULONG offset;
        ULONG value; // as the BIOS left it
    };
    const Case cases[] = {
        {0x00, 0x2BD01397}, // device, vendor
        {0x08, 0x02040002}, // class code, revision
        {0x0C, 0x00000000}, // BIST, header type stay; cache line and latency take the write
        {0x2C, 0x00011397}, // subsystem
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(read32(c.offset), c.value);
        // Writing all ones shows which bits are writable. The write succeeds even where nothing
        // changes, as read-only bits ignore it without an error.
        EXPECT_EQ(write32(c.offset, 0xFFFFFFFF), STATUS_SUCCESS);
    }
    EXPECT_EQ(read32(0x00), 0x2BD01397u);
    EXPECT_EQ(read32(0x08), 0x02040002u);
    // Of these four bytes only the lower two, cache line size and latency timer, keep the ones.
    EXPECT_EQ(read32(0x0C), 0x0000FFFFu);
    EXPECT_EQ(read32(0x2C), 0x00011397u);
    EXPECT_EQ(pnp->config_space("pci0")->at(0x3D), 1); // interrupt pin
}

TEST_F(ConfigTest, BarsAnswerTheirSizeMaskAndTakeANewBase) {
    // Bit 0 marks an I/O BAR, so base 0xD000 reads as 0xD001. A 32-bit memory BAR has its low bits
    // clear.
    EXPECT_EQ(read32(0x10), 0x0000D001u);
    EXPECT_EQ(read32(0x14), 0xE0000000u);
    // Walks all six BARs, from 0x10 to 0x24, as a PCI driver does when it sizes a device.
    for (ULONG bar = 0x10; bar <= 0x24; bar += 4) {
        EXPECT_EQ(write32(bar, 0xFFFFFFFF), STATUS_SUCCESS);
    }
    // Address bits below the size stay 0: for 8 ports ~7 is 0xFFFFFFF8, and the I/O bit makes it
    // 0xFFFFFFF9. For 256 bytes ~255 is 0xFFFFFF00.
    EXPECT_EQ(read32(0x10), 0xFFFFFFF9u); // 8 ports
    EXPECT_EQ(read32(0x14), 0xFFFFFF00u); // 256 bytes of memory
    EXPECT_EQ(read32(0x18), 0u);          // not implemented
    // The base is cut down to a multiple of the size: 0xD00F loses its low three bits, giving
    // 0xD008, and the I/O bit makes 0xD009.
    EXPECT_EQ(write32(0x10, 0x0000D00F), STATUS_SUCCESS);
    EXPECT_EQ(read32(0x10), 0x0000D009u);
    EXPECT_EQ(write32(0x14, 0xE00000FF), STATUS_SUCCESS);
    EXPECT_EQ(read32(0x14), 0xE0000000u);
}

TEST_F(ConfigTest, CommandInterruptLineAndDeviceRangeAreWritableAndWatched) {
    // Three writes of 2, 1 and 3 bytes: accesses are not limited to whole dwords, and an odd
    // length is carried out as it stands.
    std::uint16_t command = 0x0107;
    EXPECT_EQ(access(IRP_MN_WRITE_CONFIG, 0x04, &command, 2).status, STATUS_SUCCESS);
    std::uint8_t line = 10;
    EXPECT_EQ(access(IRP_MN_WRITE_CONFIG, 0x3C, &line, 1).status, STATUS_SUCCESS);
    std::uint8_t mode[3] = {0xA5, 0x5A, 0x01};
    const auto result = access(IRP_MN_WRITE_CONFIG, 0x80, mode, 3);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.transferred, 3u);
    const auto& space = *pnp->config_space("pci0");
    EXPECT_EQ(space[0x04] | space[0x05] << 8, 0x0107);
    EXPECT_EQ(space[0x3C], 10);
    EXPECT_EQ(space[0x40], 0x01); // the file's override
    // The hook is called once for each request, with its exact offset and length and not widened
    // to a register.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].offset, 0x04u);
    EXPECT_EQ(writes[0].bytes, (std::vector<std::uint8_t>{0x07, 0x01}));
    EXPECT_EQ(writes[2].offset, 0x80u);
    EXPECT_EQ(writes[2].bytes, (std::vector<std::uint8_t>{0xA5, 0x5A, 0x01}));
    std::uint8_t back[3] = {};
    EXPECT_EQ(access(IRP_MN_READ_CONFIG, 0x80, back, 3).status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(back, mode, 3), 0);
}

TEST_F(ConfigTest, RangesOutsideTheSpaceAndOtherBusesAreRefused) {
    // Larger than the longest request in the table (257 bytes), so an access that wrongly went
    // through would stay inside it.
    std::uint8_t buffer[300] = {};
    struct Case {
        UCHAR minor;
        ULONG offset;
        ULONG length;
        ULONG which;
        const char* id;
        NTSTATUS status;
    };
    // Both edges are covered: 0+256 and 255+1 just fit, while 0+257 and 250+8 do not. Offset
    // 0xFFFFFFFF with length 2 would wrap to 1 in 32-bit arithmetic, so a check on a plain sum
    // would let it pass.
    const Case cases[] = {
        {IRP_MN_READ_CONFIG, 0, 256, PCI_WHICHSPACE_CONFIG, "pci0", STATUS_SUCCESS},
        {IRP_MN_READ_CONFIG, 255, 1, PCI_WHICHSPACE_CONFIG, "pci0", STATUS_SUCCESS},
        {IRP_MN_READ_CONFIG, 0, 257, PCI_WHICHSPACE_CONFIG, "pci0", STATUS_INVALID_PARAMETER},
        {IRP_MN_READ_CONFIG, 250, 8, PCI_WHICHSPACE_CONFIG, "pci0", STATUS_INVALID_PARAMETER},
        {IRP_MN_WRITE_CONFIG, 256, 1, PCI_WHICHSPACE_CONFIG, "pci0", STATUS_INVALID_PARAMETER},
        {IRP_MN_WRITE_CONFIG, 0xFFFFFFFF, 2, PCI_WHICHSPACE_CONFIG, "pci0",
         STATUS_INVALID_PARAMETER},
        {IRP_MN_READ_CONFIG, 0, 4, PCI_WHICHSPACE_ROM, "pci0", STATUS_INVALID_PARAMETER},
        {IRP_MN_READ_CONFIG, 0, 4, PCI_WHICHSPACE_CONFIG, "isa0", STATUS_NOT_SUPPORTED},
        {IRP_MN_WRITE_CONFIG, 0x80, 4, PCI_WHICHSPACE_CONFIG, "usb0", STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << c.offset << "+" << c.length);
        const auto result = access(c.minor, c.offset, buffer, c.length, c.which, c.id);
        EXPECT_EQ(result.status, c.status);
        // A refused access moves nothing at all, not even the part that would have fitted.
        EXPECT_EQ(result.transferred, NT_SUCCESS(c.status) ? c.length : 0u);
    }
    EXPECT_TRUE(writes.empty());
    // Only a device with a PCI configuration space can take a hook.
    EXPECT_FALSE(pnp->set_config_write_hook("isa0", {}));
}

// ------------------------------------------------------------------ properties and registry

std::u16string text_of(const std::vector<std::uint8_t>& bytes) {
    std::u16string out(bytes.size() / 2, u'\0');
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

class PropertyTest : public PnpTest {
  protected:
    void SetUp() override { boot(); }

    struct Answer {
        NTSTATUS status;
        // The size the call reports: the bytes returned on success, the bytes needed when the
        // buffer was too small.
        ULONG length;
        std::vector<std::uint8_t> bytes;
    };
    Answer get(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, ULONG size = 512) {
        Answer out{0, 0, std::vector<std::uint8_t>(size)};
        as_driver([&] {
            // A size of 0 goes with a null buffer, the usual way to ask how much room is needed.
            out.status = IoGetDeviceProperty(device, property, size,
                                             size == 0 ? nullptr : out.bytes.data(), &out.length);
        });
        // Cut to the reported length on success only, so that comparisons see exactly the property
        // and none of the spare room.
        if (NT_SUCCESS(out.status)) {
            out.bytes.resize(out.length);
        }
        return out;
    }
    std::u16string text(const char* id, DEVICE_REGISTRY_PROPERTY property) {
        Answer a = get(pnp->pdo(id), property);
        EXPECT_EQ(a.status, STATUS_SUCCESS) << id << " " << property;
        return text_of(a.bytes);
    }
    ULONG number(const char* id, DEVICE_REGISTRY_PROPERTY property) {
        Answer a = get(pnp->pdo(id), property);
        EXPECT_EQ(a.status, STATUS_SUCCESS) << id << " " << property;
        ULONG value = 0;
        // A property of any other size gives 0, which fails the comparison in the caller unless 0
        // was expected.
        if (a.bytes.size() == 4) {
            std::memcpy(&value, a.bytes.data(), 4);
        }
        return value;
    }
};

TEST_F(PropertyTest, StringPropertiesComeFromTheFileAndTheSeeds) {
    struct Case {
        const char* id;
        DEVICE_REGISTRY_PROPERTY property;
        std::u16string value;
    };
    const std::u16string driver_key = u"{4D36E972-E325-11CE-BFC1-08002BE10318}\\0000";
    // Expected values include the terminators: one NUL after a single string; in a list, one after
    // each string and another at the end.
    const Case cases[] = {
        {"isa0", DevicePropertyDriverKeyName, driver_key + u'\0'},
        {"isa0", DevicePropertyManufacturer, std::u16string(u"Orva") + u'\0'},
        {"isa0", DevicePropertyDeviceDescription, std::u16string(u"Orva ISA adapter") + u'\0'},
        {"isa0", DevicePropertyEnumeratorName, std::u16string(u"ISAPNP") + u'\0'},
        {"isa0", DevicePropertyHardwareID,
         std::u16string(u"ISAPNP\\ORV0100") + u'\0' + u"*ORV0100" + u'\0' + u'\0'},
        {"pci0", DevicePropertyCompatibleIDs, std::u16string(u"PCI\\CC_020400") + u'\0' + u'\0'},
        {"pci0", DevicePropertyLocationInformation,
         std::u16string(u"PCI bus 0, device 9, function 0") + u'\0'},
        {"usb0", DevicePropertyEnumeratorName, std::u16string(u"USB") + u'\0'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(c.id, c.property), c.value) << c.id << " " << c.property;
    }
    // Only the prefix is compared, since the rest of the name is generated.
    EXPECT_TRUE(text("usb0", DevicePropertyPhysicalDeviceObjectName).starts_with(u"\\Device\\"));
    EXPECT_EQ(number("pci0", DevicePropertyAddress), 9u << 16);
    EXPECT_EQ(number("pci0", DevicePropertyBusNumber), 0u);
    EXPECT_EQ(number("usb0", DevicePropertyAddress), 1u);
}

TEST_F(PropertyTest, MissingValuesSmallBuffersAndNonPdosFollowWindows) {
    // No "Driver" value for the USB device, no compatible ids for ISA.
    EXPECT_EQ(get(pnp->pdo("usb0"), DevicePropertyDriverKeyName).status,
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(get(pnp->pdo("isa0"), DevicePropertyCompatibleIDs).status,
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The FDO is not a PDO.
    EXPECT_EQ(get(testdrv::fdo_of(pnp->pdo("isa0")), DevicePropertyHardwareID).status,
              STATUS_INVALID_DEVICE_REQUEST);
    // "ISAPNP\\ORV0100" is 14 characters (with one backslash) and "*ORV0100" is 8; with a NUL
    // after each and one closing the list that makes 25 characters, or 50 bytes.
    const ULONG needed = (14 + 1 + 8 + 1 + 1) * 2;
    // Nothing, a little, and one byte too few: each time the full size is reported, so a caller
    // can allocate and ask again.
    for (ULONG size : {0u, 4u, needed - 1}) {
        const Answer a = get(pnp->pdo("isa0"), DevicePropertyHardwareID, size);
        EXPECT_EQ(a.status, STATUS_BUFFER_TOO_SMALL) << size;
        EXPECT_EQ(a.length, needed) << size;
    }
    EXPECT_EQ(get(pnp->pdo("isa0"), DevicePropertyHardwareID, needed).status, STATUS_SUCCESS);
}

TEST_F(PropertyTest, EnumerationKeysCarryTheIdsAndKeepTheSeededDriver) {
    registry::Store& store = machine_registry->store();
    // The instance part holds the place on the bus in hex: slot 9 times 8 plus function 0 is 72,
    // or 0x48.
    EXPECT_EQ(pnp->enum_key("pci0"), "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\"
                                     "VEN_1397&DEV_2BD0&SUBSYS_00011397&REV_02\\0&48");
    // For USB the port number, 1, ends the instance part.
    EXPECT_EQ(pnp->enum_key("usb0"), "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\"
                                     "VID_1A2B&PID_0001&REV_0100\\0&1");
    EXPECT_EQ(pnp->enum_key("com2-ta"),
              "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\SERENUM\\ORV0200\\0000");
    auto key = store.open_key(io::to_utf16(pnp->enum_key("isa0")));
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(store.get_multi_string(*key, u"HardwareID").value(),
              (std::vector<std::u16string>{u"ISAPNP\\ORV0100", u"*ORV0100"}));
    // The manager adds the driver's name as Service, next to the seeded Driver value checked
    // below.
    EXPECT_EQ(store.get_string(*key, u"Service").value(), u"OrvaTest");
    EXPECT_EQ(store.get_string(*key, u"Driver").value(),
              u"{4D36E972-E325-11CE-BFC1-08002BE10318}\\0000");
    auto pci = store.open_key(io::to_utf16(pnp->enum_key("pci0")));
    ASSERT_TRUE(pci.ok());
    EXPECT_EQ(store.get_multi_string(*pci, u"CompatibleIDs").value(),
              (std::vector<std::u16string>{u"PCI\\CC_020400"}));
    auto serial = store.open_key(io::to_utf16(pnp->enum_key("com2-ta")));
    ASSERT_TRUE(serial.ok());
    // A device without a driver gets a key all the same, only without a Service value.
    EXPECT_FALSE(store.get_string(*serial, u"Service").ok());
}

TEST_F(PropertyTest, DeviceAndDriverKeysOpenThroughTheZwCalls) {
    NTSTATUS device_status = 0;
    NTSTATUS driver_status = 0;
    ULONG board_type = 0;
    as_driver([&] {
        HANDLE key = nullptr;
        device_status =
            IoOpenDeviceRegistryKey(pnp->pdo("isa0"), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
        if (NT_SUCCESS(device_status)) {
            std::u16string name = u"LineType";
            // Lengths in a UNICODE_STRING count bytes and leave out the NUL: the 8 characters of
            // "LineType" are 16.
            UNICODE_STRING value_name{static_cast<USHORT>(name.size() * 2),
                                      static_cast<USHORT>(name.size() * 2), name.data()};
            ULONG data = 2;
            EXPECT_EQ(ZwSetValueKey(key, &value_name, 0, REG_DWORD, &data, 4), STATUS_SUCCESS);
            ZwClose(key);
        }
        driver_status =
            IoOpenDeviceRegistryKey(pnp->pdo("isa0"), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
        if (NT_SUCCESS(driver_status)) {
            std::u16string name = u"BoardType";
            UNICODE_STRING value_name{static_cast<USHORT>(name.size() * 2),
                                      static_cast<USHORT>(name.size() * 2), name.data()};
            // Aligned because it is read as a KEY_VALUE_PARTIAL_INFORMATION, whose header comes
            // before the four data bytes.
            alignas(8) std::uint8_t buffer[64];
            ULONG length = 0;
            if (ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer,
                                sizeof(buffer), &length) == STATUS_SUCCESS) {
                std::memcpy(&board_type,
                            reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Data, 4);
            }
            ZwClose(key);
        }
    });
    EXPECT_EQ(device_status, STATUS_SUCCESS);
    EXPECT_EQ(driver_status, STATUS_SUCCESS);
    EXPECT_EQ(board_type, 7u);
    registry::Store& store = machine_registry->store();
    // The device key is the "Device Parameters" subkey of the enumeration key, so what the driver
    // wrote through its handle has to be found there.
    auto params = store.open_key(io::to_utf16(pnp->enum_key("isa0") + "\\Device Parameters"));
    ASSERT_TRUE(params.ok());
    EXPECT_EQ(store.get_dword(*params, u"LineType").value(), 2u);

    struct Case {
        const char* id;
        bool fdo;
        ULONG type;
        NTSTATUS status;
    };
    // Exactly one of the two key types must be asked for: neither 0 nor both together is valid.
    // The FDO is refused even for a valid type.
    const Case cases[] = {
        {"usb0", false, PLUGPLAY_REGKEY_DRIVER, STATUS_OBJECT_NAME_NOT_FOUND},
        {"usb0", false, 0, STATUS_INVALID_PARAMETER},
        {"usb0", false, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER, STATUS_INVALID_PARAMETER},
        {"isa0", true, PLUGPLAY_REGKEY_DEVICE, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& c : cases) {
        NTSTATUS status = 0;
        as_driver([&] {
            HANDLE key = nullptr;
            PDEVICE_OBJECT device = pnp->pdo(c.id);
            status = IoOpenDeviceRegistryKey(c.fdo ? testdrv::fdo_of(device) : device, c.type,
                                             KEY_READ, &key);
            // A failed open leaves the caller's handle untouched, so there is nothing to close.
            EXPECT_EQ(key, nullptr);
        });
        EXPECT_EQ(status, c.status) << c.id << " " << c.type;
    }
}

// Windows 98 keeps its keys elsewhere: Enum lies directly under HKLM, and the class key under
// Services\\Class, where the Driver value "ISDNOrva\\0000" points.
constexpr std::string_view kWindows98 = R"({
  "name": "pnp-98",
  "windows": "98",
  "devices": [
    {
      "id": "isa0", "bus": "isa",
      "hardware_ids": ["ISAPNP\\ORV0100"],
      "driver": "OrvaTest",
      "resources": { "ports": [{ "base": "0x300", "length": "0x20" }] },
      "registry": [
        { "key": "HKLM\\Enum\\ISAPNP\\ORV0100\\0000", "values": { "Driver": "ISDNOrva\\0000" } },
        { "key": "HKLM\\System\\CurrentControlSet\\Services\\Class\\ISDNOrva\\0000",
          "values": { "BoardType": 3 } }
      ]
    }
  ]
})";

TEST_F(PnpTest, Windows98SendsOnlyTheRemoveWhenADeviceIsPulledOut) {
    boot(kWindows98);
    PDEVICE_OBJECT pdo = pnp->pdo("isa0");
    // Held open across the unplug: on Windows 2000 this would delay the REMOVE, here it must not.
    PFILE_OBJECT file = open_stack(*pnp, "isa0");
    ASSERT_NE(file, nullptr);
    testdrv::state.events.clear();
    EXPECT_EQ(pnp->unplug("isa0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("isa0"), NodeState::Unplugged);
    EXPECT_EQ(testdrv::events_of(pdo), (Strings{"REMOVE"}));
    as_driver([&] { ObDereferenceObject(file); });
    kernel.run_until_idle();
    // The function driver had gone: the handle's close reached the bus.
    EXPECT_EQ(testdrv::events_of(pdo), (Strings{"REMOVE"}));

    // An orderly removal is queried first, as everywhere.
    ASSERT_EQ(pnp->replug("isa0"), STATUS_SUCCESS);
    testdrv::state.events.clear();
    EXPECT_EQ(pnp->remove("isa0"), STATUS_SUCCESS);
    // No cancel and no surprise removal: the query is accepted, and the REMOVE follows it
    // directly.
    EXPECT_EQ(events("isa0"), (Strings{"QUERY_REMOVE", "REMOVE"}));
}

// Windows 98 asks no requirements at a stop either: a bus that answers the
// stop query with changed requirements has its device stopped and started
// again as any other.
TEST_F(PnpTest, Windows98StopsADeviceWhoseRequirementsChangedWithoutAskingThem) {
    boot(kWindows98);
    testdrv::state.events.clear();
    // Has no visible effect here, whereas on Windows 2000 it adds two requirement queries between
    // QUERY_STOP and STOP.
    pnp->set_requirements_changed("isa0");
    EXPECT_EQ(pnp->stop("isa0"), STATUS_SUCCESS);
    EXPECT_EQ(pnp->state("isa0"), NodeState::Stopped);
    EXPECT_EQ(pnp->restart("isa0"), STATUS_SUCCESS);
    EXPECT_EQ(events("isa0"), (Strings{"QUERY_STOP", "STOP", "START", "QUERY_CAPABILITIES",
                                       "QUERY_RELATIONS Bus"}));
}

TEST_F(PnpTest, Windows98KeepsEnumerationAndClassKeysWhereItDoes) {
    boot(kWindows98);
    EXPECT_EQ(pnp->state("isa0"), NodeState::Started);
    // Neither the requirements to filter nor the device state are asked.
    EXPECT_EQ(events("isa0"),
              (Strings{"AddDevice", "START", "QUERY_CAPABILITIES", "QUERY_RELATIONS Bus"}));
    EXPECT_EQ(pnp->enum_key("isa0"), "\\Registry\\Machine\\Enum\\ISAPNP\\ORV0100\\0000");
    NTSTATUS status = 0;
    std::u16string path;
    as_driver([&] {
        HANDLE key = nullptr;
        // Succeeds only if the Driver value is resolved below the Windows 98 class key, as the
        // seeds hold no other.
        status = IoOpenDeviceRegistryKey(pnp->pdo("isa0"), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
        if (NT_SUCCESS(status)) {
            ZwClose(key);
        }
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    registry::Store& store = machine_registry->store();
    auto key = store.open_key(io::to_utf16(pnp->enum_key("isa0")));
    ASSERT_TRUE(key.ok());
    // The seeded value survives while the manager adds Service to the same key.
    EXPECT_EQ(store.get_string(*key, u"Driver").value(), u"ISDNOrva\\0000");
    EXPECT_EQ(store.get_string(*key, u"Service").value(), u"OrvaTest");
}

} // namespace
} // namespace orva::pnp::test
