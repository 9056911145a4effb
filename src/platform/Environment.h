#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvalune::platform {

// The process environment as the rest of the system reads it. An absent variable gives nullopt;
// a set but empty one gives "".
std::optional<std::string> environmentVariable(std::string_view name);

// The per-user and shared folders the system keeps its data in, mapped to this platform's
// equivalents:
//   LocalAppData       $XDG_DATA_HOME, else ~/.local/share
//   RoamingAppData     $XDG_CONFIG_HOME, else ~/.config
//   CommonProgramFiles /usr/local/lib
//   Music, Documents   the XDG user folders, else ~/Music and ~/Documents
// The result is always an absolute path, never the current folder.
enum class KnownFolder
{
    LocalAppData,
    RoamingAppData,
    CommonProgramFiles,
    Music,
    Documents,
};

std::string knownFolder(KnownFolder folder);

// Reads one of the folder variables "LOCALAPPDATA", "APPDATA" or "CommonProgramFiles": a set,
// non-empty variable wins; otherwise the mapped known folder. Any other name reads the plain
// environment and gives "" when it is absent.
std::string folderVariable(std::string_view name);

// A developer switch's number: `text` read as atof reads it (0 without digits), then clamped to
// lo..hi; NaN gives `fallback`, so a typing slip cannot put NaN or a huge value into the audio.
double switchNumber(const char* text, double lo, double hi, double fallback) noexcept;

} // namespace torvalune::platform
