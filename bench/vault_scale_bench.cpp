// The vault at the size of a long-time owner: 10,000 items in 100 folders (1,000 for the
// agent catalogue), 20 agents with grants and bindings, a decision log at its bound. Every
// operation runs beside its floor (bench/floor.hpp): for a read, bare SELECTs of the same
// columns of the same rows through the same connection, prepared once; for a write, one
// bare transaction writing the same rows. The counters give the floor, the ratio and its
// goal; unlock is measured against one PBKDF2-HMAC-SHA512 of 256,000 iterations.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/floor.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/access/access.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/items_store/folders.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/storage/keying.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tovrel::vault;
using tovrel::bench::against_floor;
using tovrel::bench::drain;
using tovrel::bench::floor_run;
using tovrel::bench::floor_statement;

constexpr std::string_view kPassphrase = "bench passphrase for the vault at scale";
constexpr int kFolders = 100;
constexpr int kAgents = 20;
constexpr int kLoggedDecisions = 12'100;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Logins and API keys in turn, with notes, two tags and their identity fields.
ItemDraft draft(std::int64_t n, std::string_view secret) {
  ItemDraft d;
  d.title = "Service " + std::to_string(n);
  d.notes = "account for team " + std::to_string(n % 37);
  d.tags = {"work", "team" + std::to_string(n % 11)};
  if (n % 2 == 0) {
    d.kind = CredentialKind::Login;
    d.fields.push_back(Field{"username", SecretValue("user" + std::to_string(n)), false});
    d.fields.push_back(Field{"password", SecretValue(secret), true});
    d.fields.push_back(Field{"website", SecretValue("https://service" + std::to_string(n) + ".example"), false});
  } else {
    d.kind = CredentialKind::ApiKey;
    d.fields.push_back(Field{"host", SecretValue("api" + std::to_string(n) + ".example.com"), false});
    d.fields.push_back(Field{"token", SecretValue(secret), true});
    d.fields.push_back(Field{"account", SecretValue("acct-" + std::to_string(n)), false});
  }
  return d;
}

learning::DecisionEntry decision(std::int64_t agent, std::uint64_t item, std::uint64_t n) {
  learning::DecisionEntry e;
  e.at = 1'700'000'000 + n;
  e.agent_id = static_cast<std::uint64_t>(agent);
  e.agent_name = "agent";
  e.items = {item};
  e.command = {"curl", "-H", "Authorization: Bearer tok-1-abcdefghijkl", "https://api1.example.com/v1/charges"};
  e.user_request = "list the charges of last week";
  e.decision = n % 5 == 0 ? learning::LoggedDecision::Deny : learning::LoggedDecision::Allow;
  e.decided_by = n % 5 == 0 ? learning::DecidedBy::Owner : learning::DecidedBy::Model;
  e.asked = n % 5 == 0;
  return e;
}

// One unlocked vault per size, filled once for the whole run (unlocking costs a full key
// derivation). The engine skips syncing while it is filled; the measured runs sync, on a
// connection of their own.
struct ScaleVault {
  tovrel::testing::TempHome home;
  std::optional<Vault> vault;
  std::vector<std::int64_t> ids;
  std::vector<std::string> folders;
  std::vector<std::int64_t> agents;
  std::uint64_t decisions = 0;

  explicit ScaleVault(int items) {
    auto dir = tovrel::paths::data_dir() / "vaults";
    check(tovrel::files::ensure_private_dir(dir).has_value(), "cannot make the vaults folder");
    auto created = Vault::create(dir / "bench.db", kPassphrase);
    check(created.has_value(), "create failed");
    vault.emplace(std::move(*created));
    check(vault->unlock(kPassphrase).has_value(), "unlock failed");
    check(conn().exec("PRAGMA synchronous = OFF").has_value(), "synchronous off");
    for (int top = 0; top < kFolders / 10; ++top) {
      auto parent = vault->create_folder(std::nullopt, "Team " + std::to_string(top));
      check(parent.has_value(), "folder failed");
      folders.push_back(parent->uuid);
      for (int sub = 0; sub < 9; ++sub) {
        auto child = vault->create_folder(parent->uuid, "Area " + std::to_string(sub));
        check(child.has_value(), "sub-folder failed");
        folders.push_back(child->uuid);
      }
    }
    for (int n = 0; n < items; ++n) {
      auto added = vault->add_in_folder(draft(n, "pw-" + std::to_string(n)), folders[n % folders.size()]);
      check(added.has_value(), "add failed");
      ids.push_back(added->id);
    }
    for (std::size_t n = 0; n < ids.size(); n += 10) {
      check(vault->set_env_binding_with(ids[n], "", n % 2 == 0 ? "password" : "token", std::nullopt).has_value(),
            "binding failed");
    }
    for (int a = 0; a < kAgents; ++a) {
      auto registered = vault->register_agent("agent " + std::to_string(a));
      check(registered.has_value(), "register failed");
      const auto agent = static_cast<std::int64_t>(registered->agent.id);
      agents.push_back(agent);
      check(vault->set_agent_sees_all(agent, a % 4 != 3).has_value(), "see-all failed");
      std::vector<std::uint64_t> granted;
      for (std::size_t n = static_cast<std::size_t>(a) * 10; n < ids.size(); n += 200)
        granted.push_back(static_cast<std::uint64_t>(ids[n]));
      check(vault->set_exec_grants_for_request(agent, granted, std::nullopt, true, std::nullopt).has_value(),
            "grants failed");
    }
    for (int n = 0; n < kLoggedDecisions; ++n) record();
    // Unlocked again, as an owner opens a vault that is already this large.
    check(vault->lock().has_value(), "lock failed");
    check(vault->unlock(kPassphrase).has_value(), "unlock failed");
  }

  tovrel::sql::Connection& conn() { return **vault->connection(); }

  void record() {
    const std::uint64_t n = decisions++;
    auto entry = decision(agents[n % agents.size()], static_cast<std::uint64_t>(ids[n % ids.size()]), n);
    check(vault->record_decision_with(entry, {}).has_value(), "record failed");
  }
};

ScaleVault& scale(std::int64_t items) {
  static std::map<std::int64_t, std::unique_ptr<ScaleVault>> vaults;
  auto& slot = vaults[items];
  if (!slot) slot = std::make_unique<ScaleVault>(static_cast<int>(items));
  return *slot;
}

// ---- reads ----

void BM_CatalogueForAnAgent(benchmark::State& state) {
  ScaleVault& v = scale(state.range(0));
  const auto expected = std::min<std::size_t>(v.ids.size(), access::kCatalogLimit);
  // What the catalogue reads: the items with their folders, the folder tree, the archive,
  // every field (details and the binding check) and the stored bindings.
  std::array floor{floor_statement(v.conn(), "SELECT id, title, kind FROM item"),
                   floor_statement(v.conn(), "SELECT item_id, folder_uuid FROM item_folder"),
                   floor_statement(v.conn(), "SELECT uuid, parent_uuid, name, position, deleted_at FROM folder"),
                   floor_statement(v.conn(), "SELECT item_id FROM item_archive"),
                   floor_statement(v.conn(), "SELECT item_id, position, name, value, secret FROM item_field"),
                   floor_statement(v.conn(), "SELECT item_id, env_name, field, placeholder_hosts FROM env_binding")};
  against_floor(
      state, 3.0,
      [&] {
        auto catalog = v.vault->catalog_for_agent(v.agents.front());
        if (!catalog || catalog->size() != expected) state.SkipWithError("catalogue failed");
        benchmark::DoNotOptimize(catalog);
      },
      [&] {
        for (auto& stmt : floor) benchmark::DoNotOptimize(drain(stmt));
      });
}
BENCHMARK(BM_CatalogueForAnAgent)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr std::string_view kMetadataFloor =
    "SELECT i.id, i.title, i.kind, i.notes, i.revision, t.tag FROM item i LEFT JOIN item_tag t ON t.item_id = i.id";

// A query that matches a handful of items: the whole vault is read once.
void BM_SearchMetadata(benchmark::State& state) {
  ScaleVault& v = scale(state.range(0));
  auto floor = floor_statement(v.conn(), kMetadataFloor);
  against_floor(
      state, 2.0,
      [&] {
        auto found = v.vault->search("service 99");
        if (!found || found->empty()) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(found);
      },
      [&] { benchmark::DoNotOptimize(drain(floor)); });
}
BENCHMARK(BM_SearchMetadata)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SearchIdentities(benchmark::State& state) {
  ScaleVault& v = scale(state.range(0));
  auto metadata = floor_statement(v.conn(), kMetadataFloor);
  auto identities = floor_statement(v.conn(),
                                    "SELECT f.item_id, i.title, i.kind, i.revision, f.name, f.value FROM item_field f "
                                    "JOIN item i ON i.id = f.item_id "
                                    "WHERE f.name IN ('username', 'website', 'host') AND f.secret = 0");
  against_floor(
      state, 2.0,
      [&] {
        auto found = v.vault->search_identities("user99");
        if (!found || found->empty()) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(found);
      },
      [&] {
        benchmark::DoNotOptimize(drain(metadata));
        benchmark::DoNotOptimize(drain(identities));
      });
}
BENCHMARK(BM_SearchIdentities)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- unlock ----

void BM_UnlockAgainstPbkdf2(benchmark::State& state) {
  ScaleVault& v = scale(state.range(0));
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  check(v.vault->lock().has_value(), "lock failed");
  against_floor(
      state, 1.2,
      [&] {
        if (!v.vault->unlock(kPassphrase)) state.SkipWithError("unlock failed");
      },
      [&] {
        auto key = tovrel::crypto::pbkdf2_hmac_sha512(tovrel::crypto::view(kPassphrase), salt, 256000, 64);
        benchmark::DoNotOptimize(key);
      },
      [&] { (void)v.vault->lock(); });
  check(v.vault->unlock(kPassphrase).has_value(), "unlock failed");
}
BENCHMARK(BM_UnlockAgainstPbkdf2)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Where an unlock's time goes, on a connection opened and keyed as the working one is
// (read-write, so that the integrity check tests the CHECK constraints as it does in an
// unlock; memory security on; the page cache sized to the file): the first read derives the
// key, then each check alone on a cold cache, then the step that runs both as the unlock
// does (verify_readable_schema: the cipher check on a second connection beside the
// integrity check, on a cache emptied again). The rest of an unlock is its time above
// pbkdf2_ms + checks_in_unlock_ms.
void BM_UnlockParts(benchmark::State& state) {
  ScaleVault& v = scale(state.range(0));
  using Clock = std::chrono::steady_clock;
  const auto drain_pragma = [](tovrel::sql::Connection& c, const char* sql) {
    auto st = c.prepare(sql);
    check(st.has_value(), sql);
    while (*st->step()) {
    }
  };
  const auto file_kib = static_cast<std::int64_t>(std::filesystem::file_size(v.vault->path()) / 1024);
  const std::int64_t cache_kib = std::max<std::int64_t>(2000, file_kib + file_kib / 4);
  double derive = 0, cipher_check = 0, integrity_check = 0, in_unlock = 0;
  for (auto _ : state) {
    auto conn = open_configured(v.vault->path(), tovrel::sql::OpenMode::ReadWrite);
    check(conn && apply_key(*conn, kPassphrase).has_value(), "keying failed");
    const auto start = Clock::now();
    check(pragma_i64(*conn, "PRAGMA user_version").has_value(), "first read failed");
    const auto derived = Clock::now();
    check(conn->exec(fmt::format("PRAGMA cache_size = -{}", cache_kib).c_str()).has_value(), "cache size");
    const auto sized = Clock::now();
    drain_pragma(*conn, "PRAGMA cipher_integrity_check");
    const auto ciphered = Clock::now();
    drain_pragma(*conn, "PRAGMA integrity_check");
    const auto checked = Clock::now();
    sqlite3_db_release_memory(conn->handle());
    const auto emptied = Clock::now();
    check(verify_readable_schema(*conn, cache_kib).has_value(), "checks failed");
    const auto both = Clock::now();
    derive += std::chrono::duration<double>(derived - start).count();
    cipher_check += std::chrono::duration<double>(ciphered - sized).count();
    integrity_check += std::chrono::duration<double>(checked - ciphered).count();
    in_unlock += std::chrono::duration<double>(both - emptied).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pbkdf2_ms"] = derive / n * 1e3;
  state.counters["cipher_integrity_check_ms"] = cipher_check / n * 1e3;
  state.counters["integrity_check_ms"] = integrity_check / n * 1e3;
  state.counters["checks_in_unlock_ms"] = in_unlock / n * 1e3;
}
BENCHMARK(BM_UnlockParts)->Arg(10000)->Unit(benchmark::kMillisecond);

// ---- writes (last: they grow the vault) ----

// The rows of one item: the item, its tags and fields, and its history event.
struct ItemFloor {
  tovrel::sql::Statement item, tag, field, event;

  explicit ItemFloor(tovrel::sql::Connection& c)
      : item(floor_statement(c, "INSERT INTO item (title, kind, notes, revision) VALUES (?1, ?2, ?3, ?4)")),
        tag(floor_statement(c, "INSERT INTO item_tag (item_id, position, tag) VALUES (?1, ?2, ?3)")),
        field(floor_statement(c, "INSERT INTO item_field (item_id, position, name, value, secret) VALUES (?1, ?2, ?3, ?4, ?5)")),
        event(floor_statement(c, "INSERT INTO item_event (item_id, at, kind, detail) VALUES (?1, ?2, ?3, ?4)")) {}

  void children(std::int64_t id, const ItemDraft& d, std::string_view event_kind) {
    for (std::size_t i = 0; i < d.tags.size(); ++i) {
      tag.bind(1, id).bind(2, static_cast<std::int64_t>(i)).bind(3, d.tags[i]);
      floor_run(tag);
    }
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
      const Field& f = d.fields[i];
      field.bind(1, id).bind(2, static_cast<std::int64_t>(i)).bind(3, f.name).bind(4, f.value.view()).bind(5, f.secret);
      floor_run(field);
    }
    event.bind(1, id).bind(2, std::int64_t{1'700'000'000}).bind(3, event_kind).bind(4, "");
    floor_run(event);
  }
};

void BM_AddItem(benchmark::State& state) {
  ScaleVault& v = scale(state.range(0));
  ItemFloor floor(v.conn());
  std::int64_t n = 1'000'000;
  against_floor(
      state, 2.0,
      [&] {
        auto added = v.vault->add(draft(n++, "fresh"));
        if (!added) state.SkipWithError("add failed");
      },
      [&] {
        const ItemDraft d = draft(n++, "fresh");
        check(v.conn().exec("BEGIN IMMEDIATE").has_value(), "begin");
        floor.item.bind(1, d.title).bind(2, kind_text(d.kind)).bind(3, d.notes).bind(4, std::int64_t{1});
        floor_run(floor.item);
        floor.children(v.conn().last_insert_rowid(), d, "created");
        check(v.conn().exec("COMMIT").has_value(), "commit");
      });
}
BENCHMARK(BM_AddItem)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_UpdateItem(benchmark::State& state) {
  ScaleVault& v = scale(state.range(0));
  // Drafts keep each item's kind: item ids[k] was made from draft(k).
  const std::size_t index = v.ids.size() / 2;
  const std::int64_t id = v.ids[index];
  const std::int64_t floor_id = v.ids[index + 2];
  auto revision = static_cast<std::uint64_t>(v.vault->details(id)->revision);
  std::int64_t floor_revision = v.vault->details(floor_id)->revision;
  ItemFloor floor(v.conn());
  auto update = floor_statement(v.conn(), "UPDATE item SET title = ?2, notes = ?3, revision = ?4 WHERE id = ?1");
  auto tags = floor_statement(v.conn(), "DELETE FROM item_tag WHERE item_id = ?1");
  auto fields = floor_statement(v.conn(), "DELETE FROM item_field WHERE item_id = ?1");
  std::int64_t n = 0;
  against_floor(
      state, 2.0,
      [&] {
        auto updated = v.vault->update(id, revision, draft(static_cast<std::int64_t>(index), "pw" + std::to_string(n)));
        if (!updated) {
          state.SkipWithError("update failed");
          return;
        }
        revision = static_cast<std::uint64_t>(updated->revision);
      },
      [&] {
        const ItemDraft d = draft(static_cast<std::int64_t>(index + 2), "pw" + std::to_string(n++));
        check(v.conn().exec("BEGIN IMMEDIATE").has_value(), "begin");
        update.bind(1, floor_id).bind(2, d.title).bind(3, d.notes).bind(4, ++floor_revision);
        floor_run(update);
        tags.bind(1, floor_id);
        floor_run(tags);
        fields.bind(1, floor_id);
        floor_run(fields);
        floor.children(floor_id, d, "edited");
        check(v.conn().exec("COMMIT").has_value(), "commit");
      });
}
BENCHMARK(BM_UpdateItem)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The log prunes when a new id is a multiple of 64: two floor rows after each measured one
// let the measured ids pass every multiple in turn, so that they prune once in 64 as they
// would alone (each pruning then removes the floor's rows too).
void BM_RecordDecisionIntoAFullLog(benchmark::State& state) {
  ScaleVault& v = scale(state.range(0));
  auto insert = floor_statement(
      v.conn(),
      "INSERT INTO decision_log (at, agent_id, agent_name, project_dir, cwd_rel, items, user_request, "
      "user_request_source, command, purpose, env_names, declarations, rule_flags, known_safe, model_facts, pattern, "
      "grant_asks, asked, decision, decided_by, remembered, policy, note, instruction, request, wait_ms) VALUES "
      "(?1, ?2, ?3, '', '', ?4, ?5, 'none', ?6, '', '[]', '[]', '[]', 0, '{}', '', 0, 0, 'allow', 'model', 0, '', '', "
      "'', 'run', NULL)");
  tovrel::bench::against_repeated_floor(
      state, 2.0, 2,
      [&] { v.record(); },
      [&] {
        check(v.conn().exec("BEGIN IMMEDIATE").has_value(), "begin");
        insert.bind(1, std::int64_t{1'700'000'000})
            .bind(2, v.agents.front())
            .bind(3, "agent")
            .bind(4, "[" + std::to_string(v.ids.front()) + "]")
            .bind(5, "list the charges of last week")
            .bind(6, R"(["curl","-H","Authorization: Bearer tok-1-abcdefghijkl","https://api1.example.com/v1/charges"])");
        floor_run(insert);
        check(v.conn().exec("COMMIT").has_value(), "commit");
      });
}
BENCHMARK(BM_RecordDecisionIntoAFullLog)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
