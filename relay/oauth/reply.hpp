// The outcome of one OAuth request, in the four shapes the HTTP front writes: a JSON body,
// a rate-limit answer, an HTML page for the browser, or a redirect; and the browser pages
// with their fixed texts. Every text inserted into a page is HTML-escaped.
// Pure values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace tovrel_relay::server::oauth {

using tovrel::json::Json;

struct Page {
  std::string title;
  std::optional<std::string> code;
  std::vector<std::string> paragraphs;

  static Page busy();
  static Page invalid();
  static Page ended();
  static Page denied();
  static Page connected();
  // "<client> wants to connect to <node>", the match code and the minutes left.
  static Page waiting(std::string_view client, std::string_view node, std::string_view match_code,
                      std::uint64_t seconds_left);
  // A store or system failure on a browser route.
  static Page failed();

  // One HTML5 document, every text escaped.
  std::string html() const;
};

struct Reply {
  struct JsonBody {
    std::uint16_t status = 200;
    bool bad_grant = false;  // refuses a code or refresh token: counted by the limiter
    Json body;
  };
  struct Limited {
    std::uint64_t retry_after = 0;
    Json body;
  };
  struct PageBody {
    std::uint16_t status = 200;
    std::string html;
    bool refresh = false;  // the browser reloads every 3 seconds
  };
  struct Redirect {
    std::string location;
  };
  std::variant<JsonBody, Limited, PageBody, Redirect> shape;

  static Reply json(std::uint16_t status, Json body);
  static Reply error(std::uint16_t status, std::string_view code, std::string_view description);
  static Reply limited(std::string_view description, std::uint64_t retry_after);
  static Reply bad_grant(std::string_view description);
  static Reply page(std::uint16_t status, const Page& page);
  static Reply redirect(std::string location);

  bool is_bad_grant() const;
};

// The client's redirect target with the answer's parameters (already encoded), the state
// when there is one, and "iss" appended after "?" or, when it has a query, "&".
std::string answer_location(std::string_view target, std::string params, const std::optional<std::string>& state,
                            std::string_view origin);

// {"error", "error_description"}.
Json error_body(std::string_view code, std::string_view description);

}  // namespace tovrel_relay::server::oauth
