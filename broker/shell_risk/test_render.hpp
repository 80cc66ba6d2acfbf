// Compact text forms of parsed commands for test expectations: a segment is its words
// joined by ",", a pipeline its segments joined by " | ".
#pragma once

#include <string>
#include <vector>

#include "broker/shell_risk/segment.hpp"

namespace tovrel::broker::shell_risk::testing {

inline std::string render(const Segment& segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.words.size(); ++i) {
    if (i > 0) out += ",";
    out += segment.words[i];
  }
  return out;
}

inline std::vector<std::string> render(const Pipelines& pipelines) {
  std::vector<std::string> out;
  for (const auto& pipeline : pipelines) {
    std::string line;
    for (std::size_t i = 0; i < pipeline.size(); ++i) {
      if (i > 0) line += " | ";
      line += render(pipeline[i]);
    }
    out.push_back(line);
  }
  return out;
}

inline Segment segment_of(std::vector<std::string> words) {
  Segment s;
  s.words = std::move(words);
  return s;
}

}  // namespace tovrel::broker::shell_risk::testing
