/* The Win32 seam of the record time: the FILETIME in local time, as the
   system converts it. */
#include <windows.h>

#include "logview.h"

namespace orva::logview {

RecordTime RecordLocalTime(std::uint64_t fileTime) {
    FILETIME utc;
    utc.dwLowDateTime = static_cast<DWORD>(fileTime);
    utc.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    FILETIME local;
    SYSTEMTIME t{};
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t)) {
        return {0, 0, 0, 0};
    }
    return {t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

} // namespace orva::logview
