/* The line test's portable part: its two CAPI applications, the messages
   they send, the physical and logical state tables that move them through
   a call to the line's own number, and the result the dialog shows. It
   uses no Win32 call: the driver's requests go through a `TestDevice` and
   the messages for the dialog through a `TestDialog`, so the same code runs
   in ORVALT.DLL and natively inside a booted machine.

   The calling application (index 0) places the call, the answering one
   (index 1) listens and takes it. Each has one lock: its reader thread
   holds it while it handles a message, the dialog while it starts or
   clears the test or sends data, so that a state change and the request
   that goes with it are never interleaved with the other thread's. The
   states are atomics as well, because "both applications idle" and "both
   B3 connections active" read the other application's state without its
   lock (taking both locks would let the two readers deadlock).

   Every message from the driver is outside input: its length word must
   lie inside the bytes the get returned and cover the fields read, its
   ApplID must be the application's, and a DATA_B3_IND's data is found by
   offset behind the message, its DataLength checked against what is
   left. Data is 0 in requests: on this 64-bit system the 32-bit field
   cannot hold an address, and the driver takes the data from behind the
   message. */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orva::line_test {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

inline constexpr std::size_t kBufferSize = 2560;
inline constexpr std::size_t kNumberSize = 64;
inline constexpr std::size_t kPatternSize = 256;
inline constexpr u16 kInitialReason = 0x0010;
inline constexpr u32 kListenCipMask = 0x104;
inline constexpr u16 kCipDigital = 2;

/* The registration: 2048-byte message buffer, one logical connection,
   four B3 blocks of 1024 bytes. */
inline constexpr u16 kMessageBufferSize = 2048;
inline constexpr u16 kLogicalConnections = 1;
inline constexpr u16 kB3Blocks = 4;
inline constexpr u16 kB3BlockLength = 1024;

/* Messages the reader threads post to the test dialog. */
enum DialogMessage : unsigned {
    WM_LT_RESULT = 1025,      /* both applications idle after a test */
    WM_LT_B3_ACTIVE = 1027,   /* both B3 connections active: send 0x00..0xFF */
    WM_LT_ANSWER_DATA = 1028, /* the answering side got data: send 0xFF..0x00 */
    WM_LT_REPLY_DATA = 1029,  /* the calling side got the reply: clear */
    WM_LT_PHYSICAL = 1032,    /* the calling application's physical state 0, 1, 2 */
    WM_LT_LOGICAL = 1033,     /* the calling application's logical state 0, 1, 3 */
};

enum Physical : u16 {
    PHYS_IDLE = 0,
    PHYS_CONNECT_REQ = 1,
    PHYS_CONFIRMED = 2,
    PHYS_INCOMING = 3,
    PHYS_CONNECT_RESP = 5,
    PHYS_CLEARING = 6,
    PHYS_CONNECTED = 8,
};
inline constexpr int kPhysicalStates = 9;

enum Logical : u16 {
    LOG_NONE = 0,
    LOG_B3_REQ = 1,
    LOG_B3_UP = 3,
    LOG_B3_CLEARING = 5,
    LOG_B3_ACTIVE = 7,
};
inline constexpr int kLogicalStates = 8;

enum Listen : u16 { LISTEN_OFF = 0, LISTEN_REQUESTED = 1, LISTEN_ON = 2, LISTEN_OFF_REQUESTED = 3 };

enum AppIndex : int { CALLING = 0, ANSWERING = 1 };

/* CAPI 2.0 commands and subcommands the applications use. */
enum Command : u8 {
    CAPI_ALERT = 0x01,
    CAPI_CONNECT = 0x02,
    CAPI_CONNECT_ACTIVE = 0x03,
    CAPI_DISCONNECT = 0x04,
    CAPI_LISTEN = 0x05,
    CAPI_INFO = 0x08,
    CAPI_SELECT_B_PROTOCOL = 0x41,
    CAPI_FACILITY = 0x80,
    CAPI_CONNECT_B3 = 0x82,
    CAPI_CONNECT_B3_ACTIVE = 0x83,
    CAPI_DISCONNECT_B3 = 0x84,
    CAPI_DATA_B3 = 0x86,
    CAPI_RESET_B3 = 0x87,
    CAPI_CONNECT_B3_T90_ACTIVE = 0x88,
};
enum Subcommand : u8 { SUB_REQ = 0x80, SUB_CONF = 0x81, SUB_IND = 0x82, SUB_RESP = 0x83 };

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kOffsetLength = 0;
inline constexpr std::size_t kOffsetApplId = 2;
inline constexpr std::size_t kOffsetCommand = 4;
inline constexpr std::size_t kOffsetSubcommand = 5;
inline constexpr std::size_t kOffsetNumber = 6;
inline constexpr std::size_t kOffsetAddress = 8;
inline constexpr std::size_t kOffsetParameters = 12;
inline constexpr std::size_t kDataB3OffsetLength = 16;
inline constexpr std::size_t kDataB3OffsetHandle = 18;
inline constexpr std::size_t kDataB3ReqSize = 22;

/* ---- message builders ------------------------------------------------
   Each writes one message into `out` (at least kBufferSize bytes) and
   returns its length. */
struct Header {
    u16 applId;
    u16 number;
    u32 address;
};
std::size_t BuildListenReq(u8* out, Header h, u32 cipMask);
/* `number`: the digits to call, at most kNumberSize characters. */
std::size_t BuildConnectReq(u8* out, Header h, const std::string& number);
std::size_t BuildAlertReq(u8* out, Header h);
std::size_t BuildConnectRespAccept(u8* out, Header h);
std::size_t BuildConnectRespReject(u8* out, Header h);
std::size_t BuildConnectActiveResp(u8* out, Header h);
std::size_t BuildConnectB3Req(u8* out, Header h);
std::size_t BuildConnectB3Resp(u8* out, Header h, u16 reject);
std::size_t BuildConnectB3ActiveResp(u8* out, Header h);
/* The message and the 256 pattern bytes behind it: returns both. */
std::size_t BuildDataB3Req(u8* out, Header h, const u8 (&pattern)[kPatternSize]);
std::size_t BuildDataB3Resp(u8* out, Header h, u16 handle);
std::size_t BuildDisconnectB3Req(u8* out, Header h);
std::size_t BuildDisconnectB3Resp(u8* out, Header h);
std::size_t BuildDisconnectReq(u8* out, Header h);
std::size_t BuildDisconnectResp(u8* out, Header h);

/* ---- the driver and the dialog -------------------------------------- */

/* The driver's requests by application id; `app` is the application's
   index, whose event the Win32 requests wait on. Each returns whether the
   request succeeded. */
class TestDevice {
  public:
    virtual ~TestDevice() = default;
    virtual bool Register(int app, u16* applId) = 0;
    virtual bool Release(int app, u16 applId) = 0;
    /* `request`: the message and, for a DATA_B3_REQ, its data behind it. */
    virtual bool Put(int app, const u8* request, std::size_t length) = 0;
    /* Fails also when the queue is empty; `returned` is the bytes got. */
    virtual bool Get(int app, u16 applId, u8 (&buffer)[kBufferSize], std::size_t* returned) = 0;
};

class TestDialog {
  public:
    virtual ~TestDialog() = default;
    virtual void Post(unsigned message, unsigned wparam) = 0;
};

/* ---- the result -------------------------------------------------------- */

struct Results {
    bool b3Connected = false;
    bool answerDataGood = false; /* the answering side got 0x00..0xFF */
    bool callerDataGood = false; /* the calling side got 0xFF..0x00 */
    u16 reason = kInitialReason;
};

/* The text id of a reason: 44 to 47 for 0x3301 to 0x3304, the cause's id
   for 0x3400 plus a listed cause, 0 for any other (text 48 with the
   reason). */
unsigned ReasonTextId(u16 reason);

/* The status after a test; `load` gives a text by its id. */
std::string ResultText(const Results& results, const std::function<std::string(unsigned)>& load);

/* The first number of an "MSNLIST" value (8 slots of 33 bytes, each a
   zero-terminated number); empty when there is none. */
std::string FirstMsn(const u8* value, std::size_t length);

/* ---- the own number ---------------------------------------------------- */

/* The registry below HKEY_LOCAL_MACHINE as the own-number lookup reads it. */
class NumberRegistry {
  public:
    virtual ~NumberRegistry() = default;
    /* The names of a key's subkeys; none when it cannot be opened. */
    virtual std::vector<std::string> Subkeys(const std::string& key) = 0;
    /* A value of at most `limit` bytes as text (up to its first zero);
       empty when the key or value is missing or the value is longer. */
    virtual std::string Text(const std::string& key, const std::string& name,
                             std::size_t limit) = 0;
};

struct SystemVersion {
    bool windowsNT;
    unsigned major;
};

/* The id the adapter's multi-function child is enumerated under on
   Windows 9x ("Enum\MF\CHILD0000\<...id...>"). */
inline constexpr char kAdapterHardwareId[] = "ORV0100";

/* The number the adapter's and the WAN miniport's settings give the line:
   the adapter key's "DN1", then "DN2", then the WAN miniport key's
   "CPN1", "CPN2" (Windows NT) or "Line0.Channel0.Phone",
   "Line0.Channel1.Phone" (Windows 9x). Empty when none gives one. */
std::string SettingsNumber(NumberRegistry& registry, SystemVersion version);

/* ---- the applications -------------------------------------------------- */

struct TestApp {
    u16 applId = 0;
    std::atomic<u32> address{0};
    std::atomic<u16> physical{PHYS_IDLE};
    std::atomic<u16> logical{LOG_NONE};
    std::atomic<u16> listen{LISTEN_OFF};
    std::mutex lock;
    u8 receive[kBufferSize] = {};
};

class LineTester {
  public:
    LineTester(TestDevice& device, TestDialog& dialog, u8 controller);

    /* Registers both applications; on failure releases what was
       registered and returns false. */
    bool RegisterBoth();
    void Release(int app);
    /* The answering application listens for unrestricted digital calls
       (or stops, with 0). */
    bool Listen(u32 cipMask);

    bool BothIdle() const;
    /* Whether the calling application has a call or B3 connection to clear. */
    bool CanClear() const;
    /* Fresh results and the CONNECT_REQ to `number`; false when the
       number is empty or the request failed. */
    bool Start(const std::string& number);
    /* Clears the calling application's B3 connection or call. */
    void ClearCall();
    /* The data steps of messages 1027 and 1028: false when the block
       could not be sent. */
    bool SendPattern(int app);

    /* One get for the application and its handling; false when nothing
       was got (the reader then waits). */
    bool ReadOnce(int app);
    /* Handles `returned` bytes of a message from the driver. */
    void Dispatch(int app, const u8* message, std::size_t returned);

    Results results() const;
    u8 controller() const { return controller_; }
    const TestApp& app(int index) const { return apps_[index]; }

  private:
    struct Incoming;
    using Action = void (LineTester::*)(int, const Incoming&);
    struct Row {
        int state;
        int column;
        Action action;
    };

    void DispatchLocked(int app, const Incoming& m);
    void B3Dispatch(int app, const Incoming& m);
    void SetPhysical(int app, u16 state);
    void SetLogical(int app, u16 state);
    bool Send(int app, const u8* request, std::size_t length);
    Header HeaderOf(int app, u16 number, u32 address) const;
    void ClearLocked();

    void IncomingCall(int app, const Incoming& m);
    void CallConfirmed(int app, const Incoming& m);
    void CallActive(int app, const Incoming& m);
    void CallCleared(int app, const Incoming& m);
    void B3Offered(int app, const Incoming& m);
    void B3Confirmed(int app, const Incoming& m);
    void B3Active(int app, const Incoming& m);
    void DataReceived(int app, const Incoming& m);
    void B3Cleared(int app, const Incoming& m);

    static const Row kPhysicalRows[];
    static const Row kLogicalRows[];

    TestDevice& device_;
    TestDialog& dialog_;
    u8 controller_;
    TestApp apps_[2];
    mutable std::mutex resultsLock_;
    Results results_;
    u8 pattern_[kPatternSize] = {};
};

} // namespace orva::line_test
