/*
 * Turns the driver's calls and the line's characters into one port state: two queues, latched
 * errors and events, and flags for callbacks that are due. Writes fill the transmit queue and kick
 * the line, which pulls bytes through next_to_send(); received bytes enter through on_character().
 * Neither path calls the driver: they mark a callback due and queue the port's DPC, and
 * run_callbacks() makes the calls later. update_rts() runs again after changes to the receive
 * queue or the settings. SerialServices owns the ports, maps names and handles to them, and runs
 * application-time routines in threads of their own.
 */
#include "orva/serial/ports.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orva::serial {

namespace {

constexpr std::uint32_t kBauds[] = {110,   300,   600,   1200,  2400,   4800,  9600,
                                    14400, 19200, 38400, 57600, 115200, 230400};

bool known_baud(ULONG baud) {
    return std::ranges::find(kBauds, baud) != std::end(kBauds);
}

} // namespace

// ------------------------------------------------------------------ the port

ComPort::ComPort(kernel::Kernel& kernel, PortConfig config)
    : kernel_(kernel), config_(std::move(config)) {
    KeInitializeDpc(&dpc_, &ComPort::dpc_routine, this);
    dcb_.DCBLength = sizeof(_DCB);
    dcb_.BaudRate = 9600;
    dcb_.BitMask = fBinary;
    dcb_.ByteSize = 8;
}

ComPort::~ComPort() {
    kernel_.remove_dpc(&dpc_);
    if (line_ != nullptr) {
        line_->connect(End::Port, nullptr);
    }
}

void ComPort::attach(Line* line) {
    line_ = line;
    if (line_ != nullptr) {
        line_->connect(End::Port, this);
        line_->set_baud(End::Port, dcb_.BaudRate);
        last_cts_ = line_->cts(End::Port);
        last_dsr_ = line_->dsr(End::Port);
    }
}

LONG ComPort::open(HPORT handle) {
    if (open_) {
        return IE_OPEN;
    }
    // Queues, capacities, errors, events and callbacks start afresh, but dcb_ is left alone: the
    // rate and flags set before a close still hold after the next open. open_ is set before
    // update_rts(), which derives RTS from it.
    open_ = true;
    handle_ = handle;
    last_error_ = 0;
    rx_.clear();
    tx_.clear();
    rx_capacity_ = tx_capacity_ = kDefaultQueueBytes;
    errors_ = events_ = event_mask_ = 0;
    flow_stopped_ = false;
    notify_ = nullptr;
    notify_reference_ = nullptr;
    event_due_ = false;
    read_ = {};
    write_ = {};
    if (line_ != nullptr) {
        line_->set_dtr(End::Port, true);
        last_cts_ = line_->cts(End::Port);
        last_dsr_ = line_->dsr(End::Port);
    }
    update_rts();
    return 0;
}

void ComPort::close() {
    // With open_ down first, update_rts() at the end drops RTS, and a character still arriving is
    // ignored. Zeroing handle_ lets run_callbacks() notice a close made while a callback ran.
    open_ = false;
    handle_ = 0;
    rx_.clear();
    tx_.clear();
    read_ = {};
    write_ = {};
    notify_ = nullptr;
    event_due_ = false;
    kernel_.remove_dpc(&dpc_);
    if (line_ != nullptr) {
        line_->set_dtr(End::Port, false);
    }
    update_rts();
}

bool ComPort::set_state(const _DCB& dcb, ULONG change_mask) {
    if (refuse_settings_) {
        fail(IE_DEFAULT);
        return false;
    }
    // Fields are checked and gathered in a copy, so one refused value leaves the whole block as it
    // was, even if fields before it were accepted.
    _DCB next = dcb_;
    if (change_mask & fBaudRate) {
        // The rate has to be in the table and within the UART's limit: with max_baud 115200, 57600
        // passes and 230400 fails.
        if (!known_baud(dcb.BaudRate) || dcb.BaudRate > config_.max_baud) {
            fail(IE_BAUDRATE);
            return false;
        }
        next.BaudRate = dcb.BaudRate;
    }
    if (change_mask & fBitMask) {
        next.BitMask = dcb.BitMask;
    }
    if (change_mask & fByteSize) {
        if (dcb.ByteSize < 5 || dcb.ByteSize > 8) {
            fail(IE_BYTESIZE);
            return false;
        }
        next.ByteSize = dcb.ByteSize;
    }
    if (change_mask & fbParity) {
        if (dcb.Parity > 4) {
            fail(IE_DEFAULT);
            return false;
        }
        next.Parity = dcb.Parity;
    }
    if (change_mask & fStopBits) {
        if (dcb.StopBits > 2) {
            fail(IE_DEFAULT);
            return false;
        }
        next.StopBits = dcb.StopBits;
    }
    if (change_mask & fXonLim)
        next.XonLim = dcb.XonLim;
    if (change_mask & fXoffLim)
        next.XoffLim = dcb.XoffLim;
    if (change_mask & fXonChar)
        next.XonChar = dcb.XonChar;
    if (change_mask & fXoffChar)
        next.XoffChar = dcb.XoffChar;
    if (change_mask & fErrorChar)
        next.ErrorChar = dcb.ErrorChar;
    if (change_mask & fEofChar)
        next.EofChar = dcb.EofChar;
    if (change_mask & fEvtChar1)
        next.EvtChar1 = dcb.EvtChar1;
    if (change_mask & fEvtChar2)
        next.EvtChar2 = dcb.EvtChar2;
    dcb_ = next;
    if (line_ != nullptr) {
        line_->set_baud(End::Port, dcb_.BaudRate);
    }
    update_rts();
    if (line_ != nullptr) {
        line_->kick(End::Port); // CTS flow control may have been switched off
    }
    return true;
}

bool ComPort::properties(_COMMPROP& out) {
    if (out.wPacketLength < sizeof(_COMMPROP)) {
        fail(IE_DEFAULT);
        return false;
    }
    out = {};
    out.wPacketLength = sizeof(_COMMPROP);
    out.wPacketVersion = 2;
    out.dwServiceMask = 1; // serial communications
    out.dwMaxTxQueue = kMaxQueueBytes;
    out.dwMaxRxQueue = kMaxQueueBytes;
    out.dwMaxBaud = config_.max_baud >= 230400 ? BAUD_230400 : BAUD_115200;
    out.dwProvSubType = 1; // RS-232
    out.dwSettableBaud = BAUD_115200 | (config_.max_baud >= 230400 ? BAUD_230400 : 0);
    out.wSettableData = 0x000F; // 5 to 8 bits
    out.dwCurrentTxQueue = tx_capacity_;
    out.dwCurrentRxQueue = rx_capacity_;
    return true;
}

bool ComPort::setup(ULONG rx_length, ULONG tx_length) {
    if (rx_length > kMaxQueueBytes || tx_length > kMaxQueueBytes) {
        fail(IE_MEMORY);
        return false;
    }
    // A length of 0 keeps that queue's size and content; any other length also empties the queue,
    // so it never holds more than its new capacity.
    if (rx_length != 0) {
        rx_capacity_ = rx_length;
        rx_.clear();
    }
    if (tx_length != 0) {
        tx_capacity_ = tx_length;
        tx_.clear();
    }
    update_rts();
    return true;
}

_COMSTAT ComPort::status() const {
    _COMSTAT status{};
    status.cbInque = static_cast<ULONG>(rx_.size());
    status.cbOutque = static_cast<ULONG>(tx_.size());
    return status;
}

ULONG ComPort::clear_errors() {
    const ULONG errors = errors_;
    errors_ = 0;
    return errors;
}

ULONG ComPort::modem_status() const {
    if (line_ == nullptr) {
        return 0;
    }
    return (line_->cts(End::Port) ? MS_CTS_ON : 0) | (line_->dsr(End::Port) ? MS_DSR_ON : 0);
}

bool ComPort::escape(ULONG function) {
    switch (function) {
    case SETRTS:
    case CLRRTS:
        // RTS follows the receive queue while RTS flow control is on.
        if (!(dcb_.BitMask & fRTSFlow) && line_ != nullptr) {
            rts_ = function == SETRTS;
            line_->set_rts(End::Port, rts_);
        }
        return true;
    case SETDTR:
    case CLRDTR:
        if (line_ != nullptr) {
            line_->set_dtr(End::Port, function == SETDTR);
        }
        return true;
    case RESETDEV:
        errors_ = 0;
        return true;
    case SETBREAK:
    case CLRBREAK:
        return true;
    default:
        fail(IE_DEFAULT);
        return false;
    }
}

bool ComPort::purge(ULONG queue) {
    if (queue == PURGE_TX_QUEUE) {
        tx_.clear();
        check_write_trigger();
        return true;
    }
    if (queue == PURGE_RX_QUEUE) {
        rx_.clear();
        // The queue has emptied without a read, so the next crossing of the trigger must be
        // allowed to call again.
        read_.fired = false;
        update_rts();
        return true;
    }
    fail(IE_DEFAULT);
    return false;
}

void ComPort::set_event_mask(ULONG mask) {
    event_mask_ = mask;
}

ULONG ComPort::take_events(ULONG clear) {
    const ULONG events = events_;
    events_ &= ~clear;
    return events;
}

void ComPort::enable_notification(VCOMM_NOTIFY callback, PVOID reference) {
    notify_ = callback;
    notify_reference_ = reference;
    // A notification still due was meant for the former callback and is dropped, while the bits in
    // events_ stay until take_events() clears them.
    event_due_ = false;
}

ULONG ComPort::write(const UCHAR* data, ULONG length) {
    // The std::min keeps the unsigned subtraction from wrapping. With a capacity of 4096 and 4000
    // bytes queued, a write of 200 takes 96, latches CE_TXFULL and returns 96; the caller has to
    // offer the rest again.
    const ULONG room =
        tx_capacity_ - static_cast<ULONG>(std::min<std::size_t>(tx_.size(), tx_capacity_));
    const ULONG taken = std::min(room, length);
    tx_.insert(tx_.end(), data, data + taken);
    // This comes before the kick, which may take a byte at once. With a trigger of 100, a write
    // that fills the queue to exactly 100 clears fired; if the kick then takes one byte, 99 is
    // below the trigger and the write callback is due again.
    if (tx_.size() >= write_.trigger) {
        write_.fired = false;
    }
    if (taken < length) {
        errors_ |= CE_TXFULL;
    }
    if (line_ != nullptr) {
        line_->kick(End::Port);
    }
    return taken;
}

ULONG ComPort::read(PUCHAR buffer, ULONG length) {
    const ULONG taken = static_cast<ULONG>(std::min<std::size_t>(rx_.size(), length));
    std::copy_n(rx_.begin(), taken, buffer);
    rx_.erase(rx_.begin(), rx_.begin() + taken);
    // Only a read that goes below the trigger readies the callback again. With a trigger of 10 and
    // 15 bytes queued, reading 3 leaves 12 and new bytes cause no call; reading 6 leaves 9, and
    // the next byte makes it due.
    if (rx_.size() < read_.trigger) {
        read_.fired = false;
    }
    update_rts();
    return taken;
}

void ComPort::set_read_callback(ULONG trigger, VCOMM_NOTIFY callback, PVOID reference) {
    read_ = {trigger, callback, reference, false, false};
    check_read_trigger();
}

void ComPort::set_write_callback(ULONG trigger, VCOMM_NOTIFY callback, PVOID reference) {
    write_ = {trigger, callback, reference, false, false};
    check_write_trigger();
}

// ------------------------------------------------------------------ the line

std::optional<std::uint8_t> ComPort::next_to_send() {
    if (!open_ || tx_.empty()) {
        return std::nullopt;
    }
    const std::uint8_t byte = tx_.front();
    tx_.pop_front();
    // A byte leaves the queue when its transmission starts, so the trigger does not count the
    // character on the wire.
    check_write_trigger();
    return byte;
}

bool ComPort::waits_for_cts() const {
    return (dcb_.BitMask & fOutXCTSFlow) != 0;
}

void ComPort::on_character(std::uint8_t byte, bool framing_error) {
    if (!open_) {
        return; // the UART's receiver is off
    }
    // A byte with a framing error is still queued. One that finds the queue full is dropped, yet
    // it raises EV_RXCHAR as well as EV_ERR.
    ULONG events = EV_RXCHAR;
    if (framing_error) {
        errors_ |= CE_FRAME;
        events |= EV_ERR;
    }
    if (rx_.size() >= rx_capacity_) {
        errors_ |= CE_RXOVER;
        events |= EV_ERR;
    } else {
        rx_.push_back(byte);
        if ((dcb_.BitMask & fCharEvent) && byte == dcb_.EvtChar1) {
            events |= EV_RXFLAG;
        }
    }
    note_events(events);
    update_rts();
    check_read_trigger();
}

void ComPort::on_signals_changed() {
    if (line_ == nullptr) {
        return;
    }
    const bool cts = line_->cts(End::Port);
    const bool dsr = line_->dsr(End::Port);
    const ULONG events = (cts != last_cts_ ? EV_CTS : 0) | (dsr != last_dsr_ ? EV_DSR : 0);
    last_cts_ = cts;
    last_dsr_ = dsr;
    if (open_ && events != 0) {
        note_events(events);
    }
}

void ComPort::on_transmitter_idle() {
    // The line also gets here when CTS holds the transmitter back with bytes left; the queue is
    // then not empty and EV_TXEMPTY must not be raised.
    if (open_ && tx_.empty()) {
        note_events(EV_TXEMPTY);
    }
}

void ComPort::note_events(ULONG events) {
    // Events are latched whether watched or not; the mask decides only if the driver is called, so
    // take_events() can return events outside it.
    events_ |= events;
    if (notify_ != nullptr && (events & event_mask_) != 0) {
        event_due_ = true;
        queue_dpc();
    }
}

void ComPort::check_read_trigger() {
    if (open_ && read_.armed() && !read_.fired && rx_.size() >= read_.trigger) {
        // due is cleared when the DPC makes the call, while fired stays up until the queue falls
        // below the trigger, which keeps each further byte from causing another call.
        read_.due = read_.fired = true;
        queue_dpc();
    }
}

void ComPort::check_write_trigger() {
    // write() lowers fired once the queue is back at the trigger. A trigger of 0 never calls,
    // since no size is below it.
    if (open_ && write_.armed() && !write_.fired && tx_.size() < write_.trigger) {
        write_.due = write_.fired = true;
        queue_dpc();
    }
}

void ComPort::update_rts() {
    bool want = open_;
    if (open_ && (dcb_.BitMask & fRTSFlow)) {
        // Between the two marks flow_stopped_ keeps its value, so RTS does not flap with each
        // byte. For 4096 bytes RTS drops at 4096 - 1024 = 3072 and returns at 1024. Below 4 bytes
        // of capacity the quarter is 0, so RTS drops only when the queue is full and returns when
        // it is empty.
        if (!flow_stopped_ && rx_.size() >= rx_capacity_ - rx_capacity_ / 4) {
            flow_stopped_ = true;
        } else if (flow_stopped_ && rx_.size() <= rx_capacity_ / 4) {
            flow_stopped_ = false;
        }
        want = !flow_stopped_;
    } else {
        flow_stopped_ = false;
    }
    if (want != rts_) {
        rts_ = want;
        if (line_ != nullptr) {
            line_->set_rts(End::Port, rts_);
        }
    }
}

void ComPort::queue_dpc() {
    // Queued, not inserted: the callbacks run at the next scheduling point,
    // never inside the call of the driver that made them due.
    if (!kernel_.dpc_queued(&dpc_)) {
        kernel_.queue_dpc(&dpc_, false);
    }
}

void ComPort::dpc_routine(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<ComPort*>(context)->run_callbacks();
}

void ComPort::call(VCOMM_NOTIFY routine, PVOID reference, ULONG what, const char* which) {
    if (kernel_.irql() != DISPATCH_LEVEL) {
        kernel_.bug_check(kernel::IRQL_NOT_GREATER_OR_EQUAL,
                          std::string("the serial services call the ") + which +
                              " callback at DISPATCH_LEVEL only",
                          kernel_.irql());
    }
    routine(handle_, reference, what);
    if (kernel_.irql() != DISPATCH_LEVEL || kernel_.held_lock_count() != 0) {
        kernel_.bug_check(kernel::IRQL_NOT_LESS_OR_EQUAL,
                          std::string("a serial ") + which +
                              " callback must return at DISPATCH_LEVEL holding no spin lock",
                          kernel_.irql(), static_cast<ULONG_PTR>(kernel_.held_lock_count()));
    }
}

void ComPort::run_callbacks() {
    if (!open_) {
        return;
    }
    // Remembered because the port may be closed while a callback runs. After a close handle_ is 0,
    // after a new open it is another value; either way the remaining callbacks belong to the
    // former opening and are skipped.
    const HPORT handle = handle_;
    if (event_due_ && notify_ != nullptr) {
        // Cleared before the call, so an event noted inside the callback marks it due again. Bits
        // stay in events_ until take_events() clears them: with a mask of 0x0009, an old EV_CTS
        // (0x0008) and a new EV_RXCHAR (0x0001), the callback gets 0x0009.
        event_due_ = false;
        call(notify_, notify_reference_, events_ & event_mask_, "event");
    }
    if (handle_ != handle) {
        return;
    }
    if (read_.due && read_.armed()) {
        read_.due = false;
        call(read_.routine, read_.reference, static_cast<ULONG>(rx_.size()), "read");
    }
    if (handle_ != handle) {
        return;
    }
    if (write_.due && write_.armed()) {
        write_.due = false;
        call(write_.routine, write_.reference, static_cast<ULONG>(tx_.size()), "write");
    }
}

// ------------------------------------------------------------------ the services

namespace {
thread_local SerialServices* g_services = nullptr;
}

SerialServices::SerialServices(kernel::Kernel& kernel, std::vector<PortConfig> ports)
    : kernel_(kernel) {
    if (g_services != nullptr) {
        throw std::logic_error("serial services already run on this host thread");
    }
    for (PortConfig& config : ports) {
        // Held by pointer, so a port keeps its address, which its DPC and its line use.
        ports_.push_back(std::make_unique<ComPort>(kernel_, std::move(config)));
    }
    g_services = this;
}

SerialServices::~SerialServices() {
    g_services = nullptr;
}

SerialServices* SerialServices::current_or_null() {
    return g_services;
}

SerialServices& SerialServices::current() {
    if (g_services == nullptr) {
        kernel::Kernel::current().bug_check(kernel::TRAP_CAUSE_UNKNOWN,
                                            "the serial services are not loaded on this machine");
    }
    return *g_services;
}

ComPort* SerialServices::port(std::string_view name) {
    for (auto& port : ports_) {
        if (port->name() == name) {
            return port.get();
        }
    }
    return nullptr;
}

ComPort* SerialServices::port_of(HPORT handle) {
    if (handle == 0) {
        return nullptr;
    }
    for (auto& port : ports_) {
        if (port->is_open() && port->handle() == handle) {
            return port.get();
        }
    }
    return nullptr;
}

bool SerialServices::attach(std::string_view name, Line& line) {
    ComPort* com = port(name);
    if (com == nullptr) {
        return false;
    }
    com->attach(&line);
    return true;
}

HPORT SerialServices::open(std::string_view name, VMHANDLE vm) {
    ComPort* com = port(name);
    if (com == nullptr || vm != kSystemVm) {
        // An unknown name and a foreign virtual machine give the same result, -1, which is
        // 0xFFFFFFFF as an HPORT.
        return static_cast<HPORT>(IE_BADID);
    }
    const LONG result = com->open(next_handle_);
    if (result != 0) {
        return static_cast<HPORT>(result);
    }
    // Moved on after each successful open, so a stale handle does not find the port again: COM1
    // opened as 0x100, closed and reopened is 0x110.
    next_handle_ += 0x10;
    return com->handle();
}

APPY_HANDLE SerialServices::call_at_appy_time(APPY_ROUTINE routine, PVOID reference) {
    const APPY_HANDLE event = next_appy_++;
    appy_.emplace(event, AppyCall{routine, reference});
    // Application time comes when the shell's thread next runs: a system
    // thread of its own, at PASSIVE_LEVEL, that runs the call unless it was
    // cancelled first.
    kernel_.create_thread("appy time", 8, [this, event] {
        // The call is looked up by its handle instead of being captured, since cancel_appy_time()
        // works by erasing the entry. The lambda uses this object, which has to exist until the
        // thread has run.
        auto it = appy_.find(event);
        if (it == appy_.end()) {
            return;
        }
        // Copied and erased before the call: the routine may itself schedule or cancel calls, and
        // appy_pending() no longer counts this one.
        const AppyCall call = it->second;
        appy_.erase(it);
        call.routine(call.reference);
    });
    return event;
}

void SerialServices::cancel_appy_time(APPY_HANDLE event) {
    // Cancelling a call that has already run, or an unknown handle, erases nothing.
    appy_.erase(event);
}

} // namespace orva::serial
