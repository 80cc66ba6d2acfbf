// libFuzzer flags: -max_len=512
// The input is a method, a space and a target; every answer must be a route or an error,
// and the classifiers of the serving threads must not read outside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/front/route.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto space = text.find(' ');
  const auto method = text.substr(0, space);
  const auto target = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
  namespace http = tovrel_relay::server::http;
  const auto [path, query] = http::split_target(target);
  if (auto routed = http::route(method, path)) {
    if (routed->endpoint.has_code()) (void)routed->endpoint.code_text();
  }
  (void)http::is_agent_path(target);
  (void)http::poll_kind(method, target);
  for (auto scope : {http::Scope::Node, http::Scope::Public, http::Scope::Tailnet, http::Scope::TailnetFull}) {
    (void)http::serves(scope, method, path);
  }
  (void)http::wait_of(query);
  return 0;
}
