// The step sequencer through the host boundary.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/instance.h"
#include "test_support.h"

namespace {

std::shared_ptr<host::ModuleLibrary> library() { return testsupport::deliverable("stepsequencer"); }

enum Pin {
  Transpose = 0,
  Clock = 1,
  Reset = 2,
  Cycle = 3,
  Step1 = 4,
  Step1a = 20,
  Output = 36,
  OutputA = 37,
  RunningOut = 38,
  Progress = 39
};

using testsupport::kNaN;

// Per-sample inputs for one run; a missing Reset, Cycle or Transpose holds its first value.
struct Inputs {
  std::vector<float> clock;
  std::vector<float> reset = {0.0f};
  std::vector<float> cycle = {0.1f};  // 1 V, the default: wraps only above 0.5
  std::vector<float> transpose = {0.0f};
};

struct Sequencer {
  explicit Sequencer(int32_t blockSize = 256) : m(library(), host::InstanceOptions{44100.0f, blockSize}) {
    m.setLogging(true);
    m.open();
  }

  // Runs the inputs through in calls of at most one block, appending every output sample.
  void run(const Inputs& in) {
    const int32_t n = static_cast<int32_t>(in.clock.size());
    auto at = [](const std::vector<float>& v, int32_t i) { return i < static_cast<int32_t>(v.size()) ? v[i] : v[0]; };
    for (int32_t done = 0; done < n;) {
      const int32_t count = std::min(n - done, m.blockSize());
      for (int32_t i = 0; i < count; ++i) {
        m.buffer(Clock)[i] = in.clock[done + i];
        m.buffer(Reset)[i] = at(in.reset, done + i);
        m.buffer(Cycle)[i] = at(in.cycle, done + i);
        m.buffer(Transpose)[i] = at(in.transpose, done + i);
      }
      m.process(0, count);
      for (int32_t i = 0; i < count; ++i) {
        output.push_back(m.buffer(Output)[i]);
        outputA.push_back(m.buffer(OutputA)[i]);
        running.push_back(m.buffer(RunningOut)[i]);
        progress.push_back(m.buffer(Progress)[i]);
      }
      done += count;
    }
  }
  // The step shown at sample i, from Progress (s / 16 is exact).
  int step(size_t i) const { return static_cast<int>(progress.at(i) * 16.0f); }
  int lastStep() const { return step(progress.size() - 1); }

  host::ModuleInstance m;
  std::vector<float> output, outputA, running, progress;
};

// A clock of `edges` short pulses, each two samples high, then low for the rest of `period`.
std::vector<float> pulses(int edges, int period = 10, float high = 0.5f) {
  std::vector<float> v(1, 0.0f);
  for (int e = 0; e < edges; ++e)
    for (int i = 0; i < period; ++i) v.push_back(i < 2 ? high : 0.0f);
  return v;
}

}  // namespace

TEST(Sequencer, IdentityAndPins) {
  const auto& lib = *library();
  testsupport::expectIdentity(lib, "Sequencer", "KB Sequencer", 2100);
  const std::string& about = lib.identity().about;
  EXPECT_EQ(std::count(about.begin(), about.end(), '\n'), 3) << about;
  EXPECT_EQ(about.substr(about.rfind('\n') + 1), "Version 2");

  ASSERT_EQ(lib.pins().size(), 40u);
  ASSERT_EQ(lib.hostPinCount(), 40);
  auto expect = [&](int index, const std::string& name, PinDirection dir, PinDatatype type, const char* def) {
    testsupport::expectPin(lib.pins()[index], {name.c_str(), dir, type, def, nullptr, 0}, index);
  };
  expect(0, "Transpose", PinDirection::In, PinDatatype::Stream, "0");
  expect(1, "Clock", PinDirection::In, PinDatatype::Stream, "0");
  expect(2, "Reset", PinDirection::In, PinDatatype::Stream, "0");
  expect(3, "Cycle", PinDirection::In, PinDatatype::Stream, "1");
  for (int n = 1; n <= 16; ++n) {
    expect(3 + n, "Step " + std::to_string(n), PinDirection::In, PinDatatype::Float, n == 6 ? "-5" : "5");
    expect(19 + n, "Step " + std::to_string(n) + "a", PinDirection::In, PinDatatype::Float, "0");
  }
  expect(36, "Output ", PinDirection::Out, PinDatatype::Stream, nullptr);
  expect(37, "Output a", PinDirection::Out, PinDatatype::Stream, nullptr);
  expect(38, "Running", PinDirection::Out, PinDatatype::Stream, nullptr);
  expect(39, "Progress", PinDirection::Out, PinDatatype::Stream, nullptr);

  Sequencer s;
  EXPECT_EQ(s.m.record()->tag, 0x00D08C3Du);
  EXPECT_EQ(s.m.dispatch(DispatcherOpcode::GetProcessInfo), 0);  // the earlier kit has no process info
  PinProperties p{};
  EXPECT_EQ(s.m.dispatch(DispatcherOpcode::GetPinProperties, 40, 0, &p), 0);
  EXPECT_EQ(s.m.dispatch(DispatcherOpcode::GetPinProperties, -1, 0, &p), 0);
}

// The step values are volts: 5 V on a step is 0.5 on the stream, added to Transpose in single
// precision; the second row is scaled but not transposed.
TEST(Sequencer, OutputsAreStepVoltsScaledPlusTranspose) {
  Sequencer s;
  for (int n = 0; n < 16; ++n) {
    s.m.setValue(Step1 + n, n == 2 ? 3.3 : (n == 5 ? -5.0 : 5.0));
    s.m.setValue(Step1a + n, -1.7 * n);
  }
  Inputs in;
  in.clock = pulses(16);
  in.transpose = {0.25f};
  in.cycle = {1.0f};
  s.run(in);
  for (size_t i = 0; i < s.progress.size(); ++i) {
    const int st = s.step(i);
    ASSERT_GE(st, 1);
    ASSERT_LE(st, 16);
    const float row = (st == 3 ? 3.3f : (st == 6 ? -5.0f : 5.0f)) * 0.1f;
    EXPECT_EQ(s.output[i], 0.25f + row) << i;
    EXPECT_EQ(s.outputA[i], static_cast<float>(-1.7 * (st - 1)) * 0.1f) << i;
  }
  EXPECT_EQ(s.output[0], 0.75f);  // default 5 V step plus 2.5 V transpose
}

// Output, Output a and Progress show a new step from the sample after its edge; Running changes in
// the edge's own sample.
TEST(Sequencer, OutputsChangeOneSampleAfterTheEdge) {
  Sequencer s;
  s.m.setValue(Step1 + 1, 7.0);
  s.m.setValue(Step1a + 1, 2.0);
  Inputs in;
  in.clock = {0.0f, 0.0f, 0.0f, 0.3f, 0.3f, 0.0f};
  s.run(in);
  const std::vector<int> steps = {1, 1, 1, 1, 2, 2};
  const std::vector<float> running = {0, 0, 0, 1, 1, 1};
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(s.step(i), steps[i]) << i;
    EXPECT_EQ(s.running[i], running[i]) << i;
  }
  EXPECT_EQ(s.output[3], 0.5f);
  EXPECT_EQ(s.output[4], 7.0f * 0.1f);
  EXPECT_EQ(s.outputA[3], 0.0f);
  EXPECT_EQ(s.outputA[4], 2.0f * 0.1f);
  EXPECT_EQ(s.progress[3], 0.0625f);
  EXPECT_EQ(s.progress[4], 0.125f);
}

// Edge detection: how many steps each clock sequence advances.
TEST(Sequencer, ClockEdges) {
  const float justAbove = std::nextafter(0.1f, 1.0f);
  const float inf = testsupport::kInf;
  struct Case {
    const char* what;
    std::vector<float> clock;
    int advances;
  };
  std::vector<float> held(500, 0.9f);
  held.insert(held.begin(), 0.0f);
  const Case cases[] = {
      {"held high for 500 samples", held, 1},
      {"exactly 0.1 is not high", {0.0f, 0.1f, 0.0f, 0.1f, 0.1f}, 0},
      {"just above 0.1 is high", {0.0f, justAbove, 0.1f, justAbove}, 2},
      {"must fall to 0.1 or below", {0.0f, 0.5f, 0.11f, 0.5f, 0.1f, 0.5f}, 2},
      {"NaN is never an edge", {0.0f, kNaN, kNaN, 0.0f}, 0},
      {"NaN before does not block", {0.0f, 0.5f, kNaN, 0.5f, kNaN, 0.5f}, 3},
      {"infinity is high", {0.0f, inf, -inf, inf}, 2},
      {"negative is low", {-1.0f, 0.5f, -0.5f, 0.5f}, 2},
  };
  for (const Case& c : cases) {
    Sequencer s;
    Inputs in;
    in.clock = c.clock;
    in.clock.push_back(0.0f);  // one more sample to show the step after a last edge
    s.run(in);
    EXPECT_EQ(s.lastStep(), 1 + c.advances) << c.what;
    if (c.advances == 0) {
      for (float r : s.running) EXPECT_EQ(r, 0.0f) << c.what;
    }
  }
}

// A Clock already high at the very first processed sample is a level, not an edge; from then on an
// edge is seen across call and block boundaries as within a call.
TEST(Sequencer, FirstSampleAndBlockBoundaries) {
  Sequencer s(8);
  Inputs in;
  in.clock = {0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,   // first block: the high start is no edge
              0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f,   // edge in the last sample of a block
              0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};  // still high: no second edge
  in.reset = {0.9f};                                            // reset high from the start: no edge either
  s.run(in);
  EXPECT_EQ(s.step(15), 1);
  EXPECT_EQ(s.step(16), 2);
  EXPECT_EQ(s.lastStep(), 2);
}

// Sixteen edges from step 1: with Cycle above 0.5 back to 1, Running 1.0 at every edge; at or below
// 0.5 the sixteenth edge stops on step 16 with Running 0.0, and so does every further edge, until a
// clock edge comes with Cycle high again.
TEST(Sequencer, CycleAndStop) {
  for (const float cycle : {0.51f, 0.5f, kNaN}) {
    Sequencer s;
    Inputs in;
    in.clock = pulses(20);
    in.cycle = {cycle};
    s.run(in);
    const bool wraps = cycle > 0.5f;
    std::vector<int> afterEdge;
    for (int e = 0; e < 20; ++e) {
      const size_t edge = 1 + 10 * e;
      afterEdge.push_back(s.step(edge + 1));
      EXPECT_EQ(s.running[edge], (wraps || e < 15) ? 1.0f : 0.0f) << cycle << " edge " << e + 1;
      EXPECT_EQ(s.running[edge + 5], s.running[edge]) << "Running holds between edges";
    }
    for (int e = 0; e < 15; ++e) EXPECT_EQ(afterEdge[e], e + 2);
    if (wraps) {
      EXPECT_EQ(afterEdge[15], 1);
      EXPECT_EQ(afterEdge[19], 5);
    } else {
      for (int e = 15; e < 20; ++e) EXPECT_EQ(afterEdge[e], 16) << cycle << " edge " << e + 1;
      // Cycle high again: the next edge restarts the sequence.
      Inputs more;
      more.clock = pulses(2);
      more.cycle = {1.0f};
      s.run(more);
      EXPECT_EQ(s.lastStep(), 2);
      EXPECT_EQ(s.running.back(), 1.0f);
    }
  }
}

// A reset edge returns to step 1 and wins over a clock edge in the same sample; the clock's rule
// still writes Running. The next clock edge moves to step 2. A reset does not restart a stopped
// Running level: that waits for a clock edge.
TEST(Sequencer, ResetEdges) {
  Sequencer s;
  Inputs in;
  in.clock = pulses(15);  // to step 16, still running
  in.cycle = {0.0f};
  s.run(in);
  ASSERT_EQ(s.lastStep(), 16);

  Inputs stop;  // sixteenth edge stops; then clock and reset together
  stop.clock = {0.5f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f};
  stop.reset = {0.0f, 0.0f, 0.0f, 0.6f, 0.0f, 0.0f, 0.6f, 0.0f, 0.0f, 0.0f};
  stop.cycle = {0.0f};
  const size_t base = s.progress.size();
  s.run(stop);
  EXPECT_EQ(s.step(base + 1), 16);
  EXPECT_EQ(s.running[base], 0.0f);
  EXPECT_EQ(s.step(base + 3), 16);       // the outputs still show step 16 in the edge sample
  EXPECT_EQ(s.step(base + 4), 1);        // reset wins over the clock edge
  EXPECT_EQ(s.running[base + 3], 0.0f);  // written by the clock's rule: 17 without Cycle stops
  EXPECT_EQ(s.step(base + 7), 1);        // a reset alone
  EXPECT_EQ(s.running[base + 7], 0.0f);
  EXPECT_EQ(s.step(base + 9), 2);  // then a clock edge: step 2 and running again
  EXPECT_EQ(s.running[base + 8], 1.0f);

  for (const std::vector<float>& reset : {std::vector<float>{0.0f, 0.5f, 0.0f}, std::vector<float>{0.0f, kNaN, 0.0f}}) {
    Sequencer r;
    Inputs go;
    go.clock = pulses(3);
    r.run(go);
    Inputs rs;
    rs.clock = {0.0f, 0.0f, 0.0f};
    rs.reset = reset;
    r.run(rs);
    EXPECT_EQ(r.lastStep(), 4) << "0.5 and NaN are not above the reset threshold";
  }
}

// Only the called range is written, and every sample of it, Running included.
TEST(Sequencer, WritesExactlyTheCalledRange) {
  Sequencer s;
  for (int pin : {Output, OutputA, RunningOut, Progress})
    for (int i = 0; i < 256; ++i) s.m.buffer(pin)[i] = -42.0f;
  s.m.fill(Clock, 0.0f);
  s.m.buffer(Clock)[50] = 0.5f;
  s.m.process(17, 100);
  for (int pin : {Output, OutputA, RunningOut, Progress}) {
    for (int i = 0; i < 256; ++i) {
      if (i < 17 || i >= 117) EXPECT_EQ(s.m.buffer(pin)[i], -42.0f) << pin << " " << i;
      else EXPECT_NE(s.m.buffer(pin)[i], -42.0f) << pin << " " << i;
    }
  }
  EXPECT_EQ(s.m.buffer(RunningOut)[49], 0.0f);
  EXPECT_EQ(s.m.buffer(RunningOut)[50], 1.0f);
  EXPECT_EQ(s.m.buffer(Progress)[51], 0.125f);
  s.m.process(0, 0);
  s.m.process(0, -3);
  EXPECT_EQ(s.m.buffer(Output)[0], -42.0f);
}

// Clock wired from the module's own Output a: each sample reads what the buffer held before this
// call wrote it, so the feedback acts one block late and an edge is judged against the input as read,
// not against what the module wrote over it since.
TEST(Sequencer, FeedbackFromItsOwnOutput) {
  Sequencer s(64);
  s.m.setValue(Step1a, 5.0);  // step 1 puts 0.5 on Output a, step 2 puts 0
  s.m.connect(Clock, s.m.buffer(OutputA));
  s.m.runBlock();  // reads the zeros the buffer starts with, writes 0.5 throughout
  s.m.runBlock();  // reads 0.5: one edge in its first sample, to step 2; writes 0.5 once, then 0
  EXPECT_EQ(s.m.buffer(Progress)[1], 0.125f);
  s.m.runBlock();  // reads 0.5, then zeros; the last sample read before was 0.5: no edge
  EXPECT_EQ(s.m.buffer(Progress)[63], 0.125f);
}

// One status for all four outputs, sent in pin order at the event's clock, and the process function
// it selects.
TEST(Sequencer, StatusRule) {
  struct Case {
    const char* what;
    int32_t transpose, clock, reset, cycle;  // input statuses
    float transposeValue, clockValue;
    int32_t sent;
  };
  const Case cases[] = {
      {"all static and silent", PinStatus::Stopped, PinStatus::Stopped, PinStatus::Stopped, PinStatus::Stopped, 0.0f,
       0.0f, PinStatus::OneShot},
      {"static transpose with a value", PinStatus::Stopped, PinStatus::Stopped, PinStatus::Stopped, PinStatus::Stopped,
       0.3f, 0.0f, PinStatus::Stopped},
      {"static clock with a value", PinStatus::Stopped, PinStatus::Stopped, PinStatus::Stopped, PinStatus::Stopped,
       0.0f, 0.7f, PinStatus::Stopped},
      {"NaN counts as silent", PinStatus::Stopped, PinStatus::Stopped, PinStatus::Stopped, PinStatus::Stopped, kNaN,
       kNaN, PinStatus::OneShot},
      {"streaming clock", PinStatus::Stopped, PinStatus::Running, PinStatus::Stopped, PinStatus::Stopped, 0.0f, 0.0f,
       PinStatus::Running},
      {"streaming transpose", PinStatus::Running, PinStatus::Stopped, PinStatus::Stopped, PinStatus::Stopped, 0.0f,
       0.0f, PinStatus::Running},
      {"streaming cycle", PinStatus::Stopped, PinStatus::Stopped, PinStatus::Stopped, PinStatus::Running, 0.2f, 0.0f,
       PinStatus::Running},
      {"silent clock and transpose, streaming reset", PinStatus::Stopped, PinStatus::Stopped, PinStatus::Running,
       PinStatus::Stopped, 0.0f, 0.0f, PinStatus::OneShot},
      {"silent clock and transpose, streaming cycle", PinStatus::Stopped, PinStatus::Stopped, PinStatus::Stopped,
       PinStatus::Running, 0.0f, 0.0f, PinStatus::OneShot},
  };
  for (const Case& c : cases) {
    Sequencer s;
    s.m.fill(Transpose, c.transposeValue);
    s.m.fill(Clock, c.clockValue);
    const int32_t statuses[] = {c.transpose, c.clock, c.reset, c.cycle};
    for (int pin = 0; pin < 4; ++pin)
      if (statuses[pin] != PinStatus::Stopped) s.m.sendStatusAt(pin, statuses[pin], 10);
    s.m.clearLog();
    s.m.sendStatusAt(Reset, c.reset, 123);  // re-delivers Reset's own status; the rule looks at all four
    const auto& reports = s.m.statusReports();
    ASSERT_EQ(reports.size(), 4u) << c.what;
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(reports[k].pin, Output + k) << c.what;
      EXPECT_EQ(reports[k].status, c.sent) << c.what;
      EXPECT_EQ(reports[k].clock, 123u) << c.what;
    }
    // A streaming module keeps processing; any other runs one block down and sleeps.
    s.m.runBlocks(3);
    EXPECT_EQ(s.m.sleepRequests() > 0, c.sent < PinStatus::Running) << c.what;
  }
}

// A one-shot on Transpose is seen as such while it is handled.
TEST(Sequencer, OneShotTransposeSendsOneShot) {
  Sequencer s;
  s.m.fill(Transpose, 0.4f);
  s.m.sendStatus(Transpose, PinStatus::OneShot);
  ASSERT_EQ(s.m.statusReports().size(), 4u);
  for (const auto& r : s.m.statusReports()) EXPECT_EQ(r.status, PinStatus::OneShot);
}

// Run-down: processing goes on for one block size of samples, then the module asks to sleep after
// every call until an event wakes it; the step and the edge memory survive the sleep.
TEST(Sequencer, RunsDownThenSleeps) {
  Sequencer s(256);
  s.m.sendStatus(Clock, PinStatus::Running);
  s.m.fill(Clock, 0.5f);
  s.m.runBlock();  // the first sample's level is no edge
  s.m.fill(Clock, 0.0f);
  s.m.buffer(Clock)[100] = 0.5f;
  s.m.runBlock();  // one edge: step 2
  EXPECT_EQ(s.m.buffer(Progress)[255], 0.125f);
  s.m.fill(Clock, 0.0f);
  s.m.clearLog();
  s.m.sendStatus(Clock, PinStatus::Stopped);
  EXPECT_EQ(s.m.processFunctionChanges(), 1);
  s.m.process(0, 128);
  EXPECT_EQ(s.m.sleepRequests(), 0);
  s.m.process(128, 127);
  EXPECT_EQ(s.m.sleepRequests(), 0);
  s.m.process(255, 1);
  EXPECT_EQ(s.m.sleepRequests(), 1);
  s.m.process(0, 10);
  EXPECT_EQ(s.m.sleepRequests(), 2);
  s.m.advanceBlock();
  s.m.runBlock();  // asleep: no process call
  EXPECT_EQ(s.m.sleepRequests(), 2);

  s.m.sendStatus(Clock, PinStatus::Running);  // wakes it, on the continuous function
  s.m.buffer(Clock)[3] = 0.5f;
  s.m.runBlock();
  EXPECT_EQ(s.m.sleepRequests(), 2);
  EXPECT_EQ(s.m.buffer(Progress)[4], 0.1875f);
}

// A clock module's pulse arrives as a one-shot at the sample of its edge, and the sequencer then
// runs down and sleeps between pulses. The buffer it leaves behind must hold the new step at every
// position, the edge's own position included: downstream modules keep reading it while it sleeps.
TEST(Sequencer, SleepsWithTheNewStepInEveryBufferPosition) {
  for (const int32_t edgeAt : {0, 1, 100, 255}) {
    SCOPED_TRACE(edgeAt);
    Sequencer s(256);
    s.m.setValue(Step1 + 1, 2.0f);  // step 2: 0.2 in the stream
    s.m.sendStatus(Clock, PinStatus::Stopped);
    s.m.runBlocks(3);  // asleep on step 1
    ASSERT_TRUE(s.m.asleep());
    // The clock rises at `edgeAt` of the next block and stays high, as a held value output does.
    for (int32_t i = 0; i < 256; ++i) s.m.buffer(Clock)[i] = i < edgeAt ? 0.0f : 0.5f;
    const int64_t edgeClock = s.m.blockStartClock() + edgeAt;
    s.m.queueStatus(Clock, PinStatus::OneShot, edgeClock);
    s.m.clearLog();
    s.m.runBlock();
    // The outputs hold the new step from the sample after the edge, and say so.
    ASSERT_EQ(s.m.statusReports().size(), 4u);
    for (const auto& r : s.m.statusReports()) EXPECT_EQ(r.clock, static_cast<uint32_t>(edgeClock + 1));
    s.m.fill(Clock, 0.5f);
    for (int32_t b = 0; b < 3; ++b) s.m.runBlock();
    EXPECT_TRUE(s.m.asleep());
    for (int32_t i = 0; i < 256; ++i) {
      ASSERT_EQ(s.m.buffer(Output)[i], 0.2f) << i;
      ASSERT_EQ(s.m.buffer(Progress)[i], 0.125f) << i;
    }
  }
}
