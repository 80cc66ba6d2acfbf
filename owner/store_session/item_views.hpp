// What the owner session answers about one item and about activity: the item screen's
// details (field names, labels and plain values; never a secret value) and one row of an
// activity log. Plain values; thread-safe as any value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "owner/model/item_draft.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/types.hpp"

namespace tovrel::owner::owner_store {

// One secret field: its stored name and whether its value is being shown.
struct SecretLine {
  std::string name;
  bool revealed = false;
  friend bool operator==(const SecretLine&, const SecretLine&) = default;
};

// One custom detail; the value only for a detail that is neither secret nor a code field.
struct DetailLine {
  std::string field;
  std::string label;
  std::optional<std::string> value;
  bool hidden = false;
  bool code = false;
  friend bool operator==(const DetailLine&, const DetailLine&) = default;
};

struct OwnerDetails {
  std::int64_t id = 0;
  std::string name;
  vault::CredentialKind kind = vault::CredentialKind::ApiKey;
  std::int64_t revision = 0;
  std::string notes;
  std::string service, project, username, website, host;
  std::string database_name;
  std::string public_label;
  std::string field_name;
  std::vector<SecretLine> secrets;
  std::vector<DetailLine> details;
  bool archived = false;
  bool hidden = false;
  std::string notice;  // why the details are hidden

  // Details that show nothing but the id and the reason.
  static OwnerDetails hidden_view(std::int64_t id, std::string notice);
  // The form of the item, without any secret value.
  model::ItemDraft to_draft() const;

  friend bool operator==(const OwnerDetails&, const OwnerDetails&) = default;
};

// One row of an activity log, of one item or of one agent.
struct AgentActivityRow {
  std::string when;  // "YYYY-MM-DD HH:MM:SS UTC"
  std::string agent;
  std::string item;
  std::string operation;
  std::string reason;
  std::int64_t id = 0;
  std::int64_t at = 0;
  vault::agents::ActivityDecision decision = vault::agents::ActivityDecision::Allow;
  friend bool operator==(const AgentActivityRow&, const AgentActivityRow&) = default;
};

// Custom details an item holds at most; the form has one secret slot for each.
inline constexpr std::size_t kMaxDetails = 10;

// The secret values typed into the item form, beside the draft's plain values; every text
// is wiped when cleared or dropped. Move-only.
struct SecretForm {
  SecretText token;
  SecretText password;
  SecretText private_key;
  SecretText passphrase;
  SecretText custom_value;
  std::array<SecretText, kMaxDetails> detail_values;  // by position of the draft's details

  // Wipes the slot and moves the later ones down; an index past the last does nothing.
  void remove_detail(std::size_t index);
  void clear();
  bool is_blank() const;
};

namespace browser {

// One login as a web page sees it.
struct PageLogin {
  std::string title;
  std::string username;  // "" when the login has none
  std::int64_t id = 0;
  bool has_code = false;
  friend bool operator==(const PageLogin&, const PageLogin&) = default;
};

// What a fill hands to the caller.
struct FillValues {
  std::string username;
  SecretText password;
};

}  // namespace browser

namespace add {

// One credential just added from pasted text.
struct AddedCredential {
  std::string name;
  std::int64_t id = 0;
  std::int64_t revision = 0;
  vault::CredentialKind kind = vault::CredentialKind::ApiKey;
  std::vector<std::string> folder;  // outermost first; empty at the top level
  std::optional<std::string> variable;
  vault::agents::Environment environment = vault::agents::Environment::Production;

  // "name · VARIABLE · environment", the variable only when bound.
  std::string line() const;
  friend bool operator==(const AddedCredential&, const AddedCredential&) = default;
};

}  // namespace add

}  // namespace tovrel::owner::owner_store
