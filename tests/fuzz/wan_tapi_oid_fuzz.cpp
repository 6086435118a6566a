// The TAPI provider's requests on any bytes: each input is a sequence of
// requests (which OID of the range, where to put the line's own handle,
// the buffer's length and its bytes), given to the miniport's query and
// set handlers on a line that is open for TAPI and registered with no
// driver. Every buffer is exactly as long as the request says, so that a
// read or write outside it is seen; the handlers must never report more
// done than the buffer holds, and the NDIS host's rules (indications of a
// live adapter, well-formed events) must hold throughout.
#include "fuzz_input.h"
#include "ndistapi.h"
#include "wan_fuzz_line.h"
#include "wanorva.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr NDIS_OID kOids[] = {
    OID_TAPI_ACCEPT,
    OID_TAPI_ANSWER,
    OID_TAPI_CLOSE,
    OID_TAPI_CLOSE_CALL,
    OID_TAPI_CONDITIONAL_MEDIA_DETECTION,
    OID_TAPI_CONFIG_DIALOG,
    OID_TAPI_DEV_SPECIFIC,
    OID_TAPI_DIAL,
    OID_TAPI_DROP,
    OID_TAPI_GET_ADDRESS_CAPS,
    OID_TAPI_GET_ADDRESS_ID,
    OID_TAPI_GET_ADDRESS_STATUS,
    OID_TAPI_GET_CALL_ADDRESS_ID,
    OID_TAPI_GET_CALL_INFO,
    OID_TAPI_GET_CALL_STATUS,
    OID_TAPI_GET_DEV_CAPS,
    OID_TAPI_GET_DEV_CONFIG,
    OID_TAPI_GET_EXTENSION_ID,
    OID_TAPI_GET_ID,
    OID_TAPI_GET_LINE_DEV_STATUS,
    OID_TAPI_MAKE_CALL,
    OID_TAPI_NEGOTIATE_EXT_VERSION,
    OID_TAPI_OPEN,
    OID_TAPI_PROVIDER_INITIALIZE,
    OID_TAPI_PROVIDER_SHUTDOWN,
    OID_TAPI_SECURE_CALL,
    OID_TAPI_SELECT_EXT_VERSION,
    OID_TAPI_SEND_USER_USER_INFO,
    OID_TAPI_SET_APP_SPECIFIC,
    OID_TAPI_SET_CALL_PARAMS,
    OID_TAPI_SET_DEFAULT_MEDIA_DETECTION,
    OID_TAPI_SET_DEV_CONFIG,
    OID_TAPI_SET_MEDIA_MODE,
    OID_TAPI_SET_STATUS_MESSAGES,
    0x070301FF,
};

// Where a request may carry the line's handle: hdLine or hdCall.
constexpr std::size_t kHandleAt[] = {4, 8, 12};

bool is_query(NDIS_OID oid) {
    switch (oid) {
    case OID_TAPI_ACCEPT:
    case OID_TAPI_ANSWER:
    case OID_TAPI_CLOSE:
    case OID_TAPI_CLOSE_CALL:
    case OID_TAPI_CONDITIONAL_MEDIA_DETECTION:
    case OID_TAPI_DIAL:
    case OID_TAPI_DROP:
    case OID_TAPI_PROVIDER_SHUTDOWN:
    case OID_TAPI_SECURE_CALL:
    case OID_TAPI_SELECT_EXT_VERSION:
    case OID_TAPI_SEND_USER_USER_INFO:
    case OID_TAPI_SET_APP_SPECIFIC:
    case OID_TAPI_SET_CALL_PARAMS:
    case OID_TAPI_SET_DEFAULT_MEDIA_DETECTION:
    case OID_TAPI_SET_DEV_CONFIG:
    case OID_TAPI_SET_MEDIA_MODE:
    case OID_TAPI_SET_STATUS_MESSAGES:
        return false;
    default:
        return true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orva::fuzz::WanHost rig;
    rig.adapter->indications.clear();
    orva::fuzz::WanLine wan;
    wanorva::MiniportAdapter* adapter = wan.adapter.get();
    wanorva::LinkRecord* link = wan.link.get();
    adapter->miniport_handle = rig.adapter;
    adapter->wan_info.MaxFrameSize = wanorva::MAX_FRAME_SIZE;
    adapter->adapter_token = KeIssuePointerToken(adapter);
    link->link_token = KeIssuePointerToken(link);
    link->call_states_supported = wanorva::SUPPORTED_CALL_STATES;
    link->line_dev_states_supported = wanorva::SUPPORTED_LINE_STATES;
    link->media_modes_supported = wanorva::SUPPORTED_MEDIA_MODES;
    link->rate = 64000;
    wan.line->address = 1;
    std::memcpy(wan.line->profile.head.adapter_name, "Orva W6692", 10);
    NdisMInitializeTimer(&link->call_timer, rig.adapter, &wanorva::TapiCallTimerHandler, link);
    NdisMInitializeTimer(&link->delay_timer, rig.adapter, &wanorva::TapiDelayTimerHandler, link);
    NdisMInitializeTimer(&link->close_timer, rig.adapter, &wanorva::TapiCloseTimerHandler, link);
    wanorva::LinkAllocate(adapter, 0x1234, 0);

    orva::fuzz::Input input(data, size);
    while (!input.empty()) {
        const NDIS_OID oid = kOids[input.u8() % std::size(kOids)];
        const std::uint8_t where = input.u8();
        const std::uint16_t length = input.u16() % 1024;
        const auto bytes = input.bytes(length);
        std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
        buffer.resize(length);
        for (std::size_t i = 0; i < std::size(kHandleAt); ++i) {
            if ((where & (1u << i)) != 0 && kHandleAt[i] + 4 <= buffer.size()) {
                std::memcpy(buffer.data() + kHandleAt[i], &link->link_token, 4);
            }
        }
        ULONG done = 0;
        ULONG needed = 0;
        void* p = buffer.empty() ? nullptr : buffer.data();
        if (is_query(oid)) {
            wanorva::ISDNQueryInformation(adapter, oid, p, length, &done, &needed);
        } else {
            wanorva::ISDNSetInformation(adapter, oid, p, length, &done, &needed);
        }
        if (done > length) {
            orva::fuzz::wan_broken("wan TAPI OID", "more done than the buffer holds");
        }
        if (adapter->lock.held) {
            orva::fuzz::wan_broken("wan TAPI OID", "the adapter lock is left held");
        }
    }
    BOOLEAN cancelled;
    NdisMCancelTimer(&link->call_timer, &cancelled);
    NdisMCancelTimer(&link->delay_timer, &cancelled);
    NdisMCancelTimer(&link->close_timer, &cancelled);
    KeReleasePointerToken(link->link_token);
    KeReleasePointerToken(adapter->adapter_token);
    return 0;
}
