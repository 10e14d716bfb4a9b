// An SMTP server that checks XOAUTH2 tokens, on nodemailer's smtp-server.
// Started by the xoauth2 script; accepted messages go to SPOOL/N.eml.
'use strict';

const fs = require('fs');
const path = require('path');
const { SMTPServer } = require('smtp-server');

const [port, tlsPort, user, token, cert, key, spool] = process.argv.slice(2);
let count = 0;

function onAuth(auth, session, callback) {
  if (auth.method === 'XOAUTH2' && auth.username === user && auth.accessToken === token) {
    return callback(null, { user });
  }
  // What large providers answer: a 334 JSON challenge, then 535 after the
  // client's empty line (smtp-server does both for this answer).
  return callback(null, {
    data: { status: '401', schemes: 'bearer', scope: 'https://mail.google.com/' },
  });
}

function onData(stream, session, callback) {
  const chunks = [];
  stream.on('data', (chunk) => chunks.push(chunk));
  stream.on('end', () => {
    count += 1;
    const base = path.join(spool, String(count));
    fs.writeFileSync(base + '.eml', Buffer.concat(chunks));
    const envelope = {
      mail_from: session.envelope.mailFrom ? session.envelope.mailFrom.address : '',
      rcpt_tos: session.envelope.rcptTo.map((r) => r.address),
      login: session.user || null,
      tls: Boolean(session.secure),
    };
    fs.writeFileSync(base + '.json.tmp', JSON.stringify(envelope));
    fs.renameSync(base + '.json.tmp', base + '.json');
    callback(null, 'OK: queued as ' + count);
  });
}

function server(secure) {
  const smtp = new SMTPServer({
    secure,
    key: fs.readFileSync(key),
    cert: fs.readFileSync(cert),
    name: 'oauth.peers.test',
    authMethods: ['XOAUTH2'],
    allowInsecureAuth: true,
    logger: false,
    onAuth,
    onData,
  });
  // A client that drops the connection (or a port probe) is no reason to stop.
  smtp.on('error', (error) => console.error('smtp-server:', error.message));
  return smtp;
}

server(false).listen(Number(port), '127.0.0.1');
server(true).listen(Number(tlsPort), '127.0.0.1');
process.on('SIGTERM', () => process.exit(0));
