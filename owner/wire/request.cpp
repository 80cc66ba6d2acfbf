/*
 * Turns one line of JSON into a Request and a Request back into such a line, both steered by one
 * static table of commands and their fields. Reading goes from read_request through read_command,
 * which finds the field list by the command's name and hands each value it finds to read_value;
 * the first error ends the read. Writing goes the other way, from write_request through
 * command_json to value_json. A Command keeps its name and a list of values in which index i
 * belongs to the i-th field of that command in the table, so constructor, setter, reader and
 * writer rely on one order.
 */
#include "owner/wire/request.hpp"

#include "owner/wire/members.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

namespace tovrel::owner::wire {

namespace {

using json::Json;
using json::OrderedJson;
using FT = FieldType;
using P = Presence;

// One row of the table. The order of `fields` is part of the wire: it sets the order of the
// written members, the meaning of each place in the array form and the index of each value in a
// Command.
struct CommandSpec {
  std::string_view name;
  std::vector<FieldSpec> fields;
};

// Rows stand in the order of CommandName, because command_text and command_fields index the table
// by the enum's number and command_from casts a row index back: "lock" is row 3 and
// CommandName::Lock is 3. A row moved or inserted without the same change to the enum would give
// commands each other's names and fields. The table is built on the first call and not changed
// afterwards, so spans into it stay valid between calls.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"status", {}},
      {"login", {}},
      {"logout", {}},
      {"lock", {}},
      {"show", {}},
      {"code", {{"item", FT::Text, P::Required}, {"copy", FT::Bool, P::Required}}},
      {"add",
       {{"secret", FT::Secret, P::Required},
        {"folder", FT::Text, P::Optional, Written::WhenGiven},
        {"create_folder", FT::Bool, P::Default, Written::WhenTrue}}},
      {"item_list", {{"query", FT::Text, P::Default}, {"archived", FT::Bool, P::Default}}},
      {"item_show", {{"item", FT::Text, P::Required}}},
      {"item_add", {{"item", FT::Item, P::Required}}},
      {"item_edit",
       {{"item", FT::Text, P::Required}, {"revision", FT::U64, P::Optional}, {"changes", FT::Item, P::Required}}},
      {"item_delete", {{"item", FT::Text, P::Required}, {"revision", FT::U64, P::Optional}}},
      {"item_archive", {{"item", FT::Text, P::Required}}},
      {"item_unarchive", {{"item", FT::Text, P::Required}}},
      {"item_history", {{"item", FT::Text, P::Required}, {"limit", FT::U32, P::Optional}}},
      {"item_set_variable",
       {{"item", FT::Text, P::Required},
        {"name", FT::Text, P::Required},
        {"field", FT::Text, P::Optional},
        {"hosts", FT::Texts, P::Default}}},
      {"item_clear_variable", {{"item", FT::Text, P::Required}}},
      {"item_bind_variables", {{"variables", FT::Variables, P::Required}}},
      {"item_set_declaration", {{"item", FT::Text, P::Required}, {"declaration", FT::Declaration, P::Required}}},
      {"item_set_connector", {{"item", FT::Text, P::Required}, {"base_url", FT::Text, P::Required}}},
      {"item_clear_connector", {{"item", FT::Text, P::Required}}},
      {"item_confirm_review", {{"item", FT::Text, P::Required}}},
      {"agent_list", {}},
      {"agent_show", {{"agent", FT::Text, P::Required}}},
      {"agent_add", {{"name", FT::Text, P::Required}}},
      {"agent_connect", {{"name", FT::Text, P::Required}}},
      {"agent_add_remote", {{"name", FT::Text, P::Required}, {"days", FT::U32, P::Optional}}},
      {"agent_revoke", {{"agent", FT::Text, P::Required}}},
      {"agent_rotate", {{"agent", FT::Text, P::Required}}},
      {"agent_see_all", {{"agent", FT::Text, P::Required}, {"on", FT::Bool, P::Required}}},
      {"token_lifetime", {{"days", FT::U32, P::Optional}}},
      {"grant_set",
       {{"agent", FT::Text, P::Required},
        {"items", FT::Texts, P::Required},
        {"folder", FT::Text, P::Optional},
        {"mode", FT::Mode, P::Required}}},
      {"grant_remove", {{"agent", FT::Text, P::Required}, {"item", FT::Text, P::Required}}},
      {"grant_rule", {{"agent", FT::Text, P::Required}, {"item", FT::Text, P::Required}, {"rule", FT::Rule, P::Required}}},
      {"operation_allow",
       {{"agent", FT::Text, P::Required}, {"item", FT::Text, P::Required}, {"operation", FT::Text, P::Required}}},
      {"operation_remove",
       {{"agent", FT::Text, P::Required}, {"item", FT::Text, P::Required}, {"operation", FT::Text, P::Required}}},
      {"request_list", {{"all", FT::Bool, P::Default}}},
      {"request_grant",
       {{"request", FT::U64, P::Required}, {"folder", FT::Text, P::Optional}, {"mode", FT::Mode, P::Required}}},
      {"request_deny", {{"request", FT::U64, P::Required}}},
      {"run_list", {}},
      {"run_approve", {{"run", FT::U64, P::Required}, {"remember", FT::Bool, P::Default}}},
      {"run_deny", {{"run", FT::U64, P::Required}}},
      {"pattern_list", {}},
      {"pattern_remove", {{"pattern", FT::U64, P::Required}}},
      {"activity", {{"limit", FT::U32, P::Optional}, {"agent", FT::Text, P::Optional}, {"item", FT::Text, P::Optional}}},
      {"decision_export", {}},
      {"backup", {{"path", FT::Text, P::Required}}},
      {"change_passphrase", {{"current", FT::Secret, P::Required}, {"new", FT::Secret, P::Required}}},
      {"restore", {{"backup", FT::Text, P::Required}}},
  };
  return table;
}

// A record given as an array: its values by position become the members of an object.
std::expected<Json, ReadError> as_object(const Json& value, std::span<const std::string_view> keys) {
  // Members with unknown keys stay in the copy and do no harm, since the readers ask Fields only
  // for the keys they know.
  if (value.is_object()) return value;
  if (!value.is_array()) return bad("a record must be an object");
  // This bound keeps keys[i] below in range. Fewer values than keys are accepted: the tail is
  // simply absent, and Fields::get decides whether that is an error. With the keys cmd, query and
  // archived, ["item_list","db"] becomes {"cmd":"item_list","query":"db"}, and archived keeps its
  // default of false.
  if (value.size() > keys.size()) return bad("a record array holds a surplus value");
  Json out = Json::object();
  for (std::size_t i = 0; i < value.size(); ++i) out[std::string(keys[i])] = value[i];
  return out;
}

// Runs one JSON reader and, on failure, puts the member's key before the reader's message, so that
// the error tells which member was wrong.
template <class T, class F>
std::expected<T, ReadError> exact(const Json& value, std::string_view key, F read) {
  auto r = read(value);
  if (!r) return bad(fmt::format("\"{}\": {}", key, r.error().message));
  return std::move(*r);
}

std::expected<std::string, ReadError> text_of(const Json& v, std::string_view key) {
  return exact<std::string>(v, key, json::RecordReader::read_text);
}

// get_ref gives a reference to the string inside the JSON, so this function makes no plain
// std::string of its own. The error names the key and not the value.
std::expected<SecretText, ReadError> secret_of(const Json& v, std::string_view key) {
  if (!v.is_string()) return bad(fmt::format("\"{}\" must be a text", key));
  return SecretText(v.get_ref<const std::string&>());
}

// Checks the value as 32 bits but returns 64, because FieldValue has one number alternative for
// both widths. Callers that store 32 bits can therefore cast back without loss.
std::expected<std::uint64_t, ReadError> u32_of(const Json& v, std::string_view key) {
  auto n = exact<std::uint32_t>(v, key, json::RecordReader::read_u32);
  if (!n) return std::unexpected(n.error());
  return std::uint64_t{*n};
}

// Reads the members of one record by a list of keys, with the three presence rules.
class Fields {
 public:
  // Keeps a reference, not a copy: the object must outlive this reader and each pointer that get
  // returns.
  Fields(const Json& object) : object_(object) {}

  // The member's value; nullptr when not given. `nullable`: null counts as not given.
  std::expected<const Json*, ReadError> get(std::string_view key, Presence presence) const {
    // The repeat check comes before the lookup, so a key given twice is refused whatever its
    // values or presence are.
    if (json::repeated(object_, key)) return bad(fmt::format("\"{}\" stands twice", key));
    auto it = object_.find(std::string(key));
    if (it == object_.end()) {
      // A missing member is an error only when Required. For Optional and Default the caller gets
      // nullptr and leaves its preset value as it is.
      if (presence == Presence::Required) return bad(fmt::format("\"{}\" is missing", key));
      return nullptr;
    }
    if (it->is_null()) {
      // Null lets the array form pass over an optional place: ["activity",null,"bot"] leaves limit
      // not given and sets agent to "bot". A Default member cannot be passed over this way; its
      // null is refused like that of a Required one.
      if (presence == Presence::Optional) return nullptr;
      return bad(fmt::format("\"{}\" is null", key));
    }
    // Callers tell three results apart: an expected without a value is an error, a null pointer
    // means not given, and otherwise `**v` is the member. For Required the pointer is not null on
    // success, which is why those callers dereference it without a check.
    return &*it;
  }

 private:
  const Json& object_;
};

// An empty text counts as given and comes back as "", distinct from the nullopt of a missing or
// null member.
std::expected<std::optional<std::string>, ReadError> optional_text(const Fields& f, std::string_view key) {
  auto v = f.get(key, Presence::Optional);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  auto t = text_of(**v, key);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

std::expected<std::vector<std::string>, ReadError> texts_of(const Json& v, std::string_view key) {
  return exact<std::vector<std::string>>(v, key, json::RecordReader::read_texts);
}

// These lists also fix the places of the array form, so a new key belongs at the end; put anywhere
// else, it would change what existing arrays mean.
constexpr std::array<std::string_view, 3> kDetailKeys{"label", "value", "hidden"};
// The first ten entries must keep step with `texts` in read_item; the last four are read there by
// key.
constexpr std::array<std::string_view, 14> kItemKeys{"name",     "kind",       "service",    "project", "notes",
                                                     "username", "host",       "database",   "field_name",
                                                     "public_key", "secret",   "key_passphrase", "details",
                                                     "remove_details"};
// The `slots` arrays in read_declaration and declaration_json list the members in this same order.
// Changing the order here alone would store the text of one key in the member of another.
constexpr std::array<std::string_view, 6> kDeclarationKeys{"project", "environment", "risk",
                                                           "scope",   "reversibility", "provider"};
constexpr std::array<std::string_view, 2> kVariableKeys{"item_id", "name"};
constexpr std::array<std::string_view, 5> kRuleKeys{"allow", "forbid", "expires_hours", "max_runs_per_hour",
                                                    "instruction"};

// Label and value are required; hidden may be left out and then stays false. So ["pin","0000"] is
// a complete detail, while ["pin","0000",null] is refused, because a Default member may not be
// null.
std::expected<DetailInput, ReadError> read_detail(const Json& raw) {
  auto obj = as_object(raw, kDetailKeys);
  if (!obj) return std::unexpected(obj.error());
  Fields f(*obj);
  DetailInput d;
  auto label = f.get("label", P::Required);
  if (!label) return std::unexpected(label.error());
  auto l = text_of(**label, "label");
  if (!l) return std::unexpected(l.error());
  d.label = std::move(*l);
  auto value = f.get("value", P::Required);
  if (!value) return std::unexpected(value.error());
  auto s = secret_of(**value, "value");
  if (!s) return std::unexpected(s.error());
  d.value = std::move(*s);
  auto hidden = f.get("hidden", P::Default);
  if (!hidden) return std::unexpected(hidden.error());
  if (*hidden) {
    auto b = exact<bool>(**hidden, "hidden", json::RecordReader::read_bool);
    if (!b) return std::unexpected(b.error());
    d.hidden = *b;
  }
  return d;
}

// No member is required at this level: {} reads as an ItemInput with nothing set. item_add and the
// changes of item_edit share this reader, so a rule that holds for only one of them cannot go
// here.
std::expected<ItemInput, ReadError> read_item(const Json& raw) {
  auto obj = as_object(raw, kItemKeys);
  if (!obj) return std::unexpected(obj.error());
  Fields f(*obj);
  ItemInput item;
  // Entry i receives the text of kItemKeys[i]: 2 is service, 9 is public_key. The nullptr at 1
  // holds the place of "kind", which is no free text and is read on its own below; without it the
  // later texts would shift by one.
  std::optional<std::string>* texts[] = {&item.name, nullptr, &item.service, &item.project, &item.notes,
                                         &item.username, &item.host, &item.database, &item.field_name,
                                         &item.public_key};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (!texts[i]) continue;
    auto t = optional_text(f, kItemKeys[i]);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  auto kind = optional_text(f, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind) {
    // A given kind must be one that vault::kind_from_str knows. An unknown name, even an empty one
    // if it has no kind, refuses the whole item instead of being dropped.
    auto k = vault::kind_from_str(**kind);
    if (!k) return bad("\"kind\" is not a credential kind");
    item.kind = *k;
  }
  // Both go through secret_of, not optional_text, so they land in a SecretText rather than a
  // std::string. `slot` is a pointer, so the assignment reaches the item although the pair itself
  // is a copy.
  for (auto [key, slot] : {std::pair{"secret", &item.secret}, std::pair{"key_passphrase", &item.key_passphrase}}) {
    auto v = f.get(key, P::Optional);
    if (!v) return std::unexpected(v.error());
    if (!*v) continue;
    auto s = secret_of(**v, key);
    if (!s) return std::unexpected(s.error());
    *slot = std::move(*s);
  }
  auto details = f.get("details", P::Default);
  if (!details) return std::unexpected(details.error());
  if (*details) {
    if (!(*details)->is_array()) return bad("\"details\" must be a list");
    // Entries keep their order, and equal labels are not checked for. One bad entry refuses the
    // whole item.
    for (const Json& d : **details) {
      auto detail = read_detail(d);
      if (!detail) return std::unexpected(detail.error());
      item.details.push_back(std::move(*detail));
    }
  }
  auto remove = f.get("remove_details", P::Default);
  if (!remove) return std::unexpected(remove.error());
  if (*remove) {
    auto t = texts_of(**remove, "remove_details");
    if (!t) return std::unexpected(t.error());
    item.remove_details = std::move(*t);
  }
  return item;
}

std::expected<DeclarationInput, ReadError> read_declaration(const Json& raw) {
  auto obj = as_object(raw, kDeclarationKeys);
  if (!obj) return std::unexpected(obj.error());
  Fields f(*obj);
  DeclarationInput d;
  std::optional<std::string>* slots[] = {&d.project, &d.environment, &d.risk, &d.scope, &d.reversibility, &d.provider};
  for (std::size_t i = 0; i < kDeclarationKeys.size(); ++i) {
    auto t = optional_text(f, kDeclarationKeys[i]);
    if (!t) return std::unexpected(t.error());
    *slots[i] = std::move(*t);
  }
  return d;
}

// Each element may be an object or an array such as [7,"DB_URL"], which gives item_id 7 and that
// name. An empty list is accepted, equal ids or names are not checked for, and one bad element
// refuses the whole list.
std::expected<std::vector<VariableInput>, ReadError> read_variables(const Json& raw) {
  if (!raw.is_array()) return bad("\"variables\" must be a list");
  std::vector<VariableInput> out;
  for (const Json& element : raw) {
    auto obj = as_object(element, kVariableKeys);
    if (!obj) return std::unexpected(obj.error());
    Fields f(*obj);
    VariableInput v;
    auto id = f.get("item_id", P::Required);
    if (!id) return std::unexpected(id.error());
    auto n = exact<std::uint64_t>(**id, "item_id", json::RecordReader::read_u64);
    if (!n) return std::unexpected(n.error());
    v.item_id = *n;
    auto name = f.get("name", P::Required);
    if (!name) return std::unexpected(name.error());
    auto t = text_of(**name, "name");
    if (!t) return std::unexpected(t.error());
    v.name = std::move(*t);
    out.push_back(std::move(v));
  }
  return out;
}

std::expected<RuleInput, ReadError> read_rule(const Json& raw) {
  auto obj = as_object(raw, kRuleKeys);
  if (!obj) return std::unexpected(obj.error());
  Fields f(*obj);
  RuleInput rule;
  // The two lists are Default members: left out they stay empty, but null is an error.
  for (auto [key, slot] : {std::pair{"allow", &rule.allow}, std::pair{"forbid", &rule.forbid}}) {
    auto v = f.get(key, P::Default);
    if (!v) return std::unexpected(v.error());
    if (!*v) continue;
    auto t = texts_of(**v, key);
    if (!t) return std::unexpected(t.error());
    *slot = std::move(*t);
  }
  // Missing and null both leave the limit at nullopt. A 0 is kept as a given value, so it is not
  // the same as no limit set.
  for (auto [key, slot] : {std::pair{"expires_hours", &rule.expires_hours},
                           std::pair{"max_runs_per_hour", &rule.max_runs_per_hour}}) {
    auto v = f.get(key, P::Optional);
    if (!v) return std::unexpected(v.error());
    if (!*v) continue;
    auto n = u32_of(**v, key);
    if (!n) return std::unexpected(n.error());
    *slot = static_cast<std::uint32_t>(*n);
  }
  auto instruction = f.get("instruction", P::Default);
  if (!instruction) return std::unexpected(instruction.error());
  if (*instruction) {
    auto t = text_of(**instruction, "instruction");
    if (!t) return std::unexpected(t.error());
    rule.instruction = std::move(*t);
  }
  return rule;
}

// Only Text, Bool and Texts have a value to start from; a Default field of another type would
// start as not given. Optional and Required fields start as monostate too, and for a Required one
// this means it has yet to be set.
FieldValue default_of(const FieldSpec& spec) {
  if (spec.presence != Presence::Default) return std::monostate{};
  switch (spec.type) {
    case FT::Text: return std::string();
    case FT::Bool: return false;
    case FT::Texts: return std::vector<std::string>();
    default: return std::monostate{};
  }
}

// Picks the reader by the field's type, and the result must be the alternative that value_fits
// expects for that type. read_command stores it without a second check, so a new FieldType needs a
// case both here and there.
std::expected<FieldValue, ReadError> read_value(const FieldSpec& spec, const Json& v) {
  // Lifts the readers' different result types into one: an error passes on unchanged, and a value
  // is moved into the variant alternative of its own type.
  auto wrap = [](auto r) -> std::expected<FieldValue, ReadError> {
    if (!r) return std::unexpected(r.error());
    return FieldValue(std::move(*r));
  };
  switch (spec.type) {
    case FT::Text: return wrap(text_of(v, spec.key));
    case FT::Secret: return wrap(secret_of(v, spec.key));
    case FT::Bool: return wrap(exact<bool>(v, spec.key, json::RecordReader::read_bool));
    case FT::U32: return wrap(u32_of(v, spec.key));
    case FT::U64: return wrap(exact<std::uint64_t>(v, spec.key, json::RecordReader::read_u64));
    case FT::Texts: return wrap(texts_of(v, spec.key));
    case FT::Item: return wrap(read_item(v));
    case FT::Declaration: return wrap(read_declaration(v));
    case FT::Variables: return wrap(read_variables(v));
    case FT::Mode: return wrap(read_grant_mode(v));
    case FT::Rule: return wrap(read_rule(v));
  }
  return bad("unknown field type");
}

// Guards Command::set. Monostate, meaning not given, passes for each field that is not Required,
// so set can also clear a field.
bool value_fits(const FieldSpec& spec, const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return spec.presence != Presence::Required;
  switch (spec.type) {
    case FT::Text: return std::holds_alternative<std::string>(value);
    case FT::Secret: return std::holds_alternative<SecretText>(value);
    case FT::Bool: return std::holds_alternative<bool>(value);
    // The variant holds 64 bits for both widths, so the range is checked here: 4294967295 fits,
    // 4294967296 does not.
    case FT::U32:
      return std::holds_alternative<std::uint64_t>(value) &&
             std::get<std::uint64_t>(value) <= std::numeric_limits<std::uint32_t>::max();
    case FT::U64: return std::holds_alternative<std::uint64_t>(value);
    case FT::Texts: return std::holds_alternative<std::vector<std::string>>(value);
    case FT::Item: return std::holds_alternative<ItemInput>(value);
    case FT::Declaration: return std::holds_alternative<DeclarationInput>(value);
    case FT::Variables: return std::holds_alternative<std::vector<VariableInput>>(value);
    case FT::Mode: return std::holds_alternative<GrantMode>(value);
    case FT::Rule: return std::holds_alternative<RuleInput>(value);
  }
  return false;
}

// ---- writing ----

OrderedJson texts_json(const std::vector<std::string>& texts) {
  OrderedJson out = OrderedJson::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// Members that are not set are left out instead of written as null. The result holds the secrets
// as plain strings, so whoever receives it has to wipe it, as write_request does.
OrderedJson item_json(const ItemInput& item) {
  OrderedJson out = OrderedJson::object();
  auto put = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) out[std::string(key)] = *v;
  };
  put("name", item.name);
  if (item.kind) out["kind"] = std::string(vault::kind_text(*item.kind));
  put("service", item.service);
  put("project", item.project);
  put("notes", item.notes);
  put("username", item.username);
  put("host", item.host);
  put("database", item.database);
  put("field_name", item.field_name);
  put("public_key", item.public_key);
  if (item.secret) out["secret"] = std::string(item.secret->view());
  if (item.key_passphrase) out["key_passphrase"] = std::string(item.key_passphrase->view());
  // Left out when empty, which reads back as an empty list; a null here would be refused by
  // read_item.
  if (!item.details.empty()) {
    OrderedJson details = OrderedJson::array();
    for (const auto& d : item.details) {
      OrderedJson one = OrderedJson::object();
      one["label"] = d.label;
      one["value"] = std::string(d.value.view());
      one["hidden"] = d.hidden;
      details.push_back(std::move(one));
    }
    out["details"] = std::move(details);
  }
  if (!item.remove_details.empty()) out["remove_details"] = texts_json(item.remove_details);
  return out;
}

OrderedJson declaration_json(const DeclarationInput& d) {
  OrderedJson out = OrderedJson::object();
  const std::optional<std::string>* slots[] = {&d.project, &d.environment, &d.risk, &d.scope, &d.reversibility, &d.provider};
  // Unset members are left out, and read_declaration turns a missing key back into nullopt.
  for (std::size_t i = 0; i < kDeclarationKeys.size(); ++i) {
    if (*slots[i]) out[std::string(kDeclarationKeys[i])] = **slots[i];
  }
  return out;
}

// Writes all five members each time. The two limits may go out as null because read_rule reads
// them as Optional; the lists and the instruction are written even when empty, since read_rule
// refuses null for them.
OrderedJson rule_json(const RuleInput& r) {
  OrderedJson out = OrderedJson::object();
  out["allow"] = texts_json(r.allow);
  out["forbid"] = texts_json(r.forbid);
  out["expires_hours"] = r.expires_hours ? OrderedJson(*r.expires_hours) : OrderedJson(nullptr);
  out["max_runs_per_hour"] = r.max_runs_per_hour ? OrderedJson(*r.max_runs_per_hour) : OrderedJson(nullptr);
  out["instruction"] = r.instruction;
  return out;
}

// Picks the JSON form by the alternative the variant holds, not by the FieldSpec. A SecretText
// becomes a plain string here, so the returned JSON needs the same care as the secret itself.
OrderedJson value_json(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> OrderedJson {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, SecretText>) {
          return std::string(v.view());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return texts_json(v);
        } else if constexpr (std::is_same_v<T, ItemInput>) {
          return item_json(v);
        } else if constexpr (std::is_same_v<T, DeclarationInput>) {
          return declaration_json(v);
        } else if constexpr (std::is_same_v<T, std::vector<VariableInput>>) {
          OrderedJson out = OrderedJson::array();
          for (const auto& var : v) out.push_back(OrderedJson{{"item_id", var.item_id}, {"name", var.name}});
          return out;
        } else if constexpr (std::is_same_v<T, GrantMode>) {
          return std::string(grant_mode_text(v));
        } else if constexpr (std::is_same_v<T, RuleInput>) {
          return rule_json(v);
        } else {
          // Reached by std::string, bool and std::uint64_t, which convert to JSON directly. A new
          // alternative without a branch above ends up here and must convert too, or the code does
          // not compile.
          return v;
        }
      },
      value);
}

}  // namespace

// Each value but Ask gives "bouncer", so a further mode would need its own text here and its own
// branch in read_grant_mode.
std::string_view grant_mode_text(GrantMode mode) { return mode == GrantMode::Ask ? "ask" : "bouncer"; }

std::expected<GrantMode, ReadError> read_grant_mode(const Json& raw) {
  const auto name = enum_name(raw);
  if (name == "ask") return GrantMode::Ask;
  if (name == "bouncer") return GrantMode::Bouncer;
  return bad("\"mode\" is not a grant mode");
}

// The index is not checked: `name` must be a real enumerator, not a number cast from outside
// input. Text from the wire goes through command_from, which yields only existing rows.
std::string_view command_text(CommandName name) { return command_table()[static_cast<std::size_t>(name)].name; }

// Compares the exact text, upper and lower case included; an unknown name gives nullopt.
std::optional<CommandName> command_from(std::string_view text) {
  const auto& table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].name == text) return static_cast<CommandName>(i);
  }
  return std::nullopt;
}

std::span<const FieldSpec> command_fields(CommandName name) {
  return command_table()[static_cast<std::size_t>(name)].fields;
}

// Copies member by member, because SecretText, and with it DetailInput, is duplicated through
// clone(). A member added to ItemInput must be added here as well, or clones silently lose it.
ItemInput ItemInput::clone() const {
  ItemInput out;
  out.name = name;
  out.kind = kind;
  out.service = service;
  out.project = project;
  out.notes = notes;
  out.username = username;
  out.host = host;
  out.database = database;
  out.field_name = field_name;
  out.public_key = public_key;
  if (secret) out.secret = secret->clone();
  if (key_passphrase) out.key_passphrase = key_passphrase->clone();
  for (const auto& d : details) out.details.push_back(d.clone());
  out.remove_details = remove_details;
  return out;
}

// Creates one value per field, in table order. Code that changes the list through values() must
// keep its length and order, because the other methods index it by field position.
Command::Command(CommandName name) : name_(name) {
  for (const auto& spec : command_fields(name)) values_.push_back(default_of(spec));
}

// Returns false, and leaves the stored value as it was, both for a key the command does not have
// and for a value that does not fit the field.
bool Command::set(std::string_view key, FieldValue value) {
  const auto fields = command_fields(name_);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key != key) continue;
    if (!value_fits(fields[i], value)) return false;
    values_[i] = std::move(value);
    return true;
  }
  return false;
}

// nullptr means that the command has no such field; a field that is not given yields a pointer to
// a monostate. The pointer leads into this Command and must not be used after it is gone.
const FieldValue* Command::field(std::string_view key) const {
  const auto fields = command_fields(name_);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return &values_[i];
  }
  return nullptr;
}

namespace {
// Behind the typed getters below. An unknown key, a field not given and a field of another type
// all give nullptr, so a mistyped key looks the same as a missing value.
template <class T>
const T* get_as(const Command& c, std::string_view key) {
  const FieldValue* v = c.field(key);
  return v ? std::get_if<T>(v) : nullptr;
}
}  // namespace

// The view points into the stored string: it ends with the Command and with the next set of this
// field.
std::optional<std::string_view> Command::text(std::string_view key) const {
  const auto* v = get_as<std::string>(*this, key);
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}
const SecretText* Command::secret(std::string_view key) const { return get_as<SecretText>(*this, key); }
std::optional<bool> Command::boolean(std::string_view key) const {
  const auto* v = get_as<bool>(*this, key);
  return v ? std::optional<bool>(*v) : std::nullopt;
}
std::optional<std::uint64_t> Command::number(std::string_view key) const {
  const auto* v = get_as<std::uint64_t>(*this, key);
  return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
}
const std::vector<std::string>* Command::texts(std::string_view key) const {
  return get_as<std::vector<std::string>>(*this, key);
}
const ItemInput* Command::item(std::string_view key) const { return get_as<ItemInput>(*this, key); }
const DeclarationInput* Command::declaration(std::string_view key) const {
  return get_as<DeclarationInput>(*this, key);
}
const std::vector<VariableInput>* Command::variables(std::string_view key) const {
  return get_as<std::vector<VariableInput>>(*this, key);
}
std::optional<GrantMode> Command::mode(std::string_view key) const {
  const auto* v = get_as<GrantMode>(*this, key);
  return v ? std::optional<GrantMode>(*v) : std::nullopt;
}
const RuleInput* Command::rule(std::string_view key) const { return get_as<RuleInput>(*this, key); }

std::expected<Command, ReadError> read_command(const Json& raw) {
  Json object;
  if (raw.is_array()) {
    // In the array form the meaning of each place depends on the command, so the name at index 0
    // has to be known before keys can be assigned.
    if (raw.empty() || !raw[0].is_string()) return bad("a command array must begin with its name");
    auto name = command_from(raw[0].get_ref<const std::string&>());
    if (!name) return bad("unknown command");
    // "cmd" takes place 0 and the command's fields follow: ["item_show","mail"] becomes
    // {"cmd":"item_show","item":"mail"}. From there both forms share the code below, which looks
    // the name up once more.
    std::vector<std::string_view> keys{"cmd"};
    for (const auto& spec : command_fields(*name)) keys.push_back(spec.key);
    auto obj = as_object(raw, keys);
    if (!obj) return std::unexpected(obj.error());
    object = std::move(*obj);
  } else if (raw.is_object()) {
    object = raw;
  } else {
    return bad("a command must be an object");
  }
  // `object` is a copy of its own and can hold secrets, such as that of "add". The guard stands
  // before the first member is read, so each return below passes through it.
  WipeOnExit wipe_after{object};
  Fields f(object);
  auto cmd = f.get("cmd", P::Required);
  if (!cmd) return std::unexpected(cmd.error());
  if (!(*cmd)->is_string()) return bad("\"cmd\" must be a text");
  auto name = command_from((*cmd)->get_ref<const std::string&>());
  if (!name) return bad("unknown command");
  Command command(*name);
  const auto fields = command_fields(*name);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto v = f.get(fields[i].key, fields[i].presence);
    if (!v) return std::unexpected(v.error());
    // A field not given keeps what the Command constructor put there: its default, or monostate.
    if (!*v) continue;
    auto value = read_value(fields[i], **v);
    if (!value) return std::unexpected(value.error());
    command.values()[i] = std::move(*value);
  }
  return command;
}

// Set the required fields before calling: one still unset is written as null, which read_command
// refuses. For an "add" with only its secret set, cmd and secret are written, while folder and
// create_folder are left out.
OrderedJson command_json(const Command& command) {
  OrderedJson out = OrderedJson::object();
  out["cmd"] = std::string(command_text(command.name()));
  const auto fields = command_fields(command.name());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldValue& value = command.values()[i];
    const bool given = !std::holds_alternative<std::monostate>(value);
    if (fields[i].written == Written::WhenGiven && !given) continue;
    // `given` is tested first because std::get<bool> throws on another alternative. For the same
    // reason only Bool fields may be marked WhenTrue.
    if (fields[i].written == Written::WhenTrue && !(given && std::get<bool>(value))) continue;
    out[std::string(fields[i].key)] = value_json(value);
  }
  return out;
}

std::expected<Request, ReadError> read_request(std::string_view line) {
  // Parsing this way is what lets Fields::get refuse a key given twice.
  auto parsed = json::parse_marking_repeats(line, kMaxDepth);
  if (!parsed) return bad(parsed.error().message);
  Json& doc = *parsed;
  WipeOnExit wipe_after{doc};
  constexpr std::array<std::string_view, 3> kRequestKeys{"v", "session", "command"};
  // The request itself may be an array as well: [1,null,["status"]] is version 1, no session and
  // the command status.
  auto obj = as_object(doc, kRequestKeys);
  if (!obj) return std::unexpected(obj.error());
  // as_object returned a copy, so the session token and the command's secrets now stand in two
  // JSON trees, and each needs its own guard.
  WipeOnExit wipe_obj{*obj};
  Fields f(*obj);
  Request request;
  auto v = f.get("v", P::Required);
  if (!v) return std::unexpected(v.error());
  // Only the type and range are checked. A number other than kWireVersion reads too, so the caller
  // has to compare request.v.
  auto version = u32_of(**v, "v");
  if (!version) return std::unexpected(version.error());
  request.v = static_cast<std::uint32_t>(*version);
  auto session = f.get("session", P::Optional);
  if (!session) return std::unexpected(session.error());
  if (*session) {
    auto s = secret_of(**session, "session");
    if (!s) return std::unexpected(s.error());
    request.session = std::move(*s);
  }
  auto command = f.get("command", P::Required);
  if (!command) return std::unexpected(command.error());
  auto c = read_command(**command);
  if (!c) return std::unexpected(c.error());
  request.command = std::move(*c);
  return request;
}

// The result carries the session token and the command's secrets in plain form, which is why it is
// returned as a SecretText and not a std::string.
SecretText write_request(const Request& request) {
  OrderedJson out = OrderedJson::object();
  out["v"] = request.v;
  // Without a session the key is left out; the reader takes a missing key and null alike.
  if (request.session) out["session"] = std::string(request.session->view());
  out["command"] = command_json(request.command);
  std::string line = json::dump_line(out);
  line.push_back('\n');
  // The order matters: `text` has to be filled before `line` is overwritten, and the JSON tree is
  // wiped once nothing reads from it any more.
  SecretText text(line);
  wipe(line.data(), line.size());
  json::wipe_strings(out);
  return text;
}

}  // namespace tovrel::owner::wire
