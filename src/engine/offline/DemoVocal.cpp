/*
 * Turns a lyric line and its notes into sung audio. The text analysis supplies syllables, phoneme
 * events and frames; placeNotes then swaps its notes for the phrase's own, and setFramePitches
 * copies those pitches into the voiced frames, so it has to run after placeNotes.
 * synthesizeDemoVocal stores the frames in a ring, then steps through the timeline in fixed
 * blocks, queueing the phonemes and notes that start before a block's end ahead of rendering that
 * block. A final pass scales the audio to its peak.
 */
#include "engine/offline/DemoVocal.h"

#include "analysis/lyrics/TypedLyrics.h"
#include "banks/DevelopmentBank.h"
#include "engine/voice/SingerIdentity.h"
#include "engine/voice/SingerVoice.h"
#include "engine/voice/revoicing/LeadFrameRing.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace torvalune {

namespace {

// Handed to both the bank and the singer identity, so the two agree on the size of a section.
constexpr std::int32_t kDemoSingersPerSection = 4;

// The sung span of a syllable: from the voiced onset consonants directly before its vowel to the
// voiced coda consonants directly after it.
std::int64_t spanStart(const Syllable& s) noexcept
{
    std::int64_t start = s.nucleusStart;
    // Walks back from the vowel and stops at the first unvoiced consonant, so a voiced consonant
    // in front of an unvoiced one stays outside the span. Without voiced onset consonants the span
    // starts at the vowel.
    for (auto it = s.onset.rbegin(); it != s.onset.rend() && it->voiced != 0; ++it)
        start = it->start;
    return start;
}

std::int64_t spanEnd(const Syllable& s) noexcept
{
    std::int64_t end = s.nucleusStart + s.nucleusDuration;
    // The mirror of spanStart: walks forward from the vowel's end and stops at the first unvoiced
    // coda consonant.
    for (auto it = s.coda.begin(); it != s.coda.end() && it->voiced != 0; ++it)
        end = it->start + it->duration;
    return end;
}

void placeNotes(VocalAnalysis& analysis, const DemoPhrase& phrase)
{
    analysis.notes.clear();
    // Pitch for leading syllables that have no notes; later ones without notes hold the last note
    // of the syllable before.
    std::int32_t lastNote = 60;
    std::vector<std::int32_t> notes;
    for (std::size_t i = 0; i < analysis.syllables.size(); ++i)
    {
        if (i < phrase.syllableNotes.size() && !phrase.syllableNotes[i].empty())
            notes = phrase.syllableNotes[i];
        else
            notes.assign(1, lastNote);
        lastNote = notes.back();

        const Syllable& s = analysis.syllables[i];
        const std::int64_t first = spanStart(s);
        const std::int64_t last = spanEnd(s);
        const std::int64_t V = s.nucleusStart;
        const std::int64_t D = s.nucleusDuration;
        const auto n = static_cast<std::int64_t>(notes.size());
        for (std::int64_t k = 0; k < n; ++k)
        {
            // Splits the vowel evenly, while the outer notes reach out over the voiced consonants.
            // With V = 1000, D = 300 and two notes, the first runs from the span's start to 1150
            // and the second from 1150 to the span's end. A note's end and the next one's start
            // come from the same expression, so rounding leaves neither gap nor overlap.
            const std::int64_t start = k == 0 ? first : V + D * k / n;
            const std::int64_t end = k == n - 1 ? last : V + D * (k + 1) / n;
            SungNote note;
            note.start = start;
            // Keeps at least one sample when the vowel is too short for its number of notes.
            note.length = end - start < 2 ? 1 : static_cast<std::int32_t>(end - start);
            note.pitch = notes[static_cast<std::size_t>(k)];
            note.cents = 0.0f;
            note.level = 0.8f;
            note.vibratoRate = 0.0f;
            note.vibratoDepth = 0.0f;
            note.syllable = -1;
            // Later notes of a melisma continue the syllable; synthesizeDemoVocal turns this into
            // a tied note-on.
            note.joined = k > 0 ? 1 : 0;
            analysis.notes.push_back(note);
        }
    }
}

void setFramePitches(VocalAnalysis& analysis) noexcept
{
    if (analysis.notes.empty())
        return;
    std::size_t at = 0;
    for (std::size_t j = 0; j < analysis.frames.size(); ++j)
    {
        const std::int64_t t = static_cast<std::int64_t>(j) * analysis.hop;
        // Both lists are walked once, which relies on notes ordered by start. Frames before the
        // first note take its pitch, and frames in a gap keep the note before them.
        while (at + 1 < analysis.notes.size() && analysis.notes[at + 1].start <= t)
            ++at;
        AnalysisFrame& frame = analysis.frames[j];
        // Frames with zero clarity keep the note and f0 the text analysis gave them.
        if (frame.clarity > 0.0f)
        {
            const std::int32_t pitch = analysis.notes[at].pitch;
            frame.note = static_cast<std::int16_t>(pitch);
            // Equal temperament around A4: note 69 gives 440 Hz, note 60 about 261.6 Hz.
            frame.f0 = 440.0f * std::exp2((static_cast<float>(pitch) - 69.0f) / 12.0f);
        }
    }
}

} // namespace

DemoPhrase initDemoPhrase()
{
    DemoPhrase phrase;
    phrase.text = "we will rise again";
    phrase.syllableNotes = {{60}, {62}, {64}, {62}, {60}};
    phrase.syllableSeconds = 0.55;
    phrase.section = 2;
    phrase.vibrato = 0.45f;
    phrase.power = 0.55f;
    phrase.seed = 54176;
    return phrase;
}

DemoPhrase makeDemoPhrase()
{
    DemoPhrase phrase = initDemoPhrase();
    phrase.text = "we will rise again, we will rise again";
    // Entry i belongs to syllable i of the text, so {64, 65} splits the third syllable into two
    // notes. Keep the list in step with the text: surplus entries are ignored.
    phrase.syllableNotes = {{60}, {62}, {64, 65}, {64}, {62}, {64}, {65}, {67, 69}, {67}, {60}};
    phrase.syllableSeconds = 0.6;
    phrase.section = 2;
    return phrase;
}

DemoVocal synthesizeDemoVocal(const DemoPhrase& phrase, double sampleRate)
{
    DemoVocal result;
    VocalAnalysis& analysis = result.analysis;
    analysis = analysisFromText(phrase.text, sampleRate, phrase.syllableSeconds, 60);
    placeNotes(analysis, phrase);
    analysis.rebuildPhrases();
    setFramePitches(analysis);

    const std::int32_t block = sampleRate > 60000.0 ? 64 : 32;
    const std::unique_ptr<SingerSourceBank> bank = makeDevelopmentBank(kDemoSingersPerSection, phrase.seed ^ 0x5eedull);
    SingerIdentity identity = makeSingerIdentity(phrase.seed, phrase.section, 0, kDemoSingersPerSection);
    // Set before setSinger and before noteHumanisation, which both take this identity.
    identity.breathiness = 0.15f;
    identity.pitchBiasCents = 0.0f;
    auto voice = std::make_unique<SingerVoice>();
    voice->prepare(sampleRate);
    voice->setSinger(identity, bank->singerFor(phrase.section, 1));

    LeadFrameRing ring;
    // Sized past the frame count because the whole analysis is stored before rendering starts.
    ring.prepare(static_cast<std::int32_t>(analysis.frames.size()) + 64, analysis.hop);
    for (std::size_t j = 0; j < analysis.frames.size(); ++j)
        ring.store(static_cast<std::int64_t>(j), analysis.frames[j]);

    VoiceStepControl control;
    control.frames = &ring;
    control.frameLag = 0;
    control.perf.human = 0.35f;
    control.perf.looseness = 0.05f;
    control.perf.power = phrase.power;
    control.perf.diction = 0.8f;
    control.perf.vibrato = phrase.vibrato;
    control.perf.vibratoDepth = 1.0f;
    control.perf.pitchScatter = 0.0f;
    control.perf.articulation = 0.0f;
    control.perf.breath = 0.0f;
    control.formantScale = 1.0f;
    control.expressionFollow = 0.6f;
    control.pitchFollow = 0.0f;
    control.dynamics = 0.75f;
    control.autoBreaths = false;
    control.followFrames = false;
    control.referenceLevel = 0.05f;
    control.enabled = true;
    control.leadInput = nullptr;
    control.singerGain = 0.5f;
    control.copyRuns = false;
    control.voiceClass = 0;
    control.leadFormantScale = 1.17f;
    control.shout = 0.0f;
    control.followLeadDetail = false;
    control.isDroneSection = false;
    control.tone = 0;
    control.singOn = 0;

    const std::int64_t length = std::max<std::int64_t>(analysis.length, 0);
    result.audio.assign(static_cast<std::size_t>(length), 0.0f);
    const auto longEvent = static_cast<std::int32_t>(0.1 * sampleRate);
    std::size_t nextEvent = 0;
    std::size_t nextNote = 0;
    // Renders whole blocks only: with a length of 100 and blocks of 32 the last 4 samples keep the
    // zeros assigned above.
    for (std::int64_t e = block; e <= length; e += block)
    {
        // The index carries over from block to block, so a phoneme is queued once, ahead of the
        // block it starts in. Events are expected in order of start.
        for (; nextEvent < analysis.events.size() && analysis.events[nextEvent].start < e; ++nextEvent)
        {
            const PhonemeEvent& p = analysis.events[nextEvent];
            VoiceEvent event;
            event.kind = VoiceEventKind::Phoneme;
            event.time = p.start;
            event.lagSamples = 0;
            event.variant = p.fromLyrics != 0 ? -1 : p.index; // text events take any variant
            event.phoneme = p.phoneme;
            event.stress = 0.8f;
            event.consonantGain = 3.9f;
            event.consonantDuration = 1.0f;
            // Phonemes of 0.1 s or more, 4800 samples at 48 kHz, get the longer release.
            event.releaseMs = p.duration >= longEvent ? 70.0f : 22.0f;
            voice->queueEvent(event);
        }
        // Each note once: the queue would otherwise fill with repeats of every earlier note.
        for (; nextNote < analysis.notes.size() && analysis.notes[nextNote].start < e; ++nextNote)
        {
            const SungNote& n = analysis.notes[nextNote];
            VoiceEvent event;
            event.kind = VoiceEventKind::NoteOn;
            event.time = n.start;
            event.pitch = static_cast<float>(n.pitch);
            event.tied = n.joined != 0;
            event.shape = noteHumanisation(identity, control.perf, static_cast<std::uint32_t>(nextNote), 0.8f, event.tied);
            // Drops the timing variation so the note stays where placeNotes put it, and keeps
            // under a third of the pitch variation.
            event.shape.timingMs = 0.0f;
            event.shape.pitchCents *= 0.3f;
            voice->queueEvent(event);
        }
        control.position = e - block;
        voice->render(result.audio.data() + (e - block), block, control);
    }

    float peak = 0.0f;
    for (const float v : result.audio)
        peak = std::max(peak, std::fabs(v));
    // A silent render is left as it is, which avoids dividing by zero; a peak of 0.25 is scaled by
    // 2.
    if (peak > 1e-6f)
    {
        const float scale = 0.5f / peak;
        for (float& v : result.audio)
            v *= scale;
    }
    return result;
}

} // namespace torvalune
