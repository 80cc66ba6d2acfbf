/*
 * Turns calls into JSON requests and JSON answers into typed records. encode_call picks the
 * call_json overload for the call it holds and limits the encoded size. decode_answer parses the
 * envelope, reads the result through read_record and the error through error_of, and lets the ok
 * flag choose between them. Shape faults inside the readers are thrown as Unreadable and caught
 * before they leave this code, so callers see failure values instead.
 */
#include "helpers/autofill/records.hpp"

#include <cctype>

#include "common/json.hpp"
#include "helpers/bridge_shared/bridge.hpp"

namespace tovrel::helpers::autofill {

namespace {

Json call_json(const PasskeyListCall& c) { return {{"op", "passkey_list"}, {"rp_id", c.rp_id}, {"allowed", c.allowed}}; }
// Optional parts are left out of the object when empty, not sent as null.
Json call_json(const PasskeyAssertCall& c) {
  Json j{{"op", "passkey_assert"}, {"id", c.id}, {"rp_id", c.rp_id}, {"credential_id", c.credential_id},
         {"client_data_hash", c.client_data_hash}};
  if (c.prf) {
    Json prf{{"first", c.prf->first}, {"hashed", c.prf->hashed}};
    if (c.prf->second) prf["second"] = *c.prf->second;
    j["prf"] = prf;
  }
  // The absence of a write value is what marks a read, which is sent as read: true.
  if (c.large_blob) j["large_blob"] = c.large_blob->write ? Json{{"write", *c.large_blob->write}} : Json{{"read", true}};
  return j;
}
Json call_json(const PasskeyRegisterCall& c) {
  Json j{{"op", "passkey_register"},       {"rp_id", c.rp_id},
         {"user_name", c.user_name},       {"user_display_name", c.user_display_name},
         {"user_handle", c.user_handle},   {"client_data_hash", c.client_data_hash},
         {"algorithms", c.algorithms},     {"excluded", c.excluded},
         {"title", c.title}};
  if (c.attach_id) j["attach_id"] = *c.attach_id;
  if (c.attach_revision) j["attach_revision"] = *c.attach_revision;
  return j;
}
Json call_json(const AutofillListCall& c) { return {{"op", "autofill_list"}, {"domains", c.domains}}; }
// The operation name comes from the call itself, so one call type can serve several operations.
Json call_json(const ItemCall& c) { return {{"op", c.op}, {"id", c.id}}; }
Json call_json(const IdentitiesCall&) { return {{"op", "credential_identities"}}; }

// An unreadable answer: the one failure every shape fault gives.
struct Unreadable {};

// The members of one answer object under their camel-case names.
class Fields {
 public:
  Fields(const Json& object, bool convert) {
    if (!object.is_object()) throw Unreadable{};
    for (auto it = object.begin(); it != object.end(); ++it) {
      // With conversion on, user_handle and userHandle both become userHandle, so an answer may
      // use either spelling but not both.
      std::string name = convert ? camel_key(it.key()) : it.key();
      // Two keys that reach one field would let the answer say two things.
      if (!map_.emplace(std::move(name), &it.value()).second) throw Unreadable{};
    }
  }
  // A field set to null counts as absent; required therefore refuses null too.
  const Json* optional(const std::string& name) const {
    auto it = map_.find(name);
    if (it == map_.end() || it->second->is_null()) return nullptr;
    return it->second;
  }
  const Json& required(const std::string& name) const {
    const Json* v = optional(name);
    if (v == nullptr) throw Unreadable{};
    return *v;
  }

 private:
  std::map<std::string, const Json*> map_;
};

std::string text(const Json& v) {
  if (!v.is_string()) throw Unreadable{};
  return v.get<std::string>();
}
// The parser stores non-negative integers as unsigned, so -1 and 1.0 are both refused here.
std::uint64_t unsigned_number(const Json& v) {
  if (!v.is_number_unsigned()) throw Unreadable{};
  return v.get<std::uint64_t>();
}
// A positive number such as 7 arrives as unsigned and a negative one such as -7 as signed, so both
// kinds are handled. The range test comes before the cast, since a value above INT64_MAX would
// turn negative.
std::int64_t signed_number(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) throw Unreadable{};
    return static_cast<std::int64_t>(u);
  }
  if (!v.is_number_integer()) throw Unreadable{};
  return v.get<std::int64_t>();
}
bool boolean(const Json& v) {
  if (!v.is_boolean()) throw Unreadable{};
  return v.get<bool>();
}
// One unreadable element fails the whole list, and with it the answer; elements are not skipped.
template <class T, class Read>
std::vector<T> list(const Json& v, Read read) {
  if (!v.is_array()) throw Unreadable{};
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read(e));
  return out;
}
// Absent or null gives an empty optional, but a value of the wrong type still throws.
template <class T, class Read>
std::optional<T> opt(const Fields& f, const std::string& name, Read read) {
  const Json* v = f.optional(name);
  if (v == nullptr) return std::nullopt;
  return read(*v);
}

// Declared without a body: each record type supplies its own specialization. One that others use
// for their elements, such as PasskeyEntry, must stand before its first use.
template <class T>
T read_record(const Json& v);

// The braces fill the struct by position, so the order here must follow the order of its members.
// Swapping two text fields would still compile and would mix up their values.
template <>
PasskeyEntry read_record(const Json& v) {
  Fields f(v, true);
  return {unsigned_number(f.required("id")),         text(f.required("title")),
          text(f.required("rpId")),                  text(f.required("userName")),
          text(f.required("userDisplayName")),       text(f.required("credentialId")),
          text(f.required("userHandle"))};
}
template <>
PasskeyListAnswer read_record(const Json& v) {
  Fields f(v, true);
  return {list<PasskeyEntry>(f.required("passkeys"), read_record<PasskeyEntry>)};
}
template <>
PrfAnswer read_record(const Json& v) {
  Fields f(v, true);
  return {text(f.required("first")), opt<std::string>(f, "second", text)};
}
template <>
LargeBlobAnswer read_record(const Json& v) {
  Fields f(v, true);
  return {opt<std::string>(f, "data", text), opt<bool>(f, "written", boolean)};
}
template <>
PasskeyAssertAnswer read_record(const Json& v) {
  Fields f(v, true);
  return {text(f.required("credentialId")),
          text(f.required("userHandle")),
          text(f.required("authenticatorData")),
          text(f.required("signature")),
          opt<std::int64_t>(f, "algorithm", signed_number),
          opt<PrfAnswer>(f, "prf", read_record<PrfAnswer>),
          opt<LargeBlobAnswer>(f, "largeBlob", read_record<LargeBlobAnswer>)};
}
template <>
PasskeyRegisterAnswer read_record(const Json& v) {
  Fields f(v, true);
  return {unsigned_number(f.required("id")), text(f.required("credentialId")), text(f.required("attestationObject"))};
}
template <>
FillEntry read_record(const Json& v) {
  Fields f(v, true);
  return {unsigned_number(f.required("id")),
          text(f.required("title")),
          text(f.required("username")),
          opt<std::string>(f, "website", text),
          boolean(f.required("hasTotp")),
          opt<std::uint64_t>(f, "revision", unsigned_number),
          opt<bool>(f, "hasPasskey", boolean)};
}
template <>
FillListAnswer read_record(const Json& v) {
  Fields f(v, true);
  return {list<FillEntry>(f.required("matches"), read_record<FillEntry>),
          list<FillEntry>(f.required("others"), read_record<FillEntry>)};
}
// Reads the password by reference straight into SecretText. Going through text() would leave an
// extra copy in an ordinary string; the copy in the parsed Json is dealt with by decode_answer.
template <>
LoginSecretAnswer read_record(const Json& v) {
  Fields f(v, true);
  const Json& password = f.required("password");
  if (!password.is_string()) throw Unreadable{};
  return {text(f.required("username")), SecretText(password.get_ref<const std::string&>())};
}
// Takes the code by reference for the same reason as the password above.
template <>
OneTimeCodeAnswer read_record(const Json& v) {
  Fields f(v, true);
  const Json& code = f.required("code");
  if (!code.is_string()) throw Unreadable{};
  return {SecretText(code.get_ref<const std::string&>())};
}
template <>
LoginIdentity read_record(const Json& v) {
  Fields f(v, true);
  return {unsigned_number(f.required("id")), text(f.required("username")), text(f.required("host"))};
}
template <>
CodeIdentity read_record(const Json& v) {
  Fields f(v, true);
  return {unsigned_number(f.required("id")), text(f.required("title")), text(f.required("username")),
          text(f.required("host"))};
}
template <>
IdentitiesAnswer read_record(const Json& v) {
  Fields f(v, true);
  return {list<LoginIdentity>(f.required("identities"), read_record<LoginIdentity>),
          list<PasskeyEntry>(f.required("passkeys"), read_record<PasskeyEntry>),
          list<CodeIdentity>(f.required("totp"), read_record<CodeIdentity>)};
}

std::unexpected<ProviderFailure> unreadable() { return std::unexpected(ProviderFailure::failed_with(std::string(kUnreadableText))); }

// The error body of an envelope, read with exact keys.
std::optional<ProviderFailure> error_of(const Fields& envelope) {
  const Json* error = envelope.optional("error");
  if (error == nullptr) return std::nullopt;
  Fields body(*error, false);
  return provider_failure(text(body.required("code")), text(body.required("message")));
}

}  // namespace

// A key without an underscore comes back untouched, capitals included. Otherwise the words are
// lowercased and those after the first get a capital: user_display_name and USER_DISPLAY_NAME both
// give userDisplayName.
std::string camel_key(std::string_view key) {
  if (key.find('_') == std::string_view::npos) return std::string(key);
  std::string out;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const auto end = key.find('_', start);
    std::string word(key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Empty words from doubled or trailing underscores add nothing, but a leading one uses up the
    // first place: _rp_id gives RpId.
    if (!first && !word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    out += word;
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The visitor resolves call_json at compile time, so a new kind of call needs its own overload
// before this builds.
Provided<std::string> encode_call(const Call& call) {
  const Json json = std::visit([](const auto& c) { return call_json(c); }, call);
  std::string out;
  try {
    // Strict handling throws on text that is not valid UTF-8, so a broken string ends as a failure
    // rather than being sent with replaced characters.
    out = json.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::unexpected(ProviderFailure::failed_with("The request is too large for Tovrel."));
  }
  // Measured on the encoded text, so escapes and key names count towards the limit.
  if (out.size() > bridge::kMaxRequestBytes)
    return std::unexpected(ProviderFailure::failed_with("The request is too large for Tovrel."));
  return out;
}

// Result and error are both read whatever ok says, so a malformed error makes even a successful
// answer unreadable. An answer with ok but no result, or without ok and no error, is unreadable as
// well.
template <class Answer>
Provided<Answer> decode_answer(std::string_view bytes) {
  // Kept outside the try block so that the handler below can still wipe it.
  auto parsed = json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return unreadable();
  try {
    Fields envelope(*parsed, true);
    const bool ok = boolean(envelope.required("ok"));
    std::optional<Answer> result;
    if (const Json* r = envelope.optional("result")) result = read_record<Answer>(*r);
    std::optional<ProviderFailure> failure = error_of(envelope);
    // Must come after the result and the error have been read, as the envelope points into this
    // value. From here on just the records' own copies are used.
    json::wipe_strings(*parsed);
    if (ok) {
      if (!result) return unreadable();
      return std::move(*result);
    }
    if (failure) return std::unexpected(*failure);
    return unreadable();
  } catch (const Unreadable&) {
    json::wipe_strings(*parsed);
    return unreadable();
  }
}

// The template body is in this source file, so other sources can link just the types listed here.
// A new answer type needs a read_record specialization and a line in this list.
template Provided<PasskeyListAnswer> decode_answer<PasskeyListAnswer>(std::string_view);
template Provided<PasskeyAssertAnswer> decode_answer<PasskeyAssertAnswer>(std::string_view);
template Provided<PasskeyRegisterAnswer> decode_answer<PasskeyRegisterAnswer>(std::string_view);
template Provided<FillListAnswer> decode_answer<FillListAnswer>(std::string_view);
template Provided<LoginSecretAnswer> decode_answer<LoginSecretAnswer>(std::string_view);
template Provided<OneTimeCodeAnswer> decode_answer<OneTimeCodeAnswer>(std::string_view);
template Provided<IdentitiesAnswer> decode_answer<IdentitiesAnswer>(std::string_view);

// Looks for a failure without knowing the answer type. An empty result covers success, unreadable
// bytes and a refusal without an error body alike, so it does not prove that the answer was good.
std::optional<ProviderFailure> answer_failure(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  try {
    Fields envelope(*parsed, false);
    if (boolean(envelope.required("ok"))) return std::nullopt;
    return error_of(envelope);
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

}  // namespace tovrel::helpers::autofill
