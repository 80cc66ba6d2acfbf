#include "owner/wire/response.hpp"

#include <fmt/format.h>

#include <array>

namespace tovrel::owner::wire {

namespace {

using json::Json;
using json::OrderedJson;

// Every tag of the wire, in declared order; the reader lists them when a tag is unknown.
constexpr std::array<std::string_view, 19> kDataTypes{
    "none",     "status",   "code",     "session",  "items",    "item",   "events",
    "agents",   "agent",    "token",    "remote_token", "lifetime", "requests", "runs",
    "patterns", "activity", "export",   "bindings", "added"};

std::unexpected<ReadError> bad(std::string detail) { return std::unexpected(ReadError{std::move(detail)}); }

struct WipeOnExit {
  Json& doc;
  ~WipeOnExit() { json::wipe_strings(doc); }
};

OrderedJson data_json(const Data& data) {
  OrderedJson out = OrderedJson::object();
  out["type"] = std::string(data_type(data));
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, CodeData>) {
          if (d.code) out["code"] = std::string(d.code->view());
          out["seconds_left"] = d.seconds_left;
          out["copied"] = d.copied;
        } else if constexpr (std::is_same_v<T, SessionData>) {
          out["token"] = std::string(d.token.view());
          out["idle_minutes"] = d.idle_minutes;
        } else if constexpr (std::is_same_v<T, LifetimeData>) {
          out["days"] = d.days;
        } else if constexpr (std::is_same_v<T, ExportData>) {
          out["jsonl"] = d.jsonl;
        }
      },
      data);
  return out;
}

SecretText write_with(const Response& response, int indent) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = response.ok;
  out["code"] = response.code;
  out["message"] = response.message;
  out["data"] = data_json(response.data);
  std::string text = out.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
  SecretText result(text);
  wipe(text.data(), text.size());
  json::wipe_strings(out);
  return result;
}

// A member by presence: nullptr when absent; a repeated member is refused.
std::expected<const Json*, ReadError> member(const Json& object, std::string_view key, bool required) {
  if (json::repeated(object, key)) return bad(fmt::format("\"{}\" stands twice", key));
  auto it = object.find(std::string(key));
  if (it == object.end() || (it->is_null() && !required)) {
    if (required) return bad(fmt::format("\"{}\" is missing", key));
    return nullptr;
  }
  if (it->is_null()) return bad(fmt::format("\"{}\" is null", key));
  return &*it;
}

template <class T, class F>
std::expected<T, ReadError> required(const Json& object, std::string_view key, F read) {
  auto m = member(object, key, true);
  if (!m) return std::unexpected(m.error());
  auto r = read(**m);
  if (!r) return bad(fmt::format("\"{}\": {}", key, r.error().message));
  return std::move(*r);
}

std::expected<SecretText, ReadError> secret(const Json& object, std::string_view key) {
  auto m = member(object, key, true);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_string()) return bad(fmt::format("\"{}\" must be a text", key));
  return SecretText((*m)->get_ref<const std::string&>());
}

std::expected<Data, ReadError> read_data(const Json& object) {
  auto type = required<std::string>(object, "type", json::RecordReader::read_text);
  if (!type) return std::unexpected(type.error());
  using RR = json::RecordReader;
  if (*type == "none") return NoData{};
  if (*type == "code") {
    CodeData d;
    auto code = member(object, "code", false);
    if (!code) return std::unexpected(code.error());
    if (*code) {
      if (!(*code)->is_string()) return bad("\"code\" must be a text");
      d.code = SecretText((*code)->get_ref<const std::string&>());
    }
    auto seconds = required<std::uint64_t>(object, "seconds_left", RR::read_u64);
    if (!seconds) return std::unexpected(seconds.error());
    auto copied = required<bool>(object, "copied", RR::read_bool);
    if (!copied) return std::unexpected(copied.error());
    d.seconds_left = *seconds;
    d.copied = *copied;
    return d;
  }
  if (*type == "session") {
    auto token = secret(object, "token");
    if (!token) return std::unexpected(token.error());
    auto idle = required<std::uint64_t>(object, "idle_minutes", RR::read_u64);
    if (!idle) return std::unexpected(idle.error());
    return SessionData{std::move(*token), *idle};
  }
  if (*type == "lifetime") {
    auto days = required<std::uint32_t>(object, "days", RR::read_u32);
    if (!days) return std::unexpected(days.error());
    return LifetimeData{*days};
  }
  if (*type == "export") {
    auto jsonl = required<std::string>(object, "jsonl", RR::read_text);
    if (!jsonl) return std::unexpected(jsonl.error());
    return ExportData{std::move(*jsonl)};
  }
  for (auto known : kDataTypes) {
    if (*type == known) return bad(fmt::format("the data type \"{}\" is not read by this build", known));
  }
  return bad(fmt::format("unknown data type \"{}\"; expected one of {}", *type, fmt::join(kDataTypes, ", ")));
}

}  // namespace

std::string_view data_type(const Data& data) {
  return std::visit(
      [](const auto& d) -> std::string_view {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, NoData>) return "none";
        if constexpr (std::is_same_v<T, CodeData>) return "code";
        if constexpr (std::is_same_v<T, SessionData>) return "session";
        if constexpr (std::is_same_v<T, LifetimeData>) return "lifetime";
        if constexpr (std::is_same_v<T, ExportData>) return "export";
      },
      data);
}

Response Response::success(std::string message, Data data) {
  return Response{true, "ok", std::move(message), std::move(data)};
}

Response Response::error(std::string code, std::string message) {
  return Response{false, std::move(code), std::move(message), NoData{}};
}

SecretText write_compact(const Response& response) { return write_with(response, -1); }
SecretText write_indented(const Response& response) { return write_with(response, 2); }

std::expected<Response, ReadError> read_response(std::string_view text) {
  auto parsed = json::parse_marking_repeats(text);
  if (!parsed) return bad(parsed.error().message);
  WipeOnExit wipe_after{*parsed};
  const Json& doc = *parsed;
  if (!doc.is_object()) return bad("an answer must be an object");
  using RR = json::RecordReader;
  Response r;
  auto ok = required<bool>(doc, "ok", RR::read_bool);
  if (!ok) return std::unexpected(ok.error());
  auto code = required<std::string>(doc, "code", RR::read_text);
  if (!code) return std::unexpected(code.error());
  auto message = required<std::string>(doc, "message", RR::read_text);
  if (!message) return std::unexpected(message.error());
  r.ok = *ok;
  r.code = std::move(*code);
  r.message = std::move(*message);
  if (json::repeated(doc, "data")) return bad("\"data\" stands twice");
  auto it = doc.find("data");
  if (it != doc.end()) {
    if (!it->is_object()) return bad("\"data\" must be an object");
    auto data = read_data(*it);
    if (!data) return std::unexpected(data.error());
    r.data = std::move(*data);
  }
  return r;
}

}  // namespace tovrel::owner::wire
