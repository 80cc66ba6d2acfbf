// A variant of many alternatives kept as a variant of groups, each group a variant of a few.
// The standard variant reaches alternative k through k nested unions, so copying, moving,
// destroying or comparing a flat variant of n alternatives builds on the order of n * n small
// functions; in groups of at most ten that falls to a few hundred. These helpers let a type
// that holds such groups be read as if it were flat: an alternative's group, a pointer to it,
// its place in the declared order, and a visit of the alternative itself.
//
// Each alternative appears in exactly one group. Thread-safety: compile-time helpers and
// const reads of the caller's value.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovrel::variant_groups {

namespace detail {

template <class T, class Group>
struct holds : std::false_type {};
template <class T, class... A>
struct holds<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

template <class T, class... G>
consteval std::size_t group_of(std::variant<G...>*) {
  constexpr bool in[] = {holds<T, G>::value...};
  for (std::size_t i = 0; i < sizeof...(G); ++i) {
    if (in[i]) return i;
  }
  return sizeof...(G);
}

template <class... G>
consteval std::array<std::size_t, sizeof...(G) + 1> starts_of(std::variant<G...>*) {
  constexpr std::size_t sizes[] = {std::variant_size_v<G>...};
  std::array<std::size_t, sizeof...(G) + 1> starts{};
  for (std::size_t i = 0; i < sizeof...(G); ++i) starts[i + 1] = starts[i] + sizes[i];
  return starts;
}

}  // namespace detail

// The group of `Groups` that holds T; the number of groups when none does.
template <class T, class Groups>
inline constexpr std::size_t group = detail::group_of<T>(static_cast<Groups*>(nullptr));

template <class T, class Groups>
inline constexpr bool is_alternative = group<T, Groups> < std::variant_size_v<Groups>;

// The declared index of each group's first alternative; the last entry is their count.
template <class Groups>
inline constexpr auto starts = detail::starts_of(static_cast<Groups*>(nullptr));

// The alternative T built in place, in its group.
template <class Groups, class T>
  requires is_alternative<std::remove_cvref_t<T>, Groups>
Groups make(T&& alternative) {
  using A = std::remove_cvref_t<T>;
  return Groups(std::in_place_index<group<A, Groups>>, std::in_place_type<A>, std::forward<T>(alternative));
}

template <class T, class Groups>
const T* get_if(const Groups& value) {
  const auto* in = std::get_if<group<T, Groups>>(&value);
  return in == nullptr ? nullptr : std::get_if<T>(in);
}
template <class T, class Groups>
T* get_if(Groups& value) {
  auto* in = std::get_if<group<T, Groups>>(&value);
  return in == nullptr ? nullptr : std::get_if<T>(in);
}

// The alternative's place in the declared order of all groups.
template <class Groups>
std::size_t index(const Groups& value) {
  const std::size_t in_group = std::visit([](const auto& in) { return in.index(); }, value);
  return starts<Groups>[value.index()] + in_group;
}

// Calls `f` with the alternative itself, as std::visit would on a flat variant.
template <class F, class Groups>
decltype(auto) visit(F&& f, Groups&& value) {
  return std::visit([&](auto&& in) -> decltype(auto) { return std::visit(f, std::forward<decltype(in)>(in)); },
                    std::forward<Groups>(value));
}

}  // namespace tovrel::variant_groups
