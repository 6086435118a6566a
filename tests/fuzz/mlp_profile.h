// What the multilink fuzz targets share: the MANUFACTURER_REQ that turns
// multilink on for a client with a two-link profile (one answer link, one
// dial link), and a wait in the machine's virtual time.
#pragma once

#include "capi_message.h"
#include "mlp.h"

#include "orva/manufacturer.h"
#include "orva/profile/channel_profile.h"

#include <cstring>
#include <iterator>
#include <vector>

namespace orva::fuzz {

inline std::vector<isdnorva::u8> multilink_on(isdnorva::u16 applid, isdnorva::u8 controller) {
    using namespace isdnorva;
    std::vector<u8> p(orva::profile::kProfileHeadSize, 0);
    std::memcpy(p.data(), "alpha", 5);
    p[90] = 1;  // answer link count
    p[91] = 1;  // dial link count
    p[132] = 1; // answer multilink
    p[133] = 1; // dial multilink
    capi_put_u16(p.data() + 134, 2);
    const u8 answer[] = {27, 0x55, 1, 0, 3, 0, 0, 0, 'a', 0, 0,   0,   0, 0,
                         0,  0,    0, 0, 0, 0, 0, 0, 0,   0, '1', '2', 0};
    const u8 dial[] = {27, 0xAA, 0, 0, 0, 0, 3, 0, 'd', 0, 0,   0,   0, 0,
                       0,  0,    0, 0, 0, 0, 0, 0, 0,   0, '4', '2', 0};
    p.insert(p.end(), std::begin(answer), std::end(answer));
    p.insert(p.end(), std::begin(dial), std::end(dial));
    std::vector<u8> m(MANU_MIN, 0);
    capi_put_header(m.data(), MANU_MIN, applid, CAPI_MANUFACTURER, CAPI_REQ, 1, controller);
    capi_put_u32(m.data() + MANU_OFFSET_FUNCTION, orva::MANU_ORVA_REQUEST_MLP_ON);
    m.insert(m.end(), p.begin(), p.end());
    capi_put_u16(m.data(), static_cast<u16>(m.size()));
    return m;
}

inline void wait_ms(isdnorva::u32 ms) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &due);
}

} // namespace orva::fuzz
