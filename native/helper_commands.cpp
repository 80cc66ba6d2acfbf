// The typed commands of the helper programs: each checks its arguments before any process
// starts, sends one request and reads the answer's fields strictly.
#include <openssl/crypto.h>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/random.hpp"
#include "native/base64.hpp"
#include "native/native_helper.hpp"

namespace tovrel::native {
namespace {

// Covers 0 to 0x1F, DEL and 0x80 to 0x9F. It must be given code points, not bytes: the UTF-8 form
// of "É" is C3 89, and its second byte would wrongly count as a control character.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Code points of UTF-8 text, or none when it is not valid UTF-8.
std::optional<std::u32string> code_points(std::string_view text) {
  // Each pass reads one character: the high bits of its first byte give the length n and the first
  // value bits, and the following bytes add six bits each.
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    char32_t c = 0;
    if (b < 0x80) {
      n = 1;
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      c = b & 0x07;
    } else {
      // The byte cannot begin a character: it is a continuation byte (10xxxxxx) or is 0xF8 or
      // higher.
      return std::nullopt;
    }
    // Must come before the loop, which would otherwise read past the end of a text cut off inside
    // a character.
    if (i + n > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return std::nullopt;
      // For "é", bytes C3 A9: the first gives 3, then (3 << 6) | 0x29 is 0xE9.
      c = (c << 6) | (cont & 0x3F);
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

// True for an empty text as well, so callers test for emptiness themselves.
bool no_controls(const std::u32string& points) {
  for (const char32_t c : points) {
    if (is_control(c)) return false;
  }
  return true;
}

// Knows ASCII blanks only and does not depend on the locale. A text made of no-break spaces
// therefore does not count as blank.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's text and must not outlive it. The checks below use it only
// to find blank texts; what is sent to a helper keeps its outer spaces.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The rule for account names and also for clipboard owner marks. The ranges are spelled out so
// that no locale can add letters. A mark made by clipboard_write, 32 hex digits, fits within the
// 64.
bool owner_mark_ok(std::string_view owner) {
  if (owner.empty() || owner.size() > 64) return false;
  for (const char c : owner) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Negative numbers, fractions and numbers sent as strings are refused, not converted. `failure` is
// the caller's text, used for a missing field and a wrong type alike.
NativeResult<std::uint64_t> unsigned_field(const Answer& answer, std::string_view name, std::string_view failure) {
  const auto it = answer.find(std::string(name));
  if (it == answer.end() || !it->is_number_unsigned()) return std::unexpected(NativeError::protocol(std::string(failure)));
  return it->get<std::uint64_t>();
}

NativeResult<std::string> policy_text(const Answer& answer) { return str_field(answer, "policy"); }

// Both policy writes end here. The helper must answer with the policy it now holds, and anything
// but the exact text sent is an error. An error does not tell whether the helper stored the value,
// so a caller that needs to know must read the policy again.
NativeResult<void> write_policy(const NativeHelper& helpers, std::string_view cmd, std::string_view sent) {
  auto r = request(cmd);
  r["policy"] = std::string(sent);
  auto answer = NativeHelper::call_with(helpers.keychain_helper, std::move(r), helpers.quick_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto back = policy_text(*answer);
  if (!back) return std::unexpected(std::move(back.error()));
  if (*back != sent) return std::unexpected(NativeError::protocol("owner policy readback failed"));
  return {};
}

// Used both for a list read from the helper and for one about to be written, so the two directions
// keep the same limit. An empty list passes.
bool trust_list_ok(const std::vector<InstanceIdentity>& list) {
  if (list.size() > kMaxTrustedInstances) return false;
  for (const auto& identity : list) {
    if (!identity.valid()) return false;
  }
  return true;
}

}  // namespace

// The allowed characters are all ASCII, so the 64 counted bytes are also 64 characters.
NativeResult<void> check_account(std::string_view account) {
  if (!owner_mark_ok(account)) {
    return std::unexpected(NativeError::invalid_argument(
        "the account must have 1 to 64 characters from A-Z, a-z, 0-9, '.', '_', '-'"));
  }
  return {};
}

// Length is counted in code points: 200 times "é" is 400 bytes and passes, one more fails. A
// reason of spaces alone is refused although it is not empty. `points` must be tested before it is
// used, as it has no value for text that could not be decoded.
NativeResult<void> check_reason(std::string_view reason) {
  const auto points = code_points(reason);
  if (trim(reason).empty() || !points || points->size() > 200 || !no_controls(*points)) {
    return std::unexpected(
        NativeError::invalid_argument("the reason must have 1 to 200 characters and no control characters"));
  }
  return {};
}

// Only an empty title is refused here, so a single space passes, unlike in check_reason. Failures
// are protocol errors, not invalid_argument, which matters to callers that tell the two kinds
// apart.
NativeResult<void> check_title(std::string_view title) {
  const auto points = code_points(title);
  if (title.empty() || !points || points->size() > 60 || !no_controls(*points)) {
    return std::unexpected(NativeError::protocol("title must have 1 to 60 characters and no control characters"));
  }
  return {};
}

// Follows check_reason with a limit of 40 code points: a name made only of spaces is refused,
// while spaces around other characters are kept and counted.
NativeResult<void> check_preview_name(std::string_view name) {
  const auto points = code_points(name);
  if (trim(name).empty() || !points || points->size() > 40 || !no_controls(*points)) {
    return std::unexpected(
        NativeError::invalid_argument("the agent name must have 1 to 40 characters and no control characters"));
  }
  return {};
}

// Takes the buffer by value, so a caller can move its secret in without leaving a second copy. The
// message spells out 4096, so it has to change together with kMaxBytes.
NativeResult<KeychainSecret> KeychainSecret::make(SecretBytes bytes) {
  if (bytes.empty() || bytes.size() > kMaxBytes) {
    return std::unexpected(NativeError::invalid_argument("a keychain secret must have 1 to 4096 bytes"));
  }
  return KeychainSecret(std::move(bytes));
}

// Takes one base64 secret out of the answer and wipes each intermediate form of it on the way.
// When the field is missing or not a string the answer stays as it was, so the caller still has to
// wipe what remains in it.
NativeResult<KeychainSecret> take_secret(Answer& answer, std::string_view name) {
  const auto it = answer.find(std::string(name));
  if (it == answer.end() || !it->is_string()) {
    return std::unexpected(NativeError::protocol(fmt::format("keychain_read has no {}", name)));
  }
  // Moved out before the entry is erased, so that the text can be wiped below. Erasing it directly
  // would free the memory with the secret still in it.
  json::Json text = std::move(*it);
  answer.erase(it);
  // get_ref reads the string in place; a copy would escape the wipe on the next line. That wipe
  // comes before the result is tested, so text that fails to decode is wiped too.
  auto decoded = base64::decode(text.get_ref<const std::string&>());
  wipe_string(text);
  if (!decoded) return std::unexpected(NativeError::protocol("keychain_read returned invalid base64"));
  SecretBytes bytes(*decoded);
  // `bytes` holds its own copy by now, so the plain buffer is cleared. OPENSSL_cleanse is used
  // because a compiler may drop a memset on memory that is not read again.
  OPENSSL_cleanse(decoded->data(), decoded->size());
  // The same limits as in make, tested first so that a bad length from the helper is reported as a
  // protocol error and not as the caller's invalid argument.
  if (bytes.empty() || bytes.size() > KeychainSecret::kMaxBytes) {
    return std::unexpected(NativeError::protocol("keychain_read returned a bad length"));
  }
  return KeychainSecret::make(std::move(bytes));
}

// The one command here that hands a cancel object on to the call. Success means that the helper
// answered without an error; no field of the answer is read. Without a title the field is left out
// entirely, not sent empty.
NativeResult<void> NativeHelper::authenticate_with(std::string_view reason, std::optional<std::string_view> title,
                                                   const AuthCancel* cancel) const {
  if (auto ok = check_reason(reason); !ok) return ok;
  auto r = request("authenticate");
  r["reason"] = std::string(reason);
  if (title) {
    if (auto ok = check_title(*title); !ok) return ok;
    r["title"] = std::string(*title);
  }
  auto answer = call_with(helper, std::move(r), long_timeout, cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// The secret goes as base64 because a JSON string cannot carry arbitrary bytes. Its length needs
// no test here, as KeychainSecret::make has already limited it.
NativeResult<void> NativeHelper::keychain_store(std::string_view account, const KeychainSecret& secret) const {
  if (auto ok = check_account(account); !ok) return ok;
  auto r = request("keychain_store");
  r["account"] = std::string(account);
  r["secret_b64"] = base64::encode(secret.bytes().bytes());
  auto answer = call_with(keychain_helper, std::move(r), quick_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// Returns the raw answer, with the secrets still in it as base64. The caller has to take them out
// with take_secret and wipe the rest.
NativeResult<Answer> NativeHelper::keychain_read_response(std::string_view account, std::string_view reason,
                                                          std::optional<std::string_view> title,
                                                          std::optional<std::string_view> also_account) const {
  if (auto ok = check_account(account); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_reason(reason); !ok) return std::unexpected(std::move(ok.error()));
  auto r = request("keychain_read");
  r["account"] = std::string(account);
  r["reason"] = std::string(reason);
  if (title) {
    if (auto ok = check_title(*title); !ok) return std::unexpected(std::move(ok.error()));
    r["title"] = std::string(*title);
  }
  // Sent without a check, so the caller must have run check_account on it, as
  // keychain_read_with_also does.
  if (also_account) r["also_account"] = std::string(*also_account);
  return call_with(keychain_helper, std::move(r), long_timeout, nullptr);
}

// Reads two items with one request. The main secret decides success; trouble with the second shows
// only in the kind of AlsoItem, so a damaged second item never costs the caller the first.
NativeResult<std::pair<KeychainSecret, AlsoItem>> NativeHelper::keychain_read_with_also(
    std::string_view account, std::string_view reason, std::optional<std::string_view> title,
    std::string_view also_account) const {
  if (auto ok = check_account(also_account); !ok) return std::unexpected(std::move(ok.error()));
  auto answer = keychain_read_response(account, reason, title, also_account);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A failure is kept and not returned yet, because the answer may still hold the second secret
  // and has to be wiped first.
  auto main = take_secret(*answer, "secret_b64");
  AlsoItem also;
  if (main) {
    const auto status = answer->find("also_status");
    // A copy, so it stays valid when take_secret erases from the answer. A missing status or one
    // that is not a string becomes "", matches no branch and leaves `also` at its default kind, as
    // any unknown status does.
    const std::string state = status != answer->end() && status->is_string() ? status->get<std::string>() : "";
    if (state == "read") {
      // Kind::Read is set only once the secret is in hand, so a "read" status with a missing or
      // broken secret also leaves the default.
      if (auto second = take_secret(*answer, "also_secret_b64")) {
        also.kind = AlsoItem::Kind::Read;
        also.secret = std::move(*second);
      }
    } else if (state == "biometry_changed") {
      also.kind = AlsoItem::Kind::Changed;
    } else if (state == "not_found") {
      also.kind = AlsoItem::Kind::Missing;
    }
  }
  // The second secret is wiped on every path, also when the main one failed.
  wipe_json(*answer);
  if (!main) return std::unexpected(std::move(main.error()));
  return std::pair<KeychainSecret, AlsoItem>(std::move(*main), std::move(also));
}

// The pair holds "exists" first and "biometry_changed" second; both are bool, so the compiler will
// not notice a swap. Both fields are required, even when the item does not exist.
NativeResult<std::pair<bool, bool>> NativeHelper::keychain_exists(std::string_view account) const {
  if (auto ok = check_account(account); !ok) return std::unexpected(std::move(ok.error()));
  auto r = request("keychain_exists");
  r["account"] = std::string(account);
  auto answer = call_with(keychain_helper, std::move(r), quick_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto exists = bool_field(*answer, "exists");
  if (!exists) return std::unexpected(std::move(exists.error()));
  auto changed = bool_field(*answer, "biometry_changed");
  if (!changed) return std::unexpected(std::move(changed.error()));
  return std::pair(*exists, *changed);
}

// False is a normal result, the helper's own "deleted" field, and not an error.
NativeResult<bool> NativeHelper::keychain_delete(std::string_view account) const {
  if (auto ok = check_account(account); !ok) return std::unexpected(std::move(ok.error()));
  auto r = request("keychain_delete");
  r["account"] = std::string(account);
  auto answer = call_with(keychain_helper, std::move(r), quick_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return bool_field(*answer, "deleted");
}

// A policy text that is not known is an error and not replaced by a default, so the caller decides
// what to do without a policy.
NativeResult<LockPolicy> NativeHelper::auto_lock_read() const {
  auto answer = call_with(keychain_helper, request("auto_lock_read"), quick_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto text = policy_text(*answer);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto policy = parse_lock_policy(*text);
  if (!policy) return std::unexpected(NativeError::protocol("unknown owner-check policy"));
  return *policy;
}

// The `text` called here is a function that gives the policy's written form; in auto_lock_read the
// same name is a local variable.
NativeResult<void> NativeHelper::auto_lock_write(LockPolicy policy) const {
  return write_policy(*this, "auto_lock_write", text(policy));
}

// An unknown value gives the same message as in auto_lock_read, so the message alone does not tell
// which of the two policies was unreadable.
NativeResult<OwnerFrequency> NativeHelper::owner_policy_read() const {
  auto answer = call_with(keychain_helper, request("owner_policy_read"), quick_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto text = policy_text(*answer);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto frequency = broker::approvals::owner_window::parse(*text);
  if (!frequency) return std::unexpected(NativeError::protocol("unknown owner-check policy"));
  return *frequency;
}

NativeResult<void> NativeHelper::owner_policy_write(OwnerFrequency frequency) const {
  return write_policy(*this, "owner_policy_write", broker::approvals::owner_window::key(frequency));
}

// "profiles" is a string that itself contains JSON, so it is parsed a second time. One bad entry
// refuses the whole list; leaving it out would give the caller a shorter list that looks complete.
NativeResult<std::vector<InstanceIdentity>> NativeHelper::browser_trust_read() const {
  auto answer = call_with(keychain_helper, request("browser_trust_read"), quick_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto text = str_field(*answer, "profiles");
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = json::parse_strict(*text);
  if (!parsed || !parsed->is_array()) return std::unexpected(NativeError::protocol("invalid browser trust store"));
  std::vector<InstanceIdentity> list;
  for (const auto& entry : *parsed) {
    auto identity = InstanceIdentity::from_json(entry);
    if (!identity) return std::unexpected(NativeError::protocol("invalid browser trust store"));
    list.push_back(std::move(*identity));
  }
  if (!trust_list_ok(list)) return std::unexpected(NativeError::protocol("invalid browser identity"));
  return list;
}

NativeResult<void> NativeHelper::browser_trust_write(const std::vector<InstanceIdentity>& identities) const {
  if (!trust_list_ok(identities)) return std::unexpected(NativeError::protocol("invalid browser identity"));
  std::string text;
  // dump throws when a string in the list is not valid UTF-8. The exception is turned into an
  // error here, before any process starts.
  try {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& identity : identities) list.push_back(identity.to_json());
    text = list.dump();
  } catch (const json::OrderedJson::exception&) {
    return std::unexpected(NativeError::protocol("invalid trust store"));
  }
  auto r = request("browser_trust_write");
  r["profiles"] = text;
  auto answer = call_with(keychain_helper, std::move(r), quick_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto back = str_field(*answer, "profiles");
  if (!back) return std::unexpected(std::move(back.error()));
  // Compares the text byte for byte, not as JSON. The helper has to give back the string as it was
  // sent: the same list with one extra space would fail.
  if (*back != text) return std::unexpected(NativeError::protocol("browser trust readback failed"));
  return {};
}

// Marks each write with 16 fresh random bytes, sent as 32 hex digits, so that a later clear can
// name exactly this write. The caller keeps the returned owner and change count for
// clipboard_clear_if_unchanged.
NativeResult<ClipboardWrite> NativeHelper::clipboard_write(std::span<const std::uint8_t> value) const {
  if (value.size() > kMaxClipboardBytes) return std::unexpected(NativeError::protocol("clipboard value is too large"));
  std::array<std::uint8_t, 16> mark{};
  if (!fill_random(mark)) return std::unexpected(NativeError::protocol("clipboard identity is unavailable"));
  const std::string owner = codec::hex_encode(mark);
  const auto bound = std::min(quick_timeout, std::chrono::milliseconds(kClipboardBound));
  auto r = request("clipboard_write");
  r["owner"] = owner;
  r["secret_b64"] = base64::encode(value);
  // Run at once as a lambda so that each failure inside, from a lost answer to a wrong owner,
  // lands in `written` and passes through the cleanup below. A plain return would skip it.
  auto written = [&]() -> NativeResult<ClipboardWrite> {
    auto answer = call_with(helper, std::move(r), bound, nullptr);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto count = unsigned_field(*answer, "change_count", "clipboard write has no identity");
    if (!count) return std::unexpected(std::move(count.error()));
    const auto echoed = answer->find("owner");
    if (echoed == answer->end() || !echoed->is_string() || echoed->get_ref<const std::string&>() != owner) {
      return std::unexpected(NativeError::protocol("clipboard write has a different owner"));
    }
    return ClipboardWrite{owner, *count};
  }();
  if (!written) {
    // The value may be on the pasteboard although the answer was lost: take it down.
    auto clear = request("clipboard_clear");
    // Only the owner is sent, since the change count may be the very thing that was lost. The
    // outcome of this clear is ignored, and the caller gets the error of the write.
    clear["owner"] = owner;
    (void)call_with(helper, std::move(clear), std::min(quick_timeout, std::chrono::milliseconds(kClipboardCleanupBound)),
                    nullptr);
  }
  return written;
}

// Sends both marks of an earlier write and leaves the comparison to the helper. No field of the
// answer is read, so success does not tell whether anything was cleared.
NativeResult<void> NativeHelper::clipboard_clear_if_unchanged(std::uint64_t change_count, std::string_view owner) const {
  if (!owner_mark_ok(owner)) return std::unexpected(NativeError::invalid_argument("clipboard write owner"));
  auto r = request("clipboard_clear");
  r["change_count"] = change_count;
  r["owner"] = std::string(owner);
  auto answer = call_with(helper, std::move(r), std::min(quick_timeout, std::chrono::milliseconds(kClipboardBound)),
                          nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// The limit of 1024 counts bytes here, not code points as in the text checks above. The test for
// an empty path has to stay before front(), which is undefined on an empty view.
NativeResult<UbiquityStatus> NativeHelper::ubiquity_status(std::string_view path, bool download) const {
  const auto points = code_points(path);
  if (!points || path.empty() || path.size() > 1024 || path.front() != '/' || !no_controls(*points)) {
    return std::unexpected(NativeError::invalid_argument(
        "the path must be absolute UTF-8 text of at most 1024 bytes without control characters"));
  }
  auto r = request("ubiquity_status");
  r["path"] = std::string(path);
  r["download"] = download;
  auto answer = call_with(helper, std::move(r), quick_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  UbiquityStatus status;
  auto ubiquitous = bool_field(*answer, "ubiquitous");
  if (!ubiquitous) return std::unexpected(std::move(ubiquitous.error()));
  // Outside ubiquitous storage the other fields are not needed, so the default status is returned
  // without asking for them.
  if (!*ubiquitous) return status;
  status.ubiquitous = true;
  auto text = str_field(*answer, "status");
  if (!text) return std::unexpected(std::move(text.error()));
  // An unfamiliar word becomes Unknown and not an error, unlike an unknown policy; a missing
  // status is still an error.
  status.status = *text == "current"          ? UbiquityStatus::Status::Current
                  : *text == "downloaded"     ? UbiquityStatus::Status::Downloaded
                  : *text == "not_downloaded" ? UbiquityStatus::Status::NotDownloaded
                                              : UbiquityStatus::Status::Unknown;
  // Each field name is paired with the place its value goes to. All three flags are required, and
  // the first one missing fails the whole call, so a half-filled status is never returned.
  for (auto [name, slot] : {std::pair{"downloading", &status.downloading},
                            std::pair{"download_error", &status.download_error},
                            std::pair{"download_requested", &status.download_requested}}) {
    auto flag = bool_field(*answer, name);
    if (!flag) return std::unexpected(std::move(flag.error()));
    *slot = *flag;
  }
  return status;
}

}  // namespace tovrel::native
