// The HDLC decoder receiving any line octets, as a chip model or a B-channel
// peer hands them over. The first byte chooses the configuration: bit 0 the
// bit order, bit 1 no check sequence, bits 2-7 the longest frame (x 8 + 3
// octets, so that short limits are tried). The rest is pushed in runs whose
// lengths come from the input, so frames cross push boundaries at any bit.
//
// Each frame that decodes Good must survive the way back: encoded again and
// decoded, it gives the same octets and Good once more.
#include "orva/models/hdlc.h"

#include "fuzz_input.h"

#include <cstdlib>
#include <vector>

namespace {

using namespace orva::models::hdlc;

Octets decode_one(const Config& config, const Octets& line, FrameStatus& status, int& frames) {
    Octets out;
    frames = 0;
    Decoder decoder(config, [&](std::span<const std::uint8_t> octets, FrameStatus s) {
        ++frames;
        status = s;
        out.assign(octets.begin(), octets.end());
    });
    decoder.push(line);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input in(data, size);
    const std::uint8_t head = in.u8();
    Config config;
    config.order = (head & 1) ? BitOrder::LsbFirst : BitOrder::MsbFirst;
    config.fcs = (head & 2) ? Fcs::None : Fcs::Crc16;
    config.max_frame_octets = static_cast<std::size_t>(head >> 2) * 8 + 3;

    std::vector<Octets> good;
    Decoder decoder(config, [&](std::span<const std::uint8_t> octets, FrameStatus status) {
        // A frame the decoder passes, check sequence included, keeps to the
        // limit.
        const std::size_t fcs_octets = config.fcs == Fcs::Crc16 ? 2 : 0;
        const bool checked = status == FrameStatus::Good || status == FrameStatus::BadFcs;
        if (checked && octets.size() + fcs_octets > config.max_frame_octets)
            std::abort();
        if (status == FrameStatus::Good)
            good.emplace_back(octets.begin(), octets.end());
    });
    while (!in.empty()) {
        const std::size_t run = in.u8() % 64 + 1;
        decoder.push(in.bytes(run));
    }

    for (const Octets& frame : good) {
        Encoder encoder(config);
        encoder.frame(frame);
        Octets line = encoder.take();
        // A closing flag and idle fill after it so that the frame ends.
        Encoder idle(config);
        std::vector<std::uint8_t> fill(4);
        idle.read(fill);
        line.insert(line.end(), fill.begin(), fill.end());
        FrameStatus status = FrameStatus::Aborted;
        int frames = 0;
        const Octets again = decode_one(config, line, status, frames);
        if (frames != 1 || status != FrameStatus::Good || again != frame)
            std::abort();
    }
    return 0;
}
