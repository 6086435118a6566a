// The terminal adapter's firmware, fed bytes the way a host sends them and
// read back the way a host reads them: command mode, the framer in both
// byte orders, the CAPI controller of a session without calls, and the
// named faults.
#include <gtest/gtest.h>

#include <string>

#include "orva/manufacturer.h"
#include "orva/models/ta/firmware.h"
#include "ta_host.h"

namespace orva::models::ta {
namespace {

// The banner with its default S/T wording. Tests compare it byte for byte: the power-up test swaps
// "S/T" for "U" to get the other variant, and the reset test expects it to be the whole output.
// Its 1.09b is the same version the controller reports as 0x0109 and 'b'.
const std::string kBannerSt = "\r\nISDN TA S/T-Interface Version: 1.09b\r\nPROTOCOL    : HDLC\r\n"
                              "SPEED       : 64000\r\nPACKET SIZE : 1024\r\n\r\nOK\r\n";

// A MANUFACTURER request of the host in the model's order.
Bytes manufacturer_req(std::uint32_t function, std::initializer_list<std::uint8_t> payload = {}) {
    // The fixed part is 16 bytes: length at 0, command and subcommand at 4 and 5, message number
    // at 6, controller at 8, function at 12. Bytes 2 and 3 stay zero.
    Bytes m(16);
    m[4] = capi::kManufacturer;
    m[5] = capi::kReq;
    put16(m, 6, 1);
    put32(m, 8, 1);
    put32(m, 12, function);
    m.insert(m.end(), payload);
    // The length is written last because it has to count the payload. A test that resizes the
    // message afterwards must write it again, or the framer drops the frame for a length that
    // disagrees.
    put16(m, 0, static_cast<std::uint16_t>(m.size()));
    return m;
}

// The message has its full 26 bytes from the start, so fields not set here, such as the double
// word at 12, go out as zero. Message number and controller are both 1, which the confirmation has
// to repeat.
Bytes listen_req(std::uint32_t cip_mask) {
    Bytes m(capi::kListenReq);
    m[4] = capi::kListen;
    m[5] = capi::kReq;
    put16(m, 6, 1);
    put32(m, 8, 1);
    put32(m, 16, cip_mask);
    put16(m, 0, static_cast<std::uint16_t>(m.size()));
    return m;
}

// Every message in `bytes` as the host reads them: the runs between flags,
// unescaped, turned back from a big-endian link.
std::vector<Bytes> messages_in(const std::string& bytes, ByteOrder order) {
    // A run becomes a message only when a flag ends it, so bytes after the last flag are left out.
    // Text before the first flag would come out as a message of its own, which is why callers
    // drain the command-mode answers first.
    std::vector<Bytes> out;
    Bytes run;
    bool escaped = false;
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b == kFlag) {
            // The closing flag of one frame and the opening flag of the next enclose an empty run,
            // which is no message.
            if (!run.empty()) {
                if (order == ByteOrder::Big) {
                    convert(run, true, false);
                }
                out.push_back(run);
            }
            run.clear();
        } else if (b == kEscape) {
            escaped = true;
        } else {
            // The byte after an escape travels XORed with kEscapeXor, and the same XOR restores
            // it. A flag inside a message therefore never appears as kFlag on the link and cannot
            // end the run early.
            run.push_back(escaped ? static_cast<std::uint8_t>(b ^ kEscapeXor) : b);
            escaped = false;
        }
    }
    return out;
}

// The message is taken by value because convert works in place; the caller's copy stays in the
// model's order and can still be compared later. Turning comes before framing, since the flag and
// any escapes shift the field offsets.
Bytes to_link(Bytes message, ByteOrder order) {
    if (order == ByteOrder::Big) {
        convert(message, false, true);
    }
    return frame(message);
}

Firmware in_capi_mode(ByteOrder order, FaultPlan* faults = nullptr) {
    FirmwareConfig config;
    config.order = order;
    Firmware firmware(config, faults);
    firmware.power_up();
    // Echo is on after power-up, so the first command turns it off and the second enters CAPI
    // mode. The drain then discards banner, echo and both answers, so a test sees nothing but what
    // its own input causes.
    say(firmware, "ATE0V1\rATE0V1CAPI=1\r");
    drain(firmware);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(firmware.mode(), Mode::Capi);
    return firmware;
}

TEST(TaFirmware, PowerUpSendsTheBannerAndEchoesUntilATE0) {
    for (bool u : {false, true}) {
        FirmwareConfig config;
        config.u_interface = u;
        Firmware firmware(config, nullptr);
        firmware.power_up();
        std::string banner = kBannerSt;
        if (u) {
            banner.replace(banner.find("S/T"), 3, "U");
        }
        EXPECT_EQ(drain(firmware), banner);
        // The escape line is echoed but gets no answer. ATE0V1 is still echoed up to its carriage
        // return, since echo ends only once the line has been carried out; the same command sent
        // again brings back the OK alone.
        say(firmware, "~+++~\rATE0V1\r");
        EXPECT_EQ(drain(firmware), "~+++~\rATE0V1\r\r\nOK\r\n");
        EXPECT_FALSE(firmware.echo());
        say(firmware, "ATE0V1\r");
        EXPECT_EQ(drain(firmware), "\r\nOK\r\n");
    }
}

TEST(TaFirmware, CommandsGetTheirAnswers) {
    struct Case {
        const char* name;
        bool automatic_protocol;
        // Null stands for the overlong line, which is built from Firmware::kLineMax when the case
        // runs.
        const char* input;
        const char* answer;
        Mode mode;
    };
    // An unknown line that starts with AT gets ERROR, any other gets "Bad command !". Empty lines
    // and an unfinished "AT" get nothing, and the loader command is answered by the loader's
    // question without an OK.
    const Case cases[] = {
        {"ap on", true, "AT_AP\r", "\r\nOK\r\n", Mode::Command},
        {"ap off", false, "AT_AP\r", "\r\nERROR\r\n", Mode::Command},
        {"lower case", true, "ate0v1\r", "\r\nOK\r\n", Mode::Command},
        {"extra command", true, "AT&F1\r", "\r\nOK\r\n", Mode::Command},
        {"unknown AT command", true, "ATZ9\r", "\r\nERROR\r\n", Mode::Command},
        {"not a command", true, "hello\r", "\r\nBad command !\r\n", Mode::Command},
        {"escape in command mode", true, "~+++~\r", "", Mode::Command},
        {"empty lines and line feeds", true, "\r\n\r\n", "", Mode::Command},
        {"loader", true, "ATE0V1UPG\r",
         "\r\nISDN TA upgrade procedure starts:\r\n\r\nErase current driver <Y/N>:", Mode::Loader},
        {"capi mode", true, "ATE0V1CAPI=1\r", "\r\nOK\r\n", Mode::Capi},
        {"split over blocks", true, "AT", "", Mode::Command},
        {"overlong line", true, nullptr, "\r\nERROR\r\n", Mode::Command},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareConfig config;
        config.automatic_protocol = c.automatic_protocol;
        // Given in lower case here and typed as AT&F1 in the case, so the match has to ignore
        // case.
        config.extra_commands = {"at&f1"};
        Firmware firmware(config, nullptr);
        firmware.power_up();
        say(firmware, "ATE0V1\r");
        drain(firmware);
        // The long line starts with "AA", which as a short line would be "Bad command !". The
        // expected ERROR thus comes from the length, and comes once for the whole line.
        say(firmware, c.input != nullptr ? std::string(c.input)
                                         : std::string(Firmware::kLineMax + 10, 'A') + "\r");
        EXPECT_EQ(drain(firmware), c.answer);
        EXPECT_EQ(firmware.mode(), c.mode);
    }
}

TEST(TaFirmware, AnswersThePieceOfALineOnlyAtItsEnd) {
    Firmware firmware({}, nullptr);
    firmware.power_up();
    say(firmware, "ATE0V1\r");
    drain(firmware);
    // With echo off, an empty drain after each piece shows that the firmware holds the line back
    // until the carriage return, however the host splits it into blocks.
    for (const char* piece : {"A", "T_", "A", "P"}) {
        say(firmware, piece);
        EXPECT_EQ(drain(firmware), "");
    }
    say(firmware, "\r");
    EXPECT_EQ(drain(firmware), "\r\nOK\r\n");
}

// The session of a host's dialogue without calls, in both byte orders.
TEST(TaFirmware, ControllerAnswersTheCodesOfASessionWithoutCalls) {
    struct Case {
        std::uint32_t function;
        std::size_t answer_length; // 0: no answer
    };
    // Lengths include the 16 bytes up to the function: the version adds a word and a letter (19),
    // the POTS answer a count and two ids (24). kAtCmdMode must stay last, as it ends CAPI mode
    // and later frames would be read as command text.
    const Case cases[] = {
        {code::kConfiguration, 0}, {code::kVersion, 19},    {code::kProfile, 80},
        {code::kChannel, 17},      {code::kGetPotsCtl, 24}, {code::kLogEnable, 0},
        {code::kLogDisable, 0},    {code::kLogOption, 0},   {code::kStatistics, 88},
        {code::kAtCmdMode, 16},
    };
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
        SCOPED_TRACE(order == ByteOrder::Big ? "big-endian" : "little-endian");
        FirmwareConfig config;
        config.order = order;
        config.controller.pots_ids = {0x0102, 0x0304};
        Firmware firmware(config, nullptr);
        firmware.power_up();
        say(firmware, "ATE0V1\rATE0V1CAPI=1\r");
        drain(firmware);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.function);
            Bytes request = manufacturer_req(c.function);
            if (c.function == code::kConfiguration) {
                // The configuration carries 260 bytes of settings, 276 in all. The length word was
                // written for 16 bytes and has to follow the new size, here and in the log option
                // case below.
                request.resize(16 + 260, 0x33);
                put16(request, 0, static_cast<std::uint16_t>(request.size()));
            } else if (c.function == code::kLogOption) {
                request.push_back(0x03);
                put16(request, 0, 17);
            }
            say(firmware, to_link(request, order));
            const auto answers = messages_in(drain(firmware), order);
            if (c.answer_length == 0) {
                EXPECT_TRUE(answers.empty());
                continue;
            }
            ASSERT_EQ(answers.size(), 1u);
            const Bytes& a = answers[0];
            ASSERT_EQ(a.size(), c.answer_length);
            EXPECT_EQ(get16(a, 0), c.answer_length);
            EXPECT_EQ(a[4], capi::kManufacturer);
            EXPECT_EQ(a[5], capi::kConf);
            EXPECT_EQ(get16(a, 6), 1u);
            EXPECT_EQ(get32(a, 8), 1u);
            EXPECT_EQ(get32(a, 12), c.function);
            if (c.function == code::kVersion) {
                EXPECT_EQ(get16(a, 16), 0x0109);
                EXPECT_EQ(a[18], 'b');
            } else if (c.function == code::kProfile) {
                EXPECT_EQ(get16(a, 16), 1u);
                EXPECT_EQ(get16(a, 18), 2u);
                EXPECT_EQ(get32(a, 28), 0x203u);
            } else if (c.function == code::kGetPotsCtl) {
                EXPECT_EQ(get32(a, 16), 2u);
            }
        }
        // What the unanswered requests left behind is checked here: the 260 settings bytes, log
        // option 3, and logging off because the disable came after the enable.
        EXPECT_EQ(firmware.mode(), Mode::Command);
        EXPECT_EQ(firmware.controller().line_settings(), Bytes(260, 0x33));
        EXPECT_EQ(firmware.controller().log_option(), 3u);
        EXPECT_FALSE(firmware.controller().log_enabled());
        // The answer comes without an echo: going back through kAtCmdMode keeps the ATE0 setting,
        // unlike a reset.
        say(firmware, "AT_AP\r");
        EXPECT_EQ(drain(firmware), "\r\nOK\r\n");
    }
}

TEST(TaFirmware, ListenIsKeptAndConfirmed) {
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
        Firmware firmware = in_capi_mode(order);
        const Bytes listen = listen_req(0xFFFFFFFF);
        const Bytes on_link = to_link(listen, order);
        say(firmware, on_link);
        const auto answers = messages_in(drain(firmware), order);
        ASSERT_EQ(answers.size(), 1u);
        // The confirmation is 14 bytes: length, zero word, command and subcommand, message number
        // 1 and controller 1 from the request, and a zero info word. The same bytes are expected
        // for both orders because messages_in has already turned them back.
        EXPECT_EQ(answers[0],
                  (Bytes{14, 0, 0, 0, capi::kListen, capi::kConf, 1, 0, 1, 0, 0, 0, 0, 0}));
        // The controller keeps the request in the model's order even when it came over a
        // big-endian link.
        EXPECT_EQ(firmware.controller().last_listen(), listen);
        EXPECT_EQ(firmware.controller().cip_mask(), 0xFFFFFFFFu);
        if (order == ByteOrder::Big) {
            EXPECT_EQ(on_link[1], 0); // the length word's high byte first
            EXPECT_EQ(on_link[2], 26);
        }
    }
}

TEST(TaFirmware, BigEndianLinkTurnsTheListedFields) {
    // The profile confirmation: header, function, two words and four
    // double words turn; the rest of the profile travels as it is.
    FirmwareConfig config;
    config.order = ByteOrder::Big;
    Firmware firmware(config, nullptr);
    firmware.power_up();
    say(firmware, "ATE0V1CAPI=1\r");
    drain(firmware);
    say(firmware, to_link(manufacturer_req(code::kProfile), ByteOrder::Big));
    const std::string wire = drain(firmware);
    // Two flags and 80 message bytes are the least possible; each escaped byte would add one.
    ASSERT_GE(wire.size(), 2u + 80u);
    // The bytes are read raw, past the opening flag, instead of through messages_in, so that a
    // mistake made alike in both directions of convert cannot cancel out. The offsets hold as long
    // as no byte before them is escaped.
    const auto* b = reinterpret_cast<const std::uint8_t*>(wire.data()) + 1;
    EXPECT_EQ(b[0] << 8 | b[1], 80);                                // length
    EXPECT_EQ(b[12] << 24 | b[13] << 16 | b[14] << 8 | b[15], 3);   // function
    EXPECT_EQ(b[16] << 8 | b[17], 1);                               // controllers
    EXPECT_EQ(b[24] << 24 | b[25] << 16 | b[26] << 8 | b[27], 0xF); // B1
}

TEST(TaFirmware, FramesAreCheckedBeforeTheyAreTaken) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint64_t taken;
        std::uint64_t dropped;
    };
    const Bytes channel = frame(manufacturer_req(code::kChannel));
    // Eleven bytes between the flags. Their first two would also read as a length of 0x0201, so
    // this run fails the length check too.
    Bytes short_run = {kFlag, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, kFlag};
    Bytes wrong_length = channel;
    // Index 0 is the flag, so index 1 is the low byte of the little-endian length: it now says 17
    // for a message of 16 bytes.
    wrong_length[1] = 17;
    Bytes two = channel;
    two.insert(two.end(), channel.begin(), channel.end());
    Bytes noise_first = {'x', 'y'};
    noise_first.insert(noise_first.end(), channel.begin(), channel.end());
    Bytes overlong = {kFlag};
    overlong.insert(overlong.end(), kMessageMax + 5, 0x11);
    overlong.push_back(kFlag);
    // Idle flags and noise before the first flag count neither as taken nor as dropped, and an
    // overlong run counts as one drop. Each case gets its own firmware, so the counters start from
    // zero.
    const Case cases[] = {
        {"one frame", channel, 1, 0},
        {"two frames", two, 2, 0},
        {"idle flags", {kFlag, kFlag, kFlag}, 0, 0},
        {"too short", short_run, 0, 1},
        {"length disagrees", wrong_length, 0, 1},
        {"noise before the flag", noise_first, 1, 0},
        {"too long", overlong, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Firmware firmware = in_capi_mode(ByteOrder::Little);
        say(firmware, c.bytes);
        EXPECT_EQ(firmware.counters().messages_in, c.taken);
        EXPECT_EQ(firmware.counters().frames_dropped_in, c.dropped);
    }
}

TEST(TaFirmware, EscapesAtEveryPositionComeOutAsTheyWent) {
    // Positions 12 to 19 cover the function and the four payload bytes. The length at the start
    // must stay intact, or the reader would refuse the message.
    for (std::size_t at = 12; at < 20; ++at) {
        for (std::uint8_t special : {kFlag, kEscape}) {
            Bytes m = manufacturer_req(code::kLogOption, {0, 0, 0, 0});
            m[at] = special;
            const Bytes f = frame(m);
            // Two flags and one escape: a message of 20 bytes becomes a frame of 23.
            EXPECT_EQ(f.size(), m.size() + 3);
            FrameReader reader(ByteOrder::Little);
            FrameReader::Result last = FrameReader::Result::Nothing;
            for (std::uint8_t b : f) {
                last = reader.take(b);
            }
            ASSERT_EQ(last, FrameReader::Result::Message);
            EXPECT_EQ(reader.message(), m);
        }
    }
}

TEST(TaFirmware, EscapeOrAtCmdModeReturnsToCommandMode) {
    Firmware firmware = in_capi_mode(ByteOrder::Little);
    // Escape and command arrive in one block, so the firmware must change modes in the middle of
    // it. The single OK belongs to ATE0V1; the escape itself is not answered.
    say(firmware, "~+++~\rATE0V1\r");
    EXPECT_EQ(firmware.mode(), Mode::Command);
    EXPECT_EQ(drain(firmware), "\r\nOK\r\n");
}

TEST(TaFirmware, NamedFaults) {
    struct Case {
        const char* site;
        const char* input;
        const char* answer;
    };
    // Echo is still on in both cases. The silent fault swallows the echo along with the answer,
    // while the CAPI fault keeps the echo, answers ERROR and leaves the adapter in command mode.
    const Case cases[] = {
        {"ta.silent", "ATE0V1\r", ""},
        {"ta.capi.error", "ATE0V1CAPI=1\r", "ATE0V1CAPI=1\r\r\nERROR\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        FaultPlan plan(1);
        FaultRule rule;
        rule.site = c.site;
        rule.line = "ta0";
        rule.probability = 1.0;
        plan.add(rule);
        Firmware firmware({}, &plan);
        firmware.power_up();
        drain(firmware);
        say(firmware, c.input);
        EXPECT_EQ(drain(firmware), c.answer);
        EXPECT_EQ(firmware.mode(), Mode::Command);
    }
}

TEST(TaFirmware, ResetMidSessionSendsTheBannerAgain) {
    FaultPlan plan(7);
    FaultRule rule;
    rule.site = "ta.reset";
    rule.line = "ta0";
    rule.occurrences = {3}; // after the two commands to CAPI mode
    plan.add(rule);
    Firmware firmware = in_capi_mode(ByteOrder::Little, &plan);
    say(firmware, frame(manufacturer_req(code::kChannel)));
    EXPECT_EQ(firmware.mode(), Mode::Command);
    EXPECT_TRUE(firmware.echo());
    // The banner is the whole output, so the request that met the reset gets no confirmation. Echo
    // is on again, and the power-up count of 2 is the one in in_capi_mode plus the reset.
    EXPECT_EQ(drain(firmware), kBannerSt);
    EXPECT_EQ(firmware.counters().power_ups, 2u);
}

TEST(TaFirmware, FramesToTheHostCanBeLostOrCorrupted) {
    for (const char* site : {"ta.frame.drop", "ta.frame.corrupt"}) {
        SCOPED_TRACE(site);
        FaultPlan plan(3);
        FaultRule rule;
        rule.site = site;
        rule.line = "ta0";
        // The first occurrence is the CHANNEL confirmation: the text answers sent on the way to
        // CAPI mode do not count as frames.
        rule.occurrences = {1};
        // For the corrupt fault this is the offset of the byte to invert. Offset 12 is the low
        // byte of the function, hence the expected kChannel ^ 0xFF; the length is untouched, so
        // the frame still reads as one message.
        rule.value = 12;
        plan.add(rule);
        Firmware firmware = in_capi_mode(ByteOrder::Little, &plan);
        say(firmware, frame(manufacturer_req(code::kChannel)));
        const auto answers = messages_in(drain(firmware), ByteOrder::Little);
        if (std::string_view(site) == "ta.frame.drop") {
            EXPECT_TRUE(answers.empty());
            EXPECT_EQ(firmware.counters().frames_lost_out, 1u);
        } else {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(get32(answers[0], 12), code::kChannel ^ 0xFF);
        }
    }
}

TEST(TaFirmware, TranscriptKeepsBothDirectionsInOrder) {
    Firmware firmware({}, nullptr);
    // Switched on before power-up so that the banner becomes the first entry.
    firmware.keep_transcript(true);
    firmware.power_up();
    drain(firmware);
    say(firmware, "ATE0V1\r");
    drain(firmware);
    const auto& t = firmware.transcript();
    // Banner, command, reply: the echo and the OK are recorded together as one entry.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_TRUE(t[0].to_host);
    EXPECT_FALSE(t[1].to_host);
    EXPECT_EQ(std::string(t[1].bytes.begin(), t[1].bytes.end()), "ATE0V1\r");
    EXPECT_EQ(std::string(t[2].bytes.begin(), t[2].bytes.end()), "ATE0V1\r\r\nOK\r\n");
}

// The adapter keeps its own table of codes; it must agree with the names
// the host's side uses.
TEST(TaFirmware, AdapterCodesAgreeWithTheSharedTable) {
    // This list is kept by hand, so a code added to the adapter has its number compared only once
    // it is entered here.
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
        {code::kLoopOn, MANU_CARD_LOOP_ON},
        {code::kLoopOff, MANU_CARD_LOOP_OFF},
        {code::kProfile, MANU_CARD_PROFILE},
        {code::kConfiguration, MANU_CARD_CONFIGURATION},
        {code::kLogEnable, MANU_CARD_LOG_ENABLE},
        {code::kLogDisable, MANU_CARD_LOG_DISABLE},
        {code::kLogOption, MANU_CARD_LOG_OPTION},
        {code::kPlci, MANU_CARD_PLCI},
        {code::kVersion, MANU_CARD_VERSION},
        {code::kChannel, MANU_CARD_CHANNEL},
        {code::kGetPotsCtl, MANU_CARD_GET_POTS_CTL},
        {code::kPotsRingOn, MANU_CARD_POTS_RING_ON},
        {code::kPotsRingOff, MANU_CARD_POTS_RING_OFF},
        {code::kDialToneOn, MANU_CARD_DIAL_TONE_ON},
        {code::kDialToneOff, MANU_CARD_DIAL_TONE_OFF},
        {code::kBusyToneOn, MANU_CARD_BUSY_TONE_ON},
        {code::kBusyToneOff, MANU_CARD_BUSY_TONE_OFF},
        {code::kPotsDisc, MANU_CARD_POTS_DISC},
        {code::kPotsEvent, MANU_CARD_POTS_EVENT},
        {code::kStatistics, MANU_CARD_STATISTICS},
        {code::kLogData, MANU_CARD_LOG_DATA},
        {code::kDownloadReq, MANU_CARD_DOWNLOAD_REQ},
        {code::kDownloadData, MANU_CARD_DOWNLOAD_DATA},
        {code::kDownloadFinish, MANU_CARD_DOWNLOAD_FINISH},
        {code::kDownloadSuccess, MANU_CARD_DOWNLOAD_SUCCESS},
        {code::kDownloadAbort, MANU_CARD_DOWNLOAD_ABORT},
        {code::kAtCmdMode, MANU_CARD_ATCMD_MODE},
        {code::kBodSuspend, MANU_CARD_BOD_SUSPEND},
        {code::kBodResume, MANU_CARD_BOD_RESUME},
        {code::kLayer2Protocol, MANU_ORVA_LAYER2_PROT},
    };
    for (const auto& [model, shared] : pairs) {
        EXPECT_EQ(model, shared);
    }
    // The second check goes through the adapter's own table and compares names. Entries without a
    // name are skipped, and a mismatch prints the code's value.
    for (const AdapterCode& c : adapter_codes()) {
        if (!c.name.empty()) {
            EXPECT_EQ(std::string_view(manufacturer_function_name(c.value)), c.name) << c.value;
        }
    }
}

} // namespace
} // namespace orva::models::ta
