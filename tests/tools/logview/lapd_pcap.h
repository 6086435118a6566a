// D-channel frames into a pcap file of link type 177 (Linux LAPD) for
// tshark: packet type 4 for what the network sent (the frames the log
// shows as received), 0 for what it received; the address marks the
// network side.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace orva::logview::testing {

struct LapdFrame {
    std::vector<std::uint8_t> bytes;
    std::uint8_t direction; /* 1: received from the network */
};

inline void PutLe32(std::FILE* f, std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

/* Writes the first `count` frames (all when 0); false when the file fails. */
template <typename Frames>
bool WriteLapdPcap(const std::filesystem::path& path, const Frames& frames, std::size_t count = 0) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    PutLe32(f, 0xA1B2C3D4);
    PutLe32(f, 0x00040002);
    PutLe32(f, 0);
    PutLe32(f, 0);
    PutLe32(f, 65535);
    PutLe32(f, 177);
    const std::size_t n = count == 0 || count > frames.size() ? frames.size() : count;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& frame = frames[i];
        const std::uint8_t head[16] = {0,    static_cast<std::uint8_t>(frame.direction ? 4 : 0),
                                       0x20, 0xFD,
                                       0,    1,
                                       1,    0,
                                       0,    0,
                                       0,    0,
                                       0,    0,
                                       0x00, 0x30};
        PutLe32(f, static_cast<std::uint32_t>(i));
        PutLe32(f, 0);
        PutLe32(f, static_cast<std::uint32_t>(sizeof head + frame.bytes.size()));
        PutLe32(f, static_cast<std::uint32_t>(sizeof head + frame.bytes.size()));
        std::fwrite(head, 1, sizeof head, f);
        std::fwrite(frame.bytes.data(), 1, frame.bytes.size(), f);
    }
    return std::fclose(f) == 0;
}

} // namespace orva::logview::testing
