// The line of downloads: at most N (the user's setting) run yt-dlp at once
// per state folder; the others wait in the order they joined.
//
// Everything lives in <stateDir>/queue and is held by flock, so the kernel
// releases it when its holder dies, however it dies:
//   lock           held for the moment of a decision: one decision at a time;
//   slot-<k>       k in 0..15, held by a running download while its yt-dlp
//                  runs (not while the video is placed);
//   wait-<n>-<id>  a waiting download's ticket, held while it waits; n is one
//                  more than the last ticket in line, so a newcomer lines up
//                  behind every download already waiting and nobody starves;
//   bell-<id>      the waiting download's doorbell (doorbell.h).
// Waiting costs nothing while nothing changes. A download sleeps until the
// one ahead of it leaves the line (that ticket's lock comes free: it took a
// slot, gave up or died). Only the first in line looks at the slots: when
// rung by a download that gives its slot back, and once a second for a
// holder that died without ringing or a limit raised meanwhile. A cancel
// rings the bell too. A ticket nobody holds belongs to a worker that died
// waiting: whoever finds it removes it. Every descriptor is close-on-exec:
// yt-dlp never holds a slot, so a killed worker frees its slot at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/files.h"
#include "base/result.h"
#include "download/doorbell.h"
#include "state/download_status.h"

namespace vornelle {

inline constexpr const char* kQueueFolderName = "queue";
std::string queueFolder(const std::string& stateDir);

// The most downloads that wait in line. Each one waiting is a worker
// process (two threads, about a dozen descriptors, 0.3 MiB of its own): a
// creator page of thousands of items would otherwise meet macOS's limit of
// processes per user. A download asked for beyond it is refused at once.
inline constexpr int kMostWaitingDownloads = 500;
inline constexpr const char* kTooManyWaiting =
    "Too many downloads are waiting; try again when some have finished.";

// How long the first in line sleeps at most between two looks at the slots.
inline constexpr auto kQueueLook = std::chrono::seconds(1);

// How often a waiting download wakes when nothing wakes it: to look (the
// first in line), and to show that it lives (`tick` of waitForSlot).
struct QueueWaitTimes {
  std::chrono::milliseconds look = kQueueLook;
  std::chrono::milliseconds refresh = kWaitingStatusTick;
};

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
  // While waiting: the ticket of the nearest download ahead that still
  // waits, open; nothing for the first in line. Tickets ahead that nobody
  // holds go on the way.
  Result<std::optional<UniqueFd>> ticketAhead();
  // While waiting: readable once rung.
  int bellFd() const { return bell_ ? bell_->fd() : -1; }
  // The queue folder is no longer where it was opened (removed, or removed
  // and made anew): nothing waits in this line any more.
  bool folderRemoved() const;
  void drainBell();
  // Leaving (or dying) gives up the ticket and the slot; a slot given back
  // rings the first in line.
  ~QueuePlace();
  QueuePlace(QueuePlace&&) = default;
  QueuePlace& operator=(QueuePlace&&) = delete;

 private:
  QueuePlace(std::string folder, UniqueFd dir, std::string id);
  void leaveLine();
  struct SlotLook;
  Result<SlotLook> lookAtSlots(int limit);
  Status lockDecision();
  void unlockDecision();
  Status joinLine(uint64_t lastInLine);
  void callFirstInLine();

  std::string folder_;
  UniqueFd dir_;
  UniqueFd decision_;  // the queue's "lock"
  std::string id_;
  UniqueFd ticket_;
  std::string ticketName_;
  std::optional<Doorbell> bell_;
  UniqueFd slot_;
};

// Waits for a slot, reading the limit (user_settings) at each look. `tick`
// says whether the download still wants to run, and keeps its record fresh:
// it is called once in line, then when the bell rings, when a termination
// signal (termination.h) comes and every `times.refresh`. Returns the place
// holding its slot, or nothing when `tick` said no or the queue folder was
// removed meanwhile (seen at the same moments and at each look of the first
// in line); the place in line is then given up.
Result<std::optional<QueuePlace>> waitForSlot(const std::string& stateDir, const std::string& id,
                                              const std::function<bool()>& tick,
                                              const QueueWaitTimes& times = {});

// Wakes download `id` if it waits in the line, to look at its cancel marker.
void ringWaiting(const std::string& stateDir, const std::string& id);

// The IDs of downloads that wait in the line now (their tickets are held).
std::set<std::string> waitingDownloads(const std::string& stateDir);
// Whether the line holds kMostWaitingDownloads already. Downloads started
// at the same moment may each still join it: the bound is that many more
// than the limit at most, never a line without end.
bool lineIsFull(const std::string& stateDir);

// The number of slots held now, for the doctor and the tests.
int runningDownloads(const std::string& stateDir);

}  // namespace vornelle
