// The serial side of a Windows 98 machine: COM1 to COM4 behind the serial
// communication services, and a cable with its device on each port that a
// serial device of the machine file names.
//
// A serial device whose "model" is "serial-ta" gets a serial terminal
// adapter (orva/models/ta/serial_ta.h) on a cable to its port; the model's
// "baud" sets the adapter's rate (230400 when absent); the device's "line"
// is the adapter's ISDN line. A port's "max_baud" is the fastest rate its
// UART does (230400 when absent). A serial device whose "model" is "pty" is a
// pseudo-terminal (orva/serial/pty.h) on its port's cable, for manual runs:
// a person opens its slave side with a terminal program and types at
// whatever has the port open. Each cable draws its
// garbage from the machine's seed and the device's place in the file.
// Other serial models are noted by the caller.
#pragma once

#include "orva/machine_desc/machine.h"
#include "orva/models/chips/board.h"
#include "orva/models/faults.h"
#include "orva/models/ta/serial_ta.h"
#include "orva/serial/line.h"
#include "orva/serial/ports.h"
#include "orva/serial/pty.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orva::pc {

class SerialDevices {
  public:
    // The adapters' lines are the context's network's; their flash lives
    // in its run directory.
    SerialDevices(models::chips::BoardContext& context, const machine_desc::Machine& machine);
    ~SerialDevices();

    serial::SerialServices& services() { return services_; }
    // The cable on the device's port, or null for a device without a model here.
    serial::Line* line(std::string_view id);
    models::ta::SerialTa* adapter(std::string_view id);
    // The pseudo-terminal of a "pty" device, or null.
    serial::PtyDevice* pty(std::string_view id);
    // The serial devices whose model this build does not have.
    const std::vector<std::string>& unmodelled() const { return unmodelled_; }

  private:
    struct Attached {
        std::string id;
        std::unique_ptr<serial::Line> line;
        std::unique_ptr<models::ta::SerialTa> adapter;
        std::unique_ptr<serial::PtyDevice> pty;
    };
    serial::SerialServices services_;
    std::vector<Attached> attached_;
    std::vector<std::string> unmodelled_;
};

// Whether the machine file's model type is a serial device of this build.
bool is_serial_device_type(std::string_view type);

} // namespace orva::pc
