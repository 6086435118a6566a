// The CAPI line against libcapi20: every command and sub-command pair that
// libcapi20 knows is built by its encoder, and the viewer's title must be
// libcapi20's name of the pair behind "CAPI_", and the reference and
// message number of "--%.8lX  [%d]" the ones its decoder reads back. Kept
// apart from the viewer's headers but for the decoder's entry: libcapi20's
// command macros carry the viewer's command names.
#include <capiutils.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "logview_test_support.h"

namespace orva::logview {
namespace {

struct Pair {
    unsigned char command;
    unsigned char subCommand;
};

// Every pair of capicmd.h.
const Pair PAIRS[] = {
    {CAPI_ALERT, CAPI_REQ},
    {CAPI_ALERT, CAPI_CONF},
    {CAPI_CONNECT, CAPI_REQ},
    {CAPI_CONNECT, CAPI_CONF},
    {CAPI_CONNECT, CAPI_IND},
    {CAPI_CONNECT, CAPI_RESP},
    {CAPI_CONNECT_ACTIVE, CAPI_IND},
    {CAPI_CONNECT_ACTIVE, CAPI_RESP},
    {CAPI_DISCONNECT, CAPI_REQ},
    {CAPI_DISCONNECT, CAPI_CONF},
    {CAPI_DISCONNECT, CAPI_IND},
    {CAPI_DISCONNECT, CAPI_RESP},
    {CAPI_LISTEN, CAPI_REQ},
    {CAPI_LISTEN, CAPI_CONF},
    {CAPI_INFO, CAPI_REQ},
    {CAPI_INFO, CAPI_CONF},
    {CAPI_INFO, CAPI_IND},
    {CAPI_INFO, CAPI_RESP},
    {CAPI_SELECT_B_PROTOCOL, CAPI_REQ},
    {CAPI_SELECT_B_PROTOCOL, CAPI_CONF},
    {CAPI_FACILITY, CAPI_REQ},
    {CAPI_FACILITY, CAPI_CONF},
    {CAPI_FACILITY, CAPI_IND},
    {CAPI_FACILITY, CAPI_RESP},
    {CAPI_CONNECT_B3, CAPI_REQ},
    {CAPI_CONNECT_B3, CAPI_CONF},
    {CAPI_CONNECT_B3, CAPI_IND},
    {CAPI_CONNECT_B3, CAPI_RESP},
    {CAPI_CONNECT_B3_ACTIVE, CAPI_IND},
    {CAPI_CONNECT_B3_ACTIVE, CAPI_RESP},
    {CAPI_DISCONNECT_B3, CAPI_REQ},
    {CAPI_DISCONNECT_B3, CAPI_CONF},
    {CAPI_DISCONNECT_B3, CAPI_IND},
    {CAPI_DISCONNECT_B3, CAPI_RESP},
    {CAPI_DATA_B3, CAPI_REQ},
    {CAPI_DATA_B3, CAPI_CONF},
    {CAPI_DATA_B3, CAPI_IND},
    {CAPI_DATA_B3, CAPI_RESP},
    {CAPI_RESET_B3, CAPI_REQ},
    {CAPI_RESET_B3, CAPI_CONF},
    {CAPI_RESET_B3, CAPI_IND},
    {CAPI_RESET_B3, CAPI_RESP},
    {CAPI_CONNECT_B3_T90_ACTIVE, CAPI_IND},
    {CAPI_CONNECT_B3_T90_ACTIVE, CAPI_RESP},
    {CAPI_MANUFACTURER, CAPI_REQ},
    {CAPI_MANUFACTURER, CAPI_CONF},
    {CAPI_MANUFACTURER, CAPI_IND},
    {CAPI_MANUFACTURER, CAPI_RESP},
};

TEST(CapiLine, TitleAndHeaderAgreeWithLibcapi20) {
    testing::UseTestMonitor();
    const unsigned references[] = {0x01, 0x0101, 0x10101, 0x7F};
    const unsigned numbers[] = {0, 1, 4711, 65535};
    int checked = 0;
    for (const Pair& pair : PAIRS) {
        for (int i = 0; i < 4; ++i) {
            _cmsg cmsg;
            std::memset(&cmsg, 0, sizeof cmsg);
            capi_cmsg_header(&cmsg, 3, pair.command, pair.subCommand,
                             static_cast<_cword>(numbers[i]), references[i]);
            cmsg.ManuID = 39 + static_cast<unsigned>(i);
            std::vector<unsigned char> message(2048, 0);
            ASSERT_EQ(capi_cmsg2message(&cmsg, message.data()), 0u)
                << capi_cmd2str(pair.command, pair.subCommand);
            message.resize(static_cast<std::size_t>(message[0] | message[1] << 8));
            _cmsg decoded;
            std::memset(&decoded, 0, sizeof decoded);
            ASSERT_EQ(capi_message2cmsg(&decoded, message.data()), 0u);

            const auto lines = testing::DecodeRecord(
                testing::MakeRecord({.type = 2,
                                     .category = 0x08,
                                     .secondLength = static_cast<std::uint16_t>(message.size())},
                                    message));
            ASSERT_GE(lines.size(), 2u);
            ASSERT_EQ(lines[0].size(), 4u);
            const std::string name = capi_cmd2str(decoded.Command, decoded.Subcommand);
            EXPECT_EQ(lines[0][2].text, "CAPI_" + name);
            char header[64];
            std::snprintf(header, sizeof header, "--%.8X  [%d]", decoded.adr.adrController,
                          decoded.Messagenumber);
            if (pair.command == CAPI_MANUFACTURER) {
                // The function code is the u32 behind the controller word,
                // libcapi20's ManuID: 39 has a name, 40 to 42 do not.
                const std::string function =
                    decoded.ManuID == 39 ? std::string("MANU_CARD_ATCMD_MODE") : [&] {
                        char unknown[48];
                        std::snprintf(unknown, sizeof unknown, " UNKNOWN MANU ID - 0X%.8X",
                                      decoded.ManuID);
                        return std::string(unknown);
                    }();
                EXPECT_EQ(lines[0][3].text, header + function) << name;
            } else {
                EXPECT_EQ(lines[0][3].text, header) << name;
            }
            EXPECT_EQ(lines.size(), 1 + (message.size() + 15) / 16) << name;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 4 * static_cast<int>(sizeof PAIRS / sizeof PAIRS[0]));
}

} // namespace
} // namespace orva::logview
