// Buffers for secret material: passphrases, tokens, secret values, socket reads.
//
// The whole allocation is overwritten (explicit_bzero) when the buffer is dropped,
// cleared, or grown into a new allocation, so no copy of the secret is left behind in
// freed memory. Buffers move but never copy implicitly (`clone()` says so in the code),
// and they have no stream or format output, so a secret cannot be printed by accident.
// Not thread-safe; a buffer belongs to one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovrel {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::string_view text);
  // A buffer of `size` zero bytes.
  static SecretBytes zeroed(std::size_t size);
  // A buffer whose capacity is fixed up front, for callers that must never reallocate.
  static SecretBytes with_capacity(std::size_t capacity);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  SecretBytes clone() const;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::span<std::uint8_t> mutable_bytes() { return {data_, size_}; }
  // The bytes as text, for APIs that take text; the view dies with the buffer.
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  void push_back(std::uint8_t byte);
  // Grows or shrinks; new bytes are zero. Shrinking wipes the bytes that are cut off.
  void resize(std::size_t size);
  void reserve(std::size_t capacity);
  // Wipes the content and keeps nothing; the capacity is released.
  void clear();

  // Comparison in time that depends on the lengths only.
  bool equals(std::span<const std::uint8_t> other) const;
  bool equals(std::string_view other) const;

 private:
  void grow_to(std::size_t capacity);
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// UTF-8 text that is secret: a passphrase, a token, a field value.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : bytes_(text) {}
  explicit SecretText(SecretBytes bytes) : bytes_(std::move(bytes)) {}

  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&&) noexcept = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  SecretText clone() const { return SecretText(bytes_.clone()); }

  std::string_view view() const { return bytes_.view(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const SecretBytes& bytes() const { return bytes_; }
  SecretBytes& bytes() { return bytes_; }
  void append(std::string_view text) { bytes_.append(text); }
  void clear() { bytes_.clear(); }
  bool equals(std::string_view other) const { return bytes_.equals(other); }

 private:
  SecretBytes bytes_;
};

// Overwrites memory in a way the compiler may not remove.
void wipe(void* data, std::size_t size);

// Constant-time equality for tokens and MACs; time depends on the lengths only.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tovrel
