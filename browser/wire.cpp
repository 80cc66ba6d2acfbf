#include "browser/wire.hpp"

#include <cstdlib>

#include "common/json_writer.hpp"
#include "common/paths.hpp"

namespace tovrel::browser::wire {
namespace {

// Most answers fit; a passkey answer with a large blob grows the buffer once or twice.
constexpr std::size_t kInitialAnswerBuffer = 1024;

using Object = json::Object;

std::string_view vault_state_text(VaultState state) {
  switch (state) {
    case VaultState::none: return "none";
    case VaultState::locked: return "locked";
    case VaultState::unlocked: return "unlocked";
  }
  return "none";
}

void write_document(json::SecretWriter& out, const BrowserDocument& d) {
  Object o(out);
  o.i64("window_id", d.window_id).i64("tab_id", d.tab_id).u64("frame_id", d.frame_id);
  o.text("document_id", d.document_id).text("generation", d.generation);
}

void write_identity(json::SecretWriter& out, const trust::InstanceIdentity& id) {
  Object o(out);
  o.text("bundle_id", id.bundle_id).text("team_id", id.team_id).text("profile_dir", id.profile_dir);
  o.text("debugging", id.debugging);
  auto& list = o.key("unsafe_switches");
  list.raw("[");
  for (std::size_t i = 0; i < id.unsafe_switches.size(); ++i) {
    if (i > 0) list.raw(",");
    list.string(id.unsafe_switches[i]);
  }
  list.raw("]");
}

// Each shape writes its "type" and its members into the data object.
void write_members(Object& o, const shape::AgentWait& d) { o.text("type", "agent_wait").boolean("pending", d.pending); }
void write_members(Object& o, const shape::AgentFill& d) {
  o.text("type", "agent_fill").text("receipt", d.receipt).text("origin", d.origin);
  write_document(o.key("document"), d.document);
  o.text("username", d.username.view()).text("password", d.password.view()).text("code", d.code.view());
}
void write_members(Object& o, const shape::Bypass& d) {
  o.text("type", "bypass");
  if (d.identity) write_identity(o.key("identity"), *d.identity);
  else o.key("identity").null();
  if (d.remaining) o.u64("remaining", *d.remaining);
  else o.key("remaining").null();
}
void write_members(Object& o, const shape::None&) { o.text("type", "none"); }
void write_members(Object& o, const shape::Status& d) {
  o.text("type", "status").text("vault", vault_state_text(d.vault)).text("version", d.version);
}
void write_members(Object& o, const shape::Logins& d) {
  o.text("type", "logins").text("origin", d.origin).text("host", d.host);
  auto& list = o.key("logins");
  list.raw("[");
  for (std::size_t i = 0; i < d.logins.size(); ++i) {
    if (i > 0) list.raw(",");
    Object row(list);
    row.u64("item", d.logins[i].item).text("title", d.logins[i].title).text("username", d.logins[i].username);
    row.boolean("has_totp", d.logins[i].has_totp);
  }
  list.raw("]");
}
void write_members(Object& o, const shape::Fill& d) {
  o.text("type", "fill").u64("item", d.item).text("origin", d.origin).text("username", d.username);
  o.text("password", d.password.view());
}
void write_members(Object& o, const shape::Saved& d) { o.text("type", "saved").u64("item", d.item); }
void write_members(Object& o, const shape::Updated& d) {
  o.text("type", "updated").u64("item", d.item).text("origin", d.origin).text("username", d.username);
}
void write_members(Object& o, const shape::Passkey& d) {
  o.text("type", "passkey").text("rid", d.rid).text("credential_id", d.credential_id);
  o.text("user_handle", d.user_handle).text("authenticator_data", d.authenticator_data);
  o.text("signature", d.signature).text("client_data_json", d.client_data_json).i64("algorithm", d.algorithm);
  if (d.prf) {
    Object prf(o.key("prf"));
    prf.text("first", d.prf->first.view());
    if (d.prf->second) prf.text("second", d.prf->second->view());
  }
  if (d.large_blob) {
    Object blob(o.key("large_blob"));
    if (const auto* data = std::get_if<SecretText>(&d.large_blob->outcome)) blob.text("data", data->view());
    else blob.boolean("written", std::get<bool>(d.large_blob->outcome));
  }
}
void write_members(Object& o, const shape::PasskeyCreated& d) {
  o.text("type", "passkey_created").text("rid", d.rid).u64("item", d.item).text("credential_id", d.credential_id);
  o.text("attestation_object", d.attestation_object).text("authenticator_data", d.authenticator_data);
  o.text("public_key_spki", d.public_key_spki).i64("algorithm", d.algorithm);
  o.text("client_data_json", d.client_data_json);
}
void write_members(Object& o, const shape::Code& d) {
  o.text("type", "code").u64("item", d.item).text("origin", d.origin).text("code", d.code.view());
  o.u64("remaining", d.remaining);
}

}  // namespace

WireError bad(std::string_view message) { return WireError{"bad_request", std::string(message)}; }

Response Response::success(std::string_view message, Data data) {
  return Response{true, "ok", std::string(message), std::move(data)};
}

Response Response::error(std::string_view code, std::string_view message) {
  return Response{false, std::string(code), std::string(message), shape::None{}};
}

SecretText Response::write() const {
  json::SecretWriter out(kInitialAnswerBuffer);
  {
    Object o(out);
    o.boolean("ok", ok).text("code", code).text("message", message);
    Object d(o.key("data"));
    std::visit([&](const auto& shape) { write_members(d, shape); }, data);
  }
  return SecretText(out.take());
}

std::filesystem::path default_socket_path() {
  if (const char* value = std::getenv("TOVREL_BROWSER_SOCKET"); value != nullptr && *value != '\0') return value;
  return paths::data_dir() / "browser.sock";
}

}  // namespace tovrel::browser::wire
