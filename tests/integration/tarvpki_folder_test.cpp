// SPDX-License-Identifier: ISC
// The installed tarvpki command and the Vault folder, run inside the
// simulated device: what lies at the Vault path is looked at before anything
// opens it, a held lock fails a command instead of hanging it, reset leaves
// the old Vault at Sone.8 and says what that means, status says when both
// files wait, and the command keeps its secrets out of core dumps.
#include "tarvpki_command.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

using harness::hex;
using migration::folder_names;

namespace {

namespace fs = std::filesystem;
using namespace tarvpki_command;

// Counts the opens of one node, seen through the kernel (the watch itself
// opens nothing), so that a test shows a command never opened it.
class OpenWatch {
public:
    explicit OpenWatch(const std::string &path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        watching_ = fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_DONT_FOLLOW) >= 0;
    }
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;
    ~OpenWatch()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool watching() const { return watching_; }
    // The opens since the watch began (or the last call).
    unsigned opens() const
    {
        alignas(inotify_event) std::array<char, 4096> events{};
        unsigned count = 0;
        for (ssize_t got; (got = ::read(fd_, events.data(), events.size())) > 0;)
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events.data() + at);
                count += (event->mask & IN_OPEN) != 0;
                at += static_cast<ssize_t>(sizeof *event + event->len);
            }
        return count;
    }

private:
    int fd_;
    bool watching_ = false;
};

struct Node {
    const char *name;
    std::string looked;  // what the commands' look calls it
    // Plants the node at the Vault path; gives the host path of the node
    // whose opens are watched (empty: none, for a node shared with the host).
    std::function<std::string(const Device &, const Scratch &)> plant;
};

TEST(TarvpkiFolder, AnythingButARegularFileAtTheVaultPathIsNamedAndNeverOpened)
{
    const peer::Peer p = peer::make_peer();
    const std::vector<Node> nodes = {
        // The library follows a link to a regular file, and so does every
        // command's look.
        {"a link to a good Vault", "a link to a file that opens under the current key derivation",
         [](const Device &d, const Scratch &s) {
             harness::write_file(s.path("vault"), migration::current_file(d.id, oracle::fresh_record()), 0400);
             fs::create_symlink(s.path("vault"), d.vault_path());
             return s.path("vault");
         }},
        {"a link to a FIFO", "a link to a FIFO",
         [](const Device &d, const Scratch &s) {
             EXPECT_TRUE(harness::make_fifo(s.path("fifo")));
             fs::create_symlink(s.path("fifo"), d.vault_path());
             return s.path("fifo");
         }},
        // On an appliance such a link could lead to a watchdog.
        {"a link to /dev/zero", "a link to a character device",
         [](const Device &d, const Scratch &) {
             fs::create_symlink("/dev/zero", d.vault_path());
             return std::string();
         }},
        {"a FIFO", "a FIFO",
         [](const Device &d, const Scratch &) {
             EXPECT_TRUE(harness::make_fifo(d.vault_path()));
             return d.vault_path();
         }},
        {"a folder", "a directory",
         [](const Device &d, const Scratch &) {
             fs::create_directory(d.vault_path());
             return d.vault_path();
         }},
    };
    Scratch messages;
    const std::string message = messages.write("m", "hi");
    struct Command {
        Args args;
        int status;
    };
    const std::vector<Command> commands = {
        {{"status"}, 2}, {{"status", "--json"}, 2}, {{"activate", uuid, hex(p.box_pk), hex(p.sign_pk)}, 2},
        {{"deactivate"}, 2}, {{"seal", message}, 2}, {{"migrate"}, 2}, {{"migrate", "--check"}, 2}};
    for (const auto &node : nodes) {
        for (const auto &command : commands) {
            const bool good = std::string(node.name) == "a link to a good Vault";
            // activate, deactivate and seal use it as tarvpki_init loads it
            // (TarvpkiContext.ALinkToATrustedVaultIsTheLibrarysVault).
            if (good && command.args[0] != "status" && command.args[0] != "migrate")
                continue;
            SCOPED_TRACE(std::string(node.name) + ": " + command.args[0] + (command.args.size() > 1 ? " " + command.args[1] : ""));
            Device device;
            Scratch scratch;
            const std::string watched = node.plant(device, scratch);
            const OpenWatch watch(watched.empty() ? "/nonexistent" : watched);
            ASSERT_EQ(watch.watching(), !watched.empty());
            const auto before = migration::snapshot(device.vault_path());
            const auto r = run(device, command.args);
            // Every command judges the file as the library does; the short
            // line names the code, status's story what is there.
            const bool json = command.args.size() > 1 && command.args[1] == "--json";
            EXPECT_EQ(r.status, good ? 0 : command.status) << r.out << r.err;
            if (good) {
                EXPECT_EQ(r.err, "");
                EXPECT_LE(watch.opens(), 1u) << "opened once, as a Vault";
                EXPECT_EQ(folder_names(device), Args{"Sone.9"});
                continue;
            }
            if (command.args.size() < 2 || command.args[1] != "--check")
                expect_one_line(r, "tarvpki " + command.args[0] + ": VAULT_E_NOT_REGULAR (57): ");
            // status and migrate tell what is there; the others' one line
            // leaves that story to status.
            if (!json && (command.args[0] == "status" || command.args[0] == "migrate")) {
                EXPECT_NE((r.out + r.err).find("/.system_info/Sone.9 is " + node.looked), std::string::npos)
                    << r.out << r.err;
            }
            if (json) {
                EXPECT_NE(r.out.find("\"vault\": \"unreadable\""), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("\"code\": 57"), std::string::npos) << r.out;
            }
            EXPECT_EQ(watch.opens(), 0u) << "the node was opened";
            EXPECT_EQ(migration::snapshot(device.vault_path()), before);
            EXPECT_EQ(folder_names(device), Args{"Sone.9"}) << "nothing set aside, nothing created";
        }
    }
}

TEST(TarvpkiFolder, AHeldLockFailsACommandAfterItsWaitAndNothingChanges)
{
    struct Case {
        Args args;
        bool vault;      // a current Vault at Sone.9
        bool set_aside;  // a legacy Vault waits at Sone.8
        std::string err;
    };
    const std::string held = "another process holds the Vault's lock (/.system_info/.Sone.9.lock)";
    const std::vector<Case> cases = {
        // The command's own lock, for its renames.
        {{"recover"}, false, true,
         "tarvpki recover: " + held + " and did not let go within 2 s: nothing was changed"},
        {{"reset", "--yes"}, true, false,
         "tarvpki reset: " + held + " and did not let go within 2 s: nothing was changed"},
        // The context commands' look, before their load.
        {{"activate", uuid, hex(peer::make_peer().box_pk), hex(peer::make_peer().sign_pk)}, true, false,
         "tarvpki activate: " + held + " and did not let go within 2 s"},
        {{"deactivate"}, true, false, "tarvpki deactivate: " + held + " and did not let go within 2 s"},
        {{"seal", "-o", "-", "/dev/null"}, true, false, "tarvpki seal: " + held + " and did not let go within 2 s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Device device;
        if (c.vault)
            peer::plant(device, oracle::fresh_record());
        if (c.set_aside)
            harness::write_file(device.set_aside_path(),
                                migration::legacy_file(device.id, migration::enrolled_record()), 0400);
        const auto names = folder_names(device);
        const auto vault = migration::snapshot(device.vault_path());
        const auto aside = migration::snapshot(device.set_aside_path());
        const harness::HeldLock lock(device);
        ASSERT_TRUE(lock.held());
        const auto r = run(device, c.args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        expect_one_line(r, c.err);
        EXPECT_NE(r.err.find(held), std::string::npos) << r.err;
        EXPECT_EQ(folder_names(device), names);
        EXPECT_EQ(migration::snapshot(device.vault_path()), vault);
        EXPECT_EQ(migration::snapshot(device.set_aside_path()), aside);
    }
}

// status needs no lock to look: it says that another process holds it,
// looks without it, and shows the Vault as it is.
TEST(TarvpkiFolder, StatusSaysThatAnotherProcessHoldsTheLock)
{
    Enrolled enrolled;
    Device &device = enrolled.device;
    const auto vault = migration::snapshot(device.vault_path());
    const harness::HeldLock lock(device);
    ASSERT_TRUE(lock.held());
    for (const Args &args : {Args{"status"}, Args{"status", "--json"}}) {
        SCOPED_TRACE(args.back());
        const auto r = run(device, args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("held by another process past the 2 s wait"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(uuid), std::string::npos) << "the Vault is shown: " << r.out;
        EXPECT_EQ(r.out.find("cannot be opened"), std::string::npos) << r.out;
        EXPECT_EQ(migration::snapshot(device.vault_path()), vault);
    }
    EXPECT_NE(run(device, {"status", "--json"}).out.find("\"lock\": {\"state\": \"held\""), std::string::npos);
}

TEST(TarvpkiFolder, ResetKeepsTheOldVaultAtSone8AndSaysTheTwoWeakenEachOther)
{
    Enrolled enrolled;
    Device &device = enrolled.device;
    const auto old_vault = migration::snapshot(device.vault_path());
    const auto r = run(device, {"reset", "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("the old Vault stays at /.system_info/Sone.8"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the two files together weaken both"), std::string::npos) << r.out;
    EXPECT_EQ(migration::snapshot(device.set_aside_path()), old_vault) << "the very file, moved";
    const auto fresh = migration::current_record(device);
    ASSERT_TRUE(fresh);
    EXPECT_NE(oracle::slice(*fresh, oracle::box_pk_at, 32), oracle::slice(enrolled.record, oracle::box_pk_at, 32));
    EXPECT_EQ(peer::field(*fresh, oracle::uuid_at, 16), std::string(32, '0')) << "not activated";

    // A second reset would lose the first Vault: refused, nothing moves.
    const auto names = folder_names(device);
    const auto vault = migration::snapshot(device.vault_path());
    const auto again = run(device, {"reset", "--yes"});
    EXPECT_EQ(again.status, 2);
    expect_one_line(again, "tarvpki reset: a set-aside Vault already waits at /.system_info/Sone.8");
    EXPECT_EQ(folder_names(device), names);
    EXPECT_EQ(migration::snapshot(device.vault_path()), vault);
    EXPECT_EQ(migration::snapshot(device.set_aside_path()), old_vault);
}

TEST(TarvpkiFolder, StatusSaysWhenBothFilesWait)
{
    harness::Identity other;
    other.serial = "TV0042-0009-Z";
    struct Case {
        const char *name;
        std::function<void(const Device &)> plant;  // at Sone.9
        bool aside;                                 // a Vault waits at Sone.8
        bool both_wait;
    };
    const std::vector<Case> cases = {
        {"sealed on another device, Sone.8 taken",
         [&](const Device &d) {
             harness::write_file(d.vault_path(), migration::current_file(other, oracle::fresh_record()), 0400);
         },
         true, true},
        {"a FIFO, Sone.8 taken", [](const Device &d) { ASSERT_TRUE(harness::make_fifo(d.vault_path())); }, true,
         true},
        {"sealed on another device, Sone.8 free",
         [&](const Device &d) {
             harness::write_file(d.vault_path(), migration::current_file(other, oracle::fresh_record()), 0400);
         },
         false, false},
        {"current, Sone.8 taken", [](const Device &d) { peer::plant(d, oracle::fresh_record()); }, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        c.plant(device);
        if (c.aside)
            harness::write_file(device.set_aside_path(), migration::current_file(device.id, oracle::fresh_record()),
                                0400);
        const auto r = run(device, {"status"});
        EXPECT_EQ(r.out.find("both wait:") != std::string::npos, c.both_wait) << r.out;
        if (c.both_wait) {
            EXPECT_NE(r.out.find("every program's tarvpki_init fails and sets nothing aside"), std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("next:         tarvpki recover: "), std::string::npos) << r.out;
        }
    }
}

// The reads a migration makes before its flush's first, found by failing
// each read in turn until the failure is the flush's: the line then says
// that nothing was rewritten. 0 when none is.
unsigned long reads_before_the_flush(Device &device, const Args &argv, const Bytes &legacy)
{
    device.with_fault_preload();
    for (unsigned long read = 1; read < 200; ++read) {
        harness::write_file(device.vault_path(), legacy, 0400);
        device.environment = {"TARVFAULT=read:" + std::to_string(read) + ":EIO"};
        if (device.run(argv).err.find("could not be rewritten") != std::string::npos) {
            device.environment.clear();
            device.preloads.clear();
            harness::write_file(device.vault_path(), legacy, 0400);
            return read - 1;
        }
    }
    return 0;
}

// A service sets the legacy Vault aside and writes a fresh identity while the
// migration stands between its load and its flush: the flush writes nothing,
// and the migration names the conflict in one line.
TEST(TarvpkiFolder, AMigrationWhoseVaultWasReplacedMeanwhileNamesTheConflict)
{
    const std::vector<std::pair<std::string, Args>> tools = {
        {"tarvpki-migrate: ", {harness::installed_program("tarvpki-migrate")}},
        {"tarvpki migrate: ", {tarvpki, "migrate"}}};
    for (const auto &[prefix, argv] : tools) {
        SCOPED_TRACE(argv[0]);
        Device device;
        const Bytes legacy = migration::legacy_file(device.id, migration::enrolled_record());
        harness::write_file(device.vault_path(), legacy, 0400);
        // The reads of the trust test and of the legacy load; the next one is
        // the flush's first, before it takes the lock.
        const unsigned long reads = reads_before_the_flush(device, argv, legacy);
        ASSERT_NE(reads, 0u) << "no read failed the flush";
        Bytes service;
        const auto r = run_interrupted(device, argv, "read", reads + 1, [&] {
            // What tarvpki_init does with a legacy Vault: set aside, a fresh one in its place.
            fs::rename(device.vault_path(), device.set_aside_path());
            replace_with_fresh_identity(device);
            service = *harness::read_file(device.vault_path());
        });
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        expect_one_line(r, prefix + "VAULT_E_CONFLICT (68): ");
        EXPECT_NE(r.err.find("another process replaced /.system_info/Sone.9 while it was migrated"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(harness::read_file(device.vault_path()), service) << "the fresh identity stays";
        EXPECT_EQ(harness::read_file(device.set_aside_path()), legacy);
        EXPECT_EQ(folder_names(device), (Args{"Sone.8", "Sone.9"}));
    }
}

// Another process acts while activate stands before its flush takes the
// lock: it writes another identity (68), or takes the lock and holds it past
// the wait (64, the held lock named). Either way nothing is written, then
// or by a flush on the way out.
TEST(TarvpkiFolder, ACommandWhoseFlushMeetsAnotherProcessWritesNothing)
{
    const std::string conflict = "VAULT_E_CONFLICT (68): the Vault file now holds another identity or an untrusted "
                                 "file; open the Vault again: another process changed the Vault since this command "
                                 "opened it, and nothing was written: run the command again";
    const std::string held = "VAULT_E_CREATE (64): the Vault file cannot be created or put in place: the Vault was "
                             "not written: another process holds the Vault's lock (/.system_info/.Sone.9.lock) and "
                             "did not let go within 2 s";
    for (const bool holds_lock : {false, true}) {
        SCOPED_TRACE(holds_lock ? "the lock held" : "another identity written");
        const peer::Peer p = peer::make_peer();
        Device device;
        peer::plant(device, oracle::fresh_record());
        const Args activate = {tarvpki, "activate", uuid, hex(p.box_pk), hex(p.sign_pk)};
        // The flush's open of the lock: the first open whose failure fails
        // the command's store.
        const unsigned long flush_lock =
            first_call_failing_with(device, activate, "openat", "EACCES", "VAULT_E_CREATE (64)");
        ASSERT_NE(flush_lock, 0u);
        std::optional<harness::HeldLock> lock;
        const auto r = run_interrupted(device, activate, "openat", flush_lock, [&] {
            if (holds_lock)
                EXPECT_TRUE(lock.emplace(device).held());
            else
                replace_with_fresh_identity(device);
        });
        const Bytes left = *harness::read_file(device.vault_path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        expect_one_line(r, "tarvpki activate: " + (holds_lock ? held : conflict));
        EXPECT_EQ(migration::snapshot(device.vault_path()).bytes, left);
        EXPECT_EQ(oracle::slice(*migration::current_record(device), oracle::uuid_at, 16), Bytes(16, 0))
            << "not enrolled";
        EXPECT_EQ(folder_names(device), Args{"Sone.9"});
    }
}

// A service that still holds the old Vault writes it back between reset's
// set-aside and its load: reset writes no fresh Vault over it and names 68.
TEST(TarvpkiFolder, AResetWhoseOldVaultCameBackMeanwhileNamesTheConflict)
{
    Device device;
    const Bytes old_file = migration::current_file(device.id, migration::enrolled_record());
    harness::write_file(device.vault_path(), old_file, 0400);
    // The first openat is the command's lock, the second the load's.
    Bytes written_back;
    const auto r = run_interrupted(device, {tarvpki, "reset", "--yes"}, "openat", 2, [&] {
        const std::string back = device.state() + "/back";
        harness::write_file(back, migration::current_file(device.id, migration::enrolled_record()), 0400);
        fs::rename(back, device.vault_path());
        written_back = *harness::read_file(device.vault_path());
    });
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    expect_one_line(r, "tarvpki reset: VAULT_E_CONFLICT (68): ");
    EXPECT_EQ(harness::read_file(device.vault_path()), written_back);
    EXPECT_EQ(harness::read_file(device.set_aside_path()), old_file);
    EXPECT_EQ(folder_names(device), (Args{"Sone.8", "Sone.9"}));
}

// The command turns core dumps off before it reads a key: while peer open
// waits for its input, its core limit is 0. (Its dumpable flag, also
// cleared, shows nowhere a test can read.)
TEST(TarvpkiFolder, NoCoreDumpWhileAKeyIsHeld)
{
    if (harness::emulated())
        GTEST_SKIP() << "the core limit read is the emulator's";
    Device device;
    Scratch scratch;
    ASSERT_EQ(run(device, {"peer", "keygen", scratch.path("peer.key")}).status, 0);
    const peer::Peer p = peer::make_peer();
    // The shell raises its own limit, starts peer open waiting on a pipe,
    // and reads the limit of the running command once it has set both the
    // soft and the hard one (or reports what it was after a bounded wait):
    // a sanitizer's runtime lowers the soft limit by itself at start.
    const std::string script =
        "ulimit -c unlimited || { echo cannot raise; exit 0; }\n"
        "sleep 600 | \"$@\" & command=$!\n"
        "for i in $(seq 500); do\n"
        "  limit=$(sed -n 's/^Max core file size *//p' /proc/$command/limits)\n"
        "  case $(echo $limit) in \"0 0 \"*) break;; esac\n"
        "  sleep 0.02\n"
        "done\n"
        "echo \"$limit\"\n"
        "kill -QUIT $command\n";
    const auto r = device.run_behind({"/bin/sh", "-c", script, "sh"},
                                     {tarvpki, "peer", "open", "--key", scratch.path("peer.key"), "--from",
                                      hex(p.box_pk), "-o", "-"});
    if (r.out == "cannot raise\n")
        GTEST_SKIP() << "the hard core limit here is below unlimited: a limit of 0 would show nothing";
    EXPECT_TRUE(r.out.starts_with("0 ")) << r.out << r.err;
    EXPECT_NE(r.out.find(" 0 "), std::string::npos) << "soft and hard limit 0: " << r.out;
}

}  // namespace
