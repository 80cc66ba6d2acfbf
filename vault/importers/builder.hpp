// The import item builder: turns the values of one source item (a 1PUX item or a CSV row)
// into a draft that fits the vault's limits, or into a skipped entry with its reason, and
// collects the remarks that tell the owner what was shortened or left out. The limits are
// those of the vault's draft check, so every draft built here is accepted by it.
// Values live in wiped buffers. Plain values and pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "vault/types.hpp"

namespace tovrel::import {

inline constexpr std::size_t kMaxTitleBytes = 128;
inline constexpr std::size_t kMaxNotesBytes = 8192;
inline constexpr std::size_t kMaxTags = 32;
inline constexpr std::size_t kMaxTagBytes = 64;
inline constexpr std::size_t kMaxValueBytes = 65'536;
inline constexpr std::size_t kMaxDetails = 10;
inline constexpr std::size_t kMaxLabelBytes = 31;
inline constexpr std::string_view kImportTag = "1password";

// What sort of source record an item came from; the numbers are stable.
enum class SourceGroup : std::uint8_t {
  Login = 0,
  Password = 1,
  SecureNote = 2,
  ApiCredential = 3,
  Database = 4,
  Server = 5,
  SshKey = 6,
  Other = 7,
  Personal = 8,
  Document = 9,
  CsvRow = 10,
};

// Which secret flag a lookup accepts.
enum class Want : std::uint8_t { Plain, Secret, Either };

// One value found in the source, before it becomes a vault field.
struct Part {
  std::vector<std::string> keys;  // trimmed, lower-cased, none empty
  std::string label;              // the source's own label, unchanged
  SecretText value;
  bool secret = false;

  static Part make(std::span<const std::string_view> keys, std::string label, SecretText value, bool secret);
  static Part make(std::initializer_list<std::string_view> keys, std::string label, SecretText value, bool secret) {
    return make(std::span<const std::string_view>(keys.begin(), keys.size()), std::move(label), std::move(value),
                secret);
  }
  bool has_key(std::string_view key) const;
  bool has_any(std::span<const std::string_view> wanted) const;
};

// The parts of one item in source order; "first" always means first in this order.
class Parts {
 public:
  void push(Part part) {
    // An item has a handful of parts; one allocation holds them all.
    if (parts_.capacity() == 0) parts_.reserve(kFewParts);
    parts_.push_back(std::move(part));
  }
  // Drops a part whose value is blank, as the mappings do with every value.
  void push_unless_blank(Part part);

  bool has(std::span<const std::string_view> keys, Want want) const;
  bool has(std::initializer_list<std::string_view> keys, Want want) const {
    return has(std::span<const std::string_view>(keys.begin(), keys.size()), want);
  }
  std::optional<Part> take(std::span<const std::string_view> keys, Want want);
  std::optional<Part> take(std::initializer_list<std::string_view> keys, Want want) {
    return take(std::span<const std::string_view>(keys.begin(), keys.size()), want);
  }
  // The first secret part that is no one-time code; else the first secret part.
  std::optional<Part> take_first_secret();
  // The first plain "website" part that reads as a website; the other "website" parts
  // labelled "website…" become "Website 2", "Website 3", ...
  std::optional<Part> take_website();

  std::vector<Part>& items() { return parts_; }
  const std::vector<Part>& items() const { return parts_; }
  std::size_t size() const { return parts_.size(); }
  bool empty() const { return parts_.empty(); }

 private:
  static constexpr std::size_t kFewParts = 8;
  std::vector<Part> parts_;
};

// The draft that goes to the vault.
struct ImportDraft {
  std::string title;
  SecretText notes;
  std::vector<std::string> tags;
  std::vector<vault::Field> fields;
  vault::CredentialKind kind = vault::CredentialKind::Custom;

  // Moves everything, unchanged, into the vault's draft.
  vault::ItemDraft into_vault_draft() &&;
};

struct Skipped {
  std::string reason;
};

using Outcome = std::variant<ImportDraft, Skipped>;

// One row of the import preview.
struct ImportItem {
  std::string title;
  std::string vault;
  std::string source;
  std::vector<std::string> remarks;
  Outcome outcome;
  bool archived = false;
  SourceGroup group = SourceGroup::Other;

  bool imported() const { return std::holds_alternative<ImportDraft>(outcome); }
  const ImportDraft* draft() const { return std::get_if<ImportDraft>(&outcome); }
  const Skipped* skipped() const { return std::get_if<Skipped>(&outcome); }
};

struct ImportPreview {
  std::vector<ImportItem> items;
  bool from_csv = false;
};

// A named part of `finish`: the vault field name, the part, and the field's secret flag.
struct NamedPart {
  std::string name;
  Part part;
  bool secret = false;
};

// Holds one item while it is mapped; consumed by exactly one `finish` or `skip`.
class ItemBuilder {
 public:
  ItemBuilder(std::string_view title, std::string_view vault, SourceGroup group, std::string source);

  // Replaces the tags from the source's tag texts; "1password" always ends the list.
  void set_tags(std::span<const std::string_view> tags);
  // Adds a tag the mapping chose, before "1password"; a full list gives up its last tag.
  void add_tag(std::string_view tag);
  // Trimmed, at most 8 KB kept; the given buffer and the previous notes are wiped.
  void set_notes(SecretText notes);
  void set_archived(bool archived) { archived_ = archived; }
  void remark(std::string text) { remarks_.push_back(std::move(text)); }
  bool has_remark(std::string_view text) const;

  const std::vector<std::string>& tags() const { return tags_; }
  const std::vector<std::string>& remarks() const { return remarks_; }

  ImportItem skip(std::string reason) &&;
  ImportItem finish(vault::CredentialKind kind, std::vector<NamedPart> named, Parts extras) &&;

 private:
  void fit_details(Parts& extras);

  std::string title_;
  std::string vault_;
  std::string source_;
  SecretText notes_;
  std::vector<std::string> tags_;
  std::vector<std::string> remarks_;
  bool archived_ = false;
  SourceGroup group_;
};

// Words joined by single spaces, first character upper-cased, "Field" for none, at most
// 31 bytes.
std::string detail_label(std::string_view text);
// detail_label of the text, made unique within `used` without regard to case.
std::string unique_label(std::string_view text, std::set<std::string>& used);
// "x_" and the label's bytes in lower-case hex.
std::string detail_field_name(std::string_view label);
// A vault field; a plain value is trimmed, a secret one kept exactly.
vault::Field field(std::string name, SecretText value, bool secret);

// White-space helpers shared by the mappings: Unicode White_Space trimming, and the words.
std::vector<std::string_view> words_of(std::string_view text);

}  // namespace tovrel::import
