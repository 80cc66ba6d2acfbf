/*
 * Turns a JSON cursor over an export document into item records and passes them to a sink one at a
 * time. read_export descends through accounts and vaults, handing the same cursor and sink down.
 * Below that, read_record matches member names to indexes, read_list and nullable handle arrays
 * and null, and read_text fills the leaf fields. The cursor is the shared state: a reader must
 * consume exactly one value before it returns true, or the next call starts in the wrong place. A
 * false result passes straight up and ends the walk, but items already given to the sink stay
 * there.
 */
#include "vault/importers/export_records.hpp"

#include <algorithm>
#include <array>
#include <bitset>

#include "common/text.hpp"

namespace tovrel::import::onepassword {
namespace {

using Type = JsonCursor::Type;

// A record object: listed members are read by `member` (by index), a listed member given
// twice is an error, and other members are skipped whatever they hold.
template <std::size_t N, class F>
bool read_record(JsonCursor& c, const std::array<std::string_view, N>& names, F&& member) {
  if (!c.begin_object()) return false;
  std::bitset<N> seen;
  std::string key;
  bool ok = false;
  while (c.next_member(key, ok)) {
    const auto it = std::find(names.begin(), names.end(), key);
    if (it == names.end()) {
      // An unlisted member is still parsed in full, so bad syntax inside it fails the document.
      if (!c.skip()) return false;
      continue;
    }
    // The index is the position in `names`. Reordering a name list without its caller's switch
    // would store values in the wrong fields.
    const auto index = static_cast<std::size_t>(it - names.begin());
    // Tested before the value is read, so a second "password" cannot overwrite the first. The
    // fault is placed just after the repeated key and its colon.
    if (seen.test(index)) return c.fail();
    seen.set(index);
    // The cursor keeps its first fault, so failing again here does not move the reported position.
    if (!member(index)) return c.fail();
  }
  // next_member sets ok when it meets the closing brace and leaves it false when it stopped on a
  // fault.
  return ok;
}

// A nullable record or list: null reads as the default.
template <class F>
bool nullable(JsonCursor& c, F&& read) {
  // peek consumes only white space, so `read` still sees the value from its first character.
  if (c.peek() == Type::Null) return c.read_null();
  return read();
}

// Adds a default element for each array entry and lets `element` fill it in place. Null leaves the
// list as it was. After a failure the half-read last element is still in `out`.
template <class T, class F>
bool read_list(JsonCursor& c, std::vector<T>& out, F&& element) {
  return nullable(c, [&] {
    if (!c.begin_array()) return false;
    bool ok = false;
    while (c.next_element(ok)) {
      out.emplace_back();
      if (!element(out.back())) return false;
    }
    return ok;
  });
}

// Lenient text: strings unchanged, numbers as written, booleans by name, null, arrays and
// objects as empty text.
template <class Out>
bool read_text(JsonCursor& c, Out& out) {
  // Cleared before the type is known, so null, arrays and objects leave empty text even when `out`
  // held an earlier value. read_email relies on this for its last-wins rule.
  out.clear();
  switch (c.peek()) {
    case Type::String: {
      if constexpr (std::is_same_v<Out, SecretText>) {
        return c.read_string(out);
      } else {
        return c.read_plain_string(out);
      }
    }
    case Type::Number: {
      std::string digits;
      if (!c.read_number(digits)) return false;
      out.append(digits);
      return true;
    }
    case Type::Bool: {
      bool b = false;
      if (!c.read_bool(b)) return false;
      // map_item compares the trashed member with "true", so a JSON true and the string "true"
      // count the same.
      out.append(b ? "true" : "false");
      return true;
    }
    case Type::Null: return c.read_null();
    case Type::Array:
    case Type::Object: return c.skip();
    // End and Bad land here: there is no value to read.
    default: return c.fail();
  }
}

bool read_ssh_metadata(JsonCursor& c, SshMetadata& m) {
  static constexpr std::array<std::string_view, 4> kNames{"privateKey", "publicKey", "fingerprint", "keyType"};
  return nullable(c, [&] {
    return read_record(c, kNames, [&](std::size_t i) {
      switch (i) {
        case 0: return read_text(c, m.private_key);
        case 1: return read_text(c, m.public_key);
        case 2: return read_text(c, m.fingerprint);
        // The default stands for the last name in the list. A name added to the list needs a case
        // of its own.
        default: return read_text(c, m.key_type);
      }
    });
  });
}

// The private key can stand both here and inside the metadata. Both are kept, and collect_field
// chooses between them later.
bool read_ssh_key(JsonCursor& c, SshKeyJson& key) {
  static constexpr std::array<std::string_view, 2> kNames{"privateKey", "metadata"};
  return nullable(c, [&] {
    return read_record(c, kNames, [&](std::size_t i) {
      return i == 0 ? read_text(c, key.private_key) : read_ssh_metadata(c, key.metadata);
    });
  });
}

// A string, null, or an object whose address members give the address (the last wins).
bool read_email(JsonCursor& c, SecretText& out) {
  out.clear();
  switch (c.peek()) {
    case Type::String: return c.read_string(out);
    case Type::Null: return c.read_null();
    case Type::Object: {
      if (!c.begin_object()) return false;
      std::string key;
      bool ok = false;
      while (c.next_member(key, ok)) {
        // Three spellings share one output, and read_text clears it each time:
        // {"address":"a","email_address":null} ends as empty text.
        const bool wanted = key == "address" || key == "emailAddress" || key == "email_address";
        if (!(wanted ? read_text(c, out) : c.skip())) return false;
      }
      return ok;
    }
    default: return c.fail();
  }
}

// A string, null, or an object of street, city, state, zip and country joined by ", ".
bool read_address(JsonCursor& c, SecretText& out) {
  out.clear();
  switch (c.peek()) {
    case Type::String: return c.read_string(out);
    case Type::Null: return c.read_null();
    case Type::Object: {
      static constexpr std::array<std::string_view, 5> kParts{"street", "city", "state", "zip", "country"};
      // Parts are stored by their place in kParts, not in document order:
      // {"city":"Oslo","street":"Main 1"} gives "Main 1, Oslo".
      std::array<SecretText, 5> parts;
      if (!c.begin_object()) return false;
      std::string key;
      bool ok = false;
      while (c.next_member(key, ok)) {
        const auto it = std::find(kParts.begin(), kParts.end(), key);
        if (!(it == kParts.end() ? c.skip() : read_text(c, parts[static_cast<std::size_t>(it - kParts.begin())]))) {
          return false;
        }
      }
      // Nothing is joined until the object has closed properly.
      if (!ok) return false;
      for (const SecretText& p : parts) {
        const std::string_view t = text::trim_white_space(p.view());
        // A blank part is dropped together with its separator: "A", " " and "B" give "A, B".
        if (t.empty()) continue;
        if (!out.empty()) out.append(", ");
        out.append(t);
      }
      return true;
    }
    default: return c.fail();
  }
}

// Sets the kind and type of a field value and fills either its text or its SSH key. A bare number,
// boolean or array in this place fails the document, unlike the lenient text fields.
bool read_field_value(JsonCursor& c, FieldValue& v) {
  using Kind = FieldValue::Kind;
  static constexpr std::array<std::string_view, 10> kTyped{"string", "concealed", "totp", "url", "phone", "menu",
                                                           "gender", "emailAddress", "creditCardType", "creditCardNumber"};
  switch (c.peek()) {
    case Type::String:
      v.kind = Kind::Typed;
      // A bare string is treated as {"string": ...}, so collect_field applies the same visibility
      // rule to both.
      v.type = "string";
      return c.read_string(v.text);
    case Type::Null:
      v.kind = Kind::Empty;
      return c.read_null();
    case Type::Object: {
      if (!c.begin_object()) return false;
      std::string key;
      bool ok = false;
      // Each key replaces what the earlier ones gave: the last key decides.
      while (c.next_member(key, ok)) {
        // Both holders are reset because a key fills only one of them: with "sshKey" followed by
        // "string", no key data stays behind.
        v.text.clear();
        v.ssh = SshKeyJson{};
        bool read = false;
        if (std::find(kTyped.begin(), kTyped.end(), key) != kTyped.end()) {
          v.kind = Kind::Typed;
          read = read_text(c, v.text);
        } else if (key == "email") {
          v.kind = Kind::Typed;
          read = read_email(c, v.text);
        } else if (key == "address") {
          v.kind = Kind::Typed;
          read = read_address(c, v.text);
        } else if (key == "date" || key == "monthYear") {
          v.kind = Kind::Dated;
          read = read_text(c, v.text);
        } else if (key == "sshKey") {
          v.kind = Kind::SshKey;
          read = read_ssh_key(c, v.ssh);
        } else {
          // The content is skipped, but the key is kept as the type below, and collect_field words
          // its remark from that.
          v.kind = Kind::Unsupported;
          read = c.skip();
        }
        if (!read) return false;
        v.type = key;
      }
      return ok;
    }
    default:
      return c.fail();
  }
}

bool read_field(JsonCursor& c, FieldJson& f) {
  static constexpr std::array<std::string_view, 3> kNames{"title", "id", "value"};
  return read_record(c, kNames, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(c, f.title);
      case 1: return read_text(c, f.id);
      default: return read_field_value(c, f.value);
    }
  });
}

// Only the fields of a section are kept. There is a single listed name, so the index is not
// needed.
bool read_section(JsonCursor& c, SectionJson& s) {
  static constexpr std::array<std::string_view, 1> kNames{"fields"};
  return read_record(c, kNames, [&](std::size_t) { return read_list(c, s.fields, [&](FieldJson& f) { return read_field(c, f); }); });
}

// This reader is not nullable, so a null entry in the loginFields array fails the document, while
// a null array reads as empty.
bool read_login_field(JsonCursor& c, LoginFieldJson& f) {
  static constexpr std::array<std::string_view, 4> kNames{"value", "name", "fieldType", "designation"};
  return read_record(c, kNames, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(c, f.value);
      case 1: return read_text(c, f.name);
      case 2: return read_text(c, f.field_type);
      default: return read_text(c, f.designation);
    }
  });
}

bool read_details(JsonCursor& c, Details& d) {
  static constexpr std::array<std::string_view, 5> kNames{"loginFields", "notesPlain", "password", "sections", "passkey"};
  return nullable(c, [&] {
    return read_record(c, kNames, [&](std::size_t i) {
      switch (i) {
        case 0: return read_list(c, d.login_fields, [&](LoginFieldJson& f) { return read_login_field(c, f); });
        case 1: return read_text(c, d.notes_plain);
        case 2: return read_text(c, d.password);
        case 3: return read_list(c, d.sections, [&](SectionJson& s) { return read_section(c, s); });
        default:
          // Present and not null: the passkey itself is not in the export, so it is not read.
          d.passkey = c.peek() != Type::Null;
          // peek did not consume the value, so it must be skipped here, null included.
          return c.skip();
      }
    });
  });
}

bool read_url(JsonCursor& c, std::string& url) {
  static constexpr std::array<std::string_view, 1> kNames{"url"};
  return read_record(c, kNames, [&](std::size_t) { return read_text(c, url); });
}

// The single url and the urls list are both kept as they stand; collect_websites merges them and
// drops repeats.
bool read_overview(JsonCursor& c, Overview& o) {
  static constexpr std::array<std::string_view, 4> kNames{"title", "url", "urls", "tags"};
  return nullable(c, [&] {
    return read_record(c, kNames, [&](std::size_t i) {
      switch (i) {
        case 0: return read_text(c, o.title);
        case 1: return read_text(c, o.url);
        case 2: return read_list(c, o.urls, [&](std::string& u) { return read_url(c, u); });
        default: return read_list(c, o.tags, [&](std::string& t) { return read_text(c, t); });
      }
    });
  });
}

// State and trashed stay plain text here; map_item decides what they mean for the import.
bool read_item(JsonCursor& c, ItemJson& item) {
  static constexpr std::array<std::string_view, 5> kNames{"categoryUuid", "state", "trashed", "overview", "details"};
  return read_record(c, kNames, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(c, item.category_uuid);
      case 1: return read_text(c, item.state);
      case 2: return read_text(c, item.trashed);
      case 3: return read_overview(c, item.overview);
      default: return read_details(c, item.details);
    }
  });
}

// Hands the items of one vault to the sink. If the vault object ends badly, the waiting items are
// withheld, while those already handed on remain with the sink.
bool read_vault(JsonCursor& c, const ItemSink& sink) {
  static constexpr std::array<std::string_view, 2> kNames{"attrs", "items"};
  static constexpr std::array<std::string_view, 1> kAttrs{"name"};
  std::string name;
  // Becomes true once attrs appears, even if it is null or holds no name; the items then go out
  // with an empty vault name.
  bool named = false;
  // Items that come before the vault's name wait for it; the others are handed on at once.
  std::vector<ItemJson> waiting;
  const bool read = read_record(c, kNames, [&](std::size_t i) {
    if (i == 0) {
      named = true;
      return nullable(c, [&] { return read_record(c, kAttrs, [&](std::size_t) { return read_text(c, name); }); });
    }
    return nullable(c, [&] {
      if (!c.begin_array()) return false;
      bool ok = false;
      while (c.next_element(ok)) {
        // A fresh record for each entry: nothing carries over from the previous item, and the sink
        // may move values out of it.
        ItemJson item;
        if (!read_item(c, item)) return false;
        if (named) {
          sink(item, name);
        } else {
          waiting.push_back(std::move(item));
        }
      }
      return ok;
    });
  });
  // Reached with items that came before attrs, or with all items when the vault has no attrs, in
  // which case the name is empty.
  if (read) {
    for (ItemJson& item : waiting) sink(item, name);
  }
  return read;
}

// Members of the account other than vaults are skipped, and a missing or null vaults member simply
// gives no items.
bool read_account(JsonCursor& c, const ItemSink& vault) {
  static constexpr std::array<std::string_view, 1> kNames{"vaults"};
  return read_record(c, kNames, [&](std::size_t) {
    return nullable(c, [&] {
      if (!c.begin_array()) return false;
      bool ok = false;
      while (c.next_element(ok)) {
        if (!read_vault(c, vault)) return false;
      }
      return ok;
    });
  });
}

}  // namespace

// A root object whose accounts member is missing or null succeeds without calling the sink.
bool read_export(JsonCursor& c, const ItemSink& vault) {
  static constexpr std::array<std::string_view, 1> kNames{"accounts"};
  const bool read = read_record(c, kNames, [&](std::size_t) {
    return nullable(c, [&] {
      if (!c.begin_array()) return false;
      bool ok = false;
      while (c.next_element(ok)) {
        if (!read_account(c, vault)) return false;
      }
      return ok;
    });
  });
  // Text after the root object fails the document, although the sink has received its items by
  // then.
  return read && c.finish();
}

}  // namespace tovrel::import::onepassword
