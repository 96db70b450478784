#include "download/bounded_placement.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "base/threads.h"
#include "saves/placement.h"

namespace vornelle {
namespace {

// What the placement thread reads and writes: shared, so that it stays
// valid for a thread left behind.
struct PlacementTask {
  std::string source;
  std::string target;
  int64_t size = 0;
  std::atomic<bool> stop{false};
  std::promise<Result<std::string>> done;
};

}  // namespace

BoundedPlacement placeWithinLimit(const std::string& source, const std::string& target,
                                  int64_t size, StatusTicker& ticker,
                                  const DownloadStatus& running) {
  auto task = std::make_shared<PlacementTask>();
  task->source = source;
  task->target = target;
  task->size = size;
  std::future<Result<std::string>> done = task->done.get_future();
  auto thread = startThread([task] {
    PlacementOptions options;
    options.moveSource = true;       // the download is ours, in the save folder
    options.keepUnconfirmed = true;  // and exists nowhere else
    options.stop = &task->stop;
    task->done.set_value(saveVideo(task->source, task->target, task->size, options));
  });
  if (!thread) return {thread.error()};
  const auto deadline = StatusTicker::Clock::now() + placementLimit(size);
  while (done.wait_until(ticker.next()) != std::future_status::ready) {
    if (ticker.tick(running)) task->stop.store(true);
    if (StatusTicker::Clock::now() >= deadline) {
      task->stop.store(true);
      thread->detach();
      return {Error(kPlacementTooSlow), true};
    }
  }
  thread->join();
  return {done.get()};
}

}  // namespace vornelle
