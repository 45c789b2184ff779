// SPDX-License-Identifier: ISC
// tarvpki_init on an arbitrary Vault file at /.system_info/Sone.9: raw bytes
// of any size, or a record that the target seals itself under the key and
// nonce of the device it runs in (tarvpki-device, see fuzz/run), with or
// without a matching crypto_box key pair. A file that authenticates and
// holds a matching pair is loaded as it is; any other is set aside whole at
// Sone.8 and replaced by a fresh record; tarvpki_init never fails here.
//
// Input: a flags byte, then the file's bytes (or the record's).
#include "vault_file.h"

#include <tarvpki.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using namespace tarvpki;
using fuzz::check;

enum Flag : std::uint8_t { seal = 1, match_box_pair = 2 };

// The whole file, or nullopt when there is none.
std::optional<std::vector<unsigned char>> read_file(const char *path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::vector<unsigned char> bytes;
    std::array<unsigned char, 1024> chunk;
    for (ssize_t got; (got = ::read(fd, chunk.data(), chunk.size())) != 0;) {
        check(got > 0);
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 4 * vault_file_size)
        return 0;
    const std::uint8_t flags = data[0];
    std::vector<unsigned char> file(data + 1, data + size);
    bool trusted = false;
    std::vector<unsigned char> record;
    if ((flags & seal) && file.size() >= vault_record_size) {
        record.assign(file.begin(), file.begin() + vault_record_size);
        trusted = fuzz::box_pair_matches(record, flags & match_box_pair);
        file = fuzz::sealed_vault(vault_key_derive, record);
    }
    fuzz::write_vault(file);

    tarvpki_ctx *ctx = tarvpki_init();
    check(ctx != nullptr && ctx->error == TARVPKI_OK);
    const auto aside = read_file(fuzz::set_aside_path.c_str());
    if (trusted) {
        const auto &fields = *reinterpret_cast<const vault_record *>(record.data());
        check(!aside && std::memcmp(ctx->box_sk, fields.box_sk, sizeof fields.box_sk) == 0 &&
              std::memcmp(ctx->uuid, fields.uuid, sizeof fields.uuid) == 0 &&
              std::memcmp(ctx->peer_sign_pk, fields.peer_sign_pk, sizeof fields.peer_sign_pk) == 0);
    } else {
        // Set aside whole; the Vault path stays empty until the fresh record is flushed.
        check(aside == file && !read_file(fuzz::vault_path.c_str()));
    }
    tarvpki_free(ctx);
    return 0;
}
