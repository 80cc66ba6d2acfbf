/*
 * Turns messages for the app into single lines of JSON, judges the lines the app sends back, and
 * packs answers into frames for the socket. The line builders end in json_line and the error frame
 * ends in result_frame; both share one strict serialiser that gives nothing when text is not valid
 * UTF-8. Inbound text goes through parse_app_line, which has check_result judge a response before
 * passing it on. No state is kept between calls.
 */
#include "helpers/bridge/lines.hpp"

#include "common/json.hpp"
#include "helpers/text_rules.hpp"

namespace tovrel::helpers::bridge {

namespace {

// The indent of -1 keeps the text on one line, and line feeds inside strings come out escaped, so
// the one json_line adds is the only one. The strict handler throws on invalid UTF-8, which
// becomes an empty optional.
std::optional<std::string> serialise(const Json& object) {
  try {
    return object.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::unexpected<RequestError> refused(std::string message) { return std::unexpected(RequestError{std::move(message)}); }

// Equal size plus presence of each listed key rules out extra keys, provided the list repeats
// none. check_result relies on this before it uses the const operator[], which must not be given a
// missing key.
bool keys_exactly(const Json& object, std::initializer_list<std::string_view> keys) {
  if (object.size() != keys.size()) return false;
  for (auto k : keys)
    if (!object.contains(k)) return false;
  return true;
}

}  // namespace

Json Provenance::json() const {
  return Json{{"source", "macos_autofill_extension"}, {"check", check}, {"signing_identifier", signing_identifier},
              {"team", team}, {"pid", pid}, {"path", path}};
}

std::string_view cancel_text(CancelReason reason) {
  switch (reason) {
    case CancelReason::peer_closed: return "peer_closed";
    case CancelReason::timeout: return "timeout";
    case CancelReason::bridge_closing: return "bridge_closing";
  }
  return "";
}

// Compares against cancel_text, so each spelling stands in one place; a new reason must be added
// to this list too, or its text is not recognised.
std::optional<CancelReason> cancel_reason_from(std::string_view text) {
  for (auto r : {CancelReason::peer_closed, CancelReason::timeout, CancelReason::bridge_closing})
    if (cancel_text(r) == text) return r;
  return std::nullopt;
}

std::optional<std::string> json_line(const Json& object) {
  auto text = serialise(object);
  if (!text) return std::nullopt;
  *text += '\n';
  return text;
}

std::optional<std::string> ready_line(const std::string& socket_path) {
  return json_line({{"type", "ready"}, {"v", kProtocolVersion}, {"socket", socket_path}});
}

std::optional<std::string> request_line(const std::string& rid, const CheckedRequest& request, const Provenance& peer) {
  return json_line({{"type", "request"}, {"v", kProtocolVersion}, {"rid", rid},
                    {"owner_check", needs_owner_check(request.op)}, {"peer", peer.json()}, {"payload", request.payload}});
}

std::optional<std::string> cancel_line(const std::string& rid, CancelReason reason) {
  return json_line({{"type", "cancel"}, {"v", kProtocolVersion}, {"rid", rid}, {"reason", cancel_text(reason)}});
}

std::optional<std::string> error_line(std::string_view code, std::string_view message) {
  return json_line({{"type", "error"}, {"v", kProtocolVersion}, {"code", code}, {"message", message}});
}

// The test for empty text must precede the read of text[0]. "not_found" passes, while "1x" and
// "_x" fail on their first character.
bool is_error_code(std::string_view text) {
  if (text.empty() || text.size() > 64 || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

Expected<Json, RequestError> check_result(const Json& result) {
  auto ok = result.find("ok");
  if (ok == result.end() || !ok->is_boolean()) return refused("The result has no \"ok\" boolean.");
  if (ok->get<bool>()) {
    if (!keys_exactly(result, {"ok", "result"}) || !result["result"].is_object())
      return refused("A successful result must have a \"result\" object.");
    return result;
  }
  const std::string shape = "A failed result must have an error with a code and a message.";
  if (!keys_exactly(result, {"ok", "error"})) return refused(shape);
  const Json& error = result["error"];
  if (!error.is_object() || !keys_exactly(error, {"code", "message"})) return refused(shape);
  const Json& code = error["code"];
  const Json& message = error["message"];
  // Each is_string comes before its get_ref, which throws on another type. The message limit
  // counts characters, not bytes.
  if (!code.is_string() || !is_error_code(code.get_ref<const std::string&>()) || !message.is_string() ||
      character_count(message.get_ref<const std::string&>()) > limits::kMaxErrorMessageCharacters)
    return refused(shape);
  return result;
}

Expected<AppMessage, RequestError> parse_app_line(std::string_view line) {
  if (line.size() > kMaxAppLineBytes) return refused("The line of the app is too large.");
  auto parsed = json::parse_strict(line);
  if (!parsed || !parsed->is_object()) return refused("The line of the app is not a JSON object with a type.");
  auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string()) return refused("The line of the app is not a JSON object with a type.");
  // Other members of a shutdown line are ignored, whereas an extra key in a response is refused
  // below.
  if (*type == "shutdown") return AppMessage(AppShutdown{});
  if (*type != "response") return refused("The app sent an unknown line type.");
  for (auto it = parsed->begin(); it != parsed->end(); ++it)
    if (it.key() != "type" && it.key() != "rid" && it.key() != "result")
      return refused("The response of the app has a wrong shape.");
  auto rid = parsed->find("rid");
  auto result = parsed->find("result");
  if (rid == parsed->end() || !rid->is_string() || !is_uuid_text(rid->get_ref<const std::string&>()) ||
      result == parsed->end() || !result->is_object())
    return refused("The response of the app has a wrong shape.");
  // The copy that check_result returns is used just for its error; the original object is moved
  // out of the parsed line.
  auto checked = check_result(*result);
  if (!checked) return std::unexpected(checked.error());
  return AppMessage(AppResponse{rid->get<std::string>(), std::move(*result)});
}

// Does not call check_result, so the shape of the result is up to the caller.
std::optional<Bytes> result_frame(const Json& result) {
  auto body = serialise(result);
  if (!body) return std::nullopt;
  auto frame = encode_frame(*body, kMaxResponseBytes);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::optional<Bytes> error_frame(std::string_view code, std::string_view message) {
  return result_frame(Json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}});
}

}  // namespace tovrel::helpers::bridge
