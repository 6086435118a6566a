/*
 * Plays the adapter's side for the tests: a passive and a terminal function table share the
 * handlers here and differ only in the low info bit their create writes. Installing a fake
 * registers both tables and points g_fake at it, and the handlers reach their state through that
 * one pointer, so contexts must be released before the install ends. put_msg records a message
 * first, then may confirm it through CAPI_routine before its own status goes back to the driver.
 */
#include "fake_family.h"

#include "capi20.h"
#include "capi_up.h"
#include "regutil.h"

#include <cstring>

namespace orva::test {
namespace {

using isdnorva::Card;
using isdnorva::u16;
using isdnorva::u32;
using isdnorva::u8;

FakeAdapterFamily* g_fake = nullptr;

struct FakeContext {
    Card* card;
};

template <bool Passive>
NTSTATUS fake_create(Card* card, const WCHAR* driver_key, u8 card_type, u8, u8) {
    // Owned by the card until fake_release deletes it. That handler is both remove and shutdown,
    // so a context must pass through just one of them.
    card->family = new FakeContext{card};
    ++g_fake->live_contexts;
    u32 info = static_cast<u32>(card_type) << 24;
    if (Passive) {
        info |= 1;
    }
    card->info = info;
    isdnorva::UpdateRegistry(driver_key, u"INFO", REG_DWORD, &info, sizeof info);
    return STATUS_SUCCESS;
}

NTSTATUS fake_start(void*, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
    return STATUS_SUCCESS;
}

NTSTATUS fake_release(void* context) {
    delete static_cast<FakeContext*>(context);
    --g_fake->live_contexts;
    return STATUS_SUCCESS;
}

// The confirmation a card gives a standard request: header, address, info 0.
void confirm(Card* card, const u8* request) {
    const u8 command = request[4];
    if (request[5] != isdnorva::CAPI_REQ || command == isdnorva::CAPI_MANUFACTURER) {
        return;
    }
    // 12 bytes of header and address copied from the request, then a zero info word: 14 in all.
    std::vector<u8> conf(14, 0);
    std::memcpy(conf.data(), request, 12);
    conf[0] = 14;
    conf[5] = isdnorva::CAPI_CONF;
    if (command == isdnorva::CAPI_CONNECT) {
        // The controller sits in the low 7 bits and 0x100 is PLCI 1, so a CONNECT_REQ to
        // controller 2 is confirmed with 0x102.
        isdnorva::capi_put_u32(conf.data() + 8, (request[8] & 0x7F) | 0x100);
    }
    g_fake->indicate(card, conf);
}

NTSTATUS fake_put_msg(void* context, const u8* message) {
    Card* card = static_cast<FakeContext*>(context)->card;
    const u16 length = isdnorva::capi_get_u16(message);
    // Recorded before the answer is looked at, so a refused message shows up in the list too.
    g_fake->received.push_back({card->instance, std::vector<u8>(message, message + length)});
    if (g_fake->answer == STATUS_SUCCESS && g_fake->confirm_requests) {
        confirm(card, message);
    }
    return g_fake->answer;
}

isdnorva::AdapterFamily make_family(bool passive) {
    isdnorva::AdapterFamily family{};
    family.create = passive ? &fake_create<true> : &fake_create<false>;
    family.start = &fake_start;
    family.remove = &fake_release;
    family.shutdown = &fake_release;
    family.put_msg = &fake_put_msg;
    return family;
}

const isdnorva::AdapterFamily kPassive = make_family(true);
const isdnorva::AdapterFamily kTerminal = make_family(false);

} // namespace

std::vector<std::vector<std::uint8_t>> FakeAdapterFamily::of(std::uint8_t command,
                                                             std::uint8_t subcommand) const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& m : received) {
        if (m.bytes[4] == command && (subcommand == 0 || m.bytes[5] == subcommand)) {
            out.push_back(m.bytes);
        }
    }
    return out;
}

std::size_t FakeAdapterFamily::manufacturer_count(std::uint32_t function) const {
    std::size_t n = 0;
    for (const auto& m : received) {
        // The function code fills bytes 12 to 15, so a shorter message must be passed over before
        // it is read.
        n += m.bytes.size() >= 16 && m.bytes[4] == isdnorva::CAPI_MANUFACTURER &&
                     isdnorva::capi_get_u32(m.bytes.data() + 12) == function
                 ? 1
                 : 0;
    }
    return n;
}

void FakeAdapterFamily::indicate(Card* card, std::vector<std::uint8_t> message) const {
    isdnorva::CAPI_routine(card, message.data(), static_cast<u32>(message.size()));
}

FakeFamilyInstall::FakeFamilyInstall(FakeAdapterFamily& fake) {
    g_fake = &fake;
    isdnorva::SetPassiveFamily(&kPassive);
    isdnorva::SetTerminalAdapterFamily(&kTerminal);
}

FakeFamilyInstall::~FakeFamilyInstall() {
    isdnorva::SetPassiveFamily(nullptr);
    isdnorva::SetTerminalAdapterFamily(nullptr);
    g_fake = nullptr;
}

} // namespace orva::test
