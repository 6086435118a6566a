/*
 * Builds an adapter context whose transport callbacks only note what the wire code asks for. The
 * callbacks get no bench pointer, so they find the bench through one file-wide pointer, which
 * allows one live bench at a time. Calls that drive the driver run through in_thread, which
 * returns once the kernel is idle, so a test can check the results straight after.
 */
#include "ta_fixture.h"

#include "log_records.h"
#include "orvalog.h"

#include <gtest/gtest.h>

#include <cstring>

namespace isdnorva::test {

namespace {

TaBench* current = nullptr;

void record_state(ORVATA_Context* context, u8 state) {
    current->states.push_back(state);
    // Saved before the overwrite; a change to the same state is recorded too.
    context->previous_state = context->state;
    context->state = state;
}

void record_trigger(ORVATA_Context*) {
    current->triggers++;
}

void no_timeout(PKDPC, PVOID, PVOID, PVOID) {}

} // namespace

TaBench::TaBench()
    : capi(std::make_unique<CapiEntry>()), card(std::make_unique<Card>()),
      context(std::make_unique<ORVATA_Context>()) {
    // Set before TA_InitContext, since the callbacks dereference it.
    current = this;
    card->signature = CARD_SIGNATURE;
    card->controller = 1;
    card->capi = capi.get();
    context->ops.ChangeDevState = record_state;
    context->ops.TriggerEvent = record_trigger;
    context->ops.DevState_Timeout = no_timeout;
    context->ops.Rx_Timeout = no_timeout;
    context->ops.Tx_Timeout = no_timeout;
    in_thread([&] { TA_InitContext(context.get(), card.get()); });
}

TaBench::~TaBench() {
    in_thread([&] {
        ClrStateTimer(context.get());
        DelAllUsers(card.get());
        // The log exists only if open_log ran.
        if (capi->log != nullptr) {
            LogTerm(capi.get());
        }
    });
    current = nullptr;
}

void TaBench::in_thread(std::function<void()> body) {
    kernel.create_thread("worker", 27, std::move(body));
    // Callers' bodies capture locals by reference, so they must finish before this returns.
    kernel.run_until_idle();
}

void TaBench::receive(std::string_view bytes) {
    receive(std::vector<u8>(bytes.begin(), bytes.end()));
}

void TaBench::receive(const std::vector<u8>& bytes) {
    in_thread([&] {
        u8* data = AllocData(context.get(), static_cast<u32>(bytes.size()));
        // A failure leaves only this lambda; the calling test goes on.
        ASSERT_NE(data, nullptr);
        std::memcpy(data, bytes.data(), bytes.size());
        // The length is 16 bits, so a block must stay below 65536 bytes.
        SetLen(data, static_cast<u16>(bytes.size()));
        ParseRawData(context.get(), data);
    });
}

void TaBench::open_log() {
    in_thread([&] {
        ASSERT_EQ(LogInit(capi.get(), 1024), STATUS_SUCCESS);
        SetLogEnable(capi.get(), 1);
        capi->log_options[card->instance] = 0xFF;
    });
}

std::vector<std::string> TaBench::log_texts() const {
    return orva::test::queued_texts(capi->log, "");
}

} // namespace isdnorva::test
