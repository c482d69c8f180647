// Reference server of the WebSocket benchmark: Node's `ws` 8 over the same TLS 1.2 certificate,
// answering the benchmark's requests the way the service does (a JSON object without
// session_uuid gets the same error message).
//
//   node node_ws_server.js PORT CERT_FOLDER   (NODE_PATH names the folder holding ws)
'use strict';
const fs = require('fs');
const https = require('https');
const zlib = require('zlib');
const { WebSocketServer } = require('ws');

const [port, folder] = process.argv.slice(2);
const server = https.createServer({
  cert: fs.readFileSync(`${folder}/server_cert.pem`),
  key: fs.readFileSync(`${folder}/server_key.pem`),
  minVersion: 'TLSv1.2',
  maxVersion: 'TLSv1.2',
  ciphers: 'ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:' +
    'ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305',
  honorCipherOrder: true,
});
const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });

const noRoute = JSON.stringify({ type: 'error', message: 'Campo route nao encontrado.' });
const noSession = JSON.stringify({ type: 'error', message: 'Campo session_uuid nao encontrado.' });

wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    let bytes = data;
    if (isBinary && bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b) {
      try {
        bytes = zlib.gunzipSync(bytes);
      } catch (e) {
        return;
      }
    }
    let message;
    try {
      message = JSON.parse(bytes.toString('utf8'));
    } catch (e) {
      return;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) {
      ws.close(1003);
      return;
    }
    if (!('route' in message)) ws.send(noRoute);
    else if (!('session_uuid' in message)) ws.send(noSession);
  });
});
server.listen(Number(port), '0.0.0.0', () => console.log('listening'));
