// A PPP tap read back by tshark, and the same view of the engines'
// transcripts: every control packet as (sent by the PC side, protocol,
// code, identifier), sorted, so that the two can be compared whole. And
// tshark's view of a multilink bundle: the taps of its channels merged,
// the fragments of each direction put back together.
#pragma once

#include "orva/ppp/engine.h"
#include "tshark.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace orva::models::testing {

using PppPacket = std::tuple<bool, std::uint16_t, int, int>;

struct PppTapView {
    std::vector<PppPacket> packets;
    std::size_t frames = 0;
    std::size_t malformed = 0;
    std::string text;
};

// tshark's view of a pcapng PPP tap; nullopt when tshark fails.
inline std::optional<PppTapView> ppp_tap_view(const std::filesystem::path& path) {
    const auto out = decode_tap(
        path, "-T fields -E occurrence=f -e frame.packet_flags_direction -e ppp.protocol "
              "-e ppp.code -e ppp.identifier -e pap.code -e pap.identifier -e chap.code "
              "-e chap.identifier -e _ws.malformed");
    if (!out) {
        return std::nullopt;
    }
    PppTapView view;
    view.text = out->text;
    for (const auto& row : out->rows) {
        if (row.size() < 8) {
            ++view.malformed;
            continue;
        }
        ++view.frames;
        view.malformed += row.size() > 8 && !row[8].empty();
        if (row[1].empty()) {
            ++view.malformed;
            continue;
        }
        const auto protocol = static_cast<std::uint16_t>(std::stoul(row[1], nullptr, 16));
        const bool outbound = !row[0].empty() && std::stoul(row[0], nullptr, 0) == 2;
        for (std::size_t k : {2u, 4u, 6u}) {
            if (!row[k].empty() && !row[k + 1].empty()) {
                view.packets.emplace_back(outbound, protocol, std::stoi(row[k], nullptr, 0),
                                          std::stoi(row[k + 1], nullptr, 0));
            }
        }
    }
    std::sort(view.packets.begin(), view.packets.end());
    return view;
}

// The packets the PC-side end and the network-side end sent, as the tap
// should show them.
inline std::vector<PppPacket> ppp_transcript_view(const orva::ppp::Engine& pc_side,
                                                  const orva::ppp::Engine& network_side) {
    std::vector<PppPacket> out;
    for (const orva::ppp::Record& r : pc_side.transcript()) {
        if (r.sent) {
            out.emplace_back(true, r.protocol, r.code, r.id);
        }
    }
    for (const orva::ppp::Record& r : network_side.transcript()) {
        if (r.sent) {
            out.emplace_back(false, r.protocol, r.code, r.id);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------- a bundle

enum BundleDirection { kToNetwork = 0, kToPc = 1 };

struct BundleTapView {
    struct Datagram {
        std::size_t channel = 0;   // the tap whose frame completed it
        std::int64_t sequence = 0; // the multilink number of that frame, unwrapped
        std::uint16_t id = 0;      // its IP identification
    };
    // By direction: the IP datagrams tshark rebuilt, in the order their
    // last fragments were on the line; the multilink fragments each
    // channel carried; the option types of each LCP Configure-Request
    // ("5,17,19").
    std::array<std::vector<Datagram>, 2> datagrams;
    std::array<std::vector<std::size_t>, 2> fragments;
    std::array<std::set<std::string>, 2> requests;
    std::size_t malformed = 0;
    std::string text;

    // The datagrams' identifications in the bundle's order, by the numbers
    // of their last fragments.
    std::vector<std::uint16_t> ids_in_sequence(BundleDirection direction) const {
        std::vector<Datagram> sorted = datagrams[direction];
        std::stable_sort(sorted.begin(), sorted.end(), [](const Datagram& a, const Datagram& b) {
            return a.sequence < b.sequence;
        });
        std::vector<std::uint16_t> out;
        for (const Datagram& d : sorted) {
            out.push_back(d.id);
        }
        return out;
    }
    // How many of a direction's datagrams each channel completed.
    std::vector<std::size_t> datagrams_per_channel(BundleDirection direction) const {
        std::vector<std::size_t> out(fragments[direction].size());
        for (const Datagram& d : datagrams[direction]) {
            ++out[d.channel];
        }
        return out;
    }
};

// The taps (pcapng, one per channel, in channel order) joined by mergecap
// into `merged` in time order, each keeping its own interface, and read by
// one tshark run with multilink reassembly of up to `max_fragments`
// fragments a datagram. nullopt when mergecap or tshark fails.
inline std::optional<BundleTapView> bundle_tap_view(const std::vector<std::filesystem::path>& taps,
                                                    const std::filesystem::path& merged,
                                                    int max_fragments = 16) {
    std::string command = "mergecap -I none -w '" + merged.string() + "'";
    for (const auto& tap : taps) {
        command += " '" + tap.string() + "'";
    }
    if (!capture(command)) {
        return std::nullopt;
    }
    const auto out = decode_tap(
        merged, "-o mp.max_fragments:" + std::to_string(max_fragments) +
                    " -T fields -E occurrence=a -E aggregator=, -e frame.interface_id "
                    "-e frame.packet_flags_direction -e lcp.opt.type -e ppp.code -e mp.seq "
                    "-e ip.id -e _ws.malformed");
    if (!out) {
        return std::nullopt;
    }
    BundleTapView view;
    view.text = out->text;
    for (auto& per_channel : view.fragments) {
        per_channel.assign(taps.size(), 0);
    }
    // Multilink numbers are 24 bits: each is taken as the one nearest the
    // direction's last, so that a run across the wrap stays in order.
    constexpr std::int64_t kSpan = std::int64_t{1} << 24;
    std::array<std::int64_t, 2> last = {0, 0};
    for (const auto& row : out->rows) {
        if (row.size() < 6 || row[0].empty() || row[1].empty()) {
            ++view.malformed;
            continue;
        }
        view.malformed += row.size() > 6 && !row[6].empty();
        const std::size_t channel = std::stoul(row[0]);
        const auto direction =
            std::stoul(row[1], nullptr, 0) == 2 ? kToNetwork : kToPc; // outbound from the PC
        if (channel >= taps.size()) {
            ++view.malformed;
            continue;
        }
        if (row[3] == "1" && !row[2].empty()) {
            view.requests[direction].insert(row[2]);
        }
        if (row[4].empty()) {
            continue;
        }
        ++view.fragments[direction][channel];
        std::int64_t sequence = (last[direction] & ~(kSpan - 1)) + std::stol(row[4]);
        if (sequence < last[direction] - kSpan / 2) {
            sequence += kSpan;
        } else if (sequence > last[direction] + kSpan / 2) {
            sequence -= kSpan;
        }
        last[direction] = sequence;
        if (!row[5].empty()) {
            view.datagrams[direction].push_back(
                {channel, sequence, static_cast<std::uint16_t>(std::stoul(row[5], nullptr, 0))});
        }
    }
    return view;
}

// The bundle of a line's two B channels, from its taps in `run_dir`
// ("line-a-B1-ppp.pcapng" and "line-a-B2-ppp.pcapng" for "line-a"), merged
// into "line-a-ppp.pcapng".
inline std::optional<BundleTapView> line_bundle_tap_view(const std::filesystem::path& run_dir,
                                                         const std::string& line = "line-a") {
    return bundle_tap_view(
        {run_dir / (line + "-B1-ppp.pcapng"), run_dir / (line + "-B2-ppp.pcapng")},
        run_dir / (line + "-ppp.pcapng"));
}

} // namespace orva::models::testing
