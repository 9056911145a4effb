/*
 * Compares parts by their pitch frames, to tell whether two of them follow one line and how many
 * different notes sound together. offNoteRuns walks two series at once and isSameLine turns its
 * counts into a yes or no under the rule read from the environment. OffNoteRunCounter does similar
 * run counting for a caller that feeds it frames one at a time. There a run reaches the totals
 * only when it is closed, so the last one needs a closing call too.
 */
#include "studio/slots/PartMeasures.h"

#include "platform/Environment.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace torvalune::studio {
namespace {

double cents(double a, double b)
{
    return 1200.0 * std::log2(a / b);
}

} // namespace

OffNoteRunCount offNoteRuns(const std::vector<float>& a, const std::vector<float>& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    OffNoteRunCount count;
    std::int32_t run = 0;
    // The step j = n only closes the last run.
    for (std::size_t j = 0; j <= n; ++j)
    {
        bool off = false;
        if (j < n && a[j] > 0.0f && b[j] > 0.0f)
        {
            ++count.compared;
            off = std::fabs(cents(a[j], b[j])) >= 150.0;
        }
        // A frame where either part is unvoiced ends a run just as a matching frame does, so short
        // mismatches on both sides of a rest are not joined.
        if (off)
            ++run;
        else
        {
            if (run >= 20)
                count.offRun += run;
            run = 0;
        }
    }
    return count;
}

SameLineRule readSameLineRule()
{
    SameLineRule rule;
    rule.oldRead = platform::environmentVariable("TORVALUNE_STUDIO_AI_OLD_READ").has_value();
    const auto apart = platform::environmentVariable("TORVALUNE_STUDIO_AI_LINE_APART");
    if (apart && !apart->empty())
        rule.lineApart = platform::switchNumber(apart->c_str(), 0.0, 1.0, SameLineRule{}.lineApart);
    return rule;
}

bool isSameLine(const std::vector<float>& a, const std::vector<float>& b, const SameLineRule& rule)
{
    if (!rule.oldRead)
    {
        const OffNoteRunCount count = offNoteRuns(a, b);
        // At least 100 shared voiced frames are needed, one second, before a match counts. With
        // lineApart 0.01 a single run of 20 off-note frames passes only from 2000 compared frames
        // on, as 2000 x 0.01 = 20.
        return count.compared > 99 && static_cast<double>(count.compared) * rule.lineApart >= count.offRun;
    }
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0)
        return false;
    int compared = 0;
    int close = 0;
    for (std::size_t j = 0; j < n; j += 2)
    {
        if (a[j] > 0.0f && b[j] > 0.0f)
        {
            ++compared;
            if (std::fabs(cents(a[j], b[j])) < 80.0)
                ++close;
        }
    }
    // With every second frame read, 50 compared frames stand for about one second of shared
    // singing.
    return compared > 49 && close >= 0.7 * compared;
}

// At least one section is kept, so the clamp in setSection has a valid range and closeOffNoteRun
// an entry to add to.
OffNoteRunCounter::OffNoteRunCounter(int sections) : perSection_(static_cast<std::size_t>(std::max(sections, 1)), 0) {}

void OffNoteRunCounter::setSection(int section)
{
    section_ = std::clamp(section, 0, static_cast<int>(perSection_.size()) - 1);
}

void OffNoteRunCounter::closeOffNoteRun()
{
    if (run_ > 9)
    {
        total_ += run_;
        perSection_[static_cast<std::size_t>(section_)] += run_;
    }
    run_ = 0;
}

double notesAtOnce(const std::vector<const std::vector<float>*>& prepared,
                   const std::vector<const std::vector<float>*>* heard)
{
    std::size_t longest = 0;
    for (const std::vector<float>* pitch : prepared)
        if (pitch != nullptr)
            longest = std::max(longest, pitch->size());

    // A note set as a bitmask over MIDI notes 0..159.
    double sum = 0.0;
    long counted = 0;
    for (std::size_t j = 0; j < longest; ++j)
    {
        std::uint64_t notes[3] = {0, 0, 0};
        int distinct = 0;
        for (std::size_t p = 0; p < prepared.size(); ++p)
        {
            if (prepared[p] == nullptr)
                continue;
            const std::vector<float>* series = prepared[p];
            if (heard != nullptr)
                series = p < heard->size() ? (*heard)[p] : nullptr;
            if (series == nullptr || j >= series->size())
                continue;
            const float f = (*series)[j];
            // Written as a negation so that NaN is skipped along with unvoiced and very low
            // values.
            if (!(f > 30.0f))
                continue;
            // 440 Hz gives note 69, which is bit 5 of word 1. Clamping to 159 keeps the word index
            // below 3.
            const long note = std::clamp(std::lround(12.0 * std::log2(f / 440.0) + 69.0), 0L, 159L);
            const std::uint64_t bit = std::uint64_t{1} << (note % 64);
            if ((notes[note / 64] & bit) == 0)
            {
                notes[note / 64] |= bit;
                ++distinct;
            }
        }
        if (distinct > 0)
        {
            sum += distinct;
            ++counted;
        }
    }
    return counted > 0 ? sum / static_cast<double>(counted) : 0.0;
}

} // namespace torvalune::studio
