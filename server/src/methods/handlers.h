// The method handlers of the dispatch table, one per row of the method list. Each takes the
// request's fields, stores its result code in the last error (except where its row stores
// it) and returns it; its output stays in the result fields for CreateResponse.
#pragma once

#include "api/field_reader.h"
#include "methods/server_methods.h"

#define SERVER_DECLARE_HANDLER(name, place, pairs, lastError, runs) int name(const api::FieldReader& fields);
SERVER_METHODS(SERVER_DECLARE_HANDLER)
#undef SERVER_DECLARE_HANDLER
