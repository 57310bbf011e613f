// Reads one subject attribute of each certificate of params.certs (params.attribute) and the
// signer certificate of each SignedData of params.signedData, with the last error after
// each. The failures' lines go to the log file params.logFile.
var out = {attributes: [], signers: []};
plugin.Vyr_Init();
plugin.Vyr_SetLog(params.logFile, 1);
for (var i = 0; i < params.certs.length; ++i) {
  var value = plugin.Vyr_GetCertSubjectInfo(params.certs[i], params.attribute);
  out.attributes.push({value: value, error: plugin.Vyr_GetLastError()});
}
for (var j = 0; j < params.signedData.length; ++j) {
  var cert = plugin.Vyr_P7_GetCert(params.signedData[j]);
  out.signers.push({cert: cert, error: plugin.Vyr_GetLastError()});
}
print(JSON.stringify(out));
