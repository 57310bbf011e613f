// Selects certificates by serial number and prints what each selection answered.
// Reads from an earlier script of the page: params.serial (the RSA signer's serial, hex) and
// params.sm2Serial (the SM2 signer's).
var out = {};
plugin.Vyr_Init();
out.bySerial = plugin.Vyr_SelectCertBySn(params.serial);
out.bySerialError = plugin.Vyr_GetLastError();
out.byLowerCaseSerial = plugin.Vyr_SelectCertBySn(params.serial.toLowerCase());
out.rsaBySerial = plugin.Vyr_SelectRSACertBySn(params.serial);
out.sm2BySerial = plugin.Vyr_SelectSM2CertBySn(params.sm2Serial);
out.rsaFilterOnSm2 = plugin.Vyr_SelectRSACertBySn(params.sm2Serial);
out.unknown = plugin.Vyr_SelectCertBySn("0DEADBEEF0");
out.unknownError = plugin.Vyr_GetLastError();
plugin.Vyr_Clean();
print(JSON.stringify(out));
