// SPDX-License-Identifier: ISC
#include "options.h"

#include "complain.h"

#include <charconv>
#include <system_error>

#include <getopt.h>

namespace tarvpki_device {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view default_serial = "TV0042-0001-A";
constexpr std::string_view default_netif_num = "2\n";
constexpr std::array<std::string_view, mac_count> default_macs = {
    "02a0c9100001\n", "02a0c9100002\n", "02a0c9100003\n", "02a0c9100004\n"};
constexpr unsigned long default_hwcap = 0x0007b8d7;

// The built-in /proc/cpuinfo, of a 2-core Armv7 CPU: the lines of each core
// after its "processor" line, then the board's lines. The test suite runs
// on this text, and its committed vectors pin the keys derived from it.
constexpr int cpu_cores = 2;
constexpr std::string_view cpu_core_lines =
    "BogoMIPS\t: 50.00\n"
    "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 7\n"
    "CPU variant\t: 0x0\n"
    "CPU part\t: 0xc07\n"
    "CPU revision\t: 5\n";
constexpr std::string_view cpu_board_lines =
    "Hardware\t: TARV appliance board\n"
    "Revision\t: 0000\n"
    "Serial\t\t: 0000000000000000\n";

bool parse_unsigned(std::string_view text, unsigned long &value)
{
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    const char *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value, base);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// "N" of --mac and --no-mac: an interface number 1..4, as an index 0..3.
bool parse_interface(std::string_view text, std::size_t &index)
{
    std::size_t number = 0;
    const char *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, number);
    if (result.ec != std::errc() || result.ptr != end || number < 1 || number > mac_count)
        return false;
    index = number - 1;
    return true;
}

// Splits "NAME=VALUE" at its first '='; false if there is none or NAME is empty.
bool split_assignment(std::string_view text, std::string_view &name, std::string_view &value)
{
    const std::size_t equals = text.find('=');
    if (equals == 0 || equals == std::string_view::npos)
        return false;
    name = text.substr(0, equals);
    value = text.substr(equals + 1);
    return true;
}

// An absolute path for one given relative to the working folder.
bool absolute(std::string_view text, std::optional<fs::path> &path)
{
    std::error_code error;
    path = fs::absolute(fs::path(text), error);
    if (error)
        complain("cannot make " + std::string(text) + " absolute: " + error.message());
    return !error;
}

enum Id {
    state = 256, read_only_state, no_system_info, serial, no_serial, netif_num, no_netif_num, mac, no_mac, cpuinfo, hwcap,
    hwcap_absent, syslog, preload, env, help, version, print_cpuinfo,
};

constexpr option long_options[] = {
    {"state", required_argument, nullptr, state},
    {"read-only-state", no_argument, nullptr, read_only_state},
    {"no-system-info", no_argument, nullptr, no_system_info},
    {"serial", required_argument, nullptr, serial},
    {"no-serial", no_argument, nullptr, no_serial},
    {"netif-num", required_argument, nullptr, netif_num},
    {"no-netif-num", no_argument, nullptr, no_netif_num},
    {"mac", required_argument, nullptr, mac},
    {"no-mac", required_argument, nullptr, no_mac},
    {"cpuinfo", required_argument, nullptr, cpuinfo},
    {"hwcap", required_argument, nullptr, hwcap},
    {"hwcap-absent", no_argument, nullptr, hwcap_absent},
    {"syslog", required_argument, nullptr, syslog},
    {"preload", required_argument, nullptr, preload},
    {"env", required_argument, nullptr, env},
    {"help", no_argument, nullptr, help},
    {"version", no_argument, nullptr, version},
    {"print-cpuinfo", no_argument, nullptr, print_cpuinfo},
    {nullptr, 0, nullptr, 0},
};

const char *long_name(int id)
{
    for (const option &o : long_options)
        if (o.name != nullptr && o.val == id)
            return o.name;
    return "?";
}

// One option with its value applied; false after the reason was printed.
bool apply(int id, std::string_view text, Options &options)
{
    std::string_view name;
    std::string_view rest;
    std::size_t index = 0;
    unsigned long number = 0;
    switch (id) {
    case state:
        return absolute(text, options.state);
    case read_only_state:
        options.state_read_only = true;
        return true;
    case no_system_info:
        options.system_info = false;
        return true;
    case serial:
        options.serial = std::string(text);
        return true;
    case no_serial:
        options.serial.reset();
        return true;
    case netif_num:
        options.netif_num = std::string(text);
        return true;
    case no_netif_num:
        options.netif_num.reset();
        return true;
    case mac:
        if (!split_assignment(text, name, rest) || !parse_interface(name, index)) {
            complain("--mac takes N=TEXT with N from 1 to 4, not \"" + std::string(text) + "\"");
            return false;
        }
        options.macs[index] = std::string(rest);
        return true;
    case no_mac:
        if (!parse_interface(text, index)) {
            complain("--no-mac takes an interface number from 1 to 4, not \"" + std::string(text) + "\"");
            return false;
        }
        options.macs[index].reset();
        return true;
    case cpuinfo:
        return absolute(text, options.cpuinfo);
    case hwcap:
        if (!parse_unsigned(text, number)) {
            complain("--hwcap takes a decimal or 0x-hexadecimal number, not \"" + std::string(text) + "\"");
            return false;
        }
        options.hwcap = number;
        return true;
    case hwcap_absent:
        options.hwcap.reset();
        return true;
    case syslog:
        return absolute(text, options.syslog);
    case preload:
        options.preloads.emplace_back(text);
        return true;
    case env:
        if (!split_assignment(text, name, rest)) {
            complain("--env takes NAME=VALUE, not \"" + std::string(text) + "\"");
            return false;
        }
        options.env.emplace_back(name, rest);
        return true;
    default:
        return false;
    }
}

// Why getopt_long stopped at argv[optind - 1].
void complain_about(int result, const char *word)
{
    const std::string_view text = word;
    if (result == ':')
        complain("--" + std::string(long_name(optopt)) + " needs a value (see --help)");
    else if (!text.starts_with("--"))
        complain(std::string("unknown option -") + static_cast<char>(optopt) + " (see --help)");
    else if (optopt != 0)  // a known option that takes no value was given one
        complain("--" + std::string(long_name(optopt)) + " takes no value (see --help)");
    else
        complain("unknown option " + std::string(text.substr(0, text.find('='))) + " (see --help)");
}

}  // namespace

const std::string_view help_text =
    R"(Usage: tarvpki-device [OPTIONS] [--] COMMAND [ARG...]

The tool a firmware engineer uses to try libtarvpki on a workstation: it runs
COMMAND inside a simulated appliance with its own serial number, internal
network interfaces, CPU and Vault folder. The tool itself changes nothing on
the host outside its own temporary folder, which it removes afterwards.

What the device shares with the host:
  - every top-level folder and file of the host's root, bound as it is and
    writable as far as the user's rights go (the host's /tmp and home
    included), except the names the device has of its own (below);
  - the network (interfaces, sockets), IPC, the host name and the kernel;
  - the user: run as root on the host, COMMAND is the host's root; without
    root rights a user namespace maps the user to uid 0 in the device, with
    no more rights over the host's files than the user has;
  - the environment (see below).
What is the device's own:
  - its mount namespace, with a root of its own;
  - its PID namespace: COMMAND is its second process, sees and signals no
    process of the host, and every process started inside, also in the
    background, ends when COMMAND ends or the tool is killed;
  - /proc; a minimal /dev (null, zero, full, random, urandom, tty, ptmx,
    private pts and shm; /dev/log only with --syslog); /.system_info (the
    Vault folder); /.tarvsdk/serial_number (read by the SDK stand-in); the
    kernel files /proc/sys/kernel/tarv_*; /proc/cpuinfo; and
    getauxval(AT_HWCAP) through a preload.

Options:
  --state DIR        bind DIR (created if missing) at /.system_info, so the
                     Vault outlives the run; default: a fresh empty folder,
                     removed after the run
  --read-only-state  /.system_info is read-only, as on a read-only mount
  --no-system-info   the device has no /.system_info folder at all
  --serial TEXT      the serial number the SDK stand-in reports (file content
                     exactly TEXT); default "TV0042-0001-A"
  --no-serial        the SDK stand-in has no serial number (it returns -1)
  --netif-num TEXT   exact content of /proc/sys/kernel/tarv_internal_netif_num;
                     default "2\n"
  --no-netif-num     that file is missing
  --mac N=TEXT       exact content of /proc/sys/kernel/tarv_mac_addressN
                     (N 1..4); defaults "02a0c9100001\n" to "02a0c9100004\n"
  --no-mac N         that file is missing
  --cpuinfo FILE     the file shown as /proc/cpuinfo; default a built-in text of
                     a 2-core ARM-style CPU (see --print-cpuinfo)
  --hwcap VALUE      getauxval(AT_HWCAP) answers VALUE (decimal or 0x-hex);
                     default 0x0007b8d7
  --hwcap-absent     getauxval(AT_HWCAP) answers 0 with errno ENOENT
  --syslog FILE      capture what is sent to /dev/log in the device: one line
                     "<severity> <message>" per message appended to FILE, the
                     severity the number of the priority's level (2 LOG_CRIT,
                     3 LOG_ERR), the message without syslog's header; FILE is
                     complete when the tool exits
  --preload LIB      add LIB to LD_PRELOAD in the device (repeatable, in order,
                     after the capability-word preload); a bare name is left
                     to the dynamic loader's search
  --env NAME=VALUE   set an environment variable in the device (repeatable)
  --help             show this text and exit
  --version          show the version and exit
  --print-cpuinfo    print the built-in /proc/cpuinfo text and exit

The environment passes through to COMMAND, with LD_PRELOAD starting with the
device's capability-word preload (libtarvhwcap.so, which reads
TARVPKI_DEVICE_HWCAP), then the --preload libraries, then any LD_PRELOAD
inherited or given with --env. A preload whose path holds a space or ':'
(which LD_PRELOAD splits at) is bound read-only under /.tarvpki-device/preload/
inside the device and named there, so that an install path with spaces works.
An installed tool appends its install's library folder (the one holding
libtarvpki.so.6) to LD_LIBRARY_PATH, so that programs built against that
install run without --env. A COMMAND without '/' is looked up on PATH (the
one --env sets, if any), then beside the tool. Options may also
be written --option=VALUE; the first word that is not an option (or the word
after --) starts COMMAND.

The signals that end a program by default and are no faults (SIGHUP, SIGINT,
SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF,
SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT and the real-time signals), when
sent to the tool, are passed on to COMMAND; the tool then waits for it and
removes its temporary folder.

Exit status: COMMAND's own (128+signal if it was killed); 125 when the device
cannot be set up; 126 or 127 when COMMAND cannot be run or is not found.
)";

Options::Options()
    : serial(std::string(default_serial)), netif_num(std::string(default_netif_num)),
      macs{std::string(default_macs[0]), std::string(default_macs[1]), std::string(default_macs[2]),
           std::string(default_macs[3])},
      hwcap(default_hwcap)
{
}

std::string builtin_cpuinfo()
{
    std::string text;
    for (int core = 0; core < cpu_cores; ++core)
        text += "processor\t: " + std::to_string(core) + "\n" + std::string(cpu_core_lines) + "\n";
    return text + std::string(cpu_board_lines);
}

Action parse_options(int argc, char **argv, Options &options)
{
    // '+': the first word that is no option starts the command; ':': a
    // missing value is told apart from an unknown option.
    opterr = 0;
    for (int id; (id = getopt_long(argc, argv, "+:", long_options, nullptr)) != -1;) {
        if (id == '?' || id == ':') {
            complain_about(id, argv[optind - 1]);
            return Action::fail;
        }
        if (id == help)
            return Action::help;
        if (id == version)
            return Action::version;
        if (id == print_cpuinfo)
            return Action::print_cpuinfo;
        if (!apply(id, optarg != nullptr ? optarg : "", options))
            return Action::fail;
    }
    for (int i = optind; i < argc; ++i)
        options.command.emplace_back(argv[i]);
    if (options.command.empty()) {
        complain("no command to run (see --help)");
        return Action::fail;
    }
    if (options.state_read_only && !options.system_info) {
        complain("--read-only-state and --no-system-info exclude each other");
        return Action::fail;
    }
    if (options.state && !options.system_info) {
        complain("--state and --no-system-info exclude each other");
        return Action::fail;
    }
    return Action::run;
}

}  // namespace tarvpki_device
