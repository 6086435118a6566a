// A recording adapter family for the down path's tests. It plays the
// adapter's side at the CAPI level: every message the driver hands it is
// recorded; a request can be answered with its confirmation and an
// indication can be sent on the adapter's own initiative, both through the
// up path entry; and it can refuse messages with a chosen status.
#pragma once

#include "families.h"
#include "isdnorva.h"

#include <cstdint>
#include <vector>

namespace orva::test {

struct FakeAdapterMessage {
    int instance;
    std::vector<std::uint8_t> bytes;
};

struct FakeAdapterFamily {
    std::vector<FakeAdapterMessage> received;
    NTSTATUS answer = STATUS_SUCCESS; // what put_msg returns
    bool confirm_requests = false;    // answer standard requests through the up path
    int live_contexts = 0;

    // Messages received with this command and subcommand (0 for any).
    std::vector<std::vector<std::uint8_t>> of(std::uint8_t command, std::uint8_t subcommand) const;
    // MANUFACTURER requests received with this function code.
    std::size_t manufacturer_count(std::uint32_t function) const;
    // Sends a message to the driver as the adapter's worker thread would.
    void indicate(isdnorva::Card* card, std::vector<std::uint8_t> message) const;
};

// Installs the fake behind both family tables for its lifetime.
class FakeFamilyInstall {
  public:
    explicit FakeFamilyInstall(FakeAdapterFamily& fake);
    ~FakeFamilyInstall();
    FakeFamilyInstall(const FakeFamilyInstall&) = delete;
    FakeFamilyInstall& operator=(const FakeFamilyInstall&) = delete;
};

} // namespace orva::test
