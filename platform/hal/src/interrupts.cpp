// Interrupt pins, lines and objects: connection, service, storm detection
// and synchronised execution.
#include "orva/hal/hal.h"

#include "interrupt_object.h"

#include "orva/pnp/resources.h"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace orva::hal {

namespace {

const char* mode_name(KINTERRUPT_MODE mode) {
    return mode == Latched ? "latched" : "level";
}

// An empty list gives "nothing", so a message built from it still reads as a sentence. {"a", "b"}
// gives "a, b": the separator goes in only once `out` holds text.
std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out.empty() ? "nothing" : out;
}

// Runs `body` at the interrupt's SynchronizeIrql (or the IRQL it is called
// at, when higher) with the interrupt's spin lock held, and checks that it
// leaves both as it found them. `who` names the routine for a bug check;
// it is asked only then, as naming an interrupt routine looks up its symbol.
template <typename Who, typename Body>
BOOLEAN run_under_lock(kernel::Kernel& kernel, PKINTERRUPT object, Who who, Body body) {
    const KIRQL before = kernel.irql();
    // The IRQL is never lowered here: from 2 with a SynchronizeIrql of 10 the body runs at 10,
    // from 12 it stays at 12.
    const KIRQL level = std::max(before, object->SynchronizeIrql);
    PKSPIN_LOCK lock = object->ActualLock;
    kernel.set_irql(level);
    *lock = 1;
    kernel.note_lock_acquired(lock, object->SynchronizeIrql);
    // Counted after the interrupt's own lock has been noted, so a difference after `body` comes
    // from what the body itself took or released.
    const int held = kernel.held_lock_count();
    const BOOLEAN result = body();
    if (kernel.held_lock_count() != held) {
        kernel.bug_check(kernel::SPIN_LOCK_ALREADY_OWNED, who() + " returned holding a spin lock");
    }
    if (kernel.irql() != level) {
        kernel.bug_check(kernel::IRQL_NOT_LESS_OR_EQUAL,
                         who() + " returned at another IRQL than it was called at", kernel.irql(),
                         level);
    }
    // Leaving reverses the order of entry. The lock is given up before the IRQL goes back, so it
    // is never held below SynchronizeIrql.
    kernel.note_lock_released(lock);
    *lock = 0;
    kernel.set_irql(before);
    return result;
}

} // namespace

// ------------------------------------------------------------------ pins

InterruptPin::InterruptPin(Hal& hal, unsigned irq, std::string device)
    : hal_(&hal), irq_(irq), device_(std::move(device)) {
    // Checked before attaching because pin_attached and the other pin calls index `lines_` with
    // `irq_` unchecked. A throw here leaves no pointer behind on a line. The message uses
    // `device_`, as `device` has been moved from by now.
    if (irq >= Hal::kIrqLines) {
        throw std::invalid_argument(
            fmt::format("{} cannot be wired to IRQ {}: the machine has IRQs 0 to {}", device_, irq,
                        Hal::kIrqLines - 1));
    }
    // The line keeps this pin's address, not a copy, so the pin has to stay where it is until its
    // destructor takes it off the line.
    hal_->pin_attached(*this);
}

InterruptPin::~InterruptPin() {
    if (hal_ != nullptr) {
        hal_->pin_detached(*this);
    }
}

// Only the change from released to asserted counts; raising an asserted pin does nothing. `edge_`
// outlives a release and is cleared by serve, so on a latched line a raise followed by a release
// before service still counts as a cause.
void InterruptPin::raise() {
    if (asserted_) {
        return;
    }
    asserted_ = true;
    edge_ = true;
    if (hal_ != nullptr) {
        hal_->pin_raised(*this);
    }
}

void InterruptPin::release() {
    if (!asserted_) {
        return;
    }
    asserted_ = false;
    if (hal_ != nullptr) {
        hal_->pin_released(*this);
    }
}

// A glitch: the line asks for service, but neither `asserted_` nor `edge_` is set, so serve
// records no device as its cause. `pulsed_` keeps the request pending until serve clears it.
void InterruptPin::pulse() {
    pulsed_ = true;
    if (hal_ != nullptr) {
        hal_->pin_raised(*this);
    }
}

void Hal::pin_attached(InterruptPin& pin) {
    lines_[pin.irq_].pins.push_back(&pin);
}

void Hal::pin_detached(InterruptPin& pin) {
    Line& line = lines_[pin.irq_];
    // The pin goes first, so that line_pending judges only the pins that stay. On a
    // level-sensitive line the request is withdrawn if none of them still needs it; a latched
    // request stands.
    std::erase(line.pins, &pin);
    if (line.mode == LevelSensitive && !line_pending(line)) {
        kernel_.withdraw_interrupt(line.source);
    }
}

void Hal::pin_raised(InterruptPin& pin) {
    Line& line = lines_[pin.irq_];
    // Without a connected routine no request is made, though the pin keeps its flags.
    // connect_interrupt makes up for this when the level is still up.
    if (!line.chain.empty()) {
        kernel_.request_interrupt(line.source);
    }
}

void Hal::pin_released(InterruptPin& pin) {
    // A level-sensitive request goes away with the level: nothing is left
    // for the routines to find.
    Line& line = lines_[pin.irq_];
    if (line.mode == LevelSensitive && !line_pending(line)) {
        kernel_.withdraw_interrupt(line.source);
    }
}

bool Hal::line_asserted(const Line& line) const {
    return std::any_of(line.pins.begin(), line.pins.end(),
                       [](const InterruptPin* pin) { return pin->asserted_; });
}

// Wider than line_asserted, since an unserved glitch counts too. It decides whether a request may
// be withdrawn: a release by one pin must not cancel another pin's glitch. Storm counting looks at
// asserted levels alone.
bool Hal::line_pending(const Line& line) const {
    return std::any_of(line.pins.begin(), line.pins.end(),
                       [](const InterruptPin* pin) { return pin->asserted_ || pin->pulsed_; });
}

std::size_t Hal::connected_interrupts(unsigned irq) const {
    return irq < kIrqLines ? lines_[irq].chain.size() : 0;
}

// ------------------------------------------------------------------ service

void Hal::serve(Line& line) {
    if (line.chain.empty()) {
        return;
    }
    // Which devices raised the interrupt when the line was taken (a glitch
    // is no device's); edges and glitches that come while the routines run
    // ask again.
    // Both copies sit on the stack for the few devices and routines of a
    // line: an interrupt costs no allocation.
    boost::container::small_vector<bool, 8> requested(line.pins.size());
    for (std::size_t i = 0; i < line.pins.size(); ++i) {
        InterruptPin& pin = *line.pins[i];
        // With a level, only a pin that is up now is a cause; one that dropped before service is
        // not. With a latched line the remembered edge counts, even if the pin has been released
        // since.
        requested[i] = line.mode == LevelSensitive ? pin.asserted_ : pin.edge_;
        pin.edge_ = false;
        pin.pulsed_ = false;
    }
    PKINTERRUPT claimer = nullptr;
    const boost::container::small_vector<PKINTERRUPT, 4> chain(line.chain.begin(),
                                                               line.chain.end());
    // Routines are called in the order they connected, up to the first that claims. The rest are
    // not asked in this pass; if a level is still up afterwards, the next pass starts again at the
    // front.
    for (PKINTERRUPT object : chain) {
        if (call_routine(line, object)) {
            check_claim(line, object, std::span<const bool>(requested.data(), requested.size()));
            claimer = object;
            break;
        }
    }
    // `line.storm` still holds the count from the passes before this one, so in a run of unclaimed
    // passes only the first is noted.
    if (claimer == nullptr && line.storm == 0) {
        note(fmt::format("interrupt.unclaimed irq={} vector={:#x}", line.irq,
                         pnp::translated_vector(line.irq)));
    }
    if (line.mode == LevelSensitive && line_asserted(line)) {
        // Counts passes in a row that end with the level still up, claimed or not. With a bound of
        // 3 the counts go 1, 2, 3 and the third pass bug checks. One pass that ends with the line
        // down starts again from 0.
        if (++line.storm >= storm_bound_) {
            storm(line, claimer);
        }
        // The line has to ask again here, because raise() does nothing for a pin that is already
        // asserted.
        kernel_.request_interrupt(line.source);
    } else {
        line.storm = 0;
    }
}

bool Hal::call_routine(Line& line, PKINTERRUPT object) {
    // run_under_lock sets the lock without testing or waiting for it, so a held lock has to be
    // caught before the call.
    if (*object->ActualLock != 0) {
        kernel_.bug_check(kernel::SPIN_LOCK_ALREADY_OWNED,
                          fmt::format("an interrupt on IRQ {} was delivered while the spin lock of "
                                      "{} was held",
                                      line.irq, routine_name(*object)),
                          reinterpret_cast<ULONG_PTR>(object->ActualLock));
    }
    serving_ = object;
    // Cleared at the start of a call and not at its end: check_claim reads the list after this
    // method returns, and must do so before the next routine is called.
    touched_.clear();
    last_touched_ = nullptr;
    fast_port_.length = 0; // the routine's first access of a range notes its device
    const BOOLEAN claimed = run_under_lock(
        kernel_, object, [&] { return "the interrupt routine " + routine_name(*object); },
        [&] {
            // The routine runs as the module that was current when it connected, whatever module
            // the interrupt broke into. The scope ends before run_under_lock checks the lock count
            // and IRQL.
            kernel::ModuleScope scope(kernel_, object->OwnerModule);
            return object->ServiceRoutine(object, object->ServiceContext);
        });
    serving_ = nullptr;
    if (last_found_[0] != nullptr) {
        refresh_fast_port();
    }
    // Any nonzero answer counts as a claim, not just TRUE.
    return claimed != FALSE;
}

void Hal::check_claim(const Line& line, PKINTERRUPT object, std::span<const bool> requested) {
    // The routine's devices are the ones on this line that it touched; when
    // it touched none, any device of the line will do.
    bool attributed = false;
    bool cause = false;
    const auto touched = [&](const InterruptPin& pin) {
        return std::find(touched_.begin(), touched_.end(), pin.device_) != touched_.end();
    };
    for (std::size_t i = 0; i < line.pins.size() && i < requested.size(); ++i) {
        if (touched(*line.pins[i])) {
            attributed = true;
            // One touched device with a cause is enough. Say A asked and B did not: a routine that
            // touched only B is noted, one that touched A and B is not, and one that touched
            // neither passes because A asked.
            cause = cause || requested[i];
        }
    }
    if (!attributed) {
        cause = std::find(requested.begin(), requested.end(), true) != requested.end();
    }
    if (!cause) {
        std::vector<std::string> devices;
        for (std::size_t i = 0; i < line.pins.size() && i < requested.size(); ++i) {
            if (touched(*line.pins[i])) {
                devices.push_back(line.pins[i]->device_);
            }
        }
        // A claim without cause is only noted; serve still treats the routine as the claimer and
        // stops there.
        note(fmt::format("interrupt.claim_without_cause irq={} routine={} module={}{}", line.irq,
                         routine_name(*object), object->OwnerModule ? object->OwnerModule : "-",
                         attributed ? " device=" + join(devices) : ""));
    }
}

void Hal::storm(Line& line, PKINTERRUPT claimer) {
    std::vector<std::string> routines;
    // A claimer takes the blame alone, as the routines after it were not called. With no claimer,
    // every routine on the line is listed.
    if (claimer != nullptr) {
        routines.push_back(routine_name(*claimer));
    } else {
        for (PKINTERRUPT object : line.chain) {
            routines.push_back(routine_name(*object));
        }
    }
    std::vector<std::string> devices;
    for (const InterruptPin* pin : line.pins) {
        if (pin->asserted_) {
            devices.push_back(pin->device_);
        }
    }
    // front() needs a chain that is not empty, which serve tests before it calls any routine.
    PKINTERRUPT named = claimer != nullptr ? claimer : line.chain.front();
    kernel_.bug_check(
        kernel::HARDWARE_INTERRUPT_STORM,
        fmt::format(
            "interrupt storm: the level-sensitive IRQ {} (vector {:#x}) stayed asserted "
            "by {} through {} calls in a row of {}{}",
            line.irq, pnp::translated_vector(line.irq), join(devices), line.storm, join(routines),
            claimer != nullptr ? ", which claims the interrupt without clearing its device's cause"
                               : ", none of which claims it"),
        reinterpret_cast<ULONG_PTR>(named->ServiceRoutine),
        reinterpret_cast<ULONG_PTR>(named->ServiceContext), reinterpret_cast<ULONG_PTR>(named),
        static_cast<ULONG_PTR>(line.storm));
}

// ------------------------------------------------------------------ connection

NTSTATUS Hal::connect_interrupt(PKINTERRUPT* object, PKSERVICE_ROUTINE routine, PVOID context,
                                PKSPIN_LOCK lock, ULONG vector, KIRQL irql, KIRQL synchronize_irql,
                                KINTERRUPT_MODE mode, bool share, KAFFINITY affinity) {
    if (kernel_.irql() != PASSIVE_LEVEL) {
        kernel_.bug_check(kernel::IRQL_NOT_LESS_OR_EQUAL,
                          "IoConnectInterrupt was called above PASSIVE_LEVEL", kernel_.irql());
    }
    auto refuse = [&](const char* why) {
        note(fmt::format("interrupt.connect refused vector={:#x} reason=\"{}\"", vector, why));
        return STATUS_INVALID_PARAMETER;
    };
    if (object != nullptr) {
        *object = nullptr;
    }
    if (object == nullptr || routine == nullptr) {
        return refuse("no object pointer or no routine");
    }
    // translated_vector(kIrqLines) is one past the last valid vector. The range check must precede
    // the subtraction below, which would otherwise wrap for a low vector and index outside
    // `lines_`.
    if (vector < pnp::kFirstDeviceVector || vector >= pnp::translated_vector(kIrqLines)) {
        return refuse("not a device vector");
    }
    const unsigned irq = vector - pnp::kFirstDeviceVector;
    if (irql != pnp::device_irql(irq)) {
        return refuse("the IRQL is not the vector's");
    }
    // Routines run at SynchronizeIrql, so it may be higher than the vector's own IRQL, as when
    // several interrupts share one lock, but not lower.
    if (synchronize_irql < irql) {
        return refuse("the synchronize IRQL is below the IRQL");
    }
    // Bit 0 stands for the one processor: affinities 1 and 3 pass, 0 and 2 are refused.
    if ((affinity & 1) == 0) {
        return refuse("the affinity leaves out the processor");
    }
    Line& line = lines_[irq];
    if (!line.chain.empty()) {
        // Sharing needs the consent of both sides: the newcomer and every routine already on the
        // line. The mode belongs to the line as a whole, so it can change only while nothing is
        // connected.
        const bool all_share = std::all_of(line.chain.begin(), line.chain.end(),
                                           [](PKINTERRUPT o) { return o->ShareVector != FALSE; });
        if (!share || !all_share) {
            return refuse("the vector is connected already and not shared");
        }
        if (line.mode != mode) {
            return refuse("the vector is connected in the other mode");
        }
    }
    auto* created = static_cast<PKINTERRUPT>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KINTERRUPT), kInterruptPoolTag));
    // The line has not been touched yet, so running out of pool leaves its earlier connections as
    // they were.
    if (created == nullptr) {
        note(fmt::format("interrupt.connect refused vector={:#x} reason=\"no pool\"", vector));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *created = KINTERRUPT{};
    created->Type = kInterruptObjectType;
    created->Size = sizeof(KINTERRUPT);
    created->ServiceRoutine = routine;
    created->ServiceContext = context;
    created->SpinLock = 0;
    // A caller's lock can serve several interrupts and must stay valid until they are
    // disconnected. Without one, the pointer leads into the object itself, so the object must not
    // be copied or moved.
    created->ActualLock = lock != nullptr ? lock : &created->SpinLock;
    created->Vector = vector;
    created->Irq = irq;
    created->Irql = irql;
    created->SynchronizeIrql = synchronize_irql;
    created->Mode = mode;
    created->ShareVector = share ? TRUE : FALSE;
    created->Connected = TRUE;
    created->Affinity = affinity;
    created->OwnerModule = kernel_.current_module();
    line.chain.push_back(created);
    line.mode = mode;
    note(fmt::format("interrupt.connect irq={} vector={:#x} irql={} mode={} shared={} routine={} "
                     "module={}",
                     irq, vector, irql, mode_name(mode), share ? "yes" : "no",
                     routine_name(*created), created->OwnerModule ? created->OwnerModule : "-"));
    // A level that is already up interrupts at once; an edge from before
    // the connection is gone.
    if (mode == LevelSensitive && line_asserted(line)) {
        // Needed because pin_raised makes no request while the chain is empty, and a pin that
        // stays up does not call it again.
        kernel_.request_interrupt(line.source);
    }
    *object = created;
    return STATUS_SUCCESS;
}

// Compares addresses without reading the object, so a stale pointer ends in the bug check. No
// return follows that check: the method relies on bug_check not coming back.
PKINTERRUPT Hal::connected(PKINTERRUPT object, const char* call) {
    for (const Line& line : lines_) {
        if (std::find(line.chain.begin(), line.chain.end(), object) != line.chain.end()) {
            return object;
        }
    }
    kernel_.bug_check(kernel::INVALID_DATA_ACCESS_TRAP,
                      fmt::format("{} was given an interrupt object that is not connected", call),
                      reinterpret_cast<ULONG_PTR>(object));
}

void Hal::disconnect_interrupt(PKINTERRUPT object) {
    if (kernel_.irql() != PASSIVE_LEVEL) {
        kernel_.bug_check(kernel::IRQL_NOT_LESS_OR_EQUAL,
                          "IoDisconnectInterrupt was called above PASSIVE_LEVEL", kernel_.irql());
    }
    // Has to come before `object->Irq` is read, as the pointer may not lead to a live object.
    connected(object, "IoDisconnectInterrupt");
    Line& line = lines_[object->Irq];
    std::erase(line.chain, object);
    // While other routines share the line, its request and storm count stay; they go only with the
    // last routine.
    if (line.chain.empty()) {
        kernel_.withdraw_interrupt(line.source);
        line.storm = 0;
    }
    // The object is read for its name here, so the note has to come before the pool is freed.
    note(fmt::format("interrupt.disconnect irq={} routine={}", line.irq, routine_name(*object)));
    object->Connected = FALSE;
    ExFreePoolWithTag(object, kInterruptPoolTag);
}

BOOLEAN Hal::synchronize(PKINTERRUPT object, PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
    connected(object, "KeSynchronizeExecution");
    if (routine == nullptr) {
        kernel_.bug_check(kernel::INVALID_DATA_ACCESS_TRAP,
                          "KeSynchronizeExecution was given no routine");
    }
    const KIRQL before = kernel_.irql();
    // The IRQL may only be raised to SynchronizeIrql. With a SynchronizeIrql of 10, a call at 10
    // is allowed and a call at 12 bug checks.
    if (before > object->SynchronizeIrql) {
        kernel_.bug_check(kernel::IRQL_NOT_GREATER_OR_EQUAL,
                          "KeSynchronizeExecution was called above its interrupt's IRQL", before,
                          object->SynchronizeIrql);
    }
    PKSPIN_LOCK lock = object->ActualLock;
    // The same test as in call_routine, for the same reason: run_under_lock would simply take a
    // lock that is already held.
    if (*lock != 0) {
        kernel_.bug_check(kernel::SPIN_LOCK_ALREADY_OWNED,
                          fmt::format("KeSynchronizeExecution was called with the spin lock of {} "
                                      "already held (from that interrupt routine or from a "
                                      "synchronised routine of the same interrupt)",
                                      routine_name(*object)),
                          reinterpret_cast<ULONG_PTR>(lock));
    }
    const BOOLEAN result = run_under_lock(
        kernel_, object, [] { return std::string("a synchronised routine"); },
        [&] { return routine(context); });
    // Placed after the lock is released and the IRQL restored, since call_routine bug checks if an
    // interrupt is delivered while its lock is held.
    kernel_.call_point();
    return result;
}

} // namespace orva::hal
