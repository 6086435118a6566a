// The NDIS host of the simulated PC: the wrapper behind ndis.h and the part
// that NDISWAN plays towards a WAN miniport.
//
// A miniport registers through NdisMRegisterMiniport; the wrapper then
// serves its driver's plug-and-play requests. Every device of the machine
// file that names the driver is one adapter instance: at IRP_MN_START_DEVICE
// the wrapper calls the miniport's Initialize, at IRP_MN_STOP_DEVICE and
// IRP_MN_REMOVE_DEVICE its Halt, both on a system thread at PASSIVE_LEVEL.
// The configuration of an instance is its software key (the class instance
// that the enumeration key's "Driver" value names).
//
// Requests come from outside the machine (a test, the console): queries and
// sets are queued per adapter and handed to the miniport one at a time, at
// DISPATCH_LEVEL in a deferred call, each with guard bytes around its buffer
// (under the sanitizer a buffer of the request's own length instead, so that
// a read past its end is reported too, not only a write); a set or query
// that the miniport pends holds the queue until its completion. Sends go at
// DISPATCH_LEVEL too; at most MaxTransmit packets may be pended per link.
// What the miniport indicates is recorded: line up
// (the host writes its link context back), line down, fragment, TAPI events
// (the host writes htCall back on LINE_NEWCALL), received frames.
//
// The rules that matter to a miniport are bug checks with a sentence: a
// packet or request completed twice or never handed out, a receive, line-down
// or fragment indication for an unknown or down link, any indication after
// halt, a buffer written outside its bounds, memory freed with another length,
// and at halt: memory allocated for the adapter, a timer still set, a link
// handle token still live.
#pragma once

#include "ndis.h"
#include "orva/io/io_manager.h"
#include "orva/kernel/kernel.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orva::ndis {

using Bytes = std::vector<std::uint8_t>;

enum class AdapterState { Added, Initialized, Failed, Halted };
const char* adapter_state_name(AdapterState state);

// What the host recorded of one indication.
struct Indication {
    NDIS_STATUS status = 0;
    Bytes buffer; // as the miniport passed it (before the host wrote into it)
};

// One link as NDISWAN sees it: created by the first line up.
struct HostLink {
    ULONG context = 0;     // the host's own token, written back at line up
    ULONG link_handle = 0; // the miniport's NdisLinkHandle
    bool up = false;
    std::uint32_t line_ups = 0;
    std::uint32_t pended_sends = 0;
    // The sends NDISWAN leaves the miniport on this link at once: the
    // line-up's SendWindow, or MaxTransmit when that is 0.
    std::uint32_t send_window = 0;
    std::vector<Bytes> received;
    std::uint32_t receive_completes = 0;
    std::vector<ULONG> fragments; // the error bits of each fragment indication
};

enum class RequestKind { Query, Set };

struct RequestResult {
    bool finished = false;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    ULONG done = 0; // bytes written (query) or read (set)
    ULONG needed = 0;
    Bytes buffer; // the information buffer after the request
};

struct SendResult {
    bool finished = false;
    NDIS_STATUS status = NDIS_STATUS_PENDING; // as the send handler answered
    bool completed = false;                   // a pended send completed
    NDIS_STATUS completion = NDIS_STATUS_PENDING;
};

class Host;

// A driver that initialised the wrapper, and its characteristics once it
// registered.
struct Miniport {
    std::string service;
    PDRIVER_OBJECT driver = nullptr;
    const char* module = nullptr;
    NDIS_MINIPORT_CHARACTERISTICS characteristics{};
    bool registered = false;
};

// The host's record of one adapter instance.
struct Adapter {
    std::string device_id; // the machine file's id
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    const char* module = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    Miniport* miniport = nullptr;
    AdapterState state = AdapterState::Added;
    NDIS_STATUS init_status = NDIS_STATUS_PENDING;
    NDIS_HANDLE context = nullptr; // from NdisMSetAttributes
    bool attributes_set = false;
    BOOLEAN bus_master = FALSE;
    NDIS_INTERFACE_TYPE interface_type = InterfaceTypeUndefined;
    UINT medium_index = 0;
    std::optional<NDIS_WAN_INFO> wan_info; // once OID_WAN_GET_INFO was answered
    std::vector<Indication> indications;
    std::uint32_t status_completes = 0;
    std::map<ULONG, HostLink> links; // by the host's context token
    // Link handles the miniport has shown; none may stay live after halt.
    std::vector<ULONG> link_handles;
    std::uint32_t halts = 0;
    std::uint32_t initializes = 0;
    ULONG next_htcall = 0;

    // ---- requests, one at a time
    struct Request {
        std::uint64_t id = 0;
        RequestKind kind = RequestKind::Query;
        NDIS_OID oid = 0;
        // Guard, buffer, guard: length + 2 * kGuardBytes bytes of their own.
        std::unique_ptr<std::uint8_t[]> guarded;
        ULONG length = 0;
        ULONG done = 0;
        ULONG needed = 0;
    };
    std::deque<Request> queue;
    std::optional<Request> outstanding; // pended by the miniport
    KDPC request_dpc{};
    KDPC send_dpc{};
    struct Send {
        std::uint64_t id = 0;
        ULONG link_handle = 0;
        Bytes data;
        NDIS_WAN_PACKET packet{};
        bool handed = false;
        bool pended = false;
    };
    std::deque<std::unique_ptr<Send>> sends_waiting;
    std::vector<std::unique_ptr<Send>> sends_pended;
};

class Host {
  public:
    Host(kernel::Kernel& kernel, io::IoManager& io);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The host of this host thread, or null.
    static Host* current_or_null();
    kernel::Kernel& kernel() { return kernel_; }
    io::IoManager& io() { return io_; }

    // Adapters in the order they were added; find() by machine file id.
    const std::vector<std::unique_ptr<Adapter>>& adapters() const { return adapters_; }
    Adapter* find(std::string_view device_id) const;
    // The driver a miniport of that service name registered, or null.
    bool registered(std::string_view service) const;

    // ---- requests from outside the machine
    // Queues the request and runs the machine until it has been answered, at
    // most `limit` of virtual time (100 ns units).
    RequestResult query(Adapter& adapter, NDIS_OID oid, ULONG length,
                        std::int64_t limit = kernel::kUnitsPerSecond);
    RequestResult set(Adapter& adapter, NDIS_OID oid, const Bytes& buffer,
                      std::int64_t limit = kernel::kUnitsPerSecond);
    // Queues without running; the result is read with result().
    std::uint64_t submit(Adapter& adapter, RequestKind kind, NDIS_OID oid, Bytes buffer);
    RequestResult result(std::uint64_t id) const;

    // One WAN packet on a link; runs the machine until the send handler
    // has answered.
    SendResult send(Adapter& adapter, ULONG link_handle, const Bytes& data,
                    std::int64_t limit = kernel::kUnitsPerSecond);
    SendResult send_result(std::uint64_t id) const;
    std::uint64_t submit_send(Adapter& adapter, ULONG link_handle, Bytes data);

    // The link NDISWAN knows by the miniport's handle, or null.
    HostLink* link_by_handle(Adapter& adapter, ULONG link_handle);

    // The media offered to Initialize (NDIS offers all it knows).
    std::vector<NDIS_MEDIUM> offered_media{NdisMedium802_3, NdisMedium802_5, NdisMediumWan};

    // One line per adapter: "<id> state=<state> lines=<n>" and, when the
    // miniport answered OID_WAN_GET_INFO, its endpoints.
    std::string describe() const;

    // ---- internals of the wrapper
    Miniport* wrapper_for(PDRIVER_OBJECT driver);
    Miniport* miniport_of(NDIS_HANDLE wrapper) const;
    Adapter* adapter_of(NDIS_HANDLE handle) const;
    Adapter* adapter_of_fdo(PDEVICE_OBJECT fdo) const;
    Adapter& add_adapter(Miniport& miniport, PDEVICE_OBJECT pdo, PDEVICE_OBJECT fdo);
    void forget_miniport(PDRIVER_OBJECT driver);
    // The adapter whose Initialize or Halt runs, for the accounting of memory.
    Adapter* calling() const { return calling_; }
    void set_calling(Adapter* adapter) { calling_ = adapter; }

    NDIS_STATUS initialize(Adapter& adapter);
    void halt(Adapter& adapter);
    // Runs `body` on a new system thread of the adapter's module and waits
    // for it (PASSIVE_LEVEL, system thread only).
    void run_in_module(Adapter& adapter, const std::string& what, std::function<void()> body);

    void note_memory(PVOID block, UINT length, Adapter* adapter);
    void forget_memory(PVOID block, UINT length);
    void note_timer(PNDIS_MINIPORT_TIMER timer, Adapter* adapter);
    void note_timer_armed(PNDIS_MINIPORT_TIMER timer, bool armed);
    void forget_timers(Adapter& adapter);

    void indicate_status(Adapter& adapter, NDIS_STATUS status, PVOID buffer, UINT size);
    void send_complete(Adapter& adapter, PNDIS_WAN_PACKET packet, NDIS_STATUS status);
    void indicate_receive(Adapter& adapter, ULONG context, PUCHAR packet, ULONG size);
    void receive_complete(Adapter& adapter, ULONG context);
    void request_complete(Adapter& adapter, RequestKind kind, NDIS_STATUS status);
    void status_complete(Adapter& adapter);

    [[noreturn]] void violation(const std::string& rule);

    // The sanitizer reports any access outside an allocation, reads
    // included, so there a request's buffer is allocated at its own length.
#if defined(ORVA_ASAN)
    static constexpr std::size_t kGuardBytes = 0;
#else
    static constexpr std::size_t kGuardBytes = 16;
#endif
    static constexpr std::uint8_t kGuardFill = 0xA5;

  private:
    static void request_dpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    static void send_dpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    void run_requests(Adapter& adapter);
    void run_sends(Adapter& adapter);
    void finish_request(Adapter& adapter, Adapter::Request& request, NDIS_STATUS status);
    void schedule(Adapter& adapter, PKDPC dpc);
    void run_until_finished(const std::function<bool()>& finished, std::int64_t limit);
    HostLink* link_by_context(Adapter& adapter, ULONG context);
    void check_live(Adapter& adapter, const char* what);
    void wake_waiter();

    kernel::Kernel& kernel_;
    io::IoManager& io_;
    Host* previous_ = nullptr;
    std::vector<std::unique_ptr<Miniport>> miniports_;
    std::vector<std::unique_ptr<Adapter>> adapters_;
    Adapter* calling_ = nullptr;
    bool waiting_ = false;
    std::uint64_t next_request_ = 1;
    std::map<std::uint64_t, RequestResult> results_;
    std::map<std::uint64_t, SendResult> send_results_;
    struct MemoryBlock {
        UINT length = 0;
        Adapter* adapter = nullptr;
    };
    std::map<PVOID, MemoryBlock> memory_;
    struct TimerRecord {
        Adapter* adapter = nullptr;
        bool armed = false;
    };
    std::map<PNDIS_MINIPORT_TIMER, TimerRecord> timers_;
};

} // namespace orva::ndis
