// Taps of a line: every D frame into a pcap file with the Linux LAPD
// pseudo-header (link type 177; packet type 4 for frames the network sent,
// 0 for frames it received; address octet 1 marks the network side), and
// the B-channel octets of each channel and direction into a raw file named
// <line>-B<n>-<up|down>.raw.
//
// A LAPB tap finds the HDLC frames in the B-channel octets of a line, both
// ways, and writes the good ones (address, control, information; no check
// sequence) into <line>-B<n>-lapb.pcap with link type 147 (the first user
// link type), which tshark reads as LAPB, and X.25 in its I frames, with
//   -o 'uat:user_dlts:"User 0 (DLT=147)","lapb","0","","0",""'
// The link type has no direction: the address octet (A 0x03, B 0x01) and
// the packet types tell the sides apart.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "orva/models/exchange.h"
#include "orva/models/hdlc.h"
#include "orva/models/line.h"

namespace orva::models {

inline constexpr std::uint32_t kLinkTypeLinuxLapd = 177;
inline constexpr std::uint32_t kLinkTypeUser0 = 147;
// tshark's option that decodes the first user link type as LAPB.
inline constexpr const char* kTsharkLapbOption =
    R"opt(-o 'uat:user_dlts:"User 0 (DLT=147)","lapb","0","","0",""')opt";

// A pcap file of one link type; records stamped with virtual time.
class PcapFile {
  public:
    // Throws std::runtime_error when the file cannot be created.
    PcapFile(const std::filesystem::path& path, std::uint32_t link_type);
    ~PcapFile();
    PcapFile(const PcapFile&) = delete;
    PcapFile& operator=(const PcapFile&) = delete;
    void write(std::int64_t time, std::span<const std::uint8_t> packet);
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t records() const { return records_; }

  private:
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    std::uint64_t records_ = 0;
};

// The LAPB frames of B-channel line octets, both directions, into a pcap
// file; `time` stamps the frames that end in a block.
class LapbCapture {
  public:
    explicit LapbCapture(const std::filesystem::path& path);
    void octets(Direction direction, std::span<const std::uint8_t> octets, std::int64_t time);
    const PcapFile& file() const { return file_; }

  private:
    hdlc::Decoder::FrameSink sink();
    PcapFile file_;
    std::int64_t time_ = 0;
    hdlc::Decoder to_network_;
    hdlc::Decoder to_terminal_;
};

class LapbTap : public LineObserver {
  public:
    LapbTap(kernel::Kernel& kernel, const Line& line, const std::filesystem::path& directory);
    const std::filesystem::path& pcap_path(BChannel channel) const {
        return captures_[static_cast<std::size_t>(channel)]->file().path();
    }
    void on_d_frame(const Line&, Direction, std::span<const std::uint8_t>, FrameCheck) override {}
    void on_b_block(const Line& line, BChannel channel, Direction direction,
                    std::span<const std::uint8_t> octets) override;

  private:
    kernel::Kernel& kernel_;
    std::array<std::unique_ptr<LapbCapture>, kBChannels> captures_;
};

// A pcapng file of PPP frames (link type 9) with the direction of each
// in its flags: outbound for the frames the PC sent towards the network,
// inbound for those it received. Time stamps are virtual time in 100 ns
// units (if_tsresol 7).
inline constexpr std::uint32_t kLinkTypePpp = 9;
class PppCapture {
  public:
    // Throws std::runtime_error when the file cannot be created.
    explicit PppCapture(const std::filesystem::path& path);
    ~PppCapture();
    PppCapture(const PppCapture&) = delete;
    PppCapture& operator=(const PppCapture&) = delete;
    // A frame without its check sequence.
    void frame(Direction direction, std::span<const std::uint8_t> frame, std::int64_t time);
    // B-channel line octets, deframed with the models' HDLC decoder.
    void octets(Direction direction, std::span<const std::uint8_t> octets, std::int64_t time);
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t records() const { return records_; }
    // Ends the file; later frames are not written.
    void close();

  private:
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    std::uint64_t records_ = 0;
    std::int64_t time_ = 0;
    hdlc::Decoder to_network_;
    hdlc::Decoder to_terminal_;
};

// The PPP frames of each B channel of a line, one file per channel:
// <line>-B<n>-ppp.pcapng. On a channel whose PPP goes inside an X.75 or
// V.120 link the frames are the ones the exchange's peer carries (the
// contents of the link's I frames), not the channel's HDLC frames.
class PppTap : public LineObserver, public CarriedPppObserver {
  public:
    PppTap(kernel::Kernel& kernel, const Line& line, const std::filesystem::path& directory);
    const std::filesystem::path& pcap_path(BChannel channel) const {
        return captures_[static_cast<std::size_t>(channel)]->path();
    }
    void on_d_frame(const Line&, Direction, std::span<const std::uint8_t>, FrameCheck) override {}
    void on_b_block(const Line& line, BChannel channel, Direction direction,
                    std::span<const std::uint8_t> octets) override;
    void on_carried_ppp(const Line& line, BChannel channel, bool carried) override;
    void on_carried_ppp_frame(const Line& line, BChannel channel, Direction direction,
                              std::span<const std::uint8_t> frame) override;

  private:
    kernel::Kernel& kernel_;
    const Line& line_;
    std::array<std::unique_ptr<PppCapture>, kBChannels> captures_;
    std::array<bool, kBChannels> carried_{};
};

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
    // The raw streams hold octets only, no times: blocks of any length
    // write the same files.
    std::size_t b_block_octets() const override { return kBMaxBlockOctets; }

  private:
    // A raw B-channel stream: a block every few milliseconds, gathered here
    // and written when the buffer is full and when the tap closes.
    struct BStream {
        std::FILE* file = nullptr;
        std::unique_ptr<std::uint8_t[]> buffer;
        std::size_t used = 0;
    };
    static void flush(BStream& stream);
    // What the common case of on_b_block() leaves: a longer block, a full
    // buffer. Kept apart, so that the common case stays small.
    [[gnu::noinline]] static void append(BStream& stream, std::span<const std::uint8_t> octets);

    kernel::Kernel& kernel_;
    std::filesystem::path pcap_path_;
    PcapFile pcap_;
    std::array<BStream, kBChannels * 2> b_streams_{};
};

} // namespace orva::models
