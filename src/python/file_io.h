#pragma once
// Whole-file reads and writes for model files; errors carry the operating system's text.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quorvel::python {

Result<std::string> read_whole_file(const std::string& path);
// Creates or truncates the file and writes every byte (interrupted writes are retried).
Result<void> write_whole_file(const std::string& path, std::string_view bytes);

}  // namespace quorvel::python
