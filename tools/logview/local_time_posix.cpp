/* The native seam of the record time: the C library's local time of the
   FILETIME's second (the tests run with TZ=UTC). */
#include <ctime>

#include "logview.h"

namespace orva::logview {

namespace {
constexpr std::uint64_t FILETIME_TICKS_PER_SECOND = 10000000;
constexpr std::uint64_t FILETIME_UNIX_EPOCH_SECONDS = 11644473600;
} // namespace

RecordTime RecordLocalTime(std::uint64_t fileTime) {
    const std::uint64_t seconds = fileTime / FILETIME_TICKS_PER_SECOND;
    const int milliseconds = static_cast<int>(fileTime % FILETIME_TICKS_PER_SECOND / 10000);
    const std::time_t unix = seconds >= FILETIME_UNIX_EPOCH_SECONDS
                                 ? static_cast<std::time_t>(seconds - FILETIME_UNIX_EPOCH_SECONDS)
                                 : 0;
    std::tm local{};
    if (localtime_r(&unix, &local) == nullptr) {
        return {0, 0, 0, milliseconds};
    }
    return {local.tm_hour, local.tm_min, local.tm_sec, milliseconds};
}

} // namespace orva::logview
