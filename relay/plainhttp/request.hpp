// The request handle of the relay's HTTP server: one parsed request head with its body
// reader and the writer through which its answer leaves in request order. A request is
// answered at most once (`respond`, `upgrade_split`, or the empty 500 that a request
// dropped unanswered gets). Move-only; one thread holds a request at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "relay/plainhttp/chains.hpp"
#include "relay/plainhttp/common.hpp"
#include "relay/plainhttp/deadline.hpp"
#include "relay/plainhttp/peer.hpp"
#include "relay/plainhttp/response.hpp"

namespace tovrel_relay::plainhttp {

// Lets the connection's worker read the next request of a kept-alive connection once the
// request it waits on has been answered or dropped. Given at most once; thread-safe.
class AnsweredSignal {
 public:
  void give();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable given_;
  bool done_ = false;
};

// A connection handed over by an upgrade: its input (with whatever the server had already
// buffered after the head), its output, and a closer that shuts it down in both directions.
struct UpgradedParts {
  std::unique_ptr<Reader> reader;
  std::unique_ptr<Writer> writer;
  std::function<void()> closer;
};

class Request {
 public:
  Request(Method method, std::string target, HttpVersion version, Headers headers,
          std::optional<std::uint64_t> body_length, std::optional<tovrel::io::SocketAddr> peer, bool continue_due,
          std::shared_ptr<std::atomic<bool>> body_finished, std::unique_ptr<Reader> body,
          std::unique_ptr<SequentialWriter> writer);
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) = delete;
  Request(const Request&) = delete;
  // A request still holding its writer is answered with an empty 500.
  ~Request();

  const Method& method() const { return method_; }
  // The request target as received, query included.
  const std::string& target() const { return target_; }
  HttpVersion version() const { return version_; }
  const Headers& headers() const { return headers_; }
  // The Content-Length of a length-delimited body.
  std::optional<std::uint64_t> body_length() const { return body_length_; }
  const std::optional<tovrel::io::SocketAddr>& peer_addr() const { return peer_; }
  // The peer facts of a connection that the node's front handed over in process; null when
  // the connection was accepted from a socket (its peer is then `peer_addr`).
  const tovrel::net::front_handoff::Facts* front_facts() const { return deadline_ ? deadline_->handed() : nullptr; }

  // The body reader, after the interim 100 answer when the client asked for it. Called
  // before answering and never after an upgrade.
  Reader& as_reader();
  std::unique_ptr<Reader> extract_reader_impl();
  // The response writer, for code that writes an answer of its own (it then gives the
  // answered signal itself, through `give_answered`).
  std::unique_ptr<Writer> extract_writer_impl();
  void give_answered();

  // Writes the answer and decides whether the connection stays open.
  IoResult<void> respond(Response response);
  // Writes an upgrade answer for `protocol` and hands the connection over; from then on its
  // reads and writes wait at most `release_timeout`.
  IoResult<UpgradedParts> upgrade_split(std::string_view protocol, Response response,
                                        std::chrono::milliseconds release_timeout);
  // Whether the connection stays open after `response`.
  bool keeps_connection(const Response& response) const;

  // The connection proved that it comes through the relay's own edge: its place is kept
  // from then on (see Server).
  void trust_connection() {
    if (deadline_) deadline_->trust();
  }

  // Shuts the connection down in both directions (a refusal without an answer).
  void abort();
  // Shuts the reading side down, so the client stops sending while an answer is written.
  void abort_input();
  // Errors that only mean the client went away count as success.
  static IoResult<void> ignore_client_closing_errors(IoResult<void> result);

  // Set up by the connection loop.
  void attach_deadline(std::shared_ptr<Deadline> deadline) { deadline_ = std::move(deadline); }
  void attach_answered_signal(std::shared_ptr<AnsweredSignal> signal) { answered_ = std::move(signal); }
  void attach_peer(std::shared_ptr<const PeerProbe> peer) { peer_probe_ = std::move(peer); }
  // Tells whether the client has gone away; null when the connection gave none.
  const std::shared_ptr<const PeerProbe>& peer_probe() const { return peer_probe_; }

 private:
  // Writes one answer through the writer taken out of the request.
  IoResult<void> write_answer(std::unique_ptr<SequentialWriter> writer, Response response);

  Method method_;
  std::string target_;
  HttpVersion version_;
  Headers headers_;
  std::optional<std::uint64_t> body_length_;
  std::optional<tovrel::io::SocketAddr> peer_;
  bool continue_due_ = false;
  std::shared_ptr<std::atomic<bool>> body_finished_;
  std::shared_ptr<Deadline> deadline_;
  std::unique_ptr<Reader> body_;
  std::unique_ptr<SequentialWriter> writer_;
  std::shared_ptr<AnsweredSignal> answered_;
  std::shared_ptr<const PeerProbe> peer_probe_;
};

enum class RequestFailure : std::uint8_t { bad_framing, expectation_failed };

// What a request head becomes: a request, a framing failure (`writer` is then left for its
// failure answer), or an I/O error.
using NewRequest = std::variant<Request, RequestFailure, IoError>;

// Decides how the body is delimited and builds the request. `source` is the reader that
// stands right after the head.
NewRequest new_request(Method method, std::string target, HttpVersion version, Headers headers,
                       std::optional<tovrel::io::SocketAddr> peer, std::unique_ptr<SequentialReader> source,
                       std::unique_ptr<SequentialWriter>& writer);

}  // namespace tovrel_relay::plainhttp
