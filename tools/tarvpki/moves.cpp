// SPDX-License-Identifier: ISC
// tarvpki recover and tarvpki reset, the commands that move the Vault's
// files: the device's keys are derived first, and when they cannot be,
// nothing is looked at or moved; then the folder's steps run under its lock
// (tools/common/recovery.h), and the command says where each file went.
#include "commands.h"
#include "status.h"

#include "device_keys.h"
#include "recovery.h"

#include <cstdio>
#include <string>

namespace tarvpki_cli {
namespace {

// Prints what the steps did, and the failure's one line.
int say(const Args &args, const tarvpki_tools::MoveReport &report)
{
    for (const std::string &line : report.said)
        std::puts(line.c_str());
    if (report.status == tarvpki_tools::exit_ok)
        return report.status;
    return report.code != 0 ? fail_code(args, report.status, report.code, report.failure)
                            : fail(args, report.status, report.failure);
}

}  // namespace

int run_recover(const Args &args)
{
    tarvpki_tools::DeviceKeys keys;
    if (!keys)
        return fail(args, tarvpki_tools::exit_failed, tarvpki_tools::keys_failure(keys));
    tarvpki::VaultFolder folder;
    return say(args, tarvpki_tools::recover_vault(folder, keys.keys(), args.has("--force")));
}

int run_reset(const Args &args)
{
    if (!args.has("--yes"))
        return fail(args, tarvpki_tools::exit_usage,
                    "reset moves the Vault to Sone.8 and starts a fresh one with new keys: confirm with --yes");
    tarvpki_tools::DeviceKeys keys;
    if (!keys)
        return fail(args, tarvpki_tools::exit_failed, tarvpki_tools::keys_failure(keys));
    tarvpki::VaultFolder folder;
    const tarvpki_tools::MoveReport report = tarvpki_tools::reset_vault(folder, keys.keys());
    folder.unlock();
    const int status = say(args, report);
    // The folder as it is now, as status shows it.
    if (report.created)
        print_folder(args, folder, keys.keys());
    if (report.aside_sealed_alike)
        std::puts("note: the old Vault stays at /.system_info/Sone.8. Every version of a "
                  "device's Vault is sealed under the same key and nonce, so the two files together "
                  "weaken both: once the new Vault is in use, remove Sone.8 and every copy of it, or keep them as "
                  "secret as the device (see tarvpki(1)).");
    return status;
}

}  // namespace tarvpki_cli
