// SPDX-License-Identifier: ISC
// The commands' -o output is made durable as the Vault is: its new file is
// synced before it is renamed into place, and the folder after the rename,
// so that a power cut leaves the old file or the whole new one, and the new
// one stays. Seen in the order of the calls the trace preload records.
#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using harness::Device;

struct Call {
    std::string name;
    std::vector<std::string> words;
};

std::vector<Call> calls_in(const std::string &trace)
{
    std::vector<Call> calls;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Call call;
        words >> call.name;
        for (std::string word; words >> word;)
            call.words.push_back(word);
        calls.push_back(call);
    }
    return calls;
}

TEST(CommandOutput, IsSyncedBeforeItsRenameAndItsFolderAfter)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;  // before -o FILE
    };
    const std::vector<Case> cases = {
        {"z85 encode", {"z85", "encode"}},
        {"z85 decode", {"z85", "decode"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        const std::string folder = device.root() + "/out";
        std::filesystem::create_directory(folder);
        const std::string input = device.root() + "/input";
        harness::write_file(input, c.args[1] == "encode" ? harness::Bytes{1, 2, 3, 4}
                                                         : harness::Bytes{'H', 'e', 'l', 'l', 'o'});
        const std::string log = device.root() + "/trace";
        device.preloads.push_back(TARVPKI_TRACE_PRELOAD);
        device.environment.push_back("TARVTRACE_LOG=" + log);
        device.environment.push_back("TARVTRACE_FOLDER=" + folder);
        std::vector<std::string> argv = {harness::installed_program("tarvpki")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"-o", folder + "/result", input});
        const auto run = device.run(argv);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto bytes = harness::read_file(log);
        ASSERT_TRUE(bytes.has_value()) << "nothing was traced";
        const std::vector<Call> calls = calls_in(std::string(bytes->begin(), bytes->end()));

        // The new file: made, written, synced, closed, then renamed to
        // result; after that, a descriptor of the folder is synced. What a
        // descriptor names is followed from its open to its close.
        std::map<std::string, std::string> open_names;  // descriptor: name ("." the folder)
        std::string temporary;
        std::size_t made = 0, synced = 0, renamed = 0, folder_synced = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const Call &call = calls[i];
            const std::string first = call.words.empty() ? "" : call.words[0];
            if (call.name == "open" && call.words.size() == 4) {
                open_names[call.words[2]] = first;
                if (first != "." && call.words[3] == "1") {
                    temporary = first;
                    made = i + 1;
                }
            } else if (call.name == "close") {
                open_names.erase(first);
            } else if (call.name == "fsync" && open_names.count(first) != 0) {
                const std::string &name = open_names[first];
                if (name == temporary && renamed == 0)
                    synced = i + 1;
                else if (name == "." && renamed != 0)
                    folder_synced = i + 1;
            } else if (call.name == "rename" && call.words.size() >= 2 && first == temporary &&
                       call.words[1] == "result") {
                renamed = i + 1;
            }
        }
        EXPECT_NE(made, 0u) << "no new file was made in the folder";
        EXPECT_NE(renamed, 0u) << "the new file was not renamed to result";
        EXPECT_TRUE(synced > made && synced < renamed) << "the new file is synced between its making and its rename";
        EXPECT_GT(folder_synced, renamed) << "the folder is synced after the rename";
    }
}

}  // namespace
