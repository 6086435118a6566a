// A terminal adapter context on a kernel of its own, without a machine:
// the family's wire code runs on a system thread, and the transport's
// state changes are recorded (and made) by a stand-in transport.
#pragma once

#include "orvata.h"

#include "orva/kernel/kernel.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace isdnorva::test {

struct TaBench {
    TaBench();
    ~TaBench();

    void in_thread(std::function<void()> body);
    // A received block, as the transport's worker hands it on.
    void receive(std::string_view bytes);
    void receive(const std::vector<u8>& bytes);
    // A driver log that takes every text of the adapter's instance, and
    // the texts written to it so far, oldest first.
    void open_log();
    std::vector<std::string> log_texts() const;

    orva::kernel::Kernel kernel;
    std::unique_ptr<CapiEntry> capi;
    std::unique_ptr<Card> card;
    std::unique_ptr<ORVATA_Context> context;
    std::vector<u8> states; // every state entered, in order
    unsigned triggers = 0;
};

} // namespace isdnorva::test
