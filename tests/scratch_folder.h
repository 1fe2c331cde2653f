// scratch_folder.h: a test fixture with a fresh folder under /tmp, removed afterwards, and the
// run options cleared for the test and put back after it.
#ifndef QV_TESTS_SCRATCH_FOLDER_H
#define QV_TESTS_SCRATCH_FOLDER_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/console.h"

class ScratchFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qv_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        savedOptions = upd_options;
        upd_options = RunOptions{};
    }
    void TearDown() override
    {
        upd_options = savedOptions;
        std::filesystem::remove_all(folder);
    }

    std::string folder;       // absolute path of this test's folder
    RunOptions savedOptions;  // the options as they were before the test
};

#endif
