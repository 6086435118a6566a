// PPP frames on a bundle's links: a client named for the passive adapter
// "alpha" turns multilink on with one answer link and one dial link; the
// master and the slaves are then taken as carrying a B3 connection, and
// the input is a list of PPP frames: from the client (through ppp_out, the
// LCP, PAP and IPCP editing and the fragments), from the peer on the
// master or on a slave (through ppp_in: the master's LCP editing, the
// slave's own negotiation, CHAP and CBCP, the multilink reassembly), and
// the passing of time (the PPP, terminate and sequence timers). Whatever
// the frames say must never stop the machine, and once the client is
// released nothing of the bundle may be left.
//
// The first byte: bit 0 makes the bundle an answer-side one. Then records,
// each starting with one byte:
//   bits 0-1: 0 a client frame, 1 a frame on the master, 2 on a slave (bit 2
//             picks the dial slave), 3 time passes (the next byte times 10 ms)
//   then, for a frame, a length (one byte, times 8 when bit 3 is set, so
//   that long packets come too) and the bytes.
#include "driver_fixture.h"

#include "capi_message.h"
#include "capi_path.h"
#include "fuzz_input.h"
#include "mlp_profile.h"
#include "mlp.h"
#include "mlp_apps.h"

#include "orva/manufacturer.h"
#include "orva/profile/channel_profile.h"

#include <deque>
#include <vector>

namespace {

using namespace orva;
using namespace isdnorva;

constexpr const char* kTarget = "mlp_ppp";

using orva::fuzz::multilink_on;
using orva::fuzz::wait_ms;

/* The link as carrying a B3 connection of its own NCCI. */
void connected(MP* link, u32 ncci) {
    link->state = MP_PPP;
    link->address = ncci;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DriverFixture& machine = fuzz::DriverFixture::get();
    CapiEntry* capi = machine.capi();
    Card* alpha = machine.card(0);
    fuzz::Input input(data, size);
    machine.on_driver_thread(kTarget, [&] {
        u16 client = 0;
        if (ISDNORVA_capi_register(capi, 2048, 1, 4, 1600, nullptr, &client, NAMED, "alpha",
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
        MP* master = bundle->master;
        MP* answer_slave = master->next;
        MP* dial_slave = answer_slave->next;
        {
            SpinLockGuard guard(&bundle->lock);
            bundle->incoming = input.u8() & 1;
            AllocMLPQ(bundle);
            connected(master, alpha->controller | 0x10100);
            connected(answer_slave, alpha->controller | 0x10200);
            connected(dial_slave, alpha->controller | 0x10300);
            master->ring_next = master;
            bundle->send_cursor = master;
        }
        std::deque<std::vector<u8>> kept; // a client frame's data lives on
        while (!input.empty() && FindDevMLP(capi, client) == bundle) {
            const u8 head = input.u8();
            if ((head & 3) == 3) {
                wait_ms(10u * input.u8());
                continue;
            }
            const std::size_t length = std::size_t{input.u8()} * ((head & 0x08) != 0 ? 8 : 1);
            kept.push_back(input.block(length));
            std::vector<u8>& frame = kept.back();
            if (kept.size() > 16) {
                kept.pop_front();
            }
            SpinLockGuard guard(&bundle->lock);
            if (!bundle->alive) {
                break;
            }
            if ((head & 3) == 0) {
                u8 m[DATA_B3_SIZE_64] = {};
                capi_put_header(m, DATA_B3_SIZE_64, client, CAPI_DATA_B3, CAPI_REQ, 2,
                                master->address);
                capi_put_u16(m + DATA_B3_OFFSET_LENGTH, static_cast<u16>(frame.size()));
                capi_put_u16(m + DATA_B3_OFFSET_HANDLE, 7);
                capi_put_u64(m + DATA_B3_OFFSET_DATA64,
                             reinterpret_cast<std::uintptr_t>(frame.data()));
                ppp_out(bundle, m);
            } else {
                MP* link = (head & 3) == 1 ? master : (head & 4) != 0 ? dial_slave : answer_slave;
                u8 m[DATA_B3_SIZE_64] = {};
                capi_put_header(m, DATA_B3_SIZE_64, link->applid, CAPI_DATA_B3, CAPI_IND, 3,
                                link->address);
                capi_put_u16(m + DATA_B3_OFFSET_LENGTH, static_cast<u16>(frame.size()));
                ppp_in(bundle, link, m, frame.data());
            }
        }
        ISDNORVA_capi_release(capi, client);
        machine.deliver_answers();
        wait_ms(1);
    });
    machine.check_released(kTarget);
    machine.forget_adapter_traffic();
    return 0;
}
