/*
 * Turns the JSON section for telephones into checked specs, builds a telephone on the named jack
 * for each, and drives them by script or by typed command. Reading stops at the first fault with
 * an error that gives its path. Each entry then plays its sorted script from a timer set for the
 * next action due. Commands go to the same telephone methods as the script and answer with a line
 * of text, so both can act on one telephone.
 */
#include "orva/models/phones.h"

#include "orva/machine_desc/machine_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace orva::models {

namespace {

using json = nlohmann::json;

// 24 hours.
constexpr std::int64_t kMaxAtMs = 86'400'000;
constexpr std::size_t kMaxKeys = 64;

struct ActionName {
    const char* name;
    PhoneActionKind kind;
};
constexpr ActionName kActions[] = {
    {"lift", PhoneActionKind::Lift},
    {"hang_up", PhoneActionKind::HangUp},
    {"flash", PhoneActionKind::Flash},
    {"dial", PhoneActionKind::Dial},
};

const ActionName* find_action(std::string_view name) {
    for (const ActionName& a : kActions) {
        if (name == a.name) {
            return &a;
        }
    }
    return nullptr;
}

// Keys the keypad has, 1 to kMaxKeys of them; the fault, or empty.
std::string check_keys(std::string_view keys) {
    if (keys.empty() || keys.size() > kMaxKeys) {
        return fmt::format("1 to {} keys are needed", kMaxKeys);
    }
    // Asking dtmf_code keeps this test in step with the key table that dialling uses; lower-case a
    // to d are refused.
    for (char k : keys) {
        if (!dtmf_code(k)) {
            return fmt::format("'{}' is no key (0-9, *, #, A-D)", k);
        }
    }
    return {};
}

// Holds what an error report needs, by reference, so the file name and base path must outlive it.
// fail does not return, which lets the readers use a value straight after its check.
struct Reader {
    const std::string& file;
    const std::string& base;
    [[noreturn]] void fail(const std::string& at, const std::string& what) const {
        throw machine_desc::MachineError(file, base + at, what);
    }
};

// Refuses the first field not in known, so a misspelt optional field such as script is reported
// instead of ignored.
void check_fields(const Reader& r, const json& o, const std::string& at,
                  std::initializer_list<const char*> known) {
    for (const auto& [key, value] : o.items()) {
        if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; })) {
            r.fail(at + "/" + key, "is not a field here");
        }
    }
}

PhoneAction read_action(const Reader& r, const json& a, const std::string& at) {
    if (!a.is_object()) {
        r.fail(at, "an action must be an object");
    }
    check_fields(r, a, at, {"at_ms", "action", "keys"});
    PhoneAction action;
    // The order of these tests matters: a const json must not be indexed with a missing key, so
    // contains comes first, and the type is checked before get.
    if (!a.contains("at_ms") || !a["at_ms"].is_number_integer() ||
        a["at_ms"].get<std::int64_t>() < 0 || a["at_ms"].get<std::int64_t>() > kMaxAtMs) {
        r.fail(at + "/at_ms",
               fmt::format("must be a whole number of milliseconds from 0 to {}", kMaxAtMs));
    }
    action.at = a["at_ms"].get<std::int64_t>() * kMillisecond;
    if (!a.contains("action") || !a["action"].is_string()) {
        r.fail(at + "/action", "must be one of lift, hang_up, flash, dial");
    }
    const ActionName* name = find_action(a["action"].get<std::string>());
    if (name == nullptr) {
        r.fail(at + "/action", "must be one of lift, hang_up, flash, dial");
    }
    action.kind = name->kind;
    if (action.kind == PhoneActionKind::Dial) {
        if (!a.contains("keys") || !a["keys"].is_string()) {
            r.fail(at + "/keys", "dial needs its keys as a string");
        }
        action.keys = a["keys"].get<std::string>();
        if (const std::string fault = check_keys(action.keys); !fault.empty()) {
            r.fail(at + "/keys", fault);
        }
    } else if (a.contains("keys")) {
        r.fail(at + "/keys", "only dial has keys");
    }
    return action;
}

} // namespace

std::vector<PhoneSpec> read_phones(const machine_desc::RawSection& section,
                                   const std::string& file) {
    const Reader r{file, section.pointer};
    const json& p = section.value;
    if (!p.is_object()) {
        r.fail("", "the phones must be an object of named telephones");
    }
    std::vector<PhoneSpec> out;
    // nlohmann::json keeps object keys sorted, so the telephones come in name order, not in file
    // order.
    for (const auto& [name, t] : p.items()) {
        const std::string at = "/" + name;
        // command splits its line at white space, so a name with a blank in it could not be typed
        // there.
        if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos) {
            r.fail(at, "a telephone's name is one word");
        }
        if (!t.is_object()) {
            r.fail(at, "a telephone must be an object");
        }
        check_fields(r, t, at, {"jack", "script"});
        PhoneSpec spec;
        spec.name = name;
        if (!t.contains("jack") || !t["jack"].is_string() || t["jack"].get<std::string>().empty()) {
            r.fail(at + "/jack", "must name the device whose analog port the telephone is on");
        }
        spec.jack = t["jack"].get<std::string>();
        // Two telephones may not share a jack; the fault is reported at the later one in name
        // order.
        for (const PhoneSpec& other : out) {
            if (other.jack == spec.jack) {
                r.fail(at + "/jack", "the jack of " + spec.jack + " has a telephone already");
            }
        }
        if (t.contains("script")) {
            const json& s = t["script"];
            if (!s.is_array()) {
                r.fail(at + "/script", "must be a list of actions");
            }
            for (std::size_t i = 0; i < s.size(); ++i) {
                spec.script.push_back(read_action(r, s[i], at + "/script/" + std::to_string(i)));
            }
            // play needs the script in time order. The stable sort keeps file order at equal
            // times, so a lift and then a dial, both at 0, stay that way round. Sorting after
            // reading lets error paths use the index in the file.
            std::stable_sort(
                spec.script.begin(), spec.script.end(),
                [](const PhoneAction& a, const PhoneAction& b) { return a.at < b.at; });
        }
        out.push_back(std::move(spec));
    }
    return out;
}

// One telephone and the timer that plays its script.
struct PhoneSet::Entry {
    // The timer's callback holds this, so an entry must stay at one address; phones_ keeps it
    // behind a unique_ptr. arm is called in the body, when next already has its starting value.
    Entry(kernel::Kernel& k, PhoneSpec s, AnalogJack& jack)
        : kernel(k), spec(std::move(s)), phone(k, jack), timer(k, [this] { play(); }) {
        arm();
    }
    void arm() {
        if (next < spec.script.size()) {
            // Script times count from uptime zero, not from the making of the telephone. An action
            // already past gets a delay of 0, not a negative one.
            const std::int64_t due = spec.script[next].at - kernel.uptime();
            timer.start(due > 0 ? due : 0);
        }
    }
    void play() {
        // Does what is due, then arms for the rest: with actions at 0, 0 and 2000 ms, a call at 0
        // does two and sets the timer for 2000 ms. next moves on before the action runs.
        while (next < spec.script.size() && spec.script[next].at <= kernel.uptime()) {
            act(spec.script[next++]);
        }
        arm();
    }
    void act(const PhoneAction& a) {
        switch (a.kind) {
        case PhoneActionKind::Lift:
            phone.lift();
            break;
        case PhoneActionKind::HangUp:
            phone.hang_up();
            break;
        case PhoneActionKind::Flash:
            phone.flash();
            break;
        case PhoneActionKind::Dial:
            phone.dial(a.keys);
            break;
        }
    }

    kernel::Kernel& kernel;
    PhoneSpec spec;
    Telephone phone;
    HardwareTimer timer;
    std::size_t next = 0;
};

PhoneSet::PhoneSet(kernel::Kernel& kernel, std::vector<PhoneSpec> specs,
                   const std::function<AnalogJack*(const std::string& device)>& jack_of) {
    for (PhoneSpec& spec : specs) {
        // A null jack ends construction with an exception, and the entries built so far are
        // destroyed.
        AnalogJack* jack = jack_of(spec.jack);
        if (jack == nullptr) {
            throw std::invalid_argument(
                fmt::format("the telephone {} is on {}, which has no board with an analog port",
                            spec.name, spec.jack));
        }
        phones_.push_back(std::make_unique<Entry>(kernel, std::move(spec), *jack));
    }
}

// Defined here, where Entry is complete, because unique_ptr needs the full type to delete it.
PhoneSet::~PhoneSet() = default;

// The set keeps ownership of the telephone; null means that none has this name.
Telephone* PhoneSet::phone(std::string_view name) {
    for (const auto& e : phones_) {
        if (e->spec.name == name) {
            return &e->phone;
        }
    }
    return nullptr;
}

std::vector<std::string> PhoneSet::names() const {
    std::vector<std::string> out;
    for (const auto& e : phones_) {
        out.push_back(e->spec.name);
    }
    return out;
}

// Gives a line such as: desk (jack line1): off hook, 1 ring, hears dial tone. An unknown name
// gives a message, not an exception.
std::string PhoneSet::status(std::string_view name) {
    for (const auto& e : phones_) {
        if (e->spec.name == name) {
            const Telephone& t = e->phone;
            return fmt::format("{} (jack {}): {}, {} ring{}, hears {}", e->spec.name, e->spec.jack,
                               t.off_hook() ? "off hook" : "on hook", t.rings(),
                               t.rings() == 1 ? "" : "s", heard_name(t.hears()));
        }
    }
    return fmt::format("no telephone {}", name);
}

std::string PhoneSet::command(std::string_view line) {
    std::istringstream in{std::string(line)};
    // Words missing from the line stay empty, and extra catches a fourth one.
    std::string name, verb, keys, extra;
    in >> name >> verb >> keys >> extra;
    if (name.empty()) {
        return "";
    }
    // With a second word, phones is looked up as a telephone's name instead.
    if (name == "phones" && verb.empty()) {
        std::string out;
        for (const auto& e : phones_) {
            out += (out.empty() ? "" : "; ") + status(e->spec.name);
        }
        return out.empty() ? "no telephones" : out;
    }
    Telephone* t = phone(name);
    if (t == nullptr) {
        return fmt::format("no telephone {}", name);
    }
    // dial may have one word after it and the other verbs none, so "desk dial 12 34" and "desk
    // lift now" are refused. dial without keys passes here and gets its answer from check_keys.
    const bool no_more = extra.empty() && (verb == "dial" || keys.empty());
    if (!no_more) {
        return fmt::format("{}: say lift, hang_up, flash, dial <keys> or status", name);
    }
    if (verb == "lift") {
        t->lift();
    } else if (verb == "hang_up") {
        t->hang_up();
    } else if (verb == "flash") {
        t->flash();
    } else if (verb == "dial") {
        if (const std::string fault = check_keys(keys); !fault.empty()) {
            return fmt::format("{}: {}", name, fault);
        }
        t->dial(keys);
    } else if (verb != "status") {
        // A name alone also ends here, as verb is then empty.
        return fmt::format("{}: say lift, hang_up, flash, dial <keys> or status", name);
    }
    // The answer shows the state after the action. Keys dialled on hook are dropped by the
    // telephone, and the answer then just says on hook.
    return status(name);
}

} // namespace orva::models
