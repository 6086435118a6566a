// NDISWAN's TAPI role towards a WAN miniport's line provider, as a scripted
// dial-up client: it initialises the provider, opens lines, sets their
// status messages and media detection, makes, answers, drops and closes
// calls, asks for the "ndis" device ID of a call, closes the lines and
// shuts the provider down, each as the NDIS request of the OID_TAPI_ range
// that the system's telephony layer would send. The TAPI events the
// miniport indicates are read from the host's record: the client follows
// each line's call and line-device state, takes the call handle of a new
// call, and answers offered calls when asked to.
#pragma once

#include "ndistapi.h"
#include "orva/ndis/host.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orva::ndis {

struct TapiEvent {
    ULONG htLine = 0;
    ULONG htCall = 0;
    ULONG msg = 0;
    ULONG param1 = 0;
    ULONG param2 = 0;
    ULONG param3 = 0;
    std::int64_t at = 0; // uptime of the indication, 100 ns units
};

struct TapiLine {
    ULONG hdLine = 0;
    ULONG htLine = 0;
    ULONG hdCall = 0;
    ULONG htCall = 0;
    ULONG call_state = 0;
    ULONG call_mode = 0;
    ULONG line_state = 0;
    bool open = false;
};

struct MakeCallOptions {
    ULONG media_mode = LINEMEDIAMODE_DIGITALDATA;
    ULONG max_rate = 64000;
    ULONG address_mode = LINEADDRESSMODE_ADDRESSID;
    std::string origination; // with address mode 2
};

// The "ndis" device ID of a call.
struct NdisDeviceId {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    ULONG connection = 0; // the ConnectionWrapperID of the call's line-up
    std::string name;     // "isdn"
};

class TapiClient {
  public:
    TapiClient(Host& host, Adapter& adapter);

    // ---- the provider and its lines
    NDIS_STATUS initialize(ULONG device_id_base);
    ULONG lines() const { return lines_; }
    ULONG provider_id() const { return provider_id_; }
    NDIS_STATUS open(unsigned line);
    NDIS_STATUS set_status_messages(unsigned line, ULONG line_states = 0x6CE,
                                    ULONG address_states = 0);
    NDIS_STATUS set_default_media_detection(unsigned line, ULONG media_modes);
    // A close the miniport pends is waited for, up to `limit`.
    NDIS_STATUS close(unsigned line, std::int64_t limit = 10 * kernel::kUnitsPerSecond);
    NDIS_STATUS shutdown();

    // ---- calls
    NDIS_STATUS make_call(unsigned line, const std::string& destination,
                          const MakeCallOptions& options = {});
    NDIS_STATUS answer(unsigned line);
    NDIS_STATUS drop(unsigned line);
    NDIS_STATUS close_call(unsigned line);
    NdisDeviceId get_id_ndis(unsigned line);
    // OID_TAPI_GET_CALL_STATUS of the line's call.
    LINE_CALL_STATUS call_status(unsigned line, NDIS_STATUS* status = nullptr);
    // OID_TAPI_GET_CALL_INFO of the line's call (its fixed part).
    LINE_CALL_INFO call_info(unsigned line, NDIS_STATUS* status = nullptr);

    // ---- anything else
    RequestResult request(RequestKind kind, NDIS_OID oid, const Bytes& buffer,
                          std::int64_t limit = kernel::kUnitsPerSecond);

    // Runs the machine for `ms` of virtual time in steps of 10 ms, reading
    // the events after each step (and answering offers when asked to).
    void run_for_ms(std::int64_t ms);
    // Reads the events indicated since the last look.
    void poll();
    bool answer_offers = false;

    const TapiLine& line(unsigned index) const { return lines_state_.at(index); }
    const std::vector<TapiEvent>& events() const { return events_; }
    // The call states of the line's call-state events, in order.
    std::vector<ULONG> call_states(unsigned line) const;

  private:
    TapiLine& state(unsigned index);

    Host& host_;
    Adapter& adapter_;
    ULONG base_ = 0;
    ULONG lines_ = 0;
    ULONG provider_id_ = 0;
    std::vector<TapiLine> lines_state_;
    std::vector<TapiEvent> events_;
    std::size_t seen_ = 0; // indications of the adapter already read
    ULONG next_request_id_ = 1;
};

// "line 0 (device 0): open, call CONNECTED" and the like, one per line.
std::string describe(const TapiClient& client);
const char* call_state_name(ULONG state);

} // namespace orva::ndis
