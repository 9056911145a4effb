#include "engine/core/ChoirEngine.h"
#include "support/EngineTestAccess.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;
constexpr std::int64_t kTakeLength = 8 * 48000;

// Eight seconds of a learned take: phrases of 1.6 s with 0.4 s gaps, a phoneme every 0.1 s, a
// note and a take segment every 0.3 s, the chord moving through C, F, G and Am.
std::unique_ptr<CapturedPerformance> benchTake()
{
    auto p = std::make_unique<CapturedPerformance>();
    p->sampleRate = kRate;
    VocalAnalysis& a = p->analysis;
    a.sampleRate = kRate;
    a.hop = 192;
    a.length = kTakeLength;
    for (std::int64_t k = 0; k * a.hop < a.length; ++k)
    {
        AnalysisFrame f;
        f.f0 = 220.0f;
        f.clarity = 0.9f;
        f.rms = 0.1f;
        f.note = 57;
        f.phoneme = 4;
        a.frames.push_back(f);
    }
    const std::int32_t pitches[] = {60, 64, 67, 65, 62, 59, 57, 69};
    const std::array<Chord, 4> chords{Chord{0, 0, -1, 0.9f}, Chord{5, 0, -1, 0.9f}, Chord{7, 0, -1, 0.9f},
                                      Chord{9, 1, -1, 0.9f}};
    const std::array<Voicing, 4> voicings{Voicing{72, 67, 64, 48}, Voicing{72, 69, 65, 53}, Voicing{71, 67, 62, 55},
                                          Voicing{72, 69, 64, 57}};
    std::int32_t n = 0;
    for (std::int64_t start = 0; start + 76800 <= kTakeLength; start += 96000)
    {
        Phrase phrase;
        phrase.index = static_cast<std::int32_t>(a.phrases.size());
        phrase.start = start + 4800;
        phrase.end = start + 81600;
        a.phrases.push_back(phrase);
        // Its last 0.3 s answered in the gap after it.
        p->gapWindows.push_back(TimeWindow{phrase.end - 14400, phrase.end, 19200});
        p->tailWindows.push_back(TimeWindow{phrase.end - 14400, phrase.end, 0});
        p->phraseWindows.push_back(TimeWindow{phrase.start, phrase.end, 0});
        for (std::int64_t t = phrase.start; t < phrase.end; t += 4800)
        {
            PhonemeEvent e;
            e.index = static_cast<std::int32_t>(a.events.size());
            e.phoneme = a.events.size() % 2 == 0 ? 37 : 4;
            e.start = t;
            e.strength = 0.8f;
            a.events.push_back(e);
        }
        for (std::int64_t t = phrase.start; t < phrase.end; t += 14400, ++n)
        {
            SungNote note;
            note.start = t;
            note.length = 14400;
            note.pitch = pitches[n % 8];
            note.level = 0.7f;
            p->harmonyNotes.push_back(note);
            TakeSegment segment;
            segment.start = t;
            segment.end = t + 14400;
            segment.chord = chords[static_cast<std::size_t>((n / 2) % 4)];
            segment.leadPitch = note.pitch;
            segment.noteOnset = 1;
            segment.chordChanged = n % 2 == 0 ? 1 : 0;
            segment.voicing = voicings[static_cast<std::size_t>((n / 2) % 4)];
            for (ArrangedTake& take : p->takes)
                take.segments.push_back(segment);
        }
    }
    return p;
}

enum class Variant
{
    Take,    // the take's segments
    Answers, // call and response on: only the take's answer spans sing
    Midi,    // MIDI mode: a four-key chord struck every 0.5 s
};

// An offline engine (every singer rendered, stage included) singing the take in ARRANGE mode
// with the choir singers as voice source; the host loops over the take.
struct TakeEngine
{
    Variant variant = Variant::Take;
    std::vector<MidiEvent> events;
    std::int32_t chord = 0;
    std::unique_ptr<ChoirEngine> engine = std::make_unique<ChoirEngine>();
    ChoirSettings settings;
    PlayheadInfo playhead;
    std::int32_t block;
    std::vector<float> lead;
    std::array<std::vector<float>, ChoirEngine::kChannelCount> out;
    std::array<float*, ChoirEngine::kChannelCount> pointers{};

    TakeEngine(std::int32_t perSection, std::int32_t blockSize, bool playing, Variant kind = Variant::Take)
        : variant(kind), block(blockSize)
    {
        events.reserve(16);
        engine->prepare(kRate, 512);
        lead.assign(static_cast<std::size_t>(block), 0.0f);
        for (std::size_t c = 0; c < out.size(); ++c)
        {
            out[c].assign(static_cast<std::size_t>(block), 0.0f);
            pointers[c] = out[c].data();
        }
        playhead.positionValid = 1;
        playhead.isPlaying = playing ? 1 : 0;
        settings.source = 1;
        settings.mode = 1;
        settings.voiceSource = 1;
        settings.people = 64;
        for (SectionSettings& s : settings.sections)
            s.people = perSection;
        settings.answer = variant == Variant::Answers;
        settings.answerTime = 0;
        if (variant == Variant::Midi)
        {
            settings.mode = 2;
            settings.divisi = 2;
            settings.density = 0.7f;
        }
        engine->setPerformance(benchTake());
        for (int i = 0; i < 48000 / block; ++i) // a second to settle
            process();
    }

    // The chord's note-offs and the next chord's note-ons at the block holding each 0.5 s line.
    void strikeChords()
    {
        events.clear();
        const std::int64_t line = (playhead.timeSamples + block - 1) / 24000 * 24000;
        if (variant != Variant::Midi || line < playhead.timeSamples || line >= playhead.timeSamples + block)
            return;
        static constexpr std::uint8_t kChords[4][4] = {{48, 60, 64, 67}, {53, 60, 65, 69}, {55, 59, 62, 67}, {57, 60, 64, 69}};
        const auto at = static_cast<std::int32_t>(line - playhead.timeSamples);
        for (const std::uint8_t n : kChords[chord % 4])
            events.push_back(MidiEvent{at, kMidiNoteOff, n, 0});
        ++chord;
        for (const std::uint8_t n : kChords[chord % 4])
            events.push_back(MidiEvent{at, kMidiNoteOn, n, 100});
    }

    void process()
    {
        strikeChords();
        engine->process(lead.data(), nullptr, pointers.data(), block, &settings, events.data(),
                        static_cast<std::int32_t>(events.size()), playhead);
        playhead.timeSamples += block;
        if (playhead.timeSamples + block > kTakeLength)
            playhead.timeSamples = 0;
    }
};

void runTake(benchmark::State& state, bool playing, Variant variant = Variant::Take)
{
    TakeEngine rig(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)), playing, variant);
    double worst = 0.0;
    for (auto _ : state)
    {
        const auto begin = std::chrono::steady_clock::now();
        rig.process();
        worst = std::max(worst, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
    std::int32_t sounding = 0;
    for (int v = 0; v < kSlotCount; ++v)
        sounding += EngineTestAccess::slotNote(*rig.engine, v) >= 0 ? 1 : 0;
    state.counters["worst_us"] = worst;
    state.counters["sounding"] = sounding;
    // Seconds of processing per second of audio: the share of one core the engine needs.
    state.counters["core"] = benchmark::Counter(static_cast<double>(state.iterations()) * rig.block / kRate,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arguments: singers per section, host block.
void BM_OfflineEngineSingsLearnedTake(benchmark::State& state) { runTake(state, true); }
BENCHMARK(BM_OfflineEngineSingsLearnedTake)
    ->Args({24, 512})
    ->Args({24, 64})
    ->Args({6, 512})
    ->Args({6, 64})
    ->Unit(benchmark::kMicrosecond);

// The same engine with the transport stopped: every voice released and idle.
void BM_OfflineEngineIdleVoices(benchmark::State& state) { runTake(state, false); }
BENCHMARK(BM_OfflineEngineIdleVoices)->Args({24, 512})->Args({24, 64})->Unit(benchmark::kMicrosecond);

// Call and response on: the take's answer spans, the lead delay moving at each answer.
void BM_OfflineEngineSingsLearnedAnswers(benchmark::State& state) { runTake(state, true, Variant::Answers); }
BENCHMARK(BM_OfflineEngineSingsLearnedAnswers)->Args({24, 512})->Args({24, 64})->Unit(benchmark::kMicrosecond);

// MIDI mode: a new four-key chord every 0.5 s, three notes per section at most.
void BM_OfflineEngineSingsMidiChords(benchmark::State& state) { runTake(state, true, Variant::Midi); }
BENCHMARK(BM_OfflineEngineSingsMidiChords)->Args({24, 512})->Args({24, 64})->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace torvalune
