/* What the tray dialog decides without Win32: the icon state of the three
   panes and the icon ids it shows, the tip, the entries of the line menu
   and of the main menu, the statistics of the panes, and the table of
   known multilink bundles with its matching to a dial-up (RAS)
   connection. Portable code: the RAS connections and the port behind a
   modem are reached through the RasSource the caller gives. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orva/channel_statistics.h"
#include "orva/monitor.h"

namespace orva::monitor {

/* The tip holds at most 63 characters and its NUL. */
inline constexpr std::size_t TIP_SIZE = 64;
/* The icon state shown while no line is named: ids 463 and 363. */
inline constexpr std::uint32_t NO_LINE_ICON_STATE = 63;
inline constexpr std::uint32_t IDLE_ICON_FIRST = 400;
inline constexpr std::uint32_t ACTIVITY_ICON_FIRST = 300;
/* The connection state of a RAS connection that has ended. */
inline constexpr std::uint32_t RASCS_DISCONNECTED = 0x2001;

/* Terminal adapters (bus field 4, serial, or 3, USB, of the active family)
   show their channel states 1 to 3 as they are; every other line shows a
   channel that is not idle as 1. */
bool ShowsChannelStates(std::uint32_t lineFlags);

/* Two bits per pane, pane 0 in bits 4-5 and pane 2 in bits 0-1: the state
   of the pane's channel of the pane's line. A pane whose line or channel
   lies outside the tables shows 0. */
std::uint8_t ComputeIconState(const MonitorContext* context);

/* 400 + icon state, or 463 while no line is named. */
std::uint32_t IdleIconId(const MonitorContext* context);
/* 300 + icon state, or 363 while no line is named. */
std::uint32_t ActivityIconId(const MonitorContext* context);

/* The tip: `head` (text 1 formatted with the driver's version), " - " and
   `suffix` (the current line's name or text 222), cut to 63 characters. */
void ComposeTip(const char* head, const char* suffix, char tip[TIP_SIZE]);

/* The suffix of the tip: the current line's name, or nothing when no line
   is current (the caller then uses text 222). */
const char* CurrentLineName(const MonitorContext* context);

/* One entry of a popup menu: a command with a resource text (textId) or a
   text of its own, or the multilink submenu (command 0). */
struct MenuEntry {
    std::uint32_t command = 0;
    std::uint32_t textId = 0;
    std::string text;
    bool checked = false; /* the radio mark */
    std::vector<MenuEntry> submenu;
};

/* "#%d#-%s": the line counted from 1, and its name. */
std::string LineMenuText(std::uint32_t line, const char* name);

/* The line menu: one entry per named line, in ascending order, the current
   one marked; empty (no menu) unless more than one line is named. */
std::vector<MenuEntry> BuildLineMenu(const MonitorContext* context);

/* What the main menu depends on besides the shared block: a tool is free
   while its busy byte is 1. */
struct ToolsState {
    bool appletFree = true;
    bool downloadFree = true;
    bool lineTestFree = true;
    bool multilinkFree = true;
    bool viewerLoaded = false;
};

/* The main menu, top to bottom; an entry whose condition fails is left
   out. With a named line: configuration, the multilink submenu (highest
   entry first, text 224 for one entry, 225 for more), download (INFO bit
   14 of the current line), line test, view log, exit; with none:
   configuration, view log, exit. While any tool runs only the view log
   entry is offered (when the viewer is not loaded). */
std::vector<MenuEntry> BuildMainMenu(const MonitorContext* context, const ToolsState& tools);

/* Timer 5's step for one polled line: every pane that shows `line` takes
   the counters of its channel. */
void CopyPaneStatistics(MonitorContext* context, std::uint8_t line,
                        const ChannelStatistics& statistics);

/* ---- the multilink table (entry numbers 1 to 8, 0 none) */

std::uint32_t FindMultilinkConnection(const MonitorContext* context, Handle connection);

/* The first entry with the bundle id becomes free. */
void RemoveMultilinkEntry(MonitorContext* context, std::uint16_t bundleId);

/* The bundle of an entry ended (WM_MLP_REMOVED from the reader). With its
   multilink dialog open, the entry is marked for removal when the tool is
   unloaded and the dialog's window is returned: the caller posts
   WM_MLP_REMOVED with the bundle id to it. Otherwise the entry is freed
   now and 0 returned. An entry number outside 1 to 8, or a free entry,
   changes nothing. */
WindowHandle BundleEnded(MonitorContext* context, std::uint32_t entry);

/* One active RAS connection as RasEnumConnections gives it. */
struct RasConnection {
    Handle handle = nullptr;
    std::string entryName;
    std::string deviceType;
    std::string deviceName;
};

/* The dial-up services as the matching uses them. */
class RasSource {
  public:
    virtual ~RasSource() = default;
    /* The active connections; none when they cannot be read. */
    virtual std::vector<RasConnection> Connections() = 0;
    /* The connection's state, or nothing when it cannot be read. */
    virtual std::optional<std::uint32_t> State(Handle connection) = 0;
    /* The friendly name (or description) of the port that the modem of
       this RAS device name is attached to; nothing when none is found. */
    virtual std::optional<std::string> PortOfModem(const std::string& deviceName) = 0;
};

/* WM_MON_MLP_ADDED: the entry is matched to the first active connection no
   other entry holds, whose device ("isdn") or whose modem's port ("modem")
   is named as the bundle. True when matched. */
bool MatchBundleToConnection(MonitorContext* context, std::uint32_t entry, RasSource& ras);

} // namespace orva::monitor
