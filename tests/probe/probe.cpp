// SPDX-License-Identifier: ISC
#include "probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

namespace probe {

// A null pointer gives "-", the mark commands such as activate take for a NULL argument; size 0
// with a real pointer gives an empty string.
std::string hex(const unsigned char *bytes, std::size_t size)
{
    if (bytes == nullptr)
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// Empty text gives no bytes, and "7f0a" gives 127 and 10. An odd length ends the probe with status
// 2.
std::vector<unsigned char> unhex(std::string_view text)
{
    std::vector<unsigned char> bytes;
    if (text.size() % 2 != 0) {
        std::fprintf(stderr, "probe: odd hex length\n");
        std::exit(2);
    }
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return bytes;
}

void emit(const Command &command, const std::string &fields)
{
    std::printf("%s@%u %s\n", command.name.c_str(), command.slot, fields.c_str());
    // Flushed for each result, so that lines already printed survive when a later command kills or
    // aborts the process.
    std::fflush(stdout);
    // Under the tracing preload the line goes into the trace as well, so that
    // the calls the trace holds are known to have happened before the result.
    using Note = void (*)(const char *);
    // Looked up once per run; it stays null when no loaded object exports the symbol.
    static const auto note = reinterpret_cast<Note>(dlsym(RTLD_DEFAULT, "tarvtrace_note"));
    if (note != nullptr)
        note((command.name + "@" + std::to_string(command.slot) + " " + fields).c_str());
}

// Does not return: callers go straight on to use what they just checked.
void usage_error(const Command &command, const char *why)
{
    std::fprintf(stderr, "probe: %s: %s\n", command.name.c_str(), why);
    std::exit(2);
}

namespace {

// Splits at every colon, so "encrypt-len@2:20:-" becomes name encrypt-len, slot 2 and args "20"
// and "-". A trailing colon gives one empty argument: "encrypt:" seals an empty message, while
// "encrypt" is a usage error.
Command parse(const char *argument)
{
    Command command;
    std::string text(argument);
    std::size_t start = 0;
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    command.name = parts.front();
    // Only the part before the first colon is searched, so an @ inside a path argument stays.
    if (const std::size_t at = command.name.find('@'); at != std::string::npos) {
        command.slot = static_cast<unsigned>(std::stoul(command.name.substr(at + 1)));
        command.name.resize(at);
        // Handlers index their 8-element static arrays by slot without checking it again.
        if (command.slot >= 8)
            usage_error(command, "slot out of range");
    }
    command.args.assign(parts.begin() + 1, parts.end());
    return command;
}

Handler find(const std::string &name)
{
    for (const auto *table : {&context_commands, &fault_commands, &file_commands, &compat_commands, &message_commands,
                        &reliability_commands, &field_commands, &build_commands})
        for (const auto &entry : *table)
            if (entry.name == name)
                return entry.handler;
    return nullptr;
}

}  // namespace
}  // namespace probe

// Arguments run in order on one state, so a context made by init serves later commands. Each is
// parsed just before it runs: a bad one stops the probe after the earlier ones took effect.
int main(int argc, char **argv)
{
    probe::State state;
    for (int i = 1; i < argc; ++i) {
        const probe::Command command = probe::parse(argv[i]);
        const probe::Handler handler = probe::find(command.name);
        if (handler == nullptr)
            probe::usage_error(command, "unknown command");
        handler(state, command);
    }
    return 0;
}
