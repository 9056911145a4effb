/*
 * Drives a CollectorSink by hand and checks what it writes into the VocalAnalysis it was given: an
 * open note is closed by the next note call, and frames are stored by index.
 */
#include "analysis/analyser/AnalyzerSink.h"

#include <gtest/gtest.h>

namespace torvalune {
namespace {

TEST(CollectorSink, NotesCloseOnTheNextStartOrEnd)
{
    VocalAnalysis analysis;
    CollectorSink sink(analysis);
    sink.note(100, -1, false, 0.0f); // an end with no open note changes nothing
    EXPECT_TRUE(analysis.notes.empty());

    sink.note(1000, 60, false, 0.5f);
    sink.note(1000, 62, true, 0.25f); // a start at the same sample still closes with length 1
    // Closes the open note with length 5000 - 1000 = 4000; the end at 6000 finds nothing open and
    // leaves that length alone.
    sink.note(5000, -1, false, 0.0f);
    sink.note(6000, -1, false, 0.0f);
    sink.note(8000, 64, false, 0.75f);

    ASSERT_EQ(analysis.notes.size(), 3u);
    EXPECT_EQ(analysis.notes[0].length, 1);
    EXPECT_EQ(analysis.notes[0].pitch, 60);
    EXPECT_EQ(analysis.notes[0].joined, 0);
    EXPECT_FLOAT_EQ(analysis.notes[0].level, 0.5f);
    EXPECT_EQ(analysis.notes[1].start, 1000);
    EXPECT_EQ(analysis.notes[1].length, 4000);
    EXPECT_EQ(analysis.notes[1].joined, 1);
    EXPECT_EQ(analysis.notes[2].length, 0); // stays open until its owner closes it
    EXPECT_EQ(analysis.notes[2].syllable, -1);
}

TEST(CollectorSink, FramesGrowWithDefaultsAndOverwriteInPlace)
{
    VocalAnalysis analysis;
    CollectorSink sink(analysis);
    AnalysisFrame frame;
    frame.f0 = 123.0f;
    // Writing index 10 first makes eleven frames, with 0 to 9 filled by defaults; the later write
    // to index 3 replaces that frame and must not shrink the list.
    sink.frame(10, frame);
    ASSERT_EQ(analysis.frames.size(), 11u);
    EXPECT_EQ(analysis.frames[0].note, -1);
    EXPECT_EQ(analysis.frames[9].f1, 600.0f);
    EXPECT_EQ(analysis.frames[10].f0, 123.0f);
    frame.f0 = 50.0f;
    sink.frame(3, frame);
    EXPECT_EQ(analysis.frames.size(), 11u);
    EXPECT_EQ(analysis.frames[3].f0, 50.0f);

    PhonemeEvent event;
    event.phoneme = 29;
    sink.phoneme(event);
    // An activity change must add no event.
    sink.activity(0, true);
    ASSERT_EQ(analysis.events.size(), 1u);
    EXPECT_EQ(analysis.events[0].phoneme, 29);
}

} // namespace
} // namespace torvalune
