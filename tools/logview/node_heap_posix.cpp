/* The node heap natively: the C library's. */
#include <cstdlib>

#include "viewer.h"

namespace orva::logview {

void* AllocateNodeMemory(std::size_t size) {
    return std::calloc(1, size);
}

void FreeNodeMemory(void* block) {
    std::free(block);
}

} // namespace orva::logview
