// The machine's end of the bridge for the Win32 programs (see protocol.h).
//
// The server listens on 127.0.0.1 on a port the system picks and writes the
// port and a user's secret to the owner-only file "bridge" in the run
// directory; when the machine names an administrator's secret file, a second
// secret goes there. Secrets are drawn from the system's random source at
// every start and never printed.
//
// Sockets are read on the kernel's thread when it waits for outside input
// (paced mode), and so are the FIFOs that a connection may move its frames
// to after the hello (made in the owner-only directory "fifos" of the run
// directory, unlinked once the program has opened them): under Wine they
// cost the program no request to Wine's server, where each send and
// receive on a socket costs two. Each connection gets a system thread that turns its requests
// into the Win32 calls of io::Win32Client with the privilege its secret
// gives; every call is made overlapped, so the thread goes on reading while
// requests wait in the driver. A connection that closes has its waiting
// requests cancelled and its handles closed (cleanup and close IRPs), as a
// process exit does.
#pragma once

#include "orva/bridge/protocol.h"
#include "orva/io/win32_client.h"
#include "orva/machine_desc/machine.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orva::registry {
class Store;
}
namespace orva::pnp {
class PnpManager;
}

namespace orva::bridge {

class BridgeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ServerOptions {
    std::filesystem::path run_dir;
    // Where the administrator's secret goes; none: no caller is an administrator.
    std::optional<std::filesystem::path> admin_secret_file;
    // The machine's registry, for the keys the programs reach through the
    // bridge; none: registry requests are refused.
    registry::Store* registry = nullptr;
    // The machine's flavour: how a key with subkeys is deleted.
    machine_desc::WindowsVersion windows = machine_desc::WindowsVersion::Windows2000;
    // The machine's plug-and-play manager, for the device installer's
    // restarts; none: they are refused.
    pnp::PnpManager* pnp = nullptr;
    // The dial-up devices and connections the programs see; none: empty.
    const machine_desc::Ras* ras = nullptr;
};

inline constexpr std::size_t kMaxConnections = 32;

// The name of the file in the run directory.
inline constexpr const char* kBridgeFileName = "bridge";
// The owner-only directory in the run directory where the FIFOs offered to
// the programs are made.
inline constexpr const char* kFifoDirName = "fifos";

// What the bridge file says: "port N" and "secret HEX" lines; an
// administrator's secret file has only the secret line.
struct BridgeFile {
    std::uint16_t port = 0;
    Secret secret{};
};
std::optional<BridgeFile> parse_bridge_file(std::string_view text);

class Server {
  public:
    // Listens and writes the files; throws BridgeError with a sentence when it cannot.
    Server(io::IoManager& io, ServerOptions options);
    // Closes every connection without waiting for its cleanup (call
    // shutdown() first on a machine that runs on).
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }
    std::filesystem::path file() const { return options_.run_dir / kBridgeFileName; }
    // Connections whose threads have not finished their cleanup.
    std::size_t connections();
    // Requests served on every connection so far (a rate a program keeps
    // up is measured with it).
    std::uint64_t requests_served() const { return served_; }

    // Stops listening, drops every connection and runs the machine (for at
    // most `limit` of virtual time) until their cleanup is done.
    void shutdown(std::int64_t limit);

    struct Connection;

  private:
    void accept_ready();
    void reap();

    io::IoManager& io_;
    ServerOptions options_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::filesystem::path fifo_dir_;
    Secret user_secret_{};
    std::optional<Secret> admin_secret_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::uint64_t served_ = 0;
};

} // namespace orva::bridge
