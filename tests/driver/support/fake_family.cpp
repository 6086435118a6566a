/*
 * Plays both adapter families behind the driver's function tables. The table entries are plain
 * functions, so they reach the test's FakeAdapterFamily through one global pointer, which they use
 * unchecked: adapters must be created, used and removed while a FakeFamilyInstall lives. A message
 * from the driver enters at fake_put_msg and is recorded by take(), which may also queue answers.
 * These go back up through CAPI_routine only when the test calls flush().
 */
#include "fake_family.h"

#include "driver_machine.h"

#include "capi20.h"
#include "capi_up.h"

#include <cstring>

namespace orva::test {
namespace {

using isdnorva::Card;
using isdnorva::u16;
using isdnorva::u32;
using isdnorva::u64;
using isdnorva::u8;
using Bytes = std::vector<u8>;

FakeAdapterFamily* g_fake = nullptr;

// Allocated by fake_create and kept in card->family; the other entries that use their context
// argument cast it to this type.
struct FakeContext {
    Card* card;
    bool shut_down = false;
};

// A table entry has no argument that tells the two families apart, so the kind is fixed at compile
// time and each table gets its own instance.
template <AdapterKind Kind>
NTSTATUS fake_create(Card* card, const WCHAR* driver_key, u8 card_type, u8, u8) {
    card->family = new FakeContext{card};
    ++g_fake->live_contexts;
    record_adapter_info(card, driver_key, card_type, Kind);
    return STATUS_SUCCESS;
}

NTSTATUS fake_start(void*, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
    return STATUS_SUCCESS;
}

// The count falls with each freed context, so live_contexts is 0 once every created adapter has
// been released.
NTSTATUS fake_release(void* context) {
    delete static_cast<FakeContext*>(context);
    --g_fake->live_contexts;
    return STATUS_SUCCESS;
}

// The terminal adapter family's shutdown only stops its transport; the
// frame runs its removal after it.
NTSTATUS fake_shutdown_transport(void* context) {
    static_cast<FakeContext*>(context)->shut_down = true;
    return STATUS_SUCCESS;
}

NTSTATUS fake_put_msg(void* context, const u8* message) {
    // Only a terminal adapter can be seen here after its shutdown: a passive adapter's shutdown
    // has already freed the context.
    if (static_cast<FakeContext*>(context)->shut_down) {
        ++g_fake->after_shutdown;
    }
    g_fake->take(static_cast<FakeContext*>(context)->card, message);
    return g_fake->answer;
}

isdnorva::AdapterFamily make_family(bool passive) {
    isdnorva::AdapterFamily family{};
    family.create =
        passive ? &fake_create<AdapterKind::Passive> : &fake_create<AdapterKind::TerminalAdapter>;
    family.start = &fake_start;
    family.remove = &fake_release;
    // A passive adapter's shutdown is also its release, so running remove after it would free the
    // context twice.
    family.shutdown = passive ? &fake_release : &fake_shutdown_transport;
    family.put_msg = &fake_put_msg;
    return family;
}

const isdnorva::AdapterFamily kPassive = make_family(true);
const isdnorva::AdapterFamily kTerminal = make_family(false);

// A message of the controller's own: header, address, zero filler.
Bytes built(u16 length, const u8* request, u8 command, u8 subcommand, u32 address) {
    // The length must be at least 12, as the address ends there. Bytes that the caller does not
    // set stay 0, which makes the info word of a confirmation read as success.
    Bytes m(length, 0);
    isdnorva::capi_put_u16(m.data(), length);
    std::memcpy(m.data() + 2, request + 2, 2); // the request's ApplID
    m[4] = command;
    m[5] = subcommand;
    std::memcpy(m.data() + 6, request + 6, 2); // and its message number
    isdnorva::capi_put_u32(m.data() + 8, address);
    return m;
}

} // namespace

void FakeAdapterFamily::take(Card* card, const u8* message) {
    const u16 length = isdnorva::capi_get_u16(message);
    // Recorded before the status is considered, so a refused message shows up in the record too.
    received.push_back({card->instance, Bytes(message, message + length)});
    if (message[4] == isdnorva::CAPI_DATA_B3 && message[5] == isdnorva::CAPI_REQ &&
        length >= isdnorva::DATA_B3_SIZE_64) {
        // The 64-bit form: Data is 0 and Data64 holds the address.
        u64 address = 0;
        // The data is copied during the call, so the record does not depend on how long the sender
        // keeps its buffer.
        std::memcpy(&address, message + isdnorva::DATA_B3_OFFSET_DATA64, sizeof address);
        const u16 data_length = isdnorva::capi_get_u16(message + isdnorva::DATA_B3_OFFSET_LENGTH);
        const u8* bytes = reinterpret_cast<const u8*>(static_cast<std::uintptr_t>(address));
        data.push_back({card->instance, isdnorva::capi_get_u32(message + 8),
                        isdnorva::capi_get_u16(message + isdnorva::DATA_B3_OFFSET_HANDLE),
                        bytes != nullptr ? Bytes(bytes, bytes + data_length) : Bytes{}});
    }
    // A refused message gets no answer, since the driver is told of the failure by the returned
    // status.
    if (answer == STATUS_SUCCESS && answering == Answering::Queued) {
        answer_request(card, message);
    }
}

void FakeAdapterFamily::answer_request(Card* card, const u8* request) {
    // Responses from the application end here; only requests are confirmed.
    if (request[5] != isdnorva::CAPI_REQ) {
        return;
    }
    const u32 address = isdnorva::capi_get_u32(request + 8);
    const u32 plci = address & 0xFFFF;
    switch (request[4]) {
    // The low byte keeps the controller and the next byte takes the PLCI number: controller 1 with
    // next_plci_ 3 gives 0x0301. After 7 the number returns to 1, as 7 % 7 + 1 is 1.
    case isdnorva::CAPI_CONNECT: {
        // A fresh PLCI of this controller, 1 to 7.
        const u32 given = (address & 0x7F) | static_cast<u32>(next_plci_) << 8;
        next_plci_ = static_cast<u8>(next_plci_ % 7 + 1);
        queue(card, built(14, request, isdnorva::CAPI_CONNECT, isdnorva::CAPI_CONF, given));
        break;
    }
    // Every connection gets NCCI number 1 above its PLCI, so PLCI 0x0301 becomes 0x00010301. A
    // second B3 connection on the same PLCI would get the same NCCI.
    case isdnorva::CAPI_CONNECT_B3:
        queue(card,
              built(14, request, isdnorva::CAPI_CONNECT_B3, isdnorva::CAPI_CONF, plci | 0x10000));
        break;
    case isdnorva::CAPI_DATA_B3: {
        Bytes conf = built(16, request, isdnorva::CAPI_DATA_B3, isdnorva::CAPI_CONF, address);
        // The handle tells the application which data block is confirmed; the info word after it
        // stays 0.
        std::memcpy(conf.data() + 12, request + isdnorva::DATA_B3_OFFSET_HANDLE, 2);
        queue(card, conf);
        break;
    }
    case isdnorva::CAPI_DISCONNECT_B3: {
        queue(card, built(14, request, isdnorva::CAPI_DISCONNECT_B3, isdnorva::CAPI_CONF, address));
        // One byte longer than the other indication: after the reason at 12 and 13, byte 14 stays
        // 0 as an empty NCPI.
        Bytes ind = built(15, request, isdnorva::CAPI_DISCONNECT_B3, isdnorva::CAPI_IND, address);
        isdnorva::capi_put_u16(ind.data() + 12, kFakeB3ClearingReason);
        queue(card, ind);
        break;
    }
    case isdnorva::CAPI_DISCONNECT: {
        queue(card, built(14, request, isdnorva::CAPI_DISCONNECT, isdnorva::CAPI_CONF, plci));
        Bytes ind = built(14, request, isdnorva::CAPI_DISCONNECT, isdnorva::CAPI_IND, plci);
        isdnorva::capi_put_u16(ind.data() + 12, kFakeClearingReason);
        queue(card, ind);
        break;
    }
    default:
        break;
    }
}

void FakeAdapterFamily::queue(Card* card, Bytes message) {
    pending_.push_back({card->instance, std::move(message)});
}

std::size_t FakeAdapterFamily::flush() {
    std::size_t delivered = 0;
    while (!pending_.empty()) {
        // Taken off the queue before delivery, because the driver may react with new requests
        // whose answers are appended while indicate() runs. The loop then delivers those as well.
        Pending next = std::move(pending_.front());
        pending_.pop_front();
        isdnorva::CapiEntry* capi = isdnorva::pstCapiEntry;
        Card* card = capi != nullptr ? capi->cards[next.instance] : nullptr;
        // The adapter has gone since the answer was queued: the answer is dropped and not counted.
        if (card == nullptr) {
            continue;
        }
        indicate(card, std::move(next.message));
        ++delivered;
    }
    return delivered;
}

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

// A test can note received.size() before a step and pass it as `from` to see only what followed;
// an index past the end gives an empty list.
std::vector<std::vector<std::uint8_t>> FakeAdapterFamily::of(int instance, std::uint8_t command,
                                                             std::uint8_t subcommand,
                                                             std::size_t from) const {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = from; i < received.size(); ++i) {
        const auto& m = received[i];
        if (m.instance == instance && m.bytes[4] == command &&
            (subcommand == 0 || m.bytes[5] == subcommand)) {
            out.push_back(m.bytes);
        }
    }
    return out;
}

std::size_t FakeAdapterFamily::manufacturer_count(std::uint32_t function) const {
    std::size_t n = 0;
    for (const auto& m : received) {
        // The size check comes first because the function code fills bytes 12 to 15, which a
        // shorter message lacks.
        n += m.bytes.size() >= 16 && m.bytes[4] == isdnorva::CAPI_MANUFACTURER &&
                     isdnorva::capi_get_u32(m.bytes.data() + 12) == function
                 ? 1
                 : 0;
    }
    return n;
}

// The message is taken by value, so the driver gets a writable buffer that lasts until
// CAPI_routine returns.
void FakeAdapterFamily::indicate(Card* card, std::vector<std::uint8_t> message) const {
    isdnorva::CAPI_routine(card, message.data(), static_cast<u32>(message.size()));
}

// Only the pointers are handed over, so both tables must outlive this object; kPassive and
// kTerminal are static for that reason.
FamilyTables::FamilyTables(const isdnorva::AdapterFamily* passive,
                           const isdnorva::AdapterFamily* terminal) {
    isdnorva::SetPassiveFamily(passive);
    isdnorva::SetTerminalAdapterFamily(terminal);
}

FamilyTables::~FamilyTables() {
    isdnorva::SetPassiveFamily(nullptr);
    isdnorva::SetTerminalAdapterFamily(nullptr);
}

FakeFamilyInstall::FakeFamilyInstall(FakeAdapterFamily& fake) : tables_(&kPassive, &kTerminal) {
    g_fake = &fake;
}

// The pointer is cleared before tables_ withdraws the tables, so no adapter call may arrive once
// destruction has begun.
FakeFamilyInstall::~FakeFamilyInstall() {
    g_fake = nullptr;
}

} // namespace orva::test
