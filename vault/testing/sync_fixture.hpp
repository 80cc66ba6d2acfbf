// Test support for sync copies: two devices of one vault on real files. Device A is a
// fresh test vault; device B adopted A's first sync copy, as a second Mac would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vault/merge/merge.hpp"
#include "vault/merge/record_digest.hpp"
#include "vault/sync_copies/copies.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault::testing {

class TwoDevices {
 public:
  TwoDevices() : dir_(a_.path().parent_path()) {
    const auto first = push(a_.vault(), "A");
    auto adopted = Vault::adopt_sync_copy(first, dir_ / "b.db", kTestPassphrase);
    if (!adopted) throw std::runtime_error("adopt failed: " + adopted.error().to_string());
    b_.emplace(std::move(adopted->vault));
    if (auto ok = b_->unlock(kTestPassphrase); !ok) throw std::runtime_error("unlock of B failed");
  }

  Vault& a() { return a_.vault(); }
  Vault& b() { return *b_; }
  const std::filesystem::path& dir() const { return dir_; }
  TestVault& a_file() { return a_; }

  // Writes a sync copy of `v` to a new file in the test folder.
  std::filesystem::path push(Vault& v, std::string_view device) {
    const auto path = dir_ / ("copy" + std::to_string(++count_) + ".tovrel");
    auto copy = v.write_sync_copy(path, device);
    if (!copy) throw std::runtime_error("write_sync_copy failed: " + copy.error().to_string());
    return path;
  }

  // `to` merges a fresh copy of `from`.
  merge::MergeReport send(Vault& from, std::string_view device, Vault& to) {
    auto report = to.merge_from(push(from, device));
    if (!report) throw std::runtime_error("merge_from failed: " + report.error().to_string());
    return std::move(*report);
  }

 private:
  TestVault a_;
  std::filesystem::path dir_;
  std::optional<Vault> b_;
  int count_ = 0;
};

inline sql::Connection& conn_of(Vault& v) {
  auto c = v.connection();
  if (!c) throw std::runtime_error("the vault is locked");
  return **c;
}

// The id of the one item with this title, 0 when there is none.
inline std::int64_t id_of(Vault& v, std::string_view title) {
  auto st = conn_of(v).prepare("SELECT id FROM item WHERE title = ?1");
  if (!st) throw std::runtime_error("prepare");
  st->bind(1, title);
  auto row = st->step();
  return row && *row ? st->column_int(0) : 0;
}

inline std::int64_t revision_of(Vault& v, std::int64_t id) {
  return query_int(conn_of(v), "SELECT revision FROM item WHERE id = " + std::to_string(id));
}

inline void rename_item(Vault& v, std::string_view from, std::string to) {
  const std::int64_t id = id_of(v, from);
  auto ok = v.update(id, static_cast<std::uint64_t>(revision_of(v, id)), custom_draft(std::move(to)));
  if (!ok) throw std::runtime_error("update failed: " + ok.error().to_string());
}

inline void delete_titled(Vault& v, std::string_view title) {
  const std::int64_t id = id_of(v, title);
  if (auto ok = v.delete_item(id, static_cast<std::uint64_t>(revision_of(v, id))); !ok) {
    throw std::runtime_error("delete failed: " + ok.error().to_string());
  }
}

inline crypto::Sha256Digest record_digest(Vault& v) {
  auto d = merge::sync_content_digest(conn_of(v), sync::Schema::Main, kCurrentSchemaVersion);
  if (!d) throw std::runtime_error("digest failed");
  return *d;
}

}  // namespace tovrel::vault::testing
