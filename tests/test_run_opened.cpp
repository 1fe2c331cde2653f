// The installer that starts is the file that was checked: a file swapped in at the same path
// between the check and the start never runs. Also the sweep of temporary files left by
// killed runs, which must spare those of live runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "tests/fixtures/scratch_folder.h"

namespace {

std::string folder;

void SwapInImpostor(const char *program)
{
    std::string impostor = folder + "/impostor";
    Fixture_WriteFile(impostor, "#!/bin/sh\necho impostor > \"$(dirname \"$0\")/ran\"\n");
    chmod(impostor.c_str(), 0755);
    rename(impostor.c_str(), program);
}

class RunOpened : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = Fixture_MakeTempDir();
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override
    {
        upd_platformHooks.beforeRunOpened = NULL;
        Fixture_RemoveTree(folder);
    }
};

TEST_F(RunOpened, StartsTheCheckedFileEvenWhenThePathIsSwapped)
{
    std::string program = folder + "/setup.exe";
    std::string record = folder + "/ran";
    // The script records into a fixed place: /dev/fd paths say nothing about its folder.
    Fixture_WriteFile(program, "#!/bin/sh\necho \"checked $*\" > '" + record + "'\n");
    FILE *opened = UPD_OpenProgram(program.c_str());
    ASSERT_NE(opened, nullptr);

    upd_platformHooks.beforeRunOpened = SwapInImpostor;
    UPD_RunOpenedProgram(opened, program.c_str(), "/S", 1);
    fclose(opened);

    EXPECT_EQ(Fixture_ReadFile(record), "checked /S\n");
}

TEST_F(RunOpened, MissingProgramCannotBeOpened)
{
    EXPECT_EQ(UPD_OpenProgram((folder + "/absent.exe").c_str()), nullptr);
}

TEST_F(RunOpened, TemporaryFilesOfDeadRunsAreSweptAndLiveOnesKept)
{
    std::string target = folder + "/pak4.pak";
    // A child that has already ended stands for a killed run; this test's parent is alive.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    std::string deadTemp = target + "." + std::to_string(dead) + "-0.qvtmp";
    std::string liveTemp = target + "." + std::to_string(getppid()) + "-3.qvtmp";
    std::string otherFile = folder + "/pak44.pak." + std::to_string(dead) + "-0.qvtmp";
    for (const std::string &path : {deadTemp, liveTemp, otherFile}) Fixture_WriteFile(path, "x");

    char tempPath[260];
    FILE *temp = UPD_CreateTempBeside(target.c_str(), tempPath, sizeof tempPath);
    ASSERT_NE(temp, nullptr);
    fclose(temp);

    EXPECT_NE(access(deadTemp.c_str(), F_OK), 0) << "a dead run's file stays";
    EXPECT_EQ(access(liveTemp.c_str(), F_OK), 0) << "a live run's file was removed";
    EXPECT_EQ(access(otherFile.c_str(), F_OK), 0) << "another target's file was removed";
    EXPECT_EQ(access(tempPath, F_OK), 0);
}

}  // namespace
