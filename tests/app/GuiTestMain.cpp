// main() of the GUI test programs: GoogleTest inside a running wxApp, so that
// real GTK widgets, modal loops and socket events behave as in the program.
// wx assertions become test failures instead of windows that would block.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/log.h>

#include "SkipStatus.h"

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str(), line) << "wx assertion in " << func.utf8_str() << ": "
                                          << cond.utf8_str() << " " << msg.utf8_str();
}

class GuiTestApp : public wxApp {
public:
    bool OnInit() override {
        wxSetAssertHandler(FailOnAssert);
        wxLog::EnableLogging(false);
        return true;
    }
    int OnRun() override { return TestProgramStatus(RUN_ALL_TESTS()); }
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(GuiTestApp);

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return wxEntry(argc, argv);
}
