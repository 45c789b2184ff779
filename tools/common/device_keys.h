// SPDX-License-Identifier: ISC
// The device's Vault keys as the library derives them, for a command that
// looks at or moves the Vault's files itself: the current key and the
// nonce, derived once when the command starts, before anything else, and
// the legacy key, derived only when a file does not open under the current
// one. All of it in guarded memory, wiped with its owner.
#pragma once

#include "guarded.h"

#include "device/device.h"
#include "vault/folder.h"

#include <array>
#include <optional>
#include <string>

namespace tarvpki_tools {

class DeviceKeys {
public:
    // Derives the current key and the nonce from the device's identifiers.
    DeviceKeys();
    DeviceKeys(const DeviceKeys &) = delete;
    DeviceKeys &operator=(const DeviceKeys &) = delete;

    // Whether they were derived; if not, unreadable() says why.
    explicit operator bool() const { return keys_.has_value(); }
    // The identifier that could not be read, in words with its source, or
    // that guarded memory could not be had.
    std::string unreadable() const;
    // The keys; only when derived.
    tarvpki::VaultKeys &keys() { return *keys_; }

private:
    struct Material {
        std::array<unsigned char, tarvpki::vault_key_size> key;
        std::array<unsigned char, tarvpki::vault_nonce_size> nonce;
    };
    Guarded<Material> material_;
    tarvpki::Unreadable unreadable_{};
    std::optional<tarvpki::VaultKeys> keys_;
};

// What a command says, after "tarvpki COMMAND: ", when the keys cannot be
// derived: the library's code (54), the identifier, and that nothing was
// looked at or changed. Nothing destructive is advised: the files are as
// good as they were, and the keys come back with the identifier.
std::string keys_failure(const DeviceKeys &keys);

}  // namespace tarvpki_tools
