// What the stand-ins for the USB adapter's D-channel message side saw,
// for the pipe tests built while the driver has no message side of its
// own (C541_TEST_DOUBLES).
#pragma once

#include "c541.h"

#include <vector>

namespace isdnorva::c541_doubles {

using Bytes = std::vector<u8>;

// The D-in packets handed to C541_DecodeDINMsg, as received.
extern std::vector<Bytes> d_in_packets;
// The messages C541_CopyMsgDataToL1 took, per channel.
extern std::vector<Bytes> delivered[C541_QUEUES];

void reset();

} // namespace isdnorva::c541_doubles
