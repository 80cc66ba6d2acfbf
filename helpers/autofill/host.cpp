/*
 * Runs one AutoFill request from a JSON line on in_fd and writes screens, logs and the outcome as
 * JSON lines to out_fd. The helpers at the top turn JSON into the model's request types and its
 * views and outcomes back into JSON. run_host builds the store, the coordinator and the model,
 * picks the model's start method by the "entry" field, and then feeds it presses until the outcome
 * is out or the input ends. The outcome passes through the finish callback, which sets a flag and
 * writes to a pipe so that the press loop wakes up.
 */
#include "helpers/autofill/host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "helpers/autofill/views.hpp"
#include "helpers/bridge_shared/bridge.hpp"
#include "helpers/helper_shared/protocol.hpp"

namespace tovrel::helpers::autofill {

namespace {

using json::Json;

// Keeps the order of the input. An entry without a type reads as -1 and is left out, so the result
// can be shorter than the input, or empty.
std::vector<std::string> domains_of(const Json& identifiers) {
  std::vector<std::string> out;
  if (!identifiers.is_array()) return out;
  for (const auto& id : identifiers) {
    if (!id.is_object()) continue;
    const int type = id.value("type", -1);
    // Domains and URLs only, exactly as given; app identifiers are skipped.
    if ((type == 0 || type == 1) && id.contains("identifier") && id["identifier"].is_string())
      out.push_back(id["identifier"].get<std::string>());
  }
  return out;
}

// A missing, non-string or undecodable value gives empty bytes, so the result does not tell these
// cases from a value that is really empty.
ByteString bytes_of(const Json& v) {
  if (!v.is_string()) return {};
  auto decoded = codec::base64_decode(v.get<std::string>());
  return decoded ? *decoded : ByteString{};
}

// salt1 decides whether there are values at all. A null salt2 counts as absent and leaves the
// second value unset.
std::optional<PrfValues> prf_values(const Json& v) {
  if (!v.is_object() || !v.contains("salt1")) return std::nullopt;
  PrfValues values{bytes_of(v["salt1"]), std::nullopt};
  if (v.contains("salt2") && !v["salt2"].is_null()) values.second = bytes_of(v["salt2"]);
  return values;
}

AssertionExtensionRequest extension_input(const Json& input) {
  AssertionExtensionRequest out;
  if (!input.is_object()) return out;
  if (input.contains("prf") && input["prf"].is_object()) {
    const Json& prf = input["prf"];
    PrfRequest request;
    // A prf object without usable input values still sets out.prf, so the request for the
    // extension itself is not lost.
    if (prf.contains("input_values")) request.all = prf_values(prf["input_values"]);
    // The keys are credential ids in base64, decoded to serve as map keys. An entry without salt1
    // is dropped.
    if (prf.contains("per_credential") && prf["per_credential"].is_object())
      for (auto it = prf["per_credential"].begin(); it != prf["per_credential"].end(); ++it)
        if (auto values = prf_values(it.value())) request.by_credential[bytes_of(it.key())] = *values;
    out.prf = std::move(request);
  }
  if (input.contains("large_blob") && input["large_blob"].is_object()) {
    const Json& blob = input["large_blob"];
    // An unset optional inside the request means read, and set bytes mean write. Another
    // operation, or a write without data, leaves large_blob unset.
    if (blob.value("operation", "") == "read") out.large_blob = LargeBlobRequest{std::nullopt};
    if (blob.value("operation", "") == "write" && blob.contains("data")) out.large_blob = LargeBlobRequest{bytes_of(blob["data"])};
  }
  return out;
}

Json screen_json(const SheetView& sheet) {
  Json sections = Json::array();
  for (const auto& s : sheet.sections) {
    // Started as arrays, so that a section without rows or controls shows [] and not null.
    Json rows = Json::array(), controls = Json::array();
    for (const auto& r : s.rows) rows.push_back({{"icon", r.icon}, {"title", r.title}, {"detail", r.detail}, {"action", r.action}});
    for (const auto& c : s.controls) controls.push_back({{"label", c.label}, {"action", c.action}});
    sections.push_back({{"header", s.header}, {"rows", rows}, {"controls", controls}});
  }
  Json buttons = Json::array();
  for (const auto& b : sheet.buttons) buttons.push_back({{"label", b.label}, {"role", b.role}, {"action", b.action}});
  return {{"label", sheet.label}, {"lines", sheet.lines}, {"busy", sheet.busy}, {"sections", sections},
          {"picker", sheet.picker}, {"name_field", sheet.name_field}, {"buttons", buttons}};
}

Json outcome_json(const ProviderOutcome& outcome) {
  // The last branch takes whatever alternative is not named above it: a new one in ProviderOutcome
  // would compile and be reported as cancelled until it gets a branch of its own. Byte fields go
  // out as base64, since a JSON string cannot hold arbitrary bytes.
  return std::visit(
      [](const auto& o) -> Json {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, outcome::Password>)
          return {{"type", "password"}, {"user", o.user}, {"password", std::string(o.password.view())}};
        else if constexpr (std::is_same_v<T, outcome::OneTimeCode>)
          return {{"type", "one_time_code"}, {"code", std::string(o.code.view())}};
        else if constexpr (std::is_same_v<T, outcome::PasskeyAssertion>)
          return {{"type", "passkey_assertion"}, {"rp_id", o.rp_id},
                  {"credential_id", codec::base64_encode(o.assertion.credential_id)},
                  {"user_handle", codec::base64_encode(o.assertion.user_handle)},
                  {"authenticator_data", codec::base64_encode(o.assertion.authenticator_data)},
                  {"signature", codec::base64_encode(o.assertion.signature)},
                  {"client_data_hash", codec::base64_encode(o.client_data_hash)}};
        else if constexpr (std::is_same_v<T, outcome::PasskeyRegistration>)
          return {{"type", "passkey_registration"}, {"rp_id", o.rp_id},
                  {"credential_id", codec::base64_encode(o.registration.credential_id)},
                  {"attestation_object", codec::base64_encode(o.registration.attestation_object)}};
        else if constexpr (std::is_same_v<T, outcome::Failed>)
          return {{"type", "failed"}, {"code", o.code}};
        else if constexpr (std::is_same_v<T, outcome::Configured>)
          return {{"type", "configured"}};
        else
          return {{"type", "cancelled"}, {"code", kErrorUserCancelled}};
      },
      outcome);
}

// The single writer of a run. The coordinator's workers log from their own threads while the
// request's thread writes too, and the mutex keeps their lines from mixing.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  void line(const Json& j) {
    std::lock_guard lock(mutex_);
    (void)write_fd_all(fd_, j.dump() + "\n");  // a host whose reader is gone has no one to tell
  }

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace

int run_host(const std::string& executable_path, int in_fd, int out_fd) {
  Output out(out_fd);
  // Cuts three path parts: /Applications/T.app/Contents/PlugIns/A.appex/Contents/MacOS/A becomes
  // /Applications/T.app/Contents/PlugIns/A.appex.
  const std::string bundle = [&] {
    std::string p = executable_path;
    for (int i = 0; i < 3; ++i) p = p.substr(0, p.rfind('/'));
    return p;
  }();
  auto container = bridge::app_group_container();
  // Without the app group container the store is still built, on a path under /nonexistent, and
  // the request goes on.
  auto store = make_file_identity_store((container ? *container : std::string("/nonexistent")) + "/autofill-identities.json");
  const auto log_line = [&out](const std::string& text) { out.line({{"log", text}}); };
  // Declared after `out`, so that its destructor, which joins the workers, runs while their log
  // lines can still be written.
  IdentityCoordinator identities(*store, log_line);

  std::mutex mutex;
  bool finished = false;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return 1;
  // The outcome line is written before the flag is set, so the press loop cannot end the run ahead
  // of it. The flag and the wake byte are set under one lock: once poll reports the byte, the loop
  // finds the flag true. The byte is not read back, so later polls return at once as well.
  auto finish = [&](ProviderOutcome outcome) {
    out.line({{"outcome", outcome_json(outcome)}});
    std::lock_guard lock(mutex);
    finished = true;
    const char one = 1;
    (void)!::write(wake[1], &one, 1);  // the reader only needs to wake once
  };
  auto open_app = [&out, bundle] {
    // If the marker is missing, rfind gives npos and the whole bundle path remains; a path ending
    // in .appex then fails the .app test and nothing is sent.
    const std::string app = bundle.substr(0, bundle.rfind("/Contents/PlugIns/"));
    if (app.ends_with(".app")) out.line({{"open_app", app}});
  };
  // The model comes after the flag, pipe and coordinator that its callbacks refer to, and is
  // therefore destroyed before them.
  ProviderModel model(finish, bridge_client(bundle), identities, open_app, log_line);
  model.set_observer([&out](const ModelView& view) { out.line({{"screen", screen_json(render(view))}}); });

  LineReader reader(in_fd, bridge::kMaxRequestBytes);
  auto first = reader.next();
  // A missing, overlong or malformed first line ends in the same failed outcome and the return
  // value 1, before the model has started. The error made here only marks the failure; its text is
  // not used.
  auto request = first && !first->too_long ? json::parse_strict(first->text) : Result<Json>(fail("x", "x"));
  if (!request || !request->is_object()) {
    out.line({{"outcome", {{"type", "failed"}, {"code", kErrorFailed}}}});
    return 1;
  }
  const Json& r = *request;
  const std::string entry = r.value("entry", "");
  // A named object because params may refer to it until the function ends. A missing or misshapen
  // "request" then reads as one without fields, and the lookups below take their defaults.
  const Json empty = Json::object();
  const Json& params = r.contains("request") && r["request"].is_object() ? r["request"] : empty;
  // Goes through finish like the model's own outcomes, so the press loop stops at its first check
  // and run_host returns 0. The error code is in the outcome line, not in the return value.
  auto cancel_now = [&](int code) { finish(outcome::Failed{code}); };

  if (entry == "prepare_credential_list") {
    model.start_list(domains_of(r.value("service_identifiers", Json::array())), ChoiceKind::password);
  } else if (entry == "prepare_one_time_code_list") {
    model.start_list(domains_of(r.value("service_identifiers", Json::array())), ChoiceKind::one_time_code);
  } else if (entry == "prepare_passkey_list") {
    AssertionRequest a{params.value("rp_id", ""), bytes_of(params.value("client_data_hash", Json())), {},
                       extension_input(params.value("extension_input", Json()))};
    for (const auto& id : params.value("allowed", Json::array())) a.allowed.push_back(bytes_of(id));
    model.start_passkey_list(domains_of(r.value("service_identifiers", Json::array())), std::move(a));
  } else if (entry == "provide_credential") {
    const int type = params.value("type", -1);
    const Json identity = params.value("identity", Json::object());
    const std::string kind = identity.value("kind", "");
    // Stays unset when the identity names no record, which keeps that case apart from an empty
    // string.
    std::optional<std::string> record;
    if (identity.contains("record") && identity["record"].is_string()) record = identity["record"].get<std::string>();
    // The type number and the identity's kind have to agree: 0 with password, 3 with
    // one_time_code, 1 with passkey.
    if (type == 0 && kind == "password") {
      // The single identifier is wrapped in an array so that domains_of can read it. A missing one
      // becomes null, which gives no domains.
      model.start_direct(record, identity.value("user", ""), domains_of(Json::array({identity.value("service_identifier", Json())})),
                         ChoiceKind::password);
    } else if (type == 3 && kind == "one_time_code") {
      model.start_direct(record, identity.value("label", ""), domains_of(Json::array({identity.value("service_identifier", Json())})),
                         ChoiceKind::one_time_code);
    } else if (type == 1 && kind == "passkey") {
      const ByteString credential = bytes_of(identity.value("credential_id", Json()));
      // The allowed list holds just the credential that was picked, unlike the passkey list above,
      // which takes the ids from the request.
      AssertionRequest a{identity.value("rp_id", ""), bytes_of(params.value("client_data_hash", Json())), {credential},
                         extension_input(params.value("extension_input", Json()))};
      model.start_direct_passkey(record, credential, identity.value("user_name", ""), std::move(a));
    } else if (type == 0 || type == 1 || type == 3) {
      // A known type with the wrong kind, such as 1 with "password", ends here; an unknown or
      // missing type falls to the general error below.
      cancel_now(kErrorIdentityNotFound);
    } else {
      cancel_now(kErrorFailed);
    }
  } else if (entry == "passkey_registration") {
    const Json identity = params.value("identity", Json::object());
    if (identity.value("kind", "") != "passkey") {
      cancel_now(kErrorFailed);
    } else {
      RegistrationRequest reg{identity.value("rp_id", ""), identity.value("user_name", ""),
                              bytes_of(identity.value("user_handle", Json())), bytes_of(params.value("client_data_hash", Json())),
                              {}, {}, false};
      // Values that are not integers are dropped, so the list may end up empty.
      for (const auto& a : params.value("algorithms", Json::array()))
        if (a.is_number_integer()) reg.algorithms.push_back(a.get<std::int64_t>());
      for (const auto& e : params.value("excluded", Json::array())) reg.excluded.push_back(bytes_of(e));
      const Json input = params.value("extension_input", Json::object());
      // Only the value "required" sets the flag. Any other support value, or an input of another
      // kind, leaves it false.
      reg.needs_large_blob = input.is_object() && input.value("kind", "") == "registration" &&
                             input.contains("large_blob") && input["large_blob"].value("support", "") == "required";
      model.start_registration(std::move(reg));
    }
  } else if (entry == "extension_configuration") {
    model.start_configuration();
  } else if (entry == "provide_without_interaction" || entry == "register_without_interaction") {
    // Nothing leaves the vault without the sheet and the owner check.
    cancel_now(kErrorInteractionRequired);
  } else {
    cancel_now(kErrorFailed);
  }

  // The owner's presses, until the request has its outcome or the input ends.
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (finished) break;
    }
    // Lines that the reader has already buffered must be taken first: poll looks at the descriptor
    // alone and could wait without end while a press lies in the buffer.
    if (!reader.has_line()) {
      pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // There is no time limit, so an outcome that arrives while the owner does nothing ends the
      // wait through the pipe. An interrupted poll also goes back to the check of the flag.
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) continue;
    }
    auto line = reader.next();
    // The end of the input counts as the owner closing the sheet.
    if (!line) {
      model.dismissed();
      break;
    }
    auto press = json::parse_strict(line->text);
    // A line that is not a JSON object is passed over without an answer, and the loop waits for
    // the next one.
    if (!press || !press->is_object()) continue;
    if (press->contains("dismiss")) {
      model.dismissed();
      break;
    }
    // The view is fetched anew for each press, so the press is matched with the screen of this
    // moment. One that perform turns down is echoed as "refused", and the request stays open.
    if (press->contains("press") && (*press)["press"].is_string())
      if (!perform(model, model.view(), (*press)["press"].get<std::string>())) out.line({{"refused", (*press)["press"]}});
  }
  return 0;
}

}  // namespace tovrel::helpers::autofill
