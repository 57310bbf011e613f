// Reads the fields of the RSA signer's certificate (selected by params.serial).
var out = {};
plugin.Vyr_Init();
var cert = plugin.Vyr_SelectCertBySn(params.serial);
out.cert = cert;
out.subject = plugin.Vyr_GetCertSubject(cert);
out.serial = plugin.Vyr_GetSerialNumber(cert);
out.commonName = plugin.Vyr_GetCertSubjectInfo(cert, "CN");
out.organization = plugin.Vyr_GetCertSubjectInfo(cert, "O");
out.missingAttribute = plugin.Vyr_GetCertSubjectInfo(cert, "OU");
out.missingAttributeError = plugin.Vyr_GetLastError();
plugin.Vyr_Clean();
print(JSON.stringify(out));
