#include "relay/runs/requests.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "relay/runs/approvals.hpp"
#include "relay/runs/assessment.hpp"
#include "relay/runs/hostkeys.hpp"
#include "relay/runs/run_tables.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::decide {
namespace {

using error::RelayResult;
using error::RelayStatus;
using store::db;
using tovrel::json::Json;

constexpr std::size_t kMaxItems = 16;
constexpr std::size_t kMaxArguments = 64;
constexpr std::size_t kMaxArgumentBytes = 4096;
constexpr std::size_t kMaxPurposeBytes = 500;
constexpr std::size_t kMaxUserRequestBytes = 32768;
constexpr std::uint64_t kMinSessionSeconds = 60;
constexpr std::uint64_t kHour = 3600;
// "limit_reached" rows of one limit at most this often.
constexpr std::uint64_t kLimitNoticeSeconds = 10;
// The flag of a run whose texts hold a secret value, which is shown masked.
constexpr std::string_view kSecretFlag = "secret_in_command";
constexpr std::string_view kSecretNote =
    "The command carries a secret value, shown masked as [tovrel:...]. A person decides.";
// The tables whose rows keep the hash of a token the relay issued to a team's principals.
constexpr const char* kIssuedTokenQueries[] = {
    "SELECT 1 FROM member WHERE token_hash = ?1",
    "SELECT 1 FROM agent WHERE token_hash = ?1",
    "SELECT 1 FROM invite WHERE code_hash = ?1",
};

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

error::RelayError not_granted() {
  return {"not_granted", "An item is unknown, or the member has no access to it."};
}

Json ids_json(const std::vector<ids::ItemId>& items) {
  Json out = Json::array();
  for (const auto id : items) out.push_back(id.value);
  return out;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

RelayResult<std::uint64_t> count_of(Connection& conn, const char* sql, std::optional<std::int64_t> value) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (value) stmt->bind(1, *value);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return unsigned_of(stmt->column_int(0));
}

std::string joined(const std::vector<std::string>& parts, std::string_view glue) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(glue);
    out.append(parts[i]);
  }
  return out;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Runs of the agent in the last hour that name an item of the collection.
RelayResult<std::uint64_t> recent_runs_on(Connection& conn, ids::AgentId agent, ids::CollectionId collection,
                                          std::uint64_t now) {
  auto items = conn.prepare("SELECT id FROM item WHERE collection_id = ?1");
  if (!items) return std::unexpected(db(items.error()));
  items->bind(1, clamp_i64(collection.value));
  std::set<std::int64_t> ids;
  for (;;) {
    auto row = items->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) break;
    ids.insert(items->column_int(0));
  }
  auto runs = conn.prepare("SELECT items FROM run WHERE agent_id = ?1 AND created_at >= ?2");
  if (!runs) return std::unexpected(db(runs.error()));
  runs->bind(1, clamp_i64(agent.value)).bind(2, clamp_i64(now > kHour ? now - kHour : 0));
  std::uint64_t count = 0;
  for (;;) {
    auto row = runs->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) break;
    const Json list = tovrel::json::parse_or_discarded(runs->column_text(0));
    if (!list.is_array()) continue;
    if (std::any_of(list.begin(), list.end(),
                    [&](const Json& id) { return id.is_number_integer() && ids.contains(id.get<std::int64_t>()); })) {
      ++count;
    }
  }
  return count;
}

// Whether the relay issued `token`: a principal's or invite's token of this team, or the key
// of a live proxy session. Only these are masked in what an agent asks to run.
bool issued_token(Core& core, Connection& conn, std::string_view token) {
  if (approvals::tables(core).sessions.origin_of(token)) return true;
  const auto hash = secret::token_hash(token);
  for (const char* sql : kIssuedTokenQueries) {
    // A check that cannot be made masks: the relay may have issued it.
    auto stmt = conn.prepare(sql);
    if (!stmt) return true;
    stmt->bind_blob(1, hash);
    auto row = stmt->step();
    if (!row || *row) return true;
  }
  return false;
}

RelayStatus audit_on(Core& core, Connection& conn, std::uint64_t now, std::string_view actor, std::string_view action,
                     std::optional<ids::RunId> run, const Json& detail) {
  auto row = core.audit().write_on(conn, now, actor, action, run, detail);
  if (!row) return std::unexpected(row.error());
  return {};
}

// What the transaction hands back: the answer (a view or a committed refusal) and the key
// of a pending run.
struct Stored {
  RelayResult<api::RunView> answer;
  std::optional<ids::RunId> run;
  std::optional<runkeys::RunKey> key;
  bool ask = true;
};

}  // namespace

RelayStatus validate(const api::RunRequest& request, std::uint64_t max_session_seconds) {
  const auto refuse = [](std::string message) { return tovrel::fail("invalid_request", std::move(message)); };
  if (request.items.empty() || request.items.size() > kMaxItems) return refuse("A run names 1 to 16 items.");
  std::set<ids::ItemId> distinct(request.items.begin(), request.items.end());
  if (distinct.size() != request.items.size()) return refuse("The items of a run are distinct.");
  if (request.command.empty() || request.command.size() > kMaxArguments) {
    return refuse("The command has 1 to 64 arguments.");
  }
  for (const auto& argument : request.command) {
    if (argument.size() > kMaxArgumentBytes || has_nul(argument)) {
      return refuse("An argument is at most 4096 bytes and has no NUL.");
    }
  }
  if (request.command.front().empty() || request.command.front().starts_with('-')) {
    return refuse("The first argument is a program name.");
  }
  const auto purpose = tovrel::text::trim_white_space(request.purpose);
  if (purpose.empty() || purpose.size() > kMaxPurposeBytes || has_nul(purpose)) {
    return refuse("The purpose is 1 to 500 bytes.");
  }
  if (request.user_request && (request.user_request->size() > kMaxUserRequestBytes || has_nul(*request.user_request))) {
    return refuse("The user request is at most 32 KiB and has no NUL.");
  }
  if (request.cwd && (request.cwd->empty() || !request.cwd->starts_with('/') || has_nul(*request.cwd))) {
    return refuse("The working directory is an absolute path.");
  }
  if (request.ttl_secs && (*request.ttl_secs < kMinSessionSeconds || *request.ttl_secs > max_session_seconds)) {
    return refuse("The session lifetime is from 60 seconds to the relay maximum.");
  }
  return {};
}

RelayResult<std::vector<store::ItemRow>> check_access(Connection& conn, ids::AgentId agent, ids::MemberId member,
                                                      const std::vector<ids::ItemId>& items) {
  auto allowed = store::agent_items(conn, agent);
  if (!allowed) return std::unexpected(allowed.error());
  std::vector<store::ItemRow> rows;
  for (const auto id : items) {
    auto row = store::load_item(conn, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return tovrel::fail(not_granted());
    auto granted = store::has_grant(conn, member, ids::CollectionId((*row)->collection_id));
    if (!granted) return std::unexpected(granted.error());
    if (!*granted) return tovrel::fail(not_granted());
    if (*allowed && std::find((*allowed)->begin(), (*allowed)->end(), id) == (*allowed)->end()) {
      return tovrel::fail(not_granted());
    }
    if ((*row)->archived) return tovrel::fail("item_archived", "An item of this run was archived.");
    rows.push_back(std::move(**row));
  }
  std::set<std::string> names;
  for (const auto& row : rows) {
    if (!names.insert(row.env_name).second) {
      return tovrel::fail("invalid_request", "Two items of this run have the same variable name.");
    }
  }
  return rows;
}

RelayStatus hard_rules(Connection& conn, ids::AgentId agent, const std::vector<store::ItemRow>& rows,
                       const std::vector<std::string>& command, std::uint64_t now) {
  const std::string text = joined(command, " ");
  const std::string lower = lowered(text);
  std::set<std::uint64_t> judged;
  for (const auto& row : rows) {
    if (!judged.insert(row.collection_id).second) continue;
    const auto& rule = row.policy.rule;
    const std::string& name = row.collection;
    if (rule.expires_at && now >= *rule.expires_at) {
      return tovrel::fail("rule_expired", fmt::format("The rule of collection {} expired.", name));
    }
    if (!rule.allowed_prefixes.empty()) {
      const bool permitted = std::any_of(rule.allowed_prefixes.begin(), rule.allowed_prefixes.end(),
                                         [&](const std::string& prefix) {
                                           return text == prefix || text.starts_with(prefix + " ");
                                         });
      if (!permitted) {
        return tovrel::fail("rule_command_not_permitted",
                            fmt::format("The rule of collection {} permits only commands that start with: {}.", name,
                                        joined(rule.allowed_prefixes, ", ")));
      }
    }
    for (const auto& word : rule.forbidden_words) {
      if (lower.find(lowered(word)) != std::string::npos) {
        return tovrel::fail("rule_forbidden_word", fmt::format("The rule of collection {} forbids a word in the command.", name));
      }
    }
    if (rule.max_runs_per_hour) {
      auto count = recent_runs_on(conn, agent, ids::CollectionId(row.collection_id), now);
      if (!count) return std::unexpected(count.error());
      if (*count >= *rule.max_runs_per_hour) {
        return tovrel::fail("rule_rate_limit", fmt::format("The rule of collection {} permits {} runs in one hour.", name,
                                                           *rule.max_runs_per_hour));
      }
    }
  }
  return {};
}

RelayResult<Verdict> decide(Core& core, const std::vector<store::ItemRow>& rows, const api::RunRequest& request) {
  std::vector<decision::ItemFacts> facts;
  for (const auto& row : rows) {
    facts.push_back(decision::ItemFacts{row.env_name, row.hosts, row.collection, row.environment, row.risk, row.scope,
                                        row.reversibility});
  }
  auto assessed = decision::assess(decision::relay_rules(), request.command,
                                   tovrel::text::trim_white_space(request.purpose), request.user_request, facts,
                                   core.public_host());
  if (!assessed) return std::unexpected(assessed.error());
  Verdict verdict;
  verdict.flags = assessed->flags;
  if (assessed->note) {
    verdict.note = *assessed->note;
    return verdict;
  }
  for (const auto& row : rows) {
    if (row.policy.mode == store::PolicyMode::ask) {
      verdict.note = fmt::format("The policy of collection {} asks for every run.", row.collection);
      return verdict;
    }
  }
  if (assessed->known_safe) {
    verdict.note = "Known safe command. No rule asked.";
    verdict.ask = false;
    return verdict;
  }
  verdict.note = "Not a known safe command. The relay has no model, so a person decides.";
  return verdict;
}

RelayResult<std::vector<env::EnvItem>> env_items(const std::vector<store::ItemRow>& rows,
                                                 std::vector<tovrel::SecretText> values) {
  if (values.size() != rows.size()) return tovrel::fail("relay_error", "The values of a run do not match its items.");
  std::vector<env::EnvItem> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<env::HostRule> hosts;
    for (const auto& text : rows[i].hosts) {
      auto rule = env::HostRule::parse(text);
      if (!rule) return tovrel::fail("relay_error", "An item has a host that cannot be read.");
      hosts.push_back(*rule);
    }
    out.push_back(env::EnvItem{rows[i].env_name, std::move(values[i]), std::move(hosts), ids::ItemId(rows[i].id)});
  }
  return out;
}

RelayResult<api::RunView> request_run(Core& core, const Caller& caller, const api::RunRequest& request,
                                      std::uint64_t now) {
  if (auto ok = validate(request, core.config().session_max_seconds); !ok) return std::unexpected(ok.error());
  const std::string actor = "agent:" + caller.agent.str();
  auto& audit = core.audit();

  auto stored = core.store()->tx([&](Connection& conn) -> RelayResult<Stored> {
    if (caller.recheck) {
      if (auto ok = caller.recheck(conn); !ok) return std::unexpected(ok.error());
    }
    auto rows = check_access(conn, caller.agent, caller.member, request.items);
    if (!rows) {
      if (auto ok = audit_on(core, conn, now, actor, "run_denied", std::nullopt,
                             Json{{"code", rows.error().code}, {"item", ids_json(request.items)}});
          !ok) {
        return std::unexpected(ok.error());
      }
      return Stored{std::unexpected(rows.error()), {}, {}, true};
    }
    const auto limits = core.limits();
    const std::uint64_t hour_ago = now > kHour ? now - kHour : 0;
    auto recent = count_of(conn, "SELECT count(*) FROM run WHERE created_at >= ?1", clamp_i64(hour_ago));
    if (!recent) return std::unexpected(recent.error());
    for (const auto& [count, limit, name] :
         {std::tuple{std::optional<std::uint64_t>(*recent), limits.runs_per_hour, "runs_per_hour"},
          std::tuple{std::optional<std::uint64_t>(), limits.pending_runs, "pending_runs"}}) {
      std::uint64_t seen = 0;
      if (count) {
        seen = *count;
      } else {
        auto pending = count_of(conn, "SELECT count(*) FROM run WHERE status = 'pending'", std::nullopt);
        if (!pending) return std::unexpected(pending.error());
        seen = *pending;
      }
      if (seen >= limit) {
        auto refusal = core.limit_error_every(conn, now, name, kLimitNoticeSeconds);
        if (refusal.code != "team_limit") return std::unexpected(refusal);
        return Stored{std::unexpected(refusal), {}, {}, true};
      }
    }

    // What the agent chose is kept as it runs: only secret values in it are masked.
    const audit::IssuedToken issued = [&](std::string_view token) { return issued_token(core, conn, token); };
    bool carries_secret = false;
    const auto held = [&](const std::string& text) {
      std::string masked = audit.mask_held(text, issued);
      if (masked != text) carries_secret = true;
      return masked;
    };
    approvals::RunRow row;
    row.agent_id = caller.agent;
    row.member_id = caller.member;
    row.items = request.items;
    for (const auto& argument : request.command) row.command.push_back(held(argument));
    const std::string purpose(tovrel::text::trim_white_space(request.purpose));
    row.purpose = held(purpose);
    if (request.user_request) row.user_request = held(*request.user_request);
    if (request.cwd) row.cwd = held(*request.cwd);
    row.ttl_secs = request.ttl_secs.value_or(core.config().session_max_seconds);
    row.created_at = now;
    Json detail{{"item", ids_json(request.items)},
                {"command", request.command},
                {"purpose", purpose},
                {"user_request", optional_text(request.user_request)},
                {"cwd", optional_text(request.cwd)}};

    if (auto refused = hard_rules(conn, caller.agent, *rows, request.command, now); !refused) {
      row.status = api::RunStatus::denied;
      row.code = refused.error().code;
      row.note = audit.mask_text(refused.error().message);
      row.decided_at = now;
      auto id = approvals::insert_run(conn, row);
      if (!id) return std::unexpected(id.error());
      if (auto ok = audit.write_held_on(conn, now, actor, "run_requested", *id, detail, issued); !ok) {
        return std::unexpected(ok.error());
      }
      if (auto ok = audit_on(core, conn, now, "relay", "run_denied", *id,
                             Json{{"code", refused.error().code}, {"note", refused.error().message}});
          !ok) {
        return std::unexpected(ok.error());
      }
      return Stored{std::unexpected(refused.error()), {}, {}, true};
    }

    auto verdict = decide(core, *rows, request);
    if (!verdict) return std::unexpected(verdict.error());
    if (carries_secret) {
      verdict->flags.emplace_back(kSecretFlag);
      std::sort(verdict->flags.begin(), verdict->flags.end());
      verdict->note = kSecretNote;
      verdict->ask = true;
    }
    auto key = hostkeys::generate_run_key();
    if (!key) return tovrel::fail("relay_error", "The system has no random source.");
    row.flags = verdict->flags;
    row.note = audit.mask_text(verdict->note);
    row.status = api::RunStatus::pending;
    row.expires_at = saturating_add_u64(now, core.config().run_seconds);
    auto id = approvals::insert_run(conn, row);
    if (!id) return std::unexpected(id.error());
    row.id = *id;
    detail["flags"] = verdict->flags;
    detail["note"] = verdict->note;
    if (auto ok = audit.write_held_on(conn, now, actor, "run_requested", *id, detail, issued); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = audit_on(core, conn, now, "relay", "run_pending", *id,
                           Json{{"note", verdict->note},
                                {"suggestion", verdict->ask ? "ask" : "allow"},
                                {"expires_at", *row.expires_at}});
        !ok) {
      return std::unexpected(ok.error());
    }
    auto view = approvals::run_view(core, conn, row, true, now);
    if (!view) return std::unexpected(view.error());
    return Stored{std::move(*view), *id, std::move(*key), verdict->ask};
  });
  if (!stored) return std::unexpected(stored.error());
  if (stored->run && stored->key) {
    core.run_keys().insert(*stored->run, runkeys::PendingKey{std::move(*stored->key), stored->ask});
  }
  core.notifier().notify();
  return std::move(stored->answer);
}

}  // namespace tovrel_relay::server::decide
