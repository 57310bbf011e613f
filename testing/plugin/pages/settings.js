// The settings a page can change and what the plug-in answers about itself: version, signing
// hash, data type, reset, log and provider list. Members that only one road offers are
// reported as missing on the other. Reads params.text, params.serial, params.base64Text and params.logFile
// (a bare file name: the log stays in its folder).
var out = {};
out.version = plugin.Vyr_GetVersion();
out.init = plugin.Vyr_Init();
out.sha1Length = plugin.Vyr_CreateHashData(params.text).length;
out.setSha256 = plugin.Vyr_SetAlgType(1);
out.sha256Length = plugin.Vyr_CreateHashData(params.text).length;
out.badIndex = plugin.Vyr_SetAlgType(6);
out.badIndexError = plugin.Vyr_GetLastError();
out.clean = plugin.Vyr_Clean();
out.afterCleanLength = plugin.Vyr_CreateHashData(params.text).length;
plugin.Vyr_Init();
out.afterInitLength = plugin.Vyr_CreateHashData(params.text).length;
out.signDataAfterInit = plugin.Vyr_GetSignData();
out.emptyMessage = plugin.Vyr_Sign("");
out.emptyMessageError = plugin.Vyr_GetLastError();
out.setLog = plugin.Vyr_SetLog(params.logFile, 0);
out.setLogOutsideItsFolder = plugin.Vyr_SetLog("/tmp/" + params.logFile, 0);
out.providers = plugin.Vyr_ListCSP();
// The data to sign given as Base64: the signature is made over the decoded bytes.
out.base64Data = plugin.Vyr_Set_oriData_Type(1);
plugin.Vyr_SelectCertBySn(params.serial);
out.base64Sign = plugin.Vyr_Sign(params.base64Text);
out.base64Signature = plugin.Vyr_GetSignData();
plugin.Vyr_Set_oriData_Type(0);
out.setSignHash = typeof plugin.Vyr_SetSignHash === "function" ? plugin.Vyr_SetSignHash("sha256") : "missing";
out.initEx = typeof plugin.Vyr_InitEx === "function" ? plugin.Vyr_InitEx("SM3", 0) : "missing";
out.b64OriData = typeof plugin.Vyr_P7_GetB64OriData === "function" ? "present" : "missing";
plugin.Vyr_Init();
print(JSON.stringify(out));
