// Selects the certificate params.serial and leaves it selected for a later page.
print(JSON.stringify({ selected: plugin.Vyr_SelectCertBySn(params.serial) }));
