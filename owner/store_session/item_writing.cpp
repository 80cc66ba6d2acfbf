/*
 * Turns the owner's item form into a vault draft and carries out the session's item writes.
 * `build_vault_draft` checks the form and collects fields through `Builder`; on an edit it also
 * copies over stored values that the form left blank or does not show. The session methods build
 * and store under one hold of the vault guard, so the item cannot change in between, and a draft
 * that fails a check never reaches the vault. Vault errors are mapped to model errors on the way
 * out. The end of the file holds the secret form's own upkeep.
 */
#include "owner/store_session/item_writing.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "browser/site.hpp"
#include "common/text.hpp"
#include "owner/store_session/item_reading.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/detect/detect.hpp"
#include "vault/items_store/add.hpp"
#include "vault/items_store/otp.hpp"
#include "vault/items_store/passkey_fields.hpp"

namespace tovrel::owner::owner_store {

namespace {

using broker::approvals::owner_auth::act::ChangeItemAgentSettings;

// Names that the built-in forms and the service and project fields store under. A custom secret
// called "service", for example, would clash with the plain field of that name in the same draft.
constexpr std::array<std::string_view, 11> kReservedNames{"host",     "token",    "website",    "service",
                                                          "project",  "password", "username",   "database",
                                                          "passphrase", "public_key", "private_key"};

constexpr std::string_view kBadFieldName =
    "The custom field name must use letters, digits, or underscores, and it cannot reuse a built-in field name.";
constexpr std::string_view kNothingFound =
    "Tovrel found no credential in the text. Paste a secret, a KEY=value line, a .env file, a URL with a password, "
    "or an otpauth:// link.";

std::unexpected<ModelError> invalid(std::string_view message) { return std::unexpected(fail("invalid_input", message)); }

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// The "x_" prefix belongs to custom details. A custom secret stored under it would be taken for a
// detail and `stored_custom_field` would skip it.
bool reserved(std::string_view name) {
  return name.starts_with("x_") || std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

// ASCII ranges are spelled out so that the locale has no say. An empty name fails, so a blank
// field name needs no check of its own.
bool field_name_chars(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Folds A to Z only; other letters are compared byte for byte.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The custom secret field of a stored item: its first secret field that is not a detail.
std::optional<std::string> stored_custom_field(const vault::ItemDetails& stored) {
  // The order of the stored fields decides when there are several. An item whose secrets are all
  // details gives nullopt.
  for (const auto& f : stored.fields) {
    if (f.secret && !f.name.starts_with("x_")) return f.name;
  }
  return std::nullopt;
}

// The stored names the item form of a kind writes (its other fields are kept on an edit).
bool form_field(vault::CredentialKind kind, std::string_view name) {
  using K = vault::CredentialKind;
  // Must match what `Builder::by_kind` writes. A name missing here would be carried over by
  // `unshown` even after the owner blanked it. Custom answers false because its field name is
  // chosen per item; `unshown` handles that one through `stored_custom_field`.
  switch (kind) {
    case K::ApiKey: return name == "token";
    case K::Login: return name == "username" || name == "website" || name == "password";
    case K::SshKey: return name == "private_key" || name == "passphrase" || name == "public_key";
    case K::Database: return name == "host" || name == "database" || name == "username" || name == "password";
    case K::Custom: return false;
  }
  return false;
}

// Having passkey fields is not enough: they must also form a valid passkey, since a true answer
// lets a login go without username and password.
ModelResult<bool> has_passkey(Vault& vault, std::int64_t item) {
  auto conn = vault.connection();
  if (!conn) return std::unexpected(map_err(conn.error()));
  auto fields = vault::passkey::stored_fields(**conn, item);
  if (!fields) return std::unexpected(map_err(fields.error()));
  return !fields->empty() && vault::passkey::is_valid_passkey(*fields);
}

// State of one build. It holds references to the caller's form and draft, so it must not outlive
// the call. `stored` must be set whenever `editing` is, before any step runs, because `tags` reads
// it after checking `editing` alone. Each step appends to `fields`, and the steps stop at the
// first error.
struct Builder {
  Vault& vault;
  std::optional<std::int64_t> editing;
  const model::ItemDraft& draft;
  const SecretForm& form;
  const vault::ItemDetails* stored = nullptr;
  std::vector<vault::Field> fields;

  // The form is const and `push_secret` takes its text by value, hence the clone; the form keeps
  // its own text if a later step fails. An edit asks for the stored value when nothing was typed.
  ModelStatus secret(std::string_view name, const SecretText& typed, bool required, std::string_view missing) {
    return push_secret(fields, vault, editing.has_value(), editing.value_or(0), name, typed.clone(), required,
                       missing);
  }

  // `push_plain` silently drops a blank value, so a required one has to be refused before it gets
  // there.
  ModelStatus required_plain(std::string_view name, std::string_view value, std::string_view missing) {
    if (text::trim_white_space(value).empty()) return invalid(missing);
    push_plain(fields, name, value);
    return {};
  }

  // A stored passkey can sign in by itself, so username and password become optional for such a
  // login. A new item cannot have one yet and needs both.
  ModelStatus login() {
    bool passkey = false;
    if (editing) {
      auto found = has_passkey(vault, *editing);
      if (!found) return std::unexpected(found.error());
      passkey = *found;
    }
    if (passkey) {
      push_plain(fields, "username", draft.username);
    } else if (auto r = required_plain("username", draft.username, "Enter the username."); !r) {
      return r;
    }
    // The website may be left out, but one that is given must parse. It is trimmed first so that
    // pasted spaces do not make it fail.
    const std::string website = trimmed(draft.website);
    if (!website.empty()) {
      if (!tovrel::browser::site::Website::parse(website)) {
        return invalid("Enter the website as a web address, for example https://example.com/login.");
      }
      push_plain(fields, "website", website);
    }
    return secret("password", form.password, !passkey, "Enter the password.");
  }

  ModelStatus custom() {
    const std::string name = trimmed(draft.field_name);
    // An edit keeps the item's own stored name even where a new item could not choose it
    // (items added from the command line store their secret as "password").
    const bool kept = stored && stored_custom_field(*stored) == name;
    if (!field_name_chars(name) || (reserved(name) && !kept)) return invalid(kBadFieldName);
    return secret(name, form.custom_value, true, "Enter the custom secret.");
  }

  // Fields are checked in a fixed order, so the owner sees the message for the first one that
  // fails.
  ModelStatus by_kind() {
    switch (draft.category) {
      case vault::CredentialKind::ApiKey: return secret("token", form.token, true, "Enter the API token.");
      case vault::CredentialKind::Login: return login();
      case vault::CredentialKind::SshKey: {
        if (auto r = secret("private_key", form.private_key, true, "Enter the private key."); !r) return r;
        // Optional, so there is no message for a missing one; on an edit a blank passphrase keeps
        // the stored one.
        if (auto r = secret("passphrase", form.passphrase, false, ""); !r) return r;
        push_plain(fields, "public_key", draft.public_label);
        return {};
      }
      case vault::CredentialKind::Database: {
        if (auto r = required_plain("host", draft.host, "Enter the database host."); !r) return r;
        if (auto r = required_plain("database", draft.database_name, "Enter the database name."); !r) return r;
        if (auto r = required_plain("username", draft.username, "Enter the database username."); !r) return r;
        return secret("password", form.password, true, "Enter the database password.");
      }
      case vault::CredentialKind::Custom: return custom();
    }
    return {};
  }

  ModelStatus details() {
    // Must come before the loop: `form.detail_values` has exactly `kMaxDetails` slots and is
    // indexed by the detail's position.
    if (draft.details.size() > kMaxDetails) {
      return invalid(fmt::format("An item can have at most {} custom details.", kMaxDetails));
    }
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < draft.details.size(); ++i) {
      const auto& detail = draft.details[i];
      const std::string label = trimmed(detail.label);
      if (label.empty()) return invalid("Type a name for each custom detail.");
      if (label.size() > kMaxDetailLabelBytes) {
        return invalid(fmt::format("The name “{}” is too long. Use {} bytes or fewer.", label, kMaxDetailLabelBytes));
      }
      // Stored names alone would not catch names that differ only in case: "PIN" becomes
      // "x_50494e" but "pin" becomes "x_70696e".
      std::string folded = lower_ascii(label);
      if (std::find(seen.begin(), seen.end(), folded) != seen.end()) {
        return invalid(fmt::format("Two custom details have the name “{}”.", label));
      }
      seen.push_back(std::move(folded));
      const std::string name = detail_field_name(label);
      const std::string missing = fmt::format("Type the value of “{}”.", label);
      const std::string value = trimmed(detail.value);
      const SecretText& typed = form.detail_values[i];
      // A detail becomes secret if any one of these holds, even when the owner did not mark it
      // hidden. A label or value that belongs to one-time codes is enough, so a setup link is not
      // saved as plain text here.
      const bool is_secret =
          detail.hidden || vault::otp::is_otp_label(label) || vault::otp::is_totp_uri(value) || !typed.empty();
      if (!is_secret) {
        if (value.empty()) return invalid(missing);
        push_plain(fields, name, value);
        continue;
      }
      // The value comes from the first source that applies: text typed in the secret slot, kept as
      // typed; then the stored secret on an edit; then the trimmed plain value, as when a setup
      // link was entered in the plain box.
      if (!typed.empty()) {
        fields.push_back(vault::Field{name, vault::SecretValue(typed.clone()), true});
      } else if (editing && detail.stored_field) {
        // Read under the old stored name and written under the new one, so a detail can be renamed
        // without typing its secret again. Changing "PIN" to "Code" moves the value from
        // "x_50494e" to "x_436f6465".
        auto kept = vault.reveal(*editing, *detail.stored_field);
        if (!kept) return std::unexpected(map_err(kept.error()));
        fields.push_back(vault::Field{name, std::move(*kept), true});
      } else {
        if (value.empty()) return invalid(missing);
        fields.push_back(vault::Field{name, vault::SecretValue(value), true});
      }
    }
    return {};
  }

  // Fields the form does not show, such as the connection URL found in a pasted database
  // line that its variable injects, stay as stored: renaming an item must not drop them.
  ModelStatus unshown() {
    if (!editing || !stored) return {};
    // On a renamed custom secret, `custom` has already written the new name. Skipping the old one
    // here keeps the item from ending up with both.
    const std::optional<std::string> custom_field =
        draft.category == vault::CredentialKind::Custom ? stored_custom_field(*stored) : std::nullopt;
    for (const auto& f : stored->fields) {
      // The form does show these, so one that is missing from the draft was removed by the owner
      // and must not come back.
      if (f.name.starts_with("x_") || f.name == "service" || f.name == "project") continue;
      if (form_field(draft.category, f.name) || f.name == custom_field) continue;
      // The form may have just written a field with this name; adding the stored one would put the
      // same name in the draft twice.
      const bool written = std::any_of(fields.begin(), fields.end(), [&](const vault::Field& w) { return w.name == f.name; });
      if (written) continue;
      // `reveal` fetches plain values too; the stored secret flag is passed along so that each
      // field keeps its kind.
      auto kept = vault.reveal(*editing, f.name);
      if (!kept) return std::unexpected(map_err(kept.error()));
      fields.push_back(vault::Field{f.name, std::move(*kept), f.secret});
    }
    return {};
  }

  // Service and project are tags as well, so that they can be searched. They go in first, which
  // leaves the limit to fall on the carried tags.
  ModelResult<std::vector<std::string>> tags() {
    std::vector<std::string> out;
    if (auto r = push_tag(out, draft.service); !r) return std::unexpected(r.error());
    if (auto r = push_tag(out, draft.project); !r) return std::unexpected(r.error());
    if (!editing) return out;
    auto old_service = plain_value(vault, *editing, "service");
    if (!old_service) return std::unexpected(old_service.error());
    auto old_project = plain_value(vault, *editing, "project");
    if (!old_project) return std::unexpected(old_project.error());
    for (const auto& tag : stored->tags) {
      if (out.size() >= kMaxTags) break;
      // Drops the tags of the old service and project, or a changed one would still be found under
      // its former name. With stored tags github, acme and urgent, service github changed to
      // gitlab and project acme kept, the result is gitlab, acme, urgent.
      if (tag == *old_service || tag == *old_project) continue;
      if (std::find(out.begin(), out.end(), tag) != out.end()) continue;
      out.push_back(tag);
    }
    return out;
  }
};

}  // namespace

// Reads the vault but writes nothing; the caller holds the guard and stores the result. The order
// of the steps matters: `unshown` compares with the fields already collected, so it must follow
// `by_kind` and `details`.
ModelResult<vault::ItemDraft> build_vault_draft(Vault& vault, std::optional<std::int64_t> editing,
                                                const model::ItemDraft& draft, const SecretForm& form) {
  const std::string title = trimmed(draft.name);
  if (title.empty()) return invalid("The item name is required.");
  Builder b{vault, editing, draft, form, nullptr, {}};
  std::optional<vault::ItemDetails> stored;
  if (editing) {
    auto d = vault.details(*editing);
    if (!d) return std::unexpected(map_err(d.error()));
    // Checked before any field is built, because the kind decides which stored fields count as the
    // form's own; another kind would sort them wrongly.
    if (d->kind != draft.category) {
      return std::unexpected(
          fail("category_locked", "The item category cannot change. Delete the item and add a new one."));
    }
    stored = std::move(*d);
    // Points into the local `stored`, so that must stay in place until the last step has run.
    b.stored = &*stored;
  }
  // A blank service or project adds no field, which is how an edit removes it.
  push_plain(b.fields, "service", draft.service);
  push_plain(b.fields, "project", draft.project);
  if (auto r = b.by_kind(); !r) return std::unexpected(r.error());
  if (auto r = b.details(); !r) return std::unexpected(r.error());
  if (auto r = b.unshown(); !r) return std::unexpected(r.error());
  auto tags = b.tags();
  if (!tags) return std::unexpected(tags.error());
  vault::ItemDraft out;
  out.title = title;
  out.notes = trimmed(draft.notes);
  out.tags = std::move(*tags);
  out.fields = std::move(b.fields);
  out.kind = draft.category;
  return out;
}

// ---- the session's writes ----

ModelResult<OwnerSummary> OwnerSession::add_in_folder(const model::ItemDraft& draft, const SecretForm& form,
                                                       std::optional<std::string_view> folder) {
  // Declared outside the block so that the result outlives the guard. The guard is released at the
  // end of the block, before `row_from` works from the slot itself.
  vault::Result<vault::ItemSummary> added = vault::ItemSummary{};
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    auto built = build_vault_draft(**guard, std::nullopt, draft, form);
    if (!built) return std::unexpected(built.error());
    added = (*guard)->add_in_folder(std::move(*built), folder);
  }
  if (!added) {
    // A new item has no id that could be missing, so NotFound is reported as the folder being
    // gone.
    if (added.error() == vault::VaultErrorKind::NotFound) return std::unexpected(fail("not_found", kFolderGone));
    return std::unexpected(map_err(added.error()));
  }
  return row_from(slot_, *added);
}

ModelResult<OwnerSummary> OwnerSession::update(std::int64_t item, std::uint64_t revision,
                                                const model::ItemDraft& draft, const SecretForm& form) {
  vault::Result<vault::ItemSummary> updated = vault::ItemSummary{};
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    // Built under the same guard as the update, so the secrets copied from the stored item are
    // still current when they are written back. The caller's revision goes to the vault with them.
    auto built = build_vault_draft(**guard, item, draft, form);
    if (!built) return std::unexpected(built.error());
    updated = (*guard)->update(item, revision, std::move(*built));
  }
  if (!updated) return std::unexpected(map_err(updated.error()));
  // Reached only after a successful update. A value being shown may now be out of date, so the
  // item's reveals are dropped.
  forget_item_reveals(static_cast<std::uint64_t>(item));
  return row_from(slot_, *updated);
}

// Takes a finished vault draft, so none of the form's checks in `build_vault_draft` apply. The
// item is added without a folder.
ModelResult<OwnerSummary> OwnerSession::add_imported(vault::ItemDraft draft) {
  vault::Result<vault::ItemSummary> added = vault::ItemSummary{};
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    added = (*guard)->add_in_folder(std::move(draft), std::nullopt);
  }
  if (!added) return std::unexpected(map_err(added.error()));
  return row_from(slot_, *added);
}

ModelResult<std::vector<vault::ItemSummary>> OwnerSession::add_detected(std::string_view text,
                                                                        std::optional<std::string_view> folder) {
  // Detection needs no vault, so it runs before the guard is taken; text with nothing in it gets
  // its own message even while the vault is locked.
  const auto detected = vault::detect::detect(text);
  if (detected.empty()) return invalid(kNothingFound);
  return add_detected_items(detected, folder);
}

ModelResult<std::vector<vault::ItemSummary>> OwnerSession::add_detected_items(
    std::span<const vault::detect::Detected> detected, std::optional<std::string_view> folder) {
  // An empty list succeeds with no items, even on a locked vault. `add_detected` treats the same
  // case as an error because there the owner pasted something.
  if (detected.empty()) return std::vector<vault::ItemSummary>();
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto added = (*guard)->add_detected_all(detected, folder, std::nullopt);
  if (!added) {
    if (added.error() == vault::VaultErrorKind::NotFound) return std::unexpected(fail("not_found", kFolderGone));
    return std::unexpected(map_err(added.error()));
  }
  return std::move(*added);
}

// Looks up variable, environment and folder for items already added. The first failure ends the
// call with an error and no partial list.
ModelResult<std::vector<add::AddedCredential>> OwnerSession::added_credentials(
    std::span<const vault::ItemSummary> added) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  std::vector<add::AddedCredential> out;
  for (const auto& summary : added) {
    auto conn = (*guard)->connection();
    if (!conn) return std::unexpected(map_err(vault::VaultError(vault::VaultErrorKind::Locked)));
    if (summary.id < 1) return std::unexpected(map_err(vault::VaultError(vault::VaultErrorKind::InvalidInput)));
    // These defaults stand when nothing is stored: no variable without a process binding,
    // Production without a declaration, and an empty folder path at the top level.
    add::AddedCredential c{summary.title, summary.id, summary.revision, summary.kind, {}, std::nullopt,
                           vault::agents::Environment::Production};
    auto binding = vault::agents::process_binding_in(**conn, summary.id);
    if (!binding) return std::unexpected(map_err(binding.error()));
    if (*binding) c.variable = (*binding)->env_name;
    auto declaration = (*guard)->declaration(summary.id);
    if (!declaration) return std::unexpected(map_err(declaration.error()));
    if (*declaration) c.environment = (*declaration)->environment;
    auto folder = (*guard)->item_folder(summary.id);
    if (!folder) return std::unexpected(map_err(folder.error()));
    if (*folder) {
      auto path = (*guard)->folder_path(std::string_view(**folder));
      if (!path) return std::unexpected(map_err(path.error()));
      c.folder = std::move(*path);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Needs only an unlocked vault, while `unarchive` also asks for the owner's proof. Reveals are
// dropped once the archiving has succeeded, so a failure leaves them as they were.
ModelStatus OwnerSession::archive(std::int64_t item) {
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    if (auto r = (*guard)->set_archived(item, true); !r) return std::unexpected(map_err(r.error()));
  }
  forget_item_reveals(static_cast<std::uint64_t>(item));
  return {};
}

ModelStatus OwnerSession::unarchive(std::int64_t item, OwnerProof proof) {
  // The proof is consumed here, together with an action that names this item. A failure returns
  // before the vault is touched.
  auto guard = unlocked_for(std::move(proof), ChangeItemAgentSettings{static_cast<std::uint64_t>(item)});
  if (!guard) return std::unexpected(guard.error());
  if (auto r = (*guard)->set_archived(item, false); !r) return std::unexpected(map_err(r.error()));
  return {};
}

ModelStatus OwnerSession::delete_item(std::int64_t item, std::uint64_t revision) {
  {
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    // The revision goes along with the id, and a refused delete returns here with the item's
    // reveals untouched.
    if (auto r = (*guard)->delete_item(item, revision); !r) return std::unexpected(map_err(r.error()));
  }
  forget_item_reveals(static_cast<std::uint64_t>(item));
  return {};
}

ModelStatus OwnerSession::confirm_review(std::int64_t item, OwnerProof proof) {
  // Asks for the same kind of action as `unarchive`, again tied to this one item.
  auto guard = unlocked_for(std::move(proof), ChangeItemAgentSettings{static_cast<std::uint64_t>(item)});
  if (!guard) return std::unexpected(guard.error());
  if (auto r = (*guard)->confirm_review(item); !r) return std::unexpected(map_err(r.error()));
  return {};
}

// ---- the form ----

void SecretForm::remove_detail(std::size_t index) {
  if (index >= detail_values.size()) return;
  // Wiped before the rotation, because the removed slot ends up last and must be blank there.
  // Removing index 2 of 10 moves slots 3 to 9 down to 2 to 8 and puts the cleared one at 9. For
  // index 9 the rotation changes nothing.
  detail_values[index].clear();
  std::rotate(detail_values.begin() + static_cast<std::ptrdiff_t>(index),
              detail_values.begin() + static_cast<std::ptrdiff_t>(index) + 1, detail_values.end());
}

void SecretForm::clear() {
  // The list holds pointers so that the members themselves are wiped. A new secret member has to
  // be added both here and in `is_blank`.
  for (SecretText* t : {&token, &password, &private_key, &passphrase, &custom_value}) t->clear();
  for (auto& v : detail_values) v.clear();
}

bool SecretForm::is_blank() const {
  for (const SecretText* t : {&token, &password, &private_key, &passphrase, &custom_value}) {
    if (!t->empty()) return false;
  }
  return std::all_of(detail_values.begin(), detail_values.end(), [](const SecretText& v) { return v.empty(); });
}

// With a variable the line has three parts, such as "GitHub · GITHUB_TOKEN · " and the
// environment; without one, the name is followed directly by the environment.
std::string add::AddedCredential::line() const {
  std::string out = name;
  if (variable) out += " · " + *variable;
  out += " · ";
  out += vault::agents::as_str(environment);
  return out;
}

}  // namespace tovrel::owner::owner_store
