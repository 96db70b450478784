// What a process does when it is asked to end: SIGTERM (logging out,
// shutting down, "Quit" in Activity Monitor, a browser closing the port),
// SIGHUP or SIGINT.
// A host process kills the registered process group, removes the temporary
// files it registered and then dies of the signal as it would have. The
// worker only notes the request (and kills the downloader's process group
// at once) and ends its run by itself, so that its clean-ups and its final
// status still happen.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace vornelle {

// For host processes: installs the handlers that, on one of the three
// signals, kill the registered process group, remove every registered file,
// then end by the signal.
void handleTerminationByCleaningUp();

// Registers a file for removal while it lives (a few at a time at most).
class RemoveOnTermination {
 public:
  explicit RemoveOnTermination(std::string path);
  ~RemoveOnTermination();
  RemoveOnTermination(const RemoveOnTermination&) = delete;
  RemoveOnTermination& operator=(const RemoveOnTermination&) = delete;

 private:
  std::string path_;
  int slot_ = -1;
};

// For the worker and the update of yt-dlp: installs handlers that only
// record the signal (and kill the registered group), for the process to end
// by itself.
void handleTerminationByRecording();
bool terminationRequested();
// Once its clean-ups are done, a process that recorded a signal ends by it
// as it would have without a handler; without one it returns.
void endByRequestedSignal();
// The process group that the signal kills at once (0: none).
void setTerminationGroup(pid_t group);

// Holds the three signals back while it lives (or until release()): one that
// comes meanwhile is acted on at the release, e.g. once a child started in
// between is registered with setTerminationGroup.
class HoldTermination {
 public:
  HoldTermination();
  ~HoldTermination() { release(); }
  HoldTermination(const HoldTermination&) = delete;
  HoldTermination& operator=(const HoldTermination&) = delete;
  void release();
  // The mask from before the hold, which lets the signals through: for a
  // sleep that takes them while they are held everywhere else (nothing
  // when the hold failed).
  const sigset_t* maskBefore() const { return held_ ? &previous_ : nullptr; }

 private:
  sigset_t previous_;
  bool held_ = false;
};

}  // namespace vornelle
