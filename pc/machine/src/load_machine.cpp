/*
 * Reads a machine file into memory in full and hands the text to parse_machine, along with the
 * path that error messages name. Open failures, read failures and oversized files end in a
 * MachineError.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "orva/pc/machine.h"

namespace orva::pc {

using machine_desc::Machine;
using machine_desc::MachineError;

namespace {

// Owns one descriptor and closes it on every way out of load_machine, including an exception.
// Copying is deleted because two owners would close the same number twice.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

[[noreturn]] void fail_to_read(const std::string& file, int error) {
    throw MachineError(file, "", std::string("cannot read the file: ") + std::strerror(error));
}

} // namespace

Machine load_machine(const std::filesystem::path& path) {
    const std::string file = path.string();
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        fail_to_read(file, errno);
    }
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_to_read(file, errno);
        }
        if (count == 0) {
            break;
        }
        // Checked before the append, so text never grows past the limit; a file of exactly
        // kMaxMachineFileSize bytes still passes.
        if (text.size() + static_cast<std::size_t>(count) > kMaxMachineFileSize) {
            throw MachineError(file, "",
                               "the file is larger than " +
                                   std::to_string(kMaxMachineFileSize / (1024 * 1024)) +
                                   " MiB; a machine file is far smaller");
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return parse_machine(text, file);
}

} // namespace orva::pc
