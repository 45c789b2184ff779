// SPDX-License-Identifier: ISC
// What the tools' in-process tests share: keys of the test's own, and a
// Vault folder in a temporary folder planted from short tokens and read back
// into them.
#pragma once

#include "harness.h"
#include "oracle.h"

#include "vault/folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <regex>
#include <span>
#include <string>
#include <vector>

namespace folder_scene {

namespace fs = std::filesystem;
using harness::Bytes;
using Files = std::map<std::string, std::string>;

inline constexpr std::array<unsigned char, tarvpki::vault_key_size> current_key = {1, 2, 3};
inline constexpr std::array<unsigned char, tarvpki::vault_key_size> legacy_key = {9, 8, 7};
inline constexpr std::array<unsigned char, tarvpki::vault_key_size> other_device_key = {4, 4, 4};
inline constexpr std::array<unsigned char, tarvpki::vault_nonce_size> nonce = {7, 7, 7};

inline int derive_legacy(std::span<unsigned char, tarvpki::vault_key_size> out)
{
    std::copy(legacy_key.begin(), legacy_key.end(), out.begin());
    return 1;
}

inline Bytes bytes_of(std::span<const unsigned char> span) { return Bytes(span.begin(), span.end()); }

// A Vault folder planted from tokens, and read back into them:
//  - "X@current", "X@legacy", "X@other": the record of identity X (one
//    capital letter) sealed under the current key, the legacy key, or
//    another device's; E is activated, M's box key pair does not match;
//  - "G": 512 bytes under no key; "fifo", "dir": a FIFO, a folder.
// Read back, a record that is none of the planted identities is "new", and
// a copy's name NAME.YYYYMMDDTHHMMSSZ is "NAME.<copy>". The lock file is
// left out.
class Scene {
public:
    explicit Scene(const Files &files)
    {
        for (const auto &[name, token] : files)
            plant(name, token);
    }

    tarvpki::VaultFolder folder() const { return tarvpki::VaultFolder(dir_.path().c_str()); }
    std::string path(const std::string &name) const { return dir_.path(name); }

    Files view() const
    {
        static const std::regex copy(R"(^(Sone\.9|Sone\.8|Sone\.9\.replaced)\.\d{8}T\d{6}Z(-\d+)?$)");
        Files seen;
        for (const auto &entry : fs::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().string();
            if (name == tarvpki::vault_lock_name)
                continue;
            seen[std::regex_replace(name, copy, "$1.<copy>")] = token_of(entry.path().string());
        }
        return seen;
    }

    // The identity X's record.
    const Bytes &record(char x)
    {
        auto found = records_.find(x);
        if (found != records_.end())
            return found->second;
        Bytes record = oracle::fresh_record();
        if (x == 'E')
            std::fill_n(record.begin() + oracle::uuid_at, 16, 0xe1);
        if (x == 'M')
            record[oracle::box_sk_at + 1] ^= 1;
        return records_[x] = record;
    }

private:
    void plant(const std::string &name, const std::string &token)
    {
        const std::string at = dir_.path(name);
        if (token == "fifo") {
            ASSERT_TRUE(harness::make_fifo(at));
        } else if (token == "dir") {
            fs::create_directory(at);
        } else if (token == "G") {
            harness::write_file(at, garbage_, 0400);
        } else {
            const std::string key = token.substr(2);
            const auto &with = key == "current" ? current_key : key == "legacy" ? legacy_key : other_device_key;
            harness::write_file(at, oracle::seal(record(token[0]), bytes_of(with), bytes_of(nonce)), 0400);
        }
    }

    std::string token_of(const std::string &path) const
    {
        if (fs::is_fifo(fs::symlink_status(path)))
            return "fifo";
        if (fs::is_directory(fs::symlink_status(path)))
            return "dir";
        const auto file = harness::read_file(path);
        if (!file)
            return "?";
        if (*file == garbage_)
            return "G";
        for (const auto &[key, words] : {std::pair{&current_key, "current"}, {&legacy_key, "legacy"},
                                        {&other_device_key, "other"}}) {
            const auto opened = oracle::open(*file, bytes_of(*key), bytes_of(nonce));
            if (!opened)
                continue;
            for (const auto &[x, record] : records_)
                if (oracle::slice(record, oracle::box_pk_at, 32) == oracle::slice(*opened, oracle::box_pk_at, 32))
                    return std::string(1, x) + "@" + words;
            return std::string("new@") + words;
        }
        return "?";
    }

    harness::TemporaryFolder dir_{"tools"};
    std::map<char, Bytes> records_;
    Bytes garbage_ = Bytes(oracle::file_size, 0x5a);
};

struct Keys {
    tarvpki::VaultKeys keys{current_key, nonce, derive_legacy};
};

}  // namespace folder_scene
