// SPDX-License-Identifier: ISC
// Commands that show what the probe was built as and what it runs on, so
// that each way the suite is run (sanitized, under valgrind, emulated for
// another machine) can show that it really is run that way.
//
//   build        asan=0|1 valgrind=0|1|unknown (unknown: built without
//                valgrind.h), machine=UNAME (uname's machine, as the
//                processor running the probe reports it) and the running
//                program's ELF header: elf_bits=32|64 elf_order=big|little
//                elf_machine=N (e_machine)
//   trip:KIND    commits the fault of KIND on purpose, for a sanitizer (or
//                valgrind) to stop: "ubsan" a signed overflow, "asan" a
//                heap read past the end, "library" the same inside the
//                library (a caller's too short buffer to Z85_encode),
//                "leak" an allocation never freed; prints tripped=KIND when
//                the program goes on
#include "probe.h"

#include <elf.h>
#include <sys/utsname.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif

namespace probe {

bool built_with_asan()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

const char *under_valgrind()
{
#ifdef RUNNING_ON_VALGRIND
    return RUNNING_ON_VALGRIND ? "1" : "0";
#else
    return "unknown";
#endif
}

namespace {

// The ELF identification and machine of the running program's file.
std::string elf_fields(const Command &command)
{
    std::FILE *self = std::fopen("/proc/self/exe", "rb");
    if (self == nullptr)
        usage_error(command, "cannot open /proc/self/exe");
    unsigned char header[EI_NIDENT + 4] = {};
    const bool whole = std::fread(header, 1, sizeof header, self) == sizeof header;
    std::fclose(self);
    if (!whole || std::memcmp(header, ELFMAG, SELFMAG) != 0)
        usage_error(command, "/proc/self/exe is no ELF file");
    // e_machine follows e_type, both 16 bits in the file's own byte order.
    const bool big = header[EI_DATA] == ELFDATA2MSB;
    const unsigned machine = big ? header[EI_NIDENT + 2] << 8 | header[EI_NIDENT + 3]
                                 : header[EI_NIDENT + 3] << 8 | header[EI_NIDENT + 2];
    return std::string("elf_bits=") + (header[EI_CLASS] == ELFCLASS64 ? "64" : "32") +
           " elf_order=" + (big ? "big" : "little") + " elf_machine=" + std::to_string(machine);
}

void build(State &, const Command &command)
{
    utsname names{};
    if (uname(&names) != 0)
        usage_error(command, "uname failed");
    emit(command, std::string("asan=") + (built_with_asan() ? "1" : "0") + " valgrind=" + under_valgrind() +
                      " machine=" + names.machine + " " + elf_fields(command));
}

void trip(State &, const Command &command)
{
    if (command.args.size() != 1)
        usage_error(command, "needs ubsan, asan, library or leak");
    const std::string &kind = command.args[0];
    // The 1 comes from the command line, so that the compiler cannot see the
    // fault coming and leave it out.
    const int some = kind.empty() ? 0 : 1;
    if (kind == "ubsan") {
        volatile int largest = INT_MAX;
        std::printf("sum=%d\n", largest + some);
    } else if (kind == "asan") {
        char *bytes = static_cast<char *>(std::malloc(16));
        std::memset(bytes, 0, 16);
        volatile char past = bytes[15 + some];
        std::printf("read=%d\n", past);
        std::free(bytes);
    } else if (kind == "library") {
        auto *bytes = static_cast<unsigned char *>(std::malloc(16));
        std::memset(bytes, 0, 16);
        std::free(Z85_encode(bytes, 16 + 4 * static_cast<std::size_t>(some)));
        std::free(bytes);
    } else if (kind == "leak") {
        void *volatile kept = std::malloc(64);
        std::printf("kept=%d\n", kept != nullptr);
        kept = nullptr;
    } else {
        usage_error(command, "needs ubsan, asan, library or leak");
    }
    emit(command, "tripped=" + kind);
}

}  // namespace

const std::vector<Entry> build_commands = {{"build", build}, {"trip", trip}};

}  // namespace probe
