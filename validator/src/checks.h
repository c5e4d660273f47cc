// The checks, by what they look at: the library image read from the file (image_checks.cpp), the
// boundary called directly (boundary_checks.cpp), and the module driven through the host with every
// call watched (driving_checks.cpp). The registry (registry.h) lists them. Each returns what it
// verified, for a passing check's line; faults go to the Check's reporter.
#pragma once

#include <string>

#include "driver.h"

namespace validator {

std::string checkExports(Check& c, const std::string& path);

std::string checkIdentity(Check& c, const std::string& path);
std::string checkPinTable(Check& c, const std::string& path);
std::string checkLifecycle(Check& c, const std::string& path);

std::string checkBlockSizes(Check& c, const std::string& path);
std::string checkBlockSplits(Check& c, const std::string& path);
std::string checkSampleRates(Check& c, const std::string& path);
std::string checkEdgeValues(Check& c, const std::string& path);
std::string checkStatusStorms(Check& c, const std::string& path);
std::string checkSleepWake(Check& c, const std::string& path);
std::string checkBufferMoves(Check& c, const std::string& path);
std::string checkInstances(Check& c, const std::string& path);
std::string checkSharedState(Check& c, const std::string& path);
std::string checkThreads(Check& c, const std::string& path);

// Instances the threads check drives at once.
constexpr int32_t kThreadInstances = 4;

// Image inspection before any check runs: when the file is a library for another platform than this
// validator's, the one line that says so and names the validator to use; empty otherwise.
std::string platformMismatch(const std::string& path);

}  // namespace validator
