// SPDX-License-Identifier: ISC
// In-process failure injection for unit tests: libfiu points, counted and
// failed on their nth call, and the project's preload for fstat/chown/chmod.
#pragma once

#include <fiu-control.h>

#include <dlfcn.h>

#include <cstdint>
#include <map>
#include <string>

namespace fault {

struct Point {
    unsigned long calls = 0;
    unsigned long fail_at = 0;  // 0: every call
    int error = 0;              // 0: only count
};

inline std::map<std::string, Point> &points()
{
    static std::map<std::string, Point> table;
    return table;
}

inline int decide(const char *name, int *, void **failinfo, unsigned *)
{
    Point &point = points()[name];
    ++point.calls;
    if (point.error == 0 || (point.fail_at != 0 && point.calls != point.fail_at))
        return 0;
    *failinfo = reinterpret_cast<void *>(static_cast<std::intptr_t>(point.error));
    return 1;
}

// Counts the calls of a libfiu point, failing the nth one with error when
// error is not 0. Undone by the destructor.
class Watch {
public:
    explicit Watch(std::string name, unsigned long fail_at = 0, int error = 0) : name_(std::move(name))
    {
        points()[name_] = Point{0, fail_at, error};
        fiu_enable_external(name_.c_str(), 1, reinterpret_cast<void *>(static_cast<std::intptr_t>(error)), 0,
                            decide);
    }
    ~Watch() { fiu_disable(name_.c_str()); }
    unsigned long calls() const { return points()[name_].calls; }

private:
    std::string name_;
};

// The project's preload for the calls libfiu cannot reach.
inline int fail_call(const char *call, unsigned nth, int error)
{
    auto set = reinterpret_cast<int (*)(const char *, unsigned, int)>(dlsym(RTLD_DEFAULT, "tarvfault_set"));
    return set ? set(call, nth, error) : -1;
}
inline unsigned long calls_of(const char *call)
{
    auto count = reinterpret_cast<unsigned long (*)(const char *)>(dlsym(RTLD_DEFAULT, "tarvfault_calls"));
    return count ? count(call) : ~0UL;
}
inline void clear_calls()
{
    if (auto clear = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "tarvfault_clear")))
        clear();
}

}  // namespace fault
