// The vault's share of owner questions: the question key that seals questions, answers, the
// feed and access-request cards for the owner's other devices, and the id of the relay team
// that carries them. Both live as rows of `vault_secret`; every write stamps the row with a
// time in milliseconds later than the row it replaces and with this copy's sync device id.
//
// The key is read per operation and wiped when dropped; nothing here keeps it. The
// connection functions open no transaction; the Vault methods (vault/vault.hpp) do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::questions {

inline constexpr std::string_view kKeyRow = "question-key-v1";
inline constexpr std::string_view kTeamRow = "questions-team-v1";
inline constexpr std::size_t kKeySize = 32;

// 32 bytes of key material, overwritten with zeros when dropped. Move-only; clone() copies.
class QuestionKey {
 public:
  explicit QuestionKey(std::span<const std::uint8_t, kKeySize> bytes);
  QuestionKey(QuestionKey&& other) noexcept;
  QuestionKey& operator=(QuestionKey&& other) noexcept;
  QuestionKey(const QuestionKey&) = delete;
  QuestionKey& operator=(const QuestionKey&) = delete;
  ~QuestionKey();

  QuestionKey clone() const { return QuestionKey(bytes_); }
  std::span<const std::uint8_t, kKeySize> bytes() const { return bytes_; }
  // Lower-case hex of the first 8 bytes of the key's SHA-256: 16 characters.
  std::string key_id() const;

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

struct StoredKey {
  QuestionKey key;
  std::int64_t updated_at = 0;  // milliseconds since 1970
};

struct QuestionKeyHandoff {
  QuestionKey key;
  std::int64_t updated_at = 0;
  std::string updated_by;  // the sync device id of the copy that wrote the key; may be empty
};

// The stored key, or none without a key row; a row that is not 32 bytes is Storage.
Result<std::optional<StoredKey>> read_key(sql::Connection& conn);
// Upserts the row, stamped now (at least `after` + 1 when given) by this copy's device id.
Status write_secret(sql::Connection& conn, std::string_view name, std::span<const std::uint8_t> value,
                    std::optional<std::int64_t> after);

}  // namespace tovrel::vault::questions
