// The error every machine-file problem is reported with. It names the file
// and the place: a JSON pointer for a value that is wrong, or a line and a
// column for text that is not JSON at all.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace orva::machine_desc {

class MachineError : public std::runtime_error {
  public:
    // An error at a value of the document; `pointer` is its JSON pointer
    // ("" for the document itself, or for a file that could not be read).
    MachineError(std::string file, std::string pointer, std::string message);

    // A syntax error at a place in the text (1-based line and column, the
    // column counted in characters).
    MachineError(std::string file, std::size_t line, std::size_t column, std::string message);

    const std::string& file() const noexcept { return file_; }
    const std::string& pointer() const noexcept { return pointer_; }
    // 0 unless the error is a syntax error.
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    // The message without the file and the place.
    const std::string& message() const noexcept { return message_; }

  private:
    std::string file_;
    std::string pointer_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
    std::string message_;
};

} // namespace orva::machine_desc
