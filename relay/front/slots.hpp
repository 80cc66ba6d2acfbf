// The request slots of one relay listener: how many requests of each class are in flight,
// and the admission of a new request into its class. Health checks, refusals and the two
// long-poll classes have caps of their own; agents leave `reserved` general slots to
// members. Any thread may admit (one at a time, under a lock); guards release from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace tovrel_relay::server::http {

inline constexpr std::uint64_t kHealthSlots = 4;
inline constexpr std::uint64_t kRefusalSlots = 8;
// The public listener's slots, whatever the settings say.
inline constexpr std::uint64_t kPublicSlots = 32;

struct SlotNumbers {
  std::uint64_t total = 256;
  std::uint64_t reserved = 32;  // general slots agents may not take
  std::uint64_t question_polls = 96;
  std::uint64_t feed_polls = 48;
};

enum class SlotClass : std::uint8_t { Health, Refusal, General, Agent, QuestionPoll, FeedPoll };

class RequestSlots;

// One request in flight; gives its slot back when dropped. Move-only.
class SlotGuard {
 public:
  SlotGuard(std::shared_ptr<RequestSlots> slots, SlotClass kind) : slots_(std::move(slots)), kind_(kind) {}
  SlotGuard(SlotGuard&&) noexcept = default;
  SlotGuard& operator=(SlotGuard&&) = delete;
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard();

  SlotClass kind() const { return kind_; }
  // Only a request in a long-poll slot may wait.
  bool may_wait() const { return kind_ == SlotClass::QuestionPoll || kind_ == SlotClass::FeedPoll; }

 private:
  std::shared_ptr<RequestSlots> slots_;
  SlotClass kind_;
};

class RequestSlots : public std::enable_shared_from_this<RequestSlots> {
 public:
  static std::shared_ptr<RequestSlots> make(SlotNumbers numbers);

  // The slot of a request with this method and target, or none when its class is full.
  std::optional<SlotGuard> admit(std::string_view method, std::string_view target);
  // A slot for answering a refused request busy, or none when 8 refusals are in flight.
  std::optional<SlotGuard> admit_refusal();

 private:
  friend class SlotGuard;
  explicit RequestSlots(SlotNumbers numbers) : numbers_(numbers) {}
  void release(SlotClass kind);
  SlotGuard take(SlotClass kind);

  SlotNumbers numbers_;
  // Held while a class is read and added to, so two admissions never pass one cap together.
  std::mutex admitting_;
  std::atomic<std::uint64_t> health_{0};
  std::atomic<std::uint64_t> refusals_{0};
  std::atomic<std::uint64_t> general_{0};
  std::atomic<std::uint64_t> agents_{0};
  std::atomic<std::uint64_t> question_polls_{0};
  std::atomic<std::uint64_t> feed_polls_{0};
};

}  // namespace tovrel_relay::server::http
