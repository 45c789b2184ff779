// tarvpki-device: runs a command inside a simulated appliance, so that the
// library can be tried on a workstation. A private mount namespace (bubblewrap)
// shows the host's folders, but its own /proc, /dev, Vault folder, SDK serial
// number, kernel interface files, /proc/cpuinfo and, through a preload, its own
// hardware-capability word.
#include "fd.h"
#include "syslog_capture.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int setup_failed = 125;
constexpr std::size_t mac_count = 4;

constexpr std::string_view default_serial = "TV0042-0001-A";
constexpr std::string_view default_netif_num = "2\n";
constexpr std::array<std::string_view, mac_count> default_macs = {
    "02a0c9100001\n", "02a0c9100002\n", "02a0c9100003\n", "02a0c9100004\n"};
constexpr unsigned long default_hwcap = 0x0007b8d7;

// The built-in /proc/cpuinfo: a 2-core ARM-style CPU, the lines of each core
// after its "processor" line, then the board's lines.
constexpr int cpu_cores = 2;
constexpr std::string_view cpu_core_lines =
    "BogoMIPS\t: 100.00\n"
    "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 8\n"
    "CPU variant\t: 0x0\n"
    "CPU part\t: 0xd03\n"
    "CPU revision\t: 4\n";
constexpr std::string_view cpu_board_lines =
    "Hardware\t: TARV appliance board\n"
    "Revision\t: a02082\n"
    "Serial\t\t: 00000000c0a8f042\n";

constexpr std::string_view help_text =
    R"(Usage: tarvpki-device [OPTIONS] [--] COMMAND [ARG...]

The tool a firmware engineer uses to try libtarvpki on a workstation: it runs
COMMAND inside a simulated appliance with its own serial number, internal
network interfaces, CPU and Vault folder. The host's folders are visible as
they are (the host's /tmp included); /proc, /dev, /.system_info (the Vault
folder), /.tarvsdk/serial_number (read by the SDK stand-in), the kernel files
/proc/sys/kernel/tarv_*, /proc/cpuinfo and getauxval(AT_HWCAP) are the
device's own. COMMAND runs as root (uid 0) in the device; without root rights
on the host a user namespace provides that. Nothing outside the tool's own
temporary folder is changed on the host, and that folder is removed afterwards.

Options:
  --state DIR        bind DIR (created if missing) at /.system_info, so the Vault
                     outlives the run; default: a fresh empty folder, removed
                     after the run
  --no-system-info   the device has no /.system_info folder at all
  --serial TEXT      the serial number the SDK stand-in reports (file content
                     exactly TEXT); default "TV0042-0001-A"
  --no-serial        the SDK stand-in has no serial number (it returns -1)
  --netif-num TEXT   exact content of /proc/sys/kernel/tarv_internal_netif_num;
                     default "2\n"
  --no-netif-num     that file is missing
  --mac N=TEXT       exact content of /proc/sys/kernel/tarv_mac_addressN (N 1..4);
                     defaults "02a0c9100001\n" to "02a0c9100004\n"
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
                     after the capability-word preload); a bare name such as
                     libtarvfault.so is first looked for among the device's
                     own preloads
  --env NAME=VALUE   set an environment variable in the device (repeatable)
  --help             show this text and exit
  --print-cpuinfo    print the built-in /proc/cpuinfo text and exit

The environment passes through to COMMAND, with LD_PRELOAD starting with the
device's capability-word preload (libtarvhwcap.so, which reads
TARVPKI_DEVICE_HWCAP), then the --preload libraries, then any LD_PRELOAD
inherited or given with --env. Options may also be written --option=VALUE.

Exit status: COMMAND's own (128+signal if it was killed); 125 when the device
cannot be set up; 126 or 127 when COMMAND cannot be run or is not found.
)";

constexpr std::string_view hwcap_variable = "TARVPKI_DEVICE_HWCAP";
constexpr std::string_view hwcap_preload = "libtarvhwcap.so";
// Where the preloads lie relative to the tool: beside it in the build tree,
// in lib/tarvpki/ beside bin/ when installed.
constexpr std::array<std::string_view, 2> preload_folders = {".", "../lib/tarvpki"};

// The signals the tool passes on to the command; all others act as usual.
constexpr std::array<int, 4> forwarded_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct Options {
    std::optional<fs::path> state;
    bool system_info = true;
    std::optional<std::string> serial = std::string(default_serial);
    std::optional<std::string> netif_num = std::string(default_netif_num);
    std::array<std::optional<std::string>, mac_count> macs = {
        std::string(default_macs[0]), std::string(default_macs[1]),
        std::string(default_macs[2]), std::string(default_macs[3])};
    std::optional<fs::path> cpuinfo;
    std::optional<unsigned long> hwcap = default_hwcap;  // none: absent
    std::optional<fs::path> syslog;
    std::vector<std::string> preloads;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> command;
};

enum class Action { run, help, print_cpuinfo, fail };

std::string builtin_cpuinfo()
{
    std::string text;
    for (int core = 0; core < cpu_cores; ++core)
        text += "processor\t: " + std::to_string(core) + "\n" + std::string(cpu_core_lines) + "\n";
    return text + std::string(cpu_board_lines);
}

void complain(const std::string &message)
{
    std::fprintf(stderr, "tarvpki-device: %s\n", message.c_str());
}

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

Action parse_options(int argc, char **argv, Options &options)
{
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (!option.starts_with("--"))
            break;

        std::optional<std::string_view> inline_value;
        if (const std::size_t equals = option.find('='); equals != std::string_view::npos) {
            inline_value = option.substr(equals + 1);
            option = option.substr(0, equals);
        }
        const auto value = [&]() -> std::optional<std::string_view> {
            if (inline_value)
                return inline_value;
            if (i + 1 < argc)
                return std::string_view(argv[++i]);
            complain(std::string(option) + " needs a value (see --help)");
            return std::nullopt;
        };
        const auto flag = [&]() {
            if (inline_value)
                complain(std::string(option) + " takes no value (see --help)");
            return !inline_value;
        };

        if (option == "--help" || option == "--print-cpuinfo") {
            if (!flag())
                return Action::fail;
            return option == "--help" ? Action::help : Action::print_cpuinfo;
        }
        if (option == "--no-system-info" || option == "--no-serial" ||
            option == "--no-netif-num" || option == "--hwcap-absent") {
            if (!flag())
                return Action::fail;
            if (option == "--no-system-info")
                options.system_info = false;
            else if (option == "--no-serial")
                options.serial.reset();
            else if (option == "--no-netif-num")
                options.netif_num.reset();
            else
                options.hwcap.reset();
            continue;
        }

        const auto text = value();
        if (!text)
            return Action::fail;
        std::string_view name;
        std::string_view rest;
        std::size_t index = 0;
        unsigned long number = 0;
        if (option == "--state") {
            options.state = fs::absolute(*text);
        } else if (option == "--serial") {
            options.serial = std::string(*text);
        } else if (option == "--netif-num") {
            options.netif_num = std::string(*text);
        } else if (option == "--mac") {
            if (!split_assignment(*text, name, rest) || !parse_interface(name, index)) {
                complain("--mac takes N=TEXT with N from 1 to 4, not \"" + std::string(*text) + "\"");
                return Action::fail;
            }
            options.macs[index] = std::string(rest);
        } else if (option == "--no-mac") {
            if (!parse_interface(*text, index)) {
                complain("--no-mac takes an interface number from 1 to 4, not \"" +
                         std::string(*text) + "\"");
                return Action::fail;
            }
            options.macs[index].reset();
        } else if (option == "--cpuinfo") {
            options.cpuinfo = fs::absolute(*text);
        } else if (option == "--hwcap") {
            if (!parse_unsigned(*text, number)) {
                complain("--hwcap takes a decimal or 0x-hexadecimal number, not \"" +
                         std::string(*text) + "\"");
                return Action::fail;
            }
            options.hwcap = number;
        } else if (option == "--syslog") {
            options.syslog = fs::absolute(*text);
        } else if (option == "--preload") {
            options.preloads.emplace_back(*text);
        } else if (option == "--env") {
            if (!split_assignment(*text, name, rest)) {
                complain("--env takes NAME=VALUE, not \"" + std::string(*text) + "\"");
                return Action::fail;
            }
            options.env.emplace_back(name, rest);
        } else {
            complain("unknown option " + std::string(option) + " (see --help)");
            return Action::fail;
        }
    }

    for (; i < argc; ++i)
        options.command.emplace_back(argv[i]);
    if (options.command.empty()) {
        complain("no command to run (see --help)");
        return Action::fail;
    }
    if (options.state && !options.system_info) {
        complain("--state and --no-system-info exclude each other");
        return Action::fail;
    }
    return Action::run;
}

// The tool's private folder for the files the device shows; removed with
// everything in it when the run ends.
class TempFolder {
public:
    TempFolder() = default;
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    ~TempFolder()
    {
        if (path_.empty())
            return;
        std::error_code error;
        fs::remove_all(path_, error);
        if (error)
            complain("cannot remove " + path_.string() + ": " + error.message());
    }

    bool create(std::string &error)
    {
        const char *tmpdir = std::getenv("TMPDIR");
        std::string pattern = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                              "/tarvpki-device.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = "cannot create a temporary folder " + pattern + ": " + std::strerror(errno);
            return false;
        }
        path_ = fs::absolute(pattern);
        return true;
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

bool write_file(const fs::path &path, std::string_view text, std::string &error)
{
    std::ofstream file(path, std::ios::binary);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    if (!file)
        error = "cannot write " + path.string();
    return static_cast<bool>(file);
}

bool make_folder(const fs::path &path, std::string &error)
{
    std::error_code code;
    fs::create_directories(path, code);
    if (code)
        error = "cannot create " + path.string() + ": " + code.message();
    return !code;
}

// A preload of the device, beside the tool or in ../lib/tarvpki from it.
std::optional<fs::path> find_preload(std::string_view name)
{
    std::error_code error;
    const fs::path tool = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    for (const auto folder : preload_folders) {
        const fs::path candidate = (tool.parent_path() / folder / name).lexically_normal();
        if (fs::is_regular_file(candidate, error))
            return candidate;
    }
    return std::nullopt;
}

// LD_PRELOAD for the command: the capability-word preload, the --preload
// libraries in order, then what the caller's environment or --env held.
bool compose_preload(const Options &options, std::string &preload, std::string &error)
{
    const auto hwcap = find_preload(hwcap_preload);
    if (!hwcap) {
        error = "cannot find " + std::string(hwcap_preload) +
                " beside the tool or in ../lib/tarvpki from it";
        return false;
    }
    std::vector<std::string> entries = {hwcap->string()};
    for (const auto &library : options.preloads) {
        if (library.find('/') == std::string::npos) {
            const auto own = find_preload(library);
            entries.push_back(own ? own->string() : library);
        } else {
            entries.push_back(fs::absolute(library).string());
        }
    }
    std::optional<std::string> further;
    if (const char *inherited = std::getenv("LD_PRELOAD"))
        further = inherited;
    for (const auto &[name, value] : options.env) {
        if (name == "LD_PRELOAD")
            further = value;
    }
    for (const auto &entry : entries) {
        if (entry.find_first_of(": ") != std::string::npos) {
            error = "cannot preload \"" + entry + "\": LD_PRELOAD splits paths at ':' and ' '";
            return false;
        }
        preload += entry + ":";
    }
    if (further && !further->empty())
        preload += *further;
    else
        preload.pop_back();
    return true;
}

std::string hwcap_setting(const Options &options)
{
    if (!options.hwcap)
        return "absent";
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "0x%lx", *options.hwcap);
    return text.data();
}

void add(std::vector<std::string> &args, std::initializer_list<std::string> more)
{
    args.insert(args.end(), more);
}

// Writes the files the device shows and returns the bubblewrap arguments
// that mount them.
bool device_arguments(const Options &options, const fs::path &temp, const std::string &preload,
                      int status_fd, std::vector<std::string> &args, std::string &error)
{
    add(args, {"bwrap", "--die-with-parent"});
    if (::geteuid() != 0)
        add(args, {"--unshare-user", "--uid", "0", "--gid", "0"});

    // The root is a tmpfs holding the host's top-level folders, files and
    // links, so that mount points the device adds are made in the tmpfs,
    // never on the host.
    add(args, {"--tmpfs", "/"});
    std::error_code code;
    for (const auto &entry : fs::directory_iterator("/", code)) {
        const std::string name = entry.path().filename().string();
        if (name == "proc" || name == "dev" || name == ".system_info" || name == ".tarvsdk")
            continue;
        const std::string path = "/" + name;
        if (entry.is_symlink(code))
            add(args, {"--symlink", fs::read_symlink(entry.path(), code).string(), path});
        else if (entry.is_directory(code) || entry.is_regular_file(code))
            add(args, {"--bind-try", path, path});
    }
    if (code) {
        error = "cannot list the host's root folder: " + code.message();
        return false;
    }
    add(args, {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/proc/sys/kernel"});

    const fs::path kernel = temp / "kernel";
    if (!make_folder(kernel, error))
        return false;
    const auto kernel_file = [&](const std::string &name, const std::optional<std::string> &text) {
        if (!text)
            return true;
        if (!write_file(kernel / name, *text, error))
            return false;
        add(args, {"--ro-bind", (kernel / name).string(), "/proc/sys/kernel/" + name});
        return true;
    };
    if (!kernel_file("tarv_internal_netif_num", options.netif_num))
        return false;
    for (std::size_t i = 0; i < mac_count; ++i) {
        if (!kernel_file("tarv_mac_address" + std::to_string(i + 1), options.macs[i]))
            return false;
    }

    fs::path cpuinfo = temp / "cpuinfo";
    if (options.cpuinfo) {
        cpuinfo = *options.cpuinfo;
        if (!fs::is_regular_file(cpuinfo, code)) {
            error = "--cpuinfo " + cpuinfo.string() + " is not a file";
            return false;
        }
    } else if (!write_file(cpuinfo, builtin_cpuinfo(), error)) {
        return false;
    }
    add(args, {"--ro-bind", cpuinfo.string(), "/proc/cpuinfo"});

    const fs::path sdk = temp / "tarvsdk";
    if (!make_folder(sdk, error) ||
        (options.serial && !write_file(sdk / "serial_number", *options.serial, error)))
        return false;
    add(args, {"--ro-bind", sdk.string(), "/.tarvsdk"});

    if (options.system_info) {
        // The caller's --state outlives the run; the default one goes with temp.
        const fs::path state = options.state ? *options.state : temp / "system_info";
        if (!make_folder(state, error))
            return false;
        add(args, {"--bind", state.string(), "/.system_info"});
    }
    if (options.syslog)
        add(args, {"--bind", (temp / "log").string(), "/dev/log"});

    add(args, {"--setenv", std::string(hwcap_variable), hwcap_setting(options)});
    for (const auto &[name, value] : options.env) {
        if (name != "LD_PRELOAD")
            add(args, {"--setenv", name, value});
    }
    add(args, {"--unsetenv", "LD_PRELOAD"});
    add(args, {"--json-status-fd", std::to_string(status_fd)});

    // A shell execs the command, so that a command that cannot be run ends
    // with the shell's 126 or 127 rather than bubblewrap's 1. The preloads
    // are the command's alone: the shell is a host program, which cannot load
    // a cross build's preloads for the emulated target.
    add(args, {"--", "/bin/sh", "-c", "export LD_PRELOAD=\"$0\"; exec \"$@\"", preload});
    args.insert(args.end(), options.command.begin(), options.command.end());
    return true;
}

// The number after "name": in bubblewrap's JSON status, if present.
std::optional<long> status_field(std::string_view status, std::string_view name)
{
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "literal" + std::string.
    std::string key = "\"";
    key.append(name).push_back('"');
    std::size_t at = status.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    at = status.find_first_not_of(" \t\n:", at + key.size());
    if (at == std::string_view::npos)
        return std::nullopt;
    long value = 0;
    const auto result = std::from_chars(status.data() + at, status.data() + status.size(), value);
    if (result.ec != std::errc())
        return std::nullopt;
    return value;
}

// Appends what can be read from the non-blocking fd now; open becomes false
// at the end of the file.
void read_available(int fd, std::string &into, bool &open)
{
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0)
            open = false;
        if (got == 0 || errno != EINTR)
            return;
    }
}

// The forwarded signals and SIGCHLD, blocked from the start of a run (so that
// none ends the tool before it has cleaned up, and the syslog reader thread
// inherits the block) and read from a signalfd instead.
struct Signals {
    sigset_t handled;
    sigset_t previous;
    Fd fd;

    bool block()
    {
        sigemptyset(&handled);
        for (const int signal : forwarded_signals)
            sigaddset(&handled, signal);
        sigaddset(&handled, SIGCHLD);
        if (::sigprocmask(SIG_BLOCK, &handled, &previous) == 0)
            fd = Fd(::signalfd(-1, &handled, SFD_CLOEXEC));
        if (!fd)
            complain(std::string("cannot take over signals: ") + std::strerror(errno));
        return static_cast<bool>(fd);
    }
};

// Runs bubblewrap and waits for it, passing the forwarded signals on to the
// command. Returns the command's exit status, or setup_failed.
int run_device(std::vector<std::string> &args, const Signals &signals, Fd status_read,
               Fd status_write, SyslogCapture *syslog)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attributes, &signals.previous);
    posix_spawnattr_setsigdefault(&attributes, &signals.handled);
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t bwrap = -1;
    const int spawned = ::posix_spawnp(&bwrap, "bwrap", nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    status_write.reset();
    if (spawned != 0) {
        complain(std::string("cannot run bwrap (package bubblewrap): ") + std::strerror(spawned));
        return setup_failed;
    }
    if (syslog != nullptr)
        syslog->start();

    std::string status;
    bool status_open = true;
    pid_t command = -1;
    int wait_status = 0;
    bool reaped = false;
    while (!reaped) {
        std::array<pollfd, 2> waiting{{{signals.fd.get(), POLLIN, 0},
                                       {status_open ? status_read.get() : -1, POLLIN, 0}}};
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (waiting[1].revents != 0) {
            read_available(status_read.get(), status, status_open);
            if (const auto pid = status_field(status, "child-pid"))
                command = static_cast<pid_t>(*pid);
        }
        if ((waiting[0].revents & POLLIN) == 0)
            continue;
        signalfd_siginfo info{};
        if (::read(signals.fd.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        if (info.ssi_signo != SIGCHLD) {
            // A terminal's signal reaches the command itself; pass on only
            // what was sent to the tool.
            if (info.ssi_code != SI_KERNEL)
                ::kill(command > 0 ? command : bwrap, static_cast<int>(info.ssi_signo));
            continue;
        }
        reaped = ::waitpid(bwrap, &wait_status, WNOHANG) == bwrap;
    }
    if (!reaped)
        ::waitpid(bwrap, &wait_status, 0);
    if (syslog != nullptr)
        syslog->finish();

    // Whatever bubblewrap wrote is in the pipe now that it has exited.
    if (status_open)
        read_available(status_read.get(), status, status_open);
    if (const auto code = status_field(status, "exit-code"))
        return static_cast<int>(*code);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return setup_failed;
}

int run(const Options &options)
{
    Signals signals;
    if (!signals.block())
        return setup_failed;
    std::string error;
    std::string preload;
    if (!compose_preload(options, preload, error)) {
        complain(error);
        return setup_failed;
    }
    TempFolder temp;
    if (!temp.create(error)) {
        complain(error);
        return setup_failed;
    }
    SyslogCapture syslog;
    if (options.syslog && !syslog.open(temp.path() / "log", *options.syslog, error)) {
        complain(error);
        return setup_failed;
    }

    // bubblewrap writes its status to the pipe's write end, the one
    // descriptor it inherits from the tool. The tool reads it between
    // signals, so without blocking.
    std::array<int, 2> pipe_ends{};
    if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) {
        complain(std::string("cannot create a pipe: ") + std::strerror(errno));
        return setup_failed;
    }
    Fd status_read(pipe_ends[0]);
    Fd status_write(pipe_ends[1]);
    if (::fcntl(status_read.get(), F_SETFL, O_NONBLOCK) != 0 ||
        ::fcntl(status_write.get(), F_SETFD, 0) != 0) {
        complain(std::string("cannot pass the status pipe on: ") + std::strerror(errno));
        return setup_failed;
    }

    std::vector<std::string> args;
    if (!device_arguments(options, temp.path(), preload, status_write.get(), args, error)) {
        complain(error);
        return setup_failed;
    }
    return run_device(args, signals, std::move(status_read), std::move(status_write),
                      options.syslog ? &syslog : nullptr);
}

}  // namespace

int main(int argc, char **argv)
try {
    Options options;
    switch (parse_options(argc, argv, options)) {
    case Action::help:
        std::fwrite(help_text.data(), 1, help_text.size(), stdout);
        return 0;
    case Action::print_cpuinfo: {
        const std::string cpuinfo = builtin_cpuinfo();
        std::fwrite(cpuinfo.data(), 1, cpuinfo.size(), stdout);
        return 0;
    }
    case Action::fail:
        return setup_failed;
    case Action::run:
        break;
    }
    return run(options);
} catch (const std::exception &failure) {
    // The file system calls that have no error-code form (a vanished
    // working folder, say) throw; the device then cannot be set up.
    complain(failure.what());
    return setup_failed;
}
