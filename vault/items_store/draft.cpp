/*
 * Checks a draft in stages and stops at the first broken rule: sizes and counts, then field names,
 * then what the kind demands, and last the length of the JSON form. The kind rules look fields up
 * by exact name through first_named, so letter case matters. The length is summed by a PayloadSize
 * counter that stays failed once it has passed its limit, which lets payload_size chain its steps
 * with && and stop early. Nothing is kept between calls.
 */
#include "vault/items_store/draft.hpp"

#include <set>

#include "common/text.hpp"

namespace tovrel::vault {
namespace {

// The result points into the caller's fields and is valid only as long as they are. With duplicate
// names the first one decides.
const Field* first_named(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// An empty value counts as missing here, and the secret flag is not looked at.
bool present(std::span<const Field> fields, std::string_view name) {
  const Field* f = first_named(fields, name);
  return f != nullptr && !f->value.empty();
}

bool present_secret(std::span<const Field> fields, std::string_view name) {
  const Field* f = first_named(fields, name);
  return f != nullptr && f->secret && !f->value.empty();
}

bool valid_field_name(std::string_view name) {
  if (name.empty() || name.size() > kFieldNameMaxBytes) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  // Hidden names are kept for stored passkey fields: "passkey_id" has only legal characters but is
  // still refused, so a draft cannot supply or shadow one.
  return !is_hidden_field_name(name);
}

// JSON escaping as a standard writer does it: two bytes for the short escapes, six for
// the other control characters, one for everything else.
std::size_t escaped_size(std::string_view text) {
  std::size_t n = 0;
  // The unsigned type matters: as a signed char, a UTF-8 byte of 0x80 or above would be negative,
  // pass the < 0x20 test and count as six instead of one.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
        n += 2;
        break;
      default:
        n += c < 0x20 ? 6 : 1;
    }
  }
  return n;
}

}  // namespace

std::string_view kind_text(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::ApiKey: return "api_key";
    case CredentialKind::Login: return "login";
    case CredentialKind::SshKey: return "ssh_key";
    case CredentialKind::Database: return "database";
    case CredentialKind::Custom: return "custom";
  }
  // Reached only by a value outside the enumerators, which is then written as a custom item.
  return "custom";
}

// Compares against kind_text, so the spellings live in one place. A new kind must be added to this
// list too, or its text will not be recognised.
std::optional<CredentialKind> kind_from_str(std::string_view text) {
  for (auto kind : {CredentialKind::ApiKey, CredentialKind::Login, CredentialKind::SshKey, CredentialKind::Database,
                    CredentialKind::Custom}) {
    if (kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

bool PayloadSize::add(std::size_t n) {
  // Subtracting avoids the overflow that count_ + n could hit, but needs count_ <= limit_, which
  // raw and string check first. With limit 10 and count 8, n = 2 fits exactly; n = 3 sets the
  // count to 11, and each later call then fails.
  if (n > limit_ - count_) {
    count_ = limit_ + 1;
    return false;
  }
  count_ += n;
  return true;
}

bool PayloadSize::raw(std::string_view structural) {
  return count_ <= limit_ && add(structural.size());
}

bool PayloadSize::string(std::string_view text) {
  // The 2 is for the surrounding quotes, so an empty string still costs two bytes.
  return count_ <= limit_ && add(2) && add(escaped_size(text));
}

std::optional<std::size_t> payload_size(std::string_view title, CredentialKind kind, std::string_view notes,
                                        std::span<const std::string> tags, std::span<const StoredFieldWire> fields) {
  PayloadSize out(kPayloadMaxBytes);
  // Keys, punctuation and order follow the compact form piece by piece, so a change to that form
  // must be repeated here or the measured size drifts.
  bool ok = out.raw("{") && out.string("title") && out.raw(":") && out.string(title) && out.raw(",") &&
            out.string("kind") && out.raw(":") && out.string(kind_text(kind)) && out.raw(",") && out.string("notes") &&
            out.raw(":") && out.string(notes) && out.raw(",") && out.string("tags") && out.raw(":[");
  for (std::size_t i = 0; ok && i < tags.size(); ++i) {
    ok = (i == 0 || out.raw(",")) && out.string(tags[i]);
  }
  ok = ok && out.raw("],") && out.string("fields") && out.raw(":[");
  for (std::size_t i = 0; ok && i < fields.size(); ++i) {
    const StoredFieldWire& f = fields[i];
    // The secret flag is a bare JSON literal, so it goes through raw: 4 bytes for true, 5 for
    // false.
    ok = (i == 0 || out.raw(",")) && out.raw("{") && out.string("name") && out.raw(":") && out.string(f.name) &&
         out.raw(",") && out.string("value") && out.raw(":") && out.string(f.value) && out.raw(",") &&
         out.string("secret") && out.raw(":") && out.raw(f.secret ? "true" : "false") && out.raw("}");
  }
  ok = ok && out.raw("]}");
  if (!ok) return std::nullopt;
  return out.count();
}

Result<void> reject_oversized_payload(std::string_view title, CredentialKind kind, std::string_view notes,
                                      std::span<const std::string> tags, std::span<const StoredFieldWire> fields) {
  if (!payload_size(title, kind, notes, tags, fields)) return invalid();
  return {};
}

const Field* find_field(std::span<const Field> fields) { return first_named(fields, "password"); }

Result<void> require_secret_value(std::span<const Field> fields) {
  const Field* password = find_field(fields);
  if (password == nullptr || !password->secret || password->value.empty()) return invalid();
  return {};
}

Result<void> validate_kind_fields(CredentialKind kind, std::span<const Field> fields) {
  // Starts as refused, so a kind value that matches no case below is rejected.
  bool ok = false;
  switch (kind) {
    case CredentialKind::ApiKey:
      ok = present_secret(fields, "token");
      break;
    case CredentialKind::Login:
      ok = present(fields, "username") && require_secret_value(fields).has_value();
      break;
    case CredentialKind::SshKey: {
      const Field* passphrase = first_named(fields, "passphrase");
      // A key without a passphrase is fine, and so is an empty one, but a passphrase field that
      // exists must be marked secret.
      ok = present_secret(fields, "private_key") && (passphrase == nullptr || passphrase->secret);
      break;
    }
    case CredentialKind::Database:
      ok = present(fields, "host") && present(fields, "database") && present(fields, "username") &&
           require_secret_value(fields).has_value();
      break;
    case CredentialKind::Custom:
      ok = !fields.empty();
      break;
  }
  if (!ok) return invalid();
  return {};
}

Result<ItemDraft> validate_draft_with(ItemDraft draft, std::span<const Field> hidden, bool lenient) {
  // Trimming comes before the length check, so surrounding white space does not count toward the
  // 128 bytes.
  std::string title(text::trim_white_space(draft.title));
  if (title.empty() || title.size() > kTitleMaxBytes) return invalid();
  if (draft.notes.size() > kNotesMaxBytes) return invalid();
  if (draft.tags.size() > kMaxTags) return invalid();
  for (const std::string& tag : draft.tags) {
    if (tag.empty() || tag.size() > kTagMaxBytes) return invalid();
  }
  if (draft.fields.size() + hidden.size() > kMaxFields) return invalid();

  // Holds views into draft.fields, so the fields must not be changed or moved while it is in use.
  std::set<std::string_view> names;
  for (const Field& f : draft.fields) {
    if (!valid_field_name(f.name)) return invalid();
    if (f.value.size() > kFieldValueMaxBytes) return invalid();
    if (!names.insert(f.name).second) return invalid();
  }

  if (!lenient) {
    if (auto ok = validate_kind_fields(draft.kind, draft.fields); !ok) return std::unexpected(ok.error());
  } else {
    // The relaxed rule drops the need for a username and a password value, but a field named
    // "password" must still be secret.
    if (draft.kind != CredentialKind::Login) return invalid();
    const Field* password = find_field(draft.fields);
    if (password != nullptr && !password->secret) return invalid();
  }

  std::vector<StoredFieldWire> wire;
  wire.reserve(draft.fields.size() + hidden.size());
  for (const Field& f : draft.fields) wire.push_back({f.name, f.value.view(), f.secret});
  // Hidden fields skip the name check, which would refuse them, yet they count toward both the
  // field limit and the payload size.
  for (const Field& f : hidden) wire.push_back({f.name, f.value.view(), f.secret});
  if (auto ok = reject_oversized_payload(title, draft.kind, draft.notes, draft.tags, wire); !ok) {
    return std::unexpected(ok.error());
  }

  draft.title = std::move(title);
  return draft;
}

}  // namespace tovrel::vault
