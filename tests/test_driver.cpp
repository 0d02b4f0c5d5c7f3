// The command line: usage, name derivation and the files left behind.
#include <gtest/gtest.h>

#include "run_program.h"

TEST(Driver, NoArgumentPrintsUsageAndExitsOne)
{
    for (program which : {program::gorv, program::gorvppm}) {
        run_result r = run_program(which, {}, {});
        EXPECT_EQ(r.exit_status, 1);
        ASSERT_EQ(r.stderr_lines.size(), 1u);
        EXPECT_EQ(r.stderr_lines[0], "ERROR: Usage: gorv filename[.png].");
        EXPECT_TRUE(r.files.empty());
    }
}
