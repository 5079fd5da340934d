// Takes an HTTP request apart the way S3 does: the bucket from the Host name
// (virtual-host addressing) or from the path, the key, the decoded query, the
// operation, and the canonical path the signature covers.
import { S3Error, newHostId, newRequestId } from './s3_xml.mjs';

// Virtual-host names: <bucket>.s3[-fips][.<region>].amazonaws.com and
// <bucket>.s3[.<region>].wasabisys.com. Other names are path-style.
const VIRTUAL_HOSTS = [
  /^(.+)\.s3(?:-fips)?\.([a-z0-9-]+)\.amazonaws\.com$/,
  /^(.+)\.s3(?:-fips)?\.amazonaws\.com$/,
  /^(.+)\.s3\.([a-z0-9-]+)\.wasabisys\.com$/,
  /^(.+)\.s3\.wasabisys\.com$/,
];
const PATH_STYLE_HOSTS = [/^s3(?:-fips)?\.([a-z0-9-]+)\.amazonaws\.com$/, /^s3\.([a-z0-9-]+)\.wasabisys\.com$/];

// S3's URI encoding of one path segment or query part.
export function uriEncode(text) {
  return encodeURIComponent(text).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

function decode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    throw new S3Error('InvalidURI');
  }
}

export function addressOf(hostHeader, decodedPath) {
  const name = (hostHeader ?? '').toLowerCase().replace(/:\d+$/, '');
  for (const pattern of VIRTUAL_HOSTS) {
    const m = pattern.exec(name);
    if (m) return { style: 'virtual', bucket: m[1], region: m[2], key: decodedPath.slice(1) };
  }
  let region;
  for (const pattern of PATH_STYLE_HOSTS) {
    const m = pattern.exec(name);
    if (m) region = m[1];
  }
  const rest = decodedPath.slice(1);
  if (rest === '') return { style: 'path', bucket: undefined, region, key: '' };
  const slash = rest.indexOf('/');
  return slash < 0
    ? { style: 'path', bucket: rest, region, key: '' }
    : { style: 'path', bucket: rest.slice(0, slash), region, key: rest.slice(slash + 1) };
}

const LIST_PARAMETERS = new Set([
  'list-type',
  'prefix',
  'delimiter',
  'max-keys',
  'encoding-type',
  'continuation-token',
  'start-after',
  'fetch-owner',
  'marker',
]);
const OBJECT_SUBRESOURCES = ['acl', 'tagging', 'retention', 'legal-hold', 'torrent', 'attributes', 'restore', 'select'];

export function operationOf(method, bucket, key, query, headers) {
  const has = (name) => Object.hasOwn(query, name);
  if (bucket === undefined) return method === 'GET' ? 'ListBuckets' : 'Unknown';
  if (key === '') {
    const plain = Object.keys(query).length === 0;
    switch (method) {
      case 'GET':
        if (has('location')) return 'GetBucketLocation';
        if (has('uploads')) return 'ListMultipartUploads';
        if (!Object.keys(query).every((name) => LIST_PARAMETERS.has(name))) return 'Unknown';
        return query['list-type'] === '2' ? 'ListObjectsV2' : 'ListObjects';
      case 'HEAD':
        return 'HeadBucket';
      case 'PUT':
        return plain ? 'CreateBucket' : 'Unknown';
      case 'DELETE':
        return plain ? 'DeleteBucket' : 'Unknown';
      case 'POST':
        return has('delete') ? 'DeleteObjects' : 'Unknown';
      default:
        return 'Unknown';
    }
  }
  if (OBJECT_SUBRESOURCES.some(has)) return 'Unknown';
  switch (method) {
    case 'GET':
      return has('uploadId') ? 'ListParts' : 'GetObject';
    case 'HEAD':
      return 'HeadObject';
    case 'PUT':
      if (has('partNumber') || has('uploadId')) return 'UploadPart';
      return headers['x-amz-copy-source'] !== undefined ? 'CopyObject' : 'PutObject';
    case 'POST':
      if (has('uploads')) return 'CreateMultipartUpload';
      if (has('uploadId')) return 'CompleteMultipartUpload';
      return 'Unknown';
    case 'DELETE':
      return has('uploadId') ? 'AbortMultipartUpload' : 'DeleteObject';
    default:
      return 'Unknown';
  }
}

// A single "bytes=a-b" / "bytes=a-" / "bytes=-n" range: { start, end }, the
// text 'unsatisfiable', or undefined when the header is absent or not one
// range S3 would honour (then the whole object is sent).
export function parseRange(header, size) {
  if (header === undefined) return undefined;
  const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!m || (m[1] === '' && m[2] === '')) return undefined;
  if (m[1] === '') {
    const n = Number(m[2]);
    if (n === 0 || size === 0) return 'unsatisfiable';
    return { start: Math.max(0, size - n), end: size - 1 };
  }
  const start = Number(m[1]);
  if (m[2] !== '' && Number(m[2]) < start) return undefined;
  if (start >= size) return 'unsatisfiable';
  return { start, end: m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1) };
}

// The parts of req; a request S3 could not parse keeps the S3Error in
// parseError (it is answered once the request is recorded).
export function describeRequest(req) {
  const url = req.url.startsWith('/') ? req.url : req.url.replace(/^[a-z]+:\/\/[^/]*/i, '') || '/';
  const q = url.indexOf('?');
  const rawPath = q < 0 ? url : url.slice(0, q);
  const rawQuery = q < 0 ? '' : url.slice(q + 1);
  // Without a prototype: a parameter or header may be named "constructor".
  const headers = Object.create(null);
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
    const name = req.rawHeaders[i].toLowerCase();
    headers[name] = headers[name] === undefined ? req.rawHeaders[i + 1] : `${headers[name]},${req.rawHeaders[i + 1]}`;
  }
  const request = {
    method: req.method,
    rawPath,
    rawQuery,
    headers,
    host: headers.host ?? '',
    query: Object.create(null),
    operation: 'Unknown',
    requestId: newRequestId(),
    hostId: newHostId(),
  };
  try {
    for (const piece of rawQuery.split('&')) {
      if (piece === '') continue;
      const eq = piece.indexOf('=');
      const name = decode(eq < 0 ? piece : piece.slice(0, eq));
      const value = eq < 0 ? '' : decode(piece.slice(eq + 1));
      const old = request.query[name];
      request.query[name] = old === undefined ? value : [].concat(old, value);
    }
    const path = decode(rawPath);
    // Segment by segment as sent, so that an encoded "/" stays encoded.
    request.canonicalPath = rawPath
      .split('/')
      .map((segment) => uriEncode(decode(segment)))
      .join('/');
    const address = addressOf(request.host, path);
    request.bucket = address.bucket;
    request.key = address.key;
    request.style = address.style;
    request.regionOfHost = address.region;
    request.operation = operationOf(req.method, address.bucket, address.key, request.query, headers);
  } catch (error) {
    request.parseError = error;
  }
  return request;
}
