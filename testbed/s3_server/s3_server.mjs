#!/usr/bin/env node
// The testbed's S3-compatible object store over HTTPS on 127.0.0.1.
//
//   node s3_server.mjs --cert CHAIN.pem --key KEY.pem [--data DIR] [--bucket NAME]...
//        [--credentials FILE.json] [--keep-alive-timeout SECONDS] [--min-part-size BYTES]
//        [--region REGION] [--control-http] [--ignore-stdin] [--verbose]
//
// Prints one JSON line on standard output once it listens:
//   {"port": 40123, "data": "/tmp/dxq-s3-Ab12Cd"}
// (with --control-http also "control_port" and "control_token"), then serves
// until it is killed, told to shut down, or its standard input ends (unless
// --ignore-stdin). Every further line on standard input is a control command
// (JSON); each gets one JSON reply line on standard output. See README.md.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Activity } from './activity.mjs';
import { Control } from './control.mjs';
import { FaultTable } from './faults.mjs';
import { ObjectStore, validBucketName } from './object_store.mjs';
import { S3Handler } from './s3_handler.mjs';
import { CredentialStore } from './sigv4_verifier.mjs';

const LOOPBACK = '127.0.0.1';

function usage(message) {
  process.stderr.write(
    `s3_server: ${message}\n` +
      'usage: s3_server.mjs --cert FILE --key FILE [--data DIR] [--bucket NAME]... [--credentials FILE]\n' +
      '       [--keep-alive-timeout SECONDS] [--min-part-size BYTES] [--region REGION]\n' +
      '       [--control-http] [--ignore-stdin] [--verbose]\n',
  );
  process.exit(2);
}

function parseArguments(argv) {
  const options = { buckets: [], keepAliveSeconds: 20, minPartSize: 5 * 1024 * 1024, region: 'us-east-1' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${arg} needs a value`);
      return argv[++i];
    };
    const number = (name, text) => {
      if (!/^\d+$/.test(text)) usage(`${name} takes a whole number`);
      return Number(text);
    };
    switch (arg) {
      case '--cert':
        options.cert = value();
        break;
      case '--key':
        options.key = value();
        break;
      case '--data':
        options.data = value();
        break;
      case '--bucket':
        options.buckets.push(value());
        break;
      case '--credentials':
        options.credentials = value();
        break;
      case '--keep-alive-timeout':
        options.keepAliveSeconds = number(arg, value());
        break;
      case '--min-part-size':
        options.minPartSize = number(arg, value());
        break;
      case '--region':
        options.region = value();
        break;
      case '--control-http':
        options.controlHttp = true;
        break;
      case '--ignore-stdin':
        options.ignoreStdin = true;
        break;
      case '--verbose':
        options.verbose = true;
        break;
      default:
        usage(`unknown argument ${arg}`);
    }
  }
  if (!options.cert || !options.key) usage('--cert and --key are needed');
  return options;
}

function log(text) {
  process.stderr.write(`s3_server: ${text}\n`);
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const temporary = options.data === undefined;
  const root = temporary ? fs.mkdtempSync(path.join(os.tmpdir(), 'dxq-s3-')) : path.resolve(options.data);

  const store = await ObjectStore.open(root);
  for (const bucket of options.buckets) {
    if (!validBucketName(bucket)) usage(`"${bucket}" is not a valid bucket name`);
    await store.createBucket(bucket);
  }
  const credentials = new CredentialStore();
  if (options.credentials) credentials.set(JSON.parse(fs.readFileSync(options.credentials, 'utf8')));
  const clock = {
    offsetMs: 0,
    now() {
      return Date.now() + this.offsetMs;
    },
  };
  const activity = new Activity();
  const faults = new FaultTable();
  const handler = new S3Handler({
    store,
    credentials,
    faults,
    activity,
    clock,
    minPartSize: options.minPartSize,
    region: options.region,
    log,
  });

  const server = https.createServer({
    cert: fs.readFileSync(options.cert),
    key: fs.readFileSync(options.key),
    minVersion: 'TLSv1.2',
  });
  // Clients keep idle connections for up to 15 s; the server must not close
  // them sooner. Large uploads may take long: no whole-request limit.
  server.keepAliveTimeout = options.keepAliveSeconds * 1000;
  server.headersTimeout = Math.max(60000, server.keepAliveTimeout + 1000);
  server.requestTimeout = 0;
  const serve = (req, res, expectContinue) => {
    handler.handle(req, res, expectContinue).catch((error) => {
      log(`${req.method} ${req.url}: ${error?.stack ?? error}`);
      res.destroy();
    });
  };
  server.on('secureConnection', (socket) => {
    socket.s3Connection = activity.connectionOpened(socket, Date.now());
  });
  server.on('tlsClientError', () => {
    activity.tlsErrors++;
  });
  server.on('clientError', (_error, socket) => socket.destroy());
  server.on('request', (req, res) => {
    if (options.verbose)
      res.once('finish', () => log(`${req.method} ${req.headers.host ?? ''}${req.url} ${res.statusCode}`));
    serve(req, res, false);
  });
  server.on('checkContinue', (req, res) => {
    if (options.verbose)
      res.once('finish', () => log(`${req.method} ${req.headers.host ?? ''}${req.url} ${res.statusCode}`));
    serve(req, res, true);
  });

  let controlServer;
  let shuttingDown = false;
  const shutdown = (code) => {
    if (shuttingDown) return;
    shuttingDown = true;
    server.close();
    server.closeAllConnections();
    controlServer?.close();
    if (temporary) fs.rmSync(root, { recursive: true, force: true });
    process.exit(code);
  };
  // A stopped store: the listening socket closed (connections are refused)
  // and every open connection ended, until it listens on its port again.
  const listener = {
    stopped: false,
    stop() {
      if (this.stopped) return;
      this.stopped = true;
      server.close();
      server.closeAllConnections();
    },
    async start() {
      if (!this.stopped) return;
      await new Promise((resolve, reject) => {
        const failed = (error) =>
          reject(new Error(`cannot listen on port ${announcement.port} again: ${error.message}`));
        server.once('error', failed);
        server.listen(announcement.port, LOOPBACK, () => {
          server.off('error', failed);
          resolve();
        });
      });
      this.stopped = false;
    },
  };
  const control = new Control({ store, credentials, faults, activity, clock, handler, listener, shutdown });
  const runCommand = async (command) => {
    try {
      return { ok: true, ...(await control.run(command)) };
    } catch (error) {
      return { ok: false, error: error.message };
    }
  };

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, LOOPBACK, resolve);
  });
  const announcement = { port: server.address().port, data: root };

  if (options.controlHttp) {
    const token = crypto.randomBytes(16).toString('hex');
    controlServer = http.createServer(async (req, res) => {
      const given = Buffer.from(String(req.headers['x-control-token'] ?? ''));
      const reply = (status, body) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(body) + '\n');
      };
      if (given.length !== token.length || !crypto.timingSafeEqual(given, Buffer.from(token))) {
        reply(403, { ok: false, error: 'wrong or missing X-Control-Token' });
        return;
      }
      if (req.method !== 'POST' || req.url !== '/control') {
        reply(404, { ok: false, error: 'POST /control' });
        return;
      }
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      let command;
      try {
        command = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch (error) {
        reply(400, { ok: false, error: `not JSON: ${error.message}` });
        return;
      }
      const result = await runCommand(command);
      reply(result.ok ? 200 : 400, result);
    });
    await new Promise((resolve, reject) => {
      controlServer.once('error', reject);
      controlServer.listen(0, LOOPBACK, resolve);
    });
    announcement.control_port = controlServer.address().port;
    announcement.control_token = token;
  }

  process.on('SIGTERM', () => shutdown(0));
  process.on('SIGINT', () => shutdown(0));
  process.stdout.write(JSON.stringify(announcement) + '\n');

  if (!options.ignoreStdin) {
    // One command at a time, in order; the end of input ends the server.
    let queue = Promise.resolve();
    const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
    lines.on('line', (line) => {
      if (line.trim() === '') return;
      queue = queue.then(async () => {
        let command;
        let result;
        try {
          command = JSON.parse(line);
          result = await runCommand(command);
        } catch (error) {
          result = { ok: false, error: `not JSON: ${error.message}` };
        }
        process.stdout.write(JSON.stringify({ id: command?.id ?? null, ...result }) + '\n');
      });
    });
    lines.on('close', () => {
      queue.then(() => shutdown(0));
    });
  }
}

main().catch((error) => {
  log(error?.stack ?? String(error));
  process.exit(1);
});
