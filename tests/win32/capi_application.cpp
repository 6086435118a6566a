/*
 * Finds a board's controller and runs an application's message thread. Register `id` and set
 * `controller` before start(): pump() waits on that id, then drains the queue with `lock` held,
 * passing each message to take(). take() records it, tracks the PLCI and NCCI, counts data and
 * answers indications, and waiters on `changed` are woken after each drain. stop() sets a flag and
 * then needs a message to arrive before the thread sees it.
 */
#include "capi_application.h"

namespace capi_app {

namespace {

// The receive buffer the library hands out holds a message and its data.
constexpr std::size_t kGetBufferSize = 2560;

// The length goes in one byte, so an element must stay under 255 bytes; a 9-byte B protocol
// appends 10 bytes, the first being 9.
void put_struct(Bytes& out, const Bytes& element) {
    out.push_back(static_cast<std::uint8_t>(element.size()));
    out.insert(out.end(), element.begin(), element.end());
}

} // namespace

std::uint32_t controller_of(const char* name) {
    const DWORD cards = CAPI_MANUFACTURER_GET_CARD_NUM();
    for (DWORD i = 0; i < cards; ++i) {
        char card[64] = {};
        if (CAPI_MANUFACTURER_GET_CARD_NAME(i, card, sizeof card) == 1 &&
            std::strcmp(card, name) == 0) {
            return i + 1;
        }
    }
    return 0;
}

DWORD App::listen() {
    Bytes p(4, 0);
    put32(p.data(), 0);                          // no information elements
    p.insert(p.end(), {0xFF, 0xFF, 0xFF, 0x1F}); // every CIP value
    p.insert(p.end(), {0, 0, 0, 0, 0, 0});       // CIP mask 2, calling number, subaddress
    return put(kListen, kReq, controller, p);
}

bool App::start() {
    // The thread keeps this pointer, so the App must not move or be destroyed while it runs.
    thread = CreateThread(nullptr, 0, &App::pump_entry, this, 0, nullptr);
    return thread != nullptr;
}

bool App::stop() {
    {
        // Released before listen(), whose put() takes the same non-recursive mutex. The flag is
        // set first so that the wake-up finds it.
        std::lock_guard guard(lock);
        stopping = true;
    }
    if (listen() != 0) {
        return false;
    }
    const bool ended = WaitForSingleObject(thread, 20000) == WAIT_OBJECT_0;
    CloseHandle(thread);
    thread = nullptr;
    return ended;
}

DWORD WINAPI App::pump_entry(LPVOID self) {
    static_cast<App*>(self)->pump();
    return 0;
}

void App::pump() {
    for (;;) {
        const DWORD waited = CAPI_WAIT_FOR_SIGNAL(id);
        std::lock_guard guard(lock);
        if (stopping) {
            break;
        }
        if (waited != 0) {
            failed = waited;
            break;
        }
        // One signal may stand for several messages, so the queue is emptied before the next wait.
        // A failure set by take() is looked at only afterwards.
        for (;;) {
            void* m = nullptr;
            const DWORD status = CAPI_GET_MESSAGE(id, &m);
            if (status == kQueueEmpty) {
                break;
            }
            if (status != 0 || m == nullptr) {
                // 1 marks a get that succeeded without a message; take() uses 2 for a bad length,
                // 3 for a failed answer and 4 for a short DATA_B3_IND.
                failed = status != 0 ? status : 1;
                break;
            }
            take(static_cast<const std::uint8_t*>(m));
        }
        changed.notify_all();
        if (failed != 0) {
            break;
        }
    }
    // Wakes waiters after the early exits too, which skip the notify in the loop.
    changed.notify_all();
}

void App::take(const std::uint8_t* m) {
    const std::uint16_t length = get16(m);
    if (length < 12 || length > kGetBufferSize) {
        failed = 2;
        return;
    }
    Bytes copy(m, m + length);
    const std::uint8_t command = m[4];
    const std::uint8_t subcommand = m[5];
    const std::uint16_t msgno = get16(m + 6);
    const std::uint32_t address = get32(m + 8);
    if (keep_frames || command != kDataB3) {
        got.push_back(copy);
    }
    // An answer repeats the indication's number and address. It uses put_locked() because pump()
    // already holds the lock, which put() would take again.
    const auto respond = [&](const Bytes& parameters) {
        if (put_locked(message(id, command, kResp, msgno, address, parameters)) != 0) {
            failed = 3;
        }
    };
    if (subcommand == kConf) {
        // Info follows the address at offset 12, but in a DATA_B3_CONF the handle comes first and
        // Info is at 14.
        const bool ok = length >= 14 && get16(m + 12) == 0;
        if (command == kDataB3 && length >= 16 && get16(m + 14) == 0) {
            ++data_confs;
        }
        if (command == kConnect && ok) {
            plci = address;
        } else if (command == kConnectB3 && ok) {
            ncci = address;
        }
        return;
    }
    if (subcommand != kInd) {
        return;
    }
    switch (command) {
    case kConnect:
        if (!answer_with.empty()) {
            plci = address;
            // Reject 0 accepts the call; the four zeros after the B protocol are empty structures.
            // A 9-byte protocol makes 16 parameter bytes.
            Bytes p = {0, 0};
            put_struct(p, answer_with);
            p.insert(p.end(), {0, 0, 0, 0});
            respond(p);
        } else {
            respond({1, 0, 0, 0, 0, 0, 0}); // ignored
        }
        break;
    case kConnectB3:
        ncci = address;
        respond({0, 0, 0});
        break;
    case kConnectB3Active:
        ncci = address;
        respond({});
        break;
    case kDataB3: {
        if (length < kHandleOffset + 2) {
            failed = 4;
            return;
        }
        // CAPI 2.0: the data lies in a block of its own, valid until the
        // DATA_B3_RESP, not in the buffer the next get reuses.
        const std::uint16_t data_length = get16(m + kLengthOffset);
        const std::uint8_t* data = data_of(m);
        if (data == nullptr || (data >= m && data < m + kGetBufferSize)) {
            data_in_block = false;
        } else {
            data_octets += data_length;
            LARGE_INTEGER ticks;
            QueryPerformanceCounter(&ticks);
            last_data_ticks = ticks.QuadPart;
            if (payload == nullptr) {
                payload_octets += data_length;
            } else {
                payload_octets +=
                    static_cast<std::uint64_t>(std::count_if(data, data + data_length, payload));
            }
            if (keep_frames) {
                frames.emplace_back(data, data + data_length);
            }
        }
        // No answer goes out here, so the entry keeps the NCCI and handle a later DATA_B3_RESP
        // needs. Null data gives an empty copy.
        if (hold_data) {
            held.push_back({data, Bytes(data, data + (data != nullptr ? data_length : 0)), address,
                            get16(m + kHandleOffset)});
            break;
        }
        respond({m[kHandleOffset], m[kHandleOffset + 1]});
        break;
    }
    case kDisconnectB3:
        ncci = 0;
        respond({});
        break;
    case kDisconnect:
        // Zero means no connection, which is what callers wait for after a disconnect.
        plci = 0;
        respond({});
        break;
    case 0x80: // FACILITY: its selector and an empty parameter
        respond(length >= 14 ? Bytes{m[12], m[13], 0} : Bytes{0, 0, 0});
        break;
    default: // CONNECT_ACTIVE, INFO, ...
        respond({});
        break;
    }
}

} // namespace capi_app
