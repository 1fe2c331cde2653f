// When a run that ends waits for a key before its console window closes: only a window the
// updater alone holds (a double-click), never for a launcher (-auto, -silent), an interrupt,
// or a fatal stop that already waited for its key.
#include <gtest/gtest.h>

#include "base/console.h"
#include "platform/platform.h"
#include "tests/stubbed/platform_stub.h"

namespace {

int soleOwner;
int SoleOwner(void) { return soleOwner; }

TEST(ConsoleWindow, HeldOnlyForAPersonWhoseWindowWouldClose)
{
    const RunOptions saved = upd_options;
    StubPlatform_Reset();
    upd_platformHooks.soleConsoleOwner = SoleOwner;
    const struct {
        const char *what;
        int sole, autoMode, status, held;
    } cases[] = {
        {"a double-clicked run that ended well", 1, 0, 0, 1},
        {"a double-clicked run that failed", 1, 0, 3, 1},
        {"a run started from a console", 0, 0, 0, 0},
        {"a launcher's run (-auto, -silent)", 1, 1, 3, 0},
        {"an interrupted run", 1, 0, 130, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        soleOwner = c.sole;
        upd_options = RunOptions{};
        upd_options.autoMode = c.autoMode;
        EXPECT_EQ(UPD_HoldsWindowAtEnd(c.status), c.held);
    }
    upd_options = saved;
    StubPlatform_Reset();
}

} // namespace
