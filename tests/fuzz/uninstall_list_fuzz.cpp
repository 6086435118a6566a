// The uninstaller's list file, in chunks as the program reads it: every
// file it would delete lies below the Windows directory, is shorter than
// MAX_PATH and holds no "..", and every id it keeps is of hardware-id
// shape.
//
// The input: one byte, the chunk size less 1 (the program reads 1024),
// then the list file's bytes.
#include "clean.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva::uninstall;
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = std::size_t{data[0]} + 1;
    const std::string windows = "C:\\WINDOWS";
    ListParser parser(windows);
    LineReader reader(parser);
    for (std::size_t at = 1; at < size && !reader.Ended(); at += chunk) {
        const std::size_t n = size - at < chunk ? size - at : chunk;
        reader.Feed(reinterpret_cast<const char*>(data + at), n);
    }
    reader.Finish();
    const Plan& plan = parser.plan();
    for (const std::string& file : plan.files) {
        if (file.size() >= kMaxPath || file.rfind(windows + "\\", 0) != 0 ||
            file.find("..") != std::string::npos || file.find('/') != std::string::npos ||
            file.find(':', 2) != std::string::npos) {
            std::abort();
        }
    }
    for (const std::string* id : {&plan.firstId, &plan.secondId}) {
        if (!id->empty() && !IsHardwareId(*id)) {
            std::abort();
        }
    }
    return 0;
}
