// Volts and stream samples: a stream sample of 1.0 is 10 V.
#pragma once

namespace host {

// Volts to a stream sample, the same conversion the host applies to a setting given in volts.
inline float voltsToStream(double volts) { return static_cast<float>(volts) * 0.1f; }

}  // namespace host
