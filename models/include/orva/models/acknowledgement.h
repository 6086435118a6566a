// How a station on a B channel acknowledges the I frames it receives.
// Both ways are the procedure's (ISO 7776 and Q.921 let a station carry
// N(R) in its next I frame or in a supervisory frame), and real stations
// differ: an idle one answers each frame with an RR at once, a loaded one
// lets the N(R) of its next I frame acknowledge, which the other side
// takes only when that frame has come whole, a frame time later.
#pragma once

#include <cstdint>

namespace orva::models {

enum class Acknowledgement : std::uint8_t {
    // An I frame that the transmitter takes at once carries V(R); else an
    // RR goes behind the frame on the line.
    AtOnce,
    // While the station has I frames of its own that may go (its window
    // open, the remote not busy), the next of them carries V(R), however
    // long the frame before it takes; an RR only when it has none.
    WithNextIFrame,
};

} // namespace orva::models
