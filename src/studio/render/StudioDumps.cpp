/*
 * Writes a render's part data and audio to a folder: a JSON description built by hand, the guide
 * of each part and the preview audio as mono WAV files. The JSON and the guide files take their
 * names from the same function, so the two stay matched. Audio is looked up by a part's slot,
 * which must be a valid index into the cache.
 */
#include "studio/render/StudioDumps.h"

#include "engine/prerender/PhraseCache.h"
#include "settings/dsp/WavFile.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace torvalune::studio {
namespace {

void writeJsonString(std::ostream& out, const std::string& text)
{
    out << '"';
    for (const char c : text)
    {
        // Where char is signed, UTF-8 bytes would be negative and be taken for control characters
        // without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            out << '\\' << c;
        else if (u < 0x20)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out << escaped;
        }
        else
            out << c;
    }
    out << '"';
}

const char* kindName(int kind)
{
    return kind == 1 ? "man" : kind == 2 ? "child" : "woman";
}

} // namespace

// Two digits are a minimum width: slot 3 gives guide_03.wav and slot 100 gives guide_100.wav.
std::string guideFileName(int slot)
{
    char name[32];
    std::snprintf(name, sizeof name, "guide_%02d.wav", slot);
    return name;
}

std::string partsJson(const std::vector<StudioPart>& parts, const std::vector<ProfileSinger>& singers,
                      double sampleRate)
{
    std::ostringstream out;
    // The offset is half a 512-sample frame, so f0 value k belongs to the time (512 k + 256) /
    // 44100 seconds, the middle of its frame.
    out << "{ \"sampleRate\": " << sampleRate << ", \"f0FrameRate\": " << 44100.0 / 512.0
        << ", \"f0FrameOffset\": " << 256.0 / 44100.0 << ", \"parts\": [\n";
    for (std::size_t p = 0; p < parts.size(); ++p)
    {
        const StudioPart& part = parts[p];
        // A negative singer turns into a huge index here, so the range test below gives it an
        // empty name.
        const auto singer = static_cast<std::size_t>(part.singer);
        out << "  { \"slot\": " << part.slot << ", \"guide\": ";
        writeJsonString(out, guideFileName(part.slot));
        out << ", \"singer\": ";
        writeJsonString(out, singer < singers.size() ? singers[singer].name : std::string());
        out << ", \"kind\": \"" << kindName(part.kind) << "\", \"tract\": " << part.tract << ", \"f0\": [";
        for (std::size_t k = 0; k < part.f0.size(); ++k)
            out << (k == 0 ? "" : ",") << part.f0[k];
        out << "] }" << (p + 1 < parts.size() ? ",\n" : "");
    }
    out << "\n] }\n";
    return out.str();
}

void writeStudioDump(const std::string& folder, bool partsOnly, const std::vector<StudioPart>& parts,
                     const std::vector<ProfileSinger>& singers, const PhraseCache& guides, double sampleRate)
{
    std::filesystem::create_directories(folder);
    {
        // Binary mode keeps the line ends the same on every platform.
        std::ofstream file(folder + "/parts.json", std::ios::binary);
        file << partsJson(parts, singers, sampleRate);
    }
    if (partsOnly)
        return;
    for (const StudioPart& part : parts)
        writeWavMono(folder + "/" + guideFileName(part.slot), guides.slots[static_cast<std::size_t>(part.slot)],
                     sampleRate);
}

// Writes the cache's slots as they are at the time of the call, one file per part.
void writePreviewDump(const std::string& folder, const std::vector<StudioPart>& parts, const PhraseCache& cache,
                      double sampleRate)
{
    std::filesystem::create_directories(folder);
    for (const StudioPart& part : parts)
    {
        char name[32];
        std::snprintf(name, sizeof name, "/slot_%02d.wav", part.slot);
        writeWavMono(folder + name, cache.slots[static_cast<std::size_t>(part.slot)], sampleRate);
    }
}

} // namespace torvalune::studio
