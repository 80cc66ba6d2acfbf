/*
 * Compares what is declared about an item with its value and its recorded uses, and proposes
 * corrections to its environment or project. A value that detection ties to production is handled
 * first and can change the declaration at once, while development and project findings are only
 * proposed. A process-wide memory, keyed by vault path, epoch and item and guarded by one mutex,
 * spares most repeated calls from revealing the value or reading the uses again. An item starts
 * afresh when its declaration, sources, bound field or revision changes.
 */
#include "broker/learned_answers/corrections.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "vault/detect/detect.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/agent_records/run_bindings.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/agent_items/agent_items.hpp"

namespace tovrel::broker::corrections {

namespace {

using vault::agents::Declaration;
using vault::agents::Environment;
using vault::policy::DeclarationSource;
using vault::policy::DeclarationSources;

constexpr std::size_t kUsesRead = 200;
constexpr std::uint32_t kFewUses = 5;
constexpr std::uint32_t kRereadAfter = 9;

// Caches the outcome of the value check. Pending means the value has not been looked at for this
// fingerprint, so it is revealed at most once while the fingerprint stays the same.
enum class LiveState : std::uint8_t { Pending, NotLive, Live };

// The inputs a cached result depends on. Any difference makes consider() drop the old state.
struct Fingerprint {
  Declaration declaration;
  std::optional<std::string> field;
  std::int64_t revision = 0;
  DeclarationSources sources;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// uses_seen counts the allowed uses found at the last read, and since_check the calls since then.
struct Considered {
  Fingerprint fingerprint;
  std::uint32_t uses_seen = 0;
  std::uint32_t since_check = 0;
  LiveState live_state = LiveState::Pending;
};

using Key = std::tuple<std::string, vault::Epoch, std::int64_t>;

struct Seen {
  std::mutex mutex;
  std::map<Key, Considered> entries;
};

// A function-local static is created on first use, and its initialization is thread-safe.
Seen& seen() {
  static Seen instance;
  return instance;
}

// True only after `provider` has been set, which is why consider() may dereference it. A missing
// field or a failed reveal gives false, just like a value without a match.
bool live_value(vault::Vault& vault, std::int64_t item, const std::optional<std::string>& field,
                std::optional<std::string>& provider) {
  if (!field) return false;
  auto value = vault.reveal(item, *field);
  if (!value) return false;
  // The detections copy the value into their fields, which wipe themselves.
  for (const auto& d : vault::detect::detect(value->view())) {
    // A detection whose environment is merely the default proves nothing about the value, so it
    // does not count.
    if (d.provider && d.environment == Environment::Production && d.sources.environment != DeclarationSource::Default) {
      provider = d.provider;
      return true;
    }
  }
  return false;
}

// Returns true only if the declaration was really changed. An environment set by the owner is
// never overwritten here: the proposal is stored with "applied" false and the function stops.
bool raise(vault::Vault& vault, std::int64_t item, const Declaration& declaration, const DeclarationSources& sources,
           const std::string& provider, std::vector<std::int64_t>& stored) {
  if (declaration.environment == Environment::Production) return false;
  const bool apply = sources.environment != DeclarationSource::Owner;
  nlohmann::json facts = {
      {"signal", "the value has a production prefix of its provider"},
      {"provider", provider},
      {"previous_source", std::string(vault::policy::source_text(sources.environment))},
      {"previous_environment", std::string(vault::agents::as_str(declaration.environment))},
      {"applied", apply},
  };
  if (apply) facts["raised_from"] = std::string(vault::agents::as_str(declaration.environment));
  auto id = vault.propose_correction(item, vault::agent_items::CorrectionKind::Environment, "production", facts);
  // The proposal comes before the change, so an error or an empty result leaves the declaration as
  // it was.
  if (!id || !*id) return false;
  stored.push_back(**id);
  if (!apply) return false;
  if (!vault.set_declaration_environment(item, Environment::Production)) return false;
  DeclarationSources raised = sources;
  // Marking the source as Usage also keeps consider() from later proposing development, as it does
  // that only for a Default source.
  raised.environment = DeclarationSource::Usage;
  return vault.set_declaration_sources(item, raised).has_value();
}

void propose_development(vault::Vault& vault, std::int64_t item, const std::vector<vault::usage::ItemUse>& uses,
                         std::vector<std::int64_t>& stored) {
  std::set<std::string> dev_hosts;
  for (const auto& use : uses) {
    // One use without hosts, or with one host of kind Other, rules out the proposal. Local hosts
    // neither support nor prevent it, so uses of "localhost" alone leave dev_hosts empty and
    // propose nothing.
    if (use.hosts.empty()) return;
    for (const auto& host : use.hosts) {
      const auto kind = host_kind(host);
      if (kind == HostKind::Other) return;
      if (kind == HostKind::DevelopmentOrTest) dev_hosts.insert(host);
    }
  }
  if (dev_hosts.empty()) return;
  const nlohmann::json facts = {
      {"signal", "every use went to a development or test host"},
      {"hosts", std::vector<std::string>(dev_hosts.begin(), dev_hosts.end())},
      {"uses", uses.size()},
      {"unverified", true},
      {"previous_environment", "production"},
      {"applied", false},
  };
  auto id = vault.propose_correction(item, vault::agent_items::CorrectionKind::Environment, "development", facts);
  if (id && *id) stored.push_back(**id);
}

void propose_project(vault::Vault& vault, std::int64_t item, const std::vector<vault::usage::ItemUse>& uses,
                     std::vector<std::int64_t>& stored) {
  // `uses` must not be empty; the caller asks for at least five. All uses must share the first
  // one's key, while the label is taken from the first use alone.
  const auto& key = uses.front().project_key;
  const auto& label = uses.front().project_label;
  if (key.empty() || label.empty()) return;
  std::set<std::string> agents;
  for (const auto& use : uses) {
    if (use.project_key != key) return;
    agents.insert(use.agent_name);
  }
  const nlohmann::json facts = {
      {"project_key", key},
      {"project_label", label},
      {"uses", uses.size()},
      {"agents", std::vector<std::string>(agents.begin(), agents.end())},
  };
  auto id = vault.propose_correction(item, vault::agent_items::CorrectionKind::Project, label, facts);
  if (id && *id) stored.push_back(**id);
}

bool is_label_word(std::string_view label) {
  static constexpr std::string_view kWords[] = {"dev", "sbx", "test", "devnet", "sandbox", "testing", "testnet", "development"};
  return std::find(std::begin(kWords), std::end(kWords), label) != std::end(kWords);
}

}  // namespace

// Normalizes before comparing: trims, lowers ASCII letters, then removes brackets, port and
// trailing dots. Local names are tested first, so "dev.local" is Local. Empty text ends as Other.
HostKind host_kind(std::string_view raw) {
  std::string host(text::trim_white_space(raw));
  for (auto& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (host.starts_with("[")) {
    // For "[::1]:80" the bracket closes at index 4, so 3 characters from index 1 give "::1".
    // Without a closing bracket everything after the first character is kept.
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    const auto colon = host.find(':');
    const auto port = std::string_view(host).substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) host.resize(colon);
  }
  while (host.ends_with(".")) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") || host.starts_with("127.") ||
      host == "0.0.0.0" || host == "::1") {
    return HostKind::Local;
  }
  if (host.ends_with(".test") || host.ends_with(".example") || host.ends_with(".invalid")) return HostKind::DevelopmentOrTest;
  std::size_t start = 0;
  // Runs one step past the end so that the last label is tested too. Labels must match whole:
  // "api-test.acme.com" yields "test" and counts, while "latest.acme.com" does not.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.' || host[i] == '-' || host[i] == '_') {
      if (is_label_word(std::string_view(host).substr(start, i - start))) return HostKind::DevelopmentOrTest;
      start = i + 1;
    }
  }
  return HostKind::Other;
}

// After this each item counts as new, so its value and uses may be read again. Takes the same
// non-recursive mutex as consider(), so it must not be called from within it.
void forget_all() {
  std::lock_guard lock(seen().mutex);
  seen().entries.clear();
}

void consider_items(vault::Vault& vault, std::span<const std::int64_t> items) {
  for (const auto id : items) (void)consider(vault, id);
}

// Returns the ids of the proposals stored by this call. If any part of the item cannot be read, it
// returns an empty list and leaves the memory untouched.
std::vector<std::int64_t> consider(vault::Vault& vault, std::int64_t item) {
  std::vector<std::int64_t> stored;
  auto declaration = vault.declaration(item);
  auto sources = vault.declaration_sources(item);
  auto details = vault.details(item);
  auto conn = vault.connection();
  if (!declaration || !*declaration || !sources || !details || !conn) return stored;
  auto binding = vault::agents::process_binding_in(**conn, item);
  if (!binding) return stored;
  Fingerprint fingerprint{**declaration, std::nullopt, details->revision, *sources};
  if (*binding && !(*binding)->field.empty()) fingerprint.field = (*binding)->field;

  auto& memory = seen();
  std::lock_guard lock(memory.mutex);
  const std::string path = vault.path().string();
  // Entries of this vault from another epoch can no longer match a key, so they are dropped here
  // to keep the map from growing. Other vaults' entries stay.
  std::erase_if(memory.entries, [&](const auto& entry) {
    return std::get<0>(entry.first) == path && std::get<1>(entry.first) != vault.epoch();
  });
  const Key key{path, vault.epoch(), item};
  Considered state;
  bool fresh = true;
  if (auto found = memory.entries.find(key); found != memory.entries.end()) {
    if (found->second.fingerprint == fingerprint) {
      state = found->second;
      // Stops at the maximum; wrapping to 0 would look like a recent read.
      state.since_check = state.since_check == UINT32_MAX ? UINT32_MAX : state.since_check + 1;
      fresh = false;
    }
    memory.entries.erase(found);
  }
  if (fresh) state = Considered{fingerprint, 0, 1, LiveState::Pending};

  const auto& declared = **declaration;
  bool raised = false;
  // A non-production item has its value checked once per fingerprint. For a production item the
  // check waits until there are enough uses to make a development proposal possible.
  if (fresh && declared.environment != Environment::Production) {
    std::optional<std::string> provider;
    const bool live = live_value(vault, item, fingerprint.field, provider);
    state.live_state = live ? LiveState::Live : LiveState::NotLive;
    if (live) raised = raise(vault, item, declared, *sources, *provider, stored);
  }

  // Reads on every call until five allowed uses are known. After that since_check must exceed 9,
  // so the tenth call after a read reads again.
  if (fresh || state.uses_seen < kFewUses || state.since_check > kRereadAfter) {
    auto uses = vault.query_uses(vault::usage::UseFilter::ItemId, item, static_cast<std::int64_t>(kUsesRead));
    if (uses) {
      // Refused and other outcomes say nothing about where the item is really used. The limit of
      // 200 applies before this filter, so fewer may remain.
      std::erase_if(*uses, [](const auto& use) { return use.outcome != vault::usage::UseOutcome::Allowed; });
      // Reset only after a successful read; after a failed query the counters stay, so a new item
      // is tried again on the next call.
      state.since_check = 0;
      state.uses_seen = static_cast<std::uint32_t>(uses->size());
      // Development is proposed only if production was a mere default, at least three allowed uses
      // exist and the value itself does not look like production.
      if (!raised && sources->environment == DeclarationSource::Default && declared.environment == Environment::Production &&
          uses->size() > 2) {
        bool live = state.live_state == LiveState::Live;
        if (state.live_state == LiveState::Pending) {
          std::optional<std::string> provider;
          live = live_value(vault, item, fingerprint.field, provider);
          state.live_state = live ? LiveState::Live : LiveState::NotLive;
        }
        if (!live) propose_development(vault, item, *uses, stored);
      }
      // A project is proposed only while none is declared, and from five allowed uses on.
      if (text::trim_white_space(declared.project).empty() && uses->size() > 4) propose_project(vault, item, *uses, stored);
    }
  }
  // Stores the state even when nothing was read, since the raised since_check has to survive for
  // the next call.
  memory.entries[key] = state;
  return stored;
}

}  // namespace tovrel::broker::corrections
