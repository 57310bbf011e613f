// Signs params.text with the certificate an earlier page selected: this page selects nothing.
var out = {};
out.result = plugin.Vyr_Sign(params.text);
out.signature = plugin.Vyr_GetSignData();
out.cert = plugin.Vyr_GetSignCert();
print(JSON.stringify(out));
