// The server's methods: the rows of the shared method list that the server serves, from
// which the handlers' declarations and the dispatch table are expanded. A row here is
// METHOD(name, place, pairs, lastError, runs) (the columns are explained with the list).
// Names are matched without regard to case; place orders the dispatch table.
#pragma once

#include "api/method_list.h"

#define SERVER_METHODS(METHOD) VYR_METHODS(SERVER_METHOD_ROW, METHOD)
#define SERVER_METHOD_ROW(METHOD, name, dispid, script, params, npPlace, runs, serverPlace, pairs, lastError) \
  SERVER_METHOD_ROW_##runs(METHOD, name, serverPlace, pairs, lastError, runs)
#define SERVER_METHOD_ROW_OnWorker(METHOD, name, place, pairs, lastError, runs) METHOD(name, place, pairs, lastError, runs)
#define SERVER_METHOD_ROW_OnLoop(METHOD, name, place, pairs, lastError, runs) METHOD(name, place, pairs, lastError, runs)
#define SERVER_METHOD_ROW_NoServer(METHOD, name, place, pairs, lastError, runs)
