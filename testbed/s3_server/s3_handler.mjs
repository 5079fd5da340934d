// The S3 operations: records each request, applies an injected fault,
// verifies the signature and answers as S3 does. One S3Handler per server,
// used from the event loop only.
import crypto from 'node:crypto';
import { once } from 'node:events';
import { pipeline } from 'node:stream/promises';
import { setTimeout as sleep } from 'node:timers/promises';
import { validBucketName, validKey } from './object_store.mjs';
import { Lister } from './s3_listing.mjs';
import { describeRequest, parseRange, uriEncode } from './s3_request.mjs';
import {
  S3Error,
  S3_NAMESPACE,
  XML_DECLARATION,
  elements,
  errorBody,
  escapeXml,
  formatIsoMillis,
  formatIsoSeconds,
  unescapeXml,
} from './s3_xml.mjs';
import { parseAuthorization, verifyRequest } from './sigv4_verifier.mjs';

const MAX_XML_BODY = 16 << 20;
const MAX_PARTS = 10000;

function base64Of(text, bytes) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return undefined;
  const decoded = Buffer.from(text, 'base64');
  return decoded.length === bytes && decoded.toString('base64') === text ? decoded : undefined;
}

function alteredChecksum(base64) {
  return crypto.createHash('sha256').update(base64).digest('base64');
}

function xmlDocument(root, inner) {
  return `${XML_DECLARATION}<${root} xmlns="${S3_NAMESPACE}">${inner}</${root}>`;
}

async function readAll(stream, limit) {
  const chunks = [];
  let size = 0;
  for await (const chunk of stream) {
    size += chunk.length;
    if (size > limit)
      throw new S3Error('MalformedXML', { message: 'The XML you provided was larger than this server accepts.' });
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

export class S3Handler {
  // options: store, credentials, faults, activity, clock ({ now() }),
  // minPartSize, region (for GetBucketLocation), log (text -> void)
  constructor(options) {
    Object.assign(this, options);
    this.stalled = new Set(); // release functions of stalled requests
    this.lister = new Lister(this);
  }

  xmlDocument(root, inner) {
    return xmlDocument(root, inner);
  }

  // Lets every stalled request go on as usual; returns how many there were.
  releaseStalls() {
    const count = this.stalled.size;
    for (const release of [...this.stalled]) release();
    return count;
  }

  async handle(req, res, expectContinue) {
    const request = describeRequest(req);
    const record = this.activity.begin(request, req.socket.s3Connection);
    const uploadPart = request.operation === 'UploadPart' ? String(request.query.uploadId) : undefined;
    if (uploadPart !== undefined) this.activity.partStarted(uploadPart);
    res.once('close', () => {
      this.activity.end(record, res.headersSent ? res.statusCode : null, res.writableFinished);
      if (uploadPart !== undefined) this.activity.partEnded(uploadPart);
    });
    try {
      if (request.parseError) throw request.parseError;
      const fault = this.faults.take(request);
      request.fault = fault ?? {};
      if (fault) {
        record.fault = fault.id;
        if (await this.replaceReply(request, req, res, fault)) return;
      }
      await verifyRequest(request, this.credentials, this.clock.now());
      this.checkPayloadHeader(request);
      if (request.bucket !== undefined && !validBucketName(request.bucket)) {
        throw new S3Error('InvalidBucketName', { fields: [['BucketName', request.bucket]] });
      }
      if (request.key && !validKey(request.key)) throw new S3Error('KeyTooLongError');
      await this.dispatch(request, req, res, expectContinue);
    } catch (error) {
      if (!(error instanceof S3Error)) {
        if (
          error?.code === 'ERR_STREAM_PREMATURE_CLOSE' ||
          error?.code === 'ECONNRESET' ||
          (req.destroyed && !res.headersSent)
        ) {
          return; // the client went away
        }
        this.log(`${request.method} ${request.rawPath}: ${error?.stack ?? error}`);
        error = new S3Error('InternalError');
      }
      if (res.headersSent) res.destroy();
      else this.sendError(request, res, error);
    }
  }

  // ---- replies ----

  setCommonHeaders(request, res) {
    res.setHeader('x-amz-request-id', request.requestId);
    res.setHeader('x-amz-id-2', request.hostId);
    res.setHeader('Date', new Date(this.clock.now()).toUTCString());
    res.setHeader('Server', 'AmazonS3');
    if (request.fault?.connection_close) res.setHeader('Connection', 'close');
  }

  sendError(request, res, error, status = error.status) {
    const body = Buffer.from(errorBody(error, request.requestId, request.hostId, request.fault?.body_padding ?? 0));
    this.setCommonHeaders(request, res);
    for (const [name, value] of Object.entries(error.headers)) res.setHeader(name, value);
    res.setHeader('Content-Type', 'application/xml');
    res.statusCode = status;
    if (request.method === 'HEAD') {
      res.end();
      return;
    }
    res.setHeader('Content-Length', body.length);
    this.writeBody(request, res, body);
  }

  sendXml(request, res, status, xml, headers = {}) {
    const body = Buffer.from(xml + ' '.repeat(request.fault?.body_padding ?? 0));
    this.setCommonHeaders(request, res);
    for (const [name, value] of Object.entries(headers)) res.setHeader(name, value);
    res.setHeader('Content-Type', 'application/xml');
    res.setHeader('Content-Length', body.length);
    res.statusCode = status;
    this.writeBody(request, res, body);
  }

  sendEmpty(request, res, status, headers = {}) {
    this.setCommonHeaders(request, res);
    for (const [name, value] of Object.entries(headers)) res.setHeader(name, value);
    res.statusCode = status;
    if (status !== 204 && status !== 304 && res.getHeader('Content-Length') === undefined)
      res.setHeader('Content-Length', 0);
    res.end();
  }

  // Sends body (a Buffer or a readable stream) as the reply's body, cut,
  // ended or stalled after some bytes when the fault says so.
  async writeBody(request, res, body) {
    try {
      await this.writeBodyOrThrow(request, res, body);
    } catch {
      if (!Buffer.isBuffer(body)) body.destroy();
      res.destroy();
    }
  }

  async writeBodyOrThrow(request, res, body) {
    const fault = request.fault ?? {};
    const limit = fault.cut_body_after ?? fault.end_body_after ?? fault.stall_body_after;
    if (limit === undefined) {
      if (Buffer.isBuffer(body)) res.end(body);
      else
        await pipeline(body, res).catch(() => {
          body.destroy();
          res.destroy();
        });
      return;
    }
    const socket = res.socket;
    res.flushHeaders();
    let sent = 0;
    let lastWrite = Promise.resolve();
    try {
      for await (const chunk of Buffer.isBuffer(body) ? [body] : body) {
        const piece = chunk.subarray(0, Math.max(0, limit - sent));
        if (piece.length > 0) {
          lastWrite = new Promise((resolve) => res.write(piece, resolve));
          sent += piece.length;
          if (res.writableNeedDrain) await Promise.race([once(res, 'drain'), once(res, 'close')]);
        }
        if (sent >= limit) break;
      }
    } finally {
      if (!Buffer.isBuffer(body)) body.destroy();
    }
    await lastWrite;
    // Let the TLS layer hand the last record to the kernel.
    await sleep(20);
    if (!socket || socket.destroyed) return;
    if ('cut_body_after' in fault) socket.destroy();
    else if ('end_body_after' in fault) {
      socket.end();
      setTimeout(() => socket.destroy(), 1000).unref();
    }
    // stall_body_after: nothing more is sent; the client gives up or the
    // server ends.
  }

  // Applies a fault that replaces the reply. Returns true when the reply is
  // done (or will never come); false to go on with the request as usual.
  async replaceReply(request, req, res, fault) {
    if (fault.delay_ms) await sleep(fault.delay_ms);
    const socket = req.socket;
    if (fault.stall) {
      if (fault.stall_ms !== undefined) {
        await sleep(fault.stall_ms);
      } else {
        // Held until release_stalls or until the client goes.
        await new Promise((resolve) => {
          const release = () => {
            this.stalled.delete(release);
            socket.off('close', release);
            resolve();
          };
          this.stalled.add(release);
          socket.once('close', release);
        });
        if (socket.destroyed) return true;
      }
    }
    if (fault.reset) {
      // A TLS socket wraps the TCP one; only the TCP socket can reset.
      const tcp = socket._parent ?? socket;
      try {
        tcp.resetAndDestroy();
      } catch {
        tcp.destroy();
      }
      socket.destroy();
      return true;
    }
    if (fault.drop) {
      socket.destroy();
      return true;
    }
    if (fault.raw !== undefined || fault.raw_base64 !== undefined) {
      const bytes =
        fault.raw !== undefined ? Buffer.from(fault.raw, 'latin1') : Buffer.from(fault.raw_base64, 'base64');
      socket.write(bytes, () => setTimeout(() => socket.destroy(), 20));
      return true;
    }
    if (fault.reply) {
      const reply = fault.reply;
      this.setCommonHeaders(request, res);
      for (const [name, value] of Object.entries(reply.headers ?? {})) res.setHeader(name, value);
      const body =
        reply.body_base64 !== undefined ? Buffer.from(reply.body_base64, 'base64') : Buffer.from(reply.body ?? '');
      res.statusCode = reply.status ?? 200;
      if (res.getHeader('Content-Length') === undefined) res.setHeader('Content-Length', body.length);
      this.writeBody(request, res, body);
      return true;
    }
    if (fault.error !== undefined) {
      const error = new S3Error(fault.error, {
        status: fault.status,
        message: fault.message,
        fields: [
          ...this.injectedFields(fault.error, request),
          ...Object.entries(fault.fields ?? {}).map(([n, v]) => [n, String(v)]),
        ],
      });
      this.sendError(request, res, error, fault.in_200 ? 200 : error.status);
      return true;
    }
    return false;
  }

  // The elements S3 puts into these errors, taken from the request.
  injectedFields(code, request) {
    const auth = parseAuthorization(request.headers.authorization ?? '');
    switch (code) {
      case 'RequestTimeTooSkewed':
        return [
          ['RequestTime', request.headers['x-amz-date'] ?? ''],
          ['ServerTime', formatIsoSeconds(this.clock.now())],
          ['MaxAllowedSkewMilliseconds', '900000'],
        ];
      case 'ExpiredToken':
      case 'InvalidToken':
        return request.headers['x-amz-security-token'] !== undefined
          ? [['Token-0', request.headers['x-amz-security-token']]]
          : [];
      case 'InvalidAccessKeyId':
      case 'SignatureDoesNotMatch':
        return auth ? [['AWSAccessKeyId', auth.accessKeyId]] : [];
      case 'NoSuchKey':
        return [['Key', request.key ?? '']];
      case 'NoSuchBucket':
        return [['BucketName', request.bucket ?? '']];
      default:
        return [];
    }
  }

  checkPayloadHeader(request) {
    const value = request.headers['x-amz-content-sha256'];
    if (value === undefined) {
      throw new S3Error('InvalidRequest', {
        message: 'Missing required header for this request: x-amz-content-sha256',
      });
    }
    if (/^[0-9a-f]{64}$/.test(value) || value === 'UNSIGNED-PAYLOAD') return;
    if (value.startsWith('STREAMING-')) {
      throw new S3Error('NotImplemented', {
        message: `x-amz-content-sha256 ${value} is not served by this test server.`,
      });
    }
    throw new S3Error('InvalidArgument', {
      message:
        'x-amz-content-sha256 must be UNSIGNED-PAYLOAD, STREAMING-UNSIGNED-PAYLOAD-TRAILER, STREAMING-AWS4-HMAC-SHA256-PAYLOAD, STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER, STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD, STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER or a valid sha256 value.',
      fields: [
        ['ArgumentName', 'x-amz-content-sha256'],
        ['ArgumentValue', value],
      ],
    });
  }

  checkBucket(request) {
    if (!this.store.hasBucket(request.bucket)) {
      throw new S3Error('NoSuchBucket', { fields: [['BucketName', request.bucket]] });
    }
  }

  // Reads a request body into a file, checking x-amz-content-sha256,
  // Content-MD5 and x-amz-checksum-sha256. Returns the received file.
  async receiveChecked(request, req, res, expectContinue) {
    if (request.headers['content-length'] === undefined) throw new S3Error('MissingContentLength');
    const md5 = request.headers['content-md5'];
    const md5Bytes = md5 === undefined ? undefined : base64Of(md5, 16);
    if (md5 !== undefined && !md5Bytes) throw new S3Error('InvalidDigest', { fields: [['Content-MD5', md5]] });
    const checksum = request.headers['x-amz-checksum-sha256'];
    const checksumBytes = checksum === undefined ? undefined : base64Of(checksum, 32);
    if (checksum !== undefined && !checksumBytes) {
      throw new S3Error('InvalidRequest', { message: 'Value for x-amz-checksum-sha256 header is invalid.' });
    }
    if (expectContinue) res.writeContinue();
    const received = await this.store.receive(req);
    const claimed = request.headers['x-amz-content-sha256'];
    let error;
    if (claimed !== 'UNSIGNED-PAYLOAD' && claimed !== received.sha256.toString('hex')) {
      error = new S3Error('XAmzContentSHA256Mismatch', {
        fields: [
          ['ClientComputedContentSHA256', claimed],
          ['S3ComputedContentSHA256', received.sha256.toString('hex')],
        ],
      });
    } else if (md5Bytes && !md5Bytes.equals(received.md5)) {
      error = new S3Error('BadDigest', {
        fields: [
          ['ExpectedDigest', md5Bytes.toString('hex')],
          ['CalculatedDigest', received.md5.toString('base64')],
        ],
      });
    } else if (checksumBytes && !checksumBytes.equals(received.sha256)) {
      error = new S3Error('BadDigest', { message: 'The SHA256 you specified did not match the calculated checksum.' });
    }
    if (error) {
      await this.store.discard(received);
      throw error;
    }
    return received;
  }

  echoChecksum(request, checksum) {
    if (checksum === undefined || request.fault.omit_checksum) return {};
    return { 'x-amz-checksum-sha256': request.fault.wrong_checksum ? alteredChecksum(checksum) : checksum };
  }

  // ---- operations ----

  async dispatch(request, req, res, expectContinue) {
    switch (request.operation) {
      case 'GetObject':
      case 'HeadObject':
        return this.getObject(request, res);
      case 'PutObject':
        return this.putObject(request, req, res, expectContinue);
      case 'DeleteObject':
        return this.deleteObject(request, res);
      case 'ListObjectsV2':
        return this.lister.listObjectsV2(request, res);
      case 'ListObjects':
        return this.lister.listObjects(request, res);
      case 'CreateMultipartUpload':
        return this.createMultipartUpload(request, req, res);
      case 'UploadPart':
        return this.uploadPart(request, req, res, expectContinue);
      case 'CompleteMultipartUpload':
        return this.completeMultipartUpload(request, req, res);
      case 'AbortMultipartUpload':
        return this.abortMultipartUpload(request, res);
      case 'CreateBucket':
        return this.createBucket(request, res);
      case 'HeadBucket':
        this.checkBucket(request);
        return this.sendEmpty(request, res, 200, { 'x-amz-bucket-region': this.region });
      case 'DeleteBucket':
        return this.deleteBucket(request, res);
      case 'GetBucketLocation':
        this.checkBucket(request);
        return this.sendXml(
          request,
          res,
          200,
          `${XML_DECLARATION}<LocationConstraint xmlns="${S3_NAMESPACE}">${
            this.region === 'us-east-1' ? '' : escapeXml(this.region)
          }</LocationConstraint>`,
        );
      case 'ListBuckets':
        return this.sendXml(
          request,
          res,
          200,
          xmlDocument(
            'ListAllMyBucketsResult',
            `<Owner><ID>testbed</ID><DisplayName>testbed</DisplayName></Owner><Buckets>${this.store
              .bucketNames()
              .map(
                (name) =>
                  `<Bucket>${elements([
                    ['Name', name],
                    ['CreationDate', formatIsoMillis(0)],
                  ])}</Bucket>`,
              )
              .join('')}</Buckets>`,
          ),
        );
      default:
        throw new S3Error('NotImplemented', {
          message: `${request.operation === 'Unknown' ? 'This request' : request.operation} is not served by this test server.`,
        });
    }
  }

  async getObject(request, res) {
    this.checkBucket(request);
    const found = await this.store.openForRead(request.bucket, request.key);
    if (!found) throw new S3Error('NoSuchKey', { fields: [['Key', request.key]] });
    const { meta, handle } = found;
    let stream;
    try {
      const range = request.fault.ignore_range ? undefined : parseRange(request.headers.range, meta.size);
      if (range === 'unsatisfiable') {
        throw new S3Error('InvalidRange', {
          fields: [
            ['RangeRequested', request.headers.range],
            ['ActualObjectSize', String(meta.size)],
          ],
          headers: { 'Content-Range': `bytes */${meta.size}` },
        });
      }
      const start = range?.start ?? 0;
      const end = range?.end ?? meta.size - 1;
      this.setCommonHeaders(request, res);
      res.setHeader('Last-Modified', new Date(meta.lastModified).toUTCString());
      res.setHeader('ETag', meta.etag);
      res.setHeader('Accept-Ranges', 'bytes');
      res.setHeader('Content-Type', meta.contentType);
      res.setHeader('Content-Length', end - start + 1);
      if (range) res.setHeader('Content-Range', `bytes ${start}-${end}/${meta.size}`);
      if (meta.checksumSha256 && !range && request.headers['x-amz-checksum-mode']?.toUpperCase() === 'ENABLED') {
        res.setHeader('x-amz-checksum-sha256', meta.checksumSha256);
      }
      res.statusCode = range ? 206 : 200;
      if (request.method === 'HEAD' || end < start) {
        res.end();
        return;
      }
      stream = handle.createReadStream({ start, end, highWaterMark: 1 << 20 });
    } finally {
      if (!stream) await handle.close();
    }
    await this.writeBody(request, res, stream);
  }

  async putObject(request, req, res, expectContinue) {
    this.checkBucket(request);
    const received = await this.receiveChecked(request, req, res, expectContinue);
    const checksum = request.headers['x-amz-checksum-sha256'];
    const meta = await this.store.commit(request.bucket, request.key, received, {
      contentType: request.headers['content-type'],
      checksumSha256: checksum,
      lastModified: this.clock.now(),
    });
    this.sendEmpty(request, res, 200, { ETag: meta.etag, ...this.echoChecksum(request, checksum) });
  }

  async deleteObject(request, res) {
    this.checkBucket(request);
    await this.store.deleteObject(request.bucket, request.key);
    this.sendEmpty(request, res, 204);
  }

  async createBucket(request, res) {
    if (!validBucketName(request.bucket))
      throw new S3Error('InvalidBucketName', { fields: [['BucketName', request.bucket]] });
    if (!(await this.store.createBucket(request.bucket))) {
      throw new S3Error('BucketAlreadyOwnedByYou', { fields: [['BucketName', request.bucket]] });
    }
    this.sendEmpty(request, res, 200, { Location: `/${request.bucket}` });
  }

  async deleteBucket(request, res) {
    const outcome = await this.store.deleteBucket(request.bucket);
    if (outcome === 'missing') throw new S3Error('NoSuchBucket', { fields: [['BucketName', request.bucket]] });
    if (outcome === 'not-empty') throw new S3Error('BucketNotEmpty', { fields: [['BucketName', request.bucket]] });
    this.sendEmpty(request, res, 204);
  }

  async createMultipartUpload(request, req, res) {
    this.checkBucket(request);
    const algorithm = request.headers['x-amz-checksum-algorithm']?.toUpperCase();
    if (algorithm !== undefined && algorithm !== 'SHA256') {
      throw new S3Error('NotImplemented', {
        message: `Checksum algorithm ${algorithm} is not served by this test server.`,
      });
    }
    await readAll(req, MAX_XML_BODY);
    const id = await this.store.createUpload(request.bucket, request.key, {
      checksumAlgorithm: algorithm,
      contentType: request.headers['content-type'],
    });
    this.sendXml(
      request,
      res,
      200,
      xmlDocument(
        'InitiateMultipartUploadResult',
        elements([
          ['Bucket', request.bucket],
          ['Key', request.key],
          ['UploadId', id],
        ]),
      ),
      algorithm ? { 'x-amz-checksum-algorithm': algorithm } : {},
    );
  }

  findUpload(request) {
    const id = request.query.uploadId;
    const upload = typeof id === 'string' ? this.store.upload(id) : undefined;
    if (!upload || upload.bucket !== request.bucket || upload.key !== request.key) {
      throw new S3Error('NoSuchUpload', { fields: [['UploadId', String(id ?? '')]] });
    }
    return upload;
  }

  async uploadPart(request, req, res, expectContinue) {
    this.checkBucket(request);
    const upload = this.findUpload(request);
    const text = request.query.partNumber;
    const n = typeof text === 'string' && /^\d{1,5}$/.test(text) ? Number(text) : 0;
    if (n < 1 || n > MAX_PARTS) {
      throw new S3Error('InvalidArgument', {
        message: 'Part number must be an integer between 1 and 10000, inclusive',
        fields: [
          ['ArgumentName', 'partNumber'],
          ['ArgumentValue', String(text ?? '')],
        ],
      });
    }
    const checksum = request.headers['x-amz-checksum-sha256'];
    if (checksum !== undefined && upload.checksumAlgorithm !== 'SHA256') {
      throw new S3Error('InvalidRequest', {
        message: 'Checksum Type mismatch occurred, expected checksum Type: null, actual checksum Type: sha256',
      });
    }
    const received = await this.receiveChecked(request, req, res, expectContinue);
    if (this.store.upload(upload.id) !== upload) {
      await this.store.discard(received);
      throw new S3Error('NoSuchUpload', { fields: [['UploadId', upload.id]] });
    }
    const part = await this.store.putPart(upload, n, received, checksum);
    const echo = upload.checksumAlgorithm === 'SHA256' ? part.sha256.toString('base64') : undefined;
    this.sendEmpty(request, res, 200, { ETag: `"${part.md5.toString('hex')}"`, ...this.echoChecksum(request, echo) });
  }

  async completeMultipartUpload(request, req, res) {
    this.checkBucket(request);
    const upload = this.findUpload(request);
    const body = await readAll(req, MAX_XML_BODY);
    const claimed = request.headers['x-amz-content-sha256'];
    const actual = crypto.createHash('sha256').update(body).digest('hex');
    if (claimed !== 'UNSIGNED-PAYLOAD' && claimed !== actual) {
      throw new S3Error('XAmzContentSHA256Mismatch', {
        fields: [
          ['ClientComputedContentSHA256', claimed],
          ['S3ComputedContentSHA256', actual],
        ],
      });
    }
    const xml = body.toString('utf8');
    if (!/<CompleteMultipartUpload[\s>]/.test(xml) || !/<\/CompleteMultipartUpload>\s*$/.test(xml)) {
      throw new S3Error('MalformedXML');
    }
    const listed = [];
    for (const m of xml.matchAll(/<Part>([\s\S]*?)<\/Part>/g)) {
      const field = (name) => {
        const f = new RegExp(`<${name}>([\\s\\S]*?)</${name}>`).exec(m[1]);
        return f ? unescapeXml(f[1]).trim() : undefined;
      };
      const number = field('PartNumber');
      const etag = field('ETag');
      if (!number || !/^\d+$/.test(number) || etag === undefined) throw new S3Error('MalformedXML');
      listed.push({ number: Number(number), etag: etag.replace(/^"|"$/g, ''), checksum: field('ChecksumSHA256') });
    }
    if (listed.length === 0 || listed.length > MAX_PARTS) throw new S3Error('MalformedXML');
    const parts = [];
    for (let i = 0; i < listed.length; i++) {
      const want = listed[i];
      if (i > 0 && want.number <= listed[i - 1].number) throw new S3Error('InvalidPartOrder');
      const part = upload.parts.get(want.number);
      const invalid = () =>
        new S3Error('InvalidPart', {
          fields: [
            ['UploadId', upload.id],
            ['PartNumber', String(want.number)],
            ['ETag', want.etag],
          ],
        });
      if (!part || part.md5.toString('hex') !== want.etag) throw invalid();
      if (upload.checksumAlgorithm === 'SHA256') {
        if (want.checksum === undefined) {
          throw new S3Error('InvalidRequest', {
            message: `The upload was created using a sha256 checksum. The complete request must include the checksum for each part. It was missing for part ${want.number} in the request.`,
          });
        }
        if (want.checksum !== part.sha256.toString('base64')) throw invalid();
      }
      parts.push(part);
    }
    for (let i = 0; i + 1 < parts.length; i++) {
      if (parts[i].size < this.minPartSize) {
        throw new S3Error('EntityTooSmall', {
          fields: [
            ['ProposedSize', String(parts[i].size)],
            ['MinSizeAllowed', String(this.minPartSize)],
            ['PartNumber', String(parts[i].number)],
            ['ETag', `"${parts[i].md5.toString('hex')}"`],
          ],
        });
      }
    }
    const n = parts.length;
    const etag = `"${crypto
      .createHash('md5')
      .update(Buffer.concat(parts.map((p) => p.md5)))
      .digest('hex')}-${n}"`;
    const composite =
      upload.checksumAlgorithm === 'SHA256'
        ? `${crypto
            .createHash('sha256')
            .update(Buffer.concat(parts.map((p) => p.sha256)))
            .digest('base64')}-${n}`
        : undefined;
    const meta = await this.store.completeUpload(upload, parts, {
      etag,
      checksumSha256: composite,
      lastModified: this.clock.now(),
    });
    let reported = composite;
    if (composite !== undefined && request.fault.wrong_checksum) reported = `${alteredChecksum(composite)}-${n}`;
    if (request.fault.omit_checksum) reported = undefined;
    const location = `https://${request.host}/${request.style === 'path' ? uriEncode(request.bucket) + '/' : ''}${request.key
      .split('/')
      .map(uriEncode)
      .join('/')}`;
    this.sendXml(
      request,
      res,
      200,
      xmlDocument(
        'CompleteMultipartUploadResult',
        elements([
          ['Location', location],
          ['Bucket', request.bucket],
          ['Key', request.key],
          ['ETag', meta.etag],
          ['ChecksumSHA256', reported],
        ]),
      ),
    );
  }

  async abortMultipartUpload(request, res) {
    this.checkBucket(request);
    const upload = this.findUpload(request);
    await this.store.abortUpload(upload);
    this.sendEmpty(request, res, 204);
  }
}
