// SPDX-License-Identifier: ISC
#include "folder_look.h"

#include "support/support.h"
#include "vault/vault.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace tarvpki_tools {

using tarvpki::vault_record;

bool PublicRecord::activated() const
{
    return std::any_of(uuid.begin(), uuid.end(), [](unsigned char byte) { return byte != 0; });
}

Judged judge(const tarvpki::VaultFolder &folder, const char *name, tarvpki::VaultKeys &keys)
{
    Judged judged;
    judged.node = folder.look(name);
    if (judged.missing())
        return judged;
    const tarvpki::ExaminedVault vault = folder.examine(name);
    judged.through_link = vault.through_link;
    judged.error = vault.error;
    tarvpki::SecretBuffer<tarvpki::vault_record_size> record;
    const tarvpki::Trust trust = tarvpki::vault_trust_any(vault, record.span(), keys, tarvpki::TryLegacy::yes);
    judged.status = trust.status;
    judged.sealing = trust.sealing;
    if (trust.status == tarvpki::VAULT_OK) {
        const auto &opened = *reinterpret_cast<const vault_record *>(record.data());
        std::memcpy(judged.record.box_pk.data(), opened.box_pk, sizeof opened.box_pk);
        std::memcpy(judged.record.sign_pk.data(), record.data() + tarvpki::sign_pk_offset, judged.record.sign_pk.size());
        std::memcpy(judged.record.peer_box_pk.data(), opened.peer_box_pk, sizeof opened.peer_box_pk);
        std::memcpy(judged.record.peer_sign_pk.data(), opened.peer_sign_pk, sizeof opened.peer_sign_pk);
        std::memcpy(judged.record.uuid.data(), opened.uuid, sizeof opened.uuid);
    }
    return judged;
}

FolderLook look_at_folder(tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys)
{
    FolderLook look;
    look.folder_error = folder.error();
    if (!folder.locked())
        look.lock_error = folder.lock(tarvpki::LockFile::existing);
    if (look.lock_error == EPERM)
        look.lock_file = folder.unfit_lock();
    look.vault = judge(folder, tarvpki::vault_name, keys);
    look.set_aside = judge(folder, tarvpki::set_aside_name, keys);
    look.replaced = judge(folder, tarvpki::replaced_name, keys);
    folder.for_each_copy(
        [](void *copies, const char *name) { static_cast<std::vector<std::string> *>(copies)->emplace_back(name); },
        &look.copies);
    std::sort(look.copies.begin(), look.copies.end());
    return look;
}

}  // namespace tarvpki_tools
