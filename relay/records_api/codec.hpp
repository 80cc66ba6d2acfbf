// The definitions behind record.hpp's readers and writers, for the group sources that
// instantiate them; nothing else includes this header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

namespace fields = tovrel::json::fields;

// Strictness comes from the record's `kStrict`, not from the choice of reader: this and
// `read_answer` run the same parse. A strict record refuses unknown keys under either, but has
// them skipped when it is nested in a record that is not strict.
template <class T>
Result<T> read_body(std::string_view bytes) {
  return fields::read_text<T>(bytes);
}

template <class T>
Result<T> read_answer(std::string_view text) {
  return fields::read_text<T>(text);
}

template <class T>
Result<T> read_value(const Json& value) {
  return fields::read_document<T>(value);
}

// Gives a document whose dump equals `answer_text` of the same record.
template <class T>
Json to_value(const T& record) {
  return fields::to_document(record);
}

// The first flag sorts the keys and the second indents; with both off, `compact` keeps the order
// of `fields()`.
template <class T>
std::string answer_text(const T& record) {
  return fields::to_text<std::string, true, false>(record);
}

template <class T>
std::string compact(const T& record) {
  return fields::to_text<std::string, false, false>(record);
}

template <class T>
std::string indented(const T& record) {
  return fields::to_text<std::string, false, true>(record);
}

// The text is built in `SecretBytes` from the start, so no plain `std::string` holds the token on
// the way.
template <class T>
SecretText secret_answer_text(const T& record) {
  return SecretText(fields::to_text<tovrel::SecretBytes, true, false>(record));
}

template <class T>
SecretText secret_compact(const T& record) {
  return SecretText(fields::to_text<tovrel::SecretBytes, false, false>(record));
}

}  // namespace tovrel_relay::api

// The ways of one record, as its group's interface table gives them.
#define TOVREL_RELAY_BODY(T) template ::tovrel::Result<T> read_body<T>(std::string_view);
// Explicit instantiation: a record used in a way that no group source instantiates compiles
// against record.hpp but fails to link.
#define TOVREL_RELAY_ANSWER(T) template ::tovrel::Result<T> read_answer<T>(std::string_view);
#define TOVREL_RELAY_VALUE_READER(T) template ::tovrel::Result<T> read_value<T>(const Json&);
#define TOVREL_RELAY_ANSWER_WRITER(T)                  \
  template Json to_value<T>(const T&);                 \
  template std::string answer_text<T>(const T&);
#define TOVREL_RELAY_COMPACT(T) template std::string compact<T>(const T&);
#define TOVREL_RELAY_INDENTED(T) template std::string indented<T>(const T&);
#define TOVREL_RELAY_SECRET_ANSWER_WRITER(T) template SecretText secret_answer_text<T>(const T&);
#define TOVREL_RELAY_SECRET_COMPACT(T) template SecretText secret_compact<T>(const T&);
