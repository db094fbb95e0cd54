// What the desktop asks of the program's windows beyond their controls: the
// desktop's language for the toolkit's own texts, the program's icon, and
// what a screen reader says for a control: its name, its description and
// the caption it is labelled by (set on the control's ATK object, which
// GTK puts on the accessibility bus).
//
// GTK's file chooser, its stock buttons and wxWidgets' own messages speak the
// desktop's language, as every other program of the session does; the
// program's own texts are German whatever it is. Nothing that goes on the
// wire depends on the locale: the message, the envelope and the commands are
// made byte for byte alike under any of them.
#pragma once

class wxMessageDialog;
class wxString;
class wxTopLevelWindow;
class wxWindow;

// Takes the locale and the toolkit's translations from the environment
// (LANG, LC_ALL, LANGUAGE). Once, at the start, before any window.
void UseDesktopLanguage();

// The program's icon, in every size it has, for the title bar, the task bar
// and the window switcher.
void SetProgramIcon(wxTopLevelWindow& window);

// The name a screen reader says for control, as it says a button's label:
// the field's label without its colon ("SMTP Server"), or the group a list
// stands in ("Dateianhänge").
void SetAccessibleName(wxWindow& control, const wxString& name);

// What it says after the name and the role: for controls of the same name,
// what tells them apart (the group of a "Datei hinzufügen" button).
void SetAccessibleDescription(wxWindow& control, const wxString& description);

// Ties a value to the caption beside it (the "5.083" of "Anzahl gültiger
// eMail Adressen:"), both ways: the value is labelled by the caption, the
// caption is the label for the value.
void SetLabelledBy(wxWindow& value, wxWindow& caption);

// Ends a message box that is open, as its close box does: its ShowModal
// returns wxID_CANCEL. The box runs GTK's own loop, which wxWidgets' EndModal
// cannot end. Called from inside that loop, by a handler it runs.
void EndMessageBox(wxMessageDialog& box);
