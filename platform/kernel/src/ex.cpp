// Pool and lookaside-list calls.
#include "orva/kernel/kernel.h"

#include <cstdint>

using orva::kernel::Kernel;
namespace ok = orva::kernel;

namespace {

// Stands in for the tag that ExAllocatePool does not take, so its blocks are accounted for like
// the others.
constexpr ULONG kUntagged = ok::make_tag("None");

// Bit 0 of the type marks paged pool, which may be allocated up to APC_LEVEL; other types are
// allowed up to DISPATCH_LEVEL.
PVOID allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const std::source_location& site) {
    Kernel& kernel = Kernel::current();
    const KIRQL limit = (type & 1) != 0 ? APC_LEVEL : DISPATCH_LEVEL;
    if (kernel.irql() > limit) {
        kernel.bug_check(ok::BAD_POOL_CALLER,
                         (type & 1) != 0 ? "paged pool was allocated above APC_LEVEL"
                                         : "pool was allocated above DISPATCH_LEVEL",
                         0x8, kernel.irql(), type, size);
    }
    PVOID block = kernel.pool().allocate(size, tag, site.file_name(), site.line());
    // The call point comes after the pool's work, so whatever runs there finds the accounting
    // settled.
    kernel.call_point();
    return block;
}

// Without a tag the pool skips its tag check; ExFreePool comes in that way.
void free_block(PVOID block, std::optional<ULONG> tag) {
    Kernel& kernel = Kernel::current();
    if (kernel.irql() > DISPATCH_LEVEL) {
        kernel.bug_check(ok::BAD_POOL_CALLER, "pool was freed above DISPATCH_LEVEL", 0x9,
                         kernel.irql());
    }
    kernel.pool().free(block, tag);
    kernel.call_point();
}

} // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                            std::source_location Site) {
    return allocate(PoolType, NumberOfBytes, Tag, Site);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, std::source_location Site) {
    return allocate(PoolType, NumberOfBytes, kUntagged, Site);
}

PVOID ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                                 std::source_location Site) {
    // The flag is masked off so that the shared path, and any bug check it reports, gets the plain
    // pool type.
    auto type = static_cast<POOL_TYPE>(PoolType & ~POOL_QUOTA_FAIL_INSTEAD_OF_RAISE);
    return allocate(type, NumberOfBytes, Tag, Site);
}

void ExFreePool(PVOID P) {
    free_block(P, std::nullopt);
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) {
    free_block(P, Tag);
}

// ------------------------------------------------------------------ lookaside lists

namespace {

PVOID default_allocate(POOL_TYPE, SIZE_T size, ULONG tag) {
    return Kernel::current().pool().allocate(size, tag, "lookaside list", 0);
}

void default_free(PVOID block) {
    ExFreePool(block);
}

} // namespace

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG, SIZE_T Size, ULONG Tag,
                                     USHORT Depth) {
    Lookaside->ListHead.Next = nullptr;
    Lookaside->Depth = Depth != 0 ? Depth : 4;
    Lookaside->CurrentDepth = 0;
    Lookaside->TotalAllocates = Lookaside->AllocateMisses = 0;
    Lookaside->TotalFrees = Lookaside->FreeMisses = 0;
    Lookaside->Type = NonPagedPool;
    Lookaside->Tag = Tag;
    // A cached entry holds the list link in its own first bytes, so a smaller size is raised to
    // fit one: 2 bytes become 8 with 64-bit pointers.
    Lookaside->Size =
        static_cast<ULONG>(Size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : Size);
    Lookaside->Allocate = Allocate != nullptr ? Allocate : &default_allocate;
    Lookaside->Free = Free != nullptr ? Free : &default_free;
    KeInitializeSpinLock(&Lookaside->Lock);
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    // Drains the list without taking the lock, so no one may use it any more. Entries still handed
    // out are not on it and are not freed here.
    while (PSINGLE_LIST_ENTRY entry = PopEntryList(&Lookaside->ListHead)) {
        Lookaside->Free(entry);
    }
    Lookaside->CurrentDepth = 0;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    ++Lookaside->TotalAllocates;
    PSINGLE_LIST_ENTRY entry = ExInterlockedPopEntryList(&Lookaside->ListHead, &Lookaside->Lock);
    if (entry != nullptr) {
        --Lookaside->CurrentDepth;
        return entry;
    }
    ++Lookaside->AllocateMisses;
    // A miss passes on whatever the allocate function returns, null included.
    return Lookaside->Allocate(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    ++Lookaside->TotalFrees;
    // With a depth of 4 and four entries cached, a fifth goes to the free function instead of the
    // list.
    if (Lookaside->CurrentDepth >= Lookaside->Depth) {
        ++Lookaside->FreeMisses;
        Lookaside->Free(Entry);
        return;
    }
    ++Lookaside->CurrentDepth;
    // The link overwrites the start of the entry, and nothing clears the rest: an entry taken from
    // the list again holds stale data.
    ExInterlockedPushEntryList(&Lookaside->ListHead, static_cast<PSINGLE_LIST_ENTRY>(Entry),
                               &Lookaside->Lock);
}
