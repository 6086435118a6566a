/*
 * Records the traffic of an ISDN line into files. D frames go into a pcap file behind a
 * pseudo-header, and B octets go unframed into one raw file per channel and direction. Two further
 * taps pass B octets through HDLC decoders, one per direction, and write the frames that decode as
 * good into pcap or pcapng files. The decoder callbacks carry no time, so a capture stores the
 * kernel's uptime in a member before it pushes octets, and the callback reads it there.
 */
#include "orva/models/taps.h"

#include <cstring>
#include <stdexcept>

namespace orva::models {

namespace {
// High octet first: the fields of the LAPD pseudo-header are in network order, unlike the pcap
// headers around them.
void put16(Octets& o, std::uint16_t v) {
    o.push_back(static_cast<std::uint8_t>(v >> 8));
    o.push_back(static_cast<std::uint8_t>(v & 0xff));
}
void put32le(Octets& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}
std::FILE* create(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw std::runtime_error("cannot create tap file " + path.string());
    }
    return f;
}
constexpr std::uint16_t kPacketIncoming = 0;
constexpr std::uint16_t kPacketOutgoing = 4;
constexpr std::uint16_t kHardwareLapd = 8445;
constexpr std::uint16_t kProtocolLapd = 0x0030;
// Half a second of a B-channel stream: what a reader of the file sees while
// the line runs is never further behind.
constexpr std::size_t kBStreamBuffer = 4 * 1024;
} // namespace

// Writes the 24-octet file header that must precede the first record. create() throws before
// anything is written, so a constructed object holds an open file.
PcapFile::PcapFile(const std::filesystem::path& path, std::uint32_t link_type)
    : path_(path), file_(create(path)) {
    Octets h;
    put32le(h, 0xa1b2c3d4);
    h.insert(h.end(), {2, 0, 4, 0}); // version 2.4, little-endian fields
    put32le(h, 0);
    put32le(h, 0);
    // The snapshot length is only declared here; write() stores packets whole and does not cut
    // them to it.
    put32le(h, 65535);
    put32le(h, link_type);
    std::fwrite(h.data(), 1, h.size(), file_);
}

PcapFile::~PcapFile() {
    std::fclose(file_);
}

// Splits the time into seconds and microseconds. With units of 100 ns, t = 12,345,678 becomes 1 s
// and 234,567 us.
void PcapFile::write(std::int64_t t, std::span<const std::uint8_t> packet) {
    Octets rec;
    put32le(rec, static_cast<std::uint32_t>(t / kernel::kUnitsPerSecond));
    put32le(rec, static_cast<std::uint32_t>((t % kernel::kUnitsPerSecond) / 10));
    // Captured length and original length are equal because nothing is truncated.
    put32le(rec, static_cast<std::uint32_t>(packet.size()));
    put32le(rec, static_cast<std::uint32_t>(packet.size()));
    std::fwrite(rec.data(), 1, rec.size(), file_);
    std::fwrite(packet.data(), 1, packet.size(), file_);
    // Flushing per record lets a reader follow the file while the simulation is still running.
    std::fflush(file_);
    ++records_;
}

// pcap_ is opened from pcap_path_, and members are initialised in the order of their declaration,
// so the path has to be declared first in the class.
LineTap::LineTap(kernel::Kernel& kernel, const Line& line, const std::filesystem::path& directory)
    : kernel_(kernel), pcap_path_(directory / (line.name() + "-d.pcap")),
      pcap_(pcap_path_, kLinkTypeLinuxLapd) {
    for (std::size_t c = 0; c < kBChannels; ++c) {
        for (int d = 0; d < 2; ++d) {
            // Streams lie in pairs, up before down: the second channel's down stream has index 1 *
            // 2 + 1 = 3. on_b_block() computes the same index, so the two must change together.
            BStream& stream = b_streams_[c * 2 + static_cast<std::size_t>(d)];
            stream.file = create(directory / (line.name() + "-B" + std::to_string(c + 1) +
                                              (d == 0 ? "-up.raw" : "-down.raw")));
            // 8 octets a millisecond: the stream costs a write now and then.
            stream.buffer = std::make_unique<std::uint8_t[]>(kBStreamBuffer);
        }
    }
}

LineTap::~LineTap() {
    for (BStream& stream : b_streams_) {
        // Octets still in the buffer are unknown to stdio, so they have to be handed over before
        // fclose() or the tail of the recording is lost.
        flush(stream);
        std::fclose(stream.file);
    }
}

void LineTap::flush(BStream& stream) {
    std::fwrite(stream.buffer.get(), 1, stream.used, stream.file);
    stream.used = 0;
}

// Builds a 16-octet pseudo-header and puts the frame behind it. The frame check result is not
// looked at, so frames with a bad check are recorded too, without a mark.
void LineTap::on_d_frame(const Line&, Direction direction, std::span<const std::uint8_t> frame,
                         FrameCheck) {
    Octets p;
    // Directions are given from the network's side, so a frame to the terminal counts as outgoing.
    put16(p, direction == Direction::ToTerminal ? kPacketOutgoing : kPacketIncoming);
    put16(p, kHardwareLapd);
    put16(p, 1);
    p.insert(p.end(), {1, 0, 0, 0, 0, 0, 0, 0}); // we are the network side
    put16(p, kProtocolLapd);
    p.insert(p.end(), frame.begin(), frame.end());
    pcap_.write(kernel_.uptime(), p);
}

// The common block size takes a short path with a constant-size copy; other sizes, and blocks that
// no longer fit, go through append(). stream.used stays at or below kBStreamBuffer, so the
// subtraction cannot wrap.
void LineTap::on_b_block(const Line&, BChannel channel, Direction direction,
                         std::span<const std::uint8_t> octets) {
    BStream& stream = b_streams_[static_cast<std::size_t>(channel) * 2 +
                                 (direction == Direction::ToNetwork ? 0 : 1)];
    // A block every millisecond or few on every channel both ways: its few
    // octets are copied into the stream's buffer, which stdio sees when it
    // is full.
    if (octets.size() == kBOctetsPerBlock && kBOctetsPerBlock <= kBStreamBuffer - stream.used) {
        std::memcpy(stream.buffer.get() + stream.used, octets.data(), kBOctetsPerBlock);
        stream.used += kBOctetsPerBlock;
        return;
    }
    append(stream, octets);
}

// Keeps octets in order by emptying the buffer before anything that does not fit. With 4090 octets
// used, a block of 8 exceeds the 6 left: the 4090 are written and the 8 start a new buffer.
void LineTap::append(BStream& stream, std::span<const std::uint8_t> octets) {
    if (octets.size() > kBStreamBuffer - stream.used) {
        flush(stream);
        // A block larger than the whole buffer is written directly, which keeps order because the
        // buffer was flushed just before.
        if (octets.size() > kBStreamBuffer) {
            std::fwrite(octets.data(), 1, octets.size(), stream.file);
            return;
        }
    }
    std::memcpy(stream.buffer.get() + stream.used, octets.data(), octets.size());
    stream.used += octets.size();
}

// Each direction has its own decoder, since HDLC state such as a half-received frame must not mix
// between the two streams.
LapbCapture::LapbCapture(const std::filesystem::path& path)
    : file_(path, kLinkTypeUser0), to_network_({}, sink()), to_terminal_({}, sink()) {}

// The callback captures this, so the object must stay at one address while its decoders live;
// LapbTap holds it through a unique_ptr. The direction is not passed on, so a record does not tell
// which way its frame went.
hdlc::Decoder::FrameSink LapbCapture::sink() {
    return [this](std::span<const std::uint8_t> frame, hdlc::FrameStatus status) {
        if (status == hdlc::FrameStatus::Good) {
            file_.write(time_, frame);
        }
    };
}

void LapbCapture::octets(Direction direction, std::span<const std::uint8_t> octets,
                         std::int64_t time) {
    // Must come before push(): the sink stamps frames with time_, so a frame gets the time of the
    // block that completed it.
    time_ = time;
    (direction == Direction::ToNetwork ? to_network_ : to_terminal_).push(octets);
}

LapbTap::LapbTap(kernel::Kernel& kernel, const Line& line, const std::filesystem::path& directory)
    : kernel_(kernel) {
    for (std::size_t c = 0; c < kBChannels; ++c) {
        captures_[c] = std::make_unique<LapbCapture>(
            directory / (line.name() + "-B" + std::to_string(c + 1) + "-lapb.pcap"));
    }
}

void LapbTap::on_b_block(const Line&, BChannel channel, Direction direction,
                         std::span<const std::uint8_t> octets) {
    captures_[static_cast<std::size_t>(channel)]->octets(direction, octets, kernel_.uptime());
}

// ---------------------------------------------------------------- PPP in pcapng

namespace {
// Low octet first, the reverse of put16(): 0x1234 becomes 34 12. The byte-order magic in the
// section header is written the same way, which tells readers how to take the rest.
void put_u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put_u16(b, static_cast<std::uint16_t>(v));
    put_u16(b, static_cast<std::uint16_t>(v >> 16));
}
// A block: type, total length, body (padded to 4), total length again.
std::vector<std::uint8_t> pcapng_block(std::uint32_t type, std::vector<std::uint8_t> body) {
    while (body.size() % 4 != 0) {
        body.push_back(0);
    }
    std::vector<std::uint8_t> b;
    // The 12 are the type and the two copies of the length, 4 octets each. The interface block's
    // body of 20 octets thus gives a total of 32.
    const auto total = static_cast<std::uint32_t>(body.size() + 12);
    put_u32(b, type);
    put_u32(b, total);
    b.insert(b.end(), body.begin(), body.end());
    put_u32(b, total);
    return b;
}
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kInbound = 1;
constexpr std::uint32_t kOutbound = 2;
} // namespace

// Both decoders feed good frames into frame(), the same method that takes already decoded frames
// from PppTap. The callbacks hold this, so the object must not move.
PppCapture::PppCapture(const std::filesystem::path& path)
    : path_(path), to_network_({},
                               [this](std::span<const std::uint8_t> f, hdlc::FrameStatus status) {
                                   if (status == hdlc::FrameStatus::Good) {
                                       frame(Direction::ToNetwork, f, time_);
                                   }
                               }),
      to_terminal_({}, [this](std::span<const std::uint8_t> f, hdlc::FrameStatus status) {
          if (status == hdlc::FrameStatus::Good) {
              frame(Direction::ToTerminal, f, time_);
          }
      }) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        throw std::runtime_error("cannot create " + path.string());
    }
    std::vector<std::uint8_t> shb;
    put_u32(shb, 0x1A2B3C4D);
    put_u16(shb, 1);
    put_u16(shb, 0);
    // The 64-bit length is all ones, as the final size is not known when the header is written.
    put_u32(shb, 0xFFFFFFFF); // section length unknown
    put_u32(shb, 0xFFFFFFFF);
    std::vector<std::uint8_t> idb;
    put_u16(idb, static_cast<std::uint16_t>(kLinkTypePpp));
    put_u16(idb, 0);
    put_u32(idb, 0); // no snapshot limit
    put_u16(idb, 9); // if_tsresol
    put_u16(idb, 1);
    idb.push_back(7); // 10^-7 s: 100 ns
    idb.insert(idb.end(), 3, 0);
    put_u32(idb, 0); // end of options
    for (const auto& block :
         {pcapng_block(kSectionHeader, shb), pcapng_block(kInterfaceDescription, idb)}) {
        std::fwrite(block.data(), 1, block.size(), file_);
    }
}

PppCapture::~PppCapture() {
    close();
}

// Can be called repeatedly, and the destructor relies on that. The null pointer also makes frame()
// ignore whatever arrives after closing.
void PppCapture::close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

void PppCapture::frame(Direction direction, std::span<const std::uint8_t> frame,
                       std::int64_t time) {
    if (file_ == nullptr) {
        return;
    }
    std::vector<std::uint8_t> body;
    const auto stamp = static_cast<std::uint64_t>(time);
    put_u32(body, 0); // interface 0
    // The time goes in undivided, high half first, because the interface block declares the same
    // 100 ns resolution.
    put_u32(body, static_cast<std::uint32_t>(stamp >> 32));
    put_u32(body, static_cast<std::uint32_t>(stamp));
    put_u32(body, static_cast<std::uint32_t>(frame.size()));
    put_u32(body, static_cast<std::uint32_t>(frame.size()));
    body.insert(body.end(), frame.begin(), frame.end());
    // Options follow the data and must start on a multiple of 4, so padding cannot wait for
    // pcapng_block(). A 5-octet frame makes 25 octets, padded to 28; 12 octets of options give 40,
    // and the block is 52 long. The length fields still say 5.
    while (body.size() % 4 != 0) {
        body.push_back(0);
    }
    put_u16(body, 2); // epb_flags
    put_u16(body, 4);
    // Here the direction is seen from the terminal: towards the network is outbound, the opposite
    // of the view in LineTap::on_d_frame().
    put_u32(body, direction == Direction::ToNetwork ? kOutbound : kInbound);
    put_u32(body, 0); // end of options
    const auto block = pcapng_block(kEnhancedPacket, body);
    std::fwrite(block.data(), 1, block.size(), file_);
    // Frames are few beside the channel's octets: each is on disk at once,
    // so that the file can be read while the machine still runs.
    std::fflush(file_);
    ++records_;
}

void PppCapture::octets(Direction direction, std::span<const std::uint8_t> octets,
                        std::int64_t time) {
    time_ = time;
    (direction == Direction::ToNetwork ? to_network_ : to_terminal_).push(octets);
}

PppTap::PppTap(kernel::Kernel& kernel, const Line& line, const std::filesystem::path& directory)
    : kernel_(kernel), line_(line) {
    for (std::size_t c = 0; c < kBChannels; ++c) {
        captures_[c] = std::make_unique<PppCapture>(
            directory / (line.name() + "-B" + std::to_string(c + 1) + "-ppp.pcapng"));
    }
}

void PppTap::on_b_block(const Line&, BChannel channel, Direction direction,
                        std::span<const std::uint8_t> octets) {
    const auto c = static_cast<std::size_t>(channel);
    // While a channel is marked as carried, its frames come ready-made through
    // on_carried_ppp_frame(). Decoding its octets as well could record the same frame twice.
    if (!carried_[c]) {
        captures_[c]->octets(direction, octets, kernel_.uptime());
    }
}

void PppTap::on_carried_ppp(const Line& line, BChannel channel, bool carried) {
    // Lines are told apart by address; news about another line must not change this tap's flags.
    if (&line == &line_) {
        carried_[static_cast<std::size_t>(channel)] = carried;
    }
}

void PppTap::on_carried_ppp_frame(const Line& line, BChannel channel, Direction direction,
                                  std::span<const std::uint8_t> frame) {
    if (&line == &line_) {
        captures_[static_cast<std::size_t>(channel)]->frame(direction, frame, kernel_.uptime());
    }
}

} // namespace orva::models
