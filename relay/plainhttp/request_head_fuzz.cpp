// libFuzzer flags: -max_len=16384
// Reads the requests of one connection's bytes as the server does: heads, framing, bodies
// through the reader chain, and answers through the writer chain.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "relay/plainhttp/connection.hpp"

namespace {

using namespace tovrel_relay::plainhttp;

// Accepts every write, so answers pass through the writer chain without an output error ending the
// run.
class Discard final : public Writer {
 public:
  IoResult<void> write_all(std::span<const std::uint8_t>) override { return {}; }
  IoResult<void> flush() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  SequentialReaderBuilder readers(std::make_unique<BufferedInput>(std::make_unique<MemoryReader>(std::move(bytes))));
  SequentialWriterBuilder writers(std::make_shared<SharedOutput>(std::make_unique<Discard>()));
  auto head_reader = readers.next();
  // The bound keeps an input full of tiny requests from making one run long.
  for (int i = 0; i < 16; ++i) {
    auto head = read_request_head(*head_reader);
    auto* parsed = std::get_if<RequestHead>(&head);
    if (parsed == nullptr) break;
    auto writer = writers.next();
    // The reader that just delivered the head now stands at the body and becomes the source; its
    // successor is kept for the next head.
    auto source = std::exchange(head_reader, readers.next());
    auto version = parsed->line.version;
    auto made = new_request(std::move(parsed->line.method), std::move(parsed->line.target), version,
                            std::move(parsed->headers), std::nullopt, std::move(source), writer);
    auto* request = std::get_if<Request>(&made);
    if (request == nullptr) break;
    std::string body;
    bool read = request->as_reader().read_to_string(body).has_value();
    // Odd-numbered requests are dropped unanswered, so the destructor's empty 500 is exercised as
    // well as respond.
    if (i % 2 == 0) (void)request->respond(Response::from_string(body));
    // After a failed body read there is no known place where the next head starts.
    if (!read) break;
  }
  return 0;
}
