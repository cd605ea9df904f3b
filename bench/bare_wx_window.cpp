// The peer of the client's start-up benchmark: a wxWidgets program that opens one window.
#include <wx/app.h>
#include <wx/frame.h>

class BareApp : public wxApp {
public:
    bool OnInit() override
    {
        (new wxFrame(nullptr, wxID_ANY, "Bare wxWidgets window"))->Show();
        return true;
    }
};

wxIMPLEMENT_APP(BareApp);
