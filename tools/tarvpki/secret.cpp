// SPDX-License-Identifier: ISC
#include "secret.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace tarvpki_cli {

// The source is left null with zero sizes, so its destructor frees nothing and it can be filled
// again.
SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0))
{
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    // Moving onto itself would otherwise free the very buffer it is about to take.
    if (this != &other) {
        release();
        bytes_ = std::exchange(other.bytes_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::release()
{
    sodium_free(bytes_);  // wipes the bytes; null is passed over
    bytes_ = nullptr;
    size_ = capacity_ = 0;
}

bool SecretBytes::reserve(std::size_t capacity)
{
    if (capacity <= capacity_)
        return true;
    // Never realloc: it may leave the old bytes behind unwiped. Guarded
    // memory: no core dump holds it, and it is locked against swap where
    // the limits allow.
    auto *grown = static_cast<unsigned char *>(sodium_malloc(capacity));
    if (grown == nullptr)
        return false;
    if (size_ != 0)
        std::memcpy(grown, bytes_, size_);
    // release() zeroes size_, so it is saved first.
    const std::size_t size = size_;
    release();
    bytes_ = grown;
    size_ = size;
    capacity_ = capacity;
    return true;
}

// bytes must not point into this buffer: growing frees the old memory before the copy.
bool SecretBytes::append(std::span<const unsigned char> bytes)
{
    if (bytes.size() > capacity_ - size_) {
        if (bytes.size() > SIZE_MAX - size_)
            return false;
        const std::size_t needed = size_ + bytes.size();
        // Doubling keeps repeated appends cheap. With 90 of 100 bytes used, adding 20 asks for
        // 200, and for the bare 110 if that fails.
        const std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : 2 * capacity_;
        if (!reserve(needed > doubled ? needed : doubled) && !reserve(needed))
            return false;
    }
    if (!bytes.empty())
        std::memcpy(bytes_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return true;
}

void SecretBytes::shrink(std::size_t size)
{
    if (size >= size_)
        return;
    // sodium_memzero is not optimised away as a plain memset could be. The capacity stays.
    sodium_memzero(bytes_ + size, size_ - size);
    size_ = size;
}

void SecretBytes::erase_front(std::size_t n)
{
    if (n >= size_) {
        shrink(0);
        return;
    }
    // The ranges may overlap, hence memmove. Dropping 4 of 10 bytes moves 6 to the front, then
    // shrink(6) wipes the last 4.
    std::memmove(bytes_, bytes_ + n, size_ - n);
    shrink(size_ - n);
}

const unsigned char *SecretBytes::data() const { return bytes_ != nullptr ? bytes_ : &empty_; }

}  // namespace tarvpki_cli
