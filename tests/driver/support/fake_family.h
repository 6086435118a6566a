// A recording adapter family for the CAPI paths' tests. It plays the
// adapter's side at the CAPI level: every message the driver hands it is
// recorded, with the data of each DATA_B3_REQ; it can refuse messages with a
// chosen status; and, when asked to answer, it answers the requests a CAPI
// controller answers (CONNECT_REQ with a PLCI, CONNECT_B3_REQ with an NCCI,
// DATA_B3_REQ, DISCONNECT_B3_REQ and DISCONNECT_REQ with their confirmation
// and the indication that follows). Answers wait in a queue until the test
// delivers them with flush(), as the adapter's worker thread would, so that
// a test decides what happens in between. Indications on the adapter's own
// initiative go up with indicate().
#pragma once

#include "families.h"
#include "isdnorva.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace orva::test {

struct FakeAdapterMessage {
    int instance;
    std::vector<std::uint8_t> bytes;
};

// The data of one DATA_B3_REQ as the adapter took it from the request.
struct FakeAdapterData {
    int instance;
    std::uint32_t ncci;
    std::uint16_t handle;
    std::vector<std::uint8_t> bytes;
};

enum class Answering { Off, Queued };

// The reasons the fake's controller gives for a clearing it was asked for.
inline constexpr std::uint16_t kFakeClearingReason = 0x3490;   // normal call clearing
inline constexpr std::uint16_t kFakeB3ClearingReason = 0x0000; // B3 cleared normally

struct FakeAdapterFamily {
    std::vector<FakeAdapterMessage> received;
    std::vector<FakeAdapterData> data;
    NTSTATUS answer = STATUS_SUCCESS; // what put_msg returns
    Answering answering = Answering::Off;
    int live_contexts = 0;
    // Messages a terminal adapter was handed after its shutdown.
    int after_shutdown = 0;

    // Messages received with this command and subcommand (0 for any).
    std::vector<std::vector<std::uint8_t>> of(std::uint8_t command, std::uint8_t subcommand) const;
    // The same from one adapter instance, from the index `from` of `received` on.
    std::vector<std::vector<std::uint8_t>> of(int instance, std::uint8_t command,
                                              std::uint8_t subcommand, std::size_t from) const;
    // MANUFACTURER requests received with this function code.
    std::size_t manufacturer_count(std::uint32_t function) const;
    // Sends a message to the driver as the adapter's worker thread would.
    void indicate(isdnorva::Card* card, std::vector<std::uint8_t> message) const;
    // Delivers the queued answers, and the answers to what they cause, until
    // none is left; the number delivered.
    std::size_t flush();
    std::size_t queued() const { return pending_.size(); }

    // Called by the family's put_msg.
    void take(isdnorva::Card* card, const std::uint8_t* message);

  private:
    // An answer names its adapter by instance: an adapter removed before
    // the answer is delivered sends nothing more.
    struct Pending {
        int instance;
        std::vector<std::uint8_t> message;
    };
    void answer_request(isdnorva::Card* card, const std::uint8_t* request);
    void queue(isdnorva::Card* card, std::vector<std::uint8_t> message);
    std::deque<Pending> pending_;
    std::uint8_t next_plci_ = 1;
};

// Puts two family tables behind the family fork for its lifetime.
class FamilyTables {
  public:
    FamilyTables(const isdnorva::AdapterFamily* passive, const isdnorva::AdapterFamily* terminal);
    ~FamilyTables();
    FamilyTables(const FamilyTables&) = delete;
    FamilyTables& operator=(const FamilyTables&) = delete;
};

// Installs the fake behind both family tables for its lifetime.
class FakeFamilyInstall {
  public:
    explicit FakeFamilyInstall(FakeAdapterFamily& fake);
    ~FakeFamilyInstall();
    FakeFamilyInstall(const FakeFamilyInstall&) = delete;
    FakeFamilyInstall& operator=(const FakeFamilyInstall&) = delete;

  private:
    FamilyTables tables_;
};

} // namespace orva::test
