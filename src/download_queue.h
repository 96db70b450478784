// The line of downloads: at most N (the user's setting) run yt-dlp at once
// per state folder; the others wait in the order they joined.
//
// Everything lives in <stateDir>/queue and is held by flock, so the kernel
// releases it when its holder dies, however it dies:
//   lock           held for the moment of a decision: one decision at a time;
//   slot-<k>       k in 0..15, held by a running download for its whole run;
//   wait-<n>-<id>  a waiting download's ticket, held while it waits; n is one
//                  more than the last ticket in line, so a newcomer lines up
//                  behind every download already waiting and nobody starves.
// A ticket nobody holds belongs to a worker that died waiting: the next
// decision removes it. Every descriptor is close-on-exec: yt-dlp never holds
// a slot, so a killed worker frees its slot at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "files.h"
#include "result.h"

namespace vornelle {

inline constexpr const char* kQueueFolderName = "queue";
std::string queueFolder(const std::string& stateDir);

// How often a waiting download looks at the line: a freed slot is taken
// within this time, by the first in line.
inline constexpr auto kQueuePoll = std::chrono::milliseconds(100);

// One download's place in the line, then its slot.
class QueuePlace {
 public:
  // Opens the queue folder, creating it (0700) when missing.
  static Result<QueuePlace> open(const std::string& stateDir, const std::string& id);

  // One decision: takes a slot when fewer than `limit` are held and fewer
  // than the free ones wait ahead of this download; otherwise joins the end
  // of the line (the first time) and stays there. True once a slot is held.
  Result<bool> tryTakeSlot(int limit);
  bool waiting() const { return ticket_.valid(); }
  // Leaving (or dying) gives up the ticket and the slot.
  ~QueuePlace();
  QueuePlace(QueuePlace&&) = default;
  QueuePlace& operator=(QueuePlace&&) = delete;

 private:
  QueuePlace(std::string folder, UniqueFd dir, std::string id);
  void leaveLine();

  std::string folder_;
  UniqueFd dir_;
  UniqueFd decision_;  // the queue's "lock"
  std::string id_;
  UniqueFd ticket_;
  std::string ticketName_;
  UniqueFd slot_;
};

// Waits for a slot, reading the limit (user_settings) at each look, and
// calls `tick` every 500 ms meanwhile: it rewrites the running status and
// says whether the download still wants to run. Returns the place holding
// its slot, or nothing when `tick` said no (the place in line is given up).
Result<std::optional<QueuePlace>> waitForSlot(const std::string& stateDir, const std::string& id,
                                              const std::function<bool()>& tick);

// The IDs of downloads that wait in the line now (their tickets are held).
std::set<std::string> waitingDownloads(const std::string& stateDir);

// The number of slots held now, for the doctor and the tests.
int runningDownloads(const std::string& stateDir);

}  // namespace vornelle
