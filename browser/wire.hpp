// The browser wire's records for the whole system: the checked request (`Command`), the
// refusal (`WireError`), and the answer (`Response`) with its data shapes, login rows,
// vault states and browser documents; and where the browser socket lies. The extension
// reaches the app through tovrel-browser-host, which sends one JSON line per request to
// the browser socket and gets one JSON line back. Plain values; secret fields are wiped
// when dropped. Thread-safe to use from any thread, one value per owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/wire.hpp"
#include "browser/instance_identity.hpp"
#include "browser/passkey_request.hpp"
#include "common/secret.hpp"

namespace tovrel::browser::bypass {
// What a bypass request asks for: the one refused request once, or every passkey and
// one-time-code request of the instance for five minutes.
enum class BypassScope { once, five_minutes };
}  // namespace tovrel::browser::bypass

namespace tovrel::browser::wire {

using agent::wire::AgentSecret;

// The wire version that requests carry in "v".
inline constexpr std::uint32_t kWireVersion = 1;

struct WireError {
  std::string_view code;  // a static text: "bad_request", "bad_version", "unsupported_page", ...
  std::string message;    // one English sentence
  friend bool operator==(const WireError&, const WireError&) = default;
};

// The refusal with code "bad_request" and `message`.
WireError bad(std::string_view message);

struct BrowserDocument {
  std::int64_t window_id = 0;
  std::int64_t tab_id = 0;
  std::uint32_t frame_id = 0;  // 0 for the top frame
  std::string document_id;
  std::string generation;  // set by the extension
  friend bool operator==(const BrowserDocument&, const BrowserDocument&) = default;
};

// The checked commands, one per "cmd". Passwords are wiped when dropped.
namespace command {
struct AgentWait {
  std::string instance;
  friend bool operator==(const AgentWait&, const AgentWait&) = default;
};
struct AgentBlocked {
  std::string instance;
  std::string url;
  friend bool operator==(const AgentBlocked&, const AgentBlocked&) = default;
};
struct AgentPoll {
  std::string instance;
  std::string url;
  std::optional<BrowserDocument> document;
  std::optional<std::string> receipt;
  std::vector<std::string> filled;
  bool focused = false;
  bool exposed = false;
  friend bool operator==(const AgentPoll&, const AgentPoll&) = default;
};
struct BypassStatus {
  friend bool operator==(const BypassStatus&, const BypassStatus&) = default;
};
struct BypassRequest {
  bypass::BypassScope scope = bypass::BypassScope::once;
  friend bool operator==(const BypassRequest&, const BypassRequest&) = default;
};
struct BypassEnd {
  friend bool operator==(const BypassEnd&, const BypassEnd&) = default;
};
struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};
struct Show {
  friend bool operator==(const Show&, const Show&) = default;
};
struct Logins {
  std::string url;
  friend bool operator==(const Logins&, const Logins&) = default;
};
struct Fill {
  std::string url;
  std::uint64_t item = 0;
  friend bool operator==(const Fill&, const Fill&) = default;
};
struct Suggestions {
  std::string url;
  std::string username;  // trimmed
  friend bool operator==(const Suggestions&, const Suggestions&) = default;
};
struct Update {
  std::string url;
  std::uint64_t item = 0;
  std::string username;  // as sent
  SecretText password;
  friend bool operator==(const Update& a, const Update& b) {
    return a.url == b.url && a.item == b.item && a.username == b.username && a.password.equals(b.password.view());
  }
};
struct Save {
  std::string url;
  std::string title;     // trimmed
  std::string username;  // trimmed
  SecretText password;
  friend bool operator==(const Save& a, const Save& b) {
    return a.url == b.url && a.title == b.title && a.username == b.username && a.password.equals(b.password.view());
  }
};
struct Create {
  std::string url;
  std::string title;     // trimmed
  std::string username;  // trimmed
  std::uint32_t length = 20;
  bool symbols = true;
  friend bool operator==(const Create&, const Create&) = default;
};
struct PasskeyGet {
  PasskeyGetRequest request;
  friend bool operator==(const PasskeyGet&, const PasskeyGet&) = default;
};
struct PasskeyCreate {
  PasskeyCreateRequest request;
  friend bool operator==(const PasskeyCreate&, const PasskeyCreate&) = default;
};
struct FillCode {
  std::string url;
  std::optional<std::string> field;  // the code's label as sent
  std::uint64_t item = 0;
  friend bool operator==(const FillCode&, const FillCode&) = default;
};
}  // namespace command

using Command = std::variant<command::AgentWait, command::AgentBlocked, command::AgentPoll, command::BypassStatus,
                             command::BypassRequest, command::BypassEnd, command::Status, command::Show,
                             command::Logins, command::Fill, command::Suggestions, command::Update, command::Save,
                             command::Create, command::PasskeyGet, command::PasskeyCreate, command::FillCode>;

enum class VaultState { none, locked, unlocked };

struct LoginRow {
  std::uint64_t item = 0;
  std::string title;
  std::string username;
  bool has_totp = false;
  friend bool operator==(const LoginRow&, const LoginRow&) = default;
};

// The answer's data shapes, written with "type" first.
namespace shape {
struct AgentWait {
  bool pending = false;
};
struct AgentFill {
  std::string receipt;
  std::string origin;
  BrowserDocument document;
  AgentSecret username;
  AgentSecret password;
  AgentSecret code;
};
struct Bypass {
  std::optional<trust::InstanceIdentity> identity;
  std::optional<std::uint64_t> remaining;  // seconds; 0 for a "once" approval
};
struct None {};
struct Status {
  VaultState vault = VaultState::none;
  std::string version;
};
struct Logins {
  std::string origin;
  std::string host;
  std::vector<LoginRow> logins;
};
struct Fill {
  std::uint64_t item = 0;
  std::string origin;
  std::string username;
  AgentSecret password;
};
struct Saved {
  std::uint64_t item = 0;
};
struct Updated {
  std::uint64_t item = 0;
  std::string origin;
  std::string username;
};
struct Passkey {
  std::string rid;
  std::string credential_id;
  std::string user_handle;
  std::string authenticator_data;
  std::string signature;
  std::string client_data_json;
  std::int64_t algorithm = 0;
  std::optional<PasskeyPrfResults> prf;                // left out when absent
  std::optional<PasskeyLargeBlobResult> large_blob;  // left out when absent
};
struct PasskeyCreated {
  std::string rid;
  std::uint64_t item = 0;
  std::string credential_id;
  std::string attestation_object;
  std::string authenticator_data;
  std::string public_key_spki;
  std::int64_t algorithm = 0;
  std::string client_data_json;
};
struct Code {
  std::uint64_t item = 0;
  std::string origin;
  AgentSecret code;
  std::uint64_t remaining = 0;  // seconds until the code changes
};
}  // namespace shape

using Data = std::variant<shape::AgentWait, shape::AgentFill, shape::Bypass, shape::None, shape::Status, shape::Logins,
                          shape::Fill, shape::Saved, shape::Updated, shape::Passkey, shape::PasskeyCreated, shape::Code>;

struct Response {
  bool ok = false;
  std::string code;
  std::string message;
  Data data = shape::None{};

  // "ok" true with the code "ok".
  static Response success(std::string_view message, Data data);
  // "ok" false with data of type "none".
  static Response error(std::string_view code, std::string_view message);
  static Response error(const WireError& error) { return Response::error(error.code, error.message); }

  // One compact JSON object: "ok", "code", "message", "data", in that order; no newline.
  SecretText write() const;
};

// The value of TOVREL_BROWSER_SOCKET when set and not empty, else "browser.sock" in the
// data directory. The app and the host compute it the same way.
std::filesystem::path default_socket_path();

}  // namespace tovrel::browser::wire
