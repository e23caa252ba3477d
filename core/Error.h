#pragma once
// Texts of errno values for failure texts and log lines.

#include <string>

namespace Error {

// The C library's text for `errorNumber` (its generic text with the number when
// it has none of its own). The caller's errno is the same after the call.
std::string GetErrorMessage(int errorNumber);

}  // namespace Error
