// Serves the bank page (page.html, page.js) over HTTPS with a certificate of the caller's.
//
//   node page_server.js --cert CERT.pem --key KEY.pem [--port N] [--root DIR]
//
// --root serves a page developer's own folder instead: its .html and .js files by their
// plain names (nothing below it, nothing that climbs out).
// Listens on 127.0.0.1 (port 0: any free one) and prints "port N" once it listens.
'use strict';

const fs = require('fs');
const https = require('https');
const path = require('path');

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};

// The content type of a plain file name the folder holds, else undefined.
function typeOf(root, name) {
  if (!/^\/[A-Za-z0-9_-][A-Za-z0-9._-]*$/.test(name)) return undefined;
  if (!fs.existsSync(path.join(root, name))) return undefined;
  return types[path.extname(name)];
}

function startPageServer({ cert, key, port = 0, root = __dirname }) {
  const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
    const name = new URL(req.url, 'https://page').pathname;
    const type = typeOf(root, name);
    if (req.method !== 'GET' || !type) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(path.join(root, name)));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

function options(argv) {
  const out = {};
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  return out;
}

if (require.main === module) {
  const o = options(process.argv.slice(2));
  if (!o.cert || !o.key) {
    console.error('usage: node page_server.js --cert CERT.pem --key KEY.pem [--port N] [--root DIR]');
    process.exit(2);
  }
  startPageServer({ cert: o.cert, key: o.key, port: Number(o.port || 0), root: o.root || __dirname })
    .then((server) => console.log(`port ${server.address().port}`))
    .catch((e) => {
      console.error(`page server: ${e.message}`);
      process.exit(1);
    });
}

module.exports = { startPageServer };
