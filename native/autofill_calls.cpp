/*
 * Turns the JSON payloads of AutoFill calls into typed argument records and writes the answer
 * records back as ordered JSON. Each payload reader first checks the payload's shape, and those
 * with members to read then pull them through a RecordReader whose verdict is taken once, at the
 * end. The nested prf and large_blob records are read by functions handed to that reader, and they
 * repeat the null check at their own level. A refusal names the record but not the member at
 * fault.
 */
#include "native/autofill_calls.hpp"

#include <initializer_list>
#include <span>

namespace tovrel::desktop::passkey_socket {
namespace {

using json::Json;
using json::RecordReader;

constexpr std::string_view kFault = "invalid_payload";

std::unexpected<Error> invalid(std::string_view record) {
  return fail(std::string(kFault), std::string(record) + " is not a valid AutoFill payload.");
}

// Null stands for an absent member only where the record says "optional".
bool nulls_only_where_optional(const Json& object, std::initializer_list<std::string_view> optional) {
  for (const auto& [key, value] : object.items()) {
    if (!value.is_null()) continue;
    bool allowed = false;
    for (const auto name : optional) allowed |= key == name;
    if (!allowed) return false;
  }
  return true;
}

// Nested records may come as arrays, their elements in member order.
std::optional<Json> as_object(const Json& value, std::initializer_list<std::string_view> members) {
  if (value.is_object()) return value;
  if (!value.is_array() || value.size() > members.size()) return std::nullopt;
  Json object = Json::object();
  std::size_t i = 0;
  for (const auto name : members) {
    if (i >= value.size()) break;
    object[std::string(name)] = value[i++];
  }
  return object;
}

// The texts of these failures do not reach the caller of read_register_args, since finish puts the
// record's general refusal in their place.
Result<std::vector<std::int64_t>> read_i64s(const Json& value) {
  if (!value.is_array()) return fail(std::string(kFault), "not a list");
  std::vector<std::int64_t> out;
  for (const auto& v : value) {
    // Must come before the integer test, which also accepts unsigned numbers: 9223372036854775808
    // would pass it and turn negative in the conversion to int64.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(std::string(kFault), "out of range");
    }
    // A number with a fraction, such as 1.5, is refused here rather than truncated.
    if (!v.is_number_integer()) return fail(std::string(kFault), "not an integer");
    out.push_back(v.get<std::int64_t>());
  }
  return out;
}

template <class T>
Result<T> finish(RecordReader& reader, T value, std::string_view record) {
  // The member reads before this are not checked one by one, so a value may be only partly filled
  // until the reader's verdict is known; on failure it is dropped whole. A new reader function has
  // to return through here, or bad members would go unnoticed.
  if (!reader.finish()) return invalid(record);
  return value;
}

Result<PrfArgs> read_prf(const Json& value) {
  static constexpr std::string_view kRecord = "prf";
  auto object = as_object(value, {"first", "second", "hashed"});
  // The array form is turned into an object first, so both forms meet the same null rule. A null
  // "hashed" is refused although the member has a default.
  if (!object || !nulls_only_where_optional(*object, {"second"})) return invalid(kRecord);
  RecordReader r(*object, kRecord, {"first", "second", "hashed"}, kFault);
  PrfArgs prf;
  prf.first = r.text("first");
  prf.second = r.optional_text("second");
  r.defaulted_with<bool>("hashed", prf.hashed, RecordReader::read_bool);
  return finish(r, std::move(prf), kRecord);
}

Result<LargeBlobArgs> read_large_blob(const Json& value) {
  static constexpr std::string_view kRecord = "large_blob";
  auto object = as_object(value, {"read", "write"});
  if (!object || !nulls_only_where_optional(*object, {"write"})) return invalid(kRecord);
  RecordReader r(*object, kRecord, {"read", "write"}, kFault);
  LargeBlobArgs blob;
  r.defaulted_with<bool>("read", blob.read, RecordReader::read_bool);
  blob.write = r.optional_text("write");
  return finish(r, std::move(blob), kRecord);
}

}  // namespace

Result<ListArgs> read_list_args(const Json& payload) {
  static constexpr std::string_view kRecord = "ListArgs";
  // No member may be null: "allowed" can take its default by being left out, not by being sent as
  // null.
  if (!payload.is_object() || !nulls_only_where_optional(payload, {})) return invalid(kRecord);
  RecordReader r(payload, kRecord, {"rp_id", "allowed"}, kFault);
  ListArgs args;
  args.rp_id = r.text("rp_id");
  r.defaulted_with<std::vector<std::string>>("allowed", args.allowed, RecordReader::read_texts);
  return finish(r, std::move(args), kRecord);
}

Result<DomainsArgs> read_domains_args(const Json& payload) {
  static constexpr std::string_view kRecord = "DomainsArgs";
  if (!payload.is_object() || !nulls_only_where_optional(payload, {})) return invalid(kRecord);
  RecordReader r(payload, kRecord, {"domains"}, kFault);
  DomainsArgs args{r.texts("domains")};
  return finish(r, std::move(args), kRecord);
}

Result<ItemArgs> read_item_args(const Json& payload) {
  static constexpr std::string_view kRecord = "ItemArgs";
  if (!payload.is_object() || !nulls_only_where_optional(payload, {})) return invalid(kRecord);
  RecordReader r(payload, kRecord, {"id"}, kFault);
  ItemArgs args{r.u64("id")};
  return finish(r, args, kRecord);
}

Result<NoArgs> read_no_args(const Json& payload) {
  // Only {} passes; with no members to read, one unexpected name is enough to refuse.
  if (!payload.is_object() || !payload.empty()) return invalid("NoArgs");
  return NoArgs{};
}

Result<AssertArgs> read_assert_args(const Json& payload) {
  static constexpr std::string_view kRecord = "AssertArgs";
  // A null "prf" or "large_blob" is let through here as absent. Nulls inside those records are
  // judged by read_prf and read_large_blob.
  if (!payload.is_object() || !nulls_only_where_optional(payload, {"prf", "large_blob"})) return invalid(kRecord);
  RecordReader r(payload, kRecord, {"id", "rp_id", "credential_id", "client_data_hash", "prf", "large_blob"}, kFault);
  AssertArgs args;
  args.id = r.u64("id");
  args.rp_id = r.text("rp_id");
  args.credential_id = r.text("credential_id");
  args.client_data_hash = r.text("client_data_hash");
  args.prf = r.optional_with<PrfArgs>("prf", read_prf);
  args.large_blob = r.optional_with<LargeBlobArgs>("large_blob", read_large_blob);
  return finish(r, std::move(args), kRecord);
}

Result<RegisterArgs> read_register_args(const Json& payload) {
  static constexpr std::string_view kRecord = "RegisterArgs";
  // The members read with defaulted_with are not in this list, so a null title or algorithms
  // refuses the whole record. A new optional member must be added both here and to the reader's
  // names below.
  if (!payload.is_object() || !nulls_only_where_optional(payload, {"attach_id", "attach_revision"})) {
    return invalid(kRecord);
  }
  RecordReader r(payload, kRecord,
                 {"rp_id", "user_name", "user_display_name", "user_handle", "client_data_hash", "algorithms", "excluded",
                  "attach_id", "attach_revision", "title"},
                 kFault);
  RegisterArgs args;
  args.rp_id = r.text("rp_id");
  args.user_name = r.text("user_name");
  r.defaulted_with<std::string>("user_display_name", args.user_display_name, RecordReader::read_text);
  args.user_handle = r.text("user_handle");
  args.client_data_hash = r.text("client_data_hash");
  r.defaulted_with<std::vector<std::int64_t>>("algorithms", args.algorithms, read_i64s);
  r.defaulted_with<std::vector<std::string>>("excluded", args.excluded, RecordReader::read_texts);
  // The two attach members are read independently; one without the other is not refused here.
  args.attach_id = r.optional_u64("attach_id");
  args.attach_revision = r.optional_u64("attach_revision");
  r.defaulted_with<std::string>("title", args.title, RecordReader::read_text);
  return finish(r, std::move(args), kRecord);
}

// Ordered JSON keeps members as they are inserted, so the order of these statements is the order
// of the output.
json::OrderedJson PlatformAssertion::to_json() const {
  json::OrderedJson out;
  out["credential_id"] = credential_id;
  out["user_handle"] = user_handle;
  out["authenticator_data"] = authenticator_data;
  out["signature"] = signature;
  out["algorithm"] = algorithm;
  if (prf) {
    json::OrderedJson p;
    p["first"] = std::string(prf->first.view());
    // A missing second value leaves the member out instead of writing null.
    if (prf->second) p["second"] = std::string(prf->second->view());
    out["prf"] = std::move(p);
  }
  // Data wins when both fields are set, and a large_blob with neither set adds no member. A
  // written value of false is still reported, because the test is for presence and not for truth.
  if (large_blob && large_blob->data) {
    out["large_blob"] = json::OrderedJson{{"data", *large_blob->data}};
  } else if (large_blob && large_blob->written) {
    out["large_blob"] = json::OrderedJson{{"written", *large_blob->written}};
  }
  return out;
}

json::OrderedJson Login::to_json() const {
  json::OrderedJson out;
  out["username"] = username;
  out["password"] = std::string(password.view());
  return out;
}

json::OrderedJson Code::to_json() const {
  json::OrderedJson out;
  out["code"] = std::string(code.view());
  out["remaining"] = remaining;
  return out;
}

}  // namespace tovrel::desktop::passkey_socket
