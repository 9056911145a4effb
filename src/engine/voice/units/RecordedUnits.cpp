/*
 * Sings from recorded units by overlapping windowed grains, two periods long, cut around the
 * recordings' pitch marks and spaced by the sung period. A block maps the vowel weights to at most
 * two recorded rows, finds a unit for each, fades the players towards their weights and spawns
 * grains as a countdown runs out; the summed grains then pass the filter and level chain. Without
 * a usable unit the block goes to renderParametric, which continues from the same level. Active
 * grains point straight into the sample data, so that data must outlive them.
 */
#include "engine/voice/units/UnitRenderer.h"

#include "banks/SingerSourceBank.h"
#include "banks/UnitSelection.h"
#include "engine/voice/filters/VoiceMath.h"
#include "engine/voice/units/UnitKernels.h"
#include "settings/PhonemeTable.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace torvalune {

namespace {

constexpr std::array<float, 3> kNominalEffortByDynamic = {0.2f, 0.5f, 0.85f};

// Indexes without a check, so callers must test the row's range first.
bool hasVoicedUnits(const SingerSource& singer, std::int32_t row) noexcept
{
    return !singer.units.byVowelRow[static_cast<std::size_t>(row)].empty();
}

// The row with the largest weight above 0; the lower row wins a tie.
std::int32_t heaviestRow(const std::array<float, UnitRenderer::kRecordedRowCount>& weights) noexcept
{
    // Stays -1 when no weight is above 0, which the callers read as no row.
    std::int32_t best = -1;
    for (std::int32_t r = 0; r < UnitRenderer::kRecordedRowCount; ++r)
        if (weights[static_cast<std::size_t>(r)] > 0.0f
            && (best < 0 || weights[static_cast<std::size_t>(r)] > weights[static_cast<std::size_t>(best)]))
            best = r;
    return best;
}

// An active grain's samples 0 .. n - 1 added into sums, from its window phases and read positions
// (runGrainChainsOn's rows, index n holding the state after the run); it ends after the sample at
// which its phase reaches 1. Reads outside the unit add nothing; the reads, the window and the sum
// run vectorised over the part inside the unit.
void addGrain(Grain& g, float* sums, const float* phases, const double* positions, std::int32_t n,
              StageKernelPath path) noexcept
{
    // The phase step is above 0 (spawnGrain), so the phase never falls: the grain ends in this
    // run only if the phase ends it at or above 1, after the first sample that takes it there.
    std::int32_t end = n;
    if (phases[n] >= 1.0f)
    {
        end = 1;
        // The search starts at 1 because the first sample has already been earned, and it stops at
        // n at the latest. Phases 0.8, 0.95, 1.1 give end = 2: two samples sound.
        while (!(phases[end] >= 1.0f))
            ++end;
        g.active = false;
    }
    g.phase = phases[end];
    g.position = positions[end];

    // A position p >= 0 reads inside when trunc(p) + 1 < size, that is p < size - 1. The rate is
    // above 0 (spawnGrain), so the positions never fall and the reads inside are one run.
    const double last = g.readEnd;
    std::int32_t lo = 0;
    std::int32_t hi = end;
    // As positions rise, checking the first and the last is enough to take the whole run. The
    // searches are for grains that hang over an edge, such as one whose first period begins before
    // the unit does.
    if (!(positions[0] >= 0.0) || !(positions[end - 1] < last))
    {
        while (lo < end && !(positions[lo] >= 0.0))
            ++lo;
        hi = lo;
        while (hi < end && positions[hi] < last)
            ++hi;
    }
    // A grain wholly outside has lo equal to hi and passes a count of 0.
    addGrainRunOn(g.narrowReads ? StageKernelPath::Scalar : path, sums + lo, phases + lo, positions + lo, g.x, hi - lo,
                  g.gain);
}

} // namespace

void UnitRenderer::addVowelWeight(std::int32_t row, float weight) noexcept
{
    // A negative row, a weight of 0 or less and a NaN weight all add nothing.
    if (row < 0 || !(weight > 0.0f))
        return;
    // The range test must come first, since hasVoicedUnits indexes by the row.
    if (row >= kRecordedRowCount || !hasVoicedUnits(*singer, row))
    {
        // Stand in the recorded vowel nearest in F1 and F2.
        const VowelFormantRow& wanted = vowelFormants(std::min(row, kVowelFormantRowCount - 1));
        std::int32_t best = -1;
        float bestDistance = 0.0f;
        for (std::int32_t r = 0; r < kRecordedRowCount; ++r)
        {
            if (!hasVoicedUnits(*singer, r))
                continue;
            const VowelFormantRow& other = vowelFormants(r);
            // Log ratios make the distance relative: 600 against 300 Hz counts as much as 300
            // against 150 Hz.
            const float d1 = std::log(wanted.F1 / other.F1);
            const float d2 = std::log(wanted.F2 / other.F2);
            const float distance = d1 * d1 + d2 * d2;
            if (best < 0 || distance < bestDistance)
            {
                best = r;
                bestDistance = distance;
            }
        }
        // A singer without voiced units leaves the plan empty, and renderUnits then falls back to
        // the parametric voice.
        if (best < 0)
            return;
        row = best;
    }
    // Added rather than assigned, because several vowels may land on the same recorded row.
    planWeights[static_cast<std::size_t>(row)] += weight;
}

UnitPlan UnitRenderer::planUnits(const VoiceControl& control) noexcept
{
    DesignCache& d = design;
    // Three of each, compared one by one (a library compare costs more than the compares).
    const auto equal3 = [](const auto& kept, const auto* now) noexcept {
        return kept[0] == now[0] && kept[1] == now[1] && kept[2] == now[2];
    };
    // designPlan both reads and changes lastUnitRow. Its earlier value is therefore part of the
    // key, and a hit must also replay the value it had afterwards, or the next nasal would lean on
    // the wrong vowel.
    const bool same = d.planValid && d.planSinger == singer && d.planRowBefore == lastUnitRow
                      && equal3(d.planWeights, control.vowelWeights) && equal3(d.planRows, control.vowelRows);
    if (same)
    {
        lastUnitRow = d.planRowAfter;
        return d.plan;
    }
    d.planValid = true;
    d.planSinger = singer;
    d.planRowBefore = lastUnitRow;
    std::copy(control.vowelWeights, control.vowelWeights + 3, d.planWeights.begin());
    std::copy(control.vowelRows, control.vowelRows + 3, d.planRows.begin());
    d.plan = designPlan(control);
    d.planRowAfter = lastUnitRow;
    return d.plan;
}

UnitPlan UnitRenderer::designPlan(const VoiceControl& control) noexcept
{
    planWeights = {};
    float weightSum = 0.0f;
    float logCutoff = 0.0f;
    float gainSum = 0.0f;
    for (int k = 0; k < 3; ++k)
    {
        const float w = control.vowelWeights[k];
        if (!(w > 0.0f))
            continue;
        const std::int32_t row = std::min<std::int32_t>(control.vowelRows[k], kVowelFormantRowCount - 1);
        const VowelUnitMapRow& m = VowelUnitMap[static_cast<std::size_t>(row)];
        // A vowel with recordings of its own uses them; otherwise the map sends its weight to the
        // last full-band vowel or splits it over two rows.
        if (row < kRecordedRowCount && hasVoicedUnits(*singer, row))
            addVowelWeight(row, w);
        else if (m.first == kLastUnitRow)
            addVowelWeight(lastUnitRow, w);
        else
        {
            // A weight of 0.5 with a second share of 0.3 becomes 0.35 and 0.15.
            addVowelWeight(m.first, (1.0f - m.secondShare) * w);
            addVowelWeight(m.second, m.secondShare * w);
        }
        weightSum += w;
        // Averaging logarithms gives the geometric mean: equal weights of 1000 and 4000 Hz yield
        // 2000 Hz.
        logCutoff += w * std::log(m.cutoffHz);
        gainSum += w * m.gain;
    }
    if (!(weightSum > 0.0f))
    {
        // With no vowel asked for, the last one sung carries on with its filter open.
        addVowelWeight(lastUnitRow, 1.0f);
        weightSum = 1.0f;
        logCutoff = std::log(20000.0f);
        gainSum = 1.0f;
    }

    UnitPlan plan;
    plan.cutoff = std::exp(logCutoff / weightSum);
    plan.gain = gainSum / weightSum;
    plan.row0 = heaviestRow(planWeights);
    if (plan.row0 >= 0)
    {
        plan.weight0 = planWeights[static_cast<std::size_t>(plan.row0)];
        // Cleared so that the second search finds the runner-up; planWeights is scratch space from
        // here on.
        planWeights[static_cast<std::size_t>(plan.row0)] = 0.0f;
        plan.row1 = heaviestRow(planWeights);
        if (plan.row1 >= 0)
            plan.weight1 = planWeights[static_cast<std::size_t>(plan.row1)];
    }
    // A faint second vowel is not worth a player: 0.9 against 0.1 drops it, as 0.1 is below 0.126,
    // and the first then takes the full weight.
    if (plan.row1 >= 0 && plan.weight1 < 0.14f * plan.weight0)
    {
        plan.row1 = -1;
        plan.weight1 = 0.0f;
    }
    const float total = plan.weight0 + plan.weight1;
    if (total > 0.0f)
    {
        plan.weight0 /= total;
        plan.weight1 /= total;
    }
    // Only a full-band vowel is remembered for the nasals and approximants that follow.
    if (plan.row0 >= 0 && plan.cutoff > 6000.0f)
        lastUnitRow = plan.row0;
    return plan;
}

// Resets a player for a unit and picks where it reads. An onset starts at the beginning of the
// unit so that its attack is heard; otherwise the player starts inside the sustain part.
void UnitRenderer::startUnitPlayer(UnitPlayer& player, const BankUnit* unit, bool onset, float startGain,
                                   float target) noexcept
{
    player = UnitPlayer{unit, 0.0, 0.0, 0.0, 1, false, startGain, target};
    const SampleData* data = unit != nullptr ? unit->sample.get() : nullptr;
    if (data == nullptr || data->sustainStart >= data->sustainEnd)
        return;
    const double s = data->sustainStart;
    const double e = data->sustainEnd;
    // The turn lies at a random place near the end: a sustain from 10000 to 20000 with a draw of
    // 0.5 turns at 18500.
    player.highTurn = e - draw01() * (e - s) * 0.3;
    player.lowTurn = s;
    if (onset)
        return; // from the unit's attack
    player.looping = true;
    // Starts at a random point in the first half of the sustain, in a random direction, so that
    // two entries seldom sound alike.
    player.position = s + draw01() * (e - s) * 0.5;
    player.direction = draw() > 0.0f ? 1 : -1;
}

// Moves the player on by one sung period, finds the pitch mark nearest to it and fills a free
// grain slot with the two periods around that mark. The position moves even when the grain is then
// skipped, so the player keeps time. lateness is how far, in output samples, the grain's due time
// lies before the current sample.
void UnitRenderer::spawnGrain(UnitPlayer& player, const VoiceControl& control, float period, float lateness) noexcept
{
    if (player.unit == nullptr)
        return;
    const SampleData* data = player.unit->sample.get();
    // A unit without a rate would give a grain that never ends.
    if (data == nullptr || player.gain <= 5e-4f || data->marks.size() < 3 || !(data->sampleRate > 0.0))
        return;
    const std::vector<float>& marks = data->marks;
    const std::size_t count = marks.size();
    const double unitRate = data->sampleRate;
    const double s = data->sustainStart;
    const double e = data->sustainEnd;
    // One sung period in unit samples: 44100 / 220.5 = 200. The recording thus advances at its own
    // speed whatever the pitch, which depends on the grain spacing alone.
    const double advance = unitRate / std::max(30.0, static_cast<double>(control.f0));
    const double last = marks[count - 2];

    if (s < e)
    {
        // How far the turning points may wander. At 48000 Hz a sustain of one second allows 16800
        // samples, while one of 0.3 s is held to 1152.
        const double span = e - s > 0.6 * unitRate ? 0.35 * (e - s) : 0.08 * (e - s);
        if (player.looping)
        {
            // The read position swings back and forth inside the sustain. At each turn the
            // opposite end is drawn anew, so the loop has no fixed length to be heard as a beat.
            player.position += player.direction * advance;
            if (player.direction < 0 && player.position <= player.lowTurn)
            {
                player.direction = 1;
                player.highTurn = e - draw01() * span;
            }
            else if (player.direction > 0 && player.position >= player.highTurn)
            {
                player.direction = -1;
                player.lowTurn = s + draw01() * span;
            }
        }
        else
        {
            // The attack plays forward once and joins the swing on reaching the upper turn.
            player.position += advance;
            if (player.position >= player.highTurn)
            {
                player.looping = true;
                player.direction = -1;
                player.lowTurn = s + draw01() * span;
            }
        }
        player.position = std::clamp(player.position, 0.0, last);
    }
    else
    {
        // A unit without a sustain part runs to its second-last mark and repeats grains from
        // there.
        player.position = std::min(last, player.position + advance);
    }

    // The mark nearest the read position, keeping one mark either side for the two periods.
    std::size_t k = static_cast<std::size_t>(
        std::lower_bound(marks.begin(), marks.end(), player.position,
                         [](float mark, double position) { return static_cast<double>(mark) < position; })
        - marks.begin());
    // The search gives the first mark at or after the position; the one before is taken if nearer.
    // With marks at 100, 200, 300 and 400, position 240 finds 300 and steps back to 200. Testing k
    // == count first avoids a read past the end.
    if (k > 0 && (k == count || player.position - marks[k - 1] < marks[k] - player.position))
        --k;
    k = std::clamp<std::size_t>(k, 1, count - 2);
    const double markPeriod = static_cast<double>(marks[k + 1]) - marks[k];
    // Also turns away repeated or falling marks, whose period would be 0 or negative.
    if (!(markPeriod >= 4.0))
        return;

    std::int32_t slot = 0;
    // No slot at or beyond grainSpan is active, so the search may stop there and use that slot if
    // it exists.
    while (slot < grainSpan && grains[static_cast<std::size_t>(slot)].active)
        ++slot;
    if (slot == kGrainCount)
        return; // all busy: the grain is skipped
    grainSpan = std::max(grainSpan, slot + 1);
    Grain* grain = &grains[static_cast<std::size_t>(slot)];

    // A higher formant scale reads the grain faster and so raises the formants; the pitch stays,
    // as it comes from the spacing of grains.
    const double rate = unitRate / sampleRate * clampFinite(control.formantScale, 0.8f, 1.25f);
    const double outputPeriod = markPeriod / rate;
    const float env = data->markEnvelope.size() == count ? data->markEnvelope[k] : 1.0f;
    grain->active = true;
    grain->samples = data;
    grain->x = data->samples.data();
    grain->readEnd = static_cast<double>(data->samples.size()) - 1.0;
    // The vector paths take the whole part of a position as a 32-bit integer.
    grain->narrowReads = data->samples.size() > (std::size_t{1} << 31);
    grain->rate = rate;
    // The window spans two periods: a mark period of 200 read at rate 1.25 gives 160 output
    // samples, a grain of 320 and a step of 1/320.
    grain->phaseStep = static_cast<float>(1.0 / std::max(2.0 * outputPeriod, 4.0));
    grain->phase = grain->phaseStep * lateness;
    // At phase 0 the grain reads one period before its mark, so the mark falls on the window's
    // peak at phase 0.5. A late start moves phase and position by the same time, which keeps that
    // alignment at fractions of a sample.
    grain->position = marks[k] - markPeriod + rate * lateness;
    // Brings the unit to a common RMS of 0.1, then makes up for how densely grains overlap: a
    // spacing of 200 samples against a grain period of 100 asks for 1.41 and is held to 1.4.
    grain->gain = 0.1f / std::max(data->rms, 1e-4f)
                  * std::clamp(std::sqrt(period / static_cast<float>(std::max(outputPeriod, 1.0))), 0.6f, 1.4f)
                  * player.gain * env;
}

// Audio thread.
void UnitRenderer::renderUnits(float* out, std::int32_t n, const VoiceControl& control) noexcept
{
    const SingerSource& s = *singer;
    const double fs = sampleRate;
    const float e = clampFinite(control.effort, 0.0f, 1.0f);
    const float t = clampFinite(control.f0, 30.0f, static_cast<float>(0.2 * fs));
    // Taken before the level moves: the voice is silent and is now asked to sound.
    const bool onset = level < 1e-4f && control.level > 0.0f;

    const UnitPlan plan = planUnits(control);

    for (const std::int32_t row : {plan.row0, plan.row1})
    {
        if (row < 0)
            continue;
        const auto r = static_cast<std::size_t>(row);
        // A cached unit stays until the pitch is more than 2.5 semitones from where it was chosen:
        // picked at 220 Hz, it survives 250 Hz and is replaced at 260 Hz. A row that found nothing
        // asks again in the next block.
        const bool replace = unitCache[r] == nullptr
                             || (unitCachePitch[r] > 0.0f && t != unitCachePitch[r] // else the distance is 0
                                 && std::fabs(12.0f * std::log2(t / unitCachePitch[r])) > 2.5f)
                             || onset;
        if (!replace)
            continue;
        UnitRequest request;
        request.vowelRow = row;
        request.noiseType = 0;
        request.pitchHz = t;
        request.level = e;
        request.articulation = e < 0.14f ? 5 : 0; // whisper, sustain
        request.variant = static_cast<std::int32_t>(unitVariant);
        unitCache[r] = s.voicedUnitFor(request);
        unitCachePitch[r] = t;
        // Judged when the main row's unit is chosen and held in between, so small pitch movements
        // do not flip the voice between recorded and synthetic.
        if (row == plan.row0 && unitCache[r] != nullptr && unitCache[r]->pitchHz > 0.0f)
            unitTooFar = mode != UnitRenderMode::RecordedUnits
                         && pitchDistanceClass(12.0f * std::log2(t / unitCache[r]->pitchHz)) == 3;
    }

    const BankUnit* unit0 = plan.row0 >= 0 ? unitCache[static_cast<std::size_t>(plan.row0)] : nullptr;
    const BankUnit* unit1 = plan.row1 >= 0 ? unitCache[static_cast<std::size_t>(plan.row1)] : nullptr;

    if (unit0 != nullptr)
    {
        DesignCache& d = design;
        if (!d.distanceValid || unit0 != d.distanceUnit || t != d.distancePitch || unit0->pitchHz != d.distanceUnitPitch)
        {
            d.distanceValid = true;
            d.distanceUnit = unit0;
            d.distancePitch = t;
            d.distanceUnitPitch = unit0->pitchHz;
            d.distance = unit0->pitchHz > 0.0f ? 12.0f * std::log2(t / unit0->pitchHz) : 0.0f;
            d.distanceClass = pitchDistanceClass(d.distance);
        }
        std::int32_t& counter = matchCounts[static_cast<std::size_t>(d.distanceClass)];
        // The counter stops at its largest value, since overflowing a signed integer is undefined.
        counter = counter < 0x7fffffff ? counter + 1 : counter;
        unitDistance = d.distance;
    }

    if (unit0 == nullptr || unitTooFar)
    {
        // Grains are dropped too: left active they would never finish and keep the renderer from
        // going idle.
        freeUnitPlayers();
        stopGrains();
        currentUnit = nullptr;
        unitDistance = 0.0f;
        renderParametric(out, n, control);
        return;
    }

    currentUnit = unit0;
    // Players left from the previous note would keep their place in the sustain; freeing them lets
    // the new note begin with the attack.
    if (onset)
        freeUnitPlayers();

    // All targets drop to 0 first and the wanted units get theirs back below, so a unit no longer
    // wanted fades out.
    for (UnitPlayer& p : unitPlayers)
        if (p.unit != nullptr)
            p.target = 0.0f;
    auto playerOf = [&](const BankUnit* unit) -> UnitPlayer* {
        for (UnitPlayer& p : unitPlayers)
            if (p.unit == unit)
                return &p;
        return nullptr;
    };
    if (UnitPlayer* p = playerOf(unit0))
        p->target = plan.weight0;
    if (unit1 != nullptr)
        if (UnitPlayer* p = playerOf(unit1))
            p->target = plan.weight1;

    const std::pair<const BankUnit*, float> wanted[2] = {{unit0, plan.weight0}, {unit1, plan.weight1}};
    for (const auto& [unit, weight] : wanted)
    {
        if (unit == nullptr || unit->sample == nullptr || playerOf(unit) != nullptr)
            continue;
        // An idle player has a null unit, so looking up null finds one. Failing that, the quietest
        // player on its way out is taken over; if all are wanted, the unit waits for a later
        // block.
        UnitPlayer* chosen = playerOf(nullptr);
        if (chosen == nullptr)
            for (UnitPlayer& p : unitPlayers)
                if (p.target <= 0.0f && (chosen == nullptr || p.gain < chosen->gain))
                    chosen = &p;
        // At an onset the player starts at full weight, as the level ramp already fades the voice
        // in; otherwise it starts at 0 and crossfades.
        if (chosen != nullptr)
            startUnitPlayer(*chosen, unit, onset, onset ? weight : 0.0f, weight);
    }

    // A linear fade of three glide times, held to between 40 and 90 ms. A 20 ms glide gives 60 ms,
    // so 480 samples at 48000 Hz move the gain by 480 / 2880, about 0.17.
    const float fadeStep = static_cast<float>(n / (clampFinite(3.0f * control.glideMs, 40.0f, 90.0f) * 0.001 * fs));
    for (UnitPlayer& p : unitPlayers)
    {
        if (p.unit == nullptr)
            continue;
        if (p.gain < p.target)
            p.gain = std::min(p.target, p.gain + fadeStep);
        else
            p.gain = std::max(p.target, p.gain - fadeStep);
        // A player is released once its fade is complete; grains it spawned earlier play on by
        // themselves.
        if (p.target <= 0.0f && p.gain <= 0.0f)
            p = UnitPlayer{};
    }

    const float targetLevel = clampFinite(control.level, 0.0f, 1.5f);
    const float levelStep = (targetLevel - level) / static_cast<float>(n);
    const float period = static_cast<float>(fs) / t;
    const float nominal = kNominalEffortByDynamic[static_cast<std::size_t>(std::clamp(currentUnit->dynamic, 0, 2))];
    // Sets the brightness against the effort the unit was recorded at: a middle dynamic sung at
    // 0.7 gives (0.7 - 0.5) * 1.3 + 1 = 1.26 before the brightness control.
    const float tone = clampFinite((e - nominal) * 1.3f + 1.0f + 0.15f * control.brightness, 0.45f, 1.5f);
    // Breath is added below an effort of 0.45 and grows as the voice softens.
    const float breathNoise = control.breathiness * 0.1f * std::max(0.45f - e, 0.0f);
    DesignCache& d = design;
    if (!d.unitGainValid || e != d.unitEffort || s.levelDb != d.unitLevelDb)
    {
        d.unitGainValid = true;
        d.unitEffort = e;
        d.unitLevelDb = s.levelDb;
        // Effort 0 gives -3 dB and effort 1 gives +3 dB, on top of the singer's own level.
        d.unitGain = std::pow(10.0f, (e - 0.5f) * 6.0f / 20.0f) * std::pow(10.0f, s.levelDb / 20.0f);
    }
    const float outputFactor = d.unitGain * control.gain;

    // The vowel low-pass of approximants and nasals glides in and out over 12 ms.
    const float on = plan.cutoff < 9000.0f ? 1.0f : 0.0f;
    if (n != d.smoothingSamples)
    {
        d.smoothingSamples = n;
        d.smoothing = static_cast<float>(1.0 - std::exp(-n / (0.012 * fs)));
    }
    const float j = d.smoothing;
    if (on > 0.0f)
        cutoff = lowpassMix >= 0.02f ? cutoff * std::pow(plan.cutoff / cutoff, j) : plan.cutoff;
    if (!d.lowpassValid || cutoff != d.lowpassCutoff)
    {
        const auto limit = static_cast<float>(0.49 * fs);
        const auto twoPiOverFs = static_cast<float>(2.0 * std::numbers::pi / fs);
        d.lowpassValid = true;
        d.lowpassCutoff = cutoff;
        d.lowpassCoefficient1 = 1.0f - std::exp(-twoPiOverFs * std::clamp(cutoff, 1.0f, limit));
        d.lowpassCoefficient2 = 1.0f - std::exp(-twoPiOverFs * std::clamp(1.6f * cutoff, 1.0f, limit));
    }
    lowpass1.coefficient = d.lowpassCoefficient1;
    lowpass2.coefficient = d.lowpassCoefficient2;
    // The block covers the share j of the remaining distance, spread evenly over its samples to
    // avoid a step at the block's edge.
    const float mixStep = (on - lowpassMix) * j / static_cast<float>(n);
    const float gainStep = (plan.gain - unitGain) * j / static_cast<float>(n);

    // The block runs in segments that start where grains are spawned: within one, the grain set
    // only shrinks, so each grain's run is added into the segment's sums grain by grain (in
    // grain order, as a sample-by-sample loop adds them); the filters then run over the block.
    // The random stream is drawn in the same order: a segment's spawns, then its breath noise.
    // The level a spawn looks at is only needed while the level falls to 0; it is then stepped
    // on here as the filters' ramp steps it.
    float countdown = grainCountdown, spawnLevel = level, asp = aspirationLowpass.state;
    std::int32_t spawnLevelAt = 0;
    const float ca = aspirationLowpass.coefficient;
    // Both buffers are indexed up to n - 1, so n must not exceed kMaxBlock.
    float sums[kMaxBlock];
    float breath[kMaxBlock];
    GrainChains chains;
    for (std::int32_t from = 0; from < n;)
    {
        countdown -= 1.0f;
        if (countdown <= 0.0f)
        {
            bool spawn = targetLevel > 0.0f;
            if (!spawn)
            {
                for (; spawnLevelAt < from; ++spawnLevelAt)
                    spawnLevel += levelStep;
                // While the level falls to silence, grains are spawned until it is too low to
                // hear.
                spawn = spawnLevel + levelStep > 1e-4f; // the level this sample reaches
            }
            if (spawn)
                for (UnitPlayer& p : unitPlayers)
                    spawnGrain(p, control, period, -countdown);
            // Drawn even when no grain is spawned, so the random sequence does not depend on the
            // level.
            periodJitter = 1.0f + 0.3f * draw() * s.jitter;
            // Added rather than assigned, to carry the fraction over: a countdown of -0.3 and a
            // period of 200 give 199.7, and the mean pitch does not drift.
            countdown += period * periodJitter;
            if (countdown <= 0.0f)
                countdown = period;
        }
        std::int32_t to = from + 1;
        if (countdown > 1.0f && countdown < 16777216.0f)
        {
            // The samples a loop of countdown -= 1 while countdown - 1 > 0 would take: every
            // such step is exact below 2^24, so it runs ceil(countdown - 1) times (at most to n).
            const float above = countdown - 1.0f;
            // A countdown of 5.3 gives above = 4.3 and so 5 steps, leaving 0.3; the next segment
            // then starts at -0.7 and spawns its grain 0.7 samples late.
            auto steps = static_cast<std::int32_t>(above);
            if (static_cast<float>(steps) < above)
                ++steps;
            steps = std::min(steps, n - to);
            countdown -= static_cast<float>(steps);
            to += steps;
        }
        else
            while (to < n && countdown - 1.0f > 0.0f)
            {
                countdown -= 1.0f;
                ++to;
            }

        std::fill(sums + from, sums + to, 0.0f);
        // The active grains two at a time (the last one alone): their chains side by side, then their
        // runs in grain order.
        const std::int32_t length = to - from;
        Grain* waiting = nullptr;
        for (std::int32_t k = 0; k < grainSpan; ++k)
        {
            Grain& g = grains[static_cast<std::size_t>(k)];
            if (!g.active)
                continue;
            // The first active grain is held back until a second one is found, so that their
            // chains can be computed together.
            if (waiting == nullptr)
            {
                waiting = &g;
                continue;
            }
            chains.startPhase[0] = waiting->phase;
            chains.startPhase[1] = g.phase;
            chains.phaseStep[0] = waiting->phaseStep;
            chains.phaseStep[1] = g.phaseStep;
            chains.startPosition[0] = waiting->position;
            chains.startPosition[1] = g.position;
            chains.rate[0] = waiting->rate;
            chains.rate[1] = g.rate;
            // Fills phases and positions for indices 0 to length; addGrain takes its grain's
            // carried-over state from the last entry at the latest.
            runGrainChainsOn(kernelPath, chains, 2, length);
            addGrain(*waiting, sums + from, chains.phases[0], chains.positions[0], length, kernelPath);
            addGrain(g, sums + from, chains.phases[1], chains.positions[1], length, kernelPath);
            waiting = nullptr;
        }
        if (waiting != nullptr)
        {
            chains.startPhase[0] = waiting->phase;
            chains.phaseStep[0] = waiting->phaseStep;
            chains.startPosition[0] = waiting->position;
            chains.rate[0] = waiting->rate;
            runGrainChainsOn(kernelPath, chains, 1, length);
            addGrain(*waiting, sums + from, chains.phases[0], chains.positions[0], length, kernelPath);
        }
        // Without breath nothing is drawn and the buffer stays unset, which is why the chain call
        // below then gets a null pointer.
        if (breathNoise > 0.0f)
            for (std::int32_t i = from; i < to; ++i)
            {
                const float r = draw();
                asp += (r - asp) * ca;
                breath[i] = r - asp;
            }
        from = to;
    }
    grainCountdown = countdown;
    aspirationLowpass.state = asp;

    // The filters keep their state in this struct during the call. It must be copied back in full
    // afterwards, or the next block would start with a click.
    VoiceChainState chain{toneLowpass.state, lowpass1.state, lowpass2.state, lowpassMix, unitGain, level};
    const VoiceChainCoefficients coefficients{.tone = tone,
                                              .toneLowpass = toneLowpass.coefficient,
                                              .lowpass1 = lowpass1.coefficient,
                                              .lowpass2 = lowpass2.coefficient,
                                              .mixStep = mixStep,
                                              .gainStep = gainStep,
                                              .levelStep = levelStep,
                                              .breathScale = 2.0f * 0.1f * breathNoise,
                                              .outputFactor = outputFactor};
    runVoiceChainOn(kernelPath, out, sums, breathNoise > 0.0f ? breath : nullptr, tractNoise.data(), n, chain,
                    coefficients);
    toneLowpass.state = chain.ts;
    lowpass1.state = chain.l1;
    lowpass2.state = chain.l2;
    lowpassMix = chain.mix;
    unitGain = chain.voiceGain;
    level = chain.level;

    // Drops free slots at the end only. Gaps lower down stay within the span and are the first to
    // be reused by spawnGrain.
    while (grainSpan > 0 && !grains[static_cast<std::size_t>(grainSpan - 1)].active)
        --grainSpan;
    flushTiny(toneLowpass.state);
    flushTiny(lowpass1.state);
    flushTiny(lowpass2.state);
    flushTiny(aspirationLowpass.state);
    // An exact 0 ends the fade, and the next positive level then counts as an onset.
    if (targetLevel <= 0.0f && level < 1e-5f)
        level = 0.0f;
}

} // namespace torvalune
