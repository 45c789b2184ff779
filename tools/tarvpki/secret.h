// SPDX-License-Identifier: ISC
// Bytes that may be key material or a message: one buffer of guarded memory
// (sodium_malloc, after sodium_init) that is wiped before it is released,
// also when it grows, so that no copy stays behind.
#pragma once

#include <cstddef>
#include <span>

namespace tarvpki_cli {

class SecretBytes {
public:
    SecretBytes() = default;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    ~SecretBytes();

    // Room for at least `capacity` bytes without moving; false when the
    // memory cannot be allocated (the content is kept).
    bool reserve(std::size_t capacity);
    // Appends bytes, growing as needed; false when memory runs out.
    bool append(std::span<const unsigned char> bytes);
    // Drops the bytes from `size` on, wiping them.
    void shrink(std::size_t size);
    // Drops the first n bytes, moving the rest to the front in place (no
    // second buffer) and wiping what that frees at the end.
    void erase_front(std::size_t n);

    // Never NULL, also when empty: the library takes NULL as "no message".
    const unsigned char *data() const;
    unsigned char *data() { return bytes_ != nullptr ? bytes_ : &empty_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::span<const unsigned char> span() const { return {data(), size_}; }
    // The room between size() and capacity(), to read into.
    std::span<unsigned char> spare() { return {data() + size_, capacity_ - size_}; }
    void grow_into_spare(std::size_t n) { size_ += n; }

private:
    void release();

    unsigned char *bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    unsigned char empty_ = 0;
};

}  // namespace tarvpki_cli
