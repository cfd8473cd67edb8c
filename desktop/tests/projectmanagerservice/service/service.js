// A stand-in for the sibling product's project-manager service, on its own
// gRPC stack (@grpc/grpc-js), driven over stdin and reporting on stdout, one
// JSON object a line.
//
//   node service.js --host 127.0.0.N --port 60084 --proto <dir>
//
// Commands (stdin): {"cmd":"push","event":{...}} (an Event in proto-loader's
// object form) or {"cmd":"push","hex":"0a02..."} (raw bytes) to every live
// stream; {"cmd":"end"} ends them with OK; {"cmd":"fail","code":N,"message":"..."};
// {"cmd":"refuse","n":N} refuses the next N calls; {"cmd":"headers","on":false}
// sends the response headers of the next calls only with their first event
// (as grpc-js does when the handler never calls sendMetadata); {"cmd":"quit"}.
// Reports (stdout): listening, call, recv (hex), half_close, cancelled,
// conn_open, conn_close, each with a running number where it has one.
'use strict';
const net = require('net');
const path = require('path');
const readline = require('readline');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf('--' + name);
  return i >= 0 ? argv[i + 1] : dflt;
};
const host = opt('host', '127.0.0.1');
const port = Number(opt('port', '60084'));
const protoDir = opt('proto', path.join(__dirname, '..', '..', '..', 'proto'));

const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const def = loader.loadSync(path.join(protoDir, 'project_manager.proto'), {
  keepCase: true, longs: Number, enums: Number, defaults: false, oneofs: true,
});
const method = def['Yevo.Quillon.ProjectManager.Proto.ProjectManagerService'].Subscribe;

// Requests arrive raw (recorded as hex); responses may be raw bytes or objects.
const service = {
  Subscribe: {
    path: method.path,
    requestStream: true,
    responseStream: true,
    requestSerialize: (b) => b,
    requestDeserialize: (b) => b,
    responseSerialize: (v) => (Buffer.isBuffer(v) ? v : method.responseSerialize(v)),
    responseDeserialize: (b) => b,
  },
};

let calls = 0;
let refuse = 0;
let sendHeaders = true;
const live = new Map();

function subscribe(call) {
  const id = ++calls;
  say({ ev: 'call', call: id });
  if (refuse > 0) {
    refuse--;
    call.emit('error', { code: grpc.status.UNAVAILABLE, details: 'refused by the test service' });
    return;
  }
  live.set(id, call);
  if (sendHeaders) call.sendMetadata(new grpc.Metadata());
  call.on('data', (b) => say({ ev: 'recv', call: id, hex: Buffer.from(b).toString('hex') }));
  call.on('end', () => say({ ev: 'half_close', call: id }));
  call.on('cancelled', () => {
    live.delete(id);
    say({ ev: 'cancelled', call: id });
  });
  call.on('error', () => {});
}

const server = new grpc.Server();
server.addService(service, { Subscribe: subscribe });

// The service listens on a private port behind a TCP relay on host:port, so
// connections can be counted.
server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, innerPort) => {
  if (err) {
    say({ ev: 'error', message: String(err) });
    process.exit(1);
  }
  let conns = 0;
  const relay = net.createServer((sock) => {
    const n = ++conns;
    say({ ev: 'conn_open', conn: n });
    const up = net.connect(innerPort, '127.0.0.1');
    sock.pipe(up);
    up.pipe(sock);
    let closed = false;
    const close = () => {
      if (closed) return;
      closed = true;
      sock.destroy();
      up.destroy();
      say({ ev: 'conn_close', conn: n });
    };
    sock.on('close', close);
    up.on('close', close);
    sock.on('error', close);
    up.on('error', close);
  });
  relay.listen(port, host, () => say({ ev: 'listening', host, port }));
  relay.on('error', (e) => {
    say({ ev: 'error', message: String(e) });
    process.exit(1);
  });
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (!line.trim()) return;
  const c = JSON.parse(line);
  if (c.cmd === 'push') {
    const value = c.hex !== undefined ? Buffer.from(c.hex, 'hex') : c.event;
    for (const call of live.values()) call.write(value);
  } else if (c.cmd === 'end') {
    for (const call of live.values()) call.end();
    live.clear();
  } else if (c.cmd === 'fail') {
    for (const call of live.values()) call.emit('error', { code: c.code, details: c.message });
    live.clear();
  } else if (c.cmd === 'refuse') {
    refuse = c.n;
  } else if (c.cmd === 'headers') {
    sendHeaders = !!c.on;
  } else if (c.cmd === 'quit') {
    process.exit(0);
  }
  say({ ev: 'ok', cmd: c.cmd });
});
rl.on('close', () => process.exit(0));
