// The machine file's telephones: the section's faults named by place, the
// script played at its times on the jack, and the console's commands.
#include "orva/models/phones.h"

#include "orva/machine_desc/machine_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orva::models {
namespace {

// A jack that notes what the telephone does to it, with the time.
class NotingJack : public AnalogJack {
  public:
    // The kernel is held by reference for its clock, so the tests declare it before the jack.
    explicit NotingJack(kernel::Kernel& kernel) : kernel_(kernel) {}
    void set_off_hook(bool off_hook) override { note(off_hook ? "off" : "on"); }
    void press_digit(std::uint8_t code) override { note("key" + std::to_string(code)); }
    // The jack never rings, plays no tone and hands over no octets, which is why the console test
    // below expects "0 rings, hears undecided" throughout.
    bool ringing() const override { return false; }
    bool playing_tone() const override { return false; }
    void speak(std::span<const std::uint8_t>) override {}
    Octets take_heard() override { return {}; }

    std::vector<std::string> notes;

  private:
    // A note is the uptime in whole milliseconds and then the event: "1100 key12" is key code 12
    // pressed at 1100 ms.
    void note(const std::string& what) {
        notes.push_back(std::to_string(kernel_.uptime() / kMillisecond) + " " + what);
    }
    kernel::Kernel& kernel_;
};

// The section is given its place "/phones", with which the pointers in the errors begin. Text that
// is not JSON fails in the parser instead, with an exception that is no MachineError.
std::vector<PhoneSpec> read(const std::string& text) {
    return read_phones(machine_desc::RawSection{nlohmann::json::parse(text), "/phones"}, "m.json");
}

// Each text holds one fault, and the error must point to the narrowest place that shows it. An
// unknown member is named itself, a missing one by the place where it would stand, and a script
// step by its index from 0.
TEST(PhonesSection, FaultsAreNamedByTheirPlace) {
    struct Case {
        const char* text;
        const char* pointer;
    };
    // A jack used twice is blamed on the second telephone. The times lie just outside the range at
    // both ends: -1, and 86400001, which is one millisecond more than a day.
    const Case cases[] = {
        {R"([])", "/phones"},
        {R"({"desk": 1})", "/phones/desk"},
        {R"({"my desk": {"jack": "a"}})", "/phones/my desk"},
        {R"({"desk": {}})", "/phones/desk/jack"},
        {R"({"desk": {"jack": ""}})", "/phones/desk/jack"},
        {R"({"desk": {"jack": "a", "ring": 1}})", "/phones/desk/ring"},
        {R"({"desk": {"jack": "a"}, "hall": {"jack": "a"}})", "/phones/hall/jack"},
        {R"({"desk": {"jack": "a", "script": {}}})", "/phones/desk/script"},
        {R"({"desk": {"jack": "a", "script": [3]}})", "/phones/desk/script/0"},
        {R"({"desk": {"jack": "a", "script": [{"action": "lift"}]}})",
         "/phones/desk/script/0/at_ms"},
        {R"({"desk": {"jack": "a", "script": [{"at_ms": -1, "action": "lift"}]}})",
         "/phones/desk/script/0/at_ms"},
        {R"({"desk": {"jack": "a", "script": [{"at_ms": 86400001, "action": "lift"}]}})",
         "/phones/desk/script/0/at_ms"},
        {R"({"desk": {"jack": "a", "script": [{"at_ms": 1, "action": "jump"}]}})",
         "/phones/desk/script/0/action"},
        {R"({"desk": {"jack": "a", "script": [{"at_ms": 1, "action": "dial"}]}})",
         "/phones/desk/script/0/keys"},
        {R"({"desk": {"jack": "a", "script": [{"at_ms": 1, "action": "dial", "keys": "12x"}]}})",
         "/phones/desk/script/0/keys"},
        {R"({"desk": {"jack": "a", "script": [{"at_ms": 1, "action": "dial", "keys": ""}]}})",
         "/phones/desk/script/0/keys"},
        {R"({"desk": {"jack": "a", "script": [{"at_ms": 1, "action": "lift", "keys": "1"}]}})",
         "/phones/desk/script/0/keys"},
        {R"({"desk": {"jack": "a", "script": [{"at_ms": 1, "action": "lift", "by": 1}]}})",
         "/phones/desk/script/0/by"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            read(c.text);
            // Reached only if the faulty text was read without an error. The failure is not fatal,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const machine_desc::MachineError& error) {
            EXPECT_EQ(error.pointer(), c.pointer) << error.what();
        }
    }
    // 65 keys are one more than the 64 that the console names as its limit. The text is put
    // together here because the table holds only literals.
    std::string long_keys(65, '1');
    EXPECT_THROW(read(R"({"d": {"jack": "a", "script": [{"at_ms": 1, "action": "dial", "keys": ")" +
                      long_keys + "\"}]}}"),
                 machine_desc::MachineError);
}

// The actions run at their times, in time order (equal times as written);
// a dial presses its keys 100 ms apart; a flash is 100 ms on hook.
TEST(PhonesSection, TheScriptPlaysOnTheJackAtItsTimes) {
    // The telephones work through the kernel and the jack, so both are declared first and
    // destroyed last.
    kernel::Kernel kernel;
    NotingJack jack(kernel);
    // The hang-up is written first but is due last, so playing the steps as written would fail.
    // The function at the end finds the jack for an id and returns null for an unknown one.
    PhoneSet phones(kernel, read(R"({"desk": {"jack": "a", "script": [
        {"at_ms": 3000, "action": "hang_up"},
        {"at_ms": 1000, "action": "lift"},
        {"at_ms": 1000, "action": "dial", "keys": "2#"},
        {"at_ms": 2000, "action": "flash"}]}})"),
                    [&](const std::string& id) { return id == "a" ? &jack : nullptr; });
    // Four seconds go past the last action at 3000 ms.
    kernel.run_until(4 * kernel::kUnitsPerSecond);
    // Lift and dial share 1000 ms and keep their written order, so the handset is up before the
    // first key. The # follows 100 ms later as code 12, and the flash at 2000 gives "on" there and
    // "off" at 2100.
    EXPECT_EQ(jack.notes, (std::vector<std::string>{"1000 off", "1000 key2", "1100 key12",
                                                    "2000 on", "2100 off", "3000 on"}));
    EXPECT_EQ(phones.names(), std::vector<std::string>{"desk"});
}

// The section itself reads without fault; only the lookup of its jack finds nothing. That shows
// when the set is built, as invalid_argument and not as an error with a place in the file.
TEST(PhonesSection, ATelephoneNeedsABoardWithAJack) {
    kernel::Kernel kernel;
    EXPECT_THROW(PhoneSet(kernel, read(R"({"desk": {"jack": "b"}})"),
                          [](const std::string&) -> AnalogJack* { return nullptr; }),
                 std::invalid_argument);
}

// The lines run in order on one telephone, so its state carries over: it stays off hook from "desk
// lift" until "desk hang_up", whatever is refused in between.
TEST(PhonesSection, TheConsoleDrivesATelephoneByName) {
    kernel::Kernel kernel;
    NotingJack jack(kernel);
    PhoneSet phones(kernel, read(R"({"desk": {"jack": "a"}})"),
                    [&](const std::string&) { return &jack; });
    struct Case {
        const char* line;
        const char* answer;
    };
    const Case cases[] = {
        {"", ""},
        {"desk lift", "desk (jack a): off hook, 0 rings, hears undecided"},
        {"desk dial 5", "desk (jack a): off hook, 0 rings, hears undecided"},
        {"desk dial 5x", "desk: 'x' is no key (0-9, *, #, A-D)"},
        {"desk dial", "desk: 1 to 64 keys are needed"},
        {"desk jump", "desk: say lift, hang_up, flash, dial <keys> or status"},
        {"desk lift now", "desk: say lift, hang_up, flash, dial <keys> or status"},
        {"hall lift", "no telephone hall"},
        {"desk hang_up", "desk (jack a): on hook, 0 rings, hears undecided"},
        {"phones", "desk (jack a): on hook, 0 rings, hears undecided"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(phones.command(c.line), c.answer) << c.line;
        // Each line gets its own time, 200 ms after the one before: the first runs at 0, "desk
        // lift" at 200 and "desk hang_up", the ninth, at 1600.
        kernel.run_until(kernel.uptime() + 200 * kMillisecond);
    }
    // Refused lines leave no trace on the jack. "desk dial 5x" does not even press its valid 5,
    // since the keys are checked before the first is pressed.
    EXPECT_EQ(jack.notes, (std::vector<std::string>{"200 off", "400 key5", "1600 on"}));
}

} // namespace
} // namespace orva::models
