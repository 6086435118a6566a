// The bridge on a booted machine in paced mode, driven through a native test
// client over a real loopback socket: secrets, malformed and over-long
// requests, the caller's privilege, overlapped requests with cancel, the
// machine's registry keys, and the cleanup when a connection drops.
#include "orva/bridge/server.h"
#include "orva/isdnorva_ioctl.h"

#include "driver_machine.h"
#include "w32if.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva::bridge {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program's end of the connection. Every wait for an answer runs the
// machine in slices of a millisecond until the answer is there; the wall
// clock bounds it only as a guard against a hang.
class TestClient {
  public:
    TestClient(kernel::Kernel& kernel, std::uint16_t port) : kernel_(kernel) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TestClient() { close(); }
    void close() {
        for (int* end : {&fd_, &fifo_out_, &fifo_in_}) {
            if (*end >= 0) {
                ::close(*end);
                *end = -1;
            }
        }
    }
    // Closes only the FIFO the program writes, as a program that dies
    // leaves its socket to the system a moment later.
    void close_requests_fifo() {
        ::close(fifo_out_);
        fifo_out_ = -1;
    }
    bool connected() const { return connected_; }

    void send_raw(const Bytes& bytes) {
        if (fifo_out_ >= 0) {
            ASSERT_EQ(::write(fifo_out_, bytes.data(), bytes.size()),
                      static_cast<ssize_t>(bytes.size()));
            return;
        }
        send_on_socket(bytes);
    }

    // Asks for the machine's FIFOs and moves to them; their paths, or
    // nothing when the offer was refused. With `open` false the client
    // says it could not open them and stays on the socket.
    std::optional<std::pair<std::string, std::string>> use_fifos(bool open = true) {
        send(OfferFifos{next_id()});
        const std::optional<Answer> offer = next();
        if (!offer || !std::holds_alternative<Done>(*offer)) {
            return std::nullopt;
        }
        const Bytes& output = std::get<Done>(*offer).output;
        const auto nul = std::find(output.begin(), output.end(), 0);
        EXPECT_NE(nul, output.end());
        std::pair<std::string, std::string> paths{
            std::string(output.begin(), nul),
            std::string(nul + (nul != output.end()), output.end())};
        for (const std::string& path : {paths.first, paths.second}) {
            struct stat st {};
            EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        }
        int requests = -1;
        int answers = -1;
        if (open) {
            requests = ::open(paths.first.c_str(), O_WRONLY | O_CLOEXEC);
            answers = ::open(paths.second.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE(requests, 0);
            EXPECT_GE(answers, 0);
        }
        const Done switched = call(UseFifos{next_id(), static_cast<std::uint8_t>(open)});
        EXPECT_EQ(switched.error, 0u);
        fifo_out_ = requests;
        fifo_in_ = answers;
        return paths;
    }
    void send(const Request& request) { send_raw(encode(request)); }
    void send_on_socket(const Bytes& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next answer; nothing when the machine closed the connection.
    std::optional<Answer> next() {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            if (std::optional<Bytes> frame = splitter_.next()) {
                auto decoded = decode_answer(*frame);
                EXPECT_TRUE(std::holds_alternative<Answer>(decoded));
                return std::get<Answer>(decoded);
            }
            if (eof_) {
                return std::nullopt;
            }
            const int from = fifo_in_ >= 0 ? fifo_in_ : fd_;
            pollfd in{from, POLLIN, 0};
            if (::poll(&in, 1, 0) == 1) {
                std::uint8_t buffer[4096];
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n <= 0) {
                    eof_ = true;
                } else {
                    splitter_.feed({buffer, static_cast<std::size_t>(n)});
                }
                continue;
            }
            if (std::chrono::steady_clock::now() > guard) {
                ADD_FAILURE() << "no answer from the machine";
                return std::nullopt;
            }
            kernel_.run_for(kernel::kUnitsPerMillisecond);
        }
    }
    template <typename T> T next_as() {
        std::optional<Answer> answer = next();
        if (!answer || !std::holds_alternative<T>(*answer)) {
            ADD_FAILURE() << "unexpected answer "
                          << (answer ? static_cast<int>(answer->index()) : -1);
            return T{};
        }
        return std::get<T>(*answer);
    }
    Done call(const Request& request) {
        send(request);
        return next_as<Done>();
    }
    std::uint32_t hello(const Secret& secret) {
        send(Hello{kVersion, secret});
        return next_as<Welcome>().privilege;
    }
    std::uint32_t open_device() {
        const Done d = call(Open{next_id(), orva::kWin32DevicePath});
        EXPECT_EQ(d.error, 0u);
        return d.information;
    }
    std::uint32_t next_id() { return ++id_; }

  private:
    kernel::Kernel& kernel_;
    int fd_ = -1;
    int fifo_out_ = -1; // the FIFO of requests, once moved
    int fifo_in_ = -1;  // the FIFO of answers
    bool connected_ = false;
    bool eof_ = false;
    FrameSplitter splitter_;
    std::uint32_t id_ = 0;
};

Bytes u32s(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (std::uint32_t v : values) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    return out;
}

// One frame with the given body, its length in front.
Bytes frame(const Bytes& body) {
    Bytes out = u32s({static_cast<std::uint32_t>(body.size())});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class BridgeTest : public test::DriverMachineTest {
  protected:
    BridgeTest() : DriverMachineTest("orva-bridge-") {}
    void SetUp() override {
        boot(pc::parse_machine(R"({"name": "bridge", "windows": "2000", "registry": []})",
                               "bridge.json"),
             test::Fresh::Yes);
        capi = driver_entry();
        pc->kernel().set_clock_mode(kernel::ClockMode::Paced);
        run_dir = test::fresh_run_dir("orva-bridge-files-");
        server = std::make_unique<Server>(
            pc->io(), ServerOptions{run_dir, run_dir / "admin.secret", &pc->registry()});
        user = *parse_bridge_file(read_text(server->file()));
        admin = *parse_bridge_file(read_text(run_dir / "admin.secret"));
    }
    void TearDown() override {
        server->shutdown(kernel::kUnitsPerSecond);
        EXPECT_EQ(server->connections(), 0u);
        server.reset();
        pc->kernel().set_clock_mode(kernel::ClockMode::Fast);
        DriverMachineTest::TearDown();
        std::filesystem::remove_all(run_dir);
    }
    TestClient connect() { return TestClient(pc->kernel(), server->port()); }
    // Runs the machine until every connection has gone, and checks that
    // nothing of theirs is left: no IRP waits, no application is registered.
    void expect_all_cleaned_up() {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server->connections() > 0 && std::chrono::steady_clock::now() < guard) {
            pc->kernel().run_for(kernel::kUnitsPerMillisecond);
        }
        EXPECT_EQ(server->connections(), 0u);
        EXPECT_EQ(pc->io().outstanding_irp_count(), 0u);
        EXPECT_EQ(capi->w32_contexts, nullptr);
    }

    isdnorva::CapiEntry* capi = nullptr;
    std::filesystem::path run_dir;
    std::unique_ptr<Server> server;
    BridgeFile user;
    BridgeFile admin;
};

// The files are the owner's alone and name the port; each secret opens its
// privilege, and anything else is refused before a request is served.
TEST_F(BridgeTest, SecretsDecideWhoGetsIn) {
    for (const auto& path : {server->file(), run_dir / "admin.secret"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    EXPECT_EQ(user.port, server->port());
    EXPECT_NE(user.secret, admin.secret);

    TestClient u = connect();
    ASSERT_TRUE(u.connected());
    EXPECT_EQ(u.hello(user.secret), 0u);
    TestClient a = connect();
    EXPECT_EQ(a.hello(admin.secret), 1u);

    Secret wrong = user.secret;
    wrong[31] ^= 1;
    struct Case {
        const char* what;
        Request first;
        const char* text;
    };
    const Case cases[] = {
        {"wrong secret", Hello{kVersion, wrong}, "wrong secret"},
        {"other version", Hello{9, user.secret}, "protocol version 9 is not 1"},
        {"no hello", Open{1, orva::kWin32DevicePath}, "the first request must be a hello"},
    };
    for (const Case& c : cases) {
        TestClient t = connect();
        t.send(c.first);
        const Refused refused = t.next_as<Refused>();
        EXPECT_NE(refused.text.find(c.text), std::string::npos) << c.what << ": " << refused.text;
        EXPECT_FALSE(t.next()) << c.what << ": the connection stays open";
    }
    // The good connections run on.
    EXPECT_NE(u.open_device(), 0u);
}

// A malformed request gets a clear refusal and the connection serves the next
// one; a frame over the limit closes only its own connection.
TEST_F(BridgeTest, MalformedRequestsAreRefusedAndTheMachineRunsOn) {
    TestClient t = connect();
    t.hello(user.secret);
    Bytes long_name(1 + 4 + 261, 'A');
    long_name[0] = static_cast<std::uint8_t>(Kind::Open);
    Bytes long_read = u32s({7, 4, 65537});
    long_read.insert(long_read.begin(), static_cast<std::uint8_t>(Kind::Read));
    struct Case {
        const char* what;
        Bytes wire;
        const char* text;
    };
    const Case cases[] = {
        {"unknown kind", frame({0x40, 7, 0, 0, 0}), "unknown request kind 64"},
        {"no id", frame({static_cast<std::uint8_t>(Kind::Close), 1}), "without its id"},
        {"short control", frame({static_cast<std::uint8_t>(Kind::Control), 7, 0, 0, 0, 1}),
         "short"},
        {"long name", frame(long_name), "longer than 260"},
        {"long read", frame(long_read), "longer than 65536"},
        {"second hello", encode(Hello{kVersion, user.secret}), "a second hello"},
    };
    for (const Case& c : cases) {
        t.send_raw(c.wire);
        const Refused refused = t.next_as<Refused>();
        EXPECT_NE(refused.text.find(c.text), std::string::npos) << c.what << ": " << refused.text;
    }
    // A handle that was never opened is an error of the call, not of the protocol.
    const Done stray = t.call(HandleRequest{Kind::Close, t.next_id(), 1234});
    EXPECT_EQ(stray.error, 6u);
    EXPECT_NE(t.open_device(), 0u);

    t.send_raw(u32s({static_cast<std::uint32_t>(kMaxFrame + 1)}));
    EXPECT_NE(t.next_as<Refused>().text.find("longer than"), std::string::npos);
    EXPECT_FALSE(t.next());
    // The dropped connection's handle is closed; a new one is served.
    TestClient again = connect();
    again.hello(user.secret);
    EXPECT_NE(again.open_device(), 0u);
}

// Requests and answers move to the machine's FIFOs after the hello, the same
// frames as on the socket; the FIFOs live in an owner-only directory only
// until the program has opened them; a program that cannot open them stays
// on the socket; the offer is only for a connection that has made no
// request yet.
TEST_F(BridgeTest, ConnectionsMoveToFifosAfterTheHello) {
    TestClient t = connect();
    t.hello(user.secret);
    const auto paths = t.use_fifos();
    ASSERT_TRUE(paths);
    struct stat dir {};
    ASSERT_EQ(::lstat((run_dir / kFifoDirName).c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    for (const std::string& path : {paths->first, paths->second}) {
        EXPECT_EQ(std::filesystem::path(path).parent_path(),
                  std::filesystem::absolute(run_dir / kFifoDirName));
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    const std::uint32_t h = t.open_device();
    EXPECT_NE(h, 0u);
    const Done manufacturer =
        t.call(Control{t.next_id(), h, orva::IOCTL_ORVA_CAPI_GET_MANUFACTURER, 64, u32s({0})});
    EXPECT_EQ(manufacturer.status, 0u);
    t.send_raw(frame({0x40, 7, 0, 0, 0}));
    EXPECT_NE(t.next_as<Refused>().text.find("unknown request kind 64"), std::string::npos);
    t.send(OfferFifos{t.next_id()});
    EXPECT_EQ(t.next_as<Refused>().text, "FIFOs are offered only right after the hello");

    TestClient stays = connect();
    stays.hello(user.secret);
    const auto declined = stays.use_fifos(false);
    ASSERT_TRUE(declined);
    EXPECT_FALSE(std::filesystem::exists(declined->first));
    EXPECT_FALSE(std::filesystem::exists(declined->second));
    EXPECT_NE(stays.open_device(), 0u);

    TestClient late = connect();
    late.hello(user.secret);
    late.send(UseFifos{late.next_id(), 1});
    EXPECT_EQ(late.next_as<Refused>().text, "no FIFOs were offered");
    EXPECT_NE(late.open_device(), 0u);
    EXPECT_FALSE(late.use_fifos());
    EXPECT_EQ(std::filesystem::directory_iterator(run_dir / kFifoDirName),
              std::filesystem::directory_iterator());
}

// A program on the FIFOs that dies (its FIFO of requests ends before its
// socket does) has its waiting requests cancelled and its handle and
// application released; one that writes to its socket once on the FIFOs
// is dropped.
TEST_F(BridgeTest, TheEndOfTheFifoOfRequestsCleansUp) {
    TestClient t = connect();
    t.hello(user.secret);
    ASSERT_TRUE(t.use_fifos());
    const std::uint32_t h = t.open_device();
    ASSERT_NE(capi->w32_contexts, nullptr);
    const std::uint32_t read_id = t.next_id();
    t.send(Read{read_id, h, 2048});
    EXPECT_EQ(t.next_as<PendingNote>().id, read_id);
    EXPECT_EQ(pc->io().outstanding_irp_count(), 1u);
    t.close_requests_fifo();
    expect_all_cleaned_up();
    t.close();

    TestClient noisy = connect();
    noisy.hello(user.secret);
    ASSERT_TRUE(noisy.use_fifos());
    EXPECT_NE(noisy.open_device(), 0u);
    noisy.send_on_socket(encode(Request{Open{noisy.next_id(), orva::kWin32DevicePath}}));
    EXPECT_FALSE(noisy.next());
}

// A user's handle is refused the administrator's functions, as inside the
// machine; ordinary queries answer both.
TEST_F(BridgeTest, HandlesCarryTheirCallersPrivilege) {
    TestClient u = connect();
    u.hello(user.secret);
    TestClient a = connect();
    a.hello(admin.secret);
    const std::uint32_t uh = u.open_device();
    const std::uint32_t ah = a.open_device();
    const Bytes log_open = u32s({orva::MANUFACTURER_LOG_OPEN, 248});
    const Done refused =
        u.call(Control{u.next_id(), uh, orva::IOCTL_ORVA_MANUFACTURER, 0, log_open});
    EXPECT_EQ(refused.status, static_cast<std::uint32_t>(STATUS_ACCESS_DENIED));
    EXPECT_EQ(refused.error, 5u);
    const Done opened =
        a.call(Control{a.next_id(), ah, orva::IOCTL_ORVA_MANUFACTURER, 0, log_open});
    EXPECT_EQ(opened.status, 0u);
    EXPECT_EQ(a.call(Control{a.next_id(), ah, orva::IOCTL_ORVA_MANUFACTURER, 0,
                             u32s({orva::MANUFACTURER_LOG_CLOSE})})
                  .status,
              0u);
    const Done manufacturer =
        u.call(Control{u.next_id(), uh, orva::IOCTL_ORVA_CAPI_GET_MANUFACTURER, 64, u32s({0})});
    EXPECT_EQ(manufacturer.status, 0u);
    ASSERT_GE(manufacturer.output.size(), 8u);
    EXPECT_EQ(std::string(manufacturer.output.begin(), manufacturer.output.begin() + 8),
              "ISDNORVA");
}

// A read (through the handle's own application) waits in the driver (the
// program hears it is pending) and a cancel ends it; reads waiting in the
// driver are bounded per connection, and a connection that drops with reads
// waiting has them cancelled and its handle and application released.
TEST_F(BridgeTest, OverlappedReadsCancelAndADroppedConnectionCleansUp) {
    TestClient t = connect();
    t.hello(user.secret);
    const std::uint32_t h = t.open_device();
    ASSERT_NE(capi->w32_contexts, nullptr);

    const std::uint32_t read_id = t.next_id();
    t.send(Read{read_id, h, 2048});
    EXPECT_EQ(t.next_as<PendingNote>().id, read_id);
    const std::uint32_t cancel_id = t.next_id();
    t.send(HandleRequest{Kind::Cancel, cancel_id, h});
    std::map<std::uint32_t, Done> answers;
    for (int i = 0; i < 2; ++i) {
        const Done d = t.next_as<Done>();
        answers[d.id] = d;
    }
    EXPECT_EQ(answers[cancel_id].error, 0u);
    EXPECT_EQ(answers[read_id].status, static_cast<std::uint32_t>(STATUS_CANCELLED));
    EXPECT_EQ(answers[read_id].error, 995u);

    // Reads waiting in the driver are bounded per connection.
    std::size_t pending = 0;
    std::string refusal;
    for (int i = 0; i < 300 && refusal.empty(); ++i) {
        t.send(Read{t.next_id(), h, 2048});
        const std::optional<Answer> answer = t.next();
        ASSERT_TRUE(answer);
        if (std::holds_alternative<PendingNote>(*answer)) {
            ++pending;
        } else if (const auto* r = std::get_if<Refused>(&*answer)) {
            refusal = r->text;
        }
    }
    EXPECT_EQ(pending, 256u);
    EXPECT_EQ(refusal, "too many requests waiting in the driver");
    EXPECT_EQ(pc->io().outstanding_irp_count(), 256u);
    t.close();
    expect_all_cleaned_up();
}

// Requests that arrive together are served in their order and each is
// answered under its own id, a request that waits in the driver with its
// note among the others' answers.
TEST_F(BridgeTest, RequestsSentTogetherAreAnsweredInOrder) {
    TestClient t = connect();
    t.hello(user.secret);
    const std::uint32_t h = t.open_device();
    const std::uint64_t served = server->requests_served();
    Bytes together;
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(t.next_id());
        const Bytes one =
            i == 2 ? encode(Request{Read{ids.back(), h, 2048}})
                   : encode(Request{Control{ids.back(), h, orva::IOCTL_ORVA_CAPI_GET_MANUFACTURER,
                                            64, u32s({0})}});
        together.insert(together.end(), one.begin(), one.end());
    }
    t.send_raw(together);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::optional<Answer> answer = t.next();
        ASSERT_TRUE(answer);
        if (i == 2) {
            ASSERT_TRUE(std::holds_alternative<PendingNote>(*answer));
            EXPECT_EQ(std::get<PendingNote>(*answer).id, ids[i]);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Done>(*answer));
        const Done& d = std::get<Done>(*answer);
        EXPECT_EQ(d.id, ids[i]);
        EXPECT_EQ(d.error, 0u);
        EXPECT_EQ(d.output.size(), d.information);
        EXPECT_GT(d.information, 0u);
    }
    // Each of them counts once.
    EXPECT_EQ(server->requests_served(), served + ids.size());
}

// The machine's registry through the bridge: keys open below HKLM, a user
// reads, only an administrator writes.
TEST_F(BridgeTest, RegistryKeysOfTheMachine) {
    TestClient u = connect();
    u.hello(user.secret);
    TestClient a = connect();
    a.hello(admin.secret);
    const Done missing = u.call(RegOpen{u.next_id(), kKeyLocalMachine, "SYSTEM\\NoSuchKey"});
    EXPECT_EQ(missing.error, 2u);
    const Done uk = u.call(RegOpen{u.next_id(), kKeyLocalMachine, "SYSTEM"});
    ASSERT_EQ(uk.error, 0u);
    const Done ak = a.call(RegOpen{a.next_id(), kKeyLocalMachine, "SYSTEM"});
    ASSERT_EQ(ak.error, 0u);
    const Bytes data = u32s({0x12345678});
    EXPECT_EQ(u.call(RegSet{u.next_id(), uk.information, 4, "Bridged", data}).error, 5u);
    EXPECT_EQ(a.call(RegSet{a.next_id(), ak.information, 4, "Bridged", data}).error, 0u);
    const Done small = u.call(RegQuery{u.next_id(), uk.information, 2, "Bridged"});
    EXPECT_EQ(small.error, 234u);
    EXPECT_EQ(small.output, u32s({4}));
    const Done got = u.call(RegQuery{u.next_id(), uk.information, 16, "Bridged"});
    EXPECT_EQ(got.error, 0u);
    EXPECT_EQ(got.information, 4u); // REG_DWORD
    EXPECT_EQ(got.output, data);
    const Done first = u.call(RegEnum{u.next_id(), uk.information, 0});
    EXPECT_EQ(first.error, 0u);
    EXPECT_FALSE(first.output.empty());
    EXPECT_EQ(u.call(RegEnum{u.next_id(), uk.information, 100000}).error, 259u);
    EXPECT_EQ(u.call(HandleRequest{Kind::RegClose, u.next_id(), uk.information}).error, 0u);
    EXPECT_EQ(u.call(RegQuery{u.next_id(), uk.information, 16, "Bridged"}).error, 6u);
}

// Keys made, flushed and deleted through the bridge: a user may open an
// existing key with RegCreate but make none, and deletes nothing; Windows
// 2000 refuses to delete a key with subkeys, Windows 98 takes the subtree;
// the machine's root stays.
TEST_F(BridgeTest, RegistryKeysAreMadeAndDeletedAsTheFlavourDoes) {
    const auto as_u32 = [](const Done& d) {
        return d.output.size() == 4
                   ? static_cast<std::uint32_t>(d.output[0] | d.output[1] << 8 | d.output[2] << 16 |
                                                d.output[3] << 24)
                   : 0xFFFFFFFFu;
    };
    const std::filesystem::path dir98 = test::fresh_run_dir("orva-bridge-98-");
    Server server98(pc->io(), ServerOptions{dir98, dir98 / "admin.secret", &pc->registry(),
                                            machine_desc::WindowsVersion::Windows98});
    const BridgeFile admin98 = *parse_bridge_file(read_text(dir98 / "admin.secret"));
    TestClient u = connect();
    u.hello(user.secret);
    TestClient a = connect();
    a.hello(admin.secret);
    TestClient a98(pc->kernel(), server98.port());
    a98.hello(admin98.secret);
    const auto create = [](TestClient& c, std::uint32_t base, const char* path) {
        return c.call(RegOpen{c.next_id(), base, path, Kind::RegCreate});
    };
    const auto remove = [](TestClient& c, std::uint32_t base, const char* path) {
        return c.call(RegOpen{c.next_id(), base, path, Kind::RegDelete}).error;
    };
    const auto open = [](TestClient& c, const char* path) {
        return c.call(RegOpen{c.next_id(), kKeyLocalMachine, path}).error;
    };

    EXPECT_EQ(create(u, kKeyLocalMachine, "SOFTWARE\\Orva\\Probe").error, 5u);
    const Done existing = create(u, kKeyLocalMachine, "SYSTEM");
    EXPECT_EQ(existing.error, 0u);
    EXPECT_EQ(as_u32(existing), 2u); // REG_OPENED_EXISTING_KEY
    const Done made = create(a, kKeyLocalMachine, "SOFTWARE\\Orva\\Probe\\Deep");
    ASSERT_EQ(made.error, 0u);
    EXPECT_EQ(as_u32(made), 1u); // REG_CREATED_NEW_KEY, with the keys on its way
    EXPECT_EQ(as_u32(create(a, kKeyLocalMachine, "SOFTWARE\\Orva\\Probe\\Deep")), 2u);
    EXPECT_EQ(u.call(HandleRequest{Kind::RegFlush, u.next_id(), existing.information}).error, 0u);
    EXPECT_EQ(u.call(HandleRequest{Kind::RegFlush, u.next_id(), 4711}).error, 6u);

    EXPECT_EQ(remove(u, kKeyLocalMachine, "SOFTWARE\\Orva\\Probe\\Deep"), 5u);
    EXPECT_EQ(remove(a, kKeyLocalMachine, "SOFTWARE\\Orva"), 5u); // Windows 2000: subkeys
    EXPECT_EQ(remove(a, kKeyLocalMachine, ""), 5u);
    EXPECT_EQ(remove(a, made.information, ""), 0u); // the key itself
    EXPECT_EQ(a.call(RegQuery{a.next_id(), made.information, 16, "x"}).error, 1018u);
    EXPECT_EQ(open(u, "SOFTWARE\\Orva\\Probe\\Deep"), 2u);
    EXPECT_EQ(open(u, "SOFTWARE\\Orva\\Probe"), 0u);
    EXPECT_EQ(remove(a, kKeyLocalMachine, "SOFTWARE\\Orva\\Missing"), 2u);

    ASSERT_EQ(create(a98, kKeyLocalMachine, "SOFTWARE\\Orva\\Probe\\Deep").error, 0u);
    EXPECT_EQ(remove(a98, kKeyLocalMachine, "SOFTWARE\\Orva"), 0u); // Windows 98: the subtree
    EXPECT_EQ(open(u, "SOFTWARE\\Orva"), 2u);
    EXPECT_EQ(open(u, "SOFTWARE"), 0u);

    a98.close();
    server98.shutdown(kernel::kUnitsPerSecond);
    std::filesystem::remove_all(dir98);
}

// A device restart is an administrator's, of a device the machine has.
TEST_F(BridgeTest, DeviceRestartsAreRefusedToUsersAndForUnknownDevices) {
    TestClient u = connect();
    u.hello(user.secret);
    TestClient a = connect();
    a.hello(admin.secret);
    EXPECT_EQ(u.call(DeviceRestart{u.next_id(), "ISAPNP\\ORV0100\\0000"}).error, 5u);
    EXPECT_EQ(a.call(DeviceRestart{a.next_id(), "ISAPNP\\ORV0100\\0000"}).error, 0xE000020Bu);
}

// The dial-up tables of the machine file, record by record; a machine
// without them has empty tables.
TEST_F(BridgeTest, DialUpTablesComeFromTheMachine) {
    TestClient plain = connect();
    plain.hello(user.secret);
    const Done none = plain.call(RasEnum{plain.next_id(), kRasDevices});
    EXPECT_EQ(none.error, 0u);
    EXPECT_EQ(none.information, 0u);
    EXPECT_TRUE(none.output.empty());

    machine_desc::Ras ras;
    ras.devices = {{"Line 1", "isdn"}};
    ras.connections = {{"Office", "Line 1", "isdn", true}, {"Home", "Modem", "modem", false}};
    const std::filesystem::path dir = test::fresh_run_dir("orva-bridge-ras-");
    ServerOptions options{dir, std::nullopt, &pc->registry()};
    options.ras = &ras;
    Server with_ras(pc->io(), options);
    const BridgeFile file = *parse_bridge_file(read_text(with_ras.file()));
    TestClient u(pc->kernel(), with_ras.port());
    u.hello(file.secret);
    const auto texts = [](std::initializer_list<std::string> fields) {
        Bytes out;
        for (const std::string& f : fields) {
            out.push_back(static_cast<std::uint8_t>(f.size()));
            out.push_back(0);
            out.insert(out.end(), f.begin(), f.end());
        }
        return out;
    };
    const Done devices = u.call(RasEnum{u.next_id(), kRasDevices});
    EXPECT_EQ(devices.information, 1u);
    EXPECT_EQ(devices.output, texts({"isdn", "Line 1"}));
    const Done connections = u.call(RasEnum{u.next_id(), kRasConnections});
    EXPECT_EQ(connections.information, 2u);
    Bytes expected = texts({"Office", "isdn", "Line 1"});
    expected.push_back(1);
    const Bytes home = texts({"Home", "modem", "Modem"});
    expected.insert(expected.end(), home.begin(), home.end());
    expected.push_back(0);
    EXPECT_EQ(connections.output, expected);
    u.close();
    with_ras.shutdown(kernel::kUnitsPerSecond);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace orva::bridge
