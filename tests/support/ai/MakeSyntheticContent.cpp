// Writes the build tree's synthetic content.cvw once; the CTest set-up fixture of the ai tests.
#include "support/ai/SyntheticContent.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <content.cvw>\n", argv[0]);
        return 2;
    }
    if (std::filesystem::exists(argv[1]))
        return 0;
    std::string error;
    if (!torvalune::test::writeSyntheticContentFile(argv[1], torvalune::test::kSyntheticContentSeed, error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
