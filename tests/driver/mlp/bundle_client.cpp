/*
 * Plays the calling side of a multilink PPP connection against the simulated machine, talking to
 * the ISDN driver through CAPI messages. The free functions build its inputs: the binary dial
 * profile, and the JSON of a machine whose server answers on "41". Calls into the driver's CAPI
 * entry points run inside a driver thread, while time advances only in run_ms, which calls serve
 * after each slice. Serve carries everything both ways: indications are answered and their data is
 * given to the PPP engine, whose output waits in outgoing until the send window has room.
 * Registration through multilink_on has to come before call or dial_up, since it fills in the
 * client id that their messages carry.
 */
#include "bundle_client.h"

#include "call_rig.h"
#include "driver_machine.h"

#include "capi20.h"
#include "capi_message.h"
#include "capi_path.h"
#include "mlp.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/profile/channel_profile.h"
#include "w32if.h"

#include <cstring>

namespace orva::test {

using namespace isdnorva;

Bytes one_slave_profile(std::optional<Demand> demand) {
    Bytes p(orva::profile::kProfileHeadSize, 0);
    std::memcpy(p.data(), "alpha", 5);
    p[91] = 1;  // dial link count
    p[133] = 1; // dial multilink
    // Without a demand the bytes at 92 and 94 to 99 stay zero from the fill; a default Demand
    // writes 50, 30, 60 and 60 there.
    if (demand) {
        p[92] = 1; // automatic bandwidth
        p[94] = demand->add_percent;
        p[95] = demand->drop_percent;
        capi_put_u16(p.data() + 96, demand->add_period);
        capi_put_u16(p.data() + 98, demand->drop_period);
    }
    std::memcpy(p.data() + 100, "Echo", 4);
    capi_put_u16(p.data() + 134, 1);
    Bytes entry(orva::profile::kLinkEntryHeadSize, 0);
    entry[1] = 0xAA;
    entry[6] = 3; // call number "42"
    std::memcpy(entry.data() + 8, "alpha", 5);
    entry.insert(entry.end(), {'4', '2', 0});
    // Set after the number is appended, so the length octet covers the entry's head plus the three
    // bytes of "42" and its terminator.
    entry[0] = static_cast<u8>(entry.size());
    p.insert(p.end(), entry.begin(), entry.end());
    return p;
}

std::string ppp_server_subscriber(bool echo) {
    return R"({ "number": "41", "behaviour": "answer",
       "ppp": { "authenticate": "pap", "accounts": { "alice": "test-secret" },
                "address": "10.0.0.1", "peer_address": "10.0.0.2", "cbcp": true, "ccp": true,
                "echo": )" +
           std::string(echo ? "true" : "false") +
           R"(, "multilink": { "mrru": 1524, "endpoint": [1, 105, 115, 112], "router": "isp" } } }, )";
}

std::string ppp_bundle_machine(bool echo) {
    return with_subscribers(two_board_machine(kIpac, kIpac, "bus"), ppp_server_subscriber(echo));
}

// Both pointers stay null when the device is not found; multilink_on and call read
// alpha->controller, so they need a machine whose driver has loaded.
BundleClient::BundleClient(pc::SimulatedPc& pc) : pc_(pc) {
    PDEVICE_OBJECT device = pc_.io().lookup_device("\\Device\\ISDNORVA");
    capi = device != nullptr ? static_cast<CapiEntry*>(device->DeviceExtension) : nullptr;
    alpha = capi != nullptr ? capi->cards[0] : nullptr;
}

// Returns the driver's info word, 0 meaning accepted; 0xFFFF remains if the body never ran.
std::uint16_t BundleClient::put(const Bytes& m) {
    std::uint16_t info = 0xFFFF;
    on_thread([&] {
        info = ISDNORVA_capi_put_message(capi, client, m.data(), static_cast<u32>(m.size()));
    });
    return info;
}

DevMLP* BundleClient::multilink_on(const Bytes& profile) {
    Context* context = nullptr;
    u16 info = 0xFFFF;
    on_thread([&] {
        info = ISDNORVA_capi_register(capi, 3072, 1, 7, 2048, &context, &client, NAMED, "alpha",
                                      SLOTS_ASCENDING);
    });
    if (info != 0) {
        return nullptr;
    }
    Bytes on = capi_message(16, client, CAPI_MANUFACTURER, CAPI_REQ, 3, alpha->controller);
    capi_put_u32(on.data() + 12, orva::MANU_ORVA_REQUEST_MLP_ON);
    on.insert(on.end(), profile.begin(), profile.end());
    // The total length in the first two octets must be rewritten once the profile has been
    // appended to the 16-octet request.
    capi_put_u16(on.data(), static_cast<u16>(on.size()));
    if (put(on) != 0) {
        return nullptr;
    }
    // One slice lets the driver act on the request and serve drain its messages before the bundle
    // is looked up.
    run_ms(20);
    return FindDevMLP(capi, client);
}

std::uint16_t BundleClient::call(const std::string& number) {
    Bytes req = capi_message(14, client, CAPI_CONNECT, CAPI_REQ, 1, alpha->controller);
    capi_put_u16(req.data() + 12, 2);
    // The called number is a CAPI struct: a length octet, then 0x80, then the digits, so "41"
    // becomes 3, 0x80, '4', '1'. The length has to fit one octet.
    req.push_back(static_cast<u8>(number.size() + 1));
    req.push_back(0x80);
    req.insert(req.end(), number.begin(), number.end());
    // Each zero octet is an empty CAPI struct; they hold the places of optional parameters, so
    // their count matters to the parser.
    req.insert(req.end(), {0, 0, 0});
    const Octets hdlc = b_protocol(0, 1, 0);
    req.push_back(static_cast<u8>(hdlc.size()));
    req.insert(req.end(), hdlc.begin(), hdlc.end());
    req.insert(req.end(), {0, 0, 0, 0});
    capi_put_u16(req.data(), static_cast<u16>(req.size()));
    return put(req);
}

void BundleClient::control(std::uint32_t operation, std::uint32_t applid) {
    on_thread([&] {
        u8 block[18] = {};
        capi_put_u16(block, client);
        capi_put_u32(block + 4, applid);
        capi_put_u32(block + 8, operation);
        IRP irp{};
        MLPControlMessage(capi, block, nullptr, &irp);
    });
}

// Replaces any earlier engine, which invalidates references returned before. The callback only
// queues frames, so the engine never calls the driver itself; serve sends them later.
ppp::Engine& BundleClient::start_ppp(const ppp::Config& config) {
    engine_ = std::make_unique<ppp::Engine>(
        config, [this](std::span<const u8> f) { outgoing.emplace_back(f.begin(), f.end()); });
    engine_->up(pc_.kernel().uptime());
    return *engine_;
}

ppp::Engine* BundleClient::dial_up(const std::string& number) {
    // serve sets ncci when the B3 connection becomes active, so this wait relies on ncci still
    // being 0 from before the call.
    if (call(number) != 0 || !run_until(3000, [&] { return ncci != 0; })) {
        return nullptr;
    }
    ppp::Config c;
    c.name = "client";
    c.seed = 2; // a magic number other than the server's
    c.user = "alice";
    c.secret = "test-secret";
    ppp::Engine& e = start_ppp(c);
    return run_until(15000, [&] { return e.network_open(); }) ? &e : nullptr;
}

void BundleClient::run_loaded_ms(std::int64_t ms, std::size_t size) {
    constexpr std::uint32_t kClient = 0x0A000002, kIsp = 0x0A000001;
    for (std::int64_t t = 0; t < ms; t += 20) {
        // Tops the queue up to four frames before each slice. The loop ends only when frames reach
        // outgoing through the engine's callback, so the PPP end must be able to send.
        while (engine_ != nullptr && outgoing.size() < 4) {
            engine_->send_datagram(ppp::datagram(next_datagram++, size, kClient, kIsp));
        }
        run_ms(20);
    }
}

void BundleClient::serve() {
    on_thread([&] {
        const u8* m = nullptr;
        // Responses are collected here and put only after the queue is drained, so received data
        // has been copied or consumed before its DATA_B3_RESP hands the buffer back.
        std::vector<Bytes> out;
        while (ISDNORVA_capi_get_message(capi, client, &m) == 0) {
            const u32 address = capi_get_u32(m + CAPI_OFFSET_ADDRESS);
            // Command in the high octet, subcommand in the low one, so one comparison tests both.
            const u16 kind = static_cast<u16>(m[4] << 8 | m[5]);
            if (kind == (CAPI_DATA_B3 << 8 | CAPI_CONF)) {
                ++data_confs;
                held_.erase(capi_get_u16(m + 12));
            }
            if (kind == (CAPI_DATA_B3 << 8 | CAPI_IND)) {
                const auto* data = reinterpret_cast<const u8*>(
                    static_cast<std::uintptr_t>(capi_get_u64(m + DATA_B3_OFFSET_DATA64)));
                const std::span<const u8> frame(data, capi_get_u16(m + DATA_B3_OFFSET_LENGTH));
                if (keep) {
                    frames.emplace_back(frame.begin(), frame.end());
                }
                if (engine_ != nullptr) {
                    engine_->receive(frame, pc_.kernel().uptime());
                }
                Bytes resp = capi_message(14, client, CAPI_DATA_B3, CAPI_RESP, 1, address);
                std::memcpy(resp.data() + 12, m + DATA_B3_OFFSET_HANDLE, 2);
                out.push_back(resp);
            } else if (m[5] == CAPI_IND && m[4] != CAPI_CONNECT_B3) {
                // The header alone answers the remaining indications, echoing their message
                // number. CONNECT_B3_IND gets no answer here, because this client opens the B3
                // connection itself below.
                out.push_back(capi_message(12, client, m[4], CAPI_RESP,
                                           capi_get_u16(m + CAPI_OFFSET_MSGNO), address));
            }
            if (kind == (CAPI_CONNECT_ACTIVE << 8 | CAPI_IND)) {
                out.push_back(capi_message(13, client, CAPI_CONNECT_B3, CAPI_REQ, 2, address));
            }
            if (kind == (CAPI_CONNECT_B3_ACTIVE << 8 | CAPI_IND)) {
                ncci = address;
            }
            if (keep) {
                got_messages.emplace_back(m, m + capi_get_u16(m));
            }
        }
        for (const Bytes& r : out) {
            ISDNORVA_capi_put_message(capi, client, r.data(), static_cast<u32>(r.size()));
        }
        // At most six requests are unconfirmed: with 10 sent and 4 confirmed the loop stops, and
        // one more confirmation lets one frame go. The unsigned difference stays right even if the
        // counters wrap.
        while (!outgoing.empty() && ncci != 0 && data_reqs - data_confs < 6) {
            const u16 handle = static_cast<u16>(data_reqs);
            // The request carries only a pointer to the data, so the frame must live in held_
            // until its DATA_B3_CONF. Map nodes do not move when others are added or erased, and
            // the 16-bit handles cannot collide with so few outstanding.
            const Bytes& frame = held_[handle] = std::move(outgoing.front());
            outgoing.pop_front();
            Bytes d = capi_message(30, client, CAPI_DATA_B3, CAPI_REQ, 7, ncci);
            capi_put_u16(d.data() + DATA_B3_OFFSET_LENGTH, static_cast<u16>(frame.size()));
            capi_put_u16(d.data() + DATA_B3_OFFSET_HANDLE, handle);
            capi_put_u64(d.data() + DATA_B3_OFFSET_DATA64,
                         reinterpret_cast<std::uintptr_t>(frame.data()));
            if (ISDNORVA_capi_put_message(capi, client, d.data(), static_cast<u32>(d.size())) ==
                0) {
                ++data_reqs;
            } else {
                // A refused frame is dropped, not queued again, and since data_reqs did not
                // advance the next frame takes the same handle.
                held_.erase(handle);
                ++refused;
            }
        }
        if (engine_ != nullptr) {
            // Runs after the send loop, so frames the engine's timers produce here wait for the
            // next serve, while replies from receive above can leave in this one.
            engine_->advance(pc_.kernel().uptime());
        }
    });
}

// Time moves in whole 20 ms slices, so a request for 50 runs 60.
void BundleClient::run_ms(std::int64_t ms) {
    for (std::int64_t t = 0; t < ms; t += 20) {
        if (runner) {
            runner(20);
        } else {
            pc_.kernel().run_for(20 * kernel::kUnitsPerMillisecond);
        }
        serve();
    }
}

// Counts only what serve stored while keep was on.
std::size_t BundleClient::count(std::uint8_t command, std::uint8_t subcommand) const {
    std::size_t n = 0;
    for (const Bytes& m : got_messages) {
        n += m[4] == command && m[5] == subcommand ? 1 : 0;
    }
    return n;
}

} // namespace orva::test
