#include "MainApp.h"

#include "BackgroundJob.h"
#include "Desktop.h"
#include "MainDialog.h"

wxIMPLEMENT_APP(MainApp);

bool MainApp::OnInit() {
    // The base class would parse the command line; arguments are ignored.
    UseDesktopLanguage();
    return true;
}

int MainApp::OnRun() {
    // The main window is the whole program. Running it here rather than in
    // OnInit lets the process end with status 0 instead of wx's failed-start
    // status.
    {
        MainDialog dialog(nullptr);
        dialog.ShowModal();
    }
    // A send window closed while its lists were read leaves a worker that
    // stops within 64 KiB, and one closed while the server's name was looked
    // up one that ends with the resolver's answer: wxWidgets must outlive
    // both.
    BackgroundJob::WaitForAll();
    return 0;
}
