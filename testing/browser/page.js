// A bank page's side of the local signing server: form POSTs over HTTPS to 127.0.0.1, the
// JSON answer shown field by field. The server's port comes from ?port= (default 8023).
'use strict';

const params = new URLSearchParams(location.search);
const serverUrl = `https://127.0.0.1:${params.get('port') || '8023'}/`;
const $ = (id) => document.getElementById(id);

function standardBase64(bytes) {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

// Bytes and free text travel as Base64 with '-', '_' and '~' in place of '+', '/' and '=',
// so that a value never needs percent-encoding in the form.
const urlSafeBase64 = (bytes) => standardBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=/g, '~');

const utf8 = (text) => new TextEncoder().encode(text);

// Every pair, the last one too, ends with '&': the server stores only pairs closed that way.
function formBody(method, pairs) {
  let body = `method=${method}&`;
  for (const [name, value] of pairs) body += `${name}=${value}&`;
  return body;
}

function show(answer) {
  $('err').textContent = answer.err ?? '';
  $('versionText').textContent = answer.version ?? '';
  $('signData').textContent = answer.signData ?? '';
  $('signCert').textContent = answer.signCert ?? '';
}

// makePairs gives the method's pairs (it may take a moment, as a digest does); the status
// says "calling" from the first instant, so that a reader never mistakes the previous result.
async function call(method, makePairs = async () => []) {
  show({});
  $('answer').textContent = '';
  $('status').textContent = `calling ${method}`;
  const pairs = await makePairs();
  let response;
  try {
    response = await fetch(serverUrl, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: formBody(method, pairs),
    });
  } catch (e) {
    // The browser refused the call (no local-network permission, or the server's answer
    // carried no CORS permission for this origin): the page learns nothing more.
    $('status').textContent = `blocked: ${e.message}`;
    return;
  }
  const text = await response.text();
  $('answer').textContent = text;
  try {
    show(JSON.parse(text));
    $('status').textContent = `done ${method}`;
  } catch (e) {
    $('status').textContent = `bad answer (HTTP ${response.status})`;
  }
}

async function sha256Base64(text) {
  return standardBase64(new Uint8Array(await crypto.subtle.digest('SHA-256', utf8(text))));
}

$('server').textContent = serverUrl;
const textBytes = () => utf8($('text').value);

$('version').onclick = () => call('Vyr_GetVersion');
$('sign').onclick = () => call('Vyr_Sign', async () => [['algType', 'ALL'], ['oriData', urlSafeBase64(textBytes())]]);
// The hash travels as the Base64 text of the digest, itself in URL-safe Base64; algType 1
// names SHA-256.
$('signHash').onclick = () =>
  call('Vyr_Sign_Hash', async () => [['algType', '1'], ['oriData', urlSafeBase64(utf8(await sha256Base64($('text').value)))]]);
$('p7sign').onclick = () =>
  call('Vyr_P7_Sign', async () => [['isDetached', '0'], ['algType', 'ALL'], ['oriData', urlSafeBase64(textBytes())]]);
