/* The configuration applet's settings store: every adapter instance of the
   device class read from the registry into one AdapterRecord, linked into
   the adapter list in enumeration order, and the one writer through which
   every change goes back, a value at a time. On Windows 2000 the writer
   keeps the system's own ISDN values of the instance in step.

   The store sees the registry through the Registry interface: the applet
   hands it the machine's registry (over the bridge), the tests a table in
   memory. Every value read is outside input: text fields are zeroed before
   a read and always end in a zero, "MSNLIST" slots are cut to 32
   characters, "RES" stops at the driver's 0xFFFF marker. Portable code. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "orva/profile/channel_profile.h"
#include "orva/profile/line_config.h"
#include "orva/registry_names.h"

namespace orva::config {

/* ---- the registry as the store uses it */

using RegKey = std::uintptr_t; /* 0: no key */

inline constexpr std::uint32_t REG_SZ_TYPE = 1;
inline constexpr std::uint32_t REG_BINARY_TYPE = 3;
inline constexpr std::uint32_t REG_DWORD_TYPE = 4;
inline constexpr std::uint32_t REG_MULTI_SZ_TYPE = 7;

enum class ReadStatus : std::uint8_t { ok, missing, too_long };

class Registry {
  public:
    virtual ~Registry() = default;
    /* A key below HKEY_LOCAL_MACHINE, or below `base` when it is not 0. */
    virtual RegKey Open(RegKey base, const char* path, bool write) = 0;
    /* Opens the key for writing, creating it when missing. */
    virtual RegKey Create(RegKey base, const char* path) = 0;
    virtual void Close(RegKey key) = 0;
    /* The name of subkey `index` (cut to `size` - 1 and terminated); false
       past the last. */
    virtual bool Subkey(RegKey key, std::uint32_t index, char* name, std::size_t size) = 0;
    /* At most `size` bytes of the value; a longer value is too_long and
       leaves the buffer as it was. */
    virtual ReadStatus Read(RegKey key, const char* name, std::uint32_t* type, void* data,
                            std::uint32_t* size) = 0;
    virtual bool Write(RegKey key, const char* name, std::uint32_t type, const void* data,
                       std::uint32_t size) = 0;
};

/* A key that closes itself. */
class KeyRef {
  public:
    KeyRef(Registry& registry, RegKey key) : registry_(registry), key_(key) {}
    ~KeyRef() {
        if (key_ != 0) {
            registry_.Close(key_);
        }
    }
    KeyRef(const KeyRef&) = delete;
    KeyRef& operator=(const KeyRef&) = delete;
    RegKey get() const { return key_; }
    explicit operator bool() const { return key_ != 0; }

  private:
    Registry& registry_;
    RegKey key_;
};

/* ---- the records */

inline constexpr std::size_t NAME_SIZE = 16; /* 15 characters and the zero */
inline constexpr std::size_t NAME_READ_SIZE = 64;
inline constexpr std::size_t LABEL_SIZE = 32; /* 31 characters and the zero */
inline constexpr std::size_t MODEL_SIZE = 64;
inline constexpr std::size_t EXTRA_COMMAND_SIZE = 128; /* 127 characters */
inline constexpr std::size_t SUBSCRIBER_SLOTS = 9;     /* slot 0 stays empty */
inline constexpr std::size_t SUBSCRIBER_SIZE = 33;
inline constexpr std::size_t RESOURCE_ITEMS = 6;
inline constexpr std::size_t RES_READ_SIZE = RESOURCE_ITEMS * 8;
inline constexpr std::size_t INSTANCE_KEY_SIZE = 8;
inline constexpr std::size_t PMAP_ENTRIES = registry_names::kPmapSize / 4;

/* INFO bits (the adapter family's capability flags). */
inline constexpr std::uint32_t INFO_PASSIVE = 0x1;
inline constexpr std::uint32_t INFO_BUS_CARD = 0x2;
inline constexpr std::uint32_t INFO_TONES = 0x2000;
inline constexpr std::uint32_t INFO_S_T = 0x8000;
inline std::uint32_t InfoBus(std::uint32_t info) {
    return info >> 4 & 0xF;
}
inline std::uint32_t InfoPorts(std::uint32_t info) {
    return info >> 8 & 3;
}

enum ResourceKindValue : std::uint16_t {
    RES_IRQ = 0,
    RES_PORT = 1,
    RES_MEMORY = 2,
    RES_COM = 3,
    RES_END = 0xFFFF, /* the driver's marker: no item from here on */
};

struct ResourceEntry {
    std::uint16_t kind;
    std::uint16_t length;
    std::uint32_t base;
};
static_assert(sizeof(ResourceEntry) == 8);

/* Tree item handles of the adapter tree (the applet's). */
enum TreeItem : std::uint8_t {
    TREE_ADAPTER,
    TREE_CHANNELS,
    TREE_CHANNEL1,
    TREE_CHANNEL2,
    TREE_PORTS,
    TREE_PORT1,
    TREE_PORT2,
    TREE_ANALOG,
    TREE_ANALOG1,
    TREE_ANALOG2,
    TREE_ITEMS,
};

struct AdapterRecord {
    AdapterRecord* next;
    std::uint32_t instance;
    std::uint32_t info;
    std::uint32_t line; /* 1-based monitor line, 0 when not running */
    std::uint32_t act;
    void* items[TREE_ITEMS];
    profile::LineConfigBlock block;
    profile::ChannelProfile profiles[2];
    char instanceKey[INSTANCE_KEY_SIZE];
    char portLabels[2][LABEL_SIZE];
    char name[NAME_SIZE];
    char bootName[NAME_SIZE];
    char model[MODEL_SIZE];
    char channelLabels[2][LABEL_SIZE];
    char subscribers[SUBSCRIBER_SLOTS][SUBSCRIBER_SIZE];
    std::uint8_t running;
    std::uint8_t changed;
    std::uint8_t resourceCount;
    ResourceEntry resources[RESOURCE_ITEMS];
    std::uint8_t pointToPoint;
    std::uint8_t circuitTei;
    std::uint8_t x25;
    std::uint8_t packetTei;
    char extraCommand[EXTRA_COMMAND_SIZE];
    /* "PMAP": the device power state of each system power state (for the
       log viewer's report). */
    std::uint32_t pmap[PMAP_ENTRIES];
};

/* One line of the status monitor, as the store compares it. */
struct MonitorLine {
    const char* name; /* 16 bytes, terminated or not */
    bool named;
};

/* One dial-up device of the system (type and name as RasEnumDevices gives
   them, terminated). */
struct DialUpDevice {
    const char* type;
    const char* name;
};

struct StoreSetup {
    bool windowsNT = true;
    std::span<const MonitorLine> lines;
    std::span<const DialUpDevice> devices;
};

inline constexpr char NOT_STARTED[] = "Not Started";

class Store {
  public:
    explicit Store(Registry& registry) : registry_(registry) {}
    ~Store() { FreeAdapters(); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /* Builds the adapter list for the running system. */
    void LoadAdapters(const StoreSetup& setup);
    void FreeAdapters();
    void AppendAdapter(AdapterRecord* record);
    void RemoveAdapter(AdapterRecord* record);
    AdapterRecord* FindAdapter(std::string_view name) const;
    AdapterRecord* head() const { return head_; }
    AdapterRecord* current = nullptr;
    bool windowsNT() const { return windowsNT_; }

    /* Writes one value of the record's "Properties" key and, on Windows
       2000, the system values that follow it. False when a write failed
       (the key could not be opened, or the registry refused the value). */
    bool SetAdapterValue(AdapterRecord& record, const char* name, std::uint32_t type,
                         const void* data, std::uint32_t size);
    /* REG_SZ with its terminating zero ("SWITCH" and "BOOTNDIS" without). */
    bool SetText(AdapterRecord& record, const char* name, std::string_view text);
    bool SetDword(AdapterRecord& record, const char* name, std::uint32_t value);
    bool SetByte(AdapterRecord& record, const char* name, std::uint8_t value);
    /* "MSNLIST" from slots 1 to 8 (264 bytes). */
    bool WriteSubscribers(AdapterRecord& record);
    void LoadSubscriberNumbers(AdapterRecord& record);

    /* The instance key ("...\0000") and its "Properties" key of the system. */
    const char* ClassKey() const;

    /* Counts every failed write since the store was made. */
    std::uint32_t failedWrites = 0;

  private:
    void FillRecord(AdapterRecord& record, RegKey properties);
    void FindPorts(AdapterRecord& record);
    void MatchDialUp(AdapterRecord& record, const StoreSetup& setup);
    bool WriteSystemValues(AdapterRecord& record, const char* name, const void* data,
                           std::uint32_t size);

    Registry& registry_;
    AdapterRecord* head_ = nullptr;
    bool windowsNT_ = true;
};

/* ---- value rules, shared with the applet's dialogs and the tests */

/* Packs slots 1 to 8: used slots move up so that they are 1..n. */
void PackSubscribers(char (&slots)[SUBSCRIBER_SLOTS][SUBSCRIBER_SIZE]);
std::size_t SubscriberCount(const AdapterRecord& record);

/* The items of a "RES" value: stops at the 0xFFFF marker, skips all-zero
   slots and kinds it does not know, keeps at most 6. */
std::size_t ParseResources(std::span<const std::uint8_t> bytes,
                           ResourceEntry (&out)[RESOURCE_ITEMS]);

/* The REG_MULTI_SZ of the used slots: each number with its zero, then one
   more zero. Returns the byte count (at most 8 * 33 + 1). */
std::size_t BuildMultiSz(const AdapterRecord& record, char* out, std::size_t size);

/* Copies `text` into a field of `size` bytes: cut to size - 1, zero-filled. */
void CopyField(char* field, std::size_t size, std::string_view text);
template <std::size_t N> void CopyField(char (&field)[N], std::string_view text) {
    CopyField(field, N, text);
}

/* Whether a dial-up device name holds the adapter name followed by "-Line". */
bool NamesLineOf(std::string_view device, std::string_view adapter);

} // namespace orva::config
