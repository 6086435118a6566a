// The CAPI messages an adapter sends up, through the recording adapter
// family into the driver's up path, with an application registered that
// takes, answers and sends messages in between, so that the connection
// tables the up path keeps see calls come and go. Whatever an adapter
// sends must never stop the machine, and once the application is released
// nothing of it may be left.
//
// The input is a list of records, each starting with one byte: bit 0 picks
// the adapter (0 the passive "alpha", 1 the terminal adapter "beta"), bits
// 1-2 the record:
//   0 a message from the adapter: a length (16 bits, up to 511) and the
//     bytes, handed over with exactly that many bytes; bit 3 puts the
//     application's ApplID into it, bit 4 the adapter's controller;
//   1 the application puts a message down: a length and the bytes, with
//     its ApplID put in (and a DATA_B3_REQ's data address its own);
//   2 the application takes its messages and answers each indication with
//     its response;
//   3 the adapters answer what they hold (the family answers requests as a
//     controller does).
#include "driver_fixture.h"

#include "capi_up.h"
#include "fuzz_input.h"

#include <vector>

namespace {

using namespace orva;
using namespace isdnorva;

constexpr const char* kTarget = "capi_up";
constexpr std::size_t kLengthMask = 0x1FF;
// The application's rings: room for a few messages and data blocks, small
// so that registering it for every input costs little.
constexpr u16 kMessageBuffer = 1024;
constexpr u16 kDataBlocks = 2;
constexpr u16 kDataBlockLength = 512;
// A response: header and address, then zeros that read as an accepting
// CONNECT_RESP and as empty structures for the other responses.
constexpr u16 kResponseLength = 24;

void put_applid(std::vector<u8>& message, u16 applid) {
    if (message.size() >= CAPI_OFFSET_COMMAND) {
        capi_put_u16(message.data() + CAPI_OFFSET_APPLID, applid);
    }
}

void answer_indications(CapiEntry* capi, u16 applid) {
    const u8* m = nullptr;
    std::vector<std::vector<u8>> responses;
    while (ISDNORVA_capi_get_message(capi, applid, &m) == 0) {
        if (m[CAPI_OFFSET_SUBCOMMAND] != CAPI_IND) {
            continue;
        }
        std::vector<u8> response(kResponseLength, 0);
        std::copy(m, m + CAPI_MESSAGE_MIN, response.begin());
        capi_put_u16(response.data(), kResponseLength);
        response[CAPI_OFFSET_SUBCOMMAND] = CAPI_RESP;
        if (m[CAPI_OFFSET_COMMAND] == CAPI_DATA_B3 && capi_get_u16(m) >= DATA_B3_SIZE_32) {
            // DATA_B3_RESP: NCCI and the indication's data handle.
            response[12] = m[DATA_B3_OFFSET_HANDLE];
            response[13] = m[DATA_B3_OFFSET_HANDLE + 1];
            capi_put_u16(response.data(), 14);
            response.resize(14);
        }
        responses.push_back(std::move(response));
    }
    for (const std::vector<u8>& response : responses) {
        ISDNORVA_capi_put_message(capi, applid, response.data(), static_cast<u32>(response.size()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DriverFixture& machine = fuzz::DriverFixture::get();
    CapiEntry* capi = machine.capi();
    fuzz::Input input(data, size);
    machine.on_driver_thread(kTarget, [&] {
        u16 applid = 0;
        if (ISDNORVA_capi_register(capi, kMessageBuffer, 2, kDataBlocks, kDataBlockLength, nullptr,
                                   &applid, NOT_NAMED, nullptr, SLOTS_ASCENDING) != 0) {
            fuzz::broken(kTarget, "an application does not register");
        }
        while (!input.empty()) {
            const u8 head = input.u8();
            Card* card = machine.card(head & 1);
            switch (head >> 1 & 3) {
            case 0: {
                std::vector<u8> message = input.block(input.u16() & kLengthMask);
                if ((head & 0x08) != 0) {
                    put_applid(message, applid);
                }
                if ((head & 0x10) != 0 && message.size() > CAPI_OFFSET_ADDRESS) {
                    message[CAPI_OFFSET_ADDRESS] =
                        static_cast<u8>((message[CAPI_OFFSET_ADDRESS] & 0x80) | card->controller);
                }
                CAPI_routine(card, message.empty() ? nullptr : message.data(),
                             static_cast<u32>(message.size()));
                break;
            }
            case 1: {
                std::vector<u8> message = input.block(input.u16() & kLengthMask);
                put_applid(message, applid);
                fuzz::give_request_data(message);
                if (!message.empty()) {
                    ISDNORVA_capi_put_message(capi, applid, message.data(),
                                              static_cast<u32>(message.size()));
                }
                break;
            }
            case 2:
                answer_indications(capi, applid);
                break;
            default:
                machine.deliver_answers();
                break;
            }
        }
        ISDNORVA_capi_release(capi, applid);
        machine.deliver_answers();
    });
    machine.check_released(kTarget);
    machine.forget_adapter_traffic();
    return 0;
}
