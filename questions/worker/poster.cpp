/*
 * Idles in pauses of settings.post_pause until sleep gives false.
 */
#include "questions/worker/loops.hpp"

namespace tovrel::questions::worker {

void poster(std::shared_ptr<Shared> shared) {
  while (shared->sleep(shared->settings.post_pause)) {
  }
}

}  // namespace tovrel::questions::worker
