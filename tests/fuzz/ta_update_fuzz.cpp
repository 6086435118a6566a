// The terminal adapter family's firmware update: the state machine with its
// entry actions, fed the loader's answers as the adapter sends them and
// the updating application's requests with their S-record text, as the
// driver reads and writes them. The first byte picks the state the update
// starts from (bit 0: the loader, PC_DOWNLOAD, else PC_STANDBY); then
// records of a kind byte:
//   0  a block received from the adapter: a length byte and the bytes
//   1  a request of application 1: a function byte (0 DOWNLOAD_REQ, 1
//      DOWNLOAD_DATA, 2 DOWNLOAD_FINISH, 3 DOWNLOAD_ABORT), a 16-bit length
//      and the payload
//   2  the state timer runs out
//   3  the head of the transmit queue has been written to the adapter
// The worker takes the posted events after each record.
//
// Every state entered is one of the 23, the credits never pass 7, and at
// the end every buffer is back in its pool.
#include "orvata.h"

#include "capi_message.h"
#include "families.h"
#include "fuzz_input.h"
#include "orva/kernel/kernel.h"
#include "orva/manufacturer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace isdnorva;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void nothing(ORVATA_Context*) {}
void no_timeout(PKDPC, PVOID, PVOID, PVOID) {}

constexpr u32 kFunctions[] = {
    orva::MANU_ORVA_DOWNLOAD_REQ,
    orva::MANU_ORVA_DOWNLOAD_DATA,
    orva::MANU_ORVA_DOWNLOAD_FINISH,
    orva::MANU_ORVA_DOWNLOAD_ABORT,
};

void request(ORVATA_Context* c, orva::fuzz::Input& in) {
    const u32 function = kFunctions[in.u8() & 3];
    const u16 length = static_cast<u16>(in.u16() % 3000);
    const auto payload = in.bytes(length);
    std::vector<u8> m(16 + payload.size(), 0);
    capi_put_u16(m.data(), static_cast<u16>(m.size()));
    capi_put_u16(m.data() + 2, 1);
    m[4] = 0xFF;
    m[5] = 0x80;
    capi_put_u16(m.data() + 6, 1);
    capi_put_u32(m.data() + 8, 1);
    capi_put_u32(m.data() + 12, function);
    std::memcpy(m.data() + 16, payload.data(), payload.size());
    ORVATA_PutMsg(c, m.data());
}

void received(ORVATA_Context* c, orva::fuzz::Input& in) {
    const auto block = in.bytes(in.u8());
    u8* buffer = AllocData(c, static_cast<u32>(block.size()));
    if (buffer == nullptr) {
        TA_FlushList(c, &c->transmit);
        return;
    }
    std::memcpy(buffer, block.data(), block.size());
    SetLen(buffer, static_cast<u16>(block.size()));
    ParseRawData(c, buffer);
}

void written(ORVATA_Context* c) {
    u8* data = GetPool(c, &c->transmit, 1);
    if (data == nullptr) {
        return;
    }
    const u8 kind = TA_Header(data)->kind;
    ReturnPool(c, data);
    if (kind == TA_FIRMWARE) {
        InterlockedIncrement(&c->fw_written);
        TA_Post(c, TA_EV_FIRMWARE);
    }
}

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
    context->ops.ChangeDevState = ChangeDevState_USB;
    context->ops.TriggerEvent = nothing;
    context->ops.DevState_Timeout = no_timeout;
    context->ops.Rx_Timeout = no_timeout;
    context->ops.Tx_Timeout = no_timeout;
    const std::uint8_t mode = in.u8();
    kernel.create_thread("worker", 27, [&] {
        ORVATA_Context* c = context.get();
        TA_InitContext(c, card.get());
        AddUser(card.get(), 1, 2, 7, 2048);
        c->state = (mode & 1) != 0 ? PC_DOWNLOAD : PC_STANDBY;
        int steps = 0;
        while (!in.empty() && ++steps < 1024) {
            switch (in.u8() & 3) {
            case 0:
                received(c, in);
                break;
            case 1:
                request(c, in);
                break;
            case 2:
                TA_Post(c, TA_EV_TIMER);
                break;
            default:
                written(c);
                break;
            }
            TA_HandleEvents(c);
            check(c->state < TA_STATES);
            check(c->credits <= 7);
            check(c->rx.count <= TA_RX_BUFFER);
        }
        ClrStateTimer(c);
        TA_FlushList(c, &c->transmit);
        TA_FlushList(c, &c->held);
        TA_FlushList(c, &c->rx.queue);
        check(TA_FreeBuffers(c) == TA_SMALL_BUFFERS + TA_LARGE_BUFFERS);
        DelAllUsers(card.get());
    });
    kernel.run_until_idle();
    return 0;
}
