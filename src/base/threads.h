// Starting a thread without an exception crossing our code. std::thread and
// std::async report a thread the system cannot give by throwing
// std::system_error; these return that failure as an Error instead, and
// otherwise behave as the standard calls do.
#pragma once

#include <future>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace vornelle {

// std::thread(f, args...). On failure the decayed copies of `args` are
// destroyed unused (a descriptor handed over is closed).
template <typename F, typename... Args>
Result<std::thread> startThread(F&& f, Args&&... args) {
  try {
    return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

// std::async(std::launch::async, f): `f` runs on a thread of its own now.
template <typename F>
Result<std::future<std::invoke_result_t<std::decay_t<F>>>> startAsync(F&& f) {
  try {
    return std::async(std::launch::async, std::forward<F>(f));
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

// startAsync, or where no thread can be had, `f` deferred: it then runs on
// the thread that first waits for its result. For work that may run side by
// side but need not.
template <typename F>
std::future<std::invoke_result_t<F>> startAsyncOrDefer(F f) {
  auto started = startAsync(f);
  if (started) return std::move(*started);
  return std::async(std::launch::deferred, std::move(f));
}

}  // namespace vornelle
