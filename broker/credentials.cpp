/*
 * Turns three agent requests (generate, capture and save) into items in the vault. Each handler
 * identifies the caller with items::begin, takes the vault lock, picks the caller up again with
 * items::resume and ends in items::store or a refusal. They differ in where the value comes from:
 * generate makes it before locking, capture obtains it between two separate locked sections, and
 * save takes it from the request.
 */
#include "broker/credentials.hpp"

#include "agent/wire_errors.hpp"
#include "broker/agent_items.hpp"
#include "broker/obtain.hpp"
#include "broker/wire_checks.hpp"
#include "common/text.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::decide {
namespace {

namespace wire = agent::wire;
namespace vocab = agent::wire::vocabulary;
namespace items = agent_items;

constexpr std::string_view kGenerateLabel = "generate credential";
constexpr std::string_view kSaveLabel = "save credential";
constexpr std::string_view kCaptureLabel = "capture credential";
// Counted in bytes after trimming, so a purpose with non-ASCII letters reaches the limit with
// fewer characters.
constexpr std::size_t kMaxPurposeBytes = 500;

}  // namespace

// The name and the generation settings are checked before the caller is looked up, so a malformed
// request ends without touching the vault.
WireResponse generate_credential(const BrokerContext& context, std::string_view token,
                                 const wire::GenerateCredential& action) {
  auto name = items::checked_name(action.name);
  if (!name) return std::move(name.error());
  auto how = items::generation(action.length, action.alphabet);
  if (!how) return std::move(how.error());
  auto caller = items::begin(context.vault, token, kGenerateLabel, action.cwd, action.folder);
  if (!caller) return std::move(caller.error());
  // Made before the lock is taken, so other threads do not wait for it.
  std::optional<SecretText> value = items::generate_value(how->length, how->characters);
  if (!value) return vocab::refuse(vocab::kRandomSourceFailed);

  VaultGuard guard = lock(context.vault);
  // This function held no lock between begin and here, so the vault may have been locked or
  // changed meanwhile. The caller has to be resumed before anything is stored.
  auto vault = items::resume(context.vault, *caller, token, kGenerateLabel);
  if (!vault) return std::move(vault.error());
  vault::detect::Detected item;
  item.title = *name;
  item.variable = items::env_from_name(*name);
  item.kind = vault::CredentialKind::Custom;
  // Moves the secret out of value, which must not be read after this line.
  item.fields.push_back(vault::Field{"secret", vault::SecretValue(std::move(*value)), true});
  // The final false says that no owner allowed this value; capture passes the real answer in that
  // place.
  return items::store(**vault, *caller, kGenerateLabel, std::move(item), vault::add::OriginTool::Generate, false);
}

WireResponse capture_credential(const BrokerContext& context, std::string_view token,
                                const wire::CaptureCredential& action) {
  // The two flags are equal when both sources are given or when neither is, so one comparison
  // refuses both cases.
  if (action.command.has_value() == action.file.has_value()) {
    return WireResponse::failure("invalid_request",
                                 "Give exactly one of command (a program and its arguments), file (an absolute path), "
                                 "or generate.");
  }
  const std::string purpose(text::trim_white_space(action.purpose.value_or("")));
  if (purpose.size() > kMaxPurposeBytes) {
    return WireResponse::failure("invalid_request", "The purpose must have at most 500 bytes.");
  }
  if (auto checked = items::checked_extract(action.extract); !checked) return std::move(checked.error());
  auto caller = items::begin(context.vault, token, kCaptureLabel, action.cwd, action.folder);
  if (!caller) return std::move(caller.error());
  {
    VaultGuard guard = lock(context.vault);
    auto vault = items::resume(context.vault, *caller, token, kCaptureLabel);
    if (!vault) return std::move(vault.error());
    const auto changes = items::changes_in_last_hour(**vault, static_cast<std::int64_t>(caller->agent.id));
    // A count that cannot be read is treated like a reached limit, so a vault error cannot lift
    // the hourly cap. The check comes before the source is touched, so an agent over the cap runs
    // no command and reads no file.
    if (!changes || *changes >= items::kMaxChangesPerHour) {
      return items::deny(**vault, *caller, std::nullopt, kCaptureLabel, items::too_many_items());
    }
  }
  // The check at the top guarantees that file is set whenever command is not, which makes the
  // second dereference valid.
  items::Source source = action.command ? items::Source(items::CommandSource{*action.command})
                                        : items::Source(items::FileSource{*action.file});
  // Runs after the block above has released its guard, because obtain takes the context itself and
  // may need the vault. An error is kept and not returned at once, since items::deny below needs
  // the vault locked and resumed again.
  auto obtained = items::obtain(context, token, *caller, source, purpose, action.path, action.extract, kCaptureLabel);

  VaultGuard guard = lock(context.vault);
  auto vault = items::resume(context.vault, *caller, token, kCaptureLabel);
  if (!vault) return std::move(vault.error());
  if (!obtained) return items::deny(**vault, *caller, std::nullopt, kCaptureLabel, std::move(obtained.error()));
  auto item = items::detected(obtained->value, action.name);
  if (!item) return items::deny(**vault, *caller, std::nullopt, kCaptureLabel, std::move(item.error()));
  return items::store(**vault, *caller, kCaptureLabel, std::move(*item), vault::add::OriginTool::Capture,
                      obtained->owner_allowed);
}

WireResponse save_credential(const BrokerContext& context, std::string_view token, const wire::SaveCredential& action) {
  auto caller = items::begin(context.vault, token, kSaveLabel, action.cwd, action.folder);
  if (!caller) return std::move(caller.error());
  VaultGuard guard = lock(context.vault);
  auto vault = items::resume(context.vault, *caller, token, kSaveLabel);
  if (!vault) return std::move(vault.error());
  // Surrounding white space is dropped before detection, so a trailing newline from a file or a
  // shell does not become part of the stored credential.
  const SecretText value(text::trim_white_space(action.value.view()));
  auto item = items::detected(value, action.name);
  if (!item) return items::deny(**vault, *caller, std::nullopt, kSaveLabel, std::move(item.error()));
  return items::store(**vault, *caller, kSaveLabel, std::move(*item), vault::add::OriginTool::Save, false);
}

}  // namespace tovrel::broker::decide
