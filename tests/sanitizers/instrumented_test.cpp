// SPDX-License-Identifier: ISC
// The sanitized build is what it says: the installed library and the programs
// carry AddressSanitizer's and UndefinedBehaviorSanitizer's checks, and a
// fault of each kind (and a leak) is stopped inside the simulated device,
// where the suite runs them. The preloads, which go into every program the
// device runs, take no sanitizer runtime.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using harness::Device;

namespace {

std::string symbols(const std::string &options, const std::string &path)
{
    std::string text;
    std::FILE *nm = ::popen(("nm " + options + " '" + path + "' 2>&1").c_str(), "r");
    if (nm == nullptr)
        return text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, nm)) > 0;)
        text.append(chunk, n);
    ::pclose(nm);
    return text;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

constexpr bool this_program_has_asan()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
    return __has_feature(address_sanitizer);
#else
    return false;
#endif
}

TEST(Sanitizers, TheLibraryAndEveryProgramAreInstrumented)
{
    EXPECT_TRUE(this_program_has_asan()) << "the tests themselves are built with AddressSanitizer";
    // A shared object takes the runtime from its program: its checks show as
    // undefined references to the runtime's report functions.
    const std::string libdir = TARVPKI_STAGE_LIBDIR;
    for (const std::string &library : {libdir + "/libtarvpki.so.6", libdir + "/libtarvsdk.so.6"}) {
        SCOPED_TRACE(library);
        const std::string dynamic = symbols("-D --undefined-only", library);
        EXPECT_TRUE(has(dynamic, "__asan_report_load")) << dynamic.substr(0, 2000);
        EXPECT_TRUE(has(dynamic, "__ubsan_handle_")) << dynamic.substr(0, 2000);
        std::cout << "sanitizers: " << library << " calls ASan and UBSan\n";
    }
    // A program holds the runtime itself; each instrumented file of it adds
    // an AddressSanitizer constructor.
    for (const std::string &program : {harness::installed_program("tarvpki"), harness::installed_program("tarvpki-migrate"),
                                      std::string(TARVPKI_DEVICE_BIN), Device::probe_path()}) {
        SCOPED_TRACE(program);
        EXPECT_TRUE(has(symbols("", program), "asan.module_ctor"));
    }
    // The preloads also go into programs without a runtime (the device's
    // shell): they must not need one.
    for (const std::string preload : {TARVPKI_HWCAP_PRELOAD, TARVPKI_FAULT_PRELOAD}) {
        SCOPED_TRACE(preload);
        const std::string dynamic = symbols("-D --undefined-only", preload);
        EXPECT_TRUE(has(dynamic, " U ")) << "nm read nothing: " << dynamic;
        EXPECT_FALSE(has(dynamic, "san_")) << dynamic;
    }
}

TEST(Sanitizers, FaultsOfEachKindAreStoppedInsideTheDevice)
{
    Device device;
    const auto build = device.probe({"build"});
    ASSERT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(build.line("build")["asan"], "1");

    struct Case {
        const char *kind;
        const char *fault;  // what the line in the stage's summary calls it
        std::vector<std::string> report;
        bool at_exit;  // a leak is found when the program ends
    };
    const std::vector<Case> cases = {
        {"ubsan", "signed integer overflow", {"runtime error: signed integer overflow", "build_commands.cpp"}, false},
        {"asan", "heap-buffer-overflow", {"ERROR: AddressSanitizer: heap-buffer-overflow", "build_commands.cpp"}, false},
        {"library", "heap-buffer-overflow in Z85_encode",
         {"ERROR: AddressSanitizer: heap-buffer-overflow", "in Z85_encode"}, false},
        {"leak", "memory leak", {"ERROR: LeakSanitizer: detected memory leaks", "build_commands.cpp"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        const auto run = device.probe({std::string("trip:") + c.kind});
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(has(run.out, "tripped="), c.at_exit) << run.out;
        bool stopped = run.status != 0 && has(run.out, "tripped=") == c.at_exit;
        for (const std::string &part : c.report) {
            EXPECT_TRUE(has(run.err, part)) << part << " not in:\n" << run.err;
            stopped = stopped && has(run.err, part);
        }
        // The stage shows this line: it says that the report was expected,
        // and never repeats the report's own "ERROR:" words.
        std::cout << "sanitizers: planted fault trip:" << c.kind
                  << (stopped ? " stopped, as it must: " : " NOT stopped as it must be: ") << c.fault << " (status "
                  << run.status << ")\n";
    }
}

}  // namespace
