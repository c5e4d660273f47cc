// Every deliverable's identity as the host sees it: record tag, kit revision, id and pin count, and
// a plain life cycle (create, open, one status change, process, close) under the default host.
#include <gtest/gtest.h>

#include "host/instance.h"
#include "test_support.h"

namespace {

struct Deliverable {
  const char* library;
  uint32_t tag;
  int32_t sdkVersion;
  const char* id;
  const char* name;
  size_t pins;
};

const Deliverable kDeliverables[] = {
    {"waveplayer", 0x760C8D08u, 2230, "QM_WavePlayer2+", "quillam WavePlayer2+ module ", 16},
    {"granulator", 0xEBC38B10u, 2230, "QM_Granulator", "QMGranulator 1.1+", 15},
    {"bpmclock", 0x6ACC0000u, 2230, "BPM Clock2", "Kelvane BPM Clock V2", 5},
    {"voltstofreq", 0x5DDDF06Du, 2230, "tv:Volts2Freq", "Tavrisk Volts2Freq", 4},
    {"stepsequencer", 0x00D08C3Du, 2100, "Sequencer", "KB Sequencer", 40},
    {"svfilter", 0x000004B8u, 2230, "tv:SVF", "Tavrisk SVF", 10},
    {"rescaler", 0xFF0C75FBu, 2230, "Rescaler", "Tavrisk Rescaler v1.0", 6},
};

}  // namespace

TEST(Deliverables, IdentityTagAndRevision) {
  for (const Deliverable& d : kDeliverables) {
    SCOPED_TRACE(d.library);
    auto lib = testsupport::deliverable(d.library);
    testsupport::expectIdentity(*lib, d.id, d.name, d.sdkVersion);
    EXPECT_FALSE(lib->identity().about.empty());
    EXPECT_EQ(lib->pins().size(), d.pins);
    host::ModuleInstance m(lib);
    EXPECT_EQ(m.record()->tag, d.tag);
    EXPECT_EQ(m.record()->version, 1);
    const intptr_t info = m.dispatch(DispatcherOpcode::GetProcessInfo);
    EXPECT_EQ(info != 0, d.sdkVersion == 2230);
    m.open();
    EXPECT_NE(m.processFunction(), nullptr);
    EXPECT_GE(m.processFunctionChanges(), 1);
    for (int32_t pin = 0; pin < lib->hostPinCount(); ++pin)
      if (lib->hostPin(pin)->isInput()) m.sendStatus(pin, PinStatus::Stopped);
    m.runBlocks(4);
  }
}
