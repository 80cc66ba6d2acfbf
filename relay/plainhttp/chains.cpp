#include "relay/plainhttp/chains.hpp"

namespace tovrel_relay::plainhttp {

SequentialReader::~SequentialReader() {
  if (pending_) {
    // Nobody after this reader wants the input: the predecessor's hand-over then drops it
    // (shutting reading down) without this thread waiting for it.
    if (!successor_.receiver_alive()) return;
    if (auto received = pending_->receive()) input_ = std::move(*received);
    pending_.reset();
  }
  if (input_) successor_.send(std::move(input_));
}

BufferedInput* SequentialReader::inner() {
  if (pending_) {
    if (auto received = pending_->receive()) input_ = std::move(*received);
    pending_.reset();
  }
  return input_.get();
}

IoResult<std::size_t> SequentialReader::read(std::span<std::uint8_t> out) {
  auto* input = inner();
  if (input == nullptr) return 0;
  return input->read(out);
}

std::unique_ptr<SequentialReader> SequentialReaderBuilder::next() {
  auto [sender, receiver] = detail::one_shot<std::unique_ptr<BufferedInput>>();
  auto reader = std::make_unique<SequentialReader>(std::move(input_), std::move(source_), std::move(sender));
  source_.emplace(std::move(receiver));
  return reader;
}

void SequentialWriter::wait_turn() {
  if (!go_) return;
  (void)go_->receive();  // a predecessor that went away lets this writer go as well
  go_.reset();
}

IoResult<void> SequentialWriter::write_all(std::span<const std::uint8_t> data) {
  wait_turn();
  std::lock_guard lock(output_->mutex);
  return output_->output.write_all(data);
}

IoResult<void> SequentialWriter::flush() {
  wait_turn();
  std::lock_guard lock(output_->mutex);
  return output_->output.flush();
}

std::unique_ptr<SequentialWriter> SequentialWriterBuilder::next() {
  auto [sender, receiver] = detail::one_shot<bool>();
  auto writer = std::make_unique<SequentialWriter>(output_, std::move(go_), std::move(sender));
  go_.emplace(std::move(receiver));
  return writer;
}

}  // namespace tovrel_relay::plainhttp
