/*
 * Reads the process environment and turns it into absolute folder paths and bounded numbers.
 * Folder requests go through the XDG variables first and fall back to a path under the home
 * folder, which itself falls back from HOME to the password database and then to "/". Relative
 * values are passed over on these routes, so the result does not depend on the current folder.
 */
#include "platform/Environment.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace torvalune::platform {
namespace {

bool isAbsolute(const std::string& path)
{
    return !path.empty() && path.front() == '/';
}

std::string homeFolder()
{
    if (auto home = environmentVariable("HOME"); home && isAbsolute(*home))
        return *home;
    // Reached when HOME is unset, empty or relative; the entry is that of the effective user.
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr
        && isAbsolute(pw->pw_dir))
        return pw->pw_dir;
    return "/";
}

std::string joinPath(const std::string& base, std::string_view leaf)
{
    // Keeps a base that ends in a slash, such as the root, from gaining a second one: "/" and
    // "Music" give "/Music".
    if (!base.empty() && base.back() == '/')
        return base + std::string(leaf);
    return base + "/" + std::string(leaf);
}

std::string xdgBase(std::string_view variable, std::string_view fallbackUnderHome)
{
    if (auto value = environmentVariable(variable); value && isAbsolute(*value))
        return *value;
    return joinPath(homeFolder(), fallbackUnderHome);
}

// Looks a user folder up as xdg-user-dirs does: the variable itself, then the line
// NAME="$HOME/..." or NAME="/abs/..." in user-dirs.dirs.
std::string xdgUserFolder(std::string_view variable, std::string_view fallbackUnderHome)
{
    if (auto value = environmentVariable(variable); value && isAbsolute(*value))
        return *value;

    const std::string home = homeFolder();
    std::ifstream in(joinPath(xdgBase("XDG_CONFIG_HOME", ".config"), "user-dirs.dirs"));
    std::string line;
    const std::string prefix = std::string(variable) + "=\"";
    while (std::getline(in, line))
    {
        // The prefix must start the line and includes the opening quote, so commented-out lines
        // and longer variable names do not match.
        if (line.rfind(prefix, 0) != 0)
            continue;
        const std::size_t close = line.find('"', prefix.size());
        if (close == std::string::npos)
            break;
        std::string path = line.substr(prefix.size(), close - prefix.size());
        // With home "/home/u", "$HOME/Music" loses its first five characters and becomes
        // "/home/u/Music".
        if (path.rfind("$HOME", 0) == 0)
            path = home + path.substr(5);
        // A folder that resolves to home itself means "not configured".
        if (isAbsolute(path) && path != home && path != home + "/")
            return path;
        // The first matching line decides: if its path is unusable, later lines are not tried and
        // the fallback applies.
        break;
    }
    return joinPath(home, fallbackUnderHome);
}

} // namespace

std::optional<std::string> environmentVariable(std::string_view name)
{
    const std::string key(name);
    // Copied at once, because the returned pointer refers to the environment's own storage, which
    // a later change may invalidate.
    if (const char* value = std::getenv(key.c_str()); value != nullptr)
        return std::string(value);
    return std::nullopt;
}

std::string knownFolder(KnownFolder folder)
{
    switch (folder)
    {
        case KnownFolder::LocalAppData: return xdgBase("XDG_DATA_HOME", ".local/share");
        case KnownFolder::RoamingAppData: return xdgBase("XDG_CONFIG_HOME", ".config");
        case KnownFolder::CommonProgramFiles: return "/usr/local/lib";
        case KnownFolder::Music: return xdgUserFolder("XDG_MUSIC_DIR", "Music");
        case KnownFolder::Documents: return xdgUserFolder("XDG_DOCUMENTS_DIR", "Documents");
    }
    // Reached only for a value outside the enumerators.
    return homeFolder();
}

std::string folderVariable(std::string_view name)
{
    const auto value = environmentVariable(name);
    if (value && !value->empty())
        return *value;
    if (name == "LOCALAPPDATA")
        return knownFolder(KnownFolder::LocalAppData);
    if (name == "APPDATA")
        return knownFolder(KnownFolder::RoamingAppData);
    if (name == "CommonProgramFiles")
        return knownFolder(KnownFolder::CommonProgramFiles);
    // Other names end here, where a set but empty variable and an absent one both give "".
    return value.value_or("");
}

double switchNumber(const char* text, double lo, double hi, double fallback) noexcept
{
    const double value = std::atof(text);
    // NaN is tested first because clamp's comparisons with it are all false and would let it
    // through. With limits 0 and 10, "12" gives 10; lo must not exceed hi.
    return std::isnan(value) ? fallback : std::clamp(value, lo, hi);
}

} // namespace torvalune::platform
