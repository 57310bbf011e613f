// Signs the file params.file with the RSA signer (params.serial) under SHA-256: its bytes
// raw, as PKCS#7 attached and detached, and its digest.
var out = {};
plugin.Vyr_Init();
plugin.Vyr_SetAlgType(1);
function signed(call) {
  plugin.Vyr_SelectCertBySn(params.serial);
  var result = call();
  return { result: result, signature: plugin.Vyr_GetSignData(), lastError: plugin.Vyr_GetLastError() };
}
out.raw = signed(function () { return plugin.Vyr_FileSign(params.file); });
out.attached = signed(function () { return plugin.Vyr_P7_FileSign(params.file, 0); });
out.detached = signed(function () { return plugin.Vyr_P7_FileSign(params.file, 1); });
out.digest = signed(function () { return plugin.Vyr_FileHashSign(params.file); });
out.missing = signed(function () { return plugin.Vyr_FileSign(params.file + ".missing"); });
plugin.Vyr_Init();
print(JSON.stringify(out));
