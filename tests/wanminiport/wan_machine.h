// A machine for the WAN miniport's tests: the W6692 board "Orva W6692" of
// the examples on line-a, and WAN adapter instances as the network
// installer leaves them (on Windows 2000 one per line, on Windows 98 one
// with two lines). Between the driver's control device and the miniport
// sits a tap: a filter device that records every internal request the lines
// send and can fail the next get-message request, as a driver that lost
// the line's handle would.
#pragma once

#include "driver_machine.h"
#include "orva/ndis/host.h"
#include "wanorva.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orva::test {

inline constexpr const char* kCardName = "Orva W6692";

// One WAN adapter instance: its values in the network class instance; an
// empty string leaves a value out.
struct WanInstance {
    std::string id = "wan1";
    std::string name = kCardName;
    std::string description = "ORVA ISDN WAN Line01";
    std::vector<std::string> addresses;
    bool driver_value = true; // the enumeration key's "Driver" value
};

enum class Windows { W2000, W98 };

// The machine file: the card, its seeded values of "Properties" (a JSON
// object's members, e.g. the stored profiles) and the WAN instances.
// `subscribers` are more members of the network's subscriber list.
std::string wan_machine(Windows windows, const std::vector<WanInstance>& instances,
                        const std::string& card_values = "", const std::string& subscribers = "");

// A profile head for the line selector, named after the card.
Bytes profile_bytes(std::uint32_t selector, std::size_t size = 136, const char* name = kCardName);
// REG_BINARY data as the machine file writes it: "0x00 0x01 ...".
std::string binary_json(const Bytes& bytes);

// One request that passed the tap.
struct TapRecord {
    std::uint32_t code = 0;
    std::uint8_t command = 0;
    std::uint8_t subcommand = 0;
    std::uint32_t function = 0; // of a MANUFACTURER message
    std::uint16_t applid = 0;
    Bytes message; // a put message as it went to the driver
};

struct Tap {
    std::vector<TapRecord> records;
    int fail_gets = 0; // the next gets fail at once with STATUS_INVALID_HANDLE
    // Puts of a request (command, and function for a MANUFACTURER_REQ)
    // that the driver never sees: swallowed ones succeed, failed ones fail.
    struct Rule {
        std::uint8_t command = 0;
        std::uint32_t function = 0;
        bool fail = false;
        std::uint8_t subcommand = 0x80; // a request; 0x83 for a response
    };
    std::vector<Rule> held_back;
    // The next DATA_B3_REQs reach the driver with a reserved flag set,
    // which it refuses with an error in their DATA_B3_CONF.
    int spoil_data = 0;
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    // The puts of MANUFACTURER requests with this function, in order.
    std::size_t count(std::uint32_t function) const;
};
extern Tap* g_tap;
NTSTATUS TapEntry(PDRIVER_OBJECT driver, PUNICODE_STRING);

enum class Drivers { All, MiniportFirst };

class WanTest : public DriverMachineTest {
  protected:
    WanTest() : DriverMachineTest("orva-wan-") { g_tap = &tap; }
    // The machine goes while the tap it calls is still there.
    ~WanTest() override;
    void TearDown() override;

    // Boots with the tap between ISDNORVA and WANORVA; with MiniportFirst
    // only WANORVA loads, and start_isdn() brings the driver later.
    void boot_wan(const std::string& json, Drivers drivers = Drivers::All);
    void start_isdn();
    void run_for_ms(std::int64_t ms);

    ndis::Adapter* adapter(const char* id = "wan1");
    wanorva::MiniportAdapter* miniport(const char* id = "wan1");
    wanorva::CapiLine* line(const char* id = "wan1", int index = 0);
    // The ApplIDs of the driver's NDIS contexts.
    std::vector<std::uint16_t> ndis_applids();
    // Event-log entries of WANORVA with this message id.
    std::vector<eventlog::Entry> wan_events(std::uint32_t id);

    Tap tap;
};

} // namespace orva::test
