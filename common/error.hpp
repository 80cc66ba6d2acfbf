// Errors as values: a stable snake_case code for machines and other processes,
// and a complete English sentence for the person reading it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tovrel {

struct Error {
  std::string code;     // stable, snake_case, never translated
  std::string message;  // a full sentence: what happened and what was not done

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// Shorthand for `return fail("busy", "The vault is busy. Nothing was changed.");`.
inline std::unexpected<Error> fail(std::string code, std::string message) {
  return std::unexpected(Error{std::move(code), std::move(message)});
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace tovrel
