// SPDX-License-Identifier: ISC
// The names and meanings of the codes a context's error field can hold, for
// the project's commands to report a failure in one line.
#pragma once

#include <string>

namespace tarvpki_tools {

struct ErrorCode {
    int value;
    const char *name;     // the header's name, such as TARVPKI_E_BAD_UUID
    const char *meaning;  // what went wrong, in words
};

// The entry of `value`, or nullptr for a value outside the table.
const ErrorCode *find_error(int value);

// "NAME (value): meaning", or "unknown code (value)".
std::string describe_error(int value);

}  // namespace tarvpki_tools
