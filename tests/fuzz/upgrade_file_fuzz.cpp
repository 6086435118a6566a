// The update tool's firmware file reader on any text: a file it takes must
// come out as blocks of whole lines, none above the block limit, holding
// every record it counted; a file it refuses has no blocks and a fault
// text that names the line. The first three bytes are also read as the
// adapter's version bytes.
#include "firmware_file.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace orva::upgrade;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const FirmwareFile file = ReadFirmwareFile(text);
    if (size >= 3) {
        check(!VersionText(data).empty());
    }
    if (file.fault != FileFault::none) {
        check(file.blocks.empty());
        check(!FaultText(file).empty());
        return 0;
    }
    check(!file.blocks.empty());
    std::uint32_t lines = 0;
    std::size_t bytes = 0;
    for (const std::string& block : file.blocks) {
        check(!block.empty() && block.size() <= BLOCK_LIMIT && block.back() == '\n');
        check(block[0] == 'S');
        for (char c : block) {
            lines += c == '\n';
            check(c != '\r');
        }
        bytes += block.size();
    }
    check(lines == file.records);
    check(bytes <= size + 1);
    check(file.version.empty() || file.version.size() == 5);
    return 0;
}
