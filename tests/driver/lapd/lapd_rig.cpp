/*
 * Swaps the driver's layers above and below LAPD for recorders, then drives LAPD from tests.
 * Frames and primitives going in are posted to L2_routine as tasks; what comes out lands in the
 * global lapd_record through the chip hooks and the l2p_upper table. Both are shared by the whole
 * process, so the constructor resets and redirects them and the destructor puts the driver's own
 * routines back. A test calls boot first, then establish or the single steps.
 */
#include "lapd_rig.h"

#include "immediate_chip.h"
#include "lapd_stack.h"

#include <cstring>

namespace isdnorva::testing {

LapdRecord lapd_record;

namespace {

void recording_layer3(ORVA100_Context* context, KS_buffer* buffer) {
    // Event and address are copied out first, because the next call gives the buffer back to its
    // pool.
    lapd_record.up.push_back({buffer->task_event, buffer->address});
    deallocate_buffer(context, buffer);
}

void recording_tei_management(ORVA100_Context* context, KS_buffer* buffer) {
    if (buffer->task_event == L2M_MDL_ERROR_IND && buffer->length == 1) {
        lapd_record.mdl_errors.push_back(static_cast<char>(buffer->data[0]));
    }
    // The buffer still goes on to the real TEI management, which frees no test from its reactions:
    // error C, for instance, makes it send an identity verify.
    L2m_routine(context, buffer);
}

} // namespace

LapdRig::LapdRig() {
    lapd_record = LapdRecord{};
    ImmediateChip::install(context.get());
    ImmediateChip::frames() = [](ORVA100_Context*, u8 channel, std::span<const u8> frame) {
        (channel == 0 ? lapd_record.sent : lapd_record.b_sent)
            .emplace_back(frame.begin(), frame.end());
    };
    ImmediateChip::on_activate() = [] { ++lapd_record.activation_asks; };
    l2p_upper.l3 = recording_layer3;
    l2p_upper.x25 = recording_layer3;
    l2p_upper.v120 = recording_layer3;
    l2p_upper.tei = recording_tei_management;
}

LapdRig::~LapdRig() {
    if (started) {
        // Links and TEI timers hold pool buffers until the adapter's
        // resources are cleared.
        in_thread([&] {
            orva::fuzz::LapdStack::release_links(context.get());
            L1_Release(context.get());
        });
        kernel.run_for(0);
    }
    ImmediateChip::install(context.get());
    l2p_upper.l3 = L3_routine;
    l2p_upper.x25 = X25_routine;
    l2p_upper.v120 = V120_routine;
    l2p_upper.tei = L2m_routine;
}

void LapdRig::boot(u8 switch_index) {
    context->switch_index = switch_index;
    ASSERT_EQ(start(), SYS_INIT_READY);
    start_worker();
}

void LapdRig::run_ms(std::int64_t ms) {
    kernel.run_for(ms * orva::kernel::kUnitsPerMillisecond);
}

void LapdRig::layer1(bool active) {
    lapd_record.layer1_active = active;
    in_thread([&] { ImmediateChip::set_layer1(context.get(), active); });
}

void LapdRig::receive(const Octets& frame, u8 channel) {
    in_thread([&] {
        // The channel number doubles as the pool index, so a B-channel frame draws on that
        // channel's pool.
        KS_buffer* buffer = allocate_buffer(context.get(), channel);
        ASSERT_NE(buffer, nullptr);
        // A received frame is written forwards from the start of the room.
        buffer->data = reinterpret_cast<u8*>(buffer + 1);
        ASSERT_LE(frame.size(), D_RX_FRAME_MAX);
        std::memcpy(buffer->data, frame.data(), frame.size());
        buffer->length = static_cast<u16>(frame.size());
        buffer->address.channel = channel;
        buffer->task_event = PH_DATA_IND;
        PutTask(L2_routine, buffer);
    });
}

void LapdRig::request(u16 event, u8 sapi, u8 tei, const Octets& message) {
    in_thread([&] {
        KS_buffer* buffer = allocate_buffer(context.get(), POOL_D);
        ASSERT_NE(buffer, nullptr);
        if (!message.empty()) {
            u8* at = buffer_adjust(buffer, static_cast<int>(message.size()));
            ASSERT_NE(at, nullptr);
            std::memcpy(at, message.data(), message.size());
        }
        // The third field is the channel; 0 puts the request on the D channel.
        buffer->address = KS_address{sapi, tei, 0, 0};
        buffer->task_event = event;
        buffer->task_origin = ORIGIN_L3;
        PutTask(L2_routine, buffer);
    });
}

std::vector<Octets> LapdRig::take_sent() {
    std::vector<Octets> sent;
    sent.swap(lapd_record.sent);
    return sent;
}

cct* LapdRig::link(u8 sapi, u8 tei) {
    return l2p_find_cct_entry(context.get(), address_value(KS_address{sapi, tei, 0, 0}));
}

cct* LapdRig::establish(u8 tei) {
    // Layer 1 comes up first; otherwise the request would only ask for activation and no identity
    // request would be sent.
    layer1(true);
    request(DL_ESTABLISH_REQ, 0, TEI_GROUP);
    std::vector<Octets> sent = take_sent();
    EXPECT_EQ(sent.size(), 1u);
    // EXPECT_EQ does not stop the function, so this check keeps ri_of from reading octets 4 and 5
    // of a missing or short frame.
    if (sent.size() != 1 || sent[0].size() != 8) {
        return nullptr;
    }
    receive(identity(ri_of(sent[0]), TEI_ID_ASSIGNED, tei));
    sent = take_sent();
    // For TEI 64 the second octet is 64 << 1 | 1 = 0x81, giving the SABME 00 81 7F.
    EXPECT_EQ(sent, (std::vector<Octets>{{0x00, static_cast<u8>(tei << 1 | 1), 0x7F}}));
    receive({0x00, static_cast<u8>(tei << 1 | 1), 0x73});
    cct* established = link(0, tei);
    EXPECT_NE(established, nullptr);
    if (established != nullptr) {
        EXPECT_EQ(established->state, L2_MULTIPLE_FRAME);
    }
    // Drops the establish confirmation, so a test counts only the primitives it causes itself.
    lapd_record.up.clear();
    return established;
}

} // namespace isdnorva::testing
