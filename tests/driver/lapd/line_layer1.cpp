#include "line_layer1.h"

#include "lapd.h"
#include "lapd_stack.h"
#include "stack_entry.h"

namespace isdnorva::testing {

namespace {

LineLayer1* plugged = nullptr;

} // namespace

LineLayer1::LineLayer1(ORVA100_Context* context, orva::models::Line& line)
    : context_(context), line_(line), id_(line.attach(*this)) {
    static L1_plug plug = {routine, activate};
    plugged = this;
    l1_plug = &plug;
}

LineLayer1::~LineLayer1() {
    line_.detach(id_);
    plugged = nullptr;
    l1_plug = nullptr;
}

void LineLayer1::routine(ORVA100_Context* context, KS_buffer* buffer) {
    if (plugged != nullptr && buffer->task_event == L1_FRAME_TO_SEND &&
        buffer->address.channel == 0) {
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

} // namespace isdnorva::testing
