#include "line_layer1.h"

#include "capi.h"
#include "lapd.h"
#include "lapd_stack.h"
#include "stack_entry.h"

#include <cstring>

namespace isdnorva::testing {

namespace {

LineLayer1* plugged = nullptr;

/* The layer-1 task's events of the B channels. */
constexpr u16 kBChannelOn = 2;
constexpr u16 kBChannelOff = 3;
constexpr u16 kBReceived = 15;

} // namespace

LineLayer1::LineLayer1(ORVA100_Context* context, orva::models::Line& line)
    : context_(context), line_(line), id_(line.attach(*this)) {
    static L1_plug plug = {routine, activate};
    plugged = this;
    l1_plug = &plug;
}

LineLayer1::~LineLayer1() {
    for (u8 channel = 1; channel <= 2; ++channel) {
        b_switch(channel, false);
    }
    line_.detach(id_);
    plugged = nullptr;
    l1_plug = nullptr;
}

void LineLayer1::routine(ORVA100_Context* context, KS_buffer* buffer) {
    const u8 channel = buffer->address.channel;
    if (plugged != nullptr && (channel == 1 || channel == 2)) {
        switch (buffer->task_event) {
        case L1_FRAME_TO_SEND:
            plugged->b_send(buffer);
            return;
        case kBChannelOn:
        case kBChannelOff:
            plugged->b_switch(channel, buffer->task_event == kBChannelOn);
            break;
        default:
            break;
        }
    }
    if (plugged != nullptr && buffer->task_event == L1_FRAME_TO_SEND && channel == 0) {
        plugged->line_.send_from_terminal(
            plugged->id_, std::span<const std::uint8_t>(buffer->data, buffer->length));
        ++plugged->frames_sent_;
    }
    deallocate_buffer(context, buffer);
}

BOOLEAN LineLayer1::activate(ORVA100_Context*) {
    if (plugged == nullptr) {
        return FALSE;
    }
    if (plugged->line_.terminal_state(plugged->id_) == orva::models::TerminalState::F7) {
        return TRUE;
    }
    plugged->line_.activate_from_terminal(plugged->id_);
    return FALSE;
}

void LineLayer1::on_layer1(orva::models::TerminalState state) {
    const bool active = state == orva::models::TerminalState::F7;
    if (active != active_) {
        active_ = active;
        L1_send_act_deact_ind(context_, active ? 1 : 0);
    }
}

void LineLayer1::on_d_frame(std::span<const std::uint8_t> frame, orva::models::FrameCheck check) {
    if (check != orva::models::FrameCheck::Good || frame.size() > D_RX_FRAME_MAX) {
        return;
    }
    ++frames_received_;
    orva::fuzz::LapdStack::post_frame(context_, frame);
}

void LineLayer1::b_switch(u8 channel, bool on) {
    BCarry& b = b_[channel];
    /* Frames still queued go back to their owner, as clearing the queue does. */
    for (auto& [buffer, end] : b.in_flight) {
        deallocate_buffer(context_, buffer);
    }
    b = BCarry{};
    if (!on) {
        return;
    }
    b.on = true;
    const cst* call = context_->chan_tab[channel].call;
    b.hdlc = call == nullptr || call->plci_part.b1_protocol != 1;
    if (b.hdlc) {
        orva::models::hdlc::Config config;
        config.idle = orva::models::hdlc::Idle::Flags;
        b.encoder = std::make_unique<orva::models::hdlc::Encoder>(config);
        b.decoder = std::make_unique<orva::models::hdlc::Decoder>(
            config, [this, channel](std::span<const std::uint8_t> frame,
                                    orva::models::hdlc::FrameStatus status) {
                if (status == orva::models::hdlc::FrameStatus::Good) {
                    b_deliver(channel, frame);
                }
            });
    }
}

void LineLayer1::b_send(KS_buffer* buffer) {
    BCarry& b = b_[buffer->address.channel];
    if (!b.on) {
        deallocate_buffer(context_, buffer);
        return;
    }
    const std::span<const std::uint8_t> data(buffer->data, buffer->length);
    if (b.hdlc) {
        b.encoder->frame(data);
        const orva::models::hdlc::Octets line = b.encoder->take();
        b.out.insert(b.out.end(), line.begin(), line.end());
        b.queued += line.size();
    } else {
        b.out.insert(b.out.end(), data.begin(), data.end());
        b.queued += data.size();
    }
    b.in_flight.emplace_back(buffer, b.queued);
}

void LineLayer1::b_deliver(u8 channel, std::span<const std::uint8_t> data) {
    KS_buffer* buffer = allocate_buffer(context_, channel);
    if (buffer == nullptr || data.size() > POOLB_DATA_ROOM) {
        deallocate_buffer(context_, buffer);
        return;
    }
    buffer->data = reinterpret_cast<u8*>(buffer) + POOLB_DATA_OFFSET;
    std::memcpy(buffer->data, data.data(), data.size());
    buffer->length = static_cast<u16>(data.size());
    buffer->address.channel = channel;
    buffer->call = context_->chan_tab[channel].call;
    buffer->task_event = kBReceived;
    PutTask(NCCI_routine, buffer);
}

void LineLayer1::on_b_block(orva::models::BChannel which, std::span<const std::uint8_t> octets) {
    const u8 channel = which == orva::models::BChannel::B1 ? 1 : 2;
    BCarry& b = b_[channel];
    if (!b.on) {
        return;
    }
    /* Every block heard is the clock of one block sent. */
    const std::size_t n = std::min<std::size_t>(orva::models::kBOctetsPerBlock, b.out.size());
    if (n != 0) {
        line_.send_b_from_terminal(id_, which, std::span<const std::uint8_t>(b.out.data(), n));
        b.out.erase(b.out.begin(), b.out.begin() + static_cast<std::ptrdiff_t>(n));
        b.sent += n;
    }
    while (!b.in_flight.empty() && b.in_flight.front().second <= b.sent) {
        KS_buffer* done = b.in_flight.front().first;
        b.in_flight.pop_front();
        deallocate_buffer(context_, done);
    }
    if (b.hdlc) {
        b.decoder->push(octets);
        return;
    }
    b.rx.insert(b.rx.end(), octets.begin(), octets.end());
    if (b.rx.size() >= kTransparentBlock) {
        b_deliver(channel, b.rx);
        b.rx.clear();
    }
}

} // namespace isdnorva::testing
