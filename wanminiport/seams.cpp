/* Stand-ins for the parts of the CAPI client and the TAPI provider that
   come with the data path and the line provider: weak, so that those parts
   (and tests) replace them. Until then a line neither listens nor dials,
   and every other message is ignored as the state tables ignore it in the
   idle state. */
#include "wanorva.h"

#define WAN_STAND_IN __attribute__((weak))

namespace wanorva {

WAN_STAND_IN BOOLEAN Capi_Listen(CapiLine*, u8) {
    return FALSE;
}

WAN_STAND_IN BOOLEAN Capi_Connect(CapiLine*) {
    return FALSE;
}

WAN_STAND_IN void MlpDecide(CapiLine*, MlpPlace) {}

WAN_STAND_IN void CapiPhysical(CapiLine* line, const u8*, u32) {
    NDIS_Log_String(line, "Ignore Message");
}

WAN_STAND_IN NDIS_STATUS TapiQueryInformation(MiniportAdapter*, NDIS_OID, PVOID, ULONG,
                                              PULONG written, PULONG needed) {
    *written = 0;
    *needed = 0;
    return NDIS_STATUS_INVALID_OID;
}

WAN_STAND_IN NDIS_STATUS TapiSetInformation(MiniportAdapter*, NDIS_OID, PVOID, ULONG, PULONG read,
                                            PULONG needed) {
    *read = 0;
    *needed = 0;
    return NDIS_STATUS_INVALID_OID;
}

WAN_STAND_IN void TapiShutdown(MiniportAdapter*) {}

} // namespace wanorva
