// With no certificate to gather, selects by serial number (plain, RSA and SM2) and among all
// certificates, so that each logs its gathering failure into the log file params.logFile.
var out = {};
plugin.Vyr_Init();
plugin.Vyr_SetLog(params.logFile, 1);
out.bySerial = plugin.Vyr_SelectCertBySn("7777");
out.bySerialError = plugin.Vyr_GetLastError();
out.rsaBySerial = plugin.Vyr_SelectRSACertBySn("7777");
out.sm2BySerial = plugin.Vyr_SelectSM2CertBySn("7777");
out.fromAll = plugin.Vyr_SelectCertByDn("", "");
out.fromAllError = plugin.Vyr_GetLastError();
print(JSON.stringify(out));
