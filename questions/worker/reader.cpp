/*
 * Idles in one-second pauses until sleep gives false.
 */
#include "questions/worker/loops.hpp"

namespace tovrel::questions::worker {

void reader(std::shared_ptr<Shared> shared) {
  while (shared->sleep(std::chrono::seconds(1))) {
  }
}

}  // namespace tovrel::questions::worker
