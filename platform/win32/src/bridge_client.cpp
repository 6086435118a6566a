// The bridge client: one connection to the machine, read by the callers
// that wait for their answers (and by a thread-pool receiver while
// overlapped requests wait in the machine), and the redirected Win32 calls.
//
// The frames go through a pair of FIFOs that the machine offers after the
// hello, not through the socket: under Wine every send and receive on a
// socket is a request to Wine's server (about five of them per call, some
// 32 us each, measured at 393 us for a CAPI put and get), while ReadFile and
// WriteFile on a FIFO, once Wine holds its Unix descriptor, are plain read()
// and write() in the process: a round trip through two FIFOs and a native
// echo took 26 us with no request to Wine's server. The socket stays open
// for the hello and the secret, and so that the machine sees the program
// go; a program that cannot open the FIFOs (or runs with ORVA_BRIDGE_FIFOS=0)
// keeps its frames on the socket.
// This is the DLL's own source: its functions are the exported ones.
#define ORVA_BRIDGE_BUILD
// Winsock's header comes before the rest of Win32's.
#include <winsock2.h>

#include <windows.h>
#include <winternl.h>

#include "bridge_calls.h"
#include "orva/bridge/protocol.h"
#include "orva/win32/bridge_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace orva::win32 {
namespace {

namespace bridge = orva::bridge;

constexpr LONG kStatusPending = 0x103;
constexpr LONG kStatusDeviceNotConnected = static_cast<LONG>(0xC000009D);
constexpr char kDevicePath[] = "\\\\.\\ISDNORVA";

// The machine's keys below HKEY_LOCAL_MACHINE: device classes, enumeration,
// the driver's service and the CAPI registration.
constexpr const char* kMachineKeys[] = {
    "SYSTEM\\CurrentControlSet\\Control\\Class",
    "SYSTEM\\CurrentControlSet\\Services\\Class",
    "SYSTEM\\CurrentControlSet\\Enum",
    "SYSTEM\\CurrentControlSet\\Services\\ISDNORVA",
    "Enum",
    "SOFTWARE\\CAPI20",
};

bool same_text(const char* a, const char* b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
        const char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
        if (x != y) {
            return false;
        }
        if (x == 0) {
            return true;
        }
    }
    return true;
}

bool is_machine_key(const char* sub_key) {
    if (sub_key == nullptr) {
        return false;
    }
    for (const char* prefix : kMachineKeys) {
        const std::size_t length = std::strlen(prefix);
        if (std::strlen(sub_key) >= length && same_text(sub_key, prefix, length) &&
            (sub_key[length] == 0 || sub_key[length] == '\\')) {
            return true;
        }
    }
    return false;
}

// Win32's slim lock and condition variable for the connection's state:
// under Wine they wait inside the process, where the C++ library's mutex
// and condition variable wait through Wine's server, which costs each
// request several round trips to it.
class SlimMutex {
  public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
    SRWLOCK* native() { return &lock_; }

  private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class SlimCondition {
  public:
    void wait(std::unique_lock<SlimMutex>& lock) {
        SleepConditionVariableSRW(&condition_, lock.mutex()->native(), INFINITE, 0);
    }
    template <typename Ready> void wait(std::unique_lock<SlimMutex>& lock, Ready ready) {
        while (!ready()) {
            wait(lock);
        }
    }
    void notify_all() { WakeAllConditionVariable(&condition_); }

  private:
    CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

// One request on its way: the caller's buffers, and what came back.
struct Call {
    enum class State { Sent, Pending, Done };
    State state = State::Sent;
    void* output = nullptr;
    DWORD output_capacity = 0;
    LPOVERLAPPED overlapped = nullptr;
    HANDLE handle_event = nullptr; // the handle, set when no event is given
    // Answered while its caller waited in issue(): the caller sets the
    // event itself once it has let go of the connection's lock, so that
    // the request to Wine's server this costs is not made under the lock
    // by whichever thread read the answer.
    bool signal_by_caller = false;
    bridge::Done done;
};

// The ntdll call that tells a DLL's detach whether the process is ending.
extern "C" BOOLEAN NTAPI RtlDllShutdownInProgress(void);

// One socket to the machine. Whoever needs an answer reads the socket
// itself, one reader at a time, and completes every call whose answer it
// meets: a caller waiting for its own answer reads it without a hand-off
// to another thread. The receiver, a thread-pool callback, reads only
// while overlapped calls wait in the machine and no caller is reading, so
// that their completion does not wait for the program's next call.
class Connection {
  public:
    ~Connection() { close(); }

    bool connect(std::uint16_t port, const bridge::Secret& secret, std::string& why) {
        // Winsock stays loaded for the life of the process: under Wine a
        // second load of it, after a DLL holding this client was unloaded
        // with it, opens no more connections.
        HMODULE winsock = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "ws2_32.dll", &winsock);
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            why = "no sockets";
            return false;
        }
        // Not overlapped: a blocking receive then waits in the socket
        // itself rather than through an asynchronous request and its wait.
        socket_ = WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (socket_ == INVALID_SOCKET ||
            ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            why = "the machine does not answer on its port";
            close();
            return false;
        }
        BOOL no_delay = TRUE;
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
                   sizeof no_delay);
        if (!send_frame(bridge::encode(bridge::Request{bridge::Hello{bridge::kVersion, secret}}))) {
            why = "the machine closed the connection";
            close();
            return false;
        }
        std::optional<bridge::Answer> answer = read_answer();
        if (!answer) {
            why = "the machine closed the connection";
            close();
            return false;
        }
        if (auto* refused = std::get_if<bridge::Refused>(&*answer)) {
            why = refused->text;
            close();
            return false;
        }
        auto* welcome = std::get_if<bridge::Welcome>(&*answer);
        if (welcome == nullptr) {
            why = "the machine did not welcome the program";
            close();
            return false;
        }
        administrator_ = welcome->privilege != 0;
        const char* fifos = std::getenv("ORVA_BRIDGE_FIFOS");
        if (fifos == nullptr || std::strcmp(fifos, "0") != 0) {
            move_to_fifos();
        }
        receiver_ = CreateThreadpoolWork(&Connection::receive_entry, this, nullptr);
        if (receiver_ == nullptr) {
            why = "no thread for the machine's answers";
            close();
            return false;
        }
        SubmitThreadpoolWork(receiver_);
        return true;
    }

    bool administrator() const { return administrator_; }
    bool alive() {
        std::lock_guard lock(mutex_);
        return !broken_;
    }

    // Sends a request and waits for its first answer: the Done, or a
    // Pending when `call.overlapped` is set (then the call completes when
    // its Done is read). Returns the call's state afterwards.
    Call::State issue(bridge::Request request, const std::shared_ptr<Call>& call) {
        std::uint32_t id = 0;
        {
            std::unique_lock lock(mutex_);
            if (broken_) {
                fail(*call);
                const bool signal = call->signal_by_caller;
                lock.unlock();
                if (signal) {
                    SetEvent(call_event(*call));
                }
                return Call::State::Done;
            }
            id = ++next_id_;
            calls_[id] = call;
        }
        std::visit(
            [id](auto& r) {
                if constexpr (requires { r.id; }) {
                    r.id = id;
                }
            },
            request);
        const bool sent = send_request(bridge::encode(request));
        std::unique_lock lock(mutex_);
        if (!sent) {
            break_all(lock);
        }
        const auto answered = [&] {
            return call->state == Call::State::Done ||
                   (call->state == Call::State::Pending && call->overlapped != nullptr);
        };
        ++callers_;
        while (!answered()) {
            if (reading_) {
                changed_.wait(lock);
                continue;
            }
            read_one(lock);
        }
        --callers_;
        if (callers_ > 0) {
            changed_.notify_all(); // another caller may read now
        }
        wake_receiver();
        const Call::State state = call->state;
        const bool signal = call->signal_by_caller;
        lock.unlock();
        if (signal) {
            SetEvent(call_event(*call));
        }
        return state;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            receiver_wake_.notify_all();
        }
        if (socket_ != INVALID_SOCKET) {
            // Ends a receive that waits; on the FIFOs the machine, seeing the
            // socket and the FIFO of requests end, closes the FIFO of answers.
            shutdown(socket_, SD_BOTH);
        }
        close_fifo(fifo_to_);
        if (receiver_ != nullptr) {
            // The callback returns into the pool, so this needs no loader
            // lock, and a DLL unloading need not wait for a thread's end.
            // When the process ends, its threads are gone, the callback's
            // with them: nothing is waited for then.
            if (!RtlDllShutdownInProgress()) {
                WaitForThreadpoolWorkCallbacks(receiver_, TRUE);
                CloseThreadpoolWork(receiver_);
            }
            receiver_ = nullptr;
        }
        close_fifo(fifo_from_);
        on_fifos_ = false;
        if (socket_ != INVALID_SOCKET) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }

  private:
    static void close_fifo(HANDLE& fifo) {
        if (fifo != nullptr) {
            CloseHandle(fifo);
            fifo = nullptr;
        }
    }

    // Asks the machine for its FIFOs and moves the frames to them; stays on
    // the socket when they are not offered or cannot be opened. Runs before
    // the connection is anyone else's.
    void move_to_fifos() {
        if (!send_frame(bridge::encode(bridge::Request{bridge::OfferFifos{++next_id_}}))) {
            return;
        }
        std::optional<bridge::Answer> answer = read_answer();
        const auto* offer = answer ? std::get_if<bridge::Done>(&*answer) : nullptr;
        if (offer == nullptr || offer->error != 0) {
            return;
        }
        const auto nul = std::find(offer->output.begin(), offer->output.end(), 0);
        if (nul == offer->output.end()) {
            return;
        }
        // Wine's drive Z: is the Unix root.
        const std::string requests = "Z:" + std::string(offer->output.begin(), nul);
        const std::string answers = "Z:" + std::string(nul + 1, offer->output.end());
        HANDLE to = CreateFileA(requests.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE from = CreateFileA(answers.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool opened = to != INVALID_HANDLE_VALUE && from != INVALID_HANDLE_VALUE;
        if (opened) {
            fifo_to_ = to;
            fifo_from_ = from;
        } else {
            for (HANDLE end : {to, from}) {
                if (end != INVALID_HANDLE_VALUE) {
                    CloseHandle(end);
                }
            }
        }
        const std::uint8_t use = opened ? 1 : 0;
        bool moved = send_frame(bridge::encode(bridge::Request{bridge::UseFifos{++next_id_, use}}));
        answer = moved ? read_answer() : std::nullopt;
        const auto* done = answer ? std::get_if<bridge::Done>(&*answer) : nullptr;
        moved = opened && done != nullptr && done->error == 0;
        if (!moved) {
            close_fifo(fifo_to_);
            close_fifo(fifo_from_);
        }
        on_fifos_ = moved;
    }

    static VOID CALLBACK receive_entry(PTP_CALLBACK_INSTANCE instance, PVOID self, PTP_WORK) {
        CallbackMayRunLong(instance);
        static_cast<Connection*>(self)->receive();
    }

    void receive() {
        std::unique_lock lock(mutex_);
        for (;;) {
            receiver_wake_.wait(lock, [&] { return closing_ || broken_ || receiver_needed(); });
            if (closing_ || broken_) {
                return;
            }
            read_one(lock);
        }
    }

    // Whether overlapped calls wait for answers that no caller will read.
    bool receiver_needed() const { return unwaited_ > 0 && !reading_ && callers_ == 0; }

    // The receiver sleeps on a condition of its own, woken only when it has
    // work: not at every answer a caller reads.
    void wake_receiver() {
        if (receiver_needed()) {
            receiver_wake_.notify_all();
        }
    }

    // Reads one answer with the lock released and completes its call.
    void read_one(std::unique_lock<SlimMutex>& lock) {
        reading_ = true;
        lock.unlock();
        std::optional<bridge::Answer> answer = read_answer();
        lock.lock();
        reading_ = false;
        dispatch(answer, lock);
    }

    // Completes the call an answer belongs to.
    void dispatch(std::optional<bridge::Answer>& answer, std::unique_lock<SlimMutex>& lock) {
        if (!answer) {
            break_all(lock);
            return;
        }
        if (auto* pending = std::get_if<bridge::PendingNote>(&*answer)) {
            auto found = calls_.find(pending->id);
            if (found != calls_.end() && found->second->state == Call::State::Sent) {
                Call& call = *found->second;
                call.state = Call::State::Pending;
                if (call.overlapped != nullptr) {
                    // Not signalled while the request waits; a call answered
                    // at once only sets its event.
                    ResetEvent(call_event(call));
                    ++unwaited_;
                }
            }
        } else if (auto* done = std::get_if<bridge::Done>(&*answer)) {
            finish(done->id, std::move(*done));
        } else if (auto* refused = std::get_if<bridge::Refused>(&*answer)) {
            std::fprintf(stderr, "bridge: the machine refused a request: %s\n",
                         refused->text.c_str());
            finish(refused->id,
                   bridge::Done{refused->id, 0xC000000Du, ERROR_INVALID_PARAMETER, 0, {}});
        }
        if (callers_ > 0) {
            changed_.notify_all();
        }
        wake_receiver();
    }

    void finish(std::uint32_t id, bridge::Done done) {
        auto found = calls_.find(id);
        if (found == calls_.end()) {
            return;
        }
        std::shared_ptr<Call> call = found->second;
        calls_.erase(found);
        if (call->state == Call::State::Pending && call->overlapped != nullptr) {
            --unwaited_;
        }
        call->done = std::move(done);
        complete(*call);
    }

    static HANDLE call_event(const Call& call) {
        return call.overlapped->hEvent != nullptr ? call.overlapped->hEvent : call.handle_event;
    }

    // Copies the answer into the caller's buffers; an overlapped call's
    // status goes last, then its event.
    static void complete(Call& call) {
        const std::size_t copied =
            std::min<std::size_t>(call.done.output.size(), call.output_capacity);
        if (copied > 0 && call.output != nullptr) {
            std::memcpy(call.output, call.done.output.data(), copied);
        }
        if (call.overlapped != nullptr) {
            call.overlapped->InternalHigh = call.done.information;
            MemoryBarrier();
            call.overlapped->Internal = call.done.status;
            if (call.state == Call::State::Sent) {
                call.signal_by_caller = true;
            } else {
                SetEvent(call_event(call));
            }
        }
        call.state = Call::State::Done;
    }

    static void fail(Call& call) {
        call.done = bridge::Done{0,
                                 static_cast<std::uint32_t>(kStatusDeviceNotConnected),
                                 ERROR_DEVICE_NOT_CONNECTED,
                                 0,
                                 {}};
        call.output_capacity = 0;
        complete(call);
    }

    void break_all(std::unique_lock<SlimMutex>&) {
        broken_ = true;
        for (auto& [id, call] : calls_) {
            fail(*call);
        }
        calls_.clear();
        unwaited_ = 0;
        changed_.notify_all();
        receiver_wake_.notify_all();
    }

    // Sends a request's frame. Requests that threads make while another
    // thread's send is under way go out together in the next send, which
    // that thread makes for them; each caller returns once its own frame
    // has gone.
    bool send_request(const bridge::Bytes& frame) {
        std::unique_lock lock(send_mutex_);
        outgoing_.insert(outgoing_.end(), frame.begin(), frame.end());
        const std::uint64_t mine = ++queued_;
        while (sent_ < mine && !send_failed_) {
            if (sending_) {
                sent_cv_.wait(lock);
                continue;
            }
            sending_ = true;
            bridge::Bytes batch;
            batch.swap(outgoing_);
            const std::uint64_t last = queued_;
            lock.unlock();
            const bool ok = send_frame(batch);
            lock.lock();
            sending_ = false;
            sent_ = last;
            send_failed_ = send_failed_ || !ok;
            sent_cv_.notify_all();
        }
        return !send_failed_;
    }

    bool send_frame(const bridge::Bytes& frame) {
        std::size_t sent = 0;
        while (sent < frame.size()) {
            const auto* at = frame.data() + sent;
            const auto length = static_cast<DWORD>(frame.size() - sent);
            DWORD n = 0;
            if (on_fifos_) {
                if (!WriteFile(fifo_to_, at, length, &n, nullptr)) {
                    n = 0;
                }
            } else {
                const int got =
                    ::send(socket_, reinterpret_cast<const char*>(at), static_cast<int>(length), 0);
                n = got > 0 ? static_cast<DWORD>(got) : 0;
            }
            if (n == 0) {
                return false;
            }
            sent += n;
        }
        return true;
    }

    // Reads through a buffer: one receive takes every answer that has
    // arrived (one reader at a time).
    bool read_exact(std::uint8_t* out, std::size_t length) {
        while (length > 0) {
            if (in_at_ == in_end_) {
                DWORD n = 0;
                if (on_fifos_) {
                    if (!ReadFile(fifo_from_, in_.data(), static_cast<DWORD>(in_.size()), &n,
                                  nullptr)) {
                        n = 0;
                    }
                } else {
                    const int got = ::recv(socket_, reinterpret_cast<char*>(in_.data()),
                                           static_cast<int>(in_.size()), 0);
                    n = got > 0 ? static_cast<DWORD>(got) : 0;
                }
                if (n == 0) {
                    return false;
                }
                in_at_ = 0;
                in_end_ = n;
            }
            const std::size_t take = std::min(length, in_end_ - in_at_);
            std::memcpy(out, in_.data() + in_at_, take);
            in_at_ += take;
            out += take;
            length -= take;
        }
        return true;
    }

    std::optional<bridge::Answer> read_answer() {
        std::uint8_t prefix[4];
        if (!read_exact(prefix, 4)) {
            return std::nullopt;
        }
        const std::uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 |
                                     static_cast<std::uint32_t>(prefix[3]) << 24;
        if (length == 0 || length > bridge::kMaxFrame) {
            return std::nullopt;
        }
        bridge::Bytes body(length);
        if (!read_exact(body.data(), length)) {
            return std::nullopt;
        }
        auto decoded = bridge::decode_answer(body);
        if (!std::holds_alternative<bridge::Answer>(decoded)) {
            return std::nullopt;
        }
        return std::get<bridge::Answer>(std::move(decoded));
    }

    SOCKET socket_ = INVALID_SOCKET;
    // The machine's FIFOs, when the frames go through them.
    HANDLE fifo_to_ = nullptr;
    HANDLE fifo_from_ = nullptr;
    bool on_fifos_ = false;
    // What the socket or the FIFO gave that no answer has taken yet.
    std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(64 * 1024);
    std::size_t in_at_ = 0;
    std::size_t in_end_ = 0;
    PTP_WORK receiver_ = nullptr;
    bool administrator_ = false;
    SlimMutex send_mutex_;
    SlimCondition sent_cv_;
    bridge::Bytes outgoing_;   // frames not yet handed to the socket
    std::uint64_t queued_ = 0; // frames queued so far
    std::uint64_t sent_ = 0;   // of them, the frames sent
    bool sending_ = false;     // a thread is in the socket's send
    bool send_failed_ = false;
    SlimMutex mutex_;
    SlimCondition changed_;       // for callers waiting for their answers
    SlimCondition receiver_wake_; // for the receiver
    std::map<std::uint32_t, std::shared_ptr<Call>> calls_;
    std::uint32_t next_id_ = 0;
    bool broken_ = false;
    bool closing_ = false;
    bool reading_ = false;     // a thread reads an answer from the machine
    int callers_ = 0;          // callers waiting for their own answers
    std::size_t unwaited_ = 0; // overlapped calls waiting in the machine
};

// Looked at by every redirected call: a slim lock, which waits inside the
// process when two threads meet (see SlimMutex).
SlimMutex state_mutex;
std::unique_ptr<Connection> connection;
// Our handles and keys (real event handles) and the machine's numbers for them.
std::map<HANDLE, std::uint32_t> devices;
std::map<HKEY, std::uint32_t> keys;

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bridge file's "port N" and "secret HEX" lines.
bool parse_lines(const std::string& text, unsigned& port, std::string& secret) {
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (word == "port") {
            in >> port;
        } else if (word == "secret") {
            in >> secret;
        }
    }
    return secret.size() == 2 * bridge::kSecretSize;
}

bool parse_secret(const char* hex, bridge::Secret& secret) {
    if (hex == nullptr || std::strlen(hex) != 2 * bridge::kSecretSize) {
        return false;
    }
    for (std::size_t i = 0; i < bridge::kSecretSize; ++i) {
        unsigned value = 0;
        if (std::sscanf(hex + 2 * i, "%2x", &value) != 1) {
            return false;
        }
        secret[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

bool connect_locked(std::uint16_t port, const char* secret_hex, std::string& why) {
    bridge::Secret secret{};
    if (!parse_secret(secret_hex, secret)) {
        why = "a secret is 64 hex digits";
        return false;
    }
    auto fresh = std::make_unique<Connection>();
    if (!fresh->connect(port, secret, why)) {
        return false;
    }
    connection = std::move(fresh);
    return true;
}

// The process's connection, opened from the environment on first use.
Connection* shared_connection() {
    std::lock_guard lock(state_mutex);
    if (connection) {
        return connection.get();
    }
    const char* file = std::getenv("ORVA_BRIDGE");
    if (file == nullptr) {
        return nullptr;
    }
    unsigned port = 0;
    std::string secret;
    if (!parse_lines(read_file(file), port, secret)) {
        return nullptr;
    }
    if (const char* admin = std::getenv("ORVA_BRIDGE_SECRET")) {
        unsigned ignored = 0;
        if (!parse_lines(read_file(admin), ignored, secret)) {
            return nullptr;
        }
    }
    std::string why;
    if (!connect_locked(static_cast<std::uint16_t>(port), secret.c_str(), why)) {
        std::fprintf(stderr, "bridge: %s\n", why.c_str());
        return nullptr;
    }
    return connection.get();
}

std::optional<std::uint32_t> device_number(HANDLE handle) {
    std::lock_guard lock(state_mutex);
    auto found = devices.find(handle);
    if (found == devices.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::uint32_t> key_number(HKEY key) {
    std::lock_guard lock(state_mutex);
    auto found = keys.find(key);
    if (found == keys.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Device I/O on one of our handles, waiting or overlapped as the caller asks.
BOOL device_call(HANDLE handle, std::uint32_t number, bridge::Request request, void* output,
                 DWORD capacity, LPDWORD transferred, LPOVERLAPPED overlapped) {
    (void)number;
    if (transferred != nullptr) {
        *transferred = 0;
    }
    Connection* c = shared_connection();
    if (c == nullptr) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    auto call = std::make_shared<Call>();
    call->output = output;
    call->output_capacity = capacity;
    if (overlapped != nullptr) {
        overlapped->Internal = kStatusPending;
        overlapped->InternalHigh = 0;
        call->overlapped = overlapped;
        call->handle_event = handle;
    }
    if (c->issue(std::move(request), call) == Call::State::Pending) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (transferred != nullptr) {
        *transferred = call->done.information;
    }
    if (call->done.error != 0) {
        SetLastError(call->done.error);
        return FALSE;
    }
    return TRUE;
}

HKEY new_key(std::uint32_t number) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::lock_guard lock(state_mutex);
    keys[reinterpret_cast<HKEY>(event)] = number;
    return reinterpret_cast<HKEY>(event);
}

bool is_string_type(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

} // namespace

// A synchronous call: the answer, or the broken connection's.
bridge::Done call_now(bridge::Request request, void* output, DWORD capacity) {
    auto call = std::make_shared<Call>();
    call->output = output;
    call->output_capacity = capacity;
    Connection* c = shared_connection();
    if (c == nullptr) {
        return bridge::Done{0,
                            static_cast<std::uint32_t>(kStatusDeviceNotConnected),
                            ERROR_DEVICE_NOT_CONNECTED,
                            0,
                            {}};
    }
    c->issue(std::move(request), call);
    return call->done;
}

bool bridge_connect(std::uint16_t port, const char* secret_hex, char* why, std::size_t why_length) {
    std::lock_guard lock(state_mutex);
    std::string reason;
    if (connection) {
        connection.reset();
    }
    if (connect_locked(port, secret_hex, reason)) {
        return true;
    }
    if (why != nullptr && why_length > 0) {
        std::snprintf(why, why_length, "%s", reason.c_str());
    }
    return false;
}

bool bridge_is_administrator() {
    Connection* c = shared_connection();
    return c != nullptr && c->administrator();
}

void bridge_disconnect() {
    std::lock_guard lock(state_mutex);
    connection.reset();
    for (auto& [handle, number] : devices) {
        ::CloseHandle(handle);
    }
    devices.clear();
    for (auto& [key, number] : keys) {
        ::CloseHandle(reinterpret_cast<HANDLE>(key));
    }
    keys.clear();
}

} // namespace orva::win32

using namespace orva::win32;
namespace bridge = orva::bridge;

extern "C" {

HANDLE WINAPI orva_CreateFileA(LPCSTR name, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                               HANDLE template_file) {
    if (name == nullptr || !same_text(name, kDevicePath, sizeof kDevicePath)) {
        return ::CreateFileA(name, access, share, security, disposition, flags, template_file);
    }
    const bridge::Done done = call_now(bridge::Open{0, kDevicePath});
    if (done.error != 0) {
        SetLastError(done.error);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::lock_guard lock(state_mutex);
    devices[handle] = done.information;
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI orva_DeviceIoControl(HANDLE handle, DWORD code, LPVOID input, DWORD input_length,
                                 LPVOID output, DWORD output_length, LPDWORD returned,
                                 LPOVERLAPPED overlapped) {
    const auto number = device_number(handle);
    if (!number) {
        return ::DeviceIoControl(handle, code, input, input_length, output, output_length, returned,
                                 overlapped);
    }
    if ((input == nullptr && input_length > 0) || (output == nullptr && output_length > 0) ||
        input_length > bridge::kMaxData || output_length > bridge::kMaxData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* in = static_cast<const std::uint8_t*>(input);
    return device_call(
        handle, *number,
        bridge::Control{0, *number, code, output_length, bridge::Bytes(in, in + input_length)},
        output, output_length, returned, overlapped);
}

BOOL WINAPI orva_ReadFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD read,
                          LPOVERLAPPED overlapped) {
    const auto number = device_number(handle);
    if (!number) {
        return ::ReadFile(handle, buffer, length, read, overlapped);
    }
    if ((buffer == nullptr && length > 0) || length > bridge::kMaxData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return device_call(handle, *number, bridge::Read{0, *number, length}, buffer, length, read,
                       overlapped);
}

BOOL WINAPI orva_WriteFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD written,
                           LPOVERLAPPED overlapped) {
    const auto number = device_number(handle);
    if (!number) {
        return ::WriteFile(handle, buffer, length, written, overlapped);
    }
    if ((buffer == nullptr && length > 0) || length > bridge::kMaxData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    return device_call(handle, *number, bridge::Write{0, *number, bridge::Bytes(in, in + length)},
                       nullptr, 0, written, overlapped);
}

BOOL WINAPI orva_CancelIo(HANDLE handle) {
    const auto number = device_number(handle);
    if (!number) {
        return ::CancelIo(handle);
    }
    const bridge::Done done = call_now(bridge::HandleRequest{bridge::Kind::Cancel, 0, *number});
    if (done.error != 0) {
        SetLastError(done.error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI orva_CloseHandle(HANDLE handle) {
    const auto number = device_number(handle);
    if (!number) {
        return ::CloseHandle(handle);
    }
    const bridge::Done done = call_now(bridge::HandleRequest{bridge::Kind::Close, 0, *number});
    {
        std::lock_guard lock(state_mutex);
        devices.erase(handle);
    }
    ::CloseHandle(handle);
    if (done.error != 0) {
        SetLastError(done.error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI orva_GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD transferred,
                                     BOOL wait) {
    if (!device_number(handle)) {
        return ::GetOverlappedResult(handle, overlapped, transferred, wait);
    }
    if (overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (static_cast<LONG>(overlapped->Internal) == kStatusPending) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        WaitForSingleObject(overlapped->hEvent != nullptr ? overlapped->hEvent : handle, INFINITE);
    }
    MemoryBarrier();
    if (transferred != nullptr) {
        *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    }
    const auto status = static_cast<LONG>(overlapped->Internal);
    if (status < 0) {
        SetLastError(RtlNtStatusToDosError(status));
        return FALSE;
    }
    return TRUE;
}

// The machine's number of a key of ours, or of HKEY_LOCAL_MACHINE when the
// path below it is one of the machine's keys; nothing for the system's keys.
std::optional<std::uint32_t> machine_base(HKEY key, LPCSTR sub_key) {
    if (std::optional<std::uint32_t> base = key_number(key)) {
        return base;
    }
    if (key == HKEY_LOCAL_MACHINE && is_machine_key(sub_key)) {
        return bridge::kKeyLocalMachine;
    }
    return std::nullopt;
}

LONG WINAPI orva_RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM sam, PHKEY result) {
    const std::optional<std::uint32_t> base = machine_base(key, sub_key);
    if (!base) {
        return ::RegOpenKeyExA(key, sub_key, options, sam, result);
    }
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const bridge::Done done =
        call_now(bridge::RegOpen{0, *base, sub_key != nullptr ? sub_key : ""});
    if (done.error != 0) {
        return static_cast<LONG>(done.error);
    }
    *result = new_key(done.information);
    return ERROR_SUCCESS;
}

// Opens the key, made with the keys on its way when it is missing (by an
// administrator only); the disposition says which.
LONG WINAPI orva_RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR class_name,
                                 DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES security,
                                 PHKEY result, LPDWORD disposition) {
    const std::optional<std::uint32_t> base = machine_base(key, sub_key);
    if (!base) {
        return ::RegCreateKeyExA(key, sub_key, reserved, class_name, options, sam, security, result,
                                 disposition);
    }
    if (result == nullptr || sub_key == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::uint32_t how = 0;
    const bridge::Done done =
        call_now(bridge::RegOpen{0, *base, sub_key, bridge::Kind::RegCreate}, &how, sizeof how);
    if (done.error != 0) {
        return static_cast<LONG>(done.error);
    }
    *result = new_key(done.information);
    if (disposition != nullptr) {
        *disposition = how;
    }
    return ERROR_SUCCESS;
}

LONG WINAPI orva_RegFlushKey(HKEY key) {
    const auto number = key_number(key);
    if (!number) {
        return ::RegFlushKey(key);
    }
    return static_cast<LONG>(
        call_now(bridge::HandleRequest{bridge::Kind::RegFlush, 0, *number}).error);
}

// Deletes a subkey (the machine's flavour says whether one with subkeys goes
// with them or is refused); administrators only.
LONG WINAPI orva_RegDeleteKeyA(HKEY key, LPCSTR sub_key) {
    const std::optional<std::uint32_t> base = machine_base(key, sub_key);
    if (!base) {
        return ::RegDeleteKeyA(key, sub_key);
    }
    if (sub_key == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<LONG>(
        call_now(bridge::RegOpen{0, *base, sub_key, bridge::Kind::RegDelete}).error);
}

LONG WINAPI orva_RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type,
                                  LPBYTE data, LPDWORD data_length) {
    const auto number = key_number(key);
    if (!number) {
        return ::RegQueryValueExA(key, name, reserved, type, data, data_length);
    }
    if (data != nullptr && data_length == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const bridge::Done done = call_now(bridge::RegQuery{
        0, *number, static_cast<std::uint32_t>(bridge::kMaxData), name != nullptr ? name : ""});
    if (done.error != 0) {
        return static_cast<LONG>(done.error);
    }
    // Strings are kept as UTF-16 in the machine; the A call hands out bytes.
    bridge::Bytes value = done.output;
    if (is_string_type(done.information)) {
        bridge::Bytes narrow;
        for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
            const unsigned unit = value[i] | value[i + 1] << 8;
            narrow.push_back(unit < 0x100 ? static_cast<std::uint8_t>(unit) : '?');
        }
        value = std::move(narrow);
    }
    if (type != nullptr) {
        *type = done.information;
    }
    if (data_length != nullptr) {
        const DWORD room = *data_length;
        *data_length = static_cast<DWORD>(value.size());
        if (data == nullptr) {
            return ERROR_SUCCESS;
        }
        if (room < value.size()) {
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, value.data(), value.size());
    }
    return ERROR_SUCCESS;
}

LONG WINAPI orva_RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                                DWORD data_length) {
    const auto number = key_number(key);
    if (!number) {
        return ::RegSetValueExA(key, name, reserved, type, data, data_length);
    }
    if ((data == nullptr && data_length > 0) || data_length > bridge::kMaxData / 2) {
        return ERROR_INVALID_PARAMETER;
    }
    bridge::Bytes value(data, data + data_length);
    if (is_string_type(type)) {
        bridge::Bytes wide;
        for (std::uint8_t byte : value) {
            wide.push_back(byte);
            wide.push_back(0);
        }
        value = std::move(wide);
    }
    const bridge::Done done =
        call_now(bridge::RegSet{0, *number, type, name != nullptr ? name : "", std::move(value)});
    return static_cast<LONG>(done.error);
}

LONG WINAPI orva_RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_length,
                               LPDWORD reserved, LPSTR class_name, LPDWORD class_length,
                               PFILETIME last_write) {
    const auto number = key_number(key);
    if (!number) {
        return ::RegEnumKeyExA(key, index, name, name_length, reserved, class_name, class_length,
                               last_write);
    }
    if (name == nullptr || name_length == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const bridge::Done done = call_now(bridge::RegEnum{0, *number, index});
    if (done.error != 0) {
        return static_cast<LONG>(done.error);
    }
    if (*name_length <= done.output.size()) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(name, done.output.data(), done.output.size());
    name[done.output.size()] = 0;
    *name_length = static_cast<DWORD>(done.output.size());
    if (class_length != nullptr) {
        if (class_name != nullptr && *class_length > 0) {
            class_name[0] = 0;
        }
        *class_length = 0;
    }
    if (last_write != nullptr) {
        *last_write = FILETIME{};
    }
    return ERROR_SUCCESS;
}

LONG WINAPI orva_RegCloseKey(HKEY key) {
    const auto number = key_number(key);
    if (!number) {
        return ::RegCloseKey(key);
    }
    const bridge::Done done = call_now(bridge::HandleRequest{bridge::Kind::RegClose, 0, *number});
    {
        std::lock_guard lock(state_mutex);
        keys.erase(key);
    }
    ::CloseHandle(reinterpret_cast<HANDLE>(key));
    return static_cast<LONG>(done.error);
}

} // extern "C"
