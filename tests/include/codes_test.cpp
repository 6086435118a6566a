// Control codes, manufacturer functions and codes, event messages and
// registry names against their defined values.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "orva/eventlog_messages.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"
#include "orva/monitor.h"
#include "orva/registry_names.h"

namespace {

using namespace orva;

// One row of the control code table. The expected values are written out as literals instead of
// being built from the same macros, so a change in a header cannot move both sides of the
// comparison at once.
struct Code {
    const char* name;
    std::uint32_t code;
    std::uint32_t expected;
    // The function number on its own, the 12 bits above the two method bits. It checks
    // control_code_function separately from the whole value.
    std::uint32_t function;
};

// A Windows control code packs the device type in bits 16 to 31, the access in bits 14 and 15, the
// function in bits 2 to 13 and the method in bits 0 and 1. The test checks the whole number first,
// then each part.
TEST(ControlCodes, ValuesAndFunctionNumbers) {
    const Code codes[] = {
        {"CAPI_REGISTER", IOCTL_ORVA_CAPI_REGISTER, 0x80012004, 0x801},
        {"CAPI_RELEASE", IOCTL_ORVA_CAPI_RELEASE, 0x80012008, 0x802},
        {"CAPI_PUT_MESSAGE", IOCTL_ORVA_CAPI_PUT_MESSAGE, 0x8001200C, 0x803},
        {"CAPI_GET_MESSAGE", IOCTL_ORVA_CAPI_GET_MESSAGE, 0x80012010, 0x804},
        {"CAPI_GET_MANUFACTURER", IOCTL_ORVA_CAPI_GET_MANUFACTURER, 0x80012014, 0x805},
        {"CAPI_GET_VERSION", IOCTL_ORVA_CAPI_GET_VERSION, 0x80012018, 0x806},
        {"CAPI_GET_SERIAL_NUMBER", IOCTL_ORVA_CAPI_GET_SERIAL_NUMBER, 0x8001201C, 0x807},
        {"CAPI_GET_PROFILE", IOCTL_ORVA_CAPI_GET_PROFILE, 0x80012020, 0x808},
        {"CAPI_REGISTER_ID", IOCTL_ORVA_CAPI_REGISTER_ID, 0x80012204, 0x881},
        {"CAPI_RELEASE_ID", IOCTL_ORVA_CAPI_RELEASE_ID, 0x80012208, 0x882},
        {"CAPI_PUT_MESSAGE_ID", IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, 0x8001220C, 0x883},
        {"CAPI_GET_MESSAGE_ID", IOCTL_ORVA_CAPI_GET_MESSAGE_ID, 0x80012210, 0x884},
        {"CAPI_WAIT_FOR_SIGNAL", IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL, 0x80012224, 0x889},
        {"NDIS_REGISTER", IOCTL_ORVA_NDIS_REGISTER, 0x80012228, 0x88A},
        {"NDIS_RELEASE", IOCTL_ORVA_NDIS_RELEASE, 0x8001222C, 0x88B},
        {"NDIS_PUT_MESSAGE", IOCTL_ORVA_NDIS_PUT_MESSAGE, 0x80012230, 0x88C},
        {"NDIS_GET_MESSAGE", IOCTL_ORVA_NDIS_GET_MESSAGE, 0x80012234, 0x88D},
        {"MANUFACTURER", IOCTL_ORVA_MANUFACTURER, 0x800123FC, 0x8FF},
    };
    // Finds a number given to two requests. The comparison with the expected value would not
    // notice this if both columns of a new row were copied from an older one.
    std::set<std::uint32_t> seen;
    for (const Code& c : codes) {
        EXPECT_EQ(c.code, c.expected) << c.name;
        // For CAPI_REGISTER, 0x80012004 has the low word 0x2004, and shifted right by the two
        // method bits this is 0x801.
        EXPECT_EQ(control_code_function(c.code), c.function) << c.name;
        EXPECT_EQ(control_code_device_type(c.code), kOrvaDeviceType) << c.name;
        EXPECT_EQ(c.code & 3u, kMethodBuffered) << c.name;
        // Bits 14 and 15 hold the access a handle needs. In 0x80012004 both are clear, and moving
        // one of them would change the code's number for every caller.
        EXPECT_EQ((c.code >> 14) & 3u, kAnyAccess) << c.name;
        EXPECT_TRUE(seen.insert(c.code).second) << c.name;
    }
}

// The predicate has to tell near twins apart: CAPI_PUT_MESSAGE (function 0x803) is internal, while
// CAPI_PUT_MESSAGE_ID (0x883) is not. Both directions are tested, so an answer that is the same
// for all codes fails.
TEST(ControlCodes, InternalOnlyCodes) {
    for (std::uint32_t code :
         {IOCTL_ORVA_CAPI_PUT_MESSAGE, IOCTL_ORVA_CAPI_GET_MESSAGE, IOCTL_ORVA_NDIS_REGISTER,
          IOCTL_ORVA_NDIS_RELEASE, IOCTL_ORVA_NDIS_PUT_MESSAGE, IOCTL_ORVA_NDIS_GET_MESSAGE}) {
        EXPECT_TRUE(is_internal_only_code(code)) << std::hex << code;
    }
    for (std::uint32_t code : {IOCTL_ORVA_CAPI_REGISTER, IOCTL_ORVA_CAPI_PUT_MESSAGE_ID,
                               IOCTL_ORVA_CAPI_GET_MESSAGE_ID, IOCTL_ORVA_MANUFACTURER}) {
        EXPECT_FALSE(is_internal_only_code(code)) << std::hex << code;
    }
}

TEST(ManufacturerFunctions, ValuesAndServedRange) {
    const std::pair<std::uint32_t, std::uint32_t> functions[] = {
        {MANUFACTURER_LOOPBACK, 101},          {MANUFACTURER_GET_STATISTICS, 104},
        {MANUFACTURER_LOG_OPEN, 105},          {MANUFACTURER_LOG_CLOSE, 106},
        {MANUFACTURER_LOG_ENABLE, 107},        {MANUFACTURER_LOG_OPTION, 108},
        {MANUFACTURER_LOG_READ, 116},          {MANUFACTURER_GET_CARD_NUM, 117},
        {MANUFACTURER_GET_CARD_NAME, 118},     {MANUFACTURER_GET_CARD_INFO, 119},
        {MANUFACTURER_GET_CARD_INSTANCE, 120}, {MANUFACTURER_SET_ISDN, 121},
        {MANUFACTURER_SET_NDIS, 122},          {MANUFACTURER_GET_CONTROLLER, 123},
        {MANUFACTURER_CHANGE_NAME, 124},       {MANUFACTURER_GET_FIRMWARE, 125},
        {MANUFACTURER_MLP_CONTROL, 126},
    };
    // Filled from the table above, so the range check below needs no second list to be kept in
    // step.
    std::set<std::uint32_t> served;
    for (auto [value, expected] : functions) {
        EXPECT_EQ(value, expected);
        served.insert(value);
    }
    // The served functions are exactly the named ones; the rest of 100..127
    // (102, 103, 109 to 115 and both ends) is not served.
    for (std::uint32_t f = 100; f <= 127; ++f) {
        // Compares in both directions: a listed function that is not served fails, and so does a
        // served one without a row. Whoever adds a function in this range must add its row too.
        EXPECT_EQ(is_served_manufacturer_function(f), served.count(f) == 1) << f;
    }
    EXPECT_EQ(MLP_CONTROL_ADD_LINK, 130u);
    EXPECT_EQ(MLP_CONTROL_GET_STATUS, 133u);
}

// Checks the two name tables as a whole, then the lookup by code on samples that have a name and
// on numbers that have none.
TEST(ManufacturerCodes, NamesMatchTheirValues) {
    // Every named code appears once and its name is the constant's own.
    std::set<std::uint32_t> codes;
    // The set is carried on into the card table's loop, so a code may not appear in both tables
    // either; the lookup takes nothing but the code and could return only one of the two names.
    for (const auto& e : kManuOrvaNames) {
        EXPECT_TRUE(codes.insert(e.code).second) << e.name;
        // The prefix is ten characters long. A shorter name gives a shorter substring, which fails
        // the comparison without reading past the name.
        EXPECT_EQ(std::string_view(e.name).substr(0, 10), "MANU_ORVA_");
        EXPECT_GE(e.code, 0x80000001u);
        // The bounds allow 66 values and the table has 49 entries, so there are gaps, and a code
        // cannot serve as an index into the table.
        EXPECT_LE(e.code, 0x80000042u);
    }
    for (const auto& e : kManuCardNames) {
        EXPECT_TRUE(codes.insert(e.code).second) << e.name;
        EXPECT_EQ(std::string_view(e.name).substr(0, 10), "MANU_CARD_");
    }
    // The exact sizes make an added or dropped entry show up even when its code and prefix are
    // valid; change them together with the tables.
    EXPECT_EQ(std::size(kManuOrvaNames), 49u);
    EXPECT_EQ(std::size(kManuCardNames), 29u);

    const std::pair<std::uint32_t, const char*> samples[] = {
        {0x80000001, "MANU_ORVA_DOWNLOAD_REQ"},
        {0x80000008, "MANU_ORVA_LOG_STRING"},
        {0x8000000C, "MANU_ORVA_CHANNEL"},
        {0x80000011, "MANU_ORVA_LOG_OPTION"},
        {0x80000014, "MANU_ORVA_ADD_USER"},
        {0x8000001C, "MANU_ORVA_BUSY_TONE_OFF"},
        {0x80000020, "MANU_ORVA_CHANGE_PROFILE"},
        {0x80000022, "MANU_ORVA_REQUEST_MLP_ON"},
        {0x8000002C, "MANU_ORVA_ASSIGN_CONTROLLER"},
        {0x8000002E, "MANU_ORVA_TA_VERSION"},
        {0x80000031, "MANU_ORVA_CLEAR_SUSPEND"},
        {0x80000040, "MANU_ORVA_LOG_NDIS"},
        {0x80000042, "MANU_ORVA_BOD_CHANGE"},
        {1, "MANU_CARD_LOOP_ON"},
        {19, "MANU_CARD_POTS_EVENT"},
        {32, "MANU_CARD_STATISTICS"},
        {39, "MANU_CARD_ATCMD_MODE"},
        {40, "MANU_CARD_BOD_SUSPEND"},
        {41, "MANU_CARD_BOD_RESUME"},
    };
    for (auto [code, name] : samples) {
        const char* found = manufacturer_function_name(code);
        // A code without a name ends the whole test here, so the remaining samples and the unnamed
        // codes below are not checked in that run.
        ASSERT_NE(found, nullptr) << std::hex << code;
        EXPECT_STREQ(found, name);
    }
    // Numbers just outside the named codes and in gaps between them, such as 20 and 31 among the
    // card codes and 0x80000009 among the others. The lookup must match exactly and return null,
    // not a neighbour's name.
    for (std::uint32_t unnamed : {0u, 20u, 31u, 42u, 43u, 0x80000000u, 0x80000009u, 0x8000002Du,
                                  0x80000032u, 0x80000041u, 0xFFFFFFFFu}) {
        EXPECT_EQ(manufacturer_function_name(unnamed), nullptr) << std::hex << unnamed;
    }
}

TEST(ManufacturerCodes, ControllerZeroFunctions) {
    for (const auto& e : kManuOrvaNames) {
        // Only these three codes may go to controller zero. Going through the whole table means
        // that a newly named code is expected to be refused until it is added here.
        const bool expected = e.code == 0x80000022 || e.code == 0x80000023 || e.code == 0x8000002B;
        EXPECT_EQ(allowed_on_controller_zero(e.code), expected) << e.name;
    }
}

// The private window messages between the status monitor and its tools:
// the monitor and each tool are built apart and meet only through these
// numbers.
TEST(MonitorMessages, ValuesOfThePrivateWindowMessages) {
    namespace m = orva::monitor;
    // The values lie in the range Windows leaves to applications, from WM_APP (0x8000) up. They
    // run without a gap from 0x8064 to 0x8074, and WM_MON_EXIT stands apart at 0x80C8.
    const struct {
        const char* name;
        std::uint32_t value;
        std::uint32_t expected;
    } messages[] = {
        {"WM_MON_TRAY_NOTIFY", m::WM_MON_TRAY_NOTIFY, 0x8064},
        {"WM_MON_LINE_TEST_DONE", m::WM_MON_LINE_TEST_DONE, 0x8065},
        {"WM_MON_LOG_ENABLE", m::WM_MON_LOG_ENABLE, 0x8066},
        {"WM_MON_LOG_OPTION", m::WM_MON_LOG_OPTION, 0x8067},
        {"WM_MON_SAVE_OPTIONS", m::WM_MON_SAVE_OPTIONS, 0x8068},
        {"WM_VIEWER_CLOSE", m::WM_VIEWER_CLOSE, 0x8069},
        {"WM_MON_DOWNLOAD_DONE", m::WM_MON_DOWNLOAD_DONE, 0x806A},
        {"WM_MON_CONFIG_DONE", m::WM_MON_CONFIG_DONE, 0x806B},
        {"WM_MON_UPDATE_ICON", m::WM_MON_UPDATE_ICON, 0x806C},
        {"WM_MON_MLP_ADDED", m::WM_MON_MLP_ADDED, 0x806D},
        {"WM_MLP_REMOVED", m::WM_MLP_REMOVED, 0x806E},
        {"WM_MLP_CHANGED", m::WM_MLP_CHANGED, 0x806F},
        {"WM_MON_RELOAD_ICONS", m::WM_MON_RELOAD_ICONS, 0x8070},
        {"WM_MON_VIEWER_OPEN", m::WM_MON_VIEWER_OPEN, 0x8071},
        {"WM_MON_VIEWER_CLOSING", m::WM_MON_VIEWER_CLOSING, 0x8072},
        {"WM_VIEWER_REFRESH", m::WM_VIEWER_REFRESH, 0x8073},
        {"WM_MON_MLP_DONE", m::WM_MON_MLP_DONE, 0x8074},
        {"WM_MON_EXIT", m::WM_MON_EXIT, 0x80C8},
    };
    std::set<std::uint32_t> seen;
    for (const auto& message : messages) {
        EXPECT_EQ(message.value, message.expected) << message.name;
        // Two messages with one number could not be told apart by the window that receives them.
        EXPECT_TRUE(seen.insert(message.value).second) << message.name;
    }
    EXPECT_EQ(m::kTrayIconId, 2000u) << "the wParam of WM_MON_TRAY_NOTIFY";
}

// The top two bits of an id give the severity, 0xC for an error and 0x4 for information, and the
// low word is the message number. The texts are compared as raw templates, with %2 not filled in
// and the line end included.
TEST(EventMessages, IdsAndTexts) {
    const std::pair<std::uint32_t, const char*> messages[] = {
        {0xC0070001, "Create device fail.\r\n"},
        {0xC0070002, "The I/O 0x%2 selftest was failed.\r\n"},
        {0xC0070003, "The IRQ %2 selftest was failed.\r\n"},
        {0xC0070004, "System call \"%2\" was failed.\r\n"},
        {0xC0070005, "Can't support this card.\r\n"},
        {0xC0070006, "Can't get DMA Adapter.\r\n"},
        {0xC0070007, "Fail to allocate common buffer for DMA.\r\n"},
        {0xC0070008, "DMA test fail.\r\n"},
        {0xC0070009, "Fail to allocate NonePagedPool.\r\n"},
        {0xC007000A, "No TA connected to computer.\r\n"},
        {0xC007000B, "Attached device fail.\r\n"},
        {0x4007000C, "ISDNORVA Info %2.\r\n"},
        {0x4007000D, "ISDNORVA RES %2.\r\n"},
        {0x4007000E, "ISDNORVA LIST %2.\r\n"},
        {0x4007000F, "ISDNORVA Desc0 %2.\r\n"},
        {0x40070013, "ISDNORVA Desc4 %2.\r\n"},
        {0x40070018, "ISDNORVA Desc9 %2.\r\n"},
    };
    for (auto [id, text] : messages) {
        const char* found = event_message_text(id);
        ASSERT_NE(found, nullptr) << std::hex << id;
        EXPECT_STREQ(found, text);
    }
    // Ids run without gaps over both ranges and each appears once.
    std::set<std::uint32_t> ids;
    for (const auto& m : kEventMessages) {
        EXPECT_TRUE(ids.insert(m.id).second) << std::hex << m.id;
    }
    // The low word counts on across the change of severity: the errors end at 0x000B and the
    // information messages start at 0x000C, 24 ids in all.
    for (std::uint32_t id = 0xC0070001; id <= 0xC007000B; ++id) {
        EXPECT_EQ(ids.count(id), 1u) << std::hex << id;
    }
    for (std::uint32_t id = 0x4007000C; id <= 0x40070018; ++id) {
        EXPECT_EQ(ids.count(id), 1u) << std::hex << id;
    }
    // The ids directly before the first error and after the last information message must give
    // null, so the lookup does not run over either end.
    EXPECT_EQ(event_message_text(0xC0070000), nullptr);
    EXPECT_EQ(event_message_text(0x40070019), nullptr);
}

// Turns a wide name into a narrow string for comparison. The name must not be null and must end
// with a zero, since the loop stops only there.
std::string narrow_of(const char16_t* wide) {
    std::string s;
    for (; *wide; ++wide) {
        // The cast below keeps only the low byte, so a character such as 0x0153 would turn into a
        // different one. EXPECT is used because a gtest ASSERT cannot stand in a function that
        // returns a value.
        EXPECT_LT(static_cast<unsigned>(*wide), 0x80u);
        s.push_back(static_cast<char>(*wide));
    }
    return s;
}

// Each name exists as a narrow and a wide string, kept separately. Both are held against one
// literal, so they cannot drift apart; the comparison is case-sensitive, and "PROFILE%d" is
// compared as a format, not filled in.
TEST(RegistryNames, BothFormsAreTheSameText) {
    namespace r = orva::registry_names;
    const std::pair<r::RegistryName, const char*> names[] = {
        {r::kSwitch, "SWITCH"},
        {r::kSpid1, "SPID1"},
        {r::kTeiCircuit, "TEI(CIRCUIT)"},
        {r::kX25DChannel, "X25(DCH)"},
        {r::kCallTypeVoice, "CALLTYPE(VOICE)"},
        {r::kEnableSad2, "ENABLESAD2"},
        {r::kExtraCmd, "ExtraCmd"},
        {r::kProfileFormat, "PROFILE%d"},
        {r::kAct, "ACT"},
        {r::kRes, "RES"},
        {r::kPmap, "PMAP"},
        {r::kInfo, "INFO"},
        {r::kName, "NAME"},
        {r::kCounter, "Counter"},
        {r::kClientsEnabled, "Clients Enabled"},
        {r::kClassName, "ISDNOrva"},
        {r::kClassGuid, "{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}"},
        {r::kCapiRegistrationKey, "\\Registry\\Machine\\Software\\CAPI20"},
        {r::kManufacturer, "Manufacturer"},
        {r::kDeviceName, "DeviceName"},
        {r::kLogEnable, "log enable"},
        {r::kWin98PathMarker, "System\\CurrentControlSet\\Services\\Class\\ISDNOrva\\"},
    };
    for (const auto& [name, text] : names) {
        EXPECT_STREQ(name.narrow, text);
        EXPECT_EQ(narrow_of(name.wide), text);
    }
}

TEST(RegistryNames, ActValues) {
    namespace r = orva::registry_names;
    // Every failure value but one carries bit 28; the terminal adapter's
    // missing-request status is stored without it.
    for (const auto& m : r::kActMeanings) {
        // The two values that must have the bit clear. A new entry in the table is expected to
        // have it set unless it is added to this condition.
        if (m.value == r::kActRunning || m.value == r::kActUsbNoRequests) {
            EXPECT_EQ(m.value & r::kActNotRunning, 0u) << m.meaning;
        } else {
            EXPECT_NE(m.value & r::kActNotRunning, 0u) << m.meaning;
        }
    }
    EXPECT_EQ(r::kActIdle, 0x10000200u);
    EXPECT_EQ(r::kActAdded, 0x10008000u);
    EXPECT_EQ(r::kActNoControlDevice, 0x10010000u);
    // A self-test value with the interrupt-test result byte on top.
    const std::uint32_t register_failure = r::kActRegisterTestFailed | (0x07u << 24);
    EXPECT_TRUE(r::act_is_register_test_failure(register_failure));
    EXPECT_FALSE(r::act_is_interrupt_test_failure(register_failure));
    // The accessor returns the whole top byte: the result 0x07 together with bit 28, which appears
    // there as 0x10, gives 0x17.
    EXPECT_EQ(r::act_test_result_byte(register_failure), 0x17);
    EXPECT_TRUE(r::act_is_interrupt_test_failure(r::kActInterruptTestFailed));
    EXPECT_FALSE(r::act_is_register_test_failure(0x20));
    // Removal ORs the idle value into whatever was there.
    EXPECT_EQ(r::kActRunning | r::kActIdle, 0x10000200u);
}

TEST(RegistryNames, InfoFlagsAndSwitchNames) {
    namespace r = orva::registry_names;
    // The four bytes 0x80, 0x06, 0x12 and 0x11 all differ, so an accessor that reads the wrong
    // byte gives a wrong number. The first is the card type and the second the switch index.
    const std::uint32_t info = 0x80061211; // type 128, switch 6, 2 ports, serial bus, passive bit
    EXPECT_EQ(r::info_card_type(info), 0x80);
    EXPECT_EQ(r::info_switch_index(info), 6);
    EXPECT_EQ(r::info_analog_ports(info), 2);
    EXPECT_EQ(r::info_bus(info), r::InfoBus::pci);
    EXPECT_NE(info & r::kInfoPassive, 0u);

    // The names are found by position. Samples from the start to index 27 show when an entry is
    // inserted, removed or moved, which would give a stored index another country's name.
    EXPECT_STREQ(r::kSwitchNames[r::kDefaultSwitchIndex], "EURO ISDN");
    EXPECT_STREQ(r::kSwitchNames[r::kSwitchJapan], "JAPAN");
    EXPECT_STREQ(r::kSwitchNames[0], "AUSTRALIA");
    EXPECT_STREQ(r::kSwitchNames[14], "KOREA-CountrySide");
    EXPECT_STREQ(r::kSwitchNames[25], "U.S.A. (NI1)");
    EXPECT_STREQ(r::kSwitchNames[27], "U.S.A. (NTI/DMS)");
    for (const char* name : r::kSwitchNames) {
        // Each name fits the 33-byte "SWITCH" field of the line settings.
        EXPECT_LT(std::strlen(name), 33u) << name;
    }
}

} // namespace
