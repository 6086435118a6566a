// A machine for the bundle tests: the passive adapter "alpha" (instance 0,
// controller 1) and the terminal adapter "beta" (instance 1, controller 2)
// behind the recording fake family, a kernel client named for alpha that
// turns multilink on with a channel profile built here, and helpers that
// play the adapter's side of the links' calls and let the multilink thread
// and the bundle's timers run.
#pragma once

#include "link_machine.h"

#include "capi_layout.h"
#include "mlp.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/profile/channel_profile.h"

#include <string>
#include <vector>

namespace orva::pc::link_test {

using isdnorva::CAPI_CONF;
using isdnorva::capi_get_u16;
using isdnorva::capi_get_u32;
using isdnorva::CAPI_IND;
using isdnorva::capi_put_u16;
using isdnorva::capi_put_u32;
using isdnorva::CAPI_REQ;
using isdnorva::CAPI_RESP;
using isdnorva::DevMLP;
using isdnorva::MP;

// One link entry of a profile.
struct LinkSpec {
    u8 kind = 0; // 0x55 answer, 0xAA dial, 0xA5 both
    std::string controller = "alpha";
    std::string own_number{};
    std::string own_subaddress{};
    std::string call_number{};
    std::string call_subaddress{};
    u8 number_filter = 0;
    u8 subaddress_filter = 0;
    u8 index = 0;
};

struct ProfileSpec {
    u8 answer_multilink = 0;
    u8 dial_multilink = 0;
    std::vector<LinkSpec> links;
    u8 automatic = 0;
    u8 answer_protocol = 0;
    u8 dial_protocol = 0;
    std::string own_number{};
    std::string name = "Bundle One";
    u8 add_percent = 50;
    u8 drop_percent = 30;
    u16 add_period = 60;
    u16 drop_period = 90;
};

inline constexpr u8 kAnswer = 0x55;
inline constexpr u8 kDial = 0xAA;
inline constexpr u8 kBoth = 0xA5;

// An answer-side bundle of `slaves` answer links on "12", subaddress "7".
inline ProfileSpec answer_spec(u32 slaves = 1) {
    ProfileSpec spec;
    spec.answer_multilink = 1;
    for (u32 i = 0; i < slaves; ++i) {
        spec.links.push_back({.kind = kAnswer,
                              .controller = "a" + std::to_string(i),
                              .own_number = "12",
                              .own_subaddress = "7",
                              .number_filter = 1,
                              .subaddress_filter = 1});
    }
    return spec;
}

// The channel profile's bytes: head and entries, the link counts from the
// entries' kinds.
Bytes build_profile(const ProfileSpec& spec);

// A CONNECT_IND of the network for `applid` on `plci`: CIP, called number
// and subaddress, empty calling party, BC, LLC and HLC (`hlc` when given).
Bytes connect_ind(u16 applid, u32 plci, u16 cip, const std::string& called = "",
                  const std::string& called_subaddress = "", const Bytes& hlc = {});

// A pattern of `n` octets.
inline Bytes pattern(std::size_t n, u8 seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<u8>(seed + i * 13);
    }
    return b;
}

// A DATA_B3 message in its 30-byte form with the data's address.
Bytes data_b3_req(u16 applid, u32 ncci, u16 handle, const Bytes& data, u16 msgno = 9);

// A DATA_B3_IND of the adapter with its data behind the 22 bytes.
inline Bytes data_b3_ind(u16 applid, u32 ncci, const Bytes& data, u16 msgno = 40) {
    Bytes m = message(22, applid, isdnorva::CAPI_DATA_B3, isdnorva::CAPI_IND, ncci, msgno);
    capi_put_u16(m.data() + 16, static_cast<u16>(data.size()));
    capi_put_u16(m.data() + 18, msgno);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

class BundleTest : public LinkMachineTest {
  protected:
    void SetUp() override;

    // The client registered for alpha; its ApplID.
    u16 new_client(Context** out = nullptr);
    // Turns multilink on for the client; the value of the confirmation
    // (1 bundle made, 0 refused), or -1 when none came.
    int multilink_on(u16 client, const Bytes& profile);
    DevMLP* bundle_of(u16 client) const { return isdnorva::FindDevMLP(capi, client); }
    MP* slave(u16 client, u32 n) const;

    // Lets the multilink thread and the timers run `ms` of virtual time.
    void settle(std::int64_t ms = 1);
    // The fake's queued answers go up, then the machine settles.
    void flush();
    // An indication of alpha's controller for a link, then the machine settles.
    void up(Bytes m);
    // The messages the adapters got for an application from the record's
    // index `from` on, of a command and subcommand.
    std::vector<Bytes> sent(u16 applid, u8 command, u8 subcommand, std::size_t from = 0) const;
    // Every message waiting for the client (the bundle's id).
    std::vector<Bytes> client_got(u16 client) { return answers(client); }

    // The data of the last DATA_B3_REQ the link put (empty when none).
    Bytes last_frame(const MP* link) const;
    // Every DATA_B3_REQ's data the link put, from the index `from` of the
    // fake's data records on.
    std::vector<Bytes> frames(const MP* link, std::size_t from = 0) const;

    // The number of application slots taken.
    u32 slots_taken() const;
    u32 bundles_in_use() const;

    // A dial-side bundle whose master call is up with its B3 connection:
    // the client's ApplID; `ncci` gets the master's NCCI.
    u16 dialled_bundle(const ProfileSpec& spec, u32* ncci, u16 cip = 2);
    // An answer-side bundle whose master call was offered and answered by
    // the client; its slaves listen.
    u16 answered_bundle(const ProfileSpec& spec, u32* plci);
    // Brings an accepted slave call up to its B3 connection.
    void connect_slave(MP* link);
    // An answered bundle with its first slave's call (to "12", subaddress
    // "7") accepted; `slave_plci` gets the slave call's PLCI.
    u16 bundle_with_slave_call(const ProfileSpec& spec, u32* slave_plci);
    // A new client with its bundle built from the profile; its ApplID.
    u16 client_with_bundle(const ProfileSpec& spec, DevMLP** bundle);
};

} // namespace orva::pc::link_test
