/* The node heap in ORVALOG.DLL: a heap of the viewer's own, so that the
   reader's many small blocks neither contend with the monitor's other
   threads for the process heap nor depend on its serialisation. The heap
   is made at the first node. Only the reader thread allocates and frees
   nodes (the list window, the print and the save only read them, under
   the lists' lock), so the heap goes unserialised. */
#include <windows.h>

#include "viewer.h"

namespace orva::logview {

namespace {
HANDLE heap = nullptr;
} // namespace

void* AllocateNodeMemory(std::size_t size) {
    if (heap == nullptr) {
        heap = HeapCreate(HEAP_NO_SERIALIZE, 0x100000, 0);
        if (heap == nullptr) {
            return nullptr;
        }
    }
    return HeapAlloc(heap, HEAP_ZERO_MEMORY, size);
}

void FreeNodeMemory(void* block) {
    if (block != nullptr && heap != nullptr) {
        HeapFree(heap, 0, block);
    }
}

} // namespace orva::logview
