// The WAN miniport's receive path on any bytes: what a get request of the
// line thread returned goes through the line's intake check and, when it
// passes, to ProcessMsg on a line whose B3 connection is active, so that a
// DATA_B3_IND is indicated to NDISWAN on a live link. The first byte
// chooses the line: bit 0 receive enabled, bit 1 the B3 connection in
// another state. Then a sequence of records: a u16 count of the bytes the
// request returned and that many bytes, in a buffer exactly that long, so
// that a read past it is seen.
//
// An indication comes only for a DATA_B3_IND of the line's NCCI that the
// intake let through, at most one per message, and holds exactly the data
// behind the message; the adapter lock is never left held.
#include "fuzz_input.h"
#include "wan_fuzz_line.h"
#include "wanorva.h"

#include <cstring>
#include <vector>

namespace {

constexpr std::uint16_t kApplId = 1;
constexpr std::uint32_t kNcci = 0x00010101;
constexpr ULONG kContext = 0x4C494E4B;
constexpr ULONG kLinkHandle = 0x1001;

std::uint16_t u16_at(const std::vector<std::uint8_t>& m, std::size_t at) {
    return static_cast<std::uint16_t>(m[at] | m[at + 1] << 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orva::fuzz::WanHost rig;
    rig.adapter->links.clear();
    orva::ndis::HostLink& host_link = rig.adapter->links[kContext];
    host_link.context = kContext;
    host_link.link_handle = kLinkHandle;
    host_link.up = true;

    orva::fuzz::WanLine wan;
    wanorva::CapiLine* line = wan.line.get();
    wanorva::LinkRecord* link = wan.link.get();
    wan.adapter->miniport_handle = rig.adapter;
    orva::fuzz::Input input(data, size);
    const std::uint8_t choice = input.u8();
    line->applid = kApplId;
    line->address = kNcci;
    line->plci_state = 8;
    line->ncci_state = (choice & 2) != 0 ? 4 : 7;
    link->ndis_link_context = kContext;
    link->receive_enabled = (choice & 1) != 0 ? 0 : 1;

    while (!input.empty()) {
        const std::uint16_t returned = input.u16();
        const auto bytes = input.bytes(returned);
        const std::vector<std::uint8_t> message(bytes.begin(), bytes.end());
        const std::size_t before = host_link.received.size();
        const bool fits = !message.empty() && wanorva::MessageFits(message.data(), message.size());
        if (fits && u16_at(message, 2) == line->applid) {
            wanorva::ProcessMsg(line, message.data(), static_cast<std::uint32_t>(message.size()));
        }
        if (wan.adapter->lock.held) {
            orva::fuzz::wan_broken("wan receive", "the adapter lock is left held");
        }
        const std::size_t indicated = host_link.received.size() - before;
        if (indicated == 0) {
            continue;
        }
        if (indicated > 1 || !fits || message[4] != 0x86 || message[5] != 0x82) {
            orva::fuzz::wan_broken("wan receive", "an indication without a DATA_B3_IND");
        }
        const std::uint16_t length = u16_at(message, 0);
        const std::uint16_t data_length = u16_at(message, 16);
        std::uint32_t address = 0;
        std::memcpy(&address, message.data() + 8, 4);
        const auto& packet = host_link.received.back();
        if (address != kNcci || line->ncci_state != 7 || !link->receive_enabled ||
            packet.size() != data_length ||
            !std::equal(packet.begin(), packet.end(), message.begin() + length)) {
            orva::fuzz::wan_broken("wan receive", "the indication is not the message's data");
        }
    }
    return 0;
}
