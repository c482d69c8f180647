// Log lines of events that come in floods (failed handshakes, evicted connections): the first
// of a quiet spell is logged at once with its own text; those that follow within the interval
// are only counted, and one line per interval tells how many came and what the last one was.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class TLogSummary {
 public:
  using Clock = std::chrono::steady_clock;

  // what names the events in the summary line ("falhas de handshake").
  TLogSummary(std::string what, std::chrono::milliseconds interval);

  // One event; the lines to log now (its own text, a summary that was due, or nothing).
  std::vector<std::string> Note(const std::string& text, Clock::time_point now = Clock::now());
  // The summary of the interval that has ended by now, when events were counted in it.
  std::optional<std::string> Due(Clock::time_point now = Clock::now());
  // The summary of what has been counted so far, whatever the time (the server is stopping).
  std::optional<std::string> Flush();
  // When the open interval ends; nullopt when none is open.
  std::optional<Clock::time_point> NextDue() const;

 private:
  std::optional<std::string> DueLocked(Clock::time_point now);
  std::string Line() const;

  const std::string fWhat;
  const std::chrono::milliseconds fInterval;
  mutable std::mutex fLock;
  std::optional<Clock::time_point> fIntervalEnd;  // an interval is open
  std::size_t fCount = 0;                          // events counted in it
  std::string fLast;
};
