/* Orvclean, the uninstaller of a Windows 98 machine: deletes the files of
   the list file "orvlist" in the current directory (or of the built-in
   list without one), then every setup information file of the Windows
   directory's "inf\other" and "inf\oem*" that names the adapter, then the
   adapter's device class key. The exit code is the result of the key's
   deletion: 0, or the Win32 error (2 when it is gone already, 5 when the
   caller may not delete it). A line of the list file that is refused is
   reported after the banner; nothing else is printed. */
#include <windows.h>

#include "orva/win32/redirect.h"

#include "clean.h"

#include <cstdio>
#include <string>

namespace {

using namespace orva::uninstall;

/* Reads a file in chunks into `reader` until it ends, the read fails or
   the end mark was seen. */
void ReadAll(HANDLE file, LineReader& reader, const InfScan* scan) {
    char chunk[kChunkSize];
    DWORD got = 0;
    while (!reader.Ended() && (scan == nullptr || !scan->Found()) &&
           ::ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        reader.Feed(chunk, got);
    }
    reader.Finish();
}

void Sweep(const std::string& directory, const char* pattern, const Plan& plan) {
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA((directory + pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        /* "*.inf" also matches a longer extension through its short name. */
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            !IsInfName(found.cFileName)) {
            continue;
        }
        const std::string path = directory + found.cFileName;
        if (path.size() >= kMaxPath) {
            continue;
        }
        HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            continue;
        }
        InfScan scan(plan.firstId, plan.secondId);
        LineReader reader(scan);
        ReadAll(file, reader, &scan);
        ::CloseHandle(file);
        if (scan.Found()) {
            DeleteFileA(path.c_str());
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

} // namespace

int main() {
    std::fputs(kBanner, stdout);
    char windows[MAX_PATH] = {};
    const UINT windowsLength = GetWindowsDirectoryA(windows, sizeof windows);
    char current[MAX_PATH] = {};
    const DWORD currentLength = GetCurrentDirectoryA(sizeof current, current);
    if (windowsLength == 0 || windowsLength >= sizeof windows) {
        return static_cast<int>(ERROR_PATH_NOT_FOUND);
    }
    std::string w = windows;
    if (!w.empty() && w.back() == '\\') {
        w.pop_back();
    }
    std::string listPath =
        currentLength > 0 && currentLength < sizeof current ? std::string(current) : std::string();
    if (!listPath.empty() && listPath.back() == '\\') {
        listPath.pop_back();
    }
    listPath += kListFileName;
    HANDLE list = ::CreateFileA(listPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    Plan plan;
    if (list == INVALID_HANDLE_VALUE) {
        plan = BuiltInPlan(w);
    } else {
        ListParser parser(w);
        LineReader reader(parser);
        ReadAll(list, reader, nullptr);
        ::CloseHandle(list);
        plan = std::move(parser.plan());
        for (const Refused& r : plan.refused) {
            std::printf("orvlist line %u refused: %s\n", static_cast<unsigned>(r.line),
                        r.why.c_str());
        }
    }
    for (const std::string& file : plan.files) {
        DeleteFileA(file.c_str());
    }
    Sweep(w + "\\inf\\other\\", "*.inf", plan);
    Sweep(w + "\\inf\\", "oem*.inf", plan);
    std::fflush(stdout);
    return static_cast<int>(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kClassKey));
}
