/*
 * Judges agent wire values that have already been read from JSON, and answers with a ready refusal
 * or with success. Each check stops at the first rule that is broken, so its order of tests
 * decides which refusal the agent gets. The idempotency fingerprint and the generator check take
 * their defaults from the same constants, so leaving a setting out and spelling out its default
 * mean the same in both. Apart from a locale handle that is created once and then only read,
 * nothing is kept between calls.
 */
#include "broker/decide/wire_checks.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "agent/wire_errors.hpp"
#include "common/text.hpp"

namespace tovrel::broker {

namespace wire = agent::wire;
namespace vocab = agent::wire::vocabulary;

namespace {

// Puts a vocabulary refusal on the error side of std::expected. The checks that return an optional
// response call vocab::refuse directly.
std::unexpected<wire::WireResponse> refused(const vocab::Refusal& refusal) {
  return std::unexpected(vocab::refuse(refusal));
}

// Unicode letters and digits from glibc's built-in C.UTF-8 locale, independent of the
// process locale.
locale_t unicode_locale() {
  // Created on first use, which C++ makes safe between threads, and kept until the process ends.
  // It is null if the locale cannot be created, and is_unicode_alnum then accepts ASCII letters
  // and digits only.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const locale_t locale = unicode_locale();
  return locale != nullptr && iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

// Judges the text alone and never touches the file system. A NUL byte is refused because C
// interfaces would end the path there.
bool valid_host_path(std::string_view path) {
  return !path.empty() && path.size() <= prompts::kMaxHostPath && path.front() == '/' &&
         path.find('\0') == std::string_view::npos;
}


constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// ASCII punctuation without the double quote, dollar sign, ampersand, apostrophe, backslash and
// backtick: 62 letters and digits plus 26 signs make 88 characters.
constexpr std::string_view kSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#%()*+,-./:;<=>?@[]^_{|}~";

// Counted in bytes, so a text with non-ASCII letters reaches the limit with fewer characters.
constexpr std::size_t kMaxExtractText = 128;
constexpr std::uint32_t kMaxExtractLine = 10000;

// Accepts dot-separated segments that each hold at least one character. For "a..b", the first dot
// resets the count to 0 and the second dot finds it still 0, so the path is refused. A trailing
// dot is caught by the final test. Array indexes such as the 0 in "items.0.key" are ordinary
// segments here.
bool valid_json_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxExtractText) return false;
  std::size_t segment = 0;
  for (std::size_t i = 0; i < path.size();) {
    const auto decoded = text::decode_utf8(path, i);
    i += decoded.length;
    const char32_t c = decoded.code_point;
    if (text::is_control(c)) return false;
    if (c == '.') {
      if (segment == 0) return false;
      segment = 0;
    } else {
      ++segment;
    }
  }
  return segment > 0;
}

bool valid_after_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxExtractText) return false;
  // The closing mark is one ASCII byte, so cutting it off below cannot split a UTF-8 character. It
  // counts towards the length limit.
  if (label.back() != ':' && label.back() != '=') return false;
  const std::string_view before = label.substr(0, label.size() - 1);
  if (text::trim_white_space(before).empty()) return false;
  for (std::size_t i = 0; i < before.size();) {
    const auto decoded = text::decode_utf8(before, i);
    i += decoded.length;
    // A malformed byte sequence becomes U+FFFD, which is neither a letter, a digit nor an allowed
    // sign, so the label is refused.
    const char32_t c = decoded.valid ? decoded.code_point : U'\uFFFD';
    const bool allowed = is_unicode_alnum(c) || c == ' ' || c == '_' || c == '-' || c == '.' || c == '/';
    if (!allowed) return false;
  }
  return true;
}

// Fills in only what is absent. A value that is present stays as it is, even out of range, because
// judging it is the work of generation().
void fill_generator_defaults(std::optional<std::uint32_t>& length, std::optional<std::string>& alphabet) {
  if (!length) length = agent_items::kDefaultLength;
  if (!alphabet) alphabet = std::string(agent_items::kDefaultAlphabet);
}

}  // namespace

namespace decide {

std::optional<wire::WireResponse> version_refusal(const wire::WireRequest& request) {
  // The version must match exactly: a higher `v` than the action requires is refused just as a
  // lower one is.
  if (request.v == wire::required_version(request.action)) return std::nullopt;
  return vocab::refuse(vocab::kUnsupportedVersion);
}

}  // namespace decide

namespace operations {

bool is_mutating(wire::Kind kind) {
  switch (kind) {
    case wire::Kind::FillInBrowser:
    case wire::Kind::Call:
    case wire::Kind::Run:
    case wire::Kind::RequestAccess:
    case wire::Kind::CaptureCredential:
    case wire::Kind::GenerateCredential:
    case wire::Kind::SaveCredential:
    case wire::Kind::AskOwnerForCredential:
    case wire::Kind::UpdateCredential:
    case wire::Kind::DescribeCredential: return true;
    // A kind added to the wire format counts as not mutating until it is listed above, and
    // envelope_refusal then rejects it inside a tracked envelope. Tracked is itself not listed,
    // which is what forbids nested envelopes.
    default: return false;
  }
}

bool valid_operation_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<wire::WireResponse> envelope_refusal(const wire::Action& action) {
  bool valid = true;
  if (const auto* t = action.get_if<wire::Tracked>()) {
    // An absent key is fine, but a key that is present and empty is not.
    const bool key_ok = !t->idempotency_key ||
                        (!t->idempotency_key->empty() && t->idempotency_key->size() <= kMaxIdempotencyKey);
    // The test of t->action has to come before the call of kind(), since the inner action may be
    // missing.
    valid = valid_operation_id(t->operation_id) && key_ok && t->action && is_mutating(t->action->kind());
  } else if (const auto* s = action.get_if<wire::OperationStatus>()) {
    valid = valid_operation_id(s->operation_id);
  } else if (const auto* c = action.get_if<wire::CancelOperation>()) {
    valid = valid_operation_id(c->operation_id);
  }
  if (valid) return std::nullopt;
  return vocab::refuse(vocab::kInvalidEnvelope);
}

SecretBytes fingerprint_bytes(const wire::Action& inner) {
  // The sorting and filling below must not reach the caller's action, so they work on a copy.
  wire::Action copy = inner.clone();
  if (auto* run = copy.get_if<wire::Run>()) {
    // Items [3,1,2] and [1,2,3] ask for the same run and must give the same bytes. The command
    // keeps its order, because there the order changes the meaning.
    std::sort(run->items.begin(), run->items.end());
    std::sort(run->codes.begin(), run->codes.end());
  } else if (auto* generate = copy.get_if<wire::GenerateCredential>()) {
    fill_generator_defaults(generate->length, generate->alphabet);
  } else if (auto* update = copy.get_if<wire::UpdateCredential>()) {
    // An update without a generate part stays without one, so it remains distinct from an update
    // with an empty generate part.
    if (update->generate) fill_generator_defaults(update->generate->length, update->generate->alphabet);
  }
  SecretText text = wire::write_action(copy);
  return std::move(text.bytes());
}

}  // namespace operations

namespace prompts {

std::expected<void, wire::WireResponse> check_submission(const std::optional<std::string>& host_session,
                                                         const wire::SubmitUserRequest& request) {
  const auto& host = request.host;
  const bool host_ok = !host.empty() && host.size() <= kMaxHostName &&
                       std::all_of(host.begin(), host.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                       });
  if (!host_ok) return refused(vocab::kHostNameInvalid);
  // An absent session passes; an empty one is a present value and is refused.
  if (host_session) {
    const auto& s = *host_session;
    const bool session_ok = !s.empty() && s.size() <= kMaxHostSession && std::all_of(s.begin(), s.end(), [](char c) {
                              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                     c == '-' || c == '.' || c == '_';
                            });
    if (!session_ok) return refused(vocab::kHostSessionInvalid);
  }
  if (!valid_host_path(request.cwd)) return refused(vocab::kHostDirectoryNotAbsolute);
  if (request.transcript_path && !valid_host_path(*request.transcript_path)) {
    return refused(vocab::kTranscriptPathNotAbsolute);
  }
  const auto& prompt = request.prompt;
  // The limit counts bytes. Trimming is used only to detect a blank prompt; the prompt itself is
  // not changed.
  if (prompt.size() > kMaxPrompt || prompt.find('\0') != std::string::npos || text::trim_white_space(prompt).empty()) {
    return refused(vocab::kPromptInvalid);
  }
  // An absent source passes, and a present one must match exactly, including case.
  if (request.source && *request.source != "user" && *request.source != "sdk") {
    return refused(vocab::kPromptSourceNotUser);
  }
  return {};
}

}  // namespace prompts

namespace agent_items {

std::expected<Generation, wire::WireResponse> generation(std::optional<std::uint32_t> length,
                                                         const std::optional<std::string>& alphabet) {
  // Only an absent length takes the default. An explicit 0 is a value and fails the range test,
  // which comes before the alphabet test.
  const std::uint32_t n = length.value_or(kDefaultLength);
  if (n < kMinLength || n > kMaxLength) return std::unexpected(vocab::length_out_of_range(kMinLength, kMaxLength));
  const std::string_view name = alphabet ? std::string_view(*alphabet) : kDefaultAlphabet;
  std::string_view characters;
  if (name == "alnum") characters = kAlnum;
  else if (name == "hex") characters = kHex;
  else if (name == "base64url") characters = kBase64Url;
  else if (name == "symbols") characters = kSymbols;
  else return refused(vocab::kUnknownAlphabet);
  // The characters point at the constants above and not at the caller's alphabet name, so the
  // result may outlive the arguments.
  return Generation{n, characters};
}

// An extract alternative that none of the branches matches falls through to success, so a new
// alternative needs its own branch here to be limited.
std::expected<void, wire::WireResponse> checked_extract(const std::optional<wire::Extract>& extract) {
  if (!extract) return {};
  if (const auto* json = std::get_if<wire::ExtractJson>(&*extract)) {
    if (!valid_json_path(json->path)) return refused(vocab::kExtractJsonInvalid);
  } else if (const auto* line = std::get_if<wire::ExtractLine>(&*extract)) {
    if (line->line < 1 || line->line > kMaxExtractLine) return refused(vocab::kExtractLineInvalid);
  } else if (const auto* after = std::get_if<wire::ExtractAfter>(&*extract)) {
    if (!valid_after_label(after->label)) return refused(vocab::kExtractAfterInvalid);
  }
  return {};
}

}  // namespace agent_items

}  // namespace tovrel::broker
