// Selects certificates by subject DN: a part of the DN, one attribute and the whole DN.
// Reads params.cn (the RSA signer's common name), params.dn (its whole subject DN as the
// plug-in writes it) and params.sm2Cn (the SM2 signer's common name).
var out = {};
plugin.Vyr_Init();
out.byDnPart = plugin.Vyr_SelectCertByDn("CN", params.cn);
out.byCnAttribute = plugin.Vyr_SelectCertByRdn("CN", params.cn);
out.byWholeDn = plugin.Vyr_SelectCertByRdn("DN", params.dn);
out.sm2ByDnPart = plugin.Vyr_SelectSM2CertByDn("CN", params.sm2Cn);
out.rsaFilterOnSm2 = plugin.Vyr_SelectRSACertByRdn("CN", params.sm2Cn);
out.rsaFilterOnSm2Error = plugin.Vyr_GetLastError();
out.noSuchName = plugin.Vyr_SelectCertByRdn("CN", "nobody at all");
out.noSuchNameError = plugin.Vyr_GetLastError();
plugin.Vyr_Clean();
print(JSON.stringify(out));
