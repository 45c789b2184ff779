// SPDX-License-Identifier: ISC
// tarvpki-judge [FOLDER [LABEL]]: says, with the library's own derivations
// and trust test, what every file in FOLDER (the Vault folder by default)
// holds, one line per file, LABEL ("judge" by default) at its head:
//   LABEL@0 name=NAME kind=current|legacy id=BOX_PK record=HASH
//   LABEL@0 name=NAME kind=untrusted hash=HASH size=N
//   LABEL@0 name=NAME kind=folder|link|node
// A file holds an identity when it is 512 bytes that open, under the current
// or the legacy key derivation of this device, to a record whose box key
// pair matches; the identity is its box_pk, and HASH (BLAKE2b, 16 bytes)
// tells records, or the bytes of an untrusted file, apart. Run inside the
// simulated device, as root.
#include "device/device.h"
#include "vault/folder.h"
#include "vault/vault.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace {

using Bytes = std::vector<unsigned char>;
using namespace tarvpki;

std::string hex(const unsigned char *bytes, std::size_t size)
{
    std::string text(size * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes, size);
    text.pop_back();
    return text;
}

std::string hash(const unsigned char *bytes, std::size_t size)
{
    std::array<unsigned char, 16> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes, size, nullptr, 0);
    return hex(digest.data(), digest.size());
}

struct Keys {
    SecretBuffer<vault_key_size> current, legacy;
    SecretBuffer<vault_nonce_size> nonce;
    bool ok = false;
};

// The trusted record in `file` under one key, described; empty if none.
std::string identity(const Bytes &file, const SecretBuffer<vault_key_size> &key, const Keys &keys,
                     const char *kind)
{
    if (file.size() != vault_file_size)
        return {};
    SecretBuffer<vault_record_size> record;
    if (vault_open_trusted(record.span(), std::span<const unsigned char, vault_file_size>(file.data(), file.size()),
                           keys.nonce.span(), key.span()) != VAULT_OK)
        return {};
    const auto &opened = *reinterpret_cast<const vault_record *>(record.data());
    return std::string("kind=") + kind + " id=" + hex(opened.box_pk, sizeof opened.box_pk) +
           " record=" + hash(record.data(), record.size());
}

std::string judge(const std::string &path, const Keys &keys)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "kind=missing";
    if (S_ISDIR(st.st_mode))
        return "kind=folder";
    if (S_ISLNK(st.st_mode))
        return "kind=link";
    if (!S_ISREG(st.st_mode))
        return "kind=node";
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::string current = identity(file, keys.current, keys, "current"); !current.empty())
        return current;
    if (std::string legacy = identity(file, keys.legacy, keys, "legacy"); !legacy.empty())
        return legacy;
    return "kind=untrusted hash=" + hash(file.data(), file.size()) + " size=" + std::to_string(file.size());
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string folder = argc > 1 ? argv[1] : vault_folder;
    const std::string label = argc > 2 ? argv[2] : "judge";
    Keys keys;
    if (sodium_init() < 0 || !vault_key_derive(keys.current.span()) || !legacy_vault_key_derive(keys.legacy.span()) ||
        !vault_nonce_derive(keys.nonce.data(), keys.nonce.size())) {
        std::fputs("tarvpki-judge: the device's keys cannot be derived\n", stderr);
        return 1;
    }
    DIR *entries = ::opendir(folder.c_str());
    if (entries == nullptr) {
        std::fprintf(stderr, "tarvpki-judge: cannot list %s\n", folder.c_str());
        return 1;
    }
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(entries))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.emplace_back(entry->d_name);
    ::closedir(entries);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        std::printf("%s@0 name=%s %s\n", label.c_str(), name.c_str(), judge(folder + "/" + name, keys).c_str());
    return 0;
}
