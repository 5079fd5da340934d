// Buckets, objects and multipart uploads kept as files under one folder:
//
//   <root>/<bucket>/<encoded key>       an object's bytes
//   <root>/.uploads/<upload id>/<n>     part n of an open multipart upload
//   <root>/.incoming/<random>           a body being received
//
// Keys are encoded into one flat file name (bytes other than letters, digits,
// '-', '_' and a '.' that does not lead are written %XX), so that no key can
// name a path outside its bucket and "a" and "a/b" can both exist. Names
// longer than a file name may be are cut into folders whose names end in '%'
// (a character no encoded name ends with). Bodies are streamed to a file
// under .incoming while their MD5 and SHA-256 are computed, then renamed into
// place, so a reader never sees a partial object. Metadata is kept in memory;
// objects found in the folder at start are read back (their ETag is their MD5).
//
// One ObjectStore per process, used from the event loop only.
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { Transform } from 'node:stream';
import { pipeline } from 'node:stream/promises';

const NAME_CHUNK = 240;
const MAX_KEY_BYTES = 1024;

export function encodeKey(key) {
  let out = '';
  const bytes = Buffer.from(key, 'utf8');
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    const c = String.fromCharCode(b);
    const plain =
      (b >= 0x30 && b <= 0x39) ||
      (b >= 0x41 && b <= 0x5a) ||
      (b >= 0x61 && b <= 0x7a) ||
      c === '-' ||
      c === '_' ||
      (c === '.' && i > 0);
    out += plain ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  const pieces = [];
  let at = 0;
  while (out.length - at > NAME_CHUNK) {
    let end = at + NAME_CHUNK;
    // Never split a %XX triple.
    if (out[end - 1] === '%') end -= 1;
    else if (out[end - 2] === '%') end -= 2;
    pieces.push(out.slice(at, end) + '%');
    at = end;
  }
  pieces.push(out.slice(at));
  return pieces;
}

export function decodeKey(pieces) {
  const joined = pieces.map((p, i) => (i < pieces.length - 1 ? p.slice(0, -1) : p)).join('');
  const bytes = [];
  for (let i = 0; i < joined.length; i++) {
    if (joined[i] === '%') {
      const hex = joined.slice(i + 1, i + 3);
      if (!/^[0-9A-F]{2}$/.test(hex)) return undefined;
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else {
      bytes.push(joined.charCodeAt(i));
    }
  }
  const key = Buffer.from(bytes).toString('utf8');
  return Buffer.from(key, 'utf8').equals(Buffer.from(bytes)) ? key : undefined;
}

export function validBucketName(name) {
  return (
    typeof name === 'string' &&
    /^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$/.test(name) &&
    !name.includes('..') &&
    !/^\d+\.\d+\.\d+\.\d+$/.test(name)
  );
}

export function validKey(key) {
  return typeof key === 'string' && key.length > 0 && Buffer.byteLength(key, 'utf8') <= MAX_KEY_BYTES;
}

// S3 orders keys by their UTF-8 bytes.
function compareKeys(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

// Passes bytes through while computing their MD5, SHA-256 and count.
class Digester extends Transform {
  constructor() {
    super();
    this.md5 = crypto.createHash('md5');
    this.sha256 = crypto.createHash('sha256');
    this.size = 0;
  }
  _transform(chunk, _encoding, done) {
    this.md5.update(chunk);
    this.sha256.update(chunk);
    this.size += chunk.length;
    done(null, chunk);
  }
}

export class ObjectStore {
  constructor(root) {
    this.root = root;
    this.buckets = new Map(); // name -> { objects: Map<key, meta>, sorted: string[] | null }
    this.uploads = new Map(); // upload id -> { bucket, key, checksumAlgorithm, contentType, parts: Map<n, part> }
    this.commits = new Map(); // object file -> the last commit to it (settled promise)
    this.incomingDir = path.join(root, '.incoming');
    this.uploadsDir = path.join(root, '.uploads');
  }

  static async open(root) {
    const store = new ObjectStore(root);
    await fsp.mkdir(root, { recursive: true });
    // Leftovers of an earlier run: unfinished bodies and uploads.
    await fsp.rm(store.incomingDir, { recursive: true, force: true });
    await fsp.rm(store.uploadsDir, { recursive: true, force: true });
    await fsp.mkdir(store.incomingDir, { recursive: true });
    await fsp.mkdir(store.uploadsDir, { recursive: true });
    for (const entry of await fsp.readdir(root, { withFileTypes: true })) {
      if (!entry.isDirectory() || !validBucketName(entry.name)) continue;
      const bucket = { objects: new Map(), sorted: null };
      store.buckets.set(entry.name, bucket);
      await store.scan(entry.name, bucket, path.join(root, entry.name), []);
    }
    return store;
  }

  async scan(bucketName, bucket, dir, pieces) {
    for (const entry of await fsp.readdir(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory() && entry.name.endsWith('%')) {
        await this.scan(bucketName, bucket, full, [...pieces, entry.name]);
      } else if (entry.isFile()) {
        // Only names this store would write: one key has one file.
        const key = decodeKey([...pieces, entry.name]);
        if (key === undefined || !validKey(key) || encodeKey(key).join('/') !== [...pieces, entry.name].join('/'))
          continue;
        const stat = await fsp.stat(full);
        const md5 = crypto.createHash('md5');
        for await (const chunk of fs.createReadStream(full, { highWaterMark: 1 << 20 })) md5.update(chunk);
        bucket.objects.set(key, {
          key,
          size: stat.size,
          etag: `"${md5.digest('hex')}"`,
          lastModified: Math.floor(stat.mtimeMs / 1000) * 1000,
          contentType: 'binary/octet-stream',
          checksumSha256: undefined,
          ino: stat.ino,
          file: full,
        });
      }
    }
  }

  hasBucket(name) {
    return this.buckets.has(name);
  }

  bucketNames() {
    return [...this.buckets.keys()].sort();
  }

  // Returns false when the bucket was there already.
  async createBucket(name) {
    if (this.buckets.has(name)) return false;
    await fsp.mkdir(path.join(this.root, name), { recursive: true });
    this.buckets.set(name, { objects: new Map(), sorted: null });
    return true;
  }

  // Returns 'missing', 'not-empty' or 'deleted'.
  async deleteBucket(name) {
    const bucket = this.buckets.get(name);
    if (!bucket) return 'missing';
    if (bucket.objects.size > 0) return 'not-empty';
    this.buckets.delete(name);
    await fsp.rm(path.join(this.root, name), { recursive: true, force: true });
    return 'deleted';
  }

  head(bucketName, key) {
    return this.buckets.get(bucketName)?.objects.get(key);
  }

  // The object's metadata and an open FileHandle on the same version of its
  // bytes, or undefined when there is no such object.
  async openForRead(bucketName, key) {
    for (let attempt = 0; attempt < 5; attempt++) {
      const meta = this.head(bucketName, key);
      if (!meta) return undefined;
      let handle;
      try {
        handle = await fsp.open(meta.file, 'r');
      } catch (error) {
        if (error.code === 'ENOENT') continue; // deleted or replaced meanwhile
        throw error;
      }
      const stat = await handle.stat();
      const now = this.head(bucketName, key);
      if (now === meta && stat.ino === meta.ino) return { meta, handle };
      await handle.close();
    }
    throw new Error(`object ${bucketName}/${key} keeps changing under the reader`);
  }

  sortedKeys(bucketName) {
    const bucket = this.buckets.get(bucketName);
    if (!bucket) return undefined;
    if (!bucket.sorted) bucket.sorted = [...bucket.objects.keys()].sort(compareKeys);
    return bucket.sorted;
  }

  // Streams source into a new incoming file. Returns { file, size, md5, sha256 }
  // (digests as Buffers); the caller commits or discards the file. A failed
  // stream removes the file and throws.
  async receive(source) {
    const file = path.join(this.incomingDir, crypto.randomBytes(12).toString('hex'));
    const digester = new Digester();
    try {
      await pipeline(source, digester, fs.createWriteStream(file, { mode: 0o600, highWaterMark: 1 << 20 }));
    } catch (error) {
      await fsp.rm(file, { force: true });
      throw error;
    }
    return { file, size: digester.size, md5: digester.md5.digest(), sha256: digester.sha256.digest() };
  }

  async receiveBuffer(bytes) {
    const file = path.join(this.incomingDir, crypto.randomBytes(12).toString('hex'));
    await fsp.writeFile(file, bytes, { mode: 0o600 });
    return {
      file,
      size: bytes.length,
      md5: crypto.createHash('md5').update(bytes).digest(),
      sha256: crypto.createHash('sha256').update(bytes).digest(),
    };
  }

  async discard(received) {
    await fsp.rm(received.file, { force: true });
  }

  objectPath(bucketName, key) {
    return path.join(this.root, bucketName, ...encodeKey(key));
  }

  // Moves a received file into place as the object. options: etag,
  // contentType, checksumSha256, lastModified (ms).
  async commit(bucketName, key, received, options) {
    // One commit of a key at a time, so that its metadata describes the file
    // that won.
    const target = this.objectPath(bucketName, key);
    const before = this.commits.get(target) ?? Promise.resolve();
    const done = before.then(() => this.commitNow(bucketName, key, received, options));
    const settled = done.catch(() => {});
    this.commits.set(target, settled);
    settled.then(() => {
      if (this.commits.get(target) === settled) this.commits.delete(target);
    });
    return done;
  }

  async commitNow(bucketName, key, received, options) {
    const bucket = this.buckets.get(bucketName);
    if (!bucket) throw new Error(`no bucket ${bucketName}`);
    const target = this.objectPath(bucketName, key);
    await fsp.mkdir(path.dirname(target), { recursive: true });
    await fsp.rename(received.file, target);
    const seconds = Math.floor(options.lastModified / 1000);
    await fsp.utimes(target, seconds, seconds);
    const stat = await fsp.stat(target);
    const meta = {
      key,
      size: received.size,
      etag: options.etag ?? `"${received.md5.toString('hex')}"`,
      lastModified: seconds * 1000,
      contentType: options.contentType ?? 'binary/octet-stream',
      checksumSha256: options.checksumSha256,
      ino: stat.ino,
      file: target,
    };
    if (!bucket.objects.has(key)) bucket.sorted = null;
    bucket.objects.set(key, meta);
    return meta;
  }

  async deleteObject(bucketName, key) {
    const bucket = this.buckets.get(bucketName);
    const meta = bucket?.objects.get(key);
    if (!meta) return false;
    bucket.objects.delete(key);
    bucket.sorted = null;
    await fsp.rm(meta.file, { force: true });
    return true;
  }

  // ---- multipart uploads ----

  async createUpload(bucketName, key, { checksumAlgorithm, contentType }) {
    const id = crypto.randomBytes(24).toString('base64url');
    await fsp.mkdir(path.join(this.uploadsDir, id));
    this.uploads.set(id, { id, bucket: bucketName, key, checksumAlgorithm, contentType, parts: new Map() });
    return id;
  }

  upload(id) {
    return this.uploads.get(id);
  }

  // Stores a received file as part number n (replacing an earlier one).
  async putPart(upload, n, received, checksumSha256) {
    const target = path.join(this.uploadsDir, upload.id, String(n));
    await fsp.rename(received.file, target);
    const part = {
      number: n,
      size: received.size,
      md5: received.md5,
      sha256: received.sha256,
      checksumSha256,
      file: target,
    };
    upload.parts.set(n, part);
    return part;
  }

  // Joins the chosen parts (in the order given) into the object; the upload
  // is gone afterwards.
  async completeUpload(upload, parts, { etag, checksumSha256, lastModified }) {
    const file = path.join(this.incomingDir, crypto.randomBytes(12).toString('hex'));
    const out = fs.createWriteStream(file, { mode: 0o600, highWaterMark: 1 << 20 });
    let size = 0;
    try {
      await pipeline(async function* () {
        for (const part of parts) {
          for await (const chunk of fs.createReadStream(part.file, { highWaterMark: 1 << 20 })) {
            size += chunk.length;
            yield chunk;
          }
        }
      }, out);
    } catch (error) {
      await fsp.rm(file, { force: true });
      throw error;
    }
    const meta = await this.commit(
      upload.bucket,
      upload.key,
      { file, size, md5: Buffer.alloc(16) },
      { etag, contentType: upload.contentType, checksumSha256, lastModified },
    );
    await this.abortUpload(upload);
    return meta;
  }

  async abortUpload(upload) {
    this.uploads.delete(upload.id);
    await fsp.rm(path.join(this.uploadsDir, upload.id), { recursive: true, force: true });
  }
}
