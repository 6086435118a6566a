/*
 * Joins file, place and message into the what() text, and keeps the same parts separately for the
 * accessors.
 */
#include "orva/machine_desc/machine_error.h"

#include <utility>

namespace orva::machine_desc {

namespace {

// An empty place drops its separator too, giving "a.json: message".
std::string compose(const std::string& file, const std::string& place, const std::string& message) {
    std::string text = file;
    text += ": ";
    if (!place.empty()) {
        text += place;
        text += ": ";
    }
    text += message;
    return text;
}

} // namespace

// The base class is initialised before the members, so compose reads the strings before they are
// moved from.
MachineError::MachineError(std::string file, std::string pointer, std::string message)
    : std::runtime_error(compose(file, pointer, message)), file_(std::move(file)),
      pointer_(std::move(pointer)), message_(std::move(message)) {}

MachineError::MachineError(std::string file, std::size_t line, std::size_t column,
                           std::string message)
    : std::runtime_error(compose(
          file, "line " + std::to_string(line) + ", column " + std::to_string(column), message)),
      file_(std::move(file)), line_(line), column_(column), message_(std::move(message)) {}

} // namespace orva::machine_desc
