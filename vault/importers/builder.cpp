/*
 * Builds one import item from labelled values. The values gather in Parts; the ones with a place
 * of their own are taken out and passed to ItemBuilder::finish by name, and what is left becomes
 * detail fields with made-up names. Content over a limit is shortened or left out with a remark,
 * but a named value that is too large skips the whole item. finish and skip move the builder's
 * members away, so either is the last call on it. set_tags replaces the tag list and therefore has
 * to come before add_tag.
 */
#include "vault/importers/builder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/site.hpp"
#include "common/text.hpp"

namespace tovrel::import {
namespace {

// A length of 0 from the decoder counts as one byte, so the loops that step by this value move
// forward on any input.
std::size_t char_length(std::string_view text, std::size_t pos) {
  const std::size_t n = text::decode_utf8(text, pos).length;
  return n == 0 ? 1 : n;
}

std::string lower_trimmed(std::string_view text) { return text::to_lower(text::trim_white_space(text)); }

bool matches(const Part& part, Want want) {
  // For a value other than Either, the part's secret flag must agree with whether Secret was asked
  // for.
  return want == Want::Either || (want == Want::Secret) == part.secret;
}

std::string cut_label(std::string_view label, std::size_t limit) {
  // Trimmed after the cut, because the cut itself can leave a space at the end.
  return std::string(text::trim_end_white_space(text::cut_to(label, limit)));
}

}  // namespace

// The words are views into `text`, which must outlive them. " a  b " gives "a" and "b"; trailing
// white space adds no empty word.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text::is_white_space(text::decode_utf8(text, pos).code_point)) pos += char_length(text, pos);
    const std::size_t start = pos;
    while (pos < text.size() && !text::is_white_space(text::decode_utf8(text, pos).code_point)) pos += char_length(text, pos);
    if (pos > start) words.push_back(text.substr(start, pos - start));
  }
  return words;
}

namespace {

// Keys the mappings spell out are already lower case and trimmed; only others need the
// Unicode rules.
bool plain_key(std::string_view key) {
  if (key.empty() || key.front() == ' ' || key.back() == ' ') return false;
  // Inner spaces fail this test as well, so "card number" takes the slower path in Part::make and
  // comes out unchanged.
  return std::all_of(key.begin(), key.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !(c >= 'A' && c <= 'Z');
  });
}

}  // namespace

// Keys are stored trimmed and in lower case, so " PIN " becomes "pin", and keys that are blank are
// dropped. has_key compares exact bytes, so lookups have to pass keys already in that form.
Part Part::make(std::span<const std::string_view> keys, std::string label, SecretText value, bool secret) {
  Part part{{}, std::move(label), std::move(value), secret};
  part.keys.reserve(keys.size());
  for (std::string_view key : keys) {
    if (plain_key(key)) {
      part.keys.emplace_back(key);
      continue;
    }
    std::string k = lower_trimmed(key);
    if (!k.empty()) part.keys.push_back(std::move(k));
  }
  return part;
}

bool Part::has_key(std::string_view key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

bool Part::has_any(std::span<const std::string_view> wanted) const {
  return std::any_of(wanted.begin(), wanted.end(), [&](std::string_view k) { return has_key(k); });
}

void Parts::push_unless_blank(Part part) {
  // Trimming serves the test alone; the part is stored with its value unchanged.
  if (text::trim_white_space(part.value.view()).empty()) return;
  push(std::move(part));
}

bool Parts::has(std::span<const std::string_view> keys, Want want) const {
  return std::any_of(parts_.begin(), parts_.end(), [&](const Part& p) { return p.has_any(keys) && matches(p, want); });
}

std::optional<Part> Parts::take(std::span<const std::string_view> keys, Want want) {
  // The earliest match is taken and removed, so a repeated call yields the next one. The order of
  // the remaining parts is kept.
  auto it = std::find_if(parts_.begin(), parts_.end(), [&](const Part& p) { return p.has_any(keys) && matches(p, want); });
  if (it == parts_.end()) return std::nullopt;
  Part out = std::move(*it);
  parts_.erase(it);
  return out;
}

std::optional<Part> Parts::take_first_secret() {
  // A one-time password part is taken just when there is no other secret, so that it does not fill
  // the place of a password that follows it.
  auto it = std::find_if(parts_.begin(), parts_.end(), [](const Part& p) { return p.secret && !p.has_key("totp"); });
  if (it == parts_.end()) it = std::find_if(parts_.begin(), parts_.end(), [](const Part& p) { return p.secret; });
  if (it == parts_.end()) return std::nullopt;
  Part out = std::move(*it);
  parts_.erase(it);
  return out;
}

std::optional<Part> Parts::take_website() {
  // A website value that does not parse is passed over and stays among the parts as an ordinary
  // detail.
  auto it = std::find_if(parts_.begin(), parts_.end(), [](const Part& p) {
    return p.has_key("website") && !p.secret && browser::site::Website::parse(p.value.view()).has_value();
  });
  if (it == parts_.end()) return std::nullopt;
  Part out = std::move(*it);
  parts_.erase(it);
  // The remaining websites are numbered from 2, since the one taken counts as the first. If
  // "Website" does not parse and "Website 2" is taken, "Website" becomes "Website 2". Labels that
  // do not start with "website" keep their own text.
  int next = 2;
  for (Part& p : parts_) {
    if (p.has_key("website") && lower_trimmed(p.label).starts_with("website")) p.label = fmt::format("Website {}", next++);
  }
  return out;
}

vault::ItemDraft ImportDraft::into_vault_draft() && {
  vault::ItemDraft draft;
  draft.title = std::move(title);
  draft.notes = std::string(notes.view());
  notes.clear();
  draft.tags = std::move(tags);
  draft.fields = std::move(fields);
  draft.kind = kind;
  return draft;
}

ItemBuilder::ItemBuilder(std::string_view title, std::string_view vault, SourceGroup group, std::string source)
    : title_(text::trim_white_space(title)), vault_(text::trim_white_space(vault)), source_(std::move(source)),
      group_(group) {
  if (title_.empty()) title_ = "Untitled";
}

void ItemBuilder::set_tags(std::span<const std::string_view> source_tags) {
  std::vector<std::string> collected;
  bool too_long = false;
  for (std::string_view raw : source_tags) {
    const std::string_view tag = text::trim_white_space(raw);
    // Duplicates are compared by exact bytes after trimming, so "Work" and "work" both stay.
    if (tag.empty() || std::find(collected.begin(), collected.end(), tag) != collected.end()) continue;
    if (tag.size() > kMaxTagBytes) {
      too_long = true;
      continue;
    }
    collected.emplace_back(tag);
  }
  // The import tag is taken out of the source tags and appended at the end, so it is there once
  // and last; add_tag builds on that position.
  std::erase(collected, std::string(kImportTag));
  // One place is reserved for the import tag. With the limit of 32 that the remark implies, 31
  // tags stay whole and 32 are cut to 31.
  if (collected.size() >= kMaxTags) {
    collected.resize(kMaxTags - 1);
    remark("The item has more than 31 tags. Tovrel keeps the first 31.");
  }
  if (too_long) remark("A tag is longer than 64 bytes. It is not imported.");
  collected.emplace_back(kImportTag);
  tags_ = std::move(collected);
}

// New tags go in front of the import tag, or at the end if there is none. In a full list the tag
// just before that position is overwritten; `at > 0` makes sure there is one. A tag already
// present changes nothing.
void ItemBuilder::add_tag(std::string_view tag) {
  if (std::find(tags_.begin(), tags_.end(), tag) != tags_.end()) return;
  const auto mark = std::find(tags_.begin(), tags_.end(), kImportTag);
  const std::size_t at = static_cast<std::size_t>(mark - tags_.begin());
  if (tags_.size() >= kMaxTags && at > 0) {
    tags_[at - 1] = std::string(tag);
    remark(fmt::format("The item has 32 tags. Tovrel leaves out the last one to add “{}”.", tag));
    return;
  }
  tags_.insert(tags_.begin() + static_cast<std::ptrdiff_t>(at), std::string(tag));
}

void ItemBuilder::set_notes(SecretText notes) {
  // `trimmed` points into `notes`, so the source may be cleared only after the kept part has been
  // copied.
  const std::string_view trimmed = text::trim_white_space(notes.view());
  SecretText kept(text::cut_to(trimmed, kMaxNotesBytes));
  if (trimmed.size() > kMaxNotesBytes) remark("The notes are longer than 8 KB. Tovrel keeps the first 8 KB.");
  notes_ = std::move(kept);
  notes.clear();
}

bool ItemBuilder::has_remark(std::string_view text) const {
  return std::find(remarks_.begin(), remarks_.end(), text) != remarks_.end();
}

// The item keeps its title, source and earlier remarks, with the reason in the place where finish
// puts the draft. The notes are dropped.
ImportItem ItemBuilder::skip(std::string reason) && {
  notes_.clear();
  return ImportItem{std::move(title_), std::move(vault_), std::move(source_), std::move(remarks_),
                    Skipped{std::move(reason)}, archived_, group_};
}

void ItemBuilder::fit_details(Parts& extras) {
  auto& parts = extras.items();
  // Oversized details go first, so that they do not count towards the limit on the number of
  // details.
  for (auto it = parts.begin(); it != parts.end();) {
    if (it->value.size() > kMaxValueBytes) {
      remark(fmt::format("“{}” is larger than 64 KB. It is not imported.", detail_label(it->label)));
      it = parts.erase(it);
    } else {
      ++it;
    }
  }
  if (parts.size() <= kMaxDetails) return;
  // With 12 details of which one is plain, the excess is 2: the first pass drops the plain one and
  // the second pass the last secret one. Walking from the end means an erase does not shift the
  // parts still to be visited.
  std::size_t excess = parts.size() - kMaxDetails;
  // Plain details go before secret ones, later ones before earlier ones.
  for (bool secret_pass : {false, true}) {
    for (std::size_t i = parts.size(); i-- > 0 && excess > 0;) {
      if (parts[i].secret != secret_pass) continue;
      const std::string label = detail_label(parts[i].label);
      remark(secret_pass
                 ? fmt::format("The secret “{}” did not fit: an item has at most 10 details. It is not imported.", label)
                 : fmt::format("“{}” did not fit: an item has at most 10 details. It is not imported.", label));
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
      --excess;
    }
  }
}

ImportItem ItemBuilder::finish(vault::CredentialKind kind, std::vector<NamedPart> named, Parts extras) && {
  // All named values are checked before any is moved, so a skipped item still has its label for
  // the reason and its members intact.
  for (const NamedPart& n : named) {
    if (n.part.value.size() > kMaxValueBytes) {
      return std::move(*this).skip(fmt::format("“{}” is larger than 64 KB.", detail_label(n.part.label)));
    }
  }
  std::vector<vault::Field> fields;
  fields.reserve(named.size() + std::min(extras.size(), kMaxDetails));
  for (NamedPart& n : named) fields.push_back(field(std::move(n.name), std::move(n.part.value), n.secret));
  if (archived_) remark("Archived in 1Password. Tovrel archives it too.");
  fit_details(extras);
  // Labels are made unique within the item first, because the field name is derived from the label
  // and would repeat with it.
  std::set<std::string> used;
  for (Part& p : extras.items()) {
    const std::string label = unique_label(p.label, used);
    fields.push_back(field(detail_field_name(label), std::move(p.value), p.secret));
  }
  // Copied rather than moved, because both the draft and the item carry the title, shortened in
  // the same way.
  std::string title = title_;
  if (title.size() > kMaxTitleBytes) {
    title = std::string(text::cut_to(title, kMaxTitleBytes));
    remark("The title is longer than 128 bytes. Tovrel shortens it.");
  }
  // Covers a builder on which set_tags was not called: the import tag is present even then.
  if (tags_.empty()) tags_.emplace_back(kImportTag);
  ImportDraft draft{title, std::move(notes_), std::move(tags_), std::move(fields), kind};
  return ImportItem{std::move(title), std::move(vault_), std::move(source_), std::move(remarks_), std::move(draft),
                    archived_, group_};
}

// "  card   number " becomes "Card number", and text without any word becomes "Field".
std::string detail_label(std::string_view text) {
  // The words of the text joined by single spaces, as words_of splits them.
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    while (pos < text.size() && text::is_white_space(text::decode_utf8(text, pos).code_point)) pos += char_length(text, pos);
    const std::size_t start = pos;
    while (pos < text.size() && !text::is_white_space(text::decode_utf8(text, pos).code_point)) pos += char_length(text, pos);
    if (pos == start) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(text.substr(start, pos - start));
  }
  if (joined.empty()) return "Field";
  const std::size_t first = char_length(joined, 0);
  // Upper-casing can change the number of bytes, so the cut to the limit comes after it.
  std::string label = text::to_upper(std::string_view(joined).substr(0, first));
  label.append(std::string_view(joined).substr(first));
  return cut_label(label, kMaxLabelBytes);
}

// Labels that differ just in case count as equal: after "PIN", the text "pin" becomes "Pin",
// clashes and is returned as "Pin 2". `used` holds the lower-case forms and has to be shared by
// all labels of one item.
std::string unique_label(std::string_view text, std::set<std::string>& used) {
  const std::string label = detail_label(text);
  if (used.insert(text::to_lower(label)).second) return label;
  for (std::size_t n = 2;; ++n) {
    const std::string suffix = fmt::format(" {}", n);
    // The label is cut to leave room for the suffix, so the result stays within kMaxLabelBytes and
    // the number is not cut off.
    std::string candidate = cut_label(label, kMaxLabelBytes - suffix.size()) + suffix;
    if (used.insert(text::to_lower(candidate)).second) return candidate;
  }
}

// Writes each byte as two hex digits, so "Pin" gives "x_50696e". Different labels give different
// names, and any UTF-8 label becomes plain ASCII.
std::string detail_field_name(std::string_view label) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "x_";
  name.reserve(2 + label.size() * 2);
  for (unsigned char c : label) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 0xF]);
  }
  return name;
}

vault::Field field(std::string name, SecretText value, bool secret) {
  const std::string_view trimmed = text::trim_white_space(value.view());
  // Secrets keep their white space, which may be part of them. A plain value with nothing to trim
  // is moved without making another copy.
  if (secret || trimmed.size() == value.size()) return vault::Field{std::move(name), vault::SecretValue(std::move(value)), secret};
  vault::Field out{std::move(name), vault::SecretValue(trimmed), false};
  // `trimmed` points into `value`, so clearing has to wait until the trimmed copy exists.
  value.clear();
  return out;
}

}  // namespace tovrel::import
