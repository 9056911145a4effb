#pragma once

#include "studio/StudioPart.h"
#include "studio/slots/PartMeasures.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvalune::studio {

struct StudioAiPrep;
struct CopyContext;

// The render-wide decisions, made once after the singer choice.
struct PlanValues
{
    bool aiSinging = false;        // the AI singers are loaded and TORVALUNE_STUDIO_AI_PARTS is unset or empty
    bool breaths = true;           // TORVALUNE_STUDIO_NO_BREATHS absent
    bool stream = false;           // AI singing, a phrase callback, a chunk cache, TORVALUNE_STUDIO_NO_STREAM absent
    std::int32_t aiSungParts = 0;  // the job's, or TORVALUNE_STUDIO_AI_SUNG (negative = 0)
    bool copyPlanning = false;     // AI singing and 1 <= aiSungParts < parts
};

// The plan values from the render's state and the process environment.
PlanValues decidePlanValues(bool aiLoaded, bool hasPhraseCallback, bool hasChunkCache, std::int32_t jobAiSungParts,
                            int partCount);

// Which parts are sung and which are read from a sung part. Per-part vectors have one entry per
// part; sections are soprano, alto, tenor, bass.
struct CopyPlan
{
    std::vector<double> meanLeadOffset;     // seconds behind the lead, on average
    std::vector<std::vector<int>> groups;   // parts of one section singing one line
    std::array<std::int32_t, 4> partsPerSection{};
    std::array<std::int32_t, 4> sungPerSection{};
    std::vector<std::int32_t> source;       // -1 for a sung part
    std::vector<std::int32_t> alternative;  // -1 when none
    std::vector<bool> usedAsSource;         // some copy reads this part's AI audio

    bool isCopy(int part) const { return source[static_cast<std::size_t>(part)] >= 0; }
};

// AI-sung parts per section: four whole numbers from `sectionsText` ("%d,%d,%d,%d") when it holds
// them, else max(1, round(n x weight x w / max(1, L))) for each section with parts, with weights
// 1.6, 1.6, 0.7, 0.7 and L the weighted part count (halves rounded away from zero).
std::array<std::int32_t, 4> sungPerSection(const std::array<std::int32_t, 4>& parts, std::int32_t sung,
                                           const std::string& sectionsText);

// Groups parts in order: each joins the first group whose first member is in its section and
// sings one line with it, else starts a group. Parts with a null pitch belong to no group.
std::vector<std::vector<int>> lineGroups(const std::vector<std::int32_t>& sections,
                                         const std::vector<const std::vector<float>*>& pitches,
                                         const SameLineRule& rule);

// Fills the plan's sources, alternatives and used-as-source flags from its groups, offsets and
// sung-per-section counts: in each group round(g x sung(s) / max(1, n(s))) members (1 .. g), picked
// evenly from the members ordered by mean lead offset, are sung; every other member reads the sung
// member nearest in offset, the next nearest being its alternative.
void pickCopies(CopyPlan& plan, const std::vector<std::int32_t>& sections);

// Steps 2 to 7 of copy planning over prepared parts: mean lead offsets (of parts singing the
// lead's words), line groups, sections, sung counts and picks. Reads TORVALUNE_STUDIO_AI_OLD_READ,
// TORVALUNE_STUDIO_AI_LINE_APART and TORVALUNE_STUDIO_AI_SUNG_SECTIONS.
CopyPlan makeCopyPlan(const std::vector<StudioPart>& parts, const std::vector<std::unique_ptr<StudioAiPrep>>& preps,
                      const CopyContext& copies, double sampleRate, std::int32_t aiSungParts);

// The planned job list: every part that is not a copy, in part order, then the copies ordered
// (stably) by the later rank of their source and alternative in that first list.
std::vector<std::int32_t> plannedJobOrder(const CopyPlan& plan);

// The plan's statistics lines on standard output (the caller checks TORVALUNE_STUDIO_PROFILE).
// `singerNames` by part.
void printPlanStatistics(const CopyPlan& plan, const std::vector<StudioPart>& parts,
                         const std::vector<std::unique_ptr<StudioAiPrep>>& preps, const CopyContext& copies,
                         const std::vector<std::string>& singerNames);

} // namespace torvalune::studio
