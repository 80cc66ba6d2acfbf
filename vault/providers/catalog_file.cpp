#include "vault/providers/catalog_file.hpp"

#include <array>
#include <span>

#include "common/json.hpp"
#include "common/json_reader.hpp"

namespace tovrel::vault::providers {
namespace {

namespace jr = tovrel::json_reader;
using Json = jr::Json;
template <class T>
using Read = jr::Read<T>;

constexpr std::array<std::string_view, 13> kFileMembers = {
    "schema_version", "provider_version", "id",    "kind",     "label",      "description", "generic",
    "known_hosts",    "variable",         "title", "prefixes", "real_value", "signals"};
constexpr std::array<std::string_view, 4> kSignalMembers = {"id", "when", "suggest", "reason"};
constexpr std::array<std::string_view, 9> kConditionMembers = {
    "value_starts", "value_contains",    "value_shape", "jwt_claims", "json_fields",
    "env_names",    "env_name_contains", "hosts",       "words"};
constexpr std::array<std::string_view, 4> kShapeMembers = {"starts", "min_len", "max_len", "chars"};
constexpr std::array<std::string_view, 4> kFieldsMembers = {"environment", "risk", "scope", "reversibility"};
constexpr std::array<std::string_view, 2> kKinds = {"provider", "general"};
constexpr std::array<std::string_view, 4> kCharsets = {"lower_hex", "upper_alnum", "alnum", "token"};

// Reads one object member at a time into a record, keeping the first problem.
class Members {
 public:
  Members(const Json& object, std::string_view struct_name, std::span<const std::string_view> names)
      : object_(object) {
    if (!object.is_object()) {
      problem_ = jr::invalid_type(object, struct_name);
    } else {
      problem_ = jr::first_unknown_field(object, names);
    }
  }

  // A member that must be present.
  template <class T, class F>
  void required(std::string_view key, T& out, F reader) {
    if (problem_) return;
    const Json* v = find(key);
    if (v == nullptr) {
      problem_ = jr::missing_field(key);
      return;
    }
    take(reader(*v), out);
  }

  // A member with a default: absent keeps `out`.
  template <class T, class F>
  void defaulted(std::string_view key, T& out, F reader) {
    if (problem_) return;
    if (const Json* v = find(key)) take(reader(*v), out);
  }

  // An optional member: absent or null stays empty.
  template <class T, class F>
  void optional(std::string_view key, std::optional<T>& out, F reader) {
    if (problem_) return;
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    T value{};
    take(reader(*v), value);
    if (!problem_) out = std::move(value);
  }

  const std::optional<std::string>& problem() const { return problem_; }

 private:
  const Json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  template <class T>
  void take(Read<T> read, T& out) {
    if (read) {
      out = std::move(*read);
    } else {
      problem_ = std::move(read.error());
    }
  }

  const Json& object_;
  std::optional<std::string> problem_;
};

template <class T>
Read<T> done(Members& m, T value) {
  if (m.problem()) return std::unexpected(*m.problem());
  return value;
}

Read<std::size_t> identifier(const Json& v, std::span<const std::string_view> names) {
  if (!v.is_string()) return std::unexpected(jr::invalid_type(v, "variant identifier"));
  const auto& name = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(jr::unknown_variant(name, names));
}

Read<FileKind> read_kind(const Json& v) {
  auto i = identifier(v, kKinds);
  if (!i) return std::unexpected(i.error());
  return static_cast<FileKind>(*i);
}

Read<Charset> read_charset(const Json& v) {
  auto i = identifier(v, kCharsets);
  if (!i) return std::unexpected(i.error());
  return static_cast<Charset>(*i);
}

Read<NamedFields> read_named(const Json& v) {
  if (!v.is_object()) return std::unexpected(jr::invalid_type(v, "a JSON object"));
  NamedFields out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto list = jr::texts(it.value());
    if (!list) return std::unexpected(list.error());
    out.emplace(it.key(), std::move(*list));
  }
  return out;
}

Read<Shape> read_shape(const Json& v) {
  Shape s;
  Members m(v, "struct Shape", kShapeMembers);
  m.required("starts", s.starts, jr::texts);
  m.required("min_len", s.min_len, jr::u64);
  m.required("max_len", s.max_len, jr::u64);
  m.required("chars", s.chars, read_charset);
  return done(m, std::move(s));
}

Read<Conditions> read_conditions(const Json& v) {
  Conditions c;
  Members m(v, "struct Conditions", kConditionMembers);
  m.optional("value_starts", c.value_starts, jr::texts);
  m.optional("value_contains", c.value_contains, jr::texts);
  m.optional("value_shape", c.value_shape, read_shape);
  m.optional("jwt_claims", c.jwt_claims, read_named);
  m.optional("json_fields", c.json_fields, read_named);
  m.optional("env_names", c.env_names, jr::texts);
  m.optional("env_name_contains", c.env_name_contains, jr::texts);
  m.optional("hosts", c.hosts, jr::texts);
  m.optional("words", c.words, jr::texts);
  return done(m, std::move(c));
}

Read<FieldsFile> read_fields(const Json& v) {
  FieldsFile f;
  Members m(v, "struct FieldsFile", kFieldsMembers);
  m.optional("environment", f.environment, jr::text);
  m.optional("risk", f.risk, jr::text);
  m.optional("scope", f.scope, jr::text);
  m.optional("reversibility", f.reversibility, jr::text);
  return done(m, std::move(f));
}

Read<SignalFile> read_signal(const Json& v) {
  SignalFile s;
  Members m(v, "struct SignalFile", kSignalMembers);
  m.required("id", s.id, jr::text);
  m.required("when", s.when, read_conditions);
  m.optional("suggest", s.suggest, read_fields);
  m.required("reason", s.reason, jr::text);
  return done(m, std::move(s));
}

Read<std::vector<SignalFile>> read_signals(const Json& v) {
  if (!v.is_array()) return std::unexpected(jr::invalid_type(v, "a sequence"));
  std::vector<SignalFile> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    auto s = read_signal(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

std::expected<ProviderFile, std::string> read_provider_file(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  ProviderFile f;
  Members m(*parsed, "struct ProviderFile", kFileMembers);
  m.required("schema_version", f.schema_version, jr::u64);
  m.required("provider_version", f.provider_version, jr::u64);
  m.required("id", f.id, jr::text);
  m.required("kind", f.kind, read_kind);
  m.required("label", f.label, jr::text);
  m.required("description", f.description, jr::text);
  m.defaulted("generic", f.generic, jr::boolean);
  m.defaulted("known_hosts", f.known_hosts, jr::texts);
  m.optional("variable", f.variable, jr::text);
  m.optional("title", f.title, jr::text);
  m.defaulted("prefixes", f.prefixes, jr::texts);
  m.defaulted("real_value", f.real_value, jr::boolean);
  m.required("signals", f.signals, read_signals);
  return done(m, std::move(f));
}

}  // namespace tovrel::vault::providers
