// The host's side: adapters, the request and send queues, and the records of
// what the miniport indicated, with the checks of the rules a miniport lives by.
#include "orva/ndis/host.h"

#include "orva/pnp/pnp_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace orva::ndis {
namespace {

// Holds the host in use on each host thread. The constructor saves the previous value and the
// destructor puts it back, so hosts that share a thread have to be destroyed in the reverse order
// of their construction. The deferred-call routines find their host here, because their context
// argument carries only the adapter.
constinit thread_local Host* current_host = nullptr;

// Used twice: initialize() queues this query for every adapter that comes up, and finish_request()
// recognises its answer and fills wan_info from it.
constexpr NDIS_OID kOidWanGetInfo = 0x04010107;

// Copies the record out instead of casting the pointer, since a miniport's buffer need not be
// aligned for T. The caller must have checked that the buffer holds at least sizeof(T) bytes, and
// T must be trivially copyable.
template <typename T> T read_record(const void* buffer) {
    T value;
    std::memcpy(&value, buffer, sizeof value);
    return value;
}

} // namespace

const char* adapter_state_name(AdapterState state) {
    switch (state) {
    case AdapterState::Added:
        return "added";
    case AdapterState::Initialized:
        return "initialized";
    case AdapterState::Failed:
        return "failed";
    case AdapterState::Halted:
        return "halted";
    }
    return "unknown";
}

Host::Host(kernel::Kernel& kernel, io::IoManager& io) : kernel_(kernel), io_(io) {
    previous_ = current_host;
    current_host = this;
}

Host::~Host() {
    current_host = previous_;
}

Host* Host::current_or_null() {
    return current_host;
}

Adapter* Host::find(std::string_view device_id) const {
    for (const auto& adapter : adapters_) {
        if (machine_desc::equal_ignoring_ascii_case(adapter->device_id, device_id)) {
            return adapter.get();
        }
    }
    return nullptr;
}

// A Miniport record exists from the first wrapper_for() call on, so its presence alone proves
// nothing; the registered flag decides. Unlike the device id in find(), the service name is
// compared with case.
bool Host::registered(std::string_view service) const {
    return std::any_of(miniports_.begin(), miniports_.end(), [&](const auto& miniport) {
        return miniport->registered && miniport->service == service;
    });
}

// Repeated calls for one driver give the same record. Records live behind unique_ptr because their
// address is used as the wrapper handle and is held by every Adapter; it must not move when the
// vector grows.
Miniport* Host::wrapper_for(PDRIVER_OBJECT driver) {
    for (const auto& miniport : miniports_) {
        if (miniport->driver == driver) {
            return miniport.get();
        }
    }
    auto miniport = std::make_unique<Miniport>();
    miniport->driver = driver;
    // The module is taken from whatever runs at the first call, so that call has to come while the
    // driver's own module is current. Adapters copy it and their threads and deferred calls are
    // started under it.
    miniport->module = kernel_.current_module();
    std::string name = io::to_utf8(driver->DriverName);
    // Keeps what follows the last backslash: "\Driver\Sample" becomes "Sample". A name without a
    // backslash is kept whole.
    const auto slash = name.rfind('\\');
    miniport->service = slash == std::string::npos ? name : name.substr(slash + 1);
    miniports_.push_back(std::move(miniport));
    return miniports_.back().get();
}

// The handle is only compared with the addresses of known records and not dereferenced, so a stale
// or foreign handle yields null. adapter_of() works the same way.
Miniport* Host::miniport_of(NDIS_HANDLE wrapper) const {
    for (const auto& miniport : miniports_) {
        if (miniport.get() == wrapper) {
            return miniport.get();
        }
    }
    return nullptr;
}

Adapter* Host::adapter_of(NDIS_HANDLE handle) const {
    for (const auto& adapter : adapters_) {
        if (adapter.get() == handle) {
            return adapter.get();
        }
    }
    return nullptr;
}

Adapter* Host::adapter_of_fdo(PDEVICE_OBJECT fdo) const {
    for (const auto& adapter : adapters_) {
        if (adapter->fdo == fdo) {
            return adapter.get();
        }
    }
    return nullptr;
}

Adapter& Host::add_adapter(Miniport& miniport, PDEVICE_OBJECT pdo, PDEVICE_OBJECT fdo) {
    // A device added anew (after a removal or a failed start) starts a new
    // record.
    std::erase_if(adapters_, [&](const auto& a) { return a->pdo == pdo && a->fdo == nullptr; });
    // The adapter's address serves as the handle the miniport gets and as the context of both
    // deferred calls, so the record is allocated on its own and stays put while adapters_ grows.
    auto adapter = std::make_unique<Adapter>();
    adapter->pdo = pdo;
    adapter->fdo = fdo;
    adapter->miniport = &miniport;
    adapter->module = miniport.module;
    // Without a plug-and-play manager the device_id stays empty, and messages and describe() show
    // no name for the adapter.
    if (pnp::PnpManager* pnp = pnp::PnpManager::current_or_null()) {
        adapter->device_id = pnp->device_id(pdo);
    }
    {
        // The deferred calls run in the miniport's module, as NDIS's own
        // calls into a miniport are charged to it.
        kernel::ModuleScope scope(kernel_, miniport.module);
        KeInitializeDpc(&adapter->request_dpc, &Host::request_dpc, adapter.get());
        KeInitializeDpc(&adapter->send_dpc, &Host::send_dpc, adapter.get());
    }
    adapters_.push_back(std::move(adapter));
    return *adapters_.back();
}

void Host::forget_miniport(PDRIVER_OBJECT driver) {
    // Adapters go first because this predicate reads the driver through the adapter's raw miniport
    // pointer. With the order reversed it would read records that have already been freed.
    std::erase_if(adapters_, [&](const auto& adapter) {
        return adapter->miniport != nullptr && adapter->miniport->driver == driver;
    });
    std::erase_if(miniports_, [&](const auto& miniport) { return miniport->driver == driver; });
}

// Ends the run of a caller that waits for an answer; other runs (a
// plug-and-play operation's) go on undisturbed.
void Host::wake_waiter() {
    // Finishing any request or send stops the run, not only the one waited for;
    // run_until_finished() checks its own condition again and resumes if needed.
    if (waiting_) {
        kernel_.stop();
    }
}

// Does not return, which the callers rely on: they dereference iterators and link pointers right
// after a failed check without an else branch.
void Host::violation(const std::string& rule) {
    kernel_.bug_check(kernel::DRIVER_VERIFIER_DETECTED_VIOLATION, "NDIS: " + rule);
}

// Accepts a call from the miniport when the adapter is initialised, or when its Initialize is
// still running, which calling_ shows. During Halt the state is still Initialized, so a miniport
// can complete packets and signal line-down from its halt handler.
void Host::check_live(Adapter& adapter, const char* what) {
    if (adapter.state == AdapterState::Halted) {
        violation(fmt::format("{} of adapter {} after its halt", what, adapter.device_id));
    }
    if (adapter.state != AdapterState::Initialized && calling_ != &adapter) {
        violation(
            fmt::format("{} of adapter {}, which is not initialised", what, adapter.device_id));
    }
}

// ------------------------------------------------------------------ initialise and halt

// Initialize and Halt run on a worker thread of the miniport's module, as
// NDIS calls them from its own worker: what they allocate after a wait is
// charged to the miniport as well.
void Host::run_in_module(Adapter& adapter, const std::string& what, std::function<void()> body) {
    PKTHREAD worker = nullptr;
    {
        kernel::ModuleScope scope(kernel_, adapter.module);
        // The body may capture the caller's locals by reference, because the wait below has no
        // timeout and this function returns only after the thread has ended.
        worker = kernel_.create_thread(what, 8, std::move(body));
    }
    // The worker has ended, not merely finished its call, when the wait
    // returns.
    KeWaitForSingleObject(worker, Executive, KernelMode, FALSE, nullptr);
}

// Runs the miniport's Initialize and judges the outcome. The fields that the miniport sets through
// NDIS calls are cleared first, so a value left by an earlier start cannot satisfy the checks made
// afterwards.
NDIS_STATUS Host::initialize(Adapter& adapter) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        violation("Initialize called above PASSIVE_LEVEL");
    }
    Miniport& miniport = *adapter.miniport;
    // The handler gets a pointer to a copy, so nothing it writes there changes the media offered
    // to the next adapter.
    std::vector<NDIS_MEDIUM> media = offered_media;
    NDIS_STATUS open_error = NDIS_STATUS_SUCCESS;
    UINT selected = 0;
    adapter.attributes_set = false;
    adapter.context = nullptr;
    adapter.wan_info.reset();
    ++adapter.initializes;
    // Set only around the handler. Until the state becomes Initialized, this is what lets
    // check_live() accept indications from within Initialize, and what calling() reports for the
    // accounting of memory.
    calling_ = &adapter;
    const NDIS_STATUS status = miniport.characteristics.InitializeHandler(
        &open_error, &selected, media.data(), static_cast<UINT>(media.size()), &adapter, &adapter);
    calling_ = nullptr;
    adapter.init_status = status;
    if (status != NDIS_STATUS_SUCCESS) {
        adapter.state = AdapterState::Failed;
        // A failed initialisation leaves nothing behind.
        for (const auto& [block, record] : memory_) {
            if (record.adapter == &adapter) {
                violation(fmt::format("a failed Initialize of adapter {} left {} bytes allocated",
                                      adapter.device_id, record.length));
            }
        }
        for (const auto& [timer, record] : timers_) {
            if (record.adapter == &adapter && record.armed) {
                violation(fmt::format("a failed Initialize of adapter {} left a timer set",
                                      adapter.device_id));
            }
        }
        // Timers that were initialised but are not set are no fault, yet their records must go,
        // since the memory that holds them may be reused.
        forget_timers(adapter);
        return status;
    }
    if (!adapter.attributes_set) {
        violation("Initialize succeeded without NdisMSetAttributes");
    }
    // The selection is an index into the offered list: with the three default media 0 to 2 are
    // accepted and 3 is a violation.
    if (selected >= media.size()) {
        violation(fmt::format("Initialize selected medium {} of {}", selected, media.size()));
    }
    adapter.medium_index = selected;
    // Must precede the submit below, because run_requests() answers a request with failure unless
    // the adapter is Initialized. The query is only queued here, so wan_info is still empty when
    // this function returns.
    adapter.state = AdapterState::Initialized;
    // NDISWAN learns the adapter's WAN limits first.
    submit(adapter, RequestKind::Query, kOidWanGetInfo, Bytes(sizeof(NDIS_WAN_INFO), 0));
    return status;
}

// Calls the miniport's Halt and then verifies that nothing of the adapter is left: memory, set
// timers, live link handles, pended packets and, after the last adapter, threads. The checks
// follow the handler because that is where the miniport cleans up.
void Host::halt(Adapter& adapter) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        violation("Halt called above PASSIVE_LEVEL");
    }
    // An adapter that failed to start or has already been halted is left alone, so a second call
    // neither reaches the miniport nor counts as a halt.
    if (adapter.state != AdapterState::Initialized) {
        return;
    }
    if (adapter.outstanding) {
        violation(fmt::format("adapter {} halts with a pended request", adapter.device_id));
    }
    calling_ = &adapter;
    adapter.miniport->characteristics.HaltHandler(adapter.context);
    calling_ = nullptr;
    // Changed only after the handler has returned. Set any earlier, check_live() would reject the
    // completions and line-downs that the handler itself makes.
    adapter.state = AdapterState::Halted;
    ++adapter.halts;
    for (const auto& [block, record] : memory_) {
        if (record.adapter == &adapter) {
            violation(fmt::format("adapter {} halted with {} bytes of its memory allocated",
                                  adapter.device_id, record.length));
        }
    }
    for (const auto& [timer, record] : timers_) {
        if (record.adapter == &adapter && record.armed) {
            violation(fmt::format("adapter {} halted with a timer set", adapter.device_id));
        }
    }
    forget_timers(adapter);
    // link_handles keeps every handle a line-up has shown, including those of links that went down
    // since, so a token leaked by an early call is still caught here.
    for (const ULONG handle : adapter.link_handles) {
        if (KeLookupPointerToken(handle) != nullptr) {
            violation(fmt::format("adapter {} halted with its link handle 0x{:08X} still live",
                                  adapter.device_id, handle));
        }
    }
    if (!adapter.sends_pended.empty()) {
        violation(fmt::format("adapter {} halted with {} pended packets never completed",
                              adapter.device_id, adapter.sends_pended.size()));
    }
    // The context tokens were issued by the host at line-up, so the host releases them, one for
    // each link, before the table that holds them is cleared.
    for (const auto& [context, link] : adapter.links) {
        KeReleasePointerToken(context);
    }
    adapter.links.clear();
    // The requests still queued are answered as NDIS answers them for an
    // adapter that is gone.
    while (!adapter.queue.empty()) {
        Adapter::Request request = std::move(adapter.queue.front());
        adapter.queue.pop_front();
        // These requests never reached the miniport, so only the status is filled in; done and
        // needed stay 0 and the result's buffer stays empty.
        RequestResult& result = results_[request.id];
        result.finished = true;
        result.status = NDIS_STATUS_FAILURE;
    }
    // No thread of the driver may outlive its last adapter.
    const bool other_adapter = std::any_of(adapters_.begin(), adapters_.end(), [&](const auto& a) {
        return a.get() != &adapter && a->miniport == adapter.miniport &&
               a->state == AdapterState::Initialized;
    });
    if (!other_adapter) {
        for (PKTHREAD thread : kernel_.threads()) {
            // The current thread is exempt because Halt itself runs on a worker of the miniport's
            // module, started by run_in_module(). Modules are matched by their text, not by
            // pointer.
            if (thread != kernel_.current_thread() && thread->module != nullptr &&
                adapter.module != nullptr && std::strcmp(thread->module, adapter.module) == 0 &&
                thread->State != kernel::ThreadState::Terminated) {
                violation(
                    fmt::format("the thread \"{}\" of {} runs on after its last adapter halted",
                                thread->name, adapter.miniport->service));
            }
        }
    }
}

// ------------------------------------------------------------------ memory and timers

void Host::note_memory(PVOID block, UINT length, Adapter* adapter) {
    // The length is kept so that forget_memory() can compare it with the one given at the free.
    // Only blocks recorded with an adapter count against it at halt or after a failed Initialize;
    // a null adapter charges nobody.
    memory_[block] = MemoryBlock{length, adapter};
}

void Host::forget_memory(PVOID block, UINT length) {
    auto found = memory_.find(block);
    if (found == memory_.end()) {
        violation("NdisFreeMemory of a block NdisAllocateMemory did not give out");
    }
    // A miniport must free a block with the length it asked for: 256 bytes allocated and freed
    // with length 128 is a violation, even though the block itself is known.
    if (found->second.length != length) {
        violation(fmt::format("NdisFreeMemory with length {} of a block of {} bytes", length,
                              found->second.length));
    }
    memory_.erase(found);
}

void Host::note_timer(PNDIS_MINIPORT_TIMER timer, Adapter* adapter) {
    // Initialising a timer again replaces its record and leaves it marked as not set.
    timers_[timer] = TimerRecord{adapter, false};
}

void Host::note_timer_armed(PNDIS_MINIPORT_TIMER timer, bool armed) {
    auto found = timers_.find(timer);
    if (found == timers_.end()) {
        // Setting an unknown timer breaks a rule, but clearing one is let through, so cancelling a
        // timer that was never initialised or is already forgotten does nothing.
        if (armed) {
            violation("NdisMSetTimer of a timer NdisMInitializeTimer did not initialise");
        }
        return;
    }
    found->second.armed = armed;
}

void Host::forget_timers(Adapter& adapter) {
    // Drops records whether the timer is set or not, so callers must look for set timers first.
    std::erase_if(timers_, [&](const auto& entry) { return entry.second.adapter == &adapter; });
}

// ------------------------------------------------------------------ requests

std::uint64_t Host::submit(Adapter& adapter, RequestKind kind, NDIS_OID oid, Bytes buffer) {
    Adapter::Request request;
    request.id = next_request_++;
    request.kind = kind;
    request.oid = oid;
    request.length = static_cast<ULONG>(buffer.size());
    const std::size_t total = buffer.size() + 2 * kGuardBytes;
    // With 16 guard bytes a 100-byte request takes 132 bytes: guard at 0 to 15, data at 16 to 115,
    // guard at 116 to 131. Under the sanitizer the guards have no length and the block is exactly
    // 100 bytes.
    request.guarded = std::make_unique_for_overwrite<std::uint8_t[]>(total);
    std::fill_n(request.guarded.get(), total, kGuardFill);
    std::copy(buffer.begin(), buffer.end(), request.guarded.get() + kGuardBytes);
    results_[request.id] = RequestResult{};
    adapter.queue.push_back(std::move(request));
    schedule(adapter, &adapter.request_dpc);
    return adapter.queue.back().id;
}

RequestResult Host::result(std::uint64_t id) const {
    // An unknown id gives the same answer as a request still waiting: not finished, with status
    // NDIS_STATUS_PENDING.
    auto found = results_.find(id);
    return found == results_.end() ? RequestResult{} : found->second;
}

void Host::schedule(Adapter& adapter, PKDPC dpc) {
    kernel::ModuleScope scope(kernel_, adapter.module);
    // Inserting a deferred call that is already queued has no effect, so several submits may share
    // one run. That is why run_requests() and run_sends() loop over their queues instead of taking
    // a single entry.
    KeInsertQueueDpc(dpc, nullptr, nullptr);
}

void Host::request_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* adapter = static_cast<Adapter*>(context);
    if (Host* host = current_or_null()) {
        host->run_requests(*adapter);
    }
}

// Hands requests over in the order they were queued. A pended request ends the loop and keeps
// later runs out through outstanding, until request_complete() clears it and schedules the queue
// again.
void Host::run_requests(Adapter& adapter) {
    while (!adapter.outstanding && !adapter.queue.empty()) {
        Adapter::Request request = std::move(adapter.queue.front());
        adapter.queue.pop_front();
        if (adapter.state != AdapterState::Initialized) {
            finish_request(adapter, request, NDIS_STATUS_FAILURE);
            continue;
        }
        const NDIS_MINIPORT_CHARACTERISTICS& c = adapter.miniport->characteristics;
        // A request of length zero passes null, not a pointer that would lead straight into the
        // trailing guard.
        void* buffer = request.length == 0 ? nullptr : request.guarded.get() + kGuardBytes;
        request.done = 0;
        request.needed = 0;
        const NDIS_STATUS status =
            request.kind == RequestKind::Query
                ? c.QueryInformationHandler(adapter.context, request.oid, buffer, request.length,
                                            &request.done, &request.needed)
                : c.SetInformationHandler(adapter.context, request.oid, buffer, request.length,
                                          &request.done, &request.needed);
        if (status == NDIS_STATUS_PENDING) {
            // Moving the request moves only the owning pointer; the information buffer stays at
            // its address, so the pointer the miniport holds remains valid while the request is
            // pended.
            adapter.outstanding = std::move(request);
            return;
        }
        finish_request(adapter, request, status);
    }
}

// Common end of every request that run_requests() takes off the queue, whether refused, answered
// at once or completed later. It checks the miniport's work before publishing the result.
void Host::finish_request(Adapter& adapter, Adapter::Request& request, NDIS_STATUS status) {
    const std::uint8_t* data = request.guarded.get() + kGuardBytes;
    const std::uint8_t* end = data + request.length;
    const auto guard = [](auto b) { return b == kGuardFill; };
    // Both guards must still hold the fill byte throughout. When kGuardBytes is 0 the ranges are
    // empty and the test passes, leaving detection to the sanitizer.
    const bool intact =
        std::all_of(data - kGuardBytes, data, guard) && std::all_of(end, end + kGuardBytes, guard);
    if (!intact) {
        violation(fmt::format("the {} of OID 0x{:08X} wrote outside its {}-byte buffer",
                              request.kind == RequestKind::Query ? "query" : "set", request.oid,
                              request.length));
    }
    // A count above the buffer's length is impossible for an honest answer: 40 bytes done in a
    // 32-byte buffer is a violation.
    if (request.done > request.length) {
        violation(fmt::format("OID 0x{:08X} reports {} bytes done in a {}-byte buffer", request.oid,
                              request.done, request.length));
    }
    RequestResult& result = results_[request.id];
    result.finished = true;
    result.status = status;
    result.done = request.done;
    result.needed = request.needed;
    // The whole buffer is kept, not just the bytes reported done, so a caller can also see what
    // lies after them.
    result.buffer.assign(data, end);
    // The limits are taken only from a successful answer that covers the full structure; a shorter
    // one leaves wan_info unset, and with it the MaxTransmit check in run_sends() stays off.
    if (request.kind == RequestKind::Query && request.oid == kOidWanGetInfo &&
        status == NDIS_STATUS_SUCCESS && request.done >= sizeof(NDIS_WAN_INFO)) {
        adapter.wan_info = read_record<NDIS_WAN_INFO>(result.buffer.data());
    }
    // Comes last, so that a waiter that resumes finds the result complete.
    wake_waiter();
}

void Host::request_complete(Adapter& adapter, RequestKind kind, NDIS_STATUS status) {
    check_live(adapter, kind == RequestKind::Query ? "NdisMQueryInformationComplete"
                                                   : "NdisMSetInformationComplete");
    // The kind has to match too: completing a query while a set is pended is as much a violation
    // as completing one twice.
    if (!adapter.outstanding || adapter.outstanding->kind != kind) {
        violation(fmt::format("{} without a pended {} (completed twice?)",
                              kind == RequestKind::Query ? "NdisMQueryInformationComplete"
                                                         : "NdisMSetInformationComplete",
                              kind == RequestKind::Query ? "query" : "set"));
    }
    if (status == NDIS_STATUS_PENDING) {
        violation("a pended request completed with NDIS_STATUS_PENDING");
    }
    Adapter::Request request = std::move(*adapter.outstanding);
    adapter.outstanding.reset();
    finish_request(adapter, request, status);
    // The queue stood still while the request was pended, so it needs a new start. A deferred call
    // is used so that the miniport's handler is not entered again from inside its own completion
    // call.
    if (!adapter.queue.empty()) {
        schedule(adapter, &adapter.request_dpc);
    }
}

// Runs the machine until the condition holds or the virtual time is used up. On a timeout it
// simply returns; the caller then gets a result that is not finished, and the request stays where
// it is and may still be answered later.
void Host::run_until_finished(const std::function<bool()>& finished, std::int64_t limit) {
    const std::int64_t deadline = kernel_.uptime() + limit;
    waiting_ = true;
    // The loop is needed because wake_waiter() stops the run for any finished request or send,
    // including one that another caller submitted.
    while (!finished() && kernel_.uptime() < deadline) {
        kernel_.run_until(deadline);
    }
    waiting_ = false;
}

RequestResult Host::query(Adapter& adapter, NDIS_OID oid, ULONG length, std::int64_t limit) {
    // The query's buffer starts zeroed, so bytes the miniport leaves untouched read as 0 in the
    // result.
    const std::uint64_t id = submit(adapter, RequestKind::Query, oid, Bytes(length, 0));
    run_until_finished([&] { return results_[id].finished; }, limit);
    return results_[id];
}

RequestResult Host::set(Adapter& adapter, NDIS_OID oid, const Bytes& buffer, std::int64_t limit) {
    const std::uint64_t id = submit(adapter, RequestKind::Set, oid, buffer);
    run_until_finished([&] { return results_[id].finished; }, limit);
    return results_[id];
}

// ------------------------------------------------------------------ sends

std::uint64_t Host::submit_send(Adapter& adapter, ULONG link_handle, Bytes data) {
    // Allocated on its own because the miniport keeps a pointer to the packet inside. The address
    // must hold while the send moves from the waiting queue to the pended list.
    auto send = std::make_unique<Adapter::Send>();
    // Sends draw on the same counter as requests, so an id is unique across both, though each kind
    // has its own result table.
    send->id = next_request_++;
    send->link_handle = link_handle;
    send->data = std::move(data);
    send_results_[send->id] = SendResult{};
    const std::uint64_t id = send->id;
    adapter.sends_waiting.push_back(std::move(send));
    schedule(adapter, &adapter.send_dpc);
    return id;
}

SendResult Host::send(Adapter& adapter, ULONG link_handle, const Bytes& data, std::int64_t limit) {
    const std::uint64_t id = submit_send(adapter, link_handle, data);
    run_until_finished([&] { return send_results_[id].finished; }, limit);
    return send_results_[id];
}

SendResult Host::send_result(std::uint64_t id) const {
    auto found = send_results_.find(id);
    return found == send_results_.end() ? SendResult{} : found->second;
}

void Host::send_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* adapter = static_cast<Adapter*>(context);
    if (Host* host = current_or_null()) {
        host->run_sends(*adapter);
    }
}

// Hands over every waiting packet in order. Unlike a request, a pended send does not hold the
// queue: the next packet goes out at once, and exceeding MaxTransmit is treated as a violation,
// not delayed.
void Host::run_sends(Adapter& adapter) {
    while (!adapter.sends_waiting.empty()) {
        std::unique_ptr<Adapter::Send> send = std::move(adapter.sends_waiting.front());
        adapter.sends_waiting.pop_front();
        SendResult& result = send_results_[send->id];
        if (adapter.state != AdapterState::Initialized) {
            result.finished = true;
            result.status = NDIS_STATUS_FAILURE;
            continue;
        }
        NDIS_WAN_PACKET& packet = send->packet;
        // The pointers enclose exactly the data, with no spare room before or after it: for a
        // 100-byte frame CurrentLength is 100 and EndBuffer lies 100 bytes past StartBuffer.
        packet = NDIS_WAN_PACKET{};
        packet.StartBuffer = send->data.data();
        packet.CurrentBuffer = send->data.data();
        packet.CurrentLength = static_cast<ULONG>(send->data.size());
        packet.EndBuffer = send->data.data() + send->data.size();
        send->handed = true;
        // The packet waits among the pended ones while the handler runs, so
        // that a completion from within the handler finds it.
        Adapter::Send* raw = send.get();
        adapter.sends_pended.push_back(std::move(send));
        const NDIS_STATUS status = adapter.miniport->characteristics.WanSendHandler(
            adapter.context, raw->link_handle, &raw->packet);
        // Finished means that the handler has answered, not that the packet is back. For a pended
        // send the caller has to look at completed and completion as well.
        result.finished = true;
        result.status = status;
        if (status == NDIS_STATUS_PENDING) {
            // If the completion came from within the handler, send_complete() has already freed
            // the send and raw dangles, so nothing below may touch it in that case.
            if (!result.completed) {
                raw->pended = true;
                HostLink* link = link_by_handle(adapter, raw->link_handle);
                // Counted afresh from the list. Only entries marked pended count, because a packet
                // whose handler is still running is in the list too.
                const std::uint32_t pended = static_cast<std::uint32_t>(std::count_if(
                    adapter.sends_pended.begin(), adapter.sends_pended.end(), [&](const auto& s) {
                        return s->pended && s->link_handle == raw->link_handle;
                    }));
                if (link != nullptr) {
                    link->pended_sends = pended;
                }
                // The limit applies to each link separately and only once the miniport has
                // reported it: with MaxTransmit 2, the third packet pended on one link is a
                // violation.
                if (adapter.wan_info && pended > adapter.wan_info->MaxTransmit) {
                    violation(
                        fmt::format("{} packets pended on link 0x{:08X}, above MaxTransmit {}",
                                    pended, raw->link_handle, adapter.wan_info->MaxTransmit));
                }
            }
        } else {
            // A packet comes back by one route only, either through the handler's return value or
            // through the completion call.
            if (result.completed) {
                violation("a packet completed by NdisMWanSendComplete was also returned by the "
                          "send handler");
            }
            std::erase_if(adapter.sends_pended, [&](const auto& s) { return s.get() == raw; });
        }
        wake_waiter();
    }
}

void Host::send_complete(Adapter& adapter, PNDIS_WAN_PACKET packet, NDIS_STATUS status) {
    check_live(adapter, "NdisMWanSendComplete");
    // The packet is recognised by its address inside the Send, so the miniport must complete with
    // the very pointer it was given.
    auto found = std::find_if(adapter.sends_pended.begin(), adapter.sends_pended.end(),
                              [&](const auto& s) { return &s->packet == packet; });
    if (found == adapter.sends_pended.end()) {
        violation("NdisMWanSendComplete of a packet that is not pended (completed twice, or never "
                  "handed to the miniport)");
    }
    SendResult& result = send_results_[(*found)->id];
    result.completed = true;
    result.completion = status;
    // Copied out first, because the erase below destroys the send that holds it.
    const ULONG handle = (*found)->link_handle;
    adapter.sends_pended.erase(found);
    if (HostLink* link = link_by_handle(adapter, handle)) {
        link->pended_sends = static_cast<std::uint32_t>(
            std::count_if(adapter.sends_pended.begin(), adapter.sends_pended.end(),
                          [&](const auto& s) { return s->pended && s->link_handle == handle; }));
    }
}

// ------------------------------------------------------------------ indications

HostLink* Host::link_by_handle(Adapter& adapter, ULONG link_handle) {
    // The table is keyed by context, so a handle needs a search. Links that are down remain in the
    // table until halt and are found as well.
    for (auto& [context, link] : adapter.links) {
        if (link.link_handle == link_handle) {
            return &link;
        }
    }
    return nullptr;
}

HostLink* Host::link_by_context(Adapter& adapter, ULONG context) {
    auto found = adapter.links.find(context);
    return found == adapter.links.end() ? nullptr : &found->second;
}

void Host::indicate_status(Adapter& adapter, NDIS_STATUS status, PVOID buffer, UINT size) {
    check_live(adapter, "a status indication");
    Indication indication;
    indication.status = status;
    if (buffer != nullptr && size != 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        indication.buffer.assign(bytes, bytes + size);
    }
    // Recorded before the checks below and for every status, including those the switch does not
    // handle. The copy was made earlier, so it shows the miniport's data without the host's
    // changes.
    adapter.indications.push_back(indication);
    switch (status) {
    case NDIS_STATUS_WAN_LINE_UP: {
        if (buffer == nullptr || size < sizeof(NDIS_MAC_LINE_UP)) {
            violation(fmt::format("a line-up indication of {} bytes", size));
        }
        auto up = read_record<NDIS_MAC_LINE_UP>(buffer);
        HostLink* link = nullptr;
        // A zero context announces a new link and gets a fresh token. A later line-up that carries
        // the token written back before updates the same link instead of creating another.
        if (up.NdisLinkContext == 0) {
            HostLink fresh;
            fresh.context = KeIssuePointerToken(&adapter);
            fresh.link_handle = up.NdisLinkHandle;
            link = &adapter.links.emplace(fresh.context, fresh).first->second;
        } else {
            link = link_by_context(adapter, up.NdisLinkContext);
            if (link == nullptr) {
                violation(fmt::format("a line-up indication for the unknown link context 0x{:08X}",
                                      up.NdisLinkContext));
            }
        }
        link->up = true;
        ++link->line_ups;
        // A non-zero SendWindow wins. With SendWindow 0 and MaxTransmit 4 the window is 4; with
        // SendWindow 0 before the WAN limits are known it stays 0.
        link->send_window = up.SendWindow != 0 || !adapter.wan_info
                                ? up.SendWindow
                                : static_cast<std::uint32_t>(adapter.wan_info->MaxTransmit);
        if (std::find(adapter.link_handles.begin(), adapter.link_handles.end(),
                      up.NdisLinkHandle) == adapter.link_handles.end()) {
            adapter.link_handles.push_back(up.NdisLinkHandle);
        }
        up.NdisLinkContext = link->context;
        // Completes the exchange: the miniport reads its NdisLinkContext from this buffer after
        // the call and must name it in later receive, fragment and line-down indications.
        std::memcpy(buffer, &up, sizeof up);
        break;
    }
    case NDIS_STATUS_WAN_LINE_DOWN: {
        if (buffer == nullptr || size < sizeof(NDIS_MAC_LINE_DOWN)) {
            violation(fmt::format("a line-down indication of {} bytes", size));
        }
        const auto down = read_record<NDIS_MAC_LINE_DOWN>(buffer);
        HostLink* link = link_by_context(adapter, down.NdisLinkContext);
        if (link == nullptr || !link->up) {
            violation(fmt::format("a line-down indication for link context 0x{:08X}, which is {}",
                                  down.NdisLinkContext, link == nullptr ? "unknown" : "down"));
        }
        // Only the flag changes. The record stays, so received frames and counters can still be
        // read, and a line-up with the same context can bring the link up again.
        link->up = false;
        break;
    }
    case NDIS_STATUS_WAN_FRAGMENT: {
        if (buffer == nullptr || size < sizeof(NDIS_MAC_FRAGMENT)) {
            violation(fmt::format("a fragment indication of {} bytes", size));
        }
        const auto fragment = read_record<NDIS_MAC_FRAGMENT>(buffer);
        HostLink* link = link_by_context(adapter, fragment.NdisLinkContext);
        if (link == nullptr || !link->up) {
            violation(fmt::format("a fragment indication for link context 0x{:08X}, which is {}",
                                  fragment.NdisLinkContext, link == nullptr ? "unknown" : "down"));
        }
        link->fragments.push_back(fragment.Errors);
        break;
    }
    case NDIS_STATUS_TAPI_INDICATION: {
        if (buffer == nullptr || size < sizeof(NDIS_TAPI_EVENT)) {
            violation(fmt::format("a TAPI indication of {} bytes", size));
        }
        auto event = read_record<NDIS_TAPI_EVENT>(buffer);
        // Each new call gets the next handle of this adapter, 0x7A000001 for the first and
        // 0x7A000002 for the second, and finds it in ulParam2 after the call. Other TAPI messages
        // are only recorded.
        if (event.ulMsg == LINE_NEWCALL) {
            // TAPI's handle of the new call.
            event.ulParam2 = 0x7A000000u + ++adapter.next_htcall;
            std::memcpy(buffer, &event, sizeof event);
        }
        break;
    }
    default:
        break;
    }
}

void Host::status_complete(Adapter& adapter) {
    check_live(adapter, "NdisMIndicateStatusComplete");
    ++adapter.status_completes;
}

void Host::indicate_receive(Adapter& adapter, ULONG context, PUCHAR packet, ULONG size) {
    check_live(adapter, "a receive indication");
    HostLink* link = link_by_context(adapter, context);
    if (link == nullptr || !link->up) {
        violation(fmt::format("a receive indication for link context 0x{:08X}, which is {}",
                              context, link == nullptr ? "unknown" : "down"));
    }
    // The frame is copied, so the miniport may reuse its buffer as soon as the indication returns.
    link->received.emplace_back(packet, packet + size);
}

void Host::receive_complete(Adapter& adapter, ULONG context) {
    check_live(adapter, "a receive-complete indication");
    HostLink* link = link_by_context(adapter, context);
    // Only an unknown link is refused here. A link that is down is accepted, so a receive-complete
    // may still follow the line-down.
    if (link == nullptr) {
        violation(fmt::format("a receive-complete indication for the unknown link context 0x{:08X}",
                              context));
    }
    ++link->receive_completes;
}

std::string Host::describe() const {
    std::string text;
    for (const auto& adapter : adapters_) {
        text += fmt::format("{} miniport={} state={}", adapter->device_id,
                            adapter->miniport != nullptr ? adapter->miniport->service : "-",
                            adapter_state_name(adapter->state));
        if (adapter->wan_info) {
            text += fmt::format(" lines={}", adapter->wan_info->Endpoints);
        }
        text += '\n';
    }
    return text;
}

} // namespace orva::ndis
