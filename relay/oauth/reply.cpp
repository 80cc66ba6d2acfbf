/*
 * Builds the answers of the OAuth surface as plain values, apart from any HTTP sending. A Page
 * holds raw text, and html escapes and renders it; Reply::page does this at once, so a page reply
 * carries finished HTML. The other Reply factories fill one shape of the variant each call, and
 * JSON errors share error_body.
 */
#include "relay/oauth/reply.hpp"

#include <algorithm>

#include "relay/oauth/codec.hpp"

namespace tovrel_relay::server::oauth {
namespace {

// The style is embedded in the page, so showing it needs no second request. It goes out unescaped
// and must stay constant text; p.code matches the class that html gives the match code.
constexpr std::string_view kStyle =
    "body{margin:0;font:16px/1.45 -apple-system,BlinkMacSystemFont,\"Helvetica Neue\",sans-serif;"
    "background:#f5f5f7;color:#1d1d1f;display:flex;min-height:100vh;align-items:center;justify-content:center}"
    "main{background:#fff;border-radius:14px;padding:32px 36px;max-width:420px;text-align:center;"
    "box-shadow:0 1px 3px rgba(0,0,0,.12)}"
    "h1{font-size:20px;margin:0 0 16px}"
    "p{margin:8px 0;color:#424245}"
    "p.code{font:600 30px/1.2 ui-monospace,Menlo,monospace;letter-spacing:.12em;margin:8px 0 16px}"
    "@media (prefers-color-scheme:dark){body{background:#1c1c1e;color:#f5f5f7}main{background:#2c2c2e}"
    "p{color:#d1d1d6}}";

constexpr std::string_view kConnectAgain = "Connect again from the app that sent you here.";
constexpr std::string_view kClose = "You can close this page.";
constexpr std::string_view kDenyOthers = "Deny requests on your computer that you did not start, then connect again.";

Page simple(std::string_view title, std::string_view paragraph) {
  return Page{std::string(title), std::nullopt, {std::string(paragraph)}};
}

}  // namespace

Page Page::busy() { return simple("Too many connection requests wait.", kDenyOthers); }
Page Page::invalid() { return simple("This connection link is not valid.", kConnectAgain); }
Page Page::ended() { return simple("The request ended.", kConnectAgain); }
Page Page::denied() { return simple("You denied the connection.", kClose); }
Page Page::connected() { return simple("Connected", kClose); }
Page Page::failed() { return simple("The Mac could not answer.", "Try again in a moment."); }

Page Page::waiting(std::string_view client, std::string_view node, std::string_view match_code,
                   std::uint64_t seconds_left) {
  // Rounds up and never shows zero: 61 seconds give 2 minutes, 60 give 1, and 0 gives 1. Adding
  // the remainder's minute separately avoids the overflow that adding 59 first could cause.
  const std::uint64_t minutes = std::max<std::uint64_t>(1, seconds_left / 60 + (seconds_left % 60 != 0 ? 1 : 0));
  const std::string ends = "Check that the app shows the same code. Tovrel must be open and unlocked on the computer. "
                           "The request ends in " +
                           std::to_string(minutes) + " " + (minutes > 1 ? "minutes" : "minute") + ".";
  return Page{std::string(client) + " wants to connect to " + std::string(node),
              std::string(match_code),
              {"Approve on your computer or iPhone.", ends, std::string(kDenyOthers)}};
}

// Escaping happens here and nowhere earlier, so factories pass raw text; text escaped before would
// show its entities. It matters most for the title, which can contain a name the client chose.
std::string Page::html() const {
  std::string out = "<!doctype html>\n";
  out += "<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta name=\"referrer\" content=\"no-referrer\"><title>Tovrel</title><style>";
  out += kStyle;
  out += "</style></head><body><main><h1>" + escape_html(title) + "</h1>";
  if (code) out += "<p class=\"code\">" + escape_html(*code) + "</p>";
  for (const auto& paragraph : paragraphs) out += "<p>" + escape_html(paragraph) + "</p>";
  out += "</main></body></html>\n";
  return out;
}

// The caller encodes params, while state and origin are encoded here. A target that already has a
// query is extended: cb?x=1 with code=abc becomes cb?x=1&code=abc and so on, while plain cb gets a
// question mark. An empty state is still sent back; an absent one is left out.
std::string answer_location(std::string_view target, std::string params, const std::optional<std::string>& state,
                            std::string_view origin) {
  if (state) params += "&state=" + percent_encode(*state);
  params += "&iss=" + percent_encode(origin);
  return std::string(target) + (target.find('?') != std::string_view::npos ? "&" : "?") + params;
}

Json error_body(std::string_view code, std::string_view description) {
  return Json{{"error", code}, {"error_description", description}};
}

Reply Reply::json(std::uint16_t status, Json body) { return Reply{JsonBody{status, false, std::move(body)}}; }

Reply Reply::error(std::uint16_t status, std::string_view code, std::string_view description) {
  return json(status, error_body(code, description));
}

// The wait time travels beside the body, not inside it.
Reply Reply::limited(std::string_view description, std::uint64_t retry_after) {
  return Reply{Limited{retry_after, error_body("rate_limited", description)}};
}

// Sets the flag that is_bad_grant reads. The same code sent through Reply::error leaves the flag
// off, so a failed grant that is to be recognised must be built here.
Reply Reply::bad_grant(std::string_view description) {
  return Reply{JsonBody{400, true, error_body("invalid_grant", description)}};
}

Reply Reply::page(std::uint16_t status, const Page& page) { return Reply{PageBody{status, page.html(), false}}; }

Reply Reply::redirect(std::string location) { return Reply{Redirect{std::move(location)}}; }

bool Reply::is_bad_grant() const {
  const auto* body = std::get_if<JsonBody>(&shape);
  return body && body->bad_grant;
}

}  // namespace tovrel_relay::server::oauth
