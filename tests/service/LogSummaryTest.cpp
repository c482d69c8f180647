// Summaries of flooding log events, on a clock of the test's own.
#include "service/LogSummary.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const TLogSummary::Clock::time_point t0{};

TEST(LogSummary, FirstAtOnceTheRestOnceAnInterval) {
  TLogSummary s("falhas de handshake", 1min);
  EXPECT_EQ(s.Note("falha 1", t0), Lines{"falha 1"});
  EXPECT_EQ(s.Note("falha 2", t0 + 1s), Lines{});
  EXPECT_EQ(s.Note("falha 3", t0 + 59s), Lines{});
  EXPECT_EQ(s.Due(t0 + 59s), std::nullopt);
  EXPECT_EQ(s.Due(t0 + 60s), "Mais 2 falhas de handshake no último minuto; a última: falha 3");
  EXPECT_EQ(s.Due(t0 + 61s), std::nullopt) << "told once";
  // The flood goes on: counted again, told at the end of the next interval.
  EXPECT_EQ(s.Note("falha 4", t0 + 70s), Lines{});
  EXPECT_EQ(s.Due(t0 + 119s), std::nullopt);
  EXPECT_EQ(s.Due(t0 + 120s), "Mais 1 falhas de handshake no último minuto; a última: falha 4");
  // A whole interval without any: quiet again, the next one is told at once.
  EXPECT_EQ(s.Due(t0 + 180s), std::nullopt);
  EXPECT_EQ(s.Note("falha 5", t0 + 200s), Lines{"falha 5"});
}

TEST(LogSummary, ASummaryThatNobodyWroteComesWithTheNextEvent) {
  TLogSummary s("eventos", 1min);
  s.Note("a", t0);
  s.Note("b", t0 + 10s);
  // No turn of the server came in time: the next event brings the summary along.
  EXPECT_EQ(s.Note("c", t0 + 65s), (Lines{"Mais 1 eventos no último minuto; a última: b"}));
  EXPECT_EQ(s.Flush(), "Mais 1 eventos no último minuto; a última: c");
  EXPECT_EQ(s.Flush(), std::nullopt);
  EXPECT_EQ(s.Note("d", t0 + 66s), Lines{"d"}) << "after a flush the next one is told at once";
}

TEST(LogSummary, NextDueNamesTheEndOfTheOpenInterval) {
  TLogSummary s("eventos", 500ms);
  EXPECT_EQ(s.NextDue(), std::nullopt);
  s.Note("a", t0);
  EXPECT_EQ(s.NextDue(), t0 + 500ms);
  s.Note("b", t0 + 100ms);
  EXPECT_EQ(s.Due(t0 + 500ms), "Mais 1 eventos em 500 ms; a última: b");
  EXPECT_EQ(s.NextDue(), t0 + 1000ms);
}

TEST(LogSummary, ZeroIntervalTellsEveryEvent) {
  TLogSummary s("eventos", 0ms);
  for (const char* e : {"a", "b", "c"}) EXPECT_EQ(s.Note(e, t0 + 1ms), Lines{e});
  EXPECT_EQ(s.Flush(), std::nullopt);
}

}  // namespace
