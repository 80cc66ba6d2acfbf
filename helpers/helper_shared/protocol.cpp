/*
 * Turns input lines into checked commands and results into answer lines. LineReader::next cuts the
 * input into lines, Request::parse accepts one as a command object, and the field readers test
 * single values when a handler asks for them. Refusals travel as HelperError values until
 * error_line encodes them through answer_line, and write_fd_all sends the bytes. Input read ahead
 * stays in the LineReader, so one descriptor needs the same reader for all its lines.
 */
#include "helpers/helper_shared/protocol.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/json.hpp"
#include "common/text.hpp"
#include "helpers/text_rules.hpp"

namespace tovrel::helpers {

namespace {

// Indexed by the value of ErrorCode, so both lists must keep the same order: internal_error is 13
// and gives "internal". A code added without its text here would index past the end.
constexpr std::array<std::string_view, 14> kWireTexts = {
    "invalid_request", "cancelled",          "fallback",     "not_available",
    "not_enrolled",    "locked_out",         "failed",       "keychain_unavailable",
    "not_found",       "biometry_changed",   "notifications_unavailable",
    "notifications_denied", "caller_not_allowed", "internal",
};

constexpr std::string_view kFixedInternalLine =
    R"({"error":"internal","message":"The helper could not encode its response.","ok":false})"
    "\n";

}  // namespace

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string_view wire_text(ErrorCode code) { return kWireTexts[static_cast<std::size_t>(code)]; }

HelperResult<Request> Request::parse(std::string_view line) {
  if (line.size() > kMaxRequestBytes)
    return refuse(ErrorCode::invalid_request,
                  "The request is larger than " + std::to_string(kMaxRequestBytes) + " bytes.");
  // The strict reader also refuses a repeated key, which would let one line say two things.
  auto parsed = json::parse_strict(line);
  if (!parsed || !parsed->is_object())
    return refuse(ErrorCode::invalid_request, "The request is not a JSON object.");
  auto cmd = parsed->find("cmd");
  // The type test must come before get_ref, which throws on a value that is no string.
  if (cmd == parsed->end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return refuse(ErrorCode::invalid_request, "The request has no " + quoted("cmd") + " string.");
  Request request;
  request.cmd_ = cmd->get<std::string>();
  request.fields_ = std::move(*parsed);
  return request;
}

const Json* Request::find(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : &*it;
}

HelperResult<std::string> Request::string(std::string_view name) const {
  const Json* value = find(name);
  if (value == nullptr || !value->is_string())
    return refuse(ErrorCode::invalid_request, "The field " + quoted(name) + " must be a string.");
  return value->get<std::string>();
}

HelperResult<std::string> Request::text(std::string_view name, std::size_t min, std::size_t max) const {
  auto value = string(name);
  if (!value) return value;
  // Counts characters, not bytes: a thumbs-up with a skin tone is 8 bytes and still fits a maximum
  // of 1.
  const std::size_t count = character_count(*value);
  if (count < min || count > max || has_control_or_format(*value))
    return refuse(ErrorCode::invalid_request, "The field " + quoted(name) + " must have " + std::to_string(min) +
                                                  " to " + std::to_string(max) +
                                                  " characters and no control characters.");
  return value;
}

bool is_identifier(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

HelperResult<std::string> Request::identifier(std::string_view name) const {
  auto value = string(name);
  if (!value) return value;
  if (!is_identifier(*value))
    return refuse(ErrorCode::invalid_request,
                  "The field " + quoted(name) + " must have 1 to 64 characters from A-Z, a-z, 0-9, '.', '_', '-'.");
  return value;
}

HelperResult<std::string> Request::authentication_title() const {
  if (has("title")) return text("title", 1, 60);
  return std::string("Confirm with Touch ID");
}

std::string answer_line(Json result) {
  // Tested first because setting a key on an array would throw outside the try.
  if (!result.is_object()) return std::string(kFixedInternalLine);
  if (!result.contains("ok")) result["ok"] = true;
  try {
    // nlohmann keeps keys in byte order and never escapes "/"; invalid UTF-8 throws.
    std::string out = result.dump(-1, ' ', false, Json::error_handler_t::strict);
    out += '\n';
    return out;
  } catch (const Json::exception&) {
    return std::string(kFixedInternalLine);
  }
}

std::string error_line(const HelperError& error) {
  return answer_line(Json{{"ok", false}, {"error", wire_text(error.code)}, {"message", error.message}});
}

bool write_fd_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, as retrying it could loop forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool is_blank_line(std::string_view line) { return trim_spaces_and_tabs(line).empty() && text::is_valid_utf8(line); }

std::optional<LineReader::Line> LineReader::next() {
  Line line;
  bool dropping = false;
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      if (!dropping) line.text.assign(buffer_, 0, nl);
      buffer_.erase(0, nl + 1);
      break;
    }
    if (eof_) {
      // A line still being dropped when the input ends is reported once as too long; the call
      // after it returns nothing.
      if (buffer_.empty() && !dropping) return std::nullopt;
      if (!dropping) line.text = std::move(buffer_);
      buffer_.clear();
      break;
    }
    // Keep one byte above the limit so that "too long" can be told from "exactly the limit".
    if (!dropping && buffer_.size() > max_ + 1) {
      dropping = true;
      line.too_long = true;
      buffer_.clear();
    } else if (dropping) {
      buffer_.clear();
    }
    // The size is tested between reads, so the buffer can grow one chunk past it: to 131,073 +
    // 65,536 bytes at the request limit.
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error ends the input just as a closed pipe does; the next round hands out what is
      // still buffered as the last line.
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  // One read can bring the rest of a long line together with its line feed, before the size test
  // in the loop sees it. Such a line keeps its text, while a dropped one comes back empty. At
  // exactly max_ + 1 bytes too_long stays unset, and Request::parse refuses the line if both use
  // the same limit.
  if (line.text.size() > max_ + 1) {
    line.too_long = true;
  }
  return line;
}

}  // namespace tovrel::helpers
