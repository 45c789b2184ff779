// SPDX-License-Identifier: ISC
// Test harness: a simulated device with a state folder on the host, and
// programs run inside it (the probe among them) with the installed library.
#pragma once

#include <tarvpki.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

using Bytes = std::vector<unsigned char>;

// A new folder of the test's own in the temporary folder ($TMPDIR, else
// /tmp), of mode 0700, removed with all it holds when its owner goes: the
// files of mode 0400 the library made there as well. `purpose` goes into
// its name (tarvpki-PURPOSE-XXXXXX).
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string &purpose);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;

    const std::string &path() const { return path_; }
    std::string path(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The identifiers the simulated device shows. nullopt: the source is missing.
struct Identity {
    std::optional<std::string> serial = "TV0042-0001-A";
    std::optional<std::string> netif_num = "2\n";
    std::array<std::optional<std::string>, 4> macs = {
        "02a0c9100001\n", "02a0c9100002\n", "02a0c9100003\n", "02a0c9100004\n"};
    // The file shown as /proc/cpuinfo; nullopt: the device's built-in text,
    // the one a user's device shows.
    std::optional<std::string> cpuinfo_file;
    std::optional<std::uint64_t> hwcap = 0x0007b8d7;

    // The text the device shows as /proc/cpuinfo.
    std::string cpuinfo() const;
    static std::string fixture(const std::string &name);
};

// One line of probe output: "name@slot key=value ...".
struct Line {
    std::string name;
    unsigned slot = 0;
    std::map<std::string, std::string> fields;
    const std::string &operator[](const std::string &key) const;
    int number(const std::string &key) const { return std::stoi((*this)[key]); }
};

struct Result {
    int status = -1;
    std::string out, err;
    std::vector<Line> lines;
    // The nth (from 0) line printed by command `name`.
    const Line &line(const std::string &name, unsigned nth = 0) const;
};

// A program started in a device and not yet waited for.
class Running {
public:
    Running(int pid, std::string out_path, std::string err_path, unsigned timeout_seconds)
        : pid_(pid), out_path_(std::move(out_path)), err_path_(std::move(err_path)), timeout_(timeout_seconds) {}
    Running(Running &&other) noexcept;
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
    ~Running();  // waits, so that no device outlives its test
    // True once the program has ended (it is then reaped by wait()).
    bool ended();
    // Waits for the end; past the time limit the device is killed and the
    // status is 128 + SIGKILL, with "timed out" in err.
    Result wait();

private:
    int pid_;
    std::string out_path_, err_path_;
    unsigned timeout_;
    int status_ = -1;  // raw wait status once reaped
};

class Device {
public:
    Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    Identity id;
    bool system_info = true;                // the device has /.system_info
    bool read_only_state = false;           // ... read-only, as on a read-only mount
    std::vector<std::string> preloads;      // extra LD_PRELOAD libraries
    std::vector<std::string> environment;   // NAME=VALUE inside the device
    bool capture_syslog = false;
    unsigned timeout_seconds = 600;         // a run that takes longer is killed

    // Host paths of the state folder (bound at /.system_info) and its files.
    const std::string &state() const { return state_; }
    std::string vault_path() const { return state_ + "/Sone.9"; }
    std::string set_aside_path() const { return state_ + "/Sone.8"; }
    // Syslog lines ("severity message") captured by the last run.
    std::vector<std::string> syslog() const;

    // The command line that runs argv inside this device, behind the host
    // programs of `host` (a shell, setpriv: words that end by exec'ing the
    // rest), which run as they are, never through an emulator or checker.
    std::vector<std::string> command(const std::vector<std::string> &argv,
                                     const std::vector<std::string> &host = {}) const;
    // Runs argv inside the device with the installed library.
    Result run(const std::vector<std::string> &argv) const;
    // The same behind the host programs of `host`.
    Result run_behind(const std::vector<std::string> &host, const std::vector<std::string> &argv) const;
    // Starts it (behind `host`) and returns at once.
    Running start(const std::vector<std::string> &argv, const std::vector<std::string> &host = {}) const;
    // Runs the probe with the given commands.
    Result probe(const std::vector<std::string> &commands) const;
    Running start_probe(const std::vector<std::string> &commands) const;
    // The host folder of this device's temporary files, seen at the same
    // path inside the device.
    const std::string &root() const { return root_.path(); }
    // The fault preload (tests/preload/tarvfault.h), for the probe's fault
    // commands or a unit test's control of it.
    void with_fault_preload() { preloads.push_back(fault_preload()); }
    // The same with faults armed before main, for a program that cannot arm
    // them itself (a tool): `entries` as TARVFAULT takes them, such as
    // "fsync:1:EIO".
    void with_faults_from_start(const std::string &entries);
    // The fault preload with the folder its pauses use: a probe command
    // fault:CALL:NTH:PAUSE stops that process right before the call until
    // the test resumes it (see Paused).
    void with_pause();
    std::string pause_folder() const { return root_.path("pause"); }

    static std::string fault_preload();
    static std::string probe_path();

private:
    // The memory checker's temporary folder: every program of every device
    // has the same PID in its namespace, and the checker names its files by
    // PID, so each device gives it a folder of its own.
    std::string checker_tmp() const { return root_.path("checker-tmp"); }

    TemporaryFolder root_;   // this device's folder on the host
    std::string state_;
};

// Holds the Vault's lock of a device from the host, as a stopped service
// would, until it goes; held() says whether it got it.
class HeldLock {
public:
    explicit HeldLock(const Device &device);
    ~HeldLock();
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// A probe run started on a device with_pause(), waited for until it stands
// before the paused call (or ends without reaching it).
class Paused {
public:
    Paused(const Device &device, const std::vector<std::string> &commands);
    bool paused() const;
    // Lets the call go on and waits for the end of the run.
    Result resume();

private:
    std::string folder_;
    Running process_;
};

// For the main of a test program that runs inside a simulated device with
// the harness's default identity: outside it (the environment has no
// `marker`), runs this very program with its arguments in a device under
// `preloads` and gives its exit status; inside it, or when only asked to
// list the tests, nullopt: the caller runs the tests.
std::optional<int> rerun_inside_device(int argc, char **argv, const char *marker,
                                       const std::vector<std::string> &preloads);

// True in a cross build whose tests run under an emulator (qemu-user), which
// shares resource limits with the program it runs.
bool emulated();

// A program of the staged install (bin/ or sbin/).
std::string installed_program(const std::string &name);

// Nodes a hostile or broken device may hold at the Vault path; false when
// this machine does not let the test make one (a device node needs the
// right to make device nodes).
bool make_fifo(const std::string &path);
bool make_socket(const std::string &path);
bool make_device_node(const std::string &path);
// What is at path, not following a link: "file", "directory", "fifo",
// "socket", "character device", "link", "other" or "missing".
std::string node_kind(const std::string &path);

// File helpers for the state folder.
std::optional<Bytes> read_file(const std::string &path);
void write_file(const std::string &path, const Bytes &bytes, unsigned mode = 0600);
std::string hex(const Bytes &bytes);
Bytes unhex(const std::string &text);

}  // namespace harness
