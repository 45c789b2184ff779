// SPDX-License-Identifier: ISC
#include "explorer.h"

#include "migration_fixtures.h"
#include "oracle.h"

#include "support/support.h"
#include "vault/vault.h"

#include <sodium.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace explorer {
namespace {

namespace fs = std::filesystem;
using tarvpki::UniqueFd;

// A process that neither meets the explorer nor ends in this time hangs.
constexpr auto step_limit = std::chrono::seconds(20);
// Far above what any pair of the suite needs; reaching it is reported.
constexpr unsigned schedule_limit = 4000;

std::string own_program()
{
    std::array<char, 4096> path{};
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0)
        throw std::runtime_error("cannot find the explorer's own program");
    return std::string(path.data(), static_cast<std::size_t>(length));
}

// What a file of the Vault folder holds, as the library's trust test sees
// it: "id:" and the box_pk of the record it opens to, or "bytes:" and a
// digest of bytes no derivation of this device opens.
struct Held {
    std::string key;
    bool legacy = false;  // it opens under the legacy derivation
};

bool is_identity(const std::string &key) { return key.starts_with("id:"); }

std::string digest(const Bytes &bytes)
{
    Bytes hash(16);
    crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
    return harness::hex(hash);
}

Held judge(const Bytes &bytes, const Keys &keys)
{
    if (bytes.size() == tarvpki::vault_file_size) {
        const std::span<const unsigned char, tarvpki::vault_file_size> file(bytes.data(), tarvpki::vault_file_size);
        const std::span<const unsigned char, tarvpki::vault_nonce_size> nonce(keys.nonce.data(),
                                                                              tarvpki::vault_nonce_size);
        for (const bool legacy : {false, true}) {
            const Bytes &key = legacy ? keys.legacy : keys.current;
            tarvpki::SecretBuffer<tarvpki::vault_record_size> record;
            if (tarvpki::vault_open_trusted(record.span(), file, nonce,
                                            std::span<const unsigned char, tarvpki::vault_key_size>(
                                                key.data(), tarvpki::vault_key_size)) == tarvpki::VAULT_OK)
                return {"id:" + harness::hex(Bytes(record.data() + oracle::box_pk_at,
                                                   record.data() + oracle::box_pk_at + 32)),
                        legacy};
        }
    }
    return {"bytes:" + digest(bytes)};
}

struct Entry {
    std::string name;
    Held held;
    bool empty = false;  // a regular file of no bytes (the lock file): shown nowhere
};
using Folder = std::vector<Entry>;

Folder look(const std::string &folder, const Keys &keys)
{
    Folder entries;
    for (const auto &found : fs::directory_iterator(folder)) {
        Entry entry{found.path().filename().string(), {}, false};
        if (found.is_regular_file() && !found.is_symlink()) {
            const Bytes bytes = harness::read_file(found.path().string()).value_or(Bytes{});
            entry.held = judge(bytes, keys);
            entry.empty = bytes.empty();
        } else {
            entry.held.key = "node:" + harness::node_kind(found.path().string());
        }
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &x, const Entry &y) { return x.name < y.name; });
    return entries;
}

std::set<std::string> keys_of(const Folder &folder)
{
    std::set<std::string> keys;
    for (const Entry &entry : folder)
        keys.insert(entry.held.key);
    return keys;
}

// Short names for what the files hold: those of the start folder as the
// table gives them, an identity first seen in a step of process A as a1,
// a2, ..., unknown bytes as junk1, ...
class Names {
public:
    void name(const std::string &key, const std::string &label) { labels_.emplace(key, label); }
    std::string of(const std::string &key, char who)
    {
        if (const auto found = labels_.find(key); found != labels_.end())
            return found->second;
        const std::string label = is_identity(key) ? std::string(1, static_cast<char>(std::tolower(who))) +
                                                         std::to_string(++identities_[who])
                                                   : "junk" + std::to_string(++junk_);
        labels_.emplace(key, label);
        return label;
    }

private:
    std::map<std::string, std::string> labels_;
    std::map<char, unsigned> identities_;
    unsigned junk_ = 0;
};

std::string show(const Folder &folder, Names &names, char who)
{
    std::string text;
    for (const Entry &entry : folder) {
        if (entry.empty)
            continue;
        text += (text.empty() ? "" : " ") + entry.name + "=" + names.of(entry.held.key, who) +
                (entry.held.legacy ? "[legacy]" : "");
    }
    return text.empty() ? "(no files)" : text;
}

Bytes sealed(Seal seal, const Keys &keys)
{
    switch (seal) {
    case Seal::current:
        return oracle::seal(oracle::fresh_record(), keys.current, keys.nonce);
    case Seal::enrolled:
        return oracle::seal(migration::enrolled_record(), keys.current, keys.nonce);
    case Seal::legacy:
        return oracle::seal(migration::enrolled_record(), keys.legacy, keys.nonce);
    case Seal::other_device:
        break;
    }
    Bytes other_key(tarvpki::vault_key_size);
    randombytes_buf(other_key.data(), other_key.size());
    return oracle::seal(migration::enrolled_record(), other_key, keys.nonce);
}

UniqueFd make_fifo(const std::string &path, int flags)
{
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make the FIFO " + path);
    // Held open for both ends: the process's opens never wait, a line it
    // wrote stays readable, and a "go" written early waits for its read.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | flags));
    if (!fd)
        throw std::runtime_error("cannot open the FIFO " + path);
    return fd;
}

harness::Running launch(harness::Device &device, const std::string &prefix, const Process &process)
{
    device.environment = {"TARVRENDEZVOUS=" + prefix};
    if (process.tool)
        device.environment.push_back("TARVRENDEZVOUS_AT_START=1");
    return device.start(process.argv);
}

// One process of a schedule and its two FIFOs (see rendezvous.c).
class Side {
public:
    Side(harness::Device &device, char letter, const Process &process)
        : letter_(letter), prefix_(device.root() + "/" + letter), ask_(make_fifo(prefix_ + ".ask", O_NONBLOCK)),
          go_(make_fifo(prefix_ + ".go", 0)), running_(launch(device, prefix_, process))
    {
    }

    // Waits until the process stands at a rendezvous (true; where() says
    // which) or has ended (false).
    bool settle()
    {
        const auto deadline = std::chrono::steady_clock::now() + step_limit;
        std::string line;
        for (;;) {
            pollfd ready{ask_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 1) > 0) {
                char c = 0;
                while (::read(ask_.get(), &c, 1) == 1) {
                    if (c == '\n') {
                        where_ = line;
                        return true;
                    }
                    line.push_back(c);
                }
                continue;
            }
            if (running_.ended())
                return false;
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error(std::string("process ") + letter_ +
                                         " neither reached a rendezvous nor ended in time");
        }
    }

    // Lets the process go on from where it stands, to its next rendezvous
    // or its end.
    bool step()
    {
        const char go = 1;
        if (::write(go_.get(), &go, 1) != 1)
            throw std::runtime_error("cannot write the FIFO " + prefix_ + ".go");
        return settle();
    }

    const std::string &where() const { return where_; }
    harness::Result finish() { return running_.wait(); }

private:
    char letter_;
    std::string prefix_;
    UniqueFd ask_, go_;
    harness::Running running_;
    std::string where_;
};

struct Step {
    char who;
    std::string where;   // the rendezvous it went on from
    std::string folder;  // the folder after it
};

struct Run {
    std::vector<unsigned> choices;  // at each point where both stood: 0 A went on, 1 B
    std::vector<Step> steps;
    std::vector<std::string> results;  // what each process did
    std::vector<std::string> lost;     // what is gone, and why it had to stay
};

// The stores a probe run reports: each flush that returned 1 stored the
// identity of its context (as "show" printed it), and a migration whose
// flush returned 1 the record it carried.
std::vector<std::string> probe_stores(const harness::Result &result)
{
    std::vector<std::string> stored;
    std::string held = "-";
    for (const harness::Line &line : result.lines) {
        if (line.name == "show")
            held = line["box_pk"];
        else if (line.name == "flush" && line["rc"] == "1" && held != "-")
            stored.push_back("id:" + held);
        else if (line.name == "compat-migrate" && line["flush"] == "1")
            stored.push_back("id:" + line["box_pk"]);
    }
    return stored;
}

std::string describe_probe(const harness::Result &result, Names &names, char who)
{
    std::string text;
    for (const harness::Line &line : result.lines) {
        std::string call = line.name;
        if (line.name == "show") {
            text += std::string(text.empty() ? "" : ", ") + "holds " +
                    (line["box_pk"] == "-" ? std::string("no keys") : names.of("id:" + line["box_pk"], who));
            continue;
        }
        if (line.name == "compat-migrate")
            call = "migrate is_new=" + line["is_new"] + " load=" + line["load"] + " flush=" + line["flush"] +
                   (line["box_pk"] == "-" ? "" : " of " + names.of("id:" + line["box_pk"], who));
        for (const char *field : {"rc", "error"})
            if (line.fields.count(field))
                call += std::string(" ") + field + "=" + line[field];
        text += (text.empty() ? "" : ", ") + call;
    }
    return text;
}

std::string describe_tool(const harness::Result &result)
{
    const std::string first_error = result.err.substr(0, result.err.find('\n'));
    return "exit " + std::to_string(result.status) + (first_error.empty() ? "" : ": " + first_error);
}

Run run_schedule(const std::array<const Process *, 2> &processes, const Start &start,
                 const std::vector<unsigned> &prefix, const Keys &keys)
{
    harness::Device device;
    device.preloads = {TARVPKI_RENDEZVOUS_PRELOAD};
    device.timeout_seconds = 30;
    Names names;
    for (const Planted &file : start.files) {
        const Bytes bytes = sealed(file.seal, keys);
        harness::write_file(device.state() + "/" + file.file, bytes, 0400);
        names.name(judge(bytes, keys).key, file.label);
    }

    // Everything in the folder before must still be somewhere at the end.
    std::map<std::string, std::string> claims;
    Folder now = look(device.state(), keys);
    for (const Entry &entry : now)
        claims.emplace(entry.held.key, "it was in the folder before");

    Run run;
    std::array<std::set<std::string>, 2> written;  // identities that appeared in each one's steps
    const auto after = [&](unsigned who, const std::string &where) {
        const char letter = "AB"[who];
        Folder next = look(device.state(), keys);
        const std::set<std::string> before = keys_of(now);
        for (const Entry &entry : next)
            if (is_identity(entry.held.key) && !before.count(entry.held.key))
                written[who].insert(entry.held.key);
        run.steps.push_back({letter, where, show(next, names, letter)});
        now = std::move(next);
    };

    std::vector<std::unique_ptr<Side>> sides;
    std::array<bool, 2> standing{};
    for (unsigned who = 0; who < 2; ++who) {
        sides.push_back(std::make_unique<Side>(device, "AB"[who], *processes[who]));
        standing[who] = sides[who]->settle();
        after(who, "(launched)");
    }
    std::size_t point = 0;
    while (standing[0] || standing[1]) {
        unsigned who = standing[0] ? 0 : 1;
        if (standing[0] && standing[1]) {
            who = point < prefix.size() ? prefix[point] : 0;
            run.choices.push_back(who);
            ++point;
        }
        const std::string where = sides[who]->where();
        standing[who] = sides[who]->step();
        after(who, where);
    }
    if (point < prefix.size())
        throw std::runtime_error("a replayed schedule took another course: the processes are not deterministic");

    for (unsigned who = 0; who < 2; ++who) {
        const char letter = "AB"[who];
        const harness::Result result = sides[who]->finish();
        if (result.status >= 128)
            throw std::runtime_error(std::string("process ") + letter + " was killed: " + result.err);
        if (processes[who]->tool) {
            if (result.status == 0)
                for (const std::string &key : written[who])
                    claims.emplace(key, std::string(1, letter) + " exited 0 after writing it");
            run.results.push_back(std::string(1, letter) + " " + describe_tool(result));
        } else {
            if (result.status != 0)
                throw std::runtime_error(std::string("the probe of process ") + letter + " failed: " + result.err);
            for (const std::string &key : probe_stores(result))
                claims.emplace(key, std::string("its flush in ") + letter + " returned 1");
            run.results.push_back(std::string(1, letter) + " " + describe_probe(result, names, letter));
        }
    }

    const std::set<std::string> end = keys_of(now);
    for (const auto &[key, why] : claims)
        if (!end.count(key))
            run.lost.push_back(names.of(key, '?') + " (" + why + ")");
    return run;
}

std::string spelled_out(const Run &run)
{
    std::string order;
    for (std::size_t i = 2; i < run.steps.size(); ++i)
        order += std::string(order.empty() ? "" : " ") + run.steps[i].who;
    std::string text = "  schedule " + order + " loses";
    for (const std::string &what : run.lost)
        text += " " + what;
    text += "\n";
    for (const Step &step : run.steps)
        text += "    " + std::string(1, step.who) + " " + step.where + " -> " + step.folder + "\n";
    for (const std::string &result : run.results)
        text += "    " + result + "\n";
    return text;
}

}  // namespace

int print_device_keys()
{
    if (sodium_init() < 0)
        return 1;
    Bytes current(tarvpki::vault_key_size), legacy(tarvpki::vault_key_size), nonce(tarvpki::vault_nonce_size);
    if (!tarvpki::vault_key_derive(std::span<unsigned char, tarvpki::vault_key_size>(current.data(), current.size())) ||
        !tarvpki::legacy_vault_key_derive(
            std::span<unsigned char, tarvpki::vault_key_size>(legacy.data(), legacy.size())) ||
        !tarvpki::vault_nonce_derive(nonce.data(), nonce.size())) {
        std::fputs("the device's identifiers give no key\n", stderr);
        return 1;
    }
    std::printf("keys@0 current=%s legacy=%s nonce=%s\n", harness::hex(current).c_str(), harness::hex(legacy).c_str(),
                harness::hex(nonce).c_str());
    return 0;
}

const Keys &device_keys()
{
    static const Keys keys = [] {
        harness::Device device;
        const harness::Result result = device.run({own_program(), "--derive-keys"});
        if (result.status != 0)
            throw std::runtime_error("cannot derive the device's keys: " + result.err);
        const harness::Line &line = result.line("keys");
        return Keys{harness::unhex(line["current"]), harness::unhex(line["legacy"]), harness::unhex(line["nonce"])};
    }();
    return keys;
}

Process library_calls(const std::string &title, const std::vector<std::string> &commands)
{
    std::vector<std::string> argv = {harness::Device::probe_path()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return {title, argv, false};
}

Process tool(const std::string &title, const std::vector<std::string> &argv) { return {title, argv, true}; }

Outcome explore(const Process &a, const Process &b, const Start &start)
{
    const Keys &keys = device_keys();
    Outcome outcome;
    std::string losing;
    std::vector<unsigned> prefix;
    for (;;) {
        Run run = run_schedule({&a, &b}, start, prefix, keys);
        ++outcome.schedules;
        for (const Step &step : run.steps)
            outcome.points.insert(step.where);
        if (!run.lost.empty()) {
            ++outcome.losing;
            losing += spelled_out(run);
        }
        // Depth first: the last point where A went on, now with B.
        std::vector<unsigned> &choices = run.choices;
        while (!choices.empty() && choices.back() == 1)
            choices.pop_back();
        if (choices.empty())
            break;
        if (outcome.schedules == schedule_limit) {
            outcome.bounded = true;
            break;
        }
        choices.back() = 1;
        prefix = std::move(choices);
    }
    outcome.report = "explorer: A " + a.title + " | B " + b.title + " | from " + start.title + ": " +
                     std::to_string(outcome.schedules) + " schedules" +
                     (outcome.bounded ? " (bounded: stopped at " + std::to_string(schedule_limit) + ")" : "") + ", " +
                     std::to_string(outcome.losing) + " losing an identity or a file\n" + losing;
    return outcome;
}

}  // namespace explorer
