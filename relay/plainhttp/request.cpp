/*
 * Turns a parsed request head into a Request and carries it through to its one answer. new_request
 * picks the body reader from the framing headers and shares a finished flag with the request;
 * write_answer later reads that flag to decide whether the connection can carry another request.
 * Holding the writer is what marks a request as unanswered: respond and upgrade_split move it out,
 * and the destructor sends a 500 if it is still there. The answered signal is given only after the
 * writing, because the connection's worker goes on as soon as it wakes.
 */
#include "relay/plainhttp/request.hpp"

#include "common/ascii.hpp"
#include "relay/plainhttp/body.hpp"

namespace tovrel_relay::plainhttp {

// The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
// sleep. It stays set, so a wait that begins after give returns at once.
void AnsweredSignal::give() {
  std::lock_guard lock(mutex_);
  done_ = true;
  given_.notify_all();
}

void AnsweredSignal::wait() {
  std::unique_lock lock(mutex_);
  given_.wait(lock, [this] { return done_; });
}

Request::Request(Method method, std::string target, HttpVersion version, Headers headers,
                 std::optional<std::uint64_t> body_length, std::optional<tovrel::io::SocketAddr> peer,
                 bool continue_due, std::shared_ptr<std::atomic<bool>> body_finished, std::unique_ptr<Reader> body,
                 std::unique_ptr<SequentialWriter> writer)
    : method_(std::move(method)),
      target_(std::move(target)),
      version_(version),
      headers_(std::move(headers)),
      body_length_(body_length),
      peer_(std::move(peer)),
      continue_due_(continue_due),
      body_finished_(std::move(body_finished)),
      body_(std::move(body)),
      writer_(std::move(writer)) {}

// A moved-from request has a null writer and a null signal, so its destructor writes nothing and
// wakes nobody. Only the object that holds them last answers.
Request::~Request() {
  if (writer_) (void)write_answer(std::move(writer_), Response::new_empty(500));
  // A request whose writer was taken out without a signal must not hold its connection's
  // worker for ever.
  give_answered();
}

Reader& Request::as_reader() {
  if (continue_due_ && writer_) {
    // Errors are left to the body read that follows, which then fails on its own.
    auto interim = Response::new_empty(100);
    // The flush matters: a client that sent Expect may hold its body back until the interim answer
    // arrives, and the body read would then wait for bytes that do not come.
    if (interim.raw_print(*writer_, version_, headers_, true, std::nullopt)) (void)writer_->flush();
  }
  // Cleared even when the write failed or the writer was gone, so a second call does not send
  // another 100.
  continue_due_ = false;
  // The body is null after extract_reader_impl; an empty reader keeps the returned reference
  // valid.
  if (!body_) body_ = std::make_unique<EmptyReader>();
  return *body_;
}

std::unique_ptr<Reader> Request::extract_reader_impl() { return std::move(body_); }

std::unique_ptr<Writer> Request::extract_writer_impl() { return std::move(writer_); }

void Request::give_answered() {
  // Moving the signal out empties the member, so the destructor's call after an answer does
  // nothing.
  if (auto signal = std::move(answered_)) signal->give();
}

// Each check can only turn keeping off. It has to run before the answer is printed, because its
// result decides whether a close header goes out with the head.
bool Request::keeps_connection(const Response& response) const {
  if (!deadline_ || !deadline_->has_keep_alive()) return false;
  // HTTP/1.0 connections are closed after one answer, whatever their Connection header asks for.
  if (version_ != HttpVersion{1, 1}) return false;
  // Walks all headers, since Connection may be repeated and a close in a later one counts too.
  for (const auto& header : headers_) {
    if (header.field().equiv("Connection") && has_token(header.value(), "close")) return false;
  }
  if (asks_upgrade(headers_)) return false;
  // Unread body bytes still stand before the next head, and would be parsed as a request if the
  // connection were kept.
  if (!body_finished_->load()) return false;
  // add_header stores a Connection header only when its value is "close", so finding one is
  // enough.
  if (header_value(response.headers(), "Connection")) return false;
  // A request after this one, pipelined or not, is read once this answer is out; a client
  // that ended its sending side sends none.
  if (deadline_->input_closed() || deadline_->peer_gone()) return false;
  return deadline_->allows(peer_);
}

IoResult<void> Request::write_answer(std::unique_ptr<SequentialWriter> writer, Response response) {
  bool keep = keeps_connection(response);
  // An answer that already says "close" needs no second header saying it.
  if (!keep && deadline_ && !header_value(response.headers(), "Connection")) {
    response.add_header(*Header::from_bytes("Connection", "close"));
  }
  bool head = method_.kind() == Method::Kind::Head;
  auto raw = response.raw_print(*writer, version_, headers_, head, std::nullopt);
  // Taken before the error is forgiven. A broken pipe gives the caller success but leaves outright
  // false, so a connection whose client left is neither reused nor drained.
  bool outright = raw.has_value();
  auto result = ignore_client_closing_errors(std::move(raw));
  if (result) {
    auto flushed = writer->flush();
    outright = outright && flushed.has_value();
    result = ignore_client_closing_errors(std::move(flushed));
  }
  // The writer is released before the worker is told to go on, so this answer no longer holds it
  // when the next request is read.
  writer.reset();
  if (keep && outright && deadline_) deadline_->answered_for_next();
  // Closing on an unread body would reset the connection, and with it the answer, under a
  // client that is still sending.
  if (!keep && outright && deadline_ && !body_finished_->load() && !deadline_->released()) {
    deadline_->drain(kDrainBytes, kDrainTime);
  }
  give_answered();
  return result;
}

IoResult<void> Request::respond(Response response) {
  // Taking the writer first makes a second respond fail here and keeps the destructor from adding
  // a 500.
  auto writer = std::move(writer_);
  if (!writer) return std::unexpected(IoError{IoKind::other, false, false, "the request was already answered"});
  return write_answer(std::move(writer), std::move(response));
}

IoResult<UpgradedParts> Request::upgrade_split(std::string_view protocol, Response response,
                                               std::chrono::milliseconds release_timeout) {
  // Released before the write, so the upgrade answer itself already runs under release_timeout.
  if (deadline_) deadline_->release(release_timeout);
  auto writer = std::move(writer_);
  if (!writer) return std::unexpected(IoError{IoKind::other, false, false, "the request was already answered"});
  auto written = response.raw_print(*writer, version_, headers_, false, protocol);
  if (written) written = writer->flush();
  // Body and deadline leave the request as well, so destroying it later cannot touch the
  // connection that was handed over.
  auto reader = std::move(body_);
  auto deadline = std::move(deadline_);
  give_answered();
  if (!written) {
    // Part of the upgrade head may be out, so no other answer can follow on this connection.
    if (deadline) deadline->close(Shut::both);
    return std::unexpected(written.error());
  }
  std::function<void()> closer = [] {};
  // The lambda's copy of the shared pointer keeps the deadline alive for as long as the closer
  // exists. Without a deadline the closer is a no-op that can still be called.
  if (deadline) closer = [deadline] { deadline->close(Shut::both); };
  if (!reader) reader = std::make_unique<EmptyReader>();
  return UpgradedParts{std::move(reader), std::move(writer), std::move(closer)};
}

// Writer and signal stay in place, so the worker is still released when the request is answered or
// destroyed.
void Request::abort() {
  if (deadline_) deadline_->close(Shut::both);
}

void Request::abort_input() {
  if (deadline_) deadline_->close(Shut::read);
}

// Only these three kinds become success; any other error, and success itself, passes through
// unchanged.
IoResult<void> Request::ignore_client_closing_errors(IoResult<void> result) {
  if (result) return result;
  switch (result.error().kind) {
    case IoKind::broken_pipe:
    case IoKind::connection_reset:
    case IoKind::connection_refused: return {};
    default: return result;
  }
}

namespace {

// Where the request's body comes from, after the framing headers were checked.
struct Framing {
  // Unset means that no Content-Length was sent, which new_request treats differently from a
  // length of 0 when an upgrade is asked for.
  std::optional<std::uint64_t> length;
  bool chunked = false;
};

// Returns nullopt wherever two readers of the same bytes could disagree on where the body ends: a
// repeated header, even with equal values, or both headers together.
std::optional<Framing> read_framing(const Headers& headers) {
  const Header* transfer = nullptr;
  const Header* length = nullptr;
  for (const auto& header : headers) {
    if (header.field().equiv("Transfer-Encoding")) {
      if (transfer) return std::nullopt;
      transfer = &header;
    } else if (header.field().equiv("Content-Length")) {
      if (length) return std::nullopt;
      length = &header;
    }
  }
  if (transfer && length) return std::nullopt;
  Framing framing;
  if (transfer) {
    // The whole value must be this one coding, in any case: " Chunked" passes, "gzip, chunked" is
    // refused.
    if (!tovrel::ascii::iequals(tovrel::ascii::trim(transfer->value()), "chunked")) return std::nullopt;
    framing.chunked = true;
  }
  if (length) {
    // Digits only: a sign, a space or a hexadecimal form is a second reading waiting to happen.
    auto n = parse_digits(length->value());
    if (!n) return std::nullopt;
    framing.length = *n;
  }
  return framing;
}

}  // namespace

NewRequest new_request(Method method, std::string target, HttpVersion version, Headers headers,
                       std::optional<tovrel::io::SocketAddr> peer, std::unique_ptr<SequentialReader> source,
                       std::unique_ptr<SequentialWriter>& writer) {
  // Both refusals return before writer is moved from, so the caller still owns it for the failure
  // answer.
  auto framing = read_framing(headers);
  if (!framing) return RequestFailure::bad_framing;
  bool continue_due = false;
  if (auto expect = header_value(headers, "Expect")) {
    if (!tovrel::ascii::iequals(*expect, "100-continue")) return RequestFailure::expectation_failed;
    continue_due = true;
  }

  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Reader> body;
  std::optional<std::uint64_t> body_length;
  if (framing->chunked) {
    body = std::make_unique<UntilEnd>(std::make_unique<FusedReader>(std::make_unique<ChunkedReader>(std::move(source))),
                                      finished);
  } else if (framing->length && *framing->length > 0) {
    body_length = framing->length;
    body = std::make_unique<UntilEnd>(
        std::make_unique<FusedReader>(std::make_unique<EqualReader>(std::move(source), *framing->length)), finished);
  } else if (!framing->length && asks_upgrade(headers)) {
    // The raw rest of the connection, for the protocol it switches to.
    body = std::move(source);
  } else {
    // Stays unset when no Content-Length was sent, so body_length() tells "0" from "absent".
    if (framing->length) body_length = 0;
    // With no body to read, the request counts as finished from the start; otherwise an ordinary
    // GET could not keep its connection.
    finished->store(true);
    source.reset();  // the next head may be read at once
    body = std::make_unique<EmptyReader>();
  }
  return Request(std::move(method), std::move(target), version, std::move(headers), body_length, std::move(peer),
                 continue_due, std::move(finished), std::move(body), std::move(writer));
}

}  // namespace tovrel_relay::plainhttp
