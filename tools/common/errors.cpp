// SPDX-License-Identifier: ISC
#include "errors.h"

#include <tarvpki.h>

namespace tarvpki_tools {
namespace {

// Every code the header names, with the header's comment as its meaning.
constexpr ErrorCode codes[] = {
#include "error_codes.inc"
};

}  // namespace

const ErrorCode *find_error(int value)
{
    for (const ErrorCode &code : codes)
        if (code.value == value)
            return &code;
    return nullptr;
}

std::string describe_error(int value)
{
    const ErrorCode *code = find_error(value);
    if (code == nullptr)
        return "unknown code (" + std::to_string(value) + ")";
    return std::string(code->name) + " (" + std::to_string(value) + "): " + code->meaning;
}

}  // namespace tarvpki_tools
