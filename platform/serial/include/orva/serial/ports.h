// The machine's serial ports (COM1 to COM4) behind the Windows 98 serial
// communication services of vcomm.h, and the shell's application time.
//
// A port is a UART with a receive and a transmit queue, its settings block,
// latched error bits, the events received and three callbacks. The port's
// end of a Line (line.h) carries its characters and modem signals; a port
// without a line opens and configures but hears nothing and has no signals.
// While open the port raises DTR and RTS; with fRTSFlow it drops RTS when
// the receive queue is three quarters full and raises it again when a read
// or a purge leaves a quarter or less. With fOutXCTSFlow its transmitter
// waits while CTS is down.
//
// Callbacks: what the line brings (a character, an error, a change of CTS
// or DSR, the transmit queue draining) marks the callbacks due and queues
// the port's DPC, which calls them at DISPATCH_LEVEL:
// - the event callback, with the events received that the mask watches,
//   after each new such event, while notification is enabled;
// - the read callback once each time the receive queue reaches its trigger
//   (and at once when it is set while the queue holds that many already);
// - the write callback once each time the transmit queue falls below its
//   trigger (and at once when it is set while it is below already).
// A callback must return at DISPATCH_LEVEL holding no spin lock.
#pragma once

#include "vcomm.h"

#include "orva/kernel/kernel.h"
#include "orva/serial/line.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orva::serial {

inline constexpr std::uint32_t kDefaultQueueBytes = 4096;
inline constexpr std::uint32_t kMaxQueueBytes = 65536;
inline constexpr VMHANDLE kSystemVm = 0xC1000100;

struct PortConfig {
    std::string name;                // "COM1" to "COM4"
    std::uint32_t max_baud = 230400; // the fastest rate the UART does
};

class ComPort final : public LineEnd {
  public:
    ComPort(kernel::Kernel& kernel, PortConfig config);
    ~ComPort() override;
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;

    const std::string& name() const { return config_.name; }
    std::uint32_t max_baud() const { return config_.max_baud; }
    bool is_open() const { return open_; }
    HPORT handle() const { return handle_; }
    const _DCB& settings() const { return dcb_; }
    std::size_t rx_queued() const { return rx_.size(); }
    std::size_t tx_queued() const { return tx_.size(); }
    std::uint32_t rx_capacity() const { return rx_capacity_; }
    std::uint32_t tx_capacity() const { return tx_capacity_; }
    bool rts() const { return rts_; }
    Line* line() const { return line_; }
    void attach(Line* line);

    // The services (vcomm.h) act on the port through these.
    LONG open(HPORT handle);
    void close();
    bool set_state(const _DCB& dcb, ULONG change_mask);
    bool properties(_COMMPROP& out);
    bool setup(ULONG rx_length, ULONG tx_length);
    _COMSTAT status() const;
    ULONG clear_errors();
    ULONG modem_status() const;
    bool escape(ULONG function);
    bool purge(ULONG queue);
    void set_event_mask(ULONG mask);
    ULONG take_events(ULONG clear);
    void enable_notification(VCOMM_NOTIFY callback, PVOID reference);
    ULONG write(const UCHAR* data, ULONG length);
    ULONG read(PUCHAR buffer, ULONG length);
    void set_read_callback(ULONG trigger, VCOMM_NOTIFY callback, PVOID reference);
    void set_write_callback(ULONG trigger, VCOMM_NOTIFY callback, PVOID reference);
    LONG last_error() const { return last_error_; }
    void fail(LONG error) { last_error_ = error; }
    // A UART that has gone bad: while set, every change of the settings is
    // refused with IE_DEFAULT.
    void refuse_settings(bool on) { refuse_settings_ = on; }

    // LineEnd
    std::optional<std::uint8_t> next_to_send() override;
    bool waits_for_cts() const override;
    void on_character(std::uint8_t byte, bool framing_error) override;
    void on_signals_changed() override;
    void on_transmitter_idle() override;

  private:
    struct Callback {
        ULONG trigger = 0xFFFFFFFF;
        VCOMM_NOTIFY routine = nullptr;
        PVOID reference = nullptr;
        bool due = false;   // to be called by the next DPC
        bool fired = false; // called for this crossing of the trigger
        bool armed() const { return routine != nullptr && trigger != 0xFFFFFFFF; }
    };
    static void dpc_routine(PKDPC dpc, PVOID context, PVOID, PVOID);
    void run_callbacks();
    void call(VCOMM_NOTIFY routine, PVOID reference, ULONG what, const char* which);
    void note_events(ULONG events);
    void check_read_trigger();
    void check_write_trigger();
    void update_rts();
    void queue_dpc();

    kernel::Kernel& kernel_;
    PortConfig config_;
    Line* line_ = nullptr;
    KDPC dpc_{};
    bool open_ = false;
    HPORT handle_ = 0;
    _DCB dcb_{};
    LONG last_error_ = 0;
    std::deque<std::uint8_t> rx_;
    std::deque<std::uint8_t> tx_;
    std::uint32_t rx_capacity_ = kDefaultQueueBytes;
    std::uint32_t tx_capacity_ = kDefaultQueueBytes;
    ULONG errors_ = 0;
    ULONG event_mask_ = 0;
    ULONG events_ = 0;
    bool rts_ = false;
    bool refuse_settings_ = false;
    bool flow_stopped_ = false;
    bool last_cts_ = false;
    bool last_dsr_ = false;
    VCOMM_NOTIFY notify_ = nullptr;
    PVOID notify_reference_ = nullptr;
    bool event_due_ = false;
    Callback read_;
    Callback write_;
};

class SerialServices {
  public:
    // One per machine and host thread; the ports are the machine's COM ports.
    SerialServices(kernel::Kernel& kernel, std::vector<PortConfig> ports);
    ~SerialServices();
    SerialServices(const SerialServices&) = delete;
    SerialServices& operator=(const SerialServices&) = delete;

    static SerialServices* current_or_null();
    static SerialServices& current();

    kernel::Kernel& kernel() { return kernel_; }
    ComPort* port(std::string_view name);
    // The open port the handle names, or null.
    ComPort* port_of(HPORT handle);
    // Connects the line's port end to the named port; false for an unknown port.
    bool attach(std::string_view name, Line& line);

    HPORT open(std::string_view name, VMHANDLE vm);
    // The last error of a handle that names no open port.
    LONG stale_error() const { return IE_NOPEN; }

    APPY_HANDLE call_at_appy_time(APPY_ROUTINE routine, PVOID reference);
    void cancel_appy_time(APPY_HANDLE event);
    // Application-time calls scheduled and not yet run or cancelled.
    std::size_t appy_pending() const { return appy_.size(); }

  private:
    struct AppyCall {
        APPY_ROUTINE routine;
        PVOID reference;
    };

    kernel::Kernel& kernel_;
    std::vector<std::unique_ptr<ComPort>> ports_;
    HPORT next_handle_ = 0x100;
    APPY_HANDLE next_appy_ = 1;
    std::map<APPY_HANDLE, AppyCall> appy_;
};

} // namespace orva::serial
