#include "ai/AiSingers.h"

#include "ai/hash/Sha256.h"
#include "ai/singers/SingerState.h"
#include "platform/RegularFile.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace torvalune {
namespace {

namespace fs = std::filesystem;

// Keys and cache files hold the values' bytes as they are in memory.
static_assert(std::endian::native == std::endian::little, "chunk keys and cache files are little-endian");

// Chunks are written only while the volume keeps more than 4 GiB for everything else.
constexpr std::uint64_t kMinimumFreeBytes = 4294967297ull;

bool isLowerHex(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
}

bool startsWithKey(const std::string& name)
{
    return name.size() >= 64 && std::all_of(name.begin(), name.begin() + 64, isLowerHex);
}

std::string threadIdText()
{
    std::ostringstream text;
    text << std::this_thread::get_id();
    return text.str();
}

} // namespace

bool isChunkFileName(const std::string& name)
{
    return name.size() == 68 && startsWithKey(name) && name.compare(64, 4, ".f32") == 0;
}

bool isChunkTempFileName(const std::string& name)
{
    constexpr std::size_t prefix = 64 + 9; // key + ".f32.tmp-"
    return name.size() > prefix && startsWithKey(name) && name.compare(64, 9, ".f32.tmp-") == 0
           && std::all_of(name.begin() + prefix, name.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

std::string chunkKey(const std::string& fingerprint, std::int32_t c, const float* phone, const std::int32_t* pitch,
                     const float* speaker, const float* noise, const float* sine)
{
    const auto frames = static_cast<std::size_t>(c);
    studio::Sha256 hash;
    hash.update(fingerprint.data(), fingerprint.size());
    hash.update(&c, sizeof c);
    hash.update(phone, frames * 768 * sizeof(float));
    hash.update(pitch, frames * sizeof(std::int32_t));
    hash.update(speaker, kSpeakerSize * sizeof(float));
    hash.update(noise, frames * kNoiseRows * sizeof(float));
    hash.update(sine, frames * kSamplesPerFrame * sizeof(float));
    return hash.hex(32);
}

bool readCachedChunk(const std::string& path, float* audio, std::size_t count)
{
    // Only `count` floats are read, whatever the size; a shorter entry, or a pipe or device under
    // an entry's name, is a miss.
    std::uint64_t size = 0;
    const platform::FileHandle in = platform::openRegularFile(path, &size);
    const std::size_t bytes = count * sizeof(float);
    if (in == nullptr || size < bytes)
        return false;
    if (bytes > 0 && std::fread(audio, 1, bytes, in.get()) != bytes)
        return false;
    // Model output is checked for non-finite values; a damaged file must not bypass that.
    if (!std::all_of(audio, audio + count, [](float v) { return std::isfinite(v); }))
        return false;
    std::error_code ec;
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
    return true;
}

void writeCachedChunk(const std::string& path, const float* audio, std::size_t count)
{
    // Each writing thread has its own temporary file; the rename replaces the entry whole, so a
    // reader never sees a partial chunk.
    const std::string temporary = path + ".tmp-" + threadIdText();
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (out)
        {
            out.write(reinterpret_cast<const char*>(audio), static_cast<std::streamsize>(count * sizeof(float)));
            out.close();
            written = !out.fail();
        }
    }
    std::error_code ec;
    if (written)
        fs::rename(temporary, path, ec);
    if (!written || ec)
        fs::remove(temporary, ec);
}

void AiSingers::pruneChunkCache()
{
    const std::string folder = state->cacheFolder;
    if (folder.empty())
        return;
    struct Entry
    {
        fs::path path;
        fs::file_time_type time;
        std::uintmax_t size = 0;
    };
    const auto now = fs::file_time_type::clock::now();
    std::vector<Entry> entries;
    std::uint64_t total = 0;

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    for (; it != fs::directory_iterator(); it.increment(ec))
    {
        if (ec)
            break; // a listing that fails part-way ends the pruning
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        const bool chunk = isChunkFileName(name);
        const bool temporary = !chunk && isChunkTempFileName(name);
        if (!chunk && !temporary)
            continue; // the folder may hold other files: they are not the cache's
        std::error_code entryError;
        if (!it->is_regular_file(entryError))
            continue;
        auto time = fs::last_write_time(path, entryError);
        const bool timeKnown = !entryError;
        if (!timeKnown)
            time = fs::file_time_type::min();
        if (chunk)
        {
            const std::uintmax_t size = fs::file_size(path, entryError);
            const std::uintmax_t known = entryError ? 0 : size;
            entries.push_back({path, time, known});
            total += known;
        }
        else if (timeKnown && now - time > std::chrono::seconds(3600))
        {
            fs::remove(path, entryError); // left behind by a writer that stopped
        }
    }
    if (total <= state->cacheLimit)
        return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    for (const Entry& entry : entries)
    {
        if (total <= state->cacheLimit)
            break;
        std::error_code removeError;
        if (fs::remove(entry.path, removeError) && !removeError)
            total -= std::min<std::uint64_t>(total, entry.size);
    }
}

bool chunkCacheHasRoom(const FreeSpaceQuery& query, const std::string& folder)
{
    std::uint64_t available = 0;
    return query && query(folder, available) && available >= kMinimumFreeBytes;
}

} // namespace torvalune
