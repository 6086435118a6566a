// A small DTE for the X.25 peer's tests: LAPB (DTE side) in HDLC on one
// side of a 64 kbit/s channel, and a packet layer a test drives packet by
// packet. It keeps P(S) and P(R) of each logical channel so that data goes
// out in sequence, acknowledges what it receives by RR unless told not to,
// and gathers what arrives. The wire runs a block of eight octets each way
// per millisecond of virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "orva/models/hdlc.h"
#include "orva/models/lapb.h"
#include "orva/models/x25_packet.h"
#include "orva/models/x25_peer.h"

namespace orva::models::testing {

struct DteChannel {
    std::uint8_t vs = 0;
    std::uint8_t vr = 0;
    std::vector<x25::Octets> messages;
    x25::Octets assembling;
};

class X25Dte {
    x25::Peer& peer_;
    hdlc::Encoder encoder_;
    hdlc::Decoder decoder_;

  public:
    // What the wire carries, frame by frame, for a tap or a test to see; a
    // frame for which `drop` answers true is lost on the way.
    using FrameHook = std::function<bool(bool from_dte, const x25::Octets& frame)>;

    explicit X25Dte(x25::Peer& peer)
        : peer_(peer), decoder_({},
                                [this](std::span<const std::uint8_t> f, hdlc::FrameStatus s) {
                                    if (s == hdlc::FrameStatus::Good) {
                                        const x25::Octets frame(f.begin(), f.end());
                                        if (hook && hook(false, frame)) {
                                            return;
                                        }
                                        link.receive(frame);
                                    }
                                }),
          link(
              lapb::Role::Dte, {},
              [this](const x25::Octets& frame) {
                  if (hook && hook(true, frame)) {
                      return;
                  }
                  encoder_.frame(frame);
              },
              [this](std::span<const std::uint8_t> info) { take(info); }) {}

    // Runs the wire for `ms` milliseconds; with `line`, each block each way
    // is also given to it (to_network, octets).
    void run_ms(std::int64_t ms) {
        for (std::int64_t i = 0; i < ms; ++i) {
            std::uint8_t up[8];
            std::uint8_t down[8];
            encoder_.read(up);
            peer_.exchange(up, down);
            if (line) {
                line(true, up);
                line(false, down);
            }
            decoder_.push(down);
            link.advance(peer_.now());
        }
    }
    // Runs until `done` holds, at most `ms` milliseconds; whether it held.
    bool run_until(const std::function<bool()>& done, std::int64_t ms = 10'000) {
        for (std::int64_t i = 0; i < ms; ++i) {
            if (done()) {
                return true;
            }
            run_ms(1);
        }
        return done();
    }

    // Link up and the packet layer's restart confirmed.
    bool start() {
        link.establish();
        if (!run_until([&] { return last(x25::Type::RestartRequest) != nullptr; })) {
            return false;
        }
        send(packet(x25::Type::RestartConfirmation, 0));
        return run_until([&] { return peer_.restart_state() == x25::RestartState::Ready; });
    }

    static x25::Packet packet(x25::Type type, std::uint16_t lcn) {
        x25::Packet p;
        p.type = type;
        p.lcn = lcn;
        return p;
    }
    void send(const x25::Packet& p) { send_raw(x25::encode(p)); }
    void send_raw(const x25::Octets& octets) { link.send(octets); }
    // A frame straight onto the line, past the DTE's LAPB.
    void frame(const x25::Octets& frame) { encoder_.frame(frame); }

    // A call request on `lcn`, answered by call connected (or cleared).
    void call(std::uint16_t lcn, const x25::Facilities& facilities = {}) {
        x25::Packet p = packet(x25::Type::CallRequest, lcn);
        p.has_addresses = p.has_facilities = true;
        p.called = "4711";
        p.calling = "1234";
        p.facilities = facilities;
        send(p);
        channels[lcn] = {};
    }
    // One data packet in sequence.
    void data(std::uint16_t lcn, const x25::Octets& bytes, bool m = false) {
        DteChannel& c = channels[lcn];
        x25::Packet p = packet(x25::Type::Data, lcn);
        p.ps = c.vs;
        p.pr = c.vr;
        p.m = m;
        p.user_data = bytes;
        c.vs = (c.vs + 1) & 7;
        send(p);
    }
    void rr(std::uint16_t lcn) {
        x25::Packet p = packet(x25::Type::Rr, lcn);
        p.pr = channels[lcn].vr;
        send(p);
    }

    // The packets from the peer, in order.
    std::vector<x25::Packet> got;
    const x25::Packet* last(x25::Type type) const {
        for (auto it = got.rbegin(); it != got.rend(); ++it) {
            if (it->type == type) {
                return &*it;
            }
        }
        return nullptr;
    }
    std::size_t count(x25::Type type) const {
        std::size_t n = 0;
        for (const x25::Packet& p : got) {
            n += p.type == type;
        }
        return n;
    }

    std::map<std::uint16_t, DteChannel> channels;
    bool auto_rr = true;
    bool confirm_interrupts = true;
    FrameHook hook;
    std::function<void(bool to_network, std::span<const std::uint8_t> octets)> line;
    lapb::Link link;

  private:
    void take(std::span<const std::uint8_t> info) {
        std::optional<x25::Packet> p = x25::parse(info);
        if (!p) {
            ADD_FAILURE() << "the peer sent a packet that does not parse";
            return;
        }
        got.push_back(*p);
        DteChannel& c = channels[p->lcn];
        switch (p->type) {
        case x25::Type::Data:
            c.vr = (c.vr + 1) & 7;
            c.assembling.insert(c.assembling.end(), p->user_data.begin(), p->user_data.end());
            if (!p->m) {
                c.messages.push_back(std::move(c.assembling));
                c.assembling.clear();
            }
            if (auto_rr) {
                rr(p->lcn);
            }
            break;
        case x25::Type::ResetRequest:
        case x25::Type::CallAccepted:
            c.vs = c.vr = 0;
            c.assembling.clear();
            break;
        case x25::Type::Interrupt:
            if (confirm_interrupts) {
                send(packet(x25::Type::InterruptConfirmation, p->lcn));
            }
            break;
        default:
            break;
        }
    }
};

} // namespace orva::models::testing
