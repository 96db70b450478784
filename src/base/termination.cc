#include "base/termination.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace vornelle {
namespace {

// Only lock-free atomics are touched from the handlers.
constexpr int kSlots = 4;
std::atomic<const char*> gRemove[kSlots];
std::atomic<int> gRequested{0};  // the signal, 0 for none
std::atomic<pid_t> gGroup{0};

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

void install(void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
}

void removeAndDie(int sig) {
  // First the group: a downloader killed first cannot write a file again
  // (yt-dlp rewrites its cookie file as it exits) after it is removed.
  if (const pid_t group = gGroup.load(); group > 0) ::kill(-group, SIGKILL);
  for (auto& slot : gRemove) {
    if (const char* path = slot.load()) ::unlink(path);
  }
  // Delivered again once this handler returns, now with the default action.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void note(int sig) {
  gRequested.store(sig);
  if (const pid_t group = gGroup.load(); group > 0) ::kill(-group, SIGKILL);
}

}  // namespace

void handleTerminationByCleaningUp() { install(removeAndDie, 0); }

RemoveOnTermination::RemoveOnTermination(std::string path) : path_(std::move(path)) {
  for (int i = 0; i < kSlots; ++i) {
    const char* empty = nullptr;
    if (gRemove[i].compare_exchange_strong(empty, path_.c_str())) {
      slot_ = i;
      return;
    }
  }
}

RemoveOnTermination::~RemoveOnTermination() {
  if (slot_ >= 0) gRemove[slot_].store(nullptr);
}

HoldTermination::HoldTermination() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : kSignals) sigaddset(&held, sig);
  held_ = ::pthread_sigmask(SIG_BLOCK, &held, &previous_) == 0;
}

void HoldTermination::release() {
  if (!held_) return;
  held_ = false;
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void handleTerminationByRecording() { install(note, SA_RESTART); }
bool terminationRequested() { return gRequested.load() != 0; }

void endByRequestedSignal() {
  const int sig = gRequested.load();
  if (sig == 0) return;
  ::signal(sig, SIG_DFL);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  ::raise(sig);
}
void setTerminationGroup(pid_t group) { gGroup.store(group); }

}  // namespace vornelle
