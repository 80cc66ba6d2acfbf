// A node with OAuth settings and the run tests' team, whose plain member has an agent too, with the calls of the OAuth surface and the steps of a whole connection
// (register, authorize, the owner's allow, the code, the tokens), for the OAuth tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "relay/hub/hub_test_support.hpp"
#include "relay/runs/runs_test_support.hpp"
#include "relay/oauth/codec.hpp"
#include "relay/oauth/consent.hpp"
#include "relay/oauth/server.hpp"

namespace tovrel_relay::server::oauth::testing {

inline constexpr std::string_view kOrigin = "http://127.0.0.1:8444";
inline constexpr std::string_view kRedirect = "http://127.0.0.1:9100/callback";
inline constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
inline constexpr std::uint64_t kNow = 1'800'000'000;

// A rate-limited answer keeps its body in a shape of its own, so both shapes are tried; a page or
// a redirect gives null.
inline Json json_of(const Reply& reply) {
  if (const auto* body = std::get_if<Reply::JsonBody>(&reply.shape)) return body->body;
  if (const auto* limited = std::get_if<Reply::Limited>(&reply.shape)) return limited->body;
  return nullptr;
}
// Limited and Redirect hold no status, so theirs are fixed here: 429, and 303 for what remains,
// the redirect.
inline int status_code(const Reply& reply) {
  if (const auto* body = std::get_if<Reply::JsonBody>(&reply.shape)) return body->status;
  if (std::holds_alternative<Reply::Limited>(reply.shape)) return 429;
  if (const auto* page = std::get_if<Reply::PageBody>(&reply.shape)) return page->status;
  return 303;
}
inline std::string html_of(const Reply& reply) {
  const auto* page = std::get_if<Reply::PageBody>(&reply.shape);
  return page ? page->html : std::string();
}
inline std::string location_of(const Reply& reply) {
  const auto* redirect = std::get_if<Reply::Redirect>(&reply.shape);
  return redirect ? redirect->location : std::string();
}
// The value of one parameter in a redirect location's query.
inline std::string query_value(const std::string& location, const std::string& name) {
  // Without a question mark, find gives npos and adding 1 wraps to 0, so the whole text is read as
  // the query. An empty location, as from a page, therefore yields an empty value.
  const auto query = location.substr(location.find('?') + 1);
  auto params = decode_form(query);
  if (!params || !params->contains(name)) return {};
  return params->at(name);
}

struct Tokens {
  std::string access;
  std::string refresh;
};

// The steps build on each other: register_client, start, allow, code_for, redeem, and connect for
// all of them. Browser and client steps go through handle like real requests, while allow calls
// decide directly in the owner's place. Time is an argument throughout, so a test passes kNow plus
// some seconds instead of sleeping.
class OAuthNode : public approvals::testing::RunTeam {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because it prepares the team store that the insert writes
    // to.
    RunTeam::SetUp();
    // An agent of the team's plain member beside the owner's two.
    ASSERT_TRUE(sql("INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at) VALUES"
                    " (3, 2, 'bo-bot', x'03', 1, 99999999999);"));
  }

  // The views need to last only for this call, since the reply is returned by value; callers can
  // therefore pass temporaries such as a path joined from an id.
  Reply call(OAuthRoute route, std::string_view path, std::string_view query, std::string_view body,
             std::uint64_t now = kNow, std::optional<std::string_view> type = std::nullopt,
             std::string_view origin = kOrigin) {
    return handle(*hub, Request{route, path, query, body, type, origin, false, now});
  }

  // Fatal gtest assertions work only in void functions, so a refused registration is recorded as a
  // failure and the test runs on with whatever id the body held.
  std::string register_client(const std::string& body, std::uint64_t now = kNow) {
    const auto reply = call(OAuthRoute::Register, "/oauth/register", "", body, now);
    EXPECT_EQ(status_code(reply), 201) << json_of(reply).dump();
    return json_of(reply).value("client_id", "");
  }
  std::string register_client(std::uint64_t now = kNow) {
    return register_client(R"({"client_name":"Claude","redirect_uris":["http://127.0.0.1:9100/callback"]})", now);
  }

  // The challenge is derived from kVerifier, which redeem sends by default; passing redeem another
  // verifier gives a mismatch. Giving extra replaces the default state, so an empty extra sends no
  // state at all.
  static std::string authorize_query(const std::string& client, const std::string& extra = "&state=xyz") {
    return "response_type=code&client_id=" + client + "&code_challenge=" + s256(kVerifier) +
           "&code_challenge_method=S256" + extra;
  }
  Reply authorize(const std::string& query, std::uint64_t now = kNow) {
    return call(OAuthRoute::Authorize, "/oauth/authorize", query, "", now);
  }
  // The wait page's id after a good authorize request.
  std::string start(const std::string& client, const std::string& extra = "&state=xyz", std::uint64_t now = kNow) {
    const auto location = location_of(authorize(authorize_query(client, extra), now));
    // A refused request has an empty location. The failure is recorded here, and substr then
    // throws because its start lies past the end.
    EXPECT_TRUE(location.starts_with("/oauth/wait/")) << location;
    return location.substr(std::string_view("/oauth/wait/").size());
  }
  Reply wait(const std::string& id, std::uint64_t now = kNow) {
    return call(OAuthRoute::Wait, "/oauth/wait/" + id, "", "", now);
  }
  // A fatal assertion leaves only this function, so the calling test goes on after a failed
  // decision.
  void allow(const std::string& id, std::uint64_t agent = 1, std::uint64_t now = kNow) {
    auto decided = decide(*hub, id, AgentRef{made.id.str(), agent}, now);
    ASSERT_TRUE(decided) << decided.error().message;
  }
  // Registered, allowed and redirected: the code.
  std::string code_for(const std::string& client, std::uint64_t agent = 1) {
    const auto id = start(client);
    allow(id, agent);
    // This first wait after the allow is the one that carries the code; a test that waits on the
    // same id again gets a page and no location.
    return query_value(location_of(wait(id)), "code");
  }
  Reply token(const std::string& form, std::uint64_t now = kNow) {
    return call(OAuthRoute::Token, "/oauth/token", "", form, now, "application/x-www-form-urlencoded");
  }
  Reply redeem(const std::string& client, const std::string& code, std::string_view verifier = kVerifier) {
    // The code and the redirect address are percent-encoded because the form decoder would
    // otherwise misread reserved characters in them.
    return token("grant_type=authorization_code&client_id=" + client + "&code=" + percent_encode(code) +
                 "&code_verifier=" + std::string(verifier) + "&redirect_uri=" + percent_encode(kRedirect));
  }
  Reply refresh(const std::string& client, const std::string& refresh_token, std::uint64_t now = kNow) {
    return token("grant_type=refresh_token&client_id=" + client + "&refresh_token=" + refresh_token, now);
  }
  static Tokens tokens_of(const Reply& reply) {
    const auto body = json_of(reply);
    return {body.value("access_token", ""), body.value("refresh_token", "")};
  }
  // A whole connection of a new client as the agent.
  std::pair<std::string, Tokens> connect(std::uint64_t agent = 1) {
    const auto client = register_client();
    const auto reply = redeem(client, code_for(client, agent));
    EXPECT_EQ(status_code(reply), 200) << json_of(reply).dump();
    return {client, tokens_of(reply)};
  }

  // Whether the agent's current token is this text.
  bool holds(std::uint64_t agent, const std::string& token) {
    // The store holds only the token's hash, so hashes are compared. SQLite's hex writes capitals,
    // hence lower, to match hex_of. An agent without a row holds nothing.
    const auto rows = team_column("SELECT lower(hex(token_hash)) FROM agent WHERE id = " + std::to_string(agent));
    return !rows.empty() && rows[0] == hex_of(hash_of(token));
  }

  // The inherited sql and column work on the team store, where agents live. The directory versions
  // below reach the other store, which holds clients and connect requests, so a query must go to
  // the right one.
  error::RelayStatus team_sql(const std::string& text) { return sql(text); }
  std::vector<std::string> team_column(const std::string& text) { return column(text); }
  std::vector<std::string> directory_column(const std::string& text) {
    return hub::testing::column(*hub->directory().store(), text);
  }
  error::RelayStatus directory_sql(const std::string& text) {
    return hub::testing::exec(*hub->directory().store(), text);
  }
};

}  // namespace tovrel_relay::server::oauth::testing
