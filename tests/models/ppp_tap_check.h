// A PPP tap read back by tshark, and the same view of the engines'
// transcripts: every control packet as (sent by the PC side, protocol,
// code, identifier), sorted, so that the two can be compared whole.
#pragma once

#include "orva/models/ppp.h"
#include "tshark.h"

#include <algorithm>
#include <optional>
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
inline std::vector<PppPacket> ppp_transcript_view(const ppp::Engine& pc_side,
                                                  const ppp::Engine& network_side) {
    std::vector<PppPacket> out;
    for (const ppp::Record& r : pc_side.transcript()) {
        if (r.sent) {
            out.emplace_back(true, r.protocol, r.code, r.id);
        }
    }
    for (const ppp::Record& r : network_side.transcript()) {
        if (r.sent) {
            out.emplace_back(false, r.protocol, r.code, r.id);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace orva::models::testing
