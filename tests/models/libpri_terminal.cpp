/*
 * Connects a libpri controller to a line of the simulated network, with callbacks in place of a
 * device. Frames from the line are queued by on_d_frame, and libpri takes them through read_frame
 * when pump calls pri_check_event; what libpri sends goes straight to the line through
 * write_frame. Events from received frames and from expired timers both end in handle, which
 * records them and answers or clears calls. Nothing moves in libpri unless pump runs, since the
 * kernel alone only fills the queue.
 */
#include "libpri_terminal.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

// libpri keeps its controller until the process ends; it has no call to free it.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this hook by name and ignores leaks whose stack matches the pattern.
    return "leak:libpri\n";
}

namespace orva::models::testing {

namespace {

// libpri asks for one frame and gets it with two octets where the check
// sequence would be; it sends frames with the same two octets.
int read_frame(struct pri* p, void* buf, int len) {
    // The user data is the this pointer given to pri_new_bri_cb in the constructor.
    auto* self = static_cast<PriTerminal*>(pri_get_userdata(p));
    if (self->rx.empty()) {
        return 0;
    }
    Octets f = std::move(self->rx.front());
    self->rx.pop_front();
    // A queued frame of 4 octets is handed over as 6; libpri discounts the last two.
    f.insert(f.end(), {0, 0});
    const int n = std::min<int>(len, static_cast<int>(f.size()));
    std::memcpy(buf, f.data(), static_cast<std::size_t>(n));
    return n;
}

int write_frame(struct pri* p, void* buf, int len) {
    auto* self = static_cast<PriTerminal*>(pri_get_userdata(p));
    // The two trailing octets are dropped, so 6 octets put 4 on the line. The guard also keeps len
    // - 2 from going negative and turning into a huge size.
    if (len > 2) {
        const auto* o = static_cast<const std::uint8_t*>(buf);
        self->line.send_from_terminal(self->id, std::span(o, static_cast<std::size_t>(len - 2)));
    }
    // The full length is returned, dropped octets included, so that libpri sees a complete write.
    return len;
}

} // namespace

std::string& libpri_log() {
    static std::string log;
    return log;
}

PriTerminal::PriTerminal(Line& l, std::string n, PriMode mode) : line(l), number(std::move(n)) {
    // These handlers are global to libpri, not per controller, which is why the log is shared too.
    // They are set before the controller exists so that messages from its creation are kept.
    pri_set_error([](struct pri*, char* s) { libpri_log() += s; });
    pri_set_message([](struct pri*, char* s) { libpri_log() += s; });
    // Attaching comes first because write_frame needs the id as soon as libpri sends anything.
    id = line.attach(*this);
    // No file descriptor is used, hence -1; all input and output goes through the two callbacks.
    pri = pri_new_bri_cb(-1, mode == PriMode::PointToPoint ? 1 : 0, PRI_CPE, PRI_SWITCH_EUROISDN_E1,
                         &read_frame, &write_frame, this);
}

PriTerminal::~PriTerminal() {
    // After this the line no longer holds a terminal that is about to vanish. The line must still
    // exist here.
    line.detach(id);
}

// Returns null if libpri gives no call or refuses the setup; otherwise the call is only started,
// and its progress shows up in events.
q931_call* PriTerminal::dial(const std::string& called, DialComplete complete,
                             const std::string& caller, const std::string& subaddress) {
    q931_call* c = pri_new_call(pri);
    if (c == nullptr) {
        return nullptr;
    }
    pri_sr* sr = pri_sr_new();
    pri_sr_set_channel(sr, 0, 0, 0);
    pri_sr_set_bearer(sr, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
    // libpri takes a mutable char pointer, so the const argument is copied; the copy lives past
    // pri_setup.
    std::string called_text = called;
    pri_sr_set_called(sr, called_text.data(), PRI_UNKNOWN, complete == DialComplete::Yes ? 1 : 0);
    std::string caller_text = caller;
    if (!caller.empty()) {
        pri_sr_set_caller(sr, caller_text.data(), nullptr, PRI_UNKNOWN, 0);
    }
    if (!subaddress.empty()) {
        pri_party_subaddress sub{};
        sub.valid = 1;
        sub.type = 0;
        // A subaddress longer than libpri's array is cut to fit.
        sub.length = static_cast<int>(std::min(subaddress.size(), sizeof sub.data));
        std::memcpy(sub.data, subaddress.data(), static_cast<std::size_t>(sub.length));
        pri_sr_set_called_subaddress(sr, &sub);
    }
    const int started = pri_setup(pri, c, sr);
    pri_sr_free(sr);
    return started == 0 ? c : nullptr;
}

// Only queues a copy, so libpri never runs inside the line's delivery. Frames with a bad check are
// dropped here, as read_frame has no way to mark them.
void PriTerminal::on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) {
    if (check == FrameCheck::Good) {
        rx.emplace_back(frame.begin(), frame.end());
    }
}

void PriTerminal::handle(pri_event* e) {
    if (e == nullptr) {
        return;
    }
    events.push_back(e->e);
    switch (e->e) {
    case PRI_EVENT_RING:
        // A ring for another number stays in events but is neither answered nor stored in call.
        if (number == e->ring.callednum) {
            call = e->ring.call;
            const pri_party_subaddress& sa = e->ring.called_subaddress;
            if (sa.valid) {
                called_subaddress.assign(reinterpret_cast<const char*>(sa.data),
                                         static_cast<std::size_t>(sa.length));
            }
            // Alerting goes out first, then the answer, both on the channel the ring named.
            pri_acknowledge(pri, call, e->ring.channel, 1);
            pri_answer(pri, call, e->ring.channel, 1);
        }
        break;
    case PRI_EVENT_HANGUP_REQ:
    case PRI_EVENT_HANGUP:
        // The application acknowledges the end of the call; libpri then
        // completes the release and forgets the call.
        cause = e->hangup.cause;
        pri_hangup(pri, e->hangup.call, e->hangup.cause);
        break;
    default:
        break;
    }
}

bool PriTerminal::saw(int event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
}

// Two clocks run here: each turn advances the kernel by one virtual millisecond, while libpri's
// timers and the bound follow real time. With a bound of zero it returns false without asking
// done.
bool pump(kernel::Kernel& kernel, const std::vector<PriTerminal*>& terminals,
          const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        kernel.run_for(kMillisecond);
        for (PriTerminal* p : terminals) {
            // Each check takes one frame from the queue through read_frame, so the loop ends when
            // the queue is empty. Many frames yield no event, and handle accepts null.
            while (!p->rx.empty()) {
                p->handle(pri_check_event(p->pri));
            }
            timeval now{};
            ::gettimeofday(&now, nullptr);
            // Null means that no timer is pending. A timer due exactly now counts as expired.
            if (const timeval* next = pri_schedule_next(p->pri);
                next != nullptr && timercmp(next, &now, <=)) {
                p->handle(pri_schedule_run(p->pri));
            }
        }
        if (done()) {
            return true;
        }
    }
    return false;
}

} // namespace orva::models::testing
