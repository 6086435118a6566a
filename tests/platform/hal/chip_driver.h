// A small WDM driver for the test chip (orva/models/chips/test_chip.h) that
// reaches it only through the HAL: START takes the translated resources,
// maps the memory range, gets a bus-master DMA adapter, connects the
// interrupt and unmasks the chip; STOP and REMOVE undo it. Its interrupt
// routine reads and clears ISTA and queues its DPC; the DPC takes the
// causes the routine saw under the interrupt lock. What they do goes into
// one trace, so that tests see the order of routines across cards.
#pragma once

#include "nthal.h"
#include "ntpnp.h"

#include <memory>
#include <string>
#include <vector>

namespace chipdrv {

inline constexpr const char* kName = "OrvaChip";

enum class Via { Ports, Memory };

struct Switches {
    // The routine claims without reading ISTA (so it never clears it).
    bool isr_leaves_cause = false;
    // The routine claims even when ISTA shows nothing.
    bool isr_claims_always = false;
};

// One card the driver serves.
struct Card {
    std::string name; // "card0", "card1", ... in AddDevice order
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PUCHAR ports = nullptr;
    volatile UCHAR* registers = nullptr;
    SIZE_T register_length = 0;
    Via via = Via::Ports;
    PKINTERRUPT interrupt = nullptr;
    ULONG vector = 0;
    KIRQL irql = 0;
    KINTERRUPT_MODE mode = Latched;
    BOOLEAN shared = FALSE;
    NTSTATUS connect_status = STATUS_SUCCESS;
    KDPC dpc{};
    PDMA_ADAPTER adapter = nullptr;
    ULONG map_registers = 0;
    // Shared with the interrupt routine; touched elsewhere only under the
    // interrupt lock.
    UCHAR pending = 0; // causes the routine saw and the DPC has not taken
    int isr_calls = 0;
    int isr_claims = 0;
    int dpc_calls = 0;
    // The race fixture: a count both the routine and synchronised routines
    // bump, and whether a synchronised routine is inside its critical part.
    LONG count = 0;
    bool in_sync = false;
    int overlaps = 0;
};

struct State {
    Switches switches;
    std::vector<std::unique_ptr<Card>> cards;
    std::vector<std::string> trace;
};
extern State state;

void reset();
Card* card_of(PDEVICE_OBJECT pdo);

// Register access as the driver does it, through ports or mapped memory.
ULONG read(Card& card, ULONG offset, ULONG size);
void write(Card& card, ULONG offset, ULONG size, ULONG value);

// One bump of the count inside synchronised execution: it reads the count,
// touches the chip, stalls a few microseconds and writes the count back.
BOOLEAN SyncBump(PVOID context);

BOOLEAN ChipIsr(PKINTERRUPT Interrupt, PVOID ServiceContext);
void ChipDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

} // namespace chipdrv
