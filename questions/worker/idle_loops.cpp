// The loops whose work other parts of the worker bring: until they land, each idles until
// the worker stops, so the thread layout and the start order hold already.
#include "questions/worker/loops.hpp"

namespace tovrel::questions::worker {
namespace {

constexpr auto kIdlePause = std::chrono::seconds(1);

void idle(Shared& shared) {
  while (shared.sleep(kIdlePause)) {
  }
}

}  // namespace

// Placeholder: the other Macs' questions (the questions team's slice) replace this body.
void lister(std::shared_ptr<Shared> shared) { idle(*shared); }

}  // namespace tovrel::questions::worker
