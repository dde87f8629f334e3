// Node's URL over the same lines as tesk-url, with the same output: the differential oracle
// and the benchmark's peer. Each line: ADDRESS or ADDRESS<TAB>BASE.
'use strict';
const fs = require('fs');
const text = fs.readFileSync(0, 'utf8');
const lines = text.split('\n');
if (lines.length && lines[lines.length - 1] === '') lines.pop();
const out = [];
let size = 0;
const flush = () => { fs.writeSync(1, out.join('')); out.length = 0; size = 0; };
for (let line of lines) {
  if (line.endsWith('\r')) line = line.slice(0, -1);
  const tab = line.indexOf('\t');
  let rec;
  try {
    const u = tab < 0 ? new URL(line) : new URL(line.slice(0, tab), line.slice(tab + 1));
    rec = JSON.stringify({href: u.href, protocol: u.protocol, username: u.username, password: u.password,
      host: u.host, hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash});
  } catch (e) {
    rec = '{"failure":true}';
  }
  out.push(rec, '\n');
  size += rec.length;
  if (size > (1 << 20)) flush();
}
flush();
