// The migration's load of an arbitrary Vault file at /.system_info/Sone.9:
// raw bytes of any size, or a record that the target seals itself under the
// legacy key of the device it runs in (tarvpki-device, see fuzz/run). Only a
// sealed file loads, and then into exactly the record; the caller's buffer
// is never written otherwise, and nothing changes the file.
//
// Input: a flags byte, then the file's bytes (or the record's).
#include "device/device.h"
#include "support/support.h"
#include "vault/vault.h"

#include <tarvpki.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tarvpki;

enum Flag : std::uint8_t { seal = 1 };

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void write_vault(const std::vector<unsigned char> &bytes)
{
    ::unlink(vault_path);
    const int fd = ::open(vault_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    check(::close(fd) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 4 * vault_file_size)
        return 0;
    const bool sealed = (data[0] & seal) && size - 1 >= vault_record_size;
    std::vector<unsigned char> file(data + 1, data + size);
    if (sealed) {
        SecretBuffer<vault_key_size> key;
        SecretBuffer<vault_nonce_size> nonce;
        check(sodium_init() >= 0 && legacy_vault_key_derive(key.span()) &&
              vault_nonce_derive(nonce.data(), nonce.size()));
        const std::vector<unsigned char> record(file.begin(), file.begin() + vault_record_size);
        file.resize(vault_file_size);
        vault_seal(std::span<unsigned char, vault_file_size>(file.data(), vault_file_size),
                   std::span<const unsigned char, vault_record_size>(record.data(), vault_record_size),
                   nonce.span(), key.span());
    }
    write_vault(file);

    std::array<unsigned char, vault_record_size> out;
    out.fill(0x5a);
    check(tarvpki_compat_is_new_vault() == 0);
    const int rc = tarvpki_compat_legacy_vault_load(out.data(), out.size());
    check(rc == (sealed ? 1 : 0));
    if (sealed)
        check(std::memcmp(out.data(), data + 1, vault_record_size) == 0);
    else
        check(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0x5a; }));

    struct stat st {};
    check(::stat(vault_path, &st) == 0 && static_cast<std::size_t>(st.st_size) == file.size());
    return 0;
}
