/* The report's adapter source over the settings store (see report_store.h). */
#include "report_store.h"

#include <cstring>

#include "store.h"

namespace orva::logview {

namespace {

/* A text field of the record into one of the report's, cut to fit and
   always terminated. */
template <std::size_t N, std::size_t M> void Copy(char (&to)[N], const char (&from)[M]) {
    const std::size_t n = strnlen(from, M);
    // One byte is kept back for the terminator: into 21 bytes go at most 20 characters. strnlen
    // stops at the end of the source field, so a field filled without a terminator is not read
    // past its end.
    const std::size_t kept = n < N - 1 ? n : N - 1;
    std::memcpy(to, from, kept);
    to[kept] = 0;
}

} // namespace

// Walks the store's linked records from the head, one step per index, and reports false when the
// list ends first. Each call starts anew, so the store must stay unchanged while a report is
// written for the indexes to keep their meaning.
bool StoreAdapter(void* store, std::size_t index, AdapterSettings& out) {
    const config::AdapterRecord* r = static_cast<config::Store*>(store)->head();
    for (; r != nullptr && index > 0; --index) {
        r = r->next;
    }
    if (r == nullptr) {
        return false;
    }
    AdapterSettings a{};
    Copy(a.name, r->name);
    a.info = r->info;
    a.act = r->act;
    a.resourceCount = r->resourceCount;
    // Bounded by the record's array as well as by its count.
    for (std::size_t i = 0; i < r->resourceCount && i < config::RESOURCE_ITEMS; ++i) {
        a.resources[i] = {r->resources[i].kind, r->resources[i].length, r->resources[i].base};
    }
    const profile::LineConfigBlock& b = r->block;
    Copy(a.switchType, b.switch_name);
    Copy(a.spid[0], b.spid1);
    Copy(a.spid[1], b.spid2);
    a.pointToPoint = r->pointToPoint;
    a.teiCircuit = r->circuitTei;
    a.x25 = r->x25;
    a.teiPacket = r->packetTei;
    a.codec = b.codec;
    a.standbyTime = b.standby_time;
    a.callTypeVoice = b.call_type_voice;
    a.enableMsn[0] = b.enable_msn1[0];
    a.enableMsn[1] = b.enable_msn2[0];
    a.enableSad[0] = b.enable_sad1[0];
    a.enableSad[1] = b.enable_sad2[0];
    Copy(a.msns[0], b.msn1);
    Copy(a.msns[1], b.msn2);
    Copy(a.sads[0], b.sad1);
    Copy(a.sads[1], b.sad2);
    // The copy below takes raw bytes, so a change to either array's size must stop the build.
    static_assert(sizeof a.pmap == sizeof r->pmap);
    std::memcpy(a.pmap, r->pmap, sizeof a.pmap);
    out = a;
    return true;
}

} // namespace orva::logview
