// Verifies signatures made elsewhere: params.signature (raw, over params.text, by the
// certificate params.cert) and params.signedData (PKCS#7 attached over params.text), each
// also against other data.
var out = {};
plugin.Vyr_Init();
out.raw = plugin.Vyr_Verify(params.text, params.cert, params.signature);
out.rawOtherText = plugin.Vyr_Verify(params.text + "!", params.cert, params.signature);
out.rawNotBase64 = plugin.Vyr_Verify(params.text, params.cert, "*** not Base64 ***");
out.rawNotBase64Error = plugin.Vyr_GetLastError();
out.signedData = plugin.Vyr_P7_Verify(params.text, params.signedData, 0);
out.signedDataOtherText = plugin.Vyr_P7_Verify(params.text + "!", params.signedData, 0);
out.content = plugin.Vyr_P7_GetOriData(params.signedData);
out.lastError = plugin.Vyr_GetLastError();
print(JSON.stringify(out));
