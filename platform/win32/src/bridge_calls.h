// Inside the bridge client DLL: one request to the machine, for the parts
// of the DLL that serve what Wine lacks (the device installer, dial-up
// networking).
#pragma once

#include <windows.h>

#include "orva/bridge/protocol.h"

namespace orva::win32 {

// Sends the request and waits for its answer; a connection that cannot be
// made or breaks gives ERROR_DEVICE_NOT_CONNECTED. The answer's output goes
// to `output` too, at most `capacity` bytes.
bridge::Done call_now(bridge::Request request, void* output = nullptr, DWORD capacity = 0);

} // namespace orva::win32
