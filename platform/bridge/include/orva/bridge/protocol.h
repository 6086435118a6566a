// The bridge protocol between the Win32 programs (under Wine) and the
// simulated PC: a TCP connection on the loopback address carrying
// length-prefixed binary frames. Both sides compile this header: the machine
// natively, the programs' bridge library with mingw-w64. It uses the C++
// library only.
//
// Every frame is a 32-bit little-endian length of what follows, then one
// byte of kind, then the kind's fields. Integers are little-endian; "bytes"
// runs to the end of the frame. A frame longer than kMaxFrame is refused
// before it is read and the connection closes (it cannot be resynchronised).
//
// From the program to the machine:
//   Hello    u8 version, 32 bytes secret            (the first frame, exactly once)
//   Open     u32 id, bytes name                     (CreateFileA, at most kMaxName)
//   Close    u32 id, u32 handle                     (CloseHandle: cleanup and close)
//   Control  u32 id, u32 handle, u32 code, u32 output length, bytes input
//   Read     u32 id, u32 handle, u32 length
//   Write    u32 id, u32 handle, bytes data
//   Cancel   u32 id, u32 handle                     (CancelIo)
//   RegOpen  u32 id, u32 key, bytes path            (a key below a predefined one)
//   RegQuery u32 id, u32 key, u32 max length, bytes value name
//   RegSet   u32 id, u32 key, u32 type, u16 name length, name, bytes data
//   RegEnum  u32 id, u32 key, u32 index             (a subkey's name)
//   RegClose u32 id, u32 key
//   RegCreate u32 id, u32 key, bytes path          (opens the key, made when missing)
//   RegDelete u32 id, u32 key, bytes path          (a subkey; empty: the key itself)
//   RegFlush u32 id, u32 key
//   DeviceRestart u32 id, bytes instance            (a device instance below Enum, e.g.
//                                                    "ISAPNP\ORV0100\0000": removed and
//                                                    started again, as a property change does)
//   RasEnum  u32 id, u8 table                       (0 the dial-up devices, 1 the connections)
//   OfferFifos u32 id                               (asks for a pair of FIFOs)
//   UseFifos u32 id, u8 opened                      (the program opened them, or not)
// From the machine to the program:
//   Welcome  u8 privilege (0 user, 1 administrator), after a good Hello
//   Pending  u32 id                                 (the request waits in the driver)
//   Done     u32 id, u32 NTSTATUS, u32 Win32 error, u32 information, bytes output
//   Refused  u32 id, bytes text                     (a request not understood; id 0
//                                                    when none could be read)
//
// A RasEnum's Done carries the table's records back to back, each text a
// u16 length and its bytes: a device is its type and its name; a
// connection its entry, its device's type and name, and a u8 that is 1
// while it is connected.
//
// Every request is answered by one Done or one Refused; a request that waits
// in the driver first gets a Pending, so that an overlapped call returns
// ERROR_IO_PENDING while a waiting call goes on waiting for its Done. Ids are
// the program's own and are echoed back. Handles and keys are the machine's
// numbers for the connection's objects; pointers never cross, only the
// bytes of each request and answer. A connection that closes releases every
// handle and key it opened, as the exit of a process does.
//
// Right after its hello a program may move the frames off the socket: it
// asks with OfferFifos, whose Done carries the Unix paths of two FIFOs the
// machine made (the program's writing end, a NUL, its reading end); it opens
// them and says so with UseFifos, answered on the socket; from then on every
// frame both ways goes through the FIFOs, the same frames as before, and
// the socket only tells that the program is gone. A program that cannot
// open them says UseFifos with opened 0 and stays on the socket.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orva::bridge {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kSecretSize = 32;
// Larger than any CAPI message with its data and any driver block.
inline constexpr std::size_t kMaxData = 64 * 1024;
inline constexpr std::size_t kMaxName = 260;
inline constexpr std::size_t kMaxFrame = kMaxData + 64;

// The predefined keys a RegOpen may start from; any other key number is one
// the connection opened.
inline constexpr std::uint32_t kKeyLocalMachine = 0x80000002u;

enum class Kind : std::uint8_t {
    Hello = 1,
    Open,
    Close,
    Control,
    Read,
    Write,
    Cancel,
    RegOpen,
    RegQuery,
    RegSet,
    RegEnum,
    RegClose,
    OfferFifos,
    UseFifos,
    RegCreate,
    RegDelete,
    RegFlush,
    DeviceRestart,
    RasEnum,
    Welcome = 0x81,
    Pending,
    Done,
    Refused,
};

using Bytes = std::vector<std::uint8_t>;
using Secret = std::array<std::uint8_t, kSecretSize>;

struct Hello {
    std::uint8_t version = kVersion;
    Secret secret{};
};
struct Open {
    std::uint32_t id = 0;
    std::string name;
};
// Close, Cancel, RegClose and RegFlush: a request about one handle or key.
struct HandleRequest {
    Kind kind = Kind::Close;
    std::uint32_t id = 0;
    std::uint32_t handle = 0;
};
struct Control {
    std::uint32_t id = 0;
    std::uint32_t handle = 0;
    std::uint32_t code = 0;
    std::uint32_t output_length = 0;
    Bytes input;
};
struct Read {
    std::uint32_t id = 0;
    std::uint32_t handle = 0;
    std::uint32_t length = 0;
};
struct Write {
    std::uint32_t id = 0;
    std::uint32_t handle = 0;
    Bytes data;
};
// RegOpen, RegCreate and RegDelete: a request about a path below a key.
struct RegOpen {
    std::uint32_t id = 0;
    std::uint32_t key = 0;
    std::string path;
    Kind kind = Kind::RegOpen;
};
struct RegQuery {
    std::uint32_t id = 0;
    std::uint32_t key = 0;
    std::uint32_t max_length = 0;
    std::string name;
};
struct RegSet {
    std::uint32_t id = 0;
    std::uint32_t key = 0;
    std::uint32_t type = 0;
    std::string name;
    Bytes data;
};
struct RegEnum {
    std::uint32_t id = 0;
    std::uint32_t key = 0;
    std::uint32_t index = 0;
};
struct DeviceRestart {
    std::uint32_t id = 0;
    std::string instance;
};
struct RasEnum {
    std::uint32_t id = 0;
    std::uint8_t table = 0;
};
inline constexpr std::uint8_t kRasDevices = 0;
inline constexpr std::uint8_t kRasConnections = 1;
struct OfferFifos {
    std::uint32_t id = 0;
};
struct UseFifos {
    std::uint32_t id = 0;
    std::uint8_t opened = 0;
};
using Request = std::variant<Hello, Open, HandleRequest, Control, Read, Write, RegOpen, RegQuery,
                             RegSet, RegEnum, OfferFifos, UseFifos, DeviceRestart, RasEnum>;

struct Welcome {
    std::uint8_t privilege = 0;
};
struct PendingNote {
    std::uint32_t id = 0;
};
struct Done {
    std::uint32_t id = 0;
    std::uint32_t status = 0;
    std::uint32_t error = 0;
    std::uint32_t information = 0;
    Bytes output;
};
struct Refused {
    std::uint32_t id = 0;
    std::string text;
};
using Answer = std::variant<Welcome, PendingNote, Done, Refused>;

// A frame body that could not be read: why, and the request id when one
// was read before the fault.
struct Malformed {
    std::uint32_t id = 0;
    std::string text;
};

namespace detail {

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool u8(std::uint8_t& value) {
        if (bytes_.size() - at_ < 1) {
            return false;
        }
        value = bytes_[at_++];
        return true;
    }
    bool u16(std::uint16_t& value) {
        std::uint32_t wide = 0;
        if (!little(wide, 2)) {
            return false;
        }
        value = static_cast<std::uint16_t>(wide);
        return true;
    }
    bool u32(std::uint32_t& value) { return little(value, 4); }
    bool take(std::size_t count, std::span<const std::uint8_t>& out) {
        if (bytes_.size() - at_ < count) {
            return false;
        }
        out = bytes_.subspan(at_, count);
        at_ += count;
        return true;
    }
    std::span<const std::uint8_t> rest() {
        auto out = bytes_.subspan(at_);
        at_ = bytes_.size();
        return out;
    }

  private:
    bool little(std::uint32_t& value, std::size_t count) {
        if (bytes_.size() - at_ < count) {
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            value |= static_cast<std::uint32_t>(bytes_[at_ + i]) << (8 * i);
        }
        at_ += count;
        return true;
    }
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

class Writer {
  public:
    explicit Writer(Kind kind) { out_.assign({0, 0, 0, 0, static_cast<std::uint8_t>(kind)}); }
    Writer& u8(std::uint8_t value) {
        out_.push_back(value);
        return *this;
    }
    Writer& u16(std::uint16_t value) {
        out_.push_back(static_cast<std::uint8_t>(value));
        out_.push_back(static_cast<std::uint8_t>(value >> 8));
        return *this;
    }
    Writer& u32(std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
        return *this;
    }
    Writer& bytes(std::span<const std::uint8_t> data) {
        out_.insert(out_.end(), data.begin(), data.end());
        return *this;
    }
    Writer& text(std::string_view data) {
        out_.insert(out_.end(), data.begin(), data.end());
        return *this;
    }
    // The whole frame, its length in front.
    Bytes frame() {
        const auto length = static_cast<std::uint32_t>(out_.size() - 4);
        for (int i = 0; i < 4; ++i) {
            out_[i] = static_cast<std::uint8_t>(length >> (8 * i));
        }
        return out_;
    }

  private:
    Bytes out_;
};

inline std::string as_text(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

} // namespace detail

// ---- encoding

inline Bytes encode(const Request& request) {
    using detail::Writer;
    struct Visit {
        Bytes operator()(const Hello& r) const {
            return Writer(Kind::Hello).u8(r.version).bytes(r.secret).frame();
        }
        Bytes operator()(const Open& r) const {
            return Writer(Kind::Open).u32(r.id).text(r.name).frame();
        }
        Bytes operator()(const HandleRequest& r) const {
            return Writer(r.kind).u32(r.id).u32(r.handle).frame();
        }
        Bytes operator()(const Control& r) const {
            return Writer(Kind::Control)
                .u32(r.id)
                .u32(r.handle)
                .u32(r.code)
                .u32(r.output_length)
                .bytes(r.input)
                .frame();
        }
        Bytes operator()(const Read& r) const {
            return Writer(Kind::Read).u32(r.id).u32(r.handle).u32(r.length).frame();
        }
        Bytes operator()(const Write& r) const {
            return Writer(Kind::Write).u32(r.id).u32(r.handle).bytes(r.data).frame();
        }
        Bytes operator()(const RegOpen& r) const {
            return Writer(r.kind).u32(r.id).u32(r.key).text(r.path).frame();
        }
        Bytes operator()(const RegQuery& r) const {
            return Writer(Kind::RegQuery)
                .u32(r.id)
                .u32(r.key)
                .u32(r.max_length)
                .text(r.name)
                .frame();
        }
        Bytes operator()(const RegSet& r) const {
            return Writer(Kind::RegSet)
                .u32(r.id)
                .u32(r.key)
                .u32(r.type)
                .u16(static_cast<std::uint16_t>(r.name.size()))
                .text(r.name)
                .bytes(r.data)
                .frame();
        }
        Bytes operator()(const RegEnum& r) const {
            return Writer(Kind::RegEnum).u32(r.id).u32(r.key).u32(r.index).frame();
        }
        Bytes operator()(const DeviceRestart& r) const {
            return Writer(Kind::DeviceRestart).u32(r.id).text(r.instance).frame();
        }
        Bytes operator()(const RasEnum& r) const {
            return Writer(Kind::RasEnum).u32(r.id).u8(r.table).frame();
        }
        Bytes operator()(const OfferFifos& r) const {
            return Writer(Kind::OfferFifos).u32(r.id).frame();
        }
        Bytes operator()(const UseFifos& r) const {
            return Writer(Kind::UseFifos).u32(r.id).u8(r.opened).frame();
        }
    };
    return std::visit(Visit{}, request);
}

inline Bytes encode(const Answer& answer) {
    using detail::Writer;
    struct Visit {
        Bytes operator()(const Welcome& a) const {
            return Writer(Kind::Welcome).u8(a.privilege).frame();
        }
        Bytes operator()(const PendingNote& a) const {
            return Writer(Kind::Pending).u32(a.id).frame();
        }
        Bytes operator()(const Done& a) const {
            return Writer(Kind::Done)
                .u32(a.id)
                .u32(a.status)
                .u32(a.error)
                .u32(a.information)
                .bytes(a.output)
                .frame();
        }
        Bytes operator()(const Refused& a) const {
            return Writer(Kind::Refused).u32(a.id).text(a.text).frame();
        }
    };
    return std::visit(Visit{}, answer);
}

// ---- decoding (a frame's body: the kind byte and what follows)

inline std::variant<Request, Malformed> decode_request(std::span<const std::uint8_t> body) {
    detail::Reader in(body);
    std::uint8_t kind = 0;
    std::uint32_t id = 0;
    if (!in.u8(kind)) {
        return Malformed{0, "an empty frame"};
    }
    if (kind == static_cast<std::uint8_t>(Kind::Hello)) {
        Hello hello;
        std::span<const std::uint8_t> secret;
        if (!in.u8(hello.version) || !in.take(kSecretSize, secret) || !in.rest().empty()) {
            return Malformed{0, "a hello that is not a version and a secret"};
        }
        std::memcpy(hello.secret.data(), secret.data(), kSecretSize);
        return Request{hello};
    }
    if (!in.u32(id)) {
        return Malformed{0, "a request without its id"};
    }
    const auto bad = [id](const char* what) {
        return Malformed{id, std::string("a short or over-long ") + what + " request"};
    };
    switch (static_cast<Kind>(kind)) {
    case Kind::Open: {
        const auto name = in.rest();
        if (name.empty() || name.size() > kMaxName) {
            return Malformed{id, "a device name that is empty or longer than 260 bytes"};
        }
        return Request{Open{id, detail::as_text(name)}};
    }
    case Kind::Close:
    case Kind::Cancel:
    case Kind::RegClose:
    case Kind::RegFlush: {
        HandleRequest r{static_cast<Kind>(kind), id, 0};
        if (!in.u32(r.handle) || !in.rest().empty()) {
            return bad("handle");
        }
        return Request{r};
    }
    case Kind::Control: {
        Control r{id, 0, 0, 0, {}};
        if (!in.u32(r.handle) || !in.u32(r.code) || !in.u32(r.output_length)) {
            return bad("device control");
        }
        const auto input = in.rest();
        if (r.output_length > kMaxData || input.size() > kMaxData) {
            return Malformed{id, "a device control buffer longer than 65536 bytes"};
        }
        r.input.assign(input.begin(), input.end());
        return Request{std::move(r)};
    }
    case Kind::Read: {
        Read r{id, 0, 0};
        if (!in.u32(r.handle) || !in.u32(r.length) || !in.rest().empty()) {
            return bad("read");
        }
        if (r.length > kMaxData) {
            return Malformed{id, "a read longer than 65536 bytes"};
        }
        return Request{r};
    }
    case Kind::Write: {
        Write r{id, 0, {}};
        if (!in.u32(r.handle)) {
            return bad("write");
        }
        const auto data = in.rest();
        if (data.size() > kMaxData) {
            return Malformed{id, "a write longer than 65536 bytes"};
        }
        r.data.assign(data.begin(), data.end());
        return Request{std::move(r)};
    }
    case Kind::RegOpen:
    case Kind::RegCreate:
    case Kind::RegDelete: {
        RegOpen r{id, 0, {}, static_cast<Kind>(kind)};
        if (!in.u32(r.key)) {
            return bad("registry open");
        }
        const auto path = in.rest();
        if (path.size() > kMaxName) {
            return Malformed{id, "a registry path longer than 260 bytes"};
        }
        r.path = detail::as_text(path);
        return Request{std::move(r)};
    }
    case Kind::RegQuery: {
        RegQuery r{id, 0, 0, {}};
        if (!in.u32(r.key) || !in.u32(r.max_length)) {
            return bad("registry query");
        }
        const auto name = in.rest();
        if (name.size() > kMaxName || r.max_length > kMaxData) {
            return Malformed{id, "a registry value name or buffer that is too long"};
        }
        r.name = detail::as_text(name);
        return Request{std::move(r)};
    }
    case Kind::RegSet: {
        RegSet r{id, 0, 0, {}, {}};
        std::uint16_t name_length = 0;
        std::span<const std::uint8_t> name;
        if (!in.u32(r.key) || !in.u32(r.type) || !in.u16(name_length) || name_length > kMaxName ||
            !in.take(name_length, name)) {
            return bad("registry set");
        }
        const auto data = in.rest();
        if (data.size() > kMaxData) {
            return Malformed{id, "a registry value longer than 65536 bytes"};
        }
        r.name = detail::as_text(name);
        r.data.assign(data.begin(), data.end());
        return Request{std::move(r)};
    }
    case Kind::RegEnum: {
        RegEnum r{id, 0, 0};
        if (!in.u32(r.key) || !in.u32(r.index) || !in.rest().empty()) {
            return bad("registry enumeration");
        }
        return Request{r};
    }
    case Kind::DeviceRestart: {
        const auto instance = in.rest();
        if (instance.empty() || instance.size() > kMaxName) {
            return Malformed{id, "a device instance that is empty or longer than 260 bytes"};
        }
        return Request{DeviceRestart{id, detail::as_text(instance)}};
    }
    case Kind::RasEnum: {
        RasEnum r{id, 0};
        if (!in.u8(r.table) || r.table > kRasConnections || !in.rest().empty()) {
            return bad("dial-up enumeration");
        }
        return Request{r};
    }
    case Kind::OfferFifos:
        if (!in.rest().empty()) {
            return bad("FIFO offer");
        }
        return Request{OfferFifos{id}};
    case Kind::UseFifos: {
        UseFifos r{id, 0};
        if (!in.u8(r.opened) || r.opened > 1 || !in.rest().empty()) {
            return bad("FIFO switch");
        }
        return Request{r};
    }
    default:
        return Malformed{id, "an unknown request kind " + std::to_string(kind)};
    }
}

inline std::variant<Answer, Malformed> decode_answer(std::span<const std::uint8_t> body) {
    detail::Reader in(body);
    std::uint8_t kind = 0;
    if (!in.u8(kind)) {
        return Malformed{0, "an empty frame"};
    }
    if (kind == static_cast<std::uint8_t>(Kind::Welcome)) {
        Welcome w;
        if (!in.u8(w.privilege) || !in.rest().empty()) {
            return Malformed{0, "a short welcome"};
        }
        return Answer{w};
    }
    std::uint32_t id = 0;
    if (!in.u32(id)) {
        return Malformed{0, "an answer without its id"};
    }
    switch (static_cast<Kind>(kind)) {
    case Kind::Pending:
        if (!in.rest().empty()) {
            return Malformed{id, "an over-long pending note"};
        }
        return Answer{PendingNote{id}};
    case Kind::Done: {
        Done d{id, 0, 0, 0, {}};
        if (!in.u32(d.status) || !in.u32(d.error) || !in.u32(d.information)) {
            return Malformed{id, "a short answer"};
        }
        const auto output = in.rest();
        if (output.size() > kMaxData) {
            return Malformed{id, "an answer longer than 65536 bytes"};
        }
        d.output.assign(output.begin(), output.end());
        return Answer{std::move(d)};
    }
    case Kind::Refused:
        return Answer{Refused{id, detail::as_text(in.rest())}};
    default:
        return Malformed{id, "an unknown answer kind " + std::to_string(kind)};
    }
}

// Cuts a byte stream into frame bodies.
class FrameSplitter {
  public:
    void feed(std::span<const std::uint8_t> bytes) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
    // The next whole frame's body, or nothing while it is incomplete. A
    // length of 0 or over kMaxFrame makes `over_long()` true for good.
    std::optional<Bytes> next() {
        if (broken_ || buffer_.size() - at_ < 4) {
            return std::nullopt;
        }
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) {
            length |= static_cast<std::uint32_t>(buffer_[at_ + i]) << (8 * i);
        }
        if (length == 0 || length > kMaxFrame) {
            broken_ = true;
            return std::nullopt;
        }
        if (buffer_.size() - at_ - 4 < length) {
            return std::nullopt;
        }
        Bytes body(buffer_.begin() + static_cast<std::ptrdiff_t>(at_ + 4),
                   buffer_.begin() + static_cast<std::ptrdiff_t>(at_ + 4 + length));
        at_ += 4 + length;
        if (at_ == buffer_.size()) {
            buffer_.clear();
            at_ = 0;
        } else if (at_ > kMaxFrame) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
            at_ = 0;
        }
        return body;
    }
    bool over_long() const { return broken_; }

  private:
    Bytes buffer_;
    std::size_t at_ = 0;
    bool broken_ = false;
};

} // namespace orva::bridge
