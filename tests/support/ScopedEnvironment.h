#pragma once

#include "platform/Environment.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvalune::test {

// Sets or clears environment variables for one test and puts the old values back when it goes.
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    ~ScopedEnvironment()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            apply(it->first, it->second);
    }

    // nullopt unsets the variable.
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        saved_.emplace_back(name, platform::environmentVariable(name));
        apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace torvalune::test
