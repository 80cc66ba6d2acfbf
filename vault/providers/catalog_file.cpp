#include "vault/providers/catalog_file.hpp"

#include <array>
#include <span>

#include "common/json.hpp"

namespace tovrel::vault::providers {
namespace {

namespace jr = tovrel::json::data_file;
using Json = json::Json;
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

using json::RecordReader;

template <class T>
Read<T> done(RecordReader& m, T value) {
  if (auto status = m.finish(); !status) return std::unexpected(std::move(status.error().message));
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

template <class E, std::size_t N>
Read<E> read_enum(const Json& v, const std::array<std::string_view, N>& names) {
  auto i = identifier(v, names);
  if (!i) return std::unexpected(i.error());
  return static_cast<E>(*i);
}

Read<FileKind> read_kind(const Json& v) { return read_enum<FileKind>(v, kKinds); }
Read<Charset> read_charset(const Json& v) { return read_enum<Charset>(v, kCharsets); }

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
  auto m = RecordReader::data_file(v, "struct Shape", kShapeMembers);
  s.starts = m.texts("starts");
  s.min_len = m.u64("min_len");
  s.max_len = m.u64("max_len");
  s.chars = m.required_with<Charset>("chars", read_charset);
  return done(m, std::move(s));
}

Read<Conditions> read_conditions(const Json& v) {
  Conditions c;
  auto m = RecordReader::data_file(v, "struct Conditions", kConditionMembers);
  c.value_starts = m.optional_texts("value_starts");
  c.value_contains = m.optional_texts("value_contains");
  c.value_shape = m.optional_with<Shape>("value_shape", read_shape);
  c.jwt_claims = m.optional_with<NamedFields>("jwt_claims", read_named);
  c.json_fields = m.optional_with<NamedFields>("json_fields", read_named);
  c.env_names = m.optional_texts("env_names");
  c.env_name_contains = m.optional_texts("env_name_contains");
  c.hosts = m.optional_texts("hosts");
  c.words = m.optional_texts("words");
  return done(m, std::move(c));
}

Read<FieldsFile> read_fields(const Json& v) {
  FieldsFile f;
  auto m = RecordReader::data_file(v, "struct FieldsFile", kFieldsMembers);
  f.environment = m.optional_text("environment");
  f.risk = m.optional_text("risk");
  f.scope = m.optional_text("scope");
  f.reversibility = m.optional_text("reversibility");
  return done(m, std::move(f));
}

Read<SignalFile> read_signal(const Json& v) {
  SignalFile s;
  auto m = RecordReader::data_file(v, "struct SignalFile", kSignalMembers);
  s.id = m.text("id");
  s.when = m.required_with<Conditions>("when", read_conditions);
  s.suggest = m.optional_with<FieldsFile>("suggest", read_fields);
  s.reason = m.text("reason");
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

Expected<ProviderFile, std::string> read_provider_file(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  ProviderFile f;
  auto m = RecordReader::data_file(*parsed, "struct ProviderFile", kFileMembers);
  f.schema_version = m.u64("schema_version");
  f.provider_version = m.u64("provider_version");
  f.id = m.text("id");
  f.kind = m.required_with<FileKind>("kind", read_kind);
  f.label = m.text("label");
  f.description = m.text("description");
  m.defaulted_with("generic", f.generic, jr::boolean);
  m.defaulted_with("known_hosts", f.known_hosts, jr::texts);
  f.variable = m.optional_text("variable");
  f.title = m.optional_text("title");
  m.defaulted_with("prefixes", f.prefixes, jr::texts);
  m.defaulted_with("real_value", f.real_value, jr::boolean);
  f.signals = m.required_with<std::vector<SignalFile>>("signals", read_signals);
  return done(m, std::move(f));
}

}  // namespace tovrel::vault::providers
