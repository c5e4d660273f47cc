// ValueOutput on its own, inside a module object of this test program: the fill budget and the
// status report are not visible as such through a deliverable's boundary.
#include <gtest/gtest.h>

#include <vector>

#include "modulekit/value_output.h"
#include "test_support.h"

namespace {

struct Report {
  int32_t opcode, index, value;
  intptr_t pointer;
};
std::vector<Report> reports;

intptr_t MK_CALL recordingHost(PluginRecord*, int32_t opcode, int32_t index, int32_t value, void* pointer, float) {
  reports.push_back({opcode, index, value, reinterpret_cast<intptr_t>(pointer)});
  if (opcode == static_cast<int32_t>(HostOpcode::GetPinCount)) return 2;
  return 0;
}

class HoldModule : public modulekit::ModuleBase {
 public:
  HoldModule(HostCallback cb = &recordingHost, int32_t handle = 1) : ModuleBase(cb, handle), a(this, 1), b(this, 0) {}
  bool getPinProperties(int32_t index, PinProperties* p) override {
    if (index < 0 || index > 1) return false;
    p->direction = static_cast<int32_t>(PinDirection::Out);
    p->datatype = static_cast<int32_t>(PinDatatype::Stream);
    p->variable = index == 0 ? static_cast<void*>(&b) : static_cast<void*>(&a);
    return true;
  }
  modulekit::ValueOutput a, b;
};

struct ValueOutputTest : ::testing::Test {
  void SetUp() override {
    reports.clear();
    m.setBlockSize(1024);
    m.open();
    // The host writes the buffer address into the ValueOutput itself (its first member).
    *reinterpret_cast<float**>(&m.a) = buffer.data();
    reports.clear();
  }
  size_t written(float marker) const {
    size_t n = 0;
    for (float v : buffer) n += v != marker;
    return n;
  }
  HoldModule m;
  std::vector<float> buffer = std::vector<float>(2048, -7.0f);
};

}  // namespace

MODULEKIT_DEFINE_MODULE(HoldModule, 1u, "hold", "hold", "")

TEST_F(ValueOutputTest, NewOutputWritesTwoHundredZerosThenNothing) {
  m.a.fill(0, 256);
  EXPECT_EQ(written(-7.0f), 200u);
  EXPECT_EQ(buffer[199], 0.0f);
  EXPECT_EQ(buffer[200], -7.0f);
  m.a.fill(256, 256);
  EXPECT_EQ(written(-7.0f), 200u);
}

TEST_F(ValueOutputTest, EqualValueSendsNothingAndKeepsTheBudget) {
  m.a.fill(0, 50);
  m.a.setValue(10, 0.0f);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(m.a.remainingBudget(), 150);
}

TEST_F(ValueOutputTest, ChangeRefillsOneBlockSizeAndReportsAtItsClock) {
  m.a.setValue(700, 1.0f);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].opcode, static_cast<int32_t>(HostOpcode::SetPinStatus));
  EXPECT_EQ(reports[0].index, 1);
  EXPECT_EQ(reports[0].value, PinStatus::OneShot);
  EXPECT_EQ(reports[0].pointer, 700);
  m.a.fill(0, 600);
  m.a.fill(600, 600);
  EXPECT_EQ(written(-7.0f), 1024u);
  EXPECT_EQ(buffer[1023], 1.0f);
  EXPECT_EQ(buffer[1024], -7.0f);
  m.a.fill(1200, 600);
  EXPECT_EQ(written(-7.0f), 1024u);
  // A NaN never equals the held value: every NaN is a change.
  m.a.setValue(800, testsupport::kNaN);
  m.a.setValue(801, testsupport::kNaN);
  EXPECT_EQ(reports.size(), 3u);
}
