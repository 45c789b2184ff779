// SPDX-License-Identifier: ISC
// Fixtures of the migration tests: records as an enrolled device holds them,
// Vault files sealed by the oracle under either key derivation, and the
// comparison of a context's keys with a record.
#pragma once

#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace migration {

using harness::Bytes;

// A record of an activated device: fresh keys, a UUID and the peer's keys.
inline Bytes enrolled_record()
{
    Bytes record = oracle::fresh_record();
    const Bytes uuid = harness::unhex("3d5f0c8a7b2e4f19a6c4e0b1d2f3a4b5");
    std::copy(uuid.begin(), uuid.end(), record.begin() + oracle::uuid_at);
    return record;
}

inline Bytes legacy_file(const harness::Identity &id, const Bytes &record)
{
    return oracle::seal(record, *oracle::legacy_key(id), *oracle::nonce(id));
}

inline Bytes current_file(const harness::Identity &id, const Bytes &record)
{
    return oracle::seal(record, *oracle::current_key(id), *oracle::nonce(id));
}

// The record in the device's Vault file, opened under the current key.
inline std::optional<Bytes> current_record(const harness::Device &device)
{
    const auto file = harness::read_file(device.vault_path());
    if (!file)
        return std::nullopt;
    return oracle::open(*file, *oracle::current_key(device.id), *oracle::nonce(device.id));
}

// A context's keys and enrollment (a probe "show" line) against a record.
inline void expect_keys_of(const harness::Line &show, const Bytes &record)
{
    const auto field = [&](std::size_t at, std::size_t size) { return harness::hex(oracle::slice(record, at, size)); };
    EXPECT_EQ(show["box_pk"], field(oracle::box_pk_at, 32));
    EXPECT_EQ(show["box_sk"], field(oracle::box_sk_at, 32));
    EXPECT_EQ(show["sign_sk"], field(oracle::sign_sk_at, 64));
    EXPECT_EQ(show["sign_pk"], field(oracle::sign_pk_at, 32));
    EXPECT_EQ(show["device_secret"], field(oracle::device_secret_at, 64));
    EXPECT_EQ(show["uuid"], field(oracle::uuid_at, 16));
    EXPECT_EQ(show["peer_box_pk"], field(oracle::peer_box_pk_at, 32));
    EXPECT_EQ(show["peer_sign_pk"], field(oracle::peer_sign_pk_at, 32));
}

// Names in the device's Vault folder, sorted.
// The names in the Vault folder, sorted, without its lock file (made by the
// first load or store, never removed; its own tests look at it).
inline std::vector<std::string> folder_names(const harness::Device &device)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(device.state()))
        if (entry.path().filename() != ".Sone.9.lock")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What a file is on the host, to prove that nothing rewrote or replaced it.
struct FileSnapshot {
    bool exists = false;
    ino_t inode = 0;
    long long mtime_ns = 0;
    Bytes bytes;
    bool operator==(const FileSnapshot &) const = default;
};

inline FileSnapshot snapshot(const std::string &path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    FileSnapshot shot{true, st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, {}};
    if (S_ISREG(st.st_mode))
        shot.bytes = harness::read_file(path).value_or(Bytes{});
    return shot;
}

}  // namespace migration
