// Signs params.text as PKCS#7 SignedData, attached and detached, with the RSA signer
// (params.serial), and reads the signatures back: signer, content, verification.
var out = {};
plugin.Vyr_Init();
plugin.Vyr_SetAlgType(1);
var forms = { attached: 0, detached: 1 };
for (var form in forms) {
  var one = {};
  plugin.Vyr_SelectCertBySn(params.serial);
  one.result = plugin.Vyr_P7_Sign(params.text, forms[form]);
  one.signedData = plugin.Vyr_GetSignData();
  one.signer = plugin.Vyr_P7_GetCert(one.signedData);
  one.content = plugin.Vyr_P7_GetOriData(one.signedData);
  one.contentError = plugin.Vyr_GetLastError();
  one.verified = plugin.Vyr_P7_Verify(params.text, one.signedData, forms[form]);
  one.otherTextVerified = plugin.Vyr_P7_Verify(params.text + "!", one.signedData, forms[form]);
  out[form] = one;
}
plugin.Vyr_Init();
print(JSON.stringify(out));
