// SPDX-License-Identifier: ISC
// What status and migrate --check make of a Vault folder, in-process
// against a temporary folder with keys of the test's own: the look leaves
// the folder as it was and makes no lock file, derives the legacy key at
// most once, shows every file beside the Vault and the copies, says why a
// lock file is unfit and what mends it, and gives the one next step of each
// operator's flow, never a move where nothing tells against a file.
#include "advice.h"
#include "status.h"

#include "exit_status.h"
#include "folder_look.h"
#include "migration.h"

#include "folder_scene.h"
#include "harness.h"
#include "oracle.h"

#include "vault/folder.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tarvpki_tools;
using tarvpki::vault_key_size;
using tarvpki::vault_record_size;

using folder_scene::current_key;
using folder_scene::legacy_key;
using folder_scene::nonce;
using Bytes = harness::Bytes;
const auto &other_key = folder_scene::other_device_key;

// The legacy key, its derivations counted; and one that cannot be derived.
int legacy_derivations = 0;
int derive_legacy(std::span<unsigned char, vault_key_size> out)
{
    ++legacy_derivations;
    return folder_scene::derive_legacy(out);
}
int legacy_unavailable(std::span<unsigned char, vault_key_size>) { return 0; }

// A record of a new identity, enrolled (a UUID that is not all zero) or not.
Bytes identity(bool activated)
{
    Bytes record = oracle::fresh_record();
    std::fill_n(record.begin() + oracle::uuid_at, TARVPKI_UUID_BYTES, activated ? 1 : 0);
    return record;
}

Bytes sealed(const Bytes &record, const std::array<unsigned char, vault_key_size> &key)
{
    return oracle::seal(record, folder_scene::bytes_of(key), folder_scene::bytes_of(nonce));
}

void write(const std::string &path, const Bytes &bytes, mode_t mode = 0400)
{
    harness::write_file(path, bytes, mode);
}

// What lies at a name of the folder, planted by a test.
using Plant = std::function<void(const std::string &path)>;
const Plant nothing = [](const std::string &) {};
Plant vault(const Bytes &record, const std::array<unsigned char, vault_key_size> &key = current_key)
{
    return [=](const std::string &path) { write(path, sealed(record, key)); };
}
Plant bytes(std::size_t size)
{
    return [=](const std::string &path) { write(path, Bytes(size, 0x5a)); };
}
const Plant fifo = [](const std::string &path) { ASSERT_TRUE(harness::make_fifo(path)); };
const Plant mismatched = [](const std::string &path) {
    Bytes record = identity(false);
    record[oracle::box_pk_at] ^= 1;
    write(path, sealed(record, current_key));
};

// Everything in a folder, name for name: kind, owner, mode, links, inode,
// and the bytes of each regular file.
std::map<std::string, std::string> snapshot(const std::string &folder)
{
    std::map<std::string, std::string> seen;
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return seen;
    for (const dirent *entry; (entry = ::readdir(dir)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        ::lstat((folder + "/" + name).c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                           std::to_string(st.st_nlink) + " " + std::to_string(st.st_ino);
        if (S_ISREG(st.st_mode)) {
            const auto content = harness::read_file(folder + "/" + name);
            what += " " + (content ? harness::hex(*content) : std::string("unreadable"));
        }
        seen[name] = what;
    }
    ::closedir(dir);
    return seen;
}

// A temporary Vault folder and what the tools make of it.
struct Scene {
    harness::TemporaryFolder dir{"tools"};

    std::string at(const char *name) const { return dir.path(name); }
    std::string lock() const { return at(tarvpki::vault_lock_name); }
    void plant(const char *name, const Plant &how) const { how(at(name)); }
};

struct Looked {
    FolderLook look;
    std::string text, json;
    tarvpki_cli::NextStep next;
    tarvpki_cli::Refusal refused;
    int legacy_derivations;
};

Looked look_at(const Scene &scene, tarvpki::KeyDerivation legacy = derive_legacy, bool hex = false)
{
    // The commands' guarded memory needs libsodium, which they initialise
    // first thing (guard_process).
    EXPECT_GE(sodium_init(), 0);
    legacy_derivations = 0;
    tarvpki::VaultKeys keys(current_key, nonce, legacy);
    tarvpki::VaultFolder folder(scene.dir.path().c_str());
    Looked looked{look_at_folder(folder, keys), "", "", {}, {}, 0};
    folder.unlock();
    looked.text = tarvpki_cli::status_text(looked.look, hex);
    looked.json = tarvpki_cli::status_json(looked.look, hex);
    looked.next = tarvpki_cli::next_step(looked.look);
    looked.refused = tarvpki_cli::refusal(looked.look);
    looked.legacy_derivations = legacy_derivations;
    return looked;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(Look, LeavesTheFolderAsItWasAndMakesNoLockFile)
{
    const Bytes own = identity(true);
    struct State {
        const char *name;
        Plant vault9, aside, replaced;
        bool lock_file;
    };
    const std::vector<State> states = {
        {"nothing", nothing, nothing, nothing, false},
        {"a current Vault", vault(own), nothing, nothing, true},
        {"a current Vault, no lock file yet", vault(own), nothing, nothing, false},
        {"a legacy Vault, Sone.8 taken", vault(own, legacy_key), bytes(3), nothing, true},
        {"both wait", vault(identity(false), other_key), vault(own), vault(own), true},
        {"a FIFO, a short file, a mismatched pair", fifo, bytes(100), mismatched, true},
    };
    for (const auto &s : states) {
        SCOPED_TRACE(s.name);
        Scene scene;
        scene.plant(tarvpki::vault_name, s.vault9);
        scene.plant(tarvpki::set_aside_name, s.aside);
        scene.plant(tarvpki::replaced_name, s.replaced);
        write(scene.at("Sone.9.20261224T101500Z"), own);
        if (s.lock_file)
            write(scene.lock(), {}, 0600);
        const auto before = snapshot(scene.dir.path());
        const Looked looked = look_at(scene);
        EXPECT_EQ(snapshot(scene.dir.path()), before) << "byte for byte and name for name";
        EXPECT_EQ(looked.look.lock_error, s.lock_file ? 0 : ENOENT);
        EXPECT_LE(looked.legacy_derivations, 1) << "the legacy key is derived once at most";
    }
}

// One derivation of the legacy key serves every file that needs it, and a
// look at current files needs none.
TEST(Look, DerivesTheLegacyKeyOnceForAllItsFiles)
{
    const Bytes own = identity(false);
    Scene scene;
    scene.plant(tarvpki::vault_name, vault(own, legacy_key));
    scene.plant(tarvpki::set_aside_name, vault(identity(false), other_key));
    scene.plant(tarvpki::replaced_name, vault(own, legacy_key));
    const Looked legacy = look_at(scene);
    EXPECT_EQ(legacy.legacy_derivations, 1);
    EXPECT_TRUE(legacy.look.vault.legacy());
    EXPECT_TRUE(legacy.look.replaced.legacy());
    EXPECT_EQ(legacy.look.set_aside.status, VAULT_E_DECRYPT);

    Scene current;
    current.plant(tarvpki::vault_name, vault(own));
    current.plant(tarvpki::set_aside_name, vault(own));
    EXPECT_EQ(look_at(current).legacy_derivations, 0);
}

// A file that does not open under the current key, while the legacy key
// cannot be derived, may be a legacy Vault: nothing tells against it, so
// no step moves it.
TEST(Look, ALegacyKeyThatCannotBeDerivedTellsNothingAgainstAFile)
{
    Scene scene;
    scene.plant(tarvpki::vault_name, vault(identity(false), legacy_key));
    const Looked looked = look_at(scene, legacy_unavailable);
    EXPECT_EQ(looked.look.vault.status, VAULT_E_KEY);
    EXPECT_EQ(looked.look.vault.verdict(), Verdict::unread);
    EXPECT_EQ(looked.next.command, "");
    EXPECT_TRUE(has(looked.next.words, "look again")) << looked.next.words;
    EXPECT_EQ(looked.refused.status, exit_failed);
    EXPECT_FALSE(has(looked.text, "reset")) << looked.text;
}

// The operator's flows: what status advises for each pair of Sone.9 and
// Sone.8, and the exit status of the one rule.
TEST(Status, TheNextStepOfEachFolderState)
{
    const Bytes own = identity(true);
    struct Row {
        const char *name;
        Plant vault9, aside;
        std::string command;  // the step's command; empty: none
        int status;           // what status exits with
        std::string words;    // part of the step's words
    };
    const std::vector<Row> rows = {
        {"nothing yet", nothing, nothing, "tarvpki activate", exit_ok, "creates a Vault"},
        {"current", vault(own), nothing, "", exit_ok, "none"},
        {"current, an older copy of it at Sone.8", vault(own), vault(own), "", exit_ok, "none"},
        {"current, another identity at Sone.8", vault(own), vault(identity(false)), "", exit_ok,
         "Sone.8 holds another identity, which tarvpki recover would bring back (with --force while Sone.9 is "
         "activated)"},
        {"legacy", vault(own, legacy_key), nothing, "tarvpki migrate", exit_vault, "with its keys and enrollment"},
        {"none, a Vault waits at Sone.8", nothing, vault(own, legacy_key), "tarvpki recover", exit_ok,
         "brings back the Vault that waits at Sone.8"},
        {"none, Sone.8 opens under neither key", nothing, bytes(512), "tarvpki activate", exit_ok,
         "there is nothing to recover"},
        {"both wait, a current Vault at Sone.8", vault(own, other_key), vault(own), "tarvpki recover", exit_vault,
         "Sone.9 opens under neither key derivation and is kept beside it"},
        {"both wait, a legacy Vault at Sone.8", fifo, vault(own, legacy_key), "tarvpki recover", exit_vault,
         "brings back"},
        {"Sone.9 opens under neither key, Sone.8 free", mismatched, nothing, "tarvpki reset --yes", exit_vault,
         "keeps Sone.9 as Sone.8"},
        {"neither opens", bytes(100), vault(own, other_key), "tarvpki reset --yes", exit_vault,
         "nothing can be recovered; it keeps Sone.8 as a copy and Sone.9 as Sone.8"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Scene scene;
        scene.plant(tarvpki::vault_name, r.vault9);
        scene.plant(tarvpki::set_aside_name, r.aside);
        const Looked looked = look_at(scene);
        EXPECT_EQ(looked.next.command, r.command) << looked.next.words;
        EXPECT_TRUE(has(looked.next.words, r.words)) << looked.next.words;
        EXPECT_EQ(looked.refused.status, r.status) << looked.refused.line;
        EXPECT_FALSE(has(looked.next.command + looked.next.words, "recover --force")) << "no --force: "
                                                                                      << looked.next.words;
        const std::string shown = r.command.empty() ? looked.next.words : r.command + ": ";
        EXPECT_TRUE(has(looked.text, "next:         " + shown)) << looked.text;
        EXPECT_TRUE(has(looked.json, "\"next\": {\"command\": " +
                                         (r.command.empty() ? std::string("null") : "\"" + r.command + "\"")))
            << looked.json;
        if (r.status != exit_ok) {
            // The one line: the code or the state, and the step; the story is status's.
            EXPECT_LE(looked.refused.line.size(), 160u) << looked.refused.line;
            if (!r.command.empty() && r.command != "tarvpki migrate") {
                EXPECT_TRUE(has(looked.refused.line, "VAULT_E_")) << looked.refused.line;
                EXPECT_TRUE(has(looked.refused.line, "next: " + r.command)) << looked.refused.line;
            }
        }
    }
}

// Without the folder nothing can be stored (every flush fails): said, not
// taken for a device that merely has no Vault yet.
TEST(Status, AMissingFolderIsSaidSo)
{
    Scene scene;
    const std::string gone = scene.at("gone");
    tarvpki::VaultKeys keys(current_key, nonce, derive_legacy);
    tarvpki::VaultFolder folder(gone.c_str());
    const FolderLook look = look_at_folder(folder, keys);
    EXPECT_EQ(look.folder_error, ENOENT);
    const std::string text = tarvpki_cli::status_text(look, false);
    EXPECT_TRUE(has(text, "vault:        none: there is no folder /.system_info\n")) << text;
    EXPECT_TRUE(has(text, "lock:         none: there is no folder\n")) << text;
    EXPECT_FALSE(has(text, "tarvpki activate")) << text;
    const auto refused = tarvpki_cli::refusal(look);
    EXPECT_EQ(refused.status, exit_vault);
    EXPECT_TRUE(has(refused.line, "no Vault can be stored")) << refused.line;
}

// Sone.9.replaced and the copies made of files in the way are shown beside
// the Vault, with the identity each holds; a name of no copy's form is not.
TEST(Status, ShowsTheFilesBesideTheVaultAndTheCopies)
{
    const Bytes own = identity(true);
    const Bytes other = identity(true);
    Scene scene;
    scene.plant(tarvpki::vault_name, vault(own));
    scene.plant(tarvpki::set_aside_name, vault(other, legacy_key));
    scene.plant(tarvpki::replaced_name, vault(own));
    for (const char *name : {"Sone.8.20261224T101500Z", "Sone.9.replaced.20261224T101500Z-2", "Sone.8.old"})
        write(scene.at(name), {1});
    const Looked looked = look_at(scene);
    // The words name the device's paths, wherever the folder is.
    for (const char *line :
         {"set aside:    /.system_info/Sone.8 opens under the legacy key derivation, another identity, activated\n",
          "replaced:     /.system_info/Sone.9.replaced opens under the current key derivation, the same identity as "
          "Sone.9, activated\n",
          "copies:       Sone.8.20261224T101500Z, Sone.9.replaced.20261224T101500Z-2 (in "})
        EXPECT_TRUE(has(looked.text, line)) << line << looked.text;
    EXPECT_FALSE(has(looked.text, "Sone.8.old")) << looked.text;
    for (const char *fields :
         {"\"format\": 1, ",
          "\"set_aside_vault\": {\"path\": \"/.system_info/Sone.8\", \"vault\": \"legacy\", \"reason\": null, "
          "\"same_identity\": false, \"activated\": true, \"box_pk\": \"",
          "\"replaced\": {\"path\": \"/.system_info/Sone.9.replaced\", \"vault\": \"current\", \"reason\": null, "
          "\"same_identity\": true, ",
          "\"copies\": [\"Sone.8.20261224T101500Z\", \"Sone.9.replaced.20261224T101500Z-2\"]"})
        EXPECT_TRUE(has(looked.json, fields)) << fields << looked.json;
}

// The library follows a link at Sone.9 to a regular file: the look judges
// it the same way, and says it is a link.
TEST(Status, JudgesALinkToARegularFileAsTheLibraryDoes)
{
    Scene scene;
    write(scene.at("elsewhere"), sealed(identity(false), current_key));
    ASSERT_EQ(::symlink("elsewhere", scene.at(tarvpki::vault_name).c_str()), 0);
    const Looked looked = look_at(scene);
    EXPECT_TRUE(looked.look.vault.current());
    EXPECT_TRUE(has(looked.text, "vault:        /.system_info/Sone.9 is a link to a file that opens under the "
                                 "current key derivation\n"))
        << looked.text;
    EXPECT_EQ(looked.refused.status, exit_ok);
}

// A lock file the library refuses fails every load and store: status says
// why, what mends it, and leaves it as it is.
TEST(Status, AnUnfitLockFileIsSaidWithWhatMendsItAndLeftAsItIs)
{
    struct Row {
        const char *name;
        std::function<bool(const Scene &)> spoil;  // false: this machine cannot make the case
        std::string why, mend;
    };
    const std::vector<Row> rows = {
        {"mode 0644", [](const Scene &s) { return ::chmod(s.lock().c_str(), 0644) == 0; },
         "its mode 0644 lets others open it", "as root, chmod 0600 /.system_info/.Sone.9.lock"},
        {"setuid", [](const Scene &s) { return ::chmod(s.lock().c_str(), 04600) == 0; },
         "its mode 4600 lets others open it", "chmod 0600"},
        {"another owner", [](const Scene &s) { return ::chown(s.lock().c_str(), 65534, 65534) == 0; },
         "it is owned by uid 65534, not root", "as root, chown 0:0 /.system_info/.Sone.9.lock"},
        {"a second link", [](const Scene &s) { return ::link(s.lock().c_str(), s.at("other").c_str()) == 0; },
         "it has 2 links, so another name opens it too", "as root, rm /.system_info/.Sone.9.lock"},
        {"a FIFO", [](const Scene &s) { return ::unlink(s.lock().c_str()) == 0 && harness::make_fifo(s.lock()); },
         "it is a FIFO", "as root, rm /.system_info/.Sone.9.lock"},
        {"a link", [](const Scene &s) {
             return ::unlink(s.lock().c_str()) == 0 && ::symlink("elsewhere", s.lock().c_str()) == 0;
         },
         "it is a symbolic link", "as root, rm /.system_info/.Sone.9.lock"},
    };
    std::vector<std::string> not_made;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Scene scene;
        scene.plant(tarvpki::vault_name, vault(identity(false)));
        write(scene.lock(), {}, 0600);
        if (!r.spoil(scene)) {
            not_made.push_back(r.name);
            continue;
        }
        const auto before = snapshot(scene.dir.path());
        const Looked looked = look_at(scene);
        EXPECT_EQ(snapshot(scene.dir.path()), before) << "nothing removed, nothing changed";
        EXPECT_TRUE(has(looked.text, "lock:         unfit, so every load and store fails until it is mended: " +
                                         r.why))
            << looked.text;
        EXPECT_TRUE(has(looked.text, "(nothing was removed)")) << looked.text;
        EXPECT_TRUE(has(looked.next.words, "mend the lock file first: ")) << looked.next.words;
        EXPECT_TRUE(has(looked.next.words, r.mend)) << looked.next.words;
        EXPECT_EQ(looked.refused.status, exit_vault);
        EXPECT_TRUE(has(looked.refused.line, "is unfit: " + r.why)) << looked.refused.line;
        EXPECT_TRUE(has(looked.json, "\"lock\": {\"state\": \"unfit\", ")) << looked.json;
        EXPECT_TRUE(has(looked.text, "box_pk:")) << "the Vault is still shown: " << looked.text;
    }
    if (!not_made.empty())
        GTEST_SKIP() << not_made.size() << " rows need what this machine does not allow (another owner needs root)";
}

// migrate --check in both tools: tarvpki-migrate keeps the statuses boot
// units rely on; tarvpki migrate --check follows tarvpki(1)'s one rule.
TEST(MigrateCheck, EachVerdictHasItsToolsStatus)
{
    struct Row {
        const char *name;
        Plant vault9;
        tarvpki::KeyDerivation legacy;
        Verdict verdict;
        int upgrade_tool;  // tarvpki-migrate --check
        int command;       // tarvpki migrate --check
        std::string says;
    };
    const std::vector<Row> rows = {
        {"no Vault", nothing, derive_legacy, Verdict::missing, 0, 0, "no Vault file at /.system_info/Sone.9"},
        {"current", vault(identity(false)), derive_legacy, Verdict::current, 0, 0, "nothing to migrate"},
        {"legacy", vault(identity(false), legacy_key), derive_legacy, Verdict::legacy, 1, 2, "it needs migrating"},
        {"sealed elsewhere", vault(identity(false), other_key), derive_legacy, Verdict::untrusted, 2, 2,
         "VAULT_E_DECRYPT (60)"},
        {"a FIFO", fifo, derive_legacy, Verdict::untrusted, 2, 2, "is a FIFO, no Vault: never opened"},
        {"no legacy key", vault(identity(false), legacy_key), legacy_unavailable, Verdict::unread, 1, 1,
         "VAULT_E_KEY (54)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Scene scene;
        scene.plant(tarvpki::vault_name, r.vault9);
        tarvpki::VaultKeys keys(current_key, nonce, r.legacy);
        const tarvpki::VaultFolder folder(scene.dir.path().c_str());
        const Check check = check_vault(judge(folder, tarvpki::vault_name, keys));
        EXPECT_EQ(check.verdict, r.verdict);
        EXPECT_EQ(check_status(check.verdict), r.upgrade_tool);
        EXPECT_EQ(tarvpki_cli::vault_status(check.verdict), r.command);
        EXPECT_TRUE(has(check.message, r.says)) << check.message;
        EXPECT_FALSE(has(check.message, "reset")) << check.message;
    }
}

// A migration's flush that failed is told by what Sone.9 holds then: its
// own record means the rename was made and only the folder's sync failed,
// which is no other process's doing.
TEST(Migration, AFailedFlushIsToldByWhatSone9HoldsThen)
{
    const Bytes legacy = identity(true);
    struct Row {
        const char *name;
        std::function<void(const Scene &)> meanwhile;  // what happened to Sone.9 during the flush
        AfterFlush after;
    };
    const std::vector<Row> rows = {
        {"the record was written: the sync after the rename failed",
         [&](const Scene &s) {
             write(s.at("new"), sealed(legacy, current_key));
             ASSERT_EQ(::rename(s.at("new").c_str(), s.at(tarvpki::vault_name).c_str()), 0);
         },
         AfterFlush::written},
        {"nothing was written", [](const Scene &) {}, AfterFlush::untouched},
        {"another process put a fresh identity in place",
         [](const Scene &s) {
             write(s.at("new"), sealed(identity(false), current_key));
             ASSERT_EQ(::rename(s.at("new").c_str(), s.at(tarvpki::vault_name).c_str()), 0);
         },
         AfterFlush::replaced},
        {"another process rewrote the legacy file in place of it",
         [&](const Scene &s) {
             write(s.at("new"), sealed(legacy, legacy_key));
             ASSERT_EQ(::rename(s.at("new").c_str(), s.at(tarvpki::vault_name).c_str()), 0);
         },
         AfterFlush::replaced},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Scene scene;
        scene.plant(tarvpki::vault_name, vault(legacy, legacy_key));
        tarvpki::VaultKeys keys(current_key, nonce, derive_legacy);
        const tarvpki::VaultFolder folder(scene.dir.path().c_str());
        const tarvpki::Node read_from = folder.look(tarvpki::vault_name);
        r.meanwhile(scene);
        const std::span<const unsigned char, vault_record_size> record(legacy.data(), vault_record_size);
        EXPECT_EQ(after_failed_flush(folder, keys, read_from, record), r.after);
    }
}

}  // namespace
