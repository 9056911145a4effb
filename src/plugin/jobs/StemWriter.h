#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace torvalune {

// Opens the byte stream a stem file is written through; null when it cannot be opened. The
// processor's default is a file output stream with a 32768-byte buffer.
using StemStreamOpener = std::function<std::unique_ptr<juce::OutputStream>(const juce::File&)>;
std::unique_ptr<juce::OutputStream> openStemFileStream(const juce::File& file);

// What the stream of one stem saw, kept past the stream's deletion (the WAV writer owns and
// deletes the stream when it closes the file).
struct StemStreamReport
{
    bool failed = false;     // a write, seek or flush failed
    std::int64_t end = 0;    // one past the furthest byte written: the closed file's length
};

// One opened stem: its name, which stereo pair of the engine's 14 output channels it takes
// (0 "Full Choir", 1..4 the sections, 5 "Room", 6 "Lead on Stage"), its writer and file.
struct StemWriter
{
    juce::String name;
    std::int32_t pair = 0;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::File file;
    std::shared_ptr<StemStreamReport> report;
    bool writeFailed = false;
};

// Opens the stem file <folder>/<legal name of exportName + " - " + stemName + ".wav"> as 24-bit
// stereo WAV at `rate` and appends it to `writers`; false, with nothing appended and no stream
// left open, when the stream or the writer cannot be made.
bool openStemWriter(std::vector<StemWriter>& writers, const juce::File& folder, const juce::String& exportName,
                    const juce::String& stemName, std::int32_t pair, double rate, const StemStreamOpener& open);

// Closes every writer (the files are finished) and checks each closed file: no failed write and a
// length on disk equal to what was written. False when any stem is short or failed.
bool closeStemWriters(std::vector<StemWriter>& writers);

// The export name: the preset's name, then a blank and the variation's name when the preset has
// variations and that one's name differs (the variation index clamped to the preset's list).
juce::String exportNameFor(std::int32_t program, std::int32_t variation);

// The legal file name of `when` formatted "%Y-%m-%d %H.%M.%S " followed by the export name.
juce::String exportFolderName(const juce::Time& when, const juce::String& exportName);

// Takes a new folder <parent>/<name> by an atomic create that fails when the name exists, else
// <name> 2, <name> 3, ... (parents are made first). Two exports in the same second so never share
// a folder. An invalid file on failure.
juce::File makeExportFolder(const juce::File& parent, const juce::String& name);

} // namespace torvalune
