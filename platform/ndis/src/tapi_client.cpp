/*
 * Plays the TAPI side of an adapter: it sends the TAPI requests through the host and keeps what
 * answers and events say about each line. initialize learns the number of lines and makes their
 * state, open gets a line's handle, and the call methods then work on the call that make_call or a
 * new-call event stored. All of them go through request, which polls before it returns, so a
 * line's state can change during any of these calls. Line handles are a base plus the line's
 * index, which lets poll find the line again.
 */
#include "orva/ndis/tapi_client.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstring>

namespace orva::ndis {

namespace {

// A size above the record's own leaves a zeroed tail for data the caller adds, as get_id_ndis
// does.
template <typename T> Bytes bytes_of(const T& record, std::size_t size = sizeof(T)) {
    Bytes b(size, 0);
    std::memcpy(b.data(), &record, sizeof(T) < size ? sizeof(T) : size);
    return b;
}

// A short answer fills just the front of the record and the rest stays zero.
template <typename T> T record_of(const Bytes& b) {
    T record{};
    std::memcpy(&record, b.data(), b.size() < sizeof(T) ? b.size() : sizeof(T));
    return record;
}

// TAPI's handle of a line: a value of its own per line.
constexpr ULONG kLineHandleBase = 0x7A000;

} // namespace

// Starting at the current end of the indications leaves out events from before this client
// existed.
TapiClient::TapiClient(Host& host, Adapter& adapter)
    : host_(host), adapter_(adapter), seen_(adapter.indications.size()) {}

TapiLine& TapiClient::state(unsigned index) {
    if (lines_state_.size() <= index) {
        lines_state_.resize(index + 1);
    }
    return lines_state_[index];
}

// A query is submitted and the kernel run a millisecond at a time until it finishes or the limit,
// in kernel time units, is used up; after a timeout the result comes back with finished unset. The
// poll at the end records events raised meanwhile before the caller acts on the result.
RequestResult TapiClient::request(RequestKind kind, NDIS_OID oid, const Bytes& buffer,
                                  std::int64_t limit) {
    RequestResult result;
    if (kind == RequestKind::Query) {
        const std::uint64_t id = host_.submit(adapter_, kind, oid, buffer);
        const std::int64_t deadline = host_.kernel().uptime() + limit;
        while (!(result = host_.result(id)).finished && host_.kernel().uptime() < deadline) {
            host_.kernel().run_for(kernel::kUnitsPerMillisecond);
        }
    } else {
        result = host_.set(adapter_, oid, buffer, limit);
    }
    poll();
    return result;
}

NDIS_STATUS TapiClient::initialize(ULONG device_id_base) {
    NDIS_TAPI_PROVIDER_INITIALIZE r{};
    r.ulRequestID = next_request_id_++;
    r.ulDeviceIDBase = device_id_base;
    const RequestResult result =
        request(RequestKind::Query, OID_TAPI_PROVIDER_INITIALIZE, bytes_of(r));
    if (result.status == NDIS_STATUS_SUCCESS) {
        const auto answer = record_of<NDIS_TAPI_PROVIDER_INITIALIZE>(result.buffer);
        base_ = device_id_base;
        lines_ = answer.ulNumLineDevs;
        provider_id_ = answer.ulProviderID;
        // Touching the last line makes them all: with four lines, state(3) leaves four entries.
        // poll applies events only to lines in this table.
        state(lines_ > 0 ? lines_ - 1 : 0);
    }
    return result.status;
}

NDIS_STATUS TapiClient::open(unsigned line) {
    NDIS_TAPI_OPEN r{};
    r.ulRequestID = next_request_id_++;
    r.ulDeviceID = base_ + line;
    r.htLine = kLineHandleBase + line;
    const RequestResult result = request(RequestKind::Query, OID_TAPI_OPEN, bytes_of(r));
    if (result.status == NDIS_STATUS_SUCCESS) {
        TapiLine& s = state(line);
        s.hdLine = record_of<NDIS_TAPI_OPEN>(result.buffer).hdLine;
        s.htLine = r.htLine;
        s.open = true;
    }
    return result.status;
}

NDIS_STATUS TapiClient::set_status_messages(unsigned line, ULONG line_states,
                                            ULONG address_states) {
    NDIS_TAPI_SET_STATUS_MESSAGES r{};
    r.ulRequestID = next_request_id_++;
    r.hdLine = state(line).hdLine;
    r.ulLineStates = line_states;
    r.ulAddressStates = address_states;
    return request(RequestKind::Set, OID_TAPI_SET_STATUS_MESSAGES, bytes_of(r)).status;
}

NDIS_STATUS TapiClient::set_default_media_detection(unsigned line, ULONG media_modes) {
    NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION r{};
    r.ulRequestID = next_request_id_++;
    r.hdLine = state(line).hdLine;
    r.ulMediaModes = media_modes;
    return request(RequestKind::Set, OID_TAPI_SET_DEFAULT_MEDIA_DETECTION, bytes_of(r)).status;
}

NDIS_STATUS TapiClient::close(unsigned line, std::int64_t limit) {
    NDIS_TAPI_CLOSE r{};
    r.ulRequestID = next_request_id_++;
    r.hdLine = state(line).hdLine;
    const NDIS_STATUS status = request(RequestKind::Set, OID_TAPI_CLOSE, bytes_of(r), limit).status;
    // After a failure the handle stays for another try. The reset follows the request's poll, so
    // it also wipes call states reported while closing, though events_ keeps them.
    if (status == NDIS_STATUS_SUCCESS) {
        TapiLine& s = state(line);
        s = TapiLine{};
    }
    return status;
}

NDIS_STATUS TapiClient::shutdown() {
    NDIS_TAPI_PROVIDER_SHUTDOWN r{};
    r.ulRequestID = next_request_id_++;
    const NDIS_STATUS status =
        request(RequestKind::Set, OID_TAPI_PROVIDER_SHUTDOWN, bytes_of(r)).status;
    // Handles are dropped whatever the status, but the entries remain, so later events still find
    // their line.
    for (TapiLine& s : lines_state_) {
        s = TapiLine{};
    }
    return status;
}

NDIS_STATUS TapiClient::make_call(unsigned line, const std::string& destination,
                                  const MakeCallOptions& options) {
    NDIS_TAPI_MAKE_CALL r{};
    r.ulRequestID = next_request_id_++;
    r.hdLine = state(line).hdLine;
    // next_request_id_ has already moved on: for request 5 the handle is 0x7A000 + 0x100 + 6 =
    // 0x7A106. The 0x100 keeps call handles above those of the first 256 lines.
    r.htCall = kLineHandleBase + 0x100 + next_request_id_;
    r.ulDestAddressSize = static_cast<ULONG>(destination.size());
    r.ulDestAddressOffset = sizeof r;
    LINE_CALL_PARAMS& p = r.LineCallParams;
    p.ulTotalSize = sizeof p;
    p.ulBearerMode = 8;
    p.ulMinRate = options.max_rate;
    p.ulMaxRate = options.max_rate;
    p.ulMediaMode = options.media_mode;
    p.ulAddressMode = options.address_mode;
    p.ulOrigAddressSize = static_cast<ULONG>(options.origination.size());
    // Both addresses follow the record, but this offset counts from LineCallParams, not from the
    // start of the record. After a destination of 7 characters the origination lies at sizeof r +
    // 7 in the buffer, less the position of LineCallParams.
    p.ulOrigAddressOffset = static_cast<ULONG>(sizeof r + destination.size() -
                                               offsetof(NDIS_TAPI_MAKE_CALL, LineCallParams));
    Bytes buffer = bytes_of(r);
    buffer.insert(buffer.end(), destination.begin(), destination.end());
    buffer.insert(buffer.end(), options.origination.begin(), options.origination.end());
    const RequestResult result = request(RequestKind::Query, OID_TAPI_MAKE_CALL, buffer);
    TapiLine& s = state(line);
    if (result.buffer.size() >= sizeof r) {
        const auto answer = record_of<NDIS_TAPI_MAKE_CALL>(result.buffer);
        // A non-zero hdCall, not the status, decides whether the line takes the new handles;
        // otherwise the earlier ones stay.
        if (answer.hdCall != 0) {
            s.hdCall = answer.hdCall;
            s.htCall = r.htCall;
        }
    }
    return result.status;
}

namespace {

template <typename T> Bytes call_request(ULONG id, ULONG hdCall) {
    T r{};
    r.ulRequestID = id;
    r.hdCall = hdCall;
    return bytes_of(r);
}

} // namespace

NDIS_STATUS TapiClient::answer(unsigned line) {
    return request(RequestKind::Set, OID_TAPI_ANSWER,
                   call_request<NDIS_TAPI_ANSWER>(next_request_id_++, state(line).hdCall))
        .status;
}

// The handles stay after a drop, since close_call still needs hdCall.
NDIS_STATUS TapiClient::drop(unsigned line) {
    return request(RequestKind::Set, OID_TAPI_DROP,
                   call_request<NDIS_TAPI_DROP>(next_request_id_++, state(line).hdCall))
        .status;
}

NDIS_STATUS TapiClient::close_call(unsigned line) {
    const NDIS_STATUS status =
        request(RequestKind::Set, OID_TAPI_CLOSE_CALL,
                call_request<NDIS_TAPI_CLOSE_CALL>(next_request_id_++, state(line).hdCall))
            .status;
    if (status == NDIS_STATUS_SUCCESS) {
        state(line).hdCall = 0;
        state(line).htCall = 0;
    }
    return status;
}

NdisDeviceId TapiClient::get_id_ndis(unsigned line) {
    static constexpr char kClass[] = "ndis";
    NDIS_TAPI_GET_ID r{};
    r.ulRequestID = next_request_id_++;
    r.hdCall = state(line).hdCall;
    r.ulSelect = LINECALLSELECT_CALL;
    // The 9 bytes behind the record are room for the answer, a 4-byte connection value and then
    // the name. The class name starts after them and takes 5 bytes with its terminating zero, so
    // the buffer is sizeof r + 14.
    r.DeviceID.ulTotalSize = sizeof(VAR_STRING) + 9;
    r.ulDeviceClassOffset = sizeof r + 9;
    r.ulDeviceClassSize = sizeof kClass;
    Bytes buffer = bytes_of(r, sizeof r + 9 + sizeof kClass);
    std::memcpy(buffer.data() + r.ulDeviceClassOffset, kClass, sizeof kClass);
    const RequestResult result = request(RequestKind::Query, OID_TAPI_GET_ID, buffer);
    NdisDeviceId id;
    id.status = result.status;
    const auto answer = record_of<NDIS_TAPI_GET_ID>(result.buffer);
    if (result.status == NDIS_STATUS_SUCCESS && answer.DeviceID.ulStringSize == 9 &&
        result.buffer.size() >= sizeof r + 9) {
        std::memcpy(&id.connection, result.buffer.data() + sizeof r, 4);
        id.name.assign(reinterpret_cast<const char*>(result.buffer.data() + sizeof r + 4));
    }
    return id;
}

LINE_CALL_STATUS TapiClient::call_status(unsigned line, NDIS_STATUS* status) {
    const RequestResult result =
        request(RequestKind::Query, OID_TAPI_GET_CALL_STATUS,
                call_request<NDIS_TAPI_GET_CALL_STATUS>(next_request_id_++, state(line).hdCall));
    if (status != nullptr) {
        *status = result.status;
    }
    // A failed query still yields a record, made from whatever came back, so check the status
    // before using the fields.
    return record_of<NDIS_TAPI_GET_CALL_STATUS>(result.buffer).LineCallStatus;
}

LINE_CALL_INFO TapiClient::call_info(unsigned line, NDIS_STATUS* status) {
    NDIS_TAPI_GET_CALL_INFO r{};
    r.ulRequestID = next_request_id_++;
    r.hdCall = state(line).hdCall;
    r.LineCallInfo.ulTotalSize = sizeof r.LineCallInfo;
    const RequestResult result = request(RequestKind::Query, OID_TAPI_GET_CALL_INFO, bytes_of(r));
    if (status != nullptr) {
        *status = result.status;
    }
    return record_of<NDIS_TAPI_GET_CALL_INFO>(result.buffer).LineCallInfo;
}

// Short steps keep event times close, since poll stamps an event when it reads it; 25 ms runs as
// 10, 10 and 5. Answering an offer inside poll may take kernel time on top.
void TapiClient::run_for_ms(std::int64_t ms) {
    for (std::int64_t t = 0; t < ms; t += 10) {
        host_.kernel().run_for((ms - t < 10 ? ms - t : 10) * kernel::kUnitsPerMillisecond);
        poll();
    }
}

void TapiClient::poll() {
    std::vector<unsigned> offered;
    while (seen_ < adapter_.indications.size()) {
        const Indication& indication = adapter_.indications[seen_++];
        if (indication.status != NDIS_STATUS_TAPI_INDICATION ||
            indication.buffer.size() < sizeof(NDIS_TAPI_EVENT)) {
            continue;
        }
        const auto e = record_of<NDIS_TAPI_EVENT>(indication.buffer);
        TapiEvent event{e.htLine,
                        e.htCall,
                        e.ulMsg,
                        e.ulParam1,
                        e.ulParam2,
                        e.ulParam3,
                        host_.kernel().uptime()};
        // An event with a handle outside the table is recorded but changes no line. Testing the
        // lower bound first keeps the unsigned subtraction from wrapping.
        if (e.htLine < kLineHandleBase || e.htLine - kLineHandleBase >= lines_state_.size()) {
            events_.push_back(event);
            continue;
        }
        const unsigned index = e.htLine - kLineHandleBase;
        TapiLine& s = lines_state_[index];
        switch (e.ulMsg) {
        case LINE_NEWCALL:
            // The host wrote TAPI's call handle into ulParam2 of the record
            // the miniport passed; the recorded copy is from before.
            s.hdCall = e.ulParam1;
            s.htCall = 0x7A000000u + adapter_.next_htcall;
            event.param2 = s.htCall;
            break;
        case LINE_CALLSTATE:
            // State is kept per line: the event's call handle is not compared with htCall.
            s.call_state = e.ulParam1;
            s.call_mode = e.ulParam2;
            if (e.ulParam1 == LINECALLSTATE_OFFERING) {
                offered.push_back(index);
            }
            break;
        case LINE_LINEDEVSTATE:
            s.line_state = e.ulParam1;
            break;
        default:
            break;
        }
        events_.push_back(event);
    }
    // Offers wait until the loop is over because answer polls again through request. By then seen_
    // is past this batch, so the inner poll takes just newer indications, and no reference into
    // the list is held while it may grow.
    if (answer_offers) {
        for (unsigned index : offered) {
            answer(index);
        }
    }
}

// Gives the states in the order poll read them, across successive calls, as closing a call or line
// leaves events_ alone.
std::vector<ULONG> TapiClient::call_states(unsigned line) const {
    std::vector<ULONG> states;
    for (const TapiEvent& e : events_) {
        if (e.msg == LINE_CALLSTATE && e.htLine == kLineHandleBase + line) {
            states.push_back(e.param1);
        }
    }
    return states;
}

const char* call_state_name(ULONG state) {
    switch (state) {
    case 0:
        return "none";
    case LINECALLSTATE_IDLE:
        return "IDLE";
    case LINECALLSTATE_OFFERING:
        return "OFFERING";
    case LINECALLSTATE_ACCEPTED:
        return "ACCEPTED";
    case LINECALLSTATE_DIALTONE:
        return "DIALTONE";
    case LINECALLSTATE_DIALING:
        return "DIALING";
    case LINECALLSTATE_BUSY:
        return "BUSY";
    case LINECALLSTATE_CONNECTED:
        return "CONNECTED";
    case LINECALLSTATE_PROCEEDING:
        return "PROCEEDING";
    case LINECALLSTATE_DISCONNECTED:
        return "DISCONNECTED";
    default:
        return "other";
    }
}

// Shows the last state poll recorded; close_call does not reset it, so a closed call still shows
// its final state.
std::string describe(const TapiClient& client) {
    std::string text;
    for (unsigned i = 0; i < client.lines(); ++i) {
        const TapiLine& s = client.line(i);
        text += fmt::format("line {}: {}, call {}\n", i, s.open ? "open" : "closed",
                            call_state_name(s.call_state));
    }
    return text;
}

} // namespace orva::ndis
