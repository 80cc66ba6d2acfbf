// Tests only: a relay stand-in on loopback for the team command line's commands.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/loopback_server.hpp"

namespace tovrel_relay::cli::testing {

using tovrel::testing::Exchange;
using tovrel::testing::LoopbackServer;

// A relay stand-in: each request line ("GET /v1/devices") gets the envelope result given for
// it, or a 403 error envelope; it keeps the request lines in order.
class FakeRelay {
 public:
  explicit FakeRelay(std::map<std::string, std::string> results)
      : results_(std::move(results)), server_([this](Exchange& ex) { ex.answer = answer(ex.request); }) {}

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.substr(0, request.find(" HTTP/1.1")));
    return out;
  }

 private:
  std::string answer(const std::string& request) const {
    const auto it = results_.find(request.substr(0, request.find(" HTTP/1.1")));
    const bool known = it != results_.end();
    const std::string body = known ? R"({"ok":true,"result":)" + it->second + "}"
                                   : R"({"ok":false,"error":{"code":"forbidden","message":"Not yours."}})";
    return std::string(known ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::map<std::string, std::string> results_;
  LoopbackServer server_;
};

}  // namespace tovrel_relay::cli::testing
