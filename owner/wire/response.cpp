/*
 * Turns a Response into JSON text and back. Writing streams the envelope into a Writer and picks
 * the payload's members by the type held in the variant; reading parses the whole document, takes
 * the envelope through a Members reader and then chooses a payload reader by the "type" text. Both
 * directions must agree with kDataTypes, whose order follows the alternatives of Data. A failure
 * at any level is returned as a ReadError for the whole answer, so a caller does not receive a
 * partly read Response.
 */
#include "owner/wire/response.hpp"

#include <fmt/format.h>

#include "owner/wire/members.hpp"

namespace tovrel::owner::wire {

namespace {

using json::Json;

// The tag goes first and the payload's members follow in the same object, in the order of the
// calls. NoData matches no branch, which leaves just {"type":"none"}. A new alternative without a
// branch would still compile and would also write its tag alone, so add the branch here and the
// reader in read_data together.
void write_data(Writer& out, const Data& data) {
  out.begin_object();
  out.member("type", data_type(data));
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        // These views write their members into the object already open, beside the tag, and so
        // open no object of their own.
        if constexpr (std::is_same_v<T, StatusView> || std::is_same_v<T, ItemView> || std::is_same_v<T, AgentView>) {
          write_members(out, d);
        } else if constexpr (std::is_same_v<T, CodeData>) {
          // An absent code is left out, not written as null; the reader takes a missing member as
          // no code.
          if (d.code) out.member("code", d.code->view());
          out.member("seconds_left", d.seconds_left);
          out.member("copied", d.copied);
        } else if constexpr (std::is_same_v<T, SessionData>) {
          out.member("token", d.token.view());
          out.member("idle_minutes", d.idle_minutes);
        } else if constexpr (std::is_same_v<T, ItemsData> || std::is_same_v<T, AddedData>) {
          // Both types name their list "items", so one branch serves them and the row type decides
          // how a row is written.
          out.key("items");
          write_list(out, d.items);
        } else if constexpr (std::is_same_v<T, EventsData>) {
          out.key("events");
          write_list(out, d.events);
        } else if constexpr (std::is_same_v<T, AgentsData>) {
          out.key("agents");
          write_list(out, d.agents);
        } else if constexpr (std::is_same_v<T, TokenData>) {
          out.key("agent");
          write_record(out, d.agent);
          out.member("token", d.token.view());
        } else if constexpr (std::is_same_v<T, RemoteTokenData>) {
          out.key("agent");
          write_record(out, d.agent);
          out.member("token", d.token.view());
          out.member("mcp_url", d.mcp_url);
        } else if constexpr (std::is_same_v<T, LifetimeData>) {
          out.member("days", d.days);
        } else if constexpr (std::is_same_v<T, RequestsData>) {
          out.key("requests");
          write_list(out, d.requests);
        } else if constexpr (std::is_same_v<T, RunsData>) {
          out.key("runs");
          write_list(out, d.runs);
        } else if constexpr (std::is_same_v<T, PatternsData>) {
          out.key("patterns");
          write_list(out, d.patterns);
        } else if constexpr (std::is_same_v<T, ActivityData>) {
          out.key("entries");
          write_list(out, d.entries);
        } else if constexpr (std::is_same_v<T, ExportData>) {
          out.member("jsonl", d.jsonl);
        } else if constexpr (std::is_same_v<T, BindingsData>) {
          out.key("results");
          write_list(out, d.results);
        }
      },
      data);
  out.end_object();
}

// Room for a short answer; a list's rows grow the (wiped) buffer as they are written.
constexpr std::size_t kAnswerRoom = 1024;

// Writes the envelope for both forms, which differ only in the indent: nullopt gives one line, 2
// gives two spaces per level. The result is moved on as a SecretText because the payload may hold
// a token or a code.
SecretText write_with(const Response& response, std::optional<int> indent) {
  Writer out(indent, kAnswerRoom);
  out.begin_object();
  out.member("ok", response.ok);
  out.member("code", response.code);
  out.member("message", response.message);
  out.key("data");
  write_data(out, response.data);
  out.end_object();
  return out.take();
}

// Has the form of a row reader so that Members::record can call it, although the value is a text
// and not an object. The type check must come first, since get_ref throws on another type. Taking
// a reference avoids a plain std::string copy of the secret.
std::expected<agent::wire::AgentSecret, ReadError> read_secret(const Json& v) {
  if (!v.is_string()) return bad("must be a text");
  return agent::wire::AgentSecret(v.get_ref<const std::string&>());
}

// Reads one payload with the given fill function and moves it into the variant. The error is
// passed on by hand because expected<Shape> and expected<Data> are different types.
template <class Shape, class Fill>
std::expected<Data, ReadError> shape(const Json& object, std::string_view tag, Fill fill) {
  auto r = read_object<Shape>(object, tag, fill);
  if (!r) return std::unexpected(r.error());
  return Data(std::move(*r));
}

// Does the same conversion for payloads whose reader already returns a finished result.
template <class Shape>
std::expected<Data, ReadError> view(std::expected<Shape, ReadError> r) {
  if (!r) return std::unexpected(r.error());
  return Data(std::move(*r));
}

// Reads the object twice: first for the tag alone, then again with the reader that the tag
// selects. That second reader meets "type" as well and has to let it pass.
std::expected<Data, ReadError> read_data(const Json& object) {
  Members tag_reader(object, "data");
  const std::string type = tag_reader.text("type");
  // Members gathers faults while values are read and reports them in finish. Checking here makes a
  // missing or non-text tag fail as such, before its placeholder value is compared with the known
  // names.
  if (auto done = tag_reader.finish(); !done) return std::unexpected(done.error());
  if (type == "none") return NoData{};
  if (type == "status") return view(read_status_view(object));
  if (type == "item") return view(read_item_view(object));
  if (type == "agent") return view(read_agent_view(object));
  if (type == "code") {
    return shape<CodeData>(object, type, [](Members& m) {
      CodeData d;
      if (const Json* code = m.get("code", false)) {
        if (code->is_string()) {
          d.code = SecretText(code->get_ref<const std::string&>());
        } else {
          // The fill function must return a CodeData, so it cannot return an error; the fault is
          // recorded in m instead.
          m.fault("code", "must be a text");
        }
      }
      d.seconds_left = m.u64("seconds_left");
      d.copied = m.boolean("copied");
      return d;
    });
  }
  if (type == "session") {
    return shape<SessionData>(object, type, [](Members& m) {
      SessionData d;
      d.token = m.record<agent::wire::AgentSecret>("token", read_secret);
      d.idle_minutes = m.u64("idle_minutes");
      return d;
    });
  }
  if (type == "items") {
    return shape<ItemsData>(object, type, [](Members& m) { return ItemsData{m.list<ItemRow>("items", read_item_row)}; });
  }
  if (type == "events") {
    return shape<EventsData>(object, type,
                             [](Members& m) { return EventsData{m.list<EventRow>("events", read_event_row)}; });
  }
  if (type == "agents") {
    return shape<AgentsData>(object, type,
                             [](Members& m) { return AgentsData{m.list<AgentRow>("agents", read_agent_row)}; });
  }
  if (type == "token") {
    return shape<TokenData>(object, type, [](Members& m) {
      TokenData d;
      d.agent = m.record<AgentRow>("agent", read_agent_row);
      d.token = m.record<agent::wire::AgentSecret>("token", read_secret);
      return d;
    });
  }
  if (type == "remote_token") {
    return shape<RemoteTokenData>(object, type, [](Members& m) {
      RemoteTokenData d;
      d.agent = m.record<AgentRow>("agent", read_agent_row);
      d.token = m.record<agent::wire::AgentSecret>("token", read_secret);
      d.mcp_url = m.text("mcp_url");
      return d;
    });
  }
  if (type == "lifetime") {
    // Read as 32 bits, so 4294967296 is refused and not cut down to 0.
    return shape<LifetimeData>(object, type, [](Members& m) { return LifetimeData{m.u32("days")}; });
  }
  if (type == "requests") {
    return shape<RequestsData>(
        object, type, [](Members& m) { return RequestsData{m.list<RequestRow>("requests", read_request_row)}; });
  }
  if (type == "runs") {
    return shape<RunsData>(object, type, [](Members& m) { return RunsData{m.list<RunRow>("runs", read_run_row)}; });
  }
  if (type == "patterns") {
    return shape<PatternsData>(
        object, type, [](Members& m) { return PatternsData{m.list<PatternRow>("patterns", read_pattern_row)}; });
  }
  if (type == "activity") {
    return shape<ActivityData>(
        object, type, [](Members& m) { return ActivityData{m.list<ActivityRow>("entries", read_activity_row)}; });
  }
  if (type == "export") {
    return shape<ExportData>(object, type, [](Members& m) { return ExportData{m.text("jsonl")}; });
  }
  if (type == "bindings") {
    return shape<BindingsData>(
        object, type, [](Members& m) { return BindingsData{m.list<BindingRow>("results", read_binding_row)}; });
  }
  if (type == "added") {
    return shape<AddedData>(object, type,
                            [](Members& m) { return AddedData{m.list<AddedRow>("items", read_added_row)}; });
  }
  // The message lists the accepted tags from kDataTypes, so it follows the table when a tag is
  // added.
  return bad(fmt::format("unknown data type \"{}\"; expected one of {}", type, fmt::join(kDataTypes, ", ")));
}

}  // namespace

// Relies on the table and the variant having the same order. The static_assert in the header
// compares their sizes, not their order.
std::string_view data_type(const Data& data) { return kDataTypes[data.index()]; }

Response Response::success(std::string message, Data data) {
  return Response{true, "ok", std::move(message), std::move(data)};
}

Response Response::error(std::string code, std::string message) {
  return Response{false, std::move(code), std::move(message), NoData{}};
}

SecretText write_compact(const Response& response) { return write_with(response, std::nullopt); }
SecretText write_indented(const Response& response) { return write_with(response, 2); }

std::expected<Response, ReadError> read_response(std::string_view text) {
  auto parsed = json::parse_marking_repeats(text, kMaxDepth);
  if (!parsed) return bad(parsed.error().message);
  // Set up before the first check, so each return below wipes the parsed tree, which may hold
  // secrets. It must stay declared after `parsed`: locals are destroyed in reverse order, and the
  // wipe needs the tree alive.
  WipeOnExit wipe_after{*parsed};
  const Json& doc = *parsed;
  if (!doc.is_object()) return bad("an answer must be an object");
  Response r;
  Members m(doc, "answer");
  r.ok = m.boolean("ok");
  r.code = m.text("code");
  r.message = m.text("message");
  // Absent data is allowed and leaves r.data at its default, NoData. When the member exists it is
  // asked for as required, which is what turns a null into a fault.
  const bool has_data = doc.contains("data");
  const Json* data = m.get("data", has_data);  // present but null is refused
  // Envelope faults are returned before the payload is looked at, so a bad "ok" is reported ahead
  // of bad data.
  if (auto done = m.finish(); !done) return std::unexpected(done.error());
  if (data) {
    // A text, number or list must be stopped here, because read_data goes on to look up members by
    // name.
    if (!data->is_object()) return bad("answer.data: must be an object");
    auto d = read_data(*data);
    if (!d) return std::unexpected(d.error());
    r.data = std::move(*d);
  }
  return r;
}

}  // namespace tovrel::owner::wire
