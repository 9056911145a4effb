// loadBankDirectory over a folder tree made from the input: a list of files, each a name line
// ("sub/manifest.json"), a line with its size in bytes, then that many bytes. Names are kept to
// letters, digits, '.', '_', '-' and '/', without empty or ".." components, so the tree stays
// inside the scratch folder.

#include "banks/BankChecks.h"
#include "banks/BankDirectoryLoader.h"

#include <charconv>
#include <cstddef>
#include <cstdint>

namespace {

// Judges a name by its components, since a test of the characters alone would let ".." through.
bool acceptableName(std::string_view name)
{
    if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/')
        return false;
    std::size_t componentStart = 0;
    // Runs one step past the last character so that the final component is checked like those
    // ended by '/'. For "a/../b", "a" passes at i = 1 and ".." is refused at i = 4.
    for (std::size_t i = 0; i <= name.size(); ++i)
    {
        if (i == name.size() || name[i] == '/')
        {
            const std::string_view component = name.substr(componentStart, i - componentStart);
            if (component.empty() || component == "." || component == "..")
                return false;
            componentStart = i + 1;
            continue;
        }
        const char c = name[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
                           || c == '_' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    const std::filesystem::path root = fuzz::scratchFolder() / "banks";
    std::error_code ec;
    // Files left by the previous input would otherwise mix with this one's and make a failure
    // impossible to repeat.
    std::filesystem::remove_all(root, ec);
    std::filesystem::create_directories(root);

    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (int files = 0; files < 16 && !rest.empty(); ++files)
    {
        const std::size_t nameEnd = rest.find('\n');
        if (nameEnd == std::string_view::npos)
            break;
        const std::string_view name = rest.substr(0, nameEnd);
        rest.remove_prefix(nameEnd + 1);
        const std::size_t sizeEnd = rest.find('\n');
        if (sizeEnd == std::string_view::npos)
            break;
        std::size_t bytes = 0;
        const auto parsed = std::from_chars(rest.data(), rest.data() + sizeEnd, bytes);
        // The whole line must be a number that fits: "12x" or an overflowing size ends the list,
        // because the start of the next entry is then unknown.
        if (parsed.ec != std::errc() || parsed.ptr != rest.data() + sizeEnd)
            break;
        rest.remove_prefix(sizeEnd + 1);
        // A size beyond the end is cut to what is left, so a truncated last file is still written.
        bytes = std::min(bytes, rest.size());
        const std::string_view content = rest.substr(0, bytes);
        rest.remove_prefix(bytes);
        // Tested only after the content has been consumed, so a refused name skips its own entry
        // and the next one still starts in the right place.
        if (!acceptableName(name))
            continue;
        std::filesystem::create_directories((root / name).parent_path(), ec);
        // Entries can collide: after a file "a", the folder for "a/b" cannot be made, and a name
        // may already be a folder. Such entries are skipped, while a repeated file name overwrites
        // the earlier content.
        if (!ec && !std::filesystem::is_directory(root / name, ec))
            fuzz::writeFile(root / name, content);
    }

    std::string error;
    int asked = 0;
    // The callback answers false eight times and true from the ninth call on, so longer loads also
    // meet a changed answer.
    const std::unique_ptr<SingerSourceBank> bank =
        loadBankDirectory(root.string(), error, [&asked] { return ++asked > 8; });
    if (bank == nullptr)
    {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    fuzz::checkBank(*bank);
    return 0;
}
