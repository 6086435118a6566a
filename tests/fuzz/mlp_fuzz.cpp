// A multilink bundle under what its client and the adapter send it: a
// client named for the passive adapter "alpha" turns multilink on with a
// profile of one answer link and one dial link, and then the input puts the
// client's requests and responses, the adapter's messages for the links
// (through the up path, or stored straight into a link's ring, as the up
// path would not offer them), the adapter's answers and the passing of
// time. Whatever they send must never stop the machine, and once the
// client is released nothing of the bundle may be left.
//
// The input is a list of records, each starting with one byte whose bits
// 0-2 pick the record:
//   0 the client puts a message: a length (16 bits, up to 511) and the
//     bytes, with its ApplID put in (and a DATA_B3_REQ's data address its
//     own);
//   1 the adapter sends a message up: bit 3 picks the master or a slave
//     (bit 5: the dial slave, else the answer slave) whose ApplID is put
//     in, bit 4 puts alpha's controller in; a length and the bytes;
//   2 the same message is stored straight into that link's ring;
//   3 the adapters answer what they hold;
//   4 the client takes its messages;
//   5 time passes: the next byte times 10 ms, so that the cycle and the
//     delivery run;
//   6 the multilink control: the next byte picks an operation from 128 on,
//     for the dial slave.
#include "driver_fixture.h"

#include "capi_message.h"
#include "capi_path.h"
#include "capi_up.h"
#include "fuzz_input.h"
#include "mlp_profile.h"
#include "mlp.h"
#include "w32if.h"

#include "orva/manufacturer.h"
#include "orva/profile/channel_profile.h"

#include <vector>

namespace {

using namespace orva;
using namespace isdnorva;

constexpr const char* kTarget = "mlp";
constexpr std::size_t kLengthMask = 0x1FF;

using orva::fuzz::multilink_on;
using orva::fuzz::wait_ms;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DriverFixture& machine = fuzz::DriverFixture::get();
    CapiEntry* capi = machine.capi();
    Card* alpha = machine.card(0);
    fuzz::Input input(data, size);
    machine.on_driver_thread(kTarget, [&] {
        u16 client = 0;
        if (ISDNORVA_capi_register(capi, 2048, 1, 4, 1024, nullptr, &client, NAMED, "alpha",
                                   SLOTS_ASCENDING) != 0) {
            fuzz::broken(kTarget, "the client does not register");
        }
        std::vector<u8> on = multilink_on(client, alpha->controller);
        ISDNORVA_capi_put_message(capi, client, on.data(), static_cast<u32>(on.size()));
        DevMLP* bundle = FindDevMLP(capi, client);
        if (bundle == nullptr || bundle->master == nullptr || bundle->master->next == nullptr ||
            bundle->master->next->next == nullptr) {
            fuzz::broken(kTarget, "no bundle of a master and two slaves");
        }
        const u16 master = bundle->master->applid;
        const u16 answer_slave = bundle->master->next->applid;
        const u16 dial_slave = bundle->master->next->next->applid;
        while (!input.empty() && FindDevMLP(capi, client) == bundle) {
            const u8 head = input.u8();
            const u16 slave = (head & 0x20) != 0 ? dial_slave : answer_slave;
            const u16 link = (head & 0x08) != 0 ? slave : master;
            switch (head & 7) {
            case 0: {
                std::vector<u8> m = input.block(input.u16() & kLengthMask);
                if (m.size() >= CAPI_OFFSET_COMMAND) {
                    capi_put_u16(m.data() + CAPI_OFFSET_APPLID, client);
                }
                fuzz::give_request_data(m);
                if (!m.empty()) {
                    ISDNORVA_capi_put_message(capi, client, m.data(), static_cast<u32>(m.size()));
                }
                break;
            }
            case 1:
            case 2: {
                std::vector<u8> m = input.block(input.u16() & kLengthMask);
                if (m.size() >= CAPI_OFFSET_COMMAND) {
                    capi_put_u16(m.data() + CAPI_OFFSET_APPLID, link);
                }
                if ((head & 0x10) != 0 && m.size() > CAPI_OFFSET_ADDRESS) {
                    m[CAPI_OFFSET_ADDRESS] =
                        static_cast<u8>((m[CAPI_OFFSET_ADDRESS] & 0x80) | alpha->controller);
                }
                if ((head & 7) == 1) {
                    CAPI_routine(alpha, m.empty() ? nullptr : m.data(), static_cast<u32>(m.size()));
                } else if (m.size() >= CAPI_MESSAGE_MIN && capi_get_u16(m.data()) == m.size() &&
                           m.size() <= CAPI_MESSAGE_MAX &&
                           !(m[CAPI_OFFSET_COMMAND] == CAPI_DATA_B3 &&
                             m[CAPI_OFFSET_SUBCOMMAND] == CAPI_IND)) {
                    const ContextReference held(capi, link);
                    if (held.context != nullptr) {
                        capi_deliver_msg(capi, held.context, m.data());
                    }
                }
                break;
            }
            case 3:
                machine.deliver_answers();
                break;
            case 4: {
                const u8* m = nullptr;
                while (ISDNORVA_capi_get_message(capi, client, &m) == 0) {
                }
                break;
            }
            case 5:
                wait_ms(10u * input.u8());
                break;
            default: {
                u8 block[18] = {};
                capi_put_u16(block, client);
                capi_put_u32(block + 4, dial_slave);
                capi_put_u32(block + 8, 128u + (input.u8() & 7));
                u8 out[orva::kMlpStatusSize];
                IRP irp{};
                MLPControlMessage(capi, block, out, &irp);
                break;
            }
            }
            wait_ms(1);
        }
        ISDNORVA_capi_release(capi, client);
        machine.deliver_answers();
        wait_ms(1);
    });
    machine.check_released(kTarget);
    machine.forget_adapter_traffic();
    return 0;
}
