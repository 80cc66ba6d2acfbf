/*
 * Condenses the state behind an owner's answer into one SHA-256 digest and counts changes to that
 * state. The digest covers the epoch, folder, project key, three change counters, and the text and
 * rows of a fixed list of queries. Temporary triggers feed the counters and are installed before
 * the first read. Rows show present values, while counters also reveal a change that was later
 * undone. The counters live and die with the connection, and an error at any step yields no
 * digest.
 */
#include <sqlite3.h>

#include <limits>
#include <string>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "vault/access/access_once.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace access_once {
namespace {

// Which of the two ids a statement takes as ?1, if it takes one.
enum class Bind { None, Agent, Item };

struct PolicyStatement {
  std::string_view text;
  Bind bind;
};

// Hashed byte for byte together with their rows: changing a text changes every digest.
constexpr std::array<PolicyStatement, 17> kPolicyStatements = {{
    {"SELECT vault_id FROM sync_meta WHERE id=1", Bind::None},
    {"SELECT token,token_issued_at,revoked_at,see_all FROM agent WHERE id=?1", Bind::Agent},
    {"SELECT token_lifetime_days FROM vault_meta WHERE id=1", Bind::None},
    {"SELECT uuid,revision FROM item WHERE id=?1", Bind::Item},
    {"SELECT env_name,field,placeholder_hosts FROM env_binding WHERE item_id=?1", Bind::Item},
    {"SELECT project,environment,risk,scope,reversibility,provider FROM declaration WHERE item_id=?1", Bind::Item},
    {"SELECT environment,risk,scope,reversibility FROM declaration_source WHERE item_id=?1", Bind::Item},
    {"SELECT always_ask FROM item_policy WHERE item_id=?1", Bind::Item},
    {"SELECT value FROM item_field WHERE item_id=?1 AND name='host' AND secret=0", Bind::Item},
    {"SELECT item_id FROM item_archive WHERE item_id=?1", Bind::Item},
    {"SELECT item_id FROM restore_review WHERE item_id=?1", Bind::Item},
    {"SELECT item_id,kind FROM agent_exception WHERE agent_id=?1 ORDER BY item_id,kind", Bind::Agent},
    {"SELECT item_id,project_dir,mode,any_folder FROM exec_grant WHERE agent_id=?1 ORDER BY item_id", Bind::Agent},
    {"SELECT item_id,operation FROM grant_rule WHERE agent_id=?1 ORDER BY item_id,operation", Bind::Agent},
    {"SELECT uuid,kind,relay_devices,sign_key,answer_key,deleted_at FROM trusted_device ORDER BY uuid", Bind::None},
    {"SELECT team_id,relay_url,device_id,public_key,purposes,key_source,key_pkcs8 FROM relay_membership ORDER BY "
     "team_id",
     Bind::None},
    {"SELECT value FROM vault_secret WHERE name='question-key-v1'", Bind::None},
}};

// Ties a table to the counter that its changes raise. The column names the id in the changed row.
struct Tracked {
  std::string_view table;
  std::string_view entity;
  std::string_view column;  // empty: the global entity, id 0
};

// Together with the two tables handled separately in install_batch, this covers each table the
// policy statements read. A table added there needs an entry here, or a change that is later
// undone goes unnoticed.
constexpr std::array<Tracked, 15> kTracked = {{
    {"agent", "agent", "id"},
    {"agent_exception", "agent", "agent_id"},
    {"exec_grant", "agent", "agent_id"},
    {"grant_rule", "agent", "agent_id"},
    {"item", "item", "id"},
    {"env_binding", "item", "item_id"},
    {"declaration", "item", "item_id"},
    {"declaration_source", "item", "item_id"},
    {"item_policy", "item", "item_id"},
    {"item_field", "item", "item_id"},
    {"item_archive", "item", "item_id"},
    {"restore_review", "item", "item_id"},
    {"trusted_device", "global", ""},
    {"relay_membership", "global", ""},
    {"vault_secret", "global", ""},
}};

// The id is SQL text, such as NEW.item_id, and is evaluated when the trigger fires. The first
// change inserts a count of 1 and later ones add 1, so no row means no change.
std::string bump(std::string_view entity, std::string_view id) {
  return "INSERT INTO access_policy_generation(entity,entity_id,generation) VALUES ('" + std::string(entity) + "'," +
         std::string(id) + ",1) ON CONFLICT(entity,entity_id) DO UPDATE SET generation=generation+1;";
}

// Builds the table and its triggers as one batch inside a savepoint, which also works when a
// transaction is already open.
std::string install_batch() {
  std::string sql = "SAVEPOINT access_policy_generation_install;";
  sql +=
      "CREATE TEMP TABLE access_policy_generation (entity TEXT NOT NULL, entity_id INTEGER NOT NULL, "
      "generation INTEGER NOT NULL, PRIMARY KEY (entity, entity_id));";
  for (const Tracked& t : kTracked) {
    // Tables without an id column share the single global counter under id 0.
    const auto image = [&](std::string_view row) {
      return t.column.empty() ? std::string("0") : std::string(row) + "." + std::string(t.column);
    };
    for (std::string_view op : {"INSERT", "UPDATE", "DELETE"}) {
      sql += "CREATE TEMP TRIGGER access_policy_" + std::string(t.table) + "_" + std::string(op) + " AFTER " +
             std::string(op) + " ON main." + std::string(t.table) + " BEGIN ";
      if (op == "INSERT") sql += bump(t.entity, image("NEW"));
      // An update may move a row to another owner, so both sides are counted: moving a binding
      // from item 5 to item 9 raises both. An update that keeps the id raises the same counter
      // twice, which does no harm because only a difference matters.
      if (op == "UPDATE") sql += bump(t.entity, image("OLD")) + bump(t.entity, image("NEW"));
      if (op == "DELETE") sql += bump(t.entity, image("OLD"));
      sql += " END;";
    }
  }
  // Only one column of each of these tables enters the digest, so other updates must not end
  // requests. UPDATE OF fires even when the same value is written, hence the WHEN test; IS NOT
  // also compares nulls properly.
  for (auto [table, column] : {std::pair{"vault_meta", "token_lifetime_days"}, std::pair{"sync_meta", "vault_id"}}) {
    sql += std::string("CREATE TEMP TRIGGER access_policy_") + table + "_UPDATE AFTER UPDATE OF " + column +
           " ON main." + table + " WHEN OLD." + column + " IS NOT NEW." + column + " BEGIN " + bump("global", "0") +
           " END;";
  }
  sql += " RELEASE access_policy_generation_install;";
  return sql;
}

// Temporary objects are listed in sqlite_temp_master for this connection only, so a newly opened
// connection installs its own set. Later calls stop at the existence test.
Status install_generations(sql::Connection& conn) {
  auto exists = records::prepare(
      conn, "SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE type='table' AND name='access_policy_generation')");
  if (!exists) return std::unexpected(exists.error());
  auto present = records::scalar(*exists);
  if (!present) return std::unexpected(present.error());
  if (*present != 0) return {};
  const std::string batch = install_batch();
  // ROLLBACK TO undoes the work but leaves the savepoint open, so the RELEASE after it is what
  // closes it.
  if (!conn.exec(batch.c_str())) {
    // A failed install must leave no half-made table behind, so the next call retries.
    (void)conn.exec("ROLLBACK TO access_policy_generation_install; RELEASE access_policy_generation_install;");
    return fail(VaultErrorKind::Storage);
  }
  return {};
}

// Reads one counter, with 0 for an entity that has not changed since installation.
Result<std::uint64_t> read_generation(sql::Statement& statement, std::string_view entity, std::uint64_t id) {
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(VaultErrorKind::Storage);
  // One prepared statement serves all three counters, so it must be reset before new values are
  // bound.
  if (!statement.reset()) return fail(VaultErrorKind::Storage);
  statement.bind(1, entity).bind(2, static_cast<std::int64_t>(id));
  auto row = records::step(statement);
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  const std::int64_t generation = statement.column_int(0);
  if (generation < 0) return fail(VaultErrorKind::Storage);
  return static_cast<std::uint64_t>(generation);
}

// Writes the highest byte first, whatever the machine's byte order: 258 becomes 0, 0, 1, 2.
void put_u32(SecretBytes& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.append(b);
}

void put_u64(SecretBytes& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}

// The length prefix keeps neighbouring values apart: "ab" then "c" gives different bytes from "a"
// then "bc". Empty data writes only the length, and its pointer, which may be null, is not used.
Status put_bytes(SecretBytes& out, const void* data, std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) return fail(VaultErrorKind::Storage);
  put_u32(out, static_cast<std::uint32_t>(size));
  if (size > 0) out.append(std::span(static_cast<const std::uint8_t*>(data), size));
  return {};
}

// Appends the statement text and its rows; column values go straight from the engine
// into the wiped buffer, since they include tokens and keys.
Status put_statement(sql::Connection& conn, SecretBytes& out, const PolicyStatement& p, std::int64_t agent,
                     std::int64_t item) {
  if (auto text = put_bytes(out, p.text.data(), p.text.size()); !text) return text;
  auto statement = records::prepare(conn, p.text);
  if (!statement) return std::unexpected(statement.error());
  if (p.bind == Bind::Agent) statement->bind(1, agent);
  if (p.bind == Bind::Item) statement->bind(1, item);
  sqlite3_stmt* raw = statement->handle();
  for (;;) {
    auto row = records::step(*statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // A 1 opens each row and a 0 ends the list, so rows cannot run into the next statement. A row
    // of NULL and 7 becomes 1, 0, 1 and the eight bytes of 7.
    out.push_back(1);
    for (int col = 0; col < statement->column_count(); ++col) {
      // The type byte keeps an integer, a text and a blob with similar content distinct. It is
      // read before the value, since fetching may convert the column.
      switch (sqlite3_column_type(raw, col)) {
        case SQLITE_NULL: out.push_back(0); break;
        case SQLITE_INTEGER:
          out.push_back(1);
          put_u64(out, static_cast<std::uint64_t>(sqlite3_column_int64(raw, col)));
          break;
        case SQLITE_TEXT: {
          out.push_back(2);
          // The text is fetched before its length is asked for, because the fetch may convert the
          // encoding and change the byte count.
          const auto* data = sqlite3_column_text(raw, col);
          if (auto s = put_bytes(out, data, static_cast<std::size_t>(sqlite3_column_bytes(raw, col))); !s) return s;
          break;
        }
        case SQLITE_BLOB: {
          out.push_back(3);
          const void* data = sqlite3_column_blob(raw, col);
          if (auto s = put_bytes(out, data, static_cast<std::size_t>(sqlite3_column_bytes(raw, col))); !s) return s;
          break;
        }
        default: return fail(VaultErrorKind::Storage);  // a real number has no place here
      }
    }
  }
  out.push_back(0);
  return {};
}

}  // namespace

// Installs the triggers before reading, so changes made after the first call are counted. If any
// of the three reads fails, no counters are returned.
Result<Generations> policy_generations(sql::Connection& conn, std::uint64_t agent_id, std::uint64_t item_id) {
  if (auto installed = install_generations(conn); !installed) return std::unexpected(installed.error());
  auto statement =
      records::prepare(conn, "SELECT generation FROM access_policy_generation WHERE entity=?1 AND entity_id=?2");
  if (!statement) return std::unexpected(statement.error());
  Generations g;
  auto global = read_generation(*statement, "global", 0);
  if (!global) return std::unexpected(global.error());
  auto agent = read_generation(*statement, "agent", agent_id);
  if (!agent) return std::unexpected(agent.error());
  auto item = read_generation(*statement, "item", item_id);
  if (!item) return std::unexpected(item.error());
  g.global = *global;
  g.agent = *agent;
  g.item = *item;
  return g;
}

}  // namespace access_once

// Hashes its parts in a fixed order; changing the order, a prefix or the domain text makes every
// stored digest differ and so ends pending requests.
Result<std::string> Vault::access_policy_digest(std::uint64_t agent_id, std::uint64_t item_id, std::string_view folder,
                                                std::optional<std::string_view> project_key) {
  using namespace access_once;
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto generations = policy_generations(**conn, agent_id, item_id);
  if (!generations) return std::unexpected(generations.error());
  constexpr auto kMaxId = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (agent_id < 1 || item_id < 1 || agent_id > kMaxId || item_id > kMaxId) return fail(VaultErrorKind::InvalidInput);

  SecretBytes buffer;
  // The explicit length of 24 keeps the zero byte after the 23 visible characters, which a plain
  // string conversion would drop.
  static constexpr std::string_view kDomain{"tovrel-access-policy-v2\0", 24};
  buffer.append(kDomain);
  // The epoch gets the same length prefix as the other byte strings.
  put_u32(buffer, 32);
  buffer.append(epoch());
  if (auto s = put_bytes(buffer, folder.data(), folder.size()); !s) return std::unexpected(s.error());
  // No project and an empty key hash alike, as a length of 0.
  const std::string_view key = project_key.value_or("");
  if (auto s = put_bytes(buffer, key.data(), key.size()); !s) return std::unexpected(s.error());
  put_u64(buffer, generations->global);
  put_u64(buffer, generations->agent);
  put_u64(buffer, generations->item);
  for (const PolicyStatement& p : kPolicyStatements) {
    if (auto s = put_statement(**conn, buffer, p, static_cast<std::int64_t>(agent_id), static_cast<std::int64_t>(item_id));
        !s)
      return std::unexpected(s.error());
  }
  // The buffer holds tokens and keys, so only the hash leaves this function, as 64 hex characters.
  return codec::hex_encode(crypto::sha256(buffer.bytes()));
}

}  // namespace tovrel::vault
