// libFuzzer flags: -max_len=4096
// Bytes are read as the node file's text, and a file that parses is judged as loading it
// judges it: its public name against the one that its node id gives in a zone, its own
// zone among them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "node/tunnel_link/registration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tunnel = tovrel::node::tunnel;
  auto file = tunnel::parse_node_file({reinterpret_cast<const char*>(data), size});
  if (!file) return 0;
  const std::string_view name = file->public_name;
  const auto dot = name.find('.');
  const std::string_view own_zone = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  for (const std::string_view zone :
       {own_zone, std::string_view("nodes.example.net"), std::string_view("Nodes.Example.NET.")}) {
    auto expected = tunnel::expected_public_name(file->node_id, zone);
    if (expected) (void)(*expected == file->public_name);
  }
  return 0;
}
