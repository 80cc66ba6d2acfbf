// libFuzzer flags: -max_len=32768
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/http.hpp"
#include "sync/relay_http/wire.hpp"

namespace {

using namespace tovrel;

// The bytes arrive as a peer would send them, followed by the end of the stream.
class Bytes final : public http::AnswerStream {
 public:
  explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}
  io::IoResult<std::size_t> read_before(std::span<std::uint8_t> out, std::optional<http::Clock::time_point>) override {
    auto n = std::min(out.size(), data_.size());
    std::copy_n(data_.begin(), n, out.begin());
    data_ = data_.subspan(n);
    return n;
  }
  bool cut() const override { return false; }

 private:
  std::span<const std::uint8_t> data_;
};

// Head, framing and whole body, as the client with these rules reads an answer.
void read_answer(std::span<const std::uint8_t> data, const http::AnswerRules& rules) {
  Bytes stream(data);
  http::AnswerSource source(stream, SecretBytes(), rules);
  auto head = http::read_answer_head(source);
  if (!head) return;
  auto framing = http::body_framing(head->status, head->headers, rules);
  if (!framing) return;
  http::BodyReader reader(*framing, std::move(source));
  auto body = http::read_body(reader);
  if (body && body->size() > rules.max_body) __builtin_trap();
  (void)reader.whole();
}

}  // namespace

// One answer read by the relay client's rules and by the small client's.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_answer({data, size}, sync::relay_http::kAnswerRules);
  read_answer({data, size}, http::kAnswerRules);
  return 0;
}
