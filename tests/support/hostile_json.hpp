// JSON texts as a hostile peer writes them, for the tests of every reader of outside JSON:
// nested far past any record (a stack overflow for a reader that recurses), very wide, and
// very long. Each reader must refuse the deep ones with its own fault and keep serving; the
// wide and long ones it reads or refuses by its size limit.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tovrel::testing {

struct HostileJson {
  std::string name;
  std::string text;
  bool deep;  // nested past every reader's bound
};

// `levels` nested arrays around nothing.
inline std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// `levels` nested objects {"a":{"a":...1...}}.
inline std::string nested_objects(std::size_t levels) {
  std::string text;
  text.reserve(levels * 6 + 1);
  for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += '1';
  text.append(levels, '}');
  return text;
}

// One object of `count` distinct keys.
inline std::string wide_object(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// The texts, each as the value of `member` inside an object when `member` is given (a
// record's field), else alone.
inline std::vector<HostileJson> hostile_json(const std::string& member = {}, std::size_t long_bytes = 1 << 20) {
  const auto placed = [&](std::string value) {
    return member.empty() ? value : "{\"" + member + "\":" + value + "}";
  };
  return {
      {"10,000 nested arrays", placed(nested_arrays(10000)), true},
      {"10,000 nested objects", placed(nested_objects(10000)), true},
      {"100,000 keys", placed(wide_object(100000)), false},
      {"a long string", placed("\"" + std::string(long_bytes, 'x') + "\""), false},
  };
}

}  // namespace tovrel::testing
