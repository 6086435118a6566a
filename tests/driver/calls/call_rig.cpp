/*
 * Writes the JSON descriptions of machines with two adapters and plays the CAPI applications that
 * run on them. The builders at the top put together devices, network lines and subscribers as
 * text. CallRig then finds the started cards, registers an application on each and makes it
 * listen. From there run_ms() alternates between running the machine and letting both applications
 * take their messages: take() empties a queue, answer() responds to the indications and keeps the
 * App's connection state current. Every CAPI call runs in a batch, which is bounded in virtual
 * time.
 */
#include "call_rig.h"

#include "driver_machine.h"
#include "line_boards.h"

#include "capi20.h"
#include "capi_message.h"
#include "isdnorva.h"

#include <cstring>

namespace orva::test {

namespace {

using namespace isdnorva;

// How many messages one take of an application's queue reads at most.
constexpr int kTakeMost = 4096;
// How long a batch of the applications' calls may run in virtual time.
constexpr std::int64_t kBatchLimit = 10 * kernel::kUnitsPerSecond;

// Backslashes are doubled for JSON: the raw string holds two as they stand, the ordinary literals
// write four to get the same two. `settings` is appended after the SWITCH value, so it is empty or
// starts with a comma.
std::string board_device(const std::string& id, const BoardKind& kind, const std::string& line,
                         const std::string& port, int irq, const std::string& instance,
                         const std::string& enum_instance, const std::string& settings) {
    const std::string hardware_id = kind.hardware_id;
    return adapter_device(id,
                          R"("bus": "isa", "hardware_ids": ["ISAPNP\\)" + hardware_id +
                              R"("], "model": { "type": ")" + kind.model + R"(" }, "line": ")" +
                              line + R"(", "resources": { "ports": [ { "base": ")" + port +
                              R"(", "length": 8 } ], "interrupt": { "irq": )" +
                              std::to_string(irq) + R"(, "mode": "latched" } })",
                          "ISAPNP\\\\" + hardware_id + "\\\\" + enum_instance, instance,
                          R"("NAME": ")" + id + R"(", "SWITCH": "EURO ISDN")" + settings);
}

// A PCI board: its I/O window and interrupt line stand for the ISA board's
// port and IRQ, one PCI slot and window per board; the instance key names
// the slot's device and function number (slot times 8, in hex).
std::string pci_board_device(const std::string& id, const BoardKind& kind, const std::string& line,
                             int slot, const std::string& instance, const std::string& settings) {
    const std::string device = kind.pci_device;
    // Knows two places only: slot 9, and whatever else is taken as the second. The windows of 256
    // octets at 0xd000 and 0xd400 do not overlap.
    const std::string window = slot == 9 ? "0xd000" : "0xd400";
    const std::string irq = slot == 9 ? "11" : "10";
    // For the instance key, slot 9 gives 9 * 8 = 72, hex 48, and slot 10 gives 80, hex 50.
    return adapter_device(
        id,
        R"("bus": "pci", "hardware_ids": [")" + std::string(kind.hardware_id) +
            R"("], "model": { "type": ")" + kind.model + R"(" }, "line": ")" + line +
            R"(", "pci": { "bus": 0, "slot": )" + std::to_string(slot) +
            R"(, "function": 0, "vendor_id": "0x1a2b", "device_id": "0x)" + device +
            R"(", "class_code": "0x020400", "bars": [ { "kind": "io", "size": 256, "base": ")" +
            window + R"(" } ], "interrupt_line": )" + irq + R"(, "interrupt_pin": 1 })",
        "PCI\\\\VEN_1A2B&DEV_" + device + "&SUBSYS_00000000\\\\0&" + (slot == 9 ? "48" : "50"),
        instance, R"("NAME": ")" + id + R"(", "SWITCH": "EURO ISDN")" + settings);
}

// A kind with its own builder comes first, then PCI, and ISA is what remains. `port`, `irq` and
// `enum_instance` matter only to ISA; the other kinds derive their place from the id.
std::string any_board_device(const std::string& id, const BoardKind& kind, const std::string& line,
                             const std::string& port, int irq, const std::string& instance,
                             const std::string& enum_instance, const std::string& settings) {
    if (kind.device != nullptr) {
        return kind.device(id, line, instance, settings);
    }
    if (kind.pci_device != nullptr) {
        return pci_board_device(id, kind, line, id == "alpha" ? 9 : 10, instance, settings);
    }
    return board_device(id, kind, line, port, irq, instance, enum_instance, settings);
}

// Appends a CAPI struct: one length octet, then the content. An empty element becomes a single 0.
// The element must stay below 255 octets, since CAPI keeps the length octet 0xFF for a longer
// form.
void put_struct(Octets& m, const Octets& element) {
    m.push_back(static_cast<u8>(element.size()));
    m.insert(m.end(), element.begin(), element.end());
}

// The total length goes into the first two octets last, when the parameters are in: a 12-octet
// header with the parameter {0} gives 13.
Octets message(std::uint16_t applid, u8 command, u8 subcommand, u16 msgno, u32 address,
               const Octets& parameters) {
    Octets m = capi_message(12, applid, command, subcommand, msgno, address);
    m.insert(m.end(), parameters.begin(), parameters.end());
    capi_put_u16(m.data(), static_cast<u16>(m.size()));
    return m;
}

// Alpha in the first slot or at the first ports, beta in the second.
HfcPlace hfc_place(const std::string& id, const std::string& line, const std::string& instance,
                   const std::string& settings) {
    const bool first = id == "alpha";
    // Filled for PCI and port boards alike; the interrupt differs between the two, so the callers
    // set it.
    HfcPlace at;
    at.id = id;
    at.line = line;
    at.instance = instance;
    at.settings = R"("NAME": ")" + id + R"(", "SWITCH": "EURO ISDN")" + settings;
    at.slot = first ? 9 : 10;
    at.io = first ? "0xd000" : "0xd400";
    at.memory = first ? "0xe0000000" : "0xe0001000";
    at.ports = first ? "0x300" : "0x340";
    return at;
}

} // namespace

// Has the parameters that any_board_device() passes through `kind.device`, as have the other
// public device builders below.
std::string hfc_pci_device(const std::string& id, const std::string& line,
                           const std::string& instance, const std::string& settings) {
    HfcPlace at = hfc_place(id, line, instance, settings);
    at.irq = id == "alpha" ? 11 : 10;
    return hfc_pci_board(at);
}

std::string hfc_port_device(const std::string& id, const std::string& line,
                            const std::string& instance, const std::string& settings) {
    HfcPlace at = hfc_place(id, line, instance, settings);
    at.irq = id == "alpha" ? 5 : 9;
    return hfc_port_board(at);
}

namespace {

// A USB device of vendor 0x1A2B on root-hub port 1 (alpha) or 2 (beta).
std::string usb_device(const std::string& id, const std::string& line, const std::string& instance,
                       const std::string& settings, const std::string& model,
                       const std::string& product) {
    // The port also ends the instance key, which keeps two adapters of the same product apart.
    const std::string port = id == "alpha" ? "1" : "2";
    const std::string hardware_id = "USB\\\\VID_1A2B&PID_" + product + "&REV_0100";
    return adapter_device(id,
                          R"("bus": "usb", "hardware_ids": [")" + hardware_id +
                              R"("], "model": { "type": ")" + model + R"(" }, "line": ")" + line +
                              R"(", "usb": { "vendor_id": "0x1a2b", "product_id": "0x)" + product +
                              R"(", "port": )" + port + " }",
                          hardware_id + "\\\\0&" + port, instance,
                          R"("NAME": ")" + id + R"(", "SWITCH": "EURO ISDN")" + settings);
}

} // namespace

std::string usb_adapter_device(const std::string& id, const std::string& line,
                               const std::string& instance, const std::string& settings) {
    return usb_device(id, line, instance, settings, "c541", "0040");
}

std::string usb_ta_device(const std::string& id, const std::string& line,
                          const std::string& instance, const std::string& settings) {
    return usb_device(id, line, instance, settings, "usb-ta", "00C0");
}

std::string two_board_machine(const BoardKind& alpha, const BoardKind& beta,
                              const std::string& line_kind, const std::string& extra_network) {
    // A U line is a point-to-point configuration: its adapter runs the
    // fixed TEI 0, on which the exchange offers its calls.
    const std::string settings = line_kind == "u"
                                     ? R"x(, "PTP": { "type": "REG_BINARY", "data": [1] },
        "TEI(CIRCUIT)": { "type": "REG_BINARY", "data": [0] })x"
                                     : "";
    // Two boards of one hardware id share an enumeration key, so beta then takes instance 0001
    // below it. Making a std::string compares the text and not the pointers; it also means
    // `hardware_id` must be set even for a kind with its own builder.
    const bool same = std::string(alpha.hardware_id) == beta.hardware_id;
    // `extra_network` lands inside the network object after the subscribers, so it is empty or
    // starts with a comma. The ids alpha and beta must stay: they become the NAME values by which
    // CallRig looks for its cards.
    return R"({"name": "calls", "windows": "2000", "devices": [)" +
           any_board_device("alpha", alpha, "line-a", "0x300", 5, "0000", "0000", settings) + "," +
           any_board_device("beta", beta, "line-b", "0x320", 7, "0001", same ? "0001" : "0000",
                            settings) +
           R"(], "network": { "seed": 3, "taps": true, "lines": [ { "name": "line-a", "kind": ")" +
           line_kind + R"(" }, { "name": "line-b", "kind": ")" + line_kind +
           R"(" } ], "subscribers": [ { "number": "11", "line": "line-a" },
           { "number": "21", "line": "line-b" } ])" +
           extra_network + "} }";
}

// One serial adapter: its port's enumeration below SERENUM, the port's own
// key with its name and the adapter's class instance.
namespace {

std::string serial_ta_device(const std::string& id, int com, const std::string& line,
                             const std::string& model) {
    // COM1 gets 0000 and COM2 gets 0001; the form holds four digits up to COM10.
    const std::string n = "000" + std::to_string(com - 1);
    const std::string port = "COM" + std::to_string(com);
    // The number `n` ties the keys together: the Driver value names the class instance whose
    // Properties key comes last, and the second key spells the path of the port's own key with &
    // for each backslash. `model` is inserted without quotes, so it must be a complete JSON value.
    return R"({ "id": ")" + id + R"(", "bus": "serial", "hardware_ids": ["SERENUM\\ORV0200"],
      "driver": "ISDNORVA", "model": )" +
           model + R"(, "line": ")" + line + R"(", "serial": { "port": ")" + port + R"(" },
      "registry": [
        { "key": "HKLM\\Enum\\SERENUM\\ORV0200\\)" +
           n + R"(", "values": { "Driver": "ISDNOrva\\)" + n + R"(", "Mfg": "Orva" } },
        { "key": "HKLM\\Enum\\SERENUM\\ORV0200\\ROOT&*PNP0501&)" +
           n + R"(", "values": { "HardwareID": "SERENUM\\ORV0200" } },
        { "key": "HKLM\\Enum\\ROOT\\*PNP0501\\)" +
           n + R"(", "values": { "PORTNAME": ")" + port + R"(" } },
        { "key": "HKLM\\System\\CurrentControlSet\\Services\\Class\\ISDNOrva\\)" +
           n + R"(\\Properties", "values": { "NAME": ")" + id +
           R"(", "SWITCH": "EURO ISDN" } } ] })";
}

} // namespace

// Uses the ids, lines and numbers of two_board_machine(), so the rig and the calls work unchanged,
// but asks for no taps.
std::string serial_pair_machine(const std::string& model) {
    return R"({ "name": "serial-calls", "windows": "98", "devices": [)" +
           serial_ta_device("alpha", 1, "line-a", model) + "," +
           serial_ta_device("beta", 2, "line-b", model) +
           R"(], "network": { "seed": 3, "lines": [ { "name": "line-a" }, { "name": "line-b" } ],
           "subscribers": [ { "number": "11", "line": "line-a" },
                            { "number": "21", "line": "line-b" } ] } })";
}

// Puts `entries` ahead of the existing subscribers, so they must end with a comma. The anchor has
// to match the text of the machine builders down to the space after the bracket, as the result of
// find() is used directly.
std::string with_subscribers(std::string machine, const std::string& entries) {
    const std::string anchor = R"("subscribers": [ )";
    machine.insert(machine.find(anchor) + anchor.size(), entries);
    return machine;
}

// Three 16-bit numbers, low octet first, then three empty structs, nine octets in all: 1, 1, 0
// gives 01 00 01 00 00 00 00 00 00. The length octet in front is added by put_struct() where the
// protocol goes into a message.
Octets b_protocol(std::uint16_t b1, std::uint16_t b2, std::uint16_t b3) {
    Octets out;
    for (const std::uint16_t b : {b1, b2, b3}) {
        out.push_back(static_cast<u8>(b));
        out.push_back(static_cast<u8>(b >> 8));
    }
    out.insert(out.end(), {0, 0, 0}); // no configurations
    return out;
}

// Octets lie between 0x10 and 0xEF. Seed 1 starts with 0x10 + 31 = 0x2F, then 0x36. As 0xE0 is 32
// * 7, the pattern repeats every 32 octets, and neighbouring seeds have no octet value in common,
// so mixed-up blocks show.
Octets pattern(std::size_t n, std::uint8_t seed) {
    Octets out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<u8>(0x10 + (seed * 31 + i * 7) % 0xE0);
    }
    return out;
}

// Copies the matches in the order they were taken, so an index into the result is also the order
// of arrival.
std::vector<Octets> App::of(std::uint8_t command, std::uint8_t subcommand) const {
    std::vector<Octets> out;
    for (const Octets& m : got) {
        if (m[CAPI_OFFSET_COMMAND] == command && m[CAPI_OFFSET_SUBCOMMAND] == subcommand) {
            out.push_back(m);
        }
    }
    return out;
}

// Stops at the first step that fails, leaving ok_ unset and the reason in failure_; the owner must
// ask ok() before using the rig.
CallRig::CallRig(pc::SimulatedPc& pc, App& alpha, App& beta) : pc_(pc), alpha_(alpha), beta_(beta) {
    PDEVICE_OBJECT device = pc_.io().lookup_device("\\Device\\ISDNORVA");
    if (device == nullptr) {
        failure_ = "the driver is not loaded";
        return;
    }
    capi_ = static_cast<CapiEntry*>(device->DeviceExtension);
    CapiEntry* capi = capi_;
    for (App* app : {&alpha_, &beta_}) {
        const char* name = app == &alpha_ ? "alpha" : "beta";
        Card* card = started_card(name);
        if (card == nullptr) {
            return;
        }
        // Alpha comes first, so index 0 is alpha's context and index 1 beta's; context() and
        // rejoin() rely on it.
        contexts_.push_back(static_cast<ORVA100_Context*>(card->family));
        app->controller = card->controller;
        // Starts as a failure, so only a registration that really ran and returned 0 counts.
        u32 status = 1;
        batch([&] {
            // Registers for 2 logical connections and 7 data blocks of at most 2048 octets.
            // EchoLoad's kWindow and kBlock have the same values and must change along with these.
            status = ISDNORVA_capi_register(capi, 3072, 2, 7, 2048, nullptr, &app->id, NAMED, name,
                                            SLOTS_ASCENDING);
        });
        if (status != 0 || app->id == 0) {
            failure_ = std::string("no application on ") + name;
            return;
        }
        if (!listen(*app, name)) {
            return;
        }
    }
    // Lets the LISTEN_CONFs arrive, which boot_pair() counts right after.
    run_ms(20);
    ok_ = true;
}

// Slots may be empty, and a card that is present but not started is passed over. On failure the
// plug and play problem of the device goes into failure_.
Card* CallRig::started_card(const char* name) {
    for (Card* c : capi_->cards) {
        if (c != nullptr && std::strcmp(c->name, name) == 0 && c->started) {
            return c;
        }
    }
    failure_ = std::string("board ") + name + " did not start: " + pc_.pnp().problem(name);
    return nullptr;
}

bool CallRig::listen(App& app, const char* name) {
    // Every call of every service.
    Octets listen(4, 0);
    capi_put_u32(listen.data(), 0x3FF);
    // After the info mask come the CIP mask, low octet first (0x1FFFFFFF), a second CIP mask of
    // zero and two empty structs for the calling number and subaddress.
    listen.insert(listen.end(), {0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0});
    // A result of 0 means only that the request was accepted; the LISTEN_CONF comes once the
    // machine runs.
    if (send(app, CAPI_LISTEN, CAPI_REQ, app.controller, listen) != 0) {
        failure_ = std::string("LISTEN_REQ refused on ") + name;
        return false;
    }
    return true;
}

// For a board that was started again: its card may have another context and controller number, so
// both are read anew. The application keeps its registration and only listens again. The machine
// is not run here, so the caller has to run it to get the confirmation.
bool CallRig::rejoin(App& app) {
    const char* name = &app == &alpha_ ? "alpha" : "beta";
    Card* card = started_card(name);
    if (card == nullptr) {
        return false;
    }
    contexts_.at(&app == &alpha_ ? 0 : 1) = static_cast<ORVA100_Context*>(card->family);
    app.controller = card->controller;
    return listen(app, name);
}

// Runs `body` in a kernel thread and drives the machine until it is done, or bug-checks after ten
// seconds of virtual time.
void CallRig::run_bounded(const std::function<void()>& body) {
    kernel::Kernel& k = pc_.kernel();
    kernel::ModuleScope scope(k, "\\Driver\\ISDNORVA");
    // A batch inside a batch, such as the responses put while messages are being taken, runs
    // directly in the thread it is already in.
    if (k.in_thread()) {
        body();
        return;
    }
    bool done = false;
    k.create_thread("test", 8, [&] {
        body();
        done = true;
        k.stop();
    });
    const std::int64_t limit = k.uptime() + kBatchLimit;
    // Goes by `done` and the clock, not by the return of run_until(), so a run that ends early is
    // taken up again.
    while (!done && k.uptime() < limit) {
        k.run_until(limit);
    }
    if (!done) {
        k.bug_check(kernel::TRAP_CAUSE_UNKNOWN,
                    "a batch of the applications' calls never finished");
    }
}

std::uint16_t CallRig::put(std::uint16_t applid, const Octets& m) {
    // Starts nonzero, so a put that never ran is not mistaken for an accepted one.
    std::uint16_t info = 0xFFFF;
    batch([&] {
        info = ISDNORVA_capi_put_message(capi_, applid, m.data(), static_cast<u32>(m.size()));
    });
    return info;
}

void CallRig::take(App& app) {
    std::vector<Octets> fresh;
    batch([&] {
        // A bounded number of messages: a thread preempted inside the loop
        // lets the machine run on, and a B channel that keeps delivering
        // would keep it taking for ever. A count, not a slice of virtual
        // time, so that a preemption never leaves queued messages behind.
        const u8* m = nullptr;
        // The count is tested before the get: the other way round, the message fetched at the
        // limit would be dropped.
        for (int n = 0; n < kTakeMost && ISDNORVA_capi_get_message(capi_, app.id, &m) == 0; ++n) {
            Octets message(m, m + capi_get_u16(m));
            // A shorter DATA_B3_IND has no 64-bit address field to read.
            if (m[CAPI_OFFSET_COMMAND] == CAPI_DATA_B3 && m[CAPI_OFFSET_SUBCOMMAND] == CAPI_IND &&
                message.size() >= DATA_B3_SIZE_64) {
                // The data stays valid only until the next get.
                std::uint64_t address = 0;
                // Copied out because the field need not be aligned within the message.
                std::memcpy(&address, m + DATA_B3_OFFSET_DATA64, sizeof address);
                const auto* data =
                    reinterpret_cast<const u8*>(static_cast<std::uintptr_t>(address));
                const u16 length = capi_get_u16(m + DATA_B3_OFFSET_LENGTH);
                // Counted even when the data is not kept, so a long load can be measured without
                // storing it.
                app.octets_in += length;
                if (app.keep) {
                    app.frames.emplace_back(data, data + length);
                    app.data.insert(app.data.end(), data, data + length);
                }
            }
            fresh.push_back(std::move(message));
        }
        // Responses go out only after the loop, when the data of every message has been copied.
        answer(app, fresh);
    });
}

// Keeps the App's `plci`, `ncci` and `nccis` in step with the messages and responds to each
// indication with its own message number and address, as CAPI requires.
void CallRig::answer(App& app, const std::vector<Octets>& fresh) {
    for (const Octets& m : fresh) {
        const u32 address = capi_get_u32(m.data() + CAPI_OFFSET_ADDRESS);
        const u8 command = m[CAPI_OFFSET_COMMAND];
        const u16 number = capi_get_u16(m.data() + CAPI_OFFSET_MSGNO);
        const auto respond = [&](const Octets& parameters) {
            put(app.id, message(app.id, command, CAPI_RESP, number, address, parameters));
        };
        // Without `keep`, data messages leave no trace in `got`, neither indications nor
        // confirmations; data_confs still counts the latter.
        if (app.keep || command != CAPI_DATA_B3) {
            app.got.push_back(m);
        }
        if (m[CAPI_OFFSET_SUBCOMMAND] == CAPI_CONF) {
            // The octets after the 12-octet header are the Info; only a CONNECT_CONF with Info 0
            // brings a PLCI that can be used.
            if (command == CAPI_CONNECT && capi_get_u16(m.data() + 12) == 0) {
                app.plci = address;
            }
            app.data_confs += command == CAPI_DATA_B3 ? 1 : 0;
            continue;
        }
        if (m[CAPI_OFFSET_SUBCOMMAND] != CAPI_IND) {
            continue;
        }
        switch (command) {
        case CAPI_CONNECT:
            // With no protocol to answer with, the call stays unanswered and `plci` unchanged,
            // which leaves the response to the test.
            if (app.answer_with) {
                app.plci = address;
                // Reject 0 accepts the call; after the B protocol follow four empty structs.
                Octets p = {0, 0};
                put_struct(p, *app.answer_with);
                p.insert(p.end(), {0, 0, 0, 0});
                respond(p);
            }
            break;
        case CAPI_CONNECT_B3:
            app.ncci = address;
            respond({0, 0, 0});
            break;
        case CAPI_CONNECT_B3_ACTIVE:
            // The side that asked for the connection gets no CONNECT_B3_IND, so it learns its NCCI
            // here. `nccis` lists only connections that became active.
            app.ncci = address;
            app.nccis.push_back(address);
            respond({});
            break;
        case CAPI_DATA_B3:
            // Gives the handle back, by which CAPI lets the driver reuse that block of the receive
            // window.
            respond({m[DATA_B3_OFFSET_HANDLE], m[DATA_B3_OFFSET_HANDLE + 1]});
            break;
        case CAPI_DISCONNECT_B3:
            // `ncci` is zeroed whichever connection ended; with several up, `nccis` tells which
            // ones remain.
            app.ncci = 0;
            std::erase(app.nccis, address);
            respond({});
            break;
        case CAPI_DISCONNECT:
            app.plci = 0;
            respond({});
            break;
        default: // CONNECT_ACTIVE, INFO, FACILITY, ...
            respond({});
            break;
        }
    }
}

// Runs whole slices, so a time that is no multiple is rounded up: 50 ms in slices of 20 runs 60.
// `after_take` is called in the same batch once both applications have taken their messages, so it
// sees all that this slice brought.
void CallRig::run_ms(std::int64_t ms, std::int64_t slice_ms,
                     const std::function<void()>& after_take) {
    for (std::int64_t at = 0; at < ms; at += slice_ms) {
        pc_.kernel().run_for(slice_ms * kernel::kUnitsPerMillisecond);
        batch([&] {
            take(alpha_);
            take(beta_);
            if (after_take) {
                after_take();
            }
        });
    }
}

// Each request uses up a message number of its application, also when the driver refuses it.
std::uint16_t CallRig::send(App& app, std::uint8_t command, std::uint8_t subcommand,
                            std::uint32_t address, const Octets& parameters) {
    return put(app.id, message(app.id, command, subcommand, app.msgno++, address, parameters));
}

std::uint16_t CallRig::connect(App& from, const std::string& number, const Octets& protocol,
                               std::uint16_t cip) {
    Octets p = {static_cast<u8>(cip), static_cast<u8>(cip >> 8)};
    // The called number is a struct whose first octet gives type and plan, followed by the digits:
    // "21" becomes 03 81 32 31.
    Octets called = {0x81};
    called.insert(called.end(), number.begin(), number.end());
    put_struct(p, called);
    // Empty structs for the calling number and both subaddresses; the four after the B protocol
    // are BC, LLC, HLC and the additional info. Their order is fixed by CAPI.
    p.insert(p.end(), {0, 0, 0});
    put_struct(p, protocol);
    p.insert(p.end(), {0, 0, 0, 0});
    return send(from, CAPI_CONNECT, CAPI_REQ, from.controller, p);
}

std::uint16_t CallRig::send_data(App& app, std::uint32_t ncci, const Octets& data,
                                 std::uint16_t handle) {
    // The DATA_B3 offsets count from the start of the message, and `p` begins after the 12-octet
    // header, hence the 12 taken off each. Fields not set here stay 0.
    Octets p(DATA_B3_SIZE_64 - 12, 0);
    capi_put_u16(p.data() + DATA_B3_OFFSET_LENGTH - 12, static_cast<u16>(data.size()));
    capi_put_u16(p.data() + DATA_B3_OFFSET_HANDLE - 12, handle);
    // Only the address goes into the message, so the caller must keep `data` alive and unchanged
    // until its DATA_B3_CONF.
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(data.data());
    std::memcpy(p.data() + DATA_B3_OFFSET_DATA64 - 12, &address, sizeof address);
    return send(app, CAPI_DATA_B3, CAPI_REQ, ncci, p);
}

} // namespace orva::test
