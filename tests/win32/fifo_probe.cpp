// What a round trip through a pair of Unix FIFOs costs a Win32 program
// under Wine: the program writes a frame into one FIFO, a native process
// echoes it into the other, the program reads it back. Both are opened with
// CreateFileA on their Z: paths, without overlapped I/O. Prints the median
// and 99th percentile in microseconds. Not a test. With "-" for FROM-ECHO
// it only writes (a native reader drains the FIFO): writes longer than the
// FIFO holds must wait for room.
//
//   fifo_probe TO-ECHO FROM-ECHO|- [COUNT] [BYTES]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::printf("usage: fifo_probe TO-ECHO FROM-ECHO|- [COUNT] [BYTES]\n");
        return 2;
    }
    const int count = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2000;
    const DWORD bytes = argc > 4 ? static_cast<DWORD>(std::max(1, std::atoi(argv[4]))) : 64;
    HANDLE out = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool echo = std::string_view(argv[2]) != "-";
    HANDLE in = !echo ? nullptr
                      : CreateFileA(argv[2], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) {
        std::printf("FAILED open (%lu)\n", GetLastError());
        return 1;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    std::vector<char> frame(bytes, 'x');
    std::vector<char> back(bytes);
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        LARGE_INTEGER begin;
        LARGE_INTEGER end;
        QueryPerformanceCounter(&begin);
        DWORD done = 0;
        if (!WriteFile(out, frame.data(), bytes, &done, nullptr) || done != bytes) {
            std::printf("FAILED write (%lu)\n", GetLastError());
            return 1;
        }
        for (DWORD got = 0; echo && got < bytes; got += done) {
            if (!ReadFile(in, back.data() + got, bytes - got, &done, nullptr) || done == 0) {
                std::printf("FAILED read (%lu)\n", GetLastError());
                return 1;
            }
        }
        QueryPerformanceCounter(&end);
        micros.push_back(static_cast<double>(end.QuadPart - begin.QuadPart) * 1e6 /
                         static_cast<double>(frequency.QuadPart));
    }
    if (echo) {
        CloseHandle(in);
    }
    CloseHandle(out);
    std::sort(micros.begin(), micros.end());
    std::printf("FIFO %s of %lu bytes: median %.0f us, p99 %.0f us (%d)\n",
                echo ? "round trip" : "write", bytes, micros[micros.size() / 2],
                micros[micros.size() * 99 / 100], count);
    std::printf("OK\n");
    return 0;
}
