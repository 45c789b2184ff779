// SPDX-License-Identifier: ISC
// In-process failure injection for unit tests, through the fault preload
// that the test process runs under (tarvfault.h names its calls).
#pragma once

#include <tarvfault.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace fault {

inline const tarvfault_control &control()
{
    static tarvfault_control found{};
    static const bool preloaded = tarvfault_find(&found) != 0;
    if (!preloaded) {
        ADD_FAILURE() << "libtarvfault.so is not preloaded";
        std::abort();
    }
    return found;
}

// Counts the calls of `call` from now, failing the nth one (0: every one)
// with errno `error` when that is not 0. Disarmed by the destructor.
class Watch {
public:
    explicit Watch(std::string call, unsigned long fail_at = 0, int error = 0) : call_(std::move(call))
    {
        EXPECT_EQ(control().set(call_.c_str(), fail_at, error), 0) << "the fault preload cannot arm " << call_;
    }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    ~Watch() { control().set(call_.c_str(), 0, 0); }
    unsigned long calls() const { return control().calls(call_.c_str()); }

private:
    std::string call_;
};

// The same counter without an owner: fail the nth call of `call` (0: every
// one) from now with errno `error`; how many calls it saw; stop every
// failure and start all counts again.
inline void fail_call(const char *call, unsigned long nth, int error)
{
    EXPECT_EQ(control().set(call, nth, error), 0) << "the fault preload cannot arm " << call;
}
inline unsigned long calls_of(const char *call) { return control().calls(call); }
inline void clear_calls() { control().clear(); }

}  // namespace fault
