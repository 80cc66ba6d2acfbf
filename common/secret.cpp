#include "common/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace tovrel {

void wipe(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
#if defined(__GLIBC__)
  // The C library's wipe is its vector memset behind a barrier, which the compiler may not
  // drop either; OpenSSL's stores eight bytes at a time, and wiping each 16 KiB socket
  // buffer with it cost a tunnel's reading thread a fifth of its time.
  explicit_bzero(data, size);
#else
  OPENSSL_cleanse(data, size);
#endif
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                             std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) { append(bytes); }

SecretBytes::SecretBytes(std::string_view text) { append(text); }

SecretBytes SecretBytes::zeroed(std::size_t size) {
  SecretBytes out;
  out.resize(size);
  return out;
}

SecretBytes SecretBytes::with_capacity(std::size_t capacity) {
  SecretBytes out;
  out.reserve(capacity);
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes SecretBytes::clone() const { return SecretBytes(bytes()); }

void SecretBytes::release() {
  if (data_ != nullptr) {
    wipe(data_, capacity_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBytes::grow_to(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // Bytes past the size are never read (growing by `resize` zeroes them), so the fresh
  // memory is not cleared first: that doubled the cost of every buffer a socket read fills.
  auto* fresh = static_cast<std::uint8_t*>(::operator new(capacity));
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  const std::size_t keep = size_;
  release();
  data_ = fresh;
  size_ = keep;
  capacity_ = capacity;
}

void SecretBytes::reserve(std::size_t capacity) { grow_to(capacity); }

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) grow_to(std::max(size_ + bytes.size(), capacity_ * 2));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBytes::append(std::string_view text) {
  append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBytes::push_back(std::uint8_t byte) { append(std::span(&byte, 1)); }

void SecretBytes::resize(std::size_t size) {
  if (size > capacity_) grow_to(size);
  if (size < size_) {
    wipe(data_ + size, size_ - size);
  } else if (size > size_) {
    std::memset(data_ + size_, 0, size - size_);
  }
  size_ = size;
}

void SecretBytes::clear() { release(); }

bool SecretBytes::equals(std::span<const std::uint8_t> other) const {
  return constant_time_equal(bytes(), other);
}

bool SecretBytes::equals(std::string_view other) const { return constant_time_equal(view(), other); }

}  // namespace tovrel
