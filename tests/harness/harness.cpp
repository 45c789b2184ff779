// SPDX-License-Identifier: ISC
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs programs inside a simulated device and gathers what they did. Device::command turns a
// Device's settings into one argument list, Device::start spawns it with output going to numbered
// files in the device's temporary folder, and Running::wait reaps the process and parses those
// files into a Result. Those files are read only at the wait, so a Device must outlive the Running
// it started. rerun_inside_device takes the same argument list but forks by itself, so that the
// test program's output stays on the caller's streams.
extern char **environ;

namespace harness {
namespace fs = std::filesystem;

std::string Identity::fixture(const std::string &name) { return std::string(TARVPKI_FIXTURES_DIR) + "/" + name; }

namespace {

std::string slurp(const std::string &path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the simulated device prints as its built-in /proc/cpuinfo.
std::string builtin_cpuinfo()
{
    const TemporaryFolder folder("cpuinfo");
    const std::string out = folder.path("builtin");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char *args[] = {const_cast<char *>(TARVPKI_DEVICE_BIN), const_cast<char *>("--print-cpuinfo"), nullptr};
    pid_t pid = 0;
    // Starts at -1, which does not read as a normal exit, so a waitpid that fails for a reason
    // other than EINTR ends in the throw below.
    int status = -1;
    const bool started = posix_spawn(&pid, args[0], &actions, nullptr, args, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    while (started && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!started || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("tarvpki-device --print-cpuinfo failed");
    return slurp(out);
}

}  // namespace

std::string Identity::cpuinfo() const
{
    if (cpuinfo_file)
        return slurp(*cpuinfo_file);
    // Runs the device program once per test process and keeps the text. If it throws, the static
    // stays uninitialised and the next call tries again.
    static const std::string builtin = builtin_cpuinfo();
    return builtin;
}

const std::string &Line::operator[](const std::string &key) const
{
    const auto found = fields.find(key);
    if (found == fields.end())
        throw std::runtime_error("probe line " + name + " has no field " + key);
    return found->second;
}

const Line &Result::line(const std::string &name, unsigned nth) const
{
    // The count drops only on lines whose name matches, as && stops before nth-- otherwise. With
    // nth = 1, the first match lowers it to 0 and the second is returned.
    for (const Line &l : lines)
        if (l.name == name && nth-- == 0)
            return l;
    throw std::runtime_error("no probe line " + name + "\nstdout:\n" + out + "\nstderr:\n" + err);
}

TemporaryFolder::TemporaryFolder(const std::string &purpose)
{
    // mkdtemp writes the chosen name over the six X's in place, so the pattern has to be a
    // modifiable string, and it then holds the real path.
    std::string pattern = (fs::temp_directory_path() / ("tarvpki-" + purpose + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    std::error_code ignored;
    // Gives the owner access back first, since a folder a test has locked could not be emptied.
    // Each folder is visited before the iterator descends into it, so the added bits already apply
    // when it is opened.
    for (auto &entry : fs::recursive_directory_iterator(path_, ignored))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

// state_ is computed from root_, so root_ has to be declared before it in the class.
Device::Device() : root_("test"), state_(root_.path("state"))
{
    fs::create_directory(state_);
    // A memory checker writes temporary files as whatever user it runs a
    // program as: a folder of this device's own that anyone may write, as
    // /tmp is, behind a root folder anyone may pass but not list.
    if (std::getenv("TARVPKI_TEST_WRAPPER") != nullptr) {
        fs::permissions(root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directory(checker_tmp());
        // The mode is set in a step of its own because the umask would cut the one given at
        // creation.
        fs::permissions(checker_tmp(), fs::perms::all | fs::perms::sticky_bit);
    }
}

void Device::with_faults_from_start(const std::string &entries)
{
    with_fault_preload();
    environment.push_back("TARVFAULT=" + entries);
}
std::string Device::fault_preload() { return TARVPKI_FAULT_PRELOAD; }
std::string Device::probe_path() { return TARVPKI_PROBE_BIN; }

std::vector<std::string> Device::syslog() const
{
    std::vector<std::string> lines;
    // Without a syslog file the list is empty. command() removes the old file when capture_syslog
    // is set, so the lines are those since the last command built that way.
    std::ifstream in(root_.path("syslog"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

namespace {

// Picks out probe lines of the form name@slot key=value. For example, "open@2 rc=0 done" gives
// name "open", slot 2 and the field rc = "0"; "done" has no '=' and is dropped.
std::vector<Line> parse_lines(const std::string &out)
{
    std::vector<Line> lines;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        std::istringstream words(text);
        std::string head;
        words >> head;
        const auto at = head.find('@');
        // Other programs' output (Z85 text, say) may hold an '@' too.
        const std::string slot = at == std::string::npos ? std::string() : head.substr(at + 1);
        if (slot.empty() || slot.find_first_not_of("0123456789") != std::string::npos)
            continue;
        Line line;
        line.name = head.substr(0, at);
        line.slot = static_cast<unsigned>(std::stoul(slot));
        for (std::string word; words >> word;) {
            const auto eq = word.find('=');
            // Splits at the first '=', so a value may itself hold one, and a repeated key keeps
            // its last value.
            if (eq != std::string::npos)
                line.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// What starts a program built for the target machine: nothing natively; in
// a cross build the emulator with its arguments, as no binfmt handler knows
// the target's binaries. Every program run in the device is such; the
// device itself is a host program there.
const std::vector<std::string> &launcher()
{
    // The macro supplies the list's elements; with none the vector is empty, which emulated()
    // reports as a native build.
    static const std::vector<std::string> words = {TARVPKI_EMULATOR};
    return words;
}

}  // namespace

bool emulated() { return !launcher().empty(); }

// An empty result tells the caller to carry on in this process; a number is the exit status of the
// copy that ran inside the device.
std::optional<int> rerun_inside_device(int argc, char **argv, const char *marker,
                                       const std::vector<std::string> &preloads)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            return std::nullopt;
    // The marker is set only in the inner copy's environment, and without this test that copy
    // would start another device, and so on.
    if (std::getenv(marker) != nullptr)
        return std::nullopt;
    Device device;
    device.preloads = preloads;
    device.environment.push_back(std::string(marker) + "=1");
    std::vector<std::string> self = {"/proc/self/exe"};
    // readlink adds no terminating zero, so the buffer starts zeroed and its last byte is held
    // back. The real path is needed because /proc/self/exe names whichever process looks it up.
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) > 0)
        self[0] = exe;
    self.insert(self.end(), argv + 1, argv + argc);
    const auto args = device.command(self);
    std::vector<char *> c_args;
    for (const auto &a : args)
        c_args.push_back(const_cast<char *>(a.c_str()));
    c_args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(c_args[0], c_args.data());
        // Reached only if execv fails. _exit skips the exit handlers and the flushing of buffers
        // copied from the parent, which would print their contents twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> Device::command(const std::vector<std::string> &argv,
                                         const std::vector<std::string> &host) const
{
    std::vector<std::string> args = {TARVPKI_DEVICE_BIN};
    if (system_info)
        args.insert(args.end(), {"--state", state_});
    if (read_only_state)
        args.push_back("--read-only-state");
    if (!system_info)
        args.push_back("--no-system-info");
    // An absent value is passed as an option of its own, so a missing identifier is stated to the
    // device and not merely left out.
    if (id.serial)
        args.insert(args.end(), {"--serial", *id.serial});
    else
        args.push_back("--no-serial");
    if (id.netif_num)
        args.insert(args.end(), {"--netif-num", *id.netif_num});
    else
        args.push_back("--no-netif-num");
    for (unsigned n = 1; n <= 4; ++n) {
        // The array counts from 0 and the device's interfaces from 1: macs[0] becomes "--mac
        // 1=...".
        if (id.macs[n - 1])
            args.insert(args.end(), {"--mac", std::to_string(n) + "=" + *id.macs[n - 1]});
        else
            args.insert(args.end(), {"--no-mac", std::to_string(n)});
    }
    if (id.cpuinfo_file)
        args.insert(args.end(), {"--cpuinfo", *id.cpuinfo_file});
    if (id.hwcap)
        args.insert(args.end(), {"--hwcap", std::to_string(*id.hwcap)});
    else
        args.push_back("--hwcap-absent");
    if (capture_syslog) {
        fs::remove(root_.path("syslog"));
        args.insert(args.end(), {"--syslog", root_.path("syslog")});
    }
    for (const auto &lib : preloads)
        args.insert(args.end(), {"--preload", lib});
    // Comes before the test's own variables, so that an LD_LIBRARY_PATH in environment, as the
    // firmware test sets, follows this default.
    args.insert(args.end(), {"--env", std::string("LD_LIBRARY_PATH=") + TARVPKI_STAGE_LIBDIR});
    for (const auto &variable : environment)
        args.insert(args.end(), {"--env", variable});
    const char *checker = std::getenv("TARVPKI_TEST_WRAPPER");
    if (checker != nullptr)
        args.insert(args.end(), {"--env", "TMPDIR=" + checker_tmp()});
    // What precedes "--" is for the device; what follows is the command it runs, in the order host
    // words, emulator, checker, program. Host words go ahead of the emulator because they are host
    // programs.
    args.push_back("--");
    args.insert(args.end(), host.begin(), host.end());
    args.insert(args.end(), launcher().begin(), launcher().end());
    // A memory checker (valgrind in CI) runs every program inside the device.
    if (checker != nullptr) {
        // Splits on whitespace alone, with no quoting, so a checker argument cannot contain a
        // space.
        std::istringstream words(checker);
        for (std::string word; words >> word;)
            args.push_back(word);
    }
    args.insert(args.end(), argv.begin(), argv.end());
    return args;
}

Running::Running(Running &&other) noexcept
    : pid_(other.pid_), out_path_(std::move(other.out_path_)), err_path_(std::move(other.err_path_)),
      timeout_(other.timeout_), status_(other.status_)
{
    // Leaves the moved-from object without a process, so its destructor does not wait for a child
    // the new object now owns.
    other.pid_ = -1;
}

Running::~Running()
{
    if (pid_ > 0)
        wait();
}

bool Running::ended()
{
    // A status other than -1 means the child has been reaped; asking waitpid about it again would
    // fail.
    if (status_ != -1 || pid_ <= 0)
        return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    status_ = status;
    return true;
}

Result Running::wait()
{
    Result result;
    // The time limit runs from this call, not from the program's start. ended() is polled because
    // waitpid takes no timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
    bool killed = false;
    while (!ended()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);  // the device dies with it (--die-with-parent)
            killed = true;
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Marks the child as dealt with, so the destructor does not wait a second time.
    pid_ = -1;
    result.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    result.out = slurp(out_path_);
    result.err = slurp(err_path_) + (killed ? "timed out\n" : "");
    result.lines = parse_lines(result.out);
    return result;
}

Running Device::start(const std::vector<std::string> &argv, const std::vector<std::string> &host) const
{
    // Shared by all devices in the process, so runs that overlap on one device still write to
    // separate files.
    static unsigned runs = 0;
    const std::string tag = std::to_string(++runs);
    const std::vector<std::string> args = command(argv, host);
    std::string out_path = root_.path("out." + tag), err_path = root_.path("err." + tag);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads its input meets end of file at once instead of waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // These pointers reach into args, which must stay unchanged until the spawn.
    std::vector<char *> c_args;
    for (const auto &a : args)
        c_args.push_back(const_cast<char *>(a.c_str()));
    c_args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, c_args[0], &actions, nullptr, c_args.data(), environ) != 0)
        throw std::runtime_error("cannot start the simulated device");
    posix_spawn_file_actions_destroy(&actions);
    return Running(pid, std::move(out_path), std::move(err_path), timeout_seconds);
}

Result Device::run(const std::vector<std::string> &argv) const { return start(argv).wait(); }

Result Device::run_behind(const std::vector<std::string> &host, const std::vector<std::string> &argv) const
{
    return start(argv, host).wait();
}

Running Device::start_probe(const std::vector<std::string> &commands) const
{
    std::vector<std::string> argv = {probe_path()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return start(argv);
}

void Device::with_pause()
{
    // Made before the program starts, as the two sides meet through files here: Paused looks for
    // "paused" and resume() writes "resume".
    fs::create_directory(pause_folder());
    with_fault_preload();
    environment.push_back("TARVFAULT_PAUSE_DIR=" + pause_folder());
}

HeldLock::HeldLock(const Device &device)
    : fd_(::open((device.state() + "/.Sone.9.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600))
{
    // Does not block: if another open of the file holds the lock, held_ is false.
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

HeldLock::~HeldLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Paused::Paused(const Device &device, const std::vector<std::string> &commands)
    : folder_(device.pause_folder()), process_(device.start_probe(commands))
{
    // Waits up to 6000 times 10 ms, a minute, and stops early if the program ends without pausing;
    // paused() tells the cases apart.
    for (int waited = 0; waited < 6000 && !paused() && !process_.ended(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool Paused::paused() const { return fs::exists(folder_ + "/paused"); }

Result Paused::resume()
{
    write_file(folder_ + "/resume", {});
    return process_.wait();
}

Result Device::probe(const std::vector<std::string> &commands) const { return start_probe(commands).wait(); }

std::string installed_program(const std::string &name)
{
    const std::string sbin = std::string(TARVPKI_STAGE_DIR) + "/sbin/" + name;
    // The bin path is returned unchecked, so a program in neither folder shows up only when it is
    // started.
    return fs::exists(sbin) ? sbin : std::string(TARVPKI_STAGE_DIR) + "/bin/" + name;
}

bool make_fifo(const std::string &path) { return ::mkfifo(path.c_str(), 0600) == 0; }

bool make_socket(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Refuses a path that would leave no room for the terminating zero, which the zeroed address
    // supplies.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    // Closing the descriptor leaves the socket's node in the file system, which is what the caller
    // wants.
    if (fd >= 0)
        ::close(fd);
    return bound;
}

bool make_device_node(const std::string &path)
{
    // Creating a device node takes privilege, so an ordinary user gets false here.
    return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;  // like /dev/null
}

std::string node_kind(const std::string &path)
{
    // lstat does not follow links, so a link is reported as such even when its target is gone.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    switch (st.st_mode & S_IFMT) {
    case S_IFREG: return "file";
    case S_IFDIR: return "directory";
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "socket";
    case S_IFCHR: return "character device";
    case S_IFLNK: return "link";
    default: return "other";
    }
}

std::optional<Bytes> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &bytes, unsigned mode)
{
    // Removing first makes a new file, so a link at the path is replaced and not written through,
    // and an old read-only file is no obstacle.
    fs::remove(path);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    // The temporary stream above has closed by now, so even a mode without write permission comes
    // after the data, and the umask does not alter it.
    fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string hex(const Bytes &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        // High half first: 0xa7 becomes 'a' then '7'.
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

Bytes unhex(const std::string &text)
{
    Bytes bytes;
    // Takes whole pairs, so a last odd digit is dropped: "a7f" gives the one byte 0xa7. Writing i
    // + 1 avoids the wrap that size() - 1 would have on empty text.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace harness
