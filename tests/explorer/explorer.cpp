// SPDX-License-Identifier: ISC
#include "explorer.h"

#include "oracle.h"

#include "support/support.h"
#include "vault/folder.h"
#include "vault/vault.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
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
constexpr const char *letters = "ABC";
constexpr std::size_t max_processes = 3;

// The enrollment of every enrolled Vault a start folder holds.
constexpr const char *planted_uuid = "3d5f0c8a-7b2e-4f19-a6c4-e0b1d2f3a4b5";
// The message seal is given, and the one the peer seals for open.
constexpr std::string_view device_message = "a message the device seals for its peer\n";
constexpr std::string_view peer_message = "the peer's answer, sealed to the device's Vault\n";

// The rendezvous of a load: the step from it is the one in which a command
// loads the identity it then uses.
constexpr std::string_view load_point = "tarvpki_init lock";

std::string own_program()
{
    std::array<char, 4096> path{};
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0)
        throw std::runtime_error("cannot find the explorer's own program");
    return std::string(path.data(), static_cast<std::size_t>(length));
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What a file of the Vault folder holds, as the library's trust test sees
// it: "id:" and the box_pk of the record it opens to, or "bytes:" and a
// digest of bytes no derivation of this device opens.
struct Held {
    std::string key;
    bool legacy = false;  // it opens under the legacy derivation
};

bool is_identity(const std::string &key) { return key.starts_with("id:"); }
std::string identity_key(const Bytes &box_pk) { return "id:" + harness::hex(box_pk); }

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
                return {identity_key(Bytes(record.data() + oracle::box_pk_at, record.data() + oracle::box_pk_at + 32)),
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

// What a name holds in a folder: a key as judge gives it, or "" for nothing.
std::string held_at(const Folder &folder, const std::string &name)
{
    const auto found =
        std::find_if(folder.begin(), folder.end(), [&](const Entry &entry) { return entry.name == name; });
    return found == folder.end() ? std::string() : found->held.key;
}

// The folder as a look must leave it: every name with its kind, bytes (or a
// link's target), owner, mode, inode and change time, which moves with any
// chown, chmod, link or rename of the file, even one that changes nothing
// else.
struct Exact {
    std::string name, kind;
    Bytes bytes;
    struct stat st {};
};
using ExactFolder = std::vector<Exact>;

ExactFolder exact_look(const std::string &folder)
{
    ExactFolder entries;
    for (const auto &found : fs::directory_iterator(folder)) {
        Exact entry{found.path().filename().string(), harness::node_kind(found.path().string()), {}, {}};
        if (::lstat(found.path().c_str(), &entry.st) != 0)
            throw std::runtime_error("cannot look at " + found.path().string());
        if (entry.kind == "file")
            entry.bytes = harness::read_file(found.path().string()).value_or(Bytes{});
        else if (entry.kind == "link")
            entry.bytes = bytes_of(fs::read_symlink(found.path()).string());
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Exact &x, const Exact &y) { return x.name < y.name; });
    return entries;
}

// How `after` differs from `before`, in words; empty when not at all.
std::string exact_changes(const ExactFolder &before, const ExactFolder &after)
{
    std::string text;
    const auto add = [&](const std::string &change) { text += (text.empty() ? "" : ", ") + change; };
    std::map<std::string, const Exact *> was;
    for (const Exact &entry : before)
        was.emplace(entry.name, &entry);
    for (const Exact &entry : after) {
        const auto found = was.find(entry.name);
        if (found == was.end()) {
            add(entry.name + " appeared");
            continue;
        }
        const Exact &old = *found->second;
        was.erase(found);
        const auto what = [&](const char *field) { add(entry.name + ": " + field); };
        if (entry.kind != old.kind)
            what("another kind of node");
        else if (entry.st.st_ino != old.st.st_ino || entry.st.st_dev != old.st.st_dev)
            what("another file (inode)");
        if (entry.bytes != old.bytes)
            what("other bytes");
        if (entry.st.st_mode != old.st.st_mode)
            what("mode");
        if (entry.st.st_uid != old.st.st_uid || entry.st.st_gid != old.st.st_gid)
            what("owner");
        if (entry.st.st_nlink != old.st.st_nlink)
            what("link count");
        if (entry.st.st_ctim.tv_sec != old.st.st_ctim.tv_sec || entry.st.st_ctim.tv_nsec != old.st.st_ctim.tv_nsec)
            what("change time");
    }
    for (const auto &[name, entry] : was)
        add(name + " went");
    return text;
}

// Short names for what the files hold: those of the start folder as the
// table gives them, an identity first seen in a step of process A as a1,
// a2, ..., unknown bytes as junk1, ...
class Names {
public:
    void name(const std::string &key, const std::string &label) { labels_.emplace(key, label); }
    std::string of(const std::string &key, char who)
    {
        if (key.empty())
            return "nothing";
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

Bytes record_of(Seal seal)
{
    if (seal == Seal::current)
        return oracle::fresh_record();
    return peer::enroll(oracle::fresh_record(), the_peer(), planted_uuid);
}

Bytes sealed(Seal seal, const Bytes &record, const Keys &keys)
{
    switch (seal) {
    case Seal::current:
    case Seal::enrolled:
        return oracle::seal(record, keys.current, keys.nonce);
    case Seal::legacy:
        return oracle::seal(record, keys.legacy, keys.nonce);
    case Seal::other_device:
        break;
    }
    Bytes other_key(tarvpki::vault_key_size);
    randombytes_buf(other_key.data(), other_key.size());
    return oracle::seal(record, other_key, keys.nonce);
}

// A message in the container form seal writes and open reads: the 24-byte
// nonce, then crypto_box's output.
Bytes box(std::string_view message, const Bytes &to_pk, const Bytes &from_sk)
{
    Bytes container(crypto_box_NONCEBYTES + crypto_box_MACBYTES + message.size());
    randombytes_buf(container.data(), crypto_box_NONCEBYTES);
    if (crypto_box_easy(container.data() + crypto_box_NONCEBYTES,
                        reinterpret_cast<const unsigned char *>(message.data()), message.size(), container.data(),
                        to_pk.data(), from_sk.data()) != 0)
        throw std::runtime_error("cannot seal the peer's message");
    return container;
}

// The message in a container sealed by `from_pk` to the peer; nullopt when
// it does not open so.
std::optional<Bytes> unbox(const std::string &container, const Bytes &from_pk)
{
    if (container.size() < crypto_box_NONCEBYTES + crypto_box_MACBYTES)
        return std::nullopt;
    const auto *bytes = reinterpret_cast<const unsigned char *>(container.data());
    Bytes message(container.size() - crypto_box_NONCEBYTES - crypto_box_MACBYTES);
    if (crypto_box_open_easy(message.data(), bytes + crypto_box_NONCEBYTES, container.size() - crypto_box_NONCEBYTES,
                             bytes, from_pk.data(), the_peer().box_sk.data()) != 0)
        return std::nullopt;
    return message;
}

// The top-level "box_pk" of a JSON object, as a key of judge's form; empty
// when it is null or missing. Nested objects and string values are passed
// over.
std::string json_box_pk(const std::string &json)
{
    static constexpr std::string_view field = "\"box_pk\": \"";
    int depth = 0;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == '"') {
            if (depth == 1 && json.compare(i, field.size(), field) == 0) {
                const std::size_t value = i + field.size(), end = json.find('"', value);
                return end == std::string::npos ? std::string()
                                                : identity_key(harness::unhex(json.substr(value, end - value)));
            }
            // A string: its end is the next quote that no backslash escapes.
            for (++i; i < json.size() && json[i] != '"'; ++i)
                if (json[i] == '\\')
                    ++i;
        }
    }
    return {};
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

// Every process is stopped before main, so that the devices of a schedule
// start side by side; run_schedule then lets a probe on to its first
// rendezvous, one process after the other.
harness::Running launch(harness::Device &device, const std::string &prefix, const Process &process,
                        const std::string &input)
{
    device.environment = {"TARVRENDEZVOUS=" + prefix, "TARVRENDEZVOUS_AT_START=1"};
    device.capture_syslog = process.role == Role::look;
    device.syslog_file = prefix + ".syslog";
    std::vector<std::string> argv = process.argv;
    if (!input.empty())
        argv.push_back(input);
    return device.start(argv);
}

// What a process reads, written before it starts; empty for none.
std::string write_input(const harness::Device &device, char letter, const Process &process,
                        const Bytes &planted_vault_pk)
{
    const std::string path = device.root() + "/" + letter + ".in";
    switch (process.shows) {
    case Shows::sealing:
        harness::write_file(path, bytes_of(device_message));
        return path;
    case Shows::opening: {
        // To the Vault planted at Sone.9, or to no Vault of the device.
        Bytes to = planted_vault_pk, unused(crypto_box_SECRETKEYBYTES);
        if (to.empty()) {
            to.resize(crypto_box_PUBLICKEYBYTES);
            crypto_box_keypair(to.data(), unused.data());
        }
        harness::write_file(path, box(peer_message, to, the_peer().box_sk));
        return path;
    }
    case Shows::nothing:
    case Shows::status:
        break;
    }
    return {};
}

// One process of a schedule and its two FIFOs (see rendezvous.c).
class Side {
public:
    Side(harness::Device &device, char letter, const Process &process, const Bytes &planted_vault_pk)
        : letter_(letter), prefix_(device.root() + "/" + letter), ask_(make_fifo(prefix_ + ".ask", O_NONBLOCK)),
          go_(make_fifo(prefix_ + ".go", 0)),
          running_(launch(device, prefix_, process, write_input(device, letter, process, planted_vault_pk)))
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
    std::vector<std::string> syslog() const
    {
        std::vector<std::string> lines;
        std::ifstream in(prefix_ + ".syslog");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    char letter_;
    std::string prefix_;
    UniqueFd ask_, go_;
    harness::Running running_;
    std::string where_;
};

struct Step {
    char who;
    std::string where;     // the rendezvous it went on from
    Folder before, after;  // the folder before and after it
    std::string shown;     // the folder after it, for the report
};

// A point where more than one process stood, and which went on.
struct ChoicePoint {
    std::vector<unsigned> order;  // the standing processes, in the order the search takes them
    unsigned taken = 0;           // which of them went on (an index into order)
    bool preempts = false;        // the process of the step before stands: any but order[0] preempts it
};

struct Run {
    std::vector<ChoicePoint> choices;
    std::vector<Step> steps;
    std::vector<std::string> results;     // what each process did
    std::vector<std::string> lost;        // what is gone, and why it had to stay
    std::vector<std::string> look_changes;  // what a look changed or logged
    std::vector<std::string> presented;   // an identity shown that the command had not examined
    std::vector<std::string> broken;      // what a command that exited 0 had promised and not done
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

// The identity a command showed, as judge names it, and how it showed it;
// nullopt when it showed none. `identities`: every identity the folder held
// in the schedule, the candidates for the sender of a sealed message.
struct Shown {
    std::string key;  // empty: an identity no file of the schedule held
    std::string how;
    bool blames = false;  // open refused the message: a fault once it examined the message's Vault
};
std::optional<Shown> shown_identity(const Process &process, const harness::Result &result,
                                    const std::set<std::string> &identities, const std::string &recipient,
                                    std::vector<std::string> &faults)
{
    switch (process.shows) {
    case Shows::nothing:
        break;
    case Shows::status:
        if (std::string key = json_box_pk(result.out); !key.empty())
            return Shown{key, "printed as the Vault's box_pk"};
        break;
    case Shows::sealing:
        if (result.status != 0)
            break;
        for (const std::string &key : identities)
            if (const auto message = unbox(result.out, harness::unhex(key.substr(3)))) {
                if (*message != bytes_of(device_message))
                    faults.push_back("its output seals another message than the one it was given");
                return Shown{key, "sealed its message with"};
            }
        return Shown{"", "sealed its message with"};
    case Shows::opening:
        if (result.status == 0) {
            if (result.out != peer_message)
                faults.push_back("it printed something other than the peer's message");
            return Shown{recipient, "opened the peer's message with"};
        }
        // The message authenticates under the Vault it was sealed to: a
        // refusal that blames it is the verdict of another identity.
        if (result.err.find("TARVPKI_E_DECRYPT") != std::string::npos)
            return Shown{"", "refused the peer's message as not authenticating (TARVPKI_E_DECRYPT)", true};
        break;
    }
    return std::nullopt;
}

// A process's steps after its launch.
std::vector<const Step *> steps_of(const Run &run, char letter)
{
    std::vector<const Step *> own;
    for (const Step &step : run.steps)
        if (step.who == letter && step.where != "(launched)")
            own.push_back(&step);
    return own;
}

// The steps in which a command looked at the Vault it shows and loaded it:
// the step that brought it to its last load and the load itself, or,
// without a load, its last step (a look).
std::vector<const Step *> examining(const std::vector<const Step *> &own)
{
    const auto load =
        std::find_if(own.rbegin(), own.rend(), [](const Step *step) { return step->where == load_point; });
    if (load == own.rend())
        return own.empty() ? own : std::vector<const Step *>{own.back()};
    std::vector<const Step *> steps = {*load};
    if (std::next(load) != own.rend())
        steps.insert(steps.begin(), *std::next(load));
    return steps;
}

// Whether a command showed the identity Sone.9 held before the steps in
// which it examined and loaded it; the fault in words when not.
std::optional<std::string> shown_fault(const Shown &shown, const std::vector<const Step *> &own,
                                       const std::string &recipient, Names &names, char letter)
{
    for (const Step *step : examining(own)) {
        const std::string examined = held_at(step->before, tarvpki::vault_name);
        const std::string before =
            "before its step from " + step->where + " Sone.9 held " + names.of(examined, letter);
        if (shown.blames && examined == recipient)
            return shown.how + ", but " + before + ", the Vault it was sealed to";
        if (!shown.blames && (shown.key.empty() || examined != shown.key))
            return shown.how + " " +
                   (shown.key.empty() ? std::string("an identity no file held") : names.of(shown.key, letter)) +
                   ", but " + before;
    }
    return std::nullopt;
}

// Whether a command that exited 0 did what it promises; the fault in words
// when not.
std::optional<std::string> promise_fault(Promise promise, const std::vector<const Step *> &own, Names &names,
                                         char letter)
{
    if (promise != Promise::recovers)
        return std::nullopt;
    // What it recovered is what left Sone.8 in its own step.
    const auto moved = std::find_if(own.begin(), own.end(), [](const Step *step) {
        const std::string was = held_at(step->before, tarvpki::set_aside_name);
        return !was.empty() && held_at(step->after, tarvpki::set_aside_name) != was;
    });
    if (moved == own.end())
        return std::string("exited 0, but took nothing from Sone.8");
    const std::string recovered = held_at((*moved)->before, tarvpki::set_aside_name);
    const std::string left = held_at(own.back()->after, tarvpki::vault_name);
    if (left == recovered)
        return std::nullopt;
    return "exited 0 having brought back " + names.of(recovered, letter) + ", but Sone.9 held " +
           names.of(left, letter) + " when it ended";
}

Run run_schedule(const std::vector<Process> &processes, const Start &start, const std::vector<unsigned> &prefix,
                 const Keys &keys)
{
    harness::Device device;
    device.preloads = {TARVPKI_RENDEZVOUS_PRELOAD};
    device.timeout_seconds = 30;
    Names names;
    Bytes planted_vault_pk;
    for (const Planted &file : start.files) {
        const Bytes record = record_of(file.seal);
        const Bytes bytes = sealed(file.seal, record, keys);
        harness::write_file(device.state() + "/" + file.file, bytes, 0400);
        names.name(judge(bytes, keys).key, file.label);
        if (file.file == tarvpki::vault_name && file.seal != Seal::other_device)
            planted_vault_pk = oracle::slice(record, oracle::box_pk_at, crypto_box_PUBLICKEYBYTES);
    }
    // The identity the peer's message for open is sealed to.
    const std::string recipient = planted_vault_pk.empty() ? std::string() : identity_key(planted_vault_pk);

    // Everything in the folder before must still be somewhere at the end.
    std::map<std::string, std::string> claims;
    Folder now = look(device.state(), keys);
    ExactFolder exact_now = exact_look(device.state());
    std::set<std::string> identities;  // every identity a file held at some moment
    for (const Entry &entry : now) {
        claims.emplace(entry.held.key, "it was in the folder before");
        if (is_identity(entry.held.key))
            identities.insert(entry.held.key);
    }

    const std::size_t count = processes.size();
    Run run;
    std::vector<std::set<std::string>> written(count);  // identities that appeared in each one's steps
    const auto after = [&](unsigned who, const std::string &where) {
        const char letter = letters[who];
        Folder next = look(device.state(), keys);
        ExactFolder exact_next = exact_look(device.state());
        const std::set<std::string> before = keys_of(now);
        for (const Entry &entry : next)
            if (is_identity(entry.held.key)) {
                identities.insert(entry.held.key);
                if (!before.count(entry.held.key))
                    written[who].insert(entry.held.key);
            }
        if (processes[who].role == Role::look)
            if (const std::string changes = exact_changes(exact_now, exact_next); !changes.empty())
                run.look_changes.push_back(std::string(1, letter) + "'s step from " + where + " changed the folder: " +
                                           changes);
        run.steps.push_back({letter, where, now, next, show(next, names, letter)});
        now = std::move(next);
        exact_now = std::move(exact_next);
    };

    std::vector<std::unique_ptr<Side>> sides;
    for (unsigned who = 0; who < count; ++who)
        sides.push_back(std::make_unique<Side>(device, letters[who], processes[who], planted_vault_pk));
    // Before its first lock a probe opens the lock file, and creates it when
    // it is missing: beside a look, whose steps must leave the folder as it
    // was, that is a step of its own.
    const bool beside_look = std::any_of(processes.begin(), processes.end(),
                                         [](const Process &process) { return process.role == Role::look; });
    std::vector<bool> standing(count);
    for (unsigned who = 0; who < count; ++who) {
        standing[who] = sides[who]->settle();
        if (!standing[who] || sides[who]->where() != "start")
            throw std::runtime_error(std::string("process ") + letters[who] + " did not stop before main");
        if (processes[who].role == Role::probe && !beside_look)
            standing[who] = sides[who]->step();
        after(who, "(launched)");
    }
    std::size_t point = 0;
    std::optional<unsigned> last;
    while (std::find(standing.begin(), standing.end(), true) != standing.end()) {
        ChoicePoint choice;
        choice.preempts = last && standing[*last];
        if (choice.preempts)
            choice.order.push_back(*last);
        for (unsigned who = 0; who < count; ++who)
            if (standing[who] && !(choice.preempts && who == *last))
                choice.order.push_back(who);
        if (choice.order.size() > 1) {
            choice.taken = point < prefix.size() ? prefix[point] : 0;
            if (choice.taken >= choice.order.size())
                throw std::runtime_error("a replayed schedule took another course: the processes are not "
                                         "deterministic");
            run.choices.push_back(choice);
            ++point;
        }
        const unsigned who = choice.order[choice.taken];
        const std::string where = sides[who]->where();
        standing[who] = sides[who]->step();
        after(who, where);
        last = who;
    }
    if (point < prefix.size())
        throw std::runtime_error("a replayed schedule took another course: the processes are not deterministic");

    for (unsigned who = 0; who < count; ++who) {
        const char letter = letters[who];
        const Process &process = processes[who];
        const harness::Result result = sides[who]->finish();
        if (result.status >= 128)
            throw std::runtime_error(std::string("process ") + letter + " was killed: " + result.err);
        if (process.role == Role::probe) {
            if (result.status != 0)
                throw std::runtime_error(std::string("the probe of process ") + letter + " failed: " + result.err);
            for (const std::string &key : probe_stores(result))
                claims.emplace(key, std::string("its flush in ") + letter + " returned 1");
            run.results.push_back(std::string(1, letter) + " " + describe_probe(result, names, letter));
            continue;
        }
        if (process.role == Role::tool && result.status == 0)
            for (const std::string &key : written[who])
                claims.emplace(key, std::string(1, letter) + " exited 0 after writing it");
        run.results.push_back(std::string(1, letter) + " " + describe_tool(result));
        if (process.role == Role::look)
            for (const std::string &line : sides[who]->syslog())
                run.look_changes.push_back(std::string(1, letter) + " wrote to syslog: " + line);

        const std::vector<const Step *> own = steps_of(run, letter);
        std::vector<std::string> faults;
        if (const auto shown = shown_identity(process, result, identities, recipient, faults))
            if (auto fault = shown_fault(*shown, own, recipient, names, letter))
                faults.push_back(std::move(*fault));
        for (const std::string &fault : faults)
            run.presented.push_back(std::string(1, letter) + " " + fault);
        if (result.status == 0)
            if (auto fault = promise_fault(process.promise, own, names, letter))
                run.broken.push_back(std::string(1, letter) + " " + *fault);
    }

    const std::set<std::string> end = keys_of(now);
    for (const auto &[key, why] : claims)
        if (!end.count(key))
            run.lost.push_back(names.of(key, '?') + " (" + why + ")");
    return run;
}

std::string spelled_out(const Run &run, std::size_t count)
{
    std::string order;
    for (std::size_t i = count; i < run.steps.size(); ++i)
        order += std::string(order.empty() ? "" : " ") + run.steps[i].who;
    std::string text = "  schedule " + order + ":\n";
    for (const std::string &what : run.lost)
        text += "    loses " + what + "\n";
    for (const std::string &what : run.look_changes)
        text += "    look: " + what + "\n";
    for (const std::string &what : run.presented)
        text += "    shows: " + what + "\n";
    for (const std::string &what : run.broken)
        text += "    promise: " + what + "\n";
    for (const Step &step : run.steps)
        text += "    " + std::string(1, step.who) + " " + step.where + " -> " + step.shown + "\n";
    for (const std::string &result : run.results)
        text += "    " + result + "\n";
    return text;
}

}  // namespace

const peer::Peer &the_peer()
{
    static const peer::Peer p = peer::make_peer();
    return p;
}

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
    return {title, argv, Role::probe, Shows::nothing, Promise::nothing};
}

Process tool(const std::string &title, const std::vector<std::string> &argv, Shows shows, Promise promise)
{
    return {title, argv, Role::tool, shows, promise};
}

Process look(const std::string &title, const std::vector<std::string> &argv, Shows shows)
{
    return {title, argv, Role::look, shows, Promise::nothing};
}

Outcome explore(const std::vector<Process> &processes, const Start &start, Bound bound)
{
    if (processes.size() < 2 || processes.size() > max_processes)
        throw std::runtime_error("the explorer orders two or three processes");
    const Keys &keys = device_keys();
    Outcome outcome;
    std::string faulty;
    // The schedules to run, by their preemptions: a schedule is the choices
    // of a prefix, and the first process at every point after it. A run
    // spawns the schedules that differ from it first at its prefix's last
    // point (the next process there) or at a later point (the second one
    // there), each once; none has fewer preemptions than the run, so taking
    // the fewest first runs them in that order.
    std::map<unsigned, std::deque<std::vector<unsigned>>> pending = {{0, {{}}}};
    while (!pending.empty()) {
        if (outcome.schedules == bound.schedules) {
            outcome.bounded = true;
            break;
        }
        const unsigned preemptions = pending.begin()->first;
        const std::vector<unsigned> prefix = std::move(pending.begin()->second.front());
        pending.begin()->second.pop_front();
        if (pending.begin()->second.empty())
            pending.erase(pending.begin());

        const Run run = run_schedule(processes, start, prefix, keys);
        ++outcome.schedules;
        for (const Step &step : run.steps)
            outcome.points.insert(step.where);
        outcome.losing += !run.lost.empty();
        outcome.changed_by_look += !run.look_changes.empty();
        outcome.presenting_other += !run.presented.empty();
        outcome.broken_promises += !run.broken.empty();
        if (!run.lost.empty() || !run.look_changes.empty() || !run.presented.empty() || !run.broken.empty())
            faulty += spelled_out(run, processes.size());

        const std::vector<ChoicePoint> &choices = run.choices;
        const auto spawn = [&](std::size_t at, unsigned taken, unsigned cost) {
            std::vector<unsigned> next;
            for (std::size_t i = 0; i < at; ++i)
                next.push_back(choices[i].taken);
            next.push_back(taken);
            pending[cost].push_back(std::move(next));
        };
        // The next process at the prefix's last point costs what the one
        // taken there did; the second one at a later point, a preemption
        // where it preempts.
        if (!prefix.empty() && prefix.back() + 1 < choices[prefix.size() - 1].order.size())
            spawn(prefix.size() - 1, prefix.back() + 1, preemptions);
        for (std::size_t at = prefix.size(); at < choices.size(); ++at)
            spawn(at, 1, preemptions + (choices[at].preempts ? 1 : 0));
    }
    if (outcome.bounded) {
        outcome.complete_preemptions = static_cast<int>(pending.begin()->first) - 1;
        for (const auto &[preemptions, prefixes] : pending)
            outcome.left_out += static_cast<unsigned>(prefixes.size());
    }

    std::string title;
    for (std::size_t who = 0; who < processes.size(); ++who)
        title += std::string(who ? " | " : "") + letters[who] + " " + processes[who].title;
    std::string bounded;
    if (outcome.bounded)
        bounded = " (bounded at " + std::to_string(bound.schedules) + ", fewest preemptions first: " +
                  (outcome.complete_preemptions < 0
                       ? std::string("not every schedule without a preemption ran")
                       : "every schedule with at most " + std::to_string(outcome.complete_preemptions) +
                             " preemptions ran") +
                  ", and " + std::to_string(outcome.left_out) + " alternatives were not taken)";
    outcome.report = "explorer: " + title + " | from " + start.title + ": " + std::to_string(outcome.schedules) +
                     " schedules" + bounded + ", " + std::to_string(outcome.losing) +
                     " losing an identity or a file, " + std::to_string(outcome.changed_by_look) +
                     " with a look changing the folder or syslog, " + std::to_string(outcome.presenting_other) +
                     " with a command showing an identity it had not examined, " +
                     std::to_string(outcome.broken_promises) + " with a command exiting 0 short of its promise\n" +
                     faulty;
    return outcome;
}

}  // namespace explorer
