// Signs a digest the page computed itself (params.digest, the Base64 of a SHA-256 digest)
// with the signer named by its serial (params.serial): raw and as detached PKCS#7.
var out = {};
plugin.Vyr_Init();
out.raw = plugin.Vyr_Sign_Hash(params.digest, 1, params.serial, "");
out.rawSignature = plugin.Vyr_GetSignData();
out.p7 = plugin.Vyr_P7_Sign_Hash(params.digest, 1, params.serial, "");
out.p7Signature = plugin.Vyr_GetSignData();
out.cert = plugin.Vyr_GetSignCert();
out.badIndex = plugin.Vyr_Sign_Hash(params.digest, 6, params.serial, "");
out.badIndexError = plugin.Vyr_GetLastError();
plugin.Vyr_Init();
print(JSON.stringify(out));
