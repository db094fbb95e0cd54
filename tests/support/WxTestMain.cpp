// main() of the headless test programs: GoogleTest inside an initialised
// wxBase, with wx assertions turned into test failures instead of dialogs.
#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include "SkipStatus.h"

static void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                         const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str(), line) << "wx assertion in " << func.utf8_str() << ": "
                                          << cond.utf8_str() << " " << msg.utf8_str();
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    wxInitializer init;
    if (!init.IsOk())
        return 1;
    wxSetAssertHandler(FailOnAssert);
    wxLog::EnableLogging(false);
    return TestProgramStatus(RUN_ALL_TESTS());
}
