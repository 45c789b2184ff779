// Test harness: a simulated device with a state folder on the host, and
// programs run inside it (the probe among them) with the installed library.
#pragma once

#include <tarvpki.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

using Bytes = std::vector<unsigned char>;

// The identifiers the simulated device shows. nullopt: the source is missing.
struct Identity {
    std::optional<std::string> serial = "TV0042-0001-A";
    std::optional<std::string> netif_num = "2\n";
    std::array<std::optional<std::string>, 4> macs = {
        "02a0c9100001\n", "02a0c9100002\n", "02a0c9100003\n", "02a0c9100004\n"};
    std::string cpuinfo_file = fixture("cpuinfo/arm-2core.txt");
    std::optional<std::uint64_t> hwcap = 0x0007b8d7;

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

class Device {
public:
    Device();
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    Identity id;
    bool system_info = true;                // the device has /.system_info
    std::vector<std::string> preloads;      // extra LD_PRELOAD libraries
    std::vector<std::string> environment;   // NAME=VALUE inside the device
    bool capture_syslog = false;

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
    // Runs the probe with the given commands.
    Result probe(const std::vector<std::string> &commands) const;
    // Preloads for failure injection.
    void with_fiu() { preloads.push_back(fiu_preload()); }
    void with_fault_preload() { preloads.push_back(fault_preload()); }
    // libfiu's own starter arms failure points from the environment, for a
    // program not linked with libfiu: `enable` holds its commands, such as
    // "enable name=posix/io/dir/rename,failinfo=5" (5: EIO).
    void with_fiu_from_start(const std::string &enable);

    static std::string fiu_preload();
    static std::string fault_preload();
    static std::string probe_path();

private:
    std::string root_;   // temporary folder of this device on the host
    std::string state_;
};

// True in a cross build whose tests run under an emulator (qemu-user), which
// shares resource limits with the program it runs.
bool emulated();

// File helpers for the state folder.
std::optional<Bytes> read_file(const std::string &path);
void write_file(const std::string &path, const Bytes &bytes, unsigned mode = 0600);
std::string hex(const Bytes &bytes);
Bytes unhex(const std::string &text);

}  // namespace harness
