// The terminal adapter family's intake from the adapter: the command-mode
// response matcher, the frame receiver and the CAPI intake behind it, fed
// any blocks as the transport's worker hands them on. The first byte picks
// the receiver: bit 0 a framed state (PC_ONLINE0) or a text state
// (PC_INIT2), bit 1 a big-endian adapter, bit 2 the adapter open; then
// records of a length byte and that many bytes, each one received block.
// The state changes the responses and messages ask for are made at once.
//
// The receive buffer never holds more than its 2563 bytes, a frame never
// more than 2070, and every state entered is one of the 23.
#include "orvata.h"

#include "fuzz_input.h"
#include "orva/kernel/kernel.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using namespace isdnorva;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void change_state(ORVATA_Context* context, u8 state) {
    check(state < TA_STATES);
    context->previous_state = context->state;
    context->state = state;
}

void nothing(ORVATA_Context*) {}
void no_timeout(PKDPC, PVOID, PVOID, PVOID) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input in(data, size);
    orva::kernel::Kernel kernel;
    auto capi = std::make_unique<CapiEntry>();
    auto card = std::make_unique<Card>();
    auto context = std::make_unique<ORVATA_Context>();
    card->signature = CARD_SIGNATURE;
    card->controller = 1;
    card->capi = capi.get();
    context->ops.ChangeDevState = change_state;
    context->ops.TriggerEvent = nothing;
    context->ops.DevState_Timeout = no_timeout;
    context->ops.Rx_Timeout = no_timeout;
    context->ops.Tx_Timeout = no_timeout;
    const std::uint8_t mode = in.u8();
    kernel.create_thread("worker", 27, [&] {
        ORVATA_Context* c = context.get();
        TA_InitContext(c, card.get());
        c->state = (mode & 1) != 0 ? PC_ONLINE0 : PC_INIT2;
        c->big_endian = (mode & 2) != 0;
        c->open = (mode & 4) != 0;
        int steps = 0;
        while (!in.empty() && ++steps < 1024) {
            const auto block = in.bytes(in.u8());
            u8* buffer = AllocData(c, static_cast<u32>(block.size()));
            if (buffer == nullptr) {
                /* Every buffer queued for the adapter: give them back. */
                TA_FlushList(c, &c->transmit);
                TA_FlushList(c, &c->held);
                c->held_count = 0;
                continue;
            }
            std::memcpy(buffer, block.data(), block.size());
            SetLen(buffer, static_cast<u16>(block.size()));
            ParseRawData(c, buffer);
            check(c->rx.count <= TA_RX_BUFFER);
            check(!TA_FramedState(c->state) || c->rx.hunt || c->rx.count <= TA_MSG_MAX);
        }
        ClrStateTimer(c);
        DelAllUsers(card.get());
    });
    kernel.run_until_idle();
    return 0;
}
