/* The dispatch of the driver's log records: each record of a log read
   either becomes a record of the status file (channel data, CAPI messages,
   texts, WAN traces, system texts) or changes the MonitorContext and asks
   the monitor's windows to follow (channel state, adapter list, firmware
   version, bundles). Portable code: what reaches Win32 (the status file's
   mutex, window messages, the driver, sleeping) goes through the
   MonitorActions the caller gives.

   Outside input. The records come from the driver; every length, index and
   text is checked against the record that carries it: the walk of the read
   buffer bounds each record (orva/driver_log.h), a CAPI record shorter than
   its message's length word and command byte is dropped, a text ends at its
   record's end, a bundle name at 32 characters, and an adapter instance of
   16 or above indexes nothing. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "orva/driver_log.h"
#include "orva/monitor.h"

#include "status_file.h"

namespace orva::monitor {

/* The shortest CAPI record whose message holds its length word and its
   command byte. */
inline constexpr std::uint16_t CAPI_RECORD_MIN = kLogRecordHeadSize + 5;
inline constexpr std::size_t BUNDLE_NAME_MAX = 32;
inline constexpr std::uint8_t MONITOR_SLOT = 15;

/* What the dispatch asks of the monitor. */
class MonitorActions {
  public:
    virtual ~MonitorActions() = default;
    /* AppendStatusRecord under the status file's mutex; the monitor then
       sets the log viewer's event. */
    virtual void Store(const StatusRecordFields& fields, const std::uint8_t* data) = 0;
    /* A line's channel state changed: the icon state, the viewer's panes
       and the tray icon follow. */
    virtual void ChannelStateChanged() = 0;
    /* The driver dropped channel data: give it time. */
    virtual void Overflow() = 0;
    /* Adapters came or went, or one was renamed: the log viewer quits, and
       under the status file's mutex the lines are enumerated again, a line
       is selected and the log options are reloaded and sent. */
    virtual void AdapterListChanged() = 0;
    /* PostMessage; true when posted. A window of 0 is the monitor's. */
    virtual bool Post(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                      std::intptr_t lParam) = 0;
};

/* A record passes when every bit of its category is set in the option row
   `row` for its adapter instance. */
bool CaptureAllowed(const std::uint8_t (*optionRows)[kSlotCount], std::uint8_t slot,
                    std::uint8_t row, std::uint8_t category);

/* The multilink table (the entry number is the index + 1; 0 is none). */
std::uint32_t FindMultilinkEntry(const MonitorContext* context, std::uint16_t bundleId);
std::uint32_t AddMultilinkEntry(MonitorContext* context, std::uint16_t bundleId, std::uint8_t mode,
                                const char* name);

/* One record; returns its length, by which the reader advances. */
std::uint16_t DispatchDriverRecord(LogRecordView record, MonitorContext* context,
                                   MonitorActions& actions);

/* A log read's buffer (the u32 count and the records): every sound record
   is dispatched, records of types no driver writes yet are passed over by
   their length, and the walk ends at the first record that cannot be one.
   Returns the records dispatched. */
std::uint32_t DispatchLogRead(std::span<const std::uint8_t> buffer, MonitorContext* context,
                              MonitorActions& actions);

} // namespace orva::monitor
