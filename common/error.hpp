// Errors as values: a stable snake_case code for machines and other processes,
// and a complete English sentence for the person reading it.
#pragma once

#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace tovrel {

struct Error {
  std::string code;     // stable, snake_case, never translated
  std::string message;  // a full sentence: what happened and what was not done

  friend bool operator==(const Error&, const Error&) = default;
};

// std::expected that the compiler does not let a caller drop: g++'s std::expected is not
// [[nodiscard]], and a dropped failure is a silent one. Every result alias of the project
// is this type; where a failure may truly be ignored, the caller casts it to void and says
// why in one line.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  Expected(Base other) : Base(std::move(other)) {}

  // The comparisons of std::expected, chosen here: through the base class they would be
  // ambiguous.
  template <class U>
  friend constexpr bool operator==(const Expected& x, const U& v) {
    return static_cast<const Base&>(x) == v;
  }
  template <class U, class G>
  friend constexpr bool operator==(const Expected& x, const Expected<U, G>& y) {
    return static_cast<const Base&>(x) == static_cast<const std::expected<U, G>&>(y);
  }
};

template <class T>
using Result = Expected<T, Error>;

using Status = Expected<void, Error>;

// Shorthand for `return fail("busy", "The vault is busy. Nothing was changed.");`.
inline std::unexpected<Error> fail(std::string code, std::string message) {
  return std::unexpected(Error{std::move(code), std::move(message)});
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// A system error as the owner reads it: the system's description, then " (os error N)".
inline std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace tovrel
