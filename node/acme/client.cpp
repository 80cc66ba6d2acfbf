/*
 * Obtains a certificate for one DNS name from an ACME authority through the http-01 challenge, and
 * builds the HTTP answer that proves control of the name. obtain_inner fetches the directory, then
 * registers the account, places, authorizes and finalizes the order, and downloads the chain,
 * leaving at the first error. Session signs and sends the requests after the directory, carrying
 * the account URL and latest nonce between them, while CaOrigin holds them to the directory's
 * host. Challenges passes the token and its key authorization under a mutex, so http01_answer can
 * read them while obtain_inner waits.
 */
#include "node/acme/client.hpp"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "net/address.hpp"
#include "node/certs/public_cert.hpp"

namespace tovrel::node::acme {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// The one problem type that Session::post answers by signing the same payload again with another
// nonce; other refusals end the request.
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Returning std::unexpected rather than an AcmeResult lets the same helper serve functions whose
// success types differ.
std::unexpected<AcmeError> unexpected(std::string text) {
  return std::unexpected(AcmeError::of(AcmeError::Kind::Unexpected, std::move(text)));
}

// --- Records read from the authority's answers: duplicate members, wrong types and missing
// required members are refused; unknown members are skipped.
using Read = std::expected<void, std::string>;

Read type_error(std::string_view member, std::string_view expected, std::string_view record) {
  return std::unexpected(fmt::format("invalid type for `{}`, expected {} in struct {}", member, expected, record));
}

// Returns a pointer into `object`, or null when the member is absent. `fault` is written only for
// a duplicate, and the pointer can be non-null then too, so callers test `fault` before they use
// the pointer.
const json* field(const json& object, std::string_view key, std::string_view record, Read& fault) {
  if (tovrel::json::repeated(object, key)) fault = std::unexpected(fmt::format("duplicate field `{}` in struct {}", key, record));
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An absent optional member leaves `out` empty and succeeds. A member that is present with a JSON
// null is still a type error, even when it is not required: `"certificate": null` makes the whole
// order unreadable.
Read text(const json& object, std::string_view key, std::string_view record, std::optional<std::string>& out,
          bool required) {
  Read fault;
  const json* v = field(object, key, record, fault);
  // A std::expected is false when it holds an error, so this returns the duplicate fault and lets
  // a good read go on.
  if (!fault) return fault;
  if (v == nullptr) {
    if (required) return std::unexpected(fmt::format("missing field `{}` in struct {}", key, record));
    return {};
  }
  if (!v->is_string()) return type_error(key, "a string", record);
  out = v->get<std::string>();
  return {};
}

// Parses with repeats marked rather than silently merged, which is what lets field() report a
// duplicate later. A top level that is an array, string or number is refused here, so the readers
// start from an object.
std::expected<json, std::string> object_of(std::string_view body, std::string_view record) {
  auto parsed = tovrel::json::parse_marking_repeats(body);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) return std::unexpected(fmt::format("invalid type: expected struct {}", record));
  return std::move(*parsed);
}

struct Directory {
  std::string new_nonce, new_account, new_order;
};
struct Problem {
  std::string type, detail;
};
struct Challenge {
  std::string type, url, token;
  std::optional<Problem> error;
};
struct Authorization {
  std::string status;
  std::vector<Challenge> challenges;
};
// `certificate` stays empty until the authority sends its URL, so a status of valid alone does not
// prove there is something to download.
struct Order {
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::optional<std::string> certificate;
};

// Both members are optional and become empty strings when absent. An empty type cannot equal
// kBadNonce, so an anonymous problem does not trigger a retry. The object check matters for the
// nested `error` of a challenge, which has not passed through object_of.
std::expected<Problem, std::string> read_problem(const json& o) {
  if (!o.is_object()) return std::unexpected(std::string("invalid type: expected struct Problem"));
  std::optional<std::string> type, detail;
  if (auto r = text(o, "type", "Problem", type, false); !r) return std::unexpected(r.error());
  if (auto r = text(o, "detail", "Problem", detail, false); !r) return std::unexpected(r.error());
  return Problem{type.value_or(""), detail.value_or("")};
}

std::expected<Directory, std::string> read_directory(const json& o) {
  std::optional<std::string> a, b, c;
  if (auto r = text(o, "newNonce", "Directory", a, true); !r) return std::unexpected(r.error());
  if (auto r = text(o, "newAccount", "Directory", b, true); !r) return std::unexpected(r.error());
  if (auto r = text(o, "newOrder", "Directory", c, true); !r) return std::unexpected(r.error());
  return Directory{*a, *b, *c};
}

std::expected<Order, std::string> read_order(const json& o) {
  Order order;
  std::optional<std::string> status, finalize;
  if (auto r = text(o, "status", "Order", status, true); !r) return std::unexpected(r.error());
  if (auto r = text(o, "finalize", "Order", finalize, true); !r) return std::unexpected(r.error());
  if (auto r = text(o, "certificate", "Order", order.certificate, false); !r) return std::unexpected(r.error());
  Read fault;
  const json* list = field(o, "authorizations", "Order", fault);
  if (!fault) return std::unexpected(fault.error());
  // An order without `authorizations` is read as one with an empty list, and obtain_inner then
  // goes straight to finalizing it.
  if (list != nullptr) {
    if (!list->is_array()) return std::unexpected(type_error("authorizations", "a sequence", "Order").error());
    for (const auto& url : *list) {
      if (!url.is_string()) return std::unexpected(type_error("authorizations", "a string", "Order").error());
      order.authorizations.push_back(url.get<std::string>());
    }
  }
  order.status = *status;
  order.finalize = *finalize;
  return order;
}

std::expected<Authorization, std::string> read_authorization(const json& o) {
  Authorization authz;
  std::optional<std::string> status;
  if (auto r = text(o, "status", "Authorization", status, true); !r) return std::unexpected(r.error());
  authz.status = *status;
  Read fault;
  const json* list = field(o, "challenges", "Authorization", fault);
  if (!fault) return std::unexpected(fault.error());
  // A missing list gives an authorization with no challenges. That is enough when its status is
  // valid; otherwise Session::authorize reports that there is no http-01 challenge.
  if (list == nullptr) return authz;
  if (!list->is_array()) return std::unexpected(type_error("challenges", "a sequence", "Authorization").error());
  for (const auto& c : *list) {
    if (!c.is_object()) return std::unexpected(std::string("invalid type: expected struct Challenge"));
    std::optional<std::string> type, url, token;
    if (auto r = text(c, "type", "Challenge", type, true); !r) return std::unexpected(r.error());
    if (auto r = text(c, "url", "Challenge", url, true); !r) return std::unexpected(r.error());
    if (auto r = text(c, "token", "Challenge", token, false); !r) return std::unexpected(r.error());
    Challenge challenge{*type, *url, token.value_or(""), std::nullopt};
    const json* error = field(c, "error", "Challenge", fault);
    if (!fault) return std::unexpected(fault.error());
    // Here a null counts as no error, unlike the string members read by text(), where null is
    // refused.
    if (error != nullptr && !error->is_null()) {
      auto problem = read_problem(*error);
      if (!problem) return std::unexpected(problem.error());
      challenge.error = std::move(*problem);
    }
    authz.challenges.push_back(std::move(challenge));
  }
  return authz;
}

// The view points into the response's own body, so it must not outlive `r`. obtain_inner copies
// the chain into a string for that reason.
std::string_view body_text(const http::HttpResponse& r) {
  return {reinterpret_cast<const char*>(r.body.bytes().data()), r.body.size()};
}

// Parses the body as an object and hands it to `reader`. Faults from either step are prefixed with
// the HTTP status, as in "200 missing field `status` in struct Order", so a log line shows which
// kind of answer could not be read.
template <class Record, class Reader>
AcmeResult<Record> json_of(const http::HttpResponse& answer, std::string_view record, Reader reader) {
  auto object = object_of(body_text(answer), record);
  if (!object) return unexpected(fmt::format("{} {}", answer.status, object.error()));
  auto read = reader(*object);
  if (!read) return unexpected(fmt::format("{} {}", answer.status, read.error()));
  return std::move(*read);
}

// Destinations match only within the same kind: https with https, or loopback with loopback by
// host header. A mixed pair is false, so a directory read over https cannot send later requests to
// a loopback address.
bool same_destination(const http::DestinationUrl& a, const http::DestinationUrl& b) {
  if (a.https() != nullptr && b.https() != nullptr) return *a.https() == *b.https();
  if (a.loopback() != nullptr && b.loopback() != nullptr) return a.loopback()->host_header == b.loopback()->host_header;
  return false;
}

// Why the CA's host gave no answer, with the settings that point this computer at a CA
// that it reaches and trusts: without them the line would say only that it failed.
AcmeError unreachable(http::HttpFailure failure, std::string_view host) {
  const std::string named = shown(host, 100);
  AcmeError error = AcmeError::of(AcmeError::Kind::Unreachable);
  switch (failure) {
    case http::HttpFailure::Certificate:
    case http::HttpFailure::Tls:
      error.text = failure == http::HttpFailure::Certificate
                       ? fmt::format("{} showed a certificate that this computer does not trust", named)
                       : fmt::format("the TLS handshake with {} failed", named);
      error.fix = fmt::format("{} names a PEM file of the roots to trust, {} the directory of the CA", kRootsVariable,
                              kDirectoryVariable);
      return error;
    case http::HttpFailure::Connect:
    case http::HttpFailure::Timeout:
      error.text = failure == http::HttpFailure::Connect ? fmt::format("no connection to {}", named)
                                                         : fmt::format("{} did not answer in time", named);
      error.fix = fmt::format("{} names the directory of a CA that this computer reaches", kDirectoryVariable);
      return error;
    case http::HttpFailure::Protocol:
    // These failures leave the switch for the general line below and carry no `fix`, since neither
    // setting would cure a malformed or oversized answer.
    case http::HttpFailure::TooLarge: break;
  }
  error.text = fmt::format("{} gave no HTTP answer ({})", named, http::debug_name(failure));
  return error;
}

// Remembers the destination of the directory URL and refuses URLs that lead elsewhere. The
// authority's answers supply the later URLs, so without this check an answer could steer signed
// requests to another host.
class CaOrigin {
 public:
  explicit CaOrigin(http::DestinationUrl destination) : destination_(std::move(destination)) {}

  AcmeResult<SplitUrl> split(std::string_view url) const {
    auto parts = split_url(url);
    if (!parts) return std::unexpected(parts.error());
    if (!same_destination(parts->destination, destination_)) {
      return unexpected("a URL that is not on the CA's own host: " + shown(url, 100));
    }
    return parts;
  }
  AcmeResult<void> check(const std::vector<std::string>& urls) const {
    for (const auto& url : urls) {
      if (auto ok = split(url); !ok) return std::unexpected(ok.error());
    }
    return {};
  }

 private:
  http::DestinationUrl destination_;
};

// Splits and checks the URL itself, even if the caller has already done so, so no request leaves
// through here unchecked. An HTTP status such as 404 is still a successful result; only a
// transport failure becomes an error. The deadline starts afresh with each call.
AcmeResult<http::HttpResponse> exchange(const http::TlsClient& tls, const CaOrigin& origin, std::string_view url,
                                        http::HttpMethod method, std::optional<std::string> body,
                                        std::optional<std::string_view> accept) {
  auto parts = origin.split(url);
  if (!parts) return std::unexpected(parts.error());
  http::HttpRequest request;
  request.method = method;
  request.path = parts->path;
  if (accept) request.headers.emplace_back("Accept", std::string(*accept));
  if (body) request.body = std::pair(http::BodyKind::Jose, SecretBytes(codec::as_bytes(*body)));
  auto answer = http::send_with(parts->destination, request, Clock::now() + kRequestDeadline, &tls);
  if (!answer) return std::unexpected(unreachable(answer.error(), parts->destination.host_header()));
  return std::move(*answer);
}

// Keeps `options` and `tls` by reference, so both must outlive the session. `kid_` and `nonce_`
// have no lock: use a session from one thread. The stop flag is atomic and may be set from
// another.
class Session {
 public:
  Session(const AcmeOptions& options, const http::TlsClient& tls, CaOrigin origin, Directory directory, AccountKey key,
          std::shared_ptr<std::atomic<bool>> stop)
      : options_(options),
        tls_(tls),
        origin_(std::move(origin)),
        directory_(std::move(directory)),
        key_(std::move(key)),
        stop_(std::move(stop)) {}

  const CaOrigin& origin() const { return origin_; }
  // Call this after the new-account request and before the others. Until then `kid_` is empty, as
  // the account has no URL yet; ACME names the account by this URL in later requests.
  void set_kid(std::string kid) { kid_ = std::move(kid); }

  // An empty `payload` asks to read the resource, which ACME calls POST-as-GET, while
  // json::object() sends `{}`, a real payload. The two are not interchangeable: the second is what
  // starts a challenge.
  AcmeResult<http::HttpResponse> post(std::string_view url, const std::optional<json>& payload,
                                      std::optional<std::string_view> accept = std::nullopt) {
    if (stopped()) return std::unexpected(AcmeError::of(AcmeError::Kind::Stopped));
    for (int attempt = 0;; ++attempt) {
      auto nonce = take_nonce();
      if (!nonce) return std::unexpected(nonce.error());
      auto body = key_.sign(url, *nonce, kid_, payload);
      if (!body) return std::unexpected(body.error());
      auto answer = exchange(tls_, origin_, url, http::HttpMethod::Post, std::move(*body), accept);
      if (!answer) return std::unexpected(answer.error());
      // Saved before the status is looked at, because error answers carry a nonce too. After a
      // badNonce refusal the second attempt signs with the nonce that came with that refusal.
      if (auto next = answer->header("Replay-Nonce")) nonce_ = std::string(*next);
      if (answer->status < 400) return answer;
      Problem problem;
      // A body that is not a readable problem leaves `problem` empty, and the refusal then carries
      // just the status.
      if (auto object = object_of(body_text(*answer), "Problem")) {
        if (auto read = read_problem(*object)) problem = std::move(*read);
      }
      // One retry at most: attempt 0 may continue, while a second badNonce at attempt 1 is
      // returned as Refused.
      if (attempt == 0 && problem.type == kBadNonce) {
        if (stopped()) return std::unexpected(AcmeError::of(AcmeError::Kind::Stopped));
        continue;
      }
      AcmeError refused = AcmeError::of(AcmeError::Kind::Refused, shown(problem.detail, 200));
      refused.problem_type = problem.type;
      refused.status = answer->status;
      return std::unexpected(std::move(refused));
    }
  }

  // Fetches first and waits afterwards, so an order that is already valid returns without delay.
  // With poll_attempts at 3 and a status that stays processing, it makes three fetches, each
  // followed by a wait, then returns TimedOut. Zero attempts give TimedOut with no request.
  AcmeResult<Order> poll_order(std::string_view url) {
    if (options_.poll_attempts == 0) return std::unexpected(AcmeError::of(AcmeError::Kind::TimedOut));
    for (std::uint32_t polls = 0;;) {
      auto answer = post(url, std::nullopt);
      if (!answer) return std::unexpected(answer.error());
      auto order = json_of<Order>(*answer, "Order", read_order);
      if (!order) return order;
      if (order->certificate) {
        if (auto ok = origin_.split(*order->certificate); !ok) return std::unexpected(ok.error());
      }
      if (order->status == "valid") return order;
      // Still moving towards valid, so keep polling. Another status, such as invalid, ends the
      // order at once instead of using up the attempts.
      if (order->status != "processing" && order->status != "pending" && order->status != "ready") {
        return unexpected("the order is " + order->status);
      }
      if (auto waited = wait(); !waited) return std::unexpected(waited.error());
      if (++polls >= options_.poll_attempts) return std::unexpected(AcmeError::of(AcmeError::Kind::TimedOut));
    }
  }

  AcmeResult<void> authorize(std::string_view url, Challenges& challenges) {
    auto authz = fetch_authorization(url);
    if (!authz) return std::unexpected(authz.error());
    // The authority may still hold an earlier proof for this name, in which case no challenge is
    // needed.
    if (authz->status == "valid") return {};
    auto http01 = std::find_if(authz->challenges.begin(), authz->challenges.end(),
                               [](const Challenge& c) { return c.type == "http-01"; });
    if (http01 == authz->challenges.end()) return unexpected("no http-01 challenge");
    if (!valid_token(http01->token)) return unexpected("a challenge token of a bad shape");
    if (auto ok = origin_.split(http01->url); !ok) return std::unexpected(ok.error());
    // Must come before the post below: the authority may ask for the token as soon as it receives
    // that post, and http01_answer would give 404 if the pair were not yet in place.
    challenges.set(http01->token, key_.key_authorization(http01->token));
    if (auto posted = post(http01->url, json::object()); !posted) return std::unexpected(posted.error());
    if (options_.poll_attempts == 0) return std::unexpected(AcmeError::of(AcmeError::Kind::TimedOut));
    // Waits before each fetch, the reverse of poll_order, since the authority has only just been
    // told to check. With poll_attempts at 3, the third pending answer ends it as TimedOut.
    for (std::uint32_t poll = 1;; ++poll) {
      if (auto waited = wait(); !waited) return std::unexpected(waited.error());
      auto now = fetch_authorization(url);
      if (!now) return std::unexpected(now.error());
      if (now->status == "valid") return {};
      if (now->status == "pending" || now->status == "processing") {
        if (poll >= options_.poll_attempts) return std::unexpected(AcmeError::of(AcmeError::Kind::TimedOut));
        continue;
      }
      // Prefers the detail of the first challenge that reports an error; with none, the text is
      // the bare status.
      auto failed = std::find_if(now->challenges.begin(), now->challenges.end(),
                                 [](const Challenge& c) { return c.error.has_value(); });
      return std::unexpected(AcmeError::of(AcmeError::Kind::ChallengeFailed,
                                           failed != now->challenges.end() ? shown(failed->error->detail, 200)
                                                                           : now->status));
    }
  }

 private:
  // A null flag means the session cannot be stopped from outside.
  bool stopped() const { return stop_ && stop_->load(); }

  AcmeResult<std::string> take_nonce() {
    // The exchange empties `nonce_` as it takes the value, so a nonce is signed with once. ACME
    // refuses a reused nonce.
    if (auto saved = std::exchange(nonce_, std::nullopt)) return std::move(*saved);
    auto answer = exchange(tls_, origin_, directory_.new_nonce, http::HttpMethod::Get, std::nullopt, std::nullopt);
    if (!answer) return std::unexpected(answer.error());
    auto nonce = answer->header("Replay-Nonce");
    if (!nonce) return unexpected("no Replay-Nonce");
    return std::string(*nonce);
  }

  AcmeResult<Authorization> fetch_authorization(std::string_view url) {
    auto answer = post(url, std::nullopt);
    if (!answer) return std::unexpected(answer.error());
    return json_of<Authorization>(*answer, "Authorization", read_authorization);
  }

  // Sleeps in slices of at most kWaitSlice so that a stop is noticed between them rather than
  // after the whole interval. It can overrun the interval by part of a slice. A stop during the
  // last slice is left for the next post to catch.
  AcmeResult<void> wait() {
    const auto deadline = Clock::now() + options_.poll_interval;
    while (Clock::now() < deadline) {
      if (stopped()) return std::unexpected(AcmeError::of(AcmeError::Kind::Stopped));
      std::this_thread::sleep_for(std::min<Clock::duration>(options_.poll_interval, kWaitSlice));
    }
    return {};
  }

  const AcmeOptions& options_;
  const http::TlsClient& tls_;
  CaOrigin origin_;
  Directory directory_;
  AccountKey key_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::string> kid_;
  std::optional<std::string> nonce_;
};

}  // namespace

std::uint64_t system_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time in
  // the far future; zero is returned instead.
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

AcmeOptions AcmeOptions::make(std::string directory) {
  AcmeOptions options;
  options.directory = std::move(directory);
  return options;
}

AcmeOptions AcmeOptions::configured() {
  const char* value = std::getenv(kDirectoryVariable.data());
  if (value != nullptr) {
    const std::string_view v(value);
    if (text::is_valid_utf8(v) && v.size() > 7 && v.starts_with("https://")) return make(std::string(v));
  }
  return make(std::string(kDefaultDirectory));
}

// Holds one pair at a time: a second call replaces the first token, which is then no longer
// answered.
void Challenges::set(std::string token, std::string key_authorization) {
  std::lock_guard lock(mutex_);
  pending_ = std::pair(std::move(token), std::move(key_authorization));
}

void Challenges::clear() {
  std::lock_guard lock(mutex_);
  pending_.reset();
}

// Returns a copy made under the lock, so the caller can go on using it after set() or clear() runs
// on another thread.
std::optional<std::string> Challenges::answer(std::string_view token) const {
  std::lock_guard lock(mutex_);
  if (!pending_ || pending_->first != token) return std::nullopt;
  return pending_->second;
}

// Takes the bytes of a request head and returns a complete response. Whatever does not fit gets
// the same 404, so the reply does not tell why a request failed.
std::string http01_answer(const Challenges& challenges, std::span<const std::uint8_t> head) {
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (!text::is_valid_utf8(text)) return std::string(kNotFound);
  // Without a line end, find gives npos and the whole text is taken as the request line.
  const std::string_view line = text.substr(0, text.find("\r\n"));
  std::vector<std::string_view> parts;
  // Splits at each single space, so two spaces in a row produce an empty part. `GET /a HTTP/1.1`
  // gives three parts, but with a doubled space it gives four and fails the count below.
  for (std::size_t at = 0;;) {
    const auto space = line.find(' ', at);
    parts.push_back(line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  if (parts.size() != 3 || parts[0] != "GET" || parts[2] != "HTTP/1.1" || !parts[1].starts_with(kChallengePath)) {
    return std::string(kNotFound);
  }
  const std::string_view token = parts[1].substr(kChallengePath.size());
  if (!valid_token(token)) return std::string(kNotFound);
  auto key_authorization = challenges.answer(token);
  if (!key_authorization) return std::string(kNotFound);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      key_authorization->size(), *key_authorization);
}

// Why a directory URL is not taken, in the words of what it is.
std::string directory_fault(std::string_view url) {
  const std::string named = shown(url, 100);
  if (!url.starts_with("https://")) {
    return fmt::format("the ACME directory {} is not an https:// URL (TOVREL_CONNECT_ACME_DIRECTORY)", named);
  }
  std::string_view host = url.substr(8);
  host = host.substr(0, host.find('/'));
  if (host.starts_with('[')) {
    // For `[x:y]:443` the bracket closes at index 4, so three characters from index 1 give `x:y`.
    // A bracket that is never closed gives an empty host. The colons inside are why this form
    // cannot be cut at the first colon as below.
    host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (net::IpAddr::parse(host)) {
    return fmt::format("the ACME directory {} names its CA by an IP address; give it by the DNS name of the CA "
                       "(TOVREL_CONNECT_ACME_DIRECTORY)",
                       named);
  }
  return fmt::format("the ACME directory {} is not a URL of an ACME CA (TOVREL_CONNECT_ACME_DIRECTORY)", named);
}

AcmeResult<Issued> obtain_inner(const AcmeOptions& options, const std::filesystem::path& node_dir,
                                const net::sealed_key::SealKey& seal_key, std::string_view name,
                                const std::shared_ptr<Challenges>& challenges,
                                const std::shared_ptr<std::atomic<bool>>& stop) {
  // This local pointer keeps the client alive for `session`, which holds only a reference to it. A
  // client given in the options is used as it is; otherwise one is built for this run.
  std::shared_ptr<const http::TlsClient> tls = options.tls;
  if (!tls) {
    auto built = http::TlsClient::build();
    if (!built) return std::unexpected(AcmeError::of(AcmeError::Kind::Other, "TLS is not available: " + built.error().detail));
    tls = std::make_shared<const http::TlsClient>(std::move(*built));
  }
  auto directory_url = split_url(options.directory);
  // A loopback directory is accepted only when the options allow it.
  if (!directory_url || (directory_url->destination.loopback() != nullptr && !options.allow_loopback_http)) {
    return std::unexpected(AcmeError::of(AcmeError::Kind::Other, directory_fault(options.directory)));
  }
  CaOrigin origin(directory_url->destination);
  auto answer = exchange(*tls, origin, options.directory, http::HttpMethod::Get, std::nullopt, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(
        AcmeError::of(AcmeError::Kind::Unreachable, fmt::format("the directory answered {}", answer->status)));
  }
  auto directory = json_of<Directory>(*answer, "Directory", read_directory);
  if (!directory) return std::unexpected(directory.error());
  // Checks the three URLs before the account key is loaded or made, so a directory that points
  // elsewhere fails without touching `node_dir`.
  for (const auto* url : {&directory->new_nonce, &directory->new_account, &directory->new_order}) {
    if (auto ok = origin.split(*url); !ok) return std::unexpected(ok.error());
  }
  auto key = AccountKey::load_or_make(node_dir, seal_key);
  if (!key) return std::unexpected(key.error());
  // Copied now because the directory is moved into the session on the next line.
  const std::string new_account = directory->new_account, new_order = directory->new_order;
  Session session(options, *tls, origin, std::move(*directory), std::move(*key), stop);

  // ACME answers a key it already knows with the existing account, so the same request serves the
  // first run and later ones.
  auto account = session.post(new_account, json{{"termsOfServiceAgreed", true}});
  if (!account) return std::unexpected(account.error());
  auto kid = account->header("Location");
  if (!kid) return unexpected("no account Location");
  if (auto ok = origin.split(*kid); !ok) return std::unexpected(ok.error());
  session.set_kid(std::string(*kid));

  auto created = session.post(new_order, json{{"identifiers", json::array({json{{"type", "dns"}, {"value", name}}})}});
  if (!created) return std::unexpected(created.error());
  auto location = created->header("Location");
  if (!location) return unexpected("no order Location");
  // The order's own URL comes in the Location header and not in the body; poll_order needs it
  // after finalizing.
  const std::string order_url(*location);
  auto order = json_of<Order>(*created, "Order", read_order);
  if (!order) return std::unexpected(order.error());
  if (auto ok = origin.split(order_url); !ok) return std::unexpected(ok.error());
  if (auto ok = origin.split(order->finalize); !ok) return std::unexpected(ok.error());
  if (auto ok = origin.check(order->authorizations); !ok) return std::unexpected(ok.error());

  // One at a time, because Challenges holds a single token. Starting two together would leave the
  // first unanswered.
  for (const auto& url : order->authorizations) {
    if (auto done = session.authorize(url, *challenges); !done) return std::unexpected(done.error());
  }
  challenges->clear();

  auto request = csr(name);
  if (!request) return std::unexpected(request.error());
  // The answer's body is not read: the authority may still be issuing, so the result is taken from
  // poll_order.
  if (auto final = session.post(order->finalize, json{{"csr", codec::base64url_encode(request->der)}}); !final) {
    return std::unexpected(final.error());
  }
  auto valid = session.poll_order(order_url);
  if (!valid) return std::unexpected(valid.error());
  if (!valid->certificate) return unexpected("a valid order without a certificate");
  auto download = session.post(*valid->certificate, std::nullopt, "application/pem-certificate-chain");
  if (!download) return std::unexpected(download.error());
  const std::string chain_text(body_text(*download));
  if (!text::is_valid_utf8(chain_text)) return unexpected("the chain is not text");
  auto chain = public_cert::pem_certificates(chain_text);
  if (!chain) return unexpected(chain.error().detail);
  if (chain->empty()) return unexpected("an empty chain");
  // The node's own certificate is expected first in the chain. A chain in another order, or issued
  // for another name, is refused here before anything is returned.
  if (!covers(chain->front(), name)) return unexpected("the certificate is not for this name");
  auto end = not_after(chain->front());
  if (!end) return unexpected("no end date");
  // Returns the chain both as the PEM text received and as parsed certificates, with the private
  // key that belongs to this request's CSR; the key and the chain are only usable together.
  return Issued{chain_text, std::move(*chain), std::move(request->key_der), *end};
}

}  // namespace tovrel::node::acme
