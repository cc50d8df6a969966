// The executable's entry: exit statuses, usage, information courses.
#include "build_config.h"
#include "test_env.h"

#include <gtest/gtest.h>

namespace {

int RunUpdate(const std::vector<std::string> &args, std::string *out)
{
    std::vector<std::string> full = {UPDATE_TEST_BIN};
    full.insert(full.end(), args.begin(), args.end());
    return testenv::RunProgram(full, out);
}

const char *USAGE_HEAD = "Update " UPDATE_TOOL_VERSION "\nupdate software of device.\n\n";

} // namespace

TEST(Entry, ExitStatusesOfTheInformationCourses)
{
    struct {
        std::vector<std::string> args;
        int iExit;
        bool bUsage;
    } cases[] = {
        {{}, 255, true},
        {{"-h"}, 0, true},
        {{"-help"}, 0, true},
        {{"-local", "/mnt", "-loop"}, 0, true}, // -loop without a component prints the usage
        {{"-fix", "1"}, 0, false},
        {{"-fix", "0"}, 0, false},
        {{"update", "-h"}, 0, true}, // the applet name "update" runs the update applet again
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(RunUpdate(c.args, &out), c.iExit) << testing::PrintToString(c.args);
        EXPECT_EQ(out.rfind(USAGE_HEAD, 0) == 0, c.bUsage) << out;
        if (!c.bUsage) {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(Entry, BrokenCountRuleEndsWithoutAnUpdate)
{
    // Two words after -tftp: the count rule sends the run to the delegation course, which fails.
    std::string out;
    EXPECT_NE(RunUpdate({"-tftp", "1.2.3.4"}, &out), 0);
    EXPECT_TRUE(testenv::StandinCalls().empty()) << "nothing may be stopped or rebooted";
}

TEST(Entry, AppletNamesDispatchWithTheShiftedVector)
{
    // The applet sees its own name as the first element: flashcp's usage names it.
    std::string out;
    EXPECT_EQ(RunUpdate({"flashcp", "-h"}, &out), 1);
    EXPECT_EQ(out, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n");
    // flash_eraseall takes the word after its name as the device.
    testenv::WriteFile("/tmp/not-a-device", "x");
    EXPECT_EQ(RunUpdate({"flash_eraseall", "/tmp/not-a-device"}, &out), 1);
    EXPECT_EQ(out, "update: /tmp/not-a-device: not a char device\n");
}
