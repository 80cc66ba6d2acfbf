/*
 * Reads the sync row of a database, reduces the database to one SHA-256 digest and decides whether
 * an opened file is an acceptable copy. The digest is built from tagged, length-prefixed values,
 * so different contents cannot run together into the same byte stream. inspect_open_copy joins the
 * parts: it keys the connection, checks the version, reads the row and compares the stored digest
 * with a computed one. Two further routines hash raw file bytes and do not look at the database
 * inside.
 */
#include "vault/sync_copies/sync_meta.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/secret.hpp"
#include "vault/storage/keying.hpp"
#include "vault/storage/record_sql.hpp"

namespace tovrel::vault::sync {
namespace {

using records::prepare;
using records::step;

// Hashed first, followed by a zero byte. Changing the label or any encoding below makes the
// digests already stored in copies stop matching.
constexpr std::string_view kContentLabel = "tovrel-sync-content-v1";
// Both file routines stream through one buffer of this size; no whole-file buffer is made.
constexpr std::size_t kFileChunk = 65536;

void feed_byte(crypto::Sha256& hash, char byte) {
  const auto b = static_cast<std::uint8_t>(byte);
  hash.update({&b, 1});
}

// Writes the value as eight bytes, highest first, whatever the machine's byte order: 258 becomes
// six zero bytes, then 01 02.
void feed_u64(crypto::Sha256& hash, std::uint64_t value) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  hash.update(out);
}

// Same encoding as a text column in hash_value: "item" gives 't', the length 4 in eight bytes,
// then the four characters. The length keeps "ab","c" apart from "a","bc".
void feed_text_value(crypto::Sha256& hash, std::string_view text) {
  feed_byte(hash, 't');
  feed_u64(hash, text.size());
  hash.update(crypto::view(text));
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The name as a double-quoted identifier, quotes inside doubled.
std::string sql_identifier(std::string_view name) {
  // For example, a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string_view schema_name(Schema schema) {
  switch (schema) {
    case Schema::Main:
      return "main";
    case Schema::SyncRemote:
      return "sync_remote";
    case Schema::SyncPush:
      return "sync_push";
  }
  return "main";
}

// Checks the shape only: any lower-case hex digit passes in the version and variant places.
bool is_canonical_vault_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_lower(text[i])) return false;
  }
  return true;
}

bool is_copy_schema(std::int64_t version) {
  // 30, 31, 33 and anything above 34 are refused, so a new schema version has to be added here
  // before its copies are accepted.
  return (version >= kOldestCopySchema && version <= 29) || version == 32 || version == 34;
}

Result<SyncRow> read_sync_row(sql::Connection& conn, Schema schema) {
  auto st = prepare(conn, fmt::format("SELECT vault_id, generation, pushed_by, pushed_at, content_digest FROM "
                                      "{}.sync_meta WHERE id = 1",
                                      schema_name(schema)));
  if (!st) return fail(VaultErrorKind::Storage);
  auto row = step(*st);
  if (!row || !*row) return fail(VaultErrorKind::Storage);
  // Types are checked before values are read, because SQLite's column readers convert silently:
  // text read as an integer would give a number instead of an error.
  if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER ||
      st->column_type(2) != SQLITE_TEXT) {
    return fail(VaultErrorKind::Storage);
  }
  const int at_type = st->column_type(3);
  const int digest_type = st->column_type(4);
  if ((at_type != SQLITE_INTEGER && at_type != SQLITE_NULL) || (digest_type != SQLITE_BLOB && digest_type != SQLITE_NULL)) {
    return fail(VaultErrorKind::Storage);
  }
  SyncRow out;
  out.identity.vault_id = st->column_text(0);
  out.identity.generation = st->column_int(1);
  out.identity.pushed_by = st->column_text(2);
  // NULL in either optional column leaves the field empty, which callers can tell apart from 0 or
  // an empty blob.
  if (at_type == SQLITE_INTEGER) out.identity.pushed_at = st->column_int(3);
  if (digest_type == SQLITE_BLOB) out.content_digest = st->column_blob(4);
  if (!is_canonical_vault_id(out.identity.vault_id) || out.identity.generation < 0 ||
      (out.identity.pushed_at && *out.identity.pushed_at < 0)) {
    return fail(VaultErrorKind::Storage);
  }
  return out;
}

// Integers go in as eight two's complement bytes, so -1 is eight ff bytes. NULL is its tag alone,
// while empty text is a tag and a zero length.
void hash_value(crypto::Sha256& hash, sql::Statement& row, int col) {
  sqlite3_stmt* st = row.handle();
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
      feed_byte(hash, 'i');
      feed_u64(hash, static_cast<std::uint64_t>(sqlite3_column_int64(st, col)));
      return;
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(st, col);
      std::uint64_t bits = 0;
      static_assert(sizeof bits == sizeof value);
      // The bit pattern is hashed, not a decimal rendering, so no rounding can hide a change.
      std::memcpy(&bits, &value, sizeof bits);
      feed_byte(hash, 'r');
      feed_u64(hash, bits);
      return;
    }
    case SQLITE_TEXT: {
      // The text is fetched before its size: sqlite3_column_text may convert to UTF-8, and
      // sqlite3_column_bytes then counts the converted form.
      const auto* text = sqlite3_column_text(st, col);
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, col));
      feed_byte(hash, 't');
      feed_u64(hash, size);
      hash.update({text, size});
      return;
    }
    case SQLITE_BLOB: {
      const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, col));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, col));
      feed_byte(hash, 'b');
      feed_u64(hash, size);
      // SQLite returns a null pointer for a blob of length zero, so there is nothing to pass on.
      if (size > 0) hash.update({blob, size});
      return;
    }
    default:
      feed_byte(hash, 'n');
      return;
  }
}

// Hashes the schema entries first and collects table names on the way, then walks the tables in
// that same order. The tags 'S', 'T' and 'R' mark where an entry, a table and a row begin.
Result<crypto::Sha256Digest> content_digest(sql::Connection& conn, Schema schema) {
  const std::string_view name = schema_name(schema);
  crypto::Sha256 hash;
  hash.update(crypto::view(kContentLabel));
  feed_byte(hash, '\0');
  std::vector<std::string> tables;
  {
    // The root page number is left out of the selection because VACUUM may move tables without
    // changing their content.
    auto st = prepare(conn, fmt::format("SELECT type, name, tbl_name, sql FROM {}.sqlite_schema ORDER BY type, name", name));
    if (!st) return fail(VaultErrorKind::Storage);
    for (;;) {
      auto row = step(*st);
      if (!row) return fail(VaultErrorKind::Storage);
      if (!*row) break;
      feed_byte(hash, 'S');
      for (int col = 0; col < 4; ++col) hash_value(hash, *st, col);
      // The rows of sync_meta hold the digest itself and cannot be part of it; its schema entry
      // has already been hashed above.
      if (st->column_type(0) == SQLITE_TEXT && st->column_text(0) == "table" && st->column_text(1) != "sync_meta") {
        tables.push_back(st->column_text(1));
      }
    }
  }
  for (const std::string& table : tables) {
    feed_byte(hash, 'T');
    feed_text_value(hash, table);
    // Table names come from the database itself, so they go in as quoted identifiers.
    auto st = prepare(conn, fmt::format("SELECT * FROM {}.{} ORDER BY rowid", name, sql_identifier(table)));
    // Ordering by rowid needs ordinary rowid tables. A WITHOUT ROWID table would fail to prepare
    // here and make the whole digest return Storage.
    if (!st) return fail(VaultErrorKind::Storage);
    const int columns = st->column_count();
    for (;;) {
      auto row = step(*st);
      if (!row) return fail(VaultErrorKind::Storage);
      if (!*row) break;
      feed_byte(hash, 'R');
      for (int col = 0; col < columns; ++col) hash_value(hash, *st, col);
    }
  }
  return hash.finish();
}

// The order matters: nothing can be read before the key is applied, and the version is settled
// before sync_meta is queried, since older files lack its columns.
Result<CopyInfo> inspect_open_copy(sql::Connection& conn, std::string_view passphrase) {
  if (auto ok = apply_key(conn, passphrase); !ok) return std::unexpected(ok.error());
  if (auto ok = verify_cipher_defaults(conn); !ok) return std::unexpected(ok.error());
  auto version = verify_readable_schema(conn);
  if (!version) return std::unexpected(version.error());
  if (!is_copy_schema(*version)) return fail(VaultErrorKind::UnsupportedSchema);
  auto row = read_sync_row(conn, Schema::Main);
  if (!row) return std::unexpected(row.error());
  if (row->content_digest) {
    auto computed = content_digest(conn, Schema::Main);
    if (!computed) return std::unexpected(computed.error());
    const auto& stored = *row->content_digest;
    // The stored blob may have any length, so sizes are compared before the bytes.
    if (stored.size() != computed->size() || !constant_time_equal(stored, *computed)) {
      return fail(VaultErrorKind::WrongKeyOrCorrupt);
    }
  } else if (row->identity.generation != 0) {
    // A copy that was written carries its digest; without it the file was altered.
    return fail(VaultErrorKind::WrongKeyOrCorrupt);
  }
  return CopyInfo{std::move(row->identity), *version};
}

Result<crypto::Sha256Digest> hash_open_file(int fd) {
  // The descriptor is left at the end of the file afterwards; a caller that goes on to
  // copy_hashing must rewind it first.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(VaultErrorKind::Io);
  std::vector<std::uint8_t> buffer(kFileChunk, 0);
  crypto::Sha256 hash;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any byte arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return fail(VaultErrorKind::Io);
    }
    if (got == 0) break;
    hash.update({buffer.data(), static_cast<std::size_t>(got)});
  }
  return hash.finish();
}

Result<crypto::Sha256Digest> copy_hashing(int source_fd, int target_fd) {
  // The bytes are an encrypted vault file; the buffer is wiped all the same.
  SecretBytes buffer = SecretBytes::zeroed(kFileChunk);
  crypto::Sha256 hash;
  for (;;) {
    const ssize_t got = ::read(source_fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(VaultErrorKind::Io);
    }
    if (got == 0) break;
    const auto size = static_cast<std::size_t>(got);
    hash.update({buffer.data(), size});
    std::size_t written = 0;
    // write may take fewer bytes than asked: if 40000 of 65536 go out, the next round sends the
    // other 25536 from offset 40000.
    while (written < size) {
      const ssize_t put = ::write(target_fd, buffer.data() + written, size - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(VaultErrorKind::Io);
      }
      written += static_cast<std::size_t>(put);
    }
  }
  // The digest is returned only once the target's data has been flushed, so a failed flush is
  // reported as a failed copy.
  if (::fsync(target_fd) != 0) return fail(VaultErrorKind::Io);
  return hash.finish();
}

}  // namespace tovrel::vault::sync
