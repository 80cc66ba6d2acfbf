// The testing folder holds the fixtures the vault's tests share (and the tests of
// libraries that build on it).
//
// Test support for the vault modules: a real vault file in a temporary HOME, created and
// unlocked. Each unlock costs one full key derivation (the cipher settings are fixed), so
// suites that do not need a fresh file per case share one through SharedVaultTest.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/sqlite.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/types.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::testing {

inline constexpr std::string_view kTestPassphrase = "correct horse battery staple";

// A temporary HOME holding "<data dir>/vaults/test.db", created and unlocked.
class TestVault {
 public:
  TestVault() {
    const std::filesystem::path dir = tovrel::paths::data_dir() / "vaults";
    if (!tovrel::files::ensure_private_dir(dir)) throw std::runtime_error("cannot make the vaults folder");
    path_ = dir / "test.db";
    auto created = Vault::create(path_, kTestPassphrase);
    if (!created) throw std::runtime_error("Vault::create failed: " + created.error().to_string());
    vault_.emplace(std::move(*created));
    if (auto ok = vault_->unlock(kTestPassphrase); !ok) {
      throw std::runtime_error("Vault::unlock failed: " + ok.error().to_string());
    }
  }

  Vault& vault() { return *vault_; }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& home() const { return home_.path(); }
  // The working connection, for tests that look at rows directly.
  sql::Connection& conn() {
    auto c = vault_->connection();
    if (!c) throw std::runtime_error("the test vault is locked");
    return **c;
  }
  // Drops the Vault (releasing its lock file) so that a test can reopen the file.
  void close() { vault_.reset(); }
  // Opens and unlocks the file again after close().
  void reopen() {
    vault_.reset();
    auto opened = Vault::open(path_);
    if (!opened) throw std::runtime_error("Vault::open failed: " + opened.error().to_string());
    vault_.emplace(std::move(*opened));
    if (auto ok = vault_->unlock(kTestPassphrase); !ok) {
      throw std::runtime_error("Vault::unlock failed: " + ok.error().to_string());
    }
  }

 private:
  tovrel::testing::TempHome home_;
  std::filesystem::path path_;
  std::optional<Vault> vault_;
};

// Makes a vault file at `path` the way a release of schema `version` made it: the schema
// steps up to that version, nothing later. Opening and unlocking it migrates it.
inline void create_file_at_version(const std::filesystem::path& path, int version,
                                   std::string_view passphrase = kTestPassphrase) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  ::close(fd);
  if (!initialize_new_db(path, passphrase, version)) throw std::runtime_error("cannot build the schema");
}

// A fresh vault for every test.
class VaultTest : public ::testing::Test {
 protected:
  Vault& vault() { return tv_.vault(); }
  sql::Connection& conn() { return tv_.conn(); }
  TestVault& test_vault() { return tv_; }

 private:
  TestVault tv_;
};

// One vault for all tests of a suite; tests must not depend on each other's rows.
class SharedVaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = std::make_unique<TestVault>(); }
  static void TearDownTestSuite() { shared_.reset(); }
  Vault& vault() { return shared_->vault(); }
  sql::Connection& conn() { return shared_->conn(); }
  TestVault& test_vault() { return *shared_; }

 private:
  static inline std::unique_ptr<TestVault> shared_;
};

// The first column of the first row of a query, as an integer (tests only).
inline std::int64_t query_int(sql::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error("cannot prepare: " + std::string(sql));
  auto row = stmt->step();
  if (!row || !*row) throw std::runtime_error("no row: " + std::string(sql));
  return stmt->column_int(0);
}

inline std::string query_text(sql::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error("cannot prepare: " + std::string(sql));
  auto row = stmt->step();
  if (!row || !*row) throw std::runtime_error("no row: " + std::string(sql));
  return stmt->column_text(0);
}

}  // namespace tovrel::vault::testing
