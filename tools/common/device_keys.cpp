// SPDX-License-Identifier: ISC
#include "device_keys.h"

#include "errors.h"

#include <tarvpki.h>

namespace tarvpki_tools {

DeviceKeys::DeviceKeys()
{
    // The order matters: the derivation writes into material_, so the allocation is tested first.
    // Either failure leaves keys_ empty, which operator bool reports.
    if (!material_ || tarvpki::vault_key_and_nonce_derive(material_->key, material_->nonce, &unreadable_) != 1)
        return;
    keys_.emplace(material_->key, material_->nonce, tarvpki::legacy_vault_key_derive);
}

std::string DeviceKeys::unreadable() const
{
    // Without the allocation no derivation ran, so unreadable_ holds no finding and must not be
    // put into words.
    if (!material_)
        return "libsodium cannot be initialised or guarded memory cannot be allocated";
    std::array<char, 128> words{};
    tarvpki::unreadable_words(unreadable_, words);
    // The return type copies the text out before the local array goes.
    return words.data();
}

std::string keys_failure(const DeviceKeys &keys)
{
    return describe_error(VAULT_E_KEY) + ": unreadable: " + keys.unreadable() +
           "; nothing was looked at or changed (not an appliance? on a workstation run it in tarvpki-device)";
}

}  // namespace tarvpki_tools
