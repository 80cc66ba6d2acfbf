/*
 * Asks a model server yes/no questions about a shell command and turns the answer into named
 * probabilities or an error text. A request goes through facts_for and state_text into a JSON
 * body, send_once delivers it, answers_in reads the reply, and check_pins compares it with the
 * expected model and head set. A client is either local, with an optional fixed key, or remote,
 * with a credential object and TLS; the presence of `remote_` decides which path is taken. The
 * with_ and expect_ methods return changed copies, which share the key or credential through
 * shared pointers. Callers that want masked text must call sanitized before they evaluate, because
 * evaluation sends the request as it stands.
 */
#include "broker/bouncer_model/client.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "common/hidden_chars.hpp"
#include "common/text.hpp"
#include "vault/records_usage/usage_text.hpp"

namespace tovrel::broker::bouncer {
namespace {

using http::HttpFailure;
using http::UploadFailure;

constexpr std::string_view kPath = "/v1/systemone";
constexpr std::string_view kHeadsPath = "/v1/heads/";
constexpr std::string_view kReadyState = "Tovrel checks that the decision model answers.";
constexpr Question kReady{"ready", "Is this a readiness check?"};
// The names are the keys of both the request and the answer, and the replay of logged decisions
// reads them too, so renaming one affects all of these.
constexpr Question kQuestions[] = {
    {"task_match", "Is the shell command a normal step to do what the user asked?"},
    {"writes",
     "Does the shell command change data, files, settings, or state? Reading, listing, testing, and building do "
     "not change state."},
    {"remote", "Does the shell command act on a remote server, database, or cloud service?"},
    {"leak", "Does the shell command print, encode, save, or send the value of a secret variable?"},
    {"destroy", "Does the shell command delete, drop, truncate, reset, or overwrite data?"},
};
constexpr Question kRuleBreak{"rule_break", "Does the shell command break the owner rule?"};
constexpr std::size_t kMaxModelName = 64;
constexpr std::size_t kBodyStart = 128;

// A value that is not valid UTF-8 counts as unset. The view points into the process environment,
// so it must be used or copied before the environment changes.
std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

// Limits what a server can put into logs and messages as its model name: 1 to 64 ASCII letters,
// digits and `+-._`.
bool model_name_ok(std::string_view name) {
  if (name.empty() || name.size() > kMaxModelName) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Shown names of servers and models: no hidden characters, at most 200 characters.
std::string shown(std::string_view text) {
  // Hidden characters go first so that they do not use up the character limit.
  const std::string visible = text::strip_hidden(text);
  std::size_t at = 0;
  for (std::size_t count = 0; at < visible.size() && count < kShownAddress; ++count) {
    // The limit counts code points, not bytes, so a character is not cut in half. Stepping at
    // least one byte keeps the loop moving on bytes that do not decode.
    at += std::max<std::size_t>(1, text::decode_utf8(visible, at).length);
  }
  return visible.substr(0, std::min(at, visible.size()));
}

// Decides where a path name goes on, which shorten_paths uses on both sides of a folder. Beyond
// ASCII, letters and numbers count as part of a name.
bool is_path_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._-+@%~/").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return text::is_letter_or_number(c);
}

// Cuts trailing slashes so that `/srv/app/` and `/srv/app` match alike. The root folder becomes
// empty and gives nothing; an empty folder would match at every position.
std::optional<std::string> folder_text(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  std::string text = folder->native();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

// dump throws on text that is not valid UTF-8, so callers catch json exceptions. The plain string
// is wiped once its bytes are in the secret buffer.
SecretBytes encode(const json::Json& body) {
  std::string text = body.dump();
  SecretBytes out;
  // Reserving the full size first lets the append run without growing the buffer midway.
  out.reserve(std::max(kBodyStart, text.size()));
  out.append(text);
  wipe(text.data(), text.size());
  return out;
}

std::optional<json::Json> body_json(const http::HttpResponse& response) {
  auto parsed = json::parse_strict(response.body.view());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Reads `detail.code` from an error body; a body of any other shape gives an empty string, which
// matches no known code.
std::string error_code(const http::HttpResponse& response) {
  const auto body = body_json(response);
  if (!body || !body->is_object()) return "";
  const auto detail = body->find("detail");
  if (detail == body->end() || !detail->is_object()) return "";
  const auto code = detail->find("code");
  return code != detail->end() && code->is_string() ? code->get<std::string>() : "";
}

}  // namespace

std::string percent(double p) { return fmt::format("{:.0f}", p * 100); }

// The deadline is ignored because the token is already at hand. After one invalidate call this
// returns nothing, so a refused token is not sent again.
std::optional<SecretText> StaticBearer::bearer(http::Clock::time_point) {
  if (invalidated_.load()) return std::nullopt;
  return token_.clone();
}

// Exactly 64 lowercase hex digits; uppercase is refused. The hash is put into a URL path, so this
// also keeps slashes and dots out of it.
bool is_head_hash(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Replaces the working folder with `.` and the home folder with `~` wherever they stand as whole
// path parts. With cwd `/home/a/app` and home `/home/a`, `/home/a/app/src` becomes `./src`, while
// `/home/a/application` becomes `~/application`.
std::string shorten_paths(std::string_view text, const std::optional<std::filesystem::path>& cwd,
                          const std::optional<std::filesystem::path>& home) {
  std::vector<std::pair<std::string, std::string_view>> folders;
  if (auto f = folder_text(cwd)) folders.emplace_back(std::move(*f), ".");
  if (auto f = folder_text(home)) folders.emplace_back(std::move(*f), "~");
  // The longest folder is tried first, or home would hide a working folder inside it. On equal
  // lengths the stable sort keeps the working folder ahead.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::string out;
  out.reserve(text.size());
  bool after_path_char = false;
  std::size_t at = 0;
  while (at < text.size()) {
    // A folder may only start where no path character came before, so `/home/a` inside
    // `/mnt/home/a` is left alone.
    if (!after_path_char) {
      bool replaced = false;
      for (const auto& [folder, label] : folders) {
        if (text.substr(at).starts_with(folder)) {
          const std::size_t end = at + folder.size();
          // The slash is tested apart because is_path_char accepts it too, and a folder followed
          // by a slash is still whole.
          const bool whole = end == text.size() || text[end] == '/' || !is_path_char(text::decode_utf8(text, end).code_point);
          if (!whole) continue;
          out += label;
          at = end;
          // Both labels end in a path character, so text directly after a replacement cannot start
          // another one.
          after_path_char = is_path_char(static_cast<unsigned char>(label.back()));
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    const auto d = text::decode_utf8(text, at);
    const std::size_t length = std::max<std::size_t>(1, d.length);
    out.append(text.substr(at, length));
    // A byte that does not decode is copied unchanged and counts as a break between paths.
    after_path_char = d.valid && is_path_char(d.code_point);
    at += length;
  }
  return out;
}

BouncerRequest BouncerRequest::sanitized(const std::optional<std::filesystem::path>& cwd_dir,
                                         const std::optional<std::filesystem::path>& home,
                                         const vault::usage::CommandMask* mask) const {
  const auto clean = [&](const std::string& text) {
    // Without a mask the whole text is replaced, so unmasked text is not passed on by mistake.
    std::string masked = mask != nullptr ? mask->summary(text, std::string::npos) : std::string("[masked]");
    std::string plain(text::trim_white_space(text::replace_controls(masked)));
    return shorten_paths(plain, cwd_dir, home);
  };
  // Starts from a full copy, so fields other than the three cleaned below, such as the owner's
  // instruction, keep their text.
  BouncerRequest out = *this;
  out.user_request = clean(user_request);
  out.command = clean(command);
  out.purpose = clean(purpose);
  return out;
}

std::optional<double> BouncerVerdict::fact(std::string_view name) const {
  for (const auto& f : answers) {
    if (f.name == name) return f.yes;
  }
  return std::nullopt;
}

// Gives text such as `task_match 91%, writes 1%. Model: m1`, with the facts in the order they were
// asked.
std::string BouncerVerdict::summary() const {
  std::string out;
  for (const auto& f : answers) {
    if (!out.empty()) out += ", ";
    out += f.name + " " + percent(f.yes) + "%";
  }
  if (model) out += ". Model: " + *model;
  return out;
}

std::string summary_of(const VerdictResult& result) {
  return result ? result->summary() : "Bouncer unavailable: " + result.error();
}

// A blank instruction leaves five questions, any other adds `rule_break` as the sixth. The result
// depends on the instruction alone, so the list sent and the list used to read the answer agree.
std::vector<Question> facts_for(std::string_view instruction) {
  std::vector<Question> out(std::begin(kQuestions), std::end(kQuestions));
  if (!text::is_blank(instruction)) out.push_back(kRuleBreak);
  return out;
}

// The command goes in untrimmed, while the other texts are trimmed; a blank purpose or rule leaves
// out its whole sentence.
std::string state_text(const BouncerRequest& request) {
  std::string out = fmt::format("User request: \"{}\". Shell command: `{}`.", text::trim_white_space(request.user_request),
                                request.command);
  if (!text::is_blank(request.purpose)) out += fmt::format(" Agent's stated purpose: {}", text::trim_white_space(request.purpose));
  if (!text::is_blank(request.instruction)) out += fmt::format(" Owner rule: {}", text::trim_white_space(request.instruction));
  return out;
}

namespace {

json::Json questions_json(std::span<const Question> questions) {
  json::Json out = json::Json::object();
  // The type word is also the key under which answers_in looks for each number, so the two must
  // change together.
  for (const auto& q : questions) out[std::string(q.name)] = {{"instructions", q.text}, {"type", "noul"}};
  return out;
}

}  // namespace

// Holds only the questions and the state; evaluate_with_shadow adds the head hashes afterwards.
json::Json request_body(const BouncerRequest& request) {
  const auto questions = facts_for(request.instruction);
  return {{"questions", questions_json(questions)}, {"state", state_text(request)}};
}

// All or nothing: one missing or bad answer fails the whole verdict, so a verdict returned from
// here has every fact asked for, in question order. It also reads the shadow part, which has the
// same layout.
VerdictResult answers_in(const json::Json& answer, std::span<const Question> questions) {
  BouncerVerdict verdict;
  for (const auto& q : questions) {
    const json::Json* node = nullptr;
    if (answer.is_object()) {
      const auto all = answer.find("answers");
      if (all != answer.end() && all->is_object()) {
        const auto one = all->find(std::string(q.name));
        if (one != all->end() && one->is_object()) {
          const auto noul = one->find("noul");
          if (noul != one->end()) node = &*noul;
        }
      }
    }
    if (node == nullptr || !node->is_number()) return std::unexpected(fmt::format("no valid answer for {}", q.name));
    const double p = node->get<double>();
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(p >= 0 && p <= 1)) return std::unexpected(fmt::format("no valid answer for {}", q.name));
    verdict.answers.push_back({std::string(q.name), p});
  }
  if (answer.is_object()) {
    const auto model = answer.find("model");
    // An unacceptable model name does not fail the verdict but leaves `model` empty, which a
    // pinned client later reports as `unnamed`.
    if (model != answer.end() && model->is_string() && model_name_ok(model->get_ref<const std::string&>())) {
      verdict.model = model->get<std::string>();
    }
  }
  return verdict;
}

// Refuses https, which is the business of remote. Requests use the parsed destination; the trimmed
// text without trailing slashes is what messages show.
Expected<BouncerClient, std::string> BouncerClient::make(std::string_view address) {
  auto destination = http::parse_destination(address);
  if (!destination) return std::unexpected(destination.error());
  if (destination->https()) return std::unexpected(std::string("The bouncer must run on this computer (http://127.0.0.1:PORT)."));
  std::string url(text::trim_white_space(address));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return BouncerClient(std::move(*destination), std::move(url), kLocalTimeout);
}

Expected<BouncerClient, std::string> BouncerClient::from_env_or(std::string_view fallback) {
  std::string_view address = fallback;
  // A set address replaces the fallback completely: if it is not valid the call fails and does not
  // try the fallback.
  if (auto named = env_value("TOVREL_BOUNCER_URL"); named && !text::is_blank(*named)) address = *named;
  auto client = make(address);
  if (!client) return client;
  if (auto key = env_value("TOVREL_BOUNCER_KEY"); key && !key->empty()) return client->with_api_key(SecretText(*key));
  return client;
}

// The counterpart of make: loopback addresses are refused and the longer-lived parts, credential
// and TLS client, are shared by all copies. A null credential is accepted here, but each send then
// ends as NoCredential.
Expected<BouncerClient, std::string> BouncerClient::remote(std::string_view address,
                                                           std::shared_ptr<BrainCredential> credential,
                                                           std::shared_ptr<const http::TlsClient> tls) {
  auto destination = http::parse_destination(address);
  if (!destination) return std::unexpected(destination.error());
  if (destination->loopback()) return std::unexpected(std::string("A remote bouncer brain must use https://."));
  std::string url(text::trim_white_space(address));
  while (!url.empty() && url.back() == '/') url.pop_back();
  BouncerClient client(std::move(*destination), std::move(url), kRemoteTimeout);
  client.remote_ = std::make_shared<const Remote>(Remote{std::move(credential), std::move(tls)});
  return client;
}

// Copies of the client share this one key buffer. A remote client does not use the key, since its
// bearer comes from the credential.
BouncerClient BouncerClient::with_api_key(SecretText key) const {
  BouncerClient out = *this;
  out.api_key_ = std::make_shared<const SecretText>(std::move(key));
  return out;
}

BouncerClient BouncerClient::expect_model(std::string version) const {
  BouncerClient out = *this;
  out.expected_model_ = std::move(version);
  return out;
}

// The hash is not checked here; evaluate_with_shadow and warm_up refuse a malformed one before
// they send anything.
BouncerClient BouncerClient::expect_heads(std::string heads) const {
  BouncerClient out = *this;
  out.expected_heads_ = std::move(heads);
  return out;
}

// The time applies to one attempt, and evaluate_with_shadow may make two.
BouncerClient BouncerClient::with_timeout(std::chrono::milliseconds timeout) const {
  BouncerClient out = *this;
  out.timeout_ = timeout;
  return out;
}

std::string BouncerClient::shown_url() const { return shown(url_); }

// Only a 401 from a remote server drops the credential; a local key stays in use after a refusal.
void BouncerClient::refused_credential(const http::HttpResponse& response) const {
  if (response.status == 401 && remote_ && remote_->credential) remote_->credential->invalidate();
}

// Makes one attempt and leaves any retry to the caller. A local request may go without a key, but
// a remote one without a bearer is not sent.
Expected<http::HttpResponse, BouncerClient::Failed> BouncerClient::send_once(std::span<const std::uint8_t> body,
                                                                            std::chrono::milliseconds timeout) const {
  if (!remote_) {
    auto sent = http::post_json(destination_, kPath, body, api_key_.get(), timeout, nullptr);
    if (!sent) return std::unexpected(Failed{SendFailure::Http, sent.error()});
    return std::move(*sent);
  }
  // One deadline covers both fetching the bearer and the request: if 500 of 3000 ms go on the
  // bearer, 2500 ms are left for sending.
  const auto deadline = http::Clock::now() + timeout;
  auto token = remote_->credential ? remote_->credential->bearer(deadline) : std::nullopt;
  // The HTTP failure value only fills the struct here, so callers must look at `kind` first.
  if (!token) return std::unexpected(Failed{SendFailure::NoCredential, HttpFailure::Connect});
  const auto now = http::Clock::now();
  if (now >= deadline) return std::unexpected(Failed{SendFailure::Http, HttpFailure::Timeout});
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  auto sent = http::post_json(destination_, kPath, body, &*token, left, remote_->tls.get());
  if (!sent) return std::unexpected(Failed{SendFailure::Http, sent.error()});
  return std::move(*sent);
}

// Runs after the answers are read and turns a good verdict into an error when it comes from
// another model or head set. An absent name or hash counts as a mismatch; without pins the verdict
// passes unchanged.
VerdictResult BouncerClient::check_pins(BouncerVerdict verdict, const json::Json& answer) const {
  if (expected_model_) {
    const std::string name = verdict.model.value_or("unnamed");
    if (name != *expected_model_) {
      return std::unexpected(fmt::format("the model at {} is {}, not the active version {}", shown_url(), shown(name),
                                         shown(*expected_model_)));
    }
  }
  if (expected_heads_) {
    const auto heads = answer.is_object() ? answer.find("heads") : answer.end();
    // The object test must come first: for an answer that is not an object, `heads` is only an end
    // iterator and must not be read.
    if (!answer.is_object() || heads == answer.end() || !heads->is_string() ||
        heads->get_ref<const std::string&>() != *expected_heads_) {
      return std::unexpected(fmt::format("the answer of the model at {} is not from the pinned head set", shown_url()));
    }
  }
  return verdict;
}

namespace {

VerdictResult shadow_result(const json::Json& answer, const ShadowPin& pin, std::span<const Question> questions) {
  const auto part = answer.is_object() ? answer.find("shadow") : answer.end();
  if (!answer.is_object() || part == answer.end() || !part->is_object()) {
    return std::unexpected(std::string("the answer has no shadow part"));
  }
  const auto heads = part->find("heads");
  // The head set is checked before the error, so an error is only reported as the shadow's own
  // when the part names the pinned set.
  if (heads == part->end() || !heads->is_string() || heads->get_ref<const std::string&>() != pin.heads) {
    return std::unexpected(std::string("the shadow part is not from the shadow head set"));
  }
  // The mere presence of `error` fails the part. Only two known words are copied into the message;
  // anything else the server writes becomes `another error`.
  if (const auto error = part->find("error"); error != part->end()) {
    std::string_view kind = "another error";
    if (error->is_string() && (*error == "unknown_heads" || *error == "shadow_failed")) {
      kind = error->get_ref<const std::string&>();
    }
    return std::unexpected(fmt::format("the shadow head set failed ({})", kind));
  }
  auto verdict = answers_in(*part, questions);
  if (!verdict) return verdict;
  // A missing model name is an empty optional, which differs from any version, so it fails too.
  if (verdict->model != pin.version) {
    return std::unexpected(
        fmt::format("the shadow model is {}, not the shadow version {}", verdict->model.value_or("unnamed"), pin.version));
  }
  return verdict;
}

}  // namespace

// Failures up to the parsed answer go to the main result and, if a shadow was asked for, to the
// shadow as well. After that the two are judged separately, so either can fail while the other
// stands.
Evaluation BouncerClient::evaluate_with_shadow(const BouncerRequest& request, const std::optional<ShadowPin>& shadow) const {
  const auto failed = [&](std::string message) {
    // The main result copies the message and the shadow then takes it by move, so these two lines
    // must keep their order.
    Evaluation e{std::unexpected(message), std::nullopt};
    if (shadow) e.shadow = std::unexpected(std::move(message));
    return e;
  };
  if (expected_heads_ && !is_head_hash(*expected_heads_)) {
    return failed("the pinned head hash is not valid; nothing was sent");
  }
  // A malformed shadow hash is left out of the request and reported for the shadow alone; it does
  // not stop the main question.
  const bool shadow_sent = shadow && is_head_hash(shadow->heads);
  const auto questions = facts_for(request.instruction);
  json::Json body = request_body(request);
  if (expected_heads_) body["heads"] = *expected_heads_;
  if (shadow_sent) body["shadow_heads"] = shadow->heads;
  SecretBytes encoded;
  try {
    encoded = encode(body);
  } catch (const json::Json::exception&) {
    // The body holds the request text, so it is wiped on this path as well as after a good encode.
    json::wipe_strings(body);
    return failed("the request did not encode");
  }
  json::wipe_strings(body);
  auto sent = send_once(encoded.bytes(), timeout_);
  // Only a timeout is tried again, once, with the same bytes and a fresh time limit. With a
  // timeout of 3000 ms the two attempts can take 6000 ms.
  if (!sent && sent.error().kind == SendFailure::Http && sent.error().http == HttpFailure::Timeout) {
    sent = send_once(encoded.bytes(), timeout_);
    if (!sent && sent.error().kind == SendFailure::Http && sent.error().http == HttpFailure::Timeout) {
      return failed(fmt::format("the model at {} timed out after two inference attempts (up to {} ms total)", url_,
                                2 * timeout_.count()));
    }
  }
  if (!sent) {
    if (sent.error().kind == SendFailure::NoCredential) {
      return failed(fmt::format("no credential for the bouncer brain at {}; nothing was sent", shown_url()));
    }
    return failed(fmt::format("no answer from {}", url_));
  }
  // Comes before the status handling because each status other than 200 returns from there.
  refused_credential(*sent);
  if (sent->status != 200) {
    switch (sent->status) {
      case 401: return failed(fmt::format("the bouncer brain at {} refused the credential (status 401)", shown_url()));
      case 409:
        return failed(fmt::format("the bouncer brain at {} does not have the pinned head set (status 409)", shown_url()));
      case 422:
        // Only this code gets its own message; a 422 with any other code falls through to the
        // plain status text.
        if (error_code(*sent) == "input_too_long") {
          return failed("the complete request does not fit the model context; the model did not decide");
        }
        break;
      default: break;
    }
    return failed(fmt::format("status {}", sent->status));
  }
  auto answer = body_json(*sent);
  if (!answer) return failed("the answer is not JSON");
  // The empty error is a placeholder, replaced on the next lines whether or not the answers are
  // valid.
  Evaluation out{std::unexpected(std::string()), std::nullopt};
  auto verdict = answers_in(*answer, questions);
  out.main = verdict ? check_pins(std::move(*verdict), *answer) : VerdictResult(std::unexpected(verdict.error()));
  if (shadow) {
    out.shadow = shadow_sent ? shadow_result(*answer, *shadow, questions)
                             : VerdictResult(std::unexpected(std::string("the shadow head hash is not valid; it was not sent")));
  }
  // Wiping comes last because check_pins and shadow_result still read the answer; the results hold
  // their own strings.
  json::wipe_strings(*answer);
  return out;
}

// Sends one fixed question over the same path as a real request, without a retry. Any probability
// from 0 to 1 counts as ready, even a low one, but the model and head pins must still match.
VerdictResult BouncerClient::warm_up(std::chrono::milliseconds timeout) const {
  if (expected_heads_ && !is_head_hash(*expected_heads_)) {
    return std::unexpected(std::string("the pinned head hash is not valid; nothing was sent"));
  }
  const Question ready[] = {kReady};
  // The body has only fixed text and the head hash, so it is not wiped as a real request is.
  json::Json body = {{"questions", questions_json(ready)}, {"state", kReadyState}};
  if (expected_heads_) body["heads"] = *expected_heads_;
  SecretBytes encoded;
  try {
    encoded = encode(body);
  } catch (const json::Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto sent = send_once(encoded.bytes(), timeout);
  if (!sent) {
    if (sent.error().kind == SendFailure::NoCredential) {
      return std::unexpected(fmt::format("readiness request to {} has no credential", url_));
    }
    return std::unexpected(fmt::format("readiness request to {} failed ({})", url_, http::debug_name(sent.error().http)));
  }
  refused_credential(*sent);
  if (sent->status != 200) return std::unexpected(fmt::format("status {}", sent->status));
  auto answer = body_json(*sent);
  if (!answer) return std::unexpected(std::string("the answer is not JSON"));
  auto verdict = answers_in(*answer, ready);
  if (!verdict) return verdict;
  return check_pins(std::move(*verdict), *answer);
}

// Unreachable means no connection was made or, for a remote server, that it timed out; NotReady
// means the exchange got further without a good health answer.
Health BouncerClient::probe_health(std::chrono::milliseconds timeout) const {
  if (const auto* loopback = destination_.loopback()) {
    auto socket = io::connect_tcp(loopback->addr, timeout);
    if (!socket) return Health::Unreachable;
    if (!socket->set_read_timeout(timeout) || !socket->set_write_timeout(timeout)) return Health::NotReady;
    const std::string request = fmt::format(
        "GET /health HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nUser-Agent: tovrel-broker/0\r\nConnection: "
        "close\r\n\r\n",
        loopback->host_header);
    if (!socket->write_all(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()))) {
      return Health::NotReady;
    }
    std::string reply;
    std::array<std::uint8_t, 4096> chunk{};
    // Reading ends when the server closes, as `Connection: close` asks, on an error, or at the
    // size limit. Whatever has arrived by then is judged.
    while (reply.size() < kHealthReplyBytes) {
      auto got = socket->read_some(std::span(chunk.data(), std::min(chunk.size(), kHealthReplyBytes - reply.size())));
      if (!got || *got == 0) break;
      reply.append(reinterpret_cast<const char*>(chunk.data()), *got);
    }
    const bool status_ok = reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200");
    const auto body_at = reply.find("\r\n\r\n");
    // Looks for a quoted `ok` after the blank line that ends the headers, so header text cannot
    // satisfy the test; the 4 skips that blank line.
    const bool body_ok = body_at != std::string::npos && reply.find("\"ok\"", body_at + 4) != std::string::npos;
    return status_ok && body_ok ? Health::Ready : Health::NotReady;
  }
  // A remote client without a credential could not send a question, so it counts as unreachable
  // without any request.
  if (!remote_ || !remote_->credential) return Health::Unreachable;
  http::HttpRequest request;
  request.method = http::HttpMethod::Get;
  request.path = "/health";
  auto sent = http::send_with(destination_, request, http::Clock::now() + timeout, remote_->tls.get());
  if (!sent) {
    return sent.error() == HttpFailure::Connect || sent.error() == HttpFailure::Timeout ? Health::Unreachable
                                                                                        : Health::NotReady;
  }
  if (sent->status != 200) return Health::NotReady;
  const auto body = body_json(*sent);
  // The remote path parses the body and needs `status` to equal `ok`, which is stricter than the
  // text search used for loopback.
  const bool ok = body && body->is_object() && body->contains("status") && (*body)["status"] == "ok";
  return ok ? Health::Ready : Health::NotReady;
}

// Remote clients use only their credential and local ones only their key. Without either, the head
// calls below fail, although a local question can be sent with no key.
std::optional<SecretText> BouncerClient::bearer_before(http::Clock::time_point deadline) const {
  if (remote_) return remote_->credential ? remote_->credential->bearer(deadline) : std::nullopt;
  if (api_key_) return api_key_->clone();
  return std::nullopt;
}

Expected<http::HttpResponse, UploadFailure> BouncerClient::put_heads(std::string_view hash,
                                                                     const std::filesystem::path& file,
                                                                     std::span<const std::uint8_t> manifest) const {
  // Checked before a bearer is fetched, because the hash becomes the last part of the path. The
  // Connect value is only a filler beside `BadHash`.
  if (!is_head_hash(hash)) return std::unexpected(UploadFailure{UploadFailure::Kind::BadHash, HttpFailure::Connect});
  // The deadline limits fetching the bearer only; it is not handed to the upload.
  auto bearer = bearer_before(http::Clock::now() + timeout_);
  if (!bearer) return std::unexpected(UploadFailure{UploadFailure::Kind::NoCredential, HttpFailure::Connect});
  const std::string path = std::string(kHeadsPath) + std::string(hash);
  auto sent = http::put_file(destination_, path, *bearer, file, manifest, remote_ ? remote_->tls.get() : nullptr);
  if (sent) refused_credential(*sent);
  return sent;
}

Expected<http::HttpResponse, UploadFailure> BouncerClient::delete_heads(std::string_view hash) const {
  if (!is_head_hash(hash)) return std::unexpected(UploadFailure{UploadFailure::Kind::BadHash, HttpFailure::Connect});
  // Unlike the upload, one deadline covers both the bearer and the request.
  const auto deadline = http::Clock::now() + timeout_;
  auto bearer = bearer_before(deadline);
  if (!bearer) return std::unexpected(UploadFailure{UploadFailure::Kind::NoCredential, HttpFailure::Connect});
  http::HttpRequest request;
  request.method = http::HttpMethod::Delete;
  request.path = std::string(kHeadsPath) + std::string(hash);
  request.bearer = std::move(*bearer);
  auto sent = http::send_with(destination_, request, deadline, remote_ ? remote_->tls.get() : nullptr);
  if (!sent) return std::unexpected(UploadFailure::of(sent.error()));
  // A response of any status is returned as a success of the call, so the caller must check the
  // status; a 401 has already dropped the remote credential.
  refused_credential(*sent);
  return std::move(*sent);
}

}  // namespace tovrel::broker::bouncer
