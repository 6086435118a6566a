/* The tray dialog's decisions: icon state, icon ids, tip, menus, the
   panes' statistics and the multilink table. */
#include "tray.h"

#include <cstdio>
#include <cstring>

#include "orva/registry_names.h"
#include "orva/resource_ids.h"

namespace orva::monitor {
namespace {

constexpr std::uint32_t BUS_USB = 3;
constexpr std::uint32_t BUS_SERIAL = 4;
constexpr char TIP_SEPARATOR[] = " - ";
// Bounds a pane's channel before it is used as a shift or an index.
constexpr std::uint32_t CHANNEL_COUNT = 3;

// Bounds the walks over the line tables, so that a lineCount above kMaxLines cannot lead past
// their end.
std::uint32_t LinesInTable(const MonitorContext* context) {
    return context->lineCount < kMaxLines ? context->lineCount : kMaxLines;
}

bool LineNamed(const MonitorContext* context, std::uint32_t line) {
    return line < LinesInTable(context) && context->lineNamed[line] != 0;
}

bool AnyLineNamed(const MonitorContext* context) {
    for (std::uint32_t line = 0; line < LinesInTable(context); ++line) {
        if (context->lineNamed[line] != 0) {
            return true;
        }
    }
    return false;
}

// Only `text` is folded, and only A to Z, so `expected` must be given in lower case.
bool EqualIgnoringCase(const std::string& text, const char* expected) {
    const std::size_t length = std::strlen(expected);
    if (text.size() != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != expected[i]) {
            return false;
        }
    }
    return true;
}

/* A RAS text into a field of the entry, cut to the field. */
template <std::size_t N> void CopyField(char (&field)[N], const std::string& text) {
    // The last byte is kept for the NUL, so a text of N characters or more loses its end but the
    // field stays terminated.
    const std::size_t length = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), length);
    field[length] = 0;
}

// Once the handle is stored, FindMultilinkConnection reports the connection as taken. `type` is
// the caller's own lower-case word, not the spelling RAS gave.
void TakeConnection(MultilinkEntry& entry, const RasConnection& connection, const char* type) {
    entry.rasConnection = connection.handle;
    CopyField(entry.rasDeviceType, type);
    CopyField(entry.rasDeviceName, connection.deviceName);
    CopyField(entry.rasEntryName, connection.entryName);
}

MenuEntry Command(std::uint32_t command, std::uint32_t textId) {
    MenuEntry entry;
    entry.command = command;
    entry.textId = textId;
    return entry;
}

} // namespace

// Decides whether ComputeIconState may show a channel's exact state: on the serial bus regardless
// of the passive flag, on USB only without it, on other buses not at all.
bool ShowsChannelStates(std::uint32_t lineFlags) {
    const std::uint32_t bus = static_cast<std::uint32_t>(registry_names::info_bus(lineFlags));
    return bus == BUS_SERIAL || (bus == BUS_USB && (lineFlags & registry_names::kInfoPassive) == 0);
}

std::uint8_t ComputeIconState(const MonitorContext* context) {
    std::uint8_t state = 0;
    for (std::uint32_t p = 0; p < kPaneCount; ++p) {
        const std::uint32_t line = context->paneLines[p];
        const std::uint32_t channel = context->paneChannels[p];
        // A pane without a valid line or channel leaves its two bits 0. The check also keeps both
        // values inside the tables and the shift.
        if (line >= kMaxLines || channel >= CHANNEL_COUNT) {
            continue;
        }
        std::uint32_t s = (context->lineStates[line + 1] >> (2 * channel)) & 3u;
        // Such a line only tells idle from busy: states 2 and 3 become 1, so the example above
        // would give 17.
        if (s != 0 && !ShowsChannelStates(context->lineFlags[line])) {
            s = 1;
        }
        state = static_cast<std::uint8_t>(state | s << (4 - 2 * p));
    }
    return state;
}

// Without a named line the stored icon state is ignored in favour of the fixed one; ActivityIconId
// chooses the same way, so both icons of a state sit at the same distance from their first id.
std::uint32_t IdleIconId(const MonitorContext* context) {
    return IDLE_ICON_FIRST + (AnyLineNamed(context) ? context->iconState : NO_LINE_ICON_STATE);
}

std::uint32_t ActivityIconId(const MonitorContext* context) {
    return ACTIVITY_ICON_FIRST + (AnyLineNamed(context) ? context->iconState : NO_LINE_ICON_STATE);
}

void ComposeTip(const char* head, const char* suffix, char tip[TIP_SIZE]) {
    // snprintf cuts at TIP_SIZE and still writes the NUL; a long head therefore costs the suffix
    // its end first.
    std::snprintf(tip, TIP_SIZE, "%s%s%s", head, TIP_SEPARATOR, suffix);
}

// The result points into the context's own table, so it follows the next change of that line's
// name. Callers must expect nullptr, as when the current line is 15.
const char* CurrentLineName(const MonitorContext* context) {
    return LineNamed(context, context->currentLine) ? context->lineNames[context->currentLine]
                                                    : nullptr;
}

std::string LineMenuText(std::uint32_t line, const char* name) {
    char text[40];
    std::snprintf(text, sizeof text, "#%u#-%.15s", line + 1, name);
    return text;
}

std::vector<MenuEntry> BuildLineMenu(const MonitorContext* context) {
    std::vector<MenuEntry> menu;
    for (std::uint32_t line = 0; line < LinesInTable(context); ++line) {
        if (context->lineNamed[line] == 0) {
            continue;
        }
        MenuEntry entry;
        entry.command = kCommandSelectLineFirst + line;
        entry.text = LineMenuText(line, context->lineNames[line]);
        entry.checked = line == context->currentLine;
        menu.push_back(std::move(entry));
    }
    // With a single named line there is nothing to choose, so the caller gets an empty menu.
    if (menu.size() < 2) {
        menu.clear();
    }
    return menu;
}

// The tools' state decides what is offered. With no line named, the applet free and a download
// running, the menu holds the configuration and, unless the viewer is loaded, the log. With a
// named line and any tool busy only the log can remain, and with the viewer loaded the menu is
// empty.
std::vector<MenuEntry> BuildMainMenu(const MonitorContext* context, const ToolsState& tools) {
    const bool allFree =
        tools.appletFree && tools.downloadFree && tools.lineTestFree && tools.multilinkFree;
    std::vector<MenuEntry> menu;
    if (!AnyLineNamed(context)) {
        if (tools.appletFree) {
            menu.push_back(Command(kCommandConfiguration, IDS_CONFIGURATION));
        }
    } else if (allFree) {
        menu.push_back(Command(kCommandConfiguration, IDS_CONFIGURATION));
        MenuEntry multilink;
        // Tested before it is decremented, so the unsigned index runs from the last entry down to
        // 0 and ends without wrapping.
        for (std::uint32_t i = kMultilinkEntries; i-- > 0;) {
            const MultilinkEntry& known = context->multilink[i];
            if (known.bundleId == 0) {
                continue;
            }
            MenuEntry item;
            // The offset is the table index from 0, not the entry number from 1 that
            // FindMultilinkConnection returns.
            item.command = kCommandMultilinkFirst + i;
            item.text.assign(known.rasEntryName,
                             strnlen(known.rasEntryName, sizeof known.rasEntryName));
            /* A bundle that no dial-up connection matched has no entry
               name: it goes by its own name rather than a blank line. */
            if (item.text.empty()) {
                item.text.assign(known.bundleName,
                                 strnlen(known.bundleName, sizeof known.bundleName));
            }
            multilink.submenu.push_back(std::move(item));
        }
        if (!multilink.submenu.empty()) {
            multilink.textId =
                multilink.submenu.size() == 1 ? IDS_MULTILINK_ONE : IDS_MULTILINK_MANY;
            menu.push_back(std::move(multilink));
        }
        const std::uint32_t line = context->currentLine;
        // currentLine is 15 when no line is selected, which would lie outside lineFlags.
        if (line < kMaxLines &&
            (context->lineFlags[line] & registry_names::kInfoFirmwareDownload)) {
            menu.push_back(Command(kCommandDownload, IDS_DOWNLOAD));
        }
        menu.push_back(Command(kCommandLineTest, IDS_LINE_TEST));
    }
    if (!tools.viewerLoaded) {
        menu.push_back(Command(kCommandViewLog, IDS_VIEW_LOG));
    }
    if (allFree) {
        menu.push_back(Command(kCommandExit, IDS_EXIT));
    }
    return menu;
}

void CopyPaneStatistics(MonitorContext* context, std::uint8_t line,
                        const ChannelStatistics& statistics) {
    // The row number also indexes error_counts and the panes' tables, so the order here must stay
    // in step with theirs.
    const std::uint32_t* rows[kErrorKindCount] = {statistics.frames_in, statistics.bytes_in,
                                                  statistics.frames_out, statistics.bytes_out};
    PaneStatistics& panes = context->paneStatistics;
    for (std::uint32_t p = 0; p < kPaneCount; ++p) {
        const std::uint32_t channel = context->paneChannels[p];
        // A pane on another line keeps its figures, so statistics of several lines can be copied
        // one after another.
        if (context->paneLines[p] != line || channel >= CHANNEL_COUNT) {
            continue;
        }
        for (std::size_t row = 0; row < kErrorKindCount; ++row) {
            panes.counters[row][p] = rows[row][channel];
            panes.errors[row][p] = statistics.error_counts[row][channel];
        }
    }
}

std::uint32_t FindMultilinkConnection(const MonitorContext* context, Handle connection) {
    for (std::uint32_t i = 0; i < kMultilinkEntries; ++i) {
        // Entries with bundle id 0 are free, and what their other fields hold does not count.
        if (context->multilink[i].bundleId != 0 &&
            context->multilink[i].rasConnection == connection) {
            return i + 1;
        }
    }
    return 0;
}

// `bundleId` must not be 0: that marks a free entry, which would match and lower the count.
// BundleEnded checks this before it calls.
void RemoveMultilinkEntry(MonitorContext* context, std::uint16_t bundleId) {
    for (MultilinkEntry& entry : context->multilink) {
        if (entry.bundleId == bundleId) {
            entry.bundleId = 0;
            entry.mode = 0;
            entry.dialogWindow = nullptr;
            entry.rasConnection = nullptr;
            if (context->multilinkCount > 0) {
                --context->multilinkCount;
            }
            return;
        }
    }
}

WindowHandle BundleEnded(MonitorContext* context, std::uint32_t entry) {
    if (entry == 0 || entry > kMultilinkEntries) {
        return nullptr;
    }
    MultilinkEntry& known = context->multilink[entry - 1];
    if (known.bundleId == 0) {
        return nullptr;
    }
    // An open dialog still belongs to the entry, so the entry is only marked and the window handed
    // to the caller. The nullptr returned otherwise does not tell a removed entry from an invalid
    // or free one.
    if (known.dialogWindow != nullptr) {
        known.removalPending = 1;
        return known.dialogWindow;
    }
    RemoveMultilinkEntry(context, known.bundleId);
    return nullptr;
}

// Takes the first live connection that fits the bundle's name and that no entry holds yet. Two
// bundles of the same name thus get different connections: the second call skips the handle the
// first one stored.
bool MatchBundleToConnection(MonitorContext* context, std::uint32_t entry, RasSource& ras) {
    if (entry == 0 || entry > kMultilinkEntries || context->multilink[entry - 1].bundleId == 0) {
        return false;
    }
    MultilinkEntry& known = context->multilink[entry - 1];
    const std::string bundleName(known.bundleName,
                                 strnlen(known.bundleName, sizeof known.bundleName));
    for (const RasConnection& connection : ras.Connections()) {
        if (FindMultilinkConnection(context, connection.handle) != 0) {
            continue;
        }
        const std::optional<std::uint32_t> state = ras.State(connection.handle);
        // A connection whose state cannot be read is treated like a disconnected one.
        if (!state || *state == RASCS_DISCONNECTED) {
            continue;
        }
        if (EqualIgnoringCase(connection.deviceType, "isdn")) {
            // An ISDN connection carries the bundle's name as its device name; the comparison is
            // exact, case included.
            if (connection.deviceName == bundleName) {
                known.matchedIsdn = 1;
                TakeConnection(known, connection, "isdn");
                return true;
            }
        } else if (EqualIgnoringCase(connection.deviceType, "modem")) {
            // A modem's device name is not compared itself: it is first turned into its port, and
            // that must equal the bundle's name. Without a port the search goes on to the next
            // connection.
            const std::optional<std::string> port = ras.PortOfModem(connection.deviceName);
            if (port && *port == bundleName) {
                TakeConnection(known, connection, "modem");
                return true;
            }
        }
    }
    return false;
}

} // namespace orva::monitor
