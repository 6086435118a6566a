// A passive adapter's LAPD on a test machine, between a recording layer 1
// and recording layers above: the frames LAPD hands to layer 1 are kept as
// octets (address first), the primitives it passes up are kept with their
// event, and the test plays the network by handing frames to LAPD as
// layer 1's PH-DATA-IND and layer 1's activation as PH-ACTIVATE-IND.
#pragma once

#include "lapd.h"
#include "stack_entry.h"
#include "stack_fixture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace isdnorva::testing {

using Octets = std::vector<std::uint8_t>;

struct UpPrimitive {
    u16 event;
    KS_address address;
};

// What the recording layers saw; one rig at a time.
struct LapdRecord {
    std::vector<Octets> sent;    // frames to layer 1, D channel
    std::vector<Octets> b_sent;  // frames to layer 1, B channels
    std::vector<UpPrimitive> up; // to layer 3, or a B channel's protocol above
    std::string mdl_errors;      // MDL-ERROR letters to TEI management
    bool layer1_active = false;
    int activation_asks = 0;
};
extern LapdRecord lapd_record;

class LapdRig : public StackFixture {
  protected:
    LapdRig();
    ~LapdRig() override;

    // Sets the switch and starts the stack and its worker thread.
    void boot(u8 switch_index = 6);
    // Runs the worker for `ms` of virtual time.
    void run_ms(std::int64_t ms);
    // Layer 1 becomes active (or inactive), as the layer-1 task tells LAPD
    // and TEI management.
    void layer1(bool active);
    // A frame from the network on the D channel, or from the peer on a B
    // channel.
    void receive(const Octets& frame, u8 channel = 0);
    // A primitive from layer 3 with the link address and a message.
    void request(u16 event, u8 sapi, u8 tei, const Octets& message = {});
    // The frames sent since the last call, and forgets them.
    std::vector<Octets> take_sent();
    // Assigns TEI `tei` through the identity request and establishes the
    // SAPI-0 link (with its DL-ESTABLISH from layer 3); the link.
    cct* establish(u8 tei = 64);
    cct* link(u8 sapi, u8 tei);
    // The Ri of an identity request frame.
    static u16 ri_of(const Octets& frame) { return static_cast<u16>(frame[4] << 8 | frame[5]); }
    static Octets identity(u16 ri, u8 type, u8 ai) {
        return {0xFE,
                0xFF,
                0x03,
                0x0F,
                static_cast<u8>(ri >> 8),
                static_cast<u8>(ri),
                type,
                static_cast<u8>(ai << 1 | 1)};
    }
};

} // namespace isdnorva::testing
