// An auto-reset event: Set wakes one waiter, or the next one to wait when none waits yet; the
// waiter that wakes resets it. Stands in for the Windows event object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

class TAutoResetEvent {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fSignalled = true;
    }
    fCondition.notify_one();
  }

  // True when signalled (and reset by this wait); false when the time limit passed first.
  bool Wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::unique_lock<std::mutex> lock(fMutex);
    if (limit) {
      if (!fCondition.wait_for(lock, *limit, [this] { return fSignalled; })) return false;
    } else {
      fCondition.wait(lock, [this] { return fSignalled; });
    }
    fSignalled = false;
    return true;
  }

 private:
  std::mutex fMutex;
  std::condition_variable fCondition;
  bool fSignalled = false;
};
