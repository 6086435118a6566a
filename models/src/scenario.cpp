/*
 * Builds a simulated network from one JSON section and checks the values as it reads them. The
 * Network constructor makes the fault plan, the exchange, the lines, the subscribers, the faults
 * and the taps in this order, because later stages refer to earlier ones, as when a subscriber
 * names a line. The read functions turn nested objects into option structures. A bad value throws
 * through Reader with its JSON path, so a network is either complete or not constructed. The
 * remaining methods find a line and list names and capture files.
 */
#include "orva/models/scenario.h"

#include "orva/models/printed.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "orva/machine_desc/machine_error.h"

namespace orva::models {

namespace {
using nlohmann::json;

// Carries the file name and the JSON path of the section, so that an error points at the member
// concerned. The file is held by reference, so a Reader must not outlive the string it was made
// from.
struct Reader {
    const std::string& file;
    std::string base;
    // The path in at is relative to base and starts with a slash: base "/x" and at "/lines/0/kind"
    // report "/x/lines/0/kind". Since this does not return, code after a failed check can rely on
    // the condition it tested.
    [[noreturn]] void fail(const std::string& at, const std::string& what) const {
        throw machine_desc::MachineError(file, base + at, what);
    }
    // The default is returned as it stands, so it must already be in the unit that kMillisecond is
    // expressed in, not in milliseconds; a value from the file is multiplied into that unit. The
    // upper limit is one day.
    std::int64_t ms(const json& o, const char* key, const std::string& at, std::int64_t dflt) const {
        // The const operator[] of json requires the key to exist, so contains has to be asked
        // first, here and in the readers below.
        if (!o.contains(key)) {
            return dflt;
        }
        const json& v = o[key];
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0 ||
            v.get<std::int64_t>() > 86'400'000) {
            fail(at + "/" + key, "must be a whole number of milliseconds from 0 to 86400000");
        }
        return v.get<std::int64_t>() * kMillisecond;
    }
    // An absent optional member gives an empty string, the same as "" in the file, so callers that
    // must tell the two apart ask contains themselves. A missing required member is reported at
    // its parent, because it has no place of its own in the file.
    std::string text(const json& o, const char* key, const std::string& at, bool required) const {
        if (!o.contains(key)) {
            if (required) {
                fail(at, std::string("\"") + key + "\" is missing");
            }
            return {};
        }
        if (!o[key].is_string()) {
            fail(at + "/" + key, "must be a string");
        }
        return o[key].get<std::string>();
    }
};
// The "echo" switch of a B-channel peer, when given.
void read_echo(const Reader& r, const json& o, const std::string& at, bool& echo) {
    // An absent member leaves echo alone, so the value already in the caller's options stays in
    // force.
    if (o.contains("echo")) {
        if (!o["echo"].is_boolean()) {
            r.fail(at + "/echo", "must be true or false");
        }
        echo = o["echo"].get<bool>();
    }
}
// How a B-channel station acknowledges, when given: "acknowledge":
// "at_once" or "with_next_i_frame".
void read_acknowledgement(const Reader& r, const json& o, const std::string& at,
                          Acknowledgement& acknowledgement) {
    if (!o.contains("acknowledge")) {
        return;
    }
    // The member is known to be present here, so an empty string is a real value and ends in the
    // error below.
    const std::string way = r.text(o, "acknowledge", at, false);
    if (way == "at_once") {
        acknowledgement = Acknowledgement::AtOnce;
    } else if (way == "with_next_i_frame") {
        acknowledgement = Acknowledgement::WithNextIFrame;
    } else {
        r.fail(at + "/acknowledge", "must be \"at_once\" or \"with_next_i_frame\"");
    }
}
// A V.110 peer: { "rate": 9600, "data_bits": 8, "stop_bits": 1, "echo": true }.
v110::Options read_v110(const Reader& r, const json& o, const std::string& at) {
    if (!o.is_object()) {
        r.fail(at, "must be an object");
    }
    // Starts from the defaults of Options; members given in the file replace them one by one.
    v110::Options options;
    // The limits are compared in 64 bits before the value is narrowed to int, so a huge number is
    // refused instead of wrapping into the range.
    auto whole = [&](const char* key, int& field, int low, int high) {
        if (!o.contains(key)) {
            return;
        }
        const json& v = o[key];
        if (!v.is_number_integer() || v.get<std::int64_t>() < low || v.get<std::int64_t>() > high) {
            r.fail(at + "/" + key,
                   fmt::format("must be a whole number from {} to {}", low, high));
        }
        field = v.get<int>();
    };
    whole("rate", options.user_rate, 1200, 38400);
    // The range above lets 2401 through, but this lookup accepts just the rates that V.110 support
    // has. A rate left out is looked up too, through its default.
    if (!v110::rate(options.user_rate)) {
        r.fail(at + "/rate", "must be 1200, 2400, 4800, 9600, 14400, 19200 or 38400");
    }
    whole("data_bits", options.data_bits, 5, 8);
    whole("stop_bits", options.stop_bits, 1, 2);
    read_echo(r, o, at, options.echo);
    return options;
}
// A V.120 peer: { "echo": true, "frame_size": 259, "acknowledge":
// "at_once" }.
v120::Options read_v120(const Reader& r, const json& o, const std::string& at) {
    if (!o.is_object()) {
        r.fail(at, "must be an object");
    }
    v120::Options options;
    if (o.contains("frame_size")) {
        const json& v = o["frame_size"];
        // The comparison is signed, so a negative size is caught before the conversion to size_t
        // could turn it into a very large one.
        if (!v.is_number_integer() || v.get<std::int64_t>() < 1 ||
            v.get<std::int64_t>() > std::int64_t{v120::kMaxFrameData}) {
            r.fail(at + "/frame_size", "must be a whole number from 1 to 259");
        }
        options.frame_size = v.get<std::size_t>();
    }
    read_echo(r, o, at, options.echo);
    read_acknowledgement(r, o, at, options.acknowledgement);
    return options;
}

// The endpoints of a North-American line: "endpoints" (SPID and directory
// number each), "spid_answer", "alerting_first" and "offer_on_link".
// A member that is a whole number from `low` to `high`, if given.
std::optional<int> optional_whole(const Reader& r, const json& o, const std::string& at,
                                  const char* key, int low, int high) {
    // Keeps absent (nullopt) apart from wrong (an error), so a caller can hold on to its own
    // default with value_or or an if.
    if (!o.contains(key)) {
        return std::nullopt;
    }
    const json& v = o[key];
    if (!v.is_number_integer() || v.get<std::int64_t>() < low || v.get<std::int64_t>() > high) {
        r.fail(at + "/" + key, fmt::format("must be a whole number from {} to {}", low, high));
    }
    return v.get<int>();
}

// A member that is true or false, if given.
void optional_flag(const Reader& r, const json& o, const std::string& at, const char* key,
                   bool& field) {
    // When the member is absent the field is not touched, so the caller sets the default before
    // the call.
    if (o.contains(key)) {
        if (!o[key].is_boolean()) {
            r.fail(at + "/" + key, "must be true or false");
        }
        field = o[key].get<bool>();
    }
}

// An X.25 network: { "echo": true, "packet_size": 128, "max_packet_size":
// 1024, "window": 2, "channels": 4, "lowest_channel": 1, "restart": true,
// "establish_link": false, "refuse_cause": 1, "address": "4711" }, every
// member optional.
x25::Options read_x25(const Reader& r, const json& o, const std::string& at) {
    if (!o.is_object()) {
        r.fail(at, "must be an object");
    }
    x25::Options options;
    // Binds the reader, the object and the path, so that the calls below show just the member and
    // its limits. Each value_or falls back on what options already holds.
    auto whole = [&](const char* key, int low, int high) {
        return optional_whole(r, o, at, key, low, high);
    };
    auto flag = [&](const char* key, bool& field) { optional_flag(r, o, at, key, field); };
    options.packet_size = whole("packet_size", 16, 4096).value_or(options.packet_size);
    options.max_packet_size = whole("max_packet_size", 16, 4096).value_or(options.max_packet_size);
    options.window = whole("window", 1, 7).value_or(options.window);
    // Logical channel numbers have 12 bits, which gives the limit 4095 here and for
    // lowest_channel. These limits look at one member at a time.
    options.channels = whole("channels", 1, 4095).value_or(options.channels);
    options.lowest_channel = static_cast<std::uint16_t>(
        whole("lowest_channel", 1, 4095).value_or(options.lowest_channel));
    if (auto c = whole("refuse_cause", 0, 255)) {
        options.refuse_cause = static_cast<std::uint8_t>(*c);
    }
    flag("echo", options.echo);
    flag("restart", options.restart_on_link_up);
    flag("establish_link", options.establish_link);
    if (o.contains("address")) {
        // The required flag has no effect, since the member is known to be present. An empty
        // string passes the digit test, because all_of holds for no characters, and sets an empty
        // address.
        const std::string a = r.text(o, "address", at, true);
        if (a.size() > x25::kMaxAddressDigits ||
            !std::all_of(a.begin(), a.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
            r.fail(at + "/address", "an X.25 address is up to 15 digits");
        }
        options.address = a;
    }
    try {
        // A trial peer that is destroyed at once. Its constructor throws invalid_argument for
        // options it does not accept, and catching that here gives the message the path of the
        // object in the file.
        x25::Peer check(options);
    } catch (const std::invalid_argument& e) {
        r.fail(at, e.what());
    }
    return options;
}

// An X.75 station: { "caller": false, "modulo": 8, "window": 7,
// "frame_size": 2048, "two_octet_address": true, "echo": false,
// "messages": 0, "message_size": 100, "seed": 1, "acknowledge": "at_once" },
// every member optional.
x75::Options read_x75(const Reader& r, const json& o, const std::string& at) {
    if (!o.is_object()) {
        r.fail(at, "must be an object");
    }
    x75::Options options;
    // The last argument points to a member of whatever number type Options uses, and the value is
    // cast to that type. The limits passed in therefore have to fit the member.
    auto whole = [&](const char* key, int low, int high, auto field) {
        if (auto v = optional_whole(r, o, at, key, low, high)) {
            *field = static_cast<std::remove_reference_t<decltype(*field)>>(*v);
        }
    };
    whole("modulo", 8, 128, &options.modulo);
    whole("window", 1, 127, &options.window);
    whole("frame_size", 3, 4096, &options.frame_size);
    whole("messages", 0, 65535, &options.messages);
    whole("message_size", 2, 4096, &options.message_size);
    whole("seed", 0, 1 << 30, &options.seed);
    optional_flag(r, o, at, "caller", options.caller);
    optional_flag(r, o, at, "establish_link", options.establish_link);
    optional_flag(r, o, at, "two_octet_address", options.two_octet_address);
    optional_flag(r, o, at, "echo", options.echo);
    read_acknowledgement(r, o, at, options.acknowledgement);
    try {
        // As with X.25, building a peer tests the options taken together, after the single limits
        // have passed.
        x75::Peer check(options);
    } catch (const std::invalid_argument& e) {
        r.fail(at, e.what());
    }
    return options;
}

// A PPP server: { "name": "isp", "authenticate": "pap" | "chap" | "none",
// "accounts": { "user": "secret" }, "user": "", "secret": "",
// "address": "10.0.0.1", "peer_address": "10.0.0.2", "mru": 1500,
// "pfc": false, "acfc": false, "echo": true, "restart_ms": 3000,
// "silent_to_terminate": false, "wrong_secret": false,
// "extra_option": [type, value...], "lose": 0.0, "corrupt": 0.0,
// "seed": 1, "cbcp": false, "ccp": false, "multilink": { "mrru": 1524,
// "short_sequence": false, "endpoint": [class, address...],
// "link_discriminator": 7, "router": "name" } }, every member optional.
// Credentials are the machine file's. The servers whose multilink names
// one router share it: their links join its bundles.
std::uint32_t read_ip(const Reader& r, const json& o, const std::string& at, const char* key) {
    // An absent or empty address gives 0, the same number as 0.0.0.0.
    const std::string text = r.text(o, key, at, false);
    if (text.empty()) {
        return 0;
    }
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t at_char = 0;
    // The position may equal the text size, so that a trailing dot yields one more, empty part,
    // which is refused. A fifth part ends the loop, and the count after it then refuses the
    // address: 1.2.3.4.5 stops with parts at 5.
    while (at_char <= text.size() && parts < 5) {
        std::size_t end = text.find('.', at_char);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string part = text.substr(at_char, end - at_char);
        // The length and digit tests come before stoi, so it gets one to three digits and can
        // neither overflow nor throw.
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
            std::stoi(part) > 255) {
            r.fail(at + "/" + key, "must be an IPv4 address such as 10.0.0.1");
        }
        address = address << 8 | static_cast<std::uint32_t>(std::stoi(part));
        ++parts;
        at_char = end + 1;
    }
    if (parts != 4) {
        r.fail(at + "/" + key, "must be an IPv4 address such as 10.0.0.1");
    }
    return address;
}

void read_ppp(const Reader& r, const json& o, const std::string& at, Behaviour& b) {
    if (!o.is_object()) {
        r.fail(at, "must be an object");
    }
    orva::ppp::Config c;
    // Asks contains so that an empty name in the file stays empty and just an absent one becomes
    // "isp".
    c.name = o.contains("name") ? r.text(o, "name", at, false) : "isp";
    // Echo is on for this peer unless the file turns it off, so this has to stand before the flag
    // is read below.
    c.echo = true;
    // An absent value, an empty one and "none" are treated alike: authenticate keeps the default
    // of Config.
    const std::string auth = r.text(o, "authenticate", at, false);
    if (auth == "pap") {
        c.authenticate = orva::ppp::Auth::Pap;
    } else if (auth == "chap") {
        c.authenticate = orva::ppp::Auth::Chap;
    } else if (!auth.empty() && auth != "none") {
        r.fail(at + "/authenticate", "must be \"pap\", \"chap\" or \"none\"");
    }
    if (o.contains("accounts")) {
        const json& a = o["accounts"];
        if (!a.is_object()) {
            r.fail(at + "/accounts", "must be an object of names and secrets");
        }
        // PAP sends a name and a secret each behind a one-octet length, so 255 characters are the
        // most it can carry. The same limit is put on user and secret below.
        for (const auto& [name, secret] : a.items()) {
            if (!secret.is_string() || name.size() > 255 || secret.get<std::string>().size() > 255) {
                r.fail(at + "/accounts/" + name, "must be a secret of at most 255 characters");
            }
            c.accounts[name] = secret.get<std::string>();
        }
    }
    c.user = r.text(o, "user", at, false);
    c.secret = r.text(o, "secret", at, false);
    if (c.user.size() > 255 || c.secret.size() > 255) {
        r.fail(at, "a name or secret has at most 255 characters");
    }
    c.address = read_ip(r, o, at, "address");
    c.peer_address = read_ip(r, o, at, "peer_address");
    if (auto v = optional_whole(r, o, at, "mru", 128, 1500)) {
        c.mru = static_cast<std::uint16_t>(*v);
    }
    // One member seeds both the engine and the channel faults. Without it each keeps its own
    // default seed.
    if (auto v = optional_whole(r, o, at, "seed", 0, 1 << 30)) {
        c.seed = static_cast<std::uint32_t>(*v);
        b.ppp_faults.seed = c.seed;
    }
    c.restart = r.ms(o, "restart_ms", at, c.restart);
    optional_flag(r, o, at, "pfc", c.pfc);
    optional_flag(r, o, at, "acfc", c.acfc);
    optional_flag(r, o, at, "echo", c.echo);
    optional_flag(r, o, at, "silent_to_terminate", c.silent_to_terminate);
    optional_flag(r, o, at, "wrong_secret", c.wrong_secret);
    if (o.contains("extra_option")) {
        const json& x = o["extra_option"];
        if (!x.is_array() || x.empty() || x.size() > 255) {
            r.fail(at + "/extra_option", "must be an array of octets: the type, then the value");
        }
        Octets option;
        for (const json& v : x) {
            if (!v.is_number_integer() || v.get<int>() < 0 || v.get<int>() > 255) {
                r.fail(at + "/extra_option", "must be an array of octets: the type, then the value");
            }
            option.push_back(static_cast<std::uint8_t>(v.get<int>()));
        }
        c.extra_option = option;
    }
    // Whole numbers are accepted beside fractions, so 0 and 1 may be written plainly.
    // ChannelPeer::send skips the draw at 0, and at 1 its draw from 0 up to 1 falls below the
    // limit for each frame.
    auto chance = [&](const char* key, double& field) {
        if (!o.contains(key)) {
            return;
        }
        if (!o[key].is_number() || o[key].get<double>() < 0 || o[key].get<double>() > 1) {
            r.fail(at + "/" + key, "must be a chance from 0 to 1");
        }
        field = o[key].get<double>();
    };
    chance("lose", b.ppp_faults.lose);
    chance("corrupt", b.ppp_faults.corrupt);
    optional_flag(r, o, at, "cbcp", c.cbcp);
    optional_flag(r, o, at, "ccp", c.ccp);
    if (o.contains("multilink")) {
        const json& m = o["multilink"];
        const std::string mat = at + "/multilink";
        if (!m.is_object()) {
            r.fail(mat, "must be an object");
        }
        orva::ppp::Multilink ml;
        if (auto v = optional_whole(r, m, mat, "mrru", 128, 65535)) {
            ml.mrru = static_cast<std::uint16_t>(*v);
        }
        optional_flag(r, m, mat, "short_sequence", ml.short_sequence);
        if (m.contains("endpoint")) {
            const json& e = m["endpoint"];
            const char* what = "must be an array of octets: the class, then the address";
            // One class octet and at most 20 address octets make 21.
            if (!e.is_array() || e.empty() || e.size() > 21) {
                r.fail(mat + "/endpoint", what);
            }
            Octets endpoint;
            for (const json& v : e) {
                if (!v.is_number_integer() || v.get<int>() < 0 || v.get<int>() > 255) {
                    r.fail(mat + "/endpoint", what);
                }
                endpoint.push_back(static_cast<std::uint8_t>(v.get<int>()));
            }
            ml.endpoint = endpoint;
        }
        if (auto v = optional_whole(r, m, mat, "link_discriminator", 0, 65535)) {
            ml.link_discriminator = static_cast<std::uint16_t>(*v);
        }
        // Just the name is stored here; an empty one stands for a multilink without a named
        // router.
        b.ppp_router = m.contains("router") ? r.text(m, "router", mat, false) : "";
        // Assigned even when the object is empty, so "multilink": {} passes on the defaults of
        // Multilink.
        c.multilink = ml;
    }
    b.ppp = c;
}

std::optional<UsLine> read_us_line(const Reader& r, const json& l, const std::string& at,
                                   const std::optional<SwitchProfile>& family) {
    // The members that belong to a line with endpoints. The list serves both to notice them and to
    // report the one that is out of place, so a new member of this kind has to be added here too.
    static const char* kKeys[] = {"endpoints", "spid_answer", "alerting_first", "offer_on_link"};
    const bool any = std::any_of(std::begin(kKeys), std::end(kKeys),
                                 [&](const char* key) { return l.contains(key); });
    // Without these members there is no UsLine, and the constructor then does not call configure
    // for the line.
    if (!any) {
        return std::nullopt;
    }
    // At least one key is present at this point, so the loop finds it and throws. Below this block
    // family is therefore set and has an endpoint procedure.
    if (!family || family->endpoints == EndpointProcedure::None) {
        for (const char* key : kKeys) {
            if (l.contains(key)) {
                r.fail(at + "/" + key, "only a line of switch \"5ESS\", \"NI\" or \"DMS100\" "
                                       "has endpoints");
            }
        }
    }
    UsLine us;
    if (l.contains("endpoints")) {
        const json& list = l["endpoints"];
        // An empty array is accepted and gives a UsLine without endpoints.
        if (!list.is_array() || list.size() > 2) {
            r.fail(at + "/endpoints", "must be an array of at most two endpoints");
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string e_at = at + "/endpoints/" + std::to_string(i);
            if (!list[i].is_object()) {
                r.fail(e_at, "an endpoint must be an object");
            }
            UsEndpoint e;
            e.spid = r.text(list[i], "spid", e_at, true);
            if (e.spid.empty() || e.spid.size() > 20 ||
                e.spid.find_first_not_of("0123456789") != std::string::npos) {
                r.fail(e_at + "/spid", "a SPID is 1 to 20 digits");
            }
            e.number = r.text(list[i], "number", e_at, true);
            if (e.number.empty() || e.number.size() > 20 ||
                e.number.find_first_not_of("0123456789") != std::string::npos) {
                r.fail(e_at + "/number", "a number is 1 to 20 digits");
            }
            // Two endpoints need different SPIDs but may share a directory number, for which the
            // constructor then adds at most one subscriber.
            for (const UsEndpoint& other : us.endpoints) {
                if (other.spid == e.spid) {
                    r.fail(e_at + "/spid", "SPID " + e.spid + " is given twice");
                }
            }
            us.endpoints.push_back(std::move(e));
        }
    }
    if (l.contains("spid_answer")) {
        const std::string name = r.text(l, "spid_answer", at, false);
        const auto answer = spid_answer(name);
        if (!answer) {
            r.fail(at + "/spid_answer", "unknown SPID answer \"" + name + "\"");
        }
        us.spid_answer = *answer;
    }
    // Each key is paired with a pointer to its field, so the write goes into us although the loop
    // works on copies of the pairs. Absent flags keep the defaults of UsLine.
    for (auto [key, flag] : {std::pair{"alerting_first", &us.alerting_first},
                             std::pair{"offer_on_link", &us.offer_on_link}}) {
        if (l.contains(key)) {
            if (!l[key].is_boolean()) {
                r.fail(at + "/" + key, "must be true or false");
            }
            *flag = l[key].get<bool>();
        }
    }
    return us;
}
} // namespace

// The file name serves the error messages, default_seed applies when the section gives no seed,
// and tap_base is the directory that captures go under; an empty one means there is no run
// directory to stay in. Members that none of the readers asks for are passed over without an
// error.
Network::Network(kernel::Kernel& kernel, const machine_desc::RawSection& section,
                 const std::string& file, std::uint64_t default_seed,
                 const std::filesystem::path& tap_base) {
    Reader r{file, section.pointer};
    const json& n = section.value;
    if (!n.is_object()) {
        r.fail("", "the network must be an object");
    }
    std::uint64_t seed = default_seed;
    if (n.contains("seed")) {
        // The unsigned test refuses both -1 and 1.5 and still admits the full 64-bit range.
        if (!n["seed"].is_number_unsigned()) {
            r.fail("/seed", "must be a non-negative whole number");
        }
        seed = n["seed"].get<std::uint64_t>();
    }
    // Has to exist before the exchange and the lines, which are both given a pointer to it.
    faults_ = std::make_unique<FaultPlan>(seed);
    exchange_ = std::make_unique<Exchange>(kernel, ExchangeTimers{}, faults_.get());
    // The tests run from presence to type to size, so a missing member is not indexed. A network
    // without lines is refused even if it has subscribers.
    if (!n.contains("lines") || !n["lines"].is_array() || n["lines"].empty()) {
        r.fail("/lines", "at least one line is needed");
    }
    for (std::size_t i = 0; i < n["lines"].size(); ++i) {
        const std::string at = "/lines/" + std::to_string(i);
        const json& l = n["lines"][i];
        if (!l.is_object()) {
            r.fail(at, "a line must be an object");
        }
        LineConfig cfg;
        const std::string kind = r.text(l, "kind", at, false);
        if (kind.empty() || kind == "bus") {
            cfg.kind = LineKind::Bus;
        } else if (kind == "point-to-point") {
            cfg.kind = LineKind::PointToPoint;
        } else if (kind == "u") {
            cfg.kind = LineKind::U;
        } else {
            r.fail(at + "/kind", "unknown line kind \"" + kind + "\"");
        }
        // When the member is absent, the default is cut down to whole milliseconds by the integer
        // division; a value from the file is whole already.
        cfg.info_delay = r.ms(l, "info_delay_ms", at, cfg.info_delay / kMillisecond * kMillisecond);
        cfg.deactivation_delay = r.ms(l, "deactivation_delay_ms", at, cfg.deactivation_delay);
        // Refuses the delay just when the file gives it for another kind of line. The reads below
        // run for each kind and then simply return the defaults.
        for (const char* key : {"u_wakeup_delay_ms", "u_training_delay_ms"}) {
            if (l.contains(key) && cfg.kind != LineKind::U) {
                r.fail(at + "/" + key, "only a U interface has this delay");
            }
        }
        cfg.u_wakeup_delay = r.ms(l, "u_wakeup_delay_ms", at, cfg.u_wakeup_delay);
        cfg.u_training_delay = r.ms(l, "u_training_delay_ms", at, cfg.u_training_delay);
        const std::string name = r.text(l, "name", at, true);
        // The vector holds the lines accepted so far, so a repeated name is caught at its second
        // use. Names must differ because the exchange settings, the subscribers and the faults
        // refer to a line by name.
        for (const auto& existing : lines_) {
            if (existing->name() == name) {
                r.fail(at + "/name", "line \"" + name + "\" is named twice");
            }
        }
        // The switch family the exchange plays on this line.
        std::optional<SwitchProfile> family;
        // An absent or empty member leaves family empty, and the exchange is given it like that.
        if (const std::string f = r.text(l, "switch", at, false); !f.empty()) {
            family = switch_profile(f);
            if (!family) {
                r.fail(at + "/switch", "unknown switch family \"" + f + "\"");
            }
        }
        // A point-to-point line may run one fixed TEI without TEI management.
        std::optional<std::uint8_t> fixed_tei;
        if (l.contains("fixed_tei")) {
            if (cfg.kind != LineKind::PointToPoint) {
                r.fail(at + "/fixed_tei", "only a point-to-point line has a fixed TEI");
            }
            // The type test comes first, so that a negative number does not reach the conversion.
            // TEIs from 64 on belong to automatic assignment, so the limit itself is refused.
            if (!l["fixed_tei"].is_number_unsigned() ||
                l["fixed_tei"].get<std::uint64_t>() >= lapd::kTeiFirstAutomatic) {
                r.fail(at + "/fixed_tei", "a fixed TEI is a number from 0 to 63");
            }
            fixed_tei = static_cast<std::uint8_t>(l["fixed_tei"].get<std::uint64_t>());
        }
        // X.25 on the D channel: the terminal's SAPI-16 link on a fixed TEI.
        std::optional<std::uint8_t> packet_tei;
        // Unlike fixed_tei, this is accepted for each kind of line.
        if (l.contains("packet_tei")) {
            if (!l["packet_tei"].is_number_unsigned() ||
                l["packet_tei"].get<std::uint64_t>() >= lapd::kTeiFirstAutomatic) {
                r.fail(at + "/packet_tei", "a packet TEI is a number from 0 to 63");
            }
            packet_tei = static_cast<std::uint8_t>(l["packet_tei"].get<std::uint64_t>());
        }
        // Has to come before add_line, because family is moved into the exchange there.
        std::optional<UsLine> us = read_us_line(r, l, at, family);
        // The line sits behind a unique_ptr, so its address holds while the vector grows. The
        // exchange, the taps and the scheduled faults are given references or pointers to it.
        lines_.push_back(std::make_unique<Line>(kernel, name, cfg, faults_.get()));
        // The settings that follow name the line instead of passing it, so the exchange has to be
        // told of the line first.
        exchange_->add_line(*lines_.back(), std::move(family));
        if (fixed_tei) {
            exchange_->set_fixed_tei(name, *fixed_tei);
        }
        if (packet_tei) {
            exchange_->set_packet_tei(name, *packet_tei);
        }
        if (us) {
            exchange_->us().configure(name, std::move(*us));
        }
    }
    // Used for subscribers and faults, which are read after the whole line list, so they may name
    // a line at whatever position it has.
    const auto known_line = [this](const std::string& name) {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const auto& l) { return l->name() == name; });
    };
    if (n.contains("subscribers")) {
        if (!n["subscribers"].is_array()) {
            r.fail("/subscribers", "must be an array");
        }
        for (std::size_t i = 0; i < n["subscribers"].size(); ++i) {
            const std::string at = "/subscribers/" + std::to_string(i);
            const json& s = n["subscribers"][i];
            if (!s.is_object()) {
                r.fail(at, "a subscriber must be an object");
            }
            Subscriber sub;
            sub.number = r.text(s, "number", at, true);
            if (sub.number.empty() || sub.number.size() > 20 ||
                sub.number.find_first_not_of("0123456789*#") != std::string::npos) {
                // '*' and '#' make service codes.
                r.fail(at + "/number", "a number is 1 to 20 digits, '*' or '#'");
            }
            sub.line = r.text(s, "line", at, false);
            // An empty line name is not an error by itself, but the subscriber then needs a
            // behaviour, as the next check demands.
            if (!sub.line.empty() && !known_line(sub.line)) {
                r.fail(at + "/line", "no line \"" + sub.line + "\"");
            }
            const std::string b = r.text(s, "behaviour", at, false);
            if (b.empty()) {
                if (sub.line.empty()) {
                    r.fail(at, "a subscriber needs a line or a behaviour");
                }
            } else {
                const auto kind = printed::behaviour_named(b);
                // The table also holds "terminal", which is refused here: a subscriber whose
                // terminals answer is written with a line and without a behaviour.
                if (kind && *kind != BehaviourKind::Terminal) {
                    sub.behaviour.kind = *kind;
                } else {
                    r.fail(at + "/behaviour", "unknown behaviour \"" + b + "\"");
                }
                if (!sub.line.empty() && sub.behaviour.kind != BehaviourKind::Clear) {
                    r.fail(at + "/behaviour", "the terminals of line \"" + sub.line +
                                                  "\" answer for " + sub.number +
                                                  "; only \"clear\" goes with a line");
                }
            }
            if (s.contains("subaddress")) {
                const std::string sa = r.text(s, "subaddress", at, false);
                // An NSAP subaddress holds 19 IA5 characters after its AFI.
                if (sa.empty() || sa.size() > 19 || std::any_of(sa.begin(), sa.end(), [](char c) {
                        // A byte from 0x80 up is refused either way: as a signed char it is below
                        // 0x20, as an unsigned one above 0x7e.
                        return c < 0x20 || c > 0x7e;
                    })) {
                    r.fail(at + "/subaddress", "a subaddress is 1 to 19 printable characters");
                }
                sub.subaddress = sa;
            }
            // The number and the subaddress have to be unique as a pair. Number 4711 without a
            // subaddress and 4711 with subaddress A may stand side by side, since an empty
            // optional differs from a set one.
            for (const auto& other : exchange_->subscribers()) {
                if (other.number == sub.number && other.subaddress == sub.subaddress) {
                    r.fail(at + "/number",
                           "number " + sub.number +
                               (sub.subaddress ? " with subaddress " + *sub.subaddress : "") +
                               " is given twice");
                }
            }
            // A B-channel peer answers the call: at most one per subscriber.
            if (s.contains("v110")) {
                sub.behaviour.v110 = read_v110(r, s["v110"], at + "/v110");
            }
            if (s.contains("v120")) {
                sub.behaviour.v120 = read_v120(r, s["v120"], at + "/v120");
            }
            if (s.contains("x25")) {
                sub.behaviour.x25 = read_x25(r, s["x25"], at + "/x25");
            }
            if (s.contains("x75")) {
                sub.behaviour.x75 = read_x75(r, s["x75"], at + "/x75");
            }
            if (s.contains("ppp")) {
                read_ppp(r, s["ppp"], at + "/ppp", sub.behaviour);
            }
            // Counts each kind as 0 or 1, so that the rules below can be put as arithmetic on one
            // number.
            const int peers = int{sub.behaviour.v110.has_value()} + int{sub.behaviour.v120.has_value()} +
                              int{sub.behaviour.x25.has_value()} + int{sub.behaviour.x75.has_value()} +
                              int{sub.behaviour.ppp.has_value()};
            if (peers > 0 && sub.behaviour.kind != BehaviourKind::Answer) {
                r.fail(at, "a V.110, V.120, X.25, X.75 or PPP peer goes with \"answer\"");
            }
            // PPP goes on the channel's HDLC framing or inside X.75 or V.120.
            const bool carried = sub.behaviour.ppp && (sub.behaviour.x75 || sub.behaviour.v120);
            // PPP inside X.75 counts 2 less 1 carried, which is 1 and passes. PPP with both X.75
            // and V.120 counts 3 less 1, which is 2 and fails, and so does V.110 beside X.25 with
            // 2 less 0.
            if (peers - int{carried} > 1) {
                r.fail(at, "a subscriber has one B-channel peer: V.110, V.120, X.25, X.75 or "
                           "PPP, or PPP inside X.75 or V.120");
            }
            if (carried &&
                (sub.behaviour.ppp_faults.lose > 0 || sub.behaviour.ppp_faults.corrupt > 0)) {
                r.fail(at + "/ppp", "frames are lost or corrupted on the HDLC framing; X.75 and "
                                    "V.120 repeat theirs");
            }
            sub.behaviour.after = r.ms(s, "after_ms", at, 0);
            sub.behaviour.call_back_after = r.ms(s, "calls_back_after_ms", at, 0);
            // Zero stands for no call back even when it is written out, so 0 together with a line
            // passes.
            if (sub.behaviour.call_back_after > 0 && !sub.line.empty()) {
                r.fail(at + "/calls_back_after_ms",
                       "the terminals of line \"" + sub.line + "\" place their own calls");
            }
            if (s.contains("cause")) {
                if (!s["cause"].is_number_integer() || s["cause"].get<int>() < 1 ||
                    s["cause"].get<int>() > 127) {
                    r.fail(at + "/cause", "a cause is 1 to 127");
                }
                sub.behaviour.cause = static_cast<std::uint8_t>(s["cause"].get<int>());
            }
            // Moved from at the very end, since the checks above still read sub for their
            // messages. The next subscriber is compared with this one through the exchange's list.
            exchange_->add_subscriber(std::move(sub));
        }
    }
    // The directory numbers of the endpoints ring their line unless a
    // subscriber has the number already.
    for (const auto& l : lines_) {
        // The lookup gives null for a line that was not configured, and the loop then runs over an
        // empty list.
        const UsLine* us = exchange_->us().config(l->name());
        for (const UsEndpoint& e : us ? us->endpoints : std::vector<UsEndpoint>{}) {
            const auto& all = exchange_->subscribers();
            // Compares the number alone, whatever the line or subaddress, so an entry from the
            // file takes precedence over the one made here. If two endpoints share a number, the
            // second finds the entry of the first and adds nothing. This has to run after the
            // subscribers are read.
            if (std::none_of(all.begin(), all.end(),
                             [&](const Subscriber& s) { return s.number == e.number; })) {
                exchange_->add_subscriber(Subscriber{e.number, l->name(), std::nullopt, {}});
            }
        }
    }
    if (n.contains("faults")) {
        if (!n["faults"].is_array()) {
            r.fail("/faults", "must be an array");
        }
        for (std::size_t i = 0; i < n["faults"].size(); ++i) {
            const std::string at = "/faults/" + std::to_string(i);
            const json& f = n["faults"][i];
            if (!f.is_object()) {
                r.fail(at, "a fault must be an object");
            }
            FaultRule rule;
            rule.site = r.text(f, "site", at, true);
            const auto sites = printed::fault_sites();
            if (std::find(sites.begin(), sites.end(), rule.site) == sites.end()) {
                r.fail(at + "/site", "unknown fault site \"" + rule.site + "\"");
            }
            if (f.contains("line")) {
                rule.line = r.text(f, "line", at, false);
                if (!known_line(*rule.line)) {
                    r.fail(at + "/line", "no line \"" + *rule.line + "\"");
                }
            }
            // Without a direction the rule keeps the default of FaultRule.
            const std::string dir = r.text(f, "direction", at, false);
            if (dir == "up") {
                rule.direction = Direction::ToNetwork;
            } else if (dir == "down") {
                rule.direction = Direction::ToTerminal;
            } else if (!dir.empty()) {
                r.fail(at + "/direction", "must be \"up\" or \"down\"");
            }
            // The member at lists occurrence numbers, while at_ms below is a time; they fill
            // occurrences and at, which are separate fields of the rule.
            if (f.contains("at")) {
                if (!f["at"].is_array()) {
                    r.fail(at + "/at", "must be an array of occurrence numbers");
                }
                for (const auto& v : f["at"]) {
                    if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0) {
                        r.fail(at + "/at", "occurrences count from 1");
                    }
                    rule.occurrences.push_back(v.get<std::uint64_t>());
                }
            }
            if (f.contains("probability")) {
                if (!f["probability"].is_number() || f["probability"].get<double>() < 0 ||
                    f["probability"].get<double>() > 1) {
                    r.fail(at + "/probability", "must be from 0 to 1");
                }
                rule.probability = f["probability"].get<double>();
            }
            rule.delay = r.ms(f, "delay_ms", at, 0);
            rule.at = r.ms(f, "at_ms", at, 0);
            rule.duration = r.ms(f, "duration_ms", at, 0);
            if (rule.site == "exchange.d.octets") {
                // The line is needed further down, where its name is copied into the action
                // without another test.
                if (!rule.line) {
                    r.fail(at, "octets on D name their line");
                }
                if (!f.contains("octets") || !f["octets"].is_array()) {
                    r.fail(at + "/octets", "must be an array of octets");
                }
                for (const auto& v : f["octets"]) {
                    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xff) {
                        r.fail(at + "/octets", "an octet is a number from 0 to 255");
                    }
                    rule.octets.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
                }
                // The line carries frames of an address, a control field and
                // at most its longest information field.
                if (rule.octets.size() < 3 || rule.octets.size() > kMaxLineFrameOctets) {
                    // The lower limit of three is two address octets and one control octet.
                    r.fail(at + "/octets",
                           fmt::format("a frame has 3 to {} octets", kMaxLineFrameOctets));
                }
            }
            // These sites are acts at a set time, so each gets a timer as well. The rule still
            // goes into the fault plan below like the others.
            if (rule.site == "line.l1.loss" || rule.site == "exchange.restart" ||
                rule.site == "exchange.d.octets") {
                Line* target = nullptr;
                if (rule.site == "line.l1.loss") {
                    if (!rule.line) {
                        r.fail(at, "a layer-1 loss names its line");
                    }
                    // The name has passed known_line above, so this lookup finds it and does not
                    // throw.
                    target = &line(*rule.line);
                }
                const std::int64_t duration = rule.duration;
                Exchange* ex = exchange_.get();
                std::function<void()> act;
                if (target != nullptr) {
                    act = [target, duration] { target->lose_signal(duration); };
                } else if (rule.site == "exchange.restart") {
                    act = [ex] { ex->restart(); };
                } else {
                    // Name and octets are copied into the closure because the rule is moved into
                    // the plan below, while the timer fires later. The line and the exchange are
                    // held as plain pointers in these actions, so both have to be alive whenever a
                    // timer can still fire.
                    act = [ex, name = *rule.line, octets = rule.octets] {
                        ex->send_octets(name, octets);
                    };
                }
                scheduled_.push_back(std::make_unique<HardwareTimer>(kernel, std::move(act)));
                // Reads the time before the rule is moved away.
                scheduled_.back()->start(rule.at);
            }
            faults_->add(std::move(rule));
        }
    }
    if (n.contains("taps")) {
        const json& t = n["taps"];
        std::filesystem::path dir;
        // True means tap_base, or the current directory when there is none. False leaves dir
        // empty, which skips the whole setup below, just as if the member were absent.
        if (t.is_boolean()) {
            dir = t.get<bool>() ? (tap_base.empty() ? std::filesystem::path(".") : tap_base)
                                : std::filesystem::path();
        } else if (t.is_string() && !t.get<std::string>().empty()) {
            // A machine's taps stay inside its run directory.
            const std::filesystem::path named(t.get<std::string>());
            // An absolute name would replace tap_base in the join below, and a .. part could climb
            // out of it. Each .. part is refused, so a/../b fails although it would end up inside.
            // Without a tap_base the name is taken as given.
            if (!tap_base.empty() &&
                (named.has_root_path() || std::any_of(named.begin(), named.end(),
                                                      [](const auto& p) { return p == ".."; }))) {
                r.fail("/taps", "the taps go into a directory inside the run directory, not \"" +
                                    named.string() + "\"");
            }
            dir = tap_base / named;
        } else {
            r.fail("/taps", "must be a directory name or true");
        }
        if (!dir.empty()) {
            std::error_code error;
            // With the error_code form an existing directory is no error, so a second run can use
            // the same place.
            std::filesystem::create_directories(dir, error);
            if (error) {
                r.fail("/taps", "cannot create " + dir.string() + ": " + error.message());
            }
            try {
                // LAPB captures of the B channels when an X.25 peer may be called.
                const auto& subs = exchange_->subscribers();
                // One subscriber with an X.25 or an X.75 peer is enough to turn these captures on
                // for all the lines. This relies on the subscriber list being complete, which is
                // why the taps come last.
                const bool lapb = std::any_of(subs.begin(), subs.end(),
                                              [](const Subscriber& s) {
                                                  return s.behaviour.x25 || s.behaviour.x75;
                                              });
                const bool ppp = std::any_of(subs.begin(), subs.end(), [](const Subscriber& s) {
                    return s.behaviour.ppp.has_value();
                });
                for (auto& l : lines_) {
                    if (ppp) {
                        // The vector owns the tap, while the line and the exchange get plain
                        // pointers, so the tap must live as long as either may call it. A PPP tap
                        // is registered with both.
                        ppp_taps_.push_back(std::make_unique<PppTap>(kernel, *l, dir));
                        l->add_observer(ppp_taps_.back().get());
                        exchange_->add_ppp_observer(ppp_taps_.back().get());
                    }
                    taps_.push_back(std::make_unique<LineTap>(kernel, *l, dir));
                    l->add_observer(taps_.back().get());
                    if (lapb) {
                        lapb_taps_.push_back(std::make_unique<LapbTap>(kernel, *l, dir));
                        l->add_observer(lapb_taps_.back().get());
                    }
                }
            } catch (const std::runtime_error& failure) {
                // Failures thrown as runtime_error, from which filesystem errors derive too, are
                // reported at /taps. Exceptions of other types pass through unchanged.
                r.fail("/taps", failure.what());
            }
        }
    }
}

// Gives two paths for each captured line, B1 before B2, in the order of the lines. The list is
// empty when taps are off or no subscriber has an X.25 or X.75 peer.
std::vector<std::filesystem::path> Network::lapb_tap_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& t : lapb_taps_) {
        out.push_back(t->pcap_path(BChannel::B1));
        out.push_back(t->pcap_path(BChannel::B2));
    }
    return out;
}

// Names come in the order of the file, as copies that do not depend on the network afterwards.
std::vector<std::string> Network::line_names() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        out.push_back(l->name());
    }
    return out;
}

// Lists the line captures alone: the LAPB files come from lapb_tap_files, and the PPP captures
// appear in neither list.
std::vector<std::filesystem::path> Network::tap_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& t : taps_) {
        out.push_back(t->pcap_path());
    }
    return out;
}

// Walks the lines and compares names. An unknown name throws out_of_range, which carries no file
// position, so a name taken from the file is checked beforehand, as the fault reader does with
// known_line. The reference stays valid while the network keeps the line.
Line& Network::line(const std::string& name) {
    for (auto& l : lines_) {
        if (l->name() == name) {
            return *l;
        }
    }
    throw std::out_of_range("no line " + name);
}

} // namespace orva::models
