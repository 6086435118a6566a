// The machine's end of the bridge: sockets, secrets and one system thread per
// connection that makes the Win32 calls.
#include "orva/bridge/server.h"

#include "orva/pnp/pnp_manager.h"
#include "orva/registry/store.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva::bridge {

namespace {

constexpr std::uint32_t kErrorNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorMoreData = 234;
constexpr std::uint32_t kErrorNoMoreItems = 259;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorCannotMake = 82;
constexpr std::uint32_t kErrorKeyDeleted = 1018;
// The device installer's error for an instance the machine does not have.
constexpr std::uint32_t kErrorNoSuchDevice = 0xE000020Bu;
// RegCreateKeyEx's dispositions.
constexpr std::uint32_t kCreatedNewKey = 1;
constexpr std::uint32_t kOpenedExistingKey = 2;
constexpr char16_t kMachineRoot[] = u"\\Registry\\Machine";
// How long a send may wait for a program that does not read its answers
// before the connection is dropped.
constexpr int kSendPatienceMs = 2000;
// What one connection may have queued for its thread, and waiting in the
// driver, before further requests are refused.
constexpr std::size_t kMaxQueued = 256;
constexpr std::size_t kMaxWaiting = 256;
// STATUS_UNSUCCESSFUL, the status of an answer that carries only its error.
constexpr std::uint32_t kUnsuccessful = 0xC0000001u;
// Marks an overlapped call that failed before it reached the driver.
constexpr NTSTATUS kNotIssued = static_cast<NTSTATUS>(0xFFFFFFFFu);

// getrandom may hand over fewer bytes than asked for, or be cut short by a signal, so the loop
// goes on from `got` until the whole array is filled. Any other failure throws, so a partly filled
// secret is not returned. offer_fifos() draws its file names here too.
Secret random_secret() {
    Secret secret{};
    std::size_t got = 0;
    while (got < secret.size()) {
        const ssize_t n = getrandom(secret.data() + got, secret.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw BridgeError("the bridge could not draw a secret from the system's random source");
        }
        got += static_cast<std::size_t>(n);
    }
    return secret;
}

// Each byte gives two lowercase digits with a leading zero, so 0x0a becomes "0a". parse_secret()
// accepts exactly this form, and without the zero the length check there would fail.
std::string hex(const Secret& secret) {
    std::string text;
    for (std::uint8_t byte : secret) {
        text += fmt::format("{:02x}", byte);
    }
    return text;
}

// Compares without stopping at the first difference.
bool same_secret(const Secret& a, const Secret& b) {
    // `diff` gathers the differing bits of every position: 0x41 against 0x43 leaves 0x02, and no
    // later byte can clear it again. The loop runs over the whole array whatever it meets, so its
    // length does not tell where the first difference lies.
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// Writes an owner-only file in one piece: a reader never sees half of it.
void write_private_file(const std::filesystem::path& path, const std::string& text) {
    // The text is written beside its final place and renamed over it. A rename within one
    // directory replaces the target in one step, so a reader finds either the old file or the
    // complete new one.
    const std::filesystem::path temporary = path.string() + ".new";
    // A new file of our own: not one left behind, nor one a link points at.
    ::unlink(temporary.c_str());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw BridgeError(fmt::format("the bridge cannot write {}", path.string()));
    }
    // The mode given to open() is reduced by the process's umask; fchmod sets exactly 0600
    // whatever the umask is, and does so before the secret is written.
    bool ok = ::fchmod(fd, 0600) == 0;
    // A short write counts as a failure, because the rename below must not publish a truncated
    // secret.
    ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close() stands first in the expression so that the descriptor is released even when an
    // earlier step failed. Its own result counts too, since a write error may be reported only
    // there.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw BridgeError(fmt::format("the bridge cannot write {}", path.string()));
    }
}

// The owner-only directory of the FIFOs: made if missing; one that is there
// must be a directory of ours, not a link.
void make_private_dir(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw BridgeError(fmt::format("the bridge cannot make {}", path.string()));
    }
    // mkdir reports EEXIST for whatever already has the name, so the entry is examined afterwards.
    // lstat does not follow a link, which makes a link fail the directory test even when it points
    // at a directory. The final chmod narrows an older directory to 0700.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ::chmod(path.c_str(), 0700) != 0) {
        throw BridgeError(fmt::format("{} is not a directory of the machine's own", path.string()));
    }
}

// Takes exactly two lowercase hex digits for each byte, as hex() writes them. Uppercase digits,
// spaces or any other length give nullopt. "1f" is traced as 1, then 1 * 16 + 15 = 31.
std::optional<Secret> parse_secret(std::string_view text) {
    if (text.size() != 2 * kSecretSize) {
        return std::nullopt;
    }
    Secret secret{};
    for (std::size_t i = 0; i < kSecretSize; ++i) {
        unsigned value = 0;
        for (char c : text.substr(2 * i, 2)) {
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
            if (digit < 0) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        secret[i] = static_cast<std::uint8_t>(value);
    }
    return secret;
}

std::u16string widen(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// Characters from 0x80 up become '?', one for each UTF-16 unit, so the result has as many bytes as
// the input has units. The change cannot be undone: a name with such characters does not lead back
// to its key.
std::string narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

// Statuses not listed here, HasSubkeys among them, come out as an invalid parameter. delete_key()
// therefore tests for HasSubkeys before it calls this.
std::uint32_t registry_error(registry::Status status) {
    switch (status) {
    case registry::Status::Ok:
        return 0;
    case registry::Status::NotFound:
    case registry::Status::PathNotFound:
        return kErrorNotFound;
    case registry::Status::KeyDeleted:
        return kErrorKeyDeleted;
    case registry::Status::NoMoreEntries:
        return kErrorNoMoreItems;
    case registry::Status::AccessDenied:
    case registry::Status::ReadOnly:
        return kErrorAccessDenied;
    default:
        return kErrorInvalidParameter;
    }
}

// The lowest byte goes first whatever the host's byte order: 300, which is 0x12C, becomes 2C 01 00
// 00.
Bytes u32_bytes(std::uint32_t value) {
    Bytes out(4);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return out;
}

} // namespace

// The lines may come in any order, a repeated one overrides the one before it, and empty lines are
// skipped. An unknown line rejects the whole text. A missing port line is allowed and leaves port
// at 0; a missing secret is not.
std::optional<BridgeFile> parse_bridge_file(std::string_view text) {
    BridgeFile file;
    bool have_secret = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.starts_with("port ")) {
            unsigned port = 0;
            for (char c : line.substr(5)) {
                // The limit is tested after each digit, so the number cannot overflow however long
                // the line is: "65536" reaches 6553, then 65536, and is refused there. The largest
                // value computed is 65535 * 10 + 9.
                if (c < '0' || c > '9' ||
                    (port = port * 10 + static_cast<unsigned>(c - '0')) > 65535) {
                    return std::nullopt;
                }
            }
            file.port = static_cast<std::uint16_t>(port);
        } else if (line.starts_with("secret ")) {
            const auto secret = parse_secret(line.substr(7));
            if (!secret) {
                return std::nullopt;
            }
            file.secret = *secret;
            have_secret = true;
        } else if (!line.empty()) {
            return std::nullopt;
        }
    }
    if (!have_secret) {
        return std::nullopt;
    }
    return file;
}

// ------------------------------------------------------------ one connection

struct Server::Connection {
    // The event is of the notification kind: it stays set until serve() clears it, so a signal
    // that comes while the thread is busy is still there when it next waits.
    Connection(Server& server, int fd) : server(server), fd(fd) {
        KeInitializeEvent(&wake, NotificationEvent, FALSE);
    }

    // A request that waits in the driver.
    struct Waiting {
        std::uint32_t id = 0;
        io::Handle handle{};
        // The driver call is given pointers to this block and to `output`, so both must stay where
        // they are until the request completes. That is why a Waiting lives on the heap and only
        // its unique_ptr moves into the map.
        io::Overlapped overlapped;
        Bytes output;
    };

    Server& server;
    int fd; // the socket
    // The FIFOs the program may move to (see protocol.h): made and opened at
    // its offer, unlinked when it answers; the program's requests come from
    // `fifo_in` and the answers go to `fifo_out` once `on_fifos` is set.
    // The machine holds `fifo_out` for reading too, so that the program's
    // open never waits and a write never raises SIGPIPE; the program's end
    // is seen to go by the end of `fifo_in` and of the socket.
    int fifo_in = -1;
    int fifo_out = -1;
    std::vector<std::filesystem::path> fifo_paths;
    bool on_fifos = false;
    // Cleared by the first ordinary or malformed request, and by an offer or a use that is
    // refused. The FIFOs can be set up only while it holds, so no ordinary request is queued
    // before the answers change their path.
    bool fresh = true; // nothing but the hello so far
    bool authenticated = false;
    bool dropped = false;  // the socket is gone: cleanup follows
    bool finished = false; // the thread has cleaned up and ended
    FrameSplitter splitter;
    // Filled by take() when input arrives and emptied in order by serve(). Hellos and the two FIFO
    // requests do not pass through it.
    std::deque<Request> queue;
    bool holding = false; // the thread serves a batch: answers wait in the outbox
    Bytes outbox;
    // Set for new input, for a drop, and by the driver when an overlapped call completes, since
    // every Waiting names it as its event. serve() cannot tell which it was, so it looks at
    // everything after each wake.
    KEVENT wake;
    // Null until a hello is accepted. take() queues nothing before that, so the request handlers
    // may use it without a test.
    std::unique_ptr<io::Win32Client> client;
    // The handles this connection opened and has not closed. A handle number from the program is
    // used only if it is listed here, and serve() closes whatever is left at the end.
    std::vector<io::Handle> handles;
    std::map<std::uint32_t, std::unique_ptr<Waiting>> waiting; // by request id
    // Registry keys under the numbers given to the program. Entries are made only once
    // handle(RegOpen) has found a registry store, so a number found here also means that
    // options_.registry is not null.
    std::map<std::uint32_t, registry::KeyId> keys;
    std::uint32_t next_key = 1;

    // ---- kernel thread side (host context, when the socket or the FIFO
    // of requests is readable; both are non-blocking)
    void readable(int from) {
        std::uint8_t buffer[16 * 1024];
        for (;;) {
            const ssize_t n = ::read(from, buffer, sizeof buffer);
            if (n > 0 && on_fifos && from == fd) {
                // Once on the FIFOs, the socket carries nothing.
                drop();
                break;
            }
            if (n > 0) {
                splitter.feed({buffer, static_cast<std::size_t>(n)});
                // A full buffer may mean that more is waiting, so only then is the read repeated:
                // 16384 bytes read again, 100 bytes leave the loop.
                if (static_cast<std::size_t>(n) < sizeof buffer) {
                    // All there was: the watch calls again when more comes.
                    break;
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Reached at the end of input, where read returns 0, and on any error other than the
            // two above. On the FIFO it means that the program's writing end is closed.
            drop();
            break;
        }
        // One read can bring several frames or only part of one, so complete frames are taken
        // until the splitter has none left. take() may drop the connection, and frames behind that
        // point are then not served.
        while (!dropped) {
            std::optional<Bytes> frame = splitter.next();
            if (!frame) {
                if (splitter.over_long()) {
                    send(Refused{0, fmt::format("a frame longer than {} bytes or empty; the "
                                                "connection closes",
                                                kMaxFrame)});
                    drop();
                }
                break;
            }
            take(*frame);
        }
        // Set even when no request was queued: a spurious wake costs the thread one empty round,
        // while a missed one would leave a request lying in the queue.
        KeSetEvent(&wake, 0, FALSE);
    }

    void take(const Bytes& frame) {
        auto decoded = decode_request(frame);
        if (auto* bad = std::get_if<Malformed>(&decoded)) {
            fresh = false;
            send(Refused{bad->id, bad->text});
            // Before the hello a malformed frame ends the connection; after it only that request
            // is refused and the stream goes on, because the splitter has already found where the
            // next frame starts.
            if (!authenticated) {
                drop();
            }
            return;
        }
        Request& request = std::get<Request>(decoded);
        // A hello and the two FIFO requests are handled here rather than queued. They change what
        // the connection may do, or which path it uses, and that must hold for the very next
        // frame.
        if (auto* hello = std::get_if<Hello>(&request)) {
            hello_from(*hello);
            return;
        }
        if (!authenticated) {
            send(Refused{0, "the first request must be a hello with the secret"});
            drop();
            return;
        }
        if (auto* offer = std::get_if<OfferFifos>(&request)) {
            offer_fifos(offer->id);
            return;
        }
        if (auto* use = std::get_if<UseFifos>(&request)) {
            use_fifos(*use);
            return;
        }
        fresh = false;
        // The limit counts requests the thread has not taken yet; those already in the driver are
        // counted separately in issue(). With 256 queued, the next one is answered with a refusal
        // under its own id and the connection stays open.
        if (queue.size() >= kMaxQueued) {
            send(Refused{request_id(request), "too many requests not yet served"});
            return;
        }
        queue.push_back(std::move(request));
    }

    // Request types without an `id` member give 0, the same number used for refusals that belong
    // to no particular request.
    static std::uint32_t request_id(const Request& request) {
        return std::visit(
            [](const auto& r) -> std::uint32_t {
                if constexpr (requires { r.id; }) {
                    return r.id;
                } else {
                    return 0;
                }
            },
            request);
    }

    void hello_from(const Hello& hello) {
        if (authenticated) {
            send(Refused{0, "a second hello"});
            return;
        }
        // The version is compared before the secret, so a program of another version is told so
        // whatever secret it sent. The refusal goes out before drop(), as send() does nothing
        // afterwards.
        if (hello.version != kVersion) {
            send(Refused{0, fmt::format("protocol version {} is not {}", hello.version, kVersion)});
            drop();
            return;
        }
        io::Privilege privilege = io::Privilege::User;
        // The administrator's secret is tried first and, when the machine has none, cannot match.
        // The privilege chosen here is fixed in the client, and the later checks for
        // administrators ask the client for it.
        if (server.admin_secret_ && same_secret(hello.secret, *server.admin_secret_)) {
            privilege = io::Privilege::Administrator;
        } else if (!same_secret(hello.secret, server.user_secret_)) {
            send(Refused{0, "wrong secret"});
            drop();
            return;
        }
        authenticated = true;
        client = std::make_unique<io::Win32Client>(server.io_, privilege);
        send(Welcome{static_cast<std::uint8_t>(privilege == io::Privilege::Administrator)});
    }

    // ---- the FIFOs
    void offer_fifos(std::uint32_t id) {
        // An offer that stands, shown by an open `fifo_in`, is not replaced. A second offer is
        // refused and clears `fresh`, after which use_fifos() refuses too.
        if (!fresh || fifo_in >= 0) {
            fresh = false;
            send(Refused{id, "FIFOs are offered only right after the hello"});
            return;
        }
        // The name is the start of the hex form of a newly drawn secret, at most 32 digits, so
        // another process cannot foresee it. mkfifo fails on a name that exists, and then fewer
        // than two paths are recorded and the offer fails.
        const std::string name = hex(random_secret()).substr(0, 32);
        const std::filesystem::path requests = server.fifo_dir_ / (name + "-requests");
        const std::filesystem::path answers = server.fifo_dir_ / (name + "-answers");
        for (const auto& path : {requests, answers}) {
            if (::mkfifo(path.c_str(), 0600) == 0) {
                fifo_paths.push_back(path);
            }
        }
        if (fifo_paths.size() == 2) {
            // A non-blocking open for reading succeeds on a FIFO that has no writer yet, so the
            // machine does not wait here for the program.
            fifo_in = ::open(requests.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            fifo_out = ::open(answers.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        }
        // close_fifos() undoes whatever part was done, be it one FIFO made or one end opened.
        // `fresh` is left as it was, so the program may ask again or simply stay on the socket.
        if (fifo_in < 0 || fifo_out < 0) {
            close_fifos();
            send(Done{id, kUnsuccessful, kErrorCannotMake, 0, {}});
            return;
        }
        // Both paths travel in one output: the requests path, a zero byte, then the answers path
        // without a zero at its end.
        Bytes paths(requests.native().begin(), requests.native().end());
        paths.push_back(0);
        paths.insert(paths.end(), answers.native().begin(), answers.native().end());
        send(Done{id, 0, 0, 0, std::move(paths)});
    }

    void use_fifos(const UseFifos& use) {
        if (!fresh || fifo_in < 0 || on_fifos) {
            fresh = false;
            send(Refused{use.id, "no FIFOs were offered"});
            return;
        }
        // The names go away whether or not the program opened the FIFOs. Ends that are already
        // open keep working without them.
        for (const auto& path : fifo_paths) {
            ::unlink(path.c_str());
        }
        fifo_paths.clear();
        // Answered on the socket, where the program waits for it.
        send(Done{use.id, 0, 0, 0, {}});
        // The program reports that it could not open them: the connection stays on the socket, and
        // since `fresh` still holds, a new offer is possible.
        if (use.opened == 0) {
            close_fifos();
            return;
        }
        on_fifos = true;
        // The watch starts only now because a FIFO without a writer reads as ended, and readable()
        // would take that for the program's exit. After an offer the program may not have opened
        // its end yet.
        server.io_.kernel().watch_fd(fifo_in, [this] { readable(fifo_in); });
    }

    // Also serves an offer that failed halfway or was never taken up: ends that are -1 are skipped
    // and an empty path list does nothing. The watch is removed before the descriptor closes,
    // since the number may be reused for another file.
    void close_fifos() {
        if (on_fifos) {
            server.io_.kernel().unwatch_fd(fifo_in);
        }
        for (int* end : {&fifo_in, &fifo_out}) {
            if (*end >= 0) {
                ::close(*end);
                *end = -1;
            }
        }
        for (const auto& path : fifo_paths) {
            ::unlink(path.c_str());
        }
        fifo_paths.clear();
    }

    void drop() {
        if (dropped) {
            return;
        }
        // Set first, so that whatever runs from here on sees the connection as gone: send() and
        // write_out() turn into no-ops and a second drop() returns at once. The object itself
        // stays until serve() has cleaned up and reap() removes it.
        dropped = true;
        server.io_.kernel().unwatch_fd(fd);
        ::close(fd);
        fd = -1;
        close_fifos();
        KeSetEvent(&wake, 0, FALSE);
    }

    // Answers made while the thread serves a batch of requests go out
    // together when the batch is done: one write, and one read for the
    // program, for all of them.
    void send(const Answer& answer) {
        if (dropped) {
            return;
        }
        // An answer made on the reading side during a batch joins the outbox as well, so it cannot
        // overtake answers that were made before it.
        if (holding) {
            const Bytes frame = encode(answer);
            outbox.insert(outbox.end(), frame.begin(), frame.end());
            return;
        }
        write_out(encode(answer));
    }

    void flush() {
        // Cleared even when there is nothing to write: from here until the next batch, answers
        // such as refusals made in take() go straight out instead of waiting for the thread.
        holding = false;
        if (!outbox.empty()) {
            Bytes frames;
            frames.swap(outbox);
            write_out(frames);
        }
    }

    void write_out(const Bytes& frame) {
        if (dropped) {
            return;
        }
        // The path is chosen once per call, so one run of frames is not split between the socket
        // and the FIFO.
        const int to = on_fifos ? fifo_out : fd;
        std::size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = on_fifos ? ::write(to, frame.data() + sent, frame.size() - sent)
                                       : ::send(to, frame.data() + sent, frame.size() - sent,
                                                MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Neither path blocks, so a full buffer shows as EAGAIN. The wait of up to two seconds
            // starts anew at each such stall, so a slow reader that keeps taking bytes is not cut
            // off. A timeout or any other error drops the connection, because half a frame may be
            // out and the stream could not be continued.
            pollfd out{to, POLLOUT, 0};
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                ::poll(&out, 1, kSendPatienceMs) == 1) {
                continue;
            }
            drop();
            return;
        }
    }

    // ---- system thread side
    void serve() {
        for (;;) {
            // Cleared before the queue and the waiting requests are looked at. If it were cleared
            // afterwards, a signal arriving in between would be lost and the thread could sleep
            // with work to do.
            KeClearEvent(&wake);
            holding = true;
            while (!queue.empty() && !dropped) {
                Request request = std::move(queue.front());
                queue.pop_front();
                ++server.served_;
                std::visit([this](auto& r) { handle(r); }, request);
            }
            // Requests the driver completed meanwhile are answered in the same batch, so their
            // answers share one write with those of the requests just served.
            collect();
            flush();
            if (dropped) {
                break;
            }
            KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, nullptr);
        }
        // As at a process exit: what waits is cancelled, then every handle closes.
        queue.clear();
        // A connection that never gave a good secret has no client, and so no handles or waiting
        // requests to clean up.
        if (client) {
            for (io::Handle handle : handles) {
                client->CancelIo(handle);
            }
            // Each Waiting must outlive its request, as the driver still holds pointers into it,
            // so the thread stays until the last one has completed. collect() removes them; the
            // answers it makes go nowhere because the connection is dropped.
            for (;;) {
                KeClearEvent(&wake);
                collect();
                if (waiting.empty()) {
                    break;
                }
                KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, nullptr);
            }
            for (io::Handle handle : handles) {
                client->CloseHandle(handle);
            }
            handles.clear();
            client.reset();
        }
        // Must remain the last thing the thread does with this object: once it is true, reap() may
        // destroy the connection.
        finished = true;
    }

    // The answer to a call that gives only its Win32 error.
    void done(std::uint32_t id, bool ok, ULONG transferred) {
        // The client keeps only its last error, so no other client call may come between the
        // failed call and this one.
        const ULONG error = ok ? 0 : client->last_error();
        send(Done{id, ok ? 0u : kUnsuccessful, error, transferred, {}});
    }

    void reply_status(std::uint32_t id, NTSTATUS status, ULONG transferred, Bytes output) {
        send(Done{id, static_cast<std::uint32_t>(status), io::nt_status_to_win32_error(status),
                  transferred, std::move(output)});
    }

    bool known(io::Handle handle) const {
        return std::find(handles.begin(), handles.end(), handle) != handles.end();
    }

    void refuse_handle(std::uint32_t id) {
        send(Done{
            id, static_cast<std::uint32_t>(STATUS_INVALID_HANDLE), kErrorInvalidHandle, 0, {}});
    }

    // Issues one overlapped call; answers at once when it did not wait.
    template <typename Call>
    void issue(std::uint32_t id, std::uint32_t handle_number, std::uint32_t output_length,
               Call call) {
        const io::Handle handle{handle_number};
        if (!known(handle)) {
            refuse_handle(id);
            return;
        }
        // Answers are matched to requests by id, and `waiting` is keyed by it, so an id can be
        // used again only after its earlier request has been answered.
        if (waiting.contains(id)) {
            send(Refused{id, "a request id that is still in use"});
            return;
        }
        if (waiting.size() >= kMaxWaiting) {
            send(Refused{id, "too many requests waiting in the driver"});
            return;
        }
        auto w = std::make_unique<Waiting>();
        w->id = id;
        w->handle = handle;
        w->overlapped.hEvent = &wake;
        w->output.resize(output_length);
        // A mark that the driver path overwrites. If it is still there after the call, the request
        // was turned away earlier and the status block holds nothing to report.
        w->overlapped.Status.Status = kNotIssued;
        ULONG transferred = 0;
        const bool ok = call(*w, &transferred);
        // The note that the request waits is sent before the entry is stored, and collect() runs
        // later, so the program sees the note ahead of the final answer.
        if (!ok && client->last_error() == io::ERROR_IO_PENDING) {
            send(PendingNote{id});
            waiting.emplace(id, std::move(w));
            return;
        }
        if (w->overlapped.Status.Status == kNotIssued) {
            done(id, ok, transferred); // refused before any IRP was built
            return;
        }
        finish(*w);
    }

    void finish(Waiting& w) {
        // The output is cut to the byte count the driver reported, and never grown: with 100 bytes
        // asked for and 20 reported, 20 go back. A write has an empty output, so only its count is
        // passed on.
        const IO_STATUS_BLOCK status = w.overlapped.Status;
        const auto information = static_cast<ULONG>(status.Information);
        w.output.resize(std::min<std::size_t>(w.output.size(), information));
        reply_status(w.id, status.Status, information, std::move(w.output));
    }

    void collect() {
        // Only an entry whose status is no longer STATUS_PENDING is answered and erased. Answers
        // go out in order of request id, not of completion.
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->second->overlapped.Status.Status == STATUS_PENDING) {
                ++it;
                continue;
            }
            finish(*it->second);
            it = waiting.erase(it);
        }
    }

    // The device installer's property change: the device's stack is
    // removed and built again (AddDevice and start), so that its driver
    // reads its settings anew. Administrators only.
    void handle(DeviceRestart& r) {
        pnp::PnpManager* pnp = server.options_.pnp;
        if (client->privilege() != io::Privilege::Administrator) {
            registry_answer(r.id, kErrorAccessDenied);
            return;
        }
        const std::string* id = nullptr;
        // The leading "\ENUM\" makes the match cover the whole instance path, so the tail of a
        // longer instance name does not match. Both sides are raised to uppercase because the
        // comparison itself is exact.
        const std::string wanted = "\\ENUM\\" + upper(r.instance);
        if (pnp != nullptr) {
            for (const machine_desc::Device& device : pnp->machine().devices) {
                if (upper(pnp->enum_key(device.id)).ends_with(wanted)) {
                    id = &device.id;
                    break;
                }
            }
        }
        if (id == nullptr) {
            registry_answer(r.id, kErrorNoSuchDevice);
            return;
        }
        // start() is tried only if the removal succeeded, and the answer carries the status of the
        // step that ran last. The program's answer therefore waits for both steps.
        NTSTATUS status = pnp->remove(*id);
        if (NT_SUCCESS(status)) {
            status = pnp->start(*id);
        }
        reply_status(r.id, status, 0, {});
    }

    void handle(RasEnum& r) {
        Bytes out;
        // Writes a string as a two-byte length, low byte first, and then its characters without a
        // terminator: "modem" becomes 05 00 and five letters. A connection entry adds one byte
        // after its three strings.
        const auto text = [&out](const std::string& field) {
            const auto length = static_cast<std::uint16_t>(field.size());
            out.push_back(static_cast<std::uint8_t>(length));
            out.push_back(static_cast<std::uint8_t>(length >> 8));
            out.insert(out.end(), field.begin(), field.end());
        };
        std::uint32_t count = 0;
        if (const machine_desc::Ras* ras = server.options_.ras) {
            if (r.table == kRasDevices) {
                for (const machine_desc::RasDevice& device : ras->devices) {
                    text(device.type);
                    text(device.name);
                    ++count;
                }
            } else {
                for (const machine_desc::RasConnection& c : ras->connections) {
                    text(c.entry);
                    text(c.device_type);
                    text(c.device_name);
                    out.push_back(c.connected ? 1 : 0);
                    ++count;
                }
            }
        }
        // The count goes in the information field. With no dial-up description the answer is a
        // success with count 0 and no data.
        registry_answer(r.id, 0, count, std::move(out));
    }

    // Changes the letters a to z only, by taking 32 from the character code; other bytes stay as
    // they are, whatever the locale.
    static std::string upper(std::string text) {
        for (char& c : text) {
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        }
        return text;
    }

    // Served as they arrive (see take()).
    void handle(Hello&) {}
    void handle(OfferFifos&) {}
    void handle(UseFifos&) {}

    void handle(Open& r) {
        const io::Handle handle = client->CreateFileA(r.name);
        if (handle == io::kInvalidHandle) {
            done(r.id, false, 0);
            return;
        }
        handles.push_back(handle);
        // The handle's number travels in the field that holds the byte count in other answers. The
        // program sends it back with its later requests, where known() checks it.
        send(Done{r.id, 0, 0, static_cast<std::uint32_t>(handle), {}});
    }

    void handle(HandleRequest& r) {
        if (r.kind == Kind::RegFlush) {
            // Every write is in the machine's registry database when its
            // answer goes; a flush only checks the key.
            const auto k = key(r.handle);
            registry_answer(r.id, !k ? kErrorInvalidHandle
                                     : registry_error(server.options_.registry->check_key(*k)));
            return;
        }
        if (r.kind == Kind::RegClose) {
            const bool ok = keys.erase(r.handle) > 0;
            send(Done{r.id, 0, ok ? 0 : kErrorInvalidHandle, 0, {}});
            return;
        }
        const io::Handle handle{r.handle};
        if (!known(handle)) {
            refuse_handle(r.id);
            return;
        }
        if (r.kind == Kind::Cancel) {
            const bool ok = client->CancelIo(handle);
            // The cancelled requests are answered before the cancel itself, so a program that sees
            // this answer has already been sent theirs if they completed by now.
            collect();
            done(r.id, ok, 0);
            return;
        }
        // Closing sends cleanup, which completes what waits on the handle.
        const bool ok = client->CloseHandle(handle);
        // The handle leaves the list even if CloseHandle failed, so later requests that name it
        // are refused and the cleanup in serve() does not close it again.
        std::erase(handles, handle);
        collect();
        done(r.id, ok, 0);
    }

    void handle(Control& r) {
        issue(r.id, r.handle, r.output_length, [&](Waiting& w, ULONG* transferred) {
            return client->DeviceIoControl(
                w.handle, r.code, r.input.data(), static_cast<ULONG>(r.input.size()),
                w.output.data(), static_cast<ULONG>(w.output.size()), transferred, &w.overlapped);
        });
    }

    void handle(Read& r) {
        issue(r.id, r.handle, r.length, [&](Waiting& w, ULONG* transferred) {
            return client->ReadFile(w.handle, w.output.data(), static_cast<ULONG>(w.output.size()),
                                    transferred, &w.overlapped);
        });
    }

    void handle(Write& r) {
        issue(r.id, r.handle, 0, [&](Waiting& w, ULONG* transferred) {
            return client->WriteFile(w.handle, r.data.data(), static_cast<ULONG>(r.data.size()),
                                     transferred, &w.overlapped);
        });
    }

    // ---- the machine's registry keys
    std::optional<registry::KeyId> key(std::uint32_t number) const {
        auto found = keys.find(number);
        if (found == keys.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    void registry_answer(std::uint32_t id, std::uint32_t error, std::uint32_t information = 0,
                         Bytes output = {}) {
        send(Done{id, error == 0 ? 0u : kUnsuccessful, error, information, std::move(output)});
    }

    // The key a path starts from: HKEY_LOCAL_MACHINE or one the connection opened.
    std::optional<registry::KeyId> base_key(std::uint32_t number) const {
        if (number != kKeyLocalMachine) {
            return key(number);
        }
        // The predefined number stands for no entry in `keys`; the root is looked up in the store
        // each time it is named.
        auto machine = server.options_.registry->open_key(kMachineRoot);
        if (!machine) {
            return std::nullopt;
        }
        return machine.value();
    }

    std::uint32_t keep_key(registry::KeyId id) {
        // Numbers count up and are not given out again after a RegClose, short of the 32-bit
        // counter wrapping, so a stale number does not quietly reach a key opened later.
        const std::uint32_t number = next_key++;
        keys.emplace(number, id);
        return number;
    }

    void handle(RegOpen& r) {
        registry::Store* store = server.options_.registry;
        if (store == nullptr) {
            registry_answer(r.id, kErrorNotFound);
            return;
        }
        std::string path = r.path;
        std::replace(path.begin(), path.end(), '/', '\\');
        const std::optional<registry::KeyId> base = base_key(r.key);
        if (!base) {
            registry_answer(r.id, kErrorInvalidHandle);
            return;
        }
        // An empty path means the base key itself: an open then yields a second number for the
        // same key, and a delete is aimed at the base.
        auto opened = path.empty() ? registry::Result<registry::KeyId>(*base)
                                   : store->open_key(*base, widen(path));
        if (r.kind == Kind::RegDelete) {
            delete_key(r.id, opened);
            return;
        }
        // Only a key that was not found is created. One that exists is opened below, so a caller
        // without administrator rights may use a create request on an existing key.
        if (r.kind == Kind::RegCreate && !opened && opened.status() == registry::Status::NotFound) {
            create_key(r.id, *base, path);
            return;
        }
        if (!opened) {
            registry_answer(r.id, registry_error(opened.status()));
            return;
        }
        if (r.kind == Kind::RegCreate) {
            registry_answer(r.id, 0, keep_key(opened.value()), u32_bytes(kOpenedExistingKey));
            return;
        }
        registry_answer(r.id, 0, keep_key(opened.value()));
    }

    // A key that is missing is made, with the missing keys on its way, by
    // an administrator only; the answer says that it was created.
    void create_key(std::uint32_t id, registry::KeyId base, const std::string& path) {
        if (client->privilege() != io::Privilege::Administrator) {
            registry_answer(id, kErrorAccessDenied);
            return;
        }
        registry::CreateOptions options;
        options.parents = registry::Parents::Create;
        auto created = server.options_.registry->create_key(base, widen(path), options);
        if (!created) {
            registry_answer(id, registry_error(created.status()));
            return;
        }
        registry_answer(id, 0, keep_key(created.value().id),
                        u32_bytes(created.value().disposition == registry::Disposition::Created
                                      ? kCreatedNewKey
                                      : kOpenedExistingKey));
    }

    // Windows 98 deletes a key with its whole subtree; Windows 2000 refuses
    // a key that has subkeys. The machine's root keys stay.
    void delete_key(std::uint32_t id, const registry::Result<registry::KeyId>& target) {
        if (client->privilege() != io::Privilege::Administrator) {
            registry_answer(id, kErrorAccessDenied);
            return;
        }
        if (!target) {
            registry_answer(id, registry_error(target.status()));
            return;
        }
        registry::Store& store = *server.options_.registry;
        // The test goes by length: "\Registry\Machine" has 17 characters, so it and anything as
        // short or shorter is refused, while "\Registry\Machine\Software" with 26 may go. A key
        // whose path cannot be found is refused as well.
        auto path = store.key_path(target.value());
        if (!path || path.value().size() <= std::u16string_view(kMachineRoot).size()) {
            registry_answer(id, kErrorAccessDenied);
            return;
        }
        const registry::Status status =
            server.options_.windows == machine_desc::WindowsVersion::Windows98
                ? delete_subtree(store, target.value())
                : store.delete_key(target.value());
        // HasSubkeys is reported as access denied, the error Windows 2000 gives for a key that
        // still has subkeys; registry_error() would make it an invalid parameter.
        registry_answer(id, status == registry::Status::HasSubkeys ? kErrorAccessDenied
                                                                   : registry_error(status));
    }

    static registry::Status delete_subtree(registry::Store& store, registry::KeyId key) {
        for (;;) {
            // The index stays 0 because each round deletes the first subkey and the next one takes
            // its place; counting up would skip every other key.
            auto child = store.enum_subkey(key, 0);
            if (!child) {
                break;
            }
            const registry::Status status = delete_subtree(store, child.value().id);
            // Stopping here is needed for the loop to end, since a child that cannot be deleted
            // would be found at index 0 again and again. Subkeys deleted before the failure stay
            // deleted.
            if (status != registry::Status::Ok) {
                return status;
            }
        }
        return store.delete_key(key);
    }

    void handle(RegQuery& r) {
        const auto k = key(r.key);
        if (!k) {
            registry_answer(r.id, kErrorInvalidHandle);
            return;
        }
        auto value = server.options_.registry->query_value(*k, widen(r.name));
        if (!value) {
            registry_answer(r.id, registry_error(value.status()));
            return;
        }
        // information: the value's type; the output is the data, or nothing
        // with ERROR_MORE_DATA when the caller's buffer is too small (its
        // length is in the error answer's first four bytes).
        const Bytes& data = value.value().data;
        const auto type = static_cast<std::uint32_t>(value.value().type);
        // Data of exactly max_length bytes still fits. For 300 bytes against a limit of 256 the
        // answer holds only the length, 2C 01 00 00, and the program can ask again with enough
        // room.
        if (data.size() > r.max_length) {
            send(Done{r.id, 0x80000005u, kErrorMoreData, type,
                      u32_bytes(static_cast<std::uint32_t>(data.size()))});
            return;
        }
        registry_answer(r.id, 0, type, data);
    }

    void handle(RegSet& r) {
        const auto k = key(r.key);
        if (!k) {
            registry_answer(r.id, kErrorInvalidHandle);
            return;
        }
        // Reading values is open to every connection that passed the hello; changing them is not.
        // An unknown key number is reported first, whoever asks.
        if (client->privilege() != io::Privilege::Administrator) {
            registry_answer(r.id, kErrorAccessDenied);
            return;
        }
        const registry::Status status = server.options_.registry->set_value(
            *k, widen(r.name), static_cast<registry::ValueType>(r.type), r.data);
        registry_answer(r.id, registry_error(status));
    }

    void handle(RegEnum& r) {
        const auto k = key(r.key);
        if (!k) {
            registry_answer(r.id, kErrorInvalidHandle);
            return;
        }
        // The program lists subkeys by counting the index up from 0 until the store reports no
        // more entries, which reaches it as error 259.
        auto entry = server.options_.registry->enum_subkey(*k, r.index);
        if (!entry) {
            registry_answer(r.id, registry_error(entry.status()));
            return;
        }
        const std::string name = narrow(entry.value().name);
        registry_answer(r.id, 0, static_cast<std::uint32_t>(name.size()),
                        Bytes(name.begin(), name.end()));
    }
};

// ------------------------------------------------------------------ server

Server::Server(io::IoManager& io, ServerOptions options) : io_(io), options_(std::move(options)) {
    // Drawn before the socket is opened, so a failure of the random source throws with nothing to
    // close.
    user_secret_ = random_secret();
    if (options_.admin_secret_file) {
        admin_secret_ = random_secret();
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname() below puts the chosen port into
    // `address`, from where port_ is taken.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // A constructor that throws does not run its destructor, so the socket has to be closed
        // here and in the handler further down.
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
        }
        throw BridgeError("the bridge cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    try {
        std::filesystem::create_directories(options_.run_dir);
        // Made absolute because the FIFO paths are sent to another process, whose working
        // directory may differ.
        fifo_dir_ = std::filesystem::absolute(options_.run_dir / kFifoDirName);
        make_private_dir(fifo_dir_);
        // Written after listen() has succeeded, so a program that reads the port can connect at
        // once; its connection waits in the backlog until the watch is set.
        write_private_file(file(), fmt::format("port {}\nsecret {}\n", port_, hex(user_secret_)));
        if (options_.admin_secret_file) {
            write_private_file(*options_.admin_secret_file,
                               fmt::format("port {}\nsecret {}\n", port_, hex(*admin_secret_)));
        }
    } catch (...) {
        ::close(listen_fd_);
        throw;
    }
    // Set last, when nothing in the constructor can fail before it. The callback holds `this`, so
    // the watch must be removed before the server goes, as the destructor and shutdown() do.
    io_.kernel().watch_fd(listen_fd_, [this] { accept_ready(); });
}

Server::~Server() {
    if (listen_fd_ >= 0) {
        io_.kernel().unwatch_fd(listen_fd_);
        ::close(listen_fd_);
    }
    for (auto& connection : connections_) {
        connection->drop();
    }
    // A connection whose thread is still running is left to the machine,
    // which goes with it.
    for (auto& connection : connections_) {
        if (!connection->finished) {
            (void)connection.release();
        }
    }
}

std::size_t Server::connections() {
    // Finished connections are removed first, which is what lets the count, and the loop in
    // shutdown(), reach zero.
    reap();
    return connections_.size();
}

void Server::reap() {
    std::erase_if(connections_, [](const auto& c) { return c->finished; });
}

void Server::accept_ready() {
    reap();
    // Accepts until the non-blocking socket has no more to give, since several programs may have
    // connected before this call.
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        // A dropped connection still counts while its thread is cleaning up, so the limit covers
        // running threads and not just open sockets.
        if (connections_.size() >= kMaxConnections) {
            auto refused = Connection(*this, fd);
            refused.send(Refused{0, "too many connections"});
            ::close(fd);
            continue;
        }
        // Answers go out at once: a program waits for each of them.
        const int no_delay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
        auto connection = std::make_unique<Connection>(*this, fd);
        Connection* c = connection.get();
        connections_.push_back(std::move(connection));
        // The plain pointer stays valid in both callbacks: reap() frees a connection only once it
        // is finished, serve() finishes only after a drop, and drop() removes this watch.
        io_.kernel().watch_fd(fd, [c] { c->readable(c->fd); });
        io_.kernel().create_thread("bridge connection", 8, [c] { c->serve(); });
    }
}

void Server::shutdown(std::int64_t limit) {
    if (listen_fd_ >= 0) {
        io_.kernel().unwatch_fd(listen_fd_);
        ::close(listen_fd_);
        // Tells the destructor, or a second shutdown(), that the listening socket is already
        // closed.
        listen_fd_ = -1;
    }
    for (auto& connection : connections_) {
        connection->drop();
    }
    kernel::Kernel& kernel = io_.kernel();
    const std::int64_t end = kernel.uptime() + limit;
    // The cleanup runs on the machine's own threads, so the machine has to be run for it to
    // advance. It goes in steps of a millisecond, so the wait ends soon after the last thread
    // does. Connections unfinished at the limit stay in the list for the destructor.
    while (connections() > 0 && kernel.uptime() < end) {
        kernel.run_for(kernel::kUnitsPerMillisecond);
    }
}

} // namespace orva::bridge
