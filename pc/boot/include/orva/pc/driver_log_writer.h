// The driver's log kept in a text file of the run directory, as the status
// monitor would collect it: a system thread of the machine opens the log as
// an administrator's reader (so no other reader gets it meanwhile), turns it
// on and keeps one read pending; each record becomes one line. stop() ends
// the reader and closes its handle before the machine shuts down.
#pragma once

#include "orva/driver_log.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace orva::kernel {
class Kernel;
}
namespace orva::io {
class IoManager;
}

namespace orva::pc {

// One record as a line without its line break:
//   <time of day> <type>[ instance N][ <details>]: <payload>
// Texts are printed up to their zero, CAPI messages with their command,
// channel data and anything else as hex octets.
std::string format_log_record(const LogRecordView& record);
// A CAPI message as such a line shows it: "MANUFACTURER_IND appl 1 #1, 22
// octets: 16 00 ...".
std::string format_capi_message(std::span<const std::uint8_t> message);

class DriverLogWriter {
  public:
    // Starts the reader; the first line of the file says whether it got
    // the log.
    DriverLogWriter(kernel::Kernel& kernel, io::IoManager& io, std::filesystem::path file);
    ~DriverLogWriter();
    DriverLogWriter(const DriverLogWriter&) = delete;
    DriverLogWriter& operator=(const DriverLogWriter&) = delete;

    const std::filesystem::path& file() const { return file_; }
    // Cancels the pending read, writes what it held, closes the log and the
    // handle: runs the machine until the reader has ended.
    void stop();

  private:
    struct Reader;
    kernel::Kernel& kernel_;
    std::filesystem::path file_;
    std::unique_ptr<Reader> reader_;
};

} // namespace orva::pc
