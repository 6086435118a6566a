/* The node heap natively: the C library's, with a limit a test can set to
   see what a failed allocation does. */
#include <cstdlib>

#include "viewer.h"

namespace orva::logview {

namespace {
long allocationsLeft = -1;
} // namespace

void LimitNodeAllocations(long count) {
    allocationsLeft = count;
}

void* AllocateNodeMemory(std::size_t size) {
    if (allocationsLeft == 0) {
        return nullptr;
    }
    if (allocationsLeft > 0) {
        --allocationsLeft;
    }
    return std::calloc(1, size);
}

void FreeNodeMemory(void* block) {
    std::free(block);
}

} // namespace orva::logview
