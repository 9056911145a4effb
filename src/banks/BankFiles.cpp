#include "banks/BankFiles.h"

#include "banks/JsonValue.h"

#include <cmath>
#include <filesystem>

namespace torvalune {

namespace {

std::string formatBound(double value)
{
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
    for (std::size_t i = 0; i <= name.size(); ++i)
    {
        if (i < name.size() && (name[i] == ':' || name[i] == '\0'))
            return false;
        if (i == name.size() || name[i] == '/' || name[i] == '\\')
        {
            if (name.compare(componentStart, i - componentStart, "..") == 0)
                return false;
            componentStart = i + 1;
        }
    }
    const std::filesystem::path relative(name);
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
        return false;
    path = (std::filesystem::path(dir) / relative).string();
    return true;
}

std::string numberRangeError(const std::string& context, const std::string& key, double lo, double hi)
{
    return context + ": " + key + " must be a number from " + formatBound(lo) + " to " + formatBound(hi);
}

bool readBankPosition(const JsonValue& entry, const std::string& key, const std::string& context,
                      std::int64_t& out, std::string& error)
{
    const double value = entry.number(key, 0.0);
    if (!numberWithin(value, 0.0, kMaxBankPosition))
    {
        error = numberRangeError(context, key, 0.0, kMaxBankPosition);
        return false;
    }
    out = static_cast<std::int64_t>(value);
    return true;
}

} // namespace torvalune
