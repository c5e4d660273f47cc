/*
 * Fills the gain tables at construction, for lookups to read.
 */
#include "envelope_tables.h"

#include <algorithm>
#include <iterator>

namespace granulator {

EnvelopeTables::EnvelopeTables() {
  std::fill(std::begin(shape[0]), std::end(shape[0]), 1.0f);
  // Data row 0 lands at type 1.
  std::memcpy(shape[1], tables::kEnvelopeData, sizeof tables::kEnvelopeData);
}

}  // namespace granulator
