// SPDX-License-Identifier: ISC
// The installed tarvpki command's files and input, run inside the simulated
// device: output files put in place whole, bounded input, checked writes,
// strict key files and Z85 text, and status --json against its schema.
#include "tarvpki_command.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using harness::hex;
using migration::folder_names;

namespace {

namespace fs = std::filesystem;
using namespace tarvpki_command;

// In a cross build the device's host shell hands the target's preloads to the
// first program of the command, so a host program in front of tarvpki (a
// shell, setpriv, script) would print the loader's complaints about them.
constexpr const char *host_programs_skip = "host programs in front of an emulated command load its preloads";

std::vector<std::string> names_in(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

unsigned mode_of(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

struct OutputCase {
    const char *name;
    std::function<void(const std::string &out, const Scratch &)> plant;  // what lies at OUT first
    const char *fault;  // TARVFAULT of the fault preload, or nullptr
    int status;
    bool written;  // OUT is a regular file of mode 0600 holding the message
};

TEST(TarvpkiOutput, OutputFilesAreWrittenWholeAndPutInPlace)
{
    const auto file = [](const std::string &path, unsigned mode) {
        harness::write_file(path, Bytes{'o', 'l', 'd'}, mode);
    };
    const std::vector<OutputCase> cases = {
        {"new file", [](const std::string &, const Scratch &) {}, nullptr, 0, true},
        {"existing file of mode 0644", [&](const std::string &out, const Scratch &) { file(out, 0644); }, nullptr, 0,
         true},
        {"link to another file",
         [&](const std::string &out, const Scratch &s) {
             file(s.path("victim"), 0644);
             fs::create_symlink(s.path("victim"), out);
         },
         nullptr, 0, true},
        // The command's first write is the output file's.
        {"the write fails", [&](const std::string &out, const Scratch &) { file(out, 0644); }, "write:1:EIO", 1,
         false},
        {"a short write is carried on", [](const std::string &, const Scratch &) {}, "write:1:SHORT", 0, true},
        {"fsync fails", [&](const std::string &out, const Scratch &) { file(out, 0644); }, "fsync:0:EIO", 1, false},
        {"putting it in place fails", [&](const std::string &out, const Scratch &) { file(out, 0644); },
         "rename:1:EIO", 1, false},
        {"a folder at the name", [](const std::string &out, const Scratch &) { fs::create_directory(out); }, nullptr,
         1, false},
        // Opening a FIFO to write blocks until a reader comes; replacing it
        // takes another program's channel.
        {"a FIFO at the name", [](const std::string &out, const Scratch &) { ASSERT_TRUE(harness::make_fifo(out)); },
         nullptr, 1, false},
        // A system's link, such as /dev/stdout or a device's name, stays.
        {"a link to a device", [](const std::string &out, const Scratch &) { fs::create_symlink("/dev/null", out); },
         nullptr, 1, false},
        {"a link to a FIFO",
         [](const std::string &out, const Scratch &s) {
             ASSERT_TRUE(harness::make_fifo(s.path("fifo")));
             fs::create_symlink(s.path("fifo"), out);
         },
         nullptr, 1, false},
        {"a link that leads nowhere",
         [](const std::string &out, const Scratch &s) { fs::create_symlink(s.path("nothing"), out); }, nullptr, 1,
         false},
    };
    const std::string message = "the opened plaintext";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Enrolled enrolled;
        const Scratch &scratch = enrolled.scratch;
        harness::write_file(scratch.path("sealed"), sealed_for(enrolled, message));
        fs::create_directory(scratch.path("o"));
        const std::string out = scratch.path("o/out");
        c.plant(out, scratch);
        const auto victim = migration::snapshot(scratch.path("victim"));
        const auto before = migration::snapshot(out);
        const unsigned mode_before = mode_of(out);
        if (c.fault != nullptr)
            enrolled.device.with_faults_from_start(c.fault);

        const auto r = run(enrolled.device, {"open", "-o", out, scratch.path("sealed")});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(names_in(scratch.path("o")), Args{"out"}) << "no temporary file left beside it";
        EXPECT_EQ(migration::snapshot(scratch.path("victim")), victim) << "a link is replaced, never followed";
        if (c.written) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(harness::read_file(out), Bytes(message.begin(), message.end()));
            EXPECT_EQ(mode_of(out), S_IFREG | 0600);
        } else {
            expect_one_line(r, "tarvpki open: ");
            EXPECT_EQ(migration::snapshot(out), before);
            EXPECT_EQ(mode_of(out), mode_before);
            if (c.fault == nullptr) {
                EXPECT_NE(r.err.find("(for standard output give -o -)"), std::string::npos) << r.err;
            }
        }
    }
}

// -o /dev/stdout names standard output through the system's link: the link
// is never replaced by a file of the command's, whatever standard output is
// (here a file, as a shell's redirection makes it).
TEST(TarvpkiOutput, TheSystemsLinksToTheStandardStreamsAreNeverReplaced)
{
    if (harness::emulated())
        GTEST_SKIP() << host_programs_skip;
    Enrolled enrolled;
    const std::string four = enrolled.scratch.write("four", "abcd");
    for (const char *stream : {"/dev/stdout", "/dev/stderr"}) {
        SCOPED_TRACE(stream);
        const auto r = enrolled.device.run_behind(
            {"/bin/sh", "-c", "\"$@\"; status=$?; [ -L \"$0\" ] && echo \"$0 is a link\"; exit $status", stream},
            {tarvpki_command::tarvpki, "z85", "encode", "-o", stream, four});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, std::string(stream) + " is a link\n");
        expect_one_line(r, "tarvpki z85 encode: " + std::string(stream) + " is a link to ");
        EXPECT_NE(r.err.find("(for standard output give -o -)"), std::string::npos) << r.err;
    }
}

// A key file may be the only copy of a peer's keys: keygen never puts its new
// keys in place of what is at the name, nor of what a link there points to,
// nor of a file that appears there while keygen stands before its rename.
TEST(TarvpkiOutput, KeygenNeverReplacesWhatIsAtItsName)
{
    struct Case {
        const char *name;
        std::function<void(const Device &, const Scratch &)> plant;
        bool meanwhile;  // planted while keygen stands before its rename, else before it starts
        std::string says;
    };
    const std::string exists = " exists, and keygen never overwrites a key file";
    const std::vector<Case> cases = {
        {"an earlier key file",
         [](const Device &d, const Scratch &s) {
             ASSERT_EQ(run(d, {"peer", "keygen", s.path("o/peer.key")}).status, 0);
         },
         false, exists},
        {"a link to another key file",
         [](const Device &d, const Scratch &s) {
             ASSERT_EQ(run(d, {"peer", "keygen", s.path("victim")}).status, 0);
             fs::create_symlink(s.path("victim"), s.path("o/peer.key"));
         },
         false, exists},
        {"a key file that appears meanwhile",
         [](const Device &, const Scratch &s) { harness::write_file(s.path("o/peer.key"), Bytes{'t', 'h', 'e', 'm'}); },
         true, " appeared meanwhile and is kept as it is: nothing was written"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        Scratch scratch;
        fs::create_directory(scratch.path("o"));
        if (!c.meanwhile)
            c.plant(device, scratch);
        const std::string key = scratch.path("o/peer.key");
        const auto before = migration::snapshot(key);
        const auto victim = migration::snapshot(scratch.path("victim"));
        migration::FileSnapshot planted;

        const Args keygen = {tarvpki_command::tarvpki, "peer", "keygen", key};
        const auto r = c.meanwhile ? run_interrupted(device, keygen, pause_at("rename", 1),
                                                     [&] {
                                                         c.plant(device, scratch);
                                                         planted = migration::snapshot(key);
                                                     })
                                   : device.run(keygen);
        EXPECT_EQ(r.status, 1) << r.err;
        expect_one_line(r, "tarvpki peer keygen: " + key + c.says);
        EXPECT_EQ(r.out, "") << "no keys printed for a key file that was not written";
        EXPECT_EQ(migration::snapshot(key), c.meanwhile ? planted : before);
        EXPECT_EQ(migration::snapshot(scratch.path("victim")), victim);
        EXPECT_EQ(names_in(scratch.path("o")), Args{"peer.key"}) << "no temporary file left beside it";
    }
}

// A message goes to a terminal as it is when it is printable UTF-8 text;
// anything the terminal could take for a control (an escape sequence, a
// control character, malformed UTF-8, text reordering) only with -o -.
TEST(TarvpkiOutput, BinaryOutputGoesToATerminalOnlyWhenAskedFor)
{
    if (harness::emulated())
        GTEST_SKIP() << host_programs_skip;
    if (::access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "no script(1) to give the command a terminal";
    Enrolled enrolled;
    const auto sealed = [&](const std::string &name, const std::string &message) {
        harness::write_file(enrolled.scratch.path(name), sealed_for(enrolled, message));
        return enrolled.scratch.path(name);
    };
    const std::string text = sealed("text", "on a terminal\n\ttabbed, and CRLF\r\n");
    const std::string utf8 = sealed("utf8", "gr\xc3\xbc\xc3\x9f" "e, \xe4\xb8\x96\xe7\x95\x8c\n");
    const std::string escape = sealed("escape", "title\x1b]0;owned\x07\n");
    const std::string binary = sealed("binary", std::string("\x00\x01\xff\xfe", 4));
    const std::string overlong = sealed("overlong", "\xc0\xaf");
    const std::string reordered = sealed("reordered", "abc\xe2\x80\xae" "def");
    const std::string c1 = sealed("c1", "\xc2\x9b" "31m");
    const std::string bare_cr = sealed("cr", "over\rwrite");
    const std::string message = enrolled.scratch.write("m", "hi");
    struct Case {
        Args args;
        int status;
        std::string shows;  // on the terminal
    };
    const std::vector<Case> cases = {
        {{"open", text}, 0, "on a terminal"},
        {{"open", utf8}, 0, "gr\xc3\xbc\xc3\x9f" "e"},
        {{"open", escape}, 64, "the message is binary and standard output is a terminal"},
        {{"open", binary}, 64, "the message is binary"},
        {{"open", overlong}, 64, "the message is binary"},
        {{"open", reordered}, 64, "the message is binary"},
        {{"open", c1}, 64, "the message is binary"},
        {{"open", bare_cr}, 64, "the message is binary"},
        {{"open", "-o", "-", binary}, 0, ""},
        {{"seal", message}, 64, "the output is binary and standard output is a terminal"},
        {{"seal", "--z85", message}, 0, ""},
        {{"z85", "decode", "-"}, 64, "the output is binary and standard output is a terminal"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Args argv = {tarvpki_command::tarvpki};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // script(1) runs the command (its words joined: none has a space) on
        // a new terminal and exits with its status.
        const auto r = enrolled.device.run_behind(
            {"/bin/sh", "-c", "exec /usr/bin/script -qec \"$* </dev/null\" /dev/null", "sh"}, argv);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
        if (c.status == 64) {
            EXPECT_EQ(r.out.find("owned"), std::string::npos) << "nothing of it reached the terminal";
        }
    }
}

TEST(TarvpkiOutput, AFailedWriteToStandardOutputFailsTheCommand)
{
    if (harness::emulated())
        GTEST_SKIP() << host_programs_skip;
    Enrolled enrolled;
    const Scratch &scratch = enrolled.scratch;
    const std::string four = scratch.write("four", "abcd");
    const std::vector<Args> commands = {{"status"}, {"status", "--json"}, {"--help"}, {"--version"},
                                        {"seal", "--z85", four}, {"z85", "encode", four},
                                        {"peer", "keygen", scratch.path("peer.key")}};
    for (const auto &command : commands) {
        SCOPED_TRACE(command[0]);
        Args argv = {tarvpki_command::tarvpki};
        argv.insert(argv.end(), command.begin(), command.end());
        const auto r = enrolled.device.run_behind({"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"}, argv);
        EXPECT_EQ(r.status, 1);
        expect_one_line(r, "tarvpki");
        EXPECT_NE(r.err.find("cannot write standard output: No space left on device"), std::string::npos) << r.err;
    }
}

TEST(TarvpkiInput, InputBeyondTheLibrarysBoundsIsRefusedBeforeItIsRead)
{
    Enrolled enrolled;
    const Scratch &scratch = enrolled.scratch;
    // Sparse files: nothing of them is stored, or read.
    const auto sparse = [&](const std::string &name, std::uintmax_t size) {
        std::ofstream(scratch.path(name)).close();
        fs::resize_file(scratch.path(name), size);
        return scratch.path(name);
    };
    struct Case {
        Args args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"seal", sparse("message", 4294967280u)},
         "tarvpki seal: TARVPKI_E_MESSAGE_TOO_LONG (19): the message is 2^32 - 16 bytes or longer: "},
        {{"open", "-o", "-", sparse("container", 24 + 4294967296u)},
         "tarvpki open: TARVPKI_E_BAD_CIPHERTEXT_LEN (24): "},
        {{"peer", "seal", "--key", scratch.write("key", ""), "--to", hex(enrolled.p.box_pk), "-o", "-",
          scratch.path("message")},
         "tarvpki peer seal: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto r = run(enrolled.device, c.args);
        EXPECT_EQ(r.status, 65) << r.err;
        expect_one_line(r, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(TarvpkiInput, InputThatMemoryCannotHoldFailsInOneLine)
{
    if (harness::emulated())
        GTEST_SKIP() << "an emulator shares the address space limit of the program it runs";
    Enrolled enrolled;
    const auto limit = enrolled.device.probe({"limit-as:0"});
    ASSERT_EQ(limit.status, 0) << limit.err;
    if (limit.line("limit-as")["applied"] == "0")
        GTEST_SKIP() << "no address space limit under " << limit.line("limit-as")["reason"];
    // 300 MB on standard input under a 128 MiB address space.
    const auto r = enrolled.device.run_behind(
        {"/bin/sh", "-c", "ulimit -v 131072 && head -c 300000000 /dev/zero | exec \"$@\" seal -o -", "sh"},
        {tarvpki_command::tarvpki});
    EXPECT_EQ(r.status, 1) << r.err;
    expect_one_line(r, "tarvpki seal: cannot allocate the memory to read standard input");
    EXPECT_EQ(r.out, "");
}

// A key file that does not say its size (a pipe, a device such as /dev/zero)
// is read no further than one byte past its limit: what the command left in
// the pipe shows how much it took.
TEST(TarvpkiInput, AKeyFileOfNoSizeIsReadNoFurtherThanItsLimit)
{
    if (harness::emulated())
        GTEST_SKIP() << host_programs_skip;
    Enrolled enrolled;
    const std::string message = enrolled.scratch.write("m", "hi");
    constexpr unsigned sent = 100000, limit = 1024;
    for (const char *command : {"seal", "open"}) {
        SCOPED_TRACE(command);
        const auto r = enrolled.device.run_behind(
            {"/bin/sh", "-c",
             "head -c " + std::to_string(sent) +
                 " /dev/zero | { \"$@\"; status=$?; echo \"left=$(wc -c)\"; exit $status; }",
             "sh"},
            {tarvpki_command::tarvpki, "peer", command, "--key", "/dev/stdin",
             std::string(command) == "seal" ? "--to" : "--from", hex(enrolled.p.box_pk), "-o", "-", message});
        EXPECT_EQ(r.status, 65) << r.err;
        expect_one_line(r, "tarvpki peer " + std::string(command) + ": /dev/stdin is longer than " +
                               std::to_string(limit) + " bytes");
        ASSERT_TRUE(r.out.starts_with("left=")) << r.out;
        EXPECT_GE(std::stoul(r.out.substr(5)), sent - limit - 1) << "read past the limit";
    }
}

TEST(TarvpkiInput, KeyFilesOtherThanKeygensAreRefused)
{
    Device device;
    Scratch scratch;
    const auto keygen = run(device, {"peer", "keygen", scratch.path("peer.key")});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    const auto bytes = *harness::read_file(scratch.path("peer.key"));
    const std::string good(bytes.begin(), bytes.end());
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < good.size();) {
        const std::size_t end = good.find('\n', at);
        lines.push_back(good.substr(at, end - at + 1));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    ASSERT_TRUE(lines[1].starts_with("box_sk: "));
    ASSERT_TRUE(lines[2].starts_with("sign_pk: "));
    const auto join = [](const std::vector<std::string> &parts) {
        std::string text;
        for (const auto &part : parts)
            text += part;
        return text;
    };
    Scratch other_scratch;
    ASSERT_EQ(run(device, {"peer", "keygen", other_scratch.path("other.key")}).status, 0);
    const auto other_bytes = *harness::read_file(other_scratch.path("other.key"));
    const std::string other(other_bytes.begin(), other_bytes.end());
    const std::string other_box_pk = other.substr(0, 49);
    const std::string other_sign_pk = other.substr(other.find("sign_pk: "), 50);
    ASSERT_TRUE(other_sign_pk.ends_with("\n") && other_sign_pk != lines[2]) << other_sign_pk;
    struct Case {
        const char *name;
        std::string text;
        std::string says;  // what is wrong, naming the line
    };
    const std::vector<Case> cases = {
        {"one field four times", join({lines[1], lines[1], lines[1], lines[1]}), "line 2: box_sk again (first on line 1)"},
        {"a field missing", join({lines[0], lines[1], lines[2]}), "no line for sign_sk"},
        {"a field twice", join({lines[0], lines[1], lines[2], lines[3], lines[0]}),
         "line 5: box_pk again (first on line 1)"},
        {"an unknown line", join({lines[0], lines[1], lines[2], lines[3], "comment: x\n"}), "line 5: not \"name: value\""},
        {"an empty line", join({lines[0], "\n", lines[1], lines[2], lines[3]}), "line 2: not \"name: value\""},
        {"a value cut short", join({lines[0], lines[1].substr(0, 20) + "\n", lines[2], lines[3]}),
         "line 2: the value is not the Z85 of 32 bytes"},
        {"a value outside the alphabet", join({lines[0], "box_sk: " + std::string(40, '~') + "\n", lines[2], lines[3]}),
         "line 2: the value is not the Z85 of 32 bytes"},
        {"a public key of other keys", join({other_box_pk, lines[1], lines[2], lines[3]}),
         "line 1: box_pk is not the public key of box_sk"},
        {"a signing public key of other keys", join({lines[0], lines[1], other_sign_pk, lines[3]}),
         "line 3: sign_pk is not the public key in sign_sk"},
        {"the last line unended", good.substr(0, good.size() - 1), "line 4: the last line does not end with a newline"},
        {"empty", "", "it is empty"},
    };
    const std::string device_box = hex(peer::make_peer().box_pk);
    const std::string message = scratch.write("m", "hi");
    const Args good_seal = {"peer", "seal", "--key", scratch.path("peer.key"), "--to", device_box, "-o", "-", message};
    EXPECT_EQ(run(device, good_seal).status, 0) << "the key file of keygen itself is taken";
    for (const auto &[name, text, says] : cases) {
        SCOPED_TRACE(name);
        const std::string key = scratch.write("bad.key", text);
        for (const char *command : {"seal", "open"}) {
            const auto r = run(device, {"peer", command, "--key", key, std::string(command) == "seal" ? "--to" : "--from",
                                        device_box, "-o", "-", message});
            EXPECT_EQ(r.status, 65) << r.err;
            expect_one_line(r, "tarvpki peer " + std::string(command) + ": " + key +
                                   " is not a key file of tarvpki peer keygen: " + says);
            EXPECT_EQ(r.out, "");
        }
    }
}

struct Z85Case {
    const char *name;
    Args command;
    std::string input;
    int status;
    std::string out;
};

TEST(TarvpkiInput, Z85SubcommandsTakeExactlyTheirInput)
{
    // "HelloWorld" is the Z85 of 86 4f d2 6f b5 59 f7 5b.
    const std::string hello = "\x86\x4f\xd2\x6f\xb5\x59\xf7\x5b";
    // The commands work on parts of 64 KiB: an input of three parts and a
    // piece, and a text whose refused character lies in its last part.
    Bytes long_bytes(3 * 65536 + 1004);
    for (std::size_t i = 0; i < long_bytes.size(); ++i)
        long_bytes[i] = static_cast<unsigned char>(i * 131 + i / 251);
    const std::string long_input(long_bytes.begin(), long_bytes.end());
    const std::string long_text = tarvpki_command::z85(long_bytes);
    std::string long_text_with_space = long_text;
    long_text_with_space[long_text.size() - 700] = ' ';
    const std::vector<Z85Case> cases = {
        {"encode takes a newline as a byte", {"z85", "encode"}, "abc\n", 0, tarvpki_command::z85({'a', 'b', 'c', '\n'}) + "\n"},
        {"encode refuses 5 bytes ending in a newline", {"z85", "encode"}, "abcd\n", 65, ""},
        {"encode of nothing", {"z85", "encode"}, "", 0, "\n"},
        {"decode", {"z85", "decode", "-o", "-"}, "HelloWorld", 0, hello},
        {"decode drops one newline", {"z85", "decode", "-o", "-"}, "HelloWorld\n", 0, hello},
        {"decode drops one CRLF", {"z85", "decode", "-o", "-"}, "HelloWorld\r\n", 0, hello},
        {"decode refuses two newlines", {"z85", "decode", "-o", "-"}, "HelloWorld\n\n", 65, ""},
        {"decode refuses commas", {"z85", "decode", "-o", "-"}, ",,,,,", 65, ""},
        {"decode refuses a space", {"z85", "decode", "-o", "-"}, "Hello orld", 65, ""},
        {"decode refuses a group above 2^32 - 1", {"z85", "decode", "-o", "-"}, "%%%%%", 65, ""},
        {"encode of several parts", {"z85", "encode"}, long_input, 0, long_text + "\n"},
        {"decode of several parts", {"z85", "decode", "-o", "-"}, long_text, 0, long_input},
        {"decode refuses a space in its last part", {"z85", "decode", "-o", "-"}, long_text_with_space, 65, ""},
    };
    Device device;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        Args args = c.command;
        args.push_back(scratch.write("in", c.input));
        const auto r = run(device, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.status != 0)
            expect_one_line(r, "tarvpki z85 ");
    }
}

// Validates one JSON text against the installed schema with Debian's
// python3-jsonschema; the validator's complaint, or empty when it is valid.
std::string schema_complaint(const Scratch &scratch, const std::string &json)
{
    const std::string schema = std::string(TARVPKI_STAGE_DIR) + "/share/doc/tarvpki/tarvpki-status.schema.json";
    const std::string instance = scratch.write("status.json", json);
    const std::string script =
        "import json, sys, jsonschema\n"
        "schema = json.load(open(sys.argv[1]))\n"
        "jsonschema.Draft202012Validator.check_schema(schema)\n"
        "jsonschema.Draft202012Validator(schema).validate(json.load(open(sys.argv[2])))\n";
    const std::string command = "/usr/bin/python3 -c '" + script + "' '" + schema + "' '" + instance + "' 2>&1";
    std::string complaint;
    if (std::FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            complaint.append(buffer, n);
        if (::pclose(pipe) == 0)
            return {};
    }
    return complaint.empty() ? "the validator did not run" : complaint;
}

// Runs tarvpki as root without the capabilities that pass over file modes,
// so that a Vault of mode 0000 cannot be opened: a real permission error in
// any device, also one inside a user namespace.
const Args without_dac = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-all"};

struct JsonState {
    const char *name;
    std::function<void(Device &)> prepare;
    int status;
    std::string vault;   // the "vault" field's value
    bool keys;           // the Vault's public keys are shown (it opens)
    bool activated;      // the peer's keys and the UUID are shown
    const char *error;   // "error": its name, or nullptr for null
    int reason;          // "reason": its code, or 0 for null
    Args host = {};      // host programs in front of tarvpki
};

TEST(TarvpkiStatus, JsonOfEveryStateFollowsTheSchemaWithEveryField)
{
    const peer::Peer p = peer::make_peer();
    harness::Identity other;
    other.serial = "TV0042-0009-Z";
    const auto plant = [](const Device &d, const Bytes &file) { harness::write_file(d.vault_path(), file, 0400); };
    const std::vector<JsonState> states = {
        {"no Vault", [](Device &) {}, 0, "absent", false, false, nullptr, 0},
        {"not activated", [](Device &d) { peer::plant(d, oracle::fresh_record()); }, 0, "current", true, false,
         nullptr, 0},
        {"activated", [&](Device &d) { peer::plant(d, peer::enroll(oracle::fresh_record(), p, uuid)); }, 0, "current",
         true, true, nullptr, 0},
        {"legacy", [&](Device &d) { plant(d, migration::legacy_file(d.id, oracle::fresh_record())); }, 2, "legacy",
         true, false, nullptr, 0},
        {"sealed on another device", [&](Device &d) { plant(d, migration::current_file(other, oracle::fresh_record())); },
         2, "unreadable", false, false, nullptr, VAULT_E_DECRYPT},
        {"100 bytes", [&](Device &d) { plant(d, Bytes(100, 0x5a)); }, 2, "unreadable", false, false, nullptr,
         VAULT_E_SIZE},
        {"a folder", [](Device &d) { fs::create_directory(d.vault_path()); }, 2, "unreadable", false, false,
         "VAULT_E_NOT_REGULAR", VAULT_E_NOT_REGULAR},
        {"a FIFO at the path", [](Device &d) { ASSERT_TRUE(harness::make_fifo(d.vault_path())); }, 2, "unreadable",
         false, false, "VAULT_E_NOT_REGULAR", VAULT_E_NOT_REGULAR},
        {"permission denied",
         [](Device &d) {
             peer::plant(d, oracle::fresh_record());
             fs::permissions(d.vault_path(), fs::perms::none);
         },
         77, "inaccessible", false, false, nullptr, VAULT_E_OPEN, without_dac},
        {"the Vault's examination fails",
         [](Device &d) {
             peer::plant(d, oracle::fresh_record());
             // No lock file yet: the first fstat is the Vault file's.
             d.with_faults_from_start("fstat:1:EIO");
         },
         1, "unreadable", false, false, "VAULT_E_STAT", VAULT_E_STAT},
    };
    for (const bool hex_keys : {false, true}) {
        for (const auto &s : states) {
            SCOPED_TRACE(std::string(s.name) + (hex_keys ? ", hex" : ", Z85"));
            if (!s.host.empty() && harness::emulated())
                continue;  // host_programs_skip
            Device device;
            Scratch scratch;
            harness::write_file(device.set_aside_path(), Bytes{1, 2, 3}, 0400);
            const Bytes replaced = migration::current_file(device.id, oracle::fresh_record());
            harness::write_file(device.state() + "/Sone.9.replaced", replaced, 0400);
            harness::write_file(device.state() + "/Sone.8.20261224T101500Z", Bytes{4}, 0400);
            s.prepare(device);
            Args args = {tarvpki_command::tarvpki, "status", "--json"};
            if (hex_keys)
                args.push_back("--hex");
            const auto r = device.run_behind(s.host, args);
            EXPECT_EQ(r.status, s.status) << r.out << r.err;
            ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
            EXPECT_EQ(schema_complaint(scratch, r.out), "") << r.out;
            const auto has = [&](const std::string &pair) { return r.out.find(pair) != std::string::npos; };
            // The Vault's own fields come before the files beside it, which
            // have fields of the same names.
            const std::string own = r.out.substr(0, r.out.find(", \"set_aside_vault\""));
            const auto has_own = [&](const std::string &pair) { return own.find(pair) != std::string::npos; };
            EXPECT_TRUE(has("\"format\": 1, \"vault\": \"" + s.vault + "\"")) << r.out;
            EXPECT_TRUE(has("\"set_aside\": true")) << r.out;
            EXPECT_TRUE(has("\"set_aside_vault\": {\"path\": \"/.system_info/Sone.8\", \"vault\": \"unreadable\", "
                            "\"reason\": {\"code\": 58,"))
                << r.out;
            EXPECT_TRUE(has("\"replaced\": {\"path\": \"/.system_info/Sone.9.replaced\", \"vault\": \"current\", "))
                << r.out;
            EXPECT_TRUE(has("\"copies\": [\"Sone.8.20261224T101500Z\"]")) << r.out;
            EXPECT_TRUE(has("\"lock\": {\"state\": ")) << r.out;
            EXPECT_TRUE(has(std::string("\"encoding\": \"") + (hex_keys ? "hex" : "z85") + "\"")) << r.out;
            EXPECT_EQ(has_own("\"box_pk\": null"), !s.keys) << r.out;
            EXPECT_EQ(has_own("\"activated\": null"), !s.keys) << r.out;
            EXPECT_EQ(has_own("\"peer_box_pk\": null"), !s.activated) << r.out;
            EXPECT_EQ(has("\"uuid\": \"" + uuid + "\""), s.activated) << r.out;
            EXPECT_EQ(has_own("\"error\": null"), s.error == nullptr) << r.out;
            if (s.error != nullptr) {
                EXPECT_TRUE(has(std::string("\"error\": {\"code\": ")) && has(std::string("\"name\": \"") + s.error + "\""))
                    << r.out;
            }
            EXPECT_EQ(has_own("\"reason\": null"), s.reason == 0) << r.out;
            if (s.reason != 0) {
                EXPECT_TRUE(has_own("\"reason\": {\"code\": " + std::to_string(s.reason) + ",")) << r.out;
            }
        }
    }
}

// Runs each command that meets a Vault of mode 0000 behind the host
// programs of `prefix`, as `program`: refused in one line, nothing changed.
void expect_permission_denied(const Args &prefix, const std::string &program)
{
    struct Case {
        const char *name;
        Args command;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"status", {"status"}, 77, "tarvpki status: permission denied reading /.system_info/Sone.9"},
        {"seal", {"seal", "-o", "-"}, 77, "tarvpki seal: permission denied reading /.system_info/Sone.9"},
        {"migrate --check", {"migrate", "--check"}, 77, ""},
        {"migrate", {"migrate"}, 77, "tarvpki migrate: the Vault cannot be read: permission denied"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Enrolled enrolled;
        fs::permissions(enrolled.device.vault_path(), fs::perms::none);
        Args argv = {program};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        const auto before = migration::snapshot(enrolled.device.vault_path());
        const auto r = enrolled.device.run_behind(prefix, argv);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (!c.err.empty())
            expect_one_line(r, c.err);
        EXPECT_EQ(r.err.find("see tarvpki recover"), std::string::npos) << r.err;
        EXPECT_EQ(migration::snapshot(enrolled.device.vault_path()), before);
        EXPECT_EQ(folder_names(enrolled.device), Args{"Sone.9"});
    }
}

// Root without the capabilities that pass over a Vault of mode 0000: a real
// permission error in any device, also one inside a user namespace.
TEST(TarvpkiStatus, PermissionDeniedIsSaidSo)
{
    if (harness::emulated())
        GTEST_SKIP() << host_programs_skip;
    expect_permission_denied(without_dac, tarvpki_command::tarvpki);
    // The upgrade tool follows the same rule, with --check or without.
    for (const Args &options : {Args{}, Args{"--check"}}) {
        Enrolled enrolled;
        fs::permissions(enrolled.device.vault_path(), fs::perms::none);
        Args argv = {harness::installed_program("tarvpki-migrate")};
        argv.insert(argv.end(), options.begin(), options.end());
        const auto r = enrolled.device.run_behind(without_dac, argv);
        EXPECT_EQ(r.status, 77) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("permission denied"), std::string::npos) << r.out << r.err;
    }
}

constexpr uid_t nobody = 65534;

// Whether user nobody may access path (access(2)'s mode), asked as that user.
bool nobody_may(const std::string &path, int mode)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
                             ::setresuid(nobody, nobody, nobody) == 0;
        ::_exit(dropped && ::access(path.c_str(), mode) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A setting's value with each suppressions file it names (after
// "--suppressions=" or "suppressions=", not "print_suppressions=") replaced
// by what `instead` gives for it.
std::string with_suppressions(std::string value, const std::function<std::string(const std::string &)> &instead)
{
    const std::string key = "suppressions=";
    for (std::size_t at = value.find(key); at != std::string::npos; at = value.find(key, at + 1)) {
        if (at != 0 && std::string_view(" :,-").find(value[at - 1]) == std::string_view::npos)
            continue;
        const std::size_t from = at + key.size();
        const std::string named = value.substr(from, value.find_first_of(" :,", from) - from);
        value.replace(from, named.size(), instead(named));
    }
    return value;
}

std::string setting(const char *variable) { return std::getenv(variable) != nullptr ? std::getenv(variable) : ""; }

// The staged tarvpki, the libraries of the stage and the sanitizers'
// suppressions, copied into a new folder of mode 0755 in the temporary
// folder: a user other than root may not reach the build tree (one under
// /root, say).
struct StagedCopy {
    harness::TemporaryFolder folder{"staged"};
    const std::string &dir = folder.path();
    Args sanitizer_settings;  // NAME=VALUE naming the copied suppressions
    StagedCopy()
    {
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(tarvpki_command::tarvpki, program());
        for (const auto &entry : fs::directory_iterator(TARVPKI_STAGE_LIBDIR))
            if (entry.is_regular_file() && entry.path().filename().string().find(".so") != std::string::npos)
                fs::copy_file(entry.path(), dir + "/" + entry.path().filename().string());
        const auto copied = [&](const std::string &file) {
            const std::string copy = dir + "/" + fs::path(file).filename().string();
            fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
            return copy;
        };
        for (const char *variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (!setting(variable).empty())
                sanitizer_settings.push_back(std::string(variable) + "=" + with_suppressions(setting(variable), copied));
    }
    std::string program() const { return dir + "/tarvpki"; }
    // Host programs that run the copy as nobody: as root, the preloads the
    // device set are copied beside it, and the copies load.
    Args as_nobody() const
    {
        Args host = {"/bin/sh", "-c",
                     "dir=$1; shift; set -f; IFS=': '; preload=; for library in $LD_PRELOAD; do "
                     "cp \"$library\" \"$dir/\" || exit 125; preload=$preload${preload:+:}$dir/${library##*/}; done; "
                     "export LD_PRELOAD=\"$preload\" LD_LIBRARY_PATH=\"$dir\"; exec \"$@\"",
                     "sh", dir, "/usr/bin/env"};
        host.insert(host.end(), sanitizer_settings.begin(), sanitizer_settings.end());
        host.insert(host.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        return host;
    }
};

// The files that a checker in front of every program reads as the
// program's user: its suppressions.
std::vector<std::string> checker_files()
{
    std::vector<std::string> files;
    with_suppressions(setting("TARVPKI_TEST_WRAPPER"), [&](const std::string &file) {
        files.push_back(file);
        return file;
    });
    return files;
}

// Why user nobody cannot run the copy here, or empty when it can.
std::string nobody_cannot_run(const StagedCopy &copy)
{
    if (::geteuid() != 0)
        return "only root can run the command as another user";
    if (!nobody_may(copy.program(), X_OK))
        return "user nobody cannot reach the temporary folder " + copy.dir;
    for (const std::string &file : checker_files())
        if (!nobody_may(file, R_OK))
            return "user nobody cannot read " + file + ", which the checker in front of every program reads";
    return "";
}

// Really not root: where the host is root there is no user namespace, and
// nobody's permission denied is the kernel's own.
TEST(TarvpkiStatus, PermissionDeniedIsSaidSoToAnotherUser)
{
    if (harness::emulated())
        GTEST_SKIP() << host_programs_skip;
    const StagedCopy copy;
    if (const std::string why = nobody_cannot_run(copy); !why.empty())
        GTEST_SKIP() << why;
    expect_permission_denied(copy.as_nobody(), copy.program());
}

// The commands that move files take the Vault's lock, root's alone: for
// another user that is permission denied (77), as for every other command,
// whether the lock file is there yet or not, and nothing moves.
TEST(TarvpkiMoves, RecoverAndResetAsAnotherUserArePermissionDenied)
{
    if (harness::emulated())
        GTEST_SKIP() << host_programs_skip;
    const StagedCopy copy;
    if (const std::string why = nobody_cannot_run(copy); !why.empty())
        GTEST_SKIP() << why;
    for (const Args &command : {Args{"reset", "--yes"}, Args{"recover"}, Args{"recover", "--force"}}) {
        for (const bool lock_file : {false, true}) {
            SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : "") +
                         (lock_file ? ", a lock file" : ", no lock file yet"));
            Enrolled enrolled;
            Device &device = enrolled.device;
            harness::write_file(device.set_aside_path(), migration::legacy_file(device.id, oracle::fresh_record()),
                                0400);
            if (lock_file)
                harness::write_file(device.state() + "/.Sone.9.lock", {}, 0600);
            const auto vault = migration::snapshot(device.vault_path());
            const auto aside = migration::snapshot(device.set_aside_path());
            Args argv = {copy.program()};
            argv.insert(argv.end(), command.begin(), command.end());
            const auto r = device.run_behind(copy.as_nobody(), argv);
            EXPECT_EQ(r.status, 77) << r.out << r.err;
            expect_one_line(r, "tarvpki " + command[0] + ": permission denied taking the Vault's lock");
            EXPECT_EQ(migration::snapshot(device.vault_path()), vault);
            EXPECT_EQ(migration::snapshot(device.set_aside_path()), aside);
            EXPECT_EQ(folder_names(device), (Args{"Sone.8", "Sone.9"}));
        }
    }
}

TEST(TarvpkiVersion, EachToolPrintsTheHeadersVersion)
{
    const std::string version = std::to_string(TARVPKI_VERSION_MAJOR) + "." + std::to_string(TARVPKI_VERSION_MINOR) +
                                "." + std::to_string(TARVPKI_VERSION_PATCH);
    Device device;
    for (const char *tool : {"tarvpki", "tarvpki-migrate"}) {
        SCOPED_TRACE(tool);
        const auto r = device.run({harness::installed_program(tool), "--version"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(tool) + " " + version + "\n");
        EXPECT_TRUE(folder_names(device).empty());
    }
}

}  // namespace
