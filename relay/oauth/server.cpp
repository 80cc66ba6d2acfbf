/*
 * Decides which method and path pairs belong to the OAuth server and turns each such request into
 * one Reply. The front is expected to call route first, read a body where has_body says so, and
 * pass the result to handle, which builds a Flow for that single request and dispatches to a
 * handler. The handlers check syntax, origin and limits here and leave stored state to the Flow.
 * An expected refusal is an ordinary Reply, while a store or system error goes through failure,
 * which picks the shape the route's caller can read. Without OAuth settings, handle answers 404
 * and www_authenticate gives no challenge.
 */
#include "relay/oauth/server.hpp"

#include "relay/oauth/clients.hpp"
#include "relay/oauth/connections.hpp"
#include "relay/oauth/consent.hpp"
#include "relay/oauth/flow.hpp"

namespace tovrel_relay::server::oauth {
namespace {

// Used in both directions: authorize appends the request id to it for the redirect, and wait cuts
// it off again. The final slash has to stay, or the id would run into the path.
constexpr std::string_view kWaitPrefix = "/oauth/wait/";
constexpr std::size_t kWaitIdDigits = 32;
// An S256 challenge is a 32-byte SHA-256 digest in base64url without padding: 256 bits at 6 bits a
// character need 43 characters.
constexpr std::size_t kChallengeChars = 43;
constexpr std::size_t kStateBytes = 512;
constexpr std::uint64_t kRegisterRetry = 600;
constexpr std::uint64_t kGrantRetry = 60;

// Shared by the server metadata and the registration answer, so that the two cannot disagree.
const Json kGrantTypes = Json::array({"authorization_code", "refresh_token"});

// The base64url alphabet without "=", so a padded challenge is refused.
bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Stricter than route, which takes any single segment after the prefix. The prefix has 12
// characters, so only a path of exactly 44 whose last 32 are lowercase hex digits passes; the
// exact length also makes the substr below valid.
bool wait_path_ok(std::string_view path) {
  if (path.size() != kWaitPrefix.size() + kWaitIdDigits || !path.starts_with(kWaitPrefix)) return false;
  const auto id = path.substr(kWaitPrefix.size());
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Keeps an absent parameter apart from an empty one: "state=" gives an empty string, no state
// gives nullopt. A comparison such as param(q, "response_type") != "code" is therefore also true
// when the parameter is missing.
std::optional<std::string> param(const Params& params, std::string_view name) {
  const auto found = params.find(std::string(name));
  if (found == params.end()) return std::nullopt;
  return found->second;
}

// Maps a system error to what the route's reader understands: a page for the two browser routes,
// JSON for the others. Only the code "busy" is told apart, as a 503 the client may retry; the
// error's own message is not passed on.
Reply failure(OAuthRoute route, const error::RelayError& error) {
  if (route == OAuthRoute::Authorize || route == OAuthRoute::Wait) return Reply::page(500, Page::failed());
  if (error.code == "busy") return Reply::error(503, "temporarily_unavailable", "Try again in a moment.");
  return Reply::error(500, "server_error", "The node could not answer.");
}

// The "resource" value is the same string, origin + "/mcp", that authorize and token compare their
// resource parameter with. Change all three together, or clients that follow this document are
// refused with invalid_target.
Reply resource_metadata(const Flow& flow) {
  return Reply::json(200, Json{{"resource", flow.origin + "/mcp"},
                               {"authorization_servers", Json::array({flow.origin})},
                               {"bearer_methods_supported", Json::array({"header"})},
                               {"scopes_supported", Json::array({"tovrel"})},
                               {"resource_name", "Tovrel"}});
}

// Promises that other code has to keep: the endpoint paths are those route matches, S256 is what
// authorize_refusal insists on, and the iss parameter is added by answer_location.
Reply server_metadata(const Flow& flow) {
  const auto& o = flow.origin;
  return Reply::json(200, Json{{"issuer", o},
                               {"authorization_endpoint", o + "/oauth/authorize"},
                               {"token_endpoint", o + "/oauth/token"},
                               {"registration_endpoint", o + "/oauth/register"},
                               {"revocation_endpoint", o + "/oauth/revoke"},
                               {"response_types_supported", Json::array({"code"})},
                               {"response_modes_supported", Json::array({"query"})},
                               {"grant_types_supported", kGrantTypes},
                               {"code_challenge_methods_supported", Json::array({"S256"})},
                               {"token_endpoint_auth_methods_supported", Json::array({"none"})},
                               {"revocation_endpoint_auth_methods_supported", Json::array({"none"})},
                               {"scopes_supported", Json::array({"tovrel"})},
                               {"authorization_response_iss_parameter_supported", true}});
}

// Checks the whole body before an id is made or anything is stored, so a refused registration
// leaves no trace in the store.
Reply register_client(const Flow& flow, std::string_view body) {
  auto value = tovrel::json::parse_strict(body);
  if (!value || !value->is_object()) {
    return Reply::error(400, "invalid_client_metadata", "The body is a JSON object.");
  }
  const auto uris = value->find("redirect_uris");
  // The refusal text spells out the limit, so it has to follow kRedirectUrisMax when that changes.
  if (uris == value->end() || !uris->is_array() || uris->empty() || uris->size() > kRedirectUrisMax) {
    return Reply::error(400, "invalid_redirect_uri", "redirect_uris is a list of 1 to 8 URIs.");
  }
  std::vector<std::string> redirect_uris;
  for (const auto& uri : *uris) {
    // The type test comes first because the text is read out only if the element is a string; one
    // bad element refuses the whole list.
    if (!uri.is_string() || !check_redirect_uri(uri.get<std::string>())) {
      return Reply::error(400, "invalid_redirect_uri",
                          "A redirect URI is https://, or http:// to localhost, 127.0.0.1, or [::1], with at most 512 "
                          "bytes and no fragment.");
    }
    redirect_uris.push_back(uri.get<std::string>());
  }
  std::optional<std::string> name;
  // An explicit null counts as no name, just like a missing member; any other value that is not
  // text is refused.
  if (const auto given = value->find("client_name"); given != value->end() && !given->is_null()) {
    if (!given->is_string()) return Reply::error(400, "invalid_client_metadata", "client_name is text.");
    // The cleaned name is what gets stored and echoed, so the answer may differ from what the
    // client sent.
    name = clean_name(given->get<std::string>());
  }
  // The id is made for the origin of this request. authorize and token later derive the origin
  // from the id with client_origin and refuse the client under any other one.
  auto client_id = make_client_id(flow.origin, flow.origins);
  if (!client_id) return failure(OAuthRoute::Register, client_id.error());
  auto stored = flow.register_client(*client_id, name, redirect_uris);
  if (!stored) return failure(OAuthRoute::Register, stored.error());
  // A refusal by the limit is a successful result with a flag, not an error, so it must be tested
  // apart from the failure above.
  if (stored->refused) return Reply::limited("Too many clients registered on this computer. Try again later.", kRegisterRetry);
  if (stored->evicted_waiting) wake_hosts(flow.hub);
  Json answer{{"client_id", *client_id},
              {"client_id_issued_at", flow.now},
              {"redirect_uris", *uris},
              {"grant_types", kGrantTypes},
              {"response_types", Json::array({"code"})},
              {"token_endpoint_auth_method", "none"},
              {"scope", "tovrel"}};
  // Left out rather than sent as null when the client gave no name or a null one.
  if (name) answer["client_name"] = *name;
  return Reply::json(201, std::move(answer));
}

// The authorize request's checks once the redirect target is known: the refusal, if any.
std::optional<std::pair<std::string_view, std::string_view>> authorize_refusal(const Flow& flow, const Params& q,
                                                                               const std::optional<std::string>& state) {
  // One text for a missing, malformed or wrongly hashed challenge, since the remedy for the client
  // is the same.
  static constexpr std::string_view kPkce = "PKCE with S256 is required.";
  if (param(q, "response_type") != "code") return {{"unsupported_response_type", "The response type is code."}};
  const auto challenge = param(q, "code_challenge");
  // Length and alphabet are both needed: 42 letters and a "=" make 43 characters and pass the
  // first test, but fail the second. Once this has passed, authorize may dereference
  // code_challenge without another check.
  if (!challenge || challenge->size() != kChallengeChars ||
      !std::all_of(challenge->begin(), challenge->end(), base64url_char)) {
    return {{"invalid_request", kPkce}};
  }
  if (param(q, "code_challenge_method") != "S256") return {{"invalid_request", kPkce}};
  // The parameter may be left out; if present it must equal the advertised resource exactly.
  if (const auto resource = param(q, "resource"); resource && *resource != flow.origin + "/mcp") {
    return {{"invalid_target", "The resource is the MCP address of this computer."}};
  }
  if (state && state->size() > kStateBytes) return {{"invalid_request", "The state is at most 512 bytes."}};
  return std::nullopt;
}

// The order of checks decides where an error may go. Until the client and its redirect target are
// established, errors end on a page here, because redirecting to an unproven address would make
// this node forward browsers anywhere. After that, refusals can travel to the target.
Reply authorize(const Flow& flow, std::string_view query) {
  // One page for all early refusals, so the browser is not told which check failed.
  const auto invalid = Reply::page(400, Page::invalid());
  const auto q = decode_form(query);
  if (!q) return invalid;
  const auto client_id = param(*q, "client_id");
  if (!client_id || client_origin(*client_id, flow.origins) != flow.origin) return invalid;
  auto& directory = *flow.hub.directory().store();
  struct Known {
    std::optional<Client> client;
    bool allowed = false;
  };
  // An unknown client is a value here, an empty Known, and not an error: it leads to the 400 page,
  // while a failed read leads to the 500 page.
  auto known = directory.with([&](Connection& conn) -> RelayResult<Known> {
    auto client = load_client(conn, *client_id);
    if (!client) return std::unexpected(client.error());
    if (!*client) return Known{};
    auto allowed = allowed_once(conn, *client_id);
    if (!allowed) return std::unexpected(allowed.error());
    return Known{std::move(*client), *allowed};
  });
  if (!known) return failure(OAuthRoute::Authorize, known.error());
  if (!known->client) return invalid;
  const auto& uris = known->client->redirect_uris;
  std::string target;
  if (const auto given = param(*q, "redirect_uri")) {
    if (std::none_of(uris.begin(), uris.end(), [&](const std::string& r) { return redirect_matches(r, *given); })) {
      return invalid;
    }
    // Takes the URI as given, not the registered one, so that the answer goes to the port the
    // client listens on now.
    target = *given;
  } else if (uris.size() == 1) {
    // Leaving redirect_uri out is accepted only if there is a single registered URI, as otherwise
    // the choice would be ambiguous.
    target = uris.front();
  } else {
    return invalid;
  }
  const auto state = param(*q, "state");
  if (const auto refusal = authorize_refusal(flow, *q, state)) {
    // Anyone can register a client with any https address, so a refusal is redirected only for a
    // client that was allowed before; a new one gets the page instead.
    if (!known->allowed) return invalid;
    // answer_location expects encoded parameters, hence the encoding of both texts here.
    return Reply::redirect(answer_location(
        target, "error=" + percent_encode(refusal->first) + "&error_description=" + percent_encode(refusal->second),
        state, flow.origin));
  }
  // The id and match code are proposals. If the same request already waits, the Flow reports its
  // existing id, so the redirects below use opened->id and not this one.
  auto id = random_hex();
  if (!id) return failure(OAuthRoute::Authorize, id.error());
  auto match_code = new_match_code();
  if (!match_code) return failure(OAuthRoute::Authorize, match_code.error());
  // The sum saturates, so a very large lifetime ends at the maximum instead of wrapping round to a
  // time already past.
  auto opened = flow.authorize(*client_id, target, state, *param(*q, "code_challenge"), *id, *match_code,
                               saturating_add_u64(flow.now, flow.settings.request_ttl));
  if (!opened) return failure(OAuthRoute::Authorize, opened.error());
  switch (opened->kind) {
    case Opened::Created:
      // Only a newly created request wakes the hosts; a repeated one, the case below, has nothing
      // new to show.
      wake_hosts(flow.hub);
      return Reply::redirect(std::string(kWaitPrefix) + opened->id);
    case Opened::Existing:
      return Reply::redirect(std::string(kWaitPrefix) + opened->id);
    case Opened::Busy:
      return Reply::page(429, Page::busy());
    case Opened::Gone:
      break;
  }
  return invalid;
}

// An id of the wrong shape gets the "ended" page with 404 before any lookup. For the rest the Flow
// returns the complete reply, be it a page or the redirect with the code.
Reply wait(const Flow& flow, std::string_view path) {
  if (!wait_path_ok(path)) return Reply::page(404, Page::ended());
  auto reply = flow.wait(path.substr(kWaitPrefix.size()));
  if (!reply) return failure(OAuthRoute::Wait, reply.error());
  return std::move(*reply);
}

// Runs in a fixed order: form, resource, client and limiter first, then redemption in the
// directory, then grant for the access token. Everything before redemption leaves the code or
// refresh token unspent.
Reply token(const Flow& flow, std::string_view body, std::optional<std::string_view> content_type) {
  const auto params = params_of(body, content_type);
  if (!params) return Reply::error(400, "invalid_request", "The body is not a form with each parameter once.");
  if (const auto resource = param(*params, "resource"); resource && *resource != flow.origin + "/mcp") {
    return Reply::error(400, "invalid_target", "The resource is the MCP address of this computer.");
  }
  const auto client_id = param(*params, "client_id");
  if (!client_id || client_id->empty()) return Reply::error(400, "invalid_request", "client_id is required.");
  if (client_origin(*client_id, flow.origins) != flow.origin) {
    return Reply::error(400, "invalid_client", "The client is not registered at this address.");
  }
  auto& failures = flow.hub.oauth_failures();
  // Asked before redemption, so a limited client does not lose a good code by trying. Requests
  // through the tunnel are neither limited nor counted, because count_failures is off for them.
  if (flow.count_failures && failures.limited(*client_id, flow.now)) {
    return Reply::limited("Too many bad codes or refresh tokens from this client. Try again later.", kGrantRetry);
  }
  const auto grant_type = param(*params, "grant_type");
  const auto refresh = param(*params, "refresh_token");
  const auto code = param(*params, "code");
  const auto verifier = param(*params, "code_verifier");
  // Only a starting value: each branch below either assigns a real result or returns.
  RelayResult<Redemption> redemption = tovrel::fail("invalid_request", "");
  if (grant_type == "refresh_token") {
    if (!refresh) return Reply::error(400, "invalid_request", "refresh_token is required.");
    // The refresh token is hashed here, while redeem_code takes the code in plain text and hashes
    // it itself.
    redemption = flow.redeem_refresh(hash_of(*refresh), *client_id);
  } else if (grant_type == "authorization_code") {
    if (!code || !verifier) return Reply::error(400, "invalid_request", "code and code_verifier are required.");
    redemption = flow.redeem_code(*code, *verifier, param(*params, "redirect_uri"), *client_id);
  } else {
    return Reply::error(400, "unsupported_grant_type", "The grant type is authorization_code or refresh_token.");
  }
  // An error here means the store or system failed. A refused code or token is a value and goes on
  // to grant, which also drops the access that a refusal may take away.
  if (!redemption) return failure(OAuthRoute::Token, redemption.error());
  auto reply = flow.grant(std::move(*redemption));
  if (!reply) return failure(OAuthRoute::Token, reply.error());
  if (flow.count_failures && reply->is_bad_grant()) {
    auto client = flow.hub.directory().store()->with(
        [&](Connection& conn) { return load_client(conn, *client_id); });
    if (!client) return failure(OAuthRoute::Token, client.error());
    // Only registered clients are counted, so that made-up ids never fill the map.
    if (*client) failures.record(*client_id, flow.now);
  }
  return std::move(*reply);
}

// A form that can't be read, a missing token and an unknown one all get the same 200 with an empty
// object, so the answer does not tell whether a token existed. Only a system failure looks
// different.
Reply revoke(const Flow& flow, std::string_view body, std::optional<std::string_view> content_type) {
  const auto params = params_of(body, content_type);
  const auto token = params ? param(*params, "token") : std::nullopt;
  if (token && !token->empty()) {
    if (auto revoked = flow.revoke(*token); !revoked) return failure(OAuthRoute::Revoke, revoked.error());
  }
  return Reply::json(200, Json::object());
}

}  // namespace

// The one test for whether OAuth is on, used by handle and www_authenticate alike. The lifetimes
// are filled in by position, so their order must follow the members of OAuthSettings.
std::optional<OAuthSettings> settings_of(const config::RelayConfig& config) {
  if (!config.mcp_authorization) return std::nullopt;
  const auto& ttl = config.oauth_lifetimes;
  return OAuthSettings{*config.mcp_authorization, ttl.access_seconds, ttl.refresh_seconds, ttl.request_seconds,
                       ttl.code_seconds};
}

// Compares method and path exactly: HEAD, a trailing slash on /oauth/token or a GET on a POST
// endpoint gives nullopt, which means it is not an OAuth request.
std::optional<OAuthRoute> route(std::string_view method, std::string_view path) {
  if (method == "GET") {
    if (path == "/.well-known/oauth-protected-resource" || path == "/.well-known/oauth-protected-resource/mcp") {
      return OAuthRoute::ResourceMetadata;
    }
    if (path == "/.well-known/oauth-authorization-server" || path == "/.well-known/openid-configuration") {
      return OAuthRoute::ServerMetadata;
    }
    if (path == "/oauth/authorize") return OAuthRoute::Authorize;
    // Requires something after the prefix and no further slash: "/oauth/wait/abc" is a wait route,
    // "/oauth/wait/" and "/oauth/wait/abc/def" are not. The digits are left to wait, so that a
    // mistyped link still gets a page.
    if (path.size() > kWaitPrefix.size() && path.starts_with(kWaitPrefix) &&
        path.find('/', kWaitPrefix.size()) == std::string_view::npos) {
      return OAuthRoute::Wait;
    }
    return std::nullopt;
  }
  if (method == "POST") {
    if (path == "/oauth/register") return OAuthRoute::Register;
    if (path == "/oauth/token") return OAuthRoute::Token;
    if (path == "/oauth/revoke") return OAuthRoute::Revoke;
  }
  return std::nullopt;
}

// Must name the same routes as the POST branch of route, or a handler would be given an empty
// body.
bool has_body(OAuthRoute route) {
  return route == OAuthRoute::Register || route == OAuthRoute::Token || route == OAuthRoute::Revoke;
}

Reply handle(hub::Hub& hub, const Request& request) {
  auto settings = settings_of(hub.config());
  if (!settings) return Reply::error(404, "not_found", "No such path.");
  // Filled by position. The origin is copied out of the request's view, and the last member,
  // count_failures, is the negation of via_tunnel.
  const Flow flow{hub.config().public_origins(), hub,         std::move(*settings), std::string(request.origin),
                  request.now,                   !request.via_tunnel};
  switch (request.route) {
    case OAuthRoute::ResourceMetadata: return resource_metadata(flow);
    case OAuthRoute::ServerMetadata: return server_metadata(flow);
    case OAuthRoute::Register: return register_client(flow, request.body);
    case OAuthRoute::Authorize: return authorize(flow, request.query);
    case OAuthRoute::Wait: return wait(flow, request.path);
    case OAuthRoute::Token: return token(flow, request.body, request.content_type);
    case OAuthRoute::Revoke: return revoke(flow, request.body, request.content_type);
  }
  // Reached only for a value outside the enum, as each enumerator returns above.
  return Reply::error(404, "not_found", "No such path.");
}

// Points the client to the protected-resource document, from which it finds the authorization
// server. The error attribute is added only for a token that was presented and refused; a request
// without one gets the challenge ending at the scope.
std::optional<std::string> www_authenticate(const config::RelayConfig& config, std::string_view origin,
                                            bool invalid_token) {
  if (!settings_of(config)) return std::nullopt;
  std::string challenge = "Bearer resource_metadata=\"" + std::string(origin) +
                          "/.well-known/oauth-protected-resource/mcp\", scope=\"tovrel\"";
  if (invalid_token) challenge += ", error=\"invalid_token\"";
  return challenge;
}

}  // namespace tovrel_relay::server::oauth
