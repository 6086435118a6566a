// What the CAPI test application and the CAPI benchmark share: CAPI
// messages built and read byte by byte, and one application registered
// through CAPI2032 with a thread that takes its messages.
//
// An application's puts and gets share one overlapped record in the
// library, so they never run at once: the application's lock is held around
// each of them. Only CAPI_WAIT_FOR_SIGNAL, which has a record of its own,
// runs outside it.
#pragma once

#include <windows.h>

#include "capi2032.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace capi_app {

using Bytes = std::vector<std::uint8_t>;

inline constexpr DWORD kQueueEmpty = 0x1104;
inline constexpr DWORD kIllegalApplication = 0x1101;

// Commands and subcommands.
inline constexpr std::uint8_t kConnect = 0x02, kConnectActive = 0x03, kDisconnect = 0x04,
                              kListen = 0x05, kInfo = 0x08, kConnectB3 = 0x82,
                              kConnectB3Active = 0x83, kDisconnectB3 = 0x84, kDataB3 = 0x86;
inline constexpr std::uint8_t kReq = 0x80, kConf = 0x81, kInd = 0x82, kResp = 0x83;

// DATA_B3 fields: Data (32 bits), DataLength, DataHandle, Flags, Data64.
inline constexpr std::size_t kDataOffset = 12, kLengthOffset = 16, kHandleOffset = 18,
                             kData64Offset = 22, kDataB3Size = 30;

inline std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(get16(p)) | static_cast<std::uint32_t>(get16(p + 2)) << 16;
}
inline void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// A message: the 8-byte header, the address and the parameters.
inline Bytes message(std::uint32_t applid, std::uint8_t command, std::uint8_t subcommand,
                     std::uint16_t number, std::uint32_t address, const Bytes& parameters) {
    Bytes m(12 + parameters.size(), 0);
    std::copy(parameters.begin(), parameters.end(), m.begin() + 12);
    put16(m.data() + 2, applid);
    m[4] = command;
    m[5] = subcommand;
    put16(m.data() + 6, number);
    put32(m.data() + 8, address);
    put16(m.data(), static_cast<std::uint32_t>(m.size()));
    return m;
}

// A DATA_B3_REQ of `length` bytes at `data` (both Data fields set).
inline Bytes data_b3_req(std::uint32_t applid, std::uint16_t number, std::uint32_t ncci,
                         const std::uint8_t* data, std::size_t length, std::uint16_t handle) {
    Bytes m = message(applid, kDataB3, kReq, number, ncci, Bytes(kDataB3Size - 12, 0));
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    put32(m.data() + kDataOffset, static_cast<std::uint32_t>(address));
    put16(m.data() + kLengthOffset, static_cast<std::uint32_t>(length));
    put16(m.data() + kHandleOffset, handle);
    const std::uint64_t wide = address;
    std::memcpy(m.data() + kData64Offset, &wide, sizeof wide);
    return m;
}

// The data a received DATA_B3_IND points at: Data64 when the message has
// it, else the 32-bit Data field.
inline const std::uint8_t* data_of(const std::uint8_t* m) {
    std::uint64_t wide = 0;
    if (get16(m) >= kDataB3Size) {
        std::memcpy(&wide, m + kData64Offset, sizeof wide);
    }
    if (wide == 0) {
        wide = get32(m + kDataOffset);
    }
    return reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(wide));
}

// The controller of the board with that name (its card index plus 1); 0
// when none has it.
std::uint32_t controller_of(const char* name);

inline bool is(const Bytes& m, std::uint8_t command, std::uint8_t subcommand) {
    return m.size() >= 8 && m[4] == command && m[5] == subcommand;
}

// One application of this process on one controller.
struct App {
    std::string name;
    DWORD id = 0;
    std::uint32_t controller = 0;
    // Incoming calls are answered with this B protocol; empty: ignored.
    Bytes answer_with;

    std::mutex lock;
    std::condition_variable changed;
    // Guarded by `lock`:
    std::vector<Bytes> got;    // every message, in order (DATA_B3_IND without its data)
    std::vector<Bytes> frames; // each DATA_B3_IND's data
    bool data_in_block = true; // every DATA_B3_IND's data lay outside the receive buffer
    // With hold_data set, DATA_B3_INDs are kept unanswered in `held`, with
    // where their data lay and a copy of it as it was then.
    struct Held {
        const std::uint8_t* data;
        Bytes copy;
        std::uint32_t ncci;
        std::uint16_t handle;
    };
    bool hold_data = false;
    std::vector<Held> held;
    // Counts kept for a benchmark: DATA_B3_CONFs with info 0, received data
    // octets, and of those the ones `payload` takes for the sender's (all
    // when it is null). With keep_frames clear the data is only counted.
    std::uint64_t data_confs = 0;
    std::uint64_t data_octets = 0;
    std::uint64_t payload_octets = 0;
    bool (*payload)(std::uint8_t) = nullptr;
    bool keep_frames = true;
    std::int64_t last_data_ticks = 0; // QueryPerformanceCounter at the last DATA_B3_IND
    std::uint32_t plci = 0;
    std::uint32_t ncci = 0;
    std::uint16_t number = 1;
    DWORD failed = 0; // a get or an answer that failed, or the wait's error
    bool stopping = false;
    HANDLE thread = nullptr;

    // The count of messages of a command and subcommand (lock held).
    std::size_t count(std::uint8_t command, std::uint8_t subcommand) const {
        std::size_t n = 0;
        for (const Bytes& m : got) {
            n += is(m, command, subcommand) ? 1 : 0;
        }
        return n;
    }

    // Puts a message with the next message number; its result.
    DWORD put(std::uint8_t command, std::uint8_t subcommand, std::uint32_t address,
              const Bytes& parameters) {
        std::lock_guard guard(lock);
        return put_locked(message(id, command, subcommand, number++, address, parameters));
    }
    DWORD put_locked(Bytes m) { return CAPI_PUT_MESSAGE(id, m.data()); }

    // Waits until `ready` holds (called with the lock held), at most `ms`.
    template <typename Ready> bool wait_until(Ready ready, int ms) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return ready(); });
    }

    // A LISTEN_REQ for every call of every service on the controller.
    DWORD listen();
    // Starts the thread that waits for, takes and answers the messages.
    bool start();
    // Ends the thread: the confirmation of a second LISTEN_REQ wakes its
    // wait. False when it did not end.
    bool stop();

  private:
    static DWORD WINAPI pump_entry(LPVOID self);
    void pump();
    void take(const std::uint8_t* m); // lock held
};

} // namespace capi_app
