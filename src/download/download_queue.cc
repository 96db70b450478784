#include "download/download_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "base/termination.h"
#include "download/lock_watch.h"
#include "state/user_settings.h"

namespace vornelle {
namespace {

constexpr int kSlotCount = kMostMaxDownloads;
constexpr const char* kDecisionLockName = "lock";
constexpr std::string_view kTicketPrefix = "wait-";

std::string slotName(int k) { return "slot-" + std::to_string(k); }
std::string bellName(const std::string& id) { return "bell-" + id; }

struct Ticket {
  uint64_t number = 0;
  std::string name;
  std::string id;
};

// "wait-<number>-<id>": its parts, or nothing for any other name.
std::optional<Ticket> parseTicket(std::string_view name) {
  if (!name.starts_with(kTicketPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kTicketPrefix.size());
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 19) return std::nullopt;
  Ticket t;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    t.number = t.number * 10 + static_cast<uint64_t>(c - '0');
  }
  t.name = std::string(name);
  t.id = std::string(rest.substr(dash + 1));
  return t;
}

// The tickets in the folder, first in line first.
Result<std::vector<Ticket>> listTickets(int dirFd, const std::string& folder) {
  auto names = folderNamesAt(dirFd, folder);
  if (!names) return names.error();
  std::vector<Ticket> tickets;
  for (const std::string& name : *names) {
    if (auto t = parseTicket(name)) tickets.push_back(std::move(*t));
  }
  std::sort(tickets.begin(), tickets.end(), [](const Ticket& a, const Ticket& b) {
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
  return tickets;
}

// Opens one of the queue's files, and only a regular file: never through a
// link (O_NOFOLLOW), never waiting for a FIFO's other end (O_NONBLOCK;
// flock ignores it). Anything else planted at the name is removed when the
// caller is to use the name (`clearPlanted`), and the open made once more;
// otherwise it is not ours to look at and reads as absent (ENOENT).
UniqueFd openQueueFile(int dirFd, const std::string& folder, const std::string& name, int flags,
                       bool clearPlanted) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::openat(dirFd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (fd.valid()) {
      struct stat st;
      if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
    } else if (errno != ELOOP && errno != EISDIR && errno != ENXIO && errno != EOPNOTSUPP) {
      return fd;  // missing, or a real failure: errno says which
    }
    fd.reset();
    if (!clearPlanted) break;
    (void)removeTree(joinPath(folder, name));  // never through a link
  }
  errno = ENOENT;
  return UniqueFd();
}

// Whether a holder keeps `name` locked. `exclusive` probes as a decision
// does; readers probe shared, so that they never pass for a holder of a
// ticket (a decision seeing a reader's probe only waits a little longer).
bool heldElsewhere(int dirFd, const std::string& name, bool exclusive) {
  UniqueFd fd = openQueueFile(dirFd, "", name, O_RDONLY, /*clearPlanted=*/false);
  if (!fd.valid()) return false;
  return flockRetrying(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == EWOULDBLOCK;
}

// A ticket nobody holds goes with its bell: its worker died waiting.
void removeDeadTicket(int dirFd, const Ticket& t) {
  ::unlinkat(dirFd, t.name.c_str(), 0);
  ::unlinkat(dirFd, bellName(t.id).c_str(), 0);
}

}  // namespace

struct QueuePlace::SlotLook {
  int held = 0;
  UniqueFd free;
};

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
  place.decision_ = openQueueFile(place.dir_.get(), folder, kDecisionLockName, O_RDWR | O_CREAT,
                                  /*clearPlanted=*/true);
  if (!place.decision_.valid()) {
    return systemError("open", joinPath(folder, kDecisionLockName), errno);
  }
  return place;
}

QueuePlace::~QueuePlace() {
  leaveLine();
  if (slot_.valid()) {
    slot_.reset();
    callFirstInLine();
  }
}

Status QueuePlace::lockDecision() {
  if (int err = flockRetrying(decision_.get(), LOCK_EX); err != 0) {
    return systemError("flock", joinPath(folder_, kDecisionLockName), err);
  }
  return okStatus();
}

void QueuePlace::unlockDecision() { (void)flockRetrying(decision_.get(), LOCK_UN); }

void QueuePlace::leaveLine() {
  if (!ticket_.valid()) return;
  ::unlinkat(dir_.get(), ticketName_.c_str(), 0);
  ticket_.reset();
  bell_.reset();
}

bool QueuePlace::folderRemoved() const {
  struct stat opened, named;
  if (::fstat(dir_.get(), &opened) != 0) return false;
  if (::stat(folder_.c_str(), &named) != 0) return errno == ENOENT || errno == ENOTDIR;
  return named.st_dev != opened.st_dev || named.st_ino != opened.st_ino;
}

void QueuePlace::drainBell() {
  if (bell_) bell_->drain();
}

Result<QueuePlace::SlotLook> QueuePlace::lookAtSlots(int limit) {
  // How many are held, and the first free one below the limit, locked for
  // us. Fewer than `limit` held leaves one free below it, even after the
  // limit was lowered while higher slots ran.
  SlotLook look;
  for (int k = 0; k < kSlotCount; ++k) {
    const std::string name = slotName(k);
    const int create = k < limit && !look.free.valid() ? O_CREAT : 0;
    UniqueFd fd = openQueueFile(dir_.get(), folder_, name, O_RDWR | create, /*clearPlanted=*/true);
    if (!fd.valid()) {
      if (errno == ENOENT) continue;
      return systemError("open", joinPath(folder_, name), errno);
    }
    const int err = flockRetrying(fd.get(), LOCK_EX | LOCK_NB);
    if (err == EWOULDBLOCK) {
      ++look.held;
    } else if (err != 0) {
      return systemError("flock", joinPath(folder_, name), err);
    } else if (k < limit && !look.free.valid()) {
      look.free = std::move(fd);
    }
  }
  return look;
}

Result<bool> QueuePlace::tryTakeSlot(int limit) {
  if (slot_.valid()) return true;
  VN_TRY(lockDecision());
  Cleanup endDecision([this] { unlockDecision(); });
  auto slots = lookAtSlots(limit);
  if (!slots) return slots.error();
  const bool room = slots->held < limit && slots->free.valid();

  // The common look of a download far back in a long line ends here.
  if (!room && ticket_.valid()) return false;
  auto tickets = listTickets(dir_.get(), folder_);
  if (!tickets) return tickets.error();
  if (room) {
    // Those ahead of us come first; a ticket nobody holds is a worker that
    // died waiting, and goes.
    const int free = limit - slots->held;
    int ahead = 0;
    for (const auto& t : *tickets) {
      if (ahead >= free || t.name == ticketName_) break;
      if (heldElsewhere(dir_.get(), t.name, /*exclusive=*/true)) {
        ++ahead;
      } else {
        removeDeadTicket(dir_.get(), t);
      }
    }
    if (ahead < free) {
      slot_ = std::move(slots->free);
      leaveLine();
      return true;
    }
  }
  if (!ticket_.valid()) {
    uint64_t last = 0;
    for (const auto& t : *tickets) last = std::max(last, t.number);
    VN_TRY(joinLine(last));
  }
  return false;
}

Status QueuePlace::joinLine(uint64_t lastInLine) {
  // The bell hangs before the ticket shows: whoever finds the ticket can ring.
  auto bell = Doorbell::hang(joinPath(folder_, bellName(id_)));
  if (!bell) return bell.error();
  char number[24];
  std::snprintf(number, sizeof number, "%019llu", static_cast<unsigned long long>(lastInLine + 1));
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
  bell_.emplace(std::move(*bell));
  return okStatus();
}

Result<std::optional<UniqueFd>> QueuePlace::ticketAhead() {
  VN_TRY(lockDecision());
  Cleanup endDecision([this] { unlockDecision(); });
  auto tickets = listTickets(dir_.get(), folder_);
  if (!tickets) return tickets.error();
  const auto mine = std::find_if(tickets->begin(), tickets->end(),
                                 [&](const Ticket& t) { return t.name == ticketName_; });
  for (auto t = std::make_reverse_iterator(mine); t != tickets->rend(); ++t) {
    // A ticket's name with anything but a regular file of ours is cleared.
    UniqueFd fd = openQueueFile(dir_.get(), folder_, t->name, O_RDONLY, /*clearPlanted=*/true);
    if (!fd.valid()) continue;  // it left just now
    // Held: by its waiter, or for a moment by a reader or a watch of one
    // that died (the watch then comes free at once, and this looks again).
    if (flockRetrying(fd.get(), LOCK_EX | LOCK_NB) == EWOULDBLOCK) {
      return std::optional<UniqueFd>(std::move(fd));
    }
    removeDeadTicket(dir_.get(), *t);
  }
  return std::optional<UniqueFd>();
}

void QueuePlace::callFirstInLine() {
  // Under the decision lock: a download deciding at this moment has either
  // seen this slot free or shows its ticket already.
  if (!lockDecision()) return;
  Cleanup endDecision([this] { unlockDecision(); });
  auto tickets = listTickets(dir_.get(), folder_);
  if (!tickets) return;
  // The first whose bell answers: a bell nobody sleeps on is a worker's
  // that died or is leaving.
  for (const auto& t : *tickets) {
    if (ringDoorbell(joinPath(folder_, bellName(t.id)))) return;
  }
}

namespace {

// One download's wait in line. Termination signals come through only while
// it sleeps, so that none slips in between a look and the sleep after it.
struct LineWait {
  LineWait(QueuePlace& p, const std::string& s, const std::function<bool()>& t,
           const QueueWaitTimes& w)
      : place(p), stateDir(s), tick(t), times(w) {}

  QueuePlace& place;
  const std::string& stateDir;
  const std::function<bool()>& tick;
  const QueueWaitTimes& times;
  HoldTermination hold;
  std::chrono::steady_clock::time_point nextRefresh = {};

  // Ticks once the bell rang, a signal came or the record is due for a
  // rewrite. False when the download no longer wants to run.
  bool ticked(const WakeUp& woke) {
    const auto now = std::chrono::steady_clock::now();
    const bool rung = woke.cause == WakeUp::Cause::ready && woke.index == 0;
    if (rung) place.drainBell();
    if (!rung && woke.cause != WakeUp::Cause::signal && now < nextRefresh) return true;
    if (place.folderRemoved() || !tick()) return false;
    nextRefresh = now + times.refresh;
    return true;
  }

  // Sleeps until the download ahead leaves the line. False: given up.
  Result<bool> behind(UniqueFd ahead) {
    auto watch = LockWatch::start(std::move(ahead));
    if (!watch) return watch.error();
    for (;;) {
      auto woke = sleepUntil({place.bellFd(), watch->fd()}, nextRefresh, hold.maskBefore());
      if (!woke) return woke.error();
      if (woke->cause == WakeUp::Cause::ready && woke->index == 1) return true;
      if (!ticked(*woke)) return false;
    }
  }

  // The first in line looks at the slots each time it wakes. True once it
  // holds one; false: given up.
  Result<bool> first() {
    for (;;) {
      // A slot taken in a removed folder would be nobody's to count.
      if (place.folderRemoved()) return false;
      auto taken = place.tryTakeSlot(maxDownloads(stateDir));
      if (!taken) return taken.error();
      if (*taken) return true;
      const auto look = std::chrono::steady_clock::now() + times.look;
      auto woke = sleepUntil({place.bellFd()}, std::min(look, nextRefresh), hold.maskBefore());
      if (!woke) return woke.error();
      if (!ticked(*woke)) return false;
    }
  }
};

}  // namespace

Result<std::optional<QueuePlace>> waitForSlot(const std::string& stateDir, const std::string& id,
                                              const std::function<bool()>& tick,
                                              const QueueWaitTimes& times) {
  auto place = QueuePlace::open(stateDir, id);
  if (!place) return place.error();
  auto taken = place->tryTakeSlot(maxDownloads(stateDir));
  if (!taken) return taken.error();
  if (*taken) return std::optional<QueuePlace>(std::move(*place));

  LineWait wait(*place, stateDir, tick, times);
  // In line with the bell up: a cancel made before now is seen here, one
  // made later rings.
  if (!tick()) return std::optional<QueuePlace>();
  wait.nextRefresh = std::chrono::steady_clock::now() + times.refresh;
  for (;;) {
    auto ahead = place->ticketAhead();
    if (!ahead) return ahead.error();
    const bool firstInLine = !ahead->has_value();
    auto waited = firstInLine ? wait.first() : wait.behind(std::move(**ahead));
    if (!waited) return waited.error();
    if (!*waited) return std::optional<QueuePlace>();
    if (firstInLine) return std::optional<QueuePlace>(std::move(*place));
  }
}

void ringWaiting(const std::string& stateDir, const std::string& id) {
  (void)ringDoorbell(joinPath(queueFolder(stateDir), bellName(id)));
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

bool lineIsFull(const std::string& stateDir) {
  const std::string folder = queueFolder(stateDir);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return false;
  auto tickets = listTickets(dir.get(), folder);
  if (!tickets || tickets->size() < static_cast<size_t>(kMostWaitingDownloads)) return false;
  // Only held tickets count: those of workers that died waiting wait for
  // nobody, and would keep the line full for ever.
  int held = 0;
  for (const auto& t : *tickets) {
    if (heldElsewhere(dir.get(), t.name, /*exclusive=*/false) && ++held >= kMostWaitingDownloads) {
      return true;
    }
  }
  return false;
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
