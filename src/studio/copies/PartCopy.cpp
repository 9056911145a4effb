/*
 * Answers copy queries with fixed neutral values, independent of the audio passed in: preparation
 * reports false, time maps are empty, times map to themselves, and readers return silence of the
 * requested length.
 */
#include "studio/copies/PartCopy.h"

namespace torvalune::studio {

void PartCopy::reset()
{
    *this = PartCopy{};
}

void readCopyEnvironment(CopyContext&) {}
bool prepareCopy(const CopyContext&, int, bool, bool) { return false; }
std::vector<double> copyTimeMap(const CopyContext&, int, int) { return {}; }
double leadOffsetAt(const CopyContext&, int, double) { return 0.0; }
double sourceTimeFor(const CopyContext&, int, int, double x) { return x; }
bool isGuideAudible(const CopyContext&, int, double) { return true; }
std::vector<float> readCopy(const PartCopy&, const float*, std::int64_t, std::int64_t, const float*, std::int64_t,
                            std::int64_t, std::int64_t from, std::int64_t to)
{
    // The comparison comes before the cast, so a reversed range gives an empty vector instead of a
    // huge unsigned size; from 10 to 14 gives four zeros.
    return std::vector<float>(static_cast<std::size_t>(to > from ? to - from : 0), 0.0f);
}
std::vector<float> readCopy(const CopyContext& context, int part, const float* s, std::int64_t sb, std::int64_t sc,
                            const float* a, std::int64_t ab, std::int64_t ac, std::int64_t from, std::int64_t to)
{
    // `context.copies` must be non-null and `part` a valid index, since neither is checked.
    return readCopy((*context.copies)[static_cast<std::size_t>(part)], s, sb, sc, a, ab, ac, from, to);
}
std::vector<float> readThroughTimeMap(const float*, std::int64_t, std::int64_t, const std::vector<double>&,
                                      std::int64_t from, std::int64_t to)
{
    return std::vector<float>(static_cast<std::size_t>(to > from ? to - from : 0), 0.0f);
}
std::int64_t readableCopySamples(const std::vector<double>&, std::int64_t) { return 0; }
const std::vector<float>& copyReaderKernel()
{
    // Built once on first use, so the returned reference stays valid for later callers.
    static const std::vector<float> kernel(4098, 0.0f);
    return kernel;
}

} // namespace torvalune::studio
