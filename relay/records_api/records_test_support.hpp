// Shared by the records' tests: the fault of a read, with or without its place.
#pragma once

#include <string>

#include "common/error.hpp"

namespace tovrel_relay::api::testing {

// The whole fault text, or empty when the read succeeded.
template <class T>
std::string fault_of(const tovrel::Result<T>& result) {
  return result ? std::string() : result.error().message;
}

// The fault text without " at line L column C".
template <class T>
std::string fault_words(const tovrel::Result<T>& result) {
  std::string text = fault_of(result);
  const auto at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

struct ReadCase {
  std::string input;
  std::string fault;  // empty when the input reads
};

}  // namespace tovrel_relay::api::testing
