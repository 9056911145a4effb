// The model on the real ONNX Runtime, on the CPU, with the small models the setup fixture writes.
#include "ai/onnx/OnnxModel.h"

#include "ai/AiModel.h"
#include "ai/AiTestSupport.h"
#include "ai/hash/Sha256.h"
#include "ai/onnx/OnnxRuntime.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace torvalune::studio {
namespace {

// Fills output buffers before a run: a value that still equals it afterwards was not written. The
// expected outputs here are positive, so none can be mistaken for it.
constexpr float untouched = -777.0f;

// Clears the device and profile settings before each test and loads models by name from the test
// model folder. Tests that need another setting change env_ before they call load.
class OnnxModelTest : public testing::Test
{
protected:
    void SetUp() override
    {
        env_.set("TORVALUNE_AI_CPU", std::nullopt);
        env_.set("TORVALUNE_AI_PROFILE", std::nullopt);
    }

    // Loads with the cached runtime chosen; the runtime is bound by the first load of the process.
    std::unique_ptr<AiModel> load(const std::string& name, std::string& error)
    {
        test::ScopedEnvironment env;
        env.set("TORVALUNE_ORT_DIR", test::ortLibraryFolder());
        auto model = loadAiModel(test::aiTestModels(), name, error);
        // ASSERT_ macros return void and cannot stand in a function that returns a pointer. A
        // failed load comes back as null, and callers stop with ASSERT_TRUE before they use the
        // model.
        EXPECT_TRUE(model) << error;
        return model;
    }

    test::ScopedEnvironment env_;
};

TEST_F(OnnxModelTest, AMissingModelIsReportedEvenWithoutARuntime)
{
    test::TempFolder empty{"torvalune-no-model"};
    test::ScopedEnvironment env;
    env.set("TORVALUNE_ORT_DIR", empty.str());
    env.set("CommonProgramFiles", empty.str());
    // The runtime stays bound for the whole process, so an earlier test may have loaded it
    // already. The test compares with this state instead of expecting false.
    const bool loadedBefore = ortLoaded();
    std::string error;
    EXPECT_EQ(loadAiModel(empty.str(), "sing", error), nullptr);
    EXPECT_EQ(error, empty.str() + "/sing.onnx is missing");
    // A link to an endless device is not a model file: the runtime never reads it.
    std::filesystem::create_symlink("/dev/zero", empty.pathFor("zero.onnx"));
    EXPECT_EQ(loadAiModel(empty.str(), "zero", error), nullptr);
    EXPECT_EQ(error, empty.str() + "/zero.onnx is not a regular file");
    // The file check comes first: the runtime was not looked for.
    EXPECT_EQ(ortLoaded(), loadedBefore);
    // Only while nothing has been bound does an empty load error show that no search was tried.
    if (!loadedBefore)
    {
        EXPECT_EQ(ortLoadError(), "");
    }
}

TEST_F(OnnxModelTest, FixedDimensionGivesOnlyDeclaredPositiveSizes)
{
    std::string error;
    const auto model = load("scaled", error);
    ASSERT_TRUE(model);
    struct Row
    {
        const char* input;
        int axis;
        std::int64_t expected;
    };
    // Zero means no fixed size, whatever the cause: a dynamic axis, an axis outside 0..2, or an
    // input name the model lacks. The features input is declared as 1, dynamic, 4, hence 1, 0, 4.
    const Row rows[] = {
        {"features", 0, 1}, {"features", 1, 0},  // dynamic
        {"features", 2, 4}, {"features", 3, 0},  // beyond the rank
        {"features", -1, 0}, {"count", 0, 1}, {"nothing", 0, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(model->fixedDimension(row.input, row.axis), row.expected) << row.input << " axis " << row.axis;

    EXPECT_TRUE(std::regex_match(model->identity(), std::regex("onnx [0-9a-f]{32}"))) << model->identity();
    EXPECT_EQ(model->identity(), "onnx " + modelFileIdentity(test::aiTestModels() + "/scaled.onnx"));
}

TEST_F(OnnxModelTest, RunsFloatAndIntInputsAndReportsWhatItWrote)
{
    std::string error;
    const auto model = load("scaled", error);
    ASSERT_TRUE(model);
    const std::vector<float> features = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}; // three frames
    const std::int32_t count = 3;
    // AiInput holds pointers, so features and count must outlive the runs. The shape 1 x 3 x 4
    // accounts for all 12 floats, and the last member is true for the int32 input and false for
    // floats.
    const std::vector<AiInput> inputs = {{"features", features.data(), {1, 3, 4}, false},
                                         {"count", &count, {1}, true}};
    struct Row
    {
        const char* what;
        std::size_t capacity;
        std::size_t written;
    };
    const Row rows[] = {
        {"exactly the output", 12, 12},
        {"an output longer than the capacity is cut", 5, 5},
        {"a shorter output leaves the tail alone", 20, 12},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        // Longer than the largest capacity, 20, so a write past the capacity shows up too. With
        // capacity 5, out[0] to out[4] become 3 to 15 and the other 19 keep the marker.
        std::vector<float> out(24, untouched);
        std::size_t written = 99;
        ASSERT_TRUE(model->run(inputs, "scaled", out.data(), row.capacity, written, error)) << error;
        EXPECT_EQ(written, row.written);
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i], i < row.written ? 3.0f * features[i] : untouched) << i;
    }
}

TEST_F(OnnxModelTest, AnIntegerOutputIsRefused)
{
    std::string error;
    const auto model = load("int_output", error);
    ASSERT_TRUE(model);
    const float x[2] = {1.5f, 2.5f};
    float out[2] = {untouched, untouched};
    std::size_t written = 99;
    EXPECT_FALSE(model->run({{"x", x, {2}, false}}, "y", out, 2, written, error));
    EXPECT_EQ(error, "unexpected output type");
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(out[0], untouched);
}

TEST_F(OnnxModelTest, ANonFiniteValueFailsOnTheCpuAndTheModelStaysThere)
{
    std::string error;
    auto model = load("nan_tail", error);
    ASSERT_TRUE(model);
    const float x[3] = {1, 2, 3};
    const std::vector<AiInput> inputs = {{"x", x, {3}, false}};
    std::vector<float> out(4, untouched);
    std::size_t written = 0;

    // The NaN lies beyond the capacity: only what is copied is checked.
    ASSERT_TRUE(model->run(inputs, "y", out.data(), 3, written, error)) << error;
    EXPECT_EQ(written, 3u);
    EXPECT_THAT(out, testing::ElementsAre(1, 2, 3, untouched));

    for (int attempt = 0; attempt < 2; ++attempt)
    {
        error.clear();
        // Capacity 4 takes in the NaN that capacity 3 left out. The second attempt must fail in
        // the same way, with written back at zero each time.
        EXPECT_FALSE(model->run(inputs, "y", out.data(), 4, written, error));
        EXPECT_EQ(error, "the model sang a non-finite value on CPU");
        EXPECT_EQ(written, 0u);
    }
    EXPECT_EQ(dynamic_cast<OnnxModel&>(*model).deviceInUse(), "CPU");
}

TEST_F(OnnxModelTest, AnAdapterTheRuntimeCannotServeIsSkippedForTheCpu)
{
    const test::ScopedGraphicsAdapters adapters({{"Test Adapter", 8ull << 30, false, true}});
    env_.set("TORVALUNE_AI_PROFILE", "1");
    testing::internal::CaptureStderr();
    std::string error;
    const auto model = load("scaled", error);
    // Ends the capture before the first ASSERT, which could leave the test early with stderr still
    // redirected.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(dynamic_cast<OnnxModel&>(*model).deviceInUse(), "CPU");
    EXPECT_THAT(log, testing::HasSubstr("AI model: Test Adapter skipped ("));
    EXPECT_THAT(log, testing::ContainsRegex("AI model .*/scaled\\.onnx on CPU \\(ready in [0-9]+\\.[0-9] s\\)\n"));
}

TEST(ModelFileIdentityTest, HashesTheWholeFileInPieces)
{
    test::TempFolder folder{"torvalune-identity"};
    // Five bytes past 1 MiB, so reading in 1 MiB pieces ends with a short one.
    std::string bytes(1'048'576 + 5, '\0');
    // The period 251 does not divide 1,048,576: the byte at that index is 149, not 0, so a piece
    // read twice or out of place would change the hash.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i % 251);
    const std::string path = folder.write("model.onnx", bytes).string();
    Sha256 whole;
    whole.update(bytes.data(), bytes.size());
    EXPECT_EQ(modelFileIdentity(path), whole.hex(16));
    EXPECT_EQ(modelFileIdentity(folder.pathFor("absent.onnx")), "e3b0c44298fc1c149afbf4c8996fb924");
}

} // namespace
} // namespace torvalune::studio
