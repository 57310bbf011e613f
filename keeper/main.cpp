// velmo_sign_server_keeper: keeps the local signing server running in the active user's
// session. Run by systemd (or by hand with --service); from a command prompt it ends at once.
#include "keeper/keeper.h"

int main() {
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(keeper::kServiceName), ServiceMain}, {nullptr, nullptr}};
  (void)StartServiceCtrlDispatcherA(table);
  return 0;
}
