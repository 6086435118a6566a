/* The pure part of CAPI2032: the table that turns the Win32 error of a
   failed request into a CAPI info value, and the checks and copies that
   move a message between the application's memory and a request buffer.
   It uses no Win32 call, so the native tests and the fuzz target build it
   as they build the DLL.

   A message travels in one request buffer of CAPI_BUFFER_SIZE bytes: the
   message as the application wrote it, its length in its first word, and
   for DATA_B3 the data block directly behind it. On this 64-bit system a
   DATA_B3 message carries its data address in Data64 (the 30-octet form):
   a DATA_B3_REQ's data is read from there, and a DATA_B3_IND leaves with
   Data64 pointing at its data and Data 0. Every length here comes from an
   application or from the driver's answer and is checked before it is
   used. */
#pragma once

#include <cstddef>
#include <cstdint>

namespace orva::capidll {

inline constexpr std::size_t CAPI_BUFFER_SIZE = 2560;

/* CAPI info values the library returns itself. */
inline constexpr std::uint32_t CAPI_NOERROR = 0x0000;
inline constexpr std::uint32_t CAPI_REGOSRESOURCEERR = 0x1008;
inline constexpr std::uint32_t CAPI_ILLAPPNR = 0x1101;
inline constexpr std::uint32_t CAPI_ILLCMDORSUBCMDORMSGTOSMALL = 0x1102;
inline constexpr std::uint32_t CAPI_RECEIVEQUEUEEMPTY = 0x1104;
inline constexpr std::uint32_t CAPI_RECEIVEQUEUEOVERFLOW = 0x1105;
inline constexpr std::uint32_t CAPI_MANUFACTURER_FAILED = 0xFFFF;

/* CAPI 2.0: a message is at least 12 octets; DATA_B3 with Data64 is 30. */
inline constexpr std::size_t CAPI_MESSAGE_MIN = 12;
inline constexpr std::size_t DATA_B3_OFFSET_DATA = 12;
inline constexpr std::size_t DATA_B3_OFFSET_LENGTH = 16;
inline constexpr std::size_t DATA_B3_OFFSET_DATA64 = 22;
inline constexpr std::size_t DATA_B3_SIZE_64 = 30;
inline constexpr std::size_t CAPI_OFFSET_ADDRESS = 8;
inline constexpr std::size_t DATA_B3_OFFSET_HANDLE = 18;
inline constexpr std::size_t DATA_B3_RESP_OFFSET_HANDLE = 12;
inline constexpr std::size_t DATA_B3_RESP_SIZE = 14;
inline constexpr std::uint8_t CAPI_RESP = 0x83;
inline constexpr std::uint8_t CAPI_DATA_B3 = 0x86;
inline constexpr std::uint8_t CAPI_REQ = 0x80;
inline constexpr std::uint8_t CAPI_IND = 0x82;

/* Win32 error -> CAPI info; codes without a row come back unchanged (997,
   I/O pending, among them). */
std::uint32_t ErrorWin32ToCAPI(std::uint32_t error);

/* CAPI_MANUFACTURER_LOOPBACK's one argument: the card index in its low
   byte; bit 8 set asks for the loop off, clear for it on. */
struct LoopbackArguments {
    std::uint32_t card_index;
    std::uint32_t on; /* the request's on/off word */
};
LoopbackArguments LoopbackOf(std::uint32_t argument);

/* The application a CAPI_WAIT_FOR_SIGNAL waits for: the low 16 bits of
   its argument, an application id being 16 bits (the request carries the
   whole argument). */
std::uint32_t WaitApplId(std::uint32_t argument);

/* A CAPI_REGISTER argument in the registration block's 16 bits: a value
   above 0xFFFF becomes 0xFFFF, so that the driver refuses it as too large
   rather than reading its low bits (65536 would read as 0). */
std::uint16_t RegisterValueOf(std::uint32_t argument);

/* What a put carries, read from the message's own fields. */
struct PutLayout {
    std::uint32_t info;         /* CAPI_NOERROR, or why the put is refused */
    std::uint16_t length;       /* the message's first word */
    std::uint16_t data_length;  /* DataLength of a DATA_B3_REQ, else 0 */
    std::uint64_t data_address; /* Data64 of a DATA_B3_REQ, else 0 */
};

/* Reads the message's length, and for a DATA_B3_REQ its DataLength and
   Data64, from `message` (the application's buffer; at least its first
   word, and `length` bytes when that is at least 12, are the
   application's). Refused with 0x1102: a message shorter than 12 octets, a
   DATA_B3_REQ without Data64 or with data but no address, and a message
   whose data would take the total past CAPI_BUFFER_SIZE. */
PutLayout LayoutPut(const std::uint8_t* message);

/* Copies the message and, for a DATA_B3_REQ, `data` (data_length bytes)
   into `request`; returns the bytes to send. `layout` must be accepted. */
std::size_t PackPut(const std::uint8_t* message, const PutLayout& layout, const std::uint8_t* data,
                    std::uint8_t (&request)[CAPI_BUFFER_SIZE]);

/* Checks the driver's answer to a get (`returned` bytes in `buffer`) and,
   for a DATA_B3_IND, points Data64 at the data behind the message, at
   `buffer_address` plus the message length (Data becomes 0). Returns
   CAPI_NOERROR, or CAPI_RECEIVEQUEUEEMPTY for an answer that does not hold
   the message and its data. */
std::uint32_t FinishGet(std::uint8_t (&buffer)[CAPI_BUFFER_SIZE], std::size_t returned,
                        std::uint64_t buffer_address);

/* The data blocks of an application's DATA_B3_INDs. CAPI 2.0 keeps a
   block valid until the application answers it with DATA_B3_RESP, while
   the message itself lasts only until the next get: each block is copied
   out of the receive buffer into one of maxLogicalConnection x
   maxBDataBlocks blocks of maxBDataLen bytes (at most kMaxHeld blocks),
   held by its NCCI and data handle, and given back by the response. An
   application that holds more than it registered for gets its oldest
   block used again. The memory is the caller's. */
class DataBlocks {
  public:
    static constexpr std::size_t kMaxHeld = 64;
    static constexpr std::size_t kMaxBlockSize = 2048;

    /* The blocks an application registered with these values needs. */
    static std::size_t CountFor(std::uint32_t connections, std::uint32_t blocks);
    static std::size_t SizeFor(std::uint32_t max_block_length);

    /* Lays the store over `memory` of count x size bytes. */
    void Init(std::uint8_t* memory, std::size_t count, std::size_t size);
    /* A block holding a copy of `data` for that NCCI and handle; null when
       the store is empty or the data is longer than a block. */
    std::uint8_t* Hold(std::uint32_t ncci, std::uint16_t handle, const std::uint8_t* data,
                       std::size_t length);
    /* Gives back the block of that NCCI and handle, if one is held. */
    void Release(std::uint32_t ncci, std::uint16_t handle);
    std::size_t HeldCount() const;

  private:
    struct Slot {
        std::uint32_t ncci;
        std::uint16_t handle;
        bool held;
        std::uint64_t age;
    };
    std::uint8_t* memory_ = nullptr;
    std::size_t count_ = 0;
    std::size_t size_ = 0;
    std::uint64_t next_age_ = 0;
    Slot slots_[kMaxHeld] = {};
};

/* After FinishGet: a DATA_B3_IND's data goes into a block of `blocks`,
   and Data64 points there (the message in `buffer` is changed). Other
   messages, and data for which no block can be had, stay as they are. */
void HoldData(std::uint8_t (&buffer)[CAPI_BUFFER_SIZE], DataBlocks& blocks);

/* For a DATA_B3_RESP that was put: gives back the block it answers. */
void ReleaseData(const std::uint8_t* message, DataBlocks& blocks);

} // namespace orva::capidll
