/*
 * Turns section notes, phonemes and breaths into timed VoiceEvents, queues them on the singer
 * voices, and keeps per-slot memory of what each singer holds. A slot is section times
 * kSingersPerSection plus the singer's place in the section, and slotNote_ is -1 while it holds
 * nothing. Events for new input are timed at the input position plus lookahead_ plus a personal
 * offset, but no earlier than mixedPosition_. phonemeEvent draws slotOnsetMs_ when a voiced run
 * begins and voiceNotes reuses it for struck notes, so a singer's note and vowel share one onset.
 * joinVoice rebuilds a slot from currentNotes_ and the last phoneme, while releaseAllVoices clears
 * that shared state.
 */
#include "engine/core/ChoirEngine.h"

#include "analysis/partwriter/LiveVoicing.h"
#include "settings/HashCombine.h"
#include "settings/PhonemeTable.h"
#include "settings/styles/ChoirTypeInfo.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace {

// In [0, 1) from the top 24 bits of the mixed value.
float uniformOf(std::uint64_t x) noexcept
{
    // The shift leaves 24 bits, which a float holds exactly, so the largest result is
    // 16777215/16777216. With more bits, rounding could reach 1.0 and break the half-open range.
    return static_cast<float>(mix64(x) >> 40) * (1.0f / 16777216.0f);
}

std::int64_t msToSamples(double ms, double rate) noexcept
{
    // The cast truncates toward zero, so -0.48 of a sample becomes 0, whereas the onset offsets
    // below go through std::rint.
    return static_cast<std::int64_t>(ms * 0.001 * rate);
}

} // namespace

// Audio thread: strikes, moves or releases the sounding singers of a section for up to three
// notes at time t (an engine sample before the lookahead).
void ChoirEngine::voiceNotes(std::int32_t s, const std::int32_t* notes, std::int32_t g, std::int64_t t, bool legato,
                             float level, bool inTurn) noexcept
{
    if (s < 0 || s >= kSectionCount || voices_.empty())
        return;
    // Zero notes is a valid request: the loop then only queues releases and does not read notes,
    // which testDroneRelease passes as null.
    g = std::clamp(g, 0, 3);
    const auto section = static_cast<std::size_t>(s);
    const std::int32_t n = std::clamp(identities_.sections[section].soundingCount, 0, kSingersPerSection);
    std::array<std::uint8_t, kSingersPerSection> groups{};
    // A singer still carrying this mark after the split gets no note and falls through to the
    // release branch.
    groups.fill(kNoDivisiGroup);
    if (inTurn)
    {
        // Singers take the notes alternately: with two notes, singers 0, 1, 2, 3 get notes 0, 1,
        // 0, 1, which balances a drone's home note and fifth.
        for (std::int32_t i = 0; i < n && g > 0; ++i)
            groups[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i % g);
    }
    else
    {
        std::array<std::int32_t, 3> sizes{};
        splitDivisi(n, g, stepSettings_.divisi != 0, stepSettings_.unison, groups, sizes);
    }
    const SectionPerformance& perf = sectionPerformance_[section];
    const std::int64_t stepStart = mixedPosition_;
    const double rate = sampleRate_;
    for (std::int32_t i = 0; i < n; ++i)
    {
        const std::int32_t v = s * kSingersPerSection + i;
        const auto k = static_cast<std::size_t>(v);
        const SingerIdentity& id = identities_.slot(v);
        const std::int32_t group = groups[static_cast<std::size_t>(i)] == kNoDivisiGroup ? -1 : groups[static_cast<std::size_t>(i)];
        if (g > 0 && group >= 0)
        {
            const std::int32_t note = singerNote(s, i, n, notes, g, group);
            const std::int32_t prev = slotNote_[k];
            bool tied = false;
            // An unchanged pitch under legato simply keeps sounding, with no event. Without legato
            // it is struck again, untied. A changed pitch is tied only when legato is asked for
            // and the slot already holds a note, so a singer entering from silence is struck even
            // in a legato chord.
            if (prev >= 0 && note == prev)
            {
                if (legato)
                    continue;
            }
            else
                tied = legato && prev >= 0;
            VoiceEvent e;
            e.kind = VoiceEventKind::NoteOn;
            e.shape = noteHumanisation(id, perf, static_cast<std::uint32_t>(noteCounter_), level, tied);
            // A tied note uses the timing just drawn for it; a struck one uses the slot's syllable
            // onset, the same value phonemeEvent adds for vowels and sonorants.
            const float offsetMs = tied ? e.shape.timingMs : slotOnsetMs_[k];
            // The offset may be negative, so the time is held at the step start to keep the event
            // out of audio already mixed. With t 1000, lookahead 480 and an offset of 240 samples
            // the event falls at 1720; a step start of 1800 would move it there.
            e.time = std::max(stepStart, t + lookahead_ + static_cast<std::int64_t>(std::rint(offsetMs * 0.001 * rate)));
            // Measured after the clamp, so it holds the real delay: 240 samples in the first case
            // above, 320 in the second.
            e.lagSamples = static_cast<std::int32_t>(e.time - lookahead_ - t);
            e.variant = noteCounter_;
            e.pitch = static_cast<float>(note);
            e.tied = tied;
            e.velocity = level;
            voices_[k].queueEvent(e);
            slotNote_[k] = note;
            slotGroup_[k] = static_cast<std::int8_t>(group);
        }
        else if (slotNote_[k] >= 0)
        {
            // Reached when there are no notes or this singer has no group. Slots already at -1 are
            // skipped, so a singer is not released twice.
            const ReleaseShape r = releaseShape(id, perf, static_cast<std::uint32_t>(noteCounter_));
            VoiceEvent e;
            e.kind = VoiceEventKind::NoteOff;
            e.time = std::max(stepStart, t + lookahead_ + msToSamples(r.timingMs, rate));
            e.releaseMs = r.releaseMs;
            e.variant = -1;
            voices_[k].queueEvent(e);
            slotNote_[k] = -1;
        }
    }
}

// Audio thread: the note singer `index` of a section sings; sub-octave singers are spread evenly
// through the lowest sounding section, never below MIDI 24.
std::int32_t ChoirEngine::singerNote(std::int32_t s, std::int32_t i, std::int32_t n, const std::int32_t* notes,
                                     std::int32_t g, std::int32_t group) const noexcept
{
    if (g <= 0)
        return -1;
    const std::int32_t note = notes[std::clamp(group, 0, g - 1)];
    // A section with a single singer keeps its written note, since moving that singer down would
    // leave nobody on it.
    if (stepSettings_.subOctave == 0 || n < 2)
        return note;
    // Sections are numbered from high to low, so the scan from the end stops at the lowest one
    // that is enabled and has singers.
    std::int32_t lowest = -1;
    for (std::int32_t x = kSectionCount - 1; x >= 0; --x)
        if (stepSettings_.sections[x].enabled && identities_.sections[static_cast<std::size_t>(x)].soundingCount > 0)
        {
            lowest = x;
            break;
        }
    if (s != lowest)
        return note;
    // For eight singers, setting 1 gives (8 + 2) / 4 = 2 sub-octave singers and the other non-zero
    // settings give 4; there is at least one.
    const std::int32_t k = stepSettings_.subOctave == 1 ? std::max(1, (n + 2) / 4) : std::max(1, n / 2);
    // A singer is picked where the integer quotient steps up, which happens exactly k times over
    // the section. With n = 8 and k = 2 the steps fall at i = 3 and i = 7, so those two sing low
    // and the rest keep their notes.
    if ((i + 1) * k / n == i * k / n)
        return note;
    // The doubling follows the lowest note of the whole section, not the singer's own group, so
    // all sub-octave singers share one pitch even in divisi.
    std::int32_t low = notes[0];
    for (std::int32_t j = 1; j < g; ++j)
        low = std::min(low, notes[j]);
    return std::max(24, low - 12);
}

// Audio thread: one phoneme of the lead's words to every enabled singer, each at its own offset
// and at least 2 ms after its previous phoneme.
void ChoirEngine::phonemeEvent(std::uint8_t p, std::int64_t t, float level, std::int32_t number) noexcept
{
    if (voices_.empty())
        return;
    const PhonemeInfo& info = phonemeInfo(p);
    const PhonemeClass kind = info.phonemeClass;
    const bool silence = kind == PhonemeClass::Silence || kind == PhonemeClass::Breath;
    const bool vowel = kind == PhonemeClass::Vowel || kind == PhonemeClass::Diphthong;
    const bool sonorant = kind == PhonemeClass::Approximant || kind == PhonemeClass::Nasal;
    const bool voiced = info.voiced != 0;
    ++phonemeCounter_;
    // Only the change from unvoiced to voiced starts a syllable and draws new onsets. Later
    // phonemes of the same voiced run keep them, so a singer's place in time does not jump within
    // the run.
    if (voiced && !lastVoiced_)
    {
        ++syllableCounter_;
        for (int v = 0; v < kSlotCount; ++v)
        {
            const auto k = static_cast<std::size_t>(v);
            if (slotEnabled_[k])
                slotOnsetMs_[k] = noteHumanisation(identities_.slot(v), sectionPerformance_[k / kSingersPerSection],
                                                   static_cast<std::uint32_t>(syllableCounter_), level, false)
                                      .timingMs;
        }
    }
    lastVoiced_ = voiced;
    lastPhoneme_ = p;
    lastPhonemeLevel_ = level;

    const std::int64_t stepStart = mixedPosition_;
    const double rate = sampleRate_;
    const auto minimumGap = static_cast<std::int64_t>(0.002 * rate);
    for (int v = 0; v < kSlotCount; ++v)
    {
        const auto k = static_cast<std::size_t>(v);
        if (!slotEnabled_[k])
            continue;
        const std::size_t section = k / kSingersPerSection;
        const SingerIdentity& id = identities_.slot(v);
        const SectionPerformance& perf = sectionPerformance_[section];
        VoiceEvent e;
        e.kind = VoiceEventKind::Phoneme;
        float offsetMs = 0.0f;
        // Each class takes its offset from a different source: silence and breath from the release
        // shape, vowels and sonorants from the syllable onset, other consonants from their own
        // timing. Vowels add half the singer's vowel delay scaled by human, so at human 0 they
        // land on the note onset.
        if (silence)
        {
            const ReleaseShape r = releaseShape(id, perf, static_cast<std::uint32_t>(number));
            offsetMs = r.timingMs;
            // Crisper diction shortens the release: the factor runs from 1.15 at diction 0 to 0.35
            // at diction 1.
            e.releaseMs = (1.15f - 0.8f * perf.diction) * r.releaseMs;
        }
        else if (vowel)
            offsetMs = slotOnsetMs_[k] + perf.human * id.vowelDelayMs * 0.5f;
        else if (sonorant)
            offsetMs = slotOnsetMs_[k];
        else
        {
            const ConsonantShape c = consonantTiming(id, perf, static_cast<std::uint32_t>(number), p);
            offsetMs = c.onsetMs;
            e.consonantOnsetMs = c.onsetMs;
            e.consonantGain = c.gain;
            e.consonantDuration = c.durationScale;
        }
        // The offsets vary from phoneme to phoneme, so a later one could otherwise overtake an
        // earlier one in the same voice. If the slot's last event is at 5000 and the gap is 96
        // samples, a phoneme due at 5040 moves to 5096.
        const std::int64_t time = std::max({t + lookahead_ + static_cast<std::int64_t>(std::rint(offsetMs * 0.001 * rate)),
                                            slotLastEventTime_[k] + minimumGap, stepStart});
        slotLastEventTime_[k] = time;
        e.time = time;
        e.lagSamples = static_cast<std::int32_t>(time - t - lookahead_);
        e.variant = number;
        e.phoneme = p;
        e.stress = level;
        // Read from currentNotes_ at the time of the call, so notes meant to carry this phoneme
        // must be placed before it.
        e.silentConsonant = stepSettings_.choirMode() == ChoirMode::midi && currentNotes_.count[section] == 0;
        voices_[k].queueEvent(e);
        // The capacity check keeps push_back from allocating on the audio thread; once the
        // reserved space is full, further phonemes go unrecorded.
        if (recordingPhonemes_ && recordedNotes_.size() < recordedNotes_.capacity())
            recordedNotes_.push_back(RecordedPhoneme{v, time, number, p});
    }
}

// Audio thread: a breath between phrases for every singer holding a note (every enabled one with
// all), ending at least 40 ms before the next phrase at `to` when the gap allows.
void ChoirEngine::breathEvent(std::int64_t from, std::int64_t to, bool all) noexcept
{
    if (voices_.empty())
        return;
    ++breathCounter_;
    const double rate = sampleRate_;
    const std::int64_t stepStart = mixedPosition_;
    for (int v = 0; v < kSlotCount; ++v)
    {
        const auto k = static_cast<std::size_t>(v);
        if (!slotEnabled_[k] || (!all && slotNote_[k] < 0))
            continue;
        // A copy, because the live lyric source scales the breath down for this event only and the
        // section's stored performance must stay as it is.
        SectionPerformance perf = sectionPerformance_[k / kSingersPerSection];
        if (stepSettings_.lyricSource() == LyricSource::live)
            perf.breath *= 0.35f;
        const BreathShape b = breathShape(identities_.slot(v), perf, static_cast<std::uint32_t>(breathCounter_));
        if (!b.breathes || b.level <= 0.001f)
            continue;
        std::int64_t time = lookahead_ + from + msToSamples(b.onsetMs, rate);
        // Moves the breath as late as the next phrase permits, but not before its own onset after
        // `from`. With onset 100 ms and length 300 ms it should start 30 + 300 + 40 = 370 ms
        // before `to`: in a 1000 ms gap that is 630 ms in. In a 200 ms gap the onset of 100 ms
        // wins and the breath runs past `to`.
        if (from < to)
            time = std::max(time, lookahead_ + to - msToSamples(0.3 * b.onsetMs + b.lengthMs + 40.0, rate));
        time = std::max(time, stepStart);
        VoiceEvent e;
        e.kind = VoiceEventKind::Breath;
        e.time = time;
        e.variant = breathCounter_;
        e.breathLevel = b.level;
        e.breathLengthMs = b.lengthMs;
        voices_[k].queueEvent(e);
    }
}

// Audio thread: a newly enabled singer enters the sounding chord within 80 ms, with the current
// phoneme.
void ChoirEngine::joinVoice(std::int32_t v) noexcept
{
    if (v < 0 || v >= kSlotCount || voices_.empty())
        return;
    const auto k = static_cast<std::size_t>(v);
    const std::int32_t s = v / kSingersPerSection;
    const std::int32_t i = v % kSingersPerSection;
    const auto section = static_cast<std::size_t>(s);
    const std::int64_t stepStart = mixedPosition_;
    SingerVoice& voice = voices_[k];
    // Drops events still queued from the slot's earlier use, which would otherwise play into the
    // newly joined part.
    voice.eventCount = 0;
    slotLastEventTime_[k] = stepStart;
    slotOnsetMs_[k] = 0.0f;
    const std::int32_t count = currentNotes_.count[section];
    // With no chord in the section the singer stays silent, and slotNote_ at -1 makes its next
    // note a struck one.
    if (count == 0)
    {
        slotNote_[k] = -1;
        return;
    }
    const SingerIdentity& id = identities_.slot(v);
    const SectionPerformance& perf = sectionPerformance_[section];
    // Hashing the singer with the position gives each joiner its own delay, yet the same one when
    // the same singer joins at the same position.
    const float u = uniformOf(hashCombine(id.hash, static_cast<std::uint64_t>(stepStart)));
    // Counted from the mixing position itself, so lookahead_ is not added. At u = 0.5 and 48000 Hz
    // the entry comes 1920 samples, or 40 ms, later.
    const std::int64_t t = stepStart + static_cast<std::int64_t>(u * 0.08 * sampleRate_);
    std::array<std::int32_t, PartNotes::kMaxNotes> notes{};
    for (std::int32_t j = 0; j < count; ++j)
        notes[static_cast<std::size_t>(j)] = currentNotes_.notes[section][static_cast<std::size_t>(j)];
    // In the drone section this repeats the alternating split of voiceNotes, so the joiner fills
    // its usual place; elsewhere it takes the section's first note.
    const std::int32_t group = s == droneSection_ ? i % count : 0;
    const std::int32_t note = singerNote(s, i, identities_.sections[section].soundingCount, notes.data(), count, group);

    VoiceEvent on;
    on.kind = VoiceEventKind::NoteOn;
    on.time = t;
    on.variant = -1;
    on.pitch = static_cast<float>(note);
    on.tied = false;
    on.velocity = 1.0f;
    on.shape = noteHumanisation(id, perf, static_cast<std::uint32_t>(v + noteCounter_), stepControl_.dynamics, false);
    voice.queueEvent(on);
    slotNote_[k] = note;
    slotGroup_[k] = static_cast<std::int8_t>(group);

    // Phoneme 0 is the reset value from releaseAllVoices, so there is nothing to resume. Otherwise
    // the phoneme shares the note's time, letting the singer enter on the current sound and not
    // wait for the next one.
    if (lastPhoneme_ != 0)
    {
        const ConsonantShape c = consonantTiming(id, perf, static_cast<std::uint32_t>(phonemeCounter_), lastPhoneme_);
        VoiceEvent ph;
        ph.kind = VoiceEventKind::Phoneme;
        ph.time = t;
        ph.phoneme = lastPhoneme_;
        ph.stress = lastPhonemeLevel_;
        ph.variant = -1;
        ph.consonantOnsetMs = c.onsetMs;
        ph.consonantGain = c.gain;
        ph.consonantDuration = c.durationScale;
        voice.queueEvent(ph);
    }
}

// Audio thread.
void ChoirEngine::releaseAllVoices() noexcept
{
    const std::int64_t stepStart = mixedPosition_;
    for (int v = 0; v < kSlotCount; ++v)
    {
        const auto k = static_cast<std::size_t>(v);
        if (slotActive_[k] && !voices_.empty())
            voices_[k].releaseAll();
        // Done for inactive slots as well, so the next note in any slot is struck, not tied to a
        // pitch from before the stop.
        slotNote_[k] = -1;
        slotLastEventTime_[k] = stepStart;
    }
    currentNotes_ = PartNotes{};
    droneSection_ = -1;
    droneReleaseAt_ = -1;
    lastPhoneme_ = 0;
    // Makes the next voiced phoneme count as a new syllable, which draws fresh onsets for the
    // enabled slots.
    lastVoiced_ = false;
    forgetVoicingHistory();
    phraseStart_ = true;
    // With no lead pitch, avoidLeadClash leaves notes unchanged and the placement costs skip their
    // lead terms.
    leadPitch_ = -1;
    pendingRunNote_ = false;
    // The step-word timeline is forgotten here too once it exists.
}

// Audio thread: a slot switched off by the settings sings its release out.
void ChoirEngine::releaseVoice(std::int32_t slot) noexcept
{
    if (slot >= 0 && slot < static_cast<std::int32_t>(voices_.size()))
        voices_[static_cast<std::size_t>(slot)].releaseAll();
}

// Audio thread. Every voice reads the lead this much later while an answer plays.
void ChoirEngine::setLeadDelay(float samples) noexcept
{
    if (samples == leadDelay_)
        return;
    leadDelay_ = samples;
    for (SingerVoice& voice : voices_)
        voice.sharedLag = samples;
}

// Audio thread. A bound (and so reset) voice reads the lead with the engine's current delay at
// once, not undelayed until the delay next changes.
void ChoirEngine::bindVoice(std::int32_t slot, const SingerSource* singer) noexcept
{
    // The slot is not checked here, so the caller must make sure that voices_ holds it;
    // rebindForChoirType does so by comparing the size first. The singer may be null, as it is
    // when there is no bank.
    SingerVoice& voice = voices_[static_cast<std::size_t>(slot)];
    voice.setSinger(identities_.slot(slot), singer);
    voice.sharedLag = leadDelay_;
}

// Audio thread: binds every slot to the bank singer of the category its section's range gives in
// the choir type of the step's settings.
void ChoirEngine::rebindForChoirType() noexcept
{
    const ChoirTypeInfo& type = choirTypeInfo(stepSettings_.choirType);
    if (voices_.size() == static_cast<std::size_t>(kSlotCount))
        for (int v = 0; v < kSlotCount; ++v)
        {
            const SingerIdentity& id = identities_.slot(v);
            const ChoirTypeSection& row = type.sections[std::clamp(id.section, 0, kSectionCount - 1)];
            // The sum is twice the middle of the range, which avoids halving: 132 means a middle
            // of 66 and 112 a middle of 56. For kind 0, a range of 60 to 76 sums to 136 and gives
            // category 0, while 53 to 72 sums to 125 and gives 1. Kinds other than 0 and 1 stay in
            // category 0.
            const std::int32_t span = row.lowNote + row.highNote;
            std::int32_t category = 0;
            if (row.voiceKind == 0)
                category = span >= 132 ? 0 : 1;
            else if (row.voiceKind == 1)
                category = span >= 112 ? 2 : 3;
            const SingerSource* singer = nullptr;
            if (bank_ != nullptr)
            {
                // The source index wraps around the singers listed, so index 5 among three picks
                // 2. An empty list counts as one to avoid a division by zero, and index 0 is then
                // requested.
                const auto listed = static_cast<std::int32_t>(bank_->sectionSingers[static_cast<std::size_t>(category)].size());
                singer = bank_->singerFor(category, id.sourceIndex % std::max(1, listed));
            }
            bindVoice(v, singer);
        }
    seenChoir_ = stepSettings_.choirType;
}

// Audio thread. Whether a slot's voice has finished sounding.
bool ChoirEngine::voiceIdle(std::int32_t slot) const noexcept
{
    // A slot without a voice counts as idle, so a caller waiting for it to finish is not held up.
    if (slot < 0 || slot >= static_cast<std::int32_t>(voices_.size()))
        return true;
    return voices_[static_cast<std::size_t>(slot)].isIdle();
}

// Allocates; never while process runs.
void ChoirEngine::startPhonemeRecording(std::size_t capacity)
{
    // The space is reserved before the flag is raised, because phonemeEvent appends only within
    // the existing capacity.
    recordedNotes_.clear();
    recordedNotes_.reserve(capacity);
    recordingPhonemes_ = true;
}

} // namespace torvalune
