// SPDX-License-Identifier: ISC
// The migration's load of an arbitrary Vault file at /.system_info/Sone.9:
// raw bytes of any size, or a record that the target seals itself under the
// legacy key of the device it runs in (tarvpki-device, see fuzz/run), with
// or without a matching crypto_box key pair. Only a sealed file whose pair
// matches loads, and then into exactly the record; the caller's buffer is
// never written otherwise, and nothing changes the file.
//
// Input: a flags byte, then the file's bytes (or the record's).
#include "vault_file.h"

#include <tarvpki.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace tarvpki;
using fuzz::check;

enum Flag : std::uint8_t { seal = 1, match_box_pair = 2 };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 4 * vault_file_size)
        return 0;
    const bool sealed = (data[0] & seal) && size - 1 >= vault_record_size;
    std::vector<unsigned char> bytes(data + 1, data + size);
    const bool trusted = sealed && fuzz::box_pair_matches(bytes, data[0] & match_box_pair);
    const std::vector<unsigned char> file = sealed ? fuzz::sealed_vault(legacy_vault_key_derive, bytes) : bytes;
    fuzz::write_vault(file);

    std::array<unsigned char, vault_record_size> out;
    out.fill(0x5a);
    check(tarvpki_compat_is_new_vault() == 0);
    const int rc = tarvpki_compat_legacy_vault_load(out.data(), out.size());
    check(rc == (trusted ? 1 : 0));
    if (trusted)
        check(std::memcmp(out.data(), bytes.data(), vault_record_size) == 0);
    else
        check(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0x5a; }));

    struct stat st {};
    check(::stat(fuzz::vault_path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == file.size());
    return 0;
}
