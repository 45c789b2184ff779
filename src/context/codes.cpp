// SPDX-License-Identifier: ISC
// The texts of the codes left in a context's error field.
#include <tarvpki.h>

namespace {

struct CodeText {
    int code;
    const char *text;
};

// Every code the header names, with the header's comment as its text.
constexpr CodeText code_texts[] = {
#include "error_codes.inc"
};

}  // namespace

const char *tarvpki_strerror(int code)
{
    for (const CodeText &entry : code_texts)
        if (entry.code == code)
            return entry.text;
    return "unknown code";
}
