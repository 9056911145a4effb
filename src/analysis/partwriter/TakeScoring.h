#pragma once

#include "analysis/partwriter/ArrangedTake.h"

namespace torvalune {

// Rates a finished take: twelve terms of about 0..1 (chord fit, smoothness, range comfort,
// crossings, clarity, spacing, doubling, independence, variety, style character, common tones,
// lead clashes), their fixed weighted total, and the counters that decide whether an attempt is
// accepted. Uses the take's unadjusted style. A take without segments scores all zeros.
TakeScore scoreTake(const ArrangedTake& take);

} // namespace torvalune
