/*
 * Carries an agent's request to add a credential from authentication to the stored item. begin
 * authenticates under the vault lock and copies what later steps need into a Caller, so slow work
 * can run without the lock; resume then checks that the vault and the agent are still the same. In
 * between, detected turns a value into a single credential, or generate_value makes a fresh one.
 * store looks for an earlier copy, applies the hourly limit, saves the item and builds the answer,
 * which names the item but does not carry its value. begin takes the lock itself; the other
 * functions that use the vault rely on their caller to hold it.
 */
#include "broker/actions/agent_items.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "agent/wire_errors.hpp"
#include "broker/operations/marks.hpp"
#include "broker/run/project_of.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "vault/access/access.hpp"
#include "vault/agent_items/agent_items.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/detect/detect.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/providers/catalog.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/detect/detected.hpp"
#include "vault/items_store/add.hpp"
#include "vault/items_store/folders.hpp"
#include "vault/items_store/items.hpp"
#include "vault/providers/checks.hpp"
#include "vault/providers/facts.hpp"
#include "vault/providers/suggestion.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::agent_items {
namespace {

namespace fs = std::filesystem;
namespace vocab = agent::wire::vocabulary;
using json::Json;

std::optional<fs::path> home_dir() {
  const char* value = std::getenv("HOME");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

std::string lower(std::string_view text) { return text::to_lower(text); }

// Finds a folder by its path text, ignoring case, empty pieces and white space around each piece:
// " Work // Keys/" is compared as "work", "keys". There are three outcomes: a uuid, an empty
// optional when the text names no folder at all, and a refusal when the folder is unknown or the
// folders cannot be read.
std::expected<std::optional<std::string>, WireResponse> resolve_folder(vault::Vault& vault, std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The bound includes text.size() so that the last piece is read as well. For "a/b" the rounds
  // start at 0 and 2, then start becomes 4 and the loop ends.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    std::string piece = lower(text::trim_white_space(text.substr(start, end - start)));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = end + 1;
  }
  if (pieces.empty()) return std::optional<std::string>();
  auto folders = vault.folders();
  if (!folders) return std::unexpected(vocab::refuse(vocab::kCannotReadFolders));
  for (const auto& folder : *folders) {
    auto path = vault.folder_path(folder.uuid);
    // A folder whose path cannot be read is skipped. Equal depth is required, so "keys" does not
    // match "work/keys", and it keeps the index below in range.
    if (!path || path->size() != pieces.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < pieces.size() && same; ++i) same = lower((*path)[i]) == pieces[i];
    if (same) return std::optional<std::string>(folder.uuid);
  }
  return std::unexpected(vocab::refuse(vocab::kUnknownFolder));
}

// The value of the field that names the credential of its kind, for finding an earlier copy.
const vault::Field* value_field(const vault::detect::Detected& item) {
  // The pointer returned points into the item's own fields, so it is good only while the item is
  // neither moved nor changed.
  std::string_view name;
  switch (item.kind) {
    case vault::CredentialKind::ApiKey: name = "token"; break;
    case vault::CredentialKind::Login:
    case vault::CredentialKind::Database: name = "password"; break;
    case vault::CredentialKind::SshKey: name = "private_key"; break;
    case vault::CredentialKind::Custom: break;
  }
  // A custom credential has no fixed field name, and another kind may lack its usual field. Both
  // fall through to the first secret field, or to null when there is none.
  if (!name.empty()) {
    if (const vault::Field* field = item.field(name)) return field;
  }
  const auto secret = std::find_if(item.fields.begin(), item.fields.end(), [](const vault::Field& f) { return f.secret; });
  return secret == item.fields.end() ? nullptr : &*secret;
}

std::string environment_text(vault::agents::Environment environment) {
  switch (environment) {
    case vault::agents::Environment::Local: return "local";
    case vault::agents::Environment::Development: return "development";
    case vault::agents::Environment::Staging: return "staging";
    case vault::agents::Environment::Production: return "production";
  }
  return "local";
}

}  // namespace

// The leading space lets the text be appended straight after a name, and an absent or unlabelled
// project adds nothing.
std::string Caller::place() const {
  if (!project || project->label.empty()) return "";
  return " in " + project->label;
}

// The order matters: lock state, then token, then cwd and folder. Problems with the last two can
// be logged through deny because the agent is known by then; a locked vault or a bad token returns
// before that.
std::expected<Caller, WireResponse> begin(const vault::SharedVaultSlot& slot, std::string_view token,
                                          std::string_view label, const std::optional<std::string>& cwd,
                                          const std::optional<std::string>& folder) {
  // Held until this function returns. The vault pointer must not be used after that, which is why
  // the Caller keeps copies and resume fetches the pointer anew.
  decide::VaultGuard guard = decide::lock(slot);
  vault::Vault* vault = slot->usable();
  if (vault == nullptr) return std::unexpected(decide::vault_locked());
  auto agent = decide::authenticate(*vault, token, label);
  if (!agent) return std::unexpected(std::move(agent.error()));
  Caller caller;
  caller.agent = std::move(*agent);
  caller.vault_path = vault->path();
  caller.vault_epoch = vault->epoch();
  if (cwd) {
    // The text is checked before it reaches the file system. An embedded NUL would end the path
    // early in system calls, so the folder checked would differ from the text given.
    if (cwd->empty() || cwd->front() != '/' || cwd->size() > 4096 || cwd->find('\0') != std::string::npos) {
      return std::unexpected(deny(*vault, caller, std::nullopt, label, vocab::refuse(vocab::kCwdNotAbsolute)));
    }
    std::error_code error;
    // Resolves symbolic links and ".." and fails if the path does not exist. The error_code form
    // reports this without throwing.
    fs::path canonical = fs::canonical(*cwd, error);
    if (error || !fs::is_directory(canonical, error)) {
      return std::unexpected(deny(*vault, caller, std::nullopt, label, vocab::refuse(vocab::kCwdNotFolder)));
    }
    caller.cwd = std::move(canonical);
  }
  if (folder) {
    auto resolved = resolve_folder(*vault, *folder);
    if (!resolved) return std::unexpected(deny(*vault, caller, std::nullopt, label, std::move(resolved.error())));
    caller.folder = std::move(*resolved);
  }
  // The project is derived from the resolved folder, so two links to one place lead to the same
  // lookup.
  if (caller.cwd) caller.project = project::project_of(*caller.cwd, home_dir());
  caller.protected_paths = build_protected(caller.vault_path);
  return caller;
}

// Call this with the slot locked, after work done without the lock. The vault may have been locked
// or swapped and the token may have changed hands meanwhile, so the path, the token and the agent
// id are each checked again. The pointer is valid only while the caller keeps the lock.
std::expected<vault::Vault*, WireResponse> resume(const vault::SharedVaultSlot& slot, const Caller& caller,
                                                  std::string_view token, std::string_view label) {
  vault::Vault* vault = slot->usable();
  if (vault == nullptr || !project::same_root(vault->path(), caller.vault_path)) {
    return std::unexpected(decide::vault_locked());
  }
  auto agent = decide::authenticate(*vault, token, label);
  if (!agent) return std::unexpected(std::move(agent.error()));
  if (agent->id != caller.agent.id) return std::unexpected(vocab::refuse(vocab::kAgentChanged));
  return vault;
}

// Logs the refusal and hands it back unchanged, so callers can write return deny(...). Without an
// item id the entry simply names no item.
WireResponse deny(vault::Vault& vault, const Caller& caller, std::optional<std::uint64_t> item_id,
                  std::string_view label, WireResponse failure) {
  vault::agents::NewActivity activity;
  activity.agent_id = static_cast<std::int64_t>(caller.agent.id);
  activity.agent_name = caller.agent.name;
  if (item_id) activity.item_id = static_cast<std::int64_t>(*item_id);
  activity.operation = std::string(label);
  activity.decision = vault::agents::ActivityDecision::Deny;
  activity.reason = failure.error ? failure.error->message : std::string();
  (void)vault.record_activity_for_items(activity, {});  // best effort: the refusal stands
  return failure;
}

std::expected<std::string, WireResponse> checked_name(std::string_view name) {
  std::string cleaned(text::trim_white_space(text::replace_controls(name)));
  // The limit counts bytes after trimming, so a name in a non-Latin script reaches it with fewer
  // characters.
  if (cleaned.empty() || cleaned.size() > kMaxNameBytes) return std::unexpected(vocab::refuse(vocab::kNameLength));
  return cleaned;
}

// Builds the value from random bytes by rejection sampling. An alphabet over 256 characters is
// refused because one byte could not reach all of it. Nothing is returned for a zero length, an
// empty alphabet or a failed random source.
std::optional<SecretText> generate_value(std::uint32_t length, std::string_view alphabet) {
  const std::size_t n = alphabet.size();
  if (length == 0 || n == 0 || n > 256) return std::nullopt;
  // The largest multiple of n that fits in 256. With 62 characters it is 4 * 62 = 248, so bytes
  // 248 to 255 are skipped; with a plain modulo the first 8 characters would come up 5 times in
  // 256 instead of 4.
  const std::size_t limit = (256 / n) * n;
  SecretBytes out = SecretBytes::with_capacity(length);
  std::uint8_t pool[64];
  // Skipped bytes can leave a pool short, so it is refilled until the length is reached.
  while (out.size() < length) {
    if (!fill_random(pool)) {
      // The pool holds the bytes the characters were derived from, so it is wiped on this exit as
      // well as at the end. OPENSSL_cleanse is used because a plain memset before the return could
      // be optimized away.
      OPENSSL_cleanse(pool, sizeof pool);
      return std::nullopt;
    }
    for (std::uint8_t byte : pool) {
      if (out.size() == length) break;
      if (byte >= limit) continue;  // keeps every character equally likely
      out.push_back(static_cast<std::uint8_t>(alphabet[byte % n]));
    }
  }
  OPENSSL_cleanse(pool, sizeof pool);
  return SecretText(std::move(out));
}

// Derives a variable name from a title: "my-api key!" becomes MY_API_KEY and "2fa code" becomes
// _2FA_CODE. A title without ASCII letters or digits gives nothing.
std::optional<std::string> env_from_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      // An underscore in the input is not kept here but goes to the branch below, so "a__b"
      // becomes A_B and leading underscores vanish.
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      // Each byte of a non-ASCII character is "another character" too; the rule keeps one.
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.empty()) return std::nullopt;
  // A variable name may not begin with a digit.
  if (out.front() >= '0' && out.front() <= '9') out = "_" + out;
  // The vault's own rule has the last word, so a name built here can still be turned down.
  auto checked = vault::agents::checked_env_name(out);
  if (!checked) return std::nullopt;
  return *checked;
}

// Accepts a value only if detection finds exactly one credential in it. The optional name then
// replaces the detected title and may supply the variable name.
std::expected<vault::detect::Detected, WireResponse> detected(const SecretText& value,
                                                              const std::optional<std::string>& name) {
  if (value.empty()) return std::unexpected(vocab::refuse(vocab::kValueEmptyNotSaved));
  if (value.size() > kMaxValueBytes) {
    return std::unexpected(WireResponse::failure(
        "capture_refused", fmt::format("The value is larger than {} KiB. Nothing was saved.", kMaxValueBytes / 1024)));
  }
  // If the built-in catalog failed to load, detection still runs, only without provider knowledge.
  // The fallback is static because the reference below may bind to it.
  static const vault::providers::Catalog empty_catalog;
  const auto& builtin = vault::providers::builtin();
  const vault::providers::Catalog& catalog = builtin ? *builtin : empty_catalog;
  std::vector<vault::detect::Detected> found = vault::detect::detect_with(catalog, value.view());
  // Zero findings are refused here too, not just several.
  if (found.size() != 1) {
    return std::unexpected(WireResponse::failure(
        "capture_refused", fmt::format("The value holds {} credentials, for example a .env file or a JSON answer. "
                                       "Save one credential at a time; extract picks one from an output.",
                                       found.size())));
  }
  vault::detect::Detected item = std::move(found.front());
  if (name) {
    auto cleaned = checked_name(*name);
    if (!cleaned) return std::unexpected(std::move(cleaned.error()));
    // The title is shown in answers and listings, so it must not carry the secret. Values under 4
    // bytes are exempt, since such short text could turn up in an ordinary name by chance.
    if (value.size() >= 4 && cleaned->find(value.view()) != std::string::npos) {
      return std::unexpected(vocab::refuse(vocab::kNameContainsValue));
    }
    // A variable found by detection wins over one made from the name. This must run before the
    // next line moves the name away.
    if (!item.variable) item.variable = env_from_name(*cleaned);
    item.title = std::move(*cleaned);
  }
  return item;
}

// Nothing means the count could not be read, which store treats like a limit already reached.
std::optional<std::int64_t> changes_in_last_hour(vault::Vault& vault, std::int64_t agent_id) {
  auto changes = vault.agent_changes_in_last_hour(agent_id);
  if (!changes) return std::nullopt;
  return *changes;
}

// Ownership is settled first, so an agent learns that an item is archived or awaits review only
// when it added that item itself. A locked vault, a zero id, a failed read and another agent's
// item all end in the same "not owner" refusal.
std::expected<void, WireResponse> own_and_usable(vault::Vault& vault, std::uint64_t agent_id, std::uint64_t item_id) {
  const auto item = static_cast<std::int64_t>(item_id);
  if (!vault.is_locked() && agent_id > 0 && item_id > 0) {
    if (auto conn = vault.connection()) {
      auto origin = vault::agent_items::own_origin(**conn, static_cast<std::int64_t>(agent_id), item);
      if (origin && *origin) {
        // A failed read counts as archived, and likewise as needing review just below, so doubt
        // leads to a refusal.
        if (auto gone = vault.is_archived(item); !gone || *gone) return std::unexpected(vocab::item_archived(item_id));
        if (auto review = vault.needs_review(item); !review || *review) {
          return std::unexpected(vocab::review_required(item_id));
        }
        return {};
      }
    }
  }
  return std::unexpected(vocab::refuse(vocab::kNotOwner));
}

WireResponse too_many_items() {
  return WireResponse::failure("too_many_items",
                               fmt::format("This agent added or changed {} credentials in the last hour, so Tovrel "
                                           "refused this one. Ask the owner with tovrel_ask_owner_for_credential, or "
                                           "wait.",
                                           kMaxChangesPerHour));
}

// Reads that fail do not fail the answer: the title becomes empty and the variable fields null.
// The summary joins what is known, for example "Deploy key · DEPLOY_KEY · staging".
json::Json item_answer(vault::Vault& vault, std::uint64_t item_id, bool created, std::string_view note) {
  const auto id = static_cast<std::int64_t>(item_id);
  auto details = vault.details(id);
  const std::string title = details ? details->title : std::string();
  std::optional<vault::agents::EnvBinding> binding;
  if (!vault.is_locked() && id > 0) {
    if (auto conn = vault.connection()) {
      if (auto read = vault::agents::process_binding_in(**conn, id)) binding = *read;
    }
  }
  auto declaration = vault.declaration(id);
  // Points into the binding above, which outlives its last use here. When the delivery has hosts,
  // the variable holds a placeholder and those hosts are listed; otherwise it holds the real
  // value.
  const std::vector<std::string>* hosts = binding ? binding->delivery.hosts() : nullptr;
  std::string summary = title;
  if (binding) summary += " · " + binding->env_name;
  if (declaration && *declaration) summary += " · " + environment_text((*declaration)->environment);
  return Json{{"created", created},
              {"env_holds", binding ? Json(hosts != nullptr ? "a placeholder" : "the real value") : Json(nullptr)},
              {"env_name", binding ? Json(binding->env_name) : Json(nullptr)},
              {"item_id", item_id},
              {"name", title},
              {"note", std::string(note)},
              {"real_value_only_for_hosts", hosts != nullptr ? Json(*hosts) : Json::array()},
              {"summary", summary}};
}

// The order of steps is part of the contract: cancellation check, earlier copy, hourly limit,
// save, visibility, log. A refusal before the save leaves no new item behind.
WireResponse store(vault::Vault& vault, const Caller& caller, std::string_view label, vault::detect::Detected item,
                   vault::add::OriginTool how, bool owner_allowed) {
  // Comes before anything is written, so a cancelled operation ends here with no effect.
  if (!operations::start_effect()) return vocab::refuse(vocab::kCancelledBeforeExecution);
  const auto agent_id = static_cast<std::int64_t>(caller.agent.id);
  // A generated value is new and random, so looking for an earlier copy would serve no purpose.
  if (how != vault::add::OriginTool::Generate) {
    if (const vault::Field* field = value_field(item)) {
      auto earlier = vault.own_item_with_value(agent_id, field->value.view());
      if (!earlier) return vocab::refuse(vocab::kCannotReadAgentCredentials);
      // Sending the same value again returns the existing item with "created" false. This sits
      // before the hourly limit, so a harmless retry succeeds even when the limit is used up.
      if (*earlier) {
        return WireResponse::success(item_answer(
            vault, static_cast<std::uint64_t>(**earlier), false,
            "A credential that this agent added before has this value. Tovrel created nothing and returns that "
            "credential."));
      }
    }
  }
  const std::optional<std::int64_t> changes = changes_in_last_hour(vault, agent_id);
  // The test is "at least", so the change that would go past the maximum is refused, and so is one
  // whose count cannot be read.
  if (!changes || *changes >= kMaxChangesPerHour) return deny(vault, caller, std::nullopt, label, too_many_items());
  auto conn = vault.connection();

  vault::add::ItemOrigin origin;
  origin.agent_name = caller.agent.name;
  origin.agent_id = agent_id;
  origin.tool = how;
  if (caller.project) {
    origin.project_key = caller.project->key;
    origin.project_label = caller.project->label;
  }
  std::optional<std::string_view> folder;
  // A view into the caller's string, which stays alive through the call below.
  if (caller.folder) folder = *caller.folder;
  auto added = vault.add_detected_all(std::span(&item, 1), folder, origin);
  // An empty result is treated as a failure too, because back() below needs one element.
  if (!added || added->empty()) {
    WireResponse failure = vocab::refuse(vocab::kCannotStoreCredential);
    if (!added && added.error() == vault::VaultErrorKind::NotFound) failure = vocab::refuse(vocab::kFolderGoneUseCatalog);
    if (!added && added.error() == vault::VaultErrorKind::InvalidInput) {
      failure = WireResponse::failure(
          "invalid_request", "Tovrel cannot store this value as a credential: it is too long, or a field is not valid.");
    }
    return deny(vault, caller, std::nullopt, label, std::move(failure));
  }
  const auto item_id = static_cast<std::uint64_t>(added->back().id);
  if (conn) {
    // An agent with a restricted view would not see the item it just added. In that case the item
    // is put on its list, so that it can use the id it is given.
    if (auto view = vault::exceptions::view_in(**conn, caller.agent.id); view && view->restricted &&
                                                                         !view->is_visible(item_id)) {
      (void)vault.add_agent_exception(agent_id, static_cast<std::int64_t>(item_id),
                                      vault::exceptions::ExceptionKind::Only);  // best effort, as the listing
    }
  }
  vault::agents::NewActivity activity;
  activity.agent_id = agent_id;
  activity.agent_name = caller.agent.name;
  activity.item_id = static_cast<std::int64_t>(item_id);
  activity.operation = std::string(label);
  activity.decision = vault::agents::ActivityDecision::Allow;
  // With a project the text starts "Added by NAME in LABEL"; without one place() adds nothing. The
  // value itself is left out of the log.
  activity.reason = fmt::format("Added by {}{} ({}).{} The value was not returned.", caller.agent.name, caller.place(),
                                vault::add::tool_text(how), owner_allowed ? " The owner allowed the capture." : "");
  (void)vault.record_activity_for_items(activity, {});
  // With Save the agent passed the value in itself, so the note points it to the tools that keep a
  // value out of the transcript.
  const std::string_view note =
      how == vault::add::OriginTool::Save
          ? "Tovrel saved the credential. The value is in your transcript already: next time prefer "
            "tovrel_capture_credential or tovrel_generate_credential. Use the item_id in tovrel_run_with_secrets and "
            "the env_name in your command."
          : "Tovrel saved the credential. You never get the value. Use the item_id in tovrel_run_with_secrets and the "
            "env_name in your command; the bouncer decides each use.";
  return WireResponse::success(item_answer(vault, item_id, true, note));
}

}  // namespace tovrel::broker::agent_items
