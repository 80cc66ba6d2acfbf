/*
 * Maps both forms of the export, 1PUX JSON and CSV, to preview items. For JSON, read_export calls
 * map_item for each record; for CSV, parse_csv classifies the header cells and calls map_row for
 * each later row. Both mappers gather values as parts, take the ones a credential kind needs as
 * fixed named parts, and pass the rest along with them. Items that do not fit their kind may fall
 * back to custom, and an item without a secret value is skipped with a reason. Builders and parts
 * are moved from step to step, so they must not be used after being handed on.
 */
#include "vault/importers/onepassword.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "common/text.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/importers/export_records.hpp"
#include "vault/items_store/otp.hpp"

namespace tovrel::import::onepassword {
namespace {

using vault::CredentialKind;

// This text is also what has_remark looks for, so adding and testing must share the one constant.
constexpr std::string_view kPasskeyWarning =
    "The passkey is not in the 1Password export. Import it on the iPhone with Credential Exchange.";

// The label is more than display text: main_value_keys and finish_personal compare it, so a
// changed label must be changed there too.
struct Category {
  std::string_view code;
  std::string_view label;
  SourceGroup group;
};

// The count must match the rows. A larger one would leave rows with an empty code, and an item
// with a blank code would match the first of them.
constexpr std::array<Category, 22> kCategories{{
    {"001", "Login", SourceGroup::Login},
    {"002", "Credit Card", SourceGroup::Personal},
    {"003", "Secure Note", SourceGroup::SecureNote},
    {"004", "Identity", SourceGroup::Personal},
    {"005", "Password", SourceGroup::Password},
    {"006", "Document", SourceGroup::Document},
    {"100", "Software License", SourceGroup::Other},
    {"101", "Bank Account", SourceGroup::Personal},
    {"102", "Database", SourceGroup::Database},
    {"103", "Driver License", SourceGroup::Personal},
    {"104", "Outdoor License", SourceGroup::Personal},
    {"105", "Membership", SourceGroup::Personal},
    {"106", "Passport", SourceGroup::Personal},
    {"107", "Reward Program", SourceGroup::Personal},
    {"108", "Social Security Number", SourceGroup::Personal},
    {"109", "Wireless Router", SourceGroup::Other},
    {"110", "Server", SourceGroup::Server},
    {"111", "Email Account", SourceGroup::Other},
    {"112", "API Credential", SourceGroup::ApiCredential},
    {"113", "Medical Record", SourceGroup::Personal},
    {"114", "SSH Key", SourceGroup::SshKey},
    {"115", "Crypto Wallet", SourceGroup::Personal},
}};

// Codes are compared as text, so "1" does not match "001". An unknown or blank code gives the
// Other category, and the item is still imported.
Category category_of(std::string_view code) {
  const std::string_view trimmed = text::trim_white_space(code);
  for (const Category& c : kCategories) {
    if (c.code == trimmed) return c;
  }
  return Category{"", "Other", SourceGroup::Other};
}

// Names whose plain "string" values stay visible: list A for every class but the personal
// records, list B for those.
constexpr std::array<std::string_view, 22> kPlainNames{
    "username", "hostname", "host", "server", "port", "database", "database_type", "sid", "alias", "url", "website",
    "type", "filename", "name", "admin_console_url", "admin_console_username", "support_contact_url",
    "support_contact_phone", "region", "project", "service", "environment"};
constexpr std::array<std::string_view, 22> kPersonalPlainNames{
    "type", "card type", "cardtype", "document type", "document_type", "issuing country", "issuing_country",
    "issuing state", "issuing_state", "country", "state", "bank", "bank name", "bank_name", "bankname", "expiry",
    "expiry date", "expiry_date", "expires", "expiration", "expiration date", "expiration_date"};

// Gives the names under which a category keeps its main value. The spans refer to static arrays
// and stay valid. An empty span, as for "Identity" or "Medical Record", sends finish_personal on
// to the password.
std::span<const std::string_view> main_value_keys(std::string_view label) {
  static constexpr std::array<std::string_view, 6> kMembership{"membership_no", "membership number", "member id",
                                                                "member_id", "member number", "number"};
  static constexpr std::array<std::string_view, 4> kCard{"ccnum", "card number", "cardnumber", "number"};
  static constexpr std::array<std::string_view, 4> kBank{"accountno", "account number", "account_number", "iban"};
  static constexpr std::array<std::string_view, 5> kWallet{"recoveryphrase", "recovery phrase", "recovery_phrase",
                                                            "seed phrase", "mnemonic"};
  static constexpr std::array<std::string_view, 5> kDocument{"number", "document number", "license number",
                                                              "passport number", "ssn"};
  if (label == "Membership" || label == "Reward Program") return kMembership;
  if (label == "Credit Card") return kCard;
  if (label == "Bank Account") return kBank;
  if (label == "Crypto Wallet") return kWallet;
  if (label == "Passport" || label == "Driver License" || label == "Outdoor License" || label == "Social Security Number") {
    return kDocument;
  }
  return {};
}

// The comparison is exact, so callers put the name in lower case first.
bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string lower_trimmed(std::string_view text) { return text::to_lower(text::trim_white_space(text)); }

// The first ten characters of format_utc, built without formatting a whole time: an
// export holds a date field in most items. Years past 9999 take format_utc's own width.
std::string utc_date(std::uint64_t seconds) {
  // The first second of the year 10000. Below it the year fits the four digit places filled in
  // here.
  constexpr std::uint64_t kYear10000 = 253'402'300'800;
  if (seconds >= kYear10000) return vault::agents::format_utc(seconds).substr(0, 10);
  // The integer division drops the time of day: 1720000000 / 86400 gives day 19907, which is
  // 2024-07-03.
  const std::chrono::year_month_day day{std::chrono::sys_days{std::chrono::days{seconds / 86'400}}};
  const auto year = static_cast<unsigned>(static_cast<int>(day.year()));
  const unsigned month = static_cast<unsigned>(day.month());
  const unsigned date = static_cast<unsigned>(day.day());
  // The dashes are already in place, and only the digits are overwritten: 2024 splits into 2, 0, 2
  // and 4.
  std::string out = "0000-00-00";
  out[0] = static_cast<char>('0' + year / 1000);
  out[1] = static_cast<char>('0' + year / 100 % 10);
  out[2] = static_cast<char>('0' + year / 10 % 10);
  out[3] = static_cast<char>('0' + year % 10);
  out[5] = static_cast<char>('0' + month / 10);
  out[6] = static_cast<char>('0' + month % 10);
  out[8] = static_cast<char>('0' + date / 10);
  out[9] = static_cast<char>('0' + date % 10);
  return out;
}

// The date of a non-negative whole number of seconds, else the trimmed text.
std::string date_text(std::string_view raw) {
  const std::string_view t = text::trim_white_space(raw);
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::int64_t n = 0;
  // from_chars would itself accept a minus sign, so text such as "+-5" has to be refused here.
  const bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!whole) return std::string(t);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for 64 bits is kept as its text.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::string(t);
  // "-0" still counts as zero and gives 1970-01-01, while "-86400" stays text.
  if (negative && n != 0) return std::string(t);
  return utc_date(static_cast<std::uint64_t>(n));
}

// "202407" as "2024-07" when the last two digits are a month, else the trimmed text.
std::string month_year_text(std::string_view raw) {
  const std::string_view t = text::trim_white_space(raw);
  std::uint64_t n = 0;
  const bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::string(t);
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // With 99 or less there are no year digits in front of the month.
  if (ec != std::errc() || end != t.data() + t.size() || n <= 99) return std::string(t);
  const std::uint64_t month = n % 100;
  // "202413" would give month 13, so it stays as written.
  if (month < 1 || month > 12) return std::string(t);
  // The year is padded to four digits: "99912" gives "0999-12".
  return fmt::format("{:04}-{:02}", n / 100, month);
}

SecretText secret_of(std::string_view text) { return SecretText(text); }

// Moves the values out of the login fields, so it can run once per item. The designation decides
// first; the field type matters only when the designation is neither username nor password. Fields
// that match none of the three cases give no part.
void collect_login_fields(Details& d, Parts& parts) {
  for (LoginFieldJson& f : d.login_fields) {
    const std::string designation = lower_trimmed(f.designation);
    if (designation == "username") {
      parts.push_unless_blank(Part::make({"username"}, "Username", std::move(f.value), false));
    } else if (designation == "password") {
      parts.push_unless_blank(Part::make({"password"}, "Password", std::move(f.value), true));
    } else if (f.field_type == "P") {
      // The form field's own name serves as both lookup name and label, and the value is hidden.
      const std::string name(text::trim_white_space(f.name));
      parts.push_unless_blank(Part::make({name}, name, std::move(f.value), true));
    }
  }
}

// Adds the main url first and then the list, in order. Urls that differ only in outer white space
// count as one.
void collect_websites(Overview& o, Parts& parts) {
  std::vector<std::string_view> seen;  // views into `o`, which outlives them
  auto add = [&](std::string_view raw) {
    const std::string_view url = text::trim_white_space(raw);
    if (url.empty() || std::find(seen.begin(), seen.end(), url) != seen.end()) return;
    seen.emplace_back(url);
    // A plain push is enough, as blank urls were turned away above.
    parts.push(Part::make({"website"}, "Website", secret_of(url), false));
  };
  add(o.url);
  for (const std::string& u : o.urls) add(u);
}

// Turns one section field into parts, a remark, or nothing. An SSH key can give four parts, and an
// empty value gives none. Values are moved out of the field, so it can be collected only once.
void collect_field(ItemBuilder& b, SourceGroup group, FieldJson& f, Parts& parts) {
  using Kind = FieldValue::Kind;
  const std::string title(text::trim_white_space(f.title));
  const std::string id(text::trim_white_space(f.id));
  // The title is preferred over the id. The label is empty when both are blank.
  const std::string label = title.empty() ? id : title;
  FieldValue& v = f.value;
  switch (v.kind) {
    case Kind::Empty: return;
    case Kind::Typed: {
      if (v.type == "totp") {
        std::string otp_label;
        if (title.empty()) {
          otp_label = "One-time password";
        } else if (vault::otp::is_otp_label(title)) {
          otp_label = detail_label(title);
        } else {
          // A title that is_otp_label does not recognise is kept in brackets, so "Backup" becomes
          // "One-time password (Backup)", and the remark tells the owner of the new name.
          otp_label = detail_label(fmt::format("One-time password ({})", title));
          b.remark(fmt::format("“{}” is a one-time password. Tovrel names it “{}”.", detail_label(title), otp_label));
        }
        parts.push_unless_blank(Part::make({"totp", id, title}, otp_label, std::move(v.text), true));
        return;
      }
      bool secret = false;
      if (v.type == "string") {
        const auto names = group == SourceGroup::Personal ? std::span<const std::string_view>(kPersonalPlainNames)
                                                          : std::span<const std::string_view>(kPlainNames);
        // Either the id or the title is enough to keep the value visible. The id "hostname" is
        // visible in a server item but hidden in a personal record, whose list does not hold it.
        secret = !listed(names, text::to_lower(id)) && !listed(names, text::to_lower(title));
      } else {
        // The other types, such as "phone", "url" or "menu", start out visible. For personal
        // records finish_personal may still hide them.
        secret = v.type == "concealed" || v.type == "creditCardNumber" || v.type == "address";
      }
      parts.push_unless_blank(Part::make({id, title}, label, std::move(v.text), secret));
      return;
    }
    case Kind::Dated: {
      // The two dated types need different readings of the same kind of digits: one counts
      // seconds, the other holds year and month.
      const std::string value = v.type == "date" ? date_text(v.text.view()) : month_year_text(v.text.view());
      v.text.clear();
      parts.push_unless_blank(Part::make({id, title}, label, secret_of(value), false));
      return;
    }
    case Kind::SshKey: {
      SshKeyJson& k = v.ssh;
      // The key in the metadata wins unless it is blank after trimming; the outer one is the
      // fallback.
      SecretText private_key = text::trim_white_space(k.metadata.private_key.view()).empty()
                                   ? std::move(k.private_key)
                                   : std::move(k.metadata.private_key);
      // finish_ssh looks this part up as "private_key", whatever the id of the field was.
      parts.push_unless_blank(Part::make({"private_key", id}, "Private key", std::move(private_key), true));
      parts.push_unless_blank(Part::make({"public_key"}, "Public key", secret_of(k.metadata.public_key), false));
      parts.push_unless_blank(Part::make({"fingerprint"}, "Fingerprint", secret_of(k.metadata.fingerprint), false));
      parts.push_unless_blank(Part::make({"key_type"}, "Key type", secret_of(k.metadata.key_type), false));
      return;
    }
    case Kind::Unsupported: {
      // The type holds the JSON key that read_field_value kept when it skipped the content.
      if (v.type == "passkey") {
        warn_passkey(b);
      } else if (v.type == "reference") {
        b.remark(fmt::format("“{}” links to another 1Password item. Tovrel does not import links.", detail_label(label)));
      } else if (v.type == "file") {
        b.remark(fmt::format("“{}” is an attachment. Tovrel does not import files.", detail_label(label)));
      } else {
        b.remark(fmt::format("“{}” is a field of a type that Tovrel does not import.", detail_label(label)));
      }
      return;
    }
  }
}

NamedPart named(std::string name, Part part, bool secret) { return NamedPart{std::move(name), std::move(part), secret}; }

// Makes a custom secret from a personal record. The main value is sought in three steps: the names
// of the category, then a secret password, then the first secret part. What remains is hidden
// except for the listed plain names.
ImportItem finish_personal(ItemBuilder b, Parts parts, Details& d, std::string_view label) {
  b.set_notes(std::move(d.notes_plain));
  if (label == "Credit Card" || label == "Membership" || label == "Reward Program") {
    b.add_tag("card");
  } else if (label == "Bank Account") {
    b.add_tag("bank");
  } else if (label == "Crypto Wallet") {
    b.add_tag("wallet");
  } else {
    // Takes in the remaining personal labels, among them Passport, Driver License and Medical
    // Record.
    b.add_tag("identity");
  }
  auto hide_all = [&] {
    for (Part& p : parts.items()) {
      if (!p.has_any(kPersonalPlainNames)) p.secret = true;
    }
  };
  std::optional<Part> main;
  // Either is wanted because the number may have arrived in a type that collect_field leaves
  // visible, such as "phone".
  if (const auto keys = main_value_keys(label); !keys.empty()) main = parts.take(keys, Want::Either);
  if (!main) main = parts.take({"password"}, Want::Secret);
  if (!main) {
    // With nothing secret at all, the values are hidden first and the choice is made again.
    if (std::none_of(parts.items().begin(), parts.items().end(), [](const Part& p) { return p.secret; })) hide_all();
    main = parts.take_first_secret();
  }
  // Reached when there are no parts at all, or when the parts bear only plain names such as
  // "expiry".
  if (!main) return std::move(b).skip("The item has no number, password, or other secret value.");
  // Needed even after the call above, since that one is skipped when a main value was found early
  // or a secret part already existed.
  hide_all();
  b.remark(fmt::format(
      "1Password category “{}” has no Tovrel kind. Tovrel imports it as a custom secret, with every value hidden but "
      "the type, the country or state, the bank name, and the expiry.",
      label));
  std::vector<NamedPart> fixed;
  fixed.push_back(named("secret", std::move(*main), true));
  return std::move(b).finish(CredentialKind::Custom, std::move(fixed), std::move(parts));
}

// Serves the Login, Password and Server groups alike. Without both a visible username and a hidden
// password, the item goes to custom.
ImportItem finish_login(ItemBuilder b, Parts parts, Details& d, SourceGroup group) {
  b.set_notes(std::move(d.notes_plain));
  // Both are tested before either is taken: the results of take are dereferenced unchecked below,
  // and custom needs the parts untouched if one is missing.
  if (parts.has({"username"}, Want::Plain) && parts.has({"password"}, Want::Secret)) {
    std::vector<NamedPart> fixed;
    fixed.reserve(3);
    fixed.push_back(named("username", *parts.take({"username"}, Want::Plain), false));
    fixed.push_back(named("password", *parts.take({"password"}, Want::Secret), true));
    // The website is optional; a login without one is complete.
    if (auto website = parts.take_website()) fixed.push_back(named("website", std::move(*website), false));
    return std::move(b).finish(CredentialKind::Login, std::move(fixed), std::move(parts));
  }
  std::optional<std::string> warning;
  // For the Password group a missing username is normal, so no warning is given.
  if (group != SourceGroup::Password) {
    warning = "Tovrel needs a username and a password for a login. It imports the item as a custom secret.";
  }
  return custom(std::move(b), std::move(parts), std::move(warning));
}

// Has no fallback to custom, because custom needs a secret value as well and none is left to find
// at that point.
ImportItem finish_api(ItemBuilder b, Parts parts, Details& d) {
  b.set_notes(std::move(d.notes_plain));
  // A part with a known token name is preferred; otherwise the first secret part serves as the
  // token.
  std::optional<Part> token = parts.take({"credential", "token", "api key", "api_key", "secret", "key"}, Want::Secret);
  if (!token) token = parts.take_first_secret();
  if (!token) return std::move(b).skip("The API credential has no secret value.");
  std::vector<NamedPart> fixed;
  fixed.push_back(named("token", std::move(*token), true));
  return std::move(b).finish(CredentialKind::ApiKey, std::move(fixed), std::move(parts));
}

ImportItem finish_database(ItemBuilder b, Parts parts, Details& d) {
  b.set_notes(std::move(d.notes_plain));
  static constexpr std::array<std::string_view, 3> kHost{"hostname", "host", "server"};
  // All four are checked before the first take, so a database item that lacks one reaches custom
  // with its parts complete.
  if (parts.has(kHost, Want::Plain) && parts.has({"database"}, Want::Plain) && parts.has({"username"}, Want::Plain) &&
      parts.has({"password"}, Want::Secret)) {
    std::vector<NamedPart> fixed;
    fixed.push_back(named("host", *parts.take(kHost, Want::Plain), false));
    fixed.push_back(named("database", *parts.take({"database"}, Want::Plain), false));
    fixed.push_back(named("username", *parts.take({"username"}, Want::Plain), false));
    fixed.push_back(named("password", *parts.take({"password"}, Want::Secret), true));
    return std::move(b).finish(CredentialKind::Database, std::move(fixed), std::move(parts));
  }
  return custom(std::move(b), std::move(parts),
                "Tovrel needs a host, a database name, a username, and a password for a database. It imports the item "
                "as a custom secret.");
}

// Only the private key is required. The public key becomes a fixed part when there is one, and the
// other key details go along with the remaining parts.
ImportItem finish_ssh(ItemBuilder b, Parts parts, Details& d) {
  b.set_notes(std::move(d.notes_plain));
  std::optional<Part> private_key = parts.take({"private_key"}, Want::Secret);
  if (!private_key) {
    // The public key, fingerprint and key type are not secret, so an item with nothing else is
    // skipped by custom.
    return custom(std::move(b), std::move(parts), "The SSH key has no private key. Tovrel imports it as a custom secret.");
  }
  std::vector<NamedPart> fixed;
  fixed.push_back(named("private_key", std::move(*private_key), true));
  if (auto public_key = parts.take({"public_key"}, Want::Plain)) fixed.push_back(named("public_key", std::move(*public_key), false));
  return std::move(b).finish(CredentialKind::SshKey, std::move(fixed), std::move(parts));
}

}  // namespace

// An item can reach this through its own passkey and again through passkey fields in its sections;
// the test keeps the remark single.
void warn_passkey(ItemBuilder& builder) {
  if (!builder.has_remark(kPasskeyWarning)) builder.remark(std::string(kPasskeyWarning));
}

// The fallback for items that fit no other kind. A hidden password is preferred as the main value,
// then the first secret part, and the remaining parts go along.
ImportItem custom(ItemBuilder builder, Parts parts, std::optional<std::string> warning) {
  std::optional<Part> secret = parts.take({"password"}, Want::Secret);
  if (!secret) secret = parts.take_first_secret();
  if (!secret) return std::move(builder).skip("The item has no password or other secret value.");
  // Added only after a secret has been found, so a skipped item does not carry a warning that says
  // it is imported.
  if (warning) builder.remark(std::move(*warning));
  std::vector<NamedPart> fixed;
  fixed.push_back(named("secret", std::move(*secret), true));
  return std::move(builder).finish(CredentialKind::Custom, std::move(fixed), std::move(parts));
}

// Decides the fate of one JSON record. The title, vault, category and tags are set before the
// early exits, so the builder already has them when an item is skipped. The values are collected
// into parts next, and the category group picks the final step.
ImportItem map_item(ItemJson& item, std::string_view vault_name) {
  const Category category = category_of(item.category_uuid);
  ItemBuilder b(item.overview.title, vault_name, category.group, std::string(category.label));
  const std::string state = lower_trimmed(item.state);
  // Archived items are marked but still imported, unlike trashed ones.
  if (state == "archived") b.set_archived(true);
  std::vector<std::string_view> tags(item.overview.tags.begin(), item.overview.tags.end());
  b.set_tags(tags);
  // Either the state or the separate flag is enough. read_text has already turned a JSON true into
  // the text "true".
  if (state == "trashed" || state == "deleted" || item.trashed == "true") return std::move(b).skip("In the 1Password trash.");
  if (category.group == SourceGroup::Document) return std::move(b).skip("A document is a file. Tovrel does not store files.");
  Details& d = item.details;
  if (d.passkey) warn_passkey(b);

  Parts parts;
  collect_login_fields(d, parts);
  // An export without this member leaves the password blank, and no part is added.
  parts.push_unless_blank(Part::make({"password"}, "Password", std::move(d.password), true));
  collect_websites(item.overview, parts);
  for (SectionJson& section : d.sections) {
    for (FieldJson& f : section.fields) collect_field(b, category.group, f, parts);
  }

  switch (category.group) {
    case SourceGroup::Personal: return finish_personal(std::move(b), std::move(parts), d, category.label);
    case SourceGroup::SecureNote: {
      // The text of a secure note is its secret, so it becomes the main value here and is not
      // passed to set_notes.
      if (!text::trim_white_space(d.notes_plain.view()).empty()) {
        std::vector<NamedPart> fixed;
        fixed.push_back(named("note", Part::make({"note"}, "Notes", std::move(d.notes_plain), true), true));
        return std::move(b).finish(CredentialKind::Custom, std::move(fixed), std::move(parts));
      }
      // A note without text can still have hidden fields; custom takes one as the main value or
      // skips the item.
      return custom(std::move(b), std::move(parts), std::nullopt);
    }
    case SourceGroup::Login:
    case SourceGroup::Password:
    case SourceGroup::Server: return finish_login(std::move(b), std::move(parts), d, category.group);
    case SourceGroup::ApiCredential: return finish_api(std::move(b), std::move(parts), d);
    case SourceGroup::Database: return finish_database(std::move(b), std::move(parts), d);
    case SourceGroup::SshKey: return finish_ssh(std::move(b), std::move(parts), d);
    // Reached by the Other group, which includes codes that category_of does not know.
    default: {
      b.set_notes(std::move(d.notes_plain));
      return custom(std::move(b), std::move(parts),
                    fmt::format("1Password category “{}” has no Tovrel kind. Tovrel imports it as a custom secret.",
                                category.label));
    }
  }
}

// The result is all or nothing: after a fault, the items gathered so far are dropped with the
// preview.
ImportResult<ImportPreview> parse_1pux_json(std::string_view bytes) {
  JsonCursor cursor(bytes);
  ImportPreview preview;
  // map_item moves values out of the record, which the reader does not use again after this call.
  const bool read = read_export(cursor, [&](ItemJson& item, std::string_view name) {
    preview.items.push_back(map_item(item, name));
  });
  if (!read) return std::unexpected(ImportError::json(cursor.line(), cursor.column()));
  return preview;
}

// ---- CSV export ----

namespace {

// Classifies a header cell after trimming and lower-casing, so " Login_URI " is a website column.
// An unknown name gives a custom column, whose values map_row hides.
Column column_of(std::string_view header) {
  const std::string h = lower_trimmed(header);
  auto any = [&](std::initializer_list<std::string_view> names) { return listed(std::span(names.begin(), names.size()), h); };
  if (any({"name", "title"})) return Column::Title;
  if (any({"url", "urls", "website", "login_uri"})) return Column::Website;
  if (any({"username", "user name", "login_username"})) return Column::Username;
  if (any({"password", "login_password"})) return Column::Password;
  if (any({"otp", "totp", "otpauth", "login_totp", "one-time password"})) return Column::Otp;
  if (h == "archived") return Column::Archived;
  if (h == "tags") return Column::Tags;
  if (any({"notes", "notesplain"})) return Column::Notes;
  if (h == "vault") return Column::Vault;
  // map_row leaves these columns out. Without this list they would count as custom columns and
  // turn up as hidden values.
  if (any({"type", "uuid", "created", "favorite", "category", "modified", "favourite", "created at", "updated at"})) {
    return Column::Ignored;
  }
  return Column::Custom;
}

// Finds the first cell of the wanted kind, or an empty view if the row is too short or has no such
// column. The view points into the row, so it must be used before the cell is moved out.
std::string_view cell(std::span<const Column> columns, std::span<SecretText> row, Column wanted) {
  for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
    if (columns[i] == wanted) return row[i].view();
  }
  return {};
}

}  // namespace

// The columns and labels must have the same length, as one index is used for both. Cells are moved
// out of the row, so a row can be mapped only once.
ImportItem map_row(std::span<const Column> columns, std::span<const std::string> labels, std::span<SecretText> row) {
  const std::string archived = lower_trimmed(cell(columns, row, Column::Archived));
  ItemBuilder b(cell(columns, row, Column::Title), cell(columns, row, Column::Vault), SourceGroup::CsvRow, "CSV row");
  b.set_archived(archived == "1" || archived == "yes" || archived == "true");
  std::vector<std::string_view> tags;
  const std::string_view tag_cell = cell(columns, row, Column::Tags);
  // Splits at each comma and keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty cell
  // gives one empty tag.
  for (std::size_t start = 0;;) {
    const std::size_t comma = tag_cell.find(',', start);
    tags.push_back(tag_cell.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  b.set_tags(tags);
  if (row.size() > columns.size()) {
    b.remark("The row has more values than the header has columns. Tovrel leaves out the extra values.");
  }
  SecretText notes;
  Parts parts;
  // Stops at the shorter of the two, so a short row simply lacks its last values and a long one
  // loses its extra ones.
  for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
    switch (columns[i]) {
      case Column::Notes: notes = std::move(row[i]); break;
      case Column::Website: parts.push_unless_blank(Part::make({"website"}, "Website", std::move(row[i]), false)); break;
      case Column::Username: parts.push_unless_blank(Part::make({"username"}, "Username", std::move(row[i]), false)); break;
      case Column::Password: parts.push_unless_blank(Part::make({"password"}, "Password", std::move(row[i]), true)); break;
      case Column::Otp: parts.push_unless_blank(Part::make({"totp"}, "One-time password", std::move(row[i]), true)); break;
      case Column::Custom:
        // The part gets the header as its label but no lookup names, and it is hidden because
        // nothing is known about its content.
        parts.push_unless_blank(Part::make(std::span<const std::string_view>(), labels[i], std::move(row[i]), true));
        break;
      default: break;
    }
  }
  b.set_notes(std::move(notes));
  // Checked together before taking, for the same reason as in finish_login.
  if (parts.has({"username"}, Want::Plain) && parts.has({"password"}, Want::Secret)) {
    std::vector<NamedPart> fixed;
    fixed.reserve(3);
    fixed.push_back(named("username", *parts.take({"username"}, Want::Plain), false));
    fixed.push_back(named("password", *parts.take({"password"}, Want::Secret), true));
    if (auto website = parts.take_website()) fixed.push_back(named("website", std::move(*website), false));
    return std::move(b).finish(CredentialKind::Login, std::move(fixed), std::move(parts));
  }
  // Tested before custom is called, so that the reason speaks of a row rather than an item.
  if (std::none_of(parts.items().begin(), parts.items().end(), [](const Part& p) { return p.secret; })) {
    return std::move(b).skip("The row has no password or other secret value.");
  }
  std::optional<std::string> warning;
  // A password at this point means that the username was missing, since the pair was tested above.
  // Rows whose secret is something else get no warning.
  if (parts.has({"password"}, Want::Secret)) warning = "The row has no username. Tovrel imports it as a custom secret.";
  return custom(std::move(b), std::move(parts), std::move(warning));
}

// Reads the first row as the header and maps each later one to an item. A file with a header alone
// gives an empty preview, not an error.
ImportResult<ImportPreview> parse_csv(std::string_view text) {
  auto rows = csv::parse(text);
  if (!rows) return std::unexpected(ImportError::from(rows.error()));
  // With no rows there is no header either, so this counts as a missing title column.
  if (rows->empty()) return std::unexpected(ImportError::of(ImportError::Kind::NoTitleColumn));
  const csv::Row& header = rows->front();
  std::vector<Column> columns;
  std::vector<std::string> labels;
  // One flag for each column kind below Ignored; the comparison in the loop keeps the index inside
  // the array.
  bool taken[static_cast<int>(Column::Ignored)] = {};
  for (std::size_t i = 0; i < header.size(); ++i) {
    Column c = column_of(header[i].view());
    if (c < Column::Ignored) {
      // The first column of a kind keeps its role. A second "Password" header becomes a custom
      // column, so its values are kept and hidden under their own label.
      if (taken[static_cast<int>(c)]) c = Column::Custom;
      else taken[static_cast<int>(c)] = true;
    }
    columns.push_back(c);
    const std::string_view label = text::trim_white_space(header[i].view());
    // A blank header still needs a label, counted from 1: the third column becomes "Column 3".
    labels.push_back(label.empty() ? fmt::format("Column {}", i + 1) : std::string(label));
  }
  // Tested after the loop because the title may stand in any column.
  if (!taken[static_cast<int>(Column::Title)]) return std::unexpected(ImportError::of(ImportError::Kind::NoTitleColumn));
  ImportPreview preview;
  preview.from_csv = true;
  preview.items.reserve(rows->size() - 1);
  // Starts at 1 to pass over the header row.
  for (std::size_t r = 1; r < rows->size(); ++r) preview.items.push_back(map_row(columns, labels, (*rows)[r]));
  return preview;
}

}  // namespace tovrel::import::onepassword
