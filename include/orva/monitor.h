// What the status monitor shares with the tools it loads, compiled into
// every module of the monitor's process: the status file's records, the
// private window messages and menu commands, and the shared block
// `MonitorContext` with its table of known multilink bundles
// `MultilinkEntry`. The status file's records are a file format; the shared
// block lives in the monitor's memory and is read and written in place by
// the tools without a lock, each field only by the parties its comment
// names. Both builds compile this header (natively for the layout tests,
// with mingw-w64 for the programs); the Win32 types are their 64-bit
// sizes in either.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orva/channel_statistics.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/layout.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orva::monitor {

#ifdef _WIN32
using ModuleHandle = HMODULE;
using Handle = HANDLE;
using WindowHandle = HWND;
using Colour = COLORREF;
#else
using ModuleHandle = void*;
using Handle = void*;
using WindowHandle = void*;
using Colour = std::uint32_t;
#endif

// ---- the status file "orvasts.mlg" in the user's temporary directory

inline constexpr char kStatusFileName[] = "orvasts.mlg";
inline constexpr char kStatusMutexName[] = "ISDNORVA_LOG";
inline constexpr std::uint32_t kStatusMagic = 0xFFFFF206u;
inline constexpr std::size_t kStatusHeaderSize = 52;
inline constexpr std::size_t kStatusRingSize = 0x40000;
// The header, the ring and four spare bytes that only a wrap marker takes.
inline constexpr std::size_t kStatusMappingSize = kStatusHeaderSize + kStatusRingSize + 4;
inline constexpr std::int32_t kStatusWrapMarker = -1;

// Record sequences run from 1 to the largest i32 and then from 1 again:
// none is 0 or negative, so that none reads as the wrap marker and the
// header's next sequence stays positive.
inline constexpr std::int32_t kStatusFirstSequence = 1;
inline constexpr std::int32_t kStatusLastSequence = 0x7FFFFFFF;

constexpr std::int32_t NextStatusSequence(std::int32_t sequence) {
    return sequence >= kStatusLastSequence || sequence < kStatusFirstSequence ? kStatusFirstSequence
                                                                              : sequence + 1;
}

// The steps from sequence `from` to sequence `to` (both 1 or above), across
// the wrap from the largest to 1: the number of records from the one with
// `from` to the one before `to`. Counted unsigned, so that any value read
// from a file keeps the arithmetic defined.
constexpr std::uint32_t StatusSequenceDistance(std::int32_t from, std::int32_t to) {
    const auto f = static_cast<std::uint32_t>(from);
    const auto t = static_cast<std::uint32_t>(to);
    return t >= f ? t - f : static_cast<std::uint32_t>(kStatusLastSequence) - f + t;
}

// FILETIME as the file holds it: two u32 halves, so that the header packs
// without padding.
struct FileTime {
    std::uint32_t low;
    std::uint32_t high;
};

struct StatusFileHeader {
    std::uint32_t magic;
    FileTime openTime;
    FileTime newestTime;
    std::uint32_t viewerBusy; // written only by the log viewer
    std::uint32_t head;
    std::uint32_t tail;
    std::uint32_t viewerOffset;
    std::uint32_t categories;
    std::uint32_t runCount;
    std::uint32_t count;
    std::int32_t nextSequence;
};
static_assert(sizeof(StatusFileHeader) == kStatusHeaderSize);
static_assert(offsetof(StatusFileHeader, openTime) == 4);
static_assert(offsetof(StatusFileHeader, newestTime) == 12);
static_assert(offsetof(StatusFileHeader, viewerBusy) == 20);
static_assert(offsetof(StatusFileHeader, head) == 24);
static_assert(offsetof(StatusFileHeader, nextSequence) == 48);
static_assert(kStatusMappingSize == 262200);

// One record of the ring, followed by `length` bytes of data; records lie
// back to back without padding, so a record starts at any byte: the head is
// packed to an alignment of one, and a pointer to it may point anywhere.
#pragma pack(push, 1)
struct StatusRecord {
    std::int32_t sequence;
    FileTime timeStamp;
    std::uint16_t length;
    std::uint16_t secondLength;
    std::uint8_t direction;
    std::uint8_t slot;
    std::uint8_t category;
    std::uint8_t type;
};
#pragma pack(pop)
static_assert(sizeof(StatusRecord) == 20);
static_assert(alignof(StatusRecord) == 1);
static_assert(offsetof(StatusRecord, timeStamp) == 4);
static_assert(offsetof(StatusRecord, length) == 12);
static_assert(offsetof(StatusRecord, secondLength) == 14);
static_assert(offsetof(StatusRecord, direction) == 16);
static_assert(offsetof(StatusRecord, type) == 19);

// Category bits of a stored record.
enum : std::uint8_t {
    kCategoryD = 0x01,
    kCategoryB1 = 0x02,
    kCategoryB2 = 0x04,
    kCategoryCapi = 0x08,
    kCategoryCapiBulk = 0x10,
    kCategoryWan = 0x20,
    kCategorySystem = 0x80,
};

// ---- private window messages of the monitor and its tools

enum : std::uint32_t {
    WM_MON_TRAY_NOTIFY = 0x8064,
    WM_MON_LINE_TEST_DONE = 0x8065,
    WM_MON_LOG_ENABLE = 0x8066,
    WM_MON_LOG_OPTION = 0x8067,
    WM_MON_SAVE_OPTIONS = 0x8068,
    WM_VIEWER_CLOSE = 0x8069,
    WM_MON_DOWNLOAD_DONE = 0x806A,
    WM_MON_CONFIG_DONE = 0x806B,
    WM_MON_UPDATE_ICON = 0x806C,
    WM_MON_MLP_ADDED = 0x806D,
    WM_MLP_REMOVED = 0x806E,
    WM_MLP_CHANGED = 0x806F,
    WM_MON_RELOAD_ICONS = 0x8070,
    WM_MON_VIEWER_OPEN = 0x8071,
    WM_MON_VIEWER_CLOSING = 0x8072,
    WM_VIEWER_REFRESH = 0x8073,
    WM_MON_MLP_DONE = 0x8074,
    WM_MON_EXIT = 0x80C8,
};

// The tray icon's id, the wParam of WM_MON_TRAY_NOTIFY.
inline constexpr std::uint32_t kTrayIconId = 2000;

// Menu commands of the tray dialog.
enum : std::uint32_t {
    kCommandConfiguration = 40018,
    kCommandDownload = 40019,
    kCommandLineTest = 40020,
    kCommandViewLog = 40021,
    kCommandExit = 40022,
    kCommandMultilinkFirst = 40025,  // to 40032, entries 1 to 8
    kCommandSelectLineFirst = 40040, // one per line
};

// ---- the shared block

inline constexpr std::size_t kMaxLines = 15;
inline constexpr std::size_t kSlotCount = 16;
inline constexpr std::size_t kPaneCount = 3;
inline constexpr std::size_t kMultilinkEntries = 8;
inline constexpr std::uint32_t kNoLine = 15;
inline constexpr std::uint8_t kNoPollLine = 255;

// One bundle the monitor knows. The string sizes are those of the RAS
// connection record's entry name, device type and device name.
struct MultilinkEntry {
    WindowHandle dialogWindow; // written by the multilink control
    Handle rasConnection;
    std::uint16_t bundleId; // 0: entry free
    std::uint8_t mode;      // 1 answer side, 2 dial side with bandwidth on demand, 3 without
    std::uint8_t removalPending;
    char bundleName[129];
    char rasDeviceName[129];
    char rasDeviceType[17];
    char rasEntryName[257];
    std::uint8_t matchedIsdn;
    std::uint8_t changePosted; // set by the monitor, cleared by the dialog
};

// The counters of the three panes in the layout of ChannelStatistics, the
// second index the pane.
struct PaneStatistics {
    std::uint32_t counters[kErrorKindCount][kPaneCount];
    std::uint16_t errors[kErrorKindCount][kPaneCount];
};
static_assert(sizeof(PaneStatistics) == kChannelStatisticsSize);

struct MonitorContext {
    ModuleHandle instance;      // monitor: its module (the viewer's cursors)
    Handle device;              // monitor: "\\.\ISDNORVA", invalid or 0 while not open
    WindowHandle monitorWindow; // monitor: the tray dialog, target of the tools' messages
    WindowHandle viewerWindow;  // log viewer: its window, 0 while none
    std::uint32_t dumpWidth;    // monitor: 0 bytes, 1 16-bit words, 2 32-bit words
    std::uint32_t lineCount;
    std::uint32_t paneMap;     // byte p: channel << 4 | line of pane p
    std::uint32_t currentLine; // 0 to 14; kNoLine = none
    std::uint32_t lineFlags[kMaxLines];
    Colour slotColours[kSlotCount];
    PaneStatistics paneStatistics;
    MultilinkEntry multilink[kMultilinkEntries]; // monitor; multilink control
    StatusFileHeader* statusHeader;
    std::uint8_t* statusRing;
    CapiVersionBlock version;
    char lineNames[kMaxLines][16];
    std::uint8_t logOptions[8][kSlotCount]; // monitor; log viewer (rows 4 to 7)
    std::uint8_t lineStates[16];            // line n at n + 1: bits 0-1 D, 2-3 B1, 4-5 B2
    std::uint8_t pollLines[kPaneCount];     // monitor; log viewer
    std::uint8_t paneLines[kPaneCount];     // monitor; log viewer
    std::uint8_t paneChannels[kPaneCount];  // monitor; log viewer
    std::uint8_t slotLines[kSlotCount];     // line + 1 of each adapter instance, 0 none
    std::uint8_t lineNamed[kMaxLines];
    std::uint8_t firmware[kMaxLines][12];
    std::uint8_t namedLineCount;
    std::uint8_t pollCount; // monitor; log viewer
    std::uint8_t iconState; // monitor; log viewer
    std::uint8_t logEnable; // monitor; log viewer
    std::uint8_t windowsNT;
    std::uint8_t multilinkCount;
    std::uint8_t restartPending; // set by the applet, cleared by the monitor
    std::uint8_t viewerQuit;
};

#ifdef _WIN32
// The tools' exports as the monitor calls them (Win32 callback convention),
// each with the address where the tool stores its thread's handle. A busy
// byte is 1 while its tool is free: the tool's thread clears it when it
// starts working, the monitor sets it again when it unloads the tool.
using OrvaCfgEntry = BOOL(WINAPI*)(HWND monitor, HANDLE device, BYTE* busy, MonitorContext* context,
                                   HANDLE* thread);
// Returns the viewer's new-records event, 0 on failure.
using ViewLogEntry = HANDLE(WINAPI*)(MonitorContext* context, HANDLE* thread);
// The line is counted from 1.
using LineTestEntry = BOOL(WINAPI*)(HWND monitor, HANDLE device, BYTE* busy, DWORD line,
                                    HANDLE* thread);
using DownloadEntry = BOOL(WINAPI*)(HWND monitor, HANDLE device, BYTE* busy, DWORD line, char* name,
                                    DWORD variant, HANDLE* thread);
// Returns the tool's thread handle, 0 on failure.
using MlpControlEntry = HANDLE(WINAPI*)(MonitorContext* context, MultilinkEntry* entry, BYTE* busy,
                                        HANDLE* thread);
#endif

// The 64-bit layout every module of the process compiles to.
static_assert(sizeof(void*) == 8, "the monitor and its tools are 64-bit programs");
static_assert(offsetof(MultilinkEntry, bundleId) == 16);
static_assert(offsetof(MultilinkEntry, mode) == 18);
static_assert(offsetof(MultilinkEntry, bundleName) == 20);
static_assert(offsetof(MultilinkEntry, rasDeviceName) == 149);
static_assert(offsetof(MultilinkEntry, rasDeviceType) == 278);
static_assert(offsetof(MultilinkEntry, rasEntryName) == 295);
static_assert(offsetof(MultilinkEntry, matchedIsdn) == 552);
static_assert(offsetof(MultilinkEntry, changePosted) == 553);
static_assert(sizeof(MultilinkEntry) == 560);
static_assert(offsetof(MonitorContext, dumpWidth) == 32);
static_assert(offsetof(MonitorContext, lineFlags) == 48);
static_assert(offsetof(MonitorContext, slotColours) == 108);
static_assert(offsetof(MonitorContext, paneStatistics) == 172);
static_assert(offsetof(MonitorContext, multilink) == 248);
static_assert(offsetof(MonitorContext, statusHeader) == 248 + 8 * 560);
static_assert(offsetof(MonitorContext, version) == 4744);
static_assert(offsetof(MonitorContext, lineNames) == 4752);
static_assert(offsetof(MonitorContext, logOptions) == 4992);
static_assert(offsetof(MonitorContext, lineStates) == 5120);
static_assert(offsetof(MonitorContext, pollLines) == 5136);
static_assert(offsetof(MonitorContext, slotLines) == 5145);
static_assert(offsetof(MonitorContext, lineNamed) == 5161);
static_assert(offsetof(MonitorContext, firmware) == 5176);
static_assert(offsetof(MonitorContext, namedLineCount) == 5356);
static_assert(offsetof(MonitorContext, viewerQuit) == 5363);
static_assert(sizeof(MonitorContext) == 5368);

} // namespace orva::monitor
