// A setup information file as the uninstaller's sweep reads it, against
// the built-in ids: the scan reads only what it is given, and the answer
// does not depend on how the file is cut into chunks.
//
// The input: one byte, the chunk size less 1, then the file's bytes.
#include "clean.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva::uninstall;
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = std::size_t{data[0]} + 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    InfScan scan("ORV0100", "ISAPNP\\ORV0108");
    LineReader reader(scan);
    for (std::size_t at = 0; at < text.size() && !scan.Found(); at += chunk) {
        reader.Feed(text.data() + at, text.size() - at < chunk ? text.size() - at : chunk);
    }
    reader.Finish();
    if (scan.Found() != InfNamesAdapter(text, "ORV0100", "ISAPNP\\ORV0108")) {
        std::abort();
    }
    return 0;
}
