/*
 * Decides whether a request body is a well-formed call and rebuilds it as a fresh payload.
 * check_request finds the call from "op", refuses keys outside that call's set, then lets
 * read_fields pull each value through a FieldReader that checks type, size and content. The first
 * failure ends the work and its message goes back to the caller. Three places must agree for each
 * call: its name in kRaw, its key set in allowed_fields and its case in read_fields.
 */
#include "helpers/bridge/request_check.hpp"

#include <set>

#include "common/json.hpp"
#include "helpers/bridge_shared/bridge.hpp"
#include "helpers/text_rules.hpp"

namespace tovrel::helpers::bridge {

namespace {

// Indexed by the numeric value of BridgeOp, so the order here must match the enum. A swapped pair
// would still compile but would give calls each other's names.
constexpr std::array<std::string_view, 7> kRaw = {"passkey_list",        "passkey_assert", "passkey_register",
                                                  "autofill_list",       "autofill_credential", "autofill_code",
                                                  "credential_identities"};

using Fail = std::unexpected<RequestError>;
Fail fail_with(std::string message) { return std::unexpected(RequestError{std::move(message)}); }

template <class T>
using Checked = Expected<T, RequestError>;

// The parser stores a non-negative whole number as unsigned, so 1.5, true and -1 all fail the type
// test without a conversion. 9007199254740991 passes and 9007199254740992 does not.
std::optional<std::uint64_t> json_integer(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > limits::kMaxInteger) return std::nullopt;
  return n;
}

// Typed access to the members of one parsed object. It keeps a reference, so the object must
// outlive the reader. Its checking methods return either a value fit for the payload or an error
// that names the field.
class FieldReader {
 public:
  explicit FieldReader(const Json& fields) : fields_(fields) {}

  // The pointer leads into the parsed object. An absent field gives nullptr, but a field holding
  // JSON null gives a real pointer, so the callers can treat the two differently.
  const Json* get(std::string_view name) const {
    auto it = fields_.find(name);
    return it == fields_.end() ? nullptr : &*it;
  }
  Fail fault(std::string_view name, std::string_view tail) const {
    return fail_with("The field \"" + std::string(name) + "\"" + std::string(tail));
  }

  Checked<std::string> string(std::string_view name) const {
    const Json* v = get(name);
    if (v == nullptr || !v->is_string()) return fault(name, " must be a string.");
    return v->get<std::string>();
  }
  Checked<std::string> rp_id(std::string_view name) const {
    auto v = string(name);
    if (!v) return v;
    if (!is_relying_party_id(*v)) return fault(name, " is not a valid website.");
    return v;
  }
  // The limit counts bytes. Being optional covers absence alone: a missing field becomes an empty
  // string, but an explicit null still reaches string() and is refused.
  Checked<std::string> text(std::string_view name, std::size_t limit, bool optional) const {
    if (optional && get(name) == nullptr) return std::string();
    auto v = string(name);
    if (!v) return v;
    if (v->size() > limit || has_hidden_characters(*v)) return fault(name, " is too long or has control characters.");
    return v;
  }
  Checked<std::uint64_t> integer(std::string_view name) const {
    const Json* v = get(name);
    auto n = v == nullptr ? std::nullopt : json_integer(*v);
    if (!n) return fault(name, " must be a whole number.");
    return *n;
  }
  // Here null means the same as absent, unlike in the other readers; both give an empty optional
  // rather than an error.
  Checked<std::optional<std::uint64_t>> optional_integer(std::string_view name) const {
    const Json* v = get(name);
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
    auto n = json_integer(*v);
    if (!n) return fault(name, " must be a whole number.");
    return std::optional<std::uint64_t>(*n);
  }
  // Decodes just to judge the size and returns the text as it was sent. Both bounds count decoded
  // bytes, so 32 and 32 ask for exactly 32 bytes; wire_bytes is handed the upper bound and the
  // lower one is compared here.
  Checked<std::string> base64(std::string_view name, std::size_t smallest, std::size_t largest) const {
    auto v = string(name);
    if (!v) return v;
    auto decoded = wire_bytes(*v, largest);
    if (!decoded || decoded->size() < smallest) return fault(name, " is not valid base64 of the right size.");
    return v;
  }
  // A missing list becomes an empty one, while null is refused because it is not an array. One bad
  // entry refuses the whole list instead of being skipped.
  Checked<std::vector<std::string>> base64_list(std::string_view name, std::size_t largest) const {
    const Json* v = get(name);
    if (v == nullptr) return std::vector<std::string>();
    if (!v->is_array() || v->size() > limits::kMaxCredentials)
      return fault(name, " must be a list of at most " + std::to_string(limits::kMaxCredentials) + " values.");
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string() || !wire_bytes(e.get_ref<const std::string&>(), largest))
        return fault(name, " has a value that is not valid base64.");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  Checked<std::vector<std::int64_t>> algorithms(std::string_view name) const {
    const Json* v = get(name);
    if (v == nullptr) return std::vector<std::int64_t>();
    if (!v->is_array() || v->size() > limits::kMaxAlgorithms)
      return fault(name, " must be a list of at most " + std::to_string(limits::kMaxAlgorithms) + " numbers.");
    std::vector<std::int64_t> out;
    for (const auto& e : *v) {
      std::optional<std::int64_t> n;
      // Compared as unsigned before the conversion, so a huge value cannot wrap into a small or
      // negative one.
      if (e.is_number_unsigned() && e.get<std::uint64_t>() <= 2'147'483'647ULL) n = e.get<std::int64_t>();
      // is_number_integer is also true for unsigned values, hence the exclusion; this branch takes
      // the negative numbers. -7 is accepted here, while 1.5 and true match neither branch and
      // leave n empty.
      if (e.is_number_integer() && !e.is_number_unsigned() && e.get<std::int64_t>() >= -2'147'483'648LL)
        n = e.get<std::int64_t>();
      if (!n) return fault(name, " has a value that is not an algorithm number.");
      out.push_back(*n);
    }
    return out;
  }
  // This list is required, unlike those of base64_list and algorithms: a missing field is refused,
  // yet an empty array passes.
  Checked<std::vector<std::string>> domains(std::string_view name) const {
    const Json* v = get(name);
    if (v == nullptr || !v->is_array() || v->size() > limits::kMaxDomains)
      return fault(name, " must be a list of at most " + std::to_string(limits::kMaxDomains) + " values.");
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) return fault(name, " has a value that is not a website.");
      const auto& s = e.get_ref<const std::string&>();
      if (s.empty() || s.size() > limits::kMaxDomainBytes || has_hidden_characters(s))
        return fault(name, " has a value that is not a website.");
      out.push_back(s);
    }
    return out;
  }
  // Has three outcomes: an error for a value of another type, null included; a null pointer for an
  // absent field; otherwise a pointer into the parsed object. Callers must test the pointer after
  // the error.
  Checked<const Json*> object(std::string_view name) const {
    const Json* v = get(name);
    if (v == nullptr) return static_cast<const Json*>(nullptr);
    if (!v->is_object()) return fault(name, " must be an object.");
    return v;
  }
  // Copies the known members into a new object after refusing unknown keys. An absent field gives
  // an empty optional, so the caller can leave the key out of the payload.
  Checked<std::optional<Json>> prf_input(std::string_view name) const {
    auto o = object(name);
    if (!o) return std::unexpected(o.error());
    if (*o == nullptr) return std::optional<Json>();
    const Json& prf = **o;
    const std::string shape_tail = " must have \"first\", an optional \"second\", and \"hashed\".";
    for (auto it = prf.begin(); it != prf.end(); ++it)
      if (it.key() != "first" && it.key() != "second" && it.key() != "hashed") return fault(name, shape_tail);
    // "hashed" is read before the inputs because it decides which size rule they must meet.
    auto hashed = prf.find("hashed");
    if (hashed == prf.end() || !hashed->is_boolean()) return fault(name, shape_tail);
    const bool is_hashed = hashed->get<bool>();
    // With hashed true an input must decode to exactly 32 bytes. With hashed false it may be empty
    // or decode to at most 1024 bytes; the empty string needs its own test because wire_bytes
    // refuses it.
    auto input = [&](const Json& v) {
      if (!v.is_string()) return false;
      const auto& s = v.get_ref<const std::string&>();
      if (is_hashed) {
        auto b = wire_bytes(s, limits::kHashedPrfInputBytes);
        return b && b->size() == limits::kHashedPrfInputBytes;
      }
      return s.empty() || wire_bytes(s, limits::kMaxPrfInputBytes).has_value();
    };
    const std::string input_tail = " has an input that is not valid base64 of the right size.";
    auto first = prf.find("first");
    if (first == prf.end() || !input(*first)) return fault(name, input_tail);
    Json out{{"first", *first}, {"hashed", is_hashed}};
    if (auto second = prf.find("second"); second != prf.end()) {
      if (!input(*second)) return fault(name, input_tail);
      out["second"] = *second;
    }
    return std::optional<Json>(std::move(out));
  }
  Checked<std::optional<Json>> large_blob_input(std::string_view name) const {
    auto o = object(name);
    if (!o) return std::unexpected(o.error());
    if (*o == nullptr) return std::optional<Json>();
    const Json& blob = **o;
    // Exactly one member is allowed, so a read together with a write falls through to the error,
    // as does "read": false.
    if (blob.size() == 1) {
      if (auto read = blob.find("read"); read != blob.end() && read->is_boolean() && read->get<bool>())
        return std::optional<Json>(Json{{"read", true}});
      if (auto write = blob.find("write"); write != blob.end() && write->is_string() &&
                                           wire_bytes(write->get_ref<const std::string&>(), limits::kMaxLargeBlobBytes))
        return std::optional<Json>(Json{{"write", *write}});
    }
    return fault(name, " must be {\"read\": true} or a write of at most 64 KiB.");
  }

 private:
  const Json& fields_;
};

// The sets stand in the order of BridgeOp, since the value of op is the index. A key listed here
// but not read in read_fields would be accepted and then silently dropped; one that is read but
// not listed would be refused before its reader runs.
const std::set<std::string_view>& allowed_fields(BridgeOp op) {
  static const std::set<std::string_view> sets[] = {
      {"op", "rp_id", "allowed"},
      {"op", "id", "rp_id", "credential_id", "client_data_hash", "prf", "large_blob"},
      {"op", "rp_id", "user_name", "user_display_name", "user_handle", "client_data_hash", "algorithms", "excluded",
       "attach_id", "attach_revision", "title"},
      {"op", "domains"},
      {"op", "id"},
      {"op", "id"},
      {"op"},
  };
  return sets[static_cast<std::size_t>(op)];
}

// Reads each field of the call in table order into the payload.
Expected<void, RequestError> read_fields(BridgeOp op, const FieldReader& r, Json& payload) {
// Returns from read_fields itself on the first bad field, so the order of the TAKE lines decides
// which error is reported when several fields are wrong. The do-while makes the macro a single
// statement.
#define TAKE(name, expr)                                      \
  do {                                                        \
    auto value = (expr);                                      \
    if (!value) return std::unexpected(value.error());        \
    payload[name] = std::move(*value);                        \
  } while (false)
  using namespace limits;
  switch (op) {
    case BridgeOp::passkey_list:
      TAKE("rp_id", r.rp_id("rp_id"));
      TAKE("allowed", r.base64_list("allowed", kMaxCredentialIdBytes));
      break;
    case BridgeOp::passkey_assert: {
      TAKE("id", r.integer("id"));
      TAKE("rp_id", r.rp_id("rp_id"));
      TAKE("credential_id", r.base64("credential_id", 1, kMaxCredentialIdBytes));
      TAKE("client_data_hash", r.base64("client_data_hash", 32, 32));
      // prf and large_blob skip TAKE because an absent one must leave no key in the payload.
      auto prf = r.prf_input("prf");
      if (!prf) return std::unexpected(prf.error());
      if (*prf) payload["prf"] = **prf;
      auto blob = r.large_blob_input("large_blob");
      if (!blob) return std::unexpected(blob.error());
      if (*blob) payload["large_blob"] = **blob;
      break;
    }
    case BridgeOp::passkey_register: {
      TAKE("rp_id", r.rp_id("rp_id"));
      TAKE("user_name", r.text("user_name", kMaxPersonBytes, false));
      TAKE("user_display_name", r.text("user_display_name", kMaxPersonBytes, true));
      TAKE("user_handle", r.base64("user_handle", 1, kMaxUserHandleBytes));
      TAKE("client_data_hash", r.base64("client_data_hash", 32, 32));
      TAKE("algorithms", r.algorithms("algorithms"));
      TAKE("excluded", r.base64_list("excluded", kMaxCredentialIdBytes));
      auto id = r.optional_integer("attach_id");
      if (!id) return std::unexpected(id.error());
      auto revision = r.optional_integer("attach_revision");
      if (!revision) return std::unexpected(revision.error());
      // Both values are already checked as numbers, so this compares presence alone. An id of 5
      // with a null revision is refused; two nulls pass and add neither key.
      if (id->has_value() != revision->has_value())
        return std::unexpected(RequestError{"Adding a passkey to a login needs its id and its revision."});
      if (*id) {
        payload["attach_id"] = **id;
        payload["attach_revision"] = **revision;
      }
      TAKE("title", r.text("title", kMaxTitleBytes, true));
      break;
    }
    case BridgeOp::autofill_list:
      TAKE("domains", r.domains("domains"));
      break;
    case BridgeOp::autofill_credential:
    case BridgeOp::autofill_code:
      TAKE("id", r.integer("id"));
      break;
    case BridgeOp::credential_identities:
      break;
  }
#undef TAKE
  return {};
}

}  // namespace

std::string_view raw_value(BridgeOp op) { return kRaw[static_cast<std::size_t>(op)]; }

// The match is exact and case-sensitive, so "Autofill_list" finds nothing.
std::optional<BridgeOp> op_from(std::string_view raw) {
  for (auto op : kAllOps)
    if (raw_value(op) == raw) return op;
  return std::nullopt;
}

// True for the calls that act on one login or register a passkey, false for the listing calls.
// request_line sends the answer to the app as "owner_check". A new call gets false unless it is
// added here.
bool needs_owner_check(BridgeOp op) {
  return op == BridgeOp::passkey_assert || op == BridgeOp::passkey_register || op == BridgeOp::autofill_credential ||
         op == BridgeOp::autofill_code;
}

// The empty test must come first, as front() and back() need at least one character.
// "Login_1.Example.COM" passes with its case kept; "a..b", ".a" and "a-" fail, and "bücher.de"
// fails because its non-ASCII bytes are in none of the ranges.
bool is_relying_party_id(std::string_view text) {
  if (text.empty() || text.size() > limits::kMaxRpIdBytes) return false;
  if (text.front() == '-' || text.front() == '.' || text.back() == '-' || text.back() == '.') return false;
  if (text.find("..") != std::string_view::npos) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The size is tested before parsing, so an oversized body costs no parse. Defaults that
// read_fields writes, such as an empty title or list, must themselves pass these checks, or a
// payload could not go through a second time.
Expected<CheckedRequest, RequestError> check_request(std::string_view body) {
  if (body.size() > kMaxRequestBytes) return fail_with("The request is too large.");
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return fail_with("The request is not a JSON object.");
  auto op_field = parsed->find("op");
  if (op_field == parsed->end() || !op_field->is_string()) return fail_with("The request names no call of AutoFill.");
  auto op = op_from(op_field->get_ref<const std::string&>());
  if (!op) return fail_with("The request names no call of AutoFill.");
  const auto& allowed = allowed_fields(*op);
  for (auto it = parsed->begin(); it != parsed->end(); ++it)
    if (!allowed.contains(it.key())) return fail_with("The request has a field that this call does not take.");
  Json payload{{"op", raw_value(*op)}};
  // The reader refers to parsed, which lives until this function returns; the payload holds its
  // own copies.
  if (auto read = read_fields(*op, FieldReader(*parsed), payload); !read) return std::unexpected(read.error());
  return CheckedRequest{*op, std::move(payload)};
}

}  // namespace tovrel::helpers::bridge
