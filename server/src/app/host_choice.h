// Which hosts draw the program's dialogs and tray: the scripted ones when the test
// environment names a script, the desktop when a display can be opened, the controlling
// terminal while the program runs in its foreground, and otherwise none (every dialog ends
// as cancelled).
#pragma once

#include <memory>

#include "platform/dialog_host.h"

// The test environment names a dialog or tray script (VELMO_DIALOG_SCRIPT, VELMO_TRAY_SCRIPT):
// then the platform's own choice stands (platform::dialogHost(), platform::trayHost()).
bool ScriptedHostsAsked();

// Where nothing can be shown: each dialog, message box and file-open dialog ends as
// cancelled (a message box as OK, its one safe answer) and the signing log says why, once.
std::unique_ptr<platform::DialogHost> MakeLoggingCancelHost();

// The console host (platform::makeConsoleHost()) with the signing log's line for each dialog,
// message box or file-open dialog that ends unasked because the program is out of its
// terminal's foreground.
std::unique_ptr<platform::DialogHost> MakeTerminalHost(std::unique_ptr<platform::DialogHost> console);
