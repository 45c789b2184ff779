#include "errors.h"

#include <tarvpki.h>

#include <array>

namespace tarvpki_tools {
namespace {

constexpr std::array<ErrorCode, 20> codes = {{
    {TARVPKI_OK, "TARVPKI_OK", "no failure"},
    {TARVPKI_E_NOMEM, "TARVPKI_E_NOMEM", "a guarded allocation for a result record failed"},
    {TARVPKI_E_ALREADY_ACTIVATED, "TARVPKI_E_ALREADY_ACTIVATED", "activation asked for while activated"},
    {TARVPKI_E_BAD_UUID, "TARVPKI_E_BAD_UUID", "the UUID text does not parse"},
    {TARVPKI_E_NO_VAULT, "TARVPKI_E_NO_VAULT", "the context has no vault block"},
    {TARVPKI_E_NULL_MESSAGE, "TARVPKI_E_NULL_MESSAGE", "the message to seal is NULL"},
    {TARVPKI_E_MESSAGE_TOO_LONG, "TARVPKI_E_MESSAGE_TOO_LONG", "the message is 2^32 - 16 bytes or longer"},
    {TARVPKI_E_ENCRYPT, "TARVPKI_E_ENCRYPT", "crypto_box sealing failed"},
    {TARVPKI_E_NULL_CIPHERTEXT, "TARVPKI_E_NULL_CIPHERTEXT", "the ciphertext to open is NULL"},
    {TARVPKI_E_BAD_CIPHERTEXT_LEN, "TARVPKI_E_BAD_CIPHERTEXT_LEN",
     "the ciphertext is shorter than 16 bytes or 2^32 bytes or longer"},
    {TARVPKI_E_NULL_NONCE, "TARVPKI_E_NULL_NONCE", "the nonce is NULL"},
    {TARVPKI_E_DECRYPT, "TARVPKI_E_DECRYPT", "crypto_box opening failed (forged, damaged or not for this device)"},
    {VAULT_E_KEY, "VAULT_E_KEY", "the device-bound Vault key cannot be derived"},
    {VAULT_E_NONCE, "VAULT_E_NONCE", "the Vault nonce cannot be derived"},
    {VAULT_E_STAT, "VAULT_E_STAT", "the open Vault file cannot be examined"},
    {VAULT_E_OPEN, "VAULT_E_OPEN", "the Vault file exists but cannot be opened for reading"},
    {VAULT_E_CREATE, "VAULT_E_CREATE", "the Vault file cannot be created or put in place"},
    {VAULT_E_WRITE, "VAULT_E_WRITE", "fewer than the whole file's bytes were written"},
    {VAULT_E_FSYNC, "VAULT_E_FSYNC", "fsync of the written file or of its folder failed"},
    {VAULT_E_CLOSE, "VAULT_E_CLOSE", "closing the written file failed"},
}};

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
