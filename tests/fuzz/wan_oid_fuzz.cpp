// The miniport's general and WAN requests on any bytes: each input is a
// sequence of requests (which OID, query or set, whether the buffer starts
// with the line's own link handle, the buffer's length and its bytes),
// given to the miniport's query and set handlers on a line that is open
// for TAPI and registered with no driver. Every buffer is exactly as long
// as the request says, so that a read or write outside it is seen; the
// handlers must never report more done than the buffer holds, must say
// what length they need whenever they refuse a buffer's length, and must
// leave the adapter's lock free.
#include "fuzz_input.h"
#include "wan_fuzz_line.h"
#include "wanorva.h"

#include <cstring>
#include <vector>

namespace {

constexpr NDIS_OID kOids[] = {
    0x00010101, // unknown
    0x00010102, // OID_GEN_HARDWARE_STATUS
    0x00010103, // OID_GEN_MEDIA_SUPPORTED
    0x00010104, // OID_GEN_MEDIA_IN_USE
    0x00010105, // OID_GEN_MAXIMUM_LOOKAHEAD
    0x00010106, // OID_GEN_MAXIMUM_FRAME_SIZE
    0x00010107, // OID_GEN_LINK_SPEED
    0x00010108, // OID_GEN_TRANSMIT_BUFFER_SPACE
    0x00010109, // OID_GEN_RECEIVE_BUFFER_SPACE
    0x0001010A, // OID_GEN_TRANSMIT_BLOCK_SIZE
    0x0001010B, // OID_GEN_RECEIVE_BLOCK_SIZE
    0x0001010C, // OID_GEN_VENDOR_ID
    0x0001010D, // OID_GEN_VENDOR_DESCRIPTION
    0x0001010F, // OID_GEN_CURRENT_LOOKAHEAD
    0x00010110, // OID_GEN_DRIVER_VERSION
    0x00010111, // OID_GEN_MAXIMUM_TOTAL_SIZE
    0x00010113, // OID_GEN_MAC_OPTIONS
    0x04010101, // OID_WAN_PERMANENT_ADDRESS
    0x04010102, // OID_WAN_CURRENT_ADDRESS
    0x04010103, // unknown
    0x04010105, // OID_WAN_MEDIUM_SUBTYPE
    0x04010107, // OID_WAN_GET_INFO
    0x04010108, // OID_WAN_SET_LINK_INFO
    0x04010109, // OID_WAN_GET_LINK_INFO
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orva::fuzz::WanHost rig;
    orva::fuzz::WanLine wan;
    wanorva::MiniportAdapter* adapter = wan.adapter.get();
    wanorva::LinkRecord* link = wan.link.get();
    adapter->miniport_handle = rig.adapter;
    adapter->wan_info.MaxFrameSize = wanorva::MAX_FRAME_SIZE;
    adapter->wan_info.FramingBits = wanorva::FRAMING_BITS;
    adapter->instance = 1;
    link->link_token = KeIssuePointerToken(link);
    wanorva::LinkAllocate(adapter, 0x1234, 0);

    orva::fuzz::Input input(data, size);
    while (!input.empty()) {
        const NDIS_OID oid = kOids[input.u8() % std::size(kOids)];
        const std::uint8_t how = input.u8();
        const std::uint16_t length = input.u16() % 256;
        const auto bytes = input.bytes(length);
        std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
        buffer.resize(length);
        if ((how & 2) != 0 && buffer.size() >= 4) {
            std::memcpy(buffer.data(), &link->link_token, 4);
        }
        ULONG done = 0;
        ULONG needed = 0;
        void* p = buffer.empty() ? nullptr : buffer.data();
        const NDIS_STATUS status =
            (how & 1) != 0 ? wanorva::ISDNSetInformation(adapter, oid, p, length, &done, &needed)
                           : wanorva::ISDNQueryInformation(adapter, oid, p, length, &done, &needed);
        if (done > length) {
            orva::fuzz::wan_broken("wan OID", "more done than the buffer holds");
        }
        if (status == NDIS_STATUS_INVALID_LENGTH && (done != 0 || needed == 0)) {
            orva::fuzz::wan_broken("wan OID", "a buffer refused without the length it needs");
        }
        if (adapter->lock.held) {
            orva::fuzz::wan_broken("wan OID", "the adapter lock is left held");
        }
    }
    KeReleasePointerToken(link->link_token);
    return 0;
}
