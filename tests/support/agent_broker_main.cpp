// A broker of a real vault for tests written outside C++ (the MCP client test on Node.js).
// It prints one JSON line that says where it listens and with which agent token, item and
// working folder, then takes one command per line on standard input and answers one line:
//   approve      approves the next owner question ("approved" or "none")
//   pending N    waits until N questions are pending ("yes" or "no")
// The end of standard input stops it.
#include <cstdio>
#include <iostream>
#include <string>

#include "common/json.hpp"
#include "tests/support/agent_broker.hpp"

int main() {
  tovrel::testing::AgentBroker broker;
  tovrel::testing::TempDir work;
  const tovrel::json::Json where{{"socket", broker.socket().string()},
                                 {"token", broker.token()},
                                 {"item", broker.item()},
                                 {"env_name", broker.env_name()},
                                 {"home", broker.home().string()},
                                 {"work", std::filesystem::canonical(work.path()).string()}};
  std::cout << where.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "approve") {
      std::cout << (broker.approve_next() ? "approved" : "none") << std::endl;
    } else if (line.starts_with("pending ")) {
      std::cout << (broker.wait_pending(std::stoul(line.substr(8))) ? "yes" : "no") << std::endl;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  return 0;
}
