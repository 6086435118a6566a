// The faults a chip model can suffer, as named sites of the machine's fault
// plan (orva/models/faults.h), seeded like the line's. A rule names the
// site, optionally the device (in the rule's `line`) and a target (a
// register or FIFO name), and fires on chosen occurrences or with a
// probability.
//
//   chip.fifo.overrun  a FIFO takes a byte as if it were full: the byte is
//                      lost and the FIFO's over-run flag set (target: FIFO)
//   chip.irq.lost      a rising interrupt never reaches the wire; the next
//                      one after a release does
//   chip.irq.spurious  a release is followed by a glitch the interrupt
//                      controller takes for an interrupt
//   chip.irq.wrong     a rising interrupt reaches IRQ `value` instead of the
//                      board's own line (a jumper set wrong)
//   chip.status.stuck  from the read it fires on, bits `mask` of a register
//                      read as `value` for good (target: register)
//   chip.read.ones     the board is gone from that read on: every read
//                      returns all ones and writes are lost
//   chip.rx.crc        a received frame arrives with a wrong check sequence
//   chip.rx.long       a received frame arrives longer than any frame the
//                      chip should accept (padded to 300 octets)
//   chip.tx.underrun   the transmitter runs dry inside a frame: the frame is
//                      aborted on the line and the host told (XDU)
//   chip.l1.loss       the chip's transceiver loses the line's signal for the
//                      rule's duration (20 ms without one); the frame it was
//                      receiving is lost
#pragma once

#include "orva/models/faults.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orva::models::chips {

#define ORVA_CHIP_FAULTS(X)                                                                        \
    X(FifoOverrun, "chip.fifo.overrun")                                                            \
    X(LostInterrupt, "chip.irq.lost")                                                              \
    X(SpuriousInterrupt, "chip.irq.spurious")                                                      \
    X(WrongLine, "chip.irq.wrong")                                                                 \
    X(StuckStatusBit, "chip.status.stuck")                                                         \
    X(ReadAllOnes, "chip.read.ones")                                                               \
    X(RxCrcError, "chip.rx.crc")                                                                   \
    X(RxTooLong, "chip.rx.long")                                                                   \
    X(LayerOneLoss, "chip.l1.loss")                                                                \
    X(TxUnderrun, "chip.tx.underrun")

enum class ChipFault : std::uint8_t {
#define ORVA_ENUM(name, site) name,
    ORVA_CHIP_FAULTS(ORVA_ENUM)
#undef ORVA_ENUM
};

const char* chip_fault_site(ChipFault fault);
std::optional<ChipFault> chip_fault_of_site(std::string_view site);

// One device's view of the fault plan; without a plan nothing fires.
class ChipFaults;

// A D frame as a transceiver takes it from the line under the chip's fault
// sites.
struct IncomingFrame {
    Octets octets; // chip.rx.long pads them to 300
    bool good;     // the check sequence was right (chip.rx.crc: it was not)
};
// Nullopt when chip.l1.loss takes the frame with the signal; `loss` is
// then how long the signal stays away.
std::optional<IncomingFrame> take_d_frame(ChipFaults& faults, std::span<const std::uint8_t> frame,
                                          FrameCheck check, std::int64_t& loss);

class ChipFaults {
  public:
    ChipFaults(FaultPlan* plan, std::string device) : plan_(plan), device_(std::move(device)) {}

    // The rule that fires at this occurrence of the site, or nullptr.
    const FaultRule* fire(ChipFault fault, std::string_view target = {});
    const std::string& device() const { return device_; }

  private:
    FaultPlan* plan_;
    std::string device_;
};

} // namespace orva::models::chips
