#include "engine/core/ChoirEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvalune {

namespace {

// "answertime" values: 0 RIGHT AFTER, 1..4 on the beat grid, 5 ECHO 1 WORD, 6.. echo note values.
constexpr std::int32_t kRightAfter = 0;
constexpr std::int32_t kLastAnswerTiming = 4;
constexpr std::int32_t kEchoEighth = 6;
constexpr std::int64_t kOpenEnd = std::numeric_limits<std::int64_t>::max();

bool echoTiming(std::int32_t timing) noexcept { return timing > kLastAnswerTiming; }
bool gridTiming(std::int32_t timing) noexcept { return timing >= 1 && timing <= kLastAnswerTiming; }

} // namespace

// The largest delay the lead rings can serve: 90 % of the frame ring's 4096 hops and of the
// 2^19-sample audio ring, rounded down.
std::int64_t ChoirEngine::answerDelayLimit() const noexcept
{
    const auto frames = static_cast<std::int64_t>(std::floor(static_cast<double>(analysisHop_) * 3686.4));
    return std::min<std::int64_t>(frames, 471859);
}

// Audio thread. The delay in samples of an answer or echo whose lead notes come x seconds apart.
std::int64_t ChoirEngine::answerDelay(double x) const noexcept
{
    const std::int32_t timing = stepSettings_.answerTime;
    double seconds = 0.0;
    if (timing < kEchoEighth)
        seconds = std::clamp(x, 0.18, 1.2);
    else
    {
        const bool tempo = beatGrid_.valid && beatGrid_.bpm > 0.0;
        const double q = tempo ? 60.0 / beatGrid_.bpm : 0.5;
        const double bar = tempo ? std::max(1, beatGrid_.numerator) * 4.0 / std::max(1, beatGrid_.denominator) : 4.0;
        switch (timing)
        {
        case 6: seconds = 0.5 * q; break;
        case 7: seconds = q; break;
        case 8: seconds = 2.0 * q; break;
        case 9: seconds = bar * q; break;
        default: seconds = 2.0 * bar * q; break;
        }
    }
    return std::min<std::int64_t>(std::llrint(seconds * sampleRate_), answerDelayLimit());
}

// Audio thread. The first beat (type 1) or bar line (2) at or after t, one (3) or two (4) bars
// later; -1 for other types or without a host tempo.
std::int64_t ChoirEngine::nextGridTime(std::int64_t t, std::int32_t type) const noexcept
{
    const BeatGrid& g = beatGrid_;
    if (type < 1 || type > 4 || !g.valid || !(g.bpm > 0.0))
        return -1;
    const double spq = 60.0 / g.bpm * sampleRate_;
    const double beat = 4.0 / std::max(1, g.denominator);
    const double bar = std::max(1, g.numerator) * beat;
    const double unit = type == 1 ? beat : bar;
    const double m = std::ceil(
        ((static_cast<double>(t - g.anchorSample) / spq + g.anchorPpq - g.barStartPpq) / unit) - 0.000001);
    double p = m * unit + g.barStartPpq;
    if (type == 3)
        p += bar;
    else if (type == 4)
        p += 2.0 * bar;
    return g.anchorSample + std::llrint((p - g.anchorPpq) * spq);
}

// Audio thread. The lead's tempo for an echo: the median of the onset intervals strictly between
// 0.08 s and 1.5 s among the last nine onsets (the upper one of two), 0.45 s without any.
double ChoirEngine::echoTempo() const noexcept
{
    std::array<double, kOnsetRingSize - 1> intervals{};
    std::int32_t n = 0;
    const std::int32_t onsets = std::min(onsetCount_, kOnsetRingSize);
    for (std::int32_t i = 0; i + 1 < onsets; ++i)
    {
        const std::int64_t newer = onsetRing_[static_cast<std::size_t>((onsetCount_ - 1 - i) % kOnsetRingSize)];
        const std::int64_t older = onsetRing_[static_cast<std::size_t>((onsetCount_ - 2 - i) % kOnsetRingSize)];
        const double d = static_cast<double>(newer - older) / sampleRate_;
        if (!(d > 0.08 && d < 1.5))
            continue;
        std::int32_t j = n++; // insertion keeps them ascending
        for (; j > 0 && intervals[static_cast<std::size_t>(j - 1)] > d; --j)
            intervals[static_cast<std::size_t>(j)] = intervals[static_cast<std::size_t>(j - 1)];
        intervals[static_cast<std::size_t>(j)] = d;
    }
    if (n == 0)
        return 0.45;
    return intervals[static_cast<std::size_t>(n / 2)];
}

// Audio thread. A live lead note with "answer" on: kept for the answer of its phrase, or added
// to the open echo (opening one at the phrase's first note).
void ChoirEngine::recordAnswerNote(std::int64_t start, std::int32_t pitch, bool joined, float level) noexcept
{
    const ChoirSettings& s = stepSettings_;
    const double rate = sampleRate_;
    if (!echoTiming(s.answerTime))
    {
        noteRing_[static_cast<std::size_t>(noteRingCount_ % kNoteRingSize)] = LeadNote{start, pitch, joined, level};
        ++noteRingCount_;
        if (answerPending_ > 0 && start >= lastAnswerMade_ && s.answerTime == kRightAfter)
            cancelAnswers(start); // the lead sings again: the answers stop
    }
    else
    {
        if (!joined)
        {
            onsetRing_[static_cast<std::size_t>(onsetCount_ % kOnsetRingSize)] = start;
            // Wraps to a count that keeps the same ring slot, never to a negative one.
            onsetCount_ = onsetCount_ >= 1 << 30 ? onsetCount_ % kOnsetRingSize + kOnsetRingSize + 1 : onsetCount_ + 1;
        }
        if (openEcho_ < 0 && answerPending_ < kAnswerQueueSize)
        {
            const std::int64_t delay = answerDelay(echoTempo());
            const std::int32_t place = (answerHead_ + answerPending_) % kAnswerQueueSize;
            AnswerPhrase& a = answers_[static_cast<std::size_t>(place)];
            a.start = start + delay;
            a.end = kOpenEnd;
            a.delay = delay;
            a.count = 0;
            a.next = 0;
            ++answerPending_;
            openEcho_ = place;
        }
        if (openEcho_ >= 0)
        {
            AnswerPhrase& a = answers_[static_cast<std::size_t>(openEcho_)];
            LeadNote* last = a.count > 0 ? &a.notes[static_cast<std::size_t>(a.count - 1)] : nullptr;
            if (!s.copyRuns && joined && last != nullptr && last->joined && a.next < a.count
                && static_cast<double>(start - last->onset) < 0.12 * rate)
                *last = LeadNote{start, pitch, joined, level};
            else if (a.count < AnswerPhrase::kMaxNotes)
                a.notes[static_cast<std::size_t>(a.count++)] = LeadNote{start, pitch, joined, level};
        }
    }
    if (s.drone != 0)
        updateDrone(start, false, std::clamp(0.4f * level + 0.6f, 0.3f, 1.0f));
}

// Audio thread. The live lead phrase ended at now: an open echo closes; with the answer timings
// the phrase's notes become an answer (phrases under 0.3 s from their first fresh attack are
// not answered).
void ChoirEngine::closeLeadPhrase(std::int64_t now) noexcept
{
    const ChoirSettings& s = stepSettings_;
    const double rate = sampleRate_;
    if (echoTiming(s.answerTime))
    {
        if (openEcho_ >= 0)
        {
            AnswerPhrase& a = answers_[static_cast<std::size_t>(openEcho_)];
            a.end = now + a.delay;
            openEcho_ = -1;
        }
        return;
    }
    const std::int64_t first = std::max<std::int64_t>(0, noteRingCount_ - kNoteRingSize);
    const auto earliest = now - static_cast<std::int64_t>(std::llrint(2.5 * rate));
    std::int64_t e = -1;
    bool found = false;
    bool fresh = false;
    for (std::int64_t j = first; j < noteRingCount_ && !fresh; ++j)
    {
        const LeadNote& n = noteRing_[static_cast<std::size_t>(j % kNoteRingSize)];
        if (n.onset < phraseStartTime_ || n.onset >= now || n.onset < earliest)
            continue;
        if (!found)
            e = n.onset;
        found = true;
        if (!n.joined)
        {
            e = n.onset;
            fresh = true;
        }
    }
    if (!found || static_cast<double>(now - e) < 0.3 * rate || answerPending_ >= kAnswerQueueSize)
        return;

    const auto gap = static_cast<std::int64_t>(std::llrint(0.12 * rate));
    std::int64_t start = now + gap;
    std::int64_t newestEnd = -1;
    if (answerPending_ > 0)
    {
        newestEnd = answers_[static_cast<std::size_t>((answerHead_ + answerPending_ - 1) % kAnswerQueueSize)].end;
        if (newestEnd > now)
            start = newestEnd + gap;
    }
    if (gridTiming(s.answerTime))
    {
        std::int64_t t = now + static_cast<std::int64_t>(std::llrint(0.01 * rate));
        if (answerPending_ > 0)
            t = std::max(t, newestEnd + gap);
        const std::int64_t g = nextGridTime(t, s.answerTime);
        if (g >= 0)
            start = g;
    }
    if (start - e > answerDelayLimit())
        return;

    lastAnswerMade_ = now;
    AnswerPhrase& a = answers_[static_cast<std::size_t>((answerHead_ + answerPending_) % kAnswerQueueSize)];
    a.start = start;
    a.end = start + (now - e);
    a.delay = start - e;
    a.count = 0;
    a.next = 0;
    for (std::int64_t j = first; j < noteRingCount_ && a.count < AnswerPhrase::kMaxNotes; ++j)
    {
        const LeadNote& n = noteRing_[static_cast<std::size_t>(j % kNoteRingSize)];
        if (n.onset < e || n.onset >= now)
            continue;
        LeadNote* last = a.count > 0 ? &a.notes[static_cast<std::size_t>(a.count - 1)] : nullptr;
        if (!s.copyRuns && n.joined && last != nullptr && last->joined
            && static_cast<double>(n.onset - last->onset) < 0.12 * rate)
            *last = n; // runs collapse
        else
            a.notes[static_cast<std::size_t>(a.count++)] = n;
    }
    ++answerPending_;
}

// Audio thread. Stops every pending answer at t: the sections outside the drone lose what they
// had queued and fall silent.
void ChoirEngine::cancelAnswers(std::int64_t t) noexcept
{
    openEcho_ = -1;
    answerPending_ = 0;
    for (std::int32_t v = 0; v < static_cast<std::int32_t>(voices_.size()); ++v)
    {
        const auto k = static_cast<std::size_t>(v);
        if (!slotActive_[k] || v / kSingersPerSection == droneSectionNow())
            continue;
        SingerVoice& voice = voices_[k];
        voice.eventCount = 0;
        // The emptied queue may have held the note's start or end: the slot now sings what the
        // voice sounds, so the silencing below releases exactly the notes that ring.
        slotNote_[k] = voice.noteOn ? static_cast<std::int32_t>(std::lrint(voice.targetPitch)) : -1;
    }
    setSectionNotes(PartNotes{}, t, false, 0.0f);
}

// Audio thread. Once per step: plays the live answers that are due, finishes the answer that
// ended, and cancels everything when the answers are off or the timing changed family.
void ChoirEngine::scheduleAnswers() noexcept
{
    const ChoirSettings& s = stepSettings_;
    const std::int64_t stepStart = mixedPosition_;
    const std::int64_t stepEnd = stepStart + stepSize_;
    if (echoTiming(s.answerTime) != echoTiming(lastTiming_))
    {
        if (answerPending_ > 0)
            cancelAnswers(stepStart);
        openEcho_ = -1;
    }
    lastTiming_ = s.answerTime;

    const bool on = s.answer && s.choirMode() != ChoirMode::midi;
    if (on && s.lyricSource() == LyricSource::captured)
        return; // the learned take plays its own answers
    if (!on || s.lyricSource() != LyricSource::live)
    {
        if (answerPending_ > 0)
            cancelAnswers(stepStart);
        if (leadDelay_ != 0.0f)
            setLeadDelay(0.0f);
        return;
    }
    if (answerPending_ == 0)
    {
        if (leadDelay_ != 0.0f)
            setLeadDelay(0.0f);
        return;
    }
    AnswerPhrase& a = answers_[static_cast<std::size_t>(answerHead_)];
    setLeadDelay(static_cast<float>(a.delay));
    while (a.next < a.count)
    {
        const LeadNote& n = a.notes[static_cast<std::size_t>(a.next)];
        if (a.delay + n.onset > stepEnd)
            break;
        const bool first = a.next == 0;
        ++a.next;
        if (first)
            phraseStart_ = true;
        leadNote(a.delay + n.onset, n.pitch, first ? false : n.joined, n.level);
    }
    if (a.next < a.count || a.end > stepEnd)
        return;
    setSectionNotes(PartNotes{}, a.end, false, 0.0f);
    answerHead_ = (answerHead_ + 1) % kAnswerQueueSize;
    --answerPending_;
    if (openEcho_ >= 0 && answerPending_ == 0)
        openEcho_ = -1;
    if (answerPending_ == 0)
        setLeadDelay(0.0f);
}

// Audio thread. Forgets the recorded lead and every pending answer (engine reset).
void ChoirEngine::resetAnswers() noexcept
{
    noteRingCount_ = 0;
    phraseStartTime_ = 0;
    answerHead_ = 0;
    answerPending_ = 0;
    lastAnswerMade_ = 0;
    onsetCount_ = 0;
    openEcho_ = -1;
    lastTiming_ = stepSettings_.answerTime;
}

// Audio thread. The answers of call and response for the window [v, D) of the take (performance
// samples, r = performance rate / engine rate): the answer spans sing the take's material
// again, delayed, and every voice reads the lead delayed while one plays.
void ChoirEngine::scheduleLearnedAnswers(double v, double D, double r) noexcept
{
    const ChoirSettings& s = stepSettings_;
    const CapturedPerformance& p = *performance_;
    const std::int64_t stepStart = mixedPosition_;
    const auto engineTime = [&](double x) { return stepStart + std::llrint((x - v) / r); };
    const bool tempo = beatGrid_.valid && beatGrid_.bpm > 0.0;
    const bool echo = echoTiming(s.answerTime);
    const bool grid = gridTiming(s.answerTime) && tempo;
    const std::vector<TimeWindow>& spans = echo ? p.phraseWindows : grid ? p.tailWindows : p.gapWindows;
    const std::int64_t echoDelay = echo ? std::llrint(static_cast<double>(answerDelay(p.typicalNoteInterval)) * r) : 0;
    const double limit = static_cast<double>(answerDelayLimit());
    const double pr = p.sampleRate;
    const ArrangedTake& take = p.takes[static_cast<std::size_t>(std::clamp(s.take, 0, 3))];
    float lead = 0.0f;
    bool leadFound = false;

    for (const TimeWindow& span : spans)
    {
        std::int64_t delay = span.delay;
        if (echo)
            delay = echoDelay;
        else if (grid)
        {
            const std::int64_t g = nextGridTime(engineTime(static_cast<double>(span.end)) + std::llrint(0.03 * sampleRate_),
                                                s.answerTime);
            delay = std::llrint(static_cast<double>(g - engineTime(static_cast<double>(span.start))) * r);
        }
        if (static_cast<double>(delay) / r > limit)
            continue;
        const auto start = static_cast<double>(span.start + delay);
        const auto end = static_cast<double>(span.end + delay);
        if (!leadFound && v >= start - 0.3 * pr && v < end + 0.05 * pr)
        {
            lead = static_cast<float>(static_cast<double>(delay) / r);
            leadFound = true;
        }
        if (!(start < D && v <= end))
            continue;
        const auto inWindow = [&](double x) { return x >= v && x < D; };
        if (s.choirMode() == ChoirMode::arrange)
        {
            const auto& segments = take.segments;
            auto it = std::partition_point(segments.begin(), segments.end(),
                                           [&](const TakeSegment& g) { return g.start < span.start; });
            for (bool firstOfSpan = true; it != segments.end() && it->start < span.end; ++it, firstOfSpan = false)
            {
                const auto at = static_cast<double>(it->start + delay);
                if (!inWindow(at))
                    continue;
                if (firstOfSpan && it->start == span.start)
                    phraseStart_ = true;
                voiceSegment(s, take, *it, engineTime(at));
            }
        }
        else if (s.choirMode() == ChoirMode::follow)
        {
            const auto& notes = p.harmonyNotes;
            auto it = std::partition_point(notes.begin(), notes.end(),
                                           [&](const SungNote& n) { return n.start < span.start; });
            for (; it != notes.end() && it->start < span.end; ++it)
            {
                const auto at = static_cast<double>(it->start + delay);
                if (!inWindow(at))
                    continue;
                const bool atStart = it->start == span.start;
                if (atStart)
                    phraseStart_ = true;
                leadNote(engineTime(at), it->pitch, atStart ? false : it->joined != 0, it->level);
            }
        }
        if (inWindow(end))
            setSectionNotes(PartNotes{}, engineTime(end), false, 0.0f);
    }
    setLeadDelay(leadFound ? lead : 0.0f);
}

} // namespace torvalune
