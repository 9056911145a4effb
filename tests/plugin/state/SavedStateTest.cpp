/*
 * Checks how the plugin saves its state and restores it, including from damaged input. The helpers
 * build a state as XML, pack it into the framework's binary container, hand it to
 * setStateInformation, and read back what getStateInformation then writes. The learned analysis
 * travels in a Timeline child as CTL1 text plus a compressed frames text, so many tests compare
 * those two with what a fixture analysis encodes to. A restore also starts work on a worker, and
 * tests that compare later saves wait for it first. The remaining tests call the frame codec, the
 * XML nesting check and the number readers directly, without a host.
 */
#include "support/PluginTestHost.h"
#include "support/WaitFor.h"

#include "analysis/records/Ctl1.h"
#include "plugin/state/FramesCodec.h"
#include "plugin/state/StateText.h"
#include "settings/ParameterSpec.h"
#include "settings/dsp/WavFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>

namespace torvalune {
namespace {

using test::PluginTestHost;

// An analysis of `frameCount` frames whose bytes are all set (event indexes stay -1, table rows
// in range, so a restore keeps them byte for byte).
VocalAnalysis fixtureAnalysis(std::int32_t frameCount, double rate = 48000.0)
{
    VocalAnalysis a;
    a.sampleRate = rate;
    a.hop = 192;
    // Frames sit at both ends of the span, so there is one hop fewer than frames: 300 frames give
    // 299 * 192 = 57408 samples.
    a.length = static_cast<std::int64_t>(frameCount - 1) * a.hop;
    SungNote note;
    note.start = 192;
    note.length = 192 * 20;
    note.pitch = 62;
    a.notes.push_back(note);
    a.frames.resize(static_cast<std::size_t>(frameCount));
    for (std::size_t i = 0; i < a.frames.size(); ++i)
    {
        auto& f = a.frames[i];
        f.f0 = 100.0f + static_cast<float>(i);
        f.clarity = 0.5f;
        // The moduli differ between fields, so neighbouring frames differ in several places and a
        // shifted or swapped frame shows up in a byte comparison.
        f.rms = 0.001f * static_cast<float>(i % 97);
        f.vowelRows[0] = static_cast<std::uint8_t>(i % 11);
        f.phoneme = static_cast<std::uint8_t>(i % 41);
        f.note = static_cast<std::int16_t>(i % 128);
        // The 16-bit cast cannot hold indexes above 32767, which the long analyses below reach.
        // That does no harm, because both sides of each comparison come from the same frames.
        f.tuningOffset = static_cast<std::int16_t>(i);
    }
    return a;
}

// Copies the frames' raw memory, so comparisons cover each bit of the struct and not just values
// that compare equal. This relies on AnalysisFrame being trivially copyable.
std::vector<std::uint8_t> frameBytes(const std::vector<AnalysisFrame>& frames)
{
    std::vector<std::uint8_t> bytes(frames.size() * sizeof(AnalysisFrame));
    std::memcpy(bytes.data(), frames.data(), bytes.size());
    return bytes;
}

// Produces the same text form as encodeFrames but from arbitrary bytes, so a test can build
// payloads encodeFrames would never make, such as one that ends in the middle of a frame.
juce::String encodeBytes(const std::vector<std::uint8_t>& bytes)
{
    juce::MemoryOutputStream compressed;
    {
        // The inner scope matters: destroying the compressor writes the end of the zlib stream,
        // and the block must not be read before that.
        juce::GZIPCompressorOutputStream zlib(compressed, 6, 15);
        zlib.write(bytes.data(), bytes.size());
    }
    return compressed.getMemoryBlock().toBase64Encoding();
}

// Picks the first float parameter that is not a song parameter. The reference points into the
// shared spec table, so baseState and the round-trip test agree on the same parameter without
// naming it. With no match it falls back to the first spec.
const ParameterSpec& probeSpec()
{
    for (const auto& spec : parameterSpecs())
        if (spec.kind == ParameterKind::Float && !TorvaluneProcessor::isSongParameter(spec.id))
            return spec;
    return parameterSpecs()[0];
}

float plainValue(TorvaluneProcessor& processor, const char* id)
{
    // The framework stores values normalised to 0..1, so the result is mapped back to the
    // parameter's own range. The id must exist, since the pointer is used unchecked.
    auto* p = processor.getParameters().getParameter(id);
    return p->convertFrom0to1(p->getValue());
}

juce::MemoryBlock container(const juce::XmlElement& xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(xml, block);
    return block;
}

std::unique_ptr<juce::XmlElement> stateXml(const juce::MemoryBlock& block)
{
    // Gives null when the block's header or its XML cannot be read, so callers test the result
    // before using it.
    return juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
}

juce::MemoryBlock saved(TorvaluneProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block;
}

// A state as this system writes it, with a lead WAV at `leadRate` in the host's home.
std::unique_ptr<juce::XmlElement> baseState(const PluginTestHost& host, double leadRate = 48000.0)
{
    const auto lead = host.home().pathFor("lead.wav");
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one. If the write fails, the test is marked failed but the state is still built.
    EXPECT_TRUE(writeWavMono(lead, std::vector<float>(4800, 0.25f), leadRate));
    const auto analysis = fixtureAnalysis(300);
    auto root = std::make_unique<juce::XmlElement>("TORVALUNE");
    root->setAttribute("version", 1);
    // The seed is written as signed text: -1 stands for the unsigned 64-bit value with all bits
    // set, which the round trip checks through getSeed.
    root->setAttribute("seed", "-1");
    root->setAttribute("preset", 3);
    root->setAttribute("variation", 0);
    root->setAttribute("userChoir", "Mine");
    root->setAttribute("lyrics", "la la");
    root->setAttribute("chords", "C G");
    root->setAttribute("secondsPerChord", "3.5");
    root->setAttribute("vocalFile", "");
    root->setAttribute("studioVocal", juce::String(lead));
    root->setAttribute("studioVocalStart", "100");
    root->setAttribute("studioVocalTrim", "5");
    root->setAttribute("bankFolder", "");
    root->setAttribute("arrangement", "");
    // Only the entry for slot 3 is expected to survive. "bad" has no fields, 96 is not a slot that
    // gets stored, and "5:1" lacks its second value.
    root->setAttribute("singerOffsets", "3:0.25:-1;bad;96:1:1;5:1;");
    auto* params = root->createNewChildElement("PARAMS");
    const auto& spec = probeSpec();
    auto* param = params->createNewChildElement("PARAM");
    param->setAttribute("id", spec.id);
    // The maximum is written as a plain value, not a normalised one, and the round trip reads it
    // back through plainValue.
    param->setAttribute("value", static_cast<double>(spec.maxValue));
    auto* timeline = root->createNewChildElement("Timeline");
    timeline->setAttribute("text", juce::String::fromUTF8(writeCtl1(analysis).c_str()));
    timeline->setAttribute("hostStart", "7");
    timeline->setAttribute("lyricsOnly", "0");
    // The byte size of one frame. A state that claims another size gets its frames refused, as the
    // "frameSize 71" row shows, so this number must follow any change to AnalysisFrame.
    timeline->setAttribute("frameSize", 72);
    timeline->setAttribute("frames", encodeFrames(analysis.frames));
    return root;
}

// An empty result covers three cases: unreadable state, no Timeline, and frames text the decoder
// refuses. Tests that care which one it was check the Timeline separately.
std::optional<std::vector<std::uint8_t>> savedFrames(TorvaluneProcessor& processor)
{
    const auto xml = stateXml(saved(processor));
    if (xml == nullptr)
        return std::nullopt;
    const auto* timeline = xml->getChildByName("Timeline");
    if (timeline == nullptr)
        return std::nullopt;
    return decodeFrames(timeline->getStringAttribute("frames"), kMaxFrameBytes);
}

TEST(SavedState, AttributesInOrderAndAnEmptyStateHasNoTimeline)
{
    PluginTestHost host;
    const auto xml = stateXml(saved(host.processor()));
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "TORVALUNE");
    const char* order[] = {"version", "seed", "preset", "variation", "userChoir", "lyrics", "chords",
                           "secondsPerChord", "vocalFile", "studioVocal", "studioVocalStart",
                           "studioVocalTrim", "bankFolder", "arrangement", "singerOffsets"};
    // This must be an ASSERT, because the loop below indexes both lists up to 15.
    ASSERT_EQ(xml->getNumAttributes(), 15);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(xml->getAttributeName(i), order[i]);
    // A fresh processor writes the number with its decimal point, "2.0" and not "2". Hosts compare
    // the bytes, so the text form counts as much as the value.
    EXPECT_EQ(xml->getStringAttribute("secondsPerChord"), "2.0");
    EXPECT_EQ(xml->getStringAttribute("singerOffsets"), "");
    EXPECT_NE(xml->getChildByName("PARAMS"), nullptr);
    EXPECT_EQ(xml->getChildByName("Timeline"), nullptr);

    // The container: magic, the text's length, the text, a zero byte.
    const auto block = saved(host.processor());
    const auto* b = static_cast<const std::uint8_t*>(block.getData());
    EXPECT_EQ(std::memcmp(b, "VC2!", 4), 0);
    std::uint32_t length = 0;
    std::memcpy(&length, b + 4, 4);
    // The 9 extra bytes are 4 of magic, 4 of length and the closing zero, which the stored length
    // does not count.
    EXPECT_EQ(length + 9, block.getSize());
    EXPECT_EQ(b[block.getSize() - 1], 0);
}

TEST(SavedState, RoundTripKeepsEverythingAndSavesTheSameAgain)
{
    PluginTestHost host;
    auto& p = host.processor();
    // The state goes through the real container format, so this test covers unpacking as well as
    // reading the attributes.
    const auto base = container(*baseState(host));
    p.setStateInformation(base.getData(), static_cast<int>(base.getSize()));
    // The restore re-arranges on the worker; save once that has run.
    ASSERT_TRUE(test::waitFor([&] { return !p.jobsOrBankPending(); }));

    EXPECT_EQ(p.getSeed(), 0xffffffffffffffffull);
    EXPECT_EQ(p.getCurrentProgram(), 3);
    EXPECT_EQ(p.getUserChoir(), "Mine");
    EXPECT_TRUE(p.hasLearnedVocal());
    EXPECT_EQ(plainValue(p, probeSpec().id), probeSpec().maxValue);
    const auto offsets = p.copySingerOffsets();
    EXPECT_EQ(offsets[3], std::make_pair(0.25f, -1.0f));
    // The malformed entries in baseState must leave no trace, so each slot but 3 has to hold
    // zeros, slot 5 included.
    for (std::size_t i = 0; i < offsets.size(); ++i)
    {
        if (i != 3)
        {
            EXPECT_EQ(offsets[i], std::make_pair(0.0f, 0.0f)) << i;
        }
    }

    const auto first = saved(p);
    const auto xml = stateXml(first);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getStringAttribute("seed"), "-1");
    EXPECT_EQ(xml->getStringAttribute("lyrics"), "la la");
    EXPECT_EQ(xml->getStringAttribute("secondsPerChord"), "3.5");
    EXPECT_EQ(xml->getStringAttribute("studioVocalStart"), "100");
    // Saving writes the offsets held in memory, not the text that was read, so the rejected
    // entries are gone.
    EXPECT_EQ(xml->getStringAttribute("singerOffsets"), "3:0.25:-1;");
    const auto* timeline = xml->getChildByName("Timeline");
    ASSERT_NE(timeline, nullptr);
    EXPECT_EQ(timeline->getStringAttribute("hostStart"), "7");
    EXPECT_EQ(timeline->getStringAttribute("frameSize"), "72");
    // The frames come back byte for byte because the fixture holds values a restore leaves alone;
    // an out-of-range table row could not be compared like this.
    EXPECT_EQ(savedFrames(p), frameBytes(fixtureAnalysis(300).frames));

    // Restoring what was saved saves the same bytes again.
    p.setStateInformation(first.getData(), static_cast<int>(first.getSize()));
    ASSERT_TRUE(test::waitFor([&] { return !p.jobsOrBankPending(); }));
    // The first input held junk entries that saving cleaned up, so it is compared from the first
    // save onward: from there, restore and save must be a fixed point.
    EXPECT_EQ(saved(p), first);
}

// The Timeline texts are made once per analysis and kept: saving again gives the same bytes, and
// every replacement of the analysis (a restore of another, of the first again, a cleared vocal)
// is saved from the analysis that replaced it.
TEST(SavedState, TheTimelineFollowsEveryReplacementOfTheAnalysis)
{
    PluginTestHost host;
    auto& p = host.processor();
    // Waits for the worker after each restore, so a job from one restore cannot change what the
    // next save is compared with.
    const auto restore = [&p](const juce::MemoryBlock& block) {
        p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        return test::waitFor([&] { return !p.jobsOrBankPending(); });
    };
    // The saved Timeline's text and frames, or two empty texts without one.
    const auto savedTimeline = [&p] {
        const auto xml = stateXml(saved(p));
        const auto* timeline = xml != nullptr ? xml->getChildByName("Timeline") : nullptr;
        if (timeline == nullptr)
            return std::pair<juce::String, juce::String>{};
        return std::pair{timeline->getStringAttribute("text"), timeline->getStringAttribute("frames")};
    };
    const auto one = fixtureAnalysis(300);
    // A different frame count makes both the text and the frames differ from the first analysis,
    // so a kept text of the wrong analysis cannot pass.
    const auto other = fixtureAnalysis(420);
    const std::pair expectedOne{juce::String::fromUTF8(writeCtl1(one).c_str()), encodeFrames(one.frames)};
    const std::pair expectedOther{juce::String::fromUTF8(writeCtl1(other).c_str()), encodeFrames(other.frames)};
    const auto first = container(*baseState(host));
    auto second = baseState(host);
    auto* timeline = second->getChildByName("Timeline");
    // Only the analysis is swapped; lead, lyrics and parameters stay as they were, so the saved
    // texts must follow the analysis itself and not some other change in the state.
    timeline->setAttribute("text", expectedOther.first);
    timeline->setAttribute("frames", expectedOther.second);

    ASSERT_TRUE(restore(first));
    const auto savedOnce = saved(p);
    EXPECT_EQ(saved(p), savedOnce);
    EXPECT_EQ(savedTimeline(), expectedOne);

    ASSERT_TRUE(restore(container(*second)));
    EXPECT_EQ(savedTimeline(), expectedOther);
    // Going back to the first state catches a kept text that is refreshed only the first time the
    // analysis is replaced.
    ASSERT_TRUE(restore(first));
    EXPECT_EQ(savedTimeline(), expectedOne);

    // Clearing the vocal drops the analysis with it, so the Timeline is missing altogether and
    // savedTimeline gives its two empty texts.
    p.clearLearnedVocal();
    EXPECT_EQ(savedTimeline(), (std::pair<juce::String, juce::String>{}));
}

TEST(SavedState, LongAnalysesAtHighRatesAreNotCutByTheFrameBound)
{
    // 180 s at 96 kHz with a 192-sample hop: 90001 frames, 6.5 MB, under the 64 MiB cap.
    for (const double rate : {44100.0, 96000.0})
    {
        // The cast drops the fraction: at 44.1 kHz, 180 * 44100 / 192 = 41343.75 becomes 41343,
        // and adding one gives 41344 frames.
        auto analysis = fixtureAnalysis(static_cast<std::int32_t>(180.0 * rate / 192.0) + 1, rate);
        const auto bytes = frameBytes(analysis.frames);
        // The limit is worked out from the analysis itself, so it has to grow with rate and
        // length; too tight a bound would refuse a genuine long recording.
        const auto decoded = decodeFrames(encodeFrames(analysis.frames), frameByteLimit(analysis));
        ASSERT_TRUE(decoded.has_value()) << rate;
        EXPECT_EQ(*decoded, bytes) << rate;
    }
}

// Hosts compare saved states byte for byte: the frames text must be exactly the framework's
// level-6 zlib stream in its memory-block text form, for every tail length of the text form.
TEST(SavedState, FramesTextIsTheFrameworksCompressedBlockText)
{
    const auto frameworkText = [](const std::vector<AnalysisFrame>& frames) {
        juce::MemoryOutputStream compressed;
        {
            juce::GZIPCompressorOutputStream zlib(compressed, 6, 15);
            zlib.write(frames.data(), frames.size() * sizeof(AnalysisFrame));
            // Ends the stream explicitly before the compressor goes away.
            zlib.flush();
        }
        return compressed.getMemoryBlock().toBase64Encoding();
    };
    std::set<int> tails; // compressed sizes mod 3: the text form's last character differs
    // The small counts vary the compressed length by a few bytes at a time, zero covers the empty
    // stream, and 20000 frames make an input of 1.44 million bytes.
    for (const std::int32_t count : {0, 1, 2, 3, 4, 5, 6, 7, 8, 300, 20000})
    {
        auto frames = count > 0 ? fixtureAnalysis(count).frames : std::vector<AnalysisFrame>{};
        for (std::size_t i = 0; i < frames.size(); ++i)
            frames[i].f0 = 100.0f + static_cast<float>((i * 7919) % 613);
        const auto expected = frameworkText(frames);
        EXPECT_EQ(encodeFrames(frames), expected) << count;
        // The text form starts with the compressed byte count in decimal, followed by a dot, so
        // the number before the dot gives the size.
        tails.insert(expected.upToFirstOccurrenceOf(".", false, false).getIntValue() % 3);
    }
    // Guards the test itself: if a change to the fixture left one remainder out, the comparison
    // above would no longer cover each tail length.
    EXPECT_EQ(tails.size(), 3u);
}

TEST(SavedState, FrameDecoderRefusesBadCountsAndOverlongStreams)
{
    const auto frames = fixtureAnalysis(10).frames;
    const auto good = encodeFrames(frames);
    // The body keeps its dot, so another count can be put directly in front of it.
    const auto body = good.fromFirstOccurrenceOf(".", true, false);
    // Ten frames of 72 bytes make exactly 720. A limit equal to the size is accepted, and one byte
    // less on the next line is refused.
    EXPECT_EQ(decodeFrames(good, 720), frameBytes(frames));
    EXPECT_FALSE(decodeFrames(good, 719).has_value());
    EXPECT_FALSE(decodeFrames("no dot", 1 << 20).has_value());
    EXPECT_FALSE(decodeFrames("-8" + body, 1 << 20).has_value());
    EXPECT_FALSE(decodeFrames("0" + body, 1 << 20).has_value());
    // This count fits in 32 bits but lies far beyond the limit, while the next one does not fit in
    // 32 bits at all; both must be refused.
    EXPECT_FALSE(decodeFrames("2000000000" + body, 1 << 20).has_value());
    EXPECT_FALSE(decodeFrames("99999999999999" + body, 1 << 20).has_value());
}

// What a damaged state should leave behind. The loop over the rows uses it to choose which checks
// apply, so a new value needs its own handling there.
enum class Outcome
{
    Unchanged,     // the state before the restore is saved again
    Restored,      // the saved frames and the lead come back
    Synthesised,   // the analysis is held with frames made from its notes; the lead comes back
    WithoutLead,   // the frames come back, the learned vocal stays empty
    NoAnalysis,    // the rest comes back, no analysis is held
};

TEST(SavedState, DamagedStatesNeverCrashAndRestoreWhatTheyCan)
{
    using XmlEdit = std::function<void(const PluginTestHost&, juce::XmlElement&)>;
    using BytesEdit = std::function<void(juce::MemoryBlock&)>;
    // The text is captured by value, because the returned edit runs later, when the argument is
    // gone.
    const auto setFrames = [](const juce::String& text) {
        return [text](const PluginTestHost&, juce::XmlElement& xml) {
            xml.getChildByName("Timeline")->setAttribute("frames", text);
        };
    };
    // Replaces the whole state by `text` behind the framework's binary header.
    const auto rawText = [](juce::MemoryBlock& block, const std::string& text) {
        block.reset();
        // Stored little-endian, these four bytes read "VC2!", the magic that the container test
        // checks.
        const std::uint32_t magic = 0x21324356, length = static_cast<std::uint32_t>(text.size());
        block.append(&magic, 4);
        block.append(&length, 4);
        block.append(text.data(), text.size());
    };
    const auto rawLength = [](std::int32_t length) {
        return [length](juce::MemoryBlock& block) {
            // Overwrites the length field that follows the 4-byte magic and leaves the text alone,
            // so the header and the real size disagree.
            std::memcpy(static_cast<char*>(block.getData()) + 4, &length, 4);
        };
    };
    const auto goodBody = encodeFrames(fixtureAnalysis(300).frames).fromFirstOccurrenceOf(".", true, false);
    auto shortBytes = frameBytes(fixtureAnalysis(300).frames);
    // 300 frames are 21600 bytes; dropping one leaves 21599, so the stream decompresses cleanly
    // but the last frame is incomplete.
    shortBytes.pop_back();

    // The xml edit runs before the state is packed and the bytes edit after it; an empty function
    // skips that step.
    struct Row
    {
        const char* name;
        XmlEdit xml;
        BytesEdit bytes;
        Outcome outcome;
    };
    const Row rows[] = {
        {"as saved", {}, {}, Outcome::Restored},
        {"bad magic", {}, [](juce::MemoryBlock& b) { static_cast<char*>(b.getData())[0] ^= 1; },
         Outcome::Unchanged},
        {"length 0", {}, rawLength(0), Outcome::Unchanged},
        {"negative length", {}, rawLength(-5), Outcome::Unchanged},
        {"length past the data", {}, rawLength(0x7fffffff), Outcome::Restored},
        {"broken XML",
         {}, [](juce::MemoryBlock& b) { b.setSize(b.getSize() / 2); }, Outcome::Unchanged},
        {"another root", [](const PluginTestHost&, juce::XmlElement& x) { x.setTagName("OTHER"); }, {}, Outcome::Unchanged},
        {"negative frames count", setFrames("-100" + goodBody), {}, Outcome::Synthesised},
        {"huge frames count", setFrames("2000000000" + goodBody), {}, Outcome::Synthesised},
        {"count past its characters", setFrames("100000.ABC"), {}, Outcome::Synthesised},
        {"71999-style short stream", setFrames(encodeBytes(shortBytes)), {}, Outcome::Synthesised},
        {"zip bomb", setFrames(encodeBytes(std::vector<std::uint8_t>(std::size_t{80} << 20, 0))), {},
         Outcome::Synthesised},
        {"frameSize 71",
         [](const PluginTestHost&, juce::XmlElement& x) { x.getChildByName("Timeline")->setAttribute("frameSize", 71); },
         {}, Outcome::Synthesised},
        {"nan values",
         [](const PluginTestHost&, juce::XmlElement& x) {
             x.setAttribute("secondsPerChord", "nan");
             // Child 0 is the probe parameter written by baseState. A second PARAM with minus
             // infinity is added so that both kinds of non-finite value reach the parameters.
             x.getChildByName("PARAMS")->getChildElement(0)->setAttribute("value", "nan");
             auto* inf = x.getChildByName("PARAMS")->createNewChildElement("PARAM");
             inf->setAttribute("id", parameterSpecs()[1].id);
             inf->setAttribute("value", "-inf");
         },
         {}, Outcome::Restored},
        {"bad offsets",
         [](const PluginTestHost&, juce::XmlElement& x) {
             // Mixes non-finite, oversized, negative-index and four-field entries with one good
             // entry for slot 6. The loop checks only that stored offsets are finite and within
             // 100 either way, not which entries were kept.
             x.setAttribute("singerOffsets", "3:nan:0;4:inf:1;5:1e9:0;6:0.5:0.5;-1:1:1;7:1:2:3;");
         },
         {}, Outcome::Restored},
        {"program and variation out of range",
         [](const PluginTestHost&, juce::XmlElement& x) {
             // Neither value may pass through as it is: the loop requires the current program to
             // lie between 0 and the number of programs.
             x.setAttribute("preset", 999);
             x.setAttribute("variation", -4);
         },
         {}, Outcome::Restored},
        {"deep nesting",
         {}, [rawText](juce::MemoryBlock& b) {
             std::string text = "<?xml version=\"1.0\"?> <TORVALUNE>";
             // The elements are never closed, so the depth reaches 200001. A parser that recurses
             // per element could exhaust the stack, so such a text has to be refused before it is
             // parsed.
             for (int i = 0; i < 200000; ++i)
                 text += "<a>";
             rawText(b, text);
         },
         Outcome::Unchanged},
        {"self-referring entity",
         {}, [rawText](juce::MemoryBlock& b) {
             // The entity expands to itself, so expanding it without a bound would never end. The
             // state must be refused as a whole.
             const std::string text = "<?xml version=\"1.0\"?><!DOCTYPE TORVALUNE [<!ENTITY a \"&a;\">]>"
                                      "<TORVALUNE lyrics=\"&a;\"/>";
             rawText(b, text);
         },
         Outcome::Unchanged},
        {"unknown entity starting an element", {},
         [rawText](juce::MemoryBlock& b) { rawText(b, "<H>&<H>&#xA;"); }, Outcome::Unchanged},
        {"repeated attribute",
         {}, [rawText](juce::MemoryBlock& b) {
             // Skips the 8 header bytes to get the text; rawText then writes a new header whose
             // length fits the longer text.
             auto text = std::string(static_cast<const char*>(b.getData()) + 8, b.getSize() - 8);
             const auto at = text.find("<PARAM id=\"");
             // Position 7 is just past "<PARAM ", so the new id lands in front of the existing one
             // and the element carries the attribute twice.
             text.insert(at + 7, "id=\"key\" ");
             rawText(b, text);
         },
         Outcome::Unchanged},
        {"invalid UTF-8", {}, [](juce::MemoryBlock& b) { static_cast<char*>(b.getData())[b.getSize() - 3] = '\xf0'; },
         Outcome::Unchanged},
        {"CTL1 text broken",
         [](const PluginTestHost&, juce::XmlElement& x) { x.getChildByName("Timeline")->setAttribute("text", "CTL9"); },
         {}, Outcome::NoAnalysis},
        {"missing lead",
         [](const PluginTestHost& h, juce::XmlElement& x) {
             x.setAttribute("studioVocal", juce::String(h.home().pathFor("gone.wav")));
         },
         {}, Outcome::WithoutLead},
        {"lead at 44.1 kHz",
         [](const PluginTestHost& h, juce::XmlElement& x) {
             // A valid WAV whose rate differs from the analysis's 48 kHz. The lead is refused, but
             // the frames do not depend on it and still come back.
             writeWavMono(h.home().pathFor("lead441.wav"), std::vector<float>(441, 0.1f), 44100.0);
             x.setAttribute("studioVocal", juce::String(h.home().pathFor("lead441.wav")));
         },
         {}, Outcome::WithoutLead},
        {"lead is a folder",
         [](const PluginTestHost& h, juce::XmlElement& x) { x.setAttribute("studioVocal", juce::String(h.home().str())); },
         {}, Outcome::WithoutLead},
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh host, so nothing restored by an earlier row can hide a failure in
        // this one.
        PluginTestHost host;
        auto& p = host.processor();
        auto xml = baseState(host);
        if (row.xml)
            row.xml(host, *xml);
        auto block = container(*xml);
        if (row.bytes)
            row.bytes(block);
        // Taken before the restore, as the reference for rows whose state must be refused without
        // changing anything.
        const auto before = saved(p);
        EXPECT_NO_THROW(p.setStateInformation(block.getData(), static_cast<int>(block.getSize())));

        // These checks hold for each row whatever its outcome: no damaged input may leave an
        // out-of-range program or a non-finite value in the processor.
        EXPECT_GE(p.getCurrentProgram(), 0);
        EXPECT_LT(p.getCurrentProgram(), p.getNumPrograms());
        for (const auto& [x, y] : p.copySingerOffsets())
            EXPECT_TRUE(std::isfinite(x) && std::isfinite(y) && std::abs(x) <= 100.0f && std::abs(y) <= 100.0f);
        for (const auto& spec : parameterSpecs())
            EXPECT_TRUE(std::isfinite(plainValue(p, spec.id))) << spec.id;

        const auto after = saved(p);
        if (row.outcome == Outcome::Unchanged)
        {
            // Comparing whole blocks shows that a refused state was not applied in part, for
            // instance with the lyrics set but the analysis missing.
            EXPECT_EQ(after, before);
            continue;
        }
        const auto restored = stateXml(after);
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(restored->getStringAttribute("lyrics"), "la la");
        EXPECT_TRUE(std::isfinite(restored->getDoubleAttribute("secondsPerChord")));
        // The lead and the analysis are restored independently: with broken CTL1 text the lead is
        // still expected, and with a missing lead the frames are.
        EXPECT_EQ(p.hasLearnedVocal(), row.outcome != Outcome::WithoutLead);
        const auto frames = savedFrames(p);
        if (row.outcome == Outcome::NoAnalysis)
        {
            EXPECT_EQ(restored->getChildByName("Timeline"), nullptr);
            continue;
        }
        ASSERT_TRUE(frames.has_value());
        // Synthesised frames must exist but differ from the fixture's. This is how the test tells
        // a rebuilt analysis from one that was decoded.
        const bool sameFrames = *frames == frameBytes(fixtureAnalysis(300).frames);
        EXPECT_EQ(sameFrames, row.outcome != Outcome::Synthesised);
    }
}

// A restored trim stays within what a learn makes (half a second before the capture's start to
// its 180 s end), so a forged one cannot have the export write silence without end; a restored
// lead's non-finite samples become silence and the status says how many.
TEST(SavedState, TrimsAreBoundedAndNonFiniteLeadSamplesSilenced)
{
    // Covers both 64-bit extremes, each bound exactly, one step below the lower bound, and a plain
    // value. For example, -24001 is raised to -24000, while 8640000 equals 180 * 48000 and stays.
    const struct
    {
        const char* trim;
        std::int64_t expected;
    } cases[] = {{"9223372036854775807", 180 * 48000}, {"-9223372036854775808", -24000},
                 {"-24000", -24000},                 {"-24001", -24000},
                 {"8640000", 8640000},               {"5", 5}};
    // One host serves all the cases, so each restore must replace the trim left by the one before.
    PluginTestHost host;
    auto& p = host.processor();
    for (const auto& c : cases)
    {
        auto xml = baseState(host);
        xml->setAttribute("studioVocalTrim", c.trim);
        const auto block = container(*xml);
        p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
        ASSERT_TRUE(p.hasLearnedVocal()) << c.trim;
        EXPECT_EQ(p.getLearnedTrim(), c.expected) << c.trim;
    }

    std::vector<float> lead(4800, 0.25f);
    // Every hundredth sample is damaged, 48 of 4800: multiples of 200 become NaN and the other 24
    // infinity. That is where the 48 in the expected status comes from.
    for (std::size_t i = 0; i < lead.size(); i += 100)
        lead[i] = i % 200 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    auto xml = baseState(host);
    ASSERT_TRUE(writeWavMono(host.home().pathFor("nan lead.wav"), lead, 48000.0));
    xml->setAttribute("studioVocal", juce::String(host.home().pathFor("nan lead.wav")));
    const auto block = container(*xml);
    p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    const auto restored = p.copyLearnedVocal();
    ASSERT_EQ(restored.size(), lead.size());
    // The good samples between the damaged ones must come through exactly, so only the bad values
    // are replaced and the length is kept.
    for (std::size_t i = 0; i < restored.size(); ++i)
        ASSERT_EQ(restored[i], i % 100 == 0 ? 0.0f : 0.25f) << i;
    // The warning outlasts the arrangement updates of this restore and of the ones before it, still
    // running; the user's next change of the arrangement is reported again.
    ASSERT_TRUE(test::waitFor([&] { return !p.jobsArePending(); }));
    // This update is posted without any change by the user, so it must leave the warning in the
    // status.
    p.postJob(JobKind::updateArrangement);
    ASSERT_TRUE(test::waitFor([&] { return !p.jobsArePending(); }));
    EXPECT_EQ(p.getStatus(), "The saved lead nan lead.wav held 48 samples that were not numbers: they became silence.");
    p.setParameter("style", 7.0f);
    // The timer pass is run by hand so the test does not depend on a running message loop before
    // it waits for the new status.
    p.runTimerPass();
    EXPECT_TRUE(test::waitFor([&] { return p.getStatus().startsWith("Arrangement updated"); }));
}

TEST(SavedState, NestingCheckCountsElementsNotQuotedOrCommentedText)
{
    struct Case
    {
        std::string text;
        bool deep;
    };
    // Tags are left open by default, so n copies give a depth of n; self-closing or paired tags
    // add no lasting depth.
    const auto nest = [](int n, const std::string& open = "<a>") {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += open;
        return s;
    };
    // The limit is inclusive: 32 levels pass and 33 do not. In the quoted case the "/>" inside the
    // attribute must not close the element, so it adds one level to the 32. The XML declaration
    // adds none, so r plus 31 stays at 32.
    const Case cases[] = {
        {nest(32), false},
        {nest(33), true},
        {nest(33, "<a/>"), false},
        {nest(33, "<a></a>"), false},
        {"<a x=\"/>\">" + nest(32), true},
        {"<!-- \" -->" + nest(33), true},
        {"<![CDATA[</a></a>]]>" + nest(33), true},
        {"<?xml version=\"1.0\"?><r>" + nest(31), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xmlNestsDeeperThan(c.text.data(), c.text.size(), kMaxXmlNesting), c.deep) << c.text.substr(0, 40);
}

TEST(SavedState, LenientNumbers)
{
    // Leading spaces are skipped and reading stops at the first character that does not fit, so
    // trailing text is ignored.
    EXPECT_EQ(readLenientInteger("  -12abc"), -12);
    EXPECT_EQ(readLenientInteger("+7"), 7);
    EXPECT_EQ(readLenientInteger("x1"), 0);
    EXPECT_EQ(readLenientInteger("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    // Values beyond 64 bits stick at the nearest limit and do not wrap round.
    EXPECT_EQ(readLenientInteger("99999999999999999999"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(readLenientNumber(" 0.25m"), 0.25);
    EXPECT_EQ(readLenientNumber("-1.5e2x"), -150.0);
    // An exponent without digits is dropped and the number before it is kept.
    EXPECT_EQ(readLenientNumber("1e"), 1.0);
    EXPECT_EQ(readLenientNumber(".5"), 0.5);
    EXPECT_EQ(readLenientNumber("nan"), 0.0);
    EXPECT_EQ(readLenientNumber("inf"), 0.0);
    // The words "nan" and "inf" read as 0, but an overflowing number still yields infinity, so
    // callers must check for finite values themselves.
    EXPECT_TRUE(std::isinf(readLenientNumber("1e999")));

    std::array<std::pair<float, float>, kSlotCount> offsets{};
    offsets[3] = {0.25f, -1.0f};
    // A slot is written when either value is non-zero, so 40 appears with its 0. Slots with two
    // zeros are left out, which keeps the text empty for an untouched state.
    offsets[40] = {2.0f, 0.0f};
    offsets[50] = {1.0e6f, 1.0e-5f};
    EXPECT_EQ(formatSingerOffsets(offsets), "3:0.25:-1;40:2:0;50:1e+06:1e-05;");
}

} // namespace
} // namespace torvalune
