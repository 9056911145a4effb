#pragma once

#include "banks/SingerSourceBank.h"
#include "support/FuzzSupport.h"

#include <cmath>

namespace torvalune::fuzz {

// The promises of the bank records: every unit's audio is finite and not empty, its marks lie
// inside the samples in strictly ascending order with one gain each (or none), its sustain region
// lies within the samples and its level is finite; every section can sing.
inline void checkSample(const SampleData& sample)
{
    const auto n = static_cast<float>(sample.samples.size());
    FUZZ_CHECK(!sample.samples.empty());
    for (const float v : sample.samples)
        FUZZ_CHECK(std::isfinite(v));
    FUZZ_CHECK(sample.sampleRate >= 8000.0 && sample.sampleRate <= 384000.0);
    for (std::size_t i = 0; i < sample.marks.size(); ++i)
    {
        FUZZ_CHECK(sample.marks[i] >= 0.0f && sample.marks[i] < n);
        FUZZ_CHECK(i == 0 || sample.marks[i] > sample.marks[i - 1]);
    }
    FUZZ_CHECK(sample.markEnvelope.empty() || sample.markEnvelope.size() == sample.marks.size());
    for (const float gain : sample.markEnvelope)
        FUZZ_CHECK(gain >= 0.5f && gain <= 2.0f);
    FUZZ_CHECK(sample.sustainStart >= 0 && sample.sustainEnd >= 0);
    FUZZ_CHECK(static_cast<std::size_t>(sample.sustainStart) <= sample.samples.size());
    FUZZ_CHECK(static_cast<std::size_t>(sample.sustainEnd) <= sample.samples.size());
    FUZZ_CHECK(std::isfinite(sample.rms) && sample.rms >= 1e-5f);
    FUZZ_CHECK(std::isfinite(sample.sourcePitch) && sample.sourcePitch >= 0.0f);
}

inline void checkUnits(const BankUnitSet& set)
{
    for (std::size_t i = 0; i < set.units.size(); ++i)
    {
        const BankUnit& unit = set.units[i];
        FUZZ_CHECK(unit.index == static_cast<std::int32_t>(i));
        FUZZ_CHECK(unit.sample != nullptr);
        checkSample(*unit.sample);
        FUZZ_CHECK(std::isfinite(unit.pitchHz));
    }
}

inline void checkBank(const SingerSourceBank& bank)
{
    for (const SingerSource& singer : bank.singers)
    {
        FUZZ_CHECK(singer.section >= 0 && singer.section <= 3);
        FUZZ_CHECK(std::isfinite(singer.levelDb));
        checkUnits(singer.units);
    }
    for (const BankUnitSet& set : bank.ensembles)
        checkUnits(set);
    for (std::int32_t s = 0; s < 4; ++s)
        FUZZ_CHECK(!bank.sectionSingers[static_cast<std::size_t>(s)].empty());
}

} // namespace torvalune::fuzz
