// Summaries of flooding log events: one line at once, then one per interval at most.
#include "service/LogSummary.h"

TLogSummary::TLogSummary(std::string what, std::chrono::milliseconds interval)
    : fWhat(std::move(what)), fInterval(interval) {}

std::vector<std::string> TLogSummary::Note(const std::string& text, Clock::time_point now) {
  std::lock_guard lock(fLock);
  std::vector<std::string> lines;
  if (auto due = DueLocked(now)) lines.push_back(std::move(*due));
  if (!fIntervalEnd) {
    // A quiet spell ends: this one is told in full.
    fIntervalEnd = now + fInterval;
    lines.push_back(text);
  } else {
    ++fCount;
    fLast = text;
  }
  return lines;
}

std::optional<std::string> TLogSummary::Due(Clock::time_point now) {
  std::lock_guard lock(fLock);
  return DueLocked(now);
}

std::optional<std::string> TLogSummary::DueLocked(Clock::time_point now) {
  if (!fIntervalEnd || now < *fIntervalEnd) return std::nullopt;
  if (fCount == 0) {
    fIntervalEnd.reset();  // nothing came after the first: the next one is told at once
    return std::nullopt;
  }
  std::string line = Line();
  // Still flooding: the next interval counts from here.
  fIntervalEnd = *fIntervalEnd + fInterval;
  if (*fIntervalEnd <= now) fIntervalEnd = now + fInterval;
  fCount = 0;
  return line;
}

std::optional<std::string> TLogSummary::Flush() {
  std::lock_guard lock(fLock);
  std::optional<std::string> line;
  if (fCount > 0) line = Line();
  fCount = 0;
  fIntervalEnd.reset();
  return line;
}

std::optional<TLogSummary::Clock::time_point> TLogSummary::NextDue() const {
  std::lock_guard lock(fLock);
  return fIntervalEnd;
}

std::string TLogSummary::Line() const {
  const std::string period = fInterval == std::chrono::minutes(1)
                                 ? "no último minuto"
                                 : "em " + std::to_string(fInterval.count()) + " ms";
  return "Mais " + std::to_string(fCount) + " " + fWhat + " " + period + "; a última: " + fLast;
}
