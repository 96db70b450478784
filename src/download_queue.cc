#include "download_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "state_store.h"
#include "user_settings.h"

namespace vornelle {
namespace {

constexpr int kSlotCount = kMostMaxDownloads;
constexpr const char* kDecisionLockName = "lock";
constexpr std::string_view kTicketPrefix = "wait-";

std::string slotName(int k) { return "slot-" + std::to_string(k); }

int flockRetrying(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

struct ticket {
  uint64_t number = 0;
  std::string name;
  std::string id;
};

// "wait-<number>-<id>": its parts, or nothing for any other name.
std::optional<ticket> parseTicket(std::string_view name) {
  if (!name.starts_with(kTicketPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kTicketPrefix.size());
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 19) return std::nullopt;
  ticket t;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    t.number = t.number * 10 + static_cast<uint64_t>(c - '0');
  }
  t.name = std::string(name);
  t.id = std::string(rest.substr(dash + 1));
  return t;
}

// The tickets in the folder, first in line first.
Result<std::vector<ticket>> listTickets(int dirFd, const std::string& folder) {
  int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return systemError("open", folder, errno);
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(listFd);
    return systemError("open", folder, err);
  }
  Cleanup closeDir([dir] { ::closedir(dir); });
  std::vector<ticket> tickets;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (auto t = parseTicket(entry->d_name)) tickets.push_back(std::move(*t));
  }
  if (errno != 0) return systemError("readdir", folder, errno);
  std::sort(tickets.begin(), tickets.end(), [](const ticket& a, const ticket& b) {
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
  return tickets;
}

// Whether a holder keeps `name` locked. `exclusive` probes as a decision
// does; readers probe shared, so that they never pass for a holder of a
// ticket (a decision seeing a reader's probe only waits a little longer).
bool heldElsewhere(int dirFd, const std::string& name, bool exclusive) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  return flockRetrying(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == EWOULDBLOCK;
}

}  // namespace

std::string queueFolder(const std::string& stateDir) {
  return joinPath(stateDir, kQueueFolderName);
}

QueuePlace::QueuePlace(std::string folder, UniqueFd dir, std::string id)
    : folder_(std::move(folder)), dir_(std::move(dir)), id_(std::move(id)) {}

Result<QueuePlace> QueuePlace::open(const std::string& stateDir, const std::string& id) {
  const std::string folder = queueFolder(stateDir);
  VN_TRY(makeDirs(folder, 0700));
  auto dir = openFile(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error();
  QueuePlace place(folder, std::move(*dir), id);
  place.decision_ =
      UniqueFd(::openat(place.dir_.get(), kDecisionLockName, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!place.decision_.valid()) {
    return systemError("open", joinPath(folder, kDecisionLockName), errno);
  }
  return place;
}

QueuePlace::~QueuePlace() { leaveLine(); }

void QueuePlace::leaveLine() {
  if (!ticket_.valid()) return;
  ::unlinkat(dir_.get(), ticketName_.c_str(), 0);
  ticket_.reset();
}

Result<bool> QueuePlace::tryTakeSlot(int limit) {
  if (slot_.valid()) return true;
  if (int err = flockRetrying(decision_.get(), LOCK_EX); err != 0) {
    return systemError("flock", joinPath(folder_, kDecisionLockName), err);
  }
  Cleanup endDecision([this] { (void)flockRetrying(decision_.get(), LOCK_UN); });

  // The slots: how many are held, and the first free one below the limit,
  // locked for us. Fewer than `limit` held leaves one free below it, even
  // after the limit was lowered while higher slots ran.
  int held = 0;
  UniqueFd freeSlot;
  for (int k = 0; k < kSlotCount; ++k) {
    const std::string name = slotName(k);
    const int create = k < limit && !freeSlot.valid() ? O_CREAT : 0;
    UniqueFd fd(::openat(dir_.get(), name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | create, 0600));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;
      return systemError("open", joinPath(folder_, name), errno);
    }
    const int err = flockRetrying(fd.get(), LOCK_EX | LOCK_NB);
    if (err == EWOULDBLOCK) {
      ++held;
    } else if (err != 0) {
      return systemError("flock", joinPath(folder_, name), err);
    } else if (k < limit && !freeSlot.valid()) {
      freeSlot = std::move(fd);
    }
  }

  // The common look of a download far back in a long line ends here.
  if ((held >= limit || !freeSlot.valid()) && ticket_.valid()) return false;
  auto tickets = listTickets(dir_.get(), folder_);
  if (!tickets) return tickets.error();
  if (held < limit && freeSlot.valid()) {
    // Those ahead of us come first; a ticket nobody holds is a worker that
    // died waiting, and goes.
    const int free = limit - held;
    int ahead = 0;
    for (const auto& t : *tickets) {
      if (ahead >= free || t.name == ticketName_) break;
      if (heldElsewhere(dir_.get(), t.name, /*exclusive=*/true)) {
        ++ahead;
      } else {
        ::unlinkat(dir_.get(), t.name.c_str(), 0);
      }
    }
    if (ahead < free) {
      slot_ = std::move(freeSlot);
      leaveLine();
      return true;
    }
  }
  if (!ticket_.valid()) {
    uint64_t last = 0;
    for (const auto& t : *tickets) last = std::max(last, t.number);
    char number[24];
    std::snprintf(number, sizeof number, "%019llu", static_cast<unsigned long long>(last + 1));
    const std::string name = std::string(kTicketPrefix) + number + "-" + id_;
    UniqueFd fd(::openat(dir_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return systemError("open", joinPath(folder_, name), errno);
    // Readers probe a ticket for a moment only; this waits them out.
    if (int err = flockRetrying(fd.get(), LOCK_EX); err != 0) {
      ::unlinkat(dir_.get(), name.c_str(), 0);
      return systemError("flock", joinPath(folder_, name), err);
    }
    ticket_ = std::move(fd);
    ticketName_ = name;
  }
  return false;
}

Result<std::optional<QueuePlace>> waitForSlot(const std::string& stateDir, const std::string& id,
                                              const std::function<bool()>& tick) {
  auto place = QueuePlace::open(stateDir, id);
  if (!place) return place.error();
  auto nextTick = std::chrono::steady_clock::now() + kStatusTick;
  for (;;) {
    auto taken = place->tryTakeSlot(maxDownloads(stateDir));
    if (!taken) return taken.error();
    if (*taken) return std::optional<QueuePlace>(std::move(*place));
    std::this_thread::sleep_until(
        std::min(std::chrono::steady_clock::now() + kQueuePoll, nextTick));
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      if (!tick()) return std::optional<QueuePlace>();
      // Ticks missed while busy are dropped, not made up in a burst.
      while (nextTick <= now) nextTick += kStatusTick;
    }
  }
}

std::set<std::string> waitingDownloads(const std::string& stateDir) {
  std::set<std::string> ids;
  const std::string folder = queueFolder(stateDir);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return ids;
  auto tickets = listTickets(dir.get(), folder);
  if (!tickets) return ids;
  for (const auto& t : *tickets) {
    if (heldElsewhere(dir.get(), t.name, /*exclusive=*/false)) ids.insert(t.id);
  }
  return ids;
}

int runningDownloads(const std::string& stateDir) {
  const std::string folder = queueFolder(stateDir);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return 0;
  int held = 0;
  for (int k = 0; k < kSlotCount; ++k) {
    if (heldElsewhere(dir.get(), slotName(k), /*exclusive=*/false)) ++held;
  }
  return held;
}

}  // namespace vornelle
