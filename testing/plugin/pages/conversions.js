// Values a browser's script engine hands each road differently: every call's result, or the
// text of the exception it raised. Reads params.serial and params.text.
function attempt(call) {
  try {
    return { value: call() };
  } catch (e) {
    return { error: String(e) };
  }
}
function hashLengthAfter(index) {
  return function () { return plugin.Vyr_SetAlgType(index) + "," + plugin.Vyr_CreateHashData("a").length; };
}
var out = {};
plugin.Vyr_Init();
out.fraction = attempt(hashLengthAfter(1.9));
out.numericText = attempt(hashLengthAfter("1abc"));
out.nonNumericText = attempt(hashLengthAfter("abc"));
out.trueValue = attempt(hashLengthAfter(true));
out.nan = attempt(function () { return plugin.Vyr_SetAlgType(NaN); });
out.huge = attempt(function () { return plugin.Vyr_SetAlgType(1e300); });
plugin.Vyr_Init();
out.noArguments = attempt(function () { return plugin.Vyr_Sign(); });
out.noArgumentsError = plugin.Vyr_GetLastError();
plugin.Vyr_Init();
out.undefinedText = attempt(function () { return plugin.Vyr_Sign(undefined); });
out.undefinedTextError = plugin.Vyr_GetLastError();
out.numberForText = attempt(function () { return plugin.Vyr_GetCertSubject(5); });
out.otherLetterCase = typeof plugin.vyr_getversion;
out.extraArguments = attempt(function () { return plugin.Vyr_GetVersion(1, 2); });
plugin.Vyr_SelectCertBySn(params.serial);
out.detachedFlag256 = attempt(function () {
  var result = plugin.Vyr_P7_Sign(params.text, 256);
  return result + "," + (plugin.Vyr_P7_GetOriData(plugin.Vyr_GetSignData()) === null ? "detached" : "attached");
});
plugin.Vyr_Init();
print(JSON.stringify(out));
