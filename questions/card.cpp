/*
 * Carries a waiting run to JSON text and back. Outward, from_run copies the run into a card and
 * adds its digest, and to_plaintext writes the card under the list and size limits. Inward, parse
 * reads the text through the read helpers, which give nothing once their reader has noted a fault,
 * and to_run rebuilds the run. parse settles the shape alone: ids, answer kinds and the action
 * stay plain text until to_run interprets them. Writers and readers must name the same keys, since
 * the readers refuse a key they do not list.
 */
#include "questions/card.hpp"

#include <algorithm>
#include <array>

#include "common/json.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "questions/approval_records/digest.hpp"
#include "questions/bounded_json.hpp"
#include "questions/envelope.hpp"

namespace tovrel::questions::envelope {

namespace {

using broker::approvals::AnswerKind;
using broker::approvals::QuestionItem;
using json::Json;
using json::RecordReader;

// Brackets and commas go out raw, with a comma before each text but the first, so an empty list
// gives "[]" and two texts give one comma.
void write_texts(json::SecretWriter& out, const std::vector<std::string>& texts) {
  out.raw("[");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.raw(",");
    out.string(texts[i]);
  }
  out.raw("]");
}

// The order of the calls is the order of the keys in the text. No call closes the object: it ends
// when `o` goes out of scope.
void write_run(json::SecretWriter& out, const CardRun& run) {
  json::Object o(out);
  o.text("id", run.id).text("agent", run.agent);
  write_texts(o.key("command"), run.command);
  o.text("cwd", run.cwd);
  write_texts(o.key("env_names"), run.env_names);
  o.text("purpose", run.purpose)
      .text("risk", run.risk)
      .text("user_request", run.user_request)
      .text("request_source", run.request_source)
      .text("agent_request", run.agent_request);
  auto& remember = o.key("remember");
  // The key is already written at this point, so it must get a value: null here, or the object
  // below. Returning early still closes the outer object.
  if (!run.remember) {
    remember.null();
    return;
  }
  // Declared after `o` and so destroyed before it, which closes the inner object ahead of the
  // outer one.
  json::Object r(remember);
  r.text("pattern", run.remember->pattern)
      .u64("approvals", run.remember->approvals)
      .u64("needed", run.remember->needed);
}

void write_question(json::SecretWriter& out, const CardQuestion& q) {
  json::Object o(out);
  o.text("id", q.id);
  write_texts(o.key("item_ids"), q.item_ids);
  auto& items = o.key("items");
  items.raw("[");
  for (std::size_t i = 0; i < q.items.size(); ++i) {
    if (i > 0) items.raw(",");
    // Lives for one turn of the loop, so each item is closed before the next comma or the closing
    // bracket is written.
    json::Object item(items);
    item.text("item_id", q.items[i].item_id)
        .text("name", q.items[i].name)
        .boolean("production", q.items[i].production)
        .boolean("unconfirmed", q.items[i].unconfirmed)
        .boolean("always_ask", q.items[i].always_ask);
  }
  items.raw("]");
  auto& project = o.key("project");
  if (q.project) {
    // The inner scope ends the project object before "action" is written to the outer one.
    json::Object p(project);
    p.text("key", q.project->key).text("label", q.project->label);
  } else {
    project.null();
  }
  o.text("action", q.action).boolean("production", q.production).text("why", q.why);
  write_texts(o.key("valid_answers"), q.valid_answers);
}

void write_prompt(json::SecretWriter& out, const OwnerPrompt& p) {
  json::Object o(out);
  o.text("agent_stated_task", p.agent_stated_task)
      .text("purpose", p.purpose)
      .text("task_provenance", p.task_provenance)
      .text("reason_headline", p.reason_headline)
      .boolean("environment_known", p.environment_known);
  write_texts(o.key("allowed_answer_kinds"), p.allowed_answer_kinds);
}

// Counts entries only; the length of the texts is bounded by kMaxCard. Writing tests this before
// any output and parse tests it after reading, so both sides share one rule: 256 command words
// pass, 257 do not.
bool within_limits(const Card& card) {
  return card.run.command.size() <= kMaxCommandWords && card.run.env_names.size() <= kMaxEnvNames &&
         card.question.item_ids.size() <= kMaxCardItems && card.question.items.size() <= kMaxCardItems &&
         card.question.valid_answers.size() <= kMaxValidAnswers;
}

bool read_bool(RecordReader& m, std::string_view name) { return m.required_with<bool>(name, RecordReader::read_bool); }

// The pointer is null when the caller's reader found no asker object. Reading goes on past a fault
// and ok() is asked once at the end, so no field may be used before that test.
std::optional<CardAsker> read_asker(const Json* value) {
  if (!value) return std::nullopt;
  RecordReader m(*value, "asker", {"device", "name"});
  CardAsker out{m.text("device"), m.text("name")};
  if (!m.ok()) return std::nullopt;
  return out;
}

std::optional<CardRemember> read_remember(const Json& value) {
  RecordReader m(value, "remember", {"pattern", "approvals", "needed"});
  CardRemember out{m.text("pattern"), m.u32("approvals"), m.u32("needed")};
  if (!m.ok()) return std::nullopt;
  return out;
}

// Gives a run only if each listed key was read without a fault. An unlisted key is a fault too, so
// a new field must be added to this list as well as to write_run.
std::optional<CardRun> read_run(const Json* value) {
  if (!value) return std::nullopt;
  RecordReader m(*value, "run",
                 {"id", "agent", "command", "cwd", "env_names", "purpose", "risk", "user_request", "request_source",
                  "agent_request", "remember"});
  CardRun out;
  out.id = m.text("id");
  out.agent = m.text("agent");
  out.command = m.texts("command");
  out.cwd = m.text("cwd");
  out.env_names = m.texts("env_names");
  out.purpose = m.text("purpose");
  out.risk = m.text("risk");
  out.user_request = m.text("user_request");
  out.request_source = m.text("request_source");
  out.agent_request = m.text("agent_request");
  // Present as null when the run has no offer; a missing key is a fault.
  if (!m.is_null("remember")) {
    // Reached for an offer, for a missing key and for a value of another type. The last two give
    // no pointer and leave the fault with `m`, which refuses the run below.
    const Json* remember = m.object("remember");
    if (remember) {
      out.remember = read_remember(*remember);
      // read_remember keeps its faults in a reader of its own, so the failure has to be noted here
      // or the run would pass as one without an offer.
      if (!out.remember) m.note("run.remember is not a remember offer");
    }
  }
  if (!m.ok()) return std::nullopt;
  return out;
}

std::optional<CardItem> read_item(const Json& value) {
  RecordReader m(value, "item", {"item_id", "name", "production", "unconfirmed", "always_ask"});
  CardItem out;
  out.item_id = m.text("item_id");
  out.name = m.text("name");
  out.production = read_bool(m, "production");
  out.unconfirmed = read_bool(m, "unconfirmed");
  out.always_ask = read_bool(m, "always_ask");
  if (!m.ok()) return std::nullopt;
  return out;
}

std::optional<CardQuestion> read_question(const Json* value) {
  if (!value) return std::nullopt;
  RecordReader m(*value, "question",
                 {"id", "item_ids", "items", "project", "action", "production", "why", "valid_answers"});
  CardQuestion out;
  out.id = m.text("id");
  out.item_ids = m.texts("item_ids");
  // An empty array is accepted and gives no items; a missing key is a fault of the question.
  if (const Json* items = m.required("items")) {
    if (!items->is_array()) {
      m.note("question.items must be an array");
    } else {
      for (const auto& element : *items) {
        auto item = read_item(element);
        if (!item) {
          m.note("question.items holds a record that is not an item");
          // One bad item already refuses the whole question, so the rest need not be read.
          break;
        }
        out.items.push_back(std::move(*item));
      }
    }
  }
  if (!m.is_null("project")) {
    if (const Json* project = m.object("project")) {
      RecordReader p(*project, "project", {"key", "label"});
      // Braced initialisers are evaluated from left to right, so the key is read before the label.
      // The result is moved into the question only after ok().
      CardProject read{p.text("key"), p.text("label")};
      if (p.ok()) {
        out.project = std::move(read);
      } else {
        m.note("question.project is not a project");
      }
    }
  }
  out.action = m.text("action");
  out.production = read_bool(m, "production");
  out.why = m.text("why");
  out.valid_answers = m.texts("valid_answers");
  if (!m.ok()) return std::nullopt;
  return out;
}

std::optional<OwnerPrompt> read_prompt(const Json& value) {
  RecordReader m(value, "owner_prompt",
                 {"agent_stated_task", "purpose", "task_provenance", "reason_headline", "environment_known",
                  "allowed_answer_kinds"});
  OwnerPrompt out;
  out.agent_stated_task = m.text("agent_stated_task");
  out.purpose = m.text("purpose");
  out.task_provenance = m.text("task_provenance");
  out.reason_headline = m.text("reason_headline");
  out.environment_known = read_bool(m, "environment_known");
  out.allowed_answer_kinds = m.texts("allowed_answer_kinds");
  if (!m.ok()) return std::nullopt;
  return out;
}

// The version is read as a number but not compared with anything here, so a caller has to decide
// which versions it takes.
std::optional<Card> read_card(const Json& value) {
  RecordReader m(value, "card", {"v", "qid", "asker", "created_at", "run", "question", "digest", "owner_prompt"});
  Card card;
  card.v = m.u32("v");
  card.qid = m.text("qid");
  auto asker = read_asker(m.object("asker"));
  card.created_at = m.u64("created_at");
  auto run = read_run(m.object("run"));
  auto question = read_question(m.object("question"));
  card.digest = m.text("digest");
  // Unlike "remember" and "project", an absent prompt is written by leaving the key out. A null is
  // therefore refused, while a missing key leaves owner_prompt empty without a fault.
  if (m.is_null("owner_prompt")) m.note("card.owner_prompt is null");
  if (const Json* prompt = m.present("owner_prompt")) {
    card.owner_prompt = prompt->is_object() ? read_prompt(*prompt) : std::nullopt;
    if (!card.owner_prompt) m.note("card.owner_prompt is not a prompt");
  }
  // The three parts report through their own optionals, so each is tested beside the card's reader
  // before it is moved out.
  if (!m.ok() || !asker || !run || !question) return std::nullopt;
  card.asker = std::move(*asker);
  card.run = std::move(*run);
  card.question = std::move(*question);
  return card;
}

}  // namespace

Card Card::from_run(std::string qid, std::string asker_device, std::string asker_name, std::uint64_t created_at,
                    const PendingRun& run) {
  Card card;
  card.qid = std::move(qid);
  card.asker = CardAsker{std::move(asker_device), std::move(asker_name)};
  card.created_at = created_at;

  // Ids travel as decimal text, which keeps each digit of a 64-bit number. A JSON reader that
  // holds numbers as doubles would round 9007199254740993 to 9007199254740992.
  card.run.id = std::to_string(run.id);
  card.run.agent = run.agent;
  card.run.command = run.command;
  card.run.cwd = run.cwd;
  card.run.env_names = run.env_names;
  card.run.purpose = run.purpose;
  card.run.risk = run.risk;
  card.run.user_request = run.user_request;
  card.run.request_source = run.request_source;
  card.run.agent_request = run.agent_request;
  if (run.remember) {
    card.run.remember = CardRemember{run.remember->pattern, run.remember->approvals, run.remember->needed};
  }

  const auto& q = run.question;
  card.question.id = std::to_string(q.id);
  // The ids are carried twice, in this list and inside the items. to_run demands that both agree
  // in number and order.
  for (const auto id : q.item_ids) card.question.item_ids.push_back(std::to_string(id));
  for (const auto& item : q.items) {
    card.question.items.push_back(
        CardItem{std::to_string(item.id), item.name, item.production, item.unconfirmed, item.always_ask});
  }
  // The project's folder is not put on the card. to_run fills it from "cwd", so a run comes back
  // equal only if its project folder is its working directory.
  if (q.project) card.question.project = CardProject{q.project->key, q.project->label};
  card.question.action = std::string(vault::action_kind_text(q.action));
  card.question.production = q.production;
  card.question.why = q.why;
  for (const auto& kind : q.valid_answers) card.question.valid_answers.push_back(kind.text());

  // Taken from the run itself, not from the card's texts, so a reader can rebuild the run with
  // to_run, compute the digest again and compare.
  card.digest = companion::digest::question_digest_v2_hex(run);
  return card;
}

std::optional<SecretBytes> Card::to_plaintext() const {
  if (!within_limits(*this)) return std::nullopt;
  json::SecretWriter out(4096);
  {
    // Must be destroyed before take(), or the text would lack its last brace; the enclosing block
    // exists for that.
    json::Object o(out);
    o.u64("v", v).text("qid", qid);
    {
      json::Object a(o.key("asker"));
      a.text("device", asker.device).text("name", asker.name);
    }
    o.u64("created_at", created_at);
    write_run(o.key("run"), run);
    write_question(o.key("question"), question);
    o.text("digest", digest);
    // Left out when absent, never written as null, because read_card refuses a null prompt.
    if (owner_prompt) write_prompt(o.key("owner_prompt"), *owner_prompt);
  }
  SecretBytes text = out.take();
  // Text that is not UTF-8 would be no JSON a reader takes: the writer's failure.
  if (text.size() > kMaxCard || !text::is_valid_utf8(text.view())) return std::nullopt;
  return text;
}

std::optional<Card> Card::parse(std::span<const std::uint8_t> bytes) {
  auto parsed = parse_bounded(bytes, kMaxCard);
  if (!parsed) return std::nullopt;
  auto card = read_card(*parsed);
  // Runs before the result is looked at, so the strings of a refused document are wiped as well.
  // read_card must have taken its values by then.
  json::wipe_strings(*parsed);
  if (!card || !within_limits(*card)) return std::nullopt;
  return card;
}

// Stops at the first value that cannot be interpreted and then returns nothing, never a partly
// filled run.
std::optional<PendingRun> Card::to_run() const {
  PendingRun out;
  // Only the canonical form is taken: "0" passes, while "007", "+1" and the empty text do not. One
  // number thus has one spelling.
  const auto run_id = parse_decimal(run.id);
  const auto question_id = parse_decimal(question.id);
  if (!run_id || !question_id) return std::nullopt;
  out.id = *run_id;
  out.question.id = *question_id;

  for (const auto& text : question.item_ids) {
    const auto id = parse_decimal(text);
    if (!id) return std::nullopt;
    out.question.item_ids.push_back(*id);
  }
  for (const auto& item : question.items) {
    const auto id = parse_decimal(item.item_id);
    if (!id) return std::nullopt;
    out.question.items.push_back(QuestionItem{*id, item.name, item.production, item.unconfirmed, item.always_ask});
  }
  // Equal sizes must be settled first, since the loop below indexes both lists with one counter.
  if (out.question.item_ids.size() != out.question.items.size()) return std::nullopt;
  for (std::size_t i = 0; i < out.question.items.size(); ++i) {
    // The order counts too: ids 11, 12 beside items 12, 11 are refused although both hold the same
    // numbers.
    if (out.question.item_ids[i] != out.question.items[i].id) return std::nullopt;
  }

  for (const auto& text : question.valid_answers) {
    const auto kind = companion::digest::parse_answer_kind(text);
    // Equality of answer kinds compares the action only where the kind carries one, so two
    // project answers for different actions may stand together.
    if (!kind || std::find(out.question.valid_answers.begin(), out.question.valid_answers.end(), *kind) !=
                     out.question.valid_answers.end()) {
      return std::nullopt;
    }
    out.question.valid_answers.push_back(*kind);
  }

  out.agent = run.agent;
  out.command = run.command;
  out.cwd = run.cwd;
  out.env_names = run.env_names;
  out.purpose = run.purpose;
  out.risk = run.risk;
  out.user_request = run.user_request;
  out.request_source = run.request_source;
  out.agent_request = run.agent_request;
  if (run.remember) {
    out.remember =
        broker::approvals::RememberOffer{run.remember->pattern, run.remember->approvals, run.remember->needed};
  }
  if (question.project) {
    // The third value is the folder, taken from the run because the card's project holds just a
    // key and a label.
    out.question.project = broker::approvals::Project{question.project->key, question.project->label, run.cwd};
  }

  // The spelling must match exactly: "read" is an action, "Read" and "write" are not.
  const auto action = vault::parse_action_kind(question.action);
  if (!action) return std::nullopt;
  out.question.action = *action;
  out.question.production = question.production;
  out.question.why = question.why;
  return out;
}

}  // namespace tovrel::questions::envelope
