// The committed tables equal what the generator computes today, bit for bit. On a mismatch, rebuild
// the target granulator_regenerate_tables and review the diff.
#include <gtest/gtest.h>

#include "table_formulas.h"
#include "test_support.h"

using namespace granulator::tables;

namespace {

using testsupport::bitsOf;

}  // namespace

TEST(GrainTables, EnvelopesMatchTheirFormulas) {
  static float fresh[kEnvelopeTypeCount][kEnvelopeLength];
  computeEnvelopes(fresh);
  int mismatches = 0;
  for (int t = 0; t < kEnvelopeTypeCount; ++t)
    for (int32_t i = 0; i < kEnvelopeLength; ++i)
      if (bitsOf(fresh[t][i]) != bitsOf(kEnvelopeData[t][i]) && ++mismatches <= 10)
        ADD_FAILURE() << "type " << t + 1 << " entry " << i << ": computed " << fresh[t][i] << ", committed "
                      << kEnvelopeData[t][i];
  EXPECT_EQ(mismatches, 0);
}

TEST(GrainTables, PitchStepsMatchTheirFormula) {
  static double fresh[kPitchStepCount];
  computePitchSteps(fresh);
  for (int32_t i = 0; i < kPitchStepCount; ++i) EXPECT_EQ(bitsOf(fresh[i]), bitsOf(kPitchData[i])) << "step " << i;
  // The anchors every ratio is measured from.
  EXPECT_EQ(kPitchData[0], 1.0 / 32.0);
  EXPECT_EQ(kPitchData[320], 1.0);
  EXPECT_EQ(kPitchData[640], 32.0);
}
