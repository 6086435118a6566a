// CAPI message layouts checked against libcapi20: a message is taken apart
// by its decoder and built again by its encoder (capi_cmsg2message).
#pragma once

#include <cstdint>
#include <vector>

namespace orva::test {

// The message as libcapi20 encodes the parameters decoded from it; empty
// when libcapi20 does not know the command.
std::vector<std::uint8_t> capi20_reencode(const std::vector<std::uint8_t>& message);

} // namespace orva::test
