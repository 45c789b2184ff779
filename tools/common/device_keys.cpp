// SPDX-License-Identifier: ISC
#include "device_keys.h"

namespace tarvpki_tools {

DeviceKeys::DeviceKeys()
{
    if (!material_ || tarvpki::vault_key_and_nonce_derive(material_->key, material_->nonce, &unreadable_) != 1)
        return;
    keys_.emplace(material_->key, material_->nonce, tarvpki::legacy_vault_key_derive);
}

std::string DeviceKeys::unreadable() const
{
    if (!material_)
        return "libsodium cannot be initialised or guarded memory cannot be allocated";
    std::array<char, 128> words{};
    tarvpki::unreadable_words(unreadable_, words);
    return words.data();
}

}  // namespace tarvpki_tools
