// A machine file is the JSON text of one machine description.
//
// Parsing stops at the first error it finds and reports it as a
// MachineError naming the file and the JSON pointer of the offending value.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "orva/machine_desc/machine.h"

namespace orva::pc {

// Parses and validates a machine file's text; `file_name` is used in the
// messages. Throws MachineError.
machine_desc::Machine parse_machine(std::string_view text, std::string_view file_name);

// Reads and parses a machine file; a file that cannot be read is a
// MachineError naming it. Files over kMaxMachineFileSize are refused.
machine_desc::Machine load_machine(const std::filesystem::path& path);

inline constexpr std::size_t kMaxMachineFileSize = 4 * 1024 * 1024;

} // namespace orva::pc
