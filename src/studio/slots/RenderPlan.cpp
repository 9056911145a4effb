/*
 * Decides which choir parts get AI singing of their own and which are made from another part, then
 * orders the jobs and reports on the result. makeCopyPlan averages each prepared part's offset
 * from the lead, groups parts that share a line, sets the sung counts by section and lets
 * pickCopies choose sources. The CopyPlan carries the state between these steps, and each step
 * reads what the earlier ones filled in. plannedJobOrder and printPlanStatistics then work from
 * the finished plan without changing it.
 */
#include "studio/slots/RenderPlan.h"

#include "platform/Environment.h"
#include "studio/dsp/StudioAiPrep.h"
#include "studio/render/StudioHelpers.h"
#include "studio/slots/PartCopy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace torvalune::studio {
namespace {

// In section order, so with equal part counts the first two sections get more than twice the sung
// share of the last two.
constexpr std::array<double, 4> kSectionWeights{1.6, 1.6, 0.7, 0.7};
constexpr double kOffsetStep = 0.25; // seconds between the samples of a part's mean lead offset

double cents(double a, double b)
{
    return 1200.0 * std::log2(a / b);
}

// The floor of 1 makes an empty count print as 0 % instead of dividing by zero.
double percent(double part, double whole)
{
    return 100.0 * part / std::max(1.0, whole);
}

} // namespace

PlanValues decidePlanValues(bool aiLoaded, bool hasPhraseCallback, bool hasChunkCache, std::int32_t jobAiSungParts,
                            int partCount)
{
    PlanValues plan;
    plan.aiSinging = aiLoaded && valueOf("TORVALUNE_STUDIO_AI_PARTS").empty();
    plan.breaths = !present("TORVALUNE_STUDIO_NO_BREATHS");
    plan.stream = plan.aiSinging && hasPhraseCallback && hasChunkCache && !present("TORVALUNE_STUDIO_NO_STREAM");
    plan.aiSungParts = jobAiSungParts;
    const std::string sung = valueOf("TORVALUNE_STUDIO_AI_SUNG");
    // atoi yields 0 for text without a leading number, which turns copy planning off below, as a
    // negative number does.
    if (!sung.empty())
        plan.aiSungParts = std::max(0, std::atoi(sung.c_str()));
    // Planning needs at least one sung part to read from and at least one part left over to be
    // made from it.
    plan.copyPlanning = plan.aiSinging && plan.aiSungParts >= 1 && plan.aiSungParts < partCount;
    return plan;
}

std::array<std::int32_t, 4> sungPerSection(const std::array<std::int32_t, 4>& parts, std::int32_t sung,
                                           const std::string& sectionsText)
{
    std::array<std::int32_t, 4> result{};
    // All four numbers must be read. After a partial match such as "2,1" the values already stored
    // are overwritten by the weighted split below.
    if (std::sscanf(sectionsText.c_str(), "%d,%d,%d,%d", &result[0], &result[1], &result[2], &result[3]) == 4)
        return result;
    double weighted = 0.0;
    for (std::size_t s = 0; s < 4; ++s)
        weighted += kSectionWeights[s] * parts[s];
    // With four parts in each section and 8 sung, the weighted count is 18.4: the first section
    // gets 4 x 1.6 x 8 / 18.4 = 2.78, so 3, and the third 1.22, so 1. The minimum of one per
    // occupied section can lift the sum above the number asked for: 1 sung over four occupied
    // sections gives 4.
    for (std::size_t s = 0; s < 4; ++s)
        result[s] = parts[s] >= 1 ? std::max<std::int32_t>(1, static_cast<std::int32_t>(std::round(
                                        parts[s] * kSectionWeights[s] * sung / std::max(1.0, weighted))))
                                  : 0;
    return result;
}

std::vector<std::vector<int>> lineGroups(const std::vector<std::int32_t>& sections,
                                         const std::vector<const std::vector<float>*>& pitches,
                                         const SameLineRule& rule)
{
    std::vector<std::vector<int>> groups;
    for (std::size_t p = 0; p < pitches.size(); ++p)
    {
        if (pitches[p] == nullptr)
            continue;
        bool joined = false;
        for (std::vector<int>& group : groups)
        {
            // Comparing with the first member only means that two later members may differ more
            // from each other than either does from the first. The grouping therefore depends on
            // part order.
            const auto first = static_cast<std::size_t>(group.front());
            if (sections[first] == sections[p] && isSameLine(*pitches[first], *pitches[p], rule))
            {
                group.push_back(static_cast<int>(p));
                joined = true;
                break;
            }
        }
        if (!joined)
            groups.push_back({static_cast<int>(p)});
    }
    return groups;
}

// Needs groups, both per-section counts and the offsets to be set beforehand. The section values
// index four-entry arrays, so they must lie in 0..3.
void pickCopies(CopyPlan& plan, const std::vector<std::int32_t>& sections)
{
    const std::size_t count = sections.size();
    plan.source.assign(count, -1);
    plan.alternative.assign(count, -1);
    plan.usedAsSource.assign(count, false);
    // resize keeps the offsets already computed and only adds zeros for absent entries, while the
    // three vectors above are reset.
    plan.meanLeadOffset.resize(count, 0.0);
    for (const std::vector<int>& group : plan.groups)
    {
        const auto g = static_cast<int>(group.size());
        const auto section = static_cast<std::size_t>(sections[static_cast<std::size_t>(group.front())]);
        // The section's sung count is shared out in proportion to group size: 6 of a section's 8
        // parts with 3 sung gives 2.25, so 2. The lower bound of 1 leaves every group a source for
        // its copies.
        const int sung = std::clamp(
            static_cast<int>(std::round(g * static_cast<double>(plan.sungPerSection[section])
                                        / std::max(1, plan.partsPerSection[section]))),
            1, g);
        // A fully sung group needs no copies, and its members keep source -1.
        if (sung >= g)
            continue;
        const auto offset = [&plan](int p) { return plan.meanLeadOffset[static_cast<std::size_t>(p)]; };
        std::vector<int> byOffset = group;
        std::sort(byOffset.begin(), byOffset.end(), [&](int a, int b) { return offset(a) < offset(b); });
        std::vector<int> sungMembers;
        std::vector<bool> isSung(count, false);
        for (int k = 0; k < sung; ++k)
        {
            // Takes the middle of each of `sung` equal stretches of the offset order. For 6
            // members and 2 sung the positions are 1.5 and 4.5, cut to 1 and 4, so early and late
            // performers are both represented.
            const int at = std::min(static_cast<int>((0.5 + k) * g / sung), g - 1);
            const int member = byOffset[static_cast<std::size_t>(at)];
            if (!isSung[static_cast<std::size_t>(member)])
                sungMembers.push_back(member);
            isSung[static_cast<std::size_t>(member)] = true;
        }
        for (const int member : group)
        {
            if (isSung[static_cast<std::size_t>(member)])
                continue;
            std::vector<int> nearest = sungMembers;
            // sungMembers is in offset order and the sort is stable, so when two sung members are
            // equally far away the one with the smaller offset becomes the source.
            std::stable_sort(nearest.begin(), nearest.end(), [&](int a, int b) {
                return std::abs(offset(a) - offset(member)) < std::abs(offset(b) - offset(member));
            });
            plan.source[static_cast<std::size_t>(member)] = nearest[0];
            plan.usedAsSource[static_cast<std::size_t>(nearest[0])] = true;
            // With one sung member in the group there is no second choice and the alternative
            // stays -1. A chosen alternative is flagged as a source as well, since the copy may
            // fall back on it.
            if (nearest.size() >= 2)
            {
                plan.alternative[static_cast<std::size_t>(member)] = nearest[1];
                plan.usedAsSource[static_cast<std::size_t>(nearest[1])] = true;
            }
        }
    }
}

// preps must have an entry for each part, though the entry may be null.
CopyPlan makeCopyPlan(const std::vector<StudioPart>& parts, const std::vector<std::unique_ptr<StudioAiPrep>>& preps,
                      const CopyContext& copies, double sampleRate, std::int32_t aiSungParts)
{
    CopyPlan plan;
    const std::size_t count = parts.size();
    plan.meanLeadOffset.assign(count, 0.0);
    std::vector<std::int32_t> sections(count, 0);
    std::vector<const std::vector<float>*> pitches(count, nullptr);
    for (std::size_t p = 0; p < count; ++p)
    {
        sections[p] = std::clamp(parts[p].section, 0, 3);
        const StudioAiPrep* prep = preps[p].get();
        // A part without preparation keeps a null pitch, so it joins no group, gets no source and
        // counts as sung in the plan.
        if (prep == nullptr)
            continue;
        pitches[p] = &prep->pitch;
        // The pitch is already set here, so a part that doesn't sing the lead's words can still be
        // grouped, with an offset of 0.
        if (!prep->leadWords)
            continue;
        const double length = static_cast<double>(prep->guideSamples) / sampleRate;
        double sum = 0.0;
        int samples = 0;
        // The end is excluded: a guide of 1 second is sampled at 0, 0.25, 0.5 and 0.75. An empty
        // guide gives no samples, hence the check before the division.
        for (int k = 0; k * kOffsetStep < length; ++k)
        {
            sum += leadOffsetAt(copies, static_cast<int>(p), k * kOffsetStep);
            ++samples;
        }
        plan.meanLeadOffset[p] = samples > 0 ? sum / samples : 0.0;
    }

    SameLineRule rule;
    rule.oldRead = present("TORVALUNE_STUDIO_AI_OLD_READ");
    const std::string apart = valueOf("TORVALUNE_STUDIO_AI_LINE_APART");
    if (!apart.empty())
        rule.lineApart = platform::switchNumber(apart.c_str(), 0.0, 1.0, SameLineRule{}.lineApart);
    plan.groups = lineGroups(sections, pitches, rule);
    // Counts grouped parts only, so parts without a pitch take no share of the sung counts.
    for (const std::vector<int>& group : plan.groups)
        plan.partsPerSection[static_cast<std::size_t>(sections[static_cast<std::size_t>(group.front())])] +=
            static_cast<std::int32_t>(group.size());
    plan.sungPerSection = sungPerSection(plan.partsPerSection, aiSungParts, valueOf("TORVALUNE_STUDIO_AI_SUNG_SECTIONS"));
    pickCopies(plan, sections);
    return plan;
}

// A copy can't be made before the audio it reads exists, so sung parts lead the list and copies
// follow in the order their inputs are due.
std::vector<std::int32_t> plannedJobOrder(const CopyPlan& plan)
{
    const std::size_t count = plan.source.size();
    std::vector<std::int32_t> order;
    std::vector<std::int32_t> rank(count, 0);
    for (std::size_t p = 0; p < count; ++p)
        if (plan.source[p] < 0)
        {
            rank[p] = static_cast<std::int32_t>(order.size());
            order.push_back(static_cast<std::int32_t>(p));
        }
    std::vector<std::int32_t> copies;
    for (std::size_t p = 0; p < count; ++p)
        if (plan.source[p] >= 0)
            copies.push_back(static_cast<std::int32_t>(p));
    // If parts 0, 2 and 5 are sung, their ranks are 0, 1 and 2. A copy with source 0 and
    // alternative 5 then has rank 2, because it may need both. Sources and alternatives are sung
    // parts, so their ranks are set by now.
    const auto later = [&](std::int32_t p) {
        const std::int32_t alt = plan.alternative[static_cast<std::size_t>(p)];
        return std::max(rank[static_cast<std::size_t>(plan.source[static_cast<std::size_t>(p)])],
                        alt >= 0 ? rank[static_cast<std::size_t>(alt)] : 0);
    };
    std::stable_sort(copies.begin(), copies.end(), [&](std::int32_t a, std::int32_t b) { return later(a) < later(b); });
    order.insert(order.end(), copies.begin(), copies.end());
    return order;
}

// Works from the preparation pitches and the time maps, not from rendered audio, so the figures
// describe what the plan should sound like.
void printPlanStatistics(const CopyPlan& plan, const std::vector<StudioPart>& parts,
                         const std::vector<std::unique_ptr<StudioAiPrep>>& preps, const CopyContext& copies,
                         const std::vector<std::string>& singerNames)
{
    const std::size_t count = parts.size();
    int copyCount = 0;
    for (std::size_t p = 0; p < count; ++p)
        copyCount += plan.isCopy(static_cast<int>(p)) ? 1 : 0;
    std::printf("  a big choir faster: %d lines, %d parts sung by their AI singers (by section %d, %d, %d, %d), %d made "
                "from them\n",
                static_cast<int>(plan.groups.size()), static_cast<int>(count) - copyCount, plan.sungPerSection[0],
                plan.sungPerSection[1], plan.sungPerSection[2], plan.sungPerSection[3], copyCount);
    for (std::size_t p = 0; p < count; ++p)
    {
        if (!plan.isCopy(static_cast<int>(p)))
            continue;
        const auto s = static_cast<std::size_t>(plan.source[p]);
        const std::int32_t alt = plan.alternative[p];
        std::printf("    slot %2d (%s) from slot %2d (%s), %.0f ms later; else slot %d\n", parts[p].slot,
                    singerNames[p].c_str(), parts[s].slot, singerNames[s].c_str(),
                    1000.0 * (plan.meanLeadOffset[p] - plan.meanLeadOffset[s]),
                    alt >= 0 ? parts[static_cast<std::size_t>(alt)].slot : -1);
    }

    // Copies against their sources, frame by frame.
    std::vector<std::vector<float>> heard(count);
    std::array<double, 4> comparedBy{};
    std::array<double, 4> offBy{};
    double compared = 0.0;
    double off = 0.0;
    double distance = 0.0;
    OffNoteRunCounter runs;
    for (std::size_t p = 0; p < count; ++p)
    {
        if (!plan.isCopy(static_cast<int>(p)) || preps[p] == nullptr)
            continue;
        const auto s = static_cast<std::size_t>(plan.source[p]);
        if (preps[s] == nullptr)
            continue;
        const std::vector<float>& own = preps[p]->pitch;
        const std::vector<float>& src = preps[s]->pitch;
        const std::vector<double> map = copyTimeMap(copies, static_cast<int>(p), static_cast<int>(s));
        const auto section = static_cast<std::size_t>(std::clamp(parts[p].section, 0, 3));
        // Set before any frame of this part, because a run is booked to the section current when
        // it closes.
        runs.setSection(static_cast<int>(section));
        heard[p].assign(own.size(), 0.0f);
        // The slope below reads map[j + 1], so the last map entry has no frame of its own. The
        // size check keeps an empty map from wrapping around to a huge count.
        const std::size_t frames = std::min(map.size() > 0 ? map.size() - 1 : 0, own.size());
        for (std::size_t j = 0; j < frames; ++j)
        {
            const long k = std::lround(map[j] * 100.0);
            const bool inside = k >= 0 && static_cast<std::size_t>(k) < src.size() && src[static_cast<std::size_t>(k)] > 0.0f;
            // Reading the source faster raises its pitch. If the map advances 0.0105 s over a 0.01
            // s frame, a source at 200 Hz is heard at 210 Hz.
            const double heardPitch = inside ? src[static_cast<std::size_t>(k)] * (map[j + 1] - map[j]) / 0.01 : 0.0;
            heard[p][j] = static_cast<float>(heardPitch);
            // The heard pitch is stored before this test, so frames where the part itself rests
            // still count among the notes heard.
            if (!inside || own[j] <= 0.0f)
            {
                runs.closeOffNoteRun();
                continue;
            }
            compared += 1.0;
            comparedBy[section] += 1.0;
            // A map that stands still or runs backwards gives no positive pitch, and the logarithm
            // can't take that, so the frame counts as off.
            if (heardPitch <= 0.0 || std::abs(cents(heardPitch, own[j])) > 50.0)
            {
                off += 1.0;
                offBy[section] += 1.0;
            }
            // Uses the source's pitch without the speed change, so a run means that the source is
            // on another note and not merely bent by the time map.
            if (std::abs(cents(src[static_cast<std::size_t>(k)], own[j])) >= 150.0)
                runs.extend();
            else
                runs.closeOffNoteRun();
            // Sums how far the map departs from the moment sourceTimeFor gives for the same frame,
            // in seconds.
            distance += std::abs(sourceTimeFor(copies, static_cast<int>(p), static_cast<int>(s), 0.01 * static_cast<double>(j))
                                 - map[j]);
        }
        // Without this a run reaching the part's last frame would carry on into the next part and
        // its section.
        runs.closeOffNoteRun();
    }

    // Both lists point into preps and heard, which must stay unchanged until the averages are
    // printed. A copy whose source had no preparation has an empty heard series and is silent in
    // the second average.
    std::vector<const std::vector<float>*> arranged(count, nullptr);
    std::vector<const std::vector<float>*> asHeard(count, nullptr);
    for (std::size_t p = 0; p < count; ++p)
        if (preps[p] != nullptr)
        {
            arranged[p] = &preps[p]->pitch;
            asHeard[p] = plan.isCopy(static_cast<int>(p)) ? &heard[p] : &preps[p]->pitch;
        }
    std::printf("  notes sounding at once (average): %.2f as arranged, %.2f as heard\n", notesAtOnce(arranged),
                notesAtOnce(arranged, &asHeard));
    const std::vector<std::int64_t>& runBy = runs.perSection();
    const auto runIn = [&runBy](std::size_t s) { return s < runBy.size() ? static_cast<double>(runBy[s]) : 0.0; };
    std::printf("  made parts off their own notes (> 50 cents): %.1f %% of %d frames (by section %.1f, %.1f, %.1f, %.1f "
                "%%); on another note for 100 ms or more: %.1f %% (by section %.1f, %.1f, %.1f, %.1f %%)\n",
                percent(off, compared), static_cast<int>(compared), percent(offBy[0], comparedBy[0]),
                percent(offBy[1], comparedBy[1]), percent(offBy[2], comparedBy[2]), percent(offBy[3], comparedBy[3]),
                percent(static_cast<double>(runs.total()), compared), percent(runIn(0), comparedBy[0]),
                percent(runIn(1), comparedBy[1]), percent(runIn(2), comparedBy[2]), percent(runIn(3), comparedBy[3]));
    std::printf("  made parts on their notes: %.1f ms on average from their own performers' moments\n",
                1000.0 * distance / std::max(1.0, compared));

    std::array<int, 5> classes{};
    for (std::size_t a = 0; a < count; ++a)
        for (std::size_t b = a + 1; b < count; ++b)
        {
            if (preps[a] == nullptr || preps[b] == nullptr || parts[a].section != parts[b].section)
                continue;
            const OffNoteRunCount pair = offNoteRuns(preps[a]->pitch, preps[b]->pitch);
            // A pair never voiced together has no share to compute and goes into the last class.
            if (pair.compared <= 0)
            {
                ++classes[4];
                continue;
            }
            const double share = static_cast<double>(pair.offRun) / pair.compared;
            // The upper bounds are exclusive: 30 off-note frames in 1000 make a share of 0.03 and
            // fall into the 3 - 10 % class.
            ++classes[share <= 0.0 ? 0 : share < 0.01 ? 1 : share < 0.03 ? 2 : share < 0.1 ? 3 : 4];
        }
    std::printf("  pairs of parts in a section on different notes for 200 ms or longer: never %d, < 1 %% %d, 1 - 3 %% "
                "%d, 3 - 10 %% %d, 10 %% + %d of the time\n",
                classes[0], classes[1], classes[2], classes[3], classes[4]);
}

} // namespace torvalune::studio
