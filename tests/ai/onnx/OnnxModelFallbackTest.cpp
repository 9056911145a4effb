// The device order and fall-back rules of the model, through a session backend that fails where
// the test says.
#include "ai/onnx/OnnxModel.h"

#include "ai/AiTestSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace torvalune::studio {
namespace {

constexpr std::uint64_t GiB = 1ull << 30;

// What one device does. Run numbers count the runs on that device from 0 (an adapter's 0 is its
// test run); -1 never.
struct DevicePlan
{
    // createSession throws, so the device never gets as far as a test run.
    bool failSession = false;
    // Every run with this number or a higher one throws. With 1, an adapter passes its test run
    // and fails its first real one.
    int failRunsFrom = -1;
    // From this run on the call succeeds, but its last output value is NaN.
    int nanRunsFrom = -1;
};

struct RunRecord
{
    std::int32_t adapterIndex;
    // A copy, so it can still be compared after the caller's buffer is gone.
    std::vector<float> input;
};

// Plays the runtime for the model under test: sessions echo their input unless the device's plan
// says otherwise, and each run is recorded here. Sessions keep a reference to this object and read
// the plans at every run, so it must outlive the models opened on it.
class TestBackend final : public SessionBackend
{
public:
    // A device without an entry gets a default plan on first lookup and simply works.
    std::map<std::int32_t, DevicePlan> plans; // by adapter index, -1 for the CPU
    int environmentFailures = 0;              // creations to fail before one succeeds

    // Counts attempts, failed ones included.
    int environments = 0;
    // Counts attempts too, but only those that got past the environment.
    int sessions = 0;
    // In the order the runs happened, across all devices; runs that go on to fail are included.
    std::vector<RunRecord> runs;
    std::atomic<int> inFlight{0};
    std::atomic<int> mostInFlight{0};

    std::unique_ptr<BackendSession> createSession(const std::string&, const AiDevice& device) override
    {
        // Comes first, so a failing environment throws before a session is counted or a plan
        // looked up.
        ensureEnvironment();
        ++sessions;
        if (plans[device.adapterIndex].failSession)
            throw AiRuntimeError("no session on " + device.name);
        return std::make_unique<Session>(*this, device.adapterIndex);
    }

private:
    class Session final : public BackendSession
    {
    public:
        Session(TestBackend& backend, std::int32_t adapterIndex) : backend_(backend), adapterIndex_(adapterIndex) {}

        ModelIoInfo readIoInfo() override { return {{"x"}, {{-1, 4}}, {false}, "y"}; }

        BackendOutput run(const std::vector<AiInput>& inputs, const std::string&) override
        {
            // The count goes up on entry and down after the yield, which gives another thread the
            // chance to enter. A second run inside this stretch would raise the maximum to 2. The
            // decrement comes before the throw below, so a failing run leaves the count balanced.
            const int now = ++backend_.inFlight;
            backend_.mostInFlight = std::max(backend_.mostInFlight.load(), now);
            const auto* x = static_cast<const float*>(inputs.at(0).data);
            const std::size_t count = static_cast<std::size_t>(inputs[0].shape[0] * inputs[0].shape[1]);
            backend_.runs.push_back({adapterIndex_, std::vector<float>(x, x + count)});
            std::this_thread::yield();
            --backend_.inFlight;

            const DevicePlan& plan = backend_.plans[adapterIndex_];
            // Numbered per session, so a device opened again starts at 0.
            const int number = runsHere_++;
            if (plan.failRunsFrom >= 0 && number >= plan.failRunsFrom)
                throw AiRuntimeError("run failed");
            auto values = std::make_shared<std::vector<float>>(x, x + count);
            // Only the last value is spoilt, so a check that looks at the first values alone would
            // miss it.
            if (plan.nanRunsFrom >= 0 && number >= plan.nanRunsFrom)
                values->back() = std::numeric_limits<float>::quiet_NaN();
            // The output points into the vector, and the shared pointer beside it keeps that
            // memory alive for as long as the caller holds the result.
            return {true, values->data(), values->size(), values};
        }

    private:
        TestBackend& backend_;
        const std::int32_t adapterIndex_;
        int runsHere_ = 0;
    };

    void createEnvironment() override
    {
        ++environments;
        if (environmentFailures > 0)
        {
            --environmentFailures;
            throw AiRuntimeError("no environment");
        }
    }
};

// Gives each test two adapters and its own backend. Both variables are cleared first, so that
// settings on the developer's machine cannot change the device order.
class OnnxModelFallbackTest : public testing::Test
{
protected:
    void SetUp() override
    {
        env_.set("TORVALUNE_AI_CPU", std::nullopt);
        env_.set("TORVALUNE_AI_PROFILE", std::nullopt);
    }

    std::unique_ptr<OnnxModel> open(std::string& error)
    {
        // The backend never reads the file, so its text need not be a model. It does decide the
        // identity, which is the start of the SHA-256 digest of "abc".
        return openOnnxModel(folder_.write("sing.onnx", "abc").string(), "sing", backend_, error);
    }

    bool run(OnnxModel& model, const std::vector<float>& x, std::vector<float>& out, std::string& error)
    {
        std::size_t written = 0;
        const bool ok = model.run({{"x", x.data(), {1, static_cast<std::int64_t>(x.size())}, false}}, "y", out.data(),
                                  out.size(), written, error);
        // A failed run must report nothing written; a good one reports the values that fit in out.
        EXPECT_EQ(written, ok ? std::min(x.size(), out.size()) : 0u);
        return ok;
    }

    test::ScopedEnvironment env_;
    test::TempFolder folder_{"torvalune-fallback"};
    TestBackend backend_;
    // Card A has more memory and is tried first, then Card B with index 1, then the CPU.
    test::ScopedGraphicsAdapters adapters_{{{"Card A", 8 * GiB, false, true}, {"Card B", 4 * GiB, false, true}}};
};

TEST_F(OnnxModelFallbackTest, OpensTheFirstDeviceThatWorks)
{
    struct Row
    {
        const char* what;
        std::map<std::int32_t, DevicePlan> plans;
        std::optional<std::string> cpuOnly;
        const char* device;          // nullptr: the load fails
        const char* error;           // the load's error text
        std::size_t runs;            // test runs made
    };
    // The last column counts the test runs. When A fails its own, B still needs one, which makes
    // 2. The CPU gets none, so two adapters without sessions give 0. In the final row only A gets
    // as far as a run, and the error comes from the CPU, the last device tried.
    const Row rows[] = {
        {"a failing test run is skipped without an error", {{0, {false, 0, -1}}}, std::nullopt, "Card B", "", 2},
        {"a non-finite test run is skipped", {{0, {false, -1, 0}}}, std::nullopt, "Card B", "", 2},
        {"adapters without a session leave the CPU", {{0, {true}}, {1, {true}}}, std::nullopt, "CPU", "", 0},
        {"TORVALUNE_AI_CPU means no test run at all", {}, "", "CPU", "", 0},
        {"the last runtime message names the failure",
         {{0, {false, 0, -1}}, {1, {true}}, {-1, {true}}}, std::nullopt, nullptr,
         "sing could not be loaded: no session on CPU", 1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        test::ScopedEnvironment env;
        env.set("TORVALUNE_AI_CPU", row.cpuOnly);
        backend_.plans = row.plans;
        // The backend serves all rows, so the records of the row before must go.
        backend_.runs.clear();
        std::string error;
        const auto model = open(error);
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(backend_.runs.size(), row.runs);
        if (row.device == nullptr)
        {
            EXPECT_EQ(model, nullptr);
            continue;
        }
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->deviceInUse(), row.device);
        // The first 32 hex digits of the digest of the file's contents, the same whichever device
        // was chosen.
        EXPECT_EQ(model->identity(), "onnx ba7816bf8f01cfea414140de5dae2223");
    }
}

TEST_F(OnnxModelFallbackTest, ARunFailureOnAnAdapterRunsTheSameInputsOnTheNextDevice)
{
    backend_.plans = {{0, {false, 1, -1}}, {1, {false, -1, 1}}}; // A fails its first real run, B sings a NaN
    std::string error;
    const auto model = open(error);
    ASSERT_NE(model, nullptr) << error;
    ASSERT_EQ(model->deviceInUse(), "Card A");

    const std::vector<float> x = {0.5f, 1.5f, 2.5f, 3.5f};
    std::vector<float> out(4, 0.0f);
    ASSERT_TRUE(run(*model, x, out, error)) << error;
    // B's run ended in a NaN, so matching values show that the result is the CPU's.
    EXPECT_EQ(out, x);
    EXPECT_EQ(model->deviceInUse(), "CPU");

    // A's test run, A's real run, B's test run, B's NaN run, then the CPU with the same inputs.
    ASSERT_EQ(backend_.runs.size(), 5u);
    const std::int32_t order[] = {0, 0, 1, 1, -1};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(backend_.runs[i].adapterIndex, order[i]) << i;
    // Only the real runs are compared with x; the two test runs use inputs of the model's own
    // choosing.
    EXPECT_EQ(backend_.runs[1].input, x);
    EXPECT_EQ(backend_.runs[3].input, x);
    EXPECT_EQ(backend_.runs[4].input, x);
}

TEST_F(OnnxModelFallbackTest, TheCpuFailsInPlaceAndASpentModelFailsAtOnce)
{
    // A passes its test run and fails the first real one, B has no session, and the CPU produces a
    // NaN from its first run.
    backend_.plans = {{0, {false, 1, -1}}, {1, {true}}, {-1, {false, -1, 0}}};
    std::string error;
    const auto model = open(error);
    ASSERT_NE(model, nullptr) << error;
    const std::vector<float> x = {1, 2, 3, 4};
    std::vector<float> out(4);

    EXPECT_FALSE(run(*model, x, out, error));
    EXPECT_EQ(error, "the model sang a non-finite value on CPU");
    // Unlike an adapter, the CPU stays in use after a failed run.
    EXPECT_EQ(model->deviceInUse(), "CPU");

    // Spend the CPU as well: a session that cannot run at all.
    backend_.plans = {{0, {false, 1, -1}}, {1, {true}}, {-1, {true}}};
    const auto spent = open(error);
    // Opening still succeeds because A passes its test run; the lack of other devices shows only
    // once a real run fails.
    ASSERT_NE(spent, nullptr) << error;
    error.clear();
    EXPECT_FALSE(run(*spent, x, out, error));
    EXPECT_EQ(error, "the AI singers could not run on any device");
    EXPECT_EQ(spent->deviceInUse(), "");

    // Noted so that the next call can be shown to fail without a new session or run: the model
    // does not start over with the devices.
    const std::size_t runs = backend_.runs.size();
    const int sessions = backend_.sessions;
    error.clear();
    EXPECT_FALSE(run(*spent, x, out, error));
    EXPECT_EQ(error, "the AI singers could not run on any device");
    EXPECT_EQ(backend_.runs.size(), runs);
    EXPECT_EQ(backend_.sessions, sessions);
}

TEST_F(OnnxModelFallbackTest, ModelsShareOneEnvironmentAndAFailedOneIsMadeAgain)
{
    // With only the CPU, each open needs one session and no test run, which keeps the counts below
    // simple.
    env_.set("TORVALUNE_AI_CPU", "1");
    backend_.environmentFailures = 1;
    std::string error;
    EXPECT_EQ(open(error), nullptr);
    EXPECT_EQ(error, "sing could not be loaded: no environment");

    error.clear();
    const auto first = open(error);
    const auto second = open(error);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(error, "");
    // One failed attempt and one that worked; the second model uses the environment made for the
    // first. The failed open is missing from the session count because it stopped before that
    // point.
    EXPECT_EQ(backend_.environments, 2);
    EXPECT_EQ(backend_.sessions, 2);
}

TEST_F(OnnxModelFallbackTest, RunsOfOneModelNeverOverlap)
{
    std::string error;
    const auto model = open(error);
    ASSERT_NE(model, nullptr) << error;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            const std::vector<float> x = {1, 2, 3, 4};
            std::vector<float> out(4);
            std::string runError;
            for (int i = 0; i < 50; ++i)
            {
                std::size_t written = 0;
                if (!model->run({{"x", x.data(), {1, 4}, false}}, "y", out.data(), 4, written, runError))
                    ++failures;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    // Read after the joins, when all 200 runs are over. Exactly 1 means that runs took place and
    // no two were inside the backend at once.
    EXPECT_EQ(backend_.mostInFlight, 1);
}

} // namespace
} // namespace torvalune::studio
