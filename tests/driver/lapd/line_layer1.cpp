/*
 * Carries the driver core's D and B channel traffic over the line model, in place of a layer-1
 * chip. What the line reports is queued in wire_ and the interrupt pin is raised; the interrupt
 * routine then drains the queue, stores frames and state changes into the context, and requests
 * the DPC. In the other direction the core calls through the ops table, whose static functions
 * find the object through plugged. D frames go to the line from start_tx itself, while B octets
 * leave one block for each block heard. The object must be built before the core uses the ops and
 * destroyed before the context goes away.
 */
#include "line_layer1.h"

#include "l1core.h"

#include "orva/kernel/kernel.h"

namespace isdnorva::testing {

namespace {

using orva::models::TerminalState;

constexpr unsigned kIrq = 5;
// For kIrq 5 the vector is 0x35 and the level below is 27 - 5 = 22.
constexpr ULONG kVector = 0x30 + kIrq;
constexpr KIRQL kIrql = 27 - kIrq;

// The ops callbacks get a context and perhaps a channel block but no object pointer, so they reach
// the instance through this. A second instance alive at the same time would take the first one's
// place.
LineLayer1* plugged = nullptr;

u8 l1_state_of(TerminalState state) {
    const u8 number = static_cast<u8>(static_cast<u8>(state) + 1); // F1 is 0
    // The enumerator with value 0 gives 1. Numbers below L1_STATE_F3 are raised to it, so the core
    // sees F3 as the lowest state.
    return number < L1_STATE_F3 ? u8{L1_STATE_F3} : number;
}

} // namespace

LineLayer1::LineLayer1(ORVA100_Context* context, orva::models::Line& line)
    : context_(context), line_(line), id_(line.attach(*this)) {
    // Static because the context keeps a pointer to the table after the constructor returns.
    static const L1_chip_ops ops = {start_tx, change_d_state, nullptr,
                                    b_setup,  b_shutdown,     nullptr};
    plugged = this;
    if (orva::hal::Hal::current_or_null() == nullptr) {
        own_hal_ = std::make_unique<orva::hal::Hal>(orva::kernel::Kernel::current());
    }
    pin_ =
        std::make_unique<orva::hal::InterruptPin>(orva::hal::Hal::current(), kIrq, "line-layer1");
    IoConnectInterrupt(&interrupt_, interrupt_routine, this, nullptr, kVector, kIrql, kIrql,
                       LevelSensitive, FALSE, 1, FALSE);
    context_->interrupt = interrupt_;
    context_->l1_ops = &ops;
    context_->l1_state = l1_state_of(line.terminal_state(id_));
}

LineLayer1::~LineLayer1() {
    line_.detach(id_);
    context_->l1_ops = nullptr;
    context_->interrupt = nullptr;
    if (interrupt_ != nullptr) {
        IoDisconnectInterrupt(interrupt_);
    }
    pin_.reset();
    orva::kernel::Kernel& kernel = orva::kernel::Kernel::current();
    ORVA100_Context* context = context_;
    // The release runs on a kernel thread, and run_for(0) gives that thread its turn before the
    // Hal is dropped. The context is captured by value, as a plain pointer.
    kernel.create_thread("layer-1 removal", 8, [context] { L1_Release(context); });
    kernel.run_for(0);
    own_hal_.reset();
    plugged = nullptr;
}

void LineLayer1::raise(WireEvent event) {
    // Queued before the pin is raised, because the interrupt routine disowns an interrupt when it
    // finds the queue empty.
    wire_.push_back(std::move(event));
    pin_->raise();
}

void LineLayer1::on_layer1(TerminalState state) {
    raise(WireEvent{state, {}});
}

void LineLayer1::on_d_frame(std::span<const std::uint8_t> frame, orva::models::FrameCheck check) {
    if (check != orva::models::FrameCheck::Good) {
        return;
    }
    // The octets are copied, since the span is the caller's and the event may wait in the queue.
    raise(WireEvent{std::nullopt, std::vector<std::uint8_t>(frame.begin(), frame.end())});
}

BOOLEAN LineLayer1::interrupt_routine(PKINTERRUPT, PVOID argument) {
    auto* self = static_cast<LineLayer1*>(argument);
    if (self->wire_.empty()) {
        return FALSE;
    }
    u8 flag = 0;
    while (!self->wire_.empty()) {
        WireEvent event = std::move(self->wire_.front());
        // The event leaves the queue before it is handled, so one appended meanwhile is picked up
        // by the same loop.
        self->wire_.pop_front();
        if (event.state) {
            self->new_state(*event.state, &flag);
        } else if (event.b_channel != 0) {
            self->b_block(event.b_channel, event.block, &flag);
        } else {
            self->received(&self->context_->chan_block[0], event.frame, &flag);
        }
    }
    self->pin_->release();
    // One flag gathers the work of the whole drain, so a single request covers it.
    Request_Dpc(self->context_, flag);
    return TRUE;
}

void LineLayer1::new_state(TerminalState state, u8* flag) {
    ORVA100_Context* context = context_;
    chan_block* d = &context->chan_block[0];
    const u8 was = context->l1_state;
    const u8 now = l1_state_of(state);
    // Stored before the cases below, which compare it with the old state. F7, F8, F7 gives
    // activate, T4 start, T4 stop, without a second activate indication. F7, F8, F3 leaves
    // t4_running at 1, so no deactivate indication is passed up here.
    context->l1_state = now;
    if (now == L1_STATE_F7 && was != L1_STATE_F7) {
        // Frames that waited in the D ring for the line go back unsent.
        Reset_Tx_Buffer(context, 0, flag);
        if (context->t4_running != 0) {
            context->t4_running = 0;
            PhPrimitive(d, L1_T4_STOP, flag);
        } else {
            PhPrimitive(d, L1_ACTIVATE_IND, flag);
        }
    } else if (now == L1_STATE_F8 && was == L1_STATE_F7) {
        context->t4_running = 1;
        PhPrimitive(d, L1_T4_START, flag);
    } else if (now == L1_STATE_F3 && (was == L1_STATE_F7 || was == L1_STATE_F8) &&
               context->t4_running == 0) {
        PhPrimitive(d, L1_DEACTIVATE_IND, flag);
    }
}

void LineLayer1::received(chan_block* block, std::span<const std::uint8_t> frame, u8* flag) {
    Check_Rx_Buffer(block, flag);
    // The size is compared at full width first, as the cast to u16 would turn 65537 into 1.
    if (frame.size() > Rx_Room(block) ||
        !Rx_Store(block, frame.data(), static_cast<u16>(frame.size()))) {
        Rx_Discard(block);
        return;
    }
    Rx_Frame_End(block, flag);
    if (block->channel == 0) {
        ++frames_received_;
    }
}

void LineLayer1::on_b_block(orva::models::BChannel which, std::span<const std::uint8_t> octets) {
    const u8 channel = which == orva::models::BChannel::B1 ? 1 : 2;
    if (!b_[channel].on) {
        return;
    }
    WireEvent event{std::nullopt, {}, channel};
    // Octets beyond the block are cut off and a short block keeps zeros at its end, because the
    // interrupt routine hands on the whole array.
    std::copy_n(octets.begin(), std::min(octets.size(), event.block.size()), event.block.begin());
    raise(std::move(event));
}

void LineLayer1::b_setup(ORVA100_Context*, chan_block* block) {
    if (plugged == nullptr) {
        return;
    }
    const u8 channel = block->channel;
    BCarry& b = plugged->b_[channel];
    // Starts the counters at zero and drops octets left over from an earlier use of the channel.
    b = BCarry{};
    b.on = true;
    b.hdlc = block->b_mode != B_MODE_TRANSPARENT;
    if (b.hdlc) {
        orva::models::hdlc::Config config;
        config.idle = orva::models::hdlc::Idle::Flags;
        b.encoder = std::make_unique<orva::models::hdlc::Encoder>(config);
        LineLayer1* self = plugged;
        b.decoder = std::make_unique<orva::models::hdlc::Decoder>(
            config, [self, channel](std::span<const std::uint8_t> frame,
                                    orva::models::hdlc::FrameStatus status) {
                // The decoder's callback has no flag parameter, so it takes the one b_block lends
                // through isr_flag_ while it pushes octets.
                if (status == orva::models::hdlc::FrameStatus::Good && self->isr_flag_ != nullptr) {
                    self->b_store(channel, frame, self->isr_flag_);
                }
            });
    }
}

void LineLayer1::b_shutdown(ORVA100_Context*, chan_block* block) {
    if (plugged != nullptr) {
        plugged->b_[block->channel] = BCarry{};
    }
}

// Puts the frame at the ring's read index on the way to the line.
void LineLayer1::load_frame(chan_block* block) {
    BCarry& b = b_[block->channel];
    KS_buffer* frame = block->tx_ring[block->tx_read];
    if (frame == nullptr) {
        return;
    }
    const std::span<const std::uint8_t> data(frame->data, frame->length);
    if (b.hdlc) {
        b.encoder->frame(data);
        const orva::models::hdlc::Octets line = b.encoder->take();
        b.out.insert(b.out.end(), line.begin(), line.end());
        b.queued += line.size();
    } else {
        b.out.insert(b.out.end(), data.begin(), data.end());
        b.queued += data.size();
    }
    // A position in the running count of queued octets, comparable with b.sent. A transparent
    // frame of 20 octets on a fresh channel ends at 20; blocks of 8, 8 and 4 bring b.sent to 20,
    // and the third one completes it.
    b.frame_end = b.queued;
}

void LineLayer1::b_block(u8 channel, std::span<const std::uint8_t> octets, u8* flag) {
    BCarry& b = b_[channel];
    // Checked again here, since the channel may have been shut down while the event waited.
    if (!b.on) {
        return;
    }
    chan_block* block = &context_->chan_block[channel];
    // In the transparent mode the chip takes the next frame on its own.
    if (!b.hdlc && block->tx_busy == 0 && block->tx_ring[block->tx_read] != nullptr) {
        // Marks the frame as under way, so the next block does not load it again and the loop
        // below can end it.
        block->tx_busy = 1;
        load_frame(block);
    }
    // Every block heard is the clock of one block sent. In the HDLC modes
    // the chip fills the rest of a block with flags, which also completes
    // the closing flag of the last frame sent.
    const std::size_t n =
        std::min<std::size_t>(orva::models::kBOctetsPerBlock, b.out.size() - b.out_at);
    std::array<std::uint8_t, orva::models::kBOctetsPerBlock> block_out{};
    std::copy_n(b.out.begin() + static_cast<std::ptrdiff_t>(b.out_at), n, block_out.begin());
    std::size_t length = n;
    if (b.hdlc && n < orva::models::kBOctetsPerBlock) {
        // Fill octets come straight from the encoder and are left out of b.sent, which counts
        // queued octets alone.
        b.encoder->read(std::span<std::uint8_t>(block_out).subspan(n));
        length = block_out.size();
    }
    if (length != 0) {
        const auto which = channel == 1 ? orva::models::BChannel::B1 : orva::models::BChannel::B2;
        line_.send_b_from_terminal(id_, which, std::span(block_out).first(length));
        b.out_at += n;
        // Emptying the buffer resets out_at but not sent and queued, so frame_end stays valid.
        if (b.out_at == b.out.size()) {
            b.out.clear();
            b.out_at = 0;
        }
        b.sent += n;
    }
    // A loop, because the frame loaded next may already be complete, as an empty transparent one
    // is.
    while (block->tx_busy != 0 && b.frame_end <= b.sent) {
        if (Tx_Frame_End(block, flag) == nullptr) {
            break;
        }
        load_frame(block);
    }
    if (b.hdlc) {
        isr_flag_ = flag;
        b.decoder->push(octets);
        isr_flag_ = nullptr;
        return;
    }
    b.rx.insert(b.rx.end(), octets.begin(), octets.end());
    // With blocks of 8 octets, the eighth one fills the 64 and passes them on.
    if (b.rx.size() >= kTransparentBlock) {
        b_store(channel, b.rx, flag);
        b.rx.clear();
    }
}

void LineLayer1::b_store(u8 channel, std::span<const std::uint8_t> data, u8* flag) {
    received(&context_->chan_block[channel], data, flag);
}

void LineLayer1::start_tx(ORVA100_Context* context, chan_block* block) {
    if (block->channel != 0) {
        // For a B channel the frame is merely loaded; b_block sends it and reports its end.
        if (plugged != nullptr && plugged->b_[block->channel].on) {
            plugged->load_frame(block);
        }
        return;
    }
    u8 flag = 0;
    // Tx_Frame_End gives back the next frame to send, so the loop empties the D ring in one call.
    for (KS_buffer* frame = block->tx_ring[block->tx_read]; frame != nullptr;
         frame = Tx_Frame_End(block, &flag)) {
        if (plugged != nullptr) {
            plugged->line_.send_from_terminal(
                plugged->id_, std::span<const std::uint8_t>(frame->data, frame->length));
            ++plugged->frames_sent_;
        }
    }
    Request_Dpc(context, flag);
}

void LineLayer1::change_d_state(ORVA100_Context* context) {
    if (context->requested_d_state == D_STATE_ACTIVATE) {
        // Set before the line is called, so that a state change arriving during that call is not
        // overwritten.
        context->l1_state = L1_STATE_F4;
        if (plugged != nullptr) {
            plugged->line_.activate_from_terminal(plugged->id_);
        }
    } else {
        // Changes the context's state alone; the line is not told.
        context->l1_state = L1_STATE_F3;
    }
}

} // namespace isdnorva::testing
