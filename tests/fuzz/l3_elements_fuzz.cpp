// The element parser of layer 3 on any bytes, as the elements of a
// received message bring them. The first byte picks the mandatory-element
// list, the rest are the elements. Every stored element must lie whole
// inside the message, the counts must stay within their slots and the
// diagnostics area must end in its 20 octets.
#include "l3.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace isdnorva;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "l3 elements: %s\n", what);
    std::abort();
}

// The first input byte indexes this table modulo its length, so with 14 lists a byte of 17 picks
// entry 3, setup_01. Reordering or adding entries changes which list a stored input exercises.
const u8* const lists[] = {alert_00,    callproc_01, progress_00, setup_01,   connect_00,
                           setupack_01, disc_00,     rel_01,      relcomp_01, notify_00,
                           status_00,   info_00,     restart_00,  mgmtinfo_00};

// An element is an identifier octet, a length octet and that many octets of contents. In a 5-octet
// message, one at offset 2 with length 1 ends at 5 and passes; length 2 would end at 6 and abort.
// Null, an element not stored, passes.
void inside(const u8* element, const std::vector<u8>& message) {
    if (element == nullptr) {
        return;
    }
    const u8* begin = message.data();
    // The two header octets are checked first, so the length octet is read only once it is known
    // to lie in the message.
    if (element < begin || element + 2 > begin + message.size() ||
        element + 2 + element[1] > begin + message.size()) {
        broken("a stored element reaches outside the message");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte must exist to pick the list, and the upper bound lets the message length fit
    // the u16 below.
    if (size == 0 || size > 0xFFFF) {
        return 0;
    }
    const u8* list = lists[data[0] % std::size(lists)];
    std::vector<u8> message(data + 1, data + size);
    // A fresh record for each input, so no result carries over to the next run.
    auto record = std::make_unique<cst>();
    KS_buffer buffer{};
    buffer.data = message.data();
    buffer.length = static_cast<u16>(message.size());
    buffer.call = record.get();
    l3e_parse_info_elem(nullptr, &buffer, list);

    const cst_elements& e = record->l3.elements;
    if (e.cause_count > 2 || e.progress_count > 2 || e.redirection_count > 2) {
        broken("a count passes its two slots");
    }
    // Both slots of a repeated element are checked whatever its count says.
    for (u8* element : {e.bearer,
                        e.cause[0],
                        e.cause[1],
                        e.call_state,
                        e.channel_id,
                        e.facility,
                        e.progress[0],
                        e.progress[1],
                        e.notification,
                        e.display,
                        e.date_time,
                        e.keypad,
                        e.info_request,
                        e.signal,
                        e.element_4a,
                        e.endpoint_id,
                        e.connected_nbr,
                        e.connected_subaddrs,
                        e.calling_nbr,
                        e.calling_subaddrs,
                        e.called_nbr,
                        e.called_subaddrs,
                        e.redirecting_nbr,
                        e.redirection_nbr[0],
                        e.redirection_nbr[1],
                        e.restart_ind,
                        e.low_layer_comp,
                        e.high_layer_comp,
                        e.user_user,
                        e.redirecting_subaddrs,
                        e.management}) {
        inside(element, message);
    }
    const u8 verdict = record->l3.element_verdict;
    if (verdict != 0 && verdict != 96 && verdict != 99 && verdict != 100) {
        broken("an unknown verdict");
    }
    // Walks the area entry by entry until a zero identifier. An entry of length 2 at offset 0
    // moves on to 4; one of length 18 moves to 20, past the last octet, so no end was found.
    unsigned at = 0;
    const u8* area = record->l3.diagnostics;
    while (at < sizeof record->l3.diagnostics && area[at] != 0) {
        at += 2u + area[at + 1];
    }
    if (at >= sizeof record->l3.diagnostics) {
        broken("the diagnostics area has no end");
    }
    // Zero is no verdict, and a zero first octet is an empty area: the two must agree.
    if ((verdict == 0) != (area[0] == 0)) {
        broken("diagnostics without a verdict, or a verdict without diagnostics");
    }
    return 0;
}
