// The driver's event-log message table: the message ids the driver writes
// with ErrorLogW and their texts (each ends in a carriage return and a line
// feed; %2 is the insertion text). The driver's image carries the table and
// the simulated PC registers it for the driver's event source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orva {

inline constexpr std::uint32_t kMsgCreateDeviceFail = 0xC0070001;
inline constexpr std::uint32_t kMsgIoSelfTestFailed = 0xC0070002;
inline constexpr std::uint32_t kMsgIrqSelfTestFailed = 0xC0070003;
inline constexpr std::uint32_t kMsgSystemCallFailed = 0xC0070004;
inline constexpr std::uint32_t kMsgCardNotSupported = 0xC0070005;
inline constexpr std::uint32_t kMsgNoDmaAdapter = 0xC0070006;
inline constexpr std::uint32_t kMsgNoCommonBuffer = 0xC0070007;
inline constexpr std::uint32_t kMsgDmaTestFail = 0xC0070008;
inline constexpr std::uint32_t kMsgNoNonPagedPool = 0xC0070009;
inline constexpr std::uint32_t kMsgNoTaConnected = 0xC007000A; // not written
inline constexpr std::uint32_t kMsgAttachedDeviceFail = 0xC007000B;
inline constexpr std::uint32_t kMsgInfo = 0x4007000C;
inline constexpr std::uint32_t kMsgRes = 0x4007000D;  // not written
inline constexpr std::uint32_t kMsgList = 0x4007000E; // not written
// "ISDNORVA Desc0 %2." to "ISDNORVA Desc9 %2." (not written).
inline constexpr std::uint32_t kMsgDesc0 = 0x4007000F;
inline constexpr std::uint32_t kMsgDesc9 = 0x40070018;

struct EventMessage {
    std::uint32_t id;
    const char* text;
};

inline constexpr EventMessage kEventMessages[] = {
    {kMsgCreateDeviceFail, "Create device fail.\r\n"},
    {kMsgIoSelfTestFailed, "The I/O 0x%2 selftest was failed.\r\n"},
    {kMsgIrqSelfTestFailed, "The IRQ %2 selftest was failed.\r\n"},
    {kMsgSystemCallFailed, "System call \"%2\" was failed.\r\n"},
    {kMsgCardNotSupported, "Can't support this card.\r\n"},
    {kMsgNoDmaAdapter, "Can't get DMA Adapter.\r\n"},
    {kMsgNoCommonBuffer, "Fail to allocate common buffer for DMA.\r\n"},
    {kMsgDmaTestFail, "DMA test fail.\r\n"},
    {kMsgNoNonPagedPool, "Fail to allocate NonePagedPool.\r\n"},
    {kMsgNoTaConnected, "No TA connected to computer.\r\n"},
    {kMsgAttachedDeviceFail, "Attached device fail.\r\n"},
    {kMsgInfo, "ISDNORVA Info %2.\r\n"},
    {kMsgRes, "ISDNORVA RES %2.\r\n"},
    {kMsgList, "ISDNORVA LIST %2.\r\n"},
    {kMsgDesc0 + 0, "ISDNORVA Desc0 %2.\r\n"},
    {kMsgDesc0 + 1, "ISDNORVA Desc1 %2.\r\n"},
    {kMsgDesc0 + 2, "ISDNORVA Desc2 %2.\r\n"},
    {kMsgDesc0 + 3, "ISDNORVA Desc3 %2.\r\n"},
    {kMsgDesc0 + 4, "ISDNORVA Desc4 %2.\r\n"},
    {kMsgDesc0 + 5, "ISDNORVA Desc5 %2.\r\n"},
    {kMsgDesc0 + 6, "ISDNORVA Desc6 %2.\r\n"},
    {kMsgDesc0 + 7, "ISDNORVA Desc7 %2.\r\n"},
    {kMsgDesc0 + 8, "ISDNORVA Desc8 %2.\r\n"},
    {kMsgDesc9, "ISDNORVA Desc9 %2.\r\n"},
};

inline constexpr std::size_t kEventMessageCount = sizeof kEventMessages / sizeof kEventMessages[0];
static_assert(kEventMessageCount == 24);

// The text of a message id, or nullptr when the table has none.
constexpr const char* event_message_text(std::uint32_t id) {
    for (const auto& message : kEventMessages) {
        if (message.id == id) {
            return message.text;
        }
    }
    return nullptr;
}

// Insertion texts the driver writes with its messages.
inline constexpr const char16_t* kInsertCreateDevice = u"Create Device";
inline constexpr const char16_t* kInsertCreateSymbolic = u"Create Symbolic";
inline constexpr const char16_t* kInsertUnload = u"Unload";
inline constexpr const char16_t* kInsertUnload1 = u"Unload - 1";
inline constexpr const char16_t* kInsertUnload2 = u"Unload - 2";
inline constexpr const char16_t* kInsertNoResource = u"No Resource Assigned";

} // namespace orva
