// Signs params.text with the SM2 signer (params.sm2Serial) and prints the signature.
var out = {};
plugin.Vyr_Init();
out.selected = plugin.Vyr_SelectSM2CertBySn(params.sm2Serial);
out.result = plugin.Vyr_SM2_Sign(params.text);
out.lastError = plugin.Vyr_GetLastError();
out.signature = plugin.Vyr_GetSignData();
out.cert = plugin.Vyr_GetSignCert();
plugin.Vyr_Init();
print(JSON.stringify(out));
