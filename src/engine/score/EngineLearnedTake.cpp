#include "engine/core/ChoirEngine.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace {

// Floor division for a positive divisor, so a slot or frame index is never rounded towards zero
// from below.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept
{
    const std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

} // namespace

// Audio thread: default frames for every frame index starting inside the step.
void ChoirEngine::fillDefaultFrames() noexcept
{
    const std::int64_t stepStart = mixedPosition_;
    const std::int64_t hop = std::max(1, analysisHop_);
    const AnalysisFrame none{};
    for (std::int64_t i = -floorDiv(-stepStart, hop); i * hop < stepStart + stepSize_; ++i)
        frameRing_.store(i, none);
}

// Audio thread: moves every take cursor to the first item at or after performance sample u.
// The only place that searches the lists from their start.
void ChoirEngine::seekLearnedTake(double u) noexcept
{
    const CapturedPerformance& p = *performance_;
    const auto at = static_cast<std::int64_t>(std::trunc(u));
    expectedPos_ = u;
    const auto& events = p.analysis.events;
    nextPhoneme_ = static_cast<std::uint64_t>(
        std::partition_point(events.begin(), events.end(), [at](const PhonemeEvent& e) { return e.start < at; })
        - events.begin());
    const auto& notes = p.harmonyNotes;
    nextNote_ = static_cast<std::uint64_t>(
        std::partition_point(notes.begin(), notes.end(), [at](const SungNote& n) { return n.start < at; }) - notes.begin());
    const auto& phrases = p.analysis.phrases;
    nextPhrase_ = static_cast<std::uint64_t>(
        std::partition_point(phrases.begin(), phrases.end(), [at](const Phrase& f) { return f.end < at; })
        - phrases.begin());
    const auto& segments = p.takes[static_cast<std::size_t>(std::clamp(stepSettings_.take, 0, 3))].segments;
    nextSegment_ = static_cast<std::uint64_t>(
        std::partition_point(segments.begin(), segments.end(), [at](const TakeSegment& s) { return s.start < at; })
        - segments.begin());
    chordChanges_ = 0;
    for (std::uint64_t j = 1; j < nextSegment_; ++j)
        if (segments[j].chordChanged != 0)
            ++chordChanges_;
    phraseStart_ = true;
    breathBeforeWord_ = true;
    tracking_ = true;
}

// Audio thread. Follows the host through the installed performance for one step: its frames into
// the frame ring, its phonemes to every voice, its notes or take segments to the sections and
// breaths between its phrases. Each list is walked once from its cursor.
void ChoirEngine::scheduleLearnedTake() noexcept
{
    const ChoirSettings& settings = stepSettings_;
    const std::int64_t stepStart = mixedPosition_;
    const bool plays = playhead_.positionValid != 0 && playhead_.isPlaying != 0 && performance_ != nullptr
                       && !performance_->analysis.events.empty();
    if (!plays)
    {
        takePlaying_ = false;
        if (tracking_)
        {
            releaseAllVoices();
            tracking_ = false;
        }
        fillDefaultFrames();
        return;
    }
    takePlaying_ = true;
    const CapturedPerformance& p = *performance_;
    const double r = p.sampleRate / sampleRate_;
    const double u = static_cast<double>(hostOffset_ + stepStart - p.hostStart) * r;
    const double B = static_cast<double>(std::max(1, p.analysis.hop));
    if (!(tracking_ && std::fabs(u - expectedPos_) <= 2.0 * B))
    {
        if (tracking_)
            releaseAllVoices();
        seekLearnedTake(u);
    }

    const double v = expectedPos_;
    takePosSeconds_ = v / p.sampleRate;
    const double end = v + static_cast<double>(stepSize_) * r;
    const auto engineTime = [&](double x) { return stepStart + std::llrint((x - v) / r); };

    // Frames: each performance frame of the window at the engine frame its time falls on.
    const auto& frames = p.analysis.frames;
    const std::int64_t hop = std::max(1, analysisHop_);
    const AnalysisFrame none{};
    for (auto k = static_cast<std::int64_t>(std::ceil(v / B)); static_cast<double>(k) * B < end; ++k)
    {
        const std::int64_t h = std::llrint((static_cast<double>(k) * B - v) / r);
        const std::int64_t index = floorDiv(stepStart + hop / 2 + h, hop);
        const bool inside = k >= 0 && k < static_cast<std::int64_t>(frames.size());
        frameRing_.store(index, inside ? frames[static_cast<std::size_t>(k)] : none);
    }

    const auto& events = p.analysis.events;
    while (nextPhoneme_ < events.size() && static_cast<double>(events[nextPhoneme_].start) < end)
    {
        const PhonemeEvent& e = events[nextPhoneme_++];
        if (static_cast<double>(e.start) >= v)
            phonemeEvent(e.phoneme, engineTime(static_cast<double>(e.start)), e.strength > 0.0f ? e.strength : 0.7f,
                         e.index);
    }

    const bool answerOn = settings.answer && settings.choirMode() != ChoirMode::midi;
    if (settings.choirMode() == ChoirMode::arrange)
    {
        const ArrangedTake& take = p.takes[static_cast<std::size_t>(std::clamp(settings.take, 0, 3))];
        const auto& segments = take.segments;
        while (nextSegment_ < segments.size() && static_cast<double>(segments[nextSegment_].start) < end)
        {
            const TakeSegment& segment = segments[nextSegment_];
            if (segment.chordChanged != 0 && nextSegment_ > 0)
                ++chordChanges_;
            ++nextSegment_;
            if (static_cast<double>(segment.start) >= v && !answerOn)
                voiceSegment(settings, take, segment, engineTime(static_cast<double>(segment.start)));
        }
    }
    else if (settings.choirMode() == ChoirMode::follow)
    {
        const auto& notes = p.harmonyNotes;
        while (nextNote_ < notes.size() && static_cast<double>(notes[nextNote_].start) < end)
        {
            const SungNote& n = notes[nextNote_++];
            if (static_cast<double>(n.start) >= v && !answerOn)
                leadNote(engineTime(static_cast<double>(n.start)), n.pitch, n.joined != 0, n.level);
        }
    }

    if (answerOn)
        scheduleLearnedAnswers(v, end, r);

    const auto& phrases = p.analysis.phrases;
    if (breathBeforeWord_)
    {
        breathBeforeWord_ = false;
        if (nextPhrase_ < phrases.size())
        {
            const auto start = static_cast<double>(phrases[nextPhrase_].start);
            if (start > v + 0.45 * p.sampleRate)
                breathEvent(engineTime(std::max(start - 1.1 * p.sampleRate, v)), engineTime(start), true);
        }
    }
    while (nextPhrase_ < phrases.size() && static_cast<double>(phrases[nextPhrase_].end) < end)
    {
        const Phrase& phrase = phrases[nextPhrase_];
        if (nextPhrase_ + 1 < phrases.size() && static_cast<double>(phrase.end) >= v)
            breathEvent(engineTime(static_cast<double>(phrase.end)),
                        engineTime(static_cast<double>(phrases[nextPhrase_ + 1].start)), false);
        ++nextPhrase_;
    }

    expectedPos_ = end;
}

// Audio thread. Drops what the scheduler and the step words followed of the previous performance
// or note source: the take cursor stops tracking, so the next playing step seeks.
void ChoirEngine::forgetPerformanceTimeline() noexcept
{
    tracking_ = false;
    takePlaying_ = false;
    expectedPos_ = 0.0;
    nextPhoneme_ = nextNote_ = nextPhrase_ = nextSegment_ = 0;
    chordChanges_ = 0;
    breathBeforeWord_ = false;
    syllableIndex_ = 0;
}

} // namespace torvalune
