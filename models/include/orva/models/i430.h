// The terminal side of ISDN basic-rate layer 1 as ITU-T I.430 (section 6.2)
// describes it: the states F1 to F8, the INFO signals that cross the
// interface, timer T3 and the indications to layer 2 and management.
//
// One TeLayer1 stands for the layer 1 of one terminal (a chip's S/T or U
// transceiver). It only reacts to what it recognises on the wire (INFO0,
// "any signal", INFO2, INFO4, lost framing), to power and to PH-ACTIVATE
// REQUEST, and says through its listener which INFO it sends, when T3 runs
// and which state it enters. The network side (G1 to G4) is the line's
// (orva/models/line.h), which delivers the signals with the delays a real
// pair of transceivers needs to recognise them.
//
// The machine is a table: every state and event pair is a row, handled or
// listed as ignored (I.430 Table 5, terminal with its own power), turned
// into a dense matrix once and checked for gaps and duplicates.
//
// A U interface (2B1Q) has no INFO signals of its own but a transceiver
// that activates in steps: the wake-up tone and its answer, then
// echo-canceller training and superframe synchronisation, then the
// activation bit. A U-transceiver chip reports those steps to its layer 1
// as the S/T signals they stand for: the answered tone and the frames of
// training as INFO2 (F6, the terminal sending its frames as INFO3), the
// activation bit from the network as INFO4 (F7); the loss of superframe
// synchronisation is lost framing (F8).
#pragma once

#include <array>
#include <cstdint>

namespace orva::models {

#define ORVA_TERMINAL_STATES(X)                                                                    \
    X(F1, "F1")                                                                                    \
    X(F2, "F2")                                                                                    \
    X(F3, "F3")                                                                                    \
    X(F4, "F4")                                                                                    \
    X(F5, "F5")                                                                                    \
    X(F6, "F6")                                                                                    \
    X(F7, "F7")                                                                                    \
    X(F8, "F8")

// F1 inactive (no power), F2 sensing, F3 deactivated, F4 awaiting signal,
// F5 identifying input, F6 synchronised, F7 activated, F8 lost framing.
enum class TerminalState : std::uint8_t {
#define ORVA_ENUM(name, text) name,
    ORVA_TERMINAL_STATES(ORVA_ENUM)
#undef ORVA_ENUM
};
inline constexpr std::size_t kTerminalStates = 8;

#define ORVA_INFO_SIGNALS(X)                                                                       \
    X(Info0, "INFO0")                                                                              \
    X(Info1, "INFO1")                                                                              \
    X(Info2, "INFO2")                                                                              \
    X(Info3, "INFO3")                                                                              \
    X(Info4, "INFO4")

// INFO0: no signal. INFO1: the terminal's activation request. INFO2: the
// network's frames before activation (A bit 0). INFO3: the terminal's
// synchronised frames. INFO4: the network's frames once active (A bit 1).
enum class Info : std::uint8_t {
#define ORVA_ENUM(name, text) name,
    ORVA_INFO_SIGNALS(ORVA_ENUM)
#undef ORVA_ENUM
};

#define ORVA_TE_EVENTS(X)                                                                          \
    X(PowerOn, "power-on")                                                                         \
    X(PowerOff, "power-off")                                                                       \
    X(ActivateRequest, "PH-AR")                                                                    \
    X(T3Expiry, "T3-expiry")                                                                       \
    X(Info0, "INFO0")                                                                              \
    X(AnySignal, "any-signal")                                                                     \
    X(Info2, "INFO2")                                                                              \
    X(Info4, "INFO4")                                                                              \
    X(LostFraming, "lost-framing")

enum class TeEvent : std::uint8_t {
#define ORVA_ENUM(name, text) name,
    ORVA_TE_EVENTS(ORVA_ENUM)
#undef ORVA_ENUM
};
inline constexpr std::size_t kTeEvents = 9;

#define ORVA_TE_INDICATIONS(X)                                                                     \
    X(PhAi, "PH-AI")                                                                               \
    X(PhDi, "PH-DI")                                                                               \
    X(MphAi, "MPH-AI")                                                                             \
    X(MphDi, "MPH-DI")                                                                             \
    X(MphEi1, "MPH-EI1")                                                                           \
    X(MphEi2, "MPH-EI2")                                                                           \
    X(MphIiConnected, "MPH-II(c)")                                                                 \
    X(MphIiDisconnected, "MPH-II(d)")

// PH-ACTIVATE and PH-DEACTIVATE INDICATION to layer 2, their MPH
// counterparts to management, MPH-ERROR INDICATION (EI1 on losing framing
// or synchronisation, EI2 on regaining it) and MPH-INFORMATION INDICATION
// (connected, disconnected).
enum class TeIndication : std::uint8_t {
#define ORVA_ENUM(name, text) name,
    ORVA_TE_INDICATIONS(ORVA_ENUM)
#undef ORVA_ENUM
};

const char* terminal_state_name(TerminalState state);
const char* info_name(Info info);
const char* te_event_name(TeEvent event);
const char* te_indication_name(TeIndication indication);

class TeLayer1 {
  public:
    class Listener {
      public:
        virtual ~Listener() = default;
        // Called last in each step, after what the step sends and indicates:
        // the listener may let the machine go.
        virtual void te_new_state(TerminalState from, TerminalState to) = 0;
        virtual void te_sends(Info info) = 0;
        virtual void te_t3(bool running) = 0;
        virtual void te_indication(TeIndication indication) = 0;
    };

    // A terminal with power starts in F3 (deactivated); one whose power is
    // yet to come starts in F1.
    explicit TeLayer1(Listener& listener, TerminalState initial = TerminalState::F3);

    void handle(TeEvent event);
    TerminalState state() const { return state_; }
    Info sending() const { return sending_; }
    bool t3_running() const { return t3_running_; }

    // For the exhaustive check of the table: the pair has a row that acts
    // (not one that lists it as ignored).
    static bool acts(TerminalState state, TeEvent event);

  private:
    struct Actions;
    using Handler = void (*)(TeLayer1&);
    struct Table {
        std::array<std::array<Handler, kTeEvents>, kTerminalStates> handlers{};
        std::array<std::array<bool, kTeEvents>, kTerminalStates> acts{};
    };

    void new_state(TerminalState state);
    void send(Info info);
    void t3(bool running);
    void indicate(TeIndication indication);

    Listener& listener_;
    TerminalState state_;
    Info sending_ = Info::Info0;
    bool t3_running_ = false;
};

} // namespace orva::models
