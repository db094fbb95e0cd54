// The application: runs the main window modally and ends when it closes.
#pragma once

#include <wx/app.h>

class MainApp : public wxApp {
public:
    bool OnInit() override;
    int OnRun() override;
};
