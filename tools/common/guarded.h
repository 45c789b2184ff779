// SPDX-License-Identifier: ISC
// Key material in the project's commands: one object in guarded memory
// (sodium_malloc: guard pages around it, left out of core dumps, locked
// against swap where the limits allow), zeroed first, wiped and released
// with its owner; and the process settings that keep secrets out of core
// dumps.
#pragma once

#include <sodium.h>

#include <new>
#include <string>

namespace tarvpki_tools {

// Turns core dumps off for this process (RLIMIT_CORE 0, and not dumpable,
// so that neither a signal nor a debugger's attach can copy its memory) and
// initialises libsodium, whose guarded allocation needs it. Called before
// anything is read. Empty, or what failed.
std::string guard_process();

// T is a plain type (arrays of bytes). Null when libsodium cannot be
// initialised (sodium_init is idempotent) or the memory cannot be
// allocated: check before use.
template <typename T>
class Guarded {
public:
    Guarded() : value_(sodium_init() >= 0 ? static_cast<T *>(sodium_malloc(sizeof(T))) : nullptr)
    {
        if (value_ != nullptr)
            value_ = new (value_) T{};
    }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    ~Guarded() { sodium_free(value_); }  // wipes it

    explicit operator bool() const { return value_ != nullptr; }
    T &operator*() const { return *value_; }
    T *operator->() const { return value_; }

private:
    T *value_;
};

}  // namespace tarvpki_tools
