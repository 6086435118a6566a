// Taps of a line: every D frame into a pcap file with the Linux LAPD
// pseudo-header (link type 177; packet type 4 for frames the network sent,
// 0 for frames it received; address octet 1 marks the network side), and
// the B-channel octets of each channel and direction into a raw file named
// <line>-B<n>-<up|down>.raw.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "orva/models/line.h"

namespace orva::models {

inline constexpr std::uint32_t kLinkTypeLinuxLapd = 177;

class LineTap : public LineObserver {
  public:
    // Throws std::runtime_error when a file cannot be created.
    LineTap(kernel::Kernel& kernel, const Line& line, const std::filesystem::path& directory);
    ~LineTap() override;
    LineTap(const LineTap&) = delete;
    LineTap& operator=(const LineTap&) = delete;

    const std::filesystem::path& pcap_path() const { return pcap_path_; }
    void on_d_frame(const Line& line, Direction direction, std::span<const std::uint8_t> frame,
                    FrameCheck check) override;
    void on_b_block(const Line& line, BChannel channel, Direction direction,
                    std::span<const std::uint8_t> octets) override;

  private:
    kernel::Kernel& kernel_;
    std::filesystem::path pcap_path_;
    std::FILE* pcap_ = nullptr;
    std::array<std::FILE*, kBChannels * 2> b_files_{};
};

} // namespace orva::models
