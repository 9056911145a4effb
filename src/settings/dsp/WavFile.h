#pragma once

#include <string>
#include <vector>

namespace torvalune {

// Audio read from a RIFF/WAVE file: float samples with full scale 1.0, one vector per channel in
// file order, all of the same length.
struct WavAudio
{
    double sampleRate = 0.0; // Hz; readWav writes it only on success, so callers may preset a fallback
    std::vector<std::vector<float>> channels;
};

// Paths are narrow strings in the process code page. These functions allocate and touch files:
// never call them on the audio thread. They keep no state; any number of threads may call them
// on different files.

// Writes the channels as a 32-bit IEEE-float WAVE file with a 44-byte header and nothing else.
// The frame count is the length of channel 0: longer channels are cut, shorter ones padded with
// 0.0. The rate is written truncated toward zero.
//
// False, with nothing left on disk, when there are no channels, the rate or sizes do not fit the
// header (a rate below 1 Hz or not finite, more than 16383 channels, whose block align would not
// fit 16 bits, 4 GiB of data or more), the file cannot be opened, or any write or the close
// fails (a full disk): a partially written file is removed.
bool writeWavFloat(const std::string& path, const std::vector<std::vector<float>>& channels, double sampleRate);

// The one-channel form of writeWavFloat.
bool writeWavMono(const std::string& path, const std::vector<float>& samples, double sampleRate);

// Reads 16-, 24- and 32-bit integer PCM and 32-bit float files, WAVE_FORMAT_EXTENSIBLE included,
// stopping at the first "data" chunk. True when `out` holds the file's audio; on false `out` is
// untouched. Only regular files are read (a pipe or device path is refused without blocking). A
// data chunk cut short by the end of the file keeps the whole frames that are there; the
// channels are sized once from the data chunk as the file's length bounds it, so a forged chunk
// size cannot make it allocate beyond the file, and memory peaks near the decoded size. A block
// align other than channels x bytes per sample is an unsupported file.
bool readWav(const std::string& path, WavAudio& out);

} // namespace torvalune
