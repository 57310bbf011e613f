// Result codes of the server's request handling, shared with the signing core's range.
#pragma once

enum ServerError : int {
  PTQ_ERR_BAD_ARG = -1001,
  PTQ_ERR_NO_CHOICE = -1005,  // the chooser closed without a choice
  PTQ_ERR_PATH_CONVERT = -1008,
  PTQ_ERR_BASE64_ENCODE = -1010,
  PTQ_ERR_BASE64_DECODE = -1011,
  PTQ_ERR_REQ_NOT_POST = -1051,
  PTQ_ERR_REQ_NO_HEADER_END = -1052,
  PTQ_ERR_REQ_READ = -1053,
  PTQ_ERR_SERVER_CRED = -1054,
  PTQ_ERR_BAD_OID = -1055,
  PTQ_ERR_FILE_DIALOG = -1056,
  // A result text longer than its fixed result field.
  PTQ_ERR_FIELD_TOO_LONG = -1057,
  PTQ_ERR_UNKNOWN_METHOD = -2036,
  PTQ_ERR_HASH_KEY_MISMATCH = -3030,
};
