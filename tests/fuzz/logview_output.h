// What the log viewer's fuzz targets check on the decoders' output: the
// counted lines lie inside the line buffer and each segment's text ends
// inside it (the sanitizers see the writes themselves).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logview.h"

namespace orva::fuzz {

[[noreturn]] inline void logview_broken(const char* what) {
    std::fprintf(stderr, "log viewer: %s\n", what);
    std::abort();
}

inline void check_lines(const std::uint8_t* buffer, std::uint16_t count) {
    using namespace orva::logview;
    const std::uint8_t* end = buffer + LINE_BUFFER_SIZE;
    const std::uint8_t* at = buffer;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (end - at < static_cast<std::ptrdiff_t>(DISPLAY_LINE_HEAD_SIZE)) {
            logview_broken("a line head lies past the line buffer");
        }
        const auto* line = reinterpret_cast<const DisplayLine*>(at);
        const std::uint8_t* segment = FirstSegment(line);
        for (int s = 0; s < line->segmentCount; ++s) {
            if (end - segment <= static_cast<std::ptrdiff_t>(SEGMENT_HEAD_SIZE) ||
                std::memchr(segment + SEGMENT_HEAD_SIZE, 0,
                            static_cast<std::size_t>(end - segment) - SEGMENT_HEAD_SIZE) ==
                    nullptr) {
                logview_broken("a segment runs past the line buffer");
            }
            segment = NextSegment(segment);
        }
        at = segment;
    }
}

} // namespace orva::fuzz
