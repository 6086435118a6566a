// The X.25 task between a CAPI application and a scripted packet-layer DCE
// on the B-channel link: the application's messages go in through
// ORVA100_PutMsg and the NCCI layer, the DCE's packets and LAPB link events
// come in as LAPD would hand them up, and what the task gives LAPD and the
// application is taken off the task list. Virtual time runs the timers.
#pragma once

#include "capi.h"
#include "families.h"
#include "lapd.h"
#include "stack_fixture.h"
#include "x25.h"

#include "capi_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace isdnorva::testing {

using Bytes = std::vector<u8>;

inline constexpr u16 kAppl = 3;
inline constexpr u8 kPlci = 1;
inline constexpr u8 kChannel = 1;
inline constexpr u32 kNcci = 0x10000u | kPlci << 8 | 1;

// One message the task built for the application.
struct Up {
    Bytes m;
    Bytes data;
    u16 word() const { return static_cast<u16>(m[4] | m[5] << 8); }
    u16 u16_at(std::size_t at) const { return static_cast<u16>(m[at] | m[at + 1] << 8); }
    // The NCPI struct of a B3 indication, after `skip` octets of parameters.
    Bytes ncpi(std::size_t skip = 0) const {
        const std::size_t at = 12 + skip;
        return Bytes(m.begin() + at + 1, m.begin() + at + 1 + m[at]);
    }
};

// What went to LAPD.
struct Down {
    u16 event;
    Bytes packet;
};

inline Bytes message(u16 word, u16 msgno, u32 address, const Bytes& parameters = {}) {
    Bytes m(12, 0);
    capi_put_u16(m.data() + 2, kAppl);
    capi_put_u16(m.data() + 4, word);
    capi_put_u16(m.data() + 6, msgno);
    capi_put_u32(m.data() + 8, address);
    m.insert(m.end(), parameters.begin(), parameters.end());
    capi_put_u16(m.data(), static_cast<u16>(m.size()));
    return m;
}

inline Bytes with_struct(const Bytes& contents) {
    Bytes s{static_cast<u8>(contents.size())};
    s.insert(s.end(), contents.begin(), contents.end());
    return s;
}

class X25Rig : public StackFixture {
  public:
    X25Rig() = default;
    // For a fuzz target: see StackFixture.
    explicit X25Rig(StackSpares* spares) : StackFixture({}, spares) {}
    void SetUp() override {
        ASSERT_EQ(start(), SYS_INIT_READY);
        call(2, 8);
    }
    ~X25Rig() override {
        in_thread([&] {
            cst* record = &context->cst[kPlci];
            if (record->plci_part.plci_state == PLCI_ACTIVE) {
                x25_release_B_chan_lcn(context.get(), record);
                x25_release_B_chan_plink(context.get(), record);
                NCCI_free_cst(context.get(), record);
                drain();
            }
        });
    }

    // An active call on B1 with the B protocol X.75 and the B3 protocol.
    void call(u16 b3, u16 modulo, u16 window = 2) {
        cst& r = context->cst[kPlci];
        r.plci = kPlci;
        r.appl_id = kAppl;
        r.l3.call_reference = 1;
        r.l3.b_channel = kChannel;
        r.plci_part.plci_state = PLCI_ACTIVE;
        r.plci_part.b2_protocol = 0;
        r.plci_part.b3_protocol = b3;
        r.plci_part.b3_config[6] = modulo;
        r.plci_part.b3_config[7] = window;
        context->chan_tab[kChannel].call = &r;
    }
    cst& record() { return context->cst[kPlci]; }
    x25_lcn& lcn() { return *x25_channel_of(&record()); }

    // Runs the task list; LAPD's requests and the application's messages
    // are taken. LAPD sends every packet at once.
    void drain() {
        ORVA100_Context* c = context.get();
        while (PLIST_ENTRY entry =
                   ExInterlockedRemoveHeadList(&c->task_list.head, &c->task_list.lock)) {
            KS_buffer* buffer = CONTAINING_RECORD(entry, KS_buffer, queue_entry);
            if (buffer->routine == L2_routine) {
                down.push_back(
                    {buffer->task_event, Bytes(buffer->data, buffer->data + buffer->length)});
                EXPECT_EQ(buffer->address.channel, kChannel);
                deallocate_buffer(c, buffer);
            } else if (buffer->routine == Interface_routine) {
                const u16 length = capi_get_u16(buffer->data);
                up.push_back({Bytes(buffer->data, buffer->data + length),
                              Bytes(buffer->data + length, buffer->data + buffer->length)});
                deallocate_buffer(c, buffer);
            } else {
                buffer->routine(c, buffer);
            }
        }
    }

    void put(const Bytes& m) {
        in_thread([&] {
            EXPECT_EQ(ORVA100_PutMsg(context.get(), m.data()), STATUS_SUCCESS);
            drain();
        });
    }
    void send_data(const Bytes& data, u16 flags = 0, u16 handle = 1) {
        Bytes p(18, 0);
        capi_put_u16(p.data() + 4, static_cast<u16>(data.size()));
        capi_put_u16(p.data() + 6, handle);
        capi_put_u16(p.data() + 8, flags);
        capi_put_u64(p.data() + 10, reinterpret_cast<std::uintptr_t>(data.data()));
        put(message(CW_DATA_B3_REQ, handle, kNcci, p));
    }
    void answer_data(const Up& ind) {
        put(message(CW_DATA_B3_RESP, ind.u16_at(6), kNcci, {ind.m[18], ind.m[19]}));
    }

    // A packet from the DCE, as LAPD hands an I frame's information up.
    void peer(const Bytes& packet) {
        in_thread([&] {
            KS_buffer* buffer = allocate_buffer(context.get(), POOL_B1);
            ASSERT_NE(buffer, nullptr);
            buffer->data = reinterpret_cast<u8*>(buffer + 1) + POOLB_HEAD_ROOM;
            // An empty packet may have no storage at all: nothing to copy.
            if (!packet.empty()) {
                std::memcpy(buffer->data, packet.data(), packet.size());
            }
            buffer->length = static_cast<u16>(packet.size());
            deliver(buffer, DL_DATA_IND);
        });
    }
    void link_event(u16 event) {
        in_thread([&] {
            KS_buffer* buffer = allocate_buffer(context.get(), POOL_D);
            ASSERT_NE(buffer, nullptr);
            buffer->length = 0;
            deliver(buffer, event);
        });
    }
    void deliver(KS_buffer* buffer, u16 event) {
        buffer->task_event = event;
        buffer->task_origin = ORIGIN_LAPD;
        buffer->address = KS_address{};
        buffer->address.channel = kChannel;
        buffer->call = &record();
        PutTask(X25_routine, buffer);
        drain();
    }

    void advance_ms(std::int64_t ms) {
        kernel.run_for(ms * orva::kernel::kUnitsPerMillisecond);
        in_thread([&] { drain(); });
    }

    std::vector<Bytes> packets() {
        std::vector<Bytes> out;
        for (const Down& d : down) {
            if (d.event == DL_DATA_REQ) {
                out.push_back(d.packet);
            }
        }
        down.clear();
        return out;
    }
    // The packet types sent (octet 2; RR/RNR and DATA by their low bits).
    std::vector<u8> types() {
        std::vector<u8> out;
        for (const Bytes& p : packets()) {
            u8 type = p[2];
            if ((type & 1) == 0) {
                type = X25_DATA;
            } else if ((type & 0x1F) == X25_RR || (type & 0x1F) == X25_RNR) {
                type &= 0x1F;
            }
            out.push_back(type);
        }
        return out;
    }
    std::vector<u16> words() {
        std::vector<u16> out;
        for (const Up& u : up) {
            if (u.word() != CW_DATA_B3_CONF) {
                out.push_back(u.word());
            }
        }
        return out;
    }
    std::vector<Up> take_up() {
        std::vector<Up> out = std::move(up);
        up.clear();
        return out;
    }

    // The B3 connection asked for and the packet link brought up and
    // restarted: the CALL REQUEST has gone.
    Bytes connect(const Bytes& ncpi = {0, 0, 0}) {
        put(message(CW_CONNECT_B3_REQ, 1, kPlci << 8 | 1, with_struct(ncpi)));
        EXPECT_EQ(down.size(), 1u);
        EXPECT_EQ(down.at(0).event, DL_ESTABLISH_REQ);
        down.clear();
        link_event(DL_ESTABLISH_CONF);
        const u8 format = record().plci_part.b3_config[6] == 128 ? 0x20 : 0x10;
        EXPECT_EQ(packets(), (std::vector<Bytes>{{format, 0x00, 0xFB, 0x00, 0x00}}));
        peer({format, 0x00, 0xFF});
        std::vector<Bytes> sent = packets();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Bytes{} : sent[0];
    }
    // The logical channel put into a state of the packet state machine on
    // a ready link, its connection in the state that goes with it; and the
    // channel released again, the data indicated answered.
    void enter(u8 state) {
        in_thread([&] {
            NCCI_free_cst(context.get(), &record());
            record().ncci.state = state == 0   ? NCCI_NONE
                                  : state == 1 ? NCCI_WAITING
                                  : state == 2 ? NCCI_IND_SENT
                                               : NCCI_ACTIVE;
            context->x25_links[kChannel].state = X25_LINK_READY;
            lcn().state = state;
            lcn().number = 1;
            lcn().packet_size = 128;
            lcn().window_size = 2;
        });
        up.clear();
        down.clear();
    }
    void leave() {
        for (const Up& u : take_up()) {
            if (u.word() == CW_DATA_B3_IND) {
                answer_data(u);
            }
        }
        in_thread([&] {
            x25_release_B_chan_lcn(context.get(), &record());
            NCCI_free_cst(context.get(), &record());
            drain();
        });
        up.clear();
        down.clear();
    }

    // The call connected: data transfer.
    void connected(const Bytes& ncpi = {0, 0, 0}) {
        connect(ncpi);
        peer({0x10, 0x01, 0x0F});
        ASSERT_EQ(lcn().state, X25_ST_DATA);
        up.clear();
    }

    std::vector<Down> down;
    std::vector<Up> up;
};

} // namespace isdnorva::testing
