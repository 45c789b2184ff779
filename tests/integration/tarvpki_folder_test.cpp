// SPDX-License-Identifier: ISC
// The installed tarvpki command and the Vault folder, run inside the
// simulated device: what lies at the Vault path is looked at before anything
// opens it, a held lock fails a command instead of hanging it, reset leaves
// the old Vault at Sone.8 and says what that means, status says when both
// files wait, and the command keeps its secrets out of core dumps.
#include "tarvpki_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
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

    // A second reset would put the first Vault out of recover's reach:
    // refused, nothing moves, and recover is named.
    const auto names = folder_names(device);
    const auto vault = migration::snapshot(device.vault_path());
    const auto again = run(device, {"reset", "--yes"});
    EXPECT_EQ(again.status, 2);
    expect_one_line(again, "tarvpki reset: /.system_info/Sone.8 opens under the current key derivation, activated, "
                           "which tarvpki recover brings back");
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
        const auto r = run_interrupted(device, argv, "read:" + std::to_string(reads + 1) + ":PAUSE", [&] {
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
        const auto r = run_interrupted(device, activate, pause_at("openat", flush_lock), [&] {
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

// What each name in a folder holds, for the table below: "L@current" or
// "L@legacy" for the record labelled L, "new@current" for a record of none
// of them, "text:..." for a short text, "other" for anything else.
std::map<std::string, std::string> view(const Device &device, const std::string &folder,
                                        const std::map<std::string, Bytes> &records)
{
    std::map<std::string, std::string> seen;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name == ".Sone.9.lock")
            continue;
        std::string &token = seen[name] = "other";
        const auto file = harness::read_file(entry.path().string());
        if (!file)
            continue;
        if (file->size() < 64 && std::all_of(file->begin(), file->end(), [](unsigned char c) { return c >= ' '; }))
            token = "text:" + std::string(file->begin(), file->end());
        for (const auto &[key, words] : {std::pair{oracle::current_key(device.id), "current"},
                                        {oracle::legacy_key(device.id), "legacy"}}) {
            const auto opened = oracle::open(*file, *key, *oracle::nonce(device.id));
            if (!opened)
                continue;
            token = "new@" + std::string(words);
            for (const auto &[label, record] : records)
                if (oracle::slice(record, oracle::box_pk_at, 32) == oracle::slice(*opened, oracle::box_pk_at, 32))
                    token = label + "@" + words;
        }
    }
    return seen;
}

// A file put in place the way a program that ignores the Vault's lock does
// it: written beside the name, renamed over it.
void put(const std::string &path, const Bytes &bytes)
{
    harness::write_file(path + ".new", bytes, 0400);
    fs::rename(path + ".new", path);
}

// A command paused before one of its moves or stores while another process
// acts on the folder: a move never lands on a file that appeared meanwhile,
// a put-back never moves a file the command did not move, and a service
// meanwhile waits for the lock that the command holds through every step
// (its init fails with 63 after the wait) instead of setting aside what the
// command is moving.
TEST(TarvpkiFolder, ToolMovesMeetAnotherProcessMidway)
{
    struct Row {
        const char *name;
        Args command;
        std::map<std::string, std::string> planted;  // Sone.8 / Sone.9: "L@current" or "L@legacy"
        std::string faults;                          // TARVFAULT, one entry a PAUSE
        // What the other process does while the command stands paused.
        std::function<void(const Device &, const Scratch &, const std::map<std::string, Bytes> &)> meanwhile;
        int status;
        std::map<std::string, std::string> after;  // the Vault folder, or with keygen the key's folder
        std::string err;                           // in the failure's line
    };
    const auto service_waits = [](const Device &device, const Scratch &, const std::map<std::string, Bytes> &) {
        const auto r = device.probe({"init", "free"});
        EXPECT_EQ(r.line("init").number("error"), VAULT_E_OPEN) << r.out << r.err;
    };
    const std::vector<Row> rows = {
        {"keygen's rename", {"peer", "keygen", "KEYS/peer.key"}, {}, "rename:1:PAUSE",
         [](const Device &, const Scratch &s, const auto &) { s.write("peer.key", "the operator's keys"); },
         1, {{"peer.key", "text:the operator's keys"}}, "appeared meanwhile and is kept as it is"},
        {"recover's move to Sone.9 with no Vault there", {"recover"}, {{"Sone.8", "A@legacy"}}, "rename:1:PAUSE",
         [](const Device &d, const Scratch &, const auto &records) {
             put(d.vault_path(), migration::current_file(d.id, records.at("F")));
         },
         1, {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}},
         "a file appeared at /.system_info/Sone.9 meanwhile; nothing was moved"},
        // The migration's store fails; meanwhile an operator's mv took the
        // recovered Vault away and put another file at Sone.9.
        {"recover's put-back after a failed migration", {"recover"}, {{"Sone.8", "A@legacy"}},
         "write:1:PAUSE,rename:2:EIO",
         [](const Device &d, const Scratch &, const auto &records) {
             fs::rename(d.vault_path(), d.state() + "/Sone.9.by-hand");
             put(d.vault_path(), migration::current_file(d.id, records.at("F")));
         },
         1, {{"Sone.9", "F@current"}, {"Sone.9.by-hand", "A@legacy"}}, "putting the files back stopped"},
        {"recover's migration while a service starts", {"recover"}, {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}},
         "openat:4:PAUSE", service_waits, 0, {{"Sone.9", "A@current"}, {"Sone.9.replaced", "F@current"}}, ""},
        // recover's last look, after its migration: only the recovered
        // identity at Sone.9 is a recovery.
        {"recover's last look after another process replaced Sone.9", {"recover"},
         {{"Sone.8", "A@legacy"}, {"Sone.9", "F@current"}}, "openat:7:PAUSE",
         [](const Device &d, const Scratch &, const auto &records) {
             fs::rename(d.vault_path(), d.state() + "/Sone.9.by-hand");
             put(d.vault_path(), migration::current_file(d.id, records.at("B")));
         },
         1, {{"Sone.9", "B@current"}, {"Sone.9.by-hand", "A@current"}, {"Sone.9.replaced", "F@current"}},
         "not the recovered Vault under the current key derivation"},
        {"reset's move to Sone.8", {"reset", "--yes"}, {{"Sone.9", "A@current"}}, "rename:1:PAUSE",
         [](const Device &d, const Scratch &, const auto &) { put(d.set_aside_path(), Bytes(100, 0x5a)); }, 1,
         {{"Sone.8", "other"}, {"Sone.9", "A@current"}},
         "a file appeared at /.system_info/Sone.8 meanwhile; nothing was moved"},
        {"reset's store while a service starts", {"reset", "--yes"}, {{"Sone.9", "A@current"}}, "openat:3:PAUSE",
         service_waits, 0, {{"Sone.8", "A@current"}, {"Sone.9", "new@current"}}, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Device device;
        const Scratch scratch;
        const std::map<std::string, Bytes> records = {
            {"A", migration::enrolled_record()}, {"B", oracle::fresh_record()}, {"F", oracle::fresh_record()}};
        for (const auto &[name, token] : row.planted) {
            const Bytes &record = records.at(token.substr(0, 1));
            harness::write_file(device.state() + "/" + name,
                                token.ends_with("@legacy") ? migration::legacy_file(device.id, record)
                                                           : migration::current_file(device.id, record),
                                0400);
        }
        Args argv = {tarvpki};
        for (const std::string &word : row.command)
            argv.push_back(word.starts_with("KEYS/") ? scratch.path(word.substr(5)) : word);
        const auto r = run_interrupted(device, argv, row.faults, [&] { row.meanwhile(device, scratch, records); });
        const bool keygen = row.command[0] == "peer";
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        if (row.status != 0) {
            expect_one_line(r, "tarvpki " + (keygen ? "peer keygen" : row.command[0]) + ": ");
            EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        }
        EXPECT_EQ(view(device, keygen ? scratch.path() : device.state(), records), row.after) << r.out << r.err;
    }
}

// Every move command derives the device's keys before it looks at or
// moves anything: with an identifier that cannot be read it names it, says
// 54, exits 1 and leaves every file as it was.
TEST(TarvpkiFolder, AMoveCommandWhoseKeysCannotBeDerivedMovesNothing)
{
    struct Unreadable {
        const char *name;
        std::function<void(harness::Identity &)> drop;
        std::string words;
    };
    const std::vector<Unreadable> identifiers = {
        {"a MAC address", [](harness::Identity &id) { id.macs[1].reset(); },
         "the MAC address of internal interface 2 (/proc/sys/kernel/tarv_mac_address2)"},
        {"the serial number", [](harness::Identity &id) { id.serial.reset(); }, "the serial number"},
        {"the interface count", [](harness::Identity &id) { id.netif_num.reset(); }, "the count of internal interfaces"},
        {"the capability word", [](harness::Identity &id) { id.hwcap.reset(); }, "the hardware-capability word"},
    };
    // The scene of the fault this guards against: a good Vault, and perhaps
    // one waiting at Sone.8.
    const std::vector<std::pair<Args, bool>> commands = {
        {{"reset", "--yes"}, false}, {{"reset", "--yes"}, true}, {{"recover"}, false},
        {{"recover"}, true},         {{"recover", "--force"}, true}};
    for (const Unreadable &identifier : identifiers) {
        for (const auto &[command, set_aside] : commands) {
            SCOPED_TRACE(std::string(identifier.name) + ": " + command[0] + (set_aside ? ", a Vault set aside" : ""));
            Device device;
            if (set_aside)
                harness::write_file(device.set_aside_path(),
                                    migration::legacy_file(device.id, oracle::fresh_record()), 0400);
            peer::plant(device, migration::enrolled_record());
            const auto names = folder_names(device);
            const auto vault = migration::snapshot(device.vault_path());
            const auto aside = migration::snapshot(device.set_aside_path());
            identifier.drop(device.id);
            const auto r = run(device, command);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            expect_one_line(r, "tarvpki " + command[0] + ": VAULT_E_KEY (54): ");
            EXPECT_NE(r.err.find(identifier.words), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("nothing was looked at or changed"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(folder_names(device), names);
            EXPECT_EQ(migration::snapshot(device.vault_path()), vault);
            EXPECT_EQ(migration::snapshot(device.set_aside_path()), aside);
        }
    }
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
