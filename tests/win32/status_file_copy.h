// The status file as the Win32 test programs read it: a copy of the whole
// file from the temporary folder, walked record by record from head. The
// copy is checked (CheckStatusRing) before it is walked.
#pragma once

#include <windows.h>

#include "orva/win32/redirect.h"

#include "orva/monitor.h"
#include "status_file.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orva::win32_test {

using namespace orva::monitor;

// The status file as it lies on disk, whole.
inline bool read_status_file(std::vector<std::uint8_t>& image) {
    char folder[MAX_PATH];
    GetTempPathA(sizeof folder, folder);
    std::string path(folder);
    path.append(kStatusFileName);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    image.assign(kStatusMappingSize, 0);
    DWORD got = 0;
    const BOOL ok = ReadFile(file, image.data(), static_cast<DWORD>(image.size()), &got, nullptr);
    CloseHandle(file);
    return ok && got == image.size();
}

// Every record from head, in order.
template <class Fn> void walk(std::vector<std::uint8_t>& image, Fn&& fn) {
    const StatusView view{reinterpret_cast<StatusFileHeader*>(image.data()),
                          image.data() + kStatusHeaderSize};
    std::uint32_t offset = view.header->head;
    for (std::uint32_t i = 0; i < view.header->count; ++i) {
        std::int32_t sequence;
        std::memcpy(&sequence, view.ring + offset, 4);
        if (sequence == kStatusWrapMarker) {
            offset = 0;
        }
        StatusRecord record;
        std::memcpy(&record, view.ring + offset, sizeof record);
        fn(record, view.ring + offset + sizeof record);
        offset += sizeof record + record.length;
    }
}

} // namespace orva::win32_test
