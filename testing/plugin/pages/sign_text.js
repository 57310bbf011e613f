// Signs each text of params.texts with the RSA signer (params.serial) under SHA-256 and
// prints each signature with its signer certificate.
var out = { signatures: [] };
plugin.Vyr_Init();
plugin.Vyr_SetAlgType(1);
for (var i = 0; i < params.texts.length; i++) {
  var one = {};
  one.selected = plugin.Vyr_SelectCertBySn(params.serial) !== null;
  one.result = plugin.Vyr_Sign(params.texts[i]);
  one.lastError = plugin.Vyr_GetLastError();
  one.signature = plugin.Vyr_GetSignData();
  one.cert = plugin.Vyr_GetSignCert();
  out.signatures.push(one);
}
plugin.Vyr_Init();
print(JSON.stringify(out));
