// libFuzzer flags: -max_len=20000
// Bytes are read as WebSocket server frames into messages, and each binary message is
// decoded as a tunnel frame and applied to one link's stream table from the peer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>

#include "relay/tunnel_broker/frame.hpp"
#include "relay/tunnel_broker/ws.hpp"

namespace {

class Bytes final : public tovrel_relay::server::tunnel::ws::Readable {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  tovrel::io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    // Small reads, so that frames arrive in pieces.
    std::size_t n = std::min({out.size(), size_ - at_, std::size_t{7}});
    std::memcpy(out.data(), data_ + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace frame = tovrel_relay::server::tunnel::frame;
  namespace ws = tovrel_relay::server::tunnel::ws;
  Bytes source(data, size);
  ws::Reader reader(source, ws::kNodeMessageLimit, false);
  frame::Sequencer<int> table;
  for (;;) {
    auto message = reader.read_message();
    if (!message) break;
    if (message->kind != ws::Message::Kind::Binary) continue;
    auto decoded = frame::decode(message->bytes.bytes());
    if (const auto* f = std::get_if<frame::Frame>(&decoded)) {
      (void)table.apply_parts(frame::Direction::FromOpener, f->stream, f->kind, f->flags, f->payload,
                              [](std::uint32_t id, frame::Kind) { return static_cast<int>(id); });
      // The node's own answer: a credit for every stream it still has.
      if (f->flags & frame::kOpen) {
        auto credit = frame::credit_payload(196'608);
        (void)table.apply_parts(frame::Direction::FromAcceptor, f->stream, f->kind, frame::kCredit, credit,
                                [](std::uint32_t id, frame::Kind) { return static_cast<int>(id); });
      }
    }
  }
  return 0;
}
