// The telephones of a machine file's "phones" section: each on the analog
// jack of a board, each with a script of actions at virtual times, and a
// text command to drive one by hand (orva-pc's console in paced mode).
//
//   "phones": {
//     "desk": { "jack": "alpha",
//               "script": [ { "at_ms": 1000, "action": "lift" },
//                           { "at_ms": 1600, "action": "dial", "keys": "21" },
//                           { "at_ms": 9000, "action": "flash" },
//                           { "at_ms": 12000, "action": "hang_up" } ] } }
//
// "jack" names the device whose board carries the port; the actions run in
// the order of their times (equal times in the order written), each at its
// time after boot; "dial" presses its keys one by one (Telephone::dial).
#pragma once

#include "orva/machine_desc/device.h"
#include "orva/models/phone.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orva::models {

enum class PhoneActionKind : std::uint8_t { Lift, HangUp, Flash, Dial };

struct PhoneAction {
    std::int64_t at = 0; // kernel time units after boot
    PhoneActionKind kind = PhoneActionKind::Lift;
    std::string keys; // Dial only
};

struct PhoneSpec {
    std::string name;
    std::string jack; // the device id
    std::vector<PhoneAction> script;
};

// The section read and checked; a fault throws MachineError naming its place.
std::vector<PhoneSpec> read_phones(const machine_desc::RawSection& section,
                                   const std::string& file);

class PhoneSet {
  public:
    // `jack_of` finds the analog jack of a device, null when it has none;
    // a phone on a device without one is refused (std::invalid_argument).
    PhoneSet(kernel::Kernel& kernel, std::vector<PhoneSpec> specs,
             const std::function<AnalogJack*(const std::string& device)>& jack_of);
    ~PhoneSet();
    PhoneSet(const PhoneSet&) = delete;
    PhoneSet& operator=(const PhoneSet&) = delete;

    Telephone* phone(std::string_view name);
    std::vector<std::string> names() const;

    // One console line: "<phone> lift", "<phone> hang_up", "<phone> flash",
    // "<phone> dial <keys>", "<phone> status", or "phones". The answer is
    // a line of text, also for a line that is not understood.
    std::string command(std::string_view line);
    // "desk (jack alpha): on hook, 2 rings, hears silence".
    std::string status(std::string_view name);

  private:
    struct Entry;
    std::vector<std::unique_ptr<Entry>> phones_;
};

} // namespace orva::models
