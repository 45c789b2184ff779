// SPDX-License-Identifier: ISC
// The Vault's lock as the device sees it: a lock file that anyone but root
// could hold, or a link at its name, is never used; a lock held by another
// process fails a load or a store after the documented wait, and no later;
// and a load or store that fails leaves in errno
// what its failed call said, so that a caller can tell a cause that passes
// (another process holds the lock) from one that lasts (a read-only folder,
// a caller that is not root, a lock file of the wrong kind).
#include "migration_fixtures.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using harness::Bytes;
using harness::Device;
using harness::read_file;
using harness::write_file;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string uuid = "5d1e2f3a-4b5c-4d6e-8f70-a1b2c3d4e5f6";

std::string lock_path(const Device &device) { return device.state() + "/.Sone.9.lock"; }

struct LockNode {
    bool exists = false;
    struct stat st {};
    bool operator==(const LockNode &o) const
    {
        return exists == o.exists && (!exists || (st.st_ino == o.st.st_ino && st.st_mode == o.st.st_mode &&
                                                 st.st_uid == o.st.st_uid && st.st_nlink == o.st.st_nlink));
    }
};

LockNode lock_node(const Device &device)
{
    LockNode node;
    node.exists = ::lstat(lock_path(device).c_str(), &node.st) == 0;
    return node;
}

// Whatever is wrong with the lock file, the load refuses it at once with 63
// and EPERM, and leaves it, the Vault and the folder as they were.
TEST(VaultLock, ALockFileOthersCouldHoldIsNeverUsed)
{
    struct Case {
        const char *name;
        std::function<bool(const Device &)> spoil;  // false: this machine cannot make the case
    };
    const std::vector<Case> cases = {
        {"mode 0644", [](const Device &d) { return ::chmod(lock_path(d).c_str(), 0644) == 0; }},
        {"mode 0606", [](const Device &d) { return ::chmod(lock_path(d).c_str(), 0606) == 0; }},
        {"setuid", [](const Device &d) { return ::chmod(lock_path(d).c_str(), 04600) == 0; }},
        {"a second link", [](const Device &d) { return ::link(lock_path(d).c_str(), (d.root() + "/lock").c_str()) == 0; }},
        {"another owner", [](const Device &d) { return ::chown(lock_path(d).c_str(), 65534, 65534) == 0; }},
        {"a FIFO", [](const Device &d) {
             return ::unlink(lock_path(d).c_str()) == 0 && harness::make_fifo(lock_path(d));
         }},
    };
    std::vector<std::string> not_made;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        peer::plant(device, oracle::fresh_record());
        write_file(lock_path(device), {}, 0600);
        if (!c.spoil(device)) {
            not_made.push_back(c.name);
            continue;
        }
        const auto vault = read_file(device.vault_path());
        const LockNode lock = lock_node(device);
        const auto names = migration::folder_names(device);
        const auto run = device.probe({"init", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("init").number("error"), VAULT_E_OPEN);
        EXPECT_EQ(run.line("init")["errno"], "EPERM");
        EXPECT_TRUE(lock_node(device) == lock) << "the lock file is left as it is";
        EXPECT_EQ(read_file(device.vault_path()), vault);
        EXPECT_EQ(migration::folder_names(device), names);
    }
    if (!not_made.empty())
        GTEST_SKIP() << not_made.size() << " cases need what this machine does not allow (another owner needs root)";
}

// The lock file as the library makes it: root's, mode 0600, one link, also
// under a umask that would take more; and one of root's with less (0400)
// serves as well, since root's open needs no right.
TEST(VaultLock, TheLockFileIsRootsAloneAndRootNeedsNoMore)
{
    {
        Device device;
        const auto run = device.probe({"init", "flush", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        const LockNode lock = lock_node(device);
        ASSERT_TRUE(lock.exists);
        EXPECT_TRUE(S_ISREG(lock.st.st_mode));
        EXPECT_EQ(lock.st.st_mode & 07777, 0600u);
        EXPECT_EQ(lock.st.st_nlink, 1u);
    }
    Device device;
    peer::plant(device, oracle::fresh_record());
    write_file(lock_path(device), {}, 0400);
    const auto run = device.probe({"init", peer::activate(uuid, peer::make_peer()), "flush", "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("init").number("error"), 0);
    EXPECT_EQ(run.line("flush").number("rc"), 1);
    EXPECT_EQ(lock_node(device).st.st_mode & 07777, 0400u) << "a lock file is never changed";
}

// What errno says after a failed load or store, for each cause a service
// meets. The one that passes is another process holding the lock.
TEST(VaultLock, AFailedLoadOrStoreLeavesTheFailedCallsErrno)
{
    struct Case {
        const char *name;
        std::function<void(Device &)> prepare;
        Lines host;         // host programs in front of the probe
        Lines commands;
        const char *failing;  // the command whose line says it
        int code;
        const char *errno_name;
    };
    const Lines nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::vector<Case> cases = {
        {"a read-only folder", [](Device &d) { d.read_only_state = true; }, {},
         {"init", peer::activate(uuid, peer::make_peer()), "flush", "free"}, "flush", VAULT_E_CREATE, "EROFS"},
        {"no folder", [](Device &d) { d.system_info = false; }, {}, {"init", "flush", "free"}, "flush", VAULT_E_CREATE,
         "ENOENT"},
        {"not root", [](Device &d) { ASSERT_EQ(d.probe({"init", "flush", "free"}).status, 0); }, nobody,
         {"init", "free"}, "init", VAULT_E_OPEN, "EACCES"},
    };
    std::vector<std::string> not_run;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.host.empty() && harness::emulated())
            continue;  // a host program in front of the probe runs outside the emulator
        Device device;
        c.prepare(device);
        // Another user may not reach the build tree (one under /root, say).
        if (!c.host.empty() && device.run_behind(c.host, {Device::probe_path(), "show"}).status != 0) {
            not_run.push_back(c.name);
            continue;
        }
        Lines argv = {Device::probe_path()};
        argv.insert(argv.end(), c.commands.begin(), c.commands.end());
        const auto run = device.run_behind(c.host, argv);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line(c.failing).number("error"), c.code);
        EXPECT_EQ(run.line(c.failing)["errno"], c.errno_name);
    }
    if (!not_run.empty())
        GTEST_SKIP() << "not run: " << not_run.front() << ", since that user cannot run the probe where the build "
                     << "tree lies";
}

// The wait for another process's lock that tarvpki(1) documents, and a
// bound on it that no load reaches: the library measures its wait on the
// monotonic clock and gives up once it has passed, so what a call takes
// beyond it is a wake-up and the way back, while a wait of ten times the
// documented one (a device's boot stalled for 20 s) is twice the bound. The
// probe times each call on the same clock; the library counts milliseconds,
// of which it may round the last one up.
constexpr int lock_wait_ms = 2000;
constexpr int lock_wait_bound_ms = 5 * lock_wait_ms;

// A load, and a flush of a context that loaded before the lock was taken,
// meet the Vault's lock held by another process (each stopped right before
// it opens the lock file, while the host takes the lock): each fails with
// EWOULDBLOCK, the one cause worth a retry, after the documented wait and
// well within the bound, and nothing is written, neither by the flush nor
// by tarvpki_free after it.
TEST(VaultLock, ALockHeldPastTheWaitFailsALoadOrAFlushWithEwouldblockAndWritesNothing)
{
    struct Case {
        const char *call;
        Lines before;  // what runs before the call meets the lock
        int error;
    };
    const std::vector<Case> cases = {
        {"init", {}, VAULT_E_OPEN},
        {"flush", {"init", peer::activate(uuid, peer::make_peer())}, VAULT_E_CREATE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        Device device;
        peer::plant(device, oracle::fresh_record());
        const auto vault = read_file(device.vault_path());
        device.with_pause();
        Lines commands = c.before;
        commands.insert(commands.end(), {"fault:openat:1:PAUSE", c.call, "free"});
        harness::Paused call(device, commands);
        ASSERT_TRUE(call.paused()) << "the call never reached the lock file";
        const harness::HeldLock lock(device);
        ASSERT_TRUE(lock.held());
        const auto run = call.resume();
        ASSERT_EQ(run.status, 0) << run.err;
        const auto &line = run.line(c.call);
        EXPECT_EQ(line.number("error"), c.error) << run.out;
        EXPECT_EQ(line.fields.count("errno") != 0 ? line["errno"] : "none", "EAGAIN") << "EWOULDBLOCK, by its other name";
        EXPECT_GE(line.number("ms"), lock_wait_ms) << "failed before the wait was over";
        EXPECT_LT(line.number("ms"), lock_wait_bound_ms) << "waited far longer than the documented wait";
        EXPECT_EQ(read_file(device.vault_path()), vault);
        EXPECT_EQ(migration::folder_names(device), Lines{"Sone.9"}) << "nothing set aside, nothing left";
    }
}

// The lock file is opened without following a link: a link at its name,
// dangling or to a file outside the folder, fails the load with 63 and
// ELOOP; the link and what it points to stay as they were, and nothing is
// created.
TEST(VaultLock, ALinkAtTheLocksNameFailsTheLoadAndStaysAsItWas)
{
    struct Case {
        const char *name;
        bool target_exists;
        std::function<std::string(const Device &)> target;
    };
    const std::vector<Case> cases = {
        // A name in the folder, so that an open through the link would make it there.
        {"a dangling link", false, [](const Device &) { return std::string("Sone.9.lock-target"); }},
        // Seen at the same path inside the device.
        {"a link to a file outside the folder", true, [](const Device &d) { return d.root() + "/outside"; }},
    };
    const Bytes kept = {'k', 'e', 'p', 't'};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        peer::plant(device, oracle::fresh_record());
        const auto vault = read_file(device.vault_path());
        const std::string target = c.target(device);
        const std::string link = lock_path(device);
        const std::string target_path = fs::path(target).is_absolute() ? target : device.state() + "/" + target;
        if (c.target_exists)
            write_file(target_path, kept, 0600);  // one a lock file could be
        fs::create_symlink(target, link);

        const auto run = device.probe({"init", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("init").number("error"), VAULT_E_OPEN);
        EXPECT_EQ(run.line("init")["errno"], "ELOOP");
        EXPECT_EQ(harness::node_kind(link), "link");
        EXPECT_EQ(fs::read_symlink(link).string(), target);
        if (c.target_exists) {
            EXPECT_EQ(read_file(target_path), kept);
            EXPECT_EQ(fs::status(target_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        } else {
            EXPECT_EQ(harness::node_kind(target_path), "missing");
        }
        EXPECT_EQ(read_file(device.vault_path()), vault);
        EXPECT_EQ(migration::folder_names(device), Lines{"Sone.9"}) << "nothing created, nothing set aside";
    }
}

// A load without the lock changes nothing, even where the folder could be
// written: an untrusted Vault stays and fails the load with its reason. The
// lock file's open is made to say EROFS, as on a read-only folder that
// became writable while the load ran.
TEST(VaultLock, ALoadWithoutTheLockSetsNothingAside)
{
    Device device;
    const Bytes untrusted = migration::legacy_file(device.id, oracle::fresh_record());
    write_file(device.vault_path(), untrusted, 0400);
    device.with_fault_preload();
    const auto run = device.probe({"fault:openat:1:EROFS", "init", "clear", "flush", "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("init").number("error"), VAULT_E_DECRYPT);
    EXPECT_EQ(run.line("flush").number("rc"), 1) << "a load-failed context writes nothing";
    EXPECT_EQ(read_file(device.vault_path()), untrusted);
    EXPECT_FALSE(fs::exists(device.set_aside_path()));
}

}  // namespace
