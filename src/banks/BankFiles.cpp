/*
 * Helpers for reading the files a bank description refers to, and for wording the errors. A name
 * is first checked as text by resolveBankFile, and realPlaceOf then checks where the path really
 * leads once links are followed. readBankText loads a description under a size cap,
 * SampleDataCache lets equal requests share one finished sample, and the number helpers turn JSON
 * values into checked positions or a range message.
 */
#include "banks/BankFiles.h"

#include "banks/JsonValue.h"
#include "platform/RegularFile.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <tuple>

namespace torvalune {

namespace {

std::string formatBound(double value)
{
    // The bound on the size keeps the cast within long long. Whole values print without decimals,
    // and 0.5 goes from "0.500000" to "0.5" below.
    if (std::floor(value) == value && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    std::string text = std::to_string(value);
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    return text;
}

} // namespace

bool resolveBankFile(const std::string& dir, const std::string& name, std::string& path)
{
    if (!name.empty() && (name.front() == '/' || name.front() == '\\'))
        return false;
    std::size_t componentStart = 0;
    // Running one step past the last character makes the end act as a separator, so the final
    // component is checked too.
    for (std::size_t i = 0; i <= name.size(); ++i)
    {
        // A colon could name a drive, and a null character would cut the name short in C file
        // calls.
        if (i < name.size() && (name[i] == ':' || name[i] == '\0'))
            return false;
        if (i == name.size() || name[i] == '/' || name[i] == '\\')
        {
            // Only a whole component counts: "a/../b" is refused, "a..b" is accepted.
            if (name.compare(componentStart, i - componentStart, "..") == 0)
                return false;
            componentStart = i + 1;
        }
    }
    const std::filesystem::path relative(name);
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
        return false;
    // An empty name passes the checks and yields the folder itself, which realPlaceOf reports as
    // Outside.
    path = (std::filesystem::path(dir) / relative).string();
    return true;
}

BankTextRead readBankText(const std::string& path, std::string& text)
{
    std::uint64_t size = 0;
    platform::OpenFailure failure = platform::OpenFailure::none;
    const platform::FileHandle file = platform::openRegularFile(path, &size, &failure);
    if (file == nullptr)
        return failure == platform::OpenFailure::notRegular ? BankTextRead::NotRegular : BankTextRead::Unreadable;
    if (size > kMaxBankTextBytes)
        return BankTextRead::TooLarge;
    // Read at most one byte past the cap, so a file that grows after opening is caught too.
    std::string content(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t got = 0;
    // For a file of 100 bytes the buffer holds 101: the first read gets 100, the next gets 0 and
    // ends the loop without growing.
    for (;;)
    {
        if (got == content.size())
        {
            if (content.size() > kMaxBankTextBytes)
                return BankTextRead::TooLarge;
            // Doubling stops at one byte over the cap; if that fills as well, the check above
            // reports TooLarge.
            content.resize(std::min(content.size() * 2, kMaxBankTextBytes + 1));
        }
        const std::size_t n = std::fread(content.data() + got, 1, content.size() - got, file.get());
        got += n;
        if (n == 0)
            break;
    }
    // A read of 0 bytes means either end of file or an error, and only ferror tells them apart.
    if (std::ferror(file.get()) != 0)
        return BankTextRead::Unreadable;
    if (got > kMaxBankTextBytes)
        return BankTextRead::TooLarge;
    content.resize(got);
    // The caller's text is replaced only here, so it stays unchanged on every failure.
    text = std::move(content);
    return BankTextRead::Read;
}

std::string bankTextTooLargeError(const std::string& name)
{
    return name + " is larger than 8 MiB, more than a bank description holds; check that the folder holds the right file";
}

RealPlace realPlaceOf(const std::string& path, const std::filesystem::path& realDir, std::string& realPath)
{
    std::error_code ec;
    // canonical follows links and needs an existing file. realDir must be in the same resolved
    // form, or the comparison below fails.
    const std::filesystem::path real = std::filesystem::canonical(std::filesystem::path(path), ec);
    if (ec || realDir.empty())
        return RealPlace::Missing;
    // Paths are compared by component, not by character, so /banks/alto does not count as the
    // parent of /banks/alto2/a.wav.
    const auto [dirEnd, fileAt] = std::mismatch(realDir.begin(), realDir.end(), real.begin(), real.end());
    if (dirEnd != realDir.end() || fileAt == real.end())
        return RealPlace::Outside; // not below the folder, or the folder itself
    realPath = real.string();
    return RealPlace::Inside;
}

bool SampleDataCache::Finishing::operator<(const Finishing& other) const noexcept
{
    // Fields missing from this order would not tell two finishings apart, and the cache would hand
    // out the wrong sample.
    return std::tie(kind, sourcePitch, sustainStart, sustainEnd, marks)
           < std::tie(other.kind, other.sourcePitch, other.sustainStart, other.sustainEnd, other.marks);
}

std::shared_ptr<const SampleData> SampleDataCache::find(const std::string& source, const Finishing& finishing) const
{
    const auto it = made_.find(std::pair<std::string, Finishing>(source, finishing));
    return it != made_.end() ? it->second : nullptr;
}

std::shared_ptr<const SampleData> SampleDataCache::anyFor(const std::string& source) const
{
    const auto it = firstBySource_.find(source);
    return it != firstBySource_.end() ? it->second : nullptr;
}

void SampleDataCache::add(const std::string& source, Finishing finishing, std::shared_ptr<const SampleData> sample)
{
    // emplace keeps an existing entry, so anyFor returns the first sample added for a source. This
    // line must precede the next, which moves sample away.
    firstBySource_.emplace(source, sample);
    made_.emplace(std::pair<std::string, Finishing>(source, std::move(finishing)), std::move(sample));
}

std::string numberRangeError(const std::string& context, const std::string& key, double lo, double hi)
{
    return context + ": " + key + " must be a number from " + formatBound(lo) + " to " + formatBound(hi);
}

bool readBankPosition(const JsonValue& entry, const std::string& key, const std::string& context,
                      std::int64_t& out, std::string& error)
{
    const double value = entry.number(key, 0.0);
    // The range check comes before the cast, since converting an out-of-range double is undefined.
    // A fraction is cut off, so 12.7 becomes 12; on failure out is untouched.
    if (!numberWithin(value, 0.0, kMaxBankPosition))
    {
        error = numberRangeError(context, key, 0.0, kMaxBankPosition);
        return false;
    }
    out = static_cast<std::int64_t>(value);
    return true;
}

} // namespace torvalune
