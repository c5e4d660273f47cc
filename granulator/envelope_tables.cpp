#include "envelope_tables.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace granulator {

namespace detail {
float* envelopeTables[kEnvelopeTypes + 1] = {};
}  // namespace detail

namespace {
int32_t instanceCount = 0;
float* storage = nullptr;  // the flat table and the six shapes in one block
}  // namespace

bool acquireEnvelopeTables() {
  ++instanceCount;
  if (storage == nullptr) {
    storage = new (std::nothrow) float[static_cast<size_t>(kEnvelopeTypes + 1) * kEnvelopeLength];
    if (storage == nullptr) return false;
    std::fill(storage, storage + kEnvelopeLength, 1.0f);
    std::memcpy(storage + kEnvelopeLength, tables::kEnvelopeData, sizeof tables::kEnvelopeData);
    for (int32_t t = 0; t <= kEnvelopeTypes; ++t) detail::envelopeTables[t] = storage + t * kEnvelopeLength;
  }
  return true;
}

void releaseEnvelopeTables() {
  if (instanceCount > 0) --instanceCount;
  if (instanceCount > 0) return;
  for (auto& t : detail::envelopeTables) t = nullptr;
  delete[] storage;
  storage = nullptr;
}

int32_t envelopeInstanceCount() { return instanceCount; }

}  // namespace granulator
