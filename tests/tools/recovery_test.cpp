// SPDX-License-Identifier: ISC
// tarvpki recover and tarvpki reset as the commands run them, in-process
// against a temporary folder with keys of the test's own: what each does
// with whatever lies at Sone.8, Sone.9 and Sone.9.replaced, that a failed
// step puts every file back or says where it is, that nothing is ever
// deleted or lands on a file, and what the lock's refusals say. No device
// identifier is read.
#include "recovery.h"

#include "folder_scene.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace folder_scene;
using tarvpki_tools::MoveReport;

// Each line gets its own newline, so a phrase searched for in the joined text cannot match across
// the end of one line and the start of the next. The failure, which callers append, likewise
// starts on a line of its own.
std::string all_said(const MoveReport &report)
{
    std::string text;
    for (const std::string &line : report.said)
        text += line + "\n";
    return text;
}

// What every report holds: one line for a failure, none for a success.
void expect_well_formed(const MoveReport &report)
{
    // The status and the failure text must agree both ways: a success with a failure text is as
    // wrong as a failure with none.
    if (report.status == tarvpki_tools::exit_ok) {
        EXPECT_EQ(report.failure, "");
    } else {
        EXPECT_NE(report.failure, "");
        // A line break inside the failure would make it more than one line, so the search must
        // come back empty.
        EXPECT_EQ(report.failure.find('\n'), std::string::npos) << report.failure;
    }
}

// One row of a table: the folder to build, the faults to inject and what must come of it. Fields
// are filled by position, so a new one belongs at the end with a default, like `force`, or every
// row shifts. A `{}` in the place of `after` gives nullopt, which means the folder must be
// unchanged; a row expecting an empty folder would have to say `Files{}`.
struct Case {
    const char *name;
    Files before;
    // A fault names a call, which occurrence of it is hit, and the errno it gives: {"read", 2,
    // EIO} lets the first read through and fails the second.
    std::vector<Fault> faults;
    int status;
    std::optional<Files> after;  // nullopt: as before
    // Each phrase is searched for by itself, so a row does not check the order of the phrases, nor
    // whether one came from the said lines or from the failure.
    std::vector<std::string> says;  // in what is said or in the failure
    bool force = false;
};

// Runs a row's command on its scene with its faults, and checks its status,
// the folder after it and its words.
template <typename Command>
MoveReport check_row(const Case &c, Scene &scene, Command command)
{
    // Taken from the scene and not from `c.before`, so that both sides of the later comparison are
    // written by `view()`. It has to come before the command runs.
    const Files before = scene.view();
    auto folder = scene.folder();
    Keys keys;
    // The folder and the keys are made before this call, so what making them needs stays outside
    // the faulted lambda, and a row's counts refer to the calls of the command itself.
    const MoveReport report = with_faults(c.faults, [&] { return command(folder, keys.keys); });
    EXPECT_EQ(report.status, c.status) << report.failure << "\n" << all_said(report);
    expect_well_formed(report);
    // The whole folder is compared, not just the files the row names, so a file left over from a
    // half-done step fails the row too.
    EXPECT_EQ(scene.view(), c.after.value_or(before)) << all_said(report) << report.failure;
    for (const std::string &words : c.says)
        EXPECT_NE((all_said(report) + report.failure).find(words), std::string::npos)
            << words << "\nin:\n" << all_said(report) << report.failure;
    // Handed back so that a caller can check more than the table holds, as the Reset test does
    // with `created`.
    return report;
}

// Short names that keep the rows readable. In the tables `vault` goes with a refusal over what the
// files hold, and `failed` with a read or a step that did not work.
constexpr int ok = tarvpki_tools::exit_ok, failed = tarvpki_tools::exit_failed, vault = tarvpki_tools::exit_vault;

TEST(Recover, EachStateOfTheFolder)
{
    const std::string aside = "/.system_info/Sone.8", current = "/.system_info/Sone.9";
    // The text after the @ is the key a file is sealed under. In the first row the exchange puts
    // A@legacy at Sone.9 and F@current at Sone.8, F then moves on to Sone.9.replaced, and the
    // migration turns A@legacy into A@current. The fsync counts depend on that last step: with
    // A@legacy, fsync 1 is the migration's file and 2 its folder; with A@current nothing is
    // migrated and fsync 1 is the folder after the moves. In the last row rename 1 moves A, the
    // write fails, and rename 2, which would bring A back, fails as well, so A@legacy stays at
    // Sone.9.
    const std::vector<Case> cases = {
        {"a legacy Vault set aside by an early program",
         {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}}, {}, ok,
         Files{{"Sone.9", "A@current"}, {"Sone.9.replaced", "F@current"}},
         {"moved " + aside + " to " + current + ": it opens under the legacy key derivation, not activated",
          "moved " + current + " to /.system_info/Sone.9.replaced: it opens under the current key derivation, not "
          "activated",
          "migrated " + current + " to the current key derivation", "the recovered Vault is in place"}},
        {"a current Vault set aside while an identifier read wrong",
         {{"Sone.8", "E@current"}, {"Sone.9", "F@current"}}, {}, ok,
         Files{{"Sone.9", "E@current"}, {"Sone.9.replaced", "F@current"}}, {"moved " + aside + " to " + current + ": it opens under the current key derivation, activated"}},
        {"no current Vault", {{"Sone.8", "A@legacy"}}, {}, ok, Files{{"Sone.9", "A@current"}}, {}},
        {"the current Vault is activated", {{"Sone.8", "A@legacy"}, {"Sone.9", "E@current"}}, {}, vault, {},
         {"deactivate it, or give --force"}},
        {"the current Vault is activated, forced", {{"Sone.8", "A@legacy"}, {"Sone.9", "E@current"}}, {}, ok,
         Files{{"Sone.9", "A@current"}, {"Sone.9.replaced", "E@current"}}, {}, true},
        {"the current Vault is legacy and activated", {{"Sone.8", "A@current"}, {"Sone.9", "E@legacy"}}, {}, vault, {},
         {"--force"}},
        // Nothing can use Sone.9 while Sone.8 is taken: no --force needed.
        {"both wait: Sone.9 opens under neither key", {{"Sone.8", "A@legacy"}, {"Sone.9", "X@other"}}, {}, ok,
         Files{{"Sone.9", "A@current"}, {"Sone.9.replaced", "X@other"}}, {}},
        {"both wait: Sone.9's key pair does not match", {{"Sone.8", "A@current"}, {"Sone.9", "M@current"}}, {}, ok,
         Files{{"Sone.9", "A@current"}, {"Sone.9.replaced", "M@current"}}, {}},
        {"both wait: Sone.9 is a FIFO", {{"Sone.8", "A@current"}, {"Sone.9", "fifo"}}, {}, ok,
         Files{{"Sone.9", "A@current"}, {"Sone.9.replaced", "fifo"}},
         {"moved " + current + " to /.system_info/Sone.9.replaced: it is a FIFO, no Vault: never opened"}},
        // An earlier recovery's file is no dead end: it goes to a copy.
        {"Sone.9.replaced is taken",
         {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}, {"Sone.9.replaced", "R@current"}}, {}, ok,
         Files{{"Sone.9", "A@current"}, {"Sone.9.replaced", "F@current"}, {"Sone.9.replaced.<copy>", "R@current"}},
         {"moved /.system_info/Sone.9.replaced to /.system_info/Sone.9.replaced.",
          ": it opens under the current key derivation, not activated"}},
        {"nothing set aside", {{"Sone.9", "F@current"}}, {}, vault, {},
         {"nothing to recover: no Vault was set aside at " + aside}},
        {"nothing set aside, a legacy Vault", {{"Sone.9", "F@legacy"}}, {}, vault, {}, {"run tarvpki migrate"}},
        {"nothing set aside, a Vault that opens under neither key", {{"Sone.9", "G"}}, {}, vault, {},
         {"tarvpki reset --yes"}},
        {"Sone.8 opens under neither key", {{"Sone.8", "X@other"}, {"Sone.9", "G"}}, {}, vault, {},
         {"nothing to recover: " + aside + " does not authenticate on this device: sealed on other hardware, or "
          "damaged (VAULT_E_DECRYPT, 60)",
          "tarvpki reset --yes keeps both files"}},
        {"Sone.8 opens under neither key, no Vault", {{"Sone.8", "G"}}, {}, vault, {}, {"tarvpki activate creates"}},
        // No reset is advised over a Vault that opens.
        {"Sone.8 opens under neither key, a current Vault", {{"Sone.8", "G"}, {"Sone.9", "F@current"}}, {}, vault, {},
         {"the Vault at Sone.9 opens and stays as it is"}},
        // A failed read is no evidence: nothing moves on it.
        {"Sone.8 cannot be read", {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}}, {{"read", 2, EIO}}, failed, {},
         {aside + " cannot be read: the read failed or came up short, which tells nothing against it (VAULT_E_READ, "
          "59)",
          "nothing was moved"}},
        {"Sone.9 cannot be read", {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}}, {{"read", 1, EIO}}, failed, {},
         {"cannot be told whether it is in use", "--force"}},
        {"Sone.9 cannot be read, forced", {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}}, {{"read", 1, EIO}}, ok,
         Files{{"Sone.9", "A@current"}, {"Sone.9.replaced", "F@current"}}, {}, true},
        // Each step that fails undoes the ones before it.
        {"the exchange fails", {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}}, {{"rename", 1, EIO}}, failed, {},
         {"nothing was moved"}},
        {"the move to Sone.9.replaced fails", {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}}, {{"rename", 2, EIO}},
         failed, {}, {"every file was put back as it was"}},
        {"the exchange after the copy fails",
         {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}, {"Sone.9.replaced", "R@current"}}, {{"rename", 2, EIO}},
         failed, {}, {"every file was put back as it was"}},
        {"the migration's write fails", {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}}, {{"write", 1, EIO}},
         failed, {}, {"could not be migrated", "every file was put back as it was"}},
        {"the migration's rename fails", {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}}, {{"rename", 3, EIO}},
         failed, {}, {"every file was put back as it was"}},
        {"the migration's write fails, no current Vault", {{"Sone.8", "A@legacy"}}, {{"write", 1, EIO}}, failed, {},
         {"every file was put back as it was"}},
        // The moves and the migration stand, but are not yet durable: said so.
        {"the folder's sync after the moves fails", {{"Sone.8", "A@current"}, {"Sone.9", "F@current"}},
         {{"fsync", 1, EIO}}, failed, Files{{"Sone.9", "A@current"}, {"Sone.9.replaced", "F@current"}},
         {"the files were moved, but the folder's sync failed (Input/output error)"}},
        {"the migration's folder sync fails", {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}}, {{"fsync", 2, EIO}},
         failed, Files{{"Sone.9", "A@current"}, {"Sone.9.replaced", "F@current"}},
         {"migrated /.system_info/Sone.9 to the current key derivation, but the folder's sync failed"}},
        {"the migration's file sync fails", {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}}, {{"fsync", 1, EIO}},
         failed, {}, {"every file was put back as it was"}},
        {"putting back stops", {{"Sone.8", "A@legacy"}}, {{"write", 1, EIO}, {"rename", 2, EIO}}, failed,
         Files{{"Sone.9", "A@legacy"}}, {"putting the files back stopped", "the file found at Sone.8 is at Sone.9"}},
    };
    for (const auto &c : cases) {
        // Puts the row's name into each failure message, since the checks in `check_row` are
        // shared by all rows and their line numbers do not tell which one failed.
        SCOPED_TRACE(c.name);
        // A new scene for each row, so that no row starts from what an earlier one moved.
        Scene scene(c.before);
        // `check_row` passes a folder and keys alone; the lambda adds the row's `force`, which
        // `recover_vault` takes as its third argument.
        check_row(c, scene, [&](tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys) {
            return tarvpki_tools::recover_vault(folder, keys, c.force);
        });
    }
}

// Here too the faults count the command's calls: read 2 is that of Sone.8, openat 3 creates the
// new Vault's file, fsync 1 is that file's and fsync 2 the folder's. The two syncs part the
// outcomes: when the first fails everything is put back, when the second fails the new Vault stays
// although the status is `failed`.
TEST(Reset, KeepsEveryFileAndStoresAFreshVault)
{
    const std::string aside = "/.system_info/Sone.8", current = "/.system_info/Sone.9";
    // In the row where both wait, G leaves Sone.8 for a copy, X@other takes its place, and the new
    // Vault goes to Sone.9. The phrase for the copy ends at the dot after Sone.8, so the rest of
    // the copy's name is not checked.
    const std::vector<Case> cases = {
        {"a current Vault", {{"Sone.9", "F@current"}}, {}, ok, Files{{"Sone.8", "F@current"}, {"Sone.9", "new@current"}},
         {"moved " + current + " to " + aside + ": it opens under the current key derivation, not activated",
          "created a new Vault at " + current + ": new keys, not activated"}},
        {"no Vault", {}, {}, ok, Files{{"Sone.9", "new@current"}}, {"created a new Vault"}},
        // What it moves is called by what it is.
        {"a FIFO", {{"Sone.9", "fifo"}}, {}, ok, Files{{"Sone.8", "fifo"}, {"Sone.9", "new@current"}},
         {"moved " + current + " to " + aside + ": it is a FIFO, no Vault: never opened"}},
        {"both wait", {{"Sone.8", "G"}, {"Sone.9", "X@other"}}, {}, ok,
         Files{{"Sone.8.<copy>", "G"}, {"Sone.8", "X@other"}, {"Sone.9", "new@current"}},
         {"moved " + aside + " to " + aside + ".",
          "moved " + current + " to " + aside + ": it does not authenticate on this device: sealed on other hardware, "
          "or damaged (VAULT_E_DECRYPT, 60)"}},
        {"a key pair that does not match", {{"Sone.9", "M@current"}}, {}, ok,
         Files{{"Sone.8", "M@current"}, {"Sone.9", "new@current"}}, {}},
        // recover brings it back; reset would put it out of its reach.
        {"a Vault set aside", {{"Sone.8", "A@legacy"}, {"Sone.9", "G"}}, {}, vault, {}, {"tarvpki recover brings back"}},
        {"Sone.8 cannot be read", {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}}, {{"read", 2, EIO}}, failed, {},
         {"tells nothing against it (VAULT_E_READ, 59)", "nothing was moved"}},
        // "created" only once the store succeeded; its failure names its cause.
        {"the store's write fails", {{"Sone.8", "G"}, {"Sone.9", "F@current"}}, {{"write", 1, EIO}}, failed, {},
         {"no new Vault was written (Input/output error)", "every file was put back as it was"}},
        {"the store's file sync fails", {{"Sone.9", "F@current"}}, {{"fsync", 1, EIO}}, failed, {},
         {"no new Vault was written (Input/output error)", "every file was put back as it was"}},
        // Written, but not yet durable: said so, and still shown.
        {"the store's folder sync fails", {{"Sone.9", "F@current"}}, {{"fsync", 2, EIO}}, failed,
         Files{{"Sone.8", "F@current"}, {"Sone.9", "new@current"}},
         {"created a new Vault", "the new Vault is written, but the folder's sync failed (Input/output error)"}},
        {"the store's create fails", {{"Sone.9", "F@current"}}, {{"openat", 3, ENOSPC}}, failed, {},
         {"no new Vault was written (No space left on device)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(c.before);
        // `reset_vault` takes just the folder and the keys, so it fits `check_row` without a
        // lambda; `force` has no effect in this table.
        const MoveReport report = check_row(c, scene, tarvpki_tools::reset_vault);
        const Files after = scene.view();
        // A general "Vault aside" would be wrong for a FIFO or a file that does not open, so those
        // words must not be in any row's lines.
        EXPECT_EQ(all_said(report).find("Vault aside"), std::string::npos) << all_said(report);
        // Read from the folder and not from the status, because the two differ: after a failed
        // folder sync the status is `failed`, yet the new Vault lies at Sone.9.
        const bool created = after.count("Sone.9") && after.at("Sone.9") == "new@current";
        EXPECT_EQ(report.created.has_value(), created);
        // The word must be there exactly when the file is. A row whose store failed may not claim
        // a creation, and one that failed at the folder's sync must still tell of it.
        EXPECT_EQ(all_said(report).find("created") != std::string::npos, created) << all_said(report);
        if (created) {
            // The report shows the very Vault stored.
            const auto file = harness::read_file(scene.path("Sone.9"));
            // The stored bytes are opened with the current key and nonce, so the comparison below
            // is with what lies on disk and not with what the command remembers.
            const auto opened = oracle::open(*file, bytes_of(current_key), bytes_of(nonce));
            // An ASSERT, since the lines below dereference `opened`.
            ASSERT_TRUE(opened);
            // The report holds the public keys for showing; each must equal the 32 bytes at its
            // offset in the opened Vault, or the user would be shown keys that are not the stored
            // ones.
            EXPECT_EQ(bytes_of(report.created->box_pk), oracle::slice(*opened, oracle::box_pk_at, 32));
            EXPECT_EQ(bytes_of(report.created->sign_pk), oracle::slice(*opened, oracle::sign_pk_at, 32));
            EXPECT_FALSE(report.created->activated());
        }
        // The two files weaken each other only when both open under one key.
        const bool alike = after.count("Sone.8") && after.at("Sone.8").ends_with("@current");
        // F@current at Sone.8 beside the new Vault gives true, and so does M@current, whose key
        // pair does not match but which is sealed under the same key. X@other, G and a FIFO give
        // false, as does A@legacy.
        EXPECT_EQ(report.aside_sealed_alike, alike && created);
    }
}

// Without the legacy key a file that does not open under the current one
// may still be the device's legacy Vault: nothing is told against it, so
// neither command moves it.
TEST(RecoverAndReset, AFileTheLegacyKeyCannotTellStays)
{
    // Both commands must hold back alike, so each runs on its own scene with the same two files.
    for (const bool resetting : {false, true}) {
        SCOPED_TRACE(resetting ? "reset" : "recover");
        Scene scene({{"Sone.8", "A@legacy"}, {"Sone.9", "G"}});
        const Files before = scene.view();
        auto folder = scene.folder();
        // The third argument makes the legacy derivation fail. With working keys the Reset table
        // has the same two files end in `vault` with advice to run recover; without the legacy key
        // the command cannot tell that much, so the status is `failed`.
        tarvpki::VaultKeys keys(current_key, nonce, legacy_unavailable);
        const MoveReport report =
            resetting ? tarvpki_tools::reset_vault(folder, keys) : tarvpki_tools::recover_vault(folder, keys, false);
        EXPECT_EQ(report.status, failed) << report.failure;
        expect_well_formed(report);
        EXPECT_NE(report.failure.find("the legacy key cannot be derived (VAULT_E_KEY, 54)"), std::string::npos)
            << report.failure;
        // G, too, must stay at Sone.9: it does not open under the current key, but that alone does
        // not show it is worthless.
        EXPECT_EQ(scene.view(), before);
    }
}

// The lock is taken for the whole command; when it cannot be, nothing moves
// and the line says why.
TEST(RecoverAndReset, ALockNotHadMovesNothing)
{
    // A way to make the lock unobtainable. `make` gets the lock's path before the command runs,
    // and `says` is a part of the failure that must name the cause. `make` is a plain function
    // pointer, so its lambdas cannot capture anything.
    struct Lock {
        const char *name;
        void (*make)(const std::string &lock);
        std::string says;
    };
    const std::vector<Lock> locks = {
        {"held by another process past the wait",
         [](const std::string &) {},
         "another process holds the Vault's lock (/.system_info/.Sone.9.lock) and did not let go within 2 s"},
        {"open to others",
         [](const std::string &lock) {
             // The umask may take bits away from the mode given at creation, so the chmod after it
             // sets 0644 for certain; the expected message quotes that mode.
             harness::write_file(lock, {}, 0644);
             ::chmod(lock.c_str(), 0644);
         },
         "the Vault's lock /.system_info/.Sone.9.lock is unfit: its mode 0644 lets others open it"},
        {"with a second link",
         [](const std::string &lock) {
             // The mode is 0600 here, so that the link count is what is wrong with the file and
             // not its permissions.
             harness::write_file(lock, {}, 0600);
             // The second name brings the link count to 2, the number in the expected message.
             fs::create_hard_link(lock, lock + ".second");
         },
         "is unfit: it has 2 links, so another name opens it too"},
        {"a folder", [](const std::string &lock) { fs::create_directory(lock); },
         "cannot take the Vault's lock /.system_info/.Sone.9.lock: Is a directory"},
    };
    for (const Lock &lock : locks) {
        for (const bool resetting : {false, true}) {
            SCOPED_TRACE(std::string(lock.name) + (resetting ? ": reset" : ": recover"));
            // Without the lock's trouble recover would have something to bring back here,
            // A@legacy, so an unchanged folder shows that the lock stopped it.
            Scene scene({{"Sone.8", "A@legacy"}, {"Sone.9", "G"}});
            const std::string lock_path = scene.path(tarvpki::vault_lock_name);
            lock.make(lock_path);
            // For the row whose `make` does nothing there is no lock file yet and this lstat
            // fails; that row fills the struct again once its file exists.
            struct stat lock_before {};
            ::lstat(lock_path.c_str(), &lock_before);
            // A flock of another open file, as another process holds it.
            int holder = -1;
            // The row is recognised by its name, so renaming it to something that does not start
            // with "held" would leave the lock free and the row testing nothing of the kind.
            if (std::string(lock.name).starts_with("held")) {
                harness::write_file(lock_path, {}, 0600);
                // A flock belongs to the open file and not to the process, so this descriptor
                // blocks the command's own open of the lock even though both are in one process.
                // Opening for reading is enough for an exclusive flock.
                holder = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
                // LOCK_NB makes the test fail at once, and not hang, should the lock already be
                // taken.
                ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
                ::lstat(lock_path.c_str(), &lock_before);
            }
            // Taken after the lock is in place, so that setting it up does not count as a change
            // made by the command.
            const Files before = scene.view();
            auto folder = scene.folder();
            Keys keys;
            // Recover runs with force set, which shows that --force does not get past the lock.
            const MoveReport report =
                resetting ? tarvpki_tools::reset_vault(folder, keys.keys) : tarvpki_tools::recover_vault(folder, keys.keys, true);
            // Closing the descriptor lets the flock go. It is done ahead of the checks, so the
            // ASSERT among them cannot return with it still open.
            if (holder >= 0)
                ::close(holder);
            EXPECT_EQ(report.status, failed);
            expect_well_formed(report);
            EXPECT_NE(report.failure.find(lock.says), std::string::npos) << report.failure;
            // Just the start of the phrase is searched for, which leaves each command free to word
            // the rest.
            EXPECT_NE(report.failure.find("nothing was"), std::string::npos) << report.failure;
            // Nothing was done, so there may be no line telling of a step.
            EXPECT_TRUE(report.said.empty());
            EXPECT_EQ(scene.view(), before);
            struct stat lock_after {};
            ASSERT_EQ(::lstat(lock_path.c_str(), &lock_after), 0) << "the lock file is never removed";
            // The same inode means the lock was not replaced by a new file. That matters because a
            // process holding a flock on the old file would no longer exclude one that opens the
            // new file.
            EXPECT_EQ(lock_after.st_ino, lock_before.st_ino);
            // The mode also holds the file's type, so this shows both that 0644 was not quietly
            // tightened and that the folder lying at the lock's name is still a folder.
            EXPECT_EQ(lock_after.st_mode, lock_before.st_mode);
        }
    }
}

}  // namespace
