// The bridge protocol's reading on any byte stream, as a program (or
// anything else on the loopback address) may send it to the machine, and as
// the machine's answers reach a program: the stream is cut into frames, and
// every frame that reads as a request or an answer must write back to the
// same bytes.
#include "orva/bridge/protocol.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "bridge protocol: %s\n", what);
    std::abort();
}

void same_frame(const orva::bridge::Bytes& written, const orva::bridge::Bytes& body,
                const char* what) {
    if (written.size() != body.size() + 4 ||
        !std::equal(body.begin(), body.end(), written.begin() + 4)) {
        broken(what);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva::bridge;
    FrameSplitter splitter;
    // Fed in two pieces, as a stream arrives.
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    splitter.feed({data, cut});
    for (int piece = 0; piece < 2; ++piece) {
        while (std::optional<Bytes> body = splitter.next()) {
            if (body->empty() || body->size() > kMaxFrame) {
                broken("a frame outside the limits was handed out");
            }
            auto request = decode_request(*body);
            if (auto* r = std::get_if<Request>(&request)) {
                same_frame(encode(*r), *body, "a request did not write back to its bytes");
            }
            auto answer = decode_answer(*body);
            if (auto* a = std::get_if<Answer>(&answer)) {
                same_frame(encode(*a), *body, "an answer did not write back to its bytes");
            }
        }
        if (piece == 0) {
            splitter.feed({data + cut, size - cut});
        }
    }
    return 0;
}
