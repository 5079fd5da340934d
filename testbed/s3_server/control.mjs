// The control commands of the test server, one JSON object each with an "op"
// (see README.md). The same commands come as lines on standard input or as
// POST /control on the control port. run() resolves to the reply's fields or
// throws an Error whose message is the reply's "error".
import crypto from 'node:crypto';
import fs from 'node:fs';
import { validBucketName, validKey } from './object_store.mjs';
import { formatIsoSeconds } from './s3_xml.mjs';

function text(command, name, { optional = false } = {}) {
  const value = command[name];
  if (value === undefined && optional) return undefined;
  if (typeof value !== 'string') throw new Error(`"${name}" must be a text`);
  return value;
}

function bucketOf(command, store, { mustExist = true } = {}) {
  const bucket = text(command, 'bucket');
  if (!validBucketName(bucket)) throw new Error(`"${bucket}" is not a valid bucket name`);
  if (mustExist && !store.hasBucket(bucket)) throw new Error(`no bucket "${bucket}"`);
  return bucket;
}

function describeObject(meta) {
  return {
    key: meta.key,
    size: meta.size,
    etag: meta.etag,
    last_modified: formatIsoSeconds(meta.lastModified),
    content_type: meta.contentType,
    checksum_sha256: meta.checksumSha256 ?? null,
    file: meta.file,
  };
}

export class Control {
  // server: { store, credentials, faults, activity, clock, handler, listener, shutdown() }
  constructor(server) {
    this.server = server;
  }

  async putObject(bucket, spec) {
    const { store, clock } = this.server;
    const key = text(spec, 'key');
    if (!validKey(key)) throw new Error('a key is 1 to 1024 bytes of UTF-8');
    const sources = ['content', 'content_base64', 'from_file'].filter((name) => spec[name] !== undefined);
    if (sources.length > 1) throw new Error('an object takes one of content, content_base64, from_file');
    let received;
    if (spec.from_file !== undefined) {
      received = await store.receive(fs.createReadStream(text(spec, 'from_file')));
    } else if (spec.content_base64 !== undefined) {
      received = await store.receiveBuffer(Buffer.from(text(spec, 'content_base64'), 'base64'));
    } else {
      received = await store.receiveBuffer(Buffer.from(text(spec, 'content', { optional: true }) ?? '', 'utf8'));
    }
    const meta = await store.commit(bucket, key, received, {
      contentType: text(spec, 'content_type', { optional: true }),
      lastModified: clock.now(),
    });
    return describeObject(meta);
  }

  async run(command) {
    if (typeof command !== 'object' || command === null || Array.isArray(command))
      throw new Error('a command is a JSON object');
    const { store, credentials, faults, activity, clock } = this.server;
    switch (command.op) {
      case 'ping':
        return {};
      case 'set_credentials':
        credentials.set(command.credentials, command.replace ?? true);
        return {};
      case 'set_token_expired': {
        const count = credentials.setTokenExpired(text(command, 'session_token'), command.expired ?? true);
        if (count === 0) throw new Error('no credential has that session token');
        return {};
      }
      case 'set_clock_offset': {
        if (typeof command.seconds !== 'number' || !Number.isFinite(command.seconds))
          throw new Error('"seconds" must be a number');
        clock.offsetMs = Math.round(command.seconds * 1000);
        return { server_time: formatIsoSeconds(clock.now()), server_time_ms: clock.now() };
      }
      case 'server_time':
        return { server_time: formatIsoSeconds(clock.now()), server_time_ms: clock.now() };
      case 'create_bucket':
        return { created: await store.createBucket(bucketOf(command, store, { mustExist: false })) };
      case 'put_object':
        return this.putObject(bucketOf(command, store), command);
      case 'put_objects': {
        const bucket = bucketOf(command, store);
        if (!Array.isArray(command.objects)) throw new Error('"objects" must be a list');
        // A few at a time: each is several file operations.
        for (let i = 0; i < command.objects.length; i += 32) {
          await Promise.all(command.objects.slice(i, i + 32).map((spec) => this.putObject(bucket, spec)));
        }
        return { count: command.objects.length };
      }
      case 'stat_object': {
        const meta = store.head(bucketOf(command, store), text(command, 'key'));
        if (!meta) return { exists: false };
        const reply = { exists: true, ...describeObject(meta) };
        if (command.sha256) {
          const hash = crypto.createHash('sha256');
          for await (const chunk of fs.createReadStream(meta.file, { highWaterMark: 1 << 20 })) hash.update(chunk);
          reply.sha256 = hash.digest('hex');
        }
        return reply;
      }
      case 'delete_object':
        return { deleted: await store.deleteObject(bucketOf(command, store), text(command, 'key')) };
      case 'list_keys':
        return { keys: store.sortedKeys(bucketOf(command, store)) };
      case 'inject': {
        const list = command.faults ?? (command.fault !== undefined ? [command.fault] : undefined);
        if (!Array.isArray(list)) throw new Error('"fault" (an object) or "faults" (a list) is needed');
        return { ids: list.map((spec) => faults.add(spec)) };
      }
      case 'faults':
        return { faults: faults.list() };
      case 'clear_faults':
        faults.clear();
        return {};
      case 'requests':
        return { requests: activity.requests(command.since ?? 0) };
      case 'clear_requests':
        activity.clearRequests();
        return {};
      case 'connections':
        return activity.connections();
      case 'multipart_stats':
        return activity.multipartStats();
      case 'reset_multipart_stats':
        activity.resetMultipartStats();
        return {};
      case 'open_uploads':
        return {
          uploads: [...store.uploads.values()].map((u) => ({
            upload_id: u.id,
            bucket: u.bucket,
            key: u.key,
            parts: [...u.parts.keys()].sort((a, b) => a - b),
          })),
        };
      case 'stalled':
        return { count: this.server.handler.stalled.size };
      case 'release_stalls':
        return { released: this.server.handler.releaseStalls() };
      case 'stop_listening':
        this.server.listener.stop();
        return {};
      case 'listen_again':
        await this.server.listener.start();
        return {};
      case 'shutdown':
        setImmediate(() => this.server.shutdown(0));
        return {};
      default:
        throw new Error(`unknown op "${command.op}"`);
    }
  }
}
