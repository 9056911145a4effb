/*
 * Builds a singer bank from a folder, choosing the format by which files are present.
 * loadBankDirectory wraps loadDirectory so that exceptions become error text; loadDirectory tries
 * bank.json first, then gathers VSBK folders with findCandidates, assigns each a section by its
 * pitch and fills up from a generated bank. The helpers share one convention: false or an empty
 * list may also mean that the file system failed, so the failure code must be checked before the
 * answer is believed.
 */
#include "banks/BankDirectoryLoader.h"

#include "banks/BankFiles.h"
#include "banks/BankJsonLoader.h"
#include "banks/DevelopmentBank.h"
#include "banks/JsonValue.h"
#include "banks/VsbkBankLoader.h"

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace torvalune {

namespace {

constexpr double kAltoMeanPitchHz = 210.0;

bool isMissing(const std::error_code& ec) noexcept
{
    // The second code arises when a parent in the path is a plain file, as when the given folder
    // is itself a file.
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Whether `path` exists. A missing entry (or a missing folder on its way) is a plain false; any
// other failure of the file system is reported in `failure`.
bool entryExists(const fs::path& path, std::error_code& failure)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec && !isMissing(ec))
    {
        failure = ec;
        return false;
    }
    return fs::exists(status);
}

bool vsbkCandidate(const fs::path& dir, std::error_code& failure)
{
    // The second file is not looked up when the first is missing or its lookup failed, so a
    // reported failure is not overwritten.
    return entryExists(dir / "manifest.json", failure) && entryExists(dir / "units.bin", failure);
}

std::string fileSystemError(const std::string& dir, const std::error_code& ec)
{
    return "cannot read the bank folder " + dir + ": " + ec.message();
}

// The VSBK folders to load: the folder itself when it is one, else its direct subfolders that
// are, sorted. A folder that does not exist or cannot be listed has none; a failure while
// stepping through its entries is reported in `failure`.
std::vector<fs::path> findCandidates(const fs::path& root, std::error_code& failure)
{
    std::vector<fs::path> candidates;
    if (vsbkCandidate(root, failure))
    {
        candidates.push_back(root);
        return candidates;
    }
    // Without this check an unanswered lookup would be taken for "not a bank" and the subfolders
    // searched instead.
    if (failure)
        return candidates;

    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec)
        return candidates;
    // Stepping with an error code avoids an exception, and the first failure of either kind ends
    // the listing.
    for (; !ec && !failure && it != fs::directory_iterator(); it.increment(ec))
    {
        std::error_code kind;
        const bool folder = it->is_directory(kind);
        if (kind && kind != std::errc::no_such_file_or_directory) // a name that vanished is skipped
            failure = kind;
        else if (folder && vsbkCandidate(it->path(), failure))
            candidates.push_back(it->path());
    }
    // A folder that vanishes during the listing keeps the candidates found so far, and a failure
    // already recorded takes precedence.
    if (ec && !failure && !isMissing(ec))
        failure = ec;
    // Directory iteration has no specified order; sorting makes the order of loading, and of the
    // joined error messages, repeatable.
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

// Alto when the mean "sourcePitch" of the manifest's "V" units is above 210 Hz, else tenor (also
// when the manifest cannot be read).
std::int32_t sectionForVoice(const fs::path& folder)
{
    std::string text;
    JsonValue manifest;
    std::string ignored;
    // Section 2 is tenor and 1 is alto. An unreadable manifest does not reject the folder here; it
    // still goes on to loadVsbkBank.
    if (readBankText((folder / "manifest.json").string(), text) != BankTextRead::Read
        || !parseJson(text, manifest, ignored))
        return 2;
    double sum = 0.0;
    int count = 0;
    if (const JsonValue* units = manifest.find("units"))
        for (const JsonValue& unit : units->items)
            if (unit.string("type", "") == "V")
            {
                sum += unit.number("sourcePitch", 0.0);
                ++count;
            }
    // The count guards the division when there are no "V" units. Pitches 200 and 230 average 215
    // and give alto, while a mean of exactly 210 stays tenor.
    return count > 0 && sum / count > kAltoMeanPitchHz ? 1 : 2;
}

std::unique_ptr<SingerSourceBank> loadDirectory(const std::string& dir, std::string& error,
                                                const std::function<bool()>& cancelled)
{
    if (dir.empty()) // would name the working folder
    {
        error = "no bank.json and no VSBK bank found in " + dir;
        return nullptr;
    }
    const fs::path root(dir);
    std::error_code failure;
    const bool hasBankJson = entryExists(root / "bank.json", failure);
    // This comes before hasBankJson is used, because a failed lookup also leaves it false and
    // would send a folder with a bank.json down the VSBK path.
    if (failure)
    {
        error = fileSystemError(dir, failure);
        return nullptr;
    }
    if (hasBankJson)
        return loadBankJson(dir, error, cancelled);

    const std::vector<fs::path> candidates = findCandidates(root, failure);
    if (failure)
    {
        error = fileSystemError(dir, failure);
        return nullptr;
    }
    if (candidates.empty())
    {
        error = "no bank.json and no VSBK bank found in " + dir;
        return nullptr;
    }

    const std::unique_ptr<SingerSourceBank> templateBank =
        makeDevelopmentBank(kDevelopmentSingersPerSection, kDevelopmentBankSeed);
    std::unique_ptr<SingerSourceBank> bank = makeEmptyBank();
    bank->name = "External recorded singers (" + root.filename().string() + ") + development bank";
    bank->description = "Imported VSBK unit banks (development / evaluation only: derived from one human voice, "
                        "CC BY-SA 4.0) completed with development singers.";
    bank->development = true;

    // Counts only the folders that loaded, so a failed one leaves its place to a development
    // singer.
    std::array<std::int32_t, kSectionCount> perSection{};
    for (const fs::path& folder : candidates)
    {
        // An empty std::function throws when called, hence the first test. Cancelling replaces any
        // folder errors collected so far.
        if (cancelled && cancelled())
        {
            error = "cancelled";
            return nullptr;
        }
        const std::int32_t section = sectionForVoice(folder);
        const std::string name = folder.filename().string();
        std::string folderError;
        // A folder that fails does not stop the others; its message joins the rest, separated by
        // "; ".
        if (loadVsbkBank(*bank, folder.string(), section, name, folderError))
        {
            ++perSection[static_cast<std::size_t>(section)];
            continue;
        }
        if (!error.empty())
            error += "; ";
        error += name + ": " + folderError;
    }
    // With no singer loaded the call fails, and error already holds the reasons of the folders.
    if (bank->singers.empty())
        return nullptr;

    // Three sampled tenors make the last argument 12 - 3 = 9, and a section without any gets 12.
    // The cap at 11 keeps it at 1 or more, even with twenty sampled singers.
    for (std::int32_t s = 0; s < kSectionCount; ++s)
        bank->copySingersFrom(*templateBank, s, 12 - std::min(perSection[static_cast<std::size_t>(s)], 11));
    // Some folders may have failed while others loaded; their messages are dropped because the
    // bank is usable.
    error.clear();
    return bank;
}

} // namespace

bool isVsbkBankDir(const fs::path& dir) noexcept
{
    // The function is noexcept, so an exception leaving it would end the program.
    try
    {
        std::error_code failure;
        return vsbkCandidate(dir, failure);
    }
    catch (...)
    {
        return false; // only an allocation while joining the names can throw
    }
}

std::unique_ptr<SingerSourceBank> loadBankDirectory(const std::string& dir, std::string& error,
                                                    const std::function<bool()>& cancelled)
{
    // bad_alloc derives from std::exception, so its handler must stand first. A partly built bank
    // is released by its unique_ptr during unwinding.
    try
    {
        return loadDirectory(dir, error, cancelled);
    }
    catch (const std::bad_alloc&)
    {
        error = "not enough memory to load the bank in " + dir;
    }
    catch (const std::exception& e)
    {
        error = "cannot load the bank in " + dir + ": " + e.what();
    }
    catch (...)
    {
        error = "cannot load the bank in " + dir;
    }
    return nullptr;
}

} // namespace torvalune
