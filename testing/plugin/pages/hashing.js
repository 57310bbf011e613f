// Hashes params.text and the file params.file under each signing hash the page can choose
// (by index), and the file under a hash named for one call.
var out = { text: {}, file: {} };
var names = ["SHA1", "SHA256", "MD5", "SHA384", "SHA512", "SM3"];
plugin.Vyr_Init();
for (var i = 0; i < names.length; i++) {
  plugin.Vyr_SetAlgType(i);
  out.text[names[i]] = plugin.Vyr_CreateHashData(params.text);
  out.file[names[i]] = plugin.Vyr_CreatHash(params.file);
}
out.fileSha384ByName = plugin.Vyr_CreatHashEx(params.file, "SHA384");
out.afterNamedHash = plugin.Vyr_CreatHash(params.file);
plugin.Vyr_Init();
print(JSON.stringify(out));
