// Dial-up networking of the machine: RasEnumDevicesA, RasEnumConnectionsA
// and RasGetConnectStatusA served from the machine's tables through the
// bridge (Wine's own rasapi32 offers one made-up modem). The records are
// those of a 64-bit program; a caller's record size must be theirs. A
// connection's handle is a number of this library's that stands for its
// place in the machine's table, which stays as it is while the machine
// runs.
#define ORVA_BRIDGE_BUILD
#include <windows.h>

#include <ras.h>
#include <raserror.h>

#include "bridge_calls.h"
#include "orva/bridge/protocol.h"
#include "orva/win32/bridge_client.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

// Each entry point checks its pointers and the caller's dwSize, then fetches a fresh table over
// the bridge, so nothing is cached between calls. A reply gives the record count in its
// information value and the records packed one after another in its output. They are decoded in
// order with Fields and copied with put into zeroed RAS structures. The connection enumeration and
// the status query share one decoder, because a handle made from a record's index in the first is
// turned back into that index in the second.
static_assert(sizeof(RASDEVINFOA) == 152);
static_assert(sizeof(RASCONNA) == 708);
static_assert(sizeof(RASCONNSTATUSA) == 288);

namespace orva::win32 {
namespace {

namespace bridge = orva::bridge;

// Connection handles: kFirstConnection + 4 * place, never a real handle's
// value (those are small multiples of 4 below it).
constexpr std::uintptr_t kFirstConnection = 0x4F520000;

struct RasConnectionRecord {
    std::string entry;
    std::string device_type;
    std::string device_name;
    bool connected = false;
};

// A cursor over a reply: each call consumes the next field, so calls must follow the order in
// which the fields were packed. After a false return the caller gives up on the whole reply.
class Fields {
  public:
    explicit Fields(const bridge::Bytes& bytes) : in_(bytes) {}
    // A text is a 16-bit length followed by that many bytes with no terminator; length 0 gives an
    // empty string.
    bool text(std::string& out) {
        std::uint16_t length = 0;
        std::span<const std::uint8_t> bytes;
        if (!in_.u16(length) || !in_.take(length, bytes)) {
            return false;
        }
        out.assign(bytes.begin(), bytes.end());
        return true;
    }
    bool flag(bool& out) {
        std::uint8_t value = 0;
        if (!in_.u8(value)) {
            return false;
        }
        out = value != 0;
        return true;
    }

  private:
    bridge::detail::Reader in_;
};

// Copies a text into a fixed field, cut to fit, NUL-terminated.
template <std::size_t N> void put(CHAR (&field)[N], const std::string& text) {
    // One element is kept for the NUL: a 20-character text in the 17-character szDeviceType keeps
    // its first 16.
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

// The table, or the bridge's error.
std::optional<bridge::Done> table(std::uint8_t which, DWORD& error) {
    bridge::Done done = call_now(bridge::RasEnum{0, which});
    error = done.error;
    if (done.error != 0) {
        return std::nullopt;
    }
    return done;
}

// All or nothing: one record that cannot be read drops the whole list and sets ERROR_INVALID_DATA,
// while a bridge error passes through unchanged.
std::optional<std::vector<RasConnectionRecord>> connections(DWORD& error) {
    auto done = table(bridge::kRasConnections, error);
    if (!done) {
        return std::nullopt;
    }
    std::vector<RasConnectionRecord> records(done->information);
    Fields in(done->output);
    for (RasConnectionRecord& r : records) {
        // The order of these reads is the record's layout; || stops at the first field that fails.
        if (!in.text(r.entry) || !in.text(r.device_type) || !in.text(r.device_name) ||
            !in.flag(r.connected)) {
            error = ERROR_INVALID_DATA;
            return std::nullopt;
        }
    }
    return records;
}

} // namespace
} // namespace orva::win32

using namespace orva::win32;

extern "C" {

ORVA_BRIDGE_API DWORD WINAPI orva_RasEnumDevicesA(LPRASDEVINFOA list, LPDWORD size, LPDWORD count) {
    if (size == nullptr || count == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // Only the first record's dwSize is read; a null list is a size query and has none to check.
    if (list != nullptr && list->dwSize != sizeof(RASDEVINFOA)) {
        return ERROR_INVALID_SIZE;
    }
    DWORD error = 0;
    auto done = table(orva::bridge::kRasDevices, error);
    if (!done) {
        return error;
    }
    const DWORD found = done->information;
    const DWORD needed = found * sizeof(RASDEVINFOA);
    *count = 0;
    // Two devices need 304 bytes, so with *size at 303 nothing is copied and *size becomes 304.
    // With a list given and no devices, needed is 0 and the call succeeds with a count of 0.
    if (list == nullptr || *size < needed) {
        *size = needed;
        return ERROR_BUFFER_TOO_SMALL;
    }
    Fields in(done->output);
    for (DWORD i = 0; i < found; ++i) {
        std::string type;
        std::string name;
        if (!in.text(type) || !in.text(name)) {
            // Records before the bad one are already written, but *count is still 0 and *size
            // keeps the caller's value.
            return ERROR_INVALID_DATA;
        }
        RASDEVINFOA& record = list[i];
        std::memset(&record, 0, sizeof record);
        record.dwSize = sizeof record;
        put(record.szDeviceType, type);
        put(record.szDeviceName, name);
    }
    *size = needed;
    *count = found;
    return 0;
}

ORVA_BRIDGE_API DWORD WINAPI orva_RasEnumConnectionsA(LPRASCONNA list, LPDWORD size,
                                                      LPDWORD count) {
    if (size == nullptr || count == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (list != nullptr && list->dwSize != sizeof(RASCONNA)) {
        return ERROR_INVALID_SIZE;
    }
    DWORD error = 0;
    auto records = connections(error);
    if (!records) {
        return error;
    }
    // Connections are decoded in full before the list is touched, so a malformed reply leaves the
    // caller's buffer unwritten.
    const DWORD needed = static_cast<DWORD>(records->size() * sizeof(RASCONNA));
    *count = 0;
    if (list == nullptr || *size < needed) {
        *size = needed;
        return ERROR_BUFFER_TOO_SMALL;
    }
    for (std::size_t i = 0; i < records->size(); ++i) {
        RASCONNA& record = list[i];
        std::memset(&record, 0, sizeof record);
        record.dwSize = sizeof record;
        // The index is the handle's only content: the third record gets 0x4F520008.
        record.hrasconn = reinterpret_cast<HRASCONN>(kFirstConnection + 4 * i);
        put(record.szEntryName, (*records)[i].entry);
        put(record.szDeviceType, (*records)[i].device_type);
        put(record.szDeviceName, (*records)[i].device_name);
    }
    *size = needed;
    *count = static_cast<DWORD>(records->size());
    return 0;
}

ORVA_BRIDGE_API DWORD WINAPI orva_RasGetConnectStatusA(HRASCONN connection,
                                                       LPRASCONNSTATUSA status) {
    if (status == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (status->dwSize != sizeof(RASCONNSTATUSA)) {
        return ERROR_INVALID_SIZE;
    }
    const auto value = reinterpret_cast<std::uintptr_t>(connection);
    DWORD error = 0;
    auto records = connections(error);
    if (!records) {
        return error;
    }
    // A value below the base wraps around here, but the next test refuses it before place is used
    // as an index. 0x4F520008 gives place 2; 0x4F520006 leaves a remainder of 2 and is refused.
    const std::uintptr_t place = (value - kFirstConnection) / 4;
    if (value < kFirstConnection || (value - kFirstConnection) % 4 != 0 ||
        place >= records->size()) {
        return ERROR_INVALID_HANDLE;
    }
    const RasConnectionRecord& r = (*records)[place];
    // Clearing comes first because it also wipes dwSize, which is then set again; fields not
    // filled below stay zero.
    std::memset(status, 0, sizeof *status);
    status->dwSize = sizeof *status;
    status->rasconnstate = r.connected ? RASCS_Connected : RASCS_Disconnected;
    put(status->szDeviceType, r.device_type);
    put(status->szDeviceName, r.device_name);
    return 0;
}

} // extern "C"
