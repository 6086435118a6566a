// Kept apart from the driver's headers: libcapi20's command macros carry
// the same names as the driver's command constants.
#include "capi_layout.h"

#include <capiutils.h>

#include <cstring>

namespace orva::test {

std::vector<std::uint8_t> capi20_reencode(const std::vector<std::uint8_t>& message) {
    std::vector<std::uint8_t> input = message;
    // libcapi20 reads the members a struct leaves out (a CONNECT_REQ's
    // sending complete) from behind it: zeros there, not whatever follows.
    input.resize(input.size() + 64, 0);
    _cmsg decoded;
    std::memset(&decoded, 0, sizeof decoded);
    if (capi_message2cmsg(&decoded, input.data()) != 0) {
        return {};
    }
    std::vector<std::uint8_t> out(2048, 0);
    if (capi_cmsg2message(&decoded, out.data()) != 0) {
        return {};
    }
    out.resize(static_cast<std::size_t>(out[0] | out[1] << 8));
    return out;
}

} // namespace orva::test
